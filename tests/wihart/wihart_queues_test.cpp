/*
 * Exercises how WirelessHART requests enter the three priority queues, how a repeated request
 * moves up from a lower queue or is refused, and how a failed one returns to its requester. Queues
 * and pools are real, while a recording router keeps the items that would reach a requester.
 * Ownership decides most checks: a post returning 1 takes both buffers, one returning 0 leaves
 * them with the caller, and a routed item leaves its requester buffer for the test to free. Posts
 * need initialised queues. The last test fills the queues and the Tx stack and reads their
 * watermarks from the log.
 */
#include "wihart/wihart_queues.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/pool.h"
#include "core/thread_data.h"
#include "tests/support/files.h"
#include "wihart/tx_stack.h"
#include "wihart/wihart_tx.h"

namespace {

std::vector<QueueItem> g_routed;
// Copies the item but frees nothing, so a test must free the clientItem of the entries it finds
// here before it checks the pool or clears the list.
void RecordRoute(const QueueItem* item) { g_routed.push_back(*item); }

uint32_t Reserved(PoolId pool)
{
    PoolStatistics stats{};
    PoolMgrGetStatistics(pool, &stats);
    return stats.currentlyReserved;
}

// Gives each test empty pools, queues and a recording router. TearDown does not count buffers, so
// a test that cares about leaks reads Reserved() itself.
class WiHartQueuesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(PoolMgrCreateWiHartRequestPool(600), 0);
        ASSERT_EQ(PoolMgrCreateHartIpMsgPool(20), 0);
        ASSERT_EQ(PoolMgrCreateWiHartResponsePool(4), 0);
        ASSERT_EQ(InitWiHartTxQueues(&txSlot_), 0);
        ASSERT_NE(txSlot_, nullptr);
        g_routed.clear();
        SetWiHartRequestRouter(RecordRoute);
    }
    void TearDown() override
    {
        SetWiHartRequestRouter(nullptr);
        DestroyWiHartTxQueues(&txSlot_);
        // Destroying the queues also clears the slot, so no pointer to freed thread data remains.
        EXPECT_EQ(txSlot_, nullptr);
        PoolMgrDestroyWiHartRequestPool();
        PoolMgrDestroyHartIpMsgPool();
        PoolMgrDestroyWiHartResponsePool();
    }

    // A HART-IP request with both buffers, as a session posts it.
    QueueItem Request(uint32_t client, uint8_t slave, int32_t cmd, uint16_t flags = kHartIpRequestFlags)
    {
        QueueItem item;
        QueueItemInit(&item, client, 7, slave, QUEUE_STATUS_UNKNOWN, PoolMgrReserveHartIpMsgItem(),
                      PoolMgrReserveWiHartRequestItem(), cmd, "00-1B-1E-F9-00-00-00-02");
        item.flags = flags;
        return item;
    }
    // Gives back both buffers of a request the test owns: one that was refused, or one taken out
    // of a queue.
    static void Release(QueueItem& item)
    {
        PoolMgrFreeWiHartRequestItem(&item.wiHartData);
        PoolMgrFreeHartIpMsgItem(&item.clientItem);
    }
    void DrainAll()
    {
        // Relies on the priorities being consecutive from HIGH to LOW.
        for (int p = WIHART_PRIORITY_HIGH; p <= WIHART_PRIORITY_LOW; ++p) {
            QueueItem out;
            while (QueueDequeue(GetWiHartTxQueue(p), &out) == 1) Release(out);
        }
    }
    static int Count(int priority) { return QueueGetCount(GetWiHartTxQueue(priority)); }

    ThreadData* txSlot_ = nullptr;
};

using PostFunc = int (*)(const QueueItem*);
// Indexed by priority, with HIGH, MED and LOW at 1, 2 and 3; index 0 is no priority and must not
// be called.
constexpr PostFunc kPost[4] = {nullptr, PostToWiHartHighPriorityQueue, PostToWiHartMediumPriorityQueue,
                               PostToWiHartLowPriorityQueue};

