// Request frames for the network manager, byte for byte, written out by hand
// from the HART command definitions: 00 00, the command (16 bits, big-endian),
// the byte count, the request data.
#include "hartcmd/hart_tx_cmd.h"

#include "core/log.h"
#include "core/pool.h"
#include "core/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hex(const std::string& text) {
    Bytes out;
    unsigned value = 0;
    int digits = 0;
    for (char c : text) {
        if (c == ' ') continue;
        value = value * 16 + static_cast<unsigned>(std::stoi(std::string(1, c), nullptr, 16));
        if (++digits == 2) {
            out.push_back(static_cast<uint8_t>(value));
            value = 0;
            digits = 0;
        }
    }
    EXPECT_EQ(digits, 0) << "odd hex text: " << text;
    return out;
}

std::string ToHex(const uint8_t* bytes, size_t n) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", bytes[i]);
        out += buf;
    }
    return out;
}

// A WiHartRequest data area holding the request; the rest is filled with a
// byte no builder may copy, so a frame that takes too much shows it.
std::array<uint8_t, kHartTxRequestDataSize> RequestArea(const Bytes& request) {
    std::array<uint8_t, kHartTxRequestDataSize> area;
    area.fill(0xEE);
    std::copy(request.begin(), request.end(), area.begin());
    return area;
}

struct FrameCase {
    uint16_t command;
    uint32_t rawForward;
    const char* request;  // request slot layout
    const char* frame;    // expected frame, or "" when the request must be refused
};

void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << "command " << c.command << (c.rawForward ? " raw" : "") << " request " << c.request;
}

std::string FrameOf(const FrameCase& c, int* result) {
    auto area = RequestArea(Hex(c.request));
    HartTxFrameBuffer frame;
    frame.fill(0x55);
    uint16_t length = 0;
    *result = BuildHartTxFrame(c.command, c.rawForward, area, frame, &length);
    if (*result != 0) {
        EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](uint8_t b) { return b == 0; }))
            << "a refused frame is left zeroed";
        return "";
    }
    return ToHex(frame.data(), length);
}

