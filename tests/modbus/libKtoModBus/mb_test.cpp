/*
 * Drives the library through its C-style entry points and checks what comes out the other side.
 * Frames built by the mbtest helpers go into eMBTCPDispatchFrame, which passes requests to the
 * sink callbacks; these log a copy in g_seen and give the buffer back to the pool, so a test can
 * look at the result code, the log and the pool's count. The tests below the fixture call the
 * function-code table, the checking handlers and the stack state directly. Those calls take no
 * handle, so what one test sets can reach the next in the same process.
 */
#include "modbus/libKtoModBus/mb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/pool.h"
#include "tests/modbus/mb_test_client.h"

namespace {

using mbtest::Bytes;

// One sink call as logged. The frame holds the whole kMbMaxAdu buffer, not just the request's own
// bytes, and stays empty when the sink got no request.
struct Seen {
    int32_t socket;
    uint8_t unitId;
    bool hadRequest;
    Bytes frame;
    int kind;          // MbRequestKind, or -1 for an invalid request
    MbException code;  // for invalid requests
};
std::vector<Seen> g_seen;

void OnRequest(int32_t socket, uint8_t unitId, ModbusRequest* request, MbRequestKind kind)
{
    // The copy has to come before the free below, after which the buffer belongs to the pool
    // again. A null request is logged too, since the empty-pool test delivers one.
    g_seen.push_back({socket, unitId, request != nullptr,
                      request != nullptr ? Bytes(request->frame, request->frame + kMbMaxAdu) : Bytes{}, kind,
                      MB_EX_NONE});
    PoolMgrFreeMbRequestItem(&request);
}

void OnInvalid(int32_t socket, uint8_t unitId, ModbusRequest* request, MbException code)
{
    // Here the request must be non-null, as its frame is read without a check.
    g_seen.push_back({socket, unitId, true, Bytes(request->frame, request->frame + kMbMaxAdu), -1, code});
    PoolMgrFreeMbRequestItem(&request);
}

constexpr MbRequestSink kSink{.request = OnRequest, .invalid = OnInvalid};

// Number of request buffers currently out of the pool; zero at the end of a test means that
// nothing was kept.
uint32_t Reserved()
{
    PoolStatistics s{};
    PoolMgrGetStatistics(POOL_MODBUS_REQUEST, &s);
    return s.currentlyReserved;
}

class MbDispatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PoolMgrCreateMbRequestPool(kPoolBuffersAtStartUp);
        vMBSetRequestSink(&kSink);
        // The log is a global and outlives each fixture object, so entries of an earlier test
        // would upset the size checks.
        g_seen.clear();
    }
    void TearDown() override
    {
        vMBSetRequestSink(nullptr);
        PoolMgrDestroyMbRequestPool();
    }
    MbDispatchResult Dispatch(const Bytes& frame, int32_t socket = 9)
    {
        return eMBTCPDispatchFrame(socket, frame.data(), frame.size());
    }
};

TEST_F(MbDispatchTest, RequestsReachTheSinkWithTheirKindAndOnlyTheirOwnBytes)
{
    // A long frame first: its bytes must not show behind the shorter frames.
    ASSERT_EQ(Dispatch(mbtest::WriteMultiple(1, 3, 134, std::vector<uint16_t>(100, 0xAAAA))), MbDispatchResult::HANDED_ON);
    const std::vector<std::pair<Bytes, int>> cases = {
        {mbtest::ReadHolding(2, 4, 0, 16), MB_READ},
        {mbtest::WriteSingle(3, 5, 36, 0x0102), MB_WRITE},
        {mbtest::WriteMultiple(4, 6, 36, {1, 2}), MB_WRITE},
    };
    for (const auto& [frame, kind] : cases) EXPECT_EQ(Dispatch(frame), MbDispatchResult::HANDED_ON);
    ASSERT_EQ(g_seen.size(), 4u);
    for (size_t i = 0; i < cases.size(); ++i) {
        // Entry 0 is the long frame sent first, so case i is entry i + 1.
        const Seen& s = g_seen[i + 1];
        const Bytes& frame = cases[i].first;
        EXPECT_EQ(s.kind, cases[i].second);
        EXPECT_EQ(s.socket, 9);
        EXPECT_EQ(s.unitId, frame[6]);
        EXPECT_EQ(Bytes(s.frame.begin(), s.frame.begin() + frame.size()), frame);
        // The long write has 13 + 200 = 213 bytes and a read has 12, so a reused buffer that was
        // not cleared would show old bytes from offset 12 on.
        EXPECT_EQ(Bytes(s.frame.begin() + frame.size(), s.frame.end()), Bytes(kMbMaxAdu - frame.size(), 0));
    }
    EXPECT_EQ(Reserved(), 0u);
}

