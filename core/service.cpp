/*
 * Runs the service from start-up to exit on the main thread. RunService starts the signal thread,
 * brings up the components, creates the worker groups and then loops, moving the workers together
 * through their start-up steps by way of the thread table. A SIGHUP reaches the signal thread,
 * which only sets a flag and posts a semaphore; main notices it in one of its waits and runs
 * ProcessMainShutdown, which stops the workers, frees what they used and ends the process. The
 * component pointer must be set before any of those waits, as the shutdown works from it.
 */
#include "core/service.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/log.h"
#include "core/os.h"
#include "core/pool.h"
#include "core/xml.h"

#if defined(__SANITIZE_ADDRESS__)
#define HARTGW_HAS_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// GCC defines a macro for the address sanitizer while Clang answers through __has_feature. The
// test is nested because a compiler without __has_feature could not parse it within a single
// condition.
#define HARTGW_HAS_LSAN 1
#endif
#endif
#ifndef HARTGW_HAS_LSAN
#define HARTGW_HAS_LSAN 0
#endif
#if HARTGW_HAS_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// First and last table slot covered by main's requests and checks. Main's own record is handled
// separately.
constexpr int kFirstWorker = 1;
constexpr int kLastWorker = 11;

// Null until InitMainThreadData and again near the end of shutdown. Shutdown can begin before the
// record exists, so it tests for null.
ThreadData* gMainRecord = nullptr;
const ServiceComponents* gComponents = nullptr;
ServiceTiming gTiming;
// Marks the groups whose create function was called, successful or not; shutdown calls stop and
// destroy for just these.
bool gGroupsCreated[kNumWorkerGroups] = {};

// Never goes back to false, so once a shutdown is requested each later wait returns at once.
std::atomic<bool> gShutdownRequested{false};
OsSemaphore gShutdownWake;
bool gShutdownWakeReady = false;

// Slots of each group, in the order its create function takes them.
struct GroupSlots {
    int first;
    int second;  // -1: one slot only
};
// Indexed by WorkerGroupIndex.
constexpr GroupSlots kGroupSlots[] = {
    {THREAD_SLOT_WIHART_RX, THREAD_SLOT_WIHART_TX},     // GROUP_WIHART
    {THREAD_SLOT_QOS_DATA, -1},                         // GROUP_QOS_DATA
    {THREAD_SLOT_MODBUS_RX, THREAD_SLOT_MODBUS_TX},     // GROUP_MODBUS
    {THREAD_SLOT_HARTIP_RX, THREAD_SLOT_HARTIP_TX},     // GROUP_HARTIP
    {THREAD_SLOT_DNM_WATCHDOG, THREAD_SLOT_WBM_TX},     // GROUP_WBM
    {THREAD_SLOT_PERIODIC, -1},                         // GROUP_PERIODIC
    {THREAD_SLOT_SOCKET_CMD, -1},                       // GROUP_SOCKET_CMD
};
// Checks the number of rows only. Their order has to be kept in step with WorkerGroupIndex by
// hand.
static_assert(std::size(kGroupSlots) == kNumWorkerGroups);

struct GroupStep {
    WorkerGroupIndex group;
    const char* line;
};
constexpr GroupStep kStopOrder[] = {
    {GROUP_WIHART, "\nComplete WiHart Shut Down\n"},
    {GROUP_HARTIP, "\nComplete Hart IP Shut Down\n"},
    {GROUP_MODBUS, "\nComplete Modbus Shut Down\n"},
    {GROUP_WBM, "\nComplete WBM Shut Down\n"},
    {GROUP_QOS_DATA, "\nComplete QoS Data Shut Down\n"},
    {GROUP_PERIODIC, "\nComplete Periodic Shut Down\n"},
    {GROUP_SOCKET_CMD, "\nComplete Socket Command Handler Shut Down\n"},
};
// WiHart is stopped first but destroyed last, so its objects still exist while the other groups
// are torn down.
constexpr GroupStep kDestroyOrder[] = {
    {GROUP_HARTIP, "\nComplete Hart IP Shut Down\n"},
    {GROUP_MODBUS, "\nComplete Modbus Shut Down\n"},
    {GROUP_WBM, "\nComplete WBM Shut Down\n"},
    {GROUP_QOS_DATA, "\nComplete QoS Data Shut Down\n"},
    {GROUP_PERIODIC, "\nComplete Periodic Shut Down\n"},
    {GROUP_SOCKET_CMD, "\nComplete Socket Command Handler Shut Down\n"},
    {GROUP_WIHART, "\nComplete WiHart Shut Down\n"},
};

