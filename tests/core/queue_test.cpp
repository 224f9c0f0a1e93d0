/*
 * Drives the bounded queue through its C-style calls, from capacity, duplicate refusal and
 * ordering to wake-ups and several producers at once. The fixture gives each of its tests a fresh
 * queue, one helper builds the items, and the calls answer 1 for taken or found and 0 for refused
 * or empty. Calls take the address of the queue pointer, which lets destroy set it to null. Two
 * rules shape the test data: items that must be accepted together need different client, slave or
 * command values, unless the duplicate check is left out, and a wake stays pending until a wait
 * takes it, so wake tests must account for earlier posts.
 */
#include "core/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/os.h"

namespace {

// Sets the three values that form the duplicate key (client, low byte of the slave address,
// command) and passes zero or null for the arguments these tests do not vary. The status matters
// to the key in one case: QUEUE_STATUS_QOS_THREAD_DATA keeps an item from matching at all.
QueueItem MakeItem(uint32_t clientId, uint32_t slaveId, int32_t hartCmd,
                   QueueStatus status = QUEUE_STATUS_UNKNOWN, const char* mac = nullptr)
{
    QueueItem item;
    QueueItemInit(&item, clientId, 0, slaveId, status, nullptr, nullptr, hartCmd, mac);
    return item;
}

// A new queue per test also means a watermark and a wake count that start afresh, so no test
// depends on what another one posted.
class QueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        queue_ = QueueCreate();
        // A fatal failure here makes GoogleTest skip the test body, so the tests can use queue_
        // without checking it again.
        ASSERT_NE(queue_, nullptr);
    }
    void TearDown() override
    {
        // Destroy gets the address of the member, not its value, because it must also clear the
        // caller's pointer.
        QueueDestroy(&queue_);
        EXPECT_EQ(queue_, nullptr);
    }

    Queue* queue_ = nullptr;
};

// Uses the loop index as the command so that no two items share a key. A refusal can then only
// come from the limit, not from the duplicate rule.
TEST_F(QueueTest, HoldsAtMost249Items)
{
    for (int i = 0; i < kQueueMaxItems; ++i) {
        ASSERT_EQ(QueueEnqueue(&queue_, MakeItem(QUEUE_CLIENT_PERIODIC, 7, i)), 1) << "item " << i;
        // The full flag has to flip exactly with the last accepted item: 0 after item 247, 1 after
        // item 248.
        ASSERT_EQ(QueueIsFull(&queue_), i == kQueueMaxItems - 1 ? 1 : 0) << "after item " << i;
    }
    // Commands 1000 to 1002 are not in the queue, so these three refusals are about room. The last
    // one passes no check function, which turns off the duplicate test but not the limit.
    EXPECT_EQ(QueueEnqueue(&queue_, MakeItem(QUEUE_CLIENT_PERIODIC, 7, 1000)), 0);
    EXPECT_EQ(QueueEnqueueNoWake(&queue_, MakeItem(QUEUE_CLIENT_PERIODIC, 7, 1001)), 0);
    const QueueItem unchecked = MakeItem(1, 7, 1002);
    EXPECT_EQ(QueueEnqueueItem(&queue_, &unchecked, nullptr), 0);
    EXPECT_EQ(QueueGetCount(&queue_), 249);
    // Integer division drops the fraction of 99.6. As the queue refuses its 250th item, a full
    // queue reads 99, not 100.
    EXPECT_EQ(QueueGetWatermark(&queue_), 99);  // 249 * 100 / 250

    QueueItem out;
    ASSERT_EQ(QueueDequeue(&queue_, &out), 1);
    EXPECT_EQ(out.hartCmd, 0);
    EXPECT_EQ(QueueIsFull(&queue_), 0);
    // Command 1000 was refused above and is accepted now, so a refused post leaves nothing behind
    // that would later count as a duplicate.
    EXPECT_EQ(QueueEnqueue(&queue_, MakeItem(QUEUE_CLIENT_PERIODIC, 7, 1000)), 1);
}

// secondTaken is both the expected answer of the second post and the number it adds to the count,
// which is why it is an int of 0 or 1 and not a bool.
struct DuplicateCase {
    const char* name;
    QueueItem first;
    QueueItem second;
    int secondTaken;
};

// GoogleTest finds this by argument-dependent lookup. Without it, a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const DuplicateCase& c, std::ostream* os) { *os << c.name; }

class QueueDuplicateTest : public QueueTest, public ::testing::WithParamInterface<DuplicateCase> {};

// The lookup has to come before the second post, since an accepted second item could afterwards
// match itself. For OtherCommand the lookup gives 0, the post 1 and the count 2; for
// SameClientSlaveCommand they are 1, 0 and 1.
TEST_P(QueueDuplicateTest, AppliesTheDuplicateKey)
{
    const DuplicateCase& c = GetParam();
    ASSERT_EQ(QueueEnqueue(&queue_, c.first), 1);
    EXPECT_EQ(QueueContainsItem(&queue_, &c.second), c.secondTaken == 1 ? 0 : 1);
    EXPECT_EQ(QueueEnqueue(&queue_, c.second), c.secondTaken);
    EXPECT_EQ(QueueGetCount(&queue_), 1 + c.secondTaken);
}

