/*
 * Sends HART commands straight into the gateway's handlers and compares the status, the answer
 * bytes and the side effects with expected values. Three helpers carry a request: Write for the
 * write handler, Check for the staleness check and Fill for the answer. Services beside the
 * gateway are replaced by fakes, which take their results from globals and log their calls into
 * other globals. A test therefore sets the globals, sends a command, then reads the log, the
 * database or the change counter. The fakes have to be registered after the base fixture's set-up,
 * since that registers an empty set.
 */
#include "gateway/gateway_hartip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devicedb/cmddata.h"
#include "devicedb/stores.h"
#include "gateway/gateway_commands.h"
#include "core/xml.h"
#include "tests/gateway/gwfixture.h"

namespace {

using gwtest::Commands;
using gwtest::DeviceWire;
using gwtest::GatewayStatus;
using gwtest::GatewayTest;
using testsupport::XmllintString;
using Bytes = std::vector<uint8_t>;

// The request borrows the vector's bytes, so it is valid only while data lives; a temporary passed
// in the same call expression is fine. The count is cut to 8 bits, so payloads must stay below 256
// bytes. An empty payload becomes a null pointer with count 0.
GatewayRequest Request(uint16_t command, const Bytes& data, int subDeviceFileIdx = -1)
{
    return {.command = command, .dataCount = static_cast<uint8_t>(data.size()),
            .data = data.empty() ? nullptr : data.data(), .subDeviceFileIdx = subDeviceFileIdx};
}

// Puts the tail behind the five address bytes, so WithDevice({1}) is a 6-byte payload whose value
// sits at index 5.
Bytes WithDevice(std::initializer_list<uint8_t> tail)
{
    Bytes data = gwtest::DeviceWire();
    data.insert(data.end(), tail);
    return data;
}

// The defaults matter: a status still at QUEUE_STATUS_UNKNOWN means that the handler set none, as
// the routed command 87 and the plain command 774 cases expect.
struct Outcome {
    QueueStatus status = QUEUE_STATUS_UNKNOWN;
    int custom = 0;
    int result = 0;
    int routed = 0;
};

// Session may stay null for commands that do not use a delayed response; the network ID sequence
// passes a real pointer.
Outcome Write(uint16_t command, const Bytes& data, const void* session = nullptr)
{
    Outcome o;
    o.result = HandleGatewayWriteRequest(Request(command, data), session, &o.custom, &o.status, &o.routed);
    return o;
}

// The check has to return 1 for every command sent through here. Its verdict arrives in the
// outcome instead: result is -1 for refused clock and pipe requests and 0 for accepted ones.
Outcome Check(uint16_t command, const Bytes& data, int* stale = nullptr)
{
    Outcome o;
    // A fresh local, so a stale mark from an earlier call cannot leak into this one and callers
    // may leave out the pointer.
    int s = 0;
    EXPECT_EQ(GatewayStaleCheck(Request(command, data), &s, &o.custom, &o.status, &o.result), 1);
    if (stale != nullptr) *stale = s;
    return o;
}

// Ties two signals together: a return of 0 has to come with QUEUE_STATUS_SUBDEVICE_INDEX_INVALID,
// and that status has to come with a return of 0. The answer starts zeroed, so a failed fill that
// leaves it untouched yields an empty vector, which is what the failure cases look for.
Bytes Fill(uint16_t command, const Bytes& data, QueueStatus* status = nullptr, int subDeviceFileIdx = -1)
{
    GatewayAnswer answer{};
    QueueStatus s = QUEUE_STATUS_DATA_FRESH;
    const int filled = FillGatewayCommandResponse(Request(command, data, subDeviceFileIdx), &answer, &s);
    if (status != nullptr) *status = s;
    EXPECT_EQ(filled == 0, s == QUEUE_STATUS_SUBDEVICE_INDEX_INVALID);
    return Bytes(answer.data, answer.data + answer.length);
}

// ---- fakes of the modules beside this one ----
// Another device's fast pipe, as the database records it: above 1 is active.
void SetAccessPointPipe(uint32_t status)
{
    // Writes the database field by its number and bypasses the setFastPipe fake, so a test can
    // create a pipe state without leaving a trace in g_pipeCall.
    constexpr int kDefPipeStatus = 29;
    ASSERT_EQ(WriteDeviceDefinitionField(kAccessPointFileIdx, kDefPipeStatus, status), 0);
}
// Holds just the last pipe call, as the fake assigns it; the routing and delayed response logs are
// appended to and so keep the order of calls.
std::string g_pipeCall;
int g_blacklist = 0x8001;
GatewayNetworkIdExchange g_exchange{};
int g_delayed = 0;
int g_createResult = 0;
int g_exchangeResult = 0;
std::string g_drCalls;
std::string g_routingCalls;
int g_routingResult = 0;

// The lambdas capture nothing and work through the globals above, so a test can change a result
// after registration. Services not assigned here stay empty, among them isNetworkIdChangePending.
GatewayServices Fakes()
{
    GatewayServices s{};
    s.setFastPipe = [](const char* mac, uint32_t status) {
        g_pipeCall = std::string(mac) + "=" + std::to_string(status);
        return 0;
    };
    s.readBlacklistBitmap = [](uint16_t* map) {
        *map = static_cast<uint16_t>(g_blacklist);
        return 0;
    };
    // Hands out a copy of g_exchange, so a test moves the exchange forward by editing that global
    // between two writes.
    s.getNetworkIdExchange = [](GatewayNetworkIdExchange* e) {
        *e = g_exchange;
        return 0;
    };
    s.hasDelayedResponse = [](const void*, const GatewayRequest&) { return g_delayed; };
    s.createDelayedResponse = [](const void*, const GatewayRequest&) {
        g_drCalls += "create;";
        return g_createResult;
    };
    s.removeDelayedResponse = [](const void*, const GatewayRequest&) { g_drCalls += "remove;"; };
    s.killDelayedResponse = [](const void*, const GatewayRequest&) { g_drCalls += "kill;"; };
    s.setRouting = [](const char* mac, uint8_t routing) {
        g_routingCalls += std::string(mac) + "=" + std::to_string(routing) + ";";
        return g_routingResult;
    };
    // Logs into the same string as the delayed response calls, which lets a test prove that the
    // response is created before the exchange starts.
    s.exchangeNetworkId = [](uint16_t id) {
        g_drCalls += "exchange " + std::to_string(id) + ";";
        return g_exchangeResult;
    };
    return s;
}

class HartIpGateway : public GatewayTest {
protected:
    void SetUp() override
    {
        GatewayTest::SetUp();
        g_pipeCall.clear();
        // The state before an exchange was ever made. The current ID 1229 is 0x04CD, the two bytes
        // that the sequence test sends first.
        g_exchange = {.callbackId = 0, .updated = 0, .status = -1, .currentId = 1229, .pendingId = 0, .pendingFlag = 0};
        g_delayed = 0;
        g_createResult = 0;
        g_exchangeResult = 0;
        g_drCalls.clear();
        g_routingCalls.clear();
        g_routingResult = 0;
        // Must follow the base SetUp, which registers an empty set of services and would otherwise
        // wipe the fakes.
        RegisterGatewayServices(Fakes());
    }
};

// The rows share one database and run in order. The command 38 rows depend on the stored counter
// 0x0102, so they stand before the rows that write settings. For command 818 the first byte must
// be 16, and a mask with three bits (0x0007) passes while one with two (0x0003) is refused.
TEST_F(HartIpGateway, WritesAreCheckedWithTheirStatuses)
{
    struct Case {
        uint16_t command;
        Bytes data;
        QueueStatus status;
        int routed;
    };
    // The date sits in bytes 18 to 20 as day, month and year minus 1900. 29 February with year 100
    // is 2000, a leap year; with 101 it is 2001 and has to be refused.
    Bytes date2000(21, 0);
    date2000[18] = 29, date2000[19] = 2, date2000[20] = 100;
    Bytes date2001 = date2000;
    date2001[20] = 101;
    const Case cases[] = {
        {38, {0x01, 0x02}, QUEUE_STATUS_DATA_FRESH, 0},
        {38, {0x01, 0x03}, QUEUE_STATUS_CONFIG_CHANGE_COUNTER_MISMATCH, 0},
        {38, {0x01}, QUEUE_STATUS_PDU_BYTES_SHORT, 0},
        {18, date2000, QUEUE_STATUS_DATA_FRESH, 0},
        {18, date2001, QUEUE_STATUS_INVALID_DATE_CODE, 0},
        {18, Bytes(20, 0), QUEUE_STATUS_PDU_BYTES_SHORT, 0},
        {17, Bytes(10, 0), QUEUE_STATUS_PDU_BYTES_SHORT, 0},
        {818, {16, 0x00, 0x07}, QUEUE_STATUS_DATA_FRESH, 0},
        {818, {16, 0x00, 0x03}, QUEUE_STATUS_ILLEGAL_FREQ_CHANNEL_BITS, 0},
        {818, {16, 0x00, 0x00}, QUEUE_STATUS_ILLEGAL_FREQ_CHANNEL_BITS, 0},
        {818, {17, 0x00, 0x07}, QUEUE_STATUS_PARAM_TOO_LARGE, 0},
        {818, {15, 0x00, 0x07}, QUEUE_STATUS_HARTIP_DATA_BYTES_SHORT, 0},
        {818, {16}, QUEUE_STATUS_PDU_BYTES_SHORT, 0},
        {148, WithDevice({1}), QUEUE_STATUS_DATA_FRESH, 0},
        {148, WithDevice({2}), QUEUE_STATUS_INVALID_SELECTION, 0},
        {148, {0x01, 0xE1, 0x01, 0, 0, 0}, QUEUE_STATUS_INVALID_SELECTION, 0},  // unknown
        {836, WithDevice({}), QUEUE_STATUS_DATA_FRESH, 0},
        {836, {9, 9, 9, 9, 9}, QUEUE_STATUS_INVALID_SELECTION, 0},
        {773, {0xE0, 0x00}, QUEUE_STATUS_INVALID_NETWORK_ID, 0},
        {87, {1}, QUEUE_STATUS_UNKNOWN, 1},
    };
    for (const Case& c : cases) {
        const Outcome o = Write(c.command, c.data);
        // The payload size is printed as well, because several rows share a command number.
        EXPECT_EQ(o.status, c.status) << c.command << " " << c.data.size();
        EXPECT_EQ(o.routed, c.routed) << c.command;
    }
    // The accepted mask 0x0007 has bits 0 to 2 set, which are channels 1, 2 and 3. Later rows with
    // refused masks must not have replaced it.
    EXPECT_EQ(XmllintString(kCurrentConfigFile, "//BLACKLISTPEND"), "1,2,3");
}

TEST_F(HartIpGateway, CommandThirtyEightResetsTheBitAndAnswersTheCounter)
{
    // Moves the counter from 0x0102 to 0x0103 and sets the bit that the rest of the test tries to
    // clear.
    IncrementConfigChangeCounter();
    ASSERT_EQ(GatewayStatus() & kConfigChangedBit, kConfigChangedBit);
    EXPECT_EQ(Write(38, {0x09, 0x09}).status, QUEUE_STATUS_CONFIG_CHANGE_COUNTER_MISMATCH);
    EXPECT_EQ(GatewayStatus() & kConfigChangedBit, kConfigChangedBit);
    // With no data there is no counter to compare, so the reset is accepted, whereas a single byte
    // counts as short. The bit is read after both the write and the fill, so the test does not say
    // which of them clears it.
    EXPECT_EQ(Write(38, {}).status, QUEUE_STATUS_DATA_FRESH);
    EXPECT_EQ(Fill(38, {}), Bytes({0x01, 0x03}));
    EXPECT_EQ(GatewayStatus() & kConfigChangedBit, 0);
}

TEST_F(HartIpGateway, MessageReadBackIsWhatTheHostWrote)
{
    uint8_t packed[24];
    // 32 characters of 6 bits fill 24 bytes exactly. The text includes characters that XML
    // reserves, and they have to survive storage unchanged.
    PackAscii("PLANT 7 & <UNIT 3> MESSAGE TEXT!", packed, sizeof packed);
    const Bytes data(packed, packed + 24);
    EXPECT_EQ(Write(17, data).status, QUEUE_STATUS_DATA_FRESH);
    EXPECT_EQ(GetConfigChangeCounter(), 0x0103);
    EXPECT_EQ(Fill(12, {}), data);
    // The same message again is no change.
    Write(17, data);
    EXPECT_EQ(GetConfigChangeCounter(), 0x0103);
}

TEST_F(HartIpGateway, LongTagCountsOnlyAChange)
{
    // Zero-padded to the full 32 bytes. The text equals the tag already configured in the sandbox,
    // so the first write changes nothing and the counter stays at 0x0102.
    Bytes tag(32, 0);
    const std::string text = "SANDBOX GATEWAY";
    std::copy(text.begin(), text.end(), tag.begin());
    Write(22, tag);
    EXPECT_EQ(GetConfigChangeCounter(), 0x0102);
    tag[0] = 'X';
    Write(22, tag);
    EXPECT_EQ(GetConfigChangeCounter(), 0x0103);
    EXPECT_EQ(Fill(20, {}), tag);
    // The tag also appears in the 48-byte identity answer, at bytes 12 to 43. The fixture stores
    // zeros there, so the new text can only come from the write or from the fill.
    const Bytes identity = Fill(84, {0x00, 0x00}, nullptr, kAccessPointFileIdx);
    ASSERT_EQ(identity.size(), 48u);
    EXPECT_EQ(Bytes(identity.begin() + 12, identity.begin() + 44), tag);
}

TEST_F(HartIpGateway, TagDescriptorDateAnswersTodaysDate)
{
    // 18 bytes of tag and descriptor, then 1 January 2000. The new date is combined with the
    // current time of day, hence 10:20:30 in the logged command.
    Bytes data(21, 0x55);
    data[18] = 1, data[19] = 1, data[20] = 100;
    EXPECT_EQ(Write(18, data).status, QUEUE_STATUS_DATA_FRESH);
    EXPECT_EQ(Commands(), "date -s 2000-01-01 10:20:30\nhwclock -w\n");
    const Bytes answer = Fill(13, {});
    ASSERT_EQ(answer.size(), 21u);
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 18), Bytes(18, 0x55));
    // The date comes from the clock and not from the bytes written. The logged date command does
    // not move the fixed test time, so the answer still says 17 December 2026.
    EXPECT_EQ(Bytes(answer.begin() + 18, answer.end()), Bytes({17, 12, 126}));
}

