/*
 * Holds requests for the WiHart Tx thread by priority and decides what a repeated post does to the
 * one already waiting. The posting functions run through Post, which searches the two other queues
 * and then either enqueues or goes on to BumpWiHartRequestPriority and
 * MoveWiHartRequestToHigherQueue. A replaced entry ends in EndBumpedRequest, which may answer its
 * requester through the installed router. One group mutex is held from the search to the enqueue,
 * so posters cannot interleave. InitWiHartTxQueues has to succeed first: until g_created is set,
 * posts, moves and flag updates answer 0.
 */
#include "wihart/wihart_queues.h"

#include <atomic>

#include "core/bytes.h"
#include "core/log.h"
#include "core/os.h"
#include "core/pool.h"
#include "core/thread_data.h"
#include "wihart/wihart_tx.h"

namespace {

constexpr int kDebugSectionQueue = 32;
constexpr int kHigh = 0;
constexpr int kMed = 1;
constexpr int kLow = 2;
constexpr int kNumQueues = 3;

// Command-77 request data: embedded command byte 9; the extended command 31
// carries the real 16-bit command in bytes 11 and 12.
constexpr int32_t kCmdSubDeviceWrapper = 77;
constexpr size_t kEmbeddedCommandPosition = 9;
constexpr size_t kEmbeddedExtendedCommandPosition = 11;
constexpr uint8_t kExtendedCommandMarker = 31;
// The furthest read covers bytes 11 and 12, so the buffer needs at least 13 bytes;
// WiHartRequestOriginalCommand does no length check of its own.
static_assert(kEmbeddedExtendedCommandPosition + 2 <= kWiHartRequestItemBytes);

Queue* g_queues[kNumQueues] = {};
OsMutex g_groupMutex;
// Tested before g_groupMutex is locked, because the mutex exists only between a successful init
// and the destroy.
std::atomic<bool> g_created{false};
std::atomic<WiHartRequestRouter> g_router{nullptr};

// Compares the address of the slot, not the queue stored in it, so a Queue* copied into another
// variable is not accepted.
bool IsOneOfOurs(Queue** queue)
{
    for (Queue*& q : g_queues)
        if (queue == &q) return true;
    return false;
}

// Buffers, flags and status do not count. This has to agree with the match QueueContainsItem
// makes, or a move would walk the whole queue without finding the entry it was sent for.
bool SameRequest(const QueueItem& a, const QueueItem& b)
{
    return a.clientId == b.clientId && a.slaveId == b.slaveId && a.hartCmd == b.hartCmd;
}

int Post(Queue** target, Queue** other1, Queue** other2, const QueueItem* item, bool wake)
{
    if (!g_created.load() || item == nullptr || !IsOneOfOurs(target)) return 0;
    // Search and enqueue form one step under the mutex; otherwise two posters could both find the
    // request absent and queue it twice at different priorities.
    OsMutexGuard group(g_groupMutex);
    if (QueueContainsItem(other1, item) == 0 && QueueContainsItem(other2, item) == 0) {
        const int taken = wake ? QueueEnqueue(target, *item) : QueueEnqueueNoWake(target, *item);
        if (taken == 0)
            DebugLog(kDebugSectionQueue, "Enqueuing failure for item w queue status = %d", item->queueStatus);
        return taken;
    }
    return BumpWiHartRequestPriority(target, item);
}

// The old entry of a move. When the new post names the same requester buffer
// (a request re-posted with its own buffer) the old entry must not hand that
// buffer on or free it: the new entry carries it now.
void EndBumpedRequest(QueueItem* old, const QueueItem& replacement)
{
    char message[kWiHartFailMessageSize];
    // Formatted before the pointers below are cleared, since the command of a command-77 request
    // is read out of old->wiHartData.
    OsSnprintf(message, sizeof(message), "\nWiHartTx Bumping up Queue Priority for cmd %d and MAC %s\n",
               static_cast<int>(WiHartRequestOriginalCommand(old)), old->macAddress);
    if (old->wiHartData != nullptr && old->wiHartData == replacement.wiHartData) old->wiHartData = nullptr;
    // With a shared requester buffer the old entry ends silently: only its own request data is
    // freed and no QUEUE_BUMP_PRIORITY answer is routed.
    if (old->clientItem != nullptr && old->clientItem == replacement.clientItem) {
        fnLog(2, "%s", message);
        PoolMgrFreeWiHartRequestItem(&old->wiHartData);
        return;
    }
    FailWiHartRequest(old, QUEUE_BUMP_PRIORITY, message);
}

// The statistics dumps print the WiHart Tx record once per queue, each with its own watermark.
uint32_t HighWatermark() { return static_cast<uint32_t>(QueueGetWatermark(GetWiHartTxHighQueue())); }
uint32_t MedWatermark() { return static_cast<uint32_t>(QueueGetWatermark(GetWiHartTxMedQueue())); }
uint32_t LowWatermark() { return static_cast<uint32_t>(QueueGetWatermark(GetWiHartTxLowQueue())); }

void RegisterWatermarks(bool on)
{
    RegisterDumpWatermark(DUMP_WATERMARK_WIHART_HIGH, on ? HighWatermark : nullptr);
    RegisterDumpWatermark(DUMP_WATERMARK_WIHART_MED, on ? MedWatermark : nullptr);
    RegisterDumpWatermark(DUMP_WATERMARK_WIHART_LOW, on ? LowWatermark : nullptr);
}

}  // namespace

