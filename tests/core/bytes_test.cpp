/*
 * Checks the byte-level helpers: response-code lookup, byte order, hex text, MAC and trimmed text,
 * packed ASCII, flag masks, record sorting and strict number parsing. Except for the logging test,
 * which writes and rereads a log file, the cases work on local buffers and do not depend on each
 * other. Many buffers are prefilled and get a guard byte past the size passed in, so a write
 * beyond the limit or after a refusal shows up. Parameterized cases have a PrintTo, which gives
 * readable values in test output.
 */
#include "core/bytes.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"

namespace {

// ---- Response codes --------------------------------------------------------

TEST(ResponseCodeTableTest, AnchorsAndBounds)
{
    EXPECT_EQ(ResponseCodeTable.size(), 116u);
    EXPECT_EQ(GetResponseCodeValue(0), 0);
    EXPECT_STREQ(GetResponseCodeName(0), "NoCommandSpecificErrors");
    // The argument is a position in the table, not a response code: position 53 holds code 33.
    EXPECT_EQ(GetResponseCodeValue(53), 33);
    EXPECT_STREQ(GetResponseCodeName(53), "DelayedResponseInitiated");
    EXPECT_EQ(GetResponseCodeValue(55), 35);
    EXPECT_STREQ(GetResponseCodeName(55), "DelayedResponseDead");
    EXPECT_EQ(GetResponseCodeValue(41), 15);
    EXPECT_STREQ(GetResponseCodeName(41), "AllSessionsInUse");
    EXPECT_EQ(GetResponseCodeValue(115), 65);
    EXPECT_STREQ(GetResponseCodeName(115), "IllegalFreqChannelBits");
    // Positions run from 0 to 115. Anything else, negative values included, gives 255 and an empty
    // name instead of reading outside the table.
    for (int index : {116, 200, -1, -116}) {
        EXPECT_EQ(GetResponseCodeValue(index), 255) << index;
        EXPECT_STREQ(GetResponseCodeName(index), "") << index;
    }
}

TEST(ResponseCodeTableTest, NamesStandAsTheyAre)
{
    EXPECT_STREQ(GetResponseCodeName(57), "PayloadTooLone");
    EXPECT_EQ(GetResponseCodeValue(57), 60);
    EXPECT_STREQ(GetResponseCodeName(49), "SubDeviceResponseToo");
    EXPECT_EQ(GetResponseCodeValue(49), 23);
    // One code, several command-specific names.
    EXPECT_STREQ(GetResponseCodeName(64), "InvalidNetworkId");
    EXPECT_STREQ(GetResponseCodeName(110), "InvalidNetworkId");
    EXPECT_EQ(GetResponseCodeValue(103), 9);
    EXPECT_STREQ(GetResponseCodeName(103), "DeviceStatsNotAvailable");
    // An empty name is the answer for a bad position, so no real entry may have one.
    for (size_t i = 0; i < ResponseCodeTable.size(); ++i) EXPECT_FALSE(ResponseCodeTable[i].name.empty()) << i;
}

// ---- Byte order ------------------------------------------------------------

TEST(ByteOrderTest, ReverseCopyBytes)
{
    const uint8_t source[4] = {0x01, 0x02, 0x03, 0x04};
    uint8_t destination[4] = {};
    ReverseCopyBytes(destination, source, 4);
    EXPECT_EQ(std::vector<uint8_t>(destination, destination + 4), (std::vector<uint8_t>{4, 3, 2, 1}));

    uint16_t value = 0;
    const uint8_t wire[2] = {0x12, 0x34};
    // Wire order 12 34 is stored in memory as 34 12, which a little-endian host reads as 0x1234.
    ReverseCopyBytes(&value, wire, 2);
    EXPECT_EQ(value, 0x1234);  // the build host is little-endian
}

struct SwitchCase {
    uint32_t before;
    size_t length;
    int flag;
    uint32_t after;
};

// googletest finds this by argument-dependent lookup. Without it the structure would be printed as
// raw bytes, including the undefined padding before length.
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << std::hex << c.before << " length " << std::dec << c.length << " flag " << c.flag; }

