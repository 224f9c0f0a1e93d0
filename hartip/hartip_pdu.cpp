/*
 * Takes a token-passing request from raw bytes to either a queued reply status or a request on a
 * WirelessHART queue. ReceiveTokenPassingPdu drives the steps: parse and check the outer PDU,
 * unwrap command 77 until the real target is reached, then decide whether the request is answered,
 * refused or sent. A request to be sent first gets a delayed response entry, which is removed
 * again when posting fails. The parsed record is replaced in place at each level while its data
 * pointer stays inside the received message, so that message must outlive the call. The route
 * pointers are the only mutable state kept here.
 */
#include "hartip/hartip_pdu.h"

#include <array>
#include <atomic>
#include <cstring>

#include "core/bytes.h"
#include "core/log.h"
#include "core/pool.h"
#include "devicedb/cmddata.h"
#include "devicedb/lookup.h"
#include "gateway/gateway_hartip.h"
#include "hartcmd/hart_tx_cmd.h"
#include "hartip/hartip_delayed.h"
#include "hartip/hartip_tx.h"
#include "wihart/wihart_queues.h"

namespace {

struct HartCommandKindRow {
    uint16_t command;
    uint32_t kind;
};

// Searched by value, so the order of the rows carries no meaning, but the array size must grow
// with each added row or the table does not compile. Commands 9 and 33 are not listed, so they
// take the medium route without a freshness check.
constexpr std::array<HartCommandKindRow, 62> HartCommandKindTable{{
    {0, HART_CMD_KIND_READ},    {1, HART_CMD_KIND_READ},    {2, HART_CMD_KIND_READ},    {3, HART_CMD_KIND_READ},
    {6, HART_CMD_KIND_WRITE},   {7, HART_CMD_KIND_READ},    {8, HART_CMD_KIND_READ},    {11, HART_CMD_KIND_READ},
    {12, HART_CMD_KIND_READ},   {13, HART_CMD_KIND_READ},   {14, HART_CMD_KIND_READ},   {15, HART_CMD_KIND_READ},
    {16, HART_CMD_KIND_READ},   {17, HART_CMD_KIND_WRITE},  {18, HART_CMD_KIND_WRITE},  {19, HART_CMD_KIND_WRITE},
    {20, HART_CMD_KIND_READ},   {21, HART_CMD_KIND_READ},   {22, HART_CMD_KIND_WRITE},  {35, HART_CMD_KIND_WRAPPER},
    {38, HART_CMD_KIND_WRITE},  {42, HART_CMD_KIND_READ},   {44, HART_CMD_KIND_WRITE},  {48, HART_CMD_KIND_READ},
    {74, HART_CMD_KIND_READ},   {75, HART_CMD_KIND_READ},   {76, HART_CMD_KIND_READ},   {77, HART_CMD_KIND_WRAPPER},
    {84, HART_CMD_KIND_READ},   {87, HART_CMD_KIND_WRITE},  {89, HART_CMD_KIND_READ},   {93, HART_CMD_KIND_READ},
    {95, HART_CMD_KIND_READ},   {103, HART_CMD_KIND_WRITE}, {104, HART_CMD_KIND_WRITE}, {108, HART_CMD_KIND_WRITE},
    {109, HART_CMD_KIND_WRITE}, {146, HART_CMD_KIND_READ},  {147, HART_CMD_KIND_READ},  {148, HART_CMD_KIND_WRITE},
    {512, HART_CMD_KIND_READ},  {768, HART_CMD_KIND_WRITE}, {769, HART_CMD_KIND_READ},  {773, HART_CMD_KIND_WRITE},
    {774, HART_CMD_KIND_READ},  {776, HART_CMD_KIND_READ},  {778, HART_CMD_KIND_READ},  {779, HART_CMD_KIND_READ},
    {781, HART_CMD_KIND_READ},  {796, HART_CMD_KIND_READ},  {798, HART_CMD_KIND_READ},  {804, HART_CMD_KIND_READ},
    {808, HART_CMD_KIND_READ},  {810, HART_CMD_KIND_READ},  {817, HART_CMD_KIND_READ},  {818, HART_CMD_KIND_WRITE},
    {822, HART_CMD_KIND_READ},  {833, HART_CMD_KIND_READ},  {836, HART_CMD_KIND_WRITE}, {960, HART_CMD_KIND_WRITE},
    {1793, HART_CMD_KIND_READ}, {1794, HART_CMD_KIND_READ},
}};

// Of these only 106 is missing from the kind table: ValidateTokenPassingPdu therefore skips its
// size check, and ClassifyHartIpRequest handles it before looking at the kind.
constexpr std::array<uint16_t, 26> kAcceptedOuterCommands{
    0, 12, 13, 16, 17, 18, 19, 20, 22, 38, 48, 74, 77, 84, 87, 89, 106, 146, 147, 148, 773, 774, 817, 818, 833, 836,
};

constexpr uint16_t kCmdFlushDelayedResponses = 106;
constexpr uint16_t kCmdConfigChangeCounter = 38;
constexpr uint16_t kCmdDeviceVariables = 48;
constexpr uint16_t kCmdPollSubDevice = 75;
constexpr uint16_t kCmdSubDeviceIdentity = 84;
constexpr uint16_t kCmdWriteNetworkId = 773;
constexpr uint16_t kCmdReadDynamicVariables = 9;
constexpr uint16_t kCmdReadDeviceVariables = 33;
// The comparison bytes the command 48 request slot holds; a host may send them.
constexpr uint8_t kCmd48RequestDataSize = 25;
// Where the request builders read the count of the variable-length requests.
constexpr size_t kCmd9CountPosition = 8;
constexpr size_t kCmd33CountPosition = 4;
constexpr size_t kCmd48CountPosition = 25;

int RouteMedium(const QueueItem* item) { return PostToWiHartMediumPriorityQueue(item); }
int RouteHigh(const QueueItem* item) { return PostToWiHartHighPriorityQueue(item); }

// Atomic because a request may load a route while SetHartIpRoutes replaces it. Neither ever holds
// null, so a loaded route can be called unchecked.
std::atomic<WiHartRouteFunc> g_routeMedium{RouteMedium};
std::atomic<WiHartRouteFunc> g_routeHigh{RouteHigh};

// Bytes of the supplied range only; anything past it reads as absent.
struct BoundedBytes {
    const uint8_t* bytes;
    size_t length;
    // Reading absent bytes as 0 lets a cut-off frame be parsed to its end; the validators then
    // refuse it by its measured length.
    uint8_t At(size_t i) const { return i < length ? bytes[i] : 0; }
};

// After unwrapping this holds only for a request that arrived without a wrapper, since
// GetEmbeddedTokenPassingPdu refuses the gateway as a wrapped target.
bool IsGatewayTarget(const TokenPassingPdu* pdu) { return pdu->nSlaveId == kGatewaySlaveId; }

// Lends the data pointer and gives the count of bytes really present, so the request is valid only
// while the received message is.
GatewayRequest MakeGatewayRequest(const TokenPassingPdu* pdu, int subDeviceFileIdx)
{
    return GatewayRequest{.command = pdu->nCommand,
                          .dataCount = pdu->nDataAvailable,
                          .data = pdu->pData,
                          .subDeviceFileIdx = subDeviceFileIdx};
}

}  // namespace

