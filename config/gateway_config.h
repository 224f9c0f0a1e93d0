// The gateway configuration: the in-memory record read from the configuration
// file when the WirelessHART link starts, its accessors, the stale-data time
// and the watchdog flag that come from it, the one writer of configuration
// keys, the start-up upgrade of the configuration files and the LAN MAC
// readers. Every file access holds the configuration-file lock shared with the
// web interface (kConfigLockFile).
#pragma once

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <cstddef>
#include <cstdint>

#include "core/xml.h"

inline constexpr const char* kDefaultConfigFile = "//var//www//XML//defaultConfiguration.xml";
inline constexpr const char* kConfigCopyFile = "//var//www//XML//currentConfiguration_copy.xml";
inline constexpr const char* kConfigOldFile = "//var//www//XML//currentConfiguration_old.xml";
inline constexpr const char* kEth0MacAddressFile = "//tmp//eth0macaddress";
inline constexpr const char* kEth1MacAddressFile = "//tmp//eth1macaddress";

inline constexpr int kNumHartIpPorts = 4;
inline constexpr uint64_t kDefaultStaleDataTimeoutMs = 120000;
inline constexpr size_t kChannelBlacklistSize = 100;
inline constexpr int kNumBlacklistFrequencies = 11;
inline constexpr size_t kCredentialSize = 50;  // user name or password, at most 49 characters

// Values of GatewayConfiguration::nAdvertising.
inline constexpr uint32_t kAdvertisingOn = 0;
inline constexpr uint32_t kAdvertisingOff = 1;
inline constexpr uint32_t kAdvertisingOther = 2;

struct HartIpPortConfig {
    uint16_t nPort;
    uint8_t bTcp;      // 1 TCP, 0 UDP
    uint8_t bEnabled;
};
static_assert(sizeof(HartIpPortConfig) == 4);

struct GatewayConfiguration {
    uint16_t nModbusPort;
    HartIpPortConfig hartIpPorts[kNumHartIpPorts];
    uint8_t nPollAddress;
    uint8_t nStaleDataTimerHours;
    uint8_t nStaleDataTimerMinutes;
    uint8_t nStaleDataTimerSeconds;
    char sMaxMotes[5];             // set to "250" by the network set-up
    uint32_t nGatewayProfile;      // bandwidth profile index 0..4
    uint32_t nSecurityMode;        // 0 common join key, 1 access control list
    char sMoteMacAddress[30];
    char sJoinKey[33];             // JOINKEY1..4 appended; never logged
    uint32_t nAdvertising;         // kAdvertisingOn, kAdvertisingOff, kAdvertisingOther
    uint32_t nAdvertisingTime;
    char sPendingNetworkId[6];     // "0" when none is pending
    char sNetworkId[6];
    char sNetworkIdType[4];        // "hex" or "dec"
    char sChannelBlacklist[kChannelBlacklistSize];
    char sBlacklistFrequencies[kNumBlacklistFrequencies][5];
    // 1 once a configuration file was parsed into the record. A record that was
    // never read must not be pushed to the manager: network ID 0 and an empty
    // join key would lock every device out.
    uint32_t bRead;
};

// The gateway's own HART identity takes MESSAGE (24 bytes of packed ASCII) and
// LONGTAG (32 bytes) from the configuration. The gateway command handlers
// register their writers here; until then the values are not handed on.
using GatewayIdentityWriter = int (*)(const uint8_t* data, int bump);
void RegisterGatewayIdentityWriters(GatewayIdentityWriter writeMessage, GatewayIdentityWriter writeLongTag);

// The module's record, which the accessors below read. Written only during
// the link's start-up, before the threads that read it run.
GatewayConfiguration* GetGatewayConfigurationRecord();

int InitGatewayConfigMemory(GatewayConfiguration* record);  // zeroes the record; 0, or -1 without one
// Reads the current configuration file, or the default file when the current
// one does not parse, into record (modes 0 and 4; other modes only check that
// a file parses), then applies a pending network ID. 0 when a file was read;
// -1 when the lock could not be taken or neither file parses.
int ReadGatewayConfiguration(int mode, GatewayConfiguration* record);
void ParseGatewayConfiguration(xmlDocPtr doc, GatewayConfiguration* record);

// StaleDataTimeout: 120000 ms until a configuration was read, then the
// configured hours, minutes and seconds (0 when all three are 0).
void ComputeStaleDataTimer();
uint64_t GetStaleDataTimerMs();
void SetStaleDataTimerMs(uint64_t ms);

// DnmWatchdogEnabled: 1 at load, CONFIGURATION/DNMWATCHDOG once read. Callers
// that change it hold the access-point watchdog mutex.
uint32_t GetDnmWatchdogEnabled();
void SetDnmWatchdogEnabled(uint32_t enabled);

int GetModbusPort();
int GetNumberOfHartIpPorts();                          // 4
const HartIpPortConfig* GetHartIpPortConfig(int index);  // 0..3, else none
uint8_t GetPollAddress();
int CopyGatewayConfiguration(GatewayConfiguration* out);  // 0, or -1 without a destination

// Sets the text of every element named key (letters and digits, at most 22)
// in file, after copying the current file to kConfigCopyFile. lock 1 takes the
// configuration-file lock, 0 means the caller holds it. A key that stands in
// no element changes nothing and still answers 0. 0 written, -1 failed.
int WriteConfigurationValue(const char* file, const char* key, const char* value, int lock);
int UpdateXmlFileByXPath(const char* file, const char* xpath, const char* value);
void SetXPathNodesContent(xmlNodeSetPtr nodes, const char* value);

// Start-up upgrade of the current and default files: missing keys added,
// version keys taken from the default file, credentials of a previous
// installation carried over. Takes the configuration-file lock.
void UpgradeConfigurationFiles();
// Adds HARTIPPORT3 (UDP) and HARTIPPORT4 (TCP) on port 5094 when missing. The
// caller holds the configuration-file lock. 0, or -1 when the file does not parse.
int AddMissingHartIpPorts();
// name "HARTIPPORT1" or "HARTIPPORT2"; field code 22 port, 20 TCP flag, 21 enabled.
void UpdateHartIpPortField(const char* name, const char* valueText, GatewayConfiguration* record, int fieldCode);

// Administrator credentials from a configuration file. which: 0 ADMINNAME and
// ADMINPASSWORD, 1 ADMINNAMENEW and ADMINPASSWORDNEW. file: 0 current,
// 1 default, 2 the previous installation's (only when it exists). user and
// password hold kCredentialSize bytes. lock as for WriteConfigurationValue. 0 or -1.
int GetLoginCredentialsFromXmlConfigFile(int which, int file, char* user, char* password, int lock);

// First line (at most 24 characters) of kEth0MacAddressFile (which 1) or
// kEth1MacAddressFile (any other value). 1 when a line was read, else 0.
int ReadEthMacAddressFile(int which, char* buffer, size_t capacity);
// The last three octets of GENERALDEVICEINFO/LANMACADDRESS ("xx:xx:xx:xx:xx:xx"). 0 or -1.
int GetLanMacAddressBytes(uint8_t out[3]);
