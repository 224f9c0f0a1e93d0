// Client of the WirelessHART network manager: the XML-RPC endpoint and its
// methods, the fourteen client slots (one per calling module) with their
// locks, fault environments and login tokens, the common shape of a manager
// call, log-in and log-out of one slot and of all slots, the subscription to
// the notification stream, and the start-up and release of the whole link.
// Login tokens, the notification token and passwords never reach the log.
#pragma once

#include <libxml/tree.h>
#include <sys/select.h>
#include <xmlrpc-c/base.h>

#include <cstdint>
#include <string>

#include "core/os.h"

// ---- The manager's interface -----------------------------------------------

// Loopback only: the password travels in clear HTTP.
inline constexpr const char* kLnmServerUrl = "http://127.0.0.1:4445/RPC2";
inline constexpr const char* kLnmStreamAddress = "127.0.0.1";
inline constexpr uint16_t kLnmStreamPort = 24112;
inline constexpr int kXmlRpcFaultInvalidAuth = 1005;
inline constexpr const char* kNotificationFilter = "data events std-report";
inline constexpr const char* kAllMotesMac = "FF-FF-FF-FF-FF-FF-FF-FF";
inline constexpr int kAccessPointMoteId = 1;
inline constexpr size_t kJoinKeyTextLength = 32;

// The manager's methods, as they go on the wire.
inline constexpr const char* kLnmLogin = "login";
inline constexpr const char* kLnmLogout = "logout";
inline constexpr const char* kLnmSubscribe = "subscribe";
inline constexpr const char* kLnmUnsubscribe = "unsubscribe";
inline constexpr const char* kLnmGetConfig = "getConfig";
inline constexpr const char* kLnmSetConfig = "setConfig";
inline constexpr const char* kLnmDeleteConfig = "deleteConfig";
inline constexpr const char* kLnmReset = "reset";
inline constexpr const char* kLnmResetWithId = "resetWithId";
inline constexpr const char* kLnmActivateAdvertising = "activateAdvertising";
inline constexpr const char* kLnmSendRequest = "sendRequest";
inline constexpr const char* kLnmGetLatency = "getLatency";
inline constexpr const char* kLnmExchangeNetworkId = "exchangeNetworkId";
inline constexpr const char* kLnmExchangeJoinKey = "exchangeJoinKey";
inline constexpr const char* kLnmExchangeMoteJoinKey = "exchangeMoteJoinKey";
inline constexpr const char* kLnmExchangeMoteNetworkId = "exchangeMoteNetworkId";
inline constexpr const char* kLnmActivateFastPipe = "activateFastPipe";
inline constexpr const char* kLnmDeactivateFastPipe = "deactivateFastPipe";

// 1 when text is a manager MAC: eight hex pairs joined by "-".
int IsManagerMacText(const char* text);
// 1 when text is a join key: exactly 32 hex digits.
int IsJoinKeyText(const char* text);
// Appends text to a manager document as XML character data ("&", "<", ">"
// and quotes escaped), so outside text can never add elements. 0, or -1 for
// a missing text or one that is not UTF-8 (nothing appended).
int AppendXmlText(std::string& document, const char* text);

// Manager answers: whether node is an element called name; the first element
// called name at or below node in document order, or none; and an element's
// text ("" for none).
bool IsElementNamed(const xmlNode* node, const char* name);
xmlNodePtr FindFirstElementByName(xmlNodePtr node, const char* name);
std::string ElementText(xmlNodePtr node);

// ---- Client slots ----------------------------------------------------------

enum XmlRpcClientId : int {
    XMLRPC_CLIENT_LNM_RX = 0,         // subscribe and unsubscribe of the stream
    XMLRPC_CLIENT_LNM_TX = 1,         // start-up set-up, access-point wait, credentials
    XMLRPC_CLIENT_ALARMS_WARNINGS = 2,
    XMLRPC_CLIENT_STACK = 3,
    XMLRPC_CLIENT_CONFIG_EXPORT = 4,  // nobody; created and logged in all the same
    XMLRPC_CLIENT_DATABASE = 5,
    XMLRPC_CLIENT_IO_SCHEDULE = 6,
    XMLRPC_CLIENT_SOCKET_CMD = 7,
    XMLRPC_CLIENT_PERIODIC = 8,
    XMLRPC_CLIENT_QOS_DATA = 9,
    XMLRPC_CLIENT_WIHART_TX = 10,
    XMLRPC_CLIENT_HARTIP_TX = 11,
    XMLRPC_CLIENT_GATEWAY = 12,
    XMLRPC_CLIENT_DNM_WATCHDOG = 13,
    kNumXmlRpcClients = 14,
};

// The slot's name, also the XML-RPC application name; none outside 0..13.
const char* GetXmlRpcClientName(int id);

// Locks the slot's recursive mutex and clears its fault; other ids do nothing.
void LockXmlRpcClient(int id);
// Clears the slot's fault, then unlocks.
void UnlockXmlRpcClient(int id);
// All fourteen slots, in id order.
void LockAllXmlRpcClients();
void UnlockAllXmlRpcClients();

