// Records, typed access, field writers, clears and the client registry.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <cstddef>
#include <future>
#include <set>
#include <vector>

#include "dbfixture.h"

using namespace dbtest;

namespace {

// Slots that hold the never-stale marker after a reset, typed from the layout.
const std::set<int> kRequestMarkerSlots = {0,  2,  4,  6,   10,  12,  14,  18,  20,  22,  24,
                                           26, 34, 40, 48,  54,  56,  58,  62,  70,  92,  98,
                                           102, 104, 106, 108, 110, 120, 122, 126, 130, 134, 140};
// These slots are all odd and the request slots all even, so no slot is in both lists. The last
// one, 171, is also the highest valid slot, since the bounds cases below expect 172 to be refused.
const std::set<int> kResponseMarkerSlots = {9,   29,  31,  33,  39,  45,  51,  53,  61,  75,  77,  81,
                                            83,  85,  95,  97,  101, 115, 119, 125, 129, 133, 137, 139,
                                            147, 149, 151, 153, 159, 161, 163, 165, 167, 169, 171};

// Checks both directions: a listed slot must hold timestamp 1, the never-stale marker, and any
// other slot must hold 0. A marker left over from earlier use therefore fails as surely as a
// missing one.
void ExpectDefaultMarkersOnly(int fileIdx)
{
    for (int slot = 0; slot < kNumHartCmdIdx; ++slot) {
        // The lists do not overlap, so the sum is 0 or 1.
        bool expected = kRequestMarkerSlots.count(slot) + kResponseMarkerSlots.count(slot) > 0;
        EXPECT_EQ(ReadDeviceCmdTimestamp(fileIdx, slot), expected ? 1u : 0u) << "record " << fileIdx << " slot " << slot;
    }
}

class RecordsTest : public DatabaseTest {};

// A set silently drops repeated values, so a slot typed twice in the lists above would show up
// here as a smaller size.
TEST_F(RecordsTest, MarkerListsHaveTheDocumentedSizes)
{
    EXPECT_EQ(kRequestMarkerSlots.size(), 33u);
    EXPECT_EQ(kResponseMarkerSlots.size(), 35u);
}

TEST_F(RecordsTest, EveryRecordStartsFreeDisconnectedWithDefaults)
{
    for (int i = 0; i < kDatabaseCapacity; ++i) {
        DeviceDefinitionRecord def = Definition(i);
        DeviceStatusRecord status = Status(i);
        EXPECT_EQ(def.MACaddress[0], '\0');
        EXPECT_EQ(def.nIOCardNumber, 1);
        EXPECT_EQ(def.nChannelNumber, 1);
        EXPECT_EQ(def.nCmd3BurstMessage, 255);
        for (uint32_t command : def.BurstCommand) EXPECT_EQ(command, kNoBurstCommand);
        EXPECT_EQ(status.u8DeviceFileByte1, 1);
        EXPECT_EQ(status.DisconnectedStatus, 1u);
        EXPECT_EQ(IsDeviceConnected(i), 0);
        ExpectDefaultMarkersOnly(i);
    }
    // Slave ID 0 is unavailable even while no device exists; the first ID free for a device is 1.
    EXPECT_EQ(IsSlaveIdAvailable(0), 0);
    EXPECT_EQ(IsSlaveIdAvailable(1), 1);
    EXPECT_EQ(GetTotalDeviceCount(), 0);
}

TEST_F(RecordsTest, DatabaseSizeIsReportedAndLarge)
{
    // 250 records of every type plus the per-slot tables: several megabytes.
    EXPECT_GT(GetDatabaseSizeBytes(), 250u * (sizeof(DeviceStatisticsRecord) + kDeviceDataRecordSize));
}

// SIZE_MAX serves as a sentinel because no real record can be that large, while 0 is needed as a
// genuine test value for the empty write.
constexpr size_t kOwnSize = SIZE_MAX;

// The type is a plain int so that a case can carry values outside the enum, such as 7 and -1,
// which are cast only at the call.
struct BoundsCase {
    const char* name;
    bool write;
    int fileIdx;
    int type;
    int32_t cmdIdx;
    size_t size;  // kOwnSize: the record's own size
};

void PrintTo(const BoundsCase& c, std::ostream* os) { *os << c.name; }

class TypedAccessBounds : public DatabaseTest, public ::testing::WithParamInterface<BoundsCase> {};

// Each case must return -1 and change nothing. The caller's buffer is filled with 0xA5 to reveal a
// stray read result, and record 0 is compared before and after to reveal a stray write.
TEST_P(TypedAccessBounds, RefusedWithDestinationUntouched)
{
    const BoundsCase& c = GetParam();
    // Something to protect in the database and in the caller's buffer.
    ASSERT_GE(WriteNewDeviceRecordEntry(2, Mac(2).c_str()), 0);
    // Larger than the sizes the cases pass, so the whole buffer can be checked for changes
    // afterwards.
    std::vector<uint8_t> buffer(2048, 0xA5);
    size_t size = c.size != kOwnSize ? c.size : GetDeviceRecordSize(static_cast<DbRecordType>(c.type), c.cmdIdx);
    // A size lookup that yields 0 is replaced by 16, so that the call is not refused merely for
    // being empty and the argument under test is what counts.
    if (size == 0 && c.size == kOwnSize) size = 16;
    NeighborHealthRecord before{};
    ASSERT_EQ(ReadDeviceRecordByType(0, DB_RECORD_NEIGHBOR_HEALTH, kHartCmdIdxNone, &before), 0);
    DeviceDefinitionRecord defBefore = Definition(0);

    int result = c.write ? WriteDeviceRecordByType(c.fileIdx, static_cast<DbRecordType>(c.type), c.cmdIdx,
                                                   buffer.data(), size)
                         : ReadDeviceRecordByType(c.fileIdx, static_cast<DbRecordType>(c.type), c.cmdIdx,
                                                  buffer.data(), size);
    EXPECT_EQ(result, -1);
    for (uint8_t byte : buffer) ASSERT_EQ(byte, 0xA5);
    NeighborHealthRecord after{};
    ASSERT_EQ(ReadDeviceRecordByType(0, DB_RECORD_NEIGHBOR_HEALTH, kHartCmdIdxNone, &after), 0);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    DeviceDefinitionRecord defAfter = Definition(0);
    EXPECT_EQ(std::memcmp(&defBefore, &defAfter, sizeof defBefore), 0);
}

// Most cases sit one step outside a limit: index 250 with 250 records, slot 172 after the last
// slot 171, a definition buffer one byte short, and 23 bytes for slot 1, which holds 22. Neighbor
// health is passed with its proper size and still refused, because that type can be read but not
// written through this call.
INSTANTIATE_TEST_SUITE_P(
    Cases, TypedAccessBounds,
    ::testing::Values(BoundsCase{"ReadSlot172", false, 0, 1, 172, 64},
                      BoundsCase{"ReadSlotMinus1", false, 0, 1, -1, 64},
                      BoundsCase{"WriteSlot172", true, 0, 1, 172, 4},
                      BoundsCase{"ReadType7", false, 0, 7, kHartCmdIdxNone, 64},
                      BoundsCase{"ReadTypeMinus1", false, 0, -1, kHartCmdIdxNone, 64},
                      BoundsCase{"WriteNeighborHealth", true, 0, 5, kHartCmdIdxNone, kOwnSize},
                      BoundsCase{"ReadFileIdx250", false, 250, 0, kHartCmdIdxNone, kOwnSize},
                      BoundsCase{"ReadFileIdxMinus1", false, -1, 2, kHartCmdIdxNone, kOwnSize},
                      BoundsCase{"WriteFileIdx250", true, 250, 0, kHartCmdIdxNone, kOwnSize},
                      BoundsCase{"ReadIntoSmallBuffer", false, 0, 0, kHartCmdIdxNone, sizeof(DeviceDefinitionRecord) - 1},
                      BoundsCase{"WriteWrongSize", true, 0, 0, kHartCmdIdxNone, sizeof(DeviceDefinitionRecord) - 1},
                      BoundsCase{"WriteOversizeSlot", true, 0, 1, 1, 23},
                      BoundsCase{"WriteEmptySlot", true, 0, 1, 1, 0}),
    [](const ::testing::TestParamInfo<BoundsCase>& info) { return std::string(info.param.name); });

// The same rule for the dedicated definition reader: an index out of range returns -1 before a
// single byte of the caller's record is touched.
TEST_F(RecordsTest, ReadDefinitionOutOfRangeLeavesBufferAlone)
{
    DeviceDefinitionRecord out;
    std::memset(&out, 0x5A, sizeof out);
    EXPECT_EQ(ReadDeviceDefinition(250, &out), -1);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&out);
    for (size_t i = 0; i < sizeof out; ++i) ASSERT_EQ(bytes[i], 0x5A);
}

