// Statistics, trend, neighbour health and command 9 stores beside the
// command data.
#include "devicedb/stores.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "core/log.h"
#include "core/queue.h"
#include "devicedb/lookup.h"
#include "tests/support/files.h"
#include "tests/devicedb/dbfixture.h"

namespace {

using dbtest::DatabaseTest;
using dbtest::Mac;
using namespace std::chrono_literals;

class Stores : public DatabaseTest {
protected:
    // The base set-up runs first because the records below go into the database it prepares.
    // Record 0 is taken by Mac(0) and asserted to be index 0, so the device under test gets
    // another index, and the tests can use index 0 as one that some stores refuse.
    void SetUp() override
    {
        DatabaseTest::SetUp();
        ASSERT_EQ(WriteNewDeviceRecordEntry(1, Mac(0).c_str()), 0);
        // This is the stored byte order of the address. On the wire the same device is 26 0A 12 34
        // 56: the first two bytes change places and the last three are reversed. The neighbour
        // health and pipe tests look it up or read it back in that wire form.
        static constexpr uint8_t kAddress[5] = {0x0A, 0x26, 0x56, 0x34, 0x12};
        device = AddDevice(1, 2, kAddress);
    }
    int device = -1;
};

// Each round samples the newest entry straight after its request, which gives an independent list
// of the twelve times to hold against the record at the end.
TEST_F(Stores, TwelveRequestsKeepTheFirstTimeAndTheLastTen)
{
    QueueItem item;
    QueueItemInit(&item, QUEUE_CLIENT_MODBUS, 0, 1, QUEUE_STATUS_UNKNOWN, nullptr, nullptr, 3, Mac(1).c_str());
    DbTimeval times[12];
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(UpdateCommandRequestStatistics(item), 0);
        DeviceStatisticsRecord stats{};
        ReadDeviceRecordByType(device, DB_RECORD_STATISTICS, kHartCmdIdxNone, &stats);
        // The newest request time sits in the last of the ten entries, even after the first
        // request, and older times move towards entry 0.
        times[i] = stats.commands[GetHartCmdLayoutRow(3)].lastRequestTimes[9];
        // The pause gives successive requests different times. With equal times a wrongly shifted
        // list would still compare equal.
        SleepMs(2);
    }
    // One response against twelve requests shows that the two counters move independently.
    ASSERT_EQ(UpdateCommandResponseStatistics(Mac(1).c_str(), 3), 0);
    DeviceStatisticsRecord stats{};
    ReadDeviceRecordByType(device, DB_RECORD_STATISTICS, kHartCmdIdxNone, &stats);
    const CommandStatistics& block = stats.commands[GetHartCmdLayoutRow(3)];
    EXPECT_EQ(block.nCommand, 3);
    EXPECT_EQ(block.numRequests, 12u);
    EXPECT_EQ(block.numResponses, 1u);
    EXPECT_EQ(block.firstRequestTime.tv_sec * 1000000 + block.firstRequestTime.tv_usec,
              times[0].tv_sec * 1000000 + times[0].tv_usec);
    // Of twelve requests the two oldest have dropped out of the list: entry 0 holds times[2] and
    // entry 9 holds times[11]. The first request survives separately in firstRequestTime.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(block.lastRequestTimes[i].tv_sec, times[i + 2].tv_sec);
        EXPECT_EQ(block.lastRequestTimes[i].tv_usec, times[i + 2].tv_usec);
    }
    item.hartCmd = 1000;  // a raw forward outside the table has no block
    EXPECT_EQ(UpdateCommandRequestStatistics(item), -1);
}

// A manager that answers the latency question slowly.
std::atomic<bool> g_latencyAsked{false};
// Together with g_latencyAsked this forms a handshake between two threads: the callback reports
// that it has been entered, then waits until the test has finished its own database calls.
std::atomic<bool> g_latencyAnswer{false};
int SlowLatency(const char*, double* seconds)
{
    g_latencyAsked = true;
    // The limit prevents a deadlock. If the printout kept the database locked, the test thread
    // would block before it could set g_latencyAnswer; after three seconds the callback returns
    // anyway, and the test fails on its elapsed time instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!g_latencyAnswer && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    *seconds = 2.5;
    return 0;
}

