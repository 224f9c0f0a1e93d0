// The condensed map of unit id 254: per slave id N (1..255) PV, SV, TV, QV,
// battery life and neighbour count at N x 10 .. N x 10 + 9, and four gateway
// counters at 9996..9999. Built once before the Modbus threads start, read
// without a lock afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

#include "modbus/libKtoModBus/mb.h"
#include "modbus/modbus_values.h"

inline constexpr int kCondensedMappingEntries = 1534;
inline constexpr uint16_t kCondensedFirstRegister = 10;
inline constexpr uint16_t kCondensedLastRegister = 9999;

// Fills the table; main calls it at start-up before anything else of the server.
void BuildCondensedModbusMapping();
// The entry starting at address (bisection), or none.
const ModbusMappingEntry* FindCondensedMappingEntry(uint16_t address);
// 1 with the number of whole, contiguous entries that start..start+count-1
// covers (10 <= start <= 9999, 1 <= count <= 125), else 0.
int ValidateCondensedMappingRequest(uint16_t start, uint16_t count, uint8_t* entries);
// Unit 254 on ModbusRx: validates, checks the covered devices and posts the
// outcome. 0 when the data are fresh and the reply is queued, else -1.
int fnCondensedModBusMessageHandler(int32_t socket, ModbusRequest* request);
// Unit 254 on ModbusTx: count registers from start into registers (2 x count
// bytes). MB_EX_NONE or the exception that answers the request.
MbException ReadCondensedRegisters(uint16_t start, uint16_t count, uint8_t* registers);
