// Database storage, lifecycle, typed record access and the client registry.
#include "devicedb/devicedb.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <new>

#include "board/gpio.h"
#include "core/log.h"
#include "core/os.h"
#include "devicedb/dbstore.h"
#include "devicedb/lookup.h"

using namespace devicedb_detail;

namespace {

// Two minutes in milliseconds, returned by GetStaleDataTimeoutMs while no timeout source is set.
constexpr uint64_t kDefaultStaleDataTimeoutMs = 120000;

// Null means the database is not up, and the operations here that touch records test for it before
// they lock. InitializeDatabase sets it only after every setup step has succeeded, and
// ShutdownDatabase clears it before the mutex is destroyed. The pointer itself is read and written
// without a lock.
DeviceDatabase* m_pDatabase = nullptr;

// These three hooks are optional: without them time comes from the monotonic clock, the stale
// timeout is the default, and removal from the mapping order does nothing. They are plain pointers
// without a lock, so set them before other threads use the database. Neither InitializeDatabase
// nor ShutdownDatabase resets them.
DbClockFunc m_clock = nullptr;
DbStaleTimeoutFunc m_staleTimeoutSource = nullptr;
DbMappingOrderRemoveFunc m_mappingOrderRemove = nullptr;

// One client's hooks. A null member means the client has no interest in that event, and the
// callers skip it.
struct ClientCallbacks {
    DbClientFunc allocMem;
    DbClientFunc freeMem;
    DbClientFunc clearMem;
    DbClientMacFunc addDevice;
    DbClientMacFunc deleteDevice;  // m_arryDeleteDeviceFuncs
    DbClientMacFunc clearDeviceData;
};
// Clients register while the worker groups start, so the table has a lock of
// its own that outlives the database; callbacks run with it released.
OsMutex m_clientMutex = PTHREAD_MUTEX_INITIALIZER;
// Indexed by client number and guarded by m_clientMutex. InitializeDatabase empties it, so a
// registration made before that call is lost.
std::array<ClientCallbacks, kNumDatabaseClients> m_clients{};

// The position in the list is the step number: step 0 reads "Command 0" and step 10 reads
// "Handshaking Complete". A new step has to be inserted at its numeric place.
constexpr std::array<const char*, kNumDeviceInitSteps> HandshakingStepNames = {
    "Command 0",  "Command 74", "Sub-device(s) Init", "Command 84 Device", "Command 84 Sub-device(s)",
    "Sub-device(s) Finalize", "Command 20", "Command 7", "Command 13", "Command 105", "Handshaking Complete",
};

// Where a field lies inside its record and how it may be written. With text false the caller must
// supply exactly width bytes; with text true a shorter string is accepted and padded with zeros.
struct FieldSpan {
    uint16_t offset;
    uint16_t width;
    bool text;
};

// Offset and width are taken from the struct itself, so a changed member type or order in
// DeviceDefinitionRecord is followed here without edits. The order of the table rows is not
// derived and has to be kept by hand.
#define DEF_FIELD(member) FieldSpan{offsetof(DeviceDefinitionRecord, member), sizeof(DeviceDefinitionRecord::member), false}
#define DEF_TEXT(member) FieldSpan{offsetof(DeviceDefinitionRecord, member), sizeof(DeviceDefinitionRecord::member), true}
// The index into this table is the field number that callers pass to WriteDeviceDefinitionField,
// so rows may not be reordered. Counting from 0, MACaddress is 12, DeviceLongTag is 13 and
// BurstCommand is 30.
constexpr std::array<FieldSpan, kNumDefinitionFields> DeviceDefinitionFieldTable = {
    DEF_FIELD(nProcessingState),       DEF_FIELD(nHandshakingStep),  DEF_FIELD(nBurstingState),
    DEF_FIELD(nBurstMessage),          DEF_FIELD(nCmd3BurstMessage), DEF_FIELD(nCmd3UpdatePeriod),
    DEF_FIELD(nCmd3MaxUpdatePeriod),   DEF_FIELD(nCmd3Bursting),     DEF_FIELD(nMoteId),
    DEF_FIELD(DeviceID),               DEF_FIELD(nExpandedDeviceTypeCode), DEF_FIELD(eDeviceType),
    DEF_TEXT(MACaddress),              DEF_TEXT(DeviceLongTag),      DEF_FIELD(nSlaveID),
    DEF_FIELD(nIOCardNumber),          DEF_FIELD(nChannelNumber),    DEF_FIELD(nReserved17),
    DEF_FIELD(nNumOfParents),          DEF_FIELD(nNumOfJoins),       DEF_FIELD(nNumOfSubDevices),
    DEF_FIELD(nSubDeviceIndex),        DEF_FIELD(Address),           DEF_FIELD(nPollingAddress),
    DEF_FIELD(nRoutingStatus),         DEF_FIELD(nAllocatedPacketPeriod), DEF_FIELD(nLatency),
    DEF_FIELD(nNumSubDevicesLastJoin), DEF_FIELD(nHasSubDevices),    DEF_FIELD(nPipeStatus),
    DEF_FIELD(BurstCommand),           DEF_FIELD(nNoBatteryLifePoll),
};
#undef DEF_FIELD
#undef DEF_TEXT
// These checks pin three known positions. A row inserted or dropped ahead of them shifts the table
// and stops the build wherever the widths no longer agree.
static_assert(DeviceDefinitionFieldTable[12].width == kMacTextSize);
static_assert(DeviceDefinitionFieldTable[13].width == kLongTagSize);
// BurstCommand is written as a whole: 16 bytes, which is four 32-bit commands. A caller can't set
// a single entry through the field number.
static_assert(DeviceDefinitionFieldTable[30].width == 16);

#define STATUS_FIELD(member) FieldSpan{offsetof(DeviceStatusRecord, member), sizeof(DeviceStatusRecord::member), false}
// Same scheme as the definition table, with the index as the field number. No status field is
// text, so each write must match the member's size exactly.
constexpr std::array<FieldSpan, kNumStatusFields> DeviceStatusFieldTable = {
    STATUS_FIELD(fBatteryLife),       STATUS_FIELD(u8DeviceFileByte1), STATUS_FIELD(u8DeviceFileByte2),
    STATUS_FIELD(DisconnectedStatus), STATUS_FIELD(DeviceStatus),      STATUS_FIELD(EmbeddedDeviceStatus),
};
#undef STATUS_FIELD
// A write to fBatteryLife copies raw bytes, so the caller must hand over a 4-byte float and not a
// double.
static_assert(sizeof(float) == 4, "fBatteryLife is a 32-bit float");

// Leaves the record free, because the zeroed MACaddress is what IsRecordInUse tests. The fields
// whose idle value is not zero are set after the memset, which would otherwise wipe them.
void ResetDefinition(DeviceDefinitionRecord& def, bool burstCommandsNone)
{
    std::memset(&def, 0, sizeof def);
    def.nCmd3BurstMessage = kNoCmd3BurstMessage;
    def.nIOCardNumber = 1;
    def.nChannelNumber = 1;
    if (burstCommandsNone) {
        // Zero could be read as a command number, so an unused burst entry carries its own
        // constant.
        for (uint32_t& command : def.BurstCommand) command = kNoBurstCommand;
    }
}

// A fresh record counts as disconnected, so DisconnectedStatus starts at 1 and not at 0.
void ResetStatus(DeviceStatusRecord& status)
{
    std::memset(&status, 0, sizeof status);
    status.u8DeviceFileByte1 = 1;
    status.DisconnectedStatus = 1;
}

// Empties every record type of one index back to its start-up state.
void ResetRecordLocked(DeviceDatabase& db, int fileIdx)
{
    // Needs the database mutex once the database is published. InitializeDatabase calls it without
    // the lock, which works because no other thread can reach the new object yet.
    ResetDefinition(db.definitions[fileIdx], true);
    std::memset(&db.commandData[fileIdx], 0, sizeof db.commandData[fileIdx]);
    ResetStatus(db.status[fileIdx]);
    std::memset(&db.statistics[fileIdx], 0, sizeof db.statistics[fileIdx]);
    std::memset(&db.trend[fileIdx], 0, sizeof db.trend[fileIdx]);
    std::memset(&db.neighborHealth[fileIdx], 0, sizeof db.neighborHealth[fileIdx]);
    std::memset(&db.cmd9Cache[fileIdx], 0, sizeof db.cmd9Cache[fileIdx]);
    ZeroCommandMetadataLocked(db, fileIdx);
    std::memset(db.DeviceVariableTimestampTable[fileIdx], 0, sizeof db.DeviceVariableTimestampTable[fileIdx]);
    // The default markers go in after ZeroCommandMetadataLocked, so they are set on a metadata
    // table that has already been zeroed. ClearDeviceDatabase keeps the same order.
    SetDefaultMarkersLocked(db, fileIdx);
}

// Returns a copy, so the lock is gone before the caller runs a hook and the hook may itself
// register or look up clients. A hook that is replaced just after the copy was taken can still run
// once more.
ClientCallbacks SnapshotClient(int client)
{
    OsMutexGuard guard(m_clientMutex);
    return m_clients[client];
}

bool IsValidClient(int client) { return client >= 0 && client < kNumDatabaseClients; }

// The pointer to member selects which hook of the client is set, so one body serves all the
// Register functions. A second registration replaces the first, and a null func removes it. An
// invalid client number gives -1 and changes nothing.
template <typename Func>
int RegisterClientFunc(const char* operation, int client, Func ClientCallbacks::*slot, Func func)
{
    DebugLog(2, "Function = %s, Client = %d", operation, client);
    if (!IsValidClient(client)) return -1;
    OsMutexGuard guard(m_clientMutex);
    m_clients[client].*slot = func;
    return 0;
}

// Shared by the definition and status field writers, which check the field number and hold the
// database mutex. A null value or a wrong size for a raw field gives -1 with the record untouched.
int WriteFieldSpan(uint8_t* record, const FieldSpan& span, const void* value, size_t size)
{
    if (value == nullptr) return -1;
    if (!span.text) {
        if (size != span.width) return -1;
        std::memcpy(record + span.offset, value, span.width);
        return 0;
    }
    // Text: never read past the caller's buffer or its terminator.
    const char* text = static_cast<const char*>(value);
    // The shorter of the caller's size and the field width bounds the scan. A text that fills the
    // field is stored without a terminator, so readers must limit themselves to the width. For a
    // field of 32 bytes, "ABC" stores 3 characters and 29 zeros, while 40 characters are cut to
    // 32.
    size_t length = strnlen(text, size < span.width ? size : span.width);
    // The whole field is cleared first, so a short text leaves no tail of a longer one behind.
    std::memset(record + span.offset, 0, span.width);
    std::memcpy(record + span.offset, text, length);
    return 0;
}

// Zero means that there is nothing to copy, either for an unknown type or for a command slot out
// of range. The read and write functions turn that into -1. The slot number matters only for
// DB_RECORD_COMMAND_DATA.
size_t RecordSize(DbRecordType type, int32_t cmdIdx)
{
    switch (type) {
    case DB_RECORD_DEFINITION: return sizeof(DeviceDefinitionRecord);
    case DB_RECORD_COMMAND_DATA: return GetHartCmdSlotSize(cmdIdx);
    case DB_RECORD_STATUS: return sizeof(DeviceStatusRecord);
    case DB_RECORD_STATISTICS: return sizeof(DeviceStatisticsRecord);
    case DB_RECORD_TREND: return sizeof(TrendDataRecord);
    case DB_RECORD_NEIGHBOR_HEALTH: return sizeof(NeighborHealthRecord);
    case DB_RECORD_CMD9_CACHE: return sizeof(sStoredCmdRequest);
    }
    return 0;
}

// The address is only good while the database mutex is held. The caller has to check fileIdx and,
// for command data, cmdIdx beforehand, since nothing is checked here.
void* RecordAddress(DeviceDatabase& db, int fileIdx, DbRecordType type, int32_t cmdIdx)
{
    switch (type) {
    case DB_RECORD_DEFINITION: return &db.definitions[fileIdx];
    // All slots of a device share one byte block, so a slot is reached by its offset and has no
    // struct of its own.
    case DB_RECORD_COMMAND_DATA: return db.commandData[fileIdx].bytes + GetHartCmdSlotOffset(cmdIdx);
    case DB_RECORD_STATUS: return &db.status[fileIdx];
    case DB_RECORD_STATISTICS: return &db.statistics[fileIdx];
    case DB_RECORD_TREND: return &db.trend[fileIdx];
    case DB_RECORD_NEIGHBOR_HEALTH: return &db.neighborHealth[fileIdx];
    case DB_RECORD_CMD9_CACHE: return &db.cmd9Cache[fileIdx];
    }
    return nullptr;
}

void CurrentWallClock(DbTimeval* out)
{
    uint64_t ms = GetRealtimeMs();
    out->tv_sec = static_cast<int64_t>(ms / 1000);
    // The remainder is in milliseconds and is scaled to microseconds: 1234567 ms becomes 1234 s
    // and 567000 us.
    out->tv_usec = static_cast<int64_t>(ms % 1000) * 1000;
}

}  // namespace

