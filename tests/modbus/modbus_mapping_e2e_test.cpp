// Unit 254 from an XML mapping, end to end on loopback: a Modbus TCP client
// against the real ModbusRx and ModbusTx threads, while the mapping is
// uploaded, made current and switched as the web interface's commands do it.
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
#include "tests/support/worker.h"
#include "wihart/wihart_queues.h"

namespace {

using mbtest::Bytes;
using mbtest::Client;
using mbtest::WaitFor;

std::atomic<uint64_t> g_nowMs{5000000};
uint64_t TestClock() { return g_nowMs.load(); }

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

class ModbusMappingEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testsupport::InSandbox());
        SetDatabaseClock(TestClock);
        ASSERT_EQ(InitializeDatabase(), 0);
        (void)PoolMgrCreateWiHartRequestPool(kPoolBuffersAtStartUp);
        ASSERT_EQ(InitWiHartTxQueues(&wiHartTx_), 0);
        BuildCondensedModbusMapping();
        ASSERT_EQ(AllocModbusMappingTables(), 0);
        ASSERT_EQ(WriteNewDeviceRecordEntry(1, "00-1B-1E-00-00-00-00-01"), 0);
        ASSERT_EQ(UpdateDeviceConnectionStatus(0, 0), 0);
        device_ = WriteNewDeviceRecordEntry(2, "00-1B-1E-00-00-00-10-01");
        ASSERT_GT(device_, 0);
        ASSERT_EQ(UpdateDeviceConnectionStatus(device_, 0), 0);
        ASSERT_EQ(WriteDeviceDefinitionText(device_, kLongTagField, "TT-101"), 0);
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
        FreeModbusMappingTables();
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
    // The command 3 answer with the given PV.
    void StorePv(float pv)
    {
        Bytes data(24);
        data[4] = 32;
        PutFloatBE(&data[5], pv);
        Store(3, data);
    }
    static Bytes Reply(const Bytes& request, const Bytes& registers)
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
    static size_t DrainMedium()
    {
        size_t n = 0;
        QueueItem item;
        while (QueueDequeue(GetWiHartTxMedQueue(), &item) == 1) ++n;
        return n;
    }

    ThreadData* wiHartTx_ = nullptr;
    int device_ = -1;
    bool started_ = false;
};

TEST_F(ModbusMappingEndToEnd, UnitTwoFiftyFourAnswersTheCurrentMapping)
{
    Client client(kMbDefaultTcpPort);
    StorePv(21.5f);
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
    DrainMedium();
    g_nowMs += kStaleAfterMs + 1;
    const Bytes stale = mbtest::ReadHolding(13, 254, 10, 2);
    EXPECT_EQ(Ask(client, stale), mbtest::ExpectedException(stale, 0x06));
    std::vector<QueueItem> refreshes;
    QueueItem item;
    while (QueueDequeue(GetWiHartTxMedQueue(), &item) == 1) refreshes.push_back(item);
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0].hartCmd, 3);
    EXPECT_EQ(refreshes[0].slaveId, slave);
    StorePv(-3.0f);
    EXPECT_EQ(Ask(client, stale), Reply(stale, {0xC0, 0x40, 0x00, 0x00}));
}

TEST_F(ModbusMappingEndToEnd, SwitchesAndUploadsPauseModbusTxAndResumeIt)
{
    Client client(kMbDefaultTcpPort);
    StorePv(1.0f);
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
