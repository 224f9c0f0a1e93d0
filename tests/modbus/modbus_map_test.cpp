// The register tables, the request handler and the condensed map against a
// real device database: hand-made stored HART answers in, register bytes out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "modbus/modbus_condensed.h"
#include "modbus/modbus_handler.h"
#include "modbus/modbus_tables.h"
#include "tests/modbus/modbus_db_fixture.h"

namespace {

using mbdb::ModbusDbTest;
using mbdb::Regs;
using mbtest::Bytes;
using mbtest::ReadHolding;
using mbtest::WriteMultiple;
using mbtest::WriteSingle;

// The 12-byte answer to a write: header, unit, function code, address, quantity or value.
Bytes Echo(const Bytes& frame)
{
    // The frame must hold at least 12 bytes. A function code 6 request is exactly that long, so
    // its echo equals the request; a function code 16 request loses its byte count and register
    // data here.
    Bytes echo(frame.begin(), frame.begin() + 12);
    // Bytes 4 and 5 are the header's length field, which counts what follows it: unit, function
    // code, address and quantity, 1 + 1 + 2 + 2 = 6. The length copied from a function code 16
    // request would still count the dropped data.
    echo[4] = 0;
    echo[5] = 6;
    return echo;
}

// ---- Read rows: stored d[i] = i + 1, registers as the layouts give them ---------

struct ConverterCase {
    uint16_t command;
    // The address as sent in the request, counted from 0; the read covers the row from here to its
    // end.
    uint16_t start;
    // The expected register bytes, high byte first. Their number also sets the quantity of the
    // read, so a missing register here shortens the request as well.
    Bytes registers;
};

// With d[i] = i + 1 every expected value names the byte it came from. In command 1, register 17 is
// 1, so it shows d[0] alone in its low byte, and register 18 is 0x0203, so it packs d[1] and d[2].
// Command 48 ends in 0x1900: d[24] in the high byte with nothing after it. Command 9 has no line
// here because the length of its row depends on a stored request; it has its own test below.
const std::vector<ConverterCase> kConverterCases = {
    // Command 0: the device id comes out big-endian in R8-R9.
    {0, 0, Regs({0x0203, 4, 5, 6, 7, 1, 0, 9, 0x000A, 0x0B0C, 0x0D, 0x0E, 0x0F10, 0x11, 0x1213, 0x1415, 0x16})},
    {1, 17, Regs({1, 0x0203, 0x0405})},
    {2, 20, Regs({0x0102, 0x0304, 0x0506, 0x0708})},
    {3, 24, Regs({0x0A, 0x0B0C, 0x0D0E, 0x0F, 0x1011, 0x1213, 0x14, 0x1516, 0x1718})},
    {8, 38, Regs({1, 2, 3, 4})},
    {76, 45, Regs({1})},
    {95, 46, Regs({0x0102, 0x0304, 0x0506})},
    {512, 77, Regs({0x0102, 3})},
    {1793, 89, Regs({1, 2, 3, 4})},
    // The command 1794 slot holds 5 bytes: what lies beyond reads 0.
    {1794, 93, Regs({1, 2, 0x0304, 0x0500, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
    {769, 142, Regs({1, 0x0203, 4, 5, 6, 0x0708, 0x090A, 0x0B0C, 0x0D0E})},
    {774, 155, Regs({0x0102})},
    {778, 156, Regs({0x0102})},
    {779, 157, Regs({0x0102, 0x0304, 5, 6, 7})},
    {796, 162, Regs({1, 0x0203, 0x0405})},
    {798, 165, Regs({1})},
    {804, 166, Regs({1})},
    {808, 167, Regs({1})},
    {810, 168, Regs({1})},
    {817, 169, Regs({1, 0x0203, 0x0405})},
    {822, 174, Regs({1})},
    {781, 194, Regs({0x0102})},
    {20, 201, Regs({0x0102, 0x0304, 0x0506, 0x0708, 0x090A, 0x0B0C, 0x0D0E, 0x0F10, 0x1112, 0x1314, 0x1516, 0x1718,
                    0x191A, 0x1B1C, 0x1D1E, 0x1F20})},
    {12, 217, Regs({0x0102, 0x0304, 0x0506, 0x0708, 0x090A, 0x0B0C, 0x0D0E, 0x0F10, 0x1112, 0x1314, 0x1516, 0x1718})},
    {42, 229, Regs({1})},
    {48, 230, Regs({0x0102, 0x0304, 0x0506, 7, 8, 9, 10, 11, 12, 13, 14, 0x0F10, 0x1112, 0x1314, 0x1516, 0x1718,
                    0x1900})},
    {74, 309, Regs({1, 2, 3, 0x0405, 6, 7, 8})},
    // Command 75: the same places, so the id comes out in the opposite order.
    {75, 344, Regs({0x0203, 4, 5, 6, 7, 1, 0, 9, 0x000C, 0x0B0A, 0x0D, 0x0E, 0x0F10, 0x11, 0x1213, 0x1415, 0x16})},
    {105, 361, Regs({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x0D0E, 0x0F10, 0x1112, 0x1314, 0x1516, 0x17, 0x18, 0x19,
                     0x1A1B, 0x1C1D})},
    {35, 392, Regs({1, 0x0203, 0x0405, 0x0607, 0x0809})},
};

// Reads each row whole, one request per row. The clock does not move, so an answer stored just
// before its read counts as fresh and no refresh may show up in the medium queue at the end.
TEST_F(ModbusDbTest, EveryReadRowTurnsTheStoredAnswerIntoItsRegisters)
{
    for (const ConverterCase& c : kConverterCases) {
        SCOPED_TRACE("command " + std::to_string(c.command));
        StoreCounting(device_, c.command);
        const auto count = static_cast<uint16_t>(c.registers.size() / 2);
        const Bytes reply = Serve(ReadHolding(7, 1, c.start, count));
        EXPECT_EQ(RegistersOf(reply), c.registers);
        // Nine bytes come before the registers: the 7-byte header with the unit, the function code
        // and the byte count.
        EXPECT_EQ(reply.size(), 9u + 2u * count);
    }
    EXPECT_TRUE(TakeMed().empty()) << "fresh reads send nothing";
}

TEST_F(ModbusDbTest, ASecondaryVariableReadsAsItsUnitsAndBigEndianFloat)
{
    // The secondary variable starts at d[9] with its units code, followed by the float in d[10] to
    // d[13]. 0x3FC00000 is 1.5; the two low bytes stay 0 from the vector. Units and value are
    // registers 24 to 26, the first three of the nine in the row.
    Bytes data(24);
    data[9] = 32;
    data[10] = 0x3F;
    data[11] = 0xC0;
    Store(device_, 3, data);
    EXPECT_EQ(RegistersOf(Serve(ReadHolding(1, 1, 24, 3))), Regs({32, 0x3FC0, 0}));
}

TEST_F(ModbusDbTest, DeviceIdsOfCommands0And75)
{
    // Three different id bytes make the order visible: command 0 must give 12 34 56 and command 75
    // must give 56 34 12. The id sits at offset 8 of both rows, so at 0 + 8 and 344 + 8 = 352.
    Bytes data(22);
    data[9] = 0x12;
    data[10] = 0x34;
    data[11] = 0x56;
    Store(device_, 0, data);
    Store(device_, 75, data);
    EXPECT_EQ(RegistersOf(Serve(ReadHolding(1, 1, 8, 2))), Regs({0x0012, 0x3456}));
    EXPECT_EQ(RegistersOf(Serve(ReadHolding(2, 1, 352, 2))), Regs({0x0056, 0x3412}));
}

TEST_F(ModbusDbTest, AReadAcrossContiguousRowsKeepsOnlyTheRequestedRegisters)
{
    StoreCounting(device_, 0);
    StoreCounting(device_, 1);
    StoreCounting(device_, 2);
    // Row 0 ends at register 16, row 1 is 17 to 19 and row 2 starts at 20. Reading 15 to 21
    // therefore takes the last two registers of row 0, all three of row 1 and the first two of row
    // 2. The third value, 1, is d[0] of command 1, which shows that each row counts from its own
    // answer.
    EXPECT_EQ(RegistersOf(Serve(ReadHolding(1, 1, 15, 7))), Regs({0x1415, 0x16, 1, 0x0203, 0x0405, 0x0102, 0x0304}));
}

TEST_F(ModbusDbTest, Command9RowShowsTheStoredSlots)
{
    // Two slot codes, 5 and 6, and the slot count in the last byte. The count sets the length of
    // the row: 1 status register, 6 for each slot and 2 for the time stamp, here 1 + 12 + 2 = 15.
    // The codes shown come from the stored answer, so the first code register holds 2 and not 5.
    constexpr uint8_t kTwoSlots[kNumCmd9RequestBytes] = {5, 6, 0, 0, 0, 0, 0, 0, 2};
    ASSERT_EQ(SetStoredCmd9Request(kTwoSlots, 1), 0);
    StoreCounting(device_, 9);
    // R0 status, per slot code, class, units, value (2), status, then the time stamp.
    EXPECT_EQ(RegistersOf(Serve(ReadHolding(1, 1, 257, 15))),
              Regs({1, 2, 3, 4, 0x0506, 0x0708, 9, 0x0A, 0x0B, 0x0C, 0x0D0E, 0x0F10, 0x11, 0x1213, 0x1415}));
}

// ---- Validation: (request) -> posted status ----------------------------------------

struct ValidationCase {
    const char* what;
    Bytes frame;
    // The status the handler posts to ModbusTx, before it is turned into a reply or an exception.
    QueueStatus status;
};

// Checks only what the handler decides, not the reply bytes. The answers are stored first so that
// a valid range gives the fresh status and cannot be mixed up with stale data.
TEST_F(ModbusDbTest, RequestsAreCheckedAgainstTheTables)
{
    for (uint16_t command : {0, 1, 2, 3}) StoreCounting(device_, command);
    constexpr uint8_t kOneSlot[kNumCmd9RequestBytes] = {1, 0, 0, 0, 0, 0, 0, 0, 1};
    ASSERT_EQ(SetStoredCmd9Request(kOneSlot, 1), 0);
    StoreCounting(device_, 9);
    // A start in no row is an illegal address, while a good start with a bad extent is an illegal
    // value: 33 fails the first way, 30 to 40 the second because it runs over the gap at 33.
    // Quantity 0xFFFF from register 1 would end at 0 in 16-bit arithmetic and must still be
    // refused. With one command 9 slot the row has 1 + 6 + 2 = 9 registers, so 10 is one too many.
    // The last two cases fix the order of checks: the range is judged before the unit is looked
    // up.
    const std::vector<ValidationCase> cases = {
        {"a whole row", ReadHolding(1, 1, 0, 17), QUEUE_STATUS_DATA_FRESH},
        {"across rows 0, 1 and 2", ReadHolding(2, 1, 5, 16), QUEUE_STATUS_DATA_FRESH},
        {"across a gap", ReadHolding(3, 1, 30, 11), QUEUE_STATUS_ILLEGAL_DATA_VALUE},
        {"start in no row", ReadHolding(4, 1, 33, 1), QUEUE_STATUS_ILLEGAL_DATA_ADDRESS},
        {"quantity 0", ReadHolding(5, 1, 0, 0), QUEUE_STATUS_ILLEGAL_DATA_VALUE},
        {"quantity 126", ReadHolding(6, 1, 0, 126), QUEUE_STATUS_ILLEGAL_DATA_VALUE},
        {"quantity that wraps", ReadHolding(7, 1, 1, 0xFFFF), QUEUE_STATUS_ILLEGAL_DATA_VALUE},
        {"past the last register", ReadHolding(8, 1, 396, 2), QUEUE_STATUS_ILLEGAL_DATA_VALUE},
        {"command 9, one slot, 9 registers", ReadHolding(9, 1, 257, 9), QUEUE_STATUS_DATA_FRESH},
        {"command 9, one slot, 10 registers", ReadHolding(10, 1, 257, 10), QUEUE_STATUS_ILLEGAL_DATA_VALUE},
        {"command 9 past the slots at offset 40", ReadHolding(11, 1, 297, 11), QUEUE_STATUS_ILLEGAL_DATA_VALUE},
        {"write inside a row", WriteSingle(12, 1, 13, 1), QUEUE_STATUS_ILLEGAL_DATA_ADDRESS},
        {"function code 6 to a two-register row", WriteSingle(13, 1, 36, 1), QUEUE_STATUS_ILLEGAL_DATA_VALUE},
        {"too few registers", WriteMultiple(14, 1, 134, {1, 2}), QUEUE_STATUS_ILLEGAL_DATA_VALUE},
        {"nine variable codes", WriteMultiple(15, 1, 248, {1, 2, 3, 4, 5, 6, 7, 8, 9}), QUEUE_STATUS_ILLEGAL_DATA_VALUE},
        {"variable codes", WriteMultiple(16, 1, 248, {1, 2}), QUEUE_STATUS_DIRECT_WRITE},
        {"unknown unit, valid range", ReadHolding(17, 9, 0, 17), QUEUE_STATUS_MOTE_NOT_LIVE},
        {"unknown unit, invalid range", ReadHolding(18, 9, 33, 1), QUEUE_STATUS_ILLEGAL_DATA_ADDRESS},
    };
    for (const ValidationCase& c : cases) {
        SCOPED_TRACE(c.what);
        const QueueItem item = Handle(c.frame);
        EXPECT_EQ(item.queueStatus, c.status);
        EXPECT_EQ(item.clientSocket, mbdb::kToken);
        // No reply is built in this test, so the request buffer goes back to its pool here. The
        // free call takes the address of the pointer, hence the copy of the const item.
        QueueItem copy = item;
        PoolMgrFreeMbRequestItem(&copy.clientItem);
    }
    // Refused requests and fresh reads send nothing to a device, and the accepted variable codes
    // are a direct write that is settled without a HART request.
    EXPECT_TRUE(TakeMed().empty());
    EXPECT_TRUE(TakeHigh().empty());
}

TEST_F(ModbusDbTest, Command9RowWithoutAStoredRequestAnswersIllegalFunction)
{
    // The row exists, but without a stored request there are no slots to size it by and nothing to
    // send as a refresh, so the answer is 0x01 rather than busy.
    EXPECT_EQ(Serve(ReadHolding(1, 1, 257, 3)), mbtest::ExpectedException(ReadHolding(1, 1, 257, 3), 0x01));
}

// ---- Fresh, stale and bad codes -----------------------------------------------------

TEST_F(ModbusDbTest, AStaleMultiRowReadRefreshesEveryRowAndAnswersOnce)
{
    for (uint16_t command : {0, 1, 2}) StoreCounting(device_, command);
    // An age of exactly the stale time already counts as stale.
    mbdb::g_nowMs += mbdb::kStaleAfterMs;
    // Registers 0 to 23 are rows 0, 1 and 2 complete: 17 + 3 + 4 = 24.
    const Bytes read = ReadHolding(0x4242, 1, 0, 24);
    const QueueItem item = Handle(read);  // exactly one ModbusTx item
    EXPECT_EQ(item.queueStatus, QUEUE_STATUS_DATA_STALE);
    EXPECT_EQ(Answer(item), mbtest::ExpectedException(read, 0x06));
    std::vector<QueueItem> refreshes = TakeMed();
    ASSERT_EQ(refreshes.size(), 3u);
    // The refreshes come in row order, and the first three rows belong to commands 0, 1 and 2, so
    // the index doubles as the expected command.
    for (size_t i = 0; i < refreshes.size(); ++i) {
        EXPECT_EQ(refreshes[i].hartCmd, static_cast<int32_t>(i));
        EXPECT_EQ(refreshes[i].slaveId, 1);
        EXPECT_EQ(refreshes[i].clientItem, nullptr) << "a refresh carries no request";
        EXPECT_EQ(refreshes[i].flags, 0);
    }
    // While the refreshes are pending nothing more is sent, and the answer is again 0x06.
    for (uint16_t command : {0, 1, 2}) SetRequestPendingBySlaveId(1, command);
    // Marking the commands pending stands for refreshes already on their way: TakeMed emptied the
    // queue above, so it is the pending mark and not a waiting queue item that keeps new ones from
    // being posted.
    EXPECT_EQ(Serve(read), mbtest::ExpectedException(read, 0x06));
    EXPECT_TRUE(TakeMed().empty());
    // The refreshed answers make the data fresh again.
    for (uint16_t command : {0, 1, 2}) StoreCounting(device_, command);
    EXPECT_EQ(RegistersOf(Serve(read)).size(), 48u);
}

// Here the test sets no pending mark itself and leaves the first refresh in the medium queue. The
// second read must still answer busy without adding another item.
TEST_F(ModbusDbTest, AStaleReadWhoseRefreshStillWaitsIsNotPostedTwice)
{
    const Bytes read = ReadHolding(1, 1, 17, 3);  // command 1, never stored
    EXPECT_EQ(Serve(read), mbtest::ExpectedException(read, 0x06));
    EXPECT_EQ(Serve(read), mbtest::ExpectedException(read, 0x06));
    EXPECT_EQ(TakeMed().size(), 1u);
}

// Command 42 resets the device, so a refresh that sent it would turn a harmless read into a
// restart. Its register therefore reads 1 with no stored answer at all, and a stale read that
// spans it may refresh only its neighbours.
TEST_F(ModbusDbTest, ReadingTheDeviceResetRegisterNeverSendsCommand42)
{
    const Bytes read = ReadHolding(1, 1, 229, 1);
    EXPECT_EQ(RegistersOf(Serve(read)), Regs({1}));
    StoreCounting(device_, 20);
    StoreCounting(device_, 12);
    StoreCounting(device_, 48);
    // Registers 201 to 246 cover commands 20, 12, 42 and 48: 16 + 12 + 1 + 17 = 46 registers, 92
    // bytes. Command 42 has still not been stored, and its row does not make the read stale.
    EXPECT_EQ(RegistersOf(Serve(ReadHolding(2, 1, 201, 46))).size(), 92u);
    mbdb::g_nowMs += 10 * mbdb::kStaleAfterMs;
    EXPECT_EQ(Serve(ReadHolding(3, 1, 201, 46)), mbtest::ExpectedException(ReadHolding(3, 1, 201, 46), 0x06));
    for (const QueueItem& refresh : TakeMed()) EXPECT_NE(refresh.hartCmd, 42);
    EXPECT_TRUE(TakeHigh().empty());
}

// A busy answer promises the client that a retry can succeed. Where no refresh can be sent that
// would not come true, so the read is refused with 0x01 and nothing is queued.
TEST_F(ModbusDbTest, RowsWithoutAReadableRefreshAnswerIllegalFunction)
{
    // Command 35 writes range values; command 105 has no stored request until a burst message is chosen.
    for (uint16_t start : {392, 361}) {
        const Bytes read = ReadHolding(start, 1, start, 2);
        EXPECT_EQ(Serve(read), mbtest::ExpectedException(read, 0x01));
    }
    EXPECT_TRUE(TakeMed().empty());
    // Choosing burst message 2 is answered at once with an echo. It only stores the request byte
    // of command 105 for this device, which is read back below.
    const Bytes select = WriteSingle(9, 1, 359, 2);
    EXPECT_EQ(Serve(select), Echo(select));
    uint8_t burst = 0;
    ASSERT_EQ(ReadDeviceCmdData(device_, GetRequestCmdIdx(105), &burst, 1), 0);
    EXPECT_EQ(burst, 2);
    // The same row that was refused above is now merely stale: with a request stored there is
    // something to send, so the answer changes from 0x01 to 0x06 and one refresh goes out.
    const Bytes read = ReadHolding(10, 1, 361, 22);
    EXPECT_EQ(Serve(read), mbtest::ExpectedException(read, 0x06));
    const std::vector<QueueItem> refreshes = TakeMed();
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0].hartCmd, 105);
}

TEST_F(ModbusDbTest, ABadStoredCodeAnswersIllegalFunction)
{
    // The last argument is the response code, here 5. The answer is recent, so this is not a stale
    // read: the code alone decides, and no refresh is posted.
    Store(device_, 3, Bytes(24), 5);
    const Bytes read = ReadHolding(1, 1, 24, 9);
    EXPECT_EQ(Serve(read), mbtest::ExpectedException(read, 0x01));
    EXPECT_TRUE(TakeMed().empty());
}

TEST_F(ModbusDbTest, AStoredAnswerThatVanishedBeforeTheReplyAnswersTargetFailed)
{
    StoreCounting(device_, 3);
    // The handler only decides that the data is fresh; the registers are read when the reply is
    // built. Clearing the device between the two steps opens that gap on purpose, and the reply
    // must then be 0x0B instead of empty or old registers.
    const QueueItem item = Handle(ReadHolding(1, 1, 24, 9));
    ASSERT_EQ(item.queueStatus, QUEUE_STATUS_DATA_FRESH);
    ASSERT_EQ(ClearDeviceFromDatabase(device_), 0);
    EXPECT_EQ(Answer(item), mbtest::ExpectedException(ReadHolding(1, 1, 24, 9), 0x0B));
}

// ---- Writes --------------------------------------------------------------------------

struct BuilderCase {
    const char* layout;  // of the row, in the register table
    Bytes frame;
    int32_t command;
    Bytes data;  // the HART request data, from the command's definition
};

// Gives the same text twice: as the returned bytes, which the device must receive, and appended to
// registers as big-endian words for the Modbus frame. "FT" becomes 0x4654. The text must fit in
// the given number of bytes and that number must be even, since the loop reads bytes in pairs.
Bytes TextRegisters(const std::string& text, size_t bytes, std::vector<uint16_t>* registers)
{
    Bytes out(bytes, 0);
    std::copy(text.begin(), text.end(), out.begin());
    for (size_t i = 0; i < bytes; i += 2) registers->push_back(static_cast<uint16_t>(out[i] << 8 | out[i + 1]));
    return out;
}

// Every distinct write layout of the register table once: the Modbus frame
// a client sends and the request data the device must receive.
TEST_F(ModbusDbTest, WritesBecomeHartRequestsAtHighPriority)
{
    std::vector<uint16_t> message;  // command 17: 24 bytes, here 0x00 .. 0x17
    Bytes messageData;
    // One register for each two bytes: b = 2 appends 0x0203 to the frame and the bytes 2 and 3 to
    // the expected data.
    for (uint8_t b = 0; b < 24; b += 2) {
        message.push_back(static_cast<uint16_t>(b << 8 | (b + 1)));
        messageData.push_back(b);
        messageData.push_back(static_cast<uint8_t>(b + 1));
    }
    std::vector<uint16_t> longTag;  // command 22: 32 ISO Latin-1 characters, NUL padded
    const Bytes longTagData = TextRegisters("FT-101 FLOW LOOP", 32, &longTag);
    // Where a layout takes a low byte, several frames carry a non-zero high byte to show that it
    // is dropped: {0x0102, 0x0301} for command 6 must send 02 01, and 0x0A06 for command 972 must
    // send 06.
    const std::vector<BuilderCase> cases = {
        // Command 44, Write PV Units: units code (32, degrees Celsius), by function code 6 and 16.
        {"one low byte", WriteSingle(1, 1, 26, 0x0020), 44, {0x20}},
        {"one low byte", WriteMultiple(2, 1, 26, {0x0020}), 44, {0x20}},
        // Command 38, Reset Configuration Changed Flag: the change counter (u16).
        {"one word", WriteSingle(3, 1, 12, 0x1234), 38, {0x12, 0x34}},
        // Command 6, Write Polling Address: polling address, loop current mode.
        {"two low bytes", WriteMultiple(4, 1, 36, {0x0102, 0x0301}), 6, {0x02, 0x01}},
        // Command 34, Write PV Damping Value: seconds (float, 1.0).
        {"two words", WriteMultiple(5, 1, 42, {0x3F80, 0x0000}), 34, {0x3F, 0x80, 0x00, 0x00}},
        // Command 103, Write Burst Period: burst message, update period and
        // maximum update period (1/32 ms: 4 s, 8 s).
        {"low byte, four words", WriteMultiple(6, 1, 49, {0x0001, 0x0001, 0xF400, 0x0003, 0xE800}), 103,
         {0x01, 0x00, 0x01, 0xF4, 0x00, 0x00, 0x03, 0xE8, 0x00}},
        // Command 104, Write Burst Trigger: burst message, trigger mode (2,
        // rising), classification (64, temperature), units (32), level (float 100.0).
        {"four low bytes, two words", WriteMultiple(7, 1, 58, {0x0000, 0x0002, 0x0040, 0x0020, 0x42C8, 0x0000}), 104,
         {0x00, 0x02, 0x40, 0x20, 0x42, 0xC8, 0x00, 0x00}},
        // Command 107, Write Burst Device Variables: eight slot codes (250 not
        // used), then the burst message.
        {"nine low bytes", WriteMultiple(8, 1, 64, {0, 1, 2, 3, 250, 250, 250, 250, 1}), 107,
         {0x00, 0x01, 0x02, 0x03, 0xFA, 0xFA, 0xFA, 0xFA, 0x01}},
        // Command 108, Write Burst Mode Command Number: the command (u16), the burst message.
        {"word, low byte", WriteMultiple(9, 1, 73, {0x0009, 0x0102}), 108, {0x00, 0x09, 0x02}},
        // Command 1152: three one-byte codes.
        {"three low bytes", WriteMultiple(10, 1, 82, {0x0101, 0x0202, 0x0303}), 1152, {0x01, 0x02, 0x03}},
        // Command 1921: two codes, then a float (1.0).
        {"two low bytes, two words", WriteMultiple(11, 1, 108, {0x0111, 0x0222, 0x3F80, 0x0000}), 1921,
         {0x11, 0x22, 0x3F, 0x80, 0, 0}},
        // Command 795, Write Timer Interval: timer type, interval (u32 ms, 30 s).
        {"low byte, two words", WriteMultiple(12, 1, 162, {0x0002, 0x0000, 0x7530}), 795,
         {0x02, 0x00, 0x00, 0x75, 0x30}},
        // Command 768, Write Join Key: 16 bytes.
        {"eight words", WriteMultiple(13, 1, 134, {0x0001, 0x0203, 0x0405, 0x0607, 0x0809, 0x0A0B, 0x0C0D, 0x0E0F}), 768,
         {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}},
        // Command 818, Write Channel Blacklist: number of bits (16), the channel map.
        {"low byte, word", WriteMultiple(14, 1, 169, {0x0010, 0x7FFE}), 818, {0x10, 0x7F, 0xFE}},
        // Command 972: a code, four bytes, three unused, a code, four bytes.
        {"low byte, two words, low byte, two words",
         WriteMultiple(15, 1, 195, {0x0101, 0x0203, 0x0405, 0x0A06, 0x0708, 0x090A}), 972,
         {0x01, 0x02, 0x03, 0x04, 0x05, 0, 0, 0, 0x06, 0x07, 0x08, 0x09, 0x0A}},
        // Command 17, Write Message: 24 bytes of packed ASCII.
        {"twelve words", WriteMultiple(16, 1, 317, message), 17, messageData},
        // Command 22, Write Long Tag: 32 characters.
        {"sixteen words", WriteMultiple(17, 1, 330, longTag), 22, longTagData},
    };
    for (const BuilderCase& c : cases) {
        SCOPED_TRACE("command " + std::to_string(c.command) + ", " + c.layout);
        // The handler is called directly because a write that is passed on posts no item to
        // ModbusTx yet; the reply waits for the HART answer.
        fnModBusMessageHandler(mbdb::kToken, 1, Request(c.frame), MB_WRITE);
        EXPECT_EQ(QueueGetCount(GetModbusTxQueue()), 0) << "answered when the write completes";
        std::vector<QueueItem> writes = TakeHigh();
        ASSERT_EQ(writes.size(), 1u);
        QueueItem& w = writes[0];
        EXPECT_EQ(w.hartCmd, c.command);
        EXPECT_EQ(w.flags, kModbusRequestFlags);
        EXPECT_EQ(w.queueStatus, QUEUE_STATUS_UNKNOWN);
        ASSERT_NE(w.wiHartData, nullptr);
        const auto* data = static_cast<const uint8_t*>(w.wiHartData);
        EXPECT_EQ(Bytes(data, data + c.data.size()), c.data);
        // The byte right after the request data must be 0, so nothing from an earlier use of the
        // buffer trails the data.
        EXPECT_EQ(data[c.data.size()], 0);
        // The completion: status 0 is echoed; an unlisted failure never is.
        PoolMgrFreeWiHartRequestItem(&w.wiHartData);
        // The copy shares the client request with w, so one request serves both outcomes. The
        // failure reply is built straight into a local buffer, and w is answered last.
        QueueItem failed = w;
        w.queueStatus = QUEUE_WIHART_SUCCESS;
        failed.queueStatus = QUEUE_BUMP_PRIORITY;
        uint8_t out[kMbMaxAdu];
        // A queue status that has no exception code of its own must end as 0x0B and must not be
        // echoed as a success.
        EXPECT_EQ(Bytes(out, out + BuildModbusTxReply(failed, txState_, out)), mbtest::ExpectedException(c.frame, 0x0B));
        EXPECT_EQ(Answer(w), Echo(c.frame));
    }
}

TEST_F(ModbusDbTest, AWriteTheHighQueueRefusesAnswersBusyAndReturnsItsBuffer)
{
    // This write stays in the high queue, so the same command for the same device is refused when
    // it comes again.
    fnModBusMessageHandler(mbdb::kToken, 1, Request(WriteSingle(1, 1, 26, 1)), MB_WRITE);
    const Bytes again = WriteSingle(2, 1, 26, 1);
    EXPECT_EQ(Serve(again), mbtest::ExpectedException(again, 0x06));
    // A refused write has already been given a request data buffer by the time the queue turns it
    // down. One reserved buffer after two writes shows that the second was returned.
    PoolStatistics s{};
    PoolMgrGetStatistics(POOL_WIHART_REQUEST, &s);
    EXPECT_EQ(s.currentlyReserved, 1u) << "only the write that was taken holds request data";
    std::vector<QueueItem> writes = TakeHigh();
    ASSERT_EQ(writes.size(), 1u);
    // The write that was taken is never completed here, so the test returns both things its item
    // holds: the HART request data and the client's request.
    PoolMgrFreeWiHartRequestItem(&writes[0].wiHartData);
    PoolMgrFreeMbRequestItem(&writes[0].clientItem);
}

// Writing the codes is settled in the gateway: the echo comes at once, and the new slot count
// immediately decides which reads of the command 9 row are valid.
TEST_F(ModbusDbTest, WritingVariableCodesSelectsTheCommand9Slots)
{
    const Bytes codes = WriteMultiple(1, 1, 248, {1, 2, 3});
    EXPECT_EQ(Serve(codes), Echo(codes));
    EXPECT_EQ(GetStoredCmd9SlotCount(1), 3);
    // Three slots make 1 + 3 * 6 + 2 = 21 registers. The range is valid but no answer is stored,
    // so the read is busy and command 9 is sent; one register more is an illegal value.
    const Bytes read = ReadHolding(2, 1, 257, 21);
    EXPECT_EQ(Serve(read), mbtest::ExpectedException(read, 0x06));
    const std::vector<QueueItem> refreshes = TakeMed();
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0].hartCmd, 9);
    const Bytes beyond = ReadHolding(3, 1, 257, 22);
    EXPECT_EQ(Serve(beyond), mbtest::ExpectedException(beyond, 0x03));
}

