/*
 * Brings the manager in line with the gateway's configuration and keeps its access list, mote
 * queries and fast pipes reachable through small calls. Setup runs the network ID, security mode
 * and key, advertising, channel blacklist, bandwidth profile and mote limit in that order; a step
 * that ends in SetupFailed sets the device error state and stops the sequence. The setters build a
 * short XML document and send it under the guard of the client slot, and some of them also require
 * the manager to echo the changed element. Join keys pass through CopyJoinKey into buffers that
 * are wiped on destruction.
 */
#include "wihart/network_setup.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/os.h"
#include "core/xml.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "wihart/channel_blacklist.h"
#include "config/device_status.h"
#include "wihart/lnm_client.h"
#include "wihart/manager_requests.h"

namespace {

constexpr const char* kMaxMotes = "250";
// The two codes go with the error state: 3 for a setup step that failed, 12 for a record that is
// absent or was never read.
constexpr uint32_t kSetupFailedCode = 3;
constexpr uint32_t kNoRecordCode = 12;
// Indexed by pipe status. Off and pending are dealt with before the lookup, so they need no name
// here.
constexpr const char* kPipeNames[] = {nullptr, nullptr, "Bi", "UniUp", "UniDown"};


// Join key copies are wiped before their memory goes back.
struct KeyText {
    // One byte more than the key for the terminator. Zero-filled, so it is an empty string until a
    // key has been copied in.
    char text[kJoinKeyTextLength + 1] = {};
    ~KeyText()
    {
        // Writing through volatile keeps the wipe from being optimized away just before the object
        // ends.
        volatile char* p = text;
        for (size_t i = 0; i < sizeof text; ++i) p[i] = 0;
    }
};

struct SecretDocument {
    std::string text;
    ~SecretDocument() { std::fill(text.begin(), text.end(), '\0'); }
};

// Upper-cased copy of a join key that must be 32 hex digits.
bool CopyJoinKey(const char* joinKey, KeyText* out)
{
    // The check comes first because the loop below reads a fixed number of characters without
    // looking for a terminator. On refusal the output is left as it was.
    if (IsJoinKeyText(joinKey) == 0) return false;
    for (size_t i = 0; i < kJoinKeyTextLength; ++i) {
        // The cast to unsigned char is required: toupper is undefined for negative char values
        // other than EOF.
        out->text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(joinKey[i])));
    }
    out->text[kJoinKeyTextLength] = '\0';
    return true;
}

// setConfig with doc; answer receives the manager's text.
int SetConfig(int id, const std::string& doc, std::string* answer)
{
    // Takes no guard itself; each caller holds one for id by the time it gets here.
    return CallXmlRpcForString(id, kLnmSetConfig, answer, "(s)", doc.c_str());
}

// setConfig whose answer must hold fragment.
int SetConfigEchoed(int id, const std::string& doc, const std::string& fragment, const char* name)
{
    XmlRpcClientGuard guard(id);
    if (BeginXmlRpcCall(name) != 0) return -1;
    std::string answer;
    int rc = SetConfig(id, doc, &answer);
    // A call without a fault is not enough: the fragment must come back byte for byte, so even
    // different spacing inside it counts as failure. That gives -1, while a fault code from the
    // call is passed on unchanged.
    if (rc == 0 && answer.find(fragment) == std::string::npos) rc = -1;
    EndXmlRpcCall(name);
    return rc;
}

// setConfig that succeeds without a fault; the document may hold a key.
int SetConfigPlain(int id, const std::string& doc, const char* name, bool hooks)
{
    XmlRpcClientGuard guard(id);
    // The hooks work as a pair. When the begin hook refuses, the function leaves without calling
    // the end hook.
    if (hooks && BeginXmlRpcCall(name) != 0) return -1;
    xmlrpc_value* result = nullptr;
    const int rc = CallXmlRpcMethod(id, kLnmSetConfig, &result, "(s)", doc.c_str());
    // The result is released without being looked at, whether or not the call succeeded; success
    // rests on the return code alone.
    if (result != nullptr) FreeXmlRpcResult(result, name);
    if (hooks) EndXmlRpcCall(name);
    return rc;
}

