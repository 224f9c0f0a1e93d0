// Shared pieces of the manager-link tests: the stand-in manager started with
// the sandbox fixture's administrator, its call log as records, and small
// file and configuration helpers.
#pragma once

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/tools/nmsim/nmsim_process.h"

namespace lnmtest {

inline constexpr const char* kFixturePassword = "sandbox-admin-pw";
inline constexpr const char* kFixtureJoinKey = "5EC0A11A5EC0A22B5EC0A33C5EC0A44D";
inline constexpr const char* kProgramLog = "/usr/tolqlog/logtolq.0";
inline constexpr const char* kConfigFile = "/var/www/XML/currentConfiguration.xml";

using testsupport::ReadFile;

// One call of the stand-in's log: method, its arguments as logged (secrets
// masked, the token as "<token>") and the result text after "=> ".
struct Call {
    std::string method;
    std::vector<std::string> args;
    std::string result;
};
std::vector<Call> Calls(const nmsimtest::NmsimProcess& nmsim);
std::vector<Call> CallsOf(const nmsimtest::NmsimProcess& nmsim, const std::string& method);
// The methods called, in order, from the index'th call on.
std::vector<std::string> Methods(const std::vector<Call>& calls, size_t from = 0);

// The text of the first element key in the configuration file.
std::string ConfigValue(const std::string& key);
// Sets a configuration key through the service's own writer.
void SetConfigValue(const char* key, const char* value);

// Starts the stand-in with the fixture's administrator password; also sets
// up the XML parser, the logger and fast log-in timing for the test.
bool StartManager(nmsimtest::NmsimProcess& nmsim, const std::vector<std::string>& extraArgs = {});

}  // namespace lnmtest
