#include "core/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

using namespace std::chrono_literals;

// ---- Main's state machine over fake records ----

class MainStateMachine : public testing::Test {
protected:
    void SetUp() override { InitMainThreadData(); }
    void TearDown() override
    {
        for (int i = 0; i < kThreadTableSize; ++i) FreeThreadData(GetThreadTableSlot(i));
    }
    ThreadData* AddWorker(int slot) { return CreateThreadData(GetThreadTableSlot(slot)); }
    static bool MainAtRunStep2()
    {
        return GetThreadState(GetMainThreadData()) == THREAD_STATE_RUN && GetThreadStep(GetMainThreadData()) == 2;
    }
};

TEST_F(MainStateMachine, ReachesRunStep2AtTheSeventhPassWhenWorkersKeepUp)
{
    ThreadData* a = AddWorker(1);
    ThreadData* b = AddWorker(11);
    const WorkerHooks none{};
    WorkerStateMachineStep(a, none);  // workers start at step 1 before main's first pass
    WorkerStateMachineStep(b, none);
    int pass = 0;
    while (!MainAtRunStep2() && pass < 20) {
        ProcessMainStateMachine();
        ++pass;
        // Each worker runs a few passes per main pass.
        for (int i = 0; i < 3; ++i) {
            WorkerStateMachineStep(a, none);
            WorkerStateMachineStep(b, none);
        }
    }
    EXPECT_EQ(pass, 7);
    EXPECT_EQ(GetThreadState(a), THREAD_STATE_RUN);
    EXPECT_EQ(GetThreadStep(a), 2u);
}

TEST_F(MainStateMachine, AStalledWorkerHoldsMainAtItsStep)
{
    ThreadData* fast = AddWorker(3);
    ThreadData* stalled = AddWorker(4);
    SetThreadStep(stalled, 1);
    const WorkerHooks none{};
    for (int pass = 0; pass < 10; ++pass) {
        ProcessMainStateMachine();
        WorkerStateMachineStep(fast, none);
    }
    EXPECT_EQ(GetThreadState(GetMainThreadData()), THREAD_STATE_INIT);
    EXPECT_EQ(GetThreadStep(GetMainThreadData()), 2u);  // advanced to 2 once every worker was at 1
    EXPECT_EQ(stalled->requestedStep.load(), 2u);
}

TEST_F(MainStateMachine, EmptyRangesPassAndScansSkipEmptySlots)
{
    EXPECT_EQ(AllThreadsAtStep(1, 11, 4), 1);
    EXPECT_EQ(AllThreadsInState(1, 11, THREAD_STATE_EXITED), 1);
    EXPECT_EQ(NoThreadDataPresent(1, 11), 1);
    EXPECT_EQ(AllThreadDataPresent(1, 11), 0);
    ThreadData* w = AddWorker(5);
    EXPECT_EQ(AllThreadsAtStep(1, 11, 1), 0);
    SetThreadStep(w, 4);
    EXPECT_EQ(AllThreadsAtStep(1, 11, 4), 1);  // only steps are compared, not states
    RequestThreadsState(1, 11, THREAD_STATE_SHUTDOWN);
    EXPECT_EQ(IsThreadShutdownRequested(w), 1);
    SetThreadsState(1, 11, THREAD_STATE_EXITED);
    EXPECT_EQ(AllThreadsInState(1, 11, THREAD_STATE_EXITED), 1);
    EXPECT_EQ(NoThreadDataPresent(1, 11), 0);
}

TEST_F(MainStateMachine, NothingHappensAfterShutdownState)
{
    ThreadData* w = AddWorker(2);
    SetThreadState(GetMainThreadData(), THREAD_STATE_SHUTDOWN);
    SetThreadStep(w, 1);
    ProcessMainStateMachine();
    EXPECT_EQ(w->requestedStep.load(), 0u);
}

// ---- Start-up files ----

