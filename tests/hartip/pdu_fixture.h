// Shared by the token-passing PDU tests: a small device database (the
// gateway, an adapter with a sub-device, a second field device), one HART-IP
// session whose socket is one end of a socket pair, and the Tx queue drained
// on the test's own thread, so that every reply is read as the bytes a host
// would receive. Frames are written out by hand from the HART and HART-IP
// definitions.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/pool.h"
#include "devicedb/cmddata.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "hartcmd/hart_rx_cmd.h"
#include "hartip/hartip_delayed.h"
#include "hartip/hartip_pdu.h"
#include "hartip/hartip_reply.h"
#include "hartip/hartip_tx.h"
#include "tests/devicedb/dbfixture.h"

namespace pdutest {

using Bytes = std::vector<uint8_t>;

// Unique addresses as a host sends them (wire order), and as stored.
inline constexpr uint8_t kGatewayWire[5] = {0x21, 0xF0, 0x00, 0x00, 0x01};
inline constexpr uint8_t kGatewayStored[5] = {0xF0, 0x21, 0x01, 0x00, 0x00};
inline constexpr uint8_t kAdapterWire[5] = {0x26, 0x0A, 0x12, 0x34, 0x56};
inline constexpr uint8_t kAdapterStored[5] = {0x0A, 0x26, 0x56, 0x34, 0x12};
inline constexpr uint8_t kSubWire[5] = {0x1B, 0x33, 0x00, 0x00, 0x07};
inline constexpr uint8_t kSubStored[5] = {0x33, 0x1B, 0x07, 0x00, 0x00};
inline constexpr uint8_t kDeviceWire[5] = {0x26, 0x0B, 0x00, 0x00, 0x42};
inline constexpr uint8_t kDeviceStored[5] = {0x0B, 0x26, 0x42, 0x00, 0x00};

inline constexpr uint8_t kGatewayStatus = 0x00;
inline constexpr uint8_t kAdapterStatus = 0x10;
inline constexpr uint8_t kSubEmbeddedStatus = 0x20;
inline constexpr uint8_t kDeviceStatus = 0x08;

// Command 3 answer: loop current 4.0 mA, PV units 12 (kPa), PV 1.5.
inline const Bytes kCmd3Data = {0x40, 0x80, 0x00, 0x00, 0x0C, 0x3F, 0xC0, 0x00, 0x00};

inline uint8_t Xor(const Bytes& b, size_t from = 0)
{
    uint8_t x = 0;
    for (size_t i = from; i < b.size(); ++i) x ^= b[i];
    return x;
}
inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline Bytes Addr(const uint8_t (&wire)[5], bool master = true)
{
    Bytes a(wire, wire + 5);
    if (master) a[0] |= 0x80;
    return a;
}
// A long-frame STX request: delimiter 0x82, address, command, byte count,
// data; the check byte only at the outer level.
inline Bytes Frame(const Bytes& address, uint8_t command, const Bytes& data, bool outer)
{
    Bytes f = Cat({{0x82}, address, {command, static_cast<uint8_t>(data.size())}, data});
    if (outer) f.push_back(Xor(f));
    return f;
}
// Command 77 data: I/O card, channel, 5 preambles, then the embedded request.
inline Bytes Wrap(uint8_t card, uint8_t channel, const Bytes& embedded) { return Cat({{card, channel, 5}, embedded}); }
inline Bytes Cmd77(const Bytes& address, const Bytes& data, bool outer) { return Frame(address, 77, data, outer); }

// The request to a field device: gateway(77(device(command))).
inline Bytes ToDevice(const uint8_t (&wire)[5], uint8_t command, const Bytes& data = {})
{
    return Cmd77(Addr(kGatewayWire), Wrap(0, 0, Frame(Addr(wire), command, data, false)), true);
}
// gateway(77(adapter(77(sub(command))))).
inline Bytes ToSubDevice(uint8_t command, const Bytes& data = {}, uint8_t subCard = 0, uint8_t subChannel = 0)
{
    const Bytes inner = Frame(Addr(kSubWire), command, data, false);
    const Bytes adapter = Cmd77(Addr(kAdapterWire), Wrap(subCard, subChannel, inner), false);
    return Cmd77(Addr(kGatewayWire), Wrap(0, 0, adapter), true);
}

inline Bytes Header(uint8_t type, uint8_t id, uint8_t status, uint16_t sequence, size_t length)
{
    return {1, type, id, status, static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence),
            static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

inline HartMessage Answer(uint16_t command, const Bytes& data, uint8_t code = 0)
{
    HartMessage m{};
    m.cmd = command;
    m.ResponseCode = code;
    m.ByteCount = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), m.uHartResponseData);
    return m;
}

