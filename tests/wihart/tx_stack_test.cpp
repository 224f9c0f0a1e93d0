/*
 * Exercises the Tx stack directly, without the link's worker threads or a manager: a clock the
 * tests set stands in for time, and a recording function stands in for the mote reset. The fixture
 * creates two buffer pools and the stack before each of its tests, then checks at the end that
 * both pools have everything back, so buffer ownership is tested along the way. The tests go
 * through the send decision, capacity, time-outs, callback ids, removal and the copy made for a
 * repost. Near the end, threads show that a slow reset leaves the stack usable, and the last test
 * calls a stack that was not created.
 */
#include "wihart/tx_stack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/pool.h"

namespace {

constexpr const char* kMacA = "00-1B-1E-F9-00-00-00-02";
constexpr const char* kMacB = "00-1B-1E-F9-00-00-00-03";

// Milliseconds. Atomic because the sweep test runs TxStackCheckTimeouts on a second thread, while
// the tests set the time on their own.
std::atomic<uint64_t> g_now{5000};
uint64_t TestClock() { return g_now.load(); }

std::vector<std::string> g_resets;
int RecordReset(const char* mac, int clientId)
{
    g_resets.push_back(std::string(mac) + "/" + std::to_string(clientId));
    return 0;
}

std::vector<TxStackItem> g_completed;
// A completion owns the entry it is given, so both buffers go back to their pools here; otherwise
// the Reserved checks would fail. The copy is recorded before the release and keeps the old buffer
// pointers, so tests may read its plain fields but must not follow those pointers.
int RecordCompletion(TxStackItem* item)
{
    g_completed.push_back(*item);
    PoolMgrFreeWiHartRequestItem(&item->wiHartData);
    PoolMgrFreeItemBySource(&item->clientItem, item->clientId);
    return 0;
}

uint32_t Reserved(PoolId pool)
{
    PoolStatistics stats{};
    PoolMgrGetStatistics(pool, &stats);
    return stats.currentlyReserved;
}

TxStackItem Entry(const char* mac, uint32_t client, uint8_t slave, int32_t cmd, uint32_t reliable = 1)
{
    TxStackItem e = TxStackMakeKey(mac, slave, cmd, 0);
    e.clientId = client;
    e.reliable = reliable;
    // The push time comes from the test clock, so a test that needs another push time must set
    // g_now before calling Entry.
    e.pushTimeMs = g_now.load();
    return e;
}

int LevelOf(TxStackItem key) { return TxStackMatchLevel(&key); }

class TxStackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = 5000;
        g_resets.clear();
        g_completed.clear();
        SetTxStackClock(TestClock);
        SetTxStackMoteReset(RecordReset);
        ASSERT_EQ(PoolMgrCreateWiHartRequestPool(100), 0);
        ASSERT_EQ(PoolMgrCreateHartIpMsgPool(100), 0);
        ASSERT_EQ(TxStackCreate(), 0);
    }
    void TearDown() override
    {
        // The stack is emptied and destroyed before the counts are read, so buffers should no
        // longer be held by entries. The pools must outlive the counts, which are read from them.
        TxStackClear();
        TxStackDestroy();
        EXPECT_EQ(Reserved(POOL_WIHART_REQUEST), 0u);
        EXPECT_EQ(Reserved(POOL_HARTIP_MSG), 0u);
        PoolMgrDestroyWiHartRequestPool();
        PoolMgrDestroyHartIpMsgPool();
        SetTxStackClock(nullptr);
        SetTxStackMoteReset(nullptr);
    }
};

// The decision table as written for each of the 64 relation masks (bit 32
// slot reliable >= key's, 16 same MAC, 8 reported sent, 4 same requester,
// 2 same slave, 1 same command), indexed by mask.
constexpr const char kLevelByMask[] =
    "4444444444444444"   //  0..15
    "3333333344444444"   // 16..31
    "4444444444444444"   // 32..47
    "3332333344424441";  // 48..63
