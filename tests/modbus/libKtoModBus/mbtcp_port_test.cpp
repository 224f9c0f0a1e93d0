/*
 * Exercises MbTcpPort over TCP sockets and checks which connections it serves, keeps and closes.
 * PortRunner polls the port on a second thread, where a callback stores each frame with its
 * connection token and normally answers on that token, while the test thread acts as the clients.
 * Time-outs are reached by adding to a shared fake clock, and anything the polling thread has yet
 * to do is awaited with WaitFor or SettleTwoPasses. The runners share one port number, so one must
 * have stopped before the next starts.
 */
#include "modbus/libKtoModBus/mbtcp_port.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/modbus/mb_test_client.h"
#include "tests/support/files.h"

namespace {

using mbtest::Bytes;
using mbtest::Client;
using mbtest::WaitFor;

// Above 1023, so binding it needs no special privilege on a default Linux system.
constexpr uint16_t kPort = 1502;

std::atomic<uint64_t> g_now{1000000};
// Milliseconds, read by the polling thread while a test adds to it, hence the atomic. It is not
// reset between tests.
uint64_t FakeNow() { return g_now.load(); }

// The port on its own polling thread. Every frame is recorded and, unless
// told otherwise, answered with exception 0x0B so the client sees that it got
// through and with which transaction id.
class PortRunner {
public:
    explicit PortRunner(MbTcpPortConfig config = Config()) : config_(config) {}
    // The thread uses the members, so it has to be joined before they go. Destroying a std::thread
    // that is still joinable would end the program.
    ~PortRunner() { Stop(); }

    static MbTcpPortConfig Config()
    {
        MbTcpPortConfig c;
        c.port = kPort;
        c.now = FakeNow;
        return c;
    }

    bool Start()
    {
        // Init comes before the thread exists, so it never runs beside Poll. The thread starts
        // even when listening failed, because the later retry depends on polling. Call Start once
        // per runner.
        const bool listening = port_.Init(config_, OnFrame, this);
        thread_ = std::thread([this] {
            while (!stop_.load()) port_.Poll(10000);
        });
        return listening;
    }
    void Stop()
    {
        // The order matters: raise the flag, wait for the thread to leave its loop, and only then
        // shut the port down, so that Shutdown never overlaps a Poll.
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        port_.Shutdown();
    }

