// HART Rx command table, response parsers and completion routing.
#include "hartcmd/hart_rx_cmd.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>

#include "core/bytes.h"
#include "core/log.h"
#include "core/os.h"
#include "devicedb/cmddata.h"
#include "devicedb/lookup.h"
#include "devicedb/stores.h"
#include "hartcmd/hart_tx_cmd.h"
#include "hartcmd/rx_detail.h"
#include "hartcmd/subdevice.h"

using namespace hartcmd_detail;

namespace {

// How battery life is recognised in a command 3 answer: a variable whose units code is this one is
// taken as days left.
constexpr uint8_t kUnitsDays = 53;
constexpr uint16_t kNoBatteryLifeDays = 65535;
constexpr uint8_t kFreshMarkerCode = 255;
constexpr uint8_t kHart5CommandRevision = 5;
constexpr size_t kPackedMessageSize = 24;
// Also catches a reported count of 0, which becomes 65535 once the device itself is subtracted.
constexpr uint16_t kMaxSubDevices = 99;
// The larger of the two slot limits, so it also sizes the array that command 33 slots are read
// into.
constexpr int kMaxCmd9Slots = 8;
constexpr int kMaxCmd33Slots = 4;

// Shortest answers whose data the parsers use; shorter ones count as carrying none.
constexpr size_t kMinCmd0Data = 12;
// Units code and a four-byte value.
constexpr size_t kMinCmd1Data = 5;
// Loop current (4 bytes), then the units and value of PV (5 bytes).
constexpr size_t kMinCmd3Data = 9;
// A one-slot answer; every further slot adds 8 bytes.
constexpr size_t kMinCmd9Data = 13;
constexpr size_t kMinCmd13Data = 6;
constexpr size_t kMinCmd18Data = 6;
constexpr size_t kMinLongTagData = 32;
constexpr size_t kMinCmd33Data = 6;
constexpr size_t kMinCmd35Data = 9;
// Reaches the device count in bytes 3 and 4.
constexpr size_t kMinCmd74Data = 5;
// Reaches the end of the value at bytes 39 to 42.
constexpr size_t kMinCmd93Data = 43;
constexpr size_t kMinCmd103Data = 9;
// Reaches the end of the maximum update period at bytes 18 to 21.
constexpr size_t kMinCmd105Data = 22;
constexpr size_t kMinCmd108Data = 3;
constexpr size_t kMinCmd109Data = 2;
constexpr size_t kMinCmd778Data = 2;
constexpr size_t kAnyData = 1;

// Kept as a pointer, so the installed table must outlive its use here.
const HartRxLinks* m_links = nullptr;

// The order follows the variable codes from 243 up: 243 is "Battery Life" and 246 is "PV".
// DeviceVariableCodeToIndex relies on it.
constexpr std::array<const char*, kNumDeviceVariableEntries> DeviceVariableNames = {
    "Battery Life", "Percent Range", "Loop Current", "PV", "SV", "TV", "QV", "Unused", "Error - Unknown",
};

// Where each of PV, SV, TV and QV sits in a command 3 answer: units, then value.
constexpr size_t kCmd3UnitsPos[kNumDeviceVariables] = {4, 9, 14, 19};
constexpr size_t kCmd3LoopCurrentPos = 0;

template <typename T>
void WriteField(int fileIdx, int field, const T& value)
{
    WriteDeviceDefinitionField(fileIdx, field, value);
}

DeviceDefinitionRecord Definition(int fileIdx)
{
    // Starts from a zeroed record because the result of the read is not passed on to the caller.
    DeviceDefinitionRecord def{};
    ReadDeviceDefinition(fileIdx, &def);
    return def;
}

// How many of PV, SV, TV and QV a command 3 answer of this length holds.
int VariablesCovered(size_t length)
{
    // Four bytes of loop current, then five per variable: 24 bytes hold all four, 16 hold PV and
    // SV, and anything below 9 holds none.
    if (length >= 24) return 4;
    if (length >= 19) return 3;
    if (length >= 14) return 2;
    if (length >= 9) return 1;
    return 0;
}

// byteCount is what the message claims and n is what is copied, and the two may differ. Bytes that
// are not copied stay zero.
HartMessage MessageOf(uint16_t command, size_t byteCount, uint8_t code, const uint8_t* data, size_t n)
{
    HartMessage message{};
    message.cmd = command;
    // Capped because the field is one byte: 256 would otherwise turn into 0.
    message.ByteCount = static_cast<uint8_t>(std::min<size_t>(byteCount, 255));
    message.ResponseCode = code;
    std::memcpy(message.uHartResponseData, data, std::min(n, sizeof message.uHartResponseData));
    return message;
}

uint8_t StoredCode(int fileIdx, uint16_t command)
{
    // Used when an answer is rebuilt from other data, so that it keeps the response code it
    // already had.
    return static_cast<uint8_t>(ReadDeviceCmdResponseCode(fileIdx, command));
}

// The battery life in days into the command 778 answer and the status record.
void StoreBatteryLife(int fileIdx, float days, uint8_t code)
{
    uint8_t data[2];
    PutU16BE(data, BatteryLifeDays(days));
    // The answer carries whole days while the status record keeps the fraction: 12.7 is stored as
    // 12 here and as 12.7 below.
    HartMessage answer = MessageOf(778, ReturnDataSizeByHartCmd(fileIdx, HART_IDX_CMD0778_RSP), code, data, sizeof data);
    WriteDeviceDataRecord(fileIdx, HART_IDX_CMD0778_RSP, answer, 1);
    WriteDeviceStatusField(fileIdx, STATUS_BATTERY_LIFE, days);
}

// Parsers of write commands call this for the answer of the matching read command, for example 17
// for 12 and 18 for 13, since the write has made that answer out of date.
void ClearAnswer(int fileIdx, int32_t cmdIdx) { ClearCmdTimestamp(fileIdx, cmdIdx); }

void MarkFreshAnswerIfAny(int fileIdx, uint16_t command)
{
    // The response code is replaced only while the stale check returns 0, so an answer already
    // judged stale keeps its own code.
    if (IsDeviceDataStaleByDeviceIndex(fileIdx, command, STALE_CHECK_ACCEPT_255) == 0) {
        WriteDeviceCmdResponseCode(fileIdx, command, kFreshMarkerCode);
    }
}

void StoreLongTagText(int fileIdx, const char (&tag)[kLongTagSize])
{
    // The tag is a fixed field without a terminator, so its length is passed along and it must not
    // be used as a C string.
    WriteDeviceDefinitionField(fileIdx, DEF_LONG_TAG, tag, kLongTagSize);
    WriteSlotBytes(fileIdx, HART_IDX_CMD0021_REQ, 0, reinterpret_cast<const uint8_t*>(tag), kLongTagSize, true);
    // Bytes 12 to 43 of the command 84 answer. No marker is set, because the rest of that answer
    // is not written here.
    WriteSlotBytes(fileIdx, HART_IDX_CMD0084_RSP, 12, reinterpret_cast<const uint8_t*>(tag), kLongTagSize, false);
}

constexpr int Index(DeviceVariableEntry entry) { return static_cast<int>(entry); }

int NoAction(const HartMessage*, int, int) { return 0; }

// Rows sorted by command: the Tx table's commands but 89, 146, 147, 148, 833
// and 836 (stored only), and command 78, which arrives but is never asked.
constexpr HartRxCmdEntry kHartRxCmdTable[] = {
    {.nCommand = 0, .pfnParseResponseData = ParseCmd0000ResponseData, .nResponseDataIdx = HART_IDX_CMD0000_RSP, .nCommandCopy = 0},
    {.nCommand = 1, .pfnParseResponseData = ParseCmd0001ResponseData, .nResponseDataIdx = HART_IDX_CMD0001_RSP, .nCommandCopy = 1},
    {.nCommand = 2, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD0002_RSP, .nCommandCopy = 2},
    {.nCommand = 3, .pfnParseResponseData = ParseCmd0003ResponseData, .nResponseDataIdx = HART_IDX_CMD0003_RSP, .nCommandCopy = 3},
    {.nCommand = 6, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD0006_RSP, .nCommandCopy = 6},
    {.nCommand = 7, .pfnParseResponseData = ParseCmd0007ResponseData, .nResponseDataIdx = HART_IDX_CMD0007_RSP, .nCommandCopy = 7},
    {.nCommand = 8, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD0008_RSP, .nCommandCopy = 8},
    {.nCommand = 9, .pfnParseResponseData = ParseCmd0009ResponseData, .nResponseDataIdx = HART_IDX_CMD0009_RSP, .nCommandCopy = 9},
    {.nCommand = 11, .pfnParseResponseData = ParseCmd0011ResponseData, .nResponseDataIdx = HART_IDX_CMD0011_RSP, .nCommandCopy = 11},
    {.nCommand = 12, .pfnParseResponseData = ParseCmd0012ResponseData, .nResponseDataIdx = HART_IDX_CMD0012_RSP, .nCommandCopy = 12},
    {.nCommand = 13, .pfnParseResponseData = ParseCmd0013ResponseData, .nResponseDataIdx = HART_IDX_CMD0013_RSP, .nCommandCopy = 13},
    {.nCommand = 14, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD0014_RSP, .nCommandCopy = 14},
    {.nCommand = 15, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD0015_RSP, .nCommandCopy = 15},
    {.nCommand = 16, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD0016_RSP, .nCommandCopy = 16},
    {.nCommand = 17, .pfnParseResponseData = ParseCmd0017ResponseData, .nResponseDataIdx = HART_IDX_CMD0017_RSP, .nCommandCopy = 17},
    {.nCommand = 18, .pfnParseResponseData = ParseCmd0018ResponseData, .nResponseDataIdx = HART_IDX_CMD0018_RSP, .nCommandCopy = 18},
    {.nCommand = 19, .pfnParseResponseData = ParseCmd0019ResponseData, .nResponseDataIdx = HART_IDX_CMD0019_RSP, .nCommandCopy = 19},
    {.nCommand = 20, .pfnParseResponseData = ParseCmd0020ResponseData, .nResponseDataIdx = HART_IDX_CMD0020_RSP, .nCommandCopy = 20},
    {.nCommand = 21, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD0021_RSP, .nCommandCopy = 21},
    {.nCommand = 22, .pfnParseResponseData = ParseCmd0022ResponseData, .nResponseDataIdx = HART_IDX_CMD0022_RSP, .nCommandCopy = 22},
    {.nCommand = 33, .pfnParseResponseData = ParseCmd0033ResponseData, .nResponseDataIdx = HART_IDX_CMD0033_RSP, .nCommandCopy = 33},
    {.nCommand = 34, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD0034_RSP, .nCommandCopy = 34},
    {.nCommand = 35, .pfnParseResponseData = ParseCmd0035ResponseData, .nResponseDataIdx = HART_IDX_CMD0035_RSP, .nCommandCopy = 35},
    {.nCommand = 42, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD0042_RSP, .nCommandCopy = 42},
    {.nCommand = 44, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD0044_RSP, .nCommandCopy = 44},
    {.nCommand = 48, .pfnParseResponseData = ParseCmd0048ResponseData, .nResponseDataIdx = HART_IDX_CMD0048_RSP, .nCommandCopy = 48},
    {.nCommand = 71, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD0071_RSP, .nCommandCopy = 71},
    {.nCommand = 74, .pfnParseResponseData = ParseCmd0074ResponseData, .nResponseDataIdx = HART_IDX_CMD0074_RSP, .nCommandCopy = 74},
    {.nCommand = 75, .pfnParseResponseData = ParseCmd0075ResponseData, .nResponseDataIdx = HART_IDX_CMD0075_RSP, .nCommandCopy = 75},
    {.nCommand = 76, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD0076_RSP, .nCommandCopy = 76},
    {.nCommand = 77, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD0077_RSP, .nCommandCopy = 77},
    {.nCommand = 78, .pfnParseResponseData = ParseCmd0078ResponseData, .nResponseDataIdx = kHartRxNoSlot, .nCommandCopy = 78},
    {.nCommand = 84, .pfnParseResponseData = ParseCmd0084ResponseData, .nResponseDataIdx = HART_IDX_CMD0084_RSP, .nCommandCopy = 84},
    {.nCommand = 87, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD0087_RSP, .nCommandCopy = 87},
    {.nCommand = 93, .pfnParseResponseData = ParseCmd0093ResponseData, .nResponseDataIdx = HART_IDX_CMD0093_RSP, .nCommandCopy = 93},
    {.nCommand = 95, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD0095_RSP, .nCommandCopy = 95},
    {.nCommand = 101, .pfnParseResponseData = ParseCmd0101ResponseData, .nResponseDataIdx = HART_IDX_CMD0101_RSP, .nCommandCopy = 101},
    {.nCommand = 103, .pfnParseResponseData = ParseCmd0103ResponseData, .nResponseDataIdx = HART_IDX_CMD0103_RSP, .nCommandCopy = 103},
    {.nCommand = 104, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD0104_RSP, .nCommandCopy = 104},
    {.nCommand = 105, .pfnParseResponseData = ParseCmd0105ResponseData, .nResponseDataIdx = HART_IDX_CMD0105_RSP, .nCommandCopy = 105},
    {.nCommand = 107, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD0107_RSP, .nCommandCopy = 107},
    {.nCommand = 108, .pfnParseResponseData = ParseCmd0108ResponseData, .nResponseDataIdx = HART_IDX_CMD0108_RSP, .nCommandCopy = 108},
    {.nCommand = 109, .pfnParseResponseData = ParseCmd0109ResponseData, .nResponseDataIdx = HART_IDX_CMD0109_RSP, .nCommandCopy = 109},
    {.nCommand = 512, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD0512_RSP, .nCommandCopy = 512},
    {.nCommand = 513, .pfnParseResponseData = ParseCmd0513ResponseData, .nResponseDataIdx = HART_IDX_CMD0513_RSP, .nCommandCopy = 513},
    {.nCommand = 768, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD0768_RSP, .nCommandCopy = 768},
    {.nCommand = 769, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD0769_RSP, .nCommandCopy = 769},
    {.nCommand = 773, .pfnParseResponseData = ParseCmd0773ResponseData, .nResponseDataIdx = HART_IDX_CMD0773_RSP, .nCommandCopy = 773},
    {.nCommand = 774, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD0774_RSP, .nCommandCopy = 774},
    {.nCommand = 776, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD0776_RSP, .nCommandCopy = 776},
    {.nCommand = 778, .pfnParseResponseData = ParseCmd0778ResponseData, .nResponseDataIdx = HART_IDX_CMD0778_RSP, .nCommandCopy = 778},
    {.nCommand = 779, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD0779_RSP, .nCommandCopy = 779},
    {.nCommand = 781, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD0781_RSP, .nCommandCopy = 781},
    {.nCommand = 793, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD0793_RSP, .nCommandCopy = 793},
    {.nCommand = 795, .pfnParseResponseData = ParseCmd0795ResponseData, .nResponseDataIdx = HART_IDX_CMD0795_RSP, .nCommandCopy = 795},
    {.nCommand = 796, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD0796_RSP, .nCommandCopy = 796},
    {.nCommand = 797, .pfnParseResponseData = ParseCmd0797ResponseData, .nResponseDataIdx = HART_IDX_CMD0797_RSP, .nCommandCopy = 797},
    {.nCommand = 798, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD0798_RSP, .nCommandCopy = 798},
    {.nCommand = 804, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD0804_RSP, .nCommandCopy = 804},
    {.nCommand = 805, .pfnParseResponseData = ParseCmd0805ResponseData, .nResponseDataIdx = HART_IDX_CMD0805_RSP, .nCommandCopy = 805},
    {.nCommand = 808, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD0808_RSP, .nCommandCopy = 808},
    {.nCommand = 809, .pfnParseResponseData = ParseCmd0809ResponseData, .nResponseDataIdx = HART_IDX_CMD0809_RSP, .nCommandCopy = 809},
    {.nCommand = 810, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD0810_RSP, .nCommandCopy = 810},
    {.nCommand = 811, .pfnParseResponseData = ParseCmd0811ResponseData, .nResponseDataIdx = HART_IDX_CMD0811_RSP, .nCommandCopy = 811},
    {.nCommand = 817, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD0817_RSP, .nCommandCopy = 817},
    {.nCommand = 818, .pfnParseResponseData = ParseCmd0818ResponseData, .nResponseDataIdx = HART_IDX_CMD0818_RSP, .nCommandCopy = 818},
    {.nCommand = 821, .pfnParseResponseData = ParseCmd0821ResponseData, .nResponseDataIdx = HART_IDX_CMD0821_RSP, .nCommandCopy = 821},
    {.nCommand = 822, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD0822_RSP, .nCommandCopy = 822},
    {.nCommand = 960, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD0960_RSP, .nCommandCopy = 960},
    {.nCommand = 962, .pfnParseResponseData = ParseCmd0962ResponseData, .nResponseDataIdx = HART_IDX_CMD0962_RSP, .nCommandCopy = 962},
    {.nCommand = 972, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD0972_RSP, .nCommandCopy = 972},
    {.nCommand = 1152, .pfnParseResponseData = ParseCmd1152ResponseData, .nResponseDataIdx = HART_IDX_CMD1152_RSP, .nCommandCopy = 1152},
    {.nCommand = 1793, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD1793_RSP, .nCommandCopy = 1793},
    {.nCommand = 1794, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD1794_RSP, .nCommandCopy = 1794},
    {.nCommand = 1921, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD1921_RSP, .nCommandCopy = 1921},
    {.nCommand = 1922, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD1922_RSP, .nCommandCopy = 1922},
    {.nCommand = 1923, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD1923_RSP, .nCommandCopy = 1923},
    {.nCommand = 1924, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD1924_RSP, .nCommandCopy = 1924},
    {.nCommand = 1925, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD1925_RSP, .nCommandCopy = 1925},
    {.nCommand = 1926, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD1926_RSP, .nCommandCopy = 1926},
    {.nCommand = 1927, .pfnParseResponseData = ParseNoActionResponseData, .nResponseDataIdx = HART_IDX_CMD1927_RSP, .nCommandCopy = 1927},
};
// Adding or removing a row without adjusting the declared size stops the build.
static_assert(std::size(kHartRxCmdTable) == kHartRxCmdTableSize);

constexpr bool RxTableIsSorted()
{
    for (size_t i = 0; i < std::size(kHartRxCmdTable); ++i) {
        const HartRxCmdEntry& row = kHartRxCmdTable[i];
        if (row.nCommand != row.nCommandCopy) return false;
        // Demands strictly ascending commands, so a duplicate row is refused as well as one out of
        // place.
        if (i > 0 && kHartRxCmdTable[i - 1].nCommand >= row.nCommand) return false;
    }
    return true;
}
static_assert(RxTableIsSorted(), "bisection needs ascending commands, each row with its copy");

// Holds the address of the owner's queue pointer, not the queue itself. Atomic, because
// registering and routing may happen on different threads.
std::atomic<Queue**> m_completionQueues[kNumCompletionQueues]{};
std::atomic<CompletionPostFunc> m_completionPosts[kNumCompletionQueues]{};

int CompletionKindOf(uint32_t clientId)
{
    if (clientId == QUEUE_CLIENT_MODBUS) return COMPLETION_QUEUE_MODBUS_TX;
    if (IsHartIpClient(clientId)) return COMPLETION_QUEUE_HARTIP_TX;
    // Other clients have no completion queue; RouteCompletedRequest then frees the response
    // instead of delivering it.
    return -1;
}

}  // namespace

