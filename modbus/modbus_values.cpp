/*
 * Turns stored HART answers, device database records and network statistics into Modbus register
 * bytes, high byte first. Getters share one signature, but data means different things: for the
 * loop current, PV to QV and extended status it is the stored answer itself, while the other
 * device getters take a pointer to the slave id and look the device up. The gateway getters ignore
 * it. A getter that finds no value mostly leaves out untouched, and single-byte values go to
 * out[1] alone, so the caller must pass a zeroed area. Nothing is kept between calls.
 */
#include "modbus/modbus_values.h"

#include <cstring>

#include "core/bytes.h"
#include "core/log.h"
#include "core/os.h"
#include "core/pool.h"
#include "devicedb/cmddata.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "qos/qos.h"
#include "wihart/tx_stack.h"
#include "wihart/wihart_queues.h"

namespace {

constexpr uint16_t kGatewayBusy = 2;

// The four bytes are copied in the order they were stored, with no conversion. No length is
// passed, so data must hold at least first + 4 bytes, which is 24 for the QV at offset 20.
void CopyValue(const uint8_t* data, size_t first, uint8_t* out)
{
    if (data == nullptr) return;
    std::memcpy(out, data + first, 4);
}

// The database index for the slave id, or -1 for a null pointer or a failed lookup; callers test
// for a negative index before reading any record.
int FileIndexOf(const uint8_t* slaveId)
{
    int fileIdx = -1;
    if (slaveId == nullptr || GetFileIndexBySlaveId(*slaveId, &fileIdx) != 0) return -1;
    return fileIdx;
}

constexpr int kDebugValueAge = 26;
constexpr uint16_t kCmdVariableCodes = 9;
constexpr uint16_t kCmdDeviceVariables = 33;
constexpr int kVariableCodeCount = 8;
constexpr size_t kCmd9SlotBytes = 8;       // each slot of the command 9 answer starts with its code
constexpr size_t kCmd33SlotBytes = 6;      // code, units, float
constexpr int kCmd33Slots = 4;

// 1 when command 3 bursts and the variable was updated within three burst
// periods (the period is HART time, 1/32 ms).
uint8_t VariableUpdatedInTime(const uint8_t* slaveId, int variable)
{
    DeviceDefinitionRecord def{};
    const int fileIdx = FileIndexOf(slaveId);
    if (fileIdx < 0 || ReadDeviceDefinition(fileIdx, &def) != 0) return 0;
    if (variable == 0) DebugLog(kDebugValueAge, "\nGetDevPVAge for %s\n", def.MACaddress);
    if (def.nCmd3Bursting == 0) return 0;
    const uint64_t updated = ReadDeviceVariableTimestamp(fileIdx, variable);
    const uint64_t now = GetDatabaseTimeMs();
    // The shift by 5 divides by 32 and gives milliseconds: a stored period of 1920000 is 60000 ms,
    // so the window is 180000 ms.
    const uint64_t window = 3ull * (def.nCmd3UpdatePeriod >> 5);
    if (variable == 0)
        DebugLog(kDebugValueAge, "\nCommand 3 is BURSTING for device\nnow %llu updated %llu window %llu\n",
                 static_cast<unsigned long long>(now), static_cast<unsigned long long>(updated),
                 static_cast<unsigned long long>(window));
    // An update time of 0 counts as never updated. The now >= updated test must come before the
    // subtraction, which is unsigned and would wrap to a huge age. The limit is inclusive: with a
    // window of 180000 ms, an age of exactly 180000 still gives 1.
    return updated != 0 && now >= updated && now - updated <= window ? 1 : 0;
}

// When the statistics can't be fetched, put is not called and out keeps its content.
void PutNetworkValue(uint8_t* out, void (*put)(const QoSNetworkStats&, uint8_t*))
{
    QoSNetworkStats stats{};
    if (GetNetworkStatistics(&stats) != 0) return;
    put(stats, out);
}

// Clamps instead of truncating: 300 becomes 255, not 44, and a negative count becomes 0.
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

// Unlike the other device getters, the four age getters write out[1] in every case; an unknown
// device or one without command 3 bursting reads 0.
void GetDevPVAge(const uint8_t* data, uint8_t* out) { out[1] = VariableUpdatedInTime(data, 0); }
void GetDevSVAge(const uint8_t* data, uint8_t* out) { out[1] = VariableUpdatedInTime(data, 1); }
void GetDevTVAge(const uint8_t* data, uint8_t* out) { out[1] = VariableUpdatedInTime(data, 2); }
void GetDevQVAge(const uint8_t* data, uint8_t* out) { out[1] = VariableUpdatedInTime(data, 3); }

// Fills eight registers (16 bytes) with variable codes, taken from whichever of the command 9 and
// command 33 answers is newer. An unknown device leaves them untouched.
void GetDevVariableCodes(const uint8_t* data, uint8_t* out)
{
    const int fileIdx = FileIndexOf(data);
    if (fileIdx < 0) return;
    uint8_t cmd9[kWiHartRequestItemBytes]{};
    uint8_t cmd33[kWiHartRequestItemBytes]{};
    // A missing answer reads as zero codes.
    (void)GetHartCmdDataBySlaveId(1, *data, kCmdVariableCodes, cmd9, sizeof cmd9);
    (void)GetHartCmdDataBySlaveId(1, *data, kCmdDeviceVariables, cmd33, sizeof cmd33);
    const uint64_t at9 = ReadDeviceCmdTimestamp(fileIdx, GetResponseCmdIdx(kCmdVariableCodes));
    const uint64_t at33 = ReadDeviceCmdTimestamp(fileIdx, GetResponseCmdIdx(kCmdDeviceVariables));
    uint8_t codes[kVariableCodeCount]{};
    // A tie goes to command 9, including when both timestamps are equal because neither answer was
    // stored. Its codes sit at bytes 1, 9, 17 and so on up to 57, after one leading byte.
    if (at9 >= at33) {
        for (int i = 0; i < kVariableCodeCount; ++i) codes[i] = cmd9[1 + kCmd9SlotBytes * i];
    } else {
        // Command 33 has only four slots, with codes at bytes 0, 6, 12 and 18.
        for (int i = 0; i < kCmd33Slots; ++i) codes[i] = cmd33[kCmd33SlotBytes * i];
        // The last four codes can come only from the older command 9 answer, and only while it is
        // not stale by time; otherwise they stay 0.
        if (IsDeviceDataStaleBySlaveId(*data, kCmdVariableCodes, STALE_CHECK_TIME_ONLY) == 0)
            for (int i = kCmd33Slots; i < kVariableCodeCount; ++i) codes[i] = cmd9[1 + kCmd9SlotBytes * i];
    }
    // Each code takes the low byte of its own register: code 5 goes to out[11].
    for (int i = 0; i < kVariableCodeCount; ++i) out[2 * i + 1] = codes[i];
}

void GetGwDataAge(const uint8_t*, uint8_t* out)
{
    const uint64_t last = GetLastQoSUpdateTime();
    // Both times are in seconds here. The subtraction is signed so that an update time ahead of
    // the clock gives a negative age, shown as 0. An age of 100000 is shown as 65535, where a
    // plain cast would give 34464.
    const int64_t age = static_cast<int64_t>(GetRealtimeMs() / 1000) - static_cast<int64_t>(last);
    // Before the first update, or after the clock was set back, the age must not wrap into a small number.
    const uint16_t shown = last == 0 || age > UINT16_MAX ? UINT16_MAX : age < 0 ? 0 : static_cast<uint16_t>(age);
    PutU16BE(out, shown);
}

void GetGwNetReliability(const uint8_t*, uint8_t* out)
{
    PutNetworkValue(out, [](const QoSNetworkStats& s, uint8_t* o) { PutFloatBE(o, s.fNetReliability); });
}
void GetGwNetPathStability(const uint8_t*, uint8_t* out)
{
    PutNetworkValue(out, [](const QoSNetworkStats& s, uint8_t* o) { PutFloatBE(o, s.fNetPathStability); });
}
void GetGwNetLatency(const uint8_t*, uint8_t* out)
{
    PutNetworkValue(out, [](const QoSNetworkStats& s, uint8_t* o) { PutU32BE(o, s.nNetLatency); });
}
void GetGwLostUpstreamPackets(const uint8_t*, uint8_t* out)
{
    PutNetworkValue(out, [](const QoSNetworkStats& s, uint8_t* o) { PutU32BE(o, s.nLostUpstreamPackets); });
}

// One full queue, or a full transmit stack, is enough to report busy; the result is 2 or 0.
uint16_t GetGatewayTxStatus()
{
    const bool full = QueueIsFull(GetWiHartTxHighQueue()) == 1 || QueueIsFull(GetWiHartTxMedQueue()) == 1 ||
                      QueueIsFull(GetWiHartTxLowQueue()) == 1 || TxStackIsFull() == 1;
    return full ? kGatewayBusy : 0;
}

void GetGwStatus(const uint8_t*, uint8_t* out) { PutU16BE(out, GetGatewayTxStatus()); }
void GetGwWiHartDeviceCnt(const uint8_t*, uint8_t* out) { out[1] = LowByte(GetWiHartDeviceCount()); }
// The total is shown less one; a count of 0 gives -1, which LowByte turns into 0.
void GetGwTotalDeviceCnt(const uint8_t*, uint8_t* out) { out[1] = LowByte(GetTotalDeviceCount() - 1); }
void GetGwLiveDeviceCnt(const uint8_t*, uint8_t* out) { out[1] = LowByte(GetLiveDeviceCount()); }
void GetGwTime(const uint8_t*, uint8_t* out) { PutU32BE(out, static_cast<uint32_t>(GetRealtimeMs() / 1000)); }