inline void AddTestRecord(int fileIdx, const uint8_t (&stored)[5], uint8_t deviceStatus)
{
    ASSERT_EQ(WriteDeviceDefinitionField(fileIdx, 22, stored), 0);
    ASSERT_EQ(WriteDeviceDefinitionField(fileIdx, 0, uint32_t{1}), 0);
    ASSERT_EQ(WriteDeviceStatusField(fileIdx, 3, uint32_t{0}), 0);
    ASSERT_EQ(WriteDeviceStatusField(fileIdx, 4, deviceStatus), 0);
}

// The gateway, an adapter with one sub-device and a second device, all
// operational, with stored command 74 and 3 answers.
inline void BuildTestDatabase(int* adapter, int* sub, int* device)
{
    ASSERT_EQ(WriteNewDeviceRecordEntry(1, dbtest::Mac(0).c_str()), kAccessPointFileIdx);
    AddTestRecord(kAccessPointFileIdx, kGatewayStored, kGatewayStatus);
    *adapter = WriteNewDeviceRecordEntry(2, dbtest::Mac(1).c_str());
    AddTestRecord(*adapter, kAdapterStored, kAdapterStatus);
    *sub = WriteNewSubDeviceRecordEntry(dbtest::Mac(1).c_str(), 1, 2);
    ASSERT_GT(*sub, 0);
    AddTestRecord(*sub, kSubStored, 0);
    ASSERT_EQ(WriteDeviceStatusField(*sub, 5, kSubEmbeddedStatus), 0);
    *device = WriteNewDeviceRecordEntry(3, dbtest::Mac(2).c_str());
    AddTestRecord(*device, kDeviceStored, kDeviceStatus);
    // I/O system capabilities: 2 cards of 4 channels (gateway), 1 card of 2 channels (adapter).
    const int32_t slot74 = HART_IDX_CMD0074_RSP;
    ASSERT_EQ(WriteDeviceDataRecord(kAccessPointFileIdx, slot74, Answer(74, {2, 4, 0, 3, 0, 0, 0, 0}), 1), 0);
    ASSERT_EQ(WriteDeviceDataRecord(*adapter, slot74, Answer(74, {1, 2, 0, 1, 0, 0, 0, 0}), 1), 0);
    for (int idx : {*adapter, *sub, *device})
        ASSERT_EQ(WriteDeviceDataRecord(idx, HART_IDX_CMD0003_RSP, Answer(3, kCmd3Data), 1), 0);
}

struct RoutedRequest {
    QueueItem item;
    Bytes request;  // the first bytes of the WiHartRequest buffer
    int priority;   // 1 high, 2 medium
};

class PduTest : public dbtest::DatabaseTest {
protected:
    static inline std::mutex routedMutex;
    static inline std::vector<RoutedRequest> routed;
    static inline bool refuseRoutes = false;
    // A routed request is kept as the WirelessHART side would keep it; the
    // test hands it back or releases it.
    static int Capture(const QueueItem* item, int priority)
    {
        if (refuseRoutes) return 0;
        std::lock_guard<std::mutex> lock(routedMutex);
        const auto* data = static_cast<const uint8_t*>(item->wiHartData);
        routed.push_back({*item, Bytes(data, data + 32), priority});
        return 1;
    }
    static int CaptureMedium(const QueueItem* item) { return Capture(item, 2); }
    static int CaptureHigh(const QueueItem* item) { return Capture(item, 1); }

    void SetUp() override
    {
        DatabaseTest::SetUp();
        PoolMgrCreateHartIpMsgPool(kPoolBuffersAtStartUp);
        PoolMgrCreateWiHartRequestPool(kPoolBuffersAtStartUp);
        PoolMgrCreateWiHartResponsePool(kPoolBuffersAtStartUp);
        BuildDatabase();
        routed.clear();
        refuseRoutes = false;
        const HartIpRoutes routes{.medium = CaptureMedium, .high = CaptureHigh};
        SetHartIpRoutes(&routes);
        SetDelayedResponseClock(dbtest::TestClock);
        ASSERT_EQ(InitDelayedResponses(), 0);
        ASSERT_EQ(InitHartIpSessions(nullptr), 0);
        ASSERT_EQ(InitHartIpTx(&txSlot), 0);
        SetHartIpPduReplyHandler(HandleHartIpPduReply);
        session = OpenSession(&peer);
        other = OpenSession(&otherPeer);
    }

