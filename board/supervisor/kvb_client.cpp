#include "board/supervisor/kvb_client.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/bytes.h"

namespace {

constexpr const char* kFunction = "sarvi_genl_function";
constexpr const char* kRegister = "sarvi_genl_register_interrupt_events";
constexpr const char* kDeregister = "sarvi_genl_deregister_interrupt_events";
constexpr int kConnectTries = 5;
constexpr unsigned kConnectRetrySeconds = 1;
// A netlink message holding the longest reply record, with room to spare.
constexpr size_t kReceiveCapacity = 512;
constexpr int kStandInReplyTimeoutMs = 5000;
static_assert(kKvbRecordOffset + kKvbMaxReplyRecord < kReceiveCapacity);

std::atomic<uint32_t> m_standInSeq{1};

// The stand-in is used only from a directory of our own: /tmp is shared, and
// an event from a planted socket would erase the board's settings.
bool StandInSocketReady(const char* path)
{
    // lstat does not follow links, so a symbolic link put in place of the directory is refused.
    // Mode 0755 passes; 0775 fails on the group's write bit.
    struct stat st{};
    if (lstat(kKvbStandInDir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return false;
    return lstat(path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == geteuid();
}

// A connected stand-in socket whose peer is us or root, else -1.
int ConnectStandIn(const char* path)
{
    if (!StandInSocketReady(path)) return -1;
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    // SO_PEERCRED asks the kernel who listens at the other end, which still holds if the path
    // changed after the checks above.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || (peer.uid != geteuid() && peer.uid != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

struct SocketOwner {
    nl_sock* sock = nullptr;
    ~SocketOwner()
    {
        if (sock != nullptr) nl_socket_free(sock);
    }
};

// BuildRequest fills this in place, so a message it allocated but could not finish is still freed
// when its caller returns the error.
struct MessageOwner {
    nl_msg* msg = nullptr;
    ~MessageOwner()
    {
        if (msg != nullptr) nlmsg_free(msg);
    }
};

// The request message: generic header (command 1, version 1) and the record
// as attribute 0. KVB_OK or the step's failure, logged.
int BuildRequest(MessageOwner* owner, int family, uint32_t seq, uint16_t command, uint16_t length,
                 const uint8_t* data)
{
    owner->msg = nlmsg_alloc();
    if (owner->msg == nullptr) {
        syslog(LOG_DEBUG, "%s(): Could not allocate a new message\n\r", kFunction);
        return KVB_ERR_RESOURCE;
    }
    if (genlmsg_put(owner->msg, NL_AUTO_PORT, seq, family, 0, 0, kKvbGenlCommand, kKvbGenlVersion) == nullptr) {
        syslog(LOG_DEBUG, "%s(): Could not generate a new message\n\r", kFunction);
        return KVB_ERR_RESOURCE;
    }
    uint8_t record[kKvbMaxRequestRecord];
    const size_t size = EncodeKvbRequestRecord(command, data, length, record, sizeof record);
    // The encoder answers 0 for more than 256 bytes and also for null data with a nonzero length,
    // so both end as KVB_ERR_TOO_LONG.
    if (size == 0) {
        syslog(LOG_DEBUG, "%s(): input too long: %x\n\r", kFunction, static_cast<unsigned>(length));
        return KVB_ERR_TOO_LONG;
    }
    const int added = nla_put(owner->msg, kKvbAttribute, static_cast<int>(size), record);
    if (added < 0) {
        syslog(LOG_DEBUG, "%s(): Could not add string\n\r", kFunction);
        return added;
    }
    return KVB_OK;
}

// Both transports end here. The outputs are written only once the whole message is accepted, so
// after a refusal they keep the zeros set by sarvi_genl_function. A supervisor status other than 0
// still gives KVB_OK, with length 0, so callers must test status too.
int FinishReply(const uint8_t* message, size_t received, uint16_t command, uint32_t seq, uint16_t* replyLength,
                uint8_t (&reply)[kKvbMaxReplyData], uint16_t* status)
{
    KvbReply decoded{};
    if (DecodeKvbReplyMessage(message, received, command, seq, &decoded) != KVB_OK) {
        syslog(LOG_DEBUG, "%s(): received invalid response, call to qdnmv service failed\n\r", kFunction);
        return KVB_ERR_INVALID_REPLY;
    }
    *status = decoded.status;
    *replyLength = decoded.length;
    // The decoder caps the length at 264, the size of reply, so the copy always fits.
    std::memcpy(reply, decoded.data, decoded.length);
    return KVB_OK;
}

int StandInExchange(int fd, uint16_t command, uint16_t length, const uint8_t* data, uint16_t* replyLength,
                    uint8_t (&reply)[kKvbMaxReplyData], uint16_t* status)
{
    const uint32_t seq = m_standInSeq.fetch_add(1);
    MessageOwner request;
    const int built = BuildRequest(&request, kKvbStandInFamilyId, seq, command, length, data);
    if (built != KVB_OK) return built;
    const nlmsghdr* header = nlmsg_hdr(request.msg);
    if (send(fd, header, header->nlmsg_len, MSG_NOSIGNAL) != static_cast<ssize_t>(header->nlmsg_len)) {
        syslog(LOG_DEBUG, "%s(): Could not send message\n\r", kFunction);
        return -NLE_FAILURE;
    }
    pollfd wait{.fd = fd, .events = POLLIN, .revents = 0};
    int ready;
    while ((ready = poll(&wait, 1, kStandInReplyTimeoutMs)) < 0 && errno == EINTR) {}
    uint8_t message[kReceiveCapacity];
    const ssize_t received = ready > 0 ? recv(fd, message, sizeof message, MSG_DONTWAIT) : 0;
    if (received < 0) {
        syslog(LOG_DEBUG, "%s(): Error: %s\n\r", kFunction, std::strerror(errno));
        return -NLE_FAILURE;
    }
    if (received == 0) {
        syslog(LOG_DEBUG, "%s(): No data received.\n\r", kFunction);
        return KVB_ERR_RESOURCE;
    }
    return FinishReply(message, static_cast<size_t>(received), command, seq, replyLength, reply, status);
}

struct FdOwner {
    int fd = -1;
    ~FdOwner()
    {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

int sarvi_genl_function(uint16_t command, uint16_t length, const uint8_t* data, uint16_t* replyLength,
                        uint8_t (&reply)[kKvbMaxReplyData], uint16_t* status)
{
    *replyLength = 0;
    *status = 0;
    SocketOwner owner;
    int error = 0;
    // Only a failed connect sleeps, the last one too, so an unreachable netlink holds the caller
    // for about five seconds; a failed allocation retries at once.
    for (int attempt = 0; attempt < kConnectTries && owner.sock == nullptr; ++attempt) {
        nl_sock* sock = nl_socket_alloc();
        if (sock == nullptr) {
            syslog(LOG_DEBUG, "%s(): could not allocate socket\n\r", kFunction);
            continue;
        }
        error = genl_connect(sock);
        if (error == 0) {
            owner.sock = sock;
            break;
        }
        nl_socket_free(sock);
        syslog(LOG_DEBUG, "%s(): problem connecting to netlink socket, retry %d ... error = %x\n\r", kFunction,
               attempt, static_cast<unsigned>(error));
        sleep(kConnectRetrySeconds);
    }
    if (owner.sock == nullptr) {
        syslog(LOG_DEBUG, "%s(): problem connecting to netlink socket, retries exhausted: error = %x\n\r",
               kFunction, static_cast<unsigned>(error));
        return KVB_ERR_CONNECT;
    }
    const int family = genl_ctrl_resolve(owner.sock, kKvbRequestFamily);
    if (family < 0) {
        FdOwner standIn{ConnectStandIn(kKvbStandInRequestSocket)};
        if (standIn.fd >= 0) return StandInExchange(standIn.fd, command, length, data, replyLength, reply, status);
        syslog(LOG_DEBUG, "%s(): error obtaining family\n\r", kFunction);
        return KVB_ERR_FAMILY;
    }
    // By default libnl asks for an acknowledgement of each request, and the single nl_recv below
    // could take that for the reply.
    nl_socket_disable_auto_ack(owner.sock);
    MessageOwner request;
    const int built = BuildRequest(&request, family, NL_AUTO_SEQ, command, length, data);
    if (built != KVB_OK) return built;
    const int sent = nl_send_auto(owner.sock, request.msg);
    if (sent < 0) {
        syslog(LOG_DEBUG, "%s(): Could not send message\n\r", kFunction);
        return sent;
    }
    // The real sequence number is in the header only after nl_send_auto has replaced NL_AUTO_SEQ.
    const uint32_t seq = nlmsg_hdr(request.msg)->nlmsg_seq;
    sockaddr_nl from{};
    unsigned char* buffer = nullptr;
    const int received = nl_recv(owner.sock, &from, &buffer, nullptr);
    // Each branch sets result instead of returning, so the buffer nl_recv allocated is freed
    // below; it stays null when nothing came, which free accepts.
    int result;
    if (received < 0) {
        syslog(LOG_DEBUG, "%s(): Error: %s\n\r", kFunction, nl_geterror(received));
        result = received;
    } else if (received == 0) {
        syslog(LOG_DEBUG, "%s(): No data received.\n\r", kFunction);
        result = KVB_ERR_RESOURCE;
    } else if (from.nl_pid != 0) {
        // Only the kernel answers for the supervisor.
        syslog(LOG_DEBUG, "%s(): received invalid response, call to qdnmv service failed\n\r", kFunction);
        result = KVB_ERR_INVALID_REPLY;
    } else {
        result = FinishReply(buffer, static_cast<size_t>(received), command, seq, replyLength, reply, status);
    }
    free(buffer);
    return result;
}

// On success sock owns the connection and fd is only a copy of its descriptor, not to be closed
// separately. On failure neither is written and the netlink socket is already freed.
int sarvi_genl_register_interrupt_events(KvbEventSocket* sock, int* fd, const char* const* groups)
{
    nl_sock* netlink = nl_socket_alloc();
    if (netlink == nullptr) return KVB_ERR_RESOURCE;
    const int error = genl_connect(netlink);
    if (error != 0) {
        syslog(LOG_DEBUG, "%s(): problem connecting to netlink socket, error = %x %s", kRegister,
               static_cast<unsigned>(error), nl_geterror(error));
        nl_socket_free(netlink);
        return KVB_ERR_CONNECT;
    }
    if (genl_ctrl_resolve(netlink, kKvbEventFamily) < 0) {
        const int standIn = ConnectStandIn(kKvbStandInEventSocket);
        if (standIn >= 0) {
            nl_socket_free(netlink);
            sock->standInFd = standIn;
            *fd = standIn;
            for (const char* const* group = groups; group != nullptr && *group != nullptr; ++group)
                send(standIn, *group, std::strlen(*group), MSG_NOSIGNAL);
            return KVB_OK;
        }
    }
    const int sized = nl_socket_set_buffer_size(netlink, kKvbEventBufferSize, kKvbEventBufferSize);
    if (sized != 0) {
        syslog(LOG_DEBUG, "%s(): error changing queue size: %d, error = 0x%x", kRegister, kKvbEventBufferSize,
               static_cast<unsigned>(sized));
        nl_socket_free(netlink);
        return KVB_ERR_BUFFER_SIZE;
    }
    nl_socket_set_nonblocking(netlink);
    sock->netlink = netlink;
    *fd = nl_socket_get_fd(netlink);
    for (const char* const* group = groups; group != nullptr && *group != nullptr; ++group) {
        int joined = genl_ctrl_resolve_grp(netlink, kKvbEventFamily, *group);
        if (joined >= 0) joined = nl_socket_add_memberships(netlink, joined, 0);
        if (joined < 0)
            syslog(LOG_DEBUG, "%s(): nl_socket_add_memberships(%s) returned %d %s", kRegister, *group, joined,
                   nl_geterror(joined));
    }
    return KVB_OK;
}

// The event is filled only when the count is positive. 0 also covers a message that came but was
// refused, so it does not mean the queue is empty.
int sarvi_genl_read_interrupt_event(KvbEventSocket* sock, KvbEvent* event)
{
    if (sock->standInFd >= 0) {
        uint8_t message[kReceiveCapacity];
        const ssize_t received = recv(sock->standInFd, message, sizeof message, MSG_DONTWAIT);
        if (received < 0) return errno == EAGAIN ? 0 : -errno;
        if (!DecodeKvbEventMessage(message, static_cast<size_t>(received), event)) return 0;
        return static_cast<int>(received);
    }
    if (sock->netlink == nullptr) return -NLE_BAD_SOCK;
    sockaddr_nl from{};
    unsigned char* buffer = nullptr;
    int received = nl_recv(sock->netlink, &from, &buffer, nullptr);
    // Only the kernel may send the supervisor's events: one of them erases
    // the board's settings.
    if (received > 0 && (from.nl_pid != 0 || !DecodeKvbEventMessage(buffer, static_cast<size_t>(received), event)))
        received = 0;
    free(buffer);
    return received;
}

// The socket stays open after the groups are left, so CloseKvbEventSocket must still follow.
// Failures are logged at most; the answer is KVB_OK in any case.
int sarvi_genl_deregister_interrupt_events(KvbEventSocket* sock, const char* const* groups)
{
    for (const char* const* group = groups; group != nullptr && *group != nullptr; ++group) {
        if (sock->standInFd >= 0) {
            // The stand-in reads a leave as the group name behind a '-'.
            char leave[64];
            const int n = std::snprintf(leave, sizeof leave, "-%s", *group);
            // A name that was cut could mean another group, so it is not sent; up to 62 characters
            // fit beside the '-' and the terminator.
            if (n > 0 && static_cast<size_t>(n) < sizeof leave) send(sock->standInFd, leave, n, MSG_NOSIGNAL);
            continue;
        }
        if (sock->netlink == nullptr) break;
        int left = genl_ctrl_resolve_grp(sock->netlink, kKvbEventFamily, *group);
        if (left >= 0) left = nl_socket_drop_memberships(sock->netlink, left, 0);
        if (left < 0)
            syslog(LOG_DEBUG, "%s(): nl_socket_drop_memberships(%s) returned %d %s\n\r", kDeregister, *group, left,
                   nl_geterror(left));
    }
    return KVB_OK;
}

// Going back to the defaults makes a second close do nothing and a later read answer
// -NLE_BAD_SOCK.
void CloseKvbEventSocket(KvbEventSocket* sock)
{
    if (sock->standInFd >= 0) close(sock->standInFd);
    // nl_socket_free closes the descriptor with the socket.
    if (sock->netlink != nullptr) nl_socket_free(sock->netlink);
    *sock = KvbEventSocket{};
}

// A reply of 0xFFFFFFFF also comes back as -1; only the printed line tells a failure from that
// value.
int KvbExchangeU32(const char* caller, uint16_t command, uint16_t length, const uint8_t* data)
{
    uint8_t reply[kKvbMaxReplyData];
    uint16_t replyLength = 0;
    uint16_t status = 0;
    // The status is tested before the length: a refused command has length 0 and would otherwise
    // be printed as a wrong length.
    const int result = sarvi_genl_function(command, length, data, &replyLength, reply, &status);
    if (result != KVB_OK) {
        std::printf("%s(): failed return code: %x\n", caller, static_cast<unsigned>(result));
    } else if (status != 0) {
        std::printf("%s(): failed function code: %x\n", caller, static_cast<unsigned>(status));
    } else if (replyLength != 4) {
        std::printf("%s(): incorrect response length outlen=%x\n", caller, static_cast<unsigned>(replyLength));
    } else {
        return static_cast<int>(GetU32Host(reply));
    }
    std::fflush(stdout);
    return -1;
}

int KvbGetStatus(KvbStatusBlock* out)
{
    *out = KvbStatusBlock{};
    uint8_t request[kKvbStatusBlockSize] = {};
    PutU32Host(request, kKvbStatusRequestMark);
    uint8_t reply[kKvbMaxReplyData];
    uint16_t replyLength = 0;
    uint16_t status = 0;
    // DecodeKvbStatusBlock is given no length, so a reply of any size but 68 must be refused
    // before it runs.
    if (sarvi_genl_function(KVB_CMD_STATUS, sizeof request, request, &replyLength, reply, &status) != KVB_OK ||
        status != 0 || replyLength != kKvbStatusBlockSize)
        return -1;
    DecodeKvbStatusBlock(reply, out);
    return 0;
}
