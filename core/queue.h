// Bounded queues of request items between threads, and the item, client,
// flag and result vocabularies that every subsystem shares.
//
// A Queue is a 250-slot ring owned by its consuming thread; producers copy a
// QueueItem in by value, the consumer copies it out. Every operation takes the
// address of the owner's queue pointer and refuses (answers 0) while that
// pointer is none, so a group that failed to start, or has been shut down,
// refuses posts instead of crashing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/os.h"

// ---- Requesters ------------------------------------------------------------

// Values of QueueItem::clientId. HART-IP sessions use the ids from
// HARTIP_CLIENT_MIN up to HARTIP_CLIENT_MAX, exclusive.
enum QueueClientId : uint32_t {
    QUEUE_CLIENT_MODBUS = 1,      // Modbus server; answer to the Modbus Tx queue
    QUEUE_CLIENT_UNIT_TEST = 2,   // built-in self-tests
    QUEUE_CLIENT_PERIODIC = 5,    // device handshaking and refresh
    QUEUE_CLIENT_SOCKET_CMD = 6,  // socket commands and IO schedule
    HARTIP_CLIENT_MIN = 10,       // first HART-IP session id
    HARTIP_CLIENT_MAX = 3010,     // one past the last HART-IP session id
};

constexpr bool IsHartIpClient(uint32_t clientId)
{
    return clientId >= HARTIP_CLIENT_MIN && clientId < HARTIP_CLIENT_MAX;
}

// ---- How a finished request goes back to its client -------------------------

enum QueueItemFlag : uint16_t {
    QUEUE_FLAG_REPORT_FAILURE = 1,          // an unsendable request returns with its failure status
    QUEUE_FLAG_REPORT_TIMEOUT = 2,          // a Tx stack time-out returns with QUEUE_WIHART_TIMEOUT
    QUEUE_FLAG_COMPLETE_NO_DATA = 4,        // an answer returns with status 0 and no data
    QUEUE_FLAG_COMPLETE_WITH_RESPONSE = 8,  // an answer returns with a copy of the response
    QUEUE_FLAG_PASS_DELAYED_RESPONSE = 16,  // delayed-response codes 33..36 go to the client
};

inline constexpr uint16_t kModbusRequestFlags =
    QUEUE_FLAG_REPORT_FAILURE | QUEUE_FLAG_REPORT_TIMEOUT | QUEUE_FLAG_COMPLETE_NO_DATA;
inline constexpr uint16_t kHartIpRequestFlags =
    QUEUE_FLAG_REPORT_FAILURE | QUEUE_FLAG_REPORT_TIMEOUT | QUEUE_FLAG_COMPLETE_WITH_RESPONSE;

// ---- Result codes ----------------------------------------------------------

