// Stored requests packaged into WiHartRequest buffers for the WiHart Tx thread.
#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "core/os.h"
#include "core/pool.h"
#include "core/queue.h"
#include "devicedb/cmddata.h"
#include "devicedb/dbstore.h"

using namespace devicedb_detail;

namespace {

constexpr uint16_t kCmd77 = 77;
constexpr uint8_t kExtendedCommandMarker = 31;  // embedded command byte of a command above 255
constexpr size_t kCmd77HeaderSize = 9;          // card, channel, preambles, delimiter, 5-byte address
constexpr size_t kEmbeddedCommandPos = 9;
constexpr size_t kEmbeddedCountPos = 10;
constexpr size_t kEmbeddedDataPos = 11;
constexpr size_t kMaxFrameCount = 255;  // byte counts are one byte on the wire

}  // namespace

// The caller gets a pool buffer holding a copy of the stored request and owns it from then on.
// nullptr means the command has no request slot, no record has the slave id, the slot's timestamp
// is not kTimestampMarker, or the pool is empty.
void* PackageStoredRequest(uint16_t command, uint8_t slaveId)
{
    DeviceDatabase* db = Db();
    int32_t slot = GetRequestCmdIdx(command);
    if (db == nullptr || slot == kHartCmdIdxNone) return nullptr;
    size_t size = GetHartCmdSlotSize(slot);
    uint8_t request[kWiHartRequestItemBytes];
    {
        // The slot is copied to the stack under the mutex, so the pool reservation and the log
        // line below run with the database released.
        OsMutexGuard guard(db->mutex);
        int fileIdx = FindBySlaveIdLocked(*db, slaveId);
        if (fileIdx < 0 || db->CommandTimestampTable[fileIdx][slot] != kTimestampMarker) return nullptr;
        std::memcpy(request, db->commandData[fileIdx].bytes + GetHartCmdSlotOffset(slot), size);
    }
    auto* buffer = static_cast<uint8_t*>(PoolMgrReserveWiHartRequestItem());
    if (buffer == nullptr) {
        fnLog(2, "Failure to package WiHartRequest, memory not available\n");
        return nullptr;
    }
    std::memcpy(buffer, request, size);
    return buffer;
}

// Returns 1 when copyOut carries a new pool buffer with the request embedded in command 77. On 0 a
// non-null copyOut is still a plain copy of item, sharing its wiHartData pointer. The buffer of
// item itself is not released here in either case.
int PackageSubDeviceCommandIn77(QueueItem* copyOut, const QueueItem& item)
{
    if (copyOut == nullptr) return 0;
    *copyOut = item;
    DeviceDatabase* db = Db();
    if (db == nullptr || item.hartCmd < 0 || item.hartCmd > 0xFFFF) return 0;
    uint16_t command = static_cast<uint16_t>(item.hartCmd);
    const auto* request = static_cast<const uint8_t*>(item.wiHartData);

    // Embedded count as the frame states it, and the request bytes to carry.
    const HartCmdDataLayout* row = GetHartCmdDataLayout(command);
    size_t count;
    const uint8_t* data;
    size_t dataLength;
    // A raw or unlisted command brings its own length: byte 0 is the count and the data follows
    // it.
    if (row == nullptr || item.rawForward == 1) {
        if (request == nullptr) return 0;
        count = request[0];
        data = request + 1;
        dataLength = count;
    } else {
        // The whole request-slot layout goes along: the count bytes of
        // commands 9 and 33 and the data of command 48 sit past nFrameSize - 5.
        count = row->nFrameSize - 5u;
        data = request;
        dataLength = std::max<size_t>(row->requestSlotSize, count);
    }
    size_t dataPos = kEmbeddedDataPos;
    // A command above 255 puts its two number bytes, high byte first, ahead of the data. Command
    // 512 with 4 data bytes becomes 31, 6, 2, 0 from position 9, and the data starts at 13 instead
    // of 11.
    if (command > 0xFF) {
        count += 2;
        dataPos += 2;
    }
    // The frame limit leaves room for count up to 244, since 11 + 244 is 255. The buffer limit is
    // tested apart because dataLength can be larger than count.
    if (count > kMaxFrameCount || kEmbeddedDataPos + count > kMaxFrameCount ||
        dataPos + dataLength > kWiHartRequestItemBytes) {
        return 0;
    }

    uint8_t header[kCmd77HeaderSize];
    {
        // The 9 header bytes come from the command 77 request already stored for this slave id;
        // without one there is nothing to wrap the command in.
        OsMutexGuard guard(db->mutex);
        int fileIdx = FindBySlaveIdLocked(*db, item.slaveId);
        int32_t slot = GetRequestCmdIdx(kCmd77);
        if (fileIdx < 0 || db->CommandTimestampTable[fileIdx][slot] != kTimestampMarker) return 0;
        std::memcpy(header, db->commandData[fileIdx].bytes + GetHartCmdSlotOffset(slot), sizeof header);
    }
    // Reserving after the last refusal means no earlier return has a buffer to give back.
    auto* buffer = static_cast<uint8_t*>(PoolMgrReserveWiHartRequestItem());
    if (buffer == nullptr) return 0;
    std::memcpy(buffer, header, sizeof header);
    buffer[kEmbeddedCommandPos] = command > 0xFF ? kExtendedCommandMarker : static_cast<uint8_t>(command);
    buffer[kEmbeddedCountPos] = static_cast<uint8_t>(count);
    if (command > 0xFF) {
        buffer[kEmbeddedDataPos] = static_cast<uint8_t>(command >> 8);
        buffer[kEmbeddedDataPos + 1] = static_cast<uint8_t>(command);
    }
    if (data != nullptr) std::memcpy(buffer + dataPos, data, dataLength);
    copyOut->wiHartData = buffer;
    copyOut->hartCmd = kCmd77;
    return 1;
}
