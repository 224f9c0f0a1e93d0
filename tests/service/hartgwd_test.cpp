// The real daemon in the sandbox: start-up files, signals and the orderly
// shutdown as an operator sees them in the program log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/files.h"
#include "tests/tools/nmsim/nmsim_process.h"
#include "tools/hipclient/hipclient.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;
using testsupport::WaitFor;
using testsupport::ProgramLogHas;
using testsupport::CommandsByMac;
using testsupport::HasInOrder;

using namespace std::chrono_literals;
constexpr const char* kLog = testsupport::kProgramLog;

// Sends one read-holding-registers request for unit 7, register 0, quantity 1;
// answers the number of reply bytes read.
ssize_t ModbusExchange(uint16_t port, uint8_t (&reply)[16])
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ssize_t n = -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const uint8_t request[] = {0x12, 0x34, 0, 0, 0, 6, 7, 3, 0, 0, 0, 1};
        timeval tv{.tv_sec = 5, .tv_usec = 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (send(fd, request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request)) {
            n = 0;
            for (ssize_t got; n < 9 && (got = recv(fd, reply + n, sizeof reply - n, 0)) > 0;) n += got;
        }
    }
    close(fd);
    return n;
}

TEST(Hartgwd, SigtermIsLoggedAndSighupShutsDownInOrder)
{
    // The service logs into the network manager during its start-up.
    nmsimtest::NmsimProcess manager;
    ASSERT_TRUE(manager.Start({}, "sandbox-admin-pw"));
    testsupport::Daemon daemon;
    ASSERT_TRUE(daemon.Start());
    const pid_t pid = daemon.pid();
    ASSERT_TRUE(WaitFor([] { return ReadFile("/tmp/bootTime").size() == 21; }));
    // The logger starts after the 3-s start-up pause, and nothing is logged
    // before it: repeat SIGTERM until its line shows that the logger is up.
    ASSERT_TRUE(WaitFor([pid] {
        kill(pid, SIGTERM);
        std::this_thread::sleep_for(100ms);
        return ProgramLogHas("\nReceived SIGTERM signal : 15 \n");
    }));
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "SIGTERM must not end the service";

    // The Modbus group runs inside the service: a read of a slave id with no
    // device behind it is answered, with its transaction id, by an exception.
    uint8_t reply[16] = {};
    ASSERT_TRUE(WaitFor([&] { return ModbusExchange(502, reply) == 9; })) << "no Modbus reply on port 502";
    EXPECT_EQ(reply[0], 0x12);
    EXPECT_EQ(reply[1], 0x34);
    EXPECT_EQ(reply[7], 0x83);

    // SIGUSR1 asks for the pool counts: the exception's Modbus buffer is
    // back (the devices' requests may be out at any time).
    kill(pid, SIGUSR1);
    ASSERT_TRUE(WaitFor([] { return ProgramLogHas(", ModbusRequest 0/750, HartIpMsg 0/750\n"); })) << ReadFile(kLog);
    EXPECT_TRUE(ProgramLogHas("\nPool counts: WiHartRequest "));
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "SIGUSR1 must not end the service";

    sigval value{};
    value.sival_int = 42;
    sigqueue(pid, SIGHUP, value);
    ASSERT_TRUE(WaitFor([] { return ProgramLogHas("\nProcessMainShutdown\n"); }));
    kill(pid, SIGHUP);  // a second one is only logged
    EXPECT_EQ(daemon.WaitExit(), 0);

    const std::string log = ReadFile(kLog);
    const std::vector<std::string> order = {
        "Signal 1, value 42  \n",
        "\nProcessMainShutdown\n",
        "\nAll threads in shutdown\n",
        "\nComplete WiHart Shut Down\n",
        "\nComplete Socket Command Handler Shut Down\n",
        "\nShut Down\n",
        "\nAll threads ended\n",
        "\nComplete Hart IP Shut Down\n",
        "\nComplete WiHart Shut Down\n",
        "\nPools freed\n",
        "\nXML Parser Shut Down\n",
        "\nStack Shut Down\n",
        "\nDatabase Shut Down\n",
        "\nMain data\n",
        "\nSockets Shut Down\n",
        "\nLogger About to Shut Down\n",
    };
    size_t at = 0;
    for (const std::string& line : order) {
        size_t next = log.find(line, at);
        ASSERT_NE(next, std::string::npos) << "missing or out of order: " << line << "\nlog:\n" << log;
        at = next + line.size();
    }
    EXPECT_NE(log.find("Signal 1, value 0  \n"), std::string::npos) << "the second SIGHUP was not logged";
    EXPECT_NE(ReadFile(getenv("HARTGW_SANDBOX_LOG")).find("hwclock -s\n"), std::string::npos);
    EXPECT_EQ(ReadFile(getenv("HARTGW_SANDBOX_LOG")).find("reboot"), std::string::npos);

    // Start-up left its marks: the firmware version in the configuration file,
    // status "Normal", and the device-live line off (also at the end).
    const std::string config = ReadFile("/var/www/XML/currentConfiguration.xml");
    EXPECT_NE(config.find("<FIRMWAREVERSION>1.01 (2.3)</FIRMWAREVERSION>"), std::string::npos) << config;
    EXPECT_NE(config.find("<DEVICESTATUS>Normal</DEVICESTATUS>"), std::string::npos);
    EXPECT_EQ(ReadFile("/tmp/gpio/line7"), "0");
}

