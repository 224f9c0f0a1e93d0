// A small HART-IP version 1 client for the tests and the demo: session
// initiate, keep-alive and close, token-passing PDUs, and the host's retry
// loop for HART delayed responses. Written from the public protocol: it
// shares no code with the gateway's server.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace hipclient {

enum class Transport { Udp, Tcp };

inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kMaxMessage = 512;

enum MessageId : uint8_t { kSessionInitiate = 0, kSessionClose = 1, kKeepAlive = 2, kTokenPassingPdu = 3 };

// HART delayed-response codes a host retries on.
inline constexpr uint8_t kDrInitiated = 33;
inline constexpr uint8_t kDrRunning = 34;

struct Message {
    uint8_t version;
    uint8_t type;  // 0 request, 1 response, 15 NAK
    uint8_t id;
    uint8_t status;
    uint16_t sequence;
    uint16_t length;  // as the header says
    uint8_t body[kMaxMessage];
    size_t bodyLength;  // body bytes really received
    uint16_t fromPort;  // the source port it came from
};

// A reply token-passing PDU: delimiter, address, command, byte count,
// response code, device status, data, check byte.
struct PduReply {
    uint8_t delimiter;
    uint8_t address[5];
    size_t addressLength;
    uint8_t command;
    uint8_t byteCount;
    uint8_t responseCode;
    uint8_t deviceStatus;
    const uint8_t* data;  // into the message body
    size_t dataLength;
    bool checkByteOk;
};

// Encodes a header (big-endian fields) into 8 bytes.
void EncodeHeader(uint8_t* out, uint8_t type, uint8_t id, uint8_t status, uint16_t sequence, uint16_t length);
// A long-frame request (delimiter 0x82, 5-byte address) with its check byte;
// bytes written, 0 when out is too small.
size_t BuildLongFramePdu(uint8_t* out, size_t capacity, const uint8_t address[5], uint8_t command, const uint8_t* data,
                         size_t dataLength);
// A short-frame request (delimiter 0x02) to a polling address 0..63 with its
// check byte: how a host first finds the gateway, with command 0.
size_t BuildShortFramePdu(uint8_t* out, size_t capacity, uint8_t pollingAddress, uint8_t command,
                          const uint8_t* data, size_t dataLength);
// The data of a command 77 request: I/O card, channel, transmit preamble
// count, then the embedded long-frame request without its check byte. Nest
// it once more (as the data of another 77) to reach a sub-device behind an
// adapter. Bytes written, 0 when out is too small.
size_t BuildCommand77Data(uint8_t* out, size_t capacity, uint8_t card, uint8_t channel, const uint8_t address[5],
                          uint8_t command, const uint8_t* data, size_t dataLength);
// Parses a reply PDU of a body; false when it is too short or inconsistent.
bool ParsePduReply(const uint8_t* body, size_t length, PduReply* out);

// One embedded level of a command 77 reply: I/O card, channel, delimiter,
// address, command, byte count, response code, device status, data.
struct EmbeddedReply {
    uint8_t card;
    uint8_t channel;
    uint8_t delimiter;
    uint8_t address[5];
    size_t addressLength;
    uint8_t command;
    uint8_t byteCount;
    uint8_t responseCode;
    uint8_t deviceStatus;
    const uint8_t* data;  // into the enclosing level's data
    size_t dataLength;
};
// Parses the data of a command 77 reply level; false when it is too short or
// its byte count runs past the enclosing data.
bool ParseCommand77Reply(const uint8_t* data, size_t length, EmbeddedReply* out);

// The unique address of a device from its command 0 answer data (the data
// after response code and status): expanded device type and device id, with
// the primary master bit set as a host sends it. False when too short.
bool AddressFromCommand0(const uint8_t* data, size_t length, uint8_t out[5]);
// The same from a command 84 answer (sub-device identity summary); card and
// channel are where the I/O system sees the device.
bool AddressFromCommand84(const uint8_t* data, size_t length, uint8_t out[5], uint8_t* card, uint8_t* channel);

class Client {
public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // TCP: connects. UDP: opens a socket; messages go to the server port
    // until a session initiate reply names the session's own port.
    bool Open(Transport transport, const char* host, uint16_t port);
    void CloseSocket();
    int socket() const { return fd_; }
    uint16_t sessionPort() const { return ntohs(peer_.sin_port); }
    void SetTimeoutMs(int ms) { timeoutMs_ = ms; }

    // One request and its reply (false on time-out or a broken reply).
    bool Exchange(uint8_t id, const uint8_t* body, size_t bodyLength, Message* reply);
    bool Initiate(uint32_t requestedMs, Message* reply, uint32_t* grantedMs);
    bool KeepAlive(Message* reply) { return Exchange(kKeepAlive, nullptr, 0, reply); }
    bool Close(Message* reply) { return Exchange(kSessionClose, nullptr, 0, reply); }
    bool SendPdu(const uint8_t* pdu, size_t length, Message* reply) { return Exchange(kTokenPassingPdu, pdu, length, reply); }
    // Repeats the PDU while the gateway answers "delayed response initiated"
    // or "running" (outer response code 33 or 34), pausing between tries.
    // codes, when given, receives the outer response code of each try (up
    // to attempts of them).
    bool SendPduWithRetry(const uint8_t* pdu, size_t length, int attempts, int pauseMs, Message* reply, int* tries,
                          uint8_t* codes = nullptr);

    // Raw bytes to the current peer, and the next message from it.
    bool SendRaw(const uint8_t* bytes, size_t length);
    bool Receive(Message* out);
    // True when the TCP peer has closed the connection within the time-out.
    bool WaitForClose();

    uint16_t nextSequence() const { return sequence_; }
    void SetNextSequence(uint16_t s) { sequence_ = s; }

private:
    bool ReceiveTcp(Message* out);
    bool ReceiveUdp(Message* out);
    bool WaitReadable();

    int fd_ = -1;
    Transport transport_ = Transport::Tcp;
    sockaddr_in server_{};
    sockaddr_in peer_{};
    uint16_t sequence_ = 1;
    int timeoutMs_ = 3000;
};

}  // namespace hipclient
