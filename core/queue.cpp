/*
 * Passes request items by value between threads through fixed rings. Producers reach one routine,
 * Enqueue, which under the ring's mutex runs the duplicate test, stores at the tail and raises the
 * fill mark, then posts a semaphore once the mutex is free. Consumers wait on that semaphore and
 * copy items out from the head. The semaphore and the item count are not tied together: taking an
 * item leaves the semaphore alone, no-wake posts add items without a post, and a producer can hold
 * its wakes and merge them into one. A woken consumer must therefore look at the queue itself and
 * accept finding it empty.
 */
#include "core/queue.h"

#include <cstring>
#include <iterator>
#include <new>

#include "core/bytes.h"
#include "core/log.h"

struct Queue {
    // Decides full and empty. Since at most capacity - 1 slots are filled, tail equals head only
    // when count is 0.
    int count;
    int capacity;
    int watermark;
    int tail;
    // Index of the oldest item; tail is the next slot to fill. Both move up by one and wrap from
    // 249 to 0.
    int head;
    OsSemaphore* wake;      // ownWake, or the semaphore shared by the queue's group
    OsSemaphore ownWake;
    // Tells the two destroy functions which semaphore to release: true means ownWake dies with
    // this queue, false means wake belongs to a group and must be destroyed once for all its
    // members.
    bool ownsWake;
    OsMutex mutex;          // recursive: a duplicate check runs inside the enqueue's hold
    QueueItem slots[kQueueCapacity];
};

