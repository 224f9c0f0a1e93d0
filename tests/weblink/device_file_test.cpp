// The device file against its record layout: the bytes of a known device at
// the literal offsets the web interface reads, the change list of each pass,
// the restore at start-up, and passes that could not write catching up.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/weblink/weblink_fixture.h"
#include "weblink/device_file.h"

namespace {

using weblinktest::Mac;
using Bytes = std::vector<uint8_t>;

constexpr const char* kFile = "/usr/tolqlog/DEVICEINFOFILE";

// Filled by the callbacks that SetUp installs. They are globals because those callbacks capture
// nothing, and SetUp clears them so that no test sees another's counts.
std::vector<std::string> g_alarms;
int g_refreshes = 0;

// ---- Writing expected bytes by hand, from the layout ---------------------------

void Put(Bytes& b, size_t at, const std::string& text) { std::copy(text.begin(), text.end(), b.begin() + static_cast<long>(at)); }
// The Put helpers write into a buffer that must already have its full size. Put adds no terminator
// and relies on the zeros already there.
void Put8(Bytes& b, size_t at, uint8_t v) { b[at] = v; }
// Numbers stand low byte first in the record, so 0x3A10 becomes 10 3A.
void Put16(Bytes& b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutF(Bytes& b, size_t at, float v) { Put32(b, at, std::bit_cast<uint32_t>(v)); }
// HART answers carry floats high byte first, the reverse of the record. This one builds the
// device's answer and PutF the expected file bytes, so a missing byte swap in the code under test
// shows up.
void PutBE(uint8_t* p, float v)
{
    const uint32_t u = std::bit_cast<uint32_t>(v);
    p[0] = static_cast<uint8_t>(u >> 24);
    p[1] = static_cast<uint8_t>(u >> 16);
    p[2] = static_cast<uint8_t>(u >> 8);
    p[3] = static_cast<uint8_t>(u);
}

// Database indices start at 1 and records at 0, so device 1 is at offset 0. A file that ends
// before the record's last byte gives an empty result, so check the size before indexing when that
// can happen.
Bytes FileRecord(int idx)
{
    const std::string all = testsupport::ReadFile(kFile);
    const size_t at = static_cast<size_t>(idx - 1) * kWbmRecordSize;
    if (all.size() < at + kWbmRecordSize) return {};
    return Bytes(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + kWbmRecordSize));
}

// Field numbers of the last pass's change list for one record.
std::multiset<int> Changes(int idx)
{
    // Translates the offsets in the change list back to field numbers. A multiset keeps
    // duplicates, so a field listed twice in one pass fails the comparison instead of being
    // hidden.
    std::vector<WbmFieldChange> list(kWbmChangeListSize);
    const size_t n = CopyWbmChangeList(list.data(), list.size());
    std::multiset<int> fields;
    for (size_t i = 0; i < n; ++i) {
        if (list[i].fileIndex != idx) continue;
        for (int f = 0; f < kWbmNumFields; ++f)
            if (WbmFieldTable[f].offset == list[i].offset) fields.insert(f);
    }
    return fields;
}

class DeviceFileTest : public weblinktest::WeblinkDbTest {
protected:
    void SetUp() override
    {
        WeblinkDbTest::SetUp();
        g_alarms.clear();
        g_refreshes = 0;
        // The refresh callback counts its calls and returns 0 through the comma operator.
        SetWbmDeviceFileLinks({.runRefresh = [] { return ++g_refreshes, 0; },
                               .logAlarm = [](const char* text) { g_alarms.push_back(text); }});
    }
    void TearDown() override
    {
        // Device data and semaphore go before the database is torn down. A System V semaphore
        // outlives the process that made it, so without the removal the next test would find this
        // one's.
        FreeWbmBinaryDeviceData();
        RemoveDeviceFileSemaphore();
        WeblinkDbTest::TearDown();
    }

