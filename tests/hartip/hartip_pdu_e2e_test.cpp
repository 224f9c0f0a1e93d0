// The whole HART-IP path on loopback inside the sandbox: the real threads,
// the real WiHart queues and completion routing, driven by the project's own
// HART-IP client. The test plays the WirelessHART side: it takes routed
// requests from the medium-priority queue and completes them through
// RouteCompletedRequest.
#include <chrono>
#include <functional>
#include <thread>

#include "tests/hartip/pdu_fixture.h"
#include "tests/support/files.h"
#include "tools/hipclient/hipclient.h"
#include "config/gateway_config.h"
#include "wihart/wihart_queues.h"
#include "tests/support/worker.h"

namespace pdutest {
namespace {

using hipclient::Client;
using hipclient::Message;
using hipclient::PduReply;
using hipclient::Transport;

constexpr uint16_t kPort = 5094;

// Polls once per millisecond because the real threads work at their own pace. The final check
// after the deadline catches a condition that came true during the last sleep.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

int GatewayUp() { return IsDeviceOperational(kAccessPointFileIdx); }

// Runs the receive and transmit threads against a test database. A request travels from the
// client's socket to the medium queue, the test completes it there, and the answer reaches the
// client through the delayed response table.
class HartIpPduEndToEndTest : public dbtest::DatabaseTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testsupport::InSandbox());
        DatabaseTest::SetUp();
        GatewayConfiguration* config = GetGatewayConfigurationRecord();
        InitGatewayConfigMemory(config);
        ASSERT_EQ(ReadGatewayConfiguration(0, config), 0);
        PoolMgrCreateWiHartRequestPool(kPoolBuffersAtStartUp);
        PoolMgrCreateWiHartResponsePool(kPoolBuffersAtStartUp);
        BuildTestDatabase(&adapter, &sub, &device);
        ASSERT_EQ(InitWiHartTxQueues(&wihartSlot), 0);
        SetDelayedResponseClock(dbtest::TestClock);
        // The hooks and the clock are set before the threads start, so the first message already
        // meets the PDU handling and the test's time.
        SetHartIpHooks(MakeHartIpPduHooks(GatewayUp, nullptr));
        ASSERT_EQ(InitHartIp(&rx, &tx), 0);
        SetHartIpRxSleepMs(1);
        SetHartIpTxSleepMs(1);
        ASSERT_TRUE(testsupport::DriveWorkerToRun(rx));
        ASSERT_TRUE(testsupport::DriveWorkerToRun(tx));
        // Running threads do not yet prove that the port accepts connections. A probe that opens
        // and goes away again does, and saves the tests from failing on their first connect.
        ASSERT_TRUE(WaitFor([] {
            Client probe;
            return probe.Open(Transport::Tcp, "127.0.0.1", kPort);
        }));
    }

    void TearDown() override
    {
        // The threads stop first because they use the queues and pools below. The pools are
        // counted while they still exist, and after the queues have given back what they held.
        StopHartIpThreads();
        DestroyHartIpThreads();
        DestroyWiHartTxQueues(&wihartSlot);
        SetDelayedResponseClock(nullptr);
        for (PoolId pool : {POOL_HARTIP_MSG, POOL_WIHART_REQUEST, POOL_WIHART_RESPONSE}) {
            PoolStatistics stats{};
            PoolMgrGetStatistics(pool, &stats);
            EXPECT_EQ(stats.currentlyReserved, 0u) << "pool " << pool;
        }
        PoolMgrDestroyHartIpMsgPool();
        PoolMgrDestroyWiHartRequestPool();
        PoolMgrDestroyWiHartResponsePool();
        DatabaseTest::TearDown();
    }

    // The WirelessHART side answers the next routed read with data.
    void CompleteNextMediumRequest(const Bytes& data)
    {
        ASSERT_TRUE(WaitFor([] { return QueueGetCount(GetWiHartTxMedQueue()) == 1; }));
        QueueItem item;
        ASSERT_EQ(QueueDequeue(GetWiHartTxMedQueue(), &item), 1);
        // The item's data pointer is used again for the answer, so the request buffer must be
        // returned first or it would be lost.
        PoolMgrFreeWiHartRequestItem(&item.wiHartData);
        int fileIdx = -1;
        ASSERT_EQ(ReadDeviceIndexByAddressField(item.uniqueId, &fileIdx), 0);
        // The data goes into the device's record before the completion is routed, so the database
        // already has it when the answer becomes visible to the host.
        ASSERT_EQ(WriteDeviceDataRecord(fileIdx, HART_IDX_CMD0003_RSP, Answer(3, data), 1), 0);
        auto* answer = static_cast<WiHartClientResponse*>(PoolMgrReserveWiHartResponseItem());
        answer->IsNetworkDevice = 1;
        std::memcpy(answer->DeviceAddress, item.uniqueId, 5);
        answer->DataLength = static_cast<uint8_t>(data.size());
        std::copy(data.begin(), data.end(), answer->Data);
        item.wiHartData = answer;
        item.queueStatus = QUEUE_WIHART_SUCCESS;
        // Hands the answer buffer and the client's message on with the item; the test must not
        // free them afterwards.
        ASSERT_EQ(RouteCompletedRequest(&item), 1);
    }

    // One millisecond beyond the timeout makes the stored responses too old to be served directly,
    // which forces a request onto the queue.
    static void MakeStaleForAll() { dbtest::g_nowMs += GetStaleDataTimeoutMs() + 1; }

    // A failed assertion in here ends just this helper, not the test that called it.
    static void Open(Client* c, Transport t)
    {
        Message m{};
        uint32_t granted = 0;
        ASSERT_TRUE(c->Open(t, "127.0.0.1", kPort));
        ASSERT_TRUE(c->Initiate(60000, &m, &granted));
        ASSERT_EQ(m.type, 1);
    }

    ThreadData* rx = nullptr;
    ThreadData* tx = nullptr;
    ThreadData* wihartSlot = nullptr;
    int adapter = -1;
    int sub = -1;
    int device = -1;
};

