// Channel blacklist: the conversions as tables, and the round trip through
// the stand-in: configuration pairs to the frequencies sent, the keys
// afterwards and the change counter; the manager's list read back.
#include "wihart/channel_blacklist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "tests/wihart/lnm_test_support.h"
#include "wihart/lnm_client.h"

namespace {

using namespace lnmtest;

TEST(ParseChannelListToBitmap, ChannelNumbersToBits)
{
    struct Row {
        const char* text;
        uint16_t bitmap;
    };
    // Channel n is bit n - 1, and channel 16 is set whatever the text says. So 3,7 gives 0x0004 +
    // 0x0040 + 0x8000 = 0x8044, and an empty text gives 0x8000. The text 100 is read as 10, which
    // is bit 9, 0x0200.
    const Row rows[] = {
        {"16", 0x8000},
        {"3,7", 0x8044},
        {"1,2", 0x8003},
        {"", 0x8000},
        {"3,17,-2", 0x8004},   // out of range: skipped, never shifted
        {"99,0,x", 0x8000},
        {"100", 0x8200},       // only an item's first two characters count
        {"1,,16,", 0x8001},
    };
    for (const Row& row : rows) {
        uint16_t bitmap = 0;
        ParseChannelListToBitmap(row.text, &bitmap);
        EXPECT_EQ(bitmap, row.bitmap) << '"' << row.text << '"';
    }
    // A null text leaves the caller's bitmap as it was, without even channel 16 being added.
    uint16_t bitmap = 0x0010;
    ParseChannelListToBitmap(nullptr, &bitmap);
    EXPECT_EQ(bitmap, 0x0010);
}

TEST(ChannelListToBitmap, EntriesOutsideTheChannelsAreSkipped)
{
    int8_t list[kNumChannels];
    for (int8_t& e : list) e = kNoChannel;
    list[0] = 1;
    // Bad entries stand before a good one, so the scan must step over them and not stop: 1 gives
    // 0x0001, 9 gives 0x0100, and the fixed channel 16 makes 0x8101.
    list[1] = 17;
    list[2] = 0;
    list[3] = 9;
    uint16_t bitmap = 0;
    ChannelListToBitmap(list, &bitmap);
    EXPECT_EQ(bitmap, 0x8101);
}

TEST(FrequencyToChannelNumber, OnlyTheSixteenChannelFrequencies)
{
    // Channels lie 5 apart from 2405, so 2440 is (2440 - 2405) / 5 + 1 = 8. The refused values are
    // one off the grid and one step beyond either end.
    EXPECT_EQ(FrequencyToChannelNumber(2405), 1);
    EXPECT_EQ(FrequencyToChannelNumber(2440), 8);
    EXPECT_EQ(FrequencyToChannelNumber(2445), 9);
    EXPECT_EQ(FrequencyToChannelNumber(2480), 16);
    EXPECT_EQ(FrequencyToChannelNumber(2407), -1);
    EXPECT_EQ(FrequencyToChannelNumber(2400), -1);
    EXPECT_EQ(FrequencyToChannelNumber(2485), -1);
}

// Builds the document without whitespace. It serves both as a manager's answer and as the exact
// text expected in a sent setConfig, so a change of layout affects both uses.
std::string Answer(const std::vector<std::string>& frequencies)
{
    std::string doc = "<config><Network><ChannelBlackList>";
    for (const std::string& f : frequencies) doc += "<frequency>" + f + "</frequency>";
    return doc + "</ChannelBlackList></Network></config>";
}

TEST(ExtractChannelBlackListFromXmlDocument, AnswersToBitmapAndCount)
{
    struct Row {
        std::string answer;
        int result;
        uint8_t byte0;
        uint8_t byte1;
        uint8_t count;
    };
    // The first byte holds channels 9 to 16 and the second 1 to 8, so 2405 sets 0x01 in the second
    // and 2480 sets 0x80 in the first. Bits are toggled, while the count goes by entries: 2480
    // twice leaves no bit but counts 2. An unknown frequency makes the result -1, yet the known
    // ones after or before it are still stored and counted.
    const Row rows[] = {
        {Answer({"2405", "2480"}), 0, 0x80, 0x01, 2},
        {Answer({"2415", "2435", "2445"}), 0, 0x01, 0x44, 3},
        {Answer({"2480", "2480"}), 0, 0x00, 0x00, 2},        // toggled twice
        {Answer({"2407", "2410"}), -1, 0x00, 0x02, 1},      // not a channel's frequency
        {Answer({"2442", "2480", "abc"}), -1, 0x80, 0x00, 1},
        {"<config>\n  <Network>\n    <ChannelBlackList>\n      <frequency>2410</frequency>\n    "
         "</ChannelBlackList>\n  </Network>\n</config>",
         0, 0x00, 0x02, 1},                                  // text nodes between the elements
        {Answer({}), 0, 0x00, 0x00, 0},
    };
    for (const Row& row : rows) {
        // Cleared for each row, because toggling works on whatever the bitmap already holds.
        uint8_t bitmap[2] = {0, 0};
        uint8_t count = 99;
        EXPECT_EQ(ExtractChannelBlackListFromXmlDocument(row.answer.c_str(), bitmap, &count), row.result) << row.answer;
        EXPECT_EQ(bitmap[0], row.byte0) << row.answer;
        EXPECT_EQ(bitmap[1], row.byte1) << row.answer;
        EXPECT_EQ(count, row.count) << row.answer;
    }
    uint8_t bitmap[2] = {0, 0};
    uint8_t count = 0;
    EXPECT_EQ(ExtractChannelBlackListFromXmlDocument("<config", bitmap, &count), -1);
}

TEST(ParseBlacklistedChannels, ChannelsInOrderUnknownFrequenciesSkipped)
{
    struct Row {
        std::string answer;
        int result;
        std::vector<int8_t> channels;  // the entries before the empty ones
    };
    // Unlike the bitmap reader above, this one skips an unknown frequency without failing and
    // returns the number of channels found. Only an unreadable document gives -1.
    const Row rows[] = {
        {Answer({"2405", "2480"}), 2, {1, 16}},
        {Answer({"2410", "2411"}), 1, {2}},          // a last frequency of no channel
        {Answer({"2411", "abc", "2445"}), 1, {9}},
        {Answer({}), 0, {}},                          // the manager blacklists nothing
        {"junk", -1, {}},
    };
    for (const Row& row : rows) {
        // Not initialised, so the loop below also proves that every entry is written, even for the
        // unreadable answer.
        int8_t channels[kNumChannels];
        EXPECT_EQ(ParseBlacklistedChannels(row.answer.c_str(), channels), row.result) << row.answer;
        for (int i = 0; i < kNumChannels; ++i) {
            const int8_t expected = i < static_cast<int>(row.channels.size()) ? row.channels[i] : kNoChannel;
            EXPECT_EQ(channels[i], expected) << row.answer << " entry " << i;
        }
    }
    int8_t channels[kNumChannels];
    ASSERT_EQ(ParseBlacklistedChannels(Answer({"2405", "2480"}).c_str(), channels), 2);
    uint16_t bitmap = 0;
    ChannelListToBitmap(channels, &bitmap);
    EXPECT_EQ(bitmap, 0x8001);
}

// ---- round trip through the stand-in ---------------------------------------

int gCounted = 0;

struct ApplyCase {
    const char* name;
    // The two keys play different parts: a pending list, when there is one, is sent in place of
    // this one and not merged with it.
    const char* blacklist;  // CHANNELBLACKLIST before
    const char* pending;    // BLACKLISTPEND before
    const char* refuse;     // control command, or ""
    // Includes 2480 in each case, since channel 16 is always added on the way from text to
    // frequencies.
    std::vector<std::string> sent;  // frequencies the manager receives
    const char* blacklistAfter;
    const char* pendingAfter;
    int counted;
    int result;
};

class ApplyChannelBlackList : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyChannelBlackList, ConfigurationToManagerAndBack)
{
    const ApplyCase& c = GetParam();
    // Each case starts its own manager, so the recorded calls contain only what this case sent.
    nmsimtest::NmsimProcess nmsim;
    ASSERT_TRUE(StartManager(nmsim));
    ASSERT_EQ(InitLNMClient(), 0);
    SetConfigValue("CHANNELBLACKLIST", c.blacklist);
    SetConfigValue("BLACKLISTPEND", c.pending);
    RegisterConfigChangeCounter([] { ++gCounted; });
    if (*c.refuse != '\0') {
        // The refusal is set up after the client is initialised, so it meets the call under test.
        ASSERT_EQ(nmsim.Control(c.refuse), "OK");
    }

