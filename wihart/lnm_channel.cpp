/*
 * Keeps one authorized TCP connection to the manager's notification port and turns the text that
 * arrives on it into items in a bounded ring. The "LNM" thread repeats ReceiveHARTResponse, which
 * selects, reads one chunk and feeds it to the stream codec; the codec calls back into
 * ChannelSink, which fills the ring or passes reports on through the hooks. A consumer sleeps in
 * WaitForNotification and empties the ring with GetNextNotification. g_socket.mutex guards the
 * descriptor and its generation, g_ringMutex the ring. CreateNotificationChannel has to run before
 * a connection is opened or the thread is started, because those calls refuse while g_created is
 * false.
 */
#include "wihart/lnm_channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/log.h"
#include "core/os.h"
#include "core/pool.h"

namespace {

constexpr const char* kAuthorizationFormat =
    "<dustnet version=\"1.0\">\n<authrq>\n<token>%s</token>\n</authrq>\n</dustnet>";
constexpr size_t kTokenSize = 257;
// The fixed text of the format is 69 characters, so the longest token, 256 characters, makes a
// request of 325 plus its terminator, which fits the 337 bytes here.
constexpr size_t kAuthorizationRequestSize = kTokenSize + 80;
constexpr int kRetiredMax = 4;
constexpr int kDebugSectionQueue = 32;
constexpr int kDebugSectionPending = 18;
constexpr uint32_t kRingDropLogEvery = 100;
constexpr size_t kHartMessageHeaderBytes = 6;  // two status bytes, command, byte count, response code

// The stream's descriptor. A replaced socket is retired, not closed: "LNM"
// may be inside select or read on it, and a closed number can be reused at
// once by another subsystem's socket.
struct SocketRecord {
    OsMutex mutex;
    int socket = -1;
    // Goes up with each installed socket. The reader compares it with the value it copied at the
    // start of a pass to notice a swap, which the descriptor number alone could not show because
    // numbers are reused.
    uint32_t generation = 0;
    // Oldest first; the entries from retiredCount on are stale numbers and must not be closed.
    int retired[kRetiredMax] = {};
    int retiredCount = 0;
};

SocketRecord g_socket;
std::atomic<bool> g_created{false};

OsMutex g_ringMutex;  // accessToNotificationQueue
NotificationContainer g_ring;
// Counts wake-ups, not items: it is posted per data or event element and again while the reader
// waits on a full ring.
OsSemaphore g_available;  // NotificationAvailableSignal
OsSemaphore g_stop;       // ends the reader's pauses at a stop
OsSemaphore g_room;       // the WiHart Rx thread took an item from a full ring
// Has no lock of its own. The reader works on it during a pass, so other threads must leave it
// alone while "LNM" runs.
NotificationStream g_stream;
uint32_t g_streamGeneration = 0;  // the socket generation g_stream belongs to

std::atomic<uint64_t> g_dataNotifications{0};
std::atomic<uint32_t> g_ringDrops{0};

LnmChannelHooks g_hooks{};
LnmChannelTiming g_timing{};
std::atomic<LnmReadFunc> g_read{nullptr};

OsThread g_thread{};
OsThreadAttr g_threadAttr{};
bool g_threadStarted = false;
// Starts at 1 so that a pass of ReceiveHARTResponse made without the thread still waits for ring
// room and still handles a manager reset.
std::atomic<uint32_t> g_running{1};
std::atomic<uint32_t> g_exited{0};

// The socket itself stays blocking; just this read does not wait. If select reported data that is
// gone by now, the call fails with EAGAIN instead of hanging the reader where a stop could not
// reach it.
ssize_t NonBlockingRead(int fd, void* buffer, size_t size) { return recv(fd, buffer, size, MSG_DONTWAIT); }

// Sleeps up to ms; a stop ends the pause at once.
void Pause(uint32_t ms)
{
    // The wait consumes one post of g_stop. One post per stop is enough, because the run flag is
    // cleared before it and the thread's loop tests that flag after the pass.
    if (!g_created.load() || ms == 0) return;
    OsSemaphoreTimedWait(&g_stop, GetDeadlineMs(ms));
}

// The caller holds g_socket.mutex. With 5, 6, 7 and 8 already retired, retiring 9 closes 5 and
// leaves 6, 7, 8, 9. The -1 of a channel that had no socket yet is ignored.
void RetireLocked(int fd)
{
    if (fd < 0) return;
    if (g_socket.retiredCount == kRetiredMax) {
        // Retired two or more swaps ago: no pass of the reader still uses it.
        OsCloseSocket(g_socket.retired[0]);
        std::memmove(g_socket.retired, g_socket.retired + 1, sizeof(int) * (kRetiredMax - 1));
        --g_socket.retiredCount;
    }
    g_socket.retired[g_socket.retiredCount++] = fd;
}

void CloseRetiredLocked()
{
    for (int i = 0; i < g_socket.retiredCount; ++i) OsCloseSocket(g_socket.retired[i]);
    g_socket.retiredCount = 0;
}

// Takes ownership of fd. Descriptor and generation change under one lock, so a reader that copies
// both gets a matching pair.
void InstallSocket(int fd)
{
    OsMutexGuard hold(g_socket.mutex);
    RetireLocked(g_socket.socket);
    g_socket.socket = fd;
    ++g_socket.generation;
}

struct AuthorizationTexts {
    const char* written;
    const char* accepted;
};

constexpr AuthorizationTexts kFirstOpen{"\nAuth request bytes written = %d\n",
                                        "\nSUCCESS: Authorization Response = %d bytes\n"};
constexpr AuthorizationTexts kReopen{"\nSUCCESS Auth Request Bytes Written = %d\n",
                                     "\nSUCCESS : Authorization recieved = %d bytes\n"};

// Connects and authorizes a new socket: the socket and the answer's byte
// count, or -1 with the socket closed. Neither the token nor the answer is
// logged: the answer could echo the token.
int OpenAuthorizedSocket(const AuthorizationTexts& texts, int* answerBytes)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fnLog(2, "\nERRLNM: Creating Socket %s %d\n", __FILE__, __LINE__);
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(g_timing.port);
    inet_pton(AF_INET, kNotificationHost, &address.sin_addr);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        fnLog(2, "\nERRLNM: Socket Connection %s %d\n", __FILE__, __LINE__);
        OsCloseSocket(fd);
        return -1;
    }
    // The token is fetched for each connection and wiped as soon as the request is built.
    // explicit_bzero is used because the compiler may drop a plain memset on a buffer that is not
    // read again.
    char token[kTokenSize] = {};
    if (g_hooks.copyNotificationToken == nullptr || g_hooks.copyNotificationToken(token, sizeof(token)) != 0 ||
        token[0] == '\0') {
        fnLog(2, "\nERR:LNM Missing Notification Token\n");
        OsCloseSocket(fd);
        return -1;
    }
    char request[kAuthorizationRequestSize];
    const int length = OsSnprintf(request, sizeof(request), kAuthorizationFormat, token);
    explicit_bzero(token, sizeof(token));
    const bool fits = length > 0 && static_cast<size_t>(length) < sizeof(request);
    const ssize_t written = fits ? OsWrite(fd, request, static_cast<size_t>(length)) : -1;
    explicit_bzero(request, sizeof(request));
    if (written != length) {
        fnLog(2, "\nERRLNM: Writing the authorization request failed %s %d\n", __FILE__, __LINE__);
        OsCloseSocket(fd);
        return -1;
    }
    fnLog(1, texts.written, static_cast<int>(written));

    // A manager that accepts the connection but never answers must not hang
    // the start-up.
    timeval timeout{};
    // Splits the milliseconds into the two fields: 2500 ms becomes 2 s and 500000 us. tv_usec has
    // to stay below one million.
    timeout.tv_sec = g_timing.authorizationTimeoutMs / 1000;
    timeout.tv_usec = static_cast<suseconds_t>((g_timing.authorizationTimeoutMs % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    char answer[kAuthorizationAnswerSize + 1] = {};
    const ssize_t got = OsRead(fd, answer, kAuthorizationAnswerSize);
    // Saved at once, since the calls that follow may overwrite errno.
    const int readErrno = got < 0 ? OsGetErrno() : 0;
    const bool refused =
        got > 0 && std::string_view(answer, static_cast<size_t>(got)).find("<error>") != std::string_view::npos;
    // Zero bytes means the manager closed the connection, a negative count is a timeout or socket
    // error, and an answer containing "<error>" is a refusal. All three end the attempt the same
    // way.
    if (got <= 0 || refused) {
        fnLog(2, "\nERRLNM: Error Authorization Response (bytes: %d, errno: %d) = %s\n%s %d\n",
              static_cast<int>(got), readErrno, refused ? "<error>" : "no answer", __FILE__, __LINE__);
        OsCloseSocket(fd);
        return -1;
    }
    // A zero timeout switches SO_RCVTIMEO off again, so the start-up limit does not carry over to
    // later reads of the stream.
    timeval none{};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
    fnLog(1, texts.accepted, static_cast<int>(got));
    if (answerBytes != nullptr) *answerBytes = static_cast<int>(got);
    return fd;
}

// Waits until the ring has room or the reader is stopped; true with room.
// Meanwhile nothing is read from the socket, and what the manager sends
// waits in the stream's socket buffers.
bool WaitForRingRoom()
{
    bool logged = false;
    while (g_running.load() != 0) {
        {
            // The lock covers just the comparison. Holding it during the wait below would keep the
            // consumer from taking the item that makes room.
            OsMutexGuard hold(g_ringMutex);
            if (g_ring.count < g_ring.capacity) break;
        }
        if (!logged) {
            fnLog(2, "\nLNM: notification ring full, reading paused until items are taken\n");
            logged = true;
        }
        // Wakes the consumer, which may be asleep although the ring is full: the reader is stuck
        // inside the codec's callback and may not have posted for the element in progress. Without
        // this both threads could wait for each other.
        OsSemaphorePost(&g_available);
        // The time limit makes the loop look at the ring and the run flag again even when no post
        // arrives, and a leftover post merely costs one extra round.
        OsSemaphoreTimedWait(&g_room, GetDeadlineMs(g_timing.selectMs));
    }
    if (logged && g_running.load() != 0) fnLog(1, "\nLNM: notification ring has room again, reading resumed\n");
    return g_running.load() != 0;
}

class ChannelSink : public NotificationSink {
public:
    // holdBack: the reader of the socket, which waits for room in a full ring
    // instead of dropping; text fed without a socket is not held back.
    explicit ChannelSink(bool holdBack = false) : holdBack_(holdBack) {}
    void OnNotificationItem(const NotificationItem& item) override
    {
        // The result is ignored on purpose of the flow: after a stop the item is still offered,
        // and a ring that is still full counts it as dropped.
        if (holdBack_) (void)WaitForRingRoom();
        AddNotificationToContainer(item);
    }
    void OnDataElement() override
    {
        g_dataNotifications.fetch_add(1);
        OsSemaphorePost(&g_available);
    }
    void OnEventElement() override
    {
        fnLog(0, "\nParseNotificationDatafromDNM Event Notification Parsing Success\n");
        OsSemaphorePost(&g_available);
    }
    void OnHealthReport(const char* element, size_t length) override
    {
        DebugLog(kDebugSectionQueue, "stdMoteReport rcvd   START queuing to QoS Thread");
        void* buffer = PoolMgrReserveWiHartRequestItem();
        if (buffer == nullptr) {
            DebugLog(kDebugSectionQueue, "ERROR - sQueItem.pHartItem is NULL");
            return;
        }
        // The buffer comes zeroed and the element is at most 699 characters,
        // so it stays terminated.
        std::memcpy(buffer, element, length < kWiHartRequestItemBytes ? length : kWiHartRequestItemBytes - 1);
        QueueItem item{};
        item.queueStatus = QUEUE_STATUS_QOS_THREAD_DATA;
        item.wiHartData = buffer;
        // Once the hook accepts the item, the buffer belongs to the receiving side. If the hook is
        // missing or returns 0, nobody else knows the buffer, so it goes back to the pool here.
        if (g_hooks.enqueueItemToQoSThread == nullptr || g_hooks.enqueueItemToQoSThread(&item) == 0) {
            DebugLog(kDebugSectionQueue, "ERROR - Enqueuing message to QoS Thread FAILED");
            PoolMgrFreeWiHartRequestItem(&buffer);
        }
        DebugLog(kDebugSectionQueue, "stdMoteReport rcvd   END queuing to QoS Thread");
    }
    void OnMicFailure() override
    {
        if (g_hooks.incrementMicFailuresTotal != nullptr) g_hooks.incrementMicFailuresTotal();
    }

private:
    bool holdBack_;
};

void HandleManagerReset()
{
    fnLog(1, "\nLNM:WT: < /dustnet > received\n");
    if (g_hooks.logAlarmMessage != nullptr)
        g_hooks.logAlarmMessage("ALARM: Network Manager Reset Detected, System In Recovery", 2);
    if (g_hooks.updateDeviceStatus != nullptr) g_hooks.updateDeviceStatus(0, 10);
    fnLog(2, "\nNetwork Manager Error - Network Manager has been reset\n");
    fnLog(2, "\nNetwork Manager Error - System recovery in progress\n");
    // The flag is raised before the pause, so recovery can begin while the reader rests. A stop
    // cuts the pause short.
    if (g_hooks.raiseDnmWatchdogFlag != nullptr) g_hooks.raiseDnmWatchdogFlag("ReceiveHARTResponse");
    Pause(g_timing.managerResetPauseMs);
}

void FillHartMessage(const NotificationItem& item, HartMessage* message)
{
    // Layout of the response: bytes 0 and 1 status, 2 and 3 the command in big-endian order, 4 the
    // byte count, 5 the response code, then data. For 00 40 00 03 02 00 11 this gives
    // ExtendedStatus 0x40, command 3, ByteCount 2, ResponseCode 0 and one data byte 0x11. Bytes a
    // short response lacks read as zero.
    uint8_t header[kHartMessageHeaderBytes] = {};
    const size_t length = item.length < kNotificationResponseSize ? item.length : kNotificationResponseSize;
    std::memcpy(header, item.response, length < sizeof(header) ? length : sizeof(header));
    *message = HartMessage{};
    message->DeviceStatus = header[0];
    message->ExtendedStatus = header[1];
    message->cmd = GetU16BE(&header[2]);
    message->ByteCount = header[4];
    message->ResponseCode = header[5];
    // The lengths are unsigned, so without this test a response of fewer than six bytes would wrap
    // the subtraction to a huge copy size.
    if (length > kHartMessageHeaderBytes)
        std::memcpy(message->uHartResponseData, item.response + kHartMessageHeaderBytes,
                    length - kHartMessageHeaderBytes);
}

}  // namespace

