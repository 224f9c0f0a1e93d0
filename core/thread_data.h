// Thread control records, the thread table, the worker side of the start-up
// and run handshake, and the statistics dumps.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/os.h"

enum ThreadState : uint32_t {
    THREAD_STATE_INIT = 1,      // start-up, steps 0 to 4
    THREAD_STATE_RUN = 2,       // running, steps 0 to 2; the work happens in step 2
    THREAD_STATE_SHUTDOWN = 6,  // shutdown requested by main; the thread idles
    THREAD_STATE_EXITED = 7,    // set by the thread just before it leaves its loop
};

inline constexpr int kThreadTableSize = 12;  // slot 0 main, 1..11 the workers
inline constexpr uint32_t kNumProcessingSamples = 10;

// Fixed slots of the thread table.
enum ThreadSlot : int {
    THREAD_SLOT_MAIN = 0,
    THREAD_SLOT_MODBUS_TX = 1,
    THREAD_SLOT_MODBUS_RX = 2,
    THREAD_SLOT_WIHART_RX = 3,
    THREAD_SLOT_WIHART_TX = 4,
    THREAD_SLOT_QOS_DATA = 5,
    THREAD_SLOT_WBM_TX = 6,
    THREAD_SLOT_DNM_WATCHDOG = 7,
    THREAD_SLOT_PERIODIC = 8,
    THREAD_SLOT_HARTIP_TX = 9,
    THREAD_SLOT_HARTIP_RX = 10,
    THREAD_SLOT_SOCKET_CMD = 11,
};

// Every field has a single writer and is read by the other side without a
// lock, so each is an atomic 32-bit word. The requested state is published
// with release after the requested step, so a worker that sees a new state
// also sees its step 0.
struct ThreadData {
    OsThread handle{};
    OsThreadAttr attr{};
    std::atomic<uint32_t> currentState{THREAD_STATE_INIT};
    std::atomic<uint32_t> currentStep{0};
    std::atomic<uint32_t> requestedState{THREAD_STATE_INIT};
    std::atomic<uint32_t> requestedStep{0};
    std::atomic<uint32_t> numWakeUpFromSleep{0};
    std::atomic<uint32_t> numWakeupFromMsg{0};
    std::atomic<uint32_t> minProcessingTime{2147483647u};
    std::atomic<uint32_t> maxProcessingTime{0};
    std::atomic<uint32_t> avgProcessingTime{0};
    uint32_t samples[kNumProcessingSamples]{};  // written and read by the owner only
    uint32_t sampleCount = 0;
    std::atomic<uint32_t> numSends{0};
    std::atomic<uint32_t> numFailures{0};
    std::atomic<uint32_t> qWatermarkPrcnt{0};
    std::atomic<uint32_t> numStaleRequests{0};
    std::atomic<uint32_t> numTimelyRequests{0};
    std::atomic<uint32_t> numBadRequests{0};
    std::atomic<uint32_t> numWriteRequests{0};
    std::atomic<uint32_t> numBadResponses{0};
    std::atomic<uint32_t> numBurstMessages{0};
    std::atomic<uint32_t> numNonBurstMsgs{0};
};

// ---- Record life and the thread table ----

ThreadData* CreateThreadData(ThreadData** slot);  // new record in the slot: state 1 step 0
void FreeThreadData(ThreadData** slot);           // frees and empties; nothing for an empty slot
ThreadData** GetThreadTableSlot(int index);       // nullptr outside 0..11
void ClearThreadTable();                          // empties every slot without freeing

// ---- Owner side ----

void SetThreadState(ThreadData* record, uint32_t state);  // step := 0, then state
void SetThreadStep(ThreadData* record, uint32_t step);
int IsThreadStateRequestPending(const ThreadData* record);
int IsThreadShutdownRequested(const ThreadData* record);
int IsThreadStepRequestPending(const ThreadData* record);
uint32_t GetThreadState(const ThreadData* record);
uint32_t GetThreadStep(const ThreadData* record);

// ---- Main side ----

void RequestThreadState(ThreadData* record, uint32_t state);  // requested step 0, then state
void RequestThreadStep(ThreadData* record, uint32_t step);

// ---- Statistics ----

// Times are seconds and microseconds of the monotonic clock (see
// OsGetMonotonicTime): the service steps the wall clock itself.
void UpdateThreadProcessingTime(ThreadData* record, uint32_t t0Sec, uint32_t t0Usec, uint32_t t1Sec, uint32_t t1Usec);
uint32_t ElapsedMicroseconds(uint32_t t0Sec, uint32_t t0Usec, uint32_t t1Sec, uint32_t t1Usec);
uint32_t TimevalToMilliseconds(uint32_t seconds, uint32_t microseconds);
void UpdateMinProcessingTime(ThreadData* record, uint32_t t);
void UpdateMaxProcessingTime(ThreadData* record, uint32_t t);
void UpdateAvgProcessingTime(ThreadData* record, uint32_t t);
void SetNumWakeUpFromSleep(ThreadData* record, uint32_t n);
void SetNumWakeupFromMsg(ThreadData* record, uint32_t n);
void IncNumSends(ThreadData* record);
void IncNumFailures(ThreadData* record);
void IncNumStaleRequests(ThreadData* record);
void IncNumTimelyRequests(ThreadData* record);
void IncNumBadRequests(ThreadData* record);
void IncNumWriteRequests(ThreadData* record);
void IncNumBurstMessages(ThreadData* record);
void IncNumNonBurstMsgs(ThreadData* record);
void IncNumBadResponses(ThreadData* record);
void UpdateQueueWatermark(ThreadData* record, uint32_t percent);

void LogThreadExecutionStats(const ThreadData* record, const char* name);
void LogThreadCommunicationStats(const ThreadData* record, const char* name);
void DumpThreadExecutionStats(uint8_t selector);      // 1..5 and 99; others nothing
void DumpThreadCommunicationStats(uint8_t selector);

// Queue watermarks copied into the records before a communication dump. The
// modules that own the queues register their getters when they exist.
enum DumpWatermark : int {
    DUMP_WATERMARK_MODBUS_TX,
    DUMP_WATERMARK_WBM_TX,
    DUMP_WATERMARK_WIHART_HIGH,
    DUMP_WATERMARK_WIHART_MED,
    DUMP_WATERMARK_WIHART_LOW,
    DUMP_WATERMARK_TX_STACK,
    kNumDumpWatermarks,
};
using WatermarkGetter = uint32_t (*)();
void RegisterDumpWatermark(DumpWatermark which, WatermarkGetter getter);

// ---- The worker side of the handshake ----

// What a worker module plugs into the common loop.
struct WorkerHooks {
    // Waits for the module's period, queue, socket or signal with a time-out;
    // true when a message (not the time-out) ended the wait.
    bool (*wait)(void* context);
    void (*setup)(void* context);  // start-up step 2; may be null
    void (*work)(void* context);   // run step 2, once per pass; may be null
    void* context;
    const char* exitLine;          // logged at level 1 when the loop ends
};

// One step of the worker state machine (the contract every table thread follows).
void WorkerStateMachineStep(ThreadData* record, const WorkerHooks& hooks);
// The whole loop: while running, wait, count, step, time; then state 7 and the exit line.
void RunWorkerLoop(ThreadData* record, const std::atomic<bool>& running, const WorkerHooks& hooks);
