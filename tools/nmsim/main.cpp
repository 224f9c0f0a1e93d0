// nmsim: the stand-in WirelessHART network manager for the demo and the tests.
//
//   nmsim [--rpc-port N] [--stream-port N] [--control-port N] [--log FILE]
//         [--users FILE] [--script FILE] [--ready-file FILE] [--devices N]
//         [--sub-devices N] [--first-join-ms N] [--join-interval-ms N]
//         [--answer-delay-ms N] [--burst-ms N] [--health-ms N] [--rpc-delay-ms N]
//
// The users file holds "name password" lines; passwords never come on the
// command line, where every process could read them.
#include <libxml/parser.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/nmsim/call_log.h"
#include "tools/nmsim/control.h"
#include "tools/nmsim/notify.h"
#include "tools/nmsim/rpc_server.h"
#include "tools/nmsim/sim.h"

namespace {

// Values used for options that are not given. users has no usable default: main stops when it is
// empty, while an empty script or readyFile just skips that step.
struct Options {
    uint16_t rpcPort = 4445;
    uint16_t streamPort = 24112;
    uint16_t controlPort = 24113;
    std::string log = "nmsim-calls.log";
    std::string users;
    std::string script;
    std::string readyFile;
    nmsim::SimOptions sim;
};

// Takes base-10 text that strtol consumes to its end, so "" and "12x" are refused. *out stays
// untouched on failure.
bool Number(const char* text, long min, long max, long* out)
{
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < min || v > max) return false;
    *out = v;
    return true;
}

int Usage(const char* why)
{
    std::fprintf(stderr, "nmsim: %s\n", why);
    return 2;
}

// Reads strictly in pairs of name and value: a name without a value or an unknown name fails the
// whole line, and a repeated option keeps its last value.
bool ParseArgs(int argc, char** argv, Options* o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) return false;
        const char* value = argv[++i];
        long n = 0;
        // The comma expression stores the number only after the range check and yields true, so a
        // valid 0 is not mistaken for a failure.
        auto port = [&](uint16_t* out) { return Number(value, 0, 65535, &n) && (*out = static_cast<uint16_t>(n), true); };
        auto count = [&](int* out, long max) { return Number(value, 0, max, &n) && (*out = static_cast<int>(n), true); };
        bool ok = true;
        if (name == "--rpc-port") ok = port(&o->rpcPort);
        else if (name == "--stream-port") ok = port(&o->streamPort);
        else if (name == "--control-port") ok = port(&o->controlPort);
        else if (name == "--log") o->log = value;
        else if (name == "--users") o->users = value;
        else if (name == "--script") o->script = value;
        else if (name == "--ready-file") o->readyFile = value;
        else if (name == "--devices") ok = count(&o->sim.devices, nmsim::kMaxMotes);
        else if (name == "--sub-devices") ok = count(&o->sim.subDevices, 99);
        else if (name == "--first-join-ms") ok = count(&o->sim.firstJoinMs, 600000);
        else if (name == "--join-interval-ms") ok = count(&o->sim.joinIntervalMs, 600000);
        else if (name == "--answer-delay-ms") ok = count(&o->sim.answerDelayMs, 600000);
        else if (name == "--burst-ms") ok = count(&o->sim.burstMs, 3600000);
        else if (name == "--health-ms") ok = count(&o->sim.healthMs, 3600000);
        else if (name == "--rpc-delay-ms") ok = count(&o->sim.rpcDelayMs, 600000);
        else ok = false;
        if (!ok) return false;
    }
    // Sub-devices cost one extra mote however many there are: 10 devices with 3 sub-devices count
    // as 11. Tested after the loop because the two options may come in either order.
    return o->sim.devices + (o->sim.subDevices > 0 ? 1 : 0) <= nmsim::kMaxMotes;
}

// Blank lines and lines whose first word starts with '#' are skipped, and words after the password
// are ignored. A name without a password fails the load, as does a file that yields no user.
bool LoadUsers(const std::string& path, nmsim::Sim& sim)
{
    std::ifstream file(path);
    if (!file) return false;
    int loaded = 0;
    for (std::string line; std::getline(file, line);) {
        std::istringstream in(line);
        std::string name;
        std::string password;
        if (!(in >> name) || name[0] == '#') continue;
        if (!(in >> password)) return false;
        sim.AddUser(name, password);
        ++loaded;
    }
    return loaded > 0;
}

// Stands in for libxml2's default error handler, which prints to stderr.
void Quiet(void*, const char*, ...) {}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseArgs(argc, argv, &options)) return Usage("bad arguments (see the head of tools/nmsim/main.cpp)");
    options.sim.streamPort = options.streamPort;

    // SIGPIPE off: a peer that goes away is a closed connection, not an exit.
    signal(SIGPIPE, SIG_IGN);
    // Blocked before the servers start their threads, because new threads inherit the mask. The
    // signals then stay pending until sigwait below takes them, instead of ending the process
    // without the orderly stop.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    xmlInitParser();
    xmlSetGenericErrorFunc(nullptr, &Quiet);
    nmsim::CallLog log;
    if (!log.Open(options.log)) return Usage("cannot open the call log");
    nmsim::Sim sim(options.sim, log);
    if (options.users.empty() || !LoadUsers(options.users, sim)) return Usage("--users FILE with \"name password\" lines");
    // The callback keeps a reference to sim, so sim is declared first and is destroyed after
    // stream.
    nmsim::StreamServer stream(log, [&sim](const std::string& token) { return sim.CheckNotificationToken(token); });
    sim.AttachStream(&stream);
    nmsim::RpcServer rpc(sim);
    sim.AttachRpc(&rpc);
    nmsim::ControlServer control(sim);
    nmsim::ScriptRunner script(sim, stream, log);

    if (!stream.Start(options.streamPort)) return Usage("cannot listen on the stream port");
    if (!rpc.Start(options.rpcPort)) return Usage("cannot listen on the XML-RPC port");
    if (options.controlPort != 0 && !control.Start(options.controlPort)) return Usage("cannot listen on the control port");
    sim.Start();
    if (!options.script.empty() && !script.Start(options.script)) return Usage("cannot read the script");
    log.Write({"started", std::to_string(options.rpcPort), std::to_string(options.streamPort),
               std::to_string(options.controlPort)});
    // Written after the servers have started, so a process that waits for this file can connect as
    // soon as it appears.
    if (!options.readyFile.empty()) {
        std::FILE* ready = std::fopen(options.readyFile.c_str(), "w");
        if (ready == nullptr) return Usage("cannot write the ready file");
        std::fputs("ready\n", ready);
        std::fclose(ready);
    }

    int signalNumber = 0;
    sigwait(&stopSignals, &signalNumber);
    log.Write({"stopping", std::to_string(signalNumber)});
    // What drives sim stops first, then sim itself, then the two servers it is attached to. The
    // pointers are cleared last because stream and rpc are destroyed before sim.
    script.Stop();
    control.Stop();
    sim.Stop();
    rpc.Stop();
    stream.Stop();
    sim.AttachStream(nullptr);
    sim.AttachRpc(nullptr);
    xmlCleanupParser();
    return 0;
}
