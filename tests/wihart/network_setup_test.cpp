// Network set-up against the stand-in: the start-up set-up as a table of
// configurations and the documents the stand-in logs, a set-up that stops at
// a refused step, fast pipes, the access control list and mote states.
#include "wihart/network_setup.h"

#include <gtest/gtest.h>

#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "tests/wihart/lnm_test_support.h"
#include "config/device_status.h"
#include "wihart/lnm_client.h"

namespace {

using namespace lnmtest;

// Network set-up calls run against a simulated manager and are judged by what it logged: which
// methods arrived, in which order and with which documents. The fixture starts manager and client,
// then notes the length of the log, so that NewCalls returns only what a test caused itself.
// Set-up tests change the sandbox configuration first and load it with Record afterwards, because
// the record is filled at that moment. Secrets appear in the log as ***, so keys are checked by
// asking the manager to compare them. The last three tests call parsing and formatting functions
// directly, without a manager.
constexpr const char* kAccessPointMac = "00-1B-1E-F9-00-00-00-01";

// The member before divides the log: entries below that index belong to the start-up, those from
// it on to the test.
class NetworkSetup : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(StartManager(nmsim));
        ASSERT_EQ(InitLNMClient(), 0);
        // Must come last, or the client's start-up calls would count as calls of the test.
        before = Calls(nmsim).size();
    }
    // Copies the tail of the log, which is empty if nothing was sent since the mark. A test that
    // makes preparing calls can move the mark forward, as AclDeletionsGoOnAfterAFailure does.
    std::vector<Call> NewCalls()
    {
        std::vector<Call> all = Calls(nmsim);
        return std::vector<Call>(all.begin() + static_cast<long>(before), all.end());
    }
    // Loads the configuration as it stands now, so values set later do not reach the record. It
    // uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
    GatewayConfiguration* Record()
    {
        GatewayConfiguration* record = GetGatewayConfigurationRecord();
        InitGatewayConfigMemory(record);
        EXPECT_EQ(ReadGatewayConfiguration(0, record), 0);
        return record;
    }
    nmsimtest::NmsimProcess nmsim;
    size_t before = 0;
};

// networkId is text in the base that idType names: "291" in decimal and "123" in hex both send
// 291, since 1*256 + 2*16 + 3 = 291. The documents cover setConfig only; the advertising call
// between them is checked apart.
struct SetupCase {
    const char* name;
    const char* idType;
    const char* networkId;
    const char* securityMode;
    const char* joinKey1;
    const char* profile;
    std::vector<std::string> documents;  // setConfig documents, in order, as logged
};

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second
// ::testing::Test base next to the one from NetworkSetup.
class SetupTable : public NetworkSetup, public ::testing::WithParamInterface<SetupCase> {};

// This document and the next are expected in all four rows, as neither depends on a setting that
// the rows vary.
constexpr const char* kBlacklistDoc =
    "<config><Network><ChannelBlackList><frequency>2480</frequency></ChannelBlackList></Network></config>";
constexpr const char* kMaxMotesDoc = "<config><Network><maxMotes>250</maxMotes></Network></config>";

