// The WirelessHART link of the real service against the stand-in manager: a
// busy manager that answers every call late, the network ID as a HART-IP host
// reads and rewrites it, and a full network that joins at once. What is
// checked comes from the stand-in's call log and from the host's side.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/files.h"
#include "tests/tools/nmsim/nmsim_process.h"
#include "tools/hipclient/hipclient.h"

namespace {

using namespace std::chrono_literals;
using testsupport::CommandsByMac;
using testsupport::HasInOrder;
using testsupport::ReadFile;
using testsupport::WaitFor;
using Bytes = std::vector<uint8_t>;

constexpr const char* kPassword = "sandbox-admin-pw";
constexpr uint16_t kHartIpPort = 5094;
constexpr int kClientSlots = 14;
// A field device's handshake as the service walks it with the stand-in.
const std::vector<std::string> kHandshake = {"0", "74", "20", "7", "13", "105"};

// The stand-in's call log, one line split at its tabs: sequence, time, kind,
// then for a call the method, the token and the arguments.
std::vector<std::vector<std::string>> CallLines(const std::string& log)
{
    std::vector<std::vector<std::string>> out;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
        if (f.size() >= 4 && f[2] == "call") out.push_back(f);
    }
    return out;
}

int CountCalls(const std::string& log, const std::string& method, const std::string& firstArgument = "")
{
    int n = 0;
    for (const auto& f : CallLines(log)) {
        if (f[3] != method) continue;
        if (!firstArgument.empty() && (f.size() < 6 || f[5] != firstArgument)) continue;
        ++n;
    }
    return n;
}

// The access point's own "netMoteLive", which a manager sends when the
// network forms and the stand-in leaves to the test: it makes the gateway's
// record live, and HART-IP serves from then on.
bool AnnounceAccessPoint(nmsimtest::NmsimProcess& manager)
{
    const std::string apLive = "raw <event>\\n<netMoteLive>\\n<moteId>1</moteId>\\n<macAddr>" +
                               testsupport::MoteMac(1) + "</macAddr>\\n</netMoteLive>\\n</event>\\n";
    return manager.Control(apLive).rfind("OK", 0) == 0;
}

// A HART-IP host talking to the gateway itself.
class GatewayHost {
public:
    bool Connect()
    {
        client_.CloseSocket();
        hipclient::Message reply{};
        uint32_t granted = 0;
        if (!client_.Open(hipclient::Transport::Tcp, "127.0.0.1", kHartIpPort) ||
            !client_.Initiate(600000, &reply, &granted) || reply.type != 1)
            return false;
        // The gateway's unique address, from its command 0 at polling address 0.
        uint8_t pdu[16];
        const size_t n = hipclient::BuildShortFramePdu(pdu, sizeof pdu, 0, 0, nullptr, 0);
        hipclient::Message m{};
        hipclient::PduReply p{};
        return client_.SendPdu(pdu, n, &m) && hipclient::ParsePduReply(m.body, m.bodyLength, &p) &&
               p.responseCode == 0 && hipclient::AddressFromCommand0(p.data, p.dataLength, address_);
    }

    struct Answer {
        bool replied = false;
        uint8_t code = 0xFF;
        Bytes data;  // after the command number
        std::chrono::milliseconds took{0};
    };

    // One request, one reply: commands above 255 travel as command 31.
    Answer Ask(uint16_t command, const Bytes& data)
    {
        Bytes payload = data;
        if (command > 255) payload.insert(payload.begin(), {static_cast<uint8_t>(command >> 8), static_cast<uint8_t>(command)});
        uint8_t pdu[300];
        const size_t n = hipclient::BuildLongFramePdu(pdu, sizeof pdu, address_, command > 255 ? 31 : static_cast<uint8_t>(command),
                                                      payload.data(), payload.size());
        Answer a;
        hipclient::Message m{};
        hipclient::PduReply p{};
        const auto start = std::chrono::steady_clock::now();
        if (!client_.SendPdu(pdu, n, &m) || !hipclient::ParsePduReply(m.body, m.bodyLength, &p) || !p.checkByteOk) return a;
        a.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        a.replied = true;
        a.code = p.responseCode;
        a.data.assign(p.data, p.data + p.dataLength);
        if (command > 255 && a.data.size() >= 2) a.data.erase(a.data.begin(), a.data.begin() + 2);
        return a;
    }

private:
    hipclient::Client client_;
    uint8_t address_[5] = {};
};

// ---- A busy manager ---------------------------------------------------------