namespace devicedb_detail {

DeviceDatabase* Db() { return m_pDatabase; }

bool IsMacMatch(const DeviceDefinitionRecord& def, const char* mac)
{
    // The test for a record in use keeps free records out of the search, and the test for an empty
    // key keeps a blank MAC from matching.
    if (mac == nullptr || mac[0] == '\0' || !IsRecordInUse(def)) return false;
    // The comparison is bounded because a MAC that fills its field has no terminator.
    return std::strncmp(def.MACaddress, mac, kMacTextSize) == 0;
}

// Without a hook this is monotonic time, which is unrelated to the wall clock used for
// TimeDeviceLive. Values from the two must not be compared.
uint64_t NowMs() { return m_clock != nullptr ? m_clock() : GetMonotonicMs(); }

void SwitchDeviceLiveLineOn() { fnToggleDeviceGpio(0); }

void RemoveFromMappingOrder(int fileIdx)
{
    if (m_mappingOrderRemove != nullptr) m_mappingOrderRemove(static_cast<uint32_t>(fileIdx));
}

void InitDeviceStatisticsLocked(DeviceDatabase& db, int fileIdx)
{
    DeviceStatisticsRecord& stats = db.statistics[fileIdx];
    std::memset(&stats, 0, sizeof stats);
    // Set after the memset, so the live time starts at the moment of this call and the down time
    // and counters start at zero.
    CurrentWallClock(&stats.TimeDeviceLive);
    for (int row = 0; row < kNumHartCommands; ++row) {
        // The row number stays within 0..85, the range in which the layout lookup returns a row,
        // so the result needs no null check. Each statistics row thus carries the command of the
        // layout row with the same number.
        stats.commands[row].nCommand = GetHartCmdDataLayoutByRow(row)->nCommand;
    }
}

// Must run with the database mutex released, since a client may take locks of its own and call
// back into the database. Clients run in ascending number, each from a fresh snapshot.
void CallAddDeviceFuncsUnlocked(const char* mac)
{
    for (int client = 0; client < kNumDatabaseClients; ++client) {
        DebugLog(2, "Function = %s, Calling add device func at index = %d", __func__, client);
        DbClientMacFunc func = SnapshotClient(client).addDevice;
        if (func == nullptr) {
            DebugLog(2, "NULL pointer");
            continue;
        }
        func(mac);
    }
}

}  // namespace devicedb_detail

