/*
 * Converts between the supervisor's byte records and plain structs, keeping no state, so each
 * result depends on the arguments alone. Requests and replies sit in the first attribute of a
 * netlink message, and AttributePayload checks that envelope before their decoders look at the
 * record. Events get a simpler check against their fixed size. The status block and event
 * converters take no length, so their callers must supply enough bytes.
 */
#include "board/supervisor/kvb_codec.h"

#include <algorithm>
#include <cstring>

#include "core/bytes.h"

namespace {

// Offsets of the netlink, generic netlink and attribute headers.
constexpr size_t kNlmsgLen = 0;
constexpr size_t kNlmsgType = 4;
constexpr size_t kNlmsgSeq = 8;
constexpr size_t kGenlCmd = 16;
constexpr size_t kNlaLen = 20;
constexpr size_t kNlaType = 22;
constexpr size_t kAttributeHeaderSize = 4;
constexpr size_t kAttributeOffset = 20;
// Netlink's own message types (no-op, error, done, overrun) lie below this.
constexpr uint16_t kFirstFamilyType = 0x10;
// The top two bits of an attribute type are netlink flags, not part of its number.
constexpr uint16_t kNlaTypeMask = 0x3FFF;

// These count from the start of the status block; in an event the block begins at 16, so the edge
// count lies at event byte 32.
constexpr size_t kEdgeCountAt = 16;
constexpr size_t kP1At = 32;
constexpr size_t kP2At = 36;
constexpr size_t kTemperatureAt = 40;
constexpr size_t kButtonPushAt = 48;
static_assert(kButtonPushAt + 4 <= kKvbStatusBlockSize);
static_assert(kKvbEventStatusOffset + kKvbStatusBlockSize == kKvbEventSize);
static_assert(kAttributeOffset + kAttributeHeaderSize == kKvbRecordOffset);
static_assert(kKvbMaxRequestRecord == 266 && kKvbMaxReplyRecord == 272);

// The attribute's payload size, when the message is whole and its first
// attribute lies inside it; 0 otherwise.
size_t AttributePayload(const uint8_t* message, size_t received, size_t minimum)
{
    if (received < kKvbRecordOffset) return 0;
    const uint32_t length = GetU32Host(message + kNlmsgLen);
    // With a minimum of 8 the header must claim at least 24 + 8 = 32 bytes, and no more than came.
    // This also keeps the subtraction below from wrapping.
    if (length < kKvbRecordOffset + minimum || length > received) return 0;
    if (GetU16Host(message + kNlmsgType) < kFirstFamilyType) return 0;
    const uint16_t attribute = GetU16Host(message + kNlaLen);
    if (attribute < kAttributeHeaderSize + minimum || attribute > length - kAttributeOffset) return 0;
    // Both callers ask for at least 8 bytes, so 0 can only mean a refused message.
    return attribute - kAttributeHeaderSize;
}

}  // namespace

void DecodeKvbStatusBlock(const uint8_t* bytes, KvbStatusBlock* out)
{
    out->buttonEdgeCount = GetU32Host(bytes + kEdgeCountAt);
    out->p1Millivolts = GetU32Host(bytes + kP1At);
    out->p2Millivolts = GetU32Host(bytes + kP2At);
    // Signed fields travel as the same 32 bits: 0xFFFFFFFF decodes to -1.
    out->temperature = static_cast<int32_t>(GetU32Host(bytes + kTemperatureAt));
    out->mSecButtonPush = static_cast<int32_t>(GetU32Host(bytes + kButtonPushAt));
}

void EncodeKvbStatusBlock(const KvbStatusBlock& block, uint8_t* bytes)
{
    std::memset(bytes, 0, kKvbStatusBlockSize);
    PutU32Host(bytes + kEdgeCountAt, block.buttonEdgeCount);
    PutU32Host(bytes + kP1At, block.p1Millivolts);
    PutU32Host(bytes + kP2At, block.p2Millivolts);
    PutU32Host(bytes + kTemperatureAt, static_cast<uint32_t>(block.temperature));
    PutU32Host(bytes + kButtonPushAt, static_cast<uint32_t>(block.mSecButtonPush));
}

void DecodeKvbEvent(const uint8_t* bytes, KvbEvent* out)
{
    out->type = GetU16Host(bytes);
    DecodeKvbStatusBlock(bytes + kKvbEventStatusOffset, &out->status);
}

void EncodeKvbEvent(const KvbEvent& event, uint8_t* bytes)
{
    // Only the 16 bytes before the block are cleared here; the block encoder clears its own 68.
    std::memset(bytes, 0, kKvbEventStatusOffset);
    PutU16Host(bytes, event.type);
    EncodeKvbStatusBlock(event.status, bytes + kKvbEventStatusOffset);
}

