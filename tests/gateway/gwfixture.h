// Shared fixture: a fresh database with the gateway's record 0 and one field
// device, the sandbox's private files cleared, local time fixed to UTC.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "devicedb/cmddata.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "gateway/gateway_services.h"
#include "gateway/gateway_state.h"
#include "hartcmd/hart_cmd_index.h"
#include "tests/support/files.h"

namespace gwtest {

// SetUp empties this log, so Commands() returns just what the current test caused.
inline constexpr const char* kCommandsLog = "/sandbox/commands.log";
inline constexpr int kDeviceIdx = 1;
// The field device's unique address in stored order, and as a host sends it.
inline constexpr uint8_t kDeviceStored[5] = {0x1E, 0xE1, 0x56, 0x34, 0x12};
// Uses the same conversion as the gateway code, so requests follow the wire order without a second
// copy of the bytes.
inline std::vector<uint8_t> DeviceWire()
{
    uint8_t wire[5];
    ConvertAddressToWireOrder(kDeviceStored, wire);
    return {wire, wire + 5};
}

// The fixed time source reads this variable at each call, so a test can move the time by assigning
// it.
inline time_t g_now = 0;
inline time_t FixedNow() { return g_now; }
// Local (UTC) time of a date and time.
inline time_t At(int year, int month, int day, int hour, int minute, int second)
{
    // Years count from 1900 and months from 0 in this structure. The result is UTC only after
    // SetUp has set the time zone, since mktime works in local time.
    struct tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return mktime(&t);
}

// Reads into a buffer of the full slot size, then cuts or zero-pads it to the size asked for.
inline std::vector<uint8_t> Stored(int32_t cmdIdx, size_t size)
{
    std::vector<uint8_t> bytes(GetHartCmdSlotSize(cmdIdx));
    ReadDeviceCmdData(kAccessPointFileIdx, cmdIdx, bytes.data(), bytes.size());
    bytes.resize(size);
    return bytes;
}
inline void Store(int32_t cmdIdx, const std::vector<uint8_t>& bytes)
{
    WriteDeviceCmdDataRaw(kAccessPointFileIdx, cmdIdx, bytes.data(), bytes.size());
}

inline uint8_t GatewayStatus()
{
    DeviceStatusRecord status{};
    ReadDeviceStatus(kAccessPointFileIdx, &status);
    return status.DeviceStatus;
}

inline std::string Commands() { return testsupport::ReadFile(kCommandsLog); }

// Opens a new database for each test and closes it afterwards. Derived fixtures must call this
// SetUp first and register their own services after it.
class GatewayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to come before the lines that delete and overwrite files at the service's real
        // paths.
        ASSERT_TRUE(testsupport::InSandbox()) << "run through the sandbox: the test writes the service's paths";
        // The zone must be in force before At() is called below, or the fixed time would shift by
        // the host's offset.
        setenv("TZ", "UTC", 1);
        tzset();
        unlink(kConfigChangeCounterFile);
        unlink(kGatewayCmdDataFile);
        testsupport::WriteFile(kCommandsLog, "");
        g_now = At(2026, 12, 17, 10, 20, 30);
        SetGatewayTimeSource(FixedNow);
        // An empty set, so no fake from an earlier test can answer.
        RegisterGatewayServices({});
        ASSERT_EQ(InitializeDatabase(), 0);

        // The gateway has to be record 0, because the helpers above read and write its data
        // through kAccessPointFileIdx.
        DeviceDefinitionRecord gateway{};
        gateway.nProcessingState = 1;
        gateway.eDeviceType = DEVICE_TYPE_ACCESS_POINT;
        std::strcpy(gateway.MACaddress, "00-1B-1E-00-00-00-00-01");
        gateway.nSlaveID = kAccessPointSlaveId;
        gateway.nMoteId = 1;
        gateway.Address[0] = 0x01;
        gateway.Address[1] = 0xE1;
        gateway.Address[2] = 0x01;
        ASSERT_EQ(WriteDeviceDefinition(kAccessPointFileIdx, gateway), 0);
        DeviceDefinitionRecord device{};
        device.nProcessingState = 1;
        device.eDeviceType = DEVICE_TYPE_WIHART;
        std::strcpy(device.MACaddress, "00-1B-1E-00-00-00-00-02");
        device.nSlaveID = 1;
        device.nMoteId = 2;
        // Stored order goes into the record; requests carry the wire order from DeviceWire().
        std::memcpy(device.Address, kDeviceStored, 5);
        ASSERT_EQ(WriteDeviceDefinition(kDeviceIdx, device), 0);

        // The gateway's identity as start-up leaves it: counter 0x0102.
        std::vector<uint8_t> cmd0(22, 0);
        cmd0[0] = 254;
        // High byte first. One increment from here gives the 0x0103 that many tests expect.
        cmd0[14] = 0x01;
        cmd0[15] = 0x02;
        Store(HART_IDX_CMD0000_RSP, cmd0);
        Store(HART_IDX_CMD0074_RSP, {4, 8, 1, 0, 1, 10, 0, 3});
        std::vector<uint8_t> cmd84(48, 0);
        cmd84[4] = 0x60;
        Store(HART_IDX_CMD0084_RSP, cmd84);
    }
    // Also runs when an assertion in SetUp fails. Dropping the time source and the services keeps
    // the fixed clock and the fakes out of later tests.
    void TearDown() override
    {
        ShutdownDatabase();
        SetGatewayTimeSource(nullptr);
        RegisterGatewayServices({});
    }
};

}  // namespace gwtest
