/*
 * Tests the fixed-size buffer pools through their public functions: reserving, freeing, refusing
 * bad pointers, counting, tracing and logging. Behaviour shared by the four pools runs as one
 * parameterised suite, driven by a table of function pointers and sizes. Further tests cover the
 * buffer layout, freeing by client id, concurrent use, and the text written to stdout and the log
 * file. The pools and their counters are process-wide state, so a test creates the pools it needs
 * and destroys them at the end; exact counter checks depend on that fresh start.
 */
#include "core/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/queue.h"

#if defined(__SANITIZE_ADDRESS__)
#define POOL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature check sits in its own nested conditional because a preprocessor without
// __has_feature could not parse the call, even behind a defined() test on the same line.
#define POOL_TEST_ASAN 1
#endif
#endif
#if defined(POOL_TEST_ASAN)
#include <sanitizer/asan_interface.h>
// log4c_fini leaves the rolling-file policy data it was given; that is the
// library's, not the pools'.
extern "C" const char* __lsan_default_suppressions() { return "leak:liblog4c.so\n"; }
#endif

namespace {

// Has to be the file the logger writes to. With another path ReadLog would give an empty string
// and the checks for expected lines would fail.
constexpr const char* kLogFile = "/usr/tolqlog/logtolq.0";

// One row per pool, so a single test body can drive any of them. The signatures must stay
// identical across pools for this table to compile.
struct PoolOps {
    const char* name;
    PoolId id;
    // Takes the number of buffers. The tests expect 0 on success and -1 for a count of zero or a
    // pool that is already live.
    int (*create)(uint32_t);
    void (*destroy)();
    // Gives nullptr when the pool is exhausted or does not exist.
    void* (*reserve)();
    // Takes the address of the caller's pointer. An accepted free sets that pointer to nullptr,
    // while a refused one leaves it unchanged, which is how the tests tell the two apart.
    void (*free)(void**);
    // The part of a buffer the caller may write. Tests fill exactly this many bytes and never
    // touch the rest of the buffer.
    size_t itemBytes;
    // Distance between neighbouring buffers. In each row it is itemBytes rounded up to a multiple
    // of 8, plus 8: 751 gives 752 + 8 = 760, and 260 gives 264 + 8 = 272.
    size_t bufferSize;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of PoolOps.
// Without it a failing parameter would be printed as raw bytes.
void PrintTo(const PoolOps& ops, std::ostream* os) { *os << ops.name; }

const PoolOps kWiHartRequest{"WiHartRequest", POOL_WIHART_REQUEST, PoolMgrCreateWiHartRequestPool,
                             PoolMgrDestroyWiHartRequestPool, PoolMgrReserveWiHartRequestItem,
                             PoolMgrFreeWiHartRequestItem, 751, 760};
const PoolOps kWiHartResponse{"WiHartResponse", POOL_WIHART_RESPONSE, PoolMgrCreateWiHartResponsePool,
                              PoolMgrDestroyWiHartResponsePool, PoolMgrReserveWiHartResponseItem,
                              PoolMgrFreeWiHartResponseItem, 774, 784};
const PoolOps kModbusRequest{"ModbusRequest", POOL_MODBUS_REQUEST, PoolMgrCreateMbRequestPool,
                             PoolMgrDestroyMbRequestPool, PoolMgrReserveMbRequestItem, PoolMgrFreeMbRequestItem,
                             260, 272};
const PoolOps kHartIpMsg{"HartIpMsg", POOL_HARTIP_MSG, PoolMgrCreateHartIpMsgPool, PoolMgrDestroyHartIpMsgPool,
                         PoolMgrReserveHartIpMsgItem, PoolMgrFreeHartIpMsgItem, 281, 296};

// Returns a snapshot, so a test has to call it again after each step whose effect on the counters
// it checks.
PoolStatistics Stats(PoolId id)
{
    PoolStatistics stats{};
    PoolMgrGetStatistics(id, &stats);
    return stats;
}

// Reads the whole file on each call, including lines from earlier steps. A file that cannot be
// opened gives an empty string.
std::string ReadLog()
{
    std::ifstream in(kLogFile);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool AllZero(const void* buffer, size_t n)
{
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// Runs whichever pools a test made, so it depends on destroy being harmless for a pool that was
// never created or is already gone.
void DestroyAllPools()
{
    PoolMgrDestroyWiHartRequestPool();
    PoolMgrDestroyWiHartResponsePool();
    PoolMgrDestroyMbRequestPool();
    PoolMgrDestroyHartIpMsgPool();
}

// TearDown also runs after a failed ASSERT. A pool left alive would make the next create of the
// same pool return -1.
class PoolTest : public ::testing::TestWithParam<PoolOps> {
protected:
    void TearDown() override { DestroyAllPools(); }
};

TEST_P(PoolTest, GivesEveryBufferOnceThenNone)
{
    const PoolOps& pool = GetParam();
    ASSERT_EQ(pool.create(20), 0);
    std::set<void*> buffers;
    for (int i = 0; i < 20; ++i) {
        void* buffer = pool.reserve();
        ASSERT_NE(buffer, nullptr) << "reserve " << i;
        buffers.insert(buffer);
    }
    // The set drops duplicates, so 20 entries mean 20 different addresses.
    EXPECT_EQ(buffers.size(), 20u);
    EXPECT_EQ(pool.reserve(), nullptr);
    PoolStatistics stats = Stats(pool.id);
    // The refused reserve counts as well: 20 successes plus 1 failure give 21, while
    // currentlyReserved stays at 20.
    EXPECT_EQ(stats.timesReserved, 21u);
    EXPECT_EQ(stats.timesFreed, 0u);
    EXPECT_EQ(stats.currentlyReserved, 20u);

    void* one = *buffers.begin();
    // Only the local copy becomes nullptr; the set still holds the address for the comparison
    // below.
    pool.free(&one);
    EXPECT_EQ(one, nullptr);
    void* again = pool.reserve();
    EXPECT_EQ(again, *buffers.begin());  // the only free buffer
    stats = Stats(pool.id);
    EXPECT_EQ(stats.timesReserved, 22u);
    EXPECT_EQ(stats.timesFreed, 1u);
}

TEST_P(PoolTest, HandsOutBuffersWithAZeroItemArea)
{
    const PoolOps& pool = GetParam();
    // With a single buffer, the second reserve must return the one that was just dirtied, so the
    // zero check cannot pass by receiving an untouched buffer.
    ASSERT_EQ(pool.create(1), 0);
    void* buffer = pool.reserve();
    ASSERT_NE(buffer, nullptr);
    EXPECT_TRUE(AllZero(buffer, pool.itemBytes));
    std::memset(buffer, 0xFF, pool.itemBytes);
    void* copy = buffer;
    pool.free(&buffer);
    void* again = pool.reserve();
    ASSERT_EQ(again, copy);
    EXPECT_TRUE(AllZero(again, pool.itemBytes));
}

TEST_P(PoolTest, SecondFreeThroughACopyIsIgnored)
{
    const PoolOps& pool = GetParam();
    ASSERT_EQ(pool.create(3), 0);
    void* buffer = pool.reserve();
    void* copy = buffer;
    pool.free(&buffer);
    EXPECT_EQ(buffer, nullptr);
    pool.free(&buffer);  // none: nothing
    pool.free(&copy);    // already free: logged, not released twice
    // The stale copy is cleared too, although this free changes no counter.
    EXPECT_EQ(copy, nullptr);
    const PoolStatistics stats = Stats(pool.id);
    EXPECT_EQ(stats.timesFreed, 1u);
    EXPECT_EQ(stats.currentlyReserved, 0u);
    // All three buffers are still handed out exactly once.
    std::set<void*> buffers{pool.reserve(), pool.reserve(), pool.reserve()};
    // A buffer put on the free list twice would come back twice and shrink the set below 3. The
    // null count is checked apart, because a single nullptr would also be a distinct entry.
    EXPECT_EQ(buffers.size(), 3u);
    EXPECT_EQ(buffers.count(nullptr), 0u);
    EXPECT_EQ(pool.reserve(), nullptr);
}

TEST_P(PoolTest, ReleasingTheMiddleBufferKeepsTheOthers)
{
    const PoolOps& pool = GetParam();
    ASSERT_EQ(pool.create(3), 0);
    void* first = pool.reserve();
    void* middle = pool.reserve();
    void* last = pool.reserve();
    ASSERT_NE(last, nullptr);
    // The neighbours get different marks, and their first and last item bytes are checked
    // afterwards, so a free that writes outside the middle buffer at either edge shows up.
    std::memset(first, 0x11, pool.itemBytes);
    std::memset(last, 0x33, pool.itemBytes);
    pool.free(&middle);
    EXPECT_EQ(Stats(pool.id).currentlyReserved, 2u);
    const auto* a = static_cast<const uint8_t*>(first);
    const auto* c = static_cast<const uint8_t*>(last);
    EXPECT_EQ(a[0], 0x11);
    EXPECT_EQ(a[pool.itemBytes - 1], 0x11);
    EXPECT_EQ(c[0], 0x33);
    EXPECT_EQ(c[pool.itemBytes - 1], 0x33);
    // Both lists stay intact: the survivors free normally, in either order.
    pool.free(&last);
    pool.free(&first);
    const PoolStatistics stats = Stats(pool.id);
    EXPECT_EQ(stats.currentlyReserved, 0u);
    EXPECT_EQ(stats.timesFreed, 3u);
    std::set<void*> buffers{pool.reserve(), pool.reserve(), pool.reserve()};
    EXPECT_EQ(buffers.size(), 3u);
    EXPECT_EQ(buffers.count(nullptr), 0u);
}

TEST_P(PoolTest, RefusesPointersThatAreNotItsBuffers)
{
    const PoolOps& pool = GetParam();
    ASSERT_EQ(pool.create(2), 0);
    void* buffer = pool.reserve();
    ASSERT_NE(buffer, nullptr);

    // Larger than the biggest buffer, 784 bytes, and zeroed, so that any write made as if this
    // were a pool buffer stays inside the array and is caught by the AllZero check.
    uint8_t local[1024] = {};
    void* stackPointer = local;
    // Lies inside the pool's memory but not at the start of a buffer, so a plain range check would
    // not be enough to refuse it.
    void* offset = static_cast<uint8_t*>(buffer) + 8;
    // The pool has two buffers, so two buffer sizes on from either of them is outside the array.
    void* pastEnd = static_cast<uint8_t*>(buffer) + 2 * pool.bufferSize;
    for (void* bad : {stackPointer, offset, pastEnd}) {
        void* pointer = bad;
        pool.free(&pointer);
        EXPECT_EQ(pointer, bad) << "a refused pointer stays the caller's";
    }
    PoolStatistics stats = Stats(pool.id);
    EXPECT_EQ(stats.timesFreed, 0u);
    EXPECT_EQ(stats.currentlyReserved, 1u);
    EXPECT_TRUE(AllZero(local, sizeof local));

    pool.free(&buffer);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(Stats(pool.id).timesFreed, 1u);
}

TEST_P(PoolTest, NothingBeforeCreationOrAfterDestroy)
{
    const PoolOps& pool = GetParam();
    // The fixture creates nothing, so these first calls run with no pool. This reserve is not
    // counted either: timesReserved is still 0 below.
    EXPECT_EQ(pool.reserve(), nullptr);
    uint8_t local[16] = {};
    void* pointer = local;
    pool.free(&pointer);
    EXPECT_EQ(pointer, local);
    pool.destroy();
    PoolStatistics stats{};
    EXPECT_EQ(PoolMgrGetStatistics(pool.id, &stats), 0);
    EXPECT_EQ(stats.timesReserved, 0u);

    ASSERT_EQ(pool.create(2), 0);
    EXPECT_EQ(pool.create(2), -1) << "a live pool is not created twice";
    void* held = pool.reserve();
    ASSERT_NE(held, nullptr);
    pool.destroy();
    EXPECT_EQ(pool.reserve(), nullptr);
    pool.free(&held);  // the pool is gone: nothing is touched
    // Destroying a second time must be harmless, and afterwards a count of zero is refused.
    pool.destroy();
    EXPECT_EQ(pool.create(0), -1);
}

// What a freed buffer holds depends on the build: poisoned memory under AddressSanitizer, a 0xA5
// fill in other debug builds, and zeros when NDEBUG is set. In each case the next reserve must
// hand it out readable and zeroed.
TEST_P(PoolTest, FreedBuffersArePoisoned)
{
    const PoolOps& pool = GetParam();
    ASSERT_EQ(pool.create(1), 0);
    void* buffer = pool.reserve();
    const auto* stale = static_cast<const uint8_t*>(buffer);
    pool.free(&buffer);
#if defined(POOL_TEST_ASAN)
    // Asks about the address without reading it, since a read of poisoned memory would abort the
    // test run.
    EXPECT_TRUE(__asan_address_is_poisoned(stale));
    EXPECT_TRUE(__asan_address_is_poisoned(stale + pool.itemBytes - 1));
#elif !defined(NDEBUG)
    EXPECT_EQ(stale[0], 0xA5);
    EXPECT_EQ(stale[pool.itemBytes - 1], 0xA5);
#else
    EXPECT_TRUE(AllZero(stale, pool.itemBytes));
#endif
    void* again = pool.reserve();
    ASSERT_EQ(again, stale);
    EXPECT_TRUE(AllZero(again, pool.itemBytes));
}

// Runs each PoolTest case once per pool. The names become part of the test names, so they may hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(AllPools, PoolTest,
                         ::testing::Values(kWiHartRequest, kWiHartResponse, kModbusRequest, kHartIpMsg),
                         [](const ::testing::TestParamInfo<PoolOps>& info) { return std::string(info.param.name); });

TEST(PoolLayout, BufferSizesAreFixed)
{
    EXPECT_EQ(kWiHartRequestBufferSize, 760u);
    EXPECT_EQ(kWiHartResponseBufferSize, 784u);
    EXPECT_EQ(kModbusRequestBufferSize, 272u);
    EXPECT_EQ(kHartIpMsgBufferSize, 296u);
    ASSERT_EQ(PoolMgrCreateMbRequestPool(4), 0);
    auto* a = static_cast<uint8_t*>(PoolMgrReserveMbRequestItem());
    auto* b = static_cast<uint8_t*>(PoolMgrReserveMbRequestItem());
    // Relies on a fresh pool handing out neighbouring buffers in ascending order; a change to the
    // reserve order would break this check even with the same layout.
    EXPECT_EQ(b - a, 272) << "one contiguous array of 272-byte buffers";
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
    PoolMgrDestroyMbRequestPool();
}

// ---- Freeing by requester ------------------------------------------------------

struct BySourceCase {
    uint32_t clientId;
    bool fromModbus;  // else from HartIpMsg
    bool freed;
};

void PrintTo(const BySourceCase& c, std::ostream* os)
{
    *os << "client " << c.clientId << (c.fromModbus ? " ModbusRequest" : " HartIpMsg");
}

class PoolBySourceTest : public ::testing::TestWithParam<BySourceCase> {
protected:
    // Both pools are live in every case, so a mismatched client id reaches a real pool that has to
    // refuse the pointer, rather than one that does not exist.
    void SetUp() override
    {
        ASSERT_EQ(PoolMgrCreateMbRequestPool(2), 0);
        ASSERT_EQ(PoolMgrCreateHartIpMsgPool(2), 0);
    }
    void TearDown() override { DestroyAllPools(); }
};

TEST_P(PoolBySourceTest, FreesIntoTheRequestersPool)
{
    const BySourceCase& c = GetParam();
    void* buffer = c.fromModbus ? PoolMgrReserveMbRequestItem() : PoolMgrReserveHartIpMsgItem();
    ASSERT_NE(buffer, nullptr);
    std::memset(buffer, 0x42, 8);
    void* const original = buffer;
    PoolMgrFreeItemBySource(&buffer, c.clientId);

    const PoolId id = c.fromModbus ? POOL_MODBUS_REQUEST : POOL_HARTIP_MSG;
    // Checked in every case, so that a free credited to the wrong pool is noticed.
    const PoolId other = c.fromModbus ? POOL_HARTIP_MSG : POOL_MODBUS_REQUEST;
    if (c.freed) {
        EXPECT_EQ(buffer, nullptr);
        EXPECT_EQ(Stats(id).timesFreed, 1u);
        EXPECT_EQ(Stats(id).currentlyReserved, 0u);
    } else {
        EXPECT_EQ(buffer, original);
        EXPECT_EQ(Stats(id).currentlyReserved, 1u);
        EXPECT_EQ(static_cast<uint8_t*>(buffer)[0], 0x42);
    }
    EXPECT_EQ(Stats(other).timesFreed, 0u);
}

// The HartIpMsg range includes HARTIP_CLIENT_MIN and excludes HARTIP_CLIENT_MAX. The periodic
// client frees into neither pool, whichever pool the buffer came from.
INSTANTIATE_TEST_SUITE_P(Table, PoolBySourceTest,
                         ::testing::Values(BySourceCase{QUEUE_CLIENT_MODBUS, true, true},
                                           BySourceCase{QUEUE_CLIENT_PERIODIC, true, false},
                                           BySourceCase{QUEUE_CLIENT_PERIODIC, false, false},
                                           BySourceCase{HARTIP_CLIENT_MIN, false, true},
                                           BySourceCase{3009, false, true},
                                           BySourceCase{HARTIP_CLIENT_MAX, false, false},
                                           // A mismatched client id: the other pool refuses the pointer.
                                           BySourceCase{QUEUE_CLIENT_MODBUS, false, false},
                                           BySourceCase{HARTIP_CLIENT_MIN, true, false}));

// ---- Several threads -----------------------------------------------------------

TEST(PoolStress, ReserveAndFreeFromManyThreadsConserveTheBuffers)
{
    // Eight threads holding up to 12 buffers each could want 96 against 64 available, so reserves
    // may fail during the run and the loop has to cope with nullptr.
    constexpr uint32_t kBuffers = 64;
    constexpr int kThreads = 8;
    constexpr int kRounds = 3000;
    ASSERT_EQ(PoolMgrCreateWiHartRequestPool(kBuffers), 0);
    std::atomic<uint32_t> attempts{0};
    std::atomic<uint32_t> successes{0};
    std::atomic<int> corrupted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop variable changes while the threads run;
        // the counters are shared by reference and therefore atomic.
        threads.emplace_back([&, t] {
            void* held[12] = {};
            // Marks run from 1 to 8, so they differ between threads and never equal the zero fill
            // of a fresh buffer.
            const uint8_t mark = static_cast<uint8_t>(t + 1);
            for (int r = 0; r < kRounds; ++r) {
                // Varies between 1 and 12, the size of held. For example, thread 7 in round 3
                // takes 1 + 10 % 12 = 11 buffers.
                const int n = 1 + (r + t) % 12;
                for (int i = 0; i < n; ++i) {
                    ++attempts;
                    held[i] = PoolMgrReserveWiHartRequestItem();
                    if (held[i] == nullptr) continue;
                    ++successes;
                    std::memset(held[i], mark, kWiHartRequestItemBytes);
                }
                // A buffer handed to two threads at once would show the other mark.
                for (int i = 0; i < n; ++i) {
                    if (held[i] == nullptr) continue;
                    const auto* bytes = static_cast<const uint8_t*>(held[i]);
                    if (bytes[0] != mark || bytes[kWiHartRequestItemBytes - 1] != mark) ++corrupted;
                }
                // Frees every second slot from the top, and the next loop frees the rest, so
                // buffers do not go back in the order they were taken. With n = 5 this releases
                // slots 4, 2, 0 and then 3, 1. Slots already freed are nullptr by then, and
                // freeing nullptr is not counted.
                for (int i = n - 1; i >= 0; i -= 2) PoolMgrFreeWiHartRequestItem(&held[i]);
                for (int i = 0; i < n; ++i) PoolMgrFreeWiHartRequestItem(&held[i]);
            }
        });
    }
    // The counters are compared only after all threads have finished; before that the totals would
    // still be moving.
    for (auto& t : threads) t.join();
    const PoolStatistics stats = Stats(POOL_WIHART_REQUEST);
    EXPECT_EQ(corrupted.load(), 0);
    EXPECT_EQ(stats.timesReserved, attempts.load());
    EXPECT_EQ(stats.timesFreed, successes.load());
    EXPECT_EQ(stats.currentlyReserved, 0u);
    std::set<void*> all;
    // Draining the pool shows that no buffer was lost or duplicated: 64 reserves must give 64
    // different non-null addresses.
    for (uint32_t i = 0; i < kBuffers; ++i) all.insert(PoolMgrReserveWiHartRequestItem());
    EXPECT_EQ(all.size(), kBuffers);
    EXPECT_EQ(all.count(nullptr), 0u);
    PoolMgrDestroyWiHartRequestPool();
}

TEST(PoolTrace, ModbusRequestFreeIsTracedInSection47)
{
    ASSERT_EQ(PoolMgrCreateMbRequestPool(2), 0);
    void* buffer = PoolMgrReserveMbRequestItem();
    void* none = nullptr;
    ASSERT_EQ(SetDebugSection(47, 0), 1);
    ::testing::internal::CaptureStdout();
    PoolMgrFreeMbRequestItem(&buffer);
    PoolMgrFreeMbRequestItem(&none);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Capture is ended, the section set back to 1 and the pool destroyed before the next ASSERT,
    // which would otherwise return early and leave that state to later tests.
    SetDebugSection(47, 1);
    PoolMgrDestroyMbRequestPool();
    // The later searches begin at this position, which ties the counts and the END line to this
    // call. The message for the null item is searched for in the whole output.
    const size_t start = out.find("START of PoolMgrFreeMbRequestItem");
    ASSERT_NE(start, std::string::npos) << out;
    EXPECT_NE(out.find("        Reserved pool items: 1", start), std::string::npos) << out;
    EXPECT_NE(out.find("           Freed pool items: 1", start), std::string::npos) << out;
    EXPECT_NE(out.find("END of PoolMgrFreeMbRequestItem", start), std::string::npos) << out;
    EXPECT_NE(out.find("NULL deref ppItem in PoolMgrFreeMbRequestItem"), std::string::npos) << out;
}

// ---- What the pools write to the log ----------------------------------------------

class PoolLogTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(fnInitLogger(), 0); }
    void TearDown() override
    {
        // The pools are destroyed while the logger is still open.
        DestroyAllPools();
        fnCloseLogger();
    }
};