// One case per row of the command table.
const FrameCase kEveryRow[] = {
    {0, 0, "ff ff ff ff", "00 00 00 00 00"},                       // read unique identifier
    {1, 0, "ff ff ff ff", "00 00 00 01 00"},                       // read primary variable
    {2, 0, "ff ff ff ff", "00 00 00 02 00"},                       // loop current and percent of range
    {3, 0, "ff ff ff ff", "00 00 00 03 00"},                       // dynamic variables and loop current
    {6, 0, "05 01", "00 00 00 06 02 05 01"},                       // polling address 5, loop current mode 1
    {7, 0, "ff ff ff ff", "00 00 00 07 00"},                       // read loop configuration
    {8, 0, "ff ff ff ff", "00 00 00 08 00"},                       // dynamic variable classifications
    {9, 0, "00 01 02 f3 f4 f5 f6 f7 04", "00 00 00 09 04 00 01 02 f3"},  // four device variables
    {11, 0, "a1 b2 c3 d4 e5 f6", "00 00 00 0b 06 a1 b2 c3 d4 e5 f6"},  // read identity by tag
    {12, 0, "ff ff ff ff", "00 00 00 0c 00"},                      // read message
    {13, 0, "ff ff ff ff", "00 00 00 0d 00"},                      // read tag, descriptor, date
    {14, 0, "ff ff ff ff", "00 00 00 0e 00"},                      // primary variable transducer information
    {15, 0, "ff ff ff ff", "00 00 00 0f 00"},                      // device information
    {16, 0, "ff ff ff ff", "00 00 00 10 00"},                      // final assembly number
    {17, 0, "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17",  // message, packed ASCII
     "00 00 00 11 18 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17"},
    {18, 0, "50 51 52 53 54 55 60 61 62 63 64 65 66 67 68 69 6a 6b 1c 07 7d",  // tag, descriptor, date
     "00 00 00 12 15 50 51 52 53 54 55 60 61 62 63 64 65 66 67 68 69 6a 6b 1c 07 7d"},
    {19, 0, "01 e2 40", "00 00 00 13 03 01 e2 40"},                // final assembly number 123456
    {20, 0, "ff ff ff ff", "00 00 00 14 00"},                      // read long tag
    {21, 0,                                                        // read identity by long tag
     "54 49 43 2d 31 30 31 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01",
     "00 00 00 15 20 54 49 43 2d 31 30 31 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"},
    {22, 0,                                                        // write long tag
     "46 54 2d 32 30 32 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 21",
     "00 00 00 16 20 46 54 2d 32 30 32 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 21"},
    {33, 0, "00 01 04 f4 03", "00 00 00 21 03 00 01 04"},          // three device variables
    {34, 0, "3f 80 00 00", "00 00 00 22 04 3f 80 00 00"},          // damping 1.0 s
    {35, 0, "0c 42 c8 00 00 00 00 00 00", "00 00 00 23 09 0c 42 c8 00 00 00 00 00 00"},  // range 100 .. 0 kPa
    {42, 0, "ff ff ff ff", "00 00 00 2a 00"},                      // device reset
    {44, 0, "0c", "00 00 00 2c 01 0c"},                            // primary variable units kPa
    {48, 0, "01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19 00",
     "00 00 00 30 00"},                                            // additional status, no comparison bytes
    {71, 0, "01", "00 00 00 47 01 01"},                            // lock device
    {74, 0, "ff ff ff ff", "00 00 00 4a 00"},                      // read I/O system capabilities
    {75, 0, "00 01 03", "00 00 00 4b 03 00 01 03"},                // poll sub-device card 0, channel 1, address 3
    {76, 0, "ff ff ff ff", "00 00 00 4c 00"},                      // read lock device state
    {77, 0, "01 02 05 82 11 22 33 44 55 00 00",                    // sub-device command 0
     "00 00 00 4d 0b 01 02 05 82 11 22 33 44 55 00 00"},
    {84, 0, "00 03", "00 00 00 54 02 00 03"},                      // sub-device identity, index 3
    {87, 0, "01", "00 00 00 57 01 01"},                            // I/O system master mode primary
    {89, 0, "00 1c 07 7d 06 59 fa 00 00 00", "00 00 00 59 0a 00 1c 07 7d 06 59 fa 00 00 00"},  // real-time clock
    {93, 0, "02", "00 00 00 5d 01 02"},                            // read trend 2
    {95, 0, "ff ff ff ff", "00 00 00 5f 00"},                      // device communication statistics
    {101, 0, "03", "00 00 00 65 01 03"},                           // sub-device to burst message map
    {103, 0, "01 00 01 d4 c0 00 07 53 00", "00 00 00 67 09 01 00 01 d4 c0 00 07 53 00"},  // burst periods
    {104, 0, "00 01 02 20 41 20 00 00", "00 00 00 68 08 00 01 02 20 41 20 00 00"},        // burst trigger
    {105, 0, "02", "00 00 00 69 01 02"},                           // read burst configuration, message 2
    {107, 0, "00 01 02 03 f9 fa fa fa 01", "00 00 00 6b 09 00 01 02 03 f9 fa fa fa 01"},  // burst variables
    {108, 0, "00 09 00", "00 00 00 6c 03 00 09 00"},               // burst command 9 for message 0
    {109, 0, "04 01", "00 00 00 6d 02 04 01"},                     // burst mode on TDMA data link, message 1
    {146, 0, "01 02 03 04 05 06", "00 00 00 92 06 01 02 03 04 05 06"},
    {147, 0, "ff ff ff ff", "00 00 00 93 00"},
    {148, 0, "0a 0b 0c 0d 0e 0f", "00 00 00 94 06 0a 0b 0c 0d 0e 0f"},
    {512, 0, "ff ff ff ff", "00 00 02 00 00"},                     // read country code
    {513, 0, "44 45 00", "00 00 02 01 03 44 45 00"},               // write country code "DE"
    {768, 0, "00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff",    // write join key
     "00 00 03 00 10 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff"},
    {769, 0, "ff ff ff ff", "00 00 03 01 00"},                     // read join status
    {773, 0, "05 dc", "00 00 03 05 02 05 dc"},                     // write network id 1500
    {774, 0, "ff ff ff ff", "00 00 03 06 00"},                     // read network id
    {776, 0, "ff ff ff ff", "00 00 03 08 00"},                     // read network tag
    {778, 0, "ff ff ff ff", "00 00 03 0a 00"},                     // read battery life
    {779, 0, "ff ff ff ff", "00 00 03 0b 00"},                     // report device health
    {781, 0, "ff ff ff ff", "00 00 03 0d 00"},                     // read device nickname address
    {793, 0, "0f 06 7c 00 6d dd 00", "00 00 03 19 07 0f 06 7c 00 6d dd 00"},  // 15.06.2024 at 00:03:45
    {795, 0, "01 00 01 d4 c0", "00 00 03 1b 05 01 00 01 d4 c0"},   // write timer interval
    {796, 0, "01", "00 00 03 1c 01 01"},                           // read timer interval
    {797, 0, "0a", "00 00 03 1d 01 0a"},                           // radio power output 10 dBm
    {798, 0, "ff ff ff ff", "00 00 03 1e 00"},                     // read radio power output
    {804, 0, "ff ff ff ff", "00 00 03 24 00"},                     // read radio CCA mode
    {805, 0, "01", "00 00 03 25 01 01"},                           // write radio CCA mode
    {808, 0, "ff ff ff ff", "00 00 03 28 00"},                     // read time to live
    {809, 0, "20", "00 00 03 29 01 20"},                           // write time to live
    {810, 0, "ff ff ff ff", "00 00 03 2a 00"},                     // read join priority
    {811, 0, "02", "00 00 03 2b 01 02"},                           // write join priority
    {817, 0, "ff ff ff ff", "00 00 03 31 00"},                     // read channel blacklist
    {818, 0, "02 00 c0", "00 00 03 32 03 02 00 c0"},               // write channel blacklist
    {821, 0, "01", "00 00 03 35 01 01"},                           // write network access mode
    {822, 0, "ff ff ff ff", "00 00 03 36 00"},                     // read network access mode
    {833, 0, "00 1a 2b 3c 4d 5e 01", "00 00 03 41 07 00 1a 2b 3c 4d 5e 01"},  // neighbour health
    {836, 0, "1a 2b 3c 4d 5e", "00 00 03 44 05 1a 2b 3c 4d 5e"},   // flush cached responses of a device
    {960, 0, "01", "00 00 03 c0 01 01"},                           // disconnect device
    {962, 0, "01 02", "00 00 03 c2 02 01 02"},
    {972, 0, "e1 00 00 00 01 e1 00 00 00 02",                      // two unique identifiers in turn
     "00 00 03 cc 0a e1 00 00 00 01 e1 00 00 00 02"},
    {1152, 0, "01 02 03", "00 00 04 80 03 01 02 03"},
    {1793, 0, "07", "00 00 07 01 01 07"},
    {1794, 0, "08", "00 00 07 02 01 08"},
    {1921, 0, "10 11 12 13 14 15", "00 00 07 81 06 10 11 12 13 14 15"},
    {1922, 0, "20 21 22 23 24", "00 00 07 82 05 20 21 22 23 24"},
    {1923, 0, "30 31 32 33 34 35", "00 00 07 83 06 30 31 32 33 34 35"},
    {1924, 0, "40 41 42 43 44 45", "00 00 07 84 06 40 41 42 43 44 45"},
    {1925, 0, "50 51 52 53 54 55", "00 00 07 85 06 50 51 52 53 54 55"},
    {1926, 0, "60 61 62 63 64", "00 00 07 86 05 60 61 62 63 64"},
    {1927, 0, "70 71 72 73 74 75", "00 00 07 87 06 70 71 72 73 74 75"},
};

