#include "modbus/modbus_values.h"

#include <cstring>

#include "core/bytes.h"
#include "core/os.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "wihart/tx_stack.h"
#include "wihart/wihart_queues.h"

namespace {

constexpr uint16_t kGatewayBusy = 2;

void CopyValue(const uint8_t* data, size_t first, uint8_t* out)
{
    if (data == nullptr) return;
    std::memcpy(out, data + first, 4);
}

int FileIndexOf(const uint8_t* slaveId)
{
    int fileIdx = -1;
    if (slaveId == nullptr || GetFileIndexBySlaveId(*slaveId, &fileIdx) != 0) return -1;
    return fileIdx;
}

uint8_t LowByte(int value) { return value < 0 ? 0 : static_cast<uint8_t>(value > 255 ? 255 : value); }

}  // namespace

void GetDevLoopCurrent(const uint8_t* data, uint8_t* out) { CopyValue(data, 0, out); }
void GetDevPV(const uint8_t* data, uint8_t* out) { CopyValue(data, 5, out); }
void GetDevSV(const uint8_t* data, uint8_t* out) { CopyValue(data, 10, out); }
void GetDevTV(const uint8_t* data, uint8_t* out) { CopyValue(data, 15, out); }
void GetDevQV(const uint8_t* data, uint8_t* out) { CopyValue(data, 20, out); }

void GetDevExtStatus(const uint8_t* data, uint8_t* out)
{
    if (data != nullptr) out[1] = data[6];
}

void GetDevStatus(const uint8_t* data, uint8_t* out)
{
    DeviceStatusRecord status{};
    const int fileIdx = FileIndexOf(data);
    if (fileIdx >= 0 && ReadDeviceStatus(fileIdx, &status) == 0) out[1] = status.DeviceStatus;
}

void GetDevBattLife(const uint8_t* data, uint8_t* out)
{
    DeviceStatusRecord status{};
    const int fileIdx = FileIndexOf(data);
    if (fileIdx >= 0 && ReadDeviceStatus(fileIdx, &status) == 0) PutFloatBE(out, status.fBatteryLife);
}

void GetDevCommStatus(const uint8_t* data, uint8_t* out)
{
    if (data != nullptr) out[1] = IsDeviceConnectedBySlaveId(*data) == 1 ? 1 : 0;
}

void GetDevNumNeighbors(const uint8_t* data, uint8_t* out)
{
    DeviceDefinitionRecord def{};
    const int fileIdx = FileIndexOf(data);
    if (fileIdx >= 0 && ReadDeviceDefinition(fileIdx, &def) == 0) out[1] = static_cast<uint8_t>(def.nNumOfParents);
}

uint16_t GetGatewayTxStatus()
{
    const bool full = QueueIsFull(GetWiHartTxHighQueue()) == 1 || QueueIsFull(GetWiHartTxMedQueue()) == 1 ||
                      QueueIsFull(GetWiHartTxLowQueue()) == 1 || TxStackIsFull() == 1;
    return full ? kGatewayBusy : 0;
}

void GetGwStatus(const uint8_t*, uint8_t* out) { PutU16BE(out, GetGatewayTxStatus()); }
void GetGwWiHartDeviceCnt(const uint8_t*, uint8_t* out) { out[1] = LowByte(GetWiHartDeviceCount()); }
void GetGwTotalDeviceCnt(const uint8_t*, uint8_t* out) { out[1] = LowByte(GetTotalDeviceCount() - 1); }
void GetGwLiveDeviceCnt(const uint8_t*, uint8_t* out) { out[1] = LowByte(GetLiveDeviceCount()); }
void GetGwTime(const uint8_t*, uint8_t* out) { PutU32BE(out, static_cast<uint32_t>(GetRealtimeMs() / 1000)); }