// Holds one slot for its scope.
class XmlRpcClientGuard {
public:
    explicit XmlRpcClientGuard(int id) : id_(id) { LockXmlRpcClient(id_); }
    ~XmlRpcClientGuard() { UnlockXmlRpcClient(id_); }
    XmlRpcClientGuard(const XmlRpcClientGuard&) = delete;
    XmlRpcClientGuard& operator=(const XmlRpcClientGuard&) = delete;

private:
    int id_;
};

// 0 when the slot's last library call left no fault; otherwise the fault code
// (-1 for code 0). The code and text are kept for GetXmlRpcFaultString and the
// library environment is made fresh, as the library wants it for the next
// call. Fault 1005 is logged.
int CheckXmlRpcFault(int id);
// The text of the slot's last fault, or "ERROR retrieving Xmlrpc Env Error String".
const char* GetXmlRpcFaultString(int id);
// Releases a result value; a missing one is logged with the caller's name.
void FreeXmlRpcResult(xmlrpc_value* value, const char* caller);
// Hooks around a call; a call is placed only when BeginXmlRpcCall answers 0.
int BeginXmlRpcCall(const char* name);
int EndXmlRpcCall(const char* name);

// Calls method with the slot's login token first and then the arguments of
// format (xmlrpc-c format of the arguments after the token: "(s)" for one
// string, "()" for none). The caller holds the slot. 0 with *result (release
// with FreeXmlRpcResult), the CheckXmlRpcFault result, or -1 without a client.
int CallXmlRpcMethod(int id, const char* method, xmlrpc_value** result, const char* format, ...);
// The same for a method that answers a string, which goes into answer.
int CallXmlRpcForString(int id, const char* method, std::string* answer, const char* format, ...);

// Logs the slot in with user and password (lock 1 locks the slot around the
// call, 0: the caller holds it); the token stays in the slot. 0 or the fault
// result, -1 for a missing or unreadable answer.
int Login(const char* user, const char* password, int id, int lock);
// Logs the slot out when it holds a token (else 0, nothing sent); the token
// is dropped in every case. 0 for "OK", -1 for another answer, or the fault.
int Logout(int id, int lock);
// Subscribes the slot to filter; keeps the notification token and port.
int Subscribe(const char* filter, int id);
// Ends the subscription when there is one (else 0, nothing sent).
int UnSubscribe(int id);
int HasLoginToken(int id);                  // 1 or 0
int GetNotificationToken(std::string* out);  // 0, or -1 when not subscribed
int GetNotificationPort();                   // only logged; -1 when not subscribed

// The notification stream's socket record, used by the "LNM" receiver.
struct NotificationSocket {
    int socket;  // -1 none
    fd_set readSet;
    OsMutex mutex;
};
// Guards DnmWatchdogEnabled and the access-point stability state; taken
// inside the slot mutexes, never the reverse.
OsMutex* GetApWatchdogMutex();

// ---- Start-up, log-in loops, release ---------------------------------------

// Creates the fourteen clients (application version "1.0") with a finite
// call time-out. 0, or -1 when any failed (the others are still created).
int CreateAllXmlRpcClients();
// Creates one slot's client; 0 or -1.
int CreateXmlRpcClient(int id);
// Destroys one slot's client and releases its share of the library's globals.
void DestroyXmlRpcClient(int id);
// Holds all slots and logs them in, logging out any that holds a token
// first; a failed slot makes the next pass start at slot 0 after a pause.
// Past the log-in limit the system restart is requested (once). 0 when all
// fourteen are logged in, -1 when the credentials cannot be read or a
// shutdown was requested.
int LogInAllXmlRpcClients();
// Creates the slot's client and logs it in, retrying every 3000 ms until it
// succeeds. 0, or -1 (no credentials, no client, shutdown requested).
int CreateXmlRpcClientAndLogin(int id, const char* name);

// Early start-up of the link on main's thread: mutexes, configuration
// upgrade, pending credentials, clients, log-in, removal of other users.
int InitLNMClient();
// Stop of the link group: unsubscribe and log every slot out.
int LNMUnSubLogout();
// Destroy of the link group: LNMUnSubLogout, then clients and library globals.
int ShutdownXmlRpcClients();
void DestroyXmlRpcClients();
int ShutdownXmlRpcErrorHandling();

// ---- Timing, for tests ------------------------------------------------------

struct LnmClientTiming {
    // A manager that never answers frees its slot after this. xmlrpc-c's curl
    // transport takes milliseconds and rounds them up to whole seconds.
    uint32_t callTimeoutMs = 15000;
    uint32_t loginPassPauseMs = 1000; // between two passes of the log-in loop
    uint32_t loginRetryMs = 3000;     // between two log-ins of one slot
    uint64_t loginLimitMs = 600000;   // log-in loop time before the restart
    uint64_t (*nowMs)() = GetMonotonicMs;
    void (*beforeLogin)(int id) = nullptr;  // called before each log-in attempt of the loops
};
void SetLnmClientTiming(const LnmClientTiming& timing);
