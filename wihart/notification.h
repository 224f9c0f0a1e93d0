// The notification stream of the network manager, as a pure codec: text of
// the TCP stream in, NotificationItems, health reports and a manager-reset
// flag out. No socket, no thread, no lock: the channel (wihart/lnm_channel.h)
// feeds it and turns its output into the ring, the wake signal and the QoS
// queue.
//
// Elements start with the exact texts "<data>\n", "<event>\n" and
// "<stdMoteReport>\n" and end at the first matching closing text with its
// newline. Within one feed all data elements are handled before all events,
// and all events before all health reports, whatever their order in the text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/bytes.h"

inline constexpr size_t kNotificationResponseSize = 255;
inline constexpr size_t kNotificationStreamSize = 2800;   // 2799 characters and a terminator
inline constexpr size_t kNotificationElementMax = 699;    // longest element, in characters
inline constexpr size_t kNotificationChunkSize = 300;     // one socket read
inline constexpr int kNotificationRingCapacity = 200;

// Index into DnmEventNames; -1 for none or an empty ring slot.
enum NotificationKind : int32_t {
    NOTIFICATION_NONE = -1,
    NOTIFICATION_DATA = 0,                    // HART response or burst message
    NOTIFICATION_NET_MOTE_LIVE = 1,           // device joined
    NOTIFICATION_NET_MOTE_DISCONNECT = 2,     // device lost
    NOTIFICATION_MOTE_DOWN = 3,               // device lost
    NOTIFICATION_SYS_MANUAL_MOTE_DELETE = 4,  // dropped by the reader
    NOTIFICATION_SYS_MANUAL_MOTE_RESET = 5,   // dropped by the reader
    NOTIFICATION_SYS_CONFIG_CHANGE = 6,       // dropped by the reader
    NOTIFICATION_NET_MOTE_UNKNOWN = 7,        // dropped by the reader
    NOTIFICATION_NET_PACKET_SENT = 8,         // the manager sent a packet to the mote
    NOTIFICATION_SYS_CMD_FINISH = 9,          // a manager exchange finished
    NOTIFICATION_NET_PIPE_ON = 10,            // fast pipe on
    NOTIFICATION_NET_PIPE_OFF = 11,           // fast pipe off
};

inline constexpr std::array<std::string_view, 12> DnmEventNames{
    "data",          "netMoteLive",       "netMoteDisconnect", "moteDown",
    "sysManualMoteDelete", "sysManualMoteReset", "sysConfigChange", "netMoteUnknown",
    "netPacketSent", "sysCmdFinish",      "netPipeOn",         "netPipeOff",
};

// One data block or event. For data, response holds the payload's two leading
// status bytes and ONE command block: u16 command (big-endian), u8 byte count,
// that many bytes (response code first, then the data).
struct NotificationItem {
    int32_t kind;                      // NotificationKind
    char macAddress[kMacTextSize];     // terminated, zero-filled
    uint8_t response[kNotificationResponseSize];
    uint32_t length;                   // bytes in response
    uint32_t callbackId;               // 0: an unsolicited (burst) message
    uint32_t moteId;
};

// What the codec hands out, in stream-pass order.
class NotificationSink {
public:
    virtual ~NotificationSink() = default;
    virtual void OnNotificationItem(const NotificationItem& item) = 0;
    // Once per data element parsed (the QoS count and the Rx wake-up), after
    // its items, also when it gave none.
    virtual void OnDataElement() = 0;
    // Once per event element parsed, after its item if it gave one.
    virtual void OnEventElement() = 0;
    // A complete health report element of at most 699 characters.
    virtual void OnHealthReport(const char* element, size_t length) = 0;
    virtual void OnMicFailure() = 0;  // a "netMoteInvalidMIC" event
};

// Why an element was dropped; counted per stream.
enum NotificationDropReason : int {
    NOTIFICATION_DROP_OVERSIZE = 0,     // 700 characters or more
    NOTIFICATION_DROP_UNPARSABLE = 1,   // not XML, or not the element its marker says
    NOTIFICATION_DROP_BAD_PAYLOAD = 2,  // odd length, not hex, or over 255 bytes
    NOTIFICATION_DROP_BAD_BLOCK = 3,    // a command block running past the payload
    NOTIFICATION_DROP_BAD_MAC = 4,      // not eight two-digit hex groups joined by "-"
    NOTIFICATION_DROP_OVERFLOW = 5,     // an element that never closed filled the stream
    kNumNotificationDropReasons,
};

// The text received and not yet cut. Owned by the one reader of a stream;
// zero-initialise, or reset with NotificationStreamReset.
struct NotificationStream {
    char text[kNotificationStreamSize];
    size_t length;
    // The last characters of the previous feed, so that "</dustnet>" split
    // over two reads is still seen.
    char tail[16];
    size_t tailLength;
    uint32_t drops[kNumNotificationDropReasons];
};

void NotificationStreamReset(NotificationStream* stream);  // a new session: text and tail dropped

struct NotificationFeedResult {
    bool managerReset;  // "</dustnet>" was seen; the text after it and the stream were dropped
    uint32_t elements;  // complete elements cut (dropped ones included)
};

// Appends bytes to the stream and cuts every complete element out of it.
// Text outside elements is dropped as soon as it cannot be part of one, so
// the stream never fills up with it. Text before a "</dustnet>" is still cut.
NotificationFeedResult NotificationStreamFeed(NotificationStream* stream, const char* bytes, size_t n,
                                              NotificationSink& sink);

// Decodes one complete element (the text from its opening marker to its
// closing newline) into the sink. 1 handled, 0 dropped (logged, counted).
int ParseNotificationElement(NotificationStream* stream, const char* element, size_t length,
                             NotificationSink& sink);

// Number of whole command blocks in a decoded payload (after its two leading
// bytes); a block that runs past the payload ends the count.
int CountHartCommandsInPayload(const uint8_t* payload, size_t length);

// True for exactly eight two-digit hex groups joined by "-".
bool IsValidMoteMac(std::string_view mac);

// ---- The ring the reader fills and the WiHart Rx thread empties ------------

// Guarded by its owner's mutex; these functions take no lock.
struct NotificationContainer {
    int32_t count;
    int32_t capacity;
    int32_t writeIndex;
    int32_t readIndex;
    NotificationItem items[kNotificationRingCapacity];
};

void NotificationContainerInit(NotificationContainer* ring);  // empty, every slot kind -1
// 1 added, 0 dropped because 200 items are held.
int NotificationContainerAdd(NotificationContainer* ring, const NotificationItem& item);
// 1 and the oldest item (its slot cleared to kind -1), or 0 when empty.
int NotificationContainerTake(NotificationContainer* ring, NotificationItem* out);
