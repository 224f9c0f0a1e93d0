// Starts the stand-in board supervisor for a test and talks to its control
// socket; reads the requests it received from its log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kvbsimtest {

inline constexpr const char* kRequestLog = "/tmp/kvbsim/requests.log";

class KvbsimProcess {
public:
    KvbsimProcess() = default;
    ~KvbsimProcess();
    KvbsimProcess(const KvbsimProcess&) = delete;
    KvbsimProcess& operator=(const KvbsimProcess&) = delete;

    bool Start();  // waits until its sockets listen
    void Stop();
    // One control command and its reply line ("OK ...", "ERR ...", "" when
    // the stand-in cannot be reached).
    std::string Control(const std::string& line) const;
    // The requests so far: "request C" and the data bytes as hex.
    std::vector<std::string> Requests() const;
    // Waits until at least count requests arrived; false after the limit.
    bool WaitForRequests(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Waits until count subscribers have joined the status group.
    bool WaitForSubscribers(int count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    pid_t pid_ = -1;
};

// The request line the stand-in logs for an LED command.
std::string LedRequest(const std::string& led1, const std::string& led2);

}  // namespace kvbsimtest