// The cases start from client 1, slave 5, command 3 and change one thing at a time, so a failure
// points at the part of the key that broke. The lambda turns the case name into the test name, so
// names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueueDuplicateTest,
    ::testing::Values(
        DuplicateCase{"SameClientSlaveCommand", MakeItem(1, 5, 3), MakeItem(1, 5, 3), 0},
        DuplicateCase{"OtherCommand", MakeItem(1, 5, 3), MakeItem(1, 5, 9), 1},
        DuplicateCase{"OtherClient", MakeItem(1, 5, 3), MakeItem(10, 5, 3), 1},
        DuplicateCase{"OtherSlave", MakeItem(1, 5, 3), MakeItem(1, 6, 3), 1},
        DuplicateCase{"MacAndStatusDoNotMatter",
                      MakeItem(1, 5, 3, QUEUE_STATUS_UNKNOWN, "00-1B-1E-00-00-00-00-01"),
                      MakeItem(1, 5, 3, QUEUE_STATUS_DATA_STALE, "00-1B-1E-00-00-00-00-02"), 0},
        DuplicateCase{"QosDataNeverDuplicate", MakeItem(1, 5, 3, QUEUE_STATUS_QOS_THREAD_DATA),
                      MakeItem(1, 5, 3, QUEUE_STATUS_QOS_THREAD_DATA), 1},
        // Only the low byte is the key: slave address 0x105 is slave id 5.
        DuplicateCase{"SlaveIdLowByte", MakeItem(1, 5, 3), MakeItem(1, 0x105, 3), 0}),
    [](const ::testing::TestParamInfo<DuplicateCase>& info) { return std::string(info.param.name); });

// The duplicate rule looks only at items still queued. Once the first one is taken out, the same
// request may be posted again, which a client that repeats its requests depends on.
TEST_F(QueueTest, DuplicateIsTakenAgainOnceTheFirstLeft)
{
    ASSERT_EQ(QueueEnqueue(&queue_, MakeItem(1, 5, 3)), 1);
    QueueItem out;
    ASSERT_EQ(QueueDequeue(&queue_, &out), 1);
    EXPECT_EQ(QueueEnqueue(&queue_, MakeItem(1, 5, 3)), 1);
}

// Both refused posts differ from the queued item in status alone, so the status number in the
// trace tells which of the two calls wrote it.
TEST_F(QueueTest, RefusedDuplicateIsTracedInSection32)
{
    ASSERT_EQ(QueueEnqueue(&queue_, MakeItem(1, 5, 3)), 1);
    // The trace is expected while the section is set to 0. The setting does not belong to the
    // queue and would outlive this test, so it is set to 1 as soon as the output has been
    // captured.
    ASSERT_EQ(SetDebugSection(32, 0), 1);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(QueueEnqueue(&queue_, MakeItem(1, 5, 3, QUEUE_STATUS_DATA_STALE)), 0);
    EXPECT_EQ(QueueEnqueueNoWake(&queue_, MakeItem(1, 5, 3, QUEUE_STATUS_DIRECT_READ)), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    SetDebugSection(32, 1);
    // The number is the status of the refused item, not of the one already queued, which has
    // QUEUE_STATUS_UNKNOWN.
    EXPECT_NE(out.find("Enqueuing failure for item w queue status = 8"), std::string::npos) << out;
    EXPECT_EQ(out.find("queue status = 10"), std::string::npos) << "the no-wake variant writes no trace";
}

// The duplicate check is an argument of the post: null takes the same item twice, while
// QueueContainsItem refuses it. The rule therefore holds per call, and a queue may contain equal
// items if some caller posts without the check.
TEST_F(QueueTest, NoCheckTakesDuplicates)
{
    const QueueItem item = MakeItem(10, 5, 3);
    EXPECT_EQ(QueueEnqueueItem(&queue_, &item, nullptr), 1);
    EXPECT_EQ(QueueEnqueueItem(&queue_, &item, nullptr), 1);
    EXPECT_EQ(QueueEnqueueItemNoWake(&queue_, &item, QueueContainsItem), 0);
    EXPECT_EQ(QueueGetCount(&queue_), 2);
}

TEST_F(QueueTest, KeepsOrderThroughWrapAround)
{
    // A backlog of 10 so that head and tail both pass slot 249 several times.
    uint32_t next = 0;
    // next numbers the posts and expected the takes. The number travels in callBackId, and in the
    // command too, so that the duplicate rule does not refuse an item.
    uint32_t expected = 0;
    for (int i = 0; i < 10; ++i, ++next) {
        QueueItem item = MakeItem(1, 1, static_cast<int32_t>(next));
        item.callBackId = next;
        ASSERT_EQ(QueueEnqueue(&queue_, item), 1);
    }
    // Even passes post and odd ones take, so the backlog moves between 10 and 11 and the queue is
    // not empty while its ends advance. After 300 passes, 160 items were posted and 150 taken.
    for (int op = 0; op < 300; ++op) {
        if (op % 2 == 0) {
            QueueItem item = MakeItem(1, 1, static_cast<int32_t>(next));
            item.callBackId = next++;
            ASSERT_EQ(QueueEnqueue(&queue_, item), 1) << "op " << op;
        } else {
            QueueItem out;
            ASSERT_EQ(QueueDequeue(&queue_, &out), 1) << "op " << op;
            ASSERT_EQ(out.callBackId, expected++) << "op " << op;
        }
    }
    // The first round drains 210 items, the backlog of 10 and its own 200, and the next two 200
    // each, all below the limit of 249. That makes 760 posts in total, enough to carry the tail
    // past the last of 250 slots three times.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 200; ++i) {
            QueueItem item = MakeItem(2, 1, static_cast<int32_t>(next));
            item.callBackId = next++;
            ASSERT_EQ(QueueEnqueue(&queue_, item), 1);
        }
        QueueItem out;
        while (QueueDequeue(&queue_, &out) == 1) ASSERT_EQ(out.callBackId, expected++);
    }
    EXPECT_EQ(expected, next);
    EXPECT_EQ(QueueIsEmpty(&queue_), 1);
}

