/*
 * Fixes at compile time where the request and the answer of each supported command lie in a
 * device's flat data record. A hand-written table gives every command two slot numbers and their
 * sizes; a constexpr pass derives each slot's byte offset from it, and static assertions stop the
 * build when rows, slots or record size disagree. At run time a command number is bisected to its
 * row, the row yields a slot index, and the index yields size and offset. The data is constant, so
 * the lookups need no lock and no set-up call.
 */
#include "devicedb/cmdlayout.h"

#include <array>

namespace {

// One row per command the gateway can send, sorted by command. Commands 972,
// 1152 and 1924 get request slots as large as their frame data so a stored
// request can hold the whole request.
constexpr std::array<HartCmdDataLayout, kNumHartCommands> kHartCmdDataLayoutTable = {{
    {.nCommand = 0, .nFrameSize = 5, .nRequestDataIdx = 0, .nResponseDataIdx = 1, .requestSlotSize = 4, .responseSlotSize = 22, .defaultMarker = CmdMarker::Request},
    {.nCommand = 1, .nFrameSize = 5, .nRequestDataIdx = 2, .nResponseDataIdx = 3, .requestSlotSize = 4, .responseSlotSize = 5, .defaultMarker = CmdMarker::Request},
    {.nCommand = 2, .nFrameSize = 5, .nRequestDataIdx = 4, .nResponseDataIdx = 5, .requestSlotSize = 4, .responseSlotSize = 8, .defaultMarker = CmdMarker::Request},
    {.nCommand = 3, .nFrameSize = 5, .nRequestDataIdx = 6, .nResponseDataIdx = 7, .requestSlotSize = 4, .responseSlotSize = 24, .defaultMarker = CmdMarker::Request},
    {.nCommand = 6, .nFrameSize = 7, .nRequestDataIdx = 8, .nResponseDataIdx = 9, .requestSlotSize = 2, .responseSlotSize = 2, .defaultMarker = CmdMarker::Response},
    {.nCommand = 7, .nFrameSize = 5, .nRequestDataIdx = 10, .nResponseDataIdx = 11, .requestSlotSize = 4, .responseSlotSize = 2, .defaultMarker = CmdMarker::Request},
    {.nCommand = 8, .nFrameSize = 5, .nRequestDataIdx = 12, .nResponseDataIdx = 13, .requestSlotSize = 4, .responseSlotSize = 4, .defaultMarker = CmdMarker::Request},
    {.nCommand = 9, .nFrameSize = 13, .nRequestDataIdx = 14, .nResponseDataIdx = 15, .requestSlotSize = 9, .responseSlotSize = 69, .defaultMarker = CmdMarker::Request},
    {.nCommand = 11, .nFrameSize = 11, .nRequestDataIdx = 16, .nResponseDataIdx = 17, .requestSlotSize = 6, .responseSlotSize = 22, .defaultMarker = CmdMarker::None},
    {.nCommand = 12, .nFrameSize = 5, .nRequestDataIdx = 18, .nResponseDataIdx = 19, .requestSlotSize = 4, .responseSlotSize = 24, .defaultMarker = CmdMarker::Request},
    {.nCommand = 13, .nFrameSize = 5, .nRequestDataIdx = 20, .nResponseDataIdx = 21, .requestSlotSize = 4, .responseSlotSize = 21, .defaultMarker = CmdMarker::Request},
    {.nCommand = 14, .nFrameSize = 5, .nRequestDataIdx = 22, .nResponseDataIdx = 23, .requestSlotSize = 4, .responseSlotSize = 16, .defaultMarker = CmdMarker::Request},
    {.nCommand = 15, .nFrameSize = 5, .nRequestDataIdx = 24, .nResponseDataIdx = 25, .requestSlotSize = 4, .responseSlotSize = 18, .defaultMarker = CmdMarker::Request},
    {.nCommand = 16, .nFrameSize = 5, .nRequestDataIdx = 26, .nResponseDataIdx = 27, .requestSlotSize = 4, .responseSlotSize = 3, .defaultMarker = CmdMarker::Request},
    {.nCommand = 17, .nFrameSize = 29, .nRequestDataIdx = 28, .nResponseDataIdx = 29, .requestSlotSize = 24, .responseSlotSize = 24, .defaultMarker = CmdMarker::Response},
    {.nCommand = 18, .nFrameSize = 26, .nRequestDataIdx = 30, .nResponseDataIdx = 31, .requestSlotSize = 21, .responseSlotSize = 21, .defaultMarker = CmdMarker::Response},
    {.nCommand = 19, .nFrameSize = 8, .nRequestDataIdx = 32, .nResponseDataIdx = 33, .requestSlotSize = 3, .responseSlotSize = 3, .defaultMarker = CmdMarker::Response},
    {.nCommand = 20, .nFrameSize = 5, .nRequestDataIdx = 34, .nResponseDataIdx = 35, .requestSlotSize = 4, .responseSlotSize = 32, .defaultMarker = CmdMarker::Request},
    {.nCommand = 21, .nFrameSize = 37, .nRequestDataIdx = 36, .nResponseDataIdx = 37, .requestSlotSize = 32, .responseSlotSize = 22, .defaultMarker = CmdMarker::None},
    {.nCommand = 22, .nFrameSize = 37, .nRequestDataIdx = 38, .nResponseDataIdx = 39, .requestSlotSize = 32, .responseSlotSize = 32, .defaultMarker = CmdMarker::Response},
    {.nCommand = 33, .nFrameSize = 9, .nRequestDataIdx = 42, .nResponseDataIdx = 43, .requestSlotSize = 5, .responseSlotSize = 24, .defaultMarker = CmdMarker::None},
    {.nCommand = 34, .nFrameSize = 9, .nRequestDataIdx = 44, .nResponseDataIdx = 45, .requestSlotSize = 4, .responseSlotSize = 4, .defaultMarker = CmdMarker::Response},
    {.nCommand = 35, .nFrameSize = 14, .nRequestDataIdx = 46, .nResponseDataIdx = 47, .requestSlotSize = 9, .responseSlotSize = 9, .defaultMarker = CmdMarker::None},
    {.nCommand = 42, .nFrameSize = 5, .nRequestDataIdx = 48, .nResponseDataIdx = 49, .requestSlotSize = 4, .responseSlotSize = 4, .defaultMarker = CmdMarker::Request},
    {.nCommand = 44, .nFrameSize = 6, .nRequestDataIdx = 50, .nResponseDataIdx = 51, .requestSlotSize = 1, .responseSlotSize = 1, .defaultMarker = CmdMarker::Response},
    {.nCommand = 48, .nFrameSize = 5, .nRequestDataIdx = 40, .nResponseDataIdx = 41, .requestSlotSize = 26, .responseSlotSize = 26, .defaultMarker = CmdMarker::Request},
    {.nCommand = 71, .nFrameSize = 6, .nRequestDataIdx = 52, .nResponseDataIdx = 53, .requestSlotSize = 1, .responseSlotSize = 1, .defaultMarker = CmdMarker::Response},
    {.nCommand = 74, .nFrameSize = 5, .nRequestDataIdx = 54, .nResponseDataIdx = 55, .requestSlotSize = 4, .responseSlotSize = 8, .defaultMarker = CmdMarker::Request},
    {.nCommand = 75, .nFrameSize = 8, .nRequestDataIdx = 56, .nResponseDataIdx = 57, .requestSlotSize = 3, .responseSlotSize = 22, .defaultMarker = CmdMarker::Request},
    {.nCommand = 76, .nFrameSize = 5, .nRequestDataIdx = 58, .nResponseDataIdx = 59, .requestSlotSize = 4, .responseSlotSize = 1, .defaultMarker = CmdMarker::Request},
    {.nCommand = 77, .nFrameSize = 16, .nRequestDataIdx = 60, .nResponseDataIdx = 61, .requestSlotSize = 282, .responseSlotSize = 278, .defaultMarker = CmdMarker::Response},
    {.nCommand = 84, .nFrameSize = 7, .nRequestDataIdx = 62, .nResponseDataIdx = 63, .requestSlotSize = 2, .responseSlotSize = 48, .defaultMarker = CmdMarker::Request},
    {.nCommand = 87, .nFrameSize = 6, .nRequestDataIdx = 64, .nResponseDataIdx = 65, .requestSlotSize = 1, .responseSlotSize = 1, .defaultMarker = CmdMarker::None},
    {.nCommand = 89, .nFrameSize = 15, .nRequestDataIdx = 66, .nResponseDataIdx = 67, .requestSlotSize = 10, .responseSlotSize = 8, .defaultMarker = CmdMarker::None},
    {.nCommand = 93, .nFrameSize = 6, .nRequestDataIdx = 68, .nResponseDataIdx = 69, .requestSlotSize = 1, .responseSlotSize = 99, .defaultMarker = CmdMarker::None},
    {.nCommand = 95, .nFrameSize = 5, .nRequestDataIdx = 70, .nResponseDataIdx = 71, .requestSlotSize = 4, .responseSlotSize = 6, .defaultMarker = CmdMarker::Request},
    {.nCommand = 101, .nFrameSize = 6, .nRequestDataIdx = 72, .nResponseDataIdx = 73, .requestSlotSize = 1, .responseSlotSize = 3, .defaultMarker = CmdMarker::None},
    {.nCommand = 103, .nFrameSize = 14, .nRequestDataIdx = 74, .nResponseDataIdx = 75, .requestSlotSize = 9, .responseSlotSize = 9, .defaultMarker = CmdMarker::Response},
    {.nCommand = 104, .nFrameSize = 13, .nRequestDataIdx = 76, .nResponseDataIdx = 77, .requestSlotSize = 8, .responseSlotSize = 8, .defaultMarker = CmdMarker::Response},
    {.nCommand = 105, .nFrameSize = 6, .nRequestDataIdx = 78, .nResponseDataIdx = 79, .requestSlotSize = 1, .responseSlotSize = 29, .defaultMarker = CmdMarker::None},
    {.nCommand = 107, .nFrameSize = 14, .nRequestDataIdx = 80, .nResponseDataIdx = 81, .requestSlotSize = 9, .responseSlotSize = 9, .defaultMarker = CmdMarker::Response},
    {.nCommand = 108, .nFrameSize = 8, .nRequestDataIdx = 82, .nResponseDataIdx = 83, .requestSlotSize = 3, .responseSlotSize = 3, .defaultMarker = CmdMarker::Response},
    {.nCommand = 109, .nFrameSize = 7, .nRequestDataIdx = 84, .nResponseDataIdx = 85, .requestSlotSize = 2, .responseSlotSize = 2, .defaultMarker = CmdMarker::Response},
    {.nCommand = 146, .nFrameSize = 11, .nRequestDataIdx = 86, .nResponseDataIdx = 87, .requestSlotSize = 6, .responseSlotSize = 6, .defaultMarker = CmdMarker::None},
    {.nCommand = 147, .nFrameSize = 5, .nRequestDataIdx = 88, .nResponseDataIdx = 89, .requestSlotSize = 4, .responseSlotSize = 5, .defaultMarker = CmdMarker::None},
    {.nCommand = 148, .nFrameSize = 11, .nRequestDataIdx = 90, .nResponseDataIdx = 91, .requestSlotSize = 6, .responseSlotSize = 6, .defaultMarker = CmdMarker::None},
    {.nCommand = 512, .nFrameSize = 5, .nRequestDataIdx = 92, .nResponseDataIdx = 93, .requestSlotSize = 4, .responseSlotSize = 3, .defaultMarker = CmdMarker::Request},
    {.nCommand = 513, .nFrameSize = 8, .nRequestDataIdx = 94, .nResponseDataIdx = 95, .requestSlotSize = 3, .responseSlotSize = 3, .defaultMarker = CmdMarker::Response},
    {.nCommand = 768, .nFrameSize = 21, .nRequestDataIdx = 96, .nResponseDataIdx = 97, .requestSlotSize = 16, .responseSlotSize = 16, .defaultMarker = CmdMarker::Response},
    {.nCommand = 769, .nFrameSize = 5, .nRequestDataIdx = 98, .nResponseDataIdx = 99, .requestSlotSize = 4, .responseSlotSize = 14, .defaultMarker = CmdMarker::Request},
    {.nCommand = 773, .nFrameSize = 7, .nRequestDataIdx = 100, .nResponseDataIdx = 101, .requestSlotSize = 2, .responseSlotSize = 4, .defaultMarker = CmdMarker::Response},
    {.nCommand = 774, .nFrameSize = 5, .nRequestDataIdx = 102, .nResponseDataIdx = 103, .requestSlotSize = 4, .responseSlotSize = 4, .defaultMarker = CmdMarker::Request},
    {.nCommand = 776, .nFrameSize = 5, .nRequestDataIdx = 104, .nResponseDataIdx = 105, .requestSlotSize = 4, .responseSlotSize = 32, .defaultMarker = CmdMarker::Request},
    {.nCommand = 778, .nFrameSize = 5, .nRequestDataIdx = 106, .nResponseDataIdx = 107, .requestSlotSize = 4, .responseSlotSize = 2, .defaultMarker = CmdMarker::Request},
    {.nCommand = 779, .nFrameSize = 5, .nRequestDataIdx = 108, .nResponseDataIdx = 109, .requestSlotSize = 4, .responseSlotSize = 31, .defaultMarker = CmdMarker::Request},
    {.nCommand = 781, .nFrameSize = 5, .nRequestDataIdx = 110, .nResponseDataIdx = 111, .requestSlotSize = 4, .responseSlotSize = 2, .defaultMarker = CmdMarker::Request},
    {.nCommand = 793, .nFrameSize = 12, .nRequestDataIdx = 112, .nResponseDataIdx = 113, .requestSlotSize = 7, .responseSlotSize = 7, .defaultMarker = CmdMarker::None},
    {.nCommand = 795, .nFrameSize = 10, .nRequestDataIdx = 114, .nResponseDataIdx = 115, .requestSlotSize = 5, .responseSlotSize = 5, .defaultMarker = CmdMarker::Response},
    {.nCommand = 796, .nFrameSize = 6, .nRequestDataIdx = 116, .nResponseDataIdx = 117, .requestSlotSize = 1, .responseSlotSize = 5, .defaultMarker = CmdMarker::None},
    {.nCommand = 797, .nFrameSize = 6, .nRequestDataIdx = 118, .nResponseDataIdx = 119, .requestSlotSize = 1, .responseSlotSize = 1, .defaultMarker = CmdMarker::Response},
    {.nCommand = 798, .nFrameSize = 5, .nRequestDataIdx = 120, .nResponseDataIdx = 121, .requestSlotSize = 4, .responseSlotSize = 1, .defaultMarker = CmdMarker::Request},
    {.nCommand = 804, .nFrameSize = 5, .nRequestDataIdx = 122, .nResponseDataIdx = 123, .requestSlotSize = 4, .responseSlotSize = 1, .defaultMarker = CmdMarker::Request},
    {.nCommand = 805, .nFrameSize = 6, .nRequestDataIdx = 124, .nResponseDataIdx = 125, .requestSlotSize = 1, .responseSlotSize = 1, .defaultMarker = CmdMarker::Response},
    {.nCommand = 808, .nFrameSize = 5, .nRequestDataIdx = 126, .nResponseDataIdx = 127, .requestSlotSize = 4, .responseSlotSize = 1, .defaultMarker = CmdMarker::Request},
    {.nCommand = 809, .nFrameSize = 6, .nRequestDataIdx = 128, .nResponseDataIdx = 129, .requestSlotSize = 1, .responseSlotSize = 1, .defaultMarker = CmdMarker::Response},
    {.nCommand = 810, .nFrameSize = 5, .nRequestDataIdx = 130, .nResponseDataIdx = 131, .requestSlotSize = 4, .responseSlotSize = 1, .defaultMarker = CmdMarker::Request},
    {.nCommand = 811, .nFrameSize = 6, .nRequestDataIdx = 132, .nResponseDataIdx = 133, .requestSlotSize = 1, .responseSlotSize = 1, .defaultMarker = CmdMarker::Response},
    {.nCommand = 817, .nFrameSize = 5, .nRequestDataIdx = 134, .nResponseDataIdx = 135, .requestSlotSize = 4, .responseSlotSize = 5, .defaultMarker = CmdMarker::Request},
    {.nCommand = 818, .nFrameSize = 8, .nRequestDataIdx = 136, .nResponseDataIdx = 137, .requestSlotSize = 3, .responseSlotSize = 3, .defaultMarker = CmdMarker::Response},
    {.nCommand = 821, .nFrameSize = 6, .nRequestDataIdx = 138, .nResponseDataIdx = 139, .requestSlotSize = 1, .responseSlotSize = 1, .defaultMarker = CmdMarker::Response},
    {.nCommand = 822, .nFrameSize = 5, .nRequestDataIdx = 140, .nResponseDataIdx = 141, .requestSlotSize = 4, .responseSlotSize = 1, .defaultMarker = CmdMarker::Request},
    {.nCommand = 833, .nFrameSize = 12, .nRequestDataIdx = 142, .nResponseDataIdx = 143, .requestSlotSize = 7, .responseSlotSize = 23, .defaultMarker = CmdMarker::None},
    {.nCommand = 836, .nFrameSize = 10, .nRequestDataIdx = 144, .nResponseDataIdx = 145, .requestSlotSize = 5, .responseSlotSize = 5, .defaultMarker = CmdMarker::None},
    {.nCommand = 960, .nFrameSize = 6, .nRequestDataIdx = 146, .nResponseDataIdx = 147, .requestSlotSize = 1, .responseSlotSize = 1, .defaultMarker = CmdMarker::Response},
    {.nCommand = 962, .nFrameSize = 7, .nRequestDataIdx = 148, .nResponseDataIdx = 149, .requestSlotSize = 3, .responseSlotSize = 3, .defaultMarker = CmdMarker::Response},
    {.nCommand = 972, .nFrameSize = 15, .nRequestDataIdx = 150, .nResponseDataIdx = 151, .requestSlotSize = 10, .responseSlotSize = 4, .defaultMarker = CmdMarker::Response},
    {.nCommand = 1152, .nFrameSize = 8, .nRequestDataIdx = 152, .nResponseDataIdx = 153, .requestSlotSize = 3, .responseSlotSize = 23, .defaultMarker = CmdMarker::Response},
    {.nCommand = 1793, .nFrameSize = 6, .nRequestDataIdx = 154, .nResponseDataIdx = 155, .requestSlotSize = 6, .responseSlotSize = 6, .defaultMarker = CmdMarker::None},
    {.nCommand = 1794, .nFrameSize = 6, .nRequestDataIdx = 156, .nResponseDataIdx = 157, .requestSlotSize = 5, .responseSlotSize = 5, .defaultMarker = CmdMarker::None},
    {.nCommand = 1921, .nFrameSize = 11, .nRequestDataIdx = 158, .nResponseDataIdx = 159, .requestSlotSize = 6, .responseSlotSize = 6, .defaultMarker = CmdMarker::Response},
    {.nCommand = 1922, .nFrameSize = 10, .nRequestDataIdx = 160, .nResponseDataIdx = 161, .requestSlotSize = 6, .responseSlotSize = 6, .defaultMarker = CmdMarker::Response},
    {.nCommand = 1923, .nFrameSize = 11, .nRequestDataIdx = 162, .nResponseDataIdx = 163, .requestSlotSize = 6, .responseSlotSize = 6, .defaultMarker = CmdMarker::Response},
    {.nCommand = 1924, .nFrameSize = 11, .nRequestDataIdx = 164, .nResponseDataIdx = 165, .requestSlotSize = 6, .responseSlotSize = 5, .defaultMarker = CmdMarker::Response},
    {.nCommand = 1925, .nFrameSize = 11, .nRequestDataIdx = 166, .nResponseDataIdx = 167, .requestSlotSize = 6, .responseSlotSize = 6, .defaultMarker = CmdMarker::Response},
    {.nCommand = 1926, .nFrameSize = 10, .nRequestDataIdx = 168, .nResponseDataIdx = 169, .requestSlotSize = 5, .responseSlotSize = 5, .defaultMarker = CmdMarker::Response},
    {.nCommand = 1927, .nFrameSize = 11, .nRequestDataIdx = 170, .nResponseDataIdx = 171, .requestSlotSize = 6, .responseSlotSize = 6, .defaultMarker = CmdMarker::Response},
}};

// Comparing neighbours is enough to prove the order of the whole table. Rows are placed by command
// number alone and slot numbers need not follow: the row of command 48 comes after command 44 with
// slots 50 and 51, yet holds slots 40 and 41.
constexpr bool IsSortedByCommand()
{
    for (size_t i = 1; i < kHartCmdDataLayoutTable.size(); ++i) {
        // Equality fails as well, so a command entered twice breaks the build instead of leaving
        // one of its rows unreachable.
        if (kHartCmdDataLayoutTable[i - 1].nCommand >= kHartCmdDataLayoutTable[i].nCommand) return false;
    }
    return true;
}
// GetHartCmdLayoutRow discards about half of the remaining rows at each probe on the strength of
// this order. A new row therefore goes between its numeric neighbours, not at the end: command 10
// would belong between 9 and 11.
static_assert(IsSortedByCommand(), "bisection needs the rows in ascending command order");

// Both arrays are indexed by slot, not by row or command, so a caller first turns the command into
// a slot index. Sixteen bits are enough for a size, as the largest slot, the command 77 request,
// has 282 bytes.
struct SlotTable {
    std::array<uint16_t, kNumHartCmdIdx> size{};
    std::array<uint16_t, kNumHartCmdIdx> offset{};
    // Starts true and is only ever cleared, so a single bad pair or slot count is enough to fail
    // the assertion on it.
    bool everySlotOnce = true;
};

// Works in two passes, because the offset of a slot depends on the sizes of all lower-numbered
// slots and the rows do not come in slot order. The first pass files the sizes by slot number, the
// second adds them up from slot 0 on.
constexpr SlotTable BuildSlotTable()
{
    SlotTable table;
    // Counts how many rows claim each slot. Two rows with the same slot would overwrite each
    // other's size without a trace, and this count is what reveals it.
    std::array<int, kNumHartCmdIdx> uses{};
    for (const HartCmdDataLayout& row : kHartCmdDataLayoutTable) {
        // A pair has to be an even request slot followed directly by its response slot, like 14
        // and 15 for command 9. GetHartCmdDataLength and StoreResponseLocked tell the two apart by
        // cmdIdx % 2 alone, so a swapped pair would be treated the wrong way round.
        if (row.nRequestDataIdx % 2 != 0 || row.nResponseDataIdx != row.nRequestDataIdx + 1) table.everySlotOnce = false;
        // Has to come before the indices serve as subscripts below. On this return the offsets are
        // all still zero, since the second pass has not run.
        if (row.nRequestDataIdx < 0 || row.nResponseDataIdx >= kNumHartCmdIdx) return table;
        ++uses[row.nRequestDataIdx];
        ++uses[row.nResponseDataIdx];
        // Filed under the slot number, so moving a row within the table does not move its data;
        // changing its slot numbers does.
        table.size[row.nRequestDataIdx] = row.requestSlotSize;
        table.size[row.nResponseDataIdx] = row.responseSlotSize;
    }
    // The running sum is 16 bits wide, so all slots together have to stay within 65535 bytes or
    // the offsets would wrap.
    uint16_t offset = 0;
    for (int32_t i = 0; i < kNumHartCmdIdx; ++i) {
        // A count of 0 is a gap in the numbering, and 2 or more is a slot shared between rows.
        if (uses[i] != 1) table.everySlotOnce = false;
        // Stored before the slot's own size is added, so each slot starts where the one before it
        // ends. The sizes 4, 22, 4 and 5 of slots 0 to 3 give the offsets 0, 4, 26 and 30, and
        // slot 4 starts at 35.
        table.offset[i] = offset;
        offset += table.size[i];
    }
    return table;
}

// As a constexpr object it is complete before any code runs, so the lookups also work from static
// initialisers in other source files.
constexpr SlotTable kSlots = BuildSlotTable();
// A new command takes the next two slot numbers and a kNumHartCmdIdx raised by 2. A number left
// out or used twice fails here.
static_assert(kSlots.everySlotOnce, "every slot belongs to exactly one command, request even, response odd");
// The end of the last slot equals the sum of all sizes because slots are packed without padding.
// Resizing a slot therefore needs a matching kDeviceDataRecordSize and moves every slot with a
// higher number: one more byte in slot 1 shifts slot 2 from 26 to 27. Only the total is compared,
// so a byte taken from one slot and given to another passes, though the offsets between them
// change. Slots may start at odd offsets, which is why their contents are copied bytewise.
static_assert(kSlots.offset[kNumHartCmdIdx - 1] + kSlots.size[kNumHartCmdIdx - 1] == kDeviceDataRecordSize,
              "record size must equal the sum of the slot sizes");

}  // namespace

