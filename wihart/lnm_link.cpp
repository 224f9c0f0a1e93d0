/*
 * Starts the link to the network manager, watches whether its access point stays operational, and
 * rebuilds the log-ins and the subscription when the manager stops answering. InitLNM builds the
 * pieces in order of dependency and starts the receiver last; ShutdownLNM joins that receiver
 * before releasing what it uses. Each access-point check feeds the stability counter, and an
 * unreadable state leads into the recovery, which holds all client slots. The stability state is
 * shared under the access-point watchdog mutex, taken inside the slot locks. The waits share one
 * stop flag, so a group stop or a service shutdown ends them early.
 */
#include "wihart/lnm_link.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>

#include "board/gpio.h"
#include "core/log.h"
#include "core/restart.h"
#include "core/service.h"
#include "devicedb/lookup.h"
#include "devicedb/stores.h"
#include "hartcmd/gateway_record.h"
#include "config/device_status.h"
#include "config/gateway_config.h"
#include "wihart/lnm_client.h"
#include "wihart/lnm_link_detail.h"
#include "wihart/manager_requests.h"
#include "wihart/network_setup.h"
#include "wihart/tx_stack.h"

namespace {

// The empty state element asks for that one field of mote 1, the access point; the query goes out
// as the second string argument of getConfig, after "all".
constexpr const char* kApStateQuery = "<config><Motes><Mote><moteId>1</moteId><state/></Mote></Motes></config>";
// Upper bound on how long a shutdown request can go unnoticed in LnmLinkWait, since that request
// does not post g_stopWake.
constexpr uint32_t kWaitSliceMs = 100;
constexpr size_t kLanMacSize = 25;

LnmLinkHooks g_hooks{};
LnmLinkManagerCalls g_calls{};
LnmLinkTiming g_timing{};

// Read and written under ApWatchdogGuard. goodCount is the run of good checks since the last
// failure and stops rising at kApStableGoodChecks.
struct ApStability {
    uint32_t goodCount = 0;
    uint64_t lastStableMs = 0;
    bool started = false;  // lastStableMs was set from the clock
};
ApStability g_stability;

std::once_flag g_signalOnce;
OsSemaphore g_signal;  // DnmWatchdogSignal
// Set only after the semaphore was initialised, so raisers, waiters and clearers test it before
// they touch g_signal.
std::atomic<bool> g_signalReady{false};

// Ends the module's waits at a group stop.
std::once_flag g_stopOnce;
OsSemaphore g_stopWake;
// The flag carries the stop; the semaphore merely cuts a sleep short. Waiters therefore decide by
// the flag and never by the semaphore's result.
std::atomic<bool> g_stopRequested{false};

// These two flags record what InitLNM really made, so ShutdownLNM releases just that after a start
// that failed halfway, and a repeated start does not create the channel twice.
bool g_channelCreated = false;
bool g_receiverStarted = false;

uint64_t Now() { return g_timing.nowMs != nullptr ? g_timing.nowMs() : GetMonotonicMs(); }

// The access-point watchdog mutex exists from InitLNMClient until the link
// group's stop; outside that time the state is only touched by one thread.
class ApWatchdogGuard {
public:
    // The pointer is fetched once and kept, so the destructor unlocks exactly what the constructor
    // locked, even if the mutex appears or goes away in between.
    ApWatchdogGuard() : mutex_(GetApWatchdogMutex())
    {
        if (mutex_ != nullptr) OsMutexLock(mutex_);
    }
    ~ApWatchdogGuard()
    {
        if (mutex_ != nullptr) OsMutexUnlock(mutex_);
    }
    ApWatchdogGuard(const ApWatchdogGuard&) = delete;
    ApWatchdogGuard& operator=(const ApWatchdogGuard&) = delete;

private:
    OsMutex* mutex_;
};

// Take this before ApWatchdogGuard, never after it: the recovery holds the slots while it enters
// the watchdog mutex, and the reverse order could deadlock.
class AllSlotsGuard {
public:
    AllSlotsGuard() { LockAllXmlRpcClients(); }
    ~AllSlotsGuard() { UnlockAllXmlRpcClients(); }
    AllSlotsGuard(const AllSlotsGuard&) = delete;
    AllSlotsGuard& operator=(const AllSlotsGuard&) = delete;
};

void InitStopWake()
{
    std::call_once(g_stopOnce, [] { OsSemaphoreInit(&g_stopWake); });
}

void SystemAlarm(const char* text)
{
    fnLog(1, "\n%s\n", text);
    if (g_hooks.logSystemAlarm != nullptr) g_hooks.logSystemAlarm(text);
}

void UpdateWbmDeviceFile()
{
    if (g_hooks.updateWbmBinaryDeviceFile != nullptr) g_hooks.updateWbmBinaryDeviceFile();
}

int ResetNetworkOn(int clientId)
{
    return g_calls.resetNetwork != nullptr ? g_calls.resetNetwork(clientId) : ResetNetwork(clientId, 0);
}

int CopyNotificationToken(char* out, size_t size)
{
    std::string token;
    // The terminator needs room too: a 31-character token fits a 32-byte buffer, a 32-character
    // one is refused. Nothing is written on failure, so no cut-off token is ever handed on.
    if (GetNotificationToken(&token) != 0 || token.size() + 1 > size) return -1;
    std::memcpy(out, token.c_str(), token.size() + 1);
    return 0;
}

void InstallChannelHooks()
{
    LinkChannelPieces pieces{};
    pieces.copyNotificationToken = CopyNotificationToken;
    pieces.subscribe = Subscribe;
    pieces.hasLoginToken = HasLoginToken;
    pieces.logAlarmMessage = [](const char* text, int) { SystemAlarm(text); };
    LinkInstallChannelHooks(pieces, g_hooks);
}

// The recovery's restart rule, tested after every log-in attempt.
void CheckRecoveryRestart(uint64_t startMs)
{
    ApWatchdogGuard guard;
    // startMs is the beginning of the whole recovery, not of one pass. With a start at 1000 ms the
    // rule first holds at 601000 ms, and only while the watchdog is enabled.
    if (GetDnmWatchdogEnabled() == 1 && Now() - startMs >= kDnmRestartLimitMs) RestartSystem(kRecoveryRestartAlarm);
}

// One pass over the fourteen slots; the caller holds them all. true when all
// logged in.
bool LogInAllSlots(const char* user, const char* password, uint64_t startMs)
{
    for (int id = 0; id < kNumXmlRpcClients; ++id) {
        if (IsLnmLinkStopRequested()) return false;
        // A failed pass leaves tokens behind: if slot 5 fails, slots 0 to 4 are logged in, and the
        // next pass logs them out here before asking for new ones. The result is ignored because
        // Logout drops the token in every case. Lock 0, as the caller holds the slots.
        if (HasLoginToken(id) != 0) Logout(id, 0);
        const bool ok = Login(user, password, id, 0) == 0;
        if (ok) {
            fnLog(1, "\nXmlRpc client %d/%d (%s) logged in successfully\n", id + 1, kNumXmlRpcClients,
                  GetXmlRpcClientName(id));
        } else {
            fnLog(2, " \nXmlRpc client %d/%d (%s) login failed. Restarting process\n", id + 1, kNumXmlRpcClients,
                  GetXmlRpcClientName(id));
        }
        // Comes before the return below, so that a failed log-in also counts towards the time
        // limit.
        CheckRecoveryRestart(startMs);
        if (!ok) return false;
    }
    return true;
}

}  // namespace

