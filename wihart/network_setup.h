// Network set-up operations on the manager: the start-up set-up from the
// gateway configuration record, the single setters (network ID, security
// mode, join keys, advertising, channel blacklist frequencies, bandwidth
// profile, maximum motes), the access control list, fast pipes and the mote
// state query. Each takes the caller's client slot. Join keys never reach
// the log or a debug section.
#pragma once

#include <cstdint>
#include <string>

#include "core/bytes.h"
#include "config/gateway_config.h"

inline constexpr int kDebugSectionNetworkId = 8;
inline constexpr int kDebugSectionFastPipe = 36;

struct BandwidthProfile {
    const char* name;
    int minServicesPkPeriod;
    int manualUSFrameSize;  // only for "Manual"
    int manualDSFrameSize;
};
inline constexpr BandwidthProfile BandwidthProfiles[] = {
    {.name = "P1", .minServicesPkPeriod = 400, .manualUSFrameSize = 0, .manualDSFrameSize = 0},
    {.name = "Manual", .minServicesPkPeriod = 100, .manualUSFrameSize = 128, .manualDSFrameSize = 128},
    {.name = "Manual", .minServicesPkPeriod = 400, .manualUSFrameSize = 1024, .manualDSFrameSize = 256},
    {.name = "P1", .minServicesPkPeriod = 400, .manualUSFrameSize = 0, .manualDSFrameSize = 0},
    {.name = "P2", .minServicesPkPeriod = 400, .manualUSFrameSize = 0, .manualDSFrameSize = 0},
};
inline constexpr int kNumBandwidthProfiles = 5;
static_assert(sizeof(BandwidthProfiles) / sizeof(BandwidthProfiles[0]) == kNumBandwidthProfiles);

inline constexpr const char* MoteStateNames[] = {"Idle",      "Lost",        "Negotiating1", "Negotiating2",
                                                 "Connected", "Operational", "Disconnecting"};
inline constexpr uint8_t kMoteStateOperational = 5;

enum PipeStatus : int {
    PIPE_STATUS_OFF = 0,
    PIPE_STATUS_PENDING = 1,
    PIPE_STATUS_BIDIRECTIONAL = 2,  // "Bi"
    PIPE_STATUS_UPSTREAM = 3,       // "UniUp"
    PIPE_STATUS_DOWNSTREAM = 4,     // "UniDown"
};

inline constexpr const char* kSecurityModeNames[] = {"acceptCommonJoinKey", "acceptACL"};

// The start-up set-up on client 1, from the record. 0, or -1 after the first
// failing step (device status (0, 3); a record never read: (0, 12)).
int SetWirelessHartNetworkParameters(GatewayConfiguration* record);

// text: the network ID as hexadecimal (at most 4 digits); the manager gets it
// in decimal. 0 when the answer holds the fragment, and the ID is then the
// current network ID (the pending-command table and the gateway's stored
// command 773/774 answers); -1 or the fault result.
int SetNetworkId(const char* text, int id);
int SetNetworkSecurityMode(uint32_t mode, int id);  // 0 common join key, 1 access control list
int SetCommonJoinKey(const char* joinKey, int id);  // 32 hex digits, sent upper-cased
int SetJoinKeyForAclMote(const char* mac, const char* joinKey, int id);
int ActivateAdvertising(uint32_t time, int id);
// count texts of kChannelFrequencyTexts; 0 when the answer holds the last one.
int SetChannelBlackListFrequency(const char (*frequencies)[5], int count, int id);
int SetBandwidthProfile(uint32_t profileIndex, int id);  // 0..4; the answer is not tested
// The profile fragment, elements joined by single blanks.
void BuildBandwidthProfileXml(std::string& out, const char* name, int minServicesPkPeriod, int usFrameSize,
                              int dsFrameSize);
int SetMaxNumberOfMotes(const char* countText, int id);

int AddSingleDeviceToGatewayACL(const char* mac, const char* joinKey, int id);
int DeleteDeviceFromACL(const char* mac, int id);  // 0 or -1
// Adds each MAC with the join key (or, with none, the configured one) under
// one hold of the slot, stopping at the first failure, whose result it gives.
int AddMacsToGatewayACL(const char (*macs)[kMacTextSize], int count, const char* joinKey, int id);
// The same for every connected WirelessHART device (not sub-devices) of the
// device database; with none, the database read's result.
int AddDevicesToGatewayACL(const char* joinKey, int id);
// Deletes every MAC, going on after failures; -1 when any failed.
int DeleteDevicesFromACL(const char (*macs)[kMacTextSize], uint8_t count, int id);
// JOINKEY1..4 of the configuration, each exactly 8 hex digits, into out
// (33 bytes, terminated). 0, or -1 (out cleared).
int GetJoinKeyFromXmlConfig(char out[33]);

// The mote's state index into MoteStateNames. 0 or -1.
int GetMoteState(const char* mac, uint8_t* state, int id);
int ParseMoteState(const char* answer, uint8_t* state);
int IsMoteOperational(const char* mac, int id);  // 1 when "Operational", else 0

// status 0 off, 1 pending (nothing sent), 2..4 activate the pipe. 0 or -1.
int RequestUpdateToDeviceFastPipeStatus(const char* mac, int pipeStatus, int id);