    // The device whose record the golden bytes describe.
    static int AddGoldenDevice()
    {
        // The 2 is the last byte of the MAC address in GoldenRecord, so the two must change
        // together.
        const int idx = AddDevice(2);
        EXPECT_EQ(WriteDeviceDefinitionText(idx, weblinktest::DEF_LONG_TAG, "PT-101 GOLDEN"), 0);
        EXPECT_EQ(WriteDeviceDefinitionField(idx, weblinktest::DEF_DEVICE_ID, uint32_t{0x123456}), 0);
        EXPECT_EQ(WriteDeviceDefinitionField(idx, weblinktest::DEF_EXPANDED_TYPE, uint16_t{0x3A10}), 0);
        EXPECT_EQ(WriteDeviceDefinitionField(idx, weblinktest::DEF_PARENTS, uint32_t{2}), 0);
        EXPECT_EQ(WriteDeviceDefinitionField(idx, weblinktest::DEF_JOINS, uint32_t{3}), 0);
        // The database counts the sub-devices alone and the record adds the device itself, so 1
        // here becomes 2 at offset 122.
        EXPECT_EQ(WriteDeviceDefinitionField(idx, weblinktest::DEF_SUB_DEVICES, uint32_t{1}), 0);
        EXPECT_EQ(WriteDeviceDefinitionField(idx, weblinktest::DEF_POLLING_ADDRESS, uint8_t{5}), 0);
        EXPECT_EQ(WriteDeviceDefinitionField(idx, weblinktest::DEF_PIPE_STATUS, uint32_t{3}), 0);
        EXPECT_EQ(WriteDeviceDefinitionField(idx, weblinktest::DEF_CMD3_BURSTING, uint32_t{1}), 0);
        EXPECT_EQ(WriteDeviceDefinitionField(idx, weblinktest::DEF_CMD3_UPDATE_PERIOD, uint32_t{32000}), 0);
        EXPECT_EQ(WriteDeviceDefinitionField(idx, 24, uint32_t{1}), 0);                    // routing
        // The two halves differ so that their order shows: the low word 2 is expected at offset
        // 176 and the high word 1 at 180.
        EXPECT_EQ(WriteDeviceDefinitionField(idx, 25, uint64_t{0x0000000100000002}), 0);  // packet period
        EXPECT_EQ(WriteDeviceDefinitionField(idx, 26, uint32_t{250}), 0);                  // latency
        // One used slot and three empty ones. The empty ones appear as 0xFF bytes from offset 200
        // to 211.
        const uint32_t burst[4] = {3, kNoBurstCommand, kNoBurstCommand, kNoBurstCommand};
        EXPECT_EQ(WriteDeviceDefinitionField(idx, 30, burst), 0);
        EXPECT_EQ(WriteDeviceDefinitionField(idx, 15, uint8_t{2}), 0);  // IO card
        EXPECT_EQ(WriteDeviceDefinitionField(idx, 16, uint8_t{3}), 0);  // channel
        EXPECT_EQ(WriteDeviceStatusField(idx, 1, uint8_t{7}), 0);
        EXPECT_EQ(WriteDeviceStatusField(idx, 2, uint8_t{9}), 0);
        StoreValues(idx);
        return idx;
    }

    // Battery life and the command 3 answer, as a device reports them.
    static void StoreValues(int idx)
    {
        EXPECT_EQ(WriteDeviceStatusField(idx, 0, 12.5f), 0);
        // The answer is a loop current of four bytes followed by four groups of unit byte and
        // float: 4 + 4 * 5 = 24. The units 32 to 35 all differ, so a value paired with the wrong
        // unit is noticed.
        uint8_t cmd3[24] = {};
        PutBE(cmd3, 4.5f);
        cmd3[4] = 32;
        PutBE(cmd3 + 5, 21.25f);
        cmd3[9] = 33;
        PutBE(cmd3 + 10, 1.5f);
        cmd3[14] = 34;
        PutBE(cmd3 + 15, -2.0f);
        cmd3[19] = 35;
        PutBE(cmd3 + 20, 100.0f);
        EXPECT_EQ(WriteDeviceCmdDataRaw(idx, HART_IDX_CMD0003_RSP, cmd3, sizeof cmd3), 0);
    }

