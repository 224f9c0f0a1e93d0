// The host-side frames: what the client builds is what a HART-IP peer reads,
// and what it parses never runs past the bytes it was given.
#include "tools/hipclient/hipclient.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Computes the check byte independently of the client, as the XOR of the first n bytes; n must not
// exceed the size of b. For the short frame below, 0x02 ^ 0x80 ^ 0x00 ^ 0x00 gives 0x82.
uint8_t Xor(const Bytes& b, size_t n)
{
    uint8_t x = 0;
    for (size_t i = 0; i < n; ++i) x ^= b[i];
    return x;
}

TEST(HipclientCodec, ShortFrameCarriesThePollingAddressWithTheMasterBit)
{
    Bytes pdu(16);
    // Without data the frame takes five bytes: delimiter, address, command, byte count and check
    // byte. Polling address 0 goes out as 0x80 because the master bit is set on top of it. A
    // four-byte buffer is therefore one short.
    ASSERT_EQ(hipclient::BuildShortFramePdu(pdu.data(), pdu.size(), 0, 0, nullptr, 0), 5u);
    EXPECT_EQ(Bytes(pdu.begin(), pdu.begin() + 4), (Bytes{0x02, 0x80, 0x00, 0x00}));
    EXPECT_EQ(pdu[4], Xor(pdu, 4));
    EXPECT_EQ(hipclient::BuildShortFramePdu(pdu.data(), pdu.size(), 64, 0, nullptr, 0), 0u) << "polling address 0..63";
    EXPECT_EQ(hipclient::BuildShortFramePdu(pdu.data(), 4, 0, 0, nullptr, 0), 0u) << "too small";
}

TEST(HipclientCodec, NestedCommand77ReachesASubDevice)
{
    const uint8_t adapter[5] = {0xba, 0x20, 0x10, 0x00, 0x07};
    const uint8_t sub[5] = {0xba, 0x30, 0x10, 0x02, 0xbe};
    uint8_t inner[32];
    const size_t n = hipclient::BuildCommand77Data(inner, sizeof inner, 0, 1, sub, 3, nullptr, 0);
    // Eleven bytes come before any data: card, channel, the 5, delimiter 0x82, five address bytes,
    // command and byte count. The embedded request carries no check byte.
    ASSERT_EQ(n, 11u);
    EXPECT_EQ(Bytes(inner, inner + n), (Bytes{0, 1, 5, 0x82, 0xba, 0x30, 0x10, 0x02, 0xbe, 3, 0}));
    uint8_t outer[64];
    const size_t m = hipclient::BuildCommand77Data(outer, sizeof outer, 2, 3, adapter, 77, inner, n);
    ASSERT_EQ(m, 11u + n);
    EXPECT_EQ(outer[10], n) << "the wrapper's byte count is the embedded request";
    EXPECT_EQ(Bytes(outer + 11, outer + m), Bytes(inner, inner + n));
    EXPECT_EQ(hipclient::BuildCommand77Data(outer, 10, 0, 0, adapter, 3, nullptr, 0), 0u);
}

TEST(HipclientCodec, Command77ReplyLevelsAndTheirBounds)
{
    // card 1, channel 0, ACK, 5-byte address, command 3, count 4: code, status, 2 data bytes.
    const Bytes level = {1, 0, 0x86, 0x3a, 0x10, 0x10, 0x00, 0x02, 3, 4, 0, 0x40, 0xaa, 0xbb};
    hipclient::EmbeddedReply r{};
    ASSERT_TRUE(hipclient::ParseCommand77Reply(level.data(), level.size(), &r));
    EXPECT_EQ(r.card, 1);
    EXPECT_EQ(r.command, 3);
    EXPECT_EQ(r.responseCode, 0);
    EXPECT_EQ(r.deviceStatus, 0x40);
    // The byte count of 4 includes the response code and device status, so 4 - 2 = 2 data bytes
    // remain, at indexes 12 and 13.
    ASSERT_EQ(r.dataLength, 2u);
    EXPECT_EQ(r.data[1], 0xbb);
    // The full reply is 14 bytes, a 10-byte head plus the 4 counted. A length of 13 loses the last
    // data byte, a count of 1 cannot cover code and status, and a length of 6 ends inside the
    // address at indexes 3 to 7.
    const struct {
        const char* name;
        size_t length;
        uint8_t byteCount;
    } bad[] = {
        {"count past the data", level.size() - 1, 4},
        {"count below code and status", level.size(), 1},
        {"no room for the address", 6, 4},
    };
    for (const auto& c : bad) {
        Bytes b = level;
        b[9] = c.byteCount;
        EXPECT_FALSE(hipclient::ParseCommand77Reply(b.data(), c.length, &r)) << c.name;
    }
}

TEST(HipclientCodec, AddressesFromIdentityAnswers)
{
    // Command 0: 254, expanded type 0xfa10, ..., device id at 9..11.
    Bytes cmd0(22, 0);
    cmd0[0] = 254;
    cmd0[1] = 0xfa;
    cmd0[2] = 0x10;
    cmd0[9] = 0x10;
    cmd0[10] = 0x00;
    cmd0[11] = 0x02;
    uint8_t a[5];
    // The first address byte keeps the low six bits of 0xfa, which is 0x3a, and gains the master
    // bit 0x80, making 0xba. The device id ends at index 11, so 11 bytes are one too few.
    ASSERT_TRUE(hipclient::AddressFromCommand0(cmd0.data(), cmd0.size(), a));
    EXPECT_EQ(Bytes(a, a + 5), (Bytes{0xba, 0x10, 0x10, 0x00, 0x02})) << "top bits: primary master, no burst";
    EXPECT_FALSE(hipclient::AddressFromCommand0(cmd0.data(), 11, a));

    // Command 84: index, card, channel, manufacturer, expanded type at 6, device id at 8.
    Bytes cmd84(48, 0);
    cmd84[2] = 1;
    cmd84[3] = 2;
    cmd84[6] = 0x3a;
    cmd84[7] = 0x30;
    cmd84[8] = 0x10;
    cmd84[9] = 0x02;
    cmd84[10] = 0xbe;
    uint8_t card = 0;
    uint8_t channel = 0;
    ASSERT_TRUE(hipclient::AddressFromCommand84(cmd84.data(), cmd84.size(), a, &card, &channel));
    EXPECT_EQ(Bytes(a, a + 5), (Bytes{0xba, 0x30, 0x10, 0x02, 0xbe}));
    EXPECT_EQ(card, 1);
    EXPECT_EQ(channel, 2);
    // The device id ends at index 10, so 10 bytes miss its last byte.
    EXPECT_FALSE(hipclient::AddressFromCommand84(cmd84.data(), 10, a, &card, &channel));
}

}  // namespace
