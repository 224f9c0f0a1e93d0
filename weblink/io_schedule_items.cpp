/*
 * Decides which values of a schedule differ from what is stored and carries out single changes.
 * The Should functions compare a value with the configuration or a device record and return 1 when
 * there is something to do. The Process functions check the value, then post a write request to a
 * queue, call the network manager, run a network command or just write the configuration. For the
 * gateway's long tag, join key, network ID, profile and advertising, the configuration is written
 * only after the request was posted or the manager call returned 0, so a refused change leaves the
 * old setting stored.
 */
#include "weblink/io_schedule_items.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cstring>

#include "config/gateway_config.h"
#include "core/log.h"
#include "core/os.h"
#include "core/pool.h"
#include "core/queue.h"
#include "core/xml.h"
#include "devicedb/lookup.h"
#include "wihart/manager_requests.h"
#include "wihart/network_setup.h"
#include "wihart/wihart_queues.h"

namespace {

constexpr int kDebugSectionIoSchedule = 8;
constexpr int kDebugSectionIoGateway = 11;
constexpr int kDebugSectionCompare = 28;
constexpr uint32_t kGatewayRequestSlaveId = kAccessPointSlaveId;

struct WordRow {
    const char* word;  // as the parsed schedule holds it (lower case)
    const char* stored;
};

// Bandwidth profiles in their stored numbers; the file writes "P1"/"P2", parsing lower-cases them.
constexpr WordRow kProfiles[] = {
    {.word = "default", .stored = "0"}, {.word = "25 node", .stored = "1"}, {.word = "legacy", .stored = "2"},
    {.word = "p1", .stored = "3"},      {.word = "p2", .stored = "4"},
};
constexpr WordRow kAssignments[] = {{.word = "dhcp", .stored = "0"}, {.word = "manual", .stored = "1"}};
constexpr WordRow kAdvertising[] = {{.word = "enable", .stored = "ON"}, {.word = "disable", .stored = "OFF"}};

// Compares exactly, so in kProfiles "p1" gives "3" while "P1" gives null. Null marks a word that
// the table does not know, and the caller has to test for it.
template <size_t N>
const char* StoredForm(const WordRow (&rows)[N], const char* word)
{
    for (const WordRow& row : rows) {
        if (strcmp(row.word, word) == 0) return row.stored;
    }
    return nullptr;
}

struct GatewayKeyRow {
    int tag;
    const char* section;
    const char* key;
    const WordRow* words;  // none: the value is stored as it is
    // Set by hand, since the pointer does not carry the length of the table; a word added to a
    // table needs the count raised in its row too, or the loop never reaches it.
    size_t numWords;
};

constexpr GatewayKeyRow kGatewayKeys[] = {
    {.tag = IOS_GW_LONG_TAG, .section = "GENERALCONF", .key = "LONGTAG", .words = nullptr, .numWords = 0},
    {.tag = IOS_GW_IP_ASSIGNMENT, .section = "IPCONF", .key = "LANIPADDRESSMODE", .words = kAssignments, .numWords = 2},
    {.tag = IOS_GW_IP_ADDRESS, .section = "IPCONF", .key = "LANIPADDRESS", .words = nullptr, .numWords = 0},
    {.tag = IOS_GW_SUBNET_MASK, .section = "IPCONF", .key = "LANSUBNETMASK", .words = nullptr, .numWords = 0},
    {.tag = IOS_GW_PROFILE, .section = "NETWORK", .key = "GATEWAYPROFILE", .words = kProfiles, .numWords = 5},
    {.tag = IOS_GW_MODBUS_TCP, .section = "PROTOCOLCONF", .key = "MODBUSPORT", .words = nullptr, .numWords = 0},
    {.tag = IOS_GW_ADVERTISING, .section = "NETWORK", .key = "ADVERTISING", .words = kAdvertising, .numWords = 2},
    {.tag = IOS_GW_ADVERTISING_TIME, .section = "NETWORK", .key = "ADVERTISINGTIME", .words = nullptr, .numWords = 0},
};

void SetConfigRequestKey(ConfigRequest* request, const char* section, const char* key)
{
    *request = {};
    OsStrlcpy(request->section, sizeof request->section, section);
    OsStrlcpy(request->key, sizeof request->key, key);
}

// The stored value of section/key; false when it cannot be read.
bool ReadStored(const char* section, const char* key, char (&value)[sizeof(ConfigRequest::value)])
{
    ConfigRequest request;
    SetConfigRequestKey(&request, section, key);
    if (ReadConfigValues(&request, 1) != 0) return false;
    memcpy(value, request.value, sizeof value);
    return true;
}

struct KeyValue {
    const char* key;
    const char* value;
};

// Writes the keys under one hold of the configuration-file lock. 0 or -1.
int WriteConfigKeys(std::initializer_list<KeyValue> keys)
{
    SemaphoreFileLock lock(kConfigLockFile);
    if (!lock.locked()) return -1;
    int result = 0;
    for (const KeyValue& kv : keys) {
        // A key that fails does not stop the others and nothing is rolled back, so -1 means that
        // at least one key was not written, not that the file is unchanged.
        if (WriteConfigurationValue(kCurrentConfigFile, kv.key, kv.value, 0) != 0) result = -1;
    }
    return result;
}

// Posts a write request at HIGH for client 6; the buffer goes back to its pool when not taken.
int PostWriteRequest(uint32_t slaveId, const char* mac, int32_t command, const uint8_t* data, size_t size)
{
    void* buffer = PoolMgrReserveWiHartRequestItem();
    if (buffer == nullptr) return -1;
    memcpy(buffer, data, size);
    QueueItem item;
    QueueItemInit(&item, QUEUE_CLIENT_SOCKET_CMD, 0, slaveId, QUEUE_STATUS_UNKNOWN, nullptr, buffer, command, mac);
    // Only 1 means that the queue took the item. The buffer then belongs to the queue and must not
    // be touched or freed here.
    if (PostToWiHartHighPriorityQueue(&item) == 1) return 0;
    PoolMgrFreeWiHartRequestItem(&buffer);
    return -1;
}

// The slave id of the device with the MAC, 0 when it has none.
uint8_t SlaveIdOf(const char* mac, DeviceDefinitionRecord* def)
{
    // Fills def on the way, but def may be used only when the result is not 0. A failed lookup and
    // a failed read also give 0, so callers treat 0 as an error.
    int fileIdx = -1;
    if (GetFileIndexByMac(mac, &fileIdx) != 0 || ReadDeviceDefinition(fileIdx, def) != 0) return 0;
    return ReadSlaveIdByIndex(fileIdx);
}

bool IsStoredValueSame(const char* section, const char* key, const char* value)
{
    char stored[sizeof(ConfigRequest::value)];
    return ReadStored(section, key, stored) && strcmp(stored, value) == 0;
}

bool StoredNetworkId(uint16_t* id)
{
    char stored[sizeof(ConfigRequest::value)];
    char type[sizeof(ConfigRequest::value)];
    if (!ReadStored("NETWORK", "NETWORKID", stored) || !ReadStored("NETWORK", "NETWORKIDTYPE", type)) return false;
    return ParseIoScheduleNetworkId(stored, strcmp(type, "hex") == 0 ? "hex" : "dec", id) == 0;
}

// Runs one command by argument list; true when it exited with 0.
bool Run(std::initializer_list<const char*> args)
{
    const char* argv[8] = {};
    size_t n = 0;
    for (const char* a : args) {
        if (n + 1 < sizeof argv / sizeof argv[0]) argv[n++] = a;
    }
    return OsRunCommand(argv) == 0;
}

// A dotted IPv4 text in its canonical form; false when it is not one.
bool CanonicalIpv4(const char* text, char (&out)[INET_ADDRSTRLEN])
{
    in_addr address{};
    if (text == nullptr || inet_pton(AF_INET, text, &address) != 1) return false;
    return inet_ntop(AF_INET, &address, out, sizeof out) != nullptr;
}

}  // namespace

