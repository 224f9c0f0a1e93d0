/*
 * Runs gateway commands through the command table and checks the answer code and data along with
 * the side effects: stored responses, the configuration change counter, the XML configuration, the
 * data files and the system commands issued. Execute is the common path: it passes a request to
 * AnswerGatewayCommand and returns the code with the bytes produced. Most checks depend on the
 * fixture's starting state, in which the counter is 0x0102. The last tests cover restoring that
 * state at start-up, where links or handlers must be installed before the record is built and
 * removed afterwards.
 */
#include "gateway/gateway_commands.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/xml.h"
#include "hartcmd/gateway_record.h"
#include "tests/gateway/gwfixture.h"
#include "config/gateway_config.h"

namespace {

using gwtest::Commands;
using gwtest::GatewayStatus;
using gwtest::GatewayTest;
using gwtest::Stored;
using testsupport::XmllintString;
using testsupport::XmllintWellFormed;
using Bytes = std::vector<uint8_t>;

TEST(GatewayCommandTableRows, EveryCommandTheGatewayExecutes)
{
    const std::set<uint32_t> expected = {0, 12, 13, 16, 17, 18, 19, 20, 22, 42, 48, 74, 77, 84, 87, 106, 773, 774, 817, 818};
    std::set<uint32_t> listed;
    for (const GatewayCommandEntry& row : GatewayCommandTable) {
        listed.insert(row.nCommand);
        EXPECT_EQ(row.nCommandCopy, row.nCommand);
        // Comparing the row's address also catches duplicates: a lookup can return one row per
        // command, so a second row with the same number would fail. The set alone would hide it.
        EXPECT_EQ(FindGatewayCommand(static_cast<uint16_t>(row.nCommand)), &row);
    }
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(FindGatewayCommand(93), nullptr);
    EXPECT_EQ(FindGatewayCommand(817)->bConfiguring, 0u);
}

struct Answer {
    uint8_t code;
    Bytes data;
};

// A negative length is reported as a failure and treated as empty data, so the copy never runs
// with a bad range.
Answer Execute(uint16_t command, const Bytes& request)
{
    Answer answer{};
    uint8_t out[300];
    const int length = AnswerGatewayCommand(command, request.data(), request.size(), out, sizeof out, &answer.code);
    EXPECT_GE(length, 0);
    answer.data.assign(out, out + (length > 0 ? length : 0));
    return answer;
}

using TablePath = GatewayTest;

TEST_F(TablePath, ReadRowsAnswerTheStoredDataAndChangeNothing)
{
    struct Case {
        uint16_t command;
        Bytes answer;
    };
    Bytes cmd0(22, 0);
    cmd0[0] = 254;
    // Bytes 14 and 15 carry the configuration change counter, high byte first: 0x0102.
    cmd0[14] = 0x01;
    cmd0[15] = 0x02;
    const Case cases[] = {
        {0, cmd0},
        {74, {4, 8, 1, 0, 1, 10, 0, 3}},
        {16, Bytes(3, 0)},
        {12, Bytes(24, 0)},
        {13, Bytes(21, 0)},
        {20, Bytes(32, 0)},
        {42, Bytes(4, 0)},
        {48, Bytes(26, 0)},
        {774, Bytes(4, 0)},
    };
    for (const Case& c : cases) {
        const Answer a = Execute(c.command, {});
        EXPECT_EQ(a.code, 0) << c.command;
        EXPECT_EQ(a.data, c.answer) << c.command;
    }
    EXPECT_EQ(GetConfigChangeCounter(), 0x0102);
    EXPECT_EQ(GatewayStatus() & kConfigChangedBit, 0);
    EXPECT_EQ(Commands(), "");
}

TEST_F(TablePath, RefusedCommandsAndShortRequests)
{
    struct Case {
        uint16_t command;
        Bytes request;
        uint8_t code;
    };
    // Code 64 refuses a command the table lacks and code 5 a request that is too short. The long
    // requests are each one byte short: command 17 needs 24 bytes, 18 needs 21 and 22 needs 32.
    const Case cases[] = {
        {93, {0}, 64},       // not a command the gateway executes
        {3, {}, 64},
        {87, {}, 5},         // master mode byte missing
        {17, Bytes(23, 0), 5},
        {18, Bytes(20, 0), 5},
        {22, Bytes(31, 0), 5},
        {818, {16, 0}, 5},
    };
    for (const Case& c : cases) {
        const Answer a = Execute(c.command, c.request);
        EXPECT_EQ(a.code, c.code) << c.command;
        EXPECT_TRUE(a.data.empty()) << c.command;
    }
    // A refused request must leave the counter alone, since nothing was configured.
    EXPECT_EQ(GetConfigChangeCounter(), 0x0102);
}

TEST_F(TablePath, MasterModeStoresAndCounts)
{
    const Answer a = Execute(87, {1});
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.data, Bytes({1}));
    // The master mode is byte 6 of the stored command 74 answer; the other bytes keep their
    // starting values.
    EXPECT_EQ(Stored(HART_IDX_CMD0074_RSP, 8), Bytes({4, 8, 1, 0, 1, 10, 1, 3}));
    EXPECT_EQ(GetConfigChangeCounter(), 0x0103);
    EXPECT_EQ(Stored(HART_IDX_CMD0000_RSP, 16)[15], 0x03);
    // The counter follows a four-byte leading field and is stored low byte first, so 0x0103 is
    // written as 03 01 00 00. The explicit length of 8 is needed because the text contains zero
    // bytes.
    EXPECT_EQ(testsupport::ReadFile(kConfigChangeCounterFile), std::string("\x01\x00\x00\x00\x03\x01\x00\x00", 8));
}

