/*
 * Keeps the table of per-thread records and runs the handshake by which main leads each worker
 * through its states and steps. Main writes only a record's requested state and step, and the
 * worker answers by moving the current ones, which main can poll. RunWorkerLoop is the worker's
 * whole life: wait, one pass of the state machine, timing of that pass, until its running flag
 * drops. The worker's counters and times gather in the same record, and the dump functions print
 * them through the table slots, adding queue watermarks fetched from registered getters.
 */
#include "core/thread_data.h"

#include "core/log.h"

namespace {

ThreadData* gThreadTable[kThreadTableSize] = {};
std::atomic<WatermarkGetter> gWatermarks[kNumDumpWatermarks] = {};

// Relaxed order makes each access atomic but promises nothing about when other fields become
// visible. Code that relies on such an order, as the state request does, names acquire or release
// itself.
constexpr auto kRelaxed = std::memory_order_relaxed;

uint32_t Load(const std::atomic<uint32_t>& field) { return field.load(kRelaxed); }

// The null check lets the IncNum... functions be called before a record exists or after it was
// freed and its pointer cleared. The setters and processing-time functions have no such check and
// need a real record.
void Inc(ThreadData* record, std::atomic<uint32_t> ThreadData::*field)
{
    if (record == nullptr) return;
    // Single writer: a load and a store, not a read-modify-write.
    auto& f = record->*field;
    f.store(f.load(kRelaxed) + 1, kRelaxed);
}

// A watermark without a registered getter reads as 0, so a dump works even when the component
// owning the queue is not there.
uint32_t Watermark(DumpWatermark which)
{
    WatermarkGetter getter = gWatermarks[which].load(kRelaxed);
    return getter != nullptr ? getter() : 0;
}

const ThreadData* Slot(int index) { return gThreadTable[index]; }

constexpr const char* kStars = "\n*********************************************\n\n";
constexpr const char* kStarsEnd = "\n********************************************* \n\n";

// Overwrites the record's own watermark just before printing, because the printing function reads
// it from there. Several queues can therefore share one record: the three WiHart Tx dumps each
// store and print their own value, and the LOW queue's value is what remains afterwards.
void DumpCommunicationWithWatermark(int slot, DumpWatermark which, const char* name)
{
    ThreadData* record = gThreadTable[slot];
    if (record != nullptr) record->qWatermarkPrcnt.store(Watermark(which), kRelaxed);
    LogThreadCommunicationStats(record, name);
}

}  // namespace

// ---- Record life and the thread table ----

ThreadData* CreateThreadData(ThreadData** slot)
{
    if (slot == nullptr) return nullptr;
    auto* record = new ThreadData{};
    *slot = record;
    return record;
}

// Clearing the slot after the delete makes a second call harmless and lets the dumps skip the
// thread. Other copies of the pointer are not cleared, so their users must have stopped by then.
void FreeThreadData(ThreadData** slot)
{
    if (slot == nullptr || *slot == nullptr) return;
    delete *slot;
    *slot = nullptr;
}

// Hands out the address of the slot rather than the record, so that a record can be created into
// the table or removed from it through the same pointer.
ThreadData** GetThreadTableSlot(int index)
{
    if (index < 0 || index >= kThreadTableSize) return nullptr;
    return &gThreadTable[index];
}

// Only forgets the pointers. Records still in the table are not deleted, so their owners must free
// them through pointers of their own.
void ClearThreadTable()
{
    for (auto& slot : gThreadTable) slot = nullptr;
}

// ---- Owner side ----

void SetThreadState(ThreadData* record, uint32_t state)
{
    record->currentStep.store(0, kRelaxed);
    record->currentState.store(state, kRelaxed);
}

void SetThreadStep(ThreadData* record, uint32_t step) { record->currentStep.store(step, kRelaxed); }

int IsThreadStateRequestPending(const ThreadData* record)
{
    // This acquire pairs with the release in RequestThreadState: a worker that sees the new state
    // also sees the requested step that was cleared before it.
    return record->requestedState.load(std::memory_order_acquire) != Load(record->currentState) ? 1 : 0;
}

