// The HART-IP session table: 60 sessions of all states under one recursive
// mutex, their ids (which are also the QueueItem client ids of their
// requests), the sequence-number rule, the inactivity monitor and the closing
// of marked sessions. Callers get copies; only the receive record is handed
// out by pointer, and only the receive thread uses it.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

inline constexpr int kHartIpMaxSessions = 60;
inline constexpr int kHartIpMaxActiveSessions = 10;
inline constexpr int INVALID_SESSION = -1;
inline constexpr uint16_t kHartIpSessionIdSpan = 3000;
inline constexpr uint16_t kHartIpInvalidSessionId = 65535;
inline constexpr uint64_t kHartIpPendingTimeoutMs = 10000;
inline constexpr uint16_t kHartIpSequenceWindow = 20;
inline constexpr uint32_t kHartIpDefaultGranularityMs = 922;
inline constexpr size_t kHartIpRxBufferSize = 286;
inline constexpr uint64_t kHartIpMinUdpInactivityMs = 60000;

enum HartIpTransport : uint32_t {
    HARTIP_TRANSPORT_UDP = 0,
    HARTIP_TRANSPORT_TCP = 1,
};

enum HartIpSessionState : uint32_t {
    SESSION_STATE_NONE = 0,       // free slot
    SESSION_STATE_PENDING = 1,    // TCP connection accepted, no initiate yet
    SESSION_STATE_ACTIVE = 2,     // initiated
    SESSION_STATE_CLOSING = 3,    // its last reply is queued
    SESSION_STATE_CLOSED = 4,     // to be closed by the receive thread
    SESSION_STATE_TEMPORARY = 5,  // one reply on a UDP server port, whose socket it borrows
};

// How far a message has been read from a session's socket.
enum HartIpRxState : uint32_t {
    HARTIP_RX_HEADER = 0,      // reading the 8 header bytes
    HARTIP_RX_BODY = 1,        // reading the body
    HARTIP_RX_COMPLETE = 2,    // a whole message is in abRxBuffer
    HARTIP_RX_DISCARDING = 3,  // skipping the body of a TCP message too long to hold
};

struct HartIpRxRecord {
    uint32_t eRxState;
    uint16_t nHeaderBytesLeft;
    uint16_t nBodyLength;
    uint16_t nBodyBytesLeft;
    uint16_t nReceivedLength;  // bytes of the complete message in abRxBuffer
    uint8_t abRxBuffer[kHartIpRxBufferSize];
};

// The TCP stream assembly as pure steps, so that it runs without a socket:
// the reader asks where the next bytes go, reads at most that many there, and
// reports how many arrived.
enum HartIpRxEvent : uint32_t {
    HARTIP_RX_EVENT_MORE = 0,           // nothing complete yet
    HARTIP_RX_EVENT_MESSAGE = 1,        // a whole message of nReceivedLength bytes is in abRxBuffer
    HARTIP_RX_EVENT_FRAMING_LOST = 2,   // MessageLength below 8: the stream cannot be followed
    HARTIP_RX_EVENT_TOO_LONG = 3,       // MessageLength above 280: its body is being skipped
};
// Where the next bytes go (into abRxBuffer, or scratch while a body is
// skipped) and how many are wanted; never past either buffer.
size_t GetTcpRxTarget(HartIpRxRecord* rx, uint8_t* scratch, size_t scratchSize, uint8_t** into);
// Takes n bytes that arrived at the target (n above what was wanted counts as what was wanted).
HartIpRxEvent AdvanceTcpRxRecord(HartIpRxRecord* rx, size_t n);

struct HartIpSession {
    uint16_t nSessionId;         // 10..3009
    int32_t nSocket;             // -1 none
    uint32_t eTransport;         // HartIpTransport
    uint32_t eState;             // HartIpSessionState
    uint64_t nLastActivity;      // monotonic ms
    uint64_t nInactivityPeriod;  // ms
    uint16_t nLastSequenceNumber;
    uint32_t bSequenceCheckArmed;
    sockaddr_in sPeerAddress;
    HartIpRxRecord rx;
};

// The table's clock; tests drive it. None restores the monotonic clock.
using HartIpClock = uint64_t (*)();
void SetHartIpSessionClock(HartIpClock clock);
// How session sockets are closed; tests count closes. None restores close().
using HartIpSocketCloser = int (*)(int socket);
void SetHartIpSocketCloser(HartIpSocketCloser closer);

