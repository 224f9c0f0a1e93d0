// The "QoSData" thread's pass and update cycle with a fake manager and clock,
// its queue of health reports, and its stop semantics with the real thread.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "core/pool.h"
#include "qos/qos.h"
#include "tests/qos/qos_fixture.h"
#include "tests/support/worker.h"

namespace {

using namespace qostest;
using namespace std::chrono_literals;

// The thread's pass is run by hand on the test's own thread, with fake manager queries and a clock
// that moves only when a test moves it, so cycles can be counted exactly. The fakes count their
// calls in globals, and the lost-packet count tells when an update cycle has run. Only the last
// test starts the real thread, and it has to wait for states instead of counting passes. The hooks
// are global too, so tests that set them put empty ones back at the end.
bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tried before the deadline is looked at, so one that already holds succeeds
    // whatever the limit.
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Atomic, like the counters below, because the real thread reads the clock and calls the fakes
// while the test looks on.
std::atomic<int64_t> gNow{1'700'000'000};
int64_t Now() { return gNow.load(); }
std::atomic<int> gStatsCalls{0};
std::atomic<int> gLostCalls{0};
std::atomic<int> gApCalls{0};
// A plain bool is enough for this and the next switch: no test changes them while the real thread
// runs.
bool gStatsFail = false;

bool gNoPathStability = false;

// A failure returns before anything is written. With gNoPathStability set, that one field is left
// as the caller passed it in, which is how a manager answer without the value looks.
int FakeStats(QoSNetworkStats* stats, int clientId)
{
    EXPECT_EQ(clientId, 9) << "the QoSData client";
    ++gStatsCalls;
    if (gStatsFail) return -1;
    stats->fNetReliability = 99.25f;
    if (!gNoPathStability) stats->fNetPathStability = 88.5f;
    stats->nNetLatency = 640;
    return 0;
}
// The value follows the call count, 41 for the first call after a reset and 44 for the fourth, so
// a test can tell which cycle's answer was published.
int FakeLost(uint32_t* value, int)
{
    ++gLostCalls;
    *value = 40 + static_cast<uint32_t>(gLostCalls.load());
    return 0;
}
int FakeAp(int)
{
    ++gApCalls;
    return 0;
}

class QoSPass : public QoSTableTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first, as the passes run below need its table.
        QoSTableTest::SetUp();
        gNow = 1'700'000'000;
        gStatsCalls = gLostCalls = gApCalls = 0;
        gStatsFail = false;
        gNoPathStability = false;
        SetQoSManagerQueries({FakeStats, FakeLost, FakeAp});
        SetQoSDataTiming({.sleepMs = 1, .queueWaitMs = 0, .nowSeconds = Now});
        // Passes counted from here: the thread's counter starts with the thread.
        while (gLostCalls == 0) RunQoSDataPass();
        // The passes above ran a cycle and raised the counters, so they are cleared again: each
        // test starts right after a cycle with all counts at 0.
        gStatsCalls = gLostCalls = gApCalls = 0;
    }
    void TearDown() override
    {
        SetQoSManagerQueries({});
        SetQoSDataTiming({});
        QoSTableTest::TearDown();
    }
    // Passes until the next update cycle has run; their number.
    int PassesToNextCycle()
    {
        // The limit of 1000 passes makes a cycle that never comes show up as a wrong number and
        // not as a hanging test.
        const int before = gLostCalls;
        int passes = 0;
        while (gLostCalls == before && passes < 1000) {
            RunQoSDataPass();
            ++passes;
        }
        return passes;
    }
    static QoSNetworkStats Published()
    {
        QoSNetworkStats s{};
        GetNetworkStatistics(&s);
        return s;
    }
};

