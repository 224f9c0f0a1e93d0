// The read and write register tables. Every row's layout is data (a short
// list of "low byte" and "copy bytes" steps) run by one interpreter, so the
// layouts can be checked against the row sizes at compile time.
#include "modbus/modbus_tables.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "core/bytes.h"
#include "core/log.h"
#include "core/os.h"
#include "devicedb/cmddata.h"
#include "devicedb/cmdlayout.h"
#include "devicedb/lookup.h"

namespace {

// ---- Read layouts ----------------------------------------------------------------

enum class RegOpKind : uint8_t {
    // Writes the low byte and leaves the high byte as the caller's buffer had it, so a register
    // reads as a plain 0 to 255 value only if that buffer was zeroed first.
    LO,         // registers reg.. = lo d[first..first+count-1]
    // With an odd count the last register gets its high byte only: Copy(16, 24, 1) in kCmd48 puts
    // d[24] into the high byte of register 16 and does not touch the low byte.
    COPY,       // count bytes d[first..] from register reg's high byte on
    // Together with LOW_BITS this splits one byte over two registers: in kIdentity a d[7] of 43
    // gives 43 >> 3 = 5 in register 5 and 43 & 7 = 3 in register 6.
    HIGH_BITS,  // register reg = lo (d[first] >> 3)
    LOW_BITS,   // register reg = lo (d[first] & 7)
    // The interpreter takes bytes 9 to 11 whatever first and count say; changing those two fields
    // in a DEVICE_ID step moves nothing.
    DEVICE_ID,  // registers reg, reg+1 from the device id as the fetch delivers it
    ONE,        // register reg = 1
};

// One step of a read layout. reg counts registers from the start of the row, not Modbus addresses,
// and first is a byte index into the response data. What count measures depends on kind: registers
// for LO, bytes for COPY, and nothing for the other kinds.
struct RegOp {
    RegOpKind kind;
    uint8_t reg;
    uint8_t first;
    uint8_t count;
};

// Room for the longest layout, kIdentity, which uses 13 steps. A layout with more than 16 does not
// compile, because the array gets too many initialisers.
inline constexpr size_t kMaxLayoutOps = 16;

// registers is stated by hand rather than derived from the steps, which gives Fits() something
// independent to check them against. Elements of ops from numOps on are zero-filled and are not
// run.
struct ReadLayout {
    uint8_t registers;
    uint8_t numOps;
    std::array<RegOp, kMaxLayoutOps> ops;

