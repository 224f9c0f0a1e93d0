// The HART-IP server group: the "HartIpRx" and "HartIpTx" threads, the server
// ports from the gateway configuration, and the hooks through which the
// device database and the WirelessHART request path join it.
#pragma once

#include <cstdint>

#include "core/thread_data.h"
#include "hartip/hartip_session.h"
#include "hartip/hartip_tx.h"

// What the HART-IP server needs from the rest of the service. A hook left
// none gets the stated stand-in behaviour.
struct HartIpHooks {
    // 1 while the gateway's device record 0 is operational; ports are open
    // only then. None: the gateway counts as up.
    int (*isGatewayUp)();
    // Schedules the inactivity monitor on the Periodic thread. None: the
    // receive thread runs it every granularity step itself.
    HartIpPeriodicRegistrar registerPeriodic;
    // Takes a valid token-passing PDU of an ACTIVE session; bodyLength bytes
    // follow the 8-byte header in message. None: the PDU is dropped.
    void (*receiveTokenPassingPdu)(const HartIpSession* session, const uint8_t* message, uint16_t bodyLength);
    // Drops the delayed responses of sessions that have ended. None: nothing.
    void (*dropClosedSessionDelayedResponses)(const uint16_t* ids, int count);
    // Builds the replies of every status but the session ones. None: no reply.
    HartIpReplyHandler pduReplyHandler;
    // Creates and frees the delayed-response table with the group. None: nothing.
    int (*initDelayedResponses)();
    void (*freeDelayedResponses)();
};

// Set before InitHartIp; the hooks are read by the threads it starts.
void SetHartIpHooks(const HartIpHooks& hooks);

// The group functions main calls (a WorkerGroup). InitHartIp: the session
// table, both ThreadData records, the Tx queue, the HartIpMsg pool (750) and
// both threads; 0, or -1 when a step or a thread failed.
int InitHartIp(ThreadData** rxSlot, ThreadData** txSlot);
// Both threads leave their loops within a second.
void StopHartIpThreads();
// Joins both threads, closes the server ports and every session and frees
// the group's records.
void DestroyHartIpThreads();

void SetHartIpRxRunFlag(int run);
void SetHartIpRxSleepMs(uint32_t ms);
