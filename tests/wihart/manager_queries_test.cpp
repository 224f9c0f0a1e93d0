// The QoS queries against the stand-in manager: the document each sends, and
// the record it fills compared with the answer the stand-in logged for it.
#include "wihart/manager_queries.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/wihart/lnm_test_support.h"
#include "wihart/lnm_client.h"

namespace {

using namespace lnmtest;
using namespace std::chrono_literals;

// Each QoS query runs against a live simulated manager, and both ends are checked: the XML request
// it logged and the fields written to the caller's record. Every test starts from a fresh fixture
// with an initialised client and a network in which mote 5 is operational. Counters the simulator
// chooses are compared with text cut out of its logged answer, while topology, mote states and
// failures are checked against literal values. LastGetConfig returns the newest log entry, so it
// has to be read before a further query is sent.
constexpr int kClient = XMLRPC_CLIENT_QOS_DATA;

class ManagerQueries : public ::testing::Test {
protected:
    // The order is fixed: the manager must run before the client logs in, and the tests need mote
    // 5 in the network, because mote 2's neighbour count and mote 5's own route depend on it. A
    // failed ASSERT here makes gtest skip the test body.
    void SetUp() override
    {
        ASSERT_TRUE(StartManager(nmsim_, {"--devices", "4", "--sub-devices", "0", "--first-join-ms", "100",
                                          "--join-interval-ms", "50", "--burst-ms", "0", "--health-ms", "0"}));
        ASSERT_EQ(InitLNMClient(), 0);
        // Motes join in the manager's own time, so the list is polled; a query sent at once could
        // find fewer neighbours than the tests expect.
        ASSERT_TRUE(testsupport::WaitFor([&] {
            const std::string list = nmsim_.Control("list");
            return list.find(testsupport::MoteMac(5) + ":Operational") != std::string::npos;
        }));
    }

    // The last getConfig answer the stand-in logged, and its argument.
    Call LastGetConfig() const
    {
        // Other methods in the log are filtered out first. back() on an empty vector is undefined,
        // so with no getConfig logged a default Call with empty args is returned.
        const std::vector<Call> calls = CallsOf(nmsim_, "getConfig");
        return calls.empty() ? Call{} : calls.back();
    }

    static std::string Text(const std::string& answer, const std::string& element)
    {
        std::smatch m;
        const std::regex re("<" + element + ">([^<]*)</" + element + ">");
        return std::regex_search(answer, m, re) ? m[1].str() : std::string("<none>");
    }

    // Everything but the MAC is zero, so a field that a query leaves alone still reads 0.
    static std::unique_ptr<QoSDeviceData> Device(int moteId)
    {
        auto device = std::make_unique<QoSDeviceData>();
        std::memset(device.get(), 0, sizeof *device);
        CopyQoSMac(device->MacAddress, testsupport::MoteMac(moteId).c_str());
        return device;
    }

