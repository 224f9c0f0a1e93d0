// Manager operations that carry HART traffic or change the running network:
// the HART request hand-over ("sendRequest"), the network, mote and manager
// resets, the network-ID and join-key exchanges with the pending-command table
// that follows them until the manager reports them finished, the access
// point's MAC, and small read-only queries.
//
// Lock order: a client slot before the pending-table mutex, the device
// database mutex and the configuration-file lock. No slot is held while the
// Tx stack is emptied after a network reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>


inline constexpr size_t kHexDataSize = 543;  // 2 x 271 + 1
inline constexpr size_t kMaxHartFrameLength = 271;
inline constexpr size_t kApMacSize = 25;

// ---- HART traffic -----------------------------------------------------------

// Hands one frame to the manager as lower-case hex text. 0 sent with the
// callback id (>= 1) in *callbackId; -1 failed (frame too long, fault, or an
// id the answers could never be matched by), *callbackId unchanged. The frame
// data is logged only when it carries no join key.
int SendHARTRequest(int priority, const char* mac, const uint8_t* frame, uint16_t frameLength, uint32_t* callbackId,
                    uint32_t sendFlag, int clientId);

// ---- Resets and exchanges: 0, the fault code, or -1 -------------------------

// After "OK": the pending network ID applied (flag 1), the pending table reset
// and the Tx stack emptied, the last after the slot is released.
int ResetNetwork(int clientId, int applyPendingNetworkId);
int ResetMote(const char* mac, int clientId);
int ResetMoteById(uint32_t moteId, int clientId);
int ResetManager(int clientId);
int ExchangeNetworkId(uint16_t networkId, uint32_t* callbackId, int clientId);
int ExchangeMoteNetworkId(const char* mac, uint16_t networkId, uint32_t* callbackId, int clientId);
int ExchangeMoteJoinKey(const char* mac, const char* joinKey, uint32_t* callbackId, int clientId);
int ExchangeJoinKey(const char* joinKey, uint32_t* callbackId, int clientId);

// ---- Pending commands --------------------------------------------------------

enum PendingCommandType : int {
    PENDING_NETWORK_ID = 0,       // network ID exchange
    PENDING_MOTE_NETWORK_ID = 1,  // mote network ID exchange
    PENDING_JOIN_KEY = 2,         // join key exchange, mote or network
    kNumPendingCommands = 3,
};
inline constexpr uint32_t kNoPendingCallbackId = 0xFFFFFFFFu;

struct PendingCommandEntry {
    uint32_t callbackId;        // kNoPendingCallbackId when idle
    uint32_t updated;           // row 0: a status update arrived after the start
    int32_t status;             // -1 none, 0 pending, 1 finished
    uint16_t currentNetworkId;  // row 0 only
    uint16_t pendingNetworkId;  // row 0 only
    uint32_t pendingFlag;       // 1 when started or set pending
};

void InitPendingCommandTable();
// Every row idle again (callback ids all bits set); network IDs stay.
void ResetPendingCommandTable();
// First match by callback id wins; otherwise a type 0..2 row is (re)started.
// Callback id 0 (an event without one) matches nothing.
void UpdatePendingCommandStatus(uint32_t callbackId, int32_t type, int32_t status);
int GetPendingCommandStatus(uint32_t callbackId, uint32_t* finished);  // 0 found, -1 none
PendingCommandEntry GetPendingCommandEntry(int type);  // an idle row for a type outside 0..2
int IsNetworkIdChangePending();
int IsNetworkIdExchangeInProgress();
int IsNetworkIdChangeFinished();
// which 0 current, 1 pending; also the gateway's stored 773/774 answers and,
// for pending, NETWORKIDPEND (lock as for WriteConfigurationValue).
void SetNetworkIdValue(uint16_t networkId, int which, int lock);
// Only when an exchange was started: current := pending; when the manager
// finished it, the stored answers and NETWORKID/NETWORKIDPEND follow.
void ApplyPendingNetworkId();

// ---- Access point ------------------------------------------------------------

int GetApMoteMacAddr(int clientId, int lock);  // 0, the fault or -1; stored MAC kept on failure
int GetAndStoreApMoteMacAddr();                // also APMOTEMACADDRESS with colons
const char* GetApMoteMac();                    // this thread's copy, "" before it is known
void CopyApMoteMac(char out[kApMacSize]);
void SetApMoteMac(const char* mac);            // for tests and the link start-up
int GetMoteDataForAP(int clientId);            // 0 when the access point answers numJoins
// MAC with every "-" as ":" into out (kApMacSize bytes); 0 or -1.
int DupMacWithColons(const char* mac, char* out, size_t size);
char* StringToUpper(char* text, size_t n);

// ---- Queries: 0, or -1 / fault with the output untouched ----------------------

int GetMoteLatency(const char* mac, double* seconds, int clientId);
int GetMoteLatencyValue(const char* mac, uint32_t* ms, int clientId);
int GetNumOfJoins(const char* mac, uint32_t* value, int clientId);
int GetNumOfNeighbors(const char* mac, uint32_t* value, int clientId);
int GetDeviceRoutingStatus(const char* mac, uint32_t* enabled, int clientId);
int SetDeviceRoutingStatus(const char* mac, uint32_t enable, int clientId);

// The shape every getConfig query shares (manager_queries.h): the mote
// document "<config><Motes><Mote><macAddr>MAC</macAddr>tail</Mote></Motes></config>"
// for a valid manager MAC (false otherwise), and one getConfig "all" call on
// the caller's slot framed by the begin/end hooks (0, the fault or -1).
bool ManagerMoteDocument(const char* mac, const char* tail, std::string* doc);
int ManagerGetConfig(int clientId, const std::string& doc, std::string* answer, const char* name);

// ---- Answer parsers of the queries above: 0, or -1 with the output untouched ----

// The decimal u32 text of the first element called element.
int ReadU32Element(const std::string& answer, const char* element, uint32_t* value);
// The access point's MAC: the deepest macAddr along the first-element-child
// chain, when it is a manager MAC.
int ParseApMoteMacAnswer(const std::string& answer, std::string* mac);
// The first enableRouting element: "true" 1, "false" 0; another text fails.
int ParseRoutingStatusAnswer(const std::string& answer, uint32_t* enabled);

// ---- Seam --------------------------------------------------------------------

// What a successful network reset empties; nullptr: TxStackClear.
using ManagerTxStackClearFunc = void (*)();
void SetManagerTxStackClear(ManagerTxStackClearFunc clear);

// ---- The manager client seen from the link group ----------------------------
// (its header and the channel's cannot share a translation unit)

int SubscribeNotificationStream();                  // "data events std-report" on client 0
int CopyNotificationToken(char* out, size_t size);  // 0, or -1 (none, or too long)
int ManagerSubscribe(const char* filter, int clientId);
int ManagerHasLoginToken(int clientId);
int ManagerUnsubscribeAndLogout();  // LNMUnSubLogout
int ManagerShutdownClients();       // ShutdownXmlRpcClients