TEST_F(QoSPass, TheCycleRunsOnThe31stPassAndFetchesStatisticsEvery15Minutes)
{
    ASSERT_GE(Join(1), 0);
    // The set-up ended on a cycle, the first one, which only started the clock.
    EXPECT_EQ(Published().nLastNetStatsTime, static_cast<uint64_t>(gNow.load()));
    const uint64_t firstCycle = static_cast<uint64_t>(gNow.load());
    EXPECT_EQ(GetLastQoSUpdateTime(), firstCycle);

    EXPECT_EQ(PassesToNextCycle(), 31);
    EXPECT_EQ(gStatsCalls, 0) << "no fetch before 15 minutes";
    EXPECT_EQ(gApCalls, 1);
    EXPECT_EQ(Published().nLostUpstreamPackets, 41u) << "lost packets every cycle";

    // The limit is "more than 899 s" since the last fetch: at 899 nothing is asked, and the one
    // second added below makes it 900.
    gNow += 899;
    PassesToNextCycle();
    EXPECT_EQ(gStatsCalls, 0) << "899 s is not more than 899 s";
    gNow += 1;
    PassesToNextCycle();
    EXPECT_EQ(gStatsCalls, 1);
    const QoSNetworkStats s = Published();
    EXPECT_FLOAT_EQ(s.fNetReliability, 99.25f);
    EXPECT_EQ(s.nNetLatency, 640u);
    EXPECT_EQ(s.nLastNetStatsTime, firstCycle + 900);
    EXPECT_EQ(GetLastQoSUpdateTime(), firstCycle + 900);
    // An answer without path stability keeps the last one.
    gNoPathStability = true;
    // Counted from the fetch just made, not from the start, so another full 900 s are needed.
    gNow += 900;
    PassesToNextCycle();
    EXPECT_EQ(gStatsCalls, 2);
    EXPECT_FLOAT_EQ(Published().fNetPathStability, 88.5f);
    // The cycle rewrote the file with the new header.
    EXPECT_EQ(XPath("//NetLatency"), "0.640");
    // Four cycles have run since the set-up, one for each PassesToNextCycle call, so the value is
    // 40 + 4.
    EXPECT_EQ(XPath("//LostUpstreamPackets"), "44");
}

TEST_F(QoSPass, AFailingStatisticsQueryIsAskedAgainEveryCycle)
{
    const uint64_t started = Published().nLastNetStatsTime;
    gStatsFail = true;
    // Well past the limit, and the clock then stands still. A failed query leaves the time of the
    // last fetch alone, so the next cycle finds it due again; were the time moved on failure, the
    // second cycle would not ask.
    gNow += 5000;
    PassesToNextCycle();
    PassesToNextCycle();
    EXPECT_EQ(gStatsCalls, 2);
    EXPECT_EQ(Published().nLastNetStatsTime, started);
    EXPECT_FLOAT_EQ(Published().fNetReliability, 0.0f);
    gStatsFail = false;
    PassesToNextCycle();
    EXPECT_EQ(Published().nLastNetStatsTime, static_cast<uint64_t>(gNow.load()));
}

TEST_F(QoSPass, ReportsQueuedBeforeAWakeAreAllTakenInIt)
{
    ASSERT_EQ(PoolMgrCreateWiHartRequestPool(10), 0);
    ASSERT_GE(Join(1), 0);
    ASSERT_GE(Join(2), 0);
    PoolStatistics start{};
    PoolMgrGetStatistics(POOL_WIHART_REQUEST, &start);
    ASSERT_EQ(start.buffers, 10u);
    const std::string report = "<stdMoteReport><macAddr>" + Mac(1) +
                               "</macAddr><time>7</time><payload>030B0A00006400280102030405</payload></stdMoteReport>";
    for (int i = 0; i < 3; ++i) {
        // Each item carries its own pool buffer, and the thread's side gives it back after
        // decoding. The copy includes the closing zero, since the report is read as text.
        void* buffer = PoolMgrReserveWiHartRequestItem();
        ASSERT_NE(buffer, nullptr);
        std::memcpy(buffer, report.c_str(), report.size() + 1);
        QueueItem item{};
        item.queueStatus = QUEUE_STATUS_QOS_THREAD_DATA;
        item.wiHartData = buffer;
        ASSERT_EQ(EnqueueItemToQoSThread(&item), 1) << "reports are never duplicates of each other";
    }
    // The set-up's queue wait of 0 is replaced for this pass; one pass must then take all three
    // reports, not one per wake.
    SetQoSDataTiming({.sleepMs = 1, .queueWaitMs = 100, .nowSeconds = Now});
    RunQoSDataPass();
    EXPECT_EQ(QueueGetCount(QoSQueue()), 0);
    PoolStatistics after{};
    PoolMgrGetStatistics(POOL_WIHART_REQUEST, &after);
    EXPECT_EQ(after.currentlyReserved, start.currentlyReserved) << "every buffer went back";
    // The reserved count alone says only that nothing is still held; the freed count shows that
    // three buffers really went through.
    EXPECT_EQ(after.timesFreed, start.timesFreed + 3);
    EXPECT_EQ(ProcessQoSQueueItems(), -1) << "the queue is empty now";
    QoSDeviceData entry{};
    ASSERT_EQ(GetDeviceQoSDataFromTableByMac(Mac(1).c_str(), &entry), 0);
    EXPECT_EQ(entry.sHealthReport.nPacketsGenerated, 100) << "the reports were decoded";
    PoolMgrDestroyWiHartRequestPool();
}

