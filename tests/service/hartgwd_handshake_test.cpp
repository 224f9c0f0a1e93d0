// The real service against the stand-in manager, as the manager sees it: the
// handshake of each kind of device and sub-device and the refresh that
// follows; the recovery after a manager reset or a lost stream; a shutdown
// while the manager is away.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/files.h"
#include "tests/tools/nmsim/nmsim_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Collapsed;
using testsupport::HasInOrder;
using testsupport::MoteMac;
using testsupport::ReadFile;
using testsupport::SentRequest;
using testsupport::Step;
using testsupport::WaitFor;

constexpr const char* kConfig = "/var/www/XML/currentConfiguration.xml";
constexpr const char* kPassword = "sandbox-admin-pw";

// The handshakes the service walks, by kind of target. The stand-in's field
// devices do not implement command 74, so they skip the sub-device steps.
const std::vector<std::string> kFieldDevice = {"0", "74", "20", "7", "13", "105[0]", "105[1]", "105[2]", "105[3]"};
const std::vector<std::string> kAdapter = {"0",  "74", "84[0]", "84[2]",  "84[1]",  "20",
                                           "7",  "13", "105[0]", "105[1]", "105[2]", "105[3]"};
// A HART 5 device has no command 20; sub-devices take the short path (no 74,
// 84 or 105) and are never asked for their battery life.
const std::vector<std::string> kHart5SubDevice = {"0", "7", "13"};
const std::vector<std::string> kHart7SubDevice = {"0", "20", "7", "13"};

// Every join at once, and no burst data or health reports between the requests.
std::vector<std::string> ManagerArgs(int devices)
{
    return {"--devices",   std::to_string(devices), "--first-join-ms", "0", "--join-interval-ms", "0",
            "--burst-ms",  "0",                     "--health-ms",     "0"};
}

std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    return at == std::string::npos ? std::string() : text.replace(at, from.size(), to);
}

// The sandbox as the service first finds it: the fixture's configuration
// (with a stale-data time of staleSeconds when not 0), no log, no device file.
// Cases share a sandbox when the binary runs whole.
bool FreshStart(int staleSeconds = 0)
{
    std::string config = ReadFile(testsupport::SourceFile("tests/fixtures/sandbox/currentConfiguration.xml"));
    if (staleSeconds != 0) {
        config = Replaced(config, "<STALEDATATIMERMM>2</STALEDATATIMERMM>", "<STALEDATATIMERMM>0</STALEDATATIMERMM>");
        config = Replaced(config, "<STALEDATATIMERSS>0</STALEDATATIMERSS>",
                          "<STALEDATATIMERSS>" + std::to_string(staleSeconds) + "</STALEDATATIMERSS>");
    }
    if (config.empty()) return false;
    testsupport::WriteFile(kConfig, config);
    unlink(testsupport::kProgramLog);
    unlink("/usr/tolqlog/DEVICEINFOFILE");
    return true;
}

std::map<std::string, std::vector<SentRequest>> ByTarget(const std::vector<SentRequest>& sent)
{
    std::map<std::string, std::vector<SentRequest>> out;
    for (const SentRequest& r : sent) out[r.target].push_back(r);
    return out;
}

std::vector<std::string> Steps(const std::vector<SentRequest>& sent)
{
    std::vector<std::string> out;
    for (const SentRequest& r : sent) out.push_back(Step(r));
    return out;
}

std::vector<std::string> StepsTo(const std::string& callLog, const std::string& target)
{
    return Steps(ByTarget(testsupport::SentRequests(callLog))[target]);
}

struct SubDevice {
    std::string target;  // as SentRequest names it
    int revision = 0;
};

