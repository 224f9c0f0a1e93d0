// The web interface's request files: devices deleted, slave ids renumbered
// all or nothing, each file removed once read.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/weblink/weblink_fixture.h"
#include "weblink/request_files.h"

namespace {

using weblinktest::Mac;

constexpr const char* kDeleteFile = "/usr/tolqlog/DEVICESTODELETEFILE";
constexpr const char* kSlaveIdFile = "/usr/tolqlog/MODIFIEDSLAVEIDS";

// The callback registered in SetUp captures nothing, so it records into this namespace-scope
// vector; SetUp clears it because it outlives each test.
std::vector<std::string> g_deleted;

bool Exists(const char* path) { return access(path, F_OK) == 0; }

std::string DeleteRecord(const std::string& mac)
{
    // The record keeps its fixed size: replace takes out as many bytes as it puts in, so records
    // can be joined end to end. The zero fill left after the MAC ends its text.
    std::string r(kDeviceToDeleteRecordSize, '\0');
    r[0] = 1;
    r.replace(1, mac.size(), mac);
    return r;
}

class RequestFilesTest : public weblinktest::WeblinkDbTest {
protected:
    void SetUp() override
    {
        WeblinkDbTest::SetUp();
        ASSERT_EQ(CreateDeviceFileSemaphore(), 0);
        g_deleted.clear();
        RegisterDeleteDeviceFunc(DB_CLIENT_ALARMS, [](const char* mac) { g_deleted.push_back(mac); });
    }
    void TearDown() override
    {
        // The callback is process-wide, so it is taken away before the database closes; otherwise
        // a later test's deletion would still land in g_deleted.
        RegisterDeleteDeviceFunc(DB_CLIENT_ALARMS, nullptr);
        RemoveDeviceFileSemaphore();
        WeblinkDbTest::TearDown();
    }
};

TEST_F(RequestFilesTest, DeletesEveryRecordOfEachMacAndRemovesTheFile)
{
    const int a = AddDevice(2);
    const int adapter = AddDevice(3);
    // The sub-device is written under its adapter's MAC, so one request for that MAC has to find
    // two records.
    const int sub = WriteNewSubDeviceRecordEntry(Mac(3).c_str(), 1, 3);
    const int kept = AddDevice(4);
    ASSERT_GT(sub, 0);
    // Two whole records and four stray bytes: the short tail is no record and does not turn the
    // result into a failure.
    testsupport::WriteFile(kDeleteFile, DeleteRecord(Mac(2)) + DeleteRecord(Mac(3)) + "tail");
    EXPECT_EQ(RemoveDeletedDevicesFromDatabase(), 0);
    EXPECT_FALSE(Exists(kDeleteFile));
    // A deleted record can still be read; its empty MAC is what marks it as gone.
    for (int idx : {a, adapter, sub}) EXPECT_EQ(Definition(idx).MACaddress[0], '\0') << idx;
    EXPECT_STREQ(Definition(kept).MACaddress, Mac(4).c_str());
    // Two requests give three calls: one for the first device, two for the adapter and sub-device
    // that share a MAC.
    EXPECT_EQ(g_deleted.size(), 3u) << "one DeleteDevice call per record";
}

TEST_F(RequestFilesTest, EmptyMalformedAndAccessPointRecordsDeleteNothing)
{
    const int device = AddDevice(2);
    const int before = GetTotalDeviceCount();
    struct Case {
        const char* what;
        std::string content;
    };
    // Each content must give -1 and still cost the file its existence, so a bad request is not
    // read again. The access point row is well formed and names a record that does exist, so it is
    // refused for what it names. The unterminated row has no zero byte anywhere, so the MAC must
    // not be read as an open-ended string.
    const Case cases[] = {
        {"empty file", ""},
        {"all-zero record", std::string(kDeviceToDeleteRecordSize, '\0')},
        {"the access point", DeleteRecord(Mac(1))},
        {"unterminated MAC", std::string(1, '\1') + std::string(kDeviceToDeleteRecordSize - 1, 'A')},
        {"not a MAC", DeleteRecord("00-1B-1E-00-00-00-00-0G")},
    };
    for (const Case& c : cases) {
        testsupport::WriteFile(kDeleteFile, c.content);
        EXPECT_EQ(RemoveDeletedDevicesFromDatabase(), -1) << c.what;
        EXPECT_FALSE(Exists(kDeleteFile)) << c.what;
        EXPECT_STREQ(Definition(kAccessPointFileIdx).MACaddress, Mac(1).c_str()) << c.what;
        EXPECT_STREQ(Definition(device).MACaddress, Mac(2).c_str()) << c.what;
        EXPECT_EQ(GetTotalDeviceCount(), before) << c.what;
    }
    EXPECT_TRUE(g_deleted.empty());
}

TEST_F(RequestFilesTest, MissingFileStaysMissing)
{
    // The two readers differ on a missing file: the delete request reports -1, while no slave id
    // list counts as nothing to do and gives 0.
    EXPECT_EQ(RemoveDeletedDevicesFromDatabase(), -1);
    EXPECT_EQ(ProcessModifiedSlaveIds(), 0);
    EXPECT_FALSE(Exists(kDeleteFile));
}

TEST_F(RequestFilesTest, SlaveIdListTable)
{
    struct Case {
        const char* what;
        std::string list;
        int result;
        uint8_t first, second;  // the two devices' ids afterwards
    };
    // Numbers go by position, the access point first and then the devices: 0-5-7 leaves it at 0
    // and gives 5 and 7. Every refused row expects 1 and 2, the ids from before, since a list is
    // applied whole or not at all. 261 would become 5 if cut to eight bits, and 0-5-7 is a valid
    // list, so the range check has to come before the narrowing.
    const Case cases[] = {
        {"applied", "0-5-7", 0, 5, 7},
        {"runs of dashes and a line end", "0--9---11\n", 0, 9, 11},
        {"swap", "0-2-1", 0, 2, 1},
        {"count too small", "0-5", -1, 1, 2},
        {"254", "0-254-7", -1, 1, 2},
        {"device given 0", "0-0-7-8", -1, 1, 2},
        {"access point given an id", "3-5-0", -1, 1, 2},
        {"duplicate", "0-5-5", -1, 1, 2},
        {"261 is refused, not cut to 5", "0-261-7", -1, 1, 2},
        {"trailing garbage", "0-5x-7", -1, 1, 2},
        {"trailing dash", "0-5--7-", 0, 5, 7},
        {"text", "zero-five", -1, 1, 2},
    };
    const int a = AddDevice(2);
    const int b = AddDevice(3);
    ASSERT_EQ(Definition(a).nSlaveID, 1);
    ASSERT_EQ(Definition(b).nSlaveID, 2);
    for (const Case& c : cases) {
        // This resets only the ids in the records; the reservations are kept apart and are moved
        // back at the end of an applied case.
        WriteDeviceDefinitionField(a, weblinktest::DEF_SLAVE_ID, uint8_t{1});
        WriteDeviceDefinitionField(b, weblinktest::DEF_SLAVE_ID, uint8_t{2});
        testsupport::WriteFile(kSlaveIdFile, c.list);
        EXPECT_EQ(ProcessModifiedSlaveIds(), c.result) << c.what;
        EXPECT_FALSE(Exists(kSlaveIdFile)) << c.what;
        EXPECT_EQ(Definition(a).nSlaveID, c.first) << c.what;
        EXPECT_EQ(Definition(b).nSlaveID, c.second) << c.what;
        // Back to the start for the next case: the reservations follow the ids.
        if (c.result == 0) {
            // Read after the call, so after the first row this holds 0, 5, 7 and the move goes to
            // 0, 1, 2, entry by entry.
            const uint8_t now[3] = {0, Definition(a).nSlaveID, Definition(b).nSlaveID};
            const uint8_t start[3] = {0, 1, 2};
            MoveSlaveIdReservations(now, start, 3);
        }
    }
}

TEST_F(RequestFilesTest, TooManyNumbersAndOversizeFilesAreRefused)
{
    AddDevice(2);
    std::string many = "0";
    for (int i = 0; i < 250; ++i) many += "-0";
    struct Case {
        const char* what;
        // The second text would parse as 0 and 1, a fitting list for this database, so only its
        // size can refuse it.
        std::string content;
    } const cases[] = {{"251 numbers", many}, {"2048 bytes", "0-1" + std::string(2045, '\n')}};
    for (const Case& c : cases) {
        testsupport::WriteFile(kSlaveIdFile, c.content);
        EXPECT_EQ(ProcessModifiedSlaveIds(), -1) << c.what;
        EXPECT_FALSE(Exists(kSlaveIdFile)) << c.what;
        EXPECT_EQ(Definition(1).nSlaveID, 1) << c.what;
    }
}

TEST_F(RequestFilesTest, RenumberedIdsAreNotGivenToANewDevice)
{
    const int a = AddDevice(2);
    const int b = AddDevice(3);
    // The second device moves from 2 to 3. Its reservation must move too, or the next device would
    // be given 3 or skip the freed 2.
    testsupport::WriteFile(kSlaveIdFile, "0-1-3");
    ASSERT_EQ(ProcessModifiedSlaveIds(), 0);
    ASSERT_EQ(Definition(b).nSlaveID, 3);
    const int count = GetTotalDeviceCount();
    const int c = AddDevice(4);
    EXPECT_EQ(Definition(c).nSlaveID, 2) << "id 3 is taken, id 2 is free again";
    EXPECT_EQ(Definition(a).nSlaveID, 1);
    EXPECT_EQ(GetTotalDeviceCount(), count + 1);
}

TEST(ModifiedSlaveIdParser, Table)
{
    struct Case {
        const char* text;
        int result;
        // Compared only on success. The parser checks syntax and byte range alone: it accepts 255,
        // while the slave id table above shows 254 refused later, when a list is applied.
        std::vector<uint8_t> ids;
    } const cases[] = {
        {"", 0, {}},          {"0", 0, {0}},         {"-1-2-", 0, {1, 2}}, {"255", 0, {255}},
        {"256", -1, {}},      {"1 2", -1, {}},        {"1-2 \r\n", 0, {1, 2}}, {"1,2", -1, {}},
        {"99999999999", -1, {}},
    };
    for (const Case& c : cases) {
        uint8_t ids[kMaxModifiedSlaveIds] = {};
        // Starts wrong on purpose, so the empty text passes only if the parser itself writes a
        // count of zero.
        size_t count = 99;
        EXPECT_EQ(ParseModifiedSlaveIds(c.text, strlen(c.text), ids, &count), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(std::vector<uint8_t>(ids, ids + count), c.ids) << c.text;
        }
    }
}

}  // namespace