// Every numbered field, located independently of the database's own table.
struct FieldCase {
    // Field number as the writer takes it; offset and width come from the compiler's view of the
    // struct, so a wrong entry in the database's table cannot hide itself.
    int field;
    size_t offset;
    size_t width;
};
#define FIELD(n, member) FieldCase{n, offsetof(DeviceDefinitionRecord, member), sizeof(DeviceDefinitionRecord::member)}
// Numbers 12 and 13 are left out because they are the text fields, MAC address and long tag, which
// accept varying lengths and have their own test below. A new numbered field needs an entry here
// to be covered.
const FieldCase kFields[] = {
    FIELD(0, nProcessingState),  FIELD(1, nHandshakingStep),   FIELD(2, nBurstingState),
    FIELD(3, nBurstMessage),     FIELD(4, nCmd3BurstMessage),  FIELD(5, nCmd3UpdatePeriod),
    FIELD(6, nCmd3MaxUpdatePeriod), FIELD(7, nCmd3Bursting),   FIELD(8, nMoteId),
    FIELD(9, DeviceID),          FIELD(10, nExpandedDeviceTypeCode), FIELD(11, eDeviceType),
    FIELD(14, nSlaveID),         FIELD(15, nIOCardNumber),     FIELD(16, nChannelNumber),
    FIELD(17, nReserved17),      FIELD(18, nNumOfParents),     FIELD(19, nNumOfJoins),
    FIELD(20, nNumOfSubDevices), FIELD(21, nSubDeviceIndex),   FIELD(22, Address),
    FIELD(23, nPollingAddress),  FIELD(24, nRoutingStatus),    FIELD(25, nAllocatedPacketPeriod),
    FIELD(26, nLatency),         FIELD(27, nNumSubDevicesLastJoin), FIELD(28, nHasSubDevices),
    FIELD(29, nPipeStatus),      FIELD(30, BurstCommand),      FIELD(31, nNoBatteryLifePoll),
};
#undef FIELD