class EveryRowFrame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(EveryRowFrame, MatchesHandWrittenFrame) {
    int result = -99;
    EXPECT_EQ(FrameOf(GetParam(), &result), GetParam().frame);
    EXPECT_EQ(result, 0);
}

INSTANTIATE_TEST_SUITE_P(HartTxCmdTable, EveryRowFrame, ::testing::ValuesIn(kEveryRow),
                         [](const auto& info) { return "Cmd" + std::to_string(info.param.command); });

TEST(HartTxCmdTable, FixtureCoversEveryRow) {
    ASSERT_EQ(std::size(kEveryRow), static_cast<size_t>(GetHartTxCmdTableSize()));
    for (int32_t i = 0; i < GetHartTxCmdTableSize(); ++i) {
        EXPECT_EQ(kEveryRow[i].command, GetHartTxCmdTableElementByIndex(i)->nCommand) << "row " << i;
    }
}

// Requests whose data decides the count, wrappers for sub-devices and raw
// pass-through from hosts.
const FrameCase kSpecialFrames[] = {
    // Command 9: the count sits in request byte 8.
    {9, 0, "00 01 02 03 04 05 06 07 03", "00 00 00 09 03 00 01 02"},
    {9, 0, "00 01 02 03 04 05 06 07 08", "00 00 00 09 08 00 01 02 03 04 05 06 07"},
    {9, 0, "00 01 02 03 04 05 06 07 00", "00 00 00 09 00"},
    {9, 0, "00 01 02 03 04 05 06 07 09", ""},  // no such count: refused, not sent malformed
    // Command 33: the count sits in request byte 4.
    {33, 0, "01 02 03 04 02", "00 00 00 21 02 01 02"},
    {33, 0, "01 02 03 04 05", ""},
    // Command 48 with comparison bytes.
    {48, 0, "01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19 01",
     "00 00 00 30 19 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19"},
    // Command 77 around command 3: outer count 11.
    {77, 0, "01 02 05 82 11 22 33 44 55 03 ee", "00 00 00 4d 0b 01 02 05 82 11 22 33 44 55 03 00"},
    // Around command 1152: command 31, count 5, the number, then the data.
    {77, 0, "01 02 05 82 11 22 33 44 55 1f 05 04 80 aa bb cc",
     "00 00 00 4d 10 01 02 05 82 11 22 33 44 55 1f 05 04 80 aa bb cc"},
    // Around command 9 with two codes, the count from its own byte 8.
    {77, 0, "00 03 05 82 11 22 33 44 55 09 ee 00 01 02 03 04 05 06 07 02",
     "00 00 00 4d 0d 00 03 05 82 11 22 33 44 55 09 02 00 01"},
    // Around a join key write: extended command 768.
    {77, 0, "01 02 05 82 11 22 33 44 55 1f 12 03 00 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff",
     "00 00 00 4d 1d 01 02 05 82 11 22 33 44 55 1f 12 03 00 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff"},
    // Around a command the table lacks: count and data as the requester gave them.
    {77, 0, "01 02 05 82 11 22 33 44 55 c8 02 aa bb", "00 00 00 4d 0d 01 02 05 82 11 22 33 44 55 c8 02 aa bb"},
    {77, 0, "01 02 05 82 11 22 33 44 55 1f 03 09 4d 7e",
     "00 00 00 4d 0e 01 02 05 82 11 22 33 44 55 1f 03 09 4d 7e"},
    // A wrapper around a wrapper: the inner count counts for the outer one.
    {77, 0, "01 02 05 82 11 22 33 44 55 4d ee 03 04 05 82 a1 a2 a3 a4 a5 00 00",
     "00 00 00 4d 16 01 02 05 82 11 22 33 44 55 4d 0b 03 04 05 82 a1 a2 a3 a4 a5 00 00"},
    // Raw pass-through: count and data as given, also for listed commands.
    {3, 1, "02 de ad", "00 00 00 03 02 de ad"},
    {1000, 0, "01 5a", "00 00 03 e8 01 5a"},
    {1000, 1, "00", "00 00 03 e8 00"},
    {77, 1, "01 02 05 82 11 22 33 44 55 03 02 aa bb", "00 00 00 4d 0d 01 02 05 82 11 22 33 44 55 03 02 aa bb"},
};

