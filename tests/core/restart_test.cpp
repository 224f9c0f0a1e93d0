/*
 * Checks, against the command log of a sandbox, that repeated restart requests run the reboot
 * command and write the alarm once only.
 */
#include "core/restart.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string SandboxLog()
{
    const char* path = std::getenv("HARTGW_SANDBOX_LOG");
    if (path == nullptr) return "";
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Compares whole lines, so the trailing space in "reboot " counts.
int CountLines(const std::string& text, const std::string& line)
{
    int count = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) count += l == line ? 1 : 0;
    return count;
}

// The writer lambda captures nothing, so its results go into globals.
int gAlarms = 0;
std::string gAlarmText;

TEST(RestartSystem, RunsRebootOnceAndWritesTheAlarmOnce)
{
    // Fatal and first: without the sandbox, no restart may be requested.
    ASSERT_NE(std::getenv("HARTGW_SANDBOX_LOG"), nullptr) << "must run in the sandbox";
    RegisterRestartAlarmWriter([](const char* text) {
        ++gAlarms;
        gAlarmText = text;
    });
    EXPECT_EQ(IsSystemRestartIssued(), 0);
    EXPECT_EQ(RestartSystem("ALARM: first"), 0);
    // Later requests answer 1, even without a text, and keep the first alarm.
    EXPECT_EQ(RestartSystem("ALARM: second"), 1);
    EXPECT_EQ(RestartSystem(nullptr), 1);
    EXPECT_EQ(IsSystemRestartIssued(), 1);
    EXPECT_EQ(CountLines(SandboxLog(), "reboot "), 1) << SandboxLog();
    EXPECT_EQ(gAlarms, 1);
    EXPECT_EQ(gAlarmText, "ALARM: first");
}

}  // namespace
