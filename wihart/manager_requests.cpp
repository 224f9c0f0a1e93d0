/*
 * Sends requests to the network manager over XML-RPC and keeps the state that their answers and
 * later reports build up. A typical request checks its arguments, takes the client slot with
 * XmlRpcClientGuard, makes the call between BeginXmlRpcCall and EndXmlRpcCall, and reduces the
 * answer to a return code. Exchanges answer with a callback id, which is registered as started in
 * m_pendingTable; a later UpdatePendingCommandStatus with that id marks it finished, and
 * ResetNetwork can then make the pending network id current. The hex buffer, the pending table and
 * the access point's MAC each have a mutex.
 */
#include "wihart/manager_requests.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/bytes.h"
#include "core/log.h"
#include "core/os.h"
#include "core/xml.h"
#include "devicedb/cmddata.h"
#include "devicedb/lookup.h"
#include "devicedb/stores.h"
#include "hartcmd/hart_cmd_index.h"
#include "hartcmd/hart_tx_cmd.h"
#include "wihart/channel_blacklist.h"
#include "config/gateway_config.h"
#include "wihart/network_setup.h"
#include "wihart/lnm_client.h"
#include "wihart/tx_stack.h"

namespace {

inline constexpr int kDebugSectionManagerRequest = 19;
inline constexpr int kDebugSectionExchange = 18;
inline constexpr size_t kJoinKeyBufferSize = 33;

// The frame as hex text; used only under the calling slot's lock.
char m_pHexData[kHexDataSize];
// Sends on different client slots can overlap, so a slot's lock alone would not protect this one
// shared buffer.
OsMutex m_hexMutex = PTHREAD_MUTEX_INITIALIZER;

// Held only while table rows are read or changed; SetNetworkIdValue and ApplyPendingNetworkId copy
// out what they need and release it before writing device data or configuration.
OsMutex m_pendingMutex = PTHREAD_MUTEX_INITIALIZER;
// The row index is the pending type, and row 0 belongs to the network id exchange. An idle row has
// the reserved callback id and status -1; status 0 means started and 1 finished.
PendingCommandEntry m_pendingTable[kNumPendingCommands] = {
    {kNoPendingCallbackId, 0, -1, 0, 0, 0},
    {kNoPendingCallbackId, 0, -1, 0, 0, 0},
    {kNoPendingCallbackId, 0, -1, 0, 0, 0},
};

OsMutex m_apMacMutex = PTHREAD_MUTEX_INITIALIZER;
char m_apMoteMac[kApMacSize] = "";

ManagerTxStackClearFunc m_txStackClear = nullptr;

// Reads an integer answer; 0 and *value, or -1.
int ReadIntResult(xmlrpc_value* result, int* value)
{
    if (result == nullptr) return -1;
    // A separate env keeps a type fault found here apart from the client's own fault state. *value
    // is written only after a successful read, so the caller's preset survives a failure.
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    int v = -1;
    xmlrpc_read_int(&env, result, &v);
    const bool failed = env.fault_occurred != 0;
    xmlrpc_env_clean(&env);
    if (failed) return -1;
    *value = v;
    return 0;
}

// A "reset" style call answered by a string: 0 for "OK", -1 another string, or the fault.
int CallForOk(int clientId, const char* method, const char* name, const char* format, const char* a,
              const char* b = nullptr)
{
    std::string answer;
    const int rc = b == nullptr ? CallXmlRpcForString(clientId, method, &answer, format, a)
                                : CallXmlRpcForString(clientId, method, &answer, format, a, b);
    if (rc != 0) {
        fnLog(2, "\n ERROR in %s errVar = %d \n", name, rc);
        return rc;
    }
    // The comparison is exact, so a call that went through can still fail: an answer of "ok" in
    // lower case gives -1.
    if (answer != "OK") {
        fnLog(2, "\n ERROR in %s Response = %s \n", name, answer.c_str());
        return -1;
    }
    return 0;
}

// One exchange call that answers a callback id. 0 and *id, or -1.
template <typename... Args>
int CallForCallbackId(int clientId, const char* method, const char* name, int32_t* id, const char* format,
                      Args... args)
{
    xmlrpc_value* result = nullptr;
    const int rc = CallXmlRpcMethod(clientId, method, &result, format, args...);
    // Unlike in CallForOk, the fault code is not passed on: the caller gets -1 and the log gets
    // the fault string. A result that exists despite the failure is freed here too.
    if (rc != 0) {
        fnLog(2, "\n ERROR in %s Fault String = %s \n", name, GetXmlRpcFaultString(clientId));
        if (result != nullptr) FreeXmlRpcResult(result, name);
        return -1;
    }
    int value = -1;
    const int read = ReadIntResult(result, &value);
    if (result != nullptr) FreeXmlRpcResult(result, name);
    // Zero and negative values are refused because UpdatePendingCommandStatus ignores id 0, so
    // such an exchange could not be followed. An answer of 57 gives *id = 57; an answer of 0
    // leaves *id untouched and returns -1.
    if (read != 0 || value <= 0) {
        fnLog(2, "\n ERROR Reading CallBackId for Request %s error string = %s \n", name,
              read != 0 ? "unreadable" : "not a callback id");
        return -1;
    }
    *id = value;
    return 0;
}

// Both command answers get the same four bytes, high byte first. With first 1234 (0x04D2) and
// current 1 they are 04 D2 00 01.
void WriteGatewayNetworkIdAnswers(uint16_t first, uint16_t current)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(first),
                              static_cast<uint8_t>(current >> 8), static_cast<uint8_t>(current)};
    WriteDeviceCmdDataRaw(0, HART_IDX_CMD0773_RSP, bytes, sizeof bytes);
    WriteDeviceCmdDataRaw(0, HART_IDX_CMD0774_RSP, bytes, sizeof bytes);
}

