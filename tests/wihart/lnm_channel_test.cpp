/*
 * Drives the notification channel over a real loopback socket and checks what comes out of it.
 * Text written by a fake manager is cut into elements by the channel, which puts them in a ring
 * read with GetNextNotification or hands them to the QoS hook. The hooks turn watchdog, alarm and
 * status calls into strings in one locked list, and tests poll that list because the reader runs
 * on its own thread. Setup goes pool, hooks, timing, channel, then connection, then reader thread,
 * and teardown stops the reader before it destroys anything the reader uses. The last test does
 * the same against a simulated manager process.
 */
#include "wihart/lnm_channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/pool.h"
#include "tests/tools/nmsim/nmsim_process.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kMac = "00-1B-1E-F9-00-00-00-02";
// FakeStream listens here and SetUp puts the same number in the channel's timing, so the two must
// stay equal.
constexpr uint16_t kFakePort = 24199;

std::string g_token = "tok-123";
// Hands out the current g_token, or -1 when it is empty or does not fit with its terminator:
// "tok-123" has 7 characters and needs a size of at least 8. The "no token" case relies on the -1
// for an empty token.
int CopyToken(char* out, size_t size)
{
    if (g_token.empty() || g_token.size() >= size) return -1;
    std::memcpy(out, g_token.c_str(), g_token.size() + 1);
    return 0;
}

// Guards both g_events and g_qos, since the reader thread fills them through the hooks while the
// test thread looks at them.
std::mutex g_eventsMutex;
std::vector<std::string> g_events;
void Record(const std::string& e)
{
    std::lock_guard<std::mutex> hold(g_eventsMutex);
    g_events.push_back(e);
}
bool Seen(const std::string& e)
{
    std::lock_guard<std::mutex> hold(g_eventsMutex);
    for (const std::string& x : g_events)
        if (x == e) return true;
    return false;
}
void RaiseWatchdog(const char* caller) { Record(std::string("watchdog:") + caller); }
void Alarm(const char* text, int) { Record(std::string("alarm:") + text); }
int DeviceStatus(uint8_t state, uint32_t code)
{
    Record("status:" + std::to_string(state) + "," + std::to_string(code));
    return 0;
}
// Set to 0, it makes EnqueueQoS refuse items, which leaves the buffer with the channel.
std::atomic<int> g_qosAccept{1};
std::vector<QueueItem> g_qos;
// Returning 1 takes over the buffer behind wiHartData. Only the item is copied, not the buffer, so
// the pointer must stay valid until TearDown frees it; returning 0 keeps nothing.
int EnqueueQoS(const QueueItem* item)
{
    if (g_qosAccept.load() == 0) return 0;
    std::lock_guard<std::mutex> hold(g_eventsMutex);
    g_qos.push_back(*item);
    return 1;
}
void PendingFinished(uint32_t callbackId, int32_t, int32_t) { Record("finish:" + std::to_string(callbackId)); }

std::atomic<int> g_fakeErrno{0};
// Fails with the chosen errno and leaves the socket alone, so bytes already sent stay unread.
ssize_t SpuriousRead(int, void*, size_t)
{
    errno = g_fakeErrno.load();
    return -1;
}

uint32_t Reserved(PoolId pool)
{
    PoolStatistics stats{};
    PoolMgrGetStatistics(pool, &stats);
    return stats.currentlyReserved;
}

