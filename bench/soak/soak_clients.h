// The soak's own clients of the service: Modbus TCP frames written by hand
// (so bad and half frames are easy) and HART-IP sessions over hipclient.
// Each counts on its side what it sent and how each request ended: answered
// or failed exactly once. A reply that comes for a request already answered
// counts as "twice", one for a request already given up as "both".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tools/hipclient/hipclient.h"

namespace soak {

struct Tally {
    std::atomic<long> sent{0};
    std::atomic<long> answered{0};
    std::atomic<long> failed{0};  // no reply: time-out or connection gone
    std::atomic<long> twice{0};   // a second reply to one request
    std::atomic<long> both{0};    // a reply to a request counted as failed
    std::atomic<long> refused{0}; // connections or sessions refused at the limit, as expected
};

inline constexpr uint16_t kModbusPort = 502;
inline constexpr uint16_t kHartIpPort = 5094;
inline constexpr uint8_t kGatewayUnit = 254;

// One Modbus TCP connection. Transaction ids count up; each request waits
// for the reply with its id.
class ModbusClient {
public:
    explicit ModbusClient(Tally& tally) : tally_(tally) {}
    ~ModbusClient() { Close(); }
    ModbusClient(const ModbusClient&) = delete;
    ModbusClient& operator=(const ModbusClient&) = delete;

    bool Connect();
    void Close();
    bool Connected() const { return fd_ >= 0; }
    // Read holding registers; true when answered (normal or exception), the
    // registers in values for a normal answer.
    bool Read(uint8_t unit, uint16_t start, uint16_t count, std::vector<uint16_t>* values = nullptr, int timeoutMs = 5000);
    // Raw bytes, not counted as a request.
    bool SendRaw(const uint8_t* bytes, size_t length);
    // True when the server closes the connection within the time.
    bool ClosedByServer(int timeoutMs);
    int Socket() const { return fd_; }

private:
    enum : int { kFrame = 0, kTimedOut = 1, kBroken = 2 };
    // One reply frame within the time.
    int ReceiveFrame(uint8_t* frame, size_t* length, int timeoutMs);

    Tally& tally_;
    int fd_ = -1;
    uint16_t nextTid_ = 1;
    std::set<uint16_t> failedTids_;
    std::set<uint16_t> answeredTids_;
};

// One HART-IP session. Each request waits for the reply with its sequence number.
class HartIpHost {
public:
    explicit HartIpHost(Tally& tally) : tally_(tally) {}
    bool Open(hipclient::Transport transport = hipclient::Transport::Tcp);  // connect and initiate
    // The initiate's reply status (0 or 8 accepted, 15 all sessions in use), -1 without reply.
    int OpenStatus() const { return openStatus_; }
    void Drop() { client_.CloseSocket(); }  // no session close message
    bool CloseSession();
    bool IsOpen() const { return client_.socket() >= 0; }
    // One token-passing PDU; true when answered, the reply in *reply.
    bool Ask(const uint8_t* pdu, size_t length, hipclient::Message* reply, int timeoutMs = 5000);
    // Repeats while the gateway runs a delayed response (each try one request).
    bool AskUntilAnswered(const uint8_t* pdu, size_t length, hipclient::Message* reply, int attempts, int pauseMs);
    // A request sent and not waited for: in flight when the session drops.
    bool SendOnly(const uint8_t* pdu, size_t length);
    bool SendRawMessage(const uint8_t* bytes, size_t length) { return client_.SendRaw(bytes, length); }
    hipclient::Client& client() { return client_; }

private:
    // Sends one PDU with the next sequence number (counted as sent; a send
    // that fails counts as failed at once).
    bool SendPdu(const uint8_t* pdu, size_t length, uint16_t* sequence);

    Tally& tally_;
    hipclient::Client client_;
    int openStatus_ = -1;
    std::set<uint16_t> failedSequences_;
    std::set<uint16_t> answeredSequences_;
};

// A device as a HART-IP host reaches it: behind command 77 of the gateway.
struct HartIpTarget {
    uint8_t address[5] = {};
    uint8_t card = 0;
    uint8_t channel = 0;
};
// The gateway's own address, by command 0 at polling address 0.
bool GatewayAddress(HartIpHost& host, uint8_t out[5]);
// The devices the gateway lists by command 84, index 1..count.
std::vector<HartIpTarget> GatewayTargets(HartIpHost& host, const uint8_t gateway[5], int count);
// Gateway command 74: devices detected (the gateway included), -1 without answer.
int DevicesDetected(HartIpHost& host, const uint8_t gateway[5]);
// The PDU of command to a target through the gateway's command 77.
size_t TargetPdu(uint8_t* out, size_t capacity, const uint8_t gateway[5], const HartIpTarget& t, uint8_t command);

}  // namespace soak
