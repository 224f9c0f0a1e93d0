// A fresh device database per test, with devices made the way the link makes
// them, for the device-file, request-file and socket-command tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/bytes.h"
#include "core/os.h"
#include "devicedb/cmddata.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "hartcmd/hart_cmd_index.h"
#include "tests/support/files.h"

namespace weblinktest {

// The low 16 bits of the number fill the last two pairs: 2 ends in 00-02 and 258 in 01-02. Numbers
// 65536 apart give the same text.
inline std::string Mac(int n)
{
    char text[kMacTextSize];
    std::snprintf(text, sizeof text, "00-1B-1E-00-00-00-%02X-%02X", (n >> 8) & 0xFF, n & 0xFF);
    return text;
}

// Field numbers of the definition record.
enum DefinitionField : int {
    DEF_HANDSHAKING_STEP = 1,
    DEF_CMD3_UPDATE_PERIOD = 5,
    DEF_CMD3_BURSTING = 7,
    DEF_DEVICE_ID = 9,
    DEF_EXPANDED_TYPE = 10,
    DEF_DEVICE_TYPE = 11,
    DEF_LONG_TAG = 13,
    DEF_SLAVE_ID = 14,
    DEF_PARENTS = 18,
    DEF_JOINS = 19,
    DEF_SUB_DEVICES = 20,
    DEF_ADDRESS = 22,
    DEF_POLLING_ADDRESS = 23,
    DEF_PIPE_STATUS = 29,
};

class WeblinkDbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testsupport::InSandbox());
        ASSERT_EQ(InitializeDatabase(), 0);
        // The access point must be the first record so that it gets its fixed index. It takes
        // number 1, so tests add their devices from 2 upwards.
        ASSERT_EQ(WriteNewDeviceRecordEntry(1, Mac(1).c_str()), kAccessPointFileIdx);
    }
    void TearDown() override { ShutdownDatabase(); }

    // A connected device with its handshake done and a unique address.
    static int AddDevice(int n, bool connected = true)
    {
        const int idx = WriteNewDeviceRecordEntry(static_cast<uint32_t>(n), Mac(n).c_str());
        EXPECT_GT(idx, 0);
        // The number is cut to one byte here, so addresses are distinct only for numbers that
        // differ in their low eight bits.
        const uint8_t address[kUniqueAddressSize] = {0x10, 0x3A, static_cast<uint8_t>(n), 0x00, 0x10};
        // Failures are recorded with EXPECT because ASSERT needs a function that returns void, and
        // this one returns the index.
        EXPECT_EQ(WriteDeviceDefinitionField(idx, DEF_ADDRESS, address), 0);
        if (connected) Connect(idx);
        return idx;
    }
    static void Connect(int idx)
    {
        EXPECT_EQ(SetDeviceConnectionStatus(idx, 0), 0);
        EXPECT_EQ(WriteDeviceDefinitionField(idx, DEF_HANDSHAKING_STEP, uint32_t{DEVICE_INIT_COMPLETE}), 0);
    }
    // Returns a copy taken at the time of the call, so a test has to ask again after each change.
    // A failed read gives an all-zero record and a recorded failure.
    static DeviceDefinitionRecord Definition(int idx)
    {
        DeviceDefinitionRecord d{};
        EXPECT_EQ(ReadDeviceDefinition(idx, &d), 0);
        return d;
    }
};

}  // namespace weblinktest