TEST_F(ModbusDbTest, ADisconnectedDeviceAnswersTargetFailed)
{
    // Status 1 is disconnected. Reads and writes both fail with 0x0B, and the write must not reach
    // the high queue.
    ASSERT_EQ(UpdateDeviceConnectionStatus(device_, 1), 0);
    for (const Bytes& frame : {ReadHolding(1, 1, 0, 17), WriteSingle(2, 1, 26, 1)})
        EXPECT_EQ(Serve(frame), mbtest::ExpectedException(frame, 0x0B));
    EXPECT_TRUE(TakeHigh().empty());
}

// ---- Tables ------------------------------------------------------------------------

TEST(ModbusTables, RowsAreFoundByAddress)
{
    // Read row 0 covers registers 0 to 16, and the last read row, index 30, ends at 396. Any
    // register of a read row finds it, while 13, one past the write row at 12, finds nothing in
    // the write table.
    EXPECT_EQ(fnGetModBusTableIndex(0, MB_READ), 0);
    EXPECT_EQ(fnGetModBusTableIndex(16, MB_READ), 0);
    EXPECT_EQ(fnGetModBusTableIndex(17, MB_READ), 1);
    EXPECT_EQ(fnGetModBusTableIndex(396, MB_READ), 30);
    EXPECT_EQ(fnGetModBusTableIndex(397, MB_READ), -1);
    EXPECT_EQ(fnGetModBusTableIndex(33, MB_READ), -1);
    EXPECT_EQ(fnGetModBusTableIndex(12, MB_WRITE), 0);
    EXPECT_EQ(fnGetModBusTableIndex(13, MB_WRITE), -1);
    EXPECT_EQ(fnGetModBusTableIndex(392, MB_WRITE), 35);
    // Registers 0 to 23 touch three rows. The other two ranges run into the gap at 33, and one
    // uncovered register is enough for -1 instead of a partial count.
    EXPECT_EQ(GetNumModBusTableRowsForRange(0, 24), 3);
    EXPECT_EQ(GetNumModBusTableRowsForRange(0, 34), -1);
    EXPECT_EQ(GetNumModBusTableRowsForRange(30, 6), -1);
    EXPECT_EQ(GetModBusTableRowByIndex(31, MB_READ), nullptr);
    EXPECT_EQ(GetModBusTableRowByIndex(36, MB_WRITE), nullptr);
}

