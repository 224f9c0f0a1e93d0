// Lookups by every key, slave ids, record creation and connection changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include "core/os.h"
#include "dbfixture.h"

using namespace dbtest;

namespace {

class LookupTest : public DatabaseTest {};

// ---- Slave ids ---------------------------------------------------------------

TEST_F(LookupTest, FirstDeviceGetsOneAndAFreedIdIsReused)
{
    // The lowest free slave id is handed out. With 1 and 2 taken, clearing the first device frees
    // 1, and the next device gets 1 and not 3.
    int a = WriteNewDeviceRecordEntry(2, Mac(2).c_str());
    int b = WriteNewDeviceRecordEntry(3, Mac(3).c_str());
    EXPECT_EQ(ReadSlaveIdByIndex(a), 1);
    EXPECT_EQ(ReadSlaveIdByIndex(b), 2);
    EXPECT_EQ(GetTotalDeviceCount(), 2);
    ASSERT_EQ(ClearDeviceFromDatabase(a), 0);
    EXPECT_EQ(GetTotalDeviceCount(), 1);
    int c = WriteNewDeviceRecordEntry(4, Mac(4).c_str());
    EXPECT_EQ(ReadSlaveIdByIndex(c), 1);
}

TEST_F(LookupTest, AccessPointCarries254AndCountsOnce)
{
    // Mote id 1 makes the record an access point. It takes slave id 254 and leaves id 1 free for
    // the first ordinary device.
    int ap = WriteNewDeviceRecordEntry(1, Mac(1).c_str());
    ASSERT_EQ(ap, 0);
    DeviceDefinitionRecord def = Definition(ap);
    EXPECT_EQ(def.eDeviceType, DEVICE_TYPE_ACCESS_POINT);
    EXPECT_EQ(def.nSlaveID, kAccessPointSlaveId);
    EXPECT_EQ(GetTotalDeviceCount(), 1);
    EXPECT_EQ(IsSlaveIdAvailable(1), 1);
    ASSERT_EQ(ClearDeviceFromDatabase(ap), 0);
    EXPECT_EQ(GetTotalDeviceCount(), 0);
    EXPECT_EQ(IsSlaveIdAvailable(0), 0);  // still held for the next access point
}

TEST_F(LookupTest, ExhaustionGivesSlaveIdZeroThenNoRecord)
{
    // Fills records 0 to 248 and uses up slave ids 1 to 249, leaving one record but no id.
    for (int n = 0; n < kMaxSlaveId; ++n) {
        ASSERT_EQ(ReadSlaveIdByIndex(WriteNewDeviceRecordEntry(100 + n, Mac(100 + n).c_str())), n + 1);
    }
    // The last record is still created when the ids have run out, with slave id 0. A caller must
    // not take a valid index as proof of a usable slave id.
    int noId = WriteNewSubDeviceRecordEntry(Mac(100).c_str(), 1, 100);
    ASSERT_EQ(noId, 249);
    EXPECT_EQ(ReadSlaveIdByIndex(noId), 0);
    int next = -1;
    EXPECT_EQ(GetNextAvailableSlaveId(&next), -1);
    EXPECT_EQ(next, -1);
    EXPECT_EQ(WriteNewDeviceRecordEntry(999, Mac(999).c_str()), -1);
    EXPECT_EQ(ReturnNextAvailableFileIndex(), -1);
    // The count follows the reserved ids and not the records: 250 records are in use, but one has
    // no id.
    EXPECT_EQ(GetTotalDeviceCount(), 249);
    // The record without an id frees nothing when cleared; id 0 is never handed out.
    ASSERT_EQ(ClearDeviceFromDatabase(noId), 0);
    EXPECT_EQ(GetTotalDeviceCount(), 249);
    EXPECT_EQ(IsSlaveIdAvailable(0), 0);
    EXPECT_EQ(GetNextAvailableSlaveId(&next), -1);
}

TEST_F(LookupTest, SlaveIdRules)
{
    struct Step {
        const char* what;
        std::function<int()> op;
        int result;
    };
    // The steps share one database and must stay in this order. Ids 5 and 1 make a count of 2,
    // freeing 5 leaves 1, the access point brings it back to 2, and freeing it ends at 1. The
    // access point is reserved as 0 but freed as 254.
    const Step steps[] = {
        {"reserve 5", [] { return ReserveSlaveId(5); }, 0},
        {"reserve 5 again", [] { return ReserveSlaveId(5); }, -1},
        {"reserve 250", [] { return ReserveSlaveId(250); }, -1},
        {"reserve 254", [] { return ReserveSlaveId(254); }, -1},
        {"5 taken", [] { return IsSlaveIdAvailable(5); }, 0},
        {"lowest free", [] { int id = -1; GetNextAvailableSlaveId(&id); return id; }, 1},
        {"reserve available", [] { int id = -1; ReserveAvailableSlaveId(&id); return id; }, 1},
        {"count", [] { return GetTotalDeviceCount(); }, 2},
        {"free 5", [] { return FreeSlaveId(5); }, 0},
        {"free 5 again", [] { return FreeSlaveId(5); }, -1},
        {"free 0", [] { return FreeSlaveId(0); }, -1},
        {"free 254 without access point", [] { return FreeSlaveId(254); }, -1},
        {"reserve access point", [] { return ReserveSlaveId(0); }, 0},
        {"reserve access point twice", [] { return ReserveSlaveId(0); }, -1},
        {"count after", [] { return GetTotalDeviceCount(); }, 2},
        {"free access point", [] { return FreeSlaveId(254); }, 0},
        {"count at end", [] { return GetTotalDeviceCount(); }, 1},
    };
    for (const Step& step : steps) EXPECT_EQ(step.op(), step.result) << step.what;
}

TEST_F(LookupTest, ConcurrentCreatorsGetDistinctRecordsAndIds)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 50;
    // Sized before the threads start, so the outer vector does not move. Each thread appends to
    // its own inner vector and no lock is needed.
    std::vector<std::vector<int>> created(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &created] {
            for (int k = 0; k < kPerThread; ++k) {
                // Gives each thread its own range of 50 numbers, thread 1 starting at 1050, so no
                // two threads create the same mote id or MAC.
                int n = 1000 + t * kPerThread + k;
                created[t].push_back(WriteNewDeviceRecordEntry(n, Mac(n).c_str()));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::vector<int> indices;
    std::vector<int> slaveIds;
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < kPerThread; ++k) {
            int idx = created[t][k];
            ASSERT_GE(idx, 0);
            // Shows that two threads did not fill the same record: the MAC must be the one this
            // thread passed in.
            EXPECT_EQ(Definition(idx).MACaddress, Mac(1000 + t * kPerThread + k));
            indices.push_back(idx);
            slaveIds.push_back(ReadSlaveIdByIndex(idx));
        }
    }
    // std::unique only finds neighbouring duplicates, so the lists are sorted first. It returns
    // the end iterator when nothing was repeated.
    std::sort(indices.begin(), indices.end());
    std::sort(slaveIds.begin(), slaveIds.end());
    EXPECT_EQ(std::unique(indices.begin(), indices.end()), indices.end());
    EXPECT_EQ(std::unique(slaveIds.begin(), slaveIds.end()), slaveIds.end());
    // With 200 distinct ids, a lowest of 1 and a highest of 200 prove that no id was skipped.
    EXPECT_EQ(slaveIds.front(), 1);
    EXPECT_EQ(slaveIds.back(), kThreads * kPerThread);
    EXPECT_EQ(GetTotalDeviceCount(), kThreads * kPerThread);
}

