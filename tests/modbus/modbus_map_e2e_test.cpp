// End to end on loopback: a Modbus TCP client reads and writes the registers
// of a device whose HART answers are in the device database, through the
// real ModbusRx and ModbusTx threads and the real register tables.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/bytes.h"
#include "core/os.h"
#include "core/pool.h"
#include "core/thread_data.h"
#include "core/xml.h"
#include "devicedb/cmddata.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "modbus/libKtoModBus/mbtcp_port.h"
#include "modbus/modbus.h"
#include "modbus/modbus_condensed.h"
#include "modbus/modbus_mapping.h"
#include "tests/modbus/mb_test_client.h"
#include "tests/support/files.h"
#include "wihart/wihart_queues.h"
#include "tests/support/worker.h"

namespace {

using mbtest::Bytes;
using mbtest::Client;
using mbtest::WaitFor;

std::atomic<uint64_t> g_nowMs{5000000};
uint64_t TestClock() { return g_nowMs.load(); }

class ModbusMapEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testsupport::InSandbox());
        SetDatabaseClock(TestClock);
        ASSERT_EQ(InitializeDatabase(), 0);
        (void)PoolMgrCreateWiHartRequestPool(kPoolBuffersAtStartUp);
        ASSERT_EQ(InitWiHartTxQueues(&wiHartTx_), 0);
        BuildCondensedModbusMapping();
        ASSERT_EQ(WriteNewDeviceRecordEntry(1, "00-1B-1E-00-00-00-00-01"), 0);
        ASSERT_EQ(UpdateDeviceConnectionStatus(0, 0), 0);
        device_ = WriteNewDeviceRecordEntry(2, "00-1B-1E-00-00-00-10-01");
        ASSERT_GT(device_, 0);
        ASSERT_EQ(UpdateDeviceConnectionStatus(device_, 0), 0);
        SetModbusRxThreadSleepTime(5);
        SetModbusTxQueueWaitTime(5);
        ASSERT_EQ(CreateModbusThreads(GetThreadTableSlot(THREAD_SLOT_MODBUS_RX), GetThreadTableSlot(THREAD_SLOT_MODBUS_TX)), 0);
        ASSERT_TRUE(testsupport::DriveWorkerToRun(GetModbusTxThreadData()));
        ASSERT_TRUE(testsupport::DriveWorkerToRun(GetModbusRxThreadData()));
        started_ = true;
    }
    void TearDown() override
    {
        if (started_) {
            RequestThreadState(GetModbusRxThreadData(), THREAD_STATE_SHUTDOWN);
            RequestThreadState(GetModbusTxThreadData(), THREAD_STATE_SHUTDOWN);
            StopModbusThreads();
            EXPECT_TRUE(WaitFor([] {
                return GetThreadState(GetModbusRxThreadData()) == THREAD_STATE_EXITED &&
                       GetThreadState(GetModbusTxThreadData()) == THREAD_STATE_EXITED;
            }));
            DestroyModbusThreads();
        }
        DestroyWiHartTxQueues(&wiHartTx_);
        ShutdownDatabase();
        SetDatabaseClock(nullptr);
    }
    void Store(uint16_t command, const Bytes& data)
    {
        HartMessage m{};
        m.ResponseCode = 0;
        m.ByteCount = static_cast<uint8_t>(data.size());
        std::memcpy(m.uHartResponseData, data.data(), data.size());
        ASSERT_EQ(WriteDeviceDataRecord(device_, GetResponseCmdIdx(command), m, 1), 0);
    }
    static std::vector<QueueItem> Take(Queue** queue)
    {
        std::vector<QueueItem> items;
        QueueItem item;
        while (QueueDequeue(queue, &item) == 1) items.push_back(item);
        return items;
    }

    ThreadData* wiHartTx_ = nullptr;
    int device_ = -1;
    bool started_ = false;
};