// Gives the caller rows it can change without touching the real table. rows must not exceed the
// size of the table, because the lookup returns null past its end and the result is dereferenced.
std::vector<ModbusRegisterTableRow> Copy(MbRequestKind kind, int rows)
{
    std::vector<ModbusRegisterTableRow> table;
    for (int i = 0; i < rows; ++i) table.push_back(*GetModBusTableRowByIndex(i, kind));
    return table;
}

TEST(ModbusTables, TheStartUpCheckRefusesSwappedRowsAndWrongCopies)
{
    std::vector<ModbusRegisterTableRow> read = Copy(MB_READ, kModbusReadTableRows);
    std::vector<ModbusRegisterTableRow> write = Copy(MB_WRITE, kModbusWriteTableRows);
    // The unchanged copies pass first, so each refusal below comes from the single change made to
    // a copy.
    EXPECT_EQ(IsModBusTableValid(read.data(), kModbusReadTableRows), 1);
    EXPECT_EQ(IsModBusTableValid(write.data(), kModbusWriteTableRows), 1);
    std::vector<ModbusRegisterTableRow> swapped = read;
    // Rows must stand in address order; swapping two neighbours breaks only that.
    std::swap(swapped[3], swapped[4]);
    EXPECT_EQ(IsModBusTableValid(swapped.data(), kModbusReadTableRows), 0);
    std::vector<ModbusRegisterTableRow> copy = write;
    copy[7].HartCommandCopy = 108;
    EXPECT_EQ(IsModBusTableValid(copy.data(), kModbusWriteTableRows), 0);
    fnValidateModBusTables();  // the real tables pass
    // The check ends the process with code 255. EXPECT_EXIT runs it in a child process, so the
    // test itself goes on.
    EXPECT_EXIT(fnValidateModBusTablesOf(copy.data(), kModbusWriteTableRows, read.data(), kModbusReadTableRows),
                ::testing::ExitedWithCode(255), "");
}