int IsThreadShutdownRequested(const ThreadData* record)
{
    return record->requestedState.load(std::memory_order_acquire) == THREAD_STATE_SHUTDOWN ? 1 : 0;
}

int IsThreadStepRequestPending(const ThreadData* record)
{
    return Load(record->requestedStep) != Load(record->currentStep) ? 1 : 0;
}

uint32_t GetThreadState(const ThreadData* record) { return Load(record->currentState); }

uint32_t GetThreadStep(const ThreadData* record) { return Load(record->currentStep); }

// ---- Main side ----

void RequestThreadState(ThreadData* record, uint32_t state)
{
    // Must come before the state. A step 2 left over from the previous state could otherwise be
    // taken as a request in the new one, and the worker would go ahead before main asked for it.
    record->requestedStep.store(0, kRelaxed);
    record->requestedState.store(state, std::memory_order_release);
}

void RequestThreadStep(ThreadData* record, uint32_t step) { record->requestedStep.store(step, kRelaxed); }

// ---- Statistics ----

uint32_t ElapsedMicroseconds(uint32_t t0Sec, uint32_t t0Usec, uint32_t t1Sec, uint32_t t1Usec)
{
    return (t1Sec - t0Sec) * 1000000u + t1Usec - t0Usec;
}

// Drops the fraction, so 1 s 2999 us gives 1002. The result wraps after about 49.7 days' worth of
// seconds, so compare two values by unsigned subtraction.
uint32_t TimevalToMilliseconds(uint32_t seconds, uint32_t microseconds) { return seconds * 1000u + microseconds / 1000u; }

void UpdateThreadProcessingTime(ThreadData* record, uint32_t t0Sec, uint32_t t0Usec, uint32_t t1Sec, uint32_t t1Usec)
{
    const uint32_t t = ElapsedMicroseconds(t0Sec, t0Usec, t1Sec, t1Usec);
    UpdateMinProcessingTime(record, t);
    UpdateMaxProcessingTime(record, t);
    UpdateAvgProcessingTime(record, t);
}

// The field has to start above real times, since a start value of 0 could never be undercut.
void UpdateMinProcessingTime(ThreadData* record, uint32_t t)
{
    if (t < Load(record->minProcessingTime)) record->minProcessingTime.store(t, kRelaxed);
}

void UpdateMaxProcessingTime(ThreadData* record, uint32_t t)
{
    if (t > Load(record->maxProcessingTime)) record->maxProcessingTime.store(t, kRelaxed);
}

// Gives the plain mean until the sample array is full, then a running average in which each new
// time weighs one tenth. The array is not updated after that.
void UpdateAvgProcessingTime(ThreadData* record, uint32_t t)
{
    if (record->sampleCount < kNumProcessingSamples) {
        record->samples[record->sampleCount++] = t;
        uint32_t sum = 0;
        for (uint32_t i = 0; i < record->sampleCount; ++i) sum += record->samples[i];
        record->avgProcessingTime.store(sum / record->sampleCount, kRelaxed);
        return;
    }
    // With an average of 100 and a new time of 200 this gives (1000 - 100 + 200) / 10 = 110. The
    // division truncates, so a time less than 10 above the average leaves it unchanged, while one
    // just 1 below lowers it. The product holds for averages up to 429496729 us.
    const uint32_t tenTimes = Load(record->avgProcessingTime) * 10u;
    record->avgProcessingTime.store((tenTimes - tenTimes / 10u + t) / 10u, kRelaxed);
}

void SetNumWakeUpFromSleep(ThreadData* record, uint32_t n) { record->numWakeUpFromSleep.store(n, kRelaxed); }
void SetNumWakeupFromMsg(ThreadData* record, uint32_t n) { record->numWakeupFromMsg.store(n, kRelaxed); }
void IncNumSends(ThreadData* record) { Inc(record, &ThreadData::numSends); }
void IncNumFailures(ThreadData* record) { Inc(record, &ThreadData::numFailures); }
void IncNumStaleRequests(ThreadData* record) { Inc(record, &ThreadData::numStaleRequests); }
void IncNumTimelyRequests(ThreadData* record) { Inc(record, &ThreadData::numTimelyRequests); }
void IncNumBadRequests(ThreadData* record) { Inc(record, &ThreadData::numBadRequests); }
void IncNumWriteRequests(ThreadData* record) { Inc(record, &ThreadData::numWriteRequests); }
void IncNumBurstMessages(ThreadData* record) { Inc(record, &ThreadData::numBurstMessages); }
void IncNumNonBurstMsgs(ThreadData* record) { Inc(record, &ThreadData::numNonBurstMsgs); }
void IncNumBadResponses(ThreadData* record) { Inc(record, &ThreadData::numBadResponses); }

