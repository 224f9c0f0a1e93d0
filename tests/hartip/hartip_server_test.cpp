// The real HART-IP threads on loopback inside the sandbox, driven by the
// project's own HART-IP client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/os.h"
#include "core/pool.h"
#include "hartip/hartip.h"
#include "tests/support/files.h"
#include "tools/hipclient/hipclient.h"
#include "config/gateway_config.h"
#include "tests/support/worker.h"

namespace {

using hipclient::Client;
using hipclient::Message;
using hipclient::Transport;

constexpr uint16_t kPort = 5094;
constexpr uint8_t kResponse = 1;
// A message type, compared with m.type. The status 15 expected when no session is free is a
// separate number in m.status.
constexpr uint8_t kNak = 15;

// Written by the test and read through the hook by the server, hence atomic. Clearing it makes the
// server close its ports and sessions.
std::atomic<bool> g_gatewayUp{true};
int GatewayUp() { return g_gatewayUp.load() ? 1 : 0; }

// Milliseconds added to the session clock, so that a test can age a session without waiting. Tests
// only raise it while the server runs, which keeps the clock from going backwards.
std::atomic<uint64_t> g_clockOffsetMs{0};
uint64_t ShiftedClock() { return GetMonotonicMs() + g_clockOffsetMs.load(); }

// Guards g_droppedIds, which the server's hook fills while a test may be reading it.
std::mutex g_droppedMutex;
std::vector<uint16_t> g_droppedIds;
// Copies the ids out, so nothing here depends on the caller's array after the return.
void RecordDropped(const uint16_t* ids, int count)
{
    std::lock_guard<std::mutex> lock(g_droppedMutex);
    g_droppedIds.insert(g_droppedIds.end(), ids, ids + count);
}

// Polls the condition about every millisecond on the calling thread. The timeout is checked
// between polls, so a condition that blocks can overrun it.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last look after the deadline, for a condition that came true during the final sleep.
    return condition();
}

bool TcpPortOpenOn(uint16_t port)
{
    Client probe;
    return probe.Open(Transport::Tcp, "127.0.0.1", port);
}
bool TcpPortOpen() { return TcpPortOpenOn(kPort); }

// A session initiate on a server port is answered while the port is served
// (a connection alone may reach another program's listening socket).
bool PortServes(Transport t, uint16_t port)
{
    Client c;
    Message m{};
    uint32_t granted = 0;
    // Short, because a listening socket that never answers would otherwise hold up the polling in
    // WaitFor for the client's full timeout.
    c.SetTimeoutMs(200);
    // A refusal is an answer too, so the type is checked: a server with no free session counts as
    // not serving here. A successful probe opens a real session.
    return c.Open(t, "127.0.0.1", port) && c.Initiate(60000, &m, &granted) && m.type == kResponse;
}
bool TcpPortServes(uint16_t port) { return PortServes(Transport::Tcp, port); }
bool UdpPortServes(uint16_t port) { return PortServes(Transport::Udp, port); }

// The client's own address, as the server sees it on loopback.
const sockaddr_in* LocalAddress(const Client& c)
{
    // The result points to one shared static object, which the next call overwrites. Use it before
    // calling again, and from one thread.
    static sockaddr_in local;
    local = sockaddr_in{};
    socklen_t length = sizeof local;
    getsockname(c.socket(), reinterpret_cast<sockaddr*>(&local), &length);
    // An unconnected UDP socket is bound to any address; its datagrams come from loopback.
    inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
    return &local;
}

// Rounds to the nearest multiple of 922 ms, halves upwards and never below 922. 60000 is 65 * 922
// + 70, and 70 is under 461, so it becomes 59930; 1383 leaves exactly 461 and becomes 1844.
uint64_t Rounded(uint64_t ms)
{
    if (ms < 922) return 922;
    return (ms / 922 + (ms % 922 >= 461 ? 1 : 0)) * 922;
}

