// Device lookups, slave ids, record creation, connection state and counts.
#include "devicedb/lookup.h"

#include <array>
#include <cctype>
#include <cstring>
#include <string_view>

#include "core/log.h"
#include "core/os.h"
#include "devicedb/cmddata.h"
#include "devicedb/dbstore.h"

using namespace devicedb_detail;

namespace {

// Polling addresses are compared by their low six bits, so 0x41 and 0x01 name the same address.
constexpr uint8_t kPollingAddressMask = 0x3F;
constexpr uint8_t kAddressMask = 0x3F;  // clears the master and burst-mode bits
constexpr uint16_t kCmd7 = 7;

// Guards SlaveIdMap and m_accessPointReserved. Record creation takes it while holding the database
// mutex, so code holding this one must not go on to take the database mutex, or two threads could
// block each other.
OsMutex m_slaveIdMutex;
// Indexed by slave id, nonzero meaning taken. The 250 entries cover ids 0..249, so an id has to be
// range-checked before it is used as an index; 254, the access point's id, has no slot.
std::array<uint32_t, kDatabaseCapacity> SlaveIdMap{};
bool m_accessPointReserved = false;  // DeviceCount holds the access point's reservation

bool IsConnected(const DeviceDefinitionRecord&, const DeviceStatusRecord& status)
{
    return status.DisconnectedStatus == 0;
}

bool IsWiHartType(uint32_t type) { return type == DEVICE_TYPE_WIHART || type == DEVICE_TYPE_WIHART_ALT; }

// Takes an address in wire order, where the two masked bits sit in byte 0. C0 00 00 00 00
// therefore counts as zero too.
bool IsAllZeroAddress(const uint8_t* wire)
{
    return (wire[0] & kAddressMask) == 0 && wire[1] == 0 && wire[2] == 0 && wire[3] == 0 && wire[4] == 0;
}

// Returns a view into the caller's buffer, so it lasts no longer than that buffer; for a record's
// tag that means while the database mutex is held.
std::string_view Trimmed(const char* text, size_t maxLength)
{
    // A 32-character tag fills its field with no terminator inside it, hence the bounded length.
    // The casts to unsigned char below matter because isspace is undefined for negative char
    // values.
    std::string_view view(text, strnlen(text, maxLength));
    while (!view.empty() && std::isspace(static_cast<unsigned char>(view.front()))) view.remove_prefix(1);
    while (!view.empty() && std::isspace(static_cast<unsigned char>(view.back()))) view.remove_suffix(1);
    return view;
}

std::string_view RecordTag(const DeviceDefinitionRecord& def) { return Trimmed(def.DeviceLongTag, kLongTagSize); }

// Copies a fixed-width field that may lack a terminator and terminates the result, cutting it to
// size - 1 characters. The size must be at least 1, since size - 1 would wrap at 0; the callers
// reject 0 first.
void CopyText(char* out, size_t size, const char* text, size_t maxLength)
{
    size_t length = strnlen(text, maxLength);
    if (length >= size) length = size - 1;
    std::memcpy(out, text, length);
    out[length] = '\0';
}

// Scans records in use under the database mutex: the first index for which
// match(def, status, index) holds, or -1.
template <typename Match>
int FindFirst(Match match)
{
    // A missing database gives the same -1 as no match, so callers cannot tell the two apart. The
    // references handed to match point at live records and must not outlive the call.
    DeviceDatabase* db = Db();
    if (db == nullptr) return -1;
    OsMutexGuard guard(db->mutex);
    for (int i = 0; i < kDatabaseCapacity; ++i) {
        const DeviceDefinitionRecord& def = db->definitions[i];
        if (IsRecordInUse(def) && match(def, db->status[i], i)) return i;
    }
    return -1;
}

// Same scan as FindFirst, but it goes through the whole table and tallies the matches. The count
// is a snapshot and may be out of date once the mutex is released.
template <typename Match>
int CountRecords(Match match)
{
    DeviceDatabase* db = Db();
    if (db == nullptr) return 0;
    OsMutexGuard guard(db->mutex);
    int count = 0;
    for (int i = 0; i < kDatabaseCapacity; ++i) {
        const DeviceDefinitionRecord& def = db->definitions[i];
        if (IsRecordInUse(def) && match(def, db->status[i], i)) ++count;
    }
    return count;
}

// Turns a scan result into the usual pair of outputs: the index, or -1, goes to the caller and the
// return value is 0 or -1. fileIdx must not be null here.
int Found(int index, int* fileIdx)
{
    *fileIdx = index;
    return index >= 0 ? 0 : -1;
}

// Expects the database mutex held. The wire-order key is converted once to stored order and then
// compared with each record in use. Null and all-zero keys are refused, otherwise a record whose
// address is not yet known would match.
int FindByStoredAddressLocked(const DeviceDatabase& db, const uint8_t* wireAddress)
{
    if (wireAddress == nullptr || IsAllZeroAddress(wireAddress)) return -1;
    uint8_t stored[kUniqueAddressSize];
    ConvertAddressToWireOrder(wireAddress, stored);
    for (int i = 0; i < kDatabaseCapacity; ++i) {
        const DeviceDefinitionRecord& def = db.definitions[i];
        if (IsRecordInUse(def) && IsStoredAddressMatch(def.Address, stored)) return i;
    }
    return -1;
}

// Takes the database mutex itself, so the slave-id functions call it after letting go of their own
// mutex; that keeps the order database mutex first, slave-id mutex second.
void AdjustDeviceCount(int delta)
{
    DeviceDatabase* db = Db();
    if (db == nullptr) return;
    OsMutexGuard guard(db->mutex);
    db->DeviceCount = static_cast<uint32_t>(static_cast<int>(db->DeviceCount) + delta);
}

// The lowest free id 1..249, or -1; with the slave-id mutex held.
int LowestFreeSlaveIdLocked()
{
    // The scan starts at 1 because slot 0 is held for the access point from the reset on. With 1,
    // 2 and 4 taken the result is 3.
    for (int id = 1; id <= kMaxSlaveId; ++id) {
        if (SlaveIdMap[id] == 0) return id;
    }
    return -1;
}

// Sets the flag when the live line has to be switched on but does not clear it, so the caller
// starts it at false and acts on it after releasing the mutex.
void ConnectRecordLocked(DeviceDatabase& db, int fileIdx, bool* liveLineOn)
{
    if (UpdateDeviceConnectionStatusLocked(db, fileIdx, 0)) *liveLineOn = true;
}

}  // namespace