// getConfig "all" with doc; the answer text into *answer. 0, fault or -1.
int GetConfigAnswer(int clientId, const std::string& doc, std::string* answer, const char* name)
{
    // The caller must already hold the client slot, because nothing here takes it. The Begin and
    // End pair encloses just the call, and the fault string is read while the caller still holds
    // the slot.
    if (BeginXmlRpcCall(name) != 0) {
        fnLog(2, "\n ERROR Acquiring mutex to login token in %s \n", name);
        return -1;
    }
    const int rc = CallXmlRpcForString(clientId, kLnmGetConfig, answer, "(ss)", "all", doc.c_str());
    EndXmlRpcCall(name);
    if (rc != 0) fnLog(2, "\n ERROR in %s error string = %s \n", name, GetXmlRpcFaultString(clientId));
    return rc;
}

// A mote document with the MAC checked first: outside text never shapes it.
bool MoteDocument(const char* mac, const char* tail, std::string* doc)
{
    // The tail lands inside the Mote element after the MAC selector, so it can name the fields to
    // read or, as in SetDeviceRoutingStatus, the value to write. On a refused MAC *doc is not
    // touched.
    if (IsManagerMacText(mac) == 0) {
        fnLog(2, "\n ERROR - MAC address is not valid for a manager request\n");
        return false;
    }
    *doc = "<config><Motes><Mote><macAddr>";
    *doc += mac;
    *doc += "</macAddr>";
    *doc += tail;
    *doc += "</Mote></Motes></config>";
    return true;
}

int LatencyItems(const char* mac, int clientId, int* item1)
{
    // Expects the caller to hold the client slot. A fault code is returned as it is, while an
    // answer of the wrong shape gives -1; *item1 is written only on success.
    if (IsManagerMacText(mac) == 0) return -1;
    xmlrpc_value* result = nullptr;
    const int rc = CallXmlRpcMethod(clientId, kLnmGetLatency, &result, "(s)", mac);
    if (rc != 0) {
        fnLog(2, "\n ERROR in %s error string = %s \n", "GetMoteLatency", GetXmlRpcFaultString(clientId));
        if (result != nullptr) FreeXmlRpcResult(result, "GetMoteLatency");
        return rc;
    }
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    int out = -1;
    // The latency is the second array item (index 1), so at least two items are needed. With items
    // 7 and 1250, out becomes 0 and *item1 is 1250; a negative number is refused.
    if (result != nullptr && xmlrpc_array_size(&env, result) >= 2 && env.fault_occurred == 0) {
        xmlrpc_value* item = nullptr;
        xmlrpc_array_read_item(&env, result, 1, &item);
        if (env.fault_occurred == 0 && item != nullptr) {
            int v = 0;
            xmlrpc_read_int(&env, item, &v);
            if (env.fault_occurred == 0 && v >= 0) {
                *item1 = v;
                out = 0;
            }
            // Reading an array item hands over a reference of its own, which has to be released
            // apart from the array.
            xmlrpc_DECREF(item);
        }
    }
    xmlrpc_env_clean(&env);
    if (result != nullptr) FreeXmlRpcResult(result, "GetMoteLatency");
    return out;
}

}  // namespace

void SetManagerTxStackClear(ManagerTxStackClearFunc clear)
{
    m_txStackClear = clear;
}

// ---- HART traffic -----------------------------------------------------------

