// The fixed register tables of a field device: holding registers 0..396 laid
// out by HART command. A read row turns the stored HART answer of its command
// into registers; a write row turns written registers into the HART request
// data of its command. Both tables are sorted by start address.
#pragma once

#include <cstddef>
#include <cstdint>

#include "modbus/libKtoModBus/mb.h"

inline constexpr int kModbusReadTableRows = 31;
inline constexpr int kModbusWriteTableRows = 36;
inline constexpr int16_t kModbusDirectRow = -1;       // HartCommand of a row with no HART command
inline constexpr size_t kModbusRegisterAreaSize = 251;  // register area of one reply
inline constexpr uint16_t kModbusCmd9RowRegisters = 51;
inline constexpr int kModbusMaxCmd9Slots = 8;
inline constexpr uint16_t kModbusCmd9CodesRegister = 248;  // 1 to 8 registers written at once

// Writes the row's registers (2 x RegisterCount bytes, high byte first) into
// a zeroed area from the stored answer (length bytes; bytes past length read
// as 0). The two direct write rows use this slot for their write, called with
// no area and no data. MB_EX_NONE, or the exception that answers the request.
using MbConvertResponseFunc = MbException (*)(uint8_t* registers, const uint8_t* data, size_t length,
                                              const ModbusRequest* request);
// Writes the HART request data of the request's registers at the start of
// out (a zeroed WiHartRequest item). The bytes written.
using MbBuildRequestFunc = size_t (*)(const ModbusRequest& request, uint8_t* out);

struct ModbusRegisterTableRow {
    uint16_t StartAddress;
    uint8_t RegisterCount;
    MbRequestKind Direction;
    int16_t HartCommand;  // kModbusDirectRow for a direct row
    MbBuildRequestFunc BuildRequest;
    MbConvertResponseFunc ConvertResponse;
    int16_t HartCommandCopy;  // equals HartCommand; checked at start-up
};

// How a read row's command may be refreshed when its answer is stale.
enum class ModbusRefreshRule : uint8_t {
    REFRESH,        // a pure read: stale data is refreshed at medium priority
    ALWAYS_FRESH,   // the row shows a constant; never stale, nothing is sent
    NEVER_REFRESH,  // a command with side effects: stale data answers 0x01, nothing is sent
};
ModbusRefreshRule GetModbusRefreshRule(int32_t command);

// ---- Rows ------------------------------------------------------------------------

// The row of the index, or none when the index is outside the kind's table.
const ModbusRegisterTableRow* GetModBusTableRowByIndex(int index, MbRequestKind kind);
// Bisection on StartAddress: a read row matches when address lies inside it,
// a write row only at its start. The row index or -1.
int fnSearchModBusTable(const ModbusRegisterTableRow* table, int rows, uint16_t address, MbRequestKind kind);
int fnGetModBusTableIndex(uint16_t address, MbRequestKind kind);  // in the kind's table, or -1
// How many consecutive read rows from readRow on cover n registers counted
// from readRow's start, each starting where the previous ends; -1 when a gap
// or the end of the table comes first.
int GetNumModBusTableRowsForRange(int readRow, uint32_t n);
// start := bytes 8-9, count := bytes 10-11 (1 for function code 6 writes). 0, or -1 for another kind.
int GetModBusRequestRegisterRange(const ModbusRequest& request, MbRequestKind kind, uint16_t* start,
                                  uint16_t* count);
// Register i of a write request: function code 16 value i, function code 6 the value (i 0 only).
uint16_t GetModbusWriteRegister(const ModbusRequest& request, uint16_t i);

// ---- Start-up check --------------------------------------------------------------

// 1 when every row's command copy equals its command and no start address is
// greater than the next row's, else 0.
int IsModBusTableValid(const ModbusRegisterTableRow* table, int rows);
// Checks the write table, then the read table; when one is invalid, logs,
// sleeps 3000 ms and ends the process with exit status -1.
void fnValidateModBusTables();
// The same check over given tables (the start-up check runs it on the real ones).
void fnValidateModBusTablesOf(const ModbusRegisterTableRow* writeTable, int writeRows,
                              const ModbusRegisterTableRow* readTable, int readRows);

// ---- Direct writes ---------------------------------------------------------------

// Stores the written device-variable codes (1 to 8) as the unit's command 9 request.
MbException WriteCmd9DeviceVariableCodes(uint8_t* registers, const uint8_t* data, size_t length,
                                         const ModbusRequest* request);
// Selects the burst message whose command 105 answer registers 361-382 show.
MbException WriteBurstMessageSelection(uint8_t* registers, const uint8_t* data, size_t length,
                                       const ModbusRequest* request);
