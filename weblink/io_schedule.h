// IO schedule: the web interface's "//var//www//XML//IOSchedule.xml" read once,
// validated and parsed into fixed records, applied to the gateway and its
// devices, and written back by the export. The error table's texts reach the
// "IOSchedule" socket reply.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>

#include "core/bytes.h"

inline constexpr const char* kIoScheduleFile = "//var//www//XML//IOSchedule.xml";
inline constexpr int kIoScheduleMaxDevices = 249;
inline constexpr int kNumIoScheduleGatewayTags = 11;
inline constexpr int kNumIoScheduleDeviceTags = 8;
inline constexpr int kMaxIoScheduleGeneralErrors = 10;
inline constexpr int kMaxIoScheduleGatewayErrors = 12;
inline constexpr int kMaxIoScheduleDeviceErrors = 16;
// A HART long tag is 32 Latin-1 characters; in the UTF-8 file one may take two bytes.
inline constexpr size_t kIoScheduleTagTextSize = 2 * 32 + 1;
inline constexpr size_t kIoScheduleKeyTextSize = 33;

enum IoScheduleGatewayTag : int {
    IOS_GW_LONG_TAG = 0,
    IOS_GW_IP_ASSIGNMENT = 1,
    IOS_GW_IP_ADDRESS = 2,
    IOS_GW_SUBNET_MASK = 3,
    IOS_GW_PROFILE = 4,
    IOS_GW_MODBUS_TCP = 5,
    IOS_GW_JOIN_KEY = 6,
    IOS_GW_NETWORK_ID = 7,
    IOS_GW_NETWORK_ID_FORMAT = 8,
    IOS_GW_ADVERTISING = 9,
    IOS_GW_ADVERTISING_TIME = 10,
};

enum IoScheduleDeviceTag : int {
    IOS_DEV_MAC = 0,
    IOS_DEV_CURRENT_LONG_TAG = 1,
    IOS_DEV_NEW_LONG_TAG = 2,
    IOS_DEV_BURST_PERIOD = 3,
    IOS_DEV_ROUTING = 4,
    IOS_DEV_JOIN_KEY = 5,
    IOS_DEV_NETWORK_ID = 6,
    IOS_DEV_NETWORK_ID_FORMAT = 7,
};

enum IoScheduleDeviceError : uint32_t {
    IOS_DEV_ERR_NOT_FOUND = 0,
    IOS_DEV_ERR_NOT_OPERATIONAL = 1,
    IOS_DEV_ERR_LONG_TAG_FAILED = 2,
    IOS_DEV_ERR_LONG_TAG_TIMEOUT = 3,
    IOS_DEV_ERR_BURST_FAILED = 4,
    IOS_DEV_ERR_BURST_TIMEOUT = 5,
    IOS_DEV_ERR_ROUTING_FAILED = 6,
    IOS_DEV_ERR_JOIN_KEY_FAILED = 7,
    IOS_DEV_ERR_JOIN_KEY_TIMEOUT = 8,
    IOS_DEV_ERR_NETWORK_ID_FAILED = 9,
    IOS_DEV_ERR_NETWORK_ID_TIMEOUT = 10,
    IOS_DEV_ERR_TIMEOUT = 11,
    IOS_DEV_ERR_RESET_FAILED = 12,
    IOS_DEV_ERR_FAILURE = 13,
    IOS_DEV_ERR_NO_BURST_MESSAGE = 14,
    IOS_DEV_ERR_LONG_TAG_RESPONSE = 15,
    kNumIoScheduleDeviceErrors = 16,
};

enum IoScheduleGatewayError : uint32_t {
    IOS_GW_ERR_NO_MAC = 0,
    IOS_GW_ERR_NETWORK_ID = 1,
    IOS_GW_ERR_JOIN_KEY = 2,
    IOS_GW_ERR_IP_ADDRESS = 3,
    IOS_GW_ERR_ADVERTISING = 4,
    IOS_GW_ERR_PROFILE = 5,
    IOS_GW_ERR_MODBUS_PORT = 6,
    IOS_GW_ERR_LONG_TAG = 7,
    IOS_GW_ERR_TIMEOUT = 8,
    IOS_GW_ERR_ACL = 9,
    IOS_GW_ERR_FAILURE = 10,
    IOS_GW_ERR_RESET_NETWORK = 11,
    kNumIoScheduleGatewayErrors = 12,
};