// Every call of the manager answers 1.5 s late: the service still logs each
// slot in once, resets the network once, and handshakes the device, without
// ever taking the manager for a dead one.
TEST(HartgwdLink, ManagerAnsweringEveryCallLateIsServedWithoutRecovery)
{
    constexpr int kAnswerMs = 1500;
    nmsimtest::NmsimProcess manager;
    ASSERT_TRUE(manager.Start({"--devices", "1", "--sub-devices", "0", "--burst-ms", "0", "--health-ms", "0",
                               "--rpc-delay-ms", std::to_string(kAnswerMs)},
                              kPassword));
    testsupport::Daemon daemon;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(daemon.Start());
    const std::string device = testsupport::MoteMac(2);
    const bool handshaken = WaitFor([&] { return HasInOrder(CommandsByMac(manager.Log())[device], kHandshake); }, 240s);
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    const std::string log = manager.Log();
    std::printf("\nevery answer %d ms late: device handshaken %lld s after the service's start, %d calls\n", kAnswerMs,
                static_cast<long long>(took.count()), static_cast<int>(CallLines(log).size()));
    const std::string programLog = ReadFile(testsupport::kProgramLog);
    EXPECT_EQ(daemon.Stop(60s), 0);

    ASSERT_TRUE(handshaken) << "device: " << testing::PrintToString(CommandsByMac(log)[device]);
    EXPECT_EQ(CountCalls(log, "login"), kClientSlots) << "the slots were logged in again";
    EXPECT_EQ(CountCalls(log, "reset", "network"), 1) << "a recovery reset the network again";
    EXPECT_EQ(programLog.find("DNM WATCHDOG - Watchdog flag raised"), std::string::npos) << "a recovery started";
    EXPECT_EQ(programLog.find("login failed"), std::string::npos);
    EXPECT_EQ(programLog.find("Send message failed"), std::string::npos) << "a request was taken for a failed send";
    // Every request went out and came back: the device answered each step.
    const int sent = CountCalls(log, "sendRequest");
    EXPECT_GE(sent, static_cast<int>(kHandshake.size()));
    EXPECT_EQ(ReadFile(getenv("HARTGW_SANDBOX_LOG")).find("reboot"), std::string::npos);
}

// ---- The network ID -----------------------------------------------------------

// The start-up set-up gives the manager the configured network ID (1229,
// NETWORKIDTYPE "dec") and keeps it as the current one: a host reads it with
// command 774, and a 773 of the same ID is answered at once, without an
// exchange in the network.
TEST(HartgwdLink, HostSeesTheConfiguredNetworkIdAndRewritingItAnswersAtOnce)
{
    nmsimtest::NmsimProcess manager;
    ASSERT_TRUE(manager.Start({"--devices", "1", "--sub-devices", "0", "--burst-ms", "0"}, kPassword));
    testsupport::Daemon daemon;
    ASSERT_TRUE(daemon.Start());
    ASSERT_TRUE(WaitFor([] { return testsupport::ProgramLogHas("LNM init successful, AP Mote MAC is"); }, 60s));
    ASSERT_TRUE(AnnounceAccessPoint(manager));
    GatewayHost host;
    ASSERT_TRUE(WaitFor([&] { return host.Connect(); }, 60s)) << "no HART-IP session with the gateway";

    const Bytes configured = {0x04, 0xCD};  // 1229
    const GatewayHost::Answer read = host.Ask(774, {});
    const GatewayHost::Answer rewrite = host.Ask(773, configured);
    const GatewayHost::Answer readAgain = host.Ask(774, {});
    const std::string log = manager.Log();
    EXPECT_EQ(daemon.Stop(), 0);

    ASSERT_TRUE(read.replied);
    EXPECT_EQ(read.code, 0);
    EXPECT_EQ(read.data, (Bytes{0x04, 0xCD, 0x04, 0xCD})) << "new, then current network ID";
    ASSERT_TRUE(rewrite.replied);
    EXPECT_EQ(rewrite.code, 0) << "the write of the ID in use was not answered at once";
    EXPECT_EQ(rewrite.data, (Bytes{0x04, 0xCD, 0x04, 0xCD}));
    EXPECT_LT(rewrite.took, 1000ms);
    EXPECT_EQ(CountCalls(log, "exchangeNetworkId"), 0) << "the ID in use was exchanged";
    ASSERT_TRUE(readAgain.replied);
    EXPECT_EQ(readAgain.data, read.data);
    // The manager was given the same ID, in decimal.
    EXPECT_NE(log.find("<networkId>1229</networkId>"), std::string::npos);
}

// ---- A full network joining at once ------------------------------------------

// 248 field devices join in the same instant, right after the start-up's own
// network reset, before the service's threads take notifications: more joins
// than the notification ring holds. Every one of them is handshaken.
TEST(HartgwdLink, FullNetworkJoiningAtOnceIsHandshakenWithinTwoMinutes)
{
    constexpr int kMotes = 248;  // with the access point, the manager's 249
    nmsimtest::NmsimProcess manager;
    ASSERT_TRUE(manager.Start({"--devices", std::to_string(kMotes), "--sub-devices", "0", "--first-join-ms", "0",
                               "--join-interval-ms", "0", "--burst-ms", "0", "--health-ms", "0"},
                              kPassword));
    testsupport::Daemon daemon;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(daemon.Start());
    std::set<std::string> waiting;
    for (int mote = 2; mote < 2 + kMotes; ++mote) waiting.insert(testsupport::MoteMac(mote));
    const bool all = WaitFor([&] {
        const auto byMac = CommandsByMac(manager.Log());
        for (auto it = waiting.begin(); it != waiting.end();) {
            const auto found = byMac.find(*it);
            it = found != byMac.end() && HasInOrder(found->second, kHandshake) ? waiting.erase(it) : std::next(it);
        }
        return waiting.empty();
    }, 120s);
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    const std::string log = manager.Log();
    EXPECT_EQ(daemon.Stop(60s), 0);
    std::printf("\n%d motes handshaken %lld s after the service's start\n", kMotes - static_cast<int>(waiting.size()),
                static_cast<long long>(took.count()));
    EXPECT_TRUE(all) << waiting.size() << " motes not handshaken, first " << *waiting.begin();
    // They joined together: one network reset, and every join in one burst.
    EXPECT_EQ(CountCalls(log, "reset", "network"), 1);
    EXPECT_EQ(ReadFile(testsupport::kProgramLog).find("notification ring full, item dropped"), std::string::npos);
}

}  // namespace