void SetLnmLinkHooks(const LnmLinkHooks& hooks) { g_hooks = hooks; }
void SetLnmLinkManagerCalls(const LnmLinkManagerCalls& calls) { g_calls = calls; }

int LinkResetNetwork(int clientId) { return ResetNetworkOn(clientId); }
// A missing hook counts as a failure here, whereas the hooks without a result are just skipped.
int LinkInitDeviceFile() { return g_hooks.initWbmBinaryDeviceFile != nullptr ? g_hooks.initWbmBinaryDeviceFile() : -1; }
void LinkFreeDeviceFile()
{
    if (g_hooks.freeWbmBinaryDeviceData != nullptr) g_hooks.freeWbmBinaryDeviceData();
}

void SetLnmLinkTiming(const LnmLinkTiming& timing)
{
    g_timing = timing;
    if (g_timing.nowMs == nullptr) g_timing.nowMs = GetMonotonicMs;
}

// ---- Stop of the waits ---------------------------------------------------------

void SetLnmLinkStopRequested(int stop)
{
    InitStopWake();
    // Stored before the post, so a waiter that wakes up already sees the stop. Waiters the post
    // does not wake find the flag at the end of their current slice.
    g_stopRequested.store(stop != 0);
    if (stop != 0) OsSemaphorePost(&g_stopWake);
}

