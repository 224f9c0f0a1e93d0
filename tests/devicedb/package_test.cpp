// Stored requests packaged for the WiHart Tx thread, and the command 77
// wrapper around a sub-device's request.
#include <gtest/gtest.h>

#include <vector>

#include "core/pool.h"
#include "core/queue.h"
#include "dbfixture.h"

using namespace dbtest;

namespace {

// Slot index, not a command number, of the stored request that supplies the front of the wrapper.
constexpr int32_t kCmd77Request = 60;
// These nine bytes must come out unchanged at the front of a wrapped request, so the embedded
// command, its count and its data start at offset 9.
const std::vector<uint8_t> kCmd77Header = {1, 2, 5, 0x82, 0x11, 0x22, 0x33, 0x44, 0x55};

class PackageTest : public DatabaseTest {
protected:
    void SetUp() override
    {
        DatabaseTest::SetUp();
        // A wrap case holds two buffers at once, the request and the wrapped copy, so four leave
        // room to spare while staying quick to drain.
        ASSERT_EQ(PoolMgrCreateWiHartRequestPool(4), 0);
        ASSERT_EQ(WriteNewDeviceRecordEntry(1, Mac(1).c_str()), 0);
        ASSERT_GE(WriteNewDeviceRecordEntry(2, Mac(2).c_str()), 0);
        // The sub-device is created under its parent's MAC address, so the tests reach it by
        // record index or slave ID; the MAC alone would not tell the two apart.
        sub_ = WriteNewSubDeviceRecordEntry(Mac(2).c_str(), 1, 2);
        ASSERT_GE(sub_, 0);
        ASSERT_EQ(WriteDeviceCmdDataRaw(sub_, kCmd77Request, kCmd77Header.data(), kCmd77Header.size()), 0);
        // Slot 60 is not among the slots marked after a reset. Without this marker the stored
        // header counts as absent and the wrapper returns 0.
        SetCmdMarker(sub_, kCmd77Request);
    }
    void TearDown() override
    {
        // Teardown runs in the reverse order of SetUp, so the base fixture goes last.
        PoolMgrDestroyWiHartRequestPool();
        DatabaseTest::TearDown();
    }
    QueueItem Item(int32_t command, uint32_t rawForward, void* request) const
    {
        QueueItem item{};
        QueueItemInit(&item, 10, 0, ReadSlaveIdByIndex(sub_), QUEUE_WIHART_SUCCESS, nullptr, request, command,
                      Mac(2).c_str());
        item.rawForward = rawForward;
        return item;
    }
    int sub_ = -1;
};

struct WrapCase {
    const char* name;
    int32_t command;
    uint32_t rawForward;
    std::vector<uint8_t> request;
    int result;
    std::vector<uint8_t> fromByte9;  // embedded command, count, data
};

void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> Cmd48Request()
{
    std::vector<uint8_t> request(26);
    for (int i = 0; i < 25; ++i) request[i] = static_cast<uint8_t>(i + 1);
    request[25] = 1;
    return request;
}

// For command 48 the expected count byte is 0 although all 26 request bytes follow it.
std::vector<uint8_t> Cmd48Expected()
{
    std::vector<uint8_t> expected = {48, 0};
    std::vector<uint8_t> request = Cmd48Request();
    expected.insert(expected.end(), request.begin(), request.end());
    return expected;
}

class Wrap77 : public PackageTest, public ::testing::WithParamInterface<WrapCase> {};

TEST_P(Wrap77, ByteExact)
{
    const WrapCase& c = GetParam();
    void* request = PoolMgrReserveWiHartRequestItem();
    ASSERT_NE(request, nullptr);
    if (!c.request.empty()) std::memcpy(request, c.request.data(), c.request.size());
    QueueItem item = Item(c.command, c.rawForward, request);
    QueueItem out{};
    ASSERT_EQ(PackageSubDeviceCommandIn77(&out, item), c.result);
    if (c.result == 0) {
        // A refused wrap still fills the output: it is the input item byte for byte, request
        // pointer included.
        EXPECT_EQ(std::memcmp(&out, &item, sizeof item), 0);
    } else {
        EXPECT_EQ(out.hartCmd, 77);
        // The wrapped bytes live in a pool buffer of their own and the request stays with the
        // caller, which is why the test frees both.
        ASSERT_NE(out.wiHartData, request);
        const auto* bytes = static_cast<const uint8_t*>(out.wiHartData);
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 9), kCmd77Header);
        EXPECT_EQ(std::vector<uint8_t>(bytes + 9, bytes + 9 + c.fromByte9.size()), c.fromByte9);
        PoolMgrFreeWiHartRequestItem(&out.wiHartData);
    }
    PoolMgrFreeWiHartRequestItem(&request);
}

