// HART Tx command table, request frame writer and request builders.
#include "hartcmd/hart_tx_cmd.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/bytes.h"
#include "core/log.h"
#include "core/os.h"

namespace {

// Named in the log lines, where support staff look for it.
constexpr const char* kSourceFile = ".././Src/WirelessHartTxCommandHandler";
// Manager client slot "WiHartTx": the only sender of HART requests.
constexpr int kWiHartTxClientId = 10;
// Command numbers above 255 do not fit the one command byte of a command 77 wrapper, so the
// wrapper holds 31 there and the real number follows as two big-endian bytes at the start of the
// embedded data.
constexpr uint16_t kCmdExpansion = 31;
constexpr uint16_t kCmdSubDevice = 77;
constexpr uint16_t kCmdWriteJoinKey = 768;
// Card, channel, preambles, delimiter, five address bytes, command, count.
constexpr size_t kCmd77HeaderSize = 11;
// Offsets within the command 77 request data, not within the frame. In a frame whose outermost
// command is 77 the request data starts at byte 5, so the embedded command is at byte 14 and its
// byte count at byte 15.
constexpr size_t kCmd77CommandByte = 9;
constexpr size_t kCmd77CountByte = 10;

// The writers below take a position and answer the next one, or the invalid marker. Since they
// refuse to write at the marker, a failure passes through a chain of appends and needs testing
// once, at the end.
bool IsValidPosition(size_t position) { return position != kHartFramePositionInvalid; }
// True when n more bytes fit from position on. The position is compared first, so the subtraction
// cannot wrap, and a huge n cannot overflow a sum. A position equal to the frame size still has
// room for zero bytes.
bool FrameHasRoom(size_t position, size_t n) {
    return IsValidPosition(position) && position <= kHartTxFrameSize && n <= kHartTxFrameSize - position;
}
// The same overflow-free form for reads from the request. With a request of 11 bytes, offset 11
// holds 0 bytes but not 2. Builders call this before they index or take a subspan, because a span
// does no range check of its own there.
bool RequestHolds(std::span<const uint8_t> request, size_t offset, size_t n) {
    return offset <= request.size() && n <= request.size() - offset;
}

// Sorted by command; the slots are those of the per-command store.
constexpr HartTxCmdEntry kHartTxCmdTable[] = {
    {.nCommand = 0, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 5, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0000_REQ, .nResponseDataIdx = HART_IDX_CMD0000_RSP, .nCommandCopy = 0},
    {.nCommand = 1, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 5, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0001_REQ, .nResponseDataIdx = HART_IDX_CMD0001_RSP, .nCommandCopy = 1},
    {.nCommand = 2, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 5, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0002_REQ, .nResponseDataIdx = HART_IDX_CMD0002_RSP, .nCommandCopy = 2},
    {.nCommand = 3, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 5, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0003_REQ, .nResponseDataIdx = HART_IDX_CMD0003_RSP, .nCommandCopy = 3},
    {.nCommand = 6, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 7, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0006_REQ, .nResponseDataIdx = HART_IDX_CMD0006_RSP, .nCommandCopy = 6},
    {.nCommand = 7, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 5, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0007_REQ, .nResponseDataIdx = HART_IDX_CMD0007_RSP, .nCommandCopy = 7},
    {.nCommand = 8, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 5, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0008_REQ, .nResponseDataIdx = HART_IDX_CMD0008_RSP, .nCommandCopy = 8},
    {.nCommand = 9, .pfnBuildRequestData = BuildCmd0009RequestData, .nFrameSize = 13, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0009_REQ, .nResponseDataIdx = HART_IDX_CMD0009_RSP, .nCommandCopy = 9},
    {.nCommand = 11, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 11, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0011_REQ, .nResponseDataIdx = HART_IDX_CMD0011_RSP, .nCommandCopy = 11},
    {.nCommand = 12, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 5, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0012_REQ, .nResponseDataIdx = HART_IDX_CMD0012_RSP, .nCommandCopy = 12},
    {.nCommand = 13, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 5, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0013_REQ, .nResponseDataIdx = HART_IDX_CMD0013_RSP, .nCommandCopy = 13},
    {.nCommand = 14, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 5, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0014_REQ, .nResponseDataIdx = HART_IDX_CMD0014_RSP, .nCommandCopy = 14},
    {.nCommand = 15, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 5, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0015_REQ, .nResponseDataIdx = HART_IDX_CMD0015_RSP, .nCommandCopy = 15},
    {.nCommand = 16, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 5, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0016_REQ, .nResponseDataIdx = HART_IDX_CMD0016_RSP, .nCommandCopy = 16},
    {.nCommand = 17, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 29, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0017_REQ, .nResponseDataIdx = HART_IDX_CMD0017_RSP, .nCommandCopy = 17},
    {.nCommand = 18, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 26, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0018_REQ, .nResponseDataIdx = HART_IDX_CMD0018_RSP, .nCommandCopy = 18},
    {.nCommand = 19, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 8, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0019_REQ, .nResponseDataIdx = HART_IDX_CMD0019_RSP, .nCommandCopy = 19},
    {.nCommand = 20, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 5, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0020_REQ, .nResponseDataIdx = HART_IDX_CMD0020_RSP, .nCommandCopy = 20},
    {.nCommand = 21, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 37, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0021_REQ, .nResponseDataIdx = HART_IDX_CMD0021_RSP, .nCommandCopy = 21},
    {.nCommand = 22, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 37, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0022_REQ, .nResponseDataIdx = HART_IDX_CMD0022_RSP, .nCommandCopy = 22},
    {.nCommand = 33, .pfnBuildRequestData = BuildCmd0033RequestData, .nFrameSize = 9, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0033_REQ, .nResponseDataIdx = HART_IDX_CMD0033_RSP, .nCommandCopy = 33},
    {.nCommand = 34, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 9, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0034_REQ, .nResponseDataIdx = HART_IDX_CMD0034_RSP, .nCommandCopy = 34},
    {.nCommand = 35, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 14, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0035_REQ, .nResponseDataIdx = HART_IDX_CMD0035_RSP, .nCommandCopy = 35},
    {.nCommand = 42, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 5, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0042_REQ, .nResponseDataIdx = HART_IDX_CMD0042_RSP, .nCommandCopy = 42},
    {.nCommand = 44, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 6, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0044_REQ, .nResponseDataIdx = HART_IDX_CMD0044_RSP, .nCommandCopy = 44},
    {.nCommand = 48, .pfnBuildRequestData = BuildCmd0048RequestData, .nFrameSize = 5, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0048_REQ, .nResponseDataIdx = HART_IDX_CMD0048_RSP, .nCommandCopy = 48},
    {.nCommand = 71, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 6, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0071_REQ, .nResponseDataIdx = HART_IDX_CMD0071_RSP, .nCommandCopy = 71},
    {.nCommand = 74, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 5, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0074_REQ, .nResponseDataIdx = HART_IDX_CMD0074_RSP, .nCommandCopy = 74},
    {.nCommand = 75, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 8, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0075_REQ, .nResponseDataIdx = HART_IDX_CMD0075_RSP, .nCommandCopy = 75},
    {.nCommand = 76, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 5, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0076_REQ, .nResponseDataIdx = HART_IDX_CMD0076_RSP, .nCommandCopy = 76},
    {.nCommand = 77, .pfnBuildRequestData = BuildCmd0077RequestData, .nFrameSize = 16, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0077_REQ, .nResponseDataIdx = HART_IDX_CMD0077_RSP, .nCommandCopy = 77},
    {.nCommand = 84, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 7, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0084_REQ, .nResponseDataIdx = HART_IDX_CMD0084_RSP, .nCommandCopy = 84},
    {.nCommand = 87, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 6, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0087_REQ, .nResponseDataIdx = HART_IDX_CMD0087_RSP, .nCommandCopy = 87},
    {.nCommand = 89, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 15, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0089_REQ, .nResponseDataIdx = HART_IDX_CMD0089_RSP, .nCommandCopy = 89},
    {.nCommand = 93, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 6, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0093_REQ, .nResponseDataIdx = HART_IDX_CMD0093_RSP, .nCommandCopy = 93},
    {.nCommand = 95, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 5, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0095_REQ, .nResponseDataIdx = HART_IDX_CMD0095_RSP, .nCommandCopy = 95},
    {.nCommand = 101, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 6, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0101_REQ, .nResponseDataIdx = HART_IDX_CMD0101_RSP, .nCommandCopy = 101},
    {.nCommand = 103, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 14, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0103_REQ, .nResponseDataIdx = HART_IDX_CMD0103_RSP, .nCommandCopy = 103},
    {.nCommand = 104, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 13, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0104_REQ, .nResponseDataIdx = HART_IDX_CMD0104_RSP, .nCommandCopy = 104},
    {.nCommand = 105, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 6, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0105_REQ, .nResponseDataIdx = HART_IDX_CMD0105_RSP, .nCommandCopy = 105},
    {.nCommand = 107, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 14, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0107_REQ, .nResponseDataIdx = HART_IDX_CMD0107_RSP, .nCommandCopy = 107},
    {.nCommand = 108, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 8, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0108_REQ, .nResponseDataIdx = HART_IDX_CMD0108_RSP, .nCommandCopy = 108},
    {.nCommand = 109, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 7, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0109_REQ, .nResponseDataIdx = HART_IDX_CMD0109_RSP, .nCommandCopy = 109},
    {.nCommand = 146, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 11, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0146_REQ, .nResponseDataIdx = HART_IDX_CMD0146_RSP, .nCommandCopy = 146},
    {.nCommand = 147, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 5, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0147_REQ, .nResponseDataIdx = HART_IDX_CMD0147_RSP, .nCommandCopy = 147},
    {.nCommand = 148, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 11, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0148_REQ, .nResponseDataIdx = HART_IDX_CMD0148_RSP, .nCommandCopy = 148},
    {.nCommand = 512, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 5, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0512_REQ, .nResponseDataIdx = HART_IDX_CMD0512_RSP, .nCommandCopy = 512},
    {.nCommand = 513, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 8, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0513_REQ, .nResponseDataIdx = HART_IDX_CMD0513_RSP, .nCommandCopy = 513},
    {.nCommand = 768, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 21, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0768_REQ, .nResponseDataIdx = HART_IDX_CMD0768_RSP, .nCommandCopy = 768},
    {.nCommand = 769, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 5, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0769_REQ, .nResponseDataIdx = HART_IDX_CMD0769_RSP, .nCommandCopy = 769},
    {.nCommand = 773, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 7, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0773_REQ, .nResponseDataIdx = HART_IDX_CMD0773_RSP, .nCommandCopy = 773},
    {.nCommand = 774, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 5, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0774_REQ, .nResponseDataIdx = HART_IDX_CMD0774_RSP, .nCommandCopy = 774},
    {.nCommand = 776, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 5, .eDestination = HART_DEST_ACCESS_POINT, .nRequestDataIdx = HART_IDX_CMD0776_REQ, .nResponseDataIdx = HART_IDX_CMD0776_RSP, .nCommandCopy = 776},
    {.nCommand = 778, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 5, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0778_REQ, .nResponseDataIdx = HART_IDX_CMD0778_RSP, .nCommandCopy = 778},
    {.nCommand = 779, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 5, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0779_REQ, .nResponseDataIdx = HART_IDX_CMD0779_RSP, .nCommandCopy = 779},
    {.nCommand = 781, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 5, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0781_REQ, .nResponseDataIdx = HART_IDX_CMD0781_RSP, .nCommandCopy = 781},
    {.nCommand = 793, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 12, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0793_REQ, .nResponseDataIdx = HART_IDX_CMD0793_RSP, .nCommandCopy = 793},
    {.nCommand = 795, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 10, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0795_REQ, .nResponseDataIdx = HART_IDX_CMD0795_RSP, .nCommandCopy = 795},
    {.nCommand = 796, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 6, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0796_REQ, .nResponseDataIdx = HART_IDX_CMD0796_RSP, .nCommandCopy = 796},
    {.nCommand = 797, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 6, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0797_REQ, .nResponseDataIdx = HART_IDX_CMD0797_RSP, .nCommandCopy = 797},
    {.nCommand = 798, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 5, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0798_REQ, .nResponseDataIdx = HART_IDX_CMD0798_RSP, .nCommandCopy = 798},
    {.nCommand = 804, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 5, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0804_REQ, .nResponseDataIdx = HART_IDX_CMD0804_RSP, .nCommandCopy = 804},
    {.nCommand = 805, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 6, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0805_REQ, .nResponseDataIdx = HART_IDX_CMD0805_RSP, .nCommandCopy = 805},
    {.nCommand = 808, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 5, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0808_REQ, .nResponseDataIdx = HART_IDX_CMD0808_RSP, .nCommandCopy = 808},
    {.nCommand = 809, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 6, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0809_REQ, .nResponseDataIdx = HART_IDX_CMD0809_RSP, .nCommandCopy = 809},
    {.nCommand = 810, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 5, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0810_REQ, .nResponseDataIdx = HART_IDX_CMD0810_RSP, .nCommandCopy = 810},
    {.nCommand = 811, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 6, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0811_REQ, .nResponseDataIdx = HART_IDX_CMD0811_RSP, .nCommandCopy = 811},
    {.nCommand = 817, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 5, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0817_REQ, .nResponseDataIdx = HART_IDX_CMD0817_RSP, .nCommandCopy = 817},
    {.nCommand = 818, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 8, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0818_REQ, .nResponseDataIdx = HART_IDX_CMD0818_RSP, .nCommandCopy = 818},
    {.nCommand = 821, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 6, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0821_REQ, .nResponseDataIdx = HART_IDX_CMD0821_RSP, .nCommandCopy = 821},
    {.nCommand = 822, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 5, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0822_REQ, .nResponseDataIdx = HART_IDX_CMD0822_RSP, .nCommandCopy = 822},
    {.nCommand = 833, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 12, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0833_REQ, .nResponseDataIdx = HART_IDX_CMD0833_RSP, .nCommandCopy = 833},
    {.nCommand = 836, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 10, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0836_REQ, .nResponseDataIdx = HART_IDX_CMD0836_RSP, .nCommandCopy = 836},
    {.nCommand = 960, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 6, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0960_REQ, .nResponseDataIdx = HART_IDX_CMD0960_RSP, .nCommandCopy = 960},
    {.nCommand = 962, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 7, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0962_REQ, .nResponseDataIdx = HART_IDX_CMD0962_RSP, .nCommandCopy = 962},
    {.nCommand = 972, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 15, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD0972_REQ, .nResponseDataIdx = HART_IDX_CMD0972_RSP, .nCommandCopy = 972},
    {.nCommand = 1152, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 8, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD1152_REQ, .nResponseDataIdx = HART_IDX_CMD1152_RSP, .nCommandCopy = 1152},
    {.nCommand = 1793, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 6, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD1793_REQ, .nResponseDataIdx = HART_IDX_CMD1793_RSP, .nCommandCopy = 1793},
    {.nCommand = 1794, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 6, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD1794_REQ, .nResponseDataIdx = HART_IDX_CMD1794_RSP, .nCommandCopy = 1794},
    {.nCommand = 1921, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 11, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD1921_REQ, .nResponseDataIdx = HART_IDX_CMD1921_RSP, .nCommandCopy = 1921},
    {.nCommand = 1922, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 10, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD1922_REQ, .nResponseDataIdx = HART_IDX_CMD1922_RSP, .nCommandCopy = 1922},
    {.nCommand = 1923, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 11, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD1923_REQ, .nResponseDataIdx = HART_IDX_CMD1923_RSP, .nCommandCopy = 1923},
    {.nCommand = 1924, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 11, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD1924_REQ, .nResponseDataIdx = HART_IDX_CMD1924_RSP, .nCommandCopy = 1924},
    {.nCommand = 1925, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 11, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD1925_REQ, .nResponseDataIdx = HART_IDX_CMD1925_RSP, .nCommandCopy = 1925},
    {.nCommand = 1926, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 10, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD1926_REQ, .nResponseDataIdx = HART_IDX_CMD1926_RSP, .nCommandCopy = 1926},
    {.nCommand = 1927, .pfnBuildRequestData = BuildFixedRequestData, .nFrameSize = 11, .eDestination = HART_DEST_DEVICE, .nRequestDataIdx = HART_IDX_CMD1927_REQ, .nResponseDataIdx = HART_IDX_CMD1927_RSP, .nCommandCopy = 1927},
};

// A row added or removed without changing the declared table size stops the build here, which
// matters because the lookup by row number checks against that declared size.
static_assert(std::size(kHartTxCmdTable) == static_cast<size_t>(kHartTxCmdTableSize));

// Usable both at compile time for the built-in table and at run time for rows handed to
// CheckHartTxCmdRows. An empty set of rows passes.
constexpr bool RowsAscendWithCopies(std::span<const HartTxCmdEntry> rows) {
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].nCommandCopy != rows[i].nCommand) return false;
        // Equal neighbours fail as well as descending ones, so a command listed twice is caught.
        // The i + 1 test comes first to keep the last row from reading past the end.
        if (i + 1 < rows.size() && rows[i].nCommand >= rows[i + 1].nCommand) return false;
    }
    return true;
}
static_assert(RowsAscendWithCopies(kHartTxCmdTable), "bisection needs strictly ascending rows");

