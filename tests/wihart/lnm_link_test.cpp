// The link's start-up, its access-point checks and stability watchdog, the
// watchdog signal and the recovery of the manager communication: the restart
// rules on an injected clock (the sandbox's stand-in "reboot" counts the
// restarts), then the start-up and the recoveries against the stand-in.
#include "wihart/lnm_link.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/os.h"
#include "core/restart.h"
#include "core/service.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "tests/wihart/lnm_test_support.h"
#include "wihart/dnm_watchdog.h"
#include "config/gateway_config.h"
#include "wihart/lnm_client.h"
#include "wihart/manager_requests.h"
#include "wihart/tx_stack.h"

// In a file of its own: the channel's header and the client's do not mix.
void ShortenChannelPauses();

namespace {

using namespace lnmtest;
using namespace std::chrono_literals;

std::atomic<uint64_t> g_now{0};
uint64_t FakeNow() { return g_now.load(); }

int CountReboots()
{
    const char* path = std::getenv("HARTGW_SANDBOX_LOG");
    if (path == nullptr) return -1;
    std::istringstream lines(ReadFile(path));
    int n = 0;
    for (std::string line; std::getline(lines, line);) n += line.rfind("reboot", 0) == 0 ? 1 : 0;
    return n;
}

class ApStability : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(std::getenv("HARTGW_SANDBOX_LOG"), nullptr) << "must run in the sandbox";
        LnmLinkTiming timing;
        timing.nowMs = FakeNow;
        SetLnmLinkTiming(timing);
        SetDnmWatchdogEnabled(1);
    }
    static void Checks(int n, int failed, uint64_t stepMs)
    {
        for (int i = 0; i < n; ++i) {
            g_now += stepMs;
            UpdateApStabilityWatchdog(failed);
        }
    }
};

TEST_F(ApStability, TenGoodChecksMakeTheAccessPointStable)
{
    g_now = 1000;
    StartApStabilityWatchdog();
    Checks(9, 0, 30000);
    EXPECT_EQ(GetApStabilityState().goodCount, 9u);
    EXPECT_EQ(GetApStabilityState().lastStableMs, 1000u);
    Checks(1, 0, 30000);
    EXPECT_EQ(GetApStabilityState().goodCount, 10u);
    EXPECT_EQ(GetApStabilityState().lastStableMs, g_now.load());
}

TEST_F(ApStability, OneFailureAfterStableRestartsTheCountFromThatMoment)
{
    g_now = 1000;
    StartApStabilityWatchdog();
    Checks(10, 0, 30000);
    Checks(1, 1, 5000);
    EXPECT_EQ(GetApStabilityState().goodCount, 0u);
    EXPECT_EQ(GetApStabilityState().lastStableMs, g_now.load());
    EXPECT_EQ(CountReboots(), 0);
}

struct RestartCase {
    const char* name;
    uint64_t startMs;       // the clock when the link starts
    uint32_t enabled;       // DnmWatchdogEnabled
    uint64_t failAfterMs;   // time of the failure after the start
    int reboots;
};

class RestartRule : public ApStability, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(RestartRule, RestartsOnlyPastTheLimitAndWhenEnabled)
{
    const RestartCase& c = GetParam();
    SetDnmWatchdogEnabled(c.enabled);
    g_now = c.startMs;
    StartApStabilityWatchdog();
    g_now = c.startMs + c.failAfterMs;
    UpdateApStabilityWatchdog(1);
    UpdateApStabilityWatchdog(1);  // a second decision asks for no second restart
    EXPECT_EQ(CountReboots(), c.reboots);
    EXPECT_EQ(IsSystemRestartIssued(), c.reboots);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RestartRule,
    ::testing::Values(
        // A service restart on a box that has been up for days: the first
        // failed check must not restart it.
        RestartCase{"ServiceRestartOnALongRunningBox", 3ull * 24 * 3600 * 1000, 1, 1000, 0},
        RestartCase{"JustBelowTheLimit", 5000, 1, 599999, 0},
        RestartCase{"AtTheLimit", 5000, 1, 600000, 1},
        RestartCase{"LongPastTheLimit", 5000, 1, 3600000, 1},
        RestartCase{"DisabledNeverRestarts", 5000, 0, 3600000, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DnmWatchdogSignal, ARaiseBeforeTheWatchdogRunsIsKept)
{
    ASSERT_EQ(InitDnmWatchdogSignal(), 0);
    RaiseDnmWatchdogFlag("test");
    EXPECT_EQ(WaitDnmWatchdogFlag(10), 2);
    EXPECT_EQ(WaitDnmWatchdogFlag(10), 1);
}

TEST(DnmWatchdogSignal, RaisesDuringARecoveryAreDroppedWhenCleared)
{
    ASSERT_EQ(InitDnmWatchdogSignal(), 0);
    for (int i = 0; i < 3; ++i) RaiseDnmWatchdogFlag("test");
    ClearDnmWatchdogFlag();
    EXPECT_EQ(WaitDnmWatchdogFlag(10), 1);
}

// ---- Against the stand-in ------------------------------------------------------

std::mutex g_alarmMutex;
std::vector<std::string> g_alarms;

void RecordAlarm(const char* text)
{
    std::lock_guard<std::mutex> lock(g_alarmMutex);
    g_alarms.emplace_back(text);
}

std::vector<std::string> Alarms()
{
    std::lock_guard<std::mutex> lock(g_alarmMutex);
    return g_alarms;
}

// The network reset of the manager requests module, as it goes on the wire.
int ResetNetworkOnManager(int id)
{
    XmlRpcClientGuard guard(id);
    std::string answer;
    return CallXmlRpcForString(id, kLnmReset, &answer, "(s)", "network") == 0 && answer == "OK" ? 0 : -1;
}

// The stand-in's log as a list of events: a call's method ("reset network"
// for the network reset) or "stream <what>".
std::vector<std::string> Events(const nmsimtest::NmsimProcess& nmsim)
{
    std::vector<std::string> out;
    std::istringstream lines(nmsim.Log());
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, '\t');) f.push_back(field);
        if (f.size() < 4) continue;
        if (f[2] == "call") {
            const bool network = std::find(f.begin() + 4, f.end(), "network") != f.end();
            out.push_back(f[3] == "reset" && network ? "reset network" : f[3]);
        } else if (f[2] == "stream") {
            out.push_back("stream " + f[3]);
        }
    }
    return out;
}

