// The per-command slots of a device record: every command the gateway sends
// has a request slot (even HartCmdIdx) and a response slot (odd), with fixed
// sizes, in the order the HART Tx command table assigns them.
#pragma once

#include <cstddef>
#include <cstdint>

// Slot numbers 0..171 are the HartCmdIdx values of the Tx command table
// (hartcmd/hart_cmd_index.h). Until that header is on main the database keeps
// the two constants below; every operation takes a slot as int32_t, so the
// enumerators and plain numbers pass alike.
inline constexpr int32_t kNumHartCmdIdx = 172;
inline constexpr int32_t kHartCmdIdxNone = -2;  // -ENOENT: no slot
inline constexpr int kNumHartCommands = 86;
inline constexpr size_t kDeviceDataRecordSize = 2012;  // all 172 slots of one device

// Which slot of a command holds the never-stale marker after a reset.
enum class CmdMarker : uint8_t {
    None,
    Request,   // read without request data, or request data that starts as zeros
    Response,  // write command, whose answer never needs refreshing
};

struct HartCmdDataLayout {
    uint16_t nCommand;
    uint8_t nFrameSize;  // 5 plus the request data bytes of the command's frame
    int32_t nRequestDataIdx;
    int32_t nResponseDataIdx;
    uint16_t requestSlotSize;
    uint16_t responseSlotSize;
    CmdMarker defaultMarker;
};

// Row of a command, found by bisection, or nullptr.
const HartCmdDataLayout* GetHartCmdDataLayout(uint16_t command);
// Row 0..85 in command order, or nullptr.
const HartCmdDataLayout* GetHartCmdDataLayoutByRow(int row);
int GetHartCmdLayoutRow(uint16_t command);  // 0..85, or -1 when unsupported
int32_t GetRequestCmdIdx(uint16_t command);   // kHartCmdIdxNone when unsupported
int32_t GetResponseCmdIdx(uint16_t command);  // kHartCmdIdxNone when unsupported
size_t GetHartCmdSlotSize(int32_t cmdIdx);    // 0 outside 0..171
size_t GetHartCmdSlotOffset(int32_t cmdIdx);  // byte offset inside a DeviceDataRecord
int IsHartCmdSupported(uint16_t command);        // 1 or 0
