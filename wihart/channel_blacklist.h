// The channel blacklist in its three forms: the manager's frequency list
// (2405 + 5 x i MHz for channels 1 to 16), the configuration's channel-number
// text (CHANNELBLACKLIST, BLACKLISTPEND) and the 16-bit channel bitmap (bit i
// = channel i + 1, big-endian as two bytes). Channel 16 is always
// blacklisted on the configuration side.
#pragma once

#include <cstdint>

inline constexpr int kNumChannels = 16;
inline constexpr uint16_t kChannel16Bit = 0x8000;
inline constexpr const char* kChannelFrequencyTexts[kNumChannels] = {
    "2405", "2410", "2415", "2420", "2425", "2430", "2435", "2440",
    "2445", "2450", "2455", "2460", "2465", "2470", "2475", "2480",
};
inline constexpr uint16_t kChannelFrequencies[kNumChannels] = {
    2405, 2410, 2415, 2420, 2425, 2430, 2435, 2440, 2445, 2450, 2455, 2460, 2465, 2470, 2475, 2480,
};
inline constexpr int8_t kNoChannel = -1;

// Raised when the applied blacklist differs from the configured one, so
// hosts see a configuration change. Registered by the change counter's
// module; until then the change is not counted.
using ConfigChangeCounter = void (*)();
void RegisterConfigChangeCounter(ConfigChangeCounter counter);

// Sends BLACKLISTPEND (or, with none pending, CHANNELBLACKLIST) to the
// manager; stores it as CHANNELBLACKLIST and clears BLACKLISTPEND only once
// the manager took it. 0, or -1.
int ApplyChannelBlackListFromConfig(int id);
// Sends the channels of bitmap as the manager's blacklist. 0 or -1.
int BlacklistSelectedChannels(int id, uint16_t bitmap);
// The manager's blacklist as channel numbers: 16 entries, kNoChannel when
// empty. 0, or -1 when the manager call fails or its answer is no document.
int GetBlacklistedChannelsFromNetworkManager(int id, int8_t channels[kNumChannels]);
// The manager's blacklist toggled into bitmap (byte 0 channels 9-16, byte 1
// channels 1-8) and counted. 0, the fault result, or -1 (also when a
// frequency is not a channel's; the others still count).
int GetChannelBlackListFrequency(uint8_t bitmap[2], uint8_t* count, int id);
int ExtractChannelBlackListFromXmlDocument(const char* answer, uint8_t bitmap[2], uint8_t* count);
// The answer's frequencies as channel numbers, frequencies of no channel
// skipped: the number of channels (0 for an empty list), or -1 when the
// answer is no XML document.
int ParseBlacklistedChannels(const char* answer, int8_t channels[kNumChannels]);

int FrequencyToChannelNumber(uint16_t mhz);  // 1..16, or -1
// Both OR into bitmap (the caller clears it) and set bit 15; entries and
// numbers outside 1..16 are skipped.
void ChannelListToBitmap(const int8_t channels[kNumChannels], uint16_t* bitmap);
void ParseChannelListToBitmap(const char* text, uint16_t* bitmap);
