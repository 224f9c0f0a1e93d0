// The running service's threads as the system sees them: every worker group
// of the thread table, "LNM" beside the table and "ButtonHandler", each once
// and by its own name.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/files.h"
#include "tests/tools/kvbsim/kvbsim_process.h"
#include "tests/tools/nmsim/nmsim_process.h"

namespace {

using testsupport::ReadFile;
using testsupport::WaitFor;

// Slots 1 to 11 in table order, then the two threads outside the table.
const std::vector<std::string> kThreadNames = {
    "ModbusTx", "ModbusRx", "WiHartRx", "WiHartTx", "QoSData", "WbmTx",
    "DnmWatchdog", "Periodic", "HartIpTx", "HartIpRx", "SocketCmd",
    "LNM", "ButtonHandler",
};

// A thread's name as the kernel keeps it: at most 15 characters.
std::string KernelName(const std::string& name) { return name.substr(0, 15); }

// How many threads of the process carry each name.
std::map<std::string, int> ThreadNames(pid_t pid)
{
    std::map<std::string, int> names;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::string comm = ReadFile(task.path().string() + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        ++names[comm];
    }
    return names;
}

bool AllRunning(pid_t pid)
{
    const std::map<std::string, int> names = ThreadNames(pid);
    return std::all_of(kThreadNames.begin(), kThreadNames.end(),
                       [&](const std::string& n) { return names.count(KernelName(n)) != 0; });
}

TEST(HartgwdThreads, AllThirteenRunUnderTheirNamesEachOnce)
{
    ASSERT_TRUE(testsupport::InSandbox());
    nmsimtest::NmsimProcess manager;
    ASSERT_TRUE(manager.Start({}, "sandbox-admin-pw"));
    // "ButtonHandler" lives as long as the board supervisor's events reach it.
    kvbsimtest::KvbsimProcess board;
    ASSERT_TRUE(board.Start());
    testsupport::Daemon daemon;
    // The service starts only when main has set every hook of its tables.
    ASSERT_TRUE(daemon.Start());
    const bool running = WaitFor([&] { return AllRunning(daemon.pid()); }, std::chrono::seconds(60));
    const std::map<std::string, int> names = ThreadNames(daemon.pid());
    EXPECT_EQ(daemon.Stop(), 0);
    for (const std::string& name : kThreadNames) {
        const auto found = names.find(KernelName(name));
        EXPECT_TRUE(found != names.end() && found->second == 1)
            << name << ": " << (found == names.end() ? 0 : found->second) << " threads";
    }
    EXPECT_TRUE(running) << testing::PrintToString(names);
}

}  // namespace