class SpecialFrame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(SpecialFrame, MatchesHandWrittenFrame) {
    int result = -99;
    const std::string frame = FrameOf(GetParam(), &result);
    EXPECT_EQ(frame, GetParam().frame);
    EXPECT_EQ(result, GetParam().frame[0] ? 0 : HART_TX_REFUSED);
}

INSTANTIATE_TEST_SUITE_P(HartTxCmdTable, SpecialFrame, ::testing::ValuesIn(kSpecialFrames),
                         [](const auto& info) {
                             return "Cmd" + std::to_string(info.param.command) + (info.param.rawForward ? "Raw" : "") +
                                    "_" + std::to_string(info.index);
                         });

// Byte counts are one byte: an embedded request of 245 bytes or more would
// give an outer count above 255.
TEST(HartTxFrame, EmbeddedCountAtTheLimit) {
    for (uint32_t raw : {0u, 1u}) {
        for (int embeddedCount : {244, 245, 255}) {
            Bytes request = Hex("01 02 05 82 11 22 33 44 55 c8");
            request.push_back(static_cast<uint8_t>(embeddedCount));
            for (int i = 0; i < embeddedCount; ++i) request.push_back(static_cast<uint8_t>(i));
            auto area = RequestArea(request);
            HartTxFrameBuffer frame;
            uint16_t length = 0;
            const int result = BuildHartTxFrame(77, raw, area, frame, &length);
            if (embeddedCount == 244) {
                ASSERT_EQ(result, 0) << "raw " << raw;
                EXPECT_EQ(length, 260);
                EXPECT_EQ(frame[4], 255);
                EXPECT_EQ(frame[15], 244);
                EXPECT_EQ(frame[259], 243);
            } else {
                EXPECT_EQ(result, HART_TX_REFUSED) << "raw " << raw << " count " << embeddedCount;
            }
        }
    }
}

TEST(HartTxFrame, LongestRawRequest) {
    Bytes request{255};
    for (int i = 0; i < 255; ++i) request.push_back(static_cast<uint8_t>(i));
    auto area = RequestArea(request);
    HartTxFrameBuffer frame;
    uint16_t length = 0;
    ASSERT_EQ(BuildHartTxFrame(2000, 0, area, frame, &length), 0);
    EXPECT_EQ(length, 260);
    EXPECT_EQ(ToHex(frame.data(), 6), "00 00 07 d0 ff 00");
    EXPECT_EQ(frame[259], 254);
}

