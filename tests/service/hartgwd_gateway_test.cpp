// A HART-IP host against the real daemon in the sandbox and the stand-in
// network manager. In one session it reads the gateway's identity, message,
// tags, device list and neighbour statistics, writes the long tag and the
// message, follows the configuration change counter and sets the clock.
// Byte positions are those of the HART command definitions; expected values
// come from the sandbox configuration, the build's gateway identity and the
// stand-in's devices.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hartcmd/gateway_record.h"
#include "tests/support/daemon.h"
#include "tests/support/files.h"
#include "tests/tools/nmsim/nmsim_process.h"
#include "tools/hipclient/hipclient.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::WaitFor;
using testsupport::XmllintString;
using testsupport::XmllintWellFormed;
using Bytes = std::vector<uint8_t>;

constexpr const char* kConfig = "/var/www/XML/currentConfiguration.xml";
constexpr const char* kCounterFile = "/usr/tolqlog/CONFIG_CHANGE_COUNTER";
constexpr const char* kCmdDataFile = "/var/www/SystemData/GATEWAY_CMD_DATA";
constexpr const char* kLongTagPath = "/GATEWAYCONFIGURATION/GENERALCONF/LONGTAG";
constexpr const char* kMessagePath = "/GATEWAYCONFIGURATION/GENERALCONF/MESSAGE";
constexpr uint16_t kHartIpTcpPort = 5094;  // a TCP port of the sandbox configuration

// Device status bit: the configuration changed since a host last reset it.
constexpr uint8_t kConfigChanged = 0x40;
// Command 48, standardized status 2: the sub-device (here: device) list changed.
constexpr size_t kCmd48StandardizedStatus2 = 11;
constexpr uint8_t kSubDeviceListChanged = 0x01;

// The stand-in's only field device (mote 2): its identity (see tools/nmsim).
constexpr uint16_t kDeviceExpandedType = 0x3A10;
constexpr uint32_t kDeviceId = 0x100002;
constexpr uint16_t kDeviceManufacturer = 0x00F9;
constexpr const char* kDeviceLongTag = "NMSIM-PT-002";

uint16_t Be16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) << 8 | b.at(at + 1)); }
uint32_t Be24(const Bytes& b, size_t at) { return static_cast<uint32_t>(b.at(at)) << 16 | Be16(b, at + 1); }
uint32_t Be32(const Bytes& b, size_t at) { return static_cast<uint32_t>(Be16(b, at)) << 16 | Be16(b, at + 2); }
Bytes Be16Bytes(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Bytes Slice(const Bytes& b, size_t at, size_t n)
{
    return at + n <= b.size() ? Bytes(b.begin() + at, b.begin() + static_cast<std::ptrdiff_t>(at + n)) : Bytes{};
}
Bytes Join(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes TextBytes(const std::string& text, size_t size, uint8_t pad)
{
    Bytes out(size, pad);
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min(size, text.size())), out.begin());
    return out;
}

// HART packed ASCII: four 6-bit codes (the low six bits of characters 0x20
// to 0x5F) in three bytes.
Bytes Pack(const std::string& text)
{
    Bytes out;
    for (size_t i = 0; i + 3 < text.size(); i += 4) {
        uint32_t group = 0;
        for (size_t k = 0; k < 4; ++k) group = group << 6 | static_cast<uint32_t>(text[i + k] & 0x3F);
        out.push_back(static_cast<uint8_t>(group >> 16));
        out.push_back(static_cast<uint8_t>(group >> 8));
        out.push_back(static_cast<uint8_t>(group));
    }
    return out;
}

std::string Unpack(const Bytes& packed)
{
    std::string out;
    for (size_t i = 0; i + 2 < packed.size(); i += 3) {
        const uint32_t group = static_cast<uint32_t>(packed[i]) << 16 | static_cast<uint32_t>(packed[i + 1]) << 8 |
                               packed[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) {
            const uint8_t code = static_cast<uint8_t>(group >> shift & 0x3F);
            out.push_back(static_cast<char>(code < 0x20 ? code | 0x40 : code));  // bit 6 is the inverse of bit 5
        }
    }
    return out;
}

// HART time of day: 1/32 ms since local midnight.
uint32_t HartTime(int hour, int minute, int second)
{
    return static_cast<uint32_t>((hour * 3600 + minute * 60 + second) * 1000) * 32u;
}

