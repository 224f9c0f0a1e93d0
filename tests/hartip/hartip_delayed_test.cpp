// Delayed responses: retries of a device's own code 35, the 24-hour purge on
// the injected clock, a full table, sessions that end while a request is out,
// and the reply builder's limits.
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/hartip/pdu_fixture.h"
#include "wihart/wihart_queues.h"

namespace pdutest {
namespace {

// The gateway's answer while a request is still out: byte count 2 covers code 33 and the status,
// with no device level inside. Reply adds the header and the check byte.
const Bytes kAcknowledge = Cat({{0x86}, Addr(kGatewayWire), {77, 2, 33, kGatewayStatus}});

// Code 35 from the device means its own delayed response is gone, so the request has to be issued
// again. The host must not notice: the entry stays running through the retries and becomes ready
// when data arrives.
TEST_F(PduTest, DeviceDelayedResponseDeadIsRetriedAtHighPriority)
{
    MakeStale();
    Send(ToDevice(kAdapterWire, 3));
    ASSERT_EQ(routed.size(), 1u);
    const WiHartClientResponse dead = DeviceAnswer(kAdapterWire, 35, {});
    for (int attempt = 0; attempt < 3; ++attempt) {
        Complete(0, QUEUE_WIHART_SUCCESS, &dead);
        // The size stays at 1 because the completed request leaves the list and its re-send takes
        // the place, which is why index 0 can be used again in each attempt.
        ASSERT_EQ(routed.size(), 1u) << "attempt " << attempt;
        EXPECT_EQ(routed[0].priority, 1) << "re-sent at high priority";
        EXPECT_EQ(GetDelayedResponseState(kAdapterWire, 3, session.nSessionId), DR_STATE_RUNNING);
    }
    const WiHartClientResponse data = DeviceAnswer(kAdapterWire, 0, kCmd3Data);
    Complete(0, QUEUE_WIHART_SUCCESS, &data);
    EXPECT_TRUE(routed.empty());
    EXPECT_EQ(GetDelayedResponseState(kAdapterWire, 3, session.nSessionId), DR_STATE_READY);
}

// The retry limit bounds a device that keeps answering 35. Ten such answers lead to ten re-sends;
// the next one is stored as the result and handed to the host.
TEST_F(PduTest, EleventhDeadAnswerIsReportedWithTheDevicesCode)
{
    MakeStale();
    Send(ToDevice(kAdapterWire, 3));
    const WiHartClientResponse dead = DeviceAnswer(kAdapterWire, 35, {});
    for (int i = 0; i < kDelayedResponseMaxRetries; ++i) Complete(0, QUEUE_WIHART_SUCCESS, &dead);
    ASSERT_EQ(routed.size(), 1u);
    Complete(0, QUEUE_WIHART_SUCCESS, &dead);
    EXPECT_TRUE(routed.empty()) << "no eleventh re-send";
    // The device's 35 stands at the device level; the outer code is 0.
    const Bytes reply = Send(ToDevice(kAdapterWire, 3));
    // The outer count 14 is the gateway's code and status plus a 12-byte device level: card,
    // channel, delimiter, five address bytes, command, count, code and status.
    EXPECT_EQ(reply, Reply(Cat({{0x86}, Addr(kGatewayWire), {77, 14, 0, kGatewayStatus},
                                 {0x00, 0x00, 0x86}, Addr(kAdapterWire), {3, 2, 35, kAdapterStatus}})));
}

// The limit is inclusive: one millisecond before the full lifetime the entry stays, and at exactly
// the lifetime it goes. The request was not completed here, so a running entry expires as well.
TEST_F(PduTest, EntriesAreFreedTwentyFourHoursAfterCreation)
{
    MakeStale();
    Send(ToDevice(kAdapterWire, 3));
    dbtest::g_nowMs += kDelayedResponseLifetimeMs - 1;
    DelayedResponseTimeoutCheck();
    EXPECT_EQ(GetDelayedResponseCount(), 1);
    dbtest::g_nowMs += 1;
    DelayedResponseTimeoutCheck();
    EXPECT_EQ(GetDelayedResponseCount(), 0);
}

TEST_F(PduTest, FullTableAnswersBusy)
{
    static constexpr uint8_t kOther[5] = {0x26, 0x0D, 0x00, 0x00, 0x01};
    // Different command numbers make separate entries, since an entry is found by device address,
    // command and session. Equal keys would be reported as existing and the table would not fill.
    for (int i = 0; i < kDelayedResponseCapacity; ++i)
        ASSERT_EQ(CreateDelayedResponse(kOther, static_cast<uint16_t>(1000 + i), session.nSessionId), DR_CREATED);
    EXPECT_EQ(CreateDelayedResponse(kOther, 1000, other.nSessionId), DR_EXISTS_OTHER_SESSION) << "an existing entry wins over a full table";
    MakeStale();
    // Code 32 tells the host to try again later. The request must not be routed either, because
    // there would be no entry to receive its answer.
    EXPECT_EQ(Send(ToDevice(kAdapterWire, 3)), Reply(Cat({{0x86}, Addr(kGatewayWire), {77, 2, 32, kGatewayStatus}})));
    EXPECT_TRUE(routed.empty());
}

// Closing a session can't call back a request that is already out, so the entry is dropped first
// and the answer arrives later with nobody waiting for it.
TEST_F(PduTest, ClosedSessionsEntriesGoAndTheirLateAnswerIsReleased)
{
    MakeStale();
    Send(ToDevice(kAdapterWire, 3));
    const uint16_t ids[] = {session.nSessionId};
    DropClosedSessionDelayedResponses(ids, 1);
    EXPECT_EQ(GetDelayedResponseCount(), 0);
    const WiHartClientResponse data = DeviceAnswer(kAdapterWire, 0, kCmd3Data);
    Complete(0, QUEUE_WIHART_SUCCESS, &data);  // finds no entry: released (the fixture checks the pools)
    EXPECT_EQ(GetDelayedResponseCount(), 0);
}

// A removed entry leaves its request in the queue and flags it instead, so whoever takes it out
// can tell that the answer is no longer tracked.
TEST_F(PduTest, FreedEntryFlagsItsQueuedRequestToFinish)
{
    ThreadData* wihartSlot = nullptr;
    ASSERT_EQ(InitWiHartTxQueues(&wihartSlot), 0);
    // The other tests collect routed requests in a list; this one needs the real queue, because
    // the flag is set on the queued item itself.
    SetHartIpRoutes(nullptr);  // the real WiHart queues
    MakeStale();
    EXPECT_EQ(Send(ToDevice(kAdapterWire, 3)), Reply(kAcknowledge));
    ASSERT_EQ(QueueGetCount(GetWiHartTxMedQueue()), 1);
    ASSERT_EQ(RemoveDelayedResponse(kAdapterWire, 3, session.nSessionId), 1);
    QueueItem queued;
    ASSERT_EQ(QueueDequeue(GetWiHartTxMedQueue(), &queued), 1);
    EXPECT_TRUE(QueueItemHasFlags(&queued, QUEUE_FLAG_PASS_DELAYED_RESPONSE));
    // Dequeuing makes the test the owner of both buffers. They must go back to their pools before
    // the fixture compares the counts.
    PoolMgrFreeWiHartRequestItem(&queued.wiHartData);
    PoolMgrFreeHartIpMsgItem(&queued.clientItem);
    DestroyWiHartTxQueues(&wihartSlot);
}

// ---- The reply builder ---------------------------------------------------------

// The stored answer is copied out under the table's mutex: a reader that
// races answers arriving, entries removed and the purge never touches a
// freed buffer (checked under AddressSanitizer and ThreadSanitizer), and no
// buffer is lost (the fixture checks the pool counts).
TEST_F(PduTest, StoredAnswersAreCopiedSafelyWhileOtherThreadsReplaceAndRemoveThem)
{
    const uint16_t id = session.nSessionId;
    std::atomic<bool> done{false};
    std::atomic<long> copies{0};
    std::thread reader([&] {
        WiHartClientResponse copy{};
        while (!done.load()) {
            // The last argument 0 copies the answer and leaves the entry in place; the writer
            // passes 1 in its even rounds, which takes the entry out as well.
            if (GetDelayedResponseData(kAdapterWire, 3, id, &copy, 0) == 1) ++copies;
            GetDelayedResponseState(kAdapterWire, 3, id);
            DelayedResponseTimeoutCheck();
        }
    });
    // At least 2000 rounds, and on until the reader has really raced them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Ends after 2000 rounds once 100 copies have been made. If the reader gets too little time,
    // rounds go on until ten seconds have passed, so a slow machine ends in a failed check and not
    // in an endless loop.
    for (int round = 0; round < 2000 || (copies.load() < 100 && std::chrono::steady_clock::now() < deadline);
         ++round) {
        // Creation succeeds each time only if the previous round really removed its entry, by the
        // consuming read or by the explicit removal.
        ASSERT_EQ(CreateDelayedResponse(kAdapterWire, 3, id), 0) << "round " << round;
        // The second answer replaces the first while the reader may be copying it, which is the
        // moment when an old buffer could be released too early.
        for (int k = 0; k < 2; ++k) {
            void* answer = PoolMgrReserveWiHartResponseItem();
            ASSERT_NE(answer, nullptr);
            *static_cast<WiHartClientResponse*>(answer) = DeviceAnswer(kAdapterWire, 0, kCmd3Data);
            // Ownership passes to the table and the pointer is cleared, so the test must not free
            // the buffer, whether the answer was stored or not.
            AttachDelayedResponseData(kAdapterWire, 3, id, &answer, 0);
            EXPECT_EQ(answer, nullptr) << "the table takes the answer in every case";
        }
        std::this_thread::yield();
        if (round % 2 == 0) {
            WiHartClientResponse last{};
            GetDelayedResponseData(kAdapterWire, 3, id, &last, 1);
        } else {
            RemoveDelayedResponse(kAdapterWire, 3, id);
        }
    }
    done = true;
    // The reader uses the locals above by reference, so it has to finish before they go out of
    // scope and before the final counts are read.
    reader.join();
    EXPECT_EQ(GetDelayedResponseCount(), 0);
    EXPECT_GE(copies.load(), 100) << "the reader never raced the stored answers";
}

// Calls the reply builder directly with hand-made requests, so the nesting and the byte counts can
// be checked without sessions or routing taking part.
class ReplyBuilderTest : public PduTest {
protected:
    // Returns a pool buffer that the caller has to free. The message length counts the 8 header
    // bytes as well as the PDU, and level tells how deep in the nesting a response code belongs.
    HartIpMsg* Msg(const Bytes& pdu, uint8_t level)
    {
        auto* msg = static_cast<HartIpMsg*>(PoolMgrReserveHartIpMsgItem());
        const Bytes message = Cat({Header(0, 3, 0, 7, 8 + pdu.size()), pdu});
        std::copy(message.begin(), message.end(), msg->abMessage);
        msg->nRcLevel = level;
        return msg;
    }
    QueueItem Item(HartIpMsg* msg, const uint8_t (&target)[5], int32_t command)
    {
        QueueItem item;
        QueueItemInit(&item, session.nSessionId, session.nSocket, 0, QUEUE_STATUS_UNKNOWN, msg, nullptr, command, nullptr);
        std::memcpy(item.uniqueId, target, 5);
        return item;
    }
    // MessageLength covers header and body, so the body is MessageLength minus 8 bytes long.
    static Bytes Wire(const HartIpReply& reply)
    {
        Bytes out(reply.header.MessageLength);
        EncodeHartIpHeader(reply.header, out.data());
        std::copy(reply.body, reply.body + reply.header.MessageLength - 8, out.begin() + 8);
        return out;
    }
};

TEST_F(ReplyBuilderTest, LevelTwoCodeGoesToTheSubDeviceWithTheAdaptersAddress)
{
    HartIpMsg* msg = Msg(ToSubDevice(3), 2);
    QueueItem item = Item(msg, kSubWire, 3);
    HartIpReply reply{};
    const HartIpHeader request = DecodeHartIpHeader(msg->abMessage);
    // Fills in the echoed fields, such as sequence number 7, because Wire compares the header too.
    // PlaceResponseCode sets the length itself.
    BuildHartIpResponseHeader(&request, HARTIP_MSG_TYPE_RESPONSE, 0, &reply.header);
    ASSERT_EQ(PlaceResponseCode(0, 2 /* InvalidSelection */, &reply, &item), 1);
    const Bytes subLevel = Cat({{0x00, 0x00, 0x86}, Addr(kSubWire), {3, 2, 2, 0x00}});
    // Counts grow from the inside out. The sub-device level is 12 bytes, so the adapter level
    // counts 14 and is 24 bytes long, and the gateway's count becomes 26. The code 2 stands at the
    // innermost level and the outer two report 0.
    const Bytes adapterLevel = Cat({{0x00, 0x00, 0x86}, Addr(kAdapterWire), {77, static_cast<uint8_t>(2 + subLevel.size()), 0, 0}, subLevel});
    EXPECT_EQ(Wire(reply), Reply(Cat({{0x86}, Addr(kGatewayWire), {77, static_cast<uint8_t>(2 + adapterLevel.size()), 0, kGatewayStatus}, adapterLevel})));
    PoolMgrFreeHartIpMsgItem(&msg);
}

// Two codes arrive but the request has just one device level. The adapter's 7 moves to the outer
// code and the sub-device's own 0 and status fill the level; the adapter's status does not appear
// in the reply.
TEST_F(ReplyBuilderTest, SingleWrapToASubDeviceGetsOneLevelWithTheAdaptersCode)
{
    // The host addressed the sub-device directly under the gateway.
    HartIpMsg* msg = Msg(ToDevice(kSubWire, 3), 1);
    WiHartClientResponse answer = DeviceAnswer(kAdapterWire, 0x07, kCmd3Data);
    answer.DeviceStatus = kAdapterStatus;
    answer.IsSubDevice = 1;
    answer.SubDeviceResponseCode = 0;
    answer.SubDeviceStatus = kSubEmbeddedStatus;
    std::memcpy(answer.SubDeviceAddress, kSubWire, 5);
    HartIpReply reply{};
    const size_t n = BuildPduResponse(&reply, msg, &answer, 0);
    const Bytes level = Cat({{0x00, 0x00, 0x86}, Addr(kSubWire), {3, 11, 0, kSubEmbeddedStatus}, kCmd3Data});
    Bytes expected = Cat({{0x86}, Addr(kGatewayWire), {77, static_cast<uint8_t>(2 + level.size()), 0x07, kGatewayStatus}, level});
    // The last byte is the XOR of the PDU bytes before it, so it has to be computed after the
    // counts are final.
    expected.push_back(Xor(expected));
    EXPECT_EQ(Bytes(reply.body, reply.body + n), expected);
    PoolMgrFreeHartIpMsgItem(&msg);
}

// With 255 data bytes the device level is 267 bytes and the outer count would be 269, which does
// not fit its single byte. The reply shrinks to the gateway's code 23 instead of carrying a
// wrapped count.
TEST_F(ReplyBuilderTest, OuterCountAbove255BecomesCode23)
{
    // A command without a response slot, its data length-prefixed with 255 bytes.
    HartIpMsg* msg = Msg(ToDevice(kAdapterWire, 128), 1);
    WiHartClientResponse answer = DeviceAnswer(kAdapterWire, 0, {});
    answer.Data[0] = 255;
    HartIpReply reply{};
    const size_t n = BuildPduResponse(&reply, msg, &answer, 0);
    Bytes expected = Cat({{0x86}, Addr(kGatewayWire), {77, 2, 23, kGatewayStatus}});
    expected.push_back(Xor(expected));
    EXPECT_EQ(Bytes(reply.body, reply.body + n), expected);

    answer.Data[0] = 3;
    answer.Data[1] = 0xA;
    answer.Data[2] = 0xB;
    answer.Data[3] = 0xC;
    // Lies just behind the three counted bytes and must not show up in the reply. The length
    // prefix itself is left out too, so the level counts 5: code, status and A, B, C.
    answer.Data[4] = 0xD;
    const size_t m = BuildPduResponse(&reply, msg, &answer, 0);
    const Bytes level = Cat({{0x00, 0x00, 0x86}, Addr(kAdapterWire), {128, 5, 0, 0, 0xA, 0xB, 0xC}});
    expected = Cat({{0x86}, Addr(kGatewayWire), {77, static_cast<uint8_t>(2 + level.size()), 0, kGatewayStatus}, level});
    expected.push_back(Xor(expected));
    EXPECT_EQ(Bytes(reply.body, reply.body + m), expected) << "exactly the 3 bytes after the count";
    PoolMgrFreeHartIpMsgItem(&msg);
}

TEST_F(ReplyBuilderTest, ExtendedCommandNumberFollowsTheStatus)
{
    // Command byte 31 announces a 16-bit number in the data: 03 0A is 778. In the request it comes
    // straight after the count.
    const Bytes embedded = Cat({{0x82}, Addr(kAdapterWire), {31, 2, 0x03, 0x0A}});  // command 778
    HartIpMsg* msg = Msg(Cmd77(Addr(kGatewayWire), Wrap(0, 0, embedded), true), 1);
    QueueItem item = Item(msg, kAdapterWire, 778);
    HartIpReply reply{};
    // Internal code 53 goes out as 33 on the wire. The two number bytes follow code and status and
    // are counted, so the level has count 4 although it carries no data.
    ASSERT_EQ(PlaceResponseCode(0, 53 /* DelayedResponseInitiated */, &reply, &item), 1);
    const Bytes level = Cat({{0x00, 0x00, 0x86}, Addr(kAdapterWire), {31, 4, 33, 0, 0x03, 0x0A}});
    Bytes expected = Cat({{0x86}, Addr(kGatewayWire), {77, static_cast<uint8_t>(2 + level.size()), 0, kGatewayStatus}, level});
    expected.push_back(Xor(expected));
    EXPECT_EQ(Bytes(reply.body, reply.body + reply.header.MessageLength - 8), expected);
    PoolMgrFreeHartIpMsgItem(&msg);
}

}  // namespace
}  // namespace pdutest