bool IsLnmLinkStopRequested() { return g_stopRequested.load() || IsShutdownRequested(); }

// The stop is tested before the deadline: with ms 0 a pending stop still answers true, otherwise
// the call returns false without sleeping.
bool LnmLinkWait(uint32_t ms)
{
    InitStopWake();
    const uint64_t deadline = GetDeadlineMs(ms);
    // In slices, because the service's shutdown request has a wake of its own.
    while (!IsLnmLinkStopRequested()) {
        const uint64_t now = GetMonotonicMs();
        if (now >= deadline) return false;
        // The last slice is shortened to end on the deadline: 250 ms is waited as 100, 100 and 50.
        const uint64_t slice = deadline - now < kWaitSliceMs ? deadline - now : kWaitSliceMs;
        // The result is not needed. A post left over from an earlier stop only ends one slice
        // early, and the loop then looks at the flag and the deadline again.
        OsSemaphoreTimedWait(&g_stopWake, now + slice);
    }
    return true;
}

// ---- DnmWatchdogSignal ----------------------------------------------------------

int InitDnmWatchdogSignal()
{
    // The first call decides: a failed initialisation is not tried again, and later calls report
    // the same result.
    std::call_once(g_signalOnce, [] { g_signalReady.store(OsSemaphoreInit(&g_signal) == 0); });
    return g_signalReady.load() ? 0 : -1;
}

void RaiseDnmWatchdogFlag(const char* caller)
{
    fnLog(2, "\nDNM WATCHDOG - Watchdog flag raised by %s\n", caller != nullptr ? caller : "");
    if (!g_signalReady.load()) {
        fnLog(2, "%s", "\nDNM WATCHDOG - no watchdog signal yet, raise dropped\n");
        return;
    }
    OsSemaphorePost(&g_signal);
}

int WaitDnmWatchdogFlag(uint32_t timeoutMs)
{
    if (!g_signalReady.load()) {
        // Without a signal the time is still waited out, so a caller that polls in a loop does not
        // spin.
        LnmLinkWait(timeoutMs);
        return OS_SEM_WAIT_TIMEOUT;
    }
    // Whatever is not a taken semaphore, a failed wait included, is reported as a time-out, so
    // callers have two results to handle.
    return OsSemaphoreTimedWait(&g_signal, GetDeadlineMs(timeoutMs)) == OS_SEM_WAIT_TAKEN ? OS_SEM_WAIT_TAKEN
                                                                                             : OS_SEM_WAIT_TIMEOUT;
}

void ClearDnmWatchdogFlag()
{
    if (!g_signalReady.load()) return;
    OsSemaphoreClear(&g_signal);
}

// ---- Stability watchdog ------------------------------------------------------------

void StartApStabilityWatchdog()
{
    ApWatchdogGuard guard;
    g_stability.goodCount = 0;
    g_stability.lastStableMs = Now();
    g_stability.started = true;
}

// Both values are copied under one lock, so they belong to the same check.
ApStabilityState GetApStabilityState()
{
    ApWatchdogGuard guard;
    return ApStabilityState{.goodCount = g_stability.goodCount, .lastStableMs = g_stability.lastStableMs};
}

void UpdateApStabilityWatchdog(int failed)
{
    ApWatchdogGuard guard;
    // Read inside the lock: a time taken before waiting for the mutex could be older than a
    // lastStableMs another thread has just set, and the unsigned difference below would wrap to a
    // huge outage.
    const uint64_t now = Now();
    // A check before the link started counts from now, never from the clock's
    // origin: on a box up for hours that would restart at the first failure.
    if (!g_stability.started) {
        g_stability.lastStableMs = now;
        g_stability.started = true;
    }
    if (failed != 0) {
        // Only a failure that breaks a full run of ten moves the stable time, so the outage is
        // measured from this failure. Stable until a failure at 1003000 ms: since is 0. If the
        // access point then flaps with fewer than ten good checks in a row, the time stays at
        // 1003000, and a failure at 1603000 or later asks for the restart.
        if (g_stability.goodCount == kApStableGoodChecks) g_stability.lastStableMs = now;
        const uint64_t since = now - g_stability.lastStableMs;
        fnLog(1, "\nAP Check Alert - AP check failure detected. Seconds since last stable: %llu\n",
              static_cast<unsigned long long>(since / 1000));
        g_stability.goodCount = 0;
        if (since >= kDnmRestartLimitMs && GetDnmWatchdogEnabled() != 0) RestartSystem(kApRestartAlarm);
        return;
    }
    if (g_stability.goodCount < kApStableGoodChecks) {
        ++g_stability.goodCount;
        // The tenth good check in a row makes the access point stable again; the nine before it
        // leave the stable time alone, so short recoveries do not restart the limit.
        if (g_stability.goodCount == kApStableGoodChecks) {
            g_stability.lastStableMs = now;
            fnLog(1, "\nAP Check Alert - AP running stable at system time: %llu (ms)\n",
                  static_cast<unsigned long long>(now));
        }
        return;
    }
    g_stability.lastStableMs = now;
}

