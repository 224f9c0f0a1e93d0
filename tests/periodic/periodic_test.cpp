// The Periodic job table and cadence, the cache drop on an injected clock,
// and the consistency and latency passes against fake manager answers.
#include "periodic/periodic.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "tests/support/files.h"

namespace {

// Drives the periodic module with a counted job, a clock set by hand and manager calls answered
// from g_manager. The job tests check how periods turn into whole cycles and on which calls a job
// runs. The Consistency tests set the manager's answers, run a pass and look at the device records
// or at g_manager.calls, the number of queries it cost. Jobs, clock and manager calls stay in the
// module between tests, so a test clears or sets what it depends on.
int g_runs = 0;
void Job() { ++g_runs; }

struct RegistrationCase {
    uint32_t periodMs;
    uint32_t realMs;
};

class Registration : public ::testing::TestWithParam<RegistrationCase> {};

TEST_P(Registration, PeriodIsWholeCycles)
{
    ClearPeriodicFunctions();
    EXPECT_EQ(RegisterPeriodicFunction(GetParam().periodMs, Job), GetParam().realMs);
}

// A cycle is 922 ms and the period goes to the nearest whole number of cycles, at least one. 1382
// is just under one and a half cycles and becomes 922, 1383 is exactly one and a half and becomes
// 1844; 60000 is about 65.08 cycles, so 65 * 922 = 59930.
INSTANTIATE_TEST_SUITE_P(Table, Registration,
                         ::testing::Values(RegistrationCase{0, 922}, RegistrationCase{500, 922},
                                           RegistrationCase{921, 922}, RegistrationCase{1000, 922},
                                           RegistrationCase{1382, 922}, RegistrationCase{1383, 1844},
                                           RegistrationCase{2766, 2766}, RegistrationCase{60000, 59930}));

// 0 means refused and cannot be mistaken for a real period, as the shortest is one cycle. The null
// job takes no slot: the full number of registrations still fits after it. Clearing frees the
// slots again.
TEST(JobTable, TheEleventhRegistrationAndAMissingJobAreRefused)
{
    ClearPeriodicFunctions();
    EXPECT_EQ(RegisterPeriodicFunction(1000, nullptr), 0u);
    for (int i = 0; i < kMaxPeriodicJobs; ++i) EXPECT_EQ(RegisterPeriodicFunction(1000, Job), 922u);
    EXPECT_EQ(RegisterPeriodicFunction(1000, Job), 0u);
    EXPECT_EQ(GetPeriodicJobCount(), kMaxPeriodicJobs);
    ClearPeriodicFunctions();
    EXPECT_EQ(GetPeriodicJobCount(), 0);
    EXPECT_EQ(RegisterPeriodicFunction(1000, Job), 922u);
}

// A full period passes before the first run, so it comes at call 3 and not at call 1. The string
// collects the calls on which the counter moved.
TEST(JobTable, AThreeCycleJobRunsOnEveryThirdCall)
{
    ClearPeriodicFunctions();
    g_runs = 0;
    ASSERT_EQ(RegisterPeriodicFunction(3 * 922, Job), 2766u);
    std::string ran;
    for (int call = 1; call <= 9; ++call) {
        const int before = g_runs;
        RunPeriodicFunctions();
        if (g_runs != before) ran += std::to_string(call);
    }
    EXPECT_EQ(ran, "369");
}

uint64_t g_now = 0;
uint64_t FakeNow() { return g_now; }
int g_drops = 0;
int FakeDrop() { return ++g_drops, 0; }

TEST(DropCachesIfDue, EveryFourHoursOfTheClockFromItsOrigin)
{
    PeriodicManagerCalls calls{};
    calls.dropCaches = FakeDrop;
    SetPeriodicManagerCalls(calls);
    PeriodicTiming timing;
    timing.nowMs = FakeNow;
    SetPeriodicTiming(timing);
    // drops is the running total, so the order of the steps matters. The first call at 1000 must
    // not start the period: counted from there, the drop at exactly kDropCachesPeriodMs would
    // still be 1000 ms away.
    const struct {
        uint64_t now;
        int drops;
    } steps[] = {{1000, 0}, {kDropCachesPeriodMs - 1, 0}, {kDropCachesPeriodMs, 1}, {kDropCachesPeriodMs + 5000, 1},
                 {2 * kDropCachesPeriodMs - 1, 1}, {2 * kDropCachesPeriodMs + 10, 2}};
    for (const auto& s : steps) {
        g_now = s.now;
        DropCachesIfDue();
        EXPECT_EQ(g_drops, s.drops) << "at " << s.now;
    }
}

// The path is a parameter, so an ordinary file can take the place of the kernel's. On Linux a 3
// drops the page cache together with dentries and inodes. With the directory missing the file
// cannot be opened, which must come back as -1.
TEST(DropPageCache, WritesThreeIntoTheFile)
{
    const std::string path = "/tmp/drop_caches_test";
    testsupport::WriteFile(path, "");
    ASSERT_EQ(DropPageCache(path.c_str()), 0);
    EXPECT_EQ(testsupport::ReadFile(path), "3");
    EXPECT_EQ(DropPageCache("/tmp/no/such/dir/drop_caches"), -1);
}

// ---- Consistency and latencies --------------------------------------------------

constexpr const char* kApMac = "00-1B-1E-F9-00-00-00-01";
constexpr const char* kDeviceMac = "00-1B-1E-F9-00-00-00-02";

// The results start at -1, so a query that a test does not prepare fails.
struct FakeManager {
    int moteDataResult = -1;
    PeriodicMoteData moteData{};
    int stateResult = -1;
    uint8_t state = 0;
    int latencyResult = -1;
    uint32_t latency = 0;
    int calls = 0;
};
FakeManager g_manager;

class Consistency : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(InitializeDatabase(), 0);
        g_manager = FakeManager{};
        PeriodicManagerCalls hooks{};
        // The answer is copied out even when the result is a failure. Code that used the output
        // without looking at the result would then store it, such as the latency 99 further down.
        hooks.getAndUpdateMoteData = [](const char*, PeriodicMoteData* out, int) {
            ++g_manager.calls;
            *out = g_manager.moteData;
            return g_manager.moteDataResult;
        };
        hooks.getMoteState = [](const char*, uint8_t* state, int) {
            ++g_manager.calls;
            *state = g_manager.state;
            return g_manager.stateResult;
        };
        hooks.getMoteLatencyValue = [](const char*, uint32_t* ms, int) {
            ++g_manager.calls;
            *ms = g_manager.latency;
            return g_manager.latencyResult;
        };
        SetPeriodicManagerCalls(hooks);
        ASSERT_EQ(WriteNewDeviceRecordEntry(1, kApMac), 0);
    }
    void TearDown() override { ShutdownDatabase(); }
    // Takes 1 for connected, while SetDeviceConnectionStatus takes 0 for it, hence the swap.
    int AddDevice(uint32_t connected)
    {
        const int idx = WriteNewDeviceRecordEntry(2, kDeviceMac);
        EXPECT_GT(idx, 0);
        SetDeviceConnectionStatus(idx, connected == 1 ? 0 : 1);
        return idx;
    }
};