    EXPECT_EQ(ApplyChannelBlackListFromConfig(XMLRPC_CLIENT_LNM_TX), c.result);

    const std::vector<Call> sets = CallsOf(nmsim, "setConfig");
    // A refused list is sent once as well; it is not tried again within the same call.
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].args.back(), Answer(c.sent));
    // An accepted pending list moves into this key and the pending key is emptied. After a refusal
    // both stay as they were, so the pending list is not lost.
    EXPECT_EQ(ConfigValue("CHANNELBLACKLIST"), c.blacklistAfter);
    EXPECT_EQ(ConfigValue("BLACKLISTPEND"), c.pendingAfter);
    EXPECT_EQ(gCounted, c.counted);
    // A refused list never reached the manager's settings, so there is nothing to compare.
    if (c.result != 0) return;

    // What the manager now holds, read back both ways.
    int8_t channels[kNumChannels];
    ASSERT_EQ(GetBlacklistedChannelsFromNetworkManager(XMLRPC_CLIENT_GATEWAY, channels), 0);
    uint16_t fromList = 0;
    ChannelListToBitmap(channels, &fromList);
    uint8_t bitmap[2] = {0, 0};
    uint8_t count = 0;
    ASSERT_EQ(GetChannelBlackListFrequency(bitmap, &count, XMLRPC_CLIENT_DATABASE), 0);
    uint16_t sentBitmap = 0;
    // The expected value goes through the text conversion, which adds channel 16 just as the
    // sending side did; comparing with the bare numbers would miss that bit.
    ParseChannelListToBitmap(c.blacklistAfter, &sentBitmap);
    EXPECT_EQ(fromList, sentBitmap);
    EXPECT_EQ(static_cast<uint16_t>(bitmap[0] << 8 | bitmap[1]), sentBitmap);
    EXPECT_EQ(count, c.sent.size());
}

