// Device status indication: the error output (GPIO line 8, the error LED) and
// the HOMEINFO/DEVICESTATUS text of the configuration file, which the web
// interface shows. Reported by main, the WirelessHART link and the socket
// command server.
#pragma once

#include <cstdint>

inline constexpr uint8_t kDeviceStateError = 0;    // error output on
inline constexpr uint8_t kDeviceStateNoError = 1;  // error output off; (1, 0) is "Normal"

// Acts only when code differs from the last one reported (the first call
// always acts): drives the error output from state and writes the code's text
// under the configuration-file lock. The new code counts as shown even when an
// output failed. 0, or -1 when the error output could not be driven (also for
// a state other than 0 and 1).
int UpdateDeviceStatus(uint8_t state, uint32_t code);

// The DEVICESTATUS text of code, or none for codes without one (1, 4, above 14).
const char* GetDeviceStatusText(uint32_t code);