// Every slot belongs to exactly one row: request even, response the next one.
constexpr bool SlotsCoverStoreOnce() {
    // One counter for each slot of the store, raised whenever a row names that slot.
    int uses[HART_CMD_IDX_COUNT] = {};
    for (const HartTxCmdEntry& row : kHartTxCmdTable) {
        // A row with request slot 4 must have response slot 5. Slots 5 and 6 would fail on the odd
        // request slot.
        if (row.nRequestDataIdx % 2 != 0 || row.nResponseDataIdx != row.nRequestDataIdx + 1) return false;
        // Bounding the response slot bounds the request slot too, as it is one lower. This has to
        // come before the two increments, which use both as array indexes.
        if (row.nResponseDataIdx >= static_cast<uint32_t>(HART_CMD_IDX_COUNT)) return false;
        ++uses[row.nRequestDataIdx];
        ++uses[row.nResponseDataIdx];
    }
    // A slot no row names leaves 0 and a slot shared by two rows leaves 2. Passing therefore means
    // the store holds exactly two slots per row, and that the lookup by slot has one definite
    // answer.
    for (int n : uses) {
        if (n != 1) return false;
    }
    return true;
}
static_assert(SlotsCoverStoreOnce());

// The lower bound keeps the unsigned subtraction of the header size from wrapping, and the upper
// bound keeps the remaining data count within the single count byte of the frame.
constexpr bool FrameSizesFit() {
    for (const HartTxCmdEntry& row : kHartTxCmdTable) {
        if (row.nFrameSize < kHartTxFrameHeaderSize || row.nFrameSize > kHartTxFrameHeaderSize + 255) return false;
    }
    return true;
}
static_assert(FrameSizesFit());

