/*
 * Tests the service from its start-up handshake to its orderly shutdown. The first tests step
 * main's and the workers' state machines by hand, without threads, and the next check the files
 * written at start-up. The larger ones fork a child that runs the whole service on recording
 * fakes: the fakes write to a calls file and to the program log, and the parent polls these files,
 * ends the child with SIGHUP and compares order, exit status and log lines. A last test covers the
 * search for null pointers in hook tables.
 */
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
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/hooks.h"
#include "core/log.h"
#include "tests/support/files.h"
#include "tests/support/wait.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

using namespace std::chrono_literals;

// ---- Main's state machine over fake records ----

class MainStateMachine : public testing::Test {
protected:
    // Main's record and the thread table are shared by the whole process, so each test resets main
    // here and frees all slots afterwards, the unused ones included.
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

// Main and two workers advance in lockstep: main asks for a step and moves on when the workers
// have reached it. The workers get three passes to each of main's, so main does not wait for them
// and the count of seven is the shortest way.
TEST_F(MainStateMachine, ReachesRunStep2AtTheSeventhPassWhenWorkersKeepUp)
{
    ThreadData* a = AddWorker(1);
    ThreadData* b = AddWorker(11);
    // All hooks are null, so the worker's state machine must run through its steps without calling
    // one.
    const WorkerHooks none{};
    WorkerStateMachineStep(a, none);  // workers start at step 1 before main's first pass
    WorkerStateMachineStep(b, none);
    int pass = 0;
    // The limit of 20 turns a handshake that hangs into a failed expectation.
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
    // Puts the worker at step 1 by hand and does not run it again, as if its thread were stuck
    // there.
    SetThreadStep(stalled, 1);
    const WorkerHooks none{};
    for (int pass = 0; pass < 10; ++pass) {
        ProcessMainStateMachine();
        WorkerStateMachineStep(fast, none);
    }
    EXPECT_EQ(GetThreadState(GetMainThreadData()), THREAD_STATE_INIT);
    EXPECT_EQ(GetThreadStep(GetMainThreadData()), 2u);  // advanced to 2 once every worker was at 1
    // The request did reach the stalled worker. What is missing is its answer, so main stays in
    // the init state however often it runs.
    EXPECT_EQ(stalled->requestedStep.load(), 2u);
}

// A scan that asks whether all threads meet a condition is true for a range with no threads. Code
// that needs the threads to exist must ask for their presence separately.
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
    // Requesting a state leaves a note for the worker to act on, while SetThreadsState below
    // changes the state itself.
    EXPECT_EQ(IsThreadShutdownRequested(w), 1);
    SetThreadsState(1, 11, THREAD_STATE_EXITED);
    EXPECT_EQ(AllThreadsInState(1, 11, THREAD_STATE_EXITED), 1);
    // A thread that has exited still has its record. The range counts as empty only after the
    // records are freed.
    EXPECT_EQ(NoThreadDataPresent(1, 11), 0);
}

// The worker stands at step 1, from which main would otherwise ask it on to step 2. The request
// staying 0 shows that the pass did nothing.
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
    // The firmware file exists before the call, so it must come through unchanged, while the boot
    // time is written anew.
    WriteFile("/var/www/SystemData/lastFwUpdate", "old contents");
    // The answer is the text length without the terminator: 19 characters and a space make 20, and
    // the null byte in the file makes 21.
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
    // Text such as "Thu Jan  1 00:00:00 1970" has 24 characters, and the terminator is written
    // too. The strlen below shows that no earlier null byte cuts it short.
    ASSERT_EQ(fw.size(), 25u);
    EXPECT_EQ(fw[24], '\0');
    EXPECT_EQ(strlen(fw.c_str()), 24u);  // "%c" in the POSIX locale
}

TEST(StartupFiles, PlantedLinkIsNotFollowed)
{
    WriteFile("/tmp/victim", "precious");
    // symlink fails if the name is already taken, and an earlier test may have left a boot time
    // file there.
    unlink("/tmp/bootTime");
    ASSERT_EQ(symlink("/tmp/victim", "/tmp/bootTime"), 0);
    // With a link in its place the write is refused, the answer is 0 and the link's target keeps
    // its contents.
    EXPECT_EQ(WriteBootTime(), 0);
    EXPECT_EQ(ReadFile("/tmp/victim"), "precious");
}