// 64 digits plus the terminator. The four literals join into one string, so a digit missing from
// one row would silently shift the rows after it.
static_assert(sizeof(kLevelByMask) == 65);

TEST_F(TxStackTest, SendDecisionMatchesTheMaskTableForAll64Masks)
{
    for (int mask = 0; mask < 64; ++mask) {
        SCOPED_TRACE(mask);
        // Each bit of the mask sets one relation between slot and key. The key's reliable stays 1,
        // so a slot with 0 clears bit 32, and noReset carries the "reported sent" bit. Mask 51
        // (32+16+2+1) is an unsent request of another requester for the same slave and command:
        // index 51 of the table is '2'.
        TxStackItem slot = Entry(kMacA, 10, 5, 3, (mask & 32) ? 1 : 0);
        slot.noReset = (mask & 8) ? 1 : 0;
        TxStackItem key = Entry((mask & 16) ? kMacA : kMacB, (mask & 4) ? 10 : 11, (mask & 2) ? 5 : 6,
                                (mask & 1) ? 3 : 48, 1);
        const int expected = kLevelByMask[mask] - '0';
        EXPECT_EQ(TxStackSlotMatchLevel(&slot, &key), expected);
        // The same through the stack itself.
        ASSERT_EQ(TxStackPush(&slot), 1);
        EXPECT_EQ(TxStackMatchLevel(&key), expected);
        // Empties slot 0 again, so the next mask is compared with its own slot and not with the
        // one before.
        ASSERT_EQ(TxStackRemoveAt(0, nullptr, 1), 1);
    }
}

TEST_F(TxStackTest, TheDescribedSequenceOfOneOutstandingRequest)
{
    EXPECT_EQ(LevelOf(Entry(kMacA, 1, 5, 3)), ACTION_SEND_NOW) << "empty stack";
    TxStackItem a = Entry(kMacA, 1, 5, 3, 1);
    ASSERT_EQ(TxStackPush(&a), 1);
    // By the table, client 10 against the unsent entry of client 1 is mask 51, level 2, a copy.
    // The same client in the next line adds bit 4: mask 55, level 3, wait.
    EXPECT_EQ(LevelOf(Entry(kMacA, 10, 5, 3, 1)), ACTION_NO_SEND_COPY);
    EXPECT_EQ(LevelOf(Entry(kMacA, 1, 5, 3, 1)), ACTION_NO_SEND_WAIT);
    EXPECT_EQ(LevelOf(Entry(kMacA, 1, 6, 3, 1)), ACTION_NO_SEND_WAIT) << "a sub-device behind the adapter";
    EXPECT_EQ(LevelOf(Entry(kMacB, 1, 5, 3, 1)), ACTION_SEND_NOW);
    // The key names slave 0 and command 0 while the entry has 5 and 3, yet the mark must reach
    // that entry: the last two levels of this test depend on it.
    TxStackItem sent = TxStackMakeKey(kMacA, 0, 0, 0);
    TxStackMarkNoReset(&sent, 0);
    EXPECT_EQ(LevelOf(Entry(kMacA, 10, 5, 3, 1)), ACTION_NO_SEND_COPY);
    // The mark adds bit 8, so mask 55 becomes 63 and wait turns into duplicate. For slave 6 below,
    // 53 becomes 61 and wait turns into send now.
    EXPECT_EQ(LevelOf(Entry(kMacA, 1, 5, 3, 1)), ACTION_NO_SEND_DUPLICATE);
    EXPECT_EQ(LevelOf(Entry(kMacA, 1, 6, 3, 1)), ACTION_SEND_NOW);
}

TEST_F(TxStackTest, MacBytesAfterTheTerminatorDoNotMatter)
{
    TxStackItem a = Entry(kMacA, 1, 5, 3);
    // Fills the bytes behind the 23 characters and their terminator with junk. If the comparison
    // took in the whole buffer, the MACs would differ and the level would be 4, send now, instead
    // of 3, wait.
    std::memset(a.macAddress + std::strlen(kMacA) + 1, 'x', kQueueMacAddressSize - std::strlen(kMacA) - 1);
    ASSERT_EQ(TxStackPush(&a), 1);
    EXPECT_EQ(LevelOf(Entry(kMacA, 1, 5, 3)), ACTION_NO_SEND_WAIT);
}

