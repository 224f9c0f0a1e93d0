// The result table, its printing, the runner and the table of routines.
#include "selftest/unit_tests.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "config/gateway_config.h"
#include "core/os.h"
#include "devicedb/devicedb.h"
#include "selftest/unit_tests_detail.h"

namespace {

// Rows 0 to count - 1 hold results in the order they were recorded; the rest are unused. There is
// no lock, so recording, reading and clearing belong on one thread at a time.
struct ResultTable {
    UnitTestResult rows[kUnitTestResultCapacity];
    uint16_t count;
};
ResultTable g_results{};

// Null selects the real SleepMs.
std::atomic<UnitTestSleepFunc> g_sleep{nullptr};

// Only the exact value 1 passes. A routine that returns some other non-zero value, such as 2, is
// shown as FAIL.
const char* PassFail(uint32_t result) { return result == 1 ? "PASS" : "FAIL"; }

constexpr const char* kRuleLine = "\n\n****************************************************************";

// The # operator turns the routine's identifier into its lookup name, so the name and the function
// pointer in a row cannot drift apart. The recorded name is given separately because it can differ
// or be absent.
#define UNIT_TEST_ROW(routine, recorded) UnitTestEntry{#routine, routine, recorded}

// The order here is the index order of GetUnitTestByIndex, and a routine without a row cannot be
// found by name or index. A null recorded name marks a routine for which no result row is to be
// expected. Recorded names are not unique, so a result row cannot always be traced back to one
// routine.
constexpr UnitTestEntry kUnitTests[] = {
    UNIT_TEST_ROW(UNIT_TEST_fnChar2Hex, "fnChar2Hex"),
    UNIT_TEST_ROW(UNIT_TEST_fnHex2Char, "fnHex2Char"),
    UNIT_TEST_ROW(UNIT_TEST_fnStringtoHex, "fnStringtoHex"),
    UNIT_TEST_ROW(UNIT_TEST_fnHextoString, "fnHextoString"),
    UNIT_TEST_ROW(UNIT_TEST_fnInitLogger, "fnInitLogger"),
    UNIT_TEST_ROW(UNIT_TEST_fnLogMsgData, nullptr),
    UNIT_TEST_ROW(UNIT_TEST_fnLog, nullptr),
    UNIT_TEST_ROW(UNIT_TEST_periodic, "UNIT_TEST_periodic"),
    UNIT_TEST_ROW(UNIT_TEST_TxStack, nullptr),
    UNIT_TEST_ROW(UNIT_TEST_database_functions, "UNIT_TEST_database_functions"),
    UNIT_TEST_ROW(UNIT_TEST_db_real_data, "UNIT_TEST_db_real_data"),
    UNIT_TEST_ROW(UNIT_TEST_DB_ReturnNextAvailableFileIndex, "UNIT_TEST_DB_ReturnNextAvailableFileIndex"),
    UNIT_TEST_ROW(UNIT_TEST_DB_ReadAndWriteDeviceRecordByType, "UNIT_TEST_DB_ReadAndWriteDeviceRecordByType"),
    UNIT_TEST_ROW(UNIT_TEST_Pool, "UNIT_TEST_Pool"),
    UNIT_TEST_ROW(UNIT_TEST_fnSwitchEndiannessOfData, "UNIT_TEST_fnSwitchEndiannessOfData"),
    UNIT_TEST_ROW(UNIT_TEST_GetHartTxCmdTableElement, "UNIT_TEST_GetHartTxCmdTableElement"),
    UNIT_TEST_ROW(UNIT_TEST_fnGetModBusTableIndex, "UNIT_TEST_fnGetModBusTableIndex"),
    UNIT_TEST_ROW(UNIT_TEST_fnValidateModBusMessage, "UNIT_TEST_fnValidateModBusMessage"),
    // Recorded under the validation test's name, as the result lists have always shown it.
    UNIT_TEST_ROW(UNIT_TEST_GetNumModBusTableRowsForRange, "UNIT_TEST_fnValidateModBusMessage"),
    UNIT_TEST_ROW(UNIT_TEST_fnTestMultiHartReadProcessing, "UNIT_TEST_fnTestMultiHartReadProcessing"),
    UNIT_TEST_ROW(UNIT_TEST_fnConvertDashMacToColon, "UNIT_TEST_fnConvertDashMacToColon"),
    UNIT_TEST_ROW(UNIT_TEST_fnGetFormattedCurrentTime, "UNIT_TEST_fnGetFormattedCurrentTime"),

    UNIT_TEST_ROW(UNIT_TEST_HART_cmd0, "UNIT_TEST_HART_cmd0"),
    UNIT_TEST_ROW(UNIT_TEST_HART_cmd1, "UNIT_TEST_HART_cmd1"),
    UNIT_TEST_ROW(UNIT_TEST_HART_cmd3, "UNIT_TEST_HART_cmd3"),
    UNIT_TEST_ROW(UNIT_TEST_HART_cmd7, "UNIT_TEST_HART_cmd7"),
    UNIT_TEST_ROW(UNIT_TEST_HART_cmd9, "UNIT_TEST_HART_cmd9"),
    UNIT_TEST_ROW(UNIT_TEST_HART_cmd13, "UNIT_TEST_HART_cmd13"),
    UNIT_TEST_ROW(UNIT_TEST_HART_cmd20, "UNIT_TEST_HART_cmd20"),
    UNIT_TEST_ROW(UNIT_TEST_HART_cmd74, "UNIT_TEST_HART_cmd74"),
    UNIT_TEST_ROW(UNIT_TEST_HART_cmd84, "UNIT_TEST_HART_cmd84"),
    UNIT_TEST_ROW(UNIT_TEST_HART_cmd84_BAD, "UNIT_TEST_HART_cmd84_BAD"),
    UNIT_TEST_ROW(UNIT_TEST_HART_cmd774, "UNIT_TEST_HART_cmd774"),
    UNIT_TEST_ROW(UNIT_TEST_HART_cmd778, "UNIT_TEST_HART_cmd778"),
    UNIT_TEST_ROW(UNIT_TEST_HART_cmd77data, "UNIT_TEST_HART_cmd77data"),
    UNIT_TEST_ROW(UNIT_TEST_HART_cmd20in77, "UNIT_TEST_HART_cmd20in77"),
    UNIT_TEST_ROW(UNIT_TEST_HART_cmd105, "UNIT_TEST_HART_cmd105"),
    UNIT_TEST_ROW(UNIT_TEST_HART_cmd77, "UNIT_TEST_HART_cmd77"),
    UNIT_TEST_ROW(UNIT_TEST_UpdateBinaryDeviceData, "UNIT_TEST_UpdateBinaryDeviceData"),

    UNIT_TEST_ROW(UNIT_TEST_CommonMasking, "UNIT_TEST_CommonMasking"),
    UNIT_TEST_ROW(UNIT_TEST_WiHART_PriorityQ, "UNIT_TEST_WiHART_PriorityQ"),
    UNIT_TEST_ROW(UNIT_TEST_IsMultiHartReadStaleBySlaveId, "UNIT_TEST_IsMultiHartReadStaleBySlaveId"),
    UNIT_TEST_ROW(UNIT_TEST_RemoveDeletedDevicesFromDatabase, nullptr),
    UNIT_TEST_ROW(UNIT_TEST_GetDataFromChildNodeByParent, "UNIT_TEST_GetDataFromChildNodeByParent"),
    UNIT_TEST_ROW(UNIT_TEST_GetPathInfoFromXmlResponse, "UNIT_TEST_GetPathInfoFromXmlResponse"),

    UNIT_TEST_ROW(UNIT_TEST_HartIpSessions, "UNIT_TEST_HartIpSessions"),
    UNIT_TEST_ROW(UNIT_TEST_HartIpMessage, "UNIT_TEST_HartIpMessage"),
    UNIT_TEST_ROW(UNIT_TEST_ParseTokenPassingPdu, "UNIT_TEST_ParseTokenPassingPdu"),
    UNIT_TEST_ROW(UNIT_TEST_ValidateTokenPassingPdu, "UNIT_TEST_ValidateTokenPassingPdu"),
    UNIT_TEST_ROW(UNIT_TEST_GetEmbeddedTokenPassingPdu, "UNIT_TEST_GetEmbeddedTokenPassingPdu"),
    UNIT_TEST_ROW(UNIT_TEST_HartIpDelayedResponses, "UNIT_TEST_HartIpDelayedResponses"),
};

#undef UNIT_TEST_ROW

}  // namespace