// Fills the fixed-size tag field: the Latin-1 text from the start, spaces after it and no
// terminator. "PUMP-1" gives six characters and then only spaces. A null or unconvertible tag
// returns -1 with out untouched.
int BuildLongTagRequestData(const char* tag, uint8_t out[kLongTagSize])
{
    char latin1[33];
    if (tag == nullptr || IoScheduleTagToLatin1(tag, latin1) != 0) return -1;
    memset(out, ' ', kLongTagSize);
    memcpy(out, latin1, strlen(latin1));
    return 0;
}

// Byte 0 takes the burst message, bytes 1 to 4 the period and bytes 5 to 8 the maximum period. The
// maximum is raised when needed, so it is never below the period: period 256 with a stored maximum
// of 100 sends 256 twice, while period 50 sends 50 and 100.
void BuildBurstPeriodRequestData(uint8_t burstMessage, uint32_t period, uint32_t storedMaxPeriod,
                                 uint8_t out[kBurstPeriodRequestSize])
{
    out[0] = burstMessage;
    PutU32BE(out + 1, period);
    PutU32BE(out + 5, storedMaxPeriod > period ? storedMaxPeriod : period);
}

// The tag is converted before anything is posted, so a bad one changes nothing. The gateway's own
// tag is also kept in the configuration; for a device only the request is posted, and this
// function does not touch its record.
int ProcessLongTagRequest(const char* mac, int target, const char* longTag)
{
    uint8_t data[kLongTagSize];
    if (mac == nullptr || BuildLongTagRequestData(longTag, data) != 0) return -1;
    DebugLog(kDebugSectionIoSchedule, "Processing Long Tag update for MAC %s, Long Tag = %s", mac, longTag);
    if (target == IOS_TARGET_GATEWAY) {
        if (PostWriteRequest(kGatewayRequestSlaveId, mac, 22, data, sizeof data) != 0) return -1;
        // Only once the request is on its way, so the configuration never holds a tag that was not applied.
        return WriteConfigurationValue(kCurrentConfigFile, "LONGTAG", longTag, 1);
    }
    DeviceDefinitionRecord def;
    const uint8_t slaveId = SlaveIdOf(mac, &def);
    if (slaveId == 0) return -1;
    return PostWriteRequest(slaveId, def.MACaddress, 22, data, sizeof data);
}

