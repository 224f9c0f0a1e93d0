/*
 * Mirrors the device database into the record file that the web interface reads, and loads that
 * file back at start-up. InitWbmBinaryDeviceFile allocates the image, the change list and the
 * rewrite flags, then restores; until it has run, or after the data is freed, a pass returns at
 * once. In a pass, each record is built from the database, encoded and compared with the image;
 * differing fields go into the image and their spans into the list, and the writer then sends
 * those image bytes to the file. Because the image changes before the file does, a failed write
 * sets a rewrite flag that forces the whole record out later.
 */
#include "weblink/device_file.h"

#include <unistd.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/bytes.h"
#include "core/log.h"
#include "core/os.h"
#include "devicedb/cmddata.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "hartcmd/hart_cmd_index.h"
#include "modbus/modbus_automap_order.h"

namespace {

constexpr uint8_t kStatusDisconnected = 1;
constexpr uint8_t kStatusHandshaking = 2;
// Command 3 answer: loop current, then unit and value of PV, SV, TV, QV.
constexpr size_t kCmd3LoopCurrent = 0;
// Each variable takes five bytes, a unit code followed by a big-endian float. QV has its unit at
// 19 and its value at 20..23, which gives the length of 24.
constexpr size_t kCmd3Units[kNumDeviceVariables] = {4, 9, 14, 19};
constexpr size_t kCmd3Length = 24;
// Characters of a MAC text that must be '-' in a record worth restoring.
constexpr size_t kMacDashes[] = {2, 5, 8, 11, 14, 17, 20};
// Restore treats a record with a larger index as corrupt.
constexpr uint16_t kMaxSubDeviceIndex = 254;

// Fields compared in a pass, in this order; 3, 4 and 8 are handled apart.
constexpr int kComparedFields[] = {0,  1,  2,  5,  6,  7,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                   22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39};
// Zeroed in the image when the connection state changes to anything but disconnected.
constexpr int kRestartedFields[] = {WBM_BATTERY_LIFE, WBM_LOOP_CURRENT, WBM_PV, WBM_SV, WBM_TV, WBM_QV};

// The range test relies on PV, SV, TV and QV having consecutive field numbers, 16 to 19. A float
// field missing here would be compared byte by byte.
constexpr bool IsFloatField(int field)
{
    return field == WBM_BATTERY_LIFE || field == WBM_LOOP_CURRENT || (field >= WBM_PV && field <= WBM_QV);
}

// The three arrays are allocated and released together, so a null pointer tells a pass that there
// is nothing to work on. The list lasts for one pass, while a rewrite flag stays set until
// UpdateRecord takes it up.
struct DeviceFileState {
    std::unique_ptr<WbmRecordBytes[]> image;        // by database index; 0 unused
    std::unique_ptr<WbmFieldChange[]> changes;
    std::unique_ptr<bool[]> rewrite;                // a listed field of the record was not written
    size_t count = 0;
};

DeviceFileState m_state;
// Guards m_state. UpdateWbmBinaryDeviceFile holds it around both halves of a pass, so the
// functions called from there must not take it again.
OsMutex m_updateMutex = PTHREAD_MUTEX_INITIALIZER;
// Atomic because it is set without the mutex while a pass may be running. Nothing here clears it.
std::atomic<uint32_t> m_shutdown{0};
WbmDeviceFileLinks m_links{};

// ---- Encoding ---------------------------------------------------------------

uint8_t* At(uint8_t* record, int field) { return record + WbmFieldTable[field].offset; }
const uint8_t* At(const uint8_t* record, int field) { return record + WbmFieldTable[field].offset; }

// Copies at most size - 1 characters and writes no terminator, so the field must already be zero.
// The 9-byte time stamp, for example, takes the eight characters of 12:34:56 and relies on a zero
// ninth byte.
void PutText(uint8_t* record, int field, const char* text)
{
    const size_t size = WbmFieldTable[field].size;
    const size_t n = strnlen(text, size - 1);
    std::memcpy(At(record, field), text, n);
}

// Copies the whole field, so out needs room for the field's full size, not just for the text.
// Overwriting the last byte ends a text that fills its field.
void GetText(const uint8_t* record, int field, char* out)
{
    const size_t size = WbmFieldTable[field].size;
    std::memcpy(out, At(record, field), size);
    out[size - 1] = '\0';
}

void PutFloat(uint8_t* record, int field, float v) { PutU32LE(At(record, field), std::bit_cast<uint32_t>(v)); }
float GetFloat(const uint8_t* record, int field) { return std::bit_cast<float>(GetU32LE(At(record, field))); }
void PutU8(uint8_t* record, int field, uint8_t v) { *At(record, field) = v; }
uint8_t GetU8(const uint8_t* record, int field) { return *At(record, field); }

// ---- Database to record -------------------------------------------------------

float Cmd3Float(const uint8_t* cmd3, size_t position) { return GetFloatBE(cmd3 + position); }

void LogAlarm(const char* text)
{
    if (m_links.logAlarm != nullptr)
        m_links.logAlarm(text);
    else
        fnLog(2, "%s", text);
}

int RunRefresh()
{
    if (m_links.runRefresh != nullptr) return m_links.runRefresh();
    const char* const argv[] = {kWbmRefreshProgram, kWbmRefreshArgument, nullptr};
    return OsRunCommand(argv);
}

void AddChange(int fileIdx, int field)
{
    // The list holds the worst case of a full pass; the check keeps it so.
    if (m_state.count >= kWbmChangeListSize) {
        // The image already holds the new value, so a later comparison would find no difference.
        // The flag makes the next pass list the record whole instead.
        m_state.rewrite[fileIdx] = true;
        return;
    }
    m_state.changes[m_state.count++] = {fileIdx, static_cast<uint32_t>(WbmFieldTable[field].offset),
                                        WbmFieldTable[field].size};
}

void ClearChangeList()
{
    // Resetting all 11205 entries puts an index of -1 behind the last one in use, which serves as
    // the end marker.
    for (size_t i = 0; i < kWbmChangeListSize; ++i) m_state.changes[i] = {-1, 0, 0};
    m_state.count = 0;
}

bool FieldDiffers(const uint8_t* a, const uint8_t* b, int field)
{
    // Compared by value, so +0 and -0 count as equal and so do two NaNs with different bits.
    if (IsFloatField(field)) return FloatValuesDiffer(GetFloat(a, field), GetFloat(b, field)) != 0;
    // Fields 0 to 3 are texts. The comparison stops at the terminator, so leftover bytes behind it
    // do not count as a change; 34 bytes hold the longest text field, which has 33.
    if (field <= WBM_TIME_STAMP) {
        char ta[34];
        char tb[34];
        GetText(a, field, ta);
        GetText(b, field, tb);
        return std::strcmp(ta, tb) != 0;
    }
    return std::memcmp(At(a, field), At(b, field), WbmFieldTable[field].size) != 0;
}

void CopyField(uint8_t* to, const uint8_t* from, int field)
{
    std::memcpy(At(to, field), At(from, field), WbmFieldTable[field].size);
}

// One record: compare with the image, copy what changed, list it once per
// field. 1 changed.
int UpdateRecord(int fileIdx)
{
    WbmDeviceRecord fresh{};
    BuildWbmDeviceRecord(fileIdx, &fresh);
    WbmRecordBytes bytes{};
    EncodeWbmDeviceRecord(fresh, bytes.data());
    uint8_t* image = m_state.image[fileIdx].data();
    // Must be asked before the copy loop below, because it compares the MAC in the image with the
    // one in the database and the loop makes them equal. It is also 1 for a device that is new at
    // this index, whose image is still empty.
    const bool deleted = IsWbmRecordMarkedDeleted(fileIdx) == 1;
    // A record some of whose fields did not reach the file is written whole.
    const bool forced = m_state.rewrite[fileIdx];
    // Cleared before the attempt; if the write fails again, the writer sets it again.
    m_state.rewrite[fileIdx] = false;
    if (!forced) {
        // An empty MAC that matches the image is an unused index. A failed database read ends here
        // too, since the build then returns an all-zero record and the deletion check returns 0,
        // so the last written data stays.
        if (fresh.macAddress[0] == '\0' && !deleted) return 0;
        // A device that is not connected and whose state is already in the image is left alone, so
        // its record keeps the last written values.
        if (IsDeviceConnected(fileIdx) != 1 && !deleted && fresh.connectedStatus == GetU8(image, WBM_CONNECTED_STATUS))
            return 0;
    }
    // One bit per field; the 40 field numbers fit in 64 bits. It keeps a field that both the loop
    // and the state change below touch from being listed twice.
    uint64_t listed = 0;
    auto list = [&](int field) {
        if ((listed & (uint64_t{1} << field)) != 0) return;
        listed |= uint64_t{1} << field;
        AddChange(fileIdx, field);
    };
    for (int field : kComparedFields) {
        if (!forced && !FieldDiffers(bytes.data(), image, field)) continue;
        // The list carries only a position and a size, and the writer fetches the bytes from the
        // image later. Whatever the image holds at the end of the pass is therefore what reaches
        // the file.
        CopyField(image, bytes.data(), field);
        list(field);
    }
    // The state is outside the compared fields because a change has side effects on other fields.
    // It comes after the loop so that the values cleared here replace those the loop has just
    // copied.
    if (fresh.connectedStatus != GetU8(image, WBM_CONNECTED_STATUS)) {
        PutU8(image, WBM_CONNECTED_STATUS, fresh.connectedStatus);
        list(WBM_CONNECTED_STATUS);
        if (fresh.connectedStatus == kStatusDisconnected) {
            PutU32LE(At(image, WBM_FAST_PIPE_ON), 0);
            list(WBM_FAST_PIPE_ON);
        } else {
            // Values come back zero for one pass; the next writes the real ones.
            for (int field : kRestartedFields) {
                // If the loop already listed this field, the entry stands and now writes zero. The
                // zero in the image differs from a nonzero reading, so the next pass that gets
                // beyond the early returns lists the real value.
                PutU32LE(At(image, field), 0);
                list(field);
            }
        }
    } else if (forced) {
        // The loop does not cover these two fields, so a forced record with an unchanged state has
        // to list them here to be written whole.
        list(WBM_CONNECTED_STATUS);
        list(WBM_DEVICE_LATENCY);
    }
    // A return of 1 makes the caller add a new time stamp to the record.
    return listed != 0 ? 1 : 0;
}

// Flags the record of each listed change, so that the next pass writes it whole. The index check
// skips end markers and keeps the access inside the array.
void MarkUnwritten(size_t from)
{
    for (size_t i = from; i < m_state.count; ++i) {
        const int32_t idx = m_state.changes[i].fileIndex;
        if (idx >= 1 && idx <= kWbmNumRecords) m_state.rewrite[idx] = true;
    }
}

void LogRestored(int fileIdx, const DeviceDefinitionRecord& d)
{
    fnLog(1, "\nWBM Device data START\n");
    // Printed with the file's coding, 0 for connected and 1 otherwise. Restore logs before it sets
    // the connection state, so this is the state from before the restore.
    fnLog(1, "Connected Status %d\n", IsDeviceConnected(fileIdx) == 1 ? 0 : 1);
    fnLog(1, "Address[0][1][2][3][4] 0x%x 0x%x 0x%x 0x%x 0x%x\n", d.Address[0], d.Address[1], d.Address[2],
          d.Address[3], d.Address[4]);
    fnLog(1, "nExpandedDeviceTypeCode %d\n", d.nExpandedDeviceTypeCode);
    fnLog(1, "DeviceID[0][1][2] 0x%x 0x%x 0x%x\n", d.DeviceID & 0xFF, (d.DeviceID >> 8) & 0xFF,
          (d.DeviceID >> 16) & 0xFF);
    fnLog(1, "eDeviceType %d\n", d.eDeviceType);
    fnLog(1, "MAC %s\n", d.MACaddress);
    char tag[kLongTagTextSize];
    // The tag is stored at its full length without a terminator, so it needs this copy before it
    // can be printed as text.
    std::memcpy(tag, d.DeviceLongTag, kLongTagSize);
    tag[kLongTagSize] = '\0';
    fnLog(1, "DeviceLongTag %s\n", tag);
    fnLog(1, "nSlaveID %d\n", d.nSlaveID);
    fnLog(1, "nIOCardNumber %d\n", d.nIOCardNumber);
    fnLog(1, "nChannelNumber %d\n", d.nChannelNumber);
    fnLog(1, "nNumOfParents %u\n", d.nNumOfParents);
    fnLog(1, "nNumOfJoins %u\n", d.nNumOfJoins);
    fnLog(1, "nNumOfSubDevices %u\n", d.nNumOfSubDevices);
    fnLog(1, "nNumSubDevicesLastJoin %u\n", d.nNumSubDevicesLastJoin);
    fnLog(1, "nSubDeviceIndex %d\n", d.nSubDeviceIndex);
    fnLog(1, "nPollingAddress %d\n", d.nPollingAddress);
    fnLog(1, "\nWBM Device data END\n");
}

// Checks only the shape of the MAC text, not its digits. A six-group text such as
// 00-11-22-33-44-55 fails because position 17 holds no dash.
bool IsRestorable(const WbmDeviceRecord& r)
{
    for (size_t i : kMacDashes)
        if (r.macAddress[i] != '-') return false;
    return r.subDeviceIndex <= kMaxSubDeviceIndex;
}

// May change the id in d, so it has to run before the definition is written. Records are restored
// in index order: if two of them hold id 7, the first keeps it and the second gets the next
// available id.
void ReserveRestoredSlaveId(DeviceDefinitionRecord* d, uint8_t slaveId)
{
    if (slaveId == kAccessPointSlaveId) {
        ReserveSlaveId(0);
        return;
    }
    // Ids without a slot in the map (0, 250..253, 255) are never free.
    if (slaveId >= 1 && slaveId <= kMaxSlaveId && IsSlaveIdAvailable(slaveId) == 1 && ReserveSlaveId(slaveId) == 0)
        return;
    int next = 0;
    // With no id available, d keeps the one from the file without a reservation.
    if (ReserveAvailableSlaveId(&next) != 0) return;
    d->nSlaveID = static_cast<uint8_t>(next);
    fnLog(2, "Could not reserve Slave Id held in file. Reserved next available SlaveId %d\n", next);
}

// ---- The record, field by field ------------------------------------------------------

// Every field of a record beside its member, one list for the writer and the reader.
template <typename Record, typename Visit>
void ForEachRecordField(Record& r, Visit&& visit)
{
    // The type of the member selects the PutField or GetField overload, so its width must match
    // the field's size in WbmFieldTable. A field left out here would be written as zero and read
    // back as zero.
    visit(WBM_MAC_ADDRESS, r.macAddress);
    visit(WBM_MAC_ADDRESS_COLON, r.macAddressColon);
    visit(WBM_DEVICE_LONG_TAG, r.deviceLongTag);
    visit(WBM_TIME_STAMP, r.timeStamp);
    visit(WBM_CONNECTED_STATUS, r.connectedStatus);
    visit(WBM_SLAVE_ID, r.slaveId);
    visit(WBM_BATTERY_LIFE, r.batteryLife);
    visit(WBM_NUMBER_OF_PARENTS, r.numberOfParents);
    visit(WBM_DEVICE_LATENCY, r.deviceLatency);
    visit(WBM_NUMBER_OF_JOINS, r.numberOfJoins);
    visit(WBM_ADAPTOR_FLAG, r.adaptorFlag);
    visit(WBM_SUB_DEVICE_FLAG, r.subDeviceFlag);
    visit(WBM_DEVICE_ID, r.deviceId);
    visit(WBM_IO_CARD_NUMBER, r.ioCardNumber);
    visit(WBM_CHANNEL_NUMBER, r.channelNumber);
    visit(WBM_NUMBER_OF_SUB_DEVICES, r.numberOfSubDevices);
    visit(WBM_PV, r.pv);
    visit(WBM_SV, r.sv);
    visit(WBM_TV, r.tv);
    visit(WBM_QV, r.qv);
    visit(WBM_SV_UNIT_CODE, r.svUnitCode);
    visit(WBM_TV_UNIT_CODE, r.tvUnitCode);
    visit(WBM_QV_UNIT_CODE, r.qvUnitCode);
    visit(WBM_PV_UNIT_CODE, r.pvUnitCode);
    visit(WBM_BURST_MODE_CONTROL_CODE, r.burstModeControlCode);
    visit(WBM_UPDATE_PERIOD, r.updatePeriod);
    visit(WBM_POLLING_ADDRESS, r.pollingAddress);
    visit(WBM_FLAG_FD_EVENT, r.flagFDEvent);
    visit(WBM_SUB_DEVICE_DR_DEAD_STATUS, r.subDeviceDrDeadStatus);
    visit(WBM_DISCONNECTED_FLAG, r.disconnectedFlag);
    visit(WBM_EXPANDED_DEVICE_TYPE_CODE, r.expandedDeviceTypeCode);
    visit(WBM_SUB_DEVICE_INDEX, r.subDeviceIndex);
    visit(WBM_FILE_INDEX, r.fileIndex);
    visit(WBM_LOOP_CURRENT, r.loopCurrent);
    visit(WBM_ROUTING_STATUS, r.routingStatus);
    visit(WBM_ALLOCATED_PK_PERIOD, r.allocatedPkPeriod);
    visit(WBM_MOTE_LATENCY, r.moteLatency);
    visit(WBM_NUM_SUB_DEVICES_LAST_JOIN, r.numSubDevicesLastJoin);
    visit(WBM_FAST_PIPE_ON, r.fastPipeOn);
    visit(WBM_BURST_COMMANDS, r.burstCommands);
}

void PutField(uint8_t* out, int field, const char* text) { PutText(out, field, text); }
void PutField(uint8_t* out, int field, uint8_t v) { PutU8(out, field, v); }
void PutField(uint8_t* out, int field, uint16_t v) { PutU16LE(At(out, field), v); }
void PutField(uint8_t* out, int field, uint32_t v) { PutU32LE(At(out, field), v); }
void PutField(uint8_t* out, int field, float v) { PutFloat(out, field, v); }
void PutField(uint8_t* out, int field, uint64_t v)
{
    // Low word first, which keeps all eight bytes in little-endian order.
    PutU32LE(At(out, field), static_cast<uint32_t>(v));
    PutU32LE(At(out, field) + 4, static_cast<uint32_t>(v >> 32));
}
// Taking the array by reference fixes its length at four, matching the 16-byte field.
void PutField(uint8_t* out, int field, const uint32_t (&v)[4])
{
    for (int i = 0; i < 4; ++i) PutU32LE(At(out, field) + 4 * i, v[i]);
}

template <size_t N>
void GetField(const uint8_t* in, int field, char (&text)[N]) { GetText(in, field, text); }
void GetField(const uint8_t* in, int field, uint8_t& v) { v = GetU8(in, field); }
void GetField(const uint8_t* in, int field, uint16_t& v) { v = GetU16LE(At(in, field)); }
void GetField(const uint8_t* in, int field, uint32_t& v) { v = GetU32LE(At(in, field)); }
void GetField(const uint8_t* in, int field, float& v) { v = GetFloat(in, field); }
void GetField(const uint8_t* in, int field, uint64_t& v)
{
    // The high word is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    v = GetU32LE(At(in, field)) | static_cast<uint64_t>(GetU32LE(At(in, field) + 4)) << 32;
}
void GetField(const uint8_t* in, int field, uint32_t (&v)[4])
{
    for (int i = 0; i < 4; ++i) v[i] = GetU32LE(At(in, field) + 4 * i);
}

}  // namespace

