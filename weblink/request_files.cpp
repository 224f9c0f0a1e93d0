/*
 * Carries out two requests the web interface leaves as files: devices to delete and new Modbus
 * slave ids. Each request takes the device-file lock, reads its file and removes it, so a refused
 * request is not tried again. A slave-id list is parsed, counted and compared with the database
 * before the first write, so a refused list changes no record.
 */
#include "weblink/request_files.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/os.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "weblink/device_file.h"
#include "wihart/lnm_client.h"

namespace {

constexpr int kDebugSectionRequestFiles = 2;
constexpr uint8_t kMaxModbusSlaveId = 253;

bool IsEmptyAddress(const uint8_t (&address)[kUniqueAddressSize])
{
    for (uint8_t b : address)
        if (b != 0) return false;
    return true;
}

// One deletion record's MAC, or none when it names no device this file may
// delete: empty or malformed text, or the access point (record 0 carries the
// gateway's own answers).
bool DeletableMac(const uint8_t* record, char (&mac)[kMacTextSize])
{
    // Byte 0 of the 26-byte record is left out and the other 25 go into mac. The forced NUL ends
    // text that fills the field without an end of its own.
    std::memcpy(mac, record + 1, kDeviceToDeleteRecordSize - 1);
    mac[kMacTextSize - 1] = '\0';
    if (IsManagerMacText(mac) != 1) return false;
    DeviceDefinitionRecord ap{};
    // When the access point's record cannot be read there is nothing to compare with, and the MAC
    // counts as deletable.
    return ReadDeviceDefinition(kAccessPointFileIdx, &ap) != 0 || std::strncmp(ap.MACaddress, mac, kMacTextSize) != 0;
}

// The last of the checks: the list against the database. The reason is logged.
bool IsSlaveIdListValid(const uint8_t* ids, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        DeviceDefinitionRecord d{};
        const bool readable = ReadDeviceDefinition(static_cast<int>(i), &d) == 0;
        // Index 0, an unreadable record and an all-zero address can take no id, so only 0 passes
        // there. The other listed entries need 1 to 253: with entry 2 empty, 0-12-0-7 passes and
        // 0-12-5-7 does not.
        if (i == 0 || !readable || IsEmptyAddress(d.Address)) {
            if (ids[i] != 0) {
                fnLog(2, "\nUnable to modify slave IDs, modified slave ID provided for unmodifiable database entry\n");
                return false;
            }
            continue;
        }
        if (ids[i] < 1 || ids[i] > kMaxModbusSlaveId) {
            fnLog(2, "\nUnable to modify slave IDs, modified slave ID is invalid\n");
            return false;
        }
        for (size_t j = 0; j < count; ++j) {
            // ids[i] is at least 1 here, so the zeros of unused entries never count as duplicates.
            if (j != i && ids[j] == ids[i]) {
                fnLog(2, "\nUnable to modify slave IDs, duplicate slave IDs detected\n");
                return false;
            }
        }
    }
    return true;
}

void ApplySlaveIds(const uint8_t* ids, size_t count)
{
    uint8_t oldIds[kMaxModifiedSlaveIds] = {};
    uint8_t newIds[kMaxModifiedSlaveIds] = {};
    for (size_t i = 1; i < count; ++i) {
        // A skipped entry keeps 0 in both oldIds and newIds.
        if (ids[i] == 0) continue;
        // The old id must be read before the write below replaces it.
        oldIds[i] = ReadSlaveIdByIndex(static_cast<int>(i));
        newIds[i] = ids[i];
        WriteDeviceDefinitionField(static_cast<int>(i), 14, ids[i]);
    }
    // The reservations follow, so a device joining later never gets an id in use.
    MoveSlaveIdReservations(oldIds, newIds, count);
}

}  // namespace

