// The stand-in manager as the gateway meets it: every method with a plain
// XML-RPC client, the notification stream read by a separate cutter, and the
// control hooks and fault plans tests rely on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/nmsim/nmsim_process.h"

namespace {

using nmsimtest::Field;
using nmsimtest::NmsimProcess;
using nmsimtest::RpcClient;
using nmsimtest::RpcReply;
using nmsimtest::StreamReader;

// Runs the manager as a process of its own and checks it from outside, over XML-RPC, the
// notification stream, the control commands and the log. The fixture starts a manager and logs in
// for each test. OpenStream then subscribes with the login token and uses the notification token
// it gets to authorize the stream, which must happen before WaitForNetwork or any other wait on
// events. A test triggers something by a call or a control command and looks for the effect in the
// reply, the stream or the log. The last test starts its own manager, because it needs a script.
constexpr const char* kPassword = "Fixture-Pw-7";
// The log test searches the whole log for this key and for kPassword, so both have to stay strings
// that would not turn up there by chance.
constexpr const char* kJoinKey = "0A1B2C3D4E5F60718293A4B5C6D7E8F9";
// The access point. A network-wide exchange reports its end with this address.
constexpr const char* kAp = "00-1B-1E-F9-00-00-00-01";
constexpr const char* kMote = "00-1B-1E-F9-00-00-00-02";
// Mote 7 is the one with two sub-devices. It is also the last mote WaitForNetwork waits for.
constexpr const char* kAdapter = "00-1B-1E-F9-00-00-00-07";

// rfind with position 0 tests the start of the text only, so the name has to stand on the line
// right after <event>; the same word further down does not match. An empty mac accepts the event
// from any mote.
bool IsEvent(const std::string& e, const std::string& name, const std::string& mac = "")
{
    return e.rfind("<event>\n<" + name + ">\n", 0) == 0 && (mac.empty() || Field(e, "macAddr") == mac);
}

class Contract : public testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a
    // running manager and a login token.
    void SetUp() override
    {
        // The short times make joins, answers, bursts and health reports come within a second or
        // so, well inside what a test can wait for. The tests themselves wait for events, not for
        // these times.
        ASSERT_TRUE(nm_.Start({"--first-join-ms", "200", "--join-interval-ms", "100", "--answer-delay-ms", "50",
                               "--burst-ms", "700", "--health-ms", "700"},
                              kPassword));
        // The client is created here and not with the fixture, because it needs the URL of the
        // manager that was just started.
        rpc_ = std::make_unique<RpcClient>(nm_.Url());
        token_ = rpc_->Call("login", "(ss)", "admin", kPassword).String();
        ASSERT_FALSE(token_.empty());
    }

    // Subscribes and opens an authorized stream.
    void OpenStream()
    {
        // The reply is an array of two: the notification token as a string, then an integer. This
        // token differs from the login token: it opens the stream and is what unsubscribe takes.
        RpcReply sub = rpc_->Call("subscribe", "(ss)", token_.c_str(), "data events std-report");
        const auto items = sub.Items();
        ASSERT_EQ(items.size(), 2u);
        ASSERT_EQ(xmlrpc_value_type(items[0]), XMLRPC_TYPE_STRING);
        ASSERT_EQ(xmlrpc_value_type(items[1]), XMLRPC_TYPE_INT);
        xmlrpc_env env;
        xmlrpc_env_init(&env);
        const char* text = nullptr;
        // xmlrpc_read_string hands over a newly allocated string that the caller must free, so it
        // is copied into the member first.
        xmlrpc_read_string(&env, items[0], &text);
        notifyToken_ = text;
        std::free(const_cast<char*>(text));
        xmlrpc_env_clean(&env);
        ASSERT_TRUE(stream_.Connect(nm_.ports.stream));
        authAnswer_ = stream_.Authorize(notifyToken_);
    }

    // Waits until every mote of the default network went live.
    void WaitForNetwork()
    {
        // Motes 2 to 7 are the six of the default network; 1 is the access point and is not waited
        // for. The ids have one digit, so putting a 0 in front gives the last byte of the address.
        for (int id = 2; id <= 7; ++id) {
            const std::string mac = "00-1B-1E-F9-00-00-00-0" + std::to_string(id);
            ASSERT_FALSE(stream_.Next([&](const std::string& e) { return IsEvent(e, "netMoteLive", mac); }).empty()) << mac;
        }
    }

