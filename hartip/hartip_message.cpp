/*
 * Converts between the 8 wire bytes of a message header and a host-order record, and judges a
 * received header. ValidateHartIpHeader decodes only once the length suffices, and the first
 * failing check decides the reason. A reply header is derived from its request's header, and no
 * function here keeps state of its own.
 */
#include "hartip/hartip_message.h"

#include "core/bytes.h"
#include "hartip/hartip_session.h"

HartIpHeader DecodeHartIpHeader(const uint8_t* bytes)
{
    return HartIpHeader{
        .Version = bytes[0],
        .MessageType = bytes[1],
        .MessageId = bytes[2],
        .Status = bytes[3],
        .SequenceNumber = GetU16BE(bytes + 4),
        .MessageLength = GetU16BE(bytes + 6),
    };
}

void EncodeHartIpHeader(const HartIpHeader& header, uint8_t* out)
{
    out[0] = header.Version;
    out[1] = header.MessageType;
    out[2] = header.MessageId;
    out[3] = header.Status;
    PutU16BE(out + 4, header.SequenceNumber);
    PutU16BE(out + 6, header.MessageLength);
}

int CheckHartIpMessageLength(size_t receivedLength, uint16_t messageLength)
{
    return receivedLength == messageLength ? 1 : 0;
}

int IsSupportedMessageId(uint8_t id) { return id <= HARTIP_MSG_ID_TOKEN_PASSING_PDU ? 1 : 0; }

int ValidateHartIpHeader(size_t receivedLength, const uint8_t* message, int sessionHandle, HartIpHeaderCheck* reason)
{
    HartIpHeaderCheck result = HARTIP_MSG_VALID;
    // The length test must come first: decoding reads 8 bytes unconditionally and would run past a
    // shorter buffer.
    if (message == nullptr || receivedLength < kHartIpHeaderSize) {
        result = HARTIP_BAD_MSG_HEADER_LEN;
    } else {
        const HartIpHeader h = DecodeHartIpHeader(message);
        if (h.Version != kHartIpVersion)
            result = HARTIP_BAD_MSG_VERSION;
        else if (CheckSequenceNumber(sessionHandle, h.SequenceNumber) == 0)
            result = HARTIP_BAD_MSG_SEQNUM;
        else if (IsSupportedMessageId(h.MessageId) == 0)
            result = HARTIP_BAD_MSG_UNSUPPORTED_MSGID;
        else if (CheckHartIpMessageLength(receivedLength, h.MessageLength) == 0)
            result = HARTIP_BAD_MSG_DATA_LEN;
    }
    if (reason != nullptr) *reason = result;
    return result == HARTIP_MSG_VALID ? 1 : 0;
}

// With a request type of 0x20 and type 15 the reply type is 0x2F. The new header is complete
// before it is stored, so request and reply may be the same record.
void BuildHartIpResponseHeader(const HartIpHeader* request, uint8_t type, uint8_t status, HartIpHeader* reply)
{
    if (request == nullptr || reply == nullptr) return;
    *reply = HartIpHeader{
        .Version = kHartIpVersion,
        .MessageType = static_cast<uint8_t>((request->MessageType & 0xF0) | (type & 0x0F)),
        .MessageId = request->MessageId,
        .Status = status,
        .SequenceNumber = request->SequenceNumber,
        .MessageLength = static_cast<uint16_t>(kHartIpHeaderSize),
    };
}

int64_t GetInitiateRequestedPeriod(const uint8_t* body, size_t bodyLength)
{
    if (body == nullptr || bodyLength < kHartIpInitiateBodySize) return -1;
    // The wide return type keeps the largest period, 4294967295, distinct from -1.
    return GetU32BE(body + 1);
}
