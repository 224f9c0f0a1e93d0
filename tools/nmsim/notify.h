// The notification stream: the elements in the framing the gateway cuts on
// (each tag followed by a newline, children in a fixed order, every element
// under 700 characters), and the loopback server that carries them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tools/nmsim/call_log.h"

namespace nmsim {

// The gateway's element buffer holds 699 characters.
constexpr size_t kMaxElement = 699;
// The gateway reads the authorization answer once, 200 bytes at most.
constexpr size_t kMaxAuthAnswer = 200;

// Subscription filter bits ("data events std-report").
constexpr unsigned kFilterData = 1;
constexpr unsigned kFilterEvents = 2;
constexpr unsigned kFilterReports = 4;

// <data>: moteId, macAddr, callbackId (absent for a burst: id 0), payload.
std::string DataElement(int moteId, const std::string& mac, uint32_t callbackId, const uint8_t* payload, size_t n);
// <event><NAME>: callbackId (when not 0), moteId, macAddr.
std::string EventElement(const char* name, int moteId, const std::string& mac, uint32_t callbackId);
// <stdMoteReport>: macAddr, time, payload.
std::string HealthElement(const std::string& mac, unsigned long long time, const uint8_t* payload, size_t n);

class StreamServer {
public:
    // Returns the filter bits of a valid notification token, or -1.
    using TokenCheck = std::function<int(const std::string& token)>;

    StreamServer(CallLog& log, TokenCheck check);
    ~StreamServer();

    bool Start(uint16_t port);  // binds 127.0.0.1:port and starts the threads
    void Stop();

    // Queues an element for the authorized stream; dropped when there is
    // none or the subscription filters it out.
    void Send(unsigned kind, std::string element);
    void SendRaw(std::string text);     // any text, e.g. "</dustnet>\n"
    void Drop();                        // closes the current stream
    void DropToken(const std::string& token);  // closes it when it uses this token
    void SetRefuseAuth(bool refuse);
    void SetChunk(size_t bytes);        // 0: each element in one write
    bool Connected();

private:
    void AcceptLoop();
    void WriteLoop();
    void Authorize(int fd);
    void CloseLocked(const char* reason);

    CallLog& log_;
    TokenCheck check_;
    int listenFd_ = -1;
    bool running_ = false;
    std::thread acceptor_;
    std::thread writer_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    int fd_ = -1;
    unsigned filter_ = 0;
    std::string token_;
    bool refuseAuth_ = false;
    size_t chunk_ = 0;
    bool writing_ = false;
    int closeAfterWrite_ = -1;
};

}  // namespace nmsim
