// Requests per second from post to completed answer through the WirelessHART
// link group (Tx thread, sendRequest, the stream, "LNM", Rx thread, Tx stack,
// requester) against the stand-in manager, with 1 and with 50 devices, and
// the CPU time of this process per request. The stand-in is a process of its
// own, so the CPU time is the link's own cost plus the small requester loop
// below.
//
// Each device has one request of its own outstanding at a time (the link
// sends one unsent request per device), so 1 device gives the serial rate
// and 50 devices up to 50 requests in flight.
//
//   bench_wihart_requests [ANSWER-DELAY-MS]
//
// The stand-in answers kAnswerDelayMs after sendRequest unless told
// otherwise: at once by default, so the figures are the service's own cost
// (an answer may then overtake its send; the Rx thread waits for the callback
// id). A delay is in each latency and caps the rates at 1 / delay per device.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/pool.h"
#include "core/queue.h"
#include "hartcmd/hart_rx_cmd.h"
#include "tests/support/daemon.h"
#include "tests/wihart/lnm_test_support.h"
#include "tests/wihart/wihart_group_support.h"
#include "wihart/wihart_rx.h"
#include "wihart/wihart_tx.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
    int devices;
    int requests;
};
constexpr Run kRuns[] = {{1, 1000}, {50, 20000}};
constexpr int kMaxDevices = 50;
constexpr int kWarmUpPerDevice = 5;
constexpr long kAnswerDelayMs = 0;
constexpr int32_t kCommand = 1;  // primary variable: units code and value
constexpr uint8_t kCommandBytes = 5;
constexpr auto kAnswerLimit = std::chrono::seconds(10);

// One answer as the requester saw it, handed from the Rx thread to the loop.
struct Done {
    int device;
    bool ok;
    QueueStatus status;
    Clock::time_point at;
};

std::mutex g_mutex;
std::condition_variable g_answered;
std::vector<Done> g_done;  // reserved for every device: no allocation on the way
std::string g_macs[kMaxDevices];
uint8_t g_slaves[kMaxDevices];
int g_devices = 0;

// The HART-IP side's queue: checks the answer and releases its buffers.
int CapturePost(const QueueItem* item)
{
    const Clock::time_point at = Clock::now();
    QueueItem copy = *item;
    const int device = static_cast<int>(copy.clientId) - HARTIP_CLIENT_MIN;
    bool ok = device >= 0 && device < g_devices && copy.slaveId == g_slaves[device] &&
              copy.queueStatus == QUEUE_WIHART_SUCCESS && copy.hartCmd == kCommand && copy.wiHartData != nullptr;
    if (ok) {
        WiHartClientResponse response;
        std::memcpy(&response, copy.wiHartData, sizeof response);
        ok = response.ResponseCode == 0 && response.DataLength == kCommandBytes;
    }
    PoolMgrFreeWiHartResponseItem(&copy.wiHartData);
    PoolMgrFreeItemBySource(&copy.clientItem, copy.clientId);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_done.push_back(Done{device, ok, copy.queueStatus, at});
    }
    g_answered.notify_one();
    return 1;
}

struct Tally {
    int requests = 0;
    int failures = 0;    // refused, failed or wrong answers
    int unanswered = 0;  // no answer within kAnswerLimit
    std::vector<uint32_t> latencyUs;
};

// Keeps one request per device outstanding until total have been posted and answered.
Tally Drive(int total)
{
    Tally tally;
    tally.latencyUs.reserve(static_cast<size_t>(total));
    Clock::time_point postedAt[kMaxDevices];
    int outstanding = 0;
    auto postNext = [&](int device) {
        if (tally.requests == total) return;
        ++tally.requests;
        postedAt[device] = Clock::now();
        if (wihartgroup::PostHartIpRequest(HARTIP_CLIENT_MIN + static_cast<uint32_t>(device), g_slaves[device],
                                           g_macs[device].c_str(), kCommand)) {
            ++outstanding;
        } else {
            ++tally.failures;
        }
    };
    for (int d = 0; d < g_devices; ++d) postNext(d);
    std::vector<Done> batch;
    batch.reserve(kMaxDevices);
    while (outstanding > 0) {
        {
            std::unique_lock<std::mutex> lock(g_mutex);
            if (!g_answered.wait_for(lock, kAnswerLimit, [] { return !g_done.empty(); })) break;
            batch.swap(g_done);
        }
        for (const Done& done : batch) {
            --outstanding;
            if (!done.ok) {
                std::printf("device %d: wrong answer, status %d\n", done.device, static_cast<int>(done.status));
                ++tally.failures;
                continue;
            }
            tally.latencyUs.push_back(static_cast<uint32_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(done.at - postedAt[done.device]).count()));
            postNext(done.device);
        }
        batch.clear();
    }
    tally.unanswered = outstanding;
    return tally;
}

double CpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

uint32_t Percentile(std::vector<uint32_t> values, double p)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

// One run with its figures; the number of failures.
int Measure(const Run& run, long answerDelayMs)
{
    nmsimtest::NmsimProcess nmsim;
    const std::string started = wihartgroup::StartLinkGroup(
        nmsim,
        {"--devices", std::to_string(run.devices), "--sub-devices", "0", "--first-join-ms", "100",
         "--join-interval-ms", "10", "--answer-delay-ms", std::to_string(answerDelayMs), "--burst-ms", "0",
         "--health-ms", "0"},
        CapturePost);
    int failures = 0;
    g_devices = 0;
    if (!started.empty()) {
        std::printf("start failed: %s\n", started.c_str());
        failures = 1;
    }
    for (int d = 0; failures == 0 && d < run.devices; ++d) {
        int fileIdx = -1;
        g_macs[d] = testsupport::MoteMac(2 + d);  // the access point is mote 1
        if (!wihartgroup::WaitForDevice(g_macs[d].c_str(), &fileIdx, &g_slaves[d])) {
            std::printf("device %s did not join\n", g_macs[d].c_str());
            failures = 1;
        }
    }
    if (failures == 0) {
        // The service's own pass lengths; the short ones served the start-up handshake.
        SetWiHartTxWaitTimeout(kWiHartTxWaitTimeoutMs);
        SetWiHartRxWaitTimeout(kWiHartRxWaitTimeoutMs);
        g_devices = run.devices;
        g_done.reserve(kMaxDevices);
        const Tally warmUp = Drive(run.devices * kWarmUpPerDevice);
        const double cpu0 = CpuSeconds();
        const Clock::time_point t0 = Clock::now();
        const Tally tally = Drive(run.requests);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpu = CpuSeconds() - cpu0;
        const int answered = tally.requests - tally.unanswered;
        std::printf("devices %d\n", run.devices);
        std::printf("stand-in answer delay ms %ld\n", answerDelayMs);
        std::printf("requests %d\n", tally.requests);
        std::printf("seconds %.3f\n", seconds);
        std::printf("requests/s %.0f\n", answered / seconds);
        std::printf("cpu us/request %.1f\n", cpu * 1e6 / std::max(answered, 1));
        std::printf("latency p50 us %u\n", Percentile(tally.latencyUs, 0.50));
        std::printf("latency p99 us %u\n", Percentile(tally.latencyUs, 0.99));
        failures = warmUp.failures + warmUp.unanswered + tally.failures + tally.unanswered;
        if (warmUp.unanswered + tally.unanswered > 0) {
            std::printf("unanswered %d\n", warmUp.unanswered + tally.unanswered);
        }
        // Every request went to the manager: none was served from elsewhere.
        const size_t sends = lnmtest::CallsOf(nmsim, "sendRequest").size();
        const size_t posted = static_cast<size_t>(warmUp.requests + tally.requests);
        if (sends != posted) {
            std::printf("%zu sendRequest calls for %zu requests\n", sends, posted);
            ++failures;
        }
    }
    const wihartgroup::PoolCounts left = wihartgroup::StopLinkGroup(nmsim);
    if (left.hartIpMsg != 0 || left.wiHartResponse != 0 || left.wiHartRequest != 0) {
        std::printf("buffers left: HART-IP %u, response %u, request %u\n", left.hartIpMsg, left.wiHartResponse,
                    left.wiHartRequest);
        ++failures;
    }
    std::printf("\nfailures %d\n\n", failures);  // after the stop line the link writes
    std::fflush(stdout);
    return failures;
}

}  // namespace

int main(int argc, char** argv)
{
    long answerDelayMs = kAnswerDelayMs;
    if (argc > 2 || (argc == 2 && (answerDelayMs = std::strtol(argv[1], nullptr, 10)) < 0)) {
        std::fprintf(stderr, "usage: bench_wihart_requests [ANSWER-DELAY-MS]\n");
        return 2;
    }
    int failures = 0;
    for (const Run& run : kRuns) failures += Measure(run, answerDelayMs);
    return failures == 0 ? 0 : 1;
}
