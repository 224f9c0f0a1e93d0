// Per-command data store and the stale-data rules.
#include "devicedb/cmddata.h"

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "core/os.h"
#include "devicedb/dbstore.h"

using namespace devicedb_detail;

namespace {

// The delayed-response range includes both ends: 33 and 36 belong to it, 32 and 37 do not.
// StoreResponseLocked drops such answers whole, so a wider range would keep more codes out of the
// response-code table.
constexpr uint8_t kFirstDelayedResponseCode = 33;
constexpr uint8_t kLastDelayedResponseCode = 36;
constexpr uint8_t kFreshMarkerCode = 255;  // parsers of commands 11 and 105 mark fresh answers with it
constexpr uint16_t kCmd3 = 3;
constexpr uint16_t kCmd9 = 9;
constexpr uint16_t kCmd77 = 77;

bool IsDelayedResponseCode(uint8_t code)
{
    return code >= kFirstDelayedResponseCode && code <= kLastDelayedResponseCode;
}

// Callers hold the mutex and pass valid indices. GetHartCmdSlotOffset gives 0 for a slot out of
// range, which would address slot 0 instead of failing. Slot 7, the command 3 answer, starts at
// byte 51, after the sizes 4+22+4+5+4+8+4 of slots 0 to 6.
uint8_t* SlotBytes(DeviceDatabase& db, int fileIdx, int32_t cmdIdx)
{
    return db.commandData[fileIdx].bytes + GetHartCmdSlotOffset(cmdIdx);
}

// Marks the default slots of one kind and leaves the other timestamps as they are. Any kind but
// Request picks the response slot, so the callers pass only Request or Response.
void SetMarkersOfKind(int fileIdx, CmdMarker kind)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || !IsValidFileIdx(fileIdx)) return;
    OsMutexGuard guard(db->mutex);
    for (int row = 0; row < kNumHartCommands; ++row) {
        const HartCmdDataLayout* layout = GetHartCmdDataLayoutByRow(row);
        if (layout->defaultMarker != kind) continue;
        int32_t slot = kind == CmdMarker::Request ? layout->nRequestDataIdx : layout->nResponseDataIdx;
        db->CommandTimestampTable[fileIdx][slot] = kTimestampMarker;
    }
}

void ResetCommand3(int fileIdx, bool withBatteryLife)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || !IsValidFileIdx(fileIdx)) return;
    OsMutexGuard guard(db->mutex);
    ResetCommand3DataLocked(*db, fileIdx, withBatteryLife);
}

// Runs op(db, fileIdx) on the record with the slave id; false when none.
template <typename Op>
bool WithSlaveRecord(uint8_t slaveId, Op op)
{
    // op runs while the mutex is held, so the record found by slave id is still the same one when
    // op touches it. On a false return op has not run, which is why callers preset their results,
    // such as a count of 0 or an index of -1.
    DeviceDatabase* db = Db();
    if (db == nullptr) return false;
    OsMutexGuard guard(db->mutex);
    int fileIdx = FindBySlaveIdLocked(*db, slaveId);
    if (fileIdx < 0) return false;
    op(*db, fileIdx);
    return true;
}

// Backs the marker setters and ClearCmdTimestamp. A bad index or an absent database is ignored
// without a report, as none of these functions returns a result.
void SetTimestamp(int fileIdx, int32_t cmdIdx, uint64_t value)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || !IsValidFileIdx(fileIdx) || !IsValidCmdIdx(cmdIdx)) return;
    OsMutexGuard guard(db->mutex);
    db->CommandTimestampTable[fileIdx][cmdIdx] = value;
}

// An index out of range reads as kTimestampNever and so counts as not marked.
int IsMarkerSet(int fileIdx, int32_t cmdIdx) { return ReadDeviceCmdTimestamp(fileIdx, cmdIdx) == kTimestampMarker ? 1 : 0; }

