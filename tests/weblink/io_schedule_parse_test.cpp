// Validation and parsing of the uploaded IO schedule: one table of small
// files against (valid, general errors, gateway found, device count), the
// parsed records, and the error texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "core/xml.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "tests/support/files.h"
#include "weblink/io_schedule.h"

namespace {

// Each fixture test starts from a fresh database with two known MACs, one of which also has a long
// tag, so a slave in the XML can be found by MAC, found by tag or left unidentified. The table
// rows are written to one fixed path and checked by the file validator alone. The record tests go
// through ParseText, which reads, validates and parses in that order because parsing needs the
// MACs that validation resolved. General error codes live in a list shared by the whole process,
// so it is cleared before each check that reads it.
constexpr const char* kKnownMac = "00-1B-1E-00-00-00-00-07";
constexpr const char* kOtherMac = "00-1B-1E-00-00-00-00-08";
constexpr const char* kKnownTag = "FT-101";
// Has exactly 32 hex digits. The key cases derive their bad lengths from it: cutting one digit
// gives 31, appending one gives 33.
constexpr const char* kKey = "00112233445566778899AABBCCDDEEFF";
// ValidateIoScheduleFile takes no path, so the table works only while this is the file that
// function reads.
constexpr const char* kSandboxFile = "/var/www/XML/IOSchedule.xml";

std::string Doc(const std::string& body) { return "<IOSchedule>" + body + "</IOSchedule>"; }
std::string Gateway(const std::string& children) { return "<Gateway>" + children + "</Gateway>"; }
std::string Slave(const std::string& children) { return "<Slave>" + children + "</Slave>"; }
// The value goes in unescaped, which is what lets one row pass "&x;" through as a real entity
// reference.
std::string E(const std::string& name, const std::string& value) { return "<" + name + ">" + value + "</" + name + ">"; }
std::string KnownSlave(const std::string& more = "") { return Slave(E("MAC_Address", kKnownMac) + more); }
// The numbered tags differ from each other and match no record, so the number of slaves is the
// only thing that can make such a file fail.
std::string Slaves(int n)
{
    std::string out;
    for (int i = 0; i < n; ++i) out += Slave(E("Current_Long_Tag", "NOT-IN-DB-" + std::to_string(i)));
    return out;
}

class IoScheduleFileTest : public ::testing::Test {
protected:
    // The sandbox check comes first because the tests write to absolute paths; a failed ASSERT
    // here ends SetUp and skips the test body, so nothing is written outside the sandbox.
    void SetUp() override
    {
        ASSERT_TRUE(testsupport::InSandbox());
        InitXmlParser();
        fnInitLogger();
        ASSERT_EQ(InitializeDatabase(), 0);
        for (const char* mac : {kKnownMac, kOtherMac}) {
            // Comparing pointers is enough here, since the list holds copies of the two constants.
            // The numbers 7 and 8 match the last digits of the MACs.
            const int idx = WriteNewDeviceRecordEntry(mac == kKnownMac ? 7 : 8, mac);
            ASSERT_GE(idx, 0);
            // Only the first device gets a tag, so FT-101 and kKnownMac name the same record. The
            // duplicate-device row depends on that.
            if (mac == kKnownMac) {
                ASSERT_EQ(WriteDeviceDefinitionText(idx, 13, kKnownTag), 0);
            }
        }
        // Codes left by an earlier test would otherwise show up in this test's expected list.
        ClearGeneralErrorCodes();
        InitIoScheduleErrorTextLengths();
        // The file has to exist, or the external entity row would be rejected merely because there
        // was nothing to expand.
        testsupport::WriteFile("/tmp/ios_entity.txt", "SECRET");
    }
    void TearDown() override { ShutdownDatabase(); }

