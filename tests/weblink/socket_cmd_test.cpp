// The socket command port: request bytes against the exact reply text, the
// IO schedule failure list, the four handlers that reach modules built
// apart (through fakes), and the server thread on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/os.h"
#include "tests/support/files.h"
#include "tests/support/worker.h"
#include "weblink/socket_cmd.h"

namespace {

using namespace std::chrono_literals;

// Thirty-two hex digits, so the NetIdAndJoinKey rows that use it differ from each other only in
// the id.
constexpr const char* kKey = "00112233445566778899AABBCCDDEEFF";

// What the fakes were asked.
struct FakeCalls {
    // One entry per call in the order made, with the argument in the text, so a single comparison
    // checks which link ran, how often and with what.
    std::vector<std::string> calls;
    // Handed back by each fake that returns a result; tests change it to play a failing module.
    int result = 0;
};
FakeCalls g_fake;

// Each lambda logs its call and then yields the shared result through the comma operator. The
// failure getter stays null here; the server test that needs a failure list sets its own.
SocketCmdPendingLinks FakeLinks()
{
    return {
        .processNewModbusXmlMappingFile = [](int which) { return g_fake.calls.push_back("load " + std::to_string(which)), g_fake.result; },
        .setModbusMapping = [](int manual) { return g_fake.calls.push_back("switch " + std::to_string(manual)), g_fake.result; },
        .processNewIoScheduleFile = [] { return g_fake.calls.push_back("schedule"), g_fake.result; },
        .createIoScheduleFile = [] { return g_fake.calls.push_back("export"), g_fake.result; },
        .getIoScheduleFailures = nullptr,
        .applyPendingGatewayIpChange = [] { g_fake.calls.push_back("apply ip"); },
    };
}

// Runs the parse and format steps of the port without a socket. The name buffer is not
// initialised, so the parser must fill it even for a request it refuses; when no name could be
// taken it is empty and the reply starts with the colon.
std::string Reply(const std::string& bytes)
{
    char name[kSocketCmdNameSize];
    const int result = ParseAndProcessRequestDataFromSocket(bytes.data(), bytes.size(), name);
    char reply[kSocketCmdReplySize];
    FormatSocketCommandReply(reply, sizeof reply, name, result);
    return reply;
}

class SocketCmdParseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fakes' log, the links and the debug flags are process-wide, so each test sets all
        // three to a known start.
        g_fake = {};
        SetSocketCmdPendingLinks(FakeLinks());
        InitDebugSections();
    }
    void TearDown() override { SetSocketCmdPendingLinks({}); }
};

