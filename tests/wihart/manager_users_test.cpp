// Manager users against the stand-in: other users pruned at start-up, the
// change of administrator credentials as a table, and escaped documents.
#include "wihart/manager_users.h"

#include <gtest/gtest.h>

#include "tests/wihart/lnm_test_support.h"
#include "wihart/lnm_client.h"

namespace {

using namespace lnmtest;

// Adds users to the stand-in as another administrator tool would.
void AddManagerUsers(nmsimtest::NmsimProcess& nmsim, const std::vector<std::string>& names)
{
    nmsimtest::RpcClient rpc(nmsim.Url());
    nmsimtest::RpcReply login = rpc.Call("login", "(ss)", "admin", kFixturePassword);
    // A gtest ASSERT needs a function returning void, which is why the helper returns nothing. On
    // failure it leaves only this helper, and the test goes on without the users.
    ASSERT_EQ(login.fault, 0);
    // The login answers with a session token, which each later call passes as its first argument.
    const std::string token = login.String();
    for (const std::string& name : names) {
        // The name goes into the XML as it stands, so callers must pass plain text. User "a" gets
        // the password "pw-a".
        const std::string doc = "<config><Users><User><userName>" + name + "</userName><password>pw-" + name +
                                "</password><privilege>user</privilege></User></Users></config>";
        ASSERT_EQ(rpc.Call("setConfig", "(ss)", token.c_str(), doc.c_str()).fault, 0);
    }
    rpc.Call("logout", "(s)", token.c_str());
}

// Logs in with a session of its own and returns the manager's user list as XML. A refused login
// gives an empty string, in which every name would seem to be gone, so callers also look for a
// name that must be present.
std::string ManagerUsers(nmsimtest::NmsimProcess& nmsim, const char* user = "admin",
                         const char* password = kFixturePassword)
{
    nmsimtest::RpcClient rpc(nmsim.Url());
    nmsimtest::RpcReply login = rpc.Call("login", "(ss)", user, password);
    if (login.fault != 0) return "";
    const std::string token = login.String();
    nmsimtest::RpcReply users = rpc.Call("getConfig", "(sss)", token.c_str(), "all", "<config><Users/></config>");
    rpc.Call("logout", "(s)", token.c_str());
    return users.String();
}

// The extra users must exist before InitLNMClient, because the client's start-up does the pruning.
// The explicit call at the end then finds only the administrator.
TEST(RemoveNonAdminUsers, DeletesEveryOtherUserAndKeepsTheGateways)
{
    nmsimtest::NmsimProcess nmsim;
    ASSERT_TRUE(StartManager(nmsim));
    AddManagerUsers(nmsim, {"a", "b"});

    ASSERT_EQ(InitLNMClient(), 0);

    const std::vector<Call> deletes = CallsOf(nmsim, "deleteConfig");
    // Each user gets a deleteConfig of its own, in the order in which they were added.
    ASSERT_EQ(deletes.size(), 2u);
    EXPECT_EQ(deletes[0].args.back(), "<config><Users><User><userName>a</userName></User></Users></config>");
    EXPECT_EQ(deletes[1].args.back(), "<config><Users><User><userName>b</userName></User></Users></config>");
    const std::string users = ManagerUsers(nmsim);
    EXPECT_NE(users.find("<userName>admin</userName>"), std::string::npos) << users;
    EXPECT_EQ(users.find("<userName>a</userName>"), std::string::npos) << users;

    // Nothing left to remove: 0 and no further call.
    EXPECT_EQ(RemoveNonAdminUsers(XMLRPC_CLIENT_SOCKET_CMD), 0);
    EXPECT_EQ(CallsOf(nmsim, "deleteConfig").size(), 2u);
}

// Text that is not XML, or that has no Users element, is a failure (-1), while a Users list with
// nobody to remove is a success (0). The listed user gw equals the first argument, the name to
// keep, so no delete is due and the test needs no manager.
TEST(RemoveNonAdminUsers, AnswersThatHoldNoUsers)
{
    EXPECT_EQ(ParseUsersReplyAndRemoveNonAdmins("gw", "None", 1, "not xml"), -1);
    EXPECT_EQ(ParseUsersReplyAndRemoveNonAdmins("gw", "None", 1, "<config><Network/></config>"), -1);
    // A User without userName is skipped; nothing to delete.
    EXPECT_EQ(ParseUsersReplyAndRemoveNonAdmins("gw", "None", 1,
                                                "<config><Users><User><privilege>user</privilege></User>"
                                                "<User><userName>gw</userName></User></Users></config>"),
              0);
    EXPECT_EQ(ParseUsersReplyAndRemoveNonAdmins(nullptr, "None", 1, "<config/>"), -1);
}

// One start-up with a pending change of administrator. The result and userAdded are separate
// because a start can succeed without any change being made.
struct CredentialCase {
    const char* name;
    const char* newName;
    const char* newPassword;
    const char* refuse;  // control command before the start, or ""
    int result;          // of InitLNMClient
    bool userAdded;      // a setConfig Users arrived
    const char* adminName;  // ADMINNAME afterwards
};

class ApplyNewAdminCredentials : public ::testing::TestWithParam<CredentialCase> {};

TEST_P(ApplyNewAdminCredentials, AppliesOnlyARealChange)
{
    const CredentialCase& c = GetParam();
    nmsimtest::NmsimProcess nmsim;
    ASSERT_TRUE(StartManager(nmsim));
    // Both values, and the fault below, must be in place before InitLNMClient, which acts on them
    // while starting.
    SetConfigValue("ADMINNAMENEW", c.newName);
    SetConfigValue("ADMINPASSWORDNEW", c.newPassword);
    if (*c.refuse != '\0') {
        ASSERT_EQ(nmsim.Control(c.refuse), "OK");
    }

    EXPECT_EQ(InitLNMClient(), c.result);

    int usersSet = 0;
    for (const Call& call : CallsOf(nmsim, "setConfig")) {
        const bool users = call.args.back().find("<Users>") != std::string::npos;
        // rfind with position 0 matches only at the start of the text, so this counts Users
        // documents whose answer is not a fault. In ManagerRefuses the document does arrive, but
        // its result begins with "fault" and the count stays 0.
        usersSet += users && call.result.rfind("fault", 0) != 0 ? 1 : 0;
    }
    EXPECT_EQ(usersSet, c.userAdded ? 1 : 0);
    EXPECT_EQ(ConfigValue("ADMINNAME"), c.adminName);
    // Of the four cases only NewPairWithMarkup comes through here.
    if (c.userAdded && c.result == 0) {
        // The change took: slot 1 logged in with the old pair, added the
        // user, logged out; then all fourteen log in as the new user.
        const std::vector<std::string> start = Methods(Calls(nmsim));
        ASSERT_GE(start.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(start.begin(), start.begin() + 3),
                  (std::vector<std::string>{"login", "setConfig", "logout"}));
        EXPECT_EQ(CallsOf(nmsim, "login").back().args.front(), c.newName);
        // Once the change is made both settings go back to "None", so the next start finds nothing
        // pending.
        EXPECT_EQ(ConfigValue("ADMINNAMENEW"), "None");
        EXPECT_EQ(ConfigValue("ADMINPASSWORDNEW"), "None");
        // The text arrived as it stands, escaped in the document.
        EXPECT_EQ(nmsim.Control(std::string("secret-equals password:") + c.newName + " " + c.newPassword), "OK yes");
        // The old administrator is pruned once the new one is in.
        const std::string users = ManagerUsers(nmsim, c.newName, c.newPassword);
        EXPECT_NE(users.find("<userName>gw2</userName>"), std::string::npos) << users;
        EXPECT_EQ(users.find("<userName>admin</userName>"), std::string::npos) << users;
    } else {
        // A change that was skipped or refused keeps its pending name in the configuration.
        EXPECT_EQ(ConfigValue("ADMINNAMENEW"), c.newName);
    }
}

// A password of "None" means no change even with a new name beside it, and a pair equal to the
// current one is not sent either. Both still start with result 0, whereas a refused setConfig
// makes the whole start fail and keeps the old name.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyNewAdminCredentials,
    ::testing::Values(
        CredentialCase{.name = "NoPasswordPending", .newName = "gw2", .newPassword = "None", .refuse = "",
                       .result = 0, .userAdded = false, .adminName = "admin"},
        CredentialCase{.name = "SameAsCurrent", .newName = "admin", .newPassword = "sandbox-admin-pw", .refuse = "",
                       .result = 0, .userAdded = false, .adminName = "admin"},
        CredentialCase{.name = "NewPairWithMarkup", .newName = "gw2", .newPassword = "p<&>\"'q</password>",
                       .refuse = "", .result = 0, .userAdded = true, .adminName = "gw2"},
        CredentialCase{.name = "ManagerRefuses", .newName = "gw2", .newPassword = "pw2",
                       .refuse = "fault setConfig 1003 1", .result = -1, .userAdded = false, .adminName = "admin"}),
    [](const ::testing::TestParamInfo<CredentialCase>& info) { return std::string(info.param.name); });

}  // namespace
