/*
 * Keeps a fixed table of pending requests and their answers, shared by the threads under one mutex
 * and searched linearly by target address, command and session. An entry is created as running,
 * gets its answer attached and its state changed in separate calls, and is read out as a copy that
 * is prepared for sending after the mutex is released. Removal, expiry and session close all go
 * through one helper, which also flags the request still waiting on the WirelessHART side. The
 * table must be initialised first; until then the calls return their empty or failure result.
 */
#include "hartip/hartip_delayed.h"

#include <atomic>
#include <cstring>

#include "core/log.h"
#include "core/os.h"
#include "core/pool.h"
#include "devicedb/cmddata.h"
#include "devicedb/lookup.h"
#include "hartcmd/hart_tx_cmd.h"
#include "hartip/hartip_pdu.h"
#include "wihart/tx_stack.h"
#include "wihart/wihart_queues.h"

namespace {

// The key is abUniqueId, nCommand and nSessionId together. pResponse stays null until an answer is
// attached, whatever eState says.
struct DelayedResponse {
    uint32_t eState;
    WiHartClientResponse* pResponse;  // owned
    uint8_t abUniqueId[5];            // wire order, as received
    uint16_t nCommand;
    uint16_t nSessionId;
    uint64_t nCreationTime;
    uint8_t nRetryCount;
    uint32_t bLengthPrefixed;
};

struct DelayedResponseTable {
    OsMutex mutex;
    DelayedResponse entries[kDelayedResponseCapacity];
};

DelayedResponseTable g_table;
// Set last at start-up and cleared first at shutdown; the mutex may be used only while it is true.
std::atomic<bool> g_ready{false};
std::atomic<DelayedResponseClock> g_clock{nullptr};
std::atomic<HartIpPeriodicRegistrar> g_registrar{nullptr};
bool g_purgeScheduled = false;  // set before the HART-IP threads start
// Read by the creating thread outside the table's mutex, written by the purge.
std::atomic<uint64_t> g_lastPurgeMs{0};

uint64_t Now()
{
    const DelayedResponseClock clock = g_clock.load();
    return clock != nullptr ? clock() : GetMonotonicMs();
}

// The state test is needed because freeing an entry leaves its old key in place, which would
// otherwise still match.
bool Matches(const DelayedResponse& e, const uint8_t* uniqueId, uint16_t command, uint16_t sessionId)
{
    return e.eState != DR_STATE_FREE && e.nCommand == command && e.nSessionId == sessionId &&
           IsUniqueAddressMatch(e.abUniqueId, uniqueId) == 1;
}

// The caller must hold the table mutex, and the pointer is good only as long as it does.
DelayedResponse* FindLocked(const uint8_t* uniqueId, uint16_t command, uint16_t sessionId)
{
    for (DelayedResponse& e : g_table.entries)
        if (Matches(e, uniqueId, command, sessionId)) return &e;
    return nullptr;
}

// Tells the WirelessHART side to hand back the device's own delayed-response
// answers to the request instead of repeating it, so that it ends soon; its
// completion then finds no entry and is released.
void FreeDelayedResponseEntry(DelayedResponse* e)
{
    QueueItem key;
    QueueItemInit(&key, e->nSessionId, kClientSocketNone, ReadSlaveIdByAddress(e->abUniqueId), QUEUE_STATUS_UNKNOWN,
                  nullptr, nullptr, e->nCommand, nullptr);
    // The request may still be queued or already be on the Tx stack, so both are flagged. This has
    // to use the key before the slot is given up for reuse.
    UpdateQueuedWiHartRequestFlags(&key, 1, QUEUE_FLAG_PASS_DELAYED_RESPONSE);
    const TxStackItem stackKey = TxStackItemFromQueueItem(&key);
    TxStackUpdateFlags(&stackKey, 1, QUEUE_FLAG_PASS_DELAYED_RESPONSE);
    e->eState = DR_STATE_FREE;
    PoolMgrFreeWiHartResponseItem(&e->pResponse);
}

// The sub-device's code counts only when the answer comes from a sub-device; the network device's
// own code must be 0 in either case.
bool IsSuccessfulDeviceAnswer(const WiHartClientResponse& a)
{
    return a.IsNetworkDevice == 1 && a.ResponseCode == 0 && (a.IsSubDevice != 1 || a.SubDeviceResponseCode == 0);
}

}  // namespace

