// Runs built-in self-test routines, named on the command line, in a process
// of their own: the routines replace the service's pools, queues and tables,
// so they never run in a serving process. The process does what the
// service's start-up does for them (XML parser, logger, database, Tx stack),
// runs each routine and checks the result table: a routine that records must
// add exactly one PASS row under its recorded name, one that records nothing
// must add none. Exit 0 when every check held.
//
//   selftest_runner [--real-clock] [--stale-ms MS] ROUTINE...
//
// By default the database, the Tx stack and the routines' sleeps share one
// simulated clock, so the stale-data and Tx stack time-outs pass at once;
// --real-clock sleeps for real (with a short stale-data time).
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/gateway_config.h"
#include "core/log.h"
#include "core/os.h"
#include "core/xml.h"
#include "devicedb/devicedb.h"
#include "selftest/unit_tests.h"
#include "periodic/periodic.h"
#include "weblink/device_file.h"
#include "wihart/tx_stack.h"

namespace {

constexpr const char* kLogFile = "/usr/tolqlog/logtolq.0";

// Never 0: the Tx stack takes a push time of 0 for a free slot.
std::atomic<uint64_t> g_simulatedMs{1000000};

uint64_t SimulatedClock() { return g_simulatedMs.load(); }
void SimulatedSleep(uint32_t ms) { g_simulatedMs.fetch_add(ms); }

bool TxStackEmptied() { return TxStackIsEmpty() == 1; }

// The device file holds the test's two devices in records 1 and 2, each with
// the last long tag it was given.
bool DeviceFileHoldsTestDevices()
{
    std::ifstream in(kDeviceInfoFile, std::ios::binary);
    const UnitTestFileDevice devices[] = {kUnitTestFileDeviceOne, kUnitTestFileDeviceTwo};
    for (const UnitTestFileDevice& d : devices) {
        uint8_t bytes[kWbmRecordSize] = {};
        if (!in.read(reinterpret_cast<char*>(bytes), sizeof bytes)) return false;
        WbmDeviceRecord record{};
        DecodeWbmDeviceRecord(bytes, &record);
        if (std::strcmp(record.macAddress, d.mac) != 0 || std::strcmp(record.deviceLongTag, d.longTag) != 0)
            return false;
    }
    return true;
}

// An opened request file is always removed, whatever it named.
bool DeletionFileRemoved() { return access(kDevicesToDeleteFile, F_OK) != 0; }

// What a routine leaves behind that its result row does not show.
struct AfterCheck {
    const char* routine;
    const char* logText;  // must stand in the program log, or none
    bool (*holds)();      // must hold once the routine returned, or none
    const char* what;
};
constexpr AfterCheck kAfterChecks[] = {
    {"UNIT_TEST_fnLog", "UNIT TEST fnLog long text: ABCDEFGHIJKLMNOPQRSTUVWXYZABCD", nullptr, nullptr},
    {"UNIT_TEST_fnLog", "UNIT TEST fnLog level 3: name Gateway age 7", nullptr, nullptr},
    {"UNIT_TEST_fnLogMsgData", "The hex value of ABC123 is: 41 42 43 31 32 33", nullptr, nullptr},
    {"UNIT_TEST_TxStack", nullptr, TxStackEmptied, "every request timed out and was released"},
    {"UNIT_TEST_UpdateBinaryDeviceData", nullptr, DeviceFileHoldsTestDevices, "the device file holds both devices"},
    {"UNIT_TEST_RemoveDeletedDevicesFromDatabase", nullptr, DeletionFileRemoved, "the request file was removed"},
};

int g_failures = 0;

void Fail(const std::string& what)
{
    std::fprintf(stderr, "\nSELFTEST CHECK FAILED: %s\n", what.c_str());
    ++g_failures;
}

void CheckRows(const UnitTestEntry& test, int before)
{
    const int added = GetUnitTestResultCount() - before;
    if (test.recordedName == nullptr) {
        if (added != 0) Fail(std::string(test.routine) + " recorded a result it must not record");
        return;
    }
    if (added != 1) {
        Fail(std::string(test.routine) + " recorded " + std::to_string(added) + " rows, expected 1");
        return;
    }
    UnitTestResult row{};
    GetUnitTestResultRow(before, &row);
    if (std::strcmp(row.name, test.recordedName) != 0)
        Fail(std::string(test.routine) + " recorded under \"" + row.name + "\"");
    if (row.result != 1) Fail(std::string(test.routine) + " recorded FAIL");
}

std::string ReadLog()
{
    std::ifstream in(kLogFile);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char** argv)
{
    bool realClock = false;
    uint64_t staleMs = 0;
    std::vector<const UnitTestEntry*> tests;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--real-clock") == 0) {
            realClock = true;
        } else if (std::strcmp(argv[i], "--stale-ms") == 0 && i + 1 < argc) {
            staleMs = std::strtoull(argv[++i], nullptr, 10);
        } else if (const UnitTestEntry* test = FindUnitTest(argv[i]); test != nullptr) {
            tests.push_back(test);
        } else {
            std::fprintf(stderr, "unknown self-test routine %s\n", argv[i]);
            return 2;
        }
    }
    if (tests.empty()) {
        std::fprintf(stderr, "usage: selftest_runner [--real-clock] [--stale-ms MS] ROUTINE...\n");
        return 2;
    }

    if (!realClock) {
        SetDatabaseClock(SimulatedClock);
        SetTxStackClock(SimulatedClock);
        SetUnitTestSleep(SimulatedSleep);
    }
    if (staleMs != 0) SetStaleDataTimerMs(staleMs);
    InitXmlParser();
    if (fnInitLogger() != 0) Fail("the logger did not start");
    SetStaleDataTimeoutSource(GetStaleDataTimerMs);
    // The request files are read under the device-file semaphore, which the
    // web link creates at the service's start.
    if (InitializeDatabase() != 0 || TxStackCreate() != 0 || CreateDeviceFileSemaphore() != 0) {
        Fail("the database or the Tx stack could not be made");
        return 1;
    }

    for (const UnitTestEntry* test : tests) {
        const int before = GetUnitTestResultCount();
        test->run();
        std::fflush(stdout);
        CheckRows(*test, before);
        for (const AfterCheck& c : kAfterChecks)
            if (std::strcmp(c.routine, test->routine) == 0 && c.holds != nullptr && !c.holds())
                Fail(std::string(test->routine) + ": not so that " + c.what);
    }
    PrintUnitTestResults();
    std::printf("\n");

    RemoveDeviceFileSemaphore();
    TxStackDestroy();
    ShutdownDatabase();
    fnCloseLogger();  // flushes the log for the checks below
    const std::string log = ReadLog();
    for (const UnitTestEntry* test : tests)
        for (const AfterCheck& c : kAfterChecks)
            if (std::strcmp(c.routine, test->routine) == 0 && c.logText != nullptr &&
                log.find(c.logText) == std::string::npos)
                Fail(std::string(test->routine) + " did not log \"" + c.logText + "\"");
    CleanupXmlParser();
    return g_failures == 0 ? 0 : 1;
}
