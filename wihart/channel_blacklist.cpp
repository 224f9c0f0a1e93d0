/*
 * Converts the set of blocked radio channels between configuration text, a bitmap and the
 * manager's XML frequency list, and carries it both ways. Towards the manager, the configured or
 * pending text is parsed to a bitmap, sent as frequencies, and stored only after the manager
 * accepted it. From the manager, the answer is read either into an array of channel numbers or
 * into a two-byte bitmap with a count. Frequencies are matched against one table, so a value
 * outside it never becomes a channel. The only shared state is the registered change counter.
 */
#include "wihart/channel_blacklist.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/os.h"
#include "core/xml.h"
#include "config/gateway_config.h"
#include "wihart/lnm_client.h"

namespace {

// Written to the configuration when CHANNELBLACKLIST is missing or empty.
constexpr const char* kDefaultBlacklist = "16";
constexpr const char* kBlacklistQuery = "<config><Network><ChannelBlackList/></Network></config>";

// Null until a counter is registered; ApplyChannelBlackListFromConfig then skips the call.
std::atomic<ConfigChangeCounter> m_configChangeCounter{nullptr};

// One NETWORK key; false when it is missing or empty.
bool ReadNetworkKey(const char* key, ConfigRequest* request)
{
    *request = ConfigRequest{};
    OsStrlcpy(request->section, sizeof request->section, "NETWORK");
    OsStrlcpy(request->key, sizeof request->key, key);
    return ReadConfigValues(request, 1) == 0 && request->value[0] != '\0';
}

// The unsigned decimal text of a frequency element, or -1.
int FrequencyOf(xmlNodePtr node)
{
    const std::string text = ElementText(node);
    uint16_t value = 0;
    // The result is an int so that -1 stays distinct from all 16-bit values.
    if (ConvertStringToValue(XML_VALUE_UINT16, text.c_str(), &value, 0, sizeof value) != 0) return -1;
    return value;
}

// Toggles the frequency's channel in bitmap; false for a frequency that is
// not one of the 16 channels.
bool ToggleFrequency(int mhz, uint8_t bitmap[2])
{
    // 2405 is channel 1, bit 0, and flips 0x01 in bitmap[1]; 2480 is channel 16, bit 15, and flips
    // 0x80 in bitmap[0]. Because bits are flipped and not set, the result depends on what the
    // caller's bitmap held, and a frequency listed twice cancels itself.
    const int channel = mhz >= 0 ? FrequencyToChannelNumber(static_cast<uint16_t>(mhz)) : -1;
    if (channel < 0) return false;
    const int bit = channel - 1;
    if (bit < 8) {
        bitmap[1] ^= static_cast<uint8_t>(1u << bit);
    } else {
        bitmap[0] ^= static_cast<uint8_t>(1u << (bit - 8));
    }
    return true;
}

}  // namespace

void RegisterConfigChangeCounter(ConfigChangeCounter counter)
{
    m_configChangeCounter.store(counter);
}

// The table index plus one: 2415 is at index 2 and gives channel 3. Only exact table values match.
int FrequencyToChannelNumber(uint16_t mhz)
{
    for (int i = 0; i < kNumChannels; ++i) {
        if (kChannelFrequencies[i] == mhz) return i + 1;
    }
    return -1;
}

void ChannelListToBitmap(const int8_t channels[kNumChannels], uint16_t* bitmap)
{
    if (channels == nullptr || bitmap == nullptr) return;
    for (int i = 0; i < kNumChannels; ++i) {
        // Entries of kNoChannel fail the range test, so unused places need no special care.
        // Channels 1 and 3 give 0x0005, and with the fixed bit 15 the result is 0x8005.
        if (channels[i] >= 1 && channels[i] <= kNumChannels) *bitmap |= static_cast<uint16_t>(1u << (channels[i] - 1));
    }
    *bitmap |= kChannel16Bit;
}