// Requests shorter than their layout (no request data at all, or a truncated
// buffer) are refused instead of read past.
TEST(HartTxFrame, ShortRequestData) {
    HartTxFrameBuffer frame;
    uint16_t length = 0;
    EXPECT_EQ(BuildHartTxFrame(0, 0, {}, frame, &length), 0);
    EXPECT_EQ(length, 5);
    for (uint16_t command : {6, 9, 33, 48, 77, 1000}) {
        EXPECT_EQ(BuildHartTxFrame(command, 0, {}, frame, &length), HART_TX_REFUSED) << command;
    }
    const Bytes rawShort = Hex("05 01 02");
    EXPECT_EQ(BuildHartTxFrame(1000, 1, rawShort, frame, &length), HART_TX_REFUSED);
}

// Wrappers nested until the frame is full are refused, not written past it.
TEST(HartTxFrame, DeeplyNestedWrappers) {
    Bytes request;
    for (int level = 0; level < 40; ++level) {
        const Bytes wrapper = Hex("01 02 05 82 11 22 33 44 55 4d 00");
        request.insert(request.end(), wrapper.begin(), wrapper.end());
    }
    auto area = RequestArea(request);
    HartTxFrameBuffer frame;
    uint16_t length = 0;
    EXPECT_EQ(BuildHartTxFrame(77, 0, area, frame, &length), HART_TX_REFUSED);
}

TEST(HartTxFrame, WritingOperations) {
    HartTxFrameBuffer frame{};
    size_t position = WriteHartFrameHeader(frame, 0, 0x0480);
    EXPECT_EQ(position, 4u);
    const uint8_t id[] = {0x01, 0x02, 0x03};
    position = AppendBytesReversed(frame, id, position, sizeof id);
    position = AppendFrameByte(frame, position, 0xaa);
    EXPECT_EQ(GetHartFrameLength(frame, position), 8u);
    EXPECT_EQ(ToHex(frame.data(), position), "00 00 04 80 03 02 01 aa");

    // No operation writes past the frame, and a failed one fails all after it.
    EXPECT_EQ(WriteHartFrameHeader(frame, kHartTxFrameSize - 3, 0), kHartFramePositionInvalid);
    EXPECT_EQ(AppendFrameBytes(frame, id, kHartTxFrameSize - 2, 3), kHartFramePositionInvalid);
    EXPECT_EQ(AppendFrameByte(frame, kHartTxFrameSize - 1, 0x11), kHartTxFrameSize);
    EXPECT_EQ(AppendFrameByte(frame, kHartTxFrameSize, 0x11), kHartFramePositionInvalid);
    EXPECT_EQ(AppendFrameByte(frame, kHartFramePositionInvalid, 0x11), kHartFramePositionInvalid);

    EXPECT_EQ(MaskUniqueId40(0xffeeddccbbaa9988ull), 0xccbbaa9988ull);
}

TEST(HartTxFrame, JoinKeyFrames) {
    const struct {
        const char* frame;
        bool carriesKey;
    } cases[] = {
        {"00 00 03 00 10 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff", true},
        {"00 00 00 4d 1d 01 02 05 82 11 22 33 44 55 1f 12 03 00 00 11 22", true},
        {"00 00 00 4d 16 01 02 05 82 11 22 33 44 55 4d 0b 03 04 05 82 a1 a2 a3 a4 a5 1f 12 03 00", true},
        {"00 00 00 4d 10 01 02 05 82 11 22 33 44 55 1f 05 04 80 aa bb cc", false},
        {"00 00 00 4d 0b 01 02 05 82 11 22 33 44 55 03 00", false},
        {"00 00 00 4d 0b 01 02 05", false},
        {"00 00 03 01 00", false},
    };
    for (const auto& c : cases) {
        const Bytes frame = Hex(c.frame);
        EXPECT_EQ(HartTxFrameCarriesJoinKey(frame.data(), frame.size()), c.carriesKey) << c.frame;
    }
    EXPECT_FALSE(HartTxFrameCarriesJoinKey(nullptr, 0));
}

// ---- Table ------------------------------------------------------------------

std::vector<HartTxCmdEntry> TableCopy() {
    std::vector<HartTxCmdEntry> rows;
    for (int32_t i = 0; const HartTxCmdEntry* row = GetHartTxCmdTableElementByIndex(i); ++i) rows.push_back(*row);
    return rows;
}

TEST(HartTxCmdTable, StartUpCheckPassesTheTable) {
    EXPECT_EQ(CheckHartTxCmdRows(TableCopy()), 0);
    CheckHartTxCmdTable();  // returns: the process goes on
}

