// Received supervisor messages through the decoders, on an exact-size copy so
// any read past what came is caught: the reply check against a command and
// sequence chosen by the input's first bytes, the event decode, and the
// stand-in's request decode.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "board/supervisor/kvb_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) return 0;
    const uint16_t command = static_cast<uint16_t>(data[0] | (data[1] << 8));
    const uint32_t seq = data[2];
    const std::vector<uint8_t> message(data + 3, data + size);
    KvbReply reply{};
    if (DecodeKvbReplyMessage(message.data(), message.size(), command, seq, &reply) == KVB_OK &&
        reply.length > kKvbMaxReplyData)
        __builtin_trap();
    KvbEvent event{};
    DecodeKvbEventMessage(message.data(), message.size(), &event);
    KvbRequest request{};
    if (DecodeKvbRequestMessage(message.data(), message.size(), &request) && request.length > kKvbMaxRequestData)
        __builtin_trap();
    return 0;
}
