/*
 * Turns raw bytes into hex text, packed ASCII and reversed byte order and back, and adds strict
 * number parsing, text trimming, record sorting and response code look-ups. The functions keep no
 * state and write only into buffers the caller supplies, apart from the two dump functions, which
 * format into a stack buffer and send it to standard output or the log. Hex conversions in both
 * directions go through the two single-digit helpers, so digit case and the treatment of bad
 * characters are decided there.
 */
#include "core/bytes.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.h"

// Copying runs forward, so overlapping buffers would overwrite source bytes before they are read;
// fnSwitchEndiannessOfData is the in-place variant.
void ReverseCopyBytes(void* destination, const void* source, size_t n)
{
    if (destination == nullptr || source == nullptr) return;
    auto* dst = static_cast<uint8_t*>(destination);
    const auto* src = static_cast<const uint8_t*>(source);
    for (size_t i = 0; i < n; ++i) dst[i] = src[n - 1 - i];
}

int fnSwitchEndiannessOfData(void* buffer, size_t length, int flag)
{
    // Tested before the arguments, so flag 0 succeeds even with a null buffer or an excessive
    // length.
    if (flag == 0) return 0;
    if (buffer == nullptr || length > kMaxSwitchEndiannessLength) return -1;
    auto* p = static_cast<uint8_t*>(buffer);
    // j is one past the upper byte, so length 0 needs no subtraction that would wrap. Length 3
    // swaps bytes 0 and 2, then stops at i = 1, j = 2 with the middle byte in place.
    for (size_t i = 0, j = length; i + 1 < j; ++i, --j) {
        uint8_t t = p[i];
        p[i] = p[j - 1];
        p[j - 1] = t;
    }
    return 0;
}

char fnHex2Char(uint8_t nibble)
{
    if (nibble < 10) return static_cast<char>('0' + nibble);
    if (nibble < 16) return static_cast<char>('a' + nibble - 10);
    return 0;
}

// A bad character gives the same 0 as the digit '0', so a caller that must reject bad input has to
// test the character first, as ParseUnsignedText does.
uint8_t fnChar2Hex(char c)
{
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    return 0;
}

int fnHextoString(char* out, const uint8_t* bytes, size_t outSize, size_t n)
{
    if (out == nullptr) return -1;
    // The first test keeps 2 * n + 1 from wrapping, which would let a huge n pass the size check.
    if (n > (SIZE_MAX - 1) / 2 || outSize < 2 * n + 1) return -1;
    if (n > 0 && bytes == nullptr) return -1;
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = fnHex2Char(static_cast<uint8_t>(bytes[i] >> 4));
        out[2 * i + 1] = fnHex2Char(static_cast<uint8_t>(bytes[i] & 0x0F));
    }
    out[2 * n] = '\0';
    return 0;
}

int fnStringtoHex(uint8_t* out, const char* text, size_t outSize)
{
    if (out == nullptr || text == nullptr) return -1;
    size_t length = strlen(text);
    // An odd last digit still needs a byte of its own.
    if (outSize < (length + 1) / 2) return -1;
    // The loop ORs nibbles in, so old contents would otherwise show through. "abc" gives AB C0.
    memset(out, 0, outSize);
    for (size_t i = 0; i < length; ++i) {
        uint8_t nibble = fnChar2Hex(text[i]);
        out[i / 2] |= static_cast<uint8_t>((i % 2 == 0) ? nibble << 4 : nibble);
    }
    return 0;
}

namespace {

// "%02x " for each of the first n bytes; text holds 3 n + 1 characters.
void FormatMsgData(char* text, const uint8_t* data, size_t n)
{
    // Leaves a valid empty string when data is null, so the dump functions need no check of their
    // own.
    text[0] = '\0';
    if (data == nullptr) return;
    for (size_t i = 0; i < n; ++i) {
        text[3 * i] = fnHex2Char(static_cast<uint8_t>(data[i] >> 4));
        text[3 * i + 1] = fnHex2Char(static_cast<uint8_t>(data[i] & 0x0F));
        text[3 * i + 2] = ' ';
    }
    text[3 * n] = '\0';
}

}  // namespace

void fnPrintMsgData(const uint8_t* data, size_t length)
{
    char text[kPrintMsgDataMaxBytes * 3 + 2];
    const size_t n = MinU64(length, kPrintMsgDataMaxBytes);
    FormatMsgData(text, data, n);
    // Mirrors what FormatMsgData wrote: the newline replaces its terminator, and null data prints
    // just an empty line. fwrite takes an explicit length, so no terminator is needed.
    const size_t end = data != nullptr ? 3 * n : 0;
    text[end] = '\n';
    std::fwrite(text, 1, end + 1, stdout);
    std::fflush(stdout);
}

void fnLogMsgData(int level, const char* format, const uint8_t* data, size_t length)
{
    if (format == nullptr) return;
    char text[kLogMsgDataMaxBytes * 3 + 1];
    FormatMsgData(text, data, MinU64(length, kLogMsgDataMaxBytes));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The caller's format is a literal with one "%s"; the hex text is an argument.
    fnLog(level, format, text);
#pragma GCC diagnostic pop
}

