/*
 * Starts and stops the service as a child process, and turns what it leaves behind into values a
 * test can compare. A Daemon owns at most one child through pid_, which is positive from a
 * successful fork until the exit status has been collected; Start, WaitExit, Stop and the
 * destructor all decide by it. The socket command helpers go through the wbmsim tool, after a look
 * at the kernel's socket table. The call log helpers form a chain: SentRequests parses the lines
 * and unwraps embedded commands, and the per-MAC lists and step labels are built from its result.
 */
#include "tests/support/daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace testsupport {

Daemon::~Daemon()
{
    // Still positive only when neither Stop nor WaitExit collected the child. It is killed and
    // reaped before the log is read, so the tail printed below is final.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (started_ && ::testing::Test::HasFailure()) {
        constexpr size_t kTailBytes = 6000;
        const std::string log = ReadFile(kProgramLog);
        // The tail starts at the first line break after the cut, so no half line is shown: for a
        // log of 10000 bytes the search begins at 4000. If no line break follows, the whole log is
        // printed.
        const size_t from = log.size() > kTailBytes ? log.find('\n', log.size() - kTailBytes) : 0;
        fprintf(stderr, "---- the end of %s ----\n%s\n---- end ----\n", kProgramLog,
                log.substr(from == std::string::npos ? 0 : from).c_str());
    }
}

// True means only that the fork succeeded. A failure in the child shows up later as exit status
// 126 for the directory or 127 for the program. A second call while a child is held is refused, as
// it would lose the first pid.
bool Daemon::Start(const std::string& program)
{
    const char* dir = getenv("HARTGW_BUILD_DIR");
    if ((dir == nullptr && program.empty()) || pid_ > 0) return false;
    const std::string binary = program.empty() ? std::string(dir) + "/hartgwd" : program;
    const char* pathVar = getenv("PATH");
    const std::string path = std::string("PATH=") + (pathVar != nullptr ? pathVar : "/usr/bin:/bin");
    // The service starts with an environment of its own, as from its init
    // script; only the sanitizers' settings follow it, so a sanitizer build
    // stops on its first report as the tests do.
    constexpr const char* kSanitizerVariables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"};
    // Owns the text that envp points into, so it has to live until execve. Everything is built
    // before the fork, which leaves the child only chdir, execve and _exit to call.
    std::string sanitizerOptions[std::size(kSanitizerVariables)];
    // Room for PATH, the four sanitizer variables and the closing null pointer. Unset entries are
    // null from the initialisation, so the list is terminated however many variables are found.
    char* envp[2 + std::size(kSanitizerVariables)] = {const_cast<char*>(path.c_str())};
    size_t envCount = 1;
    for (size_t i = 0; i < std::size(kSanitizerVariables); ++i) {
        const char* value = getenv(kSanitizerVariables[i]);
        if (value == nullptr) continue;
        sanitizerOptions[i] = std::string(kSanitizerVariables[i]) + "=" + value;
        // Filled through a separate counter, without gaps: a null entry in the middle would end
        // the environment there and hide the variables after it.
        envp[envCount++] = const_cast<char*>(sanitizerOptions[i].c_str());
    }
    started_ = true;
    pid_ = fork();
    if (pid_ == 0) {
        char* const argv[] = {const_cast<char*>(binary.c_str()), nullptr};
        if (chdir("/") != 0) _exit(126);
        execve(binary.c_str(), argv, envp);
        // _exit and not exit, so the child does not flush the test's copied output buffers or run
        // its exit handlers.
        _exit(127);
    }
    return pid_ > 0;
}

