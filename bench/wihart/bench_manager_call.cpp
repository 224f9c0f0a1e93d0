// The cost of one manager call on one client slot, as the Periodic thread
// makes them (a mote's getLatency and its getConfig, in turn), against the
// stand-in manager answering at once: this process's CPU time and the wall
// time per call, and the connections the stand-in accepted for them. The
// stand-in is a process of its own, so the CPU time is the client's alone.
//
//   bench_manager_call [CALL-PAIRS [DEVICES]]
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/daemon.h"
#include "tests/wihart/lnm_test_support.h"
#include "wihart/lnm_client.h"
#include "wihart/manager_requests.h"

namespace {

constexpr int kDefaultPairs = 5000;
constexpr const char* kDefaultDevices = "249";

double CpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv)
{
    const int pairs = argc > 1 ? std::atoi(argv[1]) : kDefaultPairs;
    const std::string devices = argc > 2 ? argv[2] : kDefaultDevices;
    if (pairs <= 0) {
        std::fprintf(stderr, "bench_manager_call: CALL-PAIRS must be a positive number\n");
        return 2;
    }
    nmsimtest::NmsimProcess nmsim;
    if (!lnmtest::StartManager(nmsim, {"--devices", devices, "--sub-devices", "0", "--first-join-ms", "0",
                                       "--join-interval-ms", "0", "--burst-ms", "0", "--health-ms", "0"}) ||
        InitLNMClient() != 0) {
        std::fprintf(stderr, "bench_manager_call: the stand-in manager or the log-in failed\n");
        return 1;
    }
    const std::string mac = testsupport::MoteMac(2);
    std::string doc;
    if (!ManagerMoteDocument(mac.c_str(), "", &doc)) return 1;
    const std::string before = nmsim.Control("rpc-connections");
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    int failed = 0;
    for (int i = 0; i < pairs; ++i) {
        uint32_t ms = 0;
        if (GetMoteLatencyValue(mac.c_str(), &ms, XMLRPC_CLIENT_PERIODIC) != 0) ++failed;
        std::string answer;
        if (ManagerGetConfig(XMLRPC_CLIENT_PERIODIC, doc, &answer, "bench_manager_call") != 0) ++failed;
    }
    const double cpu = CpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double calls = 2.0 * pairs;
    std::printf("%d calls on one slot, %s devices: %.1f us CPU and %.1f us wall per call, %d failed\n",
                2 * pairs, devices.c_str(), 1e6 * cpu / calls, 1e6 * wall / calls, failed);
    std::printf("stand-in connections before: %s, after: %s\n", before.c_str(), nmsim.Control("rpc-connections").c_str());
    return failed == 0 ? 0 : 1;
}