namespace devicedb_detail {

// Expects the database mutex held. Id 0 is refused because a record created when no id was free
// carries 0, and a search for 0 would pick such a record.
int FindBySlaveIdLocked(const DeviceDatabase& db, uint8_t slaveId)
{
    if (slaveId == 0) return -1;
    for (int i = 0; i < kDatabaseCapacity; ++i) {
        const DeviceDefinitionRecord& def = db.definitions[i];
        if (IsRecordInUse(def) && def.nSlaveID == slaveId) return i;
    }
    return -1;
}

// Must succeed before any other slave-id function runs, as the reset already locks the mutex
// created here. A nonzero code from the mutex set-up is passed on and the map is left as it was.
int InitSlaveIdMap()
{
    int rc = OsMutexInitRecursive(&m_slaveIdMutex);
    if (rc != 0) return rc;
    ResetSlaveIdMap();
    return 0;
}

void DestroySlaveIdMap() { OsMutexDestroy(&m_slaveIdMutex); }

// Frees each device id and marks slot 0 taken, so that the search for a free id cannot hand it
// out. DeviceCount is not touched, so a caller that resets the ids has to bring the count in line
// itself.
void ResetSlaveIdMap()
{
    OsMutexGuard guard(m_slaveIdMutex);
    SlaveIdMap.fill(0);
    SlaveIdMap[0] = 1;
    m_accessPointReserved = false;
}

// Expects the database mutex held and a valid index. Either direction sends the record back to the
// first handshaking step and makes it non-operational. Returns true for a connect of anything but
// record 0; the caller then calls SwitchDeviceLiveLineOn once the mutex is released.
bool UpdateDeviceConnectionStatusLocked(DeviceDatabase& db, int fileIdx, uint32_t status)
{
    DeviceDefinitionRecord& def = db.definitions[fileIdx];
    def.nProcessingState = 0;
    def.nHandshakingStep = DEVICE_INIT_CMD_0;
    ZeroCommandMetadataLocked(db, fileIdx);
    bool connect = status == 0;
    if (connect) {
        // Only a connect restarts the burst reading and the command 3 data. A disconnect leaves
        // those fields as they are until the device comes back.
        def.nBurstingState = 0;
        def.nBurstMessage = 0;
        SetDefaultMarkersLocked(db, fileIdx);
        // The last argument separates devices and the access point (true) from sub-devices
        // (false), matching what the two record-creating functions pass. A record of any other
        // type keeps its command 3 data.
        if (def.eDeviceType == DEVICE_TYPE_ACCESS_POINT || IsWiHartType(def.eDeviceType)) {
            ResetCommand3DataLocked(db, fileIdx, true);
        } else if (def.eDeviceType == DEVICE_TYPE_SUB_DEVICE) {
            ResetCommand3DataLocked(db, fileIdx, false);
        }
    }
    def.nPipeStatus = 0;
    db.status[fileIdx].DisconnectedStatus = status;
    return connect && fileIdx != kAccessPointFileIdx;
}

}  // namespace devicedb_detail

// ---- Addresses ---------------------------------------------------------------

void ConvertAddressToWireOrder(const uint8_t* in, uint8_t* out)
{
    // The copy lets in and out be the same buffer. The byte swap is its own inverse, so one
    // function serves both directions: stored 34 12 01 02 03 becomes wire 12 34 03 02 01, and
    // converting that again gives the stored form back.
    uint8_t copy[kUniqueAddressSize];
    std::memcpy(copy, in, sizeof copy);
    out[0] = copy[1];
    out[1] = copy[0];
    out[2] = copy[4];
    out[3] = copy[3];
    out[4] = copy[2];
}

// Both arguments are in stored order, where the type's high byte is byte 1, so the mask applies
// there. 0xA6 and 0x26 in that byte are equal, since 0xA6 & 0x3F is 0x26. Null on either side is
// no match.
int IsStoredAddressMatch(const uint8_t* stored, const uint8_t* storedKey)
{
    if (stored == nullptr || storedKey == nullptr) return 0;
    return stored[0] == storedKey[0] && (stored[1] & kAddressMask) == (storedKey[1] & kAddressMask) &&
                   stored[2] == storedKey[2] && stored[3] == storedKey[3] && stored[4] == storedKey[4]
               ? 1
               : 0;
}

// Wire-order counterpart of IsStoredAddressMatch: the masked byte is byte 0. Mixing the two orders
// would mask the wrong byte and compare unrelated ones.
int IsUniqueAddressMatch(const uint8_t* wire, const uint8_t* wireKey)
{
    if (wire == nullptr || wireKey == nullptr) return 0;
    return (wire[0] & kAddressMask) == (wireKey[0] & kAddressMask) && std::memcmp(wire + 1, wireKey + 1, 4) == 0 ? 1
                                                                                                                : 0;
}

// ---- By MAC and mote id ------------------------------------------------------

int GetFileIndexByMac(const char* mac, int* fileIdx)
{
    // The lowest matching index wins. Sub-devices carry their adapter's MAC and may sit below it,
    // so the result can be a sub-device; use GetMoteFileIndexByMac when the device itself is
    // wanted.
    if (fileIdx == nullptr) return -1;
    return Found(FindFirst([&](const DeviceDefinitionRecord& def, const DeviceStatusRecord&, int) {
                     return IsMacMatch(def, mac);
                 }),
                 fileIdx);
}

// Sub-device index 0 selects the device itself, because device records carry 0 in that field.
int GetFileIndexByMacAndSubDeviceIndex(const char* mac, uint16_t subDeviceIndex, int* fileIdx)
{
    if (fileIdx == nullptr) return -1;
    return Found(FindFirst([&](const DeviceDefinitionRecord& def, const DeviceStatusRecord&, int) {
                     return IsMacMatch(def, mac) && def.nSubDeviceIndex == subDeviceIndex;
                 }),
                 fileIdx);
}