size_t EncodeKvbRequestRecord(uint16_t command, const uint8_t* data, uint16_t length, uint8_t* out,
                              size_t capacity)
{
    // The sum is a size_t, so even a length of 65535 gives 65545 without wrapping and is then
    // refused.
    const size_t size = kKvbRecordHeaderSize + length + kKvbRequestTail;
    if (length > kKvbMaxRequestData || size > capacity || (length > 0 && data == nullptr)) return 0;
    // Clearing first leaves header bytes 6 and 7 and the two tail bytes at 0.
    std::memset(out, 0, size);
    out[0] = kKvbRequestKind;
    out[1] = kKvbRecordMark;
    PutU16Host(out + 2, command);
    PutU16Host(out + 4, length);
    if (length > 0) std::memcpy(out + kKvbRecordHeaderSize, data, length);
    return size;
}

size_t EncodeKvbReplyRecord(uint16_t command, uint16_t status, const uint8_t* data, uint16_t length,
                            uint8_t* out, size_t capacity)
{
    // A reply has no tail, and its length stands at byte 6, behind the status, where a request has
    // it at byte 4.
    const size_t size = kKvbRecordHeaderSize + length;
    if (size > capacity || (length > 0 && data == nullptr)) return 0;
    out[0] = kKvbReplyKind;
    out[1] = kKvbRecordMark;
    PutU16Host(out + 2, command);
    PutU16Host(out + 4, status);
    PutU16Host(out + 6, length);
    if (length > 0) std::memcpy(out + kKvbRecordHeaderSize, data, length);
    return size;
}

int DecodeKvbReplyMessage(const uint8_t* message, size_t received, uint16_t command, uint32_t seq,
                          KvbReply* out)
{
    const size_t payload = AttributePayload(message, received, kKvbRecordHeaderSize);
    if (payload == 0 || GetU32Host(message + kNlmsgSeq) != seq) return KVB_ERR_INVALID_REPLY;
    const uint8_t* record = message + kKvbRecordOffset;
    if (record[0] != kKvbReplyKind || record[1] != kKvbRecordMark || GetU16Host(record + 2) != command)
        return KVB_ERR_INVALID_REPLY;
    out->status = GetU16Host(record + 4);
    out->length = 0;
    const size_t declared = GetU16Host(record + 6);
    if (out->status == 0 && declared != 0) {
        // Takes the smallest of what is declared, present and storable: 264 declared in a 108-byte
        // payload gives 100. A short reply is thus no error here, and callers must check the
        // length they need.
        const size_t taken = std::min({declared, payload - kKvbRecordHeaderSize, kKvbMaxReplyData});
        std::memcpy(out->data, record + kKvbRecordHeaderSize, taken);
        out->length = static_cast<uint16_t>(taken);
    }
    return KVB_OK;
}

bool DecodeKvbEventMessage(const uint8_t* message, size_t received, KvbEvent* out)
{
    // At least 24 + 84 = 108 bytes are needed. Only sizes are judged here; checking the sender is
    // the caller's part.
    if (received < kKvbRecordOffset + kKvbEventSize) return false;
    const uint32_t length = GetU32Host(message + kNlmsgLen);
    if (length < kKvbRecordOffset + kKvbEventSize || length > received) return false;
    DecodeKvbEvent(message + kKvbRecordOffset, out);
    return true;
}

bool DecodeKvbRequestMessage(const uint8_t* message, size_t received, KvbRequest* out)
{
    const size_t payload = AttributePayload(message, received, kKvbRecordHeaderSize);
    if (payload == 0 || message[kGenlCmd] != kKvbGenlCommand) return false;
    if ((GetU16Host(message + kNlaType) & kNlaTypeMask) != kKvbAttribute) return false;
    const uint8_t* record = message + kKvbRecordOffset;
    if (record[0] != kKvbRequestKind || record[1] != kKvbRecordMark) return false;
    const uint16_t length = GetU16Host(record + 4);
    // Unlike a reply, a request declaring more data than it carries is refused, not cut. The tail
    // is not required: 8 data bytes need a payload of 16, though the encoder makes 18.
    if (length > kKvbMaxRequestData || kKvbRecordHeaderSize + length > payload) return false;
    out->command = GetU16Host(record + 2);
    out->length = length;
    out->seq = GetU32Host(message + kNlmsgSeq);
    std::memcpy(out->data, record + kKvbRecordHeaderSize, length);
    return true;
}
