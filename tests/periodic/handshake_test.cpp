// Device handshaking with the real database and the real WiHart queues: a
// table of device type x step -> the command posted at LOW or the step
// advanced, then the sub-device records, the refresh and the Tx stack
// time-out callback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/pool.h"
#include "devicedb/cmddata.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "hartcmd/hart_rx_cmd.h"
#include "periodic/periodic.h"
#include "wihart/wihart_queues.h"

namespace {

// Seeds a device record with a type, a handshake step and some history, runs HandleDeviceInit, and
// compares what came out of the LOW queue and which step the record holds afterwards. The fixture
// gives each test its own database and queues, so a command found there was posted by that test's
// calls. The refresh tests share the fixture but call RefreshOperationalDeviceData. The two
// time-out tests need neither: they reserve pool buffers, hand them to OnTxStackTimeout and check
// that nothing stays reserved.
constexpr const char* kApMac = "00-1B-1E-F9-00-00-00-01";
constexpr const char* kDeviceMac = "00-1B-1E-F9-00-00-00-02";
// The kDef numbers select the field that WriteDeviceDefinitionField writes, so they have to agree
// with the database's own numbering; a wrong one would change some other field.
constexpr int kDefStep = 1;
constexpr int kDefType = 11;
constexpr int kDefBurstMessage = 3;
constexpr int kDefNumSubDevices = 20;
constexpr int kDefNumSubDevicesLastJoin = 27;
constexpr int kDefHasSubDevices = 28;
constexpr int kDefNoBatteryLifePoll = 31;

class Handshake : public ::testing::Test {
protected:
    // The access point goes in first and takes index 0, so the device under test gets an index
    // above 0.
    void SetUp() override
    {
        ASSERT_EQ(InitializeDatabase(), 0);
        ASSERT_EQ(InitWiHartTxQueues(&txRecord), 0);
        ASSERT_EQ(WriteNewDeviceRecordEntry(1, kApMac), 0);
        idx = WriteNewDeviceRecordEntry(2, kDeviceMac);
        ASSERT_GT(idx, 0);
        SetDeviceConnectionStatus(idx, 0);
    }
    void TearDown() override
    {
        DestroyWiHartTxQueues(&txRecord);
        ShutdownDatabase();
    }
    // The commands waiting at LOW, oldest first (taken out).
    static std::vector<int> Posted()
    {
        // Reading takes the items out, so a second call returns just what was posted since the
        // first. The burst test relies on that to see a single 105 per pass.
        std::vector<int> out;
        QueueItem item;
        while (QueueDequeue(GetWiHartTxLowQueue(), &item) == 1) {
            EXPECT_EQ(item.clientId, QUEUE_CLIENT_PERIODIC);
            EXPECT_EQ(item.queueStatus, QUEUE_STATUS_UNKNOWN);
            out.push_back(item.hartCmd);
        }
        return out;
    }
    DeviceDefinitionRecord Def() const
    {
        DeviceDefinitionRecord def{};
        EXPECT_EQ(ReadDeviceDefinition(idx, &def), 0);
        return def;
    }
    // Stores an answer to command 0 as if the device had sent it. The revision sits in data byte
    // 4, so a ByteCount of 3 ends before it although the buffer holds it.
    void StoreCmd0(uint8_t revision, uint8_t bytes)
    {
        HartMessage m{};
        m.cmd = 0;
        m.ByteCount = bytes;
        m.uHartResponseData[0] = 254;
        m.uHartResponseData[4] = revision;
        ASSERT_EQ(WriteDeviceDataRecord(idx, HART_IDX_CMD0000_RSP, m, 1), 0);
    }
    ThreadData* txRecord = nullptr;
    int idx = -1;
};

enum class Prep { None, SubDeviceMarked, HasTwoSubDevices, Hart5, Hart7, ShortCmd0, Burst2, Burst4 };

// In the rows that expect a command, stepAfter equals step: posting does not advance the
// handshake. Rows that post nothing move on, except the sub-device still waiting for its marker
// and the device whose burst messages are all read.
struct StepCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    uint32_t type;
    uint32_t step;
    Prep prep;
    std::vector<int> posted;
    uint32_t stepAfter;
};

class StepTable : public Handshake, public ::testing::WithParamInterface<StepCase> {};