TEST_P(SetupTable, SendsTheDocumentsInOrder)
{
    const SetupCase& c = GetParam();
    SetConfigValue("NETWORKIDTYPE", c.idType);
    SetConfigValue("NETWORKID", c.networkId);
    SetConfigValue("SECURITYMODE", c.securityMode);
    SetConfigValue("JOINKEY1", c.joinKey1);
    SetConfigValue("GATEWAYPROFILE", c.profile);
    // Read only after the five settings above are written, otherwise the record would hold the old
    // values.
    GatewayConfiguration* record = Record();

    ASSERT_EQ(SetWirelessHartNetworkParameters(record), 0);

    std::vector<std::string> documents;
    std::vector<std::string> methods;
    // Two views of the same log: methods keeps the order of all calls, documents the contents of
    // the setConfig calls alone.
    for (const Call& call : NewCalls()) {
        methods.push_back(call.method);
        if (call.method == "setConfig") documents.push_back(call.args.back());
        if (call.method == "activateAdvertising") {
            EXPECT_EQ(call.args, (std::vector<std::string>{"<token>", "FF-FF-FF-FF-FF-FF-FF-FF", "10"}));
        }
    }
    EXPECT_EQ(documents, c.documents);
    std::vector<std::string> expectedMethods(c.documents.size(), "setConfig");
    // Advertising starts after the third document, the join key, and before the channel blacklist.
    // With six documents that makes seven calls, the fourth being activateAdvertising.
    expectedMethods.insert(expectedMethods.begin() + 3, "activateAdvertising");
    EXPECT_EQ(methods, expectedMethods);
    EXPECT_STREQ(record->sMaxMotes, "250");
    // The key arrives upper-cased, whatever the configuration's case.
    const std::string key = std::string("5EC0A11A") + "5EC0A22B5EC0A33C5EC0A44D";
    // In mode 0 one key serves the whole network; in mode 1 the key is stored for a single device
    // in the access control list, so the manager is asked under that device's MAC.
    if (std::string(c.securityMode) == "0") {
        EXPECT_EQ(nmsim.Control("secret-equals commonJoinKey " + key), "OK yes");
    } else {
        EXPECT_EQ(nmsim.Control("secret-equals joinKey:00-17-0D-00-00-38-00-01 " + key), "OK yes");
    }
}

// Profile 0 becomes P1 and 4 becomes P2, both with a period of 400. Profile 1 becomes Manual with
// its own period and frame sizes. Profile 7 sends no bandwidth document, yet the set-up still
// returns 0 and goes on to the mote limit. The hex ID 4cd is sent as 4*256 + 12*16 + 13 = 1229.
// Documents are compared as whole strings, so the blanks between elements count too.
INSTANTIATE_TEST_SUITE_P(
    Configurations, SetupTable,
    ::testing::Values(
        SetupCase{.name = "DecimalIdCommonKeyP1", .idType = "dec", .networkId = "291", .securityMode = "0",
                  .joinKey1 = "5ec0a11a", .profile = "0",
                  .documents = {"<config><Network><networkId>291</networkId></Network></config>",
                                "<config><Security><securityMode>acceptCommonJoinKey</securityMode></Security></config>",
                                "<config><Security><commonJoinKey>***</commonJoinKey></Security></config>",
                                kBlacklistDoc,
                                "<config><Network><bandwidthProfile>P1</bandwidthProfile> "
                                "<minServicesPkPeriod>400</minServicesPkPeriod></Network></config>",
                                kMaxMotesDoc}},
        SetupCase{.name = "HexIdAclManual", .idType = "hex", .networkId = "123", .securityMode = "1",
                  .joinKey1 = "5EC0A11A", .profile = "1",
                  .documents = {"<config><Network><networkId>291</networkId></Network></config>",
                                "<config><Security><securityMode>acceptACL</securityMode></Security></config>",
                                "<config><Security><Acl><Device><macAddr>00-17-0D-00-00-38-00-01</macAddr>"
                                "<joinKey>***</joinKey> </Device></Acl></Security></config>",
                                kBlacklistDoc,
                                "<config><Network><bandwidthProfile>Manual</bandwidthProfile> "
                                "<minServicesPkPeriod>100</minServicesPkPeriod> <manualUSFrameSize>128"
                                "</manualUSFrameSize> <manualDSFrameSize>128</manualDSFrameSize></Network></config>",
                                kMaxMotesDoc}},
        SetupCase{.name = "ProfileSevenSkipped", .idType = "hex", .networkId = "4cd", .securityMode = "0",
                  .joinKey1 = "5EC0A11A", .profile = "7",
                  .documents = {"<config><Network><networkId>1229</networkId></Network></config>",
                                "<config><Security><securityMode>acceptCommonJoinKey</securityMode></Security></config>",
                                "<config><Security><commonJoinKey>***</commonJoinKey></Security></config>",
                                kBlacklistDoc, kMaxMotesDoc}},
        SetupCase{.name = "ProfileFourIsP2", .idType = "dec", .networkId = "1229", .securityMode = "0",
                  .joinKey1 = "5EC0A11A", .profile = "4",
                  .documents = {"<config><Network><networkId>1229</networkId></Network></config>",
                                "<config><Security><securityMode>acceptCommonJoinKey</securityMode></Security></config>",
                                "<config><Security><commonJoinKey>***</commonJoinKey></Security></config>",
                                kBlacklistDoc,
                                "<config><Network><bandwidthProfile>P2</bandwidthProfile> "
                                "<minServicesPkPeriod>400</minServicesPkPeriod></Network></config>",
                                kMaxMotesDoc}}),
    [](const ::testing::TestParamInfo<SetupCase>& info) { return std::string(info.param.name); });