TEST_F(HartIpGateway, ClockCommand)
{
    EXPECT_EQ(Check(89, {2}).status, QUEUE_STATUS_INVALID_SELECTION);
    EXPECT_EQ(Check(89, {2}).result, -1);
    // 31 April: the day is within 1 to 31 but not within its month.
    Bytes bad = {1, 31, 4, 126, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Check(89, bad).status, QUEUE_STATUS_INVALID_DATE_CODE);
    EXPECT_EQ(Check(89, {1, 1, 1}).status, QUEUE_STATUS_PDU_BYTES_SHORT);
    EXPECT_EQ(Check(89, {0}).result, 0);

    // A read answers 8 bytes: the selector, day, month, year minus 1900 and a big-endian time of
    // day.
    Bytes expected = {0, 17, 12, 126, 0, 0, 0, 0};
    PutU32BE(expected.data() + 4, HartTimeOfDay(10, 20, 30));
    EXPECT_EQ(Fill(89, {0}), expected);

    // A set request carries 10 bytes, and the answer echoes the first 8.
    Bytes set = {1, 17, 12, 126, 0, 0, 0, 0, 0, 0};
    PutU32BE(set.data() + 4, HartTimeOfDay(8, 9, 10));
    EXPECT_EQ(Check(89, set).result, 0);
    EXPECT_EQ(Fill(89, set), Bytes(set.begin(), set.begin() + 8));
    // One date and one hwclock call after both Check and Fill show that the clock was set once for
    // the whole request. The counter likewise rises by one.
    EXPECT_EQ(Commands(), "date -s 2026-12-17 08:09:10\nhwclock -w\n");
    EXPECT_EQ(GetConfigChangeCounter(), 0x0103);
}

