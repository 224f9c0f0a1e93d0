// Byte streams through the MBAP reassembly, the dispatch and the request
// checks, and every accepted request through the reply and exception frames.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/bytes.h"
#include "core/pool.h"
#include "modbus/libKtoModBus/mb.h"
#include "modbus/libKtoModBus/mbframe.h"

namespace {

void Answer(ModbusRequest* request, uint8_t code)
{
    uint8_t reply[kMbMaxAdu];
    (void)MbBuildException(request->frame, code, reply);
    if (request->frame[MB_ADU_FUNCTION] == MB_FUNC_READ_HOLDING_REGISTER) {
        uint8_t registers[2 * kMbMaxReadRegisters]{};
        const uint16_t count = GetU16BE(request->frame + MB_ADU_QUANTITY);
        if (code == MB_EX_NONE && MbBuildReadReply(request->frame, registers, count, reply) == 0) __builtin_trap();
    } else {
        (void)MbBuildWriteEcho(request->frame, reply);
    }
    PoolMgrFreeMbRequestItem(&request);
}

void OnRequest(int32_t, uint8_t, ModbusRequest* request, MbRequestKind)
{
    if (request != nullptr) Answer(request, MB_EX_NONE);
}

void OnInvalid(int32_t, uint8_t, ModbusRequest* request, MbException code) { Answer(request, code); }

constexpr MbRequestSink kSink{.request = OnRequest, .invalid = OnInvalid};

void OnFrame(void*, const uint8_t* frame, size_t length)
{
    if (length < kMbapHeaderSize + 1 || length > kMbMaxAdu) __builtin_trap();
    (void)eMBTCPDispatchFrame(1, frame, length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        PoolMgrCreateMbRequestPool(8);
        vMBSetRequestSink(&kSink);
        return true;
    }();
    (void)ready;
    MbapReassembler reassembler;
    // The first byte splits the stream into two reads, as TCP may.
    const size_t split = size > 0 ? data[0] % (size + 1) : 0;
    MbapFeedResult r = MbapFeed(reassembler, data, split, OnFrame, nullptr);
    if (!r.badLength) r = MbapFeed(reassembler, data + split, size - split, OnFrame, nullptr);
    PoolStatistics stats{};
    PoolMgrGetStatistics(POOL_MODBUS_REQUEST, &stats);
    if (stats.currentlyReserved != 0) __builtin_trap();  // every frame gives its buffer back
    return 0;
}