namespace {

constexpr int kDebugSectionQueue = 32;

struct QueueStatusName {
    QueueStatus status;
    const char* name;
};

// A row's position must equal its status value, because GetQueueStatusName indexes without
// searching: QUEUE_BUMP_PRIORITY is 18 and sits at index 18. A new status needs its enum value,
// its row and a higher kNumQueueStatus together.
constexpr QueueStatusName kQueueStatusNames[] = {
    {QUEUE_WIHART_SUCCESS, "QUEUE_WIHART_SUCCESS"},
    {QUEUE_STATUS_READ_SUCCESS, "QUEUE_STATUS_READ_SUCCESS"},
    {QUEUE_STATUS_WRITE_SUCCESS, "QUEUE_STATUS_WRITE_SUCCESS"},
    {QUEUE_WIHART_TIMEOUT, "QUEUE_WIHART_TIMEOUT"},
    {QUEUE_WIHART_TX_FAILURE, "QUEUE_WIHART_TX_FAILURE"},
    {QUEUE_DUPLICATE_ON_QUEUE, "QUEUE_DUPLICATE_ON_QUEUE"},
    {QUEUE_DUPLICATE_ON_TX_STACK, "QUEUE_DUPLICATE_ON_TX_STACK"},
    {QUEUE_BAD_MESSAGE_FORMAT, "QUEUE_BAD_MESSAGE_FORMAT"},
    {QUEUE_STATUS_DATA_STALE, "QUEUE_STATUS_DATA_STALE"},
    {QUEUE_STATUS_MOTE_NOT_LIVE, "QUEUE_STATUS_MOTE_NOT_LIVE"},
    {QUEUE_STATUS_DIRECT_READ, "QUEUE_STATUS_DIRECT_READ"},
    {QUEUE_STATUS_DIRECT_WRITE, "QUEUE_STATUS_DIRECT_WRITE"},
    {QUEUE_STATUS_ILLEGAL_DATA_ADDRESS, "QUEUE_STATUS_ILLEGAL_DATA_ADDRESS"},
    {QUEUE_STATUS_ILLEGAL_DATA_VALUE, "QUEUE_STATUS_ILLEGAL_DATA_VALUE"},
    {QUEUE_STATUS_ALREADY_ON_STACK, "QUEUE_STATUS_ALREADY_ON_STACK"},
    {QUEUE_STATUS_SEND_FAILURE, "QUEUE_STATUS_SEND_FAILURE"},
    {QUEUE_STATUS_STACK_FULL, "QUEUE_STATUS_STACK_FULL"},
    {QUEUE_STATUS_POOL_FULL, "QUEUE_STATUS_POOL_FULL"},
    {QUEUE_BUMP_PRIORITY, "QUEUE_BUMP_PRIORITY"},
    {QUEUE_STATUS_GW_CMD_NOT_SUPPORTED, "QUEUE_STATUS_GW_CMD_NOT_SUPPORTED"},
    {QUEUE_STATUS_PDU_CHECK_BYTE_FAIL, "QUEUE_STATUS_PDU_CHECK_BYTE_FAIL"},
    {QUEUE_STATUS_POLLING_WITH_NON_CMD0, "QUEUE_STATUS_POLLING_WITH_NON_CMD0"},
    {QUEUE_STATUS_PDU_BYTES_SHORT, "QUEUE_STATUS_PDU_BYTES_SHORT"},
    {QUEUE_STATUS_HARTIP_SESS_ALREADY_ESTABLISHED, "QUEUE_STATUS_HARTIP_SESS_ALREADY_ESTABLISHED"},
    {QUEUE_STATUS_HARTIP_DATA_BYTES_SHORT, "QUEUE_STATUS_HARTIP_DATA_BYTES_SHORT"},
    {QUEUE_STATUS_HARTIP_ALL_SESSIONS_IN_USE, "QUEUE_STATUS_HARTIP_ALL_SESSIONS_IN_USE"},
    {QUEUE_STATUS_HARTIP_CLOSE_SESSION, "QUEUE_STATUS_HARTIP_CLOSE_SESSION"},
    {QUEUE_STATUS_HARTIP_SESSION_KEEPALIVE, "QUEUE_STATUS_HARTIP_SESSION_KEEPALIVE"},
    {QUEUE_STATUS_HARTIP_SESSION_INIT_EXACT_TIMEOUT, "QUEUE_STATUS_HARTIP_SESSION_INIT_EXACT_TIMEOUT"},
    {QUEUE_STATUS_HARTIP_SESSION_INIT_CHANGE_TIMEOUT, "QUEUE_STATUS_HARTIP_SESSION_INIT_CHANGE_TIMEOUT"},
    {QUEUE_STATUS_DR_INITIALIZED, "QUEUE_STATUS_DR_INITIALIZED"},
    {QUEUE_STATUS_DR_CONFLICT, "QUEUE_STATUS_DR_CONFLICT"},
    {QUEUE_STATUS_DR_PROCESS_EXISTING, "QUEUE_STATUS_DR_PROCESS_EXISTING"},
    {QUEUE_STATUS_DR_BUFFER_FULL, "QUEUE_STATUS_DR_BUFFER_FULL"},
    {QUEUE_STATUS_DR_FLUSH, "QUEUE_STATUS_DR_FLUSH"},
    {QUEUE_STATUS_DATA_FRESH, "QUEUE_STATUS_DATA_FRESH"},
    {QUEUE_STATUS_INVALID_IO_CARD, "QUEUE_STATUS_INVALID_IO_CARD"},
    {QUEUE_STATUS_INVALID_CHANNEL, "QUEUE_STATUS_INVALID_CHANNEL"},
    {QUEUE_STATUS_SUBDEVICE_INDEX_INVALID, "QUEUE_STATUS_SUBDEVICE_INDEX_INVALID"},
    {QUEUE_STATUS_SUBDEVICE_NOT_LIVE, "QUEUE_STATUS_SUBDEVICE_NOT_LIVE"},
    {QUEUE_STATUS_UNSUCCESSFUL_RESPONSE, "QUEUE_STATUS_UNSUCCESSFUL_RESPONSE"},
    {QUEUE_STATUS_MB_MAP_UPDATE_PENDING, "QUEUE_STATUS_MB_MAP_UPDATE_PENDING"},
    {QUEUE_STATUS_MB_MAP_UPDATE_COMPLETE, "QUEUE_STATUS_MB_MAP_UPDATE_COMPLETE"},
    {QUEUE_STATUS_QOS_THREAD_DATA, "QUEUE_STATUS_QOS_THREAD_DATA"},
    {QUEUE_STATUS_STATS_NOT_AVAILABLE, "QUEUE_STATUS_STATS_NOT_AVAILABLE"},
    {QUEUE_STATUS_UNKNOWN_UNIQUE_ID, "QUEUE_STATUS_UNKNOWN_UNIQUE_ID"},
    {QUEUE_STATUS_NO_PIPE_ENABLED, "QUEUE_STATUS_NO_PIPE_ENABLED"},
    {QUEUE_STATUS_PIPE_ALREADY_ENABLED, "QUEUE_STATUS_PIPE_ALREADY_ENABLED"},
    {QUEUE_STATUS_PIPE_VALUE_SAME_NO_CHANGE, "QUEUE_STATUS_PIPE_VALUE_SAME_NO_CHANGE"},
    {QUEUE_STATUS_LAST_PATH_IDX_USED, "QUEUE_STATUS_LAST_PATH_IDX_USED"},
    {QUEUE_STATUS_PATH_IDX_TOO_LARGE, "QUEUE_STATUS_PATH_IDX_TOO_LARGE"},
    {QUEUE_STATUS_NETWORK_ID_CHANGE_PENDING, "QUEUE_STATUS_NETWORK_ID_CHANGE_PENDING"},
    {QUEUE_STATUS_INVALID_NETWORK_ID, "QUEUE_STATUS_INVALID_NETWORK_ID"},
    {QUEUE_STATUS_INVALID_NEIGHBOR_INDEX, "QUEUE_STATUS_INVALID_NEIGHBOR_INDEX"},
    {QUEUE_STATUS_SET_TO_NEAREST_VALUE, "QUEUE_STATUS_SET_TO_NEAREST_VALUE"},
    {QUEUE_STATUS_INVALID_SELECTION, "QUEUE_STATUS_INVALID_SELECTION"},
    {QUEUE_STATUS_INVALID_DATE_CODE, "QUEUE_STATUS_INVALID_DATE_CODE"},
    {QUEUE_STATUS_CONFIG_CHANGE_COUNTER_MISMATCH, "QUEUE_STATUS_CONFIG_CHANGE_COUNTER_MISMATCH"},
    {QUEUE_STATUS_PARAM_TOO_LARGE, "QUEUE_STATUS_PARAM_TOO_LARGE"},
    {QUEUE_STATUS_ILLEGAL_FREQ_CHANNEL_BITS, "QUEUE_STATUS_ILLEGAL_FREQ_CHANNEL_BITS"},
    {QUEUE_STATUS_UNKNOWN, "QUEUE_STATUS_UNKNOWN"},
};

// Evaluated at compile time. The size check alone would accept two swapped rows; this one stops
// the build for them.
constexpr bool StatusNamesInValueOrder()
{
    for (size_t i = 0; i < std::size(kQueueStatusNames); ++i) {
        if (kQueueStatusNames[i].status != i) return false;
    }
    return true;
}
static_assert(std::size(kQueueStatusNames) == kNumQueueStatus, "one name per status");
static_assert(StatusNamesInValueOrder(), "the name table is indexed by status");

// Status, flags, socket and data pointers play no part, so two requests that differ only in those
// count as the same one.
bool SameRequest(const QueueItem& a, const QueueItem& b)
{
    return a.slaveId == b.slaveId && a.hartCmd == b.hartCmd && a.clientId == b.clientId;
}

// The slot of the first item matching key by the duplicate rule, or none.
// Caller holds the queue's mutex.
QueueItem* FindMatchLocked(Queue& queue, const QueueItem& key)
{
    // The status tested here is the key's; the walk below compares queued items whatever their own
    // status.
    if (key.queueStatus == QUEUE_STATUS_QOS_THREAD_DATA) return nullptr;
    int slot = queue.head;
    // Visits exactly count slots, oldest first, so the first hit is the oldest match. With head
    // 248 and count 3 it looks at slots 248, 249 and 0.
    for (int i = 0; i < queue.count; ++i) {
        if (SameRequest(queue.slots[slot], key)) return &queue.slots[slot];
        slot = (slot + 1) % queue.capacity;
    }
    return nullptr;
}

// The queue whose wakes this thread holds (read through its handle, which
// is null once the queue is destroyed), and whether a post is owed one.
thread_local Queue** t_wakesHeldFor = nullptr;
// Set by Enqueue and cleared by QueueReleaseWakes on the same thread, so it needs no lock.
thread_local bool t_wakeOwed = false;

// Shared body of the four public enqueue functions; they differ only in the check passed and in
// wake. Answers 1 only once the item is in a slot, which is when its buffers stop being the
// caller's.
int Enqueue(Queue** queue, const QueueItem* item, QueueDuplicateCheck check, bool wake)
{
    if (queue == nullptr || *queue == nullptr || item == nullptr) return 0;
    Queue& q = **queue;
    bool duplicate = false;
    bool taken = false;
    {
        // One hold over the check and the insertion: two producers posting the
        // same request cannot both pass the check.
        OsMutexGuard hold(q.mutex);
        // The duplicate test comes before the room test, so a repeated item on a full queue is
        // treated as a duplicate. With no check, repeats are accepted.
        if (check != nullptr && check(queue, item) != 0) {
            duplicate = true;
        } else if (q.count < q.capacity - 1) {
            // One slot stays unused: at count 248 the item goes in and makes 249, and the next
            // post is refused.
            q.slots[q.tail] = *item;
            ++q.count;
            q.tail = (q.tail + 1) % q.capacity;
            // Whole percent after the insertion, rounded down: 125 items give 50, and the most
            // possible, 249, give 24900 / 250 = 99. The mark only rises; taking items does not
            // lower it.
            const int fill = q.count * 100 / q.capacity;
            if (fill > q.watermark) q.watermark = fill;
            taken = true;
        }
    }
    if (duplicate) {
        if (wake) {
            DebugLog(kDebugSectionQueue, "Enqueuing failure for item w queue status = %d",
                     static_cast<int>(item->queueStatus));
        }
        return 0;
    }
    if (!taken) return 0;
    // The wake is posted after the mutex is released, so the woken consumer does not run straight
    // into a lock still held here. While this thread holds wakes for the same queue, the post is
    // only noted; QueueReleaseWakes makes it later.
    if (wake && t_wakesHeldFor != nullptr && *t_wakesHeldFor == &q)
        t_wakeOwed = true;
    else if (wake)
        OsSemaphorePost(q.wake);
    return 1;
}

// Needs an initialized mutex and leaves semaphores to the caller, which must have destroyed the
// queue's own one first if it had one.
void FreeQueue(Queue* queue)
{
    OsMutexDestroy(&queue->mutex);
    delete queue;
}

}  // namespace

