/*
 * Keeps the XML-RPC sessions with the network manager in a fixed table of slots, each with its own
 * library client, login token, last fault and recursive lock. A call made through CallWithToken
 * sends a token ahead of its arguments, and CheckXmlRpcFault moves a library fault into the slot,
 * where it stays readable until the outermost unlock. One notification subscription is shared
 * through the Rx slot's lock. InitLNMClient prepares mutexes, then clients, then log-ins;
 * ShutdownXmlRpcClients unsubscribes and logs out before it frees the clients and, last, the
 * library's global state. A few helpers check and build XML text.
 */
#include "wihart/lnm_client.h"

#include <libxml/xmlstring.h>
#include <xmlrpc-c/client.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/restart.h"
#include "core/service.h"
#include "config/device_status.h"
#include "config/gateway_config.h"
#include "wihart/manager_users.h"

namespace {

// Indexed by slot id, so the order has to follow the client ids. A name left out at the end would
// compile and leave a null pointer in the table.
constexpr const char* kXmlRpcClientNames[kNumXmlRpcClients] = {
    "Local Network Manager Rx", "Local Network Manager Tx", "AlarmsWarnings", "Stack", "ConfigExport",
    "Database", "IoSchedule", "SocketCmd", "Periodic", "QoSData", "WiHartTx", "HartIpTx", "Gateway",
    "DnmWatchdog",
};
constexpr const char* kNoFaultText = "ERROR retrieving Xmlrpc Env Error String";
constexpr const char* kLoginTimeoutAlarm =
    "ALARM: Timeout exceeded attempting to re-establish comms with Network Manager. System restart being issued";
// xmlrpc-c prints every call and answer, the login password included, to
// standard error when these are set.
constexpr const char* kXmlRpcTraceVariables[] = {"XMLRPC_TRACE_XML", "XMLRPC_TRACE_CURL", "XMLRPC_TRACE_TRANSPORT",
                                                 "XMLRPC_TRACE_ABYSS"};

// The env is a scratch area for the call in progress; the fault fields are the copy that outlives
// it, because the env is reset as soon as a fault has been seen.
struct XmlRpcClientSlot {
    xmlrpc_client* client = nullptr;
    xmlrpc_server_info* server = nullptr;
    // Set at most once per slot and kept when a later creation step fails, so a second attempt
    // does not take another share that nobody would give back.
    bool globalsHeld = false;  // this slot's share of the library's global set-up
    xmlrpc_env env{};
    int faultCode = 0;
    bool hasFault = false;
    std::string faultText;
    bool hasToken = false;
    std::string loginToken;
    OsMutex mutex;
    bool mutexReady = false;
    int lockDepth = 0;  // under the mutex; the kept fault lives until the outermost unlock
};

XmlRpcClientSlot m_slots[kNumXmlRpcClients];

struct Subscription {
    bool subscribed = false;
    std::string token;
    int port = -1;
};
Subscription m_subscription;  // under slot 0's lock

NotificationSocket m_notificationSocket{};
// The mutex lives inside the record, but its readiness is kept here, so that a repeated start does
// not initialise it twice and a release does not destroy it twice.
bool m_notificationMutexReady = false;
OsMutex m_apWatchdogMutex;
bool m_apWatchdogMutexReady = false;

LnmClientTiming m_timing;

bool ValidId(int id)
{
    return id >= 0 && id < kNumXmlRpcClients;
}

// Overwrites a secret before its memory goes back to the heap.
void Wipe(std::string& secret)
{
    std::fill(secret.begin(), secret.end(), '\0');
    secret.clear();
}

void DropLoginToken(XmlRpcClientSlot& slot)
{
    Wipe(slot.loginToken);
    slot.hasToken = false;
}

// Cleaning frees the fault string the library allocated; the init makes the env usable again, as
// library calls expect an env without a pending fault.
void ResetEnv(XmlRpcClientSlot& slot)
{
    xmlrpc_env_clean(&slot.env);
    xmlrpc_env_init(&slot.env);
}

void ClearFault(XmlRpcClientSlot& slot)
{
    ResetEnv(slot);
    slot.hasFault = false;
    slot.faultCode = 0;
    slot.faultText.clear();
}

// The call itself: token first, then the arguments that format describes.
int CallWithToken(int id, const char* token, const char* method, xmlrpc_value** result, const char* format,
                  va_list args)
{
    *result = nullptr;
    if (!ValidId(id)) return -1;
    XmlRpcClientSlot& slot = m_slots[id];
    if (slot.client == nullptr || slot.server == nullptr) return -1;
    xmlrpc_env& env = slot.env;

    // Builds the caller's arguments as an array of their own, then copies them behind the token.
    // With format "(s)" and a filter the manager receives [token, filter]; with "()" it receives
    // [token] alone.
    const char* tail = nullptr;
    xmlrpc_value* rest = nullptr;
    xmlrpc_build_value_va(&env, format, args, &rest, &tail);
    // Nothing has been built at this point, so there is no reference to release.
    if (env.fault_occurred) return CheckXmlRpcFault(id);
    xmlrpc_value* params = xmlrpc_array_new(&env);
    if (!env.fault_occurred) {
        xmlrpc_value* first = xmlrpc_string_new(&env, token);
        if (!env.fault_occurred) {
            xmlrpc_array_append_item(&env, params, first);
            // The array holds its own reference after the append, so the local one is dropped
            // here; the same goes for each copied item below.
            xmlrpc_DECREF(first);
        }
    }
    // A fault from the steps above gives a count of 0, which skips the copy and the call but still
    // reaches the releases below.
    const int count = env.fault_occurred ? 0 : xmlrpc_array_size(&env, rest);
    for (int i = 0; i < count && !env.fault_occurred; ++i) {
        xmlrpc_value* item = nullptr;
        xmlrpc_array_read_item(&env, rest, static_cast<unsigned>(i), &item);
        if (env.fault_occurred) break;
        xmlrpc_array_append_item(&env, params, item);
        xmlrpc_DECREF(item);
    }
    xmlrpc_DECREF(rest);
    if (!env.fault_occurred) xmlrpc_client_call2(&env, slot.client, slot.server, method, params, result);
    if (params != nullptr) xmlrpc_DECREF(params);
    const int fault = CheckXmlRpcFault(id);
    // After a fault the caller gets a null result and has nothing to free; only a return of 0
    // hands over a reference.
    if (fault != 0 && *result != nullptr) {
        xmlrpc_DECREF(*result);
        *result = nullptr;
    }
    return fault;
}

// Reads a string result and releases the value. 0 or the fault result.
int ReadStringResult(int id, xmlrpc_value* value, std::string* answer, const char* caller)
{
    // A null value is answered with -1 and does not reach FreeXmlRpcResult. From here on the value
    // is consumed on every path, and the answer is written only when the read succeeded.
    if (value == nullptr) return -1;
    const char* text = nullptr;
    xmlrpc_read_string(&m_slots[id].env, value, &text);
    int rc = CheckXmlRpcFault(id);
    if (rc == 0 && text != nullptr) *answer = text;
    // The library returns the string in heap memory that belongs to the reader.
    if (text != nullptr) std::free(const_cast<char*>(text));
    FreeXmlRpcResult(value, caller);
    return rc;
}

int CallForStringV(int id, const char* token, const char* method, std::string* answer, const char* format,
                   va_list args)
{
    xmlrpc_value* result = nullptr;
    const int rc = CallWithToken(id, token, method, &result, format, args);
    if (rc != 0) return rc;
    return ReadStringResult(id, result, answer, method);
}

int CallForString(int id, const char* token, const char* method, std::string* answer, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int rc = CallForStringV(id, token, method, answer, format, args);
    va_end(args);
    return rc;
}

// Holds every slot for a scope, in id order.
class AllXmlRpcClientsGuard {
public:
    AllXmlRpcClientsGuard() { LockAllXmlRpcClients(); }
    ~AllXmlRpcClientsGuard() { UnlockAllXmlRpcClients(); }
    AllXmlRpcClientsGuard(const AllXmlRpcClientsGuard&) = delete;
    AllXmlRpcClientsGuard& operator=(const AllXmlRpcClientsGuard&) = delete;
};

// Credentials read for one log-in run, wiped when it ends.
struct Credentials {
    char user[kCredentialSize] = {};
    char password[kCredentialSize] = {};
    ~Credentials()
    {
        // Writing through a volatile pointer keeps the compiler from dropping stores to an object
        // whose lifetime is about to end.
        volatile char* p = password;
        for (size_t i = 0; i < sizeof password; ++i) p[i] = 0;
    }
};

}  // namespace