    // Every step stays inside the row's registers.
    constexpr bool Fits() const
    {
        // Keeps the loop below from indexing past the array.
        if (numOps > kMaxLayoutOps) return false;
        for (size_t i = 0; i < numOps; ++i) {
            const RegOp& op = ops[i];
            size_t end = op.reg + 1u;  // one past the last register touched
            if (op.kind == RegOpKind::LO) end = op.reg + size_t{op.count};
            // Two bytes share a register, rounded up for an odd count: Copy(5, 6, 8) in kCmd769
            // ends at 5 + 9 / 2 = 9, exactly the row's 9 registers.
            if (op.kind == RegOpKind::COPY) end = op.reg + (op.count + 1u) / 2;
            if (op.kind == RegOpKind::DEVICE_ID) end = op.reg + 2u;
            if (end > registers) return false;
        }
        return true;
    }
};

constexpr RegOp Lo(uint8_t reg, uint8_t first, uint8_t count = 1) { return {RegOpKind::LO, reg, first, count}; }
constexpr RegOp Copy(uint8_t reg, uint8_t first, uint8_t bytes) { return {RegOpKind::COPY, reg, first, bytes}; }

template <typename... Ops>
constexpr ReadLayout Read(uint8_t registers, Ops... ops)
{
    return ReadLayout{registers, static_cast<uint8_t>(sizeof...(ops)), {ops...}};
}

// Bytes past the end of the response read as 0, so a short response yields zero registers instead
// of a read beyond the buffer.
uint8_t At(const uint8_t* data, size_t length, size_t i) { return i < length ? data[i] : 0; }

// Does no bounds check on registers: the buffer must hold 2 * layout.registers bytes, and Fits(),
// asserted in ConvertByLayout, keeps the steps inside that. Registers are stored high byte first,
// so register n occupies bytes 2n and 2n + 1.
void RunReadLayout(const ReadLayout& layout, uint8_t* registers, const uint8_t* data, size_t length)
{
    for (size_t i = 0; i < layout.numOps; ++i) {
        const RegOp& op = layout.ops[i];
        uint8_t* r = registers + 2 * op.reg;
        switch (op.kind) {
        case RegOpKind::LO:
            for (size_t k = 0; k < op.count; ++k) r[2 * k + 1] = At(data, length, op.first + k);
            break;
        case RegOpKind::COPY:
            for (size_t k = 0; k < op.count; ++k) r[k] = At(data, length, op.first + k);
            break;
        case RegOpKind::HIGH_BITS:
            r[1] = static_cast<uint8_t>(At(data, length, op.first) >> 3);
            break;
        case RegOpKind::LOW_BITS:
            r[1] = static_cast<uint8_t>(At(data, length, op.first) & 7);
            break;
        case RegOpKind::DEVICE_ID:
            // The fetch reverses the command 0 device id (bytes 9-11) but not
            // the command 75 one; both rows take the bytes in the same places,
            // so row 28 shows the command 75 id in the opposite order, which
            // existing clients read.
            r[1] = At(data, length, 11);
            // Three id bytes fill two registers: d[11] is the low byte of the first, and the
            // second holds d[10] above d[9]. The high byte of the first register is not written.
            r[2] = At(data, length, 10);
            r[3] = At(data, length, 9);
            break;
        case RegOpKind::ONE:
            r[1] = 1;
            break;
        }
    }
}

// The layout is a template argument, so each one becomes a function of its own that fits the
// ConvertResponse pointer of a table row, and a step that leaves the row stops the build.
template <const ReadLayout& Layout>
MbException ConvertByLayout(uint8_t* registers, const uint8_t* data, size_t length, const ModbusRequest*)
{
    static_assert(Layout.Fits(), "a read layout writes past its row");
    if (registers == nullptr) return MB_EX_ILLEGAL_FUNCTION;
    // Null data counts as length 0. At() then never dereferences it, and the steps that read data
    // write zeros.
    RunReadLayout(Layout, registers, data, data == nullptr ? 0 : length);
    return MB_EX_NONE;
}

// Command 9 needs its own converter because its layout depends on how many device variable slots
// are stored for the unit. Each slot takes 8 response bytes and 6 registers. Registers behind the
// last one written keep what the caller's buffer held.
MbException ConvertCmd9(uint8_t* registers, const uint8_t* data, size_t length, const ModbusRequest* request)
{
    if (registers == nullptr || request == nullptr) return MB_EX_ILLEGAL_FUNCTION;
    const int n = GetStoredCmd9SlotCount(request->frame[MB_ADU_UNIT_ID]);
    // Without a usable slot count the registers stay untouched and the read still succeeds. The
    // upper limit also keeps the writes below inside the row.
    if (n < 1 || n > kModbusMaxCmd9Slots) return MB_EX_NONE;
    if (data == nullptr) length = 0;
    auto lo = [&](size_t reg, size_t i) { registers[2 * reg + 1] = At(data, length, i); };
    auto copy = [&](size_t reg, size_t first, size_t bytes) {
        for (size_t k = 0; k < bytes; ++k) registers[2 * reg + k] = At(data, length, first + k);
    };
    lo(0, 0);  // extended device status
    for (size_t k = 0; k < static_cast<size_t>(n); ++k) {
        lo(1 + 6 * k, 1 + 8 * k);         // device variable code
        lo(2 + 6 * k, 2 + 8 * k);         // classification
        lo(3 + 6 * k, 3 + 8 * k);         // units
        copy(4 + 6 * k, 4 + 8 * k, 4);    // value
        lo(6 + 6 * k, 8 + 8 * k);         // status
    }
    // The time stamp directly follows the last slot, so its register moves with n: for n = 2 it
    // comes from bytes 17 to 20 and lands in registers 13 and 14 of the row, addresses 270 and
    // 271.
    copy(1 + 6 * static_cast<size_t>(n), 1 + 8 * static_cast<size_t>(n), 4);  // time stamp
    return MB_EX_NONE;
}
// One register for the extended status, six for each slot and two for the time stamp: a full set
// of slots fills the row exactly.
static_assert(6 * kModbusMaxCmd9Slots + 3 == kModbusCmd9RowRegisters);

// ---- Write layouts ---------------------------------------------------------------

enum class ReqOpKind : uint8_t {
    LO,    // b[out..out+count-1] = lo R(reg..)
    COPY,  // b[out..out+count-1] = the register bytes from R(reg), high byte first
};

// One step of a write layout, the reverse of RegOp: out is a byte position in the command's
// request data, reg a register counted from the start of the row. count is in bytes for both
// kinds; LO uses one register per byte, COPY one per two bytes.
struct ReqOp {
    ReqOpKind kind;
    uint8_t out;
    uint8_t reg;
    uint8_t count;
};

struct WriteLayout {
    uint8_t registers;
    uint8_t numOps;
    std::array<ReqOp, kMaxLayoutOps> ops;

