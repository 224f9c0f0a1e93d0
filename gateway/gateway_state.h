// The gateway's configuration change counter and changed bit with their file,
// the command 18 data file, the real-time clock for HART command 89, the HART
// date check, the gateway's message and long tag as the configuration holds
// them, and the text form of a channel list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "hartcmd/gateway_record.h"  // kGatewayCmdDataSize, the record's command 13 answer

inline constexpr const char* kConfigChangeCounterFile = "//usr//tolqlog//CONFIG_CHANGE_COUNTER";
inline constexpr const char* kGatewayCmdDataFile = "//var//www//SystemData//GATEWAY_CMD_DATA";

// Bit of the gateway's DeviceStatus that says its configuration changed.
inline constexpr uint8_t kConfigChangedBit = 0x40;
// Bytes of the gateway's stored command 0 answer that hold the counter (big-endian).
inline constexpr size_t kCmd0ChangeCounterOffset = 14;

// "//usr//tolqlog//CONFIG_CHANGE_COUNTER": one record at offset 0, in the
// board's (little-endian) order, shared with the web interface.
struct ConfigChangeCounterRecord {
    uint32_t changedFlag;  // 1 after an increment, 0 after a reset
    uint16_t counter;
    uint16_t reserved;     // written as 0
};
inline constexpr size_t kConfigChangeCounterRecordSize = 8;
static_assert(sizeof(ConfigChangeCounterRecord) == kConfigChangeCounterRecordSize);
void EncodeConfigChangeCounterRecord(const ConfigChangeCounterRecord& record,
                                     uint8_t (&out)[kConfigChangeCounterRecordSize]);
ConfigChangeCounterRecord DecodeConfigChangeCounterRecord(const uint8_t (&in)[kConfigChangeCounterRecordSize]);

// "//var//www//SystemData//GATEWAY_CMD_DATA": command 18's data as received.
struct GatewayCmdDataRecord {
    uint8_t tag[6];          // packed ASCII, 8 characters
    uint8_t descriptor[12];  // packed ASCII, 16 characters
    uint8_t day;
    uint8_t month;
    uint8_t year;            // year - 1900
};
static_assert(sizeof(GatewayCmdDataRecord) == kGatewayCmdDataSize);
void EncodeGatewayCmdData(const GatewayCmdDataRecord& record, uint8_t (&out)[kGatewayCmdDataSize]);
GatewayCmdDataRecord DecodeGatewayCmdData(const uint8_t (&in)[kGatewayCmdDataSize]);

// ---- Change counter ----------------------------------------------------------
// One module mutex covers the whole read-modify-write of the counter, the
// changed bit and the file, so concurrent increments and resets never lose an
// update or leave an older record in the file. It is taken before the
// database mutex: never call these while holding the database.

// Sets the changed bit, counts up (wrapping at 65536) and writes {1, counter}.
void IncrementConfigChangeCounter();
// Clears the changed bit; writes {0, counter} only into an existing file.
void ResetConfigChangedFlag();
uint16_t GetConfigChangeCounter();  // bytes 14-15 of the gateway's command 0 answer
// The counter of the file's last whole record, its flag into *changedFlag;
// 0 with the flag untouched when the file is missing or holds no whole record.
uint16_t ReadConfigChangeCounterFile(uint32_t* changedFlag);

// ---- Command 18 data file ----------------------------------------------------

int WriteGatewayCmdData(const uint8_t (&data)[kGatewayCmdDataSize]);  // 0 written and synced, -1
int ReadGatewayCmdData(uint8_t (&data)[kGatewayCmdDataSize]);         // 0, -1 no whole record

// ---- Clock -------------------------------------------------------------------

using GatewayTimeSource = time_t (*)();
void SetGatewayTimeSource(GatewayTimeSource source);  // nullptr: the system's time()

// HART time of day: 1/32 ms since local midnight.
uint32_t HartTimeOfDay(int hour, int minute, int second);
// out[1..3] today's local date (day, month, year - 1900), out[4..7] the time
// of day, big-endian; out[0] is left alone. 0, or -1 without out.
int ReadGatewayClock(uint8_t* out);
// Command 89 data: [1..3] date, [4..7] time of day. Runs "date -s" with
// "YYYY-MM-DD HH:MM:SS" and then "hwclock -w", without a shell. -1 without
// data or for a date IsValidHartDate refuses (nothing run); else 0.
int SetGatewayClock(const uint8_t* data);
// The date of a HART date (day, month, year - 1900) at the given local time of
// day, through the same two commands. -1 for an invalid date (nothing run).
int SetGatewaySystemDate(const uint8_t* date, int hour, int minute, int second);

// ---- Checks and texts --------------------------------------------------------

int IsValidHartDate(const uint8_t* date);              // day, month, year - 1900: 1 / 0
int IsValidDayOfMonth(int day, int month, int year);   // 1 / 0

inline constexpr int kConfigStringLongTag = 0;
inline constexpr int kConfigStringMessage = 1;
inline constexpr size_t kConfigStringSize = 33;  // 32 characters and a NUL
// GENERALCONF LONGTAG (Latin-1, as HART carries it) or MESSAGE, read under the
// configuration-file lock; 32 bytes, NUL-padded, always terminated. 0 read,
// -1 for another selector, no out, or a failed read.
int ReadGeneralConfigString(int which, char (&out)[kConfigStringSize]);
// Latin-1 tag bytes (up to 32, cut at a NUL) as the configuration's UTF-8 text.
inline constexpr size_t kConfigTextSize = 2 * 32 + 1;
int LongTagToConfigText(const uint8_t* tag, char (&text)[kConfigTextSize]);  // 0 or -1

// Appends each of the numbers from 1 to 16 as "%d," or, the last of the count,
// "%d"; other numbers are skipped. text starts empty.
void FormatChannelList(const int* channels, int count, char* text, size_t capacity);