// ---- The manager's interface -----------------------------------------------

int IsManagerMacText(const char* text)
{
    // Eight pairs of hex digits and seven dashes make 8 * 2 + 7 = 23 characters. The dashes sit
    // where i % 3 is 2, at 2, 5, 8 and so on up to 20. The cast below matters because isxdigit is
    // undefined for negative char values.
    if (text == nullptr || std::strlen(text) != 23) return 0;
    for (int i = 0; i < 23; ++i) {
        const bool dash = i % 3 == 2;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return 0;
    }
    return 1;
}

int IsJoinKeyText(const char* text)
{
    // Only bare hex digits at the exact length pass; separators and surrounding blanks are
    // refused.
    if (text == nullptr || std::strlen(text) != kJoinKeyTextLength) return 0;
    for (size_t i = 0; i < kJoinKeyTextLength; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return 0;
    }
    return 1;
}

int AppendXmlText(std::string& document, const char* text)
{
    if (text == nullptr) return -1;
    const size_t length = std::strlen(text);
    // The check comes before the first append, so a refused text leaves the document unchanged.
    // Escaping byte by byte is correct for UTF-8, since bytes of a multi-byte character never
    // equal one of these ASCII signs: "a<b" becomes "a&lt;b".
    if (xmlCheckUTF8(reinterpret_cast<const xmlChar*>(text)) == 0) return -1;
    for (size_t i = 0; i < length; ++i) {
        switch (text[i]) {
        case '&': document += "&amp;"; break;
        case '<': document += "&lt;"; break;
        case '>': document += "&gt;"; break;
        case '"': document += "&quot;"; break;
        case '\'': document += "&apos;"; break;
        default: document.push_back(text[i]); break;
        }
    }
    return 0;
}