    // Declared first and so destroyed last: the stream and the client go away before the manager
    // they are connected to.
    NmsimProcess nm_;
    std::unique_ptr<RpcClient> rpc_;
    std::string token_;
    // The gtest ASSERT macros work only in functions that return void, so OpenStream passes its
    // results on through this member and authAnswer_.
    std::string notifyToken_;
    std::string authAnswer_;
    StreamReader stream_;
};

// The order of the calls matters. The user added by setConfig is the one deleteConfig removes, the
// resets follow the calls that address a mote, and logout comes near the end because it ends the
// token used by the others.
TEST_F(Contract, EveryMethodAnswersWithTheTypeTheGatewayReads)
{
    OpenStream();
    const char* t = token_.c_str();
    // Comparing the position fixes the start of the answer: the admin's userName has to begin at
    // 21, the length of <config><Users><User>, so nothing may come before it.
    EXPECT_EQ(rpc_->Call("getConfig", "(sss)", t, "all", "<config><Users/></config>").String().find("<userName>admin</userName>"),
              std::string("<config><Users><User>").size());
    EXPECT_NE(rpc_->Call("setConfig", "(ss)", t, "<config><Network><maxMotes>250</maxMotes></Network></config>")
                  .String()
                  .find("<maxMotes>250</maxMotes>"),
              std::string::npos);
    EXPECT_EQ(rpc_->Call("setConfig", "(ss)", t,
                         "<config><Users><User><userName>other</userName><password>x1</password><privilege>user</privilege>"
                         "</User></Users></config>")
                  .fault,
              0);
    EXPECT_EQ(rpc_->Call("deleteConfig", "(ss)", t, "<config><Users><User><userName>other</userName></User></Users></config>")
                  .fault,
              0);
    EXPECT_EQ(rpc_->Call("activateAdvertising", "(ssi)", t, "FF-FF-FF-FF-FF-FF-FF-FF", 30).fault, 0);
    // The b in the format is an XML-RPC boolean, passed as an int. The result is a callback id,
    // counted from 1 up, by which the answer on the stream is recognised later.
    EXPECT_GE(rpc_->Call("sendRequest", "(ssssbs)", t, kMote, "maintenance", "high", 1, "0000000000").Int(), 1);
    RpcReply latency = rpc_->Call("getLatency", "(ss)", t, kMote);
    ASSERT_EQ(latency.Items().size(), 2u);
    EXPECT_EQ(xmlrpc_value_type(latency.Items()[1]), XMLRPC_TYPE_INT);
    // The exchange calls also return a callback id and finish later with an event; here just the
    // id is checked.
    EXPECT_GE(rpc_->Call("exchangeNetworkId", "(si)", t, 4660).Int(), 1);
    EXPECT_GE(rpc_->Call("exchangeJoinKey", "(ss)", t, kJoinKey).Int(), 1);
    EXPECT_GE(rpc_->Call("exchangeMoteJoinKey", "(sss)", t, kMote, kJoinKey).Int(), 1);
    EXPECT_GE(rpc_->Call("exchangeMoteNetworkId", "(ssi)", t, kMote, 4660).Int(), 1);
    EXPECT_EQ(rpc_->Call("activateFastPipe", "(sss)", t, kMote, "Bi").fault, 0);
    EXPECT_EQ(rpc_->Call("deactivateFastPipe", "(ss)", t, kMote).fault, 0);
    // reset names a mote by its address and resetWithId by its id, passed as a string. A network
    // reset takes no third argument.
    EXPECT_EQ(rpc_->Call("reset", "(sss)", t, "mote", kMote).String(), "OK");
    EXPECT_EQ(rpc_->Call("resetWithId", "(sss)", t, "mote", "3").String(), "OK");
    EXPECT_EQ(rpc_->Call("reset", "(ss)", t, "network").String(), "OK");
    EXPECT_EQ(rpc_->Call("unsubscribe", "(s)", notifyToken_.c_str()).String(), "OK");
    EXPECT_EQ(rpc_->Call("logout", "(s)", t).String(), "OK");
    // A token that worked a moment ago now gets the same fault as one that was never issued.
    EXPECT_EQ(rpc_->Call("getConfig", "(sss)", t, "all", "<config><Users/></config>").fault, 1005) << "logged out";
}