// The device level of a reply: card, channel, delimiter, address, command,
// byte count, code, status, data.
struct Level {
    uint8_t code;
    uint8_t status;
    Bytes data;
};
bool DeviceLevel(const PduReply& outer, Level* out)
{
    // Twelve bytes are the smallest level: card, channel, delimiter, five address bytes, command,
    // count, code and status.
    if (outer.dataLength < 12) return false;
    const uint8_t* p = outer.data;
    const size_t count = p[9];
    // The count starts at byte 10 and includes code and status. With count 11 the level ends at
    // byte 21 and the data is the nine bytes from 12 to 20; a count below 2 would make that range
    // negative.
    if (10 + count > outer.dataLength || count < 2) return false;
    *out = Level{p[10], p[11], Bytes(p + 12, p + 10 + count)};
    return true;
}

// Fresh data comes from the database in the first reply, with no delayed response and no part
// played by the WirelessHART side, and is the same over both transports.
TEST_F(HartIpPduEndToEndTest, FreshReadIsAnsweredAtOnceOverTcpAndUdp)
{
    for (Transport t : {Transport::Tcp, Transport::Udp}) {
        Client c;
        Open(&c, t);
        const Bytes pdu = ToDevice(kAdapterWire, 3);
        Message reply{};
        ASSERT_TRUE(c.SendPdu(pdu.data(), pdu.size(), &reply));
        PduReply parsed{};
        ASSERT_TRUE(hipclient::ParsePduReply(reply.body, reply.bodyLength, &parsed));
        EXPECT_TRUE(parsed.checkByteOk);
        EXPECT_EQ(parsed.command, 77);
        EXPECT_EQ(parsed.responseCode, 0);
        Level level{};
        ASSERT_TRUE(DeviceLevel(parsed, &level));
        EXPECT_EQ(level.code, 0);
        EXPECT_EQ(level.status, kAdapterStatus);
        EXPECT_EQ(level.data, kCmd3Data);
    }
}

TEST_F(HartIpPduEndToEndTest, StaleReadGetsDelayedResponseThenTheStoredAnswer)
{
    MakeStaleForAll();
    Client c;
    Open(&c, Transport::Tcp);
    const Bytes pdu = ToDevice(kAdapterWire, 3);
    Message reply{};
    ASSERT_TRUE(c.SendPdu(pdu.data(), pdu.size(), &reply));
    PduReply parsed{};
    ASSERT_TRUE(hipclient::ParsePduReply(reply.body, reply.bodyLength, &parsed));
    EXPECT_EQ(parsed.responseCode, 33);

    // Differs from the stored kCmd3Data, so the check below can tell the new answer from the old
    // database content.
    const Bytes fresh = {0x40, 0x90, 0x00, 0x00, 0x0C, 0x40, 0x20, 0x00, 0x00};
    CompleteNextMediumRequest(fresh);
    int tries = 0;
    // Repeats the same request, since the host has to ask again to collect the stored answer. The
    // delivery also frees the entry, which the last check waits for.
    ASSERT_TRUE(c.SendPduWithRetry(pdu.data(), pdu.size(), 50, 20, &reply, &tries));
    ASSERT_TRUE(hipclient::ParsePduReply(reply.body, reply.bodyLength, &parsed));
    EXPECT_EQ(parsed.responseCode, 0);
    Level level{};
    ASSERT_TRUE(DeviceLevel(parsed, &level));
    EXPECT_EQ(level.data, fresh);
    EXPECT_TRUE(WaitFor([] { return GetDelayedResponseCount() == 0; }));
}

TEST_F(HartIpPduEndToEndTest, SessionClosingWithARequestOutReleasesEverything)
{
    MakeStaleForAll();
    {
        Client c;
        Open(&c, Transport::Tcp);
        const Bytes pdu = ToDevice(kAdapterWire, 3);
        Message reply{};
        ASSERT_TRUE(c.SendPdu(pdu.data(), pdu.size(), &reply));
        ASSERT_TRUE(c.Close(&reply));
    }
    // The entry has to be gone before the request is completed, otherwise the answer would not be
    // late. The request itself is still in the medium queue after the session has closed.
    ASSERT_TRUE(WaitFor([] { return GetDelayedResponseCount() == 0; }));
    CompleteNextMediumRequest(kCmd3Data);  // a late answer for a session that has gone
    // With no entry to attach to, the answer buffer must go back to its pool; the count falling to
    // 0 shows it.
    ASSERT_TRUE(WaitFor([] {
        PoolStatistics stats{};
        PoolMgrGetStatistics(POOL_WIHART_RESPONSE, &stats);
        return stats.currentlyReserved == 0;
    }));
}

}  // namespace
}  // namespace pdutest