void EncodeWbmDeviceRecord(const WbmDeviceRecord& r, uint8_t out[kWbmRecordSize])
{
    // Clears the padding and supplies the terminators that PutText leaves out.
    std::memset(out, 0, kWbmRecordSize);
    ForEachRecordField(r, [out](int field, const auto& value) { PutField(out, field, value); });
}

void DecodeWbmDeviceRecord(const uint8_t in[kWbmRecordSize], WbmDeviceRecord* r)
{
    *r = WbmDeviceRecord{};
    ForEachRecordField(*r, [in](int field, auto& value) { GetField(in, field, value); });
}

// ---- Lifecycle ----------------------------------------------------------------------

int InitWbmBinaryDeviceFile()
{
    int result = 0;
    {
        OsMutexGuard hold(m_updateMutex);
        // One extra element lets the database index 1..249 be used directly. The image starts as
        // zeros and is not filled from the file, so a restored device differs from it by its MAC
        // and gets past the early returns of the first pass.
        m_state.image = std::make_unique<WbmRecordBytes[]>(kWbmNumRecords + 1);
        m_state.changes = std::make_unique<WbmFieldChange[]>(kWbmChangeListSize);
        m_state.rewrite = std::make_unique<bool[]>(kWbmNumRecords + 1);
        ClearChangeList();
    }
    FILE* file = OsFopen(kDeviceInfoFile, "rb+");
    if (file == nullptr) {
        fnLog(1, "\nWBM Binary file does not exist\n");
        // This mode truncates, so it is used only after opening the existing file has failed.
        file = OsFopen(kDeviceInfoFile, "wb+");
        if (file == nullptr) {
            result = -1;
        } else {
            // Writes all 53784 bytes at once, so every record position exists before single fields
            // are written. The buffer is static to keep it off the stack.
            static const uint8_t kZeros[kWbmRecordSize * kWbmNumRecords] = {};
            if (fwrite(kZeros, 1, sizeof kZeros, file) != sizeof kZeros || fflush(file) != 0) result = -1;
        }
        fnLog(1, "\nWBM Binary file Created\n");
    }
    if (file != nullptr) fclose(file);
    (void)CreateDeviceFileSemaphore();
    (void)ReadWBMBinaryFile();
    // Reports only the creation of the file. The semaphore and restore results are dropped, so a
    // corrupt file does not fail the start-up.
    return result;
}