// The adapter's sub-devices by the address their command 77 carries.
std::vector<SubDevice> SubDevicesOf(nmsimtest::NmsimProcess& manager, const std::string& adapter)
{
    const std::string reply = manager.Control("sub-devices " + adapter);
    std::vector<SubDevice> out;
    if (reply.rfind("OK", 0) != 0) return out;
    std::istringstream entries(reply.substr(2));
    for (std::string entry; entries >> entry;) {
        const size_t first = entry.find(':');
        const size_t second = entry.rfind(':');
        if (first == std::string::npos || second == first) return {};
        out.push_back(SubDevice{.target = adapter + "/" + entry.substr(first + 1, second - first - 1),
                                .revision = std::atoi(entry.c_str() + second + 1)});
    }
    return out;
}

size_t Count(const std::vector<std::string>& steps, const std::string& step)
{
    return static_cast<size_t>(std::count(steps.begin(), steps.end(), step));
}

bool NoReboot()
{
    return ReadFile(getenv("HARTGW_SANDBOX_LOG")).find("reboot") == std::string::npos;
}

// ---- handshake and refresh ------------------------------------------------------

struct Target {
    const char* what;
    std::string target;
    std::vector<std::string> handshake;
    bool subDevice;
    int batteryPolls;  // command 778 requests expected; -1: at least two
};

TEST(HartgwdHandshake, EachKindOfDeviceWalksItsHandshakeAndIsThenKeptFresh)
{
    constexpr int kStaleSeconds = 6;
    constexpr long long kRefreshMs = kStaleSeconds * 1000 / 3;
    constexpr size_t kRefreshes = 3;
    ASSERT_TRUE(FreshStart(kStaleSeconds));
    nmsimtest::NmsimProcess manager;
    // Motes 2 and 3 are field devices, mote 4 the adapter.
    ASSERT_TRUE(manager.Start(ManagerArgs(2), kPassword));
    const std::string adapter = MoteMac(4);
    const std::vector<SubDevice> subs = SubDevicesOf(manager, adapter);
    ASSERT_EQ(subs.size(), 2u);
    ASSERT_EQ(subs[0].revision, 5);
    ASSERT_EQ(subs[1].revision, 7);
    // The stand-in's every third mote and its adapter are line powered: their
    // first battery answer (65535 days) ends the battery polling.
    const std::vector<Target> targets = {
        {"battery-powered field device", MoteMac(2), kFieldDevice, false, -1},
        {"line-powered field device", MoteMac(3), kFieldDevice, false, 1},
        {"adapter", adapter, kAdapter, false, 1},
        {"HART 5 sub-device", subs[0].target, kHart5SubDevice, true, 0},
        {"HART 7 sub-device", subs[1].target, kHart7SubDevice, true, 0},
    };

    testsupport::Daemon daemon;
    ASSERT_TRUE(daemon.Start());
    auto refreshed = [&] {
        auto byTarget = ByTarget(testsupport::SentRequests(manager.Log()));
        for (const Target& t : targets) {
            std::vector<std::string> expected = t.handshake;
            expected.insert(expected.end(), kRefreshes, "3");
            if (!HasInOrder(Steps(byTarget[t.target]), expected)) return false;
        }
        return true;
    };
    const bool done = WaitFor(refreshed, 90s);
    const auto byTarget = ByTarget(testsupport::SentRequests(manager.Log()));
    EXPECT_EQ(daemon.Stop(), 0);
    if (!done) {
        for (const Target& t : targets)
            ADD_FAILURE() << t.what << ": " << testing::PrintToString(StepsTo(manager.Log(), t.target));
        return;
    }
    for (const Target& t : targets) {
        SCOPED_TRACE(t.what);
        const std::vector<SentRequest>& sent = byTarget.at(t.target);
        // Nothing else is asked before the handshake is complete.
        const std::vector<std::string> steps = Collapsed(Steps(sent));
        ASSERT_GE(steps.size(), t.handshake.size());
        EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + static_cast<long>(t.handshake.size())),
                  t.handshake);
        const std::vector<std::string> after(steps.begin() + static_cast<long>(t.handshake.size()), steps.end());
        for (const std::string& step : after)
            EXPECT_TRUE(step == "3" || (step == "778" && !t.subDevice)) << "after the handshake: " << step;
        std::vector<long long> refreshes;
        for (const SentRequest& r : sent)
            if (r.command == 3) refreshes.push_back(r.ms);
        EXPECT_GE(refreshes.size(), kRefreshes);
        const std::vector<std::string> all = Steps(sent);
        if (t.batteryPolls < 0) {
            EXPECT_GE(Count(all, "778"), 2u) << "battery life is kept fresh";
        } else {
            EXPECT_EQ(Count(all, "778"), static_cast<size_t>(t.batteryPolls));
        }
        // Command 3 goes out again once a third of the stale-data time has
        // passed: not every cycle, and not much later.
        std::vector<long long> gaps;
        for (size_t k = 1; k < refreshes.size(); ++k) gaps.push_back(refreshes[k] - refreshes[k - 1]);
        ASSERT_FALSE(gaps.empty());
        std::sort(gaps.begin(), gaps.end());
        EXPECT_GE(gaps[gaps.size() / 2], kRefreshMs) << testing::PrintToString(gaps);
        EXPECT_LE(gaps.back(), kRefreshMs + 5000) << testing::PrintToString(gaps);
    }
    // A sub-device steps only once its adapter has placed it: after the last command 84.
    const std::vector<SentRequest>& adapterSent = byTarget.at(adapter);
    const auto lastIdentity = std::find_if(adapterSent.begin(), adapterSent.end(),
                                           [](const SentRequest& r) { return Step(r) == "84[1]"; });
    ASSERT_NE(lastIdentity, adapterSent.end());
    for (const SubDevice& s : subs) EXPECT_GT(byTarget.at(s.target).front().ms, lastIdentity->ms) << s.target;
    EXPECT_TRUE(NoReboot());
}