// The bump decision: where the same request already waits, where it is
// posted again, and what the three queues hold afterwards.
struct BumpCase {
    const char* name;
    std::vector<int> waitsIn;  // priorities, posted in this order
    int target;
    // 1 when the queue took the request, 0 when it was refused because it already waits at the
    // same or a higher priority.
    int result;
    int high, med, low;  // counts after the post
    int bumped;          // old entries ended with QUEUE_BUMP_PRIORITY
};

// A repeat may move a request up but not down or sideways. For "LOW to MED" the LOW entry is taken
// out and ended, so LOW holds 0, MED holds 1 and one old entry is routed. For "twice MED" the post
// is refused and the first entry stays.
const BumpCase kBumpCases[] = {
    {"fresh HIGH", {}, WIHART_PRIORITY_HIGH, 1, 1, 0, 0, 0},
    {"twice MED", {WIHART_PRIORITY_MED}, WIHART_PRIORITY_MED, 0, 0, 1, 0, 0},
    {"MED to HIGH", {WIHART_PRIORITY_MED}, WIHART_PRIORITY_HIGH, 1, 1, 0, 0, 1},
    {"LOW to HIGH", {WIHART_PRIORITY_LOW}, WIHART_PRIORITY_HIGH, 1, 1, 0, 0, 1},
    {"LOW to MED", {WIHART_PRIORITY_LOW}, WIHART_PRIORITY_MED, 1, 0, 1, 0, 1},
    {"HIGH then MED refused", {WIHART_PRIORITY_HIGH}, WIHART_PRIORITY_MED, 0, 1, 0, 0, 0},
    {"HIGH then LOW refused", {WIHART_PRIORITY_HIGH}, WIHART_PRIORITY_LOW, 0, 1, 0, 0, 0},
    {"MED then LOW refused", {WIHART_PRIORITY_MED}, WIHART_PRIORITY_LOW, 0, 0, 1, 0, 0},
    // MED and LOW may both hold it (a MED post beside LOW moves LOW up first,
    // so the LOW entry is made after): a HIGH post moves only MED.
    {"MED and LOW, post HIGH", {WIHART_PRIORITY_MED, WIHART_PRIORITY_LOW}, WIHART_PRIORITY_HIGH, 1, 1, 0, 1, 1},
};

// Runs each row from empty queues to empty queues, so a leak shows up in the row that caused it.
TEST_F(WiHartQueuesTest, BumpDecisionTable)
{
    for (const BumpCase& c : kBumpCases) {
        SCOPED_TRACE(c.name);
        g_routed.clear();
        for (int p : c.waitsIn) {
            QueueItem earlier = Request(10, 5, 3);
            // The LOW entry beside a MED one can only be placed directly.
            const int taken = (p == WIHART_PRIORITY_LOW && !c.waitsIn.empty() && c.waitsIn[0] == WIHART_PRIORITY_MED)
                                  ? QueueEnqueue(GetWiHartTxLowQueue(), earlier)
                                  : kPost[p](&earlier);
            ASSERT_EQ(taken, 1);
        }
        // Same requester, slave and command as the waiting entry, but with buffers of its own, so
        // old and new can be told apart in the pool counts.
        QueueItem again = Request(10, 5, 3);
        const int result = kPost[c.target](&again);
        EXPECT_EQ(result, c.result);
        if (result == 0) Release(again);  // refused: still ours
        EXPECT_EQ(Count(WIHART_PRIORITY_HIGH), c.high);
        EXPECT_EQ(Count(WIHART_PRIORITY_MED), c.med);
        EXPECT_EQ(Count(WIHART_PRIORITY_LOW), c.low);
        // Fatal on a mismatch, because the loop below frees one requester buffer for each routed
        // entry.
        ASSERT_EQ(static_cast<int>(g_routed.size()), c.bumped);
        for (QueueItem& old : g_routed) {
            EXPECT_EQ(old.queueStatus, QUEUE_BUMP_PRIORITY);
            EXPECT_EQ(old.wiHartData, nullptr) << "the old request data is freed";
            PoolMgrFreeHartIpMsgItem(&old.clientItem);  // the requester's part
        }
        DrainAll();
        EXPECT_EQ(Reserved(POOL_WIHART_REQUEST), 0u);
        EXPECT_EQ(Reserved(POOL_HARTIP_MSG), 0u);
    }
}

