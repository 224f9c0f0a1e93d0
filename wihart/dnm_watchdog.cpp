/*
 * Runs two worker threads: one restores contact with the network manager when the watchdog flag is
 * raised and checks the access point at intervals, the other takes posted items off a queue at a
 * set pace. CreateWbmThreads prepares the records, the queue and the device file before it starts
 * either thread. StopWbmThreads only signals the threads, and DestroyWbmThreads then joins them
 * and releases what they used. The sleep times are atomics so that stopping can shorten them while
 * the threads run.
 */
#include "wihart/dnm_watchdog.h"

#include <atomic>

#include "core/log.h"
#include "core/os.h"
#include "core/worker.h"
#include "wihart/lnm_client.h"
#include "wihart/lnm_link.h"
#include "wihart/lnm_link_detail.h"

namespace {

struct WatchdogThread {
    WorkerThread thread;
    std::atomic<uint32_t> passSleepMs{1000};
    // The time from which checkIntervalMs is counted, not the time of the check itself.
    std::atomic<uint64_t> nextCheckMs{0};
};

struct TxThread {
    WorkerThread thread;
    std::atomic<uint32_t> waitMs{1000};
    Queue* queue = nullptr;
    // Carries the wait's result from TxWait to TxWork, which does nothing when it is 0.
    int lastWait = 0;
};

WatchdogThread m_rx;
TxThread m_tx;
DnmWatchdogTiming m_timing{};
std::atomic<uint32_t> m_recoveries{0};
std::atomic<uint32_t> m_apChecks{0};

// ---- DnmWatchdog ------------------------------------------------------------

bool RxWait(void*)
{
    SleepMs(m_rx.passSleepMs.load());
    return false;
}

void RxSetup(void*)
{
    InitDnmWatchdogSignal();
    // The first check comes after this delay plus one full interval: with 5000 and 60000 ms, 65
    // seconds after the set-up.
    m_rx.nextCheckMs.store(GetMonotonicMs() + m_timing.firstCheckDelayMs);
}

// fnProcessWbmRxRunning's work of a pass.
void RxWork(void*)
{
    if (WaitDnmWatchdogFlag(m_timing.signalWaitMs) == OS_SEM_WAIT_TAKEN) {
        const int rc = RecoverNetworkManagerCommunication();
        // Counts attempts, whether or not the recovery succeeded.
        m_recoveries.fetch_add(1);
        if (rc == 0 && !LnmLinkWait(m_timing.afterRecoveryMs)) {
            // Raises that came while the manager was out were all about the same outage.
            ClearDnmWatchdogFlag();
            // A reset that succeeds also disconnects every device and empties
            // the Tx stack (ResetNetwork, through the link's hook).
            if (LinkResetNetwork(XMLRPC_CLIENT_DNM_WATCHDOG) != 0)
                fnLog(2, "%s", "\nDNM WATCHDOG - network reset after the recovery failed\n");
        }
    }
    // Tested before the access-point check, because that check waits and would hold up the
    // shutdown.
    if (IsLnmLinkStopRequested()) return;
    if (GetMonotonicMs() > m_rx.nextCheckMs.load() + m_timing.checkIntervalMs - 1) {
        m_apChecks.fetch_add(1);
        WaitForApMoteOperational(XMLRPC_CLIENT_DNM_WATCHDOG, 0, "fnProcessWbmRxRunning");
        // Set after the wait returns, so the time spent waiting does not count towards the next
        // interval.
        m_rx.nextCheckMs.store(GetMonotonicMs());
    }
}

void* WbmRxThread(void*)
{
    const WorkerHooks hooks{RxWait, RxSetup, RxWork, nullptr, "\n WBM Rx Exit \n"};
    RunWorkerLoop(m_rx.thread.record(), m_rx.thread.running(), hooks);
    return nullptr;
}

// ---- WbmTx ------------------------------------------------------------------

bool TxWait(void*)
{
    m_tx.lastWait = QueueWait(&m_tx.queue, m_tx.waitMs.load());
    return m_tx.lastWait == OS_SEM_WAIT_TAKEN;
}

void TxWork(void*)
{
    if (m_tx.lastWait == 0) return;
    // The count is taken once, so items posted during the loop are left for a later pass. The
    // running flag is tested before each item, so a long queue does not delay the stop by more
    // than one item's sleep.
    const int n = QueueGetCount(&m_tx.queue);
    for (int i = 0; i < n && m_tx.thread.running().load(); ++i) {
        SleepMs(m_timing.txItemSleepMs);
        QueueItem item;
        if (QueueDequeue(&m_tx.queue, &item) != 1) break;
    }
    m_tx.lastWait = 0;
}

void* WbmTxThread(void*)
{
    const WorkerHooks hooks{TxWait, nullptr, TxWork, nullptr, "\n WBM Tx Exit \n"};
    RunWorkerLoop(m_tx.thread.record(), m_tx.thread.running(), hooks);
    return nullptr;
}

uint32_t TxQueueWatermark() { return static_cast<uint32_t>(QueueGetWatermark(&m_tx.queue)); }

}  // namespace

