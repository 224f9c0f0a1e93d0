// Statistics, trend, neighbour health and command 9 stores, burst, pipe and
// routing state, and the counters of the gateway's record.
#include "devicedb/stores.h"

#include <algorithm>
#include <cstring>

#include "core/bytes.h"
#include "core/log.h"
#include "core/os.h"
#include "core/queue.h"
#include "devicedb/cmddata.h"
#include "devicedb/dbstore.h"
#include "devicedb/lookup.h"

using namespace devicedb_detail;

namespace {

constexpr uint16_t kCmd48 = 48;
constexpr uint16_t kCmd74 = 74;
constexpr uint16_t kCmd77 = 77;
constexpr size_t kCmd74DeviceCountPos = 3;
constexpr size_t kCmd48DeviceListBytePos = 11;
constexpr uint8_t kCmd48DeviceListChangedBit = 0x01;
constexpr uint16_t kAllCommandBlocks = 65535;
constexpr int kNumRequestTimes = 10;
constexpr int kMaxPrintedSlaveId = 250;

// Borrowed table of callbacks, set through SetDeviceStoreLinks and not freed here. It must outlive
// its use. Both the table and the single callback are tested for null before a call, so either may
// be absent.
const DeviceStoreLinks* m_links = nullptr;

// Record 0 belongs to the access point, so the range starts at 1.
bool IsFieldDeviceIdx(int fileIdx) { return fileIdx >= 1 && fileIdx < kDatabaseCapacity; }
// A time with both parts zero stands for "not set yet", which is how cleared statistics read.
bool IsTimeSet(const DbTimeval& t) { return t.tv_sec != 0 || t.tv_usec != 0; }

// Does no checking: the indices must be valid, and the pointer leads straight into the shared
// database, so it may be used just while the mutex is held.
uint8_t* SlotBytes(DeviceDatabase& db, int fileIdx, int32_t cmdIdx)
{
    return db.commandData[fileIdx].bytes + GetHartCmdSlotOffset(cmdIdx);
}

// Splits milliseconds into seconds and microseconds: 1234567 ms gives 1234 s and 567000 us.
DbTimeval WallClockNow()
{
    uint64_t ms = GetRealtimeMs();
    return DbTimeval{static_cast<int64_t>(ms / 1000), static_cast<int64_t>(ms % 1000) * 1000};
}

// The first WirelessHART device record of the MAC, or -1.
int FindWiHartDeviceLocked(const DeviceDatabase& db, const char* mac)
{
    // Sub-devices can share the MAC of their WirelessHART device, so the type test is what picks
    // the device's own record. The caller holds the mutex.
    for (int i = 0; i < kDatabaseCapacity; ++i) {
        const DeviceDefinitionRecord& def = db.definitions[i];
        if (IsMacMatch(def, mac) && def.eDeviceType == DEVICE_TYPE_WIHART) return i;
    }
    return -1;
}

// Trend slots that hold data; an empty slot holds no trend, not trend 0.
int FindTrendSlot(const TrendDataRecord& trend, uint8_t trendNumber)
{
    for (int i = 0; i < kNumTrendSlots; ++i) {
        if (trend.slots[i].lastUpdateMs != 0 && trend.slots[i].data[0] == trendNumber) return i;
    }
    return -1;
}

// Seconds and hundredths of a duration in microseconds, as the printout shows them.
struct SecondsAndHundredths {
    long seconds;
    long hundredths;
};
// Truncates rather than rounds: 2345678 us gives 2 and 34, printed as 2.34. Negative input, as
// after the wall clock was set back, is shown as 0.00.
SecondsAndHundredths Split(int64_t microseconds)
{
    if (microseconds < 0) microseconds = 0;
    return {static_cast<long>(microseconds / 1000000), static_cast<long>((microseconds % 1000000) / 10000)};
}
int64_t ToMicroseconds(const DbTimeval& t) { return t.tv_sec * 1000000 + t.tv_usec; }

// Reads the block without locking, so the caller passes either a private copy or a record it holds
// the mutex for.
void PrintBlock(const CommandStatistics& block)
{
    if (!IsTimeSet(block.firstRequestTime)) {
        fnLog(1, "\nFirst Request time is still 0 - Data is fresh from gateway!\n\n");
        return;
    }
    int64_t sum = 0;
    int pairs = 0;
    // Averages the gaps between neighbouring request times and skips a pair with an unset end,
    // since the array fills from its last place. Requests at 10, 12 and 15 s sit in places 7 to 9
    // and give two gaps, 5 s in total, printed as 2.50. A single request has no gap and prints
    // 0.00.
    for (int i = 1; i < kNumRequestTimes; ++i) {
        if (!IsTimeSet(block.lastRequestTimes[i - 1]) || !IsTimeSet(block.lastRequestTimes[i])) continue;
        sum += ToMicroseconds(block.lastRequestTimes[i]) - ToMicroseconds(block.lastRequestTimes[i - 1]);
        ++pairs;
    }
    SecondsAndHundredths first = Split(ToMicroseconds(block.firstRequestTime));
    SecondsAndHundredths rate = Split(pairs > 0 ? sum / pairs : 0);
    fnLog(1, "\n=================================================================\n\n");
    fnLog(1, " Statistics for Command %d:\n", block.nCommand);
    fnLog(1, " First Request(sec since epoch):  %ld.%02ld\n", first.seconds, first.hundredths);
    fnLog(1, " Number of Requests:              %d\n", static_cast<int>(block.numRequests));
    fnLog(1, " Number of Responses:             %d\n", static_cast<int>(block.numResponses));
    fnLog(1, " Request Rate (sec/1 req):        %ld.%02ld\n", rate.seconds, rate.hundredths);
    fnLog(1, "\n=================================================================\n\n");
}

}  // namespace