enum QueueStatus : uint32_t {
    QUEUE_WIHART_SUCCESS = 0,
    QUEUE_STATUS_READ_SUCCESS = 1,
    QUEUE_STATUS_WRITE_SUCCESS = 2,
    QUEUE_WIHART_TIMEOUT = 3,
    QUEUE_WIHART_TX_FAILURE = 4,
    QUEUE_DUPLICATE_ON_QUEUE = 5,
    QUEUE_DUPLICATE_ON_TX_STACK = 6,
    QUEUE_BAD_MESSAGE_FORMAT = 7,
    QUEUE_STATUS_DATA_STALE = 8,
    QUEUE_STATUS_MOTE_NOT_LIVE = 9,
    QUEUE_STATUS_DIRECT_READ = 10,
    QUEUE_STATUS_DIRECT_WRITE = 11,
    QUEUE_STATUS_ILLEGAL_DATA_ADDRESS = 12,
    QUEUE_STATUS_ILLEGAL_DATA_VALUE = 13,
    QUEUE_STATUS_ALREADY_ON_STACK = 14,
    QUEUE_STATUS_SEND_FAILURE = 15,
    QUEUE_STATUS_STACK_FULL = 16,
    QUEUE_STATUS_POOL_FULL = 17,
    QUEUE_BUMP_PRIORITY = 18,
    QUEUE_STATUS_GW_CMD_NOT_SUPPORTED = 19,
    QUEUE_STATUS_PDU_CHECK_BYTE_FAIL = 20,
    QUEUE_STATUS_POLLING_WITH_NON_CMD0 = 21,
    QUEUE_STATUS_PDU_BYTES_SHORT = 22,
    QUEUE_STATUS_HARTIP_SESS_ALREADY_ESTABLISHED = 23,
    QUEUE_STATUS_HARTIP_DATA_BYTES_SHORT = 24,
    QUEUE_STATUS_HARTIP_ALL_SESSIONS_IN_USE = 25,
    QUEUE_STATUS_HARTIP_CLOSE_SESSION = 26,
    QUEUE_STATUS_HARTIP_SESSION_KEEPALIVE = 27,
    QUEUE_STATUS_HARTIP_SESSION_INIT_EXACT_TIMEOUT = 28,
    QUEUE_STATUS_HARTIP_SESSION_INIT_CHANGE_TIMEOUT = 29,
    QUEUE_STATUS_DR_INITIALIZED = 30,
    QUEUE_STATUS_DR_CONFLICT = 31,
    QUEUE_STATUS_DR_PROCESS_EXISTING = 32,
    QUEUE_STATUS_DR_BUFFER_FULL = 33,
    QUEUE_STATUS_DR_FLUSH = 34,
    QUEUE_STATUS_DATA_FRESH = 35,
    QUEUE_STATUS_INVALID_IO_CARD = 36,
    QUEUE_STATUS_INVALID_CHANNEL = 37,
    QUEUE_STATUS_SUBDEVICE_INDEX_INVALID = 38,
    QUEUE_STATUS_SUBDEVICE_NOT_LIVE = 39,
    QUEUE_STATUS_UNSUCCESSFUL_RESPONSE = 40,
    QUEUE_STATUS_MB_MAP_UPDATE_PENDING = 41,
    QUEUE_STATUS_MB_MAP_UPDATE_COMPLETE = 42,
    QUEUE_STATUS_QOS_THREAD_DATA = 43,  // never a duplicate
    QUEUE_STATUS_STATS_NOT_AVAILABLE = 44,
    QUEUE_STATUS_UNKNOWN_UNIQUE_ID = 45,
    QUEUE_STATUS_NO_PIPE_ENABLED = 46,
    QUEUE_STATUS_PIPE_ALREADY_ENABLED = 47,
    QUEUE_STATUS_PIPE_VALUE_SAME_NO_CHANGE = 48,
    QUEUE_STATUS_LAST_PATH_IDX_USED = 49,
    QUEUE_STATUS_PATH_IDX_TOO_LARGE = 50,
    QUEUE_STATUS_NETWORK_ID_CHANGE_PENDING = 51,
    QUEUE_STATUS_INVALID_NETWORK_ID = 52,
    QUEUE_STATUS_INVALID_NEIGHBOR_INDEX = 53,
    QUEUE_STATUS_SET_TO_NEAREST_VALUE = 54,
    QUEUE_STATUS_INVALID_SELECTION = 55,
    QUEUE_STATUS_INVALID_DATE_CODE = 56,
    QUEUE_STATUS_CONFIG_CHANGE_COUNTER_MISMATCH = 57,
    QUEUE_STATUS_PARAM_TOO_LARGE = 58,
    QUEUE_STATUS_ILLEGAL_FREQ_CHANNEL_BITS = 59,
    QUEUE_STATUS_UNKNOWN = 60,  // a newly made request
};

inline constexpr int kNumQueueStatus = 61;

// The name of a status 0..60, "STATUS_NOT_DEFINED" for any other value.
const char* GetQueueStatusName(int64_t status);

// ---- The item --------------------------------------------------------------

inline constexpr size_t kQueueMacAddressSize = 25;   // 23-character MAC text and room to spare
inline constexpr int32_t kHartCmdNone = -1;
inline constexpr uint32_t kSlaveAddressNone = 0xFFFFFFFFu;
inline constexpr int32_t kClientSocketNone = -1;

// One request or result, copied by value. The producer owns it (and the
// buffers it names) until a post has taken it.
struct QueueItem {
    uint32_t clientId;          // QueueClientId or a HART-IP session id
    int32_t clientSocket;       // the client's socket, -1 none, 0 internal clients
    uint32_t slaveAddress;      // slave id as 32 bits, kSlaveAddressNone for none
    uint8_t slaveId;            // low byte of slaveAddress
    uint32_t callBackId;        // the network manager's id of the sent request, 0 before
    char macAddress[kQueueMacAddressSize];  // "xx-xx-...-xx", always terminated, "" for none
    uint8_t uniqueId[5];        // HART unique address of the target
    QueueStatus queueStatus;    // the result code
    uint32_t reliable;          // 1 by default; the manager's reliable flag
    uint16_t flags;             // QueueItemFlag bits
    // HART command, kHartCmdNone for none. Wider than 16 bits so that extended
    // commands above 32767, and 65535, are commands and not "none".
    int32_t hartCmd;
    uint32_t gatewayMapItem;    // 1 when served from the gateway's condensed Modbus map
    void* clientItem;           // the requester's own pool buffer
    void* wiHartData;           // WiHartRequest buffer out, WiHartResponse buffer back
    uint64_t timeStampMs;       // monotonic ms, set when rebuilt from the Tx stack
    uint32_t rawForward;        // 1 when the data goes out unchanged
};
static_assert(std::is_trivially_copyable_v<QueueItem>, "queue items are copied as bytes");

// Clears the item, then fills it; reliable 1, flags 0, gatewayMapItem 0, and
// macAddress the MAC text cut to 24 characters, or "" for none.
void QueueItemInit(QueueItem* item, uint32_t clientId, int32_t clientSocket, uint32_t slaveId,
                   QueueStatus queueStatus, void* clientItem, void* wiHartData, int32_t hartCmd,
                   const char* macAddress);