int InitWiHartTxQueues(ThreadData** txSlot)
{
    if (g_created.load() || txSlot == nullptr) return -1;
    // Recursive because a bump locks it three times on one thread: in Post, in
    // BumpWiHartRequestPriority and in MoveWiHartRequestToHigherQueue.
    if (OsMutexInitRecursive(&g_groupMutex) != 0) {
        fnLog(2, "\nWiHart queue group mutex init FAILED\n");
        return -1;
    }
    // Success is 1 here but 0 for the mutex. Each failure branch undoes the steps before it,
    // newest first.
    if (QueueCreateGroup(g_queues, kNumQueues) != 1) {
        OsMutexDestroy(&g_groupMutex);
        return -1;
    }
    if (CreateWiHartTxThreadData(txSlot) == nullptr) {
        QueueDestroyGroup(g_queues, kNumQueues);
        OsMutexDestroy(&g_groupMutex);
        return -1;
    }
    // Set last, so no post can reach a queue or mutex that is not there yet.
    g_created.store(true);
    RegisterWatermarks(true);
    return 0;
}

void DestroyWiHartTxQueues(ThreadData** txSlot)
{
    // The exchange turns new posts away and makes a second call do nothing.
    if (!g_created.exchange(false)) return;
    // The watermark callbacks read the queues, so they are detached before the queues go.
    RegisterWatermarks(false);
    QueueDestroyGroup(g_queues, kNumQueues);
    OsMutexDestroy(&g_groupMutex);
    FreeWiHartTxThreadData(txSlot);
}

int PostToWiHartQueue(Queue** target, Queue** other1, Queue** other2, const QueueItem* item)
{
    return Post(target, other1, other2, item, true);
}

int PostToWiHartQueueNoWake(Queue** target, Queue** other1, Queue** other2, const QueueItem* item)
{
    return Post(target, other1, other2, item, false);
}

// The order of the two other queues has no effect in these wrappers: both are only searched, and
// the bump decision uses its own order.
int PostToWiHartHighPriorityQueue(const QueueItem* item)
{
    return PostToWiHartQueue(&g_queues[kHigh], &g_queues[kMed], &g_queues[kLow], item);
}
int PostToWiHartMediumPriorityQueue(const QueueItem* item)
{
    return PostToWiHartQueue(&g_queues[kMed], &g_queues[kHigh], &g_queues[kLow], item);
}
int PostToWiHartLowPriorityQueue(const QueueItem* item)
{
    return PostToWiHartQueue(&g_queues[kLow], &g_queues[kMed], &g_queues[kHigh], item);
}
int PostToWiHartHighPriorityQueueNoWake(const QueueItem* item)
{
    return PostToWiHartQueueNoWake(&g_queues[kHigh], &g_queues[kMed], &g_queues[kLow], item);
}
int PostToWiHartMediumPriorityQueueNoWake(const QueueItem* item)
{
    return PostToWiHartQueueNoWake(&g_queues[kMed], &g_queues[kHigh], &g_queues[kLow], item);
}
int PostToWiHartLowPriorityQueueNoWake(const QueueItem* item)
{
    return PostToWiHartQueueNoWake(&g_queues[kLow], &g_queues[kMed], &g_queues[kHigh], item);
}

int BumpWiHartRequestPriority(Queue** target, const QueueItem* item)
{
    if (!g_created.load() || item == nullptr) return 0;
    OsMutexGuard group(g_groupMutex);
    // MED is looked at before LOW; when both hold the request only MED moves.
    if (target == &g_queues[kHigh]) {
        if (QueueContainsItem(&g_queues[kMed], item))
            return MoveWiHartRequestToHigherQueue(&g_queues[kHigh], &g_queues[kMed], item);
        if (QueueContainsItem(&g_queues[kLow], item))
            return MoveWiHartRequestToHigherQueue(&g_queues[kHigh], &g_queues[kLow], item);
        return 0;
    }
    if (target == &g_queues[kMed] && QueueContainsItem(&g_queues[kLow], item))
        return MoveWiHartRequestToHigherQueue(&g_queues[kMed], &g_queues[kLow], item);
    // A LOW post ends here, and so does a MED post whose duplicate waits in HIGH; a request is
    // never moved down.
    return 0;
}

