// The network-ID and join-key migration of "NetIdAndJoinKey" against the
// stand-in manager. The manager's "finished" reports reach the pending-command
// table the way the notification thread hands them on; here a small watcher
// does that, so the sequence of manager calls is what is checked.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "tests/wihart/lnm_test_support.h"
#include "weblink/socket_cmd.h"
#include "wihart/lnm_client.h"
#include "wihart/manager_requests.h"

namespace {

using namespace lnmtest;
using namespace std::chrono_literals;

// Each test runs a whole migration against a simulated manager process and looks at the calls that
// process recorded since SetUp. The migration waits in the test's own thread for an exchange to be
// marked finished in the pending-command table, so a second thread has to do the marking. Without
// that thread only the time limit ends the wait, and a fake clock that advances on each reading
// brings the limit about without real delay.
constexpr const char* kAccessPointMac = "00-1B-1E-F9-00-00-00-01";
// Written in lower case while the manager's values are expected in capitals, so the test also
// covers the conversion.
constexpr const char* kNewKey = "a1b2c3d4e5f60718293a4b5c6d7e8f90";

std::atomic<uint64_t> g_clock{0};
std::atomic<uint64_t> g_step{0};
// Returns the time before the step is added. With step 0 time stands still and no limit is
// reached; with 100000 the readings are 0, 100000, 200000 and so on.
uint64_t FakeClock() { return g_clock.fetch_add(g_step.load()); }

// The command takes its values by position, the ID first and the key second. Text longer than a
// slot is cut by snprintf.
int Migrate(const std::string& id, const std::string& key)
{
    char values[2][kSocketCmdValueSize] = {};
    snprintf(values[0], sizeof values[0], "%s", id.c_str());
    snprintf(values[1], sizeof values[1], "%s", key.c_str());
    return ProcessNetIdAndJoinKeyCommand(values, 2);
}

class MigrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(StartManager(nmsim));
        ASSERT_EQ(InitLNMClient(), 0);
        ASSERT_EQ(InitializeDatabase(), 0);
        // The access point must be the first record written, because its index has to equal
        // kAccessPointFileIdx.
        ASSERT_EQ(WriteNewDeviceRecordEntry(1, kAccessPointMac), kAccessPointFileIdx);
        SetApMoteMac(kAccessPointMac);
        InitPendingCommandTable();
        SocketCmdTiming timing;
        timing.migrationPassMs = 5;
        timing.nowMs = FakeClock;
        g_clock = 0;
        g_step = 0;
        SetSocketCmdTiming(timing);
        // Taken last, so that calls made while connecting do not count as calls of the migration.
        before = Calls(nmsim).size();
    }
    void TearDown() override
    {
        // Needed even when a test stops early on a failed ASSERT, because destroying a std::thread
        // that is still joinable terminates the program. It also ends the watcher before the
        // database is shut down.
        StopFinisher();
        SetSocketCmdTiming({});
        ShutdownDatabase();
    }
    // Reports every started exchange finished, as the manager's sysCmdFinish would.
    void StartFinisher()
    {
        // Set before the thread starts, or the watcher could see false on its first look and end
        // at once.
        finishing = true;
        finisher = std::thread([this] {
            while (finishing) {
                for (int type : {PENDING_NETWORK_ID, PENDING_JOIN_KEY}) {
                    const PendingCommandEntry e = GetPendingCommandEntry(type);
                    // Skips slots with no exchange started and those that already have a status,
                    // so an exchange is reported finished once.
                    if (e.callbackId != kNoPendingCallbackId && e.status == 0) UpdatePendingCommandStatus(e.callbackId, type, 1);
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    void StopFinisher()
    {
        finishing = false;
        // The check makes a second call harmless; tests stop the watcher themselves and TearDown
        // does so again.
        if (finisher.joinable()) finisher.join();
    }
    std::vector<std::string> NewMethods() { return Methods(Calls(nmsim), before); }

    nmsimtest::NmsimProcess nmsim;
    size_t before = 0;
    std::atomic<bool> finishing{false};
    std::thread finisher;
};

TEST_F(MigrationTest, WithoutDevicesGoesStraightToTheNewCommonKeyAndResets)
{
    // Has to run before Migrate, which does not return until the exchange is reported or time runs
    // out.
    StartFinisher();
    EXPECT_EQ(Migrate("1229", kNewKey), 0);
    StopFinisher();
    const std::vector<std::string> methods = NewMethods();
    // ACL mode, the access point on the ACL, common mode, the new key; the ACL
    // entry deleted; the channel blacklist that every reset sends, the reset.
    const std::vector<std::string> expected = {"exchangeNetworkId", "setConfig", "setConfig", "setConfig", "setConfig",
                                               "deleteConfig", "setConfig", "reset"};
    // Other calls are left out, so the comparison covers only the order of the calls that change
    // or reset the network.
    std::vector<std::string> relevant;
    for (const std::string& m : methods)
        if (m == "exchangeNetworkId" || m == "setConfig" || m == "deleteConfig" || m == "reset") relevant.push_back(m);
    EXPECT_EQ(relevant, expected);
    EXPECT_EQ(ConfigValue("NETWORKID"), "1229");
    EXPECT_EQ(ConfigValue("NETWORKIDTYPE"), "dec");
    // The 32 digits are stored as four parts of eight, in order.
    EXPECT_EQ(ConfigValue("JOINKEY1"), "A1B2C3D4");
    EXPECT_EQ(ConfigValue("JOINKEY2"), "E5F60718");
    EXPECT_EQ(ConfigValue("JOINKEY3"), "293A4B5C");
    EXPECT_EQ(ConfigValue("JOINKEY4"), "6D7E8F90");
    EXPECT_EQ(GetPendingCommandEntry(PENDING_NETWORK_ID).currentNetworkId, 1229) << "the reset applied the pending ID";
    // The key reached the manager as its common key, and no log holds it.
    EXPECT_EQ(nmsim.Control("secret-equals commonJoinKey A1B2C3D4E5F60718293A4B5C6D7E8F90"), "OK yes");
    EXPECT_EQ(ReadFile(kProgramLog).find("a1b2c3d4e5f6"), std::string::npos);
    EXPECT_EQ(nmsim.Log().find("a1b2c3d4e5f6"), std::string::npos);
}

TEST_F(MigrationTest, ExchangeNeverReportedFinishedTimesOutWithNothingReverted)
{
    g_step = 100000;  // each look at the clock is 100 s later
    // Read before the migration, so the later comparison does not depend on the values the manager
    // starts with.
    const std::string idBefore = ConfigValue("NETWORKID");
    const std::string keyBefore = ConfigValue("JOINKEY1");
    EXPECT_EQ(Migrate("1229", kNewKey), -1);
    const std::vector<std::string> methods = NewMethods();
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "exchangeNetworkId"), 1);
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "reset"), 0);
    EXPECT_EQ(ConfigValue("NETWORKID"), idBefore);
    EXPECT_EQ(ConfigValue("JOINKEY1"), keyBefore);
    EXPECT_EQ(IsNetworkIdChangePending(), 1) << "the exchange stays pending for the next start";
}

