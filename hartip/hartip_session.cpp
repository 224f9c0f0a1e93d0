/*
 * Keeps a fixed table of HART-IP sessions and assembles the messages arriving over their TCP
 * streams. Callers reach a session by handle, which is its index in the table, or by id plus
 * socket when the slot may have been reused since they last saw it. One recursive mutex guards the
 * table, and InitHartIpSessions has to create it before any function that locks is called. Closing
 * takes two steps: InactivityMonitor, a cut-off send or a caller marks a session CLOSED, then
 * CloseMarkedSessions closes the socket and reports the id. The receive record is worked on
 * outside the mutex, by alternating GetTcpRxTarget, a socket read and AdvanceTcpRxRecord.
 */
#include "hartip/hartip_session.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/bytes.h"
#include "core/log.h"
#include "core/os.h"
#include "core/queue.h"
#include "hartip/hartip_message.h"

namespace {

constexpr int kDebugSectionSessions = 46;
constexpr const char* kSessionsTitle = "\n*** HART IP SESSIONS ****";
constexpr uint64_t kMaxReplyPeriodMs = 0xFFFFFFFFull;

HartIpSession g_sessions[kHartIpMaxSessions];
OsMutex g_mutex;
// Lets InitHartIpSessions run again without initialising a mutex that already exists.
bool g_mutexReady = false;
// Id the next added session will get. It is chosen ahead of time and stays free, because
// AddHartIpSession is the one place that hands ids out.
uint16_t g_nextSessionId = HARTIP_CLIENT_MIN;
// Interval at which the monitor runs, as granted by the registrar. Inactivity periods are rounded
// to multiples of it, since a timeout can't be noticed between two runs.
uint32_t g_granularityMs = kHartIpDefaultGranularityMs;
bool g_monitorScheduled = false;
HartIpClock g_clock = nullptr;
HartIpSocketCloser g_closer = nullptr;

uint64_t Now() { return g_clock != nullptr ? g_clock() : GetMonotonicMs(); }
int CloseSocket(int socket) { return g_closer != nullptr ? g_closer(socket) : OsCloseSocket(socket); }

bool ValidHandle(int handle) { return handle >= 0 && handle < kHartIpMaxSessions; }

void ResetRx(HartIpRxRecord* rx)
{
    rx->eRxState = HARTIP_RX_HEADER;
    rx->nHeaderBytesLeft = 8;
    rx->nBodyLength = 0;
    rx->nBodyBytesLeft = 0;
    rx->nReceivedLength = 0;
}

// Zeroing also disarms the sequence check and leaves the state at SESSION_STATE_NONE. The socket
// needs its own value because 0 is a valid descriptor, and SlotFree tests for -1.
void ClearSlot(HartIpSession* s)
{
    std::memset(s, 0, sizeof *s);
    s->nSocket = -1;
    s->rx.nHeaderBytesLeft = 8;
}

// Both conditions must hold, so a session that is marked CLOSED but still owns its socket is not
// handed to a newcomer before the socket is closed.
bool SlotFree(const HartIpSession& s) { return s.nSocket == -1 && s.eState == SESSION_STATE_NONE; }

// The caller holds the mutex. Free slots are skipped because their zeroed id is not a real one.
bool IdInUse(uint16_t id)
{
    for (const HartIpSession& s : g_sessions)
        if (!SlotFree(s) && s.nSessionId == id) return true;
    return false;
}

uint16_t NextId(uint16_t id)
{
    // 60 slots against 3000 ids: a free id is always found within 61 steps.
    uint16_t next = id;
    for (int i = 0; i <= kHartIpMaxSessions; ++i) {
        // Steps to the following id and wraps at the end of the range. With a span of 3000, id 10
        // gives 1 % 3000 + 10 = 11, and id 3009 gives 3000 % 3000 + 10 = 10.
        next = static_cast<uint16_t>(((next - 9) % kHartIpSessionIdSpan) + 10);
        if (!IdInUse(next)) break;
    }
    return next;
}

}  // namespace

void SetHartIpSessionClock(HartIpClock clock) { g_clock = clock; }
void SetHartIpSocketCloser(HartIpSocketCloser closer) { g_closer = closer; }