TEST_F(TxStackTest, FullAt79)
{
    // Fills 78 of the 80 slots. The stack counts as full at 79, with one slot still free, so one
    // more push works and the next is refused without changing the count.
    for (int i = 0; i < kTxStackCapacity - 2; ++i) {
        TxStackItem e = Entry(kMacB, 1, static_cast<uint8_t>(i), 3);
        ASSERT_EQ(TxStackPush(&e), 1) << i;
    }
    EXPECT_EQ(TxStackIsFull(), 0);
    TxStackItem e78 = Entry(kMacB, 1, 200, 3);
    EXPECT_EQ(TxStackPush(&e78), 1) << "78 in use: a push works";
    EXPECT_EQ(TxStackIsFull(), 1);
    // No entry has this MAC, so the relations alone would give send now; a full stack overrides
    // them.
    EXPECT_EQ(LevelOf(Entry(kMacA, 1, 5, 3)), ACTION_NO_SEND_STACK_FULL);
    TxStackItem e79 = Entry(kMacB, 1, 201, 3);
    EXPECT_EQ(TxStackPush(&e79), 0);
    EXPECT_EQ(TxStackGetCount(), 79);
    // A percentage in integer arithmetic: 7900 / 80 gives 98.
    EXPECT_EQ(TxStackGetWatermark(), 79u * 100 / 80);
}

// Time-outs: (reliable, noReset, report flag) -> when it goes, whether the
// mote is reset, and how the requester hears of it.
struct TimeoutCase {
    uint32_t reliable;
    uint32_t noReset;
    bool withCompletion;
    uint64_t timeoutMs;
    bool reset;
};

// A reliable of 0 lasts 5 minutes and a non-zero one 20, which the row with 7 checks for a value
// other than 1. A noReset of 1 suppresses the mote reset but leaves the time-out as it is.
const TimeoutCase kTimeoutCases[] = {
    {0, 0, true, 300000, true},
    {1, 0, true, 1200000, true},
    {0, 1, true, 300000, false},
    {1, 1, false, 1200000, false},
    {7, 0, false, 1200000, true},
};

TEST_F(TxStackTest, TimeoutsTable)
{
    for (const TimeoutCase& c : kTimeoutCases) {
        SCOPED_TRACE(::testing::Message() << "reliable " << c.reliable << " noReset " << c.noReset);
        g_resets.clear();
        g_completed.clear();
        TxStackItem e = Entry(kMacA, 10, 5, 3, c.reliable);
        e.noReset = c.noReset;
        e.callBackId = 42;
        e.flags = QUEUE_FLAG_REPORT_TIMEOUT;
        e.wiHartData = PoolMgrReserveWiHartRequestItem();
        e.clientItem = PoolMgrReserveHartIpMsgItem();
        ASSERT_EQ(TxStackPush(&e), 1);
        const TxStackCompletion completion = c.withCompletion ? RecordCompletion : nullptr;

        // With a push at 5000 and a time-out of 300000, the entry must survive 304999 and go at
        // 305000.
        g_now = e.pushTimeMs + c.timeoutMs - 1;
        TxStackCheckTimeouts(completion);
        EXPECT_EQ(TxStackGetCount(), 1) << "not 1 ms early";
        g_now = e.pushTimeMs + c.timeoutMs;
        TxStackCheckTimeouts(completion);
        EXPECT_EQ(TxStackGetCount(), 0);
        EXPECT_EQ(g_resets.size(), c.reset ? 1u : 0u);
        if (c.reset) {
            // The number handed to the reset is 3, not the entry's clientId, which is 10.
            EXPECT_EQ(g_resets[0], std::string(kMacA) + "/3");
        }
        EXPECT_EQ(g_completed.size(), c.withCompletion ? 1u : 0u);
        if (c.withCompletion) {
            EXPECT_EQ(g_completed[0].callBackId, 42u);
        }
        // With a completion, RecordCompletion returned the buffers; without one, the sweep itself
        // must have done so.
        EXPECT_EQ(Reserved(POOL_WIHART_REQUEST), 0u);
        EXPECT_EQ(Reserved(POOL_HARTIP_MSG), 0u);
        g_now = 5000;
    }
}

