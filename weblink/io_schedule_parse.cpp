/*
 * Turns an IO schedule XML document into gateway and device records in two passes over the root's
 * children: validation first, then the parse. Validation settles how many elements count and which
 * MAC each slave stands for; the parse needs those results in its schedule and MAC table, so it
 * has to run second and on the same document. Both passes take tag names, value rules and target
 * fields from the two tag tables, whose row order has to match the tag numbers that index the flag
 * arrays. Failures are turned into texts from one error table and logged; general codes collect in
 * a mutex-guarded list, while gateway and device codes go into their own records.
 */
#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "core/log.h"
#include "core/os.h"
#include "core/xml.h"
#include "devicedb/lookup.h"
#include "weblink/io_schedule.h"

namespace {

constexpr int kDebugSectionIoSchedule = 8;
constexpr int kDebugSectionIoGateway = 11;
constexpr int kDebugSectionIoDevice = 12;

// Selects how a tag's text is checked in FollowsRule and also how it is stored: word rules are
// saved in lower case and the key rules are kept out of the trace log. A new rule needs a case in
// FollowsRule, or its values are refused, and a look at IsWordRule and the secret test in
// StoreElementValues.
enum class Rule {
    TEXT32,      // a long tag: at most 32 Latin-1 characters
    ASSIGNMENT,  // "manual" or "dhcp"
    IPV4,
    PROFILE,
    PORT,        // 0..65535 decimal
    U32,         // any 32-bit decimal
    BYTE,        // 0..255 decimal: the configuration keeps it in 8 bits
    // Exactly 32 hexadecimal digits, checked in the same way as DEVICE_KEY.
    GATEWAY_KEY,
    // 1..65535, read as hexadecimal or decimal according to the format element beside it.
    NETWORK_ID,
    FORMAT,
    ENABLE,      // "enable" or "disable"
    // Eight pairs of hexadecimal digits with a separator between them, 23 characters in all.
    MAC,
    DEVICE_KEY,
};

// One row ties an XML tag to its rule and its place in the record. The accessor takes void* so
// that gateway and device rows share one type and one set of templates; a row may therefore be
// used only with the record type its table was built for.
struct TagRow {
    const char* name;
    Rule rule;
    size_t (*field)(void* items, char** out);  // the record field and its capacity
};

// The capacity is deduced from the array itself, so resizing a record field carries through to the
// copy in StoreValue without a second number to keep in step.
template <size_t N>
size_t Field(char (&field)[N], char** out)
{
    *out = field;
    return N;
}

// Lambdas without a capture convert to plain function pointers, which lets the tables be
// constexpr.
#define GW_FIELD(member) [](void* p, char** out) { return Field(static_cast<IoScheduleGatewayItems*>(p)->member, out); }
#define DEV_FIELD(member) [](void* p, char** out) { return Field(static_cast<IoScheduleDeviceItems*>(p)->member, out); }

// In gateway tag order.
constexpr TagRow kGatewayTags[kNumIoScheduleGatewayTags] = {
    {.name = "LongTag", .rule = Rule::TEXT32, .field = GW_FIELD(LongTag)},
    {.name = "IP_Address_Assignment", .rule = Rule::ASSIGNMENT, .field = GW_FIELD(IP_Address_Assignment)},
    {.name = "IP_Address", .rule = Rule::IPV4, .field = GW_FIELD(IP_Address)},
    {.name = "Subnet_Mask", .rule = Rule::IPV4, .field = GW_FIELD(Subnet_Mask)},
    {.name = "Gateway_Profile", .rule = Rule::PROFILE, .field = GW_FIELD(Gateway_Profile)},
    {.name = "Modbus_TCP", .rule = Rule::PORT, .field = GW_FIELD(Modbus_TCP)},
    {.name = "Join_Key", .rule = Rule::GATEWAY_KEY, .field = GW_FIELD(Join_Key)},
    {.name = "Network_ID", .rule = Rule::NETWORK_ID, .field = GW_FIELD(Network_ID)},
    {.name = "Network_ID_Format", .rule = Rule::FORMAT, .field = GW_FIELD(Network_ID_Format)},
    {.name = "Active_Advertising", .rule = Rule::ENABLE, .field = GW_FIELD(Active_Advertising)},
    {.name = "Advertising_Time", .rule = Rule::BYTE, .field = GW_FIELD(Advertising_Time)},
};

// In device tag order.
constexpr TagRow kDeviceTags[kNumIoScheduleDeviceTags] = {
    {.name = "MAC_Address", .rule = Rule::MAC, .field = DEV_FIELD(MAC)},
    {.name = "Current_Long_Tag", .rule = Rule::TEXT32, .field = DEV_FIELD(Current_Long_Tag)},
    {.name = "New_Long_Tag", .rule = Rule::TEXT32, .field = DEV_FIELD(New_Long_Tag)},
    {.name = "Burst_Period", .rule = Rule::U32, .field = DEV_FIELD(Burst_Period)},
    {.name = "Routing_Device", .rule = Rule::ENABLE, .field = DEV_FIELD(Routing_Device)},
    {.name = "Join_Key_Slave", .rule = Rule::DEVICE_KEY, .field = DEV_FIELD(Join_Key_Slave)},
    {.name = "Network_ID_Slave", .rule = Rule::NETWORK_ID, .field = DEV_FIELD(Network_ID_Slave)},
    {.name = "Network_ID_Format_Slave", .rule = Rule::FORMAT, .field = DEV_FIELD(Network_ID_Format_Slave)},
};

#undef GW_FIELD
#undef DEV_FIELD

// The word lists are in lower case because IsWord lowers the input before comparing; an entry with
// a capital letter could not match. Entries must also stay under 16 characters, the size of its
// buffer.
constexpr const char* kAssignmentWords[] = {"manual", "dhcp"};
constexpr const char* kProfileWords[] = {"default", "25 node", "p1", "p2", "legacy"};
constexpr const char* kFormatWords[] = {"hex", "dec"};
constexpr const char* kEnableWords[] = {"enable", "disable"};

// The length starts at 0 and is filled in by InitIoScheduleErrorTextLengths, which is why the
// table below is not const.
constexpr IoScheduleErrorText E(const char* text) { return {.text = text, .length = 0}; }

// Device errors, gateway errors, general errors, then the answer to any other code.
IoScheduleErrorText m_errorTable[] = {
    E("Device was not found in database"),
    E("Device not in operational state"),
    E("Request to update device Long Tag failed"),
    E("Request to update device Long Tag timed out"),
    E("Request to update device burst period failed"),
    E("Request to update device burst period timed out"),
    E("Request to update device routing status failed"),
    E("Request to update device join key failed"),
    E("Request to update device join key timed out"),
    E("Request to update device network ID failed"),
    E("Request to update device network ID timed out"),
    E("Device timed out while processing IO Schedule data"),
    E("Request to reset device failed"),
    E("Device encountered failure during IO Schedule processing"),
    E("Burst message matching requested HART command burst period not found"),
    E("Request to update device Long Tag received unsuccessful response"),
    E("Gateway MAC address was not found"),
    E("Request to update gateway network ID failed"),
    E("Request to update gateway join key failed"),
    E("Request to update gateway IP address failed"),
    E("Request to update gateway advertising time failed"),
    E("Request to update gateway bandwidth profile failed"),
    E("Request to update gateway Modbus TCP port failed"),
    E("Request to update gateway long tag failed"),
    E("Gateway timed out while processing IO Schedule data"),
    E("Request to add IO Schedule devices to Gateway's ACL list failed"),
    E("Gateway encountered failure during IO Schedule processing"),
    E("Request to reset WirelessHART network failed"),
    E("Parsing of IO Schedule gateway data failed"),
    E("Parsing of IO Schedule device data failed"),
    E("Mismatch between Network ID value and data type for Gateway"),
    E("Mismatch between Network ID value and data type for Device"),
    E("Failed to load IO Schedule XML data"),
    E("IP address assignment set to DHCP, but Subnet Mask was provided"),
    E("IP address or subnet mask provided without assignment type"),
    E("Active Advertising is enabled but no time value provided"),
    E("Network ID value provided without data type"),
    E("Network ID data type provided without value"),
    E("Unknown Error"),
};
// Codes count from 0 within their own group, so these offsets turn a gateway or general code into
// a table row.
constexpr uint32_t kFirstGatewayErrorRow = kNumIoScheduleDeviceErrors;
constexpr uint32_t kFirstGeneralErrorRow = kFirstGatewayErrorRow + kNumIoScheduleGatewayErrors;
constexpr uint32_t kUnknownErrorRow = kFirstGeneralErrorRow + kNumIoScheduleGeneralErrors;
// Stops the build when a code is added to a group without its text, or a text without its code. It
// checks the total alone: a row put in the wrong group still compiles and shifts the texts after
// it.
static_assert(sizeof(m_errorTable) / sizeof(m_errorTable[0]) == kUnknownErrorRow + 1);

// Guards the general error list and its count, which are changed and read together.
OsMutex m_generalMutex = PTHREAD_MUTEX_INITIALIZER;
uint32_t m_generalErrors[kMaxIoScheduleGeneralErrors];
uint32_t m_generalErrorCount;

// The two network-ID flags of the element being validated.
struct HexFlags {
    // Set before the children are walked, because it picks the base in which the network ID is
    // read.
    bool format = false;  // its format says "hex"
    bool parsed = false;  // its network ID was read as hexadecimal
};

// The node type is tested first, so text and comment nodes cannot match by name. The name
// comparison is case-sensitive, unlike that of the word values.
bool IsNamed(const xmlNode* node, const char* name)
{
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// A copy of text lower-cased, cut to capacity.
void LowerCopy(char* out, size_t capacity, const char* text)
{
    OsStrlcpy(out, capacity, text);
    // tolower is undefined for negative values other than EOF, and a UTF-8 byte above 127 can be
    // negative as a char; hence the cast.
    for (char* p = out; *p != '\0'; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
}

// Compares without regard to case, so "DHCP" matches "dhcp". Text of 16 characters or more is
// refused before the copy, so a cut-off word is not compared.
template <size_t N>
bool IsWord(const char* text, const char* const (&words)[N])
{
    char lower[16];
    if (strlen(text) >= sizeof lower) return false;
    LowerCopy(lower, sizeof lower, text);
    for (const char* w : words) {
        if (strcmp(lower, w) == 0) return true;
    }
    return false;
}

bool IsHexKey(const char* text, size_t length)
{
    if (strlen(text) != length) return false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (IsHexDigitChar(*p) == 0) return false;
    }
    return true;
}

// Checks one value without storing it; the parsed numbers and the Latin-1 copy are dropped. The
// flags matter to NETWORK_ID alone, and the caller must have set the format flag by then.
bool FollowsRule(Rule rule, const char* text, HexFlags* flags)
{
    uint32_t value = 0;
    char latin1[33];
    switch (rule) {
    case Rule::TEXT32: return IoScheduleTagToLatin1(text, latin1) == 0;
    case Rule::ASSIGNMENT: return IsWord(text, kAssignmentWords);
    case Rule::IPV4: return IsValidIpv4Address(text) == 1;
    case Rule::PROFILE: return IsWord(text, kProfileWords);
    case Rule::PORT: return ParseUnsignedText(text, 10, 65535, &value) == 0;
    case Rule::U32: return ParseUnsignedText(text, 10, UINT32_MAX, &value) == 0;
    case Rule::BYTE: return ParseUnsignedText(text, 10, 255, &value) == 0;
    case Rule::GATEWAY_KEY:
    case Rule::DEVICE_KEY: return IsHexKey(text, 32);
    // The format decides the number: "1234" is 4660 under hex and 1234 under dec. Without a format
    // element the text is read as decimal here, and the pairing checks refuse the missing format
    // after the walk.
    case Rule::NETWORK_ID: {
        uint16_t id = 0;
        if (ParseIoScheduleNetworkId(text, flags->format ? "hex" : "dec", &id) != 0) return false;
        flags->parsed = flags->format;
        return true;
    }
    case Rule::FORMAT: return IsWord(text, kFormatWords);
    case Rule::ENABLE: return IsWord(text, kEnableWords);
    // The length has to be tested here, since IsValidMacText also accepts a shorter text such as
    // "00-1B".
    case Rule::MAC: return strlen(text) == 23 && IsValidMacText(text) == 1;
    }
    return false;
}

// 1 when the element's text follows the tag's rule; an empty element never does.
int ValidateTagValue(const TagRow& row, const xmlNode* element, HexFlags* flags, const char* kind)
{
    const XmlText text(element);
    if (text.c_str()[0] == '\0') return 0;
    if (FollowsRule(row.rule, text.c_str(), flags)) return 1;
    // Names the tag but not the value, which may be a join key.
    fnLog(2, "\n*** IO Schedule Validation Error *** Value for %s tag %s failed validation\n", kind, row.name);
    return 0;
}

// Returns the row number, which is also the tag number, or -1 for whitespace, comments and unknown
// elements. Callers skip -1, so an unknown tag inside a gateway or slave is ignored, whereas one
// directly under the root fails the document.
template <size_t N>
int FindTag(const xmlNode* node, const TagRow (&rows)[N])
{
    if (node->type != XML_ELEMENT_NODE) return -1;
    for (size_t i = 0; i < N; ++i) {
        if (IsNamed(node, rows[i].name)) return static_cast<int>(i);
    }
    return -1;
}

// The element's format child says "hex" (any case), wherever it stands in the element.
bool HasHexFormat(const xmlNode* element, const char* formatTag)
{
    for (const xmlNode* c = element->children; c != nullptr; c = c->next) {
        if (IsNamed(c, formatTag)) {
            const XmlText text(c);
            char lower[8];
            LowerCopy(lower, sizeof lower, text.c_str());
            // The first format child decides. A second one is refused later as a duplicate tag.
            return strcmp(lower, "hex") == 0;
        }
    }
    return false;
}

const xmlNode* FindChild(const xmlNode* element, const char* name)
{
    for (const xmlNode* c = element->children; c != nullptr; c = c->next) {
        if (IsNamed(c, name)) return c;
    }
    return nullptr;
}

// Works in two stages. A duplicate tag or a bad value ends the check at once; the rules between
// fields come after the walk, since they need to know which tags were present, and they all run,
// so one gateway can report several general errors. Returns 1 when valid, else 0.
int ValidateGatewayElement(const xmlNode* element, HexFlags* flags)
{
    *flags = {};
    // Has to come before the walk below: the network ID may stand ahead of its format in the
    // element, and its check needs the base.
    if (HasHexFormat(element, "Network_ID_Format")) {
        flags->format = true;
        DebugLog(kDebugSectionIoSchedule, "Gateway NETWORK ID FORMAT is HEX");
    }
    bool seen[kNumIoScheduleGatewayTags] = {};
    bool any = false;
    // Stays empty when no assignment is given, so neither the "dhcp" nor the "manual" rule below
    // applies.
    char assignment[8] = "";
    bool advertisingEnabled = false;
    for (const xmlNode* c = element->children; c != nullptr; c = c->next) {
        const int tag = FindTag(c, kGatewayTags);
        if (tag < 0) continue;
        if (seen[tag]) return 0;
        seen[tag] = any = true;
        if (ValidateTagValue(kGatewayTags[tag], c, flags, "Gateway") == 0) {
            DebugLog(kDebugSectionIoSchedule, "Gateway XML data invalid for item index = %d", tag);
            return 0;
        }
        const XmlText text(c);
        if (tag == IOS_GW_IP_ASSIGNMENT) LowerCopy(assignment, sizeof assignment, text.c_str());
        if (tag == IOS_GW_ADVERTISING) {
            // Eight bytes hold "disable", the longer of the two words, with its terminator.
            char lower[8];
            LowerCopy(lower, sizeof lower, text.c_str());
            advertisingEnabled = strcmp(lower, "enable") == 0;
        }
    }
    // A gateway element without a single known tag is invalid rather than an empty request.
    if (!any) return 0;
    const bool address = seen[IOS_GW_IP_ADDRESS] || seen[IOS_GW_SUBNET_MASK];
    int valid = 1;
    if (!seen[IOS_GW_IP_ASSIGNMENT] && address) {
        ReportGeneralError(IOS_ERR_ADDRESS_WITHOUT_MODE);
        valid = 0;
    }
    // With DHCP, an address or a mask is enough to refuse the element; both need not be there.
    if (strcmp(assignment, "dhcp") == 0 && address) {
        ReportGeneralError(IOS_ERR_DHCP_WITH_ADDRESS);
        valid = 0;
    }
    // Manual needs both parts: an IP_Address without a Subnet_Mask is refused, and so is the
    // reverse.
    if (strcmp(assignment, "manual") == 0 && !(seen[IOS_GW_IP_ADDRESS] && seen[IOS_GW_SUBNET_MASK])) valid = 0;
    if (advertisingEnabled && !seen[IOS_GW_ADVERTISING_TIME]) {
        ReportGeneralError(IOS_ERR_ADVERTISING_WITHOUT_TIME);
        valid = 0;
    }
    if (seen[IOS_GW_NETWORK_ID] && !seen[IOS_GW_NETWORK_ID_FORMAT]) {
        ReportGeneralError(IOS_ERR_ID_WITHOUT_FORMAT);
        valid = 0;
    }
    if (seen[IOS_GW_NETWORK_ID_FORMAT] && !seen[IOS_GW_NETWORK_ID]) {
        ReportGeneralError(IOS_ERR_FORMAT_WITHOUT_ID);
        valid = 0;
    }
    return valid;
}

// The device's MAC when the element names one in the database: by its
// current long tag when it has one, else by its MAC.
bool IdentifySlave(const xmlNode* element, char mac[kMacTextSize])
{
    mac[0] = '\0';
    if (const xmlNode* tag = FindChild(element, "Current_Long_Tag")) {
        const XmlText text(tag);
        // A long tag with text settles the matter: if it is not found, the MAC element is not
        // tried. Only a missing or empty tag leads on to the MAC.
        if (text.c_str()[0] != '\0') {
            char latin1[33];
            return IoScheduleTagToLatin1(text.c_str(), latin1) == 0 && ReadMacByLongTag(latin1, mac, kMacTextSize) == 0;
        }
    }
    const xmlNode* macNode = FindChild(element, "MAC_Address");
    if (macNode == nullptr) return false;
    const XmlText text(macNode);
    int fileIdx = -1;
    // The length test keeps the copy below from cutting the MAC. The file index is not used; the
    // lookup serves to show that the device is in the database.
    if (strlen(text.c_str()) >= kMacTextSize || GetFileIndexByMac(text.c_str(), &fileIdx) != 0) return false;
    OsStrlcpy(mac, kMacTextSize, text.c_str());
    return true;
}

// Takes the presence flags in device tag order. A failure is logged with the device's MAC and does
// not enter the general error list.
bool CheckDeviceNetworkIdPairing(const bool* seen, const char* mac)
{
    if (seen[IOS_DEV_NETWORK_ID] && !seen[IOS_DEV_NETWORK_ID_FORMAT]) {
        fnLog(2, "\n IO Schedule Error - Device %s Network ID provided without matching format (hex/dec)\n", mac);
        return false;
    }
    if (seen[IOS_DEV_NETWORK_ID_FORMAT] && !seen[IOS_DEV_NETWORK_ID]) {
        fnLog(2, "\n IO Schedule Error - Device %s Network ID format provided without matching Network ID value\n", mac);
        return false;
    }
    return true;
}

// Identifies the device, then checks its values. The position is the count of slaves accepted so
// far, and the slots of macs before it must already be filled, because the duplicate check reads
// them. Returns 1 when accepted, else 0.
int ValidateSlaveElement(const xmlNode* element, char (*macs)[kMacTextSize], int position, HexFlags* flags)
{
    *flags = {};
    // One slave beyond kIoScheduleMaxDevices fails the whole document instead of being dropped.
    if (position < 0 || position >= kIoScheduleMaxDevices) return 0;
    char mac[kMacTextSize];
    if (!IdentifySlave(element, mac)) {
        // Accepted unchecked: the application reports it as not found and applies nothing of it.
        macs[position][0] = '\0';
        return 1;
    }
    if (HasHexFormat(element, "Network_ID_Format_Slave")) {
        flags->format = true;
        DebugLog(kDebugSectionIoSchedule, "Device NETWORK ID FORMAT is HEX");
    }
    // The same device may not appear twice, even if one element names it by long tag and the other
    // by MAC, because both have been resolved to a MAC by now.
    for (int k = 0; k < position; ++k) {
        if (strcmp(macs[k], mac) == 0) return 0;
    }
    bool seen[kNumIoScheduleDeviceTags] = {};
    for (const xmlNode* c = element->children; c != nullptr; c = c->next) {
        const int tag = FindTag(c, kDeviceTags);
        if (tag < 0) continue;
        if (seen[tag]) return 0;
        seen[tag] = true;
        if (ValidateTagValue(kDeviceTags[tag], c, flags, "Device") == 0) {
            DebugLog(kDebugSectionIoSchedule, "Device XML data invalid for item index = %d", tag);
            return 0;
        }
    }
    if (!CheckDeviceNetworkIdPairing(seen, mac)) return 0;
    // Written only after the checks have passed. ParseIoScheduleDocument later reads the slot at
    // this same position.
    OsStrlcpy(macs[position], kMacTextSize, mac);
    return 1;
}

// Only blank text may stand between the root's elements.
bool IsBlankText(const xmlNode* node)
{
    // A comment node is not a text node, so it gives false here and ValidateIoScheduleDocument
    // refuses a document whose root holds one.
    if (node->type != XML_TEXT_NODE) return false;
    const XmlText text(node);
    for (const char* p = text.c_str(); *p != '\0'; ++p) {
        if (isspace(static_cast<unsigned char>(*p)) == 0) return false;
    }
    return true;
}

// These values are stored in lower case, so "Manual" becomes "manual" and later code can compare
// exactly. Tags, keys and addresses keep their spelling.
bool IsWordRule(Rule rule)
{
    return rule == Rule::ASSIGNMENT || rule == Rule::PROFILE || rule == Rule::FORMAT || rule == Rule::ENABLE;
}

// Copies without checking the rule; text longer than the field is cut to its capacity. The items
// must be the record type that belongs to the row's table.
int StoreValue(const TagRow& row, void* items, const char* text)
{
    char* field = nullptr;
    const size_t capacity = row.field(items, &field);
    if (IsWordRule(row.rule)) {
        LowerCopy(field, capacity, text);
    } else {
        OsStrlcpy(field, capacity, text);
    }
    return 0;
}

// Goes through the table rather than the document, so each of the N flags is written, 0 or 1,
// whatever the order of the elements. An empty element counts as absent. Returns the number of
// values stored; the flags array needs room for N entries.
template <size_t N>
int StoreElementValues(const xmlNode* element, const TagRow (&rows)[N], void* items, uint32_t* flags, bool trace)
{
    int stored = 0;
    for (size_t tag = 0; tag < N; ++tag) {
        flags[tag] = 0;
        const xmlNode* c = FindChild(element, rows[tag].name);
        if (c == nullptr) continue;
        const XmlText text(c);
        if (text.c_str()[0] == '\0') continue;
        StoreValue(rows[tag], items, text.c_str());
        flags[tag] = 1;
        ++stored;
        // Join keys are stored like other values but must not reach the debug log.
        const bool secret = rows[tag].rule == Rule::GATEWAY_KEY || rows[tag].rule == Rule::DEVICE_KEY;
        if (trace && !secret) DebugLog(kDebugSectionIoSchedule, "%s = %s", rows[tag].name, text.c_str());
    }
    return stored;
}

// Fills the record before it tests the pairs, so after -1 the items and flags may hold part of the
// data and should not be applied.
int ParseGatewayElement(const xmlNode* element, IoScheduleGatewayItems* items, uint32_t* flags)
{
    *items = {};
    if (StoreElementValues(element, kGatewayTags, items, flags, true) == 0) return -1;
    if (flags[IOS_GW_NETWORK_ID] != flags[IOS_GW_NETWORK_ID_FORMAT]) return -1;
    // Validation lets "disable" stand without a time; the parse refuses it.
    if (flags[IOS_GW_ADVERTISING] != flags[IOS_GW_ADVERTISING_TIME]) return -1;
    return 0;
}

int ParseDeviceElement(const xmlNode* element, const char* identifiedMac, IoScheduleDeviceItems* items,
                       uint32_t* flags)
{
    *items = {};
    if (StoreElementValues(element, kDeviceTags, items, flags, true) == 0) return -1;
    // Validation accepts an unidentified slave without looking at its values, so for such a slave
    // this is the first test that network ID and format come together.
    if (flags[IOS_DEV_NETWORK_ID] != flags[IOS_DEV_NETWORK_ID_FORMAT]) return -1;
    // Empty when validation did not find the device. The record then keeps the MAC text from the
    // document, if there was one, and is not marked as identified.
    if (identifiedMac[0] != '\0') {
        // The device as validation found it, so the values apply to the device they were checked for.
        OsStrlcpy(items->MAC, sizeof items->MAC, identifiedMac);
        flags[IOS_DEV_MAC] = 1;
        items->identified = 1;
    }
    return 0;
}

// Once the list is full, further codes are dropped and the earliest stay. The count therefore
// never passes the capacity and remains usable as a bound.
void AddCode(uint32_t code, uint32_t* codes, uint8_t* count, int capacity)
{
    if (*count >= capacity) return;
    codes[(*count)++] = code;
}

}  // namespace

int IsValidIpv4Address(const char* text)
{
    in_addr address{};
    return text != nullptr && inet_pton(AF_INET, text, &address) == 1 ? 1 : 0;
}

int IsHexDigitChar(char c) { return isxdigit(static_cast<unsigned char>(c)) != 0 ? 1 : 0; }

// Checks characters by position and not the length: positions 2, 5, 8 and so on must be '-' or
// ':', the others hexadecimal digits. Empty or partial text passes, so a caller that needs a full
// MAC must test the length as well.
int IsValidMacText(const char* text)
{
    if (text == nullptr) return 0;
    for (size_t i = 0; i < kMacTextSize && text[i] != '\0'; ++i) {
        const bool separator = i % 3 == 2;
        if (separator ? (text[i] != '-' && text[i] != ':') : IsHexDigitChar(text[i]) == 0) return 0;
    }
    return 1;
}

// Returns 0 with a terminated copy, or -1 with out untouched. The text must not be null.
int IoScheduleTagToLatin1(const char* text, char out[33])
{
    // Code points, not bytes: a Latin-1 tag of 32 characters may need 64 UTF-8 bytes.
    size_t characters = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. For "é", bytes C3 A9,
        // C3 is counted and A9 is not, giving one character.
        if ((static_cast<unsigned char>(*p) & 0xC0u) != 0x80u) ++characters;
    }
    if (characters > 32 || strlen(text) >= kIoScheduleTagTextSize) return -1;
    uint8_t bytes[32];
    const size_t n = XmlTextToLatin1(text, bytes, sizeof bytes);
    // The conversion is given 32 bytes of room, which leaves the last of the 33 bytes of out for
    // the terminator.
    memcpy(out, bytes, n);
    out[n] = '\0';
    return 0;
}

