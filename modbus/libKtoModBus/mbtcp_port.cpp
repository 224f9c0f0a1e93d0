/*
 * Serves Modbus TCP clients from one polling thread and keeps a one-place mailbox for the
 * library's events. Poll waits in select for the listener and the clients, feeds received bytes
 * into each slot's reassembler and hands whole frames to the handler with a token naming the
 * connection. Send takes that token back and may run on another thread, so the mutex guards a
 * slot's descriptor, token, close request and count of running sends. A failing sender only
 * requests the close; CheckDeadlines carries it out once no send is running. The functions at the
 * end wrap the single port object for the stack.
 */
#include "modbus/libKtoModBus/mbtcp_port.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/log.h"

namespace {

constexpr int kDebugModbusPort = 48;
// Reads per connection per pass; a frame takes two, so a busy client cannot
// starve the others.
constexpr int kMaxReadsPerPass = 16;
constexpr int kTokenSlotBits = 3;  // slot + 1 in 1..4; never 0, so a token is never 0 or -1
constexpr uint32_t kTokenGenerationMask = 0x00FFFFFFu;

// Names the step at which opening the listener failed, so that OpenListener can tell a new failure
// from a repeated one.
enum ListenFailure : int {
    LISTEN_OK = 0,
    LISTEN_SOCKET,
    LISTEN_OPTION,
    LISTEN_KEEPALIVE,
    LISTEN_TCP_KEEPALIVE,
    LISTEN_BIND,
    LISTEN_LISTEN,
    LISTEN_DESCRIPTOR,
};

// A connection given up on rather than ended: reset it instead of lingering.
constexpr bool IsAbortiveClose(MbCloseReason reason)
{
    return reason == MbCloseReason::SEND_FAILED || reason == MbCloseReason::IDLE_TIMEOUT ||
           reason == MbCloseReason::PARTIAL_FRAME_TIMEOUT || reason == MbCloseReason::BAD_LENGTH ||
           reason == MbCloseReason::RECV_ERROR;
}

int SetIntOption(int fd, int level, int name, int value)
{
    return setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

MbTcpPort::MbTcpPort() { OsMutexInit(&mutex_); }

MbTcpPort::~MbTcpPort()
{
    // Has to come before the mutex is destroyed, since closing the clients locks it.
    Shutdown();
    OsMutexDestroy(&mutex_);
}

uint32_t MbTcpPort::CloseCount(MbCloseReason reason) const
{
    const int i = static_cast<int>(reason);
    return i >= 0 && i < static_cast<int>(MbCloseReason::kCount) ? closeCounts_[i].load() : 0;
}

bool MbTcpPort::Init(const MbTcpPortConfig& config, FrameHandler handler, void* context)
{
    // Makes a second Init possible: clients and listener of the previous run are closed before the
    // settings change.
    Shutdown();
    config_ = config;
    if (config_.now == nullptr) config_.now = GetMonotonicMs;
    handler_ = handler;
    context_ = context;
    lastListenFailure_ = LISTEN_OK;
    const bool ok = OpenListener();
    // A failure here is not final. Poll tries again once this time has come, so the port can still
    // start listening after Init returned false.
    if (!ok) listenRetryAtMs_ = config_.now() + config_.listenRetryMs;
    return ok;
}

// Socket, options, bind and listen as one step: after any failure the
// descriptor is closed and forgotten, and the whole step is retried later, so
// a retry can never act on a descriptor number another module now owns.
bool MbTcpPort::OpenListener()
{
    int failure = LISTEN_OK;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    linger lingerOption{.l_onoff = 1, .l_linger = 10};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(config_.port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // The checks run in order and stop at the first failure. A descriptor of FD_SETSIZE or more is
    // refused because an fd_set has no place for it, and SO_REUSEADDR has to be set before bind to
    // have an effect there. The keepalive values drop a dead peer after about 60 + 5 x 2 = 70
    // seconds of silence.
    if (fd < 0)
        failure = LISTEN_SOCKET;
    else if (fd >= FD_SETSIZE)
        failure = LISTEN_DESCRIPTOR;
    else if (SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1) != 0)
        failure = LISTEN_OPTION;
    else if (SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1) != 0)
        failure = LISTEN_KEEPALIVE;
    else if (SetIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, 5) != 0 || SetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, 60) != 0 ||
             SetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, 2) != 0)
        failure = LISTEN_TCP_KEEPALIVE;
    else if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lingerOption, sizeof lingerOption) != 0)
        failure = LISTEN_OPTION;
    else if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        failure = LISTEN_BIND;
    else if (listen(fd, kMbListenBacklog) != 0)
        failure = LISTEN_LISTEN;

    if (failure == LISTEN_OK) {
        listenFd_.store(fd);
        lastListenFailure_ = LISTEN_OK;
        // This setting holds for the whole system, not just for this socket. Its outcome is
        // ignored, and listening goes on without it.
        if (config_.tuneTcpRetries) {
            const char* const argv[] = {"sysctl", "-w", "net.ipv4.tcp_retries2=7", nullptr};
            (void)OsRunCommand(argv);
        }
        return true;
    }

    // Retried every few seconds: report a failure once, until it changes.
    if (failure != lastListenFailure_) {
        switch (failure) {
        case LISTEN_SOCKET:
            std::fputs("\nCreate socket failed.\r\n", stderr);
            break;
        case LISTEN_OPTION:
            std::fputs("\nsetsockopt failed.\r\n", stderr);
            std::perror("\n\n setsockopt() \n");
            break;
        case LISTEN_KEEPALIVE:
            std::perror("setsockopt()");
            break;
        case LISTEN_TCP_KEEPALIVE:
            std::perror("seetsockopt()");
            break;
        case LISTEN_BIND:
            std::fputs("\nBind socket failed.\r\n", stderr);
            std::perror("\n\n bind() \n");
            break;
        default:
            std::fputs("Listen socket failed.\n", stderr);
            DebugLog(kDebugModbusPort, "%s", "Listen socket failed.\n");
            break;
        }
        lastListenFailure_ = failure;
    }
    if (fd >= 0) OsCloseSocket(fd);
    return false;
}

