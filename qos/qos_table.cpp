// The QoS device table: its one allocation, the database client callbacks,
// the entries' lookups and updaters.
#include <atomic>
#include <cstring>
#include <new>

#include "core/log.h"
#include "core/pool.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "qos/qos_detail.h"

namespace {

constexpr int kDebugSectionQoS = 9;

// Readers on other threads (the "LNM" MIC count, the database's callbacks)
// may look before the allocation; they see none, or the whole table.
std::atomic<QoSDataTable*> m_table{nullptr};

// The queue pointer is written at allocation and free; producers read it
// under this mutex, so a report never meets a half-made or freed queue.
OsMutex m_queueMutex = PTHREAD_MUTEX_INITIALIZER;
// QueueCreate and QueueDestroy run with the mutex held, and EnqueueItemToQoSThread tests the
// pointer under the same mutex. Null means there is no queue to report to.
Queue* m_queue = nullptr;

// The first byte of the MAC is the whole occupancy flag. Zeroing an entry therefore frees it, and
// an empty MAC must not be stored in a used one.
bool IsFree(const QoSDeviceData& entry) { return entry.MacAddress[0] == '\0'; }

// Runs update on the entry of mac under the table mutex; 0, or -1 for no MAC,
// no table or a MAC not in it.
template <typename Update>
int WithEntry(const char* mac, const char* function, Update update)
{
    QoSDataTable* table = QoSTable();
    if (mac == nullptr || table == nullptr) return -1;
    // GetDeviceIndexByMac takes no lock itself, so the mutex is held from the lookup until the
    // update is finished. If it were released in between, DeleteDeviceFromTable could move another
    // device into the slot, and the update would land on the wrong entry.
    LockQoSDataTable(function);
    uint32_t index = 0;
    const int found = GetDeviceIndexByMac(mac, &index);
    if (found == 0) update(table->sDevices[index]);
    UnlockQoSDataTable(function);
    return found;
}

}  // namespace

// The acquire load pairs with the release store in AllocQoSDataTable: a caller that gets a
// non-null pointer also sees the zeroed entries and the initialised mutex behind it.
QoSDataTable* QoSTable() { return m_table.load(std::memory_order_acquire); }

// Hands out the address of the pointer instead of its value, so the QoS thread sees the queue as
// it stands at each use, including null before allocation and after the free.
Queue** QoSQueue() { return &m_queue; }

// Counts up to the first free entry, which is right because used entries form an unbroken run from
// index 0. AddNewDeviceToTable appends at the end of the run and DeleteDeviceFromTable closes
// gaps. With a free entry at index 1 and used ones at 0, 2 and 3, the result would be 1 and the
// later devices would be invisible to lookups.
int QoSUsedDeviceCount(const QoSDataTable& table)
{
    int n = 0;
    while (n < kQoSMaxDevices && !IsFree(table.sDevices[n])) ++n;
    return n;
}

// ---- Life ------------------------------------------------------------------------

int AllocQoSDataTable()
{
    // A repeated call keeps the existing table, its devices and its queue, and reports success.
    if (QoSTable() != nullptr) return 0;
    auto* table = new (std::nothrow) QoSDataTable;
    // The null test comes first, so the mutex is initialised only inside a real allocation. The
    // delete below covers both failures, since deleting null does nothing.
    if (table == nullptr || OsMutexInit(&table->mutex) != 0) {
        delete table;
        fnLog(2, "\nERROR - QoS Data table or Mutex was not created successfully.\n");
        return -1;
    }
    // Every page is touched once here, so the table is resident from the start.
    std::memset(&table->sNetStats, 0, sizeof table->sNetStats);
    // Zeroed entries read as free, so the table starts with no devices.
    std::memset(table->sDevices, 0, sizeof table->sDevices);
    ResetQoSPublishedData();
    {
        OsMutexGuard guard(m_queueMutex);
        // A failed creation is logged but does not fail the allocation. The table is still put in
        // use, and EnqueueItemToQoSThread turns reports down on the null pointer.
        m_queue = QueueCreate();
        if (m_queue == nullptr) fnLog(2, "!!!!!!!!!!!! QUEUE CREATION FAILED !!!!!!!!!!!!");
    }
    // Published last: from this store on, other threads can reach the table, so its contents,
    // mutex and queue have to be settled before it.
    m_table.store(table, std::memory_order_release);
    return 0;
}

// Takes down the queue first and then the table. The QoS thread uses both without a reference
// count, so it has to be joined before this runs.
int FreeQoSDataTable()
{
    {
        OsMutexGuard guard(m_queueMutex);
        // Reports still queued own their buffers (a pool already gone frees nothing).
        QueueItem item;
        while (QueueDequeue(&m_queue, &item) == 1) PoolMgrFreeWiHartRequestItem(&item.wiHartData);
        QueueDestroy(&m_queue);
    }
    // The exchange removes the pointer and returns it in one step, so a second call gets null and
    // does not delete the table twice.
    QoSDataTable* table = m_table.exchange(nullptr, std::memory_order_acq_rel);
    if (table != nullptr) {
        OsMutexDestroy(&table->mutex);
        delete table;
    }
    return 0;
}

