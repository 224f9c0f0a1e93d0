/*
 * Gives a test two ways to drive the simulation, each on a thread of its own. The server reads
 * lines from one connected client at a time and sends back what Sim::Control returns, while the
 * script runner passes a file's lines to the same call and handles the wait commands itself. Both
 * threads look at running_ at short intervals, so Stop clears it and then joins.
 */
#include "tools/nmsim/listen.h"
#include "tools/nmsim/control.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

namespace nmsim {

namespace {

constexpr size_t kMaxLine = 4096;
constexpr long long kScriptWaitLimitMs = 600000;

}  // namespace

ControlServer::ControlServer(Sim& sim) : sim_(sim) {}

ControlServer::~ControlServer()
{
    Stop();
}

bool ControlServer::Start(uint16_t port)
{
    listenFd_ = ListenOnLoopback(port);
    if (listenFd_ < 0) return false;
    // Set before the thread exists, because Loop tests it first and would otherwise return at
    // once.
    running_ = true;
    thread_ = std::thread([this] { Loop(); });
    return true;
}

void ControlServer::Stop()
{
    // The order matters: the thread may still be using the listening socket, so it is closed only
    // after the join. A second call finds nothing to join or close.
    running_ = false;
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
}

void ControlServer::Loop()
{
    while (running_) {
        pollfd p{.fd = listenFd_, .events = POLLIN, .revents = 0};
        // The 200 ms timeout bounds how long an idle loop takes to notice Stop.
        if (poll(&p, 1, 200) <= 0) continue;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        Serve(fd);
        close(fd);
    }
}

void ControlServer::Serve(int fd)
{
    std::string pending;
    while (running_) {
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        const int ready = poll(&p, 1, 200);
        if (ready < 0) return;
        if (ready == 0) continue;
        char chunk[512];
        const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) return;
        pending.append(chunk, static_cast<size_t>(got));
        // One recv may bring several lines or part of one. Complete lines are answered in order
        // and an unfinished tail stays in pending for the next chunk.
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::string reply = sim_.Control(line) + "\n";
            // MSG_NOSIGNAL turns a vanished peer into a failed send instead of a SIGPIPE, which
            // would by default end the process.
            if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) return;
        }
        if (pending.size() > kMaxLine) return;  // not a line protocol peer
    }
}

ScriptRunner::ScriptRunner(Sim& sim, StreamServer& stream, CallLog& log) : sim_(sim), stream_(stream), log_(log) {}

ScriptRunner::~ScriptRunner()
{
    Stop();
}

// Polls done every 20 ms. False means the time ran out or Stop was called.
bool ScriptRunner::Wait(const std::function<bool()>& done, long long timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (running_ && !done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return running_;
}

bool ScriptRunner::Start(const std::string& path)
{
    std::ifstream file(path);
    if (!file) return false;
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    running_ = true;
    thread_ = std::thread([this, lines] {
        for (const std::string& line : lines) {
            if (!running_) return;
            std::istringstream in(line);
            std::string word;
            if (!(in >> word) || word[0] == '#') continue;
            bool ok = true;
            if (word == "wait") {
                // Stays -1 when the number is missing, which fails the line.
                long long ms = -1;
                in >> ms;
                ok = ms >= 0;
                if (ok) {
                    // This condition is never met, so Wait returns false even after a full wait;
                    // running_ tells whether the script goes on.
                    Wait([] { return false; }, ms);
                    ok = running_;
                }
            } else if (word == "wait-call") {
                std::string method;
                // Keeps 1 when nothing follows the method name.
                long n = 1;
                in >> method >> n;
                ok = !method.empty() && Wait([&] { return sim_.CallCount(method) >= n; }, kScriptWaitLimitMs);
            } else if (word == "wait-stream") {
                ok = Wait([&] { return stream_.Connected(); }, kScriptWaitLimitMs);
            } else {
                // Searching backwards from position 0 can match only at the start, so this is a
                // prefix test.
                ok = sim_.Control(line).rfind("OK", 0) == 0;
            }
            if (!ok) {
                log_.Write({"script", "stopped at", line});
                return;
            }
        }
        log_.Write({"script", "done"});
    });
    return true;
}

void ScriptRunner::Stop()
{
    running_ = false;
    if (thread_.joinable()) thread_.join();
}

}  // namespace nmsim
