/*
 * Turns queued outcomes of HART-IP requests into reply messages and sends them on the session each
 * request came from. A producer queues an item that carries the session id and a pooled copy of
 * the request. The worker thread takes items in batches, looks the session up again by that id,
 * picks a handler by the item's status and sends what the handler built. It then ends temporary
 * and closing sessions where due, and releases the item's buffers whether or not a reply went out.
 * InitHartIpTx must come before the thread starts, and the thread must have been asked to stop
 * before FreeHartIpTxThreadData joins it.
 */
#include "hartip/hartip_tx.h"

#include <array>
#include <atomic>
#include <cstring>

#include "core/bytes.h"
#include "core/log.h"
#include "core/os.h"
#include "core/pool.h"
#include "core/worker.h"
#include "hartcmd/hart_rx_cmd.h"

namespace {

// Reply statuses of the session NAKs.
constexpr uint8_t kNakAccessRestricted = 16;
constexpr uint8_t kNakTooFewDataBytes = 5;
constexpr uint8_t kNakAllSessionsInUse = 15;
// Unlike the NAK codes above, this goes out in a normal response: the session was opened, but with
// another period than the one requested.
constexpr uint8_t kStatusSetToNearestValue = 8;

struct TxThread {
    WorkerThread thread;
    // Pause between passes while there is no queue to wait on. TxWait lowers it to 1 once the
    // thread is in the RUN state.
    std::atomic<uint32_t> sleepMs{500};
};

TxThread m_tx;
Queue* g_txQueue = nullptr;
constexpr int kHartIpTxBatchItems = 32;  // items the Tx thread takes from its queue at once
// Stored with release and loaded with acquire, so the handler can be plugged in while the Tx
// thread is running.
std::atomic<HartIpReplyHandler> g_pduHandler{nullptr};

bool RequestHeader(const QueueItem* item, HartIpHeader* out)
{
    if (item->clientItem == nullptr) return false;
    *out = DecodeHartIpHeader(static_cast<const HartIpMsg*>(item->clientItem)->abMessage);
    return true;
}

// Answers 1, meaning no reply, when the item carries no request, because the response header is
// derived from the request's header.
int HeaderOnly(HartIpReply* reply, const QueueItem* item, uint8_t type, uint8_t status)
{
    HartIpHeader request;
    if (!RequestHeader(item, &request)) return 1;
    BuildHartIpResponseHeader(&request, type, status, &reply->header);
    return 0;
}

int HandleQUnhandled(HartIpReply*, const HartIpSession*, QueueItem*) { return 1; }

int HandleQByPduPath(HartIpReply* reply, const HartIpSession* session, QueueItem* item)
{
    const HartIpReplyHandler handler = g_pduHandler.load(std::memory_order_acquire);
    return handler != nullptr ? handler(reply, session, item) : 1;
}

int HandleQSessAlreadyEstablished(HartIpReply* reply, const HartIpSession*, QueueItem* item)
{
    return HeaderOnly(reply, item, HARTIP_MSG_TYPE_NAK, kNakAccessRestricted);
}

int HandleQDataBytesShort(HartIpReply* reply, const HartIpSession*, QueueItem* item)
{
    return HeaderOnly(reply, item, HARTIP_MSG_TYPE_NAK, kNakTooFewDataBytes);
}

int HandleQAllSessionsInUse(HartIpReply* reply, const HartIpSession*, QueueItem* item)
{
    return HeaderOnly(reply, item, HARTIP_MSG_TYPE_NAK, kNakAllSessionsInUse);
}

int HandleQCloseSession(HartIpReply* reply, const HartIpSession*, QueueItem* item)
{
    return HeaderOnly(reply, item, HARTIP_MSG_TYPE_RESPONSE, 0);
}

int HandleQSessionKeepAlive(HartIpReply* reply, const HartIpSession*, QueueItem* item)
{
    return HeaderOnly(reply, item, HARTIP_MSG_TYPE_RESPONSE, 0);
}

int HandleQSessionInit(HartIpReply* reply, const HartIpSession* session, QueueItem* item)
{
    const uint8_t status = item->queueStatus == QUEUE_STATUS_HARTIP_SESSION_INIT_CHANGE_TIMEOUT ? kStatusSetToNearestValue : 0;
    if (HeaderOnly(reply, item, HARTIP_MSG_TYPE_RESPONSE, status) != 0) return 1;
    // The body is one byte 1 and then the granted period, high byte first: 60000 ms gives 01 00 00
    // EA 60. HeaderOnly knows nothing of these bytes, so MessageLength is set again below.
    reply->body[0] = 1;
    // The granted period is capped to what 4 bytes hold when it is granted.
    PutU32BE(reply->body + 1, static_cast<uint32_t>(session->nInactivityPeriod));
    reply->header.MessageLength = static_cast<uint16_t>(kHartIpInitiateMessageSize);
    return 0;
}

constexpr std::array<HartIpReplyHandler, kNumQueueStatus> kHartIpTxStatusHandlers = [] {
    std::array<HartIpReplyHandler, kNumQueueStatus> table{};
    // The PDU path is the default, so a status added without an entry of its own lands there and
    // gets no reply until a PDU handler is set.
    for (HartIpReplyHandler& h : table) h = HandleQByPduPath;
    table[QUEUE_STATUS_HARTIP_SESS_ALREADY_ESTABLISHED] = HandleQSessAlreadyEstablished;
    table[QUEUE_STATUS_HARTIP_DATA_BYTES_SHORT] = HandleQDataBytesShort;
    table[QUEUE_STATUS_HARTIP_ALL_SESSIONS_IN_USE] = HandleQAllSessionsInUse;
    table[QUEUE_STATUS_HARTIP_CLOSE_SESSION] = HandleQCloseSession;
    table[QUEUE_STATUS_HARTIP_SESSION_KEEPALIVE] = HandleQSessionKeepAlive;
    table[QUEUE_STATUS_HARTIP_SESSION_INIT_EXACT_TIMEOUT] = HandleQSessionInit;
    table[QUEUE_STATUS_HARTIP_SESSION_INIT_CHANGE_TIMEOUT] = HandleQSessionInit;
    return table;
}();

// The replies after which a CLOSING session ends: its refusal or its close
// reply. An earlier item of the session must not end it before they go out.
bool EndsClosingSession(QueueStatus status)
{
    return status == QUEUE_STATUS_HARTIP_ALL_SESSIONS_IN_USE || status == QUEUE_STATUS_HARTIP_CLOSE_SESSION;
}

// Free and CLOSED slots get nothing, so an item that outlives its session is only released.
bool Replyable(const HartIpSession& s, QueueStatus status)
{
    if (s.eState == SESSION_STATE_ACTIVE || s.eState == SESSION_STATE_CLOSING || s.eState == SESSION_STATE_TEMPORARY) return true;
    // A TCP connection whose initiate was too short stays PENDING but is told why.
    return s.eState == SESSION_STATE_PENDING && status == QUEUE_STATUS_HARTIP_DATA_BYTES_SHORT;
}

// The client id decides which pool the request goes back to, so it must still be the one the item
// was queued with. A handler that took the answer must have set wiHartData to none, or the answer
// would be released here too.
void ReleaseItemBuffers(QueueItem* item)
{
    if (IsHartIpClient(item->clientId))
        PoolMgrFreeHartIpMsgItem(&item->clientItem);
    else
        PoolMgrFreeItemBySource(&item->clientItem, item->clientId);
    PoolMgrFreeWiHartResponseItem(&item->wiHartData);
}

void ProcessItem(QueueItem* item)
{
    if (IsHartIpClient(item->clientId)) {
        HartIpSession session;
        const int handle = FindSessionById(static_cast<uint16_t>(item->clientId));
        if (handle != INVALID_SESSION && GetSessionCopy(handle, &session) == 1 && Replyable(session, item->queueStatus)) {
            HartIpReply reply;
            if (BuildHartIpReply(&reply, &session, item) == 0) SendHartIpMessage(&session, &reply);
            // Done even when no reply was built or the send failed, since the temporary slot
            // exists for this one item and would otherwise stay taken.
            if (session.eState == SESSION_STATE_TEMPORARY)
                ClearLiveSession(session.nSessionId, session.nSocket);
            else if (session.eState == SESSION_STATE_CLOSING && EndsClosingSession(item->queueStatus))
                SetLiveSessionState(session.nSessionId, session.nSocket, SESSION_STATE_CLOSED);
        }
    }
    ReleaseItemBuffers(item);
}

// True only when the queue's semaphore was taken. A wait that times out gives false without a
// further sleep; outside the RUN state or step 2 the thread just sleeps.
bool TxWait(void*)
{
    const ThreadData* record = m_tx.thread.record();
    if (GetThreadState(record) == THREAD_STATE_RUN) {
        m_tx.sleepMs.store(1, std::memory_order_relaxed);
        if (GetThreadStep(record) == 2) return QueueWait(&g_txQueue, 1000) == OS_SEM_WAIT_TAKEN;
    }
    SleepMs(m_tx.sleepMs.load(std::memory_order_relaxed));
    return false;
}

void TxWork(void*) { ProcessHartIpTxQueue(); }


void* HartIpTxThread(void*)
{
    const WorkerHooks hooks{.wait = TxWait, .setup = nullptr, .work = TxWork, .context = nullptr, .exitLine = "\n Hart IP Tx Exit \n"};
    RunWorkerLoop(m_tx.thread.record(), m_tx.thread.running(), hooks);
    return nullptr;
}

}  // namespace

