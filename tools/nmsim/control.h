// Test control of the stand-in: a line protocol on a loopback port (one
// command per line, one "OK ..." or "ERR ..." line back) and a script file
// of the same commands with waits between them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "tools/nmsim/notify.h"
#include "tools/nmsim/sim.h"

namespace nmsim {

class ControlServer {
public:
    explicit ControlServer(Sim& sim);
    ~ControlServer();
    bool Start(uint16_t port);
    void Stop();

private:
    void Loop();
    void Serve(int fd);

    Sim& sim_;
    int listenFd_ = -1;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

// Runs a script: control commands, "wait MS", "wait-call METHOD [N]" (until
// METHOD was called N times, 1 by default) and "wait-stream" (until a stream
// is authorized). Lines starting with "#" are comments.
class ScriptRunner {
public:
    ScriptRunner(Sim& sim, StreamServer& stream, CallLog& log);
    ~ScriptRunner();
    bool Start(const std::string& path);  // false when the file cannot be read
    void Stop();

private:
    bool Wait(const std::function<bool()>& done, long long timeoutMs);

    Sim& sim_;
    StreamServer& stream_;
    CallLog& log_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace nmsim