TEST_P(StepTable, OneStep)
{
    const StepCase& c = GetParam();
    WriteDeviceDefinitionField(idx, kDefType, c.type);
    switch (c.prep) {
    case Prep::SubDeviceMarked: SetCmdMarker(idx, HART_IDX_CMD0077_REQ); break;
    case Prep::HasTwoSubDevices:
        WriteDeviceDefinitionField(idx, kDefHasSubDevices, static_cast<uint32_t>(1));
        WriteDeviceDefinitionField(idx, kDefNumSubDevices, static_cast<uint32_t>(2));
        break;
    case Prep::Hart5: StoreCmd0(5, 20); break;
    case Prep::Hart7: StoreCmd0(7, 20); break;
    case Prep::ShortCmd0: StoreCmd0(7, 3); break;
    case Prep::Burst2: WriteDeviceDefinitionField(idx, kDefBurstMessage, static_cast<uint32_t>(2)); break;
    case Prep::Burst4: WriteDeviceDefinitionField(idx, kDefBurstMessage, static_cast<uint32_t>(4)); break;
    case Prep::None: break;
    }
    WriteDeviceDefinitionField(idx, kDefStep, c.step);
    HandleDeviceInit(idx);
    EXPECT_EQ(Posted(), c.posted);
    EXPECT_EQ(Def().nHandshakingStep, c.stepAfter);
}

// At step 6 the stored answer to command 0 decides. Revision 7 in 20 bytes posts 20 and stays at
// 6; revision 5 posts nothing and goes to 7; revision 7 with a byte count of 3 goes to 7 as well.
// One call can also pass over a step: an adapter without sub-devices goes from 4 straight to 6.
INSTANTIATE_TEST_SUITE_P(
    Table, StepTable,
    ::testing::Values(
        StepCase{"Cmd0", 7, 0, Prep::None, {0}, 0},
        StepCase{"Cmd74", 7, 1, Prep::None, {74}, 1},
        // Type 8 takes the short path: no 74, no sub-devices, no 84, no 105.
        StepCase{"Type8SkipsCmd74", 8, 1, Prep::None, {}, 2},
        StepCase{"SubDeviceWithoutMarkerWaits", 9, 1, Prep::None, {}, 1},
        StepCase{"SubDeviceWithMarkerSteps", 9, 1, Prep::SubDeviceMarked, {}, 2},
        StepCase{"SubDeviceRecordsThenCmd84", 7, 2, Prep::None, {}, 3},
        StepCase{"Cmd84Device", 7, 3, Prep::None, {84}, 3},
        StepCase{"Type8SkipsCmd84", 8, 3, Prep::None, {}, 4},
        StepCase{"AdapterWithoutSubDevicesSkipsFinalize", 7, 4, Prep::None, {}, 6},
        StepCase{"Cmd84ForTheSubDevices", 7, 4, Prep::HasTwoSubDevices, {84}, 4},
        StepCase{"Type8SkipsCmd84SubDevices", 8, 4, Prep::None, {}, 5},
        StepCase{"FinalizeGoesOnToCmd20", 7, 5, Prep::None, {}, 6},
        StepCase{"Hart5SkipsCmd20", 7, 6, Prep::Hart5, {}, 7},
        StepCase{"Hart7AsksCmd20", 7, 6, Prep::Hart7, {20}, 6},
        StepCase{"ShortCmd0AnswerSkipsCmd20", 7, 6, Prep::ShortCmd0, {}, 7},
        StepCase{"Cmd7", 7, 7, Prep::None, {7}, 7},
        StepCase{"Cmd13", 8, 8, Prep::None, {13}, 8},
        StepCase{"Cmd105ForTheNextBurstMessage", 7, 9, Prep::Burst2, {105}, 9},
        StepCase{"AllBurstMessagesRead", 7, 9, Prep::Burst4, {}, 9},
        StepCase{"Type8SkipsCmd105", 8, 9, Prep::None, {}, 10}),
    [](const auto& info) { return std::string(info.param.name); });

// With two sub-devices the first request must name number 2. The index is a 16-bit number, high
// byte first, so the request data is 0, then 2.
TEST_F(Handshake, Cmd84IsAskedFromTheLastSubDeviceDown)
{
    WriteDeviceDefinitionField(idx, kDefHasSubDevices, static_cast<uint32_t>(1));
    WriteDeviceDefinitionField(idx, kDefNumSubDevices, static_cast<uint32_t>(2));
    WriteDeviceDefinitionField(idx, kDefStep, static_cast<uint32_t>(DEVICE_INIT_CMD_84_SUB_DEVICES));
    HandleDeviceInit(idx);
    uint8_t request[64] = {};
    ASSERT_EQ(ReadDeviceCmdData(idx, HART_IDX_CMD0084_REQ, request, sizeof request), 0);
    EXPECT_EQ(request[0], 0);
    EXPECT_EQ(request[1], 2);
    EXPECT_EQ(IsRequestMarkerSet(idx, HART_IDX_CMD0084_REQ), 1);
}