template <typename Fn, typename... Args>
void Call(Fn* fn, Args... args)
{
    if (fn != nullptr) fn(args...);
}

// A component that is not supplied answers 0, which the start-up checks read as success.
template <typename Fn, typename... Args>
int CallResult(Fn* fn, Args... args)
{
    return fn != nullptr ? fn(args...) : 0;
}

// Empty slots are skipped, so a range with no threads satisfies the two AllThreads checks built on
// this, and shutdown does not wait for threads that were never created.
template <typename Visit>
void ForEachPresent(int first, int last, Visit visit)
{
    for (int i = first; i <= last; ++i) {
        ThreadData** slot = GetThreadTableSlot(i);
        if (slot != nullptr && *slot != nullptr) visit(*slot);
    }
}

// A sleep of the start-up or a failure loop that gives way to a SIGHUP.
void PauseOrShutDown(uint32_t ms)
{
    // Does not return once a shutdown is requested, because ProcessMainShutdown ends the process.
    if (WaitForShutdownRequest(ms)) ProcessMainShutdown();
}

void* SignalThread(void*)
{
    sigset_t set;
    // sigwaitinfo needs these signals blocked in every thread, or one could be delivered
    // elsewhere; StartSignalThread blocks them before creating this thread.
    OsServiceSignalSet(&set);
    for (;;) {
        siginfo_t info{};
        int signo = sigwaitinfo(&set, &info);
        if (signo < 0) continue;  // EINTR
        if (signo == SIGHUP) {
            // Only a signal sent with sigqueue carries a value; for a plain kill 0 is logged.
            const int value = info.si_code == SI_QUEUE ? info.si_value.sival_int : 0;
            fnLog(1, "Signal %d, value %d  \n", signo, value);
            // The flag is set before the post, so a woken waiter finds it set. A repeated SIGHUP
            // is logged but posts nothing more.
            if (!gShutdownRequested.exchange(true)) OsSemaphorePost(&gShutdownWake);
        } else if (signo == SIGUSR1) {
            // A statistics request: how many buffers each pool has out now.
            PoolMgrLogPoolCounts();
        } else {
            // Other signals of the set are logged and the process carries on.
            fnLog(1, "\nReceived SIGTERM signal : %d \n", signo);
        }
    }
    return nullptr;
}

// Reports the failure and then stays alive until a SIGHUP ends the process. The Xml-Rpc result has
// its own line; of the others only the first failure in the chain is named, so a later one can go
// unmentioned.
[[noreturn]] void ComponentFailure(int logger, int lnm, int stack, int database, int modbusMaps, int firmware)
{
    if (lnm != 0) fnLog(2, "\nError - Xml-Rpc Library / Clients\n");
    if (logger != 0)
        fnLog(2, "\nError - Logger was not created successfully\n");
    else if (stack != 0)
        fnLog(2, "\nError - Stack was not created successfully\n");
    else if (database != 0)
        fnLog(2, "\nError - Database was not created successfully\n");
    else if (modbusMaps != 0)
        fnLog(2, "\nError - Modbus map variables were not created successfully\n");
    else if (firmware != 0)
        fnLog(2, "\nError - Firmwware version not updated successfully. Error accessing GW config file\n");
    fnLog(2, "\nError - Must Restart System\n");
    CallResult(gComponents->updateDeviceStatus, 0, 14);
    for (;;) PauseOrShutDown(1000);
}