void SetPending(int fileIdx, int32_t cmdIdx, uint64_t value)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || !IsValidFileIdx(fileIdx) || !IsValidCmdIdx(cmdIdx)) return;
    OsMutexGuard guard(db->mutex);
    db->RequestPendingTable[fileIdx][cmdIdx] = value;
}

// Returns 1 even for an unsupported command or an unknown slave id, so the result does not tell
// whether a flag changed. The flag sits on the response slot, the same one
// IsRequestPendingBySlaveId reads.
int SetPendingBySlaveId(uint8_t slaveId, uint16_t command, uint64_t value)
{
    int32_t slot = GetResponseCmdIdx(command);
    if (slot == kHartCmdIdxNone) return 1;
    WithSlaveRecord(slaveId, [&](DeviceDatabase& db, int fileIdx) { db.RequestPendingTable[fileIdx][slot] = value; });
    return 1;
}

}  // namespace

namespace devicedb_detail {

// Clears one device's row in four tables; slot bytes and device-variable timestamps stay. Markers
// live in the timestamp row and are wiped with it, so SetDefaultMarkersLocked has to run after
// this, not before.
void ZeroCommandMetadataLocked(DeviceDatabase& db, int fileIdx)
{
    std::memset(db.CommandTimestampTable[fileIdx], 0, sizeof db.CommandTimestampTable[fileIdx]);
    std::memset(db.RequestPendingTable[fileIdx], 0, sizeof db.RequestPendingTable[fileIdx]);
    std::memset(db.CommandResponseCodeTable[fileIdx], 0, sizeof db.CommandResponseCodeTable[fileIdx]);
    std::memset(db.CommandDataLengthTable[fileIdx], 0, sizeof db.CommandDataLengthTable[fileIdx]);
}

// Handles both marker kinds in one pass and leaves commands of kind None alone: command 9 gets its
// marker on request slot 14, command 6 on response slot 9. The caller holds the mutex and has
// checked fileIdx.
void SetDefaultMarkersLocked(DeviceDatabase& db, int fileIdx)
{
    for (int row = 0; row < kNumHartCommands; ++row) {
        const HartCmdDataLayout* layout = GetHartCmdDataLayoutByRow(row);
        if (layout->defaultMarker == CmdMarker::Request) {
            db.CommandTimestampTable[fileIdx][layout->nRequestDataIdx] = kTimestampMarker;
        } else if (layout->defaultMarker == CmdMarker::Response) {
            db.CommandTimestampTable[fileIdx][layout->nResponseDataIdx] = kTimestampMarker;
        }
    }
}

// Zeroes the 24 bytes of the command 3 answer but not its timestamp, code or length. The slot
// lookups need no check for kHartCmdIdxNone because commands 3 and 77 are rows of the layout
// table.
void ResetCommand3DataLocked(DeviceDatabase& db, int fileIdx, bool withBatteryLife)
{
    int32_t cmd3 = GetResponseCmdIdx(kCmd3);
    std::memset(SlotBytes(db, fileIdx, cmd3), 0, GetHartCmdSlotSize(cmd3));
    if (withBatteryLife) db.status[fileIdx].fBatteryLife = 0.0f;
    // A marked slot does not age: StoreResponseLocked keeps the marker and the staleness checks
    // skip the clock for it.
    db.CommandTimestampTable[fileIdx][GetResponseCmdIdx(kCmd77)] = kTimestampMarker;
}

// The order of the checks decides what an answer may change. Code 0 replaces data, time and code;
// a code such as 5 keeps the old data but still moves the time and stores the code. False means
// only a bad index.
bool StoreResponseLocked(DeviceDatabase& db, int fileIdx, int32_t cmdIdx, const HartMessage& message,
                         bool storeLength)
{
    if (!IsValidFileIdx(fileIdx) || !IsValidCmdIdx(cmdIdx)) return false;
    // A delayed-response answer says the device is still busy: it carries no
    // data and must not make what the slot holds look fresh.
    if (IsDelayedResponseCode(message.ResponseCode)) return true;
    size_t slotSize = GetHartCmdSlotSize(cmdIdx);
    if (message.ResponseCode == 0) {
        // Bounded by both the slot and the message buffer, so neither is overrun. ByteCount plays
        // no part in how much is copied.
        std::memcpy(SlotBytes(db, fileIdx, cmdIdx), message.uHartResponseData,
                    std::min(slotSize, sizeof message.uHartResponseData));
        // Odd slots are response slots; a request slot gets no length.
        if (storeLength && cmdIdx % 2 == 1) {
            size_t length = std::min<size_t>(message.ByteCount, slotSize);
            // The length table keeps one byte, while the command 77 answer slot has 278, so longer
            // lengths are stored as 255. A ByteCount of 30 for the 22-byte command 0 answer is
            // stored as 22.
            db.CommandDataLengthTable[fileIdx][cmdIdx] = static_cast<uint8_t>(std::min<size_t>(length, 255));
        }
    }
    uint64_t& timestamp = db.CommandTimestampTable[fileIdx][cmdIdx];
    // A marker survives new answers, so the slot stays exempt from ageing until something such as
    // ClearCmdTimestamp overwrites it.
    if (timestamp != kTimestampMarker) timestamp = StoredNowMs();
    db.CommandResponseCodeTable[fileIdx][cmdIdx] = message.ResponseCode;
    return true;
}

}  // namespace devicedb_detail

