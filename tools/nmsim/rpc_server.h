// The XML-RPC endpoint: the xmlrpc-c Abyss server on 127.0.0.1, path "/RPC2",
// turning each call into plain arguments for the simulation.
#pragma once

#include <cstdint>
#include <thread>

#include "tools/nmsim/sim.h"

struct xmlrpc_server_abyss;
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

private:
    Sim& sim_;
    struct xmlrpc_registry* registry_ = nullptr;
    struct xmlrpc_server_abyss* server_ = nullptr;
    std::thread thread_;
};

}  // namespace nmsim
