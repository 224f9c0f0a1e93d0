// The XML register mappings: what a mapping file may hold, how an upload
// replaces the custom mapping, and how switching records REGCONFIGMODE.
#include "modbus/modbus_mapping.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/gateway_config.h"
#include "core/os.h"
#include "core/xml.h"
#include "tests/support/files.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// The fields are pasted in as raw XML and nothing is escaped, which lets a test put an entity
// reference or a broken value into the tag or a field.
std::string Slave(const std::string& tag, const std::string& fields)
{
    return "<Slave><LongTag>" + tag + "</LongTag>" + fields + "</Slave>";
}
// The body is not escaped or checked, so loose text and unknown elements land directly under the
// root element.
std::string Doc(const std::string& body) { return "<?xml version=\"1.0\"?>\n<ModbusMap>\n" + body + "\n</ModbusMap>\n"; }

const std::string kGateway = "<Gateway><Time>40000</Time><Status>40002</Status><TotalDeviceCnt>40003</TotalDeviceCnt></Gateway>";
// The registers are laid out without overlap. Time takes 40000 and 40001, so Status can start no
// earlier than 40002; PV and SV take 40010 to 40013, and DevVariableCodes takes 40020 to 40027.
// LoopCurrent is written in hexadecimal to show that this form is read too: 0x9C68 is 40040.
const std::string kValid =
    Doc(kGateway + Slave("TT-101", "<PV>40010</PV><SV>40012</SV><DevVariableCodes>40020</DevVariableCodes>") +
        Slave("PT-7", "<LoopCurrent>0x9C68</LoopCurrent><CommStatus>40044</CommStatus>"));
// Three Gateway fields, three fields of TT-101 and two of PT-7 make 8. LongTag names the device
// and is not counted.
constexpr uint16_t kValidEntries = 3 + 3 + 2;

// Gives each Slave its own tag and its own single register, starting at 40000. With neither a
// duplicate nor an overlap in the text, the number of Slaves is what a test varies.
std::string ManySlaves(int n)
{
    std::string body;
    for (int i = 0; i < n; ++i) body += Slave("TAG" + std::to_string(i), "<DevStatus>" + std::to_string(40000 + i) + "</DevStatus>");
    return Doc(body);
}

// The default type applies the rules for an upload. A caller that only wants the verdict leaves
// entries null.
int Validate(const std::string& text, ModbusMapType type = MB_MAP_NEW, uint16_t* entries = nullptr)
{
    return ValidateModbusXmlMappingBuffer(text.data(), text.size(), type, entries);
}

TEST(ModbusMappingFile, AValidFileCountsEveryRegisterField)
{
    uint16_t entries = 0;
    ASSERT_EQ(Validate(kValid, MB_MAP_NEW, &entries), 0);
    EXPECT_EQ(entries, kValidEntries);
    // The last register a 1-register field may start at, and 32-byte tags.
    EXPECT_EQ(Validate(Doc(Slave(std::string(32, 'T'), "<DevStatus>50000</DevStatus>"))), 0);
    // The eight registers run from 49993 to 50000, so the field ends exactly on the last permitted
    // register. Starting one higher is among the refused cases below.
    EXPECT_EQ(Validate(Doc(Slave("A", "<DevVariableCodes>49993</DevVariableCodes>"))), 0);
    EXPECT_EQ(Validate(ManySlaves(kModbusMappingMaxTags)), 0);
}

