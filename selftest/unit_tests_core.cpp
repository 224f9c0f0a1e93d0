// Self-tests of the byte and text helpers, the logger, the device database,
// the pools, the Tx stack and the HART and Modbus tables.
#include <cstdio>
#include <cstring>

#include "config/gateway_config.h"
#include "core/bytes.h"
#include "core/log.h"
#include "core/os.h"
#include "core/pool.h"
#include "core/queue.h"
#include "devicedb/cmddata.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "hartcmd/hart_rx_cmd.h"
#include "hartcmd/hart_tx_cmd.h"
#include "modbus/modbus.h"
#include "modbus/modbus_handler.h"
#include "modbus/modbus_tables.h"
#include "selftest/unit_tests.h"
#include "selftest/unit_tests_detail.h"
#include "wihart/tx_stack.h"

namespace {

// Runs small fixed inputs through the helpers, database, pools, Tx stack and command tables, then
// hands 1 for pass or 0 for fail to RecordUnitTest, or prints text for a reader to judge. The
// database tests share one database, so each clears it first, writes definitions at chosen record
// indexes and looks them up again by MAC or slave id. The pool tests run one script through a
// table of function pointers. The functions at the end turn canned hex text into a HartMessage and
// create the two test devices, and the decoding tests use them too.
constexpr const char* kTestPrefix = "***** TEST ***** ";
constexpr const char* kMacOne = "00-1B-1E-11-22-33-44-55";
constexpr const char* kMacTwo = "00-1B-1E-66-77-88-99-AA";

// Builds a definition with just the fields the lookups need; everything else stays zero. The
// caller picks the record index when writing it.
DeviceDefinitionRecord MakeDefinition(const char* mac, uint32_t moteId, uint8_t slaveId, uint32_t type)
{
    DeviceDefinitionRecord def{};
    // snprintf cuts an overlong MAC to the field and still terminates it, so later string compares
    // stay inside the array.
    std::snprintf(def.MACaddress, sizeof def.MACaddress, "%s", mac);
    def.nMoteId = moteId;
    def.nSlaveID = slaveId;
    def.eDeviceType = type;
    // Zero is itself a HART command number, so the zero fill cannot stand for "no burst command"
    // and each entry needs the marker value.
    for (uint32_t& command : def.BurstCommand) command = kNoBurstCommand;
    return def;
}

// Finds the MAC and compares the record's MAC with it.
bool MacMatches(const char* mac)
{
    int fileIdx = -1;
    DeviceDefinitionRecord def{};
    // The order matters: fileIdx is used for the read only after the lookup has returned 0, and
    // the MAC is compared only after the read has succeeded.
    if (GetFileIndexByMac(mac, &fileIdx) != 0 || ReadDeviceDefinition(fileIdx, &def) != 0 ||
        std::strncmp(def.MACaddress, mac, sizeof def.MACaddress) != 0) {
        std::printf("Failed the MAC address compare\n");
        return false;
    }
    return true;
}

// Stores the canned answer in the device's slot and parses it, as the
// WiHart Rx thread would.
void StoreAndParseCmd0(const HartMessage& message, const char* mac)
{
    // Failures in this function are printed and end it early; nothing is returned, so they do not
    // change the result of the calling test.
    int fileIdx = -1;
    if (GetFileIndexByMac(mac, &fileIdx) != 0) {
        std::printf("\n***** DEBUG ***** Notification Data Entry Failed : MAC ID NOT FOUND");
        return;
    }
    // The slot comes from the command number in the message, so the canned answer lands where a
    // later read by the same command looks for it.
    if (WriteDeviceDataRecord(fileIdx, fnGetHartCmdIdxByHartCmdResponse(message.cmd), message, 1) != 0) {
        std::printf("\n***** DEBUG ***** WriteDeviceDataRecord Failed");
        return;
    }
    // Parsing comes after the store, and the definition is read only after parsing, so the read
    // and write-back below work on the record as the parser left it.
    ParseCmd0000ResponseData(&message, fileIdx, 1);
    DeviceDefinitionRecord def{};
    if (ReadDeviceDefinition(fileIdx, &def) == 0) WriteDeviceDefinition(fileIdx, def);
    std::printf("\n***** DEBUG ***** WriteDeviceDataRecord Passed");
}

// Returns false when the hex text does not convert: ConvertCannedResponse then gives 0 bytes,
// fewer than the header CannedToHartMessage asks for.
bool ConvertCannedCmd0(HartMessage* message)
{
    uint8_t bytes[kHartMessageDataSize] = {};
    const size_t n = ConvertCannedResponse(kCannedCmd0Response, bytes, sizeof bytes, kTestPrefix);
    return CannedToHartMessage(bytes, n, message);
}

// A Modbus TCP request frame: unit, function code, start and count (or the
// value of a function code 6 write); a function code 16 frame carries count
// zero values.
ModbusRequest MakeModbusRequest(uint8_t unitId, uint8_t function, uint16_t start, uint16_t count)
{
    // The zero fill also supplies the register values of a function code 16 frame, which are never
    // written below.
    ModbusRequest request{};
    uint8_t* f = request.frame;
    // Function code 16 has 1 byte of function, 2 of address, 2 of quantity and 1 of byte count,
    // then 2 per register: 9 registers give 6 + 18 = 24. The other requests have no byte count and
    // no values, which leaves 5.
    const uint16_t pduBytes = function == MB_FUNC_WRITE_MULTIPLE_REGISTERS ? static_cast<uint16_t>(6 + 2 * count) : 5;
    PutU16BE(f + MB_ADU_TRANSACTION_ID, 1);
    PutU16BE(f + MB_ADU_PROTOCOL_ID, 0);
    // The Modbus TCP length field counts the unit id as well as the PDU, hence the extra 1: a read
    // request carries 6 here.
    PutU16BE(f + MB_ADU_LENGTH, static_cast<uint16_t>(pduBytes + 1));
    f[MB_ADU_UNIT_ID] = unitId;
    f[MB_ADU_FUNCTION] = function;
    PutU16BE(f + MB_ADU_ADDRESS, start);
    // The same two bytes hold the quantity of a read or a multiple write and the value of a single
    // write, so one parameter serves both.
    PutU16BE(f + MB_ADU_QUANTITY, count);
    // The byte count is a single byte, so count must stay at 127 or below; 128 registers would
    // need 256, which wraps to 0.
    if (function == MB_FUNC_WRITE_MULTIPLE_REGISTERS) f[MB_ADU_BYTE_COUNT] = static_cast<uint8_t>(2 * count);
    return request;
}

// Every row of the kind's table is found at its own start register.
bool RowsFindThemselves(MbRequestKind kind, int rows, const char* label)
{
    // The flag only ever goes from true to false and the loop runs on, so one call prints every
    // row that fails.
    bool found = true;
    for (int i = 0; i < rows; ++i) {
        const ModbusRegisterTableRow* row = GetModBusTableRowByIndex(i, kind);
        // A missing row takes index -1, which can equal no i, so it is reported as a failure
        // without the null pointer being read.
        const int index = row != nullptr ? fnGetModBusTableIndex(row->StartAddress, kind) : -1;
        if (index != i) {
            std::printf("%s, expected idx %d, got %d\n", label, i, index);
            found = false;
        }
    }
    return found;
}

// ---- Pools -------------------------------------------------------------------

struct PoolOps {
    // Heading printed before the run and repeated in the message when the pool cannot be created.
    const char* title;
    // Takes the number of items and returns 0 on success.
    int (*create)(uint32_t n);
    void (*destroy)();
    // Gives one item, or null once the pool has none left; the pool test counts on that null.
    void* (*reserve)();
    // Takes the address of the caller's pointer, not the pointer itself, so that it can set it to
    // null along with the release.
    void (*free)(void** item);
};

// Lets RunPoolTest drive the Modbus request pool; the order of the entries must match the order of
// the PoolOps members.
constexpr PoolOps kModbusRequestPoolOps{"TEST MODBUS REQUEST POOL", PoolMgrCreateMbRequestPool,
                                        PoolMgrDestroyMbRequestPool, PoolMgrReserveMbRequestItem,
                                        PoolMgrFreeMbRequestItem};
constexpr PoolOps kWiHartRequestPoolOps{"TEST HART REQUEST POOL", PoolMgrCreateWiHartRequestPool,
                                        PoolMgrDestroyWiHartRequestPool, PoolMgrReserveWiHartRequestItem,
                                        PoolMgrFreeWiHartRequestItem};

// Must be even: freeing every second place of 20 returns 10 items, the n / 2 that the third check
// expects. With an odd size the rounding would make the two differ.
constexpr int kTestPoolSize = 20;

// Overwrites each place it visits, so a place in the range must not hold a live item, or the only
// pointer to it is lost. A failed reservation leaves null in its place, and only the successes are
// counted.
int ReserveInto(const PoolOps& ops, void** places, int from, int to, int step)
{
    int reserved = 0;
    for (int i = from; i < to; i += step) {
        places[i] = ops.reserve();
        if (places[i] != nullptr) ++reserved;
    }
    return reserved;
}

// Frees places[i] for i = from, from + step ... while i lies in [low, high);
// every freed pointer must become none.
bool FreePlaces(const PoolOps& ops, void** places, int from, int low, int high, int step, int check)
{
    // Works for steps in both directions, since each round tests both bounds. From 18 with step -2
    // it visits 18, 16 and so on to 0 and stops at -2, which is why the index has to be signed.
    bool cleared = true;
    for (int i = from; i >= low && i < high; i += step) {
        // Called even when the place already holds null, which the pool test relies on when it
        // sweeps over places it has freed before.
        ops.free(&places[i]);
        if (places[i] != nullptr) {
            std::printf("%d. free request did not clear user pointer for index %d\n", check, i);
            cleared = false;
        }
    }
    return cleared;
}

// Drains, half empties, refills and drains the pool again, comparing the number of items handed
// out at each stage. A failed check lowers the result but does not end the run, so the pool is
// still destroyed at the end.
int RunPoolTest(const PoolOps& ops)
{
    constexpr int n = kTestPoolSize;
    std::printf("\n%s\n", ops.title);
    if (ops.create(n) != 0) {
        std::printf("%s: the pool could not be created\n", ops.title);
        return 0;
    }
    // Two places more than the pool has items, so the last two reservations must fail; this checks
    // the upper limit as well as the supply.
    void* places[n + 2] = {};
    int result = 1;
    // 22 attempts on a pool of 20: places 0 to 19 should be filled and places 20 and 21 should be
    // null.
    int got = ReserveInto(ops, places, 0, n + 2, 1);
    if (got != n) {
        std::printf("1. expected %d reservations, got %d\n", n, got);
        result = 0;
    }
    // Frees the even places 0 to 18, ten items, and leaves the odd places reserved, so the free
    // items are scattered rather than in one run.
    if (!FreePlaces(ops, places, 0, 0, n, 2, 2)) result = 0;
    // Tries the even places 0 to 20, eleven attempts for ten free items, so exactly one should
    // come back null.
    got = ReserveInto(ops, places, 0, n + 1, 2);
    if (got != n / 2) {
        std::printf("3. expected %d reservations, got %d\n", n / 2, got);
        result = 0;
    }
    // Returns the even places again, from 18 down to 0, so that the release order differs from the
    // reservation order.
    if (!FreePlaces(ops, places, n - 2, 0, n, -2, 4)) result = 0;
    // Sweeps all 22 places to return the odd ones. The even places are null by now, so this also
    // passes null pointers to free; its return value is not used.
    FreePlaces(ops, places, 0, 0, n + 2, 1, 4);
    // With everything returned, the full 20 must be available again; a smaller number means an
    // item was lost on the way.
    got = ReserveInto(ops, places, 0, n + 2, 1);
    if (got != n) {
        std::printf("5. expected %d reservations, got %d\n", n, got);
        result = 0;
    }
    // Frees only the first ten, so the pool is destroyed while ten items are still reserved.
    FreePlaces(ops, places, 0, 0, n / 2, 1, 4);
    ops.destroy();
    return result;
}

// ---- Tx stack ------------------------------------------------------------------

constexpr int kTxStackTestItems = 4;

// The mote id of a request's MAC, 0 for a MAC the database does not know.
int MoteIdOfMac(const char* mac)
{
    int fileIdx = -1;
    DeviceDefinitionRecord def{};
    if (GetFileIndexByMac(mac, &fileIdx) != 0 || ReadDeviceDefinition(fileIdx, &def) != 0) return 0;
    return static_cast<int>(def.nMoteId);
}

// Prints how strongly the key matches what is on the stack. It checks no expected value; the
// number is there to be read in the output.
void PrintSendAction(const TxStackItem& key)
{
    std::printf("\n Send Action Type = %d \n", static_cast<int>(TxStackMatchLevel(&key)));
}

// Prints only when the push returns 1, so a missing line in the output shows an entry that was not
// taken.
void PushOnStack(const TxStackItem& entry)
{
    if (TxStackPush(&entry) == 1)
        std::printf("*** Item on STACK %llu Mote id %d Hart Cmd %d ***\n",
                    static_cast<unsigned long long>(entry.pushTimeMs), MoteIdOfMac(entry.macAddress),
                    static_cast<int>(entry.hartCmd));
}

}  // namespace

