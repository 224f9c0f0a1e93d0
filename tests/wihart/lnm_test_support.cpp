#include "tests/wihart/lnm_test_support.h"

#include <fstream>
#include <sstream>

#include "core/log.h"
#include "core/xml.h"
#include "config/gateway_config.h"
#include "wihart/lnm_client.h"

namespace lnmtest {

std::vector<Call> Calls(const nmsimtest::NmsimProcess& nmsim)
{
    std::vector<Call> calls;
    std::istringstream lines(nmsim.Log());
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
        // seq, ms, "call", method, arguments..., "=> result"
        if (fields.size() < 4 || fields[2] != "call") continue;
        Call call;
        call.method = fields[3];
        // A line with the fields 7, 120, call, reset, network, => OK gives the method reset, one
        // argument, network, and the result OK.
        for (size_t i = 4; i < fields.size(); ++i) {
            if (fields[i].rfind("=> ", 0) == 0) {
                call.result = fields[i].substr(3);
            } else {
                call.args.push_back(fields[i]);
            }
        }
        calls.push_back(call);
    }
    return calls;
}

std::vector<Call> CallsOf(const nmsimtest::NmsimProcess& nmsim, const std::string& method)
{
    std::vector<Call> out;
    for (const Call& c : Calls(nmsim)) {
        if (c.method == method) out.push_back(c);
    }
    return out;
}

std::vector<std::string> Methods(const std::vector<Call>& calls, size_t from)
{
    std::vector<std::string> out;
    for (size_t i = from; i < calls.size(); ++i) out.push_back(calls[i].method);
    return out;
}

std::string ConfigValue(const std::string& key)
{
    const std::string text = ReadFile(kConfigFile);
    const std::string open = "<" + key + ">";
    const size_t at = text.find(open);
    // A self-closed element reads as empty, while a missing key gives the marker, so a test can
    // tell the two apart.
    if (at == std::string::npos) return text.find("<" + key + "/>") != std::string::npos ? "" : "<absent>";
    const size_t end = text.find("</" + key + ">", at);
    return text.substr(at + open.size(), end - at - open.size());
}

void SetConfigValue(const char* key, const char* value)
{
    WriteConfigurationValue(kCurrentConfigFile, key, value, 1);
}

bool StartManager(nmsimtest::NmsimProcess& nmsim, const std::vector<std::string>& extraArgs)
{
    InitXmlParser();
    fnInitLogger();
    LnmClientTiming timing;
    timing.loginPassPauseMs = 10;
    timing.loginRetryMs = 10;
    SetLnmClientTiming(timing);
    return nmsim.Start(extraArgs, kFixturePassword);
}

}  // namespace lnmtest