// Prints every group's result, with 0 for groups that succeeded or had no create function. Unlike
// ComponentFailure it repeats the device status each second while it waits for a SIGHUP.
[[noreturn]] void ThreadFailure(const int (&results)[kNumWorkerGroups])
{
    fnLog(2, "\nError - A thread was not created successfully\n");
    fnLog(2,
          "\nError - sReturnValueWiHart = %d\nsReturnValueModbus=%d\nsReturnValuePeriodic=%d\nsReturnValueWbm=%d\n"
          "sReturnValueHartIp=%d\nnReturnValueQoSData=%d\nnReturnValueSocketCmdHandler=%d\n",
          results[GROUP_WIHART], results[GROUP_MODBUS], results[GROUP_PERIODIC], results[GROUP_WBM],
          results[GROUP_HARTIP], results[GROUP_QOS_DATA], results[GROUP_SOCKET_CMD]);
    fnLog(2, "\nError - Must ReStart System\n");
    for (;;) {
        CallResult(gComponents->updateDeviceStatus, 0, 13);
        PauseOrShutDown(1000);
    }
}

}  // namespace

void InitMainThreadData()
{
    // Clears the table before main's record goes in; afterwards it would drop that record. The
    // worker groups fill their slots later.
    ClearThreadTable();
    gMainRecord = CreateThreadData(GetThreadTableSlot(THREAD_SLOT_MAIN));
}

// ---- Thread-table scans ----

void RequestThreadsState(int first, int last, uint32_t state)
{
    ForEachPresent(first, last, [state](ThreadData* r) { RequestThreadState(r, state); });
}

void RequestThreadsStep(int first, int last, uint32_t step)
{
    ForEachPresent(first, last, [step](ThreadData* r) { RequestThreadStep(r, step); });
}

// A thread already past step k counts as having reached it, whereas AllThreadsInState below asks
// for an exact match.
int AllThreadsAtStep(int first, int last, uint32_t k)
{
    int all = 1;
    ForEachPresent(first, last, [&](ThreadData* r) { all &= GetThreadStep(r) >= k ? 1 : 0; });
    return all;
}

int AllThreadsInState(int first, int last, uint32_t state)
{
    int all = 1;
    ForEachPresent(first, last, [&](ThreadData* r) { all &= GetThreadState(r) == state ? 1 : 0; });
    return all;
}

void SetThreadsState(int first, int last, uint32_t state)
{
    ForEachPresent(first, last, [state](ThreadData* r) { SetThreadState(r, state); });
}

// Not the opposite of NoThreadDataPresent: with slots 1 to 3 and only slot 2 filled, both answer
// 0. Here an empty slot counts against the answer instead of being skipped.
int AllThreadDataPresent(int first, int last)
{
    for (int i = first; i <= last; ++i) {
        ThreadData** slot = GetThreadTableSlot(i);
        if (slot == nullptr || *slot == nullptr) return 0;
    }
    return 1;
}

int NoThreadDataPresent(int first, int last)
{
    for (int i = first; i <= last; ++i) {
        ThreadData** slot = GetThreadTableSlot(i);
        if (slot != nullptr && *slot != nullptr) return 0;
    }
    return 1;
}

ThreadData* GetMainThreadData() { return gMainRecord; }

// ---- Main's state machine ----

void AdvanceThreadsStep(uint32_t k)
{
    // Works as a barrier: nobody is asked for step k + 1 until every present worker has reached k.
    // Main moves its own step along with the request, so the next pass waits for k + 1.
    if (!AllThreadsAtStep(kFirstWorker, kLastWorker, k)) return;
    RequestThreadsStep(kFirstWorker, kLastWorker, k + 1);
    SetThreadStep(gMainRecord, k + 1);
}

void ProcessMainStartupState()
{
    const uint32_t k = GetThreadStep(gMainRecord);
    // Moves at most one step per pass. Steps 0 to 3 each lead to the next; at 4 the workers must
    // all have arrived before they and main switch to the run state.
    if (k <= 3) {
        AdvanceThreadsStep(k);
    } else if (k == 4 && AllThreadsAtStep(kFirstWorker, kLastWorker, 4)) {
        RequestThreadsState(kFirstWorker, kLastWorker, THREAD_STATE_RUN);
        SetThreadState(gMainRecord, THREAD_STATE_RUN);
    }
}

void ProcessMainRunState()
{
    const uint32_t k = GetThreadStep(gMainRecord);
    // Steps 0 and 1 use the same barrier. At step 2 the request is repeated on each pass without
    // checking whether the workers are there.
    if (k <= 1)
        AdvanceThreadsStep(k);
    else if (k == 2)
        RequestThreadsStep(kFirstWorker, kLastWorker, 2);
}