TEST_F(MbDispatchTest, MalformedRequestsGoToTheInvalidSinkWithTheirException)
{
    Bytes lying = mbtest::WriteMultiple(1, 1, 100, {1, 2});
    // Byte 12 is the byte count. Two registers need 4, so 2 contradicts the quantity.
    lying[12] = 2;
    // Start 1 plus quantity 0xFFFF is 0x10000, which wraps to 0 in 16 bits; the quantity itself
    // has to be checked, not just the sum.
    for (const Bytes& frame : {lying, mbtest::ReadHolding(1, 1, 1, 0xFFFF), mbtest::ReadHolding(1, 1, 0, 0)}) {
        g_seen.clear();
        EXPECT_EQ(Dispatch(frame), MbDispatchResult::HANDED_ON);
        ASSERT_EQ(g_seen.size(), 1u);
        EXPECT_EQ(g_seen[0].kind, -1);
        EXPECT_EQ(g_seen[0].code, MB_EX_ILLEGAL_DATA_VALUE);
    }
}

TEST_F(MbDispatchTest, OtherFramesTakeNoBufferForGood)
{
    // The loop index serves as transaction id. A buffer kept by even one of these rounds would
    // show in Reserved() below.
    for (int i = 0; i < 800; ++i)
        ASSERT_EQ(Dispatch(mbtest::Adu(static_cast<uint16_t>(i), 1, {0x04, 0, 0, 0, 1})), MbDispatchResult::CHECKED_NO_REPLY);
    // The last argument is the protocol id, which is 0 for Modbus.
    EXPECT_EQ(Dispatch(mbtest::Adu(1, 1, {0x03, 0, 0, 0, 1}, 1)), MbDispatchResult::BAD_PROTOCOL);
    EXPECT_EQ(Dispatch(mbtest::Adu(1, 1, {0x2B, 0x0E, 1, 0})), MbDispatchResult::NOT_ACCEPTED);
    EXPECT_EQ(Dispatch(mbtest::Adu(1, 1, {0x17, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 0})), MbDispatchResult::CHECKED_NO_REPLY);
    EXPECT_EQ(Dispatch(mbtest::Adu(1, 1, {0x11})), MbDispatchResult::CHECKED_NO_REPLY);
    EXPECT_TRUE(g_seen.empty());
    EXPECT_EQ(Reserved(), 0u);
    // The next good frame is served.
    EXPECT_EQ(Dispatch(mbtest::ReadHolding(2, 1, 0, 1)), MbDispatchResult::HANDED_ON);
    EXPECT_EQ(g_seen.size(), 1u);
}

TEST_F(MbDispatchTest, AnEmptyPoolStillConsumesTheFrameAndTellsTheSink)
{
    // TearDown destroys the pool once more, so this call has to tolerate a pool that is already
    // gone.
    PoolMgrDestroyMbRequestPool();
    EXPECT_EQ(Dispatch(mbtest::ReadHolding(2, 7, 0, 1)), MbDispatchResult::HANDED_ON);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_FALSE(g_seen[0].hadRequest);
    EXPECT_EQ(g_seen[0].unitId, 7);
    EXPECT_EQ(g_seen[0].kind, MB_READ);
}

// ---- The function-code table -------------------------------------------------

MbException H1(uint8_t*, uint16_t*) { return MB_EX_NONE; }

TEST(MbFunctionTable, RegistrationRules)
{
    EXPECT_EQ(eMBSetFunctionHandler(0x80, H1), MB_EINVAL);
    EXPECT_EQ(eMBSetFunctionHandler(0, H1), MB_EINVAL);
    EXPECT_EQ(eMBGetFunctionHandler(MB_FUNC_READ_INPUT_REGISTER), eMBFuncCheckReadInputRegisters);
    // Eleven distinct handlers fill slots 5 to 15 ...
    using Handler = MbFunctionHandler;
    // Twelve separate functions with equal bodies: the table tells handlers apart by address, so
    // one function used twelve times would not fill it.
    static const Handler handlers[] = {
        [](uint8_t*, uint16_t*) { return MB_EX_NONE; }, [](uint8_t*, uint16_t*) { return MB_EX_NONE; },
        [](uint8_t*, uint16_t*) { return MB_EX_NONE; }, [](uint8_t*, uint16_t*) { return MB_EX_NONE; },
        [](uint8_t*, uint16_t*) { return MB_EX_NONE; }, [](uint8_t*, uint16_t*) { return MB_EX_NONE; },
        [](uint8_t*, uint16_t*) { return MB_EX_NONE; }, [](uint8_t*, uint16_t*) { return MB_EX_NONE; },
        [](uint8_t*, uint16_t*) { return MB_EX_NONE; }, [](uint8_t*, uint16_t*) { return MB_EX_NONE; },
        [](uint8_t*, uint16_t*) { return MB_EX_NONE; }, [](uint8_t*, uint16_t*) { return MB_EX_NONE; },
    };
    for (int i = 0; i < 11; ++i) EXPECT_EQ(eMBSetFunctionHandler(static_cast<uint8_t>(40 + i), handlers[i]), MB_ENOERR);
    EXPECT_EQ(eMBGetFunctionHandler(40), handlers[0]);
    // ... and a 17th has no room.
    EXPECT_EQ(eMBSetFunctionHandler(60, handlers[11]), MB_ENORES);
    // The same handler again takes its own slot.
    EXPECT_EQ(eMBSetFunctionHandler(61, handlers[10]), MB_ENOERR);
    // The table is full at this point and handlers[10] already served code 50, so registering it
    // for 61 can only work by reusing its slot.
    EXPECT_EQ(eMBGetFunctionHandler(61), handlers[10]);
    // Handler none empties a slot, which the next registration gets.
    EXPECT_EQ(eMBSetFunctionHandler(61, nullptr), MB_ENOERR);
    EXPECT_EQ(eMBGetFunctionHandler(61), nullptr);
    // The handler refused for code 60 fits now, because clearing 61 freed one slot.
    EXPECT_EQ(eMBSetFunctionHandler(62, handlers[11]), MB_ENOERR);
    // Clearing a code that has no handler counts as success.
    EXPECT_EQ(eMBSetFunctionHandler(99, nullptr), MB_ENOERR);
}