// Empties the device entries but keeps the network statistics, the queue and the table itself, so
// the pointers others use stay valid. Without a table there is nothing to clear, and that counts
// as success.
int ClearQoSDataTable()
{
    QoSDataTable* table = QoSTable();
    if (table == nullptr) return 0;
    // The database's full clear runs beside the QoS thread, so the zeroing
    // takes the table mutex like every other access.
    LockQoSDataTable("ClearQoSDataTable");
    std::memset(table->sDevices, 0, sizeof table->sDevices);
    UnlockQoSDataTable("ClearQoSDataTable");
    return 0;
}

void RegisterQoSDataTableClient()
{
    // The lambdas drop the int results, so a failed allocation, addition or deletion reaches the
    // database only as a log line.
    RegisterAllocMemFunc(DB_CLIENT_QOS_DATA, [] { AllocQoSDataTable(); });
    RegisterFreeMemFunc(DB_CLIENT_QOS_DATA, [] { FreeQoSDataTable(); });
    RegisterClearMemFunc(DB_CLIENT_QOS_DATA, [] { ClearQoSDataTable(); });
    RegisterAddDeviceFunc(DB_CLIENT_QOS_DATA, [](const char* mac) { AddNewDeviceToTable(mac); });
    RegisterDeleteDeviceFunc(DB_CLIENT_QOS_DATA, [](const char* mac) { DeleteDeviceFromTable(mac); });
}

size_t GetQoSDataTableSize() { return sizeof(QoSDataTable); }

// ---- Entries ---------------------------------------------------------------------

int AddNewDeviceToTable(const char* mac)
{
    QoSDataTable* table = QoSTable();
    int result = -1;
    if (table != nullptr && mac != nullptr && mac[0] != '\0') {
        LockQoSDataTable("AddNewDeviceToTable");
        uint32_t existing = 0;
        // The count is also the index of the first free slot: with 3 devices in slots 0 to 2 it is
        // 3, and the new one goes there. Count, duplicate check and write share one lock, so two
        // additions cannot pick the same slot.
        const int used = QoSUsedDeviceCount(*table);
        // A MAC already in the table is refused like a full table: the existing entry stays as it
        // is and the caller gets -1.
        if (GetDeviceIndexByMac(mac, &existing) != 0 && used < kQoSMaxDevices) {
            QoSDeviceData& entry = table->sDevices[used];
            CopyQoSMac(entry.MacAddress, mac);
            // Stays -1 in the entry if the lookup does not supply an index.
            int fileIdx = -1;
            GetFileIndexByMac(entry.MacAddress, &fileIdx);
            entry.nFileIdx = fileIdx;
            result = 0;
        }
        UnlockQoSDataTable("AddNewDeviceToTable");
    }
    if (result != 0) {
        fnLog(2, "\n Error adding new device to QoS Data Table for MAC = %s \n", mac != nullptr ? mac : "");
        return -1;
    }
    // Called after the mutex is released, and only when the table has changed.
    CreateDeviceQoSDataXml();
    return 0;
}

int DeleteDeviceFromTable(const char* mac)
{
    QoSDataTable* table = QoSTable();
    int result = -1;
    if (table != nullptr && mac != nullptr) {
        LockQoSDataTable("DeleteDeviceFromTable");
        uint32_t index = 0;
        if (GetDeviceIndexByMac(mac, &index) == 0) {
            // Must be read before the entry is cleared. With devices in slots 0 to 4 and slot 1
            // deleted, last is 4 here; after the clearing, the count would stop at slot 1 and give
            // 0.
            const int last = GetLastUsedDeviceIndex();
            ClearDeviceEntryByIndex(static_cast<int>(index));
            if (last != static_cast<int>(index)) {
                // The last device fills the gap, which keeps the used entries contiguous: slot 4
                // is copied to slot 1 and then cleared. A device's index can therefore change on a
                // deletion, so it must not be kept beyond the lock.
                table->sDevices[index] = table->sDevices[last];
                ClearDeviceEntryByIndex(last);
            }
            result = 0;
        }
        UnlockQoSDataTable("DeleteDeviceFromTable");
    }
    if (result != 0) {
        fnLog(2, "\n Error deleting device from QoS Data Table for MAC = %s \n", mac != nullptr ? mac : "");
        return -1;
    }
    CreateDeviceQoSDataXml();
    return 0;
}

int LockQoSDataTable(const char* function)
{
    QoSDataTable* table = QoSTable();
    if (table == nullptr) return -1;
    // Logged before the wait, so a thread stuck on the mutex leaves an ACQUIRING line without its
    // ACQUIRED line.
    DebugLog(kDebugSectionQoS, "ACQUIRING MUTEX in Function = %s", function);
    const int rc = OsMutexLock(&table->mutex);
    DebugLog(kDebugSectionQoS, "ACQUIRED MUTEX in Function = %s", function);
    return rc;
}