size_t Count(const std::vector<std::string>& events, size_t from, const std::string& what)
{
    return static_cast<size_t>(std::count(events.begin() + static_cast<long>(from), events.end(), what));
}

template <typename Pred>
bool WaitFor(Pred done, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class LinkWithManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lock(g_alarmMutex);
            g_alarms.clear();
        }
        ASSERT_TRUE(StartManager(nmsim));
        ASSERT_EQ(InitLNMClient(), 0);
        LnmLinkHooks hooks{};
        hooks.logSystemAlarm = RecordAlarm;
        SetLnmLinkHooks(hooks);
        LnmLinkManagerCalls calls{};
        calls.resetNetwork = ResetNetworkOnManager;
        calls.getAndStoreApMoteMacAddr = [](int) { return 0; };
        SetLnmLinkManagerCalls(calls);
        LnmLinkTiming timing;
        timing.settleMs = 10;
        timing.apPollMs = 50;
        timing.recoveryRetryMs = 50;
        SetLnmLinkTiming(timing);
        ShortenChannelPauses();
        before = Events(nmsim).size();
    }
    void TearDown() override
    {
        if (threads) {
            StopWbmThreads();
            DestroyWbmThreads();
        }
        ShutdownLNM();
    }
    void StartWatchdog()
    {
        DnmWatchdogTiming timing;
        timing.passSleepMs = 10;
        timing.signalWaitMs = 20;
        timing.afterRecoveryMs = 50;
        timing.firstCheckDelayMs = 3600000;  // the periodic access-point check stays out of the way
        SetDnmWatchdogTiming(timing);
        ASSERT_EQ(CreateWbmThreads(GetThreadTableSlot(THREAD_SLOT_DNM_WATCHDOG), GetThreadTableSlot(THREAD_SLOT_WBM_TX)),
                  0);
        threads = true;
        // Through the start-up handshake to run step 2, as main would take it.
        for (ThreadData* record : {GetWbmRxThreadData(), GetWbmTxThreadData()}) {
            RequestThreadStep(record, 4);
            ASSERT_TRUE(WaitFor([&] { return GetThreadStep(record) == 4; }, 5s));
            RequestThreadState(record, THREAD_STATE_RUN);
            ASSERT_TRUE(WaitFor([&] { return GetThreadState(record) == THREAD_STATE_RUN; }, 5s));
            RequestThreadStep(record, 2);
            ASSERT_TRUE(WaitFor([&] { return GetThreadStep(record) == 2; }, 5s));
        }
    }
    // One recovery after the stand-in's trigger: the expected calls in order.
    void ExpectOneRecovery(size_t from)
    {
        ASSERT_TRUE(WaitFor([&] { return Count(Events(nmsim), from, "reset network") >= 1; }, 20s)) << nmsim.Log();
        // Time for a second, wrong, reset to show up.
        std::this_thread::sleep_for(300ms);
        const std::vector<std::string> events = Events(nmsim);
        EXPECT_EQ(Count(events, from, "login"), 14u);
        EXPECT_EQ(Count(events, from, "subscribe"), 1u);
        EXPECT_EQ(Count(events, from, "reset network"), 1u);
        const auto at = [&](const std::string& what) {
            return std::find(events.begin() + static_cast<long>(from), events.end(), what) - events.begin();
        };
        EXPECT_LT(at("login"), at("subscribe"));
        EXPECT_LT(at("subscribe"), at("stream authorized"));
        EXPECT_LT(at("stream authorized"), at("reset network"));
        // The recovery's own lines, in order (the stream may add its own).
        std::vector<std::string> recovery;
        for (const std::string& a : Alarms())
            if (a.find("recovery") != std::string::npos) recovery.push_back(a);
        const std::vector<std::string> expected = {kRecoveryStartedAlarm, kRecoveryEndedAlarm};
        EXPECT_EQ(recovery, expected);
        EXPECT_EQ(GetDnmRecoveryCount(), 1u);
    }
    nmsimtest::NmsimProcess nmsim;
    size_t before = 0;
    bool threads = false;
};

