// The manager client against the stand-in manager: the log-in rules of the
// fourteen slots, the 600-s restart rule on an injected clock, the call
// time-out, shutdown during log-in, and the edge cases of log-out and faults.
#include "wihart/lnm_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/service.h"
#include "core/xml.h"
#include "tests/support/wait.h"
#include "tests/wihart/lnm_test_support.h"

namespace {

using namespace lnmtest;
using namespace std::chrono_literals;

nmsimtest::NmsimProcess* gNmsim = nullptr;

int CountLines(const std::string& text, const std::string& line)
{
    int count = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) count += l == line ? 1 : 0;
    return count;
}

// ---- (a) a failing slot k restarts the pass at slot 0 -----------------------

class RestartFromSlotZero : public ::testing::TestWithParam<int> {};

int gFailSlot = -1;
bool gFailed = false;

TEST_P(RestartFromSlotZero, LoginLogIsZeroToKThenAllFourteen)
{
    nmsimtest::NmsimProcess nmsim;
    ASSERT_TRUE(StartManager(nmsim));
    gNmsim = &nmsim;
    gFailSlot = GetParam();
    gFailed = false;
    LnmClientTiming timing;
    timing.loginPassPauseMs = 10;
    timing.beforeLogin = [](int id) {
        if (id == gFailSlot && !gFailed) {
            gFailed = true;
            gNmsim->Control("fault login 1005 1");
        }
    };
    SetLnmClientTiming(timing);

    ASSERT_EQ(InitLNMClient(), 0);

    const int k = GetParam();
    std::vector<std::string> expected;
    for (int i = 0; i <= k; ++i) expected.push_back("login");
    for (int i = 0; i < kNumXmlRpcClients; ++i) {
        // Slots that logged in on the failed pass are logged out first.
        if (i < k) expected.push_back("logout");
        expected.push_back("login");
    }
    std::vector<std::string> seen;
    for (const std::string& m : Methods(Calls(nmsim))) {
        if (m == "login" || m == "logout") seen.push_back(m);
    }
    EXPECT_EQ(seen, expected);
    const std::vector<Call> logins = CallsOf(nmsim, "login");
    ASSERT_EQ(logins.size(), static_cast<size_t>(k + 1 + kNumXmlRpcClients));
    EXPECT_EQ(logins[k].result.rfind("fault 1005", 0), 0u) << logins[k].result;
    for (int id = 0; id < kNumXmlRpcClients; ++id) EXPECT_EQ(HasLoginToken(id), 1) << id;
    EXPECT_EQ(ConfigValue("DEVICESTATUS"), "Normal");
    EXPECT_EQ(CountLines(ReadFile(std::getenv("HARTGW_SANDBOX_LOG")), "reboot "), 0);
    const std::string log = ReadFile(kProgramLog);
    const std::string failed = "XmlRpc client " + std::to_string(k + 1) + "/14 (" + GetXmlRpcClientName(k) +
                               ") login failed. Restarting process";
    EXPECT_NE(log.find(failed), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(FailingSlot, RestartFromSlotZero, ::testing::Values(0, 5, 13));

// ---- (b) the 600-s rule on an injected clock --------------------------------

struct LimitCase {
    uint64_t advanceMs;  // injected time each failing attempt takes
    int failures;        // failing attempts before the manager takes log-ins
    int restarts;        // reboots and alarms expected
};

class LoginLimit : public ::testing::TestWithParam<LimitCase> {};

std::atomic<uint64_t> gFakeNow{0};
int gAttempts = 0;
LimitCase gLimitCase{};

TEST_P(LoginLimit, RestartIsRequestedOnceWhateverTheWatchdogSwitch)
{
    nmsimtest::NmsimProcess nmsim;
    ASSERT_TRUE(StartManager(nmsim));
    gNmsim = &nmsim;
    gLimitCase = GetParam();
    // The watchdog switch does not matter to this rule.
    SetConfigValue("DNMWATCHDOG", "0");
    ASSERT_EQ(nmsim.Control("refuse-logins on"), "OK");
    LnmClientTiming timing;
    timing.loginPassPauseMs = 0;
    timing.nowMs = [] { return gFakeNow.load(); };
    timing.beforeLogin = [](int) {
        if (++gAttempts > gLimitCase.failures) {
            if (gAttempts == gLimitCase.failures + 1) gNmsim->Control("refuse-logins off");
            return;
        }
        gFakeNow += gLimitCase.advanceMs;
    };
    SetLnmClientTiming(timing);

    ASSERT_EQ(InitLNMClient(), 0);

    EXPECT_EQ(CallsOf(nmsim, "login").size(), static_cast<size_t>(GetParam().failures + kNumXmlRpcClients));
    EXPECT_EQ(CountLines(ReadFile(std::getenv("HARTGW_SANDBOX_LOG")), "reboot "), GetParam().restarts);
    const std::string log = ReadFile(kProgramLog);
    const std::string alarm =
        "ALARM: Timeout exceeded attempting to re-establish comms with Network Manager. System restart being issued";
    int alarms = 0;
    for (size_t at = log.find(alarm); at != std::string::npos; at = log.find(alarm, at + 1)) ++alarms;
    EXPECT_EQ(alarms, GetParam().restarts);
    EXPECT_EQ(ConfigValue("DEVICESTATUS"), "Normal");
}

INSTANTIATE_TEST_SUITE_P(Clock, LoginLimit,
                         ::testing::Values(LimitCase{.advanceMs = 59999, .failures = 10, .restarts = 0},
                                           LimitCase{.advanceMs = 60000, .failures = 10, .restarts = 1},
                                           LimitCase{.advanceMs = 100000, .failures = 9, .restarts = 1}),
                         [](const ::testing::TestParamInfo<LimitCase>& info) {
                             return std::to_string(info.param.failures) + "x" + std::to_string(info.param.advanceMs) + "ms";
                         });

// ---- a hung manager and a shutdown request ----------------------------------

// Accepts connections on the manager's port and never answers.
int ListenSilently()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(4445);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// How late the curl transport notices a time-out, past the time-out itself:
// measured, it wakes about every 3 s.
constexpr long long kTimeOutSlackMs = 3500;

// One call to a manager that accepts and never answers lasts the call
// time-out, which the library takes in milliseconds.
TEST(XmlRpcCallTimeOut, ACallToASilentManagerLastsItsTimeOut)
{
    InitXmlParser();
    fnInitLogger();
    const int listener = ListenSilently();
    ASSERT_GE(listener, 0);
    for (const uint32_t timeoutMs : {1000u, 4000u}) {
        SCOPED_TRACE(timeoutMs);
        LnmClientTiming timing;
        timing.callTimeoutMs = timeoutMs;
        SetLnmClientTiming(timing);
        ASSERT_EQ(CreateXmlRpcClient(XMLRPC_CLIENT_GATEWAY), 0);
        std::string answer;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_NE(CallXmlRpcForString(XMLRPC_CLIENT_GATEWAY, kLnmGetConfig, &answer, "(ss)", "all", "<config/>"), 0);
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        DestroyXmlRpcClient(XMLRPC_CLIENT_GATEWAY);
        EXPECT_GE(waited, timeoutMs) << "the call gave up before its time-out";
        EXPECT_LT(waited, timeoutMs + kTimeOutSlackMs) << "the call waited past its time-out";
    }
    close(listener);
}

std::atomic<int> gHungAttempts{0};
std::chrono::steady_clock::time_point gAttemptAt[2];

TEST(LogInAllXmlRpcClients, HungManagerTimesOutAfterTheCallTimeOutAndSighupEndsTheLoop)
{
    InitXmlParser();
    fnInitLogger();
    ASSERT_EQ(StartSignalThread(), 0);
    const int listener = ListenSilently();
    ASSERT_GE(listener, 0);
    constexpr uint32_t kCallTimeoutMs = 4000;
    constexpr uint32_t kPassPauseMs = 100;
    LnmClientTiming timing;
    timing.callTimeoutMs = kCallTimeoutMs;
    timing.loginPassPauseMs = kPassPauseMs;
    timing.beforeLogin = [](int) {
        const int n = gHungAttempts++;
        if (n < 2) gAttemptAt[n] = std::chrono::steady_clock::now();
    };
    SetLnmClientTiming(timing);

    std::atomic<int> result{1};
    std::thread init([&] { result = InitLNMClient(); });
    // A second attempt means the first call came back on its own time-out.
    const auto start = std::chrono::steady_clock::now();
    while (gHungAttempts < 2 && std::chrono::steady_clock::now() - start < 20s) std::this_thread::sleep_for(20ms);
    const int attempts = gHungAttempts.load();
    const auto signalled = std::chrono::steady_clock::now();
    kill(getpid(), SIGHUP);
    init.join();
    const auto ended = std::chrono::steady_clock::now() - signalled;
    close(listener);
    ASSERT_GE(attempts, 2) << "a call to a silent manager did not time out";
    // Between two attempts: the call's time-out, the pass pause and the
    // failure's status update.
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(gAttemptAt[1] - gAttemptAt[0]);
    EXPECT_GE(waited.count(), kCallTimeoutMs) << "the call gave up before its time-out";
    EXPECT_LT(waited.count(), kCallTimeoutMs + kPassPauseMs + kTimeOutSlackMs) << "the call waited past its time-out";
    EXPECT_EQ(result.load(), -1);
    // At most the call under way when the signal came.
    EXPECT_LT(ended, std::chrono::milliseconds(kCallTimeoutMs + kTimeOutSlackMs))
        << "the log-in loop did not end soon after SIGHUP";
}

// A busy manager that takes longer than a second for every answer is
// served, not taken for a dead one.
TEST(LnmClientSlowManager, AnswersAfterSeveralSecondsAreCallsThatSucceed)
{
    nmsimtest::NmsimProcess nmsim;
    ASSERT_TRUE(StartManager(nmsim));
    ASSERT_EQ(InitLNMClient(), 0);
    // Past the 3 s that the old setting gave, well inside the 15-s time-out.
    constexpr int kDelayMs = 4000;
    ASSERT_EQ(nmsim.Control("rpc-delay " + std::to_string(kDelayMs)), "OK");
    for (int id : {XMLRPC_CLIENT_GATEWAY, XMLRPC_CLIENT_WIHART_TX}) {
        XmlRpcClientGuard guard(id);
        std::string answer;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(CallXmlRpcForString(id, kLnmGetConfig, &answer, "(ss)", "all", "<config><Users/></config>"), 0)
            << GetXmlRpcFaultString(id);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(kDelayMs)) << "the stand-in did not hold the answer back";
        EXPECT_NE(answer.find("<userName>admin</userName>"), std::string::npos) << answer;
    }
    // Log-in runs through the same client: a slow one still succeeds.
    EXPECT_EQ(Logout(XMLRPC_CLIENT_STACK, 1), 0);
    EXPECT_EQ(HasLoginToken(XMLRPC_CLIENT_STACK), 0);
    const std::string log = ReadFile(kProgramLog);
    EXPECT_EQ(log.find("login failed"), std::string::npos) << log;
}

// ---- edge cases ---------------------------------------------------------------

class LnmClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(StartManager(nmsim));
        ASSERT_EQ(InitLNMClient(), 0);
        before = Calls(nmsim).size();
    }
    std::vector<std::string> NewMethods() { return Methods(Calls(nmsim), before); }
    nmsimtest::NmsimProcess nmsim;
    size_t before = 0;
};

