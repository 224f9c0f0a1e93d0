#include "core/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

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

void Note(const std::string& what)
{
    std::ofstream out(kCalls, std::ios::app);
    out << what << '\n';
}

int gFailing = 0;  // which fake fails, set in the child before RunService

int FakeWriteConfig(const char*, const char* key, const char* value, int lock)
{
    Note(std::string("write ") + key + "=" + value + " lock=" + std::to_string(lock));
    return gFailing == 1 ? -1 : 0;
}
int FakeStatus(int state, int code)
{
    Note("status " + std::to_string(state) + "," + std::to_string(code));
    return 0;
}
int FakeLnm() { Note("lnm"); return gFailing == 2 ? -1 : 0; }
int FakeStack() { Note("stack"); return 0; }
int FakeDatabase() { Note("database"); return gFailing == 3 ? -1 : 0; }
int FakeMappingTables() { Note("mapping tables"); return gFailing == 5 ? -1 : 0; }
void FakeFreeMappingTables() { Note("free mapping tables"); }
void FakeLed(int mode) { Note("led " + std::to_string(mode)); }
void FakeGpio(int mode) { Note("gpio " + std::to_string(mode)); }
void FakeClearPeriodic() { Note("clear periodic"); }

std::atomic<bool> gWorkerRunning{false};
ThreadData* gWorkerRecord = nullptr;
std::thread* gWorker = nullptr;

int FakeGroupCreate(ThreadData** first, ThreadData** second)
{
    Note(std::string("create") + (second != nullptr ? " two" : " one"));
    if (gFailing == 4) return 7;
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

ServiceComponents FakeComponents()
{
    ServiceComponents c{};
    c.writeConfigurationValue = FakeWriteConfig;
    c.updateDeviceStatus = FakeStatus;
    c.initLnmClient = FakeLnm;
    c.txStackCreate = FakeStack;
    c.initializeDatabase = FakeDatabase;
    c.allocModbusMappingTables = FakeMappingTables;
    c.freeModbusMappingTables = FakeFreeMappingTables;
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
              "mapping tables\n"
              "clear periodic\n"
              "create two\n"
              "working\n"
              "stop\ndestroy\nfree mapping tables\n"
              "led 1\ngpio 1\n");
    EXPECT_NE(ReadFile(getenv("HARTGW_SANDBOX_LOG")).find("hwclock -s\n"), std::string::npos);
}

TEST(ServiceRun, FirmwareVersionIsTriedSixtyTimesThenTheComponentPathReportsIt)
{
    pid_t pid = StartService(1);
    ASSERT_TRUE(WaitForCall("status 0,14"));
    const std::string calls = ReadFile(kCalls);
    size_t attempts = 0;
    for (size_t at = calls.find("write FIRMWAREVERSION"); at != std::string::npos; at = calls.find("write FIRMWAREVERSION", at + 1))
        ++attempts;
    EXPECT_EQ(attempts, 60u);
    EXPECT_EQ(calls.find("create"), std::string::npos) << "no group may start after a component failed";
    EXPECT_EQ(StopWithSighup(pid), 0) << "a SIGHUP still ends a service stuck in its failure loop";
}

TEST(ServiceRun, ComponentFailureCreatesNoGroupAndReportsStatus14)
{
    for (int failing : {2, 3, 5}) {
        pid_t pid = StartService(failing);
        ASSERT_TRUE(WaitForCall("status 0,14"));
        EXPECT_EQ(ReadFile(kCalls).find("create"), std::string::npos);
        EXPECT_EQ(StopWithSighup(pid), 0);
    }
}

TEST(ServiceRun, GroupFailureReportsStatus13AndMainNeverRuns)
{
    pid_t pid = StartService(4);
    ASSERT_TRUE(WaitForCall("status 0,13"));
    EXPECT_EQ(ReadFile(kCalls).find("working"), std::string::npos);
    EXPECT_EQ(StopWithSighup(pid), 0);
}

}  // namespace