void SetHartIpPduReplyHandler(HartIpReplyHandler handler) { g_pduHandler.store(handler, std::memory_order_release); }

// Both parts are attempted even if the first fails, and on -1 the one that was made stays in
// place.
int InitHartIpTx(ThreadData** slot)
{
    const ThreadData* record = m_tx.thread.Create(slot);
    g_txQueue = QueueCreate();
    // Finished WirelessHART requests of HART-IP sessions come back here.
    if (g_txQueue != nullptr) RegisterCompletionQueue(COMPLETION_QUEUE_HARTIP_TX, &g_txQueue);
    m_tx.sleepMs.store(500);
    return record != nullptr && g_txQueue != nullptr ? 0 : -1;
}

bool StartHartIpTxThread() { return m_tx.thread.Start(HartIpTxThread, "HartIpTx"); }

void JoinHartIpTxThread() { m_tx.thread.Join(); }

void FreeHartIpTxThreadData()
{
    // The order matters: the thread is joined first so that nothing else drains the queue, then
    // completions are cut off from it, then the buffers of leftover items are released, and only
    // then is the queue destroyed.
    m_tx.thread.Join();
    RegisterCompletionQueue(COMPLETION_QUEUE_HARTIP_TX, nullptr);
    QueueItem item;
    while (QueueDequeue(&g_txQueue, &item) == 1) ReleaseItemBuffers(&item);
    QueueDestroy(&g_txQueue);
}