TEST_F(HartIpGateway, FastPipes)
{
    EXPECT_EQ(Check(147, {}).status, QUEUE_STATUS_NO_PIPE_ENABLED);
    // Having no pipe still gives an answer, an address of five zero bytes, beside the status that
    // reports it.
    EXPECT_EQ(Fill(147, {}), Bytes(5, 0));

    SetAccessPointPipe(3);
    EXPECT_NE(Check(147, {}).status, QUEUE_STATUS_NO_PIPE_ENABLED) << "a pipe is active";
    EXPECT_NE(Fill(147, {}), Bytes(5, 0)) << "the pipe's device address";
    // The pipe in use belongs to the gateway's record, yet it blocks switching one on for the
    // field device.
    Outcome on = Check(146, WithDevice({1}));
    EXPECT_EQ(on.status, QUEUE_STATUS_PIPE_ALREADY_ENABLED);
    EXPECT_EQ(on.result, -1);
    SetAccessPointPipe(0);
    Outcome off = Check(146, WithDevice({0}));
    // The device's pipe is off already, so the request is reported as no change, with the custom
    // flag set to tell the caller.
    EXPECT_EQ(off.status, QUEUE_STATUS_PIPE_VALUE_SAME_NO_CHANGE);
    EXPECT_EQ(off.custom, 1);
    EXPECT_EQ(Check(146, WithDevice({4})).status, QUEUE_STATUS_UNKNOWN_UNIQUE_ID);
    EXPECT_EQ(Check(146, {0x01, 0xE1, 0x01, 0, 0, 1}).status, QUEUE_STATUS_UNKNOWN_UNIQUE_ID);

    EXPECT_EQ(Check(146, WithDevice({2})).result, 0);
    EXPECT_EQ(Fill(146, WithDevice({2})), WithDevice({2}));
    // The requested value 2 reaches the service as pipe status 3, together with the MAC address
    // found through the unique address.
    EXPECT_EQ(g_pipeCall, "00-1B-1E-00-00-00-00-02=3");
    // Another host switched a pipe on between the check and the reply.
    SetAccessPointPipe(3);
    QueueStatus status = QUEUE_STATUS_DATA_FRESH;
    EXPECT_TRUE(Fill(146, WithDevice({1}), &status).empty());
    EXPECT_EQ(status, QUEUE_STATUS_SUBDEVICE_INDEX_INVALID);
}

