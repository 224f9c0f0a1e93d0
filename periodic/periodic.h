// The "Periodic" thread, the gateway's housekeeper: once per 922-ms cycle it
// walks the live devices (handshaking new ones, refreshing operational ones),
// times out unanswered WirelessHART requests, keeps the connection states in
// line with the network manager, updates latencies, applies the web
// interface's request files, refreshes the device file, runs the registered
// jobs, drops the page cache every four hours and checks the alarms. Its
// manager calls use client "Periodic" (8). Also the device handshake itself.
#pragma once

#include <cstdint>

#include "core/thread_data.h"
#include "devicedb/devicedb.h"
#include "wihart/tx_stack.h"

inline constexpr uint32_t kPeriodicCycleMs = 922;
inline constexpr int kMaxPeriodicJobs = 10;
inline constexpr uint64_t kDropCachesPeriodMs = 14400000;
inline constexpr const char* kDevicesToDeleteFile = "//usr//tolqlog//DEVICESTODELETEFILE";
inline constexpr const char* kModifiedSlaveIdsFile = "//usr//tolqlog//MODIFIEDSLAVEIDS";
inline constexpr const char* kDropCachesFile = "/proc/sys/vm/drop_caches";

using PeriodicJob = void (*)();

// What the manager says of one mote, as the consistency check uses it.
struct PeriodicMoteData {
    uint32_t numNeighbors;
    uint32_t numJoins;
    uint64_t allocatedPkPeriod;
    uint32_t enableRouting;
    uint8_t state;  // index into MoteStateNames; 5 Operational
};

// What the cycle reaches above it: the web interface's request files and
// device file, and the automatic Modbus mapping of a newly handshaken device.
// The service sets every one; a missing hook, which only tests leave, is
// skipped, and a result-giving one counts as failed.
struct PeriodicHooks {
    void (*removeDeletedDevicesFromDatabase)();
    void (*processModifiedSlaveIds)();
    void (*updateWbmBinaryDeviceFile)();
    int (*addNewDeviceToMappingOrderTable)(int fileIdx);  // 1 when newly added
    void (*notifyAutoModbusMappingChange)(const char* caller);
};
void SetPeriodicHooks(const PeriodicHooks& hooks);

// The manager queries and the page-cache drop of the cycle, which tests
// replace with fakes; a member left null is the real call (the manager
// link's queries, sync and "3" into the page-cache drop file).
struct PeriodicManagerCalls {
    int (*getAndUpdateMoteData)(const char* mac, PeriodicMoteData* out, int clientId);  // 0 or -1
    int (*getMoteLatencyValue)(const char* mac, uint32_t* latencyMs, int clientId);      // 0 or -1
    int (*getMoteState)(const char* mac, uint8_t* state, int clientId);
    int (*dropCaches)();
};
void SetPeriodicManagerCalls(const PeriodicManagerCalls& calls);

struct PeriodicTiming {
    uint32_t cycleMs = kPeriodicCycleMs;
    uint64_t (*nowMs)() = GetMonotonicMs;  // the cache drop's clock
};
void SetPeriodicTiming(const PeriodicTiming& timing);

// ---- Thread ------------------------------------------------------------------

int CreatePeriodicThread(ThreadData** slot);  // 0 started
void StopPeriodicThread();                    // cycle sleep 1 ms, run flag off
void DestroyPeriodicThread();                 // joins, attributes and ThreadData go
ThreadData* GetPeriodicThreadData();

// ---- Jobs --------------------------------------------------------------------

// The real period in ms (whole cycles), or 0 when the table is full or job
// is none. Registrations happen during start-up, before the thread runs.
uint32_t RegisterPeriodicFunction(uint32_t periodMs, PeriodicJob job);
void ClearPeriodicFunctions();
void RunPeriodicFunctions();
int GetPeriodicJobCount();

// ---- The cycle's actions -------------------------------------------------------

void PeriodicCycle();  // the ten actions, in order
void ProcessLiveDevices();
void CheckDeviceOperationalConsistency();
void UpdateDeviceLatencies();
void DropCachesIfDue();
// The real drop: sync, then "3" written into path. 0 or -1.
int DropPageCache(const char* path);

// ---- Device handshaking ----------------------------------------------------------

// One handshake step for the record at the file index.
void HandleDeviceInit(int fileIdx);
// 1 when the command's answer holds its marker (nothing sent), else 0; posts
// the command at LOW with wake when nothing is pending.
int SendHandshakingCommand(int fileIdx, uint16_t command, const DeviceDefinitionRecord& definition);
// Commands 3 and 778 once a third of the stale-data time has passed.
void RefreshOperationalDeviceData(int fileIdx);
// The Tx stack's time-out callback: the requester gets QUEUE_WIHART_TIMEOUT
// when it asked for it, else its buffer goes back to its pool. 0.
int OnTxStackTimeout(TxStackItem* item);