TEST(HartTxCmdTableDeathTest, RowsOutOfOrderEndTheProcess) {
    auto swapped = TableCopy();
    std::swap(swapped[10], swapped[11]);
    EXPECT_EXIT(CheckHartTxCmdTable(swapped), ::testing::ExitedWithCode(255), "");
}

TEST(HartTxCmdTable, StartUpCheck) {

    auto swapped = TableCopy();
    std::swap(swapped[10], swapped[11]);
    EXPECT_EQ(CheckHartTxCmdRows(swapped), -1);

    auto badCopy = TableCopy();
    badCopy[40].nCommandCopy = 104;
    EXPECT_EQ(CheckHartTxCmdRows(badCopy), -1);

    auto repeated = TableCopy();
    repeated[5] = repeated[4];
    EXPECT_EQ(CheckHartTxCmdRows(repeated), -1);
}

TEST(HartTxCmdTable, Shape) {
    const auto rows = TableCopy();
    ASSERT_EQ(rows.size(), 86u);
    EXPECT_EQ(GetHartTxCmdTableElementByIndex(86), nullptr);
    EXPECT_EQ(GetHartTxCmdTableElementByIndex(-1), nullptr);
    std::vector<int> slotUses(HART_CMD_IDX_COUNT, 0);
    for (const auto& row : rows) {
        EXPECT_GE(row.nFrameSize, 5u);
        EXPECT_EQ(row.nRequestDataIdx % 2, 0u);
        EXPECT_EQ(row.nResponseDataIdx, row.nRequestDataIdx + 1);
        ++slotUses.at(row.nRequestDataIdx);
        ++slotUses.at(row.nResponseDataIdx);
        EXPECT_EQ(row.eDestination, row.nCommand == 776 ? HART_DEST_ACCESS_POINT : HART_DEST_DEVICE);
    }
    EXPECT_TRUE(std::all_of(slotUses.begin(), slotUses.end(), [](int n) { return n == 1; }));
}

TEST(HartTxCmdTable, Lookups) {
    for (const auto& row : TableCopy()) {
        EXPECT_EQ(GetHartTxCmdTableElement(row.nCommand)->nCommand, row.nCommand);
        EXPECT_EQ(FindHartTxCmdByDataIndex(static_cast<int32_t>(row.nRequestDataIdx))->nCommand, row.nCommand);
        EXPECT_EQ(FindHartTxCmdByDataIndex(static_cast<int32_t>(row.nResponseDataIdx))->nCommand, row.nCommand);
    }
    for (uint16_t command : {4, 5, 10, 31, 78, 255, 256, 1928, 65535}) {
        EXPECT_EQ(GetHartTxCmdTableElement(command), nullptr) << command;
        EXPECT_EQ(fnGetHartCmdIdxByHartCmdResponse(command), -2) << command;
        EXPECT_EQ(GetHartCmdRequestDataIndex(command), -2) << command;
        EXPECT_EQ(GetHartCmdRequestDataSize(command), 0u) << command;
    }
    EXPECT_EQ(FindHartTxCmdByDataIndex(-1), nullptr);
    EXPECT_EQ(FindHartTxCmdByDataIndex(172), nullptr);

    const struct {
        uint16_t command;
        int32_t request, response;
        uint32_t dataSize;
    } slots[] = {
        {0, 0, 1, 0},        {9, 14, 15, 8},      {22, 38, 39, 32},    {48, 40, 41, 0},
        {33, 42, 43, 4},     {44, 50, 51, 1},     {71, 52, 53, 1},     {77, 60, 61, 11},
        {778, 106, 107, 0},  {972, 150, 151, 10}, {1152, 152, 153, 3}, {1927, 170, 171, 6},
    };
    for (const auto& s : slots) {
        EXPECT_EQ(GetHartCmdRequestDataIndex(s.command), s.request) << s.command;
        EXPECT_EQ(fnGetHartCmdIdxByHartCmdResponse(s.command), s.response) << s.command;
        EXPECT_EQ(GetHartCmdRequestDataSize(s.command), s.dataSize) << s.command;
    }
    EXPECT_EQ(HART_IDX_CMD0778_RSP, 107);
    EXPECT_EQ(HART_IDX_CMD0048_REQ, 40);
}

// ---- Sending ----------------------------------------------------------------

struct SentRequest {
    int priority;
    std::string mac;
    Bytes frame;
    uint32_t sendFlag;
    int clientId;
};

struct StubManager {
    static inline std::vector<SentRequest> sent;
    static inline std::vector<std::string> watchdogCallers;
    static inline int result = 0;
    static inline std::string apMac = "00-17-0d-00-00-38-0a-01";
    static inline const uint8_t* lastFrame = nullptr;

