// The simulated devices answer the handshake and refresh commands with the
// layouts of the public HART command definitions.
#include "tools/nmsim/hart_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using nmsim::DeviceRole;
using nmsim::HartDevice;

// The code starts at 0xff, so an answer too short to parse cannot pass for success, which is 0.
struct Reply {
    uint16_t command = 0;
    uint8_t code = 0xff;
    std::vector<uint8_t> data;
};

// Reads the payload the way the gateway does: two status bytes, then one
// block {command big-endian, byte count, response code, data}.
Reply Ask(HartDevice& device, std::vector<uint8_t> frame, int forced = -1)
{
    uint8_t payload[nmsim::kMaxPayload];
    // Ask gives the same time, 1000.0, with each request, so two calls differ by the request and
    // the device's stored state and not by the clock. A forced value of -1 lets the device choose
    // the response code.
    const size_t n = nmsim::AnswerRequest(device, frame.data(), frame.size(), 1000.0, forced, payload, sizeof payload);
    Reply r;
    EXPECT_GE(n, 6u);
    // EXPECT_GE records a failure but goes on, so this return keeps the reads below inside the n
    // bytes that were written.
    if (n < 6) return r;
    r.command = static_cast<uint16_t>(payload[2] << 8 | payload[3]);
    // Five bytes come before the code: two of status, two of command and the count itself. An
    // identity of 12 bytes gives n = 18 and a count of 13.
    EXPECT_EQ(payload[4], n - 5) << "byte count must cover the code and the data";
    r.code = payload[5];
    r.data.assign(payload + 6, payload + n);
    return r;
}

