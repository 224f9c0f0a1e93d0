// The gateway's own record (record 0, the access point): the HART answers the
// gateway gives about itself (commands 0, 13, 48, 74, 84, 87 and 817), built
// when the access point comes up, and its live state.
#pragma once

#include <cstddef>
#include <cstdint>

// Identity of the gateway in its HART answers, fixed when the system is built:
// the HARTGW_GW_* cache settings of hartcmd/CMakeLists.txt.
#if !defined(HARTGW_GW_EXPANDED_DEVICE_TYPE) || !defined(HARTGW_GW_MANUFACTURER_ID) ||          \
    !defined(HARTGW_GW_PRIVATE_LABEL_DISTRIBUTOR) || !defined(HARTGW_GW_DEVICE_PROFILE) ||      \
    !defined(HARTGW_GW_DEVICE_REVISION) || !defined(HARTGW_GW_SOFTWARE_REVISION)
#error "the gateway identity comes from the build: link the hartcmd target"
#endif

struct GatewayIdentity {
    uint16_t expandedDeviceType;
    uint16_t manufacturerId;
    uint16_t privateLabelDistributor;
    uint8_t deviceProfile;
    uint8_t deviceRevision;
    uint8_t softwareRevision;
};
inline constexpr GatewayIdentity kGatewayIdentity = {
    .expandedDeviceType = HARTGW_GW_EXPANDED_DEVICE_TYPE,
    .manufacturerId = HARTGW_GW_MANUFACTURER_ID,
    .privateLabelDistributor = HARTGW_GW_PRIVATE_LABEL_DISTRIBUTOR,
    .deviceProfile = HARTGW_GW_DEVICE_PROFILE,
    .deviceRevision = HARTGW_GW_DEVICE_REVISION,
    .softwareRevision = HARTGW_GW_SOFTWARE_REVISION,
};

inline constexpr size_t kGatewayCmdDataSize = 21;  // the gateway's command 13 answer

// What the gateway's answers need from the layers above, installed by them.
// A missing entry reads as "unavailable".
struct GatewayRecordLinks {
    // GENERALDEVICEINFO HARDWAREVERSION text: 0, or -1 when unreadable. Without
    // it the configuration file is read.
    int (*readHardwareVersion)(char* text, size_t size);
    int (*getLanMacAddressBytes)(uint8_t out[3]);  // last three LAN MAC octets: 0 or -1
    uint8_t (*getPollAddress)();
    // The configuration change counter; *changed 1 when a change is unread.
    uint16_t (*readConfigChangeCounter)(int* changed);
    int (*readGatewayCmdData)(uint8_t out[kGatewayCmdDataSize]);  // 0 when the file holds a record
    // Manager's channel blacklist (client "Database"): 0, or a fault.
    int (*getChannelBlackListFrequency)(uint8_t bitmap[2], uint8_t* count);
    void (*markGatewayCommandsValid)();  // markers on the gateway command table's answers
};
void SetGatewayRecordLinks(const GatewayRecordLinks* links);  // nullptr detaches

// Brings record 0 up (1) or down (0): down disconnects every record of the
// access point's MAC; up connects it, builds its answers and makes it operational.
void SetGatewayLiveStatus(int up);

// Each builds one stored answer of record 0 over the stored one and sets its
// marker (command 48: no marker). 0.
int InitGatewayCmd0Response();
int InitGatewayCmd74Response();
int InitGatewayCmd84Response();
int InitGatewayCmd87Response();
void InitGatewayCmd48Response();
int InitGatewayCmd817Response();

// The number at the first decimal digit of a hardware version text, at most
// 31 (five bits of command 0 byte 7); 0 without a digit.
uint8_t ParseHardwareRevision(const char* text);