namespace hartcmd_detail {

void WriteSlotBytes(int fileIdx, int32_t cmdIdx, size_t offset, const uint8_t* bytes, size_t n, bool marker)
{
    ModifyDeviceCmdData(fileIdx, cmdIdx, [&](uint8_t* slot, size_t size) {
        // An offset past the slot writes nothing, and a range that overruns it is cut: 5 bytes at
        // offset 8 of a 10-byte slot write 2.
        if (offset >= size) return;
        std::memcpy(slot + offset, bytes, std::min(n, size - offset));
    });
    // Set after the bytes, so a marked slot already holds them.
    if (marker) SetCmdMarker(fileIdx, cmdIdx);
}

}  // namespace hartcmd_detail

void SetWiHartClientResponseData(WiHartClientResponse* response, uint16_t command, const uint8_t* data, size_t length)
{
    if (response == nullptr) return;
    // DataLength is one byte, so longer data is cut at 255.
    size_t n = std::min<size_t>(length, 255);
    // Cleared before the empty case returns, so a reused response never shows data of an earlier
    // one.
    std::memset(response->Data, 0, sizeof response->Data);
    response->DataLength = static_cast<uint8_t>(n);
    if (data == nullptr || n == 0) return;
    if (GetHartTxCmdTableElement(command) != nullptr) {
        std::memcpy(response->Data, data, n);
    } else {
        // Commands outside the Tx table carry their count in front: AA BB becomes 02 AA BB.
        // DataLength still counts the data alone, 2 here, and the buffer needs room for 256 bytes
        // at most.
        response->Data[0] = static_cast<uint8_t>(n);
        std::memcpy(response->Data + 1, data, n);
    }
}