// ---- Slots -------------------------------------------------------------------

size_t GetHartCmdDataLength(int32_t cmdIdx)
{
    if (!IsValidCmdIdx(cmdIdx)) return 0;
    if (cmdIdx % 2 == 1) return GetHartCmdSlotSize(cmdIdx);
    for (int row = 0; row < kNumHartCommands; ++row) {
        const HartCmdDataLayout* layout = GetHartCmdDataLayoutByRow(row);
        // A frame size below 6 means no request data, whatever the slot size: command 48 has a
        // 26-byte request slot but frame size 5 and gives 0, while command 9 with frame size 13
        // gives 9.
        if (layout->nRequestDataIdx == cmdIdx) return layout->nFrameSize >= 6 ? layout->requestSlotSize : 0;
    }
    return 0;
}

int ReadDeviceCmdData(int fileIdx, int32_t cmdIdx, uint8_t* out, size_t size)
{
    return ReadDeviceRecordByType(fileIdx, DB_RECORD_COMMAND_DATA, cmdIdx, out, size);
}

int WriteDeviceCmdDataRaw(int fileIdx, int32_t cmdIdx, const uint8_t* data, size_t size)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || data == nullptr || !IsValidFileIdx(fileIdx) || !IsValidCmdIdx(cmdIdx)) return -1;
    size_t slotSize = GetHartCmdSlotSize(cmdIdx);
    if (size == 0 || size > slotSize) return -1;
    OsMutexGuard guard(db->mutex);
    uint8_t* slot = SlotBytes(*db, fileIdx, cmdIdx);
    // Zeroing first keeps the tail of a longer earlier write from surviving: 5 bytes written to a
    // 22-byte slot leave 17 zero bytes behind them.
    std::memset(slot, 0, slotSize);
    std::memcpy(slot, data, size);
    return 0;
}

// Index checks are left to StoreResponseLocked. The result 0 also covers a delayed response that
// changed nothing, and only a storeLength of exactly 1 records the length.
int WriteDeviceDataRecord(int fileIdx, int32_t cmdIdx, const HartMessage& message, int storeLength)
{
    DeviceDatabase* db = Db();
    if (db == nullptr) return -1;
    OsMutexGuard guard(db->mutex);
    return StoreResponseLocked(*db, fileIdx, cmdIdx, message, storeLength == 1) ? 0 : -1;
}

