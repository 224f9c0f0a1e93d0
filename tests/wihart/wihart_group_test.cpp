// End to end against the stand-in manager: the link group started as the
// service starts it, a HART-IP style requester posting requests, the answers
// coming back on the stream into the database and to the requester, and the
// group stopped and released with every buffer back in its pool.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/pool.h"
#include "devicedb/cmddata.h"
#include "devicedb/lookup.h"
#include "hartcmd/hart_rx_cmd.h"
#include "hartcmd/hart_tx_cmd.h"
#include "tests/wihart/lnm_test_support.h"
#include "tests/wihart/wihart_group_support.h"
#include "wihart/lnm_client.h"
#include "wihart/manager_requests.h"
#include "wihart/tx_stack.h"

namespace {

constexpr const char* kDeviceMac = "00-1B-1E-F9-00-00-00-02";
constexpr const char* kJoinKeyHex = "5ec0a11a5ec0a22b5ec0a33c5ec0a44d";

// One answer, copied out of the queue item so that it outlives the buffers. The response is
// meaningful only when hasResponse is set.
struct Answered {
    uint32_t clientId;
    QueueStatus status;
    int32_t hartCmd;
    WiHartClientResponse response;
    bool hasResponse;
};
// Guards g_answered, which CapturePost fills from outside the test's thread. Tests wait on
// AnsweredCount before they read the entries.
std::mutex g_mutex;
std::vector<Answered> g_answered;

// The HART-IP side's queue, as the test requester sees it.
int CapturePost(const QueueItem* item)
{
    // A local copy, because the free calls take the address of the pointers and the item is const.
    // The post takes over both buffers: the response is copied out first, then they go back, and 1
    // reports the item as accepted.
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

size_t CountOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // Moves on by one character per hit, so overlapping matches count too: "aa" occurs twice in
    // "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class WiHartGroup : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(wihartgroup::StartLinkGroup(nmsim_,
                                              {"--devices", "1", "--first-join-ms", "200", "--join-interval-ms", "50",
                                               "--answer-delay-ms", "300"},
                                              CapturePost),
                  "");
        ASSERT_TRUE(wihartgroup::WaitForDevice(kDeviceMac, &device_, &slave_))
            << "the device joined through netMoteLive";
    }
    void TearDown() override
    {
        // GoogleTest also runs TearDown after a failed SetUp, which StopLinkGroup allows for. The
        // answers are cleared after the threads have stopped, so a late one cannot slip into the
        // next test.
        const wihartgroup::PoolCounts left = wihartgroup::StopLinkGroup(nmsim_);
        EXPECT_EQ(left.hartIpMsg, 0u) << "a requester buffer was lost";
        EXPECT_EQ(left.wiHartResponse, 0u);
        EXPECT_EQ(left.wiHartRequest, 0u);
        g_answered.clear();
    }

    // Posts one request of a HART-IP session; data bytes go into the request slot.
    bool Post(uint32_t clientId, int32_t command, const std::vector<uint8_t>& data = {})
    {
        // An empty vector passes size 0, and then its data pointer is not read.
        return wihartgroup::PostHartIpRequest(clientId, slave_, kDeviceMac, command, data.data(), data.size());
    }

    nmsimtest::NmsimProcess nmsim_;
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
    ASSERT_TRUE(wihartgroup::WaitFor([] { return AnsweredCount() == 1; }));
    const Answered a = g_answered[0];
    EXPECT_EQ(a.status, QUEUE_WIHART_SUCCESS);
    ASSERT_TRUE(a.hasResponse);
    EXPECT_EQ(a.response.ResponseCode, 0);
    ASSERT_EQ(a.response.DataLength, 5) << "command 1: units and the primary variable";

    uint8_t stored[64]{};
    ASSERT_EQ(ReadDeviceCmdData(device_, fnGetHartCmdIdxByHartCmdResponse(1), stored, sizeof stored), 0);
    EXPECT_EQ(0, std::memcmp(stored, a.response.Data, 5)) << "the answer went through the database";
    // Polled rather than checked once, because the requester may have its answer before the entry
    // has left the stack.
    EXPECT_TRUE(wihartgroup::WaitFor([] { return TxStackIsEmpty() == 1; }));
    const std::vector<lnmtest::Call> sends = lnmtest::CallsOf(nmsim_, "sendRequest");
    ASSERT_EQ(sends.size(), 1u);
    ASSERT_GE(sends[0].args.size(), 6u);
    // Five bytes, 00 00 00 01 00; the 01 is the command number posted above.
    EXPECT_EQ(sends[0].args[5], "0000000100") << "lower-case hex of the frame";
}

