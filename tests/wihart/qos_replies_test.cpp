// The parsers of the manager's QoS answers, on answers written by hand. Every
// answer is fed twice: compact, as the stand-in writes it, and indented by
// libxml2's own formatter, so a parser that trips over text nodes fails.
#include "wihart/qos_replies.h"

#include <libxml/parser.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/os.h"

namespace {

// Formatting puts line breaks and indents between the elements, which become text nodes when the
// answer is parsed again. Both the document and the dumped text belong to the caller and are freed
// here.
std::string Indented(const std::string& compact)
{
    xmlDocPtr doc = xmlReadMemory(compact.data(), static_cast<int>(compact.size()), nullptr, nullptr, XML_PARSE_NONET);
    if (doc == nullptr) return compact;  // a broken answer stays as it is
    xmlChar* text = nullptr;
    int size = 0;
    xmlDocDumpFormatMemory(doc, &text, &size, 1);
    // Copied before xmlFree releases the buffer.
    std::string out(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
    xmlFree(text);
    xmlFreeDoc(doc);
    return out;
}

// An answer that does not parse is returned twice in the same form, so its cases run the same
// check twice.
std::vector<std::string> BothForms(const std::string& compact) { return {compact, Indented(compact)}; }

// The same nesting serves network, path and mote statistics; only the element directly below
// config differs.
std::string Stat15(const std::string& inner, const char* section = "Network")
{
    return std::string("<config><") + section + "><Statistics><stat15MinSet><stat15Min><index>0</index>" + inner +
           "</stat15Min></stat15MinSet></Statistics></" + section + "></config>";
}

// The value goes in unescaped, so it must not hold markup characters.
std::string El(const char* name, const std::string& value) { return std::string("<") + name + ">" + value + "</" + name + ">"; }

// ---- Network statistics ----------------------------------------------------------

struct NetStatsCase {
    // The last three fields are the values expected in the struct afterwards. 1.5, 77 and 7.0 are
    // the presets of the test and mean that the parser left the field alone.
    const char* name;
    std::string reply;
    int result;
    float reliability;
    uint32_t latency;
    float stability;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const NetStatsCase& c, std::ostream* os) { *os << c.name; }

class NetworkStatistics : public ::testing::TestWithParam<NetStatsCase> {};

TEST_P(NetworkStatistics, StoredFieldsAndResult)
{
    const NetStatsCase& c = GetParam();
    for (const std::string& reply : BothForms(c.reply)) {
        SCOPED_TRACE(reply);
        // A fresh struct for each form keeps values of the first parse from hiding a miss in the
        // second.
        QoSNetworkStats stats{};
        stats.fNetReliability = 1.5f;  // what a failed or partial read leaves
        stats.nNetLatency = 77;
        stats.fNetPathStability = 7.0f;
        EXPECT_EQ(GetNetworkStatisticsFromXmlResponse(reply.c_str(), &stats), c.result);
        EXPECT_FLOAT_EQ(stats.fNetReliability, c.reliability);
        EXPECT_EQ(stats.nNetLatency, c.latency);
        EXPECT_FLOAT_EQ(stats.fNetPathStability, c.stability);
        EXPECT_EQ(stats.nLastNetStatsTime, 0u) << "the query sets the fetch time, not the parser";
    }
}

// Reliability is read first, and a missing or non-numeric one ends the parse with latency
// untouched. Latency is required too, but its absence does not stop path stability from being
// read: NoLatency fails and still stores 90. Path stability is optional, so NoPathStability
// succeeds and keeps the preset 7.0.
INSTANTIATE_TEST_SUITE_P(
    Replies, NetworkStatistics,
    ::testing::Values(
        NetStatsCase{"All", Stat15(El("netReliability", "99.5") + El("netLatency", "1234") + El("netPathStability", "96.25")),
                     0, 99.5f, 1234, 96.25f},
        NetStatsCase{"NoPathStability", Stat15(El("netReliability", "98") + El("netLatency", "800")), 0, 98.0f, 800, 7.0f},
        NetStatsCase{"NoReliabilityStopsBeforeLatency", Stat15(El("netLatency", "800")), -1, 1.5f, 77, 7.0f},
        NetStatsCase{"NoLatency", Stat15(El("netReliability", "98") + El("netPathStability", "90")), -1, 98.0f, 77, 90.0f},
        NetStatsCase{"TextIsNoNumber", Stat15(El("netReliability", "high") + El("netLatency", "800")), -1, 1.5f, 77, 7.0f},
        NetStatsCase{"NegativeLatency", Stat15(El("netReliability", "98") + El("netLatency", "-5")), -1, 98.0f, 77, 7.0f},
        NetStatsCase{"Unparsable", "<config><Network><Statistics>", -1, 1.5f, 77, 7.0f},
        NetStatsCase{"Empty", "", -1, 1.5f, 77, 7.0f}),
    [](const auto& info) { return std::string(info.param.name); });

// The counter is an unsigned 32-bit number: 4294967295 is the largest accepted, and one more is
// refused, not wrapped to 0. A refused or missing value leaves the preset 5 in place.
TEST(LostUpstreamPackets, FoundMissingAndRefused)
{
    const std::string lifetime = "<config><Network><Statistics><lifetime>%s</lifetime></Statistics></Network></config>";
    struct Case {
        std::string inner;
        int result;
        uint32_t value;
    };
    const Case cases[] = {
        {El("lostUpstreamPackets", "17"), 0, 17},
        {El("lostUpstreamPackets", "4294967295"), 0, 4294967295u},
        {El("lostUpstreamPackets", "4294967296"), -1, 5},
        {El("lostUpstreamPackets", "-3"), -1, 5},
        {El("lostDownstreamPackets", "9"), -1, 5},
    };
    for (const Case& c : cases) {
        std::string reply = lifetime;
        // The placeholder is replaced as plain text; no printf-style formatting takes place.
        reply.replace(reply.find("%s"), 2, c.inner);
        for (const std::string& form : BothForms(reply)) {
            SCOPED_TRACE(form);
            uint32_t value = 5;
            EXPECT_EQ(GetLostUpstreamPacketsFromXmlResponse(form.c_str(), &value), c.result);
            EXPECT_EQ(value, c.value);
        }
    }
    EXPECT_EQ(GetLostUpstreamPacketsFromXmlResponse(lifetime.c_str(), nullptr), -1);
}

// When only one direction has a power value, it is stored for both: a lone baPwr of -60 gives -60
// twice.
TEST(PathStatistics, OneDirectionStandsForBoth)
{
    struct Case {
        std::string inner;
        int result;
        int16_t ab;
        int16_t ba;
        float stability;
    };
    // One usable value is enough for success, even stability alone, which leaves the presets 1 and
    // 2. -40000 lies below the int16_t minimum of -32768 and is refused. An answer with none of
    // the three values fails.
    const Case cases[] = {
        {El("abPwr", "-55") + El("baPwr", "-57") + El("stability", "0.95"), 0, -55, -57, 0.95f},
        {El("baPwr", "-60"), 0, -60, -60, 0.0f},
        {El("abPwr", "-48"), 0, -48, -48, 0.0f},
        {El("stability", "0.5"), 0, 1, 2, 0.5f},
        {El("abPwr", "-40000"), -1, 1, 2, 0.0f},
        {El("index", "0"), -1, 1, 2, 0.0f},
    };
    for (const Case& c : cases) {
        for (const std::string& form : BothForms(Stat15(c.inner, "Path"))) {
            SCOPED_TRACE(form);
            QoSPathStats stats{};
            // Two different presets show whether either field was written, and whether one was
            // copied to the other.
            stats.nAtoBrssi = 1;
            stats.nBtoArssi = 2;
            EXPECT_EQ(GetPathStatisticsFromXmlResponse(form.c_str(), &stats), c.result);
            EXPECT_EQ(stats.nAtoBrssi, c.ab);
            EXPECT_EQ(stats.nBtoArssi, c.ba);
            EXPECT_FLOAT_EQ(stats.fStability, c.stability);
        }
    }
}

// ---- Paths -------------------------------------------------------------------------

constexpr const char* kDevice = "00-17-0D-00-00-00-00-05";
constexpr const char* kParent = "00-17-0D-00-00-00-00-02";
constexpr const char* kChild = "00-17-0D-00-00-00-00-08";

// Writes all six children; the test of a missing one builds its element by hand.
std::string PathElement(uint32_t id, const char* a, const char* b, int links, const char* direction,
                        const char* quality = "91.5")
{
    return "<Path>" + El("pathId", std::to_string(id)) + El("moteAMac", a) + El("moteBMac", b) +
           El("numLinks", std::to_string(links)) + El("pathDirection", direction) + El("pathQuality", quality) + "</Path>";
}

std::string Paths(const std::string& inner) { return "<config><Paths>" + inner + "</Paths></config>"; }

// Starts from zeroed memory because a path row with id 0 counts as free. The device's own MAC is
// set as well, since hop counting has to tell it from the others.
std::unique_ptr<QoSDeviceData> Device()
{
    auto device = std::make_unique<QoSDeviceData>();
    // sizeof *device is the size of the struct, not of the smart pointer.
    std::memset(device.get(), 0, sizeof *device);
    CopyQoSMac(device->MacAddress, kDevice);
    return device;
}

// Three paths give three rows but two active neighbours, since path 20 has no links. The device
// may stand at either end: path 16 names it as mote B, and the MACs keep the order of the answer.
TEST(PathInfo, RowsStoredCompactedAndCounted)
{
    const std::string reply = Paths(PathElement(10, kDevice, kParent, 4, "all") +
                                    PathElement(16, kChild, kDevice, 2, "upstream", "80.25") +
                                    PathElement(20, kDevice, kChild, 0, "downstream"));
    for (const std::string& form : BothForms(reply)) {
        SCOPED_TRACE(form);
        // A new device per form, or the second form would only update the rows of the first.
        auto device = Device();
        ASSERT_EQ(GetPathInfoFromXmlResponse(form.c_str(), device.get()), 0);
        EXPECT_EQ(device->nNumPaths, 3);
        EXPECT_EQ(device->nNumActiveNeighbors, 2u) << "a path without links is no active neighbour";
        const QoSPathData& second = device->sPaths[1];
        EXPECT_EQ(second.nPathId, 16u);
        EXPECT_STREQ(second.MoteAMac, kChild);
        EXPECT_STREQ(second.MoteBMac, kDevice);
        EXPECT_EQ(second.nNumLinks, 2);
        EXPECT_EQ(second.ePathDirection, QOS_PATH_UPSTREAM);
        EXPECT_FLOAT_EQ(second.fPathQuality, 80.25f);
        EXPECT_EQ(second.nUpdated, 1u);
        EXPECT_EQ(device->sPaths[2].ePathDirection, QOS_PATH_DOWNSTREAM);
        // The row behind the last stored path is still free.
        EXPECT_EQ(device->sPaths[3].nPathId, 0u);
    }
}

// Rows are matched by path id, so a second answer for path 10 changes its row in place and does
// not add another.
TEST(PathInfo, AnUpdateKeepsThePathsStatisticsAndEarlierRows)
{
    auto device = Device();
    ASSERT_EQ(GetPathInfoFromXmlResponse(Paths(PathElement(10, kDevice, kParent, 4, "all") +
                                               PathElement(12, kDevice, kChild, 1, "all")).c_str(),
                                         device.get()),
              0);
    // Set by hand because a path answer carries no signal strength. An update that replaced the
    // whole row would reset it to 0.
    device->sPaths[0].sPathStats.nAtoBrssi = -61;
    // The next answer lists path 10 again (with other links) and no longer path 12.
    ASSERT_EQ(GetPathInfoFromXmlResponse(Paths(PathElement(10, kDevice, kParent, 6, "all")).c_str(), device.get()), 0);
    EXPECT_EQ(device->sPaths[0].nNumLinks, 6);
    EXPECT_EQ(device->sPaths[0].sPathStats.nAtoBrssi, -61);
    EXPECT_EQ(device->sPaths[1].nPathId, 12u) << "rows of earlier answers stay";
    // The count covers the stored rows, not only the one path in the last answer.
    EXPECT_EQ(device->nNumPaths, 2);
}

// Rows are stored one by one as they are read, so path 10 remains when path 11 fails, and path 12
// is never reached. The count is made only after the whole answer was read, which is why it is
// still 0.
TEST(PathInfo, AnUnknownDirectionFailsAfterTheRowsBeforeIt)
{
    auto device = Device();
    const std::string reply =
        Paths(PathElement(10, kDevice, kParent, 4, "all") + PathElement(11, kDevice, kChild, 4, "sideways") +
              PathElement(12, kDevice, kChild, 4, "all"));
    EXPECT_EQ(GetPathInfoFromXmlResponse(reply.c_str(), device.get()), -1);
    EXPECT_EQ(device->sPaths[0].nPathId, 10u);
    EXPECT_EQ(device->sPaths[1].nPathId, 0u);
    EXPECT_EQ(device->nNumPaths, 0) << "no compaction after a failure";
}

TEST(PathInfo, MissingPiecesAndLongMacs)
{
    auto device = Device();
    EXPECT_EQ(GetPathInfoFromXmlResponse(Paths("").c_str(), device.get()), -1) << "no Path element";
    const std::string noQuality = "<config><Paths><Path>" + El("pathId", "3") + El("moteAMac", kDevice) +
                                  El("moteBMac", kParent) + El("numLinks", "1") + El("pathDirection", "all") +
                                  "</Path></Paths></config>";
    // A row must be complete before it is stored: the missing pathQuality, last in the element,
    // leaves row 0 free for the next answer.
    EXPECT_EQ(GetPathInfoFromXmlResponse(noQuality.c_str(), device.get()), -1);
    EXPECT_EQ(device->sPaths[0].nPathId, 0u);

    // A MAC longer than the field is cut, never copied past it.
    const std::string longMac(60, 'A');
    ASSERT_EQ(GetPathInfoFromXmlResponse(Paths(PathElement(5, longMac.c_str(), kDevice, 1, "all")).c_str(), device.get()), 0);
    // One character less than the field leaves room for the terminating zero, which this
    // conversion to a string relies on.
    EXPECT_EQ(std::string(device->sPaths[0].MoteAMac), longMac.substr(0, kMacTextSize - 1));
}

// Needs kQoSMaxPaths to be at least 249 and below 500, so that 249 is a stored id and 500 a new
// one.
TEST(PathRows, AFullDeviceRefusesANewPathButUpdatesAKnownOne)
{
    auto device = Device();
    // Ids start at 1, as 0 would mark the row as free. Id n lands in row n - 1, so path 249 is
    // found in row 248 below.
    for (uint32_t id = 1; id <= kQoSMaxPaths; ++id) device->sPaths[id - 1].nPathId = id;
    QoSPathData row{};
    row.nPathId = 500;
    // With no free row left the path is refused and no stored one is pushed out.
    EXPECT_EQ(AddOrUpdatePathDataForDevice(device.get(), &row), -1);
    row.nPathId = 249;
    row.nNumLinks = 9;
    EXPECT_EQ(AddOrUpdatePathDataForDevice(device.get(), &row), 0);
    EXPECT_EQ(device->sPaths[248].nNumLinks, 9);
    EXPECT_EQ(AddOrUpdatePathDataForDevice(nullptr, &row), -1);
    EXPECT_EQ(AddOrUpdatePathDataForDevice(device.get(), nullptr), -1);
}

// ---- Mote data, routes, mote statistics, routing --------------------------------------

std::string Mote(const std::string& inner) { return "<config><Motes><Mote>" + inner + "</Mote></Motes></config>"; }

// numJoins, numNeighbors, allocatedPkPeriod, linksPerSec and pipeStatus are read as a chain that
// ends at the first missing one. The state and enableRouting are read apart from it, and only a
// missing enableRouting makes the call fail.
TEST(MoteData, TheChainAndTheTwoIndependentValues)
{
    struct Case {
        const char* name;
        std::string inner;
        int result;
        uint32_t joins, neighbors;
        uint64_t period;
        float links;
        uint32_t pipe, state, routing;
    };
    const std::string mac = El("macAddr", kDevice);
    // 99, 9.0 and QOS_PIPE_PENDING are presets and mean the field was not written. In
    // ChainStopsAtAMissingValue the absent numNeighbors keeps the period of 8000 from being
    // stored, yet the call succeeds. Operational is stored as state 0, and Negotiating1 and Lost
    // as 1. A routing text of "maybe" counts as present but changes nothing.
    const Case cases[] = {
        {"All", mac + El("state", "Operational") + El("numJoins", "3") + El("numNeighbors", "2") +
                    El("allocatedPkPeriod", "8000") + El("linksPerSec", "2.5") + El("pipeStatus", "on_bi") +
                    El("enableRouting", "false"),
         0, 3, 2, 8000, 2.5f, QOS_PIPE_ON_BI, 0, 0},
        {"ChainStopsAtAMissingValue", mac + El("state", "Negotiating1") + El("numJoins", "4") +
                                          El("allocatedPkPeriod", "8000") + El("enableRouting", "true"),
         0, 4, 99, 99, 9.0f, QOS_PIPE_PENDING, 1, 1},
        {"UnknownPipeTextLeavesIt", mac + El("numJoins", "1") + El("numNeighbors", "1") + El("allocatedPkPeriod", "4000") +
                                        El("linksPerSec", "1") + El("pipeStatus", "open") + El("enableRouting", "true"),
         0, 1, 1, 4000, 1.0f, QOS_PIPE_PENDING, 99, 1},
        {"RoutingNeitherTrueNorFalse", mac + El("state", "Operational") + El("enableRouting", "maybe"), 0, 99, 99, 99,
         9.0f, QOS_PIPE_PENDING, 0, 99},
        {"NoRoutingIsAFailure", mac + El("numJoins", "6") + El("state", "Lost"), -1, 6, 99, 99, 9.0f, QOS_PIPE_PENDING, 1, 99},
    };
    for (const Case& c : cases) {
        for (const std::string& form : BothForms(Mote(c.inner))) {
            SCOPED_TRACE(std::string(c.name) + "\n" + form);
            auto device = Device();
            // The presets differ from the values in the answers, so a field that was skipped
            // cannot pass for one that was read.
            device->nNumJoins = device->nNumNeighbors = 99;
            device->nAllocatedPkPeriod = 99;
            device->fLinksPerSec = 9.0f;
            device->eQoSPipeStatus = QOS_PIPE_PENDING;
            device->nMoteState = device->nEnableRouting = 99;
            EXPECT_EQ(GetMoteDataFromXmlResponse(form.c_str(), device.get()), c.result);
            EXPECT_EQ(device->nNumJoins, c.joins);
            EXPECT_EQ(device->nNumNeighbors, c.neighbors);
            EXPECT_EQ(device->nAllocatedPkPeriod, c.period);
            EXPECT_FLOAT_EQ(device->fLinksPerSec, c.links);
            EXPECT_EQ(device->eQoSPipeStatus, c.pipe);
            EXPECT_EQ(device->nMoteState, c.state);
            EXPECT_EQ(device->nEnableRouting, c.routing);
        }
    }
    auto device = Device();
    EXPECT_EQ(GetMoteDataFromXmlResponse("<config><Motes/></config>", device.get()), -1) << "no Mote element";
}

// Counts the MACs of the primary path that differ from the device's own. The first case lists
// three, one of them the device, and gives 2.
TEST(SourceRoute, HopsAreTheOtherMacsOfThePrimaryPath)
{
    // The secondary path always holds one foreign MAC, so counting it by mistake would give 3 in
    // the first case and a success for the empty path.
    const auto route = [](const std::vector<const char*>& macs) {
        std::string inner;
        for (const char* m : macs) inner += El("macAddr", m);
        return "<config><SourceRoutes><SourceRoute>" + El("destMacAddr", kDevice) + "<primaryPath>" + inner +
               "</primaryPath><secondaryPath>" + El("macAddr", kChild) + "</secondaryPath></SourceRoute></SourceRoutes></config>";
    };
    struct Case {
        std::string reply;
        int result;
        uint8_t hops;
    };
    // A path that names only the device itself has no hops and fails like an empty or missing one,
    // leaving the preset 42.
    const Case cases[] = {
        {route({"00-17-0D-00-00-00-00-01", kParent, kDevice}), 0, 2},
        {route({kDevice, kDevice}), -1, 42},
        {route({}), -1, 42},
        {"<config><SourceRoutes/></config>", -1, 42},
    };
    for (const Case& c : cases) {
        for (const std::string& form : BothForms(c.reply)) {
            SCOPED_TRACE(form);
            auto device = Device();
            device->nHopsToGateway = 42;
            EXPECT_EQ(GetHopsFromSourceRouteXmlResponse(form.c_str(), device.get()), c.result);
            EXPECT_EQ(device->nHopsToGateway, c.hops);
        }
    }
    // More hops than a byte holds stop at 255 instead of wrapping.
    std::vector<const char*> many(300, kParent);
    auto device = Device();
    EXPECT_EQ(GetHopsFromSourceRouteXmlResponse(route(many).c_str(), device.get()), 0);
    // Cut to eight bits, 300 would read as 44.
    EXPECT_EQ(device->nHopsToGateway, 255);
}

// The time is stored only once all six values were read, so a time of 0 marks statistics that are
// incomplete.
TEST(MoteStatistics, AllSixOrNoTime)
{
    const std::string all = El("avgLatency", "1250") + El("numLostPackets", "2") + El("reliability", "99.5") +
                            El("voltage", "3.6") + El("temperature", "22.5") + El("chargeConsumption", "130");
    // Taken before the parse, which makes it a lower bound for the stored time.
    const int64_t before = GetTimeSeconds();
    for (const std::string& form : BothForms(Stat15(all, "Motes"))) {
        QoSMoteStats stats{};
        ASSERT_EQ(GetMoteStatisticsFromXmlResponse(kDevice, form.c_str(), &stats), 0);
        EXPECT_EQ(stats.nAvgLatency, 1250u);
        EXPECT_EQ(stats.nNumLostPackets, 2u);
        EXPECT_FLOAT_EQ(stats.fReliability, 99.5f);
        EXPECT_GE(stats.nStatsTime, static_cast<uint64_t>(before));
    }
    const std::string noVoltage = El("avgLatency", "1250") + El("numLostPackets", "2") + El("reliability", "99.5") +
                                  El("temperature", "22.5") + El("chargeConsumption", "130");
    QoSMoteStats stats{};
    // The struct may be partly filled after a failure: the latency is already stored when the
    // missing voltage ends the parse.
    EXPECT_EQ(GetMoteStatisticsFromXmlResponse(kDevice, Stat15(noVoltage, "Motes").c_str(), &stats), -1);
    EXPECT_EQ(stats.nAvgLatency, 1250u) << "values before the missing one are read";
    EXPECT_EQ(stats.nStatsTime, 0u);
}

TEST(EnableRouting, TrueFalseAndOtherText)
{
    struct Case {
        std::string reply;
        int result;
        uint32_t enabled;
    };
    // The result tells whether the element was found, not whether its text was understood: "maybe"
    // returns 0 and leaves the preset 7, so a caller has to initialise the variable. An
    // enableRouting below Network and outside a Mote is not found.
    const Case cases[] = {
        {Mote(El("macAddr", kDevice) + El("enableRouting", "true")), 0, 1},
        {Mote(El("macAddr", kDevice) + El("enableRouting", "false")), 0, 0},
        {Mote(El("macAddr", kDevice) + El("enableRouting", "maybe")), 0, 7},
        {Mote(El("macAddr", kDevice)), -1, 7},
        {"<config><Network>" + El("enableRouting", "true") + "</Network></config>", -1, 7},
    };
    for (const Case& c : cases) {
        for (const std::string& form : BothForms(c.reply)) {
            SCOPED_TRACE(form);
            uint32_t enabled = 7;
            EXPECT_EQ(GetEnableRoutingFromXmlResponse(form.c_str(), &enabled), c.result);
            EXPECT_EQ(enabled, c.enabled);
        }
    }
}

}  // namespace