// Hooks and timing are plain structs copied without a lock, so set them before the reader thread
// starts.
void SetLnmChannelHooks(const LnmChannelHooks& hooks) { g_hooks = hooks; }
void SetLnmChannelTiming(const LnmChannelTiming& timing) { g_timing = timing; }
// Atomic, unlike the two setters above: a change takes effect at the next read, and null brings
// back NonBlockingRead.
void SetLnmReadFunc(LnmReadFunc read) { g_read.store(read); }

int CreateNotificationChannel()
{
    if (g_created.load()) return -1;
    if (OsMutexInitRecursive(&g_ringMutex) != 0) return -1;
    if (OsMutexInitRecursive(&g_socket.mutex) != 0) {
        OsMutexDestroy(&g_ringMutex);
        return -1;
    }
    if (OsSemaphoreInit(&g_available) != 0 || OsSemaphoreInit(&g_stop) != 0 || OsSemaphoreInit(&g_room) != 0) {
        OsMutexDestroy(&g_socket.mutex);
        OsMutexDestroy(&g_ringMutex);
        return -1;
    }
    NotificationContainerInit(&g_ring);
    g_socket.socket = -1;
    g_socket.generation = 0;
    g_socket.retiredCount = 0;
    g_dataNotifications.store(0);
    g_ringDrops.store(0);
    INITParseNotificationDatafromDNM();
    g_created.store(true);
    return 0;
}

