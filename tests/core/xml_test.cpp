/*
 * Exercises the XML layer from the bottom up: text to typed bytes, lookup of sections and keys,
 * edits and saving, quiet parsing, and batch reads from the configuration file. The document
 * fixture owns one tree at a time and frees it on the next parse or at teardown. Tests that write
 * files or remove the lock semaphore first require the sandbox, because they use fixed paths and
 * system-wide objects. Saved text is checked through the xmllint helpers, so an error shared by
 * the writer and this layer's own reader cannot hide.
 */
#include "core/xml.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>

#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

#include "core/os.h"
#include "tests/support/files.h"

namespace {

using testsupport::InSandbox;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Gives the value's bytes in the machine's own order, as the conversion stores them. On a
// little-endian machine uint16_t 502 becomes F6 01.
template <typename T>
std::vector<uint8_t> Bytes(T value)
{
    std::vector<uint8_t> out(sizeof value);
    memcpy(out.data(), &value, sizeof value);
    return out;
}

// One conversion and its outcome: result is 0 when the text is accepted and -1 when it is refused.
// The bytes matter only on acceptance, so refused rows leave them empty.
struct ConversionCase {
    const char* name;
    int type;
    std::string text;
    int hex;
    int result;
    std::vector<uint8_t> bytes;  // expected start of the buffer when accepted
};

const std::vector<ConversionCase>& ConversionCases()
{
    // Decimal text may start with a blank but must have nothing after the number, and empty text
    // counts as 0. Hex text must not be empty and is limited to two digits per byte, yet 12zz is
    // read up to the first non-digit as 0x12. The long negative row matters because strtoull would
    // wrap -18446744073709551615 to 1, which fits a byte, so a range check alone would let it in.
    // Signed hex is taken as a bit pattern: 80 as an 8-bit value stores the byte 0x80, which is
    // -128.
    static const std::vector<ConversionCase> cases = {
        {"u8 255", XML_VALUE_UINT8, "255", 0, 0, Bytes<uint8_t>(255)},
        {"u8 256", XML_VALUE_UINT8, "256", 0, -1, {}},
        {"u8 trailing letter", XML_VALUE_UINT8, "12a", 0, -1, {}},
        {"u8 empty is zero", XML_VALUE_UINT8, "", 0, 0, Bytes<uint8_t>(0)},
        {"u8 minus", XML_VALUE_UINT8, "-1", 0, -1, {}},
        {"u8 minus after blank", XML_VALUE_UINT8, " -1", 0, -1, {}},
        {"u8 wrapping minus", XML_VALUE_UINT8, "-18446744073709551615", 0, -1, {}},
        {"u8 hex FF", XML_VALUE_UINT8, "FF", 1, 0, Bytes<uint8_t>(0xFF)},
        {"u8 hex three digits", XML_VALUE_UINT8, "1FF", 1, -1, {}},
        {"u8 hex empty", XML_VALUE_UINT8, "", 1, -1, {}},
        {"u8 decimal with 0x", XML_VALUE_UINT8, "0x7F", 0, -1, {}},
        {"i16 hex 0x7F", XML_VALUE_INT16, "0x7F", 1, 0, Bytes<int16_t>(0x7F)},
        {"i16 hex too long", XML_VALUE_INT16, "12345", 1, -1, {}},
        {"i16 hex leading number", XML_VALUE_INT16, "12zz", 1, 0, Bytes<int16_t>(0x12)},
        {"i16 min", XML_VALUE_INT16, "-32768", 0, 0, Bytes<int16_t>(-32768)},
        {"i16 above max", XML_VALUE_INT16, "32768", 0, -1, {}},
        {"u16 max", XML_VALUE_UINT16, "65535", 0, 0, Bytes<uint16_t>(65535)},
        {"u16 above max", XML_VALUE_UINT16, "65536", 0, -1, {}},
        {"u16 leading blank", XML_VALUE_UINT16, " 502", 0, 0, Bytes<uint16_t>(502)},
        {"u16 trailing newline", XML_VALUE_UINT16, "502\n", 0, -1, {}},
        {"u32 minus", XML_VALUE_UINT32, "-5", 0, -1, {}},
        {"u32 max", XML_VALUE_UINT32, "4294967295", 0, 0, Bytes<uint32_t>(4294967295u)},
        {"u32 above max", XML_VALUE_UINT32, "4294967296", 0, -1, {}},
        {"i32 min", XML_VALUE_INT32, "-2147483648", 0, 0, Bytes<int32_t>(INT32_MIN)},
        {"i32 above max", XML_VALUE_INT32, "2147483648", 0, -1, {}},
        {"i8 below min", XML_VALUE_INT8, "-129", 0, -1, {}},
        {"i8 min", XML_VALUE_INT8, "-128", 0, 0, Bytes<int8_t>(-128)},
        {"i8 hex 80", XML_VALUE_INT8, "80", 1, 0, Bytes<uint8_t>(0x80)},
        {"i64 above max", XML_VALUE_INT64, "9223372036854775808", 0, -1, {}},
        {"i64 min", XML_VALUE_INT64, "-9223372036854775808", 0, 0, Bytes<int64_t>(INT64_MIN)},
        {"u64 max", XML_VALUE_UINT64, "18446744073709551615", 0, 0, Bytes<uint64_t>(UINT64_MAX)},
        {"u64 out of range", XML_VALUE_UINT64, "18446744073709551616", 0, -1, {}},
        {"u64 hex 16 digits", XML_VALUE_UINT64, "0x0123456789abcdef", 1, 0, Bytes<uint64_t>(0x0123456789abcdefULL)},
        {"double", XML_VALUE_DOUBLE, "1.5", 0, 0, Bytes<double>(1.5)},
        {"double trailing", XML_VALUE_DOUBLE, "1.5x", 0, -1, {}},
        {"float", XML_VALUE_FLOAT, "0.25", 0, 0, Bytes<float>(0.25f)},
        {"unknown type", 11, "1", 0, -1, {}},
        {"string hex refused", XML_VALUE_STRING, "abc", 1, -1, {}},
        {"string", XML_VALUE_STRING, "R&D <tag>", 0, 0, {'R', '&', 'D', ' ', '<', 't', 'a', 'g', '>', 0}},
        {"string of 750", XML_VALUE_STRING, std::string(750, 'a'), 0, 0, std::vector<uint8_t>(750, 'a')},
    };
    return cases;
}

TEST(ConvertStringToValue, ConversionTable)
{
    for (const ConversionCase& c : ConversionCases()) {
        SCOPED_TRACE(c.name);
        uint8_t buffer[kXmlValueBufferSize];
        // The fill makes stray writes visible. After a 16-bit conversion buffer[2] must still be
        // 0xAA, and after a refusal the whole buffer must be.
        memset(buffer, 0xAA, sizeof buffer);
        EXPECT_EQ(ConvertStringToValue(c.type, c.text.c_str(), buffer, c.hex), c.result);
        if (c.result == 0) {
            // Keeps the comparison below from reading past the buffer if a row expects more bytes
            // than it holds.
            ASSERT_LE(c.bytes.size(), sizeof buffer);
            EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + c.bytes.size()), c.bytes);
            // Numbers are written in their own width and nothing beyond.
            if (c.type != XML_VALUE_STRING) {
                EXPECT_EQ(buffer[c.bytes.size()], 0xAA);
            }
        } else {
            EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + sizeof buffer), std::vector<uint8_t>(sizeof buffer, 0xAA));
        }
    }
}