TEST(Hartgwd, JoiningDevicesAreHandshakenAndKeptFresh)
{
    nmsimtest::NmsimProcess manager;
    ASSERT_TRUE(manager.Start({}, "sandbox-admin-pw"));
    testsupport::Daemon daemon;
    ASSERT_TRUE(daemon.Start());
    constexpr const char* kDevice = "00-1B-1E-F9-00-00-00-02";
    constexpr const char* kAdapter = "00-1B-1E-F9-00-00-00-07";
    // A field device ends its handshake with the burst messages (105); the
    // adapter walks its sub-devices (84, then 77) and is then kept fresh (3).
    const bool done = WaitFor([&] {
        auto byMac = CommandsByMac(manager.Log());
        return HasInOrder(byMac[kDevice], {"0", "74", "20", "7", "13", "105"}) &&
               HasInOrder(byMac[kAdapter], {"0", "74", "84", "77/0", "20", "7", "13", "105", "3"});
    }, std::chrono::seconds(90));
    auto byMac = CommandsByMac(manager.Log());
    EXPECT_EQ(daemon.Stop(), 0);
    ASSERT_TRUE(done) << "device: " << testing::PrintToString(byMac[kDevice])
                      << "\nadapter: " << testing::PrintToString(byMac[kAdapter]);
    // Before the handshake is complete nothing else is asked of a device.
    const std::vector<std::string>& device = byMac[kDevice];
    EXPECT_EQ(std::vector<std::string>(device.begin(), device.begin() + 6),
              (std::vector<std::string>{"0", "74", "20", "7", "13", "105"}));
    EXPECT_EQ(ReadFile(getenv("HARTGW_SANDBOX_LOG")).find("reboot"), std::string::npos);
}

// One request to the gateway itself over a HART-IP session of its own;
// false when no successful answer came.
bool AskGateway(uint8_t command, const std::vector<uint8_t>& data, hipclient::PduReply* reply,
                hipclient::Message* message)
{
    hipclient::Client host;
    hipclient::Message m{};
    uint32_t granted = 0;
    if (!host.Open(hipclient::Transport::Tcp, "127.0.0.1", 5094) || !host.Initiate(60000, &m, &granted)) return false;
    // The gateway's unique address: its expanded device type and the last three
    // octets of the LAN MAC of the configuration (00:11:22:33:44:55).
    const uint8_t address[5] = {0xE1, 0xF0, 0x33, 0x44, 0x55};
    uint8_t pdu[64];
    const size_t n = hipclient::BuildLongFramePdu(pdu, sizeof pdu, address, command, data.data(), data.size());
    if (!host.SendPdu(pdu, n, message)) return false;
    host.Close(&m);
    return hipclient::ParsePduReply(message->body, message->bodyLength, reply) && reply->responseCode == 0;
}

