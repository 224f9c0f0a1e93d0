// The transmit side without its thread: replies queued as the receive side
// queues them, one drain of the queue, and the bytes that reach the socket.
#include "hartip/hartip_tx.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/pool.h"

namespace {

// The reply functions get a bare pointer without a size, so the buffer has the full message size
// although the header announces just its own 8 bytes.
std::vector<uint8_t> Request(uint8_t type, uint8_t id, uint16_t seq)
{
    std::vector<uint8_t> m(kHartIpMaxMessageSize, 0);
    HartIpHeader h{.Version = 1, .MessageType = type, .MessageId = id, .Status = 0, .SequenceNumber = seq, .MessageLength = 8};
    EncodeHartIpHeader(h, m.data());
    return m;
}

int g_pduCalls = 0;
// Counts its calls and leaves the reply untouched. With a result of 1 the drain sends nothing,
// which the test checks on the socket.
int TakeNothing(HartIpReply*, const HartIpSession*, QueueItem*)
{
    ++g_pduCalls;
    return 1;
}

class HartIpTxTest : public ::testing::Test {
protected:
    // The drain runs on the test's own thread, and the socket pair gives the session a real stream
    // whose far end the test can read. Both pools exist before the transmit side starts, because
    // queued items carry their buffers.
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
        ASSERT_EQ(InitHartIpSessions(nullptr), 0);
        ASSERT_EQ(PoolMgrCreateHartIpMsgPool(20), 0);
        ASSERT_EQ(PoolMgrCreateWiHartResponsePool(5), 0);
        ASSERT_EQ(InitHartIpTx(&record_), 0);
        HartIpSession s{};
        s.nSocket = pair_[0];
        s.eTransport = HARTIP_TRANSPORT_TCP;
        s.eState = SESSION_STATE_ACTIVE;
        // 59930 is 0xEA1A, the value that ends the two session-initiate replies in the golden
        // bytes.
        s.nInactivityPeriod = 65 * 922;
        handle_ = AddHartIpSession(&s);
        ASSERT_GE(handle_, 0);
        g_pduCalls = 0;
    }
    void TearDown() override
    {
        // The order matters: the transmit side goes first so that it holds no buffers when they
        // are counted, and the counts are read before the pools are destroyed.
        FreeHartIpTxThreadData();
        for (PoolId pool : {POOL_HARTIP_MSG, POOL_WIHART_RESPONSE}) {
            PoolStatistics stats{};
            PoolMgrGetStatistics(pool, &stats);
            EXPECT_EQ(stats.currentlyReserved, 0u) << "pool " << pool;
        }
        SetHartIpPduReplyHandler(nullptr);
        PoolMgrDestroyHartIpMsgPool();
        PoolMgrDestroyWiHartResponsePool();
        FreeHartIpSessions();
        close(pair_[0]);
        close(pair_[1]);
    }

    // Doesn't wait, so a missing reply gives an empty vector and not a hang. The socket is a
    // stream, so several replies may come back in one read.
    std::vector<uint8_t> ReadReply()
    {
        uint8_t buffer[300];
        const ssize_t n = recv(pair_[1], buffer, sizeof buffer, MSG_DONTWAIT);
        return n > 0 ? std::vector<uint8_t>(buffer, buffer + n) : std::vector<uint8_t>{};
    }

    int pair_[2] = {-1, -1};
    int handle_ = -1;
    ThreadData* record_ = nullptr;
};