class SwitchEndiannessTest : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(SwitchEndiannessTest, ReversesInPlaceWhenFlagged)
{
    SwitchCase c = GetParam();
    uint32_t value = c.before;
    // Only length bytes are touched. For 0x4321 with length 2, the low two bytes 21 43 swap to 43
    // 21, giving 0x2143. With flag 0 the call succeeds and leaves the data alone.
    EXPECT_EQ(fnSwitchEndiannessOfData(&value, c.length, c.flag), 0);
    EXPECT_EQ(value, c.after);
}

INSTANTIATE_TEST_SUITE_P(Values, SwitchEndiannessTest,
                         ::testing::Values(SwitchCase{0x87654321u, 4, 1, 0x21436587u},
                                           SwitchCase{0x4321u, 2, 1, 0x2143u},
                                           SwitchCase{0xDEADBEEFu, 4, 1, 0xEFBEADDEu},
                                           SwitchCase{0x01234567u, 4, 0, 0x01234567u}));

TEST(ByteOrderTest, SwitchEndiannessRefusesMoreThan64Bytes)
{
    uint8_t buffer[65];
    for (size_t i = 0; i < sizeof buffer; ++i) buffer[i] = static_cast<uint8_t>(i);
    // A length above 64 is refused as a whole: the loop that follows shows that not even the first
    // 64 bytes were swapped.
    EXPECT_EQ(fnSwitchEndiannessOfData(buffer, 65, 1), -1);
    for (size_t i = 0; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], i);
    EXPECT_EQ(fnSwitchEndiannessOfData(buffer, 64, 1), 0);
    EXPECT_EQ(buffer[0], 63);
    EXPECT_EQ(buffer[63], 0);
    // Byte 64 lies just past the accepted length and must keep its value.
    EXPECT_EQ(buffer[64], 64);
    EXPECT_EQ(fnSwitchEndiannessOfData(nullptr, 4, 1), -1);
}

TEST(ByteOrderTest, BigEndianFieldHelpers)
{
    uint8_t buf[8] = {};
    PutU16BE(buf, 0x1234);
    EXPECT_EQ(buf[0], 0x12);
    EXPECT_EQ(buf[1], 0x34);
    EXPECT_EQ(GetU16BE(buf), 0x1234);

    // Writes three bytes only; the highest byte of the 32-bit argument has no place in the field,
    // so values go up to 0xFFFFFF.
    PutU24BE(buf, 0xABCDEF);
    EXPECT_EQ(buf[0], 0xAB);
    EXPECT_EQ(buf[2], 0xEF);
    EXPECT_EQ(GetU24BE(buf), 0xABCDEFu);

    PutU32BE(buf, 0xDEADBEEF);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(GetU32BE(buf), 0xDEADBEEFu);

    PutU64BE(buf, 0x0102030405060708ull);
    EXPECT_EQ(buf[0], 0x01);
    EXPECT_EQ(buf[7], 0x08);
    EXPECT_EQ(GetU64BE(buf), 0x0102030405060708ull);

    // 1.0f is 3F 80 00 00 on the wire.
    PutFloatBE(buf, 1.0f);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{0x3F, 0x80, 0x00, 0x00}));
    const uint8_t wire[4] = {0x42, 0xC8, 0x00, 0x00};
    // 42 C8 00 00 has exponent 133 - 127 = 6 and mantissa 1.5625, and 1.5625 * 64 = 100.
    EXPECT_EQ(GetFloatBE(wire), 100.0f);
    PutDoubleBE(buf, -2.5);
    EXPECT_EQ(GetDoubleBE(buf), -2.5);
    // -2.5 begins with C0 as a double: the sign bit and the top exponent bits, so the most
    // significant byte comes first.
    EXPECT_EQ(buf[0], 0xC0);
}

// ---- Hexadecimal text ------------------------------------------------------