int FreeWbmBinaryDeviceData()
{
    OsMutexGuard hold(m_updateMutex);
    // With the arrays gone, a later pass or CopyWbmChangeList sees the null pointer and returns
    // without doing anything.
    m_state.image.reset();
    m_state.changes.reset();
    m_state.rewrite.reset();
    m_state.count = 0;
    return 0;
}

void SetWbmShutdownFlag() { m_shutdown.store(1); }

// ---- Restore ------------------------------------------------------------------------

int ReadWBMBinaryFile()
{
    fnLog(1, "\nRead WBM Binary file\n");
    int semId = kNoSemaphoreId;
    // Without the lock nothing is restored, since the web interface could be using the file.
    if (LockSemaphoreFileTimed(kDeviceFileLockFile, kSemaphoreProjectId, &semId, kWbmLockTimeoutMs) != 0) {
        fnLog(2, "Failed To Acquire Semaphore %s %d\n", __FILE__, __LINE__);
        return -1;
    }
    int result = 0;
    if (FILE* file = OsFopen(kDeviceInfoFile, "rb")) {
        for (int idx = 1; idx <= kWbmNumRecords; ++idx) {
            uint8_t record[kWbmRecordSize];
            // A short file ends the restore with -1, but the devices already read stay in the
            // database.
            if (fread(record, 1, sizeof record, file) != sizeof record) {
                result = -1;
                break;
            }
            // The record starts with the MAC text, so a zero first byte marks an unused index.
            if (record[0] == 0) continue;
            fnLog(1, "\nWBM device present in binary file\n");
            // One bad record ends the loop: those before it remain restored and those after it are
            // not read.
            if (RestoreWbmDeviceRecord(idx, record) != 0) {
                result = -1;
                LogAlarm(kWbmCorruptionAlarm);
                break;
            }
        }
        fclose(file);
        // Also called after an early stop, because some devices may have been restored by then.
        NotifyAutoModbusMappingChange("ReadWBMBinaryFile");
    } else {
        result = -1;
    }
    if (UnlockSemaphoreFile(&semId) != 0) fnLog(2, "Failed to Release Semaphore %s %d\n", __FILE__, __LINE__);
    return result;
}