// Appends without looking for an earlier row of the same name, so a routine run twice leaves two
// rows.
void RecordUnitTestResult(const char* name, uint32_t result)
{
    // Results beyond the capacity are dropped without a message, and the rows already stored stay
    // intact.
    if (g_results.count >= kUnitTestResultCapacity) return;
    UnitTestResult& row = g_results.rows[g_results.count];
    // snprintf cuts a long name to fit and still terminates it: 80 characters become the first 75
    // and a null. A null name is stored as empty text.
    std::snprintf(row.name, sizeof row.name, "%s", name != nullptr ? name : "");
    row.result = result;
    ++g_results.count;
}

// Prints without recording, so it can be used apart from the table. The name goes straight to
// printf and must not be null, unlike in RecordUnitTestResult.
void PrintUnitTestResult(const char* name, uint32_t expected, uint32_t actual)
{
    std::printf("\n UNIT TEST %s (0 - FAIL, 1 - PASS)\n", name);
    std::printf("\n UNIT TEST %s | Expected result: %s | Actual Result: %s\n", name, PassFail(expected),
                PassFail(actual));
}

void PrintUnitTestResults()
{
    std::printf("%s", kRuleLine);
    std::printf("\nResults:");
    std::printf("%s", kRuleLine);
    // Rows are numbered from 0, matching the index GetUnitTestResultRow takes. With nothing
    // recorded, only the heading and the rule lines appear.
    for (int i = 0; i < g_results.count; ++i)
        std::printf("\nUNIT TEST #%d | Function: %s | Result: %s", i, g_results.rows[i].name,
                    PassFail(g_results.rows[i].result));
    std::printf("%s", kRuleLine);
    // Pushes the report out at once; stdout is usually block-buffered when redirected to a file or
    // pipe, and the text could otherwise appear late.
    std::fflush(stdout);
}