    nmsimtest::NmsimProcess nmsim_;
};

TEST_F(ManagerQueries, MoteDataIsTheManagersView)
{
    // Mote 2 has the access point as its parent and mote 5 as a child.
    auto device = Device(2);
    ASSERT_EQ(GetAndUpdateMoteData(device.get(), kClient), 0);
    const Call call = LastGetConfig();
    ASSERT_FALSE(call.args.empty());
    EXPECT_EQ(call.args.back(), "<config><Motes><Mote><macAddr>" + testsupport::MoteMac(2) + "</macAddr></Mote></Motes></config>");
    EXPECT_EQ(std::to_string(device->nNumJoins), Text(call.result, "numJoins"));
    EXPECT_EQ(std::to_string(device->nNumNeighbors), Text(call.result, "numNeighbors"));
    EXPECT_EQ(device->nNumNeighbors, 2u) << "parent and one operational child";
    EXPECT_EQ(std::to_string(device->nAllocatedPkPeriod), Text(call.result, "allocatedPkPeriod"));
    // Here 0 is a mote in the network and 1, below, one that is down. ParseMoteState uses other
    // codes, with 5 for Operational.
    EXPECT_EQ(device->nMoteState, 0u);
    EXPECT_EQ(device->nEnableRouting, Text(call.result, "enableRouting") == "true" ? 1u : 0u);

    // A child that leaves the network is one neighbour less.
    ASSERT_EQ(nmsim_.Control("mote-down 5"), "OK");
    ASSERT_EQ(GetAndUpdateMoteData(device.get(), kClient), 0);
    EXPECT_EQ(device->nNumNeighbors, 1u);
    auto down = Device(5);
    ASSERT_EQ(GetAndUpdateMoteData(down.get(), kClient), 0);
    EXPECT_EQ(down->nMoteState, 1u);
}

TEST_F(ManagerQueries, NetworkStatisticsLostPacketsRoutesPathsAndMoteStatistics)
{
    QoSNetworkStats stats{};
    // Taken ahead of the first fetch as the lower bound for the fetch times that the client stamps
    // into the records.
    const int64_t before = GetTimeSeconds();
    ASSERT_EQ(GetNetworkStatisticsData(&stats, kClient), 0);
    Call call = LastGetConfig();
    EXPECT_NE(call.args.back().find("<stat15MinSet><stat15Min><index>0</index>"), std::string::npos);
    EXPECT_EQ(std::to_string(stats.nNetLatency), Text(call.result, "netLatency"));
    // Both sides are compared as floats, since printing a float need not give back the digits of
    // the answer.
    EXPECT_FLOAT_EQ(stats.fNetReliability, std::stof(Text(call.result, "netReliability")));
    EXPECT_FLOAT_EQ(stats.fNetPathStability, std::stof(Text(call.result, "netPathStability")));
    EXPECT_GE(stats.nLastNetStatsTime, static_cast<uint64_t>(before));

    // A start value other than 0 shows that the output is written even when the manager's count is
    // 0.
    uint32_t lost = 12345;
    ASSERT_EQ(GetLostPacketsUpstreamValue(&lost, kClient), 0);
    EXPECT_EQ(std::to_string(lost), Text(LastGetConfig().result, "lostUpstreamPackets"));

    // Mote 5 hangs on mote 2, which hangs on the access point.
    auto device = Device(1);
    // The record goes in as mote 1 and must come back as mote 5, so the MAC argument decides, not
    // the record. The two hops are mote 5 to mote 2 and mote 2 to the access point.
    ASSERT_EQ(GetDeviceSourceRoutes(testsupport::MoteMac(5).c_str(), device.get(), kClient), 0);
    EXPECT_STREQ(device->MacAddress, testsupport::MoteMac(5).c_str());
    EXPECT_EQ(device->nHopsToGateway, 2);

    auto paths = Device(5);
    ASSERT_EQ(GetAndUpdateAvailableDevicePaths(paths.get(), kClient), 0);
    ASSERT_EQ(paths->nNumPaths, 1);
    EXPECT_STREQ(paths->sPaths[0].MoteBMac, testsupport::MoteMac(2).c_str());
    // Needs an entry that the path query above has filled, and adds the statistics to that same
    // entry.
    ASSERT_EQ(GetPathStatisticsDataByPathId(&paths->sPaths[0], kClient), 0);
    // The logged answer is cut before its statistics: plausible received powers.
    EXPECT_LT(paths->sPaths[0].sPathStats.nAtoBrssi, 0);
    EXPECT_GT(paths->sPaths[0].sPathStats.nAtoBrssi, -100);
    EXPECT_LT(paths->sPaths[0].sPathStats.nBtoArssi, 0);
    EXPECT_GT(paths->sPaths[0].sPathStats.fStability, 0.0f);
    EXPECT_GE(paths->sPaths[0].sPathStats.nStatsTime, static_cast<uint64_t>(before));

    QoSMoteStats moteStats{};
    ASSERT_EQ(GetMoteStatisticsData(testsupport::MoteMac(3).c_str(), &moteStats, kClient), 0);
    EXPECT_EQ(std::to_string(moteStats.nAvgLatency), Text(LastGetConfig().result, "avgLatency"));
}

TEST_F(ManagerQueries, FaultsAndBadMacsLeaveTheRecord)
{
    auto device = Device(2);
    ASSERT_EQ(nmsim_.Control("fault getConfig 1099 1"), "OK");
    // The manager's fault code comes back unchanged as the result.
    EXPECT_EQ(GetAndUpdateMoteData(device.get(), kClient), 1099);
    EXPECT_EQ(device->nNumJoins, 0u);
    QoSNetworkStats stats{};
    ASSERT_EQ(nmsim_.Control("fault getConfig 1099 1"), "OK");
    EXPECT_NE(GetNetworkStatisticsData(&stats, kClient), 0);
    EXPECT_EQ(stats.nLastNetStatsTime, 0u) << "no fetch time for a failed fetch";

    // The result -1 alone would not show whether a request went out, so the number of logged calls
    // is compared before and after.
    const size_t before = CallsOf(nmsim_, "getConfig").size();
    CopyQoSMac(device->MacAddress, "00-17-0D</macAddr><x>");
    EXPECT_EQ(GetAndUpdateMoteData(device.get(), kClient), -1);
    EXPECT_EQ(GetAndUpdateAvailableDevicePaths(device.get(), kClient), -1);
    EXPECT_EQ(GetDeviceSourceRoutes("not a mac", device.get(), kClient), -1);
    EXPECT_EQ(CallsOf(nmsim_, "getConfig").size(), before) << "a bad MAC is never sent";
    EXPECT_EQ(GetAndUpdateMoteData(nullptr, kClient), -1);
}

}  // namespace