bool IsElementNamed(const xmlNode* node, const char* name)
{
    return node != nullptr && name != nullptr && node->type == XML_ELEMENT_NODE &&
           xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// Searches depth first in document order, beginning with the node itself. Siblings of the starting
// node are not visited, and a text or comment node ends its branch at once.
xmlNodePtr FindFirstElementByName(xmlNodePtr node, const char* name)
{
    if (node == nullptr || name == nullptr || node->type != XML_ELEMENT_NODE) return nullptr;
    if (IsElementNamed(node, name)) return node;
    for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
        if (xmlNodePtr found = FindFirstElementByName(child, name)) return found;
    }
    return nullptr;
}

// Collects the text of the node and everything below it. A missing node and an empty element both
// give "", so callers that must tell them apart test the pointer first.
std::string ElementText(xmlNodePtr node)
{
    if (node == nullptr) return "";
    xmlChar* content = xmlNodeGetContent(node);
    std::string text = content != nullptr ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    return text;
}

// ---- Client slots ----------------------------------------------------------

const char* GetXmlRpcClientName(int id)
{
    return ValidId(id) ? kXmlRpcClientNames[id] : nullptr;
}

// Does nothing until the slot's mutex exists. The first level of locking clears the fault of an
// earlier holder; nested levels keep it, so an inner call can fail and the outer holder can still
// read why.
void LockXmlRpcClient(int id)
{
    if (!ValidId(id) || !m_slots[id].mutexReady) return;
    OsMutexLock(&m_slots[id].mutex);
    if (m_slots[id].lockDepth++ == 0) ClearFault(m_slots[id]);
}

// The depth is changed while the mutex is still held. When it falls to 0 the fault is cleared, so
// a fault text has to be read or copied before the outermost unlock.
void UnlockXmlRpcClient(int id)
{
    if (!ValidId(id) || !m_slots[id].mutexReady) return;
    if (--m_slots[id].lockDepth == 0) ClearFault(m_slots[id]);
    OsMutexUnlock(&m_slots[id].mutex);
}

// Takes the slots in ascending id order. Code that holds one slot and wants another must follow
// the same order, or two threads can wait for each other.
void LockAllXmlRpcClients()
{
    for (int id = 0; id < kNumXmlRpcClients; ++id) LockXmlRpcClient(id);
}

void UnlockAllXmlRpcClients()
{
    for (int id = 0; id < kNumXmlRpcClients; ++id) UnlockXmlRpcClient(id);
}

// Returns 0 without a fault, otherwise a value that is never 0: a fault whose code is 0 becomes
// -1, so callers may test the result alone. A call without a fault leaves the previously kept
// fault in place.
int CheckXmlRpcFault(int id)
{
    if (!ValidId(id)) return 0;
    XmlRpcClientSlot& slot = m_slots[id];
    if (!slot.env.fault_occurred) return 0;
    slot.hasFault = true;
    slot.faultCode = slot.env.fault_code;
    // The text must be copied before ResetEnv, which frees the library's string.
    slot.faultText = slot.env.fault_string != nullptr ? slot.env.fault_string : "";
    ResetEnv(slot);
    if (slot.faultCode == kXmlRpcFaultInvalidAuth) {
        fnLog(2, "\n *** XMLRPC ERROR *** Invalid Authentication detected. XmlRpc Client re-login likely required.\n");
    }
    return slot.faultCode != 0 ? slot.faultCode : -1;
}

