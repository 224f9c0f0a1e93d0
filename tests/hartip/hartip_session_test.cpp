/*
 * Exercises the HART-IP session table and the TCP message assembly without a real clock, timer or
 * network. The fixture plugs in a settable clock, a closer that records socket numbers and a
 * registrar that grants a 922 ms monitor period, then starts a fresh table. Tests add records
 * through the fixture's helper, move the clock or the states by hand, run the monitor or the
 * closing calls themselves, and read the outcome back by handle. The assembly tests need no table:
 * they push a byte stream through one receive record in pieces and compare the resulting events.
 */
#include "hartip/hartip_session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

// The clock hook is a plain function without context, so the time has to live at file scope. It
// counts milliseconds, as the inactivity periods do, and SetUp resets it so that one test's steps
// don't reach the next.
uint64_t g_now = 1000000;
uint64_t TestClock() { return g_now; }

// The tests use invented socket numbers such as 1 and 2, which in this process are standard output
// and standard error. Recording the numbers in place of closing them keeps those descriptors open
// and lets a test check which sockets were given up.
std::vector<int> g_closed;
int CountClose(int socket)
{
    g_closed.push_back(socket);
    return 0;
}

uint32_t g_registeredPeriod = 0;
void (*g_registeredJob)() = nullptr;
// Grants 922 ms whatever is asked for, so a period rounded to the requested 1000 ms differs from
// one rounded to the grant. The job is stored but not run: the tests call InactivityMonitor
// directly, at times they choose.
uint32_t FakeRegistrar(uint32_t period, void (*job)())
{
    g_registeredPeriod = period;
    g_registeredJob = job;
    return 922;
}

class HartIpSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = 1000000;
        g_closed.clear();
        SetHartIpSessionClock(TestClock);
        SetHartIpSocketCloser(CountClose);
        ASSERT_EQ(InitHartIpSessions(FakeRegistrar), 0);
    }
    void TearDown() override
    {
        // The table is freed while the recording closer is still plugged in, so an invented number
        // left over by a test can't reach another closer.
        FreeHartIpSessions();
        SetHartIpSessionClock(nullptr);
        SetHartIpSocketCloser(nullptr);
    }

    // Returns the handle, or INVALID_SESSION when the table is full. The id is not set here
    // because the table assigns it. Many sessions share the default address, so tests that look up
    // by address pass their own.
    static int Add(int socket, uint32_t state, uint32_t transport = HARTIP_TRANSPORT_TCP, uint64_t period = 60000,
                   const char* ip = "192.0.2.1", uint16_t port = 40000)
    {
        HartIpSession s{};
        s.nSocket = socket;
        s.eState = state;
        s.eTransport = transport;
        s.nInactivityPeriod = period;
        s.sPeerAddress.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &s.sPeerAddress.sin_addr);
        s.sPeerAddress.sin_port = htons(port);
        return AddHartIpSession(&s);
    }
};

TEST_F(HartIpSessionTest, MonitorIsRegisteredAndItsGrantIsTheGranularity)
{
    EXPECT_EQ(g_registeredPeriod, 1000u);
    EXPECT_EQ(g_registeredJob, &InactivityMonitor);
    EXPECT_EQ(GetInactivityGranularityMs(), 922u);
    EXPECT_EQ(IsInactivityMonitorUnscheduled(), 0);
    // Starting without a registrar still succeeds; the missing monitor shows up only in the
    // unscheduled flag.
    ASSERT_EQ(InitHartIpSessions(nullptr), 0);
    EXPECT_EQ(IsInactivityMonitorUnscheduled(), 1);
}

