/*
 * Cuts a TCP byte stream into Modbus frames, checks the shape of requests and builds the answers.
 * Stream bytes go through MbapFeed, or are written straight to WritePtr() and reported with
 * Commit. A whole frame can then be checked by MbCheckRequest, and the MbBuild functions reuse its
 * header for the reply. Between calls the state lives in the reassembler alone, which has to be
 * reset after a frame before it takes more bytes.
 */
#include "modbus/libKtoModBus/mbframe.h"

#include <cstring>

#include "core/bytes.h"

MbapHeader MbParseHeader(const uint8_t* frame)
{
    return MbapHeader{
        .transactionId = GetU16BE(frame + MB_ADU_TRANSACTION_ID),
        .protocolId = GetU16BE(frame + MB_ADU_PROTOCOL_ID),
        .length = GetU16BE(frame + MB_ADU_LENGTH),
        .unitId = frame[MB_ADU_UNIT_ID],
    };
}

// ---- Reassembly --------------------------------------------------------------

void MbapReassembler::Reset()
{
    received_ = 0;
    wanted_ = kMbapHeaderSize;
    complete_ = false;
}

// Works in two steps: once exactly 7 bytes are in, the length field sets how many more are wanted.
// A length field of 6 asks for 5 more bytes, 12 in total. After a bad length field wanted_ stays
// 0, so further commits keep answering BAD_LENGTH until Reset().
MbapReassembler::Result MbapReassembler::Commit(size_t n)
{
    if (complete_ || n > wanted_) return Result::BAD_LENGTH;  // caller broke the contract
    received_ += n;
    wanted_ -= n;
    if (wanted_ != 0) return Result::NEED_MORE;
    if (received_ == kMbapHeaderSize) {
        const uint16_t length = GetU16BE(buffer_ + MB_ADU_LENGTH);
        if (!MbIsValidLengthField(length)) return Result::BAD_LENGTH;
        // The unit id was part of the header.
        wanted_ = static_cast<size_t>(length) - 1;
        if (wanted_ != 0) return Result::NEED_MORE;
    }
    complete_ = true;
    return Result::FRAME;
}

MbapFeedResult MbapFeed(MbapReassembler& reassembler, const uint8_t* data, size_t n,
                        MbFrameCallback callback, void* context)
{
    MbapFeedResult result{0, false};
    while (n > 0) {
        // A complete frame wants 0 bytes, so without this reset take would be 0 and Commit would
        // answer BAD_LENGTH.
        if (reassembler.Complete()) reassembler.Reset();
        const size_t take = n < reassembler.Wanted() ? n : reassembler.Wanted();
        std::memcpy(reassembler.WritePtr(), data, take);
        data += take;
        n -= take;
        const MbapReassembler::Result r = reassembler.Commit(take);
        if (r == MbapReassembler::Result::BAD_LENGTH) {
            // The rest of the chunk is dropped, while result.frames still counts the frames
            // delivered before it.
            result.badLength = true;
            return result;
        }
        if (r == MbapReassembler::Result::FRAME) {
            ++result.frames;
            if (callback != nullptr) callback(context, reassembler.Frame(), reassembler.FrameLength());
            reassembler.Reset();
        }
    }
    return result;
}

// ---- Requests --------------------------------------------------------------

MbException MbCheckRequest(const uint8_t* frame, size_t length)
{
    // At least 8 bytes must be there before the function code at offset 7 may be read.
    if (length < kMbapHeaderSize + 1 || length > kMbMaxAdu) return MB_EX_ILLEGAL_DATA_VALUE;
    const MbapHeader header = MbParseHeader(frame);
    // Reassembly guarantees this; a caller with other bytes gets a refusal, not a misread.
    if (static_cast<size_t>(header.length) + kMbapHeaderSize - 1 != length) return MB_EX_ILLEGAL_DATA_VALUE;
    switch (frame[MB_ADU_FUNCTION]) {
    case MB_FUNC_READ_HOLDING_REGISTER: {
        // Together with the length check above this means 12 bytes, so the quantity at offsets 10
        // and 11 lies inside the frame.
        if (header.length != 6) return MB_EX_ILLEGAL_DATA_VALUE;
        const uint16_t quantity = GetU16BE(frame + MB_ADU_QUANTITY);
        if (quantity < 1 || quantity > kMbMaxReadRegisters) return MB_EX_ILLEGAL_DATA_VALUE;
        return MB_EX_NONE;
    }
    case MB_FUNC_WRITE_REGISTER:
        return header.length == 6 ? MB_EX_NONE : MB_EX_ILLEGAL_DATA_VALUE;
    case MB_FUNC_WRITE_MULTIPLE_REGISTERS: {
        // The byte count at offset 12 needs a 13-byte frame, hence a length field of at least 7.
        // Writing two registers takes byte count 4, length field 11 and 17 bytes in all.
        if (header.length < 7) return MB_EX_ILLEGAL_DATA_VALUE;
        const uint16_t quantity = GetU16BE(frame + MB_ADU_QUANTITY);
        if (quantity < 1 || quantity > kMbMaxWriteRegisters) return MB_EX_ILLEGAL_DATA_VALUE;
        const uint8_t byteCount = frame[MB_ADU_BYTE_COUNT];
        if (byteCount != 2 * quantity) return MB_EX_ILLEGAL_DATA_VALUE;
        if (header.length != 7u + byteCount) return MB_EX_ILLEGAL_DATA_VALUE;
        return MB_EX_NONE;
    }
    default:
        return MB_EX_ILLEGAL_FUNCTION;
    }
}

// ---- Replies ---------------------------------------------------------------

namespace {

// Transaction and protocol identifiers, the length field, unit id and function code.
void PutReplyHeader(const uint8_t* request, uint16_t length, uint8_t function, uint8_t* out)
{
    std::memcpy(out, request, MB_ADU_LENGTH);
    PutU16BE(out + MB_ADU_LENGTH, length);
    out[MB_ADU_UNIT_ID] = request[MB_ADU_UNIT_ID];
    out[MB_ADU_FUNCTION] = function;
}

}  // namespace

size_t MbBuildException(const uint8_t* request, uint8_t code, uint8_t* out)
{
    // The 3 counts unit id, function code and exception code. A failed function code 3 is answered
    // as 0x83.
    PutReplyHeader(request, 3, static_cast<uint8_t>(request[MB_ADU_FUNCTION] | MB_FUNC_ERROR), out);
    out[8] = code;
    return kMbExceptionFrameSize;
}

size_t MbBuildReadReply(const uint8_t* request, const uint8_t* registers, uint16_t count, uint8_t* out)
{
    if (count > kMbMaxReadRegisters) return 0;
    const size_t byteCount = 2u * count;
    // The 3 extra bytes are unit id, function code and byte count. 125 registers give 250 data
    // bytes, length field 253 and a frame of 259 bytes.
    PutReplyHeader(request, static_cast<uint16_t>(byteCount + 3), request[MB_ADU_FUNCTION], out);
    out[8] = static_cast<uint8_t>(byteCount);
    if (byteCount != 0) std::memcpy(out + kMbReadReplyHeaderSize, registers, byteCount);
    return kMbReadReplyHeaderSize + byteCount;
}

size_t MbBuildWriteEcho(const uint8_t* request, uint8_t* out)
{
    PutReplyHeader(request, 6, request[MB_ADU_FUNCTION], out);
    // Four bytes cover the address and the quantity or value after it; the register values of a
    // function code 16 request are not echoed.
    std::memcpy(out + MB_ADU_ADDRESS, request + MB_ADU_ADDRESS, 4);
    return kMbWriteEchoSize;
}