// The watermark is the highest fill seen, in percent of 250 slots: 125 items give 50. It stays at
// 50 after the drain, and the one item posted afterwards, which alone would give 0, does not lower
// it.
TEST_F(QueueTest, WatermarkStaysAfterDequeue)
{
    for (int i = 0; i < 125; ++i) ASSERT_EQ(QueueEnqueue(&queue_, MakeItem(1, 2, i)), 1);
    EXPECT_EQ(QueueGetWatermark(&queue_), 50);
    QueueItem out;
    for (int i = 0; i < 125; ++i) ASSERT_EQ(QueueDequeue(&queue_, &out), 1);
    EXPECT_EQ(QueueIsEmpty(&queue_), 1);
    EXPECT_EQ(QueueGetWatermark(&queue_), 50);
    ASSERT_EQ(QueueEnqueue(&queue_, MakeItem(1, 2, 0)), 1);
    EXPECT_EQ(QueueGetWatermark(&queue_), 50);
}

// Callers may rely on their item being unchanged when the answer is 0. The pattern 0x5A would show
// a partial write or a clearing of the output.
TEST_F(QueueTest, DequeueAndPeekOnEmptyLeaveOutUntouched)
{
    QueueItem out;
    std::memset(&out, 0x5A, sizeof out);
    QueueItem before;
    // Copies bytes instead of assigning, so that padding also agrees and the memcmp below compares
    // like with like.
    std::memcpy(&before, &out, sizeof out);
    EXPECT_EQ(QueueDequeue(&queue_, &out), 0);
    EXPECT_EQ(QueuePeek(&queue_, &out), 0);
    EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0);
}

// Two items are queued so that the test also shows which one peek reads: the oldest, the same one
// the next dequeue hands out.
TEST_F(QueueTest, PeekLeavesTheItemQueued)
{
    ASSERT_EQ(QueueEnqueue(&queue_, MakeItem(1, 5, 3)), 1);
    ASSERT_EQ(QueueEnqueue(&queue_, MakeItem(1, 5, 4)), 1);
    QueueItem out{};
    ASSERT_EQ(QueuePeek(&queue_, &out), 1);
    EXPECT_EQ(out.hartCmd, 3);
    EXPECT_EQ(QueueGetCount(&queue_), 2);
    ASSERT_EQ(QueueDequeue(&queue_, &out), 1);
    EXPECT_EQ(out.hartCmd, 3);
}

TEST_F(QueueTest, ItemsAreCopiedWhole)
{
    int clientBuffer = 0;
    int data = 0;
    QueueItem item;
    // The values are chosen to show narrowing. The address 0x1FE needs more than 8 bits and the
    // time stamp below more than 32, so a field copied through a smaller type would come out
    // changed.
    QueueItemInit(&item, 1234, 17, 0x1FE, QUEUE_STATUS_DIRECT_READ, &clientBuffer, &data, 65535,
                  "00-1B-1E-26-00-00-00-07");
    item.callBackId = 99;
    item.timeStampMs = 0x123456789ull;
    item.rawForward = 1;
    item.gatewayMapItem = 1;
    const uint8_t uid[5] = {1, 2, 3, 4, 5};
    std::memcpy(item.uniqueId, uid, sizeof uid);
    QueueItemSetFlags(&item, kHartIpRequestFlags, 1);
    ASSERT_EQ(QueueEnqueue(&queue_, item), 1);
    QueueItem out;
    ASSERT_EQ(QueueDequeue(&queue_, &out), 1);
    EXPECT_EQ(std::memcmp(&out, &item, sizeof out), 0);
    EXPECT_EQ(out.slaveAddress, 0x1FEu);
    // The slave id is the low byte of the address, 0x1FE & 0xFF = 0xFE, while slaveAddress keeps
    // the full value.
    EXPECT_EQ(out.slaveId, 0xFE);
    // The two pointers come out as they went in: the queue carries the address, not the data
    // behind it. Whoever posts must keep that data alive until the consumer is done with it.
    EXPECT_EQ(out.clientItem, &clientBuffer);
    EXPECT_EQ(out.wiHartData, &data);
}

