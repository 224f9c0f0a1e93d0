#include "tools/nmsim/rpc_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <xmlrpc-c/base.h>
#include <xmlrpc-c/server.h>
#include <xmlrpc-c/server_abyss.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace nmsim {

namespace {

// 14 client slots of the gateway keep their connections, tests add more.
constexpr unsigned kMaxConnections = 48;

xmlrpc_value* ToXmlrpc(xmlrpc_env* env, const RpcValue& v)
{
    if (v.type == 'i') return xmlrpc_int_new(env, v.i);
    if (v.type == 's') return xmlrpc_string_new_lp(env, v.s.size(), v.s.data());
    xmlrpc_value* array = xmlrpc_array_new(env);
    for (const RpcValue& item : v.items) {
        xmlrpc_value* element = ToXmlrpc(env, item);
        if (env->fault_occurred) break;
        xmlrpc_array_append_item(env, array, element);
        xmlrpc_DECREF(element);
    }
    return array;
}

// Every method arrives here: the simulation checks names, types and tokens.
xmlrpc_value* Dispatch(xmlrpc_env* env, const char*, const char* methodName, xmlrpc_value* params, void* info)
{
    Sim& sim = *static_cast<Sim*>(info);
    std::vector<RpcArg> args;
    const int count = xmlrpc_array_size(env, params);
    for (int i = 0; i < count && !env->fault_occurred; ++i) {
        xmlrpc_value* item = nullptr;
        xmlrpc_array_read_item(env, params, i, &item);
        if (env->fault_occurred) break;
        RpcArg arg;
        switch (xmlrpc_value_type(item)) {
        case XMLRPC_TYPE_STRING: {
            const char* text = nullptr;
            size_t length = 0;
            xmlrpc_read_string_lp(env, item, &length, &text);
            if (!env->fault_occurred) {
                arg.s.assign(text, length);
                std::free(const_cast<char*>(text));
            }
            break;
        }
        case XMLRPC_TYPE_INT:
            arg.type = 'i';
            xmlrpc_read_int(env, item, &arg.i);
            break;
        case XMLRPC_TYPE_BOOL: {
            xmlrpc_bool b = 0;
            arg.type = 'b';
            xmlrpc_read_bool(env, item, &b);
            arg.b = b != 0;
            break;
        }
        default: arg.type = '?'; break;
        }
        xmlrpc_DECREF(item);
        args.push_back(std::move(arg));
    }
    if (env->fault_occurred) return nullptr;
    const RpcResult result = sim.Call(methodName, args);
    // Held back outside the simulation's lock: other connections are served meanwhile.
    if (const int delay = sim.RpcDelayMs(); delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (result.fault != 0) {
        xmlrpc_env_set_fault(env, result.fault, result.faultText.c_str());
        return nullptr;
    }
    return ToXmlrpc(env, result.value);
}

}  // namespace

RpcServer::RpcServer(Sim& sim) : sim_(sim) {}

RpcServer::~RpcServer()
{
    Stop();
    if (server_ != nullptr) xmlrpc_server_abyss_destroy(server_);
    if (registry_ != nullptr) xmlrpc_registry_free(registry_);
}

bool RpcServer::Start(uint16_t port)
{
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    registry_ = xmlrpc_registry_new(&env);
    if (!env.fault_occurred) xmlrpc_registry_set_default_method(&env, registry_, &Dispatch, &sim_);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    xmlrpc_server_abyss_parms parms{};
    parms.config_file_name = nullptr;
    parms.registryP = registry_;
    parms.port_number = port;
    parms.keepalive_timeout = 60;
    parms.keepalive_max_conn = 100000;
    parms.uri_path = "/RPC2";
    parms.sockaddr_p = reinterpret_cast<const sockaddr*>(&addr);
    parms.sockaddrlen = sizeof addr;
    parms.max_conn = kMaxConnections;
    parms.max_conn_backlog = kMaxConnections;
    if (!env.fault_occurred) xmlrpc_server_abyss_create(&env, &parms, XMLRPC_APSIZE(max_conn_backlog), &server_);
    const bool ok = !env.fault_occurred;
    if (!ok) std::fprintf(stderr, "nmsim: XML-RPC server: %s\n", env.fault_string);
    xmlrpc_env_clean(&env);
    if (!ok) return false;
    thread_ = std::thread([this] {
        xmlrpc_env runEnv;
        xmlrpc_env_init(&runEnv);
        xmlrpc_server_abyss_run_server(&runEnv, server_);
        xmlrpc_env_clean(&runEnv);
    });
    return true;
}

void RpcServer::Stop()
{
    if (!thread_.joinable()) return;
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_server_abyss_terminate(&env, server_);
    xmlrpc_env_clean(&env);
    thread_.join();
}

}  // namespace nmsim