// ---- Lookups by key ----------------------------------------------------------

class KeyLookupTest : public DatabaseTest {
protected:
    // Ends with the access point at 0, a free record at 1, then the device, its sub-device and the
    // other device. Device and sub-device share a MAC and mote id 7 and are connected. The other
    // device stays disconnected.
    void SetUp() override
    {
        DatabaseTest::SetUp();
        ap_ = WriteNewDeviceRecordEntry(1, Mac(1).c_str());
        ASSERT_EQ(ap_, 0);
        int spacer = WriteNewDeviceRecordEntry(99, Mac(99).c_str());
        device_ = AddDevice(2, 7, kDeviceAddress);
        sub_ = WriteNewSubDeviceRecordEntry(Mac(2).c_str(), 1, 7);
        ASSERT_EQ(WriteDeviceDefinitionField(sub_, 22, kSubAddress), 0);
        other_ = AddDevice(3, 8, kOtherAddress);
        ASSERT_EQ(WriteDeviceDefinitionField(ap_, 22, kApAddress), 0);
        // A free record among the devices keeps every lookup honest about skipping free records.
        ASSERT_EQ(ClearDeviceFromDatabase(spacer), 0);
        // The spaces around the tag are deliberate; the tag lookups differ in how they treat them.
        ASSERT_EQ(WriteDeviceDefinitionText(device_, 13, "  PT-101  "), 0);
        ASSERT_EQ(WriteDeviceDefinitionText(other_, 13, "TT-200"), 0);
        ASSERT_EQ(SetDeviceConnectionStatus(device_, 0), 0);
        ASSERT_EQ(SetDeviceConnectionStatus(sub_, 0), 0);
    }
    static constexpr uint8_t kApAddress[5] = {0x01, 0xE1, 0x03, 0x02, 0x01};
    // Addresses here are in stored order. On the wire the first two bytes swap and the last three
    // reverse, so this one becomes 12 34 12 34 56.
    static constexpr uint8_t kDeviceAddress[5] = {0x34, 0x12, 0x56, 0x34, 0x12};
    static constexpr uint8_t kSubAddress[5] = {0x35, 0x12, 0x99, 0x88, 0x77};
    static constexpr uint8_t kOtherAddress[5] = {0x36, 0x12, 0x01, 0x00, 0x00};
    static void Wire(const uint8_t (&stored)[5], uint8_t (&wire)[5]) { ConvertAddressToWireOrder(stored, wire); }
    int ap_ = -1, device_ = -1, sub_ = -1, other_ = -1;
};

