/*
 * Writes the current gateway settings and the known devices out as an IOSchedule XML document.
 * CreateIoScheduleFile first gathers one row per readable device from the device database into a
 * shared table, then hands the filled part to WriteIoScheduleXmlFile. That function reads the
 * gateway's configuration in one batch, translates stored codes into the words of the schedule,
 * builds the XML tree in memory and saves it. A failure to list the devices still gives a document
 * with the gateway alone, while a failure to read the configuration ends the export before
 * anything is saved.
 */
#include <cstring>

#include "core/log.h"
#include "core/os.h"
#include "core/xml.h"
#include "devicedb/lookup.h"
#include "weblink/io_schedule.h"
#include "weblink/io_schedule_items.h"
#include "wihart/manager_requests.h"

namespace {

constexpr int kDebugSectionExport = 13;

// The configuration values of the export, in the order of kExportKeys.
enum ExportKey : int {
    KEY_LONG_TAG,
    KEY_NETWORK_ID,
    KEY_NETWORK_ID_TYPE,
    // The four join key parts must stay next to each other and in this order, because the writer
    // joins them by counting from the first to the last.
    KEY_JOIN_KEY_1,
    KEY_JOIN_KEY_2,
    KEY_JOIN_KEY_3,
    KEY_JOIN_KEY_4,
    KEY_ADVERTISING,
    KEY_ADVERTISING_TIME,
    KEY_PROFILE,
    KEY_IP_ADDRESS,
    KEY_SUBNET_MASK,
    KEY_IP_MODE,
    KEY_MODBUS_PORT,
    kNumExportKeys,
};

struct SectionKey {
    const char* section;
    const char* key;
};

// Indexed by ExportKey, so a new key needs an entry at the same position in both lists; a shift
// would export one setting under another's name.
constexpr SectionKey kExportKeys[kNumExportKeys] = {
    {"GENERALCONF", "LONGTAG"},    {"NETWORK", "NETWORKID"},        {"NETWORK", "NETWORKIDTYPE"},
    {"NETWORK", "JOINKEY1"},       {"NETWORK", "JOINKEY2"},         {"NETWORK", "JOINKEY3"},
    {"NETWORK", "JOINKEY4"},       {"NETWORK", "ADVERTISING"},      {"NETWORK", "ADVERTISINGTIME"},
    {"NETWORK", "GATEWAYPROFILE"}, {"IPCONF", "LANIPADDRESS"},      {"IPCONF", "LANSUBNETMASK"},
    {"IPCONF", "LANIPADDRESSMODE"}, {"PROTOCOLCONF", "MODBUSPORT"},
};

struct Mapping {
    const char* stored;
    const char* exported;
};

constexpr Mapping kModes[] = {{"0", "dhcp"}, {"1", "manual"}};
constexpr Mapping kAdvertising[] = {{"ON", "enable"}, {"OFF", "disable"}};
constexpr Mapping kProfiles[] = {{"0", "default"}, {"1", "25 node"}, {"2", "legacy"}, {"3", "P1"}, {"4", "P2"}};

// Finds the exported word by exact comparison, so a stored "1" in kProfiles gives "25 node". An
// unknown code gives an empty string rather than null, which the callers can pass on or compare
// without a test.
template <size_t N>
const char* Map(const Mapping (&rows)[N], const char* stored)
{
    for (const Mapping& row : rows) {
        if (strcmp(row.stored, stored) == 0) return row.exported;
    }
    return "";
}

struct DeviceRow {
    char longTag[kIoScheduleTagTextSize];
    char mac[kMacTextSize];
    uint32_t routing;
    uint32_t burstPeriod;
};

// Filled from the start by each export, so two exports must not run at the same time.
DeviceRow m_rows[kIoScheduleMaxDevices];

// Every value goes in as text, so "&" or "<" in a tag is data.
void AddText(xmlNodePtr parent, const char* name, const char* value)
{
    xmlNewTextChild(parent, nullptr, reinterpret_cast<const xmlChar*>(name), reinterpret_cast<const xmlChar*>(value));
}

// A long tag of the database (Latin-1) as trimmed UTF-8 text.
void TagText(const char* latin1, char (&out)[kIoScheduleTagTextSize])
{
    char utf8[kIoScheduleTagTextSize];
    // The size is passed because the database field has a fixed length. A tag that cannot be
    // converted becomes empty, and the writer then leaves its element out.
    if (XmlTextFromLatin1(reinterpret_cast<const uint8_t*>(latin1), kLongTagSize, utf8, sizeof utf8) != 0) utf8[0] = '\0';
    TrimCopy(out, sizeof out, utf8);
}

int WriteIoScheduleXmlFile(const DeviceRow* rows, int count)
{
    ConfigRequest requests[kNumExportKeys] = {};
    for (int i = 0; i < kNumExportKeys; ++i) {
        OsStrlcpy(requests[i].section, sizeof requests[i].section, kExportKeys[i].section);
        OsStrlcpy(requests[i].key, sizeof requests[i].key, kExportKeys[i].key);
    }
    if (ReadConfigValues(requests, kNumExportKeys) != 0) return -1;
    auto value = [&](ExportKey k) { return requests[k].value; };

    char longTag[kIoScheduleTagTextSize];
    TrimCopy(longTag, sizeof longTag, value(KEY_LONG_TAG));
    // Four parts of 8 characters and the terminator make 33; the 9-byte part buffer cuts a longer
    // stored value, so the sum cannot exceed that.
    char joinKey[33] = "";
    for (int k = KEY_JOIN_KEY_1; k <= KEY_JOIN_KEY_4; ++k) {
        char part[9];
        OsStrlcpy(part, sizeof part, requests[k].value);
        OsStrcat(joinKey, sizeof joinKey, part);
    }
    // An unknown mode maps to an empty text, which is not "dhcp", so address and mask are then
    // written as for a manual setting.
    const char* mode = Map(kModes, value(KEY_IP_MODE));

    xmlDocPtr doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    if (doc == nullptr) return -1;
    xmlNodePtr root = xmlNewNode(nullptr, reinterpret_cast<const xmlChar*>("IOSchedule"));
    xmlDocSetRootElement(doc, root);
    xmlNodePtr gateway = xmlNewChild(root, nullptr, reinterpret_cast<const xmlChar*>("Gateway"), nullptr);
    AddText(gateway, "LongTag", longTag);
    AddText(gateway, "Network_ID", value(KEY_NETWORK_ID));
    AddText(gateway, "Network_ID_Format", value(KEY_NETWORK_ID_TYPE));
    AddText(gateway, "Join_Key", joinKey);
    // A DHCP address is the server's choice, not a setting: a schedule holding it
    // together with "dhcp" would be refused when uploaded again.
    const bool dhcp = strcmp(mode, "dhcp") == 0;
    if (!dhcp) AddText(gateway, "IP_Address", value(KEY_IP_ADDRESS));
    AddText(gateway, "IP_Address_Assignment", mode);
    if (!dhcp) AddText(gateway, "Subnet_Mask", value(KEY_SUBNET_MASK));
    AddText(gateway, "Active_Advertising", Map(kAdvertising, value(KEY_ADVERTISING)));
    AddText(gateway, "Advertising_Time", value(KEY_ADVERTISING_TIME));
    AddText(gateway, "Gateway_Profile", Map(kProfiles, value(KEY_PROFILE)));
    AddText(gateway, "Modbus_TCP", value(KEY_MODBUS_PORT));

    for (int i = 0; i < count; ++i) {
        const DeviceRow& row = rows[i];
        xmlNodePtr slave = xmlNewChild(root, nullptr, reinterpret_cast<const xmlChar*>("Slave"), nullptr);
        AddText(slave, "MAC_Address", row.mac);
        // A device that never told its tag has none to write: an empty element would fail the upload.
        if (row.longTag[0] != '\0') AddText(slave, "Current_Long_Tag", row.longTag);
        AddText(slave, "Network_ID_Slave", value(KEY_NETWORK_ID));
        AddText(slave, "Network_ID_Format_Slave", value(KEY_NETWORK_ID_TYPE));
        AddText(slave, "Join_Key_Slave", joinKey);
        char period[12];
        OsSnprintf(period, sizeof period, "%u", row.burstPeriod);
        AddText(slave, "Burst_Period", period);
        AddText(slave, "Routing_Device", row.routing == 1 ? "enable" : "disable");
    }
    // The result is kept so that the tree is freed after a failed save too.
    const int result = XmlSaveDocumentOwnerOnly(doc, kIoScheduleFile, 1);
    xmlFreeDoc(doc);
    return result;
}

}  // namespace