// Writes a pattern to one field at a time and compares the whole record byte by byte, so a wrong
// offset, a wrong width or a spill into a neighbor is caught. The record is read again for each
// field because earlier writes stay in it.
TEST_F(RecordsTest, FieldWriteChangesExactlyThatField)
{
    for (const FieldCase& c : kFields) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(GetDeviceDefinitionFieldWidth(c.field), static_cast<int>(c.width));
        DeviceDefinitionRecord before = Definition(3);
        std::vector<uint8_t> value(c.width);
        // The pattern depends on both field and byte position, so swapped fields or bytes show.
        // Field 3 gets 0x43, 0x44 and so on.
        for (size_t i = 0; i < c.width; ++i) value[i] = static_cast<uint8_t>(0x40 + c.field + i);
        ASSERT_EQ(WriteDeviceDefinitionField(3, c.field, value.data(), value.size()), 0);
        DeviceDefinitionRecord after = Definition(3);
        const auto* b = reinterpret_cast<const uint8_t*>(&before);
        const auto* a = reinterpret_cast<const uint8_t*>(&after);
        for (size_t i = 0; i < sizeof before; ++i) {
            bool inField = i >= c.offset && i < c.offset + c.width;
            ASSERT_EQ(a[i], inField ? value[i - c.offset] : b[i]) << "byte " << i;
        }
        // A value of the wrong width is refused.
        EXPECT_EQ(WriteDeviceDefinitionField(3, c.field, value.data(), value.size() + 1), -1);
    }
}

// Field 32 is one past the last definition field and status field 6 one past the last status
// field. The overload without a size takes it from the argument's type, so a uint32_t counts as
// four bytes.
TEST_F(RecordsTest, FieldWriterRefusesBadArguments)
{
    uint32_t value = 7;
    EXPECT_EQ(WriteDeviceDefinitionField(3, 32, value), -1);
    EXPECT_EQ(WriteDeviceDefinitionField(3, -1, value), -1);
    EXPECT_EQ(WriteDeviceDefinitionField(250, 0, value), -1);
    EXPECT_EQ(WriteDeviceDefinitionField(3, 0, nullptr, 4), -1);
    EXPECT_EQ(WriteDeviceStatusField(3, 6, value), -1);
    EXPECT_EQ(WriteDeviceStatusField(3, 4, value), -1);  // u8 field, 4 bytes given
    EXPECT_EQ(WriteDeviceStatusField(-1, 3, value), -1);
    EXPECT_EQ(WriteDeviceDefinitionText(3, 0, "x"), -1);  // not a text field
}