TEST_F(TxStackTest, AssignSkipsHigherClassesAndRefusesZero)
{
    TxStackItem low = Entry(kMacA, 1, 5, 3, 0);
    TxStackItem high = Entry(kMacA, 2, 5, 3, 1);
    ASSERT_EQ(TxStackPush(&low), 1);
    ASSERT_EQ(TxStackPush(&high), 1);
    TxStackItem key = Entry(kMacA, 1, 5, 3, 0);
    // An id of 0 marks an entry that has none yet, so it cannot be assigned.
    EXPECT_EQ(TxStackAssignCallbackId(&key, 0), 0);
    EXPECT_EQ(TxStackAssignCallbackId(&key, 17), 1);
    TxStackItem out;
    ASSERT_EQ(TxStackFindByCallbackId(17, &out), 1);
    EXPECT_EQ(out.clientId, 1u);
    EXPECT_EQ(TxStackRemoveByCallbackId(17, nullptr), 1);
    EXPECT_EQ(TxStackFindByCallbackId(17, nullptr), 0) << "only the reliable-0 entry got the id";
    uint32_t id = 99;
    // With the low entry gone, the high one with the same MAC must not match. The call reports 0
    // and overwrites the 99 with 0.
    EXPECT_EQ(TxStackGetCallbackId(&key, &id), 0);
    EXPECT_EQ(id, 0u);
}

TEST_F(TxStackTest, RemoveUnassignedLeavesEveryOtherSlot)
{
    TxStackItem other = Entry(kMacB, 1, 5, 3);
    TxStackItem assigned = Entry(kMacA, 1, 5, 3);
    assigned.callBackId = 8;
    TxStackItem failed = Entry(kMacA, 1, 5, 3);
    ASSERT_EQ(TxStackPush(&other), 1);     // slot 0
    ASSERT_EQ(TxStackPush(&assigned), 1);  // slot 1
    ASSERT_EQ(TxStackPush(&failed), 1);    // slot 2
    // The entries in slots 1 and 2 differ in callBackId alone. The one with id 8 has to stay,
    // since an answer can still arrive for it.
    EXPECT_EQ(TxStackRemoveUnassigned(&failed), 1);
    EXPECT_EQ(TxStackSlotUsed(0, 1), 1);
    EXPECT_EQ(TxStackSlotUsed(1, 1), 1);
    EXPECT_EQ(TxStackSlotUsed(2, 1), 0);
    // Valid slot numbers are 0 to 79; 80 and, below, -1 are refused with 0.
    EXPECT_EQ(TxStackSlotUsed(80, 1), 0);
    EXPECT_EQ(TxStackRemoveAt(-1, nullptr, 1), 0);
}

TEST_F(TxStackTest, RemoveByMacHandsEachEntryOnOnce)
{
    for (uint8_t slave : {5, 6, 7}) {
        TxStackItem e = Entry(slave == 7 ? kMacB : kMacA, 10, slave, 3);
        e.wiHartData = PoolMgrReserveWiHartRequestItem();
        e.clientItem = PoolMgrReserveHartIpMsgItem();
        ASSERT_EQ(TxStackPush(&e), 1);
    }
    // Slaves 5 and 6 sit on this MAC and slave 7 on the other, so two entries reach the completion
    // and one stays.
    TxStackRemoveByMac(kMacA, RecordCompletion);
    EXPECT_EQ(g_completed.size(), 2u);
    EXPECT_EQ(TxStackGetCount(), 1);
    TxStackRemoveByMac(kMacB, nullptr);  // freed and released here
    EXPECT_EQ(TxStackIsEmpty(), 1);
}