// Changes the code alone, not data or time, so a young slot can turn stale in the check modes that
// look at the code.
int WriteDeviceCmdResponseCode(int fileIdx, uint16_t command, uint8_t code)
{
    DeviceDatabase* db = Db();
    int32_t slot = GetResponseCmdIdx(command);
    if (db == nullptr || slot == kHartCmdIdxNone || !IsValidFileIdx(fileIdx)) return -1;
    OsMutexGuard guard(db->mutex);
    db->CommandResponseCodeTable[fileIdx][slot] = code;
    return 0;
}

// The result 0 is also the success code, so it does not tell an unsupported command from a good
// answer.
int ReadDeviceCmdResponseCode(int fileIdx, uint16_t command)
{
    DeviceDatabase* db = Db();
    int32_t slot = GetResponseCmdIdx(command);
    if (db == nullptr || slot == kHartCmdIdxNone || !IsValidFileIdx(fileIdx)) return 0;
    OsMutexGuard guard(db->mutex);
    return db->CommandResponseCodeTable[fileIdx][slot];
}

size_t ReturnDataSizeByHartCmd(int fileIdx, int32_t cmdIdx)
{
    DeviceDatabase* db = Db();
    size_t slotSize = GetHartCmdSlotSize(cmdIdx);
    if (db == nullptr || !IsValidFileIdx(fileIdx) || !IsValidCmdIdx(cmdIdx)) return slotSize;
    OsMutexGuard guard(db->mutex);
    size_t length = db->CommandDataLengthTable[fileIdx][cmdIdx];
    // A stored length of 0, as after the metadata was zeroed, falls back to the slot size, and so
    // does one larger than the slot.
    return length >= 1 && length <= slotSize ? length : slotSize;
}

uint64_t ReadDeviceCmdTimestamp(int fileIdx, int32_t cmdIdx)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || !IsValidFileIdx(fileIdx) || !IsValidCmdIdx(cmdIdx)) return kTimestampNever;
    OsMutexGuard guard(db->mutex);
    return db->CommandTimestampTable[fileIdx][cmdIdx];
}

void ReverseBytesIfNeeded(uint8_t* bytes, size_t n, int flag)
{
    if (flag == 1 || bytes == nullptr) return;
    std::reverse(bytes, bytes + n);
}

int GetHartCmdDataBySlaveId(int keepOrder, uint8_t slaveId, uint16_t command, uint8_t* out, size_t size)
{
    int32_t slot = GetResponseCmdIdx(command);
    size_t slotSize = GetHartCmdSlotSize(slot);
    // The buffer must hold the full slot because the whole slot is copied, whatever length was
    // stored with the answer.
    if (out == nullptr || slot == kHartCmdIdxNone || size < slotSize) return 0;
    bool found = WithSlaveRecord(slaveId, [&](DeviceDatabase& db, int fileIdx) {
        std::memcpy(out, SlotBytes(db, fileIdx, slot), slotSize);
    });
    if (!found) return 0;
    // Bytes are turned in the caller's copy, not in the stored slot, so repeated reads agree. The
    // command 0 slot has 22 bytes and the last one touched here is byte 20.
    if (command == 0) {
        ReverseBytesIfNeeded(out + 9, 3, 0);  // device id
        // With keepOrder 0 the bytes 0x12 0x34 become 0x34 0x12; with 1 they stay as stored.
        for (size_t offset : {1, 14, 17, 19}) ReverseBytesIfNeeded(out + offset, 2, keepOrder);
    }
    return 1;
}

int GetStoredCmd9SlotCount(uint8_t slaveId)
{
    int count = 0;
    int32_t slot = GetRequestCmdIdx(kCmd9);
    WithSlaveRecord(slaveId, [&](DeviceDatabase& db, int fileIdx) { count = SlotBytes(db, fileIdx, slot)[8]; });
    return count;
}

