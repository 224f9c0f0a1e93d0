// The real daemon and the web interface's stand-in (tools/wbmsim) in the
// sandbox, against the stand-in network manager: the device file read from
// its record layout, the request files, every socket command's reply text,
// the port on loopback only, and a network ID from HART-IP applied by
// "ResetNetwork".
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/files.h"
#include "tests/tools/nmsim/nmsim_process.h"
#include "tools/hipclient/hipclient.h"

namespace {

using namespace std::chrono_literals;
using testsupport::MoteMac;
using testsupport::WaitFor;
using testsupport::XmllintString;
using Bytes = std::vector<uint8_t>;

constexpr const char* kConfig = "/var/www/XML/currentConfiguration.xml";
constexpr const char* kManagerPassword = "sandbox-admin-pw";
constexpr uint16_t kHartIpTcpPort = 5094;

// The stand-in's output and exit status.
struct ToolRun {
    std::string out;
    int status = -1;
};
ToolRun Wbm(std::vector<std::string> args)
{
    ToolRun r;
    r.out = testsupport::RunWbmsim(std::move(args), &r.status);
    return r;
}

// The device file as the web interface shows it: MAC to its fields.
using Record = std::map<std::string, std::string>;
// Each output line is one device, written as "name=value" words that are cut at their first "=",
// so a value may hold further "=" signs. A word without "=" is passed over and a line that yields
// no MAC is dropped. The tool runs anew on each call, so two calls can see different states of the
// file; checks that belong together should use one result.
std::map<std::string, Record> Devices()
{
    std::map<std::string, Record> devices;
    std::istringstream lines(Wbm({"devices"}).out);
    for (std::string line; std::getline(lines, line);) {
        Record r;
        std::istringstream words(line);
        for (std::string word; words >> word;) {
            const size_t eq = word.find('=');
            if (eq != std::string::npos) r[word.substr(0, eq)] = word.substr(eq + 1);
        }
        if (!r["mac"].empty()) devices[r["mac"]] = r;
    }
    return devices;
}
// An unknown MAC gives "", which equals no expected value, so a WaitFor around this simply polls
// on until the device appears. A record that lacks the field makes at() throw instead.
std::string Field(const std::string& mac, const std::string& field)
{
    const auto devices = Devices();
    const auto it = devices.find(mac);
    return it == devices.end() ? "" : it->second.at(field);
}

std::string Colon(std::string mac)
{
    for (char& c : mac)
        if (c == '-') c = ':';
    return mac;
}

// "//" finds the element at any depth of the document, so callers pass the bare tag name.
std::string Config(const std::string& key)
{
    return XmllintString(kConfig, "//" + key);
}

class HartgwdWeblink : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps gtest from running the test body, so outside the sandbox
    // neither the service nor the tools that use fixed system paths are started.
    void SetUp() override { ASSERT_TRUE(testsupport::InSandbox()); }
    void StartAll(const std::vector<std::string>& managerArgs)
    {
        ASSERT_TRUE(manager.Start(managerArgs, kManagerPassword));
        ASSERT_TRUE(daemon.Start());
        // The port opens once every worker group has started, after the manager link.
        ASSERT_TRUE(WaitFor(testsupport::SocketCommandPortAnswers, 120s)) << "no answer on 127.0.0.1:55000";
    }
    // Members are destroyed in reverse order: the service is killed first, while the manager it
    // talks to still runs. Swapping these two lines would take the manager away from a live
    // service.
    nmsimtest::NmsimProcess manager;
    testsupport::Daemon daemon;
};