TEST_F(HartIpTxTest, SessionRepliesInGoldenBytes)
{
    struct Case {
        const char* name;
        uint8_t requestType;
        uint8_t id;
        QueueStatus status;
        std::vector<uint8_t> expected;
    };
    // The low nibble of the request type becomes 1 for a response or 0xF for an error, and the
    // high nibble is kept, so 0x20 gives 0x21. The id and sequence number are echoed. A changed
    // timeout is still a response, with 8 in the status byte. Initiate replies have length 13: the
    // 8-byte header and five bytes, the last four being the granted period.
    const Case cases[] = {
        {"keep-alive", 0x00, 2, QUEUE_STATUS_HARTIP_SESSION_KEEPALIVE, {1, 0x01, 2, 0, 0x12, 0x34, 0, 8}},
        {"high nibble kept", 0x20, 2, QUEUE_STATUS_HARTIP_SESSION_KEEPALIVE, {1, 0x21, 2, 0, 0x12, 0x34, 0, 8}},
        {"close", 0x00, 1, QUEUE_STATUS_HARTIP_CLOSE_SESSION, {1, 0x01, 1, 0, 0x12, 0x34, 0, 8}},
        {"already established", 0x00, 0, QUEUE_STATUS_HARTIP_SESS_ALREADY_ESTABLISHED, {1, 0x0F, 0, 16, 0x12, 0x34, 0, 8}},
        {"bytes short", 0x00, 2, QUEUE_STATUS_HARTIP_DATA_BYTES_SHORT, {1, 0x0F, 2, 5, 0x12, 0x34, 0, 8}},
        {"all in use", 0x00, 0, QUEUE_STATUS_HARTIP_ALL_SESSIONS_IN_USE, {1, 0x0F, 0, 15, 0x12, 0x34, 0, 8}},
        {"initiate exact", 0x00, 0, QUEUE_STATUS_HARTIP_SESSION_INIT_EXACT_TIMEOUT,
         {1, 0x01, 0, 0, 0x12, 0x34, 0, 13, 1, 0x00, 0x00, 0xEA, 0x1A}},
        {"initiate changed", 0x00, 0, QUEUE_STATUS_HARTIP_SESSION_INIT_CHANGE_TIMEOUT,
         {1, 0x01, 0, 8, 0x12, 0x34, 0, 13, 1, 0x00, 0x00, 0xEA, 0x1A}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sending the close reply can mark the session closed, and the cases after it need an
        // active one.
        SetSessionState(handle_, SESSION_STATE_ACTIVE);
        ASSERT_EQ(QueueSessionReply(handle_, Request(c.requestType, c.id, 0x1234).data(), c.status), HARTIP_REPLY_QUEUED);
        ProcessHartIpTxQueue();
        EXPECT_EQ(ReadReply(), c.expected);
    }
}

TEST_F(HartIpTxTest, CloseReplyStillGoesOutAfterAnEarlierItem)
{
    ASSERT_EQ(QueueSessionReply(handle_, Request(0, 2, 1).data(), QUEUE_STATUS_HARTIP_SESSION_KEEPALIVE), HARTIP_REPLY_QUEUED);
    SetSessionState(handle_, SESSION_STATE_CLOSING);
    ASSERT_EQ(QueueSessionReply(handle_, Request(0, 1, 2).data(), QUEUE_STATUS_HARTIP_CLOSE_SESSION), HARTIP_REPLY_QUEUED);
    ProcessHartIpTxQueue();
    const std::vector<uint8_t> both = ReadReply();
    ASSERT_EQ(both.size(), 16u);
    // Byte 2 of a header is the message id, so index 10 is the id of the second reply. The order
    // shows that the keep-alive queued first was sent first, even though the session was already
    // closing by then.
    EXPECT_EQ(both[2], 2);
    EXPECT_EQ(both[10], 1);
    EXPECT_EQ(GetSessionState(handle_), SESSION_STATE_CLOSED);
}

TEST_F(HartIpTxTest, ItemsOfAGoneSessionAreDiscardedWithTheirBuffers)
{
    ASSERT_EQ(QueueSessionReply(handle_, Request(0, 2, 1).data(), QUEUE_STATUS_HARTIP_SESSION_KEEPALIVE), HARTIP_REPLY_QUEUED);
    // This item carries a buffer from each pool, unlike the session reply before it, so a discard
    // that released only one of them would show up in the pool counts.
    QueueItem late;
    QueueItemInit(&late, GetSessionId(handle_), pair_[0], 3, QUEUE_WIHART_SUCCESS, PoolMgrReserveHartIpMsgItem(),
                  PoolMgrReserveWiHartResponseItem(), 3, nullptr);
    ASSERT_EQ(PostToHartIpTxQueue(&late), 1);
    ClearSessionSlot(handle_);
    ProcessHartIpTxQueue();
    EXPECT_TRUE(ReadReply().empty());
    // TearDown checks that both pools are back where they started.
}

TEST_F(HartIpTxTest, PduStatusesGoThroughThePluggedHandlerAndReleaseAnswers)
{
    QueueItem item;
    QueueItemInit(&item, GetSessionId(handle_), pair_[0], 3, QUEUE_STATUS_DATA_FRESH, PoolMgrReserveHartIpMsgItem(),
                  PoolMgrReserveWiHartResponseItem(), 3, nullptr);
    ASSERT_EQ(PostToHartIpTxQueue(&item), 1);
    ProcessHartIpTxQueue();
    // Without a handler the item is dropped and its two buffers are released. That is why the next
    // item reserves new ones.
    EXPECT_EQ(g_pduCalls, 0);
    SetHartIpPduReplyHandler(TakeNothing);
    QueueItemInit(&item, GetSessionId(handle_), pair_[0], 3, QUEUE_STATUS_DATA_FRESH, PoolMgrReserveHartIpMsgItem(),
                  PoolMgrReserveWiHartResponseItem(), 3, nullptr);
    ASSERT_EQ(PostToHartIpTxQueue(&item), 1);
    item.queueStatus = static_cast<QueueStatus>(61);  // beyond the table: never to the handler
    // The first item's buffers went to the queue when it was posted. Posting them again would
    // release them twice, so this item gets its own message buffer and no answer.
    item.clientItem = PoolMgrReserveHartIpMsgItem();
    item.wiHartData = nullptr;
    ASSERT_EQ(PostToHartIpTxQueue(&item), 1);
    ProcessHartIpTxQueue();
    // Two items were drained but only the one with a known status reached the handler.
    EXPECT_EQ(g_pduCalls, 1);
    EXPECT_TRUE(ReadReply().empty());
}

TEST_F(HartIpTxTest, TemporarySessionLivesForOneReplyOnTheBorrowedSocket)
{
    // A server port and a host on loopback.
    auto bound = [](sockaddr_in* address) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        *address = sockaddr_in{};
        address->sin_family = AF_INET;
        address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof *address;
        // The port is still zero, so the system picks a free one, and getsockname then reads it
        // back into the caller's address.
        bind(fd, reinterpret_cast<sockaddr*>(address), sizeof *address);
        getsockname(fd, reinterpret_cast<sockaddr*>(address), &length);
        return fd;
    };
    sockaddr_in serverAddress, hostAddress;
    const int server = bound(&serverAddress);
    const int host = bound(&hostAddress);
    ASSERT_GE(server, 0);
    ASSERT_GE(host, 0);
    ASSERT_EQ(ReplyViaTempSession(server, &hostAddress, Request(0, 0, 9).data(), QUEUE_STATUS_HARTIP_ALL_SESSIONS_IN_USE),
              HARTIP_REPLY_QUEUED);
    int temporary = INVALID_SESSION;
    // The reply call returns only whether it was queued, so the temporary session has to be found
    // by its state.
    for (int h = 0; h < kHartIpMaxSessions; ++h)
        if (GetSessionState(h) == SESSION_STATE_TEMPORARY) temporary = h;
    ASSERT_NE(temporary, INVALID_SESSION);
    ProcessHartIpTxQueue();
    uint8_t buffer[64];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ASSERT_EQ(recvfrom(host, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength), 8);
    EXPECT_EQ(from.sin_port, serverAddress.sin_port) << "sent from the server port";
    EXPECT_EQ(buffer[1], 0x0F);
    EXPECT_EQ(buffer[3], 15);
    // The slot is free again after its one reply. The server socket was merely borrowed and stays
    // open, so the test closes it itself.
    EXPECT_EQ(GetSessionState(temporary), SESSION_STATE_NONE);
    close(server);
    close(host);
}