// The arguments other than the token are well formed, so the fault can be put down to the token.
// The login row has no token and gets 1005 for its wrong password.
TEST_F(Contract, EveryMethodRefusesABadTokenWithFault1005)
{
    const char* bad = "not-a-token";
    const std::pair<const char*, RpcReply> calls[] = {
        {"logout", rpc_->Call("logout", "(s)", bad)},
        {"subscribe", rpc_->Call("subscribe", "(ss)", bad, "data events std-report")},
        {"unsubscribe", rpc_->Call("unsubscribe", "(s)", token_.c_str())},  // a login token is not a notification token
        {"getConfig", rpc_->Call("getConfig", "(sss)", bad, "all", "<config><Users/></config>")},
        {"setConfig", rpc_->Call("setConfig", "(ss)", bad, "<config><Network><maxMotes>9</maxMotes></Network></config>")},
        {"deleteConfig", rpc_->Call("deleteConfig", "(ss)", bad, "<config><Users><User><userName>admin</userName></User></Users></config>")},
        {"reset", rpc_->Call("reset", "(ss)", bad, "network")},
        {"resetWithId", rpc_->Call("resetWithId", "(sss)", bad, "mote", "2")},
        {"activateAdvertising", rpc_->Call("activateAdvertising", "(ssi)", bad, "FF-FF-FF-FF-FF-FF-FF-FF", 1)},
        {"sendRequest", rpc_->Call("sendRequest", "(ssssbs)", bad, kMote, "maintenance", "high", 0, "0000000000")},
        {"getLatency", rpc_->Call("getLatency", "(ss)", bad, kMote)},
        {"exchangeNetworkId", rpc_->Call("exchangeNetworkId", "(si)", bad, 5)},
        {"exchangeJoinKey", rpc_->Call("exchangeJoinKey", "(ss)", bad, kJoinKey)},
        {"exchangeMoteJoinKey", rpc_->Call("exchangeMoteJoinKey", "(sss)", bad, kMote, kJoinKey)},
        {"exchangeMoteNetworkId", rpc_->Call("exchangeMoteNetworkId", "(ssi)", bad, kMote, 5)},
        {"activateFastPipe", rpc_->Call("activateFastPipe", "(sss)", bad, kMote, "Bi")},
        {"deactivateFastPipe", rpc_->Call("deactivateFastPipe", "(ss)", bad, kMote)},
        {"login", rpc_->Call("login", "(ss)", "admin", "wrong")},
    };
    for (const auto& [method, reply] : calls) EXPECT_EQ(reply.fault, 1005) << method;
    // The token is valid here and the third argument is left out. Only the presence of a fault is
    // checked, not its number.
    EXPECT_NE(rpc_->Call("getConfig", "(ss)", token_.c_str(), "all").fault, 0) << "wrong argument count is a fault";
}

// The two calls are separate requests with the same token, so the setting has to be kept by the
// manager and not just echoed in the setConfig answer.
TEST_F(Contract, SetConfigIsSeenByALaterGetConfig)
{
    const char* t = token_.c_str();
    ASSERT_EQ(rpc_->Call("setConfig", "(ss)", t,
                         "<config><Network><ChannelBlackList><frequency>2410</frequency><frequency>2480</frequency>"
                         "</ChannelBlackList></Network></config>")
                  .fault,
              0);
    const std::string r = rpc_->Call("getConfig", "(sss)", t, "all", "<config><Network><ChannelBlackList/></Network></config>").String();
    EXPECT_NE(r.find("<frequency>2410</frequency><frequency>2480</frequency>"), std::string::npos) << r;
}

// In this stream </dustnet> is the marker of a manager reset, as the dustnet control test shows.
// An authorization answer that closed the document would look like one.
TEST_F(Contract, StreamAuthorizationIsShortAndNeverClosesTheDocument)
{
    OpenStream();
    EXPECT_FALSE(authAnswer_.empty());
    EXPECT_LE(authAnswer_.size(), 200u);
    EXPECT_EQ(authAnswer_.find("<error>"), std::string::npos);
    EXPECT_EQ(authAnswer_.find("</dustnet>"), std::string::npos);

    // The second connection is opened while the first is still authorized, so a token is checked
    // for each connection by itself.
    StreamReader refused;
    ASSERT_TRUE(refused.Connect(nm_.ports.stream));
    EXPECT_NE(refused.Authorize("bogus").find("<error>"), std::string::npos);
}