// Runs the server threads for one test. Prepare sets up configuration, clock and hooks, and Start
// launches the threads. They are separate so that a derived fixture can occupy ports in between.
class HartIpServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Prepare();
        Start();
        // The threads run before their sockets are necessarily open, so the test body has to wait
        // for the port.
        ASSERT_TRUE(WaitFor(TcpPortOpen));
    }

    void Prepare()
    {
        // Checked before anything else, since the tests open fixed ports and use the configuration
        // and log paths of the sandbox.
        ASSERT_TRUE(testsupport::InSandbox());
        GatewayConfiguration* config = GetGatewayConfigurationRecord();
        InitGatewayConfigMemory(config);
        ASSERT_EQ(ReadGatewayConfiguration(0, config), 0);
        g_gatewayUp = true;
        g_clockOffsetMs = 0;
        // No lock is taken because this test's server threads do not exist yet. Ids left by an
        // earlier test would satisfy a wait at once.
        g_droppedIds.clear();
        SetHartIpSessionClock(ShiftedClock);
        HartIpHooks hooks{};
        hooks.isGatewayUp = GatewayUp;
        hooks.dropClosedSessionDelayedResponses = RecordDropped;
        SetHartIpHooks(hooks);
    }

    void Start()
    {
        ASSERT_EQ(InitHartIp(&rx_, &tx_), 0);
        // Shortens the threads' sleeps to 1 ms, so that replies do not wait on longer pauses.
        SetHartIpRxSleepMs(1);
        SetHartIpTxSleepMs(1);
        ASSERT_TRUE(testsupport::DriveWorkerToRun(rx_));
        ASSERT_TRUE(testsupport::DriveWorkerToRun(tx_));
    }

    void TearDown() override
    {
        // The order matters: the threads stop and are destroyed before the pool is counted, as a
        // running thread could still hold a message, and the pool goes last because the count
        // needs it.
        StopHartIpThreads();
        DestroyHartIpThreads();
        // DestroyHartIpThreads takes no arguments and still clears these members, so InitHartIp
        // keeps their addresses. The fixture must outlive the threads.
        EXPECT_EQ(rx_, nullptr);
        EXPECT_EQ(tx_, nullptr);
        PoolStatistics stats{};
        PoolMgrGetStatistics(POOL_HARTIP_MSG, &stats);
        EXPECT_EQ(stats.currentlyReserved, 0u) << "every HartIpMsg back in its pool";
        PoolMgrDestroyHartIpMsgPool();
        // Takes the test's clock out again, so that its offset does not reach later users of the
        // session clock.
        SetHartIpSessionClock(nullptr);
    }

    // Opens a client and requires its initiate to be accepted. The results leave through optional
    // pointers because the ASSERT macros need a function returning void.
    static void OpenSession(Client* c, Transport t, uint32_t requested = 60000, Message* reply = nullptr, uint32_t* granted = nullptr)
    {
        Message m{};
        uint32_t g = 0;
        ASSERT_TRUE(c->Open(t, "127.0.0.1", kPort));
        ASSERT_TRUE(c->Initiate(requested, &m, &g));
        ASSERT_EQ(m.type, kResponse);
        if (reply != nullptr) *reply = m;
        if (granted != nullptr) *granted = g;
    }

    // Sends a header (and zero body bytes up to length) as one write or datagram.
    static void SendHeader(Client* c, uint8_t id, uint16_t seq, uint16_t length, size_t bytes)
    {
        // EncodeHeader needs room for 8 bytes even when fewer are to be sent. The length field and
        // the number of bytes sent are independent, so a caller can make them disagree, as with 12
        // and 8.
        std::vector<uint8_t> m(bytes < 8 ? 8 : bytes, 0);
        hipclient::EncodeHeader(m.data(), 0, id, 0, seq, length);
        ASSERT_TRUE(c->SendRaw(m.data(), bytes));
    }

    ThreadData* rx_ = nullptr;
    ThreadData* tx_ = nullptr;
};

