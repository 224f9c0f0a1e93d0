// The gateway's own answers in record 0, byte for byte against the HART
// command 0, 74, 84 and 817 layouts.
#include "hartcmd/gateway_record.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/bytes.h"
#include "devicedb/stores.h"
#include "tests/hartcmd/rx_fixture.h"

namespace {

using namespace rxtest;

// Returns 0 on success as the links expect, not snprintf's character count. The 3 before the dot
// reappears in the command 0 answer as 0x1C, which is 3 << 3 with 4 in the low three bits.
int HardwareVersion(char* text, size_t size) { return std::snprintf(text, size, "HW 3.1") > 0 ? 0 : -1; }
int LanMac(uint8_t out[3]) { out[0] = 0xAB; out[1] = 0xCD; out[2] = 0xEF; return 0; }
uint8_t PollAddress() { return 5; }
uint16_t ChangeCounter(int* changed) { *changed = 1; return 0x0102; }
int GatewayCmdData(uint8_t out[kGatewayCmdDataSize])
{
    // Each byte is its offset plus one, so a slice of these data found in an answer shows where it
    // was taken from.
    for (size_t i = 0; i < kGatewayCmdDataSize; ++i) out[i] = static_cast<uint8_t>(i + 1);
    return 0;
}
// The count comes back separately from the bitmap; the command 817 answer puts it in front, giving
// 02 80 01.
int Blacklist(uint8_t bitmap[2], uint8_t* count) { bitmap[0] = 0x80; bitmap[1] = 0x01; *count = 2; return 0; }
int marked = 0;
void MarkValid() { ++marked; }

class GatewayRecord : public dbtest::DatabaseTest {
protected:
    void SetUp() override
    {
        DatabaseTest::SetUp();
        // Static storage keeps the table valid after SetUp returns, since only its address is
        // handed over.
        static const GatewayRecordLinks links{.readHardwareVersion = HardwareVersion,
                                              .getLanMacAddressBytes = LanMac,
                                              .getPollAddress = PollAddress,
                                              .readConfigChangeCounter = ChangeCounter,
                                              .readGatewayCmdData = GatewayCmdData,
                                              .getChannelBlackListFrequency = Blacklist,
                                              .markGatewayCommandsValid = MarkValid};
        SetGatewayRecordLinks(&links);
        marked = 0;
        ASSERT_EQ(WriteNewDeviceRecordEntry(1, dbtest::Mac(0).c_str()), 0);
    }
    void TearDown() override
    {
        SetGatewayRecordLinks(nullptr);
        DatabaseTest::TearDown();
    }
};

// Sends the literal through Hex and ToHex so that both sides of a comparison have the same
// formatting.
std::string Expected(const char* hex) { return ToHex(Hex(hex)); }

TEST_F(GatewayRecord, ComingUpBuildsEveryAnswerWithItsMarker)
{
    ASSERT_EQ(IsDeviceConnected(0), 0);
    SetGatewayLiveStatus(1);
    EXPECT_EQ(IsDeviceConnected(0), 1);
    EXPECT_EQ(IsDeviceOperational(0), 1);
    EXPECT_EQ(marked, 1);
    const GatewayIdentity& id = kGatewayIdentity;
    // The zeros at offsets 1, 17 and 19 are placeholders for the three 16-bit identity values,
    // written big-endian below. Offsets 14 and 15 are the change counter 0x0102.
    uint8_t cmd0[22] = {254, 0, 0, 2, 7, id.deviceRevision, id.softwareRevision, 0x1C, 12, 0xAB, 0xCD, 0xEF, 2, 0,
                        0x01, 0x02, 0, 0, 0, 0, 0, id.deviceProfile};
    PutU16BE(cmd0 + 1, id.expandedDeviceType);
    PutU16BE(cmd0 + 17, id.manufacturerId);
    PutU16BE(cmd0 + 19, id.privateLabelDistributor);
    EXPECT_EQ(ToHex(Slot(0, HART_IDX_CMD0000_RSP)), ToHex(Bytes(cmd0, cmd0 + 22)));
    // The devices detected are 0001 at offsets 3 and 4: the gateway counts itself.
    EXPECT_EQ(ToHex(Slot(0, HART_IDX_CMD0074_RSP)), Expected("0101fa0001640103"));
    Bytes cmd84 = Slot(0, HART_IDX_CMD0084_RSP);
    // The manufacturer and expanded type are taken from the finished cmd0 array, so commands 0 and
    // 84 must agree on them. Offsets 12 to 43 hold the long tag and are skipped here.
    EXPECT_EQ(ToHex(cmd84, 0, 12), ToHex(Bytes{0, 0, 0, 0, cmd0[17], cmd0[18], cmd0[1], cmd0[2], 0xAB, 0xCD, 0xEF, 7}));
    EXPECT_EQ(ToHex(cmd84, 44, 4), ToHex(Bytes{id.deviceRevision, id.deviceProfile, cmd0[19], cmd0[20]}));
    EXPECT_EQ(Slot(0, HART_IDX_CMD0087_RSP)[0], 1);
    // Offset 25 of this slot, just past the data, holds the byte count.
    EXPECT_EQ(Slot(0, HART_IDX_CMD0048_RSP)[25], 25);
    EXPECT_EQ(ToHex(Slot(0, HART_IDX_CMD0817_RSP), 0, 3), "028001");
    for (int32_t slot : {HART_IDX_CMD0000_RSP, HART_IDX_CMD0074_RSP, HART_IDX_CMD0084_RSP, HART_IDX_CMD0087_RSP,
                         HART_IDX_CMD0817_RSP}) {
        EXPECT_EQ(IsResponseMarkerSet(0, slot), 1) << slot;
    }
    EXPECT_EQ(IsResponseMarkerSet(0, HART_IDX_CMD0048_RSP), 0);
    EXPECT_EQ(ToHex(Slot(0, HART_IDX_CMD0013_RSP), 0, 3), "010203");
    EXPECT_EQ(IsDeviceDataStaleByDeviceIndex(0, 13, STALE_CHECK_ANY_CODE), 0);
    DeviceDefinitionRecord def = Definition(0);
    EXPECT_EQ(def.DeviceID, 0xABCDEFu);
    EXPECT_EQ(def.nPollingAddress, 5);
    // The unique address is stored low byte first, so it starts with the low byte of the expanded
    // type, and offset 2 is the last byte of AB CD EF.
    EXPECT_EQ(def.Address[0], cmd0[2]);
    EXPECT_EQ(def.Address[2], 0xEF);
    EXPECT_EQ(Status(0).DeviceStatus & 0x40, 0x40);
}

TEST_F(GatewayRecord, GoingDownDisconnectsEveryRecordOfTheAccessPoint)
{
    // The gateway has to be up first, so that the second call is a real transition and counts as
    // one time down.
    SetGatewayLiveStatus(1);
    SetGatewayLiveStatus(0);
    EXPECT_EQ(IsDeviceConnected(0), 0);
    DeviceStatisticsRecord stats{};
    ReadDeviceRecordByType(0, DB_RECORD_STATISTICS, kHartCmdIdxNone, &stats);
    EXPECT_EQ(stats.NumTimesDeviceDown, 1u);
    EXPECT_EQ(IsResponseMarkerSet(0, HART_IDX_CMD0000_RSP), 0);
}

struct HardwareCase {
    const char* text;
    uint8_t revision;
};
// The first run of digits counts and a dot ends it. The result is capped at 31, the most that five
// bits hold, so "v99" gives 31; null or text without digits gives 0.
class HardwareRevision : public ::testing::TestWithParam<HardwareCase> {};
TEST_P(HardwareRevision, IsTheFirstNumber)
{
    EXPECT_EQ(ParseHardwareRevision(GetParam().text), GetParam().revision);
}
INSTANTIATE_TEST_SUITE_P(Gateway, HardwareRevision, ::testing::Values(
    HardwareCase{"HW 3.1", 3}, HardwareCase{"12", 12}, HardwareCase{"rev", 0}, HardwareCase{"", 0},
    HardwareCase{"v99", 31}, HardwareCase{nullptr, 0}));

TEST_F(GatewayRecord, DeviceCountCountsConnectedOperationalRecords)
{
    SetGatewayLiveStatus(1);
    int idx[8];
    const uint8_t address[5] = {1, 2, 3, 4, 5};
    for (int n = 1; n <= 7; ++n) idx[n] = AddDevice(n, static_cast<uint32_t>(n + 1), address);
    for (int n : {4, 5, 7}) SetDeviceConnectionStatus(idx[n], 0);
    // Record 5 gets the connection status but not this field, so it stays out of the count: 3 is
    // record 0 plus records 4 and 7.
    for (int n : {4, 7}) WriteDeviceDefinitionField(idx[n], 0, uint32_t{1});
    // Cleared beforehand, so that the bit read after the update can only come from the count
    // changing.
    ClearGatewaySubDeviceListChangedBit();
    EXPECT_EQ(UpdateGatewayNumberOfDevices(), 3);
    EXPECT_EQ(ToHex(Slot(0, HART_IDX_CMD0074_RSP), 3, 2), "0003");
    EXPECT_EQ(Slot(0, HART_IDX_CMD0048_RSP)[11] & 1, 1);
    ClearGatewaySubDeviceListChangedBit();
    EXPECT_EQ(Slot(0, HART_IDX_CMD0048_RSP)[11] & 1, 0);
    EXPECT_EQ(AdjustGatewayCmd74Value(1, 0x0100), 0);
    // 0x0003 has become 0x0103, so the adjustment works on the whole 16-bit value and not on its
    // low byte.
    EXPECT_EQ(ToHex(Slot(0, HART_IDX_CMD0074_RSP), 3, 2), "0103");
    EXPECT_EQ(AdjustGatewayCmd74Value(0, 0x0200), -1);
}

}  // namespace
