/*
 * Runs a small command server: a worker thread polls a loopback TCP listener, takes one connection
 * per pass, reads a text request, finds its name in a table, calls the handler and sends back a
 * result line. Handlers run on the server thread itself, so a slow one holds up the next client.
 * The listener and the single reply buffer sit in one shared state, and a pass runs under a mutex
 * that must exist before a request is served. Timing and links are set through plain setters that
 * take no lock.
 */
#include "weblink/socket_cmd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "config/device_status.h"
#include "core/log.h"
#include "core/os.h"
#include "core/worker.h"
#include "devicedb/devicedb.h"
#include "weblink/socket_cmd_detail.h"

namespace {

using Handler = int (*)(SocketCmdValues values, int count);

// A row without a handler has no label either, so handler must be tested before label is used.
struct SocketCommandRow {
    std::string_view name;
    Handler handler;     // none: the request fails
    const char* label;   // debug section 14 before the handler runs
};

// The index is the command number the web interface's names map to.
constexpr std::array<SocketCommandRow, kNumSocketCommands> SocketCommandNames{{
    {.name = "MappingUpload", .handler = ProcessMappingUploadCommand, .label = "New Custom Modbus Mapping"},
    {.name = "MappingSwitch", .handler = ProcessMappingSwitchCommand, .label = "Switching Modbus Mapping"},
    {.name = "IOSchedule", .handler = ProcessIoScheduleUploadCommand, .label = "Uploading new IO Schedule"},
    {.name = "NetworkId", .handler = nullptr, .label = nullptr},
    {.name = "JoinKey", .handler = nullptr, .label = nullptr},
    {.name = "NetIdAndJoinKey", .handler = ProcessNetIdAndJoinKeyCommand, .label = "New network ID and JoinKey"},
    {.name = "IOScheduleExport", .handler = ProcessIoScheduleExportCommand, .label = "IO Schedule Export"},
    {.name = "ConfigFileExport", .handler = ProcessConfigFileExportCommand, .label = "Config File Export"},
    {.name = "ToggleDebugging", .handler = ProcessToggleDebuggingCommand, .label = "Toggle Debugging"},
    {.name = "DevFastPipe", .handler = ProcessDeviceFastPipeCommand, .label = "Device Fast Pipe"},
    {.name = "GwPollAddress", .handler = ProcessGatewayPollingAddressChange, .label = "Gateway Polling Address"},
    {.name = "ResetNetwork", .handler = ProcessResetNetworkCommand, .label = "Reform Network"},
    {.name = "AdminCredentials", .handler = ProcessAdminCredentialsCommand, .label = "Update Admin Credentials"},
    {.name = "NetworkMgrWatchdog", .handler = ProcessNetworkMgrWatchdogCommand, .label = "Update DNM Watchdog Flag"},
}};
// A row's position is its SocketCommand value. These two checks stop the build when a row is added
// or dropped ahead of the tested places.
static_assert(SocketCommandNames[SOCKET_CMD_IO_SCHEDULE].name == "IOSchedule");
static_assert(SocketCommandNames[SOCKET_CMD_NETWORK_MGR_WATCHDOG].name == "NetworkMgrWatchdog");

constexpr size_t kMacPieceBudget = 24;  // what the budget counted per MAC with its ","
constexpr const char* kGatewayPiece = "Gateway,";

// Shared by the thread and the functions that start, stop and query it. The atomic members may be
// touched while the thread runs; listenFd and setupFailed are plain, so DestroySocketCmdThread
// joins the thread before it closes the listener.
struct ServerState {
    WorkerThread thread;
    std::atomic<uint32_t> sleepMs{1000};
    // -1 means there is no listener, and IsSocketCmdPending then returns 0 without waiting.
    int listenFd = -1;
    bool setupFailed = false;
    OsMutex mutex;
    std::atomic<bool> mutexReady{false};
    std::atomic<uint32_t> refusedPeers{0};
    char reply[kSocketCmdReplySize] = {};
};

ServerState m_server;
SocketCmdTiming m_timing{};
// Entries start out null, so each one is tested before it is called.
SocketCmdPendingLinks m_links{};

// Copies [from, to) into a field of capacity bytes; false when it does not fit.
bool CopyField(char* out, size_t capacity, const char* from, const char* to)
{
    const size_t n = static_cast<size_t>(to - from);
    // A length equal to capacity is refused too, which keeps one byte for the NUL.
    if (n >= capacity) return false;
    std::memcpy(out, from, n);
    out[n] = '\0';
    return true;
}

// The last position of c found by a scan that goes on two characters after
// every hit; nullptr when there is none.
const char* LastHit(const char* begin, const char* end, char c)
{
    const char* last = nullptr;
    for (const char* p = begin; p < end;) {
        if (*p == c) {
            last = p;
            // In "a=1||" the hit at index 3 moves p to 5, past the second bar, so index 3 is
            // returned and not 4.
            p += 2;
        } else {
            ++p;
        }
    }
    return last;
}

const char* Find(const char* from, const char* end, char c)
{
    for (const char* p = from; p < end; ++p)
        if (*p == c) return p;
    return nullptr;
}

bool IsLoopbackPeer(const sockaddr_in& peer) { return (ntohl(peer.sin_addr.s_addr) >> 24) == 127; }

// Reads until a "|" has come and nothing more waits, the peer closes, the
// buffer is full or the deadline passes. The bytes received.
size_t ReceiveRequest(int fd, char* buffer, size_t capacity)
{
    size_t n = 0;
    // One deadline covers the whole request, so a client that sends a byte at a time cannot
    // stretch the wait.
    const uint64_t deadline = GetDeadlineMs(m_timing.receiveTimeoutMs);
    bool sawBar = false;
    while (n < capacity) {
        const uint64_t now = GetMonotonicMs();
        if (now >= deadline) break;
        pollfd p{fd, POLLIN, 0};
        // After a bar the wait is 0: bytes already queued are still taken, and an empty queue ends
        // the loop at once. Before it, poll may use up the rest of the deadline.
        const int wait = sawBar ? 0 : static_cast<int>(deadline - now);
        const int ready = poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t got = recv(fd, buffer + n, capacity - n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (std::memchr(buffer + n, '|', static_cast<size_t>(got)) != nullptr) sawBar = true;
        n += static_cast<size_t>(got);
    }
    return n;
}

bool SendAll(int fd, const char* text, size_t length)
{
    size_t sent = 0;
    while (sent < length) {
        const ssize_t n = OsSend(fd, text + sent, length - sent);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Builds the reply in the shared buffer, sends it and clears the buffer for the next request. The
// return value tells only whether the send worked, not how the command ended.
int SendSocketCommandResult(int fd, const char* name, int result, bool scheduleRan)
{
    char* reply = m_server.reply;
    FormatSocketCommandReply(reply, sizeof m_server.reply, name, result);
    // Only the upload that ran in this request has results to report.
    if (scheduleRan && m_links.getIoScheduleFailures != nullptr) {
        IoScheduleFailureList failures{};
        if (m_links.getIoScheduleFailures(&failures) == 0) AppendIoScheduleFailures(reply, sizeof m_server.reply, failures);
    }
    DebugLog(kDebugSectionSocketServer, "Response being sent on socket = %s", reply);
    const bool sent = SendAll(fd, reply, std::strlen(reply));
    SleepMs(m_timing.afterReplyMs);
    std::memset(reply, 0, sizeof m_server.reply);
    // The gateway IP change comes last, once the send and the pause are over, so it cannot disturb
    // the reply on its way. It is called even when the send failed.
    if (scheduleRan && m_links.applyPendingGatewayIpChange != nullptr) m_links.applyPendingGatewayIpChange();
    return sent ? 0 : -1;
}

// ---- The thread ----------------------------------------------------------------

bool SetUpServer()
{
    // The callbacks drop the result of creating or freeing the mutex, so mutexReady is what shows
    // that it exists. Without it setup fails before a listener is opened.
    if (RegisterAllocMemFunc(DB_CLIENT_SOCKET_CMD, [] { (void)CreateSocketCmdMutex(); }) != 0 ||
        RegisterFreeMemFunc(DB_CLIENT_SOCKET_CMD, [] { (void)FreeSocketCmdMutex(); }) != 0 || !m_server.mutexReady)
        return false;
    for (int attempt = 0; attempt < kSocketCmdListenTries; ++attempt) {
        if (attempt > 0) SleepMs(m_timing.listenRetryMs);
        if (CreateSocketCmdListener() == 0) return true;
    }
    return false;
}

void ServePass(void*)
{
    // The wait for a connection, up to pendingWaitMs, happens before the mutex is taken, so others
    // are not kept out while the server is idle.
    if (IsSocketCmdPending() != 1 || !m_server.mutexReady) return;
    OsMutexGuard hold(m_server.mutex);
    ProcessSocketCommand();
}

// Success moves the thread on to step 3. Failure is remembered, so the errors are logged and the
// device status updated once, and no new attempt is made until CreateSocketCmdThread clears the
// flag.
void SocketCmdInitStep2(ThreadData* record)
{
    if (m_server.setupFailed) return;  // stays in this step for good
    if (SetUpServer()) {
        SetThreadStep(record, 3);
        return;
    }
    m_server.setupFailed = true;
    DebugLog(kDebugSectionSocketServer, "******** ERROR CREATING SOCKET ********");
    fnLog(2, "\n ERROR creating socket for comms with WBM\n");
    fnLog(2, "\n ERROR - Must ReStart System\n");
    UpdateDeviceStatus(0, 7);
}

void SocketCmdStateMachine(ThreadData* record)
{
    // Only init step 2 is handled here. The other steps and states, and a shutdown requested
    // during step 2, go to the common worker state machine, which gets ServePass as its one hook.
    if (GetThreadState(record) == THREAD_STATE_INIT && GetThreadStep(record) == 2 &&
        !IsThreadShutdownRequested(record)) {
        SocketCmdInitStep2(record);
        return;
    }
    const WorkerHooks hooks{nullptr, nullptr, ServePass, nullptr, nullptr};
    WorkerStateMachineStep(record, hooks);
}

void* SocketCmdThread(void*)
{
    ThreadData* record = m_server.thread.record();
    uint32_t passes = 0;
    while (m_server.thread.running().load(std::memory_order_acquire)) {
        // The sleep comes first and its length is read again on each pass, so SetSocketCmdSleepMs
        // acts from the next sleep on.
        SleepMs(m_server.sleepMs.load());
        SetNumWakeUpFromSleep(record, ++passes);
        uint32_t t0s, t0us, t1s, t1us;
        OsGetMonotonicTime(&t0s, &t0us);
        SocketCmdStateMachine(record);
        OsGetMonotonicTime(&t1s, &t1us);
        UpdateThreadProcessingTime(record, t0s, t0us, t1s, t1us);
    }
    // Stored after the last pass, with release order, so a reader that loads EXITED with acquire
    // order also sees what the thread wrote before.
    record->currentState.store(THREAD_STATE_EXITED, std::memory_order_release);
    fnLog(1, "\n Socket Command Handler Exit \n");
    return nullptr;
}

}  // namespace

// ---- Parsing ----------------------------------------------------------------------

int FindSocketCommand(const char* name)
{
    if (name == nullptr) return -1;
    // The comparison is exact, including upper and lower case.
    for (size_t i = 0; i < SocketCommandNames.size(); ++i)
        if (SocketCommandNames[i].name == name) return static_cast<int>(i);
    return -1;
}

const char* GetSocketCommandName(int command)
{
    return command >= 0 && command < kNumSocketCommands ? SocketCommandNames[command].name.data() : "";
}

// Works in two stages: cut the text at the last bar and split off the name, then walk the
// variables. "X:a=1,b=2|" gives the name X, a=1 ended by the comma and b=2 ended by the bar, so
// numVariables is 2.
int ParseSocketCommandRequest(const char* bytes, size_t count, SocketCommandRequest* out)
{
    if (bytes == nullptr || out == nullptr) return -1;
    *out = SocketCommandRequest{};
    if (strnlen(bytes, count) != count) return -1;
    const char* bar = LastHit(bytes, bytes + count, '|');
    // Text behind the chosen bar is dropped, but the bar itself is kept, because it has to end the
    // last value below.
    if (bar == nullptr || !CopyField(out->request, sizeof out->request, bytes, bar + 1)) return -1;
    const char* end = out->request + (bar + 1 - bytes);
    const char* colon = LastHit(out->request, end, ':');
    if (colon == nullptr || !CopyField(out->name, sizeof out->name, out->request, colon)) return -1;
    const char* p = colon + 1;
    for (size_t v = 0; v < kSocketCmdMaxVariables; ++v) {
        const char* equals = Find(p, end, '=');
        if (equals == nullptr) return -1;
        const char* comma = Find(equals + 1, end, ',');
        const char* last = Find(equals + 1, end, '|');
        // The nearer of comma and bar ends the value. With "a=1,b=2|" the comma wins first; in the
        // second round no comma is left and the bar is taken.
        const char* stop = comma != nullptr && (last == nullptr || comma < last) ? comma : last;
        if (stop == nullptr) return -1;
        if (!CopyField(out->varNames[v], kSocketCmdVarNameSize, p, equals) ||
            !CopyField(out->values[v], kSocketCmdValueSize, equals + 1, stop))
            return -1;
        out->numVariables = static_cast<int>(v + 1);
        p = stop + 1;
        // The bar ends the list. After a comma the loop expects another variable, so "X:a=1,|"
        // fails for want of an "=".
        if (*stop == '|') return 0;
    }
    return -1;  // a third variable
}

int ParseAndProcessRequestDataFromSocket(const char* bytes, size_t count, char (&name)[kSocketCmdNameSize])
{
    name[0] = '\0';
    DebugLog(kDebugSectionSocketParse, "Entering ParseAndProcessRequestDataFromSocket");
    SocketCommandRequest request;
    const int parsed = ParseSocketCommandRequest(bytes, count, &request);
    // Copied before the result is tested, so a request that failed after its ":" is still answered
    // under its own name.
    std::memcpy(name, request.name, sizeof name);
    if (parsed != 0) return -1;
    // Values may be passwords or join keys: only names and lengths are traced.
    DebugLog(kDebugSectionSocketParse, "Command name = %s", request.name);
    for (int v = 0; v < request.numVariables; ++v)
        DebugLog(kDebugSectionSocketParse, "Var #%d Name = %s, Value length = %zu", v + 1, request.varNames[v],
                 std::strlen(request.values[v]));
    DebugLog(kDebugSectionSocketParse, "Entering socket command parsing");
    const int command = FindSocketCommand(request.name);
    // Both an unknown name and a row without a handler end here, before label or handler is used.
    if (command < 0 || SocketCommandNames[command].handler == nullptr) return -1;
    DebugLog(kDebugSectionSocketParse, "%s", SocketCommandNames[command].label);
    const int result = SocketCommandNames[command].handler(request.values, request.numVariables);
    DebugLog(kDebugSectionSocketParse, "Result of request = %d", result);
    return result;
}

// ---- Reply ------------------------------------------------------------------------

size_t FormatSocketCommandReply(char* out, size_t capacity, const char* name, int result)
{
    // A manager's fault code returned by a handler is neither 0 nor -1, so the client sees
    // "Invalid Result" for it.
    const char* text = result == kSocketCmdSuccess ? "Success" : result == kSocketCmdFailure ? "Failure" : "Invalid Result";
    const int n = OsSnprintf(out, capacity, "%s:Result=%s", name != nullptr ? name : "", text);
    // The length is counted in out and not taken from n, so it is what the buffer really holds.
    return n < 0 ? 0 : std::strlen(out);
}

void AppendIoScheduleFailures(char* reply, size_t capacity, const IoScheduleFailureList& f)
{
    // Without a failed device nothing is added, not even when gatewayFailed is set.
    if (reply == nullptr || capacity == 0 || f.numDevices == 0 || f.devices == nullptr) return;
    size_t length = std::strlen(reply);
    bool full = false;
    // A piece goes in whole or not at all; after the first that does not fit, nothing more.
    auto append = [&](const char* piece, size_t budget) {
        if (full) return;
        const size_t n = std::strlen(piece);
        // The larger of budget and real length must fit. With capacity 10000 and length 9980, an
        // 18-character MAC piece would end at 9998, but its budget of 24 gives 10004, so it is
        // left out and full is set.
        if (length + (budget > n ? budget : n) >= capacity) {
            full = true;
            return;
        }
        // n + 1 takes the NUL along, so the reply is a complete string after each piece.
        std::memcpy(reply + length, piece, n + 1);
        length += n;
    };
    append(":Failures=", 0);
    for (size_t d = 0; d < f.numDevices; ++d) {
        const IoScheduleFailedDevice& device = f.devices[d];
        char mac[kSocketCmdValueSize] = {};
        OsSnprintf(mac, sizeof mac, "%s,", device.mac != nullptr ? device.mac : "");
        append(mac, kMacPieceBudget);
        // Texts follow each other without a separator and the comma after them closes the device:
        // MAC M with texts E1 and E2 becomes "M,E1E2,".
        for (size_t t = 0; t < device.numTexts; ++t) append(device.texts[t] != nullptr ? device.texts[t] : "", 0);
        append(",", 0);
    }
    if (f.gatewayFailed) {
        append(kGatewayPiece, 0);
        for (size_t t = 0; t < f.numGatewayTexts; ++t) append(f.gatewayTexts[t] != nullptr ? f.gatewayTexts[t] : "", 0);
    }
}

void SetSocketCmdPendingLinks(const SocketCmdPendingLinks& links) { m_links = links; }
const SocketCmdPendingLinks& GetSocketCmdPendingLinks() { return m_links; }
const SocketCmdTiming& GetSocketCmdTiming() { return m_timing; }
// The thread reads m_timing without a lock, so set it before the thread is created. A new cycleMs
// is picked up only by CreateSocketCmdThread.
void SetSocketCmdTiming(const SocketCmdTiming& timing) { m_timing = timing; }

// ---- Server pieces ------------------------------------------------------------------

int CreateSocketCmdListener()
{
    // Closes an earlier listener first, so a repeated call neither leaks its descriptor nor finds
    // the port held by it.
    CloseSocketCmdListener();
    // Non-blocking, so accept4 returns an error when the waiting client has already gone instead
    // of stopping the thread.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A restart right after a served request finds the port in TIME_WAIT.
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_timing.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, kSocketCmdBacklog) != 0) {
        OsCloseSocket(fd);
        return -1;
    }
    // Stored only after every step has worked; until then listenFd stays at -1.
    m_server.listenFd = fd;
    return 0;
}

void CloseSocketCmdListener()
{
    if (m_server.listenFd >= 0) OsCloseSocket(m_server.listenFd);
    m_server.listenFd = -1;
}

int IsSocketCmdPending()
{
    if (m_server.listenFd < 0) return 0;
    pollfd p{m_server.listenFd, POLLIN, 0};
    int ready;
    do {
        // A signal restarts the poll with the full pendingWaitMs, so the total wait can be longer
        // than that.
        ready = poll(&p, 1, static_cast<int>(m_timing.pendingWaitMs));
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && (p.revents & POLLIN) != 0 ? 1 : 0;
}

int ProcessSocketCommand()
{
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    const int fd = accept4(m_server.listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (fd < 0) return -1;  // the client went away between the wake-up and the accept
    if (peer.sin_family != AF_INET || !IsLoopbackPeer(peer)) {
        m_server.refusedPeers.fetch_add(1);
        fnLog(2, "\nSocket command connection from a non-loopback peer refused\n");
        OsCloseSocket(fd);
        return -1;
    }
    // One byte more than ReceiveRequest may fill, so the zeroed buffer stays terminated even after
    // a full 1024-byte read.
    char buffer[kSocketCmdReceiveSize + 1] = {};
    const size_t n = ReceiveRequest(fd, buffer, kSocketCmdReceiveSize);
    if (n == 0) {
        OsCloseSocket(fd);
        return -1;
    }
    char name[kSocketCmdNameSize] = {};
    // Comes before the handler; DidIoScheduleUploadRun is asked after it and decides whether the
    // reply gets the failure list.
    BeginSocketCmdRequest();
    const int result = ParseAndProcessRequestDataFromSocket(buffer, n, name);
    DebugLog(kDebugSectionSocketServer, "Sending result of command to socket, Command Name = %s", name);
    SendSocketCommandResult(fd, name, result, DidIoScheduleUploadRun() == 1);
    OsCloseSocket(fd);
    return result;
}

int CreateSocketCmdMutex()
{
    // A repeated call succeeds without initialising the mutex a second time.
    if (m_server.mutexReady) return 0;
    if (OsMutexInit(&m_server.mutex) != 0) {
        fnLog(2, "\nERROR - Socket Command Handler Mutex was not created successfully.\n");
        return -1;
    }
    m_server.mutexReady = true;
    return 0;
}

int FreeSocketCmdMutex()
{
    if (!m_server.mutexReady) return 0;
    // The flag goes down before the mutex is destroyed, so a pass that starts afterwards returns
    // without locking it.
    m_server.mutexReady = false;
    return OsMutexDestroy(&m_server.mutex);
}

uint32_t GetSocketCmdRefusedPeers() { return m_server.refusedPeers.load(); }

int CreateSocketCmdThread(ThreadData** slot, ThreadData**)
{
    if (m_server.thread.Create(slot) == nullptr) return -1;
    // A new thread gets a fresh try at the setup, and the line below replaces the 1 ms sleep left
    // by an earlier StopSocketCmdThread.
    m_server.setupFailed = false;
    m_server.sleepMs.store(m_timing.cycleMs);
    return m_server.thread.Start(SocketCmdThread, "SocketCmd") ? 0 : -1;
}

void StopSocketCmdThread()
{
    // The short sleep is set first, so the loop soon comes back to its test of the run flag.
    SetSocketCmdSleepMs(1);
    SetSocketCmdRunFlag(0);
}

void DestroySocketCmdThread()
{
    // The thread may still be polling or accepting on the listener, so it has to end before the
    // descriptor is closed.
    m_server.thread.Join();
    CloseSocketCmdListener();
}

ThreadData* GetSocketCmdThreadData() { return m_server.thread.record(); }
void SetSocketCmdSleepMs(uint32_t ms) { m_server.sleepMs.store(ms); }
void SetSocketCmdRunFlag(int run) { m_server.thread.SetRunning(run != 0); }