TEST_F(ModbusMapEndToEnd, AClientReadsStaleThenFreshDataAndWrites)
{
    Client client(kMbDefaultTcpPort);
    // Command 3 never answered: one refresh at medium priority and exception 0x06.
    const Bytes read = mbtest::ReadHolding(0x0101, 1, 24, 9);
    ASSERT_TRUE(client.Send(read));
    EXPECT_EQ(client.ReadFrame(), mbtest::ExpectedException(read, 0x06));
    std::vector<QueueItem> refreshes = Take(GetWiHartTxMedQueue());
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0].hartCmd, 3);

    // The refresh's answer arrives: SV 1.5 in units 32, TV -2, QV 0.
    Bytes data(24);
    data[9] = 32;
    PutFloatBE(&data[10], 1.5f);
    data[14] = 7;
    PutFloatBE(&data[15], -2.0f);
    Store(3, data);
    const Bytes again = mbtest::ReadHolding(0x0102, 1, 24, 9);
    ASSERT_TRUE(client.Send(again));
    EXPECT_EQ(client.ReadFrame(), (Bytes{0x01, 0x02, 0, 0, 0, 21, 1, 3, 18, 0, 32, 0x3F, 0xC0, 0, 0, 0, 7, 0xC0, 0, 0,
                                        0, 0, 0, 0, 0, 0, 0}));

    // The condensed map shows the same device under unit 254.
    const Bytes condensed = mbtest::ReadHolding(0x0103, 254, 12, 2);
    ASSERT_TRUE(client.Send(condensed));
    EXPECT_EQ(client.ReadFrame(), (Bytes{0x01, 0x03, 0, 0, 0, 7, 254, 3, 4, 0x3F, 0xC0, 0, 0}));

    // A write goes out as a HART request at high priority and is answered when it completes.
    const Bytes write = mbtest::WriteSingle(0x0104, 1, 26, 0x0020);
    ASSERT_TRUE(client.Send(write));
    std::vector<QueueItem> writes;
    ASSERT_TRUE(WaitFor([&] {
        for (const QueueItem& w : Take(GetWiHartTxHighQueue())) writes.push_back(w);
        return !writes.empty();
    }));
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].hartCmd, 44);
    EXPECT_EQ(static_cast<const uint8_t*>(writes[0].wiHartData)[0], 0x20);
    EXPECT_TRUE(client.ReadExactly(1, 50).empty()) << "no answer before the device answered";
    PoolMgrFreeWiHartRequestItem(&writes[0].wiHartData);
    writes[0].queueStatus = QUEUE_WIHART_SUCCESS;
    ASSERT_EQ(EnqueueItemToModbusTx(writes[0]), 1);
    EXPECT_EQ(client.ReadFrame(), write);

    // Nothing else was sent, and every request went back to its pool.
    EXPECT_TRUE(client.ReadExactly(1, 50).empty());
    EXPECT_TRUE(WaitFor([] {
        PoolStatistics s{};
        PoolMgrGetStatistics(POOL_MODBUS_REQUEST, &s);
        return s.currentlyReserved == 0;
    }));
}

// ---- Unit 254 from an XML mapping, uploaded and switched as the web interface does it ----

constexpr int kLongTagField = 13;
constexpr uint64_t kStaleAfterMs = 120000;  // the database's default stale-data time

// The device's PV at 40010, its communication status at 40030 and its
// variable codes at 40020; the gateway's device counts at 40000 and 40001.
const std::string kMapping =
    "<?xml version=\"1.0\"?>\n<ModbusMap>\n"
    "<Gateway><WiHARTDeviceCnt>40000</WiHARTDeviceCnt><TotalDeviceCnt>40001</TotalDeviceCnt></Gateway>\n"
    "<Slave><PV>40010</PV><DevVariableCodes>40020</DevVariableCodes><CommStatus>40030</CommStatus>"
    "<LongTag>TT-101</LongTag></Slave>\n"
    "<Slave><LongTag>NOT-JOINED</LongTag><PV>40040</PV></Slave>\n"
    "</ModbusMap>\n";