// The access point alone causes no query, not even for its own latency; that one is asked once a
// device is there.
TEST_F(Consistency, OnlyTheAccessPointMeansNoManagerQuery)
{
    CheckDeviceOperationalConsistency();
    UpdateDeviceLatencies();
    ProcessLiveDevices();
    EXPECT_EQ(g_manager.calls, 0);
}

struct ConsistencyCase {
    const char* name;
    uint32_t connected;
    int moteDataResult;
    uint8_t moteDataState;
    int stateResult;
    uint8_t state;
    int connectedAfter;
};

class ConsistencyTable : public Consistency, public ::testing::WithParamInterface<ConsistencyCase> {};

// A connected device is judged by the state in its mote data, and by the separate state query when
// the mote data cannot be had.
TEST_P(ConsistencyTable, TheDatabaseFollowsWhatTheManagerReports)
{
    const ConsistencyCase& c = GetParam();
    const int idx = AddDevice(c.connected);
    g_manager.moteDataResult = c.moteDataResult;
    g_manager.moteData = PeriodicMoteData{.numNeighbors = 3, .numJoins = 7, .allocatedPkPeriod = 4000,
                                          .enableRouting = 1, .state = c.moteDataState};
    g_manager.stateResult = c.stateResult;
    g_manager.state = c.state;
    CheckDeviceOperationalConsistency();
    EXPECT_EQ(IsDeviceConnected(idx), c.connectedAfter);
    DeviceDefinitionRecord def{};
    ASSERT_EQ(ReadDeviceDefinition(idx, &def), 0);
    // Only this case fills the record. The names differ on the way: the neighbour count 3 lands in
    // nNumOfParents and the routing flag in nRoutingStatus.
    if (c.connected == 1 && c.moteDataResult == 0) {
        EXPECT_EQ(def.nNumOfJoins, 7u);
        EXPECT_EQ(def.nNumOfParents, 3u);
        EXPECT_EQ(def.nAllocatedPacketPeriod, 4000u);
        EXPECT_EQ(def.nRoutingStatus, 1u);
    }
}