int SendHARTRequest(int, const char* mac, const uint8_t* frame, uint16_t frameLength, uint32_t* callbackId,
                    uint32_t sendFlag, int clientId)
{
    if (mac == nullptr || frame == nullptr || callbackId == nullptr || frameLength > kMaxHartFrameLength) return -1;
    // A join key never reaches the log; other frames are logged whole.
    const bool secret = HartTxFrameCarriesJoinKey(frame, frameLength);
    XmlRpcClientGuard guard(clientId);
    // The lock order is client slot first, then hex buffer. The mutex stays held across the call
    // because the call reads m_pHexData, so sends on different slots take turns.
    OsMutexGuard hexGuard(m_hexMutex);
    std::memset(m_pHexData, 0, sizeof m_pHexData);
    if (fnHextoString(m_pHexData, frame, sizeof m_pHexData, frameLength) != 0) return -1;
    const char* shown = secret ? "(frame with join key not shown)" : m_pHexData;
    BeginXmlRpcCall("SendHARTRequest");
    xmlrpc_value* result = nullptr;
    const int rc = CallXmlRpcMethod(clientId, kLnmSendRequest, &result, "(sssbs)", mac, "maintenance", "high",
                                    static_cast<xmlrpc_bool>(sendFlag != 0), m_pHexData);
    int out = -1;
    int32_t id = -1;
    if (rc != 0) {
        DebugLog(kDebugSectionManagerRequest, "ERROR in SendHARTRequest \nERROR fault string = %s",
                 GetXmlRpcFaultString(clientId));
        DebugLog(kDebugSectionManagerRequest, "pMacAddress            = %s", mac);
        DebugLog(kDebugSectionManagerRequest, "m_pHexData             = %s", shown);
        DebugLog(kDebugSectionManagerRequest, "m_glnmData.serverUrl   = %s", kLnmServerUrl);
        DebugLog(kDebugSectionManagerRequest, "pAppDomain             = %s", "maintenance");
        fnLog(2, "\n ERROR %d in SendHARTRequest fault string = %s \n", rc, GetXmlRpcFaultString(clientId));
        if (result != nullptr) FreeXmlRpcResult(result, "SendHARTRequest");
    } else {
        int value = -1;
        if (ReadIntResult(result, &value) != 0 || value <= 0) {
            // Id 0 is what burst messages carry; such a request could never be completed.
            fnLog(2, "\nERRLNM: Reading CallBackId for Request %s %s\n", mac, shown);
        } else {
            id = value;
            *callbackId = static_cast<uint32_t>(value);
            out = 0;
        }
        FreeXmlRpcResult(result, "SendHARTRequest");
        fnLog(1, "\n NM Request: %s CallBackId: %d \n", shown, id);
    }
    EndXmlRpcCall("SendHARTRequest");
    // Wiped before the mutex is released, so a frame with a join key does not linger in the static
    // buffer.
    std::memset(m_pHexData, 0, sizeof m_pHexData);
    return out;
}

// ---- Resets -----------------------------------------------------------------

int ResetNetwork(int clientId, int applyPendingNetworkId)
{
    ApplyChannelBlackListFromConfig(clientId);
    int rc = -1;
    {
        XmlRpcClientGuard guard(clientId);
        if (BeginXmlRpcCall("ResetNetwork") != 0) return -1;
        rc = CallForOk(clientId, kLnmReset, "ResetNetwork", "(s)", "network");
        EndXmlRpcCall("ResetNetwork");
        if (rc == 0) {
            // The pending id must be applied before the table is reset, because
            // ResetPendingCommandTable clears the status and updated values that
            // ApplyPendingNetworkId decides on.
            if (applyPendingNetworkId == 1) ApplyPendingNetworkId();
            ResetPendingCommandTable();
        }
    }
    // Emptied outside the slot: the recovery holds every slot and then the stack.
    if (rc == 0) {
        if (m_txStackClear != nullptr) m_txStackClear();
        else TxStackClear();
    }
    return rc;
}

int ResetMote(const char* mac, int clientId)
{
    if (IsManagerMacText(mac) == 0) return -1;
    XmlRpcClientGuard guard(clientId);
    return CallForOk(clientId, kLnmReset, "ResetMote", "(ss)", "mote", mac);
}

int ResetMoteById(uint32_t moteId, int clientId)
{
    char text[12];
    OsSnprintf(text, sizeof text, "%u", moteId);
    XmlRpcClientGuard guard(clientId);
    return CallForOk(clientId, kLnmResetWithId, "ResetMoteById", "(ss)", "mote", text);
}

int ResetManager(int clientId)
{
    XmlRpcClientGuard guard(clientId);
    return CallForOk(clientId, kLnmReset, "ResetManager", "(s)", "system");
}

// ---- Exchanges ----------------------------------------------------------------

int ExchangeNetworkId(uint16_t networkId, uint32_t* callbackId, int clientId)
{
    if (callbackId == nullptr) return -1;
    XmlRpcClientGuard guard(clientId);
    if (BeginXmlRpcCall("ExchangeNetworkId") != 0) {
        fnLog(2, "\n ERROR Acquiring mutex to login token in %s \n", "ExchangeNetworkId");
        return -1;
    }
    int32_t id = -1;
    const int rc = CallForCallbackId(clientId, kLnmExchangeNetworkId, "ExchangeNetworkId", &id, "(i)",
                                     static_cast<xmlrpc_int32>(networkId));
    // Registered with status 0 once the id is known, so that a later report with the same id finds
    // row 0. SetNetworkIdValue then keeps networkId as pending only; it becomes current in
    // ApplyPendingNetworkId.
    if (rc == 0) {
        *callbackId = static_cast<uint32_t>(id);
        UpdatePendingCommandStatus(*callbackId, PENDING_NETWORK_ID, 0);
        SetNetworkIdValue(networkId, 1, 1);
    }
    fnLog(1, "\n NM Request: New Network ID = %d CallBackId: %d \n", networkId, id);
    EndXmlRpcCall("ExchangeNetworkId");
    return rc;
}

