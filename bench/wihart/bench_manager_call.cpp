// CPU per manager call: the Periodic slot's two calls (getLatency and a mote's
// getConfig) in a loop against the stand-in manager, and the TCP connections
// they took.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/log.h"
#include "tests/support/daemon.h"
#include "tests/wihart/lnm_test_support.h"
#include "wihart/lnm_client.h"
#include "wihart/manager_requests.h"

namespace {

double CpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv)
{
    const int calls = argc > 1 ? std::atoi(argv[1]) : 5000;
    const std::string devices = argc > 2 ? argv[2] : "2";
    nmsimtest::NmsimProcess nmsim;
    if (!lnmtest::StartManager(nmsim, {"--devices", devices, "--sub-devices", "0", "--first-join-ms", "0", "--join-interval-ms", "0"})) return 1;
    if (InitLNMClient() != 0) return 1;
    const std::string mac = testsupport::MoteMac(2);
    std::string doc;
    ManagerMoteDocument(mac.c_str(), "", &doc);
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    int failed = 0;
    for (int i = 0; i < calls; ++i) {
        uint32_t ms = 0;
        if (GetMoteLatencyValue(mac.c_str(), &ms, XMLRPC_CLIENT_PERIODIC) != 0) ++failed;
        std::string answer;
        if (ManagerGetConfig(XMLRPC_CLIENT_PERIODIC, doc, &answer, "bench") != 0) ++failed;
    }
    const double cpu = CpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%d calls: %.1f us CPU and %.1f us wall per call, %d failed\n", 2 * calls, 1e6 * cpu / (2 * calls),
                1e6 * wall / (2 * calls), failed);
    return 0;
}