TEST_F(SocketCmdParseTest, RequestBytesGiveTheExactReply)
{
    struct Case {
        std::string request;
        const char* reply;
    };
    // The rows pin the limits of the format. A value of 34 characters passes and one of 35 fails;
    // two pairs pass and a third fails. Bytes after the closing bar are tolerated when they are a
    // line end or a second bar, but a zero byte is not: the length 23 carries the zero and the x
    // behind it into the request. Where the reply has no name, the request failed before its name
    // was accepted, as with a missing bar, a missing colon or a name of 25 characters.
    const Case cases[] = {
        {"ToggleDebugging:section=3,action=Enable|", "ToggleDebugging:Result=Success"},
        {"ToggleDebugging:section=3,action=Disable|\r\n", "ToggleDebugging:Result=Success"},
        {"ToggleDebugging:section=49,action=Enable|", "ToggleDebugging:Result=Failure"},
        {"ToggleDebugging:section=3,action=enable|", "ToggleDebugging:Result=Failure"},
        {"ToggleDebugging:section=x3,action=Enable|", "ToggleDebugging:Result=Failure"},
        {"ToggleDebugging:section=3|", "ToggleDebugging:Result=Failure"},
        {"ConfigFileExport:a=b|", "ConfigFileExport:Result=Success"},
        {"ConfigFileExport:a=b,c=d|", "ConfigFileExport:Result=Success"},
        {"ConfigFileExport:|", "ConfigFileExport:Result=Failure"},
        {"ConfigFileExport:a=b", ":Result=Failure"},
        {"ConfigFileExport a=b|", ":Result=Failure"},
        {"ConfigFileExport:a=1,b=2,c=3|", "ConfigFileExport:Result=Failure"},
        {"ConfigFileExport:a=b||", "ConfigFileExport:Result=Success"},
        {std::string("ConfigFileExport:a=b|\0x", 23), ":Result=Failure"},
        {"ConfigFileExport:a=" + std::string(34, 'v') + "|", "ConfigFileExport:Result=Success"},
        {"ConfigFileExport:a=" + std::string(35, 'v') + "|", "ConfigFileExport:Result=Failure"},
        {std::string(25, 'N') + ":a=b|", ":Result=Failure"},
        {"NetworkId:a=1|", "NetworkId:Result=Failure"},
        {"JoinKey:a=1|", "JoinKey:Result=Failure"},
        {"NoSuchCommand:a=1|", "NoSuchCommand:Result=Failure"},
        {"GwPollAddress:address=64|", "GwPollAddress:Result=Failure"},
        {"GwPollAddress:address=300|", "GwPollAddress:Result=Failure"},
        {"GwPollAddress:address=-1|", "GwPollAddress:Result=Failure"},
        {"NetworkMgrWatchdog:a=maybe|", "NetworkMgrWatchdog:Result=Failure"},
        {"DevFastPipe:mac=00-1B-1E-00-00-00-00-0G,s=Enable|", "DevFastPipe:Result=Failure"},
        {"DevFastPipe:mac=00-1B-1E-00-00-00-00-02,s=On|", "DevFastPipe:Result=Failure"},
        {"AdminCredentials:user=,password=pw|", "AdminCredentials:Result=Failure"},
        {"AdminCredentials:user=admin|", "AdminCredentials:Result=Failure"},
        {"ResetNetwork:|", "ResetNetwork:Result=Failure"},
        // Refused before anything reaches the manager.
        {std::string("NetIdAndJoinKey:id=70000,key=") + kKey + "|", "NetIdAndJoinKey:Result=Failure"},
        {std::string("NetIdAndJoinKey:id=0,key=") + kKey + "|", "NetIdAndJoinKey:Result=Failure"},
        {std::string("NetIdAndJoinKey:id=abc,key=") + kKey + "|", "NetIdAndJoinKey:Result=Failure"},
        {"NetIdAndJoinKey:id=1229,key=0011|", "NetIdAndJoinKey:Result=Failure"},
        {"NetIdAndJoinKey:id=1229,key=00112233445566778899AABBCCDDEE<a|", "NetIdAndJoinKey:Result=Failure"},
    };
    // The rows run in order against the same flags: the first switches section 3 on, the second
    // switches it off, and the refused ones after that must leave it off.
    for (const Case& c : cases) EXPECT_EQ(Reply(c.request), c.reply) << c.request;
    // The rows name no command that goes through the links, so a logged call would mean a request
    // was sent to the wrong handler.
    EXPECT_TRUE(g_fake.calls.empty());
    EXPECT_EQ(GetDebugSectionFlag(3), 0) << "the last ToggleDebugging that ran switched section 3 off";
}

TEST_F(SocketCmdParseTest, ToggleDebuggingSwitchesTheSection)
{
    ASSERT_EQ(GetDebugSectionFlag(7), 0);
    // The words before the equals signs differ from the section and action used above and still
    // work, so the result does not hang on one fixed spelling of them.
    EXPECT_EQ(Reply("ToggleDebugging:s=7,a=Enable|"), "ToggleDebugging:Result=Success");
    EXPECT_EQ(GetDebugSectionFlag(7), 1);
    EXPECT_EQ(Reply("ToggleDebugging:s=7,a=Disable|"), "ToggleDebugging:Result=Success");
    EXPECT_EQ(GetDebugSectionFlag(7), 0);
}