TEST_F(WiHartQueuesTest, BumpedRequestWithoutReportFlagIsReleasedNotRouted)
{
    // Flags of 0 mean that the requester wants no report. The replaced entry then has no one to
    // free its requester buffer, so the queue code must release both.
    QueueItem low = Request(10, 5, 3, 0);
    ASSERT_EQ(PostToWiHartLowPriorityQueue(&low), 1);
    QueueItem high = Request(10, 5, 3);
    ASSERT_EQ(PostToWiHartHighPriorityQueue(&high), 1);
    EXPECT_TRUE(g_routed.empty());
    EXPECT_EQ(Reserved(POOL_WIHART_REQUEST), 1u) << "only the new request's data is held";
    EXPECT_EQ(Reserved(POOL_HARTIP_MSG), 1u);
    DrainAll();
}

// The search takes entries from the front and appends those that do not match. With slaves 1, 2,
// 3, 4 waiting and 3 wanted, 1 and 2 go to the back and 3 is removed, which leaves 4, 1, 2. The
// order among the waiting requests therefore changes.
TEST_F(WiHartQueuesTest, MoveRotatesTheLowerQueue)
{
    QueueItem r[4] = {Request(10, 1, 3), Request(10, 2, 3), Request(10, 3, 3), Request(10, 4, 3)};
    for (QueueItem& item : r) ASSERT_EQ(PostToWiHartLowPriorityQueue(&item), 1);
    QueueItem again = Request(10, 3, 3);
    ASSERT_EQ(PostToWiHartHighPriorityQueue(&again), 1);
    std::vector<int> order;
    QueueItem out;
    while (QueueDequeue(GetWiHartTxLowQueue(), &out) == 1) {
        order.push_back(out.slaveId);
        Release(out);
    }
    EXPECT_EQ(order, (std::vector<int>{4, 1, 2}));
    ASSERT_EQ(g_routed.size(), 1u);
    PoolMgrFreeHartIpMsgItem(&g_routed[0].clientItem);
    DrainAll();
}

TEST_F(WiHartQueuesTest, RepostWithTheSameRequesterBufferKeepsIt)
{
    QueueItem low = Request(10, 5, 3);
    ASSERT_EQ(PostToWiHartLowPriorityQueue(&low), 1);
    QueueItem high = Request(10, 5, 3);
    // The buffer Request() reserved is returned first, or it would be lost when the pointer is
    // overwritten.
    PoolMgrFreeHartIpMsgItem(&high.clientItem);
    high.clientItem = low.clientItem;  // the same buffer, as a delayed-response re-post brings it
    ASSERT_EQ(PostToWiHartHighPriorityQueue(&high), 1);
    EXPECT_TRUE(g_routed.empty()) << "the shared buffer is neither routed nor released";
    EXPECT_EQ(Reserved(POOL_HARTIP_MSG), 1u);
    EXPECT_EQ(Reserved(POOL_WIHART_REQUEST), 1u) << "the old request data was freed";
    QueueItem out;
    ASSERT_EQ(QueueDequeue(GetWiHartTxHighQueue(), &out), 1);
    EXPECT_EQ(out.clientItem, low.clientItem);
    // Old and new entry shared one requester buffer, so it is released once, through the surviving
    // item.
    Release(out);
}