TEST(ConvertStringToValue, OverlongStringIsReportedReadAndLeavesTheBuffer)
{
    // One character more than the 750 the table accepts. The result is still 0, so a caller cannot
    // tell this case from success and must set the buffer to a known value beforehand.
    std::string text(751, 'b');
    char buffer[kXmlValueBufferSize];
    memset(buffer, 'z', sizeof buffer);
    EXPECT_EQ(ConvertStringToValue(XML_VALUE_STRING, text.c_str(), buffer, 0), 0);
    EXPECT_EQ(buffer[0], 'z');
}

TEST(ConvertStringToValue, RefusesMissingArgumentsAndSmallTargets)
{
    uint32_t value = 7;
    EXPECT_EQ(ConvertStringToValue(XML_VALUE_UINT32, nullptr, &value, 0), -1);
    EXPECT_EQ(ConvertStringToValue(XML_VALUE_UINT32, "1", nullptr, 0), -1);
    // The last argument is the size of the target: a 64-bit value needs 8 bytes and only 4 are
    // offered.
    EXPECT_EQ(ConvertStringToValue(XML_VALUE_UINT64, "1", &value, 0, sizeof value), -1);
    char small[4] = {'x', 'x', 'x', 'x'};
    // Four letters and the terminator need five bytes, so the text is refused whole instead of
    // being cut.
    EXPECT_EQ(ConvertStringToValue(XML_VALUE_STRING, "abcd", small, 0, sizeof small), -1);
    EXPECT_EQ(small[0], 'x');
    EXPECT_EQ(value, 7u);
}