// The 8-byte counter file record, little-endian: changed flag (u32), counter (u16), 0 (u16).
std::string CounterRecord(uint32_t changed, uint16_t counter)
{
    std::string record(8, '\0');
    record[0] = static_cast<char>(changed);
    record[4] = static_cast<char>(counter & 0xFF);
    record[5] = static_cast<char>(counter >> 8);
    return record;
}

// The date and hwclock calls the stand-ins recorded after offset bytes of
// the sandbox's command log.
std::vector<std::string> ClockCallsSince(size_t offset)
{
    const std::string log = ReadFile(getenv("HARTGW_SANDBOX_LOG"));
    std::istringstream lines(offset < log.size() ? log.substr(offset) : std::string());
    std::vector<std::string> calls;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("date ", 0) == 0 || line.rfind("hwclock ", 0) == 0) calls.push_back(line);
    }
    return calls;
}
size_t CommandLogSize() { return ReadFile(getenv("HARTGW_SANDBOX_LOG")).size(); }

// Today's local date as HART has it: day, month, year - 1900.
Bytes HartDate(time_t t)
{
    tm local{};
    localtime_r(&t, &local);
    return {static_cast<uint8_t>(local.tm_mday), static_cast<uint8_t>(local.tm_mon + 1),
            static_cast<uint8_t>(local.tm_year)};
}

// One reply PDU at the gateway level.
struct Answer {
    bool replied = false;  // a response PDU for the command, check byte right
    uint8_t code = 0xFF;
    uint8_t status = 0;
    Bytes data;  // after the extended command number, if any
};

class GatewayHost {
public:
    bool Connect()
    {
        hipclient::Message reply{};
        uint32_t granted = 0;
        return client_.Open(hipclient::Transport::Tcp, "127.0.0.1", kHartIpTcpPort) &&
               client_.Initiate(600000, &reply, &granted) && reply.type == 1 &&
               (reply.status == 0 || reply.status == 8);
    }

    // Command 0 in a short frame to polling address 0: the gateway.
    Answer Poll0()
    {
        uint8_t pdu[5] = {0x02, 0x80, 0, 0, 0};
        pdu[4] = pdu[0] ^ pdu[1] ^ pdu[2] ^ pdu[3];
        return Exchange(pdu, sizeof pdu, 0);
    }

    // A long frame to the gateway's unique address; commands above 255 go as
    // command 31 with the number in the first two data bytes.
    Answer Ask(uint16_t command, const Bytes& data)
    {
        const Bytes payload = command > 255 ? Join(Be16Bytes(command), data) : data;
        uint8_t pdu[300];
        const uint8_t commandByte = command > 255 ? 31 : static_cast<uint8_t>(command);
        const size_t n =
            hipclient::BuildLongFramePdu(pdu, sizeof pdu, address, commandByte, payload.data(), payload.size());
        return Exchange(pdu, n, command);
    }

    uint16_t Counter()
    {
        const Answer a = Ask(0, {});
        return a.code == 0 && a.data.size() == 22 ? Be16(a.data, 14) : 0xFFFF;
    }

    uint8_t address[5] = {};

private:
    Answer Exchange(const uint8_t* pdu, size_t n, uint16_t command)
    {
        Answer a;
        hipclient::Message reply{};
        int tries = 0;
        if (n == 0 || !client_.SendPduWithRetry(pdu, n, 40, 250, &reply, &tries)) return a;
        hipclient::PduReply p{};
        if (reply.type != 1 || !hipclient::ParsePduReply(reply.body, reply.bodyLength, &p) || !p.checkByteOk) return a;
        Bytes data(p.data, p.data + p.dataLength);
        if (p.command == 31 && command > 255) {
            if (data.size() < 2 || Be16(data, 0) != command) return a;
            data.erase(data.begin(), data.begin() + 2);
        } else if (p.command != command) {
            return a;
        }
        a.replied = true;
        a.code = p.responseCode;
        a.status = p.deviceStatus;
        a.data = std::move(data);
        return a;
    }

    hipclient::Client client_;
};