TEST(MbFunctionTable, AcceptedCodesAndExceptions)
{
    std::vector<int> accepted;
    for (int fc = 0; fc < 256; ++fc)
        if (xMBIsAcceptedFunctionCode(static_cast<uint8_t>(fc)) == 1) accepted.push_back(fc);
    // All 256 values are tried, so a change to the accepted set must be repeated here. Codes 40 to
    // 49, registered in the test above, are absent: having a handler does not make a code
    // accepted.
    EXPECT_EQ(accepted, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 15, 16, 17, 23, 128}));
    const std::vector<std::pair<uint32_t, MbException>> map = {
        {0, MB_EX_NONE}, {1, MB_EX_ILLEGAL_DATA_ADDRESS}, {7, MB_EX_SLAVE_BUSY}, {8, MB_EX_GATEWAY_TARGET_FAILED},
        {9, MB_EX_ILLEGAL_DATA_VALUE}, {12, MB_EX_ILLEGAL_DATA_VALUE}, {2, MB_EX_SLAVE_DEVICE_FAILURE},
        {5, MB_EX_SLAVE_DEVICE_FAILURE}};
    for (const auto& [error, exception] : map) EXPECT_EQ(eMBErrorToException(error), exception) << error;
}

TEST(MbFunctionTable, CheckingHandlers)
{
    // This check stops at 124 registers, while MbCheckRequest takes up to 125 for function 3.
    uint8_t frame[kMbMaxAdu] = {1, 4, 0, 0, 0, 124};
    uint16_t length = 6;
    EXPECT_EQ(eMBFuncCheckReadInputRegisters(frame, &length), MB_EX_NONE);
    EXPECT_EQ(length, 2 + 2 * 124);
    uint8_t tooMany[kMbMaxAdu] = {1, 4, 0, 0, 0, 125};
    // The length is both input and output; the call above left 250 in it, so it is set again
    // before each call.
    length = 6;
    EXPECT_EQ(eMBFuncCheckReadInputRegisters(tooMany, &length), MB_EX_ILLEGAL_DATA_VALUE);
    uint8_t identity[kMbMaxAdu] = {1, 17};
    const uint8_t extra[3] = {'G', 'W', '1'};
    EXPECT_EQ(eMBSetSlaveIdentity(0x42, 1, extra, 3), MB_ENOERR);
    // The refused call must leave the identity set just before in place, as the report below still
    // shows it.
    EXPECT_EQ(eMBSetSlaveIdentity(0x42, 1, extra, 30), MB_ENORES);
    length = 2;
    EXPECT_EQ(eMBFuncReportSlaveId(identity, &length), MB_EX_NONE);
    EXPECT_EQ(length, 6);
    // The running flag 1 is reported as 0xFF, between the id and the extra bytes.
    EXPECT_EQ(Bytes(identity + 2, identity + 7), (Bytes{0x42, 0xFF, 'G', 'W', '1'}));
}

TEST(MbStack, StatesAndTheSerialStub)
{
    // Holds only while no earlier test in the process has initialised the stack.
    EXPECT_EQ(eMBGetStackState(), MB_STATE_NOT_INITIALISED);
    EXPECT_EQ(eMBStackEnable(), MB_EILLSTATE);
    EXPECT_EQ(eMBSerialStackInit(MB_RTU, 10, 1, 9600, 0), MB_EINVAL);
    // The address is stored even though the init call returned an error.
    EXPECT_EQ(eMBGetSlaveAddress(), 10);
}

}  // namespace