bool ParseHexU16(const char* text, uint16_t* out)
{
    // At most four digits, so the value cannot exceed 0xFFFF and the narrowing cast loses nothing:
    // "1a2b" gives 6699. The digit test also refuses signs, blanks and an "0x" prefix, and the
    // output is written only on success.
    if (text == nullptr || *text == '\0' || std::strlen(text) > 4) return false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
    }
    *out = static_cast<uint16_t>(std::strtoul(text, nullptr, 16));
    return true;
}

bool ParseDecU16(const char* text, uint16_t* out)
{
    // Five digits keep strtoul far from overflow but can still exceed 16 bits: "70000" passes this
    // test and is refused by the range check below, while "65535" is accepted.
    if (text == nullptr || *text == '\0' || std::strlen(text) > 5) return false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    }
    const unsigned long value = std::strtoul(text, nullptr, 10);
    if (value > 0xFFFF) return false;
    *out = static_cast<uint16_t>(value);
    return true;
}

// The line number comes from the caller, since __LINE__ in here would name this helper. The format
// must take a string and then an int. The result is -1 in every case, so a step can return this
// call directly.
int SetupFailed(const char* format, int line)
{
    fnLog(2, format, __FILE__, line);
    UpdateDeviceStatus(kDeviceStateError, kSetupFailedCode);
    return -1;
}

}  // namespace

int SetWirelessHartNetworkParameters(GatewayConfiguration* record)
{
    constexpr int id = XMLRPC_CLIENT_LNM_TX;
    // A record that was never read holds network ID 0 and no join key; pushed
    // to the manager it would lock every device out.
    if (record == nullptr || record->bRead == 0) {
        fnLog(2, "\nERRLNM : Error Gateway Config Structure is NULL in %s\n line %d\n", __FILE__, __LINE__);
        UpdateDeviceStatus(kDeviceStateError, kNoRecordCode);
        return -1;
    }
    // SetNetworkId expects hexadecimal text, so a decimal ID is converted first: "1229" becomes
    // "4cd".
    if (std::strcmp(record->sNetworkIdType, "dec") == 0) {
        uint16_t value = 0;
        if (!ParseDecU16(record->sNetworkId, &value)) {
            return SetupFailed("\nERRLNM : Error Setting Network ID in %s\n line %d\n", __LINE__);
        }
        OsSnprintf(record->sNetworkId, sizeof record->sNetworkId, "%x", value);
    }
    if (SetNetworkId(record->sNetworkId, id) != 0) {
        return SetupFailed("\nERRLNM : Error Setting Network ID in %s\n line %d\n", __LINE__);
    }
    if (SetNetworkSecurityMode(record->nSecurityMode, id) == 0) {
        // Mode 0 sets one key for the whole network; mode 1 ties the key to the single MAC in the
        // record.
        if (record->nSecurityMode == 0 && SetCommonJoinKey(record->sJoinKey, id) != 0) {
            return SetupFailed("\nERRLNM : Error Setting Common Join Key in %s\n line %d\n", __LINE__);
        }
        if (record->nSecurityMode == 1 && SetJoinKeyForAclMote(record->sMoteMacAddress, record->sJoinKey, id) != 0) {
            return SetupFailed("\nERRLNM : Error Setting ACL Join Key in %s\n line %d\n", __LINE__);
        }
    }
    if (ActivateAdvertising(record->nAdvertisingTime, id) != 0) {
        return SetupFailed("\nERRLNM : Error Activating Advertising in %s\n line %d\n", __LINE__);
    }
    if (ApplyChannelBlackListFromConfig(id) != 0) {
        return SetupFailed("\nERRLNM : Error Putting Channel Blacklist in %s\n line %d\n", __LINE__);
    }
    // An index beyond the profile table skips this step instead of failing the setup, so the
    // manager keeps the profile it has.
    if (record->nGatewayProfile < kNumBandwidthProfiles && SetBandwidthProfile(record->nGatewayProfile, id) != 0) {
        return SetupFailed("\nERRLNM : Error Setting Bandwidth Profile in %s\n line %d\n", __LINE__);
    }
    // The fixed limit replaces whatever the record held before it is sent, so the record
    // afterwards shows the value the manager was asked for.
    OsStrlcpy(record->sMaxMotes, sizeof record->sMaxMotes, kMaxMotes);
    if (SetMaxNumberOfMotes(record->sMaxMotes, id) != 0) {
        return SetupFailed("\nERRLNM : Error Setting Max Number of Joinable Motes in %s\n line %d\n", __LINE__);
    }
    return 0;
}