int RestoreWbmDeviceRecord(int fileIdx, const uint8_t bytes[kWbmRecordSize])
{
    WbmDeviceRecord r;
    DecodeWbmDeviceRecord(bytes, &r);
    if (r.adaptorFlag != 0)
        fnLog(1, "\nWBM Mote\n");
    else if (r.subDeviceFlag != 0)
        fnLog(1, "\nWBM Sub Device\n");
    DeviceDefinitionRecord d{};
    DeviceStatusRecord status{};
    DeviceStatisticsRecord statistics{};
    // The current records are read first and then partly overwritten, so members the file does not
    // supply, such as the update period, keep their database values. Nothing is written until all
    // checks have passed, so a rejected record leaves the database as it was.
    if (ReadDeviceDefinition(fileIdx, &d) != 0 || ReadDeviceStatus(fileIdx, &status) != 0 ||
        ReadDeviceRecordByType(fileIdx, DB_RECORD_STATISTICS, HART_CMD_IDX_NONE, &statistics) != 0)
        return -1;
    if (!IsRestorable(r)) return -1;

    OsStrncpy(d.MACaddress, sizeof d.MACaddress, r.macAddress);
    // The processing, handshake and burst states start again from zero, since they described a
    // session that has ended.
    d.nProcessingState = 0;
    d.nHandshakingStep = 0;
    d.nBurstingState = 0;
    d.nBurstMessage = 0;
    d.nExpandedDeviceTypeCode = r.expandedDeviceTypeCode;
    // Only the low 24 bits come from the file. With 0xAB000000 in the database and 0x123456 in the
    // file, the result is 0xAB123456.
    d.DeviceID = (d.DeviceID & 0xFF000000u) | (r.deviceId & 0x00FFFFFFu);
    // The unique address in the database's stored order: type low, high, id low, mid, high.
    const uint8_t* type = At(bytes, WBM_EXPANDED_DEVICE_TYPE_CODE);
    const uint8_t* id = At(bytes, WBM_DEVICE_ID);
    // The file is little-endian, so its bytes already have the needed order: type 0x2606 and id
    // 0x123456 give 06 26 56 34 12.
    d.Address[0] = type[0];
    d.Address[1] = type[1];
    d.Address[2] = id[0];
    d.Address[3] = id[1];
    d.Address[4] = id[2];
    std::memcpy(d.DeviceLongTag, r.deviceLongTag, kLongTagSize);
    d.nSlaveID = r.slaveId;
    d.nIOCardNumber = r.ioCardNumber;
    d.nChannelNumber = r.channelNumber;
    d.nNumOfParents = r.numberOfParents;
    d.nNumOfJoins = r.numberOfJoins;
    d.nNumOfSubDevices = r.numberOfSubDevices;
    d.nSubDeviceIndex = r.subDeviceIndex;
    d.nNumSubDevicesLastJoin = r.numSubDevicesLastJoin;
    if (r.adaptorFlag != 0) {
        // The file counts the device itself among its sub-devices.
        d.eDeviceType = DEVICE_TYPE_WIHART;
        // Undoes the 1 that BuildWbmDeviceRecord adds: three sub-devices are stored as 4 and come
        // back as 3. A stored zero stays zero instead of wrapping round.
        if (d.nNumOfSubDevices > 0) --d.nNumOfSubDevices;
        if (d.nNumSubDevicesLastJoin > 0) --d.nNumSubDevicesLastJoin;
    } else {
        d.eDeviceType = r.subDeviceFlag != 0 ? DEVICE_TYPE_SUB_DEVICE : DEVICE_TYPE_WIHART_ALT;
    }
    d.nPollingAddress = r.pollingAddress;
    d.nRoutingStatus = r.routingStatus;
    d.nPipeStatus = 0;
    status.fBatteryLife = r.batteryLife;
    status.u8DeviceFileByte1 = r.flagFDEvent;
    status.u8DeviceFileByte2 = r.subDeviceDrDeadStatus;
    statistics.latency = static_cast<double>(r.deviceLatency);

    ReserveRestoredSlaveId(&d, r.slaveId);
    LogRestored(fileIdx, d);
    WriteDeviceRecordByType(fileIdx, DB_RECORD_DEFINITION, HART_CMD_IDX_NONE, d);
    WriteDeviceRecordByType(fileIdx, DB_RECORD_STATUS, HART_CMD_IDX_NONE, status);
    WriteDeviceRecordByType(fileIdx, DB_RECORD_STATISTICS, HART_CMD_IDX_NONE, statistics);
    SetDeviceConnectionStatus(fileIdx, 1);
    return 0;
}

