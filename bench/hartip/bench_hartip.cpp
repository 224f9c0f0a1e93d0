// bench_hartip: what a HART-IP host gets from the running service.
//
// With the service in the sandbox and 50 operational stand-in devices whose
// burst messages keep command 3 fresh, one host session on TCP and one on UDP
// read command 3 of the devices in turn through command 77; every answer
// comes from the database at once. Next to it, in the same run, in rounds
// interleaved with the reads and through the same client code, an echo
// server of this program's own on loopback answers messages of the same
// sizes: the floor the loopback and the client set. Then the service's
// resident memory with a full database (the access point and 249 devices).
//
// Every timed answer is checked against the stand-in's device model; any
// wrong answer makes the program exit 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "tests/support/daemon.h"
#include "tests/tools/nmsim/nmsim_process.h"
#include "tools/hipclient/hipclient.h"
#include "tools/nmsim/hart_device.h"

namespace {

using hipclient::Client;
using hipclient::EmbeddedReply;
using hipclient::Message;
using hipclient::PduReply;
using hipclient::Transport;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr uint16_t kHartIpPort = 5094;
constexpr uint16_t kEchoPort = 15094;
constexpr int kRateDevices = 50;
constexpr int kWarmUp = 2000;
constexpr int kRounds = 5;
constexpr int kPerRound = 4000;
constexpr uint8_t kDrInitiated = 33;
constexpr uint8_t kDrRunning = 34;

long g_errors = 0;

void Error(const std::string& what)
{
    if (++g_errors <= 10) std::fprintf(stderr, "bench_hartip: %s\n", what.c_str());
}

// ---- The host's view of a device ------------------------------------------

struct Device {
    uint8_t address[5];
    uint8_t card;
    uint8_t channel;
    int moteId;  // the stand-in's, from the device id it was built with
    Bytes read3;  // 77 wrapping command 3, to the gateway
};

bool SameDevice(const uint8_t* a, const uint8_t* b)
{
    return (a[0] & 0x3f) == (b[0] & 0x3f) && std::memcmp(a + 1, b + 1, 4) == 0;
}

Bytes GatewayPdu(const uint8_t gateway[5], uint8_t command, const uint8_t* data, size_t n)
{
    uint8_t pdu[300];
    return Bytes(pdu, pdu + hipclient::BuildLongFramePdu(pdu, sizeof pdu, gateway, command, data, n));
}

bool AskGateway(Client& c, const uint8_t gateway[5], uint8_t command, const Bytes& data, PduReply* outer, Message* m)
{
    const Bytes pdu = GatewayPdu(gateway, command, data.data(), data.size());
    return c.SendPdu(pdu.data(), pdu.size(), m) && hipclient::ParsePduReply(m->body, m->bodyLength, outer) &&
           outer->checkByteOk;
}

bool OpenSession(Client& c, Transport t)
{
    Message m{};
    uint32_t granted = 0;
    return c.Open(t, "127.0.0.1", kHartIpPort) && c.Initiate(600000, &m, &granted) && (m.type & 0x0f) == 1;
}

// The gateway by polling address 0, then its list of devices once it counts
// expected of them besides itself.
bool FindDevices(Client& c, int expected, std::chrono::seconds limit, uint8_t gateway[5], std::vector<Device>* out,
                 double* secondsToAll)
{
    const auto start = Clock::now();
    Message m{};
    PduReply outer{};
    uint8_t pdu[16];
    const size_t n = hipclient::BuildShortFramePdu(pdu, sizeof pdu, 0, 0, nullptr, 0);
    if (!c.SendPdu(pdu, n, &m) || !hipclient::ParsePduReply(m.body, m.bodyLength, &outer) || outer.responseCode != 0 ||
        !hipclient::AddressFromCommand0(outer.data, outer.dataLength, gateway)) {
        Error("no gateway identity");
        return false;
    }
    int detected = 0;
    const bool all = testsupport::WaitFor([&] {
        if (!AskGateway(c, gateway, 74, {}, &outer, &m) || outer.responseCode != 0 || outer.dataLength < 5) return false;
        detected = GetU16BE(outer.data + 3);
        return detected >= 1 + expected;
    }, limit);
    *secondsToAll = std::chrono::duration<double>(Clock::now() - start).count();
    if (!all) {
        Error("the gateway counts " + std::to_string(detected) + " devices, " + std::to_string(1 + expected) + " expected");
        return false;
    }
    for (int i = 1; out != nullptr && i <= expected; ++i) {
        if (!AskGateway(c, gateway, 84, {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}, &outer, &m) ||
            outer.responseCode != 0) {
            Error("no identity of device " + std::to_string(i));
            return false;
        }
        Device d{};
        hipclient::AddressFromCommand84(outer.data, outer.dataLength, d.address, &d.card, &d.channel);
        d.moteId = static_cast<int>(GetU24BE(d.address + 2) - 0x100000u);
        uint8_t inner[32];
        const size_t k = hipclient::BuildCommand77Data(inner, sizeof inner, d.card, d.channel, d.address, 3, nullptr, 0);
        d.read3 = GatewayPdu(gateway, 77, inner, k);
        out->push_back(d);
    }
    return true;
}

// ---- Checking an answer against the stand-in's model ------------------------

constexpr uint8_t kUnitsCelsius = 32;
constexpr uint8_t kUnitsMilliamps = 39;
constexpr uint8_t kUnitsDays = 53;
constexpr uint8_t kUnitsNotUsed = 250;

// The outer code of a reply, and whether it is the device's own fresh
// command 3 answer with the units and the loop current the model gives.
uint8_t CheckRead(const Message& m, const Device& d)
{
    PduReply outer{};
    EmbeddedReply level{};
    if (!hipclient::ParsePduReply(m.body, m.bodyLength, &outer) || !outer.checkByteOk) {
        Error("a reply that does not parse");
        return 0xff;
    }
    if (outer.responseCode != 0) return outer.responseCode;
    if (!hipclient::ParseCommand77Reply(outer.data, outer.dataLength, &level) || !SameDevice(level.address, d.address) ||
        level.command != 3 || level.responseCode != 0 || level.dataLength != 24) {
        Error("not the device's command 3 answer, mote " + std::to_string(d.moteId));
        return 0xff;
    }
    nmsim::HartDevice model = nmsim::MakeDevice(nmsim::DeviceRole::Wireless, d.moteId, 7);
    const bool battery = d.moteId % 3 != 0;  // every third stand-in device is line powered
    const uint8_t* p = level.data;
    const float current = GetFloatBE(p);
    const float pv = GetFloatBE(p + 5);
    const float span = model.upperRange - model.lowerRange;
    const bool ok = p[4] == model.pvUnits && p[9] == kUnitsCelsius && p[14] == kUnitsMilliamps &&
                    p[19] == (battery ? kUnitsDays : kUnitsNotUsed) && std::isnan(GetFloatBE(p + 20)) == !battery &&
                    std::fabs(pv - model.pvBase) <= model.pvSwing + 0.001f &&
                    std::fabs(current - (4.0f + 16.0f * (pv - model.lowerRange) / span)) < 0.001f;
    if (!ok) Error("command 3 data unlike the model's, mote " + std::to_string(d.moteId));
    return ok ? 0 : 0xff;
}

// Reads every device until each answers from the database at once.
bool MakeFresh(Client& c, const std::vector<Device>& devices)
{
    Message m{};
    for (const Device& d : devices) {
        const bool fresh = testsupport::WaitFor([&] {
            if (!c.SendPdu(d.read3.data(), d.read3.size(), &m)) return false;
            const uint8_t code = CheckRead(m, d);
            return code == 0;
        }, 60s);
        if (!fresh) {
            Error("device " + std::to_string(d.moteId) + " never answered from fresh data");
            return false;
        }
    }
    return true;
}

// ---- Timing -------------------------------------------------------------------

struct Figures {
    double perSecond = 0;
    double p50us = 0;
    double p99us = 0;
};

// Round trips of one kind, gathered over interleaved rounds so that a change
// in the machine's load hits every kind alike.
class Series {
public:
    template <typename Exchange>
    void Run(int count, Exchange exchange)
    {
        const auto start = Clock::now();
        for (int i = 0; i < count; ++i) {
            const auto t0 = Clock::now();
            exchange(next_++);
            ns_.push_back(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()));
        }
        seconds_ += std::chrono::duration<double>(Clock::now() - start).count();
    }
    Figures Result()
    {
        Figures f;
        if (ns_.empty()) return f;
        std::sort(ns_.begin(), ns_.end());
        f.perSecond = static_cast<double>(ns_.size()) / seconds_;
        f.p50us = static_cast<double>(ns_[ns_.size() / 2]) / 1000.0;
        f.p99us = static_cast<double>(ns_[ns_.size() * 99 / 100]) / 1000.0;
        return f;
    }
    void Reset()
    {
        ns_.clear();
        seconds_ = 0;
    }

private:
    std::vector<uint64_t> ns_;
    double seconds_ = 0;
    int next_ = 0;
};