// ---- Table -------------------------------------------------------------------

const HartRxCmdEntry* GetHartRxCmdTableElement(uint16_t command)
{
    const HartRxCmdEntry* end = std::end(kHartRxCmdTable);
    const HartRxCmdEntry* row = std::lower_bound(std::begin(kHartRxCmdTable), end, command,
                                                 [](const HartRxCmdEntry& r, uint16_t c) { return r.nCommand < c; });
    // lower_bound stops at the first row not below the command: asking for 4 lands on the row of
    // 6, so the match has to be checked.
    return row != end && row->nCommand == command ? row : nullptr;
}

const HartRxCmdEntry* GetHartRxCmdTableElementByIndex(int32_t row)
{
    return row >= 0 && row < kHartRxCmdTableSize ? &kHartRxCmdTable[row] : nullptr;
}

int ParseHartRxResponse(const HartMessage& message, int fileIdx, int hasData)
{
    const HartRxCmdEntry* row = GetHartRxCmdTableElement(message.cmd);
    // -1 stands for a command without a row; otherwise the parser's own result is passed on.
    if (row == nullptr) return -1;
    return row->pfnParseResponseData(&message, fileIdx, hasData);
}

void SetHartRxLinks(const HartRxLinks* links) { m_links = links; }

// ---- Parsers -----------------------------------------------------------------

int ParseNoActionResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData)
{
    return NoAction(pHartMessage, nFileIdx, hasData);
}

int ParseUnlistedResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData)
{
    return NoAction(pHartMessage, nFileIdx, hasData);
}

int ParseCmd0000ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData)
{
    if (pHartMessage == nullptr) return 0;
    HartMessage m = ReceivedPart(*pHartMessage);
    // Bytes up to 21 are read below although 12 are enough to get in, so what stands past the end
    // of a short answer comes from ReceivedPart, not from the raw message.
    const uint8_t* d = m.uHartResponseData;
    if (HasDataOfLength(m, hasData, kMinCmd0Data)) {
        // Type and id with their bytes reversed, the order InitGatewayCmd0Response also stores:
        // type 0x1234 with id 01 02 03 gives 34 12 03 02 01.
        const uint8_t stored[kUniqueAddressSize] = {d[2], d[1], d[11], d[10], d[9]};
        WriteField(nFileIdx, DEF_ADDRESS, stored);
        WriteField(nFileIdx, DEF_DEVICE_ID, GetU24BE(d + 9));
        WriteField(nFileIdx, DEF_EXPANDED_DEVICE_TYPE, GetU16BE(d + 1));
        // The same identity bytes also serve as the command 75 answer, in the length its slot has.
        WriteDeviceRecordByType(nFileIdx, DB_RECORD_COMMAND_DATA, HART_IDX_CMD0075_RSP, d,
                                GetDeviceRecordSize(DB_RECORD_COMMAND_DATA, HART_IDX_CMD0075_RSP));
        // Fills the identity part of the command 84 answer from this one, for example id bytes 9
        // to 11 into 8 to 10. The long tag at bytes 12 to 43 is left alone.
        ModifyDeviceCmdData(nFileIdx, HART_IDX_CMD0084_RSP, [&](uint8_t* a, size_t) {
            std::memcpy(a + 4, d + 17, 2);
            std::memcpy(a + 6, d + 1, 2);
            std::memcpy(a + 8, d + 9, 3);
            a[11] = d[4];
            a[44] = d[5];
            a[45] = d[21];
            std::memcpy(a + 46, d + 19, 2);
        });
    }
    // Outside the test, so an answer without usable data still moves the handshake on. The step
    // named is the next one; from here the parsers lead through 74, 20, 7 and 13 to 105, with a
    // detour for sub-devices.
    AdvanceHandshakingStep(nFileIdx, DEVICE_INIT_CMD_74);
    return 0;
}

