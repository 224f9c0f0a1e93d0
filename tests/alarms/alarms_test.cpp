// The alarms and warnings log over a real device database, with the
// manager's mote state and the wall clock in the test's hands.
#include "alarms/alarms.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "core/restart.h"
#include "hartcmd/hart_cmd_index.h"
#include "tests/devicedb/dbfixture.h"
#include "tests/support/files.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

constexpr const char* kFile = "/var/www/SystemData/AlarmsAndWarnings.txt";
constexpr time_t kFixedTime = 1700000000;
// kFixedTime as UTC text, 24 characters long. It matches the log's output because SetUp sets TZ to
// UTC, and the length counts in the cut-line test below.
constexpr const char* kTimeText = "Tue Nov 14 22:13:20 2023";

// What the fake manager answers about a mote. With answers false the query fails, which is
// different from reporting a lost mote.
struct Manager {
    bool answers = true;
    uint8_t state = 5;  // Operational
};
// Held at namespace scope because the fake source is a lambda without captures. The fake ignores
// the MAC, so one value here sets the state of every device in a test.
Manager g_manager;

// Drives the log by changing g_manager, the battery records or the database clock, then running a
// pass and comparing the exact text appended. The tests lean on row numbers: record 0 takes no
// row, so device n added in sequence lands in row n - 1.
class AlarmsTest : public dbtest::DatabaseTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testsupport::InSandbox());
        setenv("TZ", "UTC", 1);
        tzset();
        dbtest::DatabaseTest::SetUp();
        g_manager = Manager{};
        SetAlarmsSources({.getMoteState =
                              [](const char*, uint8_t* state) {
                                  // A failed query leaves the output untouched, so a pass has to
                                  // go by the return value.
                                  if (!g_manager.answers) return -1;
                                  *state = g_manager.state;
                                  return 0;
                              },
                          .now = [] { return kFixedTime; }});
        ASSERT_EQ(InitAlarmsAndWarnings(), 0);
        // The access point holds record 0 and has no row.
        ASSERT_EQ(WriteNewDeviceRecordEntry(1, dbtest::Mac(0).c_str()), 0);
        // Drops whatever the set-up may have logged, so a test starts with no file at the path.
        unlink(kFile);
    }

    // A WirelessHART device with its long tag, operational when asked.
    static int Device(int n, const char* longTag, bool operational = true)
    {
        // Creating the database record also gives the device its alarms row; no test adds that row
        // by hand after this call.
        const int idx = WriteNewDeviceRecordEntry(static_cast<uint32_t>(n + 1), dbtest::Mac(n).c_str());
        EXPECT_GT(idx, 0);
        EXPECT_EQ(WriteDeviceDefinitionText(idx, 13, longTag), 0);
        EXPECT_EQ(WriteDeviceDefinitionField(idx, 0, uint32_t{operational ? 1u : 0u}), 0);
        return idx;
    }

    static void Battery(int idx, uint16_t days)
    {
        HartMessage answer{};
        answer.cmd = 778;
        answer.ByteCount = 2;
        // The day count goes high byte first: 31 becomes 0x00 0x1F, and 300 would become 0x01
        // 0x2C.
        answer.uHartResponseData[0] = static_cast<uint8_t>(days >> 8);
        answer.uHartResponseData[1] = static_cast<uint8_t>(days);
        ASSERT_EQ(WriteDeviceDataRecord(idx, HART_IDX_CMD0778_RSP, answer, 1), 0);
    }

    // What the next pass appends to the file.
    static std::string Pass()
    {
        const std::string before = ReadFile(kFile);
        CheckAlarmsAndWarnings();
        // Needs a file that has not shrunk during the pass, since substr throws when the start
        // lies past the end. A test in which the file is removed must call CheckAlarmsAndWarnings
        // itself.
        return ReadFile(kFile).substr(before.size());
    }

    static std::string Line(const char* label, const std::string& message, bool active)
    {
        // A full record both begins and ends with a newline, so neighbouring records are separated
        // by an empty line. ACTIVE has two spaces before it and INACTIVE one, and the comparison
        // is exact.
        return std::string("\n") + kTimeText + " - " + label + " " + message + " " +
               (active ? "STATE:  ACTIVE" : "STATE: INACTIVE") + "\n";
    }
    static std::string Disconnected(int n, const char* tag, bool active)
    {
        return Line("ALARM:", "Device MAC: " + dbtest::Mac(n) + " Long Tag: " + tag + " has been disconnected", active);
    }
    static std::string LowBattery(int n, const char* tag, bool active)
    {
        return Line("WARNING:",
                    "Device MAC: " + dbtest::Mac(n) + " Long Tag: " + tag +
                        " has less than 30 days battery life remaining",
                    active);
    }
    static AlarmsWarningsRow Row(int row)
    {
        AlarmsWarningsRow r{};
        EXPECT_EQ(ReadWarningsAlarmsRow(row, &r), 0);
        return r;
    }
};