TEST(IsValidHexLength, LimitsPerType)
{
    // The limit is two digits per byte, not counting a 0x prefix: 0x7FFFF has five digits where 16
    // bits allow four. Leading zeros do count, so 0FF is too long for one byte. A bare 0x passes
    // while empty text does not, and the string type has no valid hex length.
    struct Case {
        int type;
        const char* text;
        int valid;
    } cases[] = {
        {XML_VALUE_UINT8, "FF", 1},        {XML_VALUE_UINT8, "0xFF", 1},   {XML_VALUE_UINT8, "0x", 1},
        {XML_VALUE_UINT8, "0FF", 0},       {XML_VALUE_INT16, "FFFF", 1},   {XML_VALUE_INT16, "0x7FFFF", 0},
        {XML_VALUE_FLOAT, "12345678", 1},  {XML_VALUE_UINT32, "123456789", 0},
        {XML_VALUE_DOUBLE, "0x1234567812345678", 1}, {XML_VALUE_STRING, "A", 0}, {XML_VALUE_UINT8, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IsValidHexLength(c.type, c.text), c.valid);
    }
    EXPECT_EQ(IsValidHexLength(XML_VALUE_UINT8, nullptr), 0);
}

// Owns the parsed document. Node pointers from Root or a search point into it, so they are void
// once Parse or ParseFixture runs again.
class XmlDocTest : public ::testing::Test {
protected:
    void Parse(const std::string& text)
    {
        Free();
        doc_ = XmlParseMemory(text.c_str(), static_cast<int>(text.size()));
        ASSERT_NE(doc_, nullptr);
    }
    void ParseFixture() { Parse(ReadFile(testsupport::SourceFile("tests/fixtures/sandbox/currentConfiguration.xml"))); }
    void Free()
    {
        if (doc_ != nullptr) xmlFreeDoc(doc_);
        // Cleared so that TearDown, or a Parse that follows, does not free the same document
        // twice.
        doc_ = nullptr;
    }
    void TearDown() override { Free(); }
    xmlNodePtr Root() const { return xmlDocGetRootElement(doc_); }

    xmlDocPtr doc_ = nullptr;
};

TEST_F(XmlDocTest, FindsSectionsAtAnyPositionUnderTheRoot)
{
    ParseFixture();
    for (const char* section : {"GENERALCONF", "IPCONF", "PROTOCOLCONF", "HOMEINFO"}) {
        xmlNodePtr node = XmlFindNodeByName(Root(), section);
        ASSERT_NE(node, nullptr) << section;
        EXPECT_STREQ(reinterpret_cast<const char*>(node->name), section);
        // The parent check shows that the match is the section itself and not a deeper element of
        // the same name.
        EXPECT_EQ(node->parent, Root());
    }
    EXPECT_EQ(XmlFindNodeByName(Root(), "GATEWAYCONFIGURATION"), Root());
    EXPECT_EQ(XmlFindNodeByName(nullptr, "IPCONF"), nullptr);
    EXPECT_EQ(XmlFindNodeByName(Root(), nullptr), nullptr);
}

TEST_F(XmlDocTest, SearchesBelowTheFirstLevelOnlyAlongTheLastChildren)
{
    // The search looks at a and b, goes down into b as the last child, then into c, and finds d
    // behind the text node. It never enters a, so x stays unfound.
    Parse("<r><a><x/></a><b><c>text<d/></c></b></r>");
    xmlNodePtr d = XmlFindNodeByName(Root(), "d");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(d->parent->name), "c");
    EXPECT_EQ(XmlFindNodeByName(Root(), "x"), nullptr);  // below a, which is not the last child

    // In a formatted file the last child of the root is white space.
    ParseFixture();
    // The key lies inside HOMEINFO, as the next test shows. A key is therefore looked up through
    // its section, not from the root.
    EXPECT_EQ(XmlFindNodeByName(Root(), "DEVICESTATUS"), nullptr);
}

