/*
 * Turns the mode into eight LED bytes, prefilled with 0xFF so those left unset change nothing, and
 * sends them in one supervisor exchange whose result is dropped.
 */
#include "board/status_led.h"

#include <cstring>

#include "board/supervisor/kvb_client.h"

namespace {

constexpr uint8_t kLedSolidGreen = 0x02;
constexpr uint8_t kLedOff = 0x00;

}  // namespace

int fnToggleStatusLED(int mode)
{
    uint8_t leds[kKvbLedDataSize];
    std::memset(leds, kKvbLedUnchanged, sizeof leds);
    if (mode == 0) {
        leds[0] = kLedSolidGreen;
        leds[1] = kLedOff;
    } else if (mode == 1) {
        leds[0] = kLedOff;
        leds[1] = kLedOff;
    }
    KvbExchangeU32("fnToggleStatusLED", KVB_CMD_LEDS, sizeof leds, leds);
    return 0;
}
