// The thread "WiHartTx": the only sender of HART requests to the wireless
// network. It drains the HIGH, MED and LOW queues in that order and, for each
// request, checks that the target can be reached, serves requests to the
// gateway itself (slave id 254) without radio traffic, fills in the stored
// request, asks the Tx stack whether the request may go out now, wraps a
// sub-device's request in command 77, records it on the Tx stack and hands
// the frame to the manager.
//
// Every request taken from a queue ends in exactly one of: sent and on the Tx
// stack; attached to an identical outstanding request; put back into a queue;
// served by the gateway path; failed through FailWiHartRequest.
#pragma once

#include <cstdint>

#include "core/queue.h"
#include "core/thread_data.h"
#include "wihart/tx_stack.h"

inline constexpr uint32_t kWiHartTxWaitTimeoutMs = 1000;

// The gateway command table for slave id 254: the handler's result for a
// configuring row, 0 for a row that only answers from the stored response,
// -1 when the command has no row.
using GatewayCommandRunner = int (*)(uint16_t command, const uint8_t* requestData);
void SetGatewayCommandRunner(GatewayCommandRunner runner);  // nullptr: every command has no row

// ---- The thread ---------------------------------------------------------------

// The thread's record in slot (nullptr when it already has one); the queues
// make it with themselves (InitWiHartTxQueues).
ThreadData* CreateWiHartTxThreadData(ThreadData** slot);
int StartWiHartTxThread();  // 0, or -1 (logged) when there is no record or no thread
// Joins the thread if it was started and frees its record in slot.
void FreeWiHartTxThreadData(ThreadData** slot);
ThreadData* GetWiHartTxThreadData();
void* WiHartTxThread(void* arg);  // arg: not used
void SetWiHartTxRunning(uint32_t running);
void SetWiHartTxWaitTimeout(uint32_t ms);

// An answer can arrive on the stream before the manager's sendRequest has
// returned its callback id to this thread. The Rx thread, finding no Tx stack
// entry for an answer, waits here until every send started before the call
// has its callback id assigned (at most maxWaitMs). 1 when they all have.
inline constexpr uint32_t kWiHartSendAssignWaitMs = 5000;
int WaitForWiHartSendsAssigned(uint32_t maxWaitMs);

// ---- One pass, callable without the thread ------------------------------------

// Takes as many requests as the queue of priority 1..3 held at entry. 0 when
// at least one was taken, else -1.
int ProcessWiHartTxQueue(int priority);
// One request taken from the queue of priority; item becomes this thread's.
void ProcessWiHartTxRequest(QueueItem* item, int priority);
// 1 may be sent (a missing MAC is filled in from the database), 0 not.
int ValidateWiHartTxRequest(QueueItem* item);
// Puts a request back without waking the thread; a refused put-back fails it.
void RequeueWiHartRequest(QueueItem* item, int priority, const TxStackItem* key);
// 1 pushed, 0 stack full (the request was re-posted at HIGH or released).
int PushWiHartRequestOnTxStack(QueueItem* item);
// The gateway table's result for the command, or -1 without a row.
int RunGatewayCommandRequest(uint16_t command, const uint8_t* requestData);
void CompleteGatewayCommandRequest(QueueItem* item);
void CompleteGatewayCmd773Pending(QueueItem* item);  // QUEUE_STATUS_NETWORK_ID_CHANGE_PENDING
void CompleteGatewayCmd773(QueueItem* item);         // QUEUE_STATUS_DATA_STALE