TEST_F(XmlDocTest, SectionWalkFindsKeysAndTakesTheFirstThatConverts)
{
    ParseFixture();
    EXPECT_EQ(XmlSectionHasKey(doc_, "HOMEINFO", "DEVICESTATUS"), 1);
    EXPECT_EQ(XmlSectionHasKey(doc_, "NETWORK", "LONGTAG"), 0);
    EXPECT_EQ(XmlSectionHasKey(doc_, "NOSECTION", "LONGTAG"), 0);
    EXPECT_EQ(XmlSectionHasKey(nullptr, "HOMEINFO", "DEVICESTATUS"), 0);
    uint16_t port = 0;
    EXPECT_EQ(GetDataFromChildNodeByParent(doc_, "PROTOCOLCONF", "MODBUSPORT", XML_VALUE_UINT16, &port, sizeof port), 0);
    EXPECT_EQ(port, 502);

    // Read as a number, abc fails and the walk goes on to the second K, giving 7 before the later
    // section is reached. Read as a string, abc converts at once and wins. The type asked for thus
    // decides which element is used.
    Parse("<r><S><K>abc</K><K>7</K></S><S><K>9</K></S></r>");
    uint8_t number = 0;
    EXPECT_EQ(GetDataFromChildNodeByParent(doc_, "S", "K", XML_VALUE_UINT8, &number, sizeof number), 0);
    EXPECT_EQ(number, 7);
    char text[kXmlValueBufferSize] = {};
    EXPECT_EQ(GetDataFromChildNodeByParent(doc_, "S", "K", XML_VALUE_STRING, text), 0);
    EXPECT_STREQ(text, "abc");

    // A later section of the same name is reached along the siblings.
    Parse("<r><S><K>x</K></S><T/><S><K>5</K></S></r>");
    // The K in the first S does not convert, T is passed over, and the second S supplies the 5.
    EXPECT_EQ(GetDataFromChildNodeByParent(doc_, "S", "K", XML_VALUE_UINT8, &number, sizeof number), 0);
    EXPECT_EQ(number, 5);
    EXPECT_EQ(GetDataFromChildNodeByParent(doc_, "S", "Q", XML_VALUE_UINT8, &number, sizeof number), -1);
}

TEST_F(XmlDocTest, ChildValueOfANode)
{
    ParseFixture();
    xmlNodePtr protocol = XmlFindNodeByName(Root(), "PROTOCOLCONF");
    // Starts from the section node, because a search from the root of this formatted file would
    // not go below the first level.
    xmlNodePtr port = XmlFindNodeByName(protocol, "HARTIPPORT1");
    ASSERT_NE(port, nullptr);
    uint16_t number = 0;
    EXPECT_EQ(XmlGetChildValue(doc_, port, "PORT", XML_VALUE_UINT16, &number, sizeof number), 0);
    EXPECT_EQ(number, 20004);
    EXPECT_EQ(XmlGetChildValue(doc_, port, "NOPE", XML_VALUE_UINT16, &number, sizeof number), -1);
    EXPECT_EQ(XmlGetChildValue(nullptr, port, "PORT", XML_VALUE_UINT16, &number, sizeof number), -1);

    // The buffer is cleared before each conversion, so an overlong text reads as empty.
    Parse("<r><v>" + std::string(751, 'q') + "</v></r>");
    char text[kXmlValueBufferSize];
    memset(text, 'z', sizeof text);
    EXPECT_EQ(XmlGetChildValue(doc_, Root(), "v", XML_VALUE_STRING, text), 0);
    EXPECT_EQ(text[0], '\0');
}

TEST_F(XmlDocTest, EditedTextRoundTripsThroughAnIndependentReader)
{
    ASSERT_TRUE(InSandbox());
    ParseFixture();
    // The values hold markup characters, a closing tag that would end the element early if written
    // raw, text that already looks escaped, and nothing at all. The third must come back with its
    // &amp; intact, so its ampersand has to be escaped again on writing.
    const std::string values[] = {"a&b<c>\"d'", "pw</ADMINPASSWORD><x>", "&amp; 100%", ""};
    const std::string path = "/tmp/roundtrip.xml";
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        ASSERT_EQ(XmlSetChildContent(doc_, "USER", "ADMINPASSWORD", value.c_str()), 0);
        // Adding appends a new NOTE in each round, as the document is kept between rounds. That is
        // why the check below picks the last one, while ADMINPASSWORD is replaced in place.
        ASSERT_EQ(XmlAddChild(doc_, "GENERALCONF", "NOTE", value.c_str()), 0);
        ASSERT_EQ(XmlSaveDocument(doc_, path.c_str(), 1), 0);
        EXPECT_TRUE(testsupport::XmllintWellFormed(path));
        EXPECT_EQ(testsupport::XmllintString(path, "/*/USER/ADMINPASSWORD"), value);
        EXPECT_EQ(testsupport::XmllintString(path, "(/*/GENERALCONF/NOTE)[last()]"), value);
        // The count stays at four only if the edit adds no second key and no part of a value turns
        // into an element.
        EXPECT_EQ(testsupport::XmllintCount(path, "/*/USER/*"), 4);
    }
    // Setting does not create a missing key, and neither call creates a missing section.
    EXPECT_EQ(XmlSetChildContent(doc_, "USER", "NOKEY", "x"), -1);
    EXPECT_EQ(XmlSetChildContent(doc_, "NOSECTION", "ADMINNAME", "x"), -1);
    EXPECT_EQ(XmlAddChild(doc_, "NOSECTION", "K", "x"), -1);
}

