// Health reports decoded into the QoS table and the database's neighbour
// health store. Payloads are written byte by byte here, in the layout of the
// WirelessHART commands, not built by the decoder's own code.
#include <cstring>
#include <string>
#include <vector>

#include "devicedb/stores.h"
#include "qos/qos.h"
#include "tests/qos/qos_fixture.h"

namespace {

using namespace qostest;
using Bytes = std::vector<uint8_t>;

// Feeds health reports to ParseHealthReportXmlResponse as XML with a hex payload, then compares
// the device's table entry and, in the table of cases, its neighbour health record. The payload
// builders, Hex and Report make up the input in that order. A device has to join first, because
// joining creates its table entry. A refused report must leave the counts as they were, and one of
// an already stored time must not be counted twice. The last test skips the XML and calls the
// traffic calculation directly.
std::string Hex(const Bytes& bytes)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// 779: command, byte count, response code, generated, terminated, five bytes.
Bytes DeviceHealth(uint8_t byteCount = 10) { return {0x03, 0x0B, byteCount, 0x00, 0x00, 0x64, 0x00, 0x28, 1, 2, 3, 4, 5}; }

// 780 with k entries: nickname i + 2, flags 1, RSL -60, tx 10 i, failed i, rx 20 i (i from 1).
Bytes NeighborHealth(int k, int declared = -1, int byteCount = -1)
{
    // A negative declared or byteCount means the true value. Four bytes follow the byte count
    // before the entries and an entry has ten, so one entry makes 14 and two make 24. The last
    // header byte keeps the real k even when declared differs.
    Bytes out = {0x03, 0x0C, static_cast<uint8_t>(byteCount >= 0 ? byteCount : 4 + 10 * k), 0x00, 0x00,
                 static_cast<uint8_t>(declared >= 0 ? declared : k), static_cast<uint8_t>(k)};
    for (int i = 1; i <= k; ++i) {
        const uint16_t tx = static_cast<uint16_t>(10 * i);
        const uint16_t rx = static_cast<uint16_t>(20 * i);
        // The counts go high byte first, and 0xC4 read as a signed byte is 196 - 256 = -60.
        const Bytes entry = {0x00, static_cast<uint8_t>(i + 2), 0x01, 0xC4, static_cast<uint8_t>(tx >> 8), static_cast<uint8_t>(tx),
                             0x00, static_cast<uint8_t>(i), static_cast<uint8_t>(rx >> 8), static_cast<uint8_t>(rx)};
        out.insert(out.end(), entry.begin(), entry.end());
    }
    return out;
}

std::string Report(const std::string& mac, const std::string& payload, const char* time = "1000")
{
    std::string text = "<stdMoteReport>\n<macAddr>" + mac + "</macAddr>\n";
    if (time != nullptr) text += std::string("<time>") + time + "</time>\n";
    return text + "<payload>" + payload + "</payload>\n</stdMoteReport>";
}

// sent, failed and received are the totals expected in the table, dbCount the entries expected in
// the store. They can cover different entries: of twelve, all are summed but ten are stored.
struct Case {
    const char* name;
    std::string payload;
    int result;
    bool report;          // the 779 report is stored
    uint64_t sent, failed, received;
    int dbCount;          // -1: the store is not written
};

// GoogleTest finds this through the argument's namespace and prints the name in place of the raw
// bytes of the case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Matches the counts of NeighborHealth: for 12 entries 1 to 12 add up to 78, so 780 sent, 78
// failed and 1560 received.
uint64_t Sum(int k, int factor)
{
    uint64_t s = 0;
    for (int i = 1; i <= k; ++i) s += static_cast<uint64_t>(factor * i);
    return s;
}

class HealthPayload : public QoSTableTest, public ::testing::WithParamInterface<Case> {};

TEST_P(HealthPayload, TableEntryAndNeighbourStore)
{
    const Case& c = GetParam();
    // Join(n) gives mote id n + 1, so the reporting device is 2 and the twelve joined after it are
    // 3 to 14, the nicknames that NeighborHealth(12) writes.
    const int fileIdx = Join(1);
    ASSERT_GE(fileIdx, 0);
    // The neighbours of the entries are known to the database by mote id.
    for (int i = 1; i <= 12; ++i) ASSERT_GE(Join(i + 1), 0);

    EXPECT_EQ(ParseHealthReportXmlResponse(Report(Mac(1), c.payload).c_str()), c.result);

    // Read after refused reports too: the counts must then still be 0, which shows that no entry
    // was added before the error was found.
    QoSDeviceData entry{};
    ASSERT_EQ(GetDeviceQoSDataFromTableByMac(Mac(1).c_str(), &entry), 0);
    if (c.report) {
        EXPECT_EQ(entry.sHealthReport.nPacketsGenerated, 100);
        EXPECT_EQ(entry.sHealthReport.nPacketsTerminated, 40);
        EXPECT_EQ(Bytes(entry.sHealthReport.u8Counters, entry.sHealthReport.u8Counters + 5), (Bytes{1, 2, 3, 4, 5}));
    } else {
        EXPECT_EQ(entry.sHealthReport.nPacketsGenerated, 0);
    }
    EXPECT_EQ(entry.nNumPacketsSent, c.sent);
    EXPECT_EQ(entry.nNumPacketsSentFailed, c.failed);
    EXPECT_EQ(entry.nNumPacketsReceived, c.received);
    // The report's time is taken over only with a neighbour report that was stored; a device
    // health report leaves it at 0.
    EXPECT_EQ(entry.nLastNeighborReportTime, c.dbCount >= 0 ? 1000u : 0u);
    NeighborHealthRecord stored{};
    ASSERT_EQ(ReadDeviceRecordByType(fileIdx, DB_RECORD_NEIGHBOR_HEALTH, kHartCmdIdxNone, &stored), 0);
    EXPECT_EQ(stored.neighborCount, c.dbCount >= 0 ? c.dbCount : 0);
    if (c.dbCount > 0) {
        // Entry 1 as the store keeps it: nickname, RSL, then 32-bit counts.
        EXPECT_EQ(stored.entries[0][7], 0x00);
        EXPECT_EQ(stored.entries[0][8], 0x03);
        EXPECT_EQ(static_cast<int8_t>(stored.entries[0][9]), -60);
        // The 16-bit count of the payload is widened to 32 bits in bytes 10 to 13, high byte
        // first, so the 10 sent packets show in the last of them.
        EXPECT_EQ(stored.entries[0][13], 10);
    }
}

// G is the first letter past the hex digits. The row that uses it puts it at 14 + 20 + 5 = 39:
// past seven header bytes and entry one, in the third byte of entry two. The whole report is
// refused, so entry one must not be counted either.
std::string WithBadDigit(std::string payload, size_t at)
{
    payload[at] = 'G';
    return payload;
}

// A device health report is 13 bytes, so 26 characters with a byte count of 10; 24 characters or a
// count of 9 are refused. One neighbour entry needs a byte count of 14, so 15 fails, and so does
// declaring three entries while holding one. Command 787 (0x0313) is accepted without changing
// these values, while 800 (0x0320) is refused.
INSTANTIATE_TEST_SUITE_P(
    Payloads, HealthPayload,
    ::testing::Values(
        Case{"DeviceHealth26", Hex(DeviceHealth()), 0, true, 0, 0, 0, -1},
        Case{"DeviceHealth24", Hex(DeviceHealth()).substr(0, 24), -1, false, 0, 0, 0, -1},
        Case{"DeviceHealthByteCount9", Hex(DeviceHealth(9)), -1, false, 0, 0, 0, -1},
        Case{"NeighborOne", Hex(NeighborHealth(1)), 0, false, 10, 1, 20, 1},
        Case{"NeighborByteCount15", Hex(NeighborHealth(1, -1, 0x0F)), -1, false, 0, 0, 0, -1},
        Case{"NeighborTwelveSumsAllStoresTen", Hex(NeighborHealth(12)), 0, false, Sum(12, 10), Sum(12, 1), Sum(12, 20), 10},
        Case{"NeighborDeclaresMoreThanItHolds", Hex(NeighborHealth(1, 3)), -1, false, 0, 0, 0, -1},
        Case{"NeighborBadDigitInEntryTwo", WithBadDigit(Hex(NeighborHealth(2)), 14 + 20 + 5), -1, false, 0, 0, 0, -1},
        Case{"NeighborOddLength", Hex(NeighborHealth(1)) + "0", -1, false, 0, 0, 0, -1},
        Case{"SignalLevels787", Hex({0x03, 0x13, 0x02, 0x00, 0x00}), 0, false, 0, 0, 0, -1},
        Case{"Command800", Hex({0x03, 0x20, 0x02, 0x00, 0x00}), -1, false, 0, 0, 0, -1},
        Case{"SixCharacters", "030B0A", -1, false, 0, 0, 0, -1},
        Case{"NotHexAtAll", "zzzzzzzz", -1, false, 0, 0, 0, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// A skipped report returns 0 like a counted one, so only the total tells them apart. At time 5001
// the same counts are added again: 10 + 10 = 20.
TEST_F(QoSTableTest, ANeighbourReportOfTheSameTimeIsSkipped)
{
    ASSERT_GE(Join(1), 0);
    ASSERT_GE(Join(2), 0);
    const std::string payload = Hex(NeighborHealth(1));
    ASSERT_EQ(ParseHealthReportXmlResponse(Report(Mac(1), payload, "5000").c_str()), 0);
    EXPECT_EQ(ParseHealthReportXmlResponse(Report(Mac(1), payload, "5000").c_str()), 0);
    QoSDeviceData entry{};
    ASSERT_EQ(GetDeviceQoSDataFromTableByMac(Mac(1).c_str(), &entry), 0);
    EXPECT_EQ(entry.nNumPacketsSent, 10u) << "counted once";
    ASSERT_EQ(ParseHealthReportXmlResponse(Report(Mac(1), payload, "5001").c_str()), 0);
    ASSERT_EQ(GetDeviceQoSDataFromTableByMac(Mac(1).c_str(), &entry), 0);
    EXPECT_EQ(entry.nNumPacketsSent, 20u);

    // Without a time the report counts as time 0: the first report ever of a
    // device whose stored time is still 0 is skipped the same way.
    ASSERT_GE(Join(3), 0);
    EXPECT_EQ(ParseHealthReportXmlResponse(Report(Mac(3), payload, nullptr).c_str()), 0);
    ASSERT_EQ(GetDeviceQoSDataFromTableByMac(Mac(3).c_str(), &entry), 0);
    EXPECT_EQ(entry.nNumPacketsSent, 0u);
}

TEST_F(QoSTableTest, ReportsOfNoKnownDeviceChangeNothing)
{
    ASSERT_GE(Join(1), 0);
    const std::string neighbors = Hex(NeighborHealth(1));
    EXPECT_EQ(ParseHealthReportXmlResponse(Report(Mac(9), Hex(DeviceHealth())).c_str()), -1);
    EXPECT_EQ(ParseHealthReportXmlResponse(Report(Mac(9), neighbors).c_str()), -1);
    // An empty MAC must not land in the first free entry, where the next
    // device added would inherit it.
    EXPECT_EQ(ParseHealthReportXmlResponse(Report("", neighbors).c_str()), -1);
    EXPECT_EQ(ParseHealthReportXmlResponse(Report("", Hex(DeviceHealth())).c_str()), -1);
    // This device joins after the refused reports, so anything they left in a free entry would
    // show up here.
    ASSERT_GE(Join(2), 0);
    QoSDeviceData entry{};
    ASSERT_EQ(GetDeviceQoSDataFromTableByMac(Mac(2).c_str(), &entry), 0);
    EXPECT_EQ(entry.nNumPacketsSent, 0u);
    EXPECT_EQ(entry.sHealthReport.nPacketsGenerated, 0);

    // The input is in turn null, cut off, without a MAC and without a payload. The last one names
    // a joined device, so the missing payload is what gets it refused.
    EXPECT_EQ(ParseHealthReportXmlResponse(nullptr), -1);
    EXPECT_EQ(ParseHealthReportXmlResponse("<stdMoteReport><macAddr>"), -1);
    EXPECT_EQ(ParseHealthReportXmlResponse("<stdMoteReport><time>1</time><payload>00</payload></stdMoteReport>"), -1);
    EXPECT_EQ(ParseHealthReportXmlResponse(("<stdMoteReport><macAddr>" + Mac(1) + "</macAddr></stdMoteReport>").c_str()), -1);
    // A MAC longer than the field is cut to it, never copied past it.
    EXPECT_EQ(ParseHealthReportXmlResponse(Report(std::string(300, 'A'), neighbors).c_str()), -1);
}

TEST_F(QoSTableTest, TrafficOfThePathToTheReportedNeighbour)
{
    ASSERT_GE(Join(1), 0);
    ASSERT_GE(Join(2), 0);  // mote id 3: the nickname of entry 1
    QoSDataTable& t = *QoSTable();
    QoSDeviceData& d = t.sDevices[0];
    d.fLinksPerSec = 2.0f;
    // This path starts at another device, so it must be passed over although it comes first and
    // its direction is QOS_PATH_ALL.
    CopyQoSMac(d.sPaths[0].MoteAMac, Mac(7).c_str());
    d.sPaths[0].nPathId = 4;
    d.sPaths[0].ePathDirection = QOS_PATH_ALL;
    CopyQoSMac(d.sPaths[1].MoteAMac, Mac(1).c_str());
    CopyQoSMac(d.sPaths[1].MoteBMac, Mac(2).c_str());
    d.sPaths[1].nPathId = 6;
    d.sPaths[1].ePathDirection = QOS_PATH_UPSTREAM;
    // Nickname 3 leads to Mac(2) by the mote id, and the pair Mac(1) and Mac(2) picks the second
    // path. Sent and failed packets add up to 900, and 900 / 900 / 2 gives 0.5; the 5 received
    // stay out of it.
    const DecodedNeighborHealth entry{.nickname = 3, .flags = 0, .meanRsl = -60, .transmitted = 880, .failedTransmits = 20, .received = 5};
    EXPECT_EQ(UpdateDevicePathTraffic(Mac(1).c_str(), &entry), 0);
    EXPECT_FLOAT_EQ(d.sPaths[1].sPathStats.fTraffic, 0.5f) << "(880 + 20) / 900 / 2 links per second";
    EXPECT_FLOAT_EQ(d.sPaths[0].sPathStats.fTraffic, 0.0f);
    // The links per second are the divisor, so 0 has to end in -1 and not in a division.
    d.fLinksPerSec = 0.0f;
    EXPECT_EQ(UpdateDevicePathTraffic(Mac(1).c_str(), &entry), -1) << "no links per second: no traffic";
    const DecodedNeighborHealth unknown{.nickname = 77, .flags = 0, .meanRsl = 0, .transmitted = 1, .failedTransmits = 0, .received = 0};
    EXPECT_EQ(UpdateDevicePathTraffic(Mac(1).c_str(), &unknown), -1);
}

}  // namespace
