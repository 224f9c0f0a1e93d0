// The Tx stack: every WirelessHART request handed to the network manager and
// not yet answered, with its request data and requester buffer (owned by the
// entry). It decides whether a new request may go out now, lets an answer find
// its requesters by the manager's callback id, and ends requests that are
// never answered.
//
// Lock order: the stack mutex before the device database mutex and the pool
// and Tx queue mutexes. No manager call and no completion runs while the stack
// mutex is held: clean-ups take their entries out under the mutex and act on
// them after releasing it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/queue.h"

inline constexpr int kTxStackCapacity = 80;          // slots; full at 79 in use
inline constexpr uint64_t kTxStackTimeoutMs = 300000;           // reliable 0
inline constexpr uint64_t kTxStackReliableTimeoutMs = 1200000;  // reliable non-zero
// Client slot of the manager link through which the sweep resets motes.
inline constexpr int kTxStackManagerClientId = 3;

enum TxStackSendAction : int {
    ACTION_NO_SEND_STACK_FULL = 0,  // no slot left; put the request back
    ACTION_NO_SEND_DUPLICATE = 1,   // the same requester's identical request is out and reported sent
    ACTION_NO_SEND_COPY = 2,        // attach to another requester's identical outstanding request
    ACTION_NO_SEND_WAIT = 3,        // the device has an unsent request out; try later
    ACTION_SEND_NOW = 4,
};

// One outstanding request, copied by value. A slot is free when pushTimeMs
// is 0, so the stack's clock must never read 0.
struct TxStackItem {
    uint64_t pushTimeMs;        // monotonic ms of the push
    uint32_t clientId;          // QueueClientId of the requester
    int32_t clientSocket;       // the requester's socket
    uint32_t slaveAddress;      // target slave id as 32 bits
    uint8_t slaveId;            // target slave id
    uint32_t callBackId;        // the manager's callback id; 0 until assigned
    char macAddress[kQueueMacAddressSize];  // mote the request goes to (a sub-device's adapter)
    uint8_t uniqueId[5];        // HART unique address of the target
    uint32_t noReset;           // 1: reported sent, or attached; a time-out resets no mote
    uint32_t reliable;          // time-out class: non-zero 1200000 ms, 0 300000 ms
    uint16_t flags;             // QueueItemFlag: how the requester is answered
    int32_t hartCmd;            // the request's own command, never the command-77 wrapper
    void* wiHartData;           // WiHartRequest buffer with the request data
    void* clientItem;           // the requester's own pool buffer
    uint32_t rawForward;
};

// What an operation hands a removed entry to; the entry's buffers are the
// callback's from then on. Answers 0.
using TxStackCompletion = int (*)(TxStackItem* item);

// ---- Seams ------------------------------------------------------------------

using TxStackClockFunc = uint64_t (*)();  // monotonic ms, never 0
void SetTxStackClock(TxStackClockFunc clock);  // nullptr: GetMonotonicMs
// ResetMote of the manager link (MAC, client slot): 0 done, -1 failed.
using TxStackMoteResetFunc = int (*)(const char* mac, int clientId);
void SetTxStackMoteReset(TxStackMoteResetFunc reset);  // nullptr: no reset is asked for

// ---- Life and conversion ----------------------------------------------------

int TxStackCreate();  // 0, or -1 when the stack mutex cannot be made (or it exists)
void TxStackDestroy();
// pushTimeMs now, noReset 0, the request's fields (MAC copied zero-filled).
TxStackItem TxStackItemFromQueueItem(const QueueItem* item);
// A new request from an entry, for posting it again: a fresh WiHartRequest
// buffer holding a copy of the entry's request data (none when the pool is
// empty or the entry has none), callBackId 0, queueStatus 0, timeStampMs now.
QueueItem QueueItemFromTxStackItem(const TxStackItem* entry);
// A zeroed key with those four fields; mac none gives "".
TxStackItem TxStackMakeKey(const char* mac, uint8_t slaveId, int32_t hartCmd, uint32_t callBackId);

// ---- Entries ----------------------------------------------------------------

int TxStackPush(const TxStackItem* entry);  // 1, or 0 when full
// lock 1 takes the mutex, 0 for a caller that holds it. 1 and the entry
// copied out (out may be none), 0 for a free slot or an index outside 0..79.
int TxStackRemoveAt(int index, TxStackItem* out, int lock);
int TxStackFindFreeSlot(int* index);  // 1, or 0 when full
int TxStackIsFull();
int TxStackIsEmpty();
int TxStackGetCount();
int TxStackSlotUsed(int index, int lock);  // 0 also outside 0..79
uint32_t TxStackGetWatermark();            // highest count x 100 / 80 seen at a push
int TxStackItemHasFlags(const TxStackItem* entry, uint16_t mask);
uint64_t TxStackItemTimeoutMs(const TxStackItem* entry);

// The send decision for a request (its key): the smallest level over all
// slots, ACTION_NO_SEND_STACK_FULL at once when the stack is full.
TxStackSendAction TxStackMatchLevel(const TxStackItem* key);
// The level one outstanding slot gives the key; a slot without MAC gives
// ACTION_SEND_NOW.
TxStackSendAction TxStackSlotMatchLevel(const TxStackItem* slot, const TxStackItem* key);

// ---- Lookups and marks (0 at once for an empty stack) -----------------------

int TxStackFindIndexByCallbackId(const TxStackItem* key, int* index);
int TxStackFindByCallbackId(uint32_t callBackId, TxStackItem* out);
// Takes out the first entry with the callback id in one hold of the mutex, so
// a sweep or a push in between cannot make it take out another request.
int TxStackRemoveByCallbackId(uint32_t callBackId, TxStackItem* out);
int TxStackContains(const TxStackItem* key);  // same clientId, slaveId, hartCmd, reliable
// noReset := 1 for every entry of the key's MAC (exact 0), or of the MAC,
// requester, slave, command, callback id and reliable (exact 1). Answers 0.
int TxStackMarkNoReset(const TxStackItem* key, int exact);
// The callback id of an assigned entry that an identical request can attach
// to (same MAC, slave, command, entry reliable >= key's). out preset 0.
int TxStackGetCallbackId(const TxStackItem* key, uint32_t* callBackId);
// Gives callBackId to every unassigned entry of the key's MAC, slave and
// command whose reliable is not above the key's; 1 when any. callBackId 0 is
// refused, since it would leave the entries unassigned.
int TxStackAssignCallbackId(const TxStackItem* key, uint32_t callBackId);
// Takes out every unassigned entry of the key's MAC, requester, slave,
// command and reliable (a failed send); their buffers stay with the caller.
int TxStackRemoveUnassigned(const TxStackItem* key);
// flags |= mask (set 1) or &= ~mask on every entry of the key's slave,
// requester and command; 1 when any.
int TxStackUpdateFlags(const TxStackItem* key, uint8_t set, uint16_t mask);

// ---- Clean-up ---------------------------------------------------------------

// Every entry of the MAC, each to completion, or without one its request
// data freed and its requester buffer released.
void TxStackRemoveByMac(const char* mac, TxStackCompletion completion);
// Every entry, each freed and released (network reset, manager recovery).
void TxStackClear();
// Entries older than their time-out: each has its pending mark cleared, its
// mote reset unless noReset, and goes to completion (or is freed and released).
void TxStackCheckTimeouts(TxStackCompletion completion);