int ProcessBurstPeriodRequest(const char* mac, const char* periodText)
{
    uint32_t period = 0;
    if (mac == nullptr || ParseUnsignedText(periodText, 10, UINT32_MAX, &period) != 0) return -1;
    DeviceDefinitionRecord def;
    const uint8_t slaveId = SlaveIdOf(mac, &def);
    if (slaveId == 0) {
        DebugLog(kDebugSectionIoSchedule, "ERROR - Failed to read slave ID from database for device = %s", mac);
        return -1;
    }
    if (def.nCmd3BurstMessage == kNoCmd3BurstMessage) {
        fnLog(2, "\nERROR IO Schedule - Burst Message for Command 3 never set for device Mac = %s\n", mac);
        return -1;
    }
    DebugLog(kDebugSectionIoSchedule, "Burst Period Request Data for Device %s:", mac);
    DebugLog(kDebugSectionIoSchedule, "Current Update Period: %u", def.nCmd3UpdatePeriod);
    DebugLog(kDebugSectionIoSchedule, "New Update Period: %u", period);
    uint8_t data[kBurstPeriodRequestSize];
    BuildBurstPeriodRequestData(def.nCmd3BurstMessage, period, def.nCmd3MaxUpdatePeriod, data);
    return PostWriteRequest(slaveId, def.MACaddress, 103, data, sizeof data);
}