void MbTcpPort::CloseListener()
{
    // The exchange takes the descriptor out in one step, so a second call finds -1 and cannot
    // close the same number twice.
    const int fd = listenFd_.exchange(-1);
    if (fd < 0) return;
    shutdown(fd, SHUT_RDWR);
    OsCloseSocket(fd);
}

// Puts a running generation above the slot number, so a slot used again gets a different token.
// Slot 2 in generation 5 gives 5 x 8 + 3 = 43. With 24 bits of generation the value stays positive
// in an int32_t; the generation starts over after 2^24 connections.
int32_t MbTcpPort::NextToken(int index)
{
    generation_ = (generation_ + 1) & kTokenGenerationMask;
    return static_cast<int32_t>((generation_ << kTokenSlotBits) | static_cast<uint32_t>(index + 1));
}

// Reads only the slot number from the low bits: 43 & 7 is 3, so slot 2. It does not tell whether
// that connection still exists, so callers compare the whole token with the one in the slot.
int MbTcpPort::SlotOfToken(int32_t token) const
{
    if (token <= 0) return -1;
    const int index = static_cast<int>(token & ((1 << kTokenSlotBits) - 1)) - 1;
    return index >= 0 && index < kMbMaxClients ? index : -1;
}

bool MbTcpPort::Poll(uint64_t timeoutUs)
{
    uint64_t now = config_.now();
    // A lost or never opened listener is retried here, while clients already connected are still
    // served.
    if (listenFd_.load() < 0 && now >= listenRetryAtMs_ && !OpenListener())
        listenRetryAtMs_ = now + config_.listenRetryMs;

    fd_set readSet;
    FD_ZERO(&readSet);
    int maxFd = -1;
    const int listenFd = listenFd_.load();
    if (listenFd >= 0) {
        FD_SET(listenFd, &readSet);
        maxFd = listenFd;
    }
    for (const Slot& slot : slots_) {
        // A connection waiting to be closed is not read again.
        if (slot.fd < 0 || slot.closeRequested) continue;
        FD_SET(slot.fd, &readSet);
        if (slot.fd > maxFd) maxFd = slot.fd;
    }

    // With nothing to watch maxFd + 1 is 0, and the call merely waits for the time-out.
    const int ready = OsSelect(maxFd + 1, &readSet, nullptr, nullptr, timeoutUs);
    if (ready < 0 && OsGetErrno() != EINTR) {
        std::perror("select");
        DebugLog(kDebugModbusPort, "%s", "Modbus select error.\n");
        SleepMs(1);  // never a busy loop on a persistent error
    }
    // Read again because select may have waited long; deadlines set from the earlier value would
    // be too short.
    now = config_.now();
    // After an error or a signal the set has no defined contents, so it is looked at only for a
    // positive result.
    if (ready > 0) {
        if (listenFd >= 0 && FD_ISSET(listenFd, &readSet)) AcceptClient(now);
        for (int i = 0; i < kMbMaxClients; ++i) {
            const int fd = slots_[i].fd;
            // A client accepted just above is not in the set yet, so its first read comes in the
            // next pass.
            if (fd >= 0 && FD_ISSET(fd, &readSet)) ReadClient(i, now);
        }
    }
    // Every pass, time-outs included: a silent client must not keep its slot.
    CheckDeadlines(now);
    passes_++;
    return listenFd_.load() >= 0;
}