TEST_F(WiHartGroup, IdenticalRequestOfAnotherSessionIsAnsweredWithTheSameAnswer)
{
    ASSERT_TRUE(Post(HARTIP_CLIENT_MIN + 1, 3));
    ASSERT_TRUE(Post(HARTIP_CLIENT_MIN + 2, 3));
    ASSERT_TRUE(wihartgroup::WaitFor([] { return AnsweredCount() == 2; }));
    EXPECT_EQ(lnmtest::CallsOf(nmsim_, "sendRequest").size(), 1u) << "one request on air for both";
    EXPECT_EQ(g_answered[0].status, QUEUE_WIHART_SUCCESS);
    EXPECT_EQ(g_answered[1].status, QUEUE_WIHART_SUCCESS);
    // The order of the two answers is left open, so the test asks only that they went to different
    // clients.
    EXPECT_NE(g_answered[0].clientId, g_answered[1].clientId);
    EXPECT_EQ(g_answered[0].response.DataLength, g_answered[1].response.DataLength);
    EXPECT_EQ(0, std::memcmp(g_answered[0].response.Data, g_answered[1].response.Data, g_answered[0].response.DataLength));
}

// Stand-in's clock (ms) of each sendRequest call, in order.
std::vector<long> SendTimes(const nmsimtest::NmsimProcess& nmsim)
{
    std::vector<long> times;
    std::istringstream lines(nmsim.Log());
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::istringstream parts(line);
        // Fields are separated by tabs. Shorter lines are skipped before f[2] and f[3] are read; a
        // line with 1250 in its second field and call and sendRequest after it adds 1250.
        for (std::string field; std::getline(parts, field, '\t');) f.push_back(field);
        // seq, ms, "call", method, ...
        if (f.size() >= 4 && f[2] == "call" && f[3] == "sendRequest") times.push_back(std::stol(f[1]));
    }
    return times;
}

TEST_F(WiHartGroup, AnotherRequestToTheDeviceWaitsWhileTheFirstIsNotReportedSent)
{
    // Without "netPacketSent" the first request stays unsent until its answer
    // comes, 300 ms after the call: only then may the second one go.
    ASSERT_EQ(nmsim_.Control("packet-sent off").rfind("OK", 0), 0u);
    ASSERT_TRUE(Post(HARTIP_CLIENT_MIN, 1));
    // Another client and command for the same slave is mask 50 in the Tx stack's decision table,
    // level 3, wait. Once the first is reported sent, it would be mask 58, level 4, and could go
    // at once, which is why the report is switched off above.
    ASSERT_TRUE(Post(HARTIP_CLIENT_MIN + 1, 2));
    ASSERT_TRUE(wihartgroup::WaitFor([] { return AnsweredCount() == 2; }));
    const std::vector<long> times = SendTimes(nmsim_);
    ASSERT_EQ(times.size(), 2u);
    // 50 ms below the answer delay, to leave room for timing jitter.
    EXPECT_GE(times[1] - times[0], 250) << "the second request went out while the first was unsent";
    EXPECT_EQ(g_answered[0].status, QUEUE_WIHART_SUCCESS);
    EXPECT_EQ(g_answered[1].status, QUEUE_WIHART_SUCCESS);
}

TEST_F(WiHartGroup, JoinKeyWrittenToADeviceNeverReachesTheLog)
{
    std::vector<uint8_t> key(16);
    // Two hex digits make one byte, the first being the high half: '3' and 'a' give 0x3a.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(fnChar2Hex(kJoinKeyHex[2 * i]) << 4 |
                                                                           fnChar2Hex(kJoinKeyHex[2 * i + 1]));
    ASSERT_TRUE(Post(HARTIP_CLIENT_MIN, 768, key));
    ASSERT_TRUE(wihartgroup::WaitFor([] { return AnsweredCount() == 1; }));
    // Without this, a key missing from the log would prove nothing, since the request might not
    // have been sent at all.
    ASSERT_EQ(lnmtest::CallsOf(nmsim_, "sendRequest").size(), 1u) << "the key did go to the device";
    const std::string log = lnmtest::ReadFile(lnmtest::kProgramLog);
    EXPECT_EQ(log.find(kJoinKeyHex), std::string::npos);
    EXPECT_EQ(log.find("5EC0A11A"), std::string::npos);
    // The replacement text shows that the send was logged, so the two searches above ran on a log
    // that covers it.
    EXPECT_NE(log.find("NM Request: (frame with join key not shown)"), std::string::npos) << "the send was logged";
    EXPECT_GE(CountOf(log, "NM Request:"), 1u);
}