int ProcessJoinKeyRequest(const char* mac, int target, const char* key, uint32_t* callbackId)
{
    if (key == nullptr || strlen(key) != 32) return -1;
    if (target == IOS_TARGET_GATEWAY) {
        const int rc = SetCommonJoinKey(key, kIoScheduleClientId);
        if (rc != 0) return rc;
        char parts[4][9];
        // Copies 8 characters each, starting at 0, 8, 16 and 24, because the 9-byte size cuts the
        // rest. The export joins the same four parts again.
        for (int i = 0; i < 4; ++i) OsStrlcpy(parts[i], sizeof parts[i], key + 8 * i);
        return WriteConfigKeys({{"JOINKEY1", parts[0]}, {"JOINKEY2", parts[1]}, {"JOINKEY3", parts[2]},
                                {"JOINKEY4", parts[3]}});
    }
    if (mac == nullptr || callbackId == nullptr) return -1;
    return ExchangeMoteJoinKey(mac, key, callbackId, kIoScheduleClientId);
}

// Expects the ID and its format in one text, split at the first comma: "1229,dec" gives id 1229.
// The gateway's ID is then sent and stored as "4cd" with type "hex", whichever format came in. The
// callback id is needed only for a device.
int ProcessNetworkIdRequest(const char* mac, int target, const char* idAndFormat, uint32_t* callbackId)
{
    DebugLog(kDebugSectionIoSchedule, "ProcessNetworkIdRequest");
    char text[12];
    if (idAndFormat == nullptr || strlen(idAndFormat) >= sizeof text) return -1;
    OsStrlcpy(text, sizeof text, idAndFormat);
    char* comma = strchr(text, ',');
    uint16_t id = 0;
    if (comma == nullptr) return -1;
    *comma = '\0';
    if (ParseIoScheduleNetworkId(text, comma + 1, &id) != 0) {
        DebugLog(kDebugSectionIoSchedule, "Parsing network ID value failed");
        return -1;
    }
    if (target == IOS_TARGET_GATEWAY) {
        char hex[8];
        OsSnprintf(hex, sizeof hex, "%x", id);
        const int rc = SetNetworkId(hex, kIoScheduleClientId);
        if (rc != 0) return rc;
        return WriteConfigKeys({{"NETWORKID", hex}, {"NETWORKIDTYPE", "hex"}});
    }
    if (mac == nullptr || callbackId == nullptr) return -1;
    return ExchangeMoteNetworkId(mac, id, callbackId, kIoScheduleClientId);
}

int ProcessBandwidthProfileRequest(const char* profile)
{
    const char* stored = profile != nullptr ? StoredForm(kProfiles, profile) : nullptr;
    if (stored == nullptr) return -1;
    // Works because each stored form in kProfiles is a single digit, as "p1" with "3" gives 3; a
    // code of two digits would need a real conversion.
    const int rc = SetBandwidthProfile(static_cast<uint32_t>(stored[0] - '0'), kIoScheduleClientId);
    if (rc != 0) return rc;
    return WriteConfigKeys({{"GATEWAYPROFILE", stored}});
}

int ProcessActivateAdvertisingRequest(const char* timeText, int enable)
{
    uint32_t time = 0;
    // The configuration and the manager keep the time in 8 bits: a larger one is refused, never cut.
    if (ParseUnsignedText(timeText, 10, 255, &time) != 0) return -1;
    // "disable" turns advertising off whatever time the schedule keeps for it.
    const uint32_t managerTime = enable == 1 ? time : 0;
    DebugLog(kDebugSectionIoSchedule, "In ProcessActivateAdvertisingRequest   Advertising Time = %u", managerTime);
    const int rc = ActivateAdvertising(managerTime, kIoScheduleClientId);
    if (rc != 0) return rc;
    // The flag follows the time sent to the manager, so "enable" with time 0 is stored as OFF too.
    // The schedule's own time is kept in either case: "disable" with "20" sends 0 and stores OFF
    // and 20.
    return WriteConfigKeys({{"ADVERTISING", managerTime != 0 ? "ON" : "OFF"}, {"ADVERTISINGTIME", timeText}});
}