// Passing nullptr turns the callbacks off: latency then keeps its stored value and a reset leaves
// path data alone.
void SetDeviceStoreLinks(const DeviceStoreLinks* links) { m_links = links; }

// ---- Slot editing ------------------------------------------------------------

int ModifyDeviceCmdData(int fileIdx, int32_t cmdIdx, DbSlotEdit edit, void* context)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || edit == nullptr || !IsValidFileIdx(fileIdx) || !IsValidCmdIdx(cmdIdx)) return -1;
    // The edit runs under the mutex, so its read and write of the slot are one step for other
    // threads that take this mutex. The callback should be short and stay within the size it is
    // given.
    OsMutexGuard guard(db->mutex);
    edit(SlotBytes(*db, fileIdx, cmdIdx), GetHartCmdSlotSize(cmdIdx), context);
    return 0;
}

// ---- The gateway's record ----------------------------------------------------

int UpdateGatewayNumberOfDevices()
{
    DeviceDatabase* db = Db();
    if (db == nullptr) return 0;
    OsMutexGuard guard(db->mutex);
    int count = 0;
    for (int i = 0; i < kDatabaseCapacity; ++i) {
        const DeviceDefinitionRecord& def = db->definitions[i];
        // A record counts when it is in use, connected (status 0) and in processing state 1. The
        // loop starts at 0, so the access point's record is put to the same three tests.
        if (IsRecordInUse(def) && db->status[i].DisconnectedStatus == 0 && def.nProcessingState == 1) ++count;
    }
    // The count goes big-endian into bytes 3 and 4 of the gateway's stored command 74 answer, so 5
    // devices are stored as 0, 5.
    PutU16BE(SlotBytes(*db, kAccessPointFileIdx, GetResponseCmdIdx(kCmd74)) + kCmd74DeviceCountPos,
             static_cast<uint16_t>(count));
    // The changed bit is set on each update, even when the count comes out the same, and stays set
    // until ClearGatewaySubDeviceListChangedBit removes it. The other bits of the byte are kept.
    SlotBytes(*db, kAccessPointFileIdx, GetResponseCmdIdx(kCmd48))[kCmd48DeviceListBytePos] |=
        kCmd48DeviceListChangedBit;
    return count;
}