// Keeps the highest percentage seen; only a dump that stores a getter's value can lower it again.
void UpdateQueueWatermark(ThreadData* record, uint32_t percent)
{
    if (percent > Load(record->qWatermarkPrcnt)) record->qWatermarkPrcnt.store(percent, kRelaxed);
}

// An index outside the table is ignored, and registering null removes the getter, after which the
// watermark reads 0.
void RegisterDumpWatermark(DumpWatermark which, WatermarkGetter getter)
{
    if (which >= 0 && which < kNumDumpWatermarks) gWatermarks[which].store(getter, kRelaxed);
}

// The counters are u32 printed with "%d", as the dump texts have always shown them.
void LogThreadExecutionStats(const ThreadData* record, const char* name)
{
    if (record == nullptr) return;
    const auto sleeps = static_cast<int>(Load(record->numWakeUpFromSleep));
    const auto msgs = static_cast<int>(Load(record->numWakeupFromMsg));
    fnLog(1, "%s", kStars);
    fnLog(1, " Thread Execution Stats Dump for: %s \n", name);
    fnLog(1, " Thread Stat numWakeUpFromSleep = %d \n", sleeps);
    fnLog(1, " Thread Stat numWakeupFromMsg   = %d \n", msgs);
    fnLog(1, " Thread Stat minProcessingTime  = %d \n", static_cast<int>(Load(record->minProcessingTime)));
    fnLog(1, " Thread Stat maxProcessingTime  = %d \n", static_cast<int>(Load(record->maxProcessingTime)));
    fnLog(1, " Thread Stat avgProcessingTime  = %d \n", static_cast<int>(Load(record->avgProcessingTime)));
    // Each pass of the worker loop raises exactly one of the two counters, so their sum is the
    // number of passes. Adding them as unsigned avoids signed overflow once they grow large.
    fnLog(1, " Thread Run Count (Heartbeat)   = %d \n", static_cast<int>(static_cast<uint32_t>(sleeps) + static_cast<uint32_t>(msgs)));
    fnLog(1, "%s", kStarsEnd);
}

void LogThreadCommunicationStats(const ThreadData* record, const char* name)
{
    if (record == nullptr) return;
    // Values that also feed a sum are loaded once, so the derived lines agree with the printed
    // ones while the worker keeps counting. With 3 burst, 10 non-burst and 2 bad messages, the
    // dump shows 13 in total and 11 good responses.
    const uint32_t stale = Load(record->numStaleRequests);
    const uint32_t timely = Load(record->numTimelyRequests);
    const uint32_t writes = Load(record->numWriteRequests);
    const uint32_t burst = Load(record->numBurstMessages);
    const uint32_t nonBurst = Load(record->numNonBurstMsgs);
    const uint32_t bad = Load(record->numBadResponses);
    auto d = [](uint32_t v) { return static_cast<int>(v); };
    fnLog(1, "%s", kStars);
    fnLog(1, "Thread Communication Stats Dump for:   %s \n", name);
    fnLog(1, "Thread Stat numSends           = %d \n", d(Load(record->numSends)));
    fnLog(1, "Thread Stat numFailures        = %d \n", d(Load(record->numFailures)));
    fnLog(1, "Thread Stat qWatermarkPrcnt    = %d \n", d(Load(record->qWatermarkPrcnt)));
    fnLog(1, "Thread Stat numStaleRequests   = %d \n", d(stale));
    fnLog(1, "Thread Stat numTimelyRequests  = %d \n", d(timely));
    fnLog(1, "Thread Stat numWriteRequests   = %d \n", d(writes));
    fnLog(1, "Thread Stat numGoodRequests    = %d \n", d(stale + timely + writes));
    fnLog(1, "Thread Stat numBadRequests     = %d \n", d(Load(record->numBadRequests)));
    fnLog(1, "Thread Stat numGoodResponses   = %d \n", d(burst + nonBurst - bad));
    fnLog(1, "Thread Stat numBadResponses    = %d \n", d(bad));
    fnLog(1, "Thread Stat numBurstMessages   = %d \n", d(burst));
    fnLog(1, "Thread Stat numNonBurstMsgs    = %d \n", d(nonBurst));
    fnLog(1, "Thread Stat numTotalMsgs       = %d \n", d(burst + nonBurst));
    fnLog(1, "%s", kStarsEnd);
}