void SetDelayedResponseClock(DelayedResponseClock clock) { g_clock.store(clock); }
void SetDelayedResponseRegistrar(HartIpPeriodicRegistrar registrar) { g_registrar.store(registrar); }

int InitDelayedResponses()
{
    // A repeated call leaves the live table and its entries untouched.
    if (g_ready.load()) return 0;
    if (OsMutexInitRecursive(&g_table.mutex) != 0) return -1;
    for (DelayedResponse& e : g_table.entries) e = DelayedResponse{};
    g_lastPurgeMs = Now();
    const HartIpPeriodicRegistrar registrar = g_registrar.load();
    // Stays false when there is no registrar or it refuses, and CreateDelayedResponse then runs
    // the purge itself.
    g_purgeScheduled = registrar != nullptr && registrar(kDelayedResponseCheckPeriodMs, DelayedResponseTimeoutCheck) != 0;
    g_ready.store(true);
    return 0;
}

void FreeDelayedResponses()
{
    // The exchange lets just one caller do the teardown, even if two arrive together.
    if (!g_ready.exchange(false)) return;
    {
        // The inner scope releases the guard before the mutex is destroyed.
        OsMutexGuard guard(g_table.mutex);
        for (DelayedResponse& e : g_table.entries) {
            PoolMgrFreeWiHartResponseItem(&e.pResponse);
            e = DelayedResponse{};
        }
    }
    OsMutexDestroy(&g_table.mutex);
}

int CreateDelayedResponse(const uint8_t* uniqueId, uint16_t command, uint16_t sessionId)
{
    // An uninitialised table or a null address is reported as a full table, so the caller has one
    // refusal to handle.
    if (!g_ready.load() || uniqueId == nullptr) return DR_TABLE_FULL;
    // Runs ahead of the search so that expired entries can make room for this request. With the
    // last purge at 1000 ms, a call at 61000 ms is the first to trigger it.
    if (!g_purgeScheduled && Now() - g_lastPurgeMs.load() >= kDelayedResponseCheckPeriodMs) DelayedResponseTimeoutCheck();
    OsMutexGuard guard(g_table.mutex);
    DelayedResponse* free = nullptr;
    // The scan goes on after a free slot is found, because a duplicate may sit behind it.
    // Duplicates are judged by target and command alone, so a second session asking for the same
    // thing is told that another one holds it.
    for (DelayedResponse& e : g_table.entries) {
        if (e.eState == DR_STATE_FREE) {
            if (free == nullptr) free = &e;
            continue;
        }
        if (e.nCommand == command && IsUniqueAddressMatch(e.abUniqueId, uniqueId) == 1)
            return e.nSessionId == sessionId ? DR_EXISTS_THIS_SESSION : DR_EXISTS_OTHER_SESSION;
    }
    if (free == nullptr) return DR_TABLE_FULL;
    *free = DelayedResponse{};
    free->eState = DR_STATE_RUNNING;
    std::memcpy(free->abUniqueId, uniqueId, sizeof free->abUniqueId);
    free->nCommand = command;
    free->nSessionId = sessionId;
    // The lifetime counts from here; neither a retry nor an attached answer extends it.
    free->nCreationTime = Now();
    return DR_CREATED;
}

int RemoveDelayedResponse(const uint8_t* uniqueId, uint16_t command, uint16_t sessionId)
{
    if (!g_ready.load()) return 0;
    OsMutexGuard guard(g_table.mutex);
    DelayedResponse* e = FindLocked(uniqueId, command, sessionId);
    if (e == nullptr) return 0;
    FreeDelayedResponseEntry(e);
    return 1;
}

void DelayedResponseTimeoutCheck()
{
    if (!g_ready.load()) return;
    const uint64_t now = Now();
    OsMutexGuard guard(g_table.mutex);
    // Restarts the minute that CreateDelayedResponse measures when no periodic purge is scheduled.
    g_lastPurgeMs = now;
    for (DelayedResponse& e : g_table.entries)
        if (e.eState != DR_STATE_FREE && now - e.nCreationTime >= kDelayedResponseLifetimeMs) FreeDelayedResponseEntry(&e);
}