namespace {

int MoteOperationalOrRefuse(const char* mac, int clientId, const char* name)
{
    if (IsManagerMacText(mac) == 0) return -1;
    // Called with the client slot held and before BeginXmlRpcCall, so a refusal needs no matching
    // EndXmlRpcCall. Answers other than 1 count as not operational.
    if (IsMoteOperational(mac, clientId) == 1) return 0;
    DebugLog(kDebugSectionNetworkId, "ERROR - Device MAC %s is NOT Operational", mac);
    fnLog(2, "\n ERROR in %s Device MAC %s is NOT in Operational State\n", name, mac);
    return -1;
}

}  // namespace

int ExchangeMoteNetworkId(const char* mac, uint16_t networkId, uint32_t* callbackId, int clientId)
{
    if (mac == nullptr || callbackId == nullptr) return -1;
    XmlRpcClientGuard guard(clientId);
    if (MoteOperationalOrRefuse(mac, clientId, "ExchangeMoteNetworkId") != 0) return -1;
    if (BeginXmlRpcCall("ExchangeMoteNetworkId") != 0) return -1;
    int32_t id = -1;
    const int rc = CallForCallbackId(clientId, kLnmExchangeMoteNetworkId, "ExchangeMoteNetworkId", &id, "(si)", mac,
                                     static_cast<xmlrpc_int32>(networkId));
    if (rc == 0) {
        *callbackId = static_cast<uint32_t>(id);
        // Registered by type, so a later mote network id exchange takes over the same row, and
        // GetPendingCommandStatus then returns -1 for the older id.
        UpdatePendingCommandStatus(*callbackId, PENDING_MOTE_NETWORK_ID, 0);
        DebugLog(kDebugSectionExchange, "ExchangeMoteNetworkId successful, callback ID = %d", id);
    }
    fnLog(1, "\n NM Request: Exchange Mote Network Id = 0x%x CallBackId: %d \n", networkId, id);
    EndXmlRpcCall("ExchangeMoteNetworkId");
    return rc;
}

int ExchangeMoteJoinKey(const char* mac, const char* joinKey, uint32_t* callbackId, int clientId)
{
    if (mac == nullptr || joinKey == nullptr || callbackId == nullptr || IsJoinKeyText(joinKey) == 0) return -1;
    XmlRpcClientGuard guard(clientId);
    if (MoteOperationalOrRefuse(mac, clientId, "ExchangeMoteJoinKey") != 0) return -1;
    if (BeginXmlRpcCall("ExchangeMoteJoinKey") != 0) return -1;
    int32_t id = -1;
    const int rc =
        CallForCallbackId(clientId, kLnmExchangeMoteJoinKey, "ExchangeMoteJoinKey", &id, "(ss)", mac, joinKey);
    if (rc == 0) {
        *callbackId = static_cast<uint32_t>(id);
        UpdatePendingCommandStatus(*callbackId, PENDING_JOIN_KEY, 0);
        DebugLog(kDebugSectionExchange, "ExchangeMoteJoinKey successful, callback ID = %d", id);
    }
    fnLog(1, "\n NM Request: Exchange Mote Join Key CallBackId: %d \n", id);
    EndXmlRpcCall("ExchangeMoteJoinKey");
    return rc;
}

int ExchangeJoinKey(const char* joinKey, uint32_t* callbackId, int clientId)
{
    if (joinKey == nullptr || callbackId == nullptr || IsJoinKeyText(joinKey) == 0) return -1;
    // A local copy of at most 32 characters plus terminator, used for the call and wiped below on
    // success and failure alike; explicit_bzero is not optimised away as a plain memset could be.
    char key[kJoinKeyBufferSize];
    OsStrlcpy(key, sizeof key, joinKey);
    XmlRpcClientGuard guard(clientId);
    int rc = -1;
    if (BeginXmlRpcCall("ExchangeJoinKey") == 0) {
        int32_t id = -1;
        rc = CallForCallbackId(clientId, kLnmExchangeJoinKey, "ExchangeJoinKey", &id, "(s)", key);
        if (rc == 0) {
            *callbackId = static_cast<uint32_t>(id);
            // Shares its row with ExchangeMoteJoinKey, so whichever join key exchange was
            // registered last is the one that can be tracked.
            UpdatePendingCommandStatus(*callbackId, PENDING_JOIN_KEY, 0);
        }
        EndXmlRpcCall("ExchangeJoinKey");
    }
    explicit_bzero(key, sizeof key);
    return rc;
}

