// kvbctl: the board supervisor tool. Sets the front-panel LEDs, prints the
// supervisor's status block, listens to its status events and sends power
// requests, all through the supervisor client (board/supervisor) alone.
#pragma once

#include <cstdint>
#include <cstdio>

#include "board/supervisor/kvb_client.h"

// The option in args[1] run with the arguments behind it; 0 for an option
// that is none of "-leds", "-status", "-poll", "-power". The process exits
// with the result's low byte.
int DispatchCommand(int count, char** args);

int CmdLeds(int count, char** args);    // "-leds P1 P2", two hex bytes
int CmdStatus(int count, char** args);  // "-status [seconds]"
int CmdPoll(int count, char** args);    // "-poll [seconds]"
int CmdPower(int count, char** args);   // "-power [value]", 1..11, 4 by default

// One exchange expecting a 4-byte reply: its value, or -1 (printed).
int kvbNetlinkCommand(uint16_t command, uint16_t length, const uint8_t* data);
int netlinkCmdKvbPwrCntrl(int32_t value);
int KvbSetLeds(uint8_t led1, uint8_t led2);
int kvbNetlinkCmd2(const uint8_t (&data)[32]);
int kvbNetlinkCmd4(const uint8_t (&data)[128]);

// 2..240 from the first argument, else 30.
int ParseDurationSeconds(int count, char** args);
void PrintKvbStatus(FILE* out, const KvbStatusBlock& block);
// Reads one event and prints a status event's block; -1 for another type.
int HandleKvbEvent(KvbEventSocket* sock);