TEST_F(AlarmsTest, OnlyChangesBetweenInactiveAndActiveAreWritten)
{
    const int idx = Device(1, "TT-101");
    Battery(idx, 31);
    // The steps share one device and build on each other, so their order matters. For example,
    // "back" gets its INACTIVE line just because "mote lost" raised the alarm and the failed query
    // in between did not clear it. Battery is low at 29 days and not at 31.
    const struct {
        const char* step;
        bool answers;
        uint8_t state;
        int battery;  // days written before the pass; -1 nothing new, -2 let it go stale
        std::string line;
    } steps[] = {
        {"healthy", true, 5, -1, ""},
        {"mote lost", true, 3, -1, Disconnected(1, "TT-101", true)},
        {"still lost", true, 3, -1, ""},
        {"manager away keeps the state", false, 5, -1, ""},
        {"back", true, 5, -1, Disconnected(1, "TT-101", false)},
        {"29 days", true, 5, 29, LowBattery(1, "TT-101", true)},
        {"still 29 days", true, 5, 29, ""},
        {"stale data is not low", true, 5, -2, LowBattery(1, "TT-101", false)},
        {"29 days again", true, 5, 29, LowBattery(1, "TT-101", true)},
        {"31 days", true, 5, 31, LowBattery(1, "TT-101", false)},
    };
    for (const auto& s : steps) {
        g_manager = Manager{.answers = s.answers, .state = s.state};
        if (s.battery >= 0) Battery(idx, static_cast<uint16_t>(s.battery));
        // One millisecond past the timeout makes the stored 29-day reading stale, which ends the
        // warning. The next step writes the same 29 days afresh and raises it again.
        if (s.battery == -2) dbtest::g_nowMs += GetStaleDataTimeoutMs() + 1;
        EXPECT_EQ(Pass(), s.line) << s.step;
    }
}

TEST_F(AlarmsTest, ADeviceThatNeverFinishedItsHandshakeGetsNoLine)
{
    const int idx = Device(1, "TT-101", false);
    g_manager.state = 3;
    // The lost state must not be recorded as active here. If it were, the pass after the handshake
    // would see no change and write nothing.
    EXPECT_EQ(Pass(), "");
    EXPECT_EQ(Row(0).handshakeComplete, 0u);
    ASSERT_EQ(WriteDeviceDefinitionField(idx, 0, uint32_t{1}), 0);
    EXPECT_EQ(Pass(), Disconnected(1, "TT-101", true));
    // Once set, the flag stays through a new handshake.
    ASSERT_EQ(WriteDeviceDefinitionField(idx, 0, uint32_t{0}), 0);
    g_manager.state = 5;
    // The definition field is 0 again, yet the INACTIVE line still comes, so the pass goes by the
    // flag kept in the row.
    EXPECT_EQ(Pass(), Disconnected(1, "TT-101", false));
}

TEST_F(AlarmsTest, TextIsWrittenAsTextAndCut)
{
    // The percent sequences must come out literally, not be taken as a format, and the two
    // trailing spaces of the tag are trimmed.
    Device(1, "50%s%n  ");
    g_manager.state = 3;
    EXPECT_EQ(Pass(), Disconnected(1, "50%s%n", true));

    LogAlarmMessage("ALARM: 100% of %s", 1);
    // The last record starts at the second newline of the final pair, hence the + 1 after rfind.
    EXPECT_EQ(ReadFile(kFile).substr(ReadFile(kFile).rfind("\n\n") + 1),
              std::string("\n") + kTimeText + " - ALARM: 100% of %s\n");

    unlink(kFile);
    const std::string longText(300, 'x');
    WriteSystemAlarmLine(longText.c_str());
    const std::string line = ReadFile(kFile);
    EXPECT_EQ(line.size(), 199u);
    // The prefix takes 28 characters: one newline, 24 of time and 3 for the separator. That leaves
    // 171 of the 300 x's, and the cut line has no closing newline.
    EXPECT_EQ(line, std::string("\n") + kTimeText + " - " + longText.substr(0, 199 - 28));
}

