// The health-report decoder over arbitrary text: the first byte chooses the
// whole <stdMoteReport> element or the bare payload of a known device. Three
// devices are in the database and the QoS table, with paths, so the 779 and
// 780 updates and the traffic walk run too.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/xml.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "qos/qos_detail.h"

namespace {

constexpr const char* kMacs[] = {"00-17-0D-00-00-00-00-02", "00-17-0D-00-00-00-00-03", "00-17-0D-00-00-00-00-04"};

void SetUpTable()
{
    InitXmlParser();
    InitializeDatabase();
    RegisterQoSDataTableClient();
    for (uint32_t i = 0; i < 3; ++i) WriteNewDeviceRecordEntry(i + 2, kMacs[i]);
    QoSDeviceData& d = QoSTable()->sDevices[0];
    d.fLinksPerSec = 1.5f;
    for (uint32_t i = 0; i < 3; ++i) {
        d.sPaths[i].nPathId = i + 1;
        d.sPaths[i].ePathDirection = QOS_PATH_ALL;
        CopyQoSMac(d.sPaths[i].MoteAMac, kMacs[0]);
        CopyQoSMac(d.sPaths[i].MoteBMac, kMacs[i]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        SetUpTable();
        ready = true;
    }
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1)
        ParseHealthReportXmlResponse(text.c_str());
    else
        ParseHealthReportPayloadString(kMacs[data[0] >> 1 & 1], text.c_str(), data[0]);
    QoSDeviceData entry{};
    if (GetDeviceQoSDataFromTableByMac(kMacs[0], &entry) != 0) std::abort();
    if (entry.MacAddress[kMacTextSize - 1] != '\0') std::abort();
    // The sums only ever grow.
    static uint64_t lastSent = 0;
    if (entry.nNumPacketsSent < lastSent) std::abort();
    lastSent = entry.nNumPacketsSent;
    return 0;
}