// Polls every 5 ms on the calling thread, so a predicate that reads data shared with the reader
// must take the lock itself. The last call after the deadline catches a condition that came true
// during the final sleep.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 10s)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// A stand-in for the manager's stream end: accepts one connection, reads the
// authorization request and answers as told.
class FakeStream {
public:
    // The socket is bound and listening before the thread starts, so a client may connect as soon
    // as the constructor returns, even if accept has not been reached yet.
    explicit FakeStream(std::string answer) : answer_(std::move(answer))
    {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        // Lets the next fake manager bind the port while connections of the previous one are still
        // in TIME_WAIT.
        int one = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kFakePort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(listen_, 4);
        thread_ = std::thread([this] {
            peer_ = accept(listen_, nullptr, nullptr);
            close(listen_);  // one connection; the port is free for the next stand-in
            listen_ = -1;
            char buffer[512] = {};
            size_t got = 0;
            // The request may come in pieces, so reading goes on until the closing tag, the end of
            // the stream or 511 bytes. The last byte of the zeroed buffer is never written, which
            // keeps strstr within a terminated string.
            while (got < sizeof(buffer) - 1) {
                const ssize_t n = read(peer_, buffer + got, sizeof(buffer) - 1 - got);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
                if (std::strstr(buffer, "</dustnet>") != nullptr) break;
            }
            request_ = std::string(buffer, got);
            // An empty answer sends nothing and leaves the connection open, which is how the
            // time-out case is made.
            if (!answer_.empty()) (void)!write(peer_, answer_.data(), answer_.size());
            // Set last, so that Send cannot put text ahead of the answer and peer_ is already
            // valid for the other thread. It means the exchange is over, not that the answer was
            // an acceptance.
            authorized_ = true;
        });
    }
    // The join comes first because the thread still writes peer_ and listen_. Accept has no
    // time-out here, so a test that creates a FakeStream must also have a client connect to it.
    ~FakeStream()
    {
        if (thread_.joinable()) thread_.join();
        if (peer_ >= 0) close(peer_);
        if (listen_ >= 0) close(listen_);
    }
    // An ASSERT in a helper leaves only the helper, so after a failed write the test itself runs
    // on.
    void Send(const std::string& text)
    {
        WaitFor([this] { return authorized_.load(); });
        ASSERT_EQ(write(peer_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Uses shutdown rather than close: the client sees the end of the stream, while the descriptor
    // stays owned by this object until the destructor closes it.
    void Close()
    {
        WaitFor([this] { return authorized_.load(); });
        shutdown(peer_, SHUT_RDWR);
    }
    // Joining first makes request_ complete and free of a race with the thread that fills it.
    std::string Request()
    {
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    std::string answer_;
    int listen_ = -1;
    int peer_ = -1;
    std::thread thread_;
    std::string request_;
    std::atomic<bool> authorized_{false};
};

class LnmChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> hold(g_eventsMutex);
            g_events.clear();
            g_qos.clear();
        }
        g_token = "tok-123";
        g_qosAccept = 1;
        ASSERT_EQ(PoolMgrCreateWiHartRequestPool(10), 0);
        LnmChannelHooks hooks{};
        hooks.copyNotificationToken = CopyToken;
        hooks.raiseDnmWatchdogFlag = RaiseWatchdog;
        hooks.logAlarmMessage = Alarm;
        hooks.updateDeviceStatus = DeviceStatus;
        hooks.enqueueItemToQoSThread = EnqueueQoS;
        hooks.updatePendingCommandStatus = PendingFinished;
        SetLnmChannelHooks(hooks);
        LnmChannelTiming timing;
        timing.selectMs = 50;
        timing.emptyReadPauseMs = 60000;  // a stop must end these at once
        timing.managerResetPauseMs = 60000;
        // Keeps the case of a manager that never answers short.
        timing.authorizationTimeoutMs = 300;
        timing.port = kFakePort;
        SetLnmChannelTiming(timing);
        SetLnmReadFunc(nullptr);
        ASSERT_EQ(CreateNotificationChannel(), 0);
    }
    // The order matters: once the reader has stopped, g_qos can be walked without the lock, and
    // the queued buffers must go back before the pool is counted and destroyed. A count other than
    // 0 means some path kept a buffer.
    void TearDown() override
    {
        // Pauses are set to 60 s and the limit is 5 s, so a stop that waited out a pause would
        // fail here.
        const auto start = std::chrono::steady_clock::now();
        StopDnmReceiveThread();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the pauses end at a stop";
        DestroyNotificationChannel();
        for (QueueItem& item : g_qos) PoolMgrFreeWiHartRequestItem(&item.wiHartData);
        EXPECT_EQ(Reserved(POOL_WIHART_REQUEST), 0u);
        PoolMgrDestroyWiHartRequestPool();
        SetLnmChannelHooks(LnmChannelHooks{});
        SetLnmChannelTiming(LnmChannelTiming{});
        SetLnmReadFunc(nullptr);
    }

    // Builds one complete data element; payload is hex text, two characters a byte.
    static std::string Data(const std::string& payload, int callback)
    {
        return "<data>\n<moteId>2</moteId>\n<macAddr>" + std::string(kMac) + "</macAddr>\n<callbackId>" +
               std::to_string(callback) + "</callbackId>\n<payload>" + payload + "</payload>\n</data>\n";
    }
};

struct AuthCase {
    const char* name;
    std::string answer;
    std::string token;
    // For an opened stream the result is also the length of the answer, 33 bytes in the accepted
    // case.
    int opened;  // 1 when the stream counts as opened
};

TEST_F(LnmChannelTest, AuthorizationTable)
{
    const AuthCase cases[] = {
        {"accepted", "<dustnet>\n<authrs><ok/></authrs>\n", "tok-123", 1},
        {"refused", "<dustnet><error>bad token</error>", "tok-123", 0},
        {"no answer (time-out)", "", "tok-123", 0},
        {"no token", "<ok/>", "", 0},
    };
    for (const AuthCase& c : cases) {
        SCOPED_TRACE(c.name);
        g_token = c.token;
        FakeStream manager(c.answer);
        const int result = EstablishTcpIPConnection();
        if (c.opened == 1) {
            EXPECT_EQ(result, static_cast<int>(c.answer.size()));
            EXPECT_GE(GetNotificationSocketFd(), 0);
            EXPECT_EQ(manager.Request(),
                      "<dustnet version=\"1.0\">\n<authrq>\n<token>tok-123</token>\n</authrq>\n</dustnet>");
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(GetNotificationSocketFd(), -1) << "no unauthorized socket is kept";
        }
        manager.Close();
        // A fresh channel for each case keeps the socket of one from showing up in the next.
        DestroyNotificationChannel();
        ASSERT_EQ(CreateNotificationChannel(), 0);
    }
}

TEST_F(LnmChannelTest, SplitElementsReachTheRingAndHealthReportsTheQoSQueue)
{
    FakeStream manager("<ok/>");
    ASSERT_GT(EstablishTcpIPConnection(), 0);
    ASSERT_EQ(StartDnmReceiveThread(), 0);
    // The payload reads as device status 40, a byte 00, command 0003, byte count 02, then response
    // code 00 and data 11. The count of 2 covers the response code and the one data byte.
    const std::string data = Data("4000" "000302" "0011", 77);
    // The first 20 characters end in the middle of the closing moteId tag, so no element is
    // complete yet.
    manager.Send(data.substr(0, 20));
    std::this_thread::sleep_for(100ms);  // let the reader see the first part alone
    // One write finishes the split element and brings two more, so the channel must also separate
    // elements that arrive together.
    manager.Send(data.substr(20) + "<event>\n<sysCmdFinish>\n<callbackId>5</callbackId>\n<macAddr>" + kMac +
                 "</macAddr>\n</sysCmdFinish>\n</event>\n<stdMoteReport>\n<macAddr>" + kMac +
                 "</macAddr>\n<payload>03</payload>\n</stdMoteReport>\n");
    ASSERT_EQ(WaitForNotification(10000), OS_SEM_WAIT_TAKEN);
    // The wait above ends with the first item, while the reader may still be adding the second.
    // The count stops at 2 because the stdMoteReport goes to the QoS hook and not to the ring.
    ASSERT_TRUE(WaitFor([] { return GetNotificationCount() == 2; }));
    EXPECT_EQ(GetDataNotificationCount(), 1u);

    uint32_t mote = 0, callback = 0;
    char mac[kMacTextSize] = {};
    HartMessage message{};
    int32_t kind = 0, burst = 0;
    ASSERT_EQ(GetNextNotification(&mote, mac, &message, &kind, &burst, &callback), 1);
    EXPECT_EQ(kind, NOTIFICATION_DATA);
    EXPECT_EQ(burst, 0);
    EXPECT_EQ(callback, 77u);
    EXPECT_STREQ(mac, kMac);
    EXPECT_EQ(message.DeviceStatus, 0x40);
    EXPECT_EQ(message.cmd, 3);
    EXPECT_EQ(message.ByteCount, 2);
    EXPECT_EQ(message.ResponseCode, 0);
    EXPECT_EQ(message.uHartResponseData[0], 0x11);

    // A result of 1 with NOTIFICATION_NONE means an item was taken but leaves nothing for the
    // caller to do; 0 means the ring was empty. A caller that drains the ring must not stop at the
    // first kind.
    ASSERT_EQ(GetNextNotification(&mote, mac, &message, &kind, &burst, &callback), 1);
    EXPECT_EQ(kind, NOTIFICATION_NONE) << "sysCmdFinish is consumed here";
    EXPECT_TRUE(Seen("finish:5"));
    EXPECT_EQ(GetNextNotification(&mote, mac, &message, &kind, &burst, &callback), 0);

    // The health report is last in the stream, so it can still be on its way when the ring already
    // holds its two items.
    ASSERT_TRUE(WaitFor([] {
        std::lock_guard<std::mutex> hold(g_eventsMutex);
        return g_qos.size() == 1;
    }));
    EXPECT_EQ(g_qos[0].queueStatus, QUEUE_STATUS_QOS_THREAD_DATA);
    // Searching backwards from position 0 matches only at the start, so this checks that the
    // element is handed over with its opening tag.
    EXPECT_EQ(std::string(static_cast<const char*>(g_qos[0].wiHartData)).rfind("<stdMoteReport>\n", 0), 0u);
}

TEST_F(LnmChannelTest, RefusedHealthReportFreesItsBuffer)
{
    g_qosAccept = 0;
    FakeStream manager("<ok/>");
    ASSERT_GT(EstablishTcpIPConnection(), 0);
    const std::string report = std::string("<stdMoteReport>\n<macAddr>") + kMac + "</macAddr>\n</stdMoteReport>\n";
    // Fed on the test thread with no reader running, so the buffer must be back in the pool when
    // the call returns.
    FeedNotificationText(report.data(), report.size());
    EXPECT_EQ(Reserved(POOL_WIHART_REQUEST), 0u);
}

TEST_F(LnmChannelTest, ManagerResetDeliversTheElementBeforeItAndRaisesTheWatchdog)
{
    FakeStream manager("<ok/>");
    ASSERT_GT(EstablishTcpIPConnection(), 0);
    ASSERT_EQ(StartDnmReceiveThread(), 0);
    // The closing dustnet tag in the stream is what signals the reset. The element before it is
    // complete and must still reach the ring.
    manager.Send(Data("0000" "000101" "00", 8) + "</dustnet>");
    ASSERT_TRUE(WaitFor([] { return Seen("watchdog:ReceiveHARTResponse"); }));
    // Checked without waiting, so the reader has to log the alarm and update the status before it
    // raises the watchdog.
    EXPECT_TRUE(Seen("alarm:ALARM: Network Manager Reset Detected, System In Recovery"));
    EXPECT_TRUE(Seen("status:0,10"));
    EXPECT_EQ(GetNotificationCount(), 1);
    // The reader now pauses for a minute; the stop in TearDown must end it.
}

TEST_F(LnmChannelTest, EndOfStreamRaisesTheWatchdogButEagainDoesNot)
{
    FakeStream manager("<ok/>");
    ASSERT_GT(EstablishTcpIPConnection(), 0);
    // On Linux EAGAIN and EWOULDBLOCK are the same number; both are listed for platforms where
    // they differ.
    for (int e : {EAGAIN, EWOULDBLOCK, EINTR}) {
        g_fakeErrno = e;
        SetLnmReadFunc(SpuriousRead);
        // One byte makes the socket readable, so that the replaced read function gets called at
        // all.
        manager.Send("x");
        EXPECT_EQ(ReceiveHARTResponse(), 1);
        EXPECT_FALSE(Seen("watchdog:ReceiveHARTResponse")) << e;
    }
    // The real read must be back before the reader starts, since only that one can notice the
    // closed stream.
    SetLnmReadFunc(nullptr);
    ASSERT_EQ(StartDnmReceiveThread(), 0);
    manager.Close();
    EXPECT_TRUE(WaitFor([] { return Seen("watchdog:ReceiveHARTResponse"); }));
}

TEST_F(LnmChannelTest, ResubscribeSwapsTheSocketAndDropsStaleText)
{
    auto first = std::make_unique<FakeStream>("<ok/>");
    ASSERT_GT(EstablishTcpIPConnection(), 0);
    const int old = GetNotificationSocketFd();
    ASSERT_EQ(StartDnmReceiveThread(), 0);
    const std::string data = Data("0000" "000101" "00", 9);
    // These 30 characters end just after "<mac", inside an opening tag.
    first->Send(data.substr(0, 30));  // half an element of the old session
    std::this_thread::sleep_for(150ms);
    // Can bind the same port although the first connection is still open, because the first fake
    // manager closed its listener after accepting.
    FakeStream second("<ok/>");
    ASSERT_EQ(ResubscribeNotificationChannel(), 0);
    EXPECT_NE(GetNotificationSocketFd(), old);
    // Had the channel kept the old 30 characters, this rest would complete them into an element
    // with callback 9. With them dropped, the rest is a fragment to skip and only callback 10
    // arrives.
    second.Send(data.substr(30) + Data("0000" "000101" "00", 10));
    ASSERT_TRUE(WaitFor([] { return GetNotificationCount() == 1; }));
    uint32_t mote = 0, callback = 0;
    char mac[kMacTextSize];
    HartMessage message;
    int32_t kind, burst;
    ASSERT_EQ(GetNextNotification(&mote, mac, &message, &kind, &burst, &callback), 1);
    EXPECT_EQ(callback, 10u) << "the old half element did not swallow the new one";
    first.reset();
}

std::atomic<size_t> g_bytesRead{0};
ssize_t CountingRead(int fd, void* buffer, size_t size)
{
    // MSG_DONTWAIT makes an early call fail with EAGAIN instead of blocking the reader. Only
    // positive results are added, as -1 cast to size_t would ruin the sum.
    const ssize_t n = recv(fd, buffer, size, MSG_DONTWAIT);
    if (n > 0) g_bytesRead += static_cast<size_t>(n);
    return n;
}

// A whole network rejoins at once, more joins than the ring holds, and no
// one takes items yet: the reader stops reading while the ring is full, and
// every join arrives, in order, once items are taken.
TEST_F(LnmChannelTest, FullRingStopsTheReaderAndLosesNoJoin)
{
    // More than two full rings, so the reader has to stop and resume repeatedly, not just once.
    constexpr int kJoins = 2 * kNotificationRingCapacity + 50;
    g_bytesRead = 0;
    SetLnmReadFunc(CountingRead);
    FakeStream manager("<ok/>");
    ASSERT_GT(EstablishTcpIPConnection(), 0);
    ASSERT_EQ(StartDnmReceiveThread(), 0);
    std::string stream;
    for (int mote = 2; mote < 2 + kJoins; ++mote) {
        char mac[kMacTextSize];
        // Spreads the mote number over the last two bytes of the address, so each join has its
        // own: mote 300 gives 01-2C.
        std::snprintf(mac, sizeof mac, "00-1B-1E-F9-00-00-%02X-%02X", mote >> 8 & 0xFF, mote & 0xFF);
        stream += "<event>\n<netMoteLive>\n<moteId>" + std::to_string(mote) + "</moteId>\n<macAddr>" + mac +
                  "</macAddr>\n</netMoteLive>\n</event>\n";
    }
    manager.Send(stream);
    ASSERT_TRUE(WaitFor([] { return GetNotificationCount() == kNotificationRingCapacity; }));
    // Held back, not read and dropped: what the ring cannot take stays unread.
    EXPECT_LT(g_bytesRead.load(), stream.size());

    std::vector<uint32_t> joined;
    // Bounds the loop, so a lost join fails the size check below instead of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (joined.size() < static_cast<size_t>(kJoins) && std::chrono::steady_clock::now() < deadline) {
        uint32_t mote = 0, callback = 0;
        char mac[kMacTextSize];
        HartMessage message;
        int32_t kind, burst;
        if (GetNextNotification(&mote, mac, &message, &kind, &burst, &callback) != 1) {
            WaitForNotification(50);
            continue;
        }
        EXPECT_EQ(kind, NOTIFICATION_NET_MOTE_LIVE);
        joined.push_back(mote);
    }
    // Must be an ASSERT, because the loop below indexes kJoins entries.
    ASSERT_EQ(joined.size(), static_cast<size_t>(kJoins));
    for (int i = 0; i < kJoins; ++i) EXPECT_EQ(joined[static_cast<size_t>(i)], static_cast<uint32_t>(2 + i)) << i;
    EXPECT_EQ(GetDroppedNotificationCount(), 0u);
    // Every byte sent was read in the end, so the bytes held back earlier were delayed and not
    // lost.
    EXPECT_EQ(g_bytesRead.load(), stream.size());
}

