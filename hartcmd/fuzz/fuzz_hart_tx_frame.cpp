// Request data from hosts (raw forwards, command 77 wrappers) through the
// frame writer. Input: command (2 bytes, big-endian), raw-forward flag (1),
// then the request data area.
#include <cstdlib>
#include <cstring>

#include "core/bytes.h"
#include "hartcmd/hart_tx_cmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint16_t command = GetU16BE(data);
    const uint32_t rawForward = data[2] & 1;
    const size_t requestSize = size - 3 < kHartTxRequestDataSize ? size - 3 : kHartTxRequestDataSize;
    // A request exactly as long as the input, so reads past it are caught.
    uint8_t* request = static_cast<uint8_t*>(std::malloc(requestSize ? requestSize : 1));
    if (requestSize) std::memcpy(request, data + 3, requestSize);

    HartTxFrameBuffer frame;
    uint16_t length = 0;
    const int result = BuildHartTxFrame(command, rawForward, {request, requestSize}, frame, &length);
    if (result == 0) {
        // A frame that is built always agrees with its own byte count.
        if (length < kHartTxFrameHeaderSize || length > kHartTxFrameSize) std::abort();
        if (frame[kHartTxCountPosition] != length - kHartTxFrameHeaderSize) std::abort();
        if (GetU16BE(&frame[2]) != command) std::abort();
        (void)HartTxFrameCarriesJoinKey(frame.data(), length);
    } else if (result != HART_TX_REFUSED) {
        std::abort();
    }
    std::free(request);
    return 0;
}