    static int Send(int priority, const char* mac, const uint8_t* frame, uint16_t length, uint32_t* callbackId,
                    uint32_t sendFlag, int clientId) {
        sent.push_back({priority, mac, Bytes(frame, frame + length), sendFlag, clientId});
        lastFrame = frame;
        if (result == 0) *callbackId = 4711;
        return result;
    }
    static const char* ApMac() { return apMac.c_str(); }
    static void Raise(const char* caller) { watchdogCallers.emplace_back(caller); }
};

const HartTxManagerLink kStubLink{StubManager::Send, StubManager::ApMac, StubManager::Raise};

class HartTxSend : public ::testing::Test {
protected:
    void SetUp() override {
        StubManager::sent.clear();
        StubManager::watchdogCallers.clear();
        StubManager::result = 0;
        StubManager::apMac = "00-17-0d-00-00-38-0a-01";
        StubManager::lastFrame = nullptr;
        SetHartTxManagerLink(&kStubLink);
        AllocHartTxFrameBuffer();
    }
    void TearDown() override {
        FreeHartTxFrameBuffer();
        SetHartTxManagerLink(nullptr);
    }

    int Send(int32_t command, const Bytes& request, uint32_t raw = 0, uint32_t reliable = 1, int priority = 2) {
        area_ = RequestArea(request);
        callbackId_ = 0;
        const HartTxRequest item{command, kDeviceMac, area_, raw, reliable};
        return SendHartTxRequest(priority, &callbackId_, item);
    }

    bool FrameBufferIsZero() const {
        return StubManager::lastFrame != nullptr &&
               std::all_of(StubManager::lastFrame, StubManager::lastFrame + kHartTxFrameSize,
                           [](uint8_t b) { return b == 0; });
    }

    static constexpr const char* kDeviceMac = "00-1b-1e-f9-81-00-00-02";
    std::array<uint8_t, kHartTxRequestDataSize> area_{};
    uint32_t callbackId_ = 0;
};

TEST_F(HartTxSend, DeviceRequestGoesToItsMac) {
    EXPECT_EQ(Send(1152, Hex("01 02 03"), 0, 0, 3), HART_TX_SENT);
    ASSERT_EQ(StubManager::sent.size(), 1u);
    const SentRequest& s = StubManager::sent[0];
    EXPECT_EQ(s.mac, kDeviceMac);
    EXPECT_EQ(ToHex(s.frame.data(), s.frame.size()), "00 00 04 80 03 01 02 03");
    EXPECT_EQ(s.priority, 3);
    EXPECT_EQ(s.sendFlag, 0u);
    EXPECT_EQ(s.clientId, 10);
    EXPECT_EQ(callbackId_, 4711u);
    EXPECT_TRUE(FrameBufferIsZero());
    EXPECT_TRUE(StubManager::watchdogCallers.empty());
}

TEST_F(HartTxSend, NetworkTagGoesToTheAccessPoint) {
    EXPECT_EQ(Send(776, {}), HART_TX_SENT);
    ASSERT_EQ(StubManager::sent.size(), 1u);
    EXPECT_EQ(StubManager::sent[0].mac, "00-17-0d-00-00-38-0a-01");
}

TEST_F(HartTxSend, NoAccessPointMacYet) {
    StubManager::apMac = "";
    EXPECT_EQ(Send(776, {}), HART_TX_REFUSED);
    EXPECT_TRUE(StubManager::sent.empty());
    EXPECT_TRUE(StubManager::watchdogCallers.empty());
}

TEST_F(HartTxSend, ManagerFailureRaisesTheWatchdog) {
    StubManager::result = -1;
    EXPECT_EQ(Send(3, {}), HART_TX_FAILED);
    ASSERT_EQ(StubManager::watchdogCallers.size(), 1u);
    EXPECT_EQ(StubManager::watchdogCallers[0], "fnHartTxMessageWireless");
    EXPECT_TRUE(FrameBufferIsZero());
}

TEST_F(HartTxSend, RawRequestPassesTheManagerResultOn) {
    StubManager::result = -1;
    EXPECT_EQ(Send(3, Hex("01 07"), 1), -1);
    ASSERT_EQ(StubManager::sent.size(), 1u);
    EXPECT_EQ(ToHex(StubManager::sent[0].frame.data(), StubManager::sent[0].frame.size()), "00 00 00 03 01 07");
    EXPECT_TRUE(StubManager::watchdogCallers.empty());
    EXPECT_TRUE(FrameBufferIsZero());

    StubManager::result = 0;
    EXPECT_EQ(Send(2000, Hex("00")), HART_TX_SENT);
    EXPECT_EQ(StubManager::sent.size(), 2u);
}