// Each member falls back by itself: a null high with a given medium restores only the high
// priority queue.
void SetHartIpRoutes(const HartIpRoutes* routes)
{
    g_routeMedium.store(routes != nullptr && routes->medium != nullptr ? routes->medium : RouteMedium);
    g_routeHigh.store(routes != nullptr && routes->high != nullptr ? routes->high : RouteHigh);
}

WiHartRouteFunc GetHartIpHighRoute() { return g_routeHigh.load(); }

uint32_t GetHartCommandKind(uint16_t command)
{
    for (const HartCommandKindRow& row : HartCommandKindTable)
        if (row.command == command) return row.kind;
    return HART_CMD_KIND_UNLISTED;
}

int IsAcceptedOuterCommand(uint16_t command)
{
    for (uint16_t c : kAcceptedOuterCommands)
        if (c == command) return 1;
    return 0;
}

// The frame start 0x02 0x80 0x00 0x00 gives 0x82.
uint8_t ComputeCheckByte(const uint8_t* start, const uint8_t* end)
{
    if (start == nullptr || end == nullptr) return 0;
    uint8_t x = 0;
    for (const uint8_t* p = start; p < end; ++p) x ^= *p;
    return x;
}

int HasTableRequestSize(const TokenPassingPdu* pdu)
{
    // The table lookup comes first so that an unlisted command cannot pass through a size that
    // happens to match.
    if (pdu == nullptr || GetHartTxCmdTableElement(pdu->nCommand) == nullptr) return 0;
    return pdu->nDataCount == GetHartCmdRequestDataSize(pdu->nCommand) ? 1 : 0;
}