int SetNetworkId(const char* text, int id)
{
    uint16_t value = 0;
    if (!ParseHexU16(text, &value)) {
        DebugLog(kDebugSectionNetworkId, "LNM - Setting network ID ERROR - %s", "not a hexadecimal network ID");
        return -1;
    }
    // The manager takes the ID in decimal: the text "1a" is sent, and expected back, as 26.
    const std::string fragment = "<networkId>" + std::to_string(value) + "</networkId>";
    const std::string doc = "<config><Network>" + fragment + "</Network></config>";
    // Taken here as well as in SetConfigEchoed, so the slot is not released between the call and
    // the reading of its fault string below.
    XmlRpcClientGuard guard(id);
    const int rc = SetConfigEchoed(id, doc, fragment, "SetNetworkId");
    if (rc == 0) {
        DebugLog(kDebugSectionNetworkId, "Setting network ID successful");
        // The gateway's current network ID follows only after the manager has echoed the new one;
        // after a failure the stored value stays.
        SetNetworkIdValue(value, 0, 1);
    } else if (rc == -1) {
        DebugLog(kDebugSectionNetworkId, "LNM - strstr failure");
    } else {
        DebugLog(kDebugSectionNetworkId, "LNM - Setting network ID ERROR - %s", GetXmlRpcFaultString(id));
    }
    return rc;
}

int SetNetworkSecurityMode(uint32_t mode, int id)
{
    // Bounds the index into the mode names; no other mode has a text to send.
    if (mode > 1) return -1;
    const std::string fragment = std::string("<securityMode>") + kSecurityModeNames[mode] + "</securityMode>";
    return SetConfigEchoed(id, "<config><Security>" + fragment + "</Security></config>", fragment,
                           "SetNetworkSecurityMode");
}

int SetCommonJoinKey(const char* joinKey, int id)
{
    KeyText key;
    if (!CopyJoinKey(joinKey, &key)) {
        fnLog(2, "\nERRLNM : commonJoinKey is not 32 hexadecimal digits %s\n line %d\n", __FILE__, __LINE__);
        return -1;
    }
    SecretDocument doc;
    doc.text = std::string("<config><Security><commonJoinKey>") + key.text + "</commonJoinKey></Security></config>";
    XmlRpcClientGuard guard(id);
    if (BeginXmlRpcCall("SetCommonJoinKey") != 0) return -1;
    std::string answer;
    const int rc = SetConfig(id, doc.text, &answer);
    // The answer may repeat the key, so it is overwritten before its memory is released, whatever
    // the return code. This is also why only the code is kept and logged.
    std::fill(answer.begin(), answer.end(), '\0');
    if (rc != 0) {
        fnLog(2, "\nERRLNM : commonJoinKey client call failure errVar=%d  %s\n line %d\n", rc, __FILE__, __LINE__);
    }
    EndXmlRpcCall("SetCommonJoinKey");
    return rc;
}