// The pointer leads into the slot's own string and holds only until the fault is cleared or
// replaced, so keep the slot locked while using it. The fixed text stands in when no fault is
// kept, which makes the result non-null for any id.
const char* GetXmlRpcFaultString(int id)
{
    if (!ValidId(id) || !m_slots[id].hasFault || m_slots[id].faultText.empty()) return kNoFaultText;
    return m_slots[id].faultText.c_str();
}

void FreeXmlRpcResult(xmlrpc_value* value, const char* caller)
{
    if (value == nullptr) {
        fnLog(2, "\n Attempt to free NULL result value from XmlRpc library detected in function %s\n",
              caller != nullptr ? caller : "");
        return;
    }
    xmlrpc_DECREF(value);
}

// Takes no lock and answers 0 to every caller; calls are serialised by the slot locks instead.
int BeginXmlRpcCall(const char*)
{
    return 0;
}

int EndXmlRpcCall(const char*)
{
    return 0;
}

int CallXmlRpcMethod(int id, const char* method, xmlrpc_value** result, const char* format, ...)
{
    if (result == nullptr || !ValidId(id)) return -1;
    // The token pointer passed on below leads into the slot, so the lock has to cover the whole
    // call. A caller that wants the fault text afterwards needs its own outer lock, because
    // otherwise this guard's release clears it.
    XmlRpcClientGuard guard(id);
    va_list args;
    va_start(args, format);
    const int rc = CallWithToken(id, m_slots[id].loginToken.c_str(), method, result, format, args);
    va_end(args);
    return rc;
}

// Works as CallXmlRpcMethod does, but reads the result as a string and releases it. The answer
// keeps its former content when the call or the read fails.
int CallXmlRpcForString(int id, const char* method, std::string* answer, const char* format, ...)
{
    if (answer == nullptr || !ValidId(id)) return -1;
    XmlRpcClientGuard guard(id);
    va_list args;
    va_start(args, format);
    const int rc = CallForStringV(id, m_slots[id].loginToken.c_str(), method, answer, format, args);
    va_end(args);
    return rc;
}

// With lock 1 the slot is locked here; with another value the caller must already hold it, as
// LogInAllXmlRpcClients does. A failed log-in leaves an earlier token in place.
int Login(const char* user, const char* password, int id, int lock)
{
    if (user == nullptr || password == nullptr || !ValidId(id)) return -1;
    if (lock == 1) LockXmlRpcClient(id);
    XmlRpcClientSlot& slot = m_slots[id];
    int rc = -1;
    if (slot.client != nullptr) {
        xmlrpc_value* result = nullptr;
        // Called directly rather than through CallWithToken, because no token exists yet to send
        // first.
        xmlrpc_client_call2f(&slot.env, slot.client, kLnmServerUrl, kLnmLogin, &result, "(ss)", user, password);
        rc = CheckXmlRpcFault(id);
        if (rc != 0) {
            fnLog(2, "\nxmlrpc_client_call error string: %s   errorcode: %d \n", GetXmlRpcFaultString(id), rc);
            if (result != nullptr) xmlrpc_DECREF(result);
        } else if (result == nullptr) {
            rc = -1;
        } else {
            const char* token = nullptr;
            xmlrpc_read_string(&slot.env, result, &token);
            rc = CheckXmlRpcFault(id);
            if (rc != 0 || token == nullptr) {
                fnLog(2, "\nError in xmlrpc_read_string function\n");
                fnLog(2, "\nError = %s\n", GetXmlRpcFaultString(id));
                // The read can end without a fault and still give no string; that must not pass
                // for a successful log-in.
                if (rc == 0) rc = -1;
            } else {
                DropLoginToken(slot);
                slot.loginToken = token;
                slot.hasToken = true;
            }
            if (token != nullptr) {
                // The library's copy of the token is overwritten before it returns to the heap.
                std::memset(const_cast<char*>(token), 0, std::strlen(token));
                std::free(const_cast<char*>(token));
            }
            xmlrpc_DECREF(result);
        }
    }
    if (lock == 1) UnlockXmlRpcClient(id);
    return rc;
}