// The network ID is the first step and its failure ends the set-up, so one call is all that the
// log shows. The failure is also left in DEVICESTATUS and the program log.
TEST_F(NetworkSetup, RefusedNetworkIdStopsTheSetUp)
{
    GatewayConfiguration* record = Record();
    ASSERT_EQ(nmsim.Control("fault setConfig 1099 1"), "OK");
    EXPECT_EQ(SetWirelessHartNetworkParameters(record), -1);
    EXPECT_EQ(Methods(NewCalls()), std::vector<std::string>{"setConfig"});
    EXPECT_EQ(ConfigValue("DEVICESTATUS"), GetDeviceStatusText(3));
    EXPECT_NE(ReadFile(kProgramLog).find("ERRLNM : Error Setting Network ID"), std::string::npos);
}

// A zeroed record and a null pointer are both turned down before anything is sent, with a device
// status other than that of a refused network ID.
TEST_F(NetworkSetup, ARecordNeverReadIsNotPushed)
{
    GatewayConfiguration record{};
    EXPECT_EQ(SetWirelessHartNetworkParameters(&record), -1);
    EXPECT_EQ(SetWirelessHartNetworkParameters(nullptr), -1);
    EXPECT_TRUE(NewCalls().empty());
    EXPECT_EQ(ConfigValue("DEVICESTATUS"), GetDeviceStatusText(12));
}

TEST_F(NetworkSetup, FailedSecurityModeSkipsOnlyTheJoinKey)
{
    GatewayConfiguration* record = Record();
    // A full run makes seven calls. Here the security mode and the join key that depends on it are
    // missing, so five remain, and the result is still 0.
    record->nSecurityMode = 2;  // refused without a call
    ASSERT_EQ(SetWirelessHartNetworkParameters(record), 0);
    const std::vector<std::string> expected = {"setConfig", "activateAdvertising", "setConfig", "setConfig",
                                               "setConfig"};
    EXPECT_EQ(Methods(NewCalls()), expected);
}