// The mapping tables for one test; none current at the start.
struct MappingTables {
    MappingTables() { EXPECT_EQ(AllocModbusMappingTables(), 0); }
    ~MappingTables() { FreeModbusMappingTables(); }
};

// The command 3 answer with the given PV.
Bytes Cmd3WithPv(float pv)
{
    Bytes data(24);
    data[4] = 32;
    PutFloatBE(&data[5], pv);
    return data;
}

Bytes Reply(const Bytes& request, const Bytes& registers)
{
    Bytes r(request.begin(), request.begin() + 8);
    r[4] = 0;
    r[5] = static_cast<uint8_t>(3 + registers.size());
    r.push_back(static_cast<uint8_t>(registers.size()));
    r.insert(r.end(), registers.begin(), registers.end());
    return r;
}

Bytes Ask(Client& client, const Bytes& request)
{
    EXPECT_TRUE(client.Send(request));
    return client.ReadFrame();
}

TEST_F(ModbusMapEndToEnd, UnitTwoFiftyFourAnswersTheCurrentMapping)
{
    MappingTables tables;
    ASSERT_EQ(WriteDeviceDefinitionText(device_, kLongTagField, "TT-101"), 0);
    Client client(kMbDefaultTcpPort);
    Store(3, Cmd3WithPv(21.5f));
    // No mapping current yet: the condensed map (PV of slave id 1 at register 10).
    const uint8_t slave = ReadSlaveIdByIndex(device_);
    ASSERT_EQ(slave, 1);
    const Bytes condensed = mbtest::ReadHolding(1, 254, 10, 2);
    EXPECT_EQ(Ask(client, condensed), Reply(condensed, {0x41, 0xAC, 0x00, 0x00}));

    testsupport::WriteFile(kNewModbusMapFile, kMapping);
    ASSERT_EQ(ProcessNewModbusXmlMappingFile(MB_MAP_NEW), 0);
    EXPECT_EQ(Ask(client, condensed), Reply(condensed, {0x41, 0xAC, 0x00, 0x00})) << "uploaded is not yet current";
    ASSERT_EQ(SetModbusMapping(MB_MAP_CUSTOM), 0);

    // Register = PDU address + 40000.
    const Bytes pv = mbtest::ReadHolding(2, 254, 10, 2);
    EXPECT_EQ(Ask(client, pv), Reply(pv, {0x41, 0xAC, 0x00, 0x00}));
    const Bytes counts = mbtest::ReadHolding(3, 254, 0, 2);
    EXPECT_EQ(Ask(client, counts), Reply(counts, {0, 1, 0, 1})) << "one field device; the access point not counted";
    const Bytes comm = mbtest::ReadHolding(4, 254, 30, 1);
    EXPECT_EQ(Ask(client, comm), Reply(comm, {0, 1}));

    // Requests that do not cover whole entries, writes, and a device that is not there.
    struct Refusal {
        Bytes request;
        uint8_t code;
    };
    const std::vector<Refusal> refusals = {
        {mbtest::ReadHolding(5, 254, 11, 1), 0x02},     // the second half of the PV
        {mbtest::ReadHolding(6, 254, 10, 3), 0x03},     // past the PV into nothing
        {mbtest::ReadHolding(7, 254, 12, 1), 0x02},     // no entry there
        {mbtest::ReadHolding(8, 254, 10001, 1), 0x02},  // beyond register 50000
        {mbtest::WriteSingle(9, 254, 10, 1), 0x02},     // the mapping is read-only
        {mbtest::ReadHolding(10, 254, 40, 2), 0x0B},    // NOT-JOINED is no device
    };
    for (const Refusal& r : refusals) EXPECT_EQ(Ask(client, r.request), mbtest::ExpectedException(r.request, r.code));

    // Inside the eight variable-code registers a read may start and end anywhere.
    Bytes cmd9(60);
    cmd9[1] = 7;
    cmd9[9] = 9;
    Store(9, cmd9);
    const Bytes codes = mbtest::ReadHolding(11, 254, 20, 3);
    EXPECT_EQ(Ask(client, codes), Reply(codes, {0, 7, 0, 9, 0, 0}));
    const Bytes codesTail = mbtest::ReadHolding(12, 254, 21, 1);
    EXPECT_EQ(Ask(client, codesTail), Reply(codesTail, {0, 9}));

    // Stale data: busy, and one refresh of command 3 at medium priority.
    (void)Take(GetWiHartTxMedQueue());
    g_nowMs += kStaleAfterMs + 1;
    const Bytes stale = mbtest::ReadHolding(13, 254, 10, 2);
    EXPECT_EQ(Ask(client, stale), mbtest::ExpectedException(stale, 0x06));
    const std::vector<QueueItem> refreshes = Take(GetWiHartTxMedQueue());
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0].hartCmd, 3);
    EXPECT_EQ(refreshes[0].slaveId, slave);
    Store(3, Cmd3WithPv(-3.0f));
    EXPECT_EQ(Ask(client, stale), Reply(stale, {0xC0, 0x40, 0x00, 0x00}));
}