TEST_F(TxStackTest, RepostCopyHasItsOwnRequestData)
{
    TxStackItem e = Entry(kMacA, 10, 5, 3);
    e.wiHartData = PoolMgrReserveWiHartRequestItem();
    static_cast<uint8_t*>(e.wiHartData)[0] = 0x5A;
    QueueItem item = QueueItemFromTxStackItem(&e);
    ASSERT_NE(item.wiHartData, nullptr);
    // Each item must own its buffer, because both are freed below; a shared one would go back to
    // the pool twice.
    EXPECT_NE(item.wiHartData, e.wiHartData);
    EXPECT_EQ(static_cast<uint8_t*>(item.wiHartData)[0], 0x5A);
    EXPECT_EQ(item.callBackId, 0u);
    EXPECT_STREQ(item.macAddress, kMacA);
    PoolMgrFreeWiHartRequestItem(&item.wiHartData);
    PoolMgrFreeWiHartRequestItem(&e.wiHartData);
}

// The mote reset of a time-out waits for the manager slot, which the
// recovery holds while it clears this stack: the sweep must not hold the
// stack mutex meanwhile.
std::promise<void>* g_resetEntered = nullptr;
std::shared_future<void>* g_recoveryDone = nullptr;
// Announces that the reset has begun, then blocks until the test lets it go on. A promise can be
// set just once, so the sweep must reset exactly one mote.
int BlockingReset(const char*, int)
{
    g_resetEntered->set_value();
    g_recoveryDone->wait();
    return 0;
}

TEST_F(TxStackTest, SweepDoesNotHoldTheStackWhileResettingAMote)
{
    std::promise<void> entered;
    std::promise<void> recovery;
    std::shared_future<void> recoveryDone = recovery.get_future().share();
    g_resetEntered = &entered;
    g_recoveryDone = &recoveryDone;
    SetTxStackMoteReset(BlockingReset);
    // Entry a, with reliable 0, expires at the time set below. Entry b, with reliable 1, lasts
    // longer, so it is still there to be answered by its id 4.
    TxStackItem a = Entry(kMacA, 10, 5, 3, 0);
    TxStackItem b = Entry(kMacB, 10, 6, 3, 1);
    b.callBackId = 4;
    ASSERT_EQ(TxStackPush(&a), 1);
    ASSERT_EQ(TxStackPush(&b), 1);
    g_now = a.pushTimeMs + kTxStackTimeoutMs;

    std::thread periodic([] { TxStackCheckTimeouts(nullptr); });
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The recovery (holding the manager slots) and an answer by callback id
    // both need the stack now.
    auto other = std::async(std::launch::async, [] {
        TxStackItem answered;
        const int got = TxStackRemoveByCallbackId(4, &answered);
        TxStackClear();
        return got;
    });
    // The result is kept and asserted later: the blocked reset has to be released and the sweep
    // joined first, since a failing ASSERT leaves the function at once.
    const bool finished = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    recovery.set_value();
    periodic.join();
    ASSERT_TRUE(finished) << "deadlock: the sweep held the stack mutex during the reset";
    EXPECT_EQ(other.get(), 1);
    EXPECT_EQ(TxStackIsEmpty(), 1);
}

// Uses no fixture, because that would create the stack. Without a stack, the level is the full
// one, which tells the caller not to send, and a second create is refused while the first stands.
TEST(TxStackLife, RefusesEverythingWhenNotCreated)
{
    TxStackItem e = TxStackMakeKey(kMacA, 5, 3, 0);
    e.pushTimeMs = 1;
    EXPECT_EQ(TxStackPush(&e), 0);
    EXPECT_EQ(TxStackMatchLevel(&e), ACTION_NO_SEND_STACK_FULL);
    ASSERT_EQ(TxStackCreate(), 0);
    EXPECT_EQ(TxStackCreate(), -1);
    TxStackDestroy();
}

}  // namespace