TEST_F(NetworkSetup, MalformedValuesAreRefusedBeforeAnyCall)
{
    EXPECT_EQ(SetNetworkId("", XMLRPC_CLIENT_SOCKET_CMD), -1);
    EXPECT_EQ(SetNetworkId("zz", XMLRPC_CLIENT_SOCKET_CMD), -1);
    // The ID is read as hex here, as the accepted "ffff" below shows, so "10000" is 65536, one
    // more than 16 bits hold.
    EXPECT_EQ(SetNetworkId("10000", XMLRPC_CLIENT_SOCKET_CMD), -1);
    // Eight digits are only a quarter of the 32 a key needs. The next line has all 32 but carries
    // markup after them, which is refused as well.
    EXPECT_EQ(SetCommonJoinKey("5EC0A11A", XMLRPC_CLIENT_SOCKET_CMD), -1);
    EXPECT_EQ(SetCommonJoinKey("5EC0A11A5EC0A22B5EC0A33C5EC0A44D</commonJoinKey>", XMLRPC_CLIENT_SOCKET_CMD), -1);
    EXPECT_EQ(SetJoinKeyForAclMote("00-17-0D-00-00-38-00-01</macAddr><x>", kFixtureJoinKey, XMLRPC_CLIENT_SOCKET_CMD),
              -1);
    EXPECT_EQ(DeleteDeviceFromACL("00-17-0D</macAddr>", XMLRPC_CLIENT_SOCKET_CMD), -1);
    EXPECT_EQ(SetMaxNumberOfMotes("25x", XMLRPC_CLIENT_SOCKET_CMD), -1);
    uint8_t state = 0;
    EXPECT_EQ(GetMoteState("<x/>", &state, XMLRPC_CLIENT_SOCKET_CMD), -1);
    // One check covers all the refusals above: none of them reached the manager.
    EXPECT_TRUE(NewCalls().empty());
    // The largest ID is accepted, which also shows that the client could still send after the
    // refusals.
    EXPECT_EQ(SetNetworkId("ffff", XMLRPC_CLIENT_SOCKET_CMD), 0);
    EXPECT_EQ(NewCalls().back().args.back(), "<config><Network><networkId>65535</networkId></Network></config>");
}

// args leaves out the token, which the test puts in front. For an activation it holds the MAC and
// the direction, for a deactivation the MAC alone.
struct PipeCase {
    int status;
    int id;
    int result;
    std::vector<std::string> args;  // of the one call after the token; empty: no call
    const char* method;
};

class FastPipe : public NetworkSetup, public ::testing::WithParamInterface<PipeCase> {};

TEST_P(FastPipe, StatusMapsToItsCall)
{
    const PipeCase& c = GetParam();
    EXPECT_EQ(RequestUpdateToDeviceFastPipeStatus("00-1B-1E-F9-00-00-00-02", c.status, c.id), c.result);
    const std::vector<Call> calls = NewCalls();
    // Without a call there is no calls[0] to look at, so the test ends here.
    if (c.args.empty()) {
        EXPECT_TRUE(calls.empty());
        return;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, c.method);
    std::vector<std::string> expected = {"<token>"};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(calls[0].args, expected);
}

// Status 1 succeeds without a call, whereas status 5 is refused; both have empty args, so only the
// result tells them apart. The last row pairs the valid status 2 with client 14, so its -1 comes
// from the client number.
INSTANTIATE_TEST_SUITE_P(
    Statuses, FastPipe,
    ::testing::Values(PipeCase{0, 7, 0, {"00-1B-1E-F9-00-00-00-02"}, "deactivateFastPipe"},
                      PipeCase{1, 7, 0, {}, ""},
                      PipeCase{2, 7, 0, {"00-1B-1E-F9-00-00-00-02", "Bi"}, "activateFastPipe"},
                      PipeCase{3, 7, 0, {"00-1B-1E-F9-00-00-00-02", "UniUp"}, "activateFastPipe"},
                      PipeCase{4, 6, 0, {"00-1B-1E-F9-00-00-00-02", "UniDown"}, "activateFastPipe"},
                      PipeCase{5, 7, -1, {}, ""},
                      PipeCase{2, 14, -1, {}, ""}),
    [](const ::testing::TestParamInfo<PipeCase>& info) {
        // gtest needs unique names within a suite. Status 2 occurs twice, and the client number
        // separates Status2Client7 from Status2Client14.
        return "Status" + std::to_string(info.param.status) + "Client" + std::to_string(info.param.id);
    });