TEST_F(HartIpSessionTest, RoundsToWholeStepsWithHalvesUp)
{
    struct Case {
        uint64_t in;
        uint64_t out;
    };
    // One step is the granted 922 ms. 500 is 0.54 of a step and rounds up to one, while 0 gets one
    // step as the minimum. At the top, 4658315 steps make 4294966430 and one more would make
    // 4294967352, above the 32-bit limit of 4294967295, so even the exact half at 4294966891 goes
    // down.
    const Case cases[] = {
        {0, 922},
        {500, 922},
        {921, 922},
        {60000, 65 * 922},               // 59930
        {65 * 922 + 460, 65 * 922},      // just below 65.5 steps
        {65 * 922 + 461, 66 * 922},      // 65.5 steps round up
        {66 * 922, 66 * 922},
        {0xFFFFFFFFull, 4294966430ull},  // rounding up would not fit the reply's 4 bytes
        {4294966891ull, 4294966430ull},
        {4294966890ull, 4294966430ull},
    };
    for (const Case& c : cases) EXPECT_EQ(RoundInactivityPeriod(c.in), c.out) << c.in;
}

TEST_F(HartIpSessionTest, GrantRaisesShortPeriodsByTransport)
{
    struct Case {
        uint64_t requested;
        uint32_t transport;
        uint64_t keepalive;
        uint64_t granted;
    };
    // Requests are raised first and rounded afterwards, which is why a raised UDP period of 60000
    // comes out as 59930. For TCP a short request takes the keepalive time: 75000 is 81.3 steps,
    // so 81 * 922 = 74682. The keepalive is a replacement and not a floor, since a TCP request of
    // 60852 stays as it is although 75000 is larger.
    const Case cases[] = {
        {0, HARTIP_TRANSPORT_UDP, 75000, 59930},
        {59999, HARTIP_TRANSPORT_UDP, 75000, 59930},
        {0, HARTIP_TRANSPORT_TCP, 75000, 74682},
        {0, HARTIP_TRANSPORT_TCP, 60000, 59930},
        {66 * 922, HARTIP_TRANSPORT_UDP, 75000, 66 * 922},
        {66 * 922, HARTIP_TRANSPORT_TCP, 75000, 66 * 922},
        {120000, HARTIP_TRANSPORT_TCP, 75000, 130 * 922},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GrantInactivityPeriod(c.requested, c.transport, c.keepalive), c.granted) << c.requested << " " << c.transport;
}

TEST_F(HartIpSessionTest, SequenceWindowOfTwentyAfterTheFirstMessage)
{
    const int h = Add(10, SESSION_STATE_ACTIVE);
    struct Step {
        uint16_t number;
        int accepted;
    };
    // The distance is taken modulo 65536 from the last number seen, and 1 to 20 is accepted. A
    // refused number still becomes the last one, so the steps depend on their order: 5 is accepted
    // because 65530 was stored just before, and (5 - 65530) mod 65536 is 11.
    const Step steps[] = {
        {65535, 1},  // unarmed: anything
        {0, 1},      // wraps
        {20, 1},
        {16, 0},     // behind: refused, and 16 is now the last number
        {65530, 0},  // 65514 ahead of 16
        {5, 1},      // 11 ahead of 65530
        {5, 0},      // a repeat
        {25, 1},     // 20 ahead
        {46, 0},     // 21 ahead
    };
    for (const Step& s : steps) EXPECT_EQ(CheckSequenceNumber(h, s.number), s.accepted) << s.number;
    // Without a valid slot there is no last number to compare with, so the message is let through.
    EXPECT_EQ(CheckSequenceNumber(INVALID_SESSION, 7), 1);
    EXPECT_EQ(CheckSequenceNumber(60, 7), 1);
}