TEST(HexTest, NibblesAndDigits)
{
    const char* digits = "0123456789abcdef";
    for (uint8_t n = 0; n < 16; ++n) EXPECT_EQ(fnHex2Char(n), digits[n]);
    // A value above 15 gives the NUL character, not the digit '0', and would end a string built
    // from it.
    EXPECT_EQ(fnHex2Char(16), 0);
    EXPECT_EQ(fnChar2Hex('7'), 7);
    EXPECT_EQ(fnChar2Hex('b'), 11);
    EXPECT_EQ(fnChar2Hex('F'), 15);
    // A character that is no hex digit gives 0, the same as '0', so callers that must tell them
    // apart have to check beforehand.
    EXPECT_EQ(fnChar2Hex('g'), 0);
    EXPECT_EQ(fnChar2Hex(' '), 0);
}

struct ToStringCase {
    size_t n;
    size_t outSize;
    int answer;
    const char* text;  // expected out when answer is 0
};

void PrintTo(const ToStringCase& c, std::ostream* os) { *os << c.n << " bytes into " << c.outSize; }

class HexToStringTest : public ::testing::TestWithParam<ToStringCase> {};

TEST_P(HexToStringTest, NeedsTwoDigitsPerByteAndATerminator)
{
    const ToStringCase& c = GetParam();
    uint8_t bytes[16];
    for (uint8_t i = 0; i < 16; ++i) bytes[i] = i;
    std::vector<char> out(c.outSize + 1, '#');  // one guard byte past the given size
    // The size needed is 2 * n + 1: 16 bytes fit into 33 characters but not into 32, and even zero
    // bytes need one for the terminator. Text that does not fit is refused, not cut.
    EXPECT_EQ(fnHextoString(out.data(), bytes, c.outSize, c.n), c.answer);
    if (c.answer == 0) {
        EXPECT_STREQ(out.data(), c.text);
    }
    EXPECT_EQ(out[c.outSize], '#');
}

INSTANTIATE_TEST_SUITE_P(Sizes, HexToStringTest,
                         ::testing::Values(ToStringCase{16, 33, 0, "000102030405060708090a0b0c0d0e0f"},
                                           ToStringCase{16, 32, -1, nullptr}, ToStringCase{0, 1, 0, ""},
                                           ToStringCase{0, 0, -1, nullptr}, ToStringCase{1, 3, 0, "00"},
                                           ToStringCase{2, 4, -1, nullptr}));

TEST(HexTest, HexToStringUpperNibbles)
{
    const uint8_t bytes[3] = {0xAB, 0xF0, 0x7E};
    char out[7];
    ASSERT_EQ(fnHextoString(out, bytes, sizeof out, 3), 0);
    EXPECT_STREQ(out, "abf07e");
    EXPECT_EQ(fnHextoString(nullptr, bytes, 7, 3), -1);
}

TEST(HexTest, HexToStringOfAFullManagerFrame)
{
    uint8_t frame[271];
    for (size_t i = 0; i < sizeof frame; ++i) frame[i] = static_cast<uint8_t>(i);
    // 271 bytes give 542 digits plus the terminator. The last byte has index 270, which is 0x10E
    // and is cut to 0x0E by the cast, hence the final 0e.
    char text[543];
    ASSERT_EQ(fnHextoString(text, frame, sizeof text, sizeof frame), 0);
    EXPECT_EQ(strlen(text), 542u);
    EXPECT_EQ(std::string(text + 540), "0e");
}

struct ToHexCase {
    const char* text;
    size_t outSize;
    int answer;
    std::vector<uint8_t> bytes;  // the whole out buffer when answer is 0
};

void PrintTo(const ToHexCase& c, std::ostream* os) { *os << '"' << c.text << "\" into " << c.outSize; }

class StringToHexTest : public ::testing::TestWithParam<ToHexCase> {};