TEST_F(MigrationTest, DeviceThatIsNeverOperationalIsRetriedUntilTheLimit)
{
    const int idx = WriteNewDeviceRecordEntry(7, "00-1B-1E-F9-00-00-77-77");
    ASSERT_GT(idx, 0);
    // Status 0 keeps this device from becoming operational. The ID exchange still finishes, but
    // the migration cannot go on to the reset and gives up once the clock, 60000 ms further at
    // each reading, passes the limit.
    ASSERT_EQ(SetDeviceConnectionStatus(idx, 0), 0);
    StartFinisher();
    g_step = 60000;
    EXPECT_EQ(Migrate("1229", kNewKey), -1);
    StopFinisher();
    const std::vector<std::string> methods = NewMethods();
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "reset"), 0);
    EXPECT_EQ(ConfigValue("NETWORKID"), "1229") << "the finished exchange was recorded";
}

// Each case has one bad value beside a good one. The last key keeps the length of 32 and ends in a
// character that is not a hex digit, so a length check alone would let it through.
TEST_F(MigrationTest, BadIdOrKeyIsRefusedBeforeAnyManagerCall)
{
    const struct {
        const char* id;
        std::string key;
    } cases[] = {{"70000", kNewKey}, {"0", kNewKey}, {"12a", kNewKey}, {"", kNewKey},
                 {"1229", std::string(kNewKey).substr(0, 31)}, {"1229", std::string(kNewKey) + "0"},
                 {"1229", std::string(kNewKey).substr(0, 31) + "<"}};
    for (const auto& c : cases) EXPECT_EQ(Migrate(c.id, c.key), -1) << c.id << " " << c.key;
    // Checked once after the loop, so a manager call made by any of the cases fails the test.
    EXPECT_TRUE(NewMethods().empty());
}

}  // namespace