// Row of each slot, for the lookups by slot.
constexpr std::array<int16_t, HART_CMD_IDX_COUNT> MakeRowBySlot() {
    // The array starts out as zeros, so a slot without a row would silently point at row 0.
    // SlotsCoverStoreOnce rules that out, which is why its assertion must stay in force when rows
    // change.
    std::array<int16_t, HART_CMD_IDX_COUNT> rowBySlot{};
    for (size_t i = 0; i < std::size(kHartTxCmdTable); ++i) {
        // Both slots of a pair get the same row, so a caller searching by slot gets the command
        // but must look at the row's two indexes to tell request from response.
        rowBySlot[kHartTxCmdTable[i].nRequestDataIdx] = static_cast<int16_t>(i);
        rowBySlot[kHartTxCmdTable[i].nResponseDataIdx] = static_cast<int16_t>(i);
    }
    return rowBySlot;
}
constexpr std::array<int16_t, HART_CMD_IDX_COUNT> kRowBySlot = MakeRowBySlot();

// Only the WiHart Tx thread builds frames, so the buffer needs no lock; the
// flag and the link are set by the link's start and stop on another thread.
HartTxFrameBuffer g_frame{};
// The array itself is static and occupies its memory all the time. This flag alone decides whether
// SendHartTxRequest may use it.
std::atomic<bool> g_frameExists{false};
// The link is held by address, so the object must outlive its time as the current link.
std::atomic<const HartTxManagerLink*> g_link{nullptr};

}  // namespace