// Without a token there is nothing to end and the result is 0. An answer other than "OK" counts as
// -1.
int Logout(int id, int lock)
{
    if (!ValidId(id)) return -1;
    if (lock == 1) LockXmlRpcClient(id);
    XmlRpcClientSlot& slot = m_slots[id];
    int rc = 0;
    if (slot.hasToken) {
        std::string answer;
        rc = CallForString(id, slot.loginToken.c_str(), kLnmLogout, &answer, "()");
        if (rc == 0 && answer == "OK") {
            fnLog(1, "\nLogout\n");
        } else if (rc == 0) {
            rc = -1;
        }
        // The token goes whatever the manager answered, but only after the call, which reads it
        // from this very string.
        DropLoginToken(slot);
    }
    if (lock == 1) UnlockXmlRpcClient(id);
    return rc;
}

int Subscribe(const char* filter, int id)
{
    if (filter == nullptr || !ValidId(id)) return -1;
    // Nested locking here relies on the recursive mutex and keeps the fault readable between
    // steps. The getters lock XMLRPC_CLIENT_LNM_RX, so the subscription is protected from them
    // only when id names that slot.
    XmlRpcClientGuard guard(id);
    XmlRpcClientSlot& slot = m_slots[id];
    xmlrpc_value* result = nullptr;
    int rc = CallXmlRpcMethod(id, kLnmSubscribe, &result, "(s)", filter);
    if (rc != 0) return rc;

    // The answer is read as an array: item 0 is the notification token, item 1 the port.
    xmlrpc_value* item = nullptr;
    xmlrpc_array_read_item(&slot.env, result, 0, &item);
    if ((rc = CheckXmlRpcFault(id)) != 0) {
        fnLog(2, "\nERRLNM: Reading Array Item 0 %s %d\n", __FILE__, __LINE__);
        FreeXmlRpcResult(result, "Subscribe");
        return rc;
    }
    const char* token = nullptr;
    xmlrpc_read_string(&slot.env, item, &token);
    xmlrpc_DECREF(item);
    if ((rc = CheckXmlRpcFault(id)) != 0 || token == nullptr) {
        fnLog(2, "\nERRLNM: Extracting String from xmlrpc_value  %s %d\n", __FILE__, __LINE__);
        FreeXmlRpcResult(result, "Subscribe");
        return rc != 0 ? rc : -1;
    }
    // Wiped first, since the assignment may reallocate and release the old token's memory with its
    // text intact.
    Wipe(m_subscription.token);
    m_subscription.token = token;
    std::memset(const_cast<char*>(token), 0, std::strlen(token));
    std::free(const_cast<char*>(token));
    m_subscription.subscribed = true;

    item = nullptr;
    xmlrpc_array_read_item(&slot.env, result, 1, &item);
    if ((rc = CheckXmlRpcFault(id)) != 0) {
        fnLog(2, "\nERRLNM: Reading Array Item 1 %s %d\n", __FILE__, __LINE__);
        FreeXmlRpcResult(result, "Subscribe");
        return rc;
    }
    int port = -1;
    xmlrpc_read_int(&slot.env, item, &port);
    xmlrpc_DECREF(item);
    if ((rc = CheckXmlRpcFault(id)) != 0) {
        fnLog(2, "\nERRLNM: Extracting Integer From xmlrpc_value %s %d\n", __FILE__, __LINE__);
        FreeXmlRpcResult(result, "Subscribe");
        return rc;
    }
    m_subscription.port = port;
    FreeXmlRpcResult(result, "Subscribe");
    fnLog(1, "\nSubscribed to the notification stream, port %d\n", port);
    return 0;
}

int UnSubscribe(int id)
{
    if (!ValidId(id)) return -1;
    XmlRpcClientGuard guard(id);
    // No subscription counts as success, so LNMUnSubLogout can go on to the log-outs.
    if (!m_subscription.subscribed) return 0;
    std::string answer;
    // The notification token takes the first parameter here, in place of the login token.
    int rc = CallForString(id, m_subscription.token.c_str(), kLnmUnsubscribe, &answer, "()");
    if (rc == 0 && answer == "OK") {
        fnLog(1, "\nUnSubscribed\n");
    } else if (rc == 0) {
        rc = -1;
    }
    // The subscription is forgotten even when the manager refused or could not be reached, so a
    // second call returns 0 without contacting it.
    Wipe(m_subscription.token);
    m_subscription.subscribed = false;
    m_subscription.port = -1;
    return rc;
}

