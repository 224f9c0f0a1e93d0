// The device file the web interface shows the gateway's devices from: one
// 216-byte record per database index 1..249 (no header, index k at byte
// (k - 1) x 216), little-endian, padding zero. The service keeps an image of
// what it wrote, compares a freshly built record with it every pass and
// writes only the fields that changed, under the device-file semaphore that
// the web interface takes too. At start-up the file is read back into the
// database as disconnected devices.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr const char* kDeviceInfoFile = "//usr//tolqlog//DEVICEINFOFILE";
inline constexpr size_t kWbmRecordSize = 216;
inline constexpr int kWbmNumRecords = 249;  // database indices 1..249
inline constexpr int kWbmNumFields = 40;
// A pass lists at most 45 entries per record: 37 compared fields, the
// connection state, six cleared values and the time stamp.
inline constexpr size_t kWbmChangeListSize = 249 * 45;
inline constexpr uint32_t kWbmLockTimeoutMs = 3000;
// The web interface's reload command, run without a shell.
inline constexpr const char* kWbmRefreshProgram = "/var/www/cgi-bin/wbmMain.cgi.exec";
inline constexpr const char* kWbmRefreshArgument = "case=21";
inline constexpr const char* kWbmCorruptionAlarm = "ALARM: Discarding device binary file data due to corruption";

// Field numbers of the change list; the web interface relies on the layout.
enum WbmField : int {
    WBM_MAC_ADDRESS = 0,
    WBM_MAC_ADDRESS_COLON = 1,
    WBM_DEVICE_LONG_TAG = 2,
    WBM_TIME_STAMP = 3,
    WBM_CONNECTED_STATUS = 4,  // 0 connected, 1 disconnected, 2 handshaking
    WBM_SLAVE_ID = 5,
    WBM_BATTERY_LIFE = 6,
    WBM_NUMBER_OF_PARENTS = 7,
    WBM_DEVICE_LATENCY = 8,
    WBM_NUMBER_OF_JOINS = 9,
    WBM_ADAPTOR_FLAG = 10,
    WBM_SUB_DEVICE_FLAG = 11,
    WBM_DEVICE_ID = 12,
    WBM_IO_CARD_NUMBER = 13,
    WBM_CHANNEL_NUMBER = 14,
    WBM_NUMBER_OF_SUB_DEVICES = 15,
    WBM_PV = 16,
    WBM_SV = 17,
    WBM_TV = 18,
    WBM_QV = 19,
    WBM_SV_UNIT_CODE = 20,
    WBM_TV_UNIT_CODE = 21,
    WBM_QV_UNIT_CODE = 22,
    WBM_PV_UNIT_CODE = 23,
    WBM_BURST_MODE_CONTROL_CODE = 24,
    WBM_UPDATE_PERIOD = 25,
    WBM_POLLING_ADDRESS = 26,
    WBM_FLAG_FD_EVENT = 27,
    WBM_SUB_DEVICE_DR_DEAD_STATUS = 28,
    WBM_DISCONNECTED_FLAG = 29,
    WBM_EXPANDED_DEVICE_TYPE_CODE = 30,
    WBM_SUB_DEVICE_INDEX = 31,
    WBM_FILE_INDEX = 32,
    WBM_LOOP_CURRENT = 33,
    WBM_ROUTING_STATUS = 34,
    WBM_ALLOCATED_PK_PERIOD = 35,
    WBM_MOTE_LATENCY = 36,
    WBM_NUM_SUB_DEVICES_LAST_JOIN = 37,
    WBM_FAST_PIPE_ON = 38,
    WBM_BURST_COMMANDS = 39,
};

struct WbmFieldSpan {
    uint64_t offset;
    uint64_t size;
};

inline constexpr std::array<WbmFieldSpan, kWbmNumFields> WbmFieldTable{{
    {0, 25},   {25, 25},  {50, 33},  {83, 9},   {92, 1},   {93, 1},   {96, 4},   {100, 4},
    {104, 4},  {108, 4},  {112, 1},  {113, 1},  {116, 4},  {120, 1},  {121, 1},  {122, 2},
    {124, 4},  {128, 4},  {132, 4},  {136, 4},  {140, 1},  {141, 1},  {142, 1},  {143, 1},
    {144, 1},  {148, 4},  {152, 1},  {153, 1},  {154, 1},  {155, 1},  {156, 2},  {158, 2},
    {160, 1},  {164, 4},  {168, 4},  {176, 8},  {184, 4},  {188, 4},  {192, 4},  {196, 16},
}};
static_assert(WbmFieldTable[WBM_CONNECTED_STATUS].offset == 92);
static_assert(WbmFieldTable[WBM_BATTERY_LIFE].offset == 96, "bytes 94-95 are padding");
static_assert(WbmFieldTable[WBM_DEVICE_ID].offset == 116, "bytes 114-115 are padding");
static_assert(WbmFieldTable[WBM_UPDATE_PERIOD].offset == 148, "bytes 145-147 are padding");
static_assert(WbmFieldTable[WBM_LOOP_CURRENT].offset == 164, "bytes 161-163 are padding");
static_assert(WbmFieldTable[WBM_ALLOCATED_PK_PERIOD].offset == 176, "bytes 172-175 are padding");
static_assert(WbmFieldTable[WBM_BURST_COMMANDS].offset + WbmFieldTable[WBM_BURST_COMMANDS].size + 4 == kWbmRecordSize,
              "bytes 212-215 are padding");