TEST_F(HartIpServerTest, UdpSessionAnswersFromItsOwnPort)
{
    Client c;
    Message m{};
    uint32_t granted = 0;
    OpenSession(&c, Transport::Udp, 0, &m, &granted);
    EXPECT_EQ(m.status, 8) << "0 ms is raised to 60000 and rounded";
    // 59930 ms, a little under the 60000 minimum, because the rounding goes to the nearest step
    // and not upwards.
    EXPECT_EQ(granted, 65u * 922u);
    // An 8-byte header and a 5-byte body: one byte, then the 4-byte period.
    EXPECT_EQ(m.length, 13);
    EXPECT_EQ(m.body[0], 1);
    // A UDP session is answered from a port of its own. The later replies must keep coming from
    // it, which is why it is remembered.
    EXPECT_NE(m.fromPort, kPort);
    const uint16_t sessionPort = m.fromPort;

    ASSERT_TRUE(c.KeepAlive(&m));
    EXPECT_EQ(m.type, kResponse);
    EXPECT_EQ(m.status, 0);
    EXPECT_EQ(m.length, 8);
    EXPECT_EQ(m.fromPort, sessionPort);

    ASSERT_TRUE(c.Close(&m));
    EXPECT_EQ(m.type, kResponse);
    EXPECT_EQ(m.status, 0);
    EXPECT_EQ(m.fromPort, sessionPort);
    // The session and its port are gone.
    ASSERT_TRUE(WaitFor([] {
        std::lock_guard<std::mutex> lock(g_droppedMutex);
        return !g_droppedIds.empty();
    }));
    // No reply is expected, so this timeout is simply the time the test spends waiting.
    c.SetTimeoutMs(300);
    EXPECT_FALSE(c.KeepAlive(&m));
}

TEST_F(HartIpServerTest, ExactPeriodIsGrantedWithStatusZero)
{
    for (Transport t : {Transport::Udp, Transport::Tcp}) {
        Client c;
        Message m{};
        uint32_t granted = 0;
        // 66 * 922 = 60852 lies above the 60000 minimum and is already a multiple, so neither
        // raising nor rounding changes it. 60000 itself would come back as 59930 with status 8.
        OpenSession(&c, t, 66 * 922, &m, &granted);
        EXPECT_EQ(m.status, 0);
        EXPECT_EQ(granted, 66u * 922u);
    }
}

TEST_F(HartIpServerTest, TcpSessionInitiateKeepAliveClose)
{
    Client c;
    Message m{};
    uint32_t granted = 0;
    OpenSession(&c, Transport::Tcp, 0, &m, &granted);
    EXPECT_EQ(m.status, 8);
    EXPECT_EQ(granted, Rounded(GetTcpKeepaliveIntervalMs())) << "raised to the TCP keep-alive interval";
    ASSERT_TRUE(c.KeepAlive(&m));
    EXPECT_EQ(m.type, kResponse);
    EXPECT_EQ(m.id, hipclient::kKeepAlive);
    EXPECT_EQ(m.length, 8);
    ASSERT_TRUE(c.Close(&m));
    EXPECT_EQ(m.status, 0);
    EXPECT_TRUE(c.WaitForClose()) << "the server closes the connection after the close reply";
}

TEST_F(HartIpServerTest, PipelinedMessagesOfTwoSessionsAreAnsweredInOrderAndNeverMixed)
{
    // Each session's whole burst arrives before the Tx thread runs, so its
    // replies leave in batches; every one must go to its own session, in order.
    constexpr int kBurst = 120;
    Client a;
    Client b;
    OpenSession(&a, Transport::Tcp);
    b.SetNextSequence(5000);  // numbers of its own, so a reply on the wrong session shows
    OpenSession(&b, Transport::Tcp);
    // Each burst goes on from its session's last number: within the window, every message is taken.
    Message first{};
    // This exchange shows the last number each session has used, from which its burst goes on.
    ASSERT_TRUE(a.KeepAlive(&first));
    const uint16_t seqA = static_cast<uint16_t>(first.sequence + 1);
    ASSERT_TRUE(b.KeepAlive(&first));
    const uint16_t seqB = static_cast<uint16_t>(first.sequence + 1);
    std::vector<uint8_t> burstA;
    std::vector<uint8_t> burstB;
    for (int i = 0; i < kBurst; ++i) {
        uint8_t header[hipclient::kHeaderSize];
        hipclient::EncodeHeader(header, 0, hipclient::kKeepAlive, 0, static_cast<uint16_t>(seqA + i), 8);
        burstA.insert(burstA.end(), header, header + sizeof header);
        hipclient::EncodeHeader(header, 0, hipclient::kKeepAlive, 0, static_cast<uint16_t>(seqB + i), 8);
        burstB.insert(burstB.end(), header, header + sizeof header);
    }
    // All 120 headers, 960 bytes, go out in a single write, so the server has to split the stream
    // into messages itself.
    ASSERT_TRUE(a.SendRaw(burstA.data(), burstA.size()));
    ASSERT_TRUE(b.SendRaw(burstB.data(), burstB.size()));
    for (int i = 0; i < kBurst; ++i) {
        Message ma{};
        Message mb{};
        ASSERT_TRUE(a.Receive(&ma)) << i;
        ASSERT_TRUE(b.Receive(&mb)) << i;
        // TCP keeps the order of bytes, so a gap or a swap in the numbers means the server lost or
        // reordered a reply. A reply from the other session would be thousands away.
        EXPECT_EQ(ma.sequence, seqA + i);
        EXPECT_EQ(mb.sequence, seqB + i);
        EXPECT_EQ(ma.id, hipclient::kKeepAlive);
        EXPECT_EQ(ma.type, kResponse);
        EXPECT_EQ(mb.type, kResponse);
    }
    a.SetTimeoutMs(100);
    Message extra{};
    EXPECT_FALSE(a.Receive(&extra)) << "exactly one reply per message";
}

