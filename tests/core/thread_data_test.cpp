/*
 * Checks the handshake between the main state machine and its workers at three levels: record
 * accessors and statistics, one worker step at a time from a table, and a full run with real
 * threads. Hooks receive a context pointer and count their calls, so the tests judge a worker by
 * its counters as well as by the state and step in its record. The last test uses the shared
 * thread table and the main record, and frees the slots it filled; the others work on records of
 * their own.
 */
#include "core/thread_data.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/service.h"

namespace {

// Atomic because the handshake test polls works from its own thread while a worker is still
// incrementing it.
struct Counts {
    std::atomic<int> setups{0};
    std::atomic<int> works{0};
};

void CountSetup(void* c) { ++static_cast<Counts*>(c)->setups; }
void CountWork(void* c) { ++static_cast<Counts*>(c)->works; }

// The hooks keep a pointer to counts, so counts must outlive each step run with them. The wait
// hook is null because the table test calls the step function directly and never enters
// RunWorkerLoop.
const WorkerHooks kCountingHooks(Counts& counts)
{
    return WorkerHooks{nullptr, CountSetup, CountWork, &counts, nullptr};
}

TEST(ThreadData, FreshRecordHasNothingPending)
{
    ThreadData* record = nullptr;
    ASSERT_NE(CreateThreadData(&record), nullptr);
    EXPECT_EQ(GetThreadState(record), THREAD_STATE_INIT);
    EXPECT_EQ(GetThreadStep(record), 0u);
    EXPECT_EQ(IsThreadStateRequestPending(record), 0);
    EXPECT_EQ(IsThreadStepRequestPending(record), 0);
    EXPECT_EQ(IsThreadShutdownRequested(record), 0);
    // The minimum starts at 2^31 - 1, so an ordinary first sample is lower and replaces it.
    EXPECT_EQ(record->minProcessingTime.load(), 2147483647u);
    FreeThreadData(&record);
    EXPECT_EQ(record, nullptr);
    FreeThreadData(&record);  // an empty slot is left alone
}

TEST(ThreadData, RequestingAStateResetsTheRequestedStep)
{
    ThreadData* record = nullptr;
    CreateThreadData(&record);
    // The step is requested first so that the reset shows: the state request turns the 4 into 0. A
    // caller who wants both must therefore request the state before the step.
    RequestThreadStep(record, 4);
    RequestThreadState(record, THREAD_STATE_RUN);
    EXPECT_EQ(record->requestedStep.load(), 0u);
    EXPECT_EQ(record->requestedState.load(), static_cast<uint32_t>(THREAD_STATE_RUN));
    // The same rule holds for the current pair: step 3 falls back to 0 when the state is set.
    SetThreadStep(record, 3);
    SetThreadState(record, THREAD_STATE_RUN);
    EXPECT_EQ(GetThreadStep(record), 0u);
    FreeThreadData(&record);
}

// One worker step from (state, step) with main's (requested state, requested step).
TEST(ThreadData, WorkerTransitions)
{
    struct Case {
        uint32_t state, step, reqState, reqStep;
        uint32_t nextState, nextStep;
        int setups, works;
    };
    // In state 1, steps 0, 2 and 3 advance by themselves, while 1 and 4 hold until main asks for
    // something else. In state 2, step 1 waits and step 2 repeats the work without moving. A
    // different requested state wins over the step's own action, so 1/2 asked for 6/0 goes to 6/0
    // without a set-up. State 7 ignores a request altogether.
    const Case cases[] = {
        {1, 0, 1, 0, 1, 1, 0, 0},  // moves to step 1 on its own
        {1, 1, 1, 1, 1, 1, 0, 0},  // waits for main at step 1
        {1, 1, 1, 2, 1, 2, 0, 0},  // main asked for step 2
        {1, 2, 1, 2, 1, 3, 1, 0},  // the module's set-up runs once
        {1, 3, 1, 3, 1, 4, 0, 0},
        {1, 4, 1, 4, 1, 4, 0, 0},  // waits for the state change
        {1, 4, 2, 0, 2, 0, 0, 0},
        {2, 0, 2, 0, 2, 1, 0, 0},
        {2, 1, 2, 1, 2, 1, 0, 0},
        {2, 1, 2, 2, 2, 2, 0, 0},
        {2, 2, 2, 2, 2, 2, 0, 1},  // the normal work
        {1, 1, 6, 0, 6, 0, 0, 0},  // shutdown before finishing the start-up
        {1, 2, 6, 0, 6, 0, 0, 0},  // no set-up once a shutdown is asked for
        {2, 2, 6, 0, 6, 0, 0, 0},
        {6, 0, 6, 0, 6, 0, 0, 0},  // idles
        {7, 3, 2, 2, 7, 3, 0, 0},
    };
    for (const Case& c : cases) {
        ThreadData record;
        // The fields are written directly, so the row's four values stand as given, without the
        // step reset that the state setters bring.
        record.currentState = c.state;
        record.currentStep = c.step;
        record.requestedState = c.reqState;
        record.requestedStep = c.reqStep;
        Counts counts;
        WorkerStateMachineStep(&record, kCountingHooks(counts));
        SCOPED_TRACE(testing::Message() << c.state << "/" << c.step << " asked " << c.reqState << "/" << c.reqStep);
        EXPECT_EQ(GetThreadState(&record), c.nextState);
        EXPECT_EQ(GetThreadStep(&record), c.nextStep);
        EXPECT_EQ(counts.setups.load(), c.setups);
        EXPECT_EQ(counts.works.load(), c.works);
    }
}

TEST(ThreadData, ProcessingTimeStatistics)
{
    ThreadData record;
    // The start is 10 s and 0 us and the end 10 s and t us, so each sample lasts t microseconds:
    // (100 + 200 + 300) / 3 = 200.
    for (uint32_t t : {100u, 200u, 300u}) UpdateThreadProcessingTime(&record, 10, 0, 10, t);
    EXPECT_EQ(record.avgProcessingTime.load(), 200u);
    EXPECT_EQ(record.minProcessingTime.load(), 100u);
    EXPECT_EQ(record.maxProcessingTime.load(), 300u);

    ThreadData steady;
    UpdateAvgProcessingTime(&steady, 100);
    EXPECT_EQ(steady.avgProcessingTime.load(), 100u);
    UpdateAvgProcessingTime(&steady, 200);
    EXPECT_EQ(steady.avgProcessingTime.load(), 150u);
    // Up to ten samples the average is the plain mean: (100 + 200 + 8 * 100) / 10 = 110.
    for (int i = 0; i < 8; ++i) UpdateAvgProcessingTime(&steady, 100);
    EXPECT_EQ(steady.avgProcessingTime.load(), 110u);  // mean of ten samples
    ThreadData tenHundreds;
    for (int i = 0; i < 10; ++i) UpdateAvgProcessingTime(&tenHundreds, 100);
    UpdateAvgProcessingTime(&tenHundreds, 200);
    EXPECT_EQ(tenHundreds.avgProcessingTime.load(), 110u);  // (1000 - 100 + 200) / 10

    // The microseconds fall while the seconds rise: 1 * 1000000 + 1 - 999999 = 2. Below, 2 s and
    // 3456 us give 2000 + 3, with the remaining 456 us dropped.
    EXPECT_EQ(ElapsedMicroseconds(5, 999999, 6, 1), 2u);
    EXPECT_EQ(TimevalToMilliseconds(2, 3456), 2003u);
}

// The whole handshake: real worker threads at different speeds, main's state
// machine driven pass by pass. Every set-up must run before any work.
TEST(ThreadData, HandshakeRunsAllSetupsBeforeAnyWork)
{
    InitMainThreadData();
    constexpr int kWorkers = 5;
    struct Worker {
        std::atomic<bool> running{true};
        std::atomic<int> workBeforeAllSetups{0};
        Counts counts;
        int delayMs = 0;
        std::thread thread;
    };
    // Static so that the hook lambdas can use it without a capture, as a captureless lambda
    // converts to a plain function pointer. It is reset on entry because a repeated run in the
    // same process would start from the old total.
    static std::atomic<int> setupsDone{0};
    setupsDone = 0;
    Worker workers[kWorkers];
    auto setup = [](void* c) {
        ++static_cast<Worker*>(c)->counts.setups;
        ++setupsDone;
    };
    auto work = [](void* c) {
        auto* w = static_cast<Worker*>(c);
        if (setupsDone.load() < kWorkers) ++w->workBeforeAllSetups;
        ++w->counts.works;
    };
    auto wait = [](void* c) {
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<Worker*>(c)->delayMs));
        return false;
    };
    for (int i = 0; i < kWorkers; ++i) {
        Worker& w = workers[i];
        // The delays are 1, 4, 7, 10 and 13 ms, so the workers reach each step at different times
        // and main has to wait for the slowest.
        w.delayMs = 1 + i * 3;
        // Slots 1, 3, 5, 7 and 9 leave gaps, so main also passes over slots this test leaves
        // unfilled. All five records are in the table before main's first pass.
        ThreadData* record = CreateThreadData(GetThreadTableSlot(1 + i * 2));
        w.thread = std::thread([&w, record, setup, work, wait] {
            RunWorkerLoop(record, w.running, WorkerHooks{wait, setup, work, &w, nullptr});
        });
    }
    int passes = 0;
    while (passes < 500 && !(GetThreadState(GetMainThreadData()) == THREAD_STATE_RUN && GetThreadStep(GetMainThreadData()) == 2)) {
        ProcessMainStateMachine();
        ++passes;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Only a lower bound, since slow workers make main repeat a pass without advancing.
    EXPECT_GE(passes, 7) << "main advanced more than one step per pass";
    // Let the workers do some work, then stop them.
    for (int i = 0; i < 200 && workers[kWorkers - 1].counts.works.load() < 3; ++i) {
        ProcessMainStateMachine();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Each flag is cleared before the first join, so the workers wind down side by side.
    for (Worker& w : workers) w.running = false;
    for (Worker& w : workers) w.thread.join();
    for (int i = 0; i < kWorkers; ++i) {
        EXPECT_EQ(workers[i].counts.setups.load(), 1);
        EXPECT_GT(workers[i].counts.works.load(), 0);
        EXPECT_EQ(workers[i].workBeforeAllSetups.load(), 0);
        // The state is read after the join, when it is final, and before the record is freed.
        EXPECT_EQ(GetThreadState(*GetThreadTableSlot(1 + i * 2)), THREAD_STATE_EXITED);
        FreeThreadData(GetThreadTableSlot(1 + i * 2));
    }
    FreeThreadData(GetThreadTableSlot(THREAD_SLOT_MAIN));
}

}  // namespace
