// End to end against the stand-in manager: the link group started as the
// service starts it, a HART-IP style requester posting requests, the answers
// coming back on the stream into the database and to the requester, and the
// group stopped and released with every buffer back in its pool.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/log.h"
#include "core/pool.h"
#include "devicedb/cmddata.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "hartcmd/hart_rx_cmd.h"
#include "hartcmd/hart_tx_cmd.h"
#include "tests/wihart/lnm_test_support.h"
#include "wihart/lnm_client.h"
#include "wihart/lnm_link.h"
#include "wihart/manager_requests.h"
#include "wihart/tx_stack.h"
#include "wihart/wihart.h"
#include "wihart/wihart_queues.h"
#include "wihart/wihart_rx.h"
#include "wihart/wihart_tx.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kDeviceMac = "00-1B-1E-F9-00-00-00-02";
constexpr const char* kJoinKeyHex = "5ec0a11a5ec0a22b5ec0a33c5ec0a44d";

struct Answered {
    uint32_t clientId;
    QueueStatus status;
    int32_t hartCmd;
    WiHartClientResponse response;
    bool hasResponse;
};
std::mutex g_mutex;
std::vector<Answered> g_answered;

// The HART-IP side's queue, as the test requester sees it.
int CapturePost(const QueueItem* item)
{
    QueueItem copy = *item;
    Answered a{copy.clientId, copy.queueStatus, copy.hartCmd, {}, copy.wiHartData != nullptr};
    if (copy.wiHartData != nullptr) std::memcpy(&a.response, copy.wiHartData, sizeof a.response);
    PoolMgrFreeWiHartResponseItem(&copy.wiHartData);
    PoolMgrFreeItemBySource(&copy.clientItem, copy.clientId);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_answered.push_back(a);
    return 1;
}

size_t AnsweredCount()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_answered.size();
}

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 20s)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

uint32_t Reserved(PoolId pool)
{
    PoolStatistics stats{};
    PoolMgrGetStatistics(pool, &stats);
    return stats.currentlyReserved;
}

// Main's side of the start-up handshake for one worker.
bool BringToRun(ThreadData* record)
{
    if (!WaitFor([&] { return GetThreadStep(record) == 1; })) return false;
    RequestThreadStep(record, 2);
    if (!WaitFor([&] { return GetThreadStep(record) == 4; })) return false;
    RequestThreadState(record, THREAD_STATE_RUN);
    if (!WaitFor([&] { return GetThreadState(record) == THREAD_STATE_RUN && GetThreadStep(record) == 1; })) {
        return false;
    }
    RequestThreadStep(record, 2);
    return WaitFor([&] { return GetThreadStep(record) == 2; });
}