TEST_F(LnmClient, LogoutWithoutTokenSendsNothing)
{
    EXPECT_EQ(Logout(XMLRPC_CLIENT_STACK, 1), 0);
    EXPECT_EQ(HasLoginToken(XMLRPC_CLIENT_STACK), 0);
    EXPECT_EQ(Logout(XMLRPC_CLIENT_STACK, 1), 0);
    EXPECT_EQ(NewMethods(), std::vector<std::string>{"logout"});
}

TEST_F(LnmClient, FailedLogoutStillDropsTheToken)
{
    ASSERT_EQ(nmsim.Control("fault logout 1099 1"), "OK");
    EXPECT_EQ(Logout(XMLRPC_CLIENT_PERIODIC, 1), 1099);
    EXPECT_EQ(HasLoginToken(XMLRPC_CLIENT_PERIODIC), 0);
    EXPECT_EQ(Logout(XMLRPC_CLIENT_PERIODIC, 1), 0);
    EXPECT_EQ(NewMethods(), std::vector<std::string>{"logout"});
}

TEST_F(LnmClient, FaultIsKeptUntilTheSlotIsReleased)
{
    ASSERT_EQ(nmsim.Control("fault getConfig 1003 1"), "OK");
    XmlRpcClientGuard guard(XMLRPC_CLIENT_GATEWAY);
    std::string answer;
    EXPECT_EQ(CallXmlRpcForString(XMLRPC_CLIENT_GATEWAY, kLnmGetConfig, &answer, "(ss)", "all", "<config/>"), 1003);
    EXPECT_NE(std::string(GetXmlRpcFaultString(XMLRPC_CLIENT_GATEWAY)).find("injected fault"), std::string::npos)
        << GetXmlRpcFaultString(XMLRPC_CLIENT_GATEWAY);
    // The environment was made fresh: the next call on the same slot works.
    EXPECT_EQ(CallXmlRpcForString(XMLRPC_CLIENT_GATEWAY, kLnmGetConfig, &answer, "(ss)", "all",
                                  "<config><Users/></config>"),
              0);
    EXPECT_NE(answer.find("<userName>admin</userName>"), std::string::npos) << answer;
}