TEST_F(WiHartQueuesTest, RefusedPostLeavesBuffersWithTheCaller)
{
    QueueItem first = Request(10, 5, 3);
    ASSERT_EQ(PostToWiHartHighPriorityQueue(&first), 1);
    const uint32_t before = Reserved(POOL_WIHART_REQUEST);
    QueueItem second = Request(10, 5, 3);
    // A pattern in the whole block makes a release or reuse by the refused post visible; byte 750
    // is sampled below.
    std::memset(second.wiHartData, 0xA5, kWiHartRequestItemBytes);
    EXPECT_EQ(PostToWiHartMediumPriorityQueue(&second), 0);
    EXPECT_EQ(Reserved(POOL_WIHART_REQUEST), before + 1);
    EXPECT_EQ(static_cast<uint8_t*>(second.wiHartData)[750], 0xA5) << "still ours and untouched";
    Release(second);
    DrainAll();
    EXPECT_EQ(Reserved(POOL_WIHART_REQUEST), 0u);
}

// Slave and command are equal and only the client differs, so the client belongs to what makes two
// requests the same.
TEST_F(WiHartQueuesTest, OtherRequestersAreNotDuplicates)
{
    QueueItem a = Request(10, 5, 3);
    QueueItem b = Request(11, 5, 3);
    EXPECT_EQ(PostToWiHartMediumPriorityQueue(&a), 1);
    EXPECT_EQ(PostToWiHartMediumPriorityQueue(&b), 1);
    EXPECT_EQ(Count(WIHART_PRIORITY_MED), 2);
    DrainAll();
}

// The wait is on the HIGH queue even after a LOW post, because a waking post signals there
// whichever queue it fills. A post that moves a waiting request up does not signal, although the
// same function wakes for a new request.
TEST_F(WiHartQueuesTest, WakeOnlyForWakingPosts)
{
    struct Case {
        const char* name;
        int (*post)(const QueueItem*);
        bool bumpFirst;
        int wait;
    };
    const Case cases[] = {
        {"wake post", PostToWiHartLowPriorityQueue, false, OS_SEM_WAIT_TAKEN},
        {"no-wake post", PostToWiHartMediumPriorityQueueNoWake, false, OS_SEM_WAIT_TIMEOUT},
        {"bump", PostToWiHartHighPriorityQueue, true, OS_SEM_WAIT_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.bumpFirst) {
            QueueItem low = Request(10, 9, 3);
            // Posted without a wake, since a signal left over from here would make the bump look
            // like a waking post.
            ASSERT_EQ(PostToWiHartLowPriorityQueueNoWake(&low), 1);
        }
        QueueItem item = Request(10, 9, 3);
        ASSERT_EQ(c.post(&item), 1);
        EXPECT_EQ(QueueWait(GetWiHartTxHighQueue(), 20), c.wait);
        for (QueueItem& old : g_routed) PoolMgrFreeHartIpMsgItem(&old.clientItem);
        g_routed.clear();
        DrainAll();
    }
}

TEST_F(WiHartQueuesTest, FullQueueRefusesThe250th)
{
    for (int i = 0; i < kQueueMaxItems; ++i) {
        QueueItem item;
        // Each item has its own command number, so none is refused as a repeat. Without buffers
        // there is nothing to release at the end.
        QueueItemInit(&item, QUEUE_CLIENT_PERIODIC, 0, 1, QUEUE_STATUS_UNKNOWN, nullptr, nullptr, i, "");
        ASSERT_EQ(PostToWiHartLowPriorityQueue(&item), 1) << i;
    }
    QueueItem extra = Request(10, 1, 3);
    // The queue already holds kQueueMaxItems, so this post is refused and its buffers stay with
    // the test.
    EXPECT_EQ(PostToWiHartLowPriorityQueue(&extra), 0);
    Release(extra);
    EXPECT_EQ(Count(WIHART_PRIORITY_LOW), kQueueMaxItems);
}

