// HART delayed responses of the HART-IP server: a table of 100 entries that
// remembers, per session, target and command, where a request sent over the
// WirelessHART network stands (running, dead, or answered), and the answer to
// a request built from the device database.
//
// Keys: the target's unique address as received (wire order, compared without
// the master and burst bits), the command and the session id.
//
// Ownership: an entry owns its stored answer (a WiHartResponse buffer) and
// releases it when it is freed. Readers get a copy, never the buffer.
//
// Lock order: the table mutex is taken before the WiHart queue-group and queue
// mutexes and the Tx stack mutex (freeing an entry flags its request there,
// a retry posts it); nothing on that side calls back into this table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hartcmd/hart_rx_cmd.h"
#include "hartip/hartip_message.h"
#include "hartip/hartip_session.h"

inline constexpr int kDelayedResponseCapacity = 100;
inline constexpr uint64_t kDelayedResponseLifetimeMs = 86400000;  // 24 hours
inline constexpr uint32_t kDelayedResponseCheckPeriodMs = 60000;
inline constexpr uint8_t kDelayedResponseMaxRetries = 10;

enum DelayedResponseState : uint32_t {
    DR_STATE_FREE = 0,     // unused
    DR_STATE_RUNNING = 1,  // request sent, no answer yet
    DR_STATE_DEAD = 2,     // the request failed or timed out
    DR_STATE_READY = 3,    // answer stored
};

enum DelayedResponseCreateResult : int {
    DR_CREATED = 0,
    DR_TABLE_FULL = 1,
    DR_EXISTS_THIS_SESSION = 2,
    DR_EXISTS_OTHER_SESSION = 3,
};

// The table's clock; none restores the monotonic clock.
using DelayedResponseClock = uint64_t (*)();
void SetDelayedResponseClock(DelayedResponseClock clock);
// Where InitDelayedResponses schedules the 24-hour purge. Without one (or
// when refused) the purge runs from CreateDelayedResponse, once a minute.
void SetDelayedResponseRegistrar(HartIpPeriodicRegistrar registrar);

int InitDelayedResponses();  // 0, or -1 when the mutex fails
void FreeDelayedResponses();

int CreateDelayedResponse(const uint8_t* uniqueId, uint16_t command, uint16_t sessionId);
int RemoveDelayedResponse(const uint8_t* uniqueId, uint16_t command, uint16_t sessionId);  // 1 removed
void DelayedResponseTimeoutCheck();
uint32_t GetDelayedResponseState(const uint8_t* uniqueId, uint16_t command, uint16_t sessionId);
int SetDelayedResponseState(const uint8_t* uniqueId, uint16_t command, uint16_t sessionId, uint32_t state);
// Takes the answer (*answer becomes none) in every case: stored in the match,
// or released when there is none. 1 stored.
int AttachDelayedResponseData(const uint8_t* uniqueId, uint16_t command, uint16_t sessionId, void** answer,
                              uint32_t lengthPrefixed);
// Copies the match's stored answer out under the mutex and prepares the copy
// for sending (status bytes refreshed, DataLength set); remove 1 frees the
// entry in the same step. 1 copied, 0 no match or no answer.
int GetDelayedResponseData(const uint8_t* uniqueId, uint16_t command, uint16_t sessionId, WiHartClientResponse* out,
                           int remove);
// Refreshes the status bytes of an answer from the database. 1 when every
// lookup succeeded.
int UpdateResponseDeviceStatuses(WiHartClientResponse* answer);
uint16_t GetDelayedResponseSession(const uint8_t* uniqueId, uint16_t command);  // 0 none
int GetDelayedResponseCount();  // entries not FREE
// Sends the stored request again at high priority while the device answers
// with its own code 35, at most 10 times. 1 when sent again.
int RetryDelayedResponse(const HartIpMsg* msg, const HartIpSession* session);
void DropClosedSessionDelayedResponses(const uint16_t* ids, int count);
int FlushSessionDelayedResponses(uint16_t sessionId);  // 0, the reply's response code row

// The answer to a fresh request, built from the database (or from the
// gateway's own answers). 1 done; 0 failed, with *status
// QUEUE_STATUS_SUBDEVICE_INDEX_INVALID for an unresolved sub-device, else
// left QUEUE_STATUS_UNKNOWN.
int PopulateResponseData(WiHartClientResponse* answer, const HartIpMsg* msg, QueueStatus* status);