TEST_F(Contract, SendRequestIsAnsweredWithItsCallbackIdInTheStatedFraming)
{
    OpenStream();
    WaitForNetwork();
    // Bad hex and a frame too short to name a command are refused.
    EXPECT_NE(rpc_->Call("sendRequest", "(ssssbs)", token_.c_str(), kAdapter, "maintenance", "high", 1, "000000000").fault, 0);
    // This text has an even length, so the letters z are the reason for the refusal; the one
    // before it has nine digits, which is no whole number of bytes.
    EXPECT_NE(rpc_->Call("sendRequest", "(ssssbs)", token_.c_str(), kAdapter, "maintenance", "high", 1, "0000zz0000").fault, 0);
    // Four bytes are one short of 0000000000, the shortest frame accepted in these tests, which
    // has a command byte and a count byte at its end.
    EXPECT_NE(rpc_->Call("sendRequest", "(ssssbs)", token_.c_str(), kAdapter, "maintenance", "high", 1, "00000000").fault, 0);
    // In this frame 54 is command 84, 02 the count and 0000 the two data bytes.
    const int cb = rpc_->Call("sendRequest", "(ssssbs)", token_.c_str(), kAdapter, "maintenance", "high", 1, "00000054020000").Int();
    ASSERT_GE(cb, 1);
    const std::string sent = stream_.Next([&](const std::string& e) { return IsEvent(e, "netPacketSent", kAdapter); });
    ASSERT_FALSE(sent.empty());
    // find gives the largest possible value for a missing tag, so an event without callbackId
    // fails here as well.
    EXPECT_LT(sent.find("<callbackId>"), sent.find("<macAddr>")) << "callbackId comes before macAddr in events";
    EXPECT_LT(sent.find("<moteId>"), sent.find("<macAddr>"));
    EXPECT_EQ(Field(sent, "callbackId"), std::to_string(cb));

    const std::string data = stream_.Next([&](const std::string& e) {
        // The netPacketSent event carries the same callback id, so the block must also start with
        // <data> to count as the answer.
        return e.rfind("<data>\n", 0) == 0 && Field(e, "callbackId") == std::to_string(cb);
    });
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(data.rfind("<data>\n<moteId>7</moteId>\n<macAddr>", 0), 0u) << data;
    // In data blocks the order is the reverse of that in events: the address comes first, then the
    // callback id.
    EXPECT_LT(data.find("<macAddr>"), data.find("<callbackId>"));
    EXPECT_LT(data.find("<callbackId>"), data.find("<payload>"));
    EXPECT_LT(data.size(), 700u);
    const std::string payload = Field(data, "payload");
    // status, extended status, command 84, count 49, code 0, index 0 ...
    EXPECT_EQ(payload.substr(4, 10), "0054310000") << payload;
    // Each byte is two hex digits, so 54 bytes make 108. The count 0x31 is 49 and covers the
    // response code and the 48 data bytes, but not the status, the command or the count itself.
    EXPECT_EQ(payload.size(), 2u * (2 + 2 + 1 + 1 + 48)) << "status bytes, command, count, code, 48 data bytes";
}

TEST_F(Contract, BurstDataAndHealthReportsArriveInTheirFraming)
{
    OpenStream();
    // Burst data is not the answer to a request, so it has no callback id; that is how it is told
    // apart from answers.
    const std::string burst = stream_.Next([](const std::string& e) {
        return e.rfind("<data>\n", 0) == 0 && e.find("<callbackId>") == std::string::npos;
    });
    ASSERT_FALSE(burst.empty());
    // The first four digits are the two status bytes. Then come 0003 for the command and 0x19,
    // which is 25: the code and 24 data bytes.
    EXPECT_EQ(Field(burst, "payload").substr(4, 6), "000319") << "command 3, 24 bytes and the code";
    const std::string report = stream_.Next([](const std::string& e) { return e.rfind("<stdMoteReport>\n", 0) == 0; });
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(report.rfind("<stdMoteReport>\n<macAddr>", 0), 0u);
    EXPECT_LT(report.find("<time>"), report.find("<payload>"));
    EXPECT_LT(report.size(), 700u);
    const std::string payload = Field(report, "payload");
    // Either report may come first, so both are accepted: 0x030b is command 779 and 0x030c is 780.
    // Here the payload begins with the command, without the status bytes that data blocks have in
    // front.
    EXPECT_TRUE(payload.rfind("030b0a", 0) == 0 || payload.rfind("030c0e", 0) == 0) << payload;
}