    constexpr bool Fits() const
    {
        if (numOps > kMaxLayoutOps) return false;
        for (size_t i = 0; i < numOps; ++i) {
            const ReqOp& op = ops[i];
            const size_t end = op.kind == ReqOpKind::LO ? op.reg + size_t{op.count} : op.reg + (op.count + 1u) / 2;
            if (end > registers) return false;
        }
        return true;
    }
    // The request length is the highest byte end, not the sum of the counts, so gaps between steps
    // are included: kWCmd972 writes 10 bytes, but its last step ends at 9 + 4 = 13, and 13 is
    // returned.
    constexpr size_t Bytes() const
    {
        size_t bytes = 0;
        for (size_t i = 0; i < numOps; ++i) {
            const size_t end = ops[i].out + size_t{ops[i].count};
            if (end > bytes) bytes = end;
        }
        return bytes;
    }
};

constexpr ReqOp BLo(uint8_t out, uint8_t reg, uint8_t count = 1) { return {ReqOpKind::LO, out, reg, count}; }
constexpr ReqOp BCopy(uint8_t out, uint8_t reg, uint8_t bytes) { return {ReqOpKind::COPY, out, reg, bytes}; }

template <typename... Ops>
constexpr WriteLayout Write(uint8_t registers, Ops... ops)
{
    return WriteLayout{registers, static_cast<uint8_t>(sizeof...(ops)), {ops...}};
}

// Fills out from the request's registers and returns the request length. Bytes that no step
// covers, such as 5 to 7 in kWCmd972, keep what out held before the call.
template <const WriteLayout& Layout>
size_t BuildByLayout(const ModbusRequest& request, uint8_t* out)
{
    static_assert(Layout.Fits(), "a write layout reads past its row");
    // out carries no size, so the longest request a layout can build is held to the item size at
    // compile time.
    static_assert(Layout.Bytes() <= kWiHartRequestItemBytes);
    for (size_t i = 0; i < Layout.numOps; ++i) {
        const ReqOp& op = Layout.ops[i];
        for (size_t k = 0; k < op.count; ++k) {
            if (op.kind == ReqOpKind::LO) {
                out[op.out + k] = static_cast<uint8_t>(GetModbusWriteRegister(request, static_cast<uint16_t>(op.reg + k)));
            } else {
                // Even k takes the high byte and odd k the low byte of the same register: BCopy(1,
                // 1, 4) fills bytes 1 and 2 from register 1 and bytes 3 and 4 from register 2.
                const uint16_t reg = GetModbusWriteRegister(request, static_cast<uint16_t>(op.reg + k / 2));
                out[op.out + k] = static_cast<uint8_t>(k % 2 == 0 ? reg >> 8 : reg);
            }
        }
    }
    return Layout.Bytes();
}

// Stands in the rows that build no command request: the read rows and the direct write rows. It
// reports a length of 0 and leaves the buffer alone.
size_t NoBuild(const ModbusRequest&, uint8_t*) { return 0; }
// For write rows that send a command: the response carries nothing back into registers.
MbException NoConvert(uint8_t*, const uint8_t*, size_t, const ModbusRequest*) { return MB_EX_NONE; }

// ---- The layouts of the rows -----------------------------------------------------

constexpr RegOp kDeviceIdAt8{RegOpKind::DEVICE_ID, 8, 9, 3};

// Commands 0 and 75 share the identity layout.
constexpr ReadLayout kIdentity = Read(17, Copy(0, 1, 2), Lo(1, 3, 4), RegOp{RegOpKind::HIGH_BITS, 5, 7, 1},
                                      RegOp{RegOpKind::LOW_BITS, 6, 7, 1}, Lo(7, 8), kDeviceIdAt8, Lo(10, 12),
                                      Lo(11, 13), Copy(12, 14, 2), Lo(13, 16), Copy(14, 17, 2), Copy(15, 19, 2),
                                      Lo(16, 21));
constexpr ReadLayout kCmd1 = Read(3, Lo(0, 0), Copy(1, 1, 4));
constexpr ReadLayout kCmd2 = Read(4, Copy(0, 0, 8));
// Starts at data byte 9; bytes 0 to 8 of the response are not part of this row. Register 24 is
// thus d[9], and registers 25 and 26 hold d[10] to d[13].
constexpr ReadLayout kCmd3 = Read(9, Lo(0, 9), Copy(1, 10, 4), Lo(3, 14), Copy(4, 15, 4), Lo(6, 19), Copy(7, 20, 4));
constexpr ReadLayout kLo4 = Read(4, Lo(0, 0, 4));
constexpr ReadLayout kLo1 = Read(1, Lo(0, 0));
constexpr ReadLayout kWord1 = Read(1, Copy(0, 0, 2));
constexpr ReadLayout kCmd95 = Read(3, Copy(0, 0, 6));
constexpr ReadLayout kCmd512 = Read(2, Copy(0, 0, 2), Lo(1, 2));
constexpr ReadLayout kCmd1794 = Read(15, Lo(0, 0, 2), Copy(2, 2, 4), Lo(4, 6), Copy(5, 7, 4), Lo(7, 11),
                                     Copy(8, 12, 4), Lo(10, 16, 2), Copy(12, 18, 4), Lo(14, 22));
constexpr ReadLayout kCmd769 = Read(9, Lo(0, 0), Copy(1, 1, 2), Lo(2, 3, 3), Copy(5, 6, 8));
constexpr ReadLayout kCmd779 = Read(5, Copy(0, 0, 4), Lo(2, 4, 3));
constexpr ReadLayout kLoAndFloat = Read(3, Lo(0, 0), Copy(1, 1, 4));  // commands 796 and 817
constexpr ReadLayout kCmd20 = Read(16, Copy(0, 0, 32));
constexpr ReadLayout kCmd12 = Read(12, Copy(0, 0, 24));
// Uses no response data, so the register reads 1 even when data is null or empty.
constexpr ReadLayout kCmd42 = Read(1, RegOp{RegOpKind::ONE, 0, 0, 0});
constexpr ReadLayout kCmd48 = Read(17, Copy(0, 0, 6), Lo(3, 6, 8), Copy(11, 14, 10), Copy(16, 24, 1));
constexpr ReadLayout kCmd74 = Read(7, Lo(0, 0, 3), Copy(3, 3, 2), Lo(4, 5, 3));
constexpr ReadLayout kCmd105 = Read(22, Lo(0, 0, 12), Copy(12, 12, 2), Copy(13, 14, 4), Copy(15, 18, 4),
                                    Lo(17, 22, 3), Copy(20, 25, 4));
constexpr ReadLayout kCmd35 = Read(5, Lo(0, 0), Copy(1, 1, 8));

constexpr WriteLayout kW1Word = Write(1, BCopy(0, 0, 2));
constexpr WriteLayout kW1Lo = Write(1, BLo(0, 0));
constexpr WriteLayout kW2Lo = Write(2, BLo(0, 0, 2));
constexpr WriteLayout kW2Words = Write(2, BCopy(0, 0, 4));
constexpr WriteLayout kWCmd103 = Write(5, BLo(0, 0), BCopy(1, 1, 8));  // also command 35
constexpr WriteLayout kWCmd104 = Write(6, BLo(0, 0, 4), BCopy(4, 4, 4));
constexpr WriteLayout kWCmd107 = Write(9, BLo(0, 0, 9));
constexpr WriteLayout kWWordLo = Write(2, BCopy(0, 0, 2), BLo(2, 1));  // commands 108 and 513
constexpr WriteLayout kWCmd1152 = Write(3, BLo(0, 0, 3));
constexpr WriteLayout kWLo2Float = Write(4, BLo(0, 0, 2), BCopy(2, 2, 4));  // commands 1921, 1923-1925, 1927
constexpr WriteLayout kWLoFloat = Write(3, BLo(0, 0), BCopy(1, 1, 4));      // commands 1922, 1926, 795
constexpr WriteLayout kWCmd768 = Write(8, BCopy(0, 0, 16));
constexpr WriteLayout kWCmd818 = Write(2, BLo(0, 0), BCopy(1, 1, 2));
constexpr WriteLayout kWCmd972 = Write(6, BLo(0, 0), BCopy(1, 1, 4), BLo(8, 3), BCopy(9, 4, 4));
constexpr WriteLayout kWCmd17 = Write(12, BCopy(0, 0, 24));
constexpr WriteLayout kWCmd22 = Write(16, BCopy(0, 0, 32));

// Takes RegisterCount from the layout, so the size used for lookup cannot drift from the size that
// Fits() checked.
template <const ReadLayout& Layout>
constexpr ModbusRegisterTableRow ReadRow(uint16_t start, int16_t command)
{
    return {.StartAddress = start, .RegisterCount = Layout.registers, .Direction = MB_READ, .HartCommand = command,
            .BuildRequest = NoBuild, .ConvertResponse = ConvertByLayout<Layout>, .HartCommandCopy = command};
}

template <const WriteLayout& Layout>
constexpr ModbusRegisterTableRow WriteRow(uint16_t start, int16_t command)
{
    return {.StartAddress = start, .RegisterCount = Layout.registers, .Direction = MB_WRITE, .HartCommand = command,
            .BuildRequest = BuildByLayout<Layout>, .ConvertResponse = NoConvert, .HartCommandCopy = command};
}

// Looked up by binary search, so a new row must go in at its address. Gaps between rows are
// allowed; addresses inside them match no row. Row numbers are positions in this array and shift
// when a row is inserted.
constexpr std::array<ModbusRegisterTableRow, kModbusReadTableRows> kReadTable{{
    ReadRow<kIdentity>(0, 0),
    ReadRow<kCmd1>(17, 1),
    ReadRow<kCmd2>(20, 2),
    ReadRow<kCmd3>(24, 3),
    ReadRow<kLo4>(38, 8),
    ReadRow<kLo1>(45, 76),
    ReadRow<kCmd95>(46, 95),
    ReadRow<kCmd512>(77, 512),
    ReadRow<kLo4>(89, 1793),
    ReadRow<kCmd1794>(93, 1794),
    ReadRow<kCmd769>(142, 769),
    ReadRow<kWord1>(155, 774),
    ReadRow<kWord1>(156, 778),
    ReadRow<kCmd779>(157, 779),
    ReadRow<kLoAndFloat>(162, 796),
    ReadRow<kLo1>(165, 798),
    ReadRow<kLo1>(166, 804),
    ReadRow<kLo1>(167, 808),
    ReadRow<kLo1>(168, 810),
    ReadRow<kLoAndFloat>(169, 817),
    ReadRow<kLo1>(174, 822),
    ReadRow<kWord1>(194, 781),
    ReadRow<kCmd20>(201, 20),
    ReadRow<kCmd12>(217, 12),
    ReadRow<kCmd42>(229, 42),
    ReadRow<kCmd48>(230, 48),
    {.StartAddress = 257, .RegisterCount = kModbusCmd9RowRegisters, .Direction = MB_READ, .HartCommand = 9,
     .BuildRequest = NoBuild, .ConvertResponse = ConvertCmd9, .HartCommandCopy = 9},
    ReadRow<kCmd74>(309, 74),
    ReadRow<kIdentity>(344, 75),
    ReadRow<kCmd105>(361, 105),
    ReadRow<kCmd35>(392, 35),
}};

// A write must begin at a row's StartAddress. The two kModbusDirectRow rows build no request for a
// device; their ConvertResponse function stores the written values itself.
constexpr std::array<ModbusRegisterTableRow, kModbusWriteTableRows> kWriteTable{{
    WriteRow<kW1Word>(12, 38),
    WriteRow<kW1Lo>(26, 44),
    WriteRow<kW2Lo>(36, 6),
    WriteRow<kW2Words>(42, 34),
    WriteRow<kW1Lo>(44, 71),
    WriteRow<kWCmd103>(49, 103),
    WriteRow<kWCmd104>(58, 104),
    WriteRow<kWCmd107>(64, 107),
    WriteRow<kWWordLo>(73, 108),
    WriteRow<kW2Lo>(75, 109),
    WriteRow<kWWordLo>(77, 513),
    WriteRow<kWCmd1152>(82, 1152),
    WriteRow<kWLo2Float>(108, 1921),
    WriteRow<kWLoFloat>(112, 1922),
    WriteRow<kWLo2Float>(115, 1923),
    WriteRow<kWLo2Float>(119, 1924),
    WriteRow<kWLo2Float>(123, 1925),
    WriteRow<kWLoFloat>(127, 1926),
    WriteRow<kWLo2Float>(130, 1927),
    WriteRow<kWCmd768>(134, 768),
    WriteRow<kW1Word>(155, 773),
    WriteRow<kWLoFloat>(162, 795),
    WriteRow<kW1Lo>(165, 797),
    WriteRow<kW1Lo>(166, 805),
    WriteRow<kW1Lo>(167, 809),
    WriteRow<kW1Lo>(168, 811),
    WriteRow<kWCmd818>(169, 818),
    WriteRow<kW1Lo>(174, 821),
    WriteRow<kW1Lo>(193, 960),
    WriteRow<kW1Word>(194, 962),
    WriteRow<kWCmd972>(195, 972),
    {.StartAddress = kModbusCmd9CodesRegister, .RegisterCount = kModbusMaxCmd9Slots, .Direction = MB_WRITE,
     .HartCommand = kModbusDirectRow, .BuildRequest = NoBuild, .ConvertResponse = WriteCmd9DeviceVariableCodes,
     .HartCommandCopy = kModbusDirectRow},
    WriteRow<kWCmd17>(317, 17),
    WriteRow<kWCmd22>(330, 22),
    {.StartAddress = 359, .RegisterCount = 1, .Direction = MB_WRITE, .HartCommand = kModbusDirectRow,
     .BuildRequest = NoBuild, .ConvertResponse = WriteBurstMessageSelection, .HartCommandCopy = kModbusDirectRow},
    WriteRow<kWCmd103>(392, 35),
}};

// Stricter than the start-up check: rows strictly ascending and not overlapping.
template <size_t N>
constexpr bool AscendingAndDisjoint(const std::array<ModbusRegisterTableRow, N>& table)
{
    for (size_t i = 0; i < N; ++i) {
        // The count of at least 1 matters for the next test: with it, "previous end not above this
        // start" also rules out two rows with the same start address.
        if (table[i].HartCommand != table[i].HartCommandCopy || table[i].RegisterCount == 0) return false;
        // The sum is computed as int, so a row near the top of the 16-bit address range cannot
        // wrap around and pass.
        if (i > 0 && table[i - 1].StartAddress + table[i - 1].RegisterCount > table[i].StartAddress) return false;
    }
    return true;
}
static_assert(AscendingAndDisjoint(kReadTable), "read rows must ascend without overlap");
static_assert(AscendingAndDisjoint(kWriteTable), "write rows must ascend without overlap");

constexpr size_t RegisterTotal(const std::array<ModbusRegisterTableRow, kModbusReadTableRows>& table)
{
    size_t total = 0;
    for (const ModbusRegisterTableRow& row : table) total += row.RegisterCount;
    return total;
}
// Pins the total, so a changed row size has to be confirmed here. The other rows add up to 187,
// which leaves 51 registers for the command 9 row: 6 * 8 + 3, that is 8 slots.
static_assert(RegisterTotal(kReadTable) == 238);

constexpr uint32_t kValidationFailureSleepMs = 3000;
constexpr uint16_t kBurstReadCommand = 105;

}  // namespace

