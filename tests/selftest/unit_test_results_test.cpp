// The self-tests' result table and its printing, as a person reading a run
// sees them.
#include <gtest/gtest.h>

#include <string>

#include "config/gateway_config.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "selftest/unit_tests.h"

namespace {

// Starts with two newlines and ends with none, so whatever follows a rule must bring its own
// newline, as "\nResults:" and each row do.
const std::string kRule = "\n\n****************************************************************";

// The result table outlives a single test, so it is cleared on both sides: rows left by earlier
// code cannot shift the numbering here, and none leak into later tests.
class UnitTestResultsTest : public ::testing::Test {
protected:
    void SetUp() override { ClearUnitTestResults(); }
    void TearDown() override { ClearUnitTestResults(); }

    // Takes a plain function pointer, so it suits only printers without arguments;
    // PrintUnitTestResult needs three and is captured by hand.
    static std::string Printed(void (*print)())
    {
        testing::internal::CaptureStdout();
        print();
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(UnitTestResultsTest, ResultLinesNameExpectedAndActual)
{
    testing::internal::CaptureStdout();
    // The expected result comes before the actual one: 1, 0 prints as expected PASS, actual FAIL.
    PrintUnitTestResult("fnChar2Hex", 1, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\n UNIT TEST fnChar2Hex (0 - FAIL, 1 - PASS)\n"
              "\n UNIT TEST fnChar2Hex | Expected result: PASS | Actual Result: FAIL\n");
}

TEST_F(UnitTestResultsTest, TableListsRowsInRecordingOrder)
{
    RecordUnitTestResult("fnHex2Char", 1);
    RecordUnitTestResult("UNIT_TEST_Pool", 0);
    EXPECT_EQ(Printed(PrintUnitTestResults), kRule + "\nResults:" + kRule +
                                                 "\nUNIT TEST #0 | Function: fnHex2Char | Result: PASS"
                                                 "\nUNIT TEST #1 | Function: UNIT_TEST_Pool | Result: FAIL" +
                                                 kRule);
}

TEST_F(UnitTestResultsTest, EmptyTablePrintsOnlyTheFrame)
{
    // With no rows, the closing rule directly follows the one under the heading, hence two in
    // succession.
    EXPECT_EQ(Printed(PrintUnitTestResults), kRule + "\nResults:" + kRule + kRule);
}

TEST_F(UnitTestResultsTest, NamesAreCutTo75Characters)
{
    // 90 characters exceed the limit, so the stored name must be the first kUnitTestNameLength of
    // them and still end in a NUL to compare equal.
    const std::string longName(90, 'n');
    RecordUnitTestResult(longName.c_str(), 1);
    UnitTestResult row{};
    ASSERT_EQ(GetUnitTestResultRow(0, &row), 0);
    EXPECT_EQ(std::string(row.name), longName.substr(0, kUnitTestNameLength));
}

TEST_F(UnitTestResultsTest, The201stResultIsNotStored)
{
    // Fills rows 0 to capacity - 1, so the next record is the first without room.
    for (int i = 0; i < kUnitTestResultCapacity; ++i) RecordUnitTestResult(("row" + std::to_string(i)).c_str(), 1);
    RecordUnitTestResult("one too many", 0);
    EXPECT_EQ(GetUnitTestResultCount(), kUnitTestResultCapacity);
    UnitTestResult row{};
    EXPECT_EQ(GetUnitTestResultRow(kUnitTestResultCapacity, &row), -1);

    const std::string printed = Printed(PrintUnitTestResults);
    // Row numbers start at 0, so #199 is the 200th and last row; this also pins the capacity to
    // 200.
    EXPECT_NE(printed.find("\nUNIT TEST #199 | Function: row199 | Result: PASS"), std::string::npos);
    EXPECT_EQ(printed.find("#200"), std::string::npos);
    EXPECT_EQ(printed.find("one too many"), std::string::npos);
}

TEST_F(UnitTestResultsTest, EveryRoutineIsFoundByItsName)
{
    // Without this check an empty list would skip the loop and pass unnoticed.
    ASSERT_GT(GetUnitTestCount(), 0);
    for (int i = 0; i < GetUnitTestCount(); ++i) {
        const UnitTestEntry* e = GetUnitTestByIndex(i);
        ASSERT_NE(e, nullptr);
        // Compares addresses, not names, so two entries sharing a routine name would fail here.
        EXPECT_EQ(FindUnitTest(e->routine), e) << e->routine;
    }
    EXPECT_EQ(FindUnitTest("UNIT_TEST_nothing"), nullptr);
    EXPECT_EQ(GetUnitTestByIndex(GetUnitTestCount()), nullptr);
}

// A run leaves the service as it found it: no test devices, and the
// configured stale-data time rather than a default.
TEST_F(UnitTestResultsTest, RunLeavesAnEmptyDatabaseAndTheConfiguredStaleTime)
{
    ASSERT_EQ(InitializeDatabase(), 0);
    // Puts a device in before the run, so the free index 0 expected afterwards covers existing
    // records too.
    ASSERT_GE(WriteNewDeviceRecordEntry(2, "00-1B-1E-26-0B-00-00-42"), 0);
    const uint64_t saved = GetStaleDataTimerMs();
    SetStaleDataTimerMs(45000);

    testing::internal::CaptureStdout();
    RunUnitTests();
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(GetStaleDataTimerMs(), 45000u);
    EXPECT_EQ(ReturnNextAvailableFileIndex(), 0);
    // The one selected test, the QoS reply parsers, has run and passed.
    EXPECT_NE(printed.find("\nUNIT TEST #0 | Function: UNIT_TEST_GetPathInfoFromXmlResponse | Result: PASS"),
              std::string::npos);
    // The fixture resets only the result table, so the timer and the database are put back here.
    SetStaleDataTimerMs(saved);
    ShutdownDatabase();
}

}  // namespace