// The wide signed parameter lets a raw number be range-checked before it becomes an index: -1 and
// 61 both get the fallback text.
const char* GetQueueStatusName(int64_t status)
{
    if (status < 0 || status >= kNumQueueStatus) return "STATUS_NOT_DEFINED";
    return kQueueStatusNames[status].name;
}

// ---- Items -----------------------------------------------------------------

void QueueItemInit(QueueItem* item, uint32_t clientId, int32_t clientSocket, uint32_t slaveId,
                   QueueStatus queueStatus, void* clientItem, void* wiHartData, int32_t hartCmd,
                   const char* macAddress)
{
    if (item == nullptr) return;
    // Also what zeroes callBackId, uniqueId, timeStampMs and rawForward, which have no assignment
    // below.
    std::memset(item, 0, sizeof *item);
    item->clientId = clientId;
    item->clientSocket = clientSocket;
    item->slaveAddress = slaveId;
    // Keeps the low 8 bits: 0x0105 becomes 5, and kSlaveAddressNone becomes 255.
    item->slaveId = static_cast<uint8_t>(slaveId & 0xFFu);
    item->queueStatus = queueStatus;
    item->reliable = 1;
    item->clientItem = clientItem;
    item->wiHartData = wiHartData;
    item->hartCmd = hartCmd;
    item->gatewayMapItem = 0;
    item->flags = 0;
    OsStrlcpy(item->macAddress, sizeof item->macAddress, macAddress != nullptr ? macAddress : "");
}

