// Whole HART-IP input through the receive side's pure code: the TCP stream
// assembly in pieces the input chooses, the header check against a session,
// the initiate period, and the session reply built for it; and the same bytes
// as one UDP datagram without a session.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/pool.h"
#include "hartip/hartip_message.h"
#include "hartip/hartip_session.h"
#include "hartip/hartip_tx.h"

namespace {

void Reply(int handle, const uint8_t* message, QueueStatus status)
{
    HartIpSession session;
    if (GetSessionCopy(handle, &session) == 0) return;
    HartIpMsg msg{};
    std::memcpy(msg.abMessage, message, sizeof msg.abMessage);
    QueueItem item;
    QueueItemInit(&item, session.nSessionId, session.nSocket, kSlaveAddressNone, status, &msg, nullptr, kHartCmdNone, nullptr);
    HartIpReply reply;
    if (BuildHartIpReply(&reply, &session, &item) == 0 && reply.header.MessageLength > kHartIpMaxMessageSize) __builtin_trap();
}

void Handle(int handle, const HartIpRxRecord& rx)
{
    // An exact-size copy: any read past the message is caught.
    std::vector<uint8_t> message(rx.abRxBuffer, rx.abRxBuffer + rx.nReceivedLength);
    message.resize(kHartIpMaxMessageSize, 0);
    HartIpHeaderCheck reason;
    if (ValidateHartIpHeader(rx.nReceivedLength, message.data(), handle, &reason) == 0) return;
    const HartIpHeader h = DecodeHartIpHeader(message.data());
    const int64_t period = GetInitiateRequestedPeriod(message.data() + kHartIpHeaderSize, rx.nReceivedLength - kHartIpHeaderSize);
    if (period >= 0) {
        const uint64_t granted = GrantInactivityPeriod(static_cast<uint64_t>(period), HARTIP_TRANSPORT_TCP, 75000);
        if (granted > 0xFFFFFFFFull || granted == 0) __builtin_trap();
        SetSessionInactivityPeriod(handle, granted);
    }
    static const QueueStatus kStatuses[] = {QUEUE_STATUS_HARTIP_SESSION_INIT_CHANGE_TIMEOUT, QUEUE_STATUS_HARTIP_CLOSE_SESSION,
                                            QUEUE_STATUS_HARTIP_SESSION_KEEPALIVE, QUEUE_STATUS_HARTIP_SESS_ALREADY_ESTABLISHED};
    Reply(handle, message.data(), kStatuses[h.MessageId & 3]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] { return InitHartIpSessions(nullptr) == 0; }();
    if (!ready || size == 0) return 0;
    HartIpSession record{};
    record.nSocket = 1000;
    record.eTransport = HARTIP_TRANSPORT_TCP;
    record.eState = SESSION_STATE_ACTIVE;
    const int handle = AddHartIpSession(&record);

    // The first byte chooses the piece size of the stream.
    const size_t piece = (data[0] & 0x3F) + 1;
    HartIpRxRecord* rx = GetSessionRxBuffer(handle);
    size_t at = 1;
    while (rx != nullptr && at < size) {
        uint8_t scratch[64];
        uint8_t* into = nullptr;
        size_t want = GetTcpRxTarget(rx, scratch, sizeof scratch, &into);
        if (want == 0) break;
        if (want > piece) want = piece;
        if (want > size - at) want = size - at;
        std::memcpy(into, data + at, want);
        at += want;
        const HartIpRxEvent e = AdvanceTcpRxRecord(rx, want);
        if (e == HARTIP_RX_EVENT_FRAMING_LOST) break;
        if (e == HARTIP_RX_EVENT_MESSAGE) {
            rx->eRxState = HARTIP_RX_HEADER;
            Handle(handle, *rx);
        }
    }

    // The same bytes as a datagram of at most 280 bytes on a server port.
    const size_t datagram = size - 1 < kHartIpMaxMessageSize ? size - 1 : kHartIpMaxMessageSize;
    std::vector<uint8_t> udp(data + 1, data + 1 + datagram);
    HartIpHeaderCheck reason;
    if (datagram >= kHartIpHeaderSize) {
        ValidateHartIpHeader(datagram, udp.data(), INVALID_SESSION, &reason);
        GetInitiateRequestedPeriod(udp.data() + kHartIpHeaderSize, datagram - kHartIpHeaderSize);
    } else {
        ValidateHartIpHeader(datagram, udp.data(), INVALID_SESSION, &reason);
    }
    ClearSessionSlot(handle);
    return 0;
}
