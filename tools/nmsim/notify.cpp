/*
 * Serves a notification stream to one client at a time. The acceptor thread reads a connection's
 * request, checks its token and makes it the current connection in place of the previous one. Send
 * and SendRaw queue text for that connection, and the writer thread sends it in order. mutex_
 * guards the connection, its filter and the queue; the writer releases it while sending, so
 * closing a descriptor in use is left to the writer. The element functions build the XML text that
 * Send takes.
 */
#include "tools/nmsim/listen.h"
#include "tools/nmsim/notify.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tools/nmsim/hex.h"

namespace nmsim {

namespace {

constexpr size_t kQueueCapacity = 4096;
constexpr int kAuthWaitMs = 3000;
constexpr int kWriteWaitMs = 3000;
constexpr size_t kMaxAuthRequest = 1024;

// An element over the limit becomes an empty string, which Send logs as dropped; it is not cut,
// since that would break its XML.
std::string Bounded(std::string element)
{
    return element.size() <= kMaxElement ? element : std::string();
}

// send may take only part of the data, so the loop moves on by what was sent. The 3 s wait applies
// to each pass, not to the whole text. MSG_NOSIGNAL turns a vanished peer into an error return
// instead of SIGPIPE.
bool WriteAll(int fd, const char* data, size_t n)
{
    while (n > 0) {
        pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
        if (poll(&p, 1, kWriteWaitMs) <= 0) return false;
        const ssize_t sent = send(fd, data, n, MSG_NOSIGNAL);
        if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (sent <= 0) return false;
        data += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

}  // namespace

std::string DataElement(int moteId, const std::string& mac, uint32_t callbackId, const uint8_t* payload, size_t n)
{
    std::string e = "<data>\n<moteId>" + std::to_string(moteId) + "</moteId>\n<macAddr>" + mac + "</macAddr>\n";
    // A callback id of 0 means there is none, and the tag is left out.
    if (callbackId != 0) e += "<callbackId>" + std::to_string(callbackId) + "</callbackId>\n";
    e += "<payload>" + ToHex(payload, n) + "</payload>\n</data>\n";
    return Bounded(std::move(e));
}

std::string EventElement(const char* name, int moteId, const std::string& mac, uint32_t callbackId)
{
    std::string e = std::string("<event>\n<") + name + ">\n";
    if (callbackId != 0) e += "<callbackId>" + std::to_string(callbackId) + "</callbackId>\n";
    e += "<moteId>" + std::to_string(moteId) + "</moteId>\n<macAddr>" + mac + "</macAddr>\n</" + name +
         ">\n</event>\n";
    return Bounded(std::move(e));
}

std::string HealthElement(const std::string& mac, unsigned long long time, const uint8_t* payload, size_t n)
{
    return Bounded("<stdMoteReport>\n<macAddr>" + mac + "</macAddr>\n<time>" + std::to_string(time) +
                   "</time>\n<payload>" + ToHex(payload, n) + "</payload>\n</stdMoteReport>\n");
}

StreamServer::StreamServer(CallLog& log, TokenCheck check) : log_(log), check_(std::move(check)) {}

StreamServer::~StreamServer()
{
    Stop();
}

bool StreamServer::Start(uint16_t port)
{
    listenFd_ = ListenOnLoopback(port);
    if (listenFd_ < 0) return false;
    // Set before the threads exist, because both loops return as soon as they see it false.
    running_ = true;
    acceptor_ = std::thread([this] { AcceptLoop(); });
    writer_ = std::thread([this] { WriteLoop(); });
    return true;
}

// A second call returns at the running_ check, so the destructor may follow an explicit Stop. The
// joins happen without mutex_, which both threads need in order to finish, and listenFd_ is closed
// only once the acceptor no longer polls it.
void StreamServer::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) return;
        running_ = false;
        CloseLocked("shutdown");
    }
    wake_.notify_all();
    if (acceptor_.joinable()) acceptor_.join();
    if (writer_.joinable()) writer_.join();
    close(listenFd_);
    listenFd_ = -1;
}

void StreamServer::Send(unsigned kind, std::string element)
{
    if (element.empty()) {
        log_.Write({"stream", "dropped", "element too long"});
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // filter_ is a bit mask of wanted kinds: with filter 5, kind 4 passes and kind 2 is
        // skipped without a log entry.
        if (fd_ < 0 || (filter_ & kind) == 0) return;
        // A full queue loses the new element and keeps the older ones.
        if (queue_.size() >= kQueueCapacity) {
            log_.Write({"stream", "dropped", "queue full"});
            return;
        }
        queue_.push_back(std::move(element));
    }
    wake_.notify_one();
}

// Skips the kind filter and the queue limit that Send applies; the text goes out as given.
void StreamServer::SendRaw(std::string text)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ < 0) return;
        queue_.push_back(std::move(text));
    }
    wake_.notify_one();
}

void StreamServer::Drop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    CloseLocked("dropped");
}