TEST_F(NetworkSetup, AclAdditionsStopAtTheFirstFailure)
{
    // The second MAC is one digit short. It stands between two good ones, so a single logged call
    // proves that the third was not tried.
    const char macs[3][kMacTextSize] = {"00-1B-1E-F9-00-00-00-02", "00-1B-1E-F9-00-00-00-0", "00-1B-1E-F9-00-00-00-04"};
    EXPECT_EQ(AddMacsToGatewayACL(macs, 3, nullptr, XMLRPC_CLIENT_IO_SCHEDULE), -1);
    const std::vector<Call> calls = NewCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args.back(), "<config><Security><Acl><Device><macAddr>00-1B-1E-F9-00-00-00-02</macAddr>"
                                    "<joinKey>***</joinKey></Device></Acl></Security></config>");
    // The call passed nullptr as the key, and the manager holds the configured join key, so null
    // selects that one.
    EXPECT_EQ(nmsim.Control(std::string("secret-equals joinKey:00-1B-1E-F9-00-00-00-02 ") + kFixtureJoinKey), "OK yes");
}

TEST_F(NetworkSetup, EveryConnectedDeviceOfTheDatabaseJoinsTheAcl)
{
    // The connected devices are looked up in the database, which the fixture does not open.
    ASSERT_EQ(InitializeDatabase(), 0);
    EXPECT_EQ(AddDevicesToGatewayACL(nullptr, XMLRPC_CLIENT_IO_SCHEDULE), 0);
    EXPECT_TRUE(NewCalls().empty()) << "no connected device, no call";

    const char* macs[] = {"00-1B-1E-F9-00-00-00-02", "00-1B-1E-F9-00-00-00-03", "00-1B-1E-F9-00-00-00-04"};
    for (uint32_t i = 0; i < 3; ++i) {
        const int fileIdx = WriteNewDeviceRecordEntry(i + 2, macs[i]);
        ASSERT_GE(fileIdx, 0);
        // The third stays disconnected.
        if (i < 2) {
            // Status 0 means connected. A new record does not count as connected until this is
            // set, which is why the third device gets no call.
            ASSERT_EQ(SetDeviceConnectionStatus(fileIdx, 0), 0);
        }
    }
    EXPECT_EQ(AddDevicesToGatewayACL(nullptr, XMLRPC_CLIENT_IO_SCHEDULE), 0);
    const std::vector<Call> calls = NewCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[0].args.back().find(macs[0]), std::string::npos);
    EXPECT_NE(calls[1].args.back().find(macs[1]), std::string::npos);
    EXPECT_EQ(nmsim.Control(std::string("secret-equals joinKey:") + macs[1] + " " + kFixtureJoinKey), "OK yes");
}

// Unlike additions, deletions try every entry and return -1 at the end if one of them failed.
TEST_F(NetworkSetup, AclDeletionsGoOnAfterAFailure)
{
    const char add[2][kMacTextSize] = {"00-1B-1E-F9-00-00-00-02", "00-1B-1E-F9-00-00-00-04"};
    ASSERT_EQ(AddMacsToGatewayACL(add, 2, kFixtureJoinKey, XMLRPC_CLIENT_IO_SCHEDULE), 0);
    // Moves the mark past the two additions, so that only the deletions are counted below.
    before = Calls(nmsim).size();
    const char remove[3][kMacTextSize] = {"00-1B-1E-F9-00-00-00-02", "00-1B-1E-F9-00-00-00-03",
                                          "00-1B-1E-F9-00-00-00-04"};
    // The device ending in 03 was never added, so its deletion fails; the third call shows that
    // the loop went on.
    EXPECT_EQ(DeleteDevicesFromACL(remove, 3, XMLRPC_CLIENT_IO_SCHEDULE), -1);
    EXPECT_EQ(Methods(NewCalls()), (std::vector<std::string>{"deleteConfig", "deleteConfig", "deleteConfig"}));
    EXPECT_NE(ReadFile(kProgramLog).find("Failed to delete device MAC = 00-1B-1E-F9-00-00-00-03 from ACL"),
              std::string::npos);
    // A count of 0 is a success, whatever the array holds.
    EXPECT_EQ(DeleteDevicesFromACL(remove, 0, XMLRPC_CLIENT_IO_SCHEDULE), 0);
}