// Returns -1 only when the mutex can't be created. A missing or refusing registrar is not an
// error: the table works, but IsInactivityMonitorUnscheduled then reports 1. Existing slots are
// wiped without closing their sockets.
int InitHartIpSessions(HartIpPeriodicRegistrar registrar)
{
    if (!g_mutexReady) {
        if (OsMutexInitRecursive(&g_mutex) != 0) return -1;
        g_mutexReady = true;
    }
    OsMutexGuard lock(g_mutex);
    g_nextSessionId = HARTIP_CLIENT_MIN;
    for (HartIpSession& s : g_sessions) ClearSlot(&s);
    g_granularityMs = kHartIpDefaultGranularityMs;
    g_monitorScheduled = false;
    if (registrar != nullptr) {
        const uint32_t granted = registrar(1000, InactivityMonitor);
        // The registrar may grant another interval than the 1000 ms asked for, and 0 means it
        // scheduled nothing. Rounding has to follow the granted value.
        if (granted != 0) {
            g_granularityMs = granted;
            g_monitorScheduled = true;
        }
    }
    return 0;
}

void FreeHartIpSessions()
{
    if (!g_mutexReady) return;
    OsMutexDestroy(&g_mutex);
    g_mutexReady = false;
}

int IsInactivityMonitorUnscheduled() { return g_monitorScheduled ? 0 : 1; }
uint32_t GetInactivityGranularityMs() { return g_granularityMs; }

// Returns the handle, or INVALID_SESSION for a null record or a full table. The caller supplies
// socket, transport, state, peer and period; the activity time, id and receive progress in its
// record are overwritten.
int AddHartIpSession(const HartIpSession* record)
{
    if (record == nullptr) return INVALID_SESSION;
    OsMutexGuard lock(g_mutex);
    for (int i = 0; i < kHartIpMaxSessions; ++i) {
        HartIpSession& s = g_sessions[i];
        if (!SlotFree(s)) continue;
        s = *record;
        s.nLastActivity = Now();
        s.nSessionId = g_nextSessionId;
        // Runs once the slot is filled, so the search already sees the id just given out as taken.
        g_nextSessionId = NextId(s.nSessionId);
        ResetRx(&s.rx);
        return i;
    }
    return INVALID_SESSION;
}

uint16_t GetNextSessionId(uint16_t id)
{
    OsMutexGuard lock(g_mutex);
    return NextId(id);
}

int IsSessionIdInUse(uint16_t id)
{
    OsMutexGuard lock(g_mutex);
    return IdInUse(id) ? 1 : 0;
}

void ClearSessionSlot(int handle)
{
    if (!ValidHandle(handle)) return;
    OsMutexGuard lock(g_mutex);
    ClearSlot(&g_sessions[handle]);
}

// Returns the number of ids written, not of sessions closed. With a null array or too small a
// capacity, the remaining sessions are still closed and cleared but go unreported.
int CloseAllHartIpSessions(uint16_t* ids, int capacity)
{
    OsMutexGuard lock(g_mutex);
    int count = 0;
    for (HartIpSession& s : g_sessions) {
        if (SlotFree(s)) continue;
        // A temporary slot uses a socket it does not own, so that socket must stay open when the
        // slot goes.
        const bool borrowed = s.eState == SESSION_STATE_TEMPORARY;
        if (s.nSocket != -1 && !borrowed) {
            if (s.eTransport == HARTIP_TRANSPORT_TCP) shutdown(s.nSocket, SHUT_WR);
            CloseSocket(s.nSocket);
        }
        // Their delayed responses must be dropped as for any closed session.
        if (!borrowed && ids != nullptr && count < capacity) ids[count++] = s.nSessionId;
        ClearSlot(&s);
    }
    return count;
}

int GetActiveSessionCount()
{
    OsMutexGuard lock(g_mutex);
    int n = 0;
    for (const HartIpSession& s : g_sessions)
        if (s.eState == SESSION_STATE_ACTIVE) ++n;
    return n;
}

int FindSessionBySocket(int socket)
{
    // Free slots hold -1, so a negative socket would otherwise match one of them.
    if (socket < 0) return INVALID_SESSION;
    OsMutexGuard lock(g_mutex);
    for (int i = 0; i < kHartIpMaxSessions; ++i)
        if (g_sessions[i].nSocket == socket && g_sessions[i].eState != SESSION_STATE_TEMPORARY) return i;
    return INVALID_SESSION;
}

