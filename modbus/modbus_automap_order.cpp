/*
 * Gives each device file index a numbered slot in a fixed in-memory table and mirrors the table to
 * a binary file. A change is made under m_orderMutex, which is then released before
 * SaveAutoMapOrderToFile takes m_fileMutex and, briefly, m_orderMutex again to copy the table.
 * Saving with the table mutex still held would break that lock order. Reading back overlays the
 * file's records on the table under both mutexes.
 */
#include "modbus/modbus_automap_order.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "core/bytes.h"
#include "core/log.h"
#include "core/os.h"
#include "devicedb/devicedb.h"

namespace {

constexpr int kDebugAutoMapOrder = 34;

struct OrderTable {
    std::array<AutoMapOrderEntry, kAutoMapOrderSlots> slots;
    // Kept in step by add, remove and read, so the count is answered without a scan.
    int used;
};

constexpr AutoMapOrderEntry kFreeEntry{kAutoMapOrderFreeFileIndex, -1, {}, {}};

constexpr OrderTable MakeFreeTable()
{
    // Zeroed entries alone would not do: they pass IsFree, but their tableIndex 0 would claim slot
    // 0, and the reader would log them as invalid instead of skipping them quietly.
    OrderTable table{};
    for (AutoMapOrderEntry& e : table.slots) e = kFreeEntry;
    table.used = 0;
    return table;
}

// A plain module mutex: nothing here calls back into the table.
OsMutex m_orderMutex = PTHREAD_MUTEX_INITIALIZER;
// Held for a whole save, taken before the table mutex: a save that copied the
// table earlier can then never write after one that copied it later. The
// table mutex itself is not held across the write and its fsync.
OsMutex m_fileMutex = PTHREAD_MUTEX_INITIALIZER;
OrderTable m_table = MakeFreeTable();

// Two values count as free, but freeing a slot here writes only the 0xFFFFFFFF form.
bool IsFree(const AutoMapOrderEntry& e) { return e.fileIndex == 0 || e.fileIndex == kAutoMapOrderFreeFileIndex; }

// The caller holds m_orderMutex. The comparison is raw, so passing the free marker finds the first
// free slot; remove and tag update exclude that value themselves.
int FindLocked(uint32_t fileIndex)
{
    for (int i = 0; i < kAutoMapOrderSlots; ++i)
        if (m_table.slots[i].fileIndex == fileIndex) return i;
    return -1;
}

// The lowest free slot wins, so gaps are refilled first: with slots 0, 1 and 3 taken the next
// device gets 2.
int FindFreeLocked()
{
    for (int i = 0; i < kAutoMapOrderSlots; ++i)
        if (IsFree(m_table.slots[i])) return i;
    return -1;
}

// The record as the file holds it: each field at its offset, in host order.
void PutRecord(const AutoMapOrderEntry& e, uint8_t* out)
{
    std::memcpy(out + 0, &e.fileIndex, sizeof e.fileIndex);
    std::memcpy(out + 4, &e.tableIndex, sizeof e.tableIndex);
    std::memcpy(out + 8, e.longTag, kAutoMapOrderTagSize);
    // The tag ends at 8 + 33 = 41, and these three bytes complete the 44. The save passes an
    // uninitialised buffer, so without them stray stack bytes would reach the file.
    std::memset(out + 8 + kAutoMapOrderTagSize, 0, sizeof e.reserved);
}

void GetRecord(const uint8_t* in, AutoMapOrderEntry* e)
{
    std::memcpy(&e->fileIndex, in + 0, sizeof e->fileIndex);
    std::memcpy(&e->tableIndex, in + 4, sizeof e->tableIndex);
    std::memcpy(e->longTag, in + 8, kAutoMapOrderTagSize);
    // The file may hold 33 bytes without a terminator, and string readers would run past the
    // array.
    e->longTag[kAutoMapOrderTagSize - 1] = '\0';
    std::memset(e->reserved, 0, sizeof e->reserved);
}

// Closes the stream on every return path; copying is deleted because two owners would close it
// twice.
class File {
public:
    explicit File(FILE* file) : file_(file) {}
    ~File() { if (file_ != nullptr) std::fclose(file_); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    FILE* get() const { return file_; }

private:
    FILE* file_;
};

// The "rb+" mode keeps the present contents but cannot create a file, hence the detour through
// "wb+" and a second open. Null means that creating or reopening failed.
FILE* OpenForUpdate()
{
    FILE* file = OsFopen(kAutoMapOrderFile, "rb+");
    if (file != nullptr) return file;
    DebugLog(kDebugAutoMapOrder, "%s", "Order file does not exists, creating it");
    FILE* created = OsFopen(kAutoMapOrderFile, "wb+");
    if (created == nullptr) return nullptr;
    std::fclose(created);
    DebugLog(kDebugAutoMapOrder, "%s", "Order file created successfully");
    return OsFopen(kAutoMapOrderFile, "rb+");
}

}  // namespace

// Clears memory only. The file keeps its records until the next save replaces them, so a read that
// is to restore them must come before any add, remove or tag update.
void InitAutoMapOrderTable()
{
    OsMutexGuard guard(m_orderMutex);
    m_table = MakeFreeTable();
}

int IsDeviceInTableByFileIndex(uint32_t fileIndex, uint8_t* slot)
{
    if (slot == nullptr) return 0;
    OsMutexGuard guard(m_orderMutex);
    const int i = FindLocked(fileIndex);
    if (i < 0) return 0;
    *slot = static_cast<uint8_t>(i);
    return 1;
}

// Reports a slot without reserving it, so two callers can get the same number. Adding a device
// searches and claims under one lock instead.
int GetNextAvailableTableIndex(uint8_t* slot)
{
    if (slot == nullptr) return 0;
    OsMutexGuard guard(m_orderMutex);
    const int i = FindFreeLocked();
    if (i < 0) return 0;
    *slot = static_cast<uint8_t>(i);
    return 1;
}

// *added is written only when a slot is newly given, so the caller sets it to 0 beforehand.
int AddNewDeviceToMappingOrderTable(uint32_t fileIndex, uint32_t* added)
{
    if (added == nullptr) return 0;
    bool filled = false;
    {
        OsMutexGuard guard(m_orderMutex);
        if (FindLocked(fileIndex) >= 0) {
            DebugLog(kDebugAutoMapOrder, "File index %u was already in mapping table", fileIndex);
            return 1;
        }
        const int slot = FindFreeLocked();
        if (slot < 0) {
            DebugLog(kDebugAutoMapOrder, "!!!! GetNextAvailableTableIndex for file index %u FAILED !!!!", fileIndex);
            return 0;
        }
        AutoMapOrderEntry entry = kFreeEntry;
        entry.fileIndex = fileIndex;
        // The reader places a record by this number, not by its position in the file.
        entry.tableIndex = slot;
        DeviceDefinitionRecord def{};
        // A failed read does not stop the mapping: the device gets its slot with an empty tag,
        // which a later tag update can fill.
        if (ReadDeviceDefinition(static_cast<int>(fileIndex), &def) == 0)
            std::memcpy(entry.longTag, def.DeviceLongTag, kLongTagSize);
        entry.longTag[kAutoMapOrderTagSize - 1] = '\0';
        m_table.slots[slot] = entry;
        ++m_table.used;
        filled = true;
    }
    // The result of the save is dropped: the device stays mapped in memory, and the next
    // successful save writes the whole table anyway.
    if (filled) {
        *added = 1;
        (void)SaveAutoMapOrderToFile();
    }
    return 1;
}

int RemoveDeviceFromMappingOrderTable(uint32_t fileIndex)
{
    {
        OsMutexGuard guard(m_orderMutex);
        const int slot = FindLocked(fileIndex);
        if (slot < 0 || fileIndex == kAutoMapOrderFreeFileIndex) {
            DebugLog(kDebugAutoMapOrder, "!!! File index %u was NOT found in table !!!!", fileIndex);
            return -1;
        }
        m_table.slots[slot] = kFreeEntry;
        if (m_table.used > 0) --m_table.used;
    }
    (void)SaveAutoMapOrderToFile();
    return 0;
}

int UpdateLongTagInMappingOrderTable(uint32_t fileIndex, const char* longTag)
{
    if (longTag == nullptr) return -1;
    {
        OsMutexGuard guard(m_orderMutex);
        const int slot = FindLocked(fileIndex);
        if (slot < 0 || fileIndex == kAutoMapOrderFreeFileIndex) return -1;
        // Zeroed because all 33 bytes go into the slot and then the file, including those behind
        // the terminator.
        char trimmed[kAutoMapOrderTagSize]{};
        // TrimCopy answers 1 for an empty result with nothing copied but the terminator.
        TrimCopy(trimmed, sizeof trimmed, longTag);
        std::memcpy(m_table.slots[slot].longTag, trimmed, sizeof trimmed);
    }
    (void)SaveAutoMapOrderToFile();
    return 0;
}

int SaveAutoMapOrderToFile()
{
    OsMutexGuard saving(m_fileMutex);
    // Declared after the guard, so the stream is closed before m_fileMutex is released.
    File file(OpenForUpdate());
    if (file.get() == nullptr) return -1;
    uint8_t bytes[kAutoMapOrderFileSize];
    {
        OsMutexGuard guard(m_orderMutex);
        // Slot i lands at i x 44: slot 2 at byte 88, slot 248 at 10912, ending at 10956.
        for (int i = 0; i < kAutoMapOrderSlots; ++i) PutRecord(m_table.slots[i], bytes + i * kAutoMapOrderRecordSize);
    }
    if (std::fseek(file.get(), 0, SEEK_SET) != 0 || std::fwrite(bytes, 1, sizeof bytes, file.get()) != sizeof bytes) {
        DebugLog(kDebugAutoMapOrder, "%s", "!!! Writing order to file FAILED !!!");
        return -1;
    }
    // The truncation and fsync below work on the descriptor and would miss bytes still in the
    // stdio buffer.
    if (std::fflush(file.get()) != 0) {
        DebugLog(kDebugAutoMapOrder, "%s", "!!! Flushing order file FAILED !!!");
        return -1;
    }
    // A longer file left by an older writer would otherwise keep stale records behind the table.
    if (ftruncate(fileno(file.get()), static_cast<off_t>(sizeof bytes)) != 0 || fsync(fileno(file.get())) != 0) {
        DebugLog(kDebugAutoMapOrder, "%s", "!!! Fsync order file FAILED !!!");
        return -1;
    }
    DebugLog(kDebugAutoMapOrder, "%s", "Array written successfully to file");
    return 0;
}

// Slots without a valid record keep what they hold, so an exact reload needs InitAutoMapOrderTable
// first. On a partial record it returns -1, but the records already read stay in the table.
int ReadAutoMapOrderFromFile()
{
    OsMutexGuard reading(m_fileMutex);
    File file(OsFopen(kAutoMapOrderFile, "rb+"));
    if (file.get() == nullptr) {
        DebugLog(kDebugAutoMapOrder, "%s", "!!!! File does not exist or loading the file FAILED !!!!");
        return -1;
    }
    OsMutexGuard guard(m_orderMutex);
    uint8_t record[kAutoMapOrderRecordSize];
    for (;;) {
        const size_t n = std::fread(record, 1, sizeof record, file.get());
        if (n == 0) break;
        if (n != sizeof record) {
            DebugLog(kDebugAutoMapOrder, "%s", "!!!! fread on file FAILED !!!!");
            return -1;
        }
        AutoMapOrderEntry entry{};
        GetRecord(record, &entry);
        // Only field devices hold slots: file index 1..249.
        const bool valid = entry.tableIndex >= 0 && entry.tableIndex < kAutoMapOrderSlots && entry.fileIndex >= 1 &&
                           entry.fileIndex < static_cast<uint32_t>(kDatabaseCapacity);
        if (!valid) {
            // -1 is what a free slot is saved with, so it is skipped without a message.
            if (entry.tableIndex != -1) DebugLog(kDebugAutoMapOrder, "%s", "ERROR - Stored index in mapping is invalid");
            continue;
        }
        // Must look at the old entry before it is overwritten; a slot already in use is not
        // counted twice when the file is read again.
        if (IsFree(m_table.slots[entry.tableIndex])) ++m_table.used;
        m_table.slots[entry.tableIndex] = entry;
        DebugLog(kDebugAutoMapOrder, "Device stored in mapping at index = %d", entry.tableIndex);
    }
    return 0;
}

// A free slot also answers 0, so the caller has to check fileIndex in the copy.
int ReadAutoMapOrderEntry(int slot, AutoMapOrderEntry* out)
{
    if (out == nullptr || slot < 0 || slot >= kAutoMapOrderSlots) return -1;
    OsMutexGuard guard(m_orderMutex);
    *out = m_table.slots[slot];
    return 0;
}

int GetAutoMapOrderUsedCount()
{
    OsMutexGuard guard(m_orderMutex);
    return m_table.used;
}

int NotifyAutoModbusMappingChange(const char*) { return 0; }