TEST_F(LinkWithManager, StartUpCallsInOrder)
{
    ASSERT_EQ(InitLNM(), 0);
    const std::vector<std::string> expected = {"subscribe", "stream authorized", "activateAdvertising", "reset network",
                                               "getConfig"};
    // The stand-in logs from its own threads: give its last lines time to land.
    std::vector<std::string> events;
    std::vector<std::string> order;
    for (int attempt = 0; attempt < 100 && order != expected; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        events = Events(nmsim);
        order.clear();
        for (size_t i = before; i < events.size(); ++i) {
            const std::string& e = events[i];
            if (e == "subscribe" || e == "stream authorized" || e == "activateAdvertising" || e == "reset network" ||
                e == "getConfig") {
                if (order.empty() || order.back() != e) order.push_back(e);
            }
        }
    }
    EXPECT_EQ(order, expected) << nmsim.Log();
    EXPECT_EQ(Count(events, before, "reset network"), 1u);
    EXPECT_EQ(GetApStabilityState().goodCount, 1u);
}

// A network reset drops every mote, whoever asks for it (here the web
// interface's client): no device stays connected and no request waits in the
// Tx stack for an answer that cannot come.
TEST_F(LinkWithManager, NetworkResetDisconnectsEveryDeviceAndEmptiesTheTxStack)
{
    ASSERT_EQ(InitLNM(), 0);
    ASSERT_EQ(InitializeDatabase(), 0);
    // A bare database gives its first record index 0, the gateway's own.
    ASSERT_EQ(WriteNewDeviceRecordEntry(1, "00-1B-1E-F9-00-00-00-01"), 0);
    const char* mac = "00-1B-1E-F9-00-00-00-02";
    const int fileIdx = WriteNewDeviceRecordEntry(2, mac);
    ASSERT_GE(fileIdx, 1);
    ASSERT_EQ(SetDeviceConnectionStatus(fileIdx, 0), 0);
    ASSERT_EQ(IsDeviceConnected(fileIdx), 1);
    const bool ownStack = TxStackCreate() == 0;
    TxStackItem entry = TxStackMakeKey(mac, 1, 0, 42);
    entry.pushTimeMs = GetMonotonicMs();
    ASSERT_EQ(TxStackPush(&entry), 1);

    ASSERT_EQ(ResetNetwork(XMLRPC_CLIENT_SOCKET_CMD, 0), 0);
    EXPECT_EQ(TxStackIsEmpty(), 1);
    EXPECT_EQ(IsDeviceConnected(fileIdx), 0);
    if (ownStack) TxStackDestroy();
    ShutdownDatabase();
}

TEST_F(LinkWithManager, ManagerResetInTheStreamRecoversOnce)
{
    ASSERT_EQ(InitLNM(), 0);
    StartWatchdog();
    const size_t from = Events(nmsim).size();
    ASSERT_EQ(nmsim.Control("dustnet"), "OK");
    ExpectOneRecovery(from);
}

TEST_F(LinkWithManager, DroppedStreamRecoversOnce)
{
    ASSERT_EQ(InitLNM(), 0);
    StartWatchdog();
    const size_t from = Events(nmsim).size();
    ASSERT_EQ(nmsim.Control("drop-stream"), "OK");
    ExpectOneRecovery(from);
}

TEST_F(LinkWithManager, UnreadableAccessPointStateRunsARecovery)
{
    ASSERT_EQ(InitLNM(), 0);
    const size_t from = Events(nmsim).size();
    ASSERT_EQ(nmsim.Control("fault getConfig 1005 1"), "OK");
    EXPECT_EQ(WaitForApMoteOperational(XMLRPC_CLIENT_DNM_WATCHDOG, 0, "test"), 0);
    const std::vector<std::string> events = Events(nmsim);
    EXPECT_EQ(Count(events, from, "login"), 14u) << nmsim.Log();
    EXPECT_EQ(Count(events, from, "subscribe"), 1u);
    // A recovery inside the wait is not followed by a network reset.
    EXPECT_EQ(Count(events, from, "reset network"), 0u);
}