int FindSessionByAddress(const sockaddr_in* address, uint32_t transport)
{
    if (address == nullptr || address->sin_addr.s_addr == 0) return INVALID_SESSION;
    OsMutexGuard lock(g_mutex);
    for (int i = 0; i < kHartIpMaxSessions; ++i) {
        const HartIpSession& s = g_sessions[i];
        // A temporary slot carries one reply; its sender has no session.
        if (SlotFree(s) || s.eTransport != transport || s.eState == SESSION_STATE_TEMPORARY) continue;
        // Both sides are in network byte order, so they compare without conversion. The port
        // matters because several clients can share one host address.
        if (s.sPeerAddress.sin_addr.s_addr == address->sin_addr.s_addr && s.sPeerAddress.sin_port == address->sin_port)
            return i;
    }
    return INVALID_SESSION;
}

int FindSessionById(uint16_t id)
{
    OsMutexGuard lock(g_mutex);
    for (int i = 0; i < kHartIpMaxSessions; ++i)
        if (!SlotFree(g_sessions[i]) && g_sessions[i].nSessionId == id) return i;
    return INVALID_SESSION;
}

void SetSessionState(int handle, uint32_t state)
{
    if (!ValidHandle(handle)) return;
    OsMutexGuard lock(g_mutex);
    g_sessions[handle].eState = state;
}

void SetSessionInactivityPeriod(int handle, uint64_t periodMs)
{
    if (!ValidHandle(handle)) return;
    OsMutexGuard lock(g_mutex);
    g_sessions[handle].nInactivityPeriod = periodMs;
}

uint32_t GetSessionState(int handle)
{
    if (!ValidHandle(handle)) return SESSION_STATE_NONE;
    OsMutexGuard lock(g_mutex);
    return g_sessions[handle].eState;
}

uint32_t GetSessionTransport(int handle)
{
    if (!ValidHandle(handle)) return HARTIP_TRANSPORT_TCP;
    OsMutexGuard lock(g_mutex);
    return g_sessions[handle].eTransport;
}

uint16_t GetSessionId(int handle)
{
    if (!ValidHandle(handle)) return kHartIpInvalidSessionId;
    OsMutexGuard lock(g_mutex);
    return g_sessions[handle].nSessionId;
}

int GetSessionSocket(int handle)
{
    if (!ValidHandle(handle)) return -1;
    OsMutexGuard lock(g_mutex);
    return g_sessions[handle].nSocket;
}

// Hands out a pointer into the table and takes no lock. The slot must not be cleared or reused
// while the receiving thread still works through it.
HartIpRxRecord* GetSessionRxBuffer(int handle)
{
    if (!ValidHandle(handle)) return nullptr;
    return &g_sessions[handle].rx;
}

int GetSessionCopy(int handle, HartIpSession* out)
{
    if (!ValidHandle(handle) || out == nullptr) return 0;
    OsMutexGuard lock(g_mutex);
    // Everything but the receive record: that belongs to the Rx thread, which
    // fills it without the table's mutex, and no copy needs it.
    const HartIpSession& s = g_sessions[handle];
    out->nSessionId = s.nSessionId;
    out->nSocket = s.nSocket;
    out->eTransport = s.eTransport;
    out->eState = s.eState;
    out->nLastActivity = s.nLastActivity;
    out->nInactivityPeriod = s.nInactivityPeriod;
    out->nLastSequenceNumber = s.nLastSequenceNumber;
    out->bSequenceCheckArmed = s.bSequenceCheckArmed;
    out->sPeerAddress = s.sPeerAddress;
    return 1;
}

void TouchSessionActivity(int handle)
{
    if (!ValidHandle(handle)) return;
    OsMutexGuard lock(g_mutex);
    g_sessions[handle].nLastActivity = Now();
}

int GetSessionSockets(int* out, int capacity)
{
    // Demanding room for the whole table up front lets the loop write without a bounds check.
    // CloseMarkedSessions relies on the same rule, so no closed id can be lost.
    if (out == nullptr || capacity < kHartIpMaxSessions) return -1;
    OsMutexGuard lock(g_mutex);
    int n = 0;
    for (const HartIpSession& s : g_sessions)
        if (s.nSocket != -1 && (s.eState == SESSION_STATE_PENDING || s.eState == SESSION_STATE_ACTIVE)) out[n++] = s.nSocket;
    return n;
}

int CloseMarkedSessions(uint16_t* ids, int capacity)
{
    if (ids == nullptr || capacity < kHartIpMaxSessions) return -1;
    OsMutexGuard lock(g_mutex);
    int n = 0;
    for (HartIpSession& s : g_sessions) {
        if (s.eState != SESSION_STATE_CLOSED || s.nSocket == -1) continue;
        // Closed under the table mutex: a sender re-checks the slot under it,
        // so it never writes to a socket number that was closed and reused.
        if (s.eTransport == HARTIP_TRANSPORT_TCP) shutdown(s.nSocket, SHUT_WR);
        CloseSocket(s.nSocket);
        ids[n++] = s.nSessionId;
        ClearSlot(&s);
        fnLog(1, "%s", "\nHART IP: Session closed\n");
    }
    return n;
}