enum IoScheduleGeneralError : uint32_t {
    IOS_ERR_GATEWAY_PARSE = 0,
    IOS_ERR_DEVICE_PARSE = 1,
    IOS_ERR_GATEWAY_ID_MISMATCH = 2,
    IOS_ERR_DEVICE_ID_MISMATCH = 3,
    IOS_ERR_LOAD = 4,
    IOS_ERR_DHCP_WITH_ADDRESS = 5,
    IOS_ERR_ADDRESS_WITHOUT_MODE = 6,
    IOS_ERR_ADVERTISING_WITHOUT_TIME = 7,
    IOS_ERR_ID_WITHOUT_FORMAT = 8,
    IOS_ERR_FORMAT_WITHOUT_ID = 9,
    kNumIoScheduleGeneralErrors = 10,
};

struct IoScheduleErrorText {
    const char* text;
    uint8_t length;
};

// The parsed "Gateway" element. Word values are stored lower-cased.
struct IoScheduleGatewayItems {
    char LongTag[kIoScheduleTagTextSize];
    char Network_ID[6];
    char Network_ID_Format[4];
    char Join_Key[kIoScheduleKeyTextSize];
    char IP_Address[16];
    char IP_Address_Assignment[7];
    char Subnet_Mask[16];
    char Active_Advertising[8];
    char Advertising_Time[4];
    char Gateway_Profile[8];
    char Modbus_TCP[6];
    uint8_t errorCount;
    uint32_t errorCodes[kMaxIoScheduleGatewayErrors];
};

// One parsed "Slave" element. identified is 1 when validation found the
// device in the database; MAC then holds the database's MAC text.
struct IoScheduleDeviceItems {
    char MAC[kMacTextSize];
    char Current_Long_Tag[kIoScheduleTagTextSize];
    char New_Long_Tag[kIoScheduleTagTextSize];
    char Network_ID_Slave[6];
    char Network_ID_Format_Slave[4];
    char Join_Key_Slave[kIoScheduleKeyTextSize];
    char Burst_Period[11];
    char Routing_Device[8];
    uint32_t identified;
    uint8_t errorCount;
    uint32_t errorCodes[kMaxIoScheduleDeviceErrors];
};

using IoScheduleGatewayFlags = uint32_t[kNumIoScheduleGatewayTags];
using IoScheduleDeviceFlags = uint32_t[kNumIoScheduleDeviceTags];

// A whole schedule as validation and parsing leave it.
struct IoSchedule {
    int gatewayFound;
    int deviceCount;
    IoScheduleGatewayItems gateway;
    IoScheduleGatewayFlags gatewayFlags;
    IoScheduleDeviceItems devices[kIoScheduleMaxDevices];
    IoScheduleDeviceFlags deviceFlags[kIoScheduleMaxDevices];
};

struct IoScheduleResultRow {
    char MAC[kMacTextSize];
    uint8_t errorCount;
    uint32_t errorCodes[kMaxIoScheduleDeviceErrors];
};

// The outcome of the last upload, for the socket reply.
struct IoScheduleResults {
    IoScheduleResultRow devices[kIoScheduleMaxDevices];  // failed devices, in the order they failed
    uint32_t numFailedDevices;
    uint32_t gatewayErrorCount;
    uint32_t gatewayErrorCodes[kMaxIoScheduleGatewayErrors];
};

// ---- Reading, validation and parsing -----------------------------------------

// Reads the file without network access, entity substitution or DTD loading,
// blank text dropped. Free with xmlFreeDoc; nullptr (and general error 4) when
// it cannot be read or parsed.
xmlDocPtr ReadIoScheduleDocument(const char* path);
// The same read of a schedule held in memory.
xmlDocPtr ReadIoScheduleMemory(const char* buffer, int length);
// The whole validation of one document: 0 when it is valid and holds a
// "Gateway" or at least one "Slave" (gatewayFound and deviceCount set), else -1.
// The MACs of identified devices go into macs (kIoScheduleMaxDevices rows).
int ValidateIoScheduleDocument(xmlDocPtr doc, int* gatewayFound, int* deviceCount,
                               char (*macs)[kMacTextSize]);
