// The records exchanged with the board supervisor over generic netlink, as
// pure encoders and decoders: bytes in, records out, every length checked
// against what was received. All multi-byte fields are in host order.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr const char* kKvbRequestFamily = "QDN_GENL_REQ";
inline constexpr const char* kKvbEventFamily = "QDN_GENL_MC";
inline constexpr const char* kKvbStatusGroup = "mcgrpKvbStatus";
inline constexpr uint8_t kKvbGenlCommand = 1;
inline constexpr uint8_t kKvbGenlVersion = 1;
inline constexpr int kKvbAttribute = 0;

// The record starts behind the netlink header (16), the generic header (4)
// and the attribute header (4).
inline constexpr size_t kKvbRecordOffset = 24;
inline constexpr size_t kKvbRecordHeaderSize = 8;
inline constexpr size_t kKvbMaxRequestData = 256;
inline constexpr size_t kKvbMaxReplyData = 264;
// The attribute carries two bytes of 0 behind the request data.
inline constexpr size_t kKvbRequestTail = 2;
inline constexpr size_t kKvbMaxRequestRecord = kKvbRecordHeaderSize + kKvbMaxRequestData + kKvbRequestTail;
inline constexpr size_t kKvbMaxReplyRecord = kKvbRecordHeaderSize + kKvbMaxReplyData;
inline constexpr uint8_t kKvbRecordMark = 0x88;
inline constexpr uint8_t kKvbRequestKind = 0;
inline constexpr uint8_t kKvbReplyKind = 1;

enum KvbCommand : uint16_t {
    KVB_CMD_POWER = 1,   // u32 power value -> u32
    KVB_CMD_2 = 2,       // 32 bytes -> u32; nothing in the system relies on it
    KVB_CMD_STATUS = 3,  // status block -> status block
    KVB_CMD_4 = 4,       // 128 bytes -> u32; nothing in the system relies on it
    KVB_CMD_LEDS = 8,    // LED 1, LED 2, six 0xFF -> u32
};

// Results of the exchange and of the event subscription.
enum KvbResult : int {
    KVB_OK = 0,
    KVB_ERR_RESOURCE = 1280,       // no socket, message or header; nothing received
    KVB_ERR_BUFFER_SIZE = 1281,    // the socket's buffer sizes could not be set
    KVB_ERR_CONNECT = 1282,        // no connection
    KVB_ERR_FAMILY = 1283,         // "QDN_GENL_REQ" not registered
    KVB_ERR_TOO_LONG = 1285,       // request data above 256 bytes
    KVB_ERR_INVALID_REPLY = 4103,  // not a valid reply to this command
};

inline constexpr size_t kKvbStatusBlockSize = 68;
inline constexpr size_t kKvbEventSize = 84;
inline constexpr size_t kKvbEventStatusOffset = 16;
inline constexpr size_t kKvbLedDataSize = 8;
inline constexpr uint16_t kKvbEventStatus = 1;
inline constexpr uint32_t kKvbStatusRequestMark = 2;  // first u32 of a status request
inline constexpr uint8_t kKvbLedUnchanged = 0xFF;

// The interpreted fields of the supervisor's 68-byte status block.
struct KvbStatusBlock {
    uint32_t buttonEdgeCount;   // bytes 16-19
    uint32_t p1Millivolts;      // bytes 32-35
    uint32_t p2Millivolts;      // bytes 36-39
    int32_t temperature;        // bytes 40-43, thousandths of a degree
    int32_t mSecButtonPush;     // bytes 48-51, negative while the button is held
};

struct KvbEvent {
    uint16_t type;              // bytes 0-1, 1 status
    KvbStatusBlock status;      // bytes 16-83
};

struct KvbReply {
    uint16_t status;            // 0 success, else the supervisor's function code
    uint16_t length;            // data bytes taken, at most 264
    uint8_t data[kKvbMaxReplyData];
};

void DecodeKvbStatusBlock(const uint8_t* bytes, KvbStatusBlock* out);      // 68 bytes
void EncodeKvbStatusBlock(const KvbStatusBlock& block, uint8_t* bytes);    // 68 bytes, the rest 0
void DecodeKvbEvent(const uint8_t* bytes, KvbEvent* out);                  // 84 bytes
void EncodeKvbEvent(const KvbEvent& event, uint8_t* bytes);                // 84 bytes, the rest 0

// The request record (the attribute's payload): header, data and the 2-byte
// tail; the attribute length is its size. 0 when length exceeds 256 bytes or
// the record does not fit capacity.
size_t EncodeKvbRequestRecord(uint16_t command, const uint8_t* data, uint16_t length, uint8_t* out,
                              size_t capacity);
// A reply record for the stand-in and tests; 0 when it does not fit capacity.
size_t EncodeKvbReplyRecord(uint16_t command, uint16_t status, const uint8_t* data, uint16_t length,
                            uint8_t* out, size_t capacity);

// One received netlink message holding a reply to command with sequence
// number seq. KVB_OK with out filled (status always, data only with status
// 0), or KVB_ERR_INVALID_REPLY for anything else: short or truncated
// messages, netlink error messages, a wrong record, command or sequence.
int DecodeKvbReplyMessage(const uint8_t* message, size_t received, uint16_t command, uint32_t seq,
                          KvbReply* out);
// One received event message; false (nothing received) when it is shorter
// than its header and the 84-byte event or its header claims more than came.
bool DecodeKvbEventMessage(const uint8_t* message, size_t received, KvbEvent* out);
// One request message, for the stand-in supervisor: true with the command,
// the sequence number and the data (at most 256 bytes) when the message is a
// whole generic netlink request.
struct KvbRequest {
    uint16_t command;
    uint16_t length;
    uint32_t seq;
    uint8_t data[kKvbMaxRequestData];
};
bool DecodeKvbRequestMessage(const uint8_t* message, size_t received, KvbRequest* out);