int SetJoinKeyForAclMote(const char* mac, const char* joinKey, int id)
{
    KeyText key;
    // MAC and key enter the document without escaping, so both are checked before it is built.
    if (IsManagerMacText(mac) == 0 || !CopyJoinKey(joinKey, &key)) return -1;
    SecretDocument doc;
    doc.text = std::string("<config><Security><Acl><Device><macAddr>") + mac + "</macAddr><joinKey>" + key.text +
               "</joinKey> </Device></Acl></Security></config>";
    return SetConfigPlain(id, doc.text, "SetJoinKeyForAclMote", true);
}

int ActivateAdvertising(uint32_t time, int id)
{
    XmlRpcClientGuard guard(id);
    if (BeginXmlRpcCall("ActivateAdvertising") != 0) return -1;
    xmlrpc_value* result = nullptr;
    // The "i" in the format makes the library read an xmlrpc_int32 from the variable arguments,
    // where no conversion takes place, hence the explicit cast. The MAC constant addresses the
    // request to all motes.
    const int rc = CallXmlRpcMethod(id, kLnmActivateAdvertising, &result, "(si)", kAllMotesMac,
                                    static_cast<xmlrpc_int32>(time));
    if (result != nullptr) FreeXmlRpcResult(result, "ActivateAdvertising");
    EndXmlRpcCall("ActivateAdvertising");
    return rc;
}

int SetChannelBlackListFrequency(const char (*frequencies)[5], int count, int id)
{
    if (count < 0 || count > kNumChannels || (count > 0 && frequencies == nullptr)) return -1;
    std::string doc = "<config><Network><ChannelBlackList>";
    std::string last;
    for (int i = 0; i < count; ++i) {
        // Bounded by the array size, so an entry that fills all five bytes without a terminator is
        // still read within its array.
        const std::string text(frequencies[i], strnlen(frequencies[i], sizeof frequencies[i]));
        bool known = false;
        for (const char* f : kChannelFrequencyTexts) known = known || text == f;
        // One text outside the known frequencies refuses the whole list before anything is sent.
        if (!known) return -1;
        last = "<frequency>" + text + "</frequency>";
        doc += last;
    }
    doc += "</ChannelBlackList></Network></config>";
    // An empty list still sends the empty element. There is then no frequency to look for in the
    // answer, so only the return code is judged.
    if (last.empty()) return SetConfigPlain(id, doc, "SetChannelBlackListFrequency", true);
    // The last entry stands for the list: with two frequencies, the answer must contain the
    // element of the second.
    return SetConfigEchoed(id, doc, last, "SetChannelBlackListFrequency");
}

void BuildBandwidthProfileXml(std::string& out, const char* name, int minServicesPkPeriod, int usFrameSize,
                              int dsFrameSize)
{
    // Cleared before the null test, so a null name yields an empty string and not the text of an
    // earlier call.
    out.clear();
    if (name == nullptr) return;
    out = std::string("<bandwidthProfile>") + name + "</bandwidthProfile> <minServicesPkPeriod>" +
          std::to_string(minServicesPkPeriod) + "</minServicesPkPeriod>";
    // Only the manual profile carries frame sizes; for other names the two arguments are ignored.
    if (std::strcmp(name, "Manual") == 0) {
        out += " <manualUSFrameSize>" + std::to_string(usFrameSize) + "</manualUSFrameSize> <manualDSFrameSize>" +
               std::to_string(dsFrameSize) + "</manualDSFrameSize>";
    }
}

int SetBandwidthProfile(uint32_t profileIndex, int id)
{
    std::string fragment;
    if (profileIndex < kNumBandwidthProfiles) {
        const BandwidthProfile& p = BandwidthProfiles[profileIndex];
        BuildBandwidthProfileXml(fragment, p.name, p.minServicesPkPeriod, p.manualUSFrameSize, p.manualDSFrameSize);
    }
    XmlRpcClientGuard guard(id);
    if (BeginXmlRpcCall("SetBandwidthProfile") != 0) return -1;
    std::string answer;
    // The answer is received but not compared, so success means only that the call returned no
    // fault.
    const int rc = SetConfig(id, "<config><Network>" + fragment + "</Network></config>", &answer);
    EndXmlRpcCall("SetBandwidthProfile");
    return rc;
}

