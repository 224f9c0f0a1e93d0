// The service's spine: start-up order, the one-second main loop, main's state
// machine over the thread table, signals, the start-up files and the orderly
// shutdown. The components of the other folders are plugged in through
// ServiceComponents and the worker-group table, so this folder depends on none
// of them and tests can drive the whole sequence with fakes.
#pragma once

#include <cstdint>

#include "core/thread_data.h"

// One worker group: its create function receives the addresses of its slots.
struct WorkerGroup {
    int (*create)(ThreadData** first, ThreadData** second);  // 0 or the failing call's result
    void (*stop)();
    void (*destroy)();
};

enum WorkerGroupIndex : int {
    GROUP_WIHART,
    GROUP_QOS_DATA,
    GROUP_MODBUS,
    GROUP_HARTIP,
    GROUP_WBM,
    GROUP_PERIODIC,
    GROUP_SOCKET_CMD,
    kNumWorkerGroups,
};

// Start-up and shutdown hooks of the components above core, in the order main
// uses them. The service sets every one (FirstUnsetHook, core/hooks.h); a null
// hook, which only tests leave, is skipped, and a result-giving one counts as
// success.
struct ServiceComponents {
    int (*startPushButtonHandler)();             // the "ButtonHandler" thread; 0 started
    void (*buildCondensedModbusMapping)();
    void (*toggleStatusLed)(int mode);           // 1 both off, 0 LED 1 solid green
    int (*writeConfigurationValue)(const char* file, const char* key, const char* value, int lock);
    int (*updateDeviceStatus)(int state, int code);
    void (*toggleDeviceGpio)(int mode);          // 1 device-live line off
    void (*validateModbusTables)();              // ends the process when a table is out of order
    void (*checkHartTxCmdTable)();               // likewise
    int (*initLnmClient)();
    int (*txStackCreate)();
    void (*txStackDestroy)();
    int (*initializeDatabase)();
    void (*shutdownDatabase)();
    int (*initAlarmsAndWarnings)();
    void (*closeAlarmsAndWarnings)();
    int (*allocModbusMappingTables)();
    void (*freeModbusMappingTables)();
    void (*clearPeriodicFunctions)();
    void (*setWbmShutdownFlag)();
    WorkerGroup groups[kNumWorkerGroups];
};

inline constexpr const char* kProgramVersion = "1.01";
inline constexpr const char* kBootTimeFile = "//tmp//bootTime";
inline constexpr const char* kLastFwUpdateFile = "//var//www//SystemData//lastFwUpdate";
inline constexpr const char* kRootfsVersionFile = "//etc//rootfs_version";
inline constexpr const char* kCurrentConfigurationFile = "//var//www//XML//currentConfiguration.xml";
inline constexpr const char* kDeviceQosFile = "//var//www//XML//DeviceQosData.xml";

// Timing of the start-up and the main loop; tests shorten it.
struct ServiceTiming {
    uint32_t mainPeriodMs = 1000;
    uint32_t firmwareRetryMs = 1000;
    uint32_t firmwareAttempts = 60;
    uint32_t startupPauseMs = 3000;
    uint32_t shutdownPauseMs = 3000;
    uint32_t shutdownPollMs = 100;
};

// Runs the service: start-up, main loop, shutdown. Never returns.
[[noreturn]] void RunService(const ServiceComponents& components, const ServiceTiming& timing);

// ---- Pieces of the service, callable on their own ----

void ProcessMainStateMachine();
void AdvanceThreadsStep(uint32_t k);
void ProcessMainStartupState();
void ProcessMainRunState();
// The orderly shutdown; ends the process with status 0.
[[noreturn]] void ProcessMainShutdown();

void RequestThreadsState(int first, int last, uint32_t state);
void RequestThreadsStep(int first, int last, uint32_t step);
int AllThreadsAtStep(int first, int last, uint32_t k);
int AllThreadsInState(int first, int last, uint32_t state);
void SetThreadsState(int first, int last, uint32_t state);
int AllThreadDataPresent(int first, int last);
int NoThreadDataPresent(int first, int last);
ThreadData* GetMainThreadData();
void InitMainThreadData();  // empties the thread table and gives main its record in slot 0

int WriteBootTime();  // 20, or 0 when the boot-time file was not written
int UpdateFirmwareVersion(int (*writeConfigurationValue)(const char*, const char*, const char*, int));
// "%.*s (%.*s)" of the program version and the root-file-system version.
void FormatFirmwareVersion(char* out, size_t size);

// ---- Signals ----
// SIGHUP and SIGTERM are blocked in every thread and received by one signal
// thread, which logs them and raises the requests the main loop looks at.
int StartSignalThread();
bool IsShutdownRequested();
// Waits up to timeoutMs for a shutdown request; true when there is one.
bool WaitForShutdownRequest(uint32_t timeoutMs);