void InactivityMonitor()
{
    OsMutexGuard lock(g_mutex);
    // Read after taking the mutex, so activity stamped while this call waited for it is not later
    // than now on a monotonic clock.
    const uint64_t now = Now();
    for (HartIpSession& s : g_sessions) {
        if (s.eState == SESSION_STATE_NONE) continue;
        // Unsigned subtraction would wrap to a huge value if the clock stood behind the last
        // activity, and the session would be closed at once.
        const uint64_t elapsed = now >= s.nLastActivity ? now - s.nLastActivity : 0;
        // The limit itself is still allowed: with a period of 5000, an elapsed time of 5000 keeps
        // an active session and 5001 ends it. Other states, temporary ones included, do not time
        // out here.
        const bool idle = (s.eState == SESSION_STATE_PENDING && elapsed > kHartIpPendingTimeoutMs) ||
                          (s.eState == SESSION_STATE_ACTIVE && elapsed > s.nInactivityPeriod);
        if (!idle) continue;
        if (GetDebugSectionFlag(kDebugSectionSessions) == 1) {
            char text[256];
            OsSnprintf(text, sizeof text,
                       "InactivityMonitor session id = %d now %" PRIu64 " last %" PRIu64 " elapsed %" PRIu64
                       " state %s period %" PRIu64 "\nSESSION MARKED AS CLOSED",
                       s.nSessionId, now, s.nLastActivity, elapsed, GetSessionStateName(s.eState), s.nInactivityPeriod);
            PrintDebugMessage(kDebugSectionSessions, kSessionsTitle, text);
        }
        // Only marked here. The socket stays open and the slot occupied until CloseMarkedSessions
        // runs.
        s.eState = SESSION_STATE_CLOSED;
    }
}

// Rounds to the nearest multiple of the granularity, but never down to zero. With a granularity of
// 1000, 400 gives 1000, 1499 gives 1000 and 1500 gives 2000.
uint64_t RoundInactivityPeriod(uint64_t ms)
{
    const uint64_t g = g_granularityMs != 0 ? g_granularityMs : kHartIpDefaultGranularityMs;
    if (ms < g) return g;
    uint64_t q = ms / g;
    if (ms % g >= g / 2) ++q;
    // The reply carries the period in 4 bytes: rounding up past them would
    // tell the host a tiny period while the server keeps a huge one.
    if (q * g > kMaxReplyPeriodMs) q = kMaxReplyPeriodMs / g;
    return q * g;
}

uint64_t GrantInactivityPeriod(uint64_t requestedMs, uint32_t transport, uint64_t tcpKeepaliveMs)
{
    uint64_t period = requestedMs;
    // The UDP minimum is the threshold for both transports, but a TCP request below it gets the
    // keepalive time instead. A request of 0 takes the same path.
    if (period < kHartIpMinUdpInactivityMs) period = transport == HARTIP_TRANSPORT_UDP ? kHartIpMinUdpInactivityMs : tcpKeepaliveMs;
    return RoundInactivityPeriod(period);
}

// Returns 1 when the number is acceptable, and also for an invalid handle. The first number after
// a slot is cleared passes whatever it is, because there is nothing yet to compare it with.
int CheckSequenceNumber(int handle, uint16_t number)
{
    if (!ValidHandle(handle)) return 1;
    OsMutexGuard lock(g_mutex);
    HartIpSession& s = g_sessions[handle];
    // The 16-bit cast makes the difference survive wraparound: 0 after 65535 gives 1. A repeated
    // number gives 0, and one step backwards gives 65535.
    const uint16_t diff = static_cast<uint16_t>(number - s.nLastSequenceNumber);
    // Stored even when the number is rejected, so the next one is judged against the latest number
    // seen.
    s.nLastSequenceNumber = number;
    const bool inWindow = diff >= 1 && diff <= kHartIpSequenceWindow;
    const bool armed = s.bSequenceCheckArmed == 1;
    s.bSequenceCheckArmed = 1;
    return inWindow || !armed ? 1 : 0;
}