TEST_F(SocketCmdParseTest, HandlersOfModulesBuiltApartCheckTheirWordsFirst)
{
    struct Case {
        const char* request;
        const char* reply;
        std::vector<std::string> calls;
    };
    // An empty call list shows that a wrong word, wrong letter case or surplus pair stops the
    // request before the other module is touched. The same word maps to different numbers: Manual
    // is 2 for an upload and 1 for a switch. The export takes one pair or two, the upload just
    // one.
    const Case cases[] = {
        {"MappingUpload:type=Manual|", "MappingUpload:Result=Success", {"load 2"}},
        {"MappingUpload:type=manual|", "MappingUpload:Result=Failure", {}},
        {"MappingUpload:type=Manual,x=y|", "MappingUpload:Result=Failure", {}},
        {"MappingSwitch:type=Default|", "MappingSwitch:Result=Success", {"switch 0"}},
        {"MappingSwitch:type=Manual|", "MappingSwitch:Result=Success", {"switch 1"}},
        {"MappingSwitch:type=Custom|", "MappingSwitch:Result=Failure", {}},
        {"IOSchedule:file=new|", "IOSchedule:Result=Success", {"schedule"}},
        {"IOSchedule:file=old|", "IOSchedule:Result=Failure", {}},
        {"IOScheduleExport:a=b|", "IOScheduleExport:Result=Success", {"export"}},
        {"IOScheduleExport:a=b,c=d|", "IOScheduleExport:Result=Success", {"export"}},
    };
    for (const Case& c : cases) {
        // Only the log is cleared; the result stays 0, so the failures in the table come from the
        // handlers' own checks.
        g_fake.calls.clear();
        EXPECT_EQ(Reply(c.request), c.reply) << c.request;
        EXPECT_EQ(g_fake.calls, c.calls) << c.request;
    }
    g_fake.result = 65;  // a manager fault code passed through
    // A result that is neither 0 nor -1 has its own reply text, so an outside code is not reported
    // as a plain failure.
    EXPECT_EQ(Reply("MappingSwitch:type=Default|"), "MappingSwitch:Result=Invalid Result");
    // With the links empty the handler must notice the null function and fail instead of calling
    // it.
    SetSocketCmdPendingLinks({});
    EXPECT_EQ(Reply("MappingUpload:type=Manual|"), "MappingUpload:Result=Failure") << "not linked yet";
}

// ---- The failure list --------------------------------------------------------------

TEST(SocketCmdReply, IoScheduleFailureList)
{
    const char* textsA[] = {"Invalid Tag", "Invalid Burst Period"};
    const char* textsB[] = {"Unknown Error"};
    const char* gateway[] = {"Invalid Network Id", "Invalid Join Key"};
    const IoScheduleFailedDevice devices[] = {{"00-1B-1E-00-00-00-00-02", textsA, 2},
                                              {"00-1B-1E-00-00-00-00-03", textsB, 1}};
    char reply[kSocketCmdReplySize];
    // The list is appended to the text already in the buffer, so the reply has to be formatted
    // first.
    FormatSocketCommandReply(reply, sizeof reply, "IOSchedule", -1);
    AppendIoScheduleFailures(reply, sizeof reply, {devices, 2, true, gateway, 2});
    // A device adds its MAC, a comma, its texts run together without a separator, and a closing
    // comma. The gateway comes last and ends without a comma.
    EXPECT_STREQ(reply, "IOSchedule:Result=Failure:Failures=00-1B-1E-00-00-00-00-02,Invalid TagInvalid Burst Period,"
                        "00-1B-1E-00-00-00-00-03,Unknown Error,Gateway,Invalid Network IdInvalid Join Key");

    FormatSocketCommandReply(reply, sizeof reply, "IOSchedule", -1);
    // The gateway's texts are still passed, but the device count is 0, and that alone suppresses
    // the whole list.
    AppendIoScheduleFailures(reply, sizeof reply, {devices, 0, true, gateway, 2});
    EXPECT_STREQ(reply, "IOSchedule:Result=Failure") << "only the gateway failed: no list";
}