void DestroyNotificationChannel()
{
    if (!g_created.load()) return;
    // Joins the reader first, because it uses the mutexes and semaphores destroyed below. Clearing
    // g_created next makes later calls return early instead of touching them.
    DestroyDnmReceiveThread();
    g_created.store(false);
    {
        OsMutexGuard hold(g_socket.mutex);
        CloseRetiredLocked();
        if (g_socket.socket >= 0) OsCloseSocket(g_socket.socket);
        g_socket.socket = -1;
    }
    OsSemaphoreDestroy(&g_room);
    OsSemaphoreDestroy(&g_stop);
    OsSemaphoreDestroy(&g_available);
    OsMutexDestroy(&g_socket.mutex);
    OsMutexDestroy(&g_ringMutex);
}

int INITParseNotificationDatafromDNM()
{
    g_stream = NotificationStream{};
    // Installed sockets start at generation 1, so the first pass on a real connection sees a
    // difference and begins with a reset stream.
    g_streamGeneration = 0;
    return 0;
}

// Returns the size of the authorization answer, which is above zero on success, or -1 with the
// current socket left as it was.
int EstablishTcpIPConnection()
{
    if (!g_created.load()) return -1;
    int answerBytes = 0;
    const int fd = OpenAuthorizedSocket(kFirstOpen, &answerBytes);
    if (fd < 0) return -1;
    InstallSocket(fd);
    return answerBytes;
}

