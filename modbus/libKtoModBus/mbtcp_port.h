// The Modbus TCP port layer: one IPv4 listener, four client connections, MBAP
// reassembly per connection, idle and partial-frame time-outs on an
// injectable clock, and the send routine every reply goes through.
//
// A connection is named by a token (slot and generation), never by its bare
// descriptor: a late reply for a connection that has gone is refused instead
// of reaching a newer client that was given the same descriptor number. Only
// the receiving thread closes descriptors; a failed send asks it to.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/os.h"
#include "modbus/libKtoModBus/mb.h"
#include "modbus/libKtoModBus/mbframe.h"

inline constexpr uint16_t kMbDefaultTcpPort = 502;
inline constexpr int kMbMaxClients = 4;
inline constexpr int kMbListenBacklog = 2;
inline constexpr uint64_t kMbIdleTimeoutMs = 120000;
inline constexpr uint64_t kMbPartialFrameTimeoutMs = 1000;
inline constexpr uint32_t kMbSendTimeoutMs = 2000;
inline constexpr uint64_t kMbListenRetryMs = 5000;
inline constexpr uint32_t kMbPollTimeoutUs = 999999;

// The configured MODBUSPORT: 0 (or absent) means the standard port 502.
constexpr uint16_t MbResolvePort(int configured)
{
    return configured <= 0 || configured > 65535 ? kMbDefaultTcpPort : static_cast<uint16_t>(configured);
}

// Why a connection was closed; each has a counter.
enum class MbCloseReason : int {
    PEER_CLOSED,            // recv gave 0
    RECV_ERROR,             // recv failed
    BAD_LENGTH,             // MBAP length field outside 2..254
    IDLE_TIMEOUT,           // nothing received for the idle time
    PARTIAL_FRAME_TIMEOUT,  // a frame begun and not finished in time
    SEND_FAILED,            // a reply could not be sent whole in time
    NO_FREE_SLOT,           // a fifth client
    DESCRIPTOR_TOO_HIGH,    // a descriptor that select cannot watch
    RELEASED,               // closed by the stack (frame stop)
    SHUTDOWN,               // the port was shut down
    kCount,
};

struct MbTcpPortConfig {
    uint16_t port = kMbDefaultTcpPort;
    uint64_t idleTimeoutMs = kMbIdleTimeoutMs;
    uint64_t partialFrameTimeoutMs = kMbPartialFrameTimeoutMs;
    uint32_t sendTimeoutMs = kMbSendTimeoutMs;
    uint64_t listenRetryMs = kMbListenRetryMs;
    uint64_t (*now)() = GetMonotonicMs;  // monotonic milliseconds; tests drive their own
    bool tuneTcpRetries = true;          // runs "sysctl -w net.ipv4.tcp_retries2=7" once listening
};

class MbTcpPort {
public:
    // A whole frame of the connection token; the frame is valid during the call.
    using FrameHandler = void (*)(void* context, int32_t token, const uint8_t* frame, size_t length);

    MbTcpPort();
    ~MbTcpPort();
    MbTcpPort(const MbTcpPort&) = delete;
    MbTcpPort& operator=(const MbTcpPort&) = delete;

    // Takes the configuration and tries to listen; false when that failed (a
    // later Poll tries again every listenRetryMs). Receiving thread.
    bool Init(const MbTcpPortConfig& config, FrameHandler handler, void* context);
    // One pass: listener retry, select up to timeoutUs, accept, receive and
    // dispatch, then the time-outs of every connection. false while there is
    // no listener. Receiving thread.
    bool Poll(uint64_t timeoutUs);
    // Sends all of data on the connection; false when the connection is gone
    // or the send failed (the connection is then closed). Any thread.
    bool Send(int32_t token, const uint8_t* data, size_t length);
    // Closes the connection whose frame is being dispatched, if any. Receiving thread.
    void ReleaseActiveClient();
    // Closes every connection and the listener. Receiving thread, or after it stopped.
    void Shutdown();

    bool Listening() const { return listenFd_.load() >= 0; }
    int ClientCount() const { return clientCount_.load(); }
    uint32_t CloseCount(MbCloseReason reason) const;
    uint64_t Passes() const { return passes_.load(); }  // completed Poll passes

private:
    struct Slot {
        int fd = -1;                // -1 free; descriptor 0 is a valid socket
        int32_t token = 0;
        std::atomic<bool> closeRequested{false};  // set by a failed send; read without the lock
        MbCloseReason closeReason = MbCloseReason::SEND_FAILED;
        int sendsInFlight = 0;
        uint64_t idleDeadlineMs = 0;
        uint64_t frameStartMs = 0;
        MbapReassembler rx;
    };

    bool OpenListener();
    void CloseListener();
    void AcceptClient(uint64_t now);
    void ReadClient(int index, uint64_t now);
    void CheckDeadlines(uint64_t now);
    void CloseClient(int index, MbCloseReason reason);
    int32_t NextToken(int index);
    int SlotOfToken(int32_t token) const;

    MbTcpPortConfig config_{};
    FrameHandler handler_ = nullptr;
    void* context_ = nullptr;
    std::atomic<int> listenFd_{-1};
    uint64_t listenRetryAtMs_ = 0;
    int lastListenFailure_ = 0;
    uint32_t generation_ = 0;
    int32_t activeToken_ = 0;
    // Guards fd, token, closeRequested and sendsInFlight of the slots; never
    // held across select, a send or a dispatch.
    mutable OsMutex mutex_;
    Slot slots_[kMbMaxClients];
    std::atomic<int> clientCount_{0};
    std::atomic<uint64_t> passes_{0};
    std::atomic<uint32_t> closeCounts_[static_cast<int>(MbCloseReason::kCount)]{};
};

// ---- The server's one port (the stack's callbacks) --------------------------

// Listener on MbResolvePort(port) with the standard time-outs, frames to
// eMBTCPDispatchFrame. 0, or 3 when listening failed (retried by the passes).
MbErrorCode eMBTCPPortInit(uint16_t port);
// The same with a configuration of the caller's (port taken as given).
MbErrorCode eMBTCPPortInitWithConfig(const MbTcpPortConfig& config);
// One pass of the port; 1, or 0 while there is no listener.
int xMBPortTCPPool(uint32_t timeoutUs);
// Sends a whole reply to the connection socket (a token); 1 when all bytes went out.
int xMBTCPPortSendResponse(const uint8_t* buffer, uint16_t length, int32_t socket);
void vMBTCPPortStart();          // frame start callback: nothing to do
void vMBTCPPortStop();           // frame stop callback: releases the active client
void vMBTCPPortReleaseClient();
void vMBTCPPortShutdown();       // close callback: every connection and the listener
int xMBTCPPortClientCount();
uint32_t xMBTCPPortCloseCount(MbCloseReason reason);

// ---- The library's one-slot event mailbox -----------------------------------

enum MbEventType : uint32_t {
    EV_READY = 0,
    EV_FRAME_RECEIVED = 1,
    EV_FRAME_SENT = 3,
};
int xMBPortEventInit();                    // 1; the mailbox is empty
int xMBPortEventPost(MbEventType event);   // 1; replaces a pending event
int xMBPortEventTake(MbEventType* event);  // 1 with the pending event (the mailbox emptied), else 0
// 1 with the pending event (the mailbox emptied), else one port pass and 0.
int xMBPortEventGet(MbEventType* event, uint32_t timeoutUs);
void vMBPortEventClose();