TEST_F(HartIpSessionTest, SixtySlotsOfAllStatesAndAtMostTheFullTable)
{
    std::set<uint16_t> ids;
    for (int i = 0; i < kHartIpMaxSessions; ++i) {
        const int h = Add(100 + i, i % 2 == 0 ? SESSION_STATE_PENDING : SESSION_STATE_ACTIVE);
        ASSERT_EQ(h, i);
        ids.insert(GetSessionId(h));
    }
    EXPECT_EQ(ids.size(), 60u);
    EXPECT_EQ(*ids.begin(), 10);
    // The refused record uses up no id: the sixty sessions hold 10 to 69, and the next successful
    // add below gets 70.
    EXPECT_EQ(Add(999, SESSION_STATE_PENDING), INVALID_SESSION);
    // Pending sessions occupy slots but are not counted as active; the even-numbered half of the
    // table is pending.
    EXPECT_EQ(GetActiveSessionCount(), 30);
    ClearSessionSlot(7);
    EXPECT_EQ(Add(999, SESSION_STATE_ACTIVE), 7);  // the cleared slot, with a fresh id
    EXPECT_EQ(GetSessionId(7), 70);
}

TEST_F(HartIpSessionTest, IdsWrapAndSkipIdsInUse)
{
    // The argument is the last id given out, and the ids run from 10 to 3009. The call only
    // computes a candidate and doesn't advance the table's own counter, so the first add below
    // still gets 10.
    EXPECT_EQ(GetNextSessionId(3009), 10);
    EXPECT_EQ(GetNextSessionId(10), 11);
    const int first = Add(1, SESSION_STATE_ACTIVE);  // id 10
    const int second = Add(2, SESSION_STATE_ACTIVE); // id 11
    ASSERT_EQ(GetSessionId(first), 10);
    ASSERT_EQ(GetSessionId(second), 11);
    EXPECT_EQ(GetNextSessionId(3009), 12);  // 10 and 11 are taken
    EXPECT_EQ(IsSessionIdInUse(11), 1);
    EXPECT_EQ(IsSessionIdInUse(12), 0);
    // Cycle the ids round to 3009: every later session takes the next one.
    for (int i = 12; i <= 3009; ++i) {
        const int h = Add(3, SESSION_STATE_ACTIVE);
        ASSERT_EQ(GetSessionId(h), i);
        ClearSessionSlot(h);
    }
    // The counter now stands at 3009 and wraps to 10, but the first two sessions still hold 10 and
    // 11, so the search moves on to 12.
    EXPECT_EQ(GetSessionId(Add(4, SESSION_STATE_ACTIVE)), 12);
}

TEST_F(HartIpSessionTest, InvalidHandlesGetNeutralValues)
{
    // 60 is the first handle past the table, next to one below it and one far beyond. The setters
    // in the loop have no result to check; they must simply leave memory outside the table alone.
    for (int h : {-1, 60, 1000}) {
        EXPECT_EQ(GetSessionState(h), SESSION_STATE_NONE);
        EXPECT_EQ(GetSessionTransport(h), HARTIP_TRANSPORT_TCP);
        EXPECT_EQ(GetSessionId(h), 65535);
        EXPECT_EQ(GetSessionSocket(h), -1);
        EXPECT_EQ(GetSessionRxBuffer(h), nullptr);
        HartIpSession copy;
        EXPECT_EQ(GetSessionCopy(h, &copy), 0);
        SetSessionState(h, SESSION_STATE_CLOSED);
        TouchSessionActivity(h);
        ClearSessionSlot(h);
    }
    int sockets[kHartIpMaxSessions];
    EXPECT_EQ(GetSessionSockets(nullptr, 60), -1);
    // The array must have room for the full table even when no session exists, so 59 entries are
    // refused before anything is written.
    EXPECT_EQ(GetSessionSockets(sockets, 59), -1);
    uint16_t ids[kHartIpMaxSessions];
    EXPECT_EQ(CloseMarkedSessions(ids, 59), -1);
    // Free slots report -1 as their socket, so a plain comparison would return an empty slot as a
    // match.
    EXPECT_EQ(FindSessionBySocket(-1), INVALID_SESSION);
}