void SetDnmWatchdogFlag(int on)
{
    // Held across the file write as well, so two callers cannot leave the running flag and the
    // stored value different.
    ApWatchdogGuard guard;
    fnLog(1, "AP Check Alert - System watchdog flag updated to %s\n", on != 0 ? "TRUE" : "FALSE");
    SetDnmWatchdogEnabled(on != 0 ? 1 : 0);
    WriteConfigurationValue(kCurrentConfigurationFile, "DNMWATCHDOG", on != 0 ? "1" : "0", 1);
}

// ---- The access point ------------------------------------------------------------

int IsApMoteInOperationalState(int id, int lock, int* fault, uint8_t* state)
{
    uint8_t read = kApMoteStateUnknown;
    int rc = 0;
    std::string answer;
    {
        // The slot mutex is recursive, so a caller that already holds the slot may pass 1 as well.
        if (lock == 1) LockXmlRpcClient(id);
        if (BeginXmlRpcCall("IsApMoteInOperationalState") == 0) {
            rc = CallXmlRpcForString(id, kLnmGetConfig, &answer, "(ss)", "all", kApStateQuery);
            EndXmlRpcCall("IsApMoteInOperationalState");
        } else {
            rc = -1;
        }
        // Unlocking clears the slot's fault; from here on only rc tells how the call went. Parsing
        // and logging need no slot and happen outside the lock.
        if (lock == 1) UnlockXmlRpcClient(id);
    }
    if (rc != 0) {
        fnLog(1, "\nAP ALERT - XmlRpc call to get AP info failed with error code = %d\n", rc);
    } else if (ParseMoteState(answer.c_str(), &read) != 0) {
        // Puts back the unknown value whatever the parser left in it, because
        // WaitForApMoteOperational starts a recovery on exactly this value.
        read = kApMoteStateUnknown;
        fnLog(1, "%s", "\nAP ALERT - Failed to parse current state of AP\n");
    } else if (read != kMoteStateOperational) {
        fnLog(1, "\nAP ALERT - AP not in Operational state detected. Current state: %s\n", MoteStateNames[read]);
    }
    if (state != nullptr) *state = read;
    if (read == kMoteStateOperational) return 0;
    // Can be 0 although the result is -1: the call went through, but the state was unreadable or
    // not operational. On success *fault is left untouched.
    if (fault != nullptr) *fault = rc;
    return -1;
}

int WaitForApMoteOperational(int id, int refreshWbm, const char* caller)
{
    fnLog(1, "\nWaiting for the AP to be operational (%s)\n", caller != nullptr ? caller : "");
    while (!IsLnmLinkStopRequested()) {
        int fault = 0;
        uint8_t state = kApMoteStateUnknown;
        const int rc = IsApMoteInOperationalState(id, 1, &fault, &state);
        SetGatewayLiveStatus(rc == 0 ? 1 : 0);
        UpdateApStabilityWatchdog(rc != 0 ? 1 : 0);
        if (rc == 0) {
            UpdateDeviceStatus(kDeviceStateNoError, 0);
            return 0;
        }
        // A state that was read, even a wrong one, proves the manager answers, so only an unknown
        // state leads to the recovery. That blocks until it succeeds or is stopped; its result is
        // not needed, since the next check shows the outcome.
        if (state == kApMoteStateUnknown) RecoverNetworkManagerCommunication();
        if (refreshWbm == 1) UpdateWbmDeviceFile();
        if (LnmLinkWait(g_timing.apPollMs)) break;
    }
    return -1;
}

