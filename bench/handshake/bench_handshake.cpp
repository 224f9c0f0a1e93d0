// How long the real service takes from a mote's join to its operational
// state, and what its Periodic cycle costs, against the stand-in manager
// answering at once:
//
//   bench_handshake [ANSWER-DELAY-MS]
//
// With HARTGW_BENCH_BASELINE naming another build tree (its hartgwd and
// tools/nmsim/nmsim), each scenario runs first with that build and then with
// this one, and a table sets the two side by side (scripts/bench --baseline).
//
// A mote counts as operational at the first refresh request (command 3) the
// service sends it: the Periodic thread sends it in the cycle after the
// device record became operational, and with the stand-in's burst data off
// nothing else asks a field device for command 3. Each run first lets one
// mote join with the network: once it is operational the service is running,
// and the measured motes join together.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/files.h"
#include "tests/tools/nmsim/nmsim_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::SentRequest;

constexpr const char* kPassword = "sandbox-admin-pw";
// The stand-in answers at once: the service's own pace. An answer that still
// finds no Tx stack entry for its callback id (logged with request command
// -1) is counted.
constexpr int kDefaultAnswerDelayMs = 0;
constexpr int kFullNetwork = 249;
constexpr auto kPoll = 250ms;
// The stand-in's field devices answer command 74 with "not implemented".
const std::vector<std::string> kHandshake = {"0", "74", "20", "7", "13", "105[0]", "105[1]", "105[2]", "105[3]"};

int g_errors = 0;

void Error(const std::string& what)
{
    ++g_errors;
    std::printf("ERROR: %s\n", what.c_str());
    std::fflush(stdout);
}

std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
    return f;
}

struct MoteRecord {
    long long joinMs = -1;         // its last netMoteLive before it was operational
    long long firstRequestMs = -1;
    long long operationalMs = -1;  // its first command 3
    std::vector<std::string> steps;  // what it was asked before
};

struct Call {
    long long ms;
    std::string method;
    std::string target;  // the first argument after the token
};

// The stand-in's call log, read as it grows (only what was added each time).
class CallLogFollower {
public:
    explicit CallLogFollower(std::string path) : path_(std::move(path)) {}

    void Update()
    {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t end = chunk.rfind('\n');
        if (end == std::string::npos) return;
        chunk.resize(end + 1);
        offset_ += chunk.size();
        std::istringstream lines(chunk);
        for (std::string line; std::getline(lines, line);) {
            const std::vector<std::string> f = Fields(line);
            if (f.size() < 4) continue;
            const long long ms = std::stoll(f[1]);
            if (f[2] == "network" && f[3] == "netMoteLive" && f.size() > 4) {
                MoteRecord& m = motes_[f[4]];
                if (m.operationalMs < 0) m.joinMs = ms;
            } else if (f[2] == "call") {
                calls_.push_back(Call{ms, f[3], f.size() > 5 ? f[5] : ""});
                if (f.back().rfind("=> fault", 0) == 0) Error("the manager refused a call: " + line);
            } else if (f[2] == "control") {
                controls_[f[3]] = ms;
            }
        }
        for (const SentRequest& r : testsupport::SentRequests(chunk)) {
            if (r.target != r.mac) continue;
            MoteRecord& m = motes_[r.mac];
            if (m.operationalMs >= 0) continue;
            if (r.command == 3) {
                m.operationalMs = r.ms;
                continue;
            }
            if (m.firstRequestMs < 0) m.firstRequestMs = r.ms;
            m.steps.push_back(testsupport::Step(r));
        }
    }

    const MoteRecord* Mote(const std::string& mac) const
    {
        const auto it = motes_.find(mac);
        return it == motes_.end() ? nullptr : &it->second;
    }
    bool Operational(const std::string& mac) const
    {
        const MoteRecord* m = Mote(mac);
        return m != nullptr && m->operationalMs >= 0;
    }
    // When the stand-in logged a control line; -1 before.
    long long ControlMs(const std::string& text) const
    {
        const auto it = controls_.find(text);
        return it == controls_.end() ? -1 : it->second;
    }
    const std::vector<Call>& Calls() const { return calls_; }

private:
    std::string path_;
    size_t offset_ = 0;
    std::map<std::string, MoteRecord> motes_;
    std::vector<Call> calls_;
    std::map<std::string, long long> controls_;
};