void MbTcpPort::AcceptClient(uint64_t now)
{
    const int fd = accept4(listenFd_.load(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        const int error = OsGetErrno();
        // These mean that no connection is there to take, for example because the peer gave up
        // before accept, and are not worth a report.
        if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED) return;
        std::perror("accept");
        DebugLog(kDebugModbusPort, "%s", "Modbus accept error.\n");
        return;
    }
    if (fd >= FD_SETSIZE) {
        closeCounts_[static_cast<int>(MbCloseReason::DESCRIPTOR_TOO_HIGH)]++;
        OsCloseSocket(fd);
        return;
    }
    int index = -1;
    for (int i = 0; i < kMbMaxClients && index < 0; ++i)
        if (slots_[i].fd < 0) index = i;
    // Accepted and closed at once, so that the client learns of the refusal and does not wait in
    // the backlog.
    if (index < 0) {
        DebugLog(kDebugModbusPort, "%s", "No room for new modbus clients\n");
        closeCounts_[static_cast<int>(MbCloseReason::NO_FREE_SLOT)]++;
        OsCloseSocket(fd);
        return;
    }
    // A client that stops reading must not hold the sending thread for long.
    timeval sendTimeout{};
    // Split into seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
    sendTimeout.tv_sec = static_cast<time_t>(config_.sendTimeoutMs / 1000);
    sendTimeout.tv_usec = static_cast<suseconds_t>((config_.sendTimeoutMs % 1000) * 1000);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    (void)SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);

    Slot& slot = slots_[index];
    slot.rx.Reset();
    slot.idleDeadlineMs = now + config_.idleTimeoutMs;
    slot.frameStartMs = now;
    {
        // Descriptor and token change together under the mutex. Send compares the token under the
        // same lock, so a late reply to the slot's former client cannot reach the new one.
        OsMutexGuard guard(mutex_);
        slot.fd = fd;
        slot.token = NextToken(index);
        slot.closeRequested = false;
        slot.sendsInFlight = 0;
    }
    clientCount_++;
    DebugLog(kDebugModbusPort, "Added modbus client %d\n", index);
}

void MbTcpPort::ReadClient(int index, uint64_t now)
{
    Slot& slot = slots_[index];
    for (int reads = 0; reads < kMaxReadsPerPass; ++reads) {
        // Checked before every read, because the handler may have closed this client during the
        // previous round.
        if (slot.fd < 0 || slot.closeRequested) return;
        // A complete frame wants 0 bytes, and a zero-length recv returning 0 would be taken for
        // the peer closing.
        if (slot.rx.Complete()) slot.rx.Reset();
        // Asks for no more than the current step wants, so bytes of the next frame stay in the
        // socket. MSG_DONTWAIT applies to this call alone; the socket itself remains blocking for
        // Send.
        const ssize_t n = recv(slot.fd, slot.rx.WritePtr(), slot.rx.Wanted(), MSG_DONTWAIT);
        if (n == 0) {
            DebugLog(kDebugModbusPort, "\nModbus client %d gracefully closed\n", index);
            CloseClient(index, MbCloseReason::PEER_CLOSED);
            return;
        }
        if (n < 0) {
            const int error = OsGetErrno();
            if (error == EINTR) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) return;
            std::perror("perror from xMBPortTCPPool() :: ");
            DebugLog(kDebugModbusPort, "Modbus recv error for client %d\n", index);
            CloseClient(index, MbCloseReason::RECV_ERROR);
            return;
        }
        // Has to stand before Commit, after which the frame counts as partial. Only the first
        // bytes of a frame set the start, so a client sending byte by byte cannot stretch the
        // partial-frame time-out.
        if (!slot.rx.Partial()) slot.frameStartMs = now;
        slot.idleDeadlineMs = now + config_.idleTimeoutMs;
        const MbapReassembler::Result result = slot.rx.Commit(static_cast<size_t>(n));
        if (result == MbapReassembler::Result::BAD_LENGTH) {
            DebugLog(kDebugModbusPort, "%s", "Modbus packet length error\n");
            CloseClient(index, MbCloseReason::BAD_LENGTH);
            return;
        }
        if (result == MbapReassembler::Result::FRAME) {
            // Marks the client being served, so that ReleaseActiveClient called from the handler
            // knows which one to close. Outside the handler the token is 0 and matches no slot.
            activeToken_ = slot.token;
            if (handler_ != nullptr) handler_(context_, slot.token, slot.rx.Frame(), slot.rx.FrameLength());
            activeToken_ = 0;
            slot.rx.Reset();
        }
    }
}

