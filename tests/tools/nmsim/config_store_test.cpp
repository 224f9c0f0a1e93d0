// The configuration documents the gateway sends are kept and answered the
// way it reads them.
#include "tools/nmsim/config_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nmsim::ConfigStore;
using nmsim::MoteInfo;

// Feeds configuration documents straight into a ConfigStore, without network or process, and
// compares the fault number and answer text that come back. Set and Delete change the store, Get
// answers a question from it, and SecretEquals and CheckUser confirm values that the answers must
// not show. The store tests each build their own store, so nothing carries over between them. The
// motes are not part of that state: the caller passes a list with each Get. Answers are compared
// as exact text, so element order and the blanks between elements count.
constexpr const char* kKey = "00112233445566778899AABBCCDDEEFF";
constexpr const char* kMac = "00-1B-1E-F9-00-00-00-02";

// A two-mote network for the Get calls. The values set on mote 2 return in the expected answers:
// numJoins 3 as <numJoins>3</numJoins>, and latencyMs 700 both as the mote's avgLatency and as the
// network's netLatency. Changing a value here means changing the query cases too.
std::vector<MoteInfo> Motes()
{
    MoteInfo ap;
    ap.moteId = 1;
    ap.mac = "00-1B-1E-F9-00-00-00-01";
    ap.state = nmsim::kMoteOperational;
    // Mote 1 is the access point, and the path and source route cases expect its address at the
    // other end of mote 2's path.
    ap.accessPoint = true;
    MoteInfo m;
    m.moteId = 2;
    m.mac = kMac;
    m.state = nmsim::kMoteOperational;
    m.numJoins = 3;
    m.latencyMs = 700;
    return {ap, m};
}

// The name becomes part of the test's name through the lambda at the end of the instantiation, so
// it must be unique in the table and hold only letters, digits or underscores.
struct EchoCase {
    const char* name;
    std::string document;
    std::string fragment;  // the answer must hold it exactly
};

class SetEcho : public testing::TestWithParam<EchoCase> {};

// The fault is asserted first, because looking for the fragment makes sense only in the answer to
// an accepted document.
TEST_P(SetEcho, AnswerHoldsTheSentFragment)
{
    ConfigStore store;
    const nmsim::ConfigResult r = store.Set(GetParam().document);
    ASSERT_EQ(r.fault, 0) << r.text;
    EXPECT_NE(r.text.find(GetParam().fragment), std::string::npos) << r.text;
}

// Blanks between elements are part of some cases. In bandwidthManual the fragment spans the blank
// after </bandwidthProfile>, so an answer that closes the gap fails. In aclKeyWithBlank a blank
// follows the join key, and only the address is looked for, since keys are kept out of answers.
// The blacklist case looks for the last of three frequencies, so keeping just the first of the
// repeated elements is not enough.
INSTANTIATE_TEST_SUITE_P(
    GatewayDocuments, SetEcho,
    testing::Values(
        EchoCase{"networkId", "<config><Network><networkId>291</networkId></Network></config>", "<networkId>291</networkId>"},
        EchoCase{"securityMode", "<config><Security><securityMode>acceptACL</securityMode></Security></config>",
                 "<securityMode>acceptACL</securityMode>"},
        EchoCase{"maxMotes", "<config><Network><maxMotes>250</maxMotes></Network></config>", "<maxMotes>250</maxMotes>"},
        EchoCase{"blacklist",
                 "<config><Network><ChannelBlackList><frequency>2415</frequency><frequency>2435</frequency>"
                 "<frequency>2480</frequency></ChannelBlackList></Network></config>",
                 "<frequency>2480</frequency>"},
        EchoCase{"bandwidthManual",
                 "<config><Network><bandwidthProfile>Manual</bandwidthProfile> <minServicesPkPeriod>100</minServicesPkPeriod>"
                 " <manualUSFrameSize>128</manualUSFrameSize> <manualDSFrameSize>128</manualDSFrameSize></Network></config>",
                 "<bandwidthProfile>Manual</bandwidthProfile> <minServicesPkPeriod>100</minServicesPkPeriod>"},
        EchoCase{"aclKeyWithBlank",
                 std::string("<config><Security><Acl><Device><macAddr>") + kMac + "</macAddr><joinKey>" + kKey +
                     "</joinKey> </Device></Acl></Security></config>",
                 std::string("<macAddr>") + kMac + "</macAddr>"},
        EchoCase{"routing", std::string("<config><Motes><Mote><macAddr>") + kMac +
                                "</macAddr><enableRouting>false</enableRouting></Mote></Motes></config>",
                 "<enableRouting>false</enableRouting>"}),
    [](const testing::TestParamInfo<EchoCase>& info) { return std::string(info.param.name); });