int SetMaxNumberOfMotes(const char* countText, int id)
{
    uint16_t count = 0;
    if (!ParseDecU16(countText, &count)) return -1;
    // Built from the parsed number and not from the caller's text, so leading zeros vanish: "0250"
    // is sent and looked for as 250.
    const std::string fragment = "<maxMotes>" + std::to_string(count) + "</maxMotes>";
    XmlRpcClientGuard guard(id);
    std::string answer;
    int rc = SetConfig(id, "<config><Network>" + fragment + "</Network></config>", &answer);
    if (rc == 0 && answer.find(fragment) == std::string::npos) rc = -1;
    return rc;
}

int AddSingleDeviceToGatewayACL(const char* mac, const char* joinKey, int id)
{
    KeyText key;
    // The key is checked and upper-cased again for each device, so callers may pass it in either
    // case.
    if (IsManagerMacText(mac) == 0 || !CopyJoinKey(joinKey, &key)) return -1;
    SecretDocument doc;
    doc.text = std::string("<config><Security><Acl><Device><macAddr>") + mac + "</macAddr><joinKey>" + key.text +
               "</joinKey></Device></Acl></Security></config>";
    return SetConfigPlain(id, doc.text, "AddSingleDeviceToGatewayACL", true);
}

int DeleteDeviceFromACL(const char* mac, int id)
{
    if (IsManagerMacText(mac) == 0) return -1;
    // The MAC alone names the entry to delete; no key is needed.
    const std::string doc =
        std::string("<config><Security><Acl><Device><macAddr>") + mac + "</macAddr></Device></Acl></Security></config>";
    XmlRpcClientGuard guard(id);
    xmlrpc_value* result = nullptr;
    const int rc = CallXmlRpcMethod(id, kLnmDeleteConfig, &result, "(s)", doc.c_str());
    if (result != nullptr) FreeXmlRpcResult(result, "DeleteDeviceFromACL");
    return rc == 0 ? 0 : -1;
}

int AddMacsToGatewayACL(const char (*macs)[kMacTextSize], int count, const char* joinKey, int id)
{
    if (count < 0 || (count > 0 && macs == nullptr)) return -1;
    KeyText key;
    if (joinKey != nullptr) {
        OsStrlcpy(key.text, sizeof key.text, joinKey);
    } else if (GetJoinKeyFromXmlConfig(key.text) != 0) {
        return -1;
    }
    // Held over the whole loop so that other users of the slot cannot come in between two devices.
    // The nested calls take the guard again on the same thread.
    XmlRpcClientGuard guard(id);
    for (int i = 0; i < count; ++i) {
        const std::string mac(macs[i], strnlen(macs[i], kMacTextSize));
        const int rc = AddSingleDeviceToGatewayACL(mac.c_str(), key.text, id);
        // Stops at the first failure and returns its code. Devices added before it stay in the
        // list.
        if (rc != 0) return rc;
    }
    return 0;
}

int AddDevicesToGatewayACL(const char* joinKey, int id)
{
    // The MACs are read before the slot is held: the database mutex comes
    // before a client slot, never after it.
    char macs[kDatabaseCapacity][kMacTextSize];
    int count = 0;
    const int rc = GetAllNonSubDeviceMacAddresses(macs, kDatabaseCapacity, &count);
    // No devices is a success, and it returns before the join key is looked up.
    if (rc != 0 || count == 0) return rc;
    return AddMacsToGatewayACL(macs, count, joinKey, id);
}