const char* GetHandshakingStepName(uint32_t step)
{
    // A step beyond the table gives an empty string and not a null pointer, so the result can go
    // straight into a format string.
    return step < HandshakingStepNames.size() ? HandshakingStepNames[step] : "";
}

// ---- Lifecycle ---------------------------------------------------------------

int InitializeDatabase()
{
    // A repeated call succeeds without touching the stored data or the registered clients.
    if (m_pDatabase != nullptr) return 0;
    auto* db = new (std::nothrow) DeviceDatabase;
    if (db == nullptr) return -1;
    // The plain new leaves the storage uninitialised, so it is zeroed before the mutex is created
    // inside it. Doing it later would wipe the mutex.
    std::memset(static_cast<void*>(db), 0, sizeof *db);
    db->DeviceCount = 0;
    db->Capacity = kDatabaseCapacity;
    // The mutex is recursive, so a thread that already holds it can enter another database
    // operation without blocking itself.
    if (OsMutexInitRecursive(&db->mutex) != 0) {
        delete db;
        return -1;
    }
    for (int i = 0; i < kDatabaseCapacity; ++i) ResetRecordLocked(*db, i);
    {
        OsMutexGuard guard(m_clientMutex);
        m_clients = {};
    }
    // On failure the steps are undone in reverse, the mutex before the memory that contains it.
    // The client table has already been emptied by then and stays empty.
    if (InitSlaveIdMap() != 0) {
        OsMutexDestroy(&db->mutex);
        delete db;
        return -1;
    }
    // Published last, so Db() returns either null or a fully set up database.
    m_pDatabase = db;
    DebugLog(2, "End of InitializeDatabase");
    return 0;
}