void MbTcpPort::CheckDeadlines(uint64_t now)
{
    for (int i = 0; i < kMbMaxClients; ++i) {
        Slot& slot = slots_[i];
        if (slot.fd < 0) continue;
        bool closing = false;
        bool senderDone = false;
        MbCloseReason reason = MbCloseReason::SEND_FAILED;
        {
            // The state is copied under the lock and acted on after it is released, because
            // CloseClient locks the same mutex itself.
            OsMutexGuard guard(mutex_);
            closing = slot.closeRequested;
            senderDone = closing && slot.sendsInFlight == 0;
            reason = slot.closeReason;
        }
        if (senderDone) {
            // Finishes a close that was put off while a send was running. As long as one still
            // runs, the slot is left alone until a later pass.
            CloseClient(i, reason);
        } else if (closing) {
            continue;
        } else if (now >= slot.idleDeadlineMs) {
            DebugLog(kDebugModbusPort, "Modbus client %d timed out\n", i);
            CloseClient(i, MbCloseReason::IDLE_TIMEOUT);
        } else if (slot.rx.Partial() && now - slot.frameStartMs >= config_.partialFrameTimeoutMs) {
            // The rest of the stream cannot be told apart from a new header.
            DebugLog(kDebugModbusPort, "Modbus client %d partial frame timed out\n", i);
            CloseClient(i, MbCloseReason::PARTIAL_FRAME_TIMEOUT);
        }
    }
}