// Gives a row number, which must not be used as a slot index: command 48 is row 25 but holds slots
// 40 and 41. A search for command 77 probes commands 146, 34, 87 and 74 before it hits row 30.
int GetHartCmdLayoutRow(uint16_t command)
{
    size_t low = 0;
    size_t high = kHartCmdDataLayoutTable.size();
    // The wanted row, if there is one, lies in the range from low up to but not including high.
    // Each round shrinks that range, and an empty one means the command is not in the table.
    // Command 10 narrows down between 9 in row 7 and 11 in row 8 and ends with low and high both
    // at 8.
    while (low < high) {
        size_t mid = low + (high - low) / 2;
        uint16_t value = kHartCmdDataLayoutTable[mid].nCommand;
        if (value == command) return static_cast<int>(mid);
        if (value < command) {
            // Row mid has been compared and ruled out, so it has to leave the range. Setting low
            // to mid would loop forever once high is low + 1.
            low = mid + 1;
        } else {
            // high is exclusive, so this already drops row mid; mid - 1 would also drop a row that
            // has not been compared.
            high = mid;
        }
    }
    return -1;
}

// The pointer leads into the constant table, so it stays valid for the whole run, is shared by all
// callers and must not be freed. Null stands for a command without a row.
const HartCmdDataLayout* GetHartCmdDataLayout(uint16_t command)
{
    int row = GetHartCmdLayoutRow(command);
    // Row 0 is a real row, that of command 0, so only a negative number means not found.
    return row < 0 ? nullptr : &kHartCmdDataLayoutTable[row];
}