// The address is expected in stored order, unlike the wire-order lookups further down. It is
// converted to wire order just for the zero test; the comparison uses the stored form.
int GetFileIndexByMacAndUniqueId(const char* mac, const uint8_t* storedAddress, int* fileIdx)
{
    if (fileIdx == nullptr) return -1;
    *fileIdx = -1;
    if (storedAddress == nullptr) return -1;
    uint8_t wire[kUniqueAddressSize];
    ConvertAddressToWireOrder(storedAddress, wire);
    if (IsAllZeroAddress(wire)) return -1;
    return Found(FindFirst([&](const DeviceDefinitionRecord& def, const DeviceStatusRecord&, int) {
                     return IsMacMatch(def, mac) && IsStoredAddressMatch(def.Address, storedAddress);
                 }),
                 fileIdx);
}

// Same lookup with the first two arguments exchanged; the address is in stored order here as well.
int GetFileIndexByUniqueIdAndMac(const uint8_t* storedAddress, const char* mac, int* fileIdx)
{
    return GetFileIndexByMacAndUniqueId(mac, storedAddress, fileIdx);
}

// Passes over disconnected records, so a live record at a higher index is found even when an old
// one with the same MAC comes first. Type 8 is not matched.
int GetConnectedMoteFileIndexByMac(const char* mac, int* fileIdx)
{
    if (fileIdx == nullptr) return -1;
    return Found(FindFirst([&](const DeviceDefinitionRecord& def, const DeviceStatusRecord& status, int) {
                     return IsMacMatch(def, mac) && def.eDeviceType == DEVICE_TYPE_WIHART && IsConnected(def, status);
                 }),
                 fileIdx);
}

int GetFileIndexByMoteId(uint32_t moteId, int* fileIdx)
{
    if (fileIdx == nullptr) return -1;
    // Mote id 0 stands for no mote, so it is refused before the scan and cannot match a record
    // that has none set. Sub-devices share their adapter's mote id, so for other ids the lowest
    // index may be a sub-device.
    if (moteId == 0) return Found(-1, fileIdx);
    return Found(FindFirst([&](const DeviceDefinitionRecord& def, const DeviceStatusRecord&, int) {
                     return def.nMoteId == moteId;
                 }),
                 fileIdx);
}

// Returns 1 for found and 0 for not found, the reverse sense of the lookups that return 0 or -1.
// Sub-devices of the same MAC are skipped by type.
int GetMoteFileIndexByMac(const char* mac, int* fileIdx)
{
    if (fileIdx == nullptr) return 0;
    int index = FindFirst([&](const DeviceDefinitionRecord& def, const DeviceStatusRecord&, int) {
        return IsMacMatch(def, mac) && def.eDeviceType == DEVICE_TYPE_WIHART;
    });
    *fileIdx = index;
    return index >= 0 ? 1 : 0;
}

// Connection state does not matter here: a disconnected device still counts. Sub-devices and type
// 8 do not.
int IsMoteInDatabaseByMac(const char* mac)
{
    return FindFirst([&](const DeviceDefinitionRecord& def, const DeviceStatusRecord&, int) {
               return IsMacMatch(def, mac) &&
                      (def.eDeviceType == DEVICE_TYPE_WIHART || def.eDeviceType == DEVICE_TYPE_ACCESS_POINT);
           }) >= 0
               ? 1
               : 0;
}

int IsMoteIdInDatabase(uint32_t moteId)
{
    int index = -1;
    return GetFileIndexByMoteId(moteId, &index) == 0 ? 1 : 0;
}

// Copies the text out under the mutex, cut to size - 1 characters if the buffer is short. On -1
// the buffer is left untouched.
int ReadMacByMoteId(uint32_t moteId, char* mac, size_t size)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || mac == nullptr || size == 0 || moteId == 0) return -1;
    OsMutexGuard guard(db->mutex);
    for (const DeviceDefinitionRecord& def : db->definitions) {
        if (IsRecordInUse(def) && def.nMoteId == moteId) {
            CopyText(mac, size, def.MACaddress, kMacTextSize);
            return 0;
        }
    }
    return -1;
}

// Collects the device and its sub-devices in index order and stops at capacity without reporting
// that more exist. When nothing is found, which includes a capacity of 0, the result is -1 and
// count keeps its old value.
int GetFileIndicesByMac(const char* mac, int* fileIdx, size_t capacity, int* count)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || fileIdx == nullptr || count == nullptr) return -1;
    OsMutexGuard guard(db->mutex);
    size_t found = 0;
    for (int i = 0; i < kDatabaseCapacity && found < capacity; ++i) {
        if (IsMacMatch(db->definitions[i], mac)) fileIdx[found++] = i;
    }
    if (found == 0) return -1;
    *count = static_cast<int>(found);
    return 0;
}

int ReadLongTagByMac(const char* mac, char* longTag, size_t size)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || mac == nullptr || mac[0] == '\0' || longTag == nullptr || size == 0) return -1;
    size_t macLength = std::strlen(mac);
    // A text longer than the field cannot equal any stored MAC, and this bound keeps the memcmp
    // below inside the record.
    if (macLength > kMacTextSize) return -1;
    OsMutexGuard guard(db->mutex);
    for (const DeviceDefinitionRecord& def : db->definitions) {
        if (!IsRecordInUse(def)) continue;
        // The stored MAC may fill its field without a terminator, so lengths are compared first
        // and then the bytes. The match is exact, including letter case.
        if (strnlen(def.MACaddress, kMacTextSize) == macLength && std::memcmp(def.MACaddress, mac, macLength) == 0) {
            // The tag is copied as stored, padding blanks included; only the lookups by tag trim
            // it.
            CopyText(longTag, size, def.DeviceLongTag, kLongTagSize);
            return 0;
        }
    }
    return -1;
}

// ---- By address and polling address ------------------------------------------

int ReadDeviceIndexByAddressField(const uint8_t* wireAddress, int* fileIdx)
{
    DeviceDatabase* db = Db();
    if (fileIdx == nullptr) return -1;
    *fileIdx = -1;
    if (db == nullptr) return -1;
    OsMutexGuard guard(db->mutex);
    return Found(FindByStoredAddressLocked(*db, wireAddress), fileIdx);
}

// 0 can mean no database, an unknown address or a record that got no id; no device is reachable
// under it in any of these cases.
uint8_t ReadSlaveIdByAddress(const uint8_t* wireAddress)
{
    DeviceDatabase* db = Db();
    if (db == nullptr) return 0;
    OsMutexGuard guard(db->mutex);
    int index = FindByStoredAddressLocked(*db, wireAddress);
    return index < 0 ? 0 : db->definitions[index].nSlaveID;
}

