// The supervisor client against the stand-in supervisor: exchanges, the
// status LEDs, the event subscription, and when the stand-in is refused.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "board/status_led.h"
#include "board/supervisor/kvb_client.h"
#include "tests/support/files.h"
#include "tests/tools/kvbsim/kvbsim_process.h"

namespace {

using kvbsimtest::LedRequest;

// The group list carries no count; the null pointer ends it.
constexpr const char* kGroups[] = {kKvbStatusGroup, nullptr};

// The simulator is only constructed here. Each test starts it when needed, and the first one
// leaves it stopped to see the client without a supervisor.
class SupervisorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(testsupport::InSandbox()); }
    kvbsimtest::KvbsimProcess sim;
};

TEST_F(SupervisorTest, WithoutTheFamilyOrTheStandInTheFamilyIsMissing)
{
    uint8_t reply[kKvbMaxReplyData];
    // Preset to 9 so that the zeros below prove the call clears both outputs even when it fails.
    uint16_t length = 9;
    uint16_t status = 9;
    const uint8_t leds[8] = {2, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(sarvi_genl_function(KVB_CMD_LEDS, sizeof leds, leds, &length, reply, &status), KVB_ERR_FAMILY);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(status, 0);
}

TEST_F(SupervisorTest, AStandInInADirectoryOthersMayWriteIsNotUsed)
{
    ASSERT_TRUE(sim.Start());
    ASSERT_EQ(chmod(kKvbStandInDir, 0777), 0);
    uint8_t reply[kKvbMaxReplyData];
    uint16_t length = 0;
    uint16_t status = 0;
    const uint8_t power[4] = {4, 0, 0, 0};
    EXPECT_EQ(sarvi_genl_function(KVB_CMD_POWER, sizeof power, power, &length, reply, &status), KVB_ERR_FAMILY);
    KvbEventSocket sock;
    int fd = -1;
    ASSERT_EQ(sarvi_genl_register_interrupt_events(&sock, &fd, kGroups), KVB_OK);
    EXPECT_EQ(sock.standInFd, -1) << "events must not come from a planted socket";
    CloseKvbEventSocket(&sock);
    // With the mode restored the same call succeeds, so the directory's permissions were the
    // reason for the refusal. The single recorded request shows that the refused call never
    // reached the simulator.
    ASSERT_EQ(chmod(kKvbStandInDir, 0700), 0);
    EXPECT_EQ(sarvi_genl_function(KVB_CMD_POWER, sizeof power, power, &length, reply, &status), KVB_OK);
    EXPECT_TRUE(sim.Requests().size() == 1);
}

TEST_F(SupervisorTest, StatusLedModesSendTheirBytes)
{
    ASSERT_TRUE(sim.Start());
    // An ff byte leaves its LED as it was: modes 2 and -1 send nothing but ff, and the simulator
    // still reports the 02 00 set by mode 0. The cases therefore depend on their order.
    const struct {
        int mode;
        const char* request;
        const char* leds;
    } cases[] = {
        {1, "request 8 00 00 ff ff ff ff ff ff", "OK 00 00"},
        {0, "request 8 02 00 ff ff ff ff ff ff", "OK 02 00"},
        {2, "request 8 ff ff ff ff ff ff ff ff", "OK 02 00"},
        {-1, "request 8 ff ff ff ff ff ff ff ff", "OK 02 00"},
    };
    size_t count = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(fnToggleStatusLED(c.mode), 0);
        ASSERT_TRUE(sim.WaitForRequests(++count));
        EXPECT_EQ(sim.Requests().back(), c.request) << "mode " << c.mode;
        EXPECT_EQ(sim.Control("leds"), c.leds) << "mode " << c.mode;
    }
}