// ---- A pass -------------------------------------------------------------------------

int BuildWbmDeviceRecord(int fileIdx, WbmDeviceRecord* out)
{
    *out = WbmDeviceRecord{};
    DeviceDefinitionRecord d{};
    DeviceStatusRecord status{};
    // Returns 0 even when a read fails; the caller can tell by the empty MAC in the zeroed record.
    if (ReadDeviceDefinition(fileIdx, &d) != 0 || ReadDeviceStatus(fileIdx, &status) != 0) return 0;
    uint8_t cmd3[256] = {};
    const size_t slot = GetHartCmdSlotSize(HART_IDX_CMD0003_RSP);
    // The slot must cover the 24 bytes decoded below and fit the buffer. Otherwise the buffer
    // stays zero, and so do the loop current, units and values.
    if (slot >= kCmd3Length && slot <= sizeof cmd3) ReadDeviceCmdData(fileIdx, HART_IDX_CMD0003_RSP, cmd3, sizeof cmd3);

    OsStrlcpy(out->macAddress, sizeof out->macAddress, d.MACaddress);
    fnConvertDashMacToColon(out->macAddress, out->macAddressColon);
    std::memcpy(out->deviceLongTag, d.DeviceLongTag, kLongTagSize);
    out->deviceLongTag[kLongTagSize] = '\0';
    uint8_t connected = static_cast<uint8_t>(status.DisconnectedStatus);
    // The database has no separate handshaking state here, so it is derived: not disconnected, but
    // the handshake step has not passed DEVICE_INIT_CMD_105. The shutdown check follows so that it
    // overrides both results.
    if (status.DisconnectedStatus == 0 && d.nHandshakingStep <= DEVICE_INIT_CMD_105) connected = kStatusHandshaking;
    if (m_shutdown.load() != 0) connected = kStatusDisconnected;
    out->connectedStatus = connected;
    out->slaveId = d.nSlaveID;
    out->batteryLife = status.fBatteryLife;
    out->numberOfParents = d.nNumOfParents;
    out->numberOfJoins = d.nNumOfJoins;
    const bool adaptor = d.eDeviceType == DEVICE_TYPE_WIHART;
    out->adaptorFlag = adaptor ? 1 : 0;
    out->subDeviceFlag = d.eDeviceType == DEVICE_TYPE_SUB_DEVICE ? 1 : 0;
    out->deviceId = d.DeviceID;
    out->ioCardNumber = d.nIOCardNumber;
    out->channelNumber = d.nChannelNumber;
    // An adaptor counts itself here, and the restore takes the 1 off again.
    out->numberOfSubDevices = static_cast<uint16_t>(d.nNumOfSubDevices + (adaptor ? 1 : 0));
    out->loopCurrent = Cmd3Float(cmd3, kCmd3LoopCurrent);
    out->pvUnitCode = cmd3[kCmd3Units[0]];
    out->pv = Cmd3Float(cmd3, kCmd3Units[0] + 1);
    out->svUnitCode = cmd3[kCmd3Units[1]];
    out->sv = Cmd3Float(cmd3, kCmd3Units[1] + 1);
    out->tvUnitCode = cmd3[kCmd3Units[2]];
    out->tv = Cmd3Float(cmd3, kCmd3Units[2] + 1);
    out->qvUnitCode = cmd3[kCmd3Units[3]];
    out->qv = Cmd3Float(cmd3, kCmd3Units[3] + 1);
    out->burstModeControlCode = d.nCmd3Bursting == 1 ? 1 : 0;
    out->updatePeriod = d.nCmd3UpdatePeriod;
    out->pollingAddress = d.nPollingAddress;
    out->flagFDEvent = status.u8DeviceFileByte1;
    out->subDeviceDrDeadStatus = status.u8DeviceFileByte2;
    // Taken straight from the database, so unlike connectedStatus it does not become 1 just
    // because the service shuts down.
    out->disconnectedFlag = status.DisconnectedStatus == 1 ? 1 : 0;
    out->expandedDeviceTypeCode = d.nExpandedDeviceTypeCode;
    out->subDeviceIndex = d.nSubDeviceIndex;
    // Indices end at 249, so they fit in one byte.
    out->fileIndex = static_cast<uint8_t>(fileIdx);
    out->routingStatus = d.nRoutingStatus;
    out->allocatedPkPeriod = d.nAllocatedPacketPeriod;
    out->moteLatency = d.nLatency;
    out->numSubDevicesLastJoin = d.nNumSubDevicesLastJoin + (adaptor ? 1 : 0);
    // A device shown disconnected has no pipe, also while the service shuts down.
    out->fastPipeOn = d.nPipeStatus > 1 && connected != kStatusDisconnected ? 1 : 0;
    for (int i = 0; i < 4; ++i) out->burstCommands[i] = d.BurstCommand[i];
    return 0;
}