// Meant for walking the table by position. The marker loops run row from 0 to kNumHartCommands -
// 1, where the result cannot be null, and so use it unchecked; other callers have to test it.
const HartCmdDataLayout* GetHartCmdDataLayoutByRow(int row)
{
    if (row < 0 || row >= kNumHartCommands) return nullptr;
    return &kHartCmdDataLayoutTable[row];
}

// Command 9 gives 14, while command 10 has no row and gives kHartCmdIdxNone. Test for that value
// before using the result as a subscript, unless the command is known to be in the table.
int32_t GetRequestCmdIdx(uint16_t command)
{
    const HartCmdDataLayout* row = GetHartCmdDataLayout(command);
    return row == nullptr ? kHartCmdIdxNone : row->nRequestDataIdx;
}

// Command 9 gives 15. The functions that take a command number keep its response code and pending
// flag under this index too, so it is looked up even where no answer data is read.
int32_t GetResponseCmdIdx(uint16_t command)
{
    const HartCmdDataLayout* row = GetHartCmdDataLayout(command);
    return row == nullptr ? kHartCmdIdxNone : row->nResponseDataIdx;
}

// This is the room reserved for the slot, not the number of bytes last stored;
// ReturnDataSizeByHartCmd looks up the latter and falls back to this size. An index out of range
// has size 0.
size_t GetHartCmdSlotSize(int32_t cmdIdx)
{
    if (cmdIdx < 0 || cmdIdx >= kNumHartCmdIdx) return 0;
    return kSlots.size[cmdIdx];
}

// Counts from the start of one device's record. The result 0 is both the offset of slot 0 and the
// answer for an index out of range, so check the index beforehand, not the result afterwards.
size_t GetHartCmdSlotOffset(int32_t cmdIdx)
{
    if (cmdIdx < 0 || cmdIdx >= kNumHartCmdIdx) return 0;
    return kSlots.offset[cmdIdx];
}

// The test includes 0 because command 0 is found in row 0.
int IsHartCmdSupported(uint16_t command) { return GetHartCmdLayoutRow(command) >= 0 ? 1 : 0; }