TEST_F(PoolLogTest, ExhaustionLogsTheCapacityLine)
{
    ASSERT_EQ(PoolMgrCreateHartIpMsgPool(1), 0);
    void* buffer = PoolMgrReserveHartIpMsgItem();
    ASSERT_NE(buffer, nullptr);
    // Taking the last buffer must not log anything; only the reserve that fails does. This needs a
    // log with no such line from before the test.
    EXPECT_EQ(ReadLog().find("Capacity of HartIpMsg Pool exceeded"), std::string::npos);
    EXPECT_EQ(PoolMgrReserveHartIpMsgItem(), nullptr);
    EXPECT_NE(ReadLog().find("Capacity of HartIpMsg Pool exceeded"), std::string::npos);
}

TEST_F(PoolLogTest, StatisticsDumpCountsReservedBuffers)
{
    ASSERT_EQ(PoolMgrCreateMbRequestPool(5), 0);
    void* buffers[4] = {PoolMgrReserveMbRequestItem(), PoolMgrReserveMbRequestItem(),
                        PoolMgrReserveMbRequestItem(), PoolMgrReserveMbRequestItem()};
    PoolMgrFreeMbRequestItem(&buffers[1]);
    PoolMgrLogMbPoolStats();
    const std::string log = ReadLog();
    const size_t title = log.find("Statistics for the Modbus Pool...");
    ASSERT_NE(title, std::string::npos) << log;
    const size_t reserved = log.find("Number of times an item was reserved:  4", title);
    const size_t freed = log.find("Number of times an item was freed:  1", title);
    const size_t current = log.find("Number of currently reserved items:  3", title);
    EXPECT_NE(reserved, std::string::npos) << log;
    EXPECT_NE(freed, std::string::npos) << log;
    EXPECT_NE(current, std::string::npos) << log;
    // Comparing positions fixes the order of the lines: reserved, freed, then current, with 4 - 1
    // = 3.
    EXPECT_LT(reserved, freed);
    EXPECT_LT(freed, current);

    ASSERT_EQ(PoolMgrCreateWiHartRequestPool(2), 0);
    void* request = PoolMgrReserveWiHartRequestItem();
    ASSERT_NE(request, nullptr);
    PoolMgrLogWiHartPoolStats();
    const std::string after = ReadLog();
    // The log now also holds the Modbus dump, so the search for the count starts at the WiHart
    // title to skip it.
    const size_t wiHart = after.find("Statistics for the WiHart Pool...");
    ASSERT_NE(wiHart, std::string::npos) << after;
    EXPECT_NE(after.find("Number of currently reserved items:  1", wiHart), std::string::npos) << after;
}

