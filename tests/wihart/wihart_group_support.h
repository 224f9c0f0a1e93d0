// The WirelessHART link group started in the test process as the service
// starts it, against the stand-in manager, with a HART-IP style requester:
// shared by the end-to-end tests of the request path and its benchmark.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "core/pool.h"
#include "hartcmd/hart_rx_cmd.h"
#include "tests/tools/nmsim/nmsim_process.h"

namespace wihartgroup {

// Polls pred every 10 ms until it holds or the time-out passes; pred's last value.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

uint32_t Reserved(PoolId pool);

// Buffers still reserved once the group has stopped.
struct PoolCounts {
    uint32_t hartIpMsg;
    uint32_t wiHartResponse;
    uint32_t wiHartRequest;
};

// Starts the stand-in with nmsimArgs, the manager client, the database, the
// HART-IP buffers, the Tx stack and the link group wired as main wires it,
// with post as the HART-IP side's completion queue, and brings "WiHartRx" and
// "WiHartTx" to run with short passes. "" when up, else the step that failed.
std::string StartLinkGroup(nmsimtest::NmsimProcess& nmsim, const std::vector<std::string>& nmsimArgs,
                           CompletionPostFunc post);
// Stops and releases the group and the stand-in (also after a failed start);
// the pool counts taken after the threads stopped, before the pools go away.
PoolCounts StopLinkGroup(nmsimtest::NmsimProcess& nmsim);

// Waits until the device with mac is connected; its record and slave id.
bool WaitForDevice(const char* mac, int* fileIdx, uint8_t* slave,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Posts a HART-IP session's request at HIGH; the data bytes go into the
// request slot. False when refused, with the buffers released.
bool PostHartIpRequest(uint32_t clientId, uint8_t slave, const char* mac, int32_t command,
                       const uint8_t* data = nullptr, size_t size = 0);

}  // namespace wihartgroup