void QueueItemSetFlags(QueueItem* item, uint16_t mask, int replace)
{
    if (item == nullptr) return;
    SetBitFlags(&item->flags, mask, replace);
}

int QueueItemHasFlags(const QueueItem* item, uint16_t mask)
{
    if (item == nullptr) return 0;
    return AllBitsSet(item->flags, mask) ? 1 : 0;
}

// ---- Creation and destruction ----------------------------------------------

Queue* QueueAlloc(int shared)
{
    Queue* queue = new (std::nothrow) Queue;
    if (queue == nullptr) return nullptr;
    // Plain new leaves the integers and slots unset, so every field read later gets its start
    // value here.
    std::memset(queue->slots, 0, sizeof queue->slots);
    queue->count = 0;
    queue->capacity = kQueueCapacity;
    queue->watermark = 0;
    queue->tail = 0;
    queue->head = 0;
    // A shared queue leaves this function with no wake. QueueCreateGroup must fill it in before a
    // waking post is made; until then QueueWait answers with an error.
    queue->wake = nullptr;
    queue->ownsWake = false;
    if (OsMutexInitRecursive(&queue->mutex) != 0) {
        // No mutex exists yet, so the memory is deleted directly; the failure path further down
        // has one and goes through FreeQueue.
        delete queue;
        return nullptr;
    }
    if (shared == 0) {
        if (OsSemaphoreInit(&queue->ownWake) != 0) {
            FreeQueue(queue);
            return nullptr;
        }
        queue->wake = &queue->ownWake;
        queue->ownsWake = true;
    }
    return queue;
}