TEST_F(TablePath, FinalAssemblyNumberIsNotCounted)
{
    EXPECT_EQ(Execute(19, {0x12, 0x34, 0x56}).data, Bytes({0x12, 0x34, 0x56}));
    // Command 19 writes the number, and the answer to read command 16 is updated with it.
    EXPECT_EQ(Stored(HART_IDX_CMD0016_RSP, 3), Bytes({0x12, 0x34, 0x56}));
    EXPECT_EQ(GetConfigChangeCounter(), 0x0102);
}

TEST_F(TablePath, ChannelBlacklistWritesThePendingList)
{
    struct Case {
        Bytes request;
        const char* pending;
    };
    // The first byte is the number of bits, and bit 0 of the map stands for entry 1. With 16 bits,
    // 80 01 is 0x8001, bits 0 and 15, giving 1 and 16. With 8 bits just the first map byte counts:
    // 0x05 gives 1 and 3, and 0xFF is ignored.
    const Case cases[] = {
        {{16, 0x80, 0x01}, "1,16"},
        {{8, 0x05, 0xFF}, "1,3"},
        {{17, 0x00, 0x06}, "2,3"},  // at most 16 bits are examined
    };
    for (const Case& c : cases) {
        const Answer a = Execute(818, c.request);
        EXPECT_EQ(a.code, 0);
        EXPECT_EQ(XmllintString(kCurrentConfigFile, "//BLACKLISTPEND"), c.pending);
        const Bytes stored = Stored(HART_IDX_CMD0817_RSP, 5);
        // The map is stored as it was sent, including a byte that the bit count excludes.
        EXPECT_EQ(stored[3], c.request[1]);
        EXPECT_EQ(stored[4], c.request[2]);
    }
    // Three accepted writes raise the counter from 0x0102 to 0x0105.
    EXPECT_EQ(GetConfigChangeCounter(), 0x0105);
}

TEST_F(TablePath, TagDescriptorDateSetsTheDateAtTheCurrentTime)
{
    Bytes data(21, 0x41);
    // The date is day, month and years since 1900, so 17, 12, 126 is 17 December 2026. The time in
    // the expected command comes from the current clock, as the request carries none.
    data[18] = 17;
    data[19] = 12;
    data[20] = 126;
    EXPECT_EQ(Execute(18, data).data, data);
    EXPECT_EQ(Stored(HART_IDX_CMD0013_RSP, 21), data);
    EXPECT_EQ(testsupport::ReadFile(kGatewayCmdDataFile), std::string(data.begin(), data.end()));
    EXPECT_EQ(Commands(), "date -s 2026-12-17 10:20:30\nhwclock -w\n");
    EXPECT_EQ(GetConfigChangeCounter(), 0x0103);
}

TEST_F(TablePath, InvalidDateIsStoredButNeverSetsTheClock)
{
    Bytes data(21, 0x41);
    // 31 April does not exist. The request still succeeds and its bytes are stored, but no date
    // command is issued.
    data[18] = 31;
    data[19] = 4;
    data[20] = 126;
    EXPECT_EQ(Execute(18, data).code, 0);
    EXPECT_EQ(Stored(HART_IDX_CMD0018_RSP, 21), data);
    EXPECT_EQ(Commands(), "");
}

TEST_F(TablePath, LongTagWithMarkupAndLatin1ReadsBackExactly)
{
    // The tag mixes XML markup characters with bytes above 0x7F. In the file the markup must be
    // escaped and 0xE9 becomes the UTF-8 pair C3 A9; reading it back must restore the single byte.
    const std::string tag = "A&B <C> \"d\" 'e' \xE9\xFC\xFF";
    Bytes data(32, 0);
    std::copy(tag.begin(), tag.end(), data.begin());
    EXPECT_EQ(Execute(22, data).data, data);
    EXPECT_TRUE(XmllintWellFormed(kCurrentConfigFile));
    EXPECT_EQ(XmllintString(kCurrentConfigFile, "//LONGTAG"), "A&B <C> \"d\" 'e' \xC3\xA9\xC3\xBC\xC3\xBF");
    char back[kConfigStringSize];
    ASSERT_EQ(ReadGeneralConfigString(kConfigStringLongTag, back), 0);
    // All 32 bytes are compared, so the zero padding after the shorter tag must come back too.
    EXPECT_EQ(Bytes(back, back + 32), data);
    EXPECT_EQ(Stored(HART_IDX_CMD0084_RSP, 48)[12], 'A');
    DeviceDefinitionRecord gateway{};
    ReadDeviceDefinition(kAccessPointFileIdx, &gateway);
    EXPECT_EQ(Bytes(gateway.DeviceLongTag, gateway.DeviceLongTag + 32), data);
}