// Identity, message and tags as configured, and the device list before the
// device is operational. *cmd0 receives the command 0 answer.
void ReadIdentity(GatewayHost& host, Bytes* cmd0)
{
    const Answer polled = host.Poll0();
    ASSERT_TRUE(polled.replied);
    ASSERT_EQ(polled.code, 0);
    ASSERT_EQ(polled.data.size(), 22u);
    const Bytes& d = polled.data;
    unsigned mac[6] = {};
    ASSERT_EQ(std::sscanf(XmllintString(kConfig, "/GATEWAYCONFIGURATION/GENERALDEVICEINFO/LANMACADDRESS").c_str(),
                          "%x:%x:%x:%x:%x:%x", &mac[0], &mac[1], &mac[2], &mac[3], &mac[4], &mac[5]),
              6);
    const int hardware =
        std::atoi(XmllintString(kConfig, "/GATEWAYCONFIGURATION/GENERALDEVICEINFO/HARDWAREVERSION").c_str());
    EXPECT_EQ(d[0], 254) << "expansion code";
    EXPECT_EQ(Be16(d, 1), kGatewayIdentity.expandedDeviceType);
    EXPECT_EQ(d[3], 2) << "preambles of a request";
    EXPECT_EQ(d[4], 7) << "HART protocol major revision";
    EXPECT_EQ(d[5], kGatewayIdentity.deviceRevision);
    EXPECT_EQ(d[6], kGatewayIdentity.softwareRevision);
    EXPECT_EQ(d[7], hardware << 3 | 4) << "hardware revision, physical signalling code wireless";
    EXPECT_EQ(d[8], 0x0C) << "flags: protocol bridge, IEEE 802.15.4";
    EXPECT_EQ(Be24(d, 9), mac[3] << 16 | mac[4] << 8 | mac[5]) << "device id: the LAN MAC's last three octets";
    EXPECT_EQ(d[12], 2) << "preambles of a response";
    EXPECT_EQ(d[13], 0) << "device variables";
    EXPECT_EQ(d[16], 0) << "extended device status";
    EXPECT_EQ(Be16(d, 17), kGatewayIdentity.manufacturerId);
    EXPECT_EQ(Be16(d, 19), kGatewayIdentity.privateLabelDistributor);
    EXPECT_EQ(d[21], kGatewayIdentity.deviceProfile);
    // The counter of bytes 14-15 is the one of the counter file, if there is one.
    const std::string file = ReadFile(kCounterFile);
    if (!file.empty()) {
        ASSERT_EQ(file.size(), 8u);
        EXPECT_EQ(static_cast<uint8_t>(file[4]) | static_cast<uint8_t>(file[5]) << 8, Be16(d, 14));
    }

    // The unique address: the expanded device type without its two top bits, then the device id.
    const uint8_t address[5] = {static_cast<uint8_t>(d[1] & 0x3F), d[2], d[9], d[10], d[11]};
    std::copy(address, address + 5, host.address);
    const Answer direct = host.Ask(0, {});
    ASSERT_TRUE(direct.replied);
    EXPECT_EQ(direct.data, polled.data) << "command 0 by unique address";
    *cmd0 = d;

    const std::string longTag = XmllintString(kConfig, kLongTagPath);
    const Answer tag = host.Ask(20, {});
    ASSERT_TRUE(tag.replied);
    EXPECT_EQ(tag.code, 0);
    EXPECT_EQ(tag.data, TextBytes(longTag, 32, 0)) << "command 20: the configured long tag, NUL-padded";

    const std::string message = XmllintString(kConfig, kMessagePath);
    const Answer msg = host.Ask(12, {});
    ASSERT_TRUE(msg.replied);
    EXPECT_EQ(msg.code, 0);
    ASSERT_EQ(msg.data.size(), 24u);
    EXPECT_EQ(Unpack(msg.data), message + std::string(32 - message.size(), ' ')) << "command 12: packed, space-filled";

    const time_t before = time(nullptr);
    const Answer tdd = host.Ask(13, {});
    const time_t after = time(nullptr);
    ASSERT_TRUE(tdd.replied);
    EXPECT_EQ(tdd.code, 0);
    ASSERT_EQ(tdd.data.size(), 21u);
    const Bytes date = Slice(tdd.data, 18, 3);
    EXPECT_TRUE(date == HartDate(before) || date == HartDate(after)) << "command 13: today's date";

    // I/O system capabilities before the device's handshake is done: one
    // card, one channel, 250 sub-devices, the gateway alone, 100 delayed
    // responses, primary master, 3 retries.
    const Answer io = host.Ask(74, {});
    ASSERT_TRUE(io.replied);
    EXPECT_EQ(io.code, 0);
    EXPECT_EQ(io.data, (Bytes{1, 1, 250, 0, 1, 100, 1, 3}));
}