// Nothing here waits for running operations, so the other threads must have stopped using the
// database first. The freeMem hooks run even if the database was never initialised, because the
// null test comes after them.
void ShutdownDatabase()
{
    // Clients release their own state first, while the database they may read
    // still exists.
    for (int client = 0; client < kNumDatabaseClients; ++client) {
        DbClientFunc func = SnapshotClient(client).freeMem;
        if (func != nullptr) func();
    }
    DeviceDatabase* db = m_pDatabase;
    if (db == nullptr) return;
    // Cleared before the teardown, so a call that starts from here on sees null and returns its
    // error.
    m_pDatabase = nullptr;
    OsMutexDestroy(&db->mutex);
    delete db;
    DestroySlaveIdMap();
}

bool IsDatabaseInitialized() { return m_pDatabase != nullptr; }

size_t GetDatabaseSizeBytes() { return sizeof(DeviceDatabase); }

// Resets one index whether or not it is in use. It doesn't call the deleteDevice hooks or touch
// the mapping order; ClearDeviceFromDatabaseByMacID does both before it comes here.
int ClearDeviceFromDatabase(int fileIdx)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || !IsValidFileIdx(fileIdx)) return -1;
    // The slave id goes back first, outside the database mutex.
    FreeSlaveId(ReadSlaveIdByIndex(fileIdx));
    OsMutexGuard guard(db->mutex);
    ResetRecordLocked(*db, fileIdx);
    return 0;
}