// One record, decoded. Texts are always terminated here; the file's bytes
// may not be.
struct WbmDeviceRecord {
    char macAddress[25];
    char macAddressColon[25];
    char deviceLongTag[33];
    char timeStamp[9];
    uint8_t connectedStatus;
    uint8_t slaveId;
    float batteryLife;
    uint32_t numberOfParents;
    uint32_t deviceLatency;
    uint32_t numberOfJoins;
    uint8_t adaptorFlag;
    uint8_t subDeviceFlag;
    uint32_t deviceId;
    uint8_t ioCardNumber;
    uint8_t channelNumber;
    uint16_t numberOfSubDevices;
    float pv;
    float sv;
    float tv;
    float qv;
    uint8_t svUnitCode;
    uint8_t tvUnitCode;
    uint8_t qvUnitCode;
    uint8_t pvUnitCode;
    uint8_t burstModeControlCode;
    uint32_t updatePeriod;
    uint8_t pollingAddress;
    uint8_t flagFDEvent;
    uint8_t subDeviceDrDeadStatus;
    uint8_t disconnectedFlag;
    uint16_t expandedDeviceTypeCode;
    uint16_t subDeviceIndex;
    uint8_t fileIndex;
    float loopCurrent;
    uint32_t routingStatus;
    uint64_t allocatedPkPeriod;
    uint32_t moteLatency;
    uint32_t numSubDevicesLastJoin;
    uint32_t fastPipeOn;
    uint32_t burstCommands[4];
};

using WbmRecordBytes = std::array<uint8_t, kWbmRecordSize>;

// Field by field, little-endian, padding zero.
void EncodeWbmDeviceRecord(const WbmDeviceRecord& record, uint8_t out[kWbmRecordSize]);
// Texts are cut at their field and always terminated.
void DecodeWbmDeviceRecord(const uint8_t in[kWbmRecordSize], WbmDeviceRecord* out);

struct WbmFieldChange {
    int32_t fileIndex;  // -1 ends the list
    uint32_t offset;
    uint64_t size;
};

// ---- Lifecycle (manager-watchdog group) ----------------------------------------

// Image and change list, the file (created as 249 zero records when it cannot
// be opened), the semaphore, then the restore. 0, or -1 when the file was
// missing and could not be created.
int InitWbmBinaryDeviceFile();
int FreeWbmBinaryDeviceData();  // 0
// From now on every device is written disconnected and each pass runs the
// web interface's reload command.
void SetWbmShutdownFlag();

// ---- One pass (Periodic thread, recovery) ---------------------------------------

// Build, compare and write, under the module's mutex.
void UpdateWbmBinaryDeviceFile();
int UpdateBinaryDeviceData();     // lists the changes; 0
int WriteBinaryDeviceDataFile();  // 0, or -1 when the lock or a write failed (retried next pass)

// ---- Pieces --------------------------------------------------------------------

int ReadWBMBinaryFile();  // 0 every record read, -1 short or corrupt file or no lock
int RestoreWbmDeviceRecord(int fileIdx, const uint8_t record[kWbmRecordSize]);  // 0, -1 corrupt
int BuildWbmDeviceRecord(int fileIdx, WbmDeviceRecord* out);                    // 0
int IsWbmRecordMarkedDeleted(int fileIdx);
int FloatValuesDiffer(float a, float b);  // two NaNs are equal

// For tests: the changes of the last pass (up to the end marker).
size_t CopyWbmChangeList(WbmFieldChange* out, size_t capacity);
// Where the refresh command and the alarm line go; tests replace them.
struct WbmDeviceFileLinks {
    int (*runRefresh)();                  // nullptr: the real command
    void (*logAlarm)(const char* text);   // nullptr: the program log at level 2
};
void SetWbmDeviceFileLinks(const WbmDeviceFileLinks& links);
