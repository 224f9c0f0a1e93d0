/*
 * Converts between bytes and hex text through the core helpers, checking length and characters
 * first, so nothing reaches out when the text is refused by these checks.
 */
#include "tools/nmsim/hex.h"

#include <vector>

#include "core/bytes.h"

namespace nmsim {

std::string ToHex(const uint8_t* bytes, size_t n)
{
    // The extra character holds the terminator, which the returned string leaves out.
    std::vector<char> text(2 * n + 1);
    if (fnHextoString(text.data(), bytes, text.size(), n) != 0) return std::string();
    return std::string(text.data(), 2 * n);
}

bool FromHex(const std::string& text, uint8_t* out, size_t capacity, size_t* n)
{
    *n = 0;
    if (text.size() % 2 != 0 || text.size() / 2 > capacity) return false;
    if (text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    if (!text.empty() && fnStringtoHex(out, text.c_str(), text.size() / 2) != 0) return false;
    *n = text.size() / 2;
    return true;
}

}  // namespace nmsim
