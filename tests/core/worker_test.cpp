/*
 * Takes a WorkerThread through its life with a real thread: create a record in a slot, start a
 * named loop, request a stop, then join, which frees the record and empties the slot. The loop and
 * the test share the worker, a pass counter and a name buffer as globals. A second test covers
 * joining without a start, joining twice and starting without a record.
 */
#include "core/worker.h"

#include <pthread.h>

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "tests/support/wait.h"

namespace {

WorkerThread g_worker;
std::atomic<int> g_passes{0};
// A plain array is enough: the loop writes it before its thread ends, and the test reads it only
// after Join.
char g_name[16];

void* CountingLoop(void*)
{
    while (g_worker.running().load(std::memory_order_acquire)) {
        ++g_passes;
        SleepMs(1);
    }
    // Read once stopped: Start names the thread after creating it, so a read
    // at the top of the loop could come before the name.
    pthread_getname_np(pthread_self(), g_name, sizeof g_name);
    SetThreadState(g_worker.record(), THREAD_STATE_EXITED);
    return nullptr;
}

TEST(WorkerThread, RunsNamedUntilStoppedAndJoinEmptiesTheSlot)
{
    ThreadData* slot = nullptr;
    ThreadData* record = g_worker.Create(&slot);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(slot, record);
    EXPECT_EQ(g_worker.Create(&slot), nullptr) << "a second create without a join must be refused";

    ASSERT_TRUE(g_worker.Start(CountingLoop, "TestWorker"));
    EXPECT_TRUE(g_worker.started());
    EXPECT_FALSE(g_worker.Start(CountingLoop, "TestWorker")) << "one thread per record";
    ASSERT_TRUE(testsupport::WaitFor([] { return g_passes.load() >= 3; }, std::chrono::seconds(10)));

    g_worker.RequestStop();
    // The record must be polled before Join, which frees it and leaves this pointer dangling.
    ASSERT_TRUE(testsupport::WaitFor([&] { return GetThreadState(record) == THREAD_STATE_EXITED; },
                                     std::chrono::seconds(10)));
    g_worker.Join();
    EXPECT_STREQ(g_name, "TestWorker");
    EXPECT_EQ(slot, nullptr) << "the joined record is freed and its slot emptied";
    EXPECT_EQ(g_worker.record(), nullptr);
    EXPECT_FALSE(g_worker.started());
}

TEST(WorkerThread, JoinAfterJoinAndJoinWithoutStartAreHarmless)
{
    WorkerThread worker;
    ThreadData* slot = nullptr;
    ASSERT_NE(worker.Create(&slot), nullptr);
    worker.Join();  // never started: the record is freed all the same
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(worker.record(), nullptr);
    worker.Join();
    EXPECT_FALSE(worker.Start(CountingLoop, "NoRecord"));
    EXPECT_EQ(worker.Create(nullptr), nullptr);
}

}  // namespace