// The returned descriptor is not installed: the caller owns it and must install or close it.
int ReEstablishTcpIPConnection()
{
    if (!g_created.load()) return -1;
    const int fd = OpenAuthorizedSocket(kReopen, nullptr);
    if (fd < 0) fnLog(2, "\nERR:LNM Error Authorization Response = %s\n%s %d\n", "refused", __FILE__, __LINE__);
    return fd;
}

int ResubscribeNotificationChannel()
{
    if (!g_created.load()) return -1;
    // A failed subscribe ends the attempt only if hasLoginToken(0) also returns nonzero.
    // Otherwise, and when either hook is missing, the connection is still tried.
    if (g_hooks.subscribe != nullptr && g_hooks.subscribe(kNotificationFilter, 0) != 0 &&
        g_hooks.hasLoginToken != nullptr && g_hooks.hasLoginToken(0) != 0) {
        fnLog(2, "\nERRLNM: Subscribe %s %d\n", __FILE__, __LINE__);
        return -1;
    }
    fnLog(1, "\nSubscribing to notification channel successful\n");
    const int fd = ReEstablishTcpIPConnection();
    // The new connection is complete before the old socket is touched, so a failure here leaves
    // the old one installed.
    if (fd < 0) {
        fnLog(2, "\nERRLNM: TCP IP Connection Failed %s %d\n", __FILE__, __LINE__);
        return -1;
    }
    fnLog(1, "\n ReEstablish TCP/IP SUCCESS: New socketFD is %d\n", fd);
    InstallSocket(fd);
    return 0;
}