// Selectors 1 to 5 pick one thread or Tx/Rx pair and 99 picks them all; other values print
// nothing. Slots without a record are skipped by the logging function.
void DumpThreadExecutionStats(uint8_t selector)
{
    const bool all = selector == 99;
    if (all || selector == 1) LogThreadExecutionStats(Slot(THREAD_SLOT_MAIN), "Main Thread");
    if (all || selector == 2) LogThreadExecutionStats(Slot(THREAD_SLOT_PERIODIC), "Periodic Thread");
    if (all || selector == 3) {
        LogThreadExecutionStats(Slot(THREAD_SLOT_MODBUS_TX), "Modbus Tx Thread");
        LogThreadExecutionStats(Slot(THREAD_SLOT_MODBUS_RX), "Modbus Rx Thread");
    }
    if (all || selector == 4) {
        LogThreadExecutionStats(Slot(THREAD_SLOT_WIHART_TX), "WiHart Tx Thread");
        LogThreadExecutionStats(Slot(THREAD_SLOT_WIHART_RX), "WiHart Rx Thread");
    }
    if (all || selector == 5) {
        LogThreadExecutionStats(Slot(THREAD_SLOT_WBM_TX), "Wbm Tx Thread");
        LogThreadExecutionStats(Slot(THREAD_SLOT_DNM_WATCHDOG), "Wbm Rx Thread");
    }
}

void DumpThreadCommunicationStats(uint8_t selector)
{
    const bool all = selector == 99;
    if (all || selector == 1) LogThreadCommunicationStats(Slot(THREAD_SLOT_MAIN), "Main Thread");
    if (all || selector == 2) LogThreadCommunicationStats(Slot(THREAD_SLOT_PERIODIC), "Periodic Thread");
    if (all || selector == 3) {
        DumpCommunicationWithWatermark(THREAD_SLOT_MODBUS_TX, DUMP_WATERMARK_MODBUS_TX, "Modbus Tx Thread");
        LogThreadCommunicationStats(Slot(THREAD_SLOT_MODBUS_RX), "Modbus Rx Thread");
    }
    if (all || selector == 4) {
        DumpCommunicationWithWatermark(THREAD_SLOT_WIHART_TX, DUMP_WATERMARK_WIHART_HIGH, "WiHart Tx (HIGH Queue) Thread");
        DumpCommunicationWithWatermark(THREAD_SLOT_WIHART_TX, DUMP_WATERMARK_WIHART_MED, "WiHart Tx (MED Queue) Thread");
        DumpCommunicationWithWatermark(THREAD_SLOT_WIHART_TX, DUMP_WATERMARK_WIHART_LOW, "WiHart Tx (LOW Queue) Thread");
        LogThreadCommunicationStats(Slot(THREAD_SLOT_WIHART_RX), "WiHart Rx Thread");
    }
    if (all || selector == 5) {
        DumpCommunicationWithWatermark(THREAD_SLOT_WBM_TX, DUMP_WATERMARK_WBM_TX, "Wbm Tx Thread");
        LogThreadCommunicationStats(Slot(THREAD_SLOT_DNM_WATCHDOG), "Wbm Rx Thread");
    }
    // The Tx stack's watermark has no thread record and no selector of its own, so it appears only
    // in the full dump.
    if (all) {
        fnLog(1, "%s", kStars);
        fnLog(1, "Communication Stats Dump for:   Tx Stack \n");
        fnLog(1, "Stat WatermarkPrcnt    = %d \n", static_cast<int>(Watermark(DUMP_WATERMARK_TX_STACK)));
        fnLog(1, "%s", kStarsEnd);
    }
}