// EmptyRepaired writes 16 back into the empty key but does not count as a change.
// OutOfRangeSkipped sends only the valid channel and leaves the text as written. The names become
// part of the test names, so they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Pairs, ApplyChannelBlackList,
    ::testing::Values(
        ApplyCase{.name = "ConfiguredOnly", .blacklist = "3,7", .pending = "", .refuse = "",
                  .sent = {"2415", "2435", "2480"}, .blacklistAfter = "3,7", .pendingAfter = "", .counted = 0,
                  .result = 0},
        ApplyCase{.name = "PendingApplied", .blacklist = "16", .pending = "1,2", .refuse = "",
                  .sent = {"2405", "2410", "2480"}, .blacklistAfter = "1,2", .pendingAfter = "", .counted = 1,
                  .result = 0},
        ApplyCase{.name = "EmptyRepaired", .blacklist = "", .pending = "", .refuse = "", .sent = {"2480"},
                  .blacklistAfter = "16", .pendingAfter = "", .counted = 0, .result = 0},
        ApplyCase{.name = "OutOfRangeSkipped", .blacklist = "3,17,-2", .pending = "", .refuse = "",
                  .sent = {"2415", "2480"}, .blacklistAfter = "3,17,-2", .pendingAfter = "", .counted = 0,
                  .result = 0},
        ApplyCase{.name = "RefusedKeepsPending", .blacklist = "16", .pending = "4,5", .refuse = "fault setConfig 1099 1",
                  .sent = {"2420", "2425", "2480"}, .blacklistAfter = "16", .pendingAfter = "4,5", .counted = 0,
                  .result = -1}),
    [](const ::testing::TestParamInfo<ApplyCase>& info) { return std::string(info.param.name); });

// The manager's list read as channel numbers fails only when the call does.
TEST(GetBlacklistedChannelsFromNetworkManager, EmptyListIsAnAnswerAFaultIsNot)
{
    nmsimtest::NmsimProcess nmsim;
    ASSERT_TRUE(StartManager(nmsim));
    ASSERT_EQ(InitLNMClient(), 0);
    // A zero bitmap really sends an empty list: the fixed channel 16 is added when text or a
    // channel list is converted, not at this level.
    ASSERT_EQ(BlacklistSelectedChannels(XMLRPC_CLIENT_LNM_TX, 0), 0);
    ASSERT_EQ(CallsOf(nmsim, "setConfig").back().args.back(), Answer({}));

    int8_t channels[kNumChannels];
    // Filled with a real channel number, so empty entries afterwards can only come from the call.
    std::fill(std::begin(channels), std::end(channels), int8_t{5});
    EXPECT_EQ(GetBlacklistedChannelsFromNetworkManager(XMLRPC_CLIENT_GATEWAY, channels), 0);
    for (int i = 0; i < kNumChannels; ++i) EXPECT_EQ(channels[i], kNoChannel) << i;

    ASSERT_EQ(nmsim.Control("fault getConfig 1099 1"), "OK");
    channels[0] = 5;
    EXPECT_EQ(GetBlacklistedChannelsFromNetworkManager(XMLRPC_CLIENT_GATEWAY, channels), -1);
    // The list is emptied on failure too, so a caller can tell a fault from an empty blacklist
    // only by the result.
    EXPECT_EQ(channels[0], kNoChannel);
}

}  // namespace