TEST_P(StringToHexTest, NeedsAByteForEveryPairAndAnOddDigit)
{
    const ToHexCase& c = GetParam();
    std::vector<uint8_t> out(c.outSize + 1, 0xEE);  // one guard byte past the given size
    // Two digits fill one byte. An odd last digit becomes the high half of its own byte, so abc
    // gives AB C0 and needs two bytes. Unused output bytes are set to 0, and characters that are
    // not hex count as 0: zz1g gives 00 10.
    EXPECT_EQ(fnStringtoHex(out.data(), c.text, c.outSize), c.answer);
    const std::vector<uint8_t> given(out.begin(), out.end() - 1);
    if (c.answer == 0) {
        EXPECT_EQ(given, c.bytes);
    } else {
        EXPECT_EQ(given, std::vector<uint8_t>(c.outSize, 0xEE));  // a refusal writes nothing
    }
    EXPECT_EQ(out[c.outSize], 0xEE);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, StringToHexTest,
    ::testing::Values(ToHexCase{"abc1", 2, 0, {0xAB, 0xC1}}, ToHexCase{"ABC1", 3, 0, {0xAB, 0xC1, 0x00}},
                      ToHexCase{"abc1", 1, -1, {}}, ToHexCase{"abc", 2, 0, {0xAB, 0xC0}},
                      ToHexCase{"abc", 1, -1, {}}, ToHexCase{"", 0, 0, {}}, ToHexCase{"", 2, 0, {0, 0}},
                      ToHexCase{"zz1g", 2, 0, {0x00, 0x10}}));

TEST(HexTest, StringToHexRefusesNullPointers)
{
    uint8_t out[2];
    EXPECT_EQ(fnStringtoHex(nullptr, "ab", 2), -1);
    EXPECT_EQ(fnStringtoHex(out, nullptr, 2), -1);
}

TEST(HexTest, LogMsgDataLogsAtMost100BytesAsHex)
{
    ASSERT_EQ(fnInitLogger(), 0);
    const uint8_t word[5] = {'f', 'n', 'L', 'o', 'g'};
    fnLogMsgData(1, "\nThe hex value of fnLog is: %s", word, sizeof word);
    uint8_t big[150];
    // 150 bytes are passed but only the first 100 are logged. The | in the format follows the text
    // directly, so a longer dump would not match.
    memset(big, 0xA5, sizeof big);
    fnLogMsgData(2, "\nbig %s|", big, sizeof big);
    // The log must be closed before it is read back, or lines still in its buffer could be
    // missing.
    fnCloseLogger();

    std::ifstream in("/usr/tolqlog/logtolq.0");
    std::ostringstream log;
    log << in.rdbuf();
    EXPECT_NE(log.str().find("\nThe hex value of fnLog is: 66 6e 4c 6f 67 \n"), std::string::npos) << log.str();
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += "a5 ";
    EXPECT_NE(log.str().find("\nbig " + hundred + "|\n"), std::string::npos);
}