// Item (12, 5, 1) goes in first so that the match is not at the head; a lookup that only examined
// the oldest item would fail here.
TEST_F(QueueTest, FindGivesACopyAndUpdateChangesTheQueuedItem)
{
    QueueItem queued = MakeItem(12, 5, 3, QUEUE_STATUS_UNKNOWN, "00-1B-1E-00-00-00-00-01");
    QueueItemSetFlags(&queued, kHartIpRequestFlags, 1);
    ASSERT_EQ(QueueEnqueue(&queue_, MakeItem(12, 5, 1)), 1);
    ASSERT_EQ(QueueEnqueue(&queue_, queued), 1);

    // The key has neither MAC address nor flags. Finding the queued item with it, and getting the
    // queued MAC back, shows that only the key parts are compared and that the rest comes from the
    // queue.
    const QueueItem key = MakeItem(12, 5, 3);
    QueueItem found{};
    ASSERT_EQ(QueueFindItem(&queue_, &key, &found), 1);
    EXPECT_STREQ(found.macAddress, "00-1B-1E-00-00-00-00-01");
    found.flags = 0;  // a copy: the queued item keeps its flags

    // The callback gets the item inside the queue, so its change is seen by the later dequeue. The
    // last argument 0 adds the flag to those already set; 1 would replace them.
    const int matched = QueueUpdateMatchingItem(&queue_, &key, [](QueueItem* item) {
        QueueItemSetFlags(item, QUEUE_FLAG_PASS_DELAYED_RESPONSE, 0);
    });
    EXPECT_EQ(matched, 1);
    const QueueItem other = MakeItem(12, 5, 77);
    EXPECT_EQ(QueueUpdateMatchingItem(&queue_, &other, [](QueueItem* item) { item->flags = 0; }), 0);

    QueueItem out;
    ASSERT_EQ(QueueDequeue(&queue_, &out), 1);
    EXPECT_EQ(out.flags, 0);
    ASSERT_EQ(QueueDequeue(&queue_, &out), 1);
    // The request flags are 11 and the added flag is 16, so the item leaves with 27. The item in
    // front of it still has 0, so the update touched only its match.
    EXPECT_EQ(out.flags, kHartIpRequestFlags | QUEUE_FLAG_PASS_DELAYED_RESPONSE);
}

// The QoS status on the key alone is enough to prevent a match, although the queued item is an
// ordinary one with the same client, slave and command.
TEST_F(QueueTest, QosDataKeyNeverMatches)
{
    ASSERT_EQ(QueueEnqueue(&queue_, MakeItem(1, 5, 3)), 1);
    const QueueItem key = MakeItem(1, 5, 3, QUEUE_STATUS_QOS_THREAD_DATA);
    EXPECT_EQ(QueueFindItem(&queue_, &key, nullptr), 0);
    EXPECT_EQ(QueueUpdateMatchingItem(&queue_, &key, [](QueueItem* item) { item->flags = 1; }), 0);
}

// The loop runs twice: once with a pointer to a null queue, as left by destroy, and once with no
// pointer at all. Each call must cope with both. Note that full and empty both answer 0 here, so a
// 0 from QueueIsEmpty does not prove that there is something to take.
TEST(QueueMissing, EveryCallRefusesANoneQueue)
{
    Queue* none = nullptr;
    QueueItem item = MakeItem(1, 5, 3);
    QueueItem out;
    std::memset(&out, 0x33, sizeof out);
    for (Queue** queue : {&none, static_cast<Queue**>(nullptr)}) {
        EXPECT_EQ(QueueEnqueue(queue, item), 0);
        EXPECT_EQ(QueueEnqueueNoWake(queue, item), 0);
        EXPECT_EQ(QueueEnqueueItem(queue, &item, QueueContainsItem), 0);
        EXPECT_EQ(QueueEnqueueItemNoWake(queue, &item, nullptr), 0);
        EXPECT_EQ(QueueDequeue(queue, &out), 0);
        EXPECT_EQ(QueueDequeueBatch(queue, &out, 1), 0);
        // Holding a missing queue must not turn the next post into an accepted one, and the
        // release that follows must cope with having no queue to wake.
        QueueHoldWakes(queue);
        EXPECT_EQ(QueueEnqueue(queue, item), 0);
        QueueReleaseWakes();
        EXPECT_EQ(QueuePeek(queue, &out), 0);
        EXPECT_EQ(QueueFindItem(queue, &item, &out), 0);
        EXPECT_EQ(QueueContainsItem(queue, &item), 0);
        EXPECT_EQ(QueueUpdateMatchingItem(queue, &item, [](QueueItem* i) { i->flags = 1; }), 0);
        EXPECT_EQ(QueueWait(queue, 10), 0);
        EXPECT_EQ(QueueIsFull(queue), 0);
        EXPECT_EQ(QueueIsEmpty(queue), 0);
        EXPECT_EQ(QueueGetCount(queue), 0);
        EXPECT_EQ(QueueGetWatermark(queue), 0);
        QueueDestroy(queue);
    }
    // All four bytes still hold the fill value 0x33, so neither dequeue, batch, peek nor find
    // wrote to the output.
    EXPECT_EQ(out.clientId, 0x33333333u);
}