int ParseCmd0001ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData)
{
    if (pHartMessage == nullptr) return 0;
    HartMessage m = ReceivedPart(*pHartMessage);
    if (!HasDataOfLength(m, hasData, kMinCmd1Data)) return 0;
    // The PV units and value also belong at byte 4 of the command 3 answer. No marker is set, as
    // the other variables in it are no newer than before.
    WriteSlotBytes(nFileIdx, HART_IDX_CMD0003_RSP, kCmd3UnitsPos[0], m.uHartResponseData, 5, false);
    WriteDeviceVariableTimestamp(nFileIdx, 0);
    return 0;
}

int ParseCmd0003ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData)
{
    if (pHartMessage == nullptr) return 0;
    HartMessage m = ReceivedPart(*pHartMessage);
    if (!HasDataOfLength(m, hasData, kMinCmd3Data)) return 0;
    const uint8_t* d = m.uHartResponseData;
    if (GetDebugSectionFlag(31) == 1) {
        DeviceDefinitionRecord def = Definition(nFileIdx);
        DebugLog(31, "CMD 3 response rcvd for nFileIdx = %d", nFileIdx);
        DebugLog(31, "MAC = %s, slave id = %d", MacOf(def).text, def.nSlaveID);
        DebugLog(31, "Byte count = %d, units codes = %d %d %d %d", m.ByteCount, d[4], d[9], d[14], d[19]);
    }
    // The reverse of the command 1 parser: PV units and value, bytes 4 to 8, become a command 1
    // answer of their own, so both commands report the same PV.
    HartMessage cmd1 = MessageOf(1, 5, 0, d + kCmd3UnitsPos[0], 5);
    WriteDeviceDataRecord(nFileIdx, HART_IDX_CMD0001_RSP, cmd1, 1);
    // The byte count decides which variables are really there: 19 bytes stamp PV, SV and TV and
    // leave the time of QV alone.
    int covered = VariablesCovered(m.ByteCount);
    for (int v = 0; v < covered; ++v) WriteDeviceVariableTimestamp(nFileIdx, v);
    for (int v = 0; v < covered; ++v) {
        // The first variable measured in days is taken as the battery life. If TV carries it, the
        // units are at byte 14 and the value at 15 to 18.
        if (d[kCmd3UnitsPos[v]] != kUnitsDays) continue;
        StoreBatteryLife(nFileIdx, GetFloatBE(d + kCmd3UnitsPos[v] + 1), StoredCode(nFileIdx, 778));
        break;
    }
    return 0;
}

int ParseCmd0007ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData)
{
    if (pHartMessage == nullptr) return 0;
    HartMessage m = ReceivedPart(*pHartMessage);
    if (HasDataOfLength(m, hasData, kAnyData)) {
        uint8_t pollingAddress = m.uHartResponseData[0];
        WriteField(nFileIdx, DEF_POLLING_ADDRESS, pollingAddress);
        // Byte 2 of the prepared command 75 request holds the polling address.
        WriteSlotBytes(nFileIdx, HART_IDX_CMD0075_REQ, 2, &pollingAddress, 1, false);
    }
    // Set even without data, so the request counts as prepared and the handshake can go on to
    // command 13.
    SetCmdMarker(nFileIdx, HART_IDX_CMD0075_REQ);
    AdvanceHandshakingStep(nFileIdx, DEVICE_INIT_CMD_13);
    return 0;
}

int ParseCmd0009ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData)
{
    if (pHartMessage == nullptr) return 0;
    HartMessage m = ReceivedPart(*pHartMessage);
    if (HasDataOfLength(m, hasData, kMinCmd9Data)) UpdateDeviceVariablesFromSlots(nFileIdx, 9, m);
    return 0;
}

int ParseCmd0011ResponseData(const HartMessage*, int nFileIdx, int)
{
    MarkFreshAnswerIfAny(nFileIdx, 11);
    return 0;
}

int ParseCmd0012ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData)
{
    if (pHartMessage == nullptr) return 0;
    HartMessage m = ReceivedPart(*pHartMessage);
    // Whether the message really becomes the long tag is decided in StoreDeviceLongTag, by the
    // device's command revision.
    if (HasDataOfLength(m, hasData, kAnyData)) StoreDeviceLongTag(m, nFileIdx);
    return 0;
}

int ParseCmd0013ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData)
{
    if (pHartMessage == nullptr) return 0;
    HartMessage m = ReceivedPart(*pHartMessage);
    if (HasDataOfLength(m, hasData, kMinCmd13Data)) {
        // The first six bytes, the packed tag, become the data of the command 11 request.
        WriteSlotBytes(nFileIdx, HART_IDX_CMD0011_REQ, 0, m.uHartResponseData, 6, false);
    }
    // Separate from the write above, because the marker is set here even when the answer brought
    // no tag.
    SetCmdMarker(nFileIdx, HART_IDX_CMD0011_REQ);
    AdvanceHandshakingStep(nFileIdx, DEVICE_INIT_CMD_105);
    return 0;
}

int ParseCmd0017ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData)
{
    if (pHartMessage == nullptr) return 0;
    HartMessage m = ReceivedPart(*pHartMessage);
    if (!HasDataOfLength(m, hasData, kAnyData)) return 0;
    StoreDeviceLongTag(m, nFileIdx);
    // The device's message has just changed, so the stored command 12 answer no longer holds.
    ClearAnswer(nFileIdx, HART_IDX_CMD0012_RSP);
    return 0;
}

int ParseCmd0018ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData)
{
    if (pHartMessage == nullptr) return 0;
    HartMessage m = ReceivedPart(*pHartMessage);
    if (!HasDataOfLength(m, hasData, kMinCmd18Data)) return 0;
    // The new packed tag goes into the command 11 request, and the marker is set with it because
    // data is certain at this point.
    WriteSlotBytes(nFileIdx, HART_IDX_CMD0011_REQ, 0, m.uHartResponseData, 6, true);
    ClearAnswer(nFileIdx, HART_IDX_CMD0013_RSP);
    return 0;
}

int ParseCmd0019ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData)
{
    if (pHartMessage == nullptr) return 0;
    // Only the presence of data counts here; no byte of it is read.
    if (HasDataOfLength(*pHartMessage, hasData, kAnyData)) ClearAnswer(nFileIdx, HART_IDX_CMD0016_RSP);
    return 0;
}