TEST(ModbusMappingFile, DefectsAreRefused)
{
    struct Case {
        const char* what;
        std::string text;
    };
    // The entity would expand to 40010, a register within the range, so the number gives no reason
    // for the refusal.
    const std::string dtd = "<?xml version=\"1.0\"?>\n<!DOCTYPE m [<!ENTITY a \"40010\">]>\n<m>" +
                            Slave("X", "<PV>&a;</PV>") + "</m>";
    // Here the entity stands in the tag, while the PV beside it is a usable register.
    const std::string external = "<?xml version=\"1.0\"?>\n<!DOCTYPE m [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>\n<m>" +
                                 Slave("&e;", "<PV>40010</PV>") + "</m>";
    // Each row breaks a rule, and its first member names the row when the check fails. The large
    // numbers probe the arithmetic: 105546 - 65536 is 40010, so cutting to 16 bits too early would
    // accept it. 4294967296 is 2^32 and would become 0 in 32 bits. A PV at 4294967295 has its
    // second register at 0 after wrapping, and 0xFFFFFFFA + 8 wraps to 2, so an end computed in 32
    // bits would look small. In "4001O" the last character is a letter.
    const std::vector<Case> cases = {
        {"two Gateway elements", Doc(kGateway + "<Gateway><LiveDeviceCnt>40100</LiveDeviceCnt></Gateway>")},
        {"an unknown root child", Doc(kGateway + "<Device><PV>40100</PV></Device>")},
        {"register 39999", Doc(Slave("A", "<PV>39999</PV>"))},
        {"register 50001", Doc(Slave("A", "<DevStatus>50001</DevStatus>"))},
        {"a field running past 50000", Doc(Slave("A", "<DevVariableCodes>49994</DevVariableCodes>"))},
        {"a 2-register field at 50000", Doc(Slave("A", "<PV>50000</PV>"))},
        {"two fields on one register", Doc(Slave("A", "<PV>40010</PV>") + Slave("B", "<SV>40011</SV>"))},
        {"Time and Status overlapping", Doc("<Gateway><Time>40000</Time><Status>40001</Status></Gateway>")},
        {"a repeated field", Doc(Slave("A", "<PV>40010</PV><PV>40020</PV>"))},
        {"a repeated LongTag", Doc("<Slave><LongTag>A</LongTag><LongTag>B</LongTag><PV>40010</PV></Slave>")},
        {"two Slaves with one LongTag", Doc(Slave("A", "<PV>40010</PV>") + Slave("A", "<SV>40020</SV>"))},
        {"a Slave without LongTag", Doc("<Slave><PV>40010</PV></Slave>")},
        {"an empty LongTag", Doc(Slave("", "<PV>40010</PV>"))},
        {"a Slave with only its tag", Doc(Slave("A", ""))},
        {"an empty Gateway", Doc("<Gateway><Unknown>40000</Unknown></Gateway>")},
        {"non-numeric text", Doc(Slave("A", "<PV>4001O</PV>"))},
        {"a negative register", Doc(Slave("A", "<PV>-40010</PV>"))},
        {"a register that wraps into range as u16", Doc(Slave("A", "<PV>105546</PV>"))},
        {"a register beyond u32", Doc(Slave("A", "<PV>4294967296</PV>"))},
        {"a field whose end wraps past 2^32", Doc(Slave("A", "<PV>4294967295</PV>"))},
        {"an 8-register field near 2^32", Doc(Slave("A", "<DevVariableCodes>0xFFFFFFFA</DevVariableCodes>"))},
        {"a tag of 33 bytes", Doc(Slave(std::string(33, 'T'), "<PV>40010</PV>"))},
        {"more Slaves than tags", ManySlaves(kModbusMappingMaxTags + 1)},
        {"an internal entity", dtd},
        {"an external entity", external},
        {"text beside the elements", Doc("stray" + kGateway)},
        {"not XML", "<ModbusMap><Gateway>"},
        {"nothing", ""},
        {"a root without fields", Doc("")},
    };
    for (const Case& c : cases) EXPECT_EQ(Validate(c.text), -1) << c.what;
    // Larger than any mapping needs: refused before it is parsed.
    std::string huge = Doc(kGateway + std::string(kModbusMappingMaxFileBytes, ' '));
    // The padding is plain white space behind a valid Gateway, which leaves the length as the
    // reason for the refusal.
    EXPECT_EQ(Validate(huge), -1);
}