TEST_F(HartIpSessionTest, LookupsByAddressCompareTransportAndRefuseAddressZero)
{
    const int tcp = Add(5, SESSION_STATE_ACTIVE, HARTIP_TRANSPORT_TCP, 60000, "192.0.2.9", 5000);
    const int udp = Add(6, SESSION_STATE_ACTIVE, HARTIP_TRANSPORT_UDP, 60000, "192.0.2.9", 5000);
    // This session really holds address and port zero, so the all-zero lookup below would find it
    // if such addresses weren't refused.
    Add(7, SESSION_STATE_ACTIVE, HARTIP_TRANSPORT_UDP, 60000, "0.0.0.0", 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.9", &a.sin_addr);
    a.sin_port = htons(5000);
    EXPECT_EQ(FindSessionByAddress(&a, HARTIP_TRANSPORT_TCP), tcp);
    EXPECT_EQ(FindSessionByAddress(&a, HARTIP_TRANSPORT_UDP), udp);
    a.sin_port = htons(5001);
    EXPECT_EQ(FindSessionByAddress(&a, HARTIP_TRANSPORT_UDP), INVALID_SESSION);
    sockaddr_in zero{};
    EXPECT_EQ(FindSessionByAddress(&zero, HARTIP_TRANSPORT_UDP), INVALID_SESSION);
    // A reply waiting on a server port is no session of its sender.
    Add(8, SESSION_STATE_TEMPORARY, HARTIP_TRANSPORT_UDP, 60000, "192.0.2.9", 5001);
    EXPECT_EQ(FindSessionByAddress(&a, HARTIP_TRANSPORT_UDP), INVALID_SESSION);
    EXPECT_EQ(FindSessionBySocket(6), udp);
    EXPECT_EQ(FindSessionById(GetSessionId(udp)), udp);
}

TEST_F(HartIpSessionTest, MonitorClosesIdlePendingAndActiveSessionsOnly)
{
    const int pendingStays = Add(1, SESSION_STATE_PENDING);
    const int pendingGoes = Add(2, SESSION_STATE_PENDING);
    const int activeStays = Add(3, SESSION_STATE_ACTIVE, HARTIP_TRANSPORT_UDP, 59930);
    const int activeGoes = Add(4, SESSION_STATE_ACTIVE, HARTIP_TRANSPORT_UDP, 59930);
    const int closing = Add(5, SESSION_STATE_CLOSING);
    const int temporary = Add(6, SESSION_STATE_TEMPORARY, HARTIP_TRANSPORT_UDP, 60000);
    g_now += 1;
    TouchSessionActivity(pendingStays);
    TouchSessionActivity(activeStays);
    // The limit for a pending session is 10000 ms and must be exceeded, so a session idle for
    // exactly that long stays.
    g_now += 10000;  // pendingGoes idle 10001, pendingStays exactly 10000
    InactivityMonitor();
    EXPECT_EQ(GetSessionState(pendingStays), SESSION_STATE_PENDING);
    EXPECT_EQ(GetSessionState(pendingGoes), SESSION_STATE_CLOSED);
    // Active sessions are measured against their own period of 59930, again with equality allowed.
    // The two differ by the single millisecond put in before the touch.
    g_now += 59930 - 10000;  // activeGoes idle 59931, activeStays 59930
    InactivityMonitor();
    EXPECT_EQ(GetSessionState(activeStays), SESSION_STATE_ACTIVE);
    EXPECT_EQ(GetSessionState(activeGoes), SESSION_STATE_CLOSED);
    g_now += 1000000;
    InactivityMonitor();
    EXPECT_EQ(GetSessionState(closing), SESSION_STATE_CLOSING);
    EXPECT_EQ(GetSessionState(temporary), SESSION_STATE_TEMPORARY);
    EXPECT_EQ(GetSessionState(activeStays), SESSION_STATE_CLOSED);
}

TEST_F(HartIpSessionTest, CloseMarkedSessionsClosesAndReturnsTheirIds)
{
    const int a = Add(31, SESSION_STATE_ACTIVE);
    const int b = Add(32, SESSION_STATE_ACTIVE);
    // The id has to be read now, because closing clears the slot and the handle then no longer
    // leads to it.
    const uint16_t idB = GetSessionId(b);
    SetSessionState(b, SESSION_STATE_CLOSED);
    uint16_t ids[kHartIpMaxSessions];
    ASSERT_EQ(CloseMarkedSessions(ids, kHartIpMaxSessions), 1);
    EXPECT_EQ(ids[0], idB);
    EXPECT_EQ(g_closed, std::vector<int>{32});
    EXPECT_EQ(GetSessionState(b), SESSION_STATE_NONE);
    EXPECT_EQ(GetSessionSocket(b), -1);
    EXPECT_EQ(GetSessionState(a), SESSION_STATE_ACTIVE);
    int sockets[kHartIpMaxSessions];
    ASSERT_EQ(GetSessionSockets(sockets, kHartIpMaxSessions), 1);
    EXPECT_EQ(sockets[0], 31);
}

TEST_F(HartIpSessionTest, CloseAllNeverClosesABorrowedSocketAndReportsTheIds)
{
    const int a = Add(41, SESSION_STATE_ACTIVE);
    const int p = Add(42, SESSION_STATE_PENDING);
    Add(7, SESSION_STATE_TEMPORARY, HARTIP_TRANSPORT_UDP);  // borrows server socket 7
    // Sets are compared because the order in which sessions are closed is not part of the
    // contract.
    const std::set<uint16_t> expected{GetSessionId(a), GetSessionId(p)};
    uint16_t ids[kHartIpMaxSessions];
    const int n = CloseAllHartIpSessions(ids, kHartIpMaxSessions);
    EXPECT_EQ(std::set<uint16_t>(ids, ids + n), expected);
    EXPECT_EQ(std::set<int>(g_closed.begin(), g_closed.end()), (std::set<int>{41, 42}));
    for (int h = 0; h < kHartIpMaxSessions; ++h) EXPECT_EQ(GetSessionState(h), SESSION_STATE_NONE);
}

TEST_F(HartIpSessionTest, LiveSessionOperationsRefuseAReusedSlot)
{
    const int h = Add(51, SESSION_STATE_ACTIVE);
    const uint16_t id = GetSessionId(h);
    // These calls name a session by id and socket together and return -1 unless both match a slot.
    // A socket number alone isn't enough, since the system hands closed descriptor numbers out
    // again.
    EXPECT_EQ(SetLiveSessionState(id, 52, SESSION_STATE_CLOSED), -1);  // another socket
    EXPECT_EQ(SetLiveSessionState(id, 51, SESSION_STATE_CLOSING), 1);
    EXPECT_EQ(GetSessionState(h), SESSION_STATE_CLOSING);
    ClearSessionSlot(h);
    Add(51, SESSION_STATE_ACTIVE);  // same socket number, new id
    EXPECT_EQ(ClearLiveSession(id, 51), -1);
    EXPECT_EQ(SendOnLiveSession(id, 51, reinterpret_cast<const uint8_t*>("x"), 1), -1);
}

TEST_F(HartIpSessionTest, StateNames)
{
    EXPECT_STREQ(GetSessionStateName(SESSION_STATE_ACTIVE), "SESSION_STATE_ACTIVE");
    EXPECT_STREQ(GetSessionStateName(SESSION_STATE_CLOSED), "SESSION_STATE_CLOSED");
    EXPECT_STREQ(GetSessionStateName(SESSION_STATE_TEMPORARY), "Unknown");
}

}  // namespace