TEST(QueueItemInitTest, FillsDefaultsAndTerminatesTheMac)
{
    QueueItem item;
    // Starting from 0xFF bytes means that each zero expected below must have been written by the
    // init call and was not there by chance.
    std::memset(&item, 0xFF, sizeof item);
    QueueItemInit(&item, QUEUE_CLIENT_SOCKET_CMD, 0, 3, QUEUE_STATUS_UNKNOWN, nullptr, nullptr, kHartCmdNone, nullptr);
    EXPECT_STREQ(item.macAddress, "");
    EXPECT_EQ(item.reliable, 1u);
    EXPECT_EQ(item.flags, 0);
    EXPECT_EQ(item.gatewayMapItem, 0u);
    EXPECT_EQ(item.callBackId, 0u);
    EXPECT_EQ(item.timeStampMs, 0u);
    EXPECT_EQ(item.hartCmd, kHartCmdNone);

    // Forty characters do not fit the field. The copy is cut to its size less one, which leaves
    // the last byte for the terminator.
    const std::string longMac(40, 'A');
    QueueItemInit(&item, 1, 0, 3, QUEUE_STATUS_UNKNOWN, nullptr, nullptr, 0, longMac.c_str());
    EXPECT_EQ(std::strlen(item.macAddress), kQueueMacAddressSize - 1);
    EXPECT_EQ(item.macAddress[kQueueMacAddressSize - 1], '\0');

    QueueItemInit(&item, 1, 0, kSlaveAddressNone, QUEUE_STATUS_UNKNOWN, nullptr, nullptr, 0, nullptr);
    EXPECT_EQ(item.slaveAddress, kSlaveAddressNone);
    // The low byte of the "no address" value is 0xFF. In the duplicate key, which uses this byte,
    // it is therefore equal to any address that ends in 0xFF.
    EXPECT_EQ(item.slaveId, 0xFF);
}

// Commands above 32767 do not fit a signed 16-bit field: 65535 would turn into -1. All five items
// share client and slave, so they are accepted together only if the commands are compared at full
// width, and they must come back unchanged.
TEST_F(QueueTest, ExtendedCommandsAreDistinctFromNone)
{
    for (int32_t cmd : {kHartCmdNone, 32767, 32768, 40000, 65535}) {
        ASSERT_EQ(QueueEnqueue(&queue_, MakeItem(1, 5, cmd)), 1) << cmd;
    }
    QueueItem out;
    for (int32_t cmd : {kHartCmdNone, 32767, 32768, 40000, 65535}) {
        ASSERT_EQ(QueueDequeue(&queue_, &out), 1);
        EXPECT_EQ(out.hartCmd, cmd);
    }
}

// The third argument selects replace (1) or add (0). Replacing gives 7, adding 16 gives 23, and
// replacing with the complete-with-response flag leaves just 8.
TEST(QueueItemFlags, SetAndTest)
{
    QueueItem item = MakeItem(1, 5, 3);
    QueueItemSetFlags(&item, kModbusRequestFlags, 1);
    EXPECT_EQ(item.flags, 7);
    QueueItemSetFlags(&item, QUEUE_FLAG_PASS_DELAYED_RESPONSE, 0);
    EXPECT_EQ(item.flags, 23);
    EXPECT_EQ(QueueItemHasFlags(&item, QUEUE_FLAG_REPORT_FAILURE | QUEUE_FLAG_PASS_DELAYED_RESPONSE), 1);
    // The test asks for all the given flags, not for one of them: 23 lacks the 8, so the answer is
    // 0 even though the other flag is set.
    EXPECT_EQ(QueueItemHasFlags(&item, QUEUE_FLAG_COMPLETE_WITH_RESPONSE | QUEUE_FLAG_REPORT_FAILURE), 0);
    QueueItemSetFlags(&item, QUEUE_FLAG_COMPLETE_WITH_RESPONSE, 1);
    EXPECT_EQ(item.flags, 8);
    EXPECT_EQ(kHartIpRequestFlags, 11);
    QueueItemSetFlags(nullptr, 1, 1);
    // A null item answers 0 even for an empty mask, which needs no flag to be set.
    EXPECT_EQ(QueueItemHasFlags(nullptr, 0), 0);
}