// Compares MAC texts only, so the result is 1 for a removed device, for a different one at the
// same index and for one not yet in the image. It is 0 when the image is missing, the index is out
// of range or the database read fails.
int IsWbmRecordMarkedDeleted(int fileIdx)
{
    if (!m_state.image || fileIdx < 1 || fileIdx > kWbmNumRecords) return 0;
    DeviceDefinitionRecord d{};
    if (ReadDeviceDefinition(fileIdx, &d) != 0) return 0;
    char imageMac[kMacTextSize];
    GetText(m_state.image[fileIdx].data(), WBM_MAC_ADDRESS, imageMac);
    char dbMac[kMacTextSize];
    OsStrlcpy(dbMac, sizeof dbMac, d.MACaddress);
    if (std::strcmp(imageMac, dbMac) == 0) return 0;
    DebugLog(6, "Device at FileIdx %d is marked deleted", fileIdx);
    DebugLog(6, "pCurrentDeviceData->macAddress = %s", imageMac);
    DebugLog(6, "sDevDefinitionData.MACaddress  = %s", dbMac);
    return 1;
}

int FloatValuesDiffer(float a, float b)
{
    // A plain comparison calls NaN different from itself, which would list an unchanged NaN
    // reading again in every pass.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0 : 1;
    return a != b ? 1 : 0;
}