// ---- Pending commands ---------------------------------------------------------

void InitPendingCommandTable()
{
    OsMutexGuard guard(m_pendingMutex);
    // Replaces whole rows, so the pending and current network ids are dropped too, which
    // ResetPendingCommandTable keeps.
    for (PendingCommandEntry& row : m_pendingTable) row = {kNoPendingCallbackId, 0, -1, 0, 0, 0};
}

void ResetPendingCommandTable()
{
    // pendingFlag and the two network ids are left alone: ResetNetwork calls this right after
    // ApplyPendingNetworkId, and the id it has just made current must survive.
    OsMutexGuard guard(m_pendingMutex);
    for (PendingCommandEntry& row : m_pendingTable) {
        // All bits set as at start-up: an event without callback id must match no row.
        row.callbackId = kNoPendingCallbackId;
        row.updated = 0;
        row.status = -1;
    }
}

void UpdatePendingCommandStatus(uint32_t callbackId, int32_t type, int32_t status)
{
    // Neither reserved value may get in: kNoPendingCallbackId would match idle rows and overwrite
    // their status.
    if (callbackId == 0 || callbackId == kNoPendingCallbackId) return;
    OsMutexGuard guard(m_pendingMutex);
    // A match in row 0 means the exchange was registered earlier, so updated is set here. Example:
    // ExchangeNetworkId registers id 57 with status 0, updated 0 and pendingFlag 1; a later call
    // with id 57 and status 1 leaves status 1, updated 1 and pendingFlag 0, and
    // IsNetworkIdChangeFinished then returns 1.
    if (m_pendingTable[0].callbackId == callbackId) {
        m_pendingTable[0].status = status;
        m_pendingTable[0].updated = 1;
        if (status == 0) m_pendingTable[0].pendingFlag = 1;
        if (status == 1) m_pendingTable[0].pendingFlag = 0;
        return;
    }
    for (int row = 1; row < kNumPendingCommands; ++row) {
        if (m_pendingTable[row].callbackId == callbackId) {
            m_pendingTable[row].status = status;
            return;
        }
    }
    // An id that no row knows claims the row of its type and replaces the id there. Status values
    // other than 0 and 1 register nothing. For the network id updated starts at 0, so registering
    // does not count as a report.
    if (type >= 0 && type < kNumPendingCommands && (status == 0 || status == 1)) {
        m_pendingTable[type].callbackId = callbackId;
        m_pendingTable[type].status = status;
        if (type == PENDING_NETWORK_ID) m_pendingTable[type].updated = 0;
        if (status == 0) m_pendingTable[type].pendingFlag = 1;
    }
}

int GetPendingCommandStatus(uint32_t callbackId, uint32_t* finished)
{
    if (callbackId == 0 || callbackId == kNoPendingCallbackId) return -1;
    OsMutexGuard guard(m_pendingMutex);
    // The return value says whether the id was found, not whether it has finished. *finished
    // becomes 1 or 0 for those two states and keeps the caller's value for another status.
    for (int row : {0, 2, 1}) {
        const PendingCommandEntry& e = m_pendingTable[row];
        if (e.callbackId != callbackId) continue;
        if (finished != nullptr) {
            if (e.status == 1) *finished = 1;
            else if (e.status == 0) *finished = 0;
        }
        return 0;
    }
    return -1;
}

PendingCommandEntry GetPendingCommandEntry(int type)
{
    if (type < 0 || type >= kNumPendingCommands) return {kNoPendingCallbackId, 0, -1, 0, 0, 0};
    OsMutexGuard guard(m_pendingMutex);
    return m_pendingTable[type];
}

int IsNetworkIdChangePending()
{
    OsMutexGuard guard(m_pendingMutex);
    // Stays 1 after the exchange has finished as well, until the row's status changes, for
    // instance to -1 by a table reset.
    return m_pendingTable[0].status == 0 || m_pendingTable[0].status == 1 ? 1 : 0;
}

int IsNetworkIdExchangeInProgress()
{
    OsMutexGuard guard(m_pendingMutex);
    return m_pendingTable[0].status == 0 ? 1 : 0;
}

int IsNetworkIdChangeFinished()
{
    OsMutexGuard guard(m_pendingMutex);
    // Status 1 alone is not enough: updated must show that a report came after registration.
    return m_pendingTable[0].status == 1 && m_pendingTable[0].updated == 1 ? 1 : 0;
}

