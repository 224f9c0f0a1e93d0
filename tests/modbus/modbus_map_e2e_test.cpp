// End to end on loopback: a Modbus TCP client reads and writes the registers
// of a device whose HART answers are in the device database, through the
// real ModbusRx and ModbusTx threads and the real register tables.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/pool.h"
#include "core/thread_data.h"
#include "devicedb/cmddata.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "modbus/libKtoModBus/mbtcp_port.h"
#include "modbus/modbus.h"
#include "modbus/modbus_condensed.h"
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

}  // namespace