// The counterpart of the bit set in UpdateGatewayNumberOfDevices. The result is 0 whether or not
// the edit could run.
int ClearGatewaySubDeviceListChangedBit()
{
    ModifyDeviceCmdData(kAccessPointFileIdx, GetResponseCmdIdx(kCmd48), [](uint8_t* slot, size_t) {
        slot[kCmd48DeviceListBytePos] &= static_cast<uint8_t>(~kCmd48DeviceListChangedBit);
    });
    return 0;
}

// Adds n to the stored device count when add is nonzero and subtracts it otherwise. This works on
// the stored value, while UpdateGatewayNumberOfDevices recounts the records and overwrites it.
int AdjustGatewayCmd74Value(int add, uint16_t n)
{
    // Stays -1 unless the edit ran and the new value fits in 16 bits. Taking 3 from a count of 2
    // gives -1 and leaves the stored count at 2.
    int result = -1;
    ModifyDeviceCmdData(kAccessPointFileIdx, GetResponseCmdIdx(kCmd74), [&](uint8_t* slot, size_t) {
        int value = GetU16BE(slot + kCmd74DeviceCountPos);
        value = add != 0 ? value + n : value - n;
        if (value < 0 || value > 0xFFFF) return;
        PutU16BE(slot + kCmd74DeviceCountPos, static_cast<uint16_t>(value));
        result = 0;
    });
    return result;
}

// ---- Statistics --------------------------------------------------------------

int UpdateCommandRequestStatistics(const QueueItem& item)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || item.hartCmd < 0 || item.hartCmd > 0xFFFF) return -1;
    // The command's row in the layout table is also the index of its statistics block, so a
    // command without a row is not counted.
    int block = GetHartCmdLayoutRow(static_cast<uint16_t>(item.hartCmd));
    if (block < 0) return -1;
    // The queue field may fill its whole width without a terminator, so the copy is bounded and
    // the zeroed array supplies the end of the string.
    char mac[kMacTextSize + 1] = {};
    std::memcpy(mac, item.macAddress, strnlen(item.macAddress, kQueueMacAddressSize));
    DbTimeval now = WallClockNow();
    OsMutexGuard guard(db->mutex);
    int fileIdx = FindWiHartDeviceLocked(*db, mac);
    if (fileIdx < 0) return -1;
    CommandStatistics& stats = db->statistics[fileIdx].commands[block];
    ++stats.numRequests;
    // Set once, by the first request; PrintBlock takes an unset value as a sign that the block has
    // no data.
    if (!IsTimeSet(stats.firstRequestTime)) stats.firstRequestTime = now;
    // Drops the oldest time and moves the other nine one place down, leaving the last place for
    // the newest. The regions overlap, so memmove is required.
    std::memmove(&stats.lastRequestTimes[0], &stats.lastRequestTimes[1],
                 sizeof stats.lastRequestTimes[0] * (kNumRequestTimes - 1));
    stats.lastRequestTimes[kNumRequestTimes - 1] = now;
    return 0;
}

// Counts the answer without recording a time. Like the request side, it books on the WirelessHART
// device's record, not on a sub-device with the same MAC.
int UpdateCommandResponseStatistics(const char* mac, uint16_t command)
{
    DeviceDatabase* db = Db();
    int block = GetHartCmdLayoutRow(command);
    if (db == nullptr || mac == nullptr || block < 0) return -1;
    OsMutexGuard guard(db->mutex);
    int fileIdx = FindWiHartDeviceLocked(*db, mac);
    if (fileIdx < 0) return -1;
    ++db->statistics[fileIdx].commands[block].numResponses;
    return 0;
}

// Slave id 0 selects every device present among ids 1 to 250; another id prints that one device or
// a message that it is absent.
void PrintDeviceStatisticsBySlaveId(uint8_t slaveId, uint16_t command)
{
    if (slaveId != 0) {
        if (IsSlaveIdInDatabase(slaveId) != 1) {
            fnLog(1, "\nCannot Print Stats - Device Not Present!");
            return;
        }
        PrintDeviceStatistics(slaveId, command);
        return;
    }
    for (int id = 1; id <= kMaxPrintedSlaveId; ++id) {
        if (IsSlaveIdInDatabase(static_cast<uint8_t>(id)) == 1) PrintDeviceStatistics(static_cast<uint8_t>(id), command);
    }
}