// Text that is too long is cut at the field size and still accepted. The MAC and the tag are
// compared by length here because a full field has no terminator inside it; the tag relies on the
// separate DeviceLongTagEnd byte, which must stay zero.
TEST_F(RecordsTest, TextFieldsAreBoundedAndKeepTheTagTerminator)
{
    const char* longMac = "00-11-22-33-44-55-66-77-88-99";  // 29 characters
    ASSERT_EQ(WriteDeviceDefinitionText(4, 12, longMac), 0);
    const char* longTag = "TAG-0123456789-0123456789-0123456789";  // 36 characters
    ASSERT_EQ(WriteDeviceDefinitionText(4, 13, longTag), 0);
    DeviceDefinitionRecord def = Definition(4);
    EXPECT_EQ(std::string(def.MACaddress, kMacTextSize), std::string(longMac, kMacTextSize));
    EXPECT_EQ(std::string(def.DeviceLongTag, kLongTagSize), std::string(longTag, kLongTagSize));
    EXPECT_EQ(def.DeviceLongTagEnd, '\0');
    // A shorter text clears the rest of the field.
    ASSERT_EQ(WriteDeviceDefinitionText(4, 13, "PT-101"), 0);
    def = Definition(4);
    EXPECT_STREQ(def.DeviceLongTag, "PT-101");
    // A caller's buffer shorter than the field is never read past.
    char shortBuffer[3] = {'A', 'B', 'C'};
    // Unlike the numeric fields, a text field accepts fewer bytes than its width. The three
    // characters carry no terminator, yet they read back as a complete string.
    ASSERT_EQ(WriteDeviceDefinitionField(4, 13, shortBuffer, sizeof shortBuffer), 0);
    EXPECT_STREQ(Definition(4).DeviceLongTag, "ABC");
}

// The type of each literal sets the number of bytes written, hence the explicit uint8_t: a plain
// 0x40 would be an int of four bytes and be refused for a one-byte field.
TEST_F(RecordsTest, StatusFieldsByNumber)
{
    ASSERT_EQ(WriteDeviceStatusField(5, 0, 12.5f), 0);
    ASSERT_EQ(WriteDeviceStatusField(5, 3, uint32_t{0}), 0);
    ASSERT_EQ(WriteDeviceStatusField(5, 4, uint8_t{0x40}), 0);
    ASSERT_EQ(WriteDeviceStatusField(5, 5, uint8_t{0x10}), 0);
    DeviceStatusRecord status = Status(5);
    EXPECT_FLOAT_EQ(status.fBatteryLife, 12.5f);
    EXPECT_EQ(status.DisconnectedStatus, 0u);
    EXPECT_EQ(status.DeviceStatus, 0x40);
    EXPECT_EQ(status.EmbeddedDeviceStatus, 0x10);
    // A byte not written here must keep its reset value of 1, which shows that the one-byte writes
    // did not spill over.
    EXPECT_EQ(status.u8DeviceFileByte1, 1);
}

// Changes every copy that crosses the interface, the definition read out, the buffer written in
// and the slot data read out, and then reads the database again to see the stored values
// unchanged.
TEST_F(RecordsTest, CopiesNeverAliasTheDatabase)
{
    int idx = WriteNewDeviceRecordEntry(2, Mac(2).c_str());
    ASSERT_GE(idx, 0);
    DeviceDefinitionRecord copy = Definition(idx);
    std::strcpy(copy.MACaddress, "changed");
    copy.nSlaveID = 99;
    EXPECT_EQ(Definition(idx).MACaddress, Mac(2));
    EXPECT_EQ(Definition(idx).nSlaveID, 1);

    uint8_t data[22] = {1, 2, 3};
    ASSERT_EQ(WriteDeviceRecordByType(idx, DB_RECORD_COMMAND_DATA, 1, data, sizeof data), 0);
    data[0] = 9;  // the caller's buffer is not the slot
    uint8_t slot[22] = {};
    ASSERT_EQ(ReadDeviceCmdData(idx, 1, slot, sizeof slot), 0);
    EXPECT_EQ(slot[0], 1);
    slot[1] = 77;  // nor is the copy out
    uint8_t again[22] = {};
    ASSERT_EQ(ReadDeviceCmdData(idx, 1, again, sizeof again), 0);
    EXPECT_EQ(again[1], 2);
}