TEST(StartupFiles, FirmwareVersionCarriesTheRootFileSystemVersion)
{
    struct Case {
        const char* rootfs;  // nullptr: no file
        const char* expected;
    };
    // Line breaks are dropped wherever they stand, and the text in brackets is cut after 25
    // characters. A missing file and an empty one give the same result, empty brackets.
    const Case cases[] = {
        {"2.3\n", "1.01 (2.3)"},
        {nullptr, "1.01 ()"},
        {"a\nb\n\nc", "1.01 (abc)"},
        {"0123456789012345678901234567890123456789", "1.01 (0123456789012345678901234)"},
        {"", "1.01 ()"},
    };
    for (const Case& c : cases) {
        // Removes the file of the case before, which would otherwise supply a version to the case
        // that needs none.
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

// Every call goes to the calls file (the start-up runs before the logger) and,
// once the logger is up, into the program log between the service's own lines.
void Note(const std::string& what)
{
    // Opened and closed for each call, so that a line is in the file when the function returns and
    // the parent process can poll for it.
    std::ofstream out(kCalls, std::ios::app);
    out << what << '\n';
    fnLog(1, "\ncall %s\n", what.c_str());
}

// Which fakes fail, set in the child before RunService.
enum Failing : int {
    // One bit per fake, so that a case can combine failures and show which of them is reported.
    FAIL_NONE = 0,
    FAIL_FIRMWARE = 1 << 0,  // the configuration file cannot be written
    FAIL_LNM = 1 << 1,
    FAIL_STACK = 1 << 2,
    FAIL_DATABASE = 1 << 3,
    FAIL_MAPPING = 1 << 4,
    FAIL_MODBUS_GROUP = 1 << 5,  // its create answers 7
    FAIL_HARTIP_GROUP = 1 << 6,  // its create answers 3
};
// Set in the child after the fork, so the parent and the later children still start from no
// failure.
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

// The Modbus group runs one real worker, so that main drives a thread
// through the handshake; the others only record.
std::atomic<bool> gWorkerRunning{false};
// Set by StartWorker and read by the worker thread and by FakeDestroy. It points into the thread
// table, so it is valid until the slot is freed.
ThreadData* gWorkerRecord = nullptr;
std::thread* gWorker = nullptr;

// The record and the running flag must be set before the thread starts, because its loop reads
// both at once.
void StartWorker(ThreadData** slot)
{
    gWorkerRecord = CreateThreadData(slot);
    gWorkerRunning = true;
    gWorker = new std::thread([] {
        // The first hook sleeps 2 ms to pace the loop. The third writes "working" on its first
        // call only, which gives the parent a single line that proves the worker was driven to its
        // run state.
        WorkerHooks hooks{[](void*) { std::this_thread::sleep_for(2ms); return false; }, nullptr,
                          [](void*) { static bool once = false; if (!once) { once = true; Note("working"); } }, nullptr, nullptr};
        RunWorkerLoop(gWorkerRecord, gWorkerRunning, hooks);
    });
}

// Indexed by group number, so the order has to follow the GROUP_ constants.
constexpr const char* kGroupNames[kNumWorkerGroups] = {"wihart", "qos", "modbus", "hartip", "wbm", "periodic", "socketcmd"};

// Turns a slot pointer back into its table index: slot 3 gives " 3". Null gives nothing, for
// groups with a single thread, and a pointer from outside the table gives " ?", which matches no
// expected line.
std::string SlotNumber(ThreadData** slot)
{
    for (int i = 0; i < kThreadTableSize; ++i)
        if (slot == GetThreadTableSlot(i)) return std::string(" ").append(std::to_string(i));
    return slot == nullptr ? "" : " ?";
}

// The group number is a template argument because the table holds plain function pointers, which
// cannot carry it. The failure codes 7 and 3 differ so that the log shows whether each result is
// printed under its own group. A failing Modbus create returns before a worker is started.
template <int G>
int FakeCreate(ThreadData** first, ThreadData** second)
{
    Note(std::string("create ") + kGroupNames[G] + SlotNumber(first) + SlotNumber(second));
    if (G == GROUP_MODBUS && Fails(FAIL_MODBUS_GROUP)) return 7;
    if (G == GROUP_HARTIP && Fails(FAIL_HARTIP_GROUP)) return 3;
    if (G == GROUP_MODBUS) StartWorker(first);
    return 0;
}
// Only asks the worker to end. The thread may still be running when this returns; waiting for it
// is left to FakeDestroy.
template <int G>
void FakeStop()
{
    Note(std::string("stop ") + kGroupNames[G]);
    if (G == GROUP_MODBUS) gWorkerRunning = false;
}
// Without a worker, as after a failed create, there is nothing to join or free.
template <int G>
void FakeDestroy()
{
    Note(std::string("destroy ") + kGroupNames[G]);
    if (G != GROUP_MODBUS || gWorker == nullptr) return;
    gWorker->join();  // destroy joins before it frees what the thread uses
    FreeThreadData(GetThreadTableSlot(THREAD_SLOT_MODBUS_RX));
}

// Expands to one assignment per group number, so every group gets its own three functions without
// a line for each.
template <int... G>
void AddGroups(ServiceComponents& c, std::integer_sequence<int, G...>)
{
    ((c.groups[G] = WorkerGroup{FakeCreate<G>, FakeStop<G>, FakeDestroy<G>}), ...);
}

// Fills every hook, which the hook table test at the end relies on. The fakes that can fail answer
// -1 when their bit is set.
ServiceComponents FakeComponents()
{
    ServiceComponents c{};
    c.startPushButtonHandler = [] { Note("button"); return 0; };
    c.buildCondensedModbusMapping = [] { Note("condensed map"); };
    c.toggleStatusLed = [](int mode) { Note("led " + std::to_string(mode)); };
    c.writeConfigurationValue = FakeWriteConfig;
    c.updateDeviceStatus = FakeStatus;
    c.toggleDeviceGpio = [](int mode) { Note("gpio " + std::to_string(mode)); };
    c.validateModbusTables = [] { Note("validate modbus tables"); };
    c.checkHartTxCmdTable = [] { Note("check tx command table"); };
    c.initLnmClient = [] { Note("manager client"); return Fails(FAIL_LNM) ? -1 : 0; };
    c.txStackCreate = [] { Note("stack create"); return Fails(FAIL_STACK) ? -1 : 0; };
    c.txStackDestroy = [] { Note("stack destroy"); };
    c.initializeDatabase = [] { Note("database init"); return Fails(FAIL_DATABASE) ? -1 : 0; };
    c.shutdownDatabase = [] { Note("database shutdown"); };
    c.initAlarmsAndWarnings = [] { Note("alarms init"); return -1; };  // its result is not looked at
    c.closeAlarmsAndWarnings = [] { Note("alarms close"); };
    c.allocModbusMappingTables = [] { Note("mapping tables"); return Fails(FAIL_MAPPING) ? -1 : 0; };
    c.freeModbusMappingTables = [] { Note("free mapping tables"); };
    c.clearPeriodicFunctions = [] { Note("clear periodic"); };
    c.setWbmShutdownFlag = [] { Note("wbm shutdown flag"); };
    AddGroups(c, std::make_integer_sequence<int, kNumWorkerGroups>{});
    return c;
}

// Short times keep a run in the range of milliseconds, but the 60 attempts are the real subject of
// a test below: at 5 ms each they take about 0.3 s.
constexpr ServiceTiming kFast{.mainPeriodMs = 20, .firmwareRetryMs = 5, .firmwareAttempts = 60,
                              .startupPauseMs = 5, .shutdownPauseMs = 5, .shutdownPollMs = 5};

// Both files are removed before the fork, so the parent cannot mistake lines of an earlier run for
// this one. The child stays inside RunService until the process ends, and its exit status is what
// StopWithSighup returns.
pid_t StartService(int failing)
{
    unlink(kCalls);
    unlink(kProgramLog);
    pid_t pid = fork();
    if (pid == 0) {
        gFailing = failing;
        static ServiceComponents components = FakeComponents();
        RunService(components, kFast);
    }
    return pid;
}

// Polls for up to about five seconds. The line break is part of the search, so "status 0,1" is not
// found in "status 0,14".
bool WaitForCall(const std::string& line)
{
    for (int i = 0; i < 1000; ++i) {
        if (ReadFile(kCalls).find(line + "\n") != std::string::npos) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// Gives the exit status, or a negative number that tells how the stop failed: -1000 less the
// signal number if a signal ended the child (signal 11 gives -1011), and -1 if it had to be killed
// after about five seconds.
int StopWithSighup(pid_t pid)
{
    kill(pid, SIGHUP);
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
        std::this_thread::sleep_for(5ms);
    }
    kill(pid, SIGKILL);
    // Collects the killed child, so that it does not remain as a zombie during the following
    // tests.
    waitpid(pid, &status, 0);
    return -1;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Where the first of lines that is missing or out of order stands, or "".
std::string FirstOutOfOrder(const std::string& log, const std::vector<std::string>& lines)
{
    // Each search starts behind the line found before. A text listed twice, such as "Complete
    // Modbus Shut Down" for the stop and for the destroy, must therefore really occur twice.
    size_t at = 0;
    for (const std::string& line : lines) {
        const size_t found = log.find(line, at);
        if (found == std::string::npos) return line;
        at = found + line.size();
    }
    return "";
}

// The start-up in its order: the push-button thread, the condensed map, the
// LEDs off, the firmware version, LED 1 green, status "Normal", the live
// line off, the table checks, the manager client, the Tx stack, the
// database, the alarms log, the mapping tables, the Periodic job table, and
// the seven groups with their thread-table slots.
const std::vector<std::string> kStartupCalls = {
    "button",
    "condensed map",
    "led 1",
    "write FIRMWAREVERSION=1.01 (2.3) lock=1",
    "led 0",
    "status 1,0",
    "gpio 1",
    "validate modbus tables",
    "check tx command table",
    "manager client",
    "stack create",
    "database init",
    "alarms init",
    "mapping tables",
    "clear periodic",
    "create wihart 3 4",
    "create qos 5",
    "create modbus 2 1",
    "create hartip 10 9",
    "create wbm 7 6",
    "create periodic 8",
    "create socketcmd 11",
};

// The orderly shutdown as the program log shows it: each call beside the
// line that follows it, the groups stopped and then destroyed in their own
// orders. What comes after the logger closed is in the calls file only.
const std::vector<std::string> kShutdownLog = {
    "\nProcessMainShutdown\n",
    "\ncall wbm shutdown flag\n",
    "\nAll threads in shutdown\n",
    "\ncall stop wihart\n", "\nComplete WiHart Shut Down\n",
    "\ncall stop hartip\n", "\nComplete Hart IP Shut Down\n",
    "\ncall stop modbus\n", "\nComplete Modbus Shut Down\n",
    "\ncall stop wbm\n", "\nComplete WBM Shut Down\n",
    "\ncall stop qos\n", "\nComplete QoS Data Shut Down\n",
    "\ncall stop periodic\n", "\nComplete Periodic Shut Down\n",
    "\ncall stop socketcmd\n", "\nComplete Socket Command Handler Shut Down\n",
    "\nShut Down\n",
    "\nAll threads ended\n",
    "\ncall destroy hartip\n", "\nComplete Hart IP Shut Down\n",
    "\ncall destroy modbus\n", "\ncall free mapping tables\n", "\nComplete Modbus Shut Down\n",
    "\ncall destroy wbm\n", "\nComplete WBM Shut Down\n",
    "\ncall destroy qos\n", "\nComplete QoS Data Shut Down\n",
    "\ncall destroy periodic\n", "\nComplete Periodic Shut Down\n",
    "\ncall destroy socketcmd\n", "\nComplete Socket Command Handler Shut Down\n",
    "\ncall destroy wihart\n", "\nComplete WiHart Shut Down\n",
    "\nPools freed\n",
    "\nXML Parser Shut Down\n",
    "\ncall stack destroy\n", "\nStack Shut Down\n",
    "\ncall database shutdown\n", "\nDatabase Shut Down\n",
    "\nMain data\n",
    "\nSockets Shut Down\n",
    "\nLogger About to Shut Down\n",
};

const std::vector<std::string> kAfterLogger = {"alarms close", "led 1", "gpio 1"};

TEST(ServiceRun, StartsAndShutsDownInTheirOrder)
{
    pid_t pid = StartService(0);
    // "working" means that all groups were created and main has brought the worker to its run
    // state, so the shutdown starts from a service in full operation.
    ASSERT_TRUE(WaitForCall("working"));
    kill(pid, SIGTERM);  // logged and ignored
    std::this_thread::sleep_for(50ms);
    // An answer of 0 means that the child has not ended. Only then does the SIGHUP below prove
    // that it was this signal that stopped it.
    ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "SIGTERM ended the service";
    EXPECT_EQ(StopWithSighup(pid), 0);

    std::vector<std::string> calls = Lines(ReadFile(kCalls));
    // The worker's first pass in the run state comes after every group was
    // created and before the shutdown.
    ASSERT_GE(calls.size(), kStartupCalls.size() + 1);
    // The first 22 calls are compared as a block, so an additional call among them fails as much
    // as a missing one.
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + static_cast<long>(kStartupCalls.size())),
              kStartupCalls);
    EXPECT_EQ(calls[kStartupCalls.size()], "working");
    EXPECT_EQ(std::vector<std::string>(calls.end() - static_cast<long>(kAfterLogger.size()), calls.end()), kAfterLogger);

    const std::string log = ReadFile(kProgramLog);
    EXPECT_EQ(FirstOutOfOrder(log, kShutdownLog), "") << log;
    // The call itself is in the calls file, as checked above, so its absence here shows that the
    // logger was closed first.
    EXPECT_EQ(log.find("call alarms close"), std::string::npos) << "logged after the logger closed";
    EXPECT_NE(log.find("\nReceived SIGTERM signal : 15 \n"), std::string::npos);
    EXPECT_NE(ReadFile(getenv("HARTGW_SANDBOX_LOG")).find("hwclock -s\n"), std::string::npos);
    EXPECT_EQ(ReadFile("/tmp/bootTime").size(), 21u);
}

TEST(ServiceRun, FirmwareVersionIsTriedSixtyTimesBeforeTheComponentPath)
{
    pid_t pid = StartService(FAIL_FIRMWARE);
    // This status is written after the attempts have ended, so the count below is final.
    ASSERT_TRUE(WaitForCall("status 0,14"));
    const std::string calls = ReadFile(kCalls);
    size_t attempts = 0;
    for (size_t at = calls.find("write FIRMWAREVERSION"); at != std::string::npos; at = calls.find("write FIRMWAREVERSION", at + 1))
        ++attempts;
    EXPECT_EQ(attempts, 60u);
    EXPECT_EQ(StopWithSighup(pid), 0) << "a SIGHUP still ends a service stuck in its failure loop";
}

// The operator's only clue to a failed start: the program log's lines, the
// device status and the exit status. Component failures create no group;
// a group failure still creates all seven and lists every result.
struct FailureCase {
    const char* name;
    int failing;
    const char* status;              // the device status call of the failure loop
    std::vector<std::string> lines;  // in this order, nothing between them but other ERROR lines
    // Also selects the failure loop to expect: true for a failed group, whose loop repeats the
    // status, and false for a failed component, whose loop writes it once.
    bool groupsCreated;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class StartupFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StartupFailure, LogsItsLinesStaysInItsLoopAndStillStopsCleanly)
{
    const FailureCase& c = GetParam();
    pid_t pid = StartService(c.failing);
    ASSERT_TRUE(WaitForCall(c.status));
    // The thread failure loop writes its status on every pass; the component
    // one writes it once and sleeps. Neither ends on its own.
    const std::string status = std::string(c.status) + "\n";
    if (c.groupsCreated) {
        // First and last position differ as soon as the line is there twice, which proves a second
        // pass of the loop.
        ASSERT_TRUE(testsupport::WaitFor([&] {
            const std::string calls = ReadFile(kCalls);
            return calls.find(status) != calls.rfind(status);
        }));
    }
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the failure loop ended the process";
    const std::string calls = ReadFile(kCalls);
    if (!c.groupsCreated) {
        EXPECT_EQ(calls.find(status), calls.rfind(status)) << "written once";
    }
    EXPECT_EQ(calls.find("working"), std::string::npos) << "no worker is driven after a failure";
    for (int g = 0; g < kNumWorkerGroups; ++g) {
        const bool created = calls.find(std::string("create ") + kGroupNames[g]) != std::string::npos;
        EXPECT_EQ(created, c.groupsCreated) << kGroupNames[g];
    }
    EXPECT_EQ(StopWithSighup(pid), 0);

    // Read only after the process has ended, so the log is complete and the count below cannot
    // miss a late entry.
    const std::string log = ReadFile(kProgramLog);
    EXPECT_EQ(FirstOutOfOrder(log, c.lines), "") << log;
    size_t errors = 0;
    // Counts the marker in capitals, not the "Error" inside the messages. An entry of several
    // lines counts once: the two_groups case expects 3, with all seven results in one entry.
    for (size_t e = log.find("ERROR"); e != std::string::npos; e = log.find("ERROR", e + 1)) ++errors;
    EXPECT_EQ(errors, c.lines.size()) << "one line each, nothing more\n" << log;
}

// The search is case-sensitive, and the group failure ends with a differently spelled line
// ("ReStart"), so the two are not interchangeable.
const std::string kMustRestart = "\nError - Must Restart System\n";
// The 7 and the 3 are the codes FakeCreate returns for the Modbus and HART-IP groups. The others
// must be 0, which shows that the remaining groups were still created after the first failure.
const std::string kThreadResults =
    "\nError - sReturnValueWiHart = 0\nsReturnValueModbus=7\nsReturnValuePeriodic=0\nsReturnValueWbm=0\n"
    "sReturnValueHartIp=3\nnReturnValueQoSData=0\nnReturnValueSocketCmdHandler=0\n";

// The combined cases fix what is reported together. A failed manager client does not keep the
// database from being tried, so both lines appear. After a failed stack, neither the database nor
// the mapping tables add a line of their own.
INSTANTIATE_TEST_SUITE_P(ServiceRun, StartupFailure, ::testing::Values(
    FailureCase{"manager_client", FAIL_LNM, "status 0,14",
                {"\nError - Xml-Rpc Library / Clients\n", kMustRestart}, false},
    FailureCase{"stack", FAIL_STACK, "status 0,14",
                {"\nError - Stack was not created successfully\n", kMustRestart}, false},
    FailureCase{"database", FAIL_DATABASE, "status 0,14",
                {"\nError - Database was not created successfully\n", kMustRestart}, false},
    FailureCase{"manager_client_and_database", FAIL_LNM | FAIL_DATABASE, "status 0,14",
                {"\nError - Xml-Rpc Library / Clients\n", "\nError - Database was not created successfully\n",
                 kMustRestart}, false},
    FailureCase{"only_the_first_component_line", FAIL_STACK | FAIL_DATABASE | FAIL_MAPPING, "status 0,14",
                {"\nError - Stack was not created successfully\n", kMustRestart}, false},
    FailureCase{"mapping_tables", FAIL_MAPPING, "status 0,14",
                {"\nError - Modbus map variables were not created successfully\n", kMustRestart}, false},
    FailureCase{"firmware_version", FAIL_FIRMWARE, "status 0,14",
                {"\nError - Firmwware version not updated successfully. Error accessing GW config file\n",
                 kMustRestart}, false},
    FailureCase{"two_groups", FAIL_MODBUS_GROUP | FAIL_HARTIP_GROUP, "status 0,13",
                {"\nError - A thread was not created successfully\n", kThreadResults,
                 "\nError - Must ReStart System\n"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Hook tables ----

struct ThreeHooks {
    // The position counts single pointers from 0, looking into nested structs: a is 0, b is 1 and
    // nested.c is 2.
    void (*a)();
    int (*b)(int);
    struct {
        void (*c)(const char*);
    } nested;
};

TEST(FirstUnsetHook, NamesTheFirstNullMemberNestedOnesIncluded)
{
    const ThreeHooks all{[] {}, [](int x) { return x; }, {[](const char*) {}}};
    EXPECT_EQ(FirstUnsetHook(all), -1);
    ThreeHooks table = all;
    table.b = nullptr;
    EXPECT_EQ(FirstUnsetHook(table), 1);
    // Starts again from the full table. With b still null the search would stop at 1 and not reach
    // the nested pointer.
    table = all;
    table.nested.c = nullptr;
    EXPECT_EQ(FirstUnsetHook(table), 2);
    EXPECT_EQ(FirstUnsetHook(ThreeHooks{}), 0);
    // The service's own table of components counts every group's three.
    ServiceComponents components = FakeComponents();
    EXPECT_EQ(FirstUnsetHook(components), -1);
    components.groups[GROUP_SOCKET_CMD].destroy = nullptr;
    // The last pointer of the table has the index of the pointer count less one. This holds as
    // long as the groups are the last member of ServiceComponents, with the socket command group
    // last and destroy at its end; a hook added behind them changes the expected number.
    EXPECT_EQ(FirstUnsetHook(components), static_cast<int>(sizeof components / sizeof(void (*)())) - 1);
}

}  // namespace