TEST_F(XmlDocTest, SaveReplacesTheFileWholeAndKeepsItsMode)
{
    ASSERT_TRUE(InSandbox());
    Parse("<r><k>v</k></r>");
    mkdir("/tmp/save", 0755);
    const char* path = "/tmp/save/file.xml";
    WriteFile(path, "<old/>");
    // An unusual mode that a newly created file would hardly get by default, so finding it after
    // the save shows that it was carried over from the old file.
    chmod(path, 0604);
    ASSERT_EQ(XmlSaveDocument(doc_, path, 0), 0);
    struct stat st{};
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(testsupport::XmllintString(path, "/r/k"), "v");

    // With the last argument true the mode becomes 0600, readable and writable by the owner alone,
    // even though the file being replaced had 0604.
    ASSERT_EQ(XmlSaveDocument(doc_, path, 0, true), 0);
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // No temporary file is left beside it.
    DIR* dir = opendir("/tmp/save");
    ASSERT_NE(dir, nullptr);
    int entries = 0;
    while (dirent* e = readdir(dir)) entries += e->d_name[0] != '.';
    closedir(dir);
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(XmlSaveDocument(doc_, "/nonexistent-dir/file.xml", 0), -1);
}

TEST(XmlParse, BrokenFileReportsNothingThatCouldHoldASecret)
{
    ASSERT_TRUE(InSandbox());
    // The mismatched closing tag comes straight after the password, so a parser message quoting
    // the text around the error would include it.
    WriteFile("/tmp/broken.xml", "<r><USER><ADMINPASSWORD>sandbox-admin-pw</ADMINPASS></r>");
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    xmlDocPtr doc = XmlParseFile("/tmp/broken.xml");
    // Both captures end before the first check, so that a failed expectation is printed and not
    // swallowed.
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(doc, nullptr);
    EXPECT_EQ(err.find("sandbox-admin-pw"), std::string::npos) << err;
    EXPECT_EQ(out.find("sandbox-admin-pw"), std::string::npos) << out;
}

// An encoding error is libxml2's own report, past the quiet parse options:
// it quotes input bytes, here those of a join key.
TEST(XmlParse, EncodingErrorsReportNothingEither)
{
    ASSERT_TRUE(InSandbox());
    // Must come before the parse, since the parse options alone do not silence an encoding report.
    InitXmlParser();
    // The escape sequence ESC $ B switches ISO-2022-JP to a two-byte character set, in which FF FF
    // is not valid. The literal is split after the second \xFF because a hex escape takes in every
    // hex digit that follows and would swallow 4A4B.
    const std::string text = "<?xml version=\"1.0\" encoding=\"ISO-2022-JP\"?><r><JOINKEY>\x1b$B\xFF\xFF" "4A4B</JOINKEY></r>";
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    xmlDocPtr doc = XmlParseMemory(text.data(), static_cast<int>(text.size()));
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    // Whether the parser gives up or returns a partial document does not matter here, only that it
    // stays silent.
    if (doc != nullptr) xmlFreeDoc(doc);
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "");
}

class ReadConfigValuesTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so these tests do not overwrite
    // the configuration file or remove the lock outside the sandbox.
    void SetUp() override { ASSERT_TRUE(InSandbox()); }

    // The preset marks the value field, so a test can tell a field that was read from one left
    // alone.
    static ConfigRequest Request(const char* section, const char* key, const char* preset)
    {
        ConfigRequest r{};
        OsStrlcpy(r.section, sizeof r.section, section);
        OsStrlcpy(r.key, sizeof r.key, key);
        OsStrlcpy(r.value, sizeof r.value, preset);
        return r;
    }
};

TEST_F(ReadConfigValuesTest, ReadsEveryRequest)
{
    ConfigRequest requests[] = {Request("NETWORK", "NETWORKID", "old"), Request("GENERALCONF", "LONGTAG", "old")};
    EXPECT_EQ(ReadConfigValues(requests, 2), 0);
    EXPECT_STREQ(requests[0].value, "1229");
    EXPECT_STREQ(requests[1].value, "SANDBOX GATEWAY");
}