TEST(ModbusMappingFile, FreeSlotsOfTheAutomaticFileHaveNoTag)
{
    const std::string text = Doc("<Slave><LongTag></LongTag><PV>40010</PV></Slave>" + Slave("A", "<PV>40020</PV>"));
    uint16_t entries = 0;
    ASSERT_EQ(Validate(text, MB_MAP_AUTOMATIC, &entries), 0);
    EXPECT_EQ(entries, 1u) << "a free slot serves nothing";
    // The same text fails as a custom mapping: an empty tag is tolerated for the automatic type
    // alone.
    EXPECT_EQ(Validate(text, MB_MAP_CUSTOM), -1);
    // Its registers still count for overlaps.
    EXPECT_EQ(Validate(Doc("<Slave><PV>40010</PV></Slave>" + Slave("A", "<SV>40011</SV>")), MB_MAP_AUTOMATIC), -1);
}

TEST(ModbusMappingFile, FieldRegisterCountsFollowTheFieldTable)
{
    EXPECT_EQ(GetGatewayFieldRegisterCount("Time"), 2);
    EXPECT_EQ(GetGatewayFieldRegisterCount("Data_Age"), 1);
    // The two lookups answer differently for a name that is not theirs: the gateway one gives 0
    // for PV, the slave one gives -1 for Time. For a slave field, 0 means that the name is known
    // but takes no register, as with LongTag, so callers must not treat 0 and -1 alike.
    EXPECT_EQ(GetGatewayFieldRegisterCount("PV"), 0);
    EXPECT_EQ(GetSlaveFieldRegisterCount("LongTag"), 0);
    EXPECT_EQ(GetSlaveFieldRegisterCount("DevVariableCodes"), 8);
    EXPECT_EQ(GetSlaveFieldRegisterCount("BattLife"), 2);
    EXPECT_EQ(GetSlaveFieldRegisterCount("Time"), -1);
}

// ---- The tables and files -----------------------------------------------------

class ModbusMappingTables : public ::testing::Test {
protected:
    // The sandbox check comes first because the tests overwrite the mapping and configuration
    // files at their fixed paths. The wait is cut to 300 ms so that a switch that has to time out
    // does so quickly; the timing checks below rely on this number.
    void SetUp() override
    {
        ASSERT_TRUE(testsupport::InSandbox());
        ASSERT_EQ(AllocModbusMappingTables(), 0);
        SetModbusMappingUpdateWaitMs(300);
    }
    // The wait is a setting of the module and outlives the fixture, so the default is put back for
    // whatever runs next.
    void TearDown() override
    {
        FreeModbusMappingTables();
        SetModbusMappingUpdateWaitMs(kModbusMappingUpdateWaitMs);
    }
    // Reads the value out of the file instead of asking the module, so it shows what was really
    // written and not what the module remembers.
    static std::string RegConfigMode()
    {
        return testsupport::XmllintString(kCurrentConfigFile, "//CONFIGURATION/REGCONFIGMODE");
    }
};

TEST_F(ModbusMappingTables, AValidUploadReplacesTheCustomMapping)
{
    const std::string old = Doc(Slave("OLD", "<PV>41000</PV>"));
    WriteFile(kCustomModbusMapFile, old);
    // With MB_MAP_CUSTOM the call loads the custom file into its table; with MB_MAP_NEW, below, it
    // takes the upload and replaces both that table and that file. No mapping is current yet, so
    // neither call needs ModbusTx to pause.
    ASSERT_EQ(ProcessNewModbusXmlMappingFile(MB_MAP_CUSTOM), 0);
    ASSERT_EQ(GetModbusMappingEntryCount(MB_MAP_CUSTOM), 1u);

    WriteFile(kNewModbusMapFile, kValid);
    ASSERT_EQ(ProcessNewModbusXmlMappingFile(MB_MAP_NEW), 0);
    // The count is 8 and not 9, so the old entry is gone and the new ones were not added behind
    // it.
    EXPECT_EQ(GetModbusMappingEntryCount(MB_MAP_CUSTOM), kValidEntries);
    EXPECT_EQ(ReadFile(kCustomModbusMapFile), kValid);
    EXPECT_NE(access(kNewModbusMapFile, F_OK), 0) << "the upload was moved, not copied";
    EXPECT_TRUE(testsupport::XmllintWellFormed(kCustomModbusMapFile));
}