int DeleteDevicesFromACL(const char (*macs)[kMacTextSize], uint8_t count, int id)
{
    if (count > 0 && macs == nullptr) return -1;
    int result = 0;
    for (int i = 0; i < count; ++i) {
        const std::string mac(macs[i], strnlen(macs[i], kMacTextSize));
        // A failed delete does not stop the loop: the remaining devices are still tried, and the
        // result stays -1 once one has failed. The guard is taken per device, not for the batch.
        if (DeleteDeviceFromACL(mac.c_str(), id) != 0) {
            fnLog(2, "Failed to delete device MAC = %s from ACL\n", mac.c_str());
            result = -1;
        }
    }
    return result;
}

int GetJoinKeyFromXmlConfig(char out[33])
{
    if (out == nullptr) return -1;
    // Also provides the terminator, since the copies below fill only the 32 digits.
    std::memset(out, 0, kJoinKeyTextLength + 1);
    ConfigRequest requests[4] = {};
    for (int i = 0; i < 4; ++i) {
        OsStrlcpy(requests[i].section, sizeof requests[i].section, "NETWORK");
        // The key is stored as four parts of eight digits under JOINKEY1 to JOINKEY4, in reading
        // order.
        OsSnprintf(requests[i].key, sizeof requests[i].key, "JOINKEY%d", i + 1);
    }
    int rc = ReadConfigValues(requests, 4);
    for (int i = 0; rc == 0 && i < 4; ++i) {
        const char* part = requests[i].value;
        // The length must be checked before the digit loop, which reads eight characters and is
        // skipped once rc is set.
        if (std::strlen(part) != 8) rc = -1;
        for (int k = 0; rc == 0 && k < 8; ++k) {
            if (!std::isxdigit(static_cast<unsigned char>(part[k]))) rc = -1;
        }
        // Each part lands at eight times its index: JOINKEY3 has index 2 and fills positions 16 to
        // 23.
        if (rc == 0) std::memcpy(out + 8 * i, part, 8);
    }
    // Every part is wiped on success and on failure alike, because the requests hold the key in
    // clear text.
    for (ConfigRequest& r : requests) {
        volatile char* p = r.value;
        for (size_t i = 0; i < sizeof r.value; ++i) p[i] = 0;
    }
    // A bad later part would otherwise leave the earlier ones in the output; the caller gets the
    // whole key or an empty string.
    if (rc != 0) std::memset(out, 0, kJoinKeyTextLength + 1);
    return rc;
}

int ParseMoteState(const char* answer, uint8_t* state)
{
    if (answer == nullptr || state == nullptr) return -1;
    xmlDocPtr doc = XmlParseMemory(answer, static_cast<int>(std::strlen(answer)));
    if (doc == nullptr) return -1;
    int rc = -1;
    xmlNodePtr mote = FindFirstElementByName(xmlDocGetRootElement(doc), "Mote");
    xmlNodePtr stateNode = nullptr;
    // Only direct children of the first Mote are considered, so a state element deeper in the
    // answer is not mistaken for the mote's own.
    for (xmlNodePtr n = mote != nullptr ? mote->children : nullptr; n != nullptr; n = n->next) {
        if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST "state") == 0) {
            stateNode = n;
            break;
        }
    }
    if (stateNode != nullptr) {
        const std::string text = ElementText(stateNode);
        // The state is the position of its name in the table, so the table order must match the
        // numeric state constants. An unknown name leaves the output untouched and returns -1.
        for (uint8_t i = 0; i < sizeof MoteStateNames / sizeof MoteStateNames[0]; ++i) {
            if (text == MoteStateNames[i]) {
                *state = i;
                rc = 0;
                break;
            }
        }
    }
    xmlFreeDoc(doc);
    return rc;
}