    // The slave id is passed in because adding the device assigns it; the other bytes are fixed by
    // AddGoldenDevice. Bytes not set here must be zero in the file, padding included.
    static Bytes GoldenRecord(uint8_t slaveId)
    {
        Bytes b(kWbmRecordSize, 0);
        Put(b, 0, "00-1B-1E-00-00-00-00-02");
        Put(b, 25, "00:1B:1E:00:00:00:00:02");
        Put(b, 50, "PT-101 GOLDEN");
        // Status 0 is connected; the tests below expect 1 for disconnected and 2 while the
        // handshake is unfinished.
        Put8(b, 92, 0);
        Put8(b, 93, slaveId);
        PutF(b, 96, 12.5f);
        Put32(b, 100, 2);
        Put32(b, 108, 3);
        Put8(b, 112, 1);
        Put32(b, 116, 0x123456);
        Put8(b, 120, 2);
        Put8(b, 121, 3);
        Put16(b, 122, 2);  // one sub-device plus the device itself
        PutF(b, 124, 21.25f);
        PutF(b, 128, 1.5f);
        PutF(b, 132, -2.0f);
        PutF(b, 136, 100.0f);
        // The first variable's unit comes last. Its value 21.25 is at 124, but its unit 32 is at
        // 143, after the units of the second, third and fourth variables.
        Put8(b, 140, 33);
        Put8(b, 141, 34);
        Put8(b, 142, 35);
        Put8(b, 143, 32);
        Put8(b, 144, 1);
        Put32(b, 148, 32000);
        Put8(b, 152, 5);
        Put8(b, 153, 7);
        Put8(b, 154, 9);
        Put16(b, 156, 0x3A10);
        Put8(b, 160, 1);
        PutF(b, 164, 4.5f);
        Put32(b, 168, 1);
        Put32(b, 176, 2);
        Put32(b, 180, 1);
        Put32(b, 184, 250);
        Put32(b, 188, 1);
        Put32(b, 192, 1);
        Put32(b, 196, 3);
        for (size_t at = 200; at < 212; ++at) b[at] = 0xFF;
        return b;
    }

    // The record's bytes, the time stamp aside.
    static void ExpectGolden(Bytes record, int idx)
    {
        ASSERT_EQ(record.size(), kWbmRecordSize);
        // The time takes eight bytes, 83 to 90. Byte 91, its terminator, is not blanked and so is
        // still compared. The record is taken by value because it is altered here.
        std::fill(record.begin() + 83, record.begin() + 91, 0);
        const Bytes golden = GoldenRecord(Definition(idx).nSlaveID);
        for (size_t at = 0; at < kWbmRecordSize; ++at) EXPECT_EQ(record[at], golden[at]) << "byte " << at;
    }

