// Shared fixture: a fresh database per test, with the clock and the seams
// under the test's control.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>

#include "board/gpio.h"
#include "devicedb/cmddata.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"

namespace dbtest {

inline std::atomic<uint64_t> g_nowMs{1000000};
inline uint64_t TestClock() { return g_nowMs.load(); }

// The device-live line as the board's stand-in keeps it: "1", "0", or "" when
// never driven.
inline std::string LiveLine()
{
    std::string value;
    if (FILE* file = std::fopen("/tmp/gpio/line7", "r")) {
        int c = std::fgetc(file);
        if (c != EOF) value = static_cast<char>(c);
        std::fclose(file);
    }
    return value;
}
inline void LiveLineOff() { fnToggleDeviceGpio(1); }

// MAC text in the manager's dash form, distinct per n.
inline std::string Mac(int n)
{
    char text[kMacTextSize];
    std::snprintf(text, sizeof text, "00-1B-1E-00-00-00-%02X-%02X", (n >> 8) & 0xFF, n & 0xFF);
    return text;
}

class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_nowMs = 1000000;
        SetDatabaseClock(TestClock);
        SetStaleDataTimeoutSource(nullptr);
        LiveLineOff();
        SetMappingOrderRemoveFunc(nullptr);
        ASSERT_EQ(InitializeDatabase(), 0);
    }
    void TearDown() override
    {
        ShutdownDatabase();
        SetDatabaseClock(nullptr);
        SetMappingOrderRemoveFunc(nullptr);
    }

    static DeviceDefinitionRecord Definition(int fileIdx)
    {
        DeviceDefinitionRecord def{};
        EXPECT_EQ(ReadDeviceDefinition(fileIdx, &def), 0);
        return def;
    }
    static DeviceStatusRecord Status(int fileIdx)
    {
        DeviceStatusRecord status{};
        EXPECT_EQ(ReadDeviceStatus(fileIdx, &status), 0);
        return status;
    }
    // A WirelessHART device with a unique address in stored order.
    static int AddDevice(int n, uint32_t moteId, const uint8_t (&stored)[5])
    {
        int idx = WriteNewDeviceRecordEntry(moteId, Mac(n).c_str());
        EXPECT_GE(idx, 0);
        EXPECT_EQ(WriteDeviceDefinitionField(idx, 22, stored), 0);
        return idx;
    }
};

}  // namespace dbtest