int fnConvertDashMacToColon(const char* source, char* destination)
{
    if (source == nullptr || destination == nullptr) return -1;
    size_t i = 0;
    for (; i < kMacTextSize - 1 && source[i] != '\0'; ++i) destination[i] = source[i] == '-' ? ':' : source[i];
    destination[i] = '\0';
    return 0;
}

int StringToLower(char* text, size_t n)
{
    if (text == nullptr || n == 0) return -1;
    // strnlen looks at no more than n characters, so the text needs no terminator within that
    // range.
    if (strnlen(text, n) < n) return -1;
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
    return 0;
}

size_t TrimCopy(char* destination, size_t size, const char* source)
{
    if (destination == nullptr || size == 0) return 0;
    destination[0] = '\0';
    if (source == nullptr) return 0;
    const char* begin = source;
    while (*begin != '\0' && isspace(static_cast<unsigned char>(*begin))) ++begin;
    const char* end = begin + strlen(begin);
    while (end > begin && isspace(static_cast<unsigned char>(end[-1]))) --end;
    size_t n = static_cast<size_t>(end - begin);
    // The cut comes after trimming, so a shortened result can end in a blank: "a b" with size 3
    // gives "a ".
    if (n > size - 1) n = size - 1;
    memcpy(destination, begin, n);
    destination[n] = '\0';
    // Callers have always been given 1 for an empty result.
    return n == 0 ? 1 : n;
}

int ParseUnsignedText(const char* text, int base, uint32_t max, uint32_t* out)
{
    if (text == nullptr || out == nullptr || text[0] == '\0' || (base != 10 && base != 16)) return -1;
    uint64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        const bool digit = base == 10 ? isdigit(c) != 0 : isxdigit(c) != 0;
        if (!digit) return -1;
        value = value * static_cast<uint64_t>(base) + fnChar2Hex(static_cast<char>(c));
        // Checking after every digit keeps value within 32 bits before the next multiplication, so
        // the 64-bit sum cannot overflow however long the text is. With max 255, "256" goes 2, 25,
        // 256 and is refused.
        if (value > max) return -1;
    }
    *out = static_cast<uint32_t>(value);
    return 0;
}

int PackAscii(const char* text, uint8_t* out, size_t outLength)
{
    if (text == nullptr || out == nullptr) return -1;
    size_t bit = 0;  // next free bit of out, counted from the top of out[0]
    const size_t totalBits = outLength * 8;
    for (size_t i = 0; text[i] != '\0' && bit < totalBits; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
        // The low six bits are the code: 'A' (0x41) becomes 1 and '1' (0x31) stays 0x31. "AB"
        // packs as 000001 000010, giving bytes 04 20.
        const unsigned v = c & 0x3Fu;
        for (int b = 5; b >= 0 && bit < totalBits; --b, ++bit) {
            const size_t byte = bit / 8;
            const unsigned shift = 7u - static_cast<unsigned>(bit % 8);
            // Each byte is cleared when its top bit is reached, so the caller need not zero out,
            // and bytes past the text keep their old contents.
            if (shift == 7) out[byte] = 0;
            if ((v >> b) & 1u) out[byte] = static_cast<uint8_t>(out[byte] | (1u << shift));
        }
    }
    return 0;
}

int UnpackAscii(const uint8_t* in, size_t inLength, char* out, size_t outLength)
{
    if (in == nullptr || out == nullptr) return -1;
    const size_t chars = MinU64(inLength * 8 / 6, outLength);
    for (size_t i = 0; i < chars; ++i) {
        unsigned v = 0;
        for (size_t bit = i * 6; bit < i * 6 + 6; ++bit) {
            v = (v << 1) | ((in[bit / 8] >> (7 - bit % 8)) & 1u);
        }
        // Undoes the masking in PackAscii: 1 becomes 0x41 'A', while 0x31 already is '1'.
        out[i] = static_cast<char>((v & 0x20u) == 0 ? v + 0x40 : v);
    }
    return 0;
}

int CompareRecordKeys(const void* a, const void* b)
{
    uint32_t ka = 0;
    uint32_t kb = 0;
    // memcpy reads the key without requiring the record to be aligned.
    memcpy(&ka, a, sizeof ka);
    memcpy(&kb, b, sizeof kb);
    // Compared rather than subtracted, because an unsigned difference wraps: 0 minus 0xFFFFFFFF is
    // 1, which would sort the smaller key last.
    return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

// qsort is not stable, so records with equal keys may end up in any order.
void SortRecordsByKey(void* records, size_t n)
{
    if (records == nullptr || n == 0) return;
    qsort(records, n, kSortRecordSize, CompareRecordKeys);
}

const char* GetResponseCodeName(int index)
{
    if (index < 0 || static_cast<size_t>(index) >= kResponseCodeTableRows) return "";
    // Names are string literals, so data() is zero-terminated and stays valid for the whole run.
    return ResponseCodeTable[static_cast<size_t>(index)].name.data();
}

uint8_t GetResponseCodeValue(int index)
{
    // No row has code 255, so the answer cannot be mistaken for a table entry.
    if (index < 0 || static_cast<size_t>(index) >= kResponseCodeTableRows) return 255;
    return ResponseCodeTable[static_cast<size_t>(index)].code;
}
