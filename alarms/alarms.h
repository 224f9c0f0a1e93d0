// The alarms and warnings log: a plain-text file the web interface shows the
// user. One row per field device follows the device database (client slot
// 1); once per Periodic cycle each operational device is checked for low
// battery (a warning) and for being disconnected (an alarm), and a line is
// appended only when a condition changes. Other modules append system alarms
// through LogAlarmMessage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/bytes.h"

inline constexpr const char* kAlarmsFile = "//var//www//SystemData//AlarmsAndWarnings.txt";
inline constexpr int kNumAlarmsRows = 249;
inline constexpr int kNumAlarmSlots = 2;
inline constexpr long kAlarmsFileLimit = 999999;  // bytes; a larger file is removed at the next pass
inline constexpr uint16_t kLowBatteryDays = 30;

enum AlarmKind : uint32_t {
    ALARM_KIND_LOW_BATTERY = 0,   // "WARNING:", slot 0
    ALARM_KIND_DISCONNECTED = 3,  // "ALARM:", slot 1
};

struct AlarmSlot {
    uint32_t kind;    // AlarmKind
    uint32_t active;  // 1 active, 0 inactive
};

struct AlarmsWarningsRow {
    char mac[kMacTextSize];  // empty: a free row; used rows lie together from row 0
    AlarmSlot slots[kNumAlarmSlots];
    uint32_t handshakeComplete;  // 1 once the device was seen operational
};

// Clears the table and joins the database's client slot 1. 0.
int InitAlarmsAndWarnings();
// Ends the log: later lines are dropped. The mutexes live as long as the
// process, so a late caller on another thread is safe.
void CloseAlarmsAndWarnings();
// One pass over the table, at the end of every Periodic cycle.
void CheckAlarmsAndWarnings();
int AddDeviceToWarningsAlarmsTable(const char* mac);       // 0 or -1
int DeleteDeviceFromWarningsAlarmsTable(const char* mac);  // 0 or -1

// A system alarm: the line in the file and the text in the program log.
void LogAlarmMessage(const char* text, int level);
// The file line alone, for callers that have logged the text themselves
// (the restart, the manager link).
void WriteSystemAlarmLine(const char* text);
// One device line of the kind, "STATE:  ACTIVE" or "STATE: INACTIVE".
void LogAlarmOrWarning(uint32_t kind, const char* mac, uint32_t active);

// The manager's mote state and the wall clock; tests replace them. A null
// entry is the real one (GetMoteState on client "AlarmsWarnings", time()).
struct AlarmsSources {
    int (*getMoteState)(const char* mac, uint8_t* state);  // 0 answered
    time_t (*now)();
};
void SetAlarmsSources(const AlarmsSources& sources);

int ReadWarningsAlarmsRow(int row, AlarmsWarningsRow* out);  // 0, or -1 outside 0..248
