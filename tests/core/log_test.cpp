/*
 * Checks the logger through the text it leaves in the log file and on stdout. The open log and the
 * debug section flags belong to the whole process, so the fixture resets them around each case. A
 * log case opens the log, writes through fnLog, then closes it before searching the text, because
 * closing flushes the stream. Debug cases compare captured stdout, except where a section switch
 * sends the lines to the log instead.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/stdout_capture.h"
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Every test case runs in a sandbox of its own, where /usr/tolqlog is an empty tmpfs.
constexpr const char* kLogFile = "/usr/tolqlog/logtolq.0";
constexpr const char* kPreviousLog = "/usr/tolqlog/PreviousLog";
constexpr const char* kTooLongText = "ERROR: Log message exceeds maximum message length (256)";
// Matches what stands between the priority and the message. The message follows the time directly,
// so a line break before it has to come from the message itself.
constexpr const char* kLinePattern = R"(- TOLQ - \d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d)";

// Puts a backslash before each regex metacharacter; $& stands for the matched character. Without
// it the "(256)" in kTooLongText would be read as a group and match a bare 256.
std::string Literal(const std::string& text) { return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); }

using testsupport::ReadFile;
using testsupport::WriteFile;
using testsupport::StdoutCapture;

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { InitDebugSections(); }
    // Runs after a failed ASSERT too, so an open log does not leak into the next case. After
    // CloseAndRead this is a second close, and in cases that do not open the log it is a close
    // without an init; fnCloseLogger has to accept both.
    void TearDown() override
    {
        fnCloseLogger();
        InitDebugSections();
    }
    // The log file as written so far; closing flushes log4c's stream.
    std::string CloseAndRead()
    {
        fnCloseLogger();
        return ReadFile(kLogFile);
    }
};

struct LevelCase {
    int level;
    const char* priority;  // nullptr: nothing is written
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << "level " << c.level; }

class LogLevelTest : public LogTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LogLevelTest, WritesOnlyAlertErrorAndCrit)
{
    const LevelCase& c = GetParam();
    ASSERT_EQ(fnInitLogger(), 0);
    fnLog(c.level, "\nlevel %d message", c.level);
    std::string log = CloseAndRead();
    if (c.priority == nullptr) {
        EXPECT_EQ(log, "");
        return;
    }
    // The first line break is in the logged text, the final one is added by the logger: level 1
    // gives ALERT, spaces and the stamp, then "level 1 message" on the next line.
    std::regex line(std::string("^") + c.priority + " +" + kLinePattern + "\nlevel " +
                    std::to_string(c.level) + " message\n$");
    EXPECT_TRUE(std::regex_search(log, line)) << log;
}

INSTANTIATE_TEST_SUITE_P(Levels, LogLevelTest,
                         ::testing::Values(LevelCase{0, nullptr}, LevelCase{1, "ALERT"}, LevelCase{2, "ERROR"},
                                           LevelCase{3, "CRIT"}, LevelCase{4, nullptr}, LevelCase{-1, nullptr}));

TEST_F(LogTest, PercentSignsInArgumentsAreWrittenUnchanged)
{
    ASSERT_EQ(fnInitLogger(), 0);
    // These specifiers stay as they are only if the expanded text is not used as a format a second
    // time, where %s and %n would fetch arguments that were not passed.
    fnLog(1, "\nLong tag %s", "100%s%d%n%%");
    EXPECT_NE(CloseAndRead().find("\nLong tag 100%s%d%n%%\n"), std::string::npos);
}

struct LengthCase {
    size_t length;
    size_t kept;  // characters of the message that reach the file, 0: replaced
};

void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.length << " characters"; }

class LogLengthTest : public LogTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(LogLengthTest, LongMessagesArriveWholeOrAreReplaced)
{
    const LengthCase& c = GetParam();
    ASSERT_EQ(fnInitLogger(), 0);
    std::string message(c.length, '#');
    fnLog(1, "%s", message.c_str());
    std::string log = CloseAndRead();
    if (c.kept == 0) {
        std::regex line(std::string("^ALERT +") + kLinePattern + Literal(kTooLongText) + "\n$");
        EXPECT_TRUE(std::regex_search(log, line)) << log.substr(0, 200);
        EXPECT_EQ(log.find('#'), std::string::npos);
    } else {
        std::regex line(std::string("^ALERT +") + kLinePattern + "#{" + std::to_string(c.kept) + "}\n$");
        EXPECT_TRUE(std::regex_search(log, line)) << log.size();
    }
}

// 2047 characters is the most that is kept. 2048 still goes out but loses its last character,
// while at 2049 the whole message gives way to kTooLongText.
INSTANTIATE_TEST_SUITE_P(Lengths, LogLengthTest,
                         ::testing::Values(LengthCase{2000, 2000}, LengthCase{2047, 2047}, LengthCase{2048, 2047},
                                           LengthCase{2049, 0}, LengthCase{3000, 0}));

TEST_F(LogTest, NothingIsWrittenBeforeInitOrAfterClose)
{
    fnLog(1, "\nbefore init");
    ASSERT_EQ(fnInitLogger(), 0);
    fnLog(1, "\nwhile open");
    fnCloseLogger();
    fnLog(1, "\nafter close");
    std::string log = ReadFile(kLogFile);
    EXPECT_EQ(log.find("before init"), std::string::npos);
    EXPECT_NE(log.find("while open"), std::string::npos);
    EXPECT_EQ(log.find("after close"), std::string::npos);
}

TEST_F(LogTest, LoggingFromManyThreadsWhileClosingIsSafe)
{
    ASSERT_EQ(fnInitLogger(), 0);
    constexpr int kThreads = 8;
    std::atomic<bool> stop{false};
    // One counter per thread, raised after fnLog returns, so a count of n means n finished calls.
    std::atomic<int> lines[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!stop.load()) {
                fnLog(1, "\nthread %d line", t);
                lines[t].fetch_add(1);
            }
        });
    }
    auto waitForLines = [&](const int (&atLeast)[kThreads]) {
        for (int t = 0; t < kThreads; ++t) {
            while (lines[t].load() < atLeast[t]) std::this_thread::yield();
        }
    };
    int before[kThreads];
    for (int& n : before) n = 50;
    waitForLines(before);
    fnCloseLogger();
    // Read while the threads are still logging: once fnCloseLogger has returned, the file must be
    // final, which the last check confirms with a second read.
    const std::string closed = ReadFile(kLogFile);
    // Every thread keeps logging after the close.
    int after[kThreads];
    // Relative to the current count: from 80 the wait lasts until 130, so each thread has called
    // the closed logger some 50 times.
    for (int t = 0; t < kThreads; ++t) after[t] = lines[t].load() + 50;
    waitForLines(after);
    stop = true;
    for (auto& thread : threads) thread.join();

    for (int t = 0; t < kThreads; ++t) {
        EXPECT_NE(closed.find("\nthread " + std::to_string(t) + " line\n"), std::string::npos) << t;
    }
    EXPECT_EQ(ReadFile(kLogFile), closed);
}

TEST_F(LogTest, PreviousRunsLogSurvivesAsPreviousLog)
{
    WriteFile(kLogFile, "ALERT     - TOLQ - old run\n");
    ASSERT_EQ(fnInitLogger(), 0);
    fnLog(1, "\nnew run");
    // Checked before the new log is closed: fnInitLogger itself sets the old file aside, with its
    // content untouched.
    EXPECT_EQ(ReadFile(kPreviousLog), "ALERT     - TOLQ - old run\n");
    EXPECT_NE(CloseAndRead().find("new run"), std::string::npos);
}

TEST_F(LogTest, NoPreviousLogWithoutAnEarlierRun)
{
    ASSERT_EQ(fnInitLogger(), 0);
    EXPECT_NE(access(kPreviousLog, F_OK), 0);
}

TEST_F(LogTest, TimestampIsMonthDayYearAndTime)
{
    // The stamp has 10 characters for the date, a space and 8 for the time, 19 in total, so 20
    // bytes is the smallest buffer that also holds the terminator. With 19 bytes the result is 0
    // instead of a cut stamp.
    char out[20];
    EXPECT_EQ(GetLogTimestamp(out, sizeof out), 19u);
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d)"))) << out;
    char small[19];
    EXPECT_EQ(GetLogTimestamp(small, sizeof small), 0u);
}

// ---- Debug sections --------------------------------------------------------

struct SetCase {
    int section;
    int action;
    int answer;
    int flagAfter;  // the section's flag afterwards (-1 for a section outside 0..48)
};

void PrintTo(const SetCase& c, std::ostream* os) { *os << "section " << c.section << " action " << c.action; }

class DebugSectionSetTest : public LogTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(DebugSectionSetTest, SwitchesOnlyValidSectionsAndActions)
{
    const SetCase& c = GetParam();
    EXPECT_EQ(SetDebugSection(c.section, c.action), c.answer);
    EXPECT_EQ(GetDebugSectionFlag(c.section), c.flagAfter);
}

// Action 0 switches a section on and 1 switches it off; 2 and -1 are refused. Sections 48 and 49
// lie on either side of the upper limit.
INSTANTIATE_TEST_SUITE_P(Actions, DebugSectionSetTest,
                         ::testing::Values(SetCase{10, 0, 1, 1}, SetCase{10, 1, 1, 0}, SetCase{10, 2, 0, 0},
                                           SetCase{10, -1, 0, 0}, SetCase{0, 0, 1, 1}, SetCase{48, 0, 1, 1},
                                           SetCase{49, 0, 0, -1}, SetCase{-1, 0, 0, -1}));

// The table starts from a section that is off, where a refused action and a switch-off look alike.
// Starting from on tells them apart.
TEST_F(LogTest, SetDebugSectionWithBadActionLeavesAnOnSectionOn)
{
    ASSERT_EQ(SetDebugSection(10, 0), 1);
    EXPECT_EQ(SetDebugSection(10, 2), 0);
    EXPECT_EQ(GetDebugSectionFlag(10), 1);
}

TEST_F(LogTest, InitDebugSectionsSwitchesAllOff)
{
    for (int s = 0; s < kNumDebugSections; ++s) SetDebugSection(s, 0);
    InitDebugSections();
    for (int s = 0; s < kNumDebugSections; ++s) EXPECT_EQ(GetDebugSectionFlag(s), 0) << s;
}

TEST_F(LogTest, SectionTitles)
{
    EXPECT_STREQ(GetDebugSectionTitle(0), "\n*** Config File Export Debug ***");
    EXPECT_STREQ(GetDebugSectionTitle(20), "\n*** Clear Tx Stack ***");
    EXPECT_EQ(GetDebugSectionTitle(21), nullptr);
    EXPECT_STREQ(GetDebugSectionTitle(22), "\n*** Auto Modbus Mapping ***");
    EXPECT_STREQ(GetDebugSectionTitle(46), "\n*** HART IP SESSIONS ****");
    EXPECT_STREQ(GetDebugSectionTitle(48), "\n*** MB Clients ***");
    EXPECT_EQ(GetDebugSectionTitle(49), nullptr);
    EXPECT_EQ(GetDebugSectionTitle(-1), nullptr);
    // Only the log file switch may lack a title. Together with the null for 21 above, this pins
    // kDebugSectionLogFile to 21.
    for (int s = 0; s < kNumDebugSections; ++s) {
        if (s != kDebugSectionLogFile) {
            EXPECT_NE(GetDebugSectionTitle(s), nullptr) << s;
        }
    }
}

TEST_F(LogTest, InvalidSectionOrNoFormatPrintsTheErrorLine)
{
    const std::string error = "\n*** ERROR *** Invalid module or null message supplied to debug";
    // Read at run time through volatile, so the compiler cannot treat the format as a known null.
    const char* volatile none = nullptr;
    {
        StdoutCapture out;
        DebugLog(49, "text");
        EXPECT_EQ(out.Finish(), error);
    }
    {
        StdoutCapture out;
        DebugLog(-1, "text");
        EXPECT_EQ(out.Finish(), error);
    }
    SetDebugSection(5, 0);
    {
        StdoutCapture out;
        DebugLog(5, none, 0);
        EXPECT_EQ(out.Finish(), error);
    }
}

TEST_F(LogTest, SectionOffPrintsNothingAndOnPrintsTitleAndText)
{
    {
        StdoutCapture out;
        DebugLog(5, "value %d", 7);
        EXPECT_EQ(out.Finish(), "");
    }
    SetDebugSection(5, 0);
    {
        StdoutCapture out;
        DebugLog(5, "value %d", 7);
        EXPECT_EQ(out.Finish(), "\n*** WiHART Rx Debug *** value 7 \n");
    }
}

TEST_F(LogTest, PercentSignsInDebugLinesArePrintedUnchanged)
{
    SetDebugSection(3, 0);
    StdoutCapture out;
    DebugLog(3, "tag %s", "50%s%d%n");
    EXPECT_EQ(out.Finish(), "\n*** WiHart Processing Debug *** tag 50%s%d%n \n");
}

TEST_F(LogTest, DebugMessageOf973IsPrintedAnd974GivesTheErrorLine)
{
    SetDebugSection(7, 0);
    const std::string fits(973, 'y');
    const std::string tooLong(974, 'z');
    {
        StdoutCapture out;
        DebugLog(7, "%s", fits.c_str());
        EXPECT_EQ(out.Finish(), "\n*** Periodic Debug *** " + fits + " \n");
    }
    {
        StdoutCapture out;
        DebugLog(7, "%s", tooLong.c_str());
        EXPECT_EQ(out.Finish(),
                  "\n*** ERROR *** Too large of a message to debug, actual message is = " + tooLong + "\n");
    }
}

TEST_F(LogTest, SectionOnLogFileSwitchRoutesDebugLinesToTheLog)
{
    ASSERT_EQ(fnInitLogger(), 0);
    SetDebugSection(kDebugSectionLogFile, 0);
    SetDebugSection(3, 0);
    StdoutCapture out;
    DebugLog(3, "routed %s", "100%");
    // This section has no title, so its line reads "DEBUG - own line". Section 3 puts its title
    // after "DEBUG - ", and the title's leading line break splits the entry.
    DebugLog(kDebugSectionLogFile, "own line");
    EXPECT_EQ(out.Finish(), "");
    std::string log = CloseAndRead();
    std::regex routed(std::string("ALERT +") + kLinePattern +
                      "\nDEBUG - \n\\*\\*\\* WiHart Processing Debug \\*\\*\\* routed 100% \n\n");
    EXPECT_TRUE(std::regex_search(log, routed)) << log;
    std::regex own(std::string("ALERT +") + kLinePattern + "\nDEBUG - own line \n\n");
    EXPECT_TRUE(std::regex_search(log, own)) << log;
}

TEST_F(LogTest, PrintDebugMessageWithoutTitle)
{
    SetDebugSection(9, 0);
    StdoutCapture out;
    // A null title leaves out the joining space as well. Section 8 is off, so its line is dropped
    // although a title is passed.
    PrintDebugMessage(9, nullptr, "bare");
    PrintDebugMessage(8, "\n*** IO Schedule Processing ***", "section off");
    EXPECT_EQ(out.Finish(), "bare \n");
}

}  // namespace