// Covers the record types that may be written whole. Neighbor health is missing because its writes
// are refused, and command data because it is addressed by slot and tested separately.
TEST_F(RecordsTest, WholeRecordRoundTripsForEveryWritableType)
{
    struct TypeCase {
        DbRecordType type;
        size_t size;
    };
    const TypeCase cases[] = {{DB_RECORD_DEFINITION, sizeof(DeviceDefinitionRecord)},
                              {DB_RECORD_STATUS, sizeof(DeviceStatusRecord)},
                              {DB_RECORD_STATISTICS, sizeof(DeviceStatisticsRecord)},
                              {DB_RECORD_TREND, sizeof(TrendDataRecord)},
                              {DB_RECORD_CMD9_CACHE, sizeof(sStoredCmdRequest)}};
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(GetDeviceRecordSize(c.type, kHartCmdIdxNone), c.size);
        std::vector<uint8_t> in(c.size);
        // Adding the type to the pattern gives each type different contents, so a write that
        // landed in another type's table would not pass for the right one.
        for (size_t i = 0; i < c.size; ++i) in[i] = static_cast<uint8_t>(i * 7 + c.type);
        ASSERT_EQ(WriteDeviceRecordByType(7, c.type, kHartCmdIdxNone, in.data(), in.size()), 0);
        std::vector<uint8_t> out(c.size);
        ASSERT_EQ(ReadDeviceRecordByType(7, c.type, kHartCmdIdxNone, out.data(), out.size()), 0);
        EXPECT_EQ(in, out);
    }
}

// A typed write replaces the data and the timestamp of a slot but leaves the response code of the
// last answer alone. A failed answer with code 16 must therefore not block the new data, and the
// code must still be readable afterwards.
TEST_F(RecordsTest, TypedSlotWriteLandsWhateverTheStoredCode)
{
    // Command 13 answer (slot 21, 21 bytes) after a failed answer with code 16.
    HartMessage failed{};
    failed.ResponseCode = 16;
    ASSERT_EQ(WriteDeviceDataRecord(0, 21, failed, 1), 0);
    // Moves the clock on so that the timestamp checked below can only come from the typed write,
    // not from the failed answer.
    g_nowMs += 500;
    uint8_t data[21];
    for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i + 1);
    ASSERT_EQ(WriteDeviceRecordByType(0, DB_RECORD_COMMAND_DATA, 21, data, sizeof data), 0);
    uint8_t out[21] = {};
    ASSERT_EQ(ReadDeviceCmdData(0, 21, out, sizeof out), 0);
    EXPECT_EQ(std::memcmp(out, data, sizeof data), 0);
    // This reader takes the command number 13, whereas the neighboring calls take slot 21 for the
    // same answer.
    EXPECT_EQ(ReadDeviceCmdResponseCode(0, 13), 16);
    EXPECT_EQ(ReadDeviceCmdTimestamp(0, 21), g_nowMs.load());
    EXPECT_EQ(ReturnDataSizeByHartCmd(0, 21), 21u);
}

// Puts non-default values into the definition, the status and the markers first, so that the clear
// has something to undo. Slot 17 is chosen for the marker because it is in neither default list.
TEST_F(RecordsTest, ClearedRecordIsLikeAFreshOne)
{
    int idx = WriteNewDeviceRecordEntry(2, Mac(2).c_str());
    ASSERT_EQ(WriteDeviceDefinitionField(idx, 30, std::array<uint32_t, 4>{0, 0, 0, 0}), 0);
    ASSERT_EQ(SetDeviceConnectionStatus(idx, 0), 0);
    SetCmdMarker(idx, 17);
    ASSERT_EQ(ClearDeviceFromDatabase(idx), 0);
    DeviceDefinitionRecord def = Definition(idx);
    EXPECT_EQ(def.MACaddress[0], '\0');
    for (uint32_t command : def.BurstCommand) EXPECT_EQ(command, kNoBurstCommand);
    EXPECT_EQ(def.nCmd3BurstMessage, 255);
    EXPECT_EQ(Status(idx).DisconnectedStatus, 1u);
    ExpectDefaultMarkersOnly(idx);
    EXPECT_EQ(IsSlaveIdAvailable(1), 1);
    EXPECT_EQ(GetTotalDeviceCount(), 0);

    // Reused as a sub-device record, it claims no burst commands.
    int sub = WriteNewSubDeviceRecordEntry(Mac(3).c_str(), 1, 3);
    // The freed index is handed out again at once, so anything left behind by the old device would
    // surface in the new record.
    ASSERT_EQ(sub, idx);
    for (uint32_t command : Definition(sub).BurstCommand) EXPECT_EQ(command, kNoBurstCommand);
}