TEST_F(HartIpServerTest, EleventhInitiateGetsStatusFifteen)
{
    Client pending;  // a PENDING connection does not count
    ASSERT_TRUE(pending.Open(Transport::Tcp, "127.0.0.1", kPort));
    std::vector<std::unique_ptr<Client>> sessions;
    for (int i = 0; i < kHartIpMaxActiveSessions; ++i) {
        sessions.push_back(std::make_unique<Client>());
        // Even places are TCP and odd ones UDP, so both kinds share one limit. sessions[1], closed
        // further down, is therefore a UDP session.
        OpenSession(sessions.back().get(), i % 2 == 0 ? Transport::Tcp : Transport::Udp);
    }
    Message m{};
    Client udp;
    ASSERT_TRUE(udp.Open(Transport::Udp, "127.0.0.1", kPort));
    ASSERT_TRUE(udp.Initiate(60000, &m, nullptr));
    EXPECT_EQ(m.type, kNak);
    EXPECT_EQ(m.status, 15);
    EXPECT_EQ(m.length, 8);
    EXPECT_EQ(m.fromPort, kPort) << "refused on the server port";

    Client tcp;
    ASSERT_TRUE(tcp.Open(Transport::Tcp, "127.0.0.1", kPort));
    ASSERT_TRUE(tcp.Initiate(60000, &m, nullptr));
    EXPECT_EQ(m.type, kNak);
    EXPECT_EQ(m.status, 15);
    // A refused TCP client also loses its connection, whereas the UDP refusal has no session port
    // to close.
    EXPECT_TRUE(tcp.WaitForClose());

    // A close frees a place.
    ASSERT_TRUE(sessions[1]->Close(&m));
    Client again;
    // The close reply can arrive before the server has freed the place, so the count is awaited
    // before the next initiate.
    ASSERT_TRUE(WaitFor([&] { return GetActiveSessionCount() < kHartIpMaxActiveSessions; }));
    OpenSession(&again, Transport::Udp);
}

