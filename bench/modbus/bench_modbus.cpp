// Modbus reads of fresh data per second, and their latency, against the real
// service in the sandbox (stand-in manager, devices bursting command 3 so the
// condensed map of unit 254 stays fresh) and, in the same run, against a
// minimal libmodbus server on another loopback port serving the same values:
// the reference a plant engineer would pick instead. Both are driven by the
// same libmodbus client code: reads of 10 and of 125 registers, closed loop,
// with 1 and with 4 connections. Every answer is checked; any wrong answer
// makes the run fail.
#include <arpa/inet.h>
// libmodbus, by the name its pkg-config flags give (modbus/modbus.h is the service's own).
#include <modbus.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/files.h"
#include "tests/tools/nmsim/nmsim_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kServicePort = 502;      // MODBUSPORT of the sandbox's configuration
constexpr int kReferencePort = 1502;
constexpr uint8_t kGatewayUnit = 254;
constexpr int kMbapBytes = 7;
constexpr int kDevices = 13;           // 125 registers from 14 cover slave ids 1..13
// The two servers take turns, round by round, so that a change in the
// machine's other load falls on both alike.
constexpr int kRounds = 6;
constexpr auto kRoundTime = 500ms;
constexpr auto kWarmUp = 100ms;
constexpr long kMaxReadsPerClient = 2000000;

struct Load {
    uint16_t start;
    uint16_t count;
};
// 10 registers: slave id 1's whole entry (PV, SV, TV, QV, battery, neighbours).
// 125 registers: whole entries from slave id 1's TV up to slave id 13's battery.
constexpr Load kLoads[] = {{.start = 10, .count = 10}, {.start = 14, .count = 125}};
constexpr int kClientCounts[] = {1, 4};