Queue* QueueCreate() { return QueueAlloc(0); }

// The out pointer is emptied first and filled only on success, so after a failure the caller holds
// none. On success the caller owns the semaphore, which needs both OsSemaphoreDestroy and delete.
int CreateSharedQueueSemaphore(OsSemaphore** out)
{
    if (out == nullptr) return -1;
    *out = nullptr;
    OsSemaphore* sem = new (std::nothrow) OsSemaphore;
    if (sem == nullptr) return -1;
    const int rc = OsSemaphoreInit(sem);
    if (rc != 0) {
        delete sem;
        return rc;
    }
    *out = sem;
    return 0;
}

int QueueCreateGroup(Queue** queues, int n)
{
    if (queues == nullptr || n <= 0) return 0;
    // Emptied before creation starts, so the clean-up can tell made queues from entries not
    // reached. If n is 3 and the second allocation fails, entry 0 is freed and entries 1 and 2 are
    // already null.
    for (int i = 0; i < n; ++i) queues[i] = nullptr;
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
        queues[i] = QueueAlloc(1);
        ok = queues[i] != nullptr;
    }
    OsSemaphore* shared = nullptr;
    // Made last, so when this step fails only the queues have to be undone, and none of them
    // points at a semaphore yet.
    if (ok) ok = CreateSharedQueueSemaphore(&shared) == 0;
    if (!ok) {
        for (int i = 0; i < n; ++i) {
            if (queues[i] != nullptr) FreeQueue(queues[i]);
            queues[i] = nullptr;
        }
        return 0;
    }
    // One wait now covers the whole group, but a wake does not say which member was posted to; the
    // consumer has to look at each.
    for (int i = 0; i < n; ++i) queues[i]->wake = shared;
    return 1;
}