int ParseCmd0020ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData)
{
    if (pHartMessage == nullptr) return 0;
    HartMessage m = ReceivedPart(*pHartMessage);
    bool changed = false;
    if (HasDataOfLength(m, hasData, kMinLongTagData)) {
        // Read before StoreDeviceLongTag runs, since that overwrites the old tag this comparison
        // needs.
        DeviceDefinitionRecord def = Definition(nFileIdx);
        // The extra byte terminates the text for the link that receives it as a string.
        char received[kLongTagSize + 1] = {};
        std::memcpy(received, m.uHartResponseData, kLongTagSize);
        // A differing tag counts as a change only on an operational device; during the first
        // handshake there is no mapping entry to correct.
        if (def.nProcessingState == 1 && std::strncmp(def.DeviceLongTag, received, kLongTagSize) != 0) {
            changed = true;
            int stored = m_links != nullptr && m_links->updateLongTagInMappingOrderTable != nullptr
                             ? m_links->updateLongTagInMappingOrderTable(nFileIdx, received)
                             : -1;
            if (stored == 0) {
                DebugLog(22, "Long tag for device index = %d stored successfully in ordering table", nFileIdx);
            } else {
                DebugLog(22, "ERROR - Long tag for device index = %d failed to store in ordering table", nFileIdx);
            }
            DebugLog(22, "Stored long tag does not match new long tag, setting flag to rebuild mapping");
        }
        StoreDeviceLongTag(m, nFileIdx);
    }
    AdvanceHandshakingStep(nFileIdx, DEVICE_INIT_CMD_7);
    // Called last, once the new tag is stored and the handshake has moved, so whoever rebuilds the
    // mapping finds the new tag.
    if (changed && m_links != nullptr && m_links->notifyAutoModbusMappingChange != nullptr) {
        m_links->notifyAutoModbusMappingChange("ParseCmd0020ResponseData");
    }
    return 0;
}

int ParseCmd0022ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData)
{
    if (pHartMessage == nullptr) return 0;
    HartMessage m = ReceivedPart(*pHartMessage);
    if (HasDataOfLength(m, hasData, kMinLongTagData)) {
        WriteSlotBytes(nFileIdx, HART_IDX_CMD0021_REQ, 0, m.uHartResponseData, kLongTagSize, true);
        uint8_t index[2];
        // Prepares the command 84 request for this very sub-device: index 3 gives bytes 00 03.
        PutU16BE(index, Definition(nFileIdx).nSubDeviceIndex);
        WriteSlotBytes(nFileIdx, HART_IDX_CMD0084_REQ, 0, index, sizeof index, true);
    }
    // Both of these answers carry the long tag, so they are dropped even when the write answer
    // came without data.
    ClearAnswer(nFileIdx, HART_IDX_CMD0084_RSP);
    ClearAnswer(nFileIdx, HART_IDX_CMD0020_RSP);
    return 0;
}

int ParseCmd0033ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData)
{
    if (pHartMessage == nullptr) return 0;
    HartMessage m = ReceivedPart(*pHartMessage);
    if (HasDataOfLength(m, hasData, kMinCmd33Data)) UpdateDeviceVariablesFromSlots(nFileIdx, 33, m);
    return 0;
}

int ParseCmd0035ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData)
{
    if (pHartMessage == nullptr) return 0;
    HartMessage m = ReceivedPart(*pHartMessage);
    if (HasDataOfLength(m, hasData, kMinCmd35Data)) {
        // Nine bytes, a units code and two four-byte values, are kept as the data of the command
        // 35 request.
        WriteSlotBytes(nFileIdx, HART_IDX_CMD0035_REQ, 0, m.uHartResponseData, 9, true);
    }
    return 0;
}

int ParseCmd0048ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData)
{
    if (pHartMessage == nullptr) return 0;
    HartMessage m = ReceivedPart(*pHartMessage);
    if (!HasDataOfLength(m, hasData, kAnyData)) return 0;
    uint8_t slot[26] = {};
    // Works on the stored answer, not on the message, so the answer must be in the database before
    // this parser runs.
    if (ReadDeviceCmdData(nFileIdx, HART_IDX_CMD0048_RSP, slot, sizeof slot) != 0) return 0;
    // Byte 25 is overwritten with the number of bytes received: an answer of 9 bytes leaves 9
    // there.
    slot[25] = m.ByteCount;
    // The claimed byte count stays that of the message, while all 26 bytes are copied so that byte
    // 25 is carried along.
    HartMessage again = MessageOf(48, m.ByteCount, StoredCode(nFileIdx, 48), slot, sizeof slot);
    WriteDeviceDataRecord(nFileIdx, HART_IDX_CMD0048_RSP, again, 1);
    if (GetDebugSectionFlag(45) == 1) {
        DebugLog(45, "************ CMD 48 START ************");
        DebugLog(45, " Device Long Tag: %s", LongTagOf(Definition(nFileIdx)).text);
        DebugLog(45, "Response Code is: %d", m.ResponseCode);
        DebugLog(45, "Data length received = %d", m.ByteCount);
        DebugLog(45, "************ CMD 48 END ************");
    }
    return 0;
}

int ParseCmd0074ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData)
{
    if (pHartMessage == nullptr) return 0;
    HartMessage m = ReceivedPart(*pHartMessage);
    bool data = HasDataOfLength(m, hasData, kMinCmd74Data);
    // The count includes the device itself: 4 means three sub-devices. A count of 0 wraps to 65535
    // and fails the limit below. Without enough data the value means nothing, hence the test of
    // data first.
    uint16_t n = static_cast<uint16_t>(GetU16BE(m.uHartResponseData + 3) - 1);
    if (data && n <= kMaxSubDevices) {
        DeviceDefinitionRecord def = Definition(nFileIdx);
        fnLog(1, "\nCMD 74 Rx Parsing: FileIdx = %d, SlaveID = %d, NumSubDevices = %d\n", nFileIdx, def.nSlaveID, n);
        WriteField(nFileIdx, DEF_HAS_SUB_DEVICES, static_cast<uint32_t>(n > 0 ? 1 : 0));
        // The count of the last join can rise here but not fall: with 5 remembered and 3 reported,
        // it stays 5 while the current count becomes 3.
        if (n >= def.nNumSubDevicesLastJoin) WriteField(nFileIdx, DEF_NUM_SUB_DEVICES_LAST_JOIN, static_cast<uint32_t>(n));
        WriteField(nFileIdx, DEF_NUM_SUB_DEVICES, static_cast<uint32_t>(n));
        // Taken for a count of no sub-devices too; the handshake to command 20 is not entered
        // directly from here.
        AdvanceHandshakingStep(nFileIdx, DEVICE_INIT_SUB_DEVICES);
        return 0;
    }
    // A count that cannot be true (no device at all, or more than the I/O
    // system holds) would keep the handshake asking command 74 for ever: the
    // device goes on as one without sub-devices.
    if (data) {
        fnLog(2, "\nCMD 74 Rx Parsing: FileIdx = %d, invalid number of devices %d\n", nFileIdx,
              GetU16BE(m.uHartResponseData + 3));
        WriteField(nFileIdx, DEF_HAS_SUB_DEVICES, static_cast<uint32_t>(0));
    }
    // Reached for an impossible count and for an answer without data alike, so neither holds up
    // the handshake.
    AdvanceHandshakingStep(nFileIdx, DEVICE_INIT_CMD_20);
    return 0;
}

int ParseCmd0075ResponseData(const HartMessage*, int nFileIdx, int)
{
    SetCmdMarker(nFileIdx, HART_IDX_CMD0075_RSP);
    return 0;
}