// ---- The condensed map of unit 254 -------------------------------------------------

class CondensedMapTest : public ModbusDbTest {
protected:
    // Fills a command 3 answer with the four variables. Each takes five bytes, units code and
    // float, so the floats start at 5, 10, 15 and 20 and the last one ends exactly at byte 24. The
    // units stay 0. The first argument is the database index of the device, not its slave id.
    static void StoreVariables(int fileIdx, float pv, float sv, float tv, float qv)
    {
        Bytes data(24);
        const float values[] = {pv, sv, tv, qv};
        for (int i = 0; i < 4; ++i) PutFloatBE(&data[5 + 5 * i], values[i]);
        Store(fileIdx, 3, data);
    }
};

TEST_F(CondensedMapTest, TenRegistersOfADevice)
{
    StoreVariables(device_, 1.5f, -2.0f, 100.25f, 0.0f);
    ASSERT_EQ(WriteDeviceStatusField(device_, 0, 12.5f), 0);  // battery life 0x41480000
    ASSERT_EQ(WriteDeviceDefinitionField(device_, 18, uint32_t{3}), 0);
    // Slave id 1 owns registers 10 to 19, ten for each id: four floats of two registers, the high
    // word of the battery life, and one definition field.
    const Bytes reply = Serve(ReadHolding(0x0102, 254, 10, 10));
    // 1.5 is 0x3FC00000, -2.0 is 0xC0000000 and 100.25 is 0x42C88000. Of the battery life
    // 0x41480000 only 0x4148 has a register, so its low word is dropped.
    EXPECT_EQ(RegistersOf(reply), Regs({0x3FC0, 0, 0xC000, 0, 0x42C8, 0x8000, 0, 0, 0x4148, 3}));
    EXPECT_EQ(reply.size(), 29u);
}