// ---- Text and bytes ----------------------------------------------------------

void UNIT_TEST_fnChar2Hex()
{
    // Each digit stands at the index equal to its value, so the position serves as the expected
    // result. Only lower-case letters are covered.
    constexpr const char* kDigits = "0123456789abcdef";
    uint32_t result = 1;
    for (uint8_t i = 0; i < 16; ++i)
        if (fnChar2Hex(kDigits[i]) != i) result = 0;
    RecordUnitTest("fnChar2Hex", result);
}

void UNIT_TEST_fnHex2Char()
{
    // The same digit string as in the fnChar2Hex test, read the other way: the index is the input
    // and the character the expected output.
    constexpr const char* kDigits = "0123456789abcdef";
    uint32_t result = 1;
    for (uint8_t i = 0; i < 16; ++i)
        if (fnHex2Char(i) != kDigits[i]) result = 0;
    RecordUnitTest("fnHex2Char", result);
}

void UNIT_TEST_fnStringtoHex()
{
    uint8_t two[2] = {};
    // Two digits make one byte with the first as the high half, so "abc1" must become AB C1. Only
    // this check decides the result; the canned answer below is just printed.
    uint32_t result = fnStringtoHex(two, "abc1", sizeof two) == 0 && two[0] == 0xAB && two[1] == 0xC1 ? 1 : 0;

    uint8_t bytes[kHartMessageDataSize] = {};
    const size_t n = ConvertCannedResponse(kCannedCmd3Response, bytes, sizeof bytes, kTestPrefix);
    // The prints read bytes 2 and 3, so at least four bytes must have been converted; a failed
    // conversion gives 0 and skips them.
    if (n > 3) {
        const uint16_t command = GetU16BE(bytes + 2);
        std::printf("\n HART COMMAND %x \n", command);
        // Puts the command together by hand, high byte first, so the output can be compared with
        // the GetU16BE value printed above it.
        std::printf("\n cast %x \n", static_cast<unsigned>(static_cast<uint16_t>(bytes[2] << 8 | bytes[3])));
        std::printf("\n 2 %x \n", bytes[2]);
        std::printf("\n 3 %x \n", bytes[3]);
    }
    RecordUnitTest("fnStringtoHex", result);
}

