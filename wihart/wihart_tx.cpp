/*
 * Takes requests from three priority queues and brings each to an end: sent, attached to an
 * identical request in flight, put back, answered locally for the gateway, or failed. The state of
 * the Tx stack decides between these for device requests. A sent request is pushed on the stack
 * before its frame goes out and gets its callback id afterwards; from then on the Rx thread can
 * complete it. Two counters of sends begun and assigned let that thread wait out the gap between
 * the two steps.
 */
#include "wihart/wihart_tx.h"

#include <atomic>
#include <cstring>

#include "core/log.h"
#include "core/os.h"
#include "core/pool.h"
#include "core/worker.h"
#include "devicedb/cmddata.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "devicedb/stores.h"
#include "hartcmd/hart_rx_cmd.h"
#include "hartcmd/hart_tx_cmd.h"
#include "wihart/wihart_queues.h"

namespace {

inline constexpr uint8_t kGatewaySlaveId = 254;
inline constexpr uint16_t kCmdWrapSubDevice = 77;

WorkerThread m_txThread;
std::atomic<uint32_t> m_txWaitTimeoutMs{kWiHartTxWaitTimeoutMs};
// Null until a runner is set; gateway commands fail until then.
std::atomic<GatewayCommandRunner> m_gatewayRunner{nullptr};

// Owned by the Tx thread: the last wait result and the failure text.
struct TxPass {
    // Carries the result from TxWait to TxWork, which needs to tell more outcomes apart than the
    // boolean of the wait hook allows.
    int lastWaitResult = 0;
};
TxPass m_pass;
// One buffer for all failures, overwritten by the next, so the text holds only until Fail runs
// again.
char m_failMessage[kWiHartFailMessageSize];

ThreadData* TxRecord()
{
    return m_txThread.record();
}

// Declared separately to carry the attribute, which lets the compiler check the arguments from the
// fourth on against the format in the third.
void Fail(QueueItem* item, QueueStatus status, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Fail(QueueItem* item, QueueStatus status, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    OsVsprintf(m_failMessage, sizeof m_failMessage, format, args);
    va_end(args);
    FailWiHartRequest(item, status, m_failMessage);
}

// Ends a request without a status or an answer, so it suits only requests whose requester does not
// wait.
void ReleaseRequest(QueueItem* item)
{
    PoolMgrFreeWiHartRequestItem(&item->wiHartData);
    PoolMgrFreeItemBySource(&item->clientItem, item->clientId);
}

const uint8_t* RequestBytes(const QueueItem* item)
{
    return static_cast<const uint8_t*>(item->wiHartData);
}

// Waits on the HIGH queue alone, although TxWork drains all three.
bool TxWait(void* context)
{
    auto* pass = static_cast<TxPass*>(context);
    pass->lastWaitResult = QueueWait(GetWiHartTxHighQueue(), m_txWaitTimeoutMs.load());
    return pass->lastWaitResult == 2;
}

void TxWork(void* context)
{
    auto* pass = static_cast<TxPass*>(context);
    // A wait error processes nothing.
    if (pass->lastWaitResult == 1 || pass->lastWaitResult == 2) {
        // HIGH is drained first in every pass. An item put back into a queue already drained waits
        // for the next pass.
        ProcessWiHartTxQueue(WIHART_PRIORITY_HIGH);
        ProcessWiHartTxQueue(WIHART_PRIORITY_MED);
        ProcessWiHartTxQueue(WIHART_PRIORITY_LOW);
    }
    // Cleared so that one wait result cannot start a second drain.
    pass->lastWaitResult = 0;
}

void RouteWithStatus(QueueItem* item, QueueStatus status)
{
    item->queueStatus = status;
    RouteWiHartRequest(item);
}

// Sends begun and sends whose Tx stack entries have their callback id (or
// are gone again); only this thread counts them up.
std::atomic<uint64_t> g_sendsBegun{0};
std::atomic<uint64_t> g_sendsAssigned{0};

// Marks one send from before the frame goes out until its entry is assigned.
class SendWindow {
public:
    // Tied to scope, so the second count also happens on an early return from a failed send; a
    // missing one would make later waits run to their limit.
    SendWindow() { g_sendsBegun.fetch_add(1); }
    ~SendWindow() { g_sendsAssigned.fetch_add(1); }
    // A copy would count a send as assigned that was never begun, and waiting threads would go on
    // too early.
    SendWindow(const SendWindow&) = delete;
    SendWindow& operator=(const SendWindow&) = delete;
};

void SendNow(QueueItem* item, int priority, const TxStackItem& key)
{
    // The Tx stack entry always holds the request's own command and data.
    QueueItem own = *item;
    // If the command gets wrapped in 77, this copy receives a request buffer of its own, which
    // must be released on each way out. Otherwise it shares the buffer with the original, which is
    // why the releases below depend on sub.
    QueueItem out = *item;
    const bool sub = IsSubDeviceBySlaveId(item->slaveId) == 1;
    if (sub) {
        fnLog(1, "\n *** SUB Device TRUE - package command %d embedded within 77 *** \n", item->hartCmd);
        if (PackageSubDeviceCommandIn77(&out, *item) != 1) {
            Fail(item, QUEUE_WIHART_TX_FAILURE, "\nWiHartTx cannot send to Sub Device for cmd %d to MAC %s\n",
                 item->hartCmd, item->macAddress);
            return;
        }
    }
    if (out.hartCmd == kCmdWrapSubDevice && out.wiHartData != nullptr) {
        fnLog(1, "\n ACTION_SEND_NOW \n Sending CMD %d in CMD %d to MAC %s, slave %d\n",
              WiHartRequestOriginalCommand(&out), kCmdWrapSubDevice, out.macAddress, out.slaveId);
    } else {
        fnLog(1, "\n ACTION_SEND_NOW \n Sending CMD %d to MAC %s, slave %d\n", out.hartCmd, out.macAddress, out.slaveId);
    }
    // Pushed before sending, so that an answer arriving at once already has an entry to find.
    if (PushWiHartRequestOnTxStack(&own) != 1) {
        // The push already re-posted or released the request; nothing goes out twice.
        if (sub) PoolMgrFreeWiHartRequestItem(&out.wiHartData);
        return;
    }
    // Opened after the push and closed on return, which comes after the id is assigned or the
    // entry is gone.
    SendWindow window;
    uint32_t callbackId = 0;
    const int rc = fnHartTxMessageWireless(priority, &callbackId, &out);
    // An id of 0 counts as a failure even if the send reported success, because 0 marks an entry
    // as unassigned and could not be matched with an answer.
    if (rc != HART_TX_SENT || callbackId == 0) {
        IncNumFailures(TxRecord());
        // Removing the entry decides who owns the request: 1 means that it was still on the stack
        // and this thread has to fail it.
        const bool stillOurs = TxStackRemoveUnassigned(&key) == 1;
        if (sub) PoolMgrFreeWiHartRequestItem(&out.wiHartData);
        if (!stillOurs) {
            // A "moteDown" or a recovery took the entry out during the call and
            // has already freed its data and answered or released its requester.
            fnLog(2, "\nSend message failed for cmd %d to MAC %s, request already removed\n", own.hartCmd,
                  own.macAddress);
            return;
        }
        Fail(&own, QUEUE_STATUS_SEND_FAILURE, "\nSend message failed for cmd %d to MAC %s\n", own.hartCmd,
             own.macAddress);
        return;
    }
    IncNumSends(TxRecord());
    UpdateCommandRequestStatistics(own);
    // Must come before the id is assigned. After that the Rx thread can complete the request,
    // clear this flag and free the request data, so a later call could leave a finished request
    // marked as pending.
    SetRequestPendingBySlaveId(own.slaveId, static_cast<uint16_t>(own.hartCmd));
    TxStackAssignCallbackId(&key, callbackId);
    if (sub) PoolMgrFreeWiHartRequestItem(&out.wiHartData);
}

// Joins a request to an identical one already sent instead of sending it twice: it gets its own
// stack entry with the same callback id, so one answer serves both.
void Attach(QueueItem* item, int priority, const TxStackItem& key)
{
    if (TxStackContains(&key) == 1) {
        Fail(item, QUEUE_DUPLICATE_ON_TX_STACK, "\nACTION_NO_SEND_COPY Duplicate on Tx Stack for cmd %d to MAC %s\n",
             item->hartCmd, item->macAddress);
        return;
    }
    uint32_t callbackId = 0;
    TxStackGetCallbackId(&key, &callbackId);
    if (callbackId == 0) {
        // The identical request is not assigned yet; try again at the next pass.
        RequeueWiHartRequest(item, priority, &key);
        return;
    }
    // No frame is sent here, but the new entry also has no id for a moment, and the Rx thread
    // should wait that out too.
    SendWindow window;
    // On failure the push has already put back, released or failed the request, so the item must
    // not be touched again.
    if (PushWiHartRequestOnTxStack(item) != 1) return;
    TxStackMarkNoReset(&key, 1);
    TxStackAssignCallbackId(&key, callbackId);
}

// Gateway commands run at once on this thread and never reach the Tx stack. Results 2 and 3 are
// special outcomes with a status of their own; any other nonzero value, including the -1 for no
// runner, fails the request.
void GatewayPath(QueueItem* item)
{
    const int result = RunGatewayCommandRequest(static_cast<uint16_t>(item->hartCmd), RequestBytes(item));
    switch (result) {
    case 0:
        CompleteGatewayCommandRequest(item);
        return;
    case 2:
        CompleteGatewayCmd773Pending(item);
        return;
    case 3:
        CompleteGatewayCmd773(item);
        return;
    default:
        Fail(item, QUEUE_WIHART_TX_FAILURE, "\nError processing Gateway command for cmd %d to MAC %s\n", item->hartCmd,
             item->macAddress);
        return;
    }
}

}  // namespace

void SetGatewayCommandRunner(GatewayCommandRunner runner)
{
    m_gatewayRunner.store(runner);
}

ThreadData* CreateWiHartTxThreadData(ThreadData** slot)
{
    return m_txThread.Create(slot);
}

int StartWiHartTxThread()
{
    return m_txThread.Start(WiHartTxThread, "WiHartTx") ? 0 : -1;
}

void FreeWiHartTxThreadData(ThreadData** slot)
{
    // The comparison prevents a slot that belongs to another thread from stopping this one.
    if (slot != nullptr && *slot != nullptr && *slot == m_txThread.record()) m_txThread.Join();
}

ThreadData* GetWiHartTxThreadData()
{
    return m_txThread.record();
}

void SetWiHartTxRunning(uint32_t running)
{
    m_txThread.SetRunning(running != 0);
}

// Returns 1 once all sends begun before the call are assigned or withdrawn, and 0 if that takes
// too long. With a limit of 0 it checks once without sleeping.
int WaitForWiHartSendsAssigned(uint32_t maxWaitMs)
{
    // A snapshot, so sends begun later do not prolong the wait. With 5 begun and 4 assigned, it
    // ends when the fifth is assigned, even if a sixth has started.
    const uint64_t begun = g_sendsBegun.load();
    for (uint32_t waited = 0; g_sendsAssigned.load() < begun; ++waited) {
        if (waited >= maxWaitMs) return 0;
        SleepMs(1);
    }
    return 1;
}

void SetWiHartTxWaitTimeout(uint32_t ms)
{
    m_txWaitTimeoutMs.store(ms);
}

// Passes m_pass as the context that TxWait and TxWork share.
void* WiHartTxThread(void*)
{
    const WorkerHooks hooks{.wait = TxWait, .setup = nullptr, .work = TxWork, .context = &m_pass,
                            .exitLine = "\n WiHart Tx Exit \n"};
    RunWorkerLoop(m_txThread.record(), m_txThread.running(), hooks);
    return nullptr;
}

// Returns 0 if at least one request was taken, and -1 if the queue was empty or does not exist.
int ProcessWiHartTxQueue(int priority)
{
    Queue** queue = GetWiHartTxQueue(priority);
    if (queue == nullptr) return -1;
    // Requests put back during the drain wait for the next pass.
    const int count = QueueGetCount(queue);
    int taken = 0;
    for (int i = 0; i < count; ++i) {
        QueueItem item;
        // The queue can hold fewer items than counted if another thread removed some meanwhile.
        if (QueueDequeue(queue, &item) != 1) break;
        ++taken;
        ProcessWiHartTxRequest(&item, priority);
    }
    return taken > 0 ? 0 : -1;
}

// The checks run in a needed order: validation fills in a missing MAC and the stored request fills
// in missing data, both before the key for the stack is built. Every path hands the item on, so
// the caller must not use its buffers afterwards.
void ProcessWiHartTxRequest(QueueItem* item, int priority)
{
    if (item == nullptr) return;
    if (ValidateWiHartTxRequest(item) != 1) {
        Fail(item, QUEUE_STATUS_MOTE_NOT_LIVE, "\nCannot send to device, it is not live\n");
        return;
    }
    if (item->slaveId == kGatewaySlaveId) {
        GatewayPath(item);
        return;
    }
    if (item->hartCmd < 0 || item->hartCmd > 0xFFFF) {
        Fail(item, QUEUE_WIHART_TX_FAILURE, "\nWiHartTx No Request present\n");
        return;
    }
    // Normal for requests posted without data and for those whose buffer RequeueWiHartRequest
    // dropped; the bytes are built anew from the stored request.
    if (item->wiHartData == nullptr) {
        item->wiHartData = PackageStoredRequest(static_cast<uint16_t>(item->hartCmd), item->slaveId);
        if (item->wiHartData == nullptr) {
            Fail(item, QUEUE_WIHART_TX_FAILURE, "\nWiHartTx No Request present\n");
            return;
        }
    }
    const TxStackItem key = TxStackItemFromQueueItem(item);
    switch (TxStackMatchLevel(&key)) {
    case ACTION_SEND_NOW:
        SendNow(item, priority, key);
        return;
    case ACTION_NO_SEND_WAIT:
        RequeueWiHartRequest(item, priority, &key);
        return;
    case ACTION_NO_SEND_COPY:
        Attach(item, priority, key);
        return;
    case ACTION_NO_SEND_DUPLICATE:
        Fail(item, QUEUE_DUPLICATE_ON_TX_STACK, "\nDuplicate on Tx Stack for cmd %d to MAC %s\n", item->hartCmd,
             item->macAddress);
        return;
    case ACTION_NO_SEND_STACK_FULL:
        fnLog(2, "\nACTION_NO_SEND_STACK_FULL MAC %s Slave id %d Hart Cmd %d ***\n", item->macAddress, item->slaveId,
              item->hartCmd);
        RequeueWiHartRequest(item, priority, &key);
        return;
    }
}

// Besides checking, this completes the item: if just a slave id was given, the MAC is copied from
// the device's record. A MAC without a slave id is refused, since later steps address the device
// by slave id.
int ValidateWiHartTxRequest(QueueItem* item)
{
    if (item == nullptr) return 0;
    if (item->macAddress[0] != '\0') {
        if (item->slaveId == 0) {
            fnLog(2, "\nWiHartTx NO SlaveId, CANNOT send request\n");
            return 0;
        }
        return IsDeviceConnectedBySlaveId(item->slaveId) == 1 ? 1 : 0;
    }
    if (item->slaveId == 0) {
        fnLog(2, "\nWiHartTx NO SlaveId and NO MAC address, CANNOT send request\n");
        return 0;
    }
    int fileIdx = -1;
    DeviceDefinitionRecord def{};
    if (GetFileIndexBySlaveId(item->slaveId, &fileIdx) != 0 || ReadDeviceDefinition(fileIdx, &def) != 0) {
        fnLog(2, "\nWiHartTx SlaveId NOT in database, CANNOT send request\n");
        return 0;
    }
    std::memset(item->macAddress, 0, sizeof item->macAddress);
    // The MAC is filled in before the connection check, so it is present in the item even when the
    // result is 0 and can appear in the failure text.
    OsStrlcpy(item->macAddress, sizeof item->macAddress, def.MACaddress);
    return IsDeviceConnected(fileIdx) == 1 ? 1 : 0;
}

// Puts a request that cannot go out yet back into the queue it came from. It takes the item over:
// if it cannot be posted, it is failed here, which also covers an unknown priority.
void RequeueWiHartRequest(QueueItem* item, int priority, const TxStackItem* key)
{
    if (item == nullptr || key == nullptr) return;
    int posted = 0;
    switch (priority) {
    case WIHART_PRIORITY_HIGH:
        posted = PostToWiHartHighPriorityQueueNoWake(item);
        break;
    case WIHART_PRIORITY_MED:
        // Modbus requests are rebuilt from the stored request; HART-IP and the
        // others keep what their requester sent.
        if (key->clientId == QUEUE_CLIENT_MODBUS) PoolMgrFreeWiHartRequestItem(&item->wiHartData);
        posted = PostToWiHartMediumPriorityQueueNoWake(item);
        break;
    case WIHART_PRIORITY_LOW:
        // LOW requests lose their data whoever sent them; ProcessWiHartTxRequest rebuilds it when
        // their turn comes again.
        PoolMgrFreeWiHartRequestItem(&item->wiHartData);
        posted = PostToWiHartLowPriorityQueueNoWake(item);
        break;
    default:
        break;
    }
    if (posted != 1) {
        Fail(item, QUEUE_DUPLICATE_ON_QUEUE, "\nWiHartTx could not put back cmd %d to MAC %s\n", item->hartCmd,
             item->macAddress);
    }
}

// Returns 1 if the entry is on the stack. On 0 the request has been dealt with, and the caller
// must neither send nor release it.
int PushWiHartRequestOnTxStack(QueueItem* item)
{
    if (item == nullptr) return 0;
    const TxStackItem entry = TxStackItemFromQueueItem(item);
    if (TxStackPush(&entry) == 1) {
        fnLog(0, "\n*** Item on STACK %llu Slave id %d Hart Cmd %d ***\n",
              static_cast<unsigned long long>(entry.pushTimeMs), item->slaveId, item->hartCmd);
        return 1;
    }
    fnLog(2, "\n*** FULL STACK %llu Slave id %d Hart Cmd %d ***\n", static_cast<unsigned long long>(entry.pushTimeMs),
          item->slaveId, item->hartCmd);
    // Periodic requests are dropped without a status when the stack is full. Others go to HIGH
    // whatever their earlier priority, so they are among the first in the next pass.
    if (item->clientId == QUEUE_CLIENT_PERIODIC) {
        ReleaseRequest(item);
    } else if (PostToWiHartHighPriorityQueueNoWake(item) != 1) {
        Fail(item, QUEUE_STATUS_STACK_FULL, "\nWiHartTx could not put back cmd %d to MAC %s\n", item->hartCmd,
             item->macAddress);
    }
    return 0;
}

int RunGatewayCommandRequest(uint16_t command, const uint8_t* requestData)
{
    GatewayCommandRunner runner = m_gatewayRunner.load();
    return runner != nullptr ? runner(command, requestData) : -1;
}

// Answers from the database rather than from the network: the runner has already executed the
// command, and the result is read from the gateway's record, index 0.
void CompleteGatewayCommandRequest(QueueItem* item)
{
    if (item == nullptr) return;
    PoolMgrFreeWiHartRequestItem(&item->wiHartData);
    if (QueueItemHasFlags(item, QUEUE_FLAG_COMPLETE_NO_DATA)) {
        RouteWithStatus(item, QUEUE_WIHART_SUCCESS);
        return;
    }
    if (!QueueItemHasFlags(item, QUEUE_FLAG_COMPLETE_WITH_RESPONSE)) {
        PoolMgrFreeItemBySource(&item->clientItem, item->clientId);
        return;
    }
    auto* response = static_cast<WiHartClientResponse*>(PoolMgrReserveWiHartResponseItem());
    if (response == nullptr) {
        fnLog(2, "Failure to reserve WiHartResponse, memory not available\n");
        RouteWithStatus(item, QUEUE_WIHART_SUCCESS);
        return;
    }
    // Cleared first, so an unknown command or an unreadable slot gives an all-zero response
    // instead of old pool contents.
    std::memset(response, 0, sizeof *response);
    const int32_t idx = fnGetHartCmdIdxByHartCmdResponse(static_cast<uint16_t>(item->hartCmd));
    if (idx >= 0) {
        uint8_t stored[sizeof response->Data]{};
        const size_t slot = GetHartCmdDataLength(idx);
        // The slot must fit the response buffer before anything is copied. The whole slot is
        // copied, but the length reported comes from ReturnDataSizeByHartCmd.
        if (slot > 0 && slot <= sizeof stored && ReadDeviceCmdData(0, idx, stored, sizeof stored) == 0) {
            std::memcpy(response->Data, stored, slot);
            response->DataLength = static_cast<uint8_t>(ReturnDataSizeByHartCmd(0, idx) & 0xFF);
        }
    }
    item->wiHartData = response;
    RouteWithStatus(item, QUEUE_WIHART_SUCCESS);
}

// Routes the item without looking at its completion flags, so the pending change is reported even
// for a request that asked for no result.
void CompleteGatewayCmd773Pending(QueueItem* item)
{
    if (item == nullptr) return;
    PoolMgrFreeWiHartRequestItem(&item->wiHartData);
    RouteWithStatus(item, QUEUE_STATUS_NETWORK_ID_CHANGE_PENDING);
}

void CompleteGatewayCmd773(QueueItem* item)
{
    if (item == nullptr) return;
    PoolMgrFreeWiHartRequestItem(&item->wiHartData);
    RouteWithStatus(item, QUEUE_STATUS_DATA_STALE);
}
