// The web interface's command port: the thread "SocketCmd" (thread table
// slot 11) accepts one TCP connection at a time on 127.0.0.1:55000, reads one
// text request "Name:var=value[,var=value]|", runs the command's handler on
// its own thread and answers "Name:Result=Success|Failure|Invalid Result"
// (an IO schedule upload adds the list of what failed), then closes.
//
// The port is bound to the loopback address only and a peer outside
// 127.0.0.0/8 is closed unanswered: the commands change the manager's
// credentials, the network ID and join keys, and switch the restart watchdog
// off, and the web interface runs on the same box.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/thread_data.h"

inline constexpr uint16_t kSocketCmdPort = 55000;
inline constexpr int kSocketCmdBacklog = 5;
inline constexpr int kSocketCmdListenTries = 5;
inline constexpr size_t kSocketCmdReceiveSize = 1024;
inline constexpr size_t kSocketCmdRequestSize = 256;   // 255 characters up to the last "|"
inline constexpr size_t kSocketCmdNameSize = 25;       // 24 characters
inline constexpr size_t kSocketCmdVarNameSize = 25;    // 24 characters
inline constexpr size_t kSocketCmdValueSize = 35;      // 34 characters
inline constexpr size_t kSocketCmdMaxVariables = 2;
inline constexpr size_t kSocketCmdReplySize = 10000;   // 9999 characters
inline constexpr int kDebugSectionSocketParse = 14;
inline constexpr int kDebugSectionSocketMigration = 15;
inline constexpr int kDebugSectionSocketServer = 16;
inline constexpr int kDebugSectionPollAddress = 37;

// Handler results besides a manager's fault code.
inline constexpr int kSocketCmdSuccess = 0;
inline constexpr int kSocketCmdFailure = -1;

enum SocketCommand : int {
    SOCKET_CMD_MAPPING_UPLOAD = 0,
    SOCKET_CMD_MAPPING_SWITCH = 1,
    SOCKET_CMD_IO_SCHEDULE = 2,
    SOCKET_CMD_NETWORK_ID = 3,  // no handler: always fails
    SOCKET_CMD_JOIN_KEY = 4,    // no handler: always fails
    SOCKET_CMD_NET_ID_AND_JOIN_KEY = 5,
    SOCKET_CMD_IO_SCHEDULE_EXPORT = 6,
    SOCKET_CMD_CONFIG_FILE_EXPORT = 7,
    SOCKET_CMD_TOGGLE_DEBUGGING = 8,
    SOCKET_CMD_DEV_FAST_PIPE = 9,
    SOCKET_CMD_GW_POLL_ADDRESS = 10,
    SOCKET_CMD_RESET_NETWORK = 11,
    SOCKET_CMD_ADMIN_CREDENTIALS = 12,
    SOCKET_CMD_NETWORK_MGR_WATCHDOG = 13,
    kNumSocketCommands = 14,
};

// ---- The request --------------------------------------------------------------

struct SocketCommandRequest {
    char request[kSocketCmdRequestSize];
    char name[kSocketCmdNameSize];  // "" until the ":" was found
    char varNames[kSocketCmdMaxVariables][kSocketCmdVarNameSize];
    char values[kSocketCmdMaxVariables][kSocketCmdValueSize];
    int numVariables;
};

// Splits the received bytes: a NUL among them, no "|" or no ":", a third
// variable, a value not ended by "," or "|", or a field over its limit gives
// -1 (the name stays filled when the ":" was reached). The scan for "|" and
// ":" goes on two characters after each hit, as the web interface expects.
int ParseSocketCommandRequest(const char* bytes, size_t count, SocketCommandRequest* out);
// The command number of a name, -1 when the table has none.
int FindSocketCommand(const char* name);
const char* GetSocketCommandName(int command);  // "" outside the table

// Parses and runs the handler; the handler's result, or -1 when the request
// was not parsed or names no runnable command. name gets the command name.
int ParseAndProcessRequestDataFromSocket(const char* bytes, size_t count, char (&name)[kSocketCmdNameSize]);

// ---- The reply ------------------------------------------------------------------

// What failed in the last IO schedule upload, for the reply's list.
struct IoScheduleFailedDevice {
    const char* mac;
    const char* const* texts;  // error texts, run together in the reply
    size_t numTexts;
};
struct IoScheduleFailureList {
    const IoScheduleFailedDevice* devices;
    size_t numDevices;
    bool gatewayFailed;
    const char* const* gatewayTexts;
    size_t numGatewayTexts;
};

// "Name:Result=Success" for 0, "Failure" for -1, "Invalid Result" otherwise;
// the length written (out always terminated).
size_t FormatSocketCommandReply(char* out, size_t capacity, const char* name, int result);
// Appends ":Failures=" MAC "," texts "," ... ["Gateway," texts] when a
// device failed; a piece that does not fit, and every later one, is left out,
// so the reply never passes capacity - 1 characters.
void AppendIoScheduleFailures(char* reply, size_t capacity, const IoScheduleFailureList& failures);

