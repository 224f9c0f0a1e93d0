// One run of the manager link with every debug section on and xmlrpc-c's
// trace variables set: log-in, a change of credentials, the network set-up
// with both security modes, the access control list, the subscription and the
// release. Afterwards no output of the run may hold a password, the join key
// or the notification token.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "core/log.h"
#include "tests/wihart/lnm_test_support.h"
#include "wihart/lnm_client.h"
#include "wihart/network_setup.h"

namespace {

using namespace lnmtest;

constexpr const char* kNewPassword = "Hyg1ene-New-Pw";
constexpr const char* kStdout = "/tmp/hygiene-stdout";
constexpr const char* kStderr = "/tmp/hygiene-stderr";
constexpr const char* kTokenFile = "/tmp/hygiene-token";

// The run itself, in a child whose standard output and error go to files.
int RunLink()
{
    setenv("XMLRPC_TRACE_XML", "1", 1);
    setenv("XMLRPC_TRACE_CURL", "1", 1);
    InitDebugSections();
    for (int section = 0; section < kNumDebugSections; ++section) {
        if (section != kDebugSectionLogFile) SetDebugSection(section, 0);
    }
    SetConfigValue("ADMINNAMENEW", "gw-hygiene");
    SetConfigValue("ADMINPASSWORDNEW", kNewPassword);
    if (InitLNMClient() != 0) return 1;

    GatewayConfiguration* record = GetGatewayConfigurationRecord();
    for (uint32_t mode : {0u, 1u}) {
        InitGatewayConfigMemory(record);
        if (ReadGatewayConfiguration(0, record) != 0) return 2;
        record->nSecurityMode = mode;
        if (SetWirelessHartNetworkParameters(record) != 0) return 3;
    }
    const char macs[2][kMacTextSize] = {"00-1B-1E-F9-00-00-00-02", "00-1B-1E-F9-00-00-00-03"};
    if (AddMacsToGatewayACL(macs, 2, nullptr, XMLRPC_CLIENT_IO_SCHEDULE) != 0) return 4;
    // A refused key and a refused log-in write their error lines too.
    SetCommonJoinKey("5ec0a11a5ec0a22b5ec0a33c5ec0a44", XMLRPC_CLIENT_SOCKET_CMD);
    Login("gw-hygiene", "wrong-" "sandbox-admin-pw", XMLRPC_CLIENT_STACK, 1);

    if (Subscribe(kNotificationFilter, XMLRPC_CLIENT_LNM_RX) != 0) return 5;
    std::string token;
    if (GetNotificationToken(&token) != 0) return 6;
    std::ofstream(kTokenFile) << token;
    if (ShutdownXmlRpcClients() != 0) return 7;
    fnCloseLogger();
    return 0;
}

TEST(SecretHygiene, NoOutputOfARunHoldsASecret)
{
    nmsimtest::NmsimProcess nmsim;
    ASSERT_TRUE(StartManager(nmsim));

    const pid_t child = fork();
    if (child == 0) {
        const int out = open(kStdout, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(kStderr, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        const int rc = RunLink();
        fflush(stdout);
        fflush(stderr);
        _exit(rc);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << ReadFile(kStderr);

    const std::string token = ReadFile(kTokenFile);
    ASSERT_FALSE(token.empty());
    // The run did reach the manager with the secrets.
    EXPECT_EQ(nmsim.Control(std::string("secret-equals password:gw-hygiene ") + kNewPassword), "OK yes");
    EXPECT_EQ(nmsim.Control(std::string("secret-equals commonJoinKey ") + kFixtureJoinKey), "OK yes");
    const std::string debug = ReadFile(kStdout);
    EXPECT_FALSE(debug.empty()) << "the debug sections wrote nothing";
    EXPECT_NE(debug.find("gw-hygiene"), std::string::npos) << "debug section 42 shows user names";

    const std::vector<std::string> secrets = {kFixturePassword, kNewPassword, kFixtureJoinKey,
                                              "5ec0a11a5ec0a22b5ec0a33c5ec0a44", token};
    const std::vector<std::string> outputs = {
        kProgramLog, "/usr/tolqlog/PreviousLog", kStdout, kStderr, nmsim.Dir() + "/calls.log",
        "/var/www/SystemData/AlarmsAndWarnings.txt", std::getenv("HARTGW_SANDBOX_LOG")};
    for (const std::string& path : outputs) {
        const std::string text = ReadFile(path);
        for (const std::string& secret : secrets) {
            EXPECT_EQ(text.find(secret), std::string::npos) << "a secret in " << path;
        }
    }
    EXPECT_FALSE(ReadFile(kProgramLog).empty());
}

}  // namespace