int ParseCmd0093ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData)
{
    if (pHartMessage == nullptr) return 0;
    HartMessage m = ReceivedPart(*pHartMessage);
    if (!HasDataOfLength(m, hasData, kMinCmd93Data)) return 0;
    const uint8_t* d = m.uHartResponseData;
    uint8_t trend[kTrendDataSize];
    std::memcpy(trend, d, sizeof trend);
    // The trend block is stored whatever variable it belongs to; the switch below then uses one
    // value of it.
    if (StoreTrendData(nFileIdx, trend) == 0) {
        DebugLog(39, "Storing trend data for trend number %d in DB for device at index %d", d[0], nFileIdx);
    }
    // The value at bytes 39 to 42 is used as the variable's current one. Its code is at byte 1 and
    // its units at byte 3.
    const uint8_t* value = d + 39;
    int entry = DeviceVariableCodeToIndex(d[1]);
    switch (entry) {
    case DEV_VAR_BATTERY_LIFE:
        StoreBatteryLife(nFileIdx, GetFloatBE(value), m.ResponseCode);
        break;
    case DEV_VAR_LOOP_CURRENT:
        // Loop current has no units byte in a command 3 answer, so four bytes are enough.
        WriteSlotBytes(nFileIdx, HART_IDX_CMD0003_RSP, kCmd3LoopCurrentPos, value, 4, false);
        break;
    // PV is also the content of command 1, so it is stored there first and then falls through to
    // the command 3 update shared by all four variables.
    case DEV_VAR_PV: {
        uint8_t pv[5] = {d[3], value[0], value[1], value[2], value[3]};
        HartMessage cmd1 = MessageOf(1, ReturnDataSizeByHartCmd(nFileIdx, HART_IDX_CMD0001_RSP), m.ResponseCode, pv,
                                     sizeof pv);
        WriteDeviceDataRecord(nFileIdx, HART_IDX_CMD0001_RSP, cmd1, 1);
        [[fallthrough]];
    }
    case DEV_VAR_SV:
    case DEV_VAR_TV:
    case DEV_VAR_QV: {
        // Relies on PV, SV, TV and QV being consecutive entries: SV gives 1 and so position 9 in
        // the command 3 answer.
        int variable = entry - DEV_VAR_PV;
        uint8_t unitsAndValue[5] = {d[3], value[0], value[1], value[2], value[3]};
        // Written without a marker, since the rest of the command 3 answer is not refreshed; the
        // variable's own time stamp records what is new.
        WriteSlotBytes(nFileIdx, HART_IDX_CMD0003_RSP, kCmd3UnitsPos[variable], unitsAndValue, 5, false);
        WriteDeviceVariableTimestamp(nFileIdx, variable);
        break;
    }
    default:
        break;
    }
    return 0;
}

int ParseCmd0101ResponseData(const HartMessage*, int nFileIdx, int)
{
    SetCmdMarker(nFileIdx, HART_IDX_CMD0101_RSP);
    return 0;
}

int ParseCmd0103ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData)
{
    if (pHartMessage == nullptr) return 0;
    HartMessage m = ReceivedPart(*pHartMessage);
    if (!HasDataOfLength(m, hasData, kMinCmd103Data)) return 0;
    const uint8_t* d = m.uHartResponseData;
    // Points the command 105 request at the burst message just changed and drops the old answer,
    // so the new periods are read for that message.
    WriteSlotBytes(nFileIdx, HART_IDX_CMD0105_REQ, 0, d, 1, true);
    ClearAnswer(nFileIdx, HART_IDX_CMD0105_RSP);
    DeviceDefinitionRecord def = Definition(nFileIdx);
    // The definition record keeps the periods of one burst message, the one that publishes command
    // 3, so changes to others are not copied.
    if (d[0] == def.nCmd3BurstMessage) {
        WriteField(nFileIdx, DEF_CMD3_UPDATE_PERIOD, GetU32BE(d + 1));
        WriteField(nFileIdx, DEF_CMD3_MAX_UPDATE_PERIOD, GetU32BE(d + 5));
        DebugLog(10, "Cmd 3 burst periods updated for burst message %d", d[0]);
    } else {
        DebugLog(10, "Burst message %d is not the command 3 burst message", d[0]);
    }
    return 0;
}

int ParseCmd0105ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData)
{
    if (pHartMessage == nullptr) return 0;
    HartMessage m = ReceivedPart(*pHartMessage);
    const uint8_t* d = m.uHartResponseData;
    MarkFreshAnswerIfAny(nFileIdx, 105);
    // A refusal without data is still handled: the code below decides whether the reading of burst
    // messages is over.
    bool data = HasDataOfLength(m, hasData, kMinCmd105Data);
    uint8_t code = m.ResponseCode;
    // 9 (invalid burst message) and 64 (not implemented) say there is no more
    // to read; so does any other refusal, or the handshake asks for ever. Busy
    // and the delayed-response codes only say "later".
    bool finished = code == 9 || code == 64 || (!data && code != 0 && (code < 32 || code > 36));
    // Code 5 without data ends the reading; code 33 without data, or code 0 with too few bytes,
    // leaves the state as it is.
    if (finished) WriteField(nFileIdx, DEF_BURSTING_STATE, static_cast<uint32_t>(1));
    if (data) {
        DeviceDefinitionRecord def = Definition(nFileIdx);
        uint8_t message = d[10];
        uint8_t control = d[0];
        uint16_t burstCommand = GetU16BE(d + 12);
        // Message 0 starts a new round, so an earlier finding about command 3 is cleared. This
        // must come before the test for command 3 below, which may set it again for the same
        // message.
        if (message == 0) WriteField(nFileIdx, DEF_CMD3_BURSTING, static_cast<uint32_t>(0));
        // A message that is switched off is stored as having no command, whatever command its
        // answer still names.
        WriteBurstCommandForMessage(nFileIdx, message, control != 0 ? burstCommand : kNoBurstCommand);
        // Message number and periods are kept even when the message is off; only the bursting flag
        // tells the two apart.
        if (burstCommand == 3) {
            WriteField(nFileIdx, DEF_CMD3_BURSTING, static_cast<uint32_t>(control != 0 ? 1 : 0));
            WriteField(nFileIdx, DEF_CMD3_BURST_MESSAGE, message);
            WriteField(nFileIdx, DEF_CMD3_UPDATE_PERIOD, GetU32BE(d + 14));
            WriteField(nFileIdx, DEF_CMD3_MAX_UPDATE_PERIOD, GetU32BE(d + 18));
        }
        // With data in hand, codes 9 and 64 are the two that end the reading; any other code sets
        // the state to 0, so the next message is asked for.
        WriteField(nFileIdx, DEF_BURSTING_STATE, static_cast<uint32_t>(code == 9 || code == 64 ? 1 : 0));
        WriteSlotBytes(nFileIdx, HART_IDX_CMD0101_REQ, 0, &message, 1, true);
        // Bytes 2 to 10 are taken in one piece, so the message number at byte 10 ends the command
        // 107 request.
        WriteSlotBytes(nFileIdx, HART_IDX_CMD0107_REQ, 0, d + 2, 9, true);
        // An answer naming a burst message that does not exist moves on from
        // the one that was asked, so reading the messages still ends.
        uint32_t next;
        // Messages 0 to 3 lead to the next number, so after message 3 the value is 4.
        if (message <= 3) {
            next = message + 1u;
        } else {
            uint8_t asked = 0;
            ReadDeviceCmdData(nFileIdx, HART_IDX_CMD0105_REQ, &asked, 1);
            // If 1 was asked and the answer names 9, next is 2. If the request cannot be read,
            // asked stays 0 and next is 1.
            next = asked <= 3 ? asked + 1u : 4u;
        }
        if (GetDebugSectionFlag(10) == 1) {
            DebugLog(10, "Burst Message response for device MAC = %s", MacOf(def).text);
            DebugLog(10, "Burst Message = %d, Burst Command = %d", message, burstCommand);
            DebugLog(10, "Bursting Status = %s", control != 0 ? "ON" : "OFF");
        }
        WriteField(nFileIdx, DEF_BURST_MESSAGE, next);
    }
    // Set without data as well, after all fields are written.
    SetCmdMarker(nFileIdx, HART_IDX_CMD0105_RSP);
    return 0;
}

int ParseCmd0108ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData)
{
    if (pHartMessage == nullptr) return 0;
    HartMessage m = ReceivedPart(*pHartMessage);
    if (!HasDataOfLength(m, hasData, kMinCmd108Data)) return 0;
    // The burst message number is byte 2 of this answer, after the two bytes of the command
    // number.
    WriteSlotBytes(nFileIdx, HART_IDX_CMD0105_REQ, 0, m.uHartResponseData + 2, 1, true);
    ClearAnswer(nFileIdx, HART_IDX_CMD0105_RSP);
    return 0;
}

int ParseCmd0109ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData)
{
    if (pHartMessage == nullptr) return 0;
    HartMessage m = ReceivedPart(*pHartMessage);
    if (!HasDataOfLength(m, hasData, kMinCmd109Data)) return 0;
    // Here the burst message number is byte 1, after the control code.
    WriteSlotBytes(nFileIdx, HART_IDX_CMD0105_REQ, 0, m.uHartResponseData + 1, 1, true);
    ClearAnswer(nFileIdx, HART_IDX_CMD0105_RSP);
    return 0;
}