int Daemon::WaitExit(std::chrono::milliseconds limit)
{
    if (pid_ <= 0) return -1;
    int status = 0;
    // On a timeout pid_ is left as it was, so the child still belongs to this object and can be
    // waited for again or killed.
    if (!WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return -1;
    // Cleared once the child is reaped, because the system may give the number to another process
    // and a later kill would hit that one.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Daemon::Stop(std::chrono::milliseconds limit)
{
    if (pid_ <= 0) return -1;
    kill(pid_, SIGHUP);
    const int status = WaitExit(limit);
    // -1 can mean a timeout or a death by signal; a pid still held tells that it was the timeout,
    // and only then is there a process to kill.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    return status;
}

bool ProgramLogHas(const std::string& text)
{
    return ReadFile(kProgramLog).find(text) != std::string::npos;
}

std::string RunWbmsim(std::vector<std::string> args, int* status)
{
    const char* dir = getenv("HARTGW_BUILD_DIR");
    // Returns before *status is written, so a caller should give it a failing start value.
    if (dir == nullptr) return "";
    args.insert(args.begin(), std::string(dir) + "/tools/wbmsim/wbmsim");
    int exitStatus = -1;
    std::string out = RunCapture(args, &exitStatus);
    if (status != nullptr) *status = exitStatus;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string SendSocketCommand(const std::string& request) { return RunWbmsim({"send", request}); }

bool LoopbackPortListens(uint16_t port)
{
    FILE* table = fopen("/proc/net/tcp", "re");
    if (table == nullptr) return false;
    char line[256];
    bool listens = false;
    // "  sl  local_address rem_address   st ...": the address as the kernel
    // holds it (network order) in hex, the port in host order, LISTEN is 0A.
    while (!listens && fgets(line, sizeof line, table) != nullptr) {
        unsigned address = 0, localPort = 0, state = 0;
        if (sscanf(line, " %*u: %8X:%4X %*8X:%*4X %2X", &address, &localPort, &state) != 3) continue;
        listens = state == 0x0A && localPort == port && (address == htonl(INADDR_LOOPBACK) || address == INADDR_ANY);
    }
    fclose(table);
    return listens;
}

bool SocketCommandPortAnswers()
{
    constexpr uint16_t kSocketCommandPort = 55000;
    return LoopbackPortListens(kSocketCommandPort) &&
           SendSocketCommand("ConfigFileExport:a=b|") == "ConfigFileExport:Result=Success";
}

namespace {

int HexByte(const std::string& hex, size_t byte)
{
    // The position counts bytes and not characters. stoi throws on an empty or non-hex piece, so
    // callers check the length first.
    return std::stoi(hex.substr(2 * byte, 2), nullptr, 16);
}

// The one-line label of a request as CommandsByMac gives it.
std::string Label(const SentRequest& r)
{
    // The sub-device's address is left out, so command 3 to any sub-device behind a MAC reads
    // "77/3". A command 77 too short to unwrap keeps its own number.
    return r.target == r.mac ? std::to_string(r.command) : "77/" + std::to_string(r.command);
}

// Keep gets the labels already held for the MAC and the new one, and decides whether it is added;
// this is the only difference between the two public lists.
template <typename Keep>
std::map<std::string, std::vector<std::string>> Commands(const std::string& callLog, Keep keep)
{
    std::map<std::string, std::vector<std::string>> byMac;
    for (const SentRequest& r : SentRequests(callLog)) {
        std::vector<std::string>& seen = byMac[r.mac];
        const std::string command = Label(r);
        if (keep(seen, command)) seen.push_back(command);
    }
    return byMac;
}

}  // namespace

// sendRequest lines of the call log: the time in field 1, the MAC in field 5,
// the frame as hex in field 9 (00 00, the 16-bit command, the byte count, the
// data).
std::vector<SentRequest> SentRequests(const std::string& callLog)
{
    constexpr size_t kHeader = 5;       // bytes before a frame's data
    // Of these 11 bytes the address takes five, so it starts at byte 4, the command is byte 9 and
    // the count byte 10; the offsets below rest on this.
    constexpr size_t kWrapperData = 11; // card, channel, preambles, delimiter, address, command, count
    constexpr int kExpanded = 31;       // the embedded command is the 16-bit number in its data
    std::vector<SentRequest> out;
    std::istringstream lines(callLog);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
        // Guards every fixed read that follows: all fields are there, the frame holds its 5-byte
        // header, and the hex digits come in pairs.
        if (f.size() < 10 || f[3] != "sendRequest" || f[9].size() < 2 * kHeader || f[9].size() % 2 != 0) continue;
        const std::string& frame = f[9];
        SentRequest r;
        r.ms = std::stoll(f[1]);
        r.mac = f[5];
        r.target = r.mac;
        r.command = HexByte(frame, 2) << 8 | HexByte(frame, 3);
        r.data = frame.substr(2 * kHeader);
        if (r.command == 77 && r.data.size() >= 2 * kWrapperData) {
            std::string address = r.data.substr(2 * 4, 10);
            char first[3];
            // Clears the flag bits so that one sub-device always gives the same target: a first
            // byte of "a6" becomes "26".
            std::snprintf(first, sizeof first, "%02x", HexByte(address, 0) & 0x3f);
            address.replace(0, 2, first);
            for (char& c : address) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            r.target += "/" + address;
            r.command = HexByte(r.data, 9);
            r.data = r.data.substr(2 * kWrapperData);
            // A wrapped command 31 with data 03050929 becomes command 773 with data 0929, the same
            // shape as a command sent directly.
            if (r.command == kExpanded && r.data.size() >= 4) {
                r.command = HexByte(r.data, 0) << 8 | HexByte(r.data, 1);
                r.data = r.data.substr(4);
            }
        }
        out.push_back(r);
    }
    return out;
}

// The index is two bytes for command 84 and one for 105, shown in decimal: data "000A" gives
// "84[10]". With too little data the bare number is returned.
std::string Step(const SentRequest& request)
{
    if (request.command == 84 && request.data.size() >= 4)
        return "84[" + std::to_string(std::stoi(request.data.substr(0, 4), nullptr, 16)) + "]";
    if (request.command == 105 && request.data.size() >= 2)
        return "105[" + std::to_string(std::stoi(request.data.substr(0, 2), nullptr, 16)) + "]";
    return std::to_string(request.command);
}

std::vector<std::string> Collapsed(const std::vector<std::string>& steps)
{
    std::vector<std::string> out;
    // Only neighbours are compared, so 0, 0, 3, 0 becomes 0, 3, 0 and a later return to a step
    // stays visible.
    for (const std::string& step : steps)
        if (out.empty() || out.back() != step) out.push_back(step);
    return out;
}

std::map<std::string, std::vector<std::string>> CommandsByMac(const std::string& callLog)
{
    return Commands(callLog, [](const std::vector<std::string>& seen, const std::string& command) {
        return std::find(seen.begin(), seen.end(), command) == seen.end();
    });
}

std::map<std::string, std::vector<std::string>> AllCommandsByMac(const std::string& callLog)
{
    return Commands(callLog, [](const std::vector<std::string>&, const std::string&) { return true; });
}

bool HasInOrder(const std::vector<std::string>& seen, const std::vector<std::string>& expected)
{
    size_t at = 0;
    // One pass is enough, since taking the earliest match never spoils a later one. Each seen item
    // serves one expected item, so an expected repeat needs a repeat in seen. An empty expectation
    // is true.
    for (const std::string& s : seen)
        if (at < expected.size() && s == expected[at]) ++at;
    return at == expected.size();
}

std::string MoteMac(int moteId)
{
    char mac[32];
    // The id fills the last two bytes, high byte first: mote 2 ends in 00-02 and mote 258 in
    // 01-02. Higher bits are dropped.
    std::snprintf(mac, sizeof mac, "00-1B-1E-F9-00-00-%02X-%02X", (moteId >> 8) & 0xFF, moteId & 0xFF);
    return mac;
}

}  // namespace testsupport
