// The manager's configuration as <config> documents: Network, Security with
// the access control list, Users kept here; Motes, Paths and SourceRoutes
// answered from the simulated network's snapshot.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nmsim {

// Fault codes of the stand-in. 1005 is the one the gateway knows.
constexpr int kFaultInvalidArgument = 1001;
constexpr int kFaultNotFound = 1002;
constexpr int kFaultBadDocument = 1003;
constexpr int kFaultInvalidAuth = 1005;
constexpr int kFaultInjected = 1099;  // a fault a test asked for

// Mote states by index, as the gateway names them.
constexpr const char* kMoteStateNames[] = {"Idle",      "Lost",        "Negotiating1", "Negotiating2",
                                           "Connected", "Operational", "Disconnecting"};
constexpr int kMoteOperational = 5;

// One mote as the simulated network shows it.
struct MoteInfo {
    int moteId = 0;
    std::string mac;
    int state = 0;  // index into kMoteStateNames
    uint32_t numJoins = 0;
    int parentMoteId = 1;  // next hop towards the access point
    uint32_t latencyMs = 0;
    uint64_t allocatedPkPeriod = 0;  // ms
    std::string pipeStatus = "off";
    bool accessPoint = false;
};

// The outcome of a configuration call: text, or a fault.
struct ConfigResult {
    int fault = 0;  // 0: text holds the answer
    std::string text;
};

struct User {
    std::string password;
    std::string privilege;
};

class ConfigStore {
public:
    ConfigStore();

    ConfigResult Set(const std::string& document);
    ConfigResult Delete(const std::string& document);
    ConfigResult Get(const std::string& query, const std::vector<MoteInfo>& motes) const;

    // Log-in check and the users the manager knows.
    bool CheckUser(const std::string& name, const std::string& password) const;
    void AddUser(const std::string& name, const std::string& password, const std::string& privilege);
    // Whether a stored secret equals a value, so tests can check keys and
    // passwords without the stand-in ever printing them. what: "commonJoinKey",
    // "joinKey:MAC" or "password:USER".
    bool SecretEquals(const std::string& what, const std::string& value) const;

    // Network-wide state the simulation uses.
    int NetworkId() const { return networkId_; }
    void SetNetworkId(int id) { networkId_ = id; }
    void SetCommonJoinKey(const std::string& key) { commonJoinKey_ = key; }
    void SetMoteJoinKey(const std::string& mac, const std::string& key) { acl_[mac] = key; }
    bool RoutingEnabled(const std::string& mac) const;

private:
    int networkId_ = 1229;
    int maxMotes_ = 250;
    std::string bandwidthProfile_ = "P1";
    int minServicesPkPeriod_ = 400;
    int manualUSFrameSize_ = 0;
    int manualDSFrameSize_ = 0;
    std::vector<int> blacklist_ = {2480};
    std::string securityMode_ = "acceptCommonJoinKey";
    std::string commonJoinKey_;
    std::map<std::string, std::string> acl_;  // MAC -> join key
    std::map<std::string, User> users_;
    std::map<std::string, bool> routing_;     // MAC -> enableRouting, default true
};

// Replaces the contents of password, commonJoinKey and joinKey elements by
// "***", leaving every other character as it was.
std::string MaskSecretElements(const std::string& text);

// "XX-XX-XX-XX-XX-XX-XX-XX" with hex pairs.
bool IsMacText(const std::string& text);

}  // namespace nmsim