const char* GetSessionStateName(uint32_t state)
{
    switch (state) {
    case SESSION_STATE_NONE: return "SESSION_STATE_NONE";
    case SESSION_STATE_PENDING: return "SESSION_STATE_PENDING";
    case SESSION_STATE_ACTIVE: return "SESSION_STATE_ACTIVE";
    case SESSION_STATE_CLOSING: return "SESSION_STATE_CLOSING";
    case SESSION_STATE_CLOSED: return "SESSION_STATE_CLOSED";
    default: return "Unknown";
    }
}

void PrintSession(int handle)
{
    HartIpSession s;
    if (GetSessionCopy(handle, &s) == 0) return;
    char remote[INET_ADDRSTRLEN] = "";
    char local[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &s.sPeerAddress.sin_addr, remote, sizeof remote);
    sockaddr_in own{};
    socklen_t ownLength = sizeof own;
    if (s.nSocket >= 0) getsockname(s.nSocket, reinterpret_cast<sockaddr*>(&own), &ownLength);
    inet_ntop(AF_INET, &own.sin_addr, local, sizeof local);
    std::printf("Id: %u\nSocket: %d\nTrans: %s\nState: %s\nLastAct: %" PRIu64 "\nInactiveT: %" PRIu64
                "\nRemoteIP: %s\nRemotePort: %u\nLocalIP: %s\nLocalPort: %u\n",
                s.nSessionId, s.nSocket, s.eTransport == HARTIP_TRANSPORT_TCP ? "TCP" : "UDP", GetSessionStateName(s.eState),
                s.nLastActivity, s.nInactivityPeriod, remote, ntohs(s.sPeerAddress.sin_port), local, ntohs(own.sin_port));
}

namespace {

// The caller holds the mutex and must drop the pointer before releasing it. Ids are unique among
// occupied slots, so a matching id on another socket settles the search: the session the caller
// knew is gone.
HartIpSession* FindLive(uint16_t id, int socket)
{
    for (HartIpSession& s : g_sessions)
        if (!SlotFree(s) && s.nSessionId == id) return s.nSocket == socket ? &s : nullptr;
    return nullptr;
}

}  // namespace

// Returns 1 when everything was sent, 0 when it was not or the arguments are unusable, and -1 when
// the session no longer exists. Lookup and send share one lock, so the socket can't be closed and
// its number reused in between by CloseMarkedSessions.
int SendOnLiveSession(uint16_t id, int socket, const uint8_t* bytes, size_t length)
{
    if (bytes == nullptr || socket < 0) return 0;
    OsMutexGuard lock(g_mutex);
    HartIpSession* s = FindLive(id, socket);
    if (s == nullptr) return -1;
    const bool temporary = s->eState == SESSION_STATE_TEMPORARY;
    // A temporary session sends on a borrowed socket, so the destination has to be given with the
    // message.
    const ssize_t n = OsSendNoWait(socket, bytes, length, temporary ? reinterpret_cast<const sockaddr*>(&s->sPeerAddress) : nullptr,
                                   temporary ? sizeof s->sPeerAddress : 0);
    if (n == static_cast<ssize_t>(length)) {
        s->nLastActivity = Now();
        return 1;
    }
    // Part of a message is already in the TCP stream, and the peer would take the next message for
    // the rest of it. The stream can't be continued, so the session is marked for closing. If
    // nothing was sent, message boundaries are intact and the session stays.
    if (n > 0 && s->eTransport == HARTIP_TRANSPORT_TCP) s->eState = SESSION_STATE_CLOSED;
    return 0;
}

int SetLiveSessionState(uint16_t id, int socket, uint32_t state)
{
    OsMutexGuard lock(g_mutex);
    HartIpSession* s = FindLive(id, socket);
    if (s == nullptr) return -1;
    s->eState = state;
    return 1;
}

// Frees the slot but leaves the socket open; closing it, where it is owned, remains with the
// caller.
int ClearLiveSession(uint16_t id, int socket)
{
    OsMutexGuard lock(g_mutex);
    HartIpSession* s = FindLive(id, socket);
    if (s == nullptr) return -1;
    ClearSlot(s);
    return 1;
}