// DR_STATE_FREE also stands for no match and for a table that is not initialised.
uint32_t GetDelayedResponseState(const uint8_t* uniqueId, uint16_t command, uint16_t sessionId)
{
    if (!g_ready.load()) return DR_STATE_FREE;
    OsMutexGuard guard(g_table.mutex);
    const DelayedResponse* e = FindLocked(uniqueId, command, sessionId);
    return e != nullptr ? e->eState : DR_STATE_FREE;
}

// Stores the state as given, without checking the transition or whether an answer is attached.
int SetDelayedResponseState(const uint8_t* uniqueId, uint16_t command, uint16_t sessionId, uint32_t state)
{
    if (!g_ready.load()) return 0;
    OsMutexGuard guard(g_table.mutex);
    DelayedResponse* e = FindLocked(uniqueId, command, sessionId);
    if (e == nullptr) return 0;
    e->eState = state;
    return 1;
}

// Leaves eState alone: marking the entry as ready is a separate SetDelayedResponseState call.
int AttachDelayedResponseData(const uint8_t* uniqueId, uint16_t command, uint16_t sessionId, void** answer,
                              uint32_t lengthPrefixed)
{
    if (answer == nullptr) return 0;
    if (g_ready.load()) {
        OsMutexGuard guard(g_table.mutex);
        DelayedResponse* e = FindLocked(uniqueId, command, sessionId);
        if (e != nullptr) {
            // Releases an earlier answer first, since overwriting the pointer would lose that pool
            // buffer.
            PoolMgrFreeWiHartResponseItem(&e->pResponse);
            e->pResponse = static_cast<WiHartClientResponse*>(*answer);
            e->bLengthPrefixed = lengthPrefixed;
            *answer = nullptr;
            // An entry matched with a null answer gives 0, and its previous answer is gone.
            return e->pResponse != nullptr ? 1 : 0;
        }
    }
    // The request's entry has ended or never existed, so the buffer is released here; the caller
    // must not use or free it afterwards.
    PoolMgrFreeWiHartResponseItem(answer);
    return 0;
}

int GetDelayedResponseData(const uint8_t* uniqueId, uint16_t command, uint16_t sessionId, WiHartClientResponse* out,
                           int remove)
{
    if (!g_ready.load() || out == nullptr) return 0;
    uint32_t lengthPrefixed = 0;
    {
        // Copied under the mutex: a session close or the purge may free the
        // entry's buffer as soon as it is released.
        OsMutexGuard guard(g_table.mutex);
        DelayedResponse* e = FindLocked(uniqueId, command, sessionId);
        if (e == nullptr || e->pResponse == nullptr) {
            // remove also ends an entry that has no answer yet, although the call still returns 0.
            if (e != nullptr && remove != 0) FreeDelayedResponseEntry(e);
            return 0;
        }
        std::memcpy(out, e->pResponse, sizeof *out);
        lengthPrefixed = e->bLengthPrefixed;
        if (remove != 0) FreeDelayedResponseEntry(e);
    }
    // The result is ignored: if a lookup fails, the answer goes out with the status bytes it was
    // stored with.
    UpdateResponseDeviceStatuses(out);
    const int32_t slot = fnGetHartCmdIdxByHartCmdResponse(command);
    // A successful device answer takes its length from the database, or keeps the stored one if
    // the command has no slot or the device is unknown. A failed answer loses its data unless it
    // is length-prefixed: a network device with ResponseCode 5 and lengthPrefixed 0 ends with
    // DataLength 0.
    if (IsSuccessfulDeviceAnswer(*out)) {
        int fileIdx = -1;
        if (slot != HART_CMD_IDX_NONE && ReadDeviceIndexByAddressField(uniqueId, &fileIdx) == 0)
            out->DataLength = static_cast<uint8_t>(ReturnDataSizeByHartCmd(fileIdx, slot));
    } else if (!(out->IsNetworkDevice != 1 && out->ResponseCode == 0) && lengthPrefixed == 0) {
        // A successful answer of the gateway itself keeps its data: a write
        // such as command 87 is answered with its echo.
        out->DataLength = 0;
    }
    return 1;
}