int MoveWiHartRequestToHigherQueue(Queue** higher, Queue** lower, const QueueItem* item)
{
    if (!g_created.load() || item == nullptr || !IsOneOfOurs(higher) || !IsOneOfOurs(lower)) return 0;
    OsMutexGuard group(g_groupMutex);
    // The Tx thread dequeues without the group mutex, so the match may be
    // taken for sending while we walk; then nothing moves and the new post is
    // refused as a duplicate would be.
    const int waiting = QueueGetCount(lower);
    // The count is read once, so entries put back at the end are not visited again. With A, B, C
    // waiting and C matching, A and B are put back and C is taken in the third round.
    for (int i = 0; i < waiting; ++i) {
        QueueItem taken;
        if (QueueDequeue(lower, &taken) == 0) return 0;
        if (!SameRequest(taken, *item)) {
            // Posters hold the group mutex and the slot was just freed, so
            // the put-back always finds room.
            QueueEnqueueItemNoWake(lower, &taken, nullptr);
            continue;
        }
        // The requester's router may run inside this call, with the group mutex still held.
        EndBumpedRequest(&taken, *item);
        return QueueEnqueueNoWake(higher, *item);
    }
    return 0;
}

int UpdateQueuedWiHartRequestFlags(const QueueItem* key, uint8_t set, uint16_t bits)
{
    if (!g_created.load() || key == nullptr) return 0;
    int matched = 0;
    // The walk goes on after a match and takes no group mutex.
    for (int q : {kLow, kMed, kHigh}) {
        matched |= QueueUpdateMatchingItem(&g_queues[q], key, [&](QueueItem* waiting) {
            // Any set value other than 1 clears. With flags 0x0003 and bits 0x0002, clearing
            // leaves 0x0001; the cast drops the upper bits that ~ gains by promotion to int.
            waiting->flags = set == 1 ? static_cast<uint16_t>(waiting->flags | bits)
                                      : static_cast<uint16_t>(waiting->flags & ~bits);
        });
    }
    return matched;
}

Queue** GetWiHartTxHighQueue() { return &g_queues[kHigh]; }
Queue** GetWiHartTxMedQueue() { return &g_queues[kMed]; }
Queue** GetWiHartTxLowQueue() { return &g_queues[kLow]; }

Queue** GetWiHartTxQueue(int priority)
{
    switch (priority) {
    case WIHART_PRIORITY_HIGH: return &g_queues[kHigh];
    case WIHART_PRIORITY_MED: return &g_queues[kMed];
    case WIHART_PRIORITY_LOW: return &g_queues[kLow];
    default: return nullptr;
    }
}

int32_t WiHartRequestOriginalCommand(const QueueItem* item)
{
    if (item == nullptr) return kHartCmdNone;
    // Without request data the embedded command cannot be read, so a wrapper then answers 77.
    if (item->hartCmd != kCmdSubDeviceWrapper || item->wiHartData == nullptr) return item->hartCmd;
    // Request data always sits in a whole WiHartRequest buffer, so bytes 9 to
    // 12 are always inside it.
    const uint8_t* data = static_cast<const uint8_t*>(item->wiHartData);
    const uint8_t embedded = data[kEmbeddedCommandPosition];
    // Byte 9 = 3 gives command 3; byte 9 = 31 with bytes 11 and 12 = 0x02, 0x01 gives 513.
    if (embedded == kExtendedCommandMarker) return GetU16BE(&data[kEmbeddedExtendedCommandPosition]);
    return embedded;
}

void FailWiHartRequest(QueueItem* item, QueueStatus status, const char* message)
{
    if (item == nullptr) return;
    fnLog(2, "%s", message != nullptr ? message : "");
    // Must come before the free below, which gives up the buffer the command is read from.
    item->hartCmd = WiHartRequestOriginalCommand(item);
    PoolMgrFreeWiHartRequestItem(&item->wiHartData);
    if (QueueItemHasFlags(item, QUEUE_FLAG_REPORT_FAILURE)) {
        item->queueStatus = status;
        // clientItem travels with the item, so it is not released on this path.
        RouteWiHartRequest(item);
        return;
    }
    PoolMgrFreeItemBySource(&item->clientItem, item->clientId);
}

void SetWiHartRequestRouter(WiHartRequestRouter router) { g_router.store(router); }

void RouteWiHartRequest(QueueItem* item)
{
    if (item == nullptr) return;
    // Loaded once, so the test and the call use the same pointer even if the router is detached in
    // between. Detaching does not wait for a call already running.
    WiHartRequestRouter router = g_router.load();
    if (router != nullptr) {
        router(item);
        return;
    }
    // wiHartData goes back to the response pool here, so request data has to be freed before
    // routing, as FailWiHartRequest does.
    PoolMgrFreeWiHartResponseItem(&item->wiHartData);
    PoolMgrFreeItemBySource(&item->clientItem, item->clientId);
}