// Walks all the records and doesn't stop at the first match, so several records with the same MAC
// are all removed. It returns 0 even if none matched; -1 means no database or an empty MAC.
int ClearDeviceFromDatabaseByMacID(const char* mac)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || mac == nullptr || mac[0] == '\0') return -1;
    // The extra byte guarantees a terminator even for a MAC of full length. Working on a copy also
    // keeps the text steady for the hooks and the second comparison, whatever happens to the
    // caller's buffer.
    char key[kMacTextSize + 1] = {};
    std::memcpy(key, mac, strnlen(mac, kMacTextSize));
    for (int i = 0; i < kDatabaseCapacity; ++i) {
        {
            OsMutexGuard guard(db->mutex);
            // Leaving through continue also ends the guard's scope, so the mutex is released
            // between records.
            if (!IsMacMatch(db->definitions[i], key)) continue;
            fnLog(1, "\nDeleting device at Index %d\n", i);
            DebugLog(2, "Clearing device MAC: %s from Database at FileIdx = %d", key, i);
        }
        // Clients may call back into the database (the QoS table takes its own
        // mutex first), so they run with the database mutex released.
        for (int client = 0; client < kNumDatabaseClients; ++client) {
            DbClientMacFunc func = SnapshotClient(client).deleteDevice;
            if (func == nullptr) continue;
            DebugLog(2, "Calling m_arryDeleteDeviceFuncs index = %d", client);
            func(key);
        }
        RemoveFromMappingOrder(i);
        bool stillSameDevice;
        {
            OsMutexGuard guard(db->mutex);
            // The mutex was free while the hooks ran, so the record may have been cleared or given
            // to another device meanwhile. Without this second look a new device at the same index
            // could be wiped.
            stillSameDevice = IsMacMatch(db->definitions[i], key);
        }
        if (stillSameDevice) ClearDeviceFromDatabase(i);
        DebugLog(2, "Re-acquiring database mutex");
    }
    return 0;
}