float FloatAt(const uint8_t* b)
{
    const uint32_t bits = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                          static_cast<uint32_t>(b[2]) << 8 | b[3];
    float f = 0.0f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// The stand-in's devices keep their PV within 5 of 80 + (mote id % 10) x 10
// and their loop current at 4 + 16 x PV / 200 mA (tools/nmsim/hart_device.cpp):
// each slave id's values must lie in its own device's band.
struct Band {
    float pvLow = 0;
    float pvHigh = 0;
};
std::vector<Band> g_bands;  // by slave id

Band BandOfMote(int mote)
{
    const float base = 80.0f + static_cast<float>(mote % 10) * 10.0f;
    return {base - 5.0f, base + 5.0f};
}

// Whether the registers of a condensed reply (start.., count) hold every
// covered device's PV and TV within its band.
bool PlausibleCondensed(const uint8_t* regs, const Load& load)
{
    for (int i = 0; i + 1 < load.count; ++i) {
        const int address = load.start + i;
        const int slave = address / 10;
        const int offset = address % 10;
        if (slave < 1 || slave >= static_cast<int>(g_bands.size())) return false;
        const Band& b = g_bands[slave];
        if (offset == 0) {
            const float pv = FloatAt(regs + 2 * i);
            if (!(pv >= b.pvLow - 0.01f && pv <= b.pvHigh + 0.01f)) return false;
        } else if (offset == 4) {
            const float tv = FloatAt(regs + 2 * i);
            if (!(tv >= 4.0f + 0.08f * b.pvLow - 0.01f && tv <= 4.0f + 0.08f * b.pvHigh + 0.01f)) return false;
        }
    }
    return true;
}

// One libmodbus connection. Unit 254 is beyond what libmodbus' own requests
// allow (0..247), so reads go as raw PDUs and its receive reads the answer.
class Connection {
public:
    explicit Connection(int port) : ctx_(modbus_new_tcp("127.0.0.1", port)) { modbus_set_response_timeout(ctx_, 2, 0); }
    ~Connection()
    {
        modbus_close(ctx_);
        modbus_free(ctx_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    bool Connect() { return modbus_connect(ctx_) == 0; }
    void Close() { modbus_close(ctx_); }
    void SetTimeoutMs(uint32_t ms) { modbus_set_response_timeout(ctx_, ms / 1000, ms % 1000 * 1000); }

    // 0 with 2 x count register bytes in regs, the exception code, or -1.
    int Read(uint8_t unit, uint16_t start, uint16_t count, uint8_t* regs)
    {
        const uint8_t request[] = {unit, 3, static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(start),
                                   static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
        if (modbus_send_raw_request(ctx_, request, sizeof request) < 0) return -1;
        uint8_t rsp[MODBUS_TCP_MAX_ADU_LENGTH];
        const int n = modbus_receive_confirmation(ctx_, rsp);
        if (n == kMbapBytes + 2 && rsp[kMbapBytes] == 0x83) return rsp[kMbapBytes + 1];
        if (n != kMbapBytes + 2 + 2 * count || rsp[kMbapBytes - 1] != unit || rsp[kMbapBytes] != 3 ||
            rsp[kMbapBytes + 1] != 2 * count)
            return -1;
        std::memcpy(regs, rsp + kMbapBytes + 2, 2u * count);
        return 0;
    }
    // Registers of a unit up to 247 through libmodbus' own request.
    bool ReadDevice(uint8_t unit, int start, int count, uint16_t* regs)
    {
        modbus_set_slave(ctx_, unit);
        return modbus_read_registers(ctx_, start, count, regs) == count;
    }

private:
    modbus_t* ctx_;
};

// ---- The reference: libmodbus' own server, one thread per connection --------

class ReferenceServer {
public:
    explicit ReferenceServer(const std::vector<uint16_t>& holding) : listener_(modbus_new_tcp("127.0.0.1", kReferencePort))
    {
        map_ = modbus_mapping_new(0, 0, static_cast<int>(holding.size()), 0);
        std::copy(holding.begin(), holding.end(), map_->tab_registers);
        fd_ = modbus_tcp_listen(listener_, 8);
        if (fd_ >= 0) acceptor_ = std::thread([this] { AcceptLoop(); });
    }
    ~ReferenceServer()
    {
        stopping_ = true;
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        for (std::thread& t : clients_) t.join();  // each ends when its client closes
        if (fd_ >= 0) close(fd_);
        modbus_free(listener_);
        modbus_mapping_free(map_);
    }
    bool Listening() const { return fd_ >= 0; }

private:
    void AcceptLoop()
    {
        while (!stopping_) {
            const int fd = accept(fd_, nullptr, nullptr);
            if (fd < 0) return;
            clients_.emplace_back([this, fd] { Serve(fd); });
        }
    }
    void Serve(int fd)
    {
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", kReferencePort);
        modbus_set_socket(ctx, fd);
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        for (;;) {
            const int n = modbus_receive(ctx, query);
            if (n > 0) {
                modbus_reply(ctx, query, n, map_);
            } else if (n < 0) {
                break;
            }
        }
        modbus_close(ctx);
        modbus_free(ctx);
    }

    modbus_t* listener_;
    modbus_mapping_t* map_ = nullptr;
    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> clients_;
};

// ---- Measurement -----------------------------------------------------------

struct Result {
    double readsPerSecond = 0;
    double p50Us = 0;
    double p99Us = 0;
    long errors = 0;
};

// What the clients of one round of one server measured.
struct Samples {
    std::vector<uint32_t> latencyNs;
    long errors = 0;
    double seconds = 0;
};

// One round: clients connections reading closed loop for kRoundTime.
void RunRound(int port, const Load& load, int clients, Samples* into)
{
    std::vector<std::vector<uint32_t>> latencies(static_cast<size_t>(clients));
    std::vector<long> errors(static_cast<size_t>(clients), 0);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    Clock::time_point begin;
    Clock::time_point end;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            Connection conn(port);
            const bool connected = conn.Connect();
            ready++;
            while (!go) std::this_thread::yield();
            if (!connected) {
                errors[c]++;
                return;
            }
            uint8_t regs[2 * MODBUS_MAX_READ_REGISTERS];
            std::vector<uint32_t>& lat = latencies[c];
            lat.reserve(100000);
            for (long i = 0; i < kMaxReadsPerClient; ++i) {
                const auto t0 = Clock::now();
                if (t0 >= end) break;
                const int r = conn.Read(kGatewayUnit, load.start, load.count, regs);
                const auto t1 = Clock::now();
                if (r != 0 || !PlausibleCondensed(regs, load)) {
                    errors[c]++;
                    if (r < 0) break;  // the connection is out of step after a lost answer
                    continue;
                }
                if (t0 < begin) continue;  // warm-up
                lat.push_back(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
            }
        });
    }
    while (ready < clients) std::this_thread::sleep_for(1ms);
    begin = Clock::now() + kWarmUp;
    end = begin + kRoundTime;
    go = true;
    for (std::thread& t : threads) t.join();
    for (int c = 0; c < clients; ++c) {
        into->latencyNs.insert(into->latencyNs.end(), latencies[c].begin(), latencies[c].end());
        into->errors += errors[c];
    }
    into->seconds += std::chrono::duration<double>(kRoundTime).count();
}

Result Summarise(Samples& s)
{
    Result r;
    r.errors = s.errors;
    r.readsPerSecond = s.seconds > 0 ? static_cast<double>(s.latencyNs.size()) / s.seconds : 0.0;
    if (!s.latencyNs.empty()) {
        std::sort(s.latencyNs.begin(), s.latencyNs.end());
        r.p50Us = s.latencyNs[s.latencyNs.size() / 2] / 1000.0;
        r.p99Us = s.latencyNs[std::min(s.latencyNs.size() - 1, s.latencyNs.size() * 99 / 100)] / 1000.0;
    }
    return r;
}

// CPU time (user + system, in clock ticks) the service's Modbus threads have used so far.
struct ThreadCpu {
    long rx = 0;
    long tx = 0;
};
ThreadCpu ModbusThreadCpu(pid_t pid)
{
    ThreadCpu cpu;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t open = stat.find('(');
        const size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string name = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        long utime = 0;
        long stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stol(field);
            if (i == 15) stime = std::stol(field);
        }
        if (name == "ModbusRx") cpu.rx += utime + stime;
        if (name == "ModbusTx") cpu.tx += utime + stime;
    }
    return cpu;
}