    // Returns the codes in list order, so comparing with a vector checks their number and order as
    // well as their values.
    static std::vector<uint32_t> GeneralErrors()
    {
        uint32_t codes[kMaxIoScheduleGeneralErrors];
        const int n = GetGeneralErrorCodes(codes);
        return std::vector<uint32_t>(codes, codes + n);
    }
};

// The general list is compared for every row, so an empty list on an invalid row means the file is
// refused without a general code. The last two fields are compared for valid rows only, and their
// zeros elsewhere carry no meaning.
struct ValidationCase {
    const char* name;
    std::string xml;
    bool valid;
    std::vector<uint32_t> general;
    int gatewayFound;
    int deviceCount;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name on a failure
// instead of the raw bytes of the struct.
void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

class ValidationTable : public IoScheduleFileTest, public ::testing::WithParamInterface<ValidationCase> {};

// Every dependent pair is complete here: manual mode with address and mask, ID with format,
// advertising with time. It must stay above the table, because objects at namespace scope in one
// file are initialised from top to bottom and the rows copy this string.
const std::string kFullGateway =
    Gateway(E("LongTag", "GW TAG") + E("IP_Address_Assignment", "manual") + E("IP_Address", "192.168.1.20") +
            E("Subnet_Mask", "255.255.255.0") + E("Gateway_Profile", "P1") + E("Modbus_TCP", "300") +
            E("Join_Key", kKey) + E("Network_ID", "1229") + E("Network_ID_Format", "dec") +
            E("Active_Advertising", "enable") + E("Advertising_Time", "255"));

// 32 Latin-1 characters that take two UTF-8 bytes each.
const std::string kLatin1Tag = [] {
    std::string s;
    // The result is 64 bytes long but 32 characters. Its row is valid while 33 ASCII letters are
    // not, so the tag limit counts characters and not bytes.
    for (int i = 0; i < 32; ++i) s += "\xC3\xA9";
    return s;
}();

// Many rows sit on either side of a limit: ID 65535 passes and 65536 fails, 249 slaves pass and
// 250 fail. A burst period of 4294967295 passes, while 4294967296 would become 0 if cut to 32 bits
// and must fail. SameMacTwice names one device first by MAC and then by tag, so duplicates have to
// be found after the database lookup. A burst period of -5 passes on an unidentified slave,
// because the values of such a slave are not checked.
const ValidationCase kValidationCases[] = {
    {"FullGateway", Doc(kFullGateway), true, {}, 1, 0},
    {"SlaveByMac", Doc(KnownSlave(E("Burst_Period", "32000"))), true, {}, 0, 1},
    {"SlaveByLongTag", Doc(Slave(E("Current_Long_Tag", kKnownTag) + E("Routing_Device", "ENABLE"))), true, {}, 0, 1},
    {"GatewayAndSlaves", Doc(kFullGateway + KnownSlave() + Slave(E("MAC_Address", kOtherMac))), true, {}, 1, 2},
    {"BlankTextBetweenElements", "<IOSchedule>\n  " + kFullGateway + "\n  " + KnownSlave() + "\n</IOSchedule>", true, {}, 1, 1},
    {"EmptyRoot", Doc(""), false, {}, 0, 0},
    {"UnknownChild", Doc(kFullGateway + "<Other/>"), false, {}, 0, 0},
    {"CommentUnderRoot", Doc("<!-- note -->" + kFullGateway), false, {}, 0, 0},
    {"CommentInsideGatewayIgnored", Doc(Gateway("<!-- note -->" + E("LongTag", "X"))), true, {}, 1, 0},
    {"UnknownTagInsideGatewayIgnored", Doc(Gateway(E("Colour", "red") + E("LongTag", "X"))), true, {}, 1, 0},
    {"SecondGateway", Doc(Gateway(E("LongTag", "A")) + Gateway(E("LongTag", "B"))), false, {}, 0, 0},
    {"DuplicateTag", Doc(Gateway(E("LongTag", "A") + E("LongTag", "B"))), false, {}, 0, 0},
    {"GatewayWithoutTags", Doc(Gateway(E("Colour", "red"))), false, {}, 0, 0},
    {"EmptyLongTag", Doc(Gateway(E("LongTag", ""))), false, {}, 0, 0},
    {"LongTag33", Doc(Gateway(E("LongTag", std::string(33, 'A')))), false, {}, 0, 0},
    {"LongTag32Latin1", Doc(Gateway(E("LongTag", kLatin1Tag))), true, {}, 1, 0},
    {"DhcpInCapitalsWithAddress", Doc(Gateway(E("IP_Address_Assignment", "DHCP") + E("IP_Address", "10.0.0.1"))), false,
     {IOS_ERR_DHCP_WITH_ADDRESS}, 0, 0},
    {"DhcpAlone", Doc(Gateway(E("IP_Address_Assignment", "DHCP"))), true, {}, 1, 0},
    {"AddressWithoutMode", Doc(Gateway(E("IP_Address", "10.0.0.1"))), false, {IOS_ERR_ADDRESS_WITHOUT_MODE}, 0, 0},
    {"ManualWithoutMask", Doc(Gateway(E("IP_Address_Assignment", "manual") + E("IP_Address", "10.0.0.1"))), false, {}, 0, 0},
    {"BadAddress", Doc(Gateway(E("IP_Address_Assignment", "manual") + E("IP_Address", "10.0.0.1; reboot") +
                               E("Subnet_Mask", "255.0.0.0"))), false, {}, 0, 0},
    {"EnableWithoutTime", Doc(Gateway(E("Active_Advertising", "enable"))), false, {IOS_ERR_ADVERTISING_WITHOUT_TIME}, 0, 0},
    {"IdWithoutFormat", Doc(Gateway(E("Network_ID", "1229"))), false, {IOS_ERR_ID_WITHOUT_FORMAT}, 0, 0},
    {"FormatWithoutId", Doc(Gateway(E("Network_ID_Format", "hex"))), false, {IOS_ERR_FORMAT_WITHOUT_ID}, 0, 0},
    {"NetworkId65535", Doc(Gateway(E("Network_ID", "65535") + E("Network_ID_Format", "dec"))), true, {}, 1, 0},
    {"NetworkId65536", Doc(Gateway(E("Network_ID", "65536") + E("Network_ID_Format", "dec"))), false, {}, 0, 0},
    {"NetworkIdZero", Doc(Gateway(E("Network_ID", "0") + E("Network_ID_Format", "dec"))), false, {}, 0, 0},
    {"HexIdBeforeItsFormat", Doc(Gateway(E("Network_ID", "ab12") + E("Network_ID_Format", "HEX"))), true, {}, 1, 0},
    {"HexIdFiveDigits", Doc(Gateway(E("Network_ID", "12345") + E("Network_ID_Format", "hex"))), false, {}, 0, 0},
    {"HexLettersAsDecimal", Doc(Gateway(E("Network_ID", "ab12") + E("Network_ID_Format", "dec"))), false, {}, 0, 0},
    {"ModbusPort70000", Doc(Gateway(E("Modbus_TCP", "70000"))), false, {}, 0, 0},
    {"NegativeNumber", Doc(Gateway(E("Active_Advertising", "enable") + E("Advertising_Time", "-1"))), false, {}, 0, 0},
    {"LeadingBlank", Doc(Gateway(E("Active_Advertising", "enable") + E("Advertising_Time", " 5"))), false, {}, 0, 0},
    {"PlusSign", Doc(Gateway(E("Modbus_TCP", "+502"))), false, {}, 0, 0},
    {"AdvertisingTime300", Doc(Gateway(E("Active_Advertising", "enable") + E("Advertising_Time", "300"))), false, {}, 0, 0},
    {"BurstAbove32Bits", Doc(KnownSlave(E("Burst_Period", "4294967296"))), false, {}, 0, 0},
    {"Burst32BitMax", Doc(KnownSlave(E("Burst_Period", "4294967295"))), true, {}, 0, 1},
    {"TimeAbove32Bits", Doc(Gateway(E("Active_Advertising", "enable") + E("Advertising_Time", "4294967296"))), false, {}, 0, 0},
    {"ShortGatewayKey", Doc(Gateway(E("Join_Key", std::string(kKey).substr(0, 31)))), false, {}, 0, 0},
    {"KeyWithG", Doc(Gateway(E("Join_Key", "g" + std::string(kKey).substr(1)))), false, {}, 0, 0},
    {"SlaveKey33", Doc(KnownSlave(E("Join_Key_Slave", std::string(kKey) + "0"))), false, {}, 0, 0},
    {"SlaveKey31", Doc(KnownSlave(E("Join_Key_Slave", std::string(kKey).substr(1)))), false, {}, 0, 0},
    {"UnknownProfile", Doc(Gateway(E("Gateway_Profile", "p3"))), false, {}, 0, 0},
    {"SameMacTwice", Doc(KnownSlave() + Slave(E("Current_Long_Tag", kKnownTag))), false, {}, 0, 0},
    {"UnidentifiedSlaveUnchecked", Doc(Slave(E("Current_Long_Tag", "NOBODY") + E("Burst_Period", "-5"))), true, {}, 0, 1},
    {"MacWithColonsIsUnidentified", Doc(Slave(E("MAC_Address", "00:1B:1E:00:00:00:00:07"))), true, {}, 0, 1},
    {"SlaveIdWithoutFormat", Doc(KnownSlave(E("Network_ID_Slave", "1229"))), false, {}, 0, 0},
    {"SlaveHexFormatInCapitals", Doc(KnownSlave(E("Network_ID_Slave", "4cd") + E("Network_ID_Format_Slave", "HEX"))), true, {}, 0, 1},
    {"SlaveBadBurst", Doc(KnownSlave(E("Burst_Period", "1e3"))), false, {}, 0, 0},
    {"Slaves249", Doc(Slaves(249)), true, {}, 0, 249},
    {"Slaves250", Doc(Slaves(250)), false, {}, 0, 0},
    {"Malformed", "<IOSchedule><Gateway>", false, {IOS_ERR_LOAD}, 0, 0},
    // Expanded, the entity would make a valid tag of the file's short text.
    {"ExternalEntityNotExpanded", "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///tmp/ios_entity.txt\">]>" +
                                      Doc(Gateway(E("LongTag", "&x;"))), false, {}, 0, 0},
};

TEST_P(ValidationTable, Validates)
{
    const ValidationCase& c = GetParam();
    testsupport::WriteFile(kSandboxFile, c.xml);
    // No valid row expects -1, so an output the validator forgot to set makes the comparison fail.
    int gatewayFound = -1;
    int deviceCount = -1;
    const int rc = ValidateIoScheduleFile(&gatewayFound, &deviceCount);
    EXPECT_EQ(rc, c.valid ? 0 : -1);
    EXPECT_EQ(GeneralErrors(), c.general);
    if (c.valid) {
        EXPECT_EQ(gatewayFound, c.gatewayFound);
        EXPECT_EQ(deviceCount, c.deviceCount);
    }
}

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Files, ValidationTable, ::testing::ValuesIn(kValidationCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Reads, validates and parses the text; the parse result.
int ParseText(const std::string& xml, IoSchedule* schedule)
{
    testsupport::WriteFile(kSandboxFile, xml);
    // Carries the MACs that validation resolves over to the parser. Being static keeps the array
    // off the stack, but also means calls share it and must not overlap.
    static char macs[kIoScheduleMaxDevices][kMacTextSize];
    xmlDocPtr doc = ReadIoScheduleDocument(kSandboxFile);
    // Returns -2 for a file that cannot be read, the same as for one that fails validation. That
    // leaves -1 to the parser, so a test can tell that a file passed validation and failed later.
    if (doc == nullptr) return -2;
    *schedule = {};
    // Fills the gateway flag and device count directly in the schedule, which the parser receives
    // next; the reset above must therefore come before this call.
    int rc = ValidateIoScheduleDocument(doc, &schedule->gatewayFound, &schedule->deviceCount, macs);
    if (rc == 0) rc = ParseIoScheduleDocument(doc, macs, schedule);
    else rc = -2;
    // Reached on both the success and the failure path. Callers read the schedule after this, so
    // its texts must not point into the document.
    xmlFreeDoc(doc);
    return rc;
}

// The slave is given by tag alone, so its MAC can only come from the database lookup. Keywords are
// stored in lower case ("P1" becomes "p1", "Hex" becomes "hex"), while the key and the ID "4CD"
// keep their capitals.
TEST_F(IoScheduleFileTest, ParsedRecordsHoldLowerCaseWordsAndTheIdentifiedMac)
{
    static IoSchedule s;
    ASSERT_EQ(ParseText(Doc(kFullGateway + Slave(E("Current_Long_Tag", kKnownTag) + E("Routing_Device", "ENABLE") +
                                                 E("Network_ID_Slave", "4CD") + E("Network_ID_Format_Slave", "Hex"))),
                        &s),
              0);
    EXPECT_STREQ(s.gateway.Gateway_Profile, "p1");
    EXPECT_STREQ(s.gateway.Modbus_TCP, "300");
    EXPECT_STREQ(s.gateway.Advertising_Time, "255");
    EXPECT_STREQ(s.gateway.Join_Key, kKey);
    EXPECT_EQ(s.gatewayFlags[IOS_GW_SUBNET_MASK], 1u);
    EXPECT_EQ(s.devices[0].identified, 1u);
    EXPECT_STREQ(s.devices[0].MAC, kKnownMac);
    EXPECT_STREQ(s.devices[0].Routing_Device, "enable");
    EXPECT_STREQ(s.devices[0].Network_ID_Format_Slave, "hex");
    EXPECT_STREQ(s.devices[0].Network_ID_Slave, "4CD");
    // A flag tells whether the tag was in the file. This slave has no Burst_Period, so its flag
    // stays 0, unlike the gateway's subnet mask flag above.
    EXPECT_EQ(s.deviceFlags[0][IOS_DEV_BURST_PERIOD], 0u);
}

TEST_F(IoScheduleFileTest, PartialPairsFailTheParseWithGeneralErrorZero)
{
    static IoSchedule s;
    // "disable" without a time gets through validation, since a refusal there would give -2. The
    // parser then fails on the missing half and reports its own general code.
    EXPECT_EQ(ParseText(Doc(Gateway(E("Active_Advertising", "disable"))), &s), -1);
    EXPECT_EQ(GeneralErrors(), std::vector<uint32_t>{IOS_ERR_GATEWAY_PARSE});
}

TEST_F(IoScheduleFileTest, UnidentifiedSlaveIsMarkedSo)
{
    static IoSchedule s;
    // The tag is unknown but the MAC is in the database. The slave still counts as unidentified,
    // so a known MAC does not make up for a tag that finds nothing.
    ASSERT_EQ(ParseText(Doc(Slave(E("Current_Long_Tag", "NOBODY") + E("MAC_Address", kKnownMac))), &s), 0);
    EXPECT_EQ(s.devices[0].identified, 0u);
}

TEST_F(IoScheduleFileTest, StoredFieldsAreCutAndKeepTheirTerminator)
{
    IoScheduleGatewayItems g{};
    // The store functions do no validation of their own. Nine digits go into a field for five and
    // the terminator, so "12345" remains.
    ASSERT_EQ(StoreGatewayItemValue(&g, IOS_GW_NETWORK_ID, "123456789"), 0);
    EXPECT_STREQ(g.Network_ID, "12345");
    ASSERT_EQ(StoreGatewayItemValue(&g, IOS_GW_PROFILE, "25 NODE"), 0);
    EXPECT_STREQ(g.Gateway_Profile, "25 node");
    // The tag count is the first index past the end, and -1 below is the last one before the
    // start; both must be refused without touching the record.
    EXPECT_EQ(StoreGatewayItemValue(&g, kNumIoScheduleGatewayTags, "x"), -1);
    IoScheduleDeviceItems d{};
    EXPECT_EQ(StoreDeviceItemValue(&d, -1, "x"), -1);
}

TEST(IoScheduleErrors, TextsByGroupAndUnknownCodes)
{
    // This test does not use the fixture, so it has to set the text lengths itself before the
    // length check at the end.
    InitIoScheduleErrorTextLengths();
    EXPECT_STREQ(GetDeviceErrorText(IOS_DEV_ERR_NOT_FOUND)->text, "Device was not found in database");
    EXPECT_STREQ(GetDeviceErrorText(15)->text, "Request to update device Long Tag received unsuccessful response");
    // Each group is checked at its last known code and the one after it: 15 and 16 for devices, 11
    // and 12 for the gateway, 9 and 10 for general errors.
    EXPECT_STREQ(GetDeviceErrorText(16)->text, "Unknown Error");
    EXPECT_STREQ(GetGatewayErrorText(0)->text, "Gateway MAC address was not found");
    EXPECT_STREQ(GetGatewayErrorText(11)->text, "Request to reset WirelessHART network failed");
    EXPECT_STREQ(GetGatewayErrorText(12)->text, "Unknown Error");
    EXPECT_STREQ(GetGeneralErrorText(9)->text, "Network ID data type provided without value");
    EXPECT_STREQ(GetGeneralErrorText(10)->text, "Unknown Error");
    EXPECT_EQ(GetGeneralErrorText(4)->length, strlen("Failed to load IO Schedule XML data"));
}

TEST(IoScheduleErrors, GeneralListKeepsAtMostTen)
{
    ClearGeneralErrorCodes();
    // Reports 0 to 9 and then 0 and 1 again. The last slot still holds 9 afterwards, so the two
    // extra reports neither shift the list nor overwrite its end.
    for (int i = 0; i < 12; ++i) ReportGeneralError(static_cast<uint32_t>(i % 10));
    uint32_t codes[kMaxIoScheduleGeneralErrors];
    EXPECT_EQ(GetGeneralErrorCodes(codes), kMaxIoScheduleGeneralErrors);
    EXPECT_EQ(codes[9], 9u);
}

// The id is compared only when rc is 0; rows that fail carry a 0 that is not checked.
struct NetworkIdCase {
    const char* text;
    const char* format;
    int rc;
    uint16_t id;
};

// Both formats share the range 1 to 65535, so hex 10000, which is 65536, fails like its decimal
// form. The whole text must be digits: "12zz" is refused rather than read as 0x12, and a "0x"
// prefix is not accepted. As an example, "4cd" is 4*256 + 12*16 + 13 = 1229.
TEST(IoScheduleNetworkId, StrictDecimalAndHex)
{
    const NetworkIdCase cases[] = {
        {"1229", "dec", 0, 1229}, {"65535", "dec", 0, 65535}, {"65536", "dec", -1, 0}, {"0", "dec", -1, 0},
        {"4cd", "hex", 0, 0x4cd}, {"FFFF", "HEX", 0, 0xFFFF},  {"12zz", "hex", -1, 0},  {"10000", "hex", -1, 0},
        {"0", "hex", -1, 0},      {"0x4c", "hex", -1, 0},      {"12", "oct", -1, 0},    {"", "dec", -1, 0},
    };
    for (const NetworkIdCase& c : cases) {
        uint16_t id = 0;
        EXPECT_EQ(ParseIoScheduleNetworkId(c.text, c.format, &id), c.rc) << c.text << " " << c.format;
        if (c.rc == 0) {
            EXPECT_EQ(id, c.id) << c.text;
        }
    }
}

}  // namespace