// Tells whether a token is stored, not whether the manager still accepts it.
int HasLoginToken(int id)
{
    return ValidId(id) && m_slots[id].hasToken ? 1 : 0;
}

int GetNotificationToken(std::string* out)
{
    if (out == nullptr) return -1;
    XmlRpcClientGuard guard(XMLRPC_CLIENT_LNM_RX);
    if (!m_subscription.subscribed) return -1;
    *out = m_subscription.token;
    return 0;
}

int GetNotificationPort()
{
    XmlRpcClientGuard guard(XMLRPC_CLIENT_LNM_RX);
    return m_subscription.subscribed ? m_subscription.port : -1;
}

// Gives nullptr before InitLNMClient has made the mutex and again after LNMUnSubLogout has
// destroyed it.
OsMutex* GetApWatchdogMutex()
{
    return m_apWatchdogMutexReady ? &m_apWatchdogMutex : nullptr;
}

// ---- Start-up, log-in loops, release ---------------------------------------

int CreateXmlRpcClient(int id)
{
    if (!ValidId(id)) return -1;
    XmlRpcClientSlot& slot = m_slots[id];
    if (slot.client != nullptr) return 0;
    ClearFault(slot);
    if (!slot.globalsHeld) {
        xmlrpc_client_setup_global_const(&slot.env);
        if (CheckXmlRpcFault(id) != 0) return -1;
        slot.globalsHeld = true;
    }
    xmlrpc_curl_xportparms curl{};
    curl.timeout = m_timing.callTimeoutMs;
    xmlrpc_clientparms parms{};
    parms.transport = "curl";
    parms.transportparmsP = &curl;
    // Tells the library that the structure is filled in only as far as the timeout field, so later
    // fields keep their defaults.
    parms.transportparm_size = XMLRPC_CXPSIZE(timeout);
    xmlrpc_client_create(&slot.env, XMLRPC_CLIENT_NO_FLAGS, kXmlRpcClientNames[id], "1.0", &parms,
                         XMLRPC_CPSIZE(transportparm_size), &slot.client);
    if (CheckXmlRpcFault(id) != 0) {
        slot.client = nullptr;
        return -1;
    }
    slot.server = xmlrpc_server_info_new(&slot.env, kLnmServerUrl);
    if (CheckXmlRpcFault(id) != 0) {
        // A client without server information would make the next attempt return 0 early, so it is
        // taken down again.
        xmlrpc_client_destroy(slot.client);
        slot.client = nullptr;
        slot.server = nullptr;
        return -1;
    }
    return 0;
}

void DestroyXmlRpcClient(int id)
{
    if (!ValidId(id)) return;
    XmlRpcClientSlot& slot = m_slots[id];
    ClearFault(slot);
    if (slot.server != nullptr) xmlrpc_server_info_free(slot.server);
    slot.server = nullptr;
    if (slot.client != nullptr) xmlrpc_client_destroy(slot.client);
    slot.client = nullptr;
    // The share is returned last, because the client destroyed above still depends on the
    // library's global set-up.
    if (slot.globalsHeld) xmlrpc_client_teardown_global_const();
    slot.globalsHeld = false;
}

int CreateAllXmlRpcClients()
{
    AllXmlRpcClientsGuard all;
    int result = 0;
    for (int id = 0; id < kNumXmlRpcClients; ++id) {
        // A failure does not end the loop, so the log names each client that could not be created,
        // while the result stays -1.
        if (CreateXmlRpcClient(id) != 0) {
            fnLog(2, "\nFailed to create XmlRpc client %s\n", kXmlRpcClientNames[id]);
            result = -1;
        }
    }
    return result;
}