// Checks just the index range, not whether the record is in use, so a record with no address
// yields whatever bytes its field holds.
int ReadDeviceAddressByIndex(int fileIdx, uint8_t* wireAddress)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || wireAddress == nullptr || !IsValidFileIdx(fileIdx)) return -1;
    OsMutexGuard guard(db->mutex);
    ConvertAddressToWireOrder(db->definitions[fileIdx].Address, wireAddress);
    return 0;
}

int ReadParentAddressByAddress(const uint8_t* wireAddress, uint8_t* parentWireAddress)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || parentWireAddress == nullptr) return -1;
    OsMutexGuard guard(db->mutex);
    int index = FindByStoredAddressLocked(*db, wireAddress);
    if (index < 0) return -1;
    const DeviceDefinitionRecord& def = db->definitions[index];
    int parent = -1;
    // The parent of a sub-device is the connected type 7 record sharing its MAC, so a sub-device
    // whose adapter is down has none. The parent of a device is the access point in record 0. The
    // access point itself falls through both branches and gives -1.
    if (def.eDeviceType == DEVICE_TYPE_SUB_DEVICE) {
        for (int i = 0; i < kDatabaseCapacity && parent < 0; ++i) {
            const DeviceDefinitionRecord& other = db->definitions[i];
            if (other.eDeviceType == DEVICE_TYPE_WIHART && IsMacMatch(other, def.MACaddress) &&
                IsConnected(other, db->status[i])) {
                parent = i;
            }
        }
    } else if (IsWiHartType(def.eDeviceType) && IsRecordInUse(db->definitions[kAccessPointFileIdx])) {
        parent = kAccessPointFileIdx;
    }
    if (parent < 0) return -1;
    ConvertAddressToWireOrder(db->definitions[parent].Address, parentWireAddress);
    return 0;
}

// Returns 0 for one match, 2 for several and -1 for none. With 2 the address of the lowest
// matching index is still written, so a caller must not treat every non-negative result as unique.
int ReadGatewayAddressByPollingAddress(uint8_t pollingAddress, uint8_t* wireAddress)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || wireAddress == nullptr) return -1;
    OsMutexGuard guard(db->mutex);
    int matches = 0;
    for (const DeviceDefinitionRecord& def : db->definitions) {
        if (!IsRecordInUse(def) || def.eDeviceType != DEVICE_TYPE_ACCESS_POINT) continue;
        if ((def.nPollingAddress & kPollingAddressMask) != (pollingAddress & kPollingAddressMask)) continue;
        if (matches++ == 0) ConvertAddressToWireOrder(def.Address, wireAddress);
    }
    if (matches == 0) return -1;
    return matches == 1 ? 0 : 2;
}

// Searches among the records that share the known record's MAC, leaving out the known one itself.
// The results 0, 2 and -1 mean the same as in ReadGatewayAddressByPollingAddress.
int ReadSiblingAddressByPollingAddress(uint8_t pollingAddress, const uint8_t* knownWireAddress, uint8_t* wireAddress)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || wireAddress == nullptr) return -1;
    OsMutexGuard guard(db->mutex);
    int known = FindByStoredAddressLocked(*db, knownWireAddress);
    if (known < 0) return -1;
    int matches = 0;
    for (int i = 0; i < kDatabaseCapacity; ++i) {
        const DeviceDefinitionRecord& def = db->definitions[i];
        if (i == known || !IsMacMatch(def, db->definitions[known].MACaddress)) continue;
        if ((def.nPollingAddress & kPollingAddressMask) != (pollingAddress & kPollingAddressMask)) continue;
        // Command 7 is the HART command that reports the polling address, so a record whose
        // command 7 answer is stale is not trusted to hold the current one.
        if (IsDeviceDataStaleByDeviceIndex(i, kCmd7, STALE_CHECK_ACCEPT_255) != 0) continue;
        if (matches++ == 0) ConvertAddressToWireOrder(def.Address, wireAddress);
    }
    if (matches == 0) return -1;
    return matches == 1 ? 0 : 2;
}

// Numbers the sub-devices of the gateway from 1. The numbering follows who is connected and
// operational at the moment, so a device that drops out shifts all that come after it, and n
// should not be kept as a lasting name.
int GetGatewaySubDeviceFileIdx(int n)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || n <= 0 || n > kMaxSlaveId) return -1;
    OsMutexGuard guard(db->mutex);
    int seen = 0;
    // Devices are numbered before sub-devices and the counter runs on across both passes. With
    // devices in records 3 and 7 and sub-devices in 2 and 5, n = 1, 2, 3, 4 gives records 3, 7, 2,
    // 5.
    for (bool subDevices : {false, true}) {
        for (int i = 1; i < kDatabaseCapacity; ++i) {
            const DeviceDefinitionRecord& def = db->definitions[i];
            if (!IsRecordInUse(def) || def.nProcessingState != 1 || !IsConnected(def, db->status[i])) continue;
            bool wanted = subDevices ? def.eDeviceType == DEVICE_TYPE_SUB_DEVICE : IsWiHartType(def.eDeviceType);
            if (wanted && ++seen == n) return i;
        }
    }
    return -1;
}

int GetFileIndexBySubDeviceIndex(const uint8_t* wireAddress, uint16_t subDeviceIndex, int* fileIdx)
{
    DeviceDatabase* db = Db();
    if (fileIdx == nullptr) return -1;
    *fileIdx = -1;
    if (db == nullptr) return -1;
    OsMutexGuard guard(db->mutex);
    int index = FindByStoredAddressLocked(*db, wireAddress);
    if (index < 0) return -1;
    // Index 0 means the addressed device itself. Behind the access point the index is the running
    // number of GetGatewaySubDeviceFileIdx; behind any other device it is the sub-device index
    // stored in the record.
    if (subDeviceIndex == 0) return Found(index, fileIdx);
    if (index == kAccessPointFileIdx) return Found(GetGatewaySubDeviceFileIdx(subDeviceIndex), fileIdx);
    // The spare zeroed byte guarantees a terminated text even when the MAC fills its whole field.
    // The lookup below locks the database mutex again on the same thread, so that mutex has to
    // stay recursive.
    char mac[kMacTextSize + 1] = {};
    std::memcpy(mac, db->definitions[index].MACaddress, kMacTextSize);
    return GetFileIndexByMacAndSubDeviceIndex(mac, subDeviceIndex, fileIdx);
}