// One cursor, at, moves through the frame from front to back. The parse fails only for bad
// arguments or an unknown outer polling address; other defects are recorded in out for the
// validators. out and enclosing must be different records, because out is cleared before the
// enclosing address is needed for the sibling lookup.
int ParseTokenPassingPdu(const uint8_t* bytes, size_t length, TokenPassingPdu* out, const TokenPassingPdu* enclosing)
{
    // The upper bound is the longest outer frame: delimiter 1, address 5, expansion 3, command 1,
    // byte count 1, data 255 and check byte 1 make 267. The shortest has a 1-byte address and
    // neither expansion nor data, which makes 5. A refusal here leaves out untouched.
    if (bytes == nullptr || out == nullptr || length < kPduMinLength || length > kPduMaxLength) return 0;
    *out = TokenPassingPdu{};
    const BoundedBytes in{bytes, length};
    size_t at = 0;
    if (enclosing != nullptr) {
        out->bEmbedded = 1;
        out->nIoCard = in.At(0);
        out->nChannel = in.At(1);
        out->nTxPreambleCount = in.At(2);
        at = kPduEmbeddedPrefixSize;
    }
    const size_t pduStart = at;
    // A delimiter of 0x82 means a 5-byte address, no expansion bytes, physical layer type 0 and
    // frame type 2.
    out->nDelimiter = in.At(at++);
    out->nAddressType = (out->nDelimiter & kPduDelimiterLongAddress) != 0 ? 1 : 0;
    out->nExpansionBytes = static_cast<uint8_t>((out->nDelimiter & kPduDelimiterExpansionMask) >> 5);
    out->nPhysicalLayerType = static_cast<uint8_t>((out->nDelimiter >> 3) & 0x03);
    out->nFrameType = out->nDelimiter & kPduDelimiterFrameTypeMask;
    out->nAddressLength = out->nAddressType == 1 ? 5 : 1;
    for (size_t i = 0; i < out->nAddressLength; ++i) out->abAddress[i] = in.At(at++);

    if (out->nAddressType == 1) {
        std::memcpy(out->abUniqueId, out->abAddress, sizeof out->abUniqueId);
    } else {
        // The top bit is the master address and only the low six bits are the polling address:
        // 0x85 is master 1, polling address 5.
        const uint8_t polling = out->abAddress[0] & 0x3F;
        if (enclosing == nullptr) {
            if (ReadGatewayAddressByPollingAddress(polling, out->abUniqueId) != 0) {
                fnLog(2, "%s", "\nHART-IP ERROR - Failed to find GW Unique ID using polling address\n");
                fnLog(2, "\nHART-IP ERROR - Polling address used = %d\n", polling);
                return 0;
            }
        } else if (ReadSiblingAddressByPollingAddress(polling, enclosing->abUniqueId, out->abUniqueId) != 0) {
            // Unlike an unknown outer polling address, an unknown sibling does not fail the parse;
            // the slave id is then looked up for an all-zero address.
            std::memset(out->abUniqueId, 0, sizeof out->abUniqueId);
        }
    }
    out->nMasterAddress = (out->abAddress[0] & 0x80) != 0 ? 1 : 0;
    out->nSlaveId = ReadSlaveIdByAddress(out->abUniqueId);

    for (size_t i = 0; i < out->nExpansionBytes; ++i) out->abExpansion[i] = in.At(at++);
    out->nCommandByte = in.At(at++);
    out->nCommand = out->nCommandByte;
    out->nByteCount = in.At(at++);
    out->nDataCount = out->nByteCount;
    size_t dataStart = at;
    // Command byte 31 with byte count 4 and data starting 0x02 0x00 becomes command 512 with 2
    // data bytes, as the number itself takes up two of the counted bytes.
    if (out->nCommandByte == kPduCommandExtended && out->nByteCount >= 2) {
        out->nCommand = static_cast<uint16_t>(in.At(at) << 8 | in.At(at + 1));
        dataStart += 2;
        out->nDataCount = static_cast<uint8_t>(out->nByteCount - 2);
    } else if (out->nCommandByte == kPduCommandExtended && out->nByteCount == 1) {
        // The extended number needs two bytes; the checks refuse this one.
        out->bShortExtended = 1;
        out->nDataCount = 0;
        dataStart += 1;
    }
    // at still stands just after the byte count, so the extended number is included. A
    // long-address frame without expansion or data has at 8 and dataEnd 8, and measures 9 bytes
    // with its check byte.
    const size_t dataEnd = at + out->nByteCount;
    // Clamped to the end of the supplied bytes, so the pointer never goes further than one past
    // the last of them.
    out->pData = bytes + (dataStart < length ? dataStart : length);
    // When 10 data bytes are claimed and 4 are left, this is 4. The narrowing loses nothing,
    // because the remainder is used only when it is smaller than nDataCount.
    out->nDataAvailable = dataStart >= length ? 0 : static_cast<uint8_t>(dataEnd <= length ? out->nDataCount : length - dataStart);
    if (out->bShortExtended != 0) out->nDataAvailable = 0;

    if (enclosing == nullptr) {
        out->nCheckByte = in.At(dataEnd);
        // Covers the delimiter through the last data byte and leaves out the check byte itself; a
        // cut-off frame is summed only as far as it was supplied.
        out->nComputedCheckByte = ComputeCheckByte(bytes + pduStart, bytes + (dataEnd < length ? dataEnd : length));
        out->nParsedLength = static_cast<uint16_t>(dataEnd + 1);
    } else {
        // An embedded PDU has no check byte of its own, so it ends with its data.
        out->nParsedLength = static_cast<uint16_t>(dataEnd);
    }
    out->nSuppliedLength = static_cast<uint16_t>(length);
    return 1;
}