// The printout asks the manager for the latency with the database released,
// so the database serves every other thread meanwhile; then it prints what
// the record holds by then.
TEST_F(Stores, StatisticsPrintoutAsksTheManagerWithTheDatabaseFree)
{
    ASSERT_EQ(fnInitLogger(), 0);
    QueueItem item;
    QueueItemInit(&item, QUEUE_CLIENT_MODBUS, 0, 1, QUEUE_STATUS_UNKNOWN, nullptr, nullptr, 3, Mac(1).c_str());
    for (int i = 0; i < 3; ++i) ASSERT_EQ(UpdateCommandRequestStatistics(item), 0);
    ASSERT_EQ(UpdateCommandResponseStatistics(Mac(1).c_str(), 3), 0);
    // Static storage keeps the object valid for as long as its pointer is installed, including
    // while the printer thread calls through it.
    static const DeviceStoreLinks links{.getMoteLatency = SlowLatency, .clearDevicePathData = nullptr};
    SetDeviceStoreLinks(&links);
    const uint8_t slaveId = ReadSlaveIdByIndex(device);
    ASSERT_NE(slaveId, 0);

    std::thread printer([slaveId] { PrintDeviceStatisticsBySlaveId(slaveId, 0x0300); });
    const auto asked = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!g_latencyAsked && std::chrono::steady_clock::now() < asked) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(g_latencyAsked);
    // A held database mutex would keep these waiting until the manager answers.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(UpdateCommandRequestStatistics(item), 0);
    // Field number 26 is the latency in the definition, as the read on the next line shows. It is
    // separate from the latency in the statistics record, which ends as 2.5.
    EXPECT_EQ(WriteDeviceDefinitionField(device, 26, uint32_t{77}), 0);
    EXPECT_EQ(Definition(device).nLatency, 77u);
    // One second lies well under the three seconds the callback can wait, so a blocked database
    // call cannot pass this check.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    // The callback is released before the join, otherwise the join would sit out the full limit.
    // The links are removed after the join, when the printer can no longer be using them.
    g_latencyAnswer = true;
    printer.join();
    SetDeviceStoreLinks(nullptr);
    fnCloseLogger();

    const std::string log = testsupport::ReadFile("/usr/tolqlog/logtolq.0");
    EXPECT_NE(log.find(" Statistics for device:                 " + std::to_string(slaveId)), std::string::npos) << log;
    EXPECT_NE(log.find(" Latency:                               2.5"), std::string::npos);
    EXPECT_NE(log.find(" Statistics for Command 3:"), std::string::npos);
    // Four is the three requests made before the printer started plus the one made while it
    // waited, so the counters must be read after the latency call returns.
    EXPECT_NE(log.find(" Number of Requests:              4"), std::string::npos) << "the request counted meanwhile";
    EXPECT_NE(log.find(" Number of Responses:             1"), std::string::npos);
    // The manager's answer is also written to the statistics record, not just printed.
    DeviceStatisticsRecord stats{};
    ReadDeviceRecordByType(device, DB_RECORD_STATISTICS, kHartCmdIdxNone, &stats);
    EXPECT_EQ(stats.latency, 2.5);
}