TEST(HexTest, MinMax)
{
    EXPECT_EQ(MaxU64(3, 0xFFFFFFFFFFFFFFFFull), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(MinU64(3, 0xFFFFFFFFFFFFFFFFull), 3u);
    // Signed values need their own functions: taken as unsigned, -5 would be larger than 2.
    EXPECT_EQ(MaxI64(-5, 2), 2);
    EXPECT_EQ(MinI64(-5, 2), -5);
}

// ---- Text ------------------------------------------------------------------

struct MacCase {
    const char* source;
    const char* colon;
};

void PrintTo(const MacCase& c, std::ostream* os) { *os << '"' << c.source << '"'; }

class DashMacTest : public ::testing::TestWithParam<MacCase> {};

TEST_P(DashMacTest, DashesBecomeColonsAndTheTextEndsInTheBuffer)
{
    const MacCase& c = GetParam();
    char out[kMacTextSize + 1];
    // The marker just past kMacTextSize must survive. A ten-byte address is cut after 24
    // characters, trailing colon included, while shorter texts end where the source ends.
    memset(out, '#', sizeof out);
    ASSERT_EQ(fnConvertDashMacToColon(c.source, out), 0);
    EXPECT_STREQ(out, c.colon);
    EXPECT_EQ(out[kMacTextSize], '#');
}

INSTANTIATE_TEST_SUITE_P(Texts, DashMacTest,
                         ::testing::Values(MacCase{"00-17-0D-00-00-12-34-56", "00:17:0D:00:00:12:34:56"},
                                           MacCase{"00:17:0D:00:00:12:34:56", "00:17:0D:00:00:12:34:56"},
                                           MacCase{"", ""}, MacCase{"0A-1B", "0A:1B"},
                                           MacCase{"00-17-0D-00-00-12-34-56-78-9A", "00:17:0D:00:00:12:34:56:"}));

TEST(TextTest, DashMacRefusesNullPointers)
{
    char out[kMacTextSize];
    EXPECT_EQ(fnConvertDashMacToColon(nullptr, out), -1);
    EXPECT_EQ(fnConvertDashMacToColon("00-17", nullptr), -1);
}

TEST(TextTest, DashMacShortSourceIsNotOverRead)
{
    // A heap block of exactly the text's size: reading past it is caught by the sanitizer.
    std::vector<char> source{'0', '1', '-', '0', '2', '\0'};
    char out[kMacTextSize];
    ASSERT_EQ(fnConvertDashMacToColon(source.data(), out), 0);
    EXPECT_STREQ(out, "01:02");
}

TEST(TextTest, StringToLower)
{
    char text[] = "AbC-D";
    // The count may not exceed the text length: 6 for five characters is refused and changes
    // nothing, and so is 0. A count of 2 lowers only the first two characters.
    EXPECT_EQ(StringToLower(text, 6), -1);
    EXPECT_STREQ(text, "AbC-D");
    EXPECT_EQ(StringToLower(text, 0), -1);
    EXPECT_EQ(StringToLower(nullptr, 1), -1);
    EXPECT_EQ(StringToLower(text, 2), 0);
    EXPECT_STREQ(text, "abC-D");
    EXPECT_EQ(StringToLower(text, 5), 0);
    EXPECT_STREQ(text, "abc-d");
}

struct TrimCase {
    const char* source;
    size_t size;
    size_t answer;
    const char* result;
};

// Names must stay printable: blanks, tabs and bytes above 0x7F as their codes.
void PrintTo(const TrimCase& c, std::ostream* os)
{
    for (const char* p = c.source; *p != '\0'; ++p) {
        // Converted first because isalnum is undefined for negative values, which a plain char
        // above 0x7F may have.
        auto u = static_cast<unsigned char>(*p);
        if (isalnum(u)) {
            *os << *p;
        } else {
            *os << "_" << std::hex << static_cast<int>(u) << std::dec;
        }
    }
    *os << "_into_" << c.size;
}

class TrimCopyTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimCopyTest, CopiesWithoutSurroundingWhiteSpace)
{
    const TrimCase& c = GetParam();
    char out[40];
    memset(out, '#', sizeof out);
    // The answer is not simply the length of the result: a text of white space only, or an empty
    // one, answers 1 with an empty string. With size 5, longtag is cut to long plus the
    // terminator. The byte A0 is not treated as white space and stays.
    EXPECT_EQ(TrimCopy(out, c.size, c.source), c.answer);
    if (c.size > 0) {
        EXPECT_STREQ(out, c.result);
    }
    // For size 0 this is the first byte, which shows that nothing was written, not even a
    // terminator.
    EXPECT_EQ(out[c.size], '#');
}

INSTANTIATE_TEST_SUITE_P(Texts, TrimCopyTest,
                         ::testing::Values(TrimCase{"  tag\t", 8, 3, "tag"}, TrimCase{"   ", 8, 1, ""},
                                           TrimCase{"", 8, 1, ""}, TrimCase{"\n a b \r\n", 8, 3, "a b"},
                                           TrimCase{"  longtag  ", 5, 4, "long"}, TrimCase{"tag", 0, 0, ""},
                                           TrimCase{" \xC4nderung\xA0 ", 20, 9, "\xC4nderung\xA0"}));

