// Device database: the in-memory records of the access point, every
// WirelessHART device and every sub-device, addressed by file index 0..249.
// Every operation takes the database mutex, copies in or out and releases it;
// no caller ever holds a pointer into the database.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bytes.h"
#include "devicedb/cmdlayout.h"

inline constexpr int kDatabaseCapacity = 250;  // records, FileIdx 0..249
inline constexpr int kAccessPointFileIdx = 0;
inline constexpr size_t kLongTagSize = 32;     // HART long tag, without terminator
inline constexpr size_t kUniqueAddressSize = 5;
inline constexpr int kNumDefinitionFields = 32;
inline constexpr int kNumStatusFields = 6;
inline constexpr int kNumDeviceVariables = 4;  // PV, SV, TV, QV
inline constexpr uint32_t kNoBurstCommand = 0xFFFFFFFF;
inline constexpr uint8_t kNoCmd3BurstMessage = 255;

enum DeviceType : uint32_t {
    DEVICE_TYPE_ACCESS_POINT = 6,  // record 0
    DEVICE_TYPE_WIHART = 7,        // WirelessHART device or adapter
    DEVICE_TYPE_WIHART_ALT = 8,    // accepted wherever 7 is, never assigned
    DEVICE_TYPE_SUB_DEVICE = 9,    // behind an adapter, reached by command 77
};

enum DeviceInitStep : uint32_t {
    DEVICE_INIT_CMD_0 = 0,
    DEVICE_INIT_CMD_74 = 1,
    DEVICE_INIT_SUB_DEVICES = 2,
    DEVICE_INIT_CMD_84_DEVICE = 3,
    DEVICE_INIT_CMD_84_SUB_DEVICES = 4,
    DEVICE_INIT_FINALIZE_SUB_DEVICES = 5,
    DEVICE_INIT_CMD_20 = 6,
    DEVICE_INIT_CMD_7 = 7,
    DEVICE_INIT_CMD_13 = 8,
    DEVICE_INIT_CMD_105 = 9,
    DEVICE_INIT_COMPLETE = 10,
};
inline constexpr uint32_t kNumDeviceInitSteps = 11;
const char* GetHandshakingStepName(uint32_t step);  // "Command 0" ...; "" outside 0..10

enum DbRecordType : int {
    DB_RECORD_DEFINITION = 0,
    DB_RECORD_COMMAND_DATA = 1,  // one slot, chosen by a HartCmdIdx
    DB_RECORD_STATUS = 2,
    DB_RECORD_STATISTICS = 3,
    DB_RECORD_TREND = 4,
    DB_RECORD_NEIGHBOR_HEALTH = 5,  // readable only
    DB_RECORD_CMD9_CACHE = 6,
};

enum DatabaseClientId : int {
    DB_CLIENT_QOS_DATA = 0,
    DB_CLIENT_ALARMS = 1,
    DB_CLIENT_SOCKET_CMD = 2,
};
inline constexpr int kNumDatabaseClients = 3;

