// The request path of the WirelessHART link without threads: requests drained
// by the Tx pass, sent through a fake manager, answered through the
// notification ring and completed from the Tx stack into the database and to
// their requesters. The database, queues, Tx stack, pools and ring are real.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/pool.h"
#include "devicedb/cmddata.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "hartcmd/hart_rx_cmd.h"
#include "hartcmd/hart_tx_cmd.h"
#include "periodic/periodic.h"
#include "wihart/lnm_channel.h"
#include "wihart/manager_requests.h"
#include "wihart/tx_stack.h"
#include "wihart/wihart_queues.h"
#include "wihart/wihart_rx.h"
#include "wihart/wihart_tx.h"

// Counts allocations through operator new while a test asks for it.
std::atomic<bool> g_countAllocations{false};
// Rises only while g_countAllocations is set, so set-up and assertions stay out of the count. Both
// are atomic because operator new can be entered from any thread of the process.
std::atomic<int> g_allocations{0};

// Replaces the global operator for the whole test binary, the tested code included. A size of zero
// is raised to one because malloc(0) may return null, while this form must return a usable pointer
// or throw.
void* operator new(std::size_t size)
{
    if (g_countAllocations.load()) ++g_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    // Forwards so that an array allocation is counted once, by the single-object form.
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    if (g_countAllocations.load()) ++g_allocations;
    // Failure comes back as null here instead of bad_alloc, as the nothrow form requires.
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept
{
    return operator new(size, tag);
}
// Each operator new above ends in malloc, so each delete has to end in free; a library version
// left in place could mismatch.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// kMac is the device under test and kApMac the access point; SetUp gives both a database record.
// kOtherMac gets none, which makes it the unknown mote.
constexpr const char* kMac = "00-1B-1E-F9-00-00-00-02";
constexpr const char* kApMac = "00-1B-1E-F9-00-00-00-01";
constexpr const char* kOtherMac = "00-1B-1E-F9-00-00-00-03";
constexpr uint32_t kHartIpA = HARTIP_CLIENT_MIN;
constexpr uint32_t kHartIpB = HARTIP_CLIENT_MIN + 1;

// Fixed-size, so that the fake itself allocates nothing.
struct Sent {
    char mac[kQueueMacAddressSize];
    uint8_t bytes[kHartTxFrameSize];
    size_t length;
    uint32_t reliable;
    uint32_t callbackId;
    // Builds a new vector, so it must stay out of the stretch where allocations are counted.
    std::vector<uint8_t> Frame() const { return std::vector<uint8_t>(bytes, bytes + length); }
};
std::vector<Sent> g_sent;
// Not reset between tests, so a test has to take the id from g_sent and not assume 100.
uint32_t g_nextCallbackId = 100;
bool g_failSends = false;
void (*g_duringSend)() = nullptr;  // what other threads do while the manager call runs

// Takes the place of the manager's send call. The hook runs before the failure check, so a test
// can change the Tx stack during a send that then fails. A failing send returns -1, records
// nothing and leaves *callbackId as it was; a good one hands out the next id and keeps a copy of
// the frame.
int FakeSend(int, const char* mac, const uint8_t* frame, uint16_t length, uint32_t* callbackId, uint32_t sendFlag, int)
{
    if (g_duringSend != nullptr) g_duringSend();
    if (g_failSends) return -1;
    *callbackId = g_nextCallbackId++;
    Sent sent{};
    OsStrlcpy(sent.mac, sizeof sent.mac, mac);
    // The length must not exceed kHartTxFrameSize, the room in Sent::bytes.
    std::memcpy(sent.bytes, frame, length);
    sent.length = length;
    sent.reliable = sendFlag;
    sent.callbackId = *callbackId;
    g_sent.push_back(sent);
    return 0;
}
const char* FakeApMac() { return kApMac; }
void NoWatchdog(const char*) {}
const HartTxManagerLink kFakeLink{.sendHartRequest = FakeSend, .getApMoteMac = FakeApMac,
                                  .raiseDnmWatchdogFlag = NoWatchdog};

// The test requester: what came back, with the answer copied out.
struct Completed {
    uint32_t clientId;
    QueueStatus status;
    int32_t hartCmd;
    // Tells an empty answer from no answer, because response is simply zeroed when the item
    // carried none.
    bool hasResponse;
    WiHartClientResponse response;
};
std::vector<Completed> g_completed;
// Plays the requester at the end of the path and takes over what the item holds. The answer is
// copied out before its buffer goes back to the pool, and the requester's own buffer is released
// by client id. Skipping either release would fail the pool checks in TearDown.
void Capture(const QueueItem* item)
{
    // The release functions take the address of the pointer, and the item itself is const, hence
    // the local copy.
    QueueItem copy = *item;
    Completed c{copy.clientId, copy.queueStatus, copy.hartCmd, copy.wiHartData != nullptr, {}};
    if (copy.wiHartData != nullptr) std::memcpy(&c.response, copy.wiHartData, sizeof c.response);
    g_completed.push_back(c);
    PoolMgrFreeWiHartResponseItem(&copy.wiHartData);
    PoolMgrFreeItemBySource(&copy.clientItem, copy.clientId);
}

// The Tx stack's time in milliseconds. It moves only when a test sets it, so a time-out limit can
// be hit exactly.
uint64_t g_now = 1000;
uint64_t TestClock() { return g_now; }
std::vector<std::string> g_resets;
int RecordReset(const char* mac, int) { g_resets.emplace_back(mac); return 0; }

int g_gatewayResult = 0;
std::vector<uint16_t> g_gatewayCommands;
// Records the command and produces no answer data, so whatever data a gateway request returns must
// come from the database.
int FakeGateway(uint16_t command, const uint8_t*)
{
    g_gatewayCommands.push_back(command);
    return g_gatewayResult;
}

// Number of items of one pool that are handed out now. Compared with an expected count, a higher
// value shows a leak and a lower one a double release.
uint32_t Reserved(PoolId pool)
{
    PoolStatistics stats{};
    PoolMgrGetStatistics(pool, &stats);
    return stats.currentlyReserved;
}

// Builds the link around the fakes for each test and takes it down again. The tests run the
// threads' passes by hand: post a request, run the Tx pass, queue an answer or event, run the
// notification pass. TearDown then checks that the pooled buffers came back.
class WiHartLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_sent.clear();
        g_completed.clear();
        g_resets.clear();
        g_gatewayCommands.clear();
        g_failSends = false;
        g_duringSend = nullptr;
        g_gatewayResult = 0;
        g_now = 1000;
        // The pools come first because the requests and answers made later draw their buffers from
        // them.
        ASSERT_EQ(PoolMgrCreateWiHartRequestPool(60), 0);
        ASSERT_EQ(PoolMgrCreateWiHartResponsePool(60), 0);
        ASSERT_EQ(PoolMgrCreateHartIpMsgPool(60), 0);
        ASSERT_EQ(InitializeDatabase(), 0);
        ASSERT_EQ(InitWiHartTxQueues(&txSlot_), 0);
        ASSERT_NE(CreateWiHartRxThreadData(&rxSlot_), nullptr);
        SetTxStackClock(TestClock);
        SetTxStackMoteReset(RecordReset);
        ASSERT_EQ(TxStackCreate(), 0);
        ASSERT_EQ(CreateNotificationChannel(), 0);
        AllocHartTxFrameBuffer();
        SetHartTxManagerLink(&kFakeLink);
        SetWiHartRequestRouter(Capture);
        // Time-outs are completed by the Periodic side straight to the requester's queue.
        RegisterCompletionPost(COMPLETION_QUEUE_HARTIP_TX, [](const QueueItem* item) {
            // Time-outs thus land in g_completed beside the routed answers, and Capture releases
            // their buffers in the same way.
            Capture(item);
            return 1;
        });
        SetGatewayCommandRunner(FakeGateway);
        // Has to be the first device added: the gateway test writes its stored answer straight to
        // record 0.
        ASSERT_EQ(AddDevice(1, kApMac), 0) << "record 0 is the access point";
        device_ = AddDevice(2, kMac);
        slave_ = ReadSlaveIdByIndex(device_);
        ASSERT_NE(slave_, 0);
        // Read last, so that request items held by the set-up itself belong to the baseline
        // TearDown compares with.
        baseRequest_ = Reserved(POOL_WIHART_REQUEST);
    }
    void TearDown() override
    {
        // Entries still on the Tx stack hold request data and requester buffers. Several tests end
        // with requests outstanding, so the stack must be cleared before the counts below are
        // read.
        TxStackClear();
        // An EXPECT and not an ASSERT, because a wrong count must not skip the clean-up that
        // follows and spoil the next test.
        EXPECT_EQ(Reserved(POOL_WIHART_REQUEST), baseRequest_) << "request data leaked or freed twice";
        EXPECT_EQ(Reserved(POOL_WIHART_RESPONSE), 0u);
        EXPECT_EQ(Reserved(POOL_HARTIP_MSG), 0u) << "a requester buffer was neither answered nor released";
        SetGatewayCommandRunner(nullptr);
        SetWiHartRequestRouter(nullptr);
        RegisterCompletionPost(COMPLETION_QUEUE_HARTIP_TX, nullptr);
        SetHartTxManagerLink(nullptr);
        FreeHartTxFrameBuffer();
        DestroyNotificationChannel();
        TxStackDestroy();
        SetTxStackClock(nullptr);
        SetTxStackMoteReset(nullptr);
        FreeWiHartRxThreadData(&rxSlot_);
        DestroyWiHartTxQueues(&txSlot_);
        ShutdownDatabase();
        // The pools go last, so that the steps before can still give buffers back to them.
        PoolMgrDestroyWiHartRequestPool();
        PoolMgrDestroyWiHartResponsePool();
        PoolMgrDestroyHartIpMsgPool();
    }

    // Status 0 means connected; RequestsThatCannotGoOutAreFailedBack sets 1 for a device that is
    // not.
    static int AddDevice(uint32_t moteId, const char* mac)
    {
        const int idx = WriteNewDeviceRecordEntry(moteId, mac);
        EXPECT_GE(idx, 0);
        SetDeviceConnectionStatus(idx, 0);
        return idx;
    }

    // A HART-IP requester's request with empty request data.
    QueueItem Request(uint32_t clientId, int32_t command, uint16_t flags = kHartIpRequestFlags, uint8_t slave = 0)
    {
        QueueItem item;
        // Takes one item from the requester pool and one from the request pool; whoever accepts
        // the request owns both. A slave of 0 selects the test device, and the MAC stays kMac even
        // when another slave is given.
        QueueItemInit(&item, clientId, 0, slave != 0 ? slave : slave_, QUEUE_STATUS_UNKNOWN,
                      PoolMgrReserveHartIpMsgItem(), PoolMgrReserveWiHartRequestItem(), command, kMac);
        item.flags = flags;
        return item;
    }

    // Queues a data notification; nothing is handled until ProcessWiHartNotifications runs. The
    // header is two zero bytes, the command with its high byte first, a byte count and the
    // response code, and the count includes the code. Command 1 with code 0 and five data bytes
    // gives 00 00 00 01 06 00 and then the data, length 11. The data may have at most 254 bytes,
    // or the count byte would wrap.
    static void Answer(const char* mac, uint32_t callbackId, uint16_t command, uint8_t code,
                       const std::vector<uint8_t>& data)
    {
        NotificationItem n{};
        n.kind = NOTIFICATION_DATA;
        OsStrlcpy(n.macAddress, sizeof n.macAddress, mac);
        n.callbackId = callbackId;
        n.moteId = 2;
        const uint8_t header[6] = {0x00, 0x00, static_cast<uint8_t>(command >> 8), static_cast<uint8_t>(command),
                                   static_cast<uint8_t>(data.size() + 1), code};
        std::memcpy(n.response, header, sizeof header);
        if (!data.empty()) std::memcpy(n.response + sizeof header, data.data(), data.size());
        n.length = static_cast<uint32_t>(sizeof header + data.size());
        // A fatal failure here leaves this helper only; the calling test carries on.
        ASSERT_EQ(AddNotificationToContainer(n), 1);
    }

    // Queues an event without response bytes. The default callback id 0 is for events that concern
    // a mote and no single request.
    static void Event(NotificationKind kind, const char* mac, uint32_t callbackId = 0)
    {
        NotificationItem n{};
        n.kind = kind;
        OsStrlcpy(n.macAddress, sizeof n.macAddress, mac);
        n.callbackId = callbackId;
        n.moteId = 2;
        ASSERT_EQ(AddNotificationToContainer(n), 1);
    }

    // Returns the first n bytes stored for a command, found through its answer index. A command
    // that has no answer yet reads as zeros, which is how the tests show that nothing was stored.
    // n must not exceed the 1024 bytes of the slot.
    std::vector<uint8_t> StoredAnswer(int fileIdx, uint16_t command, size_t n) const
    {
        uint8_t slot[1024]{};
        const int32_t idx = fnGetHartCmdIdxByHartCmdResponse(command);
        EXPECT_EQ(ReadDeviceCmdData(fileIdx, idx, slot, sizeof slot), 0);
        return std::vector<uint8_t>(slot, slot + n);
    }

    ThreadData* txSlot_ = nullptr;
    ThreadData* rxSlot_ = nullptr;
    int device_ = -1;
    uint8_t slave_ = 0;
    uint32_t baseRequest_ = 0;
};