ModbusRefreshRule GetModbusRefreshRule(int32_t command)
{
    switch (command) {
    case 42:  // device reset: register 229 always reads 1 and a read never resets the device
        return ModbusRefreshRule::ALWAYS_FRESH;
    // Command 35 also has a read row, at 392. Sending the command to refresh that row would write
    // range values to the device.
    case 35:  // write range values
        return ModbusRefreshRule::NEVER_REFRESH;
    default:
        return ModbusRefreshRule::REFRESH;
    }
}

// The pointer refers to a static table: it stays valid for the life of the program and must not be
// freed. An index of -1, the "not found" of the searches, gives nullptr.
const ModbusRegisterTableRow* GetModBusTableRowByIndex(int index, MbRequestKind kind)
{
    if (index < 0) return nullptr;
    if (kind == MB_READ) return index < kModbusReadTableRows ? &kReadTable[index] : nullptr;
    if (kind == MB_WRITE) return index < kModbusWriteTableRows ? &kWriteTable[index] : nullptr;
    return nullptr;
}

// A read matches a row that contains the address, a write only a row that starts there. Read
// address 26 finds the row at 24, which covers 24 to 32; write address 37 finds nothing, though
// the row at 36 covers it. The table must be sorted and free of overlaps, otherwise the search can
// miss a row.
int fnSearchModBusTable(const ModbusRegisterTableRow* table, int rows, uint16_t address, MbRequestKind kind)
{
    if (table == nullptr || rows <= 0) return -1;
    int low = 0;
    int high = rows - 1;
    while (low <= high) {
        const int mid = low + (high - low) / 2;
        const ModbusRegisterTableRow& row = table[mid];
        if (address < row.StartAddress) {
            high = mid - 1;
            continue;
        }
        if (address == row.StartAddress) return mid;
        // Reached only when address lies above the row's start. If the row does not contain it,
        // only a later row can, hence the step to the right below.
        if (kind == MB_READ && static_cast<uint32_t>(address) < row.StartAddress + uint32_t{row.RegisterCount})
            return mid;
        low = mid + 1;
    }
    return -1;
}