// Clears all records in one hold of the mutex, then resets the slave ids and calls the clearMem
// hooks after it is released. The deleteDevice hooks are not called for the single devices.
void ClearDeviceDatabase()
{
    DeviceDatabase* db = Db();
    if (db == nullptr) return;
    {
        OsMutexGuard guard(db->mutex);
        for (int i = 0; i < kDatabaseCapacity; ++i) {
            ResetDefinition(db->definitions[i], true);
            std::memset(&db->commandData[i], 0, sizeof db->commandData[i]);
            ResetStatus(db->status[i]);
            std::memset(&db->statistics[i], 0, sizeof db->statistics[i]);
            ZeroCommandMetadataLocked(*db, i);
            SetDefaultMarkersLocked(*db, i);
        }
        // Reset under the same guard as the records, so the count and the emptied records change
        // together for anyone who takes the mutex.
        db->DeviceCount = 0;
    }
    ResetSlaveIdMap();
    for (int client = 0; client < kNumDatabaseClients; ++client) {
        DbClientFunc func = SnapshotClient(client).clearMem;
        if (func != nullptr) func();
    }
}

// ---- Seams -------------------------------------------------------------------

void SetDatabaseClock(DbClockFunc clock) { m_clock = clock; }
uint64_t GetDatabaseTimeMs() { return NowMs(); }
void SetStaleDataTimeoutSource(DbStaleTimeoutFunc source) { m_staleTimeoutSource = source; }
void SetMappingOrderRemoveFunc(DbMappingOrderRemoveFunc func) { m_mappingOrderRemove = func; }

uint64_t GetStaleDataTimeoutMs()
{
    // The source is asked on each call, so a changed setting takes effect at once.
    return m_staleTimeoutSource != nullptr ? m_staleTimeoutSource() : kDefaultStaleDataTimeoutMs;
}

// ---- Record access -----------------------------------------------------------

int ReadDeviceDefinition(int fileIdx, DeviceDefinitionRecord* out)
{
    // The slot argument is unused for this type. A null out is caught in ReadDeviceRecordByType,
    // and sizeof *out doesn't dereference it.
    return ReadDeviceRecordByType(fileIdx, DB_RECORD_DEFINITION, kHartCmdIdxNone, out, sizeof *out);
}

// Replaces the whole record. A read followed by this write takes the mutex twice, so a change made
// in between is lost; to alter one member, use WriteDeviceDefinitionField.
int WriteDeviceDefinition(int fileIdx, const DeviceDefinitionRecord& record)
{
    return WriteDeviceRecordByType(fileIdx, DB_RECORD_DEFINITION, kHartCmdIdxNone, &record, sizeof record);
}

int GetDeviceDefinitionFieldWidth(int field)
{
    if (field < 0 || field >= kNumDefinitionFields) return -1;
    return DeviceDefinitionFieldTable[field].width;
}

// The mutex is held for one field only, so neighbouring fields written by other threads survive.
int WriteDeviceDefinitionField(int fileIdx, int field, const void* value, size_t size)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || !IsValidFileIdx(fileIdx) || field < 0 || field >= kNumDefinitionFields) return -1;
    OsMutexGuard guard(db->mutex);
    return WriteFieldSpan(reinterpret_cast<uint8_t*>(&db->definitions[fileIdx]), DeviceDefinitionFieldTable[field],
                          value, size);
}