// Tells the reader where the next bytes go and how many to ask for at most. The count never
// reaches past the current header or body, so one read can't swallow the start of the following
// message.
size_t GetTcpRxTarget(HartIpRxRecord* rx, uint8_t* scratch, size_t scratchSize, uint8_t** into)
{
    switch (rx->eRxState) {
    case HARTIP_RX_HEADER:
        // A count outside the header would put the target before the buffer or ask for nothing, so
        // reading starts over with a full header.
        if (rx->nHeaderBytesLeft == 0 || rx->nHeaderBytesLeft > kHartIpHeaderSize) rx->nHeaderBytesLeft = kHartIpHeaderSize;
        *into = rx->abRxBuffer + (kHartIpHeaderSize - rx->nHeaderBytesLeft);
        return rx->nHeaderBytesLeft;
    case HARTIP_RX_BODY:
        *into = rx->abRxBuffer + kHartIpHeaderSize + (rx->nBodyLength - rx->nBodyBytesLeft);
        return rx->nBodyBytesLeft;
    // An oversized body is drained in pieces through the scratch buffer, each overwriting the
    // last, to reach the next header without overrunning the record's buffer.
    case HARTIP_RX_DISCARDING:
        *into = scratch;
        return rx->nBodyBytesLeft < scratchSize ? rx->nBodyBytesLeft : scratchSize;
    // A completed message lands here and gets no target, so it isn't overwritten until the state
    // is set back to HARTIP_RX_HEADER.
    default:
        *into = nullptr;
        return 0;
    }
}

// Accounts for n bytes just read to the target from GetTcpRxTarget and moves the state on. Larger
// counts are cut to what was outstanding, so the remaining counters can't wrap below zero.
HartIpRxEvent AdvanceTcpRxRecord(HartIpRxRecord* rx, size_t n)
{
    switch (rx->eRxState) {
    case HARTIP_RX_HEADER: {
        const uint16_t got = static_cast<uint16_t>(n < rx->nHeaderBytesLeft ? n : rx->nHeaderBytesLeft);
        rx->nHeaderBytesLeft = static_cast<uint16_t>(rx->nHeaderBytesLeft - got);
        if (rx->nHeaderBytesLeft != 0) return HARTIP_RX_EVENT_MORE;
        // Rearmed now, so that returning to the header state later needs no further reset of this
        // counter.
        rx->nHeaderBytesLeft = kHartIpHeaderSize;
        // Checked as soon as the header is complete: the body is read where it says.
        const uint16_t length = GetU16BE(rx->abRxBuffer + 6);
        // The length field counts the header too, so a smaller value is impossible, and the
        // subtraction below would wrap. Nothing else marks where the next message starts, so the
        // stream can't be followed any further.
        if (length < kHartIpHeaderSize) return HARTIP_RX_EVENT_FRAMING_LOST;
        rx->nBodyLength = static_cast<uint16_t>(length - kHartIpHeaderSize);
        // Set before the size check, because discarding needs to know how many bytes to skip. With
        // an 8-byte header, a length of 20 leaves 12.
        rx->nBodyBytesLeft = rx->nBodyLength;
        if (length > kHartIpMaxMessageSize) {
            rx->eRxState = HARTIP_RX_DISCARDING;
            return HARTIP_RX_EVENT_TOO_LONG;
        }
        // A message of just a header is finished here; waiting in the body state would mean asking
        // for a read of 0 bytes.
        if (rx->nBodyLength == 0) {
            rx->nReceivedLength = kHartIpHeaderSize;
            rx->eRxState = HARTIP_RX_COMPLETE;
            return HARTIP_RX_EVENT_MESSAGE;
        }
        rx->eRxState = HARTIP_RX_BODY;
        return HARTIP_RX_EVENT_MORE;
    }
    case HARTIP_RX_BODY:
    case HARTIP_RX_DISCARDING: {
        const uint16_t got = static_cast<uint16_t>(n < rx->nBodyBytesLeft ? n : rx->nBodyBytesLeft);
        rx->nBodyBytesLeft = static_cast<uint16_t>(rx->nBodyBytesLeft - got);
        if (rx->nBodyBytesLeft != 0) return HARTIP_RX_EVENT_MORE;
        if (rx->eRxState == HARTIP_RX_DISCARDING) {
            // The oversized message was already reported as TOO_LONG when its header arrived, so
            // its end raises no event of its own.
            rx->eRxState = HARTIP_RX_HEADER;
            return HARTIP_RX_EVENT_MORE;
        }
        rx->nReceivedLength = static_cast<uint16_t>(kHartIpHeaderSize + rx->nBodyLength);
        rx->eRxState = HARTIP_RX_COMPLETE;
        return HARTIP_RX_EVENT_MESSAGE;
    }
    default:
        return HARTIP_RX_EVENT_MORE;
    }
}