TEST_F(LnmClient, InvalidAuthenticationIsLogged)
{
    ASSERT_EQ(nmsim.Control("invalidate-tokens"), "OK");
    std::string answer;
    EXPECT_EQ(CallXmlRpcForString(XMLRPC_CLIENT_QOS_DATA, kLnmGetConfig, &answer, "(ss)", "all", "<config/>"),
              kXmlRpcFaultInvalidAuth);
    EXPECT_NE(ReadFile(kProgramLog).find("*** XMLRPC ERROR *** Invalid Authentication detected"), std::string::npos);
}

TEST_F(LnmClient, WrongResultTypeGivesAFaultNotACrash)
{
    // subscribe answers an array; read as a string it is a type fault.
    std::string answer = "unchanged";
    EXPECT_LT(CallXmlRpcForString(XMLRPC_CLIENT_SOCKET_CMD, kLnmSubscribe, &answer, "(s)", kNotificationFilter), 0);
    EXPECT_EQ(answer, "unchanged");
    // And the slot works afterwards.
    EXPECT_EQ(CallXmlRpcForString(XMLRPC_CLIENT_SOCKET_CMD, kLnmGetConfig, &answer, "(ss)", "all",
                                  "<config><Users/></config>"),
              0);
}

TEST_F(LnmClient, SubscribeKeepsTheTokenAndUnsubscribeTwiceSendsOnce)
{
    ASSERT_EQ(Subscribe(kNotificationFilter, XMLRPC_CLIENT_LNM_RX), 0);
    std::string token;
    ASSERT_EQ(GetNotificationToken(&token), 0);
    EXPECT_FALSE(token.empty());
    EXPECT_EQ(GetNotificationPort(), kLnmStreamPort);

    EXPECT_EQ(LNMUnSubLogout(), 0);
    for (int id = 0; id < kNumXmlRpcClients; ++id) EXPECT_EQ(HasLoginToken(id), 0);
    std::vector<std::string> expected = {"subscribe", "unsubscribe"};
    for (int id = 0; id < kNumXmlRpcClients; ++id) expected.push_back("logout");
    EXPECT_EQ(NewMethods(), expected);

    // The destroy step runs it again: nothing to send, nothing to release.
    EXPECT_EQ(ShutdownXmlRpcClients(), 0);
    EXPECT_EQ(NewMethods(), expected);
    EXPECT_EQ(GetNotificationToken(&token), -1);
    const std::string log = ReadFile(kProgramLog);
    EXPECT_NE(log.find("LNM: XML RPC Client Shut Down Successful"), std::string::npos);
}