void PrintDeviceStatistics(uint8_t slaveId, uint16_t command)
{
    DeviceDatabase* db = Db();
    int fileIdx = -1;
    if (db == nullptr || GetFileIndexBySlaveId(slaveId, &fileIdx) != 0) {
        // Also reached when there is no database at all, not just when the slave id has no record.
        fnLog(1, "Device found but device database index read error!");
        return;
    }
    char mac[kMacTextSize + 1] = {};
    {
        OsMutexGuard guard(db->mutex);
        std::memcpy(mac, db->definitions[fileIdx].MACaddress, kMacTextSize);
    }
    // The manager is asked with the database released: the recovery holds
    // every client slot and then takes the database mutex.
    double latency = 0.0;
    bool haveLatency = m_links != nullptr && m_links->getMoteLatency != nullptr &&
                       m_links->getMoteLatency(mac, &latency) == 0;
    // The argument arrives with its bytes swapped relative to nCommand: 0x0300 selects the block
    // whose nCommand is 3. The value 65535 is the same either way and selects all blocks.
    uint16_t wanted = static_cast<uint16_t>((command >> 8) | (command << 8));
    OsMutexGuard guard(db->mutex);
    DeviceStatisticsRecord& stats = db->statistics[fileIdx];
    // A failed or missing latency query leaves the last stored latency in place, and that value is
    // printed.
    if (haveLatency) stats.latency = latency;
    fnLog(1, "\n=================================================================\n\n");
    fnLog(1, " Statistics for device:                 %d\n", slaveId);
    fnLog(1, " Latency:                               %g\n", stats.latency);
    fnLog(1, " Time Device Live(sec since epoch):     %d\n", static_cast<int>(stats.TimeDeviceLive.tv_sec));
    fnLog(1, " Time Device Down(sec since epoch):     %d\n", static_cast<int>(stats.TimeDeviceDown.tv_sec));
    fnLog(1, " Number of Times Device Down:           %d\n", static_cast<int>(stats.NumTimesDeviceDown));
    for (int block = 0; block < kNumHartCommands; ++block) {
        if (command == kAllCommandBlocks || stats.commands[block].nCommand == wanted) PrintBlock(stats.commands[block]);
    }
}

void PrintCommandStatistics(int fileIdx, int block)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || !IsValidFileIdx(fileIdx) || block < 0 || block >= kNumHartCommands) return;
    CommandStatistics stats;
    {
        // Copies the block under the mutex and prints the copy, so slow log output does not hold
        // up the database.
        OsMutexGuard guard(db->mutex);
        stats = db->statistics[fileIdx].commands[block];
    }
    PrintBlock(stats);
}

// ---- Trend store -------------------------------------------------------------

int StoreTrendData(int fileIdx, const uint8_t (&data)[kTrendDataSize])
{
    DeviceDatabase* db = Db();
    if (db == nullptr || !IsValidFileIdx(fileIdx)) return -1;
    uint64_t now = StoredNowMs();
    OsMutexGuard guard(db->mutex);
    for (TrendSlot& slot : db->trend[fileIdx].slots) {
        // Passes over slots holding another trend and takes the first that is empty or already
        // holds this trend number, which is byte 0 of the data. New data thus replaces the old for
        // the same trend. When all slots hold other trends nothing is evicted and the result is
        // -1.
        if (slot.lastUpdateMs != 0 && slot.data[0] != data[0]) continue;
        std::memcpy(slot.data, data, kTrendDataSize);
        slot.lastUpdateMs = now;
        return 0;
    }
    return -1;
}

// out must have room for kTrendDataSize bytes; it is left untouched when the trend is not stored.
int ReadTrendData(int fileIdx, uint8_t trendNumber, uint8_t* out)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || out == nullptr || !IsValidFileIdx(fileIdx)) return -1;
    OsMutexGuard guard(db->mutex);
    const TrendDataRecord& trend = db->trend[fileIdx];
    int slot = FindTrendSlot(trend, trendNumber);
    if (slot < 0) return -1;
    std::memcpy(out, trend.slots[slot].data, kTrendDataSize);
    return 0;
}

