/*
 * Packs and unpacks runs of 1 to 8 bits in a byte array, lowest bit first, and prints log lines.
 * Set and fetch share a 16-bit window whose upper half is loaded only when the run crosses a byte,
 * so a run ending in the array's last byte never reads past it.
 */
#include "modbus/libKtoModBus/mbutils.h"

#include <cstdarg>
#include <cstdio>

namespace {

constexpr const char* kLevelNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};

bool CrossesByte(uint16_t bitOffset, uint8_t n) { return bitOffset % 8 + n > 8; }

}  // namespace

void xMBUtilSetBits(uint8_t* bytes, uint16_t bitOffset, uint8_t n, uint8_t value)
{
    if (bytes == nullptr || n < 1 || n > 8) return;
    const uint16_t at = bitOffset / 8;
    const unsigned shift = bitOffset % 8;
    const bool crosses = CrossesByte(bitOffset, n);
    // Offset 6 with n 4 gives mask 0x3C0: the value's low two bits land in bits 6 and 7 of the
    // first byte, the others in bits 0 and 1 of the next.
    const uint16_t mask = static_cast<uint16_t>(((1u << n) - 1u) << shift);
    uint16_t window = bytes[at];
    if (crosses) window = static_cast<uint16_t>(window | bytes[at + 1] << 8);
    window = static_cast<uint16_t>((window & ~mask) | ((static_cast<uint16_t>(value) << shift) & mask));
    bytes[at] = static_cast<uint8_t>(window);
    if (crosses) bytes[at + 1] = static_cast<uint8_t>(window >> 8);
}

uint8_t xMBUtilFetchBits(const uint8_t* bytes, uint16_t bitOffset, uint8_t n)
{
    if (bytes == nullptr || n < 1 || n > 8) return 0;
    const uint16_t at = bitOffset / 8;
    uint16_t window = bytes[at];
    if (CrossesByte(bitOffset, n)) window = static_cast<uint16_t>(window | bytes[at + 1] << 8);
    return static_cast<uint8_t>((window >> (bitOffset % 8)) & ((1u << n) - 1u));
}

void vMBLogMessage(int level, const char* module, const char* format, ...)
{
    const char* name = level >= MB_LOG_DEBUG && level <= MB_LOG_ERROR ? kLevelNames[level] : "?";
    fprintf(stderr, "%s: %s: ", name, module != nullptr ? module : "");
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}
