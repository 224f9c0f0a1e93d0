// Byte, hex and text helpers shared by every codec (HART, HART-IP, Modbus,
// the manager link, the web link), and the HART response code table.
// Every big-endian field of a wire frame or file record is read and written
// through the GetXxBE/PutXxBE helpers below.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

// ---- Big-endian fields over byte buffers -----------------------------------

inline constexpr uint16_t GetU16BE(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline constexpr void PutU16BE(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
// HART carries 24-bit fields (device ids, manufacturer codes, counters).
inline constexpr uint32_t GetU24BE(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}
inline constexpr void PutU24BE(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
}
inline constexpr uint32_t GetU32BE(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline constexpr void PutU32BE(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline constexpr uint64_t GetU64BE(const uint8_t* p)
{
    return (static_cast<uint64_t>(GetU32BE(p)) << 32) | GetU32BE(p + 4);
}
inline constexpr void PutU64BE(uint8_t* p, uint64_t v)
{
    PutU32BE(p, static_cast<uint32_t>(v >> 32));
    PutU32BE(p + 4, static_cast<uint32_t>(v));
}
// Little-endian fields, for the few file records kept in the board's own
// (little-endian) order, written explicitly so the order never depends on the host.
inline constexpr uint16_t GetU16LE(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline constexpr void PutU16LE(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline constexpr uint32_t GetU32LE(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline constexpr void PutU32LE(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
// Host-order fields, for the records the board supervisor exchanges with
// the kernel (netlink headers and the supervisor's own records).
inline constexpr uint16_t GetU16Host(const uint8_t* p)
{
    return std::endian::native == std::endian::little ? GetU16LE(p) : GetU16BE(p);
}
inline constexpr void PutU16Host(uint8_t* p, uint16_t v)
{
    if (std::endian::native == std::endian::little) PutU16LE(p, v); else PutU16BE(p, v);
}
inline constexpr uint32_t GetU32Host(const uint8_t* p)
{
    return std::endian::native == std::endian::little ? GetU32LE(p) : GetU32BE(p);
}
inline constexpr void PutU32Host(uint8_t* p, uint32_t v)
{
    if (std::endian::native == std::endian::little) PutU32LE(p, v); else PutU32BE(p, v);
}
// IEEE 754 single precision, as HART sends process values.
inline constexpr float GetFloatBE(const uint8_t* p) { return std::bit_cast<float>(GetU32BE(p)); }
inline constexpr void PutFloatBE(uint8_t* p, float v) { PutU32BE(p, std::bit_cast<uint32_t>(v)); }
inline constexpr double GetDoubleBE(const uint8_t* p) { return std::bit_cast<double>(GetU64BE(p)); }
inline constexpr void PutDoubleBE(uint8_t* p, double v) { PutU64BE(p, std::bit_cast<uint64_t>(v)); }

// destination[i] = source[n - 1 - i]: a big-endian field into a host-order
// variable and back. The buffers must not overlap; null pointers do nothing.
void ReverseCopyBytes(void* destination, const void* source, size_t n);

inline constexpr size_t kMaxSwitchEndiannessLength = 64;
// With flag non-zero reverses the buffer in place; 0 done (also for flag 0),
// -1 refused (null buffer or length above 64, buffer unchanged).
int fnSwitchEndiannessOfData(void* buffer, size_t length, int flag);

// ---- Hexadecimal text ------------------------------------------------------

char fnHex2Char(uint8_t nibble);  // '0'..'9', 'a'..'f'; 0 above 15
uint8_t fnChar2Hex(char c);       // digit value of 0-9, a-f, A-F; 0 for anything else
// Two lower-case digits per byte and a terminator; -1 when out is null or
// outSize < 2n + 1 (out untouched).
int fnHextoString(char* out, const uint8_t* bytes, size_t outSize, size_t n);
// Hex text to bytes, first digit high nibble, an odd last digit gives a low
// nibble of 0, a non-hex character counts as 0. Clears outSize bytes first.
// -1 when out or text is null or outSize < (strlen(text) + 1) / 2.
int fnStringtoHex(uint8_t* out, const char* text, size_t outSize);
inline constexpr size_t kLogMsgDataMaxBytes = 100;
// Logs at most the first 100 bytes of data as "%02x " each through
// fnLog(level, format, text); format holds exactly one "%s".
void fnLogMsgData(int level, const char* format, const uint8_t* data, size_t length);
inline constexpr size_t kPrintMsgDataMaxBytes = 255;
// The same "%02x " text of at most 255 bytes as one line on standard output.
void fnPrintMsgData(const uint8_t* data, size_t length);

inline constexpr uint64_t MaxU64(uint64_t a, uint64_t b) { return a > b ? a : b; }
inline constexpr int64_t MaxI64(int64_t a, int64_t b) { return a > b ? a : b; }
inline constexpr uint64_t MinU64(uint64_t a, uint64_t b) { return a < b ? a : b; }
inline constexpr int64_t MinI64(int64_t a, int64_t b) { return a < b ? a : b; }

// ---- Text ------------------------------------------------------------------

// Capacity of a MAC text buffer: "00-17-0D-00-00-12-34-56" and room to spare.
inline constexpr size_t kMacTextSize = 25;
// Copies the MAC text (at most 24 characters, up to its terminator) into
// destination (kMacTextSize bytes), dashes turned into colons, always
// terminated. -1 when either pointer is null.
int fnConvertDashMacToColon(const char* source, char* destination);
// Lower-cases the first n characters; -1 when text is null, n is 0 or n
// exceeds strlen(text) (text unchanged).
int StringToLower(char* text, size_t n);
// Copies source without leading and trailing white space, at most size - 1
// characters, terminated. Answers the characters copied, but 1 for an empty
// result; 0 when size is 0 or a pointer is null (nothing copied).
size_t TrimCopy(char* destination, size_t size, const char* source);

// Strict unsigned number: the whole text is digits of base (10 or 16), with
// no sign, blank or "0x" prefix, and the value is at most max. 0 and the value
// in *out; -1 (out untouched) for anything else, also for an empty text.
int ParseUnsignedText(const char* text, int base, uint32_t max, uint32_t* out);

// HART packed ASCII: 6 bits a character, four characters in three bytes, the
// first character in the top bits. Lower case is packed as upper case (the
// code has no lower case). Stops when outLength bytes are complete or the text
// ends; only the bytes reached are written, a partial last byte with its free
// bits 0. -1 for null pointers.
int PackAscii(const char* text, uint8_t* out, size_t outLength);
// The reverse: each complete 6-bit value of the first inLength bytes gives one
// character (v + 0x40 when bit 5 of v is 0, else v), so 3 bytes give 4
// characters, and a trailing 1 or 2 bytes give 1 or 2. Stops after outLength
// characters; writes no terminator. -1 for null pointers.
int UnpackAscii(const uint8_t* in, size_t inLength, char* out, size_t outLength);

// ---- Flags and sorting -----------------------------------------------------

// With replace non-zero the word becomes mask, else mask is ORed in.
inline void SetBitFlags(uint16_t* word, uint16_t mask, int replace)
{
    if (word == nullptr) return;
    *word = replace != 0 ? mask : static_cast<uint16_t>(*word | mask);
}
inline constexpr int AllBitsSet(uint16_t word, uint16_t mask) { return (word & mask) == mask ? 1 : 0; }
inline constexpr int AnyBitSet(uint16_t word, uint16_t mask) { return (word & mask) != 0 ? 1 : 0; }

inline constexpr size_t kSortRecordSize = 96;
// -1, 0 or 1 by the first unsigned 32-bit word (host order) of two 96-byte records.
int CompareRecordKeys(const void* a, const void* b);
// Sorts n records of 96 bytes in place, ascending by their key.
void SortRecordsByKey(void* records, size_t n);

// ---- HART response codes ---------------------------------------------------

struct ResponseCodeRow {
    uint8_t code;
    std::string_view name;
};

inline constexpr size_t kResponseCodeTableRows = 116;

// Addressed by index, not by code: one code has several command-specific
// names, and the HART-IP replies rely on this order.
inline constexpr std::array<ResponseCodeRow, kResponseCodeTableRows> ResponseCodeTable{{
    {0, "NoCommandSpecificErrors"},
    {1, "Undefined"},
    {2, "InvalidSelection"},
    {3, "PassedParameterTooLarge"},
    {4, "PassedParameterTooSmall"},
    {5, "TooFewDataBytesReceived"},
    {6, "DeviceSpecificCommandError"},
    {7, "InWriteProtectMode"},
    {8, "UpdateFailure"},
    {8, "UpdateTimesAdjusted"},
    {8, "UpdatePeriodIncreased"},
    {8, "SetToNearestPossibleValue"},
    {8, "AllButRunningDelayedResponsesFlushed"},
    {9, "LowerRangeValueTooHigh"},
    {9, "AppliedProcessTooHigh"},
    {9, "InvalidBurstMessage"},
    {9, "ConfigurationChangeCounterMismatch"},
    {9, "InsufficientBandwidth"},
    {9, "NotInProperCurrentMode"},
    {10, "LowerRangeValueTooLow"},
    {10, "AppliedProcessTooLow"},
    {10, "InvalidLocalPanelLockCode"},
    {11, "UpperRangeValueTooHigh"},
    {11, "InMultiDropMode"},
    {11, "InvalidDeviceVariableCode"},
    {11, "InvalidDeviceVariableClassification"},
    {11, "TrimErrorExcessCorrectionAttempted"},
    {11, "CannotLockPanel"},
    {12, "UpperRangeValueTooLow"},
    {12, "InvalidUnitsCode"},
    {12, "InvalidSlotNumber"},
    {12, "InvalidModeSelection"},
    {13, "InvalidTransferFunctionCode"},
    {13, "UpperAndLowerRangeValuesOutOfLimits"},
    {13, "ComputationError"},
    {13, "CommandNumberNotSupported"},
    {14, "SpanTooSmall"},
    {14, "DynamicVariablesReturnedForDeviceVariables"},
    {14, "UpdateRateUncertain"},
    {14, "NewLowerRangeValuePushedUpperRangeValueOverTransducerLimit"},
    {15, "InvalidAnalogChannelCodeNumber"},
    {15, "AllSessionsInUse"},
    {16, "AccessRestricted"},
    {17, "InvalidDeviceVariableIndex"},
    {18, "InvalidUnitsCode"},
    {19, "DeviceVariableIndexNotAllowed"},
    {20, "InvalidExtendedCommandNumber"},
    {21, "InvalidIoCardNumber"},
    {22, "InvalidChannelNumber"},
    {23, "SubDeviceResponseToo"},
    {28, "InvalidRangeUnitsCode"},
    {30, "CommandResponseTruncated"},
    {32, "Busy"},
    {33, "DelayedResponseInitiated"},
    {34, "DelayedResponseRunning"},
    {35, "DelayedResponseDead"},
    {36, "DelayedResponseConflict"},
    {60, "PayloadTooLone"},
    {61, "NoBuffersAvailable"},
    {62, "NoAlarmEventBuffersAvailable"},
    {63, "PriorityTooLow"},
    {64, "CommandNotImplemented"},
    {65, "DeclinedOperatorOverridden"},
    {65, "ForceJoinDeclined"},
    {65, "InvalidNetworkId"},
    {65, "InvalidTimerType"},
    {65, "InvalidTimeToLive"},
    {65, "InvalidJoinPriority"},
    {65, "UnknownNickname"},
    {65, "InvalidNickname"},
    {65, "ServiceRequestDenied"},
    {65, "LinkNotFound"},
    {65, "NoMoreEntriesAvailable"},
    {65, "EntryNotFound"},
    {65, "IllegalFrequencyChannelBits"},
    {65, "UnknownUniqueId"},
    {65, "KeyChangeFailed"},
    {65, "SessionWithGivenPeerDeviceDoesNotExist"},
    {65, "InvalidSuspendTime"},
    {66, "InvalidNumberOfSlots"},
    {66, "SessionTypeInvalid"},
    {66, "InvalidExecutionTime"},
    {66, "UnknownNotificationFlag"},
    {66, "DeviceListConflict"},
    {66, "InvalidNeighborProperty"},
    {66, "InvalidServiceId"},
    {66, "InvalidGraphId"},
    {66, "InvalidResumeTime"},
    {66, "LinkAlreadyExists"},
    {66, "InvalidReasonCode"},
    {66, "UnknownServiceFlag"},
    {66, "InvalidTimerInterval"},
    {67, "InvalidGraphId"},
    {67, "UnknownSuperframeId"},
    {67, "InvalidSuperframeMode"},
    {67, "ReasonCodeRejectedServiceNotDeleted"},
    {67, "UnknownApplicationDomain"},
    {68, "UnknownNickname"},
    {68, "InvalidExecutionTime"},
    {68, "InvalidSlotNumber"},
    {69, "UnknownLinkOptions"},
    {70, "InvalidChannelOffset"},
    {71, "InvalidLinkType"},
    {9, "DeviceStatsNotAvailable"},
    {8, "NoFastPipeEnabled"},
    {9, "FastPipeAlreadyEnabled"},
    {8, "FastPipeStatusSameNoChange"},
    {8, "LastPathIndexUsed"},
    {14, "PathIndexTooLarge"},
    {8, "NetworkIdChangePending"},
    {65, "InvalidNetworkId"},
    {65, "NeighborIndexInvalid"},
    {8, "SetToNearestValue"},
    {9, "InvalidDateCode"},
    {3, "ParamTooLarge"},
    {65, "IllegalFreqChannelBits"},
}};

// Rows the HART-IP replies use by index.
inline constexpr int kRcIndexSuccess = 0;
inline constexpr int kRcIndexTooFewDataBytes = 5;
inline constexpr int kRcIndexSetToNearestPossibleValue = 11;
inline constexpr int kRcIndexAllSessionsInUse = 41;
inline constexpr int kRcIndexAccessRestricted = 42;
inline constexpr int kRcIndexDelayedResponseInitiated = 53;
inline constexpr int kRcIndexDelayedResponseRunning = 54;
inline constexpr int kRcIndexDelayedResponseDead = 55;
static_assert(ResponseCodeTable[kRcIndexTooFewDataBytes].code == 5);
static_assert(ResponseCodeTable[kRcIndexSetToNearestPossibleValue].code == 8);
static_assert(ResponseCodeTable[kRcIndexAllSessionsInUse].code == 15);
static_assert(ResponseCodeTable[kRcIndexAccessRestricted].code == 16);
static_assert(ResponseCodeTable[kRcIndexDelayedResponseInitiated].code == 33);
static_assert(ResponseCodeTable[kRcIndexDelayedResponseRunning].code == 34);
static_assert(ResponseCodeTable[kRcIndexDelayedResponseDead].code == 35);
static_assert(ResponseCodeTable[kResponseCodeTableRows - 1].name == "IllegalFreqChannelBits");

// Name of row index, "" outside 0..115.
const char* GetResponseCodeName(int index);
// Code byte of row index, 255 outside 0..115.
uint8_t GetResponseCodeValue(int index);