// No device answers here, so the loop sets the message number itself before each call. At 4 no
// message is left and three calls finish the handshake: the first posts nothing and ends with
// bursting state 1 and message number 5, the second advances the step to complete, the third ends
// with processing state 1.
TEST_F(Handshake, BurstMessagesAreAskedInTurnThenTheDeviceCompletes)
{
    WriteDeviceDefinitionField(idx, kDefStep, static_cast<uint32_t>(DEVICE_INIT_CMD_105));
    for (uint32_t message = 0; message <= 3; ++message) {
        WriteDeviceDefinitionField(idx, kDefBurstMessage, message);  // what the parser does
        HandleDeviceInit(idx);
        EXPECT_EQ(Posted(), std::vector<int>{105});
        uint8_t request[64] = {};
        ASSERT_EQ(ReadDeviceCmdData(idx, HART_IDX_CMD0105_REQ, request, sizeof request), 0);
        // The first request byte carries the message number, so this shows which message was
        // asked, not just that some 105 went out.
        EXPECT_EQ(request[0], message);
    }
    WriteDeviceDefinitionField(idx, kDefBurstMessage, static_cast<uint32_t>(4));
    HandleDeviceInit(idx);
    EXPECT_EQ(Posted(), std::vector<int>{});
    EXPECT_EQ(Def().nBurstingState, 1u);
    EXPECT_EQ(Def().nBurstMessage, 5u);
    HandleDeviceInit(idx);
    EXPECT_EQ(Def().nHandshakingStep, static_cast<uint32_t>(DEVICE_INIT_COMPLETE));
    HandleDeviceInit(idx);
    EXPECT_EQ(Def().nProcessingState, 1u);
}

// The access point and the device hold two records and the sub-devices add two, so the next free
// index is 4. Running the step again has to leave it at 4; a second set would make it 6.
TEST_F(Handshake, TwoSubDeviceRecordsAreCreatedOnce)
{
    WriteDeviceDefinitionField(idx, kDefNumSubDevicesLastJoin, static_cast<uint32_t>(2));
    WriteDeviceDefinitionField(idx, kDefStep, static_cast<uint32_t>(DEVICE_INIT_SUB_DEVICES));
    HandleDeviceInit(idx);
    int sub1 = -1;
    int sub2 = -1;
    EXPECT_EQ(GetFileIndexByMacAndSubDeviceIndex(kDeviceMac, 1, &sub1), 0);
    EXPECT_EQ(GetFileIndexByMacAndSubDeviceIndex(kDeviceMac, 2, &sub2), 0);
    EXPECT_EQ(Def().nHandshakingStep, static_cast<uint32_t>(DEVICE_INIT_CMD_84_DEVICE));
    WriteDeviceDefinitionField(idx, kDefStep, static_cast<uint32_t>(DEVICE_INIT_SUB_DEVICES));
    HandleDeviceInit(idx);
    EXPECT_EQ(ReturnNextAvailableFileIndex(), 4) << "no second set of records";
}

// 4000000000 fits an unsigned 32-bit field but not a signed 32-bit int. The creation must end when
// no index is free, long before the count is reached, and the handshake still goes on to the next
// step.
TEST_F(Handshake, AHugeSubDeviceCountStopsWhenTheDatabaseIsFull)
{
    WriteDeviceDefinitionField(idx, kDefNumSubDevicesLastJoin, static_cast<uint32_t>(4000000000u));
    WriteDeviceDefinitionField(idx, kDefStep, static_cast<uint32_t>(DEVICE_INIT_SUB_DEVICES));
    HandleDeviceInit(idx);
    EXPECT_EQ(ReturnNextAvailableFileIndex(), -1);
    EXPECT_EQ(Def().nHandshakingStep, static_cast<uint32_t>(DEVICE_INIT_CMD_84_DEVICE));
}

struct RefreshCase {
    const char* name;
    uint32_t type;
    uint32_t noBatteryLifePoll;
    int code778;
    std::vector<int> posted;
};

class RefreshTable : public Handshake, public ::testing::WithParamInterface<RefreshCase> {};

