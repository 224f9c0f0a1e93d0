/*
 * Turns a change of the reported status code into two outputs: the GPIO error line and the
 * DEVICESTATUS text of the current configuration file. A report takes the mutex, is dropped when
 * its code repeats, then drives the line and last takes the file lock to store the text found in
 * the table. Only the line decides the result; a text that could not be written does not show in
 * it.
 */
#include "config/device_status.h"

#include "board/gpio.h"
#include "core/log.h"
#include "core/os.h"
#include "config/gateway_config.h"

namespace {

// Static, so it exists before the link starts and after it has shut down:
// status reports come from main as well as from the link's threads.
OsMutex m_deviceStatusMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
uint8_t m_lastState = 3;
uint32_t m_lastCode = UINT32_MAX;

// The position is the code, so new texts go at the end; nullptr marks a code without a text.
constexpr const char* kDeviceStatusTexts[] = {
    "Normal",
    nullptr,
    "WirelessHART Network Manager Queue Full",
    "WirelessHART Network Parameters Setting Failed",
    nullptr,
    "Modbus Intialization Error",
    "WirelessHART Initialization Failed",
    "Error Creating Socket Connection With WBM",
    "Error Establishing Connection With Network Manager",
    "Error Retrieving AP Mote Data From Network Manager",
    "Network Manager Has Reset. System Recovery In Progress",
    "Network Manager Has Not Joined Network. System Restart May Be Required",
    "Gateway Configuration File is Missing or Corrupted",
    "One or More System Threads Failed to Start Correctly",
    "A Major System Component Failed to Initialize Correctly",
};
static_assert(sizeof kDeviceStatusTexts / sizeof kDeviceStatusTexts[0] == 15);

}  // namespace

const char* GetDeviceStatusText(uint32_t code)
{
    return code < sizeof kDeviceStatusTexts / sizeof kDeviceStatusTexts[0] ? kDeviceStatusTexts[code] : nullptr;
}

int UpdateDeviceStatus(uint8_t state, uint32_t code)
{
    OsMutexGuard guard(m_deviceStatusMutex);
    if (code == m_lastCode) return 0;
    m_lastState = state;
    m_lastCode = code;
    fnLog(1, "\n ERROR LED DETECTED! \n");
    fnLog(1, "\n STATE = %d, VALUE = %d\n", static_cast<int>(state), static_cast<int>(code));

    int result = -1;
    if (state == kDeviceStateError) {
        result = GpioSetLine(kGpioLineError, 1);
    } else if (state == kDeviceStateNoError) {
        result = GpioSetLine(kGpioLineError, 0);
    }

    SemaphoreFileLock lock(kConfigLockFile);
    const char* text = GetDeviceStatusText(code);
    // The file lock is already held here, hence the final 0.
    if (lock.locked() && text != nullptr) WriteConfigurationValue(kCurrentConfigFile, "DEVICESTATUS", text, 0);
    return result;
}
