// The IO schedule applied against the stand-in manager and its simulated
// device, with the link group running as the service runs it: the single
// item actions and comparisons, the whole upload with its results, the LAN
// address change through the sandbox's stand-in, and the export.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/pool.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "devicedb/cmddata.h"
#include "hartcmd/hart_cmd_index.h"
#include "tests/support/files.h"
#include "tests/wihart/lnm_test_support.h"
#include "tests/wihart/wihart_group_support.h"
#include "weblink/io_schedule.h"
#include "weblink/io_schedule_items.h"
#include "wihart/manager_requests.h"
#include "wihart/tx_stack.h"

namespace {

using lnmtest::Call;
using lnmtest::ConfigValue;
using lnmtest::SetConfigValue;

// The device that the uploads below address by MAC. SetUp waits until it has joined, so a test
// body can rely on its database record being there.
constexpr const char* kDeviceMac = "00-1B-1E-F9-00-00-00-02";
constexpr const char* kSecondMac = "00-1B-1E-F9-00-00-00-03";  // the stand-in's adapter
// Uploads and the export share this one path: Upload writes the document here for processing, and
// CreateIoScheduleFile replaces whatever is here.
constexpr const char* kScheduleFile = "/var/www/XML/IOSchedule.xml";
// 32 hex digits, which is 16 bytes. It has to differ from the fixture's join key, because the
// comparisons below expect it to count as a change.
constexpr const char* kNewKey = "00112233445566778899AABBCCDDEEFF";

// The application's time: every pause moves the clock by its length and
// really waits only a little, so 240-s limits pass in seconds.
std::atomic<uint64_t> g_nowMs{1000000};
uint64_t FakeClock() { return g_nowMs.load(); }
void FakeSleep(uint32_t ms)
{
    // The clock gains the whole pause while the thread really sleeps 10 ms. The real sleep is
    // needed because the simulator runs in real time and takes 20 ms to answer; without it each
    // limit would run out before an answer could arrive. A 240-s wait made of 1000-ms pauses takes
    // 240 passes, about 2.4 s.
    g_nowMs += ms;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Returns 1 for each completed item without looking at it. These tests judge by the stored
// results, the database and the simulator's call log instead.
int IgnoreCompletion(const QueueItem*) { return 1; }

// Pastes the value in as it stands, without escaping. A value holding an ampersand or an angle
// bracket would make the document malformed, so uploads built with this use plain text.
std::string E(const std::string& name, const std::string& value) { return "<" + name + ">" + value + "</" + name + ">"; }
std::string Doc(const std::string& body) { return "<IOSchedule>" + body + "</IOSchedule>"; }
std::string Gateway(const std::string& children) { return "<Gateway>" + children + "</Gateway>"; }
std::string Slave(const std::string& children) { return "<Slave>" + children + "</Slave>"; }

// Gives each test its own simulator and running link group, with the fake clock in place. Tests
// upload a document, then read the results and compare the simulator's calls made after mark_ with
// what the document should cause. A failed assertion in SetUp skips the test body, but TearDown
// still runs.
class IoScheduleApply : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testsupport::InSandbox());
        // The clock is shared by the whole process, so it is put back to its starting value before
        // each test.
        g_nowMs = 1000000;
        SetIoScheduleTime(FakeClock, FakeSleep);
        ASSERT_EQ(wihartgroup::StartLinkGroup(nmsim_,
                                              {"--devices", "1", "--first-join-ms", "100", "--join-interval-ms", "50",
                                               "--answer-delay-ms", "20"},
                                              IgnoreCompletion),
                  "");
        // device_ becomes the index that the database calls take as their file index.
        ASSERT_TRUE(wihartgroup::WaitForDevice(kDeviceMac, &device_, &slave_));
        int second = -1;
        uint8_t secondSlave = 0;
        // The second device must have joined too. Otherwise its joining could still change the
        // database or the call log while a test is running.
        ASSERT_TRUE(wihartgroup::WaitForDevice(kSecondMac, &second, &secondSlave));
        // The link's set-up ends with the channel blacklist; later calls are the schedule's.
        ASSERT_TRUE(nmsim_.WaitForLog("ChannelBlackList"));
        InitIoScheduleErrorTextLengths();
        // Has to stay the last step: calls logged before this point belong to the start-up and
        // would otherwise show up in Changes().
        mark_ = lnmtest::Calls(nmsim_).size();
    }
    void TearDown() override
    {
        SetIoScheduleTime(nullptr, nullptr);
        // Stopping returns the pool counts, so a request buffer that a test's exchange failed to
        // give back shows up in that same test.
        const wihartgroup::PoolCounts left = wihartgroup::StopLinkGroup(nmsim_);
        EXPECT_EQ(left.wiHartRequest, 0u) << "a request buffer was lost";
    }

    // Calls since the mark, leaving out the read-only ones.
    std::vector<Call> Changes()
    {
        // Fetches the whole log on each call, so the result grows as a test goes on. Tests that
        // compare sizes call this before and after the step they look at.
        std::vector<Call> all = lnmtest::Calls(nmsim_);
        std::vector<Call> out;
        for (size_t i = mark_; i < all.size(); ++i) {
            const std::string& m = all[i].method;
            // sendRequest is left out as well, although it can carry a write command to a device.
            // An empty result therefore means no change to the manager itself; device traffic has
            // to be looked up through CallsOf or the request pool.
            if (m == "getConfig" || m == "sendRequest" || m == "getLatency" || m == "login" || m == "control") continue;
            out.push_back(all[i]);
        }
        return out;
    }
    // Keeps the order of the calls, which the ACL and reset tests compare as a sequence.
    std::vector<std::string> ChangeMethods()
    {
        std::vector<std::string> out;
        for (const Call& c : Changes()) out.push_back(c.method);
        return out;
    }
    static std::string DatabaseLongTag(int fileIdx)
    {
        DeviceDefinitionRecord def{};
        EXPECT_EQ(ReadDeviceDefinition(fileIdx, &def), 0);
        char tag[kLongTagTextSize];
        // The record's tag is a fixed-width field padded with spaces and has no terminator. The
        // zero-filled buffer supplies one, which relies on kLongTagTextSize being larger than
        // kLongTagSize; TrimCopy then drops the padding.
        char raw[kLongTagTextSize] = {};
        memcpy(raw, def.DeviceLongTag, kLongTagSize);
        TrimCopy(tag, sizeof tag, raw);
        return tag;
    }
    // Runs the processing in the calling thread and returns its result, 0 or -1 in the tests
    // below. A 0 does not exclude a recorded gateway error, so tests read Results() as well.
    static int Upload(const std::string& xml)
    {
        testsupport::WriteFile(kScheduleFile, xml);
        return ProcessNewIoScheduleFile(nullptr);
    }
    static IoScheduleResults Results(uint32_t* gatewayFailed = nullptr)
    {
        // The static buffer is filled anew on each call and returned by value, so a caller's
        // earlier copy stays as it was.
        static IoScheduleResults r;
        uint32_t failed = 0;
        EXPECT_EQ(GetIoScheduleResults(&r, &failed), 0);
        // The count goes through a local so that callers who don't need it can leave the pointer
        // out.
        if (gatewayFailed != nullptr) *gatewayFailed = failed;
        return r;
    }

    nmsimtest::NmsimProcess nmsim_;
    // -1 until SetUp has found the device.
    int device_ = -1;
    uint8_t slave_ = 0;
    // Index into the simulator's call log at which the test's own calls begin. A test may move it
    // forward to leave out its own preparation.
    size_t mark_ = 0;
};

