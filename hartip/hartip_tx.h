// The HART-IP transmit side: the HART-IP Tx queue, the "HartIpTx" thread
// that turns each queued outcome into a reply and sends it, the handlers of
// the session replies (initiate, close, keep-alive and the NAKs), and the
// functions the receive side queues replies with.
//
// Ownership: a queued item owns its HartIpMsg (clientItem) and any answer
// (wiHartData); the Tx thread releases both after the item's handler, unless
// the handler took the answer (set wiHartData to none).
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "core/queue.h"
#include "core/thread_data.h"
#include "hartip/hartip_message.h"
#include "hartip/hartip_session.h"

// A reply: its header (host order; MessageLength counts the header and the
// body so far) and the body bytes.
struct HartIpReply {
    HartIpHeader header;
    uint8_t body[kHartIpMaxMessageSize - kHartIpHeaderSize];
};

// Builds the reply to an item; 0 when it is to be sent, anything else for no
// reply. May take the item's answer by setting wiHartData to none.
using HartIpReplyHandler = int (*)(HartIpReply* reply, const HartIpSession* session, QueueItem* item);

// Replies that carry a token-passing PDU (every status but the session ones)
// need the device database and the WirelessHART request path. Their handler
// is plugged in here; until it is, such items get no reply.
void SetHartIpPduReplyHandler(HartIpReplyHandler handler);

// The Tx thread's record in its slot and the Tx queue. 0, or -1 when either
// could not be made.
int InitHartIpTx(ThreadData** slot);
// Starts "HartIpTx" on the record InitHartIpTx made; false when it could not.
bool StartHartIpTxThread();
// Joins a started thread and frees its record (the slot empties).
void JoinHartIpTxThread();
// Joins the thread if that was not done, destroys the queue (releasing the
// buffers of items still queued) and frees the record in the slot that
// InitHartIpTx was given. Only after the thread was asked to stop.
void FreeHartIpTxThreadData();
void SetHartIpTxRunFlag(int run);
void SetHartIpTxSleepMs(uint32_t ms);
// One drain of the queue: as many items as it held on entry.
void ProcessHartIpTxQueue();

// 1 queued, 0 full or no queue; no duplicate check.
int PostToHartIpTxQueue(const QueueItem* item);
// The Tx queue, for a producer's hold of its wakes (QueueWakeHold).
Queue** GetHartIpTxQueue();

// Results of QueueSessionReply and ReplyViaTempSession.
enum HartIpQueueReplyResult : int {
    HARTIP_REPLY_QUEUED = 0,
    HARTIP_REPLY_QUEUE_FULL = 1,   // the HartIpMsg was released
    HARTIP_REPLY_NO_BUFFER = 2,    // no HartIpMsg free
    HARTIP_REPLY_NO_SESSION = 3,   // the session slot is empty
};
// Queues the reply of status to the request (kHartIpMaxMessageSize bytes at
// message) for the session.
int QueueSessionReply(int handle, const uint8_t* message, QueueStatus status);
// Queues a one-off reply on a UDP server port to a sender without a session,
// through a temporary session that borrows the port's socket. A full table
// sends nothing and answers HARTIP_REPLY_QUEUED.
int ReplyViaTempSession(int serverSocket, const sockaddr_in* sender, const uint8_t* message, QueueStatus status);

// Sends the reply on the session of the copy, if it still holds its slot. 1 sent.
int SendHartIpMessage(const HartIpSession* session, HartIpReply* reply);
// The reply an item gets, through the handler of its status: 0 when there is one to send.
int BuildHartIpReply(HartIpReply* reply, const HartIpSession* session, QueueItem* item);