// ---- Client registry ---------------------------------------------------------

std::atomic<int> g_allocCalls{0};
void CountAlloc() { ++g_allocCalls; }

// Valid clients are 0 to 2. A refused registration must not run the callback, while an accepted
// one runs it immediately, so a client that registers late still gets its memory.
// CallAllocMemFuncs then runs it a second time.
TEST_F(RecordsTest, RegistryRefusesUnknownClientsAndAllocatesAtOnce)
{
    g_allocCalls = 0;
    EXPECT_EQ(RegisterAllocMemFunc(3, CountAlloc), -1);
    EXPECT_EQ(RegisterAllocMemFunc(-1, CountAlloc), -1);
    EXPECT_EQ(g_allocCalls, 0);
    EXPECT_EQ(RegisterAllocMemFunc(0, CountAlloc), 0);
    EXPECT_EQ(g_allocCalls, 1);
    CallAllocMemFuncs();
    EXPECT_EQ(g_allocCalls, 2);
    EXPECT_EQ(RegisterDeleteDeviceFunc(3, nullptr), -1);
    // A null callback is accepted for a valid client; the refusal just above is due to client
    // number 3.
    EXPECT_EQ(RegisterClearDeviceDataFunc(2, nullptr), 0);
}

// Shared by the delete callbacks, which lock the mutex for each change to it.
struct DeleteLog {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> calls;  // client, MAC
    std::vector<uint32_t> mappingRemovals;
    int readersFinished = 0;
};
// The registry takes plain function pointers, which cannot capture, so the callbacks find the
// running test's log through this global. It points to a local variable of the test and is reset
// before that goes out of scope.
DeleteLog* g_deleteLog = nullptr;

// Reads the database from another thread, as the QoS table's thread would;
// with the database mutex held by the caller it could not finish.
void ReadFromAnotherThread()
{
    // The async policy forces a second thread. A deferred task would never report ready and would
    // say nothing about whether another thread can enter the database during a callback.
    auto reader = std::async(std::launch::async, [] {
        int idx = -1;
        GetFileIndexByMac(Mac(10).c_str(), &idx);
        return GetTotalDeviceCount();
    });
    // Only a reader that finished within five seconds is counted.
    if (reader.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
        std::lock_guard<std::mutex> lock(g_deleteLog->mutex);
        ++g_deleteLog->readersFinished;
    }
}

// The client number is a template argument because the callback receives only a MAC; each instance
// is a separate function that knows which client it stands for.
template <int Client>
void RecordDelete(const char* mac)
{
    {
        // The inner scope releases the log before the reader is started, since
        // ReadFromAnotherThread locks the same non-recursive mutex to count the result.
        std::lock_guard<std::mutex> lock(g_deleteLog->mutex);
        g_deleteLog->calls.emplace_back(Client, mac);
    }
    if (Client == 0) ReadFromAnotherThread();
}

int RecordMappingRemoval(uint32_t fileIdx)
{
    std::lock_guard<std::mutex> lock(g_deleteLog->mutex);
    g_deleteLog->mappingRemovals.push_back(fileIdx);
    return 0;
}

