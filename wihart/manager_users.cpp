/*
 * Moves the manager from the stored administrator credentials to the requested ones, and deletes
 * manager users that are neither. The change path reads both pairs from the configuration, logs in
 * on the Tx slot with the current pair, adds the requested user, and only then rewrites the stored
 * values. The removal path fetches the user list as XML, walks its User elements and sends one
 * delete request per foreign name. Requests go out under the slot guard of the client id in use,
 * and the removal path keeps that guard across its deletes.
 */
#include "wihart/manager_users.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/xml.h"
#include "config/gateway_config.h"
#include "wihart/lnm_client.h"

namespace {

// Written over ADMINNAMENEW and ADMINPASSWORDNEW once a change is stored. Read back as the
// requested password, it means that no change is waiting.
constexpr const char* kNone = "None";

// Two 50-byte texts, the password wiped when they go out of scope.
struct CredentialPair {
    char user[kCredentialSize] = {};
    char password[kCredentialSize] = {};
    ~CredentialPair()
    {
        // The volatile pointer keeps the compiler from dropping these writes as dead stores to an
        // object that is about to disappear.
        volatile char* p = password;
        for (size_t i = 0; i < sizeof password; ++i) p[i] = 0;
    }
};

// The document holds the password: wiped before its memory is released.
struct SecretDocument {
    std::string text;
    ~SecretDocument() { std::fill(text.begin(), text.end(), '\0'); }
};

// Looks at direct children only, so an element of the same name nested deeper is not taken. A null
// parent gives null.
xmlNodePtr ChildElement(xmlNodePtr parent, const char* name)
{
    for (xmlNodePtr n = parent != nullptr ? parent->children : nullptr; n != nullptr; n = n->next) {
        if (IsElementNamed(n, name)) return n;
    }
    return nullptr;
}

}  // namespace

int ApplyNewAdminCredentials()
{
    DebugLog(kDebugSectionCredentials, "START of %s", "ApplyNewAdminCredentials");
    CredentialPair current;
    CredentialPair requested;
    // The first argument picks the pair: 0 the current one, 1 the requested one. A failed read
    // returns before a client exists, so there is nothing to tear down.
    if (GetLoginCredentialsFromXmlConfigFile(0, 0, current.user, current.password, 1) != 0) return -1;
    if (GetLoginCredentialsFromXmlConfigFile(1, 0, requested.user, requested.password, 1) != 0) return -1;
    DebugLog(kDebugSectionCredentials, "Current user name = %s, requested user name = %s", current.user, requested.user);

    // Name and password both count: with the user name unchanged and only the password different,
    // the pairs differ and the change goes ahead.
    const bool same = std::strcmp(current.user, requested.user) == 0 &&
                      std::strcmp(current.password, requested.password) == 0;
    if (same || std::strcmp(requested.password, kNone) == 0) return 0;

    DebugLog(kDebugSectionCredentials, "Mismatch found between COPY and CURRENT credentials");
    if (CreateXmlRpcClientAndLogin(XMLRPC_CLIENT_LNM_TX, GetXmlRpcClientName(XMLRPC_CLIENT_LNM_TX)) != 0) return -1;
    DebugLog(kDebugSectionCredentials, "LNM Client INIT SUCCESSFUL");

    // Starts as failure so that a refused AddNewUser still passes through the logout and destroy
    // below and then reports -1.
    int result = -1;
    if (AddNewUser(requested.user, requested.password, XMLRPC_CLIENT_LNM_TX) == 0) {
        DebugLog(kDebugSectionCredentials, "New user %s added to the network manager", requested.user);
        result = 0;
        // The chain stops at the first failed write. The request is overwritten with the
        // placeholder only after both current values are stored, so a failure in either of the
        // first two writes leaves the requested pair in the file.
        if (WriteConfigurationValue(kCurrentConfigFile, "ADMINNAME", requested.user, 1) != 0 ||
            WriteConfigurationValue(kCurrentConfigFile, "ADMINPASSWORD", requested.password, 1) != 0 ||
            WriteConfigurationValue(kCurrentConfigFile, "ADMINNAMENEW", kNone, 1) != 0 ||
            WriteConfigurationValue(kCurrentConfigFile, "ADMINPASSWORDNEW", kNone, 1) != 0) {
            fnLog(2, "\nFailed to store the new administrator credentials\n");
            result = -1;
        }
    }
    // Slot 1 is created afresh with the others.
    Logout(XMLRPC_CLIENT_LNM_TX, 1);
    {
        XmlRpcClientGuard guard(XMLRPC_CLIENT_LNM_TX);
        DestroyXmlRpcClient(XMLRPC_CLIENT_LNM_TX);
    }
    DebugLog(kDebugSectionCredentials, "END of %s, result is %d", "ApplyNewAdminCredentials", result);
    return result;
}

int AddNewUser(const char* user, const char* password, int id)
{
    if (user == nullptr || password == nullptr) return -1;
    DebugLog(kDebugSectionCredentials, "START of AddNewUser");
    SecretDocument doc;
    doc.text = "<config><Users><User><userName>";
    // A text that cannot be appended ends the call here, before the slot is taken or anything is
    // sent.
    if (AppendXmlText(doc.text, user) != 0) return -1;
    doc.text += "</userName><password>";
    if (AppendXmlText(doc.text, password) != 0) return -1;
    doc.text += "</password><privilege>user</privilege></User></Users></config>";

    XmlRpcClientGuard guard(id);
    xmlrpc_value* result = nullptr;
    // Stays -1 when the begin hook refuses, so a call that was never made counts as failed.
    int rc = -1;
    if (BeginXmlRpcCall("AddNewUser") == 0) {
        rc = CallXmlRpcMethod(id, kLnmSetConfig, &result, "(s)", doc.text.c_str());
        // The fault text belongs to the slot, so it is read while the guard is still held.
        if (rc != 0) DebugLog(kDebugSectionCredentials, "Request failed, error code = %s", GetXmlRpcFaultString(id));
        if (result != nullptr) FreeXmlRpcResult(result, "AddNewUser");
        EndXmlRpcCall("AddNewUser");
    }
    DebugLog(kDebugSectionCredentials, "END of AddNewUser");
    return rc == 0 ? 0 : -1;
}