// ---- Payloads ---------------------------------------------------------------------

TEST(IoSchedulePayloads, LongTagIsSpacePaddedTo32Bytes)
{
    uint8_t data[kLongTagSize];
    ASSERT_EQ(BuildLongTagRequestData("TT-01", data), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 5), "TT-01");
    // 5 characters of text and 27 spaces make the 32 bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data) + 5, 27), std::string(27, ' '));
    // The two bytes C3 A9 are the UTF-8 form of U+00E9, so they must come out as the single byte
    // E9. The length in bytes therefore shrinks on conversion.
    ASSERT_EQ(BuildLongTagRequestData("\xC3\xA9", data), 0);
    EXPECT_EQ(data[0], 0xE9) << "the file's UTF-8 goes to the device as Latin-1";
    // One character more than the field holds is refused, not cut off.
    EXPECT_EQ(BuildLongTagRequestData(std::string(33, 'A').c_str(), data), -1);
}

// The layout is one byte for the burst message, then the period and the maximum with four bytes
// each. The maximum sent is the larger of the two values passed in: 32000 with 16000 gives 32000
// (0x7D00) twice, while 300 with 64000 keeps both as they are.
TEST(IoSchedulePayloads, BurstPeriodCarriesTheLargerMaximumBigEndian)
{
    uint8_t data[kBurstPeriodRequestSize];
    BuildBurstPeriodRequestData(2, 32000, 16000, data);
    const uint8_t expected[] = {2, 0x00, 0x00, 0x7D, 0x00, 0x00, 0x00, 0x7D, 0x00};
    EXPECT_EQ(0, memcmp(data, expected, sizeof expected));
    BuildBurstPeriodRequestData(0, 300, 64000, data);
    // 300 is 0x12C; squeezed into one byte it would arrive as 44.
    EXPECT_EQ(GetU32BE(data + 1), 300u) << "300 is not narrowed";
    EXPECT_EQ(GetU32BE(data + 5), 64000u);
}

// ---- Comparisons ------------------------------------------------------------------

struct NetworkIdCompare {
    // The stored pair goes into the configuration; id and format are what an uploaded file would
    // carry.
    const char* storedId;
    const char* storedType;
    const char* id;
    const char* format;
    // The expected return value: 1 when the new value has to be applied, 0 when it equals the
    // stored one.
    int differs;
};

// The IDs are compared as numbers, not as text: 4cd is 4*256 + 12*16 + 13 = 1229, so it equals
// decimal 1229 in either direction, and the case of the hex digits plays no part. 99999 doesn't
// fit in 16 bits and still has to count as different.
TEST_F(IoScheduleApply, NetworkIdComparisonAcrossFormats)
{
    const NetworkIdCompare cases[] = {
        {"1229", "dec", "1229", "dec", 0}, {"1229", "dec", "4cd", "hex", 0}, {"1229", "dec", "4CD", "hex", 0},
        {"1229", "dec", "1230", "dec", 1}, {"4cd", "hex", "1229", "dec", 0}, {"4CD", "hex", "4cd", "hex", 0},
        {"4cd", "hex", "4ce", "hex", 1},   {"4cd", "hex", "99999", "dec", 1},
    };
    for (const NetworkIdCompare& c : cases) {
        SetConfigValue("NETWORKID", c.storedId);
        SetConfigValue("NETWORKIDTYPE", c.storedType);
        EXPECT_EQ(ShouldNetworkIdUpdateBeProcessed(c.id, c.format), c.differs)
            << c.storedId << "/" << c.storedType << " vs " << c.id << "/" << c.format;
    }
}

// One row holds an item tag, the value a file would carry and the expected answer, with 1 meaning
// it differs from the configuration.
struct GatewayCompare {
    int tag;
    const char* value;
    int differs;
};