TEST(StartupFiles, BootTimeIsTwentyOneBytesAndAnExistingFirmwareFileIsKept)
{
    WriteFile("/var/www/SystemData/lastFwUpdate", "old contents");
    EXPECT_EQ(WriteBootTime(), 20);
    const std::string boot = ReadFile("/tmp/bootTime");
    ASSERT_EQ(boot.size(), 21u);
    EXPECT_EQ(boot[19], ' ');
    EXPECT_EQ(boot[20], '\0');
    EXPECT_EQ(boot[2], ':');
    EXPECT_EQ(boot[5], ':');
    EXPECT_EQ(ReadFile("/var/www/SystemData/lastFwUpdate"), "old contents");
}

TEST(StartupFiles, MissingFirmwareFileIsCreatedWithTheStartTime)
{
    unlink("/var/www/SystemData/lastFwUpdate");
    EXPECT_EQ(WriteBootTime(), 20);
    const std::string fw = ReadFile("/var/www/SystemData/lastFwUpdate");
    ASSERT_EQ(fw.size(), 25u);
    EXPECT_EQ(fw[24], '\0');
    EXPECT_EQ(strlen(fw.c_str()), 24u);  // "%c" in the POSIX locale
}

TEST(StartupFiles, PlantedLinkIsNotFollowed)
{
    WriteFile("/tmp/victim", "precious");
    unlink("/tmp/bootTime");
    ASSERT_EQ(symlink("/tmp/victim", "/tmp/bootTime"), 0);
    EXPECT_EQ(WriteBootTime(), 0);
    EXPECT_EQ(ReadFile("/tmp/victim"), "precious");
}

TEST(StartupFiles, FirmwareVersionCarriesTheRootFileSystemVersion)
{
    struct Case {
        const char* rootfs;  // nullptr: no file
        const char* expected;
    };
    const Case cases[] = {
        {"2.3\n", "1.01 (2.3)"},
        {nullptr, "1.01 ()"},
        {"a\nb\n\nc", "1.01 (abc)"},
        {"0123456789012345678901234567890123456789", "1.01 (0123456789012345678901234)"},
        {"", "1.01 ()"},
    };
    for (const Case& c : cases) {
        unlink(kRootfsVersionFile);
        if (c.rootfs != nullptr) WriteFile(kRootfsVersionFile, c.rootfs);
        char out[64];
        FormatFirmwareVersion(out, sizeof out);
        EXPECT_STREQ(out, c.expected);
    }
}

// ---- The whole start-up in a child process, with recording fakes ----

constexpr const char* kCalls = "/tmp/calls";
constexpr const char* kProgramLog = "/usr/tolqlog/logtolq.0";

void Note(const std::string& what)
{
    std::ofstream out(kCalls, std::ios::app);
    out << what << '\n';
}

// Which fakes fail, set in the child before RunService.
enum Failing : int {
    FAIL_NONE = 0,
    FAIL_FIRMWARE = 1 << 0,  // the configuration file cannot be written
    FAIL_LNM = 1 << 1,
    FAIL_STACK = 1 << 2,
    FAIL_DATABASE = 1 << 3,
    FAIL_MAPPING = 1 << 4,
    FAIL_MODBUS_GROUP = 1 << 5,  // its create answers 7
    FAIL_HARTIP_GROUP = 1 << 6,  // its create answers 3
};
int gFailing = FAIL_NONE;
bool Fails(int which) { return (gFailing & which) != 0; }

int FakeWriteConfig(const char*, const char* key, const char* value, int lock)
{
    Note(std::string("write ") + key + "=" + value + " lock=" + std::to_string(lock));
    return Fails(FAIL_FIRMWARE) ? -1 : 0;
}
int FakeStatus(int state, int code)
{
    Note("status " + std::to_string(state) + "," + std::to_string(code));
    return 0;
}
int FakeLnm() { Note("lnm"); return Fails(FAIL_LNM) ? -1 : 0; }
int FakeStack() { Note("stack"); return Fails(FAIL_STACK) ? -1 : 0; }
int FakeDatabase() { Note("database"); return Fails(FAIL_DATABASE) ? -1 : 0; }
int FakeMapping() { return Fails(FAIL_MAPPING) ? -1 : 0; }
void FakeLed(int mode) { Note("led " + std::to_string(mode)); }
void FakeGpio(int mode) { Note("gpio " + std::to_string(mode)); }
void FakeClearPeriodic() { Note("clear periodic"); }

