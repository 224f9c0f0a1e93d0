// Program log (log4c rolling file "/usr/tolqlog/logtolq.0") and the 49
// switchable debug sections.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kNumDebugSections = 49;
inline constexpr int kDebugSectionLogFile = 21;  // routes debug lines into the program log

int fnInitLogger();   // 0 on success (log4c's init result)
void fnCloseLogger(); // later fnLog calls write nothing
// level 0 debug (never written), 1 information (ALERT), 2 error, 3 critical.
void fnLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
size_t GetLogTimestamp(char* out, size_t size);  // "%m.%d.%Y %T", out >= 20 bytes

void DebugLog(int section, const char* format, ...) __attribute__((format(printf, 2, 3)));
void InitDebugSections();                         // all sections off
int SetDebugSection(int section, int action);     // action 0 on, 1 off; 1 done, 0 not done
int GetDebugSectionFlag(int section);             // 0/1, or -1 outside 0..48
const char* GetDebugSectionTitle(int section);    // nullptr for 21 and outside 0..48
void PrintDebugMessage(int section, const char* title, const char* text);
