/*
 * Runs the gateway's housekeeping on one worker thread, which sleeps for a cycle and then calls a
 * fixed series of actions. The device actions walk the database by file index, read a fresh copy
 * of a record and write results back field by field. Questions to the network manager pass through
 * small query functions, which use a replacement call when one is set and the real one otherwise.
 * Hooks, jobs and timing are plain variables without a lock, so they belong before the thread's
 * start; the cycle sleep is atomic because stopping changes it while the thread runs.
 */
#include "periodic/periodic.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#include "alarms/alarms.h"
#include "core/log.h"
#include "core/os.h"
#include "core/worker.h"
#include "devicedb/lookup.h"
#include "periodic/periodic_detail.h"
#include "wihart/lnm_client.h"
#include "wihart/manager_queries.h"
#include "wihart/manager_requests.h"
#include "wihart/network_setup.h"

namespace {

constexpr int kDebugSectionPeriodic = 7;
// Just under half of the 922 ms cycle, so a remainder of 461 ms or more adds a cycle.
constexpr uint32_t kCycleRoundUpRemainderMs = 460;
constexpr int kDefNumOfParents = 18;
constexpr int kDefNumOfJoins = 19;
constexpr int kDefRoutingStatus = 24;
constexpr int kDefAllocatedPacketPeriod = 25;
constexpr int kDefLatency = 26;

// The counter holds the cycles since the job last ran; it is compared with cycles to decide a run,
// and the two periods play no part in that.
struct PeriodicJobRow {
    PeriodicJob job;
    uint32_t requestedPeriodMs;
    uint32_t realPeriodMs;
    uint32_t counter;
    uint32_t cycles;
};

struct PeriodicJobTable {
    PeriodicJobRow rows[kMaxPeriodicJobs];
    uint32_t count;
};

PeriodicJobTable m_jobs{};
PeriodicHooks m_hooks{};
PeriodicManagerCalls m_calls{};
PeriodicTiming m_timing{};
uint64_t m_lastCacheDropMs = 0;

WorkerThread m_thread;
std::atomic<uint32_t> m_cycleSleepMs{kPeriodicCycleMs};

uint64_t Now() { return m_timing.nowMs != nullptr ? m_timing.nowMs() : GetMonotonicMs(); }

int QueryMoteState(const char* mac, uint8_t* state)
{
    if (m_calls.getMoteState != nullptr) return m_calls.getMoteState(mac, state, XMLRPC_CLIENT_PERIODIC);
    return GetMoteState(mac, state, XMLRPC_CLIENT_PERIODIC);
}

// Fills the short form that the consistency check needs. A state of 0 from the real query means no
// more than "not operational" and must not be read as a particular mote state.
int QueryMoteData(const char* mac, PeriodicMoteData* out)
{
    if (m_calls.getAndUpdateMoteData != nullptr) return m_calls.getAndUpdateMoteData(mac, out, XMLRPC_CLIENT_PERIODIC);
    // The query fills only the fields before the path rows, so only those
    // are cleared for each mote.
    QoSDeviceData device;
    std::memset(&device, 0, offsetof(QoSDeviceData, sPaths));
    CopyQoSMac(device.MacAddress, mac);
    if (GetAndUpdateMoteData(&device, XMLRPC_CLIENT_PERIODIC) != 0) return -1;
    out->numNeighbors = device.nNumNeighbors;
    out->numJoins = device.nNumJoins;
    out->allocatedPkPeriod = device.nAllocatedPkPeriod;
    out->enableRouting = device.nEnableRouting;
    // The record tells "Operational" from the rest only.
    out->state = device.nMoteState == 0 ? kMoteStateOperational : 0;
    return 0;
}

int QueryMoteLatency(const char* mac, uint32_t* latencyMs)
{
    if (m_calls.getMoteLatencyValue != nullptr) return m_calls.getMoteLatencyValue(mac, latencyMs, XMLRPC_CLIENT_PERIODIC);
    return GetMoteLatencyValue(mac, latencyMs, XMLRPC_CLIENT_PERIODIC);
}

bool IsWiHartDeviceType(uint32_t type) { return type == DEVICE_TYPE_WIHART || type == DEVICE_TYPE_WIHART_ALT; }

// The status written is the reverse of what IsDeviceConnected returns: 0 stands for connected
// here, and 1 for disconnected in MarkDisconnected. Both take the sub-devices along.
void MarkConnected(int fileIdx, const DeviceDefinitionRecord& def)
{
    fnLog(1, "\n Device with MAC %s (%s) marked as DISCONNECTED but is in Operational state\n", def.MACaddress,
          def.DeviceLongTag);
    SetMoteAndSubDevicesConnectionStatus(fileIdx, 0);
}

void MarkDisconnected(int fileIdx, const DeviceDefinitionRecord& def)
{
    fnLog(1, "\n Device with MAC %s marked as CONNECTED but is NOT in Operational state\n", def.MACaddress);
    SetMoteAndSubDevicesConnectionStatus(fileIdx, 1);
}

void CheckConnectedDevice(int fileIdx, const DeviceDefinitionRecord& def)
{
    PeriodicMoteData mote{};
    if (QueryMoteData(def.MACaddress, &mote) == 0) {
        WriteDeviceDefinitionField(fileIdx, kDefNumOfParents, mote.numNeighbors);
        WriteDeviceDefinitionField(fileIdx, kDefNumOfJoins, mote.numJoins);
        WriteDeviceDefinitionField(fileIdx, kDefAllocatedPacketPeriod, mote.allocatedPkPeriod);
        WriteDeviceDefinitionField(fileIdx, kDefRoutingStatus, mote.enableRouting);
        // The comparison below holds when record and manager disagree. A mote that is not
        // operational but still connected gives 1 == 1 and is disconnected; an operational one
        // whose record has meanwhile gone disconnected gives 0 == 0 and is connected again. Other
        // combinations change nothing.
        const bool notOperational = mote.state != kMoteStateOperational;
        // Re-read: the Rx thread may have changed it while the manager answered.
        if (IsDeviceConnected(fileIdx) == (notOperational ? 1 : 0)) {
            if (notOperational)
                MarkDisconnected(fileIdx, def);
            else
                MarkConnected(fileIdx, def);
        }
        return;
    }
    // Only a state the manager really reported disconnects: a failed query
    // (a time-out, a recovery in progress) leaves the record as it is.
    uint8_t state = 0;
    if (QueryMoteState(def.MACaddress, &state) == 0 && state != kMoteStateOperational) MarkDisconnected(fileIdx, def);
}

// The file's presence is the request. It is not deleted here, so the action runs in each cycle for
// as long as the file exists.
void RunIfExists(const char* path, void (*action)())
{
    if (action != nullptr && OsAccess(path, F_OK) == 0) action();
}

// ---- Thread ------------------------------------------------------------------

bool CycleWait(void*)
{
    SleepMs(m_cycleSleepMs.load());
    return false;
}

void CycleWork(void*) { PeriodicCycle(); }

void* PeriodicThread(void*)
{
    const WorkerHooks hooks{CycleWait, nullptr, CycleWork, nullptr, "\n Periodic Exit \n"};
    RunWorkerLoop(m_thread.record(), m_thread.running(), hooks);
    return nullptr;
}

}  // namespace

