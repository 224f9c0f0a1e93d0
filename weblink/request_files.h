// The web interface's two request files beside the device file: devices to
// delete ("//usr//tolqlog//DEVICESTODELETEFILE", 26-byte records: a flag
// byte and the MAC text) and new Modbus slave ids ("//usr//tolqlog//
// MODIFIEDSLAVEIDS", decimal numbers joined by "-", one per database index).
// Both are read under the device-file semaphore and removed once read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "periodic/periodic.h"  // kDevicesToDeleteFile, kModifiedSlaveIdsFile

inline constexpr size_t kDeviceToDeleteRecordSize = 26;
inline constexpr size_t kMaxModifiedSlaveIds = 250;
inline constexpr size_t kModifiedSlaveIdsBufferSize = 2048;

// 0 when at least one record was applied, else -1; the file stays only when
// the lock or the open failed.
int RemoveDeletedDevicesFromDatabase();
// 0 applied (or the file could not be opened or locked: it stays), -1 refused.
int ProcessModifiedSlaveIds();

// The list of a slave-id file: decimal numbers of at most 255, joined by runs
// of "-", white space allowed only at the end. count numbers into ids. 0, or
// -1 for anything else (more than 250 numbers, a larger number, other text).
int ParseModifiedSlaveIds(const char* text, size_t length, uint8_t* ids, size_t* count);