std::atomic<bool> gWorkerRunning{false};
ThreadData* gWorkerRecord = nullptr;
std::thread* gWorker = nullptr;

int FakeGroupCreate(ThreadData** first, ThreadData** second)
{
    Note(std::string("create") + (second != nullptr ? " two" : " one"));
    if (Fails(FAIL_MODBUS_GROUP)) return 7;
    gWorkerRecord = CreateThreadData(first);
    gWorkerRunning = true;
    gWorker = new std::thread([] {
        WorkerHooks hooks{[](void*) { std::this_thread::sleep_for(2ms); return false; }, nullptr,
                          [](void*) { static bool once = false; if (!once) { once = true; Note("working"); } }, nullptr, nullptr};
        RunWorkerLoop(gWorkerRecord, gWorkerRunning, hooks);
    });
    return 0;
}
void FakeGroupStop() { Note("stop"); gWorkerRunning = false; }
void FakeGroupDestroy()
{
    Note("destroy");
    if (gWorker == nullptr) return;  // its create failed before starting the thread
    gWorker->join();  // destroy joins before it frees what the thread uses
    FreeThreadData(GetThreadTableSlot(THREAD_SLOT_MODBUS_RX));
}

int FakeHartIpCreate(ThreadData**, ThreadData**)
{
    Note("create hartip");
    return Fails(FAIL_HARTIP_GROUP) ? 3 : 0;
}
void FakeHartIpStop() {}
void FakeHartIpDestroy() {}

ServiceComponents FakeComponents()
{
    ServiceComponents c{};
    c.allocModbusMappingTables = FakeMapping;
    c.groups[GROUP_HARTIP] = WorkerGroup{FakeHartIpCreate, FakeHartIpStop, FakeHartIpDestroy};
    c.writeConfigurationValue = FakeWriteConfig;
    c.updateDeviceStatus = FakeStatus;
    c.initLnmClient = FakeLnm;
    c.txStackCreate = FakeStack;
    c.initializeDatabase = FakeDatabase;
    c.toggleStatusLed = FakeLed;
    c.toggleDeviceGpio = FakeGpio;
    c.clearPeriodicFunctions = FakeClearPeriodic;
    c.groups[GROUP_MODBUS] = WorkerGroup{FakeGroupCreate, FakeGroupStop, FakeGroupDestroy};
    return c;
}

constexpr ServiceTiming kFast{.mainPeriodMs = 20, .firmwareRetryMs = 5, .firmwareAttempts = 60,
                              .startupPauseMs = 5, .shutdownPauseMs = 5, .shutdownPollMs = 5};

pid_t StartService(int failing)
{
    unlink(kCalls);
    pid_t pid = fork();
    if (pid == 0) {
        gFailing = failing;
        static ServiceComponents components = FakeComponents();
        RunService(components, kFast);
    }
    return pid;
}