void UNIT_TEST_fnHextoString()
{
    constexpr const char* kDigits = "0123456789abcdef";
    uint8_t bytes[16];
    for (uint8_t i = 0; i < 16; ++i) bytes[i] = i;
    // Sixteen bytes need 32 digits plus the terminator.
    char text[33] = {};
    uint32_t result = fnHextoString(text, bytes, sizeof text, sizeof bytes) == 0 ? 1 : 0;
    // Byte i is below 16, so its high digit is '0' and its low digit is kDigits[i]: byte 10 must
    // appear as "0a" at positions 20 and 21.
    for (int i = 0; i < 16; ++i)
        if (text[2 * i] != '0' || text[2 * i + 1] != kDigits[i]) result = 0;
    RecordUnitTest("fnHextoString", result);
}

void UNIT_TEST_fnSwitchEndiannessOfData()
{
    uint32_t a = 0x87654321;
    uint16_t b = 0x4321;
    uint32_t c = 0xDEADBEEF;
    uint32_t d = 0x01234567;
    fnSwitchEndiannessOfData(&a, sizeof a, 1);
    fnSwitchEndiannessOfData(&b, sizeof b, 1);
    fnSwitchEndiannessOfData(&c, sizeof c, 1);
    // The last argument turns the swap on: with 0 the value must stay 0x01234567, while the three
    // calls with 1 reverse their bytes, as 0x4321 to 0x2143.
    fnSwitchEndiannessOfData(&d, sizeof d, 0);
    const uint32_t result = a == 0x21436587 && b == 0x2143 && c == 0xEFBEADDE && d == 0x01234567 ? 1 : 0;
    RecordUnitTest("UNIT_TEST_fnSwitchEndiannessOfData", result);
}

