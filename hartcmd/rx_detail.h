// Private to hartcmd/: what the response parsers, the sub-device parsers and
// the gateway's record share. Nothing outside hartcmd/ includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "devicedb/devicedb.h"

namespace hartcmd_detail {

// Field numbers of DeviceDefinitionRecord, as the database writes them.
enum DefinitionField : int {
    DEF_PROCESSING_STATE = 0,
    DEF_HANDSHAKING_STEP = 1,
    DEF_BURSTING_STATE = 2,
    DEF_BURST_MESSAGE = 3,
    DEF_CMD3_BURST_MESSAGE = 4,
    DEF_CMD3_UPDATE_PERIOD = 5,
    DEF_CMD3_MAX_UPDATE_PERIOD = 6,
    DEF_CMD3_BURSTING = 7,
    DEF_DEVICE_ID = 9,
    DEF_EXPANDED_DEVICE_TYPE = 10,
    DEF_LONG_TAG = 13,
    DEF_IO_CARD = 15,
    DEF_CHANNEL = 16,
    DEF_NUM_SUB_DEVICES = 20,
    DEF_SUB_DEVICE_INDEX = 21,
    DEF_ADDRESS = 22,
    DEF_POLLING_ADDRESS = 23,
    DEF_NUM_SUB_DEVICES_LAST_JOIN = 27,
    DEF_HAS_SUB_DEVICES = 28,
    DEF_NO_BATTERY_LIFE_POLL = 31,
};

// Field numbers of DeviceStatusRecord.
enum StatusField : int {
    STATUS_BATTERY_LIFE = 0,
    STATUS_DEVICE_STATUS = 4,
};

// The answer with every byte past its data cleared, so that no parser takes
// what a buffer held before for data.
inline HartMessage ReceivedPart(const HartMessage& message)
{
    HartMessage copy = message;
    std::memset(copy.uHartResponseData + copy.ByteCount, 0, sizeof copy.uHartResponseData - copy.ByteCount);
    return copy;
}

inline bool HasDataOfLength(const HartMessage& message, int hasData, size_t minimum)
{
    return hasData != 0 && message.ByteCount >= minimum && message.ByteCount > 0;
}

inline bool IsAllZero(const uint8_t* bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// Writes n bytes at offset into a slot (cut at its end) without touching its
// timestamp, then sets the slot's marker when asked.
void WriteSlotBytes(int fileIdx, int32_t cmdIdx, size_t offset, const uint8_t* bytes, size_t n, bool marker);

// A definition's MAC as terminated text.
struct MacText {
    char text[kMacTextSize + 1];
};
inline MacText MacOf(const DeviceDefinitionRecord& def)
{
    MacText mac{};
    std::memcpy(mac.text, def.MACaddress, kMacTextSize);
    return mac;
}
struct LongTagText {
    char text[kLongTagSize + 1];
};
inline LongTagText LongTagOf(const DeviceDefinitionRecord& def)
{
    LongTagText tag{};
    std::memcpy(tag.text, def.DeviceLongTag, kLongTagSize);
    return tag;
}

}  // namespace hartcmd_detail