// ---- By slave id and long tag ------------------------------------------------

int GetFileIndexBySlaveId(uint8_t slaveId, int* fileIdx)
{
    DeviceDatabase* db = Db();
    if (fileIdx == nullptr) return -1;
    *fileIdx = -1;
    if (db == nullptr) return -1;
    OsMutexGuard guard(db->mutex);
    return Found(FindBySlaveIdLocked(*db, slaveId), fileIdx);
}

// 0 is returned both for a bad index and for a record that holds no id.
uint8_t ReadSlaveIdByIndex(int fileIdx)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || !IsValidFileIdx(fileIdx)) return 0;
    OsMutexGuard guard(db->mutex);
    return db->definitions[fileIdx].nSlaveID;
}

int IsSlaveIdInDatabase(uint8_t slaveId)
{
    int index = -1;
    return GetFileIndexBySlaveId(slaveId, &index) == 0 ? 1 : 0;
}

// An unknown id gives 0, the same as an id that belongs to a device, so 0 does not prove that a
// device exists.
int IsSubDeviceBySlaveId(uint8_t slaveId)
{
    DeviceDatabase* db = Db();
    if (db == nullptr) return 0;
    OsMutexGuard guard(db->mutex);
    int index = FindBySlaveIdLocked(*db, slaveId);
    return index >= 0 && db->definitions[index].eDeviceType == DEVICE_TYPE_SUB_DEVICE ? 1 : 0;
}

int ReadMacByLongTag(const char* longTag, char* mac, size_t size)
{
    if (longTag == nullptr || mac == nullptr || size == 0) return -1;
    // Both sides are trimmed, so a key of " FT-101 " finds a record tagged "FT-101". A blank key
    // is refused because it would match a record whose tag was never set.
    std::string_view key = Trimmed(longTag, kLongTagSize);
    if (key.empty()) return -1;
    DeviceDatabase* db = Db();
    if (db == nullptr) return -1;
    OsMutexGuard guard(db->mutex);
    // When several records carry the same tag, the lowest index decides.
    for (const DeviceDefinitionRecord& def : db->definitions) {
        if (IsRecordInUse(def) && RecordTag(def) == key) {
            CopyText(mac, size, def.MACaddress, kMacTextSize);
            return 0;
        }
    }
    return -1;
}

int ReadSlaveIdByLongTag(const char* longTag, uint8_t* slaveId)
{
    if (longTag == nullptr || slaveId == nullptr) return -1;
    // Reads up to 33 characters, one more than a tag can hold, so a 33-character text cannot match
    // a tag equal to its first 32. The key is compared as given and only the record's tag is
    // trimmed, so the caller has to pass it without padding.
    std::string_view key(longTag, strnlen(longTag, kLongTagSize + 1));
    if (Trimmed(longTag, kLongTagSize).empty()) return -1;
    DeviceDatabase* db = Db();
    if (db == nullptr) return -1;
    OsMutexGuard guard(db->mutex);
    for (const DeviceDefinitionRecord& def : db->definitions) {
        if (IsRecordInUse(def) && RecordTag(def) == key) {
            *slaveId = def.nSlaveID;
            return 0;
        }
    }
    return -1;
}

// ---- State tests -------------------------------------------------------------

int IsDeviceConnected(int fileIdx)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || !IsValidFileIdx(fileIdx)) return 0;
    OsMutexGuard guard(db->mutex);
    // Tests the status word alone. Whether the record is in use at all is for the caller to know.
    return db->status[fileIdx].DisconnectedStatus == 0 ? 1 : 0;
}

int IsDeviceConnectedBySlaveId(uint8_t slaveId)
{
    int index = -1;
    return GetFileIndexBySlaveId(slaveId, &index) == 0 ? IsDeviceConnected(index) : 0;
}

int IsDeviceOperational(int fileIdx)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || !IsValidFileIdx(fileIdx)) return 0;
    OsMutexGuard guard(db->mutex);
    // Operational is a separate state from connected: a device that has just reconnected is
    // connected but stays non-operational until its handshake is done.
    return db->definitions[fileIdx].nProcessingState == 1 ? 1 : 0;
}

int IsDeviceOperationalBySlaveId(uint8_t slaveId)
{
    int index = -1;
    return GetFileIndexBySlaveId(slaveId, &index) == 0 ? IsDeviceOperational(index) : 0;
}

// Only reports a free record; it becomes taken when a MAC is written into it. A caller that means
// to claim it must hold the database mutex across both steps, as the two record-creating functions
// do. Freed records in the middle are used before higher ones.
int ReturnNextAvailableFileIndex()
{
    DeviceDatabase* db = Db();
    if (db == nullptr) return -1;
    OsMutexGuard guard(db->mutex);
    for (int i = 0; i < kDatabaseCapacity; ++i) {
        if (!IsRecordInUse(db->definitions[i])) return i;
    }
    return -1;
}

// ---- Lists -------------------------------------------------------------------

int GetAllNonSubDeviceMacAddresses(char (*macs)[kMacTextSize], size_t capacity, int* count)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || macs == nullptr || count == nullptr) return -1;
    // Clearing the whole array first makes the entries past count read as empty text. An entry is
    // the full field width and may have no terminator.
    std::memset(macs, 0, capacity * kMacTextSize);
    OsMutexGuard guard(db->mutex);
    size_t found = 0;
    for (int i = 0; i < kDatabaseCapacity && found < capacity; ++i) {
        const DeviceDefinitionRecord& def = db->definitions[i];
        if (IsRecordInUse(def) && IsWiHartType(def.eDeviceType) && IsConnected(def, db->status[i])) {
            std::memcpy(macs[found++], def.MACaddress, kMacTextSize);
        }
    }
    *count = static_cast<int>(found);
    return 0;
}

int GetAllNonSubDeviceFileIndices(int* fileIdx, size_t capacity, int* count)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || fileIdx == nullptr || count == nullptr) return -1;
    // Entries past count stay -1, since 0 would be a valid record index. Finding no device is not
    // an error: the result is 0 with a count of 0.
    for (size_t i = 0; i < capacity; ++i) fileIdx[i] = -1;
    OsMutexGuard guard(db->mutex);
    size_t found = 0;
    for (int i = 0; i < kDatabaseCapacity && found < capacity; ++i) {
        const DeviceDefinitionRecord& def = db->definitions[i];
        if (IsRecordInUse(def) && IsWiHartType(def.eDeviceType) && IsConnected(def, db->status[i])) {
            fileIdx[found++] = i;
        }
    }
    *count = static_cast<int>(found);
    return 0;
}

