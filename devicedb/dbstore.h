// Private to devicedb/: the storage behind the database operations, shared by
// the folder's source files. Nothing outside devicedb/ includes it.
#pragma once

#include <cstdint>

#include "core/os.h"
#include "devicedb/devicedb.h"

namespace devicedb_detail {

inline constexpr uint64_t kTimestampNever = 0;
inline constexpr uint64_t kTimestampMarker = 1;

struct DeviceDataRecord {
    uint8_t bytes[kDeviceDataRecordSize];
};

struct DeviceDatabase {
    uint32_t DeviceCount;  // slave ids reserved, the access point's included
    uint32_t Capacity;
    OsMutex mutex;
    DeviceDefinitionRecord definitions[kDatabaseCapacity];
    DeviceDataRecord commandData[kDatabaseCapacity];
    DeviceStatusRecord status[kDatabaseCapacity];
    DeviceStatisticsRecord statistics[kDatabaseCapacity];
    TrendDataRecord trend[kDatabaseCapacity];
    NeighborHealthRecord neighborHealth[kDatabaseCapacity];
    sStoredCmdRequest cmd9Cache[kDatabaseCapacity];
    uint64_t CommandTimestampTable[kDatabaseCapacity][kNumHartCmdIdx];
    uint64_t RequestPendingTable[kDatabaseCapacity][kNumHartCmdIdx];
    uint64_t DeviceVariableTimestampTable[kDatabaseCapacity][kNumDeviceVariables];
    uint8_t CommandResponseCodeTable[kDatabaseCapacity][kNumHartCmdIdx];
    uint8_t CommandDataLengthTable[kDatabaseCapacity][kNumHartCmdIdx];
};

// nullptr before InitializeDatabase and after ShutdownDatabase.
DeviceDatabase* Db();

inline bool IsValidFileIdx(int fileIdx) { return fileIdx >= 0 && fileIdx < kDatabaseCapacity; }
inline bool IsValidCmdIdx(int32_t cmdIdx) { return cmdIdx >= 0 && cmdIdx < kNumHartCmdIdx; }
inline bool IsRecordInUse(const DeviceDefinitionRecord& def) { return def.MACaddress[0] != '\0'; }
// MACs compare in their first 25 characters; an empty key matches nothing.
bool IsMacMatch(const DeviceDefinitionRecord& def, const char* mac);

uint64_t NowMs();  // the clock seam
// A stored time that can never be mistaken for "never" (0) or the marker (1).
inline uint64_t StoredNowMs()
{
    uint64_t now = NowMs();
    return now > kTimestampMarker ? now : kTimestampMarker + 1;
}
void SwitchDeviceLiveLineOn();
void RemoveFromMappingOrder(int fileIdx);

// Record helpers, called with the database mutex held.
void ZeroCommandMetadataLocked(DeviceDatabase& db, int fileIdx);
void SetDefaultMarkersLocked(DeviceDatabase& db, int fileIdx);
void ResetCommand3DataLocked(DeviceDatabase& db, int fileIdx, bool withBatteryLife);
// Stores an answer into a slot; false for a slot out of range.
bool StoreResponseLocked(DeviceDatabase& db, int fileIdx, int32_t cmdIdx, const HartMessage& message,
                         bool storeLength);
void InitDeviceStatisticsLocked(DeviceDatabase& db, int fileIdx);
// Definition, status and slot metadata of a connection change; true when the
// device-live line is to be switched on once the mutex is released.
bool UpdateDeviceConnectionStatusLocked(DeviceDatabase& db, int fileIdx, uint32_t status);
void CallAddDeviceFuncsUnlocked(const char* mac);

// First record in use with the slave id (0 refused), or -1.
int FindBySlaveIdLocked(const DeviceDatabase& db, uint8_t slaveId);

// The slave-id map and its own mutex.
int InitSlaveIdMap();
void DestroySlaveIdMap();
void ResetSlaveIdMap();  // every id free but 0, nothing counted

}  // namespace devicedb_detail
