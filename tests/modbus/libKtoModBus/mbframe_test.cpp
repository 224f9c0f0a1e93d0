/*
 * Exercises Modbus TCP framing purely in memory, with no socket or buffer pool. Stream bytes enter
 * an MbapReassembler, either through MbapFeed, which calls Collect for each complete frame, or by
 * hand through WritePtr and Commit. Complete frames then go to MbCheckRequest, which judges their
 * shape, and the reply builders turn a request into an answer in the caller's buffer and return
 * its size. The reassembler keeps a partial frame between calls, so each stream needs an instance
 * of its own.
 */
#include "modbus/libKtoModBus/mbframe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/modbus/mb_test_client.h"

namespace {

using mbtest::Bytes;

struct Collected {
    std::vector<Bytes> frames;
};

// The context must point to a Collected. The bytes are copied, so the stored frames do not depend
// on the reassembler's buffer after the callback returns.
void Collect(void* context, const uint8_t* frame, size_t length)
{
    static_cast<Collected*>(context)->frames.emplace_back(frame, frame + length);
}

// ---- Reassembly --------------------------------------------------------------

TEST(MbapReassembly, ReadRequestFedOneByteAtATime)
{
    const Bytes frame = mbtest::ReadHolding(0x1234, 7, 0, 10);
    MbapReassembler r;
    Collected got;
    for (size_t i = 0; i < frame.size(); ++i) {
        const MbapFeedResult result = MbapFeed(r, &frame[i], 1, Collect, &got);
        EXPECT_FALSE(result.badLength);
        // The count covers this call alone: 0 for the first eleven bytes of the 12-byte frame, 1
        // for the last.
        EXPECT_EQ(result.frames, i + 1 == frame.size() ? 1u : 0u) << "byte " << i;
    }
    ASSERT_EQ(got.frames.size(), 1u);
    EXPECT_EQ(got.frames[0], frame);
}

TEST(MbapReassembly, HeaderWantedFirstThenExactlyTheRest)
{
    MbapReassembler r;
    EXPECT_EQ(r.Wanted(), kMbapHeaderSize);
    const Bytes frame = mbtest::WriteMultiple(1, 1, 100, {1, 2, 3});
    // Bytes are first placed at WritePtr and then announced with Commit, which decides whether the
    // frame is complete.
    std::copy(frame.begin(), frame.begin() + 7, r.WritePtr());
    EXPECT_EQ(r.Commit(7), MbapReassembler::Result::NEED_MORE);
    // Three registers make a 19-byte frame. Its length field says 13, counted from byte 6, so
    // after the 7-byte header 12 bytes remain.
    EXPECT_EQ(r.Wanted(), frame.size() - 7);
    EXPECT_TRUE(r.Partial());
    // WritePtr is asked for again because the commit moved it behind the header.
    std::copy(frame.begin() + 7, frame.end(), r.WritePtr());
    EXPECT_EQ(r.Commit(frame.size() - 7), MbapReassembler::Result::FRAME);
    EXPECT_EQ(Bytes(r.Frame(), r.Frame() + r.FrameLength()), frame);
}

TEST(MbapReassembly, TwoFramesInOneChunkAndAShortFrameBeforeARead)
{
    // Function code 17 is an 8-byte frame; it must not swallow the next frame's bytes.
    const Bytes shortFrame = mbtest::Adu(5, 1, {0x11});
    const Bytes read = mbtest::ReadHolding(6, 1, 0, 3);
    const Bytes write = mbtest::WriteSingle(7, 1, 36, 0xBEEF);
    Bytes stream = shortFrame;
    stream.insert(stream.end(), read.begin(), read.end());
    stream.insert(stream.end(), write.begin(), write.end());
    MbapReassembler r;
    Collected got;
    // All 8 + 12 + 12 = 32 bytes arrive in one call, so the reassembler has to find each boundary
    // from the length field.
    const MbapFeedResult result = MbapFeed(r, stream.data(), stream.size(), Collect, &got);
    EXPECT_FALSE(result.badLength);
    ASSERT_EQ(result.frames, 3u);
    EXPECT_EQ(got.frames[0], shortFrame);
    EXPECT_EQ(got.frames[1], read);
    EXPECT_EQ(got.frames[2], write);
    EXPECT_FALSE(r.Partial());
}

TEST(MbapReassembly, LengthFieldsOutsideTwoTo254AreRefused)
{
    // The field counts the unit id and what follows, so 2 is a unit id with a bare function code.
    // 1000 is 0x03E8; a reader of the low byte alone would see 232 and let it pass.
    for (uint16_t length : {0, 1, 255, 256, 1000, 65535}) {
        Bytes header{0, 1, 0, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 1};
        header.resize(300, 0xAA);  // what a hostile peer would send behind it
        MbapReassembler r;
        Collected got;
        const MbapFeedResult result = MbapFeed(r, header.data(), header.size(), Collect, &got);
        EXPECT_TRUE(result.badLength) << length;
        EXPECT_TRUE(got.frames.empty()) << length;
    }
    for (uint16_t length : {2, 6, 254}) {
        Bytes frame{0, 1, 0, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 1};
        // Six bytes precede the counted part, so length 254 gives a 260-byte frame. The fill makes
        // function code 3 without regard to its proper size: reassembly goes by length only, and
        // shape is left to MbCheckRequest.
        frame.resize(6 + length, 0x03);
        MbapReassembler r;
        Collected got;
        const MbapFeedResult result = MbapFeed(r, frame.data(), frame.size(), Collect, &got);
        EXPECT_FALSE(result.badLength) << length;
        ASSERT_EQ(got.frames.size(), 1u) << length;
        EXPECT_EQ(got.frames[0].size(), 6u + length);
    }
}

// ---- Request checks ----------------------------------------------------------

Bytes WithLength(Bytes frame, uint16_t length)
{
    // Bytes 4 and 5 hold the length, high byte first. Correcting it after a frame is cut or
    // extended makes sure the case fails for its shape and not for a length mismatch.
    frame[4] = static_cast<uint8_t>(length >> 8);
    frame[5] = static_cast<uint8_t>(length);
    return frame;
}

TEST(MbRequestCheck, TableOfShapes)
{
    Bytes write16Lying = mbtest::WriteMultiple(1, 1, 100, {1, 2});
    write16Lying[12] = 6;  // byte count says three registers, quantity two
    Bytes write16Short = mbtest::WriteMultiple(1, 1, 100, {1, 2});
    write16Short.pop_back();  // one value byte missing, length field adjusted
    // The frame shrinks from 17 to 16 bytes, so the field becomes 10, while quantity and byte
    // count still promise four value bytes.
    write16Short = WithLength(write16Short, static_cast<uint16_t>(write16Short.size() - 6));
    Bytes write16Long = mbtest::WriteMultiple(1, 1, 100, {1, 2});
    write16Long.push_back(0);
    write16Long = WithLength(write16Long, static_cast<uint16_t>(write16Long.size() - 6));
    Bytes read3Long = mbtest::ReadHolding(1, 1, 0, 1);
    read3Long.push_back(0);
    // One spare byte makes 13 in all, and 13 - 6 = 7.
    read3Long = WithLength(read3Long, 7);
    Bytes write6Short = mbtest::WriteSingle(1, 1, 36, 1);
    write6Short.pop_back();
    write6Short = WithLength(write6Short, 5);

    struct Case {
        std::string name;
        Bytes frame;
        MbException expected;
    };
    // The limits are tried on both sides: 125 and 126 registers for a read, 123 and 124 for a
    // write. Function 4 is the one case with another exception, as its code is refused before its
    // shape matters.
    const std::vector<Case> cases = {
        {"read 1", mbtest::ReadHolding(1, 1, 0, 1), MB_EX_NONE},
        {"read 125", mbtest::ReadHolding(1, 1, 0, 125), MB_EX_NONE},
        {"read 0", mbtest::ReadHolding(1, 1, 0, 0), MB_EX_ILLEGAL_DATA_VALUE},
        {"read 126", mbtest::ReadHolding(1, 1, 0, 126), MB_EX_ILLEGAL_DATA_VALUE},
        {"read 0x0101 (low byte 1)", mbtest::ReadHolding(1, 1, 0, 0x0101), MB_EX_ILLEGAL_DATA_VALUE},
        {"read start 1 quantity 0xFFFF", mbtest::ReadHolding(1, 1, 1, 0xFFFF), MB_EX_ILLEGAL_DATA_VALUE},
        {"read with a spare byte", read3Long, MB_EX_ILLEGAL_DATA_VALUE},
        {"read without data", mbtest::Adu(1, 1, {0x03}), MB_EX_ILLEGAL_DATA_VALUE},
        {"write single", mbtest::WriteSingle(1, 1, 36, 0xFFFF), MB_EX_NONE},
        {"write single short", write6Short, MB_EX_ILLEGAL_DATA_VALUE},
        {"write multiple 1", mbtest::WriteMultiple(1, 1, 0, {7}), MB_EX_NONE},
        {"write multiple 123", mbtest::WriteMultiple(1, 1, 0, std::vector<uint16_t>(123, 1)), MB_EX_NONE},
        {"write multiple 124", mbtest::WriteMultiple(1, 1, 0, std::vector<uint16_t>(124, 1)), MB_EX_ILLEGAL_DATA_VALUE},
        {"write multiple 0", mbtest::WriteMultiple(1, 1, 0, {}), MB_EX_ILLEGAL_DATA_VALUE},
        {"write multiple byte count lies", write16Lying, MB_EX_ILLEGAL_DATA_VALUE},
        {"write multiple frame short", write16Short, MB_EX_ILLEGAL_DATA_VALUE},
        {"write multiple frame long", write16Long, MB_EX_ILLEGAL_DATA_VALUE},
        {"write multiple without byte count", mbtest::Adu(1, 1, {0x10, 0, 0, 0, 1}), MB_EX_ILLEGAL_DATA_VALUE},
        {"function 4", mbtest::Adu(1, 1, {0x04, 0, 0, 0, 1}), MB_EX_ILLEGAL_FUNCTION},
    };
    for (const Case& c : cases) EXPECT_EQ(MbCheckRequest(c.frame.data(), c.frame.size()), c.expected) << c.name;
}

TEST(MbRequestCheck, LengthFieldMustMatchTheBytesGiven)
{
    const Bytes frame = mbtest::ReadHolding(1, 1, 0, 1);
    // The field says 6, which means 12 bytes in all; 11 are given here and 7 below, where the
    // frame ends before its function code.
    EXPECT_EQ(MbCheckRequest(frame.data(), frame.size() - 1), MB_EX_ILLEGAL_DATA_VALUE);
    EXPECT_EQ(MbCheckRequest(frame.data(), 7), MB_EX_ILLEGAL_DATA_VALUE);
}

// ---- Replies ---------------------------------------------------------------

TEST(MbReplies, ExceptionFrames)
{
    struct Case {
        Bytes request;
        uint8_t code;
    };
    const std::vector<Case> cases = {
        {mbtest::ReadHolding(0xABCD, 9, 0, 1), MB_EX_ILLEGAL_FUNCTION},
        {mbtest::ReadHolding(2, 9, 0, 1), MB_EX_ILLEGAL_DATA_ADDRESS},
        {mbtest::WriteSingle(3, 9, 0, 1), MB_EX_ILLEGAL_DATA_VALUE},
        {mbtest::WriteMultiple(4, 254, 0, {1}), MB_EX_SLAVE_BUSY},
        {mbtest::WriteMultiple(0xFFFF, 1, 0, {1}), MB_EX_GATEWAY_TARGET_FAILED},
    };
    for (const Case& c : cases) {
        uint8_t out[kMbMaxAdu];
        // The builder gets no request length, so the caller must pass at least the header and the
        // function code.
        const size_t n = MbBuildException(c.request.data(), c.code, out);
        EXPECT_EQ(Bytes(out, out + n), mbtest::ExpectedException(c.request, c.code));
    }
    // Function code 16 answers as 0x90.
    uint8_t out[kMbMaxAdu];
    // The temporary request lives until the end of this statement, long enough for the pointer
    // taken from it.
    MbBuildException(mbtest::WriteMultiple(4, 1, 0, {1}).data(), MB_EX_SLAVE_BUSY, out);
    EXPECT_EQ(out[7], 0x90);
}

TEST(MbReplies, ReadReplySizes)
{
    const Bytes request = mbtest::ReadHolding(0x0102, 5, 10, 3);
    const uint8_t registers[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    uint8_t out[kMbMaxAdu];
    const size_t n = MbBuildReadReply(request.data(), registers, 3, out);
    // The length 9 covers unit id, function code, byte count and six data bytes.
    EXPECT_EQ(Bytes(out, out + n), (Bytes{0x01, 0x02, 0, 0, 0, 9, 5, 3, 6, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));

    uint8_t many[250]{};
    // Nine bytes of header, function code and byte count plus 250 of data give 259; the length
    // field leaves out the first six, hence 253.
    EXPECT_EQ(MbBuildReadReply(request.data(), many, 125, out), 259u);
    EXPECT_EQ(out[5], 253);
    EXPECT_EQ(out[8], 250);
    // 126 registers would need 252 bytes and the source has 250, so the refusal has to come before
    // any copying. A size of 0 means no reply was built.
    EXPECT_EQ(MbBuildReadReply(request.data(), many, 126, out), 0u);
}

TEST(MbReplies, WriteEchoIsTheFirstTwelveBytes)
{
    for (const Bytes& request : {mbtest::WriteSingle(9, 3, 36, 0x1234), mbtest::WriteMultiple(9, 3, 134, {1, 2, 3, 4})}) {
        uint8_t out[kMbMaxAdu];
        const size_t n = MbBuildWriteEcho(request.data(), out);
        Bytes expected(request.begin(), request.begin() + 12);
        // The length cannot be echoed: the write of four registers carries 15 there, but its
        // answer ends after the quantity and counts 6.
        expected[4] = 0;
        expected[5] = 6;
        EXPECT_EQ(Bytes(out, out + n), expected);
    }
}

}  // namespace