void UNIT_TEST_fnConvertDashMacToColon()
{
    char colon[kMacTextSize] = {};
    uint32_t result = fnConvertDashMacToColon("00-1B-1E-F9-81-02", colon) == 0 ? 1 : 0;
    // Scans the whole buffer, the zero bytes after the text included. The test asks for a zero
    // return and no dash left over; it does not compare the colons themselves.
    for (char ch : colon)
        if (ch == '-') result = 0;
    RecordUnitTest("UNIT_TEST_fnConvertDashMacToColon", result);
}

void UNIT_TEST_fnGetFormattedCurrentTime()
{
    // "HH:MM:SS" takes eight characters plus the terminator, which is exactly nine.
    char now[9] = {};
    fnGetFormattedCurrentTime(now, sizeof now, "%H:%M:%S");
    std::printf("UNIT_TEST_fnGetFormattedCurrentTime : The current time in (HH:MM) is : %s", now);
    RecordUnitTest("UNIT_TEST_fnGetFormattedCurrentTime", 1);
}

// ---- Logger ------------------------------------------------------------------

void UNIT_TEST_fnInitLogger()
{
    RecordUnitTest("fnInitLogger", fnInitLogger() == 0 ? 1 : 0);
}

// Sends one short byte block at each level from 0 to 3. No result is recorded, because the outcome
// is in the log file and has to be read there.
void UNIT_TEST_fnLogMsgData()
{
    struct Case {
        int level;
        const char* format;
        const char* word;
    };
    constexpr Case kCases[] = {
        {0, "*** fnLogMsgData TEST #1 *** The hex value of fnLog is: %s", "fnLog"},
        {1, "*** fnLogMsgData TEST #2 *** The hex value of aword is: %s", "aword"},
        {2, "*** fnLogMsgData TEST #3 *** The hex value of ABC123 is: %s", "ABC123"},
        {3, "*** fnLogMsgData TEST #4 *** The hex value of fnLog is: %s", "fnLog"},
    };
    for (const Case& c : kCases) {
        uint8_t bytes[6] = {};
        // Copies the word without its terminator and never more than six bytes: "fnLog" is
        // followed by one zero byte, while "ABC123" fills the array and has none. The block is
        // therefore passed on with its size, not as a string.
        std::memcpy(bytes, c.word, std::min(std::strlen(c.word), sizeof bytes));
        fnLogMsgData(c.level, c.format, bytes, sizeof bytes);
    }
    std::printf("Check log file for entries ");
    std::printf("UNIT TEST fnLogMsgData END ");
}

void UNIT_TEST_fnLog()
{
    const char* name = "Gateway";
    const int age = 7;
    for (int level = 0; level <= 3; ++level)
        fnLog(level, "UNIT TEST fnLog level %d: name %s age %d", level, name, age);
    fnLog(1, "UNIT TEST fnLog: function %s file %s line %d", __func__, __FILE__, __LINE__);
    // A line of 400 characters plus terminator, to see how the logger deals with long text. The
    // letters repeat every 26 places, so the point where a line was cut can be worked out from the
    // log.
    char text[401];
    for (size_t i = 0; i + 1 < sizeof text; ++i) text[i] = static_cast<char>('A' + i % 26);
    text[sizeof text - 1] = '\0';
    fnLog(1, "UNIT TEST fnLog long text: %s", text);
}

// ---- Device database -----------------------------------------------------------