TEST(TextTest, TrimCopyNullSource)
{
    char out[4] = "abc";
    // A null source still leaves a valid empty string in the buffer, so the caller does not go on
    // with its old content.
    EXPECT_EQ(TrimCopy(out, sizeof out, nullptr), 0u);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(TrimCopy(nullptr, 4, "x"), 0u);
}

// ---- Packed ASCII ----------------------------------------------------------

TEST(PackedAsciiTest, EightCharactersRoundTripThroughSixBytes)
{
    // Eight characters of 6 bits are 48 bits, exactly six bytes.
    uint8_t packed[6];
    ASSERT_EQ(PackAscii("HART 7 X", packed, sizeof packed), 0);
    char text[9] = {};
    ASSERT_EQ(UnpackAscii(packed, sizeof packed, text, 8), 0);
    EXPECT_STREQ(text, "HART 7 X");
}

TEST(PackedAsciiTest, KnownBytes)
{
    // 'A' 0x01, 'B' 0x02, 'C' 0x03, ' ' 0x20: 000001 000010 000011 100000.
    uint8_t packed[3];
    // Regrouped into eights, the 24 bits are 00000100 00100000 11100000, that is 04 20 E0.
    ASSERT_EQ(PackAscii("ABC ", packed, sizeof packed), 0);
    EXPECT_EQ(std::vector<uint8_t>(packed, packed + 3), (std::vector<uint8_t>{0x04, 0x20, 0xE0}));
    const uint8_t aAndH[3] = {0x04, 0x80, 0x00};  // 000001 001000 000000 000000: 0 gives '@'
    char text[4];
    ASSERT_EQ(UnpackAscii(aAndH, 3, text, 4), 0);
    EXPECT_EQ(std::string(text, 4), "AH@@");
    const uint8_t blanks[3] = {0x82, 0x08, 0x20};  // four times 0x20
    ASSERT_EQ(UnpackAscii(blanks, 3, text, 4), 0);
    EXPECT_EQ(std::string(text, 4), "    ");
}

TEST(PackedAsciiTest, LowerCaseIsPackedAsUpperCase)
{
    uint8_t lower[6];
    uint8_t upper[6];
    // The upper-casing has to come before the cut to 6 bits: 'a' is 0x61, whose low six bits are
    // 0x21, the code of '!', while 'A' gives 0x01.
    ASSERT_EQ(PackAscii("tank 12a", lower, sizeof lower), 0);
    ASSERT_EQ(PackAscii("TANK 12A", upper, sizeof upper), 0);
    EXPECT_EQ(std::vector<uint8_t>(lower, lower + 6), std::vector<uint8_t>(upper, upper + 6));
    char text[8];
    ASSERT_EQ(UnpackAscii(lower, 6, text, 8), 0);
    EXPECT_EQ(std::string(text, 8), "TANK 12A");
}

TEST(PackedAsciiTest, MessageFieldOf32CharactersFills24Bytes)
{
    const std::string message = "GATEWAY MESSAGE FILLED TO 32 CH.";
    ASSERT_EQ(message.size(), 32u);
    uint8_t packed[25];
    memset(packed, 0xEE, sizeof packed);
    // The text is not terminated after 32 characters: packing must stop at 24 bytes.
    char field[33];
    memcpy(field, message.data(), 32);
    // A 33rd character that must not be packed: 32 characters of 6 bits already fill the 24 bytes.
    field[32] = 'Z';
    std::string terminated(field, 33);
    ASSERT_EQ(PackAscii(terminated.c_str(), packed, 24), 0);
    EXPECT_EQ(packed[24], 0xEE);
    char text[32];
    ASSERT_EQ(UnpackAscii(packed, 24, text, 32), 0);
    EXPECT_EQ(std::string(text, 32), message);
}

TEST(PackedAsciiTest, ShortTextWritesOnlyTheBytesItReaches)
{
    uint8_t packed[6];
    memset(packed, 0xEE, sizeof packed);
    // The text is not padded with blanks, so a caller with a fixed-length field has to fill the
    // text, or the bytes, itself.
    ASSERT_EQ(PackAscii("AB", packed, sizeof packed), 0);  // 12 bits: two bytes, free bits 0
    EXPECT_EQ(std::vector<uint8_t>(packed, packed + 6), (std::vector<uint8_t>{0x04, 0x20, 0xEE, 0xEE, 0xEE, 0xEE}));
}

