// The WirelessHART link's life against the network manager: its start-up
// (subscription, stream, set-up, network reset, the wait for the access
// point, the "LNM" receiver) and release, the access-point checks with their
// stability watchdog, the watchdog signal that any thread may raise, and the
// recovery of the manager communication. Both restart rules go through the
// once-only RestartSystem and only while DnmWatchdogEnabled allows it.
//
// Every wait of this module ends early at a shutdown request of the service
// or a stop of the manager-watchdog group, so a manager that is down never
// holds up the orderly shutdown.
#pragma once

#include <cstdint>

#include "core/os.h"
#include "core/queue.h"

inline constexpr uint32_t kApStableGoodChecks = 10;
inline constexpr uint64_t kDnmRestartLimitMs = 600000;  // both restart rules: more than 599999 ms
inline constexpr uint8_t kApMoteStateUnknown = 0xFF;     // the state could not be read

inline constexpr const char* kApRestartAlarm =
    "ALARM: AP stability check has exceeded timeout threshold. System restart being issued";
inline constexpr const char* kRecoveryRestartAlarm =
    "ALARM: Timeout exceeded attempting to re-establish comms with Network Manager. System restart being issued";
inline constexpr const char* kRecoveryStartedAlarm = "ALARM: Network Manager communication channel recovery STARTED";
inline constexpr const char* kRecoveryEndedAlarm = "ALARM: Network Manager communication channel recovery ENDED";

// What the link reaches above it: the web interface's device file, the
// alarms log and the QoS thread. The service sets every one; a missing hook,
// which only tests leave, is skipped: its effect does not happen, and a
// result-giving one counts as failed.
struct LnmLinkHooks {
    int (*initWbmBinaryDeviceFile)();
    void (*updateWbmBinaryDeviceFile)();
    void (*freeWbmBinaryDeviceData)();
    void (*logSystemAlarm)(const char* text);  // a system line of the alarms and warnings log
    // Handed on to the notification channel.
    int (*enqueueItemToQoSThread)(const QueueItem* item);
    void (*incrementMicFailuresTotal)();
};
void SetLnmLinkHooks(const LnmLinkHooks& hooks);

// The two manager requests of the link that its tests replace, to keep the
// configuration file and the database out of the start-up; a member left
// null is the real request.
struct LnmLinkManagerCalls {
    // ResetNetwork with the client and no pending-ID step: 0 done.
    int (*resetNetwork)(int clientId);
    int (*getAndStoreApMoteMacAddr)(int clientId);  // 0 stored
};
void SetLnmLinkManagerCalls(const LnmLinkManagerCalls& calls);

// Waits and the clock of the link; tests shorten them and drive the clock.
struct LnmLinkTiming {
    uint32_t settleMs = 5000;         // after the network reset, before the access-point wait
    uint32_t apPollMs = 3000;         // between two access-point checks of one wait
    uint32_t recoveryRetryMs = 5000;  // between two log-in passes of a recovery
    uint64_t (*nowMs)() = GetMonotonicMs;
};
void SetLnmLinkTiming(const LnmLinkTiming& timing);

// ---- Start-up and release ---------------------------------------------------

// The link's start on main's thread; 0 when it is up. A subscription failure
// answers its fault code, a stream failure -1 (device status (0, 8) both), and
// a shutdown request during the waits -1.
int InitLNM();
// Joins "LNM", logs every client out and releases what InitLNM made (only
// what exists). 0.
int ShutdownLNM();

// ---- The access point --------------------------------------------------------

// getConfig of mote 1's state on the client (lock 1 takes its slot). 0 when
// "Operational"; else -1 with *state the state read, or kApMoteStateUnknown
// when the call failed or the answer did not parse (then *fault holds the
// call's result).
int IsApMoteInOperationalState(int id, int lock, int* fault, uint8_t* state);
// Checks every apPollMs until the access point is operational, feeding the
// stability watchdog and recovering the manager communication whenever the
// state cannot be read; refreshWbm 1 refreshes the device file between checks.
// 0 once operational, -1 when a shutdown or a stop ended the wait.
int WaitForApMoteOperational(int id, int refreshWbm, const char* caller);

// ---- Stability watchdog --------------------------------------------------------

// One access-point check's outcome (failed 1 or 0).
void UpdateApStabilityWatchdog(int failed);
// The stable time starts now: at the link's start, never at the clock's origin.
void StartApStabilityWatchdog();
struct ApStabilityState {
    uint32_t goodCount;
    uint64_t lastStableMs;
};
ApStabilityState GetApStabilityState();

// Socket command "NetworkMgrWatchdog": DnmWatchdogEnabled and CONFIGURATION/DNMWATCHDOG.
void SetDnmWatchdogFlag(int on);

// ---- Recovery ------------------------------------------------------------------

// Every device disconnected, device file and device count refreshed, Tx stack
// emptied, device-live line off.
void ResetGatewayStateForRecovery();
// Holds all fourteen slots: logs them in again (a pause between failed
// passes), resubscribes and reopens the stream. 0 recovered; -1 when the
// credentials cannot be read or a shutdown or stop ended it.
int RecoverNetworkManagerCommunication();

// ---- DnmWatchdogSignal ----------------------------------------------------------

// Made together with the link state, so a raise from "LNM" or the frame
// sender before the watchdog thread runs is kept. 0 or -1.
int InitDnmWatchdogSignal();
void RaiseDnmWatchdogFlag(const char* caller);
int WaitDnmWatchdogFlag(uint32_t timeoutMs);  // 2 raised, 1 timed out (also without the signal)
void ClearDnmWatchdogFlag();                  // raises that came during a recovery are dropped

// ---- Stop of the link's waits ---------------------------------------------------

// 1 ends every wait of the module at once and makes new ones return at once
// (stop of the manager-watchdog group); 0 lets them run again.
void SetLnmLinkStopRequested(int stop);
// Waits up to ms; true when a shutdown request or a stop ended the wait.
bool LnmLinkWait(uint32_t ms);
bool IsLnmLinkStopRequested();