// All requests go to one running service, and the checks after the loop read the state the
// accepted ones left behind. The order of the table therefore matters when a case is added or
// moved.
TEST_F(HartgwdWeblink, EverySocketCommandGetsItsReplyOnLoopbackOnly)
{
    StartAll({"--devices", "1", "--sub-devices", "0", "--burst-ms", "0", "--first-join-ms", "300"});
    struct Case {
        const char* request;
        const char* reply;
    };
    // Two rows show how the framing is judged: a request without ":" or without the closing "|" is
    // answered with an empty command name, ":Result=Failure". One that is well framed but has too
    // many parameters still gets its own name back, as the export with a, b and c does.
    const Case cases[] = {
        {"ToggleDebugging:section=3,action=Enable|", "ToggleDebugging:Result=Success"},
        {"ToggleDebugging:section=3,action=Disable|", "ToggleDebugging:Result=Success"},
        {"ToggleDebugging:section=49,action=Enable|", "ToggleDebugging:Result=Failure"},
        {"GwPollAddress:address=64|", "GwPollAddress:Result=Failure"},
        {"GwPollAddress:address=300|", "GwPollAddress:Result=Failure"},
        {"GwPollAddress:address=5|", "GwPollAddress:Result=Success"},
        {"NetworkMgrWatchdog:enabled=false|", "NetworkMgrWatchdog:Result=Success"},
        {"NetworkMgrWatchdog:enabled=true|", "NetworkMgrWatchdog:Result=Success"},
        {"ConfigFileExport:a=b|", "ConfigFileExport:Result=Success"},
        {"ConfigFileExport|", ":Result=Failure"},
        {"ConfigFileExport:a=b", ":Result=Failure"},
        {"ConfigFileExport:a=1,b=2,c=3|", "ConfigFileExport:Result=Failure"},
        {"NetworkId:id=1|", "NetworkId:Result=Failure"},
        {"JoinKey:key=1|", "JoinKey:Result=Failure"},
        {"NetIdAndJoinKey:id=70000,key=00112233445566778899AABBCCDDEEFF|", "NetIdAndJoinKey:Result=Failure"},
        {"AdminCredentials:user=admin,password=New<&Pw|", "AdminCredentials:Result=Success"},
        {"DevFastPipe:mac=00-1B-1E-F9-00-00-00-0G,status=Enable|", "DevFastPipe:Result=Failure"},
        // Nothing uploaded: no new mapping and no schedule to apply; the export
        // writes the current settings.
        {"MappingUpload:type=Manual|", "MappingUpload:Result=Failure"},
        {"MappingSwitch:type=Custom|", "MappingSwitch:Result=Failure"},
        {"IOSchedule:file=new|", "IOSchedule:Result=Failure"},
        {"IOScheduleExport:a=b|", "IOScheduleExport:Result=Success"},
    };
    for (const Case& c : cases) {
        // The tool is handed the expected reply and reports through its exit status; the printed
        // reply only serves the failure message.
        const ToolRun r = Wbm({"send", c.request, "--expect", c.reply});
        EXPECT_EQ(r.status, 0) << c.request << " answered " << r.out;
    }
    struct stat exported{};
    ASSERT_EQ(stat("/var/www/XML/IOSchedule.xml", &exported), 0) << "the export wrote its file";
    // The mask strips the file type bits from st_mode, which leaves the permissions: read and
    // write for the owner, nothing for others.
    EXPECT_EQ(exported.st_mode & 0777, 0600u) << "it holds the join key";
    // 64 and 300 were refused and 5 was accepted, so 5 must be stored. The watchdog was switched
    // off and then on again, so the later request decides and the next line expects "1".
    EXPECT_EQ(Config("POLLADDRESS"), "5");
    EXPECT_EQ(Config("DNMWATCHDOG"), "1");
    // "<" and "&" are markup characters in XML. A password holding both would break the file or
    // come back altered if it were written without escaping.
    EXPECT_EQ(Config("ADMINPASSWORD"), "New<&Pw") << "stored as text, escaped in the file";
    EXPECT_EQ(manager.Control("secret-equals password:admin New<&Pw"), "OK yes") << "the manager got it unchanged";
    EXPECT_EQ(testsupport::ReadFile(testsupport::kProgramLog).find("New<&Pw"), std::string::npos)
        << "a password never reaches the log";

    // A second address of the box, as the LAN address would be.
    int status = 0;
    testsupport::RunCapture({"ip", "addr", "add", "10.77.0.1/32", "dev", "lo"}, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(Wbm({"send", "ConfigFileExport:a=b|", "--host", "10.77.0.1"}).status, 3) << "connection refused";
    // Asked right after the refusal, to show that the service was still listening on loopback and
    // that the refusal was not that of a stopped service.
    EXPECT_TRUE(testsupport::SocketCommandPortAnswers());

    // A device fast pipe the manager reports switched: the web interface reloads once.
    ASSERT_TRUE(WaitFor([] { return Field(MoteMac(2), "status") == "0"; }, 60s));
    const ToolRun pipe = Wbm({"send", "DevFastPipe:mac=" + MoteMac(2) + ",status=Enable|", "--expect", "DevFastPipe:Result=Success"});
    EXPECT_EQ(pipe.status, 0) << pipe.out;
    EXPECT_NE(testsupport::ReadFile(getenv("HARTGW_SANDBOX_LOG")).find("wbmMain.cgi.exec case=21"), std::string::npos);
    EXPECT_EQ(daemon.Stop(), 0);
}

TEST_F(HartgwdWeblink, DeviceFileFollowsTheNetworkAndTheWebInterfaceRequests)
{
    StartAll({"--devices", "3", "--sub-devices", "0", "--burst-ms", "0", "--first-join-ms", "300",
              "--join-interval-ms", "200"});
    // Mote 1 is the access point, so the three devices are motes 2 to 4.
    const std::string a = MoteMac(2), b = MoteMac(3), c = MoteMac(4);
    ASSERT_TRUE(WaitFor([&] {
        // The size is tested first because at() throws for a MAC whose record has not been written
        // yet; until there are three records the rest is not evaluated.
        const auto d = Devices();
        return d.size() == 3 && d.at(a).at("status") == "0" && d.at(b).at("status") == "0" && d.at(c).at("status") == "0";
    }, 90s)) << Wbm({"devices"}).out;
    for (const auto& [mac, r] : Devices()) {
        EXPECT_EQ(r.at("colon"), Colon(mac));
        EXPECT_EQ(r.at("padding"), "zero");
        EXPECT_EQ(r.at("fileindex"), r.at("index"));
    }

    // A device the manager reports down is shown disconnected within a few cycles.
    ASSERT_EQ(manager.Control("mote-down " + c), "OK");
    EXPECT_TRUE(WaitFor([&] { return Field(c, "status") == "1"; }, 10s));

    // Delete it through the request file: gone from the file, the file removed.
    ASSERT_EQ(Wbm({"delete", c}).status, 0);
    // Both conditions are polled together, since the record and the request file need not vanish
    // at the same moment. A non-zero access() means here that the file is gone.
    EXPECT_TRUE(WaitFor([&] { return Devices().count(c) == 0 && access("/usr/tolqlog/DEVICESTODELETEFILE", F_OK) != 0; }, 5s));

    // New slave ids for the two others.
    const auto before = Devices();
    // The request is a list by record index, so each new id must stand at its device's position;
    // the other positions carry "0". An index of 250 or more would make at() throw.
    std::vector<std::string> ids(250, "0");
    ids.at(std::stoul(before.at(a).at("index"))) = "7";
    ids.at(std::stoul(before.at(b).at("index"))) = "9";
    std::string list = ids[0];
    // The list ends at the larger of the two indexes. With a at index 1 and b at index 3 it would
    // read "0-7-0-9": position 0, then a, an unused position, then b.
    for (size_t i = 1; i <= std::max(std::stoul(before.at(a).at("index")), std::stoul(before.at(b).at("index"))); ++i)
        list += "-" + ids[i];
    ASSERT_EQ(Wbm({"slave-ids", list}).status, 0);
    EXPECT_TRUE(WaitFor([&] { return Field(a, "slave") == "7" && Field(b, "slave") == "9"; }, 5s)) << Wbm({"devices"}).out;
    // Checked once and without waiting, so the file has to be gone by the time the new ids can be
    // seen in the records.
    EXPECT_NE(access("/usr/tolqlog/MODIFIEDSLAVEIDS", F_OK), 0) << "the request file is removed";

    // A restart restores the records: the devices keep their ids when they come back.
    ASSERT_EQ(daemon.Stop(), 0);
    EXPECT_EQ(Field(a, "status"), "1") << "the shutdown shows every device disconnected";
    ASSERT_TRUE(daemon.Start());
    ASSERT_TRUE(WaitFor(testsupport::SocketCommandPortAnswers, 120s));
    EXPECT_TRUE(WaitFor([] { return testsupport::ProgramLogHas("WBM device present in binary file"); }, 10s));
    // The shutdown left the records disconnected, so a "0" here comes from the new run. The slave
    // ids are compared only after that, to show that rejoining did not replace them.
    EXPECT_TRUE(WaitFor([&] { return Field(a, "status") == "0" && Field(b, "status") == "0"; }, 90s));
    EXPECT_EQ(Field(a, "slave"), "7");
    EXPECT_EQ(Field(b, "slave"), "9");
    EXPECT_EQ(daemon.Stop(), 0);
}

// ---- A network ID from HART-IP, applied by the web interface's reset -----------------

Bytes Be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

// Command 773 to the gateway; the response code, 0xFF when no reply came.
uint8_t WriteNetworkId(uint16_t id)
{
    // Each call opens a connection and session of its own, so a caller can repeat the whole
    // exchange after 0xFF without leftovers from the failed attempt.
    hipclient::Client client;
    hipclient::Message reply{};
    uint32_t granted = 0;
    if (!client.Open(hipclient::Transport::Tcp, "127.0.0.1", kHartIpTcpPort) ||
        !client.Initiate(600000, &reply, &granted) || reply.type != 1)
        return 0xFF;
    uint8_t pdu[64];
    // A short HART frame for command 0 at polling address 0: delimiter, address with the primary
    // master bit, command, byte count and check byte. The check byte is the XOR of the others; the
    // two zeros do not change it, which leaves 0x02 ^ 0x80 = 0x82.
    const uint8_t poll0[5] = {0x02, 0x80, 0, 0, static_cast<uint8_t>(0x02 ^ 0x80)};
    int tries = 0;
    if (!client.SendPduWithRetry(poll0, sizeof poll0, 40, 250, &reply, &tries)) return 0xFF;
    hipclient::PduReply p{};
    // The address below reads up to data[11], so an identity reply with fewer than 12 data bytes
    // cannot be used.
    if (!hipclient::ParsePduReply(reply.body, reply.bodyLength, &p) || p.dataLength < 12) return 0xFF;
    // The long address is made of the device type (bytes 1 and 2) and the device id (bytes 9 to
    // 11) of the identity reply. The mask clears the two top bits, which hold the master and burst
    // flags in a long frame and are no part of the identity.
    const uint8_t address[5] = {static_cast<uint8_t>(p.data[1] & 0x3F), p.data[2], p.data[9], p.data[10], p.data[11]};
    // Numbers above 255 do not fit the one-byte command field, so the frame is sent as command 31
    // with the real number leading its data. For id 2345 the data is 03 05 (773) followed by 09
    // 29.
    Bytes data = Be16(773);
    const Bytes value = Be16(id);
    data.insert(data.end(), value.begin(), value.end());
    const size_t n = hipclient::BuildLongFramePdu(pdu, sizeof pdu, address, 31, data.data(), data.size());
    if (!client.SendPdu(pdu, n, &reply) || !hipclient::ParsePduReply(reply.body, reply.bodyLength, &p)) return 0xFF;
    return p.responseCode;
}

TEST_F(HartgwdWeblink, PendingNetworkIdFromHartIpIsAppliedByResetNetwork)
{
    StartAll({"--devices", "1", "--sub-devices", "0", "--burst-ms", "0", "--first-join-ms", "300"});
    ASSERT_TRUE(WaitFor([] { return testsupport::ProgramLogHas("LNM init successful, AP Mote MAC is"); }, 60s));
    // The doubled backslashes send the two characters "\n" and not a line break, so the whole
    // event stays on one line of the control command.
    const std::string apLive = "raw <event>\\n<netMoteLive>\\n<moteId>1</moteId>\\n<macAddr>" + MoteMac(1) +
                               "</macAddr>\\n</netMoteLive>\\n</event>\\n";
    ASSERT_EQ(manager.Control(apLive).rfind("OK", 0), 0u);
    ASSERT_EQ(Config("NETWORKID"), "1229");
    // The manager's "finished" report shows in the program log through the
    // pending-command debug section (18), routed there by section 21.
    for (const char* section : {"21", "18"}) {
        const std::string request = std::string("ToggleDebugging:section=") + section + ",action=Enable|";
        ASSERT_EQ(Wbm({"send", request, "--expect", "ToggleDebugging:Result=Success"}).status, 0);
    }
    uint8_t code = 0xFF;
    // The lambda keeps the last code for the check below. 0xFF means that no usable reply came and
    // is tried again; any other code ends the wait, a refusal included.
    ASSERT_TRUE(WaitFor([&] { return (code = WriteNetworkId(2345)) != 0xFF; }, 60s));
    // Any of the three codes is accepted here; whether the write took effect is judged by the
    // manager's log and the configuration file below.
    EXPECT_TRUE(code == 33 || code == 8 || code == 0) << int(code);
    ASSERT_TRUE(manager.WaitForLog("exchangeNetworkId", 20s));
    EXPECT_TRUE(WaitFor([] { return Config("NETWORKIDPEND") == "2345"; }, 20s));
    EXPECT_TRUE(WaitFor([] { return testsupport::ProgramLogHas("SYS COMMAND FINISH EVENT RECEIVED"); }, 20s));
    // Read only after the finish event: an unchanged id before that point would not show that the
    // service holds the new one back.
    EXPECT_EQ(Config("NETWORKID"), "1229") << "recorded, not applied yet";

    const ToolRun r = Wbm({"send", "ResetNetwork:a=b|", "--expect", "ResetNetwork:Result=Success"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(manager.WaitForLog("reset", 10s));
    // The old id was still in place just before the reset, so the change to 2345 is tied to that
    // command. It is polled for, as the reply may come before the file is rewritten.
    EXPECT_TRUE(WaitFor([] { return Config("NETWORKID") == "2345"; }, 20s)) << Config("NETWORKID");
    EXPECT_EQ(daemon.Stop(), 0);
}

}  // namespace