void SetNetworkIdValue(uint16_t networkId, int which, int lock)
{
    uint16_t current = 0;
    {
        OsMutexGuard guard(m_pendingMutex);
        // which chooses the field: 1 sets the pending id, another value the current one. In the
        // second case current is read back as networkId, so both halves of the answer bytes are
        // the same.
        if (which == 1) m_pendingTable[0].pendingNetworkId = networkId;
        else m_pendingTable[0].currentNetworkId = networkId;
        current = m_pendingTable[0].currentNetworkId;
    }
    WriteGatewayNetworkIdAnswers(networkId, current);
    if (which == 1) {
        char text[8];
        OsSnprintf(text, sizeof text, "%u", networkId);
        WriteConfigurationValue(kCurrentConfigFile, "NETWORKIDPEND", text, lock);
    }
}

void ApplyPendingNetworkId()
{
    uint16_t id = 0;
    uint32_t updated = 0;
    {
        OsMutexGuard guard(m_pendingMutex);
        // Without a started exchange there is nothing to apply; current stays.
        if (m_pendingTable[0].pendingFlag != 1 && m_pendingTable[0].status != 1) return;
        m_pendingTable[0].currentNetworkId = m_pendingTable[0].pendingNetworkId;
        m_pendingTable[0].pendingNetworkId = 0;
        m_pendingTable[0].pendingFlag = 0;
        id = m_pendingTable[0].currentNetworkId;
        updated = m_pendingTable[0].updated;
    }
    // Without a report since registration the id changes in memory only; the command answers and
    // the configuration are left alone.
    if (updated != 1) return;
    WriteGatewayNetworkIdAnswers(id, id);
    ConfigRequest request{};
    OsStrlcpy(request.section, sizeof request.section, "NETWORK");
    OsStrlcpy(request.key, sizeof request.key, "NETWORKIDTYPE");
    if (ReadConfigValues(&request, 1) != 0) return;
    WriteConfigurationValue(kCurrentConfigFile, "NETWORKIDPEND", "0", 1);
    char text[8];
    // Id 1234 is stored as 4d2 for hex and as 1234 for dec or an unknown type; no 0x prefix is
    // written.
    if (std::strcmp(request.value, "hex") == 0) {
        OsSnprintf(text, sizeof text, "%x", id);
    } else {
        if (std::strcmp(request.value, "dec") != 0) {
            fnLog(2, "\n NETWORKIDTYPE %s unknown, NETWORKID written in decimal\n", request.value);
        }
        OsSnprintf(text, sizeof text, "%u", id);
    }
    WriteConfigurationValue(kCurrentConfigFile, "NETWORKID", text, 1);
}

// ---- Answer parsers -------------------------------------------------------------

int ReadU32Element(const std::string& answer, const char* element, uint32_t* value)
{
    if (element == nullptr || value == nullptr) return -1;
    xmlDocPtr doc = XmlParseMemory(answer.c_str(), static_cast<int>(answer.size()));
    if (doc == nullptr) {
        fnLog(2, "\nERRLNM: Could Not Parse XML Document\n %s %d", __FILE__, __LINE__);
        return -1;
    }
    int rc = -1;
    // The node belongs to doc, so its text is converted before xmlFreeDoc. Only the first element
    // of that name counts, and text that does not convert gives -1 with *value unchanged.
    xmlNodePtr node = FindFirstElementByName(xmlDocGetRootElement(doc), element);
    if (node != nullptr) {
        uint32_t v = 0;
        if (ConvertStringToValue(XML_VALUE_UINT32, ElementText(node).c_str(), &v, 0) == 0) {
            *value = v;
            rc = 0;
        }
    }
    xmlFreeDoc(doc);
    return rc;
}

int ParseApMoteMacAnswer(const std::string& answer, std::string* mac)
{
    if (mac == nullptr) return -1;
    mac->clear();
    xmlDocPtr doc = XmlParseMemory(answer.c_str(), static_cast<int>(answer.size()));
    if (doc == nullptr) {
        fnLog(2, "\nERRLNM: Could Not Parse XML Document\n %s %d", __FILE__, __LINE__);
        return -1;
    }
    // Along the first-element-child chain; the deepest macAddr found wins.
    std::string found;
    // Each pass looks at the children of one level, then goes down into the first child only. For
    // config, Motes, Mote with moteId and macAddr inside, the third pass finds macAddr; a second
    // Mote would not be searched.
    for (xmlNodePtr level = xmlDocGetRootElement(doc); level != nullptr; level = xmlFirstElementChild(level)) {
        for (xmlNodePtr child = xmlFirstElementChild(level); child != nullptr; child = xmlNextElementSibling(child)) {
            if (xmlStrcmp(child->name, BAD_CAST "macAddr") == 0) found = ElementText(child);
        }
    }
    xmlFreeDoc(doc);
    if (IsManagerMacText(found.c_str()) == 0) return -1;
    *mac = found;
    return 0;
}