int LogInAllXmlRpcClients()
{
    // All slots stay locked for the whole run, pauses included, so other threads' calls wait until
    // it ends.
    AllXmlRpcClientsGuard all;
    Credentials credentials;
    if (GetLoginCredentialsFromXmlConfigFile(0, 0, credentials.user, credentials.password, 1) != 0) return -1;

    // One clock covers the whole run and is not restarted by a new pass.
    const uint64_t start = m_timing.nowMs();
    int id = 0;
    while (id < kNumXmlRpcClients) {
        if (IsShutdownRequested()) return -1;
        // Slots that succeeded in an earlier pass still hold a token, which is given back before a
        // new one is requested.
        if (m_slots[id].hasToken) Logout(id, 0);
        if (m_timing.beforeLogin != nullptr) m_timing.beforeLogin(id);
        const bool ok = Login(credentials.user, credentials.password, id, 0) == 0;
        if (ok) {
            fnLog(1, "\nXmlRpc client %d/%d (%s) logged in successfully\n", id + 1, kNumXmlRpcClients,
                  kXmlRpcClientNames[id]);
        } else {
            UpdateDeviceStatus(kDeviceStateError, 8);
            fnLog(2, "\nXmlRpc client %d/%d (%s) login failed. Restarting process\n", id + 1, kNumXmlRpcClients,
                  kXmlRpcClientNames[id]);
        }
        // Past the limit the restart is requested once; the loop keeps
        // trying, with its pause, until the box goes down.
        if (m_timing.nowMs() - start >= m_timing.loginLimitMs) RestartSystem(kLoginTimeoutAlarm);
        if (ok) {
            ++id;
            continue;
        }
        // One failure starts the pass again: if id 5 fails, ids 0 to 4 are logged out and in again
        // after the pause. The function returns 0 only after an unbroken pass over all slots.
        id = 0;
        if (WaitForShutdownRequest(m_timing.loginPassPauseMs)) return -1;
    }
    UpdateDeviceStatus(kDeviceStateNoError, 0);
    return 0;
}

int CreateXmlRpcClientAndLogin(int id, const char* name)
{
    if (!ValidId(id)) return -1;
    const char* slotName = name != nullptr ? name : kXmlRpcClientNames[id];
    Credentials credentials;
    if (GetLoginCredentialsFromXmlConfigFile(0, 0, credentials.user, credentials.password, 1) != 0) {
        fnLog(2, " LNM INIT Error - Failed to retrieve login credentials from XML config\n");
        return -1;
    }
    {
        // The guard covers the creation only. Each log-in attempt below locks for itself, so the
        // slot is free during the retry pauses.
        XmlRpcClientGuard guard(id);
        if (CreateXmlRpcClient(id) != 0) return -1;
    }
    fnLog(1, "Client creation for %s SUCCESSFUL\n", slotName);
    fnLog(1, "Attempting to log into control channel for %s\n", slotName);
    if (m_timing.beforeLogin != nullptr) m_timing.beforeLogin(id);
    int rc = Login(credentials.user, credentials.password, id, 1);
    if (rc != 0) {
        fnLog(2, "LOGIN call failed for client %s\n", slotName);
        UpdateDeviceStatus(kDeviceStateError, 8);
        // Repeats without a time limit until a log-in succeeds or a shutdown is requested. The
        // error status is set once before the loop and cleared after it.
        while (rc != 0) {
            if (WaitForShutdownRequest(m_timing.loginRetryMs)) return -1;
            if (m_timing.beforeLogin != nullptr) m_timing.beforeLogin(id);
            rc = Login(credentials.user, credentials.password, id, 1);
            if (rc == kXmlRpcFaultInvalidAuth) {
                fnLog(2, "\nERRLNM: Login - Invalid Authentication %s %d\n", __FILE__, __LINE__);
            } else if (rc != 0) {
                fnLog(2, "\nERRLNM: Login - Failure errcode: %d %s %d\n", rc, __FILE__, __LINE__);
            }
        }
        UpdateDeviceStatus(kDeviceStateNoError, 0);
    }
    fnLog(1, "Successful LOGIN for client %s\n", slotName);
    return 0;
}

int InitLNMClient()
{
    // Removed before any client is set up, because the library takes its trace settings from the
    // environment.
    for (const char* name : kXmlRpcTraceVariables) unsetenv(name);

    if (!m_apWatchdogMutexReady) {
        if (OsMutexInit(&m_apWatchdogMutex) != 0) return -1;
        m_apWatchdogMutexReady = true;
    }
    m_notificationSocket.socket = -1;
    FD_ZERO(&m_notificationSocket.readSet);
    if (!m_notificationMutexReady) {
        if (OsMutexInit(&m_notificationSocket.mutex) != 0) return -1;
        m_notificationMutexReady = true;
    }
    UpgradeConfigurationFiles();
    for (int id = 0; id < kNumXmlRpcClients; ++id) {
        XmlRpcClientSlot& slot = m_slots[id];
        DropLoginToken(slot);
        // The env must be initialised before the slot's mutex is marked ready, since the first
        // lock already cleans it.
        xmlrpc_env_init(&slot.env);
        // On a repeated start the existing mutex is kept; initialising it again would be undefined
        // if it were in use.
        if (slot.mutexReady) continue;
        if (OsMutexInitRecursive(&slot.mutex) != 0) {
            fnLog(2, "*** ERROR *** FAILED TO CREATE MUTEX FOR XML RPC CLIENT NAME = %s\n", kXmlRpcClientNames[id]);
            return -1;
        }
        slot.mutexReady = true;
    }
    // From here the order matters: the credentials step precedes the log-in run that reads them,
    // clients must exist to log in, and the user clean-up needs the Tx slot's session.
    int rc = ApplyNewAdminCredentials();
    if (rc != 0) return rc;
    rc = CreateAllXmlRpcClients();
    if (rc != 0) return rc;
    rc = LogInAllXmlRpcClients();
    if (rc != 0) return rc;
    return RemoveNonAdminUsers(XMLRPC_CLIENT_LNM_TX);
}