void QueueDestroy(Queue** queue)
{
    if (queue == nullptr || *queue == nullptr) return;
    // The owner's pointer is emptied before the memory goes, so later calls through it,
    // QueueReleaseWakes included, find no queue.
    Queue* q = *queue;
    *queue = nullptr;
    // ownWake lies inside the queue object and has to be destroyed before the object is deleted.
    if (q->ownsWake) OsSemaphoreDestroy(&q->ownWake);
    FreeQueue(q);
}

void QueueDestroyGroup(Queue** queues, int n)
{
    if (queues == nullptr || n <= 0) return;
    OsSemaphore* shared = nullptr;
    // The first member without its own semaphore supplies the shared one, so the array must hold
    // the queues of a single group.
    for (int i = 0; i < n && shared == nullptr; ++i) {
        if (queues[i] != nullptr && !queues[i]->ownsWake) shared = queues[i]->wake;
    }
    if (shared != nullptr) {
        OsSemaphoreDestroy(shared);
        delete shared;
    }
    for (int i = 0; i < n; ++i) {
        if (queues[i] == nullptr) continue;
        // Drops the pointer to the deleted semaphore. A queue with its own semaphore loses
        // nothing, as QueueDestroy goes by ownsWake and ownWake.
        queues[i]->wake = nullptr;
        QueueDestroy(&queues[i]);
    }
}

// ---- Lookups ---------------------------------------------------------------

int QueueFindItem(Queue** queue, const QueueItem* item, QueueItem* found)
{
    if (queue == nullptr || *queue == nullptr || item == nullptr) return 0;
    // FindMatchLocked would give the same answer; asking here saves taking the mutex.
    if (item->queueStatus == QUEUE_STATUS_QOS_THREAD_DATA) return 0;
    Queue& q = **queue;
    OsMutexGuard hold(q.mutex);
    const QueueItem* match = FindMatchLocked(q, *item);
    if (match == nullptr) return 0;
    if (found != nullptr) *found = *match;
    return 1;
}

// Has the QueueDuplicateCheck signature, so the enqueue functions can pass it as the default rule.
int QueueContainsItem(Queue** queue, const QueueItem* item) { return QueueFindItem(queue, item, nullptr); }

int QueueUpdateMatchingItem(Queue** queue, const QueueItem* key, QueueItemUpdate update, void* context)
{
    if (queue == nullptr || *queue == nullptr || key == nullptr || update == nullptr) return 0;
    Queue& q = **queue;
    OsMutexGuard hold(q.mutex);
    QueueItem* match = FindMatchLocked(q, *key);
    if (match == nullptr) return 0;
    // The callback edits the slot in place. Changing slaveId, hartCmd or clientId changes which
    // later requests count as duplicates of this item.
    update(match, context);
    return 1;
}

// ---- Posting and taking ----------------------------------------------------

int QueueEnqueue(Queue** queue, QueueItem item) { return Enqueue(queue, &item, QueueContainsItem, true); }

int QueueEnqueueItem(Queue** queue, const QueueItem* item, QueueDuplicateCheck check)
{
    return Enqueue(queue, item, check, true);
}

// The item waits until the consumer looks for another reason, such as a later waking post or its
// own time-out. Refused duplicates are not logged on this path.
int QueueEnqueueNoWake(Queue** queue, QueueItem item) { return Enqueue(queue, &item, QueueContainsItem, false); }

int QueueEnqueueItemNoWake(Queue** queue, const QueueItem* item, QueueDuplicateCheck check)
{
    return Enqueue(queue, item, check, false);
}

