// The QoS device table through the database's client callbacks, and the file
// it writes, checked with xmllint and Python's XML parser (independent of
// the libxml2 code that writes it).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include "qos/qos.h"
#include "tests/qos/qos_fixture.h"
#include "tests/support/xml_file_poller.h"

namespace {

using namespace qostest;

// The tests change the QoS table, through the database's join and clear calls or the table's own
// functions, then compare the entries in memory with the XML file that successful changes write.
// Table order is what ties them together: a new device goes to the end, a deletion moves the last
// entry into the hole, and an empty MAC marks a free entry. Edits made straight in memory reach
// the file only with a later write. The memory test stands apart from the fixture, because it must
// measure the process before the table exists.
std::string Lines(const std::vector<std::string>& items)
{
    std::string out;
    for (const std::string& i : items) out += i + "\n";
    return out;
}

TEST_F(QoSTableTest, FileListsTheDevicesInTableOrderAfterADeletion)
{
    for (int n = 1; n <= 5; ++n) ASSERT_GE(Join(n), 0);
    ASSERT_EQ(ClearDeviceFromDatabaseByMacID(Mac(3).c_str()), 0);  // table index 2

    EXPECT_TRUE(testsupport::XmllintWellFormed(kQosFile)) << testsupport::ReadFile(kQosFile);
    // The last entry moved into the hole: 0, 1, 4, 3.
    EXPECT_EQ(XPathList("//Device/MacAddress"),
              (std::vector<std::string>{ColonMac(1), ColonMac(2), ColonMac(5), ColonMac(4)}));
    EXPECT_STREQ(Entry(2).MacAddress, Mac(5).c_str());
    // The slot the moved entry came from must be emptied as well, or device 5 would stand in the
    // table twice.
    EXPECT_EQ(Entry(4).MacAddress[0], '\0');
    int fileIdx = -1;
    // The file index belongs to the device, not to its table position, so the database is asked by
    // MAC and the entry now at position 2 must agree.
    ASSERT_EQ(GetFileIndexByMac(Mac(5).c_str(), &fileIdx), 0);
    EXPECT_EQ(Entry(2).nFileIdx, fileIdx) << "the moved entry keeps its file index";
}

TEST_F(QoSTableTest, DocumentHasTheElementsTheWebInterfaceReads)
{
    ASSERT_GE(Join(7), 0);
    // Each print gives one line of the expected list, and the tag lists compare in order, so a
    // reordered, added or dropped element fails. An element without text has None there, hence the
    // "or ''"; strip() drops the white space a parent element holds before its children.
    const std::string script = R"(
import sys, re, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
print(root.tag)
print([c.tag for c in root])
print(bool(re.fullmatch(r'\d\d:\d\d:\d\d', root.find('LastUpdateTime').text)))
print([c.tag for c in root.find('NetworkStatistics')])
d = root.find('Device')
print([c.tag for c in d])
print(d.find('MacAddress').text)
print([(c.tag, (c.text or '').strip()) for c in d.find('MoteData')])
print(d.find('MoteData/MoteStatistics/AverageLatency').text, len(list(d.find('Paths'))))
)";
    std::ofstream("/tmp/check.py") << script;
    const std::string out = RunProgram({"/usr/bin/python3", "/tmp/check.py", kQosFile});
    EXPECT_EQ(out, Lines({
                       "QoSDevData",
                       "['LastUpdateTime', 'NetworkStatistics', 'Device']",
                       "True",
                       "['NetReliability', 'NetPathStability', 'NetLatency', 'LostUpstreamPackets', 'NumPacketsArrived', "
                       "'GatewayCapacity', 'PacketsTx', 'PacketsTxFails', 'NumMICFailures', 'NumSeqErrors', 'PacketsRx']",
                       "['MacAddress', 'MoteData', 'Paths']",
                       ColonMac(7),
                       "[('NumberOfJoins', '0'), ('NumberOfNeighbors', '0'), ('NumberOfActiveNeighbors', '0'), "
                       "('Bandwidth', '0'), ('HopsToGateway', '0'), ('MoteStatistics', '')]",
                       "0.000 0",
                   }));
    // rfind with position 0 can match only at the very start, so this is a prefix check: nothing
    // may stand before the XML declaration.
    EXPECT_EQ(testsupport::ReadFile(kQosFile).rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
}

TEST_F(QoSTableTest, NumbersAndPathsAsTheFileWritesThem)
{
    ASSERT_EQ(AddNewDeviceToTable(Mac(1).c_str()), 0);
    QoSDataTable& t = *QoSTable();
    // Latencies are held in milliseconds and written in seconds with three decimals: 1234 becomes
    // 1.234, and the device's 1500 becomes 1.500.
    t.sNetStats.nNetLatency = 1234;
    t.sNetStats.fNetReliability = 99.5f;
    // The largest 64-bit and, below, the largest 32-bit unsigned values: written through a signed
    // type, either would come out as -1.
    t.sNetStats.nNumMICFailures = 18446744073709551615ull;
    t.sNetStats.nLostUpstreamPackets = 4294967295u;
    QoSDeviceData& d = Entry(0);
    d.nAllocatedPkPeriod = 18446744073709551615ull;
    d.sMoteStats.nAvgLatency = 1500;
    d.nAllocatedPkPeriod = 1000;
    ASSERT_EQ(AddNewDeviceToTable(Mac(2).c_str()), 0);
    Entry(1).nAllocatedPkPeriod = 4000;
    // The test holds the table lock itself around the capacity update. The result is 1000 / 1000 +
    // 1000 / 4000 = 1.25 packets/s used, (24 - 1.25) / 24 = 94.792 percent left.
    LockQoSDataTable("test");
    UpdateGatewayCapacity();
    UnlockQoSDataTable("test");

    // One path entry as the table holds it: the device under test may be end A or end B, and each
    // direction has its own signal strength.
    struct Row {
        uint32_t id;
        const char* a;
        const char* b;
        uint16_t links;
        uint32_t direction;
        int16_t ab, ba;
    };
    const std::string own = Mac(1);
    const std::string other = Mac(9);
    const Row rows[] = {
        {5, own.c_str(), other.c_str(), 3, QOS_PATH_ALL, -51, -50},
        {6, other.c_str(), own.c_str(), 2, QOS_PATH_UPSTREAM, -51, -52},
        {7, own.c_str(), other.c_str(), 0, QOS_PATH_ALL, 0, 0},      // no links: skipped
        {8, own.c_str(), other.c_str(), 2, QOS_PATH_UNUSED, 0, 0},   // direction 0: skipped
        {9, own.c_str(), other.c_str(), 1, QOS_PATH_DOWNSTREAM, 51, 50},
        {0, own.c_str(), other.c_str(), 1, QOS_PATH_ALL, 0, 0},      // the end of the list
        {11, own.c_str(), other.c_str(), 1, QOS_PATH_ALL, 0, 0},     // past the end
    };
    // The paths go straight into entry 0. The reference taken before the second device was added
    // still names device 1, since an addition goes to the end and moves nothing.
    for (size_t i = 0; i < std::size(rows); ++i) {
        QoSPathData& p = d.sPaths[i];
        p.nPathId = rows[i].id;
        CopyQoSMac(p.MoteAMac, rows[i].a);
        CopyQoSMac(p.MoteBMac, rows[i].b);
        p.nNumLinks = rows[i].links;
        p.ePathDirection = rows[i].direction;
        p.sPathStats.nAtoBrssi = rows[i].ab;
        p.sPathStats.nBtoArssi = rows[i].ba;
        p.sPathStats.fTraffic = 0.25f;
        p.fPathQuality = 91.5f;
    }
    // Filling the structures writes no file, so the write is asked for here, after the last edit.
    ASSERT_EQ(CreateDeviceQoSDataXml(), 0);

    EXPECT_EQ(XPath("//NetLatency"), "1.234");
    EXPECT_EQ(XPath("//NetReliability"), "99.500");
    EXPECT_EQ(XPath("//NumMICFailures"), "18446744073709551615");
    EXPECT_EQ(XPath("//LostUpstreamPackets"), "4294967295");
    EXPECT_EQ(XPath("//GatewayCapacity"), "94.792") << "1000 and 4000 ms periods: 1.25 packets/s of 24";
    EXPECT_EQ(XPath("//Device[1]/MoteData/Bandwidth"), "1000");
    EXPECT_EQ(XPath("//Device[1]//AverageLatency"), "1.500");
    // Paths 7 and 8 are passed over without ending the list, while the id 0 ends it, so 11 is not
    // reached although its row is valid.
    EXPECT_EQ(XPathList("//Device[1]/Paths/Path/PathId"), (std::vector<std::string>{"5", "6", "9"}));
    // The strength written is that of the signal coming from the neighbour. Path 5 has the device
    // at end A and takes B to A, -50; path 6 has it at end B and takes A to B, -51; path 9 takes B
    // to A again, and its positive 50 keeps its sign.
    EXPECT_EQ(XPathList("//Device[1]//RSSI"), (std::vector<std::string>{"-50", "-51", "50"}));
    EXPECT_EQ(XPath("//Device[1]/Paths/Path[2]/NeighborMac"), ColonMac(9)) << "end A is the device itself";
    EXPECT_EQ(XPath("//Device[1]/Paths/Path[1]/NeighborMac"), ColonMac(9));
    EXPECT_EQ(XPath("//Device[1]/Paths/Path[1]/PathQuality"), "91.500");
    EXPECT_EQ(XPath("//Device[1]/Paths/Path[1]//Traffic"), "0.250");
    EXPECT_EQ(testsupport::XmllintCount(kQosFile, "//Device[2]/Paths/Path"), 0);
}

TEST_F(QoSTableTest, RefusedChangesLeaveTableAndFile)
{
    ASSERT_EQ(AddNewDeviceToTable(Mac(1).c_str()), 0);
    // The inode stands for "this very file", so the check leans on the writer putting a new file
    // in place instead of writing over the old one.
    const ino_t written = FileInode();
    ASSERT_NE(written, 0u);
    EXPECT_EQ(AddNewDeviceToTable(Mac(1).c_str()), -1) << "duplicate";
    EXPECT_EQ(AddNewDeviceToTable(""), -1);
    EXPECT_EQ(AddNewDeviceToTable(nullptr), -1);
    EXPECT_EQ(DeleteDeviceFromTable(Mac(2).c_str()), -1) << "not in the table";
    EXPECT_EQ(DeleteDeviceFromTable(""), -1);
    EXPECT_EQ(FileInode(), written) << "no refused change rewrites the file";
    EXPECT_EQ(GetLastUsedDeviceIndex(), 0);
    EXPECT_EQ(Entry(1).MacAddress[0], '\0');
    EXPECT_TRUE(ProgramLogHas("Error adding new device to QoS Data Table for MAC = " + Mac(1)));

    // An empty MAC never finds the first free entry.
    uint32_t index = 7;
    LockQoSDataTable("test");
    EXPECT_EQ(GetDeviceIndexByMac("", &index), -1);
    UnlockQoSDataTable("test");
    EXPECT_EQ(UpdateNumPacketsSentForDevice("", 5, 5), -1);
    EXPECT_EQ(Entry(1).nNumPacketsSent, 0u);

    // The last device deleted: nothing to write, the file keeps its last contents.
    ASSERT_EQ(DeleteDeviceFromTable(Mac(1).c_str()), 0);
    EXPECT_EQ(FileInode(), written);
    EXPECT_EQ(CreateDeviceQoSDataXml(), -1);
    // The table is empty by now, yet the file still names the deleted device: readers must not
    // take the file as proof that a device is present.
    EXPECT_EQ(XPath("//Device/MacAddress"), ColonMac(1));
}

TEST_F(QoSTableTest, AFullTableRefusesTheNextAndFillsAHoleFromItsEnd)
{
    for (int n = 1; n <= kQoSMaxDevices; ++n) ASSERT_EQ(AddNewDeviceToTable(Mac(n).c_str()), 0) << n;
    EXPECT_EQ(GetLastUsedDeviceIndex(), kQoSMaxDevices - 1);
    // This MAC is not in the table, so the refusal comes from the missing room and not from the
    // duplicate check.
    EXPECT_EQ(AddNewDeviceToTable(Mac(1000).c_str()), -1);
    // Device n stands at index n - 1, so deleting device 10 leaves the hole at index 9, which the
    // last device then fills.
    ASSERT_EQ(DeleteDeviceFromTable(Mac(10).c_str()), 0);
    EXPECT_STREQ(Entry(9).MacAddress, Mac(kQoSMaxDevices).c_str());
    EXPECT_EQ(Entry(kQoSMaxDevices - 1).MacAddress[0], '\0');
    EXPECT_EQ(GetLastUsedDeviceIndex(), kQoSMaxDevices - 2);
    // One less than the table's capacity, written as a number: a change of kQoSMaxDevices has to
    // be followed here.
    EXPECT_EQ(testsupport::XmllintCount(kQosFile, "//Device"), 248);
}

TEST_F(QoSTableTest, TheDatabasesFullClearEmptiesEveryEntry)
{
    for (int n = 1; n <= 3; ++n) ASSERT_GE(Join(n), 0);
    // This counter lives in the table's header and not in a device entry, so it shows whether the
    // clear touches more than the devices.
    IncrementMICFailuresTotal();
    ClearDeviceDatabase();
    EXPECT_EQ(Entry(0).MacAddress[0], '\0');
    EXPECT_EQ(QoSTable()->sNetStats.nNumMICFailures, 1u) << "the header stays";
}

TEST_F(QoSTableTest, AReaderPollingTheFileNeverSeesItMissingOrHalfWritten)
{
    for (int n = 1; n <= 40; ++n) ASSERT_EQ(AddNewDeviceToTable(Mac(n).c_str()), 0);
    testsupport::XmlFilePoller poller(kQosFile);
    // Rewrites race the reader: a device leaves and comes back, at least 200
    // times and for at least 1.5 s, so the reader is surely polling meanwhile.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    // Both limits must be passed before the loop ends. The devices take turns, i = 0 and i = 40
    // both using device 1, and the table swings between 39 and 40 entries, so it never becomes
    // empty, a state in which no file is written.
    for (int i = 0; i < 200 || std::chrono::steady_clock::now() < until; ++i) {
        ASSERT_EQ(DeleteDeviceFromTable(Mac(1 + i % 40).c_str()), 0);
        ASSERT_EQ(AddNewDeviceToTable(Mac(1 + i % 40).c_str()), 0);
    }
    const testsupport::XmlFilePoller::Counts polled = poller.Stop();
    // Guards the two zero counts below, which would also hold if the poller had hardly read at
    // all.
    EXPECT_GT(polled.reads, 10);
    EXPECT_EQ(polled.bad, 0);
    EXPECT_EQ(polled.vanished, 0);
}

// Resident set in bytes (the second field of statm, in pages).
long ResidentBytes()
{
    // The first field is read only to get to the second. If the file can't be read, both stay 0
    // and so does the result.
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

TEST(QoSTableMemory, AllocatedOnceAndResidentFromTheStart)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators keep freed memory resident";
#endif
    // The parser and the logger start before the first measurement, so that their memory isn't
    // counted as the table's.
    InitXmlParser();
    fnInitLogger();
    const long before = ResidentBytes();
    ASSERT_EQ(AllocQoSDataTable(), 0);
    const long allocated = ResidentBytes();
    for (int n = 1; n <= kQoSMaxDevices; ++n) ASSERT_EQ(AddNewDeviceToTable(Mac(n).c_str()), 0);
    const long full = ResidentBytes();
    std::printf("QoS table: %zu bytes; resident +%ld KiB at allocation, +%ld KiB more with %d devices and %d file writes\n",
                GetQoSDataTableSize(), (allocated - before) / 1024, (full - allocated) / 1024, kQoSMaxDevices,
                kQoSMaxDevices);
    RecordProperty("table_bytes", static_cast<int>(GetQoSDataTableSize()));
    RecordProperty("resident_after_alloc_kib", static_cast<int>((allocated - before) / 1024));
    // Memory that is only reserved doesn't count as resident, so the growth shows that allocation
    // writes to the table's pages. The tenth allowed off leaves room for other changes in the
    // process.
    EXPECT_GE(allocated - before, static_cast<long>(GetQoSDataTableSize()) * 9 / 10) << "every page is touched once";
    // Filling it allocates no further table memory (the file writer's
    // documents come and go).
    EXPECT_LT(full - allocated, 2L * 1024 * 1024);
    // Device 1 still being there proves that the second call neither replaced nor cleared the
    // table. Allocations aren't counted: the single free below releases it.
    EXPECT_EQ(AllocQoSDataTable(), 0) << "a second allocation keeps the first table";
    EXPECT_STREQ(QoSTable()->sDevices[0].MacAddress, Mac(1).c_str());
    FreeQoSDataTable();
    EXPECT_EQ(QoSTable(), nullptr);
}

}  // namespace