TEST_F(ModbusMapEndToEnd, SwitchesAndUploadsPauseModbusTxAndResumeIt)
{
    MappingTables tables;
    ASSERT_EQ(WriteDeviceDefinitionText(device_, kLongTagField, "TT-101"), 0);
    Client client(kMbDefaultTcpPort);
    Store(3, Cmd3WithPv(1.0f));
    testsupport::WriteFile(kNewModbusMapFile, kMapping);
    ASSERT_EQ(ProcessNewModbusXmlMappingFile(MB_MAP_NEW), 0);
    ASSERT_EQ(SetModbusMapping(MB_MAP_CUSTOM), 0);

    // A new upload while the custom mapping is current: ModbusTx pauses, the
    // table changes, ModbusTx resumes; the PV now sits at 40050.
    testsupport::WriteFile(kNewModbusMapFile,
                           "<m><Slave><LongTag>TT-101</LongTag><PV>40050</PV></Slave></m>");
    const uint64_t t0 = GetMonotonicMs();
    ASSERT_EQ(ProcessNewModbusXmlMappingFile(MB_MAP_NEW), 0);
    EXPECT_LT(GetMonotonicMs() - t0, kModbusMappingUpdateWaitMs) << "the pause was taken, not timed out";
    const Bytes moved = mbtest::ReadHolding(1, 254, 50, 2);
    EXPECT_EQ(Ask(client, moved), Reply(moved, {0x3F, 0x80, 0x00, 0x00}));
    const Bytes old = mbtest::ReadHolding(2, 254, 10, 2);
    EXPECT_EQ(Ask(client, old), mbtest::ExpectedException(old, 0x02));
    EXPECT_EQ(testsupport::ReadFile(kCustomModbusMapFile), "<m><Slave><LongTag>TT-101</LongTag><PV>40050</PV></Slave></m>");

    // Back to the automatic mapping, which has no file here: the condensed map again.
    ASSERT_EQ(SetModbusMapping(MB_MAP_AUTOMATIC), 0);
    EXPECT_EQ(testsupport::XmllintString(kCurrentConfigFile, "//CONFIGURATION/REGCONFIGMODE"), "0");
    const Bytes condensed = mbtest::ReadHolding(3, 254, 10, 2);
    EXPECT_EQ(Ask(client, condensed), Reply(condensed, {0x3F, 0x80, 0x00, 0x00}));
    // Replies were not left paused: device units answer as before.
    const Bytes device = mbtest::ReadHolding(4, 1, 24, 2);
    const Bytes reply = Ask(client, device);
    ASSERT_GE(reply.size(), 8u);
    EXPECT_EQ(reply[7], 0x03) << "a normal reply, not an exception";
    EXPECT_TRUE(WaitFor([] {
        PoolStatistics s{};
        PoolMgrGetStatistics(POOL_MODBUS_REQUEST, &s);
        return s.currentlyReserved == 0;
    }));
}

}  // namespace