// ---- the slot's connection ----------------------------------------------------

// The stand-in's count of RPC connections: key "accepted" (since its start)
// or "open" (now); -1 when the answer lacks it.
long RpcConnections(nmsimtest::NmsimProcess& nmsim, const std::string& key)
{
    std::istringstream words(nmsim.Control("rpc-connections"));
    std::string word;
    if (!(words >> word) || word != "OK") return -1;
    while (words >> word) {
        if (word.rfind(key + "=", 0) == 0) return std::stol(word.substr(key.size() + 1));
    }
    return -1;
}

// One users query on the slot; true when the manager answered it.
bool QueryUsers(int id)
{
    XmlRpcClientGuard guard(id);
    std::string answer;
    return CallXmlRpcForString(id, kLnmGetConfig, &answer, "(ss)", "all", "<config><Users/></config>") == 0 &&
           answer.find("<userName>admin</userName>") != std::string::npos;
}

// A slot keeps its HTTP connection: a new one per call would cost every
// manager call a TCP set-up and tear-down.
TEST_F(LnmClient, CallsInARowOnOneSlotShareItsConnection)
{
    const long accepted = RpcConnections(nmsim, "accepted");
    ASSERT_EQ(accepted, kNumXmlRpcClients) << "one connection per slot at log-in";
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(QueryUsers(XMLRPC_CLIENT_PERIODIC)) << "call " << i;
    EXPECT_EQ(RpcConnections(nmsim, "accepted"), accepted);
    EXPECT_EQ(RpcConnections(nmsim, "open"), kNumXmlRpcClients);
}