// Registers a periodic job and answers the period it granted in ms, 0 refused.
using HartIpPeriodicRegistrar = uint32_t (*)(uint32_t periodMs, void (*job)());

// Next id 10, all slots cleared, the inactivity monitor registered through
// registrar (period 1000); the granted period becomes the rounding
// granularity. Without a registrar (or when refused) the granularity is 922 ms
// and the caller runs InactivityMonitor itself. 0, or -1 when the mutex fails.
int InitHartIpSessions(HartIpPeriodicRegistrar registrar);
void FreeHartIpSessions();
// 1 while the monitor has no periodic job and the caller must run it.
int IsInactivityMonitorUnscheduled();
uint32_t GetInactivityGranularityMs();

// Copies the record into the first free slot with a new id, activity now and
// a fresh receive record. The handle, or -1 when all 60 are taken.
int AddHartIpSession(const HartIpSession* record);
uint16_t GetNextSessionId(uint16_t id);  // ((id - 9) mod 3000) + 10, skipping ids in use
int IsSessionIdInUse(uint16_t id);
void ClearSessionSlot(int handle);
// Closes every session socket (not borrowed ones), clears all slots and
// writes the ids of the sessions it cleared (not temporary ones) to ids, up to
// capacity. Their count.
int CloseAllHartIpSessions(uint16_t* ids, int capacity);
int GetActiveSessionCount();
int FindSessionBySocket(int socket);
// The session (not a temporary slot) with the same transport, IPv4 address
// and port; -1 for address 0.
int FindSessionByAddress(const sockaddr_in* address, uint32_t transport);
int FindSessionById(uint16_t id);
void SetSessionState(int handle, uint32_t state);
void SetSessionInactivityPeriod(int handle, uint64_t periodMs);
uint32_t GetSessionState(int handle);      // 0 for an invalid handle
uint32_t GetSessionTransport(int handle);  // TCP for an invalid handle
uint16_t GetSessionId(int handle);         // 65535 for an invalid handle
int GetSessionSocket(int handle);          // -1 for an invalid handle
HartIpRxRecord* GetSessionRxBuffer(int handle);  // none for an invalid handle
// Copies the session but its receive record (out->rx is left as it was).
int GetSessionCopy(int handle, HartIpSession* out);  // 1, or 0 for an invalid handle
void TouchSessionActivity(int handle);
// Sockets of PENDING and ACTIVE sessions; their count, -1 when out is none or
// capacity is below 60.
int GetSessionSockets(int* out, int capacity);
// Shuts down (TCP) and closes every CLOSED session's socket, clears its slot
// and collects its id; the count, -1 when ids is none or capacity below 60.
int CloseMarkedSessions(uint16_t* ids, int capacity);
// Marks PENDING sessions idle above 10000 ms and ACTIVE sessions idle above
// their period CLOSED.
void InactivityMonitor();
// Whole granularity steps, halves up, at least one step, never above what a
// u32 reply field carries.
uint64_t RoundInactivityPeriod(uint64_t ms);
// The period granted for a request: below 60000 ms raised to 60000 (UDP) or
// to tcpKeepaliveMs (TCP), then rounded.
uint64_t GrantInactivityPeriod(uint64_t requestedMs, uint32_t transport, uint64_t tcpKeepaliveMs);
// 1 accepted, 0 refused; the last number is replaced either way.
int CheckSequenceNumber(int handle, uint16_t number);
const char* GetSessionStateName(uint32_t state);
void PrintSession(int handle);

// Writes to, or changes, a session only while its slot still holds the id
// and socket of the caller's copy, under the table mutex: a socket number
// closed and reused meanwhile is never written to. Sockets are closed under
// the same mutex.
//
// Sends the bytes in one non-blocking call that never raises SIGPIPE (to the
// peer address for a temporary session, whose socket is unconnected). A
// complete send refreshes the activity time; a TCP reply that only partly
// fits has broken the stream's framing, so the session is marked CLOSED.
// 1 sent, 0 not sent, -1 the session is gone.
int SendOnLiveSession(uint16_t id, int socket, const uint8_t* bytes, size_t length);
// 1 set, -1 the session is gone.
int SetLiveSessionState(uint16_t id, int socket, uint32_t state);
// 1 cleared, -1 the session is gone.
int ClearLiveSession(uint16_t id, int socket);