// replace non-zero: flags = mask; else flags |= mask. Nothing for no item.
void QueueItemSetFlags(QueueItem* item, uint16_t mask, int replace);
// 1 when all bits of mask are set; 0 for no item.
int QueueItemHasFlags(const QueueItem* item, uint16_t mask);

// ---- The queue -------------------------------------------------------------

inline constexpr int kQueueCapacity = 250;          // slots; at most 249 are used
inline constexpr int kQueueMaxItems = kQueueCapacity - 1;

// The ring, its indices, its recursive mutex and its wake semaphore. Opaque:
// count and watermark are read only through the functions below, under the
// queue's mutex.
struct Queue;

// A duplicate test run by an enqueue under the target queue's mutex: 1 when
// the item counts as already queued.
using QueueDuplicateCheck = int (*)(Queue** queue, const QueueItem* item);

Queue* QueueCreate();                               // own wake semaphore; none on failure
// n queues sharing one wake semaphore; 1 created, 0 failed (entries left none).
int QueueCreateGroup(Queue** queues, int n);
Queue* QueueAlloc(int shared);                      // shared 1: no semaphore of its own
int CreateSharedQueueSemaphore(OsSemaphore** out);  // OsSemaphoreInit's result, -1 no memory
// Destroys the queue and sets the pointer to none. Only when no thread uses it.
void QueueDestroy(Queue** queue);
// Destroys the shared semaphore once, then every queue; entries become none.
void QueueDestroyGroup(Queue** queues, int n);

// The duplicate rule: a queued item with the same slaveId, hartCmd and
// clientId; an item of status QUEUE_STATUS_QOS_THREAD_DATA never matches.
// 1 and a copy of the match in found (may be none), or 0. Slots are never
// handed out: they change as soon as the mutex is released.
int QueueFindItem(Queue** queue, const QueueItem* item, QueueItem* found);
int QueueContainsItem(Queue** queue, const QueueItem* item);  // QueueFindItem's answer

// Runs update on the first queued item matching key by the duplicate rule,
// under the queue's mutex; 1 when one matched. update may change any field
// but must not block.
using QueueItemUpdate = void (*)(QueueItem* item, void* context);
int QueueUpdateMatchingItem(Queue** queue, const QueueItem* key, QueueItemUpdate update, void* context);

template <typename Fn>
int QueueUpdateMatchingItem(Queue** queue, const QueueItem* key, Fn&& update)
{
    using F = std::remove_reference_t<Fn>;
    return QueueUpdateMatchingItem(
        queue, key, [](QueueItem* item, void* context) { (*static_cast<F*>(context))(item); },
        const_cast<void*>(static_cast<const void*>(&update)));
}

// 1 taken, 0 refused (no queue, duplicate, full). A refused item and its
// buffers stay the caller's. The check and the insertion are one step under
// the queue's mutex. The waking variants post the wake semaphore once.
int QueueEnqueue(Queue** queue, QueueItem item);  // with QueueContainsItem
int QueueEnqueueItem(Queue** queue, const QueueItem* item, QueueDuplicateCheck check);  // check may be none
int QueueEnqueueNoWake(Queue** queue, QueueItem item);
int QueueEnqueueItemNoWake(Queue** queue, const QueueItem* item, QueueDuplicateCheck check);

// A producer's run of posts, one wake-up for all: until QueueReleaseWakes,
// this thread's waking posts to queue are queued without posting the wake,
// and the release posts it once when any was taken. One queue at a time per
// thread; holding another first releases the one held. queue is the
// handle the queue lives in (a queue destroyed meanwhile gets no wake).
void QueueHoldWakes(Queue** queue);
void QueueReleaseWakes();

// The hold for one scope.
class QueueWakeHold {
public:
    explicit QueueWakeHold(Queue** queue) { QueueHoldWakes(queue); }
    ~QueueWakeHold() { QueueReleaseWakes(); }
    QueueWakeHold(const QueueWakeHold&) = delete;
    QueueWakeHold& operator=(const QueueWakeHold&) = delete;
};

// 1 and the oldest item (its slot cleared), or 0 with out untouched.
int QueueDequeue(Queue** queue, QueueItem* out);
// Up to max of the oldest items into out, in order, in one hold of the
// mutex; how many (0 for no queue).
int QueueDequeueBatch(Queue** queue, QueueItem* out, int max);
// 1 and a copy of the oldest item, left queued, or 0 with out untouched.
int QueuePeek(Queue** queue, QueueItem* out);
// Waits on the wake semaphore: 2 woken, 1 timed out, 0 error or no queue.
int QueueWait(Queue** queue, uint32_t timeoutMs);

int QueueIsFull(Queue** queue);       // 1 when 249 items are queued; 0 also for no queue
int QueueIsEmpty(Queue** queue);      // 1 when no item is queued; 0 also for no queue
int QueueGetCount(Queue** queue);     // items queued; 0 for no queue
int QueueGetWatermark(Queue** queue); // highest fill seen, percent of the capacity; 0 for no queue