TEST_F(ModbusMappingTables, ARefusedUploadChangesNothing)
{
    WriteFile(kCustomModbusMapFile, kValid);
    ASSERT_EQ(ProcessNewModbusXmlMappingFile(MB_MAP_CUSTOM), 0);
    // The three uploads fail at different stages: an overlap on 40011, text that is not well
    // formed, and one tag too many. After each, the table, the custom file and the upload itself
    // must be as they were.
    for (const std::string& bad : {Doc(Slave("A", "<PV>40010</PV>") + Slave("B", "<SV>40011</SV>")),
                                   std::string("<ModbusMap><Slave>"), ManySlaves(kModbusMappingMaxTags + 1)}) {
        WriteFile(kNewModbusMapFile, bad);
        EXPECT_EQ(ProcessNewModbusXmlMappingFile(MB_MAP_NEW), -1);
        EXPECT_EQ(GetModbusMappingEntryCount(MB_MAP_CUSTOM), kValidEntries);
        EXPECT_EQ(ReadFile(kCustomModbusMapFile), kValid);
        EXPECT_EQ(ReadFile(kNewModbusMapFile), bad) << "a refused upload stays where it was";
    }
    // Removing the last refused upload sets up the case of no file at all, and symlink() below
    // would fail if the path still existed.
    unlink(kNewModbusMapFile);
    EXPECT_EQ(ProcessNewModbusXmlMappingFile(MB_MAP_NEW), -1) << "no upload";
    // A link planted at the upload path is not followed.
    ASSERT_EQ(symlink(kCustomModbusMapFile, kNewModbusMapFile), 0);
    // The target holds kValid, which passes validation, so it is the link that gets refused and
    // not the content.
    EXPECT_EQ(ProcessNewModbusXmlMappingFile(MB_MAP_NEW), -1);
}

TEST_F(ModbusMappingTables, SwitchingRecordsTheModeAndRefusesTheCurrentOne)
{
    WriteFile(kCustomModbusMapFile, kValid);
    ASSERT_EQ(ProcessNewModbusXmlMappingFile(MB_MAP_CUSTOM), 0);
    // The table is filled at this point, but no mapping has been made current, and only a current
    // one counts as loaded.
    EXPECT_EQ(IsModbusMappingLoaded(), 0);
    // From none nothing waits for ModbusTx, which is not even running here.
    const uint64_t t0 = GetMonotonicMs();
    ASSERT_EQ(SetModbusMapping(MB_MAP_CUSTOM), 0);
    // The limit lies below the 300 ms wait set in SetUp, so a switch that waited for ModbusTx
    // would fail here.
    EXPECT_LT(GetMonotonicMs() - t0, 200u);
    EXPECT_EQ(GetModbusMappingType(), MB_MAP_CUSTOM);
    EXPECT_EQ(IsModbusMappingLoaded(), 1);
    EXPECT_EQ(RegConfigMode(), "1");
    EXPECT_EQ(ReadRegisterConfigMode(), 1);
    EXPECT_EQ(SetModbusMapping(MB_MAP_CUSTOM), -1) << "already current";
    EXPECT_EQ(SetModbusMapping(MB_MAP_NEW), -1) << "only 0 and 1 can be made current";
    // An upload replaces the custom mapping, so the new type counts as active while the custom one
    // is current.
    EXPECT_EQ(IsModbusMappingTypeActive(MB_MAP_NEW), 1);

    ModbusMappingEntry e{};
    // The field covers 40020 to 40027, and a read may begin anywhere inside it. The entry returned
    // still carries the start of the field, from which a caller can work out the offset, here 3.
    ASSERT_EQ(FindCurrentModbusMappingEntry(40023, &e), 0) << "inside the 8 variable-code registers";
    EXPECT_EQ(e.StartingAddress, 40020);
    EXPECT_EQ(e.CmdIdName, kMbVariableCodes);
    // PV occupies 40010 and 40011. Only its first register finds the entry, so a read cannot begin
    // with the second half of a value.
    EXPECT_EQ(FindCurrentModbusMappingEntry(40011, &e), -1) << "inside a 2-register value";
    ASSERT_EQ(FindCurrentModbusMappingEntry(40040, &e), 0) << "0x9C68";
    // The length is bounded by the array, so the comparison does not depend on a terminator being
    // stored.
    EXPECT_STREQ(std::string(e.DeviceLongTag, strnlen(e.DeviceLongTag, sizeof e.DeviceLongTag)).c_str(), "PT-7");
}