int GetNotificationSocketFd()
{
    if (!g_created.load()) return -1;
    OsMutexGuard hold(g_socket.mutex);
    // A snapshot: once the lock is released the socket may be replaced and later closed, so the
    // number should not be kept.
    return g_socket.socket;
}

int ReceiveHARTResponse()
{
    // One pass of the reader. Returns -1 without a channel or socket, select's negative result on
    // an error, 0 on a timeout, and otherwise select's positive count, even if the read brought
    // nothing usable.
    if (!g_created.load()) return -1;
    int fd = -1;
    uint32_t generation = 0;
    {
        OsMutexGuard hold(g_socket.mutex);
        // At this point the reader holds no descriptor from an earlier pass, so closing the
        // retired ones cannot pull a socket from under its select or read. This relies on there
        // being a single reader.
        CloseRetiredLocked();
        fd = g_socket.socket;
        generation = g_socket.generation;
    }
    // Half an element of a dead session must not swallow the first element
    // of the new one.
    if (generation != g_streamGeneration) {
        // Done here and not in InstallSocket, which runs on the thread that reconnects and could
        // otherwise reset the stream in the middle of a feed.
        NotificationStreamReset(&g_stream);
        g_streamGeneration = generation;
    }
    if (fd < 0) {
        fnLog(2, "\nERR:WiHARTRx Error creating socket connection, return value = %d\n", fd);
        // Without a socket there is nothing to block on, so the pause keeps the thread's loop from
        // spinning.
        Pause(g_timing.selectMs);
        return -1;
    }
    fd_set readSet;
    FD_ZERO(&readSet);
    if (fd < FD_SETSIZE) FD_SET(fd, &readSet);
    // Widened to 64 bits before the conversion to microseconds; in 32 bits the product would
    // overflow above 4294967 ms. The timeout also bounds how long a stop goes unnoticed on a
    // silent connection.
    const int ready = OsSelect(fd + 1, &readSet, nullptr, nullptr, uint64_t{g_timing.selectMs} * 1000);
    if (ready < 0) {
        fnLog(2, "\nERR:WiHARTRx TIMEOUT Error selecting socket\n");
        Pause(g_timing.selectErrorPauseMs);
        return ready;
    }
    if (ready == 0) return 0;
    if (!FD_ISSET(fd, &readSet)) {
        fnLog(2, "\nERR: Field Descriptor specified is not part of required set\n");
        return ready;
    }
    char chunk[kNotificationChunkSize + 1] = {};
    LnmReadFunc read = g_read.load();
    const ssize_t got = (read != nullptr ? read : NonBlockingRead)(fd, chunk, kNotificationChunkSize);
    const int readErrno = got < 0 ? OsGetErrno() : 0;
    {
        OsMutexGuard hold(g_socket.mutex);
        // Drops both data and errors of a replaced socket: its text would corrupt the new
        // session's stream, and its end of file would raise the watchdog against a connection that
        // was just renewed.
        if (g_socket.generation != generation) return ready;  // read on a socket that was replaced meanwhile
    }
    // Readiness can be spurious on a non-blocking socket: nothing to read is
    // not a dead manager.
    if (got < 0 && (readErrno == EAGAIN || readErrno == EWOULDBLOCK || readErrno == EINTR)) return ready;
    // Zero is the manager closing the connection, a negative count a real socket error. The dead
    // socket stays installed until a reconnect replaces it, so following passes land here again
    // and the pause limits how often.
    if (got <= 0) {
        fnLog(2, "\nLNM:WT: Notification packet from Network Manager is empty\n");
        if (g_hooks.raiseDnmWatchdogFlag != nullptr) g_hooks.raiseDnmWatchdogFlag("ReceiveHARTResponse");
        Pause(g_timing.emptyReadPauseMs);
        return ready;
    }
    ChannelSink sink(true);
    const NotificationFeedResult result = NotificationStreamFeed(&g_stream, chunk, static_cast<size_t>(got), sink);
    // The run flag is tested so that a reset seen during a stop starts no alarm or recovery.
    if (result.managerReset && g_running.load() != 0) HandleManagerReset();
    return ready;
}