// The order decides which status the host sees. The first three checks leave status alone; the
// later ones each name their reason, and the size is compared last because it depends on an
// accepted command.
int ValidateTokenPassingPdu(const TokenPassingPdu* pdu, QueueStatus* status)
{
    if (pdu == nullptr || status == nullptr) return 0;
    if (pdu->nExpansionBytes != 0) return 0;
    // The outer frame must fill the body exactly, so both missing and trailing bytes are refused.
    // Past this line all the claimed data is present.
    if (pdu->nParsedLength != pdu->nSuppliedLength) return 0;
    // Only a long address needs this test, as a polling address was already resolved through the
    // gateway lookup.
    if (pdu->nAddressType == 1 && pdu->nSlaveId != kGatewaySlaveId) return 0;
    if (pdu->nCheckByte != pdu->nComputedCheckByte) {
        *status = QUEUE_STATUS_PDU_CHECK_BYTE_FAIL;
        return 0;
    }
    if (pdu->bShortExtended != 0) {
        *status = QUEUE_STATUS_PDU_BYTES_SHORT;
        return 0;
    }
    if (pdu->nAddressType == 0 && pdu->nCommand != 0) {
        *status = QUEUE_STATUS_POLLING_WITH_NON_CMD0;
        return 0;
    }
    if (IsAcceptedOuterCommand(pdu->nCommand) == 0) {
        *status = QUEUE_STATUS_GW_CMD_NOT_SUPPORTED;
        return 0;
    }
    // Command 77 carries a whole PDU and so has no fixed size; its content is checked while
    // unwrapping.
    if (pdu->nCommand == kPduCommandSubDevice || GetHartCommandKind(pdu->nCommand) == HART_CMD_KIND_UNLISTED) return 1;
    const uint32_t size = GetHartCmdRequestDataSize(pdu->nCommand);
    bool sizeOk = pdu->nDataCount == size;
    // Commands 38 and 48 may also come without data, which a single table size cannot express.
    if (pdu->nCommand == kCmdConfigChangeCounter) sizeOk = pdu->nDataCount == 0 || pdu->nDataCount == 2;
    if (pdu->nCommand == kCmdDeviceVariables) sizeOk = pdu->nDataCount == 0 || pdu->nDataCount == kCmd48RequestDataSize;
    if (!sizeOk) {
        *status = QUEUE_STATUS_PDU_BYTES_SHORT;
        return 0;
    }
    return 1;
}

