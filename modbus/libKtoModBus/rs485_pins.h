// The RS-485 driver-enable lines of the serial Modbus line. On the board they
// are GPIO pins in memory-mapped registers (board/rs485_devmem.cpp, built
// only with HARTGW_BOARD_RS485); everywhere else a stand-in keeps the two
// line levels in memory, which tests read back. Physical memory is never
// mapped on a development machine.
#pragma once

#include <cstdint>

// One implementation of the four line operations.
struct Rs485Pins {
    int (*init)();  // 1, or -1 when the lines cannot be reached
    void (*transmitEnableSet)();
    void (*transmitEnableClear)();
    void (*receiveEnableSet)();
    void (*receiveEnableClear)();
    void (*close)();
};

// The lines of this build: the board's registers, or the stand-in.
const Rs485Pins* GetBuildRs485Pins();
// none: the build's own lines. Tests install recording lines here.
void vRS485SetPins(const Rs485Pins* pins);

int xRS485PinsInit();  // 1 / -1
int vRS485TransmitEnableSet();    // 1
int vRS485TransmitEnableClear();  // 1
int vRS485ReceiveEnableSet();     // 1
int vRS485ReceiveEnableClear();   // 1
int vRS485PinsClose();            // 1

// The stand-in's line levels: 1 driven, 0 off.
int xRS485StandInTransmitEnabled();
int xRS485StandInReceiveEnabled();