// Above 255 the embedded command is 31, and the real number leads the data high byte first: 1152
// is 0x0480, so three data bytes give a count of 5. With rawForward set, the request's first byte
// is the count. The limits follow from one-byte sums: 9 + 2 + 244 is 255 and fits, 245 makes 256,
// and an extended count of 254 + 2 is also 256.
INSTANTIATE_TEST_SUITE_P(
    Cases, Wrap77,
    ::testing::Values(
        WrapCase{"Cmd0", 0, 0, {}, 1, {0, 0, 0, 0, 0, 0}},
        WrapCase{"Cmd3", 3, 0, {}, 1, {3, 0, 0, 0, 0, 0}},
        WrapCase{"Cmd9KeepsItsNineBytes", 9, 0, {1, 2, 3, 4, 5, 6, 7, 8, 3}, 1, {9, 8, 1, 2, 3, 4, 5, 6, 7, 8, 3}},
        WrapCase{"Cmd33KeepsItsCount", 33, 0, {7, 8, 9, 10, 3}, 1, {33, 4, 7, 8, 9, 10, 3}},
        WrapCase{"Cmd48WithData", 48, 0, Cmd48Request(), 1, Cmd48Expected()},
        WrapCase{"Cmd1152", 1152, 0, {1, 2, 3}, 1, {31, 5, 0x04, 0x80, 1, 2, 3}},
        WrapCase{"RawForward", 3, 1, {2, 0xAA, 0xBB}, 1, {3, 2, 0xAA, 0xBB}},
        WrapCase{"UnlistedAbove255", 1000, 0, {1, 0x55}, 1, {31, 3, 0x03, 0xE8, 0x55}},
        WrapCase{"ExtendedCountOverflows", 1000, 1, {254}, 0, {}},
        WrapCase{"FrameCountOverflows", 3, 1, {245}, 0, {}},
        WrapCase{"LongestThatFits", 3, 1, {244}, 1, {3, 244}}),
    [](const ::testing::TestParamInfo<WrapCase>& info) { return std::string(info.param.name); });

// Tries both reasons for refusal in turn, first a header without its marker, then an empty pool.
// Once the buffers are returned the same item wraps, which shows that the pool alone stood in the
// way.
TEST_F(PackageTest, NoStoredHeaderOrNoBufferMeansNoWrap)
{
    QueueItem item = Item(3, 0, nullptr);
    QueueItem out{};
    ClearCmdTimestamp(sub_, kCmd77Request);
    EXPECT_EQ(PackageSubDeviceCommandIn77(&out, item), 0);
    SetCmdMarker(sub_, kCmd77Request);
    std::vector<void*> held;
    while (void* buffer = PoolMgrReserveWiHartRequestItem()) held.push_back(buffer);
    EXPECT_EQ(PackageSubDeviceCommandIn77(&out, item), 0);
    EXPECT_EQ(out.hartCmd, 3);
    EXPECT_EQ(out.wiHartData, nullptr);
    for (void* buffer : held) PoolMgrFreeWiHartRequestItem(&buffer);
    EXPECT_EQ(PackageSubDeviceCommandIn77(&out, item), 1);
    PoolMgrFreeWiHartRequestItem(&out.wiHartData);
}

// The request for command 84 is kept in slot 62. A null result covers three different causes: a
// missing marker, an unsupported command and an unknown slave ID.
TEST_F(PackageTest, StoredRequestOnlyWithItsMarker)
{
    uint8_t slave = ReadSlaveIdByIndex(sub_);
    const uint8_t tag[2] = {0x12, 0x34};
    ASSERT_EQ(WriteDeviceCmdDataRaw(sub_, 62, tag, sizeof tag), 0);  // command 84 request, marked by default
    void* buffer = PackageStoredRequest(84, slave);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(buffer)[0], 0x12);
    EXPECT_EQ(static_cast<uint8_t*>(buffer)[1], 0x34);
    PoolMgrFreeWiHartRequestItem(&buffer);
    EXPECT_EQ(PackageStoredRequest(11, slave), nullptr);  // no marker on the command 11 request
    EXPECT_EQ(PackageStoredRequest(4, slave), nullptr);   // unsupported
    EXPECT_EQ(PackageStoredRequest(84, 200), nullptr);    // unknown slave id
}

}  // namespace
