/*
 * Exercises the state that the gateway keeps between requests: the configuration change counter,
 * the command data file, the clock and the configured strings. The counter lives in the stored
 * command 0 answer, a status bit tells that something changed, and a small file holds a copy of
 * both. The fixture deletes the files before a test, so a test sees only what it wrote. Clock
 * tests run against a fixed time and read the logged commands to learn what would have been set.
 */
#include "gateway/gateway_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/gateway/gwfixture.h"

namespace {

using gwtest::Commands;
using gwtest::GatewayStatus;
using gwtest::GatewayTest;
using testsupport::ReadFile;
using testsupport::WriteFile;

bool Exists(const char* path)
{
    struct stat st{};
    return stat(path, &st) == 0;
}

// Replaces bytes 14 and 15, the big-endian counter, and writes the other bytes back as they were.
// The file and the status bit are not touched.
void SetCounter(uint16_t counter)
{
    std::vector<uint8_t> cmd0 = gwtest::Stored(HART_IDX_CMD0000_RSP, 22);
    PutU16BE(cmd0.data() + 14, counter);
    gwtest::Store(HART_IDX_CMD0000_RSP, cmd0);
}

using CounterState = GatewayTest;

TEST_F(CounterState, IncrementWrapsAndWritesTheLittleEndianRecord)
{
    // The 16-bit counter goes from 0xFFFF to 0, and the changed bit has to be set all the same.
    SetCounter(0xFFFF);
    IncrementConfigChangeCounter();
    EXPECT_EQ(GetConfigChangeCounter(), 0);
    EXPECT_EQ(GatewayStatus() & kConfigChangedBit, kConfigChangedBit);
    // The length 8 is given explicitly because the record contains zero bytes that would end a C
    // string.
    EXPECT_EQ(ReadFile(kConfigChangeCounterFile), std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8));

    IncrementConfigChangeCounter();
    EXPECT_EQ(ReadFile(kConfigChangeCounterFile), std::string("\x01\x00\x00\x00\x01\x00\x00\x00", 8));
    // The return value is the counter and the flag comes back through the pointer; 7 is a start
    // value that the call has to overwrite.
    uint32_t flag = 7;
    EXPECT_EQ(ReadConfigChangeCounterFile(&flag), 1);
    EXPECT_EQ(flag, 1u);
}

TEST_F(CounterState, ResetWithoutAFileClearsTheBitAndCreatesNothing)
{
    IncrementConfigChangeCounter();
    // The increment has just created the file, so it is removed to test a reset on its own.
    ASSERT_EQ(unlink(kConfigChangeCounterFile), 0);
    ResetConfigChangedFlag();
    EXPECT_EQ(GatewayStatus() & kConfigChangedBit, 0);
    EXPECT_FALSE(Exists(kConfigChangeCounterFile));
}

TEST_F(CounterState, ResetKeepsTheCounterAndClearsTheFileFlag)
{
    IncrementConfigChangeCounter();  // 0x0103
    ResetConfigChangedFlag();
    // Only the flag goes to 0. The counter 0x0103 stays, stored low byte first as 03 01.
    EXPECT_EQ(ReadFile(kConfigChangeCounterFile), std::string("\x00\x00\x00\x00\x03\x01\x00\x00", 8));
    EXPECT_EQ(GetConfigChangeCounter(), 0x0103);
}

// A return of 0 can also be a real counter that has wrapped. The untouched flag is what shows that
// no record was read, in both the missing and the 7-byte case.
TEST_F(CounterState, MissingOrTruncatedFileHoldsNoRecord)
{
    uint32_t flag = 5;
    EXPECT_EQ(ReadConfigChangeCounterFile(&flag), 0);
    EXPECT_EQ(flag, 5u);
    WriteFile(kConfigChangeCounterFile, std::string("\x01\x00\x00\x00\x09\x00\x00", 7));
    EXPECT_EQ(ReadConfigChangeCounterFile(&flag), 0);
    EXPECT_EQ(flag, 5u);
    // The next change rewrites it whole.
    IncrementConfigChangeCounter();
    // The new value is 0x0103, one above the counter in the database; the 9 in the broken file is
    // ignored.
    EXPECT_EQ(ReadFile(kConfigChangeCounterFile), std::string("\x01\x00\x00\x00\x03\x01\x00\x00", 8));
}