// Long tag (22) and message (17): echoed, stored escaped in the configuration
// file, read back exactly, and counted once per change.
void WriteLongTagAndMessage(GatewayHost& host)
{
    const uint16_t counter = host.Counter();
    ASSERT_NE(counter, 0xFFFF);

    // Latin-1, with every character XML must escape or quote.
    const Bytes tag = TextBytes("R&D <GW> \"A\" 'B' caf\xE9", 32, 0);
    const Answer written = host.Ask(22, tag);
    ASSERT_TRUE(written.replied);
    EXPECT_EQ(written.code, 0);
    EXPECT_EQ(written.data, tag) << "command 22 echoes the tag";
    EXPECT_NE(written.status & kConfigChanged, 0);
    EXPECT_TRUE(XmllintWellFormed(kConfig)) << ReadFile(kConfig);
    EXPECT_EQ(XmllintString(kConfig, kLongTagPath), "R&D <GW> \"A\" 'B' caf\xC3\xA9");
    EXPECT_NE(ReadFile(kConfig).find("R&amp;D &lt;GW"), std::string::npos);
    EXPECT_EQ(host.Ask(20, {}).data, tag) << "command 20 reads the tag back";
    EXPECT_EQ(Slice(host.Ask(84, {0, 0}).data, 12, 32), tag) << "command 84 of the gateway itself";
    EXPECT_EQ(host.Counter(), counter + 1);
    EXPECT_EQ(ReadFile(kCounterFile), CounterRecord(1, static_cast<uint16_t>(counter + 1)));
    EXPECT_EQ(host.Ask(22, tag).code, 0);
    EXPECT_EQ(host.Counter(), counter + 1) << "the same tag again is no change";

    const std::string text = "R&D <GW> \"A\" 'B' = 100% & READY!";
    ASSERT_EQ(text.size(), 32u);
    const Bytes packed = Pack(text);
    const Answer message = host.Ask(17, packed);
    ASSERT_TRUE(message.replied);
    EXPECT_EQ(message.code, 0);
    EXPECT_EQ(message.data, packed) << "command 17 echoes the message";
    EXPECT_TRUE(XmllintWellFormed(kConfig)) << ReadFile(kConfig);
    EXPECT_EQ(XmllintString(kConfig, kMessagePath), text);
    const Answer readBack = host.Ask(12, {});
    EXPECT_EQ(readBack.data, packed) << "command 12: the same 24 bytes";
    EXPECT_EQ(Unpack(readBack.data), text);
    EXPECT_EQ(host.Counter(), counter + 2);
    EXPECT_EQ(ReadFile(kCounterFile), CounterRecord(1, static_cast<uint16_t>(counter + 2)));
    EXPECT_EQ(host.Ask(17, packed).code, 0);
    EXPECT_EQ(host.Counter(), counter + 2) << "the same message again is no change";
}

// Command 38 resets the changed bit only with the right counter.
void ResetConfigurationChanged(GatewayHost& host)
{
    const uint16_t counter = host.Counter();
    const Answer wrong = host.Ask(38, Be16Bytes(static_cast<uint16_t>(counter + 7)));
    ASSERT_TRUE(wrong.replied);
    EXPECT_EQ(wrong.code, 9) << "configuration change counter mismatch";
    EXPECT_NE(wrong.status & kConfigChanged, 0);
    const Answer reset = host.Ask(38, Be16Bytes(counter));
    ASSERT_TRUE(reset.replied);
    EXPECT_EQ(reset.code, 0);
    EXPECT_EQ(reset.data, Be16Bytes(counter));
    const Answer after = host.Ask(0, {});
    EXPECT_EQ(after.status & kConfigChanged, 0);
    EXPECT_EQ(Be16(after.data, 14), counter);
    EXPECT_EQ(ReadFile(kCounterFile), CounterRecord(0, counter));
}