// ---- Slave ids ---------------------------------------------------------------

int GetNextAvailableSlaveId(int* slaveId)
{
    if (slaveId == nullptr) return -1;
    int id;
    {
        // The id is looked up but not taken, so another thread may reserve it at any time after
        // this block. Code that is going to use the id should call ReserveAvailableSlaveId.
        OsMutexGuard guard(m_slaveIdMutex);
        id = LowestFreeSlaveIdLocked();
    }
    *slaveId = id;
    if (id < 0) {
        fnLog(2, "\n**** ERROR DATABASE **** No available Slave Id\n");
        return -1;
    }
    return 0;
}

// Ids above 249 are reported as unavailable without touching the map. Id 0 is unavailable too,
// because its slot is marked from the reset on.
int IsSlaveIdAvailable(uint8_t slaveId)
{
    int available = 0;
    if (slaveId <= kMaxSlaveId) {
        OsMutexGuard guard(m_slaveIdMutex);
        available = SlaveIdMap[slaveId] == 0 ? 1 : 0;
    }
    fnLog(1, "\nSlave ID = %d available = %d\n", slaveId, available);
    return available;
}

int ReserveAvailableSlaveId(int* slaveId)
{
    if (slaveId == nullptr) return -1;
    int id;
    {
        // Finding and taking the id is one step, so two creators never share one.
        OsMutexGuard guard(m_slaveIdMutex);
        id = LowestFreeSlaveIdLocked();
        if (id > 0) SlaveIdMap[id] = 1;
    }
    *slaveId = id;
    // On failure the caller's slaveId has already been set to -1 and neither the map nor the
    // device count has changed.
    if (id < 0) {
        fnLog(2, "\n**** ERROR DATABASE **** No available Slave Id\n");
        return -1;
    }
    fnLog(1, "\nReserved Available Slave ID = %d\n", id);
    // Runs after the slave-id mutex is released, because this call takes the database mutex. Each
    // successful reservation adds one and each successful free takes one away.
    AdjustDeviceCount(+1);
    return 0;
}

int ReserveSlaveId(uint8_t slaveId)
{
    {
        OsMutexGuard guard(m_slaveIdMutex);
        if (slaveId == 0) {
            // Id 0 is held for the access point from the start; reserving it
            // counts the access point once.
            if (m_accessPointReserved) return -1;
            m_accessPointReserved = true;
        } else {
            // The range test has to come first, as an id such as 254 would index past the end of
            // the map.
            if (slaveId > kMaxSlaveId || SlaveIdMap[slaveId] != 0) return -1;
            SlaveIdMap[slaveId] = 1;
        }
    }
    fnLog(1, "\nReserved Slave ID = %d\n", slaveId);
    AdjustDeviceCount(+1);
    return 0;
}

int FreeSlaveId(uint8_t slaveId)
{
    {
        OsMutexGuard guard(m_slaveIdMutex);
        // The access point is reserved as id 0 but freed under the id its record carries, so
        // freeing a record by its own nSlaveID works for it as well. The flag is cleared while
        // slot 0 stays taken.
        if (slaveId == kAccessPointSlaveId) {
            if (!m_accessPointReserved) return -1;
            m_accessPointReserved = false;
        } else {
            // 0 is the access point's placeholder, never a device's id.
            if (slaveId == 0 || slaveId > kMaxSlaveId || SlaveIdMap[slaveId] == 0) return -1;
            SlaveIdMap[slaveId] = 0;
        }
    }
    fnLog(1, "\nFreed Slave ID = %d\n", slaveId);
    // Reached just when something was really released; a second free of the same id returns -1
    // above and does not lower the count again.
    AdjustDeviceCount(-1);
    return 0;
}

int MoveSlaveIdReservations(const uint8_t* oldIds, const uint8_t* newIds, size_t count)
{
    if (oldIds == nullptr || newIds == nullptr) return -1;
    OsMutexGuard guard(m_slaveIdMutex);
    // All old ones first, so that two devices can swap their ids. Ids above
    // 249 have no slot and stay unmapped; the device count does not change.
    for (size_t i = 0; i < count; ++i)
        if (oldIds[i] >= 1 && oldIds[i] <= kMaxSlaveId) SlaveIdMap[oldIds[i]] = 0;
    // Swapping 5 and 9 passes old {5, 9} and new {9, 5}. Handled pair by pair, the second pair
    // would clear 9 right after the first had set it, leaving an id in use marked free.
    for (size_t i = 0; i < count; ++i)
        if (newIds[i] >= 1 && newIds[i] <= kMaxSlaveId) SlaveIdMap[newIds[i]] = 1;
    return 0;
}

// ---- Records -----------------------------------------------------------------

int WriteNewDeviceRecordEntry(uint32_t moteId, const char* mac)
{
    DeviceDatabase* db = Db();
    // Returns the new record's index on success rather than 0. The MAC must not be empty, because
    // an empty MAC is what marks a record as free.
    if (db == nullptr || mac == nullptr || mac[0] == '\0') return -1;
    int index;
    // Mote id 1 is the access point; any other id creates a WirelessHART device.
    bool isAccessPoint = moteId == 1;
    {
        // Finding the free record and claiming it with the MAC is one hold of
        // the mutex, so concurrent creators never share a record.
        OsMutexGuard guard(db->mutex);
        index = ReturnNextAvailableFileIndex();
        if (index < 0) return -1;
        DeviceDefinitionRecord& def = db->definitions[index];
        std::memset(def.MACaddress, 0, sizeof def.MACaddress);
        // A MAC as wide as the field is stored without a terminator, so readers must bound its
        // length by kMacTextSize.
        std::memcpy(def.MACaddress, mac, strnlen(mac, kMacTextSize));
        InitDeviceStatisticsLocked(*db, index);
        if (isAccessPoint) {
            def.eDeviceType = DEVICE_TYPE_ACCESS_POINT;
            // Slot 0 is what gets reserved, while the record shows kAccessPointSlaveId, the value
            // FreeSlaveId recognises. A second access point record would not be counted again.
            ReserveSlaveId(0);
            def.nSlaveID = kAccessPointSlaveId;
        } else {
            // 0 is a valid command number, so the burst entries need the explicit marker to read
            // as none.
            for (uint32_t& command : def.BurstCommand) command = kNoBurstCommand;
            def.eDeviceType = DEVICE_TYPE_WIHART;
            int slaveId = 0;
            // With no id left the record is still created and carries 0, which the lookups by
            // slave id refuse. Such a device can be found by MAC or address but not by slave id.
            def.nSlaveID = ReserveAvailableSlaveId(&slaveId) == 0 ? static_cast<uint8_t>(slaveId) : 0;
        }
        def.nMoteId = moteId;
        ResetCommand3DataLocked(*db, index, true);
    }
    // The clients are told after the mutex is released, so their callbacks do not run with the
    // database locked. The access point is not announced.
    if (!isAccessPoint) CallAddDeviceFuncsUnlocked(mac);
    return index;
}