// Checks a card and channel against the limits in the addressed device's stored command 74
// response. A device without a record or without that response is refused with status left alone,
// as there are no limits to compare with.
int ValidateIoSystemPdu(const TokenPassingPdu* pdu, QueueStatus* status)
{
    if (pdu == nullptr || status == nullptr) return 0;
    int fileIdx = -1;
    if (ReadDeviceIndexByAddressField(pdu->abUniqueId, &fileIdx) != 0) return 0;
    if (ReadDeviceCmdTimestamp(fileIdx, HART_IDX_CMD0074_RSP) == 0) return 0;
    uint8_t capabilities[kHartMessageDataSize];
    if (ReadDeviceCmdData(fileIdx, HART_IDX_CMD0074_RSP, capabilities, sizeof capabilities) != 0) return 0;
    uint8_t card = 0;
    uint8_t channel = 0;
    if (pdu->nCommand == kCmdPollSubDevice || pdu->nCommand == kPduCommandSubDevice) {
        // Both bytes must be present before they are read; the supplied data may be empty.
        if (pdu->nDataAvailable < 2) {
            *status = QUEUE_STATUS_PDU_BYTES_SHORT;
            return 0;
        }
        card = pdu->pData[0];
        channel = pdu->pData[1];
    }
    // The limits are counts and the numbers start at 0: with capabilities[0] at 1 only card 0
    // passes. Commands other than 75 and 77 keep card and channel 0, which fail only against a
    // limit of 0.
    if (card >= capabilities[0]) {
        *status = QUEUE_STATUS_INVALID_IO_CARD;
        return 0;
    }
    if (channel >= capabilities[1]) {
        *status = QUEUE_STATUS_INVALID_CHANNEL;
        return 0;
    }
    return 1;
}

int ValidateEmbeddedPdu(const TokenPassingPdu* pdu, QueueStatus* status)
{
    if (pdu == nullptr || status == nullptr) return 0;
    // Only a PDU longer than its wrapper's data is refused; trailing bytes are tolerated here,
    // unlike in the outer frame.
    if (pdu->nParsedLength > pdu->nSuppliedLength || pdu->nExpansionBytes != 0 || pdu->bShortExtended != 0) {
        *status = QUEUE_STATUS_PDU_BYTES_SHORT;
        return 0;
    }
    if (pdu->nAddressType == 0 && pdu->nCommand != 0) {
        *status = QUEUE_STATUS_POLLING_WITH_NON_CMD0;
        return 0;
    }
    // Command 75 names a card and channel itself. A further command 77 gets the same check at the
    // next turn of the unwrapping loop.
    if (pdu->nCommand == kCmdPollSubDevice) return ValidateIoSystemPdu(pdu, status);
    return 1;
}

// Each turn replaces *pdu with the PDU inside it, so on failure *pdu holds the last level taken
// over, and the caller's reply uses that level's address and command.
int GetEmbeddedTokenPassingPdu(TokenPassingPdu* pdu, QueueStatus* status, uint8_t* level)
{
    if (pdu == nullptr) return 0;
    const bool checked = status != nullptr && level != nullptr;
    uint8_t depth = 0;
    // Two wrappings around a command 3 pass with depth 2; a third command 77 inside them is
    // refused at the depth test.
    while (pdu->nCommand == kPduCommandSubDevice) {
        // Replies know three levels only; a deeper wrapping is refused unread.
        if (depth >= kPduMaxLevel) {
            if (status != nullptr) *status = QUEUE_STATUS_UNKNOWN_UNIQUE_ID;
            return 0;
        }
        // Must run before the parse, while pdu is still the wrapper whose card and channel are
        // judged.
        if (checked && ValidateIoSystemPdu(pdu, status) == 0) return 0;
        // Parsed into a separate record because the parser clears its output and still needs the
        // wrapper's address. Copying it over afterwards is enough, as its data pointer refers to
        // the message and not to the wrapper's record.
        TokenPassingPdu sub;
        if (ParseTokenPassingPdu(pdu->pData, pdu->nDataAvailable, &sub, pdu) == 0) return 0;
        if (IsDeviceOperationalBySlaveId(sub.nSlaveId) == 0) {
            if (status != nullptr) *status = QUEUE_STATUS_MOTE_NOT_LIVE;
            return 0;
        }
        // The gateway is answered at the outer level only: a wrapped request to
        // it would skip the outer checks and has no reply shape.
        if (sub.nSlaveId == kGatewaySlaveId) {
            if (status != nullptr) *status = QUEUE_STATUS_UNKNOWN_UNIQUE_ID;
            return 0;
        }
        ++depth;
        // Counted before the embedded checks, so an error they find is reported at the inner
        // level, while a bad card or channel is reported at the wrapper's level.
        if (checked) ++*level;
        *pdu = sub;
        if (checked) {
            if (ValidateEmbeddedPdu(pdu, status) == 0) return 0;
        } else if (pdu->nParsedLength > pdu->nSuppliedLength || pdu->bShortExtended != 0) {
            return 0;
        }
    }
    return 1;
}