int CreateIoScheduleFile()
{
    DebugLog(kDebugSectionExport, "Entering  CreateIoScheduleFile");
    int indices[kIoScheduleMaxDevices];
    int count = 0;
    if (GetAllNonSubDeviceFileIndices(indices, kIoScheduleMaxDevices, &count) != 0) {
        DebugLog(kDebugSectionExport, "GetAllNonSubDeviceLongTags failed");
        count = 0;
    }
    int rows = 0;
    for (int i = 0; i < count && i < kIoScheduleMaxDevices; ++i) {
        DeviceDefinitionRecord def;
        // A skipped device leaves no gap, because rows advances only after a good read: five
        // indices with one unreadable give four rows.
        if (ReadDeviceDefinition(indices[i], &def) != 0) continue;
        DeviceRow& row = m_rows[rows++];
        row = {};
        TagText(def.DeviceLongTag, row.longTag);
        OsStrlcpy(row.mac, sizeof row.mac, def.MACaddress);
        // A period of 0 marks a device without a command 3 burst message;
        // ShouldDeviceValueBeProcessed relies on this when the schedule comes back.
        row.burstPeriod = def.nCmd3BurstMessage != kNoCmd3BurstMessage ? def.nCmd3UpdatePeriod : 0;
        if (GetDeviceRoutingStatus(def.MACaddress, &row.routing, kIoScheduleClientId) != 0) {
            DebugLog(kDebugSectionExport, "GetDeviceRoutingStatus failed for device Long Tag = %s", row.longTag);
            // Replaces whatever the failed call may have left, so the device is exported as
            // "disable".
            row.routing = 0;
        }
    }
    return WriteIoScheduleXmlFile(m_rows, rows);
}