int fnGetModBusTableIndex(uint16_t address, MbRequestKind kind)
{
    if (kind == MB_READ) return fnSearchModBusTable(kReadTable.data(), kModbusReadTableRows, address, kind);
    if (kind == MB_WRITE) return fnSearchModBusTable(kWriteTable.data(), kModbusWriteTableRows, address, kind);
    return -1;
}

// Counts the rows that n registers span, measured from the start of readRow, not from an address
// inside it. n = 20 from row 0 uses its 17 registers and 3 of the next row, so the result is 2. n
// = 0 still gives 1.
int GetNumModBusTableRowsForRange(int readRow, uint32_t n)
{
    if (readRow < 0 || readRow >= kModbusReadTableRows) return -1;
    uint32_t remaining = n;
    int count = 0;
    for (int r = readRow; r < kModbusReadTableRows; ++r) {
        ++count;
        const ModbusRegisterTableRow& row = kReadTable[r];
        if (remaining <= row.RegisterCount) return count;
        remaining -= row.RegisterCount;
        if (r + 1 >= kModbusReadTableRows) return -1;
        // A range may not cross a gap: five registers from the row at 38 fail, because that row
        // ends at 41 and the next begins at 45.
        if (kReadTable[r + 1].StartAddress != row.StartAddress + row.RegisterCount) return -1;
    }
    return -1;
}

