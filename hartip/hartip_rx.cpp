// The "HartIpRx" thread: server ports, accepted connections, UDP session
// initiates, the reading of whole messages from session sockets and the
// handling of session messages. No reply is sent here; every outcome is
// queued to the Tx thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "core/log.h"
#include "core/os.h"
#include "core/pool.h"
#include "core/worker.h"
#include "hartip/hartip.h"
#include "hartip/hartip_message.h"
#include "config/gateway_config.h"

namespace {

constexpr int kMaxServerPorts = kNumHartIpPorts;
constexpr int kTcpBacklog = 2;
constexpr int kPollTimeoutMs = 1000;
constexpr uint32_t kGatewayDownPauseMs = 500;
// A port held by another program is tried again at this pace, not at every pass.
constexpr uint64_t kPortRetryIntervalMs = 1000;
constexpr int kDebugSectionSessions = 46;
constexpr const char* kSessionsTitle = "\n*** HART IP SESSIONS ****";

enum ServerPortKind : uint32_t { PORT_KIND_UDP = 0, PORT_KIND_TCP = 1 };

struct HartIpServerPort {
    int socket;
    uint16_t port;
    uint32_t kind;
    sockaddr_in address;
};

// What the last attempt on a port record of the configuration gave. A line
// is logged only when it changes, so a port that stays held by another
// program is reported once, not at every retry.
enum PortAttempt : uint8_t {
    PORT_NOT_TRIED = 0,
    PORT_OPENED = 1,
    PORT_FAILED = 2,     // tried again at the retry pace
    PORT_DUPLICATE = 3,  // another record has the same port and transport
};

HartIpServerPort g_ports[kMaxServerPorts];
int g_portCount = 0;
PortAttempt g_portAttempts[kNumHartIpPorts] = {};
// Which port records have their socket open, and how many of the enabled
// ones failed at the last attempt: those are tried again at the retry pace.
bool g_portOpen[kNumHartIpPorts] = {};
int g_portsToRetry = 0;
// No attempt since the gateway came up: the first one is due at once.
bool g_openAttempted = false;
uint64_t g_lastOpenAttemptMs = 0;
// Datagrams on the UDP server ports; the Rx thread's alone.
uint8_t g_udpBuffer[kHartIpMaxMessageSize];

HartIpHooks g_hooks{};

struct RxThread {
    WorkerThread thread;
    std::atomic<uint32_t> sleepMs{500};
};

RxThread m_rx;
bool g_groupInitialized = false;

// The pass's descriptor list: server ports first, then session sockets.
pollfd g_pollSet[kMaxServerPorts + kHartIpMaxSessions];
int g_pollCount = 0;
int g_pollResult = 0;
uint64_t g_lastMonitorRunMs = 0;

void DropDelayedResponses(const uint16_t* ids, int count)
{
    if (count > 0 && g_hooks.dropClosedSessionDelayedResponses != nullptr) g_hooks.dropClosedSessionDelayedResponses(ids, count);
}

void DebugSessions(const char* text)
{
    if (GetDebugSectionFlag(kDebugSectionSessions) == 1) PrintDebugMessage(kDebugSectionSessions, kSessionsTitle, text);
}

bool TransientUdpError(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNREFUSED;
}

// ---- Server ports ----------------------------------------------------------

int OpenHartIpSocket(const sockaddr_in* address, int tcp, int* socketOut)
{
    const int fd = socket(AF_INET, (tcp != 0 ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<const sockaddr*>(address), sizeof *address) != 0) {
        OsCloseSocket(fd);
        return 0;
    }
    *socketOut = fd;
    return 1;
}

bool PortAlreadyOpen(uint16_t port, uint32_t kind)
{
    for (int i = 0; i < g_portCount; ++i)
        if (g_ports[i].port == port && g_ports[i].kind == kind) return true;
    return false;
}

const char* KindName(int tcp) { return tcp != 0 ? "TCP" : "UDP"; }

HartIpServerPort* CreateHartIpServerPort(int tcp, uint16_t port)
{
    if (g_portCount >= kMaxServerPorts) return nullptr;
    HartIpServerPort& p = g_ports[g_portCount];
    p = HartIpServerPort{};
    p.port = port;
    p.kind = tcp != 0 ? PORT_KIND_TCP : PORT_KIND_UDP;
    p.address.sin_family = AF_INET;
    p.address.sin_addr.s_addr = htonl(INADDR_ANY);
    p.address.sin_port = htons(port);
    if (OpenHartIpSocket(&p.address, tcp, &p.socket) == 0) return nullptr;
    ++g_portCount;
    return &p;
}

// Records the outcome of an attempt on record i; true when it differs from the last one.
bool NoteAttempt(int i, PortAttempt outcome)
{
    const bool changed = g_portAttempts[i] != outcome;
    g_portAttempts[i] = outcome;
    return changed;
}

// Opens every enabled port record that is not open yet: all of them when
// the gateway comes up, the ones that failed on a retry.
void OpenHartIpServerPorts()
{
    g_openAttempted = true;
    g_lastOpenAttemptMs = GetMonotonicMs();
    g_portsToRetry = 0;
    const int n = GetNumberOfHartIpPorts();
    for (int i = 0; i < n && i < kNumHartIpPorts; ++i) {
        const HartIpPortConfig* config = GetHartIpPortConfig(i);
        if (config == nullptr || config->bEnabled != 1 || g_portOpen[i]) continue;
        const uint32_t kind = config->bTcp != 0 ? PORT_KIND_TCP : PORT_KIND_UDP;
        // Two records of one port and transport would split its datagrams between two sockets.
        if (PortAlreadyOpen(config->nPort, kind)) {
            if (NoteAttempt(i, PORT_DUPLICATE))
                fnLog(2, "\nHART IP: %s port %u configured twice, skipped\n", KindName(config->bTcp), config->nPort);
            continue;
        }
        if (CreateHartIpServerPort(config->bTcp, config->nPort) != nullptr) {
            g_portOpen[i] = true;
            const bool wasHeld = g_portAttempts[i] == PORT_FAILED;
            NoteAttempt(i, PORT_OPENED);
            if (wasHeld) fnLog(1, "\nHART IP: %s port %u open\n", KindName(config->bTcp), config->nPort);
            continue;
        }
        ++g_portsToRetry;
        if (NoteAttempt(i, PORT_FAILED))
            fnLog(2, "\nHART IP: cannot open %s port %u, tried again every second\n", KindName(config->bTcp), config->nPort);
    }
}

bool OpenAttemptDue(uint64_t now) { return !g_openAttempted || now - g_lastOpenAttemptMs >= kPortRetryIntervalMs; }

void ListenHartIpServerPorts()
{
    for (int i = 0; i < g_portCount; ++i)
        if (g_ports[i].kind == PORT_KIND_TCP && listen(g_ports[i].socket, kTcpBacklog) != 0)
            fnLog(2, "\nHART IP: cannot listen on TCP port %u\n", g_ports[i].port);
}

void CloseHartIpServerPorts()
{
    for (int i = 0; i < g_portCount; ++i) {
        OsCloseSocket(g_ports[i].socket);
        g_ports[i] = HartIpServerPort{};
        g_ports[i].socket = -1;
    }
    g_portCount = 0;
    for (bool& open : g_portOpen) open = false;
    g_portsToRetry = 0;
    // The ports open again at once when the gateway comes back.
    g_openAttempted = false;
    uint16_t ids[kHartIpMaxSessions];
    DropDelayedResponses(ids, CloseAllHartIpSessions(ids, kHartIpMaxSessions));
}

// ---- Session messages ------------------------------------------------------

// Returns 0, or -1 when refused; the new UDP session's handle in *handle.
int InitiateHartIpSession(int* handle, uint32_t transport, const uint8_t* request, size_t received, const sockaddr_in* sender)
{
    if (GetActiveSessionCount() >= kHartIpMaxActiveSessions) {
        fnLog(1, "%s", "\nHART IP: Session not initiated, all sessions in use\n");
        DebugSessions("New Session START\nERROR - Session limit reached");
        return -1;
    }
    const uint64_t requested = static_cast<uint64_t>(
        GetInitiateRequestedPeriod(request + kHartIpHeaderSize, received - kHartIpHeaderSize));
    const uint64_t granted = GrantInactivityPeriod(requested, transport, GetTcpKeepaliveIntervalMs());

    if (transport == HARTIP_TRANSPORT_UDP) {
        // The session answers from a port of its own; connected, so the
        // kernel delivers only its host's datagrams to it.
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        int fd = -1;
        if (OpenHartIpSocket(&any, 0, &fd) == 0) return -1;
        if (connect(fd, reinterpret_cast<const sockaddr*>(sender), sizeof *sender) != 0) {
            OsCloseSocket(fd);
            return -1;
        }
        HartIpSession record{};
        record.nSocket = fd;
        record.eTransport = HARTIP_TRANSPORT_UDP;
        record.eState = SESSION_STATE_ACTIVE;
        record.sPeerAddress = *sender;
        record.nInactivityPeriod = granted;
        *handle = AddHartIpSession(&record);
        if (*handle == INVALID_SESSION) {
            OsCloseSocket(fd);
            return -1;
        }
    } else {
        SetSessionInactivityPeriod(*handle, granted);
        SetSessionState(*handle, SESSION_STATE_ACTIVE);
    }

    const QueueStatus status = granted == requested ? QUEUE_STATUS_HARTIP_SESSION_INIT_EXACT_TIMEOUT
                                                    : QUEUE_STATUS_HARTIP_SESSION_INIT_CHANGE_TIMEOUT;
    if (QueueSessionReply(*handle, request, status) == HARTIP_REPLY_QUEUED)
        TouchSessionActivity(*handle);
    else
        SetSessionState(*handle, SESSION_STATE_CLOSED);
    fnLog(1, "%s", "\nHART IP: Session initiated\n");
    char text[128];
    OsSnprintf(text, sizeof text, "New Session START\nTimeout Rx = %" PRIu64 "\nnInactivityPeriodAdj = %" PRIu64, requested, granted);
    DebugSessions(text);
    return 0;
}

void CloseHartIpSession(int handle, const uint8_t* message)
{
    const uint16_t id = GetSessionId(handle);
    DropDelayedResponses(&id, 1);
    SetSessionState(handle, SESSION_STATE_CLOSING);
    if (QueueSessionReply(handle, message, QUEUE_STATUS_HARTIP_CLOSE_SESSION) != HARTIP_REPLY_QUEUED)
        SetSessionState(handle, SESSION_STATE_CLOSED);
}

void ProcessSessionTokenPDU(int handle, const uint8_t* message)
{
    if (g_hooks.receiveTokenPassingPdu == nullptr) return;
    HartIpSession copy;
    if (GetSessionCopy(handle, &copy) == 0) return;
    const uint16_t bodyLength = static_cast<uint16_t>(DecodeHartIpHeader(message).MessageLength - kHartIpHeaderSize);
    g_hooks.receiveTokenPassingPdu(&copy, message, bodyLength);
}

void DispatchSessionMessage(int handle, const uint8_t* message)
{
    switch (DecodeHartIpHeader(message).MessageId) {
    case HARTIP_MSG_ID_SESSION_INITIATE:
        QueueSessionReply(handle, message, QUEUE_STATUS_HARTIP_SESS_ALREADY_ESTABLISHED);
        break;
    case HARTIP_MSG_ID_SESSION_CLOSE:
        CloseHartIpSession(handle, message);
        break;
    case HARTIP_MSG_ID_KEEP_ALIVE:
        QueueSessionReply(handle, message, QUEUE_STATUS_HARTIP_SESSION_KEEPALIVE);
        break;
    case HARTIP_MSG_ID_TOKEN_PASSING_PDU:
        ProcessSessionTokenPDU(handle, message);
        break;
    default:
        break;
    }
}

// A whole message in the session's receive record.
void HandleSessionMessage(int handle, HartIpRxRecord* rx)
{
    const uint8_t* message = rx->abRxBuffer;
    HartIpHeaderCheck reason;
    if (ValidateHartIpHeader(rx->nReceivedLength, message, handle, &reason) == 0) {
        if (reason == HARTIP_BAD_MSG_DATA_LEN) QueueSessionReply(handle, message, QUEUE_STATUS_HARTIP_DATA_BYTES_SHORT);
        return;
    }
    const uint32_t state = GetSessionState(handle);
    if (state == SESSION_STATE_ACTIVE) {
        TouchSessionActivity(handle);
        DispatchSessionMessage(handle, message);
        return;
    }
    if (state != SESSION_STATE_PENDING || GetSessionTransport(handle) != HARTIP_TRANSPORT_TCP ||
        DecodeHartIpHeader(message).MessageId != HARTIP_MSG_ID_SESSION_INITIATE)
        return;
    if (rx->nReceivedLength < kHartIpInitiateMessageSize) {
        // Too short to carry the period; the connection stays PENDING.
        QueueSessionReply(handle, message, QUEUE_STATUS_HARTIP_DATA_BYTES_SHORT);
        return;
    }
    int h = handle;
    if (InitiateHartIpSession(&h, HARTIP_TRANSPORT_TCP, message, rx->nReceivedLength, nullptr) != 0) {
        SetSessionState(handle, SESSION_STATE_CLOSING);
        if (QueueSessionReply(handle, message, QUEUE_STATUS_HARTIP_ALL_SESSIONS_IN_USE) != HARTIP_REPLY_QUEUED)
            SetSessionState(handle, SESSION_STATE_CLOSED);
    }
}

// ---- Reading ---------------------------------------------------------------

// recv() on a TCP session: bytes read; 0 for nothing now. An error or the
// orderly end marks the session CLOSED.
ssize_t ReceiveTcp(int handle, int socket, uint8_t* into, size_t length)
{
    const ssize_t n = recv(socket, into, length, MSG_DONTWAIT);
    if (n > 0) return n;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    SetSessionState(handle, SESSION_STATE_CLOSED);
    return 0;
}

// Reads what is there of a TCP session's stream; the record reaches
// HARTIP_RX_COMPLETE with a whole message. The body often arrives with its
// header, so a completed header is followed by one more read at once.
void ReceiveTcpSessionData(HartIpRxRecord* rx, int handle, int socket)
{
    for (int reads = 0; reads < 2; ++reads) {
        uint8_t scratch[256];
        uint8_t* into = nullptr;
        const size_t want = GetTcpRxTarget(rx, scratch, sizeof scratch, &into);
        if (want == 0) return;
        const ssize_t n = ReceiveTcp(handle, socket, into, want);
        if (n == 0) return;
        const uint32_t before = rx->eRxState;
        switch (AdvanceTcpRxRecord(rx, static_cast<size_t>(n))) {
        case HARTIP_RX_EVENT_MESSAGE:
            return;
        case HARTIP_RX_EVENT_FRAMING_LOST:
            fnLog(2, "%s", "\nHART IP: message length below the header, connection closed\n");
            SetSessionState(handle, SESSION_STATE_CLOSED);
            return;
        case HARTIP_RX_EVENT_TOO_LONG:
            fnLog(2, "\nHART IP: message of %u bytes too long, dropped\n", rx->nBodyLength + 8u);
            return;
        default:
            if (!(before == HARTIP_RX_HEADER && rx->eRxState == HARTIP_RX_BODY)) return;
            break;
        }
    }
}

// One datagram on a UDP session's own socket.
void ReceiveUdpSessionData(HartIpRxRecord* rx, int handle, int socket)
{
    sockaddr_in sender{};
    socklen_t senderLength = sizeof sender;
    const ssize_t n = recvfrom(socket, rx->abRxBuffer, kHartIpMaxMessageSize, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (n < 0) {
        if (!TransientUdpError(errno)) SetSessionState(handle, SESSION_STATE_CLOSED);
        return;
    }
    // An empty datagram is no orderly end in UDP, and a datagram from anyone
    // but the session's host is not the session's.
    if (n == 0) return;
    HartIpSession session;
    if (GetSessionCopy(handle, &session) == 0 || sender.sin_addr.s_addr != session.sPeerAddress.sin_addr.s_addr ||
        sender.sin_port != session.sPeerAddress.sin_port)
        return;
    rx->nReceivedLength = static_cast<uint16_t>(n);
    rx->nBodyLength = n >= static_cast<ssize_t>(kHartIpHeaderSize) ? static_cast<uint16_t>(DecodeHartIpHeader(rx->abRxBuffer).MessageLength - kHartIpHeaderSize) : 0;
    rx->eRxState = HARTIP_RX_COMPLETE;
}

void ServiceSessionSocket(int socket)
{
    const int handle = FindSessionBySocket(socket);
    HartIpRxRecord* rx = GetSessionRxBuffer(handle);
    if (rx == nullptr) return;
    if (GetSessionTransport(handle) == HARTIP_TRANSPORT_TCP)
        ReceiveTcpSessionData(rx, handle, socket);
    else
        ReceiveUdpSessionData(rx, handle, socket);
    if (rx->eRxState != HARTIP_RX_COMPLETE) return;
    rx->eRxState = HARTIP_RX_HEADER;
    HandleSessionMessage(handle, rx);
}

void AcceptHartIpTcpConnection(const HartIpServerPort& port)
{
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    const int fd = accept4(port.socket, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (fd < 0) return;
    HartIpSession record{};
    record.nSocket = fd;
    record.eTransport = HARTIP_TRANSPORT_TCP;
    record.eState = SESSION_STATE_PENDING;
    record.sPeerAddress = peer;
    if (AddHartIpSession(&record) == INVALID_SESSION) {
        fnLog(2, "%s", "\nHART IP: session table full, connection closed\n");
        OsCloseSocket(fd);
    }
}

void ReceiveUdpServerMessage(const HartIpServerPort& port)
{
    sockaddr_in sender{};
    socklen_t senderLength = sizeof sender;
    const ssize_t n = recvfrom(port.socket, g_udpBuffer, sizeof g_udpBuffer, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (n <= 0) return;
    // Bytes past the datagram must not pass for part of it.
    std::memset(g_udpBuffer + n, 0, sizeof g_udpBuffer - static_cast<size_t>(n));
    HartIpHeaderCheck reason;
    if (ValidateHartIpHeader(static_cast<size_t>(n), g_udpBuffer, INVALID_SESSION, &reason) == 0) {
        if (reason == HARTIP_BAD_MSG_DATA_LEN) ReplyViaTempSession(port.socket, &sender, g_udpBuffer, QUEUE_STATUS_HARTIP_DATA_BYTES_SHORT);
        return;
    }
    if (DecodeHartIpHeader(g_udpBuffer).MessageId != HARTIP_MSG_ID_SESSION_INITIATE) return;
    if (FindSessionByAddress(&sender, HARTIP_TRANSPORT_UDP) != INVALID_SESSION) {
        ReplyViaTempSession(port.socket, &sender, g_udpBuffer, QUEUE_STATUS_HARTIP_SESS_ALREADY_ESTABLISHED);
        return;
    }
    if (static_cast<size_t>(n) < kHartIpInitiateMessageSize) {
        ReplyViaTempSession(port.socket, &sender, g_udpBuffer, QUEUE_STATUS_HARTIP_DATA_BYTES_SHORT);
        return;
    }
    int handle = INVALID_SESSION;
    if (InitiateHartIpSession(&handle, HARTIP_TRANSPORT_UDP, g_udpBuffer, static_cast<size_t>(n), &sender) != 0)
        ReplyViaTempSession(port.socket, &sender, g_udpBuffer, QUEUE_STATUS_HARTIP_ALL_SESSIONS_IN_USE);
}

// ---- The pass --------------------------------------------------------------

void BuildHartIpPollSet()
{
    g_pollCount = 0;
    for (int i = 0; i < g_portCount; ++i) g_pollSet[g_pollCount++] = pollfd{.fd = g_ports[i].socket, .events = POLLIN, .revents = 0};
    int sockets[kHartIpMaxSessions];
    const int n = GetSessionSockets(sockets, kHartIpMaxSessions);
    for (int i = 0; i < n; ++i) g_pollSet[g_pollCount++] = pollfd{.fd = sockets[i], .events = POLLIN, .revents = 0};
}

bool Readable(const pollfd& p) { return (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0; }

void ServiceReadySockets()
{
    for (int i = 0; i < g_pollCount; ++i) {
        if (!Readable(g_pollSet[i])) continue;
        if (i < g_portCount) {
            if (g_ports[i].kind == PORT_KIND_TCP)
                AcceptHartIpTcpConnection(g_ports[i]);
            else
                ReceiveUdpServerMessage(g_ports[i]);
        } else {
            ServiceSessionSocket(g_pollSet[i].fd);
        }
    }
}

bool RxRunning()
{
    const ThreadData* record = m_rx.thread.record();
    return record != nullptr && GetThreadState(record) == THREAD_STATE_RUN && GetThreadStep(record) == 2;
}

// The wait of a pass: the readiness of the server and session sockets, or
// the loop sleep while there are none.
bool RxWait(void*)
{
    g_pollResult = 0;
    ThreadData* record = m_rx.thread.record();
    if (GetThreadState(record) == THREAD_STATE_RUN) m_rx.sleepMs.store(1, std::memory_order_relaxed);
    if (!RxRunning() || g_portCount == 0) {
        SleepMs(m_rx.sleepMs.load(std::memory_order_relaxed));
        return false;
    }
    uint16_t ids[kHartIpMaxSessions];
    DropDelayedResponses(ids, CloseMarkedSessions(ids, kHartIpMaxSessions));
    BuildHartIpPollSet();
    // poll, not select: a descriptor number above FD_SETSIZE must not overrun a set.
    int n;
    do {
        n = poll(g_pollSet, static_cast<nfds_t>(g_pollCount), kPollTimeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n < 0) IncNumFailures(record);
    g_pollResult = n;
    return n > 0;
}

void RxWork(void*)
{
    const bool up = g_hooks.isGatewayUp == nullptr || g_hooks.isGatewayUp() != 0;
    const uint64_t now = GetMonotonicMs();
    if (g_portCount == 0) {
        if (!up) {
            SleepMs(kGatewayDownPauseMs);
            return;
        }
        if (!OpenAttemptDue(now)) {
            // Every port is held elsewhere: wait for the next try, briefly enough to see a stop.
            const uint64_t left = kPortRetryIntervalMs - (now - g_lastOpenAttemptMs);
            SleepMs(static_cast<uint32_t>(left < kGatewayDownPauseMs ? left : kGatewayDownPauseMs));
            return;
        }
        OpenHartIpServerPorts();
        ListenHartIpServerPorts();
        return;
    }
    if (!up) {
        CloseHartIpServerPorts();
        return;
    }
    if (g_pollResult > 0) {
        // The messages of every ready socket, then one wake-up of the Tx thread for their replies.
        const QueueWakeHold hold(GetHartIpTxQueue());
        ServiceReadySockets();
    }
    g_pollResult = 0;
    // The ports that were held when the others opened are served once they are free.
    if (g_portsToRetry > 0 && OpenAttemptDue(now)) {
        OpenHartIpServerPorts();
        ListenHartIpServerPorts();
    }
    if (IsInactivityMonitorUnscheduled() == 1) {
        if (now - g_lastMonitorRunMs >= GetInactivityGranularityMs()) {
            g_lastMonitorRunMs = now;
            InactivityMonitor();
        }
    }
}

void* HartIpRxThread(void*)
{
    const WorkerHooks hooks{.wait = RxWait, .setup = nullptr, .work = RxWork, .context = nullptr, .exitLine = "\n Hart IP Rx Exit \n"};
    RunWorkerLoop(m_rx.thread.record(), m_rx.thread.running(), hooks);
    return nullptr;
}

}  // namespace

void SetHartIpHooks(const HartIpHooks& hooks) { g_hooks = hooks; }

void SetHartIpRxRunFlag(int run) { m_rx.thread.SetRunning(run != 0); }
void SetHartIpRxSleepMs(uint32_t ms) { m_rx.sleepMs.store(ms, std::memory_order_relaxed); }

int InitHartIp(ThreadData** rxSlot, ThreadData** txSlot)
{
    m_rx.sleepMs.store(500);
    g_portCount = 0;
    for (PortAttempt& a : g_portAttempts) a = PORT_NOT_TRIED;
    for (bool& open : g_portOpen) open = false;
    g_portsToRetry = 0;
    g_openAttempted = false;
    g_lastMonitorRunMs = GetMonotonicMs();
    if (InitHartIpSessions(g_hooks.registerPeriodic) != 0) return -1;
    g_groupInitialized = true;
    m_rx.thread.Create(rxSlot);
    const int txResult = InitHartIpTx(txSlot);
    SetHartIpPduReplyHandler(g_hooks.pduReplyHandler);
    // The pool may already exist when the service made it; that is no failure.
    PoolMgrCreateHartIpMsgPool(kPoolBuffersAtStartUp);
    if (g_hooks.initDelayedResponses != nullptr) g_hooks.initDelayedResponses();
    const bool rxStarted = m_rx.thread.Start(HartIpRxThread, "HartIpRx");
    const bool txStarted = txResult == 0 && StartHartIpTxThread();
    return rxStarted && txStarted ? 0 : -1;
}

void StopHartIpThreads()
{
    SetHartIpRxSleepMs(1);
    SetHartIpTxSleepMs(1);
    SetHartIpRxRunFlag(0);
    SetHartIpTxRunFlag(0);
}

void DestroyHartIpThreads()
{
    if (!g_groupInitialized) return;
    g_groupInitialized = false;
    // Both joined before anything they use is freed.
    m_rx.thread.Join();
    JoinHartIpTxThread();
    CloseHartIpServerPorts();
    FreeHartIpTxThreadData();
    FreeHartIpSessions();
    if (g_hooks.freeDelayedResponses != nullptr) g_hooks.freeDelayedResponses();
}