int GetTargetDevicePdu(const uint8_t* body, size_t length, TokenPassingPdu* out)
{
    if (ParseTokenPassingPdu(body, length, out, nullptr) == 0) return 0;
    return GetEmbeddedTokenPassingPdu(out, nullptr, nullptr);
}

// A MessageLength of 20 gives 12, one of 4 gives 0, and one of 300 is cut to the buffer's 280 and
// gives 272.
size_t GetHartIpMsgBodyLength(const HartIpMsg* msg)
{
    if (msg == nullptr) return 0;
    const size_t length = DecodeHartIpHeader(msg->abMessage).MessageLength;
    if (length < kHartIpHeaderSize) return 0;
    return (length > kHartIpMaxMessageSize ? kHartIpMaxMessageSize : length) - kHartIpHeaderSize;
}

int GetIoSystemSubDeviceIndex(const TokenPassingPdu* pdu, int* fileIdx)
{
    if (pdu == nullptr || fileIdx == nullptr) return -1;
    *fileIdx = -1;
    if (pdu->nCommand == kCmdSubDeviceIdentity) {
        if (pdu->nDataAvailable < 2) return -1;
        return GetFileIndexBySubDeviceIndex(pdu->abUniqueId, GetU16BE(pdu->pData), fileIdx) == 0 ? 0 : -1;
    }
    if (pdu->nCommand == kCmdPollSubDevice) {
        // Command 75 needs a third byte, the polling address, after the card and channel.
        if (pdu->nDataAvailable < 3) return -1;
        uint8_t address[kUniqueAddressSize] = {};
        if (ReadSiblingAddressByPollingAddress(pdu->pData[2], pdu->abUniqueId, address) != 0) return -1;
        return ReadDeviceIndexByAddressField(address, fileIdx) == 0 ? 0 : -1;
    }
    return -1;
}

// For commands 84 and 75 the freshness belongs to the sub-device's record, not to the device the
// request is addressed to, so that record is resolved first. Gateway requests are judged by
// GatewayStaleCheck, whose result is passed on.
int IsRequestDataStale(const TokenPassingPdu* pdu, int* stale, QueueStatus* status, int* custom,
                       const HartIpSession* session)
{
    (void)session;
    if (pdu == nullptr || stale == nullptr || status == nullptr || custom == nullptr) return -1;
    *stale = 1;
    int fileIdx = -1;
    int subDeviceFileIdx = -1;
    if (pdu->nCommand == kCmdSubDeviceIdentity || pdu->nCommand == kCmdPollSubDevice) {
        if (GetIoSystemSubDeviceIndex(pdu, &subDeviceFileIdx) != 0) {
            if (pdu->nCommand == kCmdSubDeviceIdentity && IsGatewayTarget(pdu)) {
                *status = QUEUE_STATUS_SUBDEVICE_INDEX_INVALID;
                return -1;
            }
            // An unresolved sub-device leaves *stale at 1, so the request is sent out instead of
            // being answered from the database.
            return 0;
        }
        fileIdx = subDeviceFileIdx;
    } else if (GetFileIndexBySlaveId(pdu->nSlaveId, &fileIdx) != 0) {
        return -1;
    }
    if (IsGatewayTarget(pdu)) {
        int result = 0;
        GatewayStaleCheck(MakeGatewayRequest(pdu, subDeviceFileIdx), stale, custom, status, &result);
        return result;
    }
    *stale = IsDeviceDataStaleByDeviceIndex(fileIdx, pdu->nCommand, STALE_CHECK_ANY_CODE);
    return 0;
}

