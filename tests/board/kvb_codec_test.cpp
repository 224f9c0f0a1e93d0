// The supervisor's records byte by byte, against messages built here from
// the netlink layout itself (header 16, generic header 4, attribute 4).
#include "board/supervisor/kvb_codec.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies in host byte order and, through memcpy, at offsets that need no alignment. The caller
// sizes the vector first: at + 2 bytes must exist here, at + 4 for PutU32.
void PutU16(Bytes& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void PutU32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// A generic netlink message around one attribute, in host order, padded to 4.
Bytes Message(const Bytes& payload, uint32_t seq = 7, uint16_t type = 0x20, uint8_t genlCommand = 1)
{
    // The length field holds the unpadded size while the vector is rounded up to 4. An 18-byte
    // record gives a length of 42 in a 44-byte vector.
    const size_t length = 24 + payload.size();
    Bytes m((length + 3) & ~size_t{3}, 0);
    PutU32(m, 0, static_cast<uint32_t>(length));
    PutU16(m, 4, type);
    PutU32(m, 8, seq);
    m[16] = genlCommand;
    m[17] = 1;
    // The attribute length counts its own 4-byte header but not the padding; the attribute type
    // after it stays 0.
    PutU16(m, 20, static_cast<uint16_t>(4 + payload.size()));
    if (!payload.empty()) std::memcpy(m.data() + 24, payload.data(), payload.size());
    return m;
}

// A reply record: kind, mark, command, status, declared length, data.
Bytes Reply(uint16_t command, uint16_t status, uint16_t declared, const Bytes& data, uint8_t kind = 1,
            uint8_t mark = 0x88)
{
    Bytes r(8, 0);
    r[0] = kind;
    r[1] = mark;
    PutU16(r, 2, command);
    PutU16(r, 4, status);
    // Written as given and not taken from data.size(), so that a case can declare more or less
    // than it carries.
    PutU16(r, 6, declared);
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

TEST(KvbCodec, RequestRecordsCarryHeaderDataAndTwoZeroBytes)
{
    const uint8_t leds[] = {0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const uint8_t power[] = {4, 0, 0, 0};
    uint8_t status[68] = {2};
    struct Case {
        uint16_t command;
        const uint8_t* data;
        uint16_t length;
        Bytes expected;
    } cases[] = {
        {8, leds, 8, {0, 0x88, 8, 0, 8, 0, 0, 0, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}},
        {1, power, 4, {0, 0x88, 1, 0, 4, 0, 0, 0, 4, 0, 0, 0, 0, 0}},
        {2, nullptr, 0, {0, 0x88, 2, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        uint8_t out[kKvbMaxRequestRecord];
        // The fill makes sure that zeros found in the record, the last two included, were written
        // by the encoder and not left over in the buffer.
        std::memset(out, 0xAA, sizeof out);
        const size_t size = EncodeKvbRequestRecord(c.command, c.data, c.length, out, sizeof out);
        // 8 header bytes, the data and 2 zero bytes: 8 bytes of data give 18, none gives 10.
        ASSERT_EQ(size, c.length + 10u) << "command " << c.command;
        EXPECT_EQ(Bytes(out, out + size), c.expected) << "command " << c.command;
    }
    uint8_t out[kKvbMaxRequestRecord];
    ASSERT_EQ(EncodeKvbRequestRecord(3, status, sizeof status, out, sizeof out), 78u);
    EXPECT_EQ(Bytes(out, out + 12), (Bytes{0, 0x88, 3, 0, 68, 0, 0, 0, 2, 0, 0, 0}));
}

TEST(KvbCodec, RequestDataAbove256BytesOrAboveTheBufferIsRefused)
{
    uint8_t data[257] = {};
    uint8_t out[kKvbMaxRequestRecord];
    // Two separate limits: 257 bytes are refused although 256 still encode to 266, and 128 bytes
    // are refused because their 138-byte record does not fit in 100. A refusal is a size of 0.
    EXPECT_EQ(EncodeKvbRequestRecord(4, data, 257, out, sizeof out), 0u);
    EXPECT_EQ(EncodeKvbRequestRecord(4, data, 256, out, sizeof out), 266u);
    EXPECT_EQ(EncodeKvbRequestRecord(4, data, 128, out, 100), 0u);
}

TEST(KvbCodec, RepliesAreCheckedAgainstWhatWasReceived)
{
    const Bytes value = {0x11, 0x22, 0x33, 0x44};
    const Bytes big(270, 0x5A);
    Bytes errorMessage = Message(Reply(8, 0, 4, value));
    PutU16(errorMessage, 4, 2);  // NLMSG_ERROR
    Bytes truncated = Message(Reply(8, 0, 4, value));
    // 30 bytes end inside the 8-byte record header, which starts at 24, while the netlink header
    // still claims 36.
    truncated.resize(30);
    Bytes longAttribute = Message(Reply(8, 0, 4, value));
    // Offset 20 is the attribute length; the whole message is only 36 bytes long.
    PutU16(longAttribute, 20, 200);
    Bytes overLongHeader = Message(Reply(8, 0, 4, value));
    PutU32(overLongHeader, 0, 400);
    // The data handed out is the smallest of the declared length, what arrived and 264: declared 3
    // of 4 gives 3, declared 200 with 4 present gives 4, and 270 gives 264. A non-zero status is
    // still KVB_OK for the decoder but yields no data.
    struct Case {
        const char* name;
        Bytes message;
        int result;
        uint16_t status;
        Bytes data;
    } cases[] = {
        {"valid", Message(Reply(8, 0, 4, value)), KVB_OK, 0, value},
        {"status 5 takes no data", Message(Reply(8, 5, 4, value)), KVB_OK, 5, {}},
        {"declared 3", Message(Reply(8, 0, 3, value)), KVB_OK, 0, {0x11, 0x22, 0x33}},
        {"declared above what came", Message(Reply(8, 0, 200, value)), KVB_OK, 0, value},
        {"cut to 264", Message(Reply(8, 0, 270, big)), KVB_OK, 0, Bytes(264, 0x5A)},
        {"wrong kind", Message(Reply(8, 0, 4, value, 0)), KVB_ERR_INVALID_REPLY, 0, {}},
        {"wrong mark", Message(Reply(8, 0, 4, value, 1, 0x89)), KVB_ERR_INVALID_REPLY, 0, {}},
        {"wrong command", Message(Reply(3, 0, 4, value)), KVB_ERR_INVALID_REPLY, 0, {}},
        {"wrong sequence", Message(Reply(8, 0, 4, value), 8), KVB_ERR_INVALID_REPLY, 0, {}},
        {"netlink error", errorMessage, KVB_ERR_INVALID_REPLY, 0, {}},
        {"truncated", truncated, KVB_ERR_INVALID_REPLY, 0, {}},
        {"attribute beyond the message", longAttribute, KVB_ERR_INVALID_REPLY, 0, {}},
        {"header beyond what came", overLongHeader, KVB_ERR_INVALID_REPLY, 0, {}},
        {"headers only", Message({}), KVB_ERR_INVALID_REPLY, 0, {}},
        {"nothing", {}, KVB_ERR_INVALID_REPLY, 0, {}},
    };
    for (const Case& c : cases) {
        KvbReply reply{};
        // Preset to a value no case expects, so a status of 0 proves that the decoder stored it.
        reply.status = 99;
        // 8 and 7 are the command and sequence number the reply has to match; 7 is also the
        // default of Message().
        const int result = DecodeKvbReplyMessage(c.message.data(), c.message.size(), 8, 7, &reply);
        EXPECT_EQ(result, c.result) << c.name;
        if (result != KVB_OK) continue;
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(Bytes(reply.data, reply.data + reply.length), c.data) << c.name;
    }
}

TEST(KvbCodec, EventsDecodeTheirStatusBlockAndShortOnesAreNothing)
{
    // 84 bytes are a 16-byte event head, with the type in its first two bytes, and a 68-byte
    // status block. The offsets below are written as 16 plus the place within the block.
    Bytes event(84, 0);
    PutU16(event, 0, 1);
    PutU32(event, 16 + 16, 3);
    PutU32(event, 16 + 32, 24000);
    PutU32(event, 16 + 36, 23950);
    // Travels as the 32-bit pattern of a negative number and must come back signed.
    PutU32(event, 16 + 40, static_cast<uint32_t>(-2500));
    PutU32(event, 16 + 48, 15000);
    const Bytes whole = Message(event);
    KvbEvent decoded{};
    ASSERT_TRUE(DecodeKvbEventMessage(whole.data(), whole.size(), &decoded));
    EXPECT_EQ(decoded.type, 1);
    EXPECT_EQ(decoded.status.buttonEdgeCount, 3u);
    EXPECT_EQ(decoded.status.p1Millivolts, 24000u);
    EXPECT_EQ(decoded.status.p2Millivolts, 23950u);
    EXPECT_EQ(decoded.status.temperature, -2500);
    EXPECT_EQ(decoded.status.mSecButtonPush, 15000);

    // One byte less than a full event is refused, although the netlink header still claims all
    // 108.
    EXPECT_FALSE(DecodeKvbEventMessage(whole.data(), 24 + 83, &decoded));
    Bytes claimsMore = whole;
    PutU32(claimsMore, 0, 200);
    EXPECT_FALSE(DecodeKvbEventMessage(claimsMore.data(), claimsMore.size(), &decoded));
    Bytes shortHeader = whole;
    // Here the buffer holds the whole event but the header claims only 64 bytes. What lies past
    // the claimed length must not be used, so the event counts as 40 bytes and is too short.
    PutU32(shortHeader, 0, 24 + 40);
    EXPECT_FALSE(DecodeKvbEventMessage(shortHeader.data(), shortHeader.size(), &decoded));
}

TEST(KvbCodec, StatusBlocksAndEventsRoundTripTheirFields)
{
    // INT_MIN and -1500 would be changed by a conversion that lost the sign or the top bits.
    const KvbStatusBlock block{.buttonEdgeCount = 9, .p1Millivolts = 12345, .p2Millivolts = 5,
                               .temperature = INT_MIN, .mSecButtonPush = -1500};
    uint8_t bytes[kKvbEventSize];
    EncodeKvbEvent(KvbEvent{.type = 7, .status = block}, bytes);
    EXPECT_EQ(bytes[0], 7);
    KvbEvent back{};
    DecodeKvbEvent(bytes, &back);
    EXPECT_EQ(back.type, 7);
    EXPECT_EQ(back.status.buttonEdgeCount, 9u);
    EXPECT_EQ(back.status.p1Millivolts, 12345u);
    EXPECT_EQ(back.status.p2Millivolts, 5u);
    EXPECT_EQ(back.status.temperature, INT_MIN);
    EXPECT_EQ(back.status.mSecButtonPush, -1500);
}

TEST(KvbCodec, RequestMessagesForTheStandInAreWholeOrRefused)
{
    // A request keeps its data length at bytes 4 and 5, where a reply has its status; a reply's
    // length is at bytes 6 and 7.
    Bytes record = {0, 0x88, 8, 0, 8, 0, 0, 0, 0x02, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0};
    KvbRequest request{};
    const Bytes whole = Message(record, 42);
    ASSERT_TRUE(DecodeKvbRequestMessage(whole.data(), whole.size(), &request));
    EXPECT_EQ(request.command, 8);
    EXPECT_EQ(request.seq, 42u);
    // The decoded data excludes the 8 header bytes and the two closing zeros.
    EXPECT_EQ(Bytes(request.data, request.data + request.length), Bytes(record.begin() + 8, record.end() - 2));

    Bytes claimsMore = record;
    // Claims 40 data bytes where 10 follow the header, the two zeros included.
    PutU16(claimsMore, 4, 40);
    const Bytes longData = Message(claimsMore);
    EXPECT_FALSE(DecodeKvbRequestMessage(longData.data(), longData.size(), &request));
    const Bytes wrongGenl = Message(record, 1, 0x20, 2);
    EXPECT_FALSE(DecodeKvbRequestMessage(wrongGenl.data(), wrongGenl.size(), &request));
    // 20 bytes hold the netlink and generic headers but no attribute.
    EXPECT_FALSE(DecodeKvbRequestMessage(whole.data(), 20, &request));
}

}  // namespace