void ProcessMainStateMachine()
{
    if (gMainRecord == nullptr) return;
    switch (GetThreadState(gMainRecord)) {
    case THREAD_STATE_INIT:
        ProcessMainStartupState();
        break;
    case THREAD_STATE_RUN:
        ProcessMainRunState();
        break;
    default:
        break;
    }
}

// ---- Start-up files ----

int WriteBootTime()
{
    const time_t now = time(nullptr);
    // Both files lie in directories that others can write: never follow a
    // planted link, and create the firmware-update file only if it is absent.
    const int bootFd = OsOpenOwnFile(kBootTimeFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // O_EXCL makes the open fail when the file exists; fwFd is then negative and the earlier
    // contents stay.
    const int fwFd = OsOpenOwnFile(kLastFwUpdateFile, O_WRONLY | O_CREAT | O_EXCL, 0644);
    struct tm local{};
    localtime_r(&now, &local);
    // The format gives 10 characters of date, a space, 8 of time and a space, which is 20, plus
    // the terminator. All 21 bytes go to the file, but the function answers with the text length,
    // or 0 if the write fell short.
    char boot[21] = {};
    const size_t length = FormatTm(boot, sizeof boot, "%m:%d:%Y %T ", &local);
    int written = 0;
    if (length > 0) {
        if (bootFd >= 0 && OsWrite(bootFd, boot, sizeof boot) == static_cast<ssize_t>(sizeof boot))
            written = static_cast<int>(length);
        if (fwFd >= 0) {
            char fw[25] = {};
            FormatTm(fw, sizeof fw, "%c", &local);
            OsWrite(fwFd, fw, sizeof fw);
        }
    }
    if (bootFd >= 0) OsClose(bootFd);
    if (fwFd >= 0) OsClose(fwFd);
    return written;
}

void FormatFirmwareVersion(char* out, size_t size)
{
    // At most 25 bytes are copied in, so the last zero always ends the text. A file that cannot be
    // opened leaves it empty and the result ends in "()".
    char rootfs[26] = {};
    size_t length = 0;
    if (FILE* f = OsFopen(kRootfsVersionFile, "r")) {
        char raw[25];
        const size_t n = fread(raw, 1, sizeof raw, f);
        fclose(f);
        for (size_t i = 0; i < n; ++i)
            if (raw[i] != '\n') rootfs[length++] = raw[i];
    }
    // Cuts the program version to 10 characters. The longest result is 10 + 2 + 25 + 1 = 38
    // characters, which fits the caller's 48 bytes.
    OsSnprintf(out, size, "%.*s (%.*s)", 10, kProgramVersion, 30, rootfs);
}

int UpdateFirmwareVersion(int (*writeConfigurationValue)(const char*, const char*, const char*, int))
{
    char version[48];
    FormatFirmwareVersion(version, sizeof version);
    return CallResult(writeConfigurationValue, kCurrentConfigurationFile, "FIRMWAREVERSION",
                      static_cast<const char*>(version), 1);
}

// ---- Signals ----

int StartSignalThread()
{
    // Before any other thread exists, so that every thread inherits the mask.
    OsBlockServiceSignals();
    // Writing to a connection the peer has closed then fails with EPIPE instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);
    if (!gShutdownWakeReady) {
        if (OsSemaphoreInit(&gShutdownWake) != 0) return -1;
        // Set before the thread starts, since the thread posts this semaphore. A second call
        // reuses it.
        gShutdownWakeReady = true;
    }
    OsThread thread;
    int rc = OsThreadCreate(&thread, nullptr, SignalThread, nullptr);
    if (rc != 0) return rc;
    OsThreadSetName(&thread, "Signals");
    // The thread loops until the process ends, so nobody joins it.
    pthread_detach(thread);
    return 0;
}

bool IsShutdownRequested() { return gShutdownRequested.load(); }

bool WaitForShutdownRequest(uint32_t timeoutMs)
{
    // With no semaphore to wait on, a request is noticed only after the full sleep.
    if (!gShutdownWakeReady) {
        SleepMs(timeoutMs);
        return IsShutdownRequested();
    }
    // Worked out once, so going round the loop does not lengthen the wait. A wake that finds the
    // flag unset waits on towards the same deadline.
    const uint64_t deadline = GetDeadlineMs(timeoutMs);
    while (!IsShutdownRequested()) {
        if (OsSemaphoreTimedWait(&gShutdownWake, deadline) == OS_SEM_WAIT_TIMEOUT) break;
    }
    return IsShutdownRequested();
}

// ---- Shutdown ----

void ProcessMainShutdown()
{
    // May run during start-up as well as from the main loop, hence the tests for main's record and
    // for created groups below.
    const ServiceComponents& c = *gComponents;
    fnLog(1, "\nProcessMainShutdown\n");
    Call(c.setWbmShutdownFlag);
    SleepMs(gTiming.shutdownPauseMs);

    // First of two stages: the workers must all report the shutdown state before any group is
    // stopped, and have exited before anything is destroyed.
    RequestThreadsState(kFirstWorker, kLastWorker, THREAD_STATE_SHUTDOWN);
    if (gMainRecord != nullptr) SetThreadState(gMainRecord, THREAD_STATE_SHUTDOWN);
    for (;;) {
        SleepMs(gTiming.shutdownPollMs);
        if (AllThreadsInState(kFirstWorker, kLastWorker, THREAD_STATE_SHUTDOWN)) {
            fnLog(1, "\nAll threads in shutdown\n");
            break;
        }
        // Asks again on every poll until all workers have reported the state.
        RequestThreadsState(kFirstWorker, kLastWorker, THREAD_STATE_SHUTDOWN);
        if (gMainRecord != nullptr) SetThreadState(gMainRecord, THREAD_STATE_SHUTDOWN);
        fnLog(1, "\nWaiting\n");
    }

    for (const GroupStep& step : kStopOrder) {
        if (gGroupsCreated[step.group]) Call(c.groups[step.group].stop);
        fnLog(1, "%s", step.line);
    }
    fnLog(1, "\nShut Down\n");
    for (;;) {
        SleepMs(gTiming.shutdownPollMs);
        // Destroying a group earlier would take away objects its threads may still be using.
        if (AllThreadsInState(kFirstWorker, kLastWorker, THREAD_STATE_EXITED)) {
            fnLog(1, "\nAll threads ended\n");
            break;
        }
    }

    for (const GroupStep& step : kDestroyOrder) {
        if (gGroupsCreated[step.group]) Call(c.groups[step.group].destroy);
        // RunService allocates the mapping tables before any group, so they are released even if
        // the Modbus group was not created, but after its destroy when it was.
        if (step.group == GROUP_MODBUS) Call(c.freeModbusMappingTables);
        fnLog(1, "%s", step.line);
    }
    // The pools outlive the groups, so a group's destroy function can still reach its buffers.
    PoolMgrDestroyWiHartRequestPool();
    PoolMgrDestroyWiHartResponsePool();
    PoolMgrDestroyMbRequestPool();
    PoolMgrDestroyHartIpMsgPool();
    fnLog(1, "\nPools freed\n");
    CleanupXmlParser();
    fnLog(1, "\nXML Parser Shut Down\n");
    Call(c.txStackDestroy);
    fnLog(1, "\nStack Shut Down\n");
    Call(c.shutdownDatabase);
    fnLog(1, "\nDatabase Shut Down\n");
    FreeThreadData(GetThreadTableSlot(THREAD_SLOT_MAIN));
    gMainRecord = nullptr;
    fnLog(1, "\nMain data\n");
    fnLog(1, "\nSockets Shut Down\n");
    fnLog(1, "\nLogger About to Shut Down\n");
    // The last log line has to come before this; the remaining steps use no fnLog.
    fnCloseLogger();
    Call(c.closeAlarmsAndWarnings);
    Call(c.toggleStatusLed, 1);
    Call(c.toggleDeviceGpio, 1);
    // _exit does not flush stdio buffers, so buffered output would be lost without this.
    fflush(nullptr);
    // Sanitizer builds: _exit skips LeakSanitizer's own check at exit, so run
    // it here; a leak ends the process with LeakSanitizer's exit status.
#if HARTGW_HAS_LSAN
    __lsan_do_leak_check();
#endif
    // Other threads (the push button, the signal thread) may still run: leave
    // without running static destructors under them.
    _exit(0);
}

// ---- Start-up and main loop ----

void RunService(const ServiceComponents& components, const ServiceTiming& timing)
{
    // Only the address is kept, so components must live as long as the process; the timing is
    // copied.
    gComponents = &components;
    gTiming = timing;
    const ServiceComponents& c = components;

    // Comes first so that later threads inherit the signal mask and the pauses below can be cut
    // short. A failure here is printed and start-up goes on.
    if (StartSignalThread() != 0) fprintf(stderr, "MAIN Signal thread Error\n");
    if (CallResult(c.startPushButtonHandler) != 0) printf("MAIN Thread PushButton Handler Error");
    Call(c.buildCondensedModbusMapping);
    InitDebugSections();
    WriteBootTime();
    Call(c.toggleStatusLed, 1);

    // Starts as failed, so zero attempts also lead to ComponentFailure. Each failed attempt, the
    // last included, is followed by the retry pause.
    int firmware = -1;
    for (uint32_t attempt = 0; attempt < timing.firmwareAttempts; ++attempt) {
        firmware = UpdateFirmwareVersion(c.writeConfigurationValue);
        if (firmware == 0) break;
        PauseOrShutDown(timing.firmwareRetryMs);
    }
    PauseOrShutDown(timing.startupPauseMs);
    Call(c.toggleStatusLed, 0);
    CallResult(c.updateDeviceStatus, 1, 0);
    Call(c.toggleDeviceGpio, 1);
    // Sets the system clock from the hardware clock; the result is not checked.
    const char* const hwclock[] = {"hwclock", "-s", nullptr};
    OsRunCommand(hwclock);
    Call(c.validateModbusTables);
    Call(c.checkHartTxCmdTable);
    InitXmlParser();
    // Each component is tried even if an earlier one failed, and the results are judged together
    // below. The alarms result is not part of that test.
    const int logger = fnInitLogger();
    const int lnm = CallResult(c.initLnmClient);
    const int stack = CallResult(c.txStackCreate);
    const int database = CallResult(c.initializeDatabase);
    CallResult(c.initAlarmsAndWarnings);
    const int modbusMaps = CallResult(c.allocModbusMappingTables);
    if (logger != 0 || lnm != 0 || stack != 0 || database != 0 || modbusMaps != 0 || firmware != 0)
        ComponentFailure(logger, lnm, stack, database, modbusMaps, firmware);

    unlink(kDeviceQosFile);
    Call(c.clearPeriodicFunctions);
    InitMainThreadData();
    int results[kNumWorkerGroups] = {};
    bool failed = false;
    for (int g = 0; g < kNumWorkerGroups; ++g) {
        const WorkerGroup& group = c.groups[g];
        if (group.create == nullptr) continue;
        const GroupSlots& slots = kGroupSlots[g];
        // A group with a single thread gets null for its second slot.
        results[g] = group.create(GetThreadTableSlot(slots.first), slots.second >= 0 ? GetThreadTableSlot(slots.second) : nullptr);
        // Set before the result is looked at, so a group that failed halfway is still stopped and
        // destroyed at shutdown. The loop also goes on after a failure, so ThreadFailure can
        // report every group.
        gGroupsCreated[g] = true;
        failed |= results[g] != 0;
    }
    if (failed) ThreadFailure(results);

    uint32_t passes = 0;
    for (;;) {
        // This wait sets the pace of the loop and ends early on a SIGHUP. It lies outside the time
        // measured below, so the processing time covers the work alone.
        if (WaitForShutdownRequest(timing.mainPeriodMs)) ProcessMainShutdown();
        uint32_t t0s, t0us, t1s, t1us;
        OsGetMonotonicTime(&t0s, &t0us);
        SetNumWakeUpFromSleep(gMainRecord, ++passes);
        SetNumWakeupFromMsg(gMainRecord, 0);
        ProcessMainStateMachine();
        OsGetMonotonicTime(&t1s, &t1us);
        UpdateThreadProcessingTime(gMainRecord, t0s, t0us, t1s, t1us);
    }
}