int LNMUnSubLogout()
{
    fnLog(1, "\nLNM: Unsubscribe\n");
    // Comes before the log-outs, which are skipped when it fails; its fault is then the result.
    int rc = UnSubscribe(XMLRPC_CLIENT_LNM_RX);
    if (rc == 0) {
        fnLog(1, "\nLNM: Logout\n");
        if (BeginXmlRpcCall("LNMUnSubLogout") == 0) {
            fnLog(1, "\nLNM: mutex acquired\n");
            for (int id = 0; id < kNumXmlRpcClients; ++id) rc = Logout(id, 1);
            EndXmlRpcCall("LNMUnSubLogout");
            fnLog(1, "\nLNM: mutex released\n");
            if (rc == kXmlRpcFaultInvalidAuth) fnLog(1, "\nLNM: logout error\n");
        }
    } else {
        fnLog(1, "\nLNM: Did not unsubscribe\n");
    }
    // Both mutexes are destroyed whatever happened above, so their users must have finished before
    // this call.
    if (m_notificationMutexReady) {
        OsMutexDestroy(&m_notificationSocket.mutex);
        m_notificationMutexReady = false;
    }
    if (m_apWatchdogMutexReady) {
        OsMutexDestroy(&m_apWatchdogMutex);
        m_apWatchdogMutexReady = false;
    }
    fnLog(1, "\nLNM: complete\n");
    return rc;
}

// Takes no slot lock and destroys the mutexes, so no other thread may still be making calls. The
// shares of the global set-up stay held for ShutdownXmlRpcErrorHandling to return.
void DestroyXmlRpcClients()
{
    for (int id = 0; id < kNumXmlRpcClients; ++id) {
        XmlRpcClientSlot& slot = m_slots[id];
        if (slot.client != nullptr) {
            xmlrpc_env_clean(&slot.env);
            xmlrpc_env_init(&slot.env);
            if (slot.server != nullptr) xmlrpc_server_info_free(slot.server);
            slot.server = nullptr;
            xmlrpc_client_destroy(slot.client);
            slot.client = nullptr;
        }
        DropLoginToken(slot);
        if (slot.mutexReady) {
            OsMutexDestroy(&slot.mutex);
            slot.mutexReady = false;
        }
    }
    fnLog(1, "\nLNM: XML RPC Client Shut Down Successful\n");
}

// Belongs after DestroyXmlRpcClients, as live clients need the global set-up. The cleared flag
// prevents a second teardown, and each env is left initialised so that it can be cleaned again.
int ShutdownXmlRpcErrorHandling()
{
    for (XmlRpcClientSlot& slot : m_slots) {
        if (slot.globalsHeld) xmlrpc_client_teardown_global_const();
        slot.globalsHeld = false;
        xmlrpc_env_clean(&slot.env);
        xmlrpc_env_init(&slot.env);
    }
    fnLog(1, "\nLNM: XML RPC Error Handling Environment Shutdown Successful\n");
    return 0;
}

int ShutdownXmlRpcClients()
{
    const int rc = LNMUnSubLogout();
    // A result other than 0 ends the shutdown here, with the clients and their slot mutexes still
    // in place.
    if (rc != 0) return rc;
    DestroyXmlRpcClients();
    return ShutdownXmlRpcErrorHandling();
}

void SetLnmClientTiming(const LnmClientTiming& timing)
{
    m_timing = timing;
    // The log-in run calls nowMs without a check, so a missing clock is replaced by the monotonic
    // one, which does not jump when the system time is set.
    if (m_timing.nowMs == nullptr) m_timing.nowMs = GetMonotonicMs;
}