// Reads go out only when stale, and unlisted commands always take the medium route. Writes to a
// device take the high route, while for the gateway its own handler decides. On 0 the status may
// still be unknown, and then no reply is queued.
int ClassifyHartIpRequest(const TokenPassingPdu* pdu, QueueStatus* status, WiHartRouteFunc* route,
                          const HartIpSession* session)
{
    if (pdu == nullptr || status == nullptr || route == nullptr) return 0;
    const bool gateway = IsGatewayTarget(pdu);
    if (gateway && pdu->nCommand == kCmdFlushDelayedResponses) {
        *status = QUEUE_STATUS_DR_FLUSH;
        return 0;
    }
    uint32_t kind = GetHartCommandKind(pdu->nCommand);
    // A device request whose size differs from the table is handled as unlisted, so a read of that
    // kind is forwarded without a freshness check.
    if (!gateway && HasTableRequestSize(pdu) == 0) kind = HART_CMD_KIND_UNLISTED;
    switch (kind) {
    case HART_CMD_KIND_READ: {
        int stale = 1;
        int custom = 0;
        if (IsRequestDataStale(pdu, &stale, status, &custom, session) != 0) return 0;
        if (stale != 0) {
            *route = g_routeMedium.load();
            return 1;
        }
        // A status set by the gateway's own check must not be overwritten with the general one.
        if (custom == 0) *status = QUEUE_STATUS_DATA_FRESH;
        return 0;
    }
    case HART_CMD_KIND_UNLISTED:
        *route = g_routeMedium.load();
        return 1;
    default:
        break;
    }
    if (!gateway) {
        *route = g_routeHigh.load();
        return 1;
    }
    const HartIpGatewaySession context{.session = session, .uniqueId = pdu->abUniqueId};
    int custom = 0;
    int routed = 0;
    HandleGatewayWriteRequest(MakeGatewayRequest(pdu, -1), &context, &custom, status, &routed);
    // The gateway handler has dealt with the request itself, and its status goes back to the
    // caller.
    if (routed == 0) return 0;
    *route = g_routeHigh.load();
    return 1;
}

// Takes two pool buffers, one for the request data and one for a copy of the message. Both belong
// to the queue item once the route returns 1; until then every failure has to hand them back here.
int SendRequestToWiHart(const TokenPassingPdu* pdu, QueueStatus* status, const HartIpSession* session,
                        const uint8_t* message, WiHartRouteFunc route)
{
    if (pdu == nullptr || status == nullptr || session == nullptr || message == nullptr || route == nullptr) return 0;
    auto* request = static_cast<uint8_t*>(PoolMgrReserveWiHartRequestItem());
    auto* msg = static_cast<HartIpMsg*>(PoolMgrReserveHartIpMsgItem());
    if (request == nullptr || msg == nullptr) {
        // One reservation may have succeeded without the other, so both are handed back.
        PoolMgrFreeWiHartRequestItem(&request);
        PoolMgrFreeHartIpMsgItem(&msg);
        *status = QUEUE_STATUS_POOL_FULL;
        return 0;
    }
    // Copies all 280 bytes whatever the message's own length, so message must point to a buffer at
    // least that large.
    std::memcpy(msg->abMessage, message, sizeof msg->abMessage);
    msg->nRcLevel = 0;

    // Raw forwarding is used when the command has no response index or its data does not have the
    // table's size, since the fixed request layout would not fit.
    const uint32_t rawForward =
        fnGetHartCmdIdxByHartCmdResponse(pdu->nCommand) == HART_CMD_IDX_NONE || HasTableRequestSize(pdu) == 0 ? 1 : 0;
    const uint8_t count = pdu->nDataAvailable;
    // The raw form puts the count in front: data 0x0A 0x0B is stored as 0x02 0x0A 0x0B. The table
    // form starts with the data, and commands 9, 33 and 48 keep their count behind it.
    if (rawForward != 0) {
        request[0] = count;
        std::memcpy(request + 1, pdu->pData, count);
    } else {
        std::memcpy(request, pdu->pData, count);
        if (pdu->nCommand == kCmdReadDynamicVariables) request[kCmd9CountPosition] = count;
        if (pdu->nCommand == kCmdReadDeviceVariables) request[kCmd33CountPosition] = count;
        if (pdu->nCommand == kCmdDeviceVariables) request[kCmd48CountPosition] = count;
    }

    QueueItem item;
    QueueItemInit(&item, session->nSessionId, session->nSocket, pdu->nSlaveId, QUEUE_STATUS_UNKNOWN, msg, request,
                  pdu->nCommand, nullptr);
    item.rawForward = rawForward;
    item.flags = kHartIpRequestFlags;
    std::memcpy(item.uniqueId, pdu->abUniqueId, sizeof item.uniqueId);
    if (route(&item) == 1) return 1;
    PoolMgrFreeWiHartRequestItem(&request);
    PoolMgrFreeHartIpMsgItem(&msg);
    *status = QUEUE_DUPLICATE_ON_QUEUE;
    return 0;
}