    // A record as a hand-made file holds it.
    static Bytes FileDevice(const std::string& mac, uint8_t slaveId, uint8_t adaptor = 1)
    {
        Bytes b(kWbmRecordSize, 0);
        Put(b, 0, mac);
        Put(b, 50, "RESTORED");
        Put8(b, 93, slaveId);
        Put8(b, 112, adaptor);
        Put32(b, 116, 0x00ABCDEF);
        // Both counts, here and at 188, include the adapter, so a restore has to bring back 2.
        Put16(b, 122, 3);
        Put32(b, 188, 3);
        Put16(b, 156, 0x3A10);
        return b;
    }
    // Pads the file with zero records up to totalRecords, which must not be smaller than the
    // number of records given. A smaller total than the default makes a short file.
    static void WriteFileRecords(const std::vector<Bytes>& records, size_t totalRecords = kWbmNumRecords)
    {
        std::string all(totalRecords * kWbmRecordSize, '\0');
        for (size_t i = 0; i < records.size(); ++i)
            std::copy(records[i].begin(), records[i].end(), all.begin() + static_cast<long>(i * kWbmRecordSize));
        testsupport::WriteFile(kFile, all);
    }
};

TEST_F(DeviceFileTest, MissingFileIsCreatedAsZeroRecords)
{
    ASSERT_EQ(InitWbmBinaryDeviceFile(), 0);
    const std::string all = testsupport::ReadFile(kFile);
    ASSERT_EQ(all.size(), kWbmNumRecords * kWbmRecordSize);
    EXPECT_EQ(all.find_first_not_of('\0'), std::string::npos);
    // The semaphore the web interface takes exists, free.
    const int id = semget(ftok(kDeviceFileLockFile, kSemaphoreProjectId), 1, 0);
    // The lookup passes no IPC_CREAT, so it succeeds only if the initialisation has created the
    // semaphore. A value of 1 means that nobody holds it.
    ASSERT_NE(id, -1);
    EXPECT_EQ(semctl(id, 0, GETVAL), 1);
}

TEST_F(DeviceFileTest, RecordHoldsEveryFieldAtItsOffset)
{
    const int idx = AddGoldenDevice();
    // A fresh database gives the first device index 1, so its record is the first in the file.
    ASSERT_EQ(idx, 1);
    ASSERT_EQ(InitWbmBinaryDeviceFile(), 0);
    UpdateWbmBinaryDeviceFile();
    Bytes record = FileRecord(idx);
    ASSERT_EQ(record.size(), kWbmRecordSize);
    const std::string stamp(reinterpret_cast<const char*>(record.data() + 83), 8);
    // The pattern lets the seconds reach 60, which a leap second can produce.
    EXPECT_TRUE(std::regex_match(stamp, std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]"))) << stamp;
    EXPECT_EQ(record[91], 0) << "the time stamp is terminated";
    ExpectGolden(record, idx);
    // The next record stays empty.
    const Bytes next = FileRecord(idx + 1);
    // Catches a write that runs over the end of the record or uses the index without subtracting
    // 1.
    EXPECT_EQ(std::count(next.begin(), next.end(), 0), static_cast<long>(kWbmRecordSize));
}

TEST_F(DeviceFileTest, SecondPassListsOnlyTheChangedFieldAndTheTimeStamp)
{
    const int idx = AddGoldenDevice();
    ASSERT_EQ(InitWbmBinaryDeviceFile(), 0);
    UpdateWbmBinaryDeviceFile();
    EXPECT_GT(Changes(idx).size(), 30u) << "the first pass writes the whole record";
    UpdateWbmBinaryDeviceFile();
    // An idle pass leaves out even the time stamp, so the stamp marks the last change and not the
    // last pass.
    EXPECT_TRUE(Changes(idx).empty()) << "nothing changed";
    ASSERT_EQ(WriteDeviceDefinitionField(idx, weblinktest::DEF_JOINS, uint32_t{4}), 0);
    UpdateWbmBinaryDeviceFile();
    // The stamp is listed along with the field that moved. Listing more would make a reader of the
    // change list rewrite values that are the same.
    EXPECT_EQ(Changes(idx), (std::multiset<int>{WBM_TIME_STAMP, WBM_NUMBER_OF_JOINS}));
    EXPECT_EQ(GetU32LE(FileRecord(idx).data() + 108), 4u);
}

TEST_F(DeviceFileTest, ConnectionChangesListTheirFields)
{
    const int idx = AddGoldenDevice();
    ASSERT_EQ(InitWbmBinaryDeviceFile(), 0);
    UpdateWbmBinaryDeviceFile();
    struct Case {
        const char* what;
        uint32_t disconnected;
        std::multiset<int> fields;
        uint8_t status;
    };
    // The rows run in order on one device, so the second starts from the state the first left. On
    // the return the battery life, loop current and four variables are listed because that pass
    // clears them, although the database has received new values by then.
    const Case cases[] = {
        {"connected to disconnected", 1, {WBM_TIME_STAMP, WBM_CONNECTED_STATUS, WBM_DISCONNECTED_FLAG, WBM_FAST_PIPE_ON}, 1},
        {"disconnected to connected", 0,
         {WBM_TIME_STAMP, WBM_CONNECTED_STATUS, WBM_DISCONNECTED_FLAG, WBM_BATTERY_LIFE, WBM_LOOP_CURRENT, WBM_PV, WBM_SV,
          WBM_TV, WBM_QV},
         0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(SetDeviceConnectionStatus(idx, c.disconnected), 0);
        if (c.disconnected == 0) {
            Connect(idx);
            StoreValues(idx);  // the returning device answers again
        }
        UpdateWbmBinaryDeviceFile();
        EXPECT_EQ(Changes(idx), c.fields) << c.what;
        EXPECT_EQ(FileRecord(idx)[92], c.status) << c.what;
    }
    // The values cleared on the return come back from the database in the next pass.
    EXPECT_EQ(GetU32LE(FileRecord(idx).data() + 124), 0u);
    UpdateWbmBinaryDeviceFile();
    EXPECT_EQ(std::bit_cast<float>(GetU32LE(FileRecord(idx).data() + 124)), 21.25f);
    EXPECT_EQ(std::bit_cast<float>(GetU32LE(FileRecord(idx).data() + 96)), 12.5f);
}

TEST_F(DeviceFileTest, HandshakingDeviceShowsStatusTwoAndDeletedDeviceIsEmptied)
{
    const int idx = AddDevice(3, false);
    // A link without a finished handshake is a state of its own in the file, between disconnected
    // and connected.
    ASSERT_EQ(SetDeviceConnectionStatus(idx, 0), 0);  // handshake not done yet
    ASSERT_EQ(InitWbmBinaryDeviceFile(), 0);
    UpdateWbmBinaryDeviceFile();
    EXPECT_EQ(FileRecord(idx)[92], 2);
    ASSERT_EQ(ClearDeviceFromDatabaseByMacID(Mac(3).c_str()), 0);
    UpdateWbmBinaryDeviceFile();
    // The record keeps its place in the file, since positions follow from the device index. An
    // empty MAC text at 0, and its second spelling at 25, marks it as unused.
    EXPECT_EQ(FileRecord(idx)[0], 0) << "a deleted device's record is emptied";
    EXPECT_EQ(FileRecord(idx)[25], 0);
}

TEST_F(DeviceFileTest, NanComparesEqualToNan)
{
    const float nan = std::nanf("");
    struct Case {
        float a, b;
        int differ;
    } const cases[] = {{nan, nan, 0}, {nan, 1.0f, 1}, {1.0f, nan, 1}, {1.0f, 1.0f, 0}, {1.0f, 2.0f, 1}, {0.0f, -0.0f, 0}};
    // With a plain != a NaN would differ from itself, and a device reporting one would count as
    // changed in each pass. Zero and minus zero count as equal, so the comparison goes by value
    // and not by bit pattern.
    for (const Case& c : cases) EXPECT_EQ(FloatValuesDiffer(c.a, c.b), c.differ) << c.a << " " << c.b;
}

TEST_F(DeviceFileTest, ShutdownWritesEveryDeviceDisconnectedAndRefreshesEachPass)
{
    const int idx = AddGoldenDevice();
    ASSERT_EQ(InitWbmBinaryDeviceFile(), 0);
    UpdateWbmBinaryDeviceFile();
    // Ordinary passes do not run the refresh, so the 2 at the end comes from the two passes after
    // the shutdown flag.
    EXPECT_EQ(g_refreshes, 0);
    ASSERT_EQ(GetU32LE(FileRecord(idx).data() + 192), 1u);
    SetWbmShutdownFlag();
    UpdateWbmBinaryDeviceFile();
    UpdateWbmBinaryDeviceFile();
    EXPECT_EQ(FileRecord(idx)[92], 1);
    // The field at 192 was 1 before the flag was set. The device itself was never disconnected in
    // the database, so the change comes from the flag.
    EXPECT_EQ(GetU32LE(FileRecord(idx).data() + 192), 0u);
    EXPECT_EQ(g_refreshes, 2);
}

// ---- Restore ------------------------------------------------------------------------

TEST_F(DeviceFileTest, RestoreTable)
{
    struct Case {
        const char* what;
        std::vector<Bytes> records;
        size_t fileRecords;
        std::vector<int> present;  // indices restored
        std::vector<int> absent;
        bool alarm;
    };
    // Byte 2 is the first separator of the MAC text, so one wrong character there makes the whole
    // record count as corrupt.
    Bytes corrupt = FileDevice(Mac(12), 0);
    corrupt[2] = 'X';
    Bytes badIndex = FileDevice(Mac(13), 0);
    Put16(badIndex, 158, 255);
    const Case cases[] = {
        {"full valid file", {FileDevice(Mac(10), 3), FileDevice(Mac(11), 4)}, kWbmNumRecords, {1, 2}, {}, false},
        {"short file", {FileDevice(Mac(10), 3), FileDevice(Mac(11), 4)}, 2, {1, 2}, {}, false},
        {"corrupt MAC", {FileDevice(Mac(10), 3), corrupt, FileDevice(Mac(11), 4)}, kWbmNumRecords, {1}, {2, 3}, true},
        {"sub-device index 255", {FileDevice(Mac(10), 3), badIndex}, kWbmNumRecords, {1}, {2}, true},
    };
    // Runs parallel to the cases, so a new row needs an entry here. A short file returns -1
    // although its records are restored and no alarm is raised. A corrupt record ends the restore:
    // in the third case record 3 is valid but stays absent.
    const int expected[] = {0, -1, -1, -1};
    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        // The database starts empty for each row; otherwise devices restored by an earlier row
        // would satisfy the checks on present and break those on absent.
        ShutdownDatabase();
        ASSERT_EQ(InitializeDatabase(), 0);
        g_alarms.clear();
        WriteFileRecords(c.records, c.fileRecords);
        const std::string before = testsupport::ReadFile(kFile);
        // The read is called directly here, without the initialisation that sets up the semaphore
        // in the other tests.
        ASSERT_EQ(CreateDeviceFileSemaphore(), 0);
        EXPECT_EQ(ReadWBMBinaryFile(), expected[k]) << c.what;
        for (int idx : c.present) EXPECT_NE(Definition(idx).MACaddress[0], '\0') << c.what << " " << idx;
        for (int idx : c.absent) EXPECT_EQ(Definition(idx).MACaddress[0], '\0') << c.what << " " << idx;
        EXPECT_EQ(!g_alarms.empty(), c.alarm) << c.what;
        if (c.alarm) {
            EXPECT_EQ(g_alarms.front(), kWbmCorruptionAlarm);
        }
        EXPECT_EQ(testsupport::ReadFile(kFile), before) << "the restore leaves the file alone";
    }
}

TEST_F(DeviceFileTest, RestoredDeviceIsDisconnectedWithItsIdentity)
{
    WriteFileRecords({FileDevice(Mac(10), 7)});
    ASSERT_EQ(InitWbmBinaryDeviceFile(), 0);
    const DeviceDefinitionRecord d = Definition(1);
    EXPECT_STREQ(d.MACaddress, Mac(10).c_str());
    EXPECT_EQ(d.eDeviceType, DEVICE_TYPE_WIHART);
    EXPECT_EQ(d.nNumOfSubDevices, 2u) << "the file counts the adapter itself";
    EXPECT_EQ(d.nNumSubDevicesLastJoin, 2u);
    EXPECT_EQ(d.nSlaveID, 7);
    // The file gives 0x00ABCDEF, and just the low 24 bits are the device id, so the upper byte is
    // left out of the check.
    EXPECT_EQ(d.DeviceID & 0xFFFFFF, 0xABCDEFu);
    // The type 0x3A10 and the id 0xABCDEF are both stored low byte first in the address, in the
    // byte order that the file uses.
    const uint8_t address[5] = {0x10, 0x3A, 0xEF, 0xCD, 0xAB};
    EXPECT_EQ(std::memcmp(d.Address, address, 5), 0);
    EXPECT_EQ(IsDeviceConnected(1), 0);
    // The reservation keeps a device that joins later from getting id 7 while the restored one is
    // still away.
    EXPECT_EQ(IsSlaveIdAvailable(7), 0) << "its slave id is reserved again";
}

TEST_F(DeviceFileTest, RestoreCutsUnterminatedTextsAndClampsCounts)
{
    // This text has 24 characters, one more than a MAC address, and the 'Q' below takes the place
    // of the terminator. The restore must cut at 24, or reads of the name would run into the next
    // field.
    Bytes r = FileDevice("00-1B-1E-00-00-00-00-0AZ", 9);
    r[24] = 'Q';  // the MAC field full, no terminator
    // Fills all 33 bytes of the tag field up to where the time stamp begins, so the tag has no
    // terminator either.
    for (size_t at = 50; at < 83; ++at) r[at] = 'T';
    // The restore takes one off each count for the adapter. From 0 that would wrap to 4294967295
    // in an unsigned count, so it has to stop at 0.
    Put16(r, 122, 0);
    Put32(r, 188, 0);
    WriteFileRecords({r});
    ASSERT_EQ(InitWbmBinaryDeviceFile(), 0);
    const DeviceDefinitionRecord d = Definition(1);
    EXPECT_EQ(strnlen(d.MACaddress, sizeof d.MACaddress), 24u);
    EXPECT_EQ(std::string(d.DeviceLongTag, kLongTagSize), std::string(kLongTagSize, 'T'));
    EXPECT_EQ(d.nNumOfSubDevices, 0u) << "no wrap below zero";
    EXPECT_EQ(d.nNumSubDevicesLastJoin, 0u);
}

TEST_F(DeviceFileTest, SlaveIdClashOrOutOfRangeTakesTheNextFreeIdAndIsWrittenBack)
{
    WriteFileRecords({FileDevice(Mac(10), 5), FileDevice(Mac(11), 5), FileDevice(Mac(12), 252)});
    ASSERT_EQ(InitWbmBinaryDeviceFile(), 0);
    EXPECT_EQ(Definition(1).nSlaveID, 5);
    // The records are handled in file order: the first keeps 5, the second finds it taken and gets
    // 1, the lowest free id. The third then gets 2, because 1 has just been given away.
    EXPECT_EQ(Definition(2).nSlaveID, 1);
    EXPECT_EQ(Definition(3).nSlaveID, 2) << "252 has no slot in the slave-id map";
    // The restore leaves the file alone, so the new ids reach it with the first pass. Without that
    // the file would still show the clash.
    UpdateWbmBinaryDeviceFile();
    EXPECT_EQ(FileRecord(2)[93], 1);
    EXPECT_EQ(FileRecord(3)[93], 2);
}

// ---- Passes that could not write -----------------------------------------------------

TEST_F(DeviceFileTest, UnopenableFileIsCaughtUpInTheNextPass)
{
    const int idx = AddGoldenDevice();
    ASSERT_EQ(InitWbmBinaryDeviceFile(), 0);
    ASSERT_EQ(rename(kFile, "/usr/tolqlog/aside"), 0);
    // A directory under the file's name makes opening for writing fail even for root, which a
    // change of permissions would not.
    ASSERT_EQ(mkdir(kFile, 0700), 0);
    // The comma runs the in-memory update first and compares the result of the write. The update
    // has then already taken in the changes, so the next pass finds no new ones and must still
    // write those that failed.
    EXPECT_EQ((UpdateBinaryDeviceData(), WriteBinaryDeviceDataFile()), -1);
    ASSERT_EQ(rmdir(kFile), 0);
    ASSERT_EQ(rename("/usr/tolqlog/aside", kFile), 0);
    UpdateWbmBinaryDeviceFile();
    ExpectGolden(FileRecord(idx), idx);
}

TEST_F(DeviceFileTest, SemaphoreHeldElsewhereSkipsThePassAndTheNextCatchesUp)
{
    const int idx = AddGoldenDevice();
    ASSERT_EQ(InitWbmBinaryDeviceFile(), 0);
    // The pipes fix the order: the child reports once it holds the lock, and keeps it until the
    // parent sends a byte.
    int toChild[2];
    int toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    const pid_t child = fork();
    if (child == 0) {
        int id = kNoSemaphoreId;
        // The lock is taken in another process because the semaphore guards against other
        // processes. The child reports 'F' on failure, so the parent stops with a clear message
        // instead of testing an unlocked file.
        char c = LockSemaphoreFile(kDeviceFileLockFile, kSemaphoreProjectId, &id) == 0 ? 'L' : 'F';
        (void)!write(toParent[1], &c, 1);
        (void)!read(toChild[0], &c, 1);
        _exit(0);  // SEM_UNDO gives the lock back
    }
    char c = 0;
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');
    const uint64_t t0 = GetMonotonicMs();
    EXPECT_EQ((UpdateBinaryDeviceData(), WriteBinaryDeviceDataFile()), -1);
    // The 50 ms of slack allow for the rounding of clock and timer.
    EXPECT_GE(GetMonotonicMs() - t0, kWbmLockTimeoutMs - 50) << "the pass waited its bounded time";
    // The initialisation left zero records in the file, so a first byte of 0 shows that the record
    // was not touched.
    EXPECT_EQ(FileRecord(idx)[0], 0) << "nothing written without the lock";
    (void)!write(toChild[1], "x", 1);
    int status = 0;
    // The kernel undoes the lock when the child exits, so the parent has to wait for that exit.
    // Otherwise the next pass could still find the semaphore held.
    waitpid(child, &status, 0);
    UpdateWbmBinaryDeviceFile();
    ExpectGolden(FileRecord(idx), idx);
}

// Needs neither database nor file, so it is a plain TEST outside the fixture.
TEST(DeviceFileLayout, FieldTableMatchesTheRecordSize)
{
    size_t end = 0;
    for (const WbmFieldSpan& f : WbmFieldTable) {
        // Requires the table to be sorted by offset; gaps for alignment are allowed.
        EXPECT_GE(f.offset, end) << "fields do not overlap";
        end = f.offset + f.size;
    }
    // Four bytes follow the last field of the table. A field appended there has to change this sum
    // too.
    EXPECT_EQ(end + 4, kWbmRecordSize);
    // Encoding and decoding the same record give its bytes back.
    WbmDeviceRecord r{};
    std::strcpy(r.macAddress, "00-1B-1E-00-00-00-00-02");
    // All eight bytes differ, so any swap shows: the lowest, 08, belongs at 176 and the highest,
    // 01, at 183. The fourth burst command starts at 196 + 3 * 4 = 208 with its low byte D4.
    r.allocatedPkPeriod = 0x0102030405060708ull;
    r.burstCommands[3] = 0xA1B2C3D4;
    uint8_t bytes[kWbmRecordSize];
    EncodeWbmDeviceRecord(r, bytes);
    EXPECT_EQ(bytes[176], 0x08);
    EXPECT_EQ(bytes[183], 0x01);
    EXPECT_EQ(bytes[208], 0xD4);
    WbmDeviceRecord back{};
    DecodeWbmDeviceRecord(bytes, &back);
    EXPECT_EQ(back.allocatedPkPeriod, r.allocatedPkPeriod);
    EXPECT_STREQ(back.macAddress, r.macAddress);
}

}  // namespace
