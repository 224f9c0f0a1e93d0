// Hex text of the manager's wire: the core helpers, with the strict check a
// peer's input needs (the core conversion reads a stray character as 0).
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

}  // namespace nmsim