TEST_F(HartIpServerTest, SecondInitiateIsRefusedWithStatusSixteen)
{
    Client tcp;
    OpenSession(&tcp, Transport::Tcp);
    Message m{};
    ASSERT_TRUE(tcp.Initiate(60000, &m, nullptr));
    EXPECT_EQ(m.type, kNak);
    EXPECT_EQ(m.status, 16);

    Client udp;
    OpenSession(&udp, Transport::Udp);
    const uint16_t sessionPort = udp.sessionPort();
    // The same host again on the server port: refused there, session untouched.
    Client again;
    ASSERT_TRUE(again.Open(Transport::Udp, "127.0.0.1", kPort));
    uint8_t initiate[13];
    hipclient::EncodeHeader(initiate, 0, 0, 0, 9, 13);
    // The body of an initiate: one byte, then the period as a big-endian number, 0x0000EA60 =
    // 60000 ms.
    const uint8_t body[5] = {1, 0, 0, 0xEA, 0x60};
    std::memcpy(initiate + 8, body, 5);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(kPort);
    inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    // Sent through the first client's own socket, so the source address is that of the open
    // session. The datagram is written by hand because it must go to the server port and not to
    // the session's.
    ASSERT_EQ(sendto(udp.socket(), initiate, sizeof initiate, 0, reinterpret_cast<sockaddr*>(&server), sizeof server), 13);
    ASSERT_TRUE(udp.Receive(&m));
    EXPECT_EQ(m.type, kNak);
    EXPECT_EQ(m.status, 16);
    EXPECT_EQ(m.fromPort, kPort);
    // The refused initiate must leave the session alive on its old port.
    ASSERT_TRUE(udp.KeepAlive(&m));
    EXPECT_EQ(m.fromPort, sessionPort);
}

TEST_F(HartIpServerTest, ConnectionWithoutInitiateIsClosedAfterTenSeconds)
{
    Client c;
    ASSERT_TRUE(c.Open(Transport::Tcp, "127.0.0.1", kPort));
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ASSERT_EQ(getsockname(c.socket(), reinterpret_cast<sockaddr*>(&local), &length), 0);
    // The pending connection has to be known to the server before the clock is moved, or its idle
    // time would start from the shifted clock.
    ASSERT_TRUE(WaitFor([&] { return FindSessionByAddress(&local, HARTIP_TRANSPORT_TCP) != INVALID_SESSION; }));
    // A keep-alive before the initiate is dropped.
    Message m{};
    c.SetTimeoutMs(300);
    EXPECT_FALSE(c.KeepAlive(&m));
    // Idle for about 8.5 s of the session clock over two monitor runs: it stays.
    g_clockOffsetMs = 7000;
    // Real time for the monitor to run: 7000 ms of offset and 1500 ms of sleep make 8.5 s, still
    // under the limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_NE(FindSessionByAddress(&local, HARTIP_TRANSPORT_TCP), INVALID_SESSION);
    // The offset alone now exceeds 10 s, so the limit is passed even if idle time is counted from
    // the dropped keep-alive.
    g_clockOffsetMs = 10400;
    c.SetTimeoutMs(5000);
    EXPECT_TRUE(c.WaitForClose());
}

