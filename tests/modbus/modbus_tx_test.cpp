/*
 * Checks how a finished queue item becomes a Modbus reply, and that its buffers are given back.
 * The reply tests build an item from a request frame and a status, pass it to BuildModbusTxReply
 * without sockets or threads, and compare the bytes. A register source with counters takes the
 * place of the device data and shows whether it was asked. State kept between replies matters only
 * for the mapping update, which pauses normal answers until it is complete. The item tests use
 * real pools and require that no reservation remains, whether an item is processed or refused by
 * the queue.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/pool.h"
#include "modbus/modbus.h"
#include "modbus/modbus_mapping.h"
#include "tests/modbus/mb_test_client.h"

namespace {

using mbtest::Bytes;

// The register source consists of plain functions, so its result and counters have to be globals.
// SetUp resets them for each reply test.
MbException g_stored = MB_EX_NONE;
int g_directWrites = 0;
int g_storedChecks = 0;

MbException ReadRegisters(const QueueItem&, uint16_t start, uint16_t count, uint8_t* registers)
{
    for (uint16_t i = 0; i < count; ++i) {
        registers[2 * i] = static_cast<uint8_t>((start + i) >> 8);
        registers[2 * i + 1] = static_cast<uint8_t>(start + i);
    }
    return MB_EX_NONE;
}
MbException DirectWrite(const QueueItem&)
{
    ++g_directWrites;
    return MB_EX_NONE;
}
// Returns whatever the test put into g_stored, so a stored answer can be good or bad without a
// device.
MbException CheckStored(const QueueItem&)
{
    ++g_storedChecks;
    return g_stored;
}
constexpr ModbusRegisterSource kSource{.readRegisters = ReadRegisters, .directWrite = DirectWrite,
                                       .checkStoredResponse = CheckStored};

class ModbusTxReplyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetModbusRegisterSource(&kSource);
        g_stored = MB_EX_NONE;
        g_directWrites = 0;
        g_storedChecks = 0;
        // The flag belongs to the mapping module and outlives a test, so it is cleared for the
        // pause test to see it being set.
        SetModbusMappingProceedFlag(0);
    }
    void TearDown() override
    {
        SetModbusRegisterSource(nullptr);
    }

    // The reply to status for a request frame (none when frame is empty).
    Bytes Reply(QueueStatus status, const Bytes& frame, uint32_t gatewayMapItem = 0)
    {
        // The request lives on the stack, so this item must never go to ProcessModbusTxItem, which
        // hands buffers back to their pool.
        ModbusRequest request{};
        std::copy(frame.begin(), frame.end(), request.frame);
        QueueItem item;
        // Byte 6 of a frame is the unit, behind transaction, protocol and length.
        QueueItemInit(&item, QUEUE_CLIENT_MODBUS, 9, frame.empty() ? 1 : frame[6], status,
                      frame.empty() ? nullptr : &request, nullptr, 3, nullptr);
        item.gatewayMapItem = gatewayMapItem;
        uint8_t out[kMbMaxAdu];
        // A length of 0 means that nothing is to be sent, and it comes back as an empty result.
        const size_t n = BuildModbusTxReply(item, state_, out);
        return Bytes(out, out + n);
    }
    // Kept across the calls of one test, which lets a pause begun by one item affect the next.
    ModbusTxState state_;
};

const Bytes kRead = mbtest::ReadHolding(0x1111, 4, 20, 3);
const Bytes kWrite6 = mbtest::WriteSingle(0x2222, 4, 36, 0x0102);
const Bytes kWrite16 = mbtest::WriteMultiple(0x3333, 4, 134, {1, 2, 3, 4});

// A single write is already 12 bytes long with length 6 and comes back unchanged; a multiple write
// loses its byte count and data.
Bytes Echo(const Bytes& request)
{
    Bytes e(request.begin(), request.begin() + 12);
    e[5] = 6;
    return e;
}

TEST_F(ModbusTxReplyTest, StatusTable)
{
    struct Case {
        QueueStatus status;
        const Bytes& request;
        int exception;  // -1: no reply, 0: the normal answer
    };
    // A timeout or a transmit failure gets no reply at all. Conditions that can pass get 0x06,
    // busy; a device that cannot be reached gets 0x0B, target failed. Only the success statuses
    // may echo a write.
    const std::vector<Case> cases = {
        {QUEUE_WIHART_TIMEOUT, kWrite6, -1},
        {QUEUE_WIHART_TX_FAILURE, kWrite16, -1},
        {QUEUE_DUPLICATE_ON_QUEUE, kRead, 0x06},
        {QUEUE_DUPLICATE_ON_TX_STACK, kWrite6, 0x06},
        {QUEUE_STATUS_DATA_STALE, kRead, 0x06},
        {QUEUE_STATUS_ALREADY_ON_STACK, kRead, 0x06},
        {QUEUE_STATUS_POOL_FULL, kWrite16, 0x06},
        {QUEUE_STATUS_MOTE_NOT_LIVE, kRead, 0x0B},
        {QUEUE_STATUS_SEND_FAILURE, kWrite6, 0x0B},
        {QUEUE_STATUS_ILLEGAL_DATA_ADDRESS, kRead, 0x02},
        {QUEUE_STATUS_ILLEGAL_DATA_VALUE, kWrite16, 0x03},
        {QUEUE_STATUS_UNSUCCESSFUL_RESPONSE, kRead, 0x01},
        // Failures of the link are never echoed as success.
        {QUEUE_BAD_MESSAGE_FORMAT, kWrite6, 0x0B},
        {QUEUE_STATUS_STACK_FULL, kWrite6, 0x0B},
        {QUEUE_BUMP_PRIORITY, kWrite16, 0x0B},
        {QUEUE_STATUS_UNKNOWN, kWrite16, 0x0B},
        {QUEUE_WIHART_SUCCESS, kWrite6, 0},
        {QUEUE_WIHART_SUCCESS, kWrite16, 0},
        {QUEUE_STATUS_WRITE_SUCCESS, kWrite6, 0},
    };
    for (const Case& c : cases) {
        const Bytes reply = Reply(c.status, c.request);
        const std::string name = GetQueueStatusName(c.status);
        if (c.exception < 0)
            EXPECT_TRUE(reply.empty()) << name;
        else if (c.exception == 0)
            EXPECT_EQ(reply, Echo(c.request)) << name;
        else
            EXPECT_EQ(reply, mbtest::ExpectedException(c.request, static_cast<uint8_t>(c.exception))) << name;
    }
}

TEST_F(ModbusTxReplyTest, FreshReadCarriesTheRegistersAndTheTransactionId)
{
    EXPECT_EQ(Reply(QUEUE_STATUS_DATA_FRESH, kRead),
              (Bytes{0x11, 0x11, 0, 0, 0, 9, 4, 3, 6, 0, 20, 0, 21, 0, 22}));
    EXPECT_EQ(g_storedChecks, 1);
    const Bytes big = mbtest::ReadHolding(5, 254, 10, 125);
    // The last argument marks the item as answered from the condensed map. The stored answer is
    // then not checked, so the counter stays at 1.
    const Bytes reply = Reply(QUEUE_STATUS_DATA_FRESH, big, 1);
    EXPECT_EQ(reply.size(), 259u);
    EXPECT_EQ(g_storedChecks, 1) << "condensed-map replies have no single stored answer";
}

TEST_F(ModbusTxReplyTest, BadStoredAnswerTurnsTheReplyIntoItsException)
{
    g_stored = MB_EX_ILLEGAL_FUNCTION;
    // The status alone reports success in both calls; the check of the stored answer overrules it
    // for reads and writes alike.
    EXPECT_EQ(Reply(QUEUE_STATUS_DATA_FRESH, kRead), mbtest::ExpectedException(kRead, 0x01));
    EXPECT_EQ(Reply(QUEUE_WIHART_SUCCESS, kWrite6), mbtest::ExpectedException(kWrite6, 0x01));
}

TEST_F(ModbusTxReplyTest, TheRegisterTablesWithoutTheDeviceAnswerTargetFailed)
{
    // Without a source set by the test, the module's own register tables answer, and they find no
    // device for unit 4.
    SetModbusRegisterSource(nullptr);
    EXPECT_EQ(Reply(QUEUE_STATUS_DATA_FRESH, kRead), mbtest::ExpectedException(kRead, 0x0B));
    const Bytes burstSelection = mbtest::WriteSingle(0x2223, 4, 359, 1);
    EXPECT_EQ(Reply(QUEUE_STATUS_DIRECT_WRITE, burstSelection), mbtest::ExpectedException(burstSelection, 0x0B));
}

TEST_F(ModbusTxReplyTest, DirectWriteIsAppliedThenEchoed)
{
    EXPECT_EQ(Reply(QUEUE_STATUS_DIRECT_WRITE, kWrite16), Echo(kWrite16));
    // The echo alone would not prove that the write was carried out, so the call is counted as
    // well.
    EXPECT_EQ(g_directWrites, 1);
}

TEST_F(ModbusTxReplyTest, MappingUpdatePausesNormalReplies)
{
    // The pending item gets the busy answer itself, raises the proceed flag that the mapping
    // module waits for, and marks the state. Until the complete item arrives, even fresh data is
    // answered busy; after it, the read gives its 9 + 6 = 15 bytes again.
    EXPECT_EQ(Reply(QUEUE_STATUS_MB_MAP_UPDATE_PENDING, kRead), mbtest::ExpectedException(kRead, 0x06));
    EXPECT_EQ(GetModbusMappingProceedFlag(), 1u);
    EXPECT_EQ(state_.mapUpdateInProgress, 1u);
    EXPECT_EQ(Reply(QUEUE_STATUS_DATA_FRESH, kRead), mbtest::ExpectedException(kRead, 0x06));
    EXPECT_TRUE(Reply(QUEUE_STATUS_MB_MAP_UPDATE_COMPLETE, {}).empty());
    EXPECT_EQ(Reply(QUEUE_STATUS_DATA_FRESH, kRead).size(), 15u);
    // The mapping module's own pause item carries no request.
    EXPECT_TRUE(Reply(QUEUE_STATUS_MB_MAP_UPDATE_PENDING, {}).empty());
}

TEST_F(ModbusTxReplyTest, PoolFullWithoutARequestSendsNothing)
{
    // Both statuses normally give a busy exception, but its transaction number, unit and function
    // are taken from the request. With no request there is nobody to address.
    EXPECT_TRUE(Reply(QUEUE_STATUS_POOL_FULL, {}).empty());
    EXPECT_TRUE(Reply(QUEUE_STATUS_DATA_STALE, {}).empty());
}

uint32_t Reserved(PoolId pool)
{
    PoolStatistics s{};
    PoolMgrGetStatistics(pool, &s);
    return s.currentlyReserved;
}

TEST(ModbusTxItems, EveryItemGivesItsBuffersBack)
{
    PoolMgrCreateMbRequestPool(4);
    PoolMgrCreateWiHartRequestPool(4);
    PoolMgrCreateWiHartResponsePool(4);
    for (QueueStatus status : {QUEUE_WIHART_TIMEOUT, QUEUE_WIHART_SUCCESS, QUEUE_STATUS_DATA_STALE, QUEUE_BUMP_PRIORITY}) {
        // Both buffers are reserved before the first pass, and each pass uses up one. The item
        // holds only an untyped pointer, so the release has to find out whether it belongs to the
        // request or the response pool.
        for (void* data : {PoolMgrReserveWiHartRequestItem(), PoolMgrReserveWiHartResponseItem()}) {
            auto* request = static_cast<ModbusRequest*>(PoolMgrReserveMbRequestItem());
            ASSERT_NE(request, nullptr);
            // A complete write frame is needed because the success status builds its echo from it.
            std::memcpy(request->frame, kWrite6.data(), kWrite6.size());
            QueueItem item;
            QueueItemInit(&item, QUEUE_CLIENT_MODBUS, 9, 4, status, request, data, 6, nullptr);
            ModbusTxState state;
            ProcessModbusTxItem(item, state);  // no connection 9: nothing is sent
            // The pointers are cleared on release, so the same item cannot give a buffer back
            // twice.
            EXPECT_EQ(item.clientItem, nullptr);
            EXPECT_EQ(item.wiHartData, nullptr);
        }
    }
    EXPECT_EQ(Reserved(POOL_MODBUS_REQUEST), 0u);
    EXPECT_EQ(Reserved(POOL_WIHART_REQUEST), 0u);
    EXPECT_EQ(Reserved(POOL_WIHART_RESPONSE), 0u);
}

TEST(ModbusTxItems, RefusedItemsGiveTheirRequestBack)
{
    PoolMgrCreateMbRequestPool(4);
    QueueItem item;
    QueueItemInit(&item, QUEUE_CLIENT_MODBUS, 9, 4, QUEUE_STATUS_DATA_FRESH, PoolMgrReserveMbRequestItem(), nullptr,
                  3, nullptr);
    // No ModbusTx queue exists: the post is refused.
    EXPECT_EQ(EnqueueItemToModbusTx(item), 0);
    EXPECT_EQ(Reserved(POOL_MODBUS_REQUEST), 0u);
}

}  // namespace