// Words from the file are matched against stored numbers and flags, such as default against
// profile 0 and enable against ON. A profile word that isn't known yields 0, the same answer as an
// unchanged value.
TEST_F(IoScheduleApply, GatewayValueComparisonForEveryTag)
{
    // The sandbox configuration: LONGTAG "SANDBOX GATEWAY", dhcp, 127.0.0.1/255.0.0.0,
    // profile 0, port 502, advertising ON for 10.
    const GatewayCompare cases[] = {
        {IOS_GW_LONG_TAG, "SANDBOX GATEWAY", 0}, {IOS_GW_LONG_TAG, "OTHER", 1},
        {IOS_GW_IP_ASSIGNMENT, "dhcp", 0},       {IOS_GW_IP_ASSIGNMENT, "manual", 1},
        {IOS_GW_IP_ADDRESS, "127.0.0.1", 0},     {IOS_GW_IP_ADDRESS, "10.0.0.1", 1},
        {IOS_GW_SUBNET_MASK, "255.0.0.0", 0},    {IOS_GW_SUBNET_MASK, "255.255.0.0", 1},
        {IOS_GW_PROFILE, "default", 0},          {IOS_GW_PROFILE, "p1", 1},
        {IOS_GW_PROFILE, "unknown", 0},          {IOS_GW_MODBUS_TCP, "502", 0},
        {IOS_GW_MODBUS_TCP, "300", 1},           {IOS_GW_ADVERTISING, "enable", 0},
        {IOS_GW_ADVERTISING, "disable", 1},      {IOS_GW_ADVERTISING_TIME, "10", 0},
        {IOS_GW_ADVERTISING_TIME, "300", 1},     {IOS_GW_JOIN_KEY, kNewKey, 0},
    };
    for (const GatewayCompare& c : cases) {
        EXPECT_EQ(ShouldGatewayValueBeProcessed(c.tag, c.value), c.differs) << c.tag << " " << c.value;
    }
    // The per-tag comparison above answers 0 for the join key even when the key is new. The key
    // has a comparison of its own, which does tell the two keys apart.
    EXPECT_EQ(ShouldJoinKeyUpdateBeProcessed(lnmtest::kFixtureJoinKey), 0);
    EXPECT_EQ(ShouldJoinKeyUpdateBeProcessed(kNewKey), 1);
}

// Works on a local copy of the device record that is never written back, so the database keeps its
// values. The network ID and the join key are not set in that copy; they are compared with the
// fixture's values.
TEST_F(IoScheduleApply, DeviceValueComparisonForTagsTwoToSeven)
{
    DeviceDefinitionRecord def{};
    ASSERT_EQ(ReadDeviceDefinition(device_, &def), 0);
    // Padded with spaces as in the database, to show that the padding doesn't make FT-101 look
    // different from the file's unpadded text.
    memset(def.DeviceLongTag, ' ', kLongTagSize);
    memcpy(def.DeviceLongTag, "FT-101", 6);
    def.nCmd3UpdatePeriod = 32000;
    def.nCmd3BurstMessage = 0;
    def.nRoutingStatus = 1;
    IoScheduleDeviceItems d{};
    struct Row {
        int tag;
        const char* field;
        char* target;
        size_t size;
        int differs;
    };
    // Each target points into d, so a row overwrites what the row before it left in the same
    // field. The rows must therefore be copied and compared one at a time.
    const Row rows[] = {
        {IOS_DEV_NEW_LONG_TAG, "FT-101", d.New_Long_Tag, sizeof d.New_Long_Tag, 0},
        {IOS_DEV_NEW_LONG_TAG, "FT-102", d.New_Long_Tag, sizeof d.New_Long_Tag, 1},
        {IOS_DEV_BURST_PERIOD, "32000", d.Burst_Period, sizeof d.Burst_Period, 0},
        {IOS_DEV_BURST_PERIOD, "300", d.Burst_Period, sizeof d.Burst_Period, 1},
        {IOS_DEV_ROUTING, "enable", d.Routing_Device, sizeof d.Routing_Device, 0},
        {IOS_DEV_ROUTING, "disable", d.Routing_Device, sizeof d.Routing_Device, 1},
        {IOS_DEV_JOIN_KEY, lnmtest::kFixtureJoinKey, d.Join_Key_Slave, sizeof d.Join_Key_Slave, 0},
        {IOS_DEV_JOIN_KEY, kNewKey, d.Join_Key_Slave, sizeof d.Join_Key_Slave, 1},
    };
    for (const Row& r : rows) {
        OsStrlcpy(r.target, r.size, r.field);
        EXPECT_EQ(ShouldDeviceValueBeProcessed(r.tag, def, d), r.differs) << r.tag << " " << r.field;
    }
    // ID and format form one value, so both are filled in before either tag is compared. 4cd in
    // hex equals the stored 1229; 1230 in decimal doesn't, and asking through the format's tag
    // gives that answer too.
    OsStrlcpy(d.Network_ID_Slave, sizeof d.Network_ID_Slave, "4cd");
    OsStrlcpy(d.Network_ID_Format_Slave, sizeof d.Network_ID_Format_Slave, "hex");
    EXPECT_EQ(ShouldDeviceValueBeProcessed(IOS_DEV_NETWORK_ID, def, d), 0);
    OsStrlcpy(d.Network_ID_Slave, sizeof d.Network_ID_Slave, "1230");
    OsStrlcpy(d.Network_ID_Format_Slave, sizeof d.Network_ID_Format_Slave, "dec");
    EXPECT_EQ(ShouldDeviceValueBeProcessed(IOS_DEV_NETWORK_ID_FORMAT, def, d), 1);
}

// ---- Gateway actions --------------------------------------------------------------