// Command 89 reads and sets the clock, command 18 the date; refused values
// run nothing. The stand-ins record the date and hwclock calls.
void SetClock(GatewayHost& host)
{
    const time_t before = time(nullptr);
    const Answer read = host.Ask(89, Bytes(10, 0));
    const time_t after = time(nullptr);
    ASSERT_TRUE(read.replied);
    EXPECT_EQ(read.code, 0);
    ASSERT_GE(read.data.size(), 8u);
    EXPECT_EQ(read.data[0], 0);
    EXPECT_TRUE(Slice(read.data, 1, 3) == HartDate(before) || Slice(read.data, 1, 3) == HartDate(after));
    tm local{};
    localtime_r(&before, &local);
    const int64_t sinceMidnight = HartTime(local.tm_hour, local.tm_min, local.tm_sec) / 32000;
    EXPECT_LE(std::llabs(static_cast<long long>(Be32(read.data, 4) / 32000) - sinceMidnight), 2) << "time of day";

    uint16_t counter = host.Counter();
    const Bytes tagAndDescriptor = Join(Pack("GW-TAG01"), Pack("SANDBOX & <DESC>"));
    struct Refusal {
        const char* what;
        uint16_t command;
        Bytes data;
        uint8_t code;
    };
    const uint32_t t = HartTime(10, 20, 30);
    const Bytes tenTwentyThirty = {static_cast<uint8_t>(t >> 24), static_cast<uint8_t>(t >> 16),
                                   static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t)};
    const Refusal refusals[] = {
        {"89: 31 April", 89, Join(Join({1, 31, 4, 126}, tenTwentyThirty), {0, 0}), 9},
        {"89: time-set code 2", 89, Join(Join({2, 17, 12, 126}, tenTwentyThirty), {0, 0}), 2},
        {"89: a byte short", 89, Join({1, 17, 12, 126}, Join(tenTwentyThirty, {0})), 5},
        {"18: 29 February 2001", 18, Join(tagAndDescriptor, {29, 2, 101}), 9},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        const size_t logAt = CommandLogSize();
        const Answer a = host.Ask(r.command, r.data);
        ASSERT_TRUE(a.replied);
        EXPECT_EQ(a.code, r.code);
        EXPECT_TRUE(ClockCallsSince(logAt).empty()) << testing::PrintToString(ClockCallsSince(logAt));
        EXPECT_EQ(host.Counter(), counter);
    }

    // 17 December 2026, 10:20:30.
    size_t logAt = CommandLogSize();
    const Bytes set = Join(Join({1, 17, 12, 126}, tenTwentyThirty), {0, 0});
    const Answer done = host.Ask(89, set);
    ASSERT_TRUE(done.replied);
    EXPECT_EQ(done.code, 0);
    EXPECT_EQ(Slice(done.data, 0, 8), Slice(set, 0, 8)) << "command 89 echoes code, date and time";
    EXPECT_EQ(ClockCallsSince(logAt), (std::vector<std::string>{"date -s 2026-12-17 10:20:30", "hwclock -w"}));
    EXPECT_EQ(host.Counter(), ++counter);

    // Command 18: tag, descriptor and 29 February 2000, the date set at the
    // time of day it is.
    logAt = CommandLogSize();
    const Bytes tdd = Join(tagAndDescriptor, {29, 2, 100});
    const Answer stored = host.Ask(18, tdd);
    ASSERT_TRUE(stored.replied);
    EXPECT_EQ(stored.code, 0);
    EXPECT_EQ(stored.data, tdd) << "command 18 echoes its data";
    const std::vector<std::string> calls = ClockCallsSince(logAt);
    ASSERT_EQ(calls.size(), 2u) << testing::PrintToString(calls);
    EXPECT_EQ(calls[0].rfind("date -s 2000-02-29 ", 0), 0u) << calls[0];
    EXPECT_EQ(calls[0].size(), std::string("date -s 2000-02-29 HH:MM:SS").size()) << calls[0];
    EXPECT_EQ(calls[1], "hwclock -w");
    EXPECT_EQ(ReadFile(kCmdDataFile), std::string(tdd.begin(), tdd.end())) << "the 21-byte command data file";
    EXPECT_EQ(host.Counter(), ++counter);
    const time_t now = time(nullptr);
    const Answer back = host.Ask(13, {});
    EXPECT_EQ(Slice(back.data, 0, 18), tagAndDescriptor) << "command 13: the tag and descriptor written";
    EXPECT_TRUE(Slice(back.data, 18, 3) == HartDate(now) || Slice(back.data, 18, 3) == HartDate(time(nullptr)))
        << "command 13 answers today's date";
}