// ---- Recovery ------------------------------------------------------------------------

void ResetGatewayStateForRecovery()
{
    // Index 0 is left out, and so are entries that cannot be read or have no MAC address. The
    // device file and the count are refreshed after the loop, once the connection states have
    // changed.
    for (int idx = 1; idx < kDatabaseCapacity; ++idx) {
        DeviceDefinitionRecord definition{};
        if (ReadDeviceDefinition(idx, &definition) != 0 || definition.MACaddress[0] == '\0') continue;
        SetMoteAndSubDevicesConnectionStatus(idx, 1);
    }
    UpdateWbmDeviceFile();
    UpdateGatewayNumberOfDevices();
    TxStackClear();
    fnToggleDeviceGpio(1);
}

int RecoverNetworkManagerCommunication()
{
    // Held until the function returns, so other threads that lock their slot for a manager call
    // wait out the whole recovery instead of using a token that is being replaced.
    AllSlotsGuard all;
    char user[kCredentialSize] = {};
    char password[kCredentialSize] = {};
    // Read before anything is changed: on failure the device status, the connection states and the
    // Tx stack stay as they were.
    if (GetLoginCredentialsFromXmlConfigFile(0, 0, user, password, 1) != 0) {
        fnLog(2, "%s", "\nDNM WATCHDOG - recovery: administrator credentials cannot be read\n");
        return -1;
    }
    UpdateDeviceStatus(kDeviceStateError, 8);
    ResetGatewayStateForRecovery();
    SystemAlarm(kRecoveryStartedAlarm);
    const uint64_t start = Now();

    int rc = -1;
    while (!IsLnmLinkStopRequested()) {
        if (LogInAllSlots(user, password, start)) {
            // Needs the fresh tokens, so it follows a complete pass. When it fails, the next round
            // logs all slots in again rather than repeating only this step.
            if (LinkResubscribe() == 0) {
                rc = 0;
                break;
            }
            fnLog(2, "%s", "\nDNM WATCHDOG - recovery: resubscription failed\n");
            // The log-in pass tests the limit after each slot; this adds the time the failed
            // resubscription took.
            CheckRecoveryRestart(start);
        }
        if (LnmLinkWait(g_timing.recoveryRetryMs)) break;
    }
    std::memset(password, 0, sizeof password);
    // A recovery ended by a stop leaves the error status in place and writes no "ENDED" alarm.
    if (rc != 0) return -1;

    SystemAlarm(kRecoveryEndedAlarm);
    UpdateDeviceStatus(kDeviceStateNoError, 0);
    {
        // The stable time starts afresh, so the time spent in the recovery does not count towards
        // the access-point limit as well.
        ApWatchdogGuard guard;
        g_stability.goodCount = 0;
        g_stability.lastStableMs = Now();
        g_stability.started = true;
    }
    return 0;
}

// ---- Start-up and release -------------------------------------------------------------