size_t CountOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class WiHartGroup : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(lnmtest::StartManager(nmsim_, {"--devices", "1", "--first-join-ms", "200", "--join-interval-ms",
                                                   "50", "--answer-delay-ms", "300"}));
        ASSERT_EQ(InitLNMClient(), 0);
        ASSERT_EQ(InitializeDatabase(), 0);
        ASSERT_EQ(PoolMgrCreateHartIpMsgPool(50), 0);
        ASSERT_EQ(TxStackCreate(), 0);
        ASSERT_EQ(RegisterCompletionPost(COMPLETION_QUEUE_HARTIP_TX, CapturePost), 0);
        SetWiHartTiming(WiHartTiming{.stopPauseMs = 10});
        // The link's own start-up, wired as the service wires it: it resets
        // the network, so every mote joins again where the link can see it.
        LnmLinkHooks link{};
        link.initPendingCommandTable = [] {
            InitPendingCommandTable();
            return 0;
        };
        link.resetNetwork = [](int clientId) { return ResetNetwork(clientId, 0); };
        link.getAndStoreApMoteMacAddr = [](int) { return GetAndStoreApMoteMacAddr(); };
        link.updatePendingCommandStatus = UpdatePendingCommandStatus;
        SetLnmLinkHooks(link);
        LnmLinkTiming timing;
        timing.settleMs = 10;
        timing.apPollMs = 50;
        SetLnmLinkTiming(timing);
        WiHartLinkHooks hooks{};
        hooks.initLnm = InitLNM;
        hooks.shutdownLnm = ShutdownLNM;
        hooks.raiseDnmWatchdogFlag = RaiseDnmWatchdogFlag;
        SetWiHartLinkHooks(hooks);
        ASSERT_EQ(InitWiHart(&rx_, &tx_), 0);
        started_ = true;
        // Short passes so that the handshake does not take seconds.
        SetWiHartTxWaitTimeout(20);
        SetWiHartRxWaitTimeout(20);
        ASSERT_TRUE(BringToRun(rx_));
        ASSERT_TRUE(BringToRun(tx_));
        ASSERT_TRUE(WaitFor([&] {
            int idx = -1;
            return GetMoteFileIndexByMac(kDeviceMac, &idx) == 1 && IsDeviceConnected(idx) == 1;
        })) << "the device joined through netMoteLive";
        int idx = -1;
        GetMoteFileIndexByMac(kDeviceMac, &idx);
        device_ = idx;
        slave_ = ReadSlaveIdByIndex(idx);
    }
    void TearDown() override
    {
        if (started_) {
            StopWiHartThreads();
            DestroyWiHartThreads();
        }
        TxStackDestroy();
        EXPECT_EQ(Reserved(POOL_HARTIP_MSG), 0u) << "a requester buffer was lost";
        EXPECT_EQ(Reserved(POOL_WIHART_RESPONSE), 0u);
        EXPECT_EQ(Reserved(POOL_WIHART_REQUEST), 0u);
        RegisterCompletionPost(COMPLETION_QUEUE_HARTIP_TX, nullptr);
        ShutdownDatabase();
        PoolMgrDestroyWiHartRequestPool();
        PoolMgrDestroyWiHartResponsePool();
        PoolMgrDestroyHartIpMsgPool();
        nmsim_.Stop();
        SetWiHartLinkHooks(WiHartLinkHooks{});
        SetLnmLinkHooks(LnmLinkHooks{});
        SetLnmLinkTiming(LnmLinkTiming{});
        g_answered.clear();
    }

    // Posts one request of a HART-IP session; data bytes go into the request slot.
    bool Post(uint32_t clientId, int32_t command, const std::vector<uint8_t>& data = {})
    {
        QueueItem item;
        void* request = PoolMgrReserveWiHartRequestItem();
        if (request != nullptr && !data.empty()) std::memcpy(request, data.data(), data.size());
        QueueItemInit(&item, clientId, 0, slave_, QUEUE_STATUS_UNKNOWN, PoolMgrReserveHartIpMsgItem(), request, command,
                      kDeviceMac);
        item.flags = kHartIpRequestFlags;
        if (PostToWiHartHighPriorityQueue(&item) == 1) return true;
        PoolMgrFreeWiHartRequestItem(&item.wiHartData);
        PoolMgrFreeItemBySource(&item.clientItem, item.clientId);
        return false;
    }

    nmsimtest::NmsimProcess nmsim_;
    ThreadData* rx_ = nullptr;
    ThreadData* tx_ = nullptr;
    bool started_ = false;
    int device_ = -1;
    uint8_t slave_ = 0;
};

TEST_F(WiHartGroup, GatewayRecordIsLiveOnceTheLinkIsUp)
{
    // The manager sends no join for an access point that stayed up; the
    // gateway's servers (HART-IP) must not wait for the watchdog's first check.
    EXPECT_EQ(IsDeviceOperational(kAccessPointFileIdx), 1);
    EXPECT_EQ(IsDeviceConnected(kAccessPointFileIdx), 1);
}

TEST_F(WiHartGroup, RequestReachesTheDeviceAndItsAnswerTheDatabaseAndTheRequester)
{
    ASSERT_TRUE(Post(HARTIP_CLIENT_MIN, 1));
    ASSERT_TRUE(WaitFor([] { return AnsweredCount() == 1; }));
    const Answered a = g_answered[0];
    EXPECT_EQ(a.status, QUEUE_WIHART_SUCCESS);
    ASSERT_TRUE(a.hasResponse);
    EXPECT_EQ(a.response.ResponseCode, 0);
    ASSERT_EQ(a.response.DataLength, 5) << "command 1: units and the primary variable";

    uint8_t stored[64]{};
    ASSERT_EQ(ReadDeviceCmdData(device_, fnGetHartCmdIdxByHartCmdResponse(1), stored, sizeof stored), 0);
    EXPECT_EQ(0, std::memcmp(stored, a.response.Data, 5)) << "the answer went through the database";
    EXPECT_TRUE(WaitFor([] { return TxStackIsEmpty() == 1; }));
    const std::vector<lnmtest::Call> sends = lnmtest::CallsOf(nmsim_, "sendRequest");
    ASSERT_EQ(sends.size(), 1u);
    ASSERT_GE(sends[0].args.size(), 6u);
    EXPECT_EQ(sends[0].args[5], "0000000100") << "lower-case hex of the frame";
}