// The exact fault number is part of the case: kFaultBadDocument for a document whose form or
// element names are not accepted, kFaultInvalidArgument for a known element with an unusable
// value.
struct BadCase {
    const char* name;
    std::string document;
    int fault;
};

class SetRefused : public testing::TestWithParam<BadCase> {};

// The network id of a new store serves as the value before the change. This matters most for
// frequencyOffGrid, whose document has a well-formed networkId 5 ahead of the bad frequency: a Set
// that applied elements as it met them would leave 5 behind although it returned a fault.
TEST_P(SetRefused, FaultAndNoChange)
{
    ConfigStore store;
    const nmsim::ConfigResult r = store.Set(GetParam().document);
    EXPECT_EQ(r.fault, GetParam().fault);
    EXPECT_EQ(store.NetworkId(), ConfigStore().NetworkId()) << "a refused document changes nothing";
}

// Several values are close to valid ones. 12a starts with digits, so a parser that stops at the
// first other character would take it as 12. 2442 lies between the channel frequencies 2440 and
// 2445, which are 5 MHz apart. The key 1234 has 4 digits where kKey has 32.
INSTANTIATE_TEST_SUITE_P(
    Documents, SetRefused,
    testing::Values(BadCase{"notXml", "<config><Network>", nmsim::kFaultBadDocument},
                    BadCase{"wrongRoot", "<cfg><Network><networkId>1</networkId></Network></cfg>", nmsim::kFaultBadDocument},
                    BadCase{"unknownElement", "<config><Network><colour>red</colour></Network></config>",
                            nmsim::kFaultBadDocument},
                    BadCase{"networkIdTooLarge", "<config><Network><networkId>70000</networkId></Network></config>",
                            nmsim::kFaultInvalidArgument},
                    BadCase{"networkIdText", "<config><Network><networkId>12a</networkId></Network></config>",
                            nmsim::kFaultInvalidArgument},
                    BadCase{"frequencyOffGrid",
                            "<config><Network><networkId>5</networkId><ChannelBlackList><frequency>2442</frequency>"
                            "</ChannelBlackList></Network></config>",
                            nmsim::kFaultInvalidArgument},
                    BadCase{"shortKey", "<config><Security><commonJoinKey>1234</commonJoinKey></Security></config>",
                            nmsim::kFaultInvalidArgument},
                    BadCase{"badMode", "<config><Security><securityMode>open</securityMode></Security></config>",
                            nmsim::kFaultInvalidArgument}),
    [](const testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// The key is looked for in both places it could leak from, the echo of Set and a later Get of the
// whole Security section. SecretEquals then shows that the key was stored and not just dropped. It
// compares letter case too: the same digits in lower case do not match.
TEST(ConfigStore, SecretsNeverComeBack)
{
    ConfigStore store;
    const std::string doc = std::string("<config><Security><commonJoinKey>") + kKey + "</commonJoinKey></Security></config>";
    const nmsim::ConfigResult r = store.Set(doc);
    ASSERT_EQ(r.fault, 0);
    EXPECT_EQ(r.text.find(kKey), std::string::npos);
    EXPECT_EQ(store.Get("<config><Security/></config>", Motes()).text.find(kKey), std::string::npos);
    EXPECT_TRUE(store.SecretEquals("commonJoinKey", kKey));
    EXPECT_FALSE(store.SecretEquals("commonJoinKey", "00112233445566778899aabbccddeeff"));
}

TEST(ConfigStore, UsersAreAddedListedAndDeleted)
{
    ConfigStore store;
    // The admin is added directly and the guest by document, so the list further down shows that
    // Set adds a user beside the existing ones and does not replace them.
    store.AddUser("admin", "pw-admin", "admin");
    ASSERT_EQ(store.Set("<config><Users><User><userName>guest</userName><password>pw-guest</password>"
                        "<privilege>user</privilege></User></Users></config>")
                  .fault,
              0);
    EXPECT_TRUE(store.CheckUser("guest", "pw-guest"));
    const std::string list = store.Get("<config><Users/></config>", Motes()).text;
    EXPECT_NE(list.find("<User><userName>admin</userName>"), std::string::npos) << list;
    EXPECT_NE(list.find("<User><userName>guest</userName>"), std::string::npos) << list;
    // Both passwords begin with pw-, so this one search covers the admin's and the guest's.
    EXPECT_EQ(list.find("pw-"), std::string::npos) << "passwords are not listed";

    EXPECT_EQ(store.Delete("<config><Users><User><userName>guest</userName></User></Users></config>").fault, 0);
    EXPECT_FALSE(store.CheckUser("guest", "pw-guest"));
    // Deleting the same user again is a fault and not a silent success, so a caller can tell that
    // nothing was there to delete.
    EXPECT_EQ(store.Delete("<config><Users><User><userName>guest</userName></User></Users></config>").fault,
              nmsim::kFaultNotFound);
}

// A device's join key is kept under the name "joinKey:" followed by its address, apart from the
// commonJoinKey used above.
TEST(ConfigStore, AclAddAndDelete)
{
    ConfigStore store;
    const std::string add = std::string("<config><Security><Acl><Device><macAddr>") + kMac + "</macAddr><joinKey>" + kKey +
                            "</joinKey></Device></Acl></Security></config>";
    ASSERT_EQ(store.Set(add).fault, 0);
    EXPECT_TRUE(store.SecretEquals(std::string("joinKey:") + kMac, kKey));
    // The address alone picks the entry to delete; the document does not repeat the key.
    const std::string del =
        std::string("<config><Security><Acl><Device><macAddr>") + kMac + "</macAddr></Device></Acl></Security></config>";
    EXPECT_EQ(store.Delete(del).fault, 0);
    // Asking for the key of a deleted entry gives false, the same answer as a wrong key.
    EXPECT_FALSE(store.SecretEquals(std::string("joinKey:") + kMac, kKey));
}

// The whole answer is compared, so the frequencies must come back in the order they were sent,
// without blanks, and no other Network element may come with them.
TEST(ConfigStore, BlacklistIsReadBack)
{
    ConfigStore store;
    ASSERT_EQ(store.Set("<config><Network><ChannelBlackList><frequency>2405</frequency><frequency>2480</frequency>"
                        "</ChannelBlackList></Network></config>")
                  .fault,
              0);
    const std::string r = store.Get("<config><Network><ChannelBlackList/></Network></config>", Motes()).text;
    EXPECT_EQ(r, "<config><Network><ChannelBlackList><frequency>2405</frequency><frequency>2480</frequency>"
                 "</ChannelBlackList></Network></config>");
}

// The absent list checks that an answer is narrowed to the question: a query that names single
// elements must not bring the rest of the record.
struct QueryCase {
    const char* name;
    std::string query;
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

class Queries : public testing::TestWithParam<QueryCase> {};

TEST_P(Queries, AnswerHoldsWhatTheGatewayReads)
{
    ConfigStore store;
    const nmsim::ConfigResult r = store.Get(GetParam().query, Motes());
    ASSERT_EQ(r.fault, 0);
    // Both loops use EXPECT, so one run reports all fragments that are missing or out of place,
    // together with the full answer.
    for (const std::string& p : GetParam().present) EXPECT_NE(r.text.find(p), std::string::npos) << p << " in " << r.text;
    for (const std::string& a : GetParam().absent) EXPECT_EQ(r.text.find(a), std::string::npos) << a << " in " << r.text;
}

// An empty element such as <state/> asks for that value, while an element with content selects the
// record. In apState the id 1 selects the mote and the answer adds its address; in
// stateByMacWithBlank the address selects it and no moteId appears. Naming no value, as in
// moteData, brings the full record. An unknown address is no fault but gives an empty
// <Motes></Motes>. Fragments that end in an opening tag, such as <voltage>, check just that the
// element is present.
INSTANTIATE_TEST_SUITE_P(
    GatewayQueries, Queries,
    testing::Values(
        QueryCase{"apState", "<config><Motes><Mote><moteId>1</moteId><state/></Mote></Motes></config>",
                  {"<Mote><moteId>1</moteId><macAddr>00-1B-1E-F9-00-00-00-01</macAddr><state>Operational</state></Mote>"},
                  {"numJoins"}},
        QueryCase{"stateByMacWithBlank",
                  std::string("<config><Motes><Mote><macAddr>") + kMac + "</macAddr><state/> </Mote></Motes></config>",
                  {"<state>Operational</state>"},
                  {"moteId"}},
        QueryCase{"moteData", std::string("<config><Motes><Mote><macAddr>") + kMac + "</macAddr></Mote></Motes></config>",
                  {"<numJoins>3</numJoins><numNeighbors>", "<allocatedPkPeriod>", "<linksPerSec>", "<pipeStatus>off",
                   "<state>Operational</state>", "<enableRouting>true</enableRouting>"},
                  {}},
        QueryCase{"unknownMote",
                  "<config><Motes><Mote><macAddr>00-00-00-00-00-00-00-09</macAddr><state/></Mote></Motes></config>",
                  {"<Motes></Motes>"},
                  {"<state>"}},
        QueryCase{"networkStatistics",
                  "<config><Network><Statistics><stat15MinSet><stat15Min><index>0</index></stat15Min></stat15MinSet>"
                  "</Statistics></Network></config>",
                  {"<netReliability>", "<netLatency>700</netLatency>", "<netPathStability>"},
                  {"networkId"}},
        QueryCase{"lostUpstream",
                  "<config><Network><Statistics><lifetime><lostUpstreamPackets/></lifetime></Statistics></Network></config>",
                  {"<lifetime><lostUpstreamPackets>2</lostUpstreamPackets></lifetime>"},
                  {}},
        QueryCase{"moteStatistics",
                  std::string("<config><Motes><Mote><macAddr>") + kMac +
                      "</macAddr><Statistics><stat15MinSet><stat15Min><index>0</index></stat15Min></stat15MinSet>"
                      "</Statistics></Mote></Motes></config>",
                  {"<avgLatency>700</avgLatency>", "<numLostPackets>", "<reliability>", "<voltage>", "<temperature>",
                   "<chargeConsumption>"},
                  {}},
        QueryCase{"pathsOfMote", std::string("<config><Paths><Path><moteMac>") + kMac + "</moteMac></Path></Paths></config>",
                  {"<pathId>4</pathId><moteAMac>00-1B-1E-F9-00-00-00-02</moteAMac><moteBMac>00-1B-1E-F9-00-00-00-01</moteBMac>"
                   "<numLinks>4</numLinks><pathDirection>all</pathDirection><pathQuality>"},
                  {}},
        QueryCase{"sourceRoute",
                  std::string("<config><SourceRoutes><SourceRoute><destMacAddr>") + kMac +
                      "</destMacAddr></SourceRoute></SourceRoutes></config>",
                  {"<primaryPath><macAddr>00-1B-1E-F9-00-00-00-01</macAddr><macAddr>00-1B-1E-F9-00-00-00-02</macAddr>"
                   "</primaryPath>"},
                  {}}),
    [](const testing::TestParamInfo<QueryCase>& info) { return std::string(info.param.name); });

// A change through Set must show in the next Get on the same store. The full comparison also shows
// that asking for networkId brings no other Network element.
TEST(ConfigStore, SetNetworkIdIsSeenByGet)
{
    ConfigStore store;
    ASSERT_EQ(store.Set("<config><Network><networkId>4660</networkId></Network></config>").fault, 0);
    EXPECT_EQ(store.Get("<config><Network><networkId/></Network></config>", Motes()).text,
              "<config><Network><networkId>4660</networkId></Network></config>");
}

// The text between the tags is replaced as a whole, including the blank in "p w", while the blank
// between the elements and the plain element x stay as they were.
TEST(MaskSecretElements, ReplacesOnlyTheSecretContents)
{
    EXPECT_EQ(nmsim::MaskSecretElements("<a><password>p w</password> <joinKey>K</joinKey><x>1</x></a>"),
              "<a><password>***</password> <joinKey>***</joinKey><x>1</x></a>");
    // Without an end tag the mask runs to the end of the text, so a cut-off document does not
    // expose the start of a key. No end tag is added.
    EXPECT_EQ(nmsim::MaskSecretElements("<commonJoinKey>unterminated"), "<commonJoinKey>***");
}

}  // namespace