TEST_F(HartIpServerTest, TcpFramingAcrossPiecesAndBadLengths)
{
    Client c;
    OpenSession(&c, Transport::Tcp);
    Message m{};
    // One byte per write.
    uint8_t keepAlive[8];
    const uint16_t seq = c.nextSequence();
    hipclient::EncodeHeader(keepAlive, 0, hipclient::kKeepAlive, 0, seq, 8);
    for (uint8_t b : keepAlive) {
        ASSERT_TRUE(c.SendRaw(&b, 1));
        // The pause lets each byte arrive by itself; without it TCP could join them and the header
        // would not be pieced together from parts.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    ASSERT_TRUE(c.Receive(&m));
    EXPECT_EQ(m.sequence, seq);
    // Two messages in one write.
    uint8_t two[16];
    // The second header starts right behind the first, so one read can return both and the bytes
    // left after the first message must not be thrown away.
    hipclient::EncodeHeader(two, 0, hipclient::kKeepAlive, 0, seq + 1, 8);
    hipclient::EncodeHeader(two + 8, 0, hipclient::kKeepAlive, 0, seq + 2, 8);
    ASSERT_TRUE(c.SendRaw(two, sizeof two));
    ASSERT_TRUE(c.Receive(&m));
    EXPECT_EQ(m.sequence, seq + 1);
    ASSERT_TRUE(c.Receive(&m));
    EXPECT_EQ(m.sequence, seq + 2);
    // 4000 bytes: skipped whole, the stream stays in step.
    SendHeader(&c, hipclient::kKeepAlive, seq + 3, 4000, 4000);
    // The numbers up to seq + 3 were written by hand, so the client's own counter is moved past
    // them.
    c.SetNextSequence(seq + 4);
    ASSERT_TRUE(c.KeepAlive(&m));
    EXPECT_EQ(m.sequence, seq + 4);
    // A length below the header loses the framing: the connection ends.
    SendHeader(&c, hipclient::kKeepAlive, seq + 5, 7, 8);
    // 7 is less than the 8-byte header, so the start of the next message cannot be worked out and
    // the connection is given up.
    EXPECT_TRUE(c.WaitForClose());
}

TEST_F(HartIpServerTest, UdpBadDatagramsNeitherCloseNorHijackASession)
{
    Client c;
    OpenSession(&c, Transport::Udp);
    Message m{};
    // A length that differs from the datagram: NAK 5 on the session port...
    const uint16_t seq = c.nextSequence();
    // The header claims 12 bytes and the datagram has 8. A datagram carries its own boundary, so
    // the session can be kept, unlike a TCP stream that lost its framing.
    SendHeader(&c, hipclient::kKeepAlive, seq, 12, 8);
    ASSERT_TRUE(c.Receive(&m));
    EXPECT_EQ(m.type, kNak);
    EXPECT_EQ(m.status, 5);
    EXPECT_EQ(m.fromPort, c.sessionPort());
    // ...and on the server port.
    Client stranger;
    ASSERT_TRUE(stranger.Open(Transport::Udp, "127.0.0.1", kPort));
    SendHeader(&stranger, hipclient::kSessionInitiate, 1, 13, 8);
    ASSERT_TRUE(stranger.Receive(&m));
    EXPECT_EQ(m.type, kNak);
    EXPECT_EQ(m.status, 5);
    // An initiate whose body is too short for the period.
    SendHeader(&stranger, hipclient::kSessionInitiate, 2, 10, 10);
    ASSERT_TRUE(stranger.Receive(&m));
    EXPECT_EQ(m.status, 5);
    // A datagram larger than any message.
    SendHeader(&stranger, hipclient::kSessionInitiate, 3, 400, 400);
    ASSERT_TRUE(stranger.Receive(&m));
    EXPECT_EQ(m.status, 5);
    // Sent back to back, before the first refusal has gone out: the
    // reply waiting for the first is no session of the sender's.
    SendHeader(&stranger, hipclient::kSessionInitiate, 4, 10, 10);
    SendHeader(&stranger, hipclient::kSessionInitiate, 5, 10, 10);
    for (const uint16_t sequence : {4, 5}) {
        // Both must get status 5, in the order sent. If the waiting first refusal counted as a
        // session, the second initiate would be answered with 16.
        ASSERT_TRUE(stranger.Receive(&m));
        EXPECT_EQ(m.sequence, sequence);
        EXPECT_EQ(m.status, 5);
    }

    // An empty datagram and a stranger's keep-alive on the session's port.
    sockaddr_in sessionAddress{};
    sessionAddress.sin_family = AF_INET;
    sessionAddress.sin_port = htons(c.sessionPort());
    inet_pton(AF_INET, "127.0.0.1", &sessionAddress.sin_addr);
    // A zero-length UDP datagram is legal and makes a receive return 0, which on TCP would mean
    // that the peer has closed. The session must not end over it.
    ASSERT_EQ(sendto(c.socket(), "", 0, 0, reinterpret_cast<sockaddr*>(&sessionAddress), sizeof sessionAddress), 0);
    uint8_t keepAlive[8];
    hipclient::EncodeHeader(keepAlive, 0, hipclient::kKeepAlive, 0, 7, 8);
    // Comes from another socket, so the sender's port is not that of the session's client. It must
    // get no answer, and must not redirect the session's replies to itself.
    ASSERT_EQ(sendto(stranger.socket(), keepAlive, 8, 0, reinterpret_cast<sockaddr*>(&sessionAddress), sizeof sessionAddress), 8);
    stranger.SetTimeoutMs(300);
    EXPECT_FALSE(stranger.Receive(&m));
    // Moves past the number already used in the bad datagram. The answer then proves that the
    // session survived everything above.
    c.SetNextSequence(seq + 1);
    ASSERT_TRUE(c.KeepAlive(&m));
    EXPECT_EQ(m.type, kResponse);
}

TEST_F(HartIpServerTest, ResetPeerDoesNotTakeTheServerDown)
{
    // Repeated because the reset may land before, during or after the server's reply, and each
    // timing takes another path through the server.
    for (int i = 0; i < 20; ++i) {
        Client c;
        OpenSession(&c, Transport::Tcp);
        uint8_t keepAlive[8];
        hipclient::EncodeHeader(keepAlive, 0, hipclient::kKeepAlive, 0, 2, 8);
        ASSERT_TRUE(c.SendRaw(keepAlive, 8));
        // With a linger time of 0 the close sends a reset instead of an orderly end, so the server
        // can meet an error while reading or while writing its reply.
        const linger reset{.l_onoff = 1, .l_linger = 0};
        setsockopt(c.socket(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        c.CloseSocket();
    }
    Client after;
    OpenSession(&after, Transport::Tcp);
    Message m{};
    EXPECT_TRUE(after.KeepAlive(&m));
}

TEST_F(HartIpServerTest, PortsAndSessionsFollowTheGateway)
{
    Client tcp;
    OpenSession(&tcp, Transport::Tcp);
    Client udp;
    OpenSession(&udp, Transport::Udp);
    // The ids are read while the sessions are open, as the addresses lead to nothing once they are
    // closed. Each address is used up before the next LocalAddress call overwrites it.
    const uint16_t tcpId = GetSessionId(FindSessionByAddress(LocalAddress(tcp), HARTIP_TRANSPORT_TCP));
    const uint16_t udpId = GetSessionId(FindSessionByAddress(LocalAddress(udp), HARTIP_TRANSPORT_UDP));
    ASSERT_NE(tcpId, kHartIpInvalidSessionId);
    ASSERT_NE(udpId, kHartIpInvalidSessionId);
    // From here the server has to close its ports and sessions by itself; the test calls nothing
    // else.
    g_gatewayUp = false;
    EXPECT_TRUE(tcp.WaitForClose());
    ASSERT_TRUE(WaitFor([] { return !TcpPortOpen(); }));
    // The delayed responses of the closed sessions are dropped just after the
    // sockets close: wait for it rather than race it.
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(g_droppedMutex);
        return std::find(g_droppedIds.begin(), g_droppedIds.end(), tcpId) != g_droppedIds.end() &&
               std::find(g_droppedIds.begin(), g_droppedIds.end(), udpId) != g_droppedIds.end();
    }));
    Message m{};
    udp.SetTimeoutMs(300);
    EXPECT_FALSE(udp.KeepAlive(&m));
    g_gatewayUp = true;
    // The threads were not restarted, so the same server must have opened its ports again.
    ASSERT_TRUE(WaitFor(TcpPortOpen));
    Client again;
    OpenSession(&again, Transport::Udp);
}