int ParseCmd0513ResponseData(const HartMessage*, int nFileIdx, int)
{
    // Here and in the other parsers with an unnamed message, the answer is not looked at: its
    // arrival alone drops the stored answer of the related read command, so even a refused write
    // leads to a fresh read.
    ClearAnswer(nFileIdx, HART_IDX_CMD0512_RSP);
    return 0;
}

int ParseCmd0773ResponseData(const HartMessage*, int nFileIdx, int)
{
    ClearAnswer(nFileIdx, HART_IDX_CMD0774_RSP);
    return 0;
}

int ParseCmd0778ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData)
{
    if (pHartMessage == nullptr) return 0;
    HartMessage m = ReceivedPart(*pHartMessage);
    if (!HasDataOfLength(m, hasData, kMinCmd778Data)) return 0;
    uint16_t days = GetU16BE(m.uHartResponseData);
    // All 16-bit values fit a float exactly, so nothing is lost in the status record.
    WriteDeviceStatusField(nFileIdx, STATUS_BATTERY_LIFE, static_cast<float>(days));
    // The value for "no battery life" stops further polling of this device; the other values leave
    // the polling flag untouched.
    if (days == kNoBatteryLifeDays) {
        WriteField(nFileIdx, DEF_NO_BATTERY_LIFE_POLL, static_cast<uint32_t>(1));
        SetCmdMarker(nFileIdx, HART_IDX_CMD0778_RSP);
    }
    if (GetDebugSectionFlag(27) == 1) {
        DebugLog(27, "CMD 778 response rcvd for MAC = %s", MacOf(Definition(nFileIdx)).text);
        DebugLog(27, "CMD 778     battery life days = %d", days);
    }
    return 0;
}

int ParseCmd0795ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData)
{
    if (pHartMessage == nullptr) return 0;
    HartMessage m = ReceivedPart(*pHartMessage);
    if (HasDataOfLength(m, hasData, kAnyData)) {
        // The first byte is also the key for command 796, so the next read asks for the entry just
        // written.
        WriteSlotBytes(nFileIdx, HART_IDX_CMD0796_REQ, 0, m.uHartResponseData, 1, true);
    }
    // Outside the test: the old answer is dropped even if this one named no entry.
    ClearAnswer(nFileIdx, HART_IDX_CMD0796_RSP);
    return 0;
}

int ParseCmd0797ResponseData(const HartMessage*, int nFileIdx, int)
{
    ClearAnswer(nFileIdx, HART_IDX_CMD0798_RSP);
    return 0;
}

int ParseCmd0805ResponseData(const HartMessage*, int nFileIdx, int)
{
    ClearAnswer(nFileIdx, HART_IDX_CMD0804_RSP);
    return 0;
}

int ParseCmd0809ResponseData(const HartMessage*, int nFileIdx, int)
{
    ClearAnswer(nFileIdx, HART_IDX_CMD0808_RSP);
    return 0;
}

int ParseCmd0811ResponseData(const HartMessage*, int nFileIdx, int)
{
    ClearAnswer(nFileIdx, HART_IDX_CMD0810_RSP);
    return 0;
}

int ParseCmd0818ResponseData(const HartMessage*, int nFileIdx, int)
{
    ClearAnswer(nFileIdx, HART_IDX_CMD0817_RSP);
    return 0;
}

int ParseCmd0821ResponseData(const HartMessage*, int nFileIdx, int)
{
    ClearAnswer(nFileIdx, HART_IDX_CMD0822_RSP);
    return 0;
}

int ParseCmd0962ResponseData(const HartMessage*, int nFileIdx, int)
{
    // The related read command is 781 here, not a neighbouring number.
    ClearAnswer(nFileIdx, HART_IDX_CMD0781_RSP);
    return 0;
}

int ParseCmd1152ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData)
{
    if (pHartMessage == nullptr) return 0;
    HartMessage m = ReceivedPart(*pHartMessage);
    if (!HasDataOfLength(m, hasData, kAnyData)) return 0;
    // The first byte goes into two prepared requests, so commands 1793 and 1794 both address the
    // same item.
    WriteSlotBytes(nFileIdx, HART_IDX_CMD1793_REQ, 0, m.uHartResponseData, 1, true);
    WriteSlotBytes(nFileIdx, HART_IDX_CMD1794_REQ, 0, m.uHartResponseData, 1, true);
    return 0;
}

// ---- Device variables and long tags ------------------------------------------

const char* GetDeviceVariableName(int entry)
{
    // Negative and too large entries fall back to the unknown name, so the result is never null.
    return entry >= 0 && entry < kNumDeviceVariableEntries ? DeviceVariableNames[entry] : DeviceVariableNames[DEV_VAR_UNKNOWN];
}

// 243 gives 0 and 250 gives 7; codes outside that range share the unknown entry.
int DeviceVariableCodeToIndex(uint8_t code) { return code >= 243 && code <= 250 ? code - 243 : DEV_VAR_UNKNOWN; }

int GetDeviceVariableSlotCount(uint16_t command, uint8_t byteCount)
{
    // 13 bytes give one slot, 21 give two and 69 give eight. An unfinished slot is not counted: 20
    // bytes still give one.
    if (command == 9) return byteCount < kMinCmd9Data ? 0 : (byteCount - 13) / 8 + 1;
    if (command == 33) return byteCount / 6;
    return 0;
}

DeviceVariableSlot ExtractCmd9Slot(const uint8_t* data, int slot)
{
    // Slots repeat every 8 bytes after one leading byte: slot 1 has its code at byte 9, units at
    // 11 and value at 12 to 15. The caller must make sure the data reaches that far.
    const uint8_t* p = data + 8 * slot;
    return DeviceVariableSlot{.code = p[1], .units = p[3], .value = {p[4], p[5], p[6], p[7]}};
}

DeviceVariableSlot ExtractCmd33Slot(const uint8_t* data, int slot)
{
    // Slots of 6 bytes without a leading byte: slot 1 has its code at byte 6, units at 7 and value
    // at 8 to 11.
    const uint8_t* p = data + 6 * slot;
    return DeviceVariableSlot{.code = p[0], .units = p[1], .value = {p[2], p[3], p[4], p[5]}};
}

int ExtractDeviceVariableSlots(uint16_t command, const HartMessage& message, DeviceVariableSlot* slots, int capacity)
{
    if (slots == nullptr) return 0;
    int limit = command == 9 ? kMaxCmd9Slots : kMaxCmd33Slots;
    // The smallest of three limits. A command 9 answer claiming 255 bytes counts as 31 slots and
    // is cut to 8. For commands other than 9 and 33 the count is 0.
    int n = std::min({GetDeviceVariableSlotCount(command, message.ByteCount), limit, capacity});
    for (int i = 0; i < n; ++i) {
        slots[i] = command == 9 ? ExtractCmd9Slot(message.uHartResponseData, i)
                                : ExtractCmd33Slot(message.uHartResponseData, i);
    }
    return n;
}

uint16_t BatteryLifeDays(float days)
{
    // NaN and out-of-range values are sorted out first because converting them to an integer is
    // undefined. Fractions are cut: 12.9 gives 12.
    if (std::isnan(days) || days <= 0.0f) return 0;
    if (days >= 65535.0f) return 65535;
    return static_cast<uint16_t>(days);
}