int IsTrendDataStale(int fileIdx, uint8_t trendNumber, int* stale)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || stale == nullptr || !IsValidFileIdx(fileIdx)) return -1;
    *stale = 1;
    uint64_t now = NowMs();
    OsMutexGuard guard(db->mutex);
    const TrendDataRecord& trend = db->trend[fileIdx];
    // The stored period counts 1/32 ms units, so 1920000 becomes 60000 ms. A result of 0 means no
    // usable period, and the data is then reported stale.
    uint64_t periodMs = trend.trendPeriod / 32;
    if (periodMs == 0) return 0;
    int slot = FindTrendSlot(trend, trendNumber);
    // Data is fresh for less than 2.1 periods, so one missed update is tolerated. At 60000 ms the
    // limit is 126000 ms. A trend that was never stored keeps the preset 1, with return value 0.
    if (slot >= 0 && now - trend.slots[slot].lastUpdateMs < 2 * periodMs + periodMs / 10) *stale = 0;
    return 0;
}

int WriteTrendPeriod(int fileIdx, uint64_t period)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || !IsValidFileIdx(fileIdx)) return -1;
    OsMutexGuard guard(db->mutex);
    db->trend[fileIdx].trendPeriod = period;
    return 0;
}

// ---- Neighbour health store --------------------------------------------------

int ReadNeighborHealthByAddress(const uint8_t* wireAddress, NeighborHealthRecord* out)
{
    DeviceDatabase* db = Db();
    int fileIdx = -1;
    if (db == nullptr || out == nullptr || ReadDeviceIndexByAddressField(wireAddress, &fileIdx) != 0) return -1;
    // The record is copied whole under the mutex, so the count and the entries the caller sees
    // come from the same write.
    OsMutexGuard guard(db->mutex);
    *out = db->neighborHealth[fileIdx];
    return 0;
}

int IsNeighborIndexValid(const NeighborHealthRecord& record, int index)
{
    return index >= 0 && index < record.neighborCount ? 1 : 0;
}

int WriteNeighborHealthRecord(int fileIdx, const NeighborHealthEntry* entries, size_t count)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || entries == nullptr || !IsValidFileIdx(fileIdx)) return -1;
    // Entries beyond the table's capacity are dropped, and the stored count is the reduced one, so
    // it never points past the entries.
    size_t n = std::min<size_t>(count, kMaxNeighborEntries);
    OsMutexGuard guard(db->mutex);
    NeighborHealthRecord& record = db->neighborHealth[fileIdx];
    // Clears the old list first, so a shorter list leaves no old neighbours behind and bytes 0 to
    // 6 of each written entry are zero.
    std::memset(&record, 0, sizeof record);
    record.neighborCount = static_cast<uint8_t>(n);
    for (size_t i = 0; i < n; ++i) {
        const NeighborHealthEntry& in = entries[i];
        uint8_t* out = record.entries[i];
        std::memcpy(out + 7, in.nickname, 2);
        out[9] = static_cast<uint8_t>(in.meanRsl);
        // The 16-bit counters are widened to 32-bit big-endian fields: 0x0102 is stored as 0, 0,
        // 1, 2. The offsets 10, 14 and 18 follow from that width.
        PutU32BE(out + 10, GetU16BE(in.transmitted));
        PutU32BE(out + 14, GetU16BE(in.failedTransmits));
        PutU32BE(out + 18, GetU16BE(in.received));
        out[22] = in.flags;
    }
    return 0;
}

