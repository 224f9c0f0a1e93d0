// Runs the real hartgwd in the sandbox for end-to-end tests and benchmarks:
// start it the way its init script does, wait for its log, stop it with
// SIGHUP, and read what the stand-in manager saw it send.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/wait.h"

namespace testsupport {

inline constexpr const char* kProgramLog = "/usr/tolqlog/logtolq.0";

class Daemon {
public:
    Daemon() = default;
    // Kills a service still running. When the test has failed, the end of the
    // program log goes to standard error: a CI log then shows what the
    // service was doing.
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Starts $HARTGW_BUILD_DIR/hartgwd (or the binary given, a benchmark's
    // baseline) from "/" with only PATH set.
    bool Start(const std::string& program = "");
    // SIGHUP and the wait for the exit; the exit status, -1 after the limit
    // (the service is then killed) or on a signal.
    int Stop(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // The exit status once it has ended within the limit, else -1.
    int WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(20));
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool started_ = false;
};

// True when the program log holds text.
bool ProgramLogHas(const std::string& text);

// The web interface's stand-in (tools/wbmsim) run with args: what it printed,
// without the last newline; its exit status in *status when given.
std::string RunWbmsim(std::vector<std::string> args, int* status = nullptr);
// One socket command sent by the web interface's stand-in (tools/wbmsim): the
// service's reply, "" when none came.
std::string SendSocketCommand(const std::string& request);
// Whether a TCP socket listens on 127.0.0.1:port (or on any address) in this
// network namespace, read from the kernel's table. No connection is tried:
// while nothing listens on a port of the ephemeral range (the socket command
// port is one), a connect may be given that very port as its own and connect
// to itself, and the TIME_WAIT it leaves keeps the service from binding the
// port for a minute.
bool LoopbackPortListens(uint16_t port);
// The socket command port listens on loopback and answers a
// "ConfigFileExport"; while it does not listen, no stand-in is started.
bool SocketCommandPortAnswers();

// One HART request the service sent, from a sendRequest line of the call log.
struct SentRequest {
    long long ms = 0;    // the stand-in's clock
    std::string mac;
    // The MAC, or for a command 77 the MAC, "/" and the sub-device's 5-byte
    // address as lower-case hex (the two top bits of its first byte cleared).
    std::string target;
    int command = -1;    // for a command 77 the command it carries
    std::string data;    // that command's request data as hex
};
std::vector<SentRequest> SentRequests(const std::string& callLog);
// The request as a handshake step: the command, with the sub-device index of
// a command 84 and the burst message of a command 105 ("84[2]", "105[0]").
std::string Step(const SentRequest& request);
// A step asked twice in a row counts once: a request that waits behind
// another to the same MAC can be posted again before it is sent.
std::vector<std::string> Collapsed(const std::vector<std::string>& steps);

// The HART commands the service sent to each MAC, in order of first use, from
// the stand-in's call log; a command 77 is noted as "77/<wrapped command>".
std::map<std::string, std::vector<std::string>> CommandsByMac(const std::string& callLog);
// Every command sent to each MAC, in order, repeats included.
std::map<std::string, std::vector<std::string>> AllCommandsByMac(const std::string& callLog);

// True when expected appears in seen in this order, other items between.
bool HasInOrder(const std::vector<std::string>& seen, const std::vector<std::string>& expected);

// The stand-in's MAC of mote n (the access point is mote 1).
std::string MoteMac(int moteId);

}  // namespace testsupport
