// The real service's QoS file in the sandbox, against the stand-in manager:
// it appears once devices join, is well-formed with the elements the web
// interface reads, carries the manager's statistics after an update cycle,
// and is never seen missing or half written by a reader polling it. xmllint
// and Python's XML parser read it, not the service's own code.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/files.h"
#include "tests/support/xml_file_poller.h"
#include "tests/tools/nmsim/nmsim_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::WaitFor;

constexpr const char* kQosFile = "/var/www/XML/DeviceQosData.xml";
constexpr int kFieldDevices = 4;

std::string Colons(std::string mac)
{
    for (char& c : mac) c = c == '-' ? ':' : c;
    return mac;
}

// The MACs of the file's Device elements, sorted.
std::vector<std::string> MacsInFile()
{
    std::vector<std::string> out;
    const int n = testsupport::XmllintCount(kQosFile, "//Device/MacAddress");
    for (int i = 1; i <= n; ++i)
        out.push_back(testsupport::XmllintString(kQosFile, "(//Device/MacAddress)[" + std::to_string(i) + "]"));
    std::sort(out.begin(), out.end());
    return out;
}

TEST(HartgwdQos, TheFileFollowsTheDevicesAndTheManagersStatistics)
{
    ASSERT_TRUE(testsupport::InSandbox());
    nmsimtest::NmsimProcess manager;
    ASSERT_TRUE(manager.Start({"--devices", std::to_string(kFieldDevices), "--sub-devices", "0", "--first-join-ms", "300",
                               "--join-interval-ms", "200", "--burst-ms", "0", "--health-ms", "2000"},
                              "sandbox-admin-pw"));
    std::remove(kQosFile);
    testsupport::XmlFilePoller poller(kQosFile);
    testsupport::Daemon daemon;
    ASSERT_TRUE(daemon.Start());

    // Every field device that joins gets its Device element, its MAC with colons.
    std::vector<std::string> expected;
    for (int mote = 2; mote < 2 + kFieldDevices; ++mote) expected.push_back(Colons(testsupport::MoteMac(mote)));
    std::vector<std::string> macs;
    ASSERT_TRUE(WaitFor([&] { return (macs = MacsInFile()) == expected; }, 90s)) << testing::PrintToString(macs);
    EXPECT_TRUE(testsupport::XmllintWellFormed(kQosFile));
    EXPECT_EQ(testsupport::XmllintCount(kQosFile, "/QoSDevData/LastUpdateTime"), 1);
    EXPECT_EQ(testsupport::XmllintCount(kQosFile, "/QoSDevData/NetworkStatistics/*"), 11);
    for (const char* child : {"NetReliability", "NetPathStability", "NetLatency", "LostUpstreamPackets", "NumPacketsArrived",
                              "GatewayCapacity", "PacketsTx", "PacketsTxFails", "NumMICFailures", "NumSeqErrors", "PacketsRx"})
        EXPECT_EQ(testsupport::XmllintCount(kQosFile, std::string("/QoSDevData/NetworkStatistics/") + child), 1) << child;
    EXPECT_EQ(testsupport::XmllintCount(kQosFile, "/QoSDevData/Device/MoteData/MoteStatistics/AverageLatency"), kFieldDevices);

    // A MIC failure the manager reports is counted.
    const std::string mic = "raw <event>\\n<netMoteInvalidMIC>\\n<moteId>3</moteId>\\n<macAddr>" +
                            testsupport::MoteMac(3) + "</macAddr>\\n</netMoteInvalidMIC>\\n</event>\\n";
    ASSERT_EQ(manager.Control(mic).rfind("OK", 0), 0u);

    // The first update cycle, 31 passes of the QoS thread in, brings the
    // manager's lifetime count of lost upstream packets into the file.
    std::string lost;
    ASSERT_TRUE(WaitFor([&] {
        lost = testsupport::XmllintString(kQosFile, "/QoSDevData/NetworkStatistics/LostUpstreamPackets");
        return lost != "" && lost != "0";
    }, 120s)) << "no update cycle with the manager's statistics";
    EXPECT_EQ(testsupport::XmllintString(kQosFile, "/QoSDevData/NetworkStatistics/NumMICFailures"), "1");
    const std::string log = manager.Log();
    const size_t asked = log.find("<lostUpstreamPackets/>");
    ASSERT_NE(asked, std::string::npos);
    const size_t answer = log.find("<lostUpstreamPackets>", asked);
    ASSERT_NE(answer, std::string::npos);
    EXPECT_EQ(lost, log.substr(answer + 21, log.find('<', answer + 21) - answer - 21)) << "the manager's own count";

    // The web interface deletes a mote (its request file, through its
    // stand-in): the database drops it, and so does the file.
    const std::string gone = testsupport::MoteMac(3);
    int status = -1;
    testsupport::RunCapture({std::string(getenv("HARTGW_BUILD_DIR")) + "/tools/wbmsim/wbmsim", "delete", gone}, &status);
    ASSERT_EQ(status, 0);
    std::vector<std::string> left = expected;
    left.erase(std::find(left.begin(), left.end(), Colons(gone)));
    ASSERT_TRUE(WaitFor([&] { return (macs = MacsInFile()) == left; }, 30s)) << testing::PrintToString(macs);
    EXPECT_TRUE(testsupport::XmllintWellFormed(kQosFile));

    EXPECT_EQ(daemon.Stop(), 0);
    const testsupport::XmlFilePoller::Counts polled = poller.Stop();
    EXPECT_GT(polled.reads, 0) << "the poller read the file";
    EXPECT_EQ(polled.bad, 0) << "reads of a half-written file";
    EXPECT_EQ(polled.vanished, 0) << "times the file was missing after it first appeared";
}

}  // namespace