void SetPeriodicHooks(const PeriodicHooks& hooks)
{
    m_hooks = hooks;
    SetHandshakeHooks(hooks);
}

void SetPeriodicManagerCalls(const PeriodicManagerCalls& calls) { m_calls = calls; }

void SetPeriodicTiming(const PeriodicTiming& timing)
{
    m_timing = timing;
    if (m_timing.nowMs == nullptr) m_timing.nowMs = GetMonotonicMs;
    m_cycleSleepMs.store(m_timing.cycleMs);
}

int CreatePeriodicThread(ThreadData** slot)
{
    if (m_thread.Create(slot) == nullptr) return -1;  // no slot, or a thread already made
    // Restores the normal sleep after StopPeriodicThread left it at 1 ms; otherwise a new thread
    // would cycle almost without pause.
    m_cycleSleepMs.store(m_timing.cycleMs);
    return m_thread.Start(PeriodicThread, "Periodic") ? 0 : -1;
}

void StopPeriodicThread()
{
    // Shortens the waits still to come. A sleep already under way keeps its old length, so the
    // loop can need about a cycle to notice the stop.
    m_cycleSleepMs.store(1);
    m_thread.RequestStop();
}

void DestroyPeriodicThread()
{
    m_thread.Join();
}

ThreadData* GetPeriodicThreadData() { return m_thread.record(); }

// ---- Jobs ----------------------------------------------------------------------

uint32_t RegisterPeriodicFunction(uint32_t periodMs, PeriodicJob job)
{
    if (job == nullptr || m_jobs.count >= kMaxPeriodicJobs) return 0;
    uint32_t cycles = 1;
    // Periods under one cycle, 0 included, run in every cycle. 5000 ms is 5 cycles with 390 ms
    // left over, which is dropped, so the real period is 4610 ms; 10000 ms is 10 cycles with 780
    // ms left over, which gives 11 cycles or 10142 ms.
    if (periodMs >= kPeriodicCycleMs) {
        cycles = periodMs / kPeriodicCycleMs;
        if (periodMs % kPeriodicCycleMs > kCycleRoundUpRemainderMs) ++cycles;
    }
    const uint32_t real = cycles * kPeriodicCycleMs;
    m_jobs.rows[m_jobs.count++] =
        PeriodicJobRow{.job = job, .requestedPeriodMs = periodMs, .realPeriodMs = real, .counter = 0, .cycles = cycles};
    return real;
}

void ClearPeriodicFunctions() { m_jobs = PeriodicJobTable{}; }

int GetPeriodicJobCount() { return static_cast<int>(m_jobs.count); }