TEST_F(HartIpGateway, ChannelBlacklistRead)
{
    // The first mask is the one that the service reports and the second is the pending one.
    EXPECT_EQ(Fill(817, {}), Bytes({16, 0x80, 0x01, 0x80, 0x01}));
    Write(818, {16, 0x00, 0x07});
    // Writing 0x0007 changes the pending mask alone, and it reads back as 0x8007, with bit 15 set.
    EXPECT_EQ(Fill(817, {}), Bytes({16, 0x80, 0x01, 0x80, 0x07}));
    // Registration replaces the whole set. Without a service to read the active mask the fill
    // fails, although the pending mask is still stored.
    RegisterGatewayServices({});
    QueueStatus status = QUEUE_STATUS_DATA_FRESH;
    EXPECT_TRUE(Fill(817, {}, &status).empty());
}

// Command 148 (Write Device Routing): a change goes to the manager, the same
// value does not, and a refusal fails the answer (response code 2).
TEST_F(HartIpGateway, RoutingChangeReachesTheManager)
{
    DeviceDefinitionRecord device{};
    ASSERT_EQ(ReadDeviceDefinition(gwtest::kDeviceIdx, &device), 0);
    const std::string mac = device.MACaddress;
    // The fixture's zeroed record has routing 0, so a request for 1 is a change.
    EXPECT_EQ(Fill(148, WithDevice({1})), WithDevice({1}));
    EXPECT_EQ(g_routingCalls, mac + "=1;");

    g_routingCalls.clear();
    // Field 24 is set by hand, so this case does not depend on the first fill having stored the
    // value.
    ASSERT_EQ(WriteDeviceDefinitionField(gwtest::kDeviceIdx, 24, uint32_t{1}), 0);
    EXPECT_EQ(Fill(148, WithDevice({1})), WithDevice({1}));
    EXPECT_EQ(g_routingCalls, "") << "the routing the device already has";

    g_routingResult = -1;
    QueueStatus status = QUEUE_STATUS_DATA_FRESH;
    // The stored value is now 1, so 0 is a change again and reaches the manager, whose refusal
    // empties the answer.
    EXPECT_TRUE(Fill(148, WithDevice({0}), &status).empty());
    EXPECT_EQ(status, QUEUE_STATUS_SUBDEVICE_INDEX_INVALID);
    EXPECT_EQ(g_routingCalls, mac + "=0;");
}

