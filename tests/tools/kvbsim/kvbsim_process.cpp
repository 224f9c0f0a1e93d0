#include "tests/tools/kvbsim/kvbsim_process.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "tests/support/wait.h"

namespace kvbsimtest {

namespace {

constexpr const char* kControlSocket = "/tmp/kvbsim/control.sock";
constexpr const char* kReadyFile = "/tmp/kvbsim/ready";

}  // namespace

KvbsimProcess::~KvbsimProcess() { Stop(); }

bool KvbsimProcess::Start()
{
    if (pid_ > 0) return false;
    // A ready file left by an earlier run would end the wait below before the new process is up.
    unlink(kReadyFile);
    pid_ = fork();
    if (pid_ == 0) {
        execl(KVBSIM_BINARY, KVBSIM_BINARY, static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid_ < 0) return false;
    return testsupport::WaitFor([] { return access(kReadyFile, F_OK) == 0; }, std::chrono::seconds(10));
}

void KvbsimProcess::Stop()
{
    // Also keeps kill from being called with -1, which would signal every process it may.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string KvbsimProcess::Control(const std::string& line) const
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kControlSocket);
    std::string reply;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = line + "\n";
        timeval limit{.tv_sec = 5, .tv_usec = 0};
        // Limits each recv to 5 s, so a silent peer yields an empty or partial reply instead of a
        // hang.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char c;
            while (recv(fd, &c, 1, 0) == 1 && c != '\n') reply += c;
        }
    }
    if (fd >= 0) close(fd);
    return reply;
}

std::vector<std::string> KvbsimProcess::Requests() const
{
    std::vector<std::string> lines;
    std::ifstream in(kRequestLog);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool KvbsimProcess::WaitForRequests(size_t count, std::chrono::milliseconds limit) const
{
    return testsupport::WaitFor([&] { return Requests().size() >= count; }, limit);
}

bool KvbsimProcess::WaitForSubscribers(int count, std::chrono::milliseconds limit) const
{
    return testsupport::WaitFor([&] { return Control("subscribers") == "OK " + std::to_string(count); }, limit);
}

std::string LedRequest(const std::string& led1, const std::string& led2)
{
    // Eight bytes: the two LEDs, then six of ff.
    return "request 8 " + led1 + " " + led2 + " ff ff ff ff ff ff";
}

}  // namespace kvbsimtest