int GetMoteState(const char* mac, uint8_t* state, int id)
{
    if (mac == nullptr || state == nullptr || IsManagerMacText(mac) == 0) return -1;
    const std::string doc =
        std::string("<config><Motes><Mote><macAddr>") + mac + "</macAddr><state/> </Mote></Motes></config>";
    XmlRpcClientGuard guard(id);
    if (BeginXmlRpcCall("GetMoteState") != 0) return -1;
    std::string answer;
    int rc = CallXmlRpcForString(id, kLnmGetConfig, &answer, "(ss)", "all", doc.c_str());
    // Parsed before the end hook runs. A fault and an unusable answer both end up as -1 for the
    // caller.
    if (rc == 0) rc = ParseMoteState(answer.c_str(), state);
    EndXmlRpcCall("GetMoteState");
    return rc == 0 ? 0 : -1;
}

int IsMoteOperational(const char* mac, int id)
{
    uint8_t state = 0;
    // A state that cannot be read counts as not operational, so 0 does not prove that the mote is
    // in another state.
    return GetMoteState(mac, &state, id) == 0 && state == kMoteStateOperational ? 1 : 0;
}

int RequestUpdateToDeviceFastPipeStatus(const char* mac, int pipeStatus, int id)
{
    DebugLog(kDebugSectionFastPipe, "START of processing");
    if (mac == nullptr) {
        fnLog(2, "Fast Pipe request failed due to NULL Mac Address\n");
        DebugLog(kDebugSectionFastPipe, "Fast Pipe request failed due to NULL Mac Address\n");
        return -1;
    }
    if (pipeStatus < PIPE_STATUS_OFF || pipeStatus > PIPE_STATUS_DOWNSTREAM) {
        fnLog(2, "Fast Pipe request failed due to invalid Pipe Status value, value supplied = %d\n", pipeStatus);
        DebugLog(kDebugSectionFastPipe, "Fast Pipe request failed due to invalid Pipe Status value, value supplied = %d\n",
                 pipeStatus);
        return -1;
    }
    // Refuses an unknown client id before a guard is built on it.
    if (GetXmlRpcClientName(id) == nullptr) {
        fnLog(2, "Fast Pipe request failed due to invalid xmlrpc client ID, ID supplied = %d\n", id);
        DebugLog(kDebugSectionFastPipe, "Fast Pipe request failed due to invalid xmlrpc client ID, ID supplied = %d\n", id);
        return -1;
    }
    DebugLog(kDebugSectionFastPipe, "pMacAddress = %s", mac);
    DebugLog(kDebugSectionFastPipe, "ePipeStatus = %d", pipeStatus);
    // Pending is a valid status but nothing the manager can be asked for, so it succeeds without a
    // call.
    if (pipeStatus == PIPE_STATUS_PENDING) return 0;

    XmlRpcClientGuard guard(id);
    xmlrpc_value* result = nullptr;
    int rc = 0;
    if (pipeStatus == PIPE_STATUS_OFF) {
        DebugLog(kDebugSectionFastPipe, "Calling deactivateFastPipe");
        rc = CallXmlRpcMethod(id, kLnmDeactivateFastPipe, &result, "(s)", mac);
    } else {
        DebugLog(kDebugSectionFastPipe, "Calling activateFastPipe with %s", kPipeNames[pipeStatus]);
        // The index is within the table because of the range check above, and off and pending have
        // already been handled.
        rc = CallXmlRpcMethod(id, kLnmActivateFastPipe, &result, "(ss)", mac, kPipeNames[pipeStatus]);
    }
    if (result != nullptr) FreeXmlRpcResult(result, "RequestUpdateToDeviceFastPipeStatus");
    if (rc != 0) {
        fnLog(2, "Fast pipe request for MAC = %s failed to be processed by Network Manager\n", mac);
        fnLog(2, "Error string from request = %s\n", GetXmlRpcFaultString(id));
        return -1;
    }
    // Success means the manager accepted the request without a fault; it does not show that the
    // pipe has changed yet.
    fnLog(1, "Fast pipe request for MAC = %s received successfully by Network Manager\n", mac);
    return 0;
}