int WriteNewSubDeviceRecordEntry(const char* mac, uint16_t subDeviceIndex, uint32_t moteId)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || mac == nullptr || mac[0] == '\0') return -1;
    // Finding, claiming and filling the record is one hold of the mutex. The sub-device stores its
    // adapter's MAC and mote id, and the sub-device index tells it apart. No client callback is
    // made for it.
    OsMutexGuard guard(db->mutex);
    int index = ReturnNextAvailableFileIndex();
    if (index < 0) return -1;
    DeviceDefinitionRecord& def = db->definitions[index];
    std::memset(def.MACaddress, 0, sizeof def.MACaddress);
    std::memcpy(def.MACaddress, mac, strnlen(mac, kMacTextSize));
    def.nMoteId = moteId;
    def.eDeviceType = DEVICE_TYPE_SUB_DEVICE;
    int slaveId = 0;
    def.nSlaveID = ReserveAvailableSlaveId(&slaveId) == 0 ? static_cast<uint8_t>(slaveId) : 0;
    def.nSubDeviceIndex = subDeviceIndex;
    ResetCommand3DataLocked(*db, index, false);
    return index;
}

int RemoveDuplicateSubDevices()
{
    DeviceDatabase* db = Db();
    if (db == nullptr) return 1;
    // A cleared record is no longer in use and is skipped from then on, so each index is listed at
    // most once and the array cannot overflow.
    std::array<int, kDatabaseCapacity> removed{};
    size_t numRemoved = 0;
    {
        OsMutexGuard guard(db->mutex);
        static constexpr uint8_t kZero[kUniqueAddressSize] = {};
        for (int i = 0; i < kDatabaseCapacity; ++i) {
            const DeviceDefinitionRecord& sub = db->definitions[i];
            if (!IsRecordInUse(sub) || sub.eDeviceType != DEVICE_TYPE_SUB_DEVICE) continue;
            // An all-zero address means not known yet. Without this test and the one below, two
            // sub-devices still in their handshake would look like duplicates.
            if (std::memcmp(sub.Address, kZero, kUniqueAddressSize) == 0) continue;
            for (int j = 0; j < kDatabaseCapacity; ++j) {
                const DeviceDefinitionRecord& other = db->definitions[j];
                if (j == i || !IsRecordInUse(other)) continue;
                if (std::memcmp(other.Address, kZero, kUniqueAddressSize) == 0) continue;
                if (!IsStoredAddressMatch(sub.Address, other.Address)) continue;
                fnLog(1, "\nDuplicate Sub Device address found\n");
                // A connected duplicate is kept; only the disconnected one goes. If records 4 and
                // 9 are both disconnected sub-devices, 4 is visited first and 9 is removed. If 9
                // is connected, 4 is removed when the outer loop reaches 9.
                if (db->status[j].DisconnectedStatus == 0) continue;
                fnLog(1, "\nDuplicate Sub Device address is disconnected, removing...\n");
                // The id and address are copied for the log because other refers to the live
                // record, which the next call empties.
                uint8_t slaveId = other.nSlaveID;
                uint8_t a[kUniqueAddressSize];
                std::memcpy(a, other.Address, sizeof a);
                ClearDeviceFromDatabase(j);
                removed[numRemoved++] = j;
                fnLog(1, "\nSub Device dup removed for slave id = %d address = 0x%x 0x%x 0x%x 0x%x 0x%x\n", slaveId,
                      a[0], a[1], a[2], a[3], a[4]);
            }
        }
    }
    // The mapping order file is rewritten on every change; not under the mutex.
    for (size_t k = 0; k < numRemoved; ++k) RemoveFromMappingOrder(removed[k]);
    return 1;
}

// ---- Connection state and handshake ------------------------------------------

int UpdateDeviceConnectionStatus(int fileIdx, uint32_t status)
{
    DeviceDatabase* db = Db();
    // Accepts 0 (connected) and 1 (disconnected); any other value is refused before the record is
    // touched.
    if (db == nullptr || !IsValidFileIdx(fileIdx) || status > 1) return -1;
    bool liveLineOn;
    {
        OsMutexGuard guard(db->mutex);
        liveLineOn = UpdateDeviceConnectionStatusLocked(*db, fileIdx, status);
    }
    // Called after the mutex is released, using the flag worked out under it.
    if (liveLineOn) SwitchDeviceLiveLineOn();
    return 0;
}

int SetDeviceConnectionStatus(int fileIdx, uint32_t status) { return UpdateDeviceConnectionStatus(fileIdx, status); }

// Applies to every record of the MAC, sub-devices included, and returns 0 even when none matched.
// A connect switches the live line on once, however many records changed.
int SetDeviceConnectionStatusByMac(const char* mac, uint32_t status)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || status > 1) return -1;
    bool liveLineOn = false;
    {
        OsMutexGuard guard(db->mutex);
        for (int i = 0; i < kDatabaseCapacity; ++i) {
            if (IsMacMatch(db->definitions[i], mac) && UpdateDeviceConnectionStatusLocked(*db, i, status)) {
                liveLineOn = true;
            }
        }
    }
    if (liveLineOn) SwitchDeviceLiveLineOn();
    return 0;
}