TEST_F(IoScheduleApply, AdvertisingTimeIsRangeCheckedNeverNarrowed)
{
    ASSERT_EQ(ProcessActivateAdvertisingRequest("255", 1), 0);
    ASSERT_EQ(ProcessActivateAdvertisingRequest("0", 1), 0);
    // With the enable flag at 0 the manager is sent a time of 0, while the configuration keeps the
    // 200. That is why the last of the three logged times below is 0 and ADVERTISINGTIME is 200.
    ASSERT_EQ(ProcessActivateAdvertisingRequest("200", 0), 0);
    // Counted after the three accepted calls, so an equal count later shows that neither refused
    // value reached the manager.
    const size_t before = lnmtest::CallsOf(nmsim_, "activateAdvertising").size();
    EXPECT_EQ(ProcessActivateAdvertisingRequest("300", 1), -1) << "300 would reach the manager as 44";
    EXPECT_EQ(ProcessActivateAdvertisingRequest("-1", 1), -1);
    const std::vector<Call> calls = lnmtest::CallsOf(nmsim_, "activateAdvertising");
    ASSERT_EQ(calls.size(), before);
    std::vector<std::string> times;
    for (const Call& c : calls) times.push_back(c.args.back());
    // Guards the end() - 3 below, which would be out of range with fewer entries.
    ASSERT_GE(times.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(times.end() - 3, times.end()), (std::vector<std::string>{"255", "0", "0"}));
    EXPECT_EQ(ConfigValue("ADVERTISING"), "OFF") << "disable turns advertising off";
    EXPECT_EQ(ConfigValue("ADVERTISINGTIME"), "200");
    ASSERT_EQ(ProcessActivateAdvertisingRequest("200", 1), 0);
    EXPECT_EQ(ConfigValue("ADVERTISING"), "ON");
}

TEST_F(IoScheduleApply, ProfileWordsSelectTheirNumbers)
{
    // Pairs each word a file may use with the number that is stored for it.
    const std::pair<const char*, const char*> cases[] = {{"25 node", "1"}, {"legacy", "2"}, {"p1", "3"}, {"p2", "4"}, {"default", "0"}};
    for (const auto& [word, stored] : cases) {
        ASSERT_EQ(ProcessBandwidthProfileRequest(word), 0) << word;
        EXPECT_EQ(ConfigValue("GATEWAYPROFILE"), stored) << word;
    }
    const size_t before = Changes().size();
    EXPECT_EQ(ProcessBandwidthProfileRequest("P3"), -1);
    EXPECT_EQ(Changes().size(), before) << "an unknown profile reaches no manager";
}

TEST_F(IoScheduleApply, DecimalGatewayNetworkIdIsStoredAsHex)
{
    // ID and format travel as one string with a comma between them. Decimal 1230 is 4*256 + 12*16
    // + 14, hence 4ce.
    ASSERT_EQ(ProcessNetworkIdRequest(GetApMoteMac(), IOS_TARGET_GATEWAY, "1230,dec", nullptr), 0);
    EXPECT_EQ(ConfigValue("NETWORKID"), "4ce");
    EXPECT_EQ(ConfigValue("NETWORKIDTYPE"), "hex");
    EXPECT_EQ(ShouldNetworkIdUpdateBeProcessed("1230", "dec"), 0) << "the same ID in decimal counts as equal";
    // In turn: more than 16 bits, digits that aren't hex, zero, no format at all, and an unknown
    // format. The stored ID must survive all five.
    for (const char* bad : {"99999,dec", "12zz,hex", "0,hex", "1230", "1230,oct"}) {
        EXPECT_EQ(ProcessNetworkIdRequest(GetApMoteMac(), IOS_TARGET_GATEWAY, bad, nullptr), -1) << bad;
    }
    EXPECT_EQ(ConfigValue("NETWORKID"), "4ce");
}

TEST_F(IoScheduleApply, GatewayJoinKeyAndModbusPort)
{
    ASSERT_EQ(ProcessJoinKeyRequest(GetApMoteMac(), IOS_TARGET_GATEWAY, kNewKey, nullptr), 0);
    // The configuration holds the key in four pieces, the first being its first eight digits.
    // Joined in order they must give the whole key again.
    EXPECT_EQ(ConfigValue("JOINKEY1") + ConfigValue("JOINKEY2") + ConfigValue("JOINKEY3") + ConfigValue("JOINKEY4"), kNewKey);
    // Asks the simulator to compare the key itself, which shows that the manager was given the
    // same key as the configuration.
    EXPECT_EQ(nmsim_.Control(std::string("secret-equals commonJoinKey ") + kNewKey), "OK yes");
    ASSERT_EQ(ProcessModbusTcpPortRequest("300"), 0);
    EXPECT_EQ(ConfigValue("MODBUSPORT"), "300");
    // Above 65535, the highest TCP port, so it is refused and the 300 stays.
    EXPECT_EQ(ProcessModbusTcpPortRequest("70000"), -1);
    EXPECT_EQ(ConfigValue("MODBUSPORT"), "300");
}

TEST_F(IoScheduleApply, GatewayLongTagGoesToTheGatewaysOwnCommandAndTheConfiguration)
{
    EXPECT_EQ(Upload(Doc(Gateway(E("LongTag", "NEW GATEWAY TAG")))), 0);
    EXPECT_EQ(ConfigValue("LONGTAG"), "NEW GATEWAY TAG");
    // Starts at 1 so that the 0 expected below can only have come from the results.
    uint32_t gatewayFailed = 1;
    EXPECT_EQ(Results(&gatewayFailed).gatewayErrorCount, 0u);
    EXPECT_EQ(gatewayFailed, 0u);
    EXPECT_EQ(ShouldGatewayValueBeProcessed(IOS_GW_LONG_TAG, "NEW GATEWAY TAG"), 0);
}

TEST_F(IoScheduleApply, FailedManagerCallLeavesTheStoredValue)
{
    // Makes the next activateAdvertising call fail. The new time of 77 may be stored only after
    // the manager has accepted it, so the old 10 has to remain.
    ASSERT_EQ(nmsim_.Control("fault activateAdvertising 1 1"), "OK");
    EXPECT_NE(ProcessActivateAdvertisingRequest("77", 1), 0);
    EXPECT_EQ(ConfigValue("ADVERTISINGTIME"), "10");
}