int GetModBusRequestRegisterRange(const ModbusRequest& request, MbRequestKind kind, uint16_t* start, uint16_t* count)
{
    if ((kind != MB_READ && kind != MB_WRITE) || start == nullptr || count == nullptr) return -1;
    *start = GetU16BE(request.frame + MB_ADU_ADDRESS);
    *count = GetU16BE(request.frame + MB_ADU_QUANTITY);
    // A single-register write has no quantity field; the value to write sits in that place, so the
    // number read above is replaced by 1.
    if (kind == MB_WRITE && request.frame[MB_ADU_FUNCTION] == MB_FUNC_WRITE_REGISTER) *count = 1;
    return 0;
}

uint16_t GetModbusWriteRegister(const ModbusRequest& request, uint16_t i)
{
    // A single-register frame holds just register 0. Higher indices give 0, so a layout that needs
    // more registers is filled up with zeros.
    if (request.frame[MB_ADU_FUNCTION] == MB_FUNC_WRITE_REGISTER)
        return i == 0 ? GetU16BE(request.frame + MB_ADU_QUANTITY) : 0;
    // Only the registers the frame carries: the pool buffer is zero behind them.
    const size_t at = MB_ADU_VALUES + 2u * i;
    if (at + 2 > kMbMaxAdu || i >= kMbMaxWriteRegisters) return 0;
    return GetU16BE(request.frame + at);
}