// The identity and state of one device; fields are written one at a time by
// the numbers in the comments, which the device file relies on.
struct DeviceDefinitionRecord {
    uint32_t nProcessingState;        // 0: 0 handshaking, 1 operational
    uint32_t nHandshakingStep;        // 1: DeviceInitStep
    uint32_t nBurstingState;          // 2: 1 when command 105 reading is done
    uint32_t nBurstMessage;           // 3: next burst message for command 105; 4 all read
    uint8_t nCmd3BurstMessage;        // 4: burst message in which command 3 bursts; 255 none
    uint32_t nCmd3UpdatePeriod;       // 5: HART time
    uint32_t nCmd3MaxUpdatePeriod;    // 6: HART time
    uint32_t nCmd3Bursting;           // 7
    uint32_t nMoteId;                 // 8: 1 is the access point; sub-devices carry the adapter's
    uint32_t DeviceID;                // 9: 24-bit HART device id, host order
    uint16_t nExpandedDeviceTypeCode; // 10: host order
    uint32_t eDeviceType;             // 11: DeviceType
    char MACaddress[kMacTextSize];    // 12: empty means a free record
    char DeviceLongTag[kLongTagSize]; // 13
    char DeviceLongTagEnd;            // terminator after the tag; field writes leave it alone
    uint8_t nSlaveID;                 // 14: 1..249; 254 for the access point
    uint8_t nIOCardNumber;            // 15
    uint8_t nChannelNumber;           // 16
    uint32_t nReserved17;             // 17: no operation writes it
    uint32_t nNumOfParents;           // 18
    uint32_t nNumOfJoins;             // 19
    uint32_t nNumOfSubDevices;        // 20
    uint16_t nSubDeviceIndex;         // 21: 0 for a device
    uint8_t Address[kUniqueAddressSize]; // 22: stored order (type low, high, id low, mid, high)
    uint8_t nPollingAddress;          // 23: low 6 bits compared
    uint32_t nRoutingStatus;          // 24
    uint64_t nAllocatedPacketPeriod;  // 25
    uint32_t nLatency;                // 26: ms
    uint32_t nNumSubDevicesLastJoin;  // 27
    uint32_t nHasSubDevices;          // 28
    uint32_t nPipeStatus;             // 29: above 1 counts as active
    uint32_t BurstCommand[4];         // 30: per burst message; 0xFFFFFFFF none
    uint32_t nNoBatteryLifePoll;      // 31
};

// Per-device status, written one numbered field at a time.
struct DeviceStatusRecord {
    float fBatteryLife;              // 0: days
    uint8_t u8DeviceFileByte1;       // 1: carried to and from the device file
    uint8_t u8DeviceFileByte2;       // 2: carried to and from the device file
    uint32_t DisconnectedStatus;     // 3: 1 disconnected, 0 connected
    uint8_t DeviceStatus;            // 4: HART device status of the last answer
    uint8_t EmbeddedDeviceStatus;    // 5: device status of the last command 77 embedded answer
};

struct DbTimeval {
    int64_t tv_sec;
    int64_t tv_usec;
};

struct CommandStatistics {
    uint16_t nCommand;
    uint32_t numRequests;
    uint32_t numResponses;
    DbTimeval firstRequestTime;
    DbTimeval lastRequestTimes[10];  // oldest first
};

struct DeviceStatisticsRecord {
    double latency;  // seconds
    DbTimeval TimeDeviceLive;
    DbTimeval TimeDeviceDown;
    uint32_t NumTimesDeviceDown;
    CommandStatistics commands[kNumHartCommands];  // in command table order
};

struct TrendSlot {
    uint64_t lastUpdateMs;  // monotonic; 0 empty
    uint8_t data[99];       // byte 0 the trend number
};

struct TrendDataRecord {
    uint64_t trendPeriod;  // HART time
    TrendSlot slots[20];
};

struct NeighborHealthRecord {
    uint8_t neighborCount;  // at most 10
    uint8_t entries[10][23];
};

struct Cmd9CacheSlot {
    uint8_t requestKey[9];  // 8 device-variable codes, byte 8 their count; 0 empty
    uint8_t response[69];
    uint64_t LastRspTimestampMs;
};

struct sStoredCmdRequest {
    Cmd9CacheSlot CachedCmd9Data[6];
};

// One received HART answer as it is stored and parsed.
struct HartMessage {
    uint8_t DeviceStatus;
    uint8_t ExtendedStatus;
    uint16_t cmd;         // host order
    uint8_t ByteCount;    // data bytes after the response code
    uint8_t ResponseCode;
    uint8_t uHartResponseData[751];
};

// ---- Lifecycle ---------------------------------------------------------------

int InitializeDatabase();  // 0, or -1 when the storage cannot be made
void ShutdownDatabase();   // FreeMem of the clients, then storage and mutexes go
bool IsDatabaseInitialized();
size_t GetDatabaseSizeBytes();  // resident size of the storage made at start-up
int ClearDeviceFromDatabase(int fileIdx);             // frees its slave id, empties every record type
int ClearDeviceFromDatabaseByMacID(const char* mac);  // every record of the MAC, clients told first
void ClearDeviceDatabase();                           // empties everything (self-tests)

// ---- Seams filled by the layers above ----------------------------------------