// Command 836 (Flush Cached Responses): every stored answer of the device but
// its command 77 becomes stale, its trend and neighbour health empty.
TEST_F(HartIpGateway, CacheResetClearsTheDevicesStoredAnswers)
{
    const int device = gwtest::kDeviceIdx;
    HartMessage cmd3{};
    cmd3.cmd = 3;
    cmd3.ByteCount = 9;
    ASSERT_EQ(WriteDeviceDataRecord(device, HART_IDX_CMD0003_RSP, cmd3, 1), 0);
    HartMessage cmd77{};
    cmd77.cmd = 77;
    cmd77.ByteCount = 2;
    ASSERT_EQ(WriteDeviceDataRecord(device, HART_IDX_CMD0077_RSP, cmd77, 1), 0);
    // One neighbour is stored first, so that a count of 0 afterwards proves the record was
    // cleared.
    const NeighborHealthEntry neighbour{.nickname = {0, 3}, .flags = 1, .meanRsl = -60, .transmitted = {0, 9},
                                        .failedTransmits = {0, 1}, .received = {0, 8}};
    ASSERT_EQ(WriteNeighborHealthRecord(device, &neighbour, 1), 0);
    // A timestamp of 0 marks an answer as stale, so it has to be non-zero before the flush for the
    // later comparison to mean anything.
    ASSERT_NE(ReadDeviceCmdTimestamp(device, HART_IDX_CMD0003_RSP), 0u);

    EXPECT_EQ(Fill(836, DeviceWire()), DeviceWire());
    EXPECT_EQ(ReadDeviceCmdTimestamp(device, HART_IDX_CMD0003_RSP), 0u) << "the next read asks the device";
    EXPECT_NE(ReadDeviceCmdTimestamp(device, HART_IDX_CMD0077_RSP), 0u) << "the sub-device route stays";
    NeighborHealthRecord health{};
    ASSERT_EQ(ReadDeviceRecordByType(device, DB_RECORD_NEIGHBOR_HEALTH, kHartCmdIdxNone, &health), 0);
    EXPECT_EQ(health.neighborCount, 0);

    QueueStatus status = QUEUE_STATUS_DATA_FRESH;
    EXPECT_TRUE(Fill(836, {0x01, 0xE1, 0x01, 0, 0}, &status).empty()) << "the gateway holds no cached answers";
    EXPECT_EQ(status, QUEUE_STATUS_SUBDEVICE_INDEX_INVALID);
}