// Accepts equal start addresses and does not look for overlaps; it tests only the order and the
// command copies. Returns 1 for a valid table, and 0 also for a null or empty one.
int IsModBusTableValid(const ModbusRegisterTableRow* table, int rows)
{
    if (table == nullptr || rows <= 0) return 0;
    for (int i = 0; i < rows; ++i) {
        if (table[i].HartCommand != table[i].HartCommandCopy) return 0;
        if (i + 1 < rows && table[i].StartAddress > table[i + 1].StartAddress) return 0;
    }
    return 1;
}

// Takes the tables as arguments, so tables other than the built-in ones can be checked too.
// Returns only if both are valid; otherwise the process exits after a pause of 3 seconds.
void fnValidateModBusTablesOf(const ModbusRegisterTableRow* writeTable, int writeRows,
                              const ModbusRegisterTableRow* readTable, int readRows)
{
    if (IsModBusTableValid(writeTable, writeRows) == 1 && IsModBusTableValid(readTable, readRows) == 1) return;
    fnLog(3, "%s", "\nModbus register tables are not in ascending order or a command copy differs\n");
    SleepMs(kValidationFailureSleepMs);
    std::exit(-1);
}

void fnValidateModBusTables()
{
    fnValidateModBusTablesOf(kWriteTable.data(), kModbusWriteTableRows, kReadTable.data(), kModbusReadTableRows);
}