// The four counters sit at the top of the map, 9996 to 9999. Disconnecting one of two devices
// lowers only the last of them, from 2 to 1; the others keep counting it.
TEST_F(CondensedMapTest, GatewayCounters)
{
    AddDevice(2);
    EXPECT_EQ(RegistersOf(Serve(ReadHolding(1, 254, 9996, 4))), Regs({0, 2, 2, 2}));
    ASSERT_EQ(UpdateDeviceConnectionStatus(device_, 1), 0);
    EXPECT_EQ(RegistersOf(Serve(ReadHolding(2, 254, 9996, 4))), Regs({0, 2, 2, 1}));
}

TEST_F(CondensedMapTest, RangesMustCoverWholeEntries)
{
    StoreVariables(device_, 1, 2, 3, 4);
    // {10, 1} ends in the middle of the PV and {11, 2} starts there, so both would hand out half a
    // float. The others begin outside the entries, run past them, or have a quantity of 0 or over
    // 125. Unlike a device unit, this map answers 0x03 even when the start itself is outside.
    for (const auto& [start, count] : std::vector<std::pair<uint16_t, uint16_t>>{
             {10, 1}, {11, 2}, {2559, 2}, {10, 126}, {9, 1}, {10000, 1}, {0, 10}, {10, 0}}) {
        SCOPED_TRACE(std::to_string(start) + "+" + std::to_string(count));
        const Bytes read = ReadHolding(1, 254, start, count);
        EXPECT_EQ(Serve(read), mbtest::ExpectedException(read, 0x03));
    }
}

