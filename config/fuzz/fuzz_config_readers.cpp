// The configuration files as the service reads them at start-up, from the
// files themselves: the current file and a second file (the default file,
// and with a flag also the previous installation's) through the record's
// read, the single values main and the modules ask for, the administrator
// credentials, the LAN MAC address, the interface MAC file and the start-up
// upgrade of both files followed by a second read.
//
// Input: byte 0 flags (bit 0 default file present, bit 1 old file present,
// bit 2 record mode 4 instead of 0, bit 3 the new credentials, bits 4-5 the
// credentials' file, bit 6 upgrade and read again); bytes 1-2 the current
// file's length (little-endian, cut to what follows); the current file; the
// second file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "config/gateway_config.h"
#include "core/xml.h"

namespace {

void WriteFile(const char* path, const uint8_t* data, size_t size)
{
    if (FILE* f = std::fopen(path, "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
}

template <size_t N>
void CheckTerminated(const char (&text)[N])
{
    if (std::memchr(text, 0, N) == nullptr) __builtin_trap();
}

void CheckRecord(const GatewayConfiguration& record)
{
    CheckTerminated(record.sMaxMotes);
    CheckTerminated(record.sMoteMacAddress);
    CheckTerminated(record.sJoinKey);
    CheckTerminated(record.sPendingNetworkId);
    CheckTerminated(record.sNetworkId);
    CheckTerminated(record.sNetworkIdType);
    CheckTerminated(record.sChannelBlacklist);
    for (const auto& frequency : record.sBlacklistFrequencies) CheckTerminated(frequency);
}

void ReadRecord(int mode)
{
    static GatewayConfiguration record;
    InitGatewayConfigMemory(&record);
    ReadGatewayConfiguration(mode, &record);
    CheckRecord(record);
}

// The single values the service reads from the current file.
constexpr struct {
    const char* section;
    const char* key;
} kValues[] = {
    {"CONFIGURATION", "REGCONFIGMODE"}, {"CONFIGURATION", "DNMWATCHDOG"}, {"NETWORK", "CHANNELBLACKLIST"},
    {"NETWORK", "BLACKLISTPEND"},       {"NETWORK", "NETWORKIDPEND"},     {"NETWORK", "NETWORKID"},
    {"GENERALCONF", "LONGTAG"},         {"GENERALCONF", "MESSAGE"},       {"GENERALDEVICEINFO", "LANMACADDRESS"},
    {"USER", "ADMINNAME"},              {"PROTOCOLCONF", "MODBUSPORT"},
};
constexpr uint8_t kNumValues = sizeof kValues / sizeof kValues[0];

void ReadValues()
{
    ConfigRequest requests[kNumValues] = {};
    for (uint8_t i = 0; i < kNumValues; ++i) {
        std::snprintf(requests[i].section, sizeof requests[i].section, "%s", kValues[i].section);
        std::snprintf(requests[i].key, sizeof requests[i].key, "%s", kValues[i].key);
    }
    ReadConfigValues(requests, kNumValues);
    for (const ConfigRequest& r : requests) CheckTerminated(r.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool initialised = (InitXmlParser(), true);
    (void)initialised;
    if (size < 3 || size > (1u << 20)) return 0;
    const uint8_t flags = data[0];
    size_t currentSize = static_cast<size_t>(data[1] | data[2] << 8);
    const uint8_t* current = data + 3;
    const size_t rest = size - 3;
    if (currentSize > rest) currentSize = rest;
    const uint8_t* second = current + currentSize;
    const size_t secondSize = rest - currentSize;

    WriteFile(kCurrentConfigFile, current, currentSize);
    if ((flags & 1) != 0)
        WriteFile(kDefaultConfigFile, second, secondSize);
    else
        unlink(kDefaultConfigFile);
    if ((flags & 2) != 0)
        WriteFile(kConfigOldFile, second, secondSize);
    else
        unlink(kConfigOldFile);
    WriteFile(kEth0MacAddressFile, second, secondSize < 64 ? secondSize : 64);

    ReadRecord((flags & 4) != 0 ? 4 : 0);
    ReadValues();

    char user[kCredentialSize] = {};
    char password[kCredentialSize] = {};
    if (GetLoginCredentialsFromXmlConfigFile((flags >> 3) & 1, (flags >> 4) & 3, user, password, 1) == 0) {
        CheckTerminated(user);
        CheckTerminated(password);
    }
    uint8_t lan[3] = {};
    GetLanMacAddressBytes(lan);
    char mac[32] = {};
    if (ReadEthMacAddressFile(1, mac, sizeof mac) == 1 && (mac[0] == '\0' || std::strlen(mac) > 24)) __builtin_trap();

    if ((flags & 0x40) != 0) {
        UpgradeConfigurationFiles();
        ReadRecord(0);
    }
    return 0;
}