// The call returns at once with a callback id, and the event with the same id tells that the
// exchange is over. Though the exchange concerns the whole network, the event still names a mote,
// the access point.
TEST_F(Contract, ExchangeFinishesWithSysCmdFinishCarryingAMac)
{
    OpenStream();
    const int cb = rpc_->Call("exchangeNetworkId", "(si)", token_.c_str(), 4660).Int();
    ASSERT_GE(cb, 1);
    const std::string done = stream_.Next([](const std::string& e) { return IsEvent(e, "sysCmdFinish"); });
    EXPECT_EQ(Field(done, "callbackId"), std::to_string(cb));
    EXPECT_EQ(Field(done, "macAddr"), kAp);
}

TEST_F(Contract, DustnetControlWritesTheResetMarker)
{
    OpenStream();
    EXPECT_EQ(nm_.Control("dustnet"), "OK");
    // The marker is an end tag and not an event or data block of its own, so it is looked for in
    // the raw text of the stream.
    EXPECT_TRUE(stream_.WaitForRaw("</dustnet>"));
}

TEST_F(Contract, DropStreamClosesTheConnection)
{
    OpenStream();
    // The control command does not travel on the stream, so it could overtake the authorization.
    // Waiting for the log line makes sure the manager already counts this connection as authorized
    // when it is told to drop it.
    ASSERT_TRUE(nm_.WaitForLog("stream\tauthorized"));
    EXPECT_EQ(nm_.Control("drop-stream"), "OK");
    EXPECT_TRUE(stream_.WaitForClose());
}

// The password is right in both calls. While logins are refused, the fault is the same 1005 that a
// wrong password gets, so a client cannot tell the two apart.
TEST_F(Contract, RefusedLoginsFailWith1005UntilAllowedAgain)
{
    EXPECT_EQ(nm_.Control("refuse-logins on"), "OK");
    EXPECT_EQ(rpc_->Call("login", "(ss)", "admin", kPassword).fault, 1005);
    EXPECT_EQ(nm_.Control("refuse-logins off"), "OK");
    EXPECT_FALSE(rpc_->Call("login", "(ss)", "admin", kPassword).String().empty());
}

TEST_F(Contract, MoteDownAndUpShowInEventsAndState)
{
    OpenStream();
    // The mote has to be live before it can go down. This also reads its first netMoteLive, so the
    // one awaited at the end belongs to mote-up.
    WaitForNetwork();
    EXPECT_EQ(nm_.Control(std::string("mote-down ") + kMote), "OK");
    EXPECT_FALSE(stream_.Next([](const std::string& e) { return IsEvent(e, "moteDown", kMote); }).empty());
    const std::string query = std::string("<config><Motes><Mote><macAddr>") + kMote + "</macAddr><state/> </Mote></Motes></config>";
    EXPECT_NE(rpc_->Call("getConfig", "(sss)", token_.c_str(), "all", query.c_str()).String().find("<state>Lost</state>"),
              std::string::npos);
    // Control commands take a mote by id as well as by address: mote-down used the address, this
    // uses 2 for the same mote.
    EXPECT_EQ(nm_.Control("mote-up 2"), "OK");
    EXPECT_FALSE(stream_.Next([](const std::string& e) { return IsEvent(e, "netMoteLive", kMote); }).empty());
}