bool WaitForCall(const std::string& line)
{
    for (int i = 0; i < 1000; ++i) {
        if (ReadFile(kCalls).find(line + "\n") != std::string::npos) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

int StopWithSighup(pid_t pid)
{
    kill(pid, SIGHUP);
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
        std::this_thread::sleep_for(5ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

TEST(ServiceRun, StartsInOrderRunsWorkersAndShutsDownOnSighup)
{
    pid_t pid = StartService(0);
    ASSERT_TRUE(WaitForCall("working"));
    kill(pid, SIGTERM);  // logged and ignored
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "SIGTERM ended the service";
    EXPECT_EQ(StopWithSighup(pid), 0);
    EXPECT_EQ(ReadFile(kCalls),
              "led 1\n"
              "write FIRMWAREVERSION=1.01 (2.3) lock=1\n"
              "led 0\n"
              "status 1,0\n"
              "gpio 1\n"
              "lnm\nstack\ndatabase\n"
              "clear periodic\n"
              "create two\n"
              "create hartip\n"
              "working\n"
              "stop\ndestroy\n"
              "led 1\ngpio 1\n");
    EXPECT_NE(ReadFile(getenv("HARTGW_SANDBOX_LOG")).find("hwclock -s\n"), std::string::npos);
}

TEST(ServiceRun, FirmwareVersionIsTriedSixtyTimesThenTheComponentPathReportsIt)
{
    pid_t pid = StartService(FAIL_FIRMWARE);
    ASSERT_TRUE(WaitForCall("status 0,14"));
    const std::string calls = ReadFile(kCalls);
    size_t attempts = 0;
    for (size_t at = calls.find("write FIRMWAREVERSION"); at != std::string::npos; at = calls.find("write FIRMWAREVERSION", at + 1))
        ++attempts;
    EXPECT_EQ(attempts, 60u);
    EXPECT_EQ(calls.find("create"), std::string::npos) << "no group may start after a component failed";
    EXPECT_EQ(StopWithSighup(pid), 0) << "a SIGHUP still ends a service stuck in its failure loop";
}

// The operator's only clue to a failed start: the program log's lines, the
// device status and the exit status. Component failures create no group;
// a group failure still creates all seven and lists every result.
struct FailureCase {
    const char* name;
    int failing;
    const char* status;            // the device status call of the failure loop
    std::vector<std::string> lines;  // in this order, nothing between them but other ERROR lines
    bool groupsCreated;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class StartupFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StartupFailure, LogsItsLinesReportsItsStatusAndStillStopsCleanly)
{
    const FailureCase& c = GetParam();
    unlink(kProgramLog);
    pid_t pid = StartService(c.failing);
    ASSERT_TRUE(WaitForCall(c.status));
    // The failure path is taken: no worker is driven any further.
    EXPECT_EQ(ReadFile(kCalls).find("working"), std::string::npos);
    EXPECT_EQ(ReadFile(kCalls).find("create") != std::string::npos, c.groupsCreated);
    if (c.groupsCreated) {
        EXPECT_NE(ReadFile(kCalls).find("create hartip"), std::string::npos) << "every group is created";
    }
    EXPECT_EQ(StopWithSighup(pid), 0);

    const std::string log = ReadFile(kProgramLog);
    size_t at = 0;
    for (const std::string& line : c.lines) {
        const size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
        at = found + line.size();
    }
    size_t errors = 0;
    for (size_t e = log.find("ERROR"); e != std::string::npos; e = log.find("ERROR", e + 1)) ++errors;
    EXPECT_EQ(errors, c.lines.size()) << "one line each, nothing more\n" << log;
}

const std::string kThreadResults =
    "\nError - sReturnValueWiHart = 0\nsReturnValueModbus=7\nsReturnValuePeriodic=0\nsReturnValueWbm=0\n"
    "sReturnValueHartIp=3\nnReturnValueQoSData=0\nnReturnValueSocketCmdHandler=0\n";

INSTANTIATE_TEST_SUITE_P(ServiceRun, StartupFailure, ::testing::Values(
    FailureCase{"manager_client", FAIL_LNM, "status 0,14",
                {"Error - Xml-Rpc Library / Clients", "Error - Must Restart System"}, false},
    FailureCase{"stack", FAIL_STACK, "status 0,14",
                {"Error - Stack was not created successfully", "Error - Must Restart System"}, false},
    FailureCase{"manager_client_and_database", FAIL_LNM | FAIL_DATABASE, "status 0,14",
                {"Error - Xml-Rpc Library / Clients", "Error - Database was not created successfully",
                 "Error - Must Restart System"}, false},
    FailureCase{"only_the_first_component_line", FAIL_STACK | FAIL_DATABASE | FAIL_MAPPING, "status 0,14",
                {"Error - Stack was not created successfully", "Error - Must Restart System"}, false},
    FailureCase{"mapping_tables", FAIL_MAPPING, "status 0,14",
                {"Error - Modbus map variables were not created successfully", "Error - Must Restart System"}, false},
    FailureCase{"two_groups", FAIL_MODBUS_GROUP | FAIL_HARTIP_GROUP, "status 0,13",
                {"Error - A thread was not created successfully", kThreadResults, "Error - Must ReStart System"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