void SetHartIpTxRunFlag(int run) { m_tx.thread.SetRunning(run != 0); }
void SetHartIpTxSleepMs(uint32_t ms) { m_tx.sleepMs.store(ms, std::memory_order_relaxed); }

void ProcessHartIpTxQueue()
{
    // What is queued, a batch per hold of the queue's mutex; a full queue's
    // worth at most, so the loop still sees a stop between passes.
    QueueItem items[kHartIpTxBatchItems];
    // With 40 items queued the passes take 32, then 8, then 0 and stop. The limit is tested
    // between batches, so the last batch may go past it; every item taken is processed, since its
    // buffers now belong to this call.
    for (int taken = 0; taken < kQueueMaxItems;) {
        const int n = QueueDequeueBatch(&g_txQueue, items, kHartIpTxBatchItems);
        if (n == 0) break;
        for (int i = 0; i < n; ++i) ProcessItem(&items[i]);
        taken += n;
    }
}

Queue** GetHartIpTxQueue() { return &g_txQueue; }

// On 1 the item's buffers belong to the queue; on 0 they stay with the caller, who must release
// them.
int PostToHartIpTxQueue(const QueueItem* item)
{
    if (item == nullptr) return 0;
    return QueueEnqueueItem(&g_txQueue, item, nullptr);
}

