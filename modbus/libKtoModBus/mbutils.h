// The library's bit utilities and its log function.
#pragma once

#include <cstdint>

// Sets n (1..8) bits at bitOffset of bytes to value. The byte after the
// addressed one is touched only when the bits run into it.
void xMBUtilSetBits(uint8_t* bytes, uint16_t bitOffset, uint8_t n, uint8_t value);
// The n (1..8) bits at bitOffset of bytes; the same rule for the next byte.
uint8_t xMBUtilFetchBits(const uint8_t* bytes, uint16_t bitOffset, uint8_t n);

enum MbLogLevel : int {
    MB_LOG_DEBUG = 0,
    MB_LOG_INFO = 1,
    MB_LOG_WARN = 2,
    MB_LOG_ERROR = 3,
};
// "LEVEL: module: " and the formatted message, to standard error.
void vMBLogMessage(int level, const char* module, const char* format, ...) __attribute__((format(printf, 3, 4)));