std::string CpuModel()
{
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("model name", 0) == 0) {
            const size_t colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    }
    return "unknown CPU";
}

int Fail(const char* why)
{
    std::fprintf(stderr, "bench_modbus: %s\n", why);
    return 1;
}

}  // namespace

int main()
{
    if (!testsupport::InSandbox()) return Fail("run it through scripts/bench (it needs the sandbox)");
    nmsimtest::NmsimProcess manager;
    if (!manager.Start({"--devices", std::to_string(kDevices), "--sub-devices", "0", "--first-join-ms", "300",
                        "--join-interval-ms", "100", "--burst-ms", "2000", "--health-ms", "0"},
                       "sandbox-admin-pw"))
        return Fail("the stand-in manager did not start");
    testsupport::Daemon daemon;
    if (!daemon.Start()) return Fail("hartgwd did not start");

    // The port listens early in the start-up; requests are served once the
    // service runs. A connection that got no answer is dropped, so no late
    // answer is left behind to be taken for the next one.
    Connection setup(kServicePort);
    setup.SetTimeoutMs(500);
    uint8_t regs[2 * MODBUS_MAX_READ_REGISTERS];
    const bool serving = testsupport::WaitFor([&] {
        if (!setup.Connect()) return false;
        const int r = setup.Read(kGatewayUnit, 9996, 4, regs);
        if (r >= 0) return true;
        setup.Close();
        return false;
    }, 60s);
    if (!serving) return Fail("hartgwd does not serve Modbus on 502");
    setup.SetTimeoutMs(2000);

    // Every device handshaken, its command 3 fresh, and identified by the
    // device id in its command 0 registers (0x100000 + mote id).
    g_bands.assign(kDevices + 1, Band{});
    const bool fresh = testsupport::WaitFor([&] {
        for (int unit = 1; unit <= kDevices; ++unit) {
            uint16_t identity[17];
            if (!setup.ReadDevice(static_cast<uint8_t>(unit), 0, 17, identity)) return false;
            const uint32_t deviceId = static_cast<uint32_t>(identity[8] & 0xFF) << 16 | identity[9];
            g_bands[unit] = BandOfMote(static_cast<int>(deviceId - 0x100000));
        }
        return setup.Read(kGatewayUnit, kLoads[1].start, kLoads[1].count, regs) == 0 &&
               PlausibleCondensed(regs, kLoads[1]);
    }, 120s);
    if (!fresh) return Fail("the devices' data did not become fresh");

    // The reference serves the service's own answer of the moment.
    std::vector<uint16_t> holding(10000, 0);
    if (setup.Read(kGatewayUnit, 14, 125, regs) != 0) return Fail("no snapshot of the condensed map");
    for (int i = 0; i < 125; ++i) holding[14 + i] = static_cast<uint16_t>(regs[2 * i] << 8 | regs[2 * i + 1]);
    if (setup.Read(kGatewayUnit, 10, 10, regs) != 0) return Fail("no snapshot of slave id 1's entry");
    for (int i = 0; i < 4; ++i) holding[10 + i] = static_cast<uint16_t>(regs[2 * i] << 8 | regs[2 * i + 1]);
    setup.Close();  // the service takes four clients at most
    ReferenceServer reference(holding);
    if (!reference.Listening()) return Fail("the reference server cannot listen");

    std::printf("machine: %u x %s\n", std::thread::hardware_concurrency(), CpuModel().c_str());
    std::printf("condensed map of unit 254, fresh data, closed loop, %d rounds of %.1f s per server and line\n", kRounds,
                std::chrono::duration<double>(kRoundTime).count());
    std::printf("%-10s %5s %8s %10s %9s %9s %7s\n", "server", "regs", "clients", "reads/s", "p50_us", "p99_us", "errors");
    long errors = 0;
    Result lines[std::size(kLoads)][std::size(kClientCounts)][2];  // [load][clients][hartgwd, libmodbus]
    for (size_t l = 0; l < std::size(kLoads); ++l) {
        for (size_t k = 0; k < std::size(kClientCounts); ++k) {
            const int clients = kClientCounts[k];
            Samples samples[2];
            long rxTicks = 0;
            long txTicks = 0;
            for (int round = 0; round < kRounds; ++round) {
                const ThreadCpu before = ModbusThreadCpu(daemon.pid());
                RunRound(kServicePort, kLoads[l], clients, &samples[0]);
                const ThreadCpu after = ModbusThreadCpu(daemon.pid());
                rxTicks += after.rx - before.rx;
                txTicks += after.tx - before.tx;
                RunRound(kReferencePort, kLoads[l], clients, &samples[1]);
            }
            for (int target = 0; target < 2; ++target) {
                const Result r = Summarise(samples[target]);
                errors += r.errors;
                std::printf("%-10s %5u %8d %10.0f %9.1f %9.1f %7ld\n", target == 0 ? "hartgwd" : "libmodbus",
                            kLoads[l].count, clients, r.readsPerSecond, r.p50Us, r.p99Us, r.errors);
                lines[l][k][target] = r;
            }
            // Where the service's time goes: CPU per read of each Modbus thread.
            const double reads = static_cast<double>(samples[0].latencyNs.size());
            const double usPerTick = 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
            if (reads > 0)
                std::printf("%-10s %5s %8s   CPU per read: ModbusRx %.1f us, ModbusTx %.1f us\n", "", "", "",
                            static_cast<double>(rxTicks) * usPerTick / reads, static_cast<double>(txTicks) * usPerTick / reads);
        }
    }
    // One connection at least 0.85 x the reference, four at least 1.0 x; p99 under 0.5 ms.
    constexpr double kGoals[std::size(kClientCounts)] = {0.85, 1.0};
    for (size_t l = 0; l < std::size(kLoads); ++l) {
        for (size_t k = 0; k < std::size(kClientCounts); ++k) {
            const Result& ours = lines[l][k][0];
            const double reference = lines[l][k][1].readsPerSecond;
            std::printf("%d connection(s), %u registers: hartgwd %.2f x libmodbus (goal >= %.2f), p99 %.1f us (goal < 500)\n",
                        kClientCounts[k], kLoads[l].count, reference > 0 ? ours.readsPerSecond / reference : 0.0, kGoals[k],
                        ours.p99Us);
        }
    }
    std::fflush(stdout);
    const int stopped = daemon.Stop();
    if (stopped != 0) return Fail("hartgwd did not stop cleanly");
    if (errors != 0) {
        std::printf("wrong or missing answers: %ld\n", errors);
        return 1;
    }
    return 0;
}