// ---- Table lookups ----------------------------------------------------------

const HartTxCmdEntry* GetHartTxCmdTableElement(uint16_t command) {
    const HartTxCmdEntry* end = std::end(kHartTxCmdTable);
    // Finds the first row whose command is not below the one asked for. Command 4 lands on the row
    // of command 6 and command 2000 lands on the end, so both the end test and the equality test
    // are needed, in that order.
    const HartTxCmdEntry* row = std::lower_bound(
        std::begin(kHartTxCmdTable), end, command,
        [](const HartTxCmdEntry& entry, uint16_t value) { return entry.nCommand < value; });
    return (row != end && row->nCommand == command) ? row : nullptr;
}

// Takes the row's place in the table, not a command number or a slot: row 4 is command 6.
const HartTxCmdEntry* GetHartTxCmdTableElementByIndex(int32_t row) {
    if (row < 0 || row >= kHartTxCmdTableSize) return nullptr;
    return &kHartTxCmdTable[row];
}

int32_t GetHartTxCmdTableSize() { return kHartTxCmdTableSize; }

// Accepts a request or a response slot. The validity test must come first, as the index is then
// used unchecked on the slot array, and HART_CMD_IDX_NONE from the lookups below may be passed in
// by a caller.
const HartTxCmdEntry* FindHartTxCmdByDataIndex(int32_t idx) {
    if (!IsValidHartCmdIdx(idx)) return nullptr;
    return &kHartTxCmdTable[kRowBySlot[static_cast<size_t>(idx)]];
}

// An unlisted command gives HART_CMD_IDX_NONE, which callers must test for before they use the
// answer as a slot.
int32_t fnGetHartCmdIdxByHartCmdResponse(uint16_t command) {
    const HartTxCmdEntry* row = GetHartTxCmdTableElement(command);
    return row ? static_cast<int32_t>(row->nResponseDataIdx) : HART_CMD_IDX_NONE;
}

int32_t GetHartCmdRequestDataIndex(uint16_t command) {
    const HartTxCmdEntry* row = GetHartTxCmdTableElement(command);
    return row ? static_cast<int32_t>(row->nRequestDataIdx) : HART_CMD_IDX_NONE;
}

// Data bytes without the frame header: command 6 has a frame size of 7, which leaves 2. The answer
// 0 stands both for a listed command without data and for an unlisted one. For commands 9, 33, 48
// and 77 the row's figure is fixed, while their builders choose the length from the request.
uint32_t GetHartCmdRequestDataSize(uint16_t command) {
    const HartTxCmdEntry* row = GetHartTxCmdTableElement(command);
    return row ? row->nFrameSize - static_cast<uint32_t>(kHartTxFrameHeaderSize) : 0;
}