// The two directions differ on purpose in reach: a disconnect takes down each record of the MAC,
// while a connect brings up the device alone and leaves its sub-devices as they are. Any status
// other than 1 is handled as a connect.
void SetMoteAndSubDevicesConnectionStatus(int fileIdx, uint32_t status)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || !IsValidFileIdx(fileIdx)) return;
    uint64_t wallMs = GetRealtimeMs();
    bool liveLineOn = false;
    {
        OsMutexGuard guard(db->mutex);
        const DeviceDefinitionRecord& given = db->definitions[fileIdx];
        if (!IsRecordInUse(given)) return;
        char mac[kMacTextSize + 1] = {};
        std::memcpy(mac, given.MACaddress, kMacTextSize);
        if (status != 1) {
            // Sub-device records may sit below their adapter's index, so the
            // device of the MAC is looked for by type.
            int device = -1;
            for (int i = 0; i < kDatabaseCapacity && device < 0; ++i) {
                const DeviceDefinitionRecord& def = db->definitions[i];
                if (IsMacMatch(def, mac) &&
                    (def.eDeviceType == DEVICE_TYPE_ACCESS_POINT || IsWiHartType(def.eDeviceType))) {
                    device = i;
                }
            }
            // If the MAC has no device or access point record, the record given by the caller is
            // connected instead.
            ConnectRecordLocked(*db, device >= 0 ? device : fileIdx, &liveLineOn);
        } else if (db->status[fileIdx].DisconnectedStatus == 0) {
            // Milliseconds are split into seconds and microseconds: 1700000000250 gives 1700000000
            // s and 250000 us. The branch is entered only if the given record was still connected,
            // so a repeated disconnect neither moves the down time nor counts twice.
            DbTimeval down{static_cast<int64_t>(wallMs / 1000), static_cast<int64_t>(wallMs % 1000) * 1000};
            for (int i = 0; i < kDatabaseCapacity; ++i) {
                if (!IsMacMatch(db->definitions[i], mac)) continue;
                UpdateDeviceConnectionStatusLocked(*db, i, 1);
                db->statistics[i].TimeDeviceDown = down;
                ++db->statistics[i].NumTimesDeviceDown;
            }
        }
    }
    if (liveLineOn) SwitchDeviceLiveLineOn();
}

// Writes the connection word alone: handshake, burst state and statistics stay as they are, unlike
// UpdateDeviceConnectionStatus. Just the lowest record with the mote id is changed.
int UpdateDeviceStatusByMoteId(uint32_t moteId, uint32_t status)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || moteId == 0) return -1;
    OsMutexGuard guard(db->mutex);
    for (int i = 0; i < kDatabaseCapacity; ++i) {
        const DeviceDefinitionRecord& def = db->definitions[i];
        if (IsRecordInUse(def) && def.nMoteId == moteId) {
            db->status[i].DisconnectedStatus = status;
            return 0;
        }
    }
    return -1;
}

void AdvanceHandshakingStep(int fileIdx, uint32_t step)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || !IsValidFileIdx(fileIdx) || step >= kNumDeviceInitSteps) return;
    OsMutexGuard guard(db->mutex);
    DeviceDefinitionRecord& def = db->definitions[fileIdx];
    uint32_t current = def.nHandshakingStep;
    // The handshake moves forward or stays; a late answer to an earlier step cannot pull it back.
    // With current 6, a call for step 5 is ignored and one for 8 jumps ahead. An operational
    // device is left alone.
    if (def.nProcessingState == 1 || current >= kNumDeviceInitSteps || current > step) return;
    char mac[kMacTextSize + 1] = {};
    std::memcpy(mac, def.MACaddress, kMacTextSize);
    // Steps are counted from 0 but logged from 1, so finishing step 3 appears as 4/11.
    fnLog(1, "\n%s (slave id: %d) has completed handshaking step %u/%u (%s). Next step is: %s\n", mac, def.nSlaveID,
          current + 1, kNumDeviceInitSteps, GetHandshakingStepName(current), GetHandshakingStepName(step));
    def.nHandshakingStep = step;
}

void StoreSubDeviceCommandResponseCode(uint8_t slaveId, uint16_t command, uint8_t code)
{
    int32_t slot = GetResponseCmdIdx(command);
    DeviceDatabase* db = Db();
    if (db == nullptr || slot == kHartCmdIdxNone) return;
    OsMutexGuard guard(db->mutex);
    int index = FindBySlaveIdLocked(*db, slaveId);
    if (index < 0) return;
    DeviceDefinitionRecord& def = db->definitions[index];
    // Other record types keep their handshake and response codes, since this path serves commands
    // wrapped for a sub-device.
    if (def.eDeviceType != DEVICE_TYPE_SUB_DEVICE) return;
    // The adapter refused the wrapped command, so the handshake skips the step.
    if (def.nProcessingState != 1 && def.nHandshakingStep >= DEVICE_INIT_CMD_74 &&
        def.nHandshakingStep <= DEVICE_INIT_CMD_105) {
        // The range above covers steps 1 to 9, so the increment reaches at most 10, the completed
        // step. Step 0 is not skipped.
        ++def.nHandshakingStep;
    }
    // Codes 33 to 36 are HART delayed-response codes and not a final result, so the code stored
    // before is kept.
    if (code < 33 || code > 36) db->CommandResponseCodeTable[index][slot] = code;
}

// ---- Counts ------------------------------------------------------------------

int GetWiHartDeviceCount()
{
    // Counts by exclusion and regardless of connection, so disconnected devices are included.
    return CountRecords([](const DeviceDefinitionRecord& def, const DeviceStatusRecord&, int) {
        return def.eDeviceType != DEVICE_TYPE_SUB_DEVICE && def.eDeviceType != DEVICE_TYPE_ACCESS_POINT;
    });
}

int GetTotalDeviceCount()
{
    DeviceDatabase* db = Db();
    if (db == nullptr) return 0;
    OsMutexGuard guard(db->mutex);
    // Follows the slave-id reservations rather than a scan of the records: a reserved access point
    // counts as one, and a record created when no id was free is not included.
    return static_cast<int>(db->DeviceCount);
}

int GetLiveDeviceCount()
{
    // Same selection as GetWiHartDeviceCount, narrowed to connected devices; one that is still
    // handshaking counts as live.
    return CountRecords([](const DeviceDefinitionRecord& def, const DeviceStatusRecord& status, int) {
        return def.eDeviceType != DEVICE_TYPE_SUB_DEVICE && def.eDeviceType != DEVICE_TYPE_ACCESS_POINT &&
               IsConnected(def, status);
    });
}