// Accepts 1 to 65535 in the base named by format, in upper or lower case. The id is written only
// on success, so a caller's earlier value survives a failure.
int ParseIoScheduleNetworkId(const char* text, const char* format, uint16_t* id)
{
    if (text == nullptr || format == nullptr || id == nullptr) return -1;
    char lower[8];
    LowerCopy(lower, sizeof lower, format);
    uint32_t value = 0;
    if (strcmp(lower, "dec") == 0) {
        if (ParseUnsignedText(text, 10, 65535, &value) != 0) return -1;
    } else if (strcmp(lower, "hex") == 0) {
        // Four digits are enough for 0xFFFF; the length test also refuses longer forms with
        // leading zeros, such as "00012".
        if (strlen(text) > 4 || ParseUnsignedText(text, 16, 0xFFFF, &value) != 0) return -1;
    } else {
        return -1;
    }
    // Zero is refused in both formats.
    if (value == 0) return -1;
    *id = static_cast<uint16_t>(value);
    return 0;
}

namespace {

// Takes over the document: one without a root element is freed here, so on null the caller has
// nothing left to free. Both kinds of failure are reported as a load error.
xmlDocPtr CheckedDocument(xmlDocPtr doc)
{
    if (doc == nullptr || xmlDocGetRootElement(doc) == nullptr) {
        if (doc != nullptr) xmlFreeDoc(doc);
        ReportGeneralError(IOS_ERR_LOAD);
        return nullptr;
    }
    return doc;
}

}  // namespace

