// The WirelessHART link group of the service: its start (pools, queues, the
// manager link through InitLNM, the threads "WiHartRx" and
// "WiHartTx" in their table slots and "LNM" outside the table), its stop and
// its release. The release joins "LNM" and both threads before any queue,
// pool or channel they use goes away.
#pragma once

#include <cstdint>

#include "core/queue.h"
#include "core/thread_data.h"

struct WiHartTiming {
    uint32_t stopPauseMs = 3000;  // after the log-out, before the threads are told to stop
};
void SetWiHartTiming(const WiHartTiming& timing);

// rxSlot and txSlot are the thread table's slots 3 and 4. The InitLNM result,
// or -1 when a thread was not created.
int InitWiHart(ThreadData** rxSlot, ThreadData** txSlot);
int StopWiHartThreads();
int DestroyWiHartThreads();
