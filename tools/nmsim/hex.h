// Hex text and big-endian helpers of the stand-in manager. Kept local until
// the core byte helpers exist; the names follow what they do, nothing more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace nmsim {

// Lower-case hex text of n bytes, two characters per byte.
std::string ToHex(const uint8_t* bytes, size_t n);

// Decodes hex text (either case) into out; false for an odd length, a
// non-hex character or more than capacity bytes. *n receives the byte count.
bool FromHex(const std::string& text, uint8_t* out, size_t capacity, size_t* n);

void PutU16(uint8_t* at, uint16_t value);
void PutU24(uint8_t* at, uint32_t value);
void PutU32(uint8_t* at, uint32_t value);
void PutFloat(uint8_t* at, float value);
uint16_t GetU16(const uint8_t* at);
uint32_t GetU32(const uint8_t* at);

}  // namespace nmsim
