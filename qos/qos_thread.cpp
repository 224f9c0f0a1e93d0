// The "QoSData" thread: a pass every 1 to 2 s that takes the queued health
// reports, and on every 31st pass the update cycle (statistics, file, the
// access point's liveness query, the gateway path table).
#include <atomic>

#include "core/log.h"
#include "core/pool.h"
#include "core/worker.h"
#include "qos/qos_detail.h"
#include "wihart/lnm_client.h"
#include "wihart/manager_queries.h"
#include "wihart/manager_requests.h"

namespace {

constexpr int kDebugSectionQoS = 9;
constexpr int kDebugSectionQueue = 32;

WorkerThread m_thread;
// Atomic because the setters may run on other threads while the QoS thread reads the value before
// a sleep. A new value applies from the next sleep and does not cut short one in progress.
std::atomic<uint32_t> m_sleepMs{1000};
std::atomic<uint32_t> m_queueWaitMs{1000};
int64_t (*m_nowSeconds)() = GetTimeSeconds;
uint64_t m_passCounter = 0;  // the thread's alone
// A null member selects the real manager query, so replacements can be supplied for some queries
// and left out for others.
QoSManagerQueries m_queries{};

int QueryNetworkStatistics(QoSNetworkStats* stats)
{
    return m_queries.getNetworkStatistics != nullptr ? m_queries.getNetworkStatistics(stats, XMLRPC_CLIENT_QOS_DATA)
                                                     : GetNetworkStatisticsData(stats, XMLRPC_CLIENT_QOS_DATA);
}

int QueryLostPackets(uint32_t* value)
{
    return m_queries.getLostPacketsUpstream != nullptr ? m_queries.getLostPacketsUpstream(value, XMLRPC_CLIENT_QOS_DATA)
                                                       : GetLostPacketsUpstreamValue(value, XMLRPC_CLIENT_QOS_DATA);
}

int QueryApMoteData()
{
    return m_queries.getMoteDataForAp != nullptr ? m_queries.getMoteDataForAp(XMLRPC_CLIENT_QOS_DATA)
                                                 : GetMoteDataForAP(XMLRPC_CLIENT_QOS_DATA);
}

// The comparison is strict: a difference equal to the period does not count as elapsed yet.
bool HasQuarterHourElapsed(uint64_t since, uint64_t now) { return now - since > kQoSNetStatsPeriodS; }

bool PassWait(void*)
{
    SleepMs(m_sleepMs.load());
    return false;
}

// Only registers the callbacks. The table and queue come into being when the database calls the
// allocation function, so a pass has to cope with finding neither.
void Setup(void*) { RegisterQoSDataTableClient(); }

void Work(void*) { RunQoSDataPass(); }

void* QoSDataThread(void*)
{
    const WorkerHooks hooks{PassWait, Setup, Work, nullptr, "\n QoS Data Exit \n"};
    RunWorkerLoop(m_thread.record(), m_thread.running(), hooks);
    return nullptr;
}

}  // namespace

void SetQoSManagerQueries(const QoSManagerQueries& queries) { m_queries = queries; }

void SetQoSDataTiming(const QoSDataTiming& timing)
{
    m_sleepMs.store(timing.sleepMs);
    m_queueWaitMs.store(timing.queueWaitMs);
    m_nowSeconds = timing.nowSeconds != nullptr ? timing.nowSeconds : GetTimeSeconds;
}

int CreateQoSDataThread(ThreadData** slot)
{
    if (m_thread.Create(slot) == nullptr) return -1;
    // Reset before Start, while no QoS thread is running that could be counting.
    m_passCounter = 0;
    return m_thread.Start(QoSDataThread, "QoSData") ? 0 : -1;
}

// Shortens the sleep before asking for the stop, so sleeps that begin afterwards last 1 ms. The
// queue wait keeps its length and may still have to run out. The 1 ms stays in force until a
// setter changes it.
void StopQoSDataThread()
{
    m_sleepMs.store(1);
    m_thread.RequestStop();
}

void DestroyQoSDataThread()
{
    // Joined before main frees the pools and the database frees the table
    // and the queue the thread uses.
    m_thread.Join();
}

void SetQoSDataThreadRunning(uint32_t value) { m_thread.SetRunning(value != 0); }
uint32_t GetQoSDataThreadRunning() { return m_thread.running().load() ? 1 : 0; }
void SetQoSDataThreadSleepTime(uint32_t ms) { m_sleepMs.store(ms); }
ThreadData* GetQoSDataThreadInfo() { return m_thread.record(); }

// ---- Queue -------------------------------------------------------------------------

void ProcessQoSQueueItem(QueueItem* item)
{
    if (item == nullptr || item->wiHartData == nullptr) return;
    if (ParseHealthReportXmlResponse(static_cast<const char*>(item->wiHartData)) == 0)
        DebugLog(kDebugSectionQueue, "Queue Item processed successfully");
    else
        DebugLog(kDebugSectionQueue, "ERROR - processing queue item failed");
    PoolMgrFreeWiHartRequestItem(&item->wiHartData);
}