TEST_F(SupervisorTest, FailedLedRequestsArePrintedAndStillAnswerZero)
{
    ASSERT_TRUE(sim.Start());
    // The return value is 0 in each case, so the printed line is the only sign of a failure.
    // Replies that cannot be decoded share code 1007, while a bad status or length has its own
    // text. The last case shows that earlier failures leave nothing behind.
    const struct {
        const char* mode;
        std::string printed;
    } cases[] = {
        {"reply status 5", "fnToggleStatusLED(): failed function code: 5\n"},
        {"reply length 3", "fnToggleStatusLED(): incorrect response length outlen=3\n"},
        {"reply command", "fnToggleStatusLED(): failed return code: 1007\n"},
        {"reply kind", "fnToggleStatusLED(): failed return code: 1007\n"},
        {"reply short", "fnToggleStatusLED(): failed return code: 1007\n"},
        {"reply error", "fnToggleStatusLED(): failed return code: 1007\n"},
        {"reply ok", ""},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(sim.Control(c.mode), "OK");
        testing::internal::CaptureStdout();
        EXPECT_EQ(fnToggleStatusLED(0), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.mode;
    }
}

TEST_F(SupervisorTest, ExchangeGivesTheReplyValueOrMinusOne)
{
    ASSERT_TRUE(sim.Start());
    const uint8_t power[4] = {4, 0, 0, 0};
    // 258 is 0x102 and needs two bytes, so a reader that took only the first would return 2.
    ASSERT_EQ(sim.Control("reply value 258"), "OK");
    EXPECT_EQ(KvbExchangeU32("test", KVB_CMD_POWER, sizeof power, power), 258);
    EXPECT_EQ(sim.Control("power"), "OK 4");
    ASSERT_EQ(sim.Control("reply status 5"), "OK");
    uint8_t reply[kKvbMaxReplyData];
    uint16_t length = 9;
    uint16_t status = 0;
    // At this level the exchange succeeds and the supervisor's own status comes back separately,
    // with no data. KvbExchangeU32 below turns the same reply into -1.
    EXPECT_EQ(sarvi_genl_function(KVB_CMD_POWER, sizeof power, power, &length, reply, &status), KVB_OK);
    EXPECT_EQ(status, 5);
    EXPECT_EQ(length, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(KvbExchangeU32("test", KVB_CMD_POWER, sizeof power, power), -1);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(sim.Control("reply none"), "OK");
    EXPECT_EQ(sarvi_genl_function(KVB_CMD_POWER, sizeof power, power, &length, reply, &status), KVB_ERR_RESOURCE);
    // One byte above the limit of 256. The simulator is still set to give no reply, yet the error
    // is a different one, so the size is judged before a reply is awaited.
    uint8_t tooLong[257] = {};
    EXPECT_EQ(sarvi_genl_function(KVB_CMD_4, sizeof tooLong, tooLong, &length, reply, &status), KVB_ERR_TOO_LONG);
}

TEST_F(SupervisorTest, StatusReadsTheSupervisorsBlock)
{
    ASSERT_TRUE(sim.Start());
    // The values are edge count, push time, p1, p2 and temperature, which is not the order of the
    // fields in the block.
    ASSERT_EQ(sim.Control("status 4 -1500 12000 11950 -2500"), "OK");
    KvbStatusBlock block{};
    ASSERT_EQ(KvbGetStatus(&block), 0);
    EXPECT_EQ(block.buttonEdgeCount, 4u);
    EXPECT_EQ(block.mSecButtonPush, -1500);
    EXPECT_EQ(block.p1Millivolts, 12000u);
    EXPECT_EQ(block.p2Millivolts, 11950u);
    EXPECT_EQ(block.temperature, -2500);
    ASSERT_TRUE(sim.WaitForRequests(1));
    // Only the command and the first four data bytes, the number 2 in little-endian order, are
    // compared; the rest of the request is left open.
    EXPECT_EQ(sim.Requests()[0].substr(0, 22), "request 3 02 00 00 00 ");
    // Four bytes are too few for a status block. The count of 4 from the good read must not
    // survive, or a caller could take it for current.
    ASSERT_EQ(sim.Control("reply length 4"), "OK");
    EXPECT_EQ(KvbGetStatus(&block), -1);
    EXPECT_EQ(block.buttonEdgeCount, 0u) << "a failed read clears the block";
}

TEST_F(SupervisorTest, SubscribedEventsArriveWholeAndShortOnesAreNothing)
{
    ASSERT_TRUE(sim.Start());
    KvbEventSocket sock;
    int fd = -1;
    ASSERT_EQ(sarvi_genl_register_interrupt_events(&sock, &fd, kGroups), KVB_OK);
    ASSERT_GE(fd, 0);
    // The simulator has to know the subscriber before events are sent, since "event" reaches only
    // those present and answers with their number.
    ASSERT_TRUE(sim.WaitForSubscribers(1));
    ASSERT_EQ(sim.Control("status 3 15000"), "OK");
    // Three events are queued before the first read, so the reads below must return them one at a
    // time and in order.
    ASSERT_EQ(sim.Control("event"), "OK 1");
    ASSERT_EQ(sim.Control("event-short"), "OK 1");
    ASSERT_EQ(sim.Control("event 2"), "OK 1");
    // Each read follows a poll that says a message is there.
    auto next = [&](KvbEvent* event) {
        pollfd wait{.fd = fd, .events = POLLIN, .revents = 0};
        // The limit keeps a lost event from hanging the test, and -100 sets that apart from the 0
        // a short event gives.
        if (poll(&wait, 1, 5000) != 1) return -100;
        return sarvi_genl_read_interrupt_event(&sock, event);
    };
    KvbEvent event{};
    EXPECT_GT(next(&event), 0);
    EXPECT_EQ(event.type, 1);
    EXPECT_EQ(event.status.buttonEdgeCount, 3u);
    EXPECT_EQ(event.status.mSecButtonPush, 15000);
    // Cleared so that fields of the first event cannot pass for those of a later one.
    event = {};
    EXPECT_EQ(next(&event), 0) << "a short event is nothing received";
    EXPECT_GT(next(&event), 0);
    EXPECT_EQ(event.type, 2);
    // Deregistering ends the delivery but does not replace the close; it is CloseKvbEventSocket
    // that must leave standInFd at -1.
    EXPECT_EQ(sarvi_genl_deregister_interrupt_events(&sock, kGroups), 0);
    ASSERT_TRUE(sim.WaitForSubscribers(0));
    EXPECT_EQ(sim.Control("event"), "OK 0");
    CloseKvbEventSocket(&sock);
    EXPECT_EQ(sock.standInFd, -1);
}

}  // namespace