// ---- recovery of the manager communication -----------------------------------------

struct RecoveryCase {
    const char* name;
    const char* control;  // what the stand-in does
    // Program log, in this order, from the first line on.
    std::vector<std::string> lines;
    const char* absent;  // a line that must not appear
};

void PrintTo(const RecoveryCase& c, std::ostream* out) { *out << c.name; }

class HartgwdRecovery : public testing::TestWithParam<RecoveryCase> {};

// The call log after its first line that holds text ("" when none does).
std::string LogAfter(const std::string& callLog, const std::string& text)
{
    const size_t at = callLog.find(text);
    const size_t end = at == std::string::npos ? std::string::npos : callLog.find('\n', at);
    return end == std::string::npos ? std::string() : callLog.substr(end + 1);
}

// Each line's fields: sequence number, time, kind ("call", "stream", ...), name, arguments.
std::vector<std::vector<std::string>> Lines(const std::string& callLog)
{
    std::vector<std::vector<std::string>> out;
    std::istringstream lines(callLog);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
        if (f.size() > 3) out.push_back(f);
    }
    return out;
}

// Where lines of a kind and name are, in order.
std::vector<size_t> Find(const std::vector<std::vector<std::string>>& lines, const std::string& kind,
                         const std::string& name)
{
    std::vector<size_t> out;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i][2] == kind && lines[i][3] == name) out.push_back(i);
    return out;
}

constexpr const char* kNetworkReset = "\tcall\treset\t<token>\tnetwork\t";

