// Modbus TCP framing: the MBAP header, reassembly of frames from a TCP byte
// stream, the shape checks of function codes 3, 6 and 16, and the reply and
// exception frames. Bytes in, bytes out: no sockets and no allocation, so the
// port layer, the tests and the fuzzer all call the same code.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Sizes and offsets -----------------------------------------------------

inline constexpr size_t kMbapHeaderSize = 7;        // transaction, protocol, length, unit
inline constexpr size_t kMbMaxAdu = 260;            // the longest Modbus TCP frame
inline constexpr uint16_t kMbMinLengthField = 2;    // unit id and function code
inline constexpr uint16_t kMbMaxLengthField = 254;  // unit id and the 253-byte PDU
static_assert(kMbapHeaderSize - 1 + kMbMaxLengthField == kMbMaxAdu);

inline constexpr uint16_t kMbMaxReadRegisters = 125;
inline constexpr uint16_t kMbMaxWriteRegisters = 123;
inline constexpr size_t kMbExceptionFrameSize = 9;
inline constexpr size_t kMbWriteEchoSize = 12;
inline constexpr size_t kMbReadReplyHeaderSize = 9;  // MBAP, function code, byte count
static_assert(kMbReadReplyHeaderSize + 2 * kMbMaxReadRegisters <= kMbMaxAdu);

// Byte offsets in a frame (ADU), all fields big-endian.
enum MbAduOffset : size_t {
    MB_ADU_TRANSACTION_ID = 0,
    MB_ADU_PROTOCOL_ID = 2,
    MB_ADU_LENGTH = 4,  // bytes that follow, the unit id included
    MB_ADU_UNIT_ID = 6,
    MB_ADU_FUNCTION = 7,
    MB_ADU_ADDRESS = 8,
    MB_ADU_QUANTITY = 10,  // register quantity (3, 16) or the value (6)
    MB_ADU_BYTE_COUNT = 12,
    MB_ADU_VALUES = 13,
};

inline constexpr uint8_t MB_FUNC_READ_HOLDING_REGISTER = 3;
inline constexpr uint8_t MB_FUNC_READ_INPUT_REGISTER = 4;
inline constexpr uint8_t MB_FUNC_WRITE_REGISTER = 6;
inline constexpr uint8_t MB_FUNC_WRITE_MULTIPLE_REGISTERS = 16;
inline constexpr uint8_t MB_FUNC_REPORT_SLAVEID = 17;
inline constexpr uint8_t MB_FUNC_READWRITE_MULTIPLE_REGISTERS = 23;
inline constexpr uint8_t MB_FUNC_ERROR = 0x80;

// Modbus exception codes this server answers with.
enum MbException : uint8_t {
    MB_EX_NONE = 0x00,
    MB_EX_ILLEGAL_FUNCTION = 0x01,
    MB_EX_ILLEGAL_DATA_ADDRESS = 0x02,
    MB_EX_ILLEGAL_DATA_VALUE = 0x03,
    MB_EX_SLAVE_DEVICE_FAILURE = 0x04,
    MB_EX_SLAVE_BUSY = 0x06,
    MB_EX_GATEWAY_TARGET_FAILED = 0x0B,
};

// ---- The header ------------------------------------------------------------

struct MbapHeader {
    uint16_t transactionId;
    uint16_t protocolId;  // 0 for Modbus
    uint16_t length;      // bytes after the length field
    uint8_t unitId;
};

// Reads the header of frame (at least kMbapHeaderSize bytes).
MbapHeader MbParseHeader(const uint8_t* frame);
// A length field that a frame of at most kMbMaxAdu bytes can carry.
constexpr bool MbIsValidLengthField(uint16_t length)
{
    return length >= kMbMinLengthField && length <= kMbMaxLengthField;
}

// ---- Reassembly --------------------------------------------------------------

// One connection's frame in the making: first the 7-byte header, then exactly
// the rest its length field names, so bytes of the next frame are never read
// into this one. A length field outside 2..254 can only come from a broken or
// hostile peer, and a TCP stream cannot be resynchronised after it.
class MbapReassembler {
public:
    enum class Result {
        NEED_MORE,   // commit more bytes
        FRAME,       // Frame() holds a whole frame until Reset()
        BAD_LENGTH,  // the length field is outside 2..254; close the connection
    };

    void Reset();
    // Where the next received bytes go and how many may go there (never more
    // than the current step wants, never 0 before a frame is complete).
    uint8_t* WritePtr() { return buffer_ + received_; }
    size_t Wanted() const { return wanted_; }
    // n bytes (at most Wanted()) were written at WritePtr().
    Result Commit(size_t n);
    bool Partial() const { return received_ != 0 && !complete_; }
    bool Complete() const { return complete_; }
    const uint8_t* Frame() const { return buffer_; }
    size_t FrameLength() const { return received_; }

private:
    uint8_t buffer_[kMbMaxAdu]{};
    size_t received_ = 0;
    size_t wanted_ = kMbapHeaderSize;
    bool complete_ = false;
};

using MbFrameCallback = void (*)(void* context, const uint8_t* frame, size_t length);

struct MbapFeedResult {
    size_t frames;    // whole frames handed to the callback
    bool badLength;   // stopped at a length field outside 2..254
};

// Runs a chunk of received stream bytes through the reassembler, calling back
// once per whole frame (the frame is valid during the call only).
MbapFeedResult MbapFeed(MbapReassembler& reassembler, const uint8_t* data, size_t n,
                        MbFrameCallback callback, void* context);

// ---- Requests --------------------------------------------------------------

// The exception a request of function code 3, 6 or 16 earns by its shape
// alone: 3 needs length field 6 and 1..125 registers; 6 needs length field 6;
// 16 needs 1..123 registers, byte count 2 x quantity and a length field of
// 7 + byte count. frame holds length bytes, a whole frame. MB_EX_NONE when
// well formed; other function codes are MB_EX_ILLEGAL_FUNCTION.
MbException MbCheckRequest(const uint8_t* frame, size_t length);

// ---- Replies (out must hold kMbMaxAdu bytes) --------------------------------

// The 9-byte exception answer to request: identifiers and unit copied,
// function code | 0x80, the code. Its size.
size_t MbBuildException(const uint8_t* request, uint8_t code, uint8_t* out);
// The function code 3 answer with count registers (2 x count bytes, high byte
// first). Its size (9 + 2 x count), or 0 when count is above 125.
size_t MbBuildReadReply(const uint8_t* request, const uint8_t* registers, uint16_t count, uint8_t* out);
// The 12-byte echo that answers a function code 6 or 16 write. Its size.
size_t MbBuildWriteEcho(const uint8_t* request, uint8_t* out);
