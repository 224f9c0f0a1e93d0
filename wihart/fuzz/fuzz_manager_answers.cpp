// The manager's getConfig answers through the service's parsers: the first
// byte picks the parser (QoS statistics, paths, mote data, source routes,
// routing flag, channel blacklist, mote state, u32 values, the access point's
// MAC, the users list) and, for the path list, how many rows the device
// already holds; the rest is the answer text, in a buffer of its own size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/xml.h"
#include "wihart/channel_blacklist.h"
#include "wihart/lnm_client.h"
#include "wihart/manager_requests.h"
#include "wihart/manager_users.h"
#include "wihart/network_setup.h"
#include "wihart/qos_replies.h"

namespace {

constexpr const char* kDeviceMac = "00-1B-1E-F9-00-00-00-02";
constexpr int kUsersSlot = 1;

QoSDeviceData g_device;

bool Terminated(const char (&text)[kMacTextSize]) { return std::memchr(text, 0, sizeof text) != nullptr; }

// The device record as the QoS thread hands it in: its MAC and rows paths of
// earlier answers, every second one already written.
void ResetDevice(uint8_t rows)
{
    std::memset(&g_device, 0, sizeof g_device);
    CopyQoSMac(g_device.MacAddress, kDeviceMac);
    const int n = rows < kQoSMaxPaths ? rows : kQoSMaxPaths;
    for (int i = 0; i < n; ++i) {
        QoSPathData& row = g_device.sPaths[i];
        row.nPathId = static_cast<uint32_t>(i + 1);
        CopyQoSMac(row.MoteAMac, kDeviceMac);
        CopyQoSMac(row.MoteBMac, "00-1B-1E-F9-00-00-00-01");
        row.nNumLinks = static_cast<uint16_t>(i % 3);
        row.nUpdated = static_cast<uint32_t>(i % 2);
    }
}

void CheckPaths()
{
    if (g_device.nNumPaths > kQoSMaxPaths) std::abort();
    if (g_device.nNumActiveNeighbors > g_device.nNumPaths) std::abort();
    for (const QoSPathData& row : g_device.sPaths) {
        if (!Terminated(row.MoteAMac) || !Terminated(row.MoteBMac)) std::abort();
    }
}

void CheckChannels(const int8_t (&channels)[kNumChannels], int count)
{
    if (count > kNumChannels) std::abort();
    for (int i = 0; i < kNumChannels; ++i) {
        const bool filled = i < count;
        if (filled ? channels[i] < 1 || channels[i] > kNumChannels : channels[i] != kNoChannel) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool initialised = (InitXmlParser(), true);
    (void)initialised;
    if (size < 2 || size > (1u << 20)) return 0;
    const uint8_t pick = data[0];
    const uint8_t rows = data[1];
    // The answer as the client hands it over: text with its terminator, nothing behind.
    std::vector<char> exact(data + 2, data + size);
    exact.push_back('\0');
    const char* answer = exact.data();
    const std::string text(answer);

    switch (pick % 16) {
    case 0: {
        QoSNetworkStats stats{};
        GetNetworkStatisticsFromXmlResponse(answer, &stats);
        break;
    }
    case 1: {
        uint32_t lost = 0;
        GetLostUpstreamPacketsFromXmlResponse(answer, &lost);
        break;
    }
    case 2: {
        QoSPathStats stats{};
        GetPathStatisticsFromXmlResponse(answer, &stats);
        break;
    }
    case 3:
        ResetDevice(rows);
        GetPathInfoFromXmlResponse(answer, &g_device);
        CheckPaths();
        break;
    case 4:
        ResetDevice(0);
        GetMoteDataFromXmlResponse(answer, &g_device);
        if (g_device.eQoSPipeStatus > QOS_PIPE_ON_DOWN || g_device.nMoteState > 1 || g_device.nEnableRouting > 1)
            std::abort();
        break;
    case 5:
        ResetDevice(0);
        if (GetHopsFromSourceRouteXmlResponse(answer, &g_device) == 0 && g_device.nHopsToGateway == 0) std::abort();
        break;
    case 6: {
        QoSMoteStats stats{};
        GetMoteStatisticsFromXmlResponse(kDeviceMac, answer, &stats);
        break;
    }
    case 7: {
        uint32_t enabled = 2;
        GetEnableRoutingFromXmlResponse(answer, &enabled);
        if (enabled > 2) std::abort();
        break;
    }
    case 8: {
        int8_t channels[kNumChannels];
        CheckChannels(channels, ParseBlacklistedChannels(answer, channels));
        break;
    }
    case 9: {
        uint8_t bitmap[2] = {};
        uint8_t count = 0;
        ExtractChannelBlackListFromXmlDocument(answer, bitmap, &count);
        break;
    }
    case 10: {
        // The configuration's channel-number text, not an answer, but the same list.
        uint16_t bitmap = 0;
        ParseChannelListToBitmap(answer, &bitmap);
        if ((bitmap & kChannel16Bit) == 0) std::abort();
        break;
    }
    case 11: {
        uint8_t state = 0xFF;
        if (ParseMoteState(answer, &state) == 0 && state >= sizeof MoteStateNames / sizeof MoteStateNames[0])
            std::abort();
        break;
    }
    case 12: {
        uint32_t value = 0;
        ReadU32Element(text, (rows & 1) != 0 ? "numNeighbors" : "numJoins", &value);
        break;
    }
    case 13: {
        std::string mac;
        if (ParseApMoteMacAnswer(text, &mac) == 0 && IsManagerMacText(mac.c_str()) == 0) std::abort();
        break;
    }
    case 14: {
        uint32_t enabled = 2;
        if (ParseRoutingStatusAnswer(text, &enabled) == 0 && enabled > 1) std::abort();
        break;
    }
    default:
        // No client is created here: each removal the list asks for fails without a call.
        ParseUsersReplyAndRemoveNonAdmins("admin", "newadmin", kUsersSlot, answer);
        break;
    }
    return 0;
}