TEST_F(Contract, ChosenResponseCodeAndDroppedAnswers)
{
    OpenStream();
    WaitForNetwork();
    // From now on command 3 to this mote is answered with response code 32.
    ASSERT_EQ(nm_.Control(std::string("response-code ") + kMote + " 3 32"), "OK");
    const int busy = rpc_->Call("sendRequest", "(ssssbs)", token_.c_str(), kMote, "maintenance", "high", 1, "0000000300").Int();
    // The second character tells <data> from <event>, because the netPacketSent event carries the
    // same callback id and would match first.
    const std::string answer = stream_.Next([&](const std::string& e) { return Field(e, "callbackId") == std::to_string(busy) && e[1] == 'd'; });
    // Two status bytes, command 0003, count 01 and code 0x20, which is 32. The count is 1 because
    // an answer with this code carries no data.
    EXPECT_EQ(Field(answer, "payload"), "000000030120");

    // Two equal requests follow. The answer to the first is held back, so the first answer on the
    // stream has to carry the id of the second. Burst data, which has no callback id, is skipped
    // in that search.
    ASSERT_EQ(nm_.Control("drop-answers 1"), "OK");
    const int lost = rpc_->Call("sendRequest", "(ssssbs)", token_.c_str(), kMote, "maintenance", "high", 1, "0000000000").Int();
    const int kept = rpc_->Call("sendRequest", "(ssssbs)", token_.c_str(), kMote, "maintenance", "high", 1, "0000000000").Int();
    const std::string next = stream_.Next([](const std::string& e) { return e.rfind("<data>\n", 0) == 0 && !Field(e, "callbackId").empty(); });
    EXPECT_EQ(Field(next, "callbackId"), std::to_string(kept)) << "the answer of " << lost << " was dropped";
}

// The listed address reaches the listed sub-device through command 77: its
// command 0 answer carries the listed HART revision.
TEST_F(Contract, SubDevicesAreListedByTheAddressCommand77Reaches)
{
    OpenStream();
    WaitForNetwork();
    // The reply is OK followed by entries separated by blanks, each made of a number counted from
    // 1, a colon, the address as 10 hex digits, a colon and the revision.
    const std::string list = nm_.Control(std::string("sub-devices ") + kAdapter);
    ASSERT_EQ(list.rfind("OK ", 0), 0u) << list;
    std::istringstream entries(list.substr(3));
    std::vector<std::string> seen;
    for (std::string entry; entries >> entry;) seen.push_back(entry);
    ASSERT_EQ(seen.size(), 2u) << list;
    for (size_t k = 0; k < seen.size(); ++k) {
        const std::string& entry = seen[k];
        // The fixed positions below depend on this length of 14: the address starts at 2 and the
        // revision is the one digit at 13.
        ASSERT_EQ(entry.size(), std::string("1:0011223344:7").size()) << entry;
        EXPECT_EQ(entry.substr(0, 2), std::to_string(k + 1) + ":");
        const std::string address = entry.substr(2, 10);
        const std::string revision = entry.substr(13);
        // Card 0, channel 0, 5 preambles, long-frame delimiter, the address, command 0 without data.
        const std::string frame = "0000004d0b00000582" + address + "0000";
        // The count 0x0b in the frame is 11: card, channel, preambles and delimiter make 4 bytes,
        // the address 5, and the embedded command with its own count 2. A change to the embedded
        // request has to change this count too.
        const int cb = rpc_->Call("sendRequest", "(ssssbs)", token_.c_str(), kAdapter, "maintenance", "high", 1,
                                  frame.c_str()).Int();
        ASSERT_GT(cb, 0);
        const std::string answer = stream_.Next([&](const std::string& e) {
            return e.rfind("<data>\n", 0) == 0 && Field(e, "callbackId") == std::to_string(cb);
        });
        // Status, command 77, count, code 0, card, channel, delimiter, the address, then the embedded
        // command 0, its count, code, status and identity, whose byte 4 is the revision.
        const std::string payload = Field(answer, "payload");
        // The last byte read below is number 22, counted from 0, so 23 bytes or 46 digits are
        // needed. Stopping here also avoids a substr past the end, which would throw.
        ASSERT_GE(payload.size(), 2 * (6 + 12 + 5)) << payload;
        // The outer status, command, count and code take 6 bytes and card, channel and delimiter 3
        // more, so the address begins at byte 9, digit 18. The embedded command follows at byte
        // 14.
        EXPECT_EQ(payload.substr(2 * 6 + 6, 10), address);
        EXPECT_EQ(payload.substr(2 * (6 + 8), 2), "00") << "embedded command";
        // Embedded command, count, code and status fill bytes 14 to 17, so the identity starts at
        // byte 18 and its byte 4 is byte 22. The one-digit revision gets a leading 0 to make a
        // full byte.
        EXPECT_EQ(payload.substr(2 * (6 + 12 + 4), 2), "0" + revision) << payload;
    }
    EXPECT_EQ(seen[0].substr(13), "5") << "the first sub-device is the HART 5 one";
    // A known mote without sub-devices gives a bare OK with no list, while an unknown address
    // gives ERR.
    EXPECT_EQ(nm_.Control("sub-devices 2"), "OK") << "a field device has none";
    EXPECT_EQ(nm_.Control("sub-devices 00-1B-1E-F9-00-00-0F-FF").rfind("ERR", 0), 0u);
}