// Each device would need 24 + 1 + 16 * 60 + 1 = 986 bytes, so 249 of them ask for 245,514 bytes,
// far more than the reply is meant to hold.
TEST(SocketCmdReply, FullFailureListStaysInsideTheReply)
{
    const std::string longText(60, 'E');
    std::vector<const char*> texts(16, longText.c_str());
    std::vector<std::string> macs;
    for (int i = 0; i < 249; ++i) macs.push_back(std::string(24, static_cast<char>('A' + i % 26)));
    std::vector<IoScheduleFailedDevice> devices;
    // The entries point into macs, so that vector is filled completely first; growing it
    // afterwards could leave them dangling.
    for (const std::string& mac : macs) devices.push_back({mac.c_str(), texts.data(), texts.size()});
    // The 64 extra bytes lie behind the size given to the functions. They keep their Z unless
    // something writes past the end.
    std::vector<char> reply(kSocketCmdReplySize + 64, 'Z');
    FormatSocketCommandReply(reply.data(), kSocketCmdReplySize, "IOSchedule", -1);
    AppendIoScheduleFailures(reply.data(), kSocketCmdReplySize, {devices.data(), devices.size(), true, texts.data(), 16});
    const size_t length = strlen(reply.data());
    EXPECT_LE(length, kSocketCmdReplySize - 1);
    // The margin of 100 is wider than the longest single text of 60, so the list may stop at any
    // piece and need not end on a whole device.
    EXPECT_GT(length, kSocketCmdReplySize - 100) << "filled up to the budget";
    EXPECT_EQ(reply[kSocketCmdReplySize], 'Z') << "nothing written past the buffer";
    // The gateway's short heading might still fit in the last bytes, but once one piece is dropped
    // nothing after it may be added.
    EXPECT_EQ(std::string(reply.data()).find("Gateway,"), std::string::npos) << "later pieces are left out";
}

// ---- The server ---------------------------------------------------------------------

constexpr uint16_t kTestPort = 55000;

// The condition is tested before the clock, so one that already holds succeeds even with a limit
// of zero.
template <typename Ready>
bool Until(Ready ready, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

int Connect(const char* host = "127.0.0.1", uint16_t port = kTestPort)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host, &a.sin_addr);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        // close can overwrite errno, so the reason for the failed connect is kept across it; the
        // test on the other address reads it after the return.
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    const int on = 1;
    // Small sends go out at once. Otherwise the second half of a split request could be held back
    // until the first is acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Everything until the service closes, or "" after the limit.
std::string ReadReply(int fd, std::chrono::milliseconds limit = 10s)
{
    std::string reply;
    // One deadline covers the whole reply. Each poll gets only the time that is left, so a slow
    // trickle of bytes cannot stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[256];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // The close marks the end of a reply, as the text carries no length. A reset ends it too
        // and returns what had arrived.
        if (n <= 0) return reply;
        reply.append(buffer, static_cast<size_t>(n));
    }
}

std::string Ask(const std::string& request)
{
    const int fd = Connect();
    // This text matches no reply, so a failed connect shows up as itself in the comparison.
    if (fd < 0) return "no connection";
    // Without MSG_NOSIGNAL, sending to a peer that has already closed would raise SIGPIPE and end
    // the whole test program.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const std::string reply = ReadReply(fd);
    close(fd);
    return reply;
}

class SocketCmdServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testsupport::InSandbox());
        // The short times are set before the thread starts, so it works with them from its first
        // pass; TearDown restores the defaults only after the thread has stopped.
        SocketCmdTiming timing;
        timing.cycleMs = 10;
        timing.pendingWaitMs = 100;
        timing.receiveTimeoutMs = 800;
        timing.afterReplyMs = 10;
        SetSocketCmdTiming(timing);
        Start();
    }
    void TearDown() override
    {
        Stop();
        SetSocketCmdTiming({});
    }
    void Start()
    {
        ASSERT_EQ(CreateSocketCmdThread(&slot_, nullptr), 0);
        // Creating the thread is not enough: it has to be led through its start-up steps before it
        // can answer a connection.
        ASSERT_TRUE(testsupport::DriveWorkerToRun(slot_));
    }
    void Stop()
    {
        // Lets TearDown call this after a test has already stopped the server, or after a start
        // that never filled the slot.
        if (slot_ == nullptr) return;
        StopSocketCmdThread();
        DestroySocketCmdThread();
        // The destroy call takes no argument, yet it must clear this member through the address
        // given at creation. The member therefore has to outlive the thread.
        EXPECT_EQ(slot_, nullptr);
        slot_ = nullptr;
    }
    ThreadData* slot_ = nullptr;
};