// ---- LAN address ------------------------------------------------------------------

// A stand-in ifconfig that records each argument on a line of its own.
void InstallArgvRecorder()
{
    // Brackets and the argument count make word boundaries visible: one argument containing spaces
    // would show as a single bracketed line, not as several.
    testsupport::WriteFile("/sandbox/bin/ifconfig",
                           "#!/bin/sh\n{ echo \"ifconfig argc=$#\"; for a in \"$@\"; do echo \"[$a]\"; done; } >> "
                           "\"$HARTGW_SANDBOX_LOG\"\nexit 0\n");
    chmod("/sandbox/bin/ifconfig", 0755);
}

// Returns the whole log, which commands append to. Callers keep the text from before their step
// and look only at what follows it.
std::string SandboxLog()
{
    const char* path = getenv("HARTGW_SANDBOX_LOG");
    return path != nullptr ? testsupport::ReadFile(path) : "";
}

TEST_F(IoScheduleApply, LanAddressChangeRunsIfconfigWithSeparateArgumentsAfterTheReply)
{
    InstallArgvRecorder();
    const std::string before = SandboxLog();
    // Changing the address cuts the connection the upload came through, so the upload just leaves
    // the change pending. ApplyPendingGatewayIpChange then carries it out once the reply is gone.
    ASSERT_EQ(Upload(Doc(Gateway(E("IP_Address_Assignment", "Manual") + E("IP_Address", "10.1.2.3") +
                                 E("Subnet_Mask", "255.255.255.0")))),
              0);
    EXPECT_EQ(SandboxLog(), before) << "nothing runs before the reply";
    ASSERT_EQ(ApplyPendingGatewayIpChange(), 0);
    // Two runs are expected: the bridge is taken down with two arguments, then brought up with
    // address and mask in five.
    EXPECT_EQ(SandboxLog().substr(before.size()),
              "ifconfig argc=2\n[br0]\n[down]\nifconfig argc=5\n[br0]\n[10.1.2.3]\n[netmask]\n[255.255.255.0]\n[up]\n");
    EXPECT_EQ(ConfigValue("LANIPADDRESS"), "10.1.2.3");
    EXPECT_EQ(ConfigValue("LANSUBNETMASK"), "255.255.255.0");
    EXPECT_EQ(ConfigValue("LANIPADDRESSMODE"), "1");
    const std::string after = SandboxLog();
    EXPECT_EQ(ApplyPendingGatewayIpChange(), 0) << "the change runs once";
    EXPECT_EQ(SandboxLog(), after);
}

TEST_F(IoScheduleApply, AddressThatIsNotDottedIpv4NeverReachesACommand)
{
    InstallArgvRecorder();
    const std::string before = SandboxLog();
    for (const char* bad : {"10.0.0.1;reboot", "10.0.0.1 netmask 0.0.0.0", "$(reboot)", "", "1.2.3"}) {
        // Each bad text is tried as the address and then as the mask, with a valid partner, so
        // that each of the two has to be checked on its own.
        EXPECT_EQ(ProcessIpAddressRequest(bad, "255.0.0.0", IOS_IP_MODE_MANUAL), -1) << bad;
        EXPECT_EQ(ProcessIpAddressRequest("10.0.0.1", bad, IOS_IP_MODE_MANUAL), -1) << bad;
    }
    // 7 is neither of the two modes, so it is refused even though address and mask are valid.
    EXPECT_EQ(ProcessIpAddressRequest("10.0.0.1", "255.0.0.0", 7), -1);
    EXPECT_EQ(SandboxLog(), before);
    EXPECT_EQ(ConfigValue("LANIPADDRESS"), "127.0.0.1");
}

TEST_F(IoScheduleApply, DhcpWithoutAnAddressOnTheBridgeStoresNoAddress)
{
    const std::string before = SandboxLog();
    // DHCP mode takes no address or mask from the caller. The client is run, but the address is
    // then read from the bridge, and without one the call fails before anything is stored.
    EXPECT_EQ(ProcessIpAddressRequest(nullptr, nullptr, IOS_IP_MODE_DHCP), -1) << "the sandbox has no br0";
    EXPECT_NE(SandboxLog().find("udhcpc -n -i br0 -q", before.size()), std::string::npos);
    EXPECT_EQ(ConfigValue("LANIPADDRESS"), "127.0.0.1");
    char address[16];
    char mask[16];
    EXPECT_EQ(GetBridgeIpAddress(address, mask), -1);
    EXPECT_STREQ(address, "");
}

// ---- Whole uploads ----------------------------------------------------------------

TEST_F(IoScheduleApply, NewLongTagIsWrittenAndReadBack)
{
    ASSERT_EQ(Upload(Doc(Slave(E("MAC_Address", kDeviceMac) + E("New_Long_Tag", "NEW TAG 7")))), 0);
    uint32_t gatewayFailed = 9;
    const IoScheduleResults r = Results(&gatewayFailed);
    EXPECT_EQ(r.numFailedDevices, 0u);
    EXPECT_EQ(gatewayFailed, 0u);
    EXPECT_EQ(DatabaseLongTag(device_), "NEW TAG 7") << "the command 20 read after the write brought it back";
    EXPECT_EQ(ConfigValue("DEVICESTATUS"), "Normal");
}

