// The soak: the real service (the sanitizer build) in the sandbox against the
// stand-in manager with a full network of 249 devices, while the fault rounds
// of kFaultRounds run one after another, again and again, for the minutes
// given and each at least once. Modbus and HART-IP pollers keep asking all the time. At the end it
// checks, and prints as one table: the service alive and answering; resident
// memory and open descriptors flat after the first rounds; every buffer pool
// back to its idle count; every device operational again; every request
// answered or failed exactly once on both sides (the soak's clients and the
// stand-in manager); no sanitizer report; SIGHUP ending the service with
// status 0 within seconds in the middle of a fault round, with the time each
// step of its shutdown was reached.
//
//   soak MINUTES OUTPUT-DIR     (run by scripts/soak, inside the sandbox)
//
// The service's standard output and error go to OUTPUT-DIR/service.out; the
// sanitizers of both programs write their reports to OUTPUT-DIR/sanitizer.*
// (scripts/soak sets their log_path). The pool counts come from the program
// log: SIGUSR1 asks the service for its "Pool counts:" line.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/soak/soak_clients.h"
#include "tests/support/daemon.h"
#include "tests/support/files.h"
#include "tests/tools/nmsim/nmsim_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using soak::HartIpHost;
using soak::HartIpTarget;
using soak::ModbusClient;
using soak::Tally;

constexpr const char* kPassword = "sandbox-admin-pw";
constexpr int kDevices = 249;             // motes besides the access point
// The stand-in's motes join this far apart, at the start and after a reset;
// at the start one joins with the network and the others once the service
// runs, as on a site whose gateway is up before its devices.
constexpr int kJoinIntervalMs = 10;
constexpr auto kFirstOperationalLimit = 600s;
constexpr int kModbusClientLimit = 4;
constexpr int kModbusAnswerMs = 5000;
constexpr int kStartUpAnswerMs = 120000;
constexpr int kHartIpSessionLimit = 10;
constexpr auto kModbusIdleClose = 120s;   // the server's idle deadline
// The Tx stack holds a request whose answer was lost for 300 s at most.
constexpr auto kSettleLimit = 330s;
// The shutdown pauses 3 s, waits for every thread's pass, gives the manager
// link 3 s after its log-out, and the leak check runs before the exit.
constexpr auto kShutdownLimit = 15s;
// Devices of the IO schedule upload in flight at the SIGHUP: with late
// answers it would run for minutes.
constexpr int kShutdownUploadDevices = 20;
// Memory may grow this much after the first rounds (caches, the sanitizer's
// bookkeeping); a leak of every request grows far past it.
constexpr double kRssGrowth = 0.15;
constexpr long kRssSlackKb = 16 * 1024;
constexpr int kFirstRounds = 4;           // memory and descriptors are measured after these
constexpr size_t kHartIpTargets = 20;     // devices the HART-IP host reads in turn
constexpr int kDrRetries = 60;
constexpr int kDrPauseMs = 250;

std::string Now()
{
    char text[32];
    const time_t t = time(nullptr);
    strftime(text, sizeof text, "%H:%M:%S", gmtime(&t));
    return text;
}

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...)
{
    // One write, so the pollers' lines never break into the main thread's.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::printf("[%s] %s\n", Now().c_str(), text);
    std::fflush(stdout);
}

bool Sleep(std::chrono::milliseconds d, const std::atomic<bool>* stop = nullptr)
{
    for (const auto end = Clock::now() + d; Clock::now() < end;) {
        if (stop != nullptr && stop->load()) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(50ms, end - Clock::now()));
    }
    return true;
}

long StatusField(pid_t pid, const char* name)
{
    std::istringstream lines(testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + std::strlen(name));
    return -1;
}

