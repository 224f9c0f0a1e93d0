/*
 * Test clients that send requests to a Modbus server and a HART-IP gateway on the loopback address
 * and keep a tally of what became of each one. Both clients follow the same path: take the next
 * id, count the request as sent, then read until the reply with that id arrives or the wait fails,
 * so it ends as either answered or failed. Settled ids are kept in sets, which lets a later
 * request recognise a stale or repeated reply that it reads first. The free functions at the end
 * build gateway commands on top of HartIpHost, and they need the gateway address before anything
 * else.
 */
#include "bench/soak/soak_clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/bytes.h"

namespace soak {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMbap = 7;
constexpr uint8_t kReadHolding = 3;
constexpr uint8_t kDrInitiated = 33;
constexpr uint8_t kDrRunning = 34;

// Clamped at zero because poll takes a negative time-out as "wait for ever".
int RemainingMs(Clock::time_point end)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool Readable(int fd, int timeoutMs)
{
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int n;
    do {
        n = poll(&p, 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
    // Also true on hang-up or error, which poll reports unasked; the recv that follows tells them
    // apart from data.
    return n > 0;
}

// The outcome of a reply to id: counted against what was already settled.
template <typename Id>
void CountLateReply(Tally& tally, const std::set<Id>& failed, const std::set<Id>& answered, Id id)
{
    // The failed set is looked at first, and an id found in neither set is not counted.
    if (failed.count(id) != 0) ++tally.both;
    else if (answered.count(id) != 0) ++tally.twice;
}

}  // namespace

// ---- Modbus ----------------------------------------------------------------------

bool ModbusClient::Connect()
{
    // Reconnecting must not leak the old descriptor. The tally, the id sets and the next id carry
    // on across connections.
    Close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kModbusPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        Close();
        return false;
    }
    return true;
}

void ModbusClient::Close()
{
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

bool ModbusClient::SendRaw(const uint8_t* bytes, size_t length)
{
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the process. A partial send counts as failure.
    return fd_ >= 0 && send(fd_, bytes, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

// Reads the 7-byte header first, then as much as its length field announces. The caller's buffer
// must hold 260 bytes, and length is set only when a whole frame is returned.
int ModbusClient::ReceiveFrame(uint8_t* frame, size_t* length, int timeoutMs)
{
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t have = 0;
    size_t want = kMbap;
    while (have < want) {
        // A time-out inside a frame leaves the stream out of step.
        if (!Readable(fd_, RemainingMs(end))) return have == 0 ? kTimedOut : kBroken;
        const ssize_t n = recv(fd_, frame + have, want - have, 0);
        if (n <= 0) return kBroken;
        have += static_cast<size_t>(n);
        if (have == kMbap && want == kMbap) {
            // The length field counts from the unit byte, the last of the header, hence 6 + body.
            // A reply with two registers has body 7 and is 13 bytes long. The lower bound
            // guarantees a function code at offset 7; the upper one keeps the frame within 260
            // bytes.
            const size_t body = GetU16BE(frame + 4);
            if (body < 2 || body > 254) return kBroken;
            want = 6 + body;
        }
    }
    *length = have;
    return kFrame;
}

// True means that a reply with this id came, even an exception reply; values is then left empty.
bool ModbusClient::Read(uint8_t unit, uint16_t start, uint16_t count, std::vector<uint16_t>* values, int timeoutMs)
{
    if (fd_ < 0) return false;
    const uint16_t tid = nextTid_++;
    uint8_t request[12];
    PutU16BE(request, tid);
    PutU16BE(request + 2, 0);
    PutU16BE(request + 4, 6);
    request[6] = unit;
    request[7] = kReadHolding;
    PutU16BE(request + 8, start);
    PutU16BE(request + 10, count);
    ++tally_.sent;
    if (!SendRaw(request, sizeof request)) {
        ++tally_.failed;
        failedTids_.insert(tid);
        Close();
        return false;
    }
    // One deadline covers all frames read below, so stale replies cannot prolong the wait.
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        uint8_t frame[260];
        size_t length = 0;
        const int got = ReceiveFrame(frame, &length, RemainingMs(end));
        if (got != kFrame) {
            // Given up; a reply that still comes is read by the next request.
            ++tally_.failed;
            failedTids_.insert(tid);
            // A plain time-out has consumed no bytes, so the next read still starts at a frame
            // boundary and the connection can stay open.
            if (got == kBroken) Close();
            return false;
        }
        const uint16_t replyTid = GetU16BE(frame);
        if (replyTid != tid) {
            CountLateReply(tally_, failedTids_, answeredTids_, replyTid);
            continue;
        }
        ++tally_.answered;
        answeredTids_.insert(tid);
        if (values != nullptr) {
            values->clear();
            if (frame[7] == kReadHolding && length >= 9u + frame[8]) {
                // Registers are two bytes each: a byte count of 4 gives k = 0 and 2. An odd last
                // byte is ignored.
                for (size_t k = 0; k + 1 < frame[8]; k += 2) values->push_back(GetU16BE(frame + 9 + k));
            }
        }
        return true;
    }
}

// Waits for the server to hang up, discarding whatever data arrives meanwhile without tallying it.
// No connection at all counts as closed.
bool ModbusClient::ClosedByServer(int timeoutMs)
{
    if (fd_ < 0) return true;
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (!Readable(fd_, RemainingMs(end))) return false;
        uint8_t scratch[64];
        const ssize_t n = recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
        // Zero is an orderly close, and errors such as a reset count as closed too. EAGAIN only
        // means there was nothing to read after all, so the wait goes on.
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
            Close();
            return true;
        }
    }
}

// ---- HART-IP ---------------------------------------------------------------------

bool HartIpHost::Open(hipclient::Transport transport)
{
    // Stays -1 unless a reply arrives; a refused session still leaves its status here.
    openStatus_ = -1;
    if (!client_.Open(transport, "127.0.0.1", kHartIpPort)) return false;
    client_.SetTimeoutMs(5000);
    hipclient::Message reply{};
    uint32_t granted = 0;
    if (!client_.Initiate(60000, &reply, &granted)) {
        client_.CloseSocket();
        return false;
    }
    // Status 8: initiated with another inactivity period than asked for.
    openStatus_ = reply.status;
    if ((reply.type & 0x0f) != 1) {
        client_.CloseSocket();
        return false;
    }
    return true;
}

// The socket is released even when the closing exchange fails; the result tells whether that
// exchange succeeded.
bool HartIpHost::CloseSession()
{
    hipclient::Message reply{};
    const bool ok = client_.socket() >= 0 && client_.Close(&reply);
    client_.CloseSocket();
    return ok;
}

bool HartIpHost::SendPdu(const uint8_t* pdu, size_t length, uint16_t* sequence)
{
    uint8_t buffer[hipclient::kHeaderSize + hipclient::kMaxMessage];
    // Refused before anything is counted, so the tally and the sequence number stay unchanged.
    if (length > hipclient::kMaxMessage || client_.socket() < 0) return false;
    *sequence = client_.nextSequence();
    // The header is built here, so the client's counter has to be advanced by hand; the cast wraps
    // 65535 to 0.
    client_.SetNextSequence(static_cast<uint16_t>(*sequence + 1));
    hipclient::EncodeHeader(buffer, 0, hipclient::kTokenPassingPdu, 0, *sequence,
                            static_cast<uint16_t>(hipclient::kHeaderSize + length));
    std::memcpy(buffer + hipclient::kHeaderSize, pdu, length);
    ++tally_.sent;
    if (client_.SendRaw(buffer, hipclient::kHeaderSize + length)) return true;
    // Settled here, so callers just return on false and must not count the failure again.
    ++tally_.failed;
    failedSequences_.insert(*sequence);
    client_.CloseSocket();
    return false;
}

bool HartIpHost::SendOnly(const uint8_t* pdu, size_t length)
{
    uint16_t sequence = 0;
    if (!SendPdu(pdu, length, &sequence)) return false;
    // Never waited for: it fails with the session, whatever the gateway does.
    ++tally_.failed;
    // If a reply does come, a later Ask finds the sequence in this set and counts it as both
    // failed and answered.
    failedSequences_.insert(sequence);
    return true;
}

bool HartIpHost::Ask(const uint8_t* pdu, size_t length, hipclient::Message* reply, int timeoutMs)
{
    uint16_t sequence = 0;
    if (!SendPdu(pdu, length, &sequence)) return false;
    // Set once for the loop; replies that are skipped do not shorten it.
    client_.SetTimeoutMs(timeoutMs);
    for (;;) {
        if (!client_.Receive(reply)) {
            // Given up; a reply that still comes is read by the next request.
            ++tally_.failed;
            failedSequences_.insert(sequence);
            return false;
        }
        if (reply->id != hipclient::kTokenPassingPdu) continue;  // keep-alive and the like
        if (reply->sequence != sequence) {
            CountLateReply(tally_, failedSequences_, answeredSequences_, reply->sequence);
            continue;
        }
        ++tally_.answered;
        answeredSequences_.insert(sequence);
        return true;
    }
}

// Repeats the request while the response code is 33 or 34, each time as a new request with its own
// sequence and tally entry. Codes 33, 34, 0 take three requests and two pauses. False means only
// that an Ask failed: true is also returned for an unparsable reply, or when the attempts run out
// with the last reply still 33 or 34.
bool HartIpHost::AskUntilAnswered(const uint8_t* pdu, size_t length, hipclient::Message* reply, int attempts,
                                  int pauseMs)
{
    for (int i = 0; i < attempts; ++i) {
        if (!Ask(pdu, length, reply)) return false;
        hipclient::PduReply parsed{};
        if (!hipclient::ParsePduReply(reply->body, reply->bodyLength, &parsed)) return true;
        if (parsed.responseCode != kDrInitiated && parsed.responseCode != kDrRunning) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    return true;
}

// Uses a short frame because the five-byte address that long frames need is what this call finds
// out.
bool GatewayAddress(HartIpHost& host, uint8_t out[5])
{
    uint8_t pdu[32];
    const size_t n = hipclient::BuildShortFramePdu(pdu, sizeof pdu, 0, 0, nullptr, 0);
    hipclient::Message m{};
    hipclient::PduReply r{};
    return host.Ask(pdu, n, &m) && hipclient::ParsePduReply(m.body, m.bodyLength, &r) && r.responseCode == 0 &&
           hipclient::AddressFromCommand0(r.data, r.dataLength, out);
}

namespace {

bool AskGateway(HartIpHost& host, const uint8_t gateway[5], uint8_t command, const uint8_t* data, size_t dataLength,
                hipclient::Message* m, hipclient::PduReply* r)
{
    uint8_t pdu[64];
    const size_t n = hipclient::BuildLongFramePdu(pdu, sizeof pdu, gateway, command, data, dataLength);
    return host.Ask(pdu, n, m) && hipclient::ParsePduReply(m->body, m->bodyLength, r) && r->checkByteOk &&
           r->responseCode == 0;
}

}  // namespace

// Indexes whose request fails are left out, so the result may be shorter than count and a position
// in it does not give the index.
std::vector<HartIpTarget> GatewayTargets(HartIpHost& host, const uint8_t gateway[5], int count)
{
    std::vector<HartIpTarget> out;
    for (int i = 1; i <= count; ++i) {
        // High byte first: index 300 is sent as 1, 44.
        const uint8_t index[2] = {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        hipclient::Message m{};
        hipclient::PduReply r{};
        HartIpTarget t;
        if (AskGateway(host, gateway, 84, index, sizeof index, &m, &r) &&
            hipclient::AddressFromCommand84(r.data, r.dataLength, t.address, &t.card, &t.channel))
            out.push_back(t);
    }
    return out;
}

// Returns -1 when the request fails or the data is too short to hold the count in bytes 3 and 4.
int DevicesDetected(HartIpHost& host, const uint8_t gateway[5])
{
    hipclient::Message m{};
    hipclient::PduReply r{};
    if (!AskGateway(host, gateway, 74, nullptr, 0, &m, &r) || r.dataLength < 5) return -1;
    return GetU16BE(r.data + 3);
}

// Only builds the PDU: a command without data for the target is wrapped in command 77, addressed
// to the gateway. Returns 0 if the inner part could not be built, so check the size before
// sending.
size_t TargetPdu(uint8_t* out, size_t capacity, const uint8_t gateway[5], const HartIpTarget& t, uint8_t command)
{
    uint8_t inner[64];
    const size_t n = hipclient::BuildCommand77Data(inner, sizeof inner, t.card, t.channel, t.address, command, nullptr, 0);
    return n == 0 ? 0 : hipclient::BuildLongFramePdu(out, capacity, gateway, 77, inner, n);
}

}  // namespace soak