int ParseRoutingStatusAnswer(const std::string& answer, uint32_t* enabled)
{
    if (enabled == nullptr) return -1;
    xmlDocPtr parsed = XmlParseMemory(answer.c_str(), static_cast<int>(answer.size()));
    if (parsed == nullptr) return -1;
    int out = -1;
    xmlNodePtr node = FindFirstElementByName(xmlDocGetRootElement(parsed), "enableRouting");
    if (node != nullptr) {
        const std::string text = ElementText(node);
        if (text == "true" || text == "false") {
            *enabled = text == "true" ? 1 : 0;
            out = 0;
        }
    }
    xmlFreeDoc(parsed);
    return out;
}

// ---- Access point ---------------------------------------------------------------

int GetApMoteMacAddr(int clientId, int lock)
{
    static constexpr const char* kDoc = "<config><Motes><Mote><moteId>1</moteId></Mote></Motes></config>";
    // With lock other than 1 no slot is taken here, so the caller must already hold this client's
    // slot.
    if (lock == 1) LockXmlRpcClient(clientId);
    std::string answer;
    int rc = CallXmlRpcForString(clientId, kLnmGetConfig, &answer, "(ss)", "all", kDoc);
    if (lock == 1) UnlockXmlRpcClient(clientId);
    if (rc != 0) {
        fnLog(2, "\nLNM Error - xmlrpc_client_call call in Function %s failed with fault string = %s\n",
              "GetApMoteMacAddr", GetXmlRpcFaultString(clientId));
        return rc;
    }
    std::string mac;
    if (ParseApMoteMacAnswer(answer, &mac) != 0) {
        fnLog(2, "\nLNM Error - ExtractApMoteMacAddrFromXmlDocument call in Function %s failed\n", "GetApMoteMacAddr");
        return -1;
    }
    SetApMoteMac(mac.c_str());
    return 0;
}

int GetAndStoreApMoteMacAddr()
{
    const int rc = GetApMoteMacAddr(XMLRPC_CLIENT_LNM_TX, 1);
    if (rc != 0) return rc;
    char mac[kApMacSize];
    char colons[kApMacSize];
    CopyApMoteMac(mac);
    if (DupMacWithColons(mac, colons, sizeof colons) != 0) return -1;
    return WriteConfigurationValue(kCurrentConfigFile, "APMOTEMACADDRESS", colons, 1) == 0 ? 0 : -1;
}

const char* GetApMoteMac()
{
    // A copy per thread, so a reader never sees the MAC half rewritten.
    thread_local char copy[kApMacSize];
    // The buffer belongs to the calling thread, and that thread's next call rewrites it, so a
    // caller that needs the text for longer must copy it.
    CopyApMoteMac(copy);
    return copy;
}

void CopyApMoteMac(char out[kApMacSize])
{
    OsMutexGuard guard(m_apMacMutex);
    std::memcpy(out, m_apMoteMac, kApMacSize);
}

void SetApMoteMac(const char* mac)
{
    OsMutexGuard guard(m_apMacMutex);
    // CopyApMoteMac copies all kApMacSize bytes, so the whole buffer is cleared first to leave no
    // remains of a longer text; a null mac leaves it empty.
    std::memset(m_apMoteMac, 0, sizeof m_apMoteMac);
    if (mac != nullptr) OsStrlcpy(m_apMoteMac, sizeof m_apMoteMac, mac);
}

int GetMoteDataForAP(int clientId)
{
    std::string answer;
    int rc = 0;
    {
        XmlRpcClientGuard guard(clientId);
        rc = CallXmlRpcForString(clientId, kLnmGetConfig, &answer, "(ss)", "all",
                                 "<config><Motes><Mote><moteId>1</moteId></Mote></Motes></config>");
    }
    if (rc != 0) return -1;
    // The join count itself is dropped; being able to read it serves as the test that the answer
    // described the mote.
    uint32_t joins = 0;
    return ReadU32Element(answer, "numJoins", &joins) == 0 ? 0 : -1;
}

int DupMacWithColons(const char* mac, char* out, size_t size)
{
    // size must be at least kApMacSize even for a shorter address. Only dashes are changed:
    // 00-1B-1E becomes 00:1B:1E, and text that already has colons is copied as it is.
    if (mac == nullptr || out == nullptr || size < kApMacSize) return -1;
    std::memset(out, 0, size);
    OsStrlcpy(out, kApMacSize, mac);
    for (size_t i = 0; out[i] != '\0'; ++i) {
        if (out[i] == '-') out[i] = ':';
    }
    return 0;
}

char* StringToUpper(char* text, size_t n)
{
    if (text == nullptr) return text;
    for (size_t i = 0; i < n && text[i] != '\0'; ++i) {
        text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    }
    return text;
}

// ---- Queries --------------------------------------------------------------------

int GetMoteLatency(const char* mac, double* seconds, int clientId)
{
    if (seconds == nullptr) return -1;
    XmlRpcClientGuard guard(clientId);
    int ms = 0;
    const int rc = LatencyItems(mac, clientId, &ms);
    if (rc == 0) *seconds = ms / 1000.0;
    return rc;
}

