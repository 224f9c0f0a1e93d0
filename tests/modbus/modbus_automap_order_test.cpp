// The automatic mapping order table and its file, decoded here from the
// record layout (u32 file index, i32 slot, 33-byte tag, 3 reserved bytes).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "modbus/modbus_automap_order.h"
#include "tests/support/files.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads the file from disk again on each call, so a test sees what the last save left there. A
// file that cannot be opened gives an empty vector.
Bytes FileBytes()
{
    std::ifstream in(kAutoMapOrderFile, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Record {
    uint32_t fileIndex;
    int32_t slot;
    std::string tag;
};

// Does no bounds check: file must hold at least (slot + 1) * 44 bytes, so check the size before
// asking for a record. The integers are copied in host byte order. strnlen stops at 33, so a tag
// without a terminator cannot run on into the reserved bytes.
Record RecordAt(const Bytes& file, int slot)
{
    const uint8_t* r = file.data() + slot * kAutoMapOrderRecordSize;
    Record out{};
    std::memcpy(&out.fileIndex, r, 4);
    std::memcpy(&out.slot, r + 4, 4);
    out.tag.assign(reinterpret_cast<const char*>(r + 8), strnlen(reinterpret_cast<const char*>(r + 8), 33));
    return out;
}

class AutoMapOrderTest : public ::testing::Test {
protected:
    // The sandbox check comes first because the next step deletes the order file by its real name.
    // Removing it and initializing the table gives every test an empty table and no file.
    void SetUp() override
    {
        ASSERT_TRUE(testsupport::InSandbox());
        std::remove(kAutoMapOrderFile);
        ASSERT_EQ(InitializeDatabase(), 0);
        InitAutoMapOrderTable();
    }
    void TearDown() override
    {
        ShutdownDatabase();
        std::remove(kAutoMapOrderFile);
    }
    // Gives 1 when the device was added and 0 when it already had a slot; -1 means the call itself
    // did not return 1, as with a full table.
    static int Add(uint32_t fileIndex)
    {
        uint32_t added = 0;
        const int has = AddNewDeviceToMappingOrderTable(fileIndex, &added);
        return has == 1 ? static_cast<int>(added) : -1;
    }
};

TEST_F(AutoMapOrderTest, TheFirstDeviceGetsSlot0AndTheWholeFileIsWritten)
{
    ASSERT_EQ(WriteDeviceDefinitionText(7, 13, "PT-101"), 0);
    EXPECT_EQ(Add(7), 1);
    const Bytes file = FileBytes();
    // 249 records of 44 bytes: one added device writes the free slots too.
    ASSERT_EQ(file.size(), 10956u);
    const Record first = RecordAt(file, 0);
    EXPECT_EQ(first.fileIndex, 7u);
    EXPECT_EQ(first.slot, 0);
    EXPECT_EQ(first.tag, "PT-101");
    const Record free = RecordAt(file, 1);
    EXPECT_EQ(free.fileIndex, 0xFFFFFFFFu);
    EXPECT_EQ(free.slot, -1);
    EXPECT_EQ(free.tag, "");
    // The reserved bytes of record 0: 4 + 4 + 33 = 41, so they are bytes 41 to 43.
    EXPECT_EQ(Bytes(file.begin() + 41, file.begin() + 44), Bytes(3, 0));
}

TEST_F(AutoMapOrderTest, ADeviceAlreadyInTheTableKeepsItsSlotAndNothingIsWritten)
{
    EXPECT_EQ(Add(7), 1);
    // With the file gone, a save by the second Add would create it again and show up in the access
    // check.
    std::remove(kAutoMapOrderFile);
    EXPECT_EQ(Add(7), 0);
    EXPECT_NE(access(kAutoMapOrderFile, F_OK), 0);
    // Starts at a value other than the expected 0, so the check proves that the lookup filled it
    // in.
    uint8_t slot = 99;
    EXPECT_EQ(IsDeviceInTableByFileIndex(7, &slot), 1);
    EXPECT_EQ(slot, 0);
}

TEST_F(AutoMapOrderTest, AFreedSlotIsGivenToTheNextDevice)
{
    EXPECT_EQ(Add(7), 1);
    EXPECT_EQ(Add(8), 1);
    EXPECT_EQ(RemoveDeviceFromMappingOrderTable(7), 0);
    EXPECT_EQ(RemoveDeviceFromMappingOrderTable(7), -1);
    EXPECT_EQ(RecordAt(FileBytes(), 0).fileIndex, 0xFFFFFFFFu);
    EXPECT_EQ(Add(9), 1);
    const Bytes file = FileBytes();
    EXPECT_EQ(RecordAt(file, 0).fileIndex, 9u);
    // Device 8 stays in slot 1; removing device 7 does not move later entries up.
    EXPECT_EQ(RecordAt(file, 1).fileIndex, 8u);
    EXPECT_EQ(GetAutoMapOrderUsedCount(), 2);
}

TEST_F(AutoMapOrderTest, ALongTagIsStoredTrimmed)
{
    EXPECT_EQ(Add(7), 1);
    EXPECT_EQ(UpdateLongTagInMappingOrderTable(7, "  FLOW 7   "), 0);
    EXPECT_EQ(RecordAt(FileBytes(), 0).tag, "FLOW 7");
    // 40 characters go in and 32 are kept, which leaves the last of the 33 tag bytes for the
    // terminator.
    EXPECT_EQ(UpdateLongTagInMappingOrderTable(7, "0123456789012345678901234567890123456789"), 0);
    EXPECT_EQ(RecordAt(FileBytes(), 0).tag, "01234567890123456789012345678901");
    EXPECT_EQ(UpdateLongTagInMappingOrderTable(8, "NONE"), -1);
}

TEST_F(AutoMapOrderTest, AFullTableGivesNoSlotAndLeavesTheFile)
{
    // Fills every slot: device i lands in slot i - 1, so device 249 has slot 248.
    for (uint32_t i = 1; i <= 249; ++i) ASSERT_EQ(Add(i), 1);
    const Bytes before = FileBytes();
    uint32_t added = 0;
    // Called directly, since Add would turn this result into -1 and hide the value of added.
    EXPECT_EQ(AddNewDeviceToMappingOrderTable(1000, &added), 0);
    EXPECT_EQ(added, 0u);
    EXPECT_EQ(FileBytes(), before);
    EXPECT_EQ(RecordAt(before, 248).fileIndex, 249u);
    EXPECT_EQ(RecordAt(before, 248).slot, 248);
}

TEST_F(AutoMapOrderTest, ALongerFileIsCutToTheTable)
{
    {
        std::ofstream out(kAutoMapOrderFile, std::ios::binary);
        // Longer than the table's 10956 bytes, so a save that only overwrote the start would leave
        // the size at 20000.
        const std::string junk(20000, '\x5A');
        out << junk;
    }
    EXPECT_EQ(Add(7), 1);
    EXPECT_EQ(FileBytes().size(), 10956u);
}

TEST_F(AutoMapOrderTest, TheFileReadsBack)
{
    EXPECT_EQ(Add(7), 1);
    EXPECT_EQ(Add(8), 1);
    // Resets the table in memory, so the entries found below can only come from the file.
    InitAutoMapOrderTable();
    EXPECT_EQ(ReadAutoMapOrderFromFile(), 0);
    uint8_t slot = 0;
    EXPECT_EQ(IsDeviceInTableByFileIndex(8, &slot), 1);
    EXPECT_EQ(slot, 1);
    EXPECT_EQ(GetAutoMapOrderUsedCount(), 2);
}

TEST_F(AutoMapOrderTest, TheDatabaseRemovesADeletedDeviceThroughItsSeam)
{
    // Takes index 0, so the device under test gets an index above 0.
    ASSERT_EQ(WriteNewDeviceRecordEntry(1, "00-1B-1E-00-00-00-00-01"), 0);
    const int idx = WriteNewDeviceRecordEntry(2, "00-1B-1E-00-00-00-10-01");
    ASSERT_GT(idx, 0);
    EXPECT_EQ(Add(static_cast<uint32_t>(idx)), 1);
    SetMappingOrderRemoveFunc(RemoveDeviceFromMappingOrderTable);
    EXPECT_EQ(ClearDeviceFromDatabaseByMacID("00-1B-1E-00-00-00-10-01"), 0);
    // The hook outlives the test, so it is cleared before other tests delete devices.
    SetMappingOrderRemoveFunc(nullptr);
    uint8_t slot = 0;
    EXPECT_EQ(IsDeviceInTableByFileIndex(static_cast<uint32_t>(idx), &slot), 0);
}

// The longest text, "T4294967295--2147483648", has 23 characters and just fits with its
// terminator.
std::string Tag(uint32_t fileIndex, int round)
{
    char text[24];
    std::snprintf(text, sizeof text, "T%u-%d", fileIndex, round);
    return text;
}

// Two threads change their own device's tag and save, as the WiHart Rx thread
// and the Periodic thread do. Once a save has returned, the file holds that
// thread's newest tag: another thread's save that read the table earlier
// must not overwrite it afterwards.
TEST_F(AutoMapOrderTest, ConcurrentSavesNeverLeaveAnOlderTableInTheFile)
{
    constexpr int kRounds = 1500;
    ASSERT_EQ(Add(7), 1);
    ASSERT_EQ(Add(8), 1);
    int stale[2] = {0, 0};
    // Each thread has its own device, slot and counter, and the counters are read only after both
    // joins, so they need no lock.
    auto writer = [](uint32_t fileIndex, int slot, int* staleCount) {
        for (int round = 0; round < kRounds; ++round) {
            const std::string tag = Tag(fileIndex, round);
            if (UpdateLongTagInMappingOrderTable(fileIndex, tag.c_str()) != 0) return;
            const Bytes file = FileBytes();
            // The size is tested first, which keeps RecordAt inside a short file; a file caught
            // half written by the other thread's save also counts as stale.
            if (file.size() != kAutoMapOrderFileSize || RecordAt(file, slot).tag != tag) ++*staleCount;
        }
    };
    std::thread a(writer, 7u, 0, &stale[0]);
    std::thread b(writer, 8u, 1, &stale[1]);
    a.join();
    b.join();
    EXPECT_EQ(stale[0], 0) << "saves of device 7 overwritten by an older table";
    EXPECT_EQ(stale[1], 0) << "saves of device 8 overwritten by an older table";
    const Bytes file = FileBytes();
    // Also catches a writer that returned early, because its last round's tag would be missing.
    EXPECT_EQ(RecordAt(file, 0).tag, Tag(7, kRounds - 1));
    EXPECT_EQ(RecordAt(file, 1).tag, Tag(8, kRounds - 1));
}

}  // namespace