// Command 833 (Read Neighbour Health): 23 bytes, written here from the command
// definition: unique address (5), neighbour index, entries asked, neighbour
// nickname (2), mean RSL, packets transmitted (4), failed (4), received (4),
// neighbour flags.
TEST_F(HartIpGateway, NeighbourHealthAnswerIsTwentyThreeBytes)
{
    const NeighborHealthEntry entries[2] = {
        {.nickname = {0x00, 0x05}, .flags = 0x01, .meanRsl = -70, .transmitted = {0x01, 0x02},
         .failedTransmits = {0x00, 0x03}, .received = {0x00, 0x40}},
        {.nickname = {0x00, 0x07}, .flags = 0x03, .meanRsl = -45, .transmitted = {0x12, 0x34},
         .failedTransmits = {0x00, 0x00}, .received = {0x56, 0x78}},
    };
    ASSERT_EQ(WriteNeighborHealthRecord(gwtest::kDeviceIdx, entries, 2), 0);
    Bytes expected = WithDevice({1, 1});
    // Index 1 picks the second entry, as indexes start at 0. Its level of -45 is the byte 0xD3
    // (256 - 45 = 211), and its two-byte counters are widened to four, so 0x1234 is sent as 00 00
    // 12 34. These 16 bytes follow the 7 echoed ones.
    const Bytes rest = {0x00, 0x07, 0xD3, 0x00, 0x00, 0x12, 0x34, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x56, 0x78, 0x03};
    expected.insert(expected.end(), rest.begin(), rest.end());
    ASSERT_EQ(expected.size(), 23u);
    EXPECT_EQ(Fill(833, WithDevice({1, 1})), expected);
    QueueStatus status = QUEUE_STATUS_DATA_FRESH;
    EXPECT_TRUE(Fill(833, WithDevice({2, 1}), &status).empty()) << "beyond the two neighbours";
}

TEST_F(HartIpGateway, NeighbourHealthChecks)
{
    // No neighbours are stored in this test, so even index 0 is out of range.
    EXPECT_EQ(Check(833, WithDevice({0, 1})).status, QUEUE_STATUS_INVALID_NEIGHBOR_INDEX);
    EXPECT_EQ(Check(833, {9, 9, 9, 9, 9, 0, 1}).status, QUEUE_STATUS_UNKNOWN_UNIQUE_ID);
    EXPECT_EQ(Check(833, WithDevice({0})).status, QUEUE_STATUS_PDU_BYTES_SHORT);
}