int QueueDequeue(Queue** queue, QueueItem* out)
{
    if (queue == nullptr || *queue == nullptr || out == nullptr) return 0;
    Queue& q = **queue;
    OsMutexGuard hold(q.mutex);
    if (q.count == 0) return 0;
    *out = q.slots[q.head];
    // The buffers named in the item now belong to the taker; clearing the slot leaves no second
    // set of pointers to them behind.
    std::memset(&q.slots[q.head], 0, sizeof q.slots[q.head]);
    --q.count;
    q.head = (q.head + 1) % q.capacity;
    return 1;
}

int QueueDequeueBatch(Queue** queue, QueueItem* out, int max)
{
    if (queue == nullptr || *queue == nullptr || out == nullptr || max <= 0) return 0;
    Queue& q = **queue;
    OsMutexGuard hold(q.mutex);
    // The smaller of what is queued and what out can hold: 5 queued with max 3 takes 3 and leaves
    // 2.
    const int n = q.count < max ? q.count : max;
    for (int i = 0; i < n; ++i) {
        out[i] = q.slots[q.head];
        std::memset(&q.slots[q.head], 0, sizeof q.slots[q.head]);
        q.head = (q.head + 1) % q.capacity;
    }
    // Lowered once after the loop; the mutex keeps other threads from seeing head and count out of
    // step.
    q.count -= n;
    return n;
}

void QueueHoldWakes(Queue** queue)
{
    // Posts what is owed to an earlier queue before switching. Holds do not nest: an inner hold's
    // release also ends the outer one, and later posts wake at once.
    QueueReleaseWakes();
    t_wakesHeldFor = queue;
}

void QueueReleaseWakes()
{
    // Both thread variables are reset before the post, so the next hold starts clean whether or
    // not a wake was owed.
    Queue** held = t_wakesHeldFor;
    t_wakesHeldFor = nullptr;
    if (!t_wakeOwed) return;
    t_wakeOwed = false;
    // Goes through the handle again because the queue may have been destroyed during the hold. The
    // handle variable itself must still exist.
    if (held != nullptr && *held != nullptr && (*held)->wake != nullptr) OsSemaphorePost((*held)->wake);
}

// The copy names the same buffers as the item still queued, so the caller must not free them. With
// several consumers, another may take the item before this one does.
int QueuePeek(Queue** queue, QueueItem* out)
{
    if (queue == nullptr || *queue == nullptr || out == nullptr) return 0;
    Queue& q = **queue;
    OsMutexGuard hold(q.mutex);
    if (q.count == 0) return 0;
    *out = q.slots[q.head];
    return 1;
}

int QueueWait(Queue** queue, uint32_t timeoutMs)
{
    if (queue == nullptr || *queue == nullptr || (*queue)->wake == nullptr) return OS_SEM_WAIT_ERROR;
    // Waits without the mutex, so producers can post meanwhile. The time-out is turned into a
    // deadline before the wait begins.
    return OsSemaphoreTimedWait((*queue)->wake, GetDeadlineMs(timeoutMs));
}

int QueueIsFull(Queue** queue)
{
    if (queue == nullptr || *queue == nullptr) return 0;
    Queue& q = **queue;
    OsMutexGuard hold(q.mutex);
    // Uses the same limit as Enqueue, but the answer can be out of date once the mutex is
    // released; the enqueue's own result is what counts.
    return q.count >= q.capacity - 1 ? 1 : 0;
}

int QueueIsEmpty(Queue** queue)
{
    // A loop that takes items until this answers 1 would not end on a missing queue.
    if (queue == nullptr || *queue == nullptr) return 0;
    Queue& q = **queue;
    OsMutexGuard hold(q.mutex);
    return q.count == 0 ? 1 : 0;
}

int QueueGetCount(Queue** queue)
{
    if (queue == nullptr || *queue == nullptr) return 0;
    Queue& q = **queue;
    OsMutexGuard hold(q.mutex);
    return q.count;
}

int QueueGetWatermark(Queue** queue)
{
    if (queue == nullptr || *queue == nullptr) return 0;
    Queue& q = **queue;
    OsMutexGuard hold(q.mutex);
    return q.watermark;
}