int UpdateBinaryDeviceData()
{
    if (!m_state.changes) return 0;
    ClearChangeList();
    for (int idx = 1; idx <= kWbmNumRecords; ++idx) {
        if (UpdateRecord(idx) != 1) continue;
        char stamp[9] = {};
        fnGetFormattedCurrentTime(stamp, sizeof stamp, "%H:%M:%S");
        uint8_t* image = m_state.image[idx].data();
        // PutText adds no terminator, so the old stamp is cleared first. The stamp is set only on
        // records that changed and is not compared, so the passing of time alone causes no writes.
        std::memset(At(image, WBM_TIME_STAMP), 0, WbmFieldTable[WBM_TIME_STAMP].size);
        PutText(image, WBM_TIME_STAMP, stamp);
        AddChange(idx, WBM_TIME_STAMP);
    }
    if (m_shutdown.load() != 0) RunRefresh();
    return 0;
}

int WriteBinaryDeviceDataFile()
{
    // With an empty list neither the semaphore nor the file is touched.
    if (!m_state.changes || m_state.count == 0) return 0;
    int semId = kNoSemaphoreId;
    if (LockSemaphoreFileTimed(kDeviceFileLockFile, kSemaphoreProjectId, &semId, kWbmLockTimeoutMs) != 0) {
        fnLog(2, "Failed To Acquire Semaphore %s %d\n", __FILE__, __LINE__);
        // The image is already ahead of the file, so each listed record has to be forced in the
        // next pass.
        MarkUnwritten(0);
        return -1;
    }
    int result = 0;
    FILE* file = OsFopen(kDeviceInfoFile, "rb+");
    if (file == nullptr) {
        MarkUnwritten(0);
        result = -1;
    } else {
        for (size_t i = 0; i < m_state.count; ++i) {
            const WbmFieldChange& c = m_state.changes[i];
            // Index 3 with PV at offset 124 gives 2 x 216 + 124 = 556.
            const long at = static_cast<long>((c.fileIndex - 1) * static_cast<long>(kWbmRecordSize) + c.offset);
            const uint8_t* bytes = m_state.image[c.fileIndex].data() + c.offset;
            // Flushing after each field makes a write error show up at the field that caused it,
            // so only that record is flagged and the remaining changes are still tried.
            if (fseek(file, at, SEEK_SET) != 0 || fwrite(bytes, 1, c.size, file) != c.size || fflush(file) != 0) {
                clearerr(file);
                m_state.rewrite[c.fileIndex] = true;
                result = -1;
            }
        }
        // One sync for the pass, still under the lock: the web interface sees
        // the same file, without a disk flush per field.
        if (fsync(fileno(file)) != 0) {
            // An error here cannot be tied to one field, so every record in the list is flagged.
            // The same holds for a failed close.
            MarkUnwritten(0);
            result = -1;
        }
        if (fclose(file) != 0) {
            MarkUnwritten(0);
            result = -1;
        }
    }
    if (UnlockSemaphoreFile(&semId) != 0) fnLog(2, "Failed to Release Semaphore %s %d\n", __FILE__, __LINE__);
    return result;
}

void UpdateWbmBinaryDeviceFile()
{
    // Held through the write as well, including a wait of up to three seconds for the semaphore,
    // so that the image and the list cannot change between comparing and writing.
    OsMutexGuard hold(m_updateMutex);
    UpdateBinaryDeviceData();
    WriteBinaryDeviceDataFile();
}

size_t CopyWbmChangeList(WbmFieldChange* out, size_t capacity)
{
    OsMutexGuard hold(m_updateMutex);
    if (!m_state.changes) return 0;
    size_t n = 0;
    // Stops at the capacity without reporting that entries were left out, and does not copy the
    // end marker. The list remains readable until the next pass clears it.
    for (; n < m_state.count && n < capacity; ++n) out[n] = m_state.changes[n];
    return n;
}

void SetWbmDeviceFileLinks(const WbmDeviceFileLinks& links) { m_links = links; }
