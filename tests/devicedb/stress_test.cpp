// Many threads reading and writing the database at once: every copy out is a
// whole record, never half of one writer's value and half of another's.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dbfixture.h"

using namespace dbtest;

namespace {

constexpr int kWriters = 3;
constexpr int kReaders = 3;
constexpr int kIterations = 3000;
constexpr int kSharedRecords = 8;  // records 0..7 are rewritten whole all the time
constexpr int32_t kSlot = 7;    // command 3 answer, 24 bytes

// A definition whose every numeric field and both text fields carry one value.
DeviceDefinitionRecord Pattern(uint32_t value)
{
    // Fields not assigned below start at zero, so two patterns built from the same value agree
    // when their bytes are compared.
    DeviceDefinitionRecord def{};
    // The text fields follow the value too. For 300 the MAC ends in 2C (300 & 0xFF = 44) and the
    // tag is filled with 'O' (300 % 26 = 14).
    std::snprintf(def.MACaddress, sizeof def.MACaddress, "00-00-00-00-00-00-00-%02X", value & 0xFF);
    std::memset(def.DeviceLongTag, 'A' + static_cast<int>(value % 26), kLongTagSize);
    def.nProcessingState = def.nHandshakingStep = def.nMoteId = def.DeviceID = value;
    def.nNumOfParents = def.nNumOfJoins = def.nLatency = value;
    for (uint32_t& command : def.BurstCommand) command = value;
    def.nAllocatedPacketPeriod = value;
    def.eDeviceType = DEVICE_TYPE_WIHART;
    // All shared records carry the same slave id, so the readers' lookup of 200 has records to
    // find while they are being rewritten.
    def.nSlaveID = 200;
    return def;
}

// Takes one field as the witness, rebuilds the full pattern from it and compares the bytes.
// Whichever writer came last passes; a mixture of two writers' values does not.
bool IsWhole(const DeviceDefinitionRecord& def)
{
    uint32_t v = def.nMoteId;
    DeviceDefinitionRecord expected = Pattern(v);
    return std::memcmp(&def, &expected, sizeof def) == 0;
}

class StressTest : public DatabaseTest {};

TEST_F(StressTest, ConcurrentReadersAndWritersKeepRecordsWhole)
{
    // Seeding gives a reader that runs before the first writer a complete pattern to check.
    for (int i = 0; i < kSharedRecords; ++i) ASSERT_EQ(WriteDeviceDefinition(i, Pattern(1)), 0);
    std::atomic<int> torn{0};
    std::atomic<int> tornSlots{0};
    std::atomic<int> createFailures{0};
    std::vector<std::thread> threads;

    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([w] {
            for (int k = 0; k < kIterations; ++k) {
                // Writers use separate ranges: 1 to 3000, 3001 to 6000 and 6001 to 9000. Two of
                // them at the same step target the same record with different values, so mixing
                // their writes would show.
                uint32_t value = static_cast<uint32_t>(w * kIterations + k + 1);
                int idx = k % kSharedRecords;
                WriteDeviceDefinition(idx, Pattern(value));
                HartMessage answer{};
                answer.ByteCount = 24;
                std::memset(answer.uHartResponseData, static_cast<int>(value & 0xFF), 24);
                WriteDeviceDataRecord(idx, kSlot, answer, 1);
            }
        });
    }
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&torn, &tornSlots] {
            for (int k = 0; k < kIterations; ++k) {
                int idx = k % kSharedRecords;
                DeviceDefinitionRecord def{};
                ReadDeviceDefinition(idx, &def);
                if (!IsWhole(def)) ++torn;
                uint8_t slot[24];
                ReadDeviceCmdData(idx, kSlot, slot, sizeof slot);
                for (uint8_t byte : slot) {
                    // A whole answer repeats one byte 24 times, so any byte unlike the first means
                    // a torn copy. The break counts each bad copy once.
                    if (byte != slot[0]) {
                        ++tornSlots;
                        break;
                    }
                }
                // The results of these two calls are ignored; they add more kinds of reading to
                // the contention.
                IsDeviceDataStaleByDeviceIndex(idx, 3, STALE_CHECK_ANY_CODE);
                int found = -1;
                GetFileIndexBySlaveId(200, &found);
            }
        });
    }
    // Devices joining and leaving in the records above the shared ones.
    threads.emplace_back([&createFailures] {
        for (int k = 0; k < kIterations / 10; ++k) {
            std::string mac = Mac(5000 + k);
            int idx = WriteNewDeviceRecordEntry(5000 + k, mac.c_str());
            // An index below 8 means a failed creation or a shared record handed out as free.
            // Skipping the round keeps the calls below from altering a record the other threads
            // are checking.
            if (idx < kSharedRecords) {
                ++createFailures;
                continue;
            }
            SetDeviceConnectionStatus(idx, 0);
            WriteNewSubDeviceRecordEntry(mac.c_str(), 1, 5000 + k);
            SetMoteAndSubDevicesConnectionStatus(idx, 1);
            ClearDeviceFromDatabaseByMacID(mac.c_str());
        }
    });
    // The counters and the final database state are checked after every thread has ended.
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(torn, 0);
    EXPECT_EQ(tornSlots, 0);
    EXPECT_EQ(createFailures, 0);
    // Every joined device left again and gave back its slave id.
    EXPECT_EQ(GetTotalDeviceCount(), 0);
    // Index 8 being free again shows that the join and leave rounds left no record behind directly
    // above the shared ones.
    EXPECT_EQ(ReturnNextAvailableFileIndex(), kSharedRecords);
}

}  // namespace
