// Stores kept beside each device's command data: request and response
// statistics per command, the command 93 trend store, the neighbour health
// store, the command 9 answer cache, burst commands, fast pipe and routing
// state; and the counters of the gateway's own record (record 0) that live in
// its stored command 74 and 48 answers. Every operation copies under the
// database mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "devicedb/devicedb.h"

struct QueueItem;

inline constexpr int kNumTrendSlots = 20;
inline constexpr size_t kTrendDataSize = 99;
inline constexpr int kMaxNeighborEntries = 10;
inline constexpr size_t kNeighborEntrySize = 23;
inline constexpr int kNumCmd9CacheSlots = 6;
inline constexpr size_t kCmd9CacheAnswerSize = 69;
inline constexpr size_t kCmd9RequestKeySize = 9;

static_assert(sizeof(TrendSlot::data) == kTrendDataSize);
static_assert(sizeof(NeighborHealthRecord) == 1 + kMaxNeighborEntries * kNeighborEntrySize);
static_assert(sizeof(Cmd9CacheSlot::requestKey) == kCmd9RequestKeySize);
static_assert(sizeof(Cmd9CacheSlot::response) == kCmd9CacheAnswerSize);

// One neighbour of a command 780 health report, as received (wire order).
struct NeighborHealthEntry {
    uint8_t nickname[2];         // the neighbour's mote id, big-endian
    uint8_t flags;
    int8_t meanRsl;
    uint8_t transmitted[2];      // big-endian
    uint8_t failedTransmits[2];  // big-endian
    uint8_t received[2];         // big-endian
};
static_assert(sizeof(NeighborHealthEntry) == 10, "one 780 entry is 10 bytes on the wire");

// ---- Seams filled by the layers above ----------------------------------------

struct DeviceStoreLinks {
    // The manager's latency of a mote in seconds: 0 and *seconds, or -1.
    int (*getMoteLatency)(const char* mac, double* seconds);
    // Clears the device's path rows in the QoS table.
    int (*clearDevicePathData)(int fileIdx);
};
void SetDeviceStoreLinks(const DeviceStoreLinks* links);  // nullptr detaches

// ---- Slot editing ------------------------------------------------------------

// Runs edit(slot, size) on one command slot under the database mutex; the
// timestamp, code and length stay. edit must not block. 0 or -1.
using DbSlotEdit = void (*)(uint8_t* slot, size_t size, void* context);
int ModifyDeviceCmdData(int fileIdx, int32_t cmdIdx, DbSlotEdit edit, void* context);
template <typename Fn>
int ModifyDeviceCmdData(int fileIdx, int32_t cmdIdx, Fn&& edit)
{
    using F = std::remove_reference_t<Fn>;
    return ModifyDeviceCmdData(
        fileIdx, cmdIdx, [](uint8_t* slot, size_t size, void* context) { (*static_cast<F*>(context))(slot, size); },
        const_cast<void*>(static_cast<const void*>(&edit)));
}

// ---- The gateway's record ----------------------------------------------------

// Counts the connected, operational records with a MAC (record 0 included)
// into bytes 3-4 of record 0's command 74 answer and sets the device-list
// changed bit (byte 11 bit 0) of its command 48 answer. Answers the count.
int UpdateGatewayNumberOfDevices();
int ClearGatewaySubDeviceListChangedBit();  // 0
// Adds n to (add 1) or subtracts n from (add 0) the device count of record
// 0's command 74 answer; -1 when the result would leave 0..65535.
int AdjustGatewayCmd74Value(int add, uint16_t n);

// ---- Statistics --------------------------------------------------------------

// For the WirelessHART device of the item's MAC, in the block of its command:
// one more request, the first request time when unset, the time into the ring
// of the last ten. A command without a block is not counted. 0 or -1.
int UpdateCommandRequestStatistics(const QueueItem& item);
int UpdateCommandResponseStatistics(const char* mac, uint16_t command);  // 0 or -1
// Printouts at level 1. command is as a Modbus register holds it (bytes
// swapped); 65535 prints every block. Slave id 0 prints every device.
void PrintDeviceStatisticsBySlaveId(uint8_t slaveId, uint16_t command);
void PrintDeviceStatistics(uint8_t slaveId, uint16_t command);
void PrintCommandStatistics(int fileIdx, int block);

// ---- Trend store (command 93) ------------------------------------------------

// The first slot that is empty or holds the trend number (data byte 0) takes
// the 99 bytes with the time now: 0, or -1 when all 20 hold other trends.
int StoreTrendData(int fileIdx, const uint8_t (&data)[kTrendDataSize]);
// 0 and the data of the stored trend; -1 when none, out none or index bad.
int ReadTrendData(int fileIdx, uint8_t trendNumber, uint8_t* out);
// 0 and *stale (1 unless the trend is younger than twice the trend period
// plus a tenth); -1 for a none out or a bad index.
int IsTrendDataStale(int fileIdx, uint8_t trendNumber, int* stale);
int WriteTrendPeriod(int fileIdx, uint64_t period);  // HART time; 0 or -1

// ---- Neighbour health store --------------------------------------------------

int ReadNeighborHealthByAddress(const uint8_t* wireAddress, NeighborHealthRecord* out);  // 0 or -1
int IsNeighborIndexValid(const NeighborHealthRecord& record, int index);                 // 1 or 0
// The record emptied, then the first min(count, 10) entries. 0 or -1.
int WriteNeighborHealthRecord(int fileIdx, const NeighborHealthEntry* entries, size_t count);

// Every response slot but command 77's made stale, the trend and neighbour
// stores emptied, the device's QoS paths cleared. Records 1..249; 0 or -1.
int ResetDeviceCachedData(int fileIdx);

// ---- Command 9 cache ---------------------------------------------------------

void ExtractCmd9RequestKey(const uint8_t* answer, uint8_t slotCount, uint8_t (&key)[kCmd9RequestKeySize]);
uint8_t GetCmd9SlotCount(uint8_t byteCount);  // 0 below 13, else (count - 13) / 8 + 1
int Command9RequestBytesMatch(const uint8_t* storedKey, const uint8_t* incomingKey);  // 1 or 0
int FindCachedCmd9Data(int fileIdx, const uint8_t (&key)[kCmd9RequestKeySize], Cmd9CacheSlot* slot);  // 1 or 0
// Stores an answer in the first empty or matching slot, else over the oldest.
int StoreCmd9BurstData(int fileIdx, uint8_t byteCount, const uint8_t* answer);  // 0 or -1

// ---- Burst commands, fast pipe, routing --------------------------------------

// BurstCommand[message] := command; records 1..249, messages 0..3. 0 or -1.
int WriteBurstCommandForMessage(int fileIdx, int message, uint32_t command);
int ReadFastPipeDeviceAddress(uint8_t* wireAddress);  // 0, or -1 when no pipe is active
int IsFastPipeActive();                               // 1 or 0
// nRoutingStatus of the run of records with exactly the MAC from its first.
int WriteDeviceRoutingStatusByMac(const char* mac, uint32_t value);
int ReadDeviceRoutingStatusByMac(const char* mac, uint32_t* out);  // first non-sub-device; 0 or -1
