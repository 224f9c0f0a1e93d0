// The three priority queues of the WiHart Tx thread (HIGH, MED, LOW), one
// queue group sharing a single wake semaphore, and the posting operations that
// every requester calls. One request (same clientId, slaveId and hartCmd)
// waits in at most one queue at a time: posting it again at a higher priority
// moves it up, and the old entry ends with QUEUE_BUMP_PRIORITY.
//
// Ownership: a post that answers 1 has taken the request; its request data
// (wiHartData) and requester buffer (clientItem) then belong to the
// WirelessHART side until the request is answered or failed. A post that
// answers 0 changed nothing and the caller still owns both buffers.
//
// Lock order: the queue-group mutex before a queue's own mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/queue.h"
#include "core/thread_data.h"

inline constexpr size_t kWiHartFailMessageSize = 512;

// Queue priorities, as the Tx thread and the statistics name them.
enum WiHartQueuePriority : int {
    WIHART_PRIORITY_HIGH = 1,
    WIHART_PRIORITY_MED = 2,
    WIHART_PRIORITY_LOW = 3,
};

// ---- Life -------------------------------------------------------------------

// Creates the Tx thread's ThreadData in txSlot, the group mutex and the three
// queues. 0, or -1 with nothing left created.
int InitWiHartTxQueues(ThreadData** txSlot);
// Destroys the queues (requests still waiting are dropped with them), the
// group mutex and the Tx ThreadData. Only after the WiHart threads stopped.
void DestroyWiHartTxQueues(ThreadData** txSlot);

// ---- Posting: 1 taken, 0 refused (duplicate waiting here or higher, full) ----

int PostToWiHartHighPriorityQueue(const QueueItem* item);
int PostToWiHartMediumPriorityQueue(const QueueItem* item);
int PostToWiHartLowPriorityQueue(const QueueItem* item);
// The Tx thread's put-backs: the same rules, but the Tx thread is not woken.
int PostToWiHartHighPriorityQueueNoWake(const QueueItem* item);
int PostToWiHartMediumPriorityQueueNoWake(const QueueItem* item);
int PostToWiHartLowPriorityQueueNoWake(const QueueItem* item);

// The common path of the six above: when neither other queue holds the
// request it is enqueued in target, else the bump decision runs.
int PostToWiHartQueue(Queue** target, Queue** other1, Queue** other2, const QueueItem* item);
int PostToWiHartQueueNoWake(Queue** target, Queue** other1, Queue** other2, const QueueItem* item);
// Moves a waiting duplicate of item into target when target is higher: 1 when
// the new item was enqueued there, 0 refused.
int BumpWiHartRequestPriority(Queue** target, const QueueItem* item);
// Fails the lower queue's duplicate of item with QUEUE_BUMP_PRIORITY and
// enqueues item in higher without wake. 0 when lower holds no duplicate.
int MoveWiHartRequestToHigherQueue(Queue** higher, Queue** lower, const QueueItem* item);

// Sets (set == 1) or clears QueueItemFlag bits on a request still waiting in
// any of the queues; 1 when one matched.
int UpdateQueuedWiHartRequestFlags(const QueueItem* key, uint8_t set, uint16_t bits);

// ---- Access -----------------------------------------------------------------

Queue** GetWiHartTxHighQueue();
Queue** GetWiHartTxMedQueue();
Queue** GetWiHartTxLowQueue();
// The queue of a priority 1..3, nullptr for any other value.
Queue** GetWiHartTxQueue(int priority);

// ---- Ending a request that will not be sent ---------------------------------

// Logs message, restores the embedded command of a command-77 request, frees
// the request data and then hands the item with status to its requester
// (QUEUE_FLAG_REPORT_FAILURE) or releases the requester's buffer.
void FailWiHartRequest(QueueItem* item, QueueStatus status, const char* message);

// The command a requester knows a request by: for a command-77 request with
// request data, the embedded command (16-bit for the extended command 31);
// otherwise item->hartCmd.
int32_t WiHartRequestOriginalCommand(const QueueItem* item);

// Delivery of finished requests to their requesters (RouteCompletedRequest of
// the HART command layer, installed by the link at its start). Without a
// router the requester's buffer is released, because nobody would answer it.
using WiHartRequestRouter = void (*)(const QueueItem* item);
void SetWiHartRequestRouter(WiHartRequestRouter router);  // nullptr detaches
// Hands a finished item to the router, or releases its buffers without one.
void RouteWiHartRequest(QueueItem* item);
