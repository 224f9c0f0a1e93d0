/*
 * Builds and parses HART-IP messages and the PDUs inside them, and runs a blocking client over one
 * TCP or UDP socket. The free functions only work on the caller's buffers, while Client holds the
 * socket, the sequence counter and two addresses: the server that was opened and the peer that UDP
 * messages currently go to. A request passes through Exchange, which adds the header, sends it and
 * then receives until a reply with the same sequence and id arrives. Open must come first, and on
 * UDP a successful Initiate redirects later requests to the port its reply came from.
 */
#include "tools/hipclient/hipclient.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <chrono>

namespace hipclient {

namespace {

void PutBE16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
// The bytes are promoted to int before the shift, so the high byte is not lost; 0x01 and 0x08 give
// 0x0108, or 264.
uint16_t GetBE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Reads exactly kHeaderSize bytes, so callers must have that many. It leaves bodyLength and
// fromPort alone; the receive functions fill those in from what really arrived.
void DecodeHeader(const uint8_t* p, Message* m)
{
    m->version = p[0];
    m->type = p[1];
    m->id = p[2];
    m->status = p[3];
    m->sequence = GetBE16(p + 4);
    m->length = GetBE16(p + 6);
}

}  // namespace

// The length field counts the header too, so a message without a body carries 8, not 0.
void EncodeHeader(uint8_t* out, uint8_t type, uint8_t id, uint8_t status, uint16_t sequence, uint16_t length)
{
    out[0] = 1;
    out[1] = type;
    out[2] = id;
    out[3] = status;
    PutBE16(out + 4, sequence);
    PutBE16(out + 6, length);
}

namespace {

// Delimiter, address, command, byte count, data and the check byte over them.
size_t BuildFrame(uint8_t* out, size_t capacity, uint8_t delimiter, const uint8_t* address, size_t addressLength,
                  uint8_t command, const uint8_t* data, size_t dataLength)
{
    // A long frame with no data takes 1 + 5 + 1 + 1 + 0 + 1 = 9 bytes, a short one 5.
    const size_t total = 1 + addressLength + 1 + 1 + dataLength + 1;
    // The byte count field is a single byte, so more than 255 data bytes could not be described;
    // nothing is written when this fails.
    if (out == nullptr || total > capacity || dataLength > 255) return 0;
    size_t i = 0;
    out[i++] = delimiter;
    std::memcpy(out + i, address, addressLength);
    i += addressLength;
    out[i++] = command;
    out[i++] = static_cast<uint8_t>(dataLength);
    if (dataLength > 0) std::memcpy(out + i, data, dataLength);
    i += dataLength;
    uint8_t check = 0;
    // XOR over everything from the delimiter on. For a short frame with address byte 0x80, command
    // 0 and no data, 02 80 00 00 gives 82.
    for (size_t k = 0; k < i; ++k) check ^= out[k];
    out[i++] = check;
    return i;
}

}  // namespace

size_t BuildLongFramePdu(uint8_t* out, size_t capacity, const uint8_t address[5], uint8_t command, const uint8_t* data,
                         size_t dataLength)
{
    return BuildFrame(out, capacity, 0x82, address, 5, command, data, dataLength);
}

size_t BuildShortFramePdu(uint8_t* out, size_t capacity, uint8_t pollingAddress, uint8_t command,
                          const uint8_t* data, size_t dataLength)
{
    // The address has six bits here; a larger value would run into the flag bits above them.
    if (pollingAddress > 63) return 0;
    const uint8_t address = static_cast<uint8_t>(0x80 | pollingAddress);  // primary master
    return BuildFrame(out, capacity, 0x02, &address, 1, command, data, dataLength);
}

size_t BuildCommand77Data(uint8_t* out, size_t capacity, uint8_t card, uint8_t channel, const uint8_t address[5],
                          uint8_t command, const uint8_t* data, size_t dataLength)
{
    // Each level adds 11 bytes around its data. As the result becomes the data of an outer frame
    // limited to 255 bytes, at most 244 bytes of embedded data still fit.
    const size_t total = 3 + 1 + 5 + 1 + 1 + dataLength;
    if (out == nullptr || address == nullptr || total > capacity || dataLength > 255) return 0;
    size_t i = 0;
    out[i++] = card;
    out[i++] = channel;
    out[i++] = 5;  // transmit preamble count
    out[i++] = 0x82;
    for (int k = 0; k < 5; ++k) out[i++] = address[k];
    out[i++] = command;
    out[i++] = static_cast<uint8_t>(dataLength);
    if (dataLength > 0) std::memcpy(out + i, data, dataLength);
    return i + dataLength;
}

bool ParseCommand77Reply(const uint8_t* data, size_t length, EmbeddedReply* out)
{
    // Three bytes are needed before the delimiter can be read, and its top bit then decides how
    // long the rest must be. On a later failure out may be partly filled.
    if (data == nullptr || out == nullptr || length < 3) return false;
    *out = EmbeddedReply{};
    out->card = data[0];
    out->channel = data[1];
    out->delimiter = data[2];
    out->addressLength = (data[2] & 0x80) != 0 ? 5 : 1;
    const size_t fixed = 3 + out->addressLength + 2;  // card, channel, delimiter, address, command, byte count
    if (length < fixed) return false;
    std::memcpy(out->address, data + 3, out->addressLength);
    out->command = data[3 + out->addressLength];
    out->byteCount = data[4 + out->addressLength];
    // The byte count includes response code and device status, so below 2 the subtraction for
    // dataLength would wrap. With a 5-byte address fixed is 10, and a byte count of 4 needs 14
    // bytes and leaves 2 of data.
    if (out->byteCount < 2 || fixed + out->byteCount > length) return false;
    out->responseCode = data[fixed];
    out->deviceStatus = data[fixed + 1];
    // Points into the caller's buffer, which must outlive the use of out.
    out->data = data + fixed + 2;
    out->dataLength = out->byteCount - 2u;
    return true;
}

bool AddressFromCommand0(const uint8_t* data, size_t length, uint8_t out[5])
{
    if (data == nullptr || out == nullptr || length < 12) return false;
    // Keeps the low six bits and sets the top one: 0xE6 becomes 0x26, then 0xA6.
    out[0] = static_cast<uint8_t>(0x80 | (data[1] & 0x3f));
    out[1] = data[2];
    std::memcpy(out + 2, data + 9, 3);
    return true;
}

bool AddressFromCommand84(const uint8_t* data, size_t length, uint8_t out[5], uint8_t* card, uint8_t* channel)
{
    if (data == nullptr || out == nullptr || length < 11) return false;
    out[0] = static_cast<uint8_t>(0x80 | (data[6] & 0x3f));
    out[1] = data[7];
    std::memcpy(out + 2, data + 8, 3);
    if (card != nullptr) *card = data[2];
    if (channel != nullptr) *channel = data[3];
    return true;
}

bool ParsePduReply(const uint8_t* body, size_t length, PduReply* out)
{
    if (body == nullptr || out == nullptr || length < 1) return false;
    *out = PduReply{};
    out->delimiter = body[0];
    out->addressLength = (body[0] & 0x80) != 0 ? 5 : 1;
    const size_t fixed = 1 + out->addressLength + 2;  // delimiter, address, command, byte count
    // The extra byte is the check byte, which the embedded replies of command 77 do not have.
    if (length < fixed + 1) return false;
    std::memcpy(out->address, body + 1, out->addressLength);
    out->command = body[1 + out->addressLength];
    out->byteCount = body[2 + out->addressLength];
    if (out->byteCount < 2 || fixed + out->byteCount + 1 > length) return false;
    out->responseCode = body[fixed];
    out->deviceStatus = body[fixed + 1];
    out->data = body + fixed + 2;
    out->dataLength = out->byteCount - 2u;
    uint8_t check = 0;
    for (size_t k = 0; k < fixed + out->byteCount; ++k) check ^= body[k];
    // A wrong check byte does not make the parse fail; callers that care must look at checkByteOk.
    out->checkByteOk = check == body[fixed + out->byteCount];
    return true;
}

Client::~Client() { CloseSocket(); }

void Client::CloseSocket()
{
    if (fd_ >= 0) close(fd_);
    // Resetting to -1 makes a second call do nothing, which matters because Open, its failure path
    // and the destructor all come through here.
    fd_ = -1;
}

bool Client::Open(Transport transport, const char* host, uint16_t port)
{
    CloseSocket();
    transport_ = transport;
    server_ = sockaddr_in{};
    server_.sin_family = AF_INET;
    server_.sin_port = htons(port);
    // Accepts numeric IPv4 addresses only, not host names. It runs before the socket exists, so a
    // failure has nothing to close.
    if (inet_pton(AF_INET, host, &server_.sin_addr) != 1) return false;
    // Drops any session port left from an earlier session, so the next initiate goes to the server
    // port again.
    peer_ = server_;
    fd_ = ::socket(AF_INET, (transport == Transport::Tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // The UDP socket stays unconnected: a connected one would discard replies coming from a
    // session's own port. Open on UDP therefore succeeds without any contact with the server.
    if (transport == Transport::Tcp && connect(fd_, reinterpret_cast<sockaddr*>(&server_), sizeof server_) != 0) {
        CloseSocket();
        return false;
    }
    return true;
}

bool Client::SendRaw(const uint8_t* bytes, size_t length)
{
    if (fd_ < 0) return false;
    ssize_t n;
    if (transport_ == Transport::Tcp)
        n = send(fd_, bytes, length, MSG_NOSIGNAL);
    else
        n = sendto(fd_, bytes, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_);
    // A partial send on TCP counts as failure; the remainder is not sent.
    return n == static_cast<ssize_t>(length);
}

bool Client::WaitReadable()
{
    // A signal restarts the wait with the full time-out. False covers both time-out and poll
    // errors.
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    int n;
    do {
        n = poll(&p, 1, timeoutMs_);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

bool Client::ReceiveTcp(Message* out)
{
    uint8_t buffer[kHeaderSize + kMaxMessage];
    size_t have = 0;
    size_t want = kHeaderSize;
    while (have < want) {
        if (!WaitReadable()) return false;
        // Never asks for more than the current message needs, so bytes of a following message stay
        // in the socket for the next call.
        const ssize_t n = recv(fd_, buffer + have, want - have, 0);
        if (n <= 0) return false;
        have += static_cast<size_t>(n);
        // Reached once, when the header is complete. A length of 20 raises want to 20 and the loop
        // reads 12 more bytes; a length of 8 ends it at once. The bounds check keeps both the
        // buffer and the body copy within size.
        if (have == kHeaderSize && want == kHeaderSize) {
            DecodeHeader(buffer, out);
            if (out->length < kHeaderSize || out->length > sizeof buffer) return false;
            want = out->length;
        }
    }
    out->bodyLength = want - kHeaderSize;
    std::memcpy(out->body, buffer + kHeaderSize, out->bodyLength);
    out->fromPort = ntohs(server_.sin_port);
    return true;
}

bool Client::ReceiveUdp(Message* out)
{
    uint8_t buffer[kHeaderSize + kMaxMessage];
    for (;;) {
        if (!WaitReadable()) return false;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) return false;
        // The gateway answers from its server port or from a session's own
        // port, which the initiate reply is the first to come from.
        if (from.sin_addr.s_addr != server_.sin_addr.s_addr) continue;
        // A stray short datagram is skipped, not treated as an error, and it also keeps the
        // subtraction below from wrapping.
        if (n < static_cast<ssize_t>(kHeaderSize)) continue;
        DecodeHeader(buffer, out);
        // Taken from the datagram size, not the header's length field, so the two can differ on
        // UDP.
        out->bodyLength = static_cast<size_t>(n) - kHeaderSize;
        std::memcpy(out->body, buffer + kHeaderSize, out->bodyLength);
        out->fromPort = ntohs(from.sin_port);
        return true;
    }
}

bool Client::Receive(Message* out)
{
    if (fd_ < 0 || out == nullptr) return false;
    return transport_ == Transport::Tcp ? ReceiveTcp(out) : ReceiveUdp(out);
}

// Reads and throws away whatever arrives before the close, so replies still wanted must be
// received first.
bool Client::WaitForClose()
{
    if (fd_ < 0) return false;
    for (;;) {
        if (!WaitReadable()) return false;
        uint8_t scratch[64];
        const ssize_t n = recv(fd_, scratch, sizeof scratch, 0);
        if (n == 0) return true;
        // A reset also means the peer has ended the connection; other errors do not count.
        if (n < 0) return errno == ECONNRESET;
    }
}

bool Client::Exchange(uint8_t id, const uint8_t* body, size_t bodyLength, Message* reply)
{
    uint8_t buffer[kHeaderSize + kMaxMessage];
    if (bodyLength > kMaxMessage || reply == nullptr) return false;
    // The counter advances even if sending fails, and wraps from 65535 to 0.
    const uint16_t sequence = sequence_++;
    EncodeHeader(buffer, 0, id, 0, sequence, static_cast<uint16_t>(kHeaderSize + bodyLength));
    if (bodyLength > 0) std::memcpy(buffer + kHeaderSize, body, bodyLength);
    if (!SendRaw(buffer, kHeaderSize + bodyLength)) return false;
    for (;;) {
        if (!Receive(reply)) return false;
        // Late replies to earlier requests and unrelated messages are dropped here. The type is
        // not checked, so a NAK also returns true and callers must look at reply->type.
        if (reply->sequence == sequence && reply->id == id) return true;
    }
}

bool Client::Initiate(uint32_t requestedMs, Message* reply, uint32_t* grantedMs)
{
    uint8_t body[5] = {1};  // primary host
    // The period goes out big-endian: 60000 is sent as 00 00 EA 60.
    body[1] = static_cast<uint8_t>(requestedMs >> 24);
    body[2] = static_cast<uint8_t>(requestedMs >> 16);
    body[3] = static_cast<uint8_t>(requestedMs >> 8);
    body[4] = static_cast<uint8_t>(requestedMs);
    if (!Exchange(kSessionInitiate, body, sizeof body, reply)) return false;
    // A refused or short answer still returns true, but leaves grantedMs and the peer port
    // unchanged.
    if ((reply->type & 0x0F) != 1 || reply->bodyLength < 5) return true;
    if (grantedMs != nullptr)
        *grantedMs = static_cast<uint32_t>(reply->body[1]) << 24 | static_cast<uint32_t>(reply->body[2]) << 16 |
                     static_cast<uint32_t>(reply->body[3]) << 8 | reply->body[4];
    // A UDP session answers from its own port; the rest of the session goes there.
    if (transport_ == Transport::Udp) peer_.sin_port = htons(reply->fromPort);
    return true;
}

bool Client::SendPduWithRetry(const uint8_t* pdu, size_t length, int attempts, int pauseMs, Message* reply, int* tries,
                              uint8_t* codes)
{
    for (int i = 0; i < attempts; ++i) {
        if (tries != nullptr) *tries = i + 1;
        // Each try goes through Exchange and gets a new sequence number, so an answer to an
        // earlier try cannot be taken for this one.
        if (!SendPdu(pdu, length, reply)) return false;
        PduReply parsed;
        // A reply that cannot be parsed ends the loop as a received answer, and no code is stored
        // for that try.
        if (!ParsePduReply(reply->body, reply->bodyLength, &parsed)) return true;
        if (codes != nullptr) codes[i] = parsed.responseCode;
        if (parsed.responseCode != kDrInitiated && parsed.responseCode != kDrRunning) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    // The tries are used up and reply still holds the last delayed response, so true does not mean
    // the command finished.
    return true;
}

}  // namespace hipclient