TEST_F(ModbusMappingTables, ASwitchThatNeedsModbusTxGivesUpWithinItsBound)
{
    WriteFile(kCustomModbusMapFile, kValid);
    ASSERT_EQ(ProcessNewModbusXmlMappingFile(MB_MAP_CUSTOM), 0);
    ASSERT_EQ(SetModbusMapping(MB_MAP_CUSTOM), 0);
    // ModbusTx is stopped (no queue): the pause is never taken.
    const uint64_t t0 = GetMonotonicMs();
    // Leaving a mapping that is in use requires ModbusTx to stop using it first. The call waits
    // out the 300 ms and then fails; the upper limit of 2000 leaves room for a slow machine.
    EXPECT_EQ(SetModbusMapping(MB_MAP_AUTOMATIC), -1);
    const uint64_t waited = GetMonotonicMs() - t0;
    EXPECT_GE(waited, 300u);
    EXPECT_LT(waited, 2000u);
    // The failed switch must leave no trace: the type, the recorded mode and the switching flag
    // are all as before.
    EXPECT_EQ(GetModbusMappingType(), MB_MAP_CUSTOM);
    EXPECT_EQ(RegConfigMode(), "1");
    EXPECT_EQ(IsSwitchingToAutoModbusMapping(), 0);
    // An upload of the current mapping needs the pause too, and changes nothing without it.
    WriteFile(kNewModbusMapFile, Doc(Slave("NEW", "<PV>42000</PV>")));
    EXPECT_EQ(ProcessNewModbusXmlMappingFile(MB_MAP_NEW), -1);
    EXPECT_EQ(GetModbusMappingEntryCount(MB_MAP_CUSTOM), kValidEntries);
    EXPECT_EQ(ReadFile(kCustomModbusMapFile), kValid);
}

TEST_F(ModbusMappingTables, TheRecordedMappingIsCurrentAgainAfterARestart)
{
    WriteFile(kCustomModbusMapFile, kValid);
    ASSERT_EQ(ProcessNewModbusXmlMappingFile(MB_MAP_CUSTOM), 0);
    ASSERT_EQ(SetModbusMapping(MB_MAP_CUSTOM), 0);
    // Freeing and allocating again imitates a restart: the tables and the current type are lost,
    // and only the files carry over.
    FreeModbusMappingTables();

    ASSERT_EQ(AllocModbusMappingTables(), 0);
    EXPECT_EQ(GetModbusMappingType(), MB_MAP_NONE);
    // The recorded mode is 1, so this loads the custom file and makes it current. It works without
    // ModbusTx because the current type is none.
    ASSERT_EQ(RestoreModbusMappingFromConfig(), 0);
    EXPECT_EQ(GetModbusMappingType(), MB_MAP_CUSTOM);
    EXPECT_EQ(GetModbusMappingEntryCount(MB_MAP_CUSTOM), kValidEntries);
    EXPECT_EQ(IsModbusMappingLoaded(), 1);
}

TEST_F(ModbusMappingTables, TheAutomaticMappingWithoutAFileLeavesUnitTwoFiftyFourCondensed)
{
    ASSERT_EQ(RegConfigMode(), "0");  // the sandbox's configuration
    // The later check takes the appearance of this file as the sign of a configuration write, so
    // it must be absent at the start.
    ASSERT_EQ(access(kConfigCopyFile, F_OK), -1);
    ASSERT_EQ(RestoreModbusMappingFromConfig(), 0);
    EXPECT_EQ(GetModbusMappingType(), MB_MAP_AUTOMATIC);
    EXPECT_EQ(access(kConfigCopyFile, F_OK), -1) << "the mode read back is not written again";
    // Being current and being loaded are separate answers: the automatic type is selected here,
    // yet its table has no entries.
    EXPECT_EQ(IsModbusMappingLoaded(), 0) << "an empty table serves nothing";
}

}  // namespace
