// The automatic mapping order: the slot of every handshaked field device in
// the automatic Modbus mapping (slot n is the n-th Slave of the automatic
// mapping file), saved whole to "//usr//tolqlog//AUTOMAPORDER" after every
// change. Lock order: the order file's mutex before the order-table mutex,
// and that before the database mutex; never call these with the database
// mutex held.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kAutoMapOrderSlots = 249;
inline constexpr size_t kAutoMapOrderTagSize = 33;  // 32 characters and the terminator
inline constexpr size_t kAutoMapOrderRecordSize = 44;
inline constexpr size_t kAutoMapOrderFileSize = kAutoMapOrderSlots * kAutoMapOrderRecordSize;  // 10956
inline constexpr uint32_t kAutoMapOrderFreeFileIndex = 0xFFFFFFFF;
inline constexpr const char* kAutoMapOrderFile = "//usr//tolqlog//AUTOMAPORDER";

// One slot, and one record of the file (host byte order, fields back to back).
struct AutoMapOrderEntry {
    uint32_t fileIndex;  // device database file index; kAutoMapOrderFreeFileIndex free
    int32_t tableIndex;  // the slot's own number; -1 free
    char longTag[kAutoMapOrderTagSize];
    uint8_t reserved[3];
};
static_assert(sizeof(AutoMapOrderEntry) == kAutoMapOrderRecordSize, "the order file's record");
static_assert(kAutoMapOrderFileSize == 10956);

// Every slot free (the start-up state; the file is not read back).
void InitAutoMapOrderTable();
// 1 with the first slot holding fileIndex, else 0 (also for slot none).
int IsDeviceInTableByFileIndex(uint32_t fileIndex, uint8_t* slot);
// 1 with the first free slot (file index 0 or 0xFFFFFFFF), else 0.
int GetNextAvailableTableIndex(uint8_t* slot);
// 1 when the device has a slot afterwards (*added 1 when it was given one
// now, and the file saved), 0 when the table is full or added is none.
int AddNewDeviceToMappingOrderTable(uint32_t fileIndex, uint32_t* added);
// Frees the device's slot and saves; 0, or -1 when it had none. The
// database's mapping-order remove seam.
int RemoveDeviceFromMappingOrderTable(uint32_t fileIndex);
// The slot's tag := longTag trimmed (at most 32 characters) and saved; 0, or -1 without a slot.
int UpdateLongTagInMappingOrderTable(uint32_t fileIndex, const char* longTag);
int SaveAutoMapOrderToFile();    // 0 / -1
int ReadAutoMapOrderFromFile();  // 0 / -1; nothing calls it at start-up
// A copy of the slot; 0, or -1 outside 0..248.
int ReadAutoMapOrderEntry(int slot, AutoMapOrderEntry* out);
int GetAutoMapOrderUsedCount();
// The hook through which the device side reports a change of the automatic
// mapping; it does nothing. 0.
int NotifyAutoModbusMappingChange(const char* caller);
