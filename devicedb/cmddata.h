// Per-command data store of the device database: the last request and answer
// of every supported command per device, their timestamps, pending flags,
// response codes and lengths, and the stale-data rules.
#pragma once

#include <cstddef>
#include <cstdint>

#include "devicedb/cmdlayout.h"
#include "devicedb/devicedb.h"

// Modes of IsDeviceDataStaleByDeviceIndex.
enum StaleCheckMode : int {
    STALE_CHECK_TIME_ONLY = 0,    // age alone
    STALE_CHECK_ACCEPT_255 = 1,   // age, and any stored code but 0 and 255
    STALE_CHECK_ANY_CODE = 2,     // age, and any non-zero stored code
};

inline constexpr int kNumCmd9RequestBytes = 9;  // 8 device-variable codes and their count

// ---- Slots -------------------------------------------------------------------

// Response slot: its size; request slot: its size when the command's frame
// carries request data, else 0; 0 for a slot no command names.
size_t GetHartCmdDataLength(int32_t cmdIdx);
// Copies the whole slot; size must hold it. 0 or -1.
int ReadDeviceCmdData(int fileIdx, int32_t cmdIdx, uint8_t* out, size_t size);
// Overwrites the slot with 1..slot-size bytes (the rest zero); timestamp, code
// and length stay. 0 or -1.
int WriteDeviceCmdDataRaw(int fileIdx, int32_t cmdIdx, const uint8_t* data, size_t size);
// Stores an answer: data only with code 0; the time moves unless the slot holds
// the marker; codes 33..36 (delayed responses) change nothing. 0 or -1.
int WriteDeviceDataRecord(int fileIdx, int32_t cmdIdx, const HartMessage& message, int storeLength);
int WriteDeviceCmdResponseCode(int fileIdx, uint16_t command, uint8_t code);  // 0, -1 unsupported
int ReadDeviceCmdResponseCode(int fileIdx, uint16_t command);                 // code; 0 unsupported
size_t ReturnDataSizeByHartCmd(int fileIdx, int32_t cmdIdx);  // stored length 1..slot, else slot size
uint64_t ReadDeviceCmdTimestamp(int fileIdx, int32_t cmdIdx);
// Response slot of the device with the slave id; command 0 answers are turned
// to host order (device id always, 16-bit fields unless keepOrder is 1).
// 1 copied, 0 not (unknown slave id, unsupported command, small buffer).
int GetHartCmdDataBySlaveId(int keepOrder, uint8_t slaveId, uint16_t command, uint8_t* out, size_t size);
void ReverseBytesIfNeeded(uint8_t* bytes, size_t n, int flag);  // reverses unless flag is 1
int GetStoredCmd9SlotCount(uint8_t slaveId);  // byte 8 of the stored command 9 request, 0 none
// Stores the command 9 request of the device and makes its answer stale. 0 or -1.
int SetStoredCmd9Request(const uint8_t (&request)[kNumCmd9RequestBytes], uint8_t slaveId);

// ---- Markers and timestamps --------------------------------------------------

void SetCmdMarker(int fileIdx, int32_t cmdIdx);
void SetCmdMarkerNoCheck(int fileIdx, int32_t cmdIdx);  // same as SetCmdMarker: indices are always checked
void ClearCmdTimestamp(int fileIdx, int32_t cmdIdx);    // stale at once
int IsRequestMarkerSet(int fileIdx, int32_t cmdIdx);
int IsResponseMarkerSet(int fileIdx, int32_t cmdIdx);
int IsRequestMarkerSetBySlaveId(uint8_t slaveId, uint16_t command);
void SetDefaultRequestMarkers(int fileIdx);
void SetDefaultResponseMarkers(int fileIdx);
void ResetDeviceCommand3Data(int fileIdx);     // command 3 answer and battery life zero, command 77 marker
void ResetSubDeviceCommand3Data(int fileIdx);  // the same without battery life
int WriteDeviceVariableTimestamp(int fileIdx, int variable);  // 0..3 PV..QV; 0 or -1
uint64_t ReadDeviceVariableTimestamp(int fileIdx, int variable);

// ---- Staleness ---------------------------------------------------------------

// 1 stale, 0 fresh; an unsupported command is never stale, a slot never
// stored always is.
int IsDeviceDataStaleByDeviceIndex(int fileIdx, uint16_t command, int mode);
int IsDeviceDataStaleBySlaveId(uint8_t slaveId, uint16_t command, int mode);  // 0 unknown slave id
// Periodic refresh rule: 1 once a third of the stale-data time has passed.
int IsDeviceDataStale(int fileIdx, int32_t cmdIdx);

// ---- Pending flags (on the command's response slot) --------------------------

int SetRequestPendingBySlaveId(uint8_t slaveId, uint16_t command);    // 1
int ClearRequestPendingBySlaveId(uint8_t slaveId, uint16_t command);  // 1
int IsRequestPendingBySlaveId(uint8_t slaveId, uint16_t command);     // records 1..249 only
void SetRequestPending(int fileIdx, int32_t cmdIdx);
void ClearRequestPending(int fileIdx, int32_t cmdIdx);
int IsRequestPending(int fileIdx, int32_t cmdIdx);

// ---- Stored requests ---------------------------------------------------------

struct QueueItem;

// A WiHartRequest buffer holding the command's stored request slot, when the
// slot holds the marker; nullptr otherwise or when the pool is empty.
void* PackageStoredRequest(uint16_t command, uint8_t slaveId);
// Wraps the item's request for a sub-device into a command 77 request through
// its adapter: copyOut gets the item, a new WiHartRequest buffer in the
// command 77 layout and command 77. 1 wrapped; 0 not (no stored command 77
// header, pool empty, or an embedded request too long for one frame), with
// copyOut an unchanged copy of the item.
int PackageSubDeviceCommandIn77(QueueItem* copyOut, const QueueItem& item);