TEST_P(HartgwdRecovery, RelogsInResubscribesResetsTheNetworkOnceAndHandshakesAgain)
{
    const RecoveryCase& c = GetParam();
    ASSERT_TRUE(FreshStart());
    nmsimtest::NmsimProcess manager;
    // Mote 2 is a field device, mote 3 the adapter.
    ASSERT_TRUE(manager.Start(ManagerArgs(1), kPassword));
    const std::string device = MoteMac(2);
    const std::string adapter = MoteMac(3);
    const std::vector<SubDevice> subs = SubDevicesOf(manager, adapter);
    ASSERT_EQ(subs.size(), 2u);
    testsupport::Daemon daemon;
    ASSERT_TRUE(daemon.Start());
    // Up and running: every device and sub-device has begun its handshake.
    ASSERT_TRUE(WaitFor([&] {
        auto byTarget = ByTarget(testsupport::SentRequests(manager.Log()));
        return !byTarget[device].empty() && !byTarget[subs[0].target].empty() && !byTarget[subs[1].target].empty();
    }, 60s));

    ASSERT_EQ(manager.Control(c.control), "OK");
    const std::string mark = std::string("\tcontrol\t") + c.control;
    auto handshakenAgain = [&] {
        auto byTarget = ByTarget(testsupport::SentRequests(LogAfter(LogAfter(manager.Log(), mark), kNetworkReset)));
        return HasInOrder(Steps(byTarget[device]), {"0", "74", "20", "7", "13", "105[3]", "3"}) &&
               HasInOrder(Steps(byTarget[adapter]), {"0", "74", "84[0]", "84[1]"}) &&
               Count(Steps(byTarget[subs[0].target]), "0") > 0 && Count(Steps(byTarget[subs[1].target]), "0") > 0;
    };
    const bool again = WaitFor(handshakenAgain, 75s);
    const std::string callLog = manager.Log();
    const std::string programLog = ReadFile(testsupport::kProgramLog);
    EXPECT_EQ(daemon.Stop(), 0);
    EXPECT_TRUE(again) << "no new handshake after the recovery's network reset";

    // The manager saw the fourteen clients log in again, one subscription with
    // its stream, and then exactly one network reset.
    const auto lines = Lines(LogAfter(callLog, mark));
    const std::vector<size_t> logins = Find(lines, "call", "login");
    const std::vector<size_t> subscribes = Find(lines, "call", "subscribe");
    const std::vector<size_t> streams = Find(lines, "stream", "authorized");
    const std::vector<size_t> resets = Find(lines, "call", "reset");
    EXPECT_EQ(logins.size(), 14u);
    ASSERT_EQ(subscribes.size(), 1u);
    ASSERT_EQ(streams.size(), 1u);
    ASSERT_EQ(resets.size(), 1u);
    ASSERT_GT(lines[resets[0]].size(), 5u);
    EXPECT_EQ(lines[resets[0]][5], "network");
    ASSERT_FALSE(logins.empty());
    EXPECT_LT(logins.back(), subscribes[0]);
    EXPECT_LT(subscribes[0], streams[0]);
    EXPECT_LT(streams[0], resets[0]);

    // The operator's view in the program log, in order.
    size_t at = programLog.find(c.lines.front());
    ASSERT_NE(at, std::string::npos) << c.lines.front();
    const size_t first = at;
    for (const std::string& line : c.lines) {
        const size_t next = programLog.find(line, at);
        ASSERT_NE(next, std::string::npos) << "missing or out of order: " << line;
        at = next + line.size();
    }
    const size_t started = programLog.find("recovery STARTED", first);
    const size_t ended = programLog.find("recovery ENDED", started);
    size_t relogins = 0;
    for (size_t p = programLog.find("logged in successfully", started); p < ended;
         p = programLog.find("logged in successfully", p + 1))
        ++relogins;
    EXPECT_EQ(relogins, 14u);
    EXPECT_EQ(programLog.find(c.absent), std::string::npos) << c.absent;
    EXPECT_NE(ReadFile(kConfig).find("<DEVICESTATUS>Normal</DEVICESTATUS>"), std::string::npos);
    EXPECT_TRUE(NoReboot());
}

const std::vector<std::string> kRecoveryLines = {
    "\n STATE = 0, VALUE = 8\n",
    "ALARM: Network Manager communication channel recovery STARTED",
    "\nSubscribing to notification channel successful\n",
    "ReEstablish TCP/IP SUCCESS: New socketFD is",
    "ALARM: Network Manager communication channel recovery ENDED",
    "\n STATE = 1, VALUE = 0\n",
};