void SetDnmWatchdogTiming(const DnmWatchdogTiming& timing)
{
    m_timing = timing;
    m_rx.passSleepMs.store(timing.passSleepMs);
    m_tx.waitMs.store(timing.txQueueWaitMs);
}

// Refuses to run while either thread record exists, so a second call can't replace a queue in use.
int CreateWbmThreads(ThreadData** watchdogSlot, ThreadData** txSlot)
{
    if (watchdogSlot == nullptr || txSlot == nullptr || m_rx.thread.record() != nullptr ||
        m_tx.thread.record() != nullptr)
        return -1;
    if (m_rx.thread.Create(watchdogSlot) == nullptr || m_tx.thread.Create(txSlot) == nullptr) return -1;
    m_tx.queue = QueueCreate();
    RegisterDumpWatermark(DUMP_WATERMARK_WBM_TX, TxQueueWatermark);
    // An earlier StopWbmThreads left both times at 1 ms and the stop request raised, so they are
    // set afresh before the threads start.
    m_rx.passSleepMs.store(m_timing.passSleepMs);
    m_tx.waitMs.store(m_timing.txQueueWaitMs);
    m_recoveries.store(0);
    m_apChecks.store(0);
    SetLnmLinkStopRequested(0);
    (void)LinkInitDeviceFile();
    // The second thread is started even if the first failed; -1 then tells that at least one is
    // not running.
    const bool rxStarted = m_rx.thread.Start(WbmRxThread, "DnmWatchdog");
    const bool txStarted = m_tx.thread.Start(WbmTxThread, "WbmTx");
    return rxStarted && txStarted ? 0 : -1;
}

// Returns without waiting for the threads. The 1 ms times apply from each thread's next wait,
// while one already under way keeps its old length.
int StopWbmThreads()
{
    m_rx.passSleepMs.store(1);
    m_tx.waitMs.store(1);
    m_rx.thread.RequestStop();
    m_tx.thread.RequestStop();
    // A recovery or an access-point wait of the watchdog ends at once.
    SetLnmLinkStopRequested(1);
    return 0;
}

int DestroyWbmThreads()
{
    // The threads end first: both use the device file and the queue.
    m_rx.thread.Join();
    m_tx.thread.Join();
    LinkFreeDeviceFile();
    RemoveDeviceFileSemaphore();
    QueueDestroy(&m_tx.queue);
    return 0;
}

ThreadData* GetWbmRxThreadData() { return m_rx.thread.record(); }
ThreadData* GetWbmTxThreadData() { return m_tx.thread.record(); }
Queue** GetWbmTxQueue() { return &m_tx.queue; }
// Returns 1 only if the queue took the item; a null item is refused with 0.
int PostToWbmTxQueue(const QueueItem* item)
{
    if (item == nullptr) return 0;
    return QueueEnqueueItem(&m_tx.queue, item, nullptr) == 1 ? 1 : 0;
}
uint32_t GetDnmRecoveryCount() { return m_recoveries.load(); }
uint32_t GetDnmApCheckCount() { return m_apChecks.load(); }