void StreamServer::DropToken(const std::string& token)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A connection made with a different token stays open.
    if (fd_ >= 0 && token_ == token) CloseLocked("unsubscribed");
}

void StreamServer::SetRefuseAuth(bool refuse)
{
    std::lock_guard<std::mutex> lock(mutex_);
    refuseAuth_ = refuse;
}

void StreamServer::SetChunk(size_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    chunk_ = bytes;
}

bool StreamServer::Connected()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return fd_ >= 0;
}

// The caller holds mutex_. Clearing the queue keeps elements meant for this client from reaching
// the next one.
void StreamServer::CloseLocked(const char* reason)
{
    if (fd_ < 0) return;
    if (writing_) {
        // The writer still uses the descriptor; it closes it when done, so
        // the number cannot be reused under it.
        shutdown(fd_, SHUT_RDWR);
        closeAfterWrite_ = fd_;
    } else {
        close(fd_);
    }
    fd_ = -1;
    token_.clear();
    queue_.clear();
    log_.Write({"stream", "closed", reason});
}

void StreamServer::AcceptLoop()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!running_) return;
        }
        pollfd p{.fd = listenFd_, .events = POLLIN, .revents = 0};
        // The 200 ms timeout brings the loop back to the running_ check, so Stop need not wait for
        // a connection.
        if (poll(&p, 1, 200) <= 0) continue;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        Authorize(fd);
    }
}

void StreamServer::Authorize(int fd)
{
    // The request is one short text ending in "</dustnet>"; it may come in pieces.
    std::string request;
    // One deadline covers the whole request, so sending it in small pieces does not extend the 3
    // s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAuthWaitMs);
    while (request.find("</dustnet>") == std::string::npos && request.size() < kMaxAuthRequest) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char chunk[256];
        const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        request.append(chunk, static_cast<size_t>(got));
    }
    const size_t open = request.find("<token>");
    const size_t close_ = request.find("</token>");
    const bool framed = request.rfind("<dustnet version=\"1.0\">\n<authrq>\n", 0) == 0 && open != std::string::npos &&
                        close_ != std::string::npos && close_ > open;
    // 7 is the length of "<token>": with open at 40 and close_ at 55, the token is the 8
    // characters from 47.
    const std::string token = framed ? request.substr(open + 7, close_ - open - 7) : std::string();
    // Called before mutex_ is taken, so a check that calls back into this server does not
    // deadlock. A negative result refuses; any other becomes the kind mask.
    const int filter = framed ? check_(token) : -1;

    std::lock_guard<std::mutex> lock(mutex_);
    const bool accepted = filter >= 0 && !refuseAuth_;
    // One short write without "</dustnet>": the gateway reads it once and
    // would take a closing tag for a manager reset.
    static constexpr char kAccept[] = "<dustnet version=\"1.0\">\n<authrs>\n<result>success</result>\n</authrs>\n";
    static constexpr char kRefuse[] = "<dustnet version=\"1.0\">\n<authrs>\n<error>invalid token</error>\n</authrs>\n";
    static_assert(sizeof kAccept - 1 <= kMaxAuthAnswer && sizeof kRefuse - 1 <= kMaxAuthAnswer);
    const char* answer = accepted ? kAccept : kRefuse;
    // Sent under mutex_ and before fd_ is set, so the writer cannot put an element ahead of the
    // answer.
    const bool sent = WriteAll(fd, answer, std::strlen(answer));
    if (!accepted || !sent) {
        log_.Write({"stream", "auth refused", !framed ? "malformed request" : filter < 0 ? "bad token" : "refused by test"});
        close(fd);
        return;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    CloseLocked("replaced");
    fd_ = fd;
    filter_ = static_cast<unsigned>(filter);
    token_ = token;
    log_.Write({"stream", "authorized"});
}

void StreamServer::WriteLoop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return !running_ || (!queue_.empty() && fd_ >= 0); });
        if (!running_) return;
        std::string text = std::move(queue_.front());
        queue_.pop_front();
        // Copies taken under the lock, since fd_ and chunk_ may change while the write runs
        // without it.
        const int fd = fd_;
        const size_t chunk = chunk_ == 0 ? text.size() : chunk_;
        writing_ = true;
        lock.unlock();
        bool ok = true;
        // Chunk 4 sends a 10-byte text as 4, 4 and 2 bytes, with a pause after each; chunk_ 0
        // sends it in one go without a pause.
        for (size_t at = 0; ok && at < text.size(); at += chunk) {
            ok = WriteAll(fd, text.data() + at, std::min(chunk, text.size() - at));
            if (chunk < text.size()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        lock.lock();
        writing_ = false;
        // The connection was closed during the write, so its descriptor is released here.
        // Otherwise a failed write closes the connection only if it is still the current one,
        // which spares a client that replaced it.
        if (closeAfterWrite_ == fd) {
            close(fd);
            closeAfterWrite_ = -1;
        } else if (!ok && fd_ == fd) {
            CloseLocked("write failed");
        }
    }
}

}  // namespace nmsim