// The run-time request: every pool on one line, a pool that does not exist as 0/0.
TEST_F(PoolLogTest, PoolCountsLineShowsEveryPoolInUseOfItsSize)
{
    ASSERT_EQ(PoolMgrCreateWiHartRequestPool(6), 0);
    ASSERT_EQ(PoolMgrCreateHartIpMsgPool(3), 0);
    void* requests[3] = {PoolMgrReserveWiHartRequestItem(), PoolMgrReserveWiHartRequestItem(),
                         PoolMgrReserveWiHartRequestItem()};
    void* message = PoolMgrReserveHartIpMsgItem();
    // Three reserved and one freed leaves 2 of 6, and one message is held out of 3. The second
    // line expects 0/6 and 0/3, so the first line in the log cannot satisfy it.
    PoolMgrFreeWiHartRequestItem(&requests[0]);
    PoolMgrLogPoolCounts();
    EXPECT_NE(ReadLog().find("Pool counts: WiHartRequest 2/6, WiHartResponse 0/0, ModbusRequest 0/0, HartIpMsg 1/3"),
              std::string::npos)
        << ReadLog();
    PoolMgrFreeWiHartRequestItem(&requests[1]);
    PoolMgrFreeWiHartRequestItem(&requests[2]);
    PoolMgrFreeHartIpMsgItem(&message);
    PoolMgrLogPoolCounts();
    EXPECT_NE(ReadLog().find("Pool counts: WiHartRequest 0/6, WiHartResponse 0/0, ModbusRequest 0/0, HartIpMsg 0/3"),
              std::string::npos)
        << ReadLog();
}

TEST_F(PoolLogTest, ForeignPointerIsLogged)
{
    ASSERT_EQ(PoolMgrCreateMbRequestPool(1), 0);
    ASSERT_EQ(PoolMgrCreateWiHartResponsePool(1), 0);
    // A valid buffer, but of another pool. The Modbus free must refuse it, leave the pointer alone
    // and not change the owning pool's count.
    void* response = PoolMgrReserveWiHartResponseItem();
    void* pointer = response;
    PoolMgrFreeMbRequestItem(&pointer);
    EXPECT_EQ(pointer, response);
    EXPECT_NE(ReadLog().find("PoolMgrFreeMbRequestItem: pointer is not a buffer of the ModbusRequest Pool"),
              std::string::npos);
    EXPECT_EQ(Stats(POOL_WIHART_RESPONSE).currentlyReserved, 1u);
}

}  // namespace