TEST_F(CondensedMapTest, AMissingDeviceFailsTheBlock)
{
    StoreVariables(device_, 1, 2, 3, 4);
    // Registers 10 to 29 are slave ids 1 and 2, and only the first exists. The whole read fails;
    // the valid half is not returned on its own.
    const Bytes read = ReadHolding(1, 254, 10, 20);
    EXPECT_EQ(Serve(read), mbtest::ExpectedException(read, 0x0B));
    // 2540 is the block of id 254, the gateway's own unit, which has no variables to show.
    const Bytes gatewayValues = ReadHolding(2, 254, 2540, 2);
    EXPECT_EQ(Serve(gatewayValues), mbtest::ExpectedException(gatewayValues, 0x0B));
}

// The ten registers hold four variables that all come from the command 3 answer, so the read must
// post one refresh and not one for each variable.
TEST_F(CondensedMapTest, StaleDataRefreshesCommand3Once)
{
    StoreVariables(device_, 1, 2, 3, 4);
    mbdb::g_nowMs += mbdb::kStaleAfterMs;
    const Bytes read = ReadHolding(1, 254, 10, 10);
    EXPECT_EQ(Serve(read), mbtest::ExpectedException(read, 0x06));
    const std::vector<QueueItem> refreshes = TakeMed();
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0].hartCmd, 3);
    EXPECT_EQ(refreshes[0].slaveId, 1);
}