TEST_F(AlarmsTest, AFullFileIsRemovedAtTheNextPass)
{
    Device(1, "TT-101");
    WriteFile(kFile, std::string(999999, 'a'));
    EXPECT_EQ(Pass(), "");
    EXPECT_EQ(ReadFile(kFile).size(), 999999u) << "at the limit it stays";
    WriteFile(kFile, std::string(1000000, 'a'));
    // The device is now lost, so a single pass has to remove the file of 1000000 bytes first and
    // then write its line. In the other order the line would go with the old file.
    g_manager.state = 3;
    CheckAlarmsAndWarnings();
    EXPECT_EQ(ReadFile(kFile), Disconnected(1, "TT-101", true)) << "the next line starts a new file";
}

TEST_F(AlarmsTest, APlantedLinkIsNotFollowed)
{
    WriteFile("/tmp/elsewhere", "");
    // Works because SetUp unlinked the path; symlink fails when the name already exists.
    ASSERT_EQ(symlink("/tmp/elsewhere", kFile), 0);
    LogAlarmMessage("ALARM: Network Manager Reset Detected, System In Recovery", 2);
    EXPECT_EQ(ReadFile("/tmp/elsewhere"), "");
}

TEST_F(AlarmsTest, AfterTheCloseLinesAreDroppedSafely)
{
    // Closes the log early, after which both ways of writing a line must return without creating
    // the file.
    CloseAlarmsAndWarnings();
    LogAlarmMessage("ALARM: late", 1);
    WriteSystemAlarmLine("ALARM: later");
    EXPECT_NE(access(kFile, F_OK), 0);
}

TEST_F(AlarmsTest, RowsFollowTheDatabaseAndStayCompact)
{
    for (int n = 1; n <= 10; ++n) Device(n, "T");
    // Device(1) already added this MAC through the database, so a direct add is a duplicate.
    EXPECT_EQ(AddDeviceToWarningsAlarmsTable(dbtest::Mac(1).c_str()), -1) << "a MAC already present";
    EXPECT_EQ(AddDeviceToWarningsAlarmsTable(""), -1);
    EXPECT_EQ(AddDeviceToWarningsAlarmsTable(nullptr), -1);
    // Row 3 holds device 4; deleting it moves the last row (device 10) there.
    ASSERT_EQ(ClearDeviceFromDatabaseByMacID(dbtest::Mac(4).c_str()), 0);
    EXPECT_EQ(std::string(Row(3).mac), dbtest::Mac(10));
    EXPECT_EQ(Row(9).mac[0], '\0');
    EXPECT_EQ(std::string(Row(8).mac), dbtest::Mac(9));
    // The last used row just goes.
    EXPECT_EQ(DeleteDeviceFromWarningsAlarmsTable(dbtest::Mac(9).c_str()), 0);
    EXPECT_EQ(Row(8).mac[0], '\0');
    EXPECT_EQ(std::string(Row(7).mac), dbtest::Mac(8));
    EXPECT_EQ(DeleteDeviceFromWarningsAlarmsTable(dbtest::Mac(77).c_str()), -1);
}

TEST_F(AlarmsTest, AFullTableRefusesMoreAndMovesItsLastRow)
{
    // Fills the table directly, without device records. Row n holds MAC 1000 + n, up to row 248.
    for (int n = 0; n < kNumAlarmsRows; ++n)
        ASSERT_EQ(AddDeviceToWarningsAlarmsTable(dbtest::Mac(1000 + n).c_str()), 0) << n;
    EXPECT_EQ(AddDeviceToWarningsAlarmsTable(dbtest::Mac(5000).c_str()), -1);
    EXPECT_EQ(DeleteDeviceFromWarningsAlarmsTable(dbtest::Mac(1005).c_str()), 0);
    // Deleting row 5 pulls in the last row, MAC 1248, and frees row 248, which the next add then
    // takes.
    EXPECT_EQ(std::string(Row(5).mac), dbtest::Mac(1000 + 248));
    EXPECT_EQ(Row(248).mac[0], '\0');
    EXPECT_EQ(AddDeviceToWarningsAlarmsTable(dbtest::Mac(5000).c_str()), 0);
    EXPECT_EQ(std::string(Row(248).mac), dbtest::Mac(5000));
}