// User and system CPU time of a process so far, in seconds.
double CpuSeconds(pid_t pid)
{
    const std::string stat = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t name = stat.rfind(')');
    if (name == std::string::npos) return -1;
    std::istringstream fields(stat.substr(name + 2));
    std::vector<std::string> f;
    for (std::string field; fields >> field;) f.push_back(field);
    // After the name: state is field 3 of the file, utime 14 and stime 15.
    if (f.size() < 13) return -1;
    return static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Polls until done holds or the limit passes.
bool Follow(CallLogFollower& log, const std::function<bool()>& done, std::chrono::seconds limit)
{
    for (const auto end = Clock::now() + limit; Clock::now() < end;) {
        log.Update();
        if (done()) return true;
        std::this_thread::sleep_for(kPoll);
    }
    log.Update();
    return done();
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Percentile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// The sandbox as the service first finds it.
bool FreshStart()
{
    const std::string config = testsupport::ReadFile(testsupport::SourceFile("tests/fixtures/sandbox/currentConfiguration.xml"));
    if (config.empty()) return false;
    testsupport::WriteFile("/var/www/XML/currentConfiguration.xml", config);
    unlink(testsupport::kProgramLog);
    unlink("/usr/tolqlog/DEVICEINFOFILE");
    return true;
}

// MACs the program log reports as having completed their handshake.
std::set<std::string> CompletedInProgramLog(const std::string& log)
{
    std::set<std::string> out;
    std::istringstream lines(log);
    constexpr std::string_view kCompleted = "has completed handshaking";
    for (std::string line; std::getline(lines, line);) {
        if (line.size() > kCompleted.size() && line.compare(line.size() - kCompleted.size(), kCompleted.size(), kCompleted) == 0)
            out.insert(line.substr(0, 23));
    }
    return out;
}

size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The figures of one run, for the side-by-side table; -1 when not measured.
struct Figures {
    double joinMedianS = -1;
    double allOperationalS = -1;
    double cycleMs = -1;
    double callsPerCycle = -1;
    double cpuPerCycleMs = -1;
};

// Which build a run uses: its service and its stand-in.
struct Build {
    std::string label;
    std::string hartgwd;  // "" for this build's
    std::string nmsim;    // "" for this build's
};

struct Scenario {
    const char* what;
    int joining;         // motes that join once the service runs
    int joinIntervalMs;  // between two of them
    std::chrono::seconds joinLimit;
    std::chrono::seconds window;  // of the steady Periodic cycle
};

void Run(const Scenario& s, int answerDelayMs, const Build& build, Figures* out)
{
    const int devices = 1 + s.joining;
    std::printf("--- %s%s: %d mote(s) join a running service %d ms apart, network of %d devices\n", s.what,
                build.label.c_str(), s.joining, s.joinIntervalMs, devices);
    std::fflush(stdout);
    if (!FreshStart()) return Error("no configuration fixture");
    nmsimtest::NmsimProcess manager;
    if (!build.nmsim.empty()) manager.binary = build.nmsim;
    if (!manager.Start({"--devices", "1", "--sub-devices", "0", "--first-join-ms", "0", "--join-interval-ms",
                        std::to_string(s.joinIntervalMs),
                        "--answer-delay-ms", std::to_string(answerDelayMs), "--burst-ms", "0", "--health-ms", "0"},
                       kPassword))
        return Error("the stand-in manager did not start");
    testsupport::Daemon daemon;
    if (!daemon.Start(build.hartgwd)) return Error("the service did not start");
    CallLogFollower log(manager.Dir() + "/calls.log");
    if (!Follow(log, [&] { return log.Operational(testsupport::MoteMac(2)); }, 120s))
        return Error("the first mote never became operational");

    std::vector<std::string> macs;
    for (int id = 3; id < 3 + s.joining; ++id) macs.push_back(testsupport::MoteMac(id));
    const double cpuBefore = CpuSeconds(daemon.pid());
    const auto added = Clock::now();
    if (manager.Control("add-motes " + std::to_string(s.joining)) != "OK") return Error("add-motes refused");
    const bool allUp = Follow(log, [&] {
        return std::all_of(macs.begin(), macs.end(), [&](const std::string& mac) { return log.Operational(mac); });
    }, s.joinLimit);
    const double handshakeCpu = CpuSeconds(daemon.pid()) - cpuBefore;
    const double handshakeWall = Seconds(Clock::now() - added);

    // The steady cycle: between two control lines, so both ends are on the stand-in's clock.
    std::this_thread::sleep_for(2s);
    manager.Control("ping window-start");
    const double cpu0 = CpuSeconds(daemon.pid());
    Follow(log, [] { return false; }, s.window);
    manager.Control("ping window-end");
    const double cpu1 = CpuSeconds(daemon.pid());
    Follow(log, [&] { return log.ControlMs("ping window-end") >= 0; }, 5s);
    const std::string programLog = testsupport::ReadFile(testsupport::kProgramLog);
    if (daemon.Stop(60s) != 0) Error("the service did not end in order");
    std::printf("\n");  // the service's own last words on standard output end without one

    // Each measured mote: the whole handshake, then the refresh.
    std::vector<double> joinToOperational;
    std::vector<double> joinToFirstRequest;
    long long firstJoin = -1;
    long long lastOperational = -1;
    const std::set<std::string> completed = CompletedInProgramLog(programLog);
    int missing = 0;
    for (const std::string& mac : macs) {
        const MoteRecord* m = log.Mote(mac);
        if (m == nullptr || m->joinMs < 0 || m->operationalMs < 0) {
            if (++missing <= 5) {
                std::string steps;
                for (const std::string& step : m != nullptr ? m->steps : std::vector<std::string>{}) steps += " " + step;
                std::printf("not operational: %s, joined %s, asked%s\n", mac.c_str(),
                            m != nullptr && m->joinMs >= 0 ? "yes" : "no", steps.empty() ? " nothing" : steps.c_str());
            }
            continue;
        }
        if (testsupport::Collapsed(m->steps) != kHandshake) {
            std::string steps;
            for (const std::string& step : m->steps) steps += " " + step;
            Error(mac + " was asked" + steps);
        }
        if (completed.count(mac) == 0) Error(mac + " never completed its handshake in the program log");
        joinToOperational.push_back(static_cast<double>(m->operationalMs - m->joinMs) / 1000.0);
        joinToFirstRequest.push_back(static_cast<double>(m->firstRequestMs - m->joinMs) / 1000.0);
        firstJoin = firstJoin < 0 ? m->joinMs : std::min(firstJoin, m->joinMs);
        lastOperational = std::max(lastOperational, m->operationalMs);
    }
    if (!allUp || missing > 0) Error(std::to_string(missing) + " of " + std::to_string(s.joining) + " motes not operational in time");
    const size_t overtaken = Occurrences(programLog, "Request HART COMMAND = -1");
    if (joinToOperational.empty()) return;

    out->joinMedianS = Percentile(joinToOperational, 0.5);
    out->allOperationalS = static_cast<double>(lastOperational - firstJoin) / 1000.0;
    if (joinToOperational.size() == 1) {
        std::printf("join to operational: %.2f s (join to its first request %.2f s)\n", joinToOperational[0],
                    joinToFirstRequest[0]);
    } else {
        std::printf("join to operational: min %.2f s, median %.2f s, 90%% %.2f s, max %.2f s; all %zu operational %.2f s "
                    "after the first join\n",
                    Percentile(joinToOperational, 0), Percentile(joinToOperational, 0.5),
                    Percentile(joinToOperational, 0.9), Percentile(joinToOperational, 1), joinToOperational.size(),
                    static_cast<double>(lastOperational - firstJoin) / 1000.0);
        std::printf("join to first request: median %.2f s, max %.2f s\n", Percentile(joinToFirstRequest, 0.5),
                    Percentile(joinToFirstRequest, 1));
    }
    std::printf("service CPU while they joined: %.2f s in %.1f s\n", handshakeCpu, handshakeWall);
    std::printf("answers matched to no request: %zu\n", overtaken);

    // The Periodic thread asks the access point's latency once per cycle:
    // whole cycles lie between the first and the last such call of the window.
    const long long from = log.ControlMs("ping window-start");
    const long long to = log.ControlMs("ping window-end");
    const std::string ap = testsupport::MoteMac(1);
    std::vector<long long> starts;
    for (const Call& c : log.Calls())
        if (c.ms >= from && c.ms <= to && c.method == "getLatency" && c.target == ap) starts.push_back(c.ms);
    if (from < 0 || to <= from || starts.size() < 2) return Error("no whole Periodic cycle in the window");
    const double cycles = static_cast<double>(starts.size() - 1);
    const double cycleMs = static_cast<double>(starts.back() - starts.front()) / cycles;
    std::map<std::string, size_t> byMethod;
    size_t calls = 0;
    for (const Call& c : log.Calls()) {
        if (c.ms < starts.front() || c.ms >= starts.back()) continue;
        ++calls;
        ++byMethod[c.method];
    }
    std::printf("Periodic cycle with %d devices: %.0f ms (mean of %.0f)\n", devices, cycleMs, cycles);
    std::printf("manager calls per cycle: %.1f (", static_cast<double>(calls) / cycles);
    const char* sep = "";
    for (const auto& [method, n] : byMethod) {
        std::printf("%s%s %.1f", sep, method.c_str(), static_cast<double>(n) / cycles);
        sep = ", ";
    }
    std::printf(")\n");
    const double cpuShare = (cpu1 - cpu0) / (static_cast<double>(to - from) / 1000.0);
    std::printf("service CPU per cycle: %.1f ms (%.1f%% of one CPU)\n", cpuShare * cycleMs, 100.0 * cpuShare);
    std::fflush(stdout);
    out->cycleMs = cycleMs;
    out->callsPerCycle = static_cast<double>(calls) / cycles;
    out->cpuPerCycleMs = cpuShare * cycleMs;
}

void PrintSideBySide(const char* scenario, const Figures& baseline, const Figures& current)
{
    const struct {
        const char* what;
        double Figures::*value;
    } rows[] = {
        {"join to operational, median (s)", &Figures::joinMedianS},
        {"all operational after the first join (s)", &Figures::allOperationalS},
        {"Periodic cycle (ms)", &Figures::cycleMs},
        {"manager calls per cycle", &Figures::callsPerCycle},
        {"service CPU per cycle (ms)", &Figures::cpuPerCycleMs},
    };
    for (const auto& row : rows) {
        const double a = baseline.*row.value;
        const double b = current.*row.value;
        std::printf("%-14s %-42s %10.2f %10.2f", scenario, row.what, a, b);
        if (a > 0 && b > 0) std::printf("   x%.2f", b / a);
        std::printf("\n");
    }
}

std::string CpuModel()
{
    std::istringstream lines(testsupport::ReadFile("/proc/cpuinfo"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("model name", 0) == 0 || line.rfind("Model", 0) == 0) {
            const size_t colon = line.find(':');
            if (colon != std::string::npos) return line.substr(colon + 2);
        }
    }
    return "unknown";
}

}  // namespace

int main(int argc, char** argv)
{
    if (!testsupport::InSandbox()) {
        std::fprintf(stderr, "bench_handshake: run it in the sandbox (scripts/bench handshake)\n");
        return 2;
    }
    int answerDelayMs = kDefaultAnswerDelayMs;
    if (argc > 1) answerDelayMs = std::atoi(argv[1]);
    std::printf("machine: %ld CPUs, %s\n", sysconf(_SC_NPROCESSORS_ONLN), CpuModel().c_str());
    std::printf("stand-in answers after %d ms; a mote is operational at its first command 3\n", answerDelayMs);
    // 248 joins within one 100-ms tick of the stand-in overflow the service's
    // 200-item notification ring and lose joins; 10 ms apart they all arrive.
    const Scenario scenarios[] = {
        {"one device", 1, 0, 90s, 20s},
        {"full network", kFullNetwork - 1, 10, 300s, 45s},
    };
    std::vector<Build> builds;
    const char* baseline = std::getenv("HARTGW_BENCH_BASELINE");
    if (baseline != nullptr && baseline[0] != '\0') {
        const std::string dir = baseline;
        builds.push_back({" [baseline]", dir + "/hartgwd", dir + "/tools/nmsim/nmsim"});
        builds.push_back({" [this build]", "", ""});
    } else {
        builds.push_back({"", "", ""});
    }
    std::vector<std::vector<Figures>> figures(std::size(scenarios), std::vector<Figures>(builds.size()));
    // Each scenario with both builds in turn: a drift of the machine's load
    // falls on both alike.
    for (size_t i = 0; i < std::size(scenarios); ++i) {
        for (size_t b = 0; b < builds.size(); ++b) Run(scenarios[i], answerDelayMs, builds[b], &figures[i][b]);
    }
    if (builds.size() == 2) {
        std::printf("\n=== side by side: baseline %s, this build\n", baseline);
        std::printf("%-14s %-42s %10s %10s\n", "scenario", "figure", "baseline", "this build");
        for (size_t i = 0; i < std::size(scenarios); ++i) PrintSideBySide(scenarios[i].what, figures[i][0], figures[i][1]);
    }
    std::printf("errors: %d\n", g_errors);
    return g_errors == 0 ? 0 : 1;
}