    void TearDown() override
    {
        ReleaseRouted();
        FreeHartIpTxThreadData();
        SetHartIpPduReplyHandler(nullptr);
        FreeDelayedResponses();
        uint16_t ids[kHartIpMaxSessions];
        CloseAllHartIpSessions(ids, kHartIpMaxSessions);
        FreeHartIpSessions();
        close(peer);
        close(otherPeer);
        SetHartIpRoutes(nullptr);
        SetDelayedResponseClock(nullptr);
        for (PoolId pool : {POOL_HARTIP_MSG, POOL_WIHART_REQUEST, POOL_WIHART_RESPONSE}) {
            PoolStatistics stats{};
            PoolMgrGetStatistics(pool, &stats);
            EXPECT_EQ(stats.currentlyReserved, 0u) << "pool " << pool << " back where it started";
        }
        PoolMgrDestroyHartIpMsgPool();
        PoolMgrDestroyWiHartRequestPool();
        PoolMgrDestroyWiHartResponsePool();
        DatabaseTest::TearDown();
    }

    static void ReleaseRouted()
    {
        std::lock_guard<std::mutex> lock(routedMutex);
        for (RoutedRequest& r : routed) {
            PoolMgrFreeWiHartRequestItem(&r.item.wiHartData);
            PoolMgrFreeHartIpMsgItem(&r.item.clientItem);
        }
        routed.clear();
    }

    HartIpSession OpenSession(int* peerEnd)
    {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        HartIpSession record{};
        record.nSocket = pair[0];
        record.eTransport = HARTIP_TRANSPORT_TCP;
        record.eState = SESSION_STATE_ACTIVE;
        record.nInactivityPeriod = 60000;
        const int handle = AddHartIpSession(&record);
        EXPECT_NE(handle, INVALID_SESSION);
        HartIpSession copy{};
        GetSessionCopy(handle, &copy);
        *peerEnd = pair[1];
        return copy;
    }

    void BuildDatabase() { BuildTestDatabase(&adapter, &sub, &device); }

    // Ages every stored answer past the stale-data time.
    static void MakeStale() { dbtest::g_nowMs += GetStaleDataTimeoutMs() + 1; }

    // Sends the PDU as a token-passing message of the session and returns the
    // reply bytes it gets, if any.
    Bytes Send(const Bytes& pdu, const HartIpSession& s, int peerEnd, uint16_t sequence = 7)
    {
        Bytes message = Cat({Header(0, 3, 0, sequence, 8 + pdu.size()), pdu});
        message.resize(kHartIpRxBufferSize, 0);
        ReceiveTokenPassingPdu(&s, message.data(), static_cast<uint16_t>(pdu.size()));
        return Drain(peerEnd);
    }
    Bytes Send(const Bytes& pdu) { return Send(pdu, session, peer); }

    static Bytes Drain(int peerEnd)
    {
        ProcessHartIpTxQueue();
        uint8_t buffer[1024];
        const ssize_t n = recv(peerEnd, buffer, sizeof buffer, MSG_DONTWAIT);
        return n > 0 ? Bytes(buffer, buffer + n) : Bytes{};
    }

    // The reply header and PDU a host expects: response type, id 3, the
    // request's sequence number, status 0; the check byte appended.
    static Bytes Reply(const Bytes& pduWithoutCheck, uint16_t sequence = 7)
    {
        Bytes pdu = pduWithoutCheck;
        pdu.push_back(Xor(pdu));
        return Cat({Header(1, 3, 0, sequence, 8 + pdu.size()), pdu});
    }

    // Hands a routed request back the way RouteCompletedRequest does.
    void Complete(size_t index, QueueStatus status, const WiHartClientResponse* answer)
    {
        RoutedRequest r;
        {
            std::lock_guard<std::mutex> lock(routedMutex);
            r = routed.at(index);
            routed.erase(routed.begin() + static_cast<long>(index));
        }
        PoolMgrFreeWiHartRequestItem(&r.item.wiHartData);
        QueueItem done = r.item;
        done.queueStatus = status;
        if (answer != nullptr) {
            auto* buffer = static_cast<WiHartClientResponse*>(PoolMgrReserveWiHartResponseItem());
            *buffer = *answer;
            done.wiHartData = buffer;
        }
        ASSERT_EQ(PostToHartIpTxQueue(&done), 1);
        Drain(peer);
    }

    static WiHartClientResponse DeviceAnswer(const uint8_t (&wire)[5], uint8_t code, const Bytes& data)
    {
        WiHartClientResponse a{};
        a.IsNetworkDevice = 1;
        a.ResponseCode = code;
        std::memcpy(a.DeviceAddress, wire, 5);
        a.DataLength = static_cast<uint8_t>(data.size());
        std::copy(data.begin(), data.end(), a.Data);
        return a;
    }

    ThreadData* txSlot = nullptr;
    HartIpSession session{};
    HartIpSession other{};
    int peer = -1;
    int otherPeer = -1;
    int adapter = -1;
    int sub = -1;
    int device = -1;
};

}  // namespace pdutest