TEST_F(AlarmsTest, ARowReusedAfterADeleteInheritsNoAlarm)
{
    Device(1, "A");
    Device(2, "B");
    g_manager.state = 3;
    EXPECT_EQ(Pass(), Disconnected(1, "A", true) + Disconnected(2, "B", true));
    // Both rows are cleared (row 0 by the delete, row 1 after its move).
    ASSERT_EQ(ClearDeviceFromDatabaseByMacID(dbtest::Mac(1).c_str()), 0);
    ASSERT_EQ(ClearDeviceFromDatabaseByMacID(dbtest::Mac(2).c_str()), 0);
    for (int row = 0; row < 2; ++row) {
        const AlarmsWarningsRow r = Row(row);
        // A slot's kind goes with its position and survives the clearing: slot 0 is the battery,
        // slot 1 the connection. Just the active flags go back to 0.
        EXPECT_EQ(r.slots[0].kind, ALARM_KIND_LOW_BATTERY);
        EXPECT_EQ(r.slots[1].kind, ALARM_KIND_DISCONNECTED);
        EXPECT_EQ(r.slots[0].active + r.slots[1].active, 0u) << "row " << row;
    }
    // A new disconnected device in the freed row gets its ACTIVE line; a
    // healthy one gets no INACTIVE line.
    Device(3, "C");
    Device(4, "D");
    g_manager.state = 3;
    const std::string first = Pass();
    // Since a pass writes changes only, an active flag left over from A or B would suppress the
    // line of the new device in that row.
    EXPECT_EQ(first, Disconnected(3, "C", true) + Disconnected(4, "D", true));
}

TEST_F(AlarmsTest, AHealthyDeviceInAFreedRowGetsNoInactiveLine)
{
    Device(1, "A");
    g_manager.state = 3;
    EXPECT_EQ(Pass(), Disconnected(1, "A", true));
    ASSERT_EQ(ClearDeviceFromDatabaseByMacID(dbtest::Mac(1).c_str()), 0);
    Device(2, "B");
    g_manager.state = 5;
    // The opposite case: a leftover active flag would look like an alarm that has just ended and
    // log an INACTIVE line for B, which was never lost.
    EXPECT_EQ(Pass(), "");
}

TEST_F(AlarmsTest, ARestartWritesItsReasonBeforeTheReboot)
{
    // The sandbox's reboot stand-in is replaced by one that keeps the alarms
    // file as it is when the reboot runs.
    WriteFile("/sandbox/bin/reboot", std::string("#!/bin/sh\ncp ") + kFile + " /tmp/at-reboot\n");
    // The script has to be executable for the restart to run it.
    ASSERT_EQ(chmod("/sandbox/bin/reboot", 0755), 0);
    RegisterRestartAlarmWriter(WriteSystemAlarmLine);
    constexpr const char* kReason =
        "ALARM: Timeout exceeded attempting to re-establish comms with Network Manager. System restart being issued";
    // Expects that nothing earlier in this process has called RestartSystem, as a repeated call
    // returns 1 and adds no line.
    EXPECT_EQ(RestartSystem(kReason), 0);
    EXPECT_EQ(ReadFile("/tmp/at-reboot"), std::string("\n") + kTimeText + " - " + kReason + "\n");
    EXPECT_EQ(RestartSystem(kReason), 1) << "once per process";
    EXPECT_EQ(ReadFile(kFile), ReadFile("/tmp/at-reboot"));
}

TEST_F(AlarmsTest, PassesCallbacksAndSystemLinesRunTogether)
{
    for (int n = 1; n <= 20; ++n) Device(n, "T");
    g_manager.state = 3;
    // Ends both loops. They run without a pause, so passes and log lines overlap the deletes and
    // inserts made on this thread.
    std::atomic<bool> done{false};
    std::thread periodic([&] {
        while (!done.load()) CheckAlarmsAndWarnings();
    });
    std::thread link([&] {
        while (!done.load()) LogAlarmMessage("ALARM: Network Manager communication channel recovery STARTED", 1);
    });
    for (int round = 0; round < 30; ++round) {
        // Rounds 0 to 19 replace devices 1 to 20 once, and rounds 20 to 29 replace devices 1 to 10
        // again. Each delete moves the last row while the other threads run.
        const int n = 1 + round % 20;
        ASSERT_EQ(ClearDeviceFromDatabaseByMacID(dbtest::Mac(n).c_str()), 0);
        Device(n, "T");
    }
    done = true;
    // Both threads must have ended before the rows are read, so that the scan sees a settled
    // table.
    periodic.join();
    link.join();
    // Used rows still lie together and hold every device once.
    std::vector<std::string> macs;
    bool freeSeen = false;
    for (int row = 0; row < kNumAlarmsRows; ++row) {
        const AlarmsWarningsRow r = Row(row);
        if (r.mac[0] == '\0') {
            freeSeen = true;
            continue;
        }
        // A used row after a free one would mean that a delete left a hole.
        EXPECT_FALSE(freeSeen) << "row " << row << " after a free row";
        macs.push_back(r.mac);
    }
    std::sort(macs.begin(), macs.end());
    EXPECT_EQ(macs.size(), 20u);
    // std::unique finds only neighbouring duplicates, so it needs the sort above. It returns the
    // end when there are none, which with the count of 20 means 20 different devices.
    EXPECT_EQ(std::unique(macs.begin(), macs.end()), macs.end());
}

}  // namespace