// Increments and resets both rewrite the shared record, so a reset that wrote back an older
// counter would lose a change. Four threads of 50 must end at 200 in the database and in the file.
// The final flag depends on which thread ran last and is not checked.
TEST_F(CounterState, ConcurrentIncrementsAndResetsLoseNothing)
{
    SetCounter(0);
    constexpr int kThreads = 4;
    constexpr int kIncrements = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kIncrements; ++i) IncrementConfigChangeCounter();
        });
    }
    threads.emplace_back([] {
        for (int i = 0; i < kIncrements; ++i) ResetConfigChangedFlag();
    });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(GetConfigChangeCounter(), kThreads * kIncrements);
    EXPECT_EQ(ReadConfigChangeCounterFile(nullptr), kThreads * kIncrements);
}

TEST(CounterRecord, LayoutIsPinned)
{
    uint8_t bytes[kConfigChangeCounterRecordSize];
    // Flag in four bytes, counter in two and reserved in two, low byte first, so 0x1234 is stored
    // as 34 12.
    EncodeConfigChangeCounterRecord({.changedFlag = 1, .counter = 0x1234, .reserved = 0}, bytes);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 8), std::string("\x01\x00\x00\x00\x34\x12\x00\x00", 8));
    const ConfigChangeCounterRecord back = DecodeConfigChangeCounterRecord(bytes);
    EXPECT_EQ(back.changedFlag, 1u);
    EXPECT_EQ(back.counter, 0x1234);
}

using CmdDataFile = GatewayTest;

TEST_F(CmdDataFile, WrittenByteExactAndReadBack)
{
    uint8_t data[kGatewayCmdDataSize];
    // Distinct values make a swapped or shifted byte visible: day is byte 18 (0xB2) and year is
    // byte 20 (0xB4).
    for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
    ASSERT_EQ(WriteGatewayCmdData(data), 0);
    EXPECT_EQ(ReadFile(kGatewayCmdDataFile), std::string(reinterpret_cast<char*>(data), sizeof data));
    uint8_t back[kGatewayCmdDataSize] = {};
    ASSERT_EQ(ReadGatewayCmdData(back), 0);
    EXPECT_EQ(0, memcmp(back, data, sizeof data));
    const GatewayCmdDataRecord record = DecodeGatewayCmdData(data);
    EXPECT_EQ(record.day, 0xA0 + 18);
    EXPECT_EQ(record.year, 0xA0 + 20);
}

TEST_F(CmdDataFile, ShortFileIsNoRecord)
{
    uint8_t back[kGatewayCmdDataSize] = {};
    EXPECT_EQ(ReadGatewayCmdData(back), -1);
    // 20 bytes stop just before the year at index 20, so the file must be refused like a missing
    // one.
    WriteFile(kGatewayCmdDataFile, std::string(20, 'x'));
    EXPECT_EQ(ReadGatewayCmdData(back), -1);
}

struct DateCase {
    uint8_t day, month, year;
    int valid;
};

// Years count from 1900 and the accepted range is 1902 to 2038. Rows sit on both sides of each
// limit and of the leap year rule.
TEST(HartDate, ValidationTable)
{
    const DateCase cases[] = {
        {31, 4, 126, 0},   // April has 30 days
        {29, 2, 200, 0},   // 2100 is no leap year
        {1, 1, 1, 0},      // 1901 is before 1902
        {29, 2, 100, 1},   // 2000 is a leap year
        {31, 12, 138, 1},  // 2038
        {1, 1, 139, 0},    // 2039
        {1, 1, 2, 1},      // 1902
        {0, 1, 126, 0},
        {1, 13, 126, 0},
        {1, 0, 126, 0},
        {29, 2, 124, 1},
        {29, 2, 125, 0},
        {30, 6, 126, 1},
    };
    for (const DateCase& c : cases) {
        const uint8_t date[3] = {c.day, c.month, c.year};
        EXPECT_EQ(IsValidHartDate(date), c.valid) << int(c.day) << "/" << int(c.month) << "/" << int(c.year);
    }
}