// Turns the shared row check into 0 for good rows and -1 for bad ones, without ending the program,
// so the verdict can be had apart from the fatal check below.
int CheckHartTxCmdRows(std::span<const HartTxCmdEntry> rows) { return RowsAscendWithCopies(rows) ? 0 : -1; }

// Returns only when the rows pass. Otherwise it waits three seconds and ends the whole process
// with -1, because a bisection over unordered rows could miss commands that are listed.
void CheckHartTxCmdTable(std::span<const HartTxCmdEntry> rows) {
    if (CheckHartTxCmdRows(rows) == 0) return;
    SleepMs(3000);
    exit(-1);
}

// The built-in table has already passed the same test at compile time, so this call returns at
// once for it.
void CheckHartTxCmdTable() { CheckHartTxCmdTable(kHartTxCmdTable); }

// ---- Frame writing ----------------------------------------------------------

size_t WriteHartFrameHeader(HartTxFrameBuffer& frame, size_t position, uint16_t command) {
    // All four bytes are checked at once, so a header is written whole or not at all. The byte
    // count is not part of it: the request builders append that next, at position 4 when the
    // header starts at 0.
    if (!FrameHasRoom(position, 4)) return kHartFramePositionInvalid;
    frame[position] = 0;
    frame[position + 1] = 0;
    // The command goes out high byte first: 768 becomes 03 00. HartTxFrameCarriesJoinKey reads it
    // back from the same two bytes.
    PutU16BE(&frame[position + 2], command);
    return position + 4;
}

// Positions count from the frame's first byte, so the next free position is already the length.
size_t GetHartFrameLength(const HartTxFrameBuffer&, size_t position) { return position; }

size_t AppendFrameByte(HartTxFrameBuffer& frame, size_t position, uint8_t byte) {
    if (!FrameHasRoom(position, 1)) return kHartFramePositionInvalid;
    frame[position] = byte;
    return position + 1;
}

// Either copies all n bytes or changes nothing and answers the invalid position. With n of 0 the
// copy is skipped, so bytes may then be null, as it can be for an empty request.
size_t AppendFrameBytes(HartTxFrameBuffer& frame, const uint8_t* bytes, size_t position, size_t n) {
    if (!FrameHasRoom(position, n)) return kHartFramePositionInvalid;
    if (n > 0) std::memcpy(&frame[position], bytes, n);
    return position + n;
}

// Same limits and answers as AppendFrameBytes, but the last source byte goes first: 01 02 03 is
// written as 03 02 01.
size_t AppendBytesReversed(HartTxFrameBuffer& frame, const uint8_t* bytes, size_t position, size_t n) {
    if (!FrameHasRoom(position, n)) return kHartFramePositionInvalid;
    for (size_t i = 0; i < n; ++i) frame[position + i] = bytes[n - 1 - i];
    return position + n;
}

// Layout for commands forwarded as they come: request byte 0 is the count and the data follows it,
// whereas the table's builders expect data from byte 0. A request of 02 AA BB puts those same
// three bytes in the frame. An empty request, or a count larger than what follows, answers the
// invalid position.
size_t AppendRawRequestData(HartTxFrameBuffer& frame, size_t position, std::span<const uint8_t> request) {
    if (!RequestHolds(request, 0, 1)) return kHartFramePositionInvalid;
    const uint8_t count = request[0];
    if (!RequestHolds(request, 1, count)) return kHartFramePositionInvalid;
    // The result is not tested here, because AppendFrameBytes refuses an invalid position and
    // hands the failure on.
    position = AppendFrameByte(frame, position, count);
    return AppendFrameBytes(frame, request.data() + 1, position, count);
}

// Takes the count from byte 10 of a command 77 request and the data from byte 11, and writes both.
// For an expanded command the two number bytes belong to that data and are covered by its count,
// so they pass through unchanged.
size_t AppendRawEmbeddedData(HartTxFrameBuffer& frame, size_t position, std::span<const uint8_t> request) {
    if (!RequestHolds(request, kCmd77CountByte, 1)) return kHartFramePositionInvalid;
    const uint8_t count = request[kCmd77CountByte];
    if (!RequestHolds(request, kCmd77HeaderSize, count)) return kHartFramePositionInvalid;
    position = AppendFrameByte(frame, position, count);
    return AppendFrameBytes(frame, request.data() + kCmd77HeaderSize, position, count);
}

// Rebuilds a wrapper without looking up the embedded command, for requests that are forwarded raw.
// An embedded count of 2 gives an outer count of 13: ten addressing and command bytes, the
// embedded count byte and 2 data bytes.
size_t BuildRawCmd77RequestData(HartTxFrameBuffer& frame, size_t position, std::span<const uint8_t> request) {
    if (!RequestHolds(request, 0, kCmd77HeaderSize)) return kHartFramePositionInvalid;
    const size_t outerCount = kCmd77HeaderSize + request[kCmd77CountByte];
    // A byte count is one byte: a longer embedded request cannot be framed.
    if (outerCount > 255) return kHartFramePositionInvalid;
    position = AppendFrameByte(frame, position, static_cast<uint8_t>(outerCount));
    // Copies ten bytes, up to but not including the embedded count, because AppendRawEmbeddedData
    // writes that count itself together with the data.
    position = AppendFrameBytes(frame, request.data(), position, kCmd77CountByte);
    return AppendRawEmbeddedData(frame, position, request);
}

// ---- Request builders -------------------------------------------------------