// ---- The worker side of the handshake ----

namespace {

// Steps 0 and 1 of either state: move to 1 on its own, then follow main.
void FollowRequestedStep(ThreadData* record, uint32_t step)
{
    if (step == 0)
        SetThreadStep(record, 1);
    else if (IsThreadStepRequestPending(record))
        SetThreadStep(record, Load(record->requestedStep));
}

// One step per pass: main releases the worker from step 1 to 2, setup runs once in the worker's
// own thread, and steps 3 and 4 follow without a request. At step 4 it waits for a new state. Main
// must request step 2 and not a later one, since the worker jumps straight to the requested step
// and would miss setup.
void StartupStep(ThreadData* record, const WorkerHooks& hooks)
{
    const uint32_t step = GetThreadStep(record);
    switch (step) {
    case 0:
    case 1:
        FollowRequestedStep(record, step);
        break;
    case 2:
        if (hooks.setup != nullptr) hooks.setup(hooks.context);
        SetThreadStep(record, 3);
        break;
    case 3:
        SetThreadStep(record, 4);
        break;
    case 4:
        if (IsThreadStateRequestPending(record)) SetThreadState(record, record->requestedState.load(std::memory_order_acquire));
        break;
    default:
        break;
    }
}

// Step 2 is the working step and repeats on every pass. Step requests are no longer looked at
// there, and of the state requests only shutdown still has an effect, through the check in
// WorkerStateMachineStep.
void RunStep(ThreadData* record, const WorkerHooks& hooks)
{
    const uint32_t step = GetThreadStep(record);
    switch (step) {
    case 0:
    case 1:
        FollowRequestedStep(record, step);
        break;
    case 2:
        if (hooks.work != nullptr) hooks.work(hooks.context);
        break;
    default:
        break;
    }
}

}  // namespace

void WorkerStateMachineStep(ThreadData* record, const WorkerHooks& hooks)
{
    const uint32_t state = GetThreadState(record);
    if (state != THREAD_STATE_INIT && state != THREAD_STATE_RUN) return;
    // Checked ahead of the steps so that shutdown is obeyed from any step, even by a worker still
    // waiting for main during start-up. A setup or work call already running finishes first.
    if (IsThreadShutdownRequested(record)) {
        SetThreadState(record, THREAD_STATE_SHUTDOWN);
        return;
    }
    if (state == THREAD_STATE_INIT)
        StartupStep(record, hooks);
    else
        RunStep(record, hooks);
}

// Reaching the shutdown state does not end the loop; the worker keeps waiting and passing idly
// until running is cleared. That flag is tested only between passes, so the wait hook has to
// return for the thread to end.
void RunWorkerLoop(ThreadData* record, const std::atomic<bool>& running, const WorkerHooks& hooks)
{
    uint32_t sleeps = 0;
    uint32_t messages = 0;
    while (running.load(std::memory_order_acquire)) {
        // A null wait hook counts as a sleep that returns at once, so the loop then runs without
        // pause.
        if (hooks.wait != nullptr && hooks.wait(hooks.context))
            SetNumWakeupFromMsg(record, ++messages);
        else
            SetNumWakeUpFromSleep(record, ++sleeps);
        // The clock starts after the wait, so the processing times cover the state machine pass
        // alone and not the idle time.
        uint32_t t0s, t0us, t1s, t1us;
        OsGetMonotonicTime(&t0s, &t0us);
        WorkerStateMachineStep(record, hooks);
        OsGetMonotonicTime(&t1s, &t1us);
        UpdateThreadProcessingTime(record, t0s, t0us, t1s, t1us);
    }
    // A plain store of the state: the step keeps its value.
    record->currentState.store(THREAD_STATE_EXITED, std::memory_order_release);
    if (hooks.exitLine != nullptr) fnLog(1, "%s", hooks.exitLine);
}
