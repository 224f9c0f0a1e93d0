// The Modbus thread group end to end on loopback: a client written from the
// Modbus standard against the real ModbusRx and ModbusTx threads.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/pool.h"
#include "core/thread_data.h"
#include "modbus/libKtoModBus/mbtcp_port.h"
#include "modbus/modbus.h"
#include "tests/modbus/mb_test_client.h"
#include "tests/support/files.h"
#include "config/gateway_config.h"
#include "tests/support/worker.h"

namespace {

using mbtest::Bytes;
using mbtest::Client;
using mbtest::WaitFor;

// Stands in for the register tables: register n holds n.
MbException ReadRegisters(const QueueItem&, uint16_t start, uint16_t count, uint8_t* registers)
{
    // Registers go out high byte first: register 258 becomes the bytes 1 and 2. The replies can
    // then be worked out from the start address alone.
    for (uint16_t i = 0; i < count; ++i) {
        registers[2 * i] = static_cast<uint8_t>((start + i) >> 8);
        registers[2 * i + 1] = static_cast<uint8_t>(start + i);
    }
    return MB_EX_NONE;
}
MbException Accept(const QueueItem&) { return MB_EX_NONE; }
constexpr ModbusRegisterSource kSource{.readRegisters = ReadRegisters, .directWrite = Accept,
                                       .checkStoredResponse = Accept};

// Atomic because the sink increments it from the threads under test while the test thread reads
// it.
std::atomic<int> g_requests{0};

// Stands in for the request handler: every read is fresh, every write direct,
// all on the same unit and command, as pipelined clients would make them.
void FreshSink(int32_t socket, uint8_t unitId, ModbusRequest* request, MbRequestKind kind)
{
    ++g_requests;
    // Without a request buffer there is nothing to queue as fresh, so the real handler deals with
    // it.
    if (request == nullptr) return fnModBusMessageHandler(socket, unitId, request, kind);
    QueueItem item;
    QueueItemInit(&item, QUEUE_CLIENT_MODBUS, socket, unitId, kind == MB_READ ? QUEUE_STATUS_DATA_FRESH : QUEUE_STATUS_DIRECT_WRITE,
                  request, nullptr, 3, nullptr);
    // The item takes the request buffer along to ModbusTx, which gives it back to the pool after
    // the reply. TearDown checks that none is left out.
    EnqueueItemToModbusTx(item);
}
// Invalid requests keep their real path and do not pass through FreshSink, so g_requests counts
// only what got through the checks.
constexpr MbRequestSink kFreshSink{.request = FreshSink, .invalid = fnModBusInvalidRequest};

// What main does for the group: step by step through start-up into the run state.
class ModbusServerTest : public ::testing::Test {
protected:
    // A null sink leaves the real request handler in place. The order matters: the sink is set
    // before either thread is driven to its run state, so no request can meet a different one, and
    // ModbusTx runs before ModbusRx, so replies have a consumer once requests come in. The short
    // sleep and wait times keep the tests quick.
    void Start(const MbRequestSink* sink = nullptr)
    {
        ASSERT_TRUE(testsupport::InSandbox());
        SetModbusRxThreadSleepTime(5);
        SetModbusTxQueueWaitTime(5);
        ASSERT_EQ(CreateModbusThreads(GetThreadTableSlot(THREAD_SLOT_MODBUS_RX), GetThreadTableSlot(THREAD_SLOT_MODBUS_TX)), 0);
        EXPECT_EQ(*GetThreadTableSlot(THREAD_SLOT_MODBUS_RX), GetModbusRxThreadData());
        EXPECT_EQ(*GetThreadTableSlot(THREAD_SLOT_MODBUS_TX), GetModbusTxThreadData());
        if (sink != nullptr) vMBSetRequestSink(sink);
        ASSERT_TRUE(testsupport::DriveWorkerToRun(GetModbusTxThreadData()));
        ASSERT_TRUE(testsupport::DriveWorkerToRun(GetModbusRxThreadData()));
        started_ = true;
    }
    // The register source is cleared even when Start failed, since it is shared by the whole
    // process. Otherwise both threads are asked to shut down and must report EXITED before
    // DestroyModbusThreads takes away the data they work on. The pool is looked at last, when no
    // thread can still hold a request: an unchanged number of buffers shows that it did not grow.
    void TearDown() override
    {
        SetModbusRegisterSource(nullptr);
        if (!started_) return;
        RequestThreadState(GetModbusRxThreadData(), THREAD_STATE_SHUTDOWN);
        RequestThreadState(GetModbusTxThreadData(), THREAD_STATE_SHUTDOWN);
        StopModbusThreads();
        EXPECT_TRUE(WaitFor([] {
            return GetThreadState(GetModbusRxThreadData()) == THREAD_STATE_EXITED &&
                   GetThreadState(GetModbusTxThreadData()) == THREAD_STATE_EXITED;
        }));
        DestroyModbusThreads();
        EXPECT_EQ(*GetThreadTableSlot(THREAD_SLOT_MODBUS_RX), nullptr);
        PoolStatistics s{};
        PoolMgrGetStatistics(POOL_MODBUS_REQUEST, &s);
        EXPECT_EQ(s.buffers, kPoolBuffersAtStartUp);
        EXPECT_EQ(s.currentlyReserved, 0u) << "every request went back to the pool";
    }
    // Set only once both threads run, so TearDown does not wait for threads that never got that
    // far.
    bool started_ = false;
};

TEST_F(ModbusServerTest, WithoutDevicesEveryValidRequestIsAnsweredTargetFailed)
{
    // No sink is passed, so these requests take the path through the real handler.
    Start();
    Client client(kMbDefaultTcpPort);
    for (const Bytes& request : {mbtest::ReadHolding(0x0A0B, 1, 0, 16), mbtest::WriteMultiple(0x0C0D, 2, 36, {1, 2}),
                                 mbtest::WriteMultiple(0x0E0F, 254, 134, {1, 2, 3, 4})}) {
        ASSERT_TRUE(client.Send(request));
        EXPECT_EQ(client.ReadFrame(), mbtest::ExpectedException(request, 0x0B));
    }
}

TEST_F(ModbusServerTest, FreshReadAndWriteReplies)
{
    SetModbusRegisterSource(&kSource);
    Start(&kFreshSink);
    Client client(kMbDefaultTcpPort);
    const Bytes read = mbtest::ReadHolding(0x1234, 5, 20, 3);
    ASSERT_TRUE(client.Send(read));
    // The length field is 9: unit, function, byte count and three registers of two bytes.
    // Registers 20 to 22 hold their own numbers.
    EXPECT_EQ(client.ReadFrame(), (Bytes{0x12, 0x34, 0, 0, 0, 9, 5, 3, 6, 0, 20, 0, 21, 0, 22}));
    const Bytes big = mbtest::ReadHolding(0x1235, 5, 0, 125);
    ASSERT_TRUE(client.Send(big));
    const Bytes bigReply = client.ReadFrame();
    // The largest read has 125 registers: 9 bytes in front and 250 of data. The last register,
    // number 124, sits at offset 257.
    ASSERT_EQ(bigReply.size(), 259u);
    EXPECT_EQ(mbtest::Get16(bigReply, 9 + 2 * 124), 124);
    const Bytes write = mbtest::WriteMultiple(0x1236, 5, 248, {1, 2});
    ASSERT_TRUE(client.Send(write));
    // A write is answered with the first 12 bytes of the request, up to and including the
    // quantity. The data is left out, so the length field drops to 6: unit, function, address and
    // quantity.
    Bytes echo(write.begin(), write.begin() + 12);
    echo[5] = 6;
    EXPECT_EQ(client.ReadFrame(), echo);
    // The Tx thread counts a send after it returns, which may be after the client has the reply.
    EXPECT_TRUE(WaitFor([] { return GetModbusTxThreadData()->numSends.load() == 3u; }));
}

TEST_F(ModbusServerTest, MalformedRequestsGetIllegalDataValueAndNeverReachTheHandler)
{
    Start(&kFreshSink);
    Client client(kMbDefaultTcpPort);
    Bytes lying = mbtest::WriteMultiple(0x2001, 5, 134, {1, 2});
    // Offset 12 is the byte count of a multiple write, behind the 7 header bytes, the function,
    // the address and the quantity. A count of 2 stands for one register and contradicts the
    // quantity.
    lying[12] = 2;
    // A read may ask for 1 to 125 registers, so 0 and 126 lie just outside. 0xFFFF from address 1
    // also probes the end address, which would wrap to 0 in 16 bits.
    for (const Bytes& request : {lying, mbtest::ReadHolding(0x2002, 5, 1, 0xFFFF), mbtest::ReadHolding(0x2003, 5, 0, 0),
                                 mbtest::ReadHolding(0x2004, 5, 0, 126)}) {
        ASSERT_TRUE(client.Send(request));
        EXPECT_EQ(client.ReadFrame(), mbtest::ExpectedException(request, 0x03));
    }
    EXPECT_EQ(g_requests.load(), 0);
    EXPECT_EQ(GetModbusRxThreadData()->numBadRequests.load(), 4u);
}

TEST_F(ModbusServerTest, OtherFramesGetNoReplyAndTheNextRequestIsServed)
{
    SetModbusRegisterSource(&kSource);
    Start(&kFreshSink);
    Client client(kMbDefaultTcpPort);
    const Bytes read = mbtest::ReadHolding(0x3003, 5, 7, 1);
    // These are functions the server does not accept and one frame with a non-zero protocol
    // identifier. They are sent in one piece with the valid read at the end, so each must be
    // skipped by exactly its own length or the read would not be found.
    Bytes stream = mbtest::Adu(0x3001, 5, {0x04, 0, 0, 0, 1});
    const Bytes badProtocol = mbtest::Adu(0x3002, 5, {0x03, 0, 0, 0, 1}, 1);
    const Bytes notAccepted = mbtest::Adu(0x3004, 5, {0x2B, 0x0E, 1, 0});
    const Bytes readWrite = mbtest::Adu(0x3005, 5, {0x17, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 0});
    for (const Bytes* b : {&badProtocol, &notAccepted, &readWrite, &read}) stream.insert(stream.end(), b->begin(), b->end());
    ASSERT_TRUE(client.Send(stream));
    // The first answer is the read's: the frames before it got none.
    EXPECT_EQ(client.ReadFrame(), (Bytes{0x30, 0x03, 0, 0, 0, 5, 5, 3, 2, 0, 7}));
    // Waits 100 ms for a single further byte, which would belong to a late answer to one of the
    // skipped frames.
    EXPECT_TRUE(client.ReadExactly(1, 100).empty());
}

TEST_F(ModbusServerTest, PipelinedRequestsOfTwoClientsForOneUnitEachGetTheirReply)
{
    SetModbusRegisterSource(&kSource);
    Start(&kFreshSink);
    Client a(kMbDefaultTcpPort);
    Client b(kMbDefaultTcpPort);
    Bytes streamA;
    Bytes streamB;
    // Both clients read the same registers of the same unit, so only the connection and the
    // transaction number tell the requests apart. Treating them as duplicates would lose replies.
    for (uint16_t i = 0; i < 20; ++i) {
        const Bytes ra = mbtest::ReadHolding(static_cast<uint16_t>(0x100 + i), 5, 0, 2);
        const Bytes rb = mbtest::ReadHolding(static_cast<uint16_t>(0x200 + i), 5, 0, 2);
        streamA.insert(streamA.end(), ra.begin(), ra.end());
        streamB.insert(streamB.end(), rb.begin(), rb.end());
    }
    ASSERT_TRUE(a.Send(streamA));
    ASSERT_TRUE(b.Send(streamB));
    for (uint16_t i = 0; i < 20; ++i) {
        const Bytes replyA = a.ReadFrame();
        const Bytes replyB = b.ReadFrame();
        // Two registers make 9 + 4 = 13 bytes.
        ASSERT_EQ(replyA.size(), 13u) << i;
        ASSERT_EQ(replyB.size(), 13u) << i;
        EXPECT_EQ(mbtest::Get16(replyA, 0), 0x100 + i);
        EXPECT_EQ(mbtest::Get16(replyB, 0), 0x200 + i);
    }
    EXPECT_TRUE(a.ReadExactly(1, 100).empty()) << "exactly one reply per request";
}

TEST_F(ModbusServerTest, ManyPipelinedRequestsOnFourConnectionsAreAnsweredInOrderAndNeverMixed)
{
    // Replies of every size, exceptions among them: a connection's replies
    // go out together in chunks, and each chunk must hold only its own, whole
    // and in order. 4 x 50 stays below what the ModbusTx queue holds.
    SetModbusRegisterSource(&kSource);
    Start(&kFreshSink);
    constexpr int kClients = 4;
    constexpr uint16_t kPerClient = 50;
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::vector<Bytes>> expected(kClients);
    for (int c = 0; c < kClients; ++c) {
        clients.push_back(std::make_unique<Client>(kMbDefaultTcpPort));
        const auto unit = static_cast<uint8_t>(5 + c);
        Bytes stream;
        for (uint16_t i = 0; i < kPerClient; ++i) {
            // The numbers start at 0x1000, 0x2000, 0x3000 and 0x4000, so a reply that strays to
            // another connection is recognised.
            const auto tid = static_cast<uint16_t>(0x1000 * (c + 1) + i);
            const auto start = static_cast<uint16_t>(100 * c + i);
            // Every ninth request, from i = 4 on, asks for 0 registers and is malformed. The
            // others vary between 1 and 125: for c = 1 and i = 2 the sum is 74 + 11 = 85, which
            // gives 86.
            const uint16_t count = i % 9 == 4 ? 0 : static_cast<uint16_t>(1 + (i * 37 + c * 11) % 125);
            const Bytes request = mbtest::ReadHolding(tid, unit, start, count);
            stream.insert(stream.end(), request.begin(), request.end());
            if (count == 0) {
                // The exception comes from the path for invalid requests, yet it must keep its
                // place between the normal replies.
                expected[c].push_back(mbtest::ExpectedException(request, 0x03));
                continue;
            }
            // The length field counts unit, function, byte count and data. With 125 registers it
            // is 253, so its high byte stays 0.
            Bytes reply = {static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), 0, 0,
                           static_cast<uint8_t>((3 + 2 * count) >> 8), static_cast<uint8_t>(3 + 2 * count), unit, 3,
                           static_cast<uint8_t>(2 * count)};
            for (uint16_t r = 0; r < count; ++r) {
                reply.push_back(static_cast<uint8_t>((start + r) >> 8));
                reply.push_back(static_cast<uint8_t>(start + r));
            }
            expected[c].push_back(reply);
        }
        // All four streams are sent before any reply is read, so the connections compete for the
        // same threads and queue.
        ASSERT_TRUE(clients[c]->Send(stream));
    }
    for (int c = 0; c < kClients; ++c) {
        for (uint16_t i = 0; i < kPerClient; ++i) ASSERT_EQ(clients[c]->ReadFrame(), expected[c][i]) << "client " << c << " reply " << i;
        EXPECT_TRUE(clients[c]->ReadExactly(1, 50).empty()) << "exactly one reply per request";
    }
}

TEST_F(ModbusServerTest, ListensOnTheConfiguredModbusPort)
{
    const std::string file = kCurrentConfigFile;
    std::string text = testsupport::ReadFile(file);
    text = std::regex_replace(text, std::regex("<MODBUSPORT>[^<]*</MODBUSPORT>"), "<MODBUSPORT>1502</MODBUSPORT>");
    testsupport::WriteFile(file, text);
    // The port is taken from the configuration record and not from the file, so the record has to
    // be read again before Start opens the listener.
    ASSERT_EQ(ReadGatewayConfiguration(0, GetGatewayConfigurationRecord()), 0);
    ASSERT_EQ(GetModbusPort(), 1502);
    Start();
    Client client;
    ASSERT_TRUE(client.Connect(1502));
    const Bytes request = mbtest::ReadHolding(1, 1, 0, 1);
    ASSERT_TRUE(client.Send(request));
    EXPECT_EQ(client.ReadFrame(), mbtest::ExpectedException(request, 0x0B));
    Client standard;
    // The standard port must be closed: the configured port replaces it and is not opened in
    // addition.
    EXPECT_FALSE(standard.Connect(kMbDefaultTcpPort, std::chrono::milliseconds(100)));
}

}  // namespace
