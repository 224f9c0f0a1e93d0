// The real daemon in the sandbox against the stand-in manager and its
// simulated device: an "IOSchedule" upload writes a new long tag through
// command 22 and reports a device the database does not know, an invalid
// file is refused and changes nothing, an "IOScheduleExport" uploaded
// again unchanged applies without a change, and a SIGHUP during an upload
// whose answers come late ends the service within seconds.
#include <sys/stat.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/files.h"
#include "tests/tools/nmsim/nmsim_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::MoteMac;
using testsupport::RunWbmsim;
using testsupport::SendSocketCommand;
using testsupport::WaitFor;

constexpr const char* kConfig = "/var/www/XML/currentConfiguration.xml";
constexpr const char* kSchedule = "/var/www/XML/IOSchedule.xml";
constexpr const char* kManagerPassword = "sandbox-admin-pw";

// The device file's long tag of the MAC, "" when the file does not list it.
std::string DeviceFileTag(const std::string& mac)
{
    std::istringstream lines(RunWbmsim({"devices"}));
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" mac=" + mac + " ") == std::string::npos) continue;
        const size_t at = line.find(" tag=");
        const size_t end = line.find(" time=");
        if (at == std::string::npos || end == std::string::npos) continue;
        std::string tag = line.substr(at + 5, end - at - 5);
        while (!tag.empty() && tag.back() == ' ') tag.pop_back();  // the file's tag is space-padded
        return tag;
    }
    return "";
}

bool Listed(const std::string& mac)
{
    return RunWbmsim({"devices"}).find(" mac=" + mac + " ") != std::string::npos;
}

std::string Config(const std::string& key) { return testsupport::XmllintString(kConfig, "//" + key); }

// The calls since from that change something at the manager.
std::vector<std::string> ChangeCalls(const std::string& log, size_t from)
{
    std::vector<std::string> out;
    std::istringstream lines(log.substr(from));
    for (std::string line; std::getline(lines, line);) {
        for (const char* m : {"\tsetConfig\t", "\tdeleteConfig\t", "\treset\t", "\texchange", "\tactivateAdvertising\t"}) {
            if (line.find(m) != std::string::npos) out.push_back(line);
        }
    }
    return out;
}

class HartgwdIoSchedule : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testsupport::InSandbox());
        ASSERT_TRUE(manager.Start({"--devices", "1", "--sub-devices", "0", "--burst-ms", "0", "--first-join-ms", "300"},
                                  kManagerPassword));
        ASSERT_TRUE(daemon.Start());
        ASSERT_TRUE(WaitFor(testsupport::SocketCommandPortAnswers, 120s))
            << "no answer on 127.0.0.1:55000";
        ASSERT_TRUE(WaitFor([&] { return Listed(device) && !DeviceFileTag(device).empty(); }, 60s))
            << "the device finished its handshake";
    }
    void TearDown() override
    {
        if (daemon.pid() > 0) {
            EXPECT_EQ(daemon.Stop(), 0);
        }
    }

    nmsimtest::NmsimProcess manager;
    testsupport::Daemon daemon;
    const std::string device = MoteMac(2);
};

TEST_F(HartgwdIoSchedule, UploadWritesTheLongTagAndReportsAnUnknownDevice)
{
    testsupport::WriteFile(kSchedule, "<IOSchedule><Slave><MAC_Address>" + device +
                                          "</MAC_Address><New_Long_Tag>E2E-TAG-7</New_Long_Tag></Slave>"
                                          "<Slave><Current_Long_Tag>NOBODY</Current_Long_Tag></Slave></IOSchedule>");
    EXPECT_EQ(SendSocketCommand("IOSchedule:file=new|"),
              "IOSchedule:Result=Failure:Failures=,Device was not found in database,");
    // The command 20 read after the write carries the device's own tag into the database and the device file.
    EXPECT_TRUE(WaitFor([&] { return DeviceFileTag(device) == "E2E-TAG-7"; }, 30s)) << DeviceFileTag(device);
    bool written = false;
    for (const testsupport::SentRequest& r : testsupport::SentRequests(manager.Log())) {
        written = written || (r.mac == device && r.command == 22 && r.data.rfind("4532452d5441472d37", 0) == 0);
    }
    EXPECT_TRUE(written) << "command 22 with the new tag";
    EXPECT_EQ(Config("DEVICESTATUS"), "Normal");
}

TEST_F(HartgwdIoSchedule, InvalidFileIsRefusedAndChangesNothing)
{
    const size_t from = manager.Log().size();
    testsupport::WriteFile(kSchedule, "<IOSchedule><Gateway><Modbus_TCP>300</Modbus_TCP><Network_ID>65536</Network_ID>"
                                      "<Network_ID_Format>dec</Network_ID_Format></Gateway></IOSchedule>");
    EXPECT_EQ(SendSocketCommand("IOSchedule:file=new|"), "IOSchedule:Result=Failure");
    EXPECT_EQ(Config("MODBUSPORT"), "502");
    EXPECT_EQ(ChangeCalls(manager.Log(), from), std::vector<std::string>{});
}

TEST_F(HartgwdIoSchedule, ExportUploadedUnchangedAppliesWithoutAChange)
{
    ASSERT_EQ(SendSocketCommand("IOScheduleExport:a=b|"), "IOScheduleExport:Result=Success");
    struct stat st{};
    ASSERT_EQ(stat(kSchedule, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(testsupport::XmllintCount(kSchedule, "/IOSchedule/Slave[MAC_Address='" + device + "']"), 1);
    const size_t from = manager.Log().size();
    EXPECT_EQ(SendSocketCommand("IOSchedule:file=new|"), "IOSchedule:Result=Success");
    EXPECT_EQ(ChangeCalls(manager.Log(), from), std::vector<std::string>{});
}

TEST_F(HartgwdIoSchedule, SighupDuringAnUploadEndsTheServiceWithinSeconds)
{
    // Each answer a minute and a half late: the write of the tag waits for it.
    ASSERT_EQ(manager.Control("delay-answers 90000"), "OK");
    testsupport::WriteFile(kSchedule, "<IOSchedule><Slave><MAC_Address>" + device +
                                          "</MAC_Address><New_Long_Tag>E2E-HUP</New_Long_Tag></Slave></IOSchedule>");
    std::string reply;
    std::thread upload([&] { reply = SendSocketCommand("IOSchedule:file=new|"); });
    const bool inFlight = WaitFor([&] {
        for (const testsupport::SentRequest& r : testsupport::SentRequests(manager.Log()))
            if (r.mac == device && r.command == 22) return true;
        return false;
    }, 30s);
    const auto start = std::chrono::steady_clock::now();
    const int status = daemon.Stop(120s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    upload.join();
    ASSERT_TRUE(inFlight) << "the command 22 reached the manager";
    EXPECT_EQ(status, 0);
    // The shutdown's own pauses take 6 s; the late answer would hold it 90 s.
    EXPECT_LT(took, 20s) << took.count() << " ms";
    // The reply, sent before the thread ended, names the device as failed.
    EXPECT_EQ(reply, "IOSchedule:Result=Failure:Failures=" + device + ",Device encountered failure during IO Schedule processing,");
}

}  // namespace