// ---- Ports held by another program -------------------------------------------

// The configured server ports (sandbox configuration): UDP and TCP 20004, TCP and UDP 5094.
struct ConfiguredPort {
    uint16_t port;
    bool tcp;
};
// The order matters: the tests below pick TCP 5094 by its index 2.
constexpr ConfiguredPort kConfiguredPorts[] = {{20004, false}, {20004, true}, {5094, true}, {5094, false}};

// A socket of another program on a port: a listening TCP socket, or a UDP
// socket bound without address reuse, either of which makes our bind fail.
class PortHolder {
public:
    explicit PortHolder(ConfiguredPort p) : port_(p)
    {
        fd_ = socket(AF_INET, p.tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(p.port);
        // held_ needs every step to succeed, and for TCP that includes listening. The socket never
        // accepts, so a client can connect to it but gets no answer.
        held_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (!p.tcp || listen(fd_, 1) == 0);
    }
    ~PortHolder() { Release(); }
    // Tells whether the constructor got the port. Release does not change it.
    bool held() const { return held_; }
    void Release()
    {
        if (fd_ >= 0) close(fd_);
        // Marks the socket as closed, so the destructor after an explicit Release does not close a
        // descriptor number that may since belong to something else.
        fd_ = -1;
    }
    // Must match the server's log text word for word, as the tests count its occurrences. It needs
    // just the port, so it still works after Release.
    std::string FailureLine() const
    {
        return std::string("HART IP: cannot open ") + (port_.tcp ? "TCP" : "UDP") + " port " + std::to_string(port_.port);
    }
    std::string OpenLine() const
    {
        return std::string("HART IP: ") + (port_.tcp ? "TCP" : "UDP") + " port " + std::to_string(port_.port) + " open";
    }

private:
    ConfiguredPort port_;
    int fd_ = -1;
    bool held_ = false;
};

// Counts occurrences that do not overlap, going on behind each match. The text searched for must
// not be empty, or the position would never advance.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Leaves Start to the test body, so the ports can be taken before the server first tries them. The
// logger is started ahead of everything that may write a line.
class HeldPortTest : public HartIpServerTest {
protected:
    void SetUp() override
    {
        ASSERT_EQ(fnInitLogger(), 0);
        Prepare();
    }
    void TearDown() override
    {
        // The server threads are stopped first, while the logger is still there for them unless
        // ProgramLog has closed it already.
        HartIpServerTest::TearDown();
        fnCloseLogger();
    }
    // The program log of the test; the logger writes nothing afterwards
    // (log4c cannot be started twice in a process).
    static std::string ProgramLog()
    {
        // Closing the logger finishes the file before it is read. Call this once the events of
        // interest are over, since later lines are not recorded.
        fnCloseLogger();
        return testsupport::ReadFile("/usr/tolqlog/logtolq.0");
    }
};

TEST_F(HeldPortTest, AllPortsHeldAreLoggedOnceEachAndOpenOnceFreed)
{
    std::vector<std::unique_ptr<PortHolder>> holders;
    for (const ConfiguredPort& p : kConfiguredPorts) {
        holders.push_back(std::make_unique<PortHolder>(p));
        ASSERT_TRUE(holders.back()->held()) << p.port;
    }
    Start();
    // Three seconds of retries, about three attempts on each port, before one is freed.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // The other three ports stay held to the end, so their retries go on while this one recovers.
    holders[2]->Release();  // TCP 5094
    const auto freed = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([] { return TcpPortServes(kPort); }, 3000)) << "the freed port is tried again";
    // Bounds the wait for a retry at 2.5 s, within which the probe itself can take up to a few
    // hundred milliseconds.
    EXPECT_LT(std::chrono::steady_clock::now() - freed, std::chrono::milliseconds(2500));
    Client c;
    OpenSession(&c, Transport::Tcp);
    const std::string log = ProgramLog();
    for (const auto& h : holders) EXPECT_EQ(Count(log, h->FailureLine()), 1u) << "one line, not one per retry";
    EXPECT_EQ(Count(log, holders[2]->OpenLine()), 1u);
    // The counts above look for known lines; the size limit also catches any other line written on
    // every retry.
    EXPECT_LT(log.size(), 4000u) << log.substr(0, 2000);
}