// The device list once the stand-in's device is operational, and its
// neighbour statistics.
void ReadDeviceListAndStatistics(GatewayHost& host, const Bytes& cmd0)
{
    // The device's arrival is flagged in standardized status 2 ...
    ASSERT_TRUE(WaitFor([&] {
        const Answer a = host.Ask(48, {});
        return a.code == 0 && a.data.size() > kCmd48StandardizedStatus2 &&
               (a.data[kCmd48StandardizedStatus2] & kSubDeviceListChanged) != 0;
    }, 60s)) << "device list changed never flagged";
    // ... and the count of devices (the gateway's included) goes to 2; reading it clears the flag.
    Answer io;
    ASSERT_TRUE(WaitFor([&] {
        io = host.Ask(74, {});
        return io.code == 0 && io.data.size() == 8 && Be16(io.data, 3) == 2;
    }, 60s)) << testing::PrintToString(io.data);
    const Answer status = host.Ask(48, {});
    ASSERT_GT(status.data.size(), kCmd48StandardizedStatus2);
    EXPECT_EQ(status.data[kCmd48StandardizedStatus2] & kSubDeviceListChanged, 0);

    // Command 84, index 0: the gateway itself.
    const Answer self = host.Ask(84, {0, 0});
    ASSERT_TRUE(self.replied);
    EXPECT_EQ(self.code, 0);
    ASSERT_EQ(self.data.size(), 48u);
    const Bytes& s = self.data;
    EXPECT_EQ(Slice(s, 0, 4), (Bytes{0, 0, 0, 0})) << "index 0, card 0, channel 0";
    EXPECT_EQ(Slice(s, 4, 2), Slice(cmd0, 17, 2)) << "manufacturer";
    EXPECT_EQ(Slice(s, 6, 2), Slice(cmd0, 1, 2)) << "expanded device type";
    EXPECT_EQ(Slice(s, 8, 3), Slice(cmd0, 9, 3)) << "device id";
    EXPECT_EQ(s[11], cmd0[4]) << "universal command revision";
    EXPECT_EQ(Slice(s, 12, 32), host.Ask(20, {}).data) << "long tag";
    EXPECT_EQ(s[44], cmd0[5]) << "device revision";
    EXPECT_EQ(s[45], cmd0[21]) << "device profile";
    EXPECT_EQ(Slice(s, 46, 2), Slice(cmd0, 19, 2)) << "private label distributor";

    // Index 1: the field device.
    const Answer device = host.Ask(84, {0, 1});
    ASSERT_TRUE(device.replied);
    ASSERT_EQ(device.code, 0);
    ASSERT_EQ(device.data.size(), 48u);
    const Bytes& d = device.data;
    EXPECT_EQ(Slice(d, 0, 4), (Bytes{0, 1, 0, 0})) << "index 1, card 0, channel 0";
    EXPECT_EQ(Be16(d, 4), kDeviceManufacturer);
    EXPECT_EQ(Be16(d, 6), kDeviceExpandedType);
    EXPECT_EQ(Be24(d, 8), kDeviceId);
    EXPECT_EQ(d[11], 7);
    EXPECT_EQ(Slice(d, 12, 32), TextBytes(kDeviceLongTag, 32, ' '));
    EXPECT_EQ(host.Ask(84, {0, 2}).code, 2) << "no third device: invalid selection";

    // Command 833, neighbour statistics: the device is known, and an index
    // beyond its neighbour count is refused whatever its health reports held;
    // an address no device has is an invalid selection.
    const Bytes deviceAddress = {static_cast<uint8_t>(d[6] & 0x3F), d[7], d[8], d[9], d[10]};
    EXPECT_EQ(host.Ask(833, Join(deviceAddress, {1, 1})).code, 65) << "neighbour index beyond the count";
    EXPECT_EQ(host.Ask(833, Join(deviceAddress, {9, 1})).code, 65) << "neighbour index beyond the count";
    const Bytes unknown = {static_cast<uint8_t>(d[6] & 0x3F), d[7], 0x7F, 0x7F, 0x7F, 0, 1};
    EXPECT_EQ(host.Ask(833, unknown).code, 2) << "unknown device";
    EXPECT_EQ(host.Ask(833, Slice(unknown, 0, 6)).code, 5) << "a byte short";

    // Once the stand-in's neighbour health report (command 780) reached the
    // QoS thread, index 0 is its one neighbour: the access point (mote 1),
    // with the counts the stand-in reports (tools/nmsim/sim.cpp).
    Answer health;
    ASSERT_TRUE(WaitFor([&] {
        health = host.Ask(833, Join(deviceAddress, {0, 1}));
        return health.code == 0;
    }, 60s)) << "command 833 answers " << static_cast<int>(health.code);
    ASSERT_EQ(health.data.size(), 23u);
    EXPECT_EQ(Slice(health.data, 0, 7), Join(deviceAddress, {0, 1}));
    EXPECT_EQ(Be16(health.data, 7), 1) << "the neighbour's nickname";
    EXPECT_EQ(static_cast<int8_t>(health.data[9]), -62) << "mean RSL";
    EXPECT_EQ(Slice(health.data, 10, 12), (Bytes{0, 0, 0, 90, 0, 0, 0, 2, 0, 0, 0, 85})) << "sent, failed, received";
    EXPECT_EQ(health.data[22], 1) << "neighbour flags";
}