TEST(QueueStatusNames, NamesByValue)
{
    EXPECT_STREQ(GetQueueStatusName(QUEUE_WIHART_SUCCESS), "QUEUE_WIHART_SUCCESS");
    EXPECT_STREQ(GetQueueStatusName(18), "QUEUE_BUMP_PRIORITY");
    EXPECT_STREQ(GetQueueStatusName(35), "QUEUE_STATUS_DATA_FRESH");
    EXPECT_STREQ(GetQueueStatusName(43), "QUEUE_STATUS_QOS_THREAD_DATA");
    EXPECT_STREQ(GetQueueStatusName(60), "QUEUE_STATUS_UNKNOWN");
    // 60 is the last value with a name. The third value would become -1 in 32 bits, so it shows
    // that a wide number is also refused when it arrives as a large positive one.
    for (int64_t bad : {int64_t{61}, int64_t{-1}, int64_t{0xFFFFFFFF}}) {
        EXPECT_STREQ(GetQueueStatusName(bad), "STATUS_NOT_DEFINED") << bad;
    }
    std::set<std::string> names;
    for (int status = 0; status < kNumQueueStatus; ++status) {
        const std::string name = GetQueueStatusName(status);
        // rfind at position 0 is a starts-with test. The fallback text begins with STATUS_, so a
        // gap in the table fails here, and the set below catches a name used twice.
        EXPECT_EQ(name.rfind("QUEUE_", 0), 0u) << name;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), static_cast<size_t>(kNumQueueStatus));
}

// ---- Waking ------------------------------------------------------------------

TEST_F(QueueTest, WaitTimesOutWhenNothingIsPosted)
{
    // Only a lower bound is checked, as a busy machine may return from the wait much later than
    // asked.
    const uint64_t start = GetMonotonicMs();
    EXPECT_EQ(QueueWait(&queue_, 60), OS_SEM_WAIT_TIMEOUT);
    EXPECT_GE(GetMonotonicMs() - start, 60u);
}

// The post may come before or after the consumer starts to wait; the semaphore keeps it in both
// cases. received is a plain variable and is read only after join, which orders it after the
// consumer's write.
TEST_F(QueueTest, PostWakesTheConsumer)
{
    std::atomic<int> waitResult{-1};
    QueueItem received{};
    std::thread consumer([&] {
        waitResult = QueueWait(&queue_, 10000);
        QueueDequeue(&queue_, &received);
    });
    ASSERT_EQ(QueueEnqueue(&queue_, MakeItem(1, 5, 48)), 1);
    consumer.join();
    EXPECT_EQ(waitResult.load(), OS_SEM_WAIT_TAKEN);
    EXPECT_EQ(received.hartCmd, 48);
}

// Two items are queued and the wait still times out. A consumer that sleeps in QueueWait learns of
// such items only through a later waking post, or by looking at the queue itself after its
// timeout.
TEST_F(QueueTest, NoWakeVariantsDoNotPost)
{
    ASSERT_EQ(QueueEnqueueNoWake(&queue_, MakeItem(1, 5, 3)), 1);
    const QueueItem item = MakeItem(1, 5, 4);
    ASSERT_EQ(QueueEnqueueItemNoWake(&queue_, &item, nullptr), 1);
    EXPECT_EQ(QueueWait(&queue_, 30), OS_SEM_WAIT_TIMEOUT);
    EXPECT_EQ(QueueGetCount(&queue_), 2);
    // A refused post does not wake either.
    ASSERT_EQ(QueueEnqueue(&queue_, MakeItem(1, 5, 3)), 0);
    EXPECT_EQ(QueueWait(&queue_, 30), OS_SEM_WAIT_TIMEOUT);
}

// The six posts inside the braces would leave six wakes without the hold. A wait of 0 ms only
// polls, so one taken wait followed by a timeout proves that exactly one was posted when the hold
// went out of scope. A woken consumer therefore has to drain the queue, not take one item per
// wake.
TEST_F(QueueTest, HeldWakesAreOneWakeAtTheRelease)
{
    {
        QueueWakeHold hold(&queue_);
        for (int32_t cmd = 0; cmd < 5; ++cmd) ASSERT_EQ(QueueEnqueue(&queue_, MakeItem(1, 5, cmd)), 1);
        const QueueItem item = MakeItem(1, 5, 5);
        ASSERT_EQ(QueueEnqueueItem(&queue_, &item, nullptr), 1);
        EXPECT_EQ(QueueWait(&queue_, 0), OS_SEM_WAIT_TIMEOUT);
    }
    EXPECT_EQ(QueueWait(&queue_, 0), OS_SEM_WAIT_TAKEN);
    EXPECT_EQ(QueueWait(&queue_, 0), OS_SEM_WAIT_TIMEOUT);
    EXPECT_EQ(QueueGetCount(&queue_), 6);
    // After the release every post wakes again.
    ASSERT_EQ(QueueEnqueue(&queue_, MakeItem(1, 5, 6)), 1);
    EXPECT_EQ(QueueWait(&queue_, 0), OS_SEM_WAIT_TAKEN);
}