int UnlockQoSDataTable(const char* function)
{
    QoSDataTable* table = QoSTable();
    if (table == nullptr) return -1;
    DebugLog(kDebugSectionQoS, "RELEASING MUTEX in Function = %s", function);
    const int rc = OsMutexUnlock(&table->mutex);
    DebugLog(kDebugSectionQoS, "RELEASED MUTEX in Function = %s", function);
    return rc;
}

// Linear search over the used entries. It does not lock, so the caller holds the table mutex for
// as long as it relies on the index. On -1, index is left unwritten.
int GetDeviceIndexByMac(const char* mac, uint32_t* index)
{
    QoSDataTable* table = QoSTable();
    // An empty MAC would match the first free entry.
    if (table == nullptr || mac == nullptr || mac[0] == '\0' || index == nullptr) return -1;
    for (int i = 0; i < kQoSMaxDevices && !IsFree(table->sDevices[i]); ++i) {
        if (std::strncmp(table->sDevices[i].MacAddress, mac, kMacTextSize) == 0) {
            *index = static_cast<uint32_t>(i);
            return 0;
        }
    }
    return -1;
}

// Returns 0 both for an empty table and for a single device in slot 0. DeleteDeviceFromTable can
// rely on it because it has already found a match.
int GetLastUsedDeviceIndex()
{
    QoSDataTable* table = QoSTable();
    if (table == nullptr) return 0;
    const int used = QoSUsedDeviceCount(*table);
    return used > 0 ? used - 1 : 0;
}

// Frees the slot without closing the gap; the caller holds the mutex and restores the contiguous
// order.
void ClearDeviceEntryByIndex(int index)
{
    QoSDataTable* table = QoSTable();
    if (table == nullptr || index < 0 || index >= kQoSMaxDevices) return;
    std::memset(&table->sDevices[index], 0, sizeof table->sDevices[index]);
}

int GetDeviceQoSDataFromTableByMac(const char* mac, QoSDeviceData* out)
{
    if (out == nullptr) return -1;
    // The entry is copied whole under the mutex, so its fields belong together. When the result is
    // -1, out is unchanged.
    return WithEntry(mac, "GetDeviceQoSDataFromTableByMac", [&](const QoSDeviceData& entry) { *out = entry; });
}

// ---- Updaters ----------------------------------------------------------------------

int UpdateDeviceHealthReport(const char* mac, const DeviceHealthReport& report)
{
    return WithEntry(mac, "UpdateDeviceHealthReport", [&](QoSDeviceData& entry) { entry.sHealthReport = report; });
}

int GetLastNeighborHealthReportTimestamp(const char* mac, uint64_t* time)
{
    if (time == nullptr) return -1;
    return WithEntry(mac, "GetLastNeighborHealthReportTimestamp",
                     [&](const QoSDeviceData& entry) { *time = entry.nLastNeighborReportTime; });
}

int UpdateLastNeighborHealthReportTimestamp(const char* mac, uint64_t time)
{
    return WithEntry(mac, "UpdateLastNeighborHealthReportTimestamp",
                     [&](QoSDeviceData& entry) { entry.nLastNeighborReportTime = time; });
}

// The arguments are increments, not totals: a stored 10 sent and 2 failed, updated with 3 and 1,
// becomes 13 and 3. Passing running totals would count packets again.
int UpdateNumPacketsSentForDevice(const char* mac, uint64_t sent, uint64_t failed)
{
    return WithEntry(mac, "UpdateNumPacketsSentForDevice", [&](QoSDeviceData& entry) {
        entry.nNumPacketsSent += sent;
        entry.nNumPacketsSentFailed += failed;
    });
}

int UpdateNumPacketsRecievedForDevice(const char* mac, uint64_t received)
{
    return WithEntry(mac, "UpdateNumPacketsRecievedForDevice",
                     [&](QoSDeviceData& entry) { entry.nNumPacketsReceived += received; });
}

void IncrementMICFailuresTotal()
{
    QoSDataTable* table = QoSTable();
    if (table == nullptr) return;
    LockQoSDataTable("IncrementMICFailuresTotal");
    ++table->sNetStats.nNumMICFailures;
    UnlockQoSDataTable("IncrementMICFailuresTotal");
}

// ---- The queue -----------------------------------------------------------------------

int EnqueueItemToQoSThread(const QueueItem* item)
{
    // A return of 0 from here or from the missing-queue check means nothing was queued or freed,
    // so the buffer is still the caller's. Once queued, it is freed by ProcessQoSQueueItem or by
    // FreeQoSDataTable.
    if (item == nullptr) return 0;
    DebugLog(32, "Attempting to EnQueue item with queue status = %d", static_cast<int>(item->queueStatus));
    OsMutexGuard guard(m_queueMutex);
    if (m_queue == nullptr) {
        fnLog(2, "ERROR - Queue for QoS thread not created to process queued items\n");
        return 0;
    }
    return QueueEnqueue(&m_queue, *item);
}