// Makes a field device's cached answers, neighbours and trends count as never received. Record 0
// is refused, so the gateway's own answers cannot be wiped this way.
int ResetDeviceCachedData(int fileIdx)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || !IsFieldDeviceIdx(fileIdx)) return -1;
    {
        OsMutexGuard guard(db->mutex);
        int32_t keep = GetResponseCmdIdx(kCmd77);
        // Response slots have the odd indices, so stored requests are not touched, and the command
        // 77 answer keeps its timestamp. The bytes of the other answers remain; it is the
        // timestamp that marks them as absent.
        for (int32_t slot = 1; slot < kNumHartCmdIdx; slot += 2) {
            if (slot != keep) db->CommandTimestampTable[fileIdx][slot] = kTimestampNever;
        }
        std::memset(&db->neighborHealth[fileIdx], 0, sizeof db->neighborHealth[fileIdx]);
        std::memset(&db->trend[fileIdx], 0, sizeof db->trend[fileIdx]);
    }
    // The QoS table reads the definition again, so the database is released first.
    if (m_links != nullptr && m_links->clearDevicePathData != nullptr) m_links->clearDevicePathData(fileIdx);
    return 0;
}

// ---- Command 9 cache ---------------------------------------------------------

void ExtractCmd9RequestKey(const uint8_t* answer, uint8_t slotCount, uint8_t (&key)[kCmd9RequestKeySize])
{
    std::memset(key, 0, sizeof key);
    if (answer == nullptr || slotCount < 1 || slotCount > 8) return;
    // Byte 8 holds the number of codes and bytes 0 to 7 the codes themselves. A null answer or a
    // count outside 1 to 8 leaves byte 8 at 0, which marks the key as empty.
    key[8] = slotCount;
    // Each variable takes 8 bytes after the leading byte and starts with its code, so three slots
    // read answer bytes 1, 9 and 17.
    for (int i = 0; i < slotCount; ++i) key[i] = answer[1 + 8 * i];
}

// 13 bytes hold one variable and each further 8 bytes add one: 13 to 20 gives 1, 21 gives 2, 69
// gives 8. From 77 on the result exceeds 8, which ExtractCmd9RequestKey turns into an empty key.
uint8_t GetCmd9SlotCount(uint8_t byteCount)
{
    return byteCount < 13 ? 0 : static_cast<uint8_t>((byteCount - 13) / 8 + 1);
}

int Command9RequestBytesMatch(const uint8_t* storedKey, const uint8_t* incomingKey)
{
    if (storedKey == nullptr || incomingKey == nullptr) return 0;
    DebugLog(27, "START Command9RequestBytesMatch");
    uint8_t count = storedKey[8];
    // An empty key matches nothing, not even another empty key, so an unused cache slot can never
    // be taken for a hit. The codes must also agree in order: 1, 2 does not match 2, 1.
    int match = count != 0 && count <= 8 && count == incomingKey[8] ? 1 : 0;
    for (int i = 0; match == 1 && i < count; ++i) {
        if (storedKey[i] != incomingKey[i]) {
            DebugLog(27, "MISMATCH in req bytes!");
            match = 0;
        }
    }
    DebugLog(27, "END Command9RequestBytesMatch");
    return match;
}

// Returns 1 for a hit and 0 otherwise, invalid arguments included. slot may be nullptr when the
// caller just wants to know whether an answer is cached; otherwise it receives a copy made under
// the mutex.
int FindCachedCmd9Data(int fileIdx, const uint8_t (&key)[kCmd9RequestKeySize], Cmd9CacheSlot* slot)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || !IsValidFileIdx(fileIdx)) return 0;
    OsMutexGuard guard(db->mutex);
    for (const Cmd9CacheSlot& cached : db->cmd9Cache[fileIdx].CachedCmd9Data) {
        if (Command9RequestBytesMatch(cached.requestKey, key) != 1) continue;
        if (slot != nullptr) *slot = cached;
        return 1;
    }
    return 0;
}