// Builds a request as the device expects it: two leading zero bytes, the command high byte first,
// the data count, then the data. Frame(778) starts 00 00 03 0A 00. The count is one byte, so data
// must stay within 255 bytes.
std::vector<uint8_t> Frame(uint16_t command, std::vector<uint8_t> data = {})
{
    std::vector<uint8_t> f = {0, 0, static_cast<uint8_t>(command >> 8), static_cast<uint8_t>(command),
                              static_cast<uint8_t>(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

// An adapter with one HART 5 and one HART 7 sub-device, so the tests can tell an embedded answer
// from the adapter's own. The sub-devices are copied into the vector, so later changes must go
// through subDevices.
HartDevice Adapter()
{
    HartDevice a = nmsim::MakeDevice(DeviceRole::Adapter, 7, 7);
    HartDevice s1 = nmsim::MakeDevice(DeviceRole::SubDevice, 701, 5);
    s1.pollingAddress = 1;
    HartDevice s2 = nmsim::MakeDevice(DeviceRole::SubDevice, 702, 7);
    s2.pollingAddress = 2;
    a.subDevices = {s1, s2};
    return a;
}

// Wraps a request for sub-device k (1-based) of the adapter into command 77.
std::vector<uint8_t> Wrap(const HartDevice& adapter, size_t k, uint8_t command, std::vector<uint8_t> data = {})
{
    const HartDevice& s = adapter.subDevices[k - 1];
    uint8_t address[5];
    nmsim::DeviceAddress(s, address);
    // The embedded request takes 11 bytes before its data: four here, five of address, the command
    // and the count. The delimiter 0x82 marks a request with a long address; the answer comes back
    // with 0x86. The command has one byte here, so numbers above 255 have to travel inside command
    // 31.
    std::vector<uint8_t> req = {s.card, s.channel, 5, 0x82};
    req.insert(req.end(), address, address + 5);
    req.push_back(command);
    req.push_back(static_cast<uint8_t>(data.size()));
    req.insert(req.end(), data.begin(), data.end());
    return Frame(77, req);
}

// One row of the table below. dataLength leaves out the response code, as Reply::data does.
struct Case {
    const char* name;
    DeviceRole role;
    uint8_t revision;
    std::vector<uint8_t> frame;
    uint8_t code;
    size_t dataLength;
};

class Answers : public testing::TestWithParam<Case> {};

TEST_P(Answers, CodeAndLength)
{
    const Case& c = GetParam();
    // An adapter row needs sub-devices for commands 74 and 84, so it takes the fixed Adapter() and
    // its revision column has no effect.
    HartDevice d = c.role == DeviceRole::Adapter ? Adapter() : nmsim::MakeDevice(c.role, 2, c.revision);
    const Reply r = Ask(d, c.frame);
    // The command must be echoed in refusals too, because the caller matches an answer to its
    // request by it.
    EXPECT_EQ(r.command, static_cast<uint16_t>(c.frame[2] << 8 | c.frame[3]));
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.data.size(), c.dataLength);
}

// Refusals carry a code and no data. Command 84 accepts indices 0 to 2 on this adapter, so 3 gives
// code 2, while a missing index gives code 5. Command 9 returns one leading byte, eight for each
// of the two variables asked and four at the end, 21 in all. The row count_beyond_frame is written
// by hand, since Frame cannot produce a count of 2 followed by one byte.
INSTANTIATE_TEST_SUITE_P(
    Handshake, Answers,
    testing::Values(Case{"cmd0_hart7", DeviceRole::Wireless, 7, Frame(0), 0, 22},
                    Case{"cmd0_hart5", DeviceRole::SubDevice, 5, Frame(0), 0, 12},
                    Case{"cmd74_plain_device", DeviceRole::Wireless, 7, Frame(74), 64, 0},
                    Case{"cmd74_adapter", DeviceRole::Adapter, 7, Frame(74), 0, 8},
                    Case{"cmd84_out_of_range", DeviceRole::Adapter, 7, Frame(84, {0, 3}), 2, 0},
                    Case{"cmd84_without_index", DeviceRole::Adapter, 7, Frame(84), 5, 0},
                    Case{"cmd20_hart7", DeviceRole::Wireless, 7, Frame(20), 0, 32},
                    Case{"cmd20_hart5", DeviceRole::SubDevice, 5, Frame(20), 64, 0},
                    Case{"cmd7", DeviceRole::Wireless, 7, Frame(7), 0, 2},
                    Case{"cmd13", DeviceRole::Wireless, 7, Frame(13), 0, 21},
                    Case{"cmd3", DeviceRole::Wireless, 7, Frame(3), 0, 24},
                    Case{"cmd48", DeviceRole::Wireless, 7, Frame(48), 0, 25},
                    Case{"cmd778", DeviceRole::Wireless, 7, Frame(778), 0, 2},
                    Case{"cmd105_message3", DeviceRole::Wireless, 7, Frame(105, {3}), 9, 0},
                    Case{"cmd9_two_variables", DeviceRole::Wireless, 7, Frame(9, {246, 243}), 0, 1 + 2 * 8 + 4},
                    Case{"unknown_command", DeviceRole::Wireless, 7, Frame(1000), 64, 0},
                    Case{"count_beyond_frame", DeviceRole::Wireless, 7, std::vector<uint8_t>{0, 0, 0, 6, 2, 1}, 5, 0},
                    Case{"write_tx_table_echo", DeviceRole::Wireless, 7, Frame(797, {7}), 0, 1},
                    Case{"access_point_cmd3", DeviceRole::AccessPoint, 7, Frame(3), 64, 0}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(HartDevice, Hart7IdentityCarriesRevisionAddressAndManufacturer)
{
    HartDevice d = nmsim::MakeDevice(DeviceRole::Wireless, 5, 7);
    const Reply r = Ask(d, Frame(0));
    ASSERT_EQ(r.data.size(), 22u);
    EXPECT_EQ(r.data[0], 254);
    EXPECT_EQ(r.data[4], 7) << "major revision 7 makes the gateway ask command 20";
    uint8_t address[5];
    nmsim::DeviceAddress(d, address);
    // The long address can be rebuilt from the identity answer: the type in bytes 1 and 2, with
    // the top two bits of the first masked off, then the three bytes of the device id from byte 9.
    const uint8_t fromAnswer[5] = {static_cast<uint8_t>(r.data[1] & 0x3f), r.data[2], r.data[9], r.data[10], r.data[11]};
    EXPECT_EQ(std::memcmp(address, fromAnswer, 5), 0);
    EXPECT_EQ(r.data[17] << 8 | r.data[18], d.manufacturerId);
}

TEST(HartDevice, AdapterCountsItselfAndItsSubDevices)
{
    HartDevice a = Adapter();
    const Reply r = Ask(a, Frame(74));
    ASSERT_EQ(r.data.size(), 8u);
    EXPECT_EQ(r.data[3] << 8 | r.data[4], 3) << "two sub-devices and the adapter itself";
}

TEST(HartDevice, Command84AnswersTheAskedIndexWithAddressAndTag)
{
    HartDevice a = Adapter();
    for (uint8_t index = 0; index <= 2; ++index) {
        const Reply r = Ask(a, Frame(84, {0, index}));
        ASSERT_EQ(r.code, 0);
        ASSERT_EQ(r.data.size(), 48u);
        EXPECT_EQ(r.data[0] << 8 | r.data[1], index);
        // Index 0 is the adapter itself, so index 1 maps to subDevices[0].
        const HartDevice& who = index == 0 ? a : a.subDevices[index - 1];
        uint8_t address[5];
        nmsim::DeviceAddress(who, address);
        EXPECT_EQ(std::memcmp(address, r.data.data() + 6, 5), 0) << "index " << int(index);
        // A device without an address would match an answer full of zeros, so the comparison above
        // proves nothing unless some byte is set.
        EXPECT_NE(address[0] | address[1] | address[2] | address[3] | address[4], 0);
        EXPECT_EQ(std::memcmp(who.longTag, r.data.data() + 12, 32), 0);
    }
}

TEST(HartDevice, Command77WrapsTheSubDeviceAnswer)
{
    HartDevice a = Adapter();
    const Reply r = Ask(a, Wrap(a, 1, 0));
    ASSERT_EQ(r.command, 77);
    ASSERT_EQ(r.code, 0);
    // card, channel, delimiter, address, command, count, code, status, data
    ASSERT_EQ(r.data.size(), 12u + 12u) << "HART 5 identity is 12 bytes";
    EXPECT_EQ(r.data[2], 0x86);
    uint8_t address[5];
    nmsim::DeviceAddress(a.subDevices[0], address);
    EXPECT_EQ(std::memcmp(address, r.data.data() + 3, 5), 0);
    EXPECT_EQ(r.data[8], 0);
    EXPECT_EQ(r.data[9], 2 + 12) << "embedded count covers code and status";
    EXPECT_EQ(r.data[10], 0);
    // Byte 4 of the identity holds the major revision, here counted from the end of the 12 wrapper
    // bytes.
    EXPECT_EQ(r.data[12 + 4], 5) << "the sub-device reports HART 5";
}

TEST(HartDevice, Command77ForAnUnknownAddressIsRefused)
{
    HartDevice a = Adapter();
    std::vector<uint8_t> frame = Wrap(a, 2, 3);
    // The embedded request starts after the 5 frame bytes and its address fills bytes 4 to 8. Card
    // and channel stay right, so the refusal has to come from the address.
    frame[5 + 8] ^= 0xff;  // last address byte
    EXPECT_EQ(Ask(a, frame).code, nmsim::kRcInvalidSelection);
}

TEST(HartDevice, Command77CarriesAnExtendedCommandAfterCommand31)
{
    HartDevice a = Adapter();
    // 0x03 0x0A is 778, high byte first. The answer repeats these two bytes before the data, so
    // the data of 778 starts at byte 14 and not at 12.
    const Reply r = Ask(a, Wrap(a, 2, 31, {0x03, 0x0a}));  // 778 through the wrapper
    ASSERT_EQ(r.code, 0);
    ASSERT_GE(r.data.size(), 16u);
    EXPECT_EQ(r.data[8], 31);
    EXPECT_EQ(r.data[9], 2 + 2 + 2) << "code, status, extended command, two data bytes";
    EXPECT_EQ(r.data[12] << 8 | r.data[13], 778);
    EXPECT_EQ(r.data[14] << 8 | r.data[15], 0xffff) << "a wired device has no battery";
}

TEST(HartDevice, BurstMessagesAreReadOneByOne)
{
    HartDevice d = nmsim::MakeDevice(DeviceRole::Wireless, 4, 7);
    // Messages 0 to 2 exist; the table above has message 3 refused with code 9.
    for (uint8_t m = 0; m < 3; ++m) {
        const Reply r = Ask(d, Frame(105, {m}));
        ASSERT_EQ(r.data.size(), 29u);
        EXPECT_EQ(r.data[10], m);
    }
    EXPECT_NE(Ask(d, Frame(105, {0})).data[0], 0) << "message 0 bursts";
}

TEST(HartDevice, LongTagWriteIsReadBack)
{
    HartDevice d = nmsim::MakeDevice(DeviceRole::Wireless, 3, 7);
    // The long tag is a fixed field of 32 characters, so a shorter name is padded with spaces
    // before it is sent.
    std::vector<uint8_t> tag(32, ' ');
    std::memcpy(tag.data(), "NEW-TAG", 7);
    const Reply write = Ask(d, Frame(22, tag));
    EXPECT_EQ(write.code, 0);
    EXPECT_EQ(write.data, tag) << "a write answers with the data it took";
    EXPECT_EQ(Ask(d, Frame(20)).data, tag);
}

TEST(HartDevice, PlainWriteIsReadBackByItsReadCommand)
{
    HartDevice d = nmsim::MakeDevice(DeviceRole::Wireless, 3, 7);
    // The read of 798 is refused until 797 has stored something in this device, so the order of
    // the three requests matters.
    EXPECT_EQ(Ask(d, Frame(798)).code, 64) << "nothing written yet";
    Ask(d, Frame(797, {9}));
    const Reply r = Ask(d, Frame(798));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.data, std::vector<uint8_t>{9});
}

TEST(HartDevice, ForcedCodeAnswersWithoutData)
{
    HartDevice d = nmsim::MakeDevice(DeviceRole::Wireless, 3, 7);
    // Unforced, command 3 answers 24 bytes, so the empty data shows that the forced code replaced
    // the normal answer.
    const Reply r = Ask(d, Frame(3), 32);
    EXPECT_EQ(r.code, 32);
    EXPECT_TRUE(r.data.empty());
}

TEST(HartDevice, ProcessValueChangesSlowly)
{
    HartDevice d = nmsim::MakeDevice(DeviceRole::Wireless, 2, 7);
    uint8_t a[nmsim::kMaxPayload];
    uint8_t b[nmsim::kMaxPayload];
    const std::vector<uint8_t> frame = Frame(1);
    // Called directly because Ask fixes the time. The 11 bytes are six up to the code, one unit
    // byte and a four-byte float, which therefore starts at 7.
    ASSERT_EQ(nmsim::AnswerRequest(d, frame.data(), frame.size(), 0.0, -1, a, sizeof a), 11u);
    ASSERT_EQ(nmsim::AnswerRequest(d, frame.data(), frame.size(), 60.0, -1, b, sizeof b), 11u);
    EXPECT_NE(std::memcmp(a + 7, b + 7, 4), 0) << "the value moves";
    float va = 0;
    float vb = 0;
    // The float arrives high byte first. The first byte is widened before the shift, as shifting a
    // set top bit into a signed int would go wrong.
    const uint32_t ba = uint32_t(a[7]) << 24 | a[8] << 16 | a[9] << 8 | a[10];
    const uint32_t bb = uint32_t(b[7]) << 24 | b[8] << 16 | b[9] << 8 | b[10];
    std::memcpy(&va, &ba, 4);
    std::memcpy(&vb, &bb, 4);
    EXPECT_LT(std::abs(va - vb), 10.0f) << "but not by much in a minute";
}

}  // namespace