// Closes at once when no send is running; otherwise it marks the slot and leaves the rest to
// CheckDeadlines. The first reason given is kept, and the counters change only at the real close,
// so a connection is counted once.
void MbTcpPort::CloseClient(int index, MbCloseReason reason)
{
    Slot& slot = slots_[index];
    int fd = -1;
    {
        OsMutexGuard guard(mutex_);
        if (slot.fd < 0) return;
        if (slot.sendsInFlight > 0) {
            // The sender still uses the descriptor: wake it, close once it is done.
            if (!slot.closeRequested) {
                slot.closeRequested = true;
                slot.closeReason = reason;
                shutdown(slot.fd, SHUT_RDWR);
            }
            return;
        }
        fd = slot.fd;
        // With the descriptor out of the slot no new Send can pick it up, so the rest can run
        // without the mutex. That matters because close may linger, and a held lock would stop
        // senders to other clients.
        slot.fd = -1;
        slot.token = 0;
        slot.closeRequested = false;
    }
    slot.rx.Reset();
    clientCount_--;
    closeCounts_[static_cast<int>(reason)]++;
    if (IsAbortiveClose(reason)) {
        // Whatever is still unsent will never be read: the listener's 10-s
        // linger would hold this thread, and so every other client, in close.
        linger abort{.l_onoff = 1, .l_linger = 0};
        (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    OsCloseSocket(fd);
}

// Sends without holding the mutex, so a slow client does not block replies to others. The raised
// sendsInFlight makes CloseClient wait, which keeps the descriptor number from being closed and
// given to another connection in the middle of a reply.
bool MbTcpPort::Send(int32_t token, const uint8_t* data, size_t length)
{
    const int index = SlotOfToken(token);
    int fd = -1;
    if (index >= 0) {
        OsMutexGuard guard(mutex_);
        Slot& slot = slots_[index];
        if (slot.fd >= 0 && slot.token == token && !slot.closeRequested) {
            fd = slot.fd;
            slot.sendsInFlight++;
        }
    }
    if (fd < 0) {
        std::puts("\nERROR: Socket not in array of sockets, did NOT send");
        return false;
    }
    size_t sent = 0;
    while (sent < length) {
        const ssize_t n = OsSend(fd, data + sent, length - sent);
        // A result of 0 counts as a failure too, since trying again could loop without progress.
        if (n <= 0) {
            if (n < 0) std::perror("perror from xMBTCPPortSendResponse() :: ");
            break;
        }
        sent += static_cast<size_t>(n);
    }
    const bool ok = sent == length;
    OsMutexGuard guard(mutex_);
    Slot& slot = slots_[index];
    slot.sendsInFlight--;
    // After a partly sent reply the client can no longer find the next frame's start, so the
    // connection is given up. A close already requested keeps its own reason.
    if (!ok && !slot.closeRequested) {
        slot.closeRequested = true;
        slot.closeReason = MbCloseReason::SEND_FAILED;
        shutdown(fd, SHUT_RDWR);  // wakes the receiving thread, which closes it
    }
    return ok;
}

void MbTcpPort::ReleaseActiveClient()
{
    const int index = SlotOfToken(activeToken_);
    // The token is compared once more, so a second release during the same handler call finds the
    // slot changed and does nothing.
    if (index >= 0 && slots_[index].token == activeToken_) CloseClient(index, MbCloseReason::RELEASED);
}

void MbTcpPort::Shutdown()
{
    for (int i = 0; i < kMbMaxClients; ++i) {
        if (slots_[i].fd < 0) continue;
        {
            // No sender may still be inside: the port is shut down after the threads stopped.
            OsMutexGuard guard(mutex_);
            // A count left above 0 would make CloseClient put the close off, and no later pass
            // would be there to finish it.
            slots_[i].sendsInFlight = 0;
        }
        CloseClient(i, MbCloseReason::SHUTDOWN);
    }
    CloseListener();
}

// ---- The server's one port ---------------------------------------------------

namespace {

MbTcpPort m_port;

// Adapts the stack's dispatch function to the handler type. The token passed here is what
// xMBTCPPortSendResponse later expects as its socket argument.
void DispatchToStack(void*, int32_t token, const uint8_t* frame, size_t length)
{
    (void)eMBTCPDispatchFrame(token, frame, length);
}

// Holds one event, not a queue: a second post before the first is taken replaces it.
struct EventMailbox {
    std::atomic<bool> pending{false};
    std::atomic<uint32_t> event{EV_READY};
};
EventMailbox m_event;

}  // namespace

// MB_EPORTERR means that listening did not start yet; polling goes on trying with the same
// settings.
MbErrorCode eMBTCPPortInitWithConfig(const MbTcpPortConfig& config)
{
    return m_port.Init(config, DispatchToStack, nullptr) ? MB_ENOERR : MB_EPORTERR;
}

MbErrorCode eMBTCPPortInit(uint16_t port)
{
    MbTcpPortConfig config;
    config.port = MbResolvePort(port);
    return eMBTCPPortInitWithConfig(config);
}

int xMBPortTCPPool(uint32_t timeoutUs) { return m_port.Poll(timeoutUs) ? 1 : 0; }

// Despite its name, socket is the token given to the frame handler, not a descriptor. A token
// whose connection has ended gives 0.
int xMBTCPPortSendResponse(const uint8_t* buffer, uint16_t length, int32_t socket)
{
    if (buffer == nullptr) return 0;
    return m_port.Send(socket, buffer, length) ? 1 : 0;
}

void vMBTCPPortStart() {}
// Releases just the client whose frame is being handled; the listener and the other clients stay
// open until vMBTCPPortShutdown.
void vMBTCPPortStop() { vMBTCPPortReleaseClient(); }
void vMBTCPPortReleaseClient() { m_port.ReleaseActiveClient(); }
void vMBTCPPortShutdown() { m_port.Shutdown(); }
int xMBTCPPortClientCount() { return m_port.ClientCount(); }
uint32_t xMBTCPPortCloseCount(MbCloseReason reason) { return m_port.CloseCount(reason); }

int xMBPortEventInit()
{
    m_event.pending.store(false);
    return 1;
}

int xMBPortEventPost(MbEventType event)
{
    // The event is written before the flag is raised with release order, so whoever sees the flag
    // in xMBPortEventTake also sees this event or a later one.
    m_event.event.store(event);
    m_event.pending.store(true, std::memory_order_release);
    return 1;
}

int xMBPortEventTake(MbEventType* event)
{
    // Testing and clearing in one step lets only one caller take a posted event.
    if (!m_event.pending.exchange(false, std::memory_order_acquire)) return 0;
    if (event != nullptr) *event = static_cast<MbEventType>(m_event.event.load());
    return 1;
}

int xMBPortEventGet(MbEventType* event, uint32_t timeoutUs)
{
    // Without a waiting event it runs one network poll and returns 0, even if that poll posted
    // one; the next call picks it up.
    if (xMBPortEventTake(event) == 1) return 1;
    (void)xMBPortTCPPool(timeoutUs);
    return 0;
}

void vMBPortEventClose() {}