// A connection the manager closed (a reset, an idle limit) is opened again
// by the next call, which is sent once and succeeds.
TEST_F(LnmClient, AConnectionTheManagerClosedIsOpenedAgainByTheNextCall)
{
    const long accepted = RpcConnections(nmsim, "accepted");
    ASSERT_EQ(nmsim.Control("drop-rpc-connections"), "OK");
    ASSERT_TRUE(testsupport::WaitFor([&] { return RpcConnections(nmsim, "open") == 0; }));
    const size_t queries = CallsOf(nmsim, "getConfig").size();
    for (int id : {XMLRPC_CLIENT_PERIODIC, XMLRPC_CLIENT_ALARMS_WARNINGS}) {
        SCOPED_TRACE(GetXmlRpcClientName(id));
        EXPECT_TRUE(QueryUsers(id)) << GetXmlRpcFaultString(id);
        EXPECT_TRUE(QueryUsers(id)) << GetXmlRpcFaultString(id);
    }
    EXPECT_EQ(CallsOf(nmsim, "getConfig").size(), queries + 4);
    EXPECT_EQ(RpcConnections(nmsim, "accepted"), accepted + 2);
    EXPECT_EQ(RpcConnections(nmsim, "open"), 2);
}

TEST(ManagerText, MacAndJoinKeyForms)
{
    EXPECT_EQ(IsManagerMacText("00-17-0D-00-00-38-00-01"), 1);
    EXPECT_EQ(IsManagerMacText("00-17-0d-00-00-38-00-0a"), 1);
    EXPECT_EQ(IsManagerMacText("00:17:0D:00:00:38:00:01"), 0);
    EXPECT_EQ(IsManagerMacText("00-17-0D-00-00-38-00-01<"), 0);
    EXPECT_EQ(IsManagerMacText("00-17-0D-00-00-38-00-0"), 0);
    EXPECT_EQ(IsManagerMacText(nullptr), 0);
    EXPECT_EQ(IsJoinKeyText("00112233445566778899aabbccddeeff"), 1);
    EXPECT_EQ(IsJoinKeyText("00112233445566778899aabbccddeef"), 0);
    EXPECT_EQ(IsJoinKeyText("00112233445566778899aabbccddeefg"), 0);
    std::string doc;
    EXPECT_EQ(AppendXmlText(doc, "p<&>\"'q</password><privilege>admin"), 0);
    EXPECT_EQ(doc, "p&lt;&amp;&gt;&quot;&apos;q&lt;/password&gt;&lt;privilege&gt;admin");
    EXPECT_EQ(AppendXmlText(doc, "\xff\xfe"), -1);
}

}  // namespace