// answer must have kCmd9CacheAnswerSize readable bytes whatever byteCount says, because that fixed
// length is copied. byteCount serves to work out the number of variables for the key.
int StoreCmd9BurstData(int fileIdx, uint8_t byteCount, const uint8_t* answer)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || answer == nullptr || !IsValidFileIdx(fileIdx)) return -1;
    uint8_t key[kCmd9RequestKeySize];
    ExtractCmd9RequestKey(answer, GetCmd9SlotCount(byteCount), key);
    if (key[8] == 0) return -1;
    DebugLog(27, "Storing CMD 9 burst data for device IDX %d", fileIdx);
    DebugLog(27, "         # of request bytes: %d", key[8]);
    for (int i = 0; i < key[8]; ++i) DebugLog(27, "Device variable code Slot %d: %d", i, key[i]);
    uint64_t now = StoredNowMs();
    OsMutexGuard guard(db->mutex);
    Cmd9CacheSlot* slots = db->cmd9Cache[fileIdx].CachedCmd9Data;
    Cmd9CacheSlot* target = nullptr;
    for (int i = 0; i < kNumCmd9CacheSlots && target == nullptr; ++i) {
        // Slots fill from the front, so a slot with the same key is met before the first empty one
        // and each key is kept once.
        if (slots[i].requestKey[8] == 0 || Command9RequestBytesMatch(slots[i].requestKey, key) == 1) target = &slots[i];
    }
    if (target == nullptr) {
        // With all slots taken by other keys, the one with the oldest answer gives way: of times
        // 500, 200 and 900 the slot with 200 is overwritten.
        target = std::min_element(slots, slots + kNumCmd9CacheSlots, [](const Cmd9CacheSlot& a, const Cmd9CacheSlot& b) {
            return a.LastRspTimestampMs < b.LastRspTimestampMs;
        });
    }
    std::memcpy(target->requestKey, key, sizeof key);
    std::memcpy(target->response, answer, kCmd9CacheAnswerSize);
    target->LastRspTimestampMs = now;
    return 0;
}

// ---- Burst commands, fast pipe, routing --------------------------------------

int WriteBurstCommandForMessage(int fileIdx, int message, uint32_t command)
{
    DeviceDatabase* db = Db();
    // A device has four burst messages, numbered 0 to 3, and the access point's record is refused.
    if (db == nullptr || !IsFieldDeviceIdx(fileIdx) || message < 0 || message > 3) return -1;
    OsMutexGuard guard(db->mutex);
    db->definitions[fileIdx].BurstCommand[message] = command;
    return 0;
}

int ReadFastPipeDeviceAddress(uint8_t* wireAddress)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || wireAddress == nullptr) return -1;
    OsMutexGuard guard(db->mutex);
    for (const DeviceDefinitionRecord& def : db->definitions) {
        // A pipe status of 0 or 1 does not count as an active pipe. The first record above that
        // wins, and its address is handed out in wire order.
        if (!IsRecordInUse(def) || def.nPipeStatus <= 1) continue;
        ConvertAddressToWireOrder(def.Address, wireAddress);
        return 0;
    }
    return -1;
}

// Derived from the records on each call, so there is no separate flag to keep in step with
// nPipeStatus.
int IsFastPipeActive()
{
    uint8_t address[kUniqueAddressSize];
    return ReadFastPipeDeviceAddress(address) == 0 ? 1 : 0;
}

int WriteDeviceRoutingStatusByMac(const char* mac, uint32_t value)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || mac == nullptr || mac[0] == '\0') return -1;
    OsMutexGuard guard(db->mutex);
    int first = -1;
    for (int i = 0; i < kDatabaseCapacity && first < 0; ++i) {
        if (IsMacMatch(db->definitions[i], mac)) first = i;
    }
    if (first < 0) return -1;
    // Writes the first match and the matching records directly after it; the run ends at the first
    // record with a different MAC.
    for (int i = first; i < kDatabaseCapacity && IsMacMatch(db->definitions[i], mac); ++i) {
        db->definitions[i].nRoutingStatus = value;
    }
    return 0;
}

int ReadDeviceRoutingStatusByMac(const char* mac, uint32_t* out)
{
    DeviceDatabase* db = Db();
    if (db == nullptr || mac == nullptr || out == nullptr) return -1;
    OsMutexGuard guard(db->mutex);
    for (const DeviceDefinitionRecord& def : db->definitions) {
        // Sub-device records are passed over, so the value comes from the device that carries
        // them. With no such record the result is -1 and out is unchanged.
        if (!IsMacMatch(def, mac) || def.eDeviceType == DEVICE_TYPE_SUB_DEVICE) continue;
        *out = def.nRoutingStatus;
        return 0;
    }
    return -1;
}