TEST_F(LinkWithManager, ANegotiatingAccessPointIsPolledWithoutARecovery)
{
    ASSERT_EQ(InitLNM(), 0);
    ASSERT_EQ(ResetNetworkOnManager(XMLRPC_CLIENT_LNM_TX), 0);  // the access point forms again for 1.5 s
    const size_t from = Events(nmsim).size();
    EXPECT_EQ(WaitForApMoteOperational(XMLRPC_CLIENT_DNM_WATCHDOG, 0, "test"), 0);
    const std::vector<std::string> events = Events(nmsim);
    EXPECT_GE(Count(events, from, "getConfig"), 2u);
    EXPECT_EQ(Count(events, from, "login"), 0u);
    EXPECT_EQ(Alarms().size(), 0u);
}

TEST_F(LinkWithManager, DisabledWatchdogNeverRestartsARecoveryThatCannotLogIn)
{
    ASSERT_EQ(InitLNM(), 0);
    SetDnmWatchdogEnabled(0);
    LnmLinkTiming timing;
    timing.recoveryRetryMs = 10;
    timing.nowMs = FakeNow;
    SetLnmLinkTiming(timing);
    g_now = 1000;
    ASSERT_EQ(nmsim.Control("refuse-logins on"), "OK");
    std::thread recovery([] { RecoverNetworkManagerCommunication(); });
    // Far past the limit on the injected clock, while the logins keep failing.
    ASSERT_TRUE(WaitFor([&] { return CallsOf(nmsim, "login").size() > 20; }, 10s));
    g_now = 1000 + 3600000;
    ASSERT_TRUE(WaitFor([&] { return CallsOf(nmsim, "login").size() > 30; }, 10s));
    EXPECT_EQ(CountReboots(), 0);
    SetLnmLinkStopRequested(1);
    recovery.join();
    EXPECT_EQ(CountReboots(), 0);
}

TEST_F(LinkWithManager, EnabledWatchdogRestartsOnceWhenTheRecoveryLastsTooLong)
{
    ASSERT_EQ(InitLNM(), 0);
    SetDnmWatchdogEnabled(1);
    LnmLinkTiming timing;
    timing.recoveryRetryMs = 10;
    timing.nowMs = FakeNow;
    SetLnmLinkTiming(timing);
    g_now = 1000;
    ASSERT_EQ(nmsim.Control("refuse-logins on"), "OK");
    std::thread recovery([] { RecoverNetworkManagerCommunication(); });
    ASSERT_TRUE(WaitFor([&] { return CallsOf(nmsim, "login").size() > 20; }, 10s));
    EXPECT_EQ(CountReboots(), 0);
    g_now = 1000 + 600000;
    ASSERT_TRUE(WaitFor([&] { return CountReboots() > 0; }, 10s));
    ASSERT_TRUE(WaitFor([&] { return CallsOf(nmsim, "login").size() > 40; }, 10s));
    SetLnmLinkStopRequested(1);
    recovery.join();
    EXPECT_EQ(CountReboots(), 1);
}

}  // namespace

namespace {

// The manager goes away after the log-in: a recovery loops on failed log-ins
// and an access-point wait on failed checks. A SIGHUP still ends both soon.
TEST(LinkShutdown, SighupEndsTheRecoveryAndTheAccessPointWaitWithTheManagerDown)
{
    ASSERT_EQ(StartSignalThread(), 0);  // before any other thread, which inherit the mask
    nmsimtest::NmsimProcess nmsim;
    ASSERT_TRUE(StartManager(nmsim));
    ASSERT_EQ(InitLNMClient(), 0);
    nmsim.Stop();
    LnmLinkTiming timing;  // the real pauses: the shutdown must cut them short
    SetLnmLinkTiming(timing);

    std::atomic<int> ended{0};
    int recoveryResult = 0;
    int waitResult = 0;
    std::thread recovery([&] {
        recoveryResult = RecoverNetworkManagerCommunication();
        ++ended;
    });
    std::thread wait([&] {
        waitResult = WaitForApMoteOperational(XMLRPC_CLIENT_DNM_WATCHDOG, 0, "test");
        ++ended;
    });
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(ended.load(), 0) << "both wait for the manager";
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(getpid(), SIGHUP), 0);
    EXPECT_TRUE(WaitFor([&] { return ended.load() == 2; }, 10s));
    recovery.join();
    wait.join();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
    EXPECT_EQ(recoveryResult, -1);
    EXPECT_EQ(waitResult, -1);
    EXPECT_EQ(CountReboots(), 0);
}

}  // namespace