// "1,5" gives 0x0001 | 0x0010, and with the fixed bit 15 the result is 0x8011. An empty text still
// sets bit 15.
void ParseChannelListToBitmap(const char* text, uint16_t* bitmap)
{
    if (text == nullptr || bitmap == nullptr) return;
    const char* item = text;
    while (true) {
        const char* end = std::strchr(item, ',');
        const size_t length = end != nullptr ? static_cast<size_t>(end - item) : std::strlen(item);
        // Only an item's first two characters count.
        char digits[3] = {};
        // An item "123" is therefore read as 12. The third byte of digits stays zero and ends the
        // string for strtol.
        std::memcpy(digits, item, length < 2 ? length : 2);
        const long n = std::strtol(digits, nullptr, 10);
        // An empty or non-numeric item reads as 0 and is passed over silently; other numbers out
        // of range are logged.
        if (n >= 1 && n <= kNumChannels) {
            *bitmap |= static_cast<uint16_t>(1u << (n - 1));
        } else if (n != 0) {
            fnLog(2, "\nERRLNM: Channel number %ld in the channel blacklist skipped\n", n);
        }
        if (end == nullptr) break;
        item = end + 1;
    }
    *bitmap |= kChannel16Bit;
}

int BlacklistSelectedChannels(int id, uint16_t bitmap)
{
    std::string doc = "<config><Network><ChannelBlackList>";
    for (int i = 0; i < kNumChannels; ++i) {
        // Channels go out in ascending order: 0x8001 yields 2405 and then 2480. A bitmap of 0
        // sends an empty list.
        if ((bitmap >> i & 1u) != 0) doc += std::string("<frequency>") + kChannelFrequencyTexts[i] + "</frequency>";
    }
    doc += "</ChannelBlackList></Network></config>";
    XmlRpcClientGuard guard(id);
    xmlrpc_value* result = nullptr;
    const int rc = CallXmlRpcMethod(id, kLnmSetConfig, &result, "(s)", doc.c_str());
    if (result != nullptr) FreeXmlRpcResult(result, "BlacklistSelectedChannels");
    return rc == 0 ? 0 : -1;
}

int ApplyChannelBlackListFromConfig(int id)
{
    ConfigRequest configured;
    if (!ReadNetworkKey("CHANNELBLACKLIST", &configured)) {
        WriteConfigurationValue(kCurrentConfigFile, "CHANNELBLACKLIST", kDefaultBlacklist, 1);
        // Read again so that configured holds the default just written; if the write did not take,
        // the value is still missing and the function gives up.
        if (!ReadNetworkKey("CHANNELBLACKLIST", &configured)) return -1;
    }
    uint16_t oldBitmap = 0;
    ParseChannelListToBitmap(configured.value, &oldBitmap);

    ConfigRequest pending;
    // Refers to one of the two local requests, so its text survives the clearing of BLACKLISTPEND
    // below.
    const ConfigRequest& apply = ReadNetworkKey("BLACKLISTPEND", &pending) ? pending : configured;
    uint16_t newBitmap = 0;
    ParseChannelListToBitmap(apply.value, &newBitmap);

    const int rc = BlacklistSelectedChannels(id, newBitmap);
    // Leaving before any write keeps the pending list in the configuration, and the next call
    // sends it again.
    if (rc != 0) return rc;
    WriteConfigurationValue(kCurrentConfigFile, "BLACKLISTPEND", "", 1);
    WriteConfigurationValue(kCurrentConfigFile, "CHANNELBLACKLIST", apply.value, 1);
    // The bitmaps are compared, not the texts, so a reordered list is no change: "1,16", "16,1"
    // and "1" all give 0x8001.
    if (newBitmap != oldBitmap) {
        // Loaded once, so the pointer tested is the pointer called.
        if (ConfigChangeCounter counter = m_configChangeCounter.load()) counter();
    }
    return 0;
}