const std::vector<uint8_t> kCmd1Data = {0x20, 0x41, 0x48, 0x00, 0x00};  // unit code, 12.5

// Checks one request halfway and at the end. While outstanding it is on the Tx stack and marked
// pending in the database, and the answer has to clear both.
TEST_F(WiHartLinkTest, AnswerLandsInTheDatabaseAndCompletesTheRequest)
{
    QueueItem item = Request(kHartIpA, 1);
    ASSERT_EQ(PostToWiHartHighPriorityQueue(&item), 1);
    EXPECT_EQ(ProcessWiHartTxQueue(WIHART_PRIORITY_HIGH), 0);

    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_STREQ(g_sent[0].mac, kMac);
    // Two zero bytes, command 1 with its high byte first, and a data count of 0 because the
    // request data is empty.
    EXPECT_EQ(g_sent[0].Frame(), (std::vector<uint8_t>{0, 0, 0, 1, 0}));
    TxStackItem entry{};
    // The id handed out by the manager is what ties an answer to its entry, so the entry must be
    // findable by it before the answer arrives.
    ASSERT_EQ(TxStackFindByCallbackId(g_sent[0].callbackId, &entry), 1);
    EXPECT_EQ(entry.hartCmd, 1);
    EXPECT_EQ(IsRequestPendingBySlaveId(slave_, 1), 1);

    Answer(kMac, g_sent[0].callbackId, 1, 0, kCmd1Data);
    ProcessWiHartNotifications();

    EXPECT_EQ(TxStackIsEmpty(), 1);
    EXPECT_EQ(IsRequestPendingBySlaveId(slave_, 1), 0);
    EXPECT_EQ(StoredAnswer(device_, 1, kCmd1Data.size()), kCmd1Data);
    ASSERT_EQ(g_completed.size(), 1u);
    EXPECT_EQ(g_completed[0].status, QUEUE_WIHART_SUCCESS);
    ASSERT_TRUE(g_completed[0].hasResponse);
    EXPECT_EQ(g_completed[0].response.IsNetworkDevice, 1u);
    EXPECT_EQ(g_completed[0].response.DataLength, kCmd1Data.size());
    EXPECT_EQ(0, std::memcmp(g_completed[0].response.Data, kCmd1Data.data(), kCmd1Data.size()));
}