std::vector<std::string> Joined(std::vector<std::string> head, const std::vector<std::string>& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

INSTANTIATE_TEST_SUITE_P(
    Manager, HartgwdRecovery,
    testing::Values(RecoveryCase{.name = "ManagerReset",
                                 .control = "dustnet",
                                 .lines = Joined({"\nLNM:WT: < /dustnet > received\n",
                                                  "ALARM: Network Manager Reset Detected, System In Recovery",
                                                  "\n STATE = 0, VALUE = 10\n",
                                                  "\nNetwork Manager Error - Network Manager has been reset\n",
                                                  "\nNetwork Manager Error - System recovery in progress\n",
                                                  "\nDNM WATCHDOG - Watchdog flag raised by ReceiveHARTResponse\n"},
                                                 kRecoveryLines),
                                 .absent = "Notification packet from Network Manager is empty"},
                    RecoveryCase{.name = "StreamDropped",
                                 .control = "drop-stream",
                                 .lines = Joined({"\nLNM:WT: Notification packet from Network Manager is empty\n",
                                                  "\nDNM WATCHDOG - Watchdog flag raised by ReceiveHARTResponse\n"},
                                                 kRecoveryLines),
                                 .absent = "< /dustnet > received"}),
    [](const testing::TestParamInfo<RecoveryCase>& info) { return std::string(info.param.name); });

// ---- shutdown while the manager is away ----------------------------------------------

struct AwayCase {
    const char* name;
    bool managerStarts;
    const char* stopManagerAfter;  // a call-log text; the manager ends once it is there
    const char* waiting;           // program log: the service is waiting for the manager
};

void PrintTo(const AwayCase& c, std::ostream* out) { *out << c.name; }

class HartgwdManagerAway : public testing::TestWithParam<AwayCase> {};

TEST_P(HartgwdManagerAway, SighupEndsTheServiceSoon)
{
    const AwayCase& c = GetParam();
    ASSERT_TRUE(FreshStart());
    nmsimtest::NmsimProcess manager;
    if (c.managerStarts) {
        ASSERT_TRUE(manager.Start(ManagerArgs(1), kPassword));
    }
    testsupport::Daemon daemon;
    ASSERT_TRUE(daemon.Start());
    if (c.managerStarts) {
        ASSERT_TRUE(manager.WaitForLog(c.stopManagerAfter, 60s));
        manager.Stop();
    }
    // Waiting means trying again: from the waiting line on, failed log-ins.
    auto retrying = [&] {
        const std::string log = ReadFile(testsupport::kProgramLog);
        size_t at = log.find(c.waiting);
        int failures = 0;
        for (; at != std::string::npos; at = log.find("login failed", at + 1))
            if (log.compare(at, 12, "login failed") == 0) ++failures;
        return failures >= 2;
    };
    ASSERT_TRUE(WaitFor(retrying, 60s)) << ReadFile(testsupport::kProgramLog).substr(0, 4000);
    ASSERT_EQ(daemon.WaitExit(0ms), -1) << "the service gave up instead of waiting";

    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(daemon.Stop(30s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 15s);
    const std::string log = ReadFile(testsupport::kProgramLog);
    EXPECT_NE(log.find("\nProcessMainShutdown\n"), std::string::npos);
    EXPECT_NE(log.find("\nLogger About to Shut Down\n"), std::string::npos);
    EXPECT_TRUE(NoReboot());
}

INSTANTIATE_TEST_SUITE_P(
    Manager, HartgwdManagerAway,
    testing::Values(
        // The log-in of the start-up retries.
        AwayCase{.name = "NeverThere", .managerStarts = false, .stopManagerAfter = "", .waiting = "login failed"},
        // The start-up's wait for the access point recovers, and its log-ins fail.
        AwayCase{.name = "GoneBeforeTheAccessPointIsUp",
                 .managerStarts = true,
                 .stopManagerAfter = "\tcall\treset\t",
                 .waiting = "recovery STARTED"},
        // The watchdog's recovery after the stream closed.
        AwayCase{.name = "GoneWhileRunning",
                 .managerStarts = true,
                 .stopManagerAfter = "\tcall\tsendRequest\t",
                 .waiting = "recovery STARTED"}),
    [](const testing::TestParamInfo<AwayCase>& info) { return std::string(info.param.name); });

}  // namespace