TEST_F(HartIpGateway, NetworkIdSequence)
{
    int token = 0;
    // A distinct non-null pointer is enough, because the fakes ignore which session they get.
    const void* session = &token;
    // The current ID with no exchange ever made: the stored answer at once.
    EXPECT_EQ(Write(773, {0x04, 0xCD}, session).status, QUEUE_STATUS_DATA_FRESH);
    // A new ID starts the exchange under a delayed response.
    EXPECT_EQ(Write(773, {0x00, 0x10}, session).status, QUEUE_STATUS_DR_INITIALIZED);
    EXPECT_EQ(g_drCalls, "create;exchange 16;");
    // While it runs, the delayed response is reported.
    g_exchange.pendingFlag = 1, g_exchange.pendingId = 16, g_exchange.callbackId = 5, g_exchange.status = 0;
    g_delayed = 1;
    EXPECT_EQ(Write(773, {0x00, 0x10}, session).status, QUEUE_STATUS_DR_PROCESS_EXISTING);
    // Finished: data with the pending code, counted once.
    g_exchange.pendingFlag = 0, g_exchange.status = 1;
    Outcome done = Write(773, {0x00, 0x10}, session);
    EXPECT_EQ(done.status, QUEUE_STATUS_NETWORK_ID_CHANGE_PENDING);
    EXPECT_EQ(done.custom, 1);
    EXPECT_EQ(GetConfigChangeCounter(), 0x0103);
    g_delayed = 0;
    // Repeating the finished request must not count the same change again.
    Write(773, {0x00, 0x10}, session);
    EXPECT_EQ(GetConfigChangeCounter(), 0x0103);
    // Yet another ID while this session's delayed response exists gets a reply.
    g_exchange.status = 0;
    g_exchange.pendingId = 0;
    g_delayed = 1;
    EXPECT_EQ(Write(773, {0x00, 0x20}, session).status, QUEUE_STATUS_DR_PROCESS_EXISTING);
    // A refused exchange leaves a dead delayed response, reported once.
    g_delayed = 0;
    g_exchangeResult = -1;
    // Emptied so that the comparison below covers just the refused attempt. The response is killed
    // and not removed, which leaves it in place to be reported.
    g_drCalls.clear();
    EXPECT_EQ(Write(773, {0x00, 0x30}, session).status, QUEUE_STATUS_DR_PROCESS_EXISTING);
    EXPECT_EQ(g_drCalls, "create;exchange 48;kill;");
}

TEST_F(HartIpGateway, NetworkIdPendingMarksCommand774)
{
    EXPECT_EQ(Check(774, {}).status, QUEUE_STATUS_UNKNOWN);
    // Starts from the usual fakes, because registering a set with one service would drop the
    // others.
    GatewayServices s = Fakes();
    s.isNetworkIdChangePending = [] { return 1; };
    RegisterGatewayServices(s);
    const Outcome o = Check(774, {});
    EXPECT_EQ(o.status, QUEUE_STATUS_NETWORK_ID_CHANGE_PENDING);
    EXPECT_EQ(o.custom, 1);
}

TEST_F(HartIpGateway, CommandFortyEightWithDataGoesThroughTheTable)
{
    int stale = 0;
    // The payload decides: one data byte marks command 48 as stale, and an empty request leaves
    // the mark at 0.
    Check(48, {1}, &stale);
    EXPECT_EQ(stale, 1);
    Check(48, {}, &stale);
    EXPECT_EQ(stale, 0);
}

TEST_F(HartIpGateway, AnsweredCommands)
{
    EXPECT_EQ(IsGatewayAnsweredCommand(Request(12, {})), 1);
    EXPECT_EQ(IsGatewayAnsweredCommand(Request(0, {})), 0);
    // Command 84 depends on the resolved device: index 0, the gateway itself, is answered here,
    // and a field device's index is not.
    EXPECT_EQ(IsGatewayAnsweredCommand(Request(84, {0, 0}, kAccessPointFileIdx)), 1);
    EXPECT_EQ(IsGatewayAnsweredCommand(Request(84, {0, 1}, gwtest::kDeviceIdx)), 0);
}

}  // namespace