using DbClockFunc = uint64_t (*)();             // monotonic ms
using DbStaleTimeoutFunc = uint64_t (*)();      // StaleDataTimeout in ms
using DbMappingOrderRemoveFunc = int (*)(uint32_t fileIdx);

void SetDatabaseClock(DbClockFunc clock);                       // nullptr: GetMonotonicMs
uint64_t GetDatabaseTimeMs();  // now, on the clock that stamps stored answers
void SetStaleDataTimeoutSource(DbStaleTimeoutFunc source);      // nullptr: 120000 ms
void SetMappingOrderRemoveFunc(DbMappingOrderRemoveFunc func);  // nullptr: nothing removed
uint64_t GetStaleDataTimeoutMs();

// ---- Record access -----------------------------------------------------------

// All return 0, or -1 with nothing copied for an index, field, type, slot or
// size out of range.
int ReadDeviceDefinition(int fileIdx, DeviceDefinitionRecord* out);
int WriteDeviceDefinition(int fileIdx, const DeviceDefinitionRecord& record);
// Non-text fields need exactly the field's width; the text fields 12 and 13
// take text of at most the field's width, zero-padded.
int WriteDeviceDefinitionField(int fileIdx, int field, const void* value, size_t size);
int WriteDeviceDefinitionText(int fileIdx, int field, const char* text);
int GetDeviceDefinitionFieldWidth(int field);  // bytes, -1 outside 0..31
int ReadDeviceStatus(int fileIdx, DeviceStatusRecord* out);
int WriteDeviceStatus(int fileIdx, const DeviceStatusRecord& record);
int WriteDeviceStatusField(int fileIdx, int field, const void* value, size_t size);
// Whole record of the type, or for type 1 the slot of cmdIdx (callers pass
// kHartCmdIdxNone for other types); size is the caller's buffer size, which
// must hold the record (read) or equal it (write; type 1: 1..slot size).
int ReadDeviceRecordByType(int fileIdx, DbRecordType type, int32_t cmdIdx, void* out, size_t size);
int WriteDeviceRecordByType(int fileIdx, DbRecordType type, int32_t cmdIdx, const void* in, size_t size);
size_t GetDeviceRecordSize(DbRecordType type, int32_t cmdIdx);  // 0 for none

template <typename T>
int ReadDeviceRecordByType(int fileIdx, DbRecordType type, int32_t cmdIdx, T* out)
{
    return ReadDeviceRecordByType(fileIdx, type, cmdIdx, out, sizeof *out);
}
template <typename T>
int WriteDeviceRecordByType(int fileIdx, DbRecordType type, int32_t cmdIdx, const T& in)
{
    return WriteDeviceRecordByType(fileIdx, type, cmdIdx, &in, sizeof in);
}
template <typename T>
int WriteDeviceDefinitionField(int fileIdx, int field, const T& value)
{
    return WriteDeviceDefinitionField(fileIdx, field, &value, sizeof value);
}
template <typename T>
int WriteDeviceStatusField(int fileIdx, int field, const T& value)
{
    return WriteDeviceStatusField(fileIdx, field, &value, sizeof value);
}

// ---- Client callbacks --------------------------------------------------------

using DbClientFunc = void (*)();
using DbClientMacFunc = void (*)(const char* mac);

// Each returns 0, or -1 for a client outside 0..2 (nothing stored).
int RegisterAllocMemFunc(int client, DbClientFunc func);  // also calls it at once
int RegisterFreeMemFunc(int client, DbClientFunc func);
int RegisterClearMemFunc(int client, DbClientFunc func);
int RegisterAddDeviceFunc(int client, DbClientMacFunc func);
int RegisterDeleteDeviceFunc(int client, DbClientMacFunc func);
int RegisterClearDeviceDataFunc(int client, DbClientMacFunc func);
void CallAllocMemFuncs();
void CallAddDeviceFuncs(const char* mac);  // a known mote returned

// ---- Statistics of a record --------------------------------------------------

int InitDeviceStatistics(int fileIdx);  // live time now, counters zero
int WriteDeviceLiveTime(int fileIdx, int64_t seconds, int64_t microseconds);
int WriteDeviceDownTime(int fileIdx, int64_t seconds, int64_t microseconds);
int IncrementDeviceDownCount(int fileIdx);
