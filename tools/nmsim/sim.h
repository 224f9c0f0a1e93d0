// The simulated manager: log-in tokens, subscriptions, the configuration,
// the access point and its motes with their HART devices, the timed events
// they push on the stream, and the control commands tests use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/nmsim/call_log.h"
#include "tools/nmsim/config_store.h"
#include "tools/nmsim/hart_device.h"
#include "tools/nmsim/notify.h"

namespace nmsim {

class RpcServer;

// One XML-RPC argument after decoding: 's' string, 'i' int, 'b' boolean.
struct RpcArg {
    char type = 's';
    std::string s;
    int i = 0;
    bool b = false;
};

// A result: 's' string, 'i' int, 'a' array of items.
struct RpcValue {
    char type = 's';
    std::string s;
    int i = 0;
    std::vector<RpcValue> items;
};

struct RpcResult {
    int fault = 0;  // 0: value holds the result
    std::string faultText;
    RpcValue value;
};

struct SimOptions {
    uint16_t streamPort = 24112;
    int devices = 5;           // plain WirelessHART devices
    int subDevices = 2;        // behind the one adapter; 0: no adapter
    int firstJoinMs = 2000;    // after the network forms
    int joinIntervalMs = 1000; // between two motes
    int answerDelayMs = 100;   // sendRequest to its answer
    int burstMs = 10000;       // 0: no burst data
    int healthMs = 15000;      // 0: no health reports
    int rpcDelayMs = 0;        // every XML-RPC answer this late: a busy manager
};

// Largest number of motes besides the access point.
constexpr int kMaxMotes = 249;

class Sim {
public:
    Sim(const SimOptions& options, CallLog& log);
    ~Sim();
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    void AttachStream(StreamServer* stream);
    // The XML-RPC endpoint, for "rpc-connections" and "drop-rpc-connections".
    void AttachRpc(RpcServer* rpc);
    void Start();  // the timer thread
    void Stop();

    // One XML-RPC call; checks the argument types and the token, logs it.
    RpcResult Call(const std::string& method, const std::vector<RpcArg>& args);
    // One control command line; returns "OK ..." or "ERR ...".
    std::string Control(const std::string& line);
    // Filter bits of a valid notification token, or -1.
    int CheckNotificationToken(const std::string& token);
    // Calls of a method received so far.
    long CallCount(const std::string& method);
    void AddUser(const std::string& name, const std::string& password);
    // How long the endpoint holds each answer back (control "rpc-delay MS").
    int RpcDelayMs() const { return rpcDelayMs_.load(); }

    struct Mote {
        int moteId = 0;
        std::string mac;
        HartDevice device;
        int state = 0;
        uint32_t numJoins = 0;
        long long joinAtMs = -1;  // when it becomes operational; -1 not joining
        bool held = false;        // taken down by a test
        std::string pipe = "off";
    };

private:
    using Handler = RpcResult (Sim::*)(const std::vector<RpcArg>&);
    struct Method;
    static const Method* FindMethod(const std::string& name);

    RpcResult Login(const std::vector<RpcArg>& a);
    RpcResult Logout(const std::vector<RpcArg>& a);
    RpcResult Subscribe(const std::vector<RpcArg>& a);
    RpcResult Unsubscribe(const std::vector<RpcArg>& a);
    RpcResult GetConfig(const std::vector<RpcArg>& a);
    RpcResult SetConfig(const std::vector<RpcArg>& a);
    RpcResult DeleteConfig(const std::vector<RpcArg>& a);
    RpcResult Reset(const std::vector<RpcArg>& a);
    RpcResult ResetWithId(const std::vector<RpcArg>& a);
    RpcResult ActivateAdvertising(const std::vector<RpcArg>& a);
    RpcResult SendRequest(const std::vector<RpcArg>& a);
    RpcResult GetLatency(const std::vector<RpcArg>& a);
    RpcResult ExchangeNetworkId(const std::vector<RpcArg>& a);
    RpcResult ExchangeJoinKey(const std::vector<RpcArg>& a);
    RpcResult ExchangeMoteJoinKey(const std::vector<RpcArg>& a);
    RpcResult ExchangeMoteNetworkId(const std::vector<RpcArg>& a);
    RpcResult ActivateFastPipe(const std::vector<RpcArg>& a);
    RpcResult DeactivateFastPipe(const std::vector<RpcArg>& a);

    void After(long long ms, std::function<void()> action);
    void TimerLoop();
    void Tick();
    void BurstRound();
    void HealthRound();
    void SendBursts();
    void SendHealthReports();
    void ResetNetworkLocked();
    void ManagerResetLocked();
    void MoteDownLocked(Mote& mote, const char* event);
    void AddMoteLocked(DeviceRole role, uint8_t hartRevision);
    void Emit(unsigned kind, std::string element);
    uint32_t NextCallbackId();
    Mote* FindMote(const std::string& macOrId);
    std::vector<MoteInfo> Snapshot() const;
    double Seconds() const;

    SimOptions options_;
    CallLog& log_;
    StreamServer* stream_ = nullptr;
    RpcServer* rpc_ = nullptr;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool running_ = false;
    std::thread timer_;
    std::multimap<long long, std::function<void()>> timers_;

    ConfigStore config_;
    std::vector<Mote> motes_;  // [0] is the access point
    std::set<std::string> loginTokens_;
    std::map<std::string, unsigned> notifyTokens_;  // token -> filter bits
    std::map<std::string, long> callCounts_;
    uint32_t lastCallbackId_ = 0;
    int pendingNetworkId_ = -1;
    long long networkUpAtMs_ = 0;

    // Test controls.
    bool refuseLogins_ = false;
    int delayAnswersMs_ = 0;
    std::atomic<int> rpcDelayMs_{0};
    long dropAnswers_ = 0;  // < 0: all
    bool skipPacketSent_ = false;
    bool burst_ = true;
    bool health_ = true;
    struct ForcedCode {
        std::string target;  // MAC, or "all"
        int command;         // -1: any
        int code;
    };
    std::vector<ForcedCode> forcedCodes_;
    struct InjectedFault {
        int code;
        long count;  // < 0: until cleared
    };
    std::map<std::string, InjectedFault> faults_;
};

}  // namespace nmsim