TEST(Hartgwd, GatewayIdentityCarriesTheLanMacAndTheChangeCounterOfTheLastRun)
{
    // The last run left counter 0x1234 with a change not yet read by a host.
    const uint8_t record[8] = {1, 0, 0, 0, 0x34, 0x12, 0, 0};
    WriteFile("/usr/tolqlog/CONFIG_CHANGE_COUNTER", std::string(reinterpret_cast<const char*>(record), sizeof record));
    nmsimtest::NmsimProcess manager;
    ASSERT_TRUE(manager.Start({"--devices", "1", "--sub-devices", "0"}, "sandbox-admin-pw"));
    testsupport::Daemon daemon;
    ASSERT_TRUE(daemon.Start());
    hipclient::Message message{};
    hipclient::PduReply reply{};
    const bool answered = WaitFor([&] { return AskGateway(0, {}, &reply, &message); }, 40s);
    // The channel blacklist (817, through command 31) is read from the manager.
    hipclient::Message blacklistMessage{};
    hipclient::PduReply blacklist{};
    const bool blacklistRead = answered && AskGateway(31, {0x03, 0x31}, &blacklist, &blacklistMessage);
    // A manager that blacklists no channel at all is still an answer.
    bool emptyRead = false;
    hipclient::Message emptyMessage{};
    hipclient::PduReply empty{};
    if (blacklistRead) {
        nmsimtest::RpcClient rpc(manager.Url());
        nmsimtest::RpcReply login = rpc.Call("login", "(ss)", "admin", "sandbox-admin-pw");
        EXPECT_EQ(login.fault, 0);
        const std::string token = login.String();
        EXPECT_EQ(rpc.Call("setConfig", "(ss)", token.c_str(),
                           "<config><Network><ChannelBlackList></ChannelBlackList></Network></config>").fault, 0);
        rpc.Call("logout", "(s)", token.c_str());
        emptyRead = AskGateway(31, {0x03, 0x31}, &empty, &emptyMessage);
    }
    EXPECT_EQ(daemon.Stop(), 0);
    ASSERT_TRUE(answered) << "no command 0 answer from the gateway";
    EXPECT_TRUE(blacklistRead) << "command 817 refused, response code " << int(blacklist.responseCode);
    if (blacklistRead) {
        ASSERT_EQ(blacklist.dataLength, 7u);  // 817, count, current map, pending map
        EXPECT_EQ(blacklist.data[2], 16);
        EXPECT_EQ(blacklist.data[3] & 0x80, 0x80) << "channel 16 is always blacklisted";
        EXPECT_TRUE(emptyRead) << "an empty blacklist refused, response code " << int(empty.responseCode);
        if (emptyRead) {
            ASSERT_EQ(empty.dataLength, 7u);
            EXPECT_EQ(empty.data[3] << 8 | empty.data[4], 0x8000) << "no channel but 16, as ever";
        }
    }
    ASSERT_GE(reply.dataLength, 18u);
    EXPECT_EQ(reply.data[0], 254);  // expansion code
    EXPECT_EQ((std::vector<uint8_t>(reply.data + 9, reply.data + 12)), (std::vector<uint8_t>{0x33, 0x44, 0x55}))
        << "device id";
    EXPECT_EQ(reply.data[14] << 8 | reply.data[15], 0x1234) << "configuration change counter";
    EXPECT_EQ(reply.deviceStatus & 0x40, 0x40) << "the unread change is still flagged";
}

}  // namespace
