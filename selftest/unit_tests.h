// The service's built-in self-tests: a result table, its printing, the
// runner and the test routines of the byte and text helpers, logger, pools,
// Tx stack, device database, HART codecs, Modbus tables, queues, XML helpers
// and the HART-IP tables.
//
// The routines replace live singletons (pools, the WiHart Tx queues, the
// HART-IP session and delayed-response tables), empty the device database and
// sleep for the stale-data and Tx stack time-outs, so nothing in the service
// calls them: they run in a process of their own (the test runner).
#pragma once

#include <cstddef>
#include <cstdint>

struct TxStackItem;

// ---- Result table ----------------------------------------------------------

inline constexpr size_t kUnitTestNameLength = 75;
inline constexpr int kUnitTestResultCapacity = 200;

struct UnitTestResult {
    char name[kUnitTestNameLength + 1];
    uint32_t result;  // 1 pass, 0 fail
};

// Stores name (cut to 75 characters) and result in the next row; nothing once
// all 200 rows are used.
void RecordUnitTestResult(const char* name, uint32_t result);
// "\n UNIT TEST <name> (0 - FAIL, 1 - PASS)\n" and the expected/actual line.
void PrintUnitTestResult(const char* name, uint32_t expected, uint32_t actual);
// The rule lines, "Results:" and one line per recorded row.
void PrintUnitTestResults();
// For the runner's checks: the rows recorded, and a copy of one (0 or -1).
int GetUnitTestResultCount();
int GetUnitTestResultRow(int row, UnitTestResult* out);
// Empties the table.
void ClearUnitTestResults();

// ---- Runner ----------------------------------------------------------------

// The selected tests, their results, then an empty device database and the
// stale-data timeout as it was before the run.
void RunUnitTests();

// Where the tests sleep for time-outs; none restores SleepMs. A runner with a
// simulated clock advances it here instead of waiting.
using UnitTestSleepFunc = void (*)(uint32_t ms);
void SetUnitTestSleep(UnitTestSleepFunc sleep);

// Every routine by name, with the name it records its result under (none for
// the routines that record nothing).
struct UnitTestEntry {
    const char* routine;
    void (*run)();
    const char* recordedName;
};
const UnitTestEntry* FindUnitTest(const char* routine);  // none when unknown
int GetUnitTestCount();
const UnitTestEntry* GetUnitTestByIndex(int index);      // none outside the table

// Time-out callback of the Tx stack test: frees the item's request buffer and
// its requester's buffer; 0.
int UnitTestStackTimeoutCallback(TxStackItem* item);

// ---- Core: text, logger, database, pools, Tx stack, tables ----------------

void UNIT_TEST_fnChar2Hex();
void UNIT_TEST_fnHex2Char();
void UNIT_TEST_fnStringtoHex();
void UNIT_TEST_fnHextoString();
void UNIT_TEST_fnInitLogger();
void UNIT_TEST_fnLogMsgData();
void UNIT_TEST_fnLog();
void UNIT_TEST_periodic();
void UNIT_TEST_TxStack();
void UNIT_TEST_database_functions();
void UNIT_TEST_db_real_data();
void UNIT_TEST_DB_ReturnNextAvailableFileIndex();
void UNIT_TEST_DB_ReadAndWriteDeviceRecordByType();
void UNIT_TEST_Pool();
int UnitTestModbusRequestPool();
int UnitTestWiHartRequestPool();
void UNIT_TEST_fnSwitchEndiannessOfData();
void UNIT_TEST_GetHartTxCmdTableElement();
void UNIT_TEST_fnGetModBusTableIndex();
void UNIT_TEST_fnValidateModBusMessage();
void UNIT_TEST_GetNumModBusTableRowsForRange();
void UNIT_TEST_fnTestMultiHartReadProcessing();
void UNIT_TEST_fnConvertDashMacToColon();
void UNIT_TEST_fnGetFormattedCurrentTime();

// ---- HART response decoding -------------------------------------------------

void UNIT_TEST_HART_cmd0();
void UNIT_TEST_HART_cmd1();
void UNIT_TEST_HART_cmd3();
void UNIT_TEST_HART_cmd7();
void UNIT_TEST_HART_cmd9();
void UNIT_TEST_HART_cmd13();
void UNIT_TEST_HART_cmd20();
void UNIT_TEST_HART_cmd74();
void UNIT_TEST_HART_cmd84();
void UNIT_TEST_HART_cmd84_BAD();
void UNIT_TEST_HART_cmd774();
void UNIT_TEST_HART_cmd778();
void UNIT_TEST_HART_cmd77data();
void UNIT_TEST_HART_cmd20in77();
void UNIT_TEST_HART_cmd105();
void UNIT_TEST_HART_cmd77();

// ---- Device file and request file -------------------------------------------

// The devices the device-file test leaves in the database and the file; the
// first record ends with the changed long tag of device one.
struct UnitTestFileDevice {
    uint32_t moteId;
    const char* mac;
    const char* longTag;  // the last one written
};
inline constexpr UnitTestFileDevice kUnitTestFileDeviceOne{2, "AA-BB-CC-DD-EE-FF-12-34", "SECOND_LONG_TAG_CHANGED"};
inline constexpr UnitTestFileDevice kUnitTestFileDeviceTwo{3, "BB-BB-BB-BB-BB-BB-BB-BB", "DEVICE_NUMBER_TWO"};

void UNIT_TEST_UpdateBinaryDeviceData();
void UNIT_TEST_RemoveDeletedDevicesFromDatabase();

// ---- Flags, queues, stale data, XML -----------------------------------------

void PrintMaskTestMismatch(uint32_t expected, uint32_t actual, int line);
void UNIT_TEST_CommonMasking();
void UNIT_TEST_WiHART_PriorityQ();
void UNIT_TEST_IsMultiHartReadStaleBySlaveId();
void UNIT_TEST_GetDataFromChildNodeByParent();
void UNIT_TEST_GetPathInfoFromXmlResponse();

// ---- HART-IP ----------------------------------------------------------------

void UNIT_TEST_HartIpSessions();
void UNIT_TEST_HartIpMessage();
void UNIT_TEST_ParseTokenPassingPdu();
void UNIT_TEST_ValidateTokenPassingPdu();
void UNIT_TEST_GetEmbeddedTokenPassingPdu();
void UNIT_TEST_HartIpDelayedResponses();
