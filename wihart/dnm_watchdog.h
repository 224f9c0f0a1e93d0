// The manager-watchdog group: "DnmWatchdog", which recovers the manager
// communication whenever DnmWatchdogSignal is raised and checks the access
// point every 30 s, and "WbmTx", an idle thread with a queue nothing fills.
#pragma once

#include <cstdint>

#include "core/queue.h"
#include "core/thread_data.h"

inline constexpr uint64_t kDnmFirstCheckDelayMs = 180000;  // plus the 30 s interval: first check at 210 s
inline constexpr uint64_t kDnmCheckIntervalMs = 30000;

// Waits of the two threads; tests shorten them.
struct DnmWatchdogTiming {
    uint32_t passSleepMs = 1000;
    uint32_t signalWaitMs = 1000;
    uint32_t afterRecoveryMs = 5000;  // before the network reset that follows a recovery
    uint64_t firstCheckDelayMs = kDnmFirstCheckDelayMs;
    uint64_t checkIntervalMs = kDnmCheckIntervalMs;
    uint32_t txQueueWaitMs = 1000;
    uint32_t txItemSleepMs = 300;
};
void SetDnmWatchdogTiming(const DnmWatchdogTiming& timing);

// Both ThreadData records, the "WbmTx" queue and the device file, then both
// threads. 0, or -1 when a thread failed to start.
int CreateWbmThreads(ThreadData** watchdogSlot, ThreadData** txSlot);
int StopWbmThreads();     // short waits, run flags off, the link's waits ended; 0
int DestroyWbmThreads();  // joins, then frees what CreateWbmThreads made; 0

ThreadData* GetWbmRxThreadData();
ThreadData* GetWbmTxThreadData();
Queue** GetWbmTxQueue();
int PostToWbmTxQueue(const QueueItem* item);  // 1 taken, 0 refused

// Counts of the watchdog thread, for tests and the statistics.
uint32_t GetDnmRecoveryCount();
uint32_t GetDnmApCheckCount();