NotificationFeedResult FeedNotificationText(const char* text, size_t length)
{
    // Feeds the same g_stream as the reader without a lock, so it must not run beside the thread.
    // A full ring drops items here instead of waiting.
    if (!g_created.load()) return NotificationFeedResult{};
    ChannelSink sink;
    return NotificationStreamFeed(&g_stream, text, length, sink);
}

int StartDnmReceiveThread()
{
    if (!g_created.load() || g_threadStarted) return -1;
    // A deadline of now takes posts without waiting. Posts left by an earlier stop would otherwise
    // cut short the first pauses of the new thread.
    while (OsSemaphoreTimedWait(&g_stop, GetMonotonicMs()) == OS_SEM_WAIT_TAKEN) {
    }
    while (OsSemaphoreTimedWait(&g_room, GetMonotonicMs()) == OS_SEM_WAIT_TAKEN) {
    }
    // Set before the thread exists; a flag still at 0 from the last stop would make it exit at
    // once.
    g_running.store(1);
    g_exited.store(0);
    OsThreadAttrInit(&g_threadAttr);
    OsThreadAttrSetScope(&g_threadAttr, 0);
    if (OsThreadCreate(&g_thread, &g_threadAttr, DnmReceiveThread, nullptr) != 0) {
        OsThreadAttrDestroy(&g_threadAttr);
        return -1;
    }
    OsThreadSetName(&g_thread, "LNM");
    g_threadStarted = true;
    return 0;
}

void StopDnmReceiveThread()
{
    // The flag goes down before the posts, so a reader woken by either semaphore already sees the
    // stop. g_stop ends a pause, g_room the wait on a full ring.
    g_running.store(0);
    if (g_created.load()) {
        OsSemaphorePost(&g_stop);
        OsSemaphorePost(&g_room);
    }
    if (!g_threadStarted) return;
    // Hooks run on the reader, so a hook must not call this: a thread cannot join itself.
    OsThreadJoin(g_thread);
    OsThreadAttrDestroy(&g_threadAttr);
    g_threadStarted = false;
}

void* DnmReceiveThread(void*)
{
    while (g_running.load() != 0) ReceiveHARTResponse();
    g_exited.store(1);
    fnLog(1, "\n DNM Receive thread Exit \n");
    return nullptr;
}

// Does not join. After a 0 the thread still counts as started, and StartDnmReceiveThread refuses
// until StopDnmReceiveThread has joined it; setting 1 does not revive a loop that has ended.
void SetDnmReceiveThreadRunning(uint32_t running)
{
    g_running.store(running);
    if (running == 0 && g_created.load()) {
        OsSemaphorePost(&g_stop);
        OsSemaphorePost(&g_room);
    }
}