TEST_F(WiHartLinkTest, IdenticalRequestOfAnotherRequesterIsAttachedAndGetsTheSameAnswer)
{
    QueueItem a = Request(kHartIpA, 1);
    QueueItem b = Request(kHartIpB, 1);
    ASSERT_EQ(PostToWiHartHighPriorityQueue(&a), 1);
    ASSERT_EQ(PostToWiHartHighPriorityQueue(&b), 1);
    ProcessWiHartTxQueue(WIHART_PRIORITY_HIGH);
    ASSERT_EQ(g_sent.size(), 1u) << "the attached request is not sent again";
    // Both requests are on the stack although one frame went out. The second entry keeps its own
    // requester buffer until the shared answer completes the two together.
    EXPECT_EQ(TxStackGetCount(), 2);

    Answer(kMac, g_sent[0].callbackId, 1, 0, kCmd1Data);
    ProcessWiHartNotifications();

    ASSERT_EQ(g_completed.size(), 2u);
    for (const Completed& c : g_completed) {
        EXPECT_EQ(c.status, QUEUE_WIHART_SUCCESS);
        EXPECT_EQ(0, std::memcmp(c.response.Data, kCmd1Data.data(), kCmd1Data.size()));
    }
    // Two completions could also mean one requester answered twice; different client ids rule that
    // out.
    EXPECT_NE(g_completed[0].clientId, g_completed[1].clientId);
    EXPECT_EQ(TxStackIsEmpty(), 1);
}