int QueueSessionReply(int handle, const uint8_t* message, QueueStatus status)
{
    HartIpSession session;
    if (message == nullptr || GetSessionCopy(handle, &session) == 0 || session.eState == SESSION_STATE_NONE) return HARTIP_REPLY_NO_SESSION;
    auto* msg = static_cast<HartIpMsg*>(PoolMgrReserveHartIpMsgItem());
    if (msg == nullptr) return HARTIP_REPLY_NO_BUFFER;
    // Copies the full size of abMessage however short the request is, so the caller's buffer must
    // be readable that far.
    std::memcpy(msg->abMessage, message, sizeof msg->abMessage);
    msg->nRcLevel = 0;
    QueueItem item;
    QueueItemInit(&item, session.nSessionId, session.nSocket, kSlaveAddressNone, status, msg, nullptr, kHartCmdNone, nullptr);
    if (PostToHartIpTxQueue(&item) == 1) return HARTIP_REPLY_QUEUED;
    PoolMgrFreeHartIpMsgItem(&msg);
    return HARTIP_REPLY_QUEUE_FULL;
}

// HARTIP_REPLY_QUEUED does not prove that a reply is on its way: a missing sender or message gives
// it too.
int ReplyViaTempSession(int serverSocket, const sockaddr_in* sender, const uint8_t* message, QueueStatus status)
{
    if (sender == nullptr || message == nullptr) return HARTIP_REPLY_QUEUED;
    HartIpSession temp{};
    temp.nSocket = serverSocket;
    temp.eTransport = HARTIP_TRANSPORT_UDP;
    temp.eState = SESSION_STATE_TEMPORARY;
    temp.nInactivityPeriod = kHartIpMinUdpInactivityMs;
    temp.nLastSequenceNumber = DecodeHartIpHeader(message).SequenceNumber;
    temp.sPeerAddress = *sender;
    const int handle = AddHartIpSession(&temp);
    if (handle == INVALID_SESSION) return HARTIP_REPLY_QUEUED;
    const int result = QueueSessionReply(handle, message, status);
    // No item will reach ProcessItem to clear this slot, so it is cleared here. After a successful
    // queueing the handle must be left alone, as the Tx thread may already have cleared the slot.
    if (result != HARTIP_REPLY_QUEUED) ClearSessionSlot(handle);
    return result;
}

int BuildHartIpReply(HartIpReply* reply, const HartIpSession* session, QueueItem* item)
{
    if (reply == nullptr || session == nullptr || item == nullptr) return 1;
    std::memset(reply, 0, sizeof *reply);
    // The range check keeps an unknown status from indexing past the handler table; such an item
    // gets no reply.
    const HartIpReplyHandler handler =
        item->queueStatus < kNumQueueStatus ? kHartIpTxStatusHandlers[item->queueStatus] : HandleQUnhandled;
    return handler(reply, session, item);
}

int SendHartIpMessage(const HartIpSession* session, HartIpReply* reply)
{
    if (session == nullptr || reply == nullptr) return 0;
    const size_t length = reply->header.MessageLength;
    // Bounds the copy into wire and keeps the subtraction below from wrapping. A length of just
    // the header copies no body bytes. A reply refused here is not counted as a failure.
    if (length < kHartIpHeaderSize || length > kHartIpMaxMessageSize) return 0;
    uint8_t wire[kHartIpMaxMessageSize];
    EncodeHartIpHeader(reply->header, wire);
    std::memcpy(wire + kHartIpHeaderSize, reply->body, length - kHartIpHeaderSize);
    const int sent = SendOnLiveSession(session->nSessionId, session->nSocket, wire, length);
    if (ThreadData* record = m_tx.thread.record(); record != nullptr) {
        // A session that is gone (-1) counts as a failure just like a send that did not go through
        // (0).
        if (sent == 1)
            IncNumSends(record);
        else
            IncNumFailures(record);
    }
    return sent == 1 ? 1 : 0;
}