int WriteDeviceDefinitionText(int fileIdx, int field, const char* text)
{
    // Raw fields are refused here, because their bytes would otherwise be filled from a character
    // string.
    if (field < 0 || field >= kNumDefinitionFields || !DeviceDefinitionFieldTable[field].text) return -1;
    // The field width is passed as the size, so the text must either be terminated or hold at
    // least that many characters.
    return WriteDeviceDefinitionField(fileIdx, field, text, DeviceDefinitionFieldTable[field].width);
}

int ReadDeviceStatus(int fileIdx, DeviceStatusRecord* out)
{
    return ReadDeviceRecordByType(fileIdx, DB_RECORD_STATUS, kHartCmdIdxNone, out, sizeof *out);
}

int WriteDeviceStatus(int fileIdx, const DeviceStatusRecord& record)
{
    return WriteDeviceRecordByType(fileIdx, DB_RECORD_STATUS, kHartCmdIdxNone, &record, sizeof record);
}

int WriteDeviceStatusField(int fileIdx, int field, const void* value, size_t size)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || !IsValidFileIdx(fileIdx) || field < 0 || field >= kNumStatusFields) return -1;
    OsMutexGuard guard(db->mutex);
    return WriteFieldSpan(reinterpret_cast<uint8_t*>(&db->status[fileIdx]), DeviceStatusFieldTable[field], value,
                          size);
}

size_t GetDeviceRecordSize(DbRecordType type, int32_t cmdIdx) { return RecordSize(type, cmdIdx); }

// Copies out under the mutex, so the caller gets a consistent record. The buffer may be larger
// than the record, and the bytes past the record's size are left as they were.
int ReadDeviceRecordByType(int fileIdx, DbRecordType type, int32_t cmdIdx, void* out, size_t size)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || out == nullptr || !IsValidFileIdx(fileIdx)) return -1;
    if (type == DB_RECORD_COMMAND_DATA && !IsValidCmdIdx(cmdIdx)) {
        fnLog(2, "\n**** ERROR DATABASE **** Invalid Hart Command Index passed into ReadDeviceRecordByType\n");
        return -1;
    }
    size_t recordSize = RecordSize(type, cmdIdx);
    if (recordSize == 0 || size < recordSize) return -1;
    OsMutexGuard guard(db->mutex);
    std::memcpy(out, RecordAddress(*db, fileIdx, type, cmdIdx), recordSize);
    return 0;
}

// Command data takes a path of its own through StoreResponseLocked and may be shorter than its
// slot. The other record types are copied whole and need the exact size.
int WriteDeviceRecordByType(int fileIdx, DbRecordType type, int32_t cmdIdx, const void* in, size_t size)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || in == nullptr || !IsValidFileIdx(fileIdx)) return -1;
    if (type == DB_RECORD_NEIGHBOR_HEALTH) return -1;  // rebuilt only from health reports
    if (type == DB_RECORD_COMMAND_DATA) {
        if (!IsValidCmdIdx(cmdIdx)) {
            fnLog(2, "\n**** ERROR DATABASE **** Invalid Hart Command Index passed into WriteDeviceRecordByType\n");
            return -1;
        }
        size_t slotSize = GetHartCmdSlotSize(cmdIdx);
        if (size == 0 || size > slotSize) return -1;
        OsMutexGuard guard(db->mutex);
        size_t count = db->CommandDataLengthTable[fileIdx][cmdIdx];
        // The length last stored decides how much is written; zero or an oversized value falls
        // back to the full slot. With a 10-byte slot and a stored length of 6, a write of 4 bytes
        // is padded with 2 zeros, and a write of 8 bytes is cut to 6.
        if (count == 0 || count > slotSize) count = slotSize;
        HartMessage message{};
        message.ByteCount = static_cast<uint8_t>(count < 255 ? count : 255);
        std::memcpy(message.uHartResponseData, in, size < count ? size : count);
        // The caller means to write: the bytes land whatever the last answer's
        // code was, and that code stays as it is.
        uint8_t storedCode = db->CommandResponseCodeTable[fileIdx][cmdIdx];
        message.ResponseCode = 0;
        StoreResponseLocked(*db, fileIdx, cmdIdx, message, true);
        // Done under the same guard as the store, so other holders of the mutex see only the code
        // that was there before.
        db->CommandResponseCodeTable[fileIdx][cmdIdx] = storedCode;
        return 0;
    }
    size_t recordSize = RecordSize(type, cmdIdx);
    if (recordSize == 0 || size != recordSize) return -1;
    OsMutexGuard guard(db->mutex);
    std::memcpy(RecordAddress(*db, fileIdx, type, cmdIdx), in, recordSize);
    return 0;
}

