// The notification channel: the TCP stream from the network manager
// (127.0.0.1:24112), its authorization, the receive thread "LNM" that reads it
// through the stream codec (wihart/notification.h), the ring of
// NotificationItems with its wake signal for the WiHart Rx thread, the hand-off
// of health reports to the QoS thread, and the reopening of the stream after a
// manager recovery. "LNM" is outside the thread table and keeps no ThreadData.
//
// Locks: the ring mutex is taken around each ring operation (and, inside it,
// the pending-command update of a "sysCmdFinish"); the socket record's mutex
// only to copy or swap the descriptor. The stream buffer belongs to "LNM".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "core/queue.h"
#include "devicedb/devicedb.h"
#include "wihart/notification.h"

inline constexpr const char* kNotificationHost = "127.0.0.1";
inline constexpr uint16_t kNotificationPort = 24112;
inline constexpr size_t kAuthorizationAnswerSize = 200;
inline constexpr const char* kNotificationFilter = "data events std-report";

// What the channel needs from the rest of the link; installed before the
// channel is opened. A missing hook is skipped (its effect does not happen).
struct LnmChannelHooks {
    // Copies the notification token of the last "subscribe"; 0, or -1 when
    // there is none. The token is never logged.
    int (*copyNotificationToken)(char* out, size_t size);
    // Subscribe (filter, client 0): 0 or the fault code; and whether client 0
    // holds a login token (a failed subscribe without one does not stop a
    // resubscription).
    int (*subscribe)(const char* filter, int clientId);
    int (*hasLoginToken)(int clientId);
    void (*raiseDnmWatchdogFlag)(const char* caller);
    void (*logAlarmMessage)(const char* text, int level);  // a system alarm line
    int (*updateDeviceStatus)(uint8_t state, uint32_t code);
    void (*incrementMicFailuresTotal)();
    // EnqueueItemToQoSThread: 1 taken (the buffer goes with it), 0 refused.
    int (*enqueueItemToQoSThread)(const QueueItem* item);
    // UpdatePendingCommandStatus (callback id, status, updated) for "sysCmdFinish".
    void (*updatePendingCommandStatus)(uint32_t callbackId, int32_t status, int32_t updated);
};
void SetLnmChannelHooks(const LnmChannelHooks& hooks);

// Waits of the channel; tests shorten them. Every pause ends early at a stop.
struct LnmChannelTiming {
    uint32_t selectMs = 1000;
    uint32_t managerResetPauseMs = 30000;
    uint32_t emptyReadPauseMs = 5000;
    uint32_t selectErrorPauseMs = 100;
    uint32_t authorizationTimeoutMs = 10000;
    uint16_t port = kNotificationPort;
};
void SetLnmChannelTiming(const LnmChannelTiming& timing);

// The socket read of a pass, for fault injection: read()'s contract.
using LnmReadFunc = ssize_t (*)(int fd, void* buffer, size_t size);
void SetLnmReadFunc(LnmReadFunc read);  // nullptr: a non-blocking recv

// ---- Life -------------------------------------------------------------------

// The signal, the ring with its mutex and the stream buffer (InitLNM step 7;
// INITParseNotificationDatafromDNM). 0, or -1 when the signal or a mutex
// cannot be made.
int CreateNotificationChannel();
// Closes the sockets and releases what CreateNotificationChannel made. Only
// after the "LNM" thread has been joined (StopDnmReceiveThread).
void DestroyNotificationChannel();
int INITParseNotificationDatafromDNM();  // the stream buffer cleared; 0

// ---- The stream -------------------------------------------------------------

// Opens and authorizes the stream into the socket record: the number of
// answer bytes (> 0), or -1 with the record left without a socket.
int EstablishTcpIPConnection();
// A new authorized socket (> 0), or -1; the record is not touched.
int ReEstablishTcpIPConnection();
// Subscribe, then a new stream swapped into the record. The old socket is
// handed to "LNM", which closes it at its next pass, so it is never closed
// under a select or read of the reader. 0 or -1.
int ResubscribeNotificationChannel();
int GetNotificationSocketFd();  // the record's socket, -1 none

// ---- The thread "LNM" -------------------------------------------------------

int StartDnmReceiveThread();  // run flag set, thread "LNM" started; 0 or -1
// Clears the run flag, ends a pause at once and joins the thread.
void StopDnmReceiveThread();
void* DnmReceiveThread(void* arg);
void SetDnmReceiveThreadRunning(uint32_t running);
uint32_t GetDnmReceiveThreadExited();
void DestroyDnmReceiveThread();  // joins the thread if it still runs
// One pass of the reader: the select result (-1 error or no socket, 0 time-out).
int ReceiveHARTResponse();

// ---- For the WiHart Rx thread and the QoS statistics -----------------------

int GetNotificationCount();  // items held; 0 without a ring
// Waits for NotificationAvailableSignal: 2 signalled, 1 timed out, 0 error.
int WaitForNotification(uint32_t timeoutMs);
uint64_t GetDataNotificationCount();
uint32_t GetDroppedNotificationCount();  // items lost to a full ring

// Takes one item. kind -1 and burst -1 when nothing usable was taken (an empty
// ring, a dropped event kind, or a "sysCmdFinish", which is consumed here).
// For data with at least 3 response bytes the message gets the status bytes,
// the command (host order), the byte count as sent (response code included),
// the response code and the data. 1 when an item was taken, else 0.
int GetNextNotification(uint32_t* moteId, char* mac, HartMessage* message, int32_t* kind, int32_t* burst,
                        uint32_t* callbackId);

// Adds an item to the ring under its mutex: 1 added, 0 dropped (full). The
// reader of the socket does not drop: while the ring is full it stops
// reading, and the socket buffers hold what the manager sends meanwhile.
int AddNotificationToContainer(const NotificationItem& item);
// Feeds text to the stream as one read pass would, without a socket: the
// items go to the ring, the reports to the QoS queue. For tests and replays.
NotificationFeedResult FeedNotificationText(const char* text, size_t length);