    MbTcpPort& port() { return port_; }
    // Two whole passes after the call: whatever was sent before has been read.
    bool SettleTwoPasses()
    {
        // The pass under way at the call may already have gone by the sockets. The second one
        // after the reading surely began later, so it sees data sent before the call.
        const uint64_t start = port_.Passes();
        return WaitFor([&] { return port_.Passes() >= start + 2; });
    }
    size_t FrameCount()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_.size();
    }
    std::vector<std::pair<int32_t, Bytes>> Frames()
    {
        // Returns a copy made under the lock, so a test can look through it while the polling
        // thread appends more.
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    // Tests that want no reply to their first frame clear this before Start.
    std::atomic<bool> answer{true};

private:
    // A static function, so the runner comes back through the context pointer given to Init. It
    // copies the frame's bytes, so the list does not depend on the port's buffer.
    static void OnFrame(void* context, int32_t token, const uint8_t* frame, size_t length)
    {
        auto* self = static_cast<PortRunner*>(context);
        {
            // The lock covers only the append and is released before Send, so a slow reply does
            // not keep the test thread from reading the list.
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->frames_.emplace_back(token, Bytes(frame, frame + length));
        }
        if (!self->answer.load()) return;
        uint8_t reply[kMbMaxAdu];
        const size_t n = MbBuildException(frame, MB_EX_GATEWAY_TARGET_FAILED, reply);
        self->port_.Send(token, reply, n);
    }

    MbTcpPortConfig config_;
    MbTcpPort port_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::pair<int32_t, Bytes>> frames_;
};

// Must use the same exception code as OnFrame, since replies are compared whole.
Bytes Answered(const Bytes& request) { return mbtest::ExpectedException(request, MB_EX_GATEWAY_TARGET_FAILED); }

TEST(MbTcpPort, ListensAndTunesTcpRetries)
{
    ASSERT_TRUE(testsupport::InSandbox());
    PortRunner runner;
    ASSERT_TRUE(runner.Start());
    Client client(kPort);
    const Bytes request = mbtest::ReadHolding(0x4242, 1, 0, 1);
    ASSERT_TRUE(client.Send(request));
    EXPECT_EQ(client.ReadFrame(), Answered(request));
    // The sysctl command is looked for as text in the log file that the environment variable
    // names.
    const std::string log = testsupport::ReadFile(getenv("HARTGW_SANDBOX_LOG"));
    EXPECT_NE(log.find("sysctl -w net.ipv4.tcp_retries2=7"), std::string::npos) << log;
}

TEST(MbTcpPort, StandardPortWhenNoneIsConfigured)
{
    // Zero and negative values both fall back to 502, the standard Modbus TCP port.
    EXPECT_EQ(MbResolvePort(0), 502);
    EXPECT_EQ(MbResolvePort(-1), 502);
    EXPECT_EQ(MbResolvePort(1502), 1502);
}

TEST(MbTcpPort, FourClientsAreServedTheFifthIsClosedAndAFreedSlotIsReused)
{
    PortRunner runner;
    ASSERT_TRUE(runner.Start());
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<Client>(kPort));
        // A connect can succeed before the server accepts it. Waiting for each count makes sure
        // the four slots are taken before the fifth client arrives.
        ASSERT_TRUE(WaitFor([&] { return runner.port().ClientCount() == i + 1; }));
    }
    Client fifth(kPort);
    EXPECT_TRUE(fifth.WaitClosed());
    EXPECT_EQ(runner.port().CloseCount(MbCloseReason::NO_FREE_SLOT), 1u);
    for (int i = 0; i < 4; ++i) {
        // Transaction ids 100 to 103 differ, so a reply sent to the wrong client would not match.
        const Bytes request = mbtest::ReadHolding(static_cast<uint16_t>(100 + i), 1, 0, 1);
        ASSERT_TRUE(clients[i]->Send(request));
        EXPECT_EQ(clients[i]->ReadFrame(), Answered(request)) << i;
    }
    clients[2]->Close();
    // Without this wait the new client could arrive while four slots are still taken and be turned
    // away like the fifth.
    ASSERT_TRUE(WaitFor([&] { return runner.port().ClientCount() == 3; }));
    Client again(kPort);
    ASSERT_TRUE(WaitFor([&] { return runner.port().ClientCount() == 4; }));
    const Bytes request = mbtest::ReadHolding(7, 1, 0, 1);
    ASSERT_TRUE(again.Send(request));
    EXPECT_EQ(again.ReadFrame(), Answered(request));
}

TEST(MbTcpPort, SilentClientIsClosedWhenItsIdleTimeHasPassed)
{
    PortRunner runner;
    ASSERT_TRUE(runner.Start());
    Client client(kPort);
    // The connection must be registered before the clock moves, or its idle time would start from
    // the later value.
    ASSERT_TRUE(WaitFor([&] { return runner.port().ClientCount() == 1; }));
    g_now += kMbIdleTimeoutMs - 1;
    // Passes go by with no traffic at all; one millisecond short, it stays.
    ASSERT_TRUE(runner.SettleTwoPasses());
    EXPECT_EQ(runner.port().ClientCount(), 1);
    // This brings the silence to exactly kMbIdleTimeoutMs, which is already enough to close.
    g_now += 1;
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(runner.port().ClientCount(), 0);
    EXPECT_EQ(runner.port().CloseCount(MbCloseReason::IDLE_TIMEOUT), 1u);
}

TEST(MbTcpPort, TrafficPostponesTheIdleClose)
{
    PortRunner runner;
    ASSERT_TRUE(runner.Start());
    Client client(kPort);
    ASSERT_TRUE(WaitFor([&] { return runner.port().ClientCount() == 1; }));
    g_now += kMbIdleTimeoutMs - 10;
    const Bytes request = mbtest::ReadHolding(1, 1, 0, 1);
    ASSERT_TRUE(client.Send(request));
    ASSERT_EQ(client.ReadFrame(), Answered(request));
    // The connection is now 10 ms older than the idle limit, but its last traffic is only 20 ms
    // back. It survives only if the request restarted the idle time.
    g_now += 20;
    ASSERT_TRUE(client.Send(request));
    EXPECT_EQ(client.ReadFrame(), Answered(request));
    EXPECT_EQ(runner.port().CloseCount(MbCloseReason::IDLE_TIMEOUT), 0u);
}