// The first command fills the network exactly to the limit and must still succeed; the next mote
// is one too many.
TEST_F(Contract, AddMotesStopsAt249)
{
    EXPECT_EQ(nm_.Control("add-motes 243"), "OK");
    EXPECT_EQ(nm_.Control("add-motes 1").rfind("ERR", 0), 0u) << "six default motes and 243 make 249";
}

TEST_F(Contract, InjectedFaultHitsTheNamedMethodOnly)
{
    // The arguments are the method, the fault number and how many calls it applies to. With 1, the
    // second of two equal calls is answered normally again.
    ASSERT_EQ(nm_.Control("fault getLatency 1042 1"), "OK");
    EXPECT_EQ(rpc_->Call("getLatency", "(ss)", token_.c_str(), kMote).fault, 1042);
    EXPECT_EQ(rpc_->Call("getLatency", "(ss)", token_.c_str(), kMote).fault, 0) << "count 1 is used up";
}

TEST_F(Contract, CallLogMasksPasswordsKeysAndTokens)
{
    const char* t = token_.c_str();
    rpc_->Call("setConfig", "(ss)", t,
               (std::string("<config><Security><commonJoinKey>") + kJoinKey + "</commonJoinKey></Security></config>").c_str());
    rpc_->Call("exchangeMoteJoinKey", "(sss)", t, kMote, kJoinKey);
    rpc_->Call("setConfig", "(ss)", t,
               "<config><Users><User><userName>u2</userName><password>Other-Pw-9</password><privilege>user</privilege>"
               "</User></Users></config>");
    // The comparison is made inside the manager with the key as it was sent. It shows that masking
    // changes the log and not the stored value.
    EXPECT_EQ(nm_.Control(std::string("secret-equals commonJoinKey ") + kJoinKey), "OK yes");
    // Not finding the key proves something only once a call that carried it has been logged.
    ASSERT_TRUE(nm_.WaitForLog("exchangeMoteJoinKey"));
    const std::string log = nm_.Log();
    EXPECT_EQ(log.find(kPassword), std::string::npos);
    EXPECT_EQ(log.find("Other-Pw-9"), std::string::npos);
    EXPECT_EQ(log.find(kJoinKey), std::string::npos);
    EXPECT_EQ(log.find(token_), std::string::npos);
    // The login call itself must be there with *** in place of the password, so a log that left
    // out the call altogether would not pass.
    EXPECT_NE(log.find("call\tlogin\tadmin\t***"), std::string::npos);
}

// Sends raw bytes to the XML-RPC port and reads until the manager closes the
// connection or a second passes without more; what came back.
std::string RawExchange(uint16_t port, const std::string& request)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // Nothing is read unless the whole request went out; the answer then stays empty and the
    // status check of the caller fails. MSG_NOSIGNAL turns a connection closed by the other side
    // into an error instead of a signal that would end the test program.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        for (;;) {
            pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
            // A kept connection is not closed by the manager, so a second of silence is what ends
            // the reading there. An error of poll ends it too.
            if (poll(&p, 1, 1000) <= 0) break;
            char chunk[4096];
            const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
            // 0 means that the manager closed the connection and a negative value is an error. In
            // both cases what has arrived so far is returned.
            if (got <= 0) break;
            answer.append(chunk, static_cast<size_t>(got));
        }
    }
    close(fd);
    return answer;
}