// One read of the next device in turn, its answer checked.
auto GatewayRead(Client& c, const std::vector<Device>& devices)
{
    return [&c, &devices](int i) {
        Message m{};
        const Device& d = devices[static_cast<size_t>(i) % devices.size()];
        if (!c.SendPdu(d.read3.data(), d.read3.size(), &m)) {
            Error("no reply");
            return;
        }
        const uint8_t code = CheckRead(m, d);
        if (code == kDrInitiated || code == kDrRunning) Error("a read found stale data");
        else if (code != 0 && code != 0xff) Error("outer response code " + std::to_string(code));
    };
}

// One round trip with the echo server, through the same client code.
auto EchoRoundTrip(Client& c, const Bytes& pdu, size_t replySize)
{
    return [&c, &pdu, replySize](int) {
        Message m{};
        if (!c.SendPdu(pdu.data(), pdu.size(), &m) || m.bodyLength + 8 != replySize) Error("echo reply lost");
    };
}

// User and system time, in microseconds, from a /proc stat file: of a whole
// process, or of one thread.
double CpuUs(const std::string& statPath)
{
    std::ifstream in(statPath);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long ticks = 0;
    for (int k = 3; fields >> f && k <= 15; ++k) {
        if (k == 14 || k == 15) ticks += std::stoull(f);  // utime, stime
    }
    return static_cast<double>(ticks) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ProcessCpuUs(pid_t pid) { return CpuUs("/proc/" + std::to_string(pid) + "/stat"); }

// The echo server: answers each HART-IP message with a reply of the given
// size (the gateway's reply to the same request) carrying its sequence
// number, so the client side runs the same code as against the gateway.
class EchoServer {
public:
    EchoServer(Transport t, Bytes reply) : transport_(t), reply_(std::move(reply)) {}
    ~EchoServer()
    {
        running_ = false;
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
        if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (conn_ >= 0) close(conn_);
        if (fd_ >= 0) close(fd_);
    }
    bool Start()
    {
        const bool tcp = transport_ == Transport::Tcp;
        fd_ = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        const int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kEchoPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        if (tcp && listen(fd_, 1) != 0) return false;
        thread_ = std::thread([this, tcp] {
            tid_ = static_cast<pid_t>(syscall(SYS_gettid));
            tcp ? ServeTcp() : ServeUdp();
        });
        return true;
    }

    // The server thread's own CPU time so far.
    double CpuUsSoFar() const { return tid_ > 0 ? CpuUs("/proc/self/task/" + std::to_string(tid_) + "/stat") : 0; }

private:
    void ServeTcp()
    {
        conn_ = accept(fd_, nullptr, nullptr);
        if (conn_ < 0) return;
        const int one = 1;
        setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        uint8_t in[512];
        Bytes out = reply_;
        while (running_) {
            if (!ReadAll(in, 8)) return;
            const size_t length = GetU16BE(in + 6);
            if (length < 8 || length > sizeof in || !ReadAll(in + 8, length - 8)) return;
            std::memcpy(out.data() + 4, in + 4, 2);
            if (send(conn_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return;
        }
    }
    bool ReadAll(uint8_t* p, size_t n)
    {
        for (size_t got = 0; got < n;) {
            const ssize_t r = recv(conn_, p + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    void ServeUdp()
    {
        uint8_t in[512];
        Bytes out = reply_;
        while (running_) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 8) return;
            std::memcpy(out.data() + 4, in + 4, 2);
            sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
        }
    }

    Transport transport_;
    Bytes reply_;
    int fd_ = -1;
    int conn_ = -1;
    std::atomic<pid_t> tid_{0};
    std::atomic<bool> running_{true};
    std::thread thread_;
};


// The gateway's reply to the first device's read, as bytes on the wire.
Bytes WireReply(Client& c, const Device& d)
{
    Message m{};
    if (!c.SendPdu(d.read3.data(), d.read3.size(), &m)) return {};
    Bytes out(8 + m.bodyLength);
    hipclient::EncodeHeader(out.data(), m.type, m.id, m.status, m.sequence, static_cast<uint16_t>(out.size()));
    std::memcpy(out.data() + 8, m.body, m.bodyLength);
    return out;
}

// ---- Memory -------------------------------------------------------------------

long StatusKb(pid_t pid, const char* field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field) + 1));
    }
    return -1;
}