// A sub-device answer with both flags set needs two lookups: its own record gives SubDeviceStatus,
// its parent's gives DeviceStatus. If the second fails, the first byte has already been updated.
int UpdateResponseDeviceStatuses(WiHartClientResponse* answer)
{
    if (answer == nullptr) return 0;
    int fileIdx = -1;
    DeviceStatusRecord status{};
    if (answer->IsSubDevice == 1) {
        if (ReadDeviceIndexByAddressField(answer->SubDeviceAddress, &fileIdx) != 0 || ReadDeviceStatus(fileIdx, &status) != 0)
            return 0;
        answer->SubDeviceStatus = status.EmbeddedDeviceStatus;
    }
    if (answer->IsNetworkDevice == 1) {
        if (ReadDeviceIndexByAddressField(answer->DeviceAddress, &fileIdx) != 0 || ReadDeviceStatus(fileIdx, &status) != 0)
            return 0;
        answer->DeviceStatus = status.DeviceStatus;
    }
    return 1;
}

// Finds the holder whatever its session; CreateDelayedResponse admits one entry per target and
// command, so the first match is enough.
uint16_t GetDelayedResponseSession(const uint8_t* uniqueId, uint16_t command)
{
    if (!g_ready.load()) return 0;
    OsMutexGuard guard(g_table.mutex);
    for (const DelayedResponse& e : g_table.entries)
        if (e.eState != DR_STATE_FREE && e.nCommand == command && IsUniqueAddressMatch(e.abUniqueId, uniqueId) == 1)
            return e.nSessionId;
    return 0;
}

int GetDelayedResponseCount()
{
    if (!g_ready.load()) return 0;
    OsMutexGuard guard(g_table.mutex);
    int n = 0;
    for (const DelayedResponse& e : g_table.entries) n += e.eState != DR_STATE_FREE ? 1 : 0;
    return n;
}

int RetryDelayedResponse(const HartIpMsg* msg, const HartIpSession* session)
{
    if (msg == nullptr || session == nullptr || !g_ready.load()) return 0;
    TokenPassingPdu pdu;
    QueueStatus status = QUEUE_STATUS_UNKNOWN;
    uint8_t level = 0;
    // Unwraps the message down to the embedded PDU, whose address and command are the key searched
    // for below.
    if (ParseTokenPassingPdu(msg->abMessage + kHartIpHeaderSize, GetHartIpMsgBodyLength(msg), &pdu, nullptr) == 0 ||
        GetEmbeddedTokenPassingPdu(&pdu, &status, &level) == 0)
        return 0;
    // Held across the send, so the entry cannot be freed or counted twice between the check and
    // the increment.
    OsMutexGuard guard(g_table.mutex);
    DelayedResponse* e = FindLocked(pdu.abUniqueId, pdu.nCommand, session->nSessionId);
    // Counts 0 to 9 pass and 10 is refused, which gives ten attempts; the log line numbers them
    // from 0.
    if (e == nullptr || e->eState != DR_STATE_RUNNING || e->nRetryCount >= kDelayedResponseMaxRetries) return 0;
    fnLog(1, "\nAttempt number %d to retry delayed response\n", e->nRetryCount);
    // A request that could not be sent does not use up an attempt.
    if (SendRequestToWiHart(&pdu, &status, session, msg->abMessage, GetHartIpHighRoute()) == 0) return 0;
    ++e->nRetryCount;
    return 1;
}

void DropClosedSessionDelayedResponses(const uint16_t* ids, int count)
{
    if (ids == nullptr || count <= 0 || !g_ready.load()) return;
    OsMutexGuard guard(g_table.mutex);
    for (DelayedResponse& e : g_table.entries) {
        if (e.eState == DR_STATE_FREE) continue;
        for (int i = 0; i < count; ++i) {
            if (e.nSessionId == ids[i]) {
                FreeDelayedResponseEntry(&e);
                // Needed because the freed entry keeps its session id: a repeated id in the list
                // would free it again.
                break;
            }
        }
    }
}

// Reports success even when the session had no entries.
int FlushSessionDelayedResponses(uint16_t sessionId)
{
    DropClosedSessionDelayedResponses(&sessionId, 1);
    return kRcIndexSuccess;
}