int ProcessRoutingDeviceRequest(const char* mac, const char* routing)
{
    if (mac == nullptr || routing == nullptr) return -1;
    if (strcmp(routing, "enable") == 0) return SetDeviceRoutingStatus(mac, 1, kIoScheduleClientId);
    if (strcmp(routing, "disable") == 0) return SetDeviceRoutingStatus(mac, 0, kIoScheduleClientId);
    return -1;
}

int ProcessIpAddressRequest(const char* address, const char* mask, int mode)
{
    if (mode == IOS_IP_MODE_MANUAL) {
        char a[INET_ADDRSTRLEN];
        char m[INET_ADDRSTRLEN];
        // Both texts are checked before the interface goes down, since a bad mask found later
        // would leave the bridge down.
        if (!CanonicalIpv4(address, a) || !CanonicalIpv4(mask, m)) return -1;
        Run({"ifconfig", kBridgeInterface, "down"});
        if (!Run({"ifconfig", kBridgeInterface, a, "netmask", m, "up"})) {
            fnLog(2, "\nIO Schedule Error - LAN address change to %s netmask %s failed\n", a, m);
            return -1;
        }
        return WriteConfigKeys({{"LANIPADDRESS", a}, {"LANSUBNETMASK", m}, {"LANIPADDRESSMODE", "1"}});
    }
    if (mode == IOS_IP_MODE_DHCP) {
        // Not judged by its exit code: what counts is whether the bridge has an IPv4 address
        // afterwards.
        Run({"udhcpc", "-n", "-i", kBridgeInterface, "-q"});
        char a[16];
        char m[16];
        if (GetBridgeIpAddress(a, m) != 0) {
            // The DHCP mode is kept even without an address, while the stored address and mask
            // stay as they were; the caller still gets an error.
            WriteConfigKeys({{"LANIPADDRESSMODE", "0"}});
            return -1;
        }
        return WriteConfigKeys({{"LANIPADDRESS", a}, {"LANSUBNETMASK", m}, {"LANIPADDRESSMODE", "0"}});
    }
    return -1;
}

// Accepts 0 to 65535 and stores the text as given. The change is made in the configuration alone;
// no running service is told here.
int ProcessModbusTcpPortRequest(const char* portText)
{
    uint32_t port = 0;
    if (ParseUnsignedText(portText, 10, 65535, &port) != 0) return -1;
    DebugLog(kDebugSectionIoGateway, "START of Modbus TCP port change logic");
    const int rc = WriteConfigKeys({{"MODBUSPORT", portText}});
    DebugLog(kDebugSectionIoGateway, "END of Modbus TCP port change logic");
    return rc;
}

// Words are first turned into their stored form, so like is compared with like: profile "legacy"
// becomes "2" and equals a stored "2", giving 0. Null, an unknown tag and an unknown word also
// give 0, but a stored value that cannot be read gives 1.
int ShouldGatewayValueBeProcessed(int tag, const char* value)
{
    if (value == nullptr) return 0;
    for (const GatewayKeyRow& row : kGatewayKeys) {
        if (row.tag != tag) continue;
        const char* stored = value;
        if (row.words != nullptr) {
            stored = nullptr;
            for (size_t i = 0; i < row.numWords; ++i) {
                if (strcmp(row.words[i].word, value) == 0) stored = row.words[i].stored;
            }
            if (stored == nullptr) return 0;
        }
        const int differs = IsStoredValueSame(row.section, row.key, stored) ? 0 : 1;
        DebugLog(kDebugSectionCompare, "Gateway %s differs = %d", row.key, differs);
        return differs;
    }
    return 0;
}