TEST(PackedAsciiTest, PackingStopsWhenOutIsFull)
{
    uint8_t packed[4];
    memset(packed, 0xEE, sizeof packed);
    // Three bytes hold 24 bits, so four characters. The other four are dropped and the result is
    // still 0, so the caller gets no sign of the cut.
    ASSERT_EQ(PackAscii("ABCDEFGH", packed, 3), 0);
    EXPECT_EQ(packed[3], 0xEE);
    char text[4];
    ASSERT_EQ(UnpackAscii(packed, 3, text, 4), 0);
    EXPECT_EQ(std::string(text, 4), "ABCD");
}

struct UnpackCase {
    size_t inLength;
    size_t outLength;
    size_t written;  // characters written; the rest of out stays untouched
};

void PrintTo(const UnpackCase& c, std::ostream* os) { *os << c.inLength << " bytes into " << c.outLength; }

class UnpackLengthTest : public ::testing::TestWithParam<UnpackCase> {};

// Every complete 6-bit value gives one character: a trailing 1 or 2 bytes of
// a group give 1 or 2 characters.
TEST_P(UnpackLengthTest, EveryCompleteSixBitValueGivesACharacter)
{
    // The number of characters is inLength * 8 / 6 rounded down, limited by outLength: 5 bytes are
    // 40 bits and give 6 characters, 4 bytes give 5.
    const UnpackCase& c = GetParam();
    uint8_t packed[6];
    ASSERT_EQ(PackAscii("ABCDEFGH", packed, sizeof packed), 0);
    char text[10];
    memset(text, '#', sizeof text);
    ASSERT_EQ(UnpackAscii(packed, c.inLength, text, c.outLength), 0);
    EXPECT_EQ(std::string(text, c.written), std::string("ABCDEFGH").substr(0, c.written));
    // The mark right after the last character is intact, so no terminator is written; callers must
    // provide it.
    EXPECT_EQ(text[c.written], '#');
}

INSTANTIATE_TEST_SUITE_P(Lengths, UnpackLengthTest,
                         ::testing::Values(UnpackCase{6, 8, 8}, UnpackCase{6, 5, 5}, UnpackCase{5, 9, 6},
                                           UnpackCase{4, 9, 5}, UnpackCase{3, 9, 4}, UnpackCase{1, 9, 1},
                                           UnpackCase{0, 9, 0}, UnpackCase{6, 0, 0}));

TEST(PackedAsciiTest, NullPointersAreRefused)
{
    uint8_t packed[3];
    char text[4];
    EXPECT_EQ(PackAscii(nullptr, packed, 3), -1);
    EXPECT_EQ(PackAscii("A", nullptr, 3), -1);
    EXPECT_EQ(UnpackAscii(nullptr, 3, text, 4), -1);
    EXPECT_EQ(UnpackAscii(packed, 3, nullptr, 4), -1);
}

// ---- Flags and sorting -----------------------------------------------------

TEST(FlagsTest, SetAndTestMasks)
{
    uint16_t word = 0xFFFF;
    // With a last argument of 1 the mask replaces the whole word, so mask 0 clears it. With 0 the
    // bits are added: 0x1111 and 0x2222 make 0x3333.
    SetBitFlags(&word, 0, 1);
    EXPECT_EQ(word, 0);
    SetBitFlags(&word, 0x1111, 1);
    EXPECT_EQ(word, 0x1111);
    SetBitFlags(&word, 0x2222, 0);
    EXPECT_EQ(word, 0x3333);
    SetBitFlags(nullptr, 0x1, 0);
    EXPECT_EQ(AllBitsSet(word, 0x3333), 1);
    EXPECT_EQ(AllBitsSet(word, 0x2222), 1);
    EXPECT_EQ(AllBitsSet(word, 0x0003), 1);
    // 0x0007 contains bit 0x4, which 0x3333 lacks, so one missing bit is enough for a 0.
    EXPECT_EQ(AllBitsSet(word, 0x0007), 0);
    EXPECT_EQ(AnyBitSet(word, 0x0003), 1);
    EXPECT_EQ(AnyBitSet(word, 0x8888), 0);
}