int SetStoredCmd9Request(const uint8_t (&request)[kNumCmd9RequestBytes], uint8_t slaveId)
{
    DeviceDatabase* db = Db();
    if (db == nullptr) return -1;
    OsMutexGuard guard(db->mutex);
    int fileIdx = FindBySlaveIdLocked(*db, slaveId);
    if (fileIdx < 0) return -1;
    if (WriteDeviceRecordByType(fileIdx, DB_RECORD_COMMAND_DATA, GetRequestCmdIdx(kCmd9), request, sizeof request) != 0) {
        return -1;
    }
    // Reached only once the new request is written. The stored answer belongs to the previous
    // request, so its time is cleared, and a marker on that slot goes with it.
    db->CommandTimestampTable[fileIdx][GetResponseCmdIdx(kCmd9)] = kTimestampNever;
    return 0;
}

// ---- Markers and timestamps --------------------------------------------------

void SetCmdMarker(int fileIdx, int32_t cmdIdx) { SetTimestamp(fileIdx, cmdIdx, kTimestampMarker); }
void SetCmdMarkerNoCheck(int fileIdx, int32_t cmdIdx) { SetTimestamp(fileIdx, cmdIdx, kTimestampMarker); }
void ClearCmdTimestamp(int fileIdx, int32_t cmdIdx) { SetTimestamp(fileIdx, cmdIdx, kTimestampNever); }
// Request and response variants run the same test; the index passed in decides which slot is read.
int IsRequestMarkerSet(int fileIdx, int32_t cmdIdx) { return IsMarkerSet(fileIdx, cmdIdx); }
int IsResponseMarkerSet(int fileIdx, int32_t cmdIdx) { return IsMarkerSet(fileIdx, cmdIdx); }

int IsRequestMarkerSetBySlaveId(uint8_t slaveId, uint16_t command)
{
    int32_t slot = GetRequestCmdIdx(command);
    if (slot == kHartCmdIdxNone) return 0;
    int set = 0;
    WithSlaveRecord(slaveId, [&](DeviceDatabase& db, int fileIdx) {
        set = db.CommandTimestampTable[fileIdx][slot] == kTimestampMarker ? 1 : 0;
    });
    return set;
}

void SetDefaultRequestMarkers(int fileIdx) { SetMarkersOfKind(fileIdx, CmdMarker::Request); }
void SetDefaultResponseMarkers(int fileIdx) { SetMarkersOfKind(fileIdx, CmdMarker::Response); }
void ResetDeviceCommand3Data(int fileIdx) { ResetCommand3(fileIdx, true); }
void ResetSubDeviceCommand3Data(int fileIdx) { ResetCommand3(fileIdx, false); }

int WriteDeviceVariableTimestamp(int fileIdx, int variable)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || !IsValidFileIdx(fileIdx) || variable < 0 || variable >= kNumDeviceVariables) return -1;
    // Taken before the lock, so a wait for the mutex does not push the stamp later.
    uint64_t now = StoredNowMs();
    OsMutexGuard guard(db->mutex);
    db->DeviceVariableTimestampTable[fileIdx][variable] = now;
    return 0;
}

uint64_t ReadDeviceVariableTimestamp(int fileIdx, int variable)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || !IsValidFileIdx(fileIdx) || variable < 0 || variable >= kNumDeviceVariables) return 0;
    OsMutexGuard guard(db->mutex);
    return db->DeviceVariableTimestampTable[fileIdx][variable];
}

// ---- Staleness ---------------------------------------------------------------

