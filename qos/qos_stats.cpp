// What the QoS module publishes: the network statistics and the time of the
// last update cycle (read by the Modbus server), the gateway capacity, and the
// gateway's and the devices' path tables with their readers.
#include <cstring>
#include <iterator>

#include "core/bytes.h"
#include "core/log.h"
#include "devicedb/devicedb.h"
#include "qos/qos_detail.h"
#include "wihart/lnm_channel.h"

namespace {

constexpr int kDebugSectionPathReads = 38;
constexpr float kGatewayPacketsPerSecond = 24.0f;

// These outlive the table: a reader before the first cycle or after the
// shutdown finds zeros, never a freed mutex.
OsMutex m_statsMutex = PTHREAD_MUTEX_INITIALIZER;
QoSNetworkStats m_publishedStats{};
OsMutex m_updateTimeMutex = PTHREAD_MUTEX_INITIALIZER;
uint64_t m_lastUpdateTime = 0;
OsMutex m_gatewayPathMutex = PTHREAD_MUTEX_INITIALIZER;
GatewayPathTable m_publishedGatewayPaths{};
GatewayPathTable m_workingGatewayPaths{};  // the QoS thread's alone

uint16_t RowsToCopy(uint16_t start, uint16_t numPaths)
{
    if (start >= kQoSMaxPaths || start >= numPaths) return 0;
    return start >= kQoSMaxPaths - kQoSPathRowsPerRead ? static_cast<uint16_t>(kQoSMaxPaths - start)
                                                        : kQoSPathRowsPerRead;
}

bool DeviceMac(int fileIdx, char (&mac)[kMacTextSize])
{
    DeviceDefinitionRecord def{};
    if (ReadDeviceDefinition(fileIdx, &def) != 0) return false;
    CopyQoSMac(mac, def.MACaddress);
    return true;
}

}  // namespace

// Here because the channel's header and the manager client's cannot share a translation unit.
uint64_t QoSDataNotificationCount() { return GetDataNotificationCount(); }

void ResetQoSPublishedData()
{
    {
        OsMutexGuard guard(m_statsMutex);
        m_publishedStats = QoSNetworkStats{};
    }
    SetLastQoSUpdateTime(0);
    OsMutexGuard guard(m_gatewayPathMutex);
    std::memset(&m_publishedGatewayPaths, 0, sizeof m_publishedGatewayPaths);
    std::memset(&m_workingGatewayPaths, 0, sizeof m_workingGatewayPaths);
}

void PublishQoSNetworkStats(const QoSNetworkStats& stats)
{
    OsMutexGuard guard(m_statsMutex);
    m_publishedStats = stats;
}

void SetLastQoSUpdateTime(uint64_t seconds)
{
    OsMutexGuard guard(m_updateTimeMutex);
    m_lastUpdateTime = seconds;
}

int GetNetworkStatistics(QoSNetworkStats* out)
{
    if (out == nullptr) return -1;
    OsMutexGuard guard(m_statsMutex);
    *out = m_publishedStats;
    return 0;
}

uint64_t GetLastQoSUpdateTime()
{
    OsMutexGuard guard(m_updateTimeMutex);
    return m_lastUpdateTime;
}

int UpdateGatewayCapacity()
{
    QoSDataTable* table = QoSTable();
    if (table == nullptr) return -1;
    float sum = 0.0f;
    const int used = QoSUsedDeviceCount(*table);
    for (int i = 0; i < used; ++i) {
        const uint64_t period = table->sDevices[i].nAllocatedPkPeriod;
        if (period != 0) sum += 1000.0f / static_cast<float>(period);
    }
    if (sum != 0.0f) table->sNetStats.fGatewayCapacity = 100.0f - (sum / kGatewayPacketsPerSecond) * 100.0f;
    return -1;
}

// ---- Path readers --------------------------------------------------------------------

int GetDevicePathDataByMac(const char* mac, uint16_t start, uint16_t* numPaths, QoSPathData* out)
{
    QoSDataTable* table = QoSTable();
    if (mac == nullptr || numPaths == nullptr || out == nullptr || table == nullptr) return -1;
    OsMutexGuard guard(table->mutex);
    for (int i = 0; i < kQoSMaxDevices; ++i) {
        const QoSDeviceData& entry = table->sDevices[i];
        if (entry.MacAddress[0] == '\0') {
            DebugLog(kDebugSectionPathReads, "Empty entry found in QoS table, breaking out of search loop");
            return -1;
        }
        if (std::strncmp(entry.MacAddress, mac, kMacTextSize) != 0) continue;
        DebugLog(kDebugSectionPathReads, "Device found in QoS table");
        DebugLog(kDebugSectionPathReads, "Number of paths with data = %d", entry.nNumPaths);
        *numPaths = entry.nNumPaths;
        const uint16_t n = RowsToCopy(start, entry.nNumPaths);
        if (n > 0) std::memcpy(out, &entry.sPaths[start], n * sizeof *out);
        return 0;
    }
    return -1;
}

