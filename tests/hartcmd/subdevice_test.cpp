// Sub-device identities (command 84) and aggregated answers (command 78),
// with answers written from the HART command definitions.
#include "hartcmd/subdevice.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/hartcmd/rx_fixture.h"
#include "tests/support/stdout_capture.h"

namespace {

using namespace rxtest;

// Command 84: index (2), card, channel, manufacturer (2), expanded type (2),
// device id (3), universal revision, long tag (32), device revision,
// profile, distributor (2).
std::string Cmd84(uint16_t index, uint32_t deviceId)
{
    // The longest output is 28 characters for a 24-bit device id: two four-digit groups together,
    // then groups of 4, 4, 6 and 2 with four spaces. With its terminator it fits the 32 bytes, and
    // even an eight-digit id would.
    char head[32];
    std::snprintf(head, sizeof head, "%04x0102 0026 260b %06x 07", index, deviceId);
    std::string tag;
    char sub[8];
    // The first two characters make the tag tell the answers apart: index 0 gives 5342, index 2
    // gives 5344. These four hex digits and the 60 zeros below make 64 digits, the 32 bytes of the
    // long tag.
    std::snprintf(sub, sizeof sub, "%04x", 0x5342 + index);  // "SB", "SC", ...
    tag = sub + std::string(60, '0');
    return head + tag + "02 01 0026";
}

// Adds three sub-device records, indices 1 to 3, under the fixture's device, which acts as the
// adapter. Tests write the asked index with Ask, feed an answer through Deliver, then read the
// records, the request slot and the handshake step to see what the answer did.
class SubDevices : public RxTest {
protected:
    void SetUp() override
    {
        RxTest::SetUp();
        mac = dbtest::Mac(1);
        WriteDeviceDefinitionField(device, 20, uint32_t{3});
        WriteDeviceDefinitionField(device, 27, uint32_t{3});
        WriteDeviceDefinitionField(device, 28, uint32_t{1});
        for (uint16_t k = 1; k <= 3; ++k) {
            subs[k] = WriteNewSubDeviceRecordEntry(mac.c_str(), k, 2);
            ASSERT_GT(subs[k], device);
        }
        // The holding slots are shared by all adapters and are not part of a record, so an
        // identity left over from another test would change the counts and could fill the table
        // early.
        for (int slot = 0; slot < kNumSubDeviceHoldingSlots; ++slot) ClearSubDeviceHoldingSlot(slot);
    }
    // Puts the index, high byte first, into the adapter's command 84 request slot. Nothing is
    // sent: the slot stands for the question that the next delivered answer belongs to, and the
    // handling of that answer may rewrite it.
    void Ask(uint16_t index)
    {
        uint8_t bytes[2] = {static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
        WriteDeviceCmdDataRaw(device, HART_IDX_CMD0084_REQ, bytes, 2);
    }
    // Reads the same slot back, so a test sees which index the handling of an answer chose to ask
    // next.
    uint16_t Asked() { Bytes r = Slot(device, HART_IDX_CMD0084_REQ); return static_cast<uint16_t>(r[0] << 8 | r[1]); }
    std::string AddressOf(int idx) { DeviceDefinitionRecord d = Definition(idx); return ToHex(Bytes(d.Address, d.Address + 5)); }

    std::string mac;
    // Entry 0 stays unused, so subs[k] is the record of sub-device index k.
    int subs[4] = {-1, -1, -1, -1};
};

// Walks the handshake from the adapter's own identity at index 0 through 3, 2 and 1. The answer
// for index 0 changes the step but fills no sub-device record; the answer for index 1 ends the
// countdown.
TEST_F(SubDevices, AdapterWithThreeSubDevicesIsAskedDownToIndexOne)
{
    // Addresses are stored low byte first within each part: 0B 26 is expanded type 260B and 56 34
    // 12 is device id 123456, the same identity that the answer for index 0 carries.
    const uint8_t own[5] = {0x0B, 0x26, 0x56, 0x34, 0x12};
    WriteDeviceDefinitionField(device, 22, own);
    SetStep(device, DEVICE_INIT_CMD_84_DEVICE);
    Ask(0);
    Deliver(device, Answer(84, 0, Cmd84(0, 0x123456)));
    EXPECT_EQ(Definition(device).nHandshakingStep, DEVICE_INIT_CMD_84_SUB_DEVICES);
    EXPECT_EQ(AddressOf(subs[1]), "0000000000");  // the adapter's own identity stays with it
    for (uint16_t index = 3; index >= 1; --index) {
        Ask(index);
        Deliver(device, Answer(84, 0, Cmd84(index, 0xA00000 + index)));
        // The request slot counts down after each answer. For index 1 it is left at 0, and the
        // step then leaves the sub-device phase, as checked after the loop.
        EXPECT_EQ(Asked(), index - 1);
        DeviceDefinitionRecord sub = Definition(subs[index]);
        EXPECT_EQ(sub.DeviceID, 0xA00000u + index);
        EXPECT_EQ(sub.nIOCardNumber, 1);
        EXPECT_EQ(sub.nChannelNumber, 2);
        EXPECT_EQ(sub.nExpandedDeviceTypeCode, 0x260B);
        char wire[32];
        // For index 3 this gives 01 02 05 82 26 0b a0 00 03: card 1 and channel 2 from the answer,
        // then the address in wire order, expanded type before device id. The nine bytes prove
        // that the new identity was used to prepare the sub-device's own requests.
        std::snprintf(wire, sizeof wire, "01020582260ba0%04x", index);
        EXPECT_EQ(ToHex(Slot(subs[index], HART_IDX_CMD0077_REQ), 0, 9), wire);
        EXPECT_EQ(IsRequestMarkerSet(subs[index], HART_IDX_CMD0077_REQ), 1);
        EXPECT_EQ(ToHex(Slot(subs[index], HART_IDX_CMD0075_REQ), 0, 2), "0102");
    }
    EXPECT_EQ(Definition(device).nHandshakingStep, DEVICE_INIT_FINALIZE_SUB_DEVICES);
}

// One answer to a command 84 question, with the state of the records before it and the place where
// the identity must end up.
struct PlacementCase {
    const char* name;
    uint16_t asked;
    uint16_t answered;
    bool preAddress;   // sub-device 2 already holds the answer's address at index 3
    int expectedIndex; // sub-device index whose record takes the identity
    uint16_t nextAsk;
};

class Placement : public SubDevices, public ::testing::WithParamInterface<PlacementCase> {};

// The record is looked up by MAC and sub-device index after the delivery, not taken from subs[],
// because an address match may leave another record standing at the expected index.
TEST_P(Placement, GoesByAddressThenIndexThenFreeRecord)
{
    const PlacementCase& c = GetParam();
    SetStep(device, DEVICE_INIT_CMD_84_SUB_DEVICES);
    if (c.preAddress) {
        // The low byte of the device id comes first, so for answer 3 this is A00003 and matches
        // the identity that Cmd84 builds below, while the record itself sits at index 2.
        const uint8_t stored[5] = {0x0B, 0x26, static_cast<uint8_t>(c.answered), 0x00, 0xA0};
        WriteDeviceDefinitionField(subs[2], 22, stored);
    }
    Ask(c.asked);
    Deliver(device, Answer(84, 0, Cmd84(c.answered, 0xA00000 + c.answered)));
    int found = -1;
    ASSERT_EQ(GetFileIndexByMacAndSubDeviceIndex(mac.c_str(), static_cast<uint16_t>(c.expectedIndex), &found), 0);
    EXPECT_EQ(Definition(found).DeviceID, 0xA00000u + c.answered);
    EXPECT_EQ(Asked(), c.nextAsk);
}

// The second case shows that the next question counts from the index asked and not from the one
// answered: asked 3, answered 2, next 2. Counting from the answer would give 1 and leave index 2
// unasked.
INSTANTIATE_TEST_SUITE_P(Rx, Placement, ::testing::Values(
    PlacementCase{"same_index", 3, 3, false, 3, 2},
    PlacementCase{"answered_other_index", 3, 2, false, 2, 2},
    PlacementCase{"address_known_indices_swapped", 3, 3, true, 3, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// An identity that fits no record must not overwrite one during the countdown. It waits in a
// holding slot, and finalize then gives it to the record of its index, here 2, even though that
// record holds another address.
TEST_F(SubDevices, IdentityWithoutRecordIsHeldThenAppliedAtFinalize)
{
    SetStep(device, DEVICE_INIT_CMD_84_SUB_DEVICES);
    for (uint16_t k = 1; k <= 3; ++k) {
        // Three different non-zero addresses, none equal to the answer's, so neither a match by
        // address nor a free record is available and holding is the remaining choice.
        const uint8_t stored[5] = {1, 1, static_cast<uint8_t>(k), 1, 1};
        WriteDeviceDefinitionField(subs[k], 22, stored);
    }
    Ask(2);
    Deliver(device, Answer(84, 0, Cmd84(2, 0xB00002)));
    EXPECT_EQ(CountSubDeviceHoldingSlotsInUse(), 1);
    // Writing the address field leaves DeviceID at 0, so a zero here shows that the held identity
    // has not yet reached the record.
    EXPECT_EQ(Definition(subs[2]).DeviceID, 0u);
    FinalizeSubDevices(device, Definition(device));
    EXPECT_EQ(CountSubDeviceHoldingSlotsInUse(), 0);
    EXPECT_EQ(Definition(subs[2]).DeviceID, 0xB00002u);
    // Finalize connects the three sub-devices and marks their command 77 requests, including
    // indices 1 and 3, for which no identity was held.
    for (int k = 1; k <= 3; ++k) {
        EXPECT_EQ(IsDeviceConnected(subs[k]), 1);
        EXPECT_EQ(IsRequestMarkerSet(subs[k], HART_IDX_CMD0077_REQ), 1);
    }
}

// Holding the same identity again takes another slot instead of replacing the first, so five equal
// calls fill the table and the sixth returns -1.
TEST_F(SubDevices, SixthHeldIdentityIsDroppedAndFinalizeReleasesTheAdaptersSlots)
{
    SetStep(device, DEVICE_INIT_CMD_84_SUB_DEVICES);
    DeviceDefinitionRecord adapter = Definition(device);
    HartMessage m = Answer(84, 0, Cmd84(9, 1));
    for (int i = 0; i < kNumSubDeviceHoldingSlots; ++i) EXPECT_EQ(HoldSubDeviceIdentity(&m, adapter, 9), 0);
    EXPECT_EQ(HoldSubDeviceIdentity(&m, adapter, 9), -1);
    // Finalize must release slots even when it can't place their identity; otherwise an index
    // without a record would occupy them for good and block other adapters.
    FinalizeSubDevices(device, adapter);  // index 9 has no record
    EXPECT_EQ(CountSubDeviceHoldingSlotsInUse(), 0);
}

// Adapters that leave between their command 84 and finalize steps: their
// records are cleared (a disconnection sends the handshake back to command 0,
// a deletion empties them), and with them go their held identities.
struct LeaveCase {
    // Also the test's name suffix, so it is limited to letters, digits and underscores.
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing; the MAC is the
    // one thing they need.
    void (*leave)(const std::string& mac);
};

class AdaptersLeaving : public SubDevices, public ::testing::WithParamInterface<LeaveCase> {};

// Five other adapters fill the table with one identity each, so the fixture's adapter is refused.
// Once they have left, the count is back to 0 and the same call succeeds, which shows that the
// slots belong to an adapter and go with it.
TEST_P(AdaptersLeaving, ReleaseTheirHeldIdentitiesForTheOthers)
{
    const HartMessage theirs = Answer(84, 0, Cmd84(9, 0xC00009));
    std::vector<std::string> macs;
    for (int n = 10; n < 10 + kNumSubDeviceHoldingSlots; ++n) {
        // The number n goes into the device id, so the five adapters have different addresses as
        // well as different MACs.
        const uint8_t address[5] = {0x0B, 0x26, static_cast<uint8_t>(n), 0x00, 0xC0};
        const int adapter = AddDevice(n, static_cast<uint32_t>(n + 20), address);
        // Starts from status 0 so that the later change to 1 in the disconnected case is a real
        // transition.
        SetDeviceConnectionStatus(adapter, 0);
        // The step matters: an adapter still in its command 84 phase has a claim on its held
        // identities, so they must not be reclaimed when another adapter needs a slot.
        SetStep(adapter, DEVICE_INIT_CMD_84_SUB_DEVICES);
        ASSERT_EQ(HoldSubDeviceIdentity(&theirs, Definition(adapter), 9), 0);
        macs.push_back(dbtest::Mac(n));
    }
    SetStep(device, DEVICE_INIT_CMD_84_SUB_DEVICES);
    const HartMessage ours = Answer(84, 0, Cmd84(2, 0xB00002));
    EXPECT_EQ(HoldSubDeviceIdentity(&ours, Definition(device), 2), -1) << "the five still wait for their finalize";

    for (const std::string& mac : macs) GetParam().leave(mac);
    EXPECT_EQ(CountSubDeviceHoldingSlotsInUse(), 0);
    ASSERT_EQ(HoldSubDeviceIdentity(&ours, Definition(device), 2), 0);
    EXPECT_EQ(CountSubDeviceHoldingSlotsInUse(), 1);
    FinalizeSubDevices(device, Definition(device));
    EXPECT_EQ(Definition(subs[2]).DeviceID, 0xB00002u);
    EXPECT_EQ(CountSubDeviceHoldingSlotsInUse(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rx, AdaptersLeaving, ::testing::Values(
    LeaveCase{"disconnected", [](const std::string& mac) { SetDeviceConnectionStatusByMac(mac.c_str(), 1); }},
    LeaveCase{"deleted", [](const std::string& mac) { ClearDeviceFromDatabaseByMacID(mac.c_str()); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Outside the handshake the answer still updates the record that holds its address, but it drives
// no countdown: the step stays complete and the request slot keeps index 2.
TEST_F(SubDevices, OperationalAdapterRefreshesByAddressWithoutStepChange)
{
    const uint8_t stored[5] = {0x0B, 0x26, 0x02, 0x00, 0xA0};
    WriteDeviceDefinitionField(subs[2], 22, stored);
    SetStep(device, DEVICE_INIT_COMPLETE);
    SetOperational(device);
    Ask(2);
    Deliver(device, Answer(84, 0, Cmd84(2, 0xA00002)));
    EXPECT_EQ(Definition(subs[2]).DeviceID, 0xA00002u);
    EXPECT_EQ(Definition(device).nHandshakingStep, DEVICE_INIT_COMPLETE);
    EXPECT_EQ(Asked(), 2);
}

// A refusal carries no identity, yet the handshake must not stall on it. Code 64 at index 0 leads
// on to the sub-devices, code 2 at index 1 leads to finalize, and the code stays readable
// afterwards.
TEST_F(SubDevices, RefusedCommand84MovesTheHandshakeOnAndKeepsTheCode)
{
    SetStep(device, DEVICE_INIT_CMD_84_DEVICE);
    Ask(0);
    Deliver(device, Answer(84, 64, ""));
    EXPECT_EQ(Definition(device).nHandshakingStep, DEVICE_INIT_CMD_84_SUB_DEVICES);
    EXPECT_EQ(ReadDeviceCmdResponseCode(device, 84), 64);
    Ask(1);
    Deliver(device, Answer(84, 2, ""));
    EXPECT_EQ(Definition(device).nHandshakingStep, DEVICE_INIT_FINALIZE_SUB_DEVICES);
}

// ---- Command 78 ----------------------------------------------------------------------

// Command 78: extended status, number of blocks, then per block command (2),
// byte count c (code and data), code, c - 1 data bytes.
TEST_F(SubDevices, Command78StoresCommand3DataAndOnlyTheCodeOfCommand48)
{
    // The count 19 hex is 25: one code byte and 24 data bytes, made of a four-byte current and
    // four variables of five bytes each.
    std::string cmd3 = "0003 19 00 41400000 2041cc0000 2041cc0000 2041cc0000 2041cc0000";
    Deliver(device, Answer(78, 0, "00 02 " + cmd3 + " 0030 01 00"));
    EXPECT_EQ(ToHex(Slot(device, HART_IDX_CMD0003_RSP), 0, 9), "414000002041cc0000");
    EXPECT_NE(ReadDeviceCmdTimestamp(device, HART_IDX_CMD0003_RSP), 0u);
    // The command 48 block has count 1, which is the code alone. With no data to store, the
    // response slot must keep timestamp 0, or readers would take an empty answer for fresh data.
    EXPECT_EQ(ReadDeviceCmdTimestamp(device, HART_IDX_CMD0048_RSP), 0u);
    EXPECT_EQ(ReadDeviceCmdResponseCode(device, 48), 0);
}

struct AggregateCase {
    const char* name;
    const char* data;
    int32_t slot;    // of the sub-device at index 2 (or of the adapter when adapter is set)
    bool adapter;
    bool stored;
};

class Command78 : public SubDevices, public ::testing::WithParamInterface<AggregateCase> {};

// A non-zero timestamp on the target's response slot serves as proof of storing. In the good
// wrapped case the outer count 12 hex is 18, one code and 17 data bytes, and the embedded count 7
// covers code, status and five data bytes. Embedded counts of 1 and 20 hex break those limits, the
// first below the two fixed bytes and the second past the block.
TEST_P(Command78, WrappedAndMalformedBlocks)
{
    const AggregateCase& c = GetParam();
    const uint8_t stored[5] = {0x0B, 0x26, 0x02, 0x00, 0xA0};  // wire 260b a00002
    WriteDeviceDefinitionField(subs[2], 22, stored);
    Deliver(device, Answer(78, 0, c.data));
    // Wrapped answers belong to the sub-device whose address they carry; plain blocks belong to
    // the adapter that sent the aggregate.
    int target = c.adapter ? device : subs[2];
    EXPECT_EQ(ReadDeviceCmdTimestamp(target, c.slot) != 0, c.stored);
}

// A command 77 answer: card, channel, delimiter, address (5), embedded
// command, its count (code and status included), code, status, data.
INSTANTIATE_TEST_SUITE_P(Rx, Command78, ::testing::Values(
    AggregateCase{"wrapped_cmd1", "00 01 004d 12 00 0102 86 260ba00002 01 07 00 00 2041cc0000", HART_IDX_CMD0001_RSP, false, true},
    AggregateCase{"wrapped_unknown_address", "00 01 004d 12 00 0102 86 260ba00009 01 07 00 00 2041cc0000", HART_IDX_CMD0001_RSP, false, false},
    AggregateCase{"wrapped_count_too_small", "00 01 004d 12 00 0102 86 260ba00002 01 01 00 00 2041cc0000", HART_IDX_CMD0001_RSP, false, false},
    AggregateCase{"wrapped_count_past_block", "00 01 004d 12 00 0102 86 260ba00002 01 20 00 00 2041cc0000", HART_IDX_CMD0001_RSP, false, false},
    AggregateCase{"wrapped_extended", "00 01 004d 10 00 0102 86 260ba00002 1f 05 00 00 0480 05", HART_IDX_CMD1152_RSP, false, true},
    AggregateCase{"truncated_last_block", "00 02 0001 06 00 2041cc0000 0003 19 00 4140", HART_IDX_CMD0003_RSP, true, false},
    AggregateCase{"delayed_code", "00 01 0001 06 21 2041cc0000", HART_IDX_CMD0001_RSP, true, false},
    AggregateCase{"zero_count_block", "00 02 0001 00 0001 06 00 2041cc0000", HART_IDX_CMD0001_RSP, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The hex dumps are for a person at the console: the whole answer, then
// each block's data under its command.
TEST_F(SubDevices, Command78HexDumpsGoToStandardOutput)
{
    // Capturing has to start before the delivery, since the dumps are printed while the answer is
    // handled. The command 48 block has no data and so prints an empty line under its heading.
    testsupport::StdoutCapture out;
    Deliver(device, Answer(78, 0, "00 02 0001 06 00 2041cc0000 0030 01 00"));
    EXPECT_EQ(out.Finish(),
              "00 02 00 01 06 00 20 41 cc 00 00 00 30 01 00 \n"
              "Data for cmd 1\n20 41 cc 00 00 \n"
              "Data for cmd 48\n\n");
    EXPECT_NE(ReadDeviceCmdTimestamp(device, HART_IDX_CMD0001_RSP), 0u);
}

TEST_F(SubDevices, Command78Command84BlockGoesToTheSubDeviceOfItsIndex)
{
    // Count 31 hex is 49: the code and the 48 bytes that Cmd84 builds.
    Deliver(device, Answer(78, 0, "00 01 0054 31 00 " + Cmd84(2, 0xA00002)));
    EXPECT_NE(ReadDeviceCmdTimestamp(subs[2], HART_IDX_CMD0084_RSP), 0u);
    // Offset 8 skips index, card and channel, manufacturer and expanded type, two bytes for each
    // group, and lands on the three-byte device id.
    EXPECT_EQ(ToHex(Slot(subs[2], HART_IDX_CMD0084_RSP), 8, 3), "a00002");
    EXPECT_EQ(ReadDeviceCmdTimestamp(device, HART_IDX_CMD0084_RSP), 0u);
}

}  // namespace
