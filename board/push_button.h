// The push-button thread "ButtonHandler" and the factory reset: a long press
// reported by the board supervisor erases the board's saved settings and asks
// the system's reset daemon to finish the reset.
#pragma once

#include <cstdint>

#include "board/supervisor/kvb_codec.h"

inline constexpr const char* kFactoryResetDir = "/overlay/";
inline constexpr const char* kFactoryResetMark = "kto-";
inline constexpr const char* kFactoryResetPipe = "//tmp//pipe_app_to_daemon";
inline constexpr char kFactoryResetRequest[] = "case=13";  // sent without its terminator
inline constexpr int32_t kFactoryResetPressMs = 10000;

enum class ButtonAction {
    FactoryReset,  // a new press held longer than 10 s
    Ignore,        // a status event that asks for nothing
    UnknownEvent,  // an event of another type
};
// What an event asks for. A reset moves lastEdgeCount to the event's count,
// so the same press is acted on once.
ButtonAction DecideButtonEvent(const KvbEvent& event, uint32_t* lastEdgeCount);

// The edge count the thread starts from: the supervisor's current one, so a
// restart of the service does not act again on the press that was already
// handled; 0 when the status cannot be read.
uint32_t SeedButtonEdgeCount();

// Removes every entry of "/overlay/" whose name contains "kto-" (files, links
// and empty directories).
void FactoryReset();
void FactoryResetIn(const char* dir);  // the same on another directory; dir ends with '/'

// Writes "case=13" to the reset daemon's pipe without creating it, following
// no link and without waiting for a reader. 0, -1 (not a pipe, no reader)
// or -2 (the write failed); the failure is printed.
int WriteFactoryResetRequest(const char* pipe);

// Starts "ButtonHandler", which lives as long as the process. 0 started.
int StartPushButtonHandler();
void* PushButtonHandler(void* unused);
