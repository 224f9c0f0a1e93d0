// Token-passing PDUs of HART-IP: the parse and checks of a request addressed
// to the gateway, the unwrapping of command 77 (Send Command to Sub-Device)
// level by level, the command kind table, and the routing of a checked
// request: answered from the database, refused with a status, or sent over
// the WirelessHART network under a delayed response.
//
// The parse and the checks never read a byte at or beyond the length they are
// given: a frame whose own byte count runs past it is measured (nParsedLength)
// but not read, and the checks then refuse it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/queue.h"
#include "hartip/hartip_message.h"
#include "hartip/hartip_session.h"

inline constexpr size_t kPduMinLength = 5;
inline constexpr size_t kPduMaxLength = 267;
inline constexpr size_t kPduEmbeddedPrefixSize = 3;  // I/O card, channel, transmit preamble count
inline constexpr uint8_t kPduFrameTypeAck = 6;
inline constexpr uint8_t kPduDelimiterLongAddress = 0x80;
inline constexpr uint8_t kPduDelimiterExpansionMask = 0x60;
inline constexpr uint8_t kPduDelimiterFrameTypeMask = 0x07;
inline constexpr uint8_t kPduCommandExtended = 31;
inline constexpr uint16_t kPduCommandSubDevice = 77;
inline constexpr uint8_t kPduCheckByteError = 0x88;  // communication error, longitudinal parity
inline constexpr uint8_t kGatewaySlaveId = 254;
// A device below an adapter is two wrappings deep; nothing is deeper.
inline constexpr uint8_t kPduMaxLevel = 2;

// One parsed level of a request. Pointers point into the caller's bytes and
// live as long as they do.
struct TokenPassingPdu {
    uint8_t nIoCard;           // embedded levels only, else 0
    uint8_t nChannel;
    uint8_t nTxPreambleCount;
    uint8_t nDelimiter;
    uint8_t nAddressType;      // 1 unique 5-byte address, 0 polling address
    uint8_t nExpansionBytes;
    uint8_t nPhysicalLayerType;
    uint8_t nFrameType;
    uint8_t nMasterAddress;
    uint8_t abAddress[5];      // as received; nAddressLength bytes used
    uint8_t nAddressLength;
    uint8_t abUniqueId[5];     // the target's unique address, wire order
    uint8_t nSlaveId;          // 254 the gateway, 0 nobody
    uint8_t abExpansion[3];
    uint8_t nCommandByte;
    uint16_t nCommand;         // the extended number for command byte 31
    uint8_t nByteCount;        // as received
    uint8_t nDataCount;        // data bytes after an extended command number
    const uint8_t* pData;
    uint8_t nDataAvailable;    // of nDataCount, the bytes really inside the supplied length
    uint8_t bShortExtended;    // command byte 31 with a byte count of 1
    uint8_t bEmbedded;
    uint8_t nCheckByte;        // outer level only; 0 when absent
    uint8_t nComputedCheckByte;
    uint16_t nParsedLength;    // through the check byte (outer) or the data (embedded)
    uint16_t nSuppliedLength;
};

// Kinds of HartCommandKindTable.
enum HartCommandKind : uint32_t {
    HART_CMD_KIND_UNLISTED = 0,
    HART_CMD_KIND_READ = 1,
    HART_CMD_KIND_WRITE = 2,
    HART_CMD_KIND_WRAPPER = 3,  // 35 and 77
};
uint32_t GetHartCommandKind(uint16_t command);
// 1 when the command may stand in the outer PDU.
int IsAcceptedOuterCommand(uint16_t command);

// XOR of the bytes in [start, end); 0 for none pointers or an empty range.
uint8_t ComputeCheckByte(const uint8_t* start, const uint8_t* end);
// 1 when nDataCount equals the Tx command table's request size (0 unlisted).
int HasTableRequestSize(const TokenPassingPdu* pdu);

// 1 parsed, 0 refused (a pointer none, or a length outside 5..267). enclosing
// marks an embedded PDU; a polling address in it names a sibling of the
// enclosing target.
int ParseTokenPassingPdu(const uint8_t* bytes, size_t length, TokenPassingPdu* out, const TokenPassingPdu* enclosing);
// The outer checks; 1 valid. status is left alone for a PDU that cannot be
// answered (the caller turns that into QUEUE_STATUS_UNKNOWN_UNIQUE_ID).
int ValidateTokenPassingPdu(const TokenPassingPdu* pdu, QueueStatus* status);
// Unwraps command 77 in place while the command is 77. With status and level
// given every wrapper and embedded PDU is checked and level counts the
// wrappings; without them only the parse, the length bound and the
// operational target are checked. 1, or 0 with the status when one is known.
int GetEmbeddedTokenPassingPdu(TokenPassingPdu* pdu, QueueStatus* status, uint8_t* level);
int ValidateIoSystemPdu(const TokenPassingPdu* pdu, QueueStatus* status);
int ValidateEmbeddedPdu(const TokenPassingPdu* pdu, QueueStatus* status);
// Parse and unwrap without the checks, for code that rebuilds the target of a
// stored request; body and length as received after the HART-IP header.
int GetTargetDevicePdu(const uint8_t* body, size_t length, TokenPassingPdu* out);
// The body length of a HartIpMsg's request, from its header, within its buffer.
size_t GetHartIpMsgBodyLength(const HartIpMsg* msg);

// The record of a command 84 or 75 request's sub-device (84: the index in
// data bytes 0-1; 75: the polling address in data byte 2). 0, or -1.
int GetIoSystemSubDeviceIndex(const TokenPassingPdu* pdu, int* fileIdx);
// *stale for a read; 0, or -1 to stop the request with *status (which may be
// left alone). *custom 1 when the check set its own status.
int IsRequestDataStale(const TokenPassingPdu* pdu, int* stale, QueueStatus* status, int* custom,
                       const HartIpSession* session);

using WiHartRouteFunc = int (*)(const QueueItem* item);
// 1 when the request is to travel over WirelessHART through *route.
int ClassifyHartIpRequest(const TokenPassingPdu* pdu, QueueStatus* status, WiHartRouteFunc* route,
                          const HartIpSession* session);
void ProcessNewHartIpRequest(const TokenPassingPdu* pdu, QueueStatus* status, const HartIpSession* session,
                             const uint8_t* message);
// Builds the WirelessHART request with a copy of message and posts it. 1
// posted; 0 with *status 17 (no buffer) or 5 (refused) and nothing kept.
int SendRequestToWiHart(const TokenPassingPdu* pdu, QueueStatus* status, const HartIpSession* session,
                        const uint8_t* message, WiHartRouteFunc route);

// The receive thread's entry for a token-passing message of an ACTIVE
// session; message holds the whole message, bodyLength bytes after the header.
void ReceiveTokenPassingPdu(const HartIpSession* session, const uint8_t* message, uint16_t bodyLength);

// Where routed requests go; none restores the WiHart queues. Tests watch them.
struct HartIpRoutes {
    WiHartRouteFunc medium;
    WiHartRouteFunc high;
};
void SetHartIpRoutes(const HartIpRoutes* routes);
WiHartRouteFunc GetHartIpHighRoute();

// What the gateway's own command handlers receive as their session: the
// session copy and the unique address the request named.
struct HartIpGatewaySession {
    const HartIpSession* session;
    const uint8_t* uniqueId;
};