TEST_F(ReadConfigValuesTest, StopsAtTheFirstMissingKey)
{
    ConfigRequest requests[] = {Request("NETWORK", "NETWORKID", "old"), Request("GENERALCONF", "NOSUCHKEY", "old"),
                                Request("GENERALCONF", "LONGTAG", "old")};
    // Requests are served in order: the first is filled, the second fails, and the third is left
    // alone although its key exists. After -1 the earlier values may thus already have changed. A
    // count of zero is refused as well.
    EXPECT_EQ(ReadConfigValues(requests, 3), -1);
    EXPECT_STREQ(requests[0].value, "1229");
    EXPECT_STREQ(requests[1].value, "old");
    EXPECT_STREQ(requests[2].value, "old");
    EXPECT_EQ(ReadConfigValues(requests, 0), -1);
}

TEST_F(ReadConfigValuesTest, CutsLongValuesToTheField)
{
    WriteFile(kCurrentConfigFile, "<c><GENERALCONF><LONGTAG>" + std::string(60, 'L') + "</LONGTAG></GENERALCONF></c>");
    ConfigRequest request = Request("GENERALCONF", "LONGTAG", "old");
    // The cut is not reported: 60 letters become 39 and a terminator, and the result is still 0.
    EXPECT_EQ(ReadConfigValues(&request, 1), 0);
    EXPECT_EQ(std::string(request.value), std::string(39, 'L'));
}

TEST_F(ReadConfigValuesTest, UnparsableFileReadsNothing)
{
    // The wanted value is complete, but NETWORK and the root are never closed. Nothing is taken
    // from such a partial document.
    WriteFile(kCurrentConfigFile, "<c><NETWORK><NETWORKID>1</NETWORKID>");
    ConfigRequest request = Request("NETWORK", "NETWORKID", "old");
    EXPECT_EQ(ReadConfigValues(&request, 1), -1);
    EXPECT_STREQ(request.value, "old");
}

TEST_F(ReadConfigValuesTest, WithoutTheLockNothingIsRead)
{
    // The key is built from the lock file and the project id. With flags of 0, semget only finds
    // an existing semaphore and does not create one, so a valid id proves that the lock was there
    // before it is removed.
    int id = semget(ftok(kConfigLockFile, kSemaphoreProjectId), 1, 0);
    ASSERT_NE(id, -1);
    ASSERT_EQ(semctl(id, 0, IPC_RMID), 0);
    ConfigRequest request = Request("NETWORK", "NETWORKID", "old");
    // The file itself is intact, so the failure comes from the lock alone.
    EXPECT_EQ(ReadConfigValues(&request, 1), -1);
    EXPECT_STREQ(request.value, "old");
}

}  // namespace

namespace {

// An uploaded file must not pull another file's text into the document.
TEST(XmlParse, ExternalEntitiesAreNotExpanded)
{
    ASSERT_TRUE(testsupport::InSandbox());
    testsupport::WriteFile("/tmp/xml-secret", "SECRET-TEXT");
    // If the entity were expanded, the text of the first file would become the content of element
    // a.
    const std::string doc =
        "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY e SYSTEM \"file:///tmp/xml-secret\">]><a>&e;</a>";
    // Parsing from memory and from a file are separate entry points, so each has to be checked for
    // itself.
    for (int fromFile = 0; fromFile < 2; ++fromFile) {
        xmlDocPtr parsed = nullptr;
        if (fromFile == 1) {
            testsupport::WriteFile("/tmp/xml-upload.xml", doc);
            parsed = XmlParseFile("/tmp/xml-upload.xml");
        } else {
            parsed = XmlParseMemory(doc.data(), static_cast<int>(doc.size()));
        }
        // The document must still parse: the reference is left unexpanded and is no reason to
        // refuse the whole file.
        ASSERT_NE(parsed, nullptr);
        xmlChar* text = xmlNodeGetContent(xmlDocGetRootElement(parsed));
        // xmlNodeGetContent may return null, which std::string must not be built from. Its result
        // belongs to the caller and is released with xmlFree once copied.
        const std::string content = text != nullptr ? reinterpret_cast<const char*>(text) : "";
        xmlFree(text);
        xmlFreeDoc(parsed);
        EXPECT_EQ(content.find("SECRET"), std::string::npos) << (fromFile ? "file" : "memory");
    }
}

}  // namespace