TEST_F(IoScheduleApply, DeviceNotInTheDatabaseIsAFailureRow)
{
    // The device is looked up by its current long tag here, since no MAC is given. The failed
    // lookup makes the whole run return -1, yet still leaves a result row.
    EXPECT_EQ(Upload(Doc(Slave(E("Current_Long_Tag", "NOBODY") + E("New_Long_Tag", "X")))), -1);
    const IoScheduleResults r = Results();
    // Stops the test if there is no row, since the lines below index into it.
    ASSERT_EQ(r.numFailedDevices, 1u);
    ASSERT_EQ(r.devices[0].errorCount, 1);
    EXPECT_STREQ(GetDeviceErrorText(r.devices[0].errorCodes[0])->text, "Device was not found in database");
    EXPECT_EQ(ChangeMethods(), std::vector<std::string>{});
}

TEST_F(IoScheduleApply, UnsuccessfulLongTagAnswerReportsFifteenAndGoesOnWithTheBurstPeriod)
{
    // The device answers command 22, the long tag write, with response code 16. An answer does
    // arrive, so this must be told apart from a timeout.
    ASSERT_EQ(nmsim_.Control(std::string("response-code ") + kDeviceMac + " 22 16"), "OK");
    // A burst period for a device whose command 3 burst message is unknown fails at once.
    ASSERT_EQ(WriteDeviceDefinitionField(device_, 4, kNoCmd3BurstMessage), 0);
    EXPECT_EQ(Upload(Doc(Slave(E("MAC_Address", kDeviceMac) + E("New_Long_Tag", "REFUSED") +
                               E("Burst_Period", "32000")))),
              -1);
    const IoScheduleResults r = Results();
    ASSERT_EQ(r.numFailedDevices, 1u);
    EXPECT_STREQ(r.devices[0].MAC, kDeviceMac);
    // Two codes show that the burst period was still tried after the refused tag; they stand in
    // the order in which the items were processed.
    ASSERT_EQ(r.devices[0].errorCount, 2);
    EXPECT_EQ(r.devices[0].errorCodes[0], IOS_DEV_ERR_LONG_TAG_RESPONSE);
    EXPECT_EQ(r.devices[0].errorCodes[1], IOS_DEV_ERR_BURST_FAILED);
}

TEST_F(IoScheduleApply, BurstPeriodGoesOutAsCommand103)
{
    // The braces fix the width of the stored value, one byte here and four in the next line.
    ASSERT_EQ(WriteDeviceDefinitionField(device_, 4, uint8_t{0}), 0);
    ASSERT_EQ(WriteDeviceDefinitionField(device_, 6, uint32_t{16000}), 0);
    EXPECT_EQ(Upload(Doc(Slave(E("MAC_Address", kDeviceMac) + E("Burst_Period", "64000")))), 0);
    EXPECT_EQ(Results().numFailedDevices, 0u);
    // Command 103, 9 bytes: burst message 0, period and maximum 64000 (0xFA00).
    bool sent = false;
    for (const Call& c : lnmtest::CallsOf(nmsim_, "sendRequest")) {
        // Reads as command 0067 (103), length 09, burst message 00, then 0000fa00 twice. All
        // requests are searched because other commands go to the devices as well.
        sent = sent || c.args.back().find("0000006709000000fa000000fa00") != std::string::npos;
    }
    EXPECT_TRUE(sent);
}

TEST_F(IoScheduleApply, UnansweredLongTagTimesOut)
{
    ASSERT_EQ(nmsim_.Control("drop-answers all"), "OK");
    EXPECT_EQ(Upload(Doc(Slave(E("MAC_Address", kDeviceMac) + E("New_Long_Tag", "LOST")))), -1);
    const IoScheduleResults r = Results();
    ASSERT_EQ(r.numFailedDevices, 1u);
    // A lost answer leaves two codes, the one for the long tag's timeout and the general timeout
    // after it.
    ASSERT_EQ(r.devices[0].errorCount, 2);
    EXPECT_EQ(r.devices[0].errorCodes[0], IOS_DEV_ERR_LONG_TAG_TIMEOUT);
    EXPECT_EQ(r.devices[0].errorCodes[1], IOS_DEV_ERR_TIMEOUT);
    ASSERT_EQ(nmsim_.Control("drop-answers off"), "OK");
    // The unanswered request may still be waiting. It is cleared out before TearDown counts the
    // request buffers that are left.
    TxStackClear();
}

TEST_F(IoScheduleApply, DeviceThatIsNotOperationalGetsErrorOneOnly)
{
    ASSERT_EQ(nmsim_.Control(std::string("mote-down ") + kDeviceMac), "OK");
    EXPECT_EQ(Upload(Doc(Slave(E("MAC_Address", kDeviceMac) + E("Routing_Device", "disable")))), -1);
    const IoScheduleResults r = Results();
    ASSERT_EQ(r.numFailedDevices, 1u);
    // Exactly one code: the state of the device is looked at first, and the routing item isn't
    // tried at all.
    ASSERT_EQ(r.devices[0].errorCount, 1);
    EXPECT_EQ(r.devices[0].errorCodes[0], IOS_DEV_ERR_NOT_OPERATIONAL);
    EXPECT_EQ(ChangeMethods(), std::vector<std::string>{});
}

TEST_F(IoScheduleApply, NewDeviceKeyRunsTheAclAroundTheExchange)
{
    ASSERT_EQ(Upload(Doc(Slave(E("MAC_Address", kDeviceMac) + E("Join_Key_Slave", kNewKey)))), 0);
    EXPECT_EQ(Results().numFailedDevices, 0u);
    const std::vector<Call> changes = Changes();
    std::vector<std::string> methods;
    for (const Call& c : changes) methods.push_back(c.method);
    // mode ACL, access point, device, exchange, mote reset, delete, mode common, common key
    EXPECT_EQ(methods, (std::vector<std::string>{"setConfig", "setConfig", "setConfig", "exchangeMoteJoinKey", "reset",
                                                 "deleteConfig", "setConfig", "setConfig"}));
    // Fatal, because the lines below index up to changes[6] and the comparison above lets the test
    // go on after a mismatch.
    ASSERT_EQ(changes.size(), 8u);
    EXPECT_NE(changes[0].args.back().find("acceptACL"), std::string::npos);
    EXPECT_NE(changes[6].args.back().find("acceptCommonJoinKey"), std::string::npos);
    EXPECT_NE(changes[4].args.back().find(kDeviceMac), std::string::npos);
}

