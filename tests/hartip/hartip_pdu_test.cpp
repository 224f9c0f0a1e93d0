// Token-passing PDU checks, command 77 unwrapping and request routing, with
// the replies a host receives for each outcome.
#include "tests/hartip/pdu_fixture.h"

namespace pdutest {
namespace {

// One request and the verdict expected from ValidateTokenPassingPdu. The status is compared for
// accepted requests too, so a valid row with QUEUE_STATUS_UNKNOWN expects the preset value to come
// back unchanged.
struct OuterCase {
    const char* name;
    Bytes pdu;
    int valid;
    QueueStatus status;  // QUEUE_STATUS_UNKNOWN: refused without a status
};

// Takes the frame by value, so the caller's copy keeps its good check byte. The frame must not be
// empty and must end with its check byte, as the last byte is the one changed.
Bytes FlipCheck(Bytes pdu)
{
    pdu.back() ^= 0x01;
    return pdu;
}

// Builds a short frame, with one address byte in place of five and a byte count of 0. The check
// byte is computed before it is appended, so it covers just the four bytes ahead of it: Polling(0,
// 12) ends in 0x02 ^ 0x0C = 0x0E.
Bytes Polling(uint8_t address, uint8_t command)
{
    Bytes f = {0x02, address, command, 0};
    f.push_back(Xor(f));
    return f;
}

Bytes WithExpansion()
{
    // Delimiter with one expansion byte (bits 6-5 = 01).
    Bytes f = Cat({{0xA2}, Addr(kGatewayWire), {0x00, 13, 0}});
    // The check byte is computed over the expansion byte as well, so the refusal of this frame
    // cannot be put down to a bad check.
    f.push_back(Xor(f));
    return f;
}

Bytes ShortExtended()
{
    // Command byte 31 announces a 16-bit command number at the head of the data, but the byte
    // count leaves room for one byte of it. The check byte is right, so it is the length that gets
    // the frame refused.
    Bytes f = Cat({{0x82}, Addr(kGatewayWire), {31, 1, 0x03}});
    f.push_back(Xor(f));
    return f;
}

TEST_F(PduTest, OuterChecksGiveTheirStatusesInOrder)
{
    // The rows for one command sit on both sides of its length rule: command 38 passes with 0 or 2
    // data bytes and fails with 1, and command 13 passes with none and fails with a stray one.
    const OuterCase cases[] = {
        {"polling address 0, command 0", Polling(0, 0), 1, QUEUE_STATUS_UNKNOWN},
        {"polling address with command 12", Polling(0, 12), 0, QUEUE_STATUS_POLLING_WITH_NON_CMD0},
        {"unique address, command 13", Frame(Addr(kGatewayWire), 13, {}, true), 1, QUEUE_STATUS_UNKNOWN},
        {"check byte off by one bit", FlipCheck(Frame(Addr(kGatewayWire), 13, {}, true)), 0, QUEUE_STATUS_PDU_CHECK_BYTE_FAIL},
        {"command 93 not accepted outside", Frame(Addr(kGatewayWire), 93, {0}, true), 0, QUEUE_STATUS_GW_CMD_NOT_SUPPORTED},
        {"command 38 without data", Frame(Addr(kGatewayWire), 38, {}, true), 1, QUEUE_STATUS_UNKNOWN},
        {"command 38 with 1 byte", Frame(Addr(kGatewayWire), 38, {0}, true), 0, QUEUE_STATUS_PDU_BYTES_SHORT},
        {"command 38 with 2 bytes", Frame(Addr(kGatewayWire), 38, {0, 1}, true), 1, QUEUE_STATUS_UNKNOWN},
        {"command 48 with its 25 comparison bytes", Frame(Addr(kGatewayWire), 48, Bytes(25, 0), true), 1, QUEUE_STATUS_UNKNOWN},
        {"command 13 with a stray byte", Frame(Addr(kGatewayWire), 13, {0}, true), 0, QUEUE_STATUS_PDU_BYTES_SHORT},
        {"expansion bytes", WithExpansion(), 0, QUEUE_STATUS_UNKNOWN},
        {"command byte 31 with byte count 1", ShortExtended(), 0, QUEUE_STATUS_PDU_BYTES_SHORT},
        {"address of a field device", Frame(Addr(kAdapterWire), 13, {}, true), 0, QUEUE_STATUS_UNKNOWN},
    };
    // Parsing must succeed for the refused rows too. It takes the frame apart, and the judgement
    // on address, command, length and check byte is left to the validation.
    for (const OuterCase& c : cases) {
        TokenPassingPdu pdu;
        ASSERT_EQ(ParseTokenPassingPdu(c.pdu.data(), c.pdu.size(), &pdu, nullptr), 1) << c.name;
        // Preset anew for each row, so a status from the row before cannot pass for this one's.
        QueueStatus status = QUEUE_STATUS_UNKNOWN;
        EXPECT_EQ(ValidateTokenPassingPdu(&pdu, &status), c.valid) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
    }
}

TEST_F(PduTest, ParseNeverReadsPastTheSuppliedLength)
{
    // The byte count claims 200 data bytes; only the 9 bytes given exist (the
    // vector's own heap block, so any read beyond is caught under ASan).
    const Bytes pdu = Cat({{0x82}, Addr(kGatewayWire), {13, 200}});
    TokenPassingPdu parsed;
    ASSERT_EQ(ParseTokenPassingPdu(pdu.data(), pdu.size(), &parsed, nullptr), 1);
    // The header is all there is, so no data byte counts as available and the absent check byte is
    // reported as 0.
    EXPECT_EQ(parsed.nDataAvailable, 0);
    EXPECT_EQ(parsed.nCheckByte, 0);
    // The parsed length follows the claim, not the supply: 1 delimiter, 5 address bytes, command
    // and byte count make 8, then 200 data bytes and a check byte give 209. Validation has to
    // catch the difference.
    EXPECT_EQ(parsed.nParsedLength, 8 + 200 + 1);
    QueueStatus status = QUEUE_STATUS_UNKNOWN;
    EXPECT_EQ(ValidateTokenPassingPdu(&parsed, &status), 0);

    // These lengths are refused by the parser itself. 4 is one byte less than the shortest frame
    // Polling builds. The buffer has one byte more than the length passed, so data() points at
    // real storage even for length 0.
    for (size_t length : {size_t{0}, size_t{4}, size_t{268}}) {
        Bytes buffer(length + 1, 0x82);
        EXPECT_EQ(ParseTokenPassingPdu(buffer.data(), length, &parsed, nullptr), 0) << length;
    }
}

// The unwrapping works in place: target is the address the PDU holds after the call, and level
// counts the wrappings taken off. After a refusal the two show how far it got. target is not owned
// and must outlive the case.
struct UnwrapCase {
    const char* name;
    Bytes pdu;
    int ok;
    uint8_t level;
    QueueStatus status;
    const uint8_t* target;
};

TEST_F(PduTest, CommandSeventySevenIsUnwrappedLevelByLevel)
{
    static constexpr uint8_t kUnknownWire[5] = {0x26, 0x0C, 0x00, 0x00, 0x99};
    ASSERT_EQ(WriteDeviceDefinitionField(device, 0, uint32_t{0}), 0);  // no longer operational
    // Gateway, adapter and sub-device each receive a command 77. Two wrappings come off, giving
    // level 2 with the sub-device's PDU current, and the third is refused there.
    const Bytes threeLevels =
        Cmd77(Addr(kGatewayWire), Wrap(0, 0, Cmd77(Addr(kAdapterWire), Wrap(0, 0, Cmd77(Addr(kSubWire), Wrap(0, 0, Frame(Addr(kSubWire), 3, {}, false)), false)), false)), true);
    // Card 1 passes in the channel row while card 2 is refused in the row above it, so the two
    // rows reach different checks. In the last row the embedded header, claiming 9 bytes with none
    // behind it, has already become the current PDU when its length is refused, hence level 1 and
    // the adapter's address.
    const UnwrapCase cases[] = {
        {"77(3) to an operational device", ToDevice(kAdapterWire, 3), 1, 1, QUEUE_STATUS_UNKNOWN, kAdapterWire},
        {"77(77(3)) to a sub-device", ToSubDevice(3), 1, 2, QUEUE_STATUS_UNKNOWN, kSubWire},
        {"I/O card beyond the gateway's cards", Cmd77(Addr(kGatewayWire), Wrap(2, 0, Frame(Addr(kAdapterWire), 3, {}, false)), true), 0, 0, QUEUE_STATUS_INVALID_IO_CARD, kGatewayWire},
        {"channel beyond the gateway's channels", Cmd77(Addr(kGatewayWire), Wrap(1, 4, Frame(Addr(kAdapterWire), 3, {}, false)), true), 0, 0, QUEUE_STATUS_INVALID_CHANNEL, kGatewayWire},
        {"channel beyond the adapter's channels", ToSubDevice(3, {}, 0, 2), 0, 1, QUEUE_STATUS_INVALID_CHANNEL, kAdapterWire},
        {"inner target not operational", ToDevice(kDeviceWire, 3), 0, 0, QUEUE_STATUS_MOTE_NOT_LIVE, kGatewayWire},
        {"inner target unknown", ToDevice(kUnknownWire, 3), 0, 0, QUEUE_STATUS_MOTE_NOT_LIVE, kGatewayWire},
        {"a third wrapping", threeLevels, 0, 2, QUEUE_STATUS_UNKNOWN_UNIQUE_ID, kSubWire},
        {"inner target is the gateway itself", ToDevice(kGatewayWire, 13), 0, 0, QUEUE_STATUS_UNKNOWN_UNIQUE_ID, kGatewayWire},
        {"embedded byte count past its wrapper",
         Cmd77(Addr(kGatewayWire), Wrap(0, 0, Cat({{0x82}, Addr(kAdapterWire), {3, 9}})), true), 0, 1, QUEUE_STATUS_PDU_BYTES_SHORT, kAdapterWire},
    };
    for (const UnwrapCase& c : cases) {
        TokenPassingPdu pdu;
        QueueStatus status = QUEUE_STATUS_UNKNOWN;
        uint8_t level = 0;
        ASSERT_EQ(ParseTokenPassingPdu(c.pdu.data(), c.pdu.size(), &pdu, nullptr), 1) << c.name;
        // Every row must pass the outer checks, so that a refusal below can come from the
        // unwrapping alone.
        ASSERT_EQ(ValidateTokenPassingPdu(&pdu, &status), 1) << c.name;
        EXPECT_EQ(GetEmbeddedTokenPassingPdu(&pdu, &status, &level), c.ok) << c.name;
        EXPECT_EQ(level, c.level) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(IsUniqueAddressMatch(pdu.abUniqueId, c.target), 1) << c.name;
    }
}

TEST_F(PduTest, FreshReadIsAnsweredFromTheDatabaseAtOnce)
{
    const Bytes reply = Send(ToDevice(kAdapterWire, 3));
    // The outer count of 23 is 2 status bytes, card and channel, then the embedded delimiter, 5
    // address bytes, command and count (8), and the 11 bytes that count covers: 2 status bytes and
    // 9 of data.
    const Bytes expected = Reply(Cat({{0x86}, Addr(kGatewayWire), {77, 23, 0x00, kGatewayStatus},
                                      {0x00, 0x00, 0x86}, Addr(kAdapterWire), {3, 11, 0x00, kAdapterStatus}, kCmd3Data}));
    EXPECT_EQ(reply, expected);
    // Nothing may go to the device when the database can answer.
    EXPECT_TRUE(routed.empty());
}

TEST_F(PduTest, FreshSubDeviceReadCarriesTheAdapterAndSubDeviceLevels)
{
    const Bytes reply = Send(ToSubDevice(3));
    // outer(77: card, channel, adapter(77: card, channel, sub(3: data))).
    const Bytes subLevel = Cat({{0x00, 0x00, 0x86}, Addr(kSubWire), {3, 11, 0x00, kSubEmbeddedStatus}, kCmd3Data});
    // Built from the inside out, since each count covers the level below it. The sub-device level
    // is 21 bytes long, so the adapter's count is 23; the adapter level is then 33 bytes and the
    // outer count 35.
    const Bytes adapterLevel =
        Cat({{0x00, 0x00, 0x86}, Addr(kAdapterWire), {77, static_cast<uint8_t>(2 + subLevel.size()), 0x00, kAdapterStatus}, subLevel});
    const Bytes expected = Reply(
        Cat({{0x86}, Addr(kGatewayWire), {77, static_cast<uint8_t>(2 + adapterLevel.size()), 0x00, kGatewayStatus}, adapterLevel}));
    EXPECT_EQ(reply, expected);
}

TEST_F(PduTest, StaleReadTravelsUnderADelayedResponse)
{
    // With a fresh record the read would be answered at once and no delayed response would start.
    MakeStale();
    const Bytes acknowledge = Reply(Cat({{0x86}, Addr(kGatewayWire), {77, 2, 33, kGatewayStatus}}));
    EXPECT_EQ(Send(ToDevice(kAdapterWire, 3)), acknowledge) << "code 33 in a bare outer PDU";
    ASSERT_EQ(routed.size(), 1u);
    const QueueItem& item = routed[0].item;
    EXPECT_EQ(routed[0].priority, 2);
    EXPECT_EQ(item.clientId, session.nSessionId);
    EXPECT_EQ(item.hartCmd, 3);
    EXPECT_EQ(item.slaveId, ReadSlaveIdByIndex(adapter));
    EXPECT_EQ(item.flags, QUEUE_FLAG_REPORT_FAILURE | QUEUE_FLAG_REPORT_TIMEOUT | QUEUE_FLAG_COMPLETE_WITH_RESPONSE);
    // A read of a known kind travels as its own request, without the length prefix of raw
    // forwarding.
    EXPECT_EQ(item.rawForward, 0u);
    EXPECT_EQ(IsUniqueAddressMatch(item.uniqueId, kAdapterWire), 1);

    EXPECT_EQ(Send(ToDevice(kAdapterWire, 3)), Reply(Cat({{0x86}, Addr(kGatewayWire), {77, 2, 34, kGatewayStatus}})))
        << "running while the answer is out";
    EXPECT_EQ(routed.size(), 1u) << "the repeat is not sent again";

    const Bytes fresh = {0x40, 0x90, 0x00, 0x00, 0x0C, 0x40, 0x00, 0x00, 0x00};
    // The record and the device's answer carry the same bytes, so the expected reply holds
    // whichever of the two it is built from.
    ASSERT_EQ(WriteDeviceDataRecord(adapter, HART_IDX_CMD0003_RSP, Answer(3, fresh), 1), 0);
    const WiHartClientResponse answer = DeviceAnswer(kAdapterWire, 0, fresh);
    Complete(0, QUEUE_WIHART_SUCCESS, &answer);

    const Bytes stored = Reply(Cat({{0x86}, Addr(kGatewayWire), {77, 23, 0x00, kGatewayStatus},
                                    {0x00, 0x00, 0x86}, Addr(kAdapterWire), {3, 11, 0x00, kAdapterStatus}, fresh}));
    EXPECT_EQ(Send(ToDevice(kAdapterWire, 3)), stored) << "the stored answer on the repeat";
    // Handing over the answer also frees the delayed response.
    EXPECT_EQ(GetDelayedResponseCount(), 0);
    // The record written above is fresh. Unless it is made stale again, the next read would come
    // from the database and could not show whether a new delayed response starts with code 33.
    MakeStale();
    EXPECT_EQ(Send(ToDevice(kAdapterWire, 3)), acknowledge) << "the next request starts afresh";
}

TEST_F(PduTest, TimedOutRequestIsReportedDeadOnce)
{
    MakeStale();
    Send(ToDevice(kAdapterWire, 3));
    // A timeout brings no device answer, hence the null response.
    Complete(0, QUEUE_WIHART_TIMEOUT, nullptr);
    EXPECT_EQ(Send(ToDevice(kAdapterWire, 3)), Reply(Cat({{0x86}, Addr(kGatewayWire), {77, 2, 35, kGatewayStatus}})));
    EXPECT_EQ(GetDelayedResponseCount(), 0);
    // Code 33 rather than 35 or 34 shows that reporting the failure removed the entry, so the same
    // request is sent out anew.
    EXPECT_EQ(Send(ToDevice(kAdapterWire, 3)), Reply(Cat({{0x86}, Addr(kGatewayWire), {77, 2, 33, kGatewayStatus}})));
}

struct RouteCase {
    const char* name;
    uint8_t command;
    Bytes data;
    int priority;
    uint32_t rawForward;
    Bytes request;  // leading bytes of the request buffer
};

TEST_F(PduTest, RequestsToFieldDevicesGoByKind)
{
    // The same command 6 takes both paths: with 2 data bytes it goes unchanged at priority 1, with
    // 1 byte it is forwarded raw at priority 2 as {1, 0x05}. For command 33 the four data bytes
    // are followed by their count, 4, at index 4.
    const RouteCase cases[] = {
        {"write (command 6) at high priority", 6, {0x05, 0x00}, 1, 0, {0x05, 0x00}},
        {"command not in the kind table at medium, length-prefixed", 128, {0xAA, 0xBB}, 2, 1, {2, 0xAA, 0xBB}},
        {"write with a wrong data length at medium, length-prefixed", 6, {0x05}, 2, 1, {1, 0x05}},
        {"command 33 with its count at byte 4", 33, {1, 2, 3, 4}, 2, 0, {1, 2, 3, 4, 4}},
    };
    for (const RouteCase& c : cases) {
        routed.clear();
        const Bytes reply = Send(ToDevice(kAdapterWire, c.command, c.data));
        EXPECT_EQ(reply, Reply(Cat({{0x86}, Addr(kGatewayWire), {77, 2, 33, kGatewayStatus}}))) << c.name;
        ASSERT_EQ(routed.size(), 1u) << c.name;
        EXPECT_EQ(routed[0].priority, c.priority) << c.name;
        EXPECT_EQ(routed[0].item.rawForward, c.rawForward) << c.name;
        // Compares just the leading bytes the case names; what follows them in the buffer is not
        // checked.
        EXPECT_EQ(Bytes(routed[0].request.begin(), routed[0].request.begin() + static_cast<long>(c.request.size())), c.request) << c.name;
        ReleaseRouted();
        // Two rows use command 6 for the same target and session. Without this removal the later
        // one could meet the earlier one's delayed response and get a repeat's code in place of
        // 33.
        ASSERT_EQ(RemoveDelayedResponse(kAdapterWire, c.command, session.nSessionId), 1) << c.name;
    }
}

TEST_F(PduTest, SecondSessionConflictsAndRefusedRouteStartsAfresh)
{
    MakeStale();
    Send(ToDevice(kAdapterWire, 3));
    EXPECT_EQ(Send(ToDevice(kAdapterWire, 3), other, otherPeer), Reply(Cat({{0x86}, Addr(kGatewayWire), {77, 2, 36, kGatewayStatus}})))
        << "another session's delayed response for the same target and command";
    ReleaseRouted();
    // Clears the first session's entry, so that the next request reaches the queue and is not
    // taken for a repeat of the pending one.
    ASSERT_EQ(RemoveDelayedResponse(kAdapterWire, 3, session.nSessionId), 1);

    refuseRoutes = true;
    EXPECT_EQ(Send(ToDevice(kAdapterWire, 3)), Reply(Cat({{0x86}, Addr(kGatewayWire), {77, 2, 32, kGatewayStatus}})))
        << "busy when the WirelessHART queue refuses";
    EXPECT_EQ(GetDelayedResponseCount(), 0) << "the refused request left no delayed response";
    refuseRoutes = false;
    // Code 33, not 34, confirms that the refused attempt is not remembered as running.
    EXPECT_EQ(Send(ToDevice(kAdapterWire, 3)), Reply(Cat({{0x86}, Addr(kGatewayWire), {77, 2, 33, kGatewayStatus}})));
}

TEST_F(PduTest, FlushCommandFreesTheSessionsDelayedResponses)
{
    MakeStale();
    Send(ToDevice(kAdapterWire, 3));
    // A second target makes a second entry, so the flush has to free more than one. Neither
    // request has completed at that point.
    Send(ToDevice(kDeviceWire, 3));
    ASSERT_EQ(GetDelayedResponseCount(), 2);
    EXPECT_EQ(Send(Frame(Addr(kGatewayWire), 106, {}, true)), Reply(Cat({{0x86}, Addr(kGatewayWire), {106, 2, 0, kGatewayStatus}})));
    EXPECT_EQ(GetDelayedResponseCount(), 0);
}

TEST_F(PduTest, RefusalsAreAnsweredAtTheRequestsLevel)
{
    // Check byte wrong: 0x88 in place of the outer code.
    EXPECT_EQ(Send(FlipCheck(Frame(Addr(kGatewayWire), 13, {}, true))),
              Reply(Cat({{0x86}, Addr(kGatewayWire), {13, 2, kPduCheckByteError, kGatewayStatus}})));
    // Polling address with command 12: 64 in a short-frame reply.
    EXPECT_EQ(Send(Polling(0, 12)), Reply({0x06, 0x00, 12, 2, 64, kGatewayStatus}));
    // A level-2 refusal (the adapter's channel): code 21/22 in the adapter's level.
    const Bytes adapterLevel = Cat({{0x00, 0x00, 0x86}, Addr(kAdapterWire), {77, 2, 22, 0x00}});
    EXPECT_EQ(Send(ToSubDevice(3, {}, 0, 2)),
              Reply(Cat({{0x86}, Addr(kGatewayWire), {77, static_cast<uint8_t>(2 + adapterLevel.size()), 0, kGatewayStatus}, adapterLevel})));
    // Expansion bytes: refused with code 2, and the reply claims none.
    EXPECT_EQ(Send(WithExpansion()), Reply(Cat({{0x86}, Addr(kGatewayWire), {13, 2, 2, kGatewayStatus}})));
}

}  // namespace
}  // namespace pdutest
