// A fresh device database with the QoS table as its client 0, as the
// "QoSData" thread registers it, and small readers of the file it writes.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/service.h"
#include "core/xml.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "qos/qos_detail.h"
#include "tests/support/files.h"

namespace qostest {

inline constexpr const char* kQosFile = "/var/www/XML/DeviceQosData.xml";

// The manager's dash form, distinct per n.
inline std::string Mac(int n)
{
    char text[kMacTextSize];
    std::snprintf(text, sizeof text, "00-17-0D-00-00-%02X-%02X-%02X", (n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF);
    return text;
}
inline std::string ColonMac(int n)
{
    std::string mac = Mac(n);
    for (char& c : mac) c = c == '-' ? ':' : c;
    return mac;
}

inline std::string RunProgram(const std::vector<std::string>& args)
{
    int status = -1;
    return testsupport::RunCapture(args, &status);
}

// The string value of an XPath expression over the QoS file, by xmllint.
inline std::string XPath(const std::string& expression) { return testsupport::XmllintString(kQosFile, expression); }

// The string value of every node an expression selects, in document order.
inline std::vector<std::string> XPathList(const std::string& expression)
{
    std::vector<std::string> out;
    const int n = testsupport::XmllintCount(kQosFile, expression);
    for (int i = 1; i <= n; ++i) out.push_back(XPath("(" + expression + ")[" + std::to_string(i) + "]"));
    return out;
}

inline bool ProgramLogHas(const std::string& text)
{
    return testsupport::ReadFile("/usr/tolqlog/logtolq.0").find(text) != std::string::npos;
}

inline ino_t FileInode()
{
    struct stat st{};
    return stat(kQosFile, &st) == 0 ? st.st_ino : 0;
}

class QoSTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitXmlParser();
        fnInitLogger();
        ASSERT_EQ(InitializeDatabase(), 0);
        RegisterQoSDataTableClient();
        ASSERT_NE(QoSTable(), nullptr);
        std::remove(kQosFile);
    }
    void TearDown() override { ShutdownDatabase(); }

    // A WirelessHART device joins the database (mote ids from 2), which adds it to the table.
    int Join(int n)
    {
        return WriteNewDeviceRecordEntry(static_cast<uint32_t>(n + 1), Mac(n).c_str());
    }
    QoSDeviceData& Entry(int index) { return QoSTable()->sDevices[index]; }
};

}  // namespace qostest