// The delayed response entry is made before the request is posted, so a request that finds the
// table full or in conflict never reaches the network.
void ProcessNewHartIpRequest(const TokenPassingPdu* pdu, QueueStatus* status, const HartIpSession* session,
                             const uint8_t* message)
{
    if (pdu == nullptr || status == nullptr || session == nullptr) return;
    WiHartRouteFunc route = nullptr;
    if (ClassifyHartIpRequest(pdu, status, &route, session) == 0) return;
    switch (CreateDelayedResponse(pdu->abUniqueId, pdu->nCommand, session->nSessionId)) {
    case DR_CREATED:
        *status = QUEUE_STATUS_DR_INITIALIZED;
        // The status is set before this call because a failed send replaces it with its own
        // reason. The entry must go then, or a repeat of the request would find it and wait for an
        // answer to something never sent.
        if (SendRequestToWiHart(pdu, status, session, message, route) == 0)
            RemoveDelayedResponse(pdu->abUniqueId, pdu->nCommand, session->nSessionId);
        break;
    case DR_TABLE_FULL:
        *status = QUEUE_STATUS_DR_BUFFER_FULL;
        break;
    default:
        *status = QUEUE_STATUS_DR_CONFLICT;
        break;
    }
}

// Runs the whole path for one message and queues at most one reply. All 280 bytes of the message
// buffer are copied, so it must be that large even for a short body.
void ReceiveTokenPassingPdu(const HartIpSession* session, const uint8_t* message, uint16_t bodyLength)
{
    if (session == nullptr || message == nullptr) return;
    if (bodyLength > kHartIpMaxMessageSize - kHartIpHeaderSize) return;
    QueueStatus status = QUEUE_STATUS_UNKNOWN;
    uint8_t level = 0;
    // Starts zeroed because a parse that fails early leaves it untouched, and the error reply
    // still reads its slave id, command and address.
    TokenPassingPdu pdu{};
    const bool ok = ParseTokenPassingPdu(message + kHartIpHeaderSize, bodyLength, &pdu, nullptr) == 1 &&
                    ValidateTokenPassingPdu(&pdu, &status) == 1 && GetEmbeddedTokenPassingPdu(&pdu, &status, &level) == 1;
    if (ok) {
        // A request with an entry already in the table is not sent again but answered from that
        // entry's state. Command 773 to the gateway is the exception and is processed anew each
        // time.
        if (GetDelayedResponseState(pdu.abUniqueId, pdu.nCommand, session->nSessionId) == DR_STATE_FREE ||
            (IsGatewayTarget(&pdu) && pdu.nCommand == kCmdWriteNetworkId))
            ProcessNewHartIpRequest(&pdu, &status, session, message);
        else
            status = QUEUE_STATUS_DR_PROCESS_EXISTING;
    } else if (status == QUEUE_STATUS_UNKNOWN) {
        // Checks that fail without naming a reason end up here, so every refused PDU has a status
        // to report.
        status = QUEUE_STATUS_UNKNOWN_UNIQUE_ID;
    }
    // Processing stopped without a result to report, so no reply is queued.
    if (status == QUEUE_STATUS_UNKNOWN) return;

    auto* msg = static_cast<HartIpMsg*>(PoolMgrReserveHartIpMsgItem());
    // Without a buffer the reply is dropped, but a request already posted to the network stays
    // queued.
    if (msg == nullptr) return;
    std::memcpy(msg->abMessage, message, sizeof msg->abMessage);
    msg->nRcLevel = level;
    QueueItem item;
    QueueItemInit(&item, session->nSessionId, session->nSocket, pdu.nSlaveId, status, msg, nullptr, pdu.nCommand,
                  nullptr);
    std::memcpy(item.uniqueId, pdu.abUniqueId, sizeof item.uniqueId);
    // The transmit queue owns the message copy only after returning 1; otherwise it is returned to
    // the pool here.
    if (PostToHartIpTxQueue(&item) != 1) PoolMgrFreeHartIpMsgItem(&msg);
}
