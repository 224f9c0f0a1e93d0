// A device database with the access point (unit 254) and connected field
// devices, hand-made stored HART answers, the database clock under the test's
// control, the WiHart request queues and the ModbusTxQueue without threads.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/pool.h"
#include "core/queue.h"
#include "core/thread_data.h"
#include "devicedb/cmddata.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "modbus/modbus.h"
#include "modbus/modbus_condensed.h"
#include "tests/modbus/mb_test_client.h"
#include "wihart/wihart_queues.h"

namespace mbdb {

using mbtest::Bytes;

inline std::atomic<uint64_t> g_nowMs{1000000};
inline uint64_t TestClock() { return g_nowMs.load(); }
inline constexpr uint64_t kStaleAfterMs = 120000;
inline constexpr int32_t kToken = 0x00010001;

class ModbusDbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_nowMs = 1000000;
        SetDatabaseClock(TestClock);
        SetStaleDataTimeoutSource(nullptr);
        ASSERT_EQ(InitializeDatabase(), 0);
        (void)PoolMgrCreateMbRequestPool(kPoolBuffersAtStartUp);
        (void)PoolMgrCreateWiHartRequestPool(kPoolBuffersAtStartUp);
        ASSERT_EQ(InitWiHartTxQueues(&wiHartTx_), 0);
        *GetModbusTxQueue() = QueueCreate();
        ASSERT_NE(*GetModbusTxQueue(), nullptr);
        BuildCondensedModbusMapping();
        accessPoint_ = WriteNewDeviceRecordEntry(1, "00-1B-1E-00-00-00-00-01");
        ASSERT_EQ(accessPoint_, 0);
        ASSERT_EQ(UpdateDeviceConnectionStatus(accessPoint_, 0), 0);
        device_ = AddDevice(1);
    }
    void TearDown() override
    {
        DrainTx();
        DrainWiHart();
        QueueDestroy(GetModbusTxQueue());
        DestroyWiHartTxQueues(&wiHartTx_);
        ShutdownDatabase();
        SetDatabaseClock(nullptr);
        PoolStatistics s{};
        PoolMgrGetStatistics(POOL_MODBUS_REQUEST, &s);
        EXPECT_EQ(s.currentlyReserved, 0u) << "every request went back to its pool";
        PoolMgrGetStatistics(POOL_WIHART_REQUEST, &s);
        EXPECT_EQ(s.currentlyReserved, 0u) << "every request data buffer went back to its pool";
    }

    // A connected field device with slave id n (devices are added in order).
    static int AddDevice(int n)
    {
        char mac[kMacTextSize];
        std::snprintf(mac, sizeof mac, "00-1B-1E-00-00-00-10-%02X", n & 0xFF);
        const int idx = WriteNewDeviceRecordEntry(static_cast<uint32_t>(n + 1), mac);
        EXPECT_GT(idx, 0);
        EXPECT_EQ(ReadSlaveIdByIndex(idx), n);
        EXPECT_EQ(UpdateDeviceConnectionStatus(idx, 0), 0);
        return idx;
    }
    // Stores an answer of command with the data bytes (wire order) and code.
    static void Store(int fileIdx, uint16_t command, const Bytes& data, uint8_t code = 0)
    {
        HartMessage m{};
        m.cmd = command;
        m.ResponseCode = code;
        m.ByteCount = static_cast<uint8_t>(data.size());
        std::memcpy(m.uHartResponseData, data.data(), data.size());
        ASSERT_EQ(WriteDeviceDataRecord(fileIdx, GetResponseCmdIdx(command), m, 1), 0);
    }
    // d[i] = i + 1 over the command's whole response slot.
    static void StoreCounting(int fileIdx, uint16_t command)
    {
        Bytes data(GetHartCmdSlotSize(GetResponseCmdIdx(command)));
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
        Store(fileIdx, command, data);
    }

    // A pooled request holding frame.
    static ModbusRequest* Request(const Bytes& frame)
    {
        auto* request = static_cast<ModbusRequest*>(PoolMgrReserveMbRequestItem());
        EXPECT_NE(request, nullptr);
        std::memcpy(request->frame, frame.data(), std::min(frame.size(), sizeof request->frame));
        return request;
    }
    static MbRequestKind KindOf(const Bytes& frame) { return frame.at(7) == 3 ? MB_READ : MB_WRITE; }

    // Runs frame through the handler; the one ModbusTx item it posted (status
    // kNumQueueStatus when there was none, or more than one).
    QueueItem Handle(const Bytes& frame)
    {
        fnModBusMessageHandler(kToken, frame.at(6), Request(frame), KindOf(frame));
        QueueItem item{};
        item.queueStatus = static_cast<QueueStatus>(kNumQueueStatus);
        if (QueueGetCount(GetModbusTxQueue()) != 1) {
            ADD_FAILURE() << "posted " << QueueGetCount(GetModbusTxQueue()) << " ModbusTx items";
            return item;
        }
        EXPECT_EQ(QueueDequeue(GetModbusTxQueue(), &item), 1);
        return item;
    }
    // ModbusTx's answer to the item; the request goes back to the pool.
    Bytes Answer(QueueItem item)
    {
        uint8_t out[kMbMaxAdu];
        const size_t n = BuildModbusTxReply(item, txState_, out);
        PoolMgrFreeMbRequestItem(&item.clientItem);
        if (item.wiHartData != nullptr) PoolMgrFreeWiHartRequestItem(&item.wiHartData);
        return Bytes(out, out + n);
    }
    // The whole road on the gateway: handler, then the reply.
    Bytes Serve(const Bytes& frame) { return Answer(Handle(frame)); }

    // The registers of a function code 3 reply (empty for anything else).
    static Bytes RegistersOf(const Bytes& reply)
    {
        if (reply.size() < 9 || reply[7] != 3) return {};
        return Bytes(reply.begin() + 9, reply.end());
    }

    static std::vector<QueueItem> Take(Queue** queue)
    {
        std::vector<QueueItem> items;
        QueueItem item;
        while (QueueDequeue(queue, &item) == 1) items.push_back(item);
        return items;
    }
    static std::vector<QueueItem> TakeMed() { return Take(GetWiHartTxMedQueue()); }
    static std::vector<QueueItem> TakeHigh() { return Take(GetWiHartTxHighQueue()); }

    void DrainTx()
    {
        for (QueueItem& item : Take(GetModbusTxQueue())) {
            PoolMgrFreeMbRequestItem(&item.clientItem);
            if (item.wiHartData != nullptr) PoolMgrFreeWiHartRequestItem(&item.wiHartData);
        }
    }
    void DrainWiHart()
    {
        for (Queue** q : {GetWiHartTxHighQueue(), GetWiHartTxMedQueue(), GetWiHartTxLowQueue()}) {
            for (QueueItem& item : Take(q)) {
                PoolMgrFreeMbRequestItem(&item.clientItem);
                if (item.wiHartData != nullptr) PoolMgrFreeWiHartRequestItem(&item.wiHartData);
            }
        }
    }

    ThreadData* wiHartTx_ = nullptr;
    ModbusTxState txState_;
    int accessPoint_ = -1;
    int device_ = -1;
};

// Registers as bytes, high byte first.
inline Bytes Regs(std::initializer_list<uint16_t> values)
{
    Bytes out;
    for (uint16_t v : values) mbtest::Put16(out, v);
    return out;
}

}  // namespace mbdb