// The caller owns the returned document and releases it with xmlFreeDoc, as ValidateIoScheduleFile
// does.
xmlDocPtr ReadIoScheduleDocument(const char* path)
{
    return CheckedDocument(XmlParseFile(path));
}

xmlDocPtr ReadIoScheduleMemory(const char* buffer, int length)
{
    return CheckedDocument(XmlParseMemory(buffer, length));
}

// Accepts a root that holds at most one Gateway and any order of Slave elements up to the device
// limit. The first failure ends the check with -1 and leaves both counts unwritten, though macs
// may already have entries. On success, the first deviceCount slots of macs match the slaves in
// document order.
int ValidateIoScheduleDocument(xmlDocPtr doc, int* gatewayFound, int* deviceCount, char (*macs)[kMacTextSize])
{
    const xmlNode* root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (root == nullptr || gatewayFound == nullptr || deviceCount == nullptr || macs == nullptr) return -1;
    int gateways = 0;
    int devices = 0;
    for (const xmlNode* c = root->children; c != nullptr; c = c->next) {
        if (IsBlankText(c)) continue;
        HexFlags flags;
        // A second Gateway fails this condition and the next one, and so ends in the final branch
        // as an error.
        if (IsNamed(c, "Gateway") && gateways == 0) {
            if (ValidateGatewayElement(c, &flags) == 0) return -1;
            if (flags.format != flags.parsed) {
                ReportGeneralError(IOS_ERR_GATEWAY_ID_MISMATCH);
                return -1;
            }
            gateways = 1;
        } else if (IsNamed(c, "Slave")) {
            if (ValidateSlaveElement(c, macs, devices, &flags) == 0) return -1;
            if (flags.format != flags.parsed) {
                ReportGeneralError(IOS_ERR_DEVICE_ID_MISMATCH);
                return -1;
            }
            // Unidentified slaves are counted too, which keeps the positions in macs in line with
            // the elements when the parse walks them again.
            ++devices;
        } else {
            return -1;
        }
    }
    DebugLog(kDebugSectionIoSchedule, "Gateway Found = %d, Devices Found = %d", gateways, devices);
    // A root with nothing in it, or only blank text, is not a valid schedule.
    if (gateways == 0 && devices == 0) return -1;
    *gatewayFound = gateways;
    *deviceCount = devices;
    return 0;
}

