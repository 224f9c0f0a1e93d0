// Arbitrary XML through the IO schedule's read, validation and parse, with one
// device in the database that a schedule may name by MAC or long tag.
#include <cstdlib>
#include <cstring>

#include "core/xml.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "weblink/io_schedule.h"

namespace {

IoSchedule g_schedule;
char g_macs[kIoScheduleMaxDevices][kMacTextSize];

// memchr stops at size, so a field without a terminator gives false instead of being read past its
// end.
bool Terminated(const char* field, size_t size) { return memchr(field, '\0', size) != nullptr; }

// Runs once validation and parse have both returned 0. The device count is checked first because
// it bounds the loop over the records.
void CheckRecords(const IoSchedule& s)
{
    if (s.deviceCount < 0 || s.deviceCount > kIoScheduleMaxDevices) std::abort();
    const IoScheduleGatewayItems& g = s.gateway;
    if (!Terminated(g.LongTag, sizeof g.LongTag) || !Terminated(g.Network_ID, sizeof g.Network_ID) ||
        !Terminated(g.Join_Key, sizeof g.Join_Key) || !Terminated(g.Advertising_Time, sizeof g.Advertising_Time) ||
        !Terminated(g.Modbus_TCP, sizeof g.Modbus_TCP) || !Terminated(g.IP_Address, sizeof g.IP_Address)) {
        std::abort();
    }
    for (int i = 0; i < s.deviceCount; ++i) {
        const IoScheduleDeviceItems& d = s.devices[i];
        if (!Terminated(d.MAC, sizeof d.MAC) || !Terminated(d.New_Long_Tag, sizeof d.New_Long_Tag) ||
            !Terminated(d.Network_ID_Slave, sizeof d.Network_ID_Slave) || !Terminated(d.Burst_Period, sizeof d.Burst_Period)) {
            std::abort();
        }
        // A validated, identified network ID always fits 16 bits.
        uint16_t id = 0;
        // Holds for identified devices whose ID flag is set: 70000 with format dec would return -1
        // here and abort.
        if (d.identified == 1 && s.deviceFlags[i][IOS_DEV_NETWORK_ID] == 1 &&
            ParseIoScheduleNetworkId(d.Network_ID_Slave, d.Network_ID_Format_Slave, &id) != 0) {
            std::abort();
        }
    }
    if (s.gatewayFound == 1 && s.gatewayFlags[IOS_GW_IP_ADDRESS] == 1 && IsValidIpv4Address(g.IP_Address) != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    InitXmlParser();
    if (InitializeDatabase() != 0) std::abort();
    // Gives a schedule one device to identify, by this MAC or by the tag FT-101 stored next at the
    // returned index.
    const int idx = WriteNewDeviceRecordEntry(2, "00-1B-1E-F9-00-00-00-02");
    if (idx < 0 || WriteDeviceDefinitionText(idx, 13, "FT-101") != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The shift binds before the comparison, so the limit is 1048576 bytes, which also keeps the
    // cast to int below in range.
    if (size > 1 << 20) return 0;
    // The error list outlives a run; emptied here, its count at the end belongs to this input
    // alone.
    ClearGeneralErrorCodes();
    xmlDocPtr doc = ReadIoScheduleMemory(reinterpret_cast<const char*>(data), static_cast<int>(size));
    if (doc == nullptr) return 0;
    g_schedule = {};
    if (ValidateIoScheduleDocument(doc, &g_schedule.gatewayFound, &g_schedule.deviceCount, g_macs) == 0 &&
        ParseIoScheduleDocument(doc, g_macs, &g_schedule) == 0) {
        CheckRecords(g_schedule);
    }
    // Reached whether or not the document was accepted, so a rejected one is freed too.
    xmlFreeDoc(doc);
    uint32_t codes[kMaxIoScheduleGeneralErrors];
    if (GetGeneralErrorCodes(codes) > kMaxIoScheduleGeneralErrors) std::abort();
    return 0;
}