size_t BuildFixedRequestData(HartTxFrameBuffer& frame, size_t position, std::span<const uint8_t> request,
                             uint16_t command) {
    const HartTxCmdEntry* row = GetHartTxCmdTableElement(command);
    // Reached through a row's own pointer the command is listed, but the function can also be
    // called directly with any number.
    if (row == nullptr) return kHartFramePositionInvalid;
    const size_t count = row->nFrameSize - kHartTxFrameHeaderSize;
    if (!RequestHolds(request, 0, count)) return kHartFramePositionInvalid;
    position = AppendFrameByte(frame, position, static_cast<uint8_t>(count));
    return AppendFrameBytes(frame, request.data(), position, count);
}

namespace {

// Count byte at countByte of the request, codes from request byte 0.
size_t BuildVariableCodes(HartTxFrameBuffer& frame, size_t position, std::span<const uint8_t> request,
                          size_t countByte, uint8_t maxCount, uint16_t command, bool logInvalid) {
    // The count sits behind the code area, so holding the count byte also means holding all the
    // codes before it. That is why the copy below needs no further check on the request.
    if (!RequestHolds(request, countByte, 1)) return kHartFramePositionInvalid;
    const uint8_t count = request[countByte];
    // The count is written before its range is judged. A count of 0 thus makes a proper frame
    // without data. A count above the maximum leaves a count byte with no data behind it, and
    // BuildHartTxFrame then refuses the frame because the two disagree.
    position = AppendFrameByte(frame, position, count);
    if (count >= 1 && count <= maxCount) return AppendFrameBytes(frame, request.data(), position, count);
    // Also logged for a count of 0, although that frame is still sent.
    if (logInvalid) fnLog(0, "WHART: Command %d Invalid Request count of bytes = %d\n", command, count);
    return position;
}

}  // namespace

// Up to eight codes in request bytes 0 to 7 with their number in byte 8, so the request must hold
// at least 9 bytes even when a single code is asked for.
size_t BuildCmd0009RequestData(HartTxFrameBuffer& frame, size_t position, std::span<const uint8_t> request,
                               uint16_t command) {
    return BuildVariableCodes(frame, position, request, 8, 8, command, true);
}

// Up to four codes in request bytes 0 to 3 with their number in byte 4. Unlike command 9, a count
// outside 1 to 4 is not logged here.
size_t BuildCmd0033RequestData(HartTxFrameBuffer& frame, size_t position, std::span<const uint8_t> request,
                               uint16_t command) {
    return BuildVariableCodes(frame, position, request, 4, 4, command, false);
}

// Request byte 25, behind the 25 status bytes, selects the form: 0 sends the command without data,
// any other value sends all 25 bytes. The selector itself never goes into the frame, but a request
// too short to hold it is refused in both forms.
size_t BuildCmd0048RequestData(HartTxFrameBuffer& frame, size_t position, std::span<const uint8_t> request,
                               uint16_t) {
    constexpr size_t kStatusBytes = 25;
    if (!RequestHolds(request, kStatusBytes, 1)) return kHartFramePositionInvalid;
    if (request[kStatusBytes] == 0) return AppendFrameByte(frame, position, 0);
    position = AppendFrameByte(frame, position, kStatusBytes);
    return AppendFrameBytes(frame, request.data(), position, kStatusBytes);
}

// Wraps an embedded request and lets the embedded command's own builder write its count and data.
// For command 6 at position 4: outer count at 4, ten bytes at 5 to 14, embedded count 2 at 15,
// data at 16 and 17, next position 18. The outer count becomes 11 + 2 = 13, which equals 18 less
// the 5 header bytes.
size_t BuildCmd0077RequestData(HartTxFrameBuffer& frame, size_t position, std::span<const uint8_t> request,
                               uint16_t) {
    if (!RequestHolds(request, 0, kCmd77HeaderSize)) return kHartFramePositionInvalid;
    // The outer count is unknown until the embedded builder has run, so its place is remembered
    // and a 0 holds it for now.
    const size_t outerCountPos = position;
    position = AppendFrameByte(frame, position, 0);
    position = AppendFrameBytes(frame, request.data(), position, kCmd77CountByte);
    const size_t embeddedCountPos = position;
    // The embedded count byte is read back from this position further down, so the marker must not
    // get past this point.
    if (!IsValidPosition(position)) return kHartFramePositionInvalid;

    // Command 31 carries the real number in the first two data bytes; the
    // frame keeps that form whatever the number.
    const bool expanded = request[kCmd77CommandByte] == kCmdExpansion;
    uint16_t embedded = request[kCmd77CommandByte];
    if (expanded) {
        // Guards the read of the number and also the subspan at byte 13 taken later for the same
        // case.
        if (!RequestHolds(request, kCmd77HeaderSize, 2)) return kHartFramePositionInvalid;
        embedded = GetU16BE(&request[kCmd77HeaderSize]);
    }
    // A listed command takes its length from its builder, and the embedded count in request byte
    // 10 is then not consulted. For an unlisted one that count is the sole source of the length.
    const HartTxCmdEntry* row = GetHartTxCmdTableElement(embedded);
    if (row == nullptr) {
        position = AppendRawEmbeddedData(frame, embeddedCountPos, request);
    } else if (!expanded) {
        // The embedded builder writes its count exactly at embeddedCountPos, which the later steps
        // rely on. If the embedded command is 77 again, this function runs once more on the rest
        // of the request. Each level uses up at least 11 request bytes, so the nesting ends when
        // the request runs out.
        position = row->pfnBuildRequestData(frame, embeddedCountPos, request.subspan(kCmd77HeaderSize), embedded);
    } else {
        // The builder is given the data behind the two number bytes, since it knows nothing of the
        // expansion. The number is put back in front of its output afterwards.
        position = row->pfnBuildRequestData(frame, embeddedCountPos, request.subspan(kCmd77HeaderSize + 2), embedded);
        // The room test also catches a failed builder, so it must precede the read of the count. A
        // count above 253 would no longer fit its byte once the two number bytes are added.
        if (!FrameHasRoom(position, 2) || frame[embeddedCountPos] > 253) return kHartFramePositionInvalid;
        const size_t dataStart = embeddedCountPos + 1;
        // Source and target overlap, hence memmove. For command 513 with 3 data bytes, the bytes
        // at 16 to 18 move to 18 to 20, 02 01 goes to 16 and 17, the embedded count grows from 3
        // to 5, and the next position from 19 to 21.
        std::memmove(&frame[dataStart + 2], &frame[dataStart], position - dataStart);
        PutU16BE(&frame[dataStart], embedded);
        frame[embeddedCountPos] = static_cast<uint8_t>(frame[embeddedCountPos] + 2);
        position += 2;
    }
    if (!IsValidPosition(position)) return kHartFramePositionInvalid;

    // Uses the count the embedded builder wrote, not the bytes actually appended. If the two
    // differ, as with an oversized count for command 9, the outer count is off by the same amount
    // and BuildHartTxFrame rejects the whole frame.
    const size_t outerCount = kCmd77HeaderSize + frame[embeddedCountPos];
    if (outerCount > 255) return kHartFramePositionInvalid;
    frame[outerCountPos] = static_cast<uint8_t>(outerCount);
    return position;
}