TEST(QoSQueue, RefusedBeforeTheTableAndAfterItsFree)
{
    InitXmlParser();
    fnInitLogger();
    // The item carries no buffer, so none is left behind when the table is freed with the item
    // still queued.
    QueueItem item{};
    item.queueStatus = QUEUE_STATUS_QOS_THREAD_DATA;
    EXPECT_EQ(EnqueueItemToQoSThread(&item), 0);
    EXPECT_TRUE(ProgramLogHas("ERROR - Queue for QoS thread not created to process queued items"));
    ASSERT_EQ(AllocQoSDataTable(), 0);
    EXPECT_EQ(EnqueueItemToQoSThread(&item), 1);
    FreeQoSDataTable();
    // The queue lives as long as the table: after the free an item is refused as before the
    // allocation.
    EXPECT_EQ(EnqueueItemToQoSThread(&item), 0);
}

TEST(QoSThread, AStopRequestIdlesTheThreadUntilItsStopFunction)
{
    InitXmlParser();
    fnInitLogger();
    ASSERT_EQ(InitializeDatabase(), 0);
    SetQoSManagerQueries({FakeStats, FakeLost, FakeAp});
    SetQoSDataTiming({.sleepMs = 1, .queueWaitMs = 1, .nowSeconds = Now});
    ThreadData* slot = nullptr;
    ASSERT_EQ(CreateQoSDataThread(&slot), 0);
    ASSERT_NE(slot, nullptr);
    // Start-up to the set-up step: the thread registers the table itself.
    ASSERT_TRUE(testsupport::DriveWorkerToRun(slot));
    EXPECT_NE(QoSTable(), nullptr);
    // No fixture resets the counters here, so earlier tests may have raised them and only the
    // growth counts.
    const int lost = gLostCalls;
    ASSERT_TRUE(WaitFor([&] { return gLostCalls > lost; }, 10s)) << "an update cycle runs";

    RequestThreadState(slot, THREAD_STATE_SHUTDOWN);
    ASSERT_TRUE(WaitFor([&] { return GetThreadState(slot) == THREAD_STATE_SHUTDOWN; }, 10s));
    // The wake-up counter must go on rising in the shutdown state, which tells an idling thread
    // from one that hangs or has ended.
    const uint32_t passes = slot->numWakeUpFromSleep.load();
    ASSERT_TRUE(WaitFor([&] { return slot->numWakeUpFromSleep.load() > passes + 20; }, 10s));
    EXPECT_EQ(GetThreadState(slot), THREAD_STATE_SHUTDOWN) << "still idle, not exited";
    // The order matters: the stop function lets the idle thread leave, the test waits until it has
    // exited, and only then is it destroyed. Destroying also clears slot, whose address was given
    // at creation, so its state can't be read afterwards.
    StopQoSDataThread();
    ASSERT_TRUE(WaitFor([&] { return GetThreadState(slot) == THREAD_STATE_EXITED; }, 10s));
    DestroyQoSDataThread();
    EXPECT_EQ(slot, nullptr);
    EXPECT_TRUE(ProgramLogHas("\n QoS Data Exit \n"));
    ShutdownDatabase();
    EXPECT_EQ(QoSTable(), nullptr);
    // The hooks are changed only now that the thread using them is gone.
    SetQoSManagerQueries({});
    SetQoSDataTiming({});
}

}  // namespace