int ValidateIoScheduleFile(int* gatewayFound, int* deviceCount)
{
    xmlDocPtr doc = ReadIoScheduleDocument(kIoScheduleFile);
    if (doc == nullptr) return -1;
    // The MAC table is needed only for the duplicate check and is not handed out. What an earlier
    // call left in it does no harm, since a slot is written before it is read.
    static char macs[kIoScheduleMaxDevices][kMacTextSize];
    const int result = ValidateIoScheduleDocument(doc, gatewayFound, deviceCount, macs);
    xmlFreeDoc(doc);
    return result;
}

// The schedule must already carry gatewayFound and deviceCount from the validation of this
// document, and macs must be the table it filled. Slaves beyond deviceCount are passed over, as is
// the gateway when gatewayFound is not 1.
int ParseIoScheduleDocument(xmlDocPtr doc, const char (*macs)[kMacTextSize], IoSchedule* schedule)
{
    const xmlNode* root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (root == nullptr || macs == nullptr || schedule == nullptr) return -1;
    int result = 0;
    bool gatewayDone = false;
    int device = 0;
    for (const xmlNode* c = root->children; c != nullptr; c = c->next) {
        if (IsNamed(c, "Gateway") && schedule->gatewayFound == 1 && !gatewayDone) {
            gatewayDone = true;
            if (ParseGatewayElement(c, &schedule->gateway, schedule->gatewayFlags) != 0) {
                ReportGeneralError(IOS_ERR_GATEWAY_PARSE);
                // A gateway failure is remembered and the devices are still parsed, whereas a
                // device failure ends the parse at once.
                result = -1;
            }
        } else if (IsNamed(c, "Slave") && device < schedule->deviceCount) {
            if (ParseDeviceElement(c, macs[device], &schedule->devices[device], schedule->deviceFlags[device]) != 0) {
                ReportGeneralError(IOS_ERR_DEVICE_PARSE);
                return -1;
            }
            ++device;
        }
    }
    return result;
}