struct Record {
    uint32_t key;
    uint8_t rest[92];
};
// The sort takes no record size and moves fixed blocks, so the test type must have exactly that
// size or records would be torn apart.
static_assert(sizeof(Record) == kSortRecordSize);

TEST(SortTest, SortsRecordsByTheirFirstWord)
{
    // Holds a duplicate, 0 and the largest value. A comparison that subtracts into an int or
    // treats keys as signed would put 0xFFFFFFFF first.
    const uint32_t keys[] = {40, 7, 0xFFFFFFFFu, 7, 0, 300};
    Record records[6];
    for (size_t i = 0; i < 6; ++i) {
        records[i].key = keys[i];
        // Fills the remainder with the key's low byte, so a record whose key moved without its
        // data is noticed.
        memset(records[i].rest, static_cast<int>(keys[i] & 0xFF), sizeof records[i].rest);
    }
    SortRecordsByKey(records, 6);
    const uint32_t sorted[] = {0, 7, 7, 40, 300, 0xFFFFFFFFu};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(records[i].key, sorted[i]);
        EXPECT_EQ(records[i].rest[91], sorted[i] & 0xFF);  // the whole record moved
    }
    SortRecordsByKey(nullptr, 3);
    SortRecordsByKey(records, 0);
    EXPECT_EQ(CompareRecordKeys(&records[0], &records[1]), -1);
    EXPECT_EQ(CompareRecordKeys(&records[1], &records[2]), 0);
    EXPECT_EQ(CompareRecordKeys(&records[5], &records[4]), 1);
}

struct StrictNumberCase {
    const char* text;
    int base;
    uint32_t max;
    int rc;
    uint32_t value;
};

TEST(ParseUnsignedText, WholeTextOnlyAndRangeCheckedBeforeNarrowing)
{
    // Refuses what strtoul would accept: a sign, leading blanks, a 0x prefix and trailing text.
    // 4294967296 is 2^32 and would pass as 0 if it were narrowed before the range check. The last
    // case is refused although 7 is an octal digit, so base 8 itself is not accepted.
    const StrictNumberCase cases[] = {
        {"0", 10, 10, 0, 0},           {"300", 10, 65535, 0, 300},     {"300", 10, 255, -1, 0},
        {"4294967295", 10, UINT32_MAX, 0, UINT32_MAX},                 {"4294967296", 10, UINT32_MAX, -1, 0},
        {"99999999999999999999", 10, UINT32_MAX, -1, 0},               {"-1", 10, UINT32_MAX, -1, 0},
        {"+5", 10, 10, -1, 0},         {" 5", 10, 10, -1, 0},          {"5 ", 10, 10, -1, 0},
        {"", 10, 10, -1, 0},           {"1e3", 10, 10000, -1, 0},      {"ffFF", 16, 0xFFFF, 0, 0xFFFF},
        {"0x1", 16, 0xFFFF, -1, 0},    {"12zz", 16, 0xFFFF, -1, 0},    {"10000", 16, 0xFFFF, -1, 0},
        {"7", 8, 10, -1, 0},
    };
    for (const StrictNumberCase& c : cases) {
        // A marker that must survive a failure: the output is written only when the whole text is
        // valid.
        uint32_t value = 12345;
        EXPECT_EQ(ParseUnsignedText(c.text, c.base, c.max, &value), c.rc) << c.text;
        EXPECT_EQ(value, c.rc == 0 ? c.value : 12345u) << c.text;
    }
    uint32_t value = 0;
    EXPECT_EQ(ParseUnsignedText(nullptr, 10, 1, &value), -1);
    EXPECT_EQ(ParseUnsignedText("1", 10, 1, nullptr), -1);
}

}  // namespace