void UNIT_TEST_periodic()
{
    ClearDeviceDatabase();
    HartMessage message{};
    const bool converted = ConvertCannedCmd0(&message);
    std::printf("\n sHartMessage.cmd %x \n", message.cmd);
    // The access point takes record 0 and the field device record 1; mote id and slave id are both
    // 2 for the device, so the lookups below meet at one record.
    WriteDeviceDefinition(0, MakeDefinition(kMacOne, 1, kAccessPointSlaveId, DEVICE_TYPE_ACCESS_POINT));
    WriteDeviceDefinition(1, MakeDefinition(kMacTwo, 2, 2, DEVICE_TYPE_WIHART));
    const bool first = MacMatches(kMacOne);
    const bool second = MacMatches(kMacTwo);
    if (converted) StoreAndParseCmd0(message, kMacTwo);

    uint8_t cmd0[kHartMessageDataSize] = {};
    // Asks by slave id 2 and command 0, so the answer stored by MAC above has to be reached
    // through a different key.
    GetHartCmdDataBySlaveId(1, 2, 0, cmd0, sizeof cmd0);
    std::printf("Dis be a test 0x%X\n", cmd0[0]);
    std::printf("Dis be anodah test %d\n", cmd0[3]);

    // The command 0 row of the read table turns the stored answer into registers.
    const ModbusRegisterTableRow* row = GetModBusTableRowByIndex(fnGetModBusTableIndex(0, MB_READ), MB_READ);
    if (row != nullptr) {
        // The count is taken from the row itself, so the request covers exactly this row's
        // registers.
        const ModbusRequest request = MakeModbusRequest(2, MB_FUNC_READ_HOLDING_REGISTER, 0, row->RegisterCount);
        uint8_t registers[kModbusRegisterAreaSize] = {};
        row->ConvertResponse(registers, cmd0, GetHartCmdDataLength(HART_IDX_CMD0000_RSP), &request);
    }

    QueueItem item;
    // The item is made without a MAC on purpose, so that the block below has to find it from the
    // slave id, as the sender must.
    QueueItemInit(&item, QUEUE_CLIENT_PERIODIC, 0, 2, QUEUE_STATUS_UNKNOWN, nullptr, nullptr, 0, nullptr);
    if (item.macAddress[0] == '\0') std::printf("\nMAC is null, pass");
    int fileIdx = -1;
    DeviceDefinitionRecord def{};
    // Follows slave id 2 to record 1, its mote id 2, and from there to the MAC; a break anywhere
    // in the chain gives the "CANNOT send" text.
    if (GetFileIndexBySlaveId(item.slaveId, &fileIdx) != 0 || ReadDeviceDefinition(fileIdx, &def) != 0 ||
        ReadMacByMoteId(def.nMoteId, item.macAddress, sizeof item.macAddress) != 0) {
        std::printf("WiHartTx No MoteId and no MAC address, CANNOT send request");
    } else if (item.macAddress[0] != '\0') {
        std::printf("\nMAC is not null, pass");
    }
    ClearDeviceDatabase();
    // Only the two MAC lookups decide the result; the conversion, the registers and the MAC search
    // show up in the printed text alone.
    RecordUnitTest("UNIT_TEST_periodic", first && second ? 1 : 0);
}

void UNIT_TEST_database_functions()
{
    ClearDeviceDatabase();
    // Index 2 with records 0 and 1 left empty, so the lookup has to return the real position and
    // cannot pass by returning the first record.
    constexpr int kRecord = 2;
    constexpr uint8_t kSlaveId = 2;
    WriteDeviceDefinition(kRecord, MakeDefinition(kMacTwo, 2, kSlaveId, DEVICE_TYPE_WIHART));
    int fileIdx = -1;
    const bool found = GetFileIndexByMac(kMacTwo, &fileIdx) == 0 && fileIdx == kRecord && MacMatches(kMacTwo);

    HartMessage message{};
    constexpr const char* kText = "UNIT TEST DATABASE RECORD";  // 25 characters
    message.cmd = 0;
    message.ByteCount = static_cast<uint8_t>(std::strlen(kText));
    std::memcpy(message.uHartResponseData, kText, message.ByteCount);
    WriteDeviceDataRecord(kRecord, HART_IDX_CMD0000_RSP, message, 1);

    // Has to follow the write at once: the answer counts as fresh only while its age is below the
    // stale timer.
    bool fresh = IsDeviceDataStale(kRecord, HART_IDX_CMD0000_RSP) == 0;
    if (!fresh) std::printf("Failed the first IsDeviceDataStale check");
    uint8_t back[kHartMessageDataSize] = {};
    ReadDeviceCmdData(kRecord, HART_IDX_CMD0000_RSP, back, sizeof back);
    // Waits the whole stale period, so the same check must now say stale. This makes the test as
    // long as the configured timer.
    UnitTestSleepMs(static_cast<uint32_t>(GetStaleDataTimerMs()));
    const bool stale = IsDeviceDataStale(kRecord, HART_IDX_CMD0000_RSP) == 1;
    if (!stale) std::printf("Failed the second IsDeviceDataStale check");
    IsDeviceDataStaleBySlaveId(kSlaveId, 0, STALE_CHECK_TIME_ONLY);
    RecordUnitTest("UNIT_TEST_database_functions", found && fresh && stale ? 1 : 0);
}