int GetUnitTestResultCount() { return g_results.count; }

// Gives out a copy, so the caller's row survives a later ClearUnitTestResults. On -1, out is
// unchanged.
int GetUnitTestResultRow(int row, UnitTestResult* out)
{
    if (out == nullptr || row < 0 || row >= g_results.count) return -1;
    *out = g_results.rows[row];
    return 0;
}

// Assigning a fresh value zeroes the names and results as well as the count, so no text of an
// earlier run remains.
void ClearUnitTestResults() { g_results = ResultTable{}; }

// Runs the routine named below, not the whole kUnitTests table. The result table is not emptied
// first, so rows recorded earlier are printed too; call ClearUnitTestResults before it for a
// report of this run alone.
void RunUnitTests()
{
    // The stale-data time is the configured one; the tests shorten it, the
    // service must get its own value back, not a default.
    const uint64_t staleDataTimerMs = GetStaleDataTimerMs();
    UNIT_TEST_GetPathInfoFromXmlResponse();
    PrintUnitTestResults();
    // Empties the device database, including devices that were there before the run, so it must
    // not be called where those are still needed.
    ClearDeviceDatabase();
    SetStaleDataTimerMs(staleDataTimerMs);
}

void SetUnitTestSleep(UnitTestSleepFunc sleep) { g_sleep.store(sleep); }

void UnitTestSleepMs(uint32_t ms)
{
    // Loaded once into a local, so the null test and the call use the same pointer even if
    // SetUnitTestSleep changes it in between.
    UnitTestSleepFunc sleep = g_sleep.load();
    if (sleep != nullptr) {
        sleep(ms);
    } else {
        SleepMs(ms);
    }
}

// The usual way for a routine to report: the expected value is fixed at 1, so a failure shows as
// expected PASS against actual FAIL. Printing does not depend on the table, so a result is still
// shown once the rows are used up.
void RecordUnitTest(const char* name, uint32_t result)
{
    PrintUnitTestResult(name, 1, result);
    RecordUnitTestResult(name, result);
}

// Matches the routine's identifier exactly, including case, and not its recorded name:
// "UNIT_TEST_fnChar2Hex" finds a row, "fnChar2Hex" does not. The pointer leads into the constant
// table, so it stays valid and is not to be freed.
const UnitTestEntry* FindUnitTest(const char* routine)
{
    if (routine == nullptr) return nullptr;
    for (const UnitTestEntry& e : kUnitTests)
        if (std::strcmp(e.routine, routine) == 0) return &e;
    return nullptr;
}

// Taken from the array itself, so adding or removing a row needs no change here or in the bounds
// check of GetUnitTestByIndex.
int GetUnitTestCount() { return static_cast<int>(std::size(kUnitTests)); }

const UnitTestEntry* GetUnitTestByIndex(int index)
{
    // Valid indexes run from 0 to the count minus 1, so a caller can step upwards from 0 until it
    // gets null.
    if (index < 0 || index >= GetUnitTestCount()) return nullptr;
    return &kUnitTests[index];
}
