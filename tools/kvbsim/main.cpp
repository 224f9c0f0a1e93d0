// kvbsim: the stand-in board supervisor for the demo and the tests. The real
// supervisor is a kernel service on generic netlink; this one answers the
// same netlink records on Unix sockets in "/tmp/kvbsim", keeps the LED state,
// the power value and a status block, and sends status events on command.
//
//   kvbsim            (no arguments; everything lives in /tmp/kvbsim)
//
// Files: request.sock (one exchange per connection), events.sock (a
// subscription per connection: the client sends a group name to join it and
// "-name" to leave), control.sock (one command per line, one "OK ..." or
// "ERR ..." line back), requests.log (one line per request: "request C" and
// the data as hex) and ready once all sockets listen.
//
// Control commands:
//   ping
//   status EDGE MSEC [P1_MV P2_MV TEMP]   set the status block
//   event [TYPE]                          send the block as an event (type 1)
//   event-short                           send an event message cut short
//   subscribers                           the number of joined subscribers
//   leds | power                          the LED bytes or the power value
//   reply ok | value V | status N | command | kind | length N | short | error | none
//                                         how the following requests are answered
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "board/supervisor/kvb_client.h"
#include "board/supervisor/kvb_codec.h"
#include "core/bytes.h"

namespace {

const std::string kDir = kKvbStandInDir;
const std::string kControlSocket = kDir + "/control.sock";
const std::string kLog = kDir + "/requests.log";
const std::string kReady = kDir + "/ready";

// The mode stays in force until the next reply command. Value acts in Apply, Status, Command and
// Length before the record is encoded, Kind on the encoded record, Short and Error on the finished
// message, and None holds the reply back though the request is still logged and applied.
enum class ReplyMode { Ok, Value, Status, Command, Kind, Length, Short, Error, None };

// A connection gets events only while joined is set. Copies share the descriptor, which the main
// loop closes when ServeSubscriber reports the end.
struct Subscriber {
    int fd;
    bool joined;
};

struct State {
    uint8_t leds[2] = {0xFF, 0xFF};
    uint32_t power = 0;
    KvbStatusBlock status{};
    ReplyMode mode = ReplyMode::Ok;
    uint32_t modeArgument = 0;
    std::vector<Subscriber> subscribers;
};

State g_state;

int Listen(const std::string& path, int type)
{
    // bind fails when the path exists, and a socket file outlives its process, so the one of an
    // earlier run goes first. A failure below ends the program, so callers get a listening
    // descriptor without checking.
    unlink(path.c_str());
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        std::fprintf(stderr, "kvbsim: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
        std::exit(1);
    }
    return fd;
}

// A generic netlink message around one attribute, as the kernel would send it.
std::vector<uint8_t> Message(uint32_t seq, const uint8_t* payload, size_t size)
{
    nl_msg* msg = nlmsg_alloc();
    // Stays empty when the message cannot be allocated or filled. The bytes are copied into it
    // because msg owns them and is freed at the end.
    std::vector<uint8_t> bytes;
    if (msg == nullptr) return bytes;
    if (genlmsg_put(msg, 0, seq, kKvbStandInFamilyId, 0, 0, kKvbGenlCommand, kKvbGenlVersion) != nullptr &&
        nla_put(msg, kKvbAttribute, static_cast<int>(size), payload) == 0) {
        const nlmsghdr* header = nlmsg_hdr(msg);
        const auto* begin = reinterpret_cast<const uint8_t*>(header);
        bytes.assign(begin, begin + header->nlmsg_len);
    }
    nlmsg_free(msg);
    return bytes;
}

void LogRequest(const KvbRequest& request)
{
    // Opened and closed for each request, so the line is in the file before ServeRequest sends the
    // reply, and a client that has its answer can look it up.
    FILE* log = std::fopen(kLog.c_str(), "a");
    if (log == nullptr) return;
    std::fprintf(log, "request %u", request.command);
    for (uint16_t i = 0; i < request.length; ++i) std::fprintf(log, " %02x", request.data[i]);
    std::fprintf(log, "\n");
    std::fclose(log);
}

// The reply data of a command and the supervisor's state change.
uint16_t Apply(const KvbRequest& request, uint8_t* data)
{
    // A status request returns here, so the Value mode does not touch it; the other commands
    // answer with a 4-byte number. LED or power data that is too short changes nothing but is
    // still answered.
    if (request.command == KVB_CMD_STATUS) {
        EncodeKvbStatusBlock(g_state.status, data);
        return kKvbStatusBlockSize;
    }
    if (request.command == KVB_CMD_LEDS && request.length >= 2) {
        for (int i = 0; i < 2; ++i)
            if (request.data[i] != kKvbLedUnchanged) g_state.leds[i] = request.data[i];
    }
    if (request.command == KVB_CMD_POWER && request.length >= 4) g_state.power = GetU32Host(request.data);
    PutU32Host(data, g_state.mode == ReplyMode::Value ? g_state.modeArgument : 0);
    return 4;
}

void ServeRequest(int listenFd)
{
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // One thread serves all sockets, so this bounds to 2 seconds how long a client that connects
    // and stays silent holds up the loop.
    timeval limit{.tv_sec = 2, .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    uint8_t message[1024];
    const ssize_t received = recv(fd, message, sizeof message, 0);
    KvbRequest request{};
    // A request that cannot be decoded is neither logged nor answered; the client just sees the
    // connection close.
    if (received > 0 && DecodeKvbRequestMessage(message, static_cast<size_t>(received), &request)) {
        LogRequest(request);
        uint8_t data[kKvbMaxReplyData] = {};
        uint16_t length = Apply(request, data);
        uint16_t command = request.command;
        uint16_t status = 0;
        switch (g_state.mode) {
        case ReplyMode::Status: status = static_cast<uint16_t>(g_state.modeArgument); length = 0; break;
        case ReplyMode::Command: command = static_cast<uint16_t>(command + 1); break;
        case ReplyMode::Length: length = static_cast<uint16_t>(g_state.modeArgument); break;
        default: break;
        }
        uint8_t record[kKvbMaxReplyRecord];
        const size_t size = EncodeKvbReplyRecord(command, status, data, length, record, sizeof record);
        if (g_state.mode == ReplyMode::Kind) record[0] = 2;
        std::vector<uint8_t> reply = Message(request.seq, record, size);
        size_t sent = reply.size();
        // The header still declares the full length, so the reader gets 6 bytes fewer than
        // promised.
        if (g_state.mode == ReplyMode::Short) sent -= 6;
        // The type field follows the 4-byte length in nlmsghdr, hence offset 4; the rest of the
        // message stays a normal reply.
        if (g_state.mode == ReplyMode::Error) PutU16Host(reply.data() + 4, 2);  // NLMSG_ERROR
        if (g_state.mode != ReplyMode::None && !reply.empty()) send(fd, reply.data(), sent, MSG_NOSIGNAL);
    }
    close(fd);
}

int SendEvent(uint16_t type, bool cut)
{
    uint8_t payload[kKvbEventSize];
    EncodeKvbEvent(KvbEvent{.type = type, .status = g_state.status}, payload);
    std::vector<uint8_t> message = Message(0, payload, sizeof payload);
    const size_t size = cut ? kKvbRecordOffset + kKvbEventSize / 2 : message.size();
    // Unlike the Short reply, the cut event has its length field rewritten to match the bytes
    // sent. What is missing is payload: only half of the event's size follows the record offset.
    if (cut) PutU32Host(message.data(), static_cast<uint32_t>(size));
    int sent = 0;
    for (const Subscriber& s : g_state.subscribers)
        if (s.joined && send(s.fd, message.data(), size, MSG_NOSIGNAL) == static_cast<ssize_t>(size)) ++sent;
    return sent;
}

bool ParseReplyMode(std::istringstream& in, std::string* error)
{
    std::string word;
    in >> word;
    uint32_t argument = 0;
    const bool takesArgument = word == "value" || word == "status" || word == "length";
    // The number is checked before the mode is looked up, and the state is written only on a
    // match, so a bad command leaves the mode in force as it was. "reply value 7" makes the
    // following non-status requests return 7.
    if (takesArgument && !(in >> argument)) {
        *error = "ERR reply " + word + " needs a number";
        return false;
    }
    static const struct {
        const char* name;
        ReplyMode mode;
    } kModes[] = {{"ok", ReplyMode::Ok},         {"value", ReplyMode::Value},   {"status", ReplyMode::Status},
                  {"command", ReplyMode::Command}, {"kind", ReplyMode::Kind},   {"length", ReplyMode::Length},
                  {"short", ReplyMode::Short},   {"error", ReplyMode::Error},   {"none", ReplyMode::None}};
    for (const auto& m : kModes) {
        if (word == m.name) {
            g_state.mode = m.mode;
            g_state.modeArgument = argument;
            return true;
        }
    }
    *error = "ERR unknown reply mode";
    return false;
}

std::string Control(const std::string& line)
{
    std::istringstream in(line);
    std::string command;
    in >> command;
    char text[64];
    if (command == "ping") return "OK";
    if (command == "status") {
        // Works on a copy, so a line without both leading numbers changes nothing. Numbers missing
        // at the end keep their present values, because reading from an exhausted stream leaves
        // the variable as it is: "status 3 -1500" changes the button fields and keeps voltages and
        // temperature.
        KvbStatusBlock block = g_state.status;
        long long edge = 0, push = 0, p1 = block.p1Millivolts, p2 = block.p2Millivolts, temp = block.temperature;
        if (!(in >> edge >> push)) return "ERR status EDGE MSEC [P1 P2 TEMP]";
        in >> p1 >> p2 >> temp;
        block.buttonEdgeCount = static_cast<uint32_t>(edge);
        block.mSecButtonPush = static_cast<int32_t>(push);
        block.p1Millivolts = static_cast<uint32_t>(p1);
        block.p2Millivolts = static_cast<uint32_t>(p2);
        block.temperature = static_cast<int32_t>(temp);
        g_state.status = block;
        return "OK";
    }
    if (command == "event" || command == "event-short") {
        unsigned type = kKvbEventStatus;
        in >> type;
        return "OK " + std::to_string(SendEvent(static_cast<uint16_t>(type), command == "event-short"));
    }
    if (command == "subscribers") {
        int joined = 0;
        for (const Subscriber& s : g_state.subscribers) joined += s.joined ? 1 : 0;
        return "OK " + std::to_string(joined);
    }
    if (command == "leds") {
        std::snprintf(text, sizeof text, "OK %02x %02x", g_state.leds[0], g_state.leds[1]);
        return text;
    }
    if (command == "power") return "OK " + std::to_string(g_state.power);
    if (command == "reply") {
        std::string error;
        return ParseReplyMode(in, &error) ? "OK" : error;
    }
    return "ERR unknown command";
}

// Reads what a subscriber sends: group names to join, "-name" to leave.
bool ServeSubscriber(Subscriber* s)
{
    char name[128];
    // On a SOCK_SEQPACKET socket one recv returns one message, hence one name per call. One byte
    // of the buffer is held back for the terminator.
    const ssize_t n = recv(s->fd, name, sizeof name - 1, MSG_DONTWAIT);
    // false tells the main loop to close the socket: the peer has gone or the read failed. Having
    // nothing to read yet is no reason to drop it.
    if (n <= 0) return n < 0 && errno == EAGAIN;
    name[n] = '\0';
    if (std::strcmp(name, kKvbStatusGroup) == 0) s->joined = true;
    if (name[0] == '-' && std::strcmp(name + 1, kKvbStatusGroup) == 0) s->joined = false;
    return true;
}

bool ServeControl(int fd, std::string* pending)
{
    char chunk[256];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending->append(chunk, static_cast<size_t>(n));
    // A stream may deliver half a line or several at once, so complete lines are answered in order
    // and the rest waits: when "ping" and a newline are followed by "sta", the ping is answered
    // and "sta" stays in pending.
    for (size_t end; (end = pending->find('\n')) != std::string::npos;) {
        const std::string reply = Control(pending->substr(0, end)) + "\n";
        pending->erase(0, end + 1);
        if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return false;
    }
    return true;
}

}  // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    // Has to precede mkdir and Listen: the directory, sockets and log are created under this mask,
    // which leaves access to the owner alone.
    umask(077);
    if (mkdir(kDir.c_str(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "kvbsim: cannot create %s\n", kDir.c_str());
        return 1;
    }
    g_state.status = KvbStatusBlock{.buttonEdgeCount = 0, .p1Millivolts = 24000, .p2Millivolts = 23950,
                                    .temperature = 31500, .mSecButtonPush = 0};
    const int requests = Listen(kKvbStandInRequestSocket, SOCK_SEQPACKET);
    const int events = Listen(kKvbStandInEventSocket, SOCK_SEQPACKET);
    const int control = Listen(kControlSocket, SOCK_STREAM);
    FILE* ready = std::fopen(kReady.c_str(), "w");
    if (ready != nullptr) std::fclose(ready);

    struct ControlClient {
        int fd;
        std::string pending;
    };
    std::vector<ControlClient> controls;
    for (;;) {
        // The list is rebuilt on each pass in a fixed layout: listeners at 0 to 2, then
        // subscribers, then control clients. With 2 subscribers the first control client sits at 3
        // + 2 = 5.
        std::vector<pollfd> fds = {{requests, POLLIN, 0}, {events, POLLIN, 0}, {control, POLLIN, 0}};
        for (const Subscriber& s : g_state.subscribers) fds.push_back({s.fd, POLLIN, 0});
        for (const ControlClient& c : controls) fds.push_back({c.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        // Taken before the list is replaced, because the control clients' positions in fds depend
        // on the old count.
        const size_t subscriberCount = g_state.subscribers.size();
        std::vector<Subscriber> keptSubscribers;
        for (size_t i = 0; i < subscriberCount; ++i) {
            Subscriber s = g_state.subscribers[i];
            if (fds[3 + i].revents == 0 || ServeSubscriber(&s)) keptSubscribers.push_back(s);
            else close(s.fd);
        }
        // Put in place before the control clients are served, so an event command does not send to
        // a descriptor that was just closed.
        g_state.subscribers = keptSubscribers;
        std::vector<ControlClient> keptControls;
        for (size_t i = 0; i < controls.size(); ++i) {
            if (fds[3 + subscriberCount + i].revents == 0 || ServeControl(controls[i].fd, &controls[i].pending))
                keptControls.push_back(std::move(controls[i]));
            else close(controls[i].fd);
        }
        // New connections come last, since fds has no entry for them yet. Requests also come after
        // control commands, so a reply mode set in the same pass already applies.
        if (fds[0].revents != 0) ServeRequest(requests);
        if (fds[1].revents != 0) {
            const int fd = accept4(events, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) g_state.subscribers.push_back({fd, false});
        }
        if (fds[2].revents != 0) {
            const int fd = accept4(control, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) keptControls.push_back({fd, {}});
        }
        controls = std::move(keptControls);
    }
}