void UNIT_TEST_db_real_data()
{
    ClearDeviceDatabase();
    HartMessage message{};
    const bool converted = ConvertCannedCmd0(&message);
    // Here the answer is stored for the access point itself, in a database that holds no other
    // device.
    WriteDeviceDefinition(0, MakeDefinition(kMacOne, 1, kAccessPointSlaveId, DEVICE_TYPE_ACCESS_POINT));
    const bool matched = MacMatches(kMacOne);
    if (converted) StoreAndParseCmd0(message, kMacOne);
    ClearDeviceDatabase();
    RecordUnitTest("UNIT_TEST_db_real_data", matched ? 1 : 0);
}

void UNIT_TEST_DB_ReturnNextAvailableFileIndex()
{
    ClearDeviceDatabase();
    const int first = ReturnNextAvailableFileIndex();
    WriteDeviceDefinition(0, MakeDefinition(kMacOne, 1, kAccessPointSlaveId, DEVICE_TYPE_ACCESS_POINT));
    const int second = ReturnNextAvailableFileIndex();
    WriteDeviceDefinition(1, MakeDefinition(kMacTwo, 2, 1, DEVICE_TYPE_WIHART));
    // Leaves record 2 empty between 1 and 3. The next call must return this gap, 2, and not the
    // place after the last record, 4.
    WriteDeviceDefinition(3, MakeDefinition("00-1B-1E-00-00-00-00-03", 3, 3, DEVICE_TYPE_WIHART));
    const int third = ReturnNextAvailableFileIndex();
    ClearDeviceDatabase();
    RecordUnitTest("UNIT_TEST_DB_ReturnNextAvailableFileIndex", first == 0 && second == 1 && third == 2 ? 1 : 0);
}

void UNIT_TEST_DB_ReadAndWriteDeviceRecordByType()
{
    ClearDeviceDatabase();
    const DeviceDefinitionRecord def = MakeDefinition(kMacOne, 1, kAccessPointSlaveId, DEVICE_TYPE_ACCESS_POINT);
    DeviceStatusRecord status{};
    status.DisconnectedStatus = 0;
    DeviceStatisticsRecord statistics{};
    statistics.latency = 1000.0;
    WriteDeviceRecordByType(0, DB_RECORD_DEFINITION, kHartCmdIdxNone, def);
    WriteDeviceRecordByType(0, DB_RECORD_STATUS, kHartCmdIdxNone, status);
    WriteDeviceRecordByType(0, DB_RECORD_STATISTICS, kHartCmdIdxNone, statistics);

    DeviceDefinitionRecord defBack{};
    DeviceStatusRecord statusBack{};
    // Preset to the opposite of the stored 0, so a read that reports success without filling the
    // record is still caught.
    statusBack.DisconnectedStatus = 1;
    DeviceStatisticsRecord statisticsBack{};
    uint32_t result = 1;
    if (ReadDeviceRecordByType(0, DB_RECORD_DEFINITION, kHartCmdIdxNone, &defBack) != 0 ||
        std::strncmp(defBack.MACaddress, kMacOne, sizeof defBack.MACaddress) != 0) {
        std::printf("\nUNIT_TEST_DB_ReadAndWriteDeviceRecordByType - Device Definition Retrieval Failed");
        result = 0;
    } else if (ReadDeviceRecordByType(0, DB_RECORD_STATUS, kHartCmdIdxNone, &statusBack) != 0 ||
               statusBack.DisconnectedStatus != 0) {
        std::printf("\nUNIT_TEST_DB_ReadAndWriteDeviceRecordByType - Device Status Retrieval Failed");
        result = 0;
    } else if (ReadDeviceRecordByType(0, DB_RECORD_STATISTICS, kHartCmdIdxNone, &statisticsBack) != 0 ||
               statisticsBack.latency != 1000.0) {
        std::printf("\nUNIT_TEST_DB_ReadAndWriteDeviceRecordByType - Device Statistics Retrieval Failed");
        result = 0;
    }
    ClearDeviceDatabase();
    RecordUnitTest("UNIT_TEST_DB_ReadAndWriteDeviceRecordByType", result);
}

// ---- Pools and Tx stack ----------------------------------------------------------

int UnitTestModbusRequestPool() { return RunPoolTest(kModbusRequestPoolOps); }
int UnitTestWiHartRequestPool() { return RunPoolTest(kWiHartRequestPoolOps); }

void UNIT_TEST_Pool()
{
    // Both tests run before the results are combined, so a failure in the first pool does not hide
    // the output of the second.
    const int modbus = UnitTestModbusRequestPool();
    const int wiHart = UnitTestWiHartRequestPool();
    RecordUnitTest("UNIT_TEST_Pool", modbus == 1 && wiHart == 1 ? 1 : 0);
}

// Releases what a timed-out entry holds. TxStackCheckTimeouts receives it as a callback in the Tx
// stack test, so the request pool must still exist when it runs.
int UnitTestStackTimeoutCallback(TxStackItem* item)
{
    if (item == nullptr) return 0;
    std::printf("UNIT TEST STACK TIMEOUT CALLBACK for MoteId %d Hart Cmd Number %d\n", MoteIdOfMac(item->macAddress),
                static_cast<int>(item->hartCmd));
    PoolMgrFreeWiHartRequestItem(&item->wiHartData);
    PoolMgrFreeItemBySource(&item->clientItem, item->clientId);
    return 0;
}