// End to end against the stand-in manager: subscribe, authorize, and read
// the joins and an answer to a request through the "LNM" thread.
TEST(LnmChannelNmsim, JoinsAndAnAnswerArriveThroughTheReader)
{
    nmsimtest::NmsimProcess nm;
    ASSERT_TRUE(nm.Start({"--first-join-ms", "200", "--join-interval-ms", "50", "--answer-delay-ms", "50"}));
    nmsimtest::RpcClient rpc(nm.Url());
    const std::string login = rpc.Call("login", "(ss)", "admin", "Fixture-Pw-7").String();
    ASSERT_FALSE(login.empty());
    nmsimtest::RpcReply sub = rpc.Call("subscribe", "(ss)", login.c_str(), kNotificationFilter);
    // The reply is an array of two, and its first entry is the token the stream must present when
    // it connects.
    const auto items = sub.Items();
    ASSERT_EQ(items.size(), 2u);
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    const char* text = nullptr;
    xmlrpc_read_string(&env, items[0], &text);
    ASSERT_FALSE(env.fault_occurred);
    g_token = text;
    // xmlrpc_read_string allocates the string for the caller, so it is freed here, after g_token
    // has taken its copy.
    std::free(const_cast<char*>(text));
    xmlrpc_env_clean(&env);

    ASSERT_EQ(PoolMgrCreateWiHartRequestPool(50), 0);
    // This test has no fixture, so it sets up and tears down pool, hooks, timing and channel
    // itself.
    LnmChannelHooks hooks{};
    hooks.copyNotificationToken = CopyToken;
    hooks.raiseDnmWatchdogFlag = RaiseWatchdog;
    SetLnmChannelHooks(hooks);
    SetLnmChannelTiming(LnmChannelTiming{});
    ASSERT_EQ(CreateNotificationChannel(), 0);
    ASSERT_GT(EstablishTcpIPConnection(), 0);
    ASSERT_EQ(StartDnmReceiveThread(), 0);

    std::vector<std::string> live;
    bool answered = false;
    int answeredCmd = -1;
    // Stays -1 until the request goes out, and then holds its callback id, so data from other
    // motes is not taken for the answer.
    int callbackSent = -1;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end && !answered) {
        WaitForNotification(200);
        uint32_t mote = 0, callback = 0;
        char mac[kMacTextSize] = {};
        HartMessage message{};
        int32_t kind = -1, burst = -1;
        // Drains the ring on each round, since one wake-up can stand for several items.
        while (GetNextNotification(&mote, mac, &message, &kind, &burst, &callback) == 1) {
            if (kind == NOTIFICATION_NET_MOTE_LIVE) live.push_back(mac);
            if (kind == NOTIFICATION_DATA && static_cast<int>(callback) == callbackSent) {
                answered = true;
                answeredCmd = message.cmd;
            }
        }
        // Sends a single request, to the mote that joined last, once six have joined; the sign of
        // callbackSent keeps later rounds from sending another.
        if (callbackSent < 0 && live.size() >= 6) {
            callbackSent = rpc.Call("sendRequest", "(ssssbs)", login.c_str(), live.back().c_str(), "maintenance",
                                    "high", 1, "0000000000")
                               .Int();
            ASSERT_GE(callbackSent, 1);
        }
    }
    EXPECT_GE(live.size(), 6u);
    EXPECT_TRUE(answered);
    EXPECT_EQ(answeredCmd, 0) << "the answer to command 0";
    EXPECT_FALSE(Seen("watchdog:ReceiveHARTResponse"));

    // Done only after the check that the watchdog stayed quiet, because dropping the stream is
    // meant to raise it.
    nm.Control("drop-stream");
    EXPECT_TRUE(WaitFor([] { return Seen("watchdog:ReceiveHARTResponse"); }));
    StopDnmReceiveThread();
    DestroyNotificationChannel();
    PoolMgrDestroyWiHartRequestPool();
    SetLnmChannelHooks(LnmChannelHooks{});
}

}  // namespace
