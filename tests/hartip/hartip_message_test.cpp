/*
 * Checks how HART-IP message headers are read, written, answered and validated. The codec tests
 * turn eight wire bytes into a header and back, and derive a reply header from a request. The
 * validation tests open one session whose last sequence number is 100 and feed it messages that
 * fail at successive checks. That sequence number is shared state: it moves as soon as a message
 * passes the sequence check, even if a later check rejects the message, so the order of the cases
 * matters.
 */
#include "hartip/hartip_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hartip/hartip_session.h"

namespace {

struct WireCase {
    const char* name;
    uint8_t bytes[8];
    HartIpHeader header;
};

// The two-byte fields have the high byte first: 12 34 is sequence 0x1234, and length 01 13 is 275.
// Values with both bytes set would expose a swapped order.
const WireCase kWireCases[] = {
    {"keep-alive", {1, 0, 2, 0, 0x00, 0x07, 0x00, 0x08}, {1, 0, 2, 0, 7, 8}},
    {"initiate", {1, 0, 0, 0, 0x12, 0x34, 0x00, 0x0D}, {1, 0, 0, 0, 0x1234, 13}},
    {"nak reply", {1, 0x1F, 0, 15, 0xFF, 0xFF, 0x00, 0x08}, {1, 0x1F, 0, 15, 0xFFFF, 8}},
    {"long pdu", {1, 0, 3, 0, 0x80, 0x01, 0x01, 0x13}, {1, 0, 3, 0, 0x8001, 275}},
};

TEST(HartIpHeaderCodec, DecodesAndEncodesBigEndianFields)
{
    for (const WireCase& c : kWireCases) {
        SCOPED_TRACE(c.name);
        const HartIpHeader h = DecodeHartIpHeader(c.bytes);
        EXPECT_EQ(h.Version, c.header.Version);
        EXPECT_EQ(h.MessageType, c.header.MessageType);
        EXPECT_EQ(h.MessageId, c.header.MessageId);
        EXPECT_EQ(h.Status, c.header.Status);
        EXPECT_EQ(h.SequenceNumber, c.header.SequenceNumber);
        EXPECT_EQ(h.MessageLength, c.header.MessageLength);
        uint8_t out[8] = {};
        EncodeHartIpHeader(c.header, out);
        EXPECT_EQ(std::memcmp(out, c.bytes, 8), 0);
    }
}

// A reply keeps the upper four bits of the request's type and replaces the lower four: 0x30
// answered with a NAK gives 0x3F. The request's status 77 is not echoed; the given 16 takes its
// place.
TEST(HartIpHeaderCodec, ReplyHeaderKeepsTheHighNibbleAndEchoes)
{
    const HartIpHeader request{.Version = 1, .MessageType = 0x30, .MessageId = 2, .Status = 77, .SequenceNumber = 513, .MessageLength = 8};
    HartIpHeader reply{};
    BuildHartIpResponseHeader(&request, HARTIP_MSG_TYPE_NAK, 16, &reply);
    EXPECT_EQ(reply.Version, 1);
    EXPECT_EQ(reply.MessageType, 0x3F);
    EXPECT_EQ(reply.MessageId, 2);
    EXPECT_EQ(reply.Status, 16);
    EXPECT_EQ(reply.SequenceNumber, 513);
    EXPECT_EQ(reply.MessageLength, 8);
    BuildHartIpResponseHeader(nullptr, 1, 0, &reply);  // nothing happens
    BuildHartIpResponseHeader(&request, 1, 0, nullptr);
    // Still the value of the first call, so a null request leaves the reply untouched.
    EXPECT_EQ(reply.MessageType, 0x3F);
}

TEST(HartIpHeaderCodec, InitiatePeriodNeedsFiveBodyBytes)
{
    const uint8_t body[5] = {1, 0x00, 0x01, 0x00, 0x02};
    // The period is the four bytes after the first one, high byte first: 00 01 00 02 is 65538.
    // With four bytes its last byte would be missing, hence -1.
    EXPECT_EQ(GetInitiateRequestedPeriod(body, 5), 0x00010002);
    EXPECT_EQ(GetInitiateRequestedPeriod(body, 4), -1);
    EXPECT_EQ(GetInitiateRequestedPeriod(nullptr, 5), -1);
}

class HartIpHeaderCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(InitHartIpSessions(nullptr), 0);
        HartIpSession s{};
        s.nSocket = 40;
        s.eTransport = HARTIP_TRANSPORT_TCP;
        s.eState = SESSION_STATE_ACTIVE;
        handle_ = AddHartIpSession(&s);
        ASSERT_GE(handle_, 0);
        // The first number a session sees is accepted and becomes the reference, so a repeated 100
        // is then refused.
        ASSERT_EQ(CheckSequenceNumber(handle_, 100), 1);  // armed, last 100
    }
    void TearDown() override { FreeHartIpSessions(); }

    static std::vector<uint8_t> Message(uint8_t version, uint8_t id, uint16_t seq, uint16_t length, size_t size)
    {
        // The encoder writes eight bytes, so the buffer may not be smaller even when a case claims
        // that fewer were received.
        std::vector<uint8_t> m(size < 8 ? 8 : size, 0);
        HartIpHeader h{.Version = version, .MessageType = 0, .MessageId = id, .Status = 0, .SequenceNumber = seq, .MessageLength = length};
        EncodeHartIpHeader(h, m.data());
        return m;
    }

    uint16_t LastSequence()
    {
        HartIpSession copy;
        GetSessionCopy(handle_, &copy);
        return copy.nLastSequenceNumber;
    }

    int handle_ = -1;
};