int OpenDescriptors(pid_t pid)
{
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return -1;
    int n = 0;
    while (const dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
    return n;
}

struct Sample {
    std::string after;
    long rssKb;
    int fds;
};

// One "Pool counts:" line: in use and size of the four pools.
struct PoolCounts {
    bool valid = false;
    std::array<long, 4> inUse{};
    std::array<long, 4> size{};
};
constexpr const char* kPoolNames[4] = {"WiHartRequest", "WiHartResponse", "ModbusRequest", "HartIpMsg"};

PoolCounts ParsePoolCounts(const std::string& line)
{
    PoolCounts c;
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        at = line.find(kPoolNames[i], at);
        if (at == std::string::npos) return c;
        at += std::strlen(kPoolNames[i]);
        if (std::sscanf(line.c_str() + at, " %ld/%ld", &c.inUse[i], &c.size[i]) != 2) return c;
    }
    c.valid = true;
    return c;
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The web interface's stand-in (tools/wbmsim): its output and exit status.
struct WebRun {
    std::string out;
    int status = -1;
};
WebRun Wbm(std::vector<std::string> args)
{
    args.insert(args.begin(), std::string(getenv("HARTGW_BUILD_DIR")) + "/tools/wbmsim/wbmsim");
    WebRun r;
    r.out = testsupport::RunCapture(args, &r.status);
    return r;
}

// One device as the web interface reads the device file.
struct DeviceFileRecord {
    std::string status;  // "0" connected
    std::string tag;     // the long tag, its padding dropped
};

// The device file: MAC to its record. The soak's tags hold no spaces.
std::map<std::string, DeviceFileRecord> DeviceFile()
{
    std::map<std::string, DeviceFileRecord> out;
    std::istringstream lines(Wbm({"devices"}).out);
    for (std::string line; std::getline(lines, line);) {
        std::string mac;
        DeviceFileRecord r;
        std::istringstream words(line);
        for (std::string w; words >> w;) {
            if (w.rfind("mac=", 0) == 0) mac = w.substr(4);
            if (w.rfind("status=", 0) == 0) r.status = w.substr(7);
            if (w.rfind("tag=", 0) == 0) r.tag = w.substr(4);
        }
        if (!mac.empty()) out[mac] = r;
    }
    return out;
}

std::map<std::string, std::string> DeviceFileStatus()
{
    std::map<std::string, std::string> out;
    for (const auto& [mac, r] : DeviceFile()) out[mac] = r.status;
    return out;
}

int ConnectedInDeviceFile()
{
    int n = 0;
    for (const auto& [mac, status] : DeviceFileStatus()) n += status == "0";
    return n;
}

class Soak {
public:
    Soak(int minutes, std::string out) : minutes_(minutes), out_(std::move(out)) {}
    int Run();

    // ---- fault rounds (see kFaultRounds) ----
    bool ManagerReset(std::string* note);
    bool StreamDropped(std::string* note);
    bool LoginsRefused(std::string* note);
    bool AnswersDelayed(std::string* note);
    bool AnswersLost(std::string* note);
    bool MotesDownAndBack(std::string* note);
    bool FiftyJoinAtOnce(std::string* note);
    bool ModbusAtTheLimit(std::string* note);
    bool ModbusBadFrames(std::string* note);
    bool HartIpAtTheLimit(std::string* note);
    bool HartIpDroppedInFlight(std::string* note);
    bool HartIpMalformed(std::string* note);
    bool WebCommands(std::string* note);
    bool RequestFiles(std::string* note);
    bool IoScheduleWhileRejoining(std::string* note);

private:
    bool Start();
    std::string Control(const std::string& line) { return manager_.Control(line); }
    bool StreamConnected() { return Control("status").find("stream=connected") != std::string::npos; }
    bool WaitStream(std::chrono::seconds limit);
    int AllOperationalAtManager();  // motes operational at the stand-in
    bool OperationalAtManager(int moteId);
    bool Alive();
    PoolCounts AskPoolCounts();
    void StartModbusPoller();
    void StartHartIpPoller();
    void StopPollers();
    void ModbusPoller();
    void HartIpPoller();
    void TakeSample(const std::string& after);
    bool Settle(std::string* note);
    void ManagerSide();
    void Table();
    void Check(const std::string& what, bool ok, const std::string& figures);

    int minutes_;
    std::string out_;
    nmsimtest::NmsimProcess manager_;
    testsupport::Daemon daemon_;
    pid_t servicePid_ = -1;

    Tally modbus_;
    Tally hartip_;
    Tally web_;
    std::atomic<bool> stopPollers_{false};
    std::thread modbusPoller_;
    std::thread hartipPoller_;
    std::atomic<bool> modbusPollerConnected_{false};
    std::atomic<bool> hartipPollerOpen_{false};
    std::atomic<int> liveCount_{-1};     // register 9999 of the condensed map
    std::atomic<long> lastLiveAnswer_{0};
    std::atomic<long> hartipGatewayAnswers_{0};

    uint8_t gateway_[5] = {};
    std::vector<HartIpTarget> targets_;
    std::unique_ptr<ModbusClient> idle_;
    Clock::time_point idleSince_{};
    int nextMote_ = 2;
    int ioScheduleRuns_ = 0;

    std::vector<Sample> samples_;
    PoolCounts idlePools_;
    PoolCounts finalPools_;
    struct RoundResult {
        std::string name;
        int runs = 0;
        int failures = 0;
        std::string lastNote;
    };
    std::vector<RoundResult> rounds_;
    struct Row {
        std::string what;
        bool ok;
        std::string figures;
    };
    std::vector<Row> rows_;
    bool allOk_ = true;
    // The stand-in's side of the manager requests.
    long mgrSent_ = 0, mgrAnswered_ = 0, mgrDropped_ = 0, mgrLost_ = 0, mgrNotDelivered_ = 0, mgrRefused_ = 0;
    long mgrTwice_ = 0, mgrOpen_ = 0;
};

// ---- The table of fault rounds -----------------------------------------------------
//
// Each runs its fault, lets the service meet it for a while, and undoes it;
// false with a note when the service did not behave. The pollers run all the
// time in between.
struct FaultRound {
    const char* name;
    bool (Soak::*run)(std::string* note);
};

constexpr FaultRound kFaultRounds[] = {
    {"answers delayed by seconds", &Soak::AnswersDelayed},
    {"answers lost", &Soak::AnswersLost},
    {"manager reset", &Soak::ManagerReset},
    {"Modbus clients at the limit", &Soak::ModbusAtTheLimit},
    {"HART-IP sessions at the limit", &Soak::HartIpAtTheLimit},
    {"motes down and back", &Soak::MotesDownAndBack},
    {"Modbus bad and half frames", &Soak::ModbusBadFrames},
    {"HART-IP sessions dropped in flight", &Soak::HartIpDroppedInFlight},
    {"stream dropped", &Soak::StreamDropped},
    {"HART-IP malformed PDUs", &Soak::HartIpMalformed},
    {"50 motes join at once", &Soak::FiftyJoinAtOnce},
    {"IO schedule while devices rejoin", &Soak::IoScheduleWhileRejoining},
    {"web-interface commands", &Soak::WebCommands},
    {"request files", &Soak::RequestFiles},
    {"log-ins refused for a minute", &Soak::LoginsRefused},
};

// ---- Start and the pollers ---------------------------------------------------------

bool Soak::Start()
{
    const std::string config =
        testsupport::ReadFile(testsupport::SourceFile("tests/fixtures/sandbox/currentConfiguration.xml"));
    if (config.empty()) return false;
    testsupport::WriteFile("/var/www/XML/currentConfiguration.xml", config);
    if (!manager_.Start({"--devices", "1", "--sub-devices", "0", "--first-join-ms", "0",
                         "--join-interval-ms", std::to_string(kJoinIntervalMs), "--burst-ms", "20000", "--health-ms",
                         "30000"},
                        kPassword)) {
        Say("the stand-in manager did not start");
        return false;
    }
    // The service's own output goes to its file, the soak's stays on the terminal.
    const int saved[2] = {dup(STDOUT_FILENO), dup(STDERR_FILENO)};
    const int file = open((out_ + "/service.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) return false;
    std::fflush(nullptr);
    dup2(file, STDOUT_FILENO);
    dup2(file, STDERR_FILENO);
    const bool started = daemon_.Start();
    dup2(saved[0], STDOUT_FILENO);
    dup2(saved[1], STDERR_FILENO);
    close(saved[0]);
    close(saved[1]);
    close(file);
    servicePid_ = daemon_.pid();
    if (!started) Say("the service did not start");
    return started;
}

void Soak::ModbusPoller()
{
    ModbusClient c(modbus_);
    int device = 1;
    long pass = 0;
    // The service opens its port during its start-up but serves it only once
    // its threads run: until the first answer a request may wait that long.
    bool served = false;
    while (!stopPollers_) {
        if (!c.Connected() && !c.Connect()) {
            modbusPollerConnected_ = false;
            Sleep(500ms, &stopPollers_);
            continue;
        }
        modbusPollerConnected_ = true;
        std::vector<uint16_t> r;
        const long bothBefore = modbus_.both;
        if (!c.Read(soak::kGatewayUnit, 9996, 4, &r, served ? kModbusAnswerMs : kStartUpAnswerMs)) {
            Say("Modbus poller: the live count unanswered");
        } else {
            served = true;
            if (r.size() == 4) {
                liveCount_ = r[3];
                ++lastLiveAnswer_;
            }
        }
        // A device's entry once a second: answered with an exception while its data are stale.
        if (served && ++pass % 5 == 0) {
            if (!c.Read(soak::kGatewayUnit, static_cast<uint16_t>(device * 10), 10))
                Say("Modbus poller: device %d's entry unanswered", device);
            device = device % kDevices + 1;
        }
        if (modbus_.both != bothBefore) Say("Modbus poller: a reply to a request given up");
        Sleep(200ms, &stopPollers_);
    }
    modbusPollerConnected_ = false;
}

void Soak::HartIpPoller()
{
    HartIpHost host(hartip_);
    size_t next = 0;
    int failures = 0;
    while (!stopPollers_) {
        if (!host.IsOpen() || failures >= 2) {
            hartipPollerOpen_ = false;
            host.Drop();
            failures = 0;
            if (!host.Open()) {
                Sleep(1s, &stopPollers_);
                continue;
            }
        }
        hartipPollerOpen_ = true;
        uint8_t pdu[64];
        hipclient::Message m{};
        size_t n = hipclient::BuildShortFramePdu(pdu, sizeof pdu, 0, 0, nullptr, 0);
        if (host.Ask(pdu, n, &m)) {
            ++hartipGatewayAnswers_;
            failures = 0;
        } else {
            ++failures;
        }
        if (!targets_.empty()) {
            const HartIpTarget& t = targets_[next++ % targets_.size()];
            n = soak::TargetPdu(pdu, sizeof pdu, gateway_, t, 1);
            if (!host.AskUntilAnswered(pdu, n, &m, kDrRetries, kDrPauseMs)) ++failures;
        }
        Sleep(300ms, &stopPollers_);
    }
    if (host.IsOpen()) host.CloseSession();
    hartipPollerOpen_ = false;
}

void Soak::StartModbusPoller()
{
    modbusPoller_ = std::thread([this] { ModbusPoller(); });
}

// Once the targets are known: the poller reads them without a lock.
void Soak::StartHartIpPoller()
{
    hartipPoller_ = std::thread([this] { HartIpPoller(); });
}

void Soak::StopPollers()
{
    stopPollers_ = true;
    if (modbusPoller_.joinable()) modbusPoller_.join();
    if (hartipPoller_.joinable()) hartipPoller_.join();
}

bool Soak::Alive()
{
    return servicePid_ > 0 && waitpid(servicePid_, nullptr, WNOHANG) == 0;
}

bool Soak::WaitStream(std::chrono::seconds limit)
{
    return testsupport::WaitFor([&] { return StreamConnected(); }, limit);
}

int Soak::AllOperationalAtManager()
{
    const std::string list = Control("list");
    return static_cast<int>(Count(list, ":Operational")) - 1;  // the access point is listed too
}

bool Soak::OperationalAtManager(int moteId)
{
    const std::string list = Control("list");
    const std::string entry = " " + std::to_string(moteId) + ":";
    const size_t at = list.find(entry);
    if (at == std::string::npos) return false;
    const size_t end = list.find(' ', at + 1);
    const std::string word = list.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    return word.size() > 12 && word.compare(word.size() - 12, 12, ":Operational") == 0;
}

PoolCounts Soak::AskPoolCounts()
{
    const std::string before = testsupport::ReadFile(testsupport::kProgramLog);
    const size_t seen = Count(before, "Pool counts:");
    if (!Alive() || kill(servicePid_, SIGUSR1) != 0) return {};
    PoolCounts c;
    testsupport::WaitFor([&] {
        const std::string log = testsupport::ReadFile(testsupport::kProgramLog);
        const size_t n = Count(log, "Pool counts:");
        if (n == seen && log.size() >= before.size()) return false;  // a rolled log starts again smaller
        const size_t at = log.rfind("Pool counts:");
        if (at == std::string::npos) return false;
        c = ParsePoolCounts(log.substr(at, log.find('\n', at) - at));
        return c.valid;
    }, 5s);
    return c;
}

void Soak::TakeSample(const std::string& after)
{
    samples_.push_back(Sample{after, StatusField(servicePid_, "VmRSS:"), OpenDescriptors(servicePid_)});
}

// ---- Fault rounds ---------------------------------------------------------------

bool Soak::ManagerReset(std::string* note)
{
    if (Control("manager-reset") != "OK") return *note = "manager-reset refused", false;
    if (!WaitStream(120s)) return *note = "no stream again within 120 s", false;
    Sleep(5s);
    *note = "stream again";
    return true;
}

bool Soak::StreamDropped(std::string* note)
{
    Control("drop-stream");
    if (!WaitStream(120s)) return *note = "no stream again within 120 s", false;
    Sleep(5s);
    *note = "stream again";
    return true;
}

bool Soak::LoginsRefused(std::string* note)
{
    Control("refuse-logins on");
    Control("invalidate-tokens");
    Control("drop-stream");
    Sleep(60s);
    const bool stillAlive = Alive();
    Control("refuse-logins off");
    if (!stillAlive) return *note = "the service ended while refused", false;
    if (!WaitStream(180s)) return *note = "no stream within 180 s of log-ins allowed again", false;
    *note = "logged in again";
    return true;
}

bool Soak::AnswersDelayed(std::string* note)
{
    Control("delay-answers 4000");
    Sleep(15s);
    Control("delay-answers 0");
    Sleep(5s);
    *note = "4 s for 15 s";
    return true;
}

bool Soak::AnswersLost(std::string* note)
{
    // Burst data keep the devices' values fresh, so little is asked of a
    // steady network: five motes rejoin to have their handshakes in flight.
    const size_t before = Count(manager_.Log(), "\tanswer dropped\t");
    Control("drop-answers 20");
    for (int k = 0; k < 5; ++k) {
        const std::string id = std::to_string(200 + (nextMote_ + k) % 50);
        Control("mote-down " + id);
        Control("mote-up " + id);
    }
    Sleep(10s);
    Control("drop-answers off");
    const size_t dropped = Count(manager_.Log(), "\tanswer dropped\t") - before;
    *note = std::to_string(dropped) + " answers lost";
    return true;
}

bool Soak::MotesDownAndBack(std::string* note)
{
    std::vector<int> ids;
    for (int k = 0; k < 5; ++k) {
        ids.push_back(nextMote_);
        nextMote_ = nextMote_ >= kDevices + 1 ? 2 : nextMote_ + 1;
    }
    for (int id : ids) Control("mote-down " + std::to_string(id));
    Sleep(8s);
    for (int id : ids) Control("mote-up " + std::to_string(id));
    *note = "motes " + std::to_string(ids.front()) + ".." + std::to_string(ids.back());
    return true;
}

bool Soak::FiftyJoinAtOnce(std::string* note)
{
    constexpr int kFirst = 100;
    constexpr int kJoining = 50;
    // From a whole network, after what the round before did to it.
    if (!testsupport::WaitFor([&] { return liveCount_ == kDevices; }, 180s))
        return *note = "the network was not whole within 180 s: live " + std::to_string(liveCount_.load()), false;
    for (int id = kFirst; id < kFirst + kJoining; ++id) Control("mote-down " + std::to_string(id));
    // The service sees them go before they come back.
    const bool gone = testsupport::WaitFor([&] { return liveCount_ <= kDevices - kJoining; }, 30s);
    const int low = liveCount_;
    for (int id = kFirst; id < kFirst + kJoining; ++id) Control("mote-up " + std::to_string(id));
    const auto start = Clock::now();
    const bool back = testsupport::WaitFor([&] {
        return liveCount_ == kDevices && AllOperationalAtManager() == kDevices;
    }, 180s);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    *note = "live " + std::to_string(low) + (gone ? "" : " (not all seen gone)") + ", then " +
            (back ? "all 249 again after " + std::to_string(secs) + " s"
                  : std::to_string(liveCount_.load()) + " after 180 s");
    return gone && back;
}

bool Soak::ModbusAtTheLimit(std::string* note)
{
    int held = modbusPollerConnected_ ? 1 : 0;
    if (idle_ && idle_->Connected() && !idle_->ClosedByServer(0)) ++held;
    std::vector<std::unique_ptr<ModbusClient>> extra;
    int refused = 0;
    for (int k = 0; k < kModbusClientLimit + 1 - held; ++k) {
        auto c = std::make_unique<ModbusClient>(modbus_);
        if (!c->Connect()) return *note = "connect failed", false;
        if (c->ClosedByServer(500)) {
            ++refused;
            ++modbus_.refused;
            continue;
        }
        if (!c->Read(soak::kGatewayUnit, 9996, 4)) return *note = "client " + std::to_string(held + k + 1) + " not served", false;
        extra.push_back(std::move(c));
    }
    const int served = held + static_cast<int>(extra.size());
    *note = std::to_string(served) + " served, " + std::to_string(refused) + " refused";
    return served == kModbusClientLimit && refused == 1;
}

bool Soak::ModbusBadFrames(std::string* note)
{
    // Each bad frame on a connection of its own; the server may close it.
    const std::vector<std::vector<uint8_t>> bad = {
        {0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01, 0x03, 0x00, 0x00, 0x00, 0x01},  // length field below 6
        {0x00, 0x02, 0x12, 0x34, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x01},  // not the Modbus protocol id
        {0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0xFE, 0x2B},                          // unknown function code
        {0x00, 0x04, 0x00, 0x00, 0x00, 0x06, 0xFE, 0x03, 0x27},                    // half a frame, then gone
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    };
    for (const auto& frame : bad) {
        ModbusClient c(modbus_);
        if (!c.Connect()) return *note = "connect failed", false;
        c.SendRaw(frame.data(), frame.size());
        c.ClosedByServer(300);
    }
    // A frame in two halves, 300 ms apart, is one request.
    ModbusClient split(modbus_);
    if (!split.Connect()) return *note = "connect failed", false;
    const uint8_t whole[12] = {0x55, 0x01, 0x00, 0x00, 0x00, 0x06, 0xFE, 0x03, 0x27, 0x0C, 0x00, 0x04};
    split.SendRaw(whole, 5);
    Sleep(300ms);
    split.SendRaw(whole + 5, sizeof whole - 5);
    uint8_t reply[32];
    pollfd p{.fd = split.Socket(), .events = POLLIN, .revents = 0};
    const bool answered = poll(&p, 1, 5000) == 1 && recv(split.Socket(), reply, sizeof reply, 0) >= 9 &&
                          reply[0] == 0x55 && reply[1] == 0x01;
    // And a new client is served afterwards.
    ModbusClient after(modbus_);
    const bool served = after.Connect() && after.Read(soak::kGatewayUnit, 9996, 4);
    *note = std::string("split frame ") + (answered ? "answered" : "NOT answered") + ", next client " +
            (served ? "served" : "NOT served");
    return answered && served;
}

bool Soak::HartIpAtTheLimit(std::string* note)
{
    // The ports are closed while the gateway is not operational (after a reset).
    if (!testsupport::WaitFor([&] { return hartipPollerOpen_.load(); }, 120s))
        return *note = "no HART-IP session within 120 s", false;
    std::vector<std::unique_ptr<HartIpHost>> hosts;
    int refusedStatus = -1;
    const int held = hartipPollerOpen_ ? 1 : 0;
    for (int k = 0; k < kHartIpSessionLimit + 1 - held; ++k) {
        auto h = std::make_unique<HartIpHost>(hartip_);
        if (h->Open(k % 3 == 2 ? hipclient::Transport::Udp : hipclient::Transport::Tcp)) {
            hosts.push_back(std::move(h));
        } else {
            refusedStatus = h->OpenStatus();
            break;
        }
    }
    const int accepted = held + static_cast<int>(hosts.size());
    if (refusedStatus == 15) ++hartip_.refused;
    // Half close their sessions, half just go.
    for (size_t k = 0; k < hosts.size(); ++k) {
        if (k % 2 == 0) hosts[k]->CloseSession();
        else hosts[k]->Drop();
    }
    *note = std::to_string(accepted) + " sessions, the next refused with status " + std::to_string(refusedStatus);
    return accepted == kHartIpSessionLimit && refusedStatus == 15;
}

bool Soak::HartIpDroppedInFlight(std::string* note)
{
    if (targets_.empty()) return *note = "no targets", false;
    int dropped = 0;
    for (int k = 0; k < 4; ++k) {
        HartIpHost h(hartip_);
        if (!h.Open(k == 3 ? hipclient::Transport::Udp : hipclient::Transport::Tcp)) continue;
        uint8_t pdu[64];
        hipclient::Message m{};
        const HartIpTarget& t = targets_[static_cast<size_t>(k * 37) % targets_.size()];
        const size_t n = soak::TargetPdu(pdu, sizeof pdu, gateway_, t, 1);
        h.Ask(pdu, n, &m);             // the delayed response starts
        h.SendOnly(pdu, n);            // and one more goes out unanswered
        Sleep(50ms);
        h.Drop();
        ++dropped;
    }
    *note = std::to_string(dropped) + " sessions dropped";
    return dropped == 4;
}

bool Soak::HartIpMalformed(std::string* note)
{
    HartIpHost h(hartip_);
    if (!h.Open()) return *note = "no session", false;
    hipclient::Client& c = h.client();
    auto raw = [&](uint8_t version, uint8_t id, uint16_t lengthField, const std::vector<uint8_t>& body) {
        uint8_t b[64];
        const uint16_t seq = c.nextSequence();
        c.SetNextSequence(static_cast<uint16_t>(seq + 1));
        hipclient::EncodeHeader(b, 0, id, 0, seq, lengthField);
        b[0] = version;
        std::copy(body.begin(), body.end(), b + hipclient::kHeaderSize);
        h.SendRawMessage(b, hipclient::kHeaderSize + body.size());
    };
    // PDUs that parse wrong: a bad check byte (answered with 0x88), cut
    // short, a command 77 whose inner byte count runs past its data.
    uint8_t pdu[64];
    size_t n = hipclient::BuildLongFramePdu(pdu, sizeof pdu, gateway_, 0, nullptr, 0);
    pdu[n - 1] ^= 0x5A;
    hipclient::Message m{};
    int answered = 0;
    answered += h.Ask(pdu, n, &m, 2000);
    answered += h.Ask(pdu, 4, &m, 2000);
    const uint8_t inner[] = {0, 0, 5, 0x82, 1, 2, 3, 4, 5, 1, 200};
    n = hipclient::BuildLongFramePdu(pdu, sizeof pdu, gateway_, 77, inner, sizeof inner);
    answered += h.Ask(pdu, n, &m, 2000);
    // Headers the gateway drops: another version, no such message id.
    raw(2, hipclient::kTokenPassingPdu, 8, {});
    raw(1, 9, 8, {});
    // The session still serves a good request.
    n = hipclient::BuildShortFramePdu(pdu, sizeof pdu, 0, 0, nullptr, 0);
    const bool good = h.Ask(pdu, n, &m);
    // A length field that lies last: on TCP it swallows what follows.
    raw(1, hipclient::kTokenPassingPdu, 40, {0x82, 0x00});
    h.Drop();
    HartIpHost again(hartip_);
    const bool next = again.Open() && again.Ask(pdu, n, &m);
    again.CloseSession();
    *note = std::to_string(answered) + " of 3 bad PDUs answered, then a good request " + (good ? "answered" : "NOT answered") +
            ", a new session " + (next ? "served" : "NOT served");
    return answered >= 1 && good && next;
}

// One socket command as the web interface sends it; counted once as answered
// (one reply line naming a result) or failed.
bool WebRequest(Tally& t, const std::string& request, std::string* reply)
{
    ++t.sent;
    const WebRun r = Wbm({"send", request});
    *reply = r.out;
    while (!reply->empty() && reply->back() == '\n') reply->pop_back();
    const bool answered = r.status == 0 && reply->find(":Result=") != std::string::npos && reply->find('\n') == std::string::npos;
    ++(answered ? t.answered : t.failed);
    return answered;
}

bool Soak::WebCommands(std::string* note)
{
    struct Case {
        const char* request;
        const char* reply;
    };
    // The gateway keeps polling address 0 and the watchdog on: the soak's
    // own clients rely on both.
    constexpr Case kCases[] = {
        {"ToggleDebugging:section=3,action=Enable|", "ToggleDebugging:Result=Success"},
        {"ToggleDebugging:section=3,action=Disable|", "ToggleDebugging:Result=Success"},
        {"GwPollAddress:address=0|", "GwPollAddress:Result=Success"},
        {"NetworkMgrWatchdog:enabled=true|", "NetworkMgrWatchdog:Result=Success"},
        {"ConfigFileExport:a=b|", "ConfigFileExport:Result=Success"},
        {"ConfigFileExport|", ":Result=Failure"},
        {"NoSuchCommand:a=b|", "NoSuchCommand:Result=Failure"},
        {"ToggleDebugging:section=3,action=Enable,extra=1|", "ToggleDebugging:Result=Failure"},
        {"DevFastPipe:mac=00-1B-1E-F9-00-00-00-0G,status=Enable|", "DevFastPipe:Result=Failure"},
    };
    int wrong = 0;
    std::string first;
    for (const Case& c : kCases) {
        std::string reply;
        if (!WebRequest(web_, c.request, &reply) || reply != c.reply) {
            if (wrong++ == 0) first = std::string(c.request) + " -> \"" + reply + "\"";
        }
    }
    // The web interface's network reset: every mote rejoins.
    std::string reply;
    const bool reset = WebRequest(web_, "ResetNetwork:a=b|", &reply) && reply == "ResetNetwork:Result=Success";
    *note = std::to_string(std::size(kCases) + 1 - wrong - (reset ? 0 : 1)) + " of " + std::to_string(std::size(kCases) + 1) +
            " replies as expected" + (wrong > 0 ? "; first wrong: " + first : "") + (reset ? "" : "; ResetNetwork: " + reply);
    Sleep(10s);
    return wrong == 0 && reset;
}

bool Soak::RequestFiles(std::string* note)
{
    const int id = 150 + (nextMote_ % 50);
    const std::string mac = testsupport::MoteMac(id);
    Control("mote-down " + std::to_string(id));
    const bool shownDown = testsupport::WaitFor([&] { return DeviceFileStatus()[mac] == "1"; }, 30s);
    const bool asked = Wbm({"delete", mac}).status == 0;
    const bool removed = testsupport::WaitFor([&] {
        return DeviceFileStatus().count(mac) == 0 && access("/usr/tolqlog/DEVICESTODELETEFILE", F_OK) != 0;
    }, 30s);
    Control("mote-up " + std::to_string(id));
    const bool back = testsupport::WaitFor([&] { return DeviceFileStatus()[mac] == "0"; }, 120s);
    *note = mac + (shownDown ? " shown down" : " NOT shown down") + (asked && removed ? ", deleted" : ", NOT deleted") +
            (back ? ", back" : ", NOT back");
    return shownDown && asked && removed && back;
}

// The web interface's IO schedule upload while some of its devices rejoin:
// those may fail as not operational or take their new long tag once back;
// the steady ones must take theirs. Every one is operational again after.
bool Soak::IoScheduleWhileRejoining(std::string* note)
{
    constexpr int kRejoining = 3;
    constexpr int kSteady = 2;
    constexpr int kFirst = 20;  // motes 20..99, clear of the other rounds' fixed ranges
    constexpr int kSpan = 80;
    const int run = ioScheduleRuns_++;
    std::vector<int> rejoining, steady;
    for (int k = 0; k < kRejoining + kSteady; ++k) {
        const int id = kFirst + (run * (kRejoining + kSteady) + k) % kSpan;
        (k < kRejoining ? rejoining : steady).push_back(id);
    }
    auto tagOf = [run](int id) { return "SOAK-" + std::to_string(run) + "-" + std::to_string(id); };
    auto operational = [&](const std::vector<int>& ids) {
        std::map<std::string, std::string> file = DeviceFileStatus();
        return std::all_of(ids.begin(), ids.end(),
                           [&](int id) { return file[testsupport::MoteMac(id)] == "0" && OperationalAtManager(id); });
    };
    // A round before may have left them rejoining.
    if (!testsupport::WaitFor([&] { return operational(rejoining) && operational(steady); }, 180s))
        return *note = "the devices were not operational before the upload", false;
    for (int id : rejoining) Control("mote-down " + std::to_string(id));
    const bool gone = testsupport::WaitFor([&] {
        std::map<std::string, std::string> file = DeviceFileStatus();
        return std::all_of(rejoining.begin(), rejoining.end(), [&](int id) { return file[testsupport::MoteMac(id)] == "1"; });
    }, 30s);
    // Rejoining and steady in turn: the upload meets the first rejoining one
    // while it joins, the later ones perhaps back already.
    std::string schedule = "<IOSchedule>";
    for (int k = 0; k < kRejoining + kSteady; ++k) {
        const int id = k % 2 == 0 ? rejoining[static_cast<size_t>(k / 2)] : steady[static_cast<size_t>(k / 2)];
        schedule += "<Slave><MAC_Address>" + testsupport::MoteMac(id) + "</MAC_Address><New_Long_Tag>" + tagOf(id) +
                    "</New_Long_Tag></Slave>";
    }
    schedule += "</IOSchedule>";
    testsupport::WriteFile("/var/www/XML/IOSchedule.xml", schedule);
    for (int id : rejoining) Control("mote-up " + std::to_string(id));
    const auto start = Clock::now();
    std::string reply;
    const bool answered = WebRequest(web_, "IOSchedule:file=new|", &reply);
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    // A failed device is named by its MAC; a device not named took its tag.
    auto named = [&](int id) { return reply.find(testsupport::MoteMac(id)) != std::string::npos; };
    const bool replyForm = reply == "IOSchedule:Result=Success" || reply.rfind("IOSchedule:Result=Failure:Failures=", 0) == 0;
    const bool steadyApplied = std::none_of(steady.begin(), steady.end(), named);
    std::vector<int> tagged = steady;
    for (int id : rejoining)
        if (!named(id)) tagged.push_back(id);
    const bool tags = testsupport::WaitFor([&] {
        const std::map<std::string, DeviceFileRecord> file = DeviceFile();
        return std::all_of(tagged.begin(), tagged.end(), [&](int id) {
            const auto it = file.find(testsupport::MoteMac(id));
            return it != file.end() && it->second.tag == tagOf(id);
        });
    }, 30s);
    const bool back = testsupport::WaitFor([&] {
        return operational(rejoining) && operational(steady) && liveCount_ == kDevices;
    }, 180s);
    *note = "motes " + std::to_string(rejoining.front()) + ".." + std::to_string(steady.back()) + ": " +
            (answered && replyForm ? "answered" : "NOT answered: \"" + reply + "\"") + " in " + std::to_string(took) +
            " s, " + std::to_string(tagged.size() - steady.size()) + " of " + std::to_string(rejoining.size()) +
            " rejoining applied" + (steadyApplied ? "" : ", a steady one FAILED") + (gone ? "" : ", not seen gone") +
            (tags ? ", tags in the device file" : ", tags NOT in the device file") + (back ? ", all back" : ", NOT all back");
    return answered && replyForm && steadyApplied && gone && tags && back;
}

// ---- The end ------------------------------------------------------------------------

bool Soak::Settle(std::string* note)
{
    Control("drop-answers off");
    Control("delay-answers 0");
    Control("refuse-logins off");
    for (int id = 2; id <= kDevices + 1; ++id) Control("mote-up " + std::to_string(id));
    const auto start = Clock::now();
    bool ok = testsupport::WaitFor([&] {
        if (liveCount_ != kDevices || AllOperationalAtManager() != kDevices || ConnectedInDeviceFile() != kDevices)
            return false;
        finalPools_ = AskPoolCounts();
        if (!finalPools_.valid) return false;
        for (int i = 0; i < 4; ++i)
            if (finalPools_.inUse[static_cast<size_t>(i)] > idlePools_.inUse[static_cast<size_t>(i)]) return false;
        return true;
    }, kSettleLimit);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    *note = "settled in " + std::to_string(secs) + " s";
    if (!ok) finalPools_ = AskPoolCounts();
    return ok;
}

void Soak::ManagerSide()
{
    // Every sendRequest the stand-in took ends once: answered, answer
    // dropped, answer lost with its mote, or not delivered.
    std::map<std::string, int> outcomes;
    std::set<std::string> sent;
    std::istringstream lines(manager_.Log());
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
        if (f.size() >= 5 && f[2] == "call" && f[3] == "sendRequest") {
            const std::string& result = f.back();
            if (result.rfind("=> fault", 0) == 0) {
                ++mgrRefused_;
            } else if (result.rfind("=> ", 0) == 0) {
                ++mgrSent_;
                sent.insert(result.substr(3));
            }
        } else if (f.size() >= 6 && f[2] == "network") {
            long* counter = f[3] == "answered"        ? &mgrAnswered_
                            : f[3] == "answer dropped" ? &mgrDropped_
                            : f[3] == "answer lost"    ? &mgrLost_
                            : f[3] == "not delivered"  ? &mgrNotDelivered_
                                                       : nullptr;
            if (counter == nullptr) continue;
            ++*counter;
            if (++outcomes[f[5]] == 2) ++mgrTwice_;
        }
    }
    for (const std::string& id : sent)
        if (outcomes.count(id) == 0) ++mgrOpen_;
}

void Soak::Check(const std::string& what, bool ok, const std::string& figures)
{
    rows_.push_back(Row{what, ok, figures});
    allOk_ = allOk_ && ok;
}

void Soak::Table()
{
    std::printf("\n%-44s %-5s %s\n", "check", "", "figures");
    std::printf("%s\n", std::string(110, '-').c_str());
    for (const Row& r : rows_) std::printf("%-44s %-5s %s\n", r.what.c_str(), r.ok ? "ok" : "FAIL", r.figures.c_str());
    std::printf("%s\n", std::string(110, '-').c_str());
    std::printf("\nfault rounds (runs, failures, last note):\n");
    for (const RoundResult& r : rounds_)
        std::printf("  %-38s %3d %3d  %s\n", r.name.c_str(), r.runs, r.failures, r.lastNote.c_str());
    std::printf("\nsoak: %s\n", allOk_ ? "PASSED" : "FAILED");
    std::fflush(stdout);
}

// The failed ends of a tally, so each round's line says what it cost.
struct Ends {
    long failed, twice, both;
};
Ends EndsOf(const Tally& t) { return {t.failed.load(), t.twice.load(), t.both.load()}; }
std::string EndsSince(const char* name, const Ends& before, const Tally& t)
{
    const Ends now = EndsOf(t);
    if (now.failed == before.failed && now.twice == before.twice && now.both == before.both) return "";
    return std::string(" [") + name + ": failed +" + std::to_string(now.failed - before.failed) + ", twice +" +
           std::to_string(now.twice - before.twice) + ", both +" + std::to_string(now.both - before.both) + "]";
}

std::string Tallied(const Tally& t)
{
    return "sent " + std::to_string(t.sent.load()) + ", answered " + std::to_string(t.answered.load()) + ", failed " +
           std::to_string(t.failed.load()) + ", twice " + std::to_string(t.twice.load()) + ", both " +
           std::to_string(t.both.load()) + ", refused at the limit " + std::to_string(t.refused.load());
}

bool ExactlyOnce(const Tally& t)
{
    return t.sent == t.answered + t.failed && t.twice == 0 && t.both == 0;
}

std::string PoolText(const PoolCounts& c)
{
    if (!c.valid) return "no pool counts";
    std::string s;
    for (int i = 0; i < 4; ++i)
        s += std::string(i ? ", " : "") + kPoolNames[i] + " " + std::to_string(c.inUse[static_cast<size_t>(i)]);
    return s;
}

std::vector<std::string> SanitizerReports(const std::string& dir)
{
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (const dirent* e = readdir(d))
        if (std::strncmp(e->d_name, "sanitizer", 9) == 0) out.push_back(dir + "/" + e->d_name);
    closedir(d);
    return out;
}

int Soak::Run()
{
    Say("soak: %d minute(s) of fault rounds, %d devices; output in %s", minutes_, kDevices, out_.c_str());
    if (!Start()) return 1;
    StartModbusPoller();
    const auto bootStart = Clock::now();
    if (!testsupport::WaitFor([&] { return liveCount_ == 1 || !Alive(); }, kFirstOperationalLimit) ||
        Control("add-motes " + std::to_string(kDevices - 1)) != "OK") {
        Say("the first device never became live");
        StopPollers();
        daemon_.Stop(30s);
        return 1;
    }
    auto lastSay = Clock::now();
    const bool allLive = testsupport::WaitFor([&] {
        if (Clock::now() - lastSay > 30s) {
            lastSay = Clock::now();
            Say("%d of %d devices live", liveCount_.load(), kDevices);
        }
        return liveCount_ == kDevices || !Alive();
    }, kFirstOperationalLimit) && liveCount_ == kDevices;
    if (!allLive) {
        Say("only %d of %d devices live after %lld s", liveCount_.load(), kDevices,
            static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kFirstOperationalLimit).count()));
        Check("every device operational at the start", false, "live " + std::to_string(liveCount_.load()));
        StopPollers();
        daemon_.Stop(30s);
        Table();
        return 1;
    }
    Say("all %d devices live after %lld s", kDevices,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - bootStart).count()));

    // The HART-IP host learns the gateway and its devices once.
    // Its ports open once the gateway is operational.
    testsupport::WaitFor([&] {
        HartIpHost host(hartip_);
        if (!host.Open() || !soak::GatewayAddress(host, gateway_)) return false;
        targets_ = soak::GatewayTargets(host, gateway_, static_cast<int>(kHartIpTargets));
        host.CloseSession();
        return targets_.size() == kHartIpTargets;
    }, 120s);
    Say("HART-IP: %zu devices to ask through command 77", targets_.size());
    StartHartIpPoller();
    // Idle counts of the pools, with the pollers running as they will.
    Sleep(3s);
    for (int k = 0; k < 5; ++k) {
        const PoolCounts c = AskPoolCounts();
        if (!c.valid) continue;
        // The least in use: the pollers' requests come and go, a lost buffer stays.
        if (!idlePools_.valid) idlePools_ = c;
        for (size_t i = 0; i < 4; ++i) idlePools_.inUse[i] = std::min(idlePools_.inUse[i], c.inUse[i]);
        Sleep(1s);
    }
    Say("idle pools: %s", PoolText(idlePools_).c_str());
    TakeSample("start");
    idle_ = std::make_unique<ModbusClient>(modbus_);
    idle_->Connect();
    idleSince_ = Clock::now();

    for (const FaultRound& r : kFaultRounds) rounds_.push_back(RoundResult{.name = r.name, .runs = 0, .failures = 0, .lastNote = {}});
    const auto end = Clock::now() + std::chrono::minutes(minutes_);
    int done = 0;
    // The minutes given, and each round at least once.
    while ((Clock::now() < end || done < static_cast<int>(std::size(kFaultRounds))) && Alive()) {
        const size_t i = static_cast<size_t>(done) % std::size(kFaultRounds);
        const FaultRound& r = kFaultRounds[i];
        std::string note;
        const Ends modbusBefore = EndsOf(modbus_), hartipBefore = EndsOf(hartip_);
        const bool ok = (this->*r.run)(&note);
        RoundResult& result = rounds_[i];
        ++result.runs;
        result.failures += ok ? 0 : 1;
        result.lastNote = note;
        Say("round %d %s: %s%s%s%s", done + 1, r.name, ok ? "" : "FAILED: ", note.c_str(),
            EndsSince("Modbus", modbusBefore, modbus_).c_str(), EndsSince("HART-IP", hartipBefore, hartip_).c_str());
        ++done;
        TakeSample(r.name);
    }
    Say("%d rounds done; settling", done);
    std::string settleNote;
    const bool settled = Alive() && Settle(&settleNote);
    // The pollers reconnect now and then: the least of a few samples is what stays open.
    TakeSample("settled");
    for (int k = 0; k < 4; ++k) {
        Sleep(1s);
        samples_.back().fds = std::min(samples_.back().fds, OpenDescriptors(servicePid_));
    }
    Say("%s", settleNote.c_str());

    // ---- The checks, while it runs ----
    bool answering = false;
    {
        ModbusClient c(modbus_);
        HartIpHost h(hartip_);
        uint8_t pdu[32];
        hipclient::Message m{};
        const size_t n = hipclient::BuildShortFramePdu(pdu, sizeof pdu, 0, 0, nullptr, 0);
        answering = Alive() && c.Connect() && c.Read(soak::kGatewayUnit, 9996, 4) && h.Open() && h.Ask(pdu, n, &m);
        h.CloseSession();
    }
    Check("service alive and answering (Modbus, HART-IP)", answering, answering ? "both answer" : "no answer");

    const Sample* base = samples_.size() > kFirstRounds ? &samples_[kFirstRounds] : &samples_.front();
    const Sample& last = samples_.back();
    long rssMax = 0;
    int fdsMax = 0;
    for (size_t k = static_cast<size_t>(base - samples_.data()); k < samples_.size(); ++k) {
        rssMax = std::max(rssMax, samples_[k].rssKb);
        fdsMax = std::max(fdsMax, samples_[k].fds);
    }
    const bool rssFlat = last.rssKb > 0 &&
                         last.rssKb <= static_cast<long>(static_cast<double>(base->rssKb) * (1 + kRssGrowth)) + kRssSlackKb;
    Check("resident memory flat after the first rounds", rssFlat,
          "start " + std::to_string(samples_.front().rssKb / 1024) + " MB, after '" + base->after + "' " +
              std::to_string(base->rssKb / 1024) + " MB, max " + std::to_string(rssMax / 1024) + " MB, end " +
              std::to_string(last.rssKb / 1024) + " MB");
    const bool fdsFlat = last.fds > 0 && last.fds <= std::max(samples_.front().fds, base->fds);
    Check("open descriptors flat after the first rounds", fdsFlat,
          "start " + std::to_string(samples_.front().fds) + ", after '" + base->after + "' " + std::to_string(base->fds) +
              ", max " + std::to_string(fdsMax) + ", end " + std::to_string(last.fds));
    bool poolsIdle = settled && finalPools_.valid;
    for (size_t i = 0; i < 4 && poolsIdle; ++i) poolsIdle = finalPools_.inUse[i] <= idlePools_.inUse[i];
    Check("every buffer pool back to its idle count", poolsIdle,
          "idle: " + PoolText(idlePools_) + "; end: " + PoolText(finalPools_) + " (" + settleNote + ")");
    const int atManager = AllOperationalAtManager();
    const int inDeviceFile = ConnectedInDeviceFile();
    Check("every device operational again", liveCount_ == kDevices && atManager == kDevices && inDeviceFile == kDevices,
          "live in the service " + std::to_string(liveCount_.load()) + ", connected in the device file " +
              std::to_string(inDeviceFile) + ", operational at the manager " + std::to_string(atManager) + " of " +
              std::to_string(kDevices));
    const bool idleClosed = idle_->ClosedByServer(2000);
    const bool idleLongEnough = Clock::now() - idleSince_ > kModbusIdleClose + 10s;
    Check("idle Modbus client closed", !idleLongEnough || idleClosed,
          idleLongEnough ? (idleClosed ? "closed" : "still open") : "soak shorter than the idle time, not checked");
    StopPollers();

    // ---- SIGHUP in the middle of a fault round ----
    // An IO schedule upload whose tag writes wait for late answers, the
    // manager reset under it, HART-IP requests in flight and a Modbus half
    // frame. The upload's reply may never come: it is counted on its own.
    Tally inFlight;
    std::string schedule = "<IOSchedule>";
    for (int id = 2; id < 2 + kShutdownUploadDevices; ++id)
        schedule += "<Slave><MAC_Address>" + testsupport::MoteMac(id) + "</MAC_Address><New_Long_Tag>SOAK-END-" +
                    std::to_string(id) + "</New_Long_Tag></Slave>";
    testsupport::WriteFile("/var/www/XML/IOSchedule.xml", schedule + "</IOSchedule>");
    const size_t callsBefore = manager_.Log().size();
    Control("delay-answers 3000");
    std::thread upload([&] {
        std::string reply;
        WebRequest(inFlight, "IOSchedule:file=new|", &reply);
    });
    bool writing = false;
    for (const auto until = Clock::now() + 60s; !writing && Clock::now() < until; Sleep(250ms)) {
        const std::string calls = manager_.Log();
        const std::vector<testsupport::SentRequest> sent = testsupport::SentRequests(calls.substr(calls.rfind('\n', callsBefore) + 1));
        writing = std::any_of(sent.begin(), sent.end(), [](const testsupport::SentRequest& r) { return r.command == 22; });
    }
    Control("drop-answers 10");
    Control("manager-reset");
    std::vector<std::unique_ptr<HartIpHost>> hosts;
    for (int k = 0; k < 3; ++k) {
        auto h = std::make_unique<HartIpHost>(hartip_);
        if (!h->Open()) continue;
        uint8_t pdu[64];
        if (!targets_.empty()) h->SendOnly(pdu, soak::TargetPdu(pdu, sizeof pdu, gateway_, targets_[0], 1));
        hosts.push_back(std::move(h));
    }
    ModbusClient half(modbus_);
    if (half.Connect()) {
        const uint8_t bytes[5] = {0x00, 0x09, 0x00, 0x00, 0x00};
        half.SendRaw(bytes, sizeof bytes);
    }
    Sleep(1s);
    // What the shutdown waits for: when each of its steps reaches the log.
    struct Step {
        const char* text;
        const char* name;
        long ms;
    };
    Step steps[] = {
        {"\nProcessMainShutdown", "shutdown started", -1},
        {"\nAll threads in shutdown", "all in shutdown", -1},
        {"\nLNM Notification Shut Down", "manager link stopped", -1},
        {"\nAll threads ended", "all ended", -1},
        {"\nLogger About to Shut Down", "logger closed", -1},
    };
    const auto hup = Clock::now();
    std::atomic<bool> ended{false};
    std::thread watch([&] {
        for (bool last = false; !last;) {
            last = ended.load();
            const std::string log = testsupport::ReadFile(testsupport::kProgramLog);
            const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - hup).count();
            for (Step& step : steps)
                if (step.ms < 0 && log.find(step.text) != std::string::npos) step.ms = ms;
            if (!last) Sleep(100ms);
        }
    });
    const int status = daemon_.Stop(60s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - hup).count();
    ended = true;
    watch.join();
    upload.join();
    Control("delay-answers 0");
    Control("drop-answers off");
    std::string waited;
    for (const Step& step : steps)
        waited += std::string(", ") + step.name + " " + (step.ms < 0 ? "?" : std::to_string(step.ms) + " ms");
    Check("SIGHUP mid-round: status 0 within " + std::to_string(kShutdownLimit.count()) + " s",
          status == 0 && writing && took <= std::chrono::duration_cast<std::chrono::milliseconds>(kShutdownLimit).count(),
          "status " + std::to_string(status) + " after " + std::to_string(took) + " ms" + waited + "; IO schedule upload " +
              (writing ? "writing" : "NOT writing") + " at the signal, its reply " +
              (inFlight.answered == 1 ? "came" : "cut off"));

    // What the service and the stand-in logged stays beside its output.
    testsupport::WriteFile(out_ + "/logtolq.0", testsupport::ReadFile(testsupport::kProgramLog));
    testsupport::WriteFile(out_ + "/calls.log", manager_.Log());

    // ---- Counts on both sides ----
    Check("Modbus requests answered or failed once", ExactlyOnce(modbus_), Tallied(modbus_));
    Check("HART-IP requests answered or failed once", ExactlyOnce(hartip_), Tallied(hartip_));
    Check("socket commands answered or failed once", ExactlyOnce(web_) && web_.failed == 0, Tallied(web_));
    ManagerSide();
    Check("manager requests ended once (stand-in)", mgrTwice_ == 0 &&
          mgrSent_ == mgrAnswered_ + mgrDropped_ + mgrLost_ + mgrNotDelivered_ + mgrOpen_,
          "sent " + std::to_string(mgrSent_) + ", answered " + std::to_string(mgrAnswered_) + ", dropped " +
              std::to_string(mgrDropped_) + ", lost with the mote " + std::to_string(mgrLost_) + ", not delivered " +
              std::to_string(mgrNotDelivered_) + ", open at the stop " + std::to_string(mgrOpen_) + ", twice " +
              std::to_string(mgrTwice_) + "; refused by the manager " + std::to_string(mgrRefused_));

    // ---- Sanitizers: the service's leak check runs at its exit ----
    const std::vector<std::string> reports = SanitizerReports(out_);
    const std::string output = testsupport::ReadFile(out_ + "/service.out");
    const bool inOutput = output.find("Sanitizer") != std::string::npos || output.find("runtime error") != std::string::npos;
    std::string names;
    for (const std::string& r : reports) names += " " + r;
    Check("no sanitizer report", reports.empty() && !inOutput,
          reports.empty() && !inOutput ? "none" : "reports:" + names + (inOutput ? " (and in service.out)" : ""));
    Check("fault rounds behaved", std::all_of(rounds_.begin(), rounds_.end(), [](const RoundResult& r) { return r.failures == 0; }),
          std::to_string(done) + " rounds in " + std::to_string(minutes_) + " min");

    Table();
    return allOk_ ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!testsupport::InSandbox() || argc != 3) {
        std::fprintf(stderr, "soak: run it through scripts/soak [MINUTES]\n");
        return 2;
    }
    const int minutes = std::atoi(argv[1]);
    if (minutes < 1) return 2;
    mkdir(argv[2], 0755);
    Soak soak(minutes, argv[2]);
    return soak.Run();
}