// Deleting by MAC removes the adapter and both sub-devices, since all three records share the
// address. Three records and two registered clients give six calls, client 0 before client 2 for
// each record, and client 1 is skipped because it never registered. Client 0 starts a reader in
// each of its calls, hence three finished readers.
TEST_F(RecordsTest, DeleteByMacTellsEveryClientPerRecordWithoutTheMutex)
{
    DeleteLog log;
    g_deleteLog = &log;
    SetMappingOrderRemoveFunc(RecordMappingRemoval);
    ASSERT_EQ(RegisterDeleteDeviceFunc(0, RecordDelete<0>), 0);
    ASSERT_EQ(RegisterDeleteDeviceFunc(2, RecordDelete<2>), 0);
    int other = WriteNewDeviceRecordEntry(2, Mac(11).c_str());
    int adapter = WriteNewDeviceRecordEntry(3, Mac(10).c_str());
    int sub1 = WriteNewSubDeviceRecordEntry(Mac(10).c_str(), 1, 3);
    int sub2 = WriteNewSubDeviceRecordEntry(Mac(10).c_str(), 2, 3);
    ASSERT_EQ(GetTotalDeviceCount(), 4);

    ASSERT_EQ(ClearDeviceFromDatabaseByMacID(Mac(10).c_str()), 0);

    for (int idx : {adapter, sub1, sub2}) EXPECT_EQ(Definition(idx).MACaddress[0], '\0') << idx;
    EXPECT_EQ(Definition(other).MACaddress, Mac(11));
    ASSERT_EQ(log.calls.size(), 6u);
    for (size_t i = 0; i < log.calls.size(); ++i) {
        EXPECT_EQ(log.calls[i].first, i % 2 == 0 ? 0 : 2);
        EXPECT_EQ(log.calls[i].second, Mac(10));
    }
    EXPECT_EQ(log.readersFinished, 3);
    // One mapping removal is expected per record, in the order adapter, first sub-device, second
    // sub-device.
    EXPECT_EQ(log.mappingRemovals, (std::vector<uint32_t>{uint32_t(adapter), uint32_t(sub1), uint32_t(sub2)}));
    EXPECT_EQ(GetTotalDeviceCount(), 1);
    g_deleteLog = nullptr;
}

std::atomic<int> g_clearMemCalls{0};
std::atomic<int> g_freeMemSawDatabase{0};
void CountClearMem() { ++g_clearMemCalls; }
// Counts only if the database still reports itself initialized and the device can still be found
// by its MAC, so a callback that ran after the records were gone would leave the counter at 0.
void FreeMemReadsDatabase()
{
    int idx = -1;
    if (IsDatabaseInitialized() && GetFileIndexByMac(Mac(2).c_str(), &idx) == 0) ++g_freeMemSawDatabase;
}

// After a full clear the next free index is 0 again, the default markers are back and slave ID 0
// is still reserved.
TEST_F(RecordsTest, FullClearEmptiesAllAndTellsClients)
{
    g_clearMemCalls = 0;
    ASSERT_EQ(RegisterClearMemFunc(1, CountClearMem), 0);
    WriteNewDeviceRecordEntry(1, Mac(1).c_str());
    WriteNewDeviceRecordEntry(2, Mac(2).c_str());
    ClearDeviceDatabase();
    EXPECT_EQ(g_clearMemCalls, 1);
    EXPECT_EQ(GetTotalDeviceCount(), 0);
    EXPECT_EQ(ReturnNextAvailableFileIndex(), 0);
    EXPECT_EQ(IsSlaveIdAvailable(0), 0);
    EXPECT_EQ(IsSlaveIdAvailable(1), 1);
    ExpectDefaultMarkersOnly(0);
    // The access point can be created again and counts once.
    EXPECT_EQ(WriteNewDeviceRecordEntry(1, Mac(1).c_str()), 0);
    // A device count that survived the clear would give more than 1 here.
    EXPECT_EQ(GetTotalDeviceCount(), 1);
}

TEST_F(RecordsTest, ShutdownFreesClientsWhileTheDatabaseStillExists)
{
    g_freeMemSawDatabase = 0;
    // The callback looks this device up during shutdown, so it has to exist beforehand.
    WriteNewDeviceRecordEntry(2, Mac(2).c_str());
    ASSERT_EQ(RegisterFreeMemFunc(0, FreeMemReadsDatabase), 0);
    // The free callbacks must run before the storage is released, because a client may still need
    // the records to clean up its own memory.
    ShutdownDatabase();
    EXPECT_EQ(g_freeMemSawDatabase, 1);
    EXPECT_FALSE(IsDatabaseInitialized());
    // Calls after shutdown are refused rather than touching freed storage.
    DeviceDefinitionRecord def{};
    EXPECT_EQ(ReadDeviceDefinition(0, &def), -1);
    EXPECT_EQ(WriteNewDeviceRecordEntry(2, Mac(2).c_str()), -1);
    ASSERT_EQ(InitializeDatabase(), 0);  // for TearDown
}

}  // namespace