TEST_F(QueueTest, AHoldOwesNoWakeForRefusedPostsAndHoldsOnlyItsQueueAndThread)
{
    Queue* other = QueueCreate();
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(QueueEnqueue(&queue_, MakeItem(1, 5, 3)), 1);
    // Takes the wake of the post above, so that the waits below count only what happens under the
    // hold.
    ASSERT_EQ(QueueWait(&queue_, 0), OS_SEM_WAIT_TAKEN);
    {
        QueueWakeHold hold(&queue_);
        EXPECT_EQ(QueueEnqueue(&queue_, MakeItem(1, 5, 3)), 0);  // a duplicate
        ASSERT_EQ(QueueEnqueue(&other, MakeItem(1, 5, 4)), 1);
        EXPECT_EQ(QueueWait(&other, 0), OS_SEM_WAIT_TAKEN);
        // The hold belongs to the thread that took it, so a post from another thread wakes at
        // once. The join comes before the wait, which makes polling with 0 ms reliable.
        std::thread([this] { ASSERT_EQ(QueueEnqueue(&queue_, MakeItem(1, 5, 5)), 1); }).join();
        EXPECT_EQ(QueueWait(&queue_, 0), OS_SEM_WAIT_TAKEN);
    }
    // The one post this thread made to the held queue was refused, so the release owes nothing.
    EXPECT_EQ(QueueWait(&queue_, 0), OS_SEM_WAIT_TIMEOUT);
    // Holding a second queue releases the first, with the wake it owes.
    QueueHoldWakes(&queue_);
    ASSERT_EQ(QueueEnqueue(&queue_, MakeItem(1, 5, 6)), 1);
    // A thread holds one queue at a time. Taking the second hold must post the wake owed to the
    // first, or a consumer there would sleep on with an item queued.
    QueueHoldWakes(&other);
    EXPECT_EQ(QueueWait(&queue_, 0), OS_SEM_WAIT_TAKEN);
    ASSERT_EQ(QueueEnqueue(&other, MakeItem(1, 5, 7)), 1);
    EXPECT_EQ(QueueWait(&other, 0), OS_SEM_WAIT_TIMEOUT);
    // The release names no queue: it ends whatever hold the calling thread has. It comes before
    // the destroy below because it still has a wake to post for that queue.
    QueueReleaseWakes();
    EXPECT_EQ(QueueWait(&other, 0), OS_SEM_WAIT_TAKEN);
    QueueDestroy(&other);
}

TEST_F(QueueTest, BatchDequeueTakesTheOldestInOrderThroughWrapAround)
{
    // Head and tail pass slot 249 between the batches.
    uint32_t next = 0;
    uint32_t expected = 0;
    // One slot more than the queue can hold, so a single batch can take everything.
    QueueItem out[kQueueCapacity];
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 120; ++i) {
            QueueItem item = MakeItem(1, 1, static_cast<int32_t>(next));
            item.callBackId = next++;
            ASSERT_EQ(QueueEnqueueItem(&queue_, &item, nullptr), 1);
        }
        // The first batch is bounded by its limit, 50 of 120. The second asks for more than is
        // left and gets the remaining 70, without waiting for more.
        const int first = QueueDequeueBatch(&queue_, out, 50);
        ASSERT_EQ(first, 50);
        const int rest = QueueDequeueBatch(&queue_, out + first, kQueueCapacity);
        ASSERT_EQ(rest, 70);
        for (int i = 0; i < first + rest; ++i) ASSERT_EQ(out[i].callBackId, expected++) << "round " << round;
    }
    // Each round leaves the queue empty, but its ends have moved on by 120. After six rounds, 720
    // items have passed through 250 slots, so both split batches and whole ones have met the end
    // of the array.
    EXPECT_EQ(QueueIsEmpty(&queue_), 1);
    EXPECT_EQ(QueueDequeueBatch(&queue_, out, kQueueCapacity), 0);
    EXPECT_EQ(QueueDequeueBatch(&queue_, out, 0), 0);
    // The freed slots take a full queue again.
    for (int i = 0; i < kQueueMaxItems; ++i) {
        QueueItem item = MakeItem(1, 1, i);
        ASSERT_EQ(QueueEnqueueItem(&queue_, &item, nullptr), 1);
    }
    EXPECT_EQ(QueueIsFull(&queue_), 1);
    // A full queue comes out in one call. The answer is the number taken, 249, and not the 250
    // asked for.
    EXPECT_EQ(QueueDequeueBatch(&queue_, out, kQueueCapacity), kQueueMaxItems);
}