int InitLNM()
{
    // Clears the stop of an earlier shutdown; otherwise the waits below would return at once and
    // the start would fail.
    SetLnmLinkStopRequested(0);
    InitDnmWatchdogSignal();
    StartApStabilityWatchdog();
    InitPendingCommandTable();
    InstallChannelHooks();
    // A network reset, whoever asks for it (the watchdog's recovery, the web
    // interface), drops every mote: requests still outstanding are never
    // answered and would fill the Tx stack until its time-out, and the
    // devices would stay connected until they rejoin.
    SetManagerTxStackClear(ResetGatewayStateForRecovery);
    // The ring, its signal and the stream buffer come first: the stream's
    // reader and the subscription's token land in them.
    if (!g_channelCreated) {
        if (LinkCreateChannel() != 0) {
            fnLog(2, "\nERRLNM: Notification channel not created %s %d\n", __FILE__, __LINE__);
            return -1;
        }
        g_channelCreated = true;
    }

    int rc = Subscribe(kNotificationFilter, XMLRPC_CLIENT_LNM_RX);
    // The early returns from here on release nothing: the channel stays, marked by
    // g_channelCreated, until ShutdownLNM.
    if (rc != 0) {
        fnLog(2, "\nERRLNM: Subscribe %s %d\n", __FILE__, __LINE__);
        UpdateDeviceStatus(kDeviceStateError, 8);
        return rc;
    }
    if (LinkEstablishStream() <= 0) {
        fnLog(2, "\nERRLNM: TCP IP Connection Failed %s %d\n", __FILE__, __LINE__);
        UpdateDeviceStatus(kDeviceStateError, 8);
        return -1;
    }

    GatewayConfiguration* record = GetGatewayConfigurationRecord();
    // A failure here is only logged, and the start goes on with what the record holds.
    if (InitGatewayConfigMemory(record) != 0) {
        fnLog(2, "%s", "\n ERROR - LNM Init - Initializing configuration memory failed\n");
    } else if (ReadGatewayConfiguration(0, record) != 0) {
        fnLog(2, "\nERRLNM: Init Whart Net Configure Parameter %s %d\n", __FILE__, __LINE__);
    }
    ComputeStaleDataTimer();

    if (ActivateAdvertising(record->nAdvertisingTime, XMLRPC_CLIENT_LNM_TX) != 0)
        fnLog(2, "\nERRLNM: Activate Advertising %s %d\n", __FILE__, __LINE__);
    // The network is reset only after its parameters were accepted. Neither failure ends the
    // start; the access-point wait below decides whether the link is usable.
    if (SetWirelessHartNetworkParameters(record) != 0) {
        fnLog(2, "%s", "\nERRLNM: Error Setting Wireless HART Network Parameters\n");
    } else if (ResetNetworkOn(XMLRPC_CLIENT_LNM_TX) != 0) {
        fnLog(2, "%s", "\nERRLNM: Error Resetting Network\n");
    }
    LinkResetStreamBuffers();

    if (LnmLinkWait(g_timing.settleMs)) return -1;
    if (WaitForApMoteOperational(XMLRPC_CLIENT_LNM_TX, 0, "InitLNM") != 0) return -1;

    // The replacement gets the client id, the real request takes no argument; 0 means stored for
    // both.
    const bool macStored = (g_calls.getAndStoreApMoteMacAddr != nullptr
                                ? g_calls.getAndStoreApMoteMacAddr(XMLRPC_CLIENT_LNM_TX)
                                : GetAndStoreApMoteMacAddr()) == 0;
    // Not fatal: the start waits for the access point once more and goes on without a second
    // attempt to store the MAC.
    if (!macStored) {
        UpdateDeviceStatus(kDeviceStateError, 9);
        fnLog(2, "%s", "\n ERROR - LNM Init - Getting and Setting of AP mote MAC failed\n");
        if (WaitForApMoteOperational(XMLRPC_CLIENT_LNM_TX, 0, "InitLNM") != 0) return -1;
        UpdateDeviceStatus(kDeviceStateNoError, 0);
    }

    char lanMac[kLanMacSize] = {};
    // Success is 1 here, unlike the 0 of most calls in this function. Without an address the
    // stored value is left alone.
    if (ReadEthMacAddressFile(1, lanMac, sizeof lanMac) == 1) {
        // The cast to unsigned char is required: toupper is undefined for negative values, which a
        // plain char can hold.
        for (char* c = lanMac; *c != '\0'; ++c) *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
        WriteConfigurationValue(kCurrentConfigurationFile, "LANMACADDRESS", lanMac, 1);
    }

    // Last step, so the thread finds the channel, the subscription and the stream in place.
    if (LinkStartReceiver() != 0) {
        fnLog(2, "\nERRLNM: LNM thread not started %s %d\n", __FILE__, __LINE__);
        return -1;
    }
    g_receiverStarted = true;
    return 0;
}

int ShutdownLNM()
{
    // "LNM" may be inside a pause after a manager reset; it is joined before
    // its ring and stream buffer go.
    if (g_receiverStarted) {
        LinkStopReceiver();
        g_receiverStarted = false;
    }
    // A failed log-out only leaves out the success line; the channel is still destroyed and the
    // result stays 0.
    if (ShutdownXmlRpcClients() == 0) fnLog(1, "%s", "\nLNM: Shutdown LNM in SIGINT Signal Handler Successful\n");
    if (g_channelCreated) {
        fnLog(1, "%s", "\nWHART: accessToNotificationQueue Mutex Acquired Successfully\n");
        LinkDestroyChannel();
        g_channelCreated = false;
        fnLog(1, "%s", "\nWHART: accessToNotificationQueue Mutex Released Successfully\n");
    }
    fnLog(1, "%s", "\nWHART: mutexes freed\n");
    return 0;
}
