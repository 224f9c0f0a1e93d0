// The notification stream codec over arbitrary manager text. The first byte
// picks the read sizes the input is cut into, so element and marker splits
// across reads are explored too.
#include <cstdlib>
#include <cstring>

#include "wihart/notification.h"

namespace {

class CheckingSink : public NotificationSink {
public:
    void OnNotificationItem(const NotificationItem& item) override
    {
        if (item.length > kNotificationResponseSize) std::abort();
        if (item.macAddress[kMacTextSize - 1] != '\0') std::abort();
        if (item.kind < NOTIFICATION_DATA || item.kind > NOTIFICATION_NET_PIPE_OFF) std::abort();
        if (item.kind == NOTIFICATION_DATA && item.length != 5u + item.response[4]) std::abort();
    }
    void OnDataElement() override {}
    void OnEventElement() override {}
    void OnHealthReport(const char* element, size_t length) override
    {
        if (length > kNotificationElementMax) std::abort();
        volatile char last = element[length - 1];
        (void)last;
    }
    void OnMicFailure() override {}
};

NotificationStream g_stream;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const size_t step = 1 + data[0] % kNotificationChunkSize;
    NotificationStreamReset(&g_stream);
    CheckingSink sink;
    const char* text = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;
    while (left > 0) {
        const size_t n = left < step ? left : step;
        // Each read in a buffer of its own size, so reads past it are caught.
        char* chunk = static_cast<char*>(std::malloc(n));
        std::memcpy(chunk, text, n);
        NotificationStreamFeed(&g_stream, chunk, n, sink);
        std::free(chunk);
        if (g_stream.length >= kNotificationStreamSize) std::abort();
        text += n;
        left -= n;
    }
    return 0;
}