// A device may have one request that the manager has not yet reported sent. After that report the
// next one may go out, even though the first is still unanswered.
TEST_F(WiHartLinkTest, OneUnsentRequestPerDeviceUntilTheManagerReportsItSent)
{
    QueueItem first = Request(kHartIpA, 1);
    QueueItem second = Request(kHartIpA, 2);
    ASSERT_EQ(PostToWiHartHighPriorityQueue(&first), 1);
    ASSERT_EQ(PostToWiHartHighPriorityQueue(&second), 1);
    ProcessWiHartTxQueue(WIHART_PRIORITY_HIGH);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(QueueGetCount(GetWiHartTxHighQueue()), 1) << "the second waits in its queue";

    ProcessWiHartTxQueue(WIHART_PRIORITY_HIGH);
    EXPECT_EQ(g_sent.size(), 1u) << "still not reported sent";

    // Ends the wait for the first frame; its entry stays on the stack until an answer or time-out.
    Event(NOTIFICATION_NET_PACKET_SENT, kMac, g_sent[0].callbackId);
    ProcessWiHartNotifications();
    ProcessWiHartTxQueue(WIHART_PRIORITY_HIGH);
    ASSERT_EQ(g_sent.size(), 2u);
    // Byte 3 of a frame is the low byte of the command, so this shows that the second request went
    // out.
    EXPECT_EQ(g_sent[1].bytes[3], 2);

    // The same request again from the same requester is now a duplicate.
    QueueItem again = Request(kHartIpA, 1);
    // The post succeeds because the first request has left the queues. The duplicate is found
    // later, when the Tx pass compares it with the Tx stack.
    ASSERT_EQ(PostToWiHartHighPriorityQueue(&again), 1);
    ProcessWiHartTxQueue(WIHART_PRIORITY_HIGH);
    ASSERT_EQ(g_completed.size(), 1u);
    EXPECT_EQ(g_completed[0].status, QUEUE_DUPLICATE_ON_TX_STACK);
    EXPECT_EQ(g_completed[0].hartCmd, 1);
}

// Requests with reliable 0 expire after 300000 ms, 5 minutes, and those with reliable 1 after
// 1200000 ms, 20 minutes.
TEST_F(WiHartLinkTest, UnansweredRequestTimesOutAfterItsClass)
{
    struct Case {
        uint32_t reliable;
        uint64_t timeoutMs;
    };
    for (const Case& c : {Case{0, 300000}, Case{1, 1200000}}) {
        SCOPED_TRACE(c.reliable);
        g_completed.clear();
        g_resets.clear();
        QueueItem item = Request(kHartIpA, 1);
        item.reliable = c.reliable;
        ASSERT_EQ(PostToWiHartHighPriorityQueue(&item), 1);
        // The test clock stands still during the Tx pass, so this is also the time at which the
        // entry is pushed.
        const uint64_t pushed = g_now;
        ProcessWiHartTxQueue(WIHART_PRIORITY_HIGH);
        ASSERT_EQ(TxStackGetCount(), 1);

        // Checks both sides of the limit. In the first case the push is at 1000: the request
        // survives a check at 300999 and expires at 301000, so reaching the limit counts as
        // expired.
        g_now = pushed + c.timeoutMs - 1;
        TxStackCheckTimeouts(OnTxStackTimeout);
        EXPECT_EQ(TxStackGetCount(), 1);
        EXPECT_TRUE(g_completed.empty());

        g_now = pushed + c.timeoutMs;
        TxStackCheckTimeouts(OnTxStackTimeout);
        EXPECT_EQ(TxStackIsEmpty(), 1);
        ASSERT_EQ(g_completed.size(), 1u);
        EXPECT_EQ(g_completed[0].status, QUEUE_WIHART_TIMEOUT);
        EXPECT_EQ(g_resets, std::vector<std::string>{kMac}) << "never reported sent: the mote is reset";
        EXPECT_EQ(IsRequestPendingBySlaveId(slave_, 1), 0);
        // Keeps the clock running forward: the second case is pushed at 302000 and expires at
        // 1502000.
        g_now += 1000;
    }
}