void RunPeriodicFunctions()
{
    for (uint32_t i = 0; i < m_jobs.count; ++i) {
        PeriodicJobRow& row = m_jobs.rows[i];
        // With cycles at 5, the counter passes 1 to 4 without a run and the fifth call runs the
        // job. Jobs run one after another on the calling thread, so a slow one delays the rest of
        // the cycle.
        if (++row.counter < row.cycles) continue;
        row.job();
        row.counter = 0;
    }
}

// ---- The cycle -------------------------------------------------------------------

void PeriodicCycle()
{
    ProcessLiveDevices();
    TxStackCheckTimeouts(OnTxStackTimeout);
    // Comes before the latency update, so a device found disconnected here is not asked for its
    // latency in the same cycle.
    CheckDeviceOperationalConsistency();
    UpdateDeviceLatencies();
    RunIfExists(kDevicesToDeleteFile, m_hooks.removeDeletedDevicesFromDatabase);
    RunIfExists(kModifiedSlaveIdsFile, m_hooks.processModifiedSlaveIds);
    if (m_hooks.updateWbmBinaryDeviceFile != nullptr) m_hooks.updateWbmBinaryDeviceFile();
    RunPeriodicFunctions();
    DropCachesIfDue();
    CheckAlarmsAndWarnings();
}

void ProcessLiveDevices()
{
    const int total = GetTotalDeviceCount();
    DebugLog(kDebugSectionPeriodic, "Total Device Count: %d", total);
    if (total <= 1) return;
    // A slot with slave id 0 is skipped and does not end the walk, so used slots may lie behind
    // it. Processing states other than 0 and 1 get no work.
    for (int idx = 1; idx < kDatabaseCapacity; ++idx) {
        const uint8_t slaveId = ReadSlaveIdByIndex(idx);
        if (slaveId == 0 || IsDeviceConnectedBySlaveId(slaveId) == 0) continue;
        DeviceDefinitionRecord def{};
        if (ReadDeviceDefinition(idx, &def) != 0) continue;
        DebugLog(kDebugSectionPeriodic, "Device Live, Index: %d, Slave ID: %d, Processing State: %d", idx, slaveId,
                 static_cast<int>(def.nProcessingState));
        if (def.nProcessingState == 0)
            HandleDeviceInit(idx);
        else if (def.nProcessingState == 1)
            RefreshOperationalDeviceData(idx);
    }
}

// Compares the stored connection state of WirelessHART records with the manager's. A connected
// record is checked through its full mote data, a disconnected one through its state alone, and a
// failed query leaves the latter disconnected.
void CheckDeviceOperationalConsistency()
{
    if (GetTotalDeviceCount() <= 1) return;
    for (int idx = 1; idx < kDatabaseCapacity; ++idx) {
        DeviceDefinitionRecord def{};
        if (ReadDeviceDefinition(idx, &def) != 0 || def.MACaddress[0] == '\0') continue;
        if (!IsWiHartDeviceType(def.eDeviceType)) continue;
        if (IsDeviceConnected(idx) == 1) {
            CheckConnectedDevice(idx, def);
        } else {
            uint8_t state = 0;
            if (QueryMoteState(def.MACaddress, &state) == 0 && state == kMoteStateOperational) MarkConnected(idx, def);
        }
    }
}

void UpdateDeviceLatencies()
{
    if (GetTotalDeviceCount() <= 1) return;
    DeviceDefinitionRecord ap{};
    uint32_t latency = 0;
    // The access point's own latency is asked and not kept.
    if (ReadDeviceDefinition(kAccessPointFileIdx, &ap) == 0 && ap.MACaddress[0] != '\0')
        (void)QueryMoteLatency(ap.MACaddress, &latency);
    for (int idx = 1; idx < kDatabaseCapacity; ++idx) {
        const uint8_t slaveId = ReadSlaveIdByIndex(idx);
        if (slaveId == 0 || IsDeviceConnectedBySlaveId(slaveId) == 0) continue;
        DeviceDefinitionRecord def{};
        if (ReadDeviceDefinition(idx, &def) != 0 || !IsWiHartDeviceType(def.eDeviceType)) continue;
        if (QueryMoteLatency(def.MACaddress, &latency) == 0)
            WriteDeviceDefinitionField(idx, kDefLatency, latency);
    }
}

void DropCachesIfDue()
{
    const uint64_t now = Now();
    // The time of the last drop starts at 0, so the first drop comes once the clock itself reads
    // 14400000 ms; a clock already past that drops in the first cycle.
    if (now < m_lastCacheDropMs + kDropCachesPeriodMs) return;
    if (m_calls.dropCaches != nullptr)
        m_calls.dropCaches();
    else
        DropPageCache(kDropCachesFile);
    // Stored whatever the drop returned, so a failed one is tried again after a full period.
    m_lastCacheDropMs = now;
}

int DropPageCache(const char* path)
{
    // The kernel frees clean pages only, so dirty ones are written out first to let the drop reach
    // them.
    sync();
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t n = OsWrite(fd, "3", 1);
    OsClose(fd);
    return n == 1 ? 0 : -1;
}