TEST_F(WiHartQueuesTest, FlagsOfAWaitingRequest)
{
    QueueItem item = Request(10, 5, 3, 0);
    ASSERT_EQ(PostToWiHartMediumPriorityQueue(&item), 1);
    QueueItem key = item;
    // With 1 the given flags are added and with 0 they are removed. Two are added here and one is
    // taken away next, which leaves QUEUE_FLAG_PASS_DELAYED_RESPONSE alone.
    EXPECT_EQ(UpdateQueuedWiHartRequestFlags(&key, 1, QUEUE_FLAG_PASS_DELAYED_RESPONSE | QUEUE_FLAG_REPORT_FAILURE), 1);
    EXPECT_EQ(UpdateQueuedWiHartRequestFlags(&key, 0, QUEUE_FLAG_REPORT_FAILURE), 1);
    // The command is part of the match, so the changed key finds no waiting request and the call
    // returns 0.
    key.hartCmd = 48;
    EXPECT_EQ(UpdateQueuedWiHartRequestFlags(&key, 1, QUEUE_FLAG_REPORT_FAILURE), 0);
    QueueItem out;
    ASSERT_EQ(QueueDequeue(GetWiHartTxMedQueue(), &out), 1);
    EXPECT_EQ(out.flags, QUEUE_FLAG_PASS_DELAYED_RESPONSE);
    Release(out);
}

// The command a failed request is reported under.
struct FailCase {
    int32_t hartCmd;
    uint8_t byte9;
    uint8_t byte11, byte12;
    int32_t reported;
};

// A plain command is reported as it is, and the data bytes are ignored. For 77 the requester's
// command is in byte 9, except that 31 there points to a 16-bit command in bytes 11 and 12, high
// byte first: 0x03 0x0A is 3 * 256 + 10 = 778.
const FailCase kFailCases[] = {
    {3, 0, 0, 0, 3},
    {77, 3, 0, 0, 3},
    {77, 31, 0x03, 0x0A, 778},  // extended command inside the wrapper
    {77, 31, 0x00, 0x1F, 31},
};

TEST_F(WiHartQueuesTest, FailReportsTheRequestersOwnCommand)
{
    for (const FailCase& c : kFailCases) {
        SCOPED_TRACE(c.reported);
        g_routed.clear();
        QueueItem item = Request(10, 5, c.hartCmd);
        uint8_t* data = static_cast<uint8_t*>(item.wiHartData);
        data[9] = c.byte9;
        data[11] = c.byte11;
        data[12] = c.byte12;
        // Frees the request data and clears the pointer, then routes the item, so the requester
        // buffer is all that is left to free.
        FailWiHartRequest(&item, QUEUE_STATUS_SEND_FAILURE, "\ntest failure\n");
        EXPECT_EQ(item.wiHartData, nullptr);
        ASSERT_EQ(g_routed.size(), 1u);
        EXPECT_EQ(g_routed[0].hartCmd, c.reported);
        EXPECT_EQ(g_routed[0].queueStatus, QUEUE_STATUS_SEND_FAILURE);
        PoolMgrFreeHartIpMsgItem(&g_routed[0].clientItem);
    }
    EXPECT_EQ(Reserved(POOL_WIHART_REQUEST), 0u);
}

// With no router nobody can take the item over, so the requester buffer is released along with the
// request data.
TEST_F(WiHartQueuesTest, WithoutRouterAFailedRequestReleasesEverything)
{
    SetWiHartRequestRouter(nullptr);
    QueueItem item = Request(10, 5, 3);
    FailWiHartRequest(&item, QUEUE_WIHART_TX_FAILURE, "\nno router\n");
    EXPECT_EQ(Reserved(POOL_WIHART_REQUEST), 0u);
    EXPECT_EQ(Reserved(POOL_HARTIP_MSG), 0u);
}

TEST(WiHartQueuesLife, PostsAreRefusedBeforeInitAndAfterDestroy)
{
    QueueItem item;
    // Null buffers, so the refused posts leave nothing behind to free.
    QueueItemInit(&item, QUEUE_CLIENT_PERIODIC, 0, 1, QUEUE_STATUS_UNKNOWN, nullptr, nullptr, 3, "");
    EXPECT_EQ(PostToWiHartHighPriorityQueue(&item), 0);
    ThreadData* slot = nullptr;
    ASSERT_EQ(InitWiHartTxQueues(&slot), 0);
    EXPECT_EQ(GetWiHartTxThreadData(), slot);
    // A second init is refused while the first set of queues lives; replacing them would lose the
    // waiting requests.
    EXPECT_EQ(InitWiHartTxQueues(&slot), -1);
    DestroyWiHartTxQueues(&slot);
    EXPECT_EQ(PostToWiHartLowPriorityQueue(&item), 0);
    EXPECT_EQ(GetWiHartTxThreadData(), nullptr);
}

}  // namespace