TEST_F(NetworkSetup, AccessPointIsOperational)
{
    EXPECT_EQ(IsMoteOperational(kAccessPointMac, XMLRPC_CLIENT_ALARMS_WARNINGS), 1);
    EXPECT_EQ(NewCalls().back().args.back(),
              std::string("<config><Motes><Mote><macAddr>") + kAccessPointMac + "</macAddr><state/> </Mote></Motes></config>");
    // A mote that is not found operational gives a plain 0, not an error value.
    EXPECT_EQ(IsMoteOperational("00-1B-1E-F9-00-00-0F-0F", XMLRPC_CLIENT_ALARMS_WARNINGS), 0);
}

// With several motes in the answer the first one counts: Idle gives 0 and the Lost after it is
// ignored. An unknown state name, a missing state, no mote at all and broken XML are failures.
TEST(ParseMoteState, Answers)
{
    struct Row {
        const char* answer;
        int result;
        uint8_t state;
    };
    const Row rows[] = {
        {"<config><Motes><Mote><macAddr>x</macAddr><state>Operational</state></Mote></Motes></config>", 0, 5},
        {"<config><Motes><Mote><state>Idle</state></Mote><Mote><state>Lost</state></Mote></Motes></config>", 0, 0},
        {"<config><Motes><Mote><state>Sleeping</state></Mote></Motes></config>", -1, 0},
        {"<config><Motes><Mote><macAddr>x</macAddr></Mote></Motes></config>", -1, 0},
        {"<config><Motes/></config>", -1, 0},
        {"not xml <", -1, 0},
    };
    for (const Row& row : rows) {
        // The Idle row expects 0, so the start value must be something else to show that the
        // parser really wrote it.
        uint8_t state = 99;
        EXPECT_EQ(ParseMoteState(row.answer, &state), row.result) << row.answer;
        // The state is compared on success only; the 0 in the failing rows is a filler.
        if (row.result == 0) {
            EXPECT_EQ(state, row.state) << row.answer;
        }
    }
    uint8_t state = 0;
    EXPECT_EQ(ParseMoteState(nullptr, &state), -1);
}

TEST(GetJoinKeyFromXmlConfig, FourPartsOfEightHexDigits)
{
    // No fixture starts a client here, so the test prepares the XML parser itself.
    InitXmlParser();
    // Four parts of eight digits make 32 characters, plus one for the terminator.
    char key[33];
    ASSERT_EQ(GetJoinKeyFromXmlConfig(key), 0);
    EXPECT_STREQ(key, kFixtureJoinKey);
    SetConfigValue("JOINKEY3", "5EC0A3");
    EXPECT_EQ(GetJoinKeyFromXmlConfig(key), -1);
    // The buffer still held the good key from the first call, so a failure must empty it and not
    // leave an old key behind.
    EXPECT_STREQ(key, "");
    // The length is right this time, but G is not a hex digit.
    SetConfigValue("JOINKEY3", "5EC0A33G");
    EXPECT_EQ(GetJoinKeyFromXmlConfig(key), -1);
}

TEST(BuildBandwidthProfileXml, SingleBlanksBetweenElements)
{
    std::string out;
    BuildBandwidthProfileXml(out, "Manual", 400, 1024, 256);
    EXPECT_EQ(out, "<bandwidthProfile>Manual</bandwidthProfile> <minServicesPkPeriod>400</minServicesPkPeriod> "
                   "<manualUSFrameSize>1024</manualUSFrameSize> <manualDSFrameSize>256</manualDSFrameSize>");
    // The same string is used again, which shows that the function replaces its content and does
    // not append. With P2 and both frame sizes 0 the two frame elements are left out.
    BuildBandwidthProfileXml(out, "P2", 400, 0, 0);
    EXPECT_EQ(out, "<bandwidthProfile>P2</bandwidthProfile> <minServicesPkPeriod>400</minServicesPkPeriod>");
}

}  // namespace