// The fixture stores no answers, so commands 3 and 778 both start out stale. The table shows what
// holds 778 back: response code 64, the no-poll field at 1, or type 9. The lists are compared in
// order, so 3 has to be posted first.
TEST_P(RefreshTable, StaleAnswersAreAskedAgain)
{
    const RefreshCase& c = GetParam();
    WriteDeviceDefinitionField(idx, kDefType, c.type);
    WriteDeviceDefinitionField(idx, kDefNoBatteryLifePoll, c.noBatteryLifePoll);
    if (c.code778 != 0) WriteDeviceCmdResponseCode(idx, 778, static_cast<uint8_t>(c.code778));
    RefreshOperationalDeviceData(idx);
    EXPECT_EQ(Posted(), c.posted);
}

INSTANTIATE_TEST_SUITE_P(Table, RefreshTable,
                         ::testing::Values(RefreshCase{"Both", 7, 0, 0, {3, 778}},
                                           RefreshCase{"BatteryLifeNotImplemented", 7, 0, 64, {3}},
                                           RefreshCase{"NoBatteryLifePoll", 7, 1, 0, {3}},
                                           RefreshCase{"SubDevice", 9, 0, 0, {3}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The two commands are held back for different reasons: 3 has an answer that was just stored, 778
// has none but its request is still under way.
TEST_F(Handshake, FreshAndPendingAnswersAreNotAskedAgain)
{
    HartMessage m{};
    m.cmd = 3;
    m.ByteCount = 10;
    ASSERT_EQ(WriteDeviceDataRecord(idx, GetResponseCmdIdx(3), m, 1), 0);
    SetRequestPending(idx, GetResponseCmdIdx(778));
    RefreshOperationalDeviceData(idx);
    EXPECT_EQ(Posted(), std::vector<int>{});
}

// ---- Tx stack time-outs ------------------------------------------------------

QueueStatus g_delivered = QUEUE_STATUS_UNKNOWN;
int g_deliveries = 0;

// With the report flag the Modbus client gets one completion with the time-out status. The WiHart
// request data goes back to its pool as well, so the reserved count falls from 1 to 0.
TEST(OnTxStackTimeout, ARequesterThatAskedForItHearsOfTheTimeOut)
{
    ASSERT_EQ(PoolMgrCreateWiHartRequestPool(4), 0);
    RegisterCompletionPost(COMPLETION_QUEUE_MODBUS_TX, [](const QueueItem* item) {
        g_delivered = item->queueStatus;
        ++g_deliveries;
        return 1;
    });
    TxStackItem item{};
    item.clientId = QUEUE_CLIENT_MODBUS;
    item.flags = QUEUE_FLAG_REPORT_TIMEOUT;
    item.hartCmd = 3;
    item.wiHartData = PoolMgrReserveWiHartRequestItem();
    ASSERT_NE(item.wiHartData, nullptr);
    EXPECT_EQ(OnTxStackTimeout(&item), 0);
    EXPECT_EQ(g_deliveries, 1);
    EXPECT_EQ(g_delivered, QUEUE_WIHART_TIMEOUT);
    PoolStatistics stats{};
    ASSERT_EQ(PoolMgrGetStatistics(POOL_WIHART_REQUEST, &stats), 1);
    EXPECT_EQ(stats.currentlyReserved, 0u) << "the request data went back";
}

// Without the report flag no completion is expected, so the callback has to give back both buffers
// itself, each to its own pool. One left out would cost that pool an item per time-out.
TEST(OnTxStackTimeout, OtherwiseTheRequestersBufferGoesBackToItsPool)
{
    ASSERT_EQ(PoolMgrCreateMbRequestPool(4), 0);
    ASSERT_EQ(PoolMgrCreateWiHartRequestPool(4), 0);
    TxStackItem item{};
    item.clientId = QUEUE_CLIENT_MODBUS;
    item.clientItem = PoolMgrReserveMbRequestItem();
    item.wiHartData = PoolMgrReserveWiHartRequestItem();
    ASSERT_NE(item.clientItem, nullptr);
    EXPECT_EQ(OnTxStackTimeout(&item), 0);
    PoolStatistics mb{};
    PoolStatistics request{};
    ASSERT_EQ(PoolMgrGetStatistics(POOL_MODBUS_REQUEST, &mb), 1);
    ASSERT_EQ(PoolMgrGetStatistics(POOL_WIHART_REQUEST, &request), 1);
    EXPECT_EQ(mb.currentlyReserved, 0u);
    EXPECT_EQ(request.currentlyReserved, 0u);
}

}  // namespace