TEST_F(KeyLookupTest, EveryKeyFindsItsRecord)
{
    uint8_t deviceWire[5], subWire[5];
    Wire(kDeviceAddress, deviceWire);
    Wire(kSubAddress, subWire);
    uint8_t masterBits[5];
    std::memcpy(masterBits, deviceWire, 5);
    // Sets the two top bits of wire byte 0, making 0x12 into 0xD2. The lookup has to ignore them
    // and still find the device.
    masterBits[0] |= 0xC0;
    const uint8_t zero[5] = {};
    // Without its two top bits this key is all zeros, so it must be refused like a plain zero
    // address. The bits therefore have to be masked before the test for zero.
    const uint8_t zeroWithBits[5] = {0xC0, 0, 0, 0, 0};
    struct Case {
        const char* name;
        std::function<int(int*)> lookup;
        int expected;  // index, or -1
    };
    // Named strings, because the lambdas hold references to them and run later in the loop.
    const std::string mac2 = Mac(2), mac3 = Mac(3);
    // Device and sub-device share a MAC, so the MAC alone must give the device, and the sub-device
    // is reached by adding its index or unique id. Sub index 0 means the device itself.
    const Case cases[] = {
        {"mac", [&](int* out) { return GetFileIndexByMac(mac2.c_str(), out); }, device_},
        {"mac unknown", [&](int* out) { return GetFileIndexByMac(Mac(9).c_str(), out); }, -1},
        {"mac empty", [&](int* out) { return GetFileIndexByMac("", out); }, -1},
        {"mac null", [&](int* out) { return GetFileIndexByMac(nullptr, out); }, -1},
        {"mac and sub index", [&](int* out) { return GetFileIndexByMacAndSubDeviceIndex(mac2.c_str(), 1, out); }, sub_},
        {"mac and unique id", [&](int* out) { return GetFileIndexByMacAndUniqueId(mac2.c_str(), kSubAddress, out); }, sub_},
        {"unique id and mac", [&](int* out) { return GetFileIndexByUniqueIdAndMac(kDeviceAddress, mac2.c_str(), out); }, device_},
        {"mac and zero id", [&](int* out) { return GetFileIndexByMacAndUniqueId(mac2.c_str(), zero, out); }, -1},
        {"connected mote", [&](int* out) { return GetConnectedMoteFileIndexByMac(mac2.c_str(), out); }, device_},
        {"disconnected mote", [&](int* out) { return GetConnectedMoteFileIndexByMac(mac3.c_str(), out); }, -1},
        {"mote id", [&](int* out) { return GetFileIndexByMoteId(8, out); }, other_},
        {"mote id 0", [&](int* out) { return GetFileIndexByMoteId(0, out); }, -1},
        {"address", [&](int* out) { return ReadDeviceIndexByAddressField(deviceWire, out); }, device_},
        {"address with master bits", [&](int* out) { return ReadDeviceIndexByAddressField(masterBits, out); }, device_},
        {"zero address", [&](int* out) { return ReadDeviceIndexByAddressField(zero, out); }, -1},
        {"zero address with bits", [&](int* out) { return ReadDeviceIndexByAddressField(zeroWithBits, out); }, -1},
        {"slave id", [&](int* out) { return GetFileIndexBySlaveId(ReadSlaveIdByIndex(sub_), out); }, sub_},
        {"slave id 0", [&](int* out) { return GetFileIndexBySlaveId(0, out); }, -1},
        {"access point slave id", [&](int* out) { return GetFileIndexBySlaveId(254, out); }, ap_},
        {"sub index 0 of device", [&](int* out) { return GetFileIndexBySubDeviceIndex(deviceWire, 0, out); }, device_},
        {"sub index 1 of device", [&](int* out) { return GetFileIndexBySubDeviceIndex(deviceWire, 1, out); }, sub_},
        {"sub index 2 of device", [&](int* out) { return GetFileIndexBySubDeviceIndex(deviceWire, 2, out); }, -1},
    };
    for (const Case& c : cases) {
        // A value no lookup would return, so the test sees that the output is written in both
        // outcomes: the index on success and -1 on failure.
        int out = 12345;
        int result = c.lookup(&out);
        EXPECT_EQ(result, c.expected >= 0 ? 0 : -1) << c.name;
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

TEST_F(KeyLookupTest, PredicatesAndValueLookups)
{
    uint8_t deviceWire[5], subWire[5], otherWire[5], apWire[5], out[5] = {};
    Wire(kDeviceAddress, deviceWire);
    Wire(kSubAddress, subWire);
    Wire(kOtherAddress, otherWire);
    Wire(kApAddress, apWire);
    const std::string mac2 = Mac(2), mac3 = Mac(3);
    uint8_t subSlave = ReadSlaveIdByIndex(sub_);
    int idx = -1;
    // Returns 1 when found, the opposite convention to GetFileIndexByMac, which returns 0.
    EXPECT_EQ(GetMoteFileIndexByMac(mac2.c_str(), &idx), 1);
    EXPECT_EQ(idx, device_);
    EXPECT_EQ(IsMoteInDatabaseByMac(mac3.c_str()), 1);
    EXPECT_EQ(IsMoteInDatabaseByMac(Mac(1).c_str()), 1);
    EXPECT_EQ(IsMoteInDatabaseByMac(""), 0);
    EXPECT_EQ(IsMoteIdInDatabase(7), 1);
    EXPECT_EQ(IsMoteIdInDatabase(0), 0);
    char mac[kMacTextSize] = {};
    EXPECT_EQ(ReadMacByMoteId(8, mac, sizeof mac), 0);
    EXPECT_EQ(std::string(mac), mac3);
    EXPECT_EQ(ReadMacByMoteId(9, mac, sizeof mac), -1);
    EXPECT_EQ(ReadMacByMoteId(8, nullptr, sizeof mac), -1);
    EXPECT_EQ(ReadSlaveIdByAddress(subWire), subSlave);
    EXPECT_EQ(ReadSlaveIdByAddress(apWire), kAccessPointSlaveId);
    const uint8_t unknown[5] = {1, 2, 3, 4, 5};
    // Slave id 0 stands for not found, which works because 0 is not given to a device as a usable
    // id.
    EXPECT_EQ(ReadSlaveIdByAddress(unknown), 0);
    // The record keeps stored order, but the address comes back in wire order.
    EXPECT_EQ(ReadDeviceAddressByIndex(sub_, out), 0);
    EXPECT_EQ(std::memcmp(out, subWire, 5), 0);
    EXPECT_EQ(IsSlaveIdInDatabase(subSlave), 1);
    EXPECT_EQ(IsSlaveIdInDatabase(0), 0);
    EXPECT_EQ(IsSubDeviceBySlaveId(subSlave), 1);
    EXPECT_EQ(IsSubDeviceBySlaveId(ReadSlaveIdByIndex(device_)), 0);
    EXPECT_EQ(IsDeviceConnectedBySlaveId(subSlave), 1);
    EXPECT_EQ(IsDeviceConnectedBySlaveId(ReadSlaveIdByIndex(other_)), 0);
    EXPECT_EQ(IsDeviceConnectedBySlaveId(0), 0);
    int indices[kDatabaseCapacity];
    // A start value that is no real count. A failed search must leave it alone, so callers cannot
    // rely on it being set to 0.
    int count = -7;
    EXPECT_EQ(GetFileIndicesByMac(mac2.c_str(), indices, kDatabaseCapacity, &count), 0);
    EXPECT_EQ(count, 2);
    // Matches are listed in index order, which here puts the device ahead of its sub-device.
    EXPECT_EQ(indices[0], device_);
    EXPECT_EQ(indices[1], sub_);
    count = -7;
    EXPECT_EQ(GetFileIndicesByMac(Mac(9).c_str(), indices, kDatabaseCapacity, &count), -1);
    EXPECT_EQ(count, -7);
}

TEST_F(KeyLookupTest, LongTagsCompareTrimmed)
{
    char mac[kMacTextSize] = {};
    uint8_t slave = 0;
    struct Case {
        const char* tag;
        int macResult;   // ReadMacByLongTag: both sides trimmed
        int slaveResult; // ReadSlaveIdByLongTag: record trimmed, key as given
    };
    // The key with spaces finds the MAC, which trims both sides, but not the slave id, which takes
    // the key as given. Empty and blank keys are refused by both; otherwise they could match a
    // record whose tag was not set.
    for (const Case& c : {Case{"PT-101", 0, 0}, Case{" PT-101 ", 0, -1}, Case{"TT-200", 0, 0}, Case{"XX", -1, -1},
                          Case{"", -1, -1}, Case{"   ", -1, -1}}) {
        EXPECT_EQ(ReadMacByLongTag(c.tag, mac, sizeof mac), c.macResult) << "[" << c.tag << "]";
        EXPECT_EQ(ReadSlaveIdByLongTag(c.tag, &slave), c.slaveResult) << "[" << c.tag << "]";
    }
    ASSERT_EQ(ReadSlaveIdByLongTag("PT-101", &slave), 0);
    EXPECT_EQ(slave, ReadSlaveIdByIndex(device_));
    ASSERT_EQ(ReadMacByLongTag("TT-200", mac, sizeof mac), 0);
    EXPECT_EQ(std::string(mac), Mac(3));
    char tag[kLongTagTextSize] = {};
    ASSERT_EQ(ReadLongTagByMac(Mac(2).c_str(), tag, sizeof tag), 0);
    // Reading a tag returns it as stored, spaces included. Trimming applies to the comparison
    // only.
    EXPECT_STREQ(tag, "  PT-101  ");
    EXPECT_EQ(ReadLongTagByMac(Mac(2).substr(0, 10).c_str(), tag, sizeof tag), -1);  // exact MAC only
}

TEST_F(KeyLookupTest, ParentAddress)
{
    uint8_t deviceWire[5], subWire[5], apWire[5], out[5] = {};
    Wire(kDeviceAddress, deviceWire);
    Wire(kSubAddress, subWire);
    Wire(kApAddress, apWire);
    // The parent of a sub-device is its adapter, the parent of a device is the access point, and
    // the access point has none.
    ASSERT_EQ(ReadParentAddressByAddress(subWire, out), 0);
    EXPECT_EQ(std::memcmp(out, deviceWire, 5), 0);
    ASSERT_EQ(ReadParentAddressByAddress(deviceWire, out), 0);
    EXPECT_EQ(std::memcmp(out, apWire, 5), 0);
    EXPECT_EQ(ReadParentAddressByAddress(apWire, out), -1);
    // The sub-device keeps its own state, but a disconnected adapter no longer counts as a parent.
    ASSERT_EQ(SetDeviceConnectionStatus(device_, 1), 0);  // adapter gone
    EXPECT_EQ(ReadParentAddressByAddress(subWire, out), -1);
}

TEST_F(KeyLookupTest, GatewayAddressByPollingAddress)
{
    uint8_t apWire[5], out[5] = {};
    Wire(kApAddress, apWire);
    // 0x40 with the low six bits kept is 0, which matches the access point.
    ASSERT_EQ(ReadGatewayAddressByPollingAddress(0x40, out), 0);  // only the low 6 bits count
    EXPECT_EQ(std::memcmp(out, apWire, 5), 0);
    EXPECT_EQ(ReadGatewayAddressByPollingAddress(1, out), -1);
    // Builds a second access point field by field in the free record, with the MAC as text 12 and
    // the device type as field 11.
    int second = ReturnNextAvailableFileIndex();
    ASSERT_EQ(WriteDeviceDefinitionText(second, 12, Mac(50).c_str()), 0);
    ASSERT_EQ(WriteDeviceDefinitionField(second, 11, uint32_t{DEVICE_TYPE_ACCESS_POINT}), 0);
    // The result 2 reports that more than one access point matches. The address in the buffer is
    // still that of the first, so a caller that only tests for a negative result would miss the
    // clash.
    EXPECT_EQ(ReadGatewayAddressByPollingAddress(0, out), 2);
    EXPECT_EQ(std::memcmp(out, apWire, 5), 0);
}

TEST_F(KeyLookupTest, SiblingByPollingAddressNeedsFreshCommand7)
{
    uint8_t deviceWire[5], subWire[5], out[5] = {};
    Wire(kDeviceAddress, deviceWire);
    Wire(kSubAddress, subWire);
    ASSERT_EQ(WriteDeviceDefinitionField(sub_, 23, uint8_t{5}), 0);
    // The polling address is already in the record, but it does not count until command 7 has been
    // answered.
    EXPECT_EQ(ReadSiblingAddressByPollingAddress(5, deviceWire, out), -1);  // command 7 never answered
    HartMessage cmd7{};
    cmd7.ByteCount = 2;
    // Slot 11 is the command 7 response. Storing it supplies the fresh timestamp the lookup asks
    // for.
    ASSERT_EQ(WriteDeviceDataRecord(sub_, 11, cmd7, 1), 0);
    ASSERT_EQ(ReadSiblingAddressByPollingAddress(5, deviceWire, out), 0);
    EXPECT_EQ(std::memcmp(out, subWire, 5), 0);
    EXPECT_EQ(ReadSiblingAddressByPollingAddress(6, deviceWire, out), -1);
    int second = WriteNewSubDeviceRecordEntry(Mac(2).c_str(), 2, 7);
    ASSERT_EQ(WriteDeviceDefinitionField(second, 23, uint8_t{5}), 0);
    ASSERT_EQ(SetDeviceConnectionStatus(second, 0), 0);
    ASSERT_EQ(WriteDeviceDataRecord(second, 11, cmd7, 1), 0);
    // Two siblings now share polling address 5, and 2 reports the clash.
    EXPECT_EQ(ReadSiblingAddressByPollingAddress(5, deviceWire, out), 2);
    // Both answers reach the full stale-data time of 120000 ms, so neither sibling counts any
    // more.
    g_nowMs += 120000;
    EXPECT_EQ(ReadSiblingAddressByPollingAddress(5, deviceWire, out), -1);
    const uint8_t unknown[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(ReadSiblingAddressByPollingAddress(5, unknown, out), -1);
}

TEST_F(LookupTest, AddressMatching)
{
    struct Case {
        const char* name;
        uint8_t a[5];
        uint8_t b[5];
        int storedMatch;
        int wireMatch;
    };
    // Stored byte 1 and wire byte 0 carry the master and burst-mode bits.
    const Case cases[] = {
        {"equal", {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, 1, 1},
        {"top bits of the type byte", {1, 0xC2, 3, 4, 5}, {1, 0x02, 3, 4, 5}, 1, 0},
        {"top bits of the first byte", {0xC1, 2, 3, 4, 5}, {0x01, 2, 3, 4, 5}, 0, 1},
        {"low bits differ", {1, 3, 3, 4, 5}, {1, 2, 3, 4, 5}, 0, 0},
        {"last byte differs", {1, 2, 3, 4, 6}, {1, 2, 3, 4, 5}, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsStoredAddressMatch(c.a, c.b), c.storedMatch) << c.name;
        EXPECT_EQ(IsUniqueAddressMatch(c.a, c.b), c.wireMatch) << c.name;
    }
    const uint8_t key[5] = {1, 2, 3, 4, 5};
    // A null address on either side is no match, not an error.
    EXPECT_EQ(IsStoredAddressMatch(nullptr, key), 0);
    EXPECT_EQ(IsUniqueAddressMatch(key, nullptr), 0);
    uint8_t wire[5], back[5];
    ConvertAddressToWireOrder(key, wire);
    EXPECT_EQ(std::vector<uint8_t>(wire, wire + 5), (std::vector<uint8_t>{2, 1, 5, 4, 3}));
    // The conversion is its own inverse, so one function serves both directions.
    ConvertAddressToWireOrder(wire, back);
    EXPECT_EQ(std::memcmp(back, key, 5), 0);
}

TEST_F(LookupTest, GatewaySubDevicesListDevicesBeforeSubDevices)
{
    // Records 1 and 2 are free spacers so that the sub-device lands at 2 and the device at 3.
    int ap = WriteNewDeviceRecordEntry(1, Mac(1).c_str());
    int spacer1 = WriteNewDeviceRecordEntry(20, Mac(20).c_str());
    int sub = WriteNewSubDeviceRecordEntry(Mac(21).c_str(), 1, 21);
    int device = WriteNewDeviceRecordEntry(21, Mac(21).c_str());
    ASSERT_EQ(ap, 0);
    ASSERT_EQ(spacer1, 1);
    ASSERT_EQ(sub, 2);
    ASSERT_EQ(device, 3);
    for (int idx : {sub, device}) {
        ASSERT_EQ(SetDeviceConnectionStatus(idx, 0), 0);
        // Field 0 is written after the connect because connecting sets it back to 0.
        ASSERT_EQ(WriteDeviceDefinitionField(idx, 0, uint32_t{1}), 0);
    }
    struct Case {
        int n;
        int expected;
    };
    // Numbering starts at 1 and puts devices ahead of sub-devices: 1 gives the device at index 3
    // and 2 the sub-device at index 2, although its index is lower. Numbers outside the list give
    // -1.
    for (const Case& c : {Case{0, -1}, Case{1, 3}, Case{2, 2}, Case{3, -1}, Case{250, -1}}) {
        EXPECT_EQ(GetGatewaySubDeviceFileIdx(c.n), c.expected) << c.n;
    }
    const uint8_t apStored[5] = {0x01, 0xE1, 0x03, 0x02, 0x01};
    ASSERT_EQ(WriteDeviceDefinitionField(ap, 22, apStored), 0);
    uint8_t apWire[5];
    ConvertAddressToWireOrder(apStored, apWire);
    int out = -1;
    // Asking by the access point's address uses the same numbering, with 0 for the access point
    // itself.
    ASSERT_EQ(GetFileIndexBySubDeviceIndex(apWire, 2, &out), 0);
    EXPECT_EQ(out, 2);
    ASSERT_EQ(GetFileIndexBySubDeviceIndex(apWire, 0, &out), 0);
    EXPECT_EQ(out, 0);
}

// ---- Connection state --------------------------------------------------------

TEST_F(LookupTest, ConnectingResetsHandshakeAndRestoresMarkers)
{
    ASSERT_EQ(WriteNewDeviceRecordEntry(1, Mac(1).c_str()), 0);
    int idx = WriteNewDeviceRecordEntry(2, Mac(2).c_str());
    // Fields 0, 1 and 29 get values other than 0 so that the reset to 0 can be seen.
    ASSERT_EQ(WriteDeviceDefinitionField(idx, 0, uint32_t{1}), 0);
    ASSERT_EQ(WriteDeviceDefinitionField(idx, 1, uint32_t{7}), 0);
    ASSERT_EQ(WriteDeviceDefinitionField(idx, 29, uint32_t{2}), 0);
    ASSERT_EQ(WriteDeviceStatusField(idx, 0, 10.0f), 0);
    HartMessage answer{};
    answer.ByteCount = 24;
    answer.uHartResponseData[0] = 0x55;
    ASSERT_EQ(WriteDeviceDataRecord(idx, 7, answer, 1), 0);
    SetRequestPending(idx, 7);
    // Removes a default marker so that its return after connecting is visible.
    ClearCmdTimestamp(idx, 0);

    struct Step {
        uint32_t status;
        uint32_t disconnected;
        bool markers;  // default markers present after the change
        const char* liveLine;
    };
    // Status 0 connects and 1 disconnects. The third step shows that markers dropped by a
    // disconnect come back on the next connect.
    for (const Step& step : {Step{0, 0, true, "1"}, Step{1, 1, false, "0"}, Step{0, 0, true, "1"}}) {
        // Drives the line low before each step, so a 1 afterwards can only come from this change.
        LiveLineOff();
        ASSERT_EQ(SetDeviceConnectionStatus(idx, step.status), 0);
        DeviceDefinitionRecord def = Definition(idx);
        EXPECT_EQ(def.nProcessingState, 0u);
        EXPECT_EQ(def.nHandshakingStep, 0u);
        EXPECT_EQ(def.nPipeStatus, 0u);
        EXPECT_EQ(Status(idx).DisconnectedStatus, step.disconnected);
        EXPECT_EQ(IsRequestPending(idx, 7), 0);
        // The time is cleared, which makes the answer count as never stored, while its length of
        // 24 stays. The length is therefore no sign of valid data.
        EXPECT_EQ(ReadDeviceCmdTimestamp(idx, 7), 0u);
        EXPECT_EQ(ReturnDataSizeByHartCmd(idx, 7), 24u);
        EXPECT_EQ(IsRequestMarkerSet(idx, 0), step.markers ? 1 : 0);
        EXPECT_EQ(IsResponseMarkerSet(idx, 61), step.markers ? 1 : 0);
        EXPECT_EQ(LiveLine(), step.liveLine);
    }
    // A connect also clears the stored command 3 answer and the battery life.
    uint8_t cmd3[24];
    ASSERT_EQ(ReadDeviceCmdData(idx, 7, cmd3, sizeof cmd3), 0);
    EXPECT_EQ(cmd3[0], 0);
    EXPECT_FLOAT_EQ(Status(idx).fBatteryLife, 0.0f);
    // Only 0 and 1 were accepted above; status 2 is refused, and so is index 250, one past the
    // last record.
    EXPECT_EQ(SetDeviceConnectionStatus(idx, 2), -1);
    EXPECT_EQ(SetDeviceConnectionStatus(250, 0), -1);
}

TEST_F(LookupTest, AccessPointConnectDoesNotDriveTheLiveLine)
{
    int ap = WriteNewDeviceRecordEntry(1, Mac(1).c_str());
    ASSERT_EQ(SetDeviceConnectionStatus(ap, 0), 0);
    EXPECT_EQ(IsDeviceConnected(ap), 1);
    // SetUp left the line low. The access point is connected, yet that alone does not report a
    // live device.
    EXPECT_EQ(LiveLine(), "0");
}

TEST_F(LookupTest, MoteAndSubDevicesConnectTogetherOnlyByDisconnect)
{
    int adapter = WriteNewDeviceRecordEntry(2, Mac(2).c_str());
    int sub1 = WriteNewSubDeviceRecordEntry(Mac(2).c_str(), 1, 2);
    int sub2 = WriteNewSubDeviceRecordEntry(Mac(2).c_str(), 2, 2);
    // A connect through this call reaches the adapter alone, while the disconnect below takes both
    // sub-devices with it. Sub-devices have to be connected individually.
    SetMoteAndSubDevicesConnectionStatus(adapter, 0);
    EXPECT_EQ(IsDeviceConnected(adapter), 1);
    EXPECT_EQ(IsDeviceConnected(sub1), 0);
    EXPECT_EQ(IsDeviceConnected(sub2), 0);
    ASSERT_EQ(SetDeviceConnectionStatus(sub1, 0), 0);
    // The time a device went down comes from the real clock and not from the test clock. It is
    // bracketed by readings before and after, so a change of second during the call does no harm.
    uint64_t before = GetRealtimeMs() / 1000;
    SetMoteAndSubDevicesConnectionStatus(adapter, 1);
    uint64_t after = GetRealtimeMs() / 1000;
    for (int idx : {adapter, sub1, sub2}) {
        DeviceStatisticsRecord stats{};
        ASSERT_EQ(ReadDeviceRecordByType(idx, DB_RECORD_STATISTICS, kHartCmdIdxNone, &stats), 0);
        EXPECT_EQ(IsDeviceConnected(idx), 0) << idx;
        // This holds for the second sub-device too, which was never connected: its first
        // disconnect counts as one.
        EXPECT_EQ(stats.NumTimesDeviceDown, 1u) << idx;
        EXPECT_GE(static_cast<uint64_t>(stats.TimeDeviceDown.tv_sec), before);
        EXPECT_LE(static_cast<uint64_t>(stats.TimeDeviceDown.tv_sec), after);
    }
    // Disconnecting an already disconnected device counts nothing more.
    SetMoteAndSubDevicesConnectionStatus(adapter, 1);
    DeviceStatisticsRecord stats{};
    ASSERT_EQ(ReadDeviceRecordByType(sub2, DB_RECORD_STATISTICS, kHartCmdIdxNone, &stats), 0);
    EXPECT_EQ(stats.NumTimesDeviceDown, 1u);
}

TEST_F(LookupTest, ConnectFindsTheAdapterEvenAboveItsSubDevices)
{
    // The sub-device takes the lowest free index, below its adapter's.
    int spacer = WriteNewDeviceRecordEntry(2, Mac(2).c_str());
    int adapter = WriteNewDeviceRecordEntry(3, Mac(3).c_str());
    ASSERT_EQ(ClearDeviceFromDatabase(spacer), 0);
    int sub = WriteNewSubDeviceRecordEntry(Mac(3).c_str(), 1, 3);
    ASSERT_LT(sub, adapter);
    // Called with the sub-device's index, which is the lower of the two. The call has to find the
    // adapter itself and must not take the first record with the same MAC.
    SetMoteAndSubDevicesConnectionStatus(sub, 0);
    EXPECT_EQ(IsDeviceConnected(adapter), 1);
    EXPECT_EQ(IsDeviceConnected(sub), 0);
}

TEST_F(LookupTest, ConnectionByMacAndByMoteId)
{
    ASSERT_EQ(WriteNewDeviceRecordEntry(1, Mac(1).c_str()), 0);
    int adapter = WriteNewDeviceRecordEntry(2, Mac(2).c_str());
    int sub = WriteNewSubDeviceRecordEntry(Mac(2).c_str(), 1, 2);
    int other = WriteNewDeviceRecordEntry(3, Mac(3).c_str());
    // Unlike the call that takes an index, connecting by MAC reaches the sub-device as well.
    ASSERT_EQ(SetDeviceConnectionStatusByMac(Mac(2).c_str(), 0), 0);
    EXPECT_EQ(IsDeviceConnected(adapter), 1);
    EXPECT_EQ(IsDeviceConnected(sub), 1);
    EXPECT_EQ(IsDeviceConnected(other), 0);
    EXPECT_EQ(LiveLine(), "1");
    // Adapter and sub-device are both connected, but the sub-device is left out of the count. The
    // total of 2 below covers the adapter and the other device, connected or not, and leaves out
    // the access point.
    EXPECT_EQ(GetLiveDeviceCount(), 1);
    EXPECT_EQ(GetWiHartDeviceCount(), 2);
    EXPECT_EQ(UpdateDeviceStatusByMoteId(3, 0), 0);
    EXPECT_EQ(IsDeviceConnected(other), 1);
    EXPECT_EQ(UpdateDeviceStatusByMoteId(99, 0), -1);
    EXPECT_EQ(GetLiveDeviceCount(), 2);
    int indices[249];
    int count = 0;
    ASSERT_EQ(GetAllNonSubDeviceFileIndices(indices, 249, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(indices[0], adapter);
    EXPECT_EQ(indices[1], other);
    // The array was not initialised, so this -1 was written by the call behind the last valid
    // index.
    EXPECT_EQ(indices[2], -1);
    char macs[249][kMacTextSize];
    ASSERT_EQ(GetAllNonSubDeviceMacAddresses(macs, 249, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(std::string(macs[1]), Mac(3));
}

TEST_F(LookupTest, HandshakeStepMovesOnlyForward)
{
    struct Case {
        uint32_t operational;
        uint32_t current;
        uint32_t requested;
        uint32_t result;
    };
    // A step behind the current one is ignored, as 7 to 5 stays at 7. Nothing moves once the
    // device is operational. Step 11 is refused as a target because the last step is 10.
    const Case cases[] = {
        {0, 0, 1, 1}, {0, 7, 5, 7}, {0, 7, 7, 7}, {0, 9, 10, 10}, {1, 3, 5, 3}, {0, 3, 11, 3}, {0, 11, 11, 11},
    };
    int idx = WriteNewDeviceRecordEntry(2, Mac(2).c_str());
    for (const Case& c : cases) {
        // Field writes bypass the forward-only rule, which lets each row start from any step.
        ASSERT_EQ(WriteDeviceDefinitionField(idx, 0, c.operational), 0);
        ASSERT_EQ(WriteDeviceDefinitionField(idx, 1, c.current), 0);
        AdvanceHandshakingStep(idx, c.requested);
        EXPECT_EQ(Definition(idx).nHandshakingStep, c.result) << c.current << "->" << c.requested;
    }
    EXPECT_STREQ(GetHandshakingStepName(2), "Sub-device(s) Init");
    // An unknown step gives an empty string and not null, so the name can be printed directly.
    EXPECT_STREQ(GetHandshakingStepName(11), "");
}

TEST_F(LookupTest, FailedWrappedCommandSkipsTheSubDeviceStep)
{
    int adapter = WriteNewDeviceRecordEntry(2, Mac(2).c_str());
    int sub = WriteNewSubDeviceRecordEntry(Mac(2).c_str(), 1, 2);
    uint8_t subSlave = ReadSlaveIdByIndex(sub);
    struct Case {
        uint8_t slave;
        uint32_t step;
        uint16_t command;
        uint8_t code;
        uint32_t stepAfter;
        int codeAfter;
    };
    // At step 3 a failed command 84 moves the sub-device on to step 4, so the handshake does not
    // hang there. Code 35 moves the step too but is not stored. At steps 0 and 10 command 20
    // stores its code and the step stays.
    const Case cases[] = {
        {subSlave, 3, 84, 2, 4, 2},
        {subSlave, 3, 84, 35, 4, 0},
        {subSlave, 0, 20, 5, 0, 5},
        {subSlave, 10, 20, 6, 10, 6},
        {subSlave, 3, 4, 7, 3, 0},  // unsupported command: nothing
        {ReadSlaveIdByIndex(adapter), 3, 84, 9, 3, 0},  // not a sub-device: nothing
    };
    for (const Case& c : cases) {
        int target = c.slave == subSlave ? sub : adapter;
        ASSERT_EQ(WriteDeviceDefinitionField(target, 1, c.step), 0);
        // Both codes start at 0, so a 0 afterwards means that nothing was stored.
        ASSERT_EQ(WriteDeviceCmdResponseCode(target, 84, 0), 0);
        ASSERT_EQ(WriteDeviceCmdResponseCode(target, 20, 0), 0);
        StoreSubDeviceCommandResponseCode(c.slave, c.command, c.code);
        EXPECT_EQ(Definition(target).nHandshakingStep, c.stepAfter) << c.step << " " << c.command << " " << int(c.code);
        if (c.command != 4) {
            EXPECT_EQ(ReadDeviceCmdResponseCode(target, c.command), c.codeAfter);
        }
    }
}

int g_removedFromMapping = -1;
// Stands in for the mapping's removal function. It gets nothing but the file index, so the result
// goes into a global that the test resets first.
int RecordMappingRemoval(uint32_t fileIdx)
{
    g_removedFromMapping = static_cast<int>(fileIdx);
    return 0;
}

TEST_F(LookupTest, DisconnectedDuplicateSubDeviceIsRemoved)
{
    g_removedFromMapping = -1;
    SetMappingOrderRemoveFunc(RecordMappingRemoval);
    WriteNewDeviceRecordEntry(2, Mac(2).c_str());
    int live = WriteNewSubDeviceRecordEntry(Mac(2).c_str(), 1, 2);
    int stale = WriteNewSubDeviceRecordEntry(Mac(2).c_str(), 2, 2);
    const uint8_t address[5] = {0x10, 0x20, 0x30, 0x40, 0x50};
    // Differs from the other address only in the top two bits of stored byte 1: 0xE0 without them
    // is 0x20. The two must count as the same device.
    const uint8_t sameWithBits[5] = {0x10, 0xE0, 0x30, 0x40, 0x50};
    ASSERT_EQ(WriteDeviceDefinitionField(live, 22, address), 0);
    ASSERT_EQ(WriteDeviceDefinitionField(stale, 22, sameWithBits), 0);
    // The connection decides which duplicate survives. The disconnected one is removed.
    ASSERT_EQ(SetDeviceConnectionStatus(live, 0), 0);
    // Read before the removal, because clearing the record also loses its slave id.
    uint8_t staleSlave = ReadSlaveIdByIndex(stale);
    EXPECT_EQ(RemoveDuplicateSubDevices(), 1);
    // An empty MAC marks the record as free again. The checks below show that its slave id is
    // released and its index is passed to the mapping.
    EXPECT_EQ(Definition(stale).MACaddress[0], '\0');
    EXPECT_EQ(Definition(live).MACaddress, Mac(2));
    EXPECT_EQ(IsSlaveIdAvailable(staleSlave), 1);
    EXPECT_EQ(g_removedFromMapping, stale);
}

}  // namespace
