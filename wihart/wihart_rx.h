// The thread "WiHartRx": turns the notifications cut by "LNM" into the device
// database's view of the network. HART answers and burst messages are stored
// (a sub-device's answer unwrapped from command 77), parsed, counted and
// matched by callback id with the requests on the Tx stack, whose requesters
// then receive the answer; joins, losses, sent packets and fast-pipe changes
// update the device records and the Tx stack.
#pragma once

#include <cstdint>

#include "core/thread_data.h"
#include "hartcmd/hart_rx_cmd.h"
#include "wihart/tx_stack.h"

inline constexpr uint32_t kWiHartRxWaitTimeoutMs = 1000;

// The socket commands' fast-pipe pending flag, cleared on a pipe change.
using FastPipePendingClearFunc = void (*)();
void SetFastPipePendingClear(FastPipePendingClearFunc clear);  // nullptr: nothing

// ---- The thread ---------------------------------------------------------------

// The thread's record in slot (nullptr when it already has one).
ThreadData* CreateWiHartRxThreadData(ThreadData** slot);
int StartWiHartRxThread();  // 0, or -1 (logged) when there is no record or no thread
// Joins the thread if it was started and frees its record in slot.
void FreeWiHartRxThreadData(ThreadData** slot);
ThreadData* GetWiHartRxThreadData();
void* WiHartRxThread(void* arg);  // arg: not used
void SetWiHartRxRunning(uint32_t running);
void SetWiHartRxWaitTimeout(uint32_t ms);

// ---- One pass, callable without the thread ------------------------------------

// Handles every notification held when it starts.
void ProcessWiHartNotifications();
// Takes every Tx stack entry with the callback id out in one hold of the
// stack each and answers its requester with response (or, for a delayed
// answer, posts the request again at HIGH). Nothing for slave id 0 or
// callback id 0.
void CompleteTxStackRequests(const char* mac, uint8_t slaveId, uint16_t command, const WiHartClientResponse* response,
                             uint32_t callbackId, uint32_t delayed);

// ---- Ending Tx stack entries ------------------------------------------------------

// Hands a removed entry (and the buffers it owns) to its requester with status.
void CompleteTxStackItem(TxStackItem* entry, QueueStatus status);
