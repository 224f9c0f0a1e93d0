// What the gateway's own commands need from the HART-IP delayed responses
// above them, and the network manager requests, which the gateway's tests
// replace with fakes. Main registers every one at start-up; a service left
// unregistered, as only tests do, makes the command that needs it fail (the
// host gets its failure code), never crash.
#pragma once

#include <cstddef>
#include <cstdint>

struct GatewayRequest;

// The network ID exchange entry of the manager link's pending command table.
struct GatewayNetworkIdExchange {
    int32_t callbackId;  // above 0 once an exchange was started
    int32_t updated;     // 1 when the current ID was set by an exchange
    int32_t status;      // -1 none, 0 pending, 1 finished
    uint16_t currentId;
    uint16_t pendingId;
    int32_t pendingFlag;  // 1 while an exchange runs
};

struct GatewayServices {
    // ---- network manager ----
    // The manager's channel blacklist as a bitmap (bit i = channel i + 1),
    // client "Gateway". 0 or -1.
    int (*readBlacklistBitmap)(uint16_t* bitmap);
    // Fast pipe of the mote: manager pipe status 0 off, 2, 3 or 4; client
    // "HartIpTx". 0 or -1.
    int (*setFastPipe)(const char* mac, uint32_t managerPipeStatus);
    // Routing status of the mote, client "HartIpTx". 0 or -1.
    int (*setRouting)(const char* mac, uint8_t routing);
    int (*isNetworkIdChangePending)();                                 // 1 or 0
    int (*getNetworkIdExchange)(GatewayNetworkIdExchange* exchange);  // 0 or -1
    // Starts the exchange to id (pending flag set, id stored as pending). 0 or -1.
    int (*exchangeNetworkId)(uint16_t id);

    // ---- HART-IP delayed responses; session is the HART-IP side's own ----
    int (*hasDelayedResponse)(const void* session, const GatewayRequest& request);  // 1 or 0
    // 0 created, 1 the table is full, 2 or 3 a conflicting entry (an own one removed).
    int (*createDelayedResponse)(const void* session, const GatewayRequest& request);
    void (*removeDelayedResponse)(const void* session, const GatewayRequest& request);
    void (*killDelayedResponse)(const void* session, const GatewayRequest& request);  // goes DEAD
};

// Copies the table; fields left null stay unavailable. Call before the
// threads that answer gateway commands start (tests may call it any time).
void RegisterGatewayServices(const GatewayServices& services);
GatewayServices GetGatewayServices();  // a copy of what is registered
