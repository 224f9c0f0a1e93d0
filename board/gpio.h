// The board's GPIO output lines: line 7 device live, line 8 the error output.
// On the board they are driven through libgpiod on "/dev/gpiochip0". Where
// that chip does not exist (a development machine, the test sandbox) a
// stand-in keeps each line's value in "/tmp/gpio/line<N>" as the text "0" or
// "1", which tests read back.
#pragma once

inline constexpr const char* kGpioChipPath = "/dev/gpiochip0";
inline constexpr const char* kGpioStandInDir = "/tmp/gpio";
inline constexpr unsigned kGpioLineDeviceLive = 7;
inline constexpr unsigned kGpioLineError = 8;

// Opens the chip, requests the line as an output (consumer "gpio") already at
// value, sets it and releases line and chip, all under one mutex, so calls
// from different threads never interleave and the line never blinks through
// another value. value 0 or 1. 0, or -1 with the failing step printed.
int GpioSetLine(unsigned line, int value);

// Device-live line: mode 0 drives it to 1 (a field device is live), mode 1 to
// 0; any other mode answers -1 and leaves the line alone.
int fnToggleDeviceGpio(int mode);