// Stores a single value given by tag number, lowering word values just as the parse does. It
// checks the tag range but not the value's rule and sets no flag, so both are left to the caller.
int StoreGatewayItemValue(IoScheduleGatewayItems* items, int tag, const char* text)
{
    if (items == nullptr || text == nullptr || tag < 0 || tag >= kNumIoScheduleGatewayTags) return -1;
    return StoreValue(kGatewayTags[tag], items, text);
}

int StoreDeviceItemValue(IoScheduleDeviceItems* items, int tag, const char* text)
{
    if (items == nullptr || text == nullptr || tag < 0 || tag >= kNumIoScheduleDeviceTags) return -1;
    return StoreValue(kDeviceTags[tag], items, text);
}

// Has to run before a length is used. Lengths are kept in 8 bits, so a text may have at most 255
// characters.
void InitIoScheduleErrorTextLengths()
{
    for (IoScheduleErrorText& row : m_errorTable) row.length = static_cast<uint8_t>(strlen(row.text));
}

// A code outside the group gives the "Unknown Error" row, so the result is never null. The two
// functions below do the same for their groups.
const IoScheduleErrorText* GetDeviceErrorText(uint32_t code)
{
    return &m_errorTable[code < kNumIoScheduleDeviceErrors ? code : kUnknownErrorRow];
}