// A fresh box for the next run: no device file and mapping order to restore.
void ForgetDevices()
{
    for (const char* path : {"/usr/tolqlog/DEVICEINFOFILE", "/usr/tolqlog/AUTOMAPORDER"}) unlink(path);
}

void Print(const char* what, const Figures& f)
{
    std::printf("%-34s %9.0f /s   p50 %7.1f us   p99 %7.1f us\n", what, f.perSecond, f.p50us, f.p99us);
}

}  // namespace

int main()
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string model;
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; model.empty() && std::getline(cpuinfo, line);) {
        if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos) model = line.substr(line.find(':') + 2);
    }
    std::printf("machine: %u CPUs, %s\n", std::thread::hardware_concurrency(), model.c_str());

    // ---- 50 devices: reads per second ----
    {
        nmsimtest::NmsimProcess manager;
        if (!manager.Start({"--devices", std::to_string(kRateDevices), "--sub-devices", "0", "--first-join-ms", "300",
                            "--join-interval-ms", "50", "--burst-ms", "5000"},
                           "sandbox-admin-pw")) {
            std::fprintf(stderr, "bench_hartip: the stand-in manager did not start\n");
            return 1;
        }
        testsupport::Daemon daemon;
        Client tcp;
        if (!daemon.Start() || !testsupport::WaitFor([&] { return OpenSession(tcp, Transport::Tcp); }, 90s)) {
            std::fprintf(stderr, "bench_hartip: no HART-IP session\n");
            return 1;
        }
        uint8_t gateway[5];
        std::vector<Device> devices;
        double joined = 0;
        if (!FindDevices(tcp, kRateDevices, 180s, gateway, &devices, &joined) || !MakeFresh(tcp, devices)) return 1;
        std::printf("%d devices operational %.1f s after the first session\n", kRateDevices, joined);
        const long rss50 = StatusKb(daemon.pid(), "VmRSS:");

        Client udp;
        if (!OpenSession(udp, Transport::Udp)) {
            std::fprintf(stderr, "bench_hartip: no HART-IP session on UDP\n");
            return 1;
        }
        // The echo answers a message of the gateway's request size with one
        // of its reply size.
        const Bytes& pdu = devices[0].read3;
        const Bytes reply = WireReply(tcp, devices[0]);
        EchoServer echoTcp(Transport::Tcp, reply);
        EchoServer echoUdp(Transport::Udp, reply);
        Client echoTcpClient;
        Client echoUdpClient;
        if (reply.empty() || !echoTcp.Start() || !echoUdp.Start() || !echoTcpClient.Open(Transport::Tcp, "127.0.0.1", kEchoPort) ||
            !echoUdpClient.Open(Transport::Udp, "127.0.0.1", kEchoPort)) {
            std::fprintf(stderr, "bench_hartip: echo server not reachable\n");
            return 1;
        }
        std::printf("messages: request %zu bytes, reply %zu bytes; %d rounds of %d round trips of each kind, "
                    "interleaved, after %d of each to warm up\n",
                    8 + pdu.size(), reply.size(), kRounds, kPerRound, kWarmUp);
        Series gwTcp;
        Series gwUdp;
        Series echoTcpTimes;
        Series echoUdpTimes;
        const auto readTcp = GatewayRead(tcp, devices);
        const auto readUdp = GatewayRead(udp, devices);
        const auto echoTcpOne = EchoRoundTrip(echoTcpClient, pdu, reply.size());
        const auto echoUdpOne = EchoRoundTrip(echoUdpClient, pdu, reply.size());
        gwTcp.Run(kWarmUp, readTcp);
        gwUdp.Run(kWarmUp, readUdp);
        echoTcpTimes.Run(kWarmUp, echoTcpOne);
        echoUdpTimes.Run(kWarmUp, echoUdpOne);
        for (Series* s : {&gwTcp, &gwUdp, &echoTcpTimes, &echoUdpTimes}) s->Reset();
        double gatewayCpuUs = 0;
        const double echoCpu0 = echoTcp.CpuUsSoFar() + echoUdp.CpuUsSoFar();
        for (int round = 0; round < kRounds; ++round) {
            const double cpu = ProcessCpuUs(daemon.pid());
            gwTcp.Run(kPerRound, readTcp);
            gwUdp.Run(kPerRound, readUdp);
            gatewayCpuUs += ProcessCpuUs(daemon.pid()) - cpu;
            echoTcpTimes.Run(kPerRound, echoTcpOne);
            echoUdpTimes.Run(kPerRound, echoUdpOne);
        }
        const double echoCpuUs = echoTcp.CpuUsSoFar() + echoUdp.CpuUsSoFar() - echoCpu0;
        const Figures tcpFigures = gwTcp.Result();
        const Figures udpFigures = gwUdp.Result();
        const Figures echoTcpFigures = echoTcpTimes.Result();
        const Figures echoUdpFigures = echoUdpTimes.Result();
        Print("gateway, 77-wrapped command 3, TCP", tcpFigures);
        Print("echo, same sizes, TCP", echoTcpFigures);
        Print("gateway, 77-wrapped command 3, UDP", udpFigures);
        Print("echo, same sizes, UDP", echoUdpFigures);
        std::printf("gateway / echo rate: TCP %.2f, UDP %.2f (goal >= 0.70); gateway p99: TCP %.1f us, UDP %.1f us (goal < 500)\n",
                    tcpFigures.perSecond / echoTcpFigures.perSecond, udpFigures.perSecond / echoUdpFigures.perSecond,
                    tcpFigures.p99us, udpFigures.p99us);
        std::printf("CPU time per round trip: service (all its threads) %.1f us, echo server %.1f us\n",
                    gatewayCpuUs / (2.0 * kRounds * kPerRound), echoCpuUs / (2.0 * kRounds * kPerRound));
        std::printf("service RSS with %d devices: VmRSS %ld kB, VmHWM %ld kB\n", kRateDevices, rss50,
                    StatusKb(daemon.pid(), "VmHWM:"));
        Message m{};
        tcp.Close(&m);
        udp.Close(&m);
        if (daemon.Stop() != 0) Error("the service did not stop cleanly");
        std::printf("\n");  // the service ends its own last line on our output without one
        manager.Stop();
    }

    // ---- A full database: the access point, 247 devices, an adapter and one
    // sub-device (249 device records); the stand-in allows 249 motes. ----
    {
        ForgetDevices();
        nmsimtest::NmsimProcess manager;
        if (!manager.Start({"--devices", "0", "--sub-devices", "1", "--first-join-ms", "300", "--join-interval-ms", "40",
                            "--burst-ms", "10000"},
                           "sandbox-admin-pw")) {
            std::fprintf(stderr, "bench_hartip: the stand-in manager did not start\n");
            return 1;
        }
        testsupport::Daemon daemon;
        Client tcp;
        if (!daemon.Start() || !testsupport::WaitFor([&] { return OpenSession(tcp, Transport::Tcp); }, 90s)) {
            std::fprintf(stderr, "bench_hartip: no HART-IP session\n");
            return 1;
        }
        // The service drains its notification ring of 200 only once its
        // threads run, some seconds after it has reset the network: the
        // other 247 devices join after that.
        if (manager.Control("add-motes 247") != "OK") Error("the stand-in took no more motes");
        uint8_t gateway[5];
        double joined = 0;
        if (FindDevices(tcp, 249, 300s, gateway, nullptr, &joined)) {
            std::printf("249 devices operational %.1f s after the first session\n", joined);
            std::printf("service RSS with 250 database records (access point + 249 devices): VmRSS %ld kB, VmHWM %ld kB\n",
                        StatusKb(daemon.pid(), "VmRSS:"), StatusKb(daemon.pid(), "VmHWM:"));
        }
        Message m{};
        tcp.Close(&m);
        if (daemon.Stop() != 0) Error("the service did not stop cleanly");
        std::printf("\n");
    }

    if (g_errors > 0) {
        std::printf("errors: %ld\n", g_errors);
        return 1;
    }
    std::printf("errors: 0\n");
    return 0;
}