// State 5 is operational; 1 and 2 are not. The status changes only on an answer: with both queries
// failed a connected device stays connected, and a disconnected one stays so although the failed
// query put a 5 in the output.
INSTANTIATE_TEST_SUITE_P(
    Table, ConsistencyTable,
    ::testing::Values(ConsistencyCase{"ConnectedAndOperational", 1, 0, 5, -1, 0, 1},
                      ConsistencyCase{"ConnectedButNegotiating", 1, 0, 2, -1, 0, 0},
                      ConsistencyCase{"NoMoteDataStateNegotiating", 1, -1, 0, 0, 2, 0},
                      ConsistencyCase{"NoMoteDataStateOperational", 1, -1, 0, 0, 5, 1},
                      // A query that failed says nothing of the device.
                      ConsistencyCase{"BothQueriesFail", 1, -1, 0, -1, 0, 1},
                      ConsistencyCase{"DisconnectedButOperational", 0, -1, 0, 0, 5, 1},
                      ConsistencyCase{"DisconnectedAndLost", 0, -1, 0, 0, 1, 0},
                      ConsistencyCase{"DisconnectedQueryFails", 0, -1, 0, -1, 5, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Consistency, ANotOperationalDeviceTakesItsSubDevicesAlong)
{
    const int idx = AddDevice(1);
    const int sub = WriteNewSubDeviceRecordEntry(kDeviceMac, 1, 2);
    ASSERT_GT(sub, 0);
    // Connected first, so that the 0 at the end shows a change.
    SetDeviceConnectionStatus(sub, 0);
    g_manager.moteDataResult = 0;
    g_manager.moteData.state = 2;
    CheckDeviceOperationalConsistency();
    EXPECT_EQ(IsDeviceConnected(idx), 0);
    EXPECT_EQ(IsDeviceConnected(sub), 0);
}

TEST_F(Consistency, TheLatencyLandsInTheRecord)
{
    const int idx = AddDevice(1);
    g_manager.latencyResult = 0;
    g_manager.latency = 1234;
    UpdateDeviceLatencies();
    DeviceDefinitionRecord def{};
    ASSERT_EQ(ReadDeviceDefinition(idx, &def), 0);
    EXPECT_EQ(def.nLatency, 1234u);
    EXPECT_EQ(g_manager.calls, 2) << "the access point's and the device's";
    g_manager.latencyResult = -1;
    g_manager.latency = 99;
    UpdateDeviceLatencies();
    ASSERT_EQ(ReadDeviceDefinition(idx, &def), 0);
    EXPECT_EQ(def.nLatency, 1234u) << "a failed query leaves the record";
}

}  // namespace

namespace {

// The hot path at full load: per device one mote-data query and one latency
// query, plus the access point's latency, and nothing else.
TEST_F(Consistency, AFullDatabaseCostsTwoQueriesPerDevicePerCycle)
{
    char mac[kMacTextSize];
    for (int n = 2; n <= kDatabaseCapacity; ++n) {
        // n is split over two bytes to keep the MACs distinct above 255: 300 is 0x012C and ends in
        // 01-2C. Starting at 2 leaves the ending 00-01 to the access point.
        std::snprintf(mac, sizeof mac, "00-1B-1E-F9-00-00-%02X-%02X", n >> 8, n & 0xFF);
        const int idx = WriteNewDeviceRecordEntry(static_cast<uint32_t>(n), mac);
        ASSERT_GT(idx, 0);
        SetDeviceConnectionStatus(idx, 0);
    }
    ASSERT_EQ(ReturnNextAvailableFileIndex(), -1);
    // Good mote data makes the separate state query unnecessary; a failure here would add to the
    // count.
    g_manager.moteDataResult = 0;
    g_manager.moteData.state = 5;
    g_manager.latencyResult = 0;
    const auto start = std::chrono::steady_clock::now();
    PeriodicCycle();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(g_manager.calls, 2 * (kDatabaseCapacity - 1) + 1);
    // The time is printed and not checked, as it depends on the machine.
    std::printf("one cycle at %d devices without manager latency: %lld us\n", kDatabaseCapacity - 1,
                static_cast<long long>(us.count()));
}

}  // namespace