int IsDeviceDataStaleByDeviceIndex(int fileIdx, uint16_t command, int mode)
{
    // The support check comes before the database check: an unsupported command counts as fresh
    // even without a database, while a supported one on a bad record index counts as stale.
    int32_t slot = GetResponseCmdIdx(command);
    if (slot == kHartCmdIdxNone) return 0;
    DeviceDatabase* db = Db();
    if (db == nullptr || !IsValidFileIdx(fileIdx)) return 1;
    uint64_t now = NowMs();
    uint64_t timeout = GetStaleDataTimeoutMs();
    uint8_t code;
    uint64_t timestamp;
    {
        // Code and time are copied under one lock so that they belong together; the log calls
        // below then run without the mutex.
        OsMutexGuard guard(db->mutex);
        code = db->CommandResponseCodeTable[fileIdx][slot];
        timestamp = db->CommandTimestampTable[fileIdx][slot];
    }
    // Tested before the marker, so a marked slot with stored code 5 is stale in the two modes that
    // look at codes. Code 255 fails STALE_CHECK_ANY_CODE but passes the other two modes.
    if (code != 0 && mode != STALE_CHECK_TIME_ONLY && !(mode == STALE_CHECK_ACCEPT_255 && code == kFreshMarkerCode)) {
        fnLog(0, "\nDevice data stale due to non-success response code\n");
        return 1;
    }
    if (timestamp == kTimestampMarker) return 0;
    // A slot never stored holds nothing to serve, however young the clock is.
    if (timestamp == kTimestampNever) return 1;
    uint64_t deadline = timestamp + timeout;
    // The deadline itself counts as stale: a timestamp of 1000000 and a timeout of 300000 make the
    // slot fresh at 1299999 and stale at 1300000.
    if (now >= deadline) {
        fnLog(0, "\nDevice data stale due to timeout. Time: %llu Timeout: %llu\n", static_cast<unsigned long long>(now),
              static_cast<unsigned long long>(deadline));
        return 1;
    }
    return 0;
}

int IsDeviceDataStaleBySlaveId(uint8_t slaveId, uint16_t command, int mode)
{
    int fileIdx = -1;
    WithSlaveRecord(slaveId, [&](DeviceDatabase&, int idx) { fileIdx = idx; });
    if (fileIdx < 0) return 0;
    // The lookup has released the mutex by now, and the check takes it again itself.
    return IsDeviceDataStaleByDeviceIndex(fileIdx, command, mode);
}

int IsDeviceDataStale(int fileIdx, int32_t cmdIdx)
{
    uint64_t now = NowMs();
    uint64_t timestamp = ReadDeviceCmdTimestamp(fileIdx, cmdIdx);
    if (timestamp == kTimestampMarker) return 0;
    if (timestamp == kTimestampNever) return 1;
    // Only the timeout is divided, so 300000 makes the slot due 100000 ms after its timestamp. The
    // stored response code is not consulted here.
    return now >= timestamp + GetStaleDataTimeoutMs() / 3 ? 1 : 0;
}

// ---- Pending flags -----------------------------------------------------------

int SetRequestPendingBySlaveId(uint8_t slaveId, uint16_t command) { return SetPendingBySlaveId(slaveId, command, 1); }
int ClearRequestPendingBySlaveId(uint8_t slaveId, uint16_t command) { return SetPendingBySlaveId(slaveId, command, 0); }

int IsRequestPendingBySlaveId(uint8_t slaveId, uint16_t command)
{
    DeviceDatabase* db = Db();
    int32_t slot = GetResponseCmdIdx(command);
    if (db == nullptr || slot == kHartCmdIdxNone || slaveId == 0) return 0;
    OsMutexGuard guard(db->mutex);
    // Record 0 is skipped. The first record in use with this slave id decides, even when its flag
    // is clear; the search does not go on to later records.
    for (int i = 1; i < kDatabaseCapacity; ++i) {
        const DeviceDefinitionRecord& def = db->definitions[i];
        if (IsRecordInUse(def) && def.nSlaveID == slaveId) return db->RequestPendingTable[i][slot] == 1 ? 1 : 0;
    }
    return 0;
}

void SetRequestPending(int fileIdx, int32_t cmdIdx) { SetPending(fileIdx, cmdIdx, 1); }
void ClearRequestPending(int fileIdx, int32_t cmdIdx) { SetPending(fileIdx, cmdIdx, 0); }

int IsRequestPending(int fileIdx, int32_t cmdIdx)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || !IsValidFileIdx(fileIdx) || !IsValidCmdIdx(cmdIdx)) return 0;
    OsMutexGuard guard(db->mutex);
    return db->RequestPendingTable[fileIdx][cmdIdx] == 1 ? 1 : 0;
}
