// The WirelessHART link group of the service: its start (pools, queues, the
// notification channel, the manager link, the threads "WiHartRx" and
// "WiHartTx" in their table slots and "LNM" outside the table), its stop and
// its release. The release joins "LNM" and both threads before any queue,
// pool or channel they use goes away.
#pragma once

#include <cstdint>

#include "core/queue.h"
#include "core/thread_data.h"

// What the group needs from the link's start-up, recovery and watchdogs and
// from the QoS thread; a missing hook is skipped.
struct WiHartLinkHooks {
    // The whole link start and release (InitLNM / ShutdownLNM of the link's
    // start-up module) in place of the built-in sequence below; 0 when up.
    int (*initLnm)();
    int (*shutdownLnm)();
    // The network set-up once the stream is open (configuration, advertising,
    // network parameters and reset, the wait for the access point). 0, or -1
    // (logged; the start goes on).
    int (*setUpNetwork)();
    void (*raiseDnmWatchdogFlag)(const char* caller);
    void (*logAlarmMessage)(const char* text, int level);
    void (*incrementMicFailuresTotal)();
    int (*enqueueItemToQoSThread)(const QueueItem* item);  // 1 taken, 0 refused
};
void SetWiHartLinkHooks(const WiHartLinkHooks& hooks);

struct WiHartTiming {
    uint32_t stopPauseMs = 3000;  // after the log-out, before the threads are told to stop
};
void SetWiHartTiming(const WiHartTiming& timing);

// Raises the manager watchdog through the hook; logged without one.
void RaiseWiHartDnmWatchdogFlag(const char* caller);

// The built-in link start used without an initLnm hook: pending table,
// channel, subscription, stream, network set-up (hook), access point MAC and
// "LNM". 0 when the link is up, else the subscription's fault or -1.
int StartWiHartLinkChannel();
// Releases what StartWiHartLinkChannel made; "LNM" must have been joined.
int ReleaseWiHartLinkChannel();

// rxSlot and txSlot are the thread table's slots 3 and 4. The InitLNM result,
// or -1 when a thread was not created.
int InitWiHart(ThreadData** rxSlot, ThreadData** txSlot);
int StopWiHartThreads();
int DestroyWiHartThreads();
