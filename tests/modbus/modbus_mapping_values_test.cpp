// The value functions only the XML mappings use: the age flags of the four
// process values, the device-variable codes, the gateway's data age and the
// network statistics read from the QoS module.
#include <gtest/gtest.h>

#include "core/bytes.h"
#include "core/os.h"
#include "modbus/modbus_values.h"
#include "qos/qos_detail.h"
#include "tests/modbus/modbus_db_fixture.h"

namespace {

using mbdb::g_nowMs;
using mbtest::Bytes;

constexpr int kFieldCmd3UpdatePeriod = 5;
constexpr int kFieldCmd3Bursting = 7;
constexpr uint32_t kPeriodMs = 4000;
// The period is stored in units of 1/32 ms, while the test clock counts milliseconds: 4000 ms is
// stored as 128000.
constexpr uint32_t kPeriodHartTime = kPeriodMs * 32;  // 1/32 ms

class MappingValues : public mbdb::ModbusDbTest {
protected:
    // A register is two bytes, so 8 registers return 16 bytes. The buffer has the size of the
    // largest value, and registers must not ask for more than that.
    Bytes Value(MbGetValueFunc f, size_t registers)
    {
        uint8_t out[kMbValueMaxBytes]{};
        f(&slave_, out);
        return Bytes(out, out + 2 * registers);
    }
    // The period is written even when the burst is switched off, so Burst(0) changes nothing but
    // the bursting field.
    void Burst(uint32_t bursting)
    {
        ASSERT_EQ(WriteDeviceDefinitionField(device_, kFieldCmd3Bursting, bursting), 0);
        ASSERT_EQ(WriteDeviceDefinitionField(device_, kFieldCmd3UpdatePeriod, kPeriodHartTime), 0);
    }
    uint8_t slave_ = 1;
};

TEST_F(MappingValues, AgeFlagsShowValuesUpdatedWithinThreeBurstPeriods)
{
    const MbGetValueFunc ages[] = {GetDevPVAge, GetDevSVAge, GetDevTVAge, GetDevQVAge};
    Burst(1);
    for (int v = 0; v < 4; ++v) EXPECT_EQ(Value(ages[v], 1), (Bytes{0, 0})) << "never updated: " << v;
    // The index follows the order of the ages array: 0 is PV, 1 is SV, 2 is TV and 3 is QV.
    ASSERT_EQ(WriteDeviceVariableTimestamp(device_, 1), 0);
    // Three periods are 12000 ms, and the limit is inclusive: the flag still holds at 12000 and
    // drops at 12001.
    g_nowMs += 3 * kPeriodMs;
    EXPECT_EQ(Value(GetDevSVAge, 1), (Bytes{0, 1})) << "exactly three periods back";
    EXPECT_EQ(Value(GetDevPVAge, 1), (Bytes{0, 0})) << "only the SV was updated";
    g_nowMs += 1;
    EXPECT_EQ(Value(GetDevSVAge, 1), (Bytes{0, 0}));
    ASSERT_EQ(WriteDeviceVariableTimestamp(device_, 3), 0);
    EXPECT_EQ(Value(GetDevQVAge, 1), (Bytes{0, 1}));
    // QV was stamped at the present clock time, so its flag can only drop because the burst is
    // off.
    Burst(0);
    EXPECT_EQ(Value(GetDevQVAge, 1), (Bytes{0, 0})) << "without a burst there is no age to trust";
    uint8_t none = 77;  // no such slave id
    uint8_t out[kMbValueMaxBytes]{};
    GetDevPVAge(&none, out);
    EXPECT_EQ(out[1], 0);
}

TEST_F(MappingValues, VariableCodesComeFromTheNewerOfCommandsNineAndThirtyThree)
{
    // Command 9 carries a code every 8 bytes from offset 1, command 33 every 6 bytes from offset
    // 0. The values start at 10 and at 0xA0, so each result shows which answer it came from.
    Bytes cmd9(60);
    for (int slot = 0; slot < 8; ++slot) cmd9[1 + 8 * slot] = static_cast<uint8_t>(10 + slot);
    Bytes cmd33(24);
    for (int slot = 0; slot < 4; ++slot) cmd33[6 * slot] = static_cast<uint8_t>(0xA0 + slot);

    Store(device_, 33, cmd33);
    g_nowMs += 10;
    Store(device_, 9, cmd9);
    EXPECT_EQ(Value(GetDevVariableCodes, 8), (Bytes{0, 10, 0, 11, 0, 12, 0, 13, 0, 14, 0, 15, 0, 16, 0, 17}));

    g_nowMs += 10;
    // Command 33 has only four slots. It supplies slots 0 to 3, and the fresh command 9 still
    // fills 4 to 7.
    Store(device_, 33, cmd33);  // newer now; command 9 still fresh
    EXPECT_EQ(Value(GetDevVariableCodes, 8), (Bytes{0, 0xA0, 0, 0xA1, 0, 0xA2, 0, 0xA3, 0, 14, 0, 15, 0, 16, 0, 17}));

    g_nowMs += mbdb::kStaleAfterMs + 1;
    Store(device_, 33, cmd33);  // command 9 aged out: its slots 4 to 7 are not shown
    EXPECT_EQ(Value(GetDevVariableCodes, 8), (Bytes{0, 0xA0, 0, 0xA1, 0, 0xA2, 0, 0xA3, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// The figures the QoS thread publishes at the end of an update cycle.
void PublishCycle(uint64_t updateTime)
{
    QoSNetworkStats stats{};
    stats.fNetReliability = 99.5f;
    stats.fNetPathStability = 87.25f;
    stats.nNetLatency = 1234;
    stats.nLostUpstreamPackets = 0x01020304;
    PublishQoSNetworkStats(stats);
    SetLastQoSUpdateTime(updateTime);
}

TEST_F(MappingValues, GatewayFiguresComeFromTheQosModule)
{
    uint8_t out[kMbValueMaxBytes]{};
    // The published figures are shared by the whole process, so they are cleared before and after
    // the test.
    ResetQoSPublishedData();
    GetGwNetLatency(nullptr, out);
    EXPECT_EQ(GetU32BE(out), 0u) << "no cycle yet: zeros";
    GetGwDataAge(nullptr, out);
    EXPECT_EQ(GetU16BE(out), 0xFFFF) << "no update yet: the oldest age there is";

    const uint64_t now = GetRealtimeMs() / 1000;
    PublishCycle(now - 42);
    GetGwNetReliability(nullptr, out);
    EXPECT_FLOAT_EQ(GetFloatBE(out), 99.5f);
    GetGwNetPathStability(nullptr, out);
    EXPECT_FLOAT_EQ(GetFloatBE(out), 87.25f);
    GetGwNetLatency(nullptr, out);
    EXPECT_EQ(GetU32BE(out), 1234u);
    GetGwLostUpstreamPackets(nullptr, out);
    EXPECT_EQ((Bytes{out[0], out[1], out[2], out[3]}), (Bytes{1, 2, 3, 4}));

    GetGwDataAge(nullptr, out);
    // The real clock runs on between taking now and this call, hence a range instead of exactly
    // 42.
    EXPECT_GE(GetU16BE(out), 42);
    EXPECT_LE(GetU16BE(out), 44);
    SetLastQoSUpdateTime(now + 100);  // the clock was set back since
    GetGwDataAge(nullptr, out);
    // An update time in the future gives age 0; a plain unsigned subtraction would give a huge
    // age.
    EXPECT_EQ(GetU16BE(out), 0);
    SetLastQoSUpdateTime(now - 100000);
    GetGwDataAge(nullptr, out);
    // An age of 100000 seconds does not fit 16 bits. It stops at 65535 instead of wrapping to
    // 34464.
    EXPECT_EQ(GetU16BE(out), 0xFFFF);
    ResetQoSPublishedData();
}

}  // namespace