// The rows run against the same session and build on each other. The unsupported id 45 is rejected
// but still uses up 101, so the next row needs 102; the rows for short header and wrong version
// leave 100 in place.
TEST_F(HartIpHeaderCheckTest, ChecksInOrderAndTouchesTheSequenceOnlyFromTheThirdCheck)
{
    struct Case {
        const char* name;
        uint8_t version;
        uint8_t id;
        uint16_t seq;
        uint16_t length;
        size_t received;
        HartIpHeaderCheck reason;
        uint16_t lastAfter;
    };
    const Case cases[] = {
        {"7 bytes", 1, 2, 101, 8, 7, HARTIP_BAD_MSG_HEADER_LEN, 100},
        {"version 2", 2, 2, 101, 8, 8, HARTIP_BAD_MSG_VERSION, 100},
        {"sequence repeated", 1, 2, 100, 8, 8, HARTIP_BAD_MSG_SEQNUM, 100},
        {"message id 45", 1, 45, 101, 8, 8, HARTIP_BAD_MSG_UNSUPPORTED_MSGID, 101},
        {"received 9, length 8", 1, 2, 102, 8, 9, HARTIP_BAD_MSG_DATA_LEN, 102},
        {"received 8, length 9", 1, 2, 103, 9, 8, HARTIP_BAD_MSG_DATA_LEN, 103},
        {"valid", 1, 3, 104, 12, 12, HARTIP_MSG_VALID, 104},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> m = Message(c.version, c.id, c.seq, c.length, c.received);
        HartIpHeaderCheck reason = HARTIP_MSG_VALID;
        EXPECT_EQ(ValidateHartIpHeader(c.received, m.data(), handle_, &reason), c.reason == HARTIP_MSG_VALID ? 1 : 0);
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(LastSequence(), c.lastAfter);
    }
}

// Sequence 100 would be refused on the fixture's session, yet passes twice without one. An
// initiate request arrives before its session exists, so it can't be checked against a last
// number.
TEST_F(HartIpHeaderCheckTest, NoSessionMeansNoSequenceCheck)
{
    const std::vector<uint8_t> m = Message(1, 0, 100, 13, 13);
    HartIpHeaderCheck reason;
    EXPECT_EQ(ValidateHartIpHeader(13, m.data(), INVALID_SESSION, &reason), 1);
    EXPECT_EQ(ValidateHartIpHeader(13, m.data(), INVALID_SESSION, &reason), 1);
    // The length is tested before the message is read, so a null pointer with size 0 gives a
    // reason and no access.
    EXPECT_EQ(ValidateHartIpHeader(0, nullptr, INVALID_SESSION, &reason), 0);
    EXPECT_EQ(reason, HARTIP_BAD_MSG_HEADER_LEN);
}

TEST(HartIpHeaderCodec, SupportedIdsAndLengthCheck)
{
    for (int id = 0; id < 256; ++id) EXPECT_EQ(IsSupportedMessageId(static_cast<uint8_t>(id)), id <= 3 ? 1 : 0) << id;
    EXPECT_EQ(CheckHartIpMessageLength(13, 13), 1);
    EXPECT_EQ(CheckHartIpMessageLength(12, 13), 0);
}

}  // namespace