int GetDevicePathDataByIndex(int fileIdx, uint16_t start, uint16_t* numPaths, QoSPathData* out)
{
    DebugLog(kDebugSectionPathReads, "START of %s", __func__);
    DebugLog(kDebugSectionPathReads, "Device Index = %d, Start Index = %d", fileIdx, start);
    int result = -1;
    if (numPaths != nullptr && out != nullptr && fileIdx >= 1) {
        char mac[kMacTextSize];
        if (DeviceMac(fileIdx, mac)) {
            DebugLog(kDebugSectionPathReads, "Device MAC = %s", mac);
            result = GetDevicePathDataByMac(mac, start, numPaths, out);
        }
    } else if (numPaths != nullptr && out != nullptr && fileIdx == kAccessPointFileIdx) {
        OsMutexGuard guard(m_gatewayPathMutex);
        DebugLog(kDebugSectionPathReads, "Mutex acquired, gateway's number of paths = %d", m_publishedGatewayPaths.nNumPaths);
        *numPaths = m_publishedGatewayPaths.nNumPaths;
        const uint16_t n = RowsToCopy(start, m_publishedGatewayPaths.nNumPaths);
        DebugLog(kDebugSectionPathReads, "Number of paths to copy = %d", n);
        if (n > 0) std::memcpy(out, &m_publishedGatewayPaths.sPaths[start], n * sizeof *out);
        result = 0;
    }
    DebugLog(kDebugSectionPathReads, "END of %s", __func__);
    return result;
}

int GetNumberOfDevicePaths(int fileIdx, uint16_t* numPaths)
{
    if (numPaths == nullptr || fileIdx < 0) return -1;
    if (fileIdx == kAccessPointFileIdx) {
        OsMutexGuard guard(m_gatewayPathMutex);
        *numPaths = m_publishedGatewayPaths.nNumPaths;
        return 0;
    }
    char mac[kMacTextSize];
    QoSDataTable* table = QoSTable();
    if (!DeviceMac(fileIdx, mac) || table == nullptr) return -1;
    OsMutexGuard guard(table->mutex);
    uint32_t index = 0;
    if (GetDeviceIndexByMac(mac, &index) != 0) return -1;
    *numPaths = table->sDevices[index].nNumPaths;
    return 0;
}

int ClearDevicePathData(int fileIdx)
{
    if (fileIdx < 1 || fileIdx > kQoSMaxDevices) return -1;
    // The definition is read before the table mutex is taken.
    char mac[kMacTextSize];
    QoSDataTable* table = QoSTable();
    if (!DeviceMac(fileIdx, mac) || mac[0] == '\0' || table == nullptr) return -1;
    OsMutexGuard guard(table->mutex);
    int result = -1;
    for (QoSDeviceData& entry : table->sDevices) {
        if (entry.MacAddress[0] == '\0' || std::strncmp(entry.MacAddress, mac, kMacTextSize) != 0) continue;
        std::memset(entry.sPaths, 0, sizeof entry.sPaths);
        entry.nNumPaths = 0;
        result = 0;
    }
    return result;
}

int GetPathIndexByDevIndexAndPathId(int deviceIndex, uint32_t pathId, uint32_t* rowIndex)
{
    QoSDataTable* table = QoSTable();
    if (deviceIndex < 0 || deviceIndex >= kQoSMaxDevices || rowIndex == nullptr || table == nullptr) return -1;
    LockQoSDataTable("GetPathIndexByDevIndexAndPathId");
    int result = -1;
    const QoSDeviceData& entry = table->sDevices[deviceIndex];
    for (uint32_t row = 0; row < kQoSMaxPaths; ++row) {
        if (entry.sPaths[row].nPathId == pathId) {
            *rowIndex = row;
            result = 0;
            break;
        }
    }
    UnlockQoSDataTable("GetPathIndexByDevIndexAndPathId");
    return result;
}

// ---- The gateway's path tables -----------------------------------------------------------

int AddGatewayPathData(const QoSPathData* row)
{
    if (row == nullptr) return -1;
    GatewayPathTable& t = m_workingGatewayPaths;
    for (int i = t.nNumPaths; i < kQoSMaxPaths; ++i) {
        if (t.sPaths[i].nPathId != 0 && t.sPaths[i].nPathId != row->nPathId) continue;
        t.sPaths[i] = *row;
        ++t.nNumPaths;
        return 0;
    }
    return -1;
}

void LoadTestGatewayPathData()
{
    constexpr uint32_t kTestPathIds[] = {100, 125, 150, 175, 200};
    OsMutexGuard guard(m_gatewayPathMutex);
    std::memset(&m_publishedGatewayPaths, 0, sizeof m_publishedGatewayPaths);
    for (size_t i = 0; i < std::size(kTestPathIds); ++i) {
        QoSPathData& row = m_publishedGatewayPaths.sPaths[i];
        row.nPathId = kTestPathIds[i];
        CopyQoSMac(row.MoteAMac, "AA-AA-AA-AA-AA-AA-AA-AA");
        CopyQoSMac(row.MoteBMac, "BB-BB-BB-BB-BB-BB-BB-BB");
        row.nNumLinks = 25;
        row.sPathStats.nAtoBrssi = -50;
        row.sPathStats.nBtoArssi = 25;
        row.nUpdated = 1;
    }
    m_publishedGatewayPaths.nNumPaths = static_cast<uint16_t>(std::size(kTestPathIds));
}

void PublishGatewayPathTable()
{
    GatewayPathTable& work = m_workingGatewayPaths;
    SortRecordsByKey(work.sPaths, work.nNumPaths);
    {
        OsMutexGuard guard(m_gatewayPathMutex);
        m_publishedGatewayPaths = work;
    }
    std::memset(&work, 0, sizeof work);
}