// ---- Links not in this library yet -----------------------------------------------

// The Modbus mapping loader and the IO schedule live in modules that join at
// the merge; until then their four handlers reach them through this one
// table, which the lead replaces by direct calls. A null entry fails (-1).
struct SocketCmdPendingLinks {
    int (*processNewModbusXmlMappingFile)(int which);  // 2: the uploaded custom mapping
    int (*setModbusMapping)(int manual);               // 0 default, 1 manual
    int (*processNewIoScheduleFile)();
    int (*createIoScheduleFile)();
    // The last upload's failures; 0 when they were read.
    int (*getIoScheduleFailures)(IoScheduleFailureList* out);
    void (*applyPendingGatewayIpChange)();             // after the reply went out
};
void SetSocketCmdPendingLinks(const SocketCmdPendingLinks& links);

// ---- Handlers ---------------------------------------------------------------------

using SocketCmdValues = const char (*)[kSocketCmdValueSize];
int ProcessMappingUploadCommand(SocketCmdValues values, int count);
int ProcessMappingSwitchCommand(SocketCmdValues values, int count);
int ProcessIoScheduleUploadCommand(SocketCmdValues values, int count);
int ProcessNetIdAndJoinKeyCommand(SocketCmdValues values, int count);
int ProcessIoScheduleExportCommand(SocketCmdValues values, int count);
int ProcessConfigFileExportCommand(SocketCmdValues values, int count);
int ProcessToggleDebuggingCommand(SocketCmdValues values, int count);
int ProcessDeviceFastPipeCommand(SocketCmdValues values, int count);
int ProcessGatewayPollingAddressChange(SocketCmdValues values, int count);
int ProcessResetNetworkCommand(SocketCmdValues values, int count);
int ProcessAdminCredentialsCommand(SocketCmdValues values, int count);
int ProcessNetworkMgrWatchdogCommand(SocketCmdValues values, int count);

// Cleared by the WiHart Rx thread on every pipe notification.
void ClearFastPipePendingFlag();
int IsFastPipeUpdatePending();

// 1 when the IO schedule upload handler ran in the request being served.
int DidIoScheduleUploadRun();

// Strict decimal: digits only, at most max. 0 with the value, else -1.
int ParseDecimalValue(const char* text, uint32_t max, uint32_t* value);

// ---- Network-ID and join-key migration ----------------------------------------------

enum class NetworkMigrationState : int {
    ExchangeNetworkId = 1,  // ask the manager for the new network ID
    WaitNetworkId = 2,      // until the exchange is reported finished
    SetupAcl = 3,           // ACL security with every device on the current key
    ExchangeJoinKey = 4,    // the new key to the current device of the list
    WaitJoinKey = 5,        // until that exchange is finished
    Revert = 6,             // the ACL set-up failed: back to the common key
    SetCommonKey = 7,       // common security with the new key, JOINKEY1..4
    ResetNetwork = 8,       // ACL entries gone, network reset with the pending ID
    Done = 9,
};

// Waits of the handlers and the thread; tests shorten them.
struct SocketCmdTiming {
    uint16_t port = kSocketCmdPort;
    uint32_t cycleMs = 1000;
    uint32_t pendingWaitMs = 3000;
    uint32_t receiveTimeoutMs = 5000;
    uint32_t afterReplyMs = 500;
    uint32_t listenRetryMs = 1000;
    uint32_t migrationPassMs = 1000;
    uint64_t migrationLimitMs = 1799999;
    uint32_t fastPipePollMs = 1000;
    uint32_t fastPipePolls = 30;
    uint32_t fastPipeSettleMs = 2000;
    uint64_t (*nowMs)() = nullptr;  // the migration's clock; nullptr: GetMonotonicMs
};
void SetSocketCmdTiming(const SocketCmdTiming& timing);

// The web interface's reload command; tests replace it. nullptr: the real one.
void SetSocketCmdRefreshCommand(int (*run)());

// ---- The thread ------------------------------------------------------------------

int CreateSocketCmdThread(ThreadData** slot, ThreadData** unused);  // 0 started
void StopSocketCmdThread();
void DestroySocketCmdThread();
ThreadData* GetSocketCmdThreadData();
void SetSocketCmdSleepMs(uint32_t ms);
void SetSocketCmdRunFlag(int run);

// Pieces of the thread, callable on their own.
int CreateSocketCmdListener();  // 0, -1 when a step failed
void CloseSocketCmdListener();
int IsSocketCmdPending();       // 1 when a connection waits (up to pendingWaitMs)
int ProcessSocketCommand();     // serves one connection; the reply's result, -1 nothing received
int CreateSocketCmdMutex();     // database client 2's AllocMem
int FreeSocketCmdMutex();       // and FreeMem
// Connections closed unanswered because their peer was not on loopback.
uint32_t GetSocketCmdRefusedPeers();