TEST_F(CondensedMapTest, WritesToTheReadOnlyMapAnswerIllegalAddress)
{
    // 9996 and 10 are both readable, so the refusal is due to the write and not to the address.
    for (const Bytes& write : {WriteSingle(1, 254, 9996, 1), WriteMultiple(2, 254, 10, {1, 2})})
        EXPECT_EQ(Serve(write), mbtest::ExpectedException(write, 0x02));
}

TEST_F(CondensedMapTest, TheGatewayNotConnectedAnswersTargetFailed)
{
    // The counters need no field device, yet they too are refused when the access point is
    // disconnected.
    ASSERT_EQ(UpdateDeviceConnectionStatus(accessPoint_, 1), 0);
    const Bytes read = ReadHolding(1, 254, 9996, 4);
    EXPECT_EQ(Serve(read), mbtest::ExpectedException(read, 0x0B));
}

// 125 registers is the most one read may ask for, and this range starts inside a device's block
// and ends on a value that has one register instead of two. Both ends must be cut at the right
// place with no register beyond the last.
TEST_F(CondensedMapTest, A125RegisterReadEndingOnABatteryRegister)
{
    // Registers 14..138: slave 1 from its TV to slave 13's battery life.
    StoreVariables(device_, 0, 0, 5.0f, 6.0f);
    ASSERT_EQ(WriteDeviceStatusField(device_, 0, 1.0f), 0);
    for (int n = 2; n <= 13; ++n) {
        // The database index returned here is not the slave id n; the store calls need the index,
        // while the register block follows the id.
        const int idx = AddDevice(n);
        StoreVariables(idx, 1, 2, 3, 4);
        ASSERT_EQ(WriteDeviceStatusField(idx, 0, -2.0f), 0);
    }
    const Bytes reply = Serve(ReadHolding(1, 254, 14, 125));
    // 125 registers are 250 bytes, plus the 9 bytes before them.
    ASSERT_EQ(reply.size(), 259u);
    const Bytes registers = RegistersOf(reply);
    // Slave 1 contributes its TV 5.0 (0x40A00000), its QV 6.0 (0x40C00000), the high word of
    // battery life 1.0 (0x3F80) and a definition field that was not set.
    EXPECT_EQ(Bytes(registers.begin(), registers.begin() + 12), Regs({0x40A0, 0, 0x40C0, 0, 0x3F80, 0}));
    // The read ends on slave 13's battery register, 13 * 10 + 8 = 138: the high word of -2.0,
    // which is 0xC0000000.
    EXPECT_EQ(Bytes(registers.end() - 2, registers.end()), Regs({0xC000}));
}

}  // namespace