// The wait is on the first queue and the post goes to the third, so a wake says only that some
// queue of the group got an item. The consumer must look at all of them, as the counts of 0 and 1
// show.
TEST(QueueGroup, SharesOneWakeSemaphore)
{
    Queue* group[3] = {};
    ASSERT_EQ(QueueCreateGroup(group, 3), 1);
    for (Queue* q : group) ASSERT_NE(q, nullptr);

    std::atomic<int> waitResult{-1};
    std::thread consumer([&] { waitResult = QueueWait(&group[0], 10000); });
    ASSERT_EQ(QueueEnqueue(&group[2], MakeItem(5, 9, 0)), 1);
    consumer.join();
    EXPECT_EQ(waitResult.load(), OS_SEM_WAIT_TAKEN);
    EXPECT_EQ(QueueGetCount(&group[0]), 0);
    EXPECT_EQ(QueueGetCount(&group[2]), 1);
    // Each queue keeps its own duplicate rule.
    EXPECT_EQ(QueueEnqueue(&group[1], MakeItem(5, 9, 0)), 1);
    EXPECT_EQ(QueueEnqueue(&group[1], MakeItem(5, 9, 0)), 0);

    QueueDestroyGroup(group, 3);
    for (Queue* q : group) EXPECT_EQ(q, nullptr);
    // The first call set the entries to null, and null entries are skipped.
    QueueDestroyGroup(group, 3);  // a second destroy finds nothing to do
}

// ---- Several producers -------------------------------------------------------

TEST_F(QueueTest, ManyProducersLoseAndDuplicateNothing)
{
    // Each producer has its own client id and its own running command, so no two items share a key
    // and a refused post can only mean a full queue. That is what makes the retry loop correct; a
    // duplicate would be retried for as long as its twin stayed queued.
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 3000;
    std::vector<std::thread> producers;
    std::atomic<int> producersDone{0};
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                QueueItem item = MakeItem(HARTIP_CLIENT_MIN + p, 1, i);
                // Gives each item a number that is unique across producers and serves as an index
                // into seen: item 5 of producer 2 is 2 * 3000 + 5 = 6005.
                item.callBackId = static_cast<uint32_t>(p * kPerProducer + i);
                while (QueueEnqueue(&queue_, item) == 0) std::this_thread::yield();  // full: retry
            }
            ++producersDone;
        });
    }
    std::vector<int> seen(kProducers * kPerProducer, 0);
    std::vector<int> lastOfProducer(kProducers, -1);
    int received = 0;
    bool inOrder = true;
    while (received < kProducers * kPerProducer) {
        QueueItem out;
        // Takes first and waits only when nothing was there. Wakes left over from items already
        // taken then cost an extra pass, and no queued item is left lying while the thread sleeps.
        if (QueueDequeue(&queue_, &out) == 0) {
            // Giving up needs all three: a full second without a wake, every producer finished,
            // and an empty queue. With one of them missing, items could still arrive.
            if (QueueWait(&queue_, 1000) == OS_SEM_WAIT_TIMEOUT && producersDone == kProducers &&
                QueueIsEmpty(&queue_) == 1) {
                break;  // everything posted has arrived, yet some are missing
            }
            continue;
        }
        // Checked before the number is used as an index, so a damaged item is reported and does
        // not write outside the vector.
        if (out.callBackId >= seen.size()) {
            ADD_FAILURE() << "unknown item " << out.callBackId;
            continue;
        }
        ++seen[out.callBackId];
        const int p = static_cast<int>(out.clientId - HARTIP_CLIENT_MIN);
        // The command is the producer's own counter, so it must rise strictly. Items of different
        // producers may mix in whatever order they arrive.
        if (out.hartCmd <= lastOfProducer[p]) inOrder = false;
        lastOfProducer[p] = out.hartCmd;
        ++received;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(received, kProducers * kPerProducer);
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << "item " << i;
    EXPECT_TRUE(inOrder) << "each producer's items arrive in the order it posted them";
    EXPECT_EQ(QueueIsEmpty(&queue_), 1);
}

TEST_F(QueueTest, ConcurrentIdenticalPostsTakeExactlyOne)
{
    constexpr int kThreads = 6;
    constexpr int kRounds = 300;
    // round is the starting gate: it begins at -1, and a thread enters round r once main has
    // stored r. This makes the six identical posts run close together.
    std::atomic<int> round{-1};
    std::atomic<int> ready{0};
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                while (round.load() < r) std::this_thread::yield();
                // The answer is added before ready is raised, so when main sees six threads ready,
                // the sum is complete.
                accepted += QueueEnqueue(&queue_, MakeItem(1, 5, 3));
                ++ready;
            }
        });
    }
    int failures = 0;
    for (int r = 0; r < kRounds; ++r) {
        // Both counters are cleared before the round opens. Clearing them afterwards could wipe
        // out the result of a fast thread.
        accepted = 0;
        ready = 0;
        round = r;
        while (ready.load() < kThreads) std::this_thread::yield();
        // Counts failures instead of asserting: a fatal assertion would leave the function with
        // threads still joinable, and their destructors would end the program.
        if (accepted.load() != 1 || QueueGetCount(&queue_) != 1) ++failures;
        QueueItem out;
        // Empties the queue while the threads are held at the gate. An item left here would make
        // all six posts of the next round duplicates.
        while (QueueDequeue(&queue_, &out) == 1) {
        }
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
}

}  // namespace