TEST_F(TablePath, FullLatin1TagSurvivesTheStartUpReplay)
{
    // Each of the 32 bytes takes two in UTF-8, so the text in the file is 64 bytes long. A buffer
    // sized for 32 characters would cut it.
    Bytes data(32, 0xE9);
    Execute(22, data);
    RegisterGatewayIdentityHandlers();
    GatewayConfiguration record{};
    // With the handlers registered, reading the configuration replays the saved tag into the
    // stored answers.
    ASSERT_EQ(ReadGatewayConfiguration(0, &record), 0);
    EXPECT_EQ(Stored(HART_IDX_CMD0020_RSP, 32), data);
    EXPECT_EQ(GetConfigChangeCounter(), 0x0103);  // the replay counts nothing
    RegisterGatewayIdentityWriters(nullptr, nullptr);
}

TEST_F(TablePath, MessageIsStoredPackedAndWrittenAsText)
{
    uint8_t packed[24];
    // Packing uses six bits per character, so 32 characters fill exactly 24 bytes. The trailing
    // spaces are part of the message and must survive in the file.
    PackAscii("HELLO & <WORLD>                 ", packed, sizeof packed);
    const Bytes data(packed, packed + 24);
    EXPECT_EQ(Execute(17, data).data, data);
    EXPECT_EQ(Stored(HART_IDX_CMD0012_RSP, 24), data);
    EXPECT_TRUE(XmllintWellFormed(kCurrentConfigFile));
    EXPECT_EQ(XmllintString(kCurrentConfigFile, "//MESSAGE"), "HELLO & <WORLD>                 ");
}

TEST_F(TablePath, MarkersMakeTheStoredAnswersNeverStale)
{
    MarkGatewayCommandsValid();
    for (const GatewayCommandEntry& row : GatewayCommandTable) {
        const int32_t idx = GetResponseCmdIdx(static_cast<uint16_t>(row.nCommand));
        // Some commands may have no stored response, and so no marker to check.
        if (idx == kHartCmdIdxNone) continue;
        EXPECT_EQ(IsResponseMarkerSet(kAccessPointFileIdx, idx), 1) << row.nCommand;
    }
}

// The service installs the links through which the gateway's answers are
// built when its record goes live: the device id from the configured LAN MAC,
// the counter and its unread change from the counter file, command 13 from
// the command data file.
TEST_F(TablePath, RecordLinksRestoreTheIdentityFromTheConfigurationAndTheFiles)
{
    ASSERT_EQ(WriteConfigurationValue(kCurrentConfigFile, "LANMACADDRESS", "02:00:5E:A1:B2:C3", 1), 0);
    // The leading 1 marks an unread change, which later shows as the changed bit in the gateway
    // status. The bytes 29 01 are the counter 0x0129, low byte first.
    testsupport::WriteFile(kConfigChangeCounterFile, std::string("\x01\x00\x00\x00\x29\x01\x00\x00", 8));
    Bytes cmdData(kGatewayCmdDataSize);
    // Every byte differs, so a shifted or partial copy would be noticed.
    for (size_t i = 0; i < cmdData.size(); ++i) cmdData[i] = static_cast<uint8_t>(0x41 + i);
    testsupport::WriteFile(kGatewayCmdDataFile, std::string(cmdData.begin(), cmdData.end()));

    // The links must be in place before the response is built, because the build reads the
    // identity through them. They are removed again so that later tests do not use them.
    RegisterGatewayRecordLinks();
    InitGatewayCmd0Response();
    SetGatewayRecordLinks(nullptr);

    const Bytes cmd0 = Stored(HART_IDX_CMD0000_RSP, 22);
    // The device id is the last three bytes of the configured MAC, placed at bytes 9 to 11.
    EXPECT_EQ(Bytes(cmd0.begin() + 9, cmd0.begin() + 12), (Bytes{0xA1, 0xB2, 0xC3}));
    EXPECT_EQ(GetU16BE(cmd0.data() + 14), 0x0129);
    EXPECT_EQ(GetConfigChangeCounter(), 0x0129);
    EXPECT_EQ(GatewayStatus() & kConfigChangedBit, kConfigChangedBit);
    EXPECT_EQ(Stored(HART_IDX_CMD0013_RSP, kGatewayCmdDataSize), cmdData);
}

}  // namespace