// ---- Whole frames -----------------------------------------------------------

namespace {

// The command the log lines name: a wrapper is known by what it carries.
int LoggedCommand(uint16_t command, std::span<const uint8_t> request) {
    // For an expanded command this gives 31, not the number in the data bytes. A request too short
    // to hold the command byte is logged as 77.
    if (command == kCmdSubDevice && RequestHolds(request, kCmd77CommandByte, 1)) return request[kCmd77CommandByte];
    return command;
}

// A null row means the request is to be passed on as it is, either because the caller asked for it
// with rawForward 1 or because the command is not listed. BuildHartTxFrame and SendHartTxRequest
// both decide through this function, so the layout and the destination are always chosen alike.
const HartTxCmdEntry* RowOfRequest(uint16_t command, uint32_t rawForward) {
    return rawForward == 1 ? nullptr : GetHartTxCmdTableElement(command);
}

}  // namespace

// Answers 0 with the length set, or HART_TX_REFUSED with the frame cleared and frameLength left
// untouched. The row decides how the request bytes are read: a listed command uses its builder's
// layout, a raw command 77 the wrapper layout, and any other raw command a leading count byte.
int BuildHartTxFrame(uint16_t command, uint32_t rawForward, std::span<const uint8_t> request,
                     HartTxFrameBuffer& frame, uint16_t* frameLength) {
    // Clears what an earlier, longer request may have left behind the end of this one.
    frame.fill(0);
    size_t position = WriteHartFrameHeader(frame, 0, command);
    const HartTxCmdEntry* row = RowOfRequest(command, rawForward);
    if (row != nullptr) {
        position = row->pfnBuildRequestData(frame, position, request, command);
    } else if (command == kCmdSubDevice) {
        position = BuildRawCmd77RequestData(frame, position, request);
    } else {
        position = AppendRawRequestData(frame, position, request);
    }
    // A device given a count that disagrees with the data would misread the
    // request; such a frame is never sent.
    if (!IsValidPosition(position) || position < kHartTxFrameHeaderSize ||
        frame[kHartTxCountPosition] != position - kHartTxFrameHeaderSize) {
        // Short requests, lack of room and impossible counts all end in this one message, since
        // the builders report each of them through the invalid position or a count that does not
        // match.
        fnLog(2, "\nWHART: Command %d : Incorrect Byte Count Detected\n", LoggedCommand(command, request));
        frame.fill(0);
        return HART_TX_REFUSED;
    }
    *frameLength = static_cast<uint16_t>(GetHartFrameLength(frame, position));
    return 0;
}

// Looks through any depth of command 77 wrappers at a finished frame and tells whether the
// innermost command is 768. That number exceeds one byte, so inside a wrapper it appears as 31
// with 03 00 behind the embedded count. A null, short or cut-off frame answers false.
bool HartTxFrameCarriesJoinKey(const uint8_t* frame, size_t length) {
    if (frame == nullptr || length < kHartTxFrameHeaderSize) return false;
    uint16_t command = GetU16BE(frame + 2);
    // Start of the data of the command being looked at: 5 for the outermost one, then moved inward
    // one wrapper at a time.
    size_t wrapper = kHartTxFrameHeaderSize;
    while (command == kCmdSubDevice) {
        // Each round moves at least 11 bytes on and must fit the length, so the loop ends even for
        // a frame made up of nothing but nested wrappers.
        if (length < wrapper + kCmd77HeaderSize) return false;
        const uint8_t commandByte = frame[wrapper + kCmd77CommandByte];
        size_t next = wrapper + kCmd77HeaderSize;
        command = commandByte;
        if (commandByte == kCmdExpansion) {
            if (length < next + 2) return false;
            command = GetU16BE(frame + next);
            next += 2;
        }
        // With a wrapper at 5 the next data starts at 16, or at 18 when the two bytes of an
        // expanded number come first.
        wrapper = next;
    }
    return command == kCmdWriteJoinKey;
}

// ---- Sending ----------------------------------------------------------------

void SetHartTxManagerLink(const HartTxManagerLink* link) { g_link.store(link); }

void AllocHartTxFrameBuffer() {
    g_frame.fill(0);
    // Set after the clearing, so a thread that sees the flag finds the frame already zeroed.
    g_frameExists.store(true);
}

void FreeHartTxFrameBuffer() {
    // Lowered before the clearing, the reverse of the allocation, so that sends starting from now
    // on are turned away first.
    g_frameExists.store(false);
    g_frame.fill(0);
}