TEST(MbTcpPort, HeaderInPiecesAndTwoFramesInOneWrite)
{
    PortRunner runner;
    ASSERT_TRUE(runner.Start());
    Client client(kPort);
    const Bytes first = mbtest::WriteMultiple(0x0101, 3, 134, {1, 2, 3, 4});
    // The cuts fall inside the 7-byte header, at its end, and three bytes into the PDU, so the
    // port has to resume from each of these points.
    for (const auto& [from, to] : std::vector<std::pair<size_t, size_t>>{{0, 3}, {3, 7}, {7, 10}, {10, first.size()}}) {
        ASSERT_TRUE(client.Send(Bytes(first.begin() + static_cast<long>(from), first.begin() + static_cast<long>(to))));
        // Each piece reaches the server on its own before the next is sent.
        ASSERT_TRUE(runner.SettleTwoPasses());
    }
    EXPECT_EQ(client.ReadFrame(), Answered(first));

    const Bytes a = mbtest::ReadHolding(0x0202, 1, 0, 3);
    const Bytes b = mbtest::WriteSingle(0x0303, 1, 36, 9);
    // TCP keeps no message borders, so the port has to split the two requests by their length
    // fields and answer them in order.
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    ASSERT_TRUE(client.Send(both));
    EXPECT_EQ(client.ReadFrame(), Answered(a));
    EXPECT_EQ(client.ReadFrame(), Answered(b));
    const auto frames = runner.Frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].second, first);
    EXPECT_EQ(frames[1].second, a);
    EXPECT_EQ(frames[2].second, b);
}

TEST(MbTcpPort, ShortFrameBeforeAReadIsDispatchedAndTheConnectionStays)
{
    PortRunner runner;
    ASSERT_TRUE(runner.Start());
    Client client(kPort);
    // A one-byte PDU gives a length field of 2, unit id plus function code, which is the smallest
    // accepted. The port must not wait for more bytes or take them from the read that follows.
    const Bytes diagnostics = mbtest::Adu(1, 1, {0x11});
    const Bytes read = mbtest::ReadHolding(2, 1, 0, 1);
    Bytes both = diagnostics;
    both.insert(both.end(), read.begin(), read.end());
    ASSERT_TRUE(client.Send(both));
    EXPECT_EQ(client.ReadFrame(), Answered(diagnostics));
    EXPECT_EQ(client.ReadFrame(), Answered(read));
    EXPECT_EQ(runner.port().ClientCount(), 1);
}

TEST(MbTcpPort, LengthFieldOutsideTwoTo254ClosesTheConnection)
{
    PortRunner runner;
    ASSERT_TRUE(runner.Start());
    uint32_t closes = 0;
    // These are the values just below and just above the accepted range, plus both extremes. The
    // length is sent high byte first, so 255 goes out as 0, 255.
    for (uint16_t length : {0, 1, 255, 65535}) {
        Client client(kPort);
        Bytes header{0, 1, 0, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 1};
        // Filler follows the bad header. None of it may be handed on as a frame, which the final
        // count of 0 confirms.
        header.resize(200, 0x55);
        ASSERT_TRUE(client.Send(header));
        EXPECT_TRUE(client.WaitClosed()) << length;
        EXPECT_EQ(runner.port().CloseCount(MbCloseReason::BAD_LENGTH), ++closes);
    }
    EXPECT_EQ(runner.FrameCount(), 0u);
}

TEST(MbTcpPort, UnfinishedFrameClosesTheConnectionAfterItsTime)
{
    PortRunner runner;
    ASSERT_TRUE(runner.Start());
    Client client(kPort);
    const Bytes request = mbtest::ReadHolding(1, 1, 0, 1);
    // Nine bytes hold the whole header and two bytes of the PDU, so the port knows the length and
    // waits for the rest.
    ASSERT_TRUE(client.Send(Bytes(request.begin(), request.begin() + 9)));
    // The piece has to be read before the clock moves, otherwise its waiting time would start late
    // and the one-millisecond border below would not hold.
    ASSERT_TRUE(runner.SettleTwoPasses());
    g_now += kMbPartialFrameTimeoutMs - 1;
    ASSERT_TRUE(runner.SettleTwoPasses());
    EXPECT_EQ(runner.port().ClientCount(), 1);
    g_now += 1;
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(runner.port().CloseCount(MbCloseReason::PARTIAL_FRAME_TIMEOUT), 1u);
    EXPECT_EQ(runner.FrameCount(), 0u);
}