namespace {

// Feeds a byte stream in pieces of the given size through the TCP assembly.
std::vector<HartIpRxEvent> Feed(HartIpRxRecord* rx, const std::vector<uint8_t>& stream, size_t piece, std::vector<uint16_t>* lengths)
{
    std::vector<HartIpRxEvent> events;
    size_t at = 0;
    while (at < stream.size()) {
        uint8_t scratch[16];
        uint8_t* into = nullptr;
        // The record decides where the next bytes go and how many it can take, so a read can't run
        // past the end of the current message. The two limits below then imitate a short read and
        // the end of the stream.
        size_t want = GetTcpRxTarget(rx, scratch, sizeof scratch, &into);
        if (want > piece) want = piece;
        if (want > stream.size() - at) want = stream.size() - at;
        std::memcpy(into, stream.data() + at, want);
        at += want;
        const HartIpRxEvent e = AdvanceTcpRxRecord(rx, want);
        if (e != HARTIP_RX_EVENT_MORE) events.push_back(e);
        if (e == HARTIP_RX_EVENT_MESSAGE) {
            lengths->push_back(rx->nReceivedLength);
            // A finished message stays in the record until its user has taken it and sets the
            // state back. After a message that is too long this isn't needed: the record skips the
            // body and goes on to the next header itself.
            rx->eRxState = HARTIP_RX_HEADER;
        }
        if (e == HARTIP_RX_EVENT_FRAMING_LOST) break;
    }
    return events;
}

// The length field, high byte first, is independent of the bytes that follow, so a header can
// announce a wrong length. With the 0xA5 filler, a length read from inside a body would be 0xA5A5,
// or 42405, and show up in the results.
std::vector<uint8_t> Header(uint16_t length, size_t bodyBytes)
{
    std::vector<uint8_t> m(8 + bodyBytes, 0xA5);
    m[0] = 1;
    m[6] = static_cast<uint8_t>(length >> 8);
    m[7] = static_cast<uint8_t>(length);
    return m;
}

TEST(HartIpTcpAssembly, MessagesInAnyPiecesAndBadLengths)
{
    std::vector<uint8_t> stream;
    for (const auto& part : {Header(8, 0), Header(13, 5), Header(4000, 3992), Header(275, 267), Header(7, 0), Header(8, 0)})
        stream.insert(stream.end(), part.begin(), part.end());
    // A piece of 3 doesn't divide the 8-byte header, so it arrives as 3, 3 and 2 bytes; 500 lets a
    // whole 267-byte body arrive at once.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{8}, size_t{500}}) {
        SCOPED_TRACE(piece);
        HartIpRxRecord rx{};
        rx.nHeaderBytesLeft = 8;
        std::vector<uint16_t> lengths;
        const std::vector<HartIpRxEvent> events = Feed(&rx, stream, piece, &lengths);
        // Six messages give five events. A length of 7 is shorter than the header itself, so the
        // start of the next message can't be known and the last, valid one is not read.
        const std::vector<HartIpRxEvent> expected{HARTIP_RX_EVENT_MESSAGE, HARTIP_RX_EVENT_MESSAGE, HARTIP_RX_EVENT_TOO_LONG,
                                                  HARTIP_RX_EVENT_MESSAGE, HARTIP_RX_EVENT_FRAMING_LOST};
        EXPECT_EQ(events, expected);
        EXPECT_EQ(lengths, (std::vector<uint16_t>{8, 13, 275}));
    }
}

TEST(HartIpTcpAssembly, TargetsStayInsideTheBuffers)
{
    HartIpRxRecord rx{};
    rx.nHeaderBytesLeft = 8;
    uint8_t scratch[16];
    uint8_t* into = nullptr;
    std::vector<uint8_t> h = Header(280, 0);
    ASSERT_EQ(GetTcpRxTarget(&rx, scratch, sizeof scratch, &into), 8u);
    std::memcpy(into, h.data(), 8);
    EXPECT_EQ(AdvanceTcpRxRecord(&rx, 8), HARTIP_RX_EVENT_MORE);
    const size_t want = GetTcpRxTarget(&rx, scratch, sizeof scratch, &into);
    // The announced 280 bytes include the header, which leaves 272 for the body.
    EXPECT_EQ(want, 272u);
    EXPECT_LE(into + want, rx.abRxBuffer + sizeof rx.abRxBuffer);
    EXPECT_EQ(AdvanceTcpRxRecord(&rx, 9999), HARTIP_RX_EVENT_MESSAGE);  // more than wanted counts as wanted
    EXPECT_EQ(rx.nReceivedLength, 280);
}

}  // namespace
