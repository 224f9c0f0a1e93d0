#include "tests/support/daemon.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "tests/support/files.h"

namespace testsupport {

bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit)
{
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ready();
}

Daemon::~Daemon()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool Daemon::Start()
{
    const char* dir = getenv("HARTGW_BUILD_DIR");
    if (dir == nullptr || pid_ > 0) return false;
    const std::string binary = std::string(dir) + "/hartgwd";
    const char* pathVar = getenv("PATH");
    const std::string path = std::string("PATH=") + (pathVar != nullptr ? pathVar : "/usr/bin:/bin");
    pid_ = fork();
    if (pid_ == 0) {
        char* const argv[] = {const_cast<char*>(binary.c_str()), nullptr};
        char* const envp[] = {const_cast<char*>(path.c_str()), nullptr};
        if (chdir("/") != 0) _exit(126);
        execve(binary.c_str(), argv, envp);
        _exit(127);
    }
    return pid_ > 0;
}

int Daemon::WaitExit(std::chrono::milliseconds limit)
{
    if (pid_ <= 0) return -1;
    int status = 0;
    if (!WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Daemon::Stop(std::chrono::milliseconds limit)
{
    if (pid_ <= 0) return -1;
    kill(pid_, SIGHUP);
    const int status = WaitExit(limit);
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    return status;
}

bool ProgramLogHas(const std::string& text)
{
    return ReadFile(kProgramLog).find(text) != std::string::npos;
}

namespace {

// sendRequest lines of the call log: MAC in field 5, the frame as hex in
// field 9 (00 00, the 16-bit command, the byte count, the data).
template <typename Keep>
std::map<std::string, std::vector<std::string>> Commands(const std::string& callLog, Keep keep)
{
    std::map<std::string, std::vector<std::string>> byMac;
    std::istringstream lines(callLog);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
        if (f.size() < 10 || f[3] != "sendRequest" || f[9].size() < 10) continue;
        const std::string& frame = f[9];
        std::string command = std::to_string(std::stoi(frame.substr(4, 4), nullptr, 16));
        // 77 data: card, channel, preambles, delimiter, 5-byte address, command.
        if (command == "77" && frame.size() >= 10 + 20)
            command += "/" + std::to_string(std::stoi(frame.substr(10 + 18, 2), nullptr, 16));
        std::vector<std::string>& seen = byMac[f[5]];
        if (keep(seen, command)) seen.push_back(command);
    }
    return byMac;
}

}  // namespace

std::map<std::string, std::vector<std::string>> CommandsByMac(const std::string& callLog)
{
    return Commands(callLog, [](const std::vector<std::string>& seen, const std::string& command) {
        return std::find(seen.begin(), seen.end(), command) == seen.end();
    });
}

std::map<std::string, std::vector<std::string>> AllCommandsByMac(const std::string& callLog)
{
    return Commands(callLog, [](const std::vector<std::string>&, const std::string&) { return true; });
}

bool HasInOrder(const std::vector<std::string>& seen, const std::vector<std::string>& expected)
{
    size_t at = 0;
    for (const std::string& s : seen)
        if (at < expected.size() && s == expected[at]) ++at;
    return at == expected.size();
}

std::string MoteMac(int moteId)
{
    char mac[32];
    std::snprintf(mac, sizeof mac, "00-1B-1E-F9-00-00-%02X-%02X", (moteId >> 8) & 0xFF, moteId & 0xFF);
    return mac;
}

}  // namespace testsupport