// Has the ConvertResponse signature but ignores registers and data; all its input comes from the
// request. The stored record holds the codes in bytes 0 to 7 and their count in byte 8. Writing
// three codes fills bytes 0 to 2, leaves 3 to 7 zero and sets byte 8 to 3; a single-register write
// stores a count of 1.
MbException WriteCmd9DeviceVariableCodes(uint8_t*, const uint8_t*, size_t, const ModbusRequest* request)
{
    if (request == nullptr) return MB_EX_ILLEGAL_FUNCTION;
    uint8_t stored[kNumCmd9RequestBytes]{};
    uint16_t count = 1;
    if (request->frame[MB_ADU_FUNCTION] == MB_FUNC_WRITE_MULTIPLE_REGISTERS)
        count = GetU16BE(request->frame + MB_ADU_QUANTITY);
    // Must come before the loop, since count bounds the index into stored.
    if (count < 1 || count > kModbusMaxCmd9Slots) return MB_EX_ILLEGAL_DATA_VALUE;
    for (uint16_t i = 0; i < count; ++i) stored[i] = static_cast<uint8_t>(GetModbusWriteRegister(*request, i));
    stored[kModbusMaxCmd9Slots] = static_cast<uint8_t>(count);
    // A record that vanished since the request was checked: the write did not happen.
    return SetStoredCmd9Request(stored, request->frame[MB_ADU_UNIT_ID]) == 0 ? MB_EX_NONE
                                                                               : MB_EX_GATEWAY_TARGET_FAILED;
}

// Changes one byte of the stored command 105 request by reading the whole slot, replacing byte 0
// and writing it back, so the rest of the slot is kept. A failed lookup, read or write is answered
// with MB_EX_GATEWAY_TARGET_FAILED.
MbException WriteBurstMessageSelection(uint8_t*, const uint8_t*, size_t, const ModbusRequest* request)
{
    if (request == nullptr) return MB_EX_ILLEGAL_FUNCTION;
    int fileIdx = -1;
    if (GetFileIndexBySlaveId(request->frame[MB_ADU_UNIT_ID], &fileIdx) != 0) return MB_EX_GATEWAY_TARGET_FAILED;
    const int32_t requestSlot = GetRequestCmdIdx(kBurstReadCommand);
    uint8_t slot[kWiHartRequestItemBytes]{};
    const size_t size = GetHartCmdSlotSize(requestSlot);
    // The slot is read into a fixed local buffer, so a larger slot must be refused before the
    // read.
    if (size == 0 || size > sizeof slot) return MB_EX_GATEWAY_TARGET_FAILED;
    if (ReadDeviceRecordByType(fileIdx, DB_RECORD_COMMAND_DATA, requestSlot, slot, size) != 0)
        return MB_EX_GATEWAY_TARGET_FAILED;
    slot[0] = static_cast<uint8_t>(GetModbusWriteRegister(*request, 0));
    // Cleared before the new selection is stored, so the new request is not found beside the
    // timestamp of the response to the old one. If the write below fails, the timestamp stays
    // cleared.
    ClearCmdTimestamp(fileIdx, GetResponseCmdIdx(kBurstReadCommand));
    if (WriteDeviceRecordByType(fileIdx, DB_RECORD_COMMAND_DATA, requestSlot, slot, size) != 0)
        return MB_EX_GATEWAY_TARGET_FAILED;
    // Set only after the slot has been written, so a failed write leaves no marker for a selection
    // that was not stored.
    SetCmdMarker(fileIdx, requestSlot);
    return MB_EX_NONE;
}