// The search goes on one character after each hit, so overlapping hits would count too: aa is
// found twice in aaa. The texts counted here cannot overlap themselves.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The endpoint answers malformed HTTP with an error status and closes; the
// next client is served as before.
TEST_F(Contract, MalformedHttpGetsAnErrorStatusAndTheEndpointStaysUp)
{
    // A well-formed login with a wrong password: it needs no token and gives a fault that can be
    // counted in the reply.
    const std::string call = "<?xml version=\"1.0\"?><methodCall><methodName>login</methodName><params>"
                             "<param><value><string>admin</string></value></param>"
                             "<param><value><string>wrong</string></value></param></params></methodCall>";
    // Each request has one thing wrong with it. The endless head never sends the blank line that
    // ends the headers, so the manager has to answer after a limited amount and not wait for the
    // end. The last one is correct HTTP with a body of exactly 5 bytes, so its error belongs to
    // XML-RPC and the HTTP status is 200.
    const struct {
        const char* what;
        std::string request;
        const char* status;
    } cases[] = {
        {"not POST", "GET /RPC2 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 "},
        {"another path", "POST /other HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 404 "},
        {"no length", "POST /RPC2 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 411 "},
        {"length not a number", "POST /RPC2 HTTP/1.1\r\nContent-Length: -5\r\n\r\n", "HTTP/1.1 400 "},
        {"body too long", "POST /RPC2 HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n", "HTTP/1.1 413 "},
        {"chunked", "POST /RPC2 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 400 "},
        {"header without colon", "POST /RPC2 HTTP/1.1\r\nnonsense\r\n\r\n", "HTTP/1.1 400 "},
        {"no version", "POST /RPC2\r\n\r\n", "HTTP/1.1 400 "},
        {"endless head", "POST /RPC2 HTTP/1.1\r\nX: " + std::string(20000, 'a'), "HTTP/1.1 431 "},
        {"XML that is no call", "POST /RPC2 HTTP/1.1\r\nContent-Length: 5\r\n\r\n<a/>x", "HTTP/1.1 200 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer = RawExchange(nm_.ports.rpc, c.request);
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer.substr(0, 200);
    }
    // Two calls in one write: two answers, in order, on the kept connection.
    const std::string one = "POST /RPC2 HTTP/1.1\r\nContent-Length: " + std::to_string(call.size()) + "\r\n\r\n" + call;
    // The second request is already in the socket while the first is handled, so bytes read past
    // the end of the first body must be kept for the next call. Both replies are faults, sent with
    // status 200.
    const std::string both = RawExchange(nm_.ports.rpc, one + one);
    EXPECT_EQ(Count(both, "HTTP/1.1 200 OK\r\n"), 2u) << both;
    EXPECT_EQ(Count(both, "<name>faultCode</name>"), 2u) << both;
    // The regular client still gets through after all the broken requests, and with the right
    // password.
    EXPECT_EQ(rpc_->Call("login", "(ss)", "admin", kPassword).fault, 0);
}

TEST(ContractScript, FaultPlanRunsInOrder)
{
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char dir[] = "/tmp/nmsim-plan-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string plan = std::string(dir) + "/plan";
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the manager is started with it.
    std::ofstream(plan) << "# reset the manager once the gateway sends its first request\n"
                           "wait-stream\nwait-call sendRequest 1\nrefuse-logins on\ndustnet\n";
    NmsimProcess nm;
    ASSERT_TRUE(nm.Start({"--script", plan, "--first-join-ms", "100", "--join-interval-ms", "50"}, kPassword));
    RpcClient rpc(nm.Url());
    const std::string token = rpc.Call("login", "(ss)", "admin", kPassword).String();
    RpcReply sub = rpc.Call("subscribe", "(ss)", token.c_str(), "data events std-report");
    ASSERT_EQ(sub.Items().size(), 2u);
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    const char* text = nullptr;
    xmlrpc_read_string(&env, sub.Items()[0], &text);
    // The text is copied before it is freed.
    const std::string notify = text;
    std::free(const_cast<char*>(text));
    xmlrpc_env_clean(&env);
    StreamReader stream;
    ASSERT_TRUE(stream.Connect(nm.ports.stream));
    ASSERT_FALSE(stream.Authorize(notify).empty());

    // The stream is authorized now, so the plan has passed wait-stream and stands at wait-call.
    // Logins are still accepted because refuse-logins comes after that step.
    EXPECT_EQ(rpc.Call("login", "(ss)", "admin", kPassword).fault, 0) << "the plan waits for the first request";
    rpc.Call("sendRequest", "(ssssbs)", token.c_str(), kMote, "maintenance", "high", 1, "0000000000");
    // The plan refuses logins before it writes the marker. Once the marker is seen, the next login
    // must fail, with no further waiting needed.
    EXPECT_TRUE(stream.WaitForRaw("</dustnet>"));
    EXPECT_EQ(rpc.Call("login", "(ss)", "admin", kPassword).fault, 1005);
    EXPECT_TRUE(nm.WaitForLog("script\tdone"));
}

}  // namespace