// Validation of the file on disk; the same answers.
int ValidateIoScheduleFile(int* gatewayFound, int* deviceCount);
// Parses a validated document into schedule (gatewayFound and deviceCount as
// validation gave them, macs its identified MACs). 0 or -1 (general error 0 or 1).
int ParseIoScheduleDocument(xmlDocPtr doc, const char (*macs)[kMacTextSize], IoSchedule* schedule);

int IsValidIpv4Address(const char* text);  // 1 dotted IPv4 (inet_pton), else 0
int IsValidMacText(const char* text);      // 1 "xx-xx-..." with '-' or ':' every third character
int IsHexDigitChar(char c);
// text as Latin-1 long tag bytes, up to 32, terminated; 0, or -1 when longer.
int IoScheduleTagToLatin1(const char* text, char out[33]);
// Network ID text and format ("hex" or "dec") as the 16-bit ID: decimal
// 1..65535, or 1 to 4 hex digits, not 0. 0 or -1.
int ParseIoScheduleNetworkId(const char* text, const char* format, uint16_t* id);

int StoreGatewayItemValue(IoScheduleGatewayItems* items, int tag, const char* text);  // 0, -1 unknown tag
int StoreDeviceItemValue(IoScheduleDeviceItems* items, int tag, const char* text);

// ---- Errors --------------------------------------------------------------------

void InitIoScheduleErrorTextLengths();
const IoScheduleErrorText* GetDeviceErrorText(uint32_t code);   // "Unknown Error" outside 0..15
const IoScheduleErrorText* GetGatewayErrorText(uint32_t code);  // outside 0..11
const IoScheduleErrorText* GetGeneralErrorText(uint32_t code);  // outside 0..9
void ReportGeneralError(uint32_t code);
void ReportGatewayError(uint32_t code, IoScheduleGatewayItems* items);
void ReportDeviceError(uint32_t code, IoScheduleDeviceItems* items);
void ClearGeneralErrorCodes();
// Copies the general error list (kMaxIoScheduleGeneralErrors rows); the count.
int GetGeneralErrorCodes(uint32_t* out);

// ---- Application ---------------------------------------------------------------

// Time of the application, so tests run its limits in milliseconds: the
// monotonic clock in ms and a sleep. nullptr restores the real ones.
using IoScheduleClockFunc = uint64_t (*)();
using IoScheduleSleepFunc = void (*)(uint32_t ms);
void SetIoScheduleTime(IoScheduleClockFunc clock, IoScheduleSleepFunc sleep);

// The whole upload: read once, validate, parse, apply; HOMEINFO "DEVICESTATUS"
// := "Normal" at the end whatever happened. 0, or -1 when anything failed.
int ProcessNewIoScheduleFile(void* context);
int ProcessIoScheduleData(IoSchedule* schedule);
int ProcessGatewayIoScheduleItems(IoScheduleGatewayItems* items, const uint32_t* flags);
int ProcessDeviceIoScheduleItems(IoScheduleDeviceItems* items, const uint32_t* flags);
// Results and the gateway-failure flag of the last upload; -1 for a missing argument.
int GetIoScheduleResults(IoScheduleResults* out, uint32_t* gatewayFailed);
// The last upload's failures with their texts, as the "IOSchedule" reply
// lists them; valid until the next call. 0, or -1 for a missing argument.
struct IoScheduleFailureList;
int GetIoScheduleFailureList(IoScheduleFailureList* out);
// Runs the LAN address change recorded by the last upload; called after the
// reply has been sent. 0 when nothing was pending or the change was made.
int ApplyPendingGatewayIpChange();

// ---- Export ----------------------------------------------------------------------

// Writes the gateway's settings and its connected devices into the schedule
// file, readable by its owner only (it holds the join key). 0 or -1.
int CreateIoScheduleFile();