const IoScheduleErrorText* GetGatewayErrorText(uint32_t code)
{
    return &m_errorTable[code < kNumIoScheduleGatewayErrors ? kFirstGatewayErrorRow + code : kUnknownErrorRow];
}

const IoScheduleErrorText* GetGeneralErrorText(uint32_t code)
{
    return &m_errorTable[code < kNumIoScheduleGeneralErrors ? kFirstGeneralErrorRow + code : kUnknownErrorRow];
}

void ReportGeneralError(uint32_t code)
{
    const char* text = GetGeneralErrorText(code)->text;
    DebugLog(kDebugSectionIoSchedule, "%s", text);
    // Logged before the lock is taken, so the mutex is held just for the append. When the list is
    // full, the error is still logged but its code is not kept.
    fnLog(2, "IO Schedule Error = %s\n", text);
    OsMutexGuard guard(m_generalMutex);
    if (m_generalErrorCount < kMaxIoScheduleGeneralErrors) m_generalErrors[m_generalErrorCount++] = code;
}

void ReportGatewayError(uint32_t code, IoScheduleGatewayItems* items)
{
    const char* text = GetGatewayErrorText(code)->text;
    // Without a record the error is only logged; ReportDeviceError, by contrast, does nothing at
    // all without one, since its log line needs the MAC.
    if (items != nullptr) AddCode(code, items->errorCodes, &items->errorCount, kMaxIoScheduleGatewayErrors);
    DebugLog(kDebugSectionIoGateway, "%s", text);
    fnLog(2, "IO Schedule Error = %s, Device = Gateway\n", text);
}

void ReportDeviceError(uint32_t code, IoScheduleDeviceItems* items)
{
    if (items == nullptr) return;
    const char* text = GetDeviceErrorText(code)->text;
    AddCode(code, items->errorCodes, &items->errorCount, kMaxIoScheduleDeviceErrors);
    DebugLog(kDebugSectionIoDevice, "%s", text);
    fnLog(2, "IO Schedule Error = %s, Device MAC = %s\n", text, items->MAC);
}

// Resets the count alone. Old codes stay in the array until new ones overwrite them.
void ClearGeneralErrorCodes()
{
    OsMutexGuard guard(m_generalMutex);
    m_generalErrorCount = 0;
}

// Copies the whole array, so out needs room for kMaxIoScheduleGeneralErrors codes whatever the
// count. Only the first entries, as many as the returned count, are current. Array and count are
// read under one lock and so belong together.
int GetGeneralErrorCodes(uint32_t* out)
{
    if (out == nullptr) return -1;
    OsMutexGuard guard(m_generalMutex);
    memcpy(out, m_generalErrors, sizeof m_generalErrors);
    return static_cast<int>(m_generalErrorCount);
}