int ParseModifiedSlaveIds(const char* text, size_t length, uint8_t* ids, size_t* count)
{
    if (text == nullptr || ids == nullptr || count == nullptr) return -1;
    size_t n = 0;
    size_t i = 0;
    while (i < length) {
        const char c = text[i];
        // A run of dashes is one joint: "0-12--7" gives 0, 12 and 7. An entry without an id
        // therefore needs a written 0, as an empty place would shift the later ids down by one
        // index.
        if (c == '-') {
            ++i;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            for (; i < length; ++i)
                if (!std::isspace(static_cast<unsigned char>(text[i]))) return -1;
            break;
        }
        if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
        unsigned value = 0;
        for (; i < length && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            // Tested after each digit, so value reaches 2559 at most and a long run of digits
            // cannot overflow it.
            if (value > 255) return -1;
        }
        // The only limit on n, so the caller's ids must have room for kMaxModifiedSlaveIds
        // entries.
        if (n >= kMaxModifiedSlaveIds) {
            fnLog(2, "\nUnable to modify slave IDs, too many slave IDs received\n");
            return -1;
        }
        ids[n++] = static_cast<uint8_t>(value);
    }
    *count = n;
    return 0;
}

int RemoveDeletedDevicesFromDatabase()
{
    DebugLog(kDebugSectionRequestFiles, "Function = %s, Line = %d", "RemoveDeletedDevicesFromDatabase", __LINE__);
    SemaphoreFileLock lock(kDeviceFileLockFile, kWbmLockTimeoutMs);
    if (!lock.locked()) {
        fnLog(2, "Failed To Acquire Semaphore %s %d\n", __FILE__, __LINE__);
        return -1;
    }
    FILE* file = OsFopen(kDevicesToDeleteFile, "rb+");
    if (file == nullptr) return -1;
    int result = -1;
    for (;;) {
        uint8_t record[kDeviceToDeleteRecordSize];
        // A short read is the loop's only way out, so the normal end of the file comes through
        // here too.
        if (fread(record, 1, sizeof record, file) != sizeof record) {
            fnLog(2, "Unable to read device to delete structure out of file");
            break;
        }
        char mac[kMacTextSize];
        if (!DeletableMac(record, mac)) {
            fnLog(2, "\nSkipping a device to delete that names no deletable device\n");
            continue;
        }
        fnLog(1, "\nCalling ClearDeviceFromDatabaseByMacID for MAC %s\n", mac);
        DebugLog(kDebugSectionRequestFiles, "Calling ClearDeviceFromDatabaseByMacID with Mac = %s", mac);
        ClearDeviceFromDatabaseByMacID(mac);
        // One applied record is enough for success; a file with no record or only skipped ones
        // leaves result at -1.
        result = 0;
    }
    fclose(file);
    std::remove(kDevicesToDeleteFile);
    DebugLog(kDebugSectionRequestFiles, "Function = %s, Line = %d", "RemoveDeletedDevicesFromDatabase", __LINE__);
    return result;
}

int ProcessModifiedSlaveIds()
{
    SemaphoreFileLock lock(kDeviceFileLockFile, kWbmLockTimeoutMs);
    if (!lock.locked()) {
        fnLog(2, "\nFailed To Acquire Semaphore %s %d\n", __FILE__, __LINE__);
        return 0;
    }
    FILE* file = OsFopen(kModifiedSlaveIdsFile, "rb+");
    if (file == nullptr) return 0;
    char buffer[kModifiedSlaveIdsBufferSize] = {};
    // One byte more than fits tells an oversize file from one that fills the buffer.
    const size_t length = fread(buffer, 1, sizeof buffer, file);
    fclose(file);
    std::remove(kModifiedSlaveIdsFile);

    uint8_t ids[kMaxModifiedSlaveIds] = {};
    size_t count = 0;
    if (length >= sizeof buffer) {
        fnLog(2, "\nUnable to modify slave IDs, the file is too large\n");
        return -1;
    }
    if (ParseModifiedSlaveIds(buffer, length, ids, &count) != 0) {
        fnLog(2, "\nUnable to modify slave IDs, the list is not a list of slave IDs\n");
        return -1;
    }
    int nonZero = 0;
    for (size_t i = 0; i < count; ++i)
        if (ids[i] != 0) ++nonZero;
    // Index 0 takes no id, hence the minus 1: with 4 devices counted the list needs 3 nonzero ids,
    // such as 0-5-6-7. A list that misses a device is refused here.
    if (nonZero != GetTotalDeviceCount() - 1) {
        fnLog(2, "\nUnable to modify slave IDs, modified slave ID count does not match total device count\n");
        return -1;
    }
    if (!IsSlaveIdListValid(ids, count)) return -1;
    fnLog(1, "\nSlave IDs Successfully Modified\n");
    ApplySlaveIds(ids, count);
    return 0;
}
