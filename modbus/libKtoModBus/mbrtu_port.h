// The serial port of the Modbus RTU layer: a termios device in raw mode,
// polled by one thread, with the RS-485 driver lines switched around every
// frame sent, and the millisecond timer that measures the T3.5 gap. The
// layer keeps no locks: one thread calls xMBPortSerialService and
// vMBPortTimersCheck in turn.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kMbSerialBufferSize = 256;

enum MbParity : uint32_t {
    MB_PAR_NONE = 0,
    MB_PAR_ODD = 1,
    MB_PAR_EVEN = 2,
};

// The serial layer's three callbacks: byte received (the RTU receive state
// machine), transmitter empty (the transmit state machine) and timer expired
// (the T3.5 handler). A null one is not called.
struct MbSerialCallbacks {
    int (*byteReceived)();
    int (*transmitterEmpty)();
    int (*timerExpired)();
};
void vMBPortSerialSetCallbacks(const MbSerialCallbacks& callbacks);

// "/dev/ttyS<port>" at baud (9600, 19200, 38400, 57600 or 115200), 7 or 8
// data bits, parity MbParity; both line directions off. 1, or 0 with nothing
// applied (a value outside the lists, or a failing step, reported on stderr).
int xMBPortSerialOpen(uint8_t port, uint32_t baud, uint8_t dataBits, uint32_t parity);
// The same on a device path of the caller's (a pseudo-terminal in tests).
int xMBPortSerialOpenDevice(const char* device, uint32_t baud, uint8_t dataBits, uint32_t parity);
// Restores the settings found at open, closes the port and the lines.
void vMBPortSerialClose();
int xMBPortSerialIsOpen();
// Receiver on discards pending input; never both on. While a frame is being
// written the change waits until the last byte has left the port.
void vMBPortSerialEnable(int rxOn, int txOn);
int xMBPortSerialSetReadTimeout(uint32_t ms);  // 1; at least 1 ms
// Waits for input (until the running gap would be complete, else 50 ms),
// then reads up to size bytes.
// 1 with *read (0 when nothing came), 0 when select or read failed.
int xMBPortSerialReadWithTimeout(uint8_t* buffer, uint16_t size, uint16_t* read);
int xMBPortSerialWriteAll(const uint8_t* buffer, uint16_t length);  // 1 when all went out
// One poll: every byte received goes to the byte-received callback; a frame
// to send is collected from the transmitter-empty callback, written whole
// and drained before the lines turn to receive. 1, or 0 on a port error.
int xMBPortSerialService();
// Hands n received bytes (at most 256) to the byte-received callback one by
// one while receiving is enabled, as the poll does after each read.
void vMBPortSerialDeliver(const uint8_t* bytes, uint16_t n);
int xMBPortSerialPutByte(uint8_t byte);   // 1; 0 when the buffer is full
int xMBPortSerialGetByte(uint8_t* byte);  // 1; 0 when nothing is left

// ---- Timer -------------------------------------------------------------------

// t35 in units of 50 us: time-out t35 / 20 ms, at least 1; also the read time-out. 1.
int xMBPortTimersSetup(uint16_t t35);
uint32_t xMBPortTimersTimeoutMs();
void vMBPortTimersEnable();  // (re)started now
void vMBPortTimersStop();
// Expired (more than the time-out since the start): stops, then the timer-expired callback.
void vMBPortTimersCheck();
// The clock the timer reads, in microseconds; none: the monotonic clock.
void vMBPortTimersSetClock(uint64_t (*nowUs)());