// Command 148 sets the device's routing: whatever the device had, routing on
// and then off reaches the manager as "off" once for the device's MAC, and
// asking for the routing it already has sends nothing more.
void ChangeRouting(GatewayHost& host, const nmsimtest::NmsimProcess& manager, const Bytes& cmd84)
{
    const Bytes deviceAddress = {static_cast<uint8_t>(cmd84[6] & 0x3F), cmd84[7], cmd84[8], cmd84[9], cmd84[10]};
    const std::string off = "<macAddr>" + testsupport::MoteMac(2) + "</macAddr><enableRouting>false</enableRouting>";
    for (uint8_t routing : {1, 0, 0}) {
        const Answer a = host.Ask(148, Join(deviceAddress, {routing}));
        ASSERT_TRUE(a.replied);
        EXPECT_EQ(a.code, 0);
        EXPECT_EQ(a.data, Join(deviceAddress, {routing}));
    }
    // One line of the call log per call: the method, its arguments and its answer.
    std::string routingLines;
    size_t offCalls = 0;
    std::istringstream log(manager.Log());
    for (std::string line; std::getline(log, line);) {
        if (line.find("\tsetConfig\t") == std::string::npos || line.find("enableRouting") == std::string::npos) continue;
        routingLines += line + "\n";
        if (line.find(off) != std::string::npos) ++offCalls;
    }
    EXPECT_EQ(offCalls, 1u) << routingLines;
}

TEST(HartgwdGateway, HostReadsAndConfiguresTheGatewayOverHartIp)
{
    ASSERT_TRUE(testsupport::InSandbox());
    unsetenv("TZ");  // the service runs with PATH alone: local time is /etc/localtime for both
    tzset();
    nmsimtest::NmsimProcess manager;
    // One field device, no adapter, no burst data.
    ASSERT_TRUE(manager.Start({"--devices", "1", "--sub-devices", "0", "--burst-ms", "0", "--first-join-ms", "3000"},
                              "sandbox-admin-pw"));
    testsupport::Daemon daemon;
    ASSERT_TRUE(daemon.Start());
    // A manager announces its access point with "netMoteLive" when the network
    // forms, which makes the gateway's own record live; the stand-in announces
    // only its field devices, so the test sends the access point's event.
    ASSERT_TRUE(WaitFor([] { return testsupport::ProgramLogHas("LNM init successful, AP Mote MAC is"); }, 60s));
    const std::string apLive = "raw <event>\\n<netMoteLive>\\n<moteId>1</moteId>\\n<macAddr>" +
                               testsupport::MoteMac(1) + "</macAddr>\\n</netMoteLive>\\n</event>\\n";
    ASSERT_EQ(manager.Control(apLive).rfind("OK", 0), 0u);
    GatewayHost host;
    // HART-IP serves once the gateway's own record is operational.
    ASSERT_TRUE(WaitFor([&] { return host.Connect(); }, 60s)) << "no HART-IP session on port " << kHartIpTcpPort;

    Bytes cmd0;
    ASSERT_NO_FATAL_FAILURE(ReadIdentity(host, &cmd0));
    ASSERT_NO_FATAL_FAILURE(WriteLongTagAndMessage(host));
    ASSERT_NO_FATAL_FAILURE(ResetConfigurationChanged(host));
    ASSERT_NO_FATAL_FAILURE(SetClock(host));
    ASSERT_NO_FATAL_FAILURE(ReadDeviceListAndStatistics(host, cmd0));
    const Answer device = host.Ask(84, {0, 1});
    ASSERT_EQ(device.data.size(), 48u);
    ASSERT_NO_FATAL_FAILURE(ChangeRouting(host, manager, device.data));
    EXPECT_EQ(daemon.Stop(), 0);
}

}  // namespace