void UNIT_TEST_TxStack()
{
    // Ten buffers for four entries, so the reservations below are not limited by the pool.
    if (PoolMgrCreateWiHartRequestPool(10) != 0) {
        std::printf("\nPool mgr create hart req failed");
        return;
    }
    std::printf("\nPool mgr create hart req pass");
    // Kept for the whole test: the entries are pushed and also serve later as the keys to match
    // against the stack.
    TxStackItem entries[kTxStackTestItems];
    for (int i = 0; i < kTxStackTestItems; ++i) {
        QueueItem item;
        // The four items share one MAC and differ in slave id, 0 to 3, so the match levels printed
        // below depend on the slave.
        QueueItemInit(&item, QUEUE_CLIENT_UNIT_TEST, 0, static_cast<uint32_t>(i), QUEUE_STATUS_UNKNOWN, nullptr,
                      PoolMgrReserveWiHartRequestItem(), 3, kMacOne);
        if (item.wiHartData != nullptr) std::printf("\nPool mgr reserve hart req pass for item %d\n", i);
        entries[i] = TxStackItemFromQueueItem(&item);
    }
    std::printf("\nAll queue items created pass");
    PushOnStack(entries[0]);
    PushOnStack(entries[1]);
    // The device has unsent requests out: the same request, another slave, another MAC.
    PrintSendAction(entries[0]);
    PrintSendAction(entries[2]);
    PrintSendAction(TxStackMakeKey(kMacTwo, 0, 3, 0));
    // Changes the stacked entry between two prints, so the level for entries[3] is taken with
    // entry 0 marked.
    TxStackMarkNoReset(&entries[0], 0);
    PrintSendAction(entries[3]);
    PushOnStack(entries[2]);
    PushOnStack(entries[3]);

    // This pass comes straight after the pushes and without a callback; the one after the sleep is
    // the pass meant to find expired entries.
    TxStackCheckTimeouts(nullptr);
    UnitTestSleepMs(static_cast<uint32_t>(kTxStackReliableTimeoutMs));
    TxStackCheckTimeouts(UnitTestStackTimeoutCallback);
    // Comes last because the timeout callback hands its buffers back to this pool.
    PoolMgrDestroyWiHartRequestPool();
}

// ---- HART and Modbus tables ------------------------------------------------------

void UNIT_TEST_GetHartTxCmdTableElement()
{
    uint32_t result = 1;
    for (int32_t i = 0; i < GetHartTxCmdTableSize(); ++i) {
        const HartTxCmdEntry* row = GetHartTxCmdTableElementByIndex(i);
        // Compares row addresses, not contents, so two rows with the same command number would
        // fail too: the search can return only one of them.
        const HartTxCmdEntry* found = row != nullptr ? GetHartTxCmdTableElement(row->nCommand) : nullptr;
        if (row == nullptr || found != row) {
            std::printf("incorrect hart row for cmd %d, expected 0x%p, got 0x%p\n", row != nullptr ? row->nCommand : -1,
                        static_cast<const void*>(row), static_cast<const void*>(found));
            result = 0;
        }
    }
    // The highest 16-bit command number must have no row, which shows that the search can also
    // come back empty.
    const HartTxCmdEntry* none = GetHartTxCmdTableElement(65535);
    if (none != nullptr) {
        std::printf("found hart row for out of range command %d, expected 0x00000000, got 0x%p\n", 65535,
                    static_cast<const void*>(none));
        result = 0;
    }
    RecordUnitTest("UNIT_TEST_GetHartTxCmdTableElement", result);
}

void UNIT_TEST_fnGetModBusTableIndex()
{
    uint32_t result = 1;
    if (!RowsFindThemselves(MB_WRITE, kModbusWriteTableRows, "MB_WRITE")) result = 0;
    if (!RowsFindThemselves(MB_READ, kModbusReadTableRows, "MB_READ")) result = 0;
    // A register far above the table must give -1 and not the nearest row.
    const int high = fnGetModBusTableIndex(28695, MB_READ);
    if (high != -1) {
        std::printf("MB_READ, expected -1 for out of range hi read, got %d\n", high);
        result = 0;
    }
    RecordUnitTest("UNIT_TEST_fnGetModBusTableIndex", result);
}

void UNIT_TEST_fnValidateModBusMessage()
{
    struct Case {
        MbRequestKind kind;
        uint8_t function;
        uint16_t start;
        uint16_t count;
        bool valid;
    };
    // Ranges are given as start and count, so 0 and 33 mean registers 0 to 32. For function code 6
    // the last number is the value written, not a count.
    constexpr Case kCases[] = {
        {MB_READ, MB_FUNC_READ_HOLDING_REGISTER, 0, 33, true},
        {MB_READ, MB_FUNC_READ_HOLDING_REGISTER, 24, 13, false},
        {MB_WRITE, MB_FUNC_WRITE_REGISTER, 155, 1, true},
        {MB_WRITE, MB_FUNC_WRITE_MULTIPLE_REGISTERS, 64, 9, true},
        {MB_WRITE, MB_FUNC_WRITE_MULTIPLE_REGISTERS, 119, 5, false},
    };
    uint32_t result = 1;
    for (const Case& c : kCases) {
        const ModbusRequest request = MakeModbusRequest(2, c.function, c.start, c.count);
        uint32_t error = 0;
        // A result of 0 or more means accepted, so the sign alone is compared with the expected
        // verdict; the error code is not looked at.
        if ((fnValidateModBusMessage(request, c.kind, &error) >= 0) != c.valid) result = 0;
    }
    RecordUnitTest("UNIT_TEST_fnValidateModBusMessage", result);
}

