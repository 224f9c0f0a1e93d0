// The XML register mappings of unit id 254: the automatic mapping
// ("DefaultModbusMap.xml") and the custom one ("CustomModbusMap.xml", replaced
// by uploads of "NewModbusMap.xml"). A file is parsed once, checked and built
// into a staging table, then copied into its entry table in step with the
// "ModbusTx" thread. While a mapping with entries is current, unit 254 is
// served from it (register = PDU address + 40000); otherwise from the
// condensed map.
#pragma once

#include <cstddef>
#include <cstdint>

#include "modbus/libKtoModBus/mb.h"
#include "modbus/modbus_values.h"

enum ModbusMapType : int32_t {
    MB_MAP_NONE = -1,
    MB_MAP_AUTOMATIC = 0,  // DefaultModbusMap.xml into the automatic table
    MB_MAP_CUSTOM = 1,     // CustomModbusMap.xml into the custom table
    MB_MAP_NEW = 2,        // NewModbusMap.xml (an upload) into the custom table
};

inline constexpr int kModbusMappingGatewayFields = 6;
inline constexpr int kModbusMappingSlaveFields = 16;  // LongTag included
inline constexpr int kModbusMappingSlaves = 250;
inline constexpr int kModbusMappingEntries = kModbusMappingGatewayFields + kModbusMappingSlaves * kModbusMappingSlaveFields;
inline constexpr int kModbusMappingMaxTags = 249;
inline constexpr size_t kModbusMappingTagSize = 32;
inline constexpr uint16_t kModbusMappingFirstRegister = 40000;
inline constexpr uint16_t kModbusMappingLastRegister = 50000;
inline constexpr size_t kModbusMappingMaxFileBytes = 1024 * 1024;  // an upload larger than this is refused
inline constexpr uint32_t kModbusMappingUpdateWaitMs = 5000;       // for ModbusTx to pause its replies
static_assert(kModbusMappingEntries == 4006);
static_assert(sizeof(ModbusMappingEntry) * kModbusMappingEntries == 256384, "one entry table");

inline constexpr const char* kDefaultModbusMapFile = "//var//www//XML//DefaultModbusMap.xml";
inline constexpr const char* kCustomModbusMapFile = "//var//www//XML//CustomModbusMap.xml";
inline constexpr const char* kNewModbusMapFile = "//var//www//XML//NewModbusMap.xml";
inline constexpr const char* kAutoModbusMapFile = "//var//www//XML//AutoModbusMap.xml";

// ---- Life cycle (main) ------------------------------------------------------

// Both entry tables and the staging table, zeroed; every automatic-order slot
// free. 0, or -1 when memory is short.
int AllocModbusMappingTables();
void FreeModbusMappingTables();
// Start-up: loads the stored custom and default files into their tables and
// makes current the mapping that REGCONFIGMODE records. 0, or -1 when the
// recorded mapping could not be made current (unit 254 stays condensed).
int RestoreModbusMappingFromConfig();

// How long an update waits for ModbusTx to pause (kModbusMappingUpdateWaitMs by default).
void SetModbusMappingUpdateWaitMs(uint32_t ms);

// ---- The web interface's commands ("SocketCmd") -------------------------------
// One caller at a time: the "SocketCmd" thread, or the start-up before it runs.

// Checks the type's file and loads it into its table; for MB_MAP_NEW the
// upload then replaces the custom file. 0, or -1 with tables and files unchanged.
int ProcessNewModbusXmlMappingFile(ModbusMapType type);
// Makes the automatic (0) or custom (1) mapping current and records
// REGCONFIGMODE. -1 when it already is current, the type is another, or
// ModbusTx did not pause within kModbusMappingUpdateWaitMs.
int SetModbusMapping(ModbusMapType type);
// Rebuild of the automatic table from its file; runs only on request, and
// nothing requests it. 0 done, -1 not run or failed.
int RebuildAutoModbusMapping(uint32_t notify);

// ---- Checks, callable without the tables (tests, fuzzer) -----------------------

// Checks a mapping document held in memory (size bytes) as a file of type;
// *entries := the number of register fields. 0 valid, -1 refused.
int ValidateModbusXmlMappingBuffer(const char* buffer, size_t size, ModbusMapType type, uint16_t* entries);
// The same for the type's file. 0 valid, -1 missing, too large or refused.
int ValidateModbusXmlMappingFile(ModbusMapType type, uint16_t* entries);
int GetGatewayFieldRegisterCount(const char* field);  // 0 for a name that is no gateway field
int GetSlaveFieldRegisterCount(const char* field);    // LongTag 0; -1 for no slave field

// ---- Queries ---------------------------------------------------------------

ModbusMapType GetModbusMappingType();
int IsSwitchingToAutoModbusMapping();
int IsModbusMappingLoaded();  // 1 while a current table has entries
int IsModbusMappingTypeActive(ModbusMapType type);
uint16_t GetModbusMappingEntryCount(ModbusMapType type);  // entries in the type's table
// A copy of the current entry that starts at register (or, for an 8-register
// entry, contains it). 0, or -1 when there is none.
int FindCurrentModbusMappingEntry(uint16_t reg, ModbusMappingEntry* out);
uint16_t GetModbusMappingEntryCommand(uint32_t index);  // CmdIdName of current entry index; 0 outside
// CONFIGURATION/REGCONFIGMODE of the current configuration file: 0, 1, or -1.
int ReadRegisterConfigMode();
void PrintCurrentModbusMapping();  // every current entry to standard output
// ModbusTx has taken the mapping-update pause item.
void SetModbusMappingProceedFlag(uint32_t flag);
uint32_t GetModbusMappingProceedFlag();

// ---- Unit 254 from the current mapping -------------------------------------------

// Maps a read onto whole entries of the current table: *count entries from
// index *first. 0, or the QueueStatus that answers the request
// (QUEUE_STATUS_ILLEGAL_DATA_ADDRESS or QUEUE_STATUS_ILLEGAL_DATA_VALUE).
uint32_t ValidateCustomMappingMessage(const ModbusRequest& request, MbRequestKind kind, uint32_t* count,
                                      uint32_t* first);
// ModbusRx: serves a unit-254 request from the current mapping, posting the
// outcome (fresh data with gatewayMapItem kGatewayMapXmlItem). 0 fresh, -1 otherwise.
int fnCustomModBusMessageHandler(int32_t socket, ModbusRequest* request, MbRequestKind kind);
// ModbusTx: count registers from PDU address start out of the current
// mapping. MB_EX_NONE or the exception that answers the request.
MbException ReadCustomMappingRegisters(uint16_t start, uint16_t count, uint8_t* registers);
inline constexpr uint32_t kGatewayMapXmlItem = 2;  // QueueItem.gatewayMapItem of a mapped reply