namespace {

// The statistics dump shows how full each WiHart queue and the Tx stack have
// been, each by its own watermark.
TEST(WiHartWatermarks, StatisticsDumpShowsEachQueueAndTheTxStack)
{
    ASSERT_EQ(fnInitLogger(), 0);
    // Uses the thread table's own slot and not a local one, because the dump receives no queues
    // and has to find them itself.
    ThreadData** txSlot = GetThreadTableSlot(THREAD_SLOT_WIHART_TX);
    ASSERT_EQ(InitWiHartTxQueues(txSlot), 0);
    ASSERT_EQ(TxStackCreate(), 0);
    struct Fill {
        int priority;
        int requests;
        int percent;  // of the 250 slots of a queue
    };
    // The percentages follow from the 250 slots: 25 / 250 = 10 %, 50 / 250 = 20 % and 75 / 250 =
    // 30 %. They differ so that a queue showing another one's watermark is noticed.
    const Fill fills[] = {{WIHART_PRIORITY_HIGH, 25, 10}, {WIHART_PRIORITY_MED, 50, 20}, {WIHART_PRIORITY_LOW, 75, 30}};
    for (const Fill& f : fills) {
        for (int i = 0; i < f.requests; ++i) {
            QueueItem item;
            // Commands start at priority * 100: 100 to 124, 200 to 249 and 300 to 374. No command
            // occurs twice, so no post is refused or moves an entry to another queue and changes
            // the fill.
            QueueItemInit(&item, HARTIP_CLIENT_MIN, 7, 3, QUEUE_STATUS_UNKNOWN, nullptr, nullptr, f.priority * 100 + i,
                          "00-1B-1E-F9-00-00-00-02");
            ASSERT_EQ(kPost[f.priority](&item), 1);
        }
    }
    constexpr int kOutstanding = 20;  // of 80 entries: 25 %
    for (int i = 0; i < kOutstanding; ++i) {
        QueueItem item;
        QueueItemInit(&item, HARTIP_CLIENT_MIN, 7, 3, QUEUE_STATUS_UNKNOWN, nullptr, nullptr, 1000 + i,
                      "00-1B-1E-F9-00-00-00-02");
        const TxStackItem entry = TxStackItemFromQueueItem(&item);
        ASSERT_EQ(TxStackPush(&entry), 1);
    }

    DumpThreadCommunicationStats(99);
    // The logger is closed before the file is read, so that the dump is complete on disk.
    fnCloseLogger();
    const std::string log = testsupport::ReadFile("/usr/tolqlog/logtolq.0");
    size_t at = 0;
    for (const std::string expected :
         {"WiHart Tx (HIGH Queue) Thread", "qWatermarkPrcnt    = 10 ", "WiHart Tx (MED Queue) Thread",
          "qWatermarkPrcnt    = 20 ", "WiHart Tx (LOW Queue) Thread", "qWatermarkPrcnt    = 30 ",
          "Communication Stats Dump for:   Tx Stack \n", "Stat WatermarkPrcnt    = 25 \n"}) {
        // Each search starts where the last text was found, so a percentage has to follow the
        // title of its own queue.
        at = log.find(expected, at);
        ASSERT_NE(at, std::string::npos) << expected << "\n" << log;
    }
    TxStackClear();
    TxStackDestroy();
    for (int p = WIHART_PRIORITY_HIGH; p <= WIHART_PRIORITY_LOW; ++p) {
        // These items carry no buffers, so taking them out is enough.
        QueueItem out;
        while (QueueDequeue(GetWiHartTxQueue(p), &out) == 1) {
        }
    }
    DestroyWiHartTxQueues(txSlot);
}

}  // namespace