TEST_F(HartTxSend, BadCountIsNotSent) {
    EXPECT_EQ(Send(9, Hex("00 01 02 03 04 05 06 07 09")), HART_TX_REFUSED);
    EXPECT_TRUE(StubManager::sent.empty());
    EXPECT_TRUE(StubManager::watchdogCallers.empty());
}

TEST_F(HartTxSend, NoCommandIsNotSent) {
    for (int32_t command : {-1, 65536, 70000}) {
        EXPECT_EQ(Send(command, Hex("00")), HART_TX_REFUSED) << command;
    }
    EXPECT_TRUE(StubManager::sent.empty());
}

TEST_F(HartTxSend, WithoutFrameBuffer) {
    FreeHartTxFrameBuffer();
    EXPECT_EQ(Send(0, {}), HART_TX_FAILED);
    EXPECT_EQ(Send(2000, Hex("00")), HART_TX_FAILED);
    EXPECT_TRUE(StubManager::sent.empty());
    EXPECT_TRUE(StubManager::watchdogCallers.empty());
}

// The WiHart Tx thread's form: a queue item with its WiHartRequest buffer.
TEST_F(HartTxSend, QueueItemWithPoolBuffer) {
    ASSERT_EQ(PoolMgrCreateWiHartRequestPool(2), 0);
    void* data = PoolMgrReserveWiHartRequestItem();
    ASSERT_NE(data, nullptr);
    const Bytes request = Hex("01 02 05 82 11 22 33 44 55 1f 05 04 80 aa bb cc");
    std::copy(request.begin(), request.end(), static_cast<uint8_t*>(data));
    QueueItem item;
    QueueItemInit(&item, QUEUE_CLIENT_PERIODIC, 0, 7, QUEUE_STATUS_UNKNOWN, nullptr, data, 77, kDeviceMac);
    item.reliable = 0;
    uint32_t callbackId = 0;
    EXPECT_EQ(fnHartTxMessageWireless(1, &callbackId, &item), HART_TX_SENT);

    // Without request data a command that takes none still goes out.
    QueueItem bare;
    QueueItemInit(&bare, QUEUE_CLIENT_PERIODIC, 0, 7, QUEUE_STATUS_UNKNOWN, nullptr, nullptr, 0, kDeviceMac);
    EXPECT_EQ(fnHartTxMessageWireless(3, &callbackId, &bare), HART_TX_SENT);
    bare.hartCmd = 6;
    EXPECT_EQ(fnHartTxMessageWireless(3, &callbackId, &bare), HART_TX_REFUSED);

    ASSERT_EQ(StubManager::sent.size(), 2u);
    const SentRequest& s = StubManager::sent[0];
    EXPECT_EQ(ToHex(s.frame.data(), s.frame.size()), "00 00 00 4d 10 01 02 05 82 11 22 33 44 55 1f 05 04 80 aa bb cc");
    EXPECT_EQ(s.priority, 1);
    EXPECT_EQ(s.sendFlag, 0u);
    EXPECT_EQ(callbackId, 4711u);
    EXPECT_EQ(ToHex(StubManager::sent[1].frame.data(), StubManager::sent[1].frame.size()), "00 00 00 00 00");
    PoolMgrFreeWiHartRequestItem(&data);
    PoolMgrDestroyWiHartRequestPool();
}

// The program log inside the test's sandbox.
std::string ReadProgramLog() {
    std::ifstream in("/usr/tolqlog/logtolq.0");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// log4c keeps its appender settings after log4c_fini; that is the
// library's, not a leak of ours.
int InitLoggerForTest() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan::ScopedDisabler libraryAllocations;
#endif
    return fnInitLogger();
}

TEST_F(HartTxSend, LogLinesNameTheCommand) {
    ASSERT_EQ(InitLoggerForTest(), 0);
    EXPECT_EQ(Send(3, Hex("01 07"), 1), HART_TX_SENT);
    EXPECT_EQ(Send(77, Hex("01 02 05 82 11 22 33 44 55 09 ee 00 01 02 03 04 05 06 07 09")), HART_TX_REFUSED);
    EXPECT_EQ(Send(768, Hex("00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff")), HART_TX_SENT);
    fnCloseLogger();
    const std::string log = ReadProgramLog();
    EXPECT_NE(log.find("Cmd 3 being forwarded to MAC 00-1b-1e-f9-81-00-00-02 as Unknown"), std::string::npos) << log;
    // A wrapper is logged by the command it carries.
    EXPECT_NE(log.find("WHART: Command 9 : Incorrect Byte Count Detected"), std::string::npos) << log;
    EXPECT_EQ(log.find("99 aa bb"), std::string::npos) << "no frame bytes in the log";
}

}  // namespace
