// Whole HART-IP token-passing messages through the PDU code into a small
// device database: the header check, the parse, checks and command 77
// unwrapping on an exact-size copy of the body (so that any read past it is
// caught), the routing with its delayed responses, and the replies built for
// the outcome and for every response-code level.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/pool.h"
#include "devicedb/cmddata.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "hartip/hartip_delayed.h"
#include "hartip/hartip_pdu.h"
#include "hartip/hartip_reply.h"
#include "hartip/hartip_tx.h"

namespace {

int g_peer = -1;
HartIpSession g_session{};

int Refuse(const QueueItem*) { return 0; }

void AddRecord(int fileIdx, const uint8_t (&stored)[5])
{
    WriteDeviceDefinitionField(fileIdx, 22, stored);
    WriteDeviceDefinitionField(fileIdx, 0, uint32_t{1});
    WriteDeviceStatusField(fileIdx, 3, uint32_t{0});
}

HartMessage Answer74(uint8_t cards, uint8_t channels)
{
    HartMessage m{};
    m.cmd = 74;
    m.ByteCount = 8;
    m.uHartResponseData[0] = cards;
    m.uHartResponseData[1] = channels;
    return m;
}

bool SetUp()
{
    static constexpr uint8_t kGateway[5] = {0xF0, 0x21, 0x01, 0x00, 0x00};
    static constexpr uint8_t kAdapter[5] = {0x0A, 0x26, 0x56, 0x34, 0x12};
    static constexpr uint8_t kSub[5] = {0x33, 0x1B, 0x07, 0x00, 0x00};
    if (InitializeDatabase() != 0) return false;
    PoolMgrCreateHartIpMsgPool(kPoolBuffersAtStartUp);
    PoolMgrCreateWiHartRequestPool(kPoolBuffersAtStartUp);
    PoolMgrCreateWiHartResponsePool(kPoolBuffersAtStartUp);
    WriteNewDeviceRecordEntry(1, "00-1B-1E-00-00-00-00-00");
    AddRecord(kAccessPointFileIdx, kGateway);
    const int adapter = WriteNewDeviceRecordEntry(2, "00-1B-1E-00-00-00-00-01");
    AddRecord(adapter, kAdapter);
    AddRecord(WriteNewSubDeviceRecordEntry("00-1B-1E-00-00-00-00-01", 1, 2), kSub);
    WriteDeviceDataRecord(kAccessPointFileIdx, HART_IDX_CMD0074_RSP, Answer74(2, 4), 1);
    WriteDeviceDataRecord(adapter, HART_IDX_CMD0074_RSP, Answer74(1, 2), 1);
    // Routed requests are refused, so nothing piles up between runs.
    const HartIpRoutes routes{.medium = Refuse, .high = Refuse};
    SetHartIpRoutes(&routes);
    if (InitDelayedResponses() != 0 || InitHartIpSessions(nullptr) != 0) return false;
    static ThreadData* txSlot = nullptr;
    if (InitHartIpTx(&txSlot) != 0) return false;
    SetHartIpPduReplyHandler(HandleHartIpPduReply);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return false;
    HartIpSession record{};
    record.nSocket = pair[0];
    record.eTransport = HARTIP_TRANSPORT_TCP;
    record.eState = SESSION_STATE_ACTIVE;
    const int handle = AddHartIpSession(&record);
    g_peer = pair[1];
    return handle != INVALID_SESSION && GetSessionCopy(handle, &g_session) == 1;
}

void CheckReply(const HartIpReply& reply)
{
    if (reply.header.MessageLength > kHartIpMaxMessageSize) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = SetUp();
    if (!ready || size < kHartIpHeaderSize) return 0;
    const size_t length = size < kHartIpMaxMessageSize ? size : kHartIpMaxMessageSize;
    const size_t body = length - kHartIpHeaderSize;

    // The pure parse and checks on an exact-size copy of the body.
    {
        std::vector<uint8_t> exact(data + kHartIpHeaderSize, data + length);
        TokenPassingPdu pdu;
        QueueStatus status = QUEUE_STATUS_UNKNOWN;
        uint8_t level = 0;
        if (ParseTokenPassingPdu(exact.data(), exact.size(), &pdu, nullptr) == 1) {
            ValidateTokenPassingPdu(&pdu, &status);
            TokenPassingPdu unchecked = pdu;
            GetEmbeddedTokenPassingPdu(&pdu, &status, &level);
            GetEmbeddedTokenPassingPdu(&unchecked, nullptr, nullptr);
            if (level > kPduMaxLevel) __builtin_trap();
        }
        GetTargetDevicePdu(exact.data(), exact.size(), &pdu);
    }

    // The receive thread's path: the message as it stands in a session's
    // receive buffer, with MessageLength made to match as the header check demands.
    uint8_t message[kHartIpRxBufferSize] = {};
    std::memcpy(message, data, length);
    message[0] = kHartIpVersion;
    message[2] = HARTIP_MSG_ID_TOKEN_PASSING_PDU;
    message[6] = static_cast<uint8_t>(length >> 8);
    message[7] = static_cast<uint8_t>(length);
    ReceiveTokenPassingPdu(&g_session, message, static_cast<uint16_t>(body));
    ProcessHartIpTxQueue();
    uint8_t sink[1024];
    while (recv(g_peer, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }

    // Every response-code level and a data answer whose bytes come from the input.
    HartIpMsg msg{};
    std::memcpy(msg.abMessage, message, sizeof msg.abMessage);
    QueueItem item;
    QueueItemInit(&item, g_session.nSessionId, g_session.nSocket, 0, QUEUE_STATUS_UNKNOWN, &msg, nullptr, 3, nullptr);
    std::memcpy(item.uniqueId, data + 1, 5);
    for (uint8_t level = 0; level <= kPduMaxLevel; ++level) {
        msg.nRcLevel = level;
        HartIpReply reply{};
        PlaceResponseCode(0, 2, &reply, &item);
        CheckReply(reply);
    }
    WiHartClientResponse answer{};
    answer.IsNetworkDevice = data[0] & 1;
    answer.IsSubDevice = (data[0] >> 1) & 1;
    std::memcpy(answer.DeviceAddress, data + 1, 5);
    std::memcpy(answer.SubDeviceAddress, data + 3, 5);
    answer.DataLength = data[2];
    std::memcpy(answer.Data, data, length);
    HartIpReply reply{};
    reply.header.MessageLength = static_cast<uint16_t>(kHartIpHeaderSize + BuildPduResponse(&reply, &msg, &answer, 0));
    CheckReply(reply);
    DropClosedSessionDelayedResponses(&g_session.nSessionId, 1);
    return 0;
}