// Twelve entries are offered and the write still reports success; the surplus is dropped and the
// count stops at ten.
TEST_F(Stores, NeighborHealthKeepsTenEntriesInWireOrder)
{
    NeighborHealthEntry entries[12]{};
    for (int i = 0; i < 12; ++i) {
        entries[i] = NeighborHealthEntry{.nickname = {0, static_cast<uint8_t>(i + 1)}, .flags = 0x80, .meanRsl = -60,
                                         .transmitted = {0x01, 0x02}, .failedTransmits = {0, 3}, .received = {0, 4}};
    }
    ASSERT_EQ(WriteNeighborHealthRecord(device, entries, 12), 0);
    NeighborHealthRecord record{};
    const uint8_t wire[5] = {0x26, 0x0A, 0x12, 0x34, 0x56};
    ASSERT_EQ(ReadNeighborHealthByAddress(wire, &record), 0);
    EXPECT_EQ(record.neighborCount, 10);
    // The nickname 0, 1 lands in bytes 7 and 8, and -60 becomes 0xC4 in byte 9. Each two-byte
    // counter is widened to four bytes, high byte first: 01 02 is stored as 00 00 01 02 from byte
    // 10, then failed transmits 3 and received 4. The flags come last, in byte 22.
    const uint8_t expected[23] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0xC4, 0, 0, 1, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0x80};
    EXPECT_EQ(std::memcmp(record.entries[0], expected, sizeof expected), 0);
    // Neighbour indexes count from zero, so with ten entries 9 is the last valid one.
    EXPECT_EQ(IsNeighborIndexValid(record, 9), 1);
    EXPECT_EQ(IsNeighborIndexValid(record, 10), 0);
    EXPECT_EQ(WriteNeighborHealthRecord(device, nullptr, 1), -1);
    EXPECT_EQ(WriteNeighborHealthRecord(250, entries, 1), -1);
}

TEST_F(Stores, ResetCachedDataKeepsCommand77AndRequestMarkers)
{
    EXPECT_EQ(ResetDeviceCachedData(0), -1);
    EXPECT_EQ(ResetDeviceCachedData(250), -1);
    HartMessage m{};
    m.ByteCount = 1;
    WriteDeviceDataRecord(device, GetResponseCmdIdx(3), m, 1);
    WriteDeviceDataRecord(device, GetResponseCmdIdx(77), m, 1);
    // The time is taken before the reset, so the later comparison proves the value was left alone
    // and not merely nonzero.
    uint64_t cmd77 = ReadDeviceCmdTimestamp(device, GetResponseCmdIdx(77));
    uint8_t trend[kTrendDataSize] = {4};
    ASSERT_EQ(StoreTrendData(device, trend), 0);
    ASSERT_EQ(ResetDeviceCachedData(device), 0);
    EXPECT_EQ(ReadDeviceCmdTimestamp(device, GetResponseCmdIdx(3)), 0u);
    EXPECT_EQ(ReadDeviceCmdTimestamp(device, GetResponseCmdIdx(77)), cmd77);
    EXPECT_EQ(IsRequestMarkerSet(device, GetRequestCmdIdx(0)), 1);
    // Trend 4 was stored before the reset, so this failed read shows that the reset empties the
    // trend store too.
    EXPECT_EQ(ReadTrendData(device, 4, trend), -1);
}

struct StaleCase {
    uint64_t period;   // HART time
    uint64_t ageMs;
    int stale;
};
class TrendStale : public Stores, public ::testing::WithParamInterface<StaleCase> {};
// A period of 32000 is 1000 ms, so the limit is 2 x 1000 + 100 = 2100 ms: age 2099 is fresh and
// 2100 is stale. A period of 0 gives a limit of 0, which makes the data stale at once.
TEST_P(TrendStale, AgainstTwiceThePeriodAndATenth)
{
    const StaleCase& c = GetParam();
    uint8_t trend[kTrendDataSize] = {7};
    ASSERT_EQ(StoreTrendData(device, trend), 0);
    WriteTrendPeriod(device, c.period);
    // Moving the fixture's clock forward ages the stored trend without a real wait and makes the
    // one-millisecond boundary exact.
    dbtest::g_nowMs += c.ageMs;
    int stale = -1;
    ASSERT_EQ(IsTrendDataStale(device, 7, &stale), 0);
    EXPECT_EQ(stale, c.stale);
    // Trend 8 was not stored. The call still succeeds and reports it as stale, so a caller cannot
    // tell absent data from old data by this result.
    ASSERT_EQ(IsTrendDataStale(device, 8, &stale), 0);
    EXPECT_EQ(stale, 1);
}
// 32000 HART time units are 1000 ms: fresh below 2100 ms.
INSTANTIATE_TEST_SUITE_P(Db, TrendStale, ::testing::Values(
    StaleCase{0, 0, 1}, StaleCase{32000, 2099, 0}, StaleCase{32000, 2100, 1}, StaleCase{32000, 0, 0}));