int ShouldNetworkIdUpdateBeProcessed(const char* networkId, const char* format)
{
    uint16_t wanted = 0;
    // A value that does not parse still goes to its action, which then fails and says so.
    if (ParseIoScheduleNetworkId(networkId, format, &wanted) != 0) return 1;
    uint16_t stored = 0;
    // Compares numbers, not texts, so "1229" as decimal equals a stored "4cd" as hex. A stored ID
    // that cannot be read counts as different.
    const int differs = !StoredNetworkId(&stored) || stored != wanted ? 1 : 0;
    DebugLog(kDebugSectionCompare, "Network ID differs = %d", differs);
    return differs;
}

// Unlike the network ID, a current key that cannot be read gives 0, so no key is changed. Letter
// case is ignored because hex digits mean the same in both cases.
int ShouldJoinKeyUpdateBeProcessed(const char* key)
{
    char current[33];
    if (key == nullptr || GetJoinKeyFromXmlConfig(current) != 0) return 0;
    return strcasecmp(current, key) != 0 ? 1 : 0;
}

int ShouldDeviceValueBeProcessed(int tag, const DeviceDefinitionRecord& def, const IoScheduleDeviceItems& items)
{
    int differs = 0;
    switch (tag) {
    case IOS_DEV_NEW_LONG_TAG: {
        char stored[kLongTagTextSize];
        char wanted[33];
        char storedTag[kLongTagTextSize] = {};
        // The record's tag is copied by size into a zeroed buffer, which gives it a terminator.
        // Trimming both sides keeps the padding spaces from counting as a change.
        memcpy(storedTag, def.DeviceLongTag, kLongTagSize);
        TrimCopy(stored, sizeof stored, storedTag);
        // A tag that cannot be converted, like a period below that does not parse, counts as
        // different, so that its action runs and returns the error.
        if (IoScheduleTagToLatin1(items.New_Long_Tag, wanted) != 0) return 1;
        char trimmed[33];
        TrimCopy(trimmed, sizeof trimmed, wanted);
        differs = strcmp(stored, trimmed) != 0 ? 1 : 0;
        break;
    }
    case IOS_DEV_BURST_PERIOD: {
        uint32_t period = 0;
        if (ParseUnsignedText(items.Burst_Period, 10, UINT32_MAX, &period) != 0) return 1;
        // The export writes 0 for a device without a command 3 burst message: nothing to change there.
        if (period == 0 && def.nCmd3BurstMessage == kNoCmd3BurstMessage) return 0;
        differs = period != def.nCmd3UpdatePeriod ? 1 : 0;
        break;
    }
    case IOS_DEV_ROUTING:
        differs = (strcmp(items.Routing_Device, "enable") == 0 && def.nRoutingStatus == 0) ||
                  (strcmp(items.Routing_Device, "disable") == 0 && def.nRoutingStatus == 1);
        break;
    case IOS_DEV_JOIN_KEY: differs = ShouldJoinKeyUpdateBeProcessed(items.Join_Key_Slave); break;
    case IOS_DEV_NETWORK_ID:
    case IOS_DEV_NETWORK_ID_FORMAT:
        // Either tag compares ID and format together, because the ID has a value only when read in
        // its format; the other side is the gateway's stored ID.
        differs = ShouldNetworkIdUpdateBeProcessed(items.Network_ID_Slave, items.Network_ID_Format_Slave);
        break;
    default: return 0;
    }
    DebugLog(kDebugSectionCompare, "Device %s tag %d differs = %d", def.MACaddress, tag, differs);
    return differs;
}

int GetBridgeIpAddress(char address[16], char mask[16])
{
    memset(address, 0, 16);
    memset(mask, 0, 16);
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return -1;
    int result = -1;
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // An entry may have no address, so the null tests must come before the family is read.
        if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        if (strcmp(a->ifa_name, kBridgeInterface) != 0) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        const auto* nm = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
        if (inet_ntop(AF_INET, &in->sin_addr, address, 16) != nullptr &&
            inet_ntop(AF_INET, &nm->sin_addr, mask, 16) != nullptr) {
            result = 0;
        }
        break;
    }
    freeifaddrs(list);
    return result;
}