// ---- Client callbacks --------------------------------------------------------

int RegisterAllocMemFunc(int client, DbClientFunc func)
{
    int result = RegisterClientFunc("RegisterAllocMemFunc", client, &ClientCallbacks::allocMem, func);
    // Runs at once, with no lock held, so a client has its memory as soon as it registers.
    // CallAllocMemFuncs runs the stored hook again, so the hook has to cope with repeated calls.
    if (result == 0 && func != nullptr) func();
    return result;
}

int RegisterFreeMemFunc(int client, DbClientFunc func)
{
    return RegisterClientFunc("RegisterFreeMemFunc", client, &ClientCallbacks::freeMem, func);
}

int RegisterClearMemFunc(int client, DbClientFunc func)
{
    return RegisterClientFunc("RegisterClearMemFunc", client, &ClientCallbacks::clearMem, func);
}

int RegisterAddDeviceFunc(int client, DbClientMacFunc func)
{
    return RegisterClientFunc("RegisterAddDeviceFunc", client, &ClientCallbacks::addDevice, func);
}

int RegisterDeleteDeviceFunc(int client, DbClientMacFunc func)
{
    return RegisterClientFunc("RegisterDeleteDeviceFunc", client, &ClientCallbacks::deleteDevice, func);
}

int RegisterClearDeviceDataFunc(int client, DbClientMacFunc func)
{
    return RegisterClientFunc("RegisterClearDeviceDataFunc", client, &ClientCallbacks::clearDeviceData, func);
}

void CallAllocMemFuncs()
{
    for (int client = 0; client < kNumDatabaseClients; ++client) {
        DbClientFunc func = SnapshotClient(client).allocMem;
        if (func != nullptr) func();
    }
}

void CallAddDeviceFuncs(const char* mac) { CallAddDeviceFuncsUnlocked(mac); }

// ---- Statistics of a record --------------------------------------------------

int InitDeviceStatistics(int fileIdx)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || !IsValidFileIdx(fileIdx)) return -1;
    OsMutexGuard guard(db->mutex);
    InitDeviceStatisticsLocked(*db, fileIdx);
    return 0;
}

// Overwrites the time that InitDeviceStatisticsLocked took from the wall clock; seconds and
// microseconds are stored as given, without range checks.
int WriteDeviceLiveTime(int fileIdx, int64_t seconds, int64_t microseconds)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || !IsValidFileIdx(fileIdx)) return -1;
    OsMutexGuard guard(db->mutex);
    db->statistics[fileIdx].TimeDeviceLive = DbTimeval{seconds, microseconds};
    return 0;
}

int WriteDeviceDownTime(int fileIdx, int64_t seconds, int64_t microseconds)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || !IsValidFileIdx(fileIdx)) return -1;
    OsMutexGuard guard(db->mutex);
    db->statistics[fileIdx].TimeDeviceDown = DbTimeval{seconds, microseconds};
    return 0;
}

int IncrementDeviceDownCount(int fileIdx)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || !IsValidFileIdx(fileIdx)) return -1;
    OsMutexGuard guard(db->mutex);
    // The increment reads and writes the counter, so it needs the mutex to keep two reports from
    // counting as one.
    ++db->statistics[fileIdx].NumTimesDeviceDown;
    return 0;
}