TEST_F(SocketCmdServerTest, AnswersOneRequestPerConnection)
{
    EXPECT_EQ(Ask("ToggleDebugging:section=5,action=Enable|"), "ToggleDebugging:Result=Success");
    // Neither a colon nor a bar, so no name is taken. Coming second, it also shows that the port
    // accepts again after the first connection closed.
    EXPECT_EQ(Ask("ConfigFileExport"), ":Result=Failure");
}

TEST_F(SocketCmdServerTest, RequestSplitOverTwoSegmentsIsReadWhole)
{
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    // Ten bytes and then eleven make up the 21 of the request. The first part alone has no closing
    // bar, so a server that parsed after one read would answer with a failure.
    send(fd, "ConfigFile", 10, MSG_NOSIGNAL);
    std::this_thread::sleep_for(50ms);  // two segments, not a wait for anything
    send(fd, "Export:a=b|", 11, MSG_NOSIGNAL);
    EXPECT_EQ(ReadReply(fd), "ConfigFileExport:Result=Success");
    close(fd);
}

TEST_F(SocketCmdServerTest, SilentClientIsDroppedAfterTheReceiveDeadline)
{
    // Connects first and sends nothing, so the next client may have to wait until this one has
    // used up its receive time.
    const int silent = Connect();
    ASSERT_GE(silent, 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Ask("ConfigFileExport:a=b|"), "ConfigFileExport:Result=Success");
    const auto waited = std::chrono::steady_clock::now() - t0;
    // The bound is 2.8 seconds: the 800 ms the silent client may take, and two seconds of slack
    // for a busy machine.
    EXPECT_LT(waited, 800ms + 2s) << "answered within the receive deadline and a cycle";
    EXPECT_EQ(ReadReply(silent, 1s), "") << "the silent connection was closed without a reply";
    close(silent);
}

TEST_F(SocketCmdServerTest, ClientThatLeavesBeforeTheReplyLeavesTheServerRunning)
{
    for (int i = 0; i < 3; ++i) {
        const int fd = Connect();
        ASSERT_GE(fd, 0);
        linger hard{1, 0};  // a reset, so the reply meets a closed peer
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        // The whole request is sent before the reset, so the server may have a reply ready for a
        // connection that is gone. Writing to it raises SIGPIPE unless suppressed, and that would
        // end the process.
        send(fd, "ConfigFileExport:a=b|", 21, MSG_NOSIGNAL);
        close(fd);
    }
    EXPECT_EQ(Ask("ConfigFileExport:a=b|"), "ConfigFileExport:Result=Success");
}

TEST_F(SocketCmdServerTest, RestartRightAfterARequestListensAtOnce)
{
    // The server closes first here, so its side of the connection is the one left in TIME_WAIT. A
    // new listener on the same port then fails to bind unless it allows address reuse.
    EXPECT_EQ(Ask("ConfigFileExport:a=b|"), "ConfigFileExport:Result=Success");
    Stop();
    Start();
    EXPECT_EQ(Ask("ConfigFileExport:a=b|"), "ConfigFileExport:Result=Success");
}