TEST(MbTcpPort, ALateReplyNeverReachesANewerConnection)
{
    PortRunner runner;
    runner.answer = false;
    ASSERT_TRUE(runner.Start());
    auto old = std::make_unique<Client>(kPort);
    ASSERT_TRUE(old->Send(mbtest::ReadHolding(0x0DD0, 1, 0, 1)));
    ASSERT_TRUE(WaitFor([&] { return runner.FrameCount() == 1; }));
    const int32_t oldToken = runner.Frames()[0].first;
    EXPECT_NE(oldToken, 0);
    EXPECT_NE(oldToken, -1);
    old.reset();
    // Once the old connection is gone its slot is free for the new client, which is when a reply
    // addressed by slot alone could go astray.
    ASSERT_TRUE(WaitFor([&] { return runner.port().ClientCount() == 0; }));
    Client fresh(kPort);
    ASSERT_TRUE(WaitFor([&] { return runner.port().ClientCount() == 1; }));
    const uint8_t reply[9] = {0x0D, 0xD0, 0, 0, 0, 3, 1, 0x83, 0x0B};
    // The token of the closed connection must be refused, and a single byte arriving at the new
    // client would fail the test.
    EXPECT_FALSE(runner.port().Send(oldToken, reply, sizeof reply));
    EXPECT_TRUE(fresh.ReadExactly(1, 100).empty());
}

TEST(MbTcpPort, AClientThatNeverReadsIsClosedWithoutStallingTheOthers)
{
    MbTcpPortConfig config = PortRunner::Config();
    config.sendTimeoutMs = 200;
    PortRunner runner(config);
    runner.answer = false;
    ASSERT_TRUE(runner.Start());
    Client stuck(kPort);
    // A small receive buffer fills up sooner, so sending to this client blocks after less data.
    int size = 4096;
    setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ASSERT_TRUE(stuck.Send(mbtest::ReadHolding(1, 1, 0, 1)));
    ASSERT_TRUE(WaitFor([&] { return runner.FrameCount() == 1; }));
    const int32_t token = runner.Frames()[0].first;
    std::vector<uint8_t> chunk(65536, 0x5A);
    const auto start = std::chrono::steady_clock::now();
    // Chunks of 64 KiB are pushed until the buffers are full and Send gives up. The cap of 10000,
    // 625 MiB in all, ends the loop if that never happens.
    int sends = 0;
    while (runner.port().Send(token, chunk.data(), chunk.size()) && sends < 10000) ++sends;
    EXPECT_LT(sends, 10000);
    // Measured on the real clock, because the fake one stands still here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_TRUE(WaitFor([&] { return runner.port().CloseCount(MbCloseReason::SEND_FAILED) == 1; }));
    // The others are served as before.
    runner.answer = true;
    Client other(kPort);
    const Bytes request = mbtest::ReadHolding(2, 1, 0, 1);
    ASSERT_TRUE(other.Send(request));
    EXPECT_EQ(other.ReadFrame(), Answered(request));
}

TEST(MbTcpPort, ListenerRecoversOnceThePortIsFree)
{
    const int squatter = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Lets the bind succeed although connections from earlier tests may linger in TIME_WAIT. On
    // Linux the port's own bind still fails while this socket listens.
    setsockopt(squatter, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(squatter, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(squatter, 1), 0);

    PortRunner runner;
    EXPECT_FALSE(runner.Start());
    EXPECT_FALSE(runner.port().Listening());
    close(squatter);
    // No retry before its time ...
    ASSERT_TRUE(runner.SettleTwoPasses());
    EXPECT_FALSE(runner.port().Listening());
    // ... and one as soon as it is due.
    g_now += kMbListenRetryMs;
    // The fake clock has stood still since the failed start, so adding kMbListenRetryMs reaches
    // the retry time exactly.
    ASSERT_TRUE(WaitFor([&] { return runner.port().Listening(); }));
    Client client(kPort);
    const Bytes request = mbtest::ReadHolding(3, 1, 0, 1);
    ASSERT_TRUE(client.Send(request));
    EXPECT_EQ(client.ReadFrame(), Answered(request));
}

}  // namespace