// A manager that answers at once: the answer can come in on the stream before
// sendRequest has handed its callback id to the Tx thread. Every request must
// still complete with its own answer, round after round, on several devices.
TEST(WiHartGroupFastManager, AnswersThatOvertakeTheirSendStillCompleteTheRequest)
{
    constexpr int kDevices = 3;
    constexpr int kRounds = 15;
    nmsimtest::NmsimProcess nmsim;
    // Starts its own group instead of using the fixture, whose 300 ms answer delay would keep
    // answers from overtaking their send. Here the delay is 0.
    ASSERT_EQ(wihartgroup::StartLinkGroup(nmsim,
                                          {"--devices", std::to_string(kDevices), "--sub-devices", "0",
                                           "--first-join-ms", "200", "--join-interval-ms", "50",
                                           "--answer-delay-ms", "0", "--burst-ms", "0", "--health-ms", "0"},
                                          CapturePost),
              "");
    std::vector<std::string> macs;
    std::vector<uint8_t> slaves;
    for (int d = 0; d < kDevices; ++d) {
        char mac[32];
        std::snprintf(mac, sizeof mac, "00-1B-1E-F9-00-00-00-%02X", d + 2);
        int fileIdx = -1;
        uint8_t slave = 0;
        ASSERT_TRUE(wihartgroup::WaitForDevice(mac, &fileIdx, &slave)) << mac;
        macs.push_back(mac);
        slaves.push_back(slave);
    }
    size_t expected = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (int d = 0; d < kDevices; ++d)
            ASSERT_TRUE(wihartgroup::PostHartIpRequest(HARTIP_CLIENT_MIN + d, slaves[d], macs[d].c_str(), 1));
        // Answers pile up over the rounds: 3, 6, and so on up to 45. The wait asks for exactly
        // this number, so a lost answer fails in its own round and each round starts with the
        // previous one answered.
        expected += kDevices;
        ASSERT_TRUE(wihartgroup::WaitFor([&] { return AnsweredCount() == expected; }, std::chrono::seconds(5)))
            << "round " << round << ": " << AnsweredCount() << " of " << expected << " answered";
    }
    for (const Answered& a : g_answered) {
        EXPECT_EQ(a.status, QUEUE_WIHART_SUCCESS);
        EXPECT_EQ(a.response.DataLength, 5);
    }
    EXPECT_TRUE(wihartgroup::WaitFor([] { return TxStackIsEmpty() == 1; }));
    // Stopped here by hand, as there is no TearDown; g_answered is cleared after that, when no
    // thread can add to it.
    const wihartgroup::PoolCounts left = wihartgroup::StopLinkGroup(nmsim);
    EXPECT_EQ(left.hartIpMsg + left.wiHartResponse + left.wiHartRequest, 0u) << "buffers left";
    g_answered.clear();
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
    // The cast wraps at 256: i = 13 gives 0xFB and i = 14 gives 0x02. The varied bytes include
    // digits above 9, so the check for lower case has letters to look at.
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
    // Two digits for each byte, so the largest frame is 271 bytes long.
    EXPECT_EQ(sends[0].args[5].size(), 542u);
    EXPECT_EQ(sends[0].args[5].find_first_not_of("0123456789abcdef"), std::string::npos);

    // The reply must begin with "OK": rfind from position 0 can match only at the start.
    ASSERT_EQ(nmsim.Control("fault sendRequest 1234 1").rfind("OK", 0), 0u);
    // A marker value: neither the fault nor the oversized frame below may overwrite the caller's
    // id.
    uint32_t unchanged = 77;
    EXPECT_EQ(SendHARTRequest(1, kDeviceMac, frame.data(), 5, &unchanged, 1, XMLRPC_CLIENT_WIHART_TX), -1);
    EXPECT_EQ(unchanged, 77u);

    std::vector<uint8_t> tooLong(kMaxHartFrameLength + 1, 0);
    EXPECT_EQ(SendHARTRequest(1, kDeviceMac, tooLong.data(), static_cast<uint16_t>(tooLong.size()), &unchanged, 1,
                              XMLRPC_CLIENT_WIHART_TX),
              -1);
    // The two calls are the good send and the one that got the fault. The frame one byte over the
    // limit was refused before any call to the manager.
    EXPECT_EQ(lnmtest::CallsOf(nmsim, "sendRequest").size(), 2u) << "the long frame was not sent";
    ShutdownXmlRpcClients();
    nmsim.Stop();
}

}  // namespace