uint32_t GetDnmReceiveThreadExited() { return g_exited.load(); }

void DestroyDnmReceiveThread() { StopDnmReceiveThread(); }

int GetNotificationCount()
{
    if (!g_created.load()) return 0;
    OsMutexGuard hold(g_ringMutex);
    return g_ring.count;
}

// A taken wake-up does not promise an item, so the caller still has to check what
// GetNextNotification returns.
int WaitForNotification(uint32_t timeoutMs)
{
    if (!g_created.load()) return OS_SEM_WAIT_ERROR;
    return OsSemaphoreTimedWait(&g_available, GetDeadlineMs(timeoutMs));
}

uint64_t GetDataNotificationCount() { return g_dataNotifications.load(); }
uint32_t GetDroppedNotificationCount() { return g_ringDrops.load(); }

int AddNotificationToContainer(const NotificationItem& item)
{
    if (!g_created.load()) return 0;
    OsMutexGuard hold(g_ringMutex);
    if (NotificationContainerAdd(&g_ring, item) == 1) return 1;
    // Rate-limited: at start-up every mote rejoins at once.
    const uint32_t drops = g_ringDrops.fetch_add(1) + 1;
    // Logs drops 1, 101, 201 and so on.
    if (drops % kRingDropLogEvery == 1)
        fnLog(2, "\nLNM: notification ring full, item dropped (%u dropped so far)\n", drops);
    return 0;
}

// Returns 1 when an item left the ring, which does not mean the outputs are filled: kind stays
// NOTIFICATION_NONE for a finished command or an unknown kind. The caller must go by kind, since
// mac, moteId, callbackId and message are written just for the kinds that carry them.
int GetNextNotification(uint32_t* moteId, char* mac, HartMessage* message, int32_t* kind, int32_t* burst,
                        uint32_t* callbackId)
{
    if (moteId == nullptr || mac == nullptr || message == nullptr || kind == nullptr || burst == nullptr ||
        callbackId == nullptr)
        return 0;
    *kind = NOTIFICATION_NONE;
    *burst = -1;
    if (!g_created.load()) return 0;
    OsMutexGuard hold(g_ringMutex);
    NotificationItem item;
    // Read before the take, which lowers the count. Posting only when the ring was full avoids
    // piling up posts while no reader is waiting.
    const bool wasFull = g_ring.count >= g_ring.capacity;
    if (NotificationContainerTake(&g_ring, &item) == 0) return 0;
    if (wasFull) OsSemaphorePost(&g_room);
    switch (item.kind) {
    case NOTIFICATION_DATA:
        *kind = item.kind;
        // burst becomes 1 when the callback id is 0 and 0 otherwise; for other kinds it stays -1.
        OsStrlcpy(mac, kMacTextSize, item.macAddress);
        *moteId = item.moteId;
        *burst = item.callbackId == 0 ? 1 : 0;
        *callbackId = item.callbackId;
        // A response under three bytes ends before the command field, so message is left as the
        // caller passed it.
        if (item.length >= 3) FillHartMessage(item, message);
        break;
    case NOTIFICATION_NET_MOTE_LIVE:
    case NOTIFICATION_NET_MOTE_DISCONNECT:
    case NOTIFICATION_MOTE_DOWN:
        *kind = item.kind;
        OsStrlcpy(mac, kMacTextSize, item.macAddress);
        *moteId = item.moteId;
        break;
    case NOTIFICATION_NET_PACKET_SENT:
    case NOTIFICATION_NET_PIPE_ON:
    case NOTIFICATION_NET_PIPE_OFF:
        *kind = item.kind;
        OsStrlcpy(mac, kMacTextSize, item.macAddress);
        *callbackId = item.callbackId;
        *moteId = item.moteId;
        break;
    case NOTIFICATION_SYS_CMD_FINISH:
        *callbackId = item.callbackId;
        DebugLog(kDebugSectionPending, "SYS COMMAND FINISH EVENT RECEIVED Callback ID = %d",
                 static_cast<int>(item.callbackId));
        // Called with g_ringMutex held, so the hook must not wait for another thread that needs
        // the ring.
        if (g_hooks.updatePendingCommandStatus != nullptr) g_hooks.updatePendingCommandStatus(item.callbackId, -1, 1);
        break;
    default:
        break;
    }
    return 1;
}