TEST_F(Stores, TwentyOtherTrendsLeaveNoRoom)
{
    uint8_t trend[kTrendDataSize] = {};
    for (int i = 0; i < kNumTrendSlots; ++i) {
        trend[0] = static_cast<uint8_t>(i);
        ASSERT_EQ(StoreTrendData(device, trend), 0);
    }
    // Byte 0 identifies the trend. Number 5 already has a slot, so it is overwritten with its new
    // contents even though the store is full; number 99 would need a free slot and is refused.
    trend[0] = 5;
    trend[1] = 9;
    EXPECT_EQ(StoreTrendData(device, trend), 0);  // the same trend again
    trend[0] = 99;
    EXPECT_EQ(StoreTrendData(device, trend), -1);
}

TEST_F(Stores, Command9CacheFindsTheAnswerByItsCodes)
{
    // Extended status, then slots of code, class, units, value, status.
    uint8_t answer[69] = {0, 246, 0, 32, 0x41, 0xCC, 0, 0, 0, 243, 0, 53, 0x43, 0x96, 0x73, 0x33, 0};
    EXPECT_EQ(GetCmd9SlotCount(12), 0);
    // The extended status takes one byte and each slot eight, so two slots end at byte 17 of the
    // 21.
    EXPECT_EQ(GetCmd9SlotCount(21), 2);
    ASSERT_EQ(StoreCmd9BurstData(device, 21, answer), 0);
    // The key holds the two requested codes in order and ends with how many there are. They match
    // the codes at bytes 1 and 9 of the stored answer.
    uint8_t key[kCmd9RequestKeySize] = {246, 243, 0, 0, 0, 0, 0, 0, 2};
    Cmd9CacheSlot slot{};
    EXPECT_EQ(FindCachedCmd9Data(device, key, &slot), 1);
    // The cached response starts at the extended status, so index 4 is the first value byte of the
    // first slot.
    EXPECT_EQ(slot.response[4], 0x41);
    // One differing code is enough for a miss, although the other code is in the cached answer.
    key[1] = 244;
    EXPECT_EQ(FindCachedCmd9Data(device, key, &slot), 0);
    uint8_t empty[kCmd9RequestKeySize] = {};
    EXPECT_EQ(Command9RequestBytesMatch(empty, empty), 0);
}

TEST_F(Stores, BurstCommandsPipeAndRouting)
{
    EXPECT_EQ(WriteBurstCommandForMessage(0, 0, 3), -1);
    // Messages are numbered 0 to 3, so 4 is just past the end.
    EXPECT_EQ(WriteBurstCommandForMessage(device, 4, 3), -1);
    EXPECT_EQ(WriteBurstCommandForMessage(device, 3, 9), 0);
    EXPECT_EQ(Definition(device).BurstCommand[3], 9u);
    EXPECT_EQ(IsFastPipeActive(), 0);
    // No pipe is active until field 29 is set to 2; from then on the address lookup finds this
    // device.
    WriteDeviceDefinitionField(device, 29, uint32_t{2});
    uint8_t wire[5] = {};
    ASSERT_EQ(ReadFastPipeDeviceAddress(wire), 0);
    EXPECT_EQ(wire[0], 0x26);
    EXPECT_EQ(wire[4], 0x56);
    int sub = WriteNewSubDeviceRecordEntry(Mac(1).c_str(), 1, 2);
    ASSERT_EQ(WriteDeviceRoutingStatusByMac(Mac(1).c_str(), 7), 0);
    // The routing status was written under the parent's MAC, yet it reaches the sub-device's
    // record as well.
    EXPECT_EQ(Definition(sub).nRoutingStatus, 7u);
    uint32_t routing = 0;
    ASSERT_EQ(ReadDeviceRoutingStatusByMac(Mac(1).c_str(), &routing), 0);
    EXPECT_EQ(routing, 7u);
    EXPECT_EQ(WriteDeviceRoutingStatusByMac(Mac(9).c_str(), 7), -1);
}

}  // namespace