// The entry is already on the stack while the manager call runs, so a failed call has to take it
// off again and report the failure to the requester.
TEST_F(WiHartLinkTest, FailedSendLeavesTheStackAsItWasAndReportsTheOriginalCommand)
{
    g_failSends = true;
    QueueItem item = Request(kHartIpA, 1);
    ASSERT_EQ(PostToWiHartHighPriorityQueue(&item), 1);
    ProcessWiHartTxQueue(WIHART_PRIORITY_HIGH);
    EXPECT_EQ(TxStackIsEmpty(), 1);
    ASSERT_EQ(g_completed.size(), 1u);
    EXPECT_EQ(g_completed[0].status, QUEUE_STATUS_SEND_FAILURE);
    EXPECT_EQ(g_completed[0].hartCmd, 1);
}

// Buffers another requester took from the pools while the send was under way.
void* g_otherRequester = nullptr;
void* g_otherRequestData = nullptr;
// The send hook is a plain function pointer, so its lambda cannot capture the current case; these
// globals carry the data in and out.
void (*g_removal)() = nullptr;

// Another thread removes the entry during its send, and the send then fails. The removal has
// already released the buffers, which may have a new owner by then, so the failure path must
// notice that the entry is gone and leave them alone. A second release would show as a pool count
// that is one too low.
TEST_F(WiHartLinkTest, FailedSendWhoseEntryWasRemovedMeanwhileFreesNothingTwice)
{
    struct Case {
        const char* name;
        void (*removal)();
    };
    const Case cases[] = {
        {"recovery clears the stack", [] { TxStackClear(); }},
        {"moteDown drops the device's requests", [] { TxStackRemoveByMac(kMac, nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_completed.clear();
        g_failSends = true;
        g_duringSend = [] {
            // One entry, because the request is pushed before the manager is called.
            ASSERT_EQ(TxStackGetCount(), 1);
            // The removal has freed the request's data and released its requester's buffer...
            g_removal();
            ASSERT_EQ(TxStackIsEmpty(), 1);
            // ...which other requesters now hold.
            g_otherRequester = PoolMgrReserveHartIpMsgItem();
            g_otherRequestData = PoolMgrReserveWiHartRequestItem();
        };
        g_removal = c.removal;
        // The set-up may hold request items itself, so the check below expects this count plus the
        // one item reserved in the hook.
        const uint32_t requestsBefore = Reserved(POOL_WIHART_REQUEST);
        QueueItem item = Request(kHartIpA, 1);
        ASSERT_EQ(PostToWiHartHighPriorityQueue(&item), 1);
        ProcessWiHartTxQueue(WIHART_PRIORITY_HIGH);
        // The hook is global and would otherwise run again during later sends.
        g_duringSend = nullptr;

        EXPECT_TRUE(g_completed.empty()) << "the requester was answered a second time";
        EXPECT_EQ(Reserved(POOL_HARTIP_MSG), 1u) << "the other requester's buffer went back to its pool";
        EXPECT_EQ(Reserved(POOL_WIHART_REQUEST), requestsBefore + 1) << "the other request's data was freed";
        EXPECT_EQ(TxStackIsEmpty(), 1);
        // Gives back what the hook reserved, so that the next case starts with no requester buffer
        // in use.
        PoolMgrFreeItemBySource(&g_otherRequester, kHartIpA);
        PoolMgrFreeWiHartRequestItem(&g_otherRequestData);
    }
}

// Both requests end before the manager is called, yet with different statuses, so a requester can
// tell an offline device from a request that could not be built.
TEST_F(WiHartLinkTest, RequestsThatCannotGoOutAreFailedBack)
{
    // Not connected, and no stored request for a request without data.
    SetDeviceConnectionStatus(device_, 1);
    QueueItem offline = Request(kHartIpA, 1);
    ASSERT_EQ(PostToWiHartHighPriorityQueue(&offline), 1);
    ProcessWiHartTxQueue(WIHART_PRIORITY_HIGH);
    // Without this the second request would fail as not live, and its missing data would not be
    // tested.
    SetDeviceConnectionStatus(device_, 0);
    QueueItem noData = Request(kHartIpA, 60000);  // no stored request to fill it from
    PoolMgrFreeWiHartRequestItem(&noData.wiHartData);
    ASSERT_EQ(PostToWiHartHighPriorityQueue(&noData), 1);
    ProcessWiHartTxQueue(WIHART_PRIORITY_HIGH);

    ASSERT_EQ(g_completed.size(), 2u);
    EXPECT_EQ(g_completed[0].status, QUEUE_STATUS_MOTE_NOT_LIVE);
    EXPECT_EQ(g_completed[1].status, QUEUE_WIHART_TX_FAILURE);
    EXPECT_TRUE(g_sent.empty());
}

// A request that cannot go out yet returns to its own queue. A LOW request gives up its data
// there, so it ties up no request buffer while it waits.
TEST_F(WiHartLinkTest, PutBackKeepsOrDropsTheDataByQueue)
{
    // The device has an unsent request out, so every later one must wait.
    QueueItem first = Request(kHartIpA, 1);
    ASSERT_EQ(PostToWiHartHighPriorityQueue(&first), 1);
    ProcessWiHartTxQueue(WIHART_PRIORITY_HIGH);
    QueueItem low = Request(kHartIpA, 2);
    QueueItem med = Request(kHartIpA, 3);
    ASSERT_EQ(PostToWiHartLowPriorityQueue(&low), 1);
    ASSERT_EQ(PostToWiHartMediumPriorityQueue(&med), 1);
    // Neither pass may send, since command 1 has not been reported sent; both requests go back.
    ProcessWiHartTxQueue(WIHART_PRIORITY_MED);
    ProcessWiHartTxQueue(WIHART_PRIORITY_LOW);
    QueueItem back{};
    ASSERT_EQ(QueuePeek(GetWiHartTxLowQueue(), &back), 1);
    EXPECT_EQ(back.wiHartData, nullptr) << "a LOW request is rebuilt from the stored request";
    ASSERT_EQ(QueuePeek(GetWiHartTxMedQueue(), &back), 1);
    EXPECT_NE(back.wiHartData, nullptr) << "a HART-IP request keeps its data";
    EXPECT_EQ(g_sent.size(), 1u);
    // Release what waits so the pool counts can be checked.
    for (int priority : {WIHART_PRIORITY_MED, WIHART_PRIORITY_LOW}) {
        QueueItem waiting;
        while (QueueDequeue(GetWiHartTxQueue(priority), &waiting) == 1) {
            PoolMgrFreeWiHartRequestItem(&waiting.wiHartData);
            PoolMgrFreeItemBySource(&waiting.clientItem, waiting.clientId);
        }
    }
}

TEST_F(WiHartLinkTest, GatewayRequestsNeverReachTheManagerOrTheStack)
{
    const uint8_t stored[] = {0x11, 0x22, 0x33};
    // The fake runner writes nothing, so these three bytes can reach the requester only from
    // record 0.
    ASSERT_EQ(WriteDeviceCmdDataRaw(0, fnGetHartCmdIdxByHartCmdResponse(20), stored, sizeof stored), 0);
    QueueItem item = Request(kHartIpA, 20, kHartIpRequestFlags, 254);
    // Request() fills in kMac, while a gateway request carries the access point's address.
    OsStrlcpy(item.macAddress, sizeof item.macAddress, kApMac);
    ASSERT_EQ(PostToWiHartHighPriorityQueue(&item), 1);
    ProcessWiHartTxQueue(WIHART_PRIORITY_HIGH);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(TxStackIsEmpty(), 1);
    EXPECT_EQ(g_gatewayCommands, std::vector<uint16_t>{20});
    ASSERT_EQ(g_completed.size(), 1u);
    EXPECT_EQ(g_completed[0].status, QUEUE_WIHART_SUCCESS);
    ASSERT_TRUE(g_completed[0].hasResponse);
    EXPECT_EQ(g_completed[0].response.IsNetworkDevice, 0u);
    EXPECT_EQ(0, std::memcmp(g_completed[0].response.Data, stored, sizeof stored));
}

// Response code 34 is a delayed answer. Without the extra flag the link repeats the request itself
// and the requester hears nothing until the real answer; with the flag it receives the 34 at once.
TEST_F(WiHartLinkTest, DelayedAnswerIsAskedAgainUnlessTheRequesterTakesIt)
{
    struct Case {
        uint16_t extraFlags;
        bool requesterAnswered;
    };
    for (const Case& c : {Case{0, false}, Case{QUEUE_FLAG_PASS_DELAYED_RESPONSE, true}}) {
        SCOPED_TRACE(c.extraFlags);
        g_completed.clear();
        g_sent.clear();
        QueueItem item = Request(kHartIpA, 1, kHartIpRequestFlags | c.extraFlags);
        ASSERT_EQ(PostToWiHartHighPriorityQueue(&item), 1);
        ProcessWiHartTxQueue(WIHART_PRIORITY_HIGH);
        ASSERT_EQ(g_sent.size(), 1u);
        Answer(kMac, g_sent[0].callbackId, 1, 34, {});
        ProcessWiHartNotifications();
        // The entry leaves the stack in both cases. A repeat is a new pass from the HIGH queue and
        // gets a new callback id, which is why the second answer uses g_sent[1].
        EXPECT_EQ(TxStackIsEmpty(), 1);
        if (c.requesterAnswered) {
            ASSERT_EQ(g_completed.size(), 1u);
            EXPECT_EQ(g_completed[0].response.ResponseCode, 34);
            EXPECT_EQ(QueueGetCount(GetWiHartTxHighQueue()), 0);
        } else {
            EXPECT_TRUE(g_completed.empty());
            EXPECT_EQ(QueueGetCount(GetWiHartTxHighQueue()), 1) << "asked again at HIGH";
            ProcessWiHartTxQueue(WIHART_PRIORITY_HIGH);
            ASSERT_EQ(g_sent.size(), 2u);
            Answer(kMac, g_sent[1].callbackId, 1, 0, kCmd1Data);
            ProcessWiHartNotifications();
            ASSERT_EQ(g_completed.size(), 1u);
            EXPECT_EQ(g_completed[0].status, QUEUE_WIHART_SUCCESS);
        }
    }
}

// With flags 0 nobody is told about the loss, so the link has to release both buffers itself; the
// counts in TearDown check that.
TEST_F(WiHartLinkTest, MoteDownDropsItsRequestsWithoutAnswers)
{
    QueueItem a = Request(kHartIpA, 1, 0);  // released, not answered
    ASSERT_EQ(PostToWiHartHighPriorityQueue(&a), 1);
    ProcessWiHartTxQueue(WIHART_PRIORITY_HIGH);
    ASSERT_EQ(TxStackGetCount(), 1);
    Event(NOTIFICATION_MOTE_DOWN, kMac);
    ProcessWiHartNotifications();
    EXPECT_EQ(TxStackIsEmpty(), 1);
    EXPECT_TRUE(g_completed.empty());
    EXPECT_EQ(IsDeviceConnected(device_), 0);
}

TEST_F(WiHartLinkTest, AnswersForUnknownMotesOrOtherCommandsStoreNothing)
{
    QueueItem item = Request(kHartIpA, 1);
    ASSERT_EQ(PostToWiHartHighPriorityQueue(&item), 1);
    ProcessWiHartTxQueue(WIHART_PRIORITY_HIGH);
    ASSERT_EQ(g_sent.size(), 1u);
    // A colliding callback id with another command's answer: nothing is stored.
    Answer(kMac, g_sent[0].callbackId, 2, 0, {1, 2, 3, 4, 5, 6, 7, 8});
    // No record has this address, and callback id 0 matches no entry because the fake hands out
    // ids from 100 upwards.
    Answer(kOtherMac, 0, 1, 0, kCmd1Data);
    ProcessWiHartNotifications();
    EXPECT_EQ(StoredAnswer(device_, 1, kCmd1Data.size()), std::vector<uint8_t>(kCmd1Data.size(), 0));
    // The request is still completed through its callback id, so its requester need not wait for
    // the time-out.
    ASSERT_EQ(g_completed.size(), 1u);
    EXPECT_EQ(TxStackIsEmpty(), 1);
}

// The path must live on pools and preallocated storage alone. Of the 20 rounds, 19 are measured.
TEST_F(WiHartLinkTest, RequestAndAnswerCycleAllocatesNothing)
{
    // The 20 rounds stay below 64, so the push_back calls of the fakes find room and add nothing
    // to the count.
    g_sent.reserve(64);
    g_completed.reserve(64);
    for (int round = 0; round < 20; ++round) {
        QueueItem item = Request(kHartIpA, 1);
        const bool measured = round > 0;  // the first round warms the logger up
        g_allocations = 0;
        // Switched on after the request is built and off before the assertions, so the count
        // covers the post, send, answer and completion.
        g_countAllocations = measured;
        ASSERT_EQ(PostToWiHartHighPriorityQueue(&item), 1);
        ProcessWiHartTxQueue(WIHART_PRIORITY_HIGH);
        Answer(kMac, g_sent.back().callbackId, 1, 0, kCmd1Data);
        ProcessWiHartNotifications();
        g_countAllocations = false;
        ASSERT_EQ(g_completed.size(), static_cast<size_t>(round + 1));
        if (measured) {
            EXPECT_EQ(g_allocations.load(), 0) << "round " << round;
        }
    }
}

// Pending exchanges, as sequences of events.
TEST(PendingCommandTable, ExchangesFinishOnlyByTheirOwnCallbackId)
{
    InitPendingCommandTable();
    // The 7 is neither of the values a lookup gives, so finding it unchanged shows that a failed
    // lookup writes nothing.
    uint32_t finished = 7;
    EXPECT_EQ(GetPendingCommandStatus(41, &finished), -1);
    EXPECT_EQ(finished, 7u);

    // Opens an exchange: the network id row takes callback id 41 and is not finished yet.
    UpdatePendingCommandStatus(41, PENDING_NETWORK_ID, 0);
    EXPECT_EQ(IsNetworkIdChangePending(), 1);
    EXPECT_EQ(IsNetworkIdExchangeInProgress(), 1);
    // With -1 in place of a row, the row is looked for by callback id alone; 99 matches none and
    // the open exchange stays open.
    UpdatePendingCommandStatus(99, -1, 1);  // nobody's id
    EXPECT_EQ(IsNetworkIdExchangeInProgress(), 1);
    UpdatePendingCommandStatus(41, -1, 1);
    EXPECT_EQ(IsNetworkIdChangeFinished(), 1);
    EXPECT_EQ(GetPendingCommandStatus(41, &finished), 0);
    EXPECT_EQ(finished, 1u);

    ResetPendingCommandTable();
    EXPECT_EQ(IsNetworkIdChangePending(), 0);
    // An event without callback id after a reset matches no row.
    UpdatePendingCommandStatus(0, -1, 1);
    EXPECT_EQ(IsNetworkIdChangePending(), 0);
    EXPECT_EQ(GetPendingCommandEntry(PENDING_NETWORK_ID).callbackId, kNoPendingCallbackId);

    UpdatePendingCommandStatus(52, PENDING_JOIN_KEY, 0);
    finished = 7;
    // The return value says that a row has this id, and finished says whether its exchange is
    // over, so an open exchange gives 0 for both.
    EXPECT_EQ(GetPendingCommandStatus(52, &finished), 0);
    EXPECT_EQ(finished, 0u);
}

}  // namespace

namespace {

// A sub-device behind the adapter kMac answers through command 77.
class WiHartSubDeviceTest : public WiHartLinkTest {
protected:
    void SetUp() override
    {
        // Must run first, because the sub-device is attached to the adapter record that the base
        // set-up creates.
        WiHartLinkTest::SetUp();
        sub_ = WriteNewSubDeviceRecordEntry(kMac, 1, 2);
        ASSERT_GT(sub_, 0);
        SetDeviceConnectionStatus(sub_, 0);
        // The database takes the address in stored order, while answers carry it in wire order, so
        // the tests compare with wire_.
        ASSERT_EQ(WriteDeviceDefinitionField(sub_, 22, kStoredAddress, sizeof kStoredAddress), 0);
        ConvertAddressToWireOrder(kStoredAddress, wire_);
        subSlave_ = ReadSlaveIdByIndex(sub_);
        ASSERT_NE(subSlave_, 0);
    }

    // The outstanding command 3 request of the sub-device, as the Tx thread records it.
    void PushOutstanding(uint32_t callbackId)
    {
        QueueItem item = Request(kHartIpA, 3, kHartIpRequestFlags, subSlave_);
        TxStackItem entry = TxStackItemFromQueueItem(&item);
        // Nothing is sent in these tests, so the id a manager call would have supplied is set by
        // hand.
        entry.callBackId = callbackId;
        ASSERT_EQ(TxStackPush(&entry), 1);
    }

    // Builds the outer data of command 77: three leading bytes, the five address bytes, the
    // embedded command 3, the embedded count, code and status, then the data. That is 12 bytes
    // before the data. The embedded count is a parameter so that a test can make it disagree with
    // what follows.
    std::vector<uint8_t> Wrapped(uint8_t embeddedCount, size_t dataBytes) const
    {
        std::vector<uint8_t> d = {0x01, 0x02, 0x05};
        d.insert(d.end(), wire_, wire_ + 5);
        d.push_back(3);
        d.push_back(embeddedCount);
        d.push_back(0);     // embedded response code
        d.push_back(0x40);  // embedded device status
        for (size_t i = 0; i < dataBytes; ++i) d.push_back(static_cast<uint8_t>(0xA0 + i));
        return d;
    }

    static constexpr uint8_t kStoredAddress[5] = {0x34, 0x12, 0x03, 0x02, 0x01};
    uint8_t wire_[5]{};
    int sub_ = -1;
    uint8_t subSlave_ = 0;
};

TEST_F(WiHartSubDeviceTest, UnwrappedAnswerIsStoredForTheSubDeviceAsItsOwnCommand)
{
    PushOutstanding(500);
    // The embedded count includes code and status: 9 data bytes + 2 = 11. The outer data is 12 + 9
    // = 21 bytes.
    Answer(kMac, 500, 77, 0, Wrapped(11, 9));
    ProcessWiHartNotifications();
    std::vector<uint8_t> expected;
    for (uint8_t i = 0; i < 9; ++i) expected.push_back(static_cast<uint8_t>(0xA0 + i));
    EXPECT_EQ(StoredAnswer(sub_, 3, 9), expected);
    ASSERT_EQ(g_completed.size(), 1u);
    EXPECT_EQ(g_completed[0].response.IsSubDevice, 1u);
    EXPECT_EQ(g_completed[0].response.SubDeviceStatus, 0x40);
    EXPECT_EQ(g_completed[0].response.DataLength, 9);
    EXPECT_EQ(0, std::memcmp(g_completed[0].response.SubDeviceAddress, wire_, 5));
    EXPECT_EQ(TxStackIsEmpty(), 1);
}

// The embedded count comes from the answer itself and must be checked before 2 is taken off for
// code and status. Counts 0 and 1 would go below zero, and 40 claims 38 data bytes where 9 follow.
// In the last case 12 bytes less 3 leave 9, so even the count byte is missing.
TEST_F(WiHartSubDeviceTest, MalformedWrappedAnswersStoreNothingAndStillComplete)
{
    struct Case {
        const char* name;
        uint8_t embeddedCount;
        size_t dataBytes;
        size_t cut;  // bytes dropped from the end of the outer data
    };
    const Case cases[] = {
        {"count 0", 0, 9, 0},
        {"count 1", 1, 9, 0},
        {"count past the outer data", 40, 9, 0},
        {"outer data shorter than the header", 11, 0, 3},
    };
    uint32_t callbackId = 600;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_completed.clear();
        PushOutstanding(callbackId);
        std::vector<uint8_t> d = Wrapped(c.embeddedCount, c.dataBytes);
        d.resize(d.size() - c.cut);
        Answer(kMac, callbackId, 77, 0, d);
        ProcessWiHartNotifications();
        // The slot has to stay at its initial zeros through all cases, since they share one
        // database.
        EXPECT_EQ(StoredAnswer(sub_, 3, 9), std::vector<uint8_t>(9, 0));
        ASSERT_EQ(g_completed.size(), 1u) << "the entry is completed by its callback id";
        EXPECT_EQ(g_completed[0].response.DataLength, 0) << "no bogus length reaches the requester";
        EXPECT_EQ(TxStackIsEmpty(), 1);
        ++callbackId;
    }
}

}  // namespace