TEST_F(WiHartGroup, IdenticalRequestOfAnotherSessionIsAnsweredWithTheSameAnswer)
{
    ASSERT_TRUE(Post(HARTIP_CLIENT_MIN + 1, 3));
    ASSERT_TRUE(Post(HARTIP_CLIENT_MIN + 2, 3));
    ASSERT_TRUE(WaitFor([] { return AnsweredCount() == 2; }));
    EXPECT_EQ(lnmtest::CallsOf(nmsim_, "sendRequest").size(), 1u) << "one request on air for both";
    EXPECT_EQ(g_answered[0].status, QUEUE_WIHART_SUCCESS);
    EXPECT_EQ(g_answered[1].status, QUEUE_WIHART_SUCCESS);
    EXPECT_NE(g_answered[0].clientId, g_answered[1].clientId);
    EXPECT_EQ(g_answered[0].response.DataLength, g_answered[1].response.DataLength);
    EXPECT_EQ(0, std::memcmp(g_answered[0].response.Data, g_answered[1].response.Data, g_answered[0].response.DataLength));
}

TEST_F(WiHartGroup, JoinKeyWrittenToADeviceNeverReachesTheLog)
{
    std::vector<uint8_t> key(16);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(fnChar2Hex(kJoinKeyHex[2 * i]) << 4 |
                                                                           fnChar2Hex(kJoinKeyHex[2 * i + 1]));
    ASSERT_TRUE(Post(HARTIP_CLIENT_MIN, 768, key));
    ASSERT_TRUE(WaitFor([] { return AnsweredCount() == 1; }));
    ASSERT_EQ(lnmtest::CallsOf(nmsim_, "sendRequest").size(), 1u) << "the key did go to the device";
    const std::string log = lnmtest::ReadFile(lnmtest::kProgramLog);
    EXPECT_EQ(log.find(kJoinKeyHex), std::string::npos);
    EXPECT_EQ(log.find("5EC0A11A"), std::string::npos);
    EXPECT_NE(log.find("NM Request: (frame with join key not shown)"), std::string::npos) << "the send was logged";
    EXPECT_GE(CountOf(log, "NM Request:"), 1u);
}

}  // namespace

namespace {

// The hand-over itself against the stand-in: the frame as hex text, the
// largest frame, a fault, and a frame that does not fit.
TEST(SendHARTRequest, FrameTravelsAsLowerCaseHexAndFaultsLeaveTheIdAlone)
{
    nmsimtest::NmsimProcess nmsim;
    ASSERT_TRUE(lnmtest::StartManager(nmsim, {"--devices", "1"}));
    ASSERT_EQ(InitLNMClient(), 0);
    ASSERT_TRUE(nmsim.WaitForLog("netMoteLive")) << "the device is up";

    std::vector<uint8_t> frame(kMaxHartFrameLength);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + 0xA0);
    frame[0] = frame[1] = 0;
    frame[2] = 0;
    frame[3] = 0;
    uint32_t callbackId = 0;
    ASSERT_EQ(SendHARTRequest(1, kDeviceMac, frame.data(), static_cast<uint16_t>(frame.size()), &callbackId, 1,
                              XMLRPC_CLIENT_WIHART_TX),
              0);
    EXPECT_GE(callbackId, 1u);
    const std::vector<lnmtest::Call> sends = lnmtest::CallsOf(nmsim, "sendRequest");
    ASSERT_EQ(sends.size(), 1u);
    ASSERT_GE(sends[0].args.size(), 6u);
    EXPECT_EQ(sends[0].args[5].size(), 542u);
    EXPECT_EQ(sends[0].args[5].find_first_not_of("0123456789abcdef"), std::string::npos);

    ASSERT_EQ(nmsim.Control("fault sendRequest 1234 1").rfind("OK", 0), 0u);
    uint32_t unchanged = 77;
    EXPECT_EQ(SendHARTRequest(1, kDeviceMac, frame.data(), 5, &unchanged, 1, XMLRPC_CLIENT_WIHART_TX), -1);
    EXPECT_EQ(unchanged, 77u);

    std::vector<uint8_t> tooLong(kMaxHartFrameLength + 1, 0);
    EXPECT_EQ(SendHARTRequest(1, kDeviceMac, tooLong.data(), static_cast<uint16_t>(tooLong.size()), &unchanged, 1,
                              XMLRPC_CLIENT_WIHART_TX),
              -1);
    EXPECT_EQ(lnmtest::CallsOf(nmsim, "sendRequest").size(), 2u) << "the long frame was not sent";
    ShutdownXmlRpcClients();
    nmsim.Stop();
}

}  // namespace
