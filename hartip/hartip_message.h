// HART-IP message header: the 8-byte big-endian header every HART-IP version 1
// message starts with, its check against a session, and the header of a
// reply. Pure codec functions: bytes in, records out, no socket.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/pool.h"

inline constexpr size_t kHartIpHeaderSize = 8;
// A request travels on in a HartIpMsg, so no received message may be longer.
inline constexpr size_t kHartIpMaxMessageSize = 280;
inline constexpr uint8_t kHartIpVersion = 1;

enum HartIpMessageId : uint8_t {
    HARTIP_MSG_ID_SESSION_INITIATE = 0,
    HARTIP_MSG_ID_SESSION_CLOSE = 1,
    HARTIP_MSG_ID_KEEP_ALIVE = 2,
    HARTIP_MSG_ID_TOKEN_PASSING_PDU = 3,
};

// Low nibble of MessageType in a reply.
enum HartIpMessageTypeCode : uint8_t {
    HARTIP_MSG_TYPE_REQUEST = 0,
    HARTIP_MSG_TYPE_RESPONSE = 1,
    HARTIP_MSG_TYPE_NAK = 15,
};

// The header as host-order fields. Wire offsets: 0 Version, 1 MessageType,
// 2 MessageId, 3 Status, 4 SequenceNumber (u16 BE), 6 MessageLength (u16 BE,
// the whole message, header included).
struct HartIpHeader {
    uint8_t Version;
    uint8_t MessageType;
    uint8_t MessageId;
    uint8_t Status;
    uint16_t SequenceNumber;
    uint16_t MessageLength;
};

// Session initiate: request body master type + requested inactivity close time
// (u32 BE ms); reply body 1 + the granted period (u32 BE ms).
inline constexpr size_t kHartIpInitiateBodySize = 5;
inline constexpr size_t kHartIpInitiateMessageSize = kHartIpHeaderSize + kHartIpInitiateBodySize;
static_assert(kHartIpInitiateMessageSize == 13);

// Why a header was refused.
enum HartIpHeaderCheck : uint32_t {
    HARTIP_BAD_MSG_VERSION = 0,
    HARTIP_BAD_MSG_SEQNUM = 1,
    HARTIP_BAD_MSG_HEADER_LEN = 2,
    HARTIP_BAD_MSG_DATA_LEN = 3,
    HARTIP_BAD_MSG_UNSUPPORTED_MSGID = 4,
    HARTIP_MSG_VALID = 5,
};

// One received message and the nesting level (0 gateway, 1 device,
// 2 sub-device) at which an error response code is placed; lives in a
// HartIpMsg pool buffer.
struct HartIpMsg {
    uint8_t abMessage[kHartIpMaxMessageSize];
    uint8_t nRcLevel;
};
static_assert(sizeof(HartIpMsg) == kHartIpMsgItemBytes, "HartIpMsg must fill its pool buffer's item");

// Reads the 8 header bytes at bytes (the caller guarantees 8 are there).
HartIpHeader DecodeHartIpHeader(const uint8_t* bytes);
// Writes the header's 8 wire bytes at out.
void EncodeHartIpHeader(const HartIpHeader& header, uint8_t* out);

// 1 when the MessageLength the header gives equals what was really received.
int CheckHartIpMessageLength(size_t receivedLength, uint16_t messageLength);
// 1 for message ids 0 to 3.
int IsSupportedMessageId(uint8_t id);

// Checks, in order: length below 8, version, the session's sequence number
// (none checked for INVALID_SESSION), message id, MessageLength against the
// received length. 1 when valid; the reason is set in every case (may be none).
int ValidateHartIpHeader(size_t receivedLength, const uint8_t* message, int sessionHandle, HartIpHeaderCheck* reason);

// The reply header to a request: version 1, the request's high nibble with
// type in the low nibble, id and sequence echoed, status, MessageLength 8
// (the sender adds the body). Nothing when either pointer is none.
void BuildHartIpResponseHeader(const HartIpHeader* request, uint8_t type, uint8_t status, HartIpHeader* reply);

// The requested inactivity close time of a session initiate body, or -1 when
// the body is shorter than 5 bytes.
int64_t GetInitiateRequestedPeriod(const uint8_t* body, size_t bodyLength);