void UNIT_TEST_GetNumModBusTableRowsForRange()
{
    // Registers 0 to 32 span four rows and 8 to 26 two; the ranges starting at 5 and at 34 must be
    // refused with -1.
    const uint32_t result = GetNumModBusTableRowsForRange(0, 33) == 4 && GetNumModBusTableRowsForRange(8, 19) == 2 &&
                                    GetNumModBusTableRowsForRange(5, 5) == -1 &&
                                    GetNumModBusTableRowsForRange(34, 5) == -1
                                ? 1
                                : 0;
    RecordUnitTest("UNIT_TEST_fnValidateModBusMessage", result);
}

void UNIT_TEST_fnTestMultiHartReadProcessing()
{
    ClearDeviceDatabase();
    HartMessage message{};
    const int fileIdx = WriteNewDeviceRecordEntry(kTestDeviceMoteId, kMacTwo);
    // The slave id is assigned when the record is made, so it is read back for the request and not
    // assumed.
    const uint8_t slaveId = ReadSlaveIdByIndex(fileIdx);
    if (ConvertCannedCmd0(&message) && fileIdx >= 0)
        WriteDeviceDataRecord(fileIdx, HART_IDX_CMD0000_RSP, message, 1);

    // The normal reply of ModbusTx to a fresh read of 33 registers.
    ModbusRequest request = MakeModbusRequest(slaveId, MB_FUNC_READ_HOLDING_REGISTER, 0, 33);
    QueueItem item;
    // The status marks the data as fresh, which selects the normal reply. The request is a local
    // variable and no pool item, so it must not be freed through a pool.
    QueueItemInit(&item, QUEUE_CLIENT_UNIT_TEST, 0, slaveId, QUEUE_STATUS_DATA_FRESH, &request, nullptr, 0, nullptr);
    ModbusTxState state;
    uint8_t reply[kMbMaxAdu] = {};
    const size_t size = BuildModbusTxReply(item, state, reply);
    std::printf("\n Modbus reply of %zu bytes:", size);
    // Only the first size bytes belong to the reply. They are printed for reading and not
    // compared.
    for (size_t i = 0; i < size; ++i) std::printf(" %02x", reply[i]);
    std::printf("\n");
    ClearDeviceDatabase();
    RecordUnitTest("UNIT_TEST_fnTestMultiHartReadProcessing", 1);
}

// ---- Shared helpers of the folder -----------------------------------------------

size_t ConvertCannedResponse(const char* text, uint8_t* out, size_t size, const char* prefix)
{
    const size_t length = std::strlen(text);
    // Two digits per byte, rounded up: 12 digits give 6 bytes and 13 give 7.
    const size_t n = (length + 1) / 2;
    // The size is tested before converting so that out cannot overflow. Zero means failure to the
    // callers.
    if (n > size || fnStringtoHex(out, text, size) != 0) return 0;
    std::printf("\n%sLength = %d Hex Response Generated = \n", prefix, static_cast<int>(n));
    for (size_t i = 0; i < n; ++i) std::printf("%x ", out[i]);
    std::printf("\n%sEnd of Hex Response Data", prefix);
    return n;
}

bool CannedToHartMessage(const uint8_t* bytes, size_t n, HartMessage* message)
{
    // Two status bytes, two command bytes, the byte count and the response code come before the
    // data.
    constexpr size_t kHeader = 6;
    if (n < kHeader) return false;
    *message = HartMessage{};
    message->DeviceStatus = bytes[0];
    message->ExtendedStatus = bytes[1];
    message->cmd = GetU16BE(bytes + 2);
    message->ResponseCode = bytes[5];
    const size_t data = std::min<size_t>(n - kHeader, sizeof message->uHartResponseData);
    // The count on the wire includes the response code, so one is taken off: a count of 3 means 2
    // data bytes. A count of 0 stays 0 instead of wrapping, and a count larger than the text
    // supplies is cut to what is there.
    message->ByteCount = static_cast<uint8_t>(std::min<size_t>(bytes[4] > 0 ? bytes[4] - 1u : 0u, data));
    std::memcpy(message->uHartResponseData, bytes + kHeader, data);
    return true;
}

// Can be called repeatedly: a device is added only if its mote id is unknown. Returns the record
// index of the field device, not of the access point, or -1 if it cannot be found.
int MakeUnitTestDevices()
{
    if (IsMoteIdInDatabase(kTestAccessPointMoteId) == 0)
        WriteNewDeviceRecordEntry(kTestAccessPointMoteId, kTestAccessPointMac);
    if (IsMoteIdInDatabase(kTestDeviceMoteId) == 0) WriteNewDeviceRecordEntry(kTestDeviceMoteId, kTestDeviceMac);
    // Both devices get status 0 on every call, also when the records existed already.
    UpdateDeviceStatusByMoteId(kTestAccessPointMoteId, 0);
    UpdateDeviceStatusByMoteId(kTestDeviceMoteId, 0);
    int fileIdx = -1;
    return GetFileIndexByMoteId(kTestDeviceMoteId, &fileIdx) == 0 ? fileIdx : -1;
}
