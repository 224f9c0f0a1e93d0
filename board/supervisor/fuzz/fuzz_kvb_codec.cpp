// Received supervisor messages through the decoders, on an exact-size copy so
// any read past what came is caught: the reply check against a command and
// sequence chosen by the input's first bytes, with a status reply's block
// decoded as KvbGetStatus does; the multicast event decode and the
// push-button decision on what it gave; and the stand-in's request decode.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "board/push_button.h"
#include "board/supervisor/kvb_codec.h"

namespace {

// The decision the button thread takes on one event: a reset only for a new
// press held long enough, and the edge count moves only then.
void CheckButtonDecision(const KvbEvent& event, uint32_t startCount)
{
    uint32_t last = startCount;
    const ButtonAction action = DecideButtonEvent(event, &last);
    const bool reset = event.type == kKvbEventStatus && event.status.buttonEdgeCount > startCount &&
                       event.status.mSecButtonPush > kFactoryResetPressMs;
    if ((action == ButtonAction::FactoryReset) != reset) __builtin_trap();
    if (last != (reset ? event.status.buttonEdgeCount : startCount)) __builtin_trap();
    if (action == ButtonAction::UnknownEvent && event.type == kKvbEventStatus) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) return 0;
    const uint16_t command = static_cast<uint16_t>(data[0] | (data[1] << 8));
    const uint32_t seq = data[2];
    const std::vector<uint8_t> message(data + 3, data + size);
    KvbReply reply{};
    if (DecodeKvbReplyMessage(message.data(), message.size(), command, seq, &reply) == KVB_OK) {
        if (reply.length > kKvbMaxReplyData) __builtin_trap();
        if (reply.status == 0 && reply.length == kKvbStatusBlockSize) {
            // Only the bytes the reply took, so the block decode may not read past them.
            const std::vector<uint8_t> block(reply.data, reply.data + reply.length);
            KvbEvent status{.type = kKvbEventStatus, .status = {}};
            DecodeKvbStatusBlock(block.data(), &status.status);
            CheckButtonDecision(status, seq);
        }
    }
    KvbEvent event{};
    if (DecodeKvbEventMessage(message.data(), message.size(), &event)) CheckButtonDecision(event, seq);
    KvbRequest request{};
    if (DecodeKvbRequestMessage(message.data(), message.size(), &request) && request.length > kKvbMaxRequestData)
        __builtin_trap();
    return 0;
}