int ParseBlacklistedChannels(const char* answer, int8_t channels[kNumChannels])
{
    if (channels == nullptr) return -1;
    // Filled before the answer is looked at, so the array is defined on the failure paths too.
    for (int i = 0; i < kNumChannels; ++i) channels[i] = kNoChannel;
    if (answer == nullptr) return -1;
    xmlDocPtr doc = XmlParseMemory(answer, static_cast<int>(std::strlen(answer)));
    if (doc == nullptr) return -1;
    // An empty list is a valid blacklist, and a frequency that is no channel
    // is skipped: neither may turn the answer into a failure.
    int next = 0;
    // Finds the first frequency element and then follows its siblings, so only frequencies under
    // the same parent are read.
    for (xmlNodePtr n = FindFirstElementByName(xmlDocGetRootElement(doc), "frequency"); n != nullptr; n = n->next) {
        if (!IsElementNamed(n, "frequency")) continue;
        const int mhz = FrequencyOf(n);
        const int channel = mhz >= 0 ? FrequencyToChannelNumber(static_cast<uint16_t>(mhz)) : -1;
        // Known channels are packed to the front: 2405, 9999, 2480 gives 1, 16 and then
        // kNoChannel, and returns 2. The bound on next drops entries beyond the sixteenth.
        if (channel != -1 && next < kNumChannels) channels[next++] = static_cast<int8_t>(channel);
    }
    xmlFreeDoc(doc);
    return next;
}

int GetBlacklistedChannelsFromNetworkManager(int id, int8_t channels[kNumChannels])
{
    if (channels == nullptr) return -1;
    XmlRpcClientGuard guard(id);
    std::string answer;
    const int rc = CallXmlRpcForString(id, kLnmGetConfig, &answer, "(ss)", "all", kBlacklistQuery);
    if (rc != 0) {
        for (int i = 0; i < kNumChannels; ++i) channels[i] = kNoChannel;
        return -1;
    }
    // The parser's count is reduced to 0 here, so an empty list is a success as well.
    return ParseBlacklistedChannels(answer.c_str(), channels) == -1 ? -1 : 0;
}

// The bitmap is not cleared here, so the caller must set its starting value. An unknown frequency
// makes the result -1, but the walk continues and count is still stored.
int ExtractChannelBlackListFromXmlDocument(const char* answer, uint8_t bitmap[2], uint8_t* count)
{
    if (answer == nullptr || bitmap == nullptr || count == nullptr) return -1;
    xmlDocPtr doc = XmlParseMemory(answer, static_cast<int>(std::strlen(answer)));
    if (doc == nullptr) {
        fnLog(2, "\nERRLNM: Could Not Parse XML Document\n %s %d", __FILE__, __LINE__);
        return -1;
    }
    int result = 0;
    uint8_t counted = 0;
    // The root's children, then those of the first child, down the first-child chain.
    for (xmlNodePtr level = xmlDocGetRootElement(doc); level != nullptr;) {
        xmlNodePtr firstElement = nullptr;
        for (xmlNodePtr n = level->children; n != nullptr; n = n->next) {
            if (n->type != XML_ELEMENT_NODE) continue;
            if (firstElement == nullptr) firstElement = n;
            if (!IsElementNamed(n, "frequency")) continue;
            if (ToggleFrequency(FrequencyOf(n), bitmap)) {
                ++counted;
            } else {
                fnLog(2, "\nERRLNM: Channel BlackList Frequency Out of Range %s %d\n", __FILE__, __LINE__);
                result = -1;
            }
        }
        // For config, Network, ChannelBlackList the walk goes down one level per pass and reads
        // the frequencies at the last one. It ends when a level has no child element.
        level = firstElement;
    }
    *count = counted;
    xmlFreeDoc(doc);
    return result;
}

int GetChannelBlackListFrequency(uint8_t bitmap[2], uint8_t* count, int id)
{
    if (bitmap == nullptr || count == nullptr) return -1;
    XmlRpcClientGuard guard(id);
    if (BeginXmlRpcCall("GetChannelBlackListFrequency") != 0) return -1;
    std::string answer;
    int rc = CallXmlRpcForString(id, kLnmGetConfig, &answer, "(ss)", "all", kBlacklistQuery);
    // The bitmap and the count are touched only after a successful call; a fault result from the
    // call is returned as it is.
    if (rc == 0) rc = ExtractChannelBlackListFromXmlDocument(answer.c_str(), bitmap, count);
    EndXmlRpcCall("GetChannelBlackListFrequency");
    return rc;
}