void UpdateDeviceVariablesFromSlots(int fileIdx, uint16_t command, const HartMessage& message)
{
    if (command != 9 && command != 33) return;
    HartMessage m = ReceivedPart(message);
    DeviceVariableSlot slots[kMaxCmd9Slots];
    int n = ExtractDeviceVariableSlots(command, m, slots, kMaxCmd9Slots);
    DeviceVariableSlot table[kNumDeviceVariableEntries];
    // The units code marks an entry as absent, so a variable sent with that code is treated as if
    // it had not come.
    for (DeviceVariableSlot& entry : table) entry = DeviceVariableSlot{.code = 0, .units = kUnitsAbsent, .value = {}};
    for (int i = 0; i < n; ++i) {
        int entry = DeviceVariableCodeToIndex(slots[i].code);
        if (command == 33) {
            DebugLog(30, "INFO: Slot - %d, Variable Code = %d, Variable - %s, Units Code = %d", i, slots[i].code,
                     GetDeviceVariableName(entry), slots[i].units);
        }
        // If two slots name the same variable, the later one wins. Unknown codes all land in one
        // entry that nothing below reads.
        table[entry] = slots[i];
    }
    auto present = [&](DeviceVariableEntry e) { return table[e].units != kUnitsAbsent; };

    uint8_t cmd3[24] = {};
    uint8_t cmd1[5] = {};
    // The stored answers are the starting point, so variables missing from this message keep their
    // previous values.
    ReadDeviceCmdData(fileIdx, HART_IDX_CMD0003_RSP, cmd3, sizeof cmd3);
    ReadDeviceCmdData(fileIdx, HART_IDX_CMD0001_RSP, cmd1, sizeof cmd1);
    // Loop current goes in as a bare value, because command 3 has no units for it.
    if (present(DEV_VAR_LOOP_CURRENT)) std::memcpy(cmd3 + kCmd3LoopCurrentPos, table[DEV_VAR_LOOP_CURRENT].value, 4);
    for (int v = 0; v < kNumDeviceVariables; ++v) {
        const DeviceVariableSlot& entry = table[Index(DEV_VAR_PV) + v];
        if (entry.units == kUnitsAbsent) continue;
        cmd3[kCmd3UnitsPos[v]] = entry.units;
        std::memcpy(cmd3 + kCmd3UnitsPos[v] + 1, entry.value, 4);
    }
    if (present(DEV_VAR_PV)) {
        cmd1[0] = table[DEV_VAR_PV].units;
        std::memcpy(cmd1 + 1, table[DEV_VAR_PV].value, 4);
    }

    // Read before anything is written back. The same code is used for the command 1 answer, so the
    // two stay in step.
    uint8_t cmd3Code = StoredCode(fileIdx, 3);
    size_t cmd3Length = ReturnDataSizeByHartCmd(fileIdx, HART_IDX_CMD0003_RSP);
    auto storeCmd3 = [&] {
        WriteDeviceDataRecord(fileIdx, HART_IDX_CMD0003_RSP, MessageOf(3, cmd3Length, cmd3Code, cmd3, sizeof cmd3), 1);
    };
    // PV alone is enough to store the command 3 answer as a complete message, and command 1 is
    // built from the same bytes.
    if (present(DEV_VAR_PV)) {
        storeCmd3();
        HartMessage pv = MessageOf(1, ReturnDataSizeByHartCmd(fileIdx, HART_IDX_CMD0001_RSP), cmd3Code, cmd1, sizeof cmd1);
        WriteDeviceDataRecord(fileIdx, HART_IDX_CMD0001_RSP, pv, 1);
    }
    if (present(DEV_VAR_SV) || present(DEV_VAR_TV) || present(DEV_VAR_QV) || present(DEV_VAR_LOOP_CURRENT)) {
        // The device's own answer length sets how many variables count: 19 bytes need PV, SV and
        // TV. At least PV is needed, even for a length that covers none.
        int needed = std::max(1, VariablesCovered(cmd3Length));
        bool allPresent = true;
        for (int v = 0; v < needed; ++v) allPresent = allPresent && table[Index(DEV_VAR_PV) + v].units != kUnitsAbsent;
        if (allPresent) {
            storeCmd3();
        } else {
            // With a variable missing, the bytes are updated without a new message, so an
            // incomplete set is not presented as a full command 3 answer.
            WriteDeviceCmdDataRaw(fileIdx, HART_IDX_CMD0003_RSP, cmd3, sizeof cmd3);
        }
    }
    if (present(DEV_VAR_BATTERY_LIFE)) {
        StoreBatteryLife(fileIdx, GetFloatBE(table[DEV_VAR_BATTERY_LIFE].value), StoredCode(fileIdx, 778));
    }
    for (int v = 0; v < kNumDeviceVariables; ++v) {
        // Only variables in this message get a new time; the ones kept from the stored answer
        // still show their age.
        if (table[Index(DEV_VAR_PV) + v].units != kUnitsAbsent) WriteDeviceVariableTimestamp(fileIdx, v);
    }
}

void StoreDeviceLongTag(const HartMessage& message, int fileIdx)
{
    HartMessage m = ReceivedPart(message);
    char tag[kLongTagSize];
    switch (m.cmd) {
    case 12:
    case 17: {
        uint8_t identity[22] = {};
        // Without a stored command 0 answer the revision is unknown, and no tag is written.
        if (ReadDeviceCmdData(fileIdx, HART_IDX_CMD0000_RSP, identity, sizeof identity) != 0) return;
        // Long tags came with a later revision, so for revision 5 devices the 32-character message
        // stands in for one. Others keep the tag read by command 20.
        if (identity[4] != kHart5CommandRevision) return;
        // Filled with blanks because a short answer unpacks to fewer characters: 6 packed bytes
        // give 8, and the other 24 stay blank.
        std::memset(tag, ' ', sizeof tag);
        UnpackAscii(m.uHartResponseData, std::min<size_t>(m.ByteCount, kPackedMessageSize), tag, sizeof tag);
        break;
    }
    case 20:
    case 22:
        std::memcpy(tag, m.uHartResponseData, sizeof tag);
        break;
    case 84:
        // In a command 84 answer the tag follows the 12 bytes of index and identity.
        std::memcpy(tag, m.uHartResponseData + 12, sizeof tag);
        break;
    default:
        return;
    }
    StoreLongTagText(fileIdx, tag);
}

// ---- Completion routing ------------------------------------------------------

int RegisterCompletionQueue(CompletionQueueKind kind, Queue** queue)
{
    if (kind < 0 || kind >= kNumCompletionQueues) return -1;
    // The address of the queue pointer is stored, so that variable must stay valid as long as
    // requests can be routed.
    m_completionQueues[kind].store(queue);
    return 0;
}

int RegisterCompletionPost(CompletionQueueKind kind, CompletionPostFunc post)
{
    if (kind < 0 || kind >= kNumCompletionQueues) return -1;
    // A registered post function takes precedence over a queue of the same kind; storing null
    // brings the queue back into use.
    m_completionPosts[kind].store(post);
    return 0;
}

int RouteCompletedRequest(QueueItem* item)
{
    if (item == nullptr) return 0;
    int kind = CompletionKindOf(item->clientId);
    int delivered = 0;
    if (kind >= 0) {
        CompletionPostFunc post = m_completionPosts[kind].load();
        Queue** queue = m_completionQueues[kind].load();
        if (post != nullptr) {
            // A post function that fails must settle the request's buffer itself: this branch
            // frees none of it, unlike the queue branch.
            delivered = post(item);
        } else {
            delivered = queue != nullptr ? QueueEnqueueItem(queue, item, nullptr) : 0;
            // The item is the last holder of the requester's buffer now.
            if (delivered != 1) PoolMgrFreeItemBySource(&item->clientItem, item->clientId);
        }
    }
    // From here on the receiver owns the response and the request's buffer, so nothing may be
    // freed after a delivery.
    if (delivered == 1) return 1;
    // Nobody took the response, be it an unknown client or a failed delivery, so its pool item
    // goes back here.
    PoolMgrFreeWiHartResponseItem(&item->wiHartData);
    return 0;
}

QueueItem MakeCompletedRequestItem(const CompletedRequest& request, QueueStatus status)
{
    QueueItem item;
    QueueItemInit(&item, request.clientId, request.clientSocket, request.slaveAddress, status, request.clientItem,
                  request.wiHartData, request.hartCmd, nullptr);
    // Address and forward flag are not among the initialiser's arguments, so they are set after
    // it; setting them earlier could lose them.
    std::memcpy(item.uniqueId, request.uniqueId, sizeof item.uniqueId);
    item.rawForward = request.rawForward;
    return item;
}

int CompleteRequest(const CompletedRequest& request, QueueStatus status)
{
    // The item lives on this stack frame, so a queue or post function has to copy it before
    // returning.
    QueueItem item = MakeCompletedRequestItem(request, status);
    return RouteCompletedRequest(&item);
}