int GetMoteLatencyValue(const char* mac, uint32_t* ms, int clientId)
{
    if (ms == nullptr) return -1;
    XmlRpcClientGuard guard(clientId);
    int value = 0;
    const int rc = LatencyItems(mac, clientId, &value);
    if (rc == 0) *ms = static_cast<uint32_t>(value);
    return rc;
}

namespace {

int QueryMoteU32(const char* mac, const char* element, uint32_t* value, int clientId, const char* name)
{
    if (value == nullptr) return -1;
    std::string doc;
    // element serves twice: here as the empty field to ask for, and below as the name to find in
    // the answer.
    const std::string tail = std::string("<") + element + "/> ";
    if (!MoteDocument(mac, tail.c_str(), &doc)) return -1;
    XmlRpcClientGuard guard(clientId);
    std::string answer;
    const int rc = GetConfigAnswer(clientId, doc, &answer, name);
    if (rc != 0) return rc;
    return ReadU32Element(answer, element, value);
}

}  // namespace

int GetNumOfJoins(const char* mac, uint32_t* value, int clientId)
{
    return QueryMoteU32(mac, "numJoins", value, clientId, "GetNumOfJoins");
}

int GetNumOfNeighbors(const char* mac, uint32_t* value, int clientId)
{
    return QueryMoteU32(mac, "numNeighbors", value, clientId, "GetNumOfNeighbors");
}

int GetDeviceRoutingStatus(const char* mac, uint32_t* enabled, int clientId)
{
    if (enabled == nullptr) return -1;
    std::string doc;
    if (!MoteDocument(mac, "<enableRouting/> ", &doc)) return -1;
    XmlRpcClientGuard guard(clientId);
    std::string answer;
    const int rc = GetConfigAnswer(clientId, doc, &answer, "GetDeviceRoutingStatus");
    if (rc != 0) return rc;
    return ParseRoutingStatusAnswer(answer, enabled);
}

int SetDeviceRoutingStatus(const char* mac, uint32_t enable, int clientId)
{
    std::string doc;
    // Only 1 enables; a value of 2 is sent as false, and the device record below gets 0 to match.
    const std::string tail = std::string("<enableRouting>") + (enable == 1 ? "true" : "false") + "</enableRouting>";
    if (!MoteDocument(mac, tail.c_str(), &doc)) return -1;
    XmlRpcClientGuard guard(clientId);
    if (BeginXmlRpcCall("SetDeviceRoutingStatus") != 0) return -1;
    std::string answer;
    const int rc = CallXmlRpcForString(clientId, kLnmSetConfig, &answer, "(s)", doc.c_str());
    EndXmlRpcCall("SetDeviceRoutingStatus");
    if (rc != 0) {
        fnLog(2, "\n ERROR in %s error string = %s \n", "SetDeviceRoutingStatus", GetXmlRpcFaultString(clientId));
        return -1;
    }
    // Reached only once the call has succeeded, so the local record does not run ahead of the
    // manager.
    WriteDeviceRoutingStatusByMac(mac, enable == 1 ? 1 : 0);
    return 0;
}

bool ManagerMoteDocument(const char* mac, const char* tail, std::string* doc)
{
    return doc != nullptr && MoteDocument(mac, tail != nullptr ? tail : "", doc);
}

int ManagerGetConfig(int clientId, const std::string& doc, std::string* answer, const char* name)
{
    if (answer == nullptr) return -1;
    // The slot is held for the call only and is free again by the time the caller parses the
    // answer.
    XmlRpcClientGuard guard(clientId);
    return GetConfigAnswer(clientId, doc, answer, name);
}

// ---- The manager client seen from the link group ---------------------------------

int SubscribeNotificationStream()
{
    return Subscribe(kNotificationFilter, XMLRPC_CLIENT_LNM_RX);
}

int CopyNotificationToken(char* out, size_t size)
{
    if (out == nullptr || size == 0) return -1;
    std::string token;
    // The terminator counts: a token of 64 characters needs size 65. One that does not fit is
    // refused, not cut short, and out is left unwritten.
    const bool fits = GetNotificationToken(&token) == 0 && token.size() + 1 <= size;
    if (fits) std::memcpy(out, token.c_str(), token.size() + 1);
    explicit_bzero(token.data(), token.size());
    return fits ? 0 : -1;
}

int ManagerSubscribe(const char* filter, int clientId)
{
    // Has the signature of the subscribe pointer in LinkChannelPieces, as CopyNotificationToken
    // and ManagerHasLoginToken have for theirs.
    return Subscribe(filter, clientId);
}

int ManagerHasLoginToken(int clientId)
{
    return HasLoginToken(clientId);
}

int ManagerUnsubscribeAndLogout()
{
    return LNMUnSubLogout();
}

int ManagerShutdownClients()
{
    return ShutdownXmlRpcClients();
}