TEST_F(HartIpTxTest, APeerThatStopsReadingDoesNotBlockTheSender)
{
    // The peer never reads: every drain must still return (a blocking send
    // would hang here), and replies that no longer fit are dropped.
    constexpr int kReplies = 5000;
    for (int i = 0; i < kReplies; ++i) {
        ASSERT_EQ(QueueSessionReply(handle_, Request(0, 2, static_cast<uint16_t>(i)).data(), QUEUE_STATUS_HARTIP_SESSION_KEEPALIVE),
                  HARTIP_REPLY_QUEUED);
        // Draining after each reply keeps at most one buffer in use, so the pool of 20 isn't what
        // limits the test; the socket is.
        ProcessHartIpTxQueue();
    }
    size_t received = 0;
    for (std::vector<uint8_t> r = ReadReply(); !r.empty(); r = ReadReply()) received += r.size();
    EXPECT_GT(received, 0u);
    // The system charges each small send for its bookkeeping as well as its 8 bytes, so the socket
    // buffer fills long before 40000 bytes of payload.
    EXPECT_LT(received, size_t{kReplies} * 8);
    // Checked on the total, because a 300-byte read can end in the middle of a reply. A remainder
    // would mean that a reply had been sent in part, after which the host could no longer find the
    // message boundaries.
    EXPECT_EQ(received % 8, 0u) << "whole replies only";
}

}  // namespace
