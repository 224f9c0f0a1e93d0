// The XML-RPC endpoint on 127.0.0.1, path "/RPC2": HTTP/1.1 with keep-alive,
// one thread per connection, each call decoded by the xmlrpc-c registry and
// turned into plain arguments for the simulation. An answer leaves in one
// write, head and body together, as a manager's web server sends it: split
// into a write per header line it would wake the gateway's client once per
// line and be counted as the gateway's own cost.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tools/nmsim/sim.h"

struct xmlrpc_registry;

namespace nmsim {

class RpcServer {
public:
    explicit RpcServer(Sim& sim);
    ~RpcServer();
    RpcServer(const RpcServer&) = delete;
    RpcServer& operator=(const RpcServer&) = delete;

    bool Start(uint16_t port);  // false when the port cannot be bound
    void Stop();
    // "accepted=N open=M": connections taken since the start and open now.
    std::string ConnectionStats();
    // Closes every open connection from the manager's side.
    void DropConnections();

private:
    struct Connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void AcceptLoop();
    void Serve(Connection& connection);
    // Runs one call body through the registry; the HTTP answer in *reply.
    void Answer(const std::string& body, std::string* reply);
    void ReapFinished();

    Sim& sim_;
    struct xmlrpc_registry* registry_ = nullptr;
    int listenFd_ = -1;
    std::atomic<bool> running_{false};
    std::thread acceptThread_;
    std::mutex mutex_;  // connections_ and accepted_
    std::list<std::unique_ptr<Connection>> connections_;
    unsigned long accepted_ = 0;
};

}  // namespace nmsim