TEST_F(HeldPortTest, HeldPortOpensOnceFreedWhileTheOthersServe)
{
    PortHolder tcp5094(kConfiguredPorts[2]);
    ASSERT_TRUE(tcp5094.held());
    Start();
    ASSERT_TRUE(WaitFor([] { return TcpPortOpenOn(20004); }));
    // The same number as the held port but over UDP, so holding one transport must not keep the
    // other from opening.
    ASSERT_TRUE(WaitFor([] { return UdpPortServes(kPort); }));
    // TcpPortOpen would be true here, because the holder's listening socket takes connections.
    // Only an answered initiate tells the server from the holder.
    EXPECT_FALSE(TcpPortServes(kPort)) << "the held port is the other program's";

    tcp5094.Release();
    ASSERT_TRUE(WaitFor([] { return TcpPortServes(kPort); }, 3000)) << "the freed port is served beside the others";
    Client c;
    OpenSession(&c, Transport::Tcp);
    Message m{};
    EXPECT_TRUE(c.KeepAlive(&m));
    // Opening the late port must not have closed one that was already being served.
    EXPECT_TRUE(TcpPortOpenOn(20004));
    const std::string log = ProgramLog();
    EXPECT_EQ(Count(log, tcp5094.FailureLine()), 1u) << log.substr(0, 2000);
    EXPECT_EQ(Count(log, tcp5094.OpenLine()), 1u);
}

}  // namespace
