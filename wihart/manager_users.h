// The manager users: the gateway's own administrator user (USER section of
// the configuration file), the change of its credentials at start-up, and the
// removal of every other user from the manager. Passwords never reach the log
// or a debug section; user names may appear in debug section 42.
#pragma once

#include <libxml/tree.h>

inline constexpr int kDebugSectionCredentials = 42;

// At start-up, before the clients are created: when ADMINNAMENEW and
// ADMINPASSWORDNEW ask for other credentials, logs slot 1 in with the current
// ones, adds the requested user and makes it current. 0 (also when nothing is
// pending), -1 when the credentials cannot be read or the manager refuses.
int ApplyNewAdminCredentials();

// Adds user with password and privilege "user" ("setConfig"). 0 or -1.
int AddNewUser(const char* user, const char* password, int id);
// Removes user from the manager ("deleteConfig"). 0 or -1.
int DeleteUser(const char* user, int id);

// Deletes every manager user other than the current and the requested
// administrator. The last DeleteUser result when any was removed, 0 when
// none was, -1 when the users could not be read.
int RemoveNonAdminUsers(int id);
int ParseUsersReplyAndRemoveNonAdmins(const char* oldName, const char* newName, int id, const char* answer);
int ParseUsersAndRemoveNonAdmins(xmlDocPtr doc, xmlNodePtr users, const char* oldName, const char* newName, int id);