// Builds the frame in the shared buffer, settles the destination and passes the frame to the
// manager. HART_TX_REFUSED means this request could not be framed or addressed. HART_TX_FAILED
// means that the buffer or the link is absent or that the manager reported an error for a listed
// command. Must run on the one thread that builds frames.
int SendHartTxRequest(int priority, uint32_t* callbackId, const HartTxRequest& request) {
    // The range is settled before the narrowed number is used: 65536 would otherwise turn into
    // command 0. Outside the range the row stays null and the log shows the number as it was
    // given.
    const bool isCommand = request.hartCmd >= 0 && request.hartCmd <= UINT16_MAX;
    const uint16_t command = static_cast<uint16_t>(request.hartCmd);
    const int logged = isCommand ? LoggedCommand(command, request.requestData) : request.hartCmd;
    const HartTxCmdEntry* row = isCommand ? RowOfRequest(command, request.rawForward) : nullptr;
    // Tested ahead of everything that touches g_frame. The row only selects the wording of the log
    // line; the answer is the same for both.
    if (!g_frameExists.load()) {
        if (row == nullptr) {
            fnLog(2, "\nWHART: Command %d is NOT in the Database, Tx Frame is NULL, Not forwarding command  %s %d\n",
                  logged, kSourceFile, __LINE__);
        } else {
            fnLog(2, "\nWHART: Command %d : errMemoryFault = %d : %s %d\n", logged, -1, kSourceFile, __LINE__);
        }
        return HART_TX_FAILED;
    }
    if (!isCommand) {
        fnLog(2, "\nWHART: Command %d : not a HART command, not sent : %s %d\n", logged, kSourceFile, __LINE__);
        return HART_TX_REFUSED;
    }

    uint16_t frameLength = 0;
    if (BuildHartTxFrame(command, request.rawForward, request.requestData, g_frame, &frameLength) != 0) {
        return HART_TX_REFUSED;
    }

    const char* mac = request.macAddress;
    // Loaded once into a local, so the null tests and the calls below all work on the same link
    // even if another thread changes it meanwhile.
    const HartTxManagerLink* link = g_link.load();
    // Among the listed commands this concerns 776 alone: the MAC in the request is replaced by
    // that of the access point. The same command forwarded raw has no row and keeps the
    // requester's MAC. Without a link there is no such MAC, so the request ends as refused in the
    // next check.
    if (row != nullptr && row->eDestination == HART_DEST_ACCESS_POINT) {
        mac = (link != nullptr && link->getApMoteMac != nullptr) ? link->getApMoteMac() : nullptr;
    }
    // Without a MAC the manager can only refuse, and a refusal would restart
    // the whole network through the watchdog; the request fails here instead.
    if (mac == nullptr || mac[0] == '\0') {
        fnLog(2, "\nWHART: Command %d : no destination MAC, not sent : %s %d\n", logged, kSourceFile, __LINE__);
        // Each way out after a successful build clears the buffer, so request data, which for
        // command 768 includes a join key, does not stay in static memory.
        g_frame.fill(0);
        return HART_TX_REFUSED;
    }
    if (link == nullptr || link->sendHartRequest == nullptr) {
        fnLog(2, "\nWHART Tx Failure: Command %d : result = %d : %s %d\n", logged, -1, kSourceFile, __LINE__);
        g_frame.fill(0);
        return HART_TX_FAILED;
    }

    // Raw forwards hand the manager's result back unchanged and do not raise the watchdog flag,
    // unlike the listed commands below.
    if (row == nullptr) {
        const int result = link->sendHartRequest(priority, mac, g_frame.data(), frameLength, callbackId,
                                                 request.reliable, kWiHartTxClientId);
        fnLog(1, "\nCmd %d being forwarded to MAC %s as Unknown\n", logged, mac);
        // The manager gets the address of the shared buffer, and the bytes are gone as soon as its
        // call returns. An implementation of the link must therefore be done with the frame, or
        // have copied it, by then.
        g_frame.fill(0);
        return result;
    }

    DebugLog(19, "In SendHARTRequest requesting HART Cmd = %d, MAC = %s", logged, mac);
    int result = link->sendHartRequest(priority, mac, g_frame.data(), frameLength, callbackId, request.reliable,
                                       kWiHartTxClientId);
    // Callers see one failure code for a listed command, whatever nonzero value the manager gave.
    // The watchdog hook is optional, so it is tested separately from the send function.
    if (result != 0) {
        result = HART_TX_FAILED;
        fnLog(2, "\nWHART Tx Failure: Command %d : result = %d : %s %d\n", logged, result, kSourceFile, __LINE__);
        if (link->raiseDnmWatchdogFlag != nullptr) link->raiseDnmWatchdogFlag("fnHartTxMessageWireless");
    } else {
        fnLog(0, "\nWHART: Command %d : status = %d : Request Generation Sucessful %s %d\n", logged, result,
              kSourceFile, __LINE__);
    }
    g_frame.fill(0);
    return result;
}

// Adapts a queue item to SendHartTxRequest. The MAC and data are passed by reference, so the item
// and its buffer must stay valid until the call returns, and neither is released here.
int fnHartTxMessageWireless(int priority, uint32_t* callbackId, const QueueItem* item) {
    if (item == nullptr) return HART_TX_REFUSED;
    std::span<const uint8_t> data;
    // The span covers the full fixed request size, since the item carries no length. The buffer
    // must be at least that large, and the builders' checks guard against reading past it, not
    // against bytes the requester left unfilled. Without a buffer the span is empty, which still
    // suffices for listed commands with no data, such as command 0.
    if (item->wiHartData != nullptr) data = {static_cast<const uint8_t*>(item->wiHartData), kHartTxRequestDataSize};
    const HartTxRequest request{item->hartCmd, item->macAddress, data, item->rawForward, item->reliable};
    return SendHartTxRequest(priority, callbackId, request);
}