TEST_F(IoScheduleApply, FailedAclSetUpAppliesNothingAndStillReverts)
{
    // The first setConfig, the switch to ACL mode, is refused.
    ASSERT_EQ(nmsim_.Control("fault setConfig 1 1"), "OK");
    // The file also holds a valid port and a new tag. Neither may be applied, since the switch to
    // ACL mode comes before the items and its failure ends the run.
    EXPECT_EQ(Upload(Doc(Gateway(E("Modbus_TCP", "300")) +
                         Slave(E("MAC_Address", kDeviceMac) + E("Join_Key_Slave", kNewKey) + E("New_Long_Tag", "NO")))),
              -1);
    uint32_t gatewayFailed = 0;
    const IoScheduleResults r = Results(&gatewayFailed);
    ASSERT_EQ(r.gatewayErrorCount, 1u);
    EXPECT_EQ(r.gatewayErrorCodes[0], IOS_GW_ERR_ACL);
    EXPECT_EQ(gatewayFailed, 1u);
    EXPECT_EQ(ConfigValue("MODBUSPORT"), "502") << "the gateway items were not applied";
    EXPECT_NE(DatabaseLongTag(device_), "NO");
    const std::vector<Call> changes = Changes();
    // Going back to the common key happens even though the switch to ACL mode was refused, so the
    // manager isn't left in a half-changed mode.
    ASSERT_EQ(changes.size(), 3u) << "mode ACL (refused), mode common, common key";
    EXPECT_NE(changes[1].args.back().find("acceptCommonJoinKey"), std::string::npos);
    EXPECT_EQ(ChangeMethods(), (std::vector<std::string>{"setConfig", "setConfig", "setConfig"}));
}

TEST_F(IoScheduleApply, GatewayKeyChangeResetsTheNetworkAndAFailedResetIsReported)
{
    ASSERT_EQ(nmsim_.Control("fault reset 1 1"), "OK");
    EXPECT_EQ(Upload(Doc(Gateway(E("Join_Key", kNewKey)))), 0) << "a failed reset alone does not fail the run";
    uint32_t gatewayFailed = 0;
    const IoScheduleResults r = Results(&gatewayFailed);
    // The return value alone would hide the failed reset; it shows up only in the gateway's error
    // list.
    ASSERT_EQ(r.gatewayErrorCount, 1u);
    EXPECT_EQ(r.gatewayErrorCodes[0], IOS_GW_ERR_RESET_NETWORK);
    // The common key, then the reset, which sends the configured channel blacklist first.
    EXPECT_EQ(ChangeMethods(), (std::vector<std::string>{"setConfig", "setConfig", "reset"}));
    EXPECT_EQ(ConfigValue("JOINKEY1"), "00112233");
}

TEST_F(IoScheduleApply, InvalidFileChangesNothingAndStatusIsNormalAfterwards)
{
    // A value other than Normal, so that the check below proves the processing sets the status
    // even when it refuses the file.
    SetConfigValue("DEVICESTATUS", "Busy");
    // 65536 is one more than 16 bits can hold. One bad value refuses the whole file, so the valid
    // port before it isn't applied either.
    EXPECT_EQ(Upload(Doc(Gateway(E("Modbus_TCP", "300") + E("Network_ID", "65536") + E("Network_ID_Format", "dec")))), -1);
    EXPECT_EQ(ConfigValue("MODBUSPORT"), "502");
    EXPECT_EQ(ChangeMethods(), std::vector<std::string>{});
    EXPECT_EQ(ConfigValue("DEVICESTATUS"), "Normal");
    uint32_t codes[kMaxIoScheduleGeneralErrors];
    EXPECT_EQ(GetGeneralErrorCodes(codes), 0) << "a value that fails its rule has no general code";
    // The root element is left open, so the document can't be loaded at all. Unlike a value that
    // breaks its rule, this does leave a general code.
    EXPECT_EQ(Upload("<IOSchedule>"), -1);
    ASSERT_EQ(GetGeneralErrorCodes(codes), 1);
    EXPECT_EQ(codes[0], IOS_ERR_LOAD);
}

TEST_F(IoScheduleApply, AllOfTwoHundredFortyNineSlavesAreProcessed)
{
    std::string slaves = Slave(E("MAC_Address", kDeviceMac) + E("New_Long_Tag", "LAST OF MANY"));
    // Each new entry goes in front, so the real device ends up last, behind 248 names that no
    // device has. It is reached only if none of those failures stops the loop.
    for (int i = 0; i < 248; ++i) slaves = Slave(E("Current_Long_Tag", "NONE-" + std::to_string(i))) + slaves;
    EXPECT_EQ(Upload(Doc(slaves)), -1);
    EXPECT_EQ(Results().numFailedDevices, 248u);
    EXPECT_EQ(DatabaseLongTag(device_), "LAST OF MANY") << "the 249th device was applied too";
}

// ---- Export -----------------------------------------------------------------------