int ProcessQoSQueueItems()
{
    Queue** queue = QoSQueue();
    // The second test covers a queue that has not been created or is already freed.
    if (QueueIsEmpty(queue) != 0 || *queue == nullptr) {
        DebugLog(kDebugSectionQueue, "QoS Queue is empty");
        return -1;
    }
    DebugLog(kDebugSectionQueue, "QoS Queue is not empty. Processing items");
    // Only what is queued now: later reports wait for the next wake.
    const int n = QueueGetCount(queue);
    int processed = 0;
    for (int i = 0; i < n; ++i) {
        QueueItem item;
        // Ends early if the queue holds fewer items than were counted.
        if (QueueDequeue(queue, &item) != 1) break;
        DebugLog(kDebugSectionQueue, "Processing dequeued item START");
        if (item.wiHartData != nullptr)
            DebugLog(kDebugSectionQueue, "XML data = \n%s", static_cast<const char*>(item.wiHartData));
        ProcessQoSQueueItem(&item);
        DebugLog(kDebugSectionQueue, "Processing dequeued item END");
        ++processed;
    }
    // Success means that at least one item was taken off the queue; a report that failed to parse
    // counts too.
    return processed > 0 ? 0 : -1;
}

// ---- The update cycle -----------------------------------------------------------------

int UpdateDeviceQoSData()
{
    DebugLog(kDebugSectionQoS, "\n********** START of UpdateDeviceQoSData **********");
    QoSDataTable* table = QoSTable();
    if (table == nullptr) return 0;

    // The manager is asked without the table mutex: during a recovery of the
    // manager link a query waits for minutes, and the WiHart Rx thread's
    // device additions must not wait behind it.
    // A value the answer lacks (netPathStability) keeps the one stored.
    LockQoSDataTable("UpdateDeviceQoSData");
    // A private copy for the queries to fill. It also supplies the time of the last statistics
    // without holding the mutex.
    QoSNetworkStats fetched = table->sNetStats;
    UnlockQoSDataTable("UpdateDeviceQoSData");
    const uint64_t now = static_cast<uint64_t>(m_nowSeconds());
    bool statsFetched = false;
    // While the stored time is 0 no statistics are asked for. With a period of 900 s and a clock
    // started at 1000, the query is skipped at 1900 and made at 1901.
    if (fetched.nLastNetStatsTime != 0 && HasQuarterHourElapsed(fetched.nLastNetStatsTime, now))
        statsFetched = QueryNetworkStatistics(&fetched) == 0;
    uint32_t lost = 0;
    // Asked in each cycle that has a table, independently of the statistics period.
    const bool lostFetched = QueryLostPackets(&lost) == 0;

    LockQoSDataTable("UpdateDeviceQoSData");
    QoSNetworkStats& stats = table->sNetStats;
    if (stats.nLastNetStatsTime == 0) {
        // The first cycle only starts the 15-minute clock.
        stats.nLastNetStatsTime = now;
    } else if (statsFetched) {
        // Only the queried fields are copied back. The private copy may be minutes old, and
        // storing it whole would undo MIC failures counted by IncrementMICFailuresTotal in the
        // meantime.
        stats.fNetReliability = fetched.fNetReliability;
        stats.fNetPathStability = fetched.fNetPathStability;
        stats.nNetLatency = fetched.nNetLatency;
        // Moved forward only after a successful query, so a failed one is tried again in the next
        // cycle instead of a full period later.
        stats.nLastNetStatsTime = now;
    }
    // On failure the previous count stays, rather than the 0 that lost started with.
    if (lostFetched) stats.nLostUpstreamPackets = lost;
    UpdateGatewayCapacity();
    stats.nNumPacketsArrived = QoSDataNotificationCount();
    stats.nPacketsRx = 0;
    stats.nPacketsTx = 0;
    stats.nPacketsTxFails = 0;
    // Taken under the mutex so that publishing can work on a consistent set of values after the
    // mutex is released.
    const QoSNetworkStats copy = stats;
    UnlockQoSDataTable("UpdateDeviceQoSData");

    // The clock is read again because the queries may have taken long since now was read.
    SetLastQoSUpdateTime(static_cast<uint64_t>(m_nowSeconds()));
    PublishQoSNetworkStats(copy);
    DebugLog(kDebugSectionQoS, "\n********** END of UpdateDeviceQoSData **********");
    return 0;
}

void RunQoSDataPass()
{
    // Incremented before the test and set back to 0 after a cycle, so a cycle comes after
    // kQoSUpdateCyclePasses passes without one. The first cycle waits just as long after the
    // thread is created.
    if (++m_passCounter > kQoSUpdateCyclePasses) {
        // The statistics are brought up to date first, so the steps after it work with this
        // cycle's values.
        UpdateDeviceQoSData();
        CreateDeviceQoSDataXml();
        QueryApMoteData();
        PublishGatewayPathTable();
        m_passCounter = 0;
    }
    DebugLog(kDebugSectionQueue, "Waiting for Queue Item in QoS Thread");
    // Bounds the pass when no reports arrive: on a time-out it ends without touching the queue.
    // One wake takes all items counted at that moment, so a later wake may find the queue empty,
    // which is harmless because the result is ignored.
    if (QueueWait(QoSQueue(), m_queueWaitMs.load()) == OS_SEM_WAIT_TAKEN) {
        DebugLog(kDebugSectionQueue, "QoS Data Queue Signal Received");
        ProcessQoSQueueItems();
    }
}
