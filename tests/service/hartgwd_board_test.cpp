// The real service with the stand-in board supervisor and the stand-in
// manager: the status LEDs of the start-up and the shutdown, a long press of
// the push button, and the alarms and warnings log as the web interface
// reads it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/files.h"
#include "tests/tools/kvbsim/kvbsim_process.h"
#include "tests/tools/nmsim/nmsim_process.h"

namespace {

using namespace std::chrono_literals;
using kvbsimtest::LedRequest;
using testsupport::ReadFile;
using testsupport::WaitFor;
using testsupport::WriteFile;

constexpr const char* kPassword = "sandbox-admin-pw";
constexpr const char* kAlarms = "/var/www/SystemData/AlarmsAndWarnings.txt";
constexpr const char* kResetPipe = "/tmp/pipe_app_to_daemon";

std::vector<std::string> LedRequests(const kvbsimtest::KvbsimProcess& board)
{
    std::vector<std::string> leds;
    for (const std::string& r : board.Requests())
        if (r.rfind("request 8 ", 0) == 0) leds.push_back(r);
    return leds;
}

// What the reset daemon's end of the pipe has received so far.
std::string Drain(int reader, std::string* received)
{
    char chunk[64];
    for (ssize_t n; (n = read(reader, chunk, sizeof chunk)) > 0;) received->append(chunk, static_cast<size_t>(n));
    return *received;
}

TEST(HartgwdBoard, LedsFollowStartAndShutdownAndALongPressResetsOnce)
{
    ASSERT_TRUE(testsupport::InSandbox());
    nmsimtest::NmsimProcess manager;
    ASSERT_TRUE(manager.Start({}, kPassword));
    kvbsimtest::KvbsimProcess board;
    ASSERT_TRUE(board.Start());
    ASSERT_EQ(mkfifo(kResetPipe, 0600), 0);
    const int reader = open(kResetPipe, O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::string received;
    WriteFile("/overlay/kto-config", "settings");
    WriteFile("/overlay/other", "kept");

    testsupport::Daemon daemon;
    ASSERT_TRUE(daemon.Start());
    ASSERT_TRUE(board.WaitForSubscribers(1)) << "ButtonHandler joins the status group";
    ASSERT_TRUE(WaitFor([&] { return LedRequests(board).size() >= 2; }));
    EXPECT_EQ(LedRequests(board), (std::vector<std::string>{LedRequest("00", "00"), LedRequest("02", "00")}));
    EXPECT_EQ(board.Control("leds"), "OK 02 00");

    // A press still held, then one released after 10 s exactly, do nothing;
    // the released press of 15 s resets.
    ASSERT_EQ(board.Control("status 1 -12000"), "OK");
    ASSERT_EQ(board.Control("event"), "OK 1");
    ASSERT_EQ(board.Control("status 1 10000"), "OK");
    ASSERT_EQ(board.Control("event"), "OK 1");
    ASSERT_EQ(board.Control("status 2 15000"), "OK");
    ASSERT_EQ(board.Control("event"), "OK 1");
    ASSERT_TRUE(WaitFor([&] { return Drain(reader, &received) == "case=13"; })) << received;
    EXPECT_NE(access("/overlay/kto-config", F_OK), 0);
    EXPECT_EQ(ReadFile("/overlay/other"), "kept");

    EXPECT_EQ(daemon.Stop(), 0);
    EXPECT_EQ(LedRequests(board),
              (std::vector<std::string>{LedRequest("00", "00"), LedRequest("02", "00"), LedRequest("00", "00")}));
    EXPECT_EQ(board.Control("leds"), "OK 00 00");
    ASSERT_TRUE(board.WaitForSubscribers(0));

    // A restart of the service with the same status block: its events do not
    // reset again; the next press does, once.
    WriteFile("/overlay/kto-config", "new settings");
    const size_t requestsBefore = board.Requests().size();
    ASSERT_TRUE(daemon.Start());
    ASSERT_TRUE(board.WaitForSubscribers(1));
    // The thread reads the status block before it acts on events.
    EXPECT_TRUE(WaitFor([&] {
        const std::vector<std::string> requests = board.Requests();
        return std::any_of(requests.begin() + static_cast<long>(requestsBefore), requests.end(),
                           [](const std::string& r) { return r.rfind("request 3 02 00 00 00", 0) == 0; });
    }));
    ASSERT_EQ(board.Control("event"), "OK 1");
    ASSERT_EQ(board.Control("status 3 12000"), "OK");
    ASSERT_EQ(board.Control("event"), "OK 1");
    ASSERT_TRUE(WaitFor([&] { return Drain(reader, &received).size() >= 14; }));
    EXPECT_EQ(received, "case=13case=13") << "one reset for the new press, none for the old one";
    EXPECT_NE(access("/overlay/kto-config", F_OK), 0);
    EXPECT_EQ(daemon.Stop(), 0);
    close(reader);
}

TEST(HartgwdBoard, AlarmsLogTellsDisconnectsAndManagerResets)
{
    ASSERT_TRUE(testsupport::InSandbox());
    nmsimtest::NmsimProcess manager;
    ASSERT_TRUE(manager.Start({"--devices", "2", "--first-join-ms", "0", "--join-interval-ms", "0", "--burst-ms",
                               "0", "--health-ms", "0"},
                              kPassword));
    testsupport::Daemon daemon;
    ASSERT_TRUE(daemon.Start());
    const std::string mac = testsupport::MoteMac(2);
    // The handshake ends with the burst messages; a request after them shows
    // the device operational.
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::vector<std::string> sent = testsupport::AllCommandsByMac(manager.Log())[mac];
            const auto last = std::find(sent.rbegin(), sent.rend(), "105");
            return last != sent.rend() && last != sent.rbegin() &&
                   std::count(sent.begin(), sent.end(), "105") >= 4;
        },
        90s));

    ASSERT_EQ(manager.Control("mote-down " + mac), "OK");
    const std::string down = "ALARM: Device MAC: " + mac + " Long Tag: ";
    const auto has = [](const std::string& text) { return ReadFile(kAlarms).find(text) != std::string::npos; };
    ASSERT_TRUE(WaitFor([&] { return has(" has been disconnected STATE:  ACTIVE\n"); }, 30s)) << ReadFile(kAlarms);
    EXPECT_NE(ReadFile(kAlarms).find(down), std::string::npos) << ReadFile(kAlarms);
    ASSERT_EQ(manager.Control("mote-up " + mac), "OK");
    ASSERT_TRUE(WaitFor([&] { return has(" has been disconnected STATE: INACTIVE\n"); }, 60s)) << ReadFile(kAlarms);
    const std::string log = ReadFile(kAlarms);
    EXPECT_LT(log.find("STATE:  ACTIVE"), log.find("STATE: INACTIVE"));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << "two lines, each between newlines:\n" << log;

    ASSERT_EQ(manager.Control("manager-reset"), "OK");
    ASSERT_TRUE(WaitFor([&] { return has(" - ALARM: Network Manager Reset Detected, System In Recovery\n"); }, 30s))
        << ReadFile(kAlarms);
    ASSERT_TRUE(WaitFor([&] { return has(" - ALARM: Network Manager communication channel recovery ENDED\n"); }, 60s))
        << ReadFile(kAlarms);
    EXPECT_TRUE(has(" - ALARM: Network Manager communication channel recovery STARTED\n"));
    EXPECT_EQ(daemon.Stop(), 0);
}

}  // namespace
