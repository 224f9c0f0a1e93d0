// Response parsers driven with answers written from the HART command
// definitions (floats are IEEE 754 big-endian: 12.0 = 41400000, 25.5 =
// 41cc0000, 1234.75 = 449a5800, 400.5 = 43c84000, 300.9 = 43967333).
#include "hartcmd/hart_rx_cmd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <set>

#include "core/pool.h"
#include "core/queue.h"
#include "devicedb/stores.h"
#include "tests/hartcmd/rx_fixture.h"

namespace {

using namespace rxtest;

// ---- Table -------------------------------------------------------------------

TEST(HartRxCmdTable, HoldsTheTxCommandsButSixAndCommand78)
{
    // These transmit commands have no row in the response table. A command added to the transmit
    // table needs a response row or an entry here, or the set comparison fails.
    const std::set<uint16_t> storedOnly = {89, 146, 147, 148, 833, 836};
    std::set<uint16_t> expected = {78};
    for (int32_t row = 0; row < GetHartTxCmdTableSize(); ++row) {
        uint16_t command = GetHartTxCmdTableElementByIndex(row)->nCommand;
        if (storedOnly.count(command) == 0) expected.insert(command);
    }
    std::set<uint16_t> actual;
    int storeOnlyRows = 0;
    for (int32_t row = 0; row < kHartRxCmdTableSize; ++row) {
        const HartRxCmdEntry* entry = GetHartRxCmdTableElementByIndex(row);
        ASSERT_NE(entry, nullptr);
        ASSERT_NE(entry->pfnParseResponseData, nullptr) << entry->nCommand;
        // Counts the rows that share the no-action parser; the total is pinned below, so giving
        // such a command its own parser means changing that number too.
        storeOnlyRows += entry->pfnParseResponseData == ParseNoActionResponseData;
        actual.insert(entry->nCommand);
        // Looking the command up must lead back to this very row, so a duplicate command number in
        // the table fails here.
        EXPECT_EQ(GetHartRxCmdTableElement(entry->nCommand), entry);
        // Command 78 is the one row without a slot in the database; the other rows must name the
        // response slot of their own command.
        EXPECT_EQ(entry->nResponseDataIdx, entry->nCommand == 78 ? kHartRxNoSlot
                                                                 : fnGetHartCmdIdxByHartCmdResponse(entry->nCommand));
    }
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(storeOnlyRows, 43);
    for (uint16_t command : storedOnly) EXPECT_EQ(GetHartRxCmdTableElement(command), nullptr) << command;
    EXPECT_EQ(GetHartRxCmdTableElement(65535), nullptr);
    EXPECT_EQ(GetHartRxCmdTableElementByIndex(81), nullptr);
}

// Pins the byte offsets, so a field that is added, resized or padded shows up at once. DataLength
// is a single byte, as Data starts right behind it.
TEST(WiHartClientResponse, PackedLayout)
{
    EXPECT_EQ(offsetof(WiHartClientResponse, DeviceStatus), 4u);
    EXPECT_EQ(offsetof(WiHartClientResponse, DeviceAddress), 6u);
    EXPECT_EQ(offsetof(WiHartClientResponse, IsSubDevice), 11u);
    EXPECT_EQ(offsetof(WiHartClientResponse, SubDeviceAddress), 17u);
    EXPECT_EQ(offsetof(WiHartClientResponse, DataLength), 22u);
    EXPECT_EQ(offsetof(WiHartClientResponse, Data), 23u);
}

TEST(WiHartClientResponse, UnlistedCommandCarriesItsByteCountFirst)
{
    const uint8_t data[3] = {1, 2, 3};
    WiHartClientResponse listed{};
    SetWiHartClientResponseData(&listed, 3, data, sizeof data);
    EXPECT_EQ(listed.DataLength, 3);
    EXPECT_EQ(listed.Data[0], 1);
    WiHartClientResponse unlisted{};
    SetWiHartClientResponseData(&unlisted, 1000, data, sizeof data);
    // DataLength stays 3 although Data now holds four bytes, 03 01 02 03. A reader of an unlisted
    // command has to allow for the extra leading byte.
    EXPECT_EQ(unlisted.DataLength, 3);
    EXPECT_EQ(unlisted.Data[0], 3);
    EXPECT_EQ(unlisted.Data[1], 1);
    EXPECT_EQ(unlisted.Data[3], 3);
}

// ---- Identity ------------------------------------------------------------------

// Command 0 of a HART 7 device: 254, expanded type 260a, 5 preambles, rev 7,
// device rev 2, software 3, hw/signalling 09, flags 00, device id 123456,
// 5 response preambles, 4 variables, change counter 0007, ext status 00,
// manufacturer 0026, distributor 0026, profile 41.
constexpr const char* kCmd0Hart7 = "fe260a0507020309 00123456 0504 0007 00 0026 0026 41";

TEST_F(RxTest, Command0StoresIdentityAndCopiesIntoCommands75And84)
{
    // The checks below follow one answer into three places: the definition record, a full copy in
    // command 75 and selected fields in command 84.
    Deliver(device, Answer(0, 0, kCmd0Hart7));
    DeviceDefinitionRecord def = Definition(device);
    // Both parts are stored low byte first: type 260a becomes 0a 26 and device id 123456 becomes
    // 56 34 12.
    EXPECT_EQ(ToHex(Bytes(def.Address, def.Address + 5)), "0a26563412");
    EXPECT_EQ(def.DeviceID, 0x123456u);
    EXPECT_EQ(def.nExpandedDeviceTypeCode, 0x260A);
    EXPECT_EQ(def.nHandshakingStep, DEVICE_INIT_CMD_74);
    EXPECT_EQ(ToHex(Slot(device, HART_IDX_CMD0075_RSP)), ToHex(Hex(kCmd0Hart7)));
    // A timestamp other than zero means that the copy counts as received data, as if command 75
    // had been answered itself.
    EXPECT_NE(ReadDeviceCmdTimestamp(device, HART_IDX_CMD0075_RSP), 0u);
    Bytes cmd84 = Slot(device, HART_IDX_CMD0084_RSP);
    // Manufacturer 0026, type 260a, id 123456 and HART revision 07, gathered from different
    // offsets of the command 0 answer.
    EXPECT_EQ(ToHex(cmd84, 4, 8), "0026260a12345607");
    // Device revision 02, profile 41 and distributor 0026 follow the 32 bytes of the long tag,
    // which command 0 does not carry.
    EXPECT_EQ(ToHex(cmd84, 44, 4), "02410026");
}

TEST_F(RxTest, ShortCommand0MovesTheStepButStoresNoIdentity)
{
    // Seven bytes end before the device id. The address compared below is the one the record
    // already had, so the DeviceID of 0 is what shows that nothing was taken over.
    Deliver(device, Answer(0, 0, "fe260a05070203"));
    DeviceDefinitionRecord def = Definition(device);
    EXPECT_EQ(def.DeviceID, 0u);
    EXPECT_EQ(ToHex(Bytes(def.Address, def.Address + 5)), "0a26563412");
    // The handshake still moves on, so a device with a short answer does not hold it at command 0.
    EXPECT_EQ(def.nHandshakingStep, DEVICE_INIT_CMD_74);
}

// ---- Handshake steps ------------------------------------------------------------

struct StepCase {
    const char* name;
    uint16_t command;
    // HART response code of the answer. The cases with a code other than 0 carry no data.
    uint8_t code;
    const char* data;
    uint32_t from;
    uint32_t to;
    // Expected flag, set only when at least one device besides the adapter itself was detected.
    uint32_t hasSubDevices;
    // Expected count without the adapter: 0004 detected devices give 3 sub-devices, and 0001 gives
    // 0.
    uint32_t subDevices;
};

// The command 74 cases branch on the detected count at offsets 3 and 4. A count of 1 or 4 leads to
// the sub-device step, while 0, 200 (00c8), a four-byte answer or a refusal skips it and goes on
// with command 20. The other commands move to their next step even when the device is busy or
// refuses.
class HandshakeStep : public RxTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(HandshakeStep, AdvancesAsTheAnswerSays)
{
    const StepCase& c = GetParam();
    // The parsers work from the step in the record, so it is set first to the one at which this
    // command is sent.
    SetStep(device, c.from);
    Deliver(device, Answer(c.command, c.code, c.data));
    DeviceDefinitionRecord def = Definition(device);
    EXPECT_EQ(def.nHandshakingStep, c.to);
    EXPECT_EQ(def.nHasSubDevices, c.hasSubDevices);
    EXPECT_EQ(def.nNumOfSubDevices, c.subDevices);
}

// Command 74: max cards, max channels, max sub-devices per channel, devices
// detected (2 bytes), max delayed responses, master mode, retries.
INSTANTIATE_TEST_SUITE_P(Rx, HandshakeStep, ::testing::Values(
    StepCase{"cmd0_busy", 0, 32, "", DEVICE_INIT_CMD_0, DEVICE_INIT_CMD_74, 0, 0},
    StepCase{"cmd74_adapter_only", 74, 0, "0101200001050103", DEVICE_INIT_CMD_74, DEVICE_INIT_SUB_DEVICES, 0, 0},
    StepCase{"cmd74_three_sub_devices", 74, 0, "0101200004050103", DEVICE_INIT_CMD_74, DEVICE_INIT_SUB_DEVICES, 1, 3},
    StepCase{"cmd74_no_devices", 74, 0, "0101200000050103", DEVICE_INIT_CMD_74, DEVICE_INIT_CMD_20, 0, 0},
    StepCase{"cmd74_too_many", 74, 0, "01012000c8050103", DEVICE_INIT_CMD_74, DEVICE_INIT_CMD_20, 0, 0},
    StepCase{"cmd74_short", 74, 0, "01012000", DEVICE_INIT_CMD_74, DEVICE_INIT_CMD_20, 0, 0},
    StepCase{"cmd74_refused", 74, 64, "", DEVICE_INIT_CMD_74, DEVICE_INIT_CMD_20, 0, 0},
    StepCase{"cmd20", 20, 0, "5441472d3120202020202020202020202020202020202020202020202020202020", DEVICE_INIT_CMD_20, DEVICE_INIT_CMD_7, 0, 0},
    StepCase{"cmd7", 7, 0, "0300", DEVICE_INIT_CMD_7, DEVICE_INIT_CMD_13, 0, 0},
    StepCase{"cmd13", 13, 0, "0000000000004445534352495054494f4e20202020", DEVICE_INIT_CMD_13, DEVICE_INIT_CMD_105, 0, 0},
    StepCase{"cmd13_refused", 13, 6, "", DEVICE_INIT_CMD_13, DEVICE_INIT_CMD_105, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RxTest, Command7StoresThePollingAddressIntoCommand75Request)
{
    Deliver(device, Answer(7, 0, "0300"));
    EXPECT_EQ(Definition(device).nPollingAddress, 3);
    // The polling address goes to offset 2 of the request, and the marker then declares the
    // request data valid.
    EXPECT_EQ(Slot(device, HART_IDX_CMD0075_REQ)[2], 3);
    EXPECT_EQ(IsRequestMarkerSet(device, HART_IDX_CMD0075_REQ), 1);
}

TEST_F(RxTest, Command13FillsTheCommand11Request)
{
    Deliver(device, Answer(13, 0, "0c30c30c30c3 4445534352495054494f4e20 010203"));
    // The first six bytes of the answer are the packed tag, which is all that the command 11
    // request consists of.
    EXPECT_EQ(ToHex(Slot(device, HART_IDX_CMD0011_REQ)), "0c30c30c30c3");
    EXPECT_EQ(IsRequestMarkerSet(device, HART_IDX_CMD0011_REQ), 1);
}

// ---- Process values -------------------------------------------------------------

struct BatteryCase {
    const char* name;
    const char* data;  // command 3: loop current, then units + value per variable
    // Expected whole days with the fraction dropped, so 1234.75 gives 1234; 0 when no variable is
    // in days.
    uint16_t days;
    // Number of variables that must get a timestamp, counted from the first. Each takes five bytes
    // after the four of the loop current, so nine bytes of data hold one.
    int variablesTimed;
};

// Units code 0x35 marks a variable in days, and the first one in the answer wins: with 400.5 as
// first and 1234.75 as second variable the result is 400. The search reaches up to the fourth
// variable.
class Command3Battery : public RxTest, public ::testing::WithParamInterface<BatteryCase> {};

TEST_P(Command3Battery, TakesTheFirstVariableInDays)
{
    const BatteryCase& c = GetParam();
    Deliver(device, Answer(3, 0, c.data));
    Bytes battery = Slot(device, HART_IDX_CMD0778_RSP);
    // The command 778 slot holds the days as a 16-bit big-endian number, while the status record
    // keeps a float.
    EXPECT_EQ((battery[0] << 8) | battery[1], c.days);
    EXPECT_EQ(static_cast<uint16_t>(Status(device).fBatteryLife), c.days);
    for (int v = 0; v < 4; ++v) EXPECT_EQ(ReadDeviceVariableTimestamp(device, v) != 0, v < c.variablesTimed) << v;
    Bytes data = Hex(c.data);
    // Command 1 is the units and value of the primary variable, which are the five bytes after the
    // loop current.
    EXPECT_EQ(ToHex(Slot(device, HART_IDX_CMD0001_RSP)), ToHex(data, 4, 5));
}

INSTANTIATE_TEST_SUITE_P(Rx, Command3Battery, ::testing::Values(
    BatteryCase{"sv_in_days", "41400000 2041cc0000 35449a5800", 1234, 2},
    BatteryCase{"pv_first", "41400000 3543c84000 35449a5800", 400, 2},
    BatteryCase{"pv_only", "41400000 3543c84000", 400, 1},
    BatteryCase{"qv_of_four", "41400000 2041cc0000 2041cc0000 2041cc0000 3543967333", 300, 4},
    BatteryCase{"none_in_days", "41400000 2041cc0000 2041cc0000", 0, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RxTest, ShortCommand3StoresNoProcessValue)
{
    // The primary variable lacks its last byte here. The parser must not complete it from whatever
    // follows in the buffer, so neither command 1 nor the variable gets a timestamp.
    Deliver(device, Answer(3, 0, "41400000 2041cc00"));
    EXPECT_EQ(ReadDeviceCmdTimestamp(device, HART_IDX_CMD0001_RSP), 0u);
    EXPECT_EQ(ReadDeviceVariableTimestamp(device, 0), 0u);
}

// Converting a NaN or an out-of-range float to an integer is undefined in C++, so such values have
// to be limited before the cast. 300.9 gives 300: the result is truncated, not rounded.
TEST(BatteryLifeDays, OddFloatsStayInRange)
{
    EXPECT_EQ(BatteryLifeDays(std::nanf("")), 0);
    EXPECT_EQ(BatteryLifeDays(-5.0f), 0);
    EXPECT_EQ(BatteryLifeDays(1e9f), 65535);
    EXPECT_EQ(BatteryLifeDays(300.9f), 300);
}

// Command 9: extended status, then per slot code, classification, units,
// value, status; a 4-byte time stamp last.
TEST_F(RxTest, Command9SlotsUpdatePvAndBatteryLife)
{
    HartMessage m = Answer(9, 0, "00 f6 00 20 41cc0000 c0  f3 00 35 43967333 c0  00 00 07 3f800000 c0  00001234");
    ASSERT_EQ(m.ByteCount, 29);
    // One status byte, eight bytes per slot and four for the time stamp: (29 - 5) / 8 = 3.
    EXPECT_EQ(GetDeviceVariableSlotCount(9, m.ByteCount), 3);
    Deliver(device, m);
    // Code f6 is the primary variable, so its units and value are written to offsets 4 to 8 of
    // command 3 and also form the command 1 answer.
    EXPECT_EQ(ToHex(Slot(device, HART_IDX_CMD0003_RSP), 4, 5), "2041cc0000");
    EXPECT_EQ(ToHex(Slot(device, HART_IDX_CMD0001_RSP)), "2041cc0000");
    // Code f3 carries 300.9 in days. The command 778 slot gets 300, which is 0x012c, while the
    // status record below keeps the fraction.
    EXPECT_EQ(ToHex(Slot(device, HART_IDX_CMD0778_RSP)), "012c");
    EXPECT_NEAR(Status(device).fBatteryLife, 300.9f, 0.01f);
    EXPECT_NE(ReadDeviceVariableTimestamp(device, 0), 0u);
}

TEST_F(RxTest, Command33SvOnlyWritesCommand3WithoutMakingItFresh)
{
    HartMessage m = Answer(33, 0, "f7 0c 40e80000  f4 39 42c70000");
    // Command 33 has no status byte or time stamp, only six bytes per slot: code, units and value.
    EXPECT_EQ(GetDeviceVariableSlotCount(33, m.ByteCount), 2);
    Deliver(device, m);
    // Code f7 is the secondary variable, five bytes behind the primary one in the command 3
    // answer.
    EXPECT_EQ(ToHex(Slot(device, HART_IDX_CMD0003_RSP), 9, 5), "0c40e80000");
    // Only part of the command 3 answer has been renewed, so its own timestamp must stay 0.
    // Otherwise the other variables would pass as fresh too.
    EXPECT_EQ(ReadDeviceCmdTimestamp(device, HART_IDX_CMD0003_RSP), 0u);
    EXPECT_NE(ReadDeviceVariableTimestamp(device, 1), 0u);
    EXPECT_EQ(ReadDeviceVariableTimestamp(device, 0), 0u);
}

TEST(DeviceVariables, SlotCountsAndCodes)
{
    // Twelve bytes are one short of the smallest answer with a slot, 1 + 8 + 4 = 13. At the top
    // end, (255 - 5) / 8 rounds down to 31.
    EXPECT_EQ(GetDeviceVariableSlotCount(9, 12), 0);
    EXPECT_EQ(GetDeviceVariableSlotCount(9, 13), 1);
    EXPECT_EQ(GetDeviceVariableSlotCount(9, 255), 31);
    EXPECT_EQ(GetDeviceVariableSlotCount(33, 12), 2);
    EXPECT_EQ(GetDeviceVariableSlotCount(3, 24), 0);
    // Codes 243 to 250 map to 0 to 7. Code 0 lies outside that range and gets 8, the index of the
    // unknown name.
    EXPECT_EQ(DeviceVariableCodeToIndex(243), 0);
    EXPECT_EQ(DeviceVariableCodeToIndex(250), 7);
    EXPECT_EQ(DeviceVariableCodeToIndex(0), 8);
    EXPECT_STREQ(GetDeviceVariableName(8), "Error - Unknown");
}

TEST_F(RxTest, Command778WithoutLimitStopsBatteryPolling)
{
    // The value ffff means that battery life has no limit. Polling stops, yet the answer is
    // stored, marked and treated as current like any other.
    Deliver(device, Answer(778, 0, "ffff"));
    EXPECT_EQ(Definition(device).nNoBatteryLifePoll, 1u);
    EXPECT_EQ(IsResponseMarkerSet(device, HART_IDX_CMD0778_RSP), 1);
    EXPECT_EQ(IsDeviceDataStaleByDeviceIndex(device, 778, STALE_CHECK_ANY_CODE), 0);
}

// ---- Long tags ---------------------------------------------------------------------

// "PRESSURE TRANSMITTER HART5 UNIT " in HART packed ASCII (24 bytes).
constexpr const char* kPackedMessage = "4121534d5485814481393349514152808052535815389520";

TEST_F(RxTest, Command12LongTagOnlyFromHart5)
{
    // Command 0 has to come first, because it stores the HART revision that decides what the
    // command 12 parser does with the message.
    Deliver(device, Answer(0, 0, kCmd0Hart7));
    Deliver(device, Answer(12, 0, kPackedMessage));
    EXPECT_STREQ(Definition(device).DeviceLongTag, "");

    // The fifth byte, 05, is the revision. The same message that was passed over for revision 7
    // now becomes the long tag.
    Deliver(device, Answer(0, 0, "fe260a0505020309 00123456"));
    Deliver(device, Answer(12, 0, kPackedMessage));
    // Packed ASCII puts four characters of six bits into three bytes: 41 21 53 splits into 16, 18,
    // 5 and 19, which are P, R, E and S. So 24 bytes give 32 characters.
    EXPECT_STREQ(Definition(device).DeviceLongTag, "PRESSURE TRANSMITTER HART5 UNIT ");
    // Command 21 addresses a device by its long tag, so its request has to follow whenever the tag
    // is set.
    Bytes request = Slot(device, HART_IDX_CMD0021_REQ);
    EXPECT_EQ(std::string(request.begin(), request.end()), "PRESSURE TRANSMITTER HART5 UNIT ");
    EXPECT_EQ(IsRequestMarkerSet(device, HART_IDX_CMD0021_REQ), 1);
}

// The links are plain function pointers without a context argument, so the counters have to be
// static members.
struct MappingCalls {
    static inline int updates = 0;
    static inline int notifies = 0;
    static int Update(int, const char*) { ++updates; return 0; }
    static void Notify(const char*) { ++notifies; }
};

TEST_F(RxTest, Command20TagChangeOfAnOperationalDeviceRebuildsTheMapping)
{
    static const HartRxLinks links{.updateLongTagInMappingOrderTable = MappingCalls::Update,
                                   .notifyAutoModbusMappingChange = MappingCalls::Notify};
    SetHartRxLinks(&links);
    // Static counters outlive a test run, so they are set back here before the first answer.
    MappingCalls::updates = MappingCalls::notifies = 0;
    const char* tag = "54414731202020202020202020202020 20202020202020202020202020202020";
    Deliver(device, Answer(20, 0, tag));
    EXPECT_EQ(MappingCalls::notifies, 0);  // handshaking: nothing mapped yet
    SetOperational(device);
    Deliver(device, Answer(20, 0, tag));
    EXPECT_EQ(MappingCalls::notifies, 0);  // the same tag
    // Only the fourth character differs, and the device is operational, so this is the one answer
    // of the three that may touch the mapping.
    Deliver(device, Answer(20, 0, "54414732202020202020202020202020 20202020202020202020202020202020"));
    EXPECT_EQ(MappingCalls::updates, 1);
    EXPECT_EQ(MappingCalls::notifies, 1);
    EXPECT_EQ(std::string(Definition(device).DeviceLongTag, 4), "TAG2");
    // The long tag starts at offset 12 of the command 84 answer and is kept in step with the
    // definition record.
    EXPECT_EQ(ToHex(Slot(device, HART_IDX_CMD0084_RSP), 12, 4), "54414732");
    // Takes the counters out again, so that later tests do not report into them.
    SetHartRxLinks(nullptr);
}

// ---- Burst configuration ------------------------------------------------------------

// Command 105: control, expansion, 8 variable codes, burst message, max
// messages, command (2), update period (4), max period (4), trigger mode,
// classification, units, trigger value (4).
TEST_F(RxTest, Command105BurstMessageZeroBurstingCommand3)
{
    // Control code 04 has bursting on and the message number is 0. Periods count in 1/32 ms, so
    // 0x7d00 = 32000 is one second and 0x1f400 = 128000 is four.
    Deliver(device, Answer(105, 0, "04 1f f6f7f8f9fafafafa 00 04 0003 00007d00 0001f400 00 00 fa 00000000"));
    DeviceDefinitionRecord def = Definition(device);
    EXPECT_EQ(def.BurstCommand[0], 3u);
    // The command 3 fields are filled because the bursting command is 0003; they also record which
    // message carries it.
    EXPECT_EQ(def.nCmd3Bursting, 1u);
    EXPECT_EQ(def.nCmd3BurstMessage, 0);
    EXPECT_EQ(def.nCmd3UpdatePeriod, 0x7D00u);
    EXPECT_EQ(def.nCmd3MaxUpdatePeriod, 0x1F400u);
    // Message 0 is done, so the next one to read is 1. The bursting state of 0 means that the
    // reading has not ended yet.
    EXPECT_EQ(def.nBurstMessage, 1u);
    EXPECT_EQ(def.nBurstingState, 0u);
    EXPECT_EQ(Slot(device, HART_IDX_CMD0101_REQ)[0], 0);
    // The command 107 request is the eight variable codes followed by the burst message they
    // belong to.
    EXPECT_EQ(ToHex(Slot(device, HART_IDX_CMD0107_REQ)), "f6f7f8f9fafafafa00");
    EXPECT_EQ(IsRequestMarkerSet(device, HART_IDX_CMD0107_REQ), 1);
    EXPECT_EQ(IsResponseMarkerSet(device, HART_IDX_CMD0105_RSP), 1);
}

struct BurstCase {
    const char* name;
    uint8_t code;
    const char* data;
    // Expected state after the answer; 1 ends the reading of burst messages.
    uint32_t burstingState;
    // Expected number of the next message to read, which goes back to 0 when the reading ends.
    uint32_t burstMessage;
    // Expected command for message 2, or kNoBurstCommand when that message is off or was not read.
    uint32_t burstCommand2;
};

// An error code ends the reading, except busy, which leaves the state at 0. A good answer moves
// from message 2 to 3, whether bursting is on or off. An answer that names message 7 also leads to
// 3, since the step counts from the message asked for, but it stores no command.
class Command105 : public RxTest, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(Command105, EndsOrMovesOnTheBurstReading)
{
    const BurstCase& c = GetParam();
    const uint8_t asked = 2;
    // The parser takes the number of the message asked for from the first byte of the stored
    // request, so it must be there before the answer arrives.
    WriteDeviceCmdDataRaw(device, HART_IDX_CMD0105_REQ, &asked, 1);
    Deliver(device, Answer(105, c.code, c.data));
    DeviceDefinitionRecord def = Definition(device);
    EXPECT_EQ(def.nBurstingState, c.burstingState);
    EXPECT_EQ(def.nBurstMessage, c.burstMessage);
    EXPECT_EQ(def.BurstCommand[2], c.burstCommand2);
}

INSTANTIATE_TEST_SUITE_P(Rx, Command105, ::testing::Values(
    BurstCase{"invalid_burst_message", 9, "", 1, 0, kNoBurstCommand},
    BurstCase{"not_implemented", 64, "", 1, 0, kNoBurstCommand},
    BurstCase{"refused", 2, "", 1, 0, kNoBurstCommand},
    BurstCase{"busy", 32, "", 0, 0, kNoBurstCommand},
    BurstCase{"message2_off", 0, "00 1f f6f7f8f9fafafafa 02 04 0009 00007d00 0001f400 00 00 fa 00000000", 0, 3, kNoBurstCommand},
    BurstCase{"message2_on", 0, "04 1f f6f7f8f9fafafafa 02 04 0009 00007d00 0001f400 00 00 fa 00000000", 0, 3, 9},
    BurstCase{"message_out_of_range", 0, "04 1f f6f7f8f9fafafafa 07 04 0009 00007d00 0001f400 00 00 fa 00000000", 0, 3, kNoBurstCommand}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RxTest, Command103SetsCommand3PeriodsOfItsBurstMessage)
{
    // Field 4 is set to the message number in the answer's first byte. The periods belong to a
    // message, so they apply to command 3 only when that message carries it.
    WriteDeviceDefinitionField(device, 4, uint8_t{1});
    Deliver(device, Answer(103, 0, "01 00001f40 00003e80"));
    EXPECT_EQ(Definition(device).nCmd3UpdatePeriod, 0x1F40u);
    EXPECT_EQ(Definition(device).nCmd3MaxUpdatePeriod, 0x3E80u);
    // The command 105 request now asks for the same message, so its configuration can be read
    // back.
    EXPECT_EQ(Slot(device, HART_IDX_CMD0105_REQ)[0], 1);
}

// ---- Writes make the matching reads stale --------------------------------------------

struct ClearCase {
    uint16_t write;
    const char* data;
    // Response slot whose timestamp must drop to 0. Command 22 appears twice in the cases because
    // it outdates both the long tag of command 20 and the command 84 answer.
    int32_t cleared;
};

// After a successful write the stored answer of the matching read may show the old value. Setting
// its timestamp to 0 makes it count as out of date, so it is not served as current.
class WriteClears : public RxTest, public ::testing::WithParamInterface<ClearCase> {};

TEST_P(WriteClears, TheMatchingReadAnswer)
{
    const ClearCase& c = GetParam();
    // The content does not matter; the record only has to give the slot a timestamp.
    HartMessage fresh = Answer(0, 0, "00");
    WriteDeviceDataRecord(device, c.cleared, fresh, 1);
    // Without this check the test would also pass for a slot that had no timestamp in the first
    // place.
    ASSERT_NE(ReadDeviceCmdTimestamp(device, c.cleared), 0u);
    Deliver(device, Answer(c.write, 0, c.data));
    EXPECT_EQ(ReadDeviceCmdTimestamp(device, c.cleared), 0u) << c.write;
}

// "TAG1" filled up with spaces to the 32 bytes of a long tag.
constexpr const char* kTag32 = "54414731202020202020202020202020 20202020202020202020202020202020";

INSTANTIATE_TEST_SUITE_P(Rx, WriteClears, ::testing::Values(
    ClearCase{17, "4121534d5485814481393349514152808052535815389520", HART_IDX_CMD0012_RSP},
    ClearCase{18, "0c30c30c30c3 4445534352495054494f4e20 010203", HART_IDX_CMD0013_RSP},
    ClearCase{19, "010203", HART_IDX_CMD0016_RSP},
    ClearCase{22, kTag32, HART_IDX_CMD0084_RSP},
    ClearCase{22, kTag32, HART_IDX_CMD0020_RSP},
    ClearCase{103, "01 00001f40 00003e80", HART_IDX_CMD0105_RSP},
    ClearCase{108, "000001", HART_IDX_CMD0105_RSP},
    ClearCase{109, "0001", HART_IDX_CMD0105_RSP},
    ClearCase{513, "000000", HART_IDX_CMD0512_RSP},
    ClearCase{773, "0001", HART_IDX_CMD0774_RSP},
    ClearCase{795, "0100000000", HART_IDX_CMD0796_RSP},
    ClearCase{797, "01", HART_IDX_CMD0798_RSP},
    ClearCase{805, "01", HART_IDX_CMD0804_RSP},
    ClearCase{809, "01", HART_IDX_CMD0808_RSP},
    ClearCase{811, "01", HART_IDX_CMD0810_RSP},
    ClearCase{818, "000003", HART_IDX_CMD0817_RSP},
    ClearCase{821, "01", HART_IDX_CMD0822_RSP},
    ClearCase{962, "000001", HART_IDX_CMD0781_RSP}),
    [](const auto& info) { return "cmd" + std::to_string(info.param.write) + "_slot" + std::to_string(info.param.cleared); });

TEST_F(RxTest, Command22FillsTheLongTagAndOwnCommand84Requests)
{
    // Field 21 is the number that the command 84 request carries, written there high byte first.
    WriteDeviceDefinitionField(device, 21, uint16_t{0x0102});
    Deliver(device, Answer(22, 0, kTag32));
    EXPECT_EQ(ToHex(Slot(device, HART_IDX_CMD0084_REQ)), "0102");
    EXPECT_EQ(ToHex(Slot(device, HART_IDX_CMD0021_REQ), 0, 4), "54414731");
}

TEST_F(RxTest, Command48KeepsTheReceivedCount)
{
    Deliver(device, Answer(48, 0, "0102030405060708090a"));
    Bytes slot = Slot(device, HART_IDX_CMD0048_RSP);
    // The slot has a fixed size, so the length of the answer is kept at offset 25, behind the
    // data. Here it is 10, and the data still start at offset 0.
    EXPECT_EQ(slot[25], 10);
    EXPECT_EQ(slot[0], 1);
}

TEST_F(RxTest, Command1152FillsCommands1793And1794)
{
    // The one byte of this answer becomes the first byte of both requests, so a change to either
    // request layout affects this parser.
    Deliver(device, Answer(1152, 0, "05"));
    EXPECT_EQ(Slot(device, HART_IDX_CMD1793_REQ)[0], 5);
    EXPECT_EQ(Slot(device, HART_IDX_CMD1794_REQ)[0], 5);
    EXPECT_EQ(IsRequestMarkerSet(device, HART_IDX_CMD1794_REQ), 1);
}

// ---- Trend ---------------------------------------------------------------------------

// Command 93: trend number, device variable code, classification, units,
// first sample time (8), sample interval (4)... twelve samples; the parser
// reads the latest value at 39..42 of the 99-byte slot.
std::string TrendAnswer(uint8_t trend, uint8_t code, const char* value)
{
    char head[16];
    // Eight characters make the four leading bytes. Code 243 gets units 0x35, which the battery
    // life needs; other codes get 0x20.
    std::snprintf(head, sizeof head, "%02x%02x00%02x", trend, code, code == 243 ? 0x35 : 0x20);
    // 70 zeros are 35 bytes and bring the value to offset 4 + 35 = 39. The 112 zeros behind it add
    // 56 bytes, so the total is 4 + 35 + 4 + 56 = 99.
    return std::string(head) + std::string(70, '0') + value + std::string(112, '0');
}

TEST_F(RxTest, Command93StoresTheTrendAndItsVariable)
{
    Deliver(device, Answer(93, 0, TrendAnswer(1, 246, "41cc0000")));
    uint8_t trend[99];
    // A trend is found by its number, which is the first byte of the stored data.
    ASSERT_EQ(ReadTrendData(device, 1, trend), 0);
    EXPECT_EQ(trend[0], 1);
    // Code 246 is the primary variable, so the latest trend value is handled like a fresh reading
    // and goes to command 3 as well.
    EXPECT_EQ(ToHex(Slot(device, HART_IDX_CMD0003_RSP), 4, 5), "2041cc0000");
    EXPECT_NE(ReadDeviceVariableTimestamp(device, 0), 0u);
    Deliver(device, Answer(93, 0, TrendAnswer(2, 243, "43967333")));
    // Code 243 leads to battery life instead: 300.9 days become 0x012c.
    EXPECT_EQ(ToHex(Slot(device, HART_IDX_CMD0778_RSP)), "012c");
    EXPECT_EQ(ReadTrendData(device, 0, trend), -1);  // empty slots hold no trend 0
}

// ---- Every parser survives any answer -----------------------------------------------------

TEST_F(RxTest, EveryParserSurvivesGarbageZeroAndFullAnswers)
{
    for (int32_t row = 0; row < kHartRxCmdTableSize; ++row) {
        const HartRxCmdEntry* entry = GetHartRxCmdTableElementByIndex(row);
        // Empty, one byte, one complete command 9 slot (13) and the largest count a byte can hold.
        for (uint8_t count : {uint8_t{0}, uint8_t{1}, uint8_t{13}, uint8_t{255}}) {
            HartMessage m{};
            m.cmd = entry->nCommand;
            m.ByteCount = count;
            // Filling with ff makes each float a NaN and each count or index the largest of its
            // width, which are the values most likely to lead a parser out of range.
            std::memset(m.uHartResponseData, 0xFF, sizeof m.uHartResponseData);
            // All rows run on the same device, so a parser also meets what the ones before it have
            // stored.
            for (int hasData : {0, 1}) EXPECT_EQ(entry->pfnParseResponseData(&m, device, hasData), 0);
            // Index 250 and the negative index below must be turned away; the parser still returns
            // 0.
            EXPECT_EQ(entry->pfnParseResponseData(&m, 250, 1), 0);
            EXPECT_EQ(entry->pfnParseResponseData(&m, -1, 1), 0);
        }
        EXPECT_EQ(entry->pfnParseResponseData(nullptr, device, 1), 0);
    }
}

// ---- Completion routing --------------------------------------------------------------------

class Routing : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(PoolMgrCreateWiHartResponsePool(8), 0);
        ASSERT_EQ(PoolMgrCreateMbRequestPool(8), 0);
        ASSERT_EQ(PoolMgrCreateHartIpMsgPool(8), 0);
        modbus = QueueCreate();
        hartIp = QueueCreate();
        ASSERT_NE(modbus, nullptr);
        ASSERT_NE(hartIp, nullptr);
        // The address of the member pointer is registered, not the queue itself, so the fixture
        // must withdraw it before it goes away.
        RegisterCompletionQueue(COMPLETION_QUEUE_MODBUS_TX, &modbus);
        RegisterCompletionQueue(COMPLETION_QUEUE_HARTIP_TX, &hartIp);
    }
    void TearDown() override
    {
        // Withdrawn first, so that nothing can be routed to the queues while they are emptied and
        // destroyed.
        RegisterCompletionQueue(COMPLETION_QUEUE_MODBUS_TX, nullptr);
        RegisterCompletionQueue(COMPLETION_QUEUE_HARTIP_TX, nullptr);
        RegisterCompletionPost(COMPLETION_QUEUE_MODBUS_TX, nullptr);
        // A queued item owns its response buffer. The buffers have to go back before the queues
        // and pools are destroyed, in that order.
        QueueItem item;
        while (QueueDequeue(&modbus, &item) == 1) PoolMgrFreeWiHartResponseItem(&item.wiHartData);
        while (QueueDequeue(&hartIp, &item) == 1) PoolMgrFreeWiHartResponseItem(&item.wiHartData);
        QueueDestroy(&modbus);
        QueueDestroy(&hartIp);
        PoolMgrDestroyWiHartResponsePool();
        PoolMgrDestroyMbRequestPool();
        PoolMgrDestroyHartIpMsgPool();
    }
    static uint32_t Reserved(PoolId pool)
    {
        // Starts at zero, so a call that fills in nothing reads as no items reserved.
        PoolStatistics stats{};
        PoolMgrGetStatistics(pool, &stats);
        return stats.currentlyReserved;
    }
    CompletedRequest Request(uint32_t clientId, void* clientItem = nullptr)
    {
        CompletedRequest r{};
        r.clientId = clientId;
        r.slaveAddress = 7;
        r.hartCmd = 3;
        r.clientItem = clientItem;
        // Each request takes a new buffer from the pool and hands it over to CompleteRequest. That
        // is why the tests count the reserved items afterwards.
        r.wiHartData = PoolMgrReserveWiHartResponseItem();
        const uint8_t id[5] = {1, 2, 3, 4, 5};
        std::memcpy(r.uniqueId, id, sizeof id);
        return r;
    }

    Queue* modbus = nullptr;
    Queue* hartIp = nullptr;
};

// Expected items in each queue. Both are 0 for a requester that has no queue, and the answer then
// has to be freed.
struct RouteCase {
    uint32_t clientId;
    int modbusCount;
    int hartIpCount;
};

// Client ids 10 and 3009 still belong to HART-IP, and 3010 is the first one beyond. The unit test,
// periodic and socket command clients get no delivery.
class RouteByRequester : public Routing, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteByRequester, GoesToItsQueueOrFreesTheAnswer)
{
    const RouteCase& c = GetParam();
    int delivered = CompleteRequest(Request(c.clientId), QUEUE_WIHART_SUCCESS);
    EXPECT_EQ(delivered, c.modbusCount + c.hartIpCount);
    EXPECT_EQ(QueueGetCount(&modbus), c.modbusCount);
    EXPECT_EQ(QueueGetCount(&hartIp), c.hartIpCount);
    // A delivered answer stays reserved until the reader of the queue frees it; one without a
    // taker must be back in the pool already. So the number reserved equals the number delivered.
    EXPECT_EQ(Reserved(POOL_WIHART_RESPONSE), static_cast<uint32_t>(delivered));
    QueueItem item;
    // Peeking leaves the item in the queue, where TearDown finds it and frees its buffer. With
    // nothing delivered the peek fails and the field checks are skipped.
    if (QueuePeek(c.modbusCount ? &modbus : &hartIp, &item) == 1) {
        EXPECT_EQ(item.clientId, c.clientId);
        EXPECT_EQ(item.slaveId, 7);
        EXPECT_EQ(item.hartCmd, 3);
        EXPECT_EQ(item.uniqueId[4], 5);
        EXPECT_STREQ(item.macAddress, "");
        EXPECT_NE(item.wiHartData, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Rx, RouteByRequester, ::testing::Values(
    RouteCase{QUEUE_CLIENT_MODBUS, 1, 0}, RouteCase{10, 0, 1}, RouteCase{3009, 0, 1}, RouteCase{3010, 0, 0},
    RouteCase{QUEUE_CLIENT_UNIT_TEST, 0, 0}, RouteCase{QUEUE_CLIENT_PERIODIC, 0, 0},
    RouteCase{QUEUE_CLIENT_SOCKET_CMD, 0, 0}),
    [](const auto& info) { return "client" + std::to_string(info.param.clientId); });

TEST_F(Routing, AFullQueueRefusesAndBothBuffersGoBack)
{
    QueueItem filler{};
    filler.clientId = QUEUE_CLIENT_MODBUS;
    // The fillers carry no response buffer, so the pool counts below concern only the refused
    // request.
    for (int i = 0; i < kQueueMaxItems; ++i) {
        filler.hartCmd = i;
        ASSERT_EQ(QueueEnqueueItem(&modbus, &filler, nullptr), 1);
    }
    void* request = PoolMgrReserveMbRequestItem();
    ASSERT_EQ(Reserved(POOL_MODBUS_REQUEST), 1u);
    // After the refusal nobody else holds the two buffers, so CompleteRequest has to return the
    // response and the Modbus request to their pools itself.
    EXPECT_EQ(CompleteRequest(Request(QUEUE_CLIENT_MODBUS, request), QUEUE_WIHART_SUCCESS), 0);
    EXPECT_EQ(Reserved(POOL_WIHART_RESPONSE), 0u);
    EXPECT_EQ(Reserved(POOL_MODBUS_REQUEST), 0u);
}

TEST_F(Routing, APostFunctionTakesPrecedence)
{
    static int posted = 0;
    posted = 0;
    // Only a lambda without captures converts to a function pointer, so the counter is static. It
    // returns 0, meaning that the item was not taken.
    RegisterCompletionPost(COMPLETION_QUEUE_MODBUS_TX, [](const QueueItem*) { return ++posted, 0; });
    EXPECT_EQ(CompleteRequest(Request(QUEUE_CLIENT_MODBUS), QUEUE_WIHART_TIMEOUT), 0);
    EXPECT_EQ(posted, 1);
    // The queue is registered and has room, but it is not used as a fallback when the post
    // function declines. The answer goes back to the pool.
    EXPECT_EQ(QueueGetCount(&modbus), 0);
    EXPECT_EQ(Reserved(POOL_WIHART_RESPONSE), 0u);
}

TEST_F(Routing, NoQueueYetFreesTheAnswer)
{
    RegisterCompletionQueue(COMPLETION_QUEUE_HARTIP_TX, nullptr);
    // Id 42 belongs to HART-IP, so this answer has a destination by its number but no queue behind
    // it.
    EXPECT_EQ(CompleteRequest(Request(42), QUEUE_WIHART_SUCCESS), 0);
    EXPECT_EQ(Reserved(POOL_WIHART_RESPONSE), 0u);
    EXPECT_EQ(RouteCompletedRequest(nullptr), 0);
    // Kind 2 lies outside the known queues and must be refused before it is used as an index.
    EXPECT_EQ(RegisterCompletionQueue(static_cast<CompletionQueueKind>(2), &modbus), -1);
}

}  // namespace
