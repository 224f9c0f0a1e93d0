// A small Modbus TCP client written from the Modbus application protocol and
// the Modbus TCP messaging guide (MBAP header, function codes 3, 6 and 16,
// exception responses), independent of the server's own framing code.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace mbtest {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v & 0xFF));
}

inline uint16_t Get16(const Bytes& b, size_t at) { return static_cast<uint16_t>((b.at(at) << 8) | b.at(at + 1)); }

// MBAP header (length = PDU + unit id) in front of a PDU.
inline Bytes Adu(uint16_t tid, uint8_t unit, const Bytes& pdu, uint16_t protocol = 0)
{
    Bytes b;
    Put16(b, tid);
    Put16(b, protocol);
    Put16(b, static_cast<uint16_t>(pdu.size() + 1));
    b.push_back(unit);
    b.insert(b.end(), pdu.begin(), pdu.end());
    return b;
}

inline Bytes ReadHolding(uint16_t tid, uint8_t unit, uint16_t address, uint16_t quantity)
{
    Bytes pdu{0x03};
    Put16(pdu, address);
    Put16(pdu, quantity);
    return Adu(tid, unit, pdu);
}

inline Bytes WriteSingle(uint16_t tid, uint8_t unit, uint16_t address, uint16_t value)
{
    Bytes pdu{0x06};
    Put16(pdu, address);
    Put16(pdu, value);
    return Adu(tid, unit, pdu);
}

inline Bytes WriteMultiple(uint16_t tid, uint8_t unit, uint16_t address, const std::vector<uint16_t>& values)
{
    Bytes pdu{0x10};
    Put16(pdu, address);
    Put16(pdu, static_cast<uint16_t>(values.size()));
    pdu.push_back(static_cast<uint8_t>(2 * values.size()));
    for (uint16_t v : values) Put16(pdu, v);
    return Adu(tid, unit, pdu);
}

inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

class Client {
public:
    Client() = default;
    explicit Client(uint16_t port) { Connect(port); }
    ~Client() { Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Retries while the server is not listening yet.
    bool Connect(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        return WaitFor(
            [&] {
                Close();
                fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(port);
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                    int one = 1;
                    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    return true;
                }
                return false;
            },
            limit);
    }
    void Close()
    {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

    bool Send(const Bytes& b) { return send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size()); }

    // Exactly n bytes, or fewer when the peer closed or the time ran out.
    Bytes ReadExactly(size_t n, int timeoutMs)
    {
        Bytes out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            uint8_t buf[300];
            const ssize_t r = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (r <= 0) {
                closedByPeer_ = true;
                break;
            }
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }

    // One response frame: the header, then the length it gives; empty on time-out or close.
    Bytes ReadFrame(int timeoutMs = 5000)
    {
        Bytes header = ReadExactly(7, timeoutMs);
        if (header.size() != 7) return {};
        const uint16_t length = Get16(header, 4);
        if (length < 2) return header;
        Bytes rest = ReadExactly(length - 1u, timeoutMs);
        header.insert(header.end(), rest.begin(), rest.end());
        return header;
    }

    // True when the server closed the connection within the time.
    bool WaitClosed(int timeoutMs = 5000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                uint8_t b[64];
                const ssize_t r = recv(fd_, b, sizeof b, MSG_DONTWAIT);
                if (r == 0 || (r < 0 && errno != EAGAIN)) return true;
            }
        }
        return false;
    }

private:
    int fd_ = -1;
    bool closedByPeer_ = false;
};

// The exception response a server owes a request: tid, protocol, length 3, unit, fc|0x80, code.
inline Bytes ExpectedException(const Bytes& request, uint8_t code)
{
    return Bytes{request[0], request[1], request[2], request[3], 0x00, 0x03, request[6],
                 static_cast<uint8_t>(request[7] | 0x80), code};
}

}  // namespace mbtest