TEST_F(IoScheduleApply, ExportIsOwnerOnlyAndHoldsTheConfiguration)
{
    // Holds characters that XML requires to be escaped; the values read back below must be the
    // plain text again.
    SetConfigValue("LONGTAG", "TAG & <CO>");
    SetConfigValue("LANIPADDRESSMODE", "1");
    SetConfigValue("GATEWAYPROFILE", "3");
    // The database holds HART's Latin-1.
    ASSERT_EQ(WriteDeviceDefinitionText(device_, 13, "FT-1\xE9 & <A>"), 0);
    // Starts from an existing file that others may read, so the mode checked below shows that
    // replacing it narrows the permissions and doesn't keep the old ones.
    testsupport::WriteFile(kScheduleFile, "old");
    chmod(kScheduleFile, 0644);
    ASSERT_EQ(CreateIoScheduleFile(), 0);
    struct stat st{};
    ASSERT_EQ(stat(kScheduleFile, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds the join key";
    // Fatal, since the XPath lookups below mean nothing on a malformed file.
    ASSERT_TRUE(testsupport::XmllintWellFormed(kScheduleFile));
    struct Expect {
        std::string xpath;
        const char* value;
    };
    // The two devices stand in the order they joined, which the test does not set.
    const std::string device = std::string("/IOSchedule/Slave[MAC_Address='") + kDeviceMac + "']";
    const std::string second = std::string("/IOSchedule/Slave[MAC_Address='") + kSecondMac + "']";
    const Expect rows[] = {
        {"/IOSchedule/Gateway/*[1]", "TAG & <CO>"},
        {"name(/IOSchedule/Gateway/*[1])", "LongTag"},
        {"/IOSchedule/Gateway/Network_ID", "1229"},
        {"/IOSchedule/Gateway/Network_ID_Format", "dec"},
        {"/IOSchedule/Gateway/Join_Key", lnmtest::kFixtureJoinKey},
        {"/IOSchedule/Gateway/IP_Address", "127.0.0.1"},
        {"/IOSchedule/Gateway/IP_Address_Assignment", "manual"},
        {"/IOSchedule/Gateway/Subnet_Mask", "255.0.0.0"},
        {"/IOSchedule/Gateway/Active_Advertising", "enable"},
        {"/IOSchedule/Gateway/Advertising_Time", "10"},
        {"/IOSchedule/Gateway/Gateway_Profile", "P1"},
        {"/IOSchedule/Gateway/Modbus_TCP", "502"},
        {"name(/IOSchedule/Gateway/*[11])", "Modbus_TCP"},
        {"name(" + device + "/*[1])", "MAC_Address"},
        {"name(" + device + "/*[2])", "Current_Long_Tag"},
        {device + "/Current_Long_Tag", "FT-1\xC3\xA9 & <A>"},
        {device + "/Network_ID_Slave", "1229"},
        {device + "/Join_Key_Slave", lnmtest::kFixtureJoinKey},
        {device + "/Routing_Device", "enable"},
        {"name(" + second + "/*[1])", "MAC_Address"},
    };
    // The rows check values as well as positions: profile 3 comes out as P1, the Latin-1 byte E9
    // as UTF-8 C3 A9, and LongTag and Modbus_TCP stand first and eleventh in the gateway's part.
    for (const Expect& e : rows) {
        const std::string got = testsupport::XmllintString(kScheduleFile, e.xpath);
        EXPECT_EQ(got, e.value) << e.xpath;
    }
    EXPECT_EQ(testsupport::XmllintCount(kScheduleFile, "/IOSchedule/Slave"), 2);
    EXPECT_EQ(testsupport::XmllintCount(kScheduleFile, second + "/Current_Long_Tag"), 0)
        << "a device without a tag gets no empty element";
}

TEST_F(IoScheduleApply, DhcpExportLeavesTheAddressOut)
{
    // Needs no preparation, because the sandbox configuration is already set to DHCP.
    ASSERT_EQ(CreateIoScheduleFile(), 0);
    EXPECT_EQ(testsupport::XmllintString(kScheduleFile, "/IOSchedule/Gateway/IP_Address_Assignment"), "dhcp");
    EXPECT_EQ(testsupport::XmllintCount(kScheduleFile, "/IOSchedule/Gateway/IP_Address"), 0);
    EXPECT_EQ(testsupport::XmllintCount(kScheduleFile, "/IOSchedule/Gateway/Subnet_Mask"), 0);
}

TEST_F(IoScheduleApply, ExportUploadedUnchangedAppliesNothing)
{
    // Gives the device a known tag first, so that the export has a real value to carry back.
    ASSERT_EQ(Upload(Doc(Slave(E("MAC_Address", kDeviceMac) + E("New_Long_Tag", "ROUND TRIP")))), 0);
    ASSERT_EQ(CreateIoScheduleFile(), 0);
    // Moves the mark past the preparation, so that ChangeMethods() sees just the second run.
    mark_ = lnmtest::Calls(nmsim_).size();
    const uint32_t requestsBefore = wihartgroup::Reserved(POOL_WIHART_REQUEST);
    // Called directly, because Upload would overwrite the exported file with a new document.
    EXPECT_EQ(ProcessNewIoScheduleFile(nullptr), 0) << testsupport::ReadFile(kScheduleFile);
    uint32_t gatewayFailed = 1;
    const IoScheduleResults r = Results(&gatewayFailed);
    // Names each error that turned up; the plain counts below would not say which item failed to
    // match its own export.
    for (uint32_t i = 0; i < r.numFailedDevices; ++i) {
        for (int k = 0; k < r.devices[i].errorCount; ++k) ADD_FAILURE() << r.devices[i].MAC << " error " << r.devices[i].errorCodes[k];
    }
    for (uint32_t k = 0; k < r.gatewayErrorCount; ++k) ADD_FAILURE() << "gateway error " << r.gatewayErrorCodes[k];
    EXPECT_EQ(r.numFailedDevices, 0u);
    EXPECT_EQ(gatewayFailed, 0u);
    EXPECT_EQ(ChangeMethods(), std::vector<std::string>{}) << "no manager change";
    // Changes() leaves out sendRequest, so an unchanged number of reserved request buffers is what
    // shows that no device command was posted.
    EXPECT_EQ(wihartgroup::Reserved(POOL_WIHART_REQUEST), requestsBefore) << "no request posted";
}

}  // namespace
