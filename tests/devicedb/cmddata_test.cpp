// Command slots, stored answers, markers, pending flags and the stale-data rules.
#include <gtest/gtest.h>

#include <vector>

#include "dbfixture.h"

using namespace dbtest;

namespace {

// Slot numbers, not command numbers. The layout test below ties command 0 to slot 1 and command 77
// to slot 61.
constexpr int32_t kCmd0Response = 1;
constexpr int32_t kCmd3Response = 7;
constexpr int32_t kCmd77Response = 61;
// Milliseconds. It has to equal the default that applies when no timeout source is set, because
// the staleness cases place their ages right at this limit.
constexpr uint64_t kTimeout = 120000;

class CmdDataTest : public DatabaseTest {
protected:
    // The access point is created first so that it takes kAccessPointFileIdx. The tests then work
    // on an ordinary device at another index.
    void SetUp() override
    {
        DatabaseTest::SetUp();
        ASSERT_EQ(WriteNewDeviceRecordEntry(1, Mac(1).c_str()), kAccessPointFileIdx);
        device_ = WriteNewDeviceRecordEntry(2, Mac(2).c_str());
        ASSERT_GE(device_, 0);
    }
    // Builds an answer whose data is a rising ramp, so a shifted or missing byte shows. Answer(0,
    // 3, 0x80) carries 0x80, 0x81, 0x82. The cast lets the ramp wrap past 255.
    static HartMessage Answer(uint8_t code, uint8_t byteCount, uint8_t fill)
    {
        HartMessage message{};
        message.ResponseCode = code;
        message.ByteCount = byteCount;
        for (uint8_t i = 0; i < byteCount; ++i) message.uHartResponseData[i] = static_cast<uint8_t>(fill + i);
        return message;
    }
    // Returns the whole slot, including the bytes behind the last answer. The buffer is sized from
    // the slot because a read into a smaller one is refused. EXPECT is used since ASSERT cannot
    // appear in a function that returns a value.
    std::vector<uint8_t> Slot(int32_t slot) const
    {
        std::vector<uint8_t> bytes(GetHartCmdSlotSize(slot));
        EXPECT_EQ(ReadDeviceCmdData(device_, slot, bytes.data(), bytes.size()), 0);
        return bytes;
    }
    int device_ = -1;
};

TEST_F(CmdDataTest, LayoutTableShape)
{
    // Two slots per command make 86 rows for slots 0 to 171, so row 86 is the first one past the
    // end.
    EXPECT_EQ(GetHartCmdDataLayoutByRow(86), nullptr);
    size_t total = 0;
    for (int32_t slot = 0; slot < kNumHartCmdIdx; ++slot) total += GetHartCmdSlotSize(slot);
    // The slots together fill the record exactly. A change to one slot size therefore needs the
    // same change in the record size.
    EXPECT_EQ(total, kDeviceDataRecordSize);
    struct Case {
        uint16_t command;
        int32_t request;
        int32_t response;
    };
    // A command's response slot follows its request slot, but slots do not follow command order:
    // 22 starts at 38, 48 at 40 and 33 at 42. The slot must be looked up, not computed. An
    // unsupported command gives -2 for both.
    for (const Case& c : {Case{0, 0, 1}, Case{22, 38, 39}, Case{48, 40, 41}, Case{33, 42, 43}, Case{44, 50, 51},
                          Case{77, 60, 61}, Case{1152, 152, 153}, Case{1927, 170, 171}, Case{4, -2, -2},
                          Case{65535, -2, -2}}) {
        EXPECT_EQ(GetRequestCmdIdx(c.command), c.request) << c.command;
        EXPECT_EQ(GetResponseCmdIdx(c.command), c.response) << c.command;
        EXPECT_EQ(IsHartCmdSupported(c.command), c.request >= 0 ? 1 : 0) << c.command;
    }
}

TEST_F(CmdDataTest, DataLengthOfRequestAndResponseSlots)
{
    struct Case {
        int32_t slot;
        size_t length;
    };
    // Request slots count only when the command's frame carries request data.
    for (const Case& c : {Case{0, 0}, Case{1, 22}, Case{8, 2}, Case{14, 9}, Case{40, 0}, Case{41, 26},
                          Case{60, 282}, Case{61, 278}, Case{152, 3}, Case{172, 0}, Case{-1, 0}}) {
        // Slots 172 and -1 also give 0, so a length of 0 does not tell a request without data from
        // a slot that does not exist.
        EXPECT_EQ(GetHartCmdDataLength(c.slot), c.length) << c.slot;
    }
}

// One row of the store test: the state of the slot beforehand, the answer that arrives, and what
// must have changed afterwards.
struct StoreCase {
    const char* name;
    bool priorData;     // slot holds an earlier good answer (code 0, 22 bytes)
    bool marker;        // slot holds the marker
    uint8_t code;
    uint8_t byteCount;
    // Last argument of WriteDeviceDataRecord. With 0 the data is stored but the earlier length
    // stays.
    int storeLength;
    bool dataReplaced;
    // Has no effect in a row with a marker, where the test expects the marker's own time instead.
    bool timeMoves;
    uint8_t storedCode;
    size_t storedLength;  // what ReturnDataSizeByHartCmd reports
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name on failure, not a
// dump of its bytes.
void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

class StoreAnswer : public CmdDataTest, public ::testing::WithParamInterface<StoreCase> {};

// Prepares the slot, takes a snapshot, stores one answer a second later, then compares data, time,
// response code and length separately, since an answer may change some and leave others.
TEST_P(StoreAnswer, Cases)
{
    const StoreCase& c = GetParam();
    if (c.priorData) {
        // Ten bytes, so that a length of 10 in the table can come from this answer alone. An
        // unwritten slot reports its full 22.
        HartMessage prior = Answer(0, 10, 0x10);
        ASSERT_EQ(WriteDeviceDataRecord(device_, kCmd0Response, prior, 1), 0);
    }
    if (c.marker) SetCmdMarker(device_, kCmd0Response);
    std::vector<uint8_t> before = Slot(kCmd0Response);
    uint64_t timeBefore = ReadDeviceCmdTimestamp(device_, kCmd0Response);
    // Moves the clock so that a fresh timestamp differs from the earlier one.
    g_nowMs += 1000;

    // The call returns 0 for failed and delayed answers as well, so its result does not say
    // whether data was stored.
    ASSERT_EQ(WriteDeviceDataRecord(device_, kCmd0Response, Answer(c.code, c.byteCount, 0x80), c.storeLength), 0);

    std::vector<uint8_t> after = Slot(kCmd0Response);
    // A shorter answer clears the rest of the slot. With 12 bytes the slot holds 0x80 to 0x8B and
    // then ten zeros, so nothing of the earlier answer remains.
    if (c.dataReplaced) {
        for (size_t i = 0; i < after.size(); ++i) {
            EXPECT_EQ(after[i], i < c.byteCount ? static_cast<uint8_t>(0x80 + i) : 0) << i;
        }
    } else {
        EXPECT_EQ(after, before);
    }
    uint64_t timeAfter = ReadDeviceCmdTimestamp(device_, kCmd0Response);
    // A marker is the timestamp value 1. An answer stored over it replaces the data but must leave
    // that value in place.
    if (c.marker) {
        EXPECT_EQ(timeAfter, 1u);
    } else {
        EXPECT_EQ(timeAfter, c.timeMoves ? g_nowMs.load() : timeBefore);
    }
    // Response codes are addressed by command number, here 0, while data, time and length go by
    // slot number.
    EXPECT_EQ(ReadDeviceCmdResponseCode(device_, 0), c.storedCode);
    EXPECT_EQ(ReturnDataSizeByHartCmd(device_, kCmd0Response), c.storedLength);
}

// Code 16 keeps the 10 earlier bytes yet moves the time and stores the code, so the slot counts as
// recently answered. Codes 33 and 34 leave data, time, code and length as they were.
INSTANTIATE_TEST_SUITE_P(
    WriteDeviceDataRecord, StoreAnswer,
    ::testing::Values(
        StoreCase{"GoodAnswerStoresDataAndLength", false, false, 0, 12, 1, true, true, 0, 12},
        StoreCase{"OversizeAnswerIsClampedToTheSlot", false, false, 0, 40, 1, true, true, 0, 22},
        StoreCase{"BurstKeepsTheOldLength", true, false, 0, 12, 0, true, true, 0, 10},
        StoreCase{"FailedAnswerKeepsDataMovesTime", true, false, 16, 12, 1, false, true, 16, 10},
        StoreCase{"DelayedResponseChangesNothing", true, false, 34, 12, 1, false, false, 0, 10},
        StoreCase{"DelayedResponseOnEmptySlotStaysNever", false, false, 33, 0, 1, false, false, 0, 22},
        StoreCase{"MarkerSurvivesAnAnswer", false, true, 0, 5, 1, true, false, 0, 5}),
    [](const ::testing::TestParamInfo<StoreCase>& info) { return std::string(info.param.name); });

// Time 0 means never stored and 1 means marker. An answer stored at clock 0 or 1 is therefore
// stamped 2, or it would be read as one of those states.
TEST_F(CmdDataTest, StoredTimeIsNeverASentinel)
{
    for (uint64_t now : {0u, 1u}) {
        g_nowMs = now;
        ASSERT_EQ(WriteDeviceDataRecord(device_, kCmd0Response, Answer(0, 1, 0), 1), 0);
        EXPECT_EQ(ReadDeviceCmdTimestamp(device_, kCmd0Response), 2u);
    }
}

TEST_F(CmdDataTest, SlotAccessRefusesBadArguments)
{
    // Larger than the slots asked for here, so the refusals of slot 172 and device 250 come from
    // the index and not from the size.
    uint8_t buffer[300];
    EXPECT_EQ(ReadDeviceCmdData(device_, 1, buffer, 21), -1);  // smaller than the 22-byte slot
    EXPECT_EQ(ReadDeviceCmdData(device_, 172, buffer, sizeof buffer), -1);
    EXPECT_EQ(ReadDeviceCmdData(250, 1, buffer, sizeof buffer), -1);
    EXPECT_EQ(WriteDeviceCmdDataRaw(device_, 1, buffer, 23), -1);
    EXPECT_EQ(WriteDeviceDataRecord(device_, 172, HartMessage{}, 1), -1);
    EXPECT_EQ(WriteDeviceDataRecord(-1, 1, HartMessage{}, 1), -1);
    EXPECT_EQ(WriteDeviceCmdResponseCode(device_, 4, 1), -1);
    // The read has no error value: an unsupported command gives 0, the same as a good answer,
    // while the write reports -1.
    EXPECT_EQ(ReadDeviceCmdResponseCode(device_, 4), 0);
}

TEST_F(CmdDataTest, RawWriteLeavesTimeCodeAndLengthAlone)
{
    ASSERT_EQ(WriteDeviceDataRecord(device_, kCmd0Response, Answer(0, 12, 1), 1), 0);
    uint64_t time = ReadDeviceCmdTimestamp(device_, kCmd0Response);
    g_nowMs += 10;
    const uint8_t data[3] = {9, 8, 7};
    ASSERT_EQ(WriteDeviceCmdDataRaw(device_, kCmd0Response, data, sizeof data), 0);
    std::vector<uint8_t> slot = Slot(kCmd0Response);
    EXPECT_EQ(slot[0], 9);
    // The earlier answer had put 4 into this byte. The raw write supplied three bytes and cleared
    // the rest of the slot.
    EXPECT_EQ(slot[3], 0);
    EXPECT_EQ(ReadDeviceCmdTimestamp(device_, kCmd0Response), time);
    // Still the 12 of the stored answer, although the raw write brought three bytes.
    EXPECT_EQ(ReturnDataSizeByHartCmd(device_, kCmd0Response), 12u);
}

struct StaleCase {
    const char* name;
    int code;         // stored response code, -1: never stored
    uint64_t age;     // ms since the answer was stored
    // Mode 0 looks at the age alone. Mode 1 also rejects code 16 but accepts 255. Mode 2 rejects
    // both.
    int mode;
    int stale;
};

void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

class Staleness : public CmdDataTest, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(Staleness, ByDeviceIndex)
{
    const StaleCase& c = GetParam();
    if (c.code >= 0) {
        // A good answer goes in first to give the slot a timestamp. The code is then replaced on
        // its own, so age and code can be varied independently.
        ASSERT_EQ(WriteDeviceDataRecord(device_, kCmd3Response, Answer(0, 24, 0), 1), 0);
        ASSERT_EQ(WriteDeviceCmdResponseCode(device_, 3, static_cast<uint8_t>(c.code)), 0);
    }
    g_nowMs += c.age;
    EXPECT_EQ(IsDeviceDataStaleByDeviceIndex(device_, 3, c.mode), c.stale);
    // Both ways of naming the device must agree in every row.
    EXPECT_EQ(IsDeviceDataStaleBySlaveId(ReadSlaveIdByIndex(device_), 3, c.mode), c.stale);
}

// The limit itself is stale: an age of 119999 ms passes and 120000 ms does not. A code that mode 1
// accepts does not excuse an old answer.
INSTANTIATE_TEST_SUITE_P(
    Rules, Staleness,
    ::testing::Values(StaleCase{"Code0FreshMode0", 0, 0, 0, 0}, StaleCase{"Code0FreshMode1", 0, 0, 1, 0},
                      StaleCase{"Code0FreshMode2", 0, 0, 2, 0},
                      StaleCase{"Code16Mode0IgnoresCode", 16, 0, 0, 0}, StaleCase{"Code16Mode1", 16, 0, 1, 1},
                      StaleCase{"Code16Mode2", 16, 0, 2, 1}, StaleCase{"Code255Mode0", 255, 0, 0, 0},
                      StaleCase{"Code255Mode1Accepted", 255, 0, 1, 0}, StaleCase{"Code255Mode2", 255, 0, 2, 1},
                      StaleCase{"JustBeforeTimeout", 0, kTimeout - 1, 0, 0},
                      StaleCase{"AtTimeout", 0, kTimeout, 0, 1}, StaleCase{"AtTimeoutMode1", 0, kTimeout, 1, 1},
                      StaleCase{"Code255AtTimeoutMode1", 255, kTimeout, 1, 1},
                      StaleCase{"NeverStored", -1, 0, 0, 1}),
    [](const ::testing::TestParamInfo<StaleCase>& info) { return std::string(info.param.name); });

TEST_F(CmdDataTest, NeverStoredIsStaleEvenRightAfterBoot)
{
    // Subtracting the stored time 0 would give an age of 5000 ms, well below 120000, and look
    // fresh. Time 0 therefore needs its own check ahead of the age.
    g_nowMs = 5000;  // younger than the stale-data time
    EXPECT_EQ(IsDeviceDataStaleByDeviceIndex(device_, 3, STALE_CHECK_TIME_ONLY), 1);
    EXPECT_EQ(IsDeviceDataStale(device_, kCmd3Response), 1);
}

TEST_F(CmdDataTest, MarkerNeverGoesStale)
{
    SetCmdMarker(device_, kCmd3Response);
    // Taken as a time, the marker value 1 would be far beyond the timeout by now. It has to be
    // recognised before any age is computed.
    g_nowMs += 100 * kTimeout;
    EXPECT_EQ(IsDeviceDataStaleByDeviceIndex(device_, 3, STALE_CHECK_ANY_CODE), 0);
    EXPECT_EQ(IsDeviceDataStale(device_, kCmd3Response), 0);
}

TEST_F(CmdDataTest, UnsupportedCommandIsNeverStale)
{
    // There is no answer to refresh for an unsupported command or an unknown slave id, so both
    // report 0. That result does not mean data is available.
    EXPECT_EQ(IsDeviceDataStaleByDeviceIndex(device_, 4, STALE_CHECK_ANY_CODE), 0);
    EXPECT_EQ(IsDeviceDataStaleBySlaveId(200, 3, STALE_CHECK_ANY_CODE), 0);
}

// IsDeviceDataStale, which takes a slot, turns 1 at a third of the timeout, while the check by
// command number waits for all of it. The third is an integer division: 120000 gives 40000 and
// 1000 gives 333.
TEST_F(CmdDataTest, RefreshIsDueAfterAThirdOfTheTimeout)
{
    struct Case {
        uint64_t timeout;
        uint64_t age;
        int due;
    };
    for (const Case& c : {Case{120000, 39999, 0}, Case{120000, 40000, 1}, Case{1000, 332, 0}, Case{1000, 333, 1}}) {
        // Static because the lambda below captures nothing and can only reach a variable that
        // outlives the call.
        static uint64_t s_timeout;
        s_timeout = c.timeout;
        SetStaleDataTimeoutSource([] { return s_timeout; });
        uint64_t stored = g_nowMs.load();
        ASSERT_EQ(WriteDeviceDataRecord(device_, kCmd3Response, Answer(0, 24, 0), 1), 0);
        g_nowMs = stored + c.age;
        EXPECT_EQ(IsDeviceDataStale(device_, kCmd3Response), c.due) << c.timeout << " " << c.age;
        EXPECT_EQ(IsDeviceDataStaleByDeviceIndex(device_, 3, 0), c.age >= c.timeout ? 1 : 0);
    }
    SetStaleDataTimeoutSource(nullptr);
    EXPECT_EQ(GetStaleDataTimeoutMs(), kTimeout);
}

TEST_F(CmdDataTest, MarkersAndTimestampsByIndex)
{
    SetCmdMarker(device_, 17);
    EXPECT_EQ(IsResponseMarkerSet(device_, 17), 1);
    ClearCmdTimestamp(device_, 17);
    EXPECT_EQ(IsResponseMarkerSet(device_, 17), 0);
    // These setters return nothing and ignore a bad device or slot.
    SetCmdMarker(device_, 172);   // out of range: nothing
    SetCmdMarker(250, 17);
    SetCmdMarkerNoCheck(-1, 3);
    // Slot 0 carries a marker from the creation of the record; this test did not set it.
    EXPECT_EQ(IsRequestMarkerSet(device_, 0), 1);
    EXPECT_EQ(IsRequestMarkerSetBySlaveId(ReadSlaveIdByIndex(device_), 0), 1);
    EXPECT_EQ(IsRequestMarkerSetBySlaveId(ReadSlaveIdByIndex(device_), 11), 0);
    EXPECT_EQ(IsRequestMarkerSetBySlaveId(0, 0), 0);
}

TEST_F(CmdDataTest, Command3ResetClearsAnswerAndBatteryLife)
{
    ASSERT_EQ(WriteDeviceDataRecord(device_, kCmd3Response, Answer(0, 24, 5), 1), 0);
    ASSERT_EQ(WriteDeviceStatusField(device_, 0, 30.0f), 0);
    // Removes the marker from slot 61 so that the check below shows the reset putting it back.
    ClearCmdTimestamp(device_, kCmd77Response);
    // The sub-device reset clears the command 3 answer but keeps the battery life. The device
    // reset below clears the battery life too.
    ResetSubDeviceCommand3Data(device_);
    EXPECT_FLOAT_EQ(Status(device_).fBatteryLife, 30.0f);
    EXPECT_EQ(Slot(kCmd3Response), std::vector<uint8_t>(24, 0));
    EXPECT_EQ(IsResponseMarkerSet(device_, kCmd77Response), 1);
    ResetDeviceCommand3Data(device_);
    EXPECT_FLOAT_EQ(Status(device_).fBatteryLife, 0.0f);
}

TEST_F(CmdDataTest, DeviceVariableTimes)
{
    g_nowMs = 777777;
    EXPECT_EQ(WriteDeviceVariableTimestamp(device_, 3), 0);
    EXPECT_EQ(ReadDeviceVariableTimestamp(device_, 3), 777777u);
    // A device has four variable times, 0 to 3. One that was not written reads 0.
    EXPECT_EQ(WriteDeviceVariableTimestamp(device_, 4), -1);
    EXPECT_EQ(ReadDeviceVariableTimestamp(device_, 0), 0u);
}

TEST_F(CmdDataTest, PendingFlagsBySlaveId)
{
    uint8_t slave = ReadSlaveIdByIndex(device_);
    EXPECT_EQ(IsRequestPendingBySlaveId(slave, 3), 0);
    EXPECT_EQ(SetRequestPendingBySlaveId(slave, 3), 1);
    EXPECT_EQ(IsRequestPendingBySlaveId(slave, 3), 1);
    EXPECT_EQ(IsRequestPending(device_, kCmd3Response), 1);
    EXPECT_EQ(IsRequestPendingBySlaveId(slave, 1), 0);
    // Set and clear return 1 even when they do nothing, so only the query shows whether a flag
    // changed.
    EXPECT_EQ(SetRequestPendingBySlaveId(slave, 4), 1);  // unsupported: nothing
    EXPECT_EQ(SetRequestPendingBySlaveId(200, 3), 1);    // unknown: nothing
    EXPECT_EQ(ClearRequestPendingBySlaveId(slave, 3), 1);
    EXPECT_EQ(IsRequestPendingBySlaveId(slave, 3), 0);
    SetRequestPending(device_, 11);
    EXPECT_EQ(IsRequestPending(device_, 11), 1);
    ClearRequestPending(device_, 11);
    EXPECT_EQ(IsRequestPending(device_, 11), 0);
}

TEST_F(CmdDataTest, AccessPointPendingFlagsAreNotLookedAt)
{
    // The flag is set by file index, yet the query by slave id still answers 0 for the access
    // point.
    SetRequestPending(kAccessPointFileIdx, kCmd3Response);
    EXPECT_EQ(IsRequestPendingBySlaveId(kAccessPointSlaveId, 3), 0);
}

TEST_F(CmdDataTest, Command0AnswerIsTurnedToHostOrder)
{
    HartMessage answer = Answer(0, 22, 0);  // bytes 0, 1, 2, ... 21
    ASSERT_EQ(WriteDeviceDataRecord(device_, kCmd0Response, answer, 1), 0);
    uint8_t slave = ReadSlaveIdByIndex(device_);
    struct Case {
        int keepOrder;
        std::vector<uint8_t> expected;
    };
    // With keepOrder 1 only bytes 9 to 11 are reversed. With 0 the pairs 1-2, 14-15, 17-18 and
    // 19-20 are swapped as well.
    const Case cases[] = {
        {1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 10, 9, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}},
        {0, {0, 2, 1, 3, 4, 5, 6, 7, 8, 11, 10, 9, 12, 13, 15, 14, 16, 18, 17, 20, 19, 21}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out(22);
        // Success is 1 and failure 0 here, unlike the slot functions, which return 0 and -1.
        ASSERT_EQ(GetHartCmdDataBySlaveId(c.keepOrder, slave, 0, out.data(), out.size()), 1);
        EXPECT_EQ(out, c.expected) << c.keepOrder;
    }
    std::vector<uint8_t> small(21);
    EXPECT_EQ(GetHartCmdDataBySlaveId(1, slave, 0, small.data(), small.size()), 0);
    EXPECT_EQ(GetHartCmdDataBySlaveId(1, 0, 0, small.data(), 22), 0);
    EXPECT_EQ(GetHartCmdDataBySlaveId(1, slave, 4, small.data(), small.size()), 0);
}

TEST_F(CmdDataTest, StoredCommand9Request)
{
    uint8_t slave = ReadSlaveIdByIndex(device_);
    // Slot 15 holds the command 9 answer and slot 14 its request. The answer is stored first so
    // that the new request has something to invalidate.
    ASSERT_EQ(WriteDeviceDataRecord(device_, 15, Answer(0, 20, 0), 1), 0);
    const uint8_t request[kNumCmd9RequestBytes] = {0, 1, 2, 246, 0, 0, 0, 0, 4};
    ASSERT_EQ(SetStoredCmd9Request(request, slave), 0);
    EXPECT_EQ(GetStoredCmd9SlotCount(slave), 4);
    // The old answer belonged to another request, so its time goes back to 0, which reads as never
    // stored.
    EXPECT_EQ(ReadDeviceCmdTimestamp(device_, 15), 0u);
    EXPECT_EQ(IsRequestMarkerSet(device_, 14), 1);
    EXPECT_EQ(SetStoredCmd9Request(request, 201), -1);
    EXPECT_EQ(GetStoredCmd9SlotCount(201), 0);
}

}  // namespace