int DeleteUser(const char* user, int id)
{
    if (user == nullptr) return -1;
    DebugLog(kDebugSectionCredentials, "START of DeleteUser");
    // Only the name identifies the user to delete. No password enters this document, so it needs
    // no wiping.
    std::string doc = "<config><Users><User><userName>";
    if (AppendXmlText(doc, user) != 0) return -1;
    doc += "</userName></User></Users></config>";

    XmlRpcClientGuard guard(id);
    xmlrpc_value* result = nullptr;
    int rc = -1;
    if (BeginXmlRpcCall("DeleteUser") == 0) {
        rc = CallXmlRpcMethod(id, kLnmDeleteConfig, &result, "(s)", doc.c_str());
        if (rc != 0) DebugLog(kDebugSectionCredentials, "Request failed, error code = %s", GetXmlRpcFaultString(id));
        if (result != nullptr) FreeXmlRpcResult(result, "DeleteUser");
        EndXmlRpcCall("DeleteUser");
    }
    DebugLog(kDebugSectionCredentials, "END of DeleteUser");
    return rc == 0 ? 0 : -1;
}

int RemoveNonAdminUsers(int id)
{
    CredentialPair current;
    CredentialPair requested;
    if (GetLoginCredentialsFromXmlConfigFile(0, 0, current.user, current.password, 1) != 0) return -1;
    if (GetLoginCredentialsFromXmlConfigFile(1, 0, requested.user, requested.password, 1) != 0) return -1;

    std::string answer;
    // Held while the answer is parsed and the users are deleted. DeleteUser takes a guard on the
    // same id again, so nested guards on one thread must remain possible.
    XmlRpcClientGuard guard(id);
    const int rc = CallXmlRpcForString(id, kLnmGetConfig, &answer, "(ss)", "all", "<config><Users/></config>");
    if (rc != 0) {
        DebugLog(kDebugSectionCredentials, "Request to get users failed with error string = %s",
                 GetXmlRpcFaultString(id));
        return -1;
    }
    DebugLog(kDebugSectionCredentials, "Request to get users successful");
    DebugLog(kDebugSectionCredentials, "Response read successfully");
    return ParseUsersReplyAndRemoveNonAdmins(current.user, requested.user, id, answer.c_str());
}

int ParseUsersReplyAndRemoveNonAdmins(const char* oldName, const char* newName, int id, const char* answer)
{
    if (oldName == nullptr || newName == nullptr || answer == nullptr) return -1;
    xmlDocPtr doc = XmlParseMemory(answer, static_cast<int>(std::strlen(answer)));
    if (doc == nullptr) return -1;
    // Remains -1 when the answer is well-formed XML but has no Users element, which keeps an
    // unexpected answer apart from an empty user list.
    int result = -1;
    xmlNodePtr users = FindFirstElementByName(xmlDocGetRootElement(doc), "Users");
    if (users != nullptr) {
        DebugLog(kDebugSectionCredentials, "Calling ParseUsersAndRemoveNonAdmins");
        result = ParseUsersAndRemoveNonAdmins(doc, users, oldName, newName, id);
    }
    xmlFreeDoc(doc);
    return result;
}

int ParseUsersAndRemoveNonAdmins(xmlDocPtr doc, xmlNodePtr users, const char* oldName, const char* newName, int id)
{
    if (doc == nullptr || users == nullptr || oldName == nullptr || newName == nullptr) return -1;
    int removed = 0;
    int result = 0;
    // The walk covers the parsed copy of the list. Deleting a user on the manager does not alter
    // these nodes, so the next pointer stays valid.
    for (xmlNodePtr user = users->children; user != nullptr; user = user->next) {
        if (!IsElementNamed(user, "User")) continue;
        DebugLog(kDebugSectionCredentials, "User tag found in XML");
        xmlNodePtr nameNode = ChildElement(user, "userName");
        if (nameNode == nullptr) continue;
        DebugLog(kDebugSectionCredentials, "userName tag found in User");
        const std::string name = ElementText(nameNode);
        DebugLog(kDebugSectionCredentials, "userName parsed out = %s", name.c_str());
        // Exact, case-sensitive match. With old name "admin", new name "ops" and users admin, ops
        // and guest, only guest is deleted.
        if (name == oldName || name == newName) {
            DebugLog(kDebugSectionCredentials, "Username matches one of OLD/NEW admin credentials");
            continue;
        }
        DebugLog(kDebugSectionCredentials, "Username does not match old/new credentials, removing user");
        result = DeleteUser(name.c_str(), id);
        DebugLog(kDebugSectionCredentials, "Result of DeleteUser call = %d", result);
        // Counts attempts, refused ones included, so the message below appears only when no other
        // user was found.
        ++removed;
    }
    if (removed == 0) DebugLog(kDebugSectionCredentials, "No non-admin users found to remove");
    return removed > 0 ? result : 0;
}