using Clock = GatewayTest;

TEST_F(Clock, ReadGivesTodayAndTheTimeInThirtySecondsOfAMillisecond)
{
    // Byte 0 belongs to the caller, so the marker 0xEE has to survive the read.
    uint8_t out[8] = {0xEE};
    ASSERT_EQ(ReadGatewayClock(out), 0);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(out[1], 17);
    EXPECT_EQ(out[2], 12);
    EXPECT_EQ(out[3], 126);
    // 10:20:30 is 37,230,000 milliseconds, times 32 gives 1,191,360,000, which fits in 32 bits.
    EXPECT_EQ(GetU32BE(out + 4), (10u * 3600000 + 20u * 60000 + 30u * 1000) * 32);
}

TEST_F(Clock, SetRunsDateThenHwclockWithoutAShell)
{
    uint8_t data[8] = {1, 17, 12, 126};
    PutU32BE(data + 4, HartTimeOfDay(10, 20, 30));
    ASSERT_EQ(SetGatewayClock(data), 0);
    EXPECT_EQ(Commands(), "date -s 2026-12-17 10:20:30\nhwclock -w\n");
}

TEST_F(Clock, InvalidDateRunsNothing)
{
    uint8_t data[8] = {1, 31, 4, 126};
    EXPECT_EQ(SetGatewayClock(data), -1);
    // The date is checked before anything runs, so neither date nor hwclock may appear in the log.
    EXPECT_EQ(Commands(), "");
}

TEST_F(Clock, TimeOfDayBeyondADayWraps)
{
    uint8_t data[8] = {1, 17, 12, 126};
    // 32 bits of these units reach past 37 hours, so a time beyond midnight can be sent. 25:00:05
    // becomes 01:00:05 and the date stays the 17th.
    PutU32BE(data + 4, HartTimeOfDay(25, 0, 5));
    ASSERT_EQ(SetGatewayClock(data), 0);
    EXPECT_EQ(Commands(), "date -s 2026-12-17 01:00:05\nhwclock -w\n");
}

TEST(ChannelList, Table)
{
    struct Case {
        std::vector<int> channels;
        const char* text;
    };
    // Channels run from 1 to 16; 0 and 20 leave no number in the text. The separator after a valid
    // channel is kept even if the next one is dropped.
    const Case cases[] = {
        {{3, 15}, "3,15"},
        {{3, 20}, "3,"},
        {{1, 16}, "1,16"},
        {{0, 5}, "5"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        char text[64] = {};
        FormatChannelList(c.channels.data(), static_cast<int>(c.channels.size()), text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
}

using ConfigStrings = GatewayTest;

TEST_F(ConfigStrings, MessageAndLongTagPaddedToThirtyTwo)
{
    char out[kConfigStringSize];
    // Filled with non-zero bytes, so the padding and the terminator at index 32 must come from the
    // call itself.
    memset(out, 'x', sizeof out);
    ASSERT_EQ(ReadGeneralConfigString(kConfigStringLongTag, out), 0);
    EXPECT_EQ(std::string(out, 32), std::string("SANDBOX GATEWAY") + std::string(17, '\0'));
    EXPECT_EQ(out[32], '\0');
    ASSERT_EQ(ReadGeneralConfigString(kConfigStringMessage, out), 0);
    EXPECT_STREQ(out, "SANDBOX GATEWAY MESSAGE");
    EXPECT_EQ(ReadGeneralConfigString(2, out), -1);
}

}  // namespace