TEST_F(SocketCmdServerTest, PortDoesNotAnswerOnAnotherAddress)
{
    // A second address of this box, as a LAN address would be (the sandbox's
    // network has only the loopback interface).
    int status = 0;
    testsupport::RunCapture({"ip", "addr", "add", "10.77.0.1/32", "dev", "lo"}, &status);
    ASSERT_EQ(status, 0);
    // The address belongs to this machine, so a listener bound to all interfaces would accept. A
    // refusal shows that it is bound more narrowly.
    EXPECT_EQ(Connect("10.77.0.1"), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(Ask("ConfigFileExport:a=b|"), "ConfigFileExport:Result=Success");
}

TEST_F(SocketCmdServerTest, OnlyAnUploadThatRanInThisRequestReportsItsFailures)
{
    // The server fixture does not reset the fakes, so the test does it here.
    g_fake = {};
    g_fake.result = -1;
    SocketCmdPendingLinks links = FakeLinks();
    links.getIoScheduleFailures = [](IoScheduleFailureList* out) {
        // Both are static because the list handed out only points at them, and the caller reads it
        // after this lambda has returned.
        static const char* const texts[] = {"Invalid Tag"};
        static const IoScheduleFailedDevice device{"00-1B-1E-00-00-00-00-02", texts, 1};
        *out = {&device, 1, false, nullptr, 0};
        return 0;
    };
    SetSocketCmdPendingLinks(links);
    // The getter would supply a list at any time. The word check refused this request before an
    // upload ran, so none may be added.
    EXPECT_EQ(Ask("IOSchedule:file=old|"), "IOSchedule:Result=Failure");
    EXPECT_EQ(Ask("IOSchedule:file=new|"), "IOSchedule:Result=Failure:Failures=00-1B-1E-00-00-00-00-02,Invalid Tag,");
    // A third pair is refused before the upload. The failures of the previous request are still
    // available and must not be repeated here.
    EXPECT_EQ(Ask("IOSchedule:file=new,b=c,d=e|"), "IOSchedule:Result=Failure");
    // Three requests leave one upload in the log, with the address change after it and nothing
    // from the refused first request.
    EXPECT_EQ(g_fake.calls, (std::vector<std::string>{"schedule", "apply ip"})) << "the LAN address follows the reply once";
    SetSocketCmdPendingLinks({});
}

// Another program on the command port; its socket, or -1.
int HoldPort(uint32_t address)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kTestPort);
    // The address comes in host byte order, as the INADDR constants are, and is converted here.
    a.sin_addr.s_addr = htonl(address);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(SocketCmdThread, ListenerThatCannotBeMadeHoldsTheStartUpAndStillShutsDown)
{
    ASSERT_TRUE(testsupport::InSandbox());
    SocketCmdTiming timing;
    timing.cycleMs = 5;
    timing.listenRetryMs = 1;
    SetSocketCmdTiming(timing);
    const int holder = HoldPort(INADDR_LOOPBACK);
    ASSERT_GE(holder, 0);
    ThreadData* slot = nullptr;
    ASSERT_EQ(CreateSocketCmdThread(&slot, nullptr), 0);
    // The steps are driven by hand, since a helper that waits for the run state could not succeed
    // while the port is held.
    ASSERT_TRUE(Until([&] { return GetThreadStep(slot) == 1; }, 10s));
    RequestThreadStep(slot, 2);
    ASSERT_TRUE(Until([&] { return GetThreadStep(slot) == 2; }, 10s));
    // Long enough for the five tries and many passes after them.
    const uint32_t passes = slot->numWakeUpFromSleep.load();
    // Counts wake-ups and not time, so the thread is known to have gone round more than 50 further
    // times however slow the machine is.
    ASSERT_TRUE(Until([&] { return slot->numWakeUpFromSleep.load() > passes + 50; }, 10s));
    EXPECT_EQ(GetThreadState(slot), THREAD_STATE_INIT);
    EXPECT_EQ(GetThreadStep(slot), 2u) << "start-up never completes";
    // The shutdown is requested from the init state; a thread whose start-up is stuck must still
    // obey it.
    RequestThreadState(slot, THREAD_STATE_SHUTDOWN);
    EXPECT_TRUE(Until([&] { return GetThreadState(slot) == THREAD_STATE_SHUTDOWN; }, 10s));
    StopSocketCmdThread();
    DestroySocketCmdThread();
    // The port stays held until the thread is destroyed, so no late try can succeed and change the
    // outcome.
    close(holder);
    SetSocketCmdTiming({});
}

TEST(SocketCmdListener, HeldPortFailsEveryTry)
{
    SocketCmdTiming timing;
    timing.listenRetryMs = 1;
    SetSocketCmdTiming(timing);
    // Holding the port on every address also blocks a bind to loopback alone.
    const int holder = HoldPort(INADDR_ANY);
    ASSERT_GE(holder, 0);
    EXPECT_EQ(CreateSocketCmdListener(), -1);
    close(holder);
    // The same call works once the port is free, so the failed tries left nothing behind that
    // blocks a later one.
    EXPECT_EQ(CreateSocketCmdListener(), 0);
    CloseSocketCmdListener();
    SetSocketCmdTiming({});
}

}  // namespace
