// The gateway's own record: its HART answers and its live state.
#include "hartcmd/gateway_record.h"

#include <cctype>
#include <cstring>

#include "core/bytes.h"
#include "core/log.h"
#include "core/os.h"
#include "core/xml.h"
#include "devicedb/cmddata.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "devicedb/stores.h"
#include "hartcmd/hart_cmd_index.h"
#include "hartcmd/rx_detail.h"

using namespace hartcmd_detail;

namespace {

constexpr int kGw = kAccessPointFileIdx;
constexpr uint8_t kMaxHardwareRevision = 31;
constexpr uint8_t kPhysicalSignalingCode = 4;
constexpr uint8_t kUniversalCommandRevision = 7;
constexpr uint8_t kConfigChangedBit = 0x40;

// The pointer is kept, not a copy, so the installed table must stay alive until it is replaced or
// detached.
const GatewayRecordLinks* m_links = nullptr;

int ReadHardwareVersionFromConfig(char* text, size_t size)
{
    ConfigRequest request{};
    OsStrlcpy(request.section, sizeof request.section, "GENERALDEVICEINFO");
    OsStrlcpy(request.key, sizeof request.key, "HARDWAREVERSION");
    if (ReadConfigValues(&request, 1) != 0) return -1;
    OsStrlcpy(text, size, request.value);
    return 0;
}

uint8_t HardwareRevision()
{
    // One byte longer than the configuration value and zeroed, so the text stays terminated.
    char text[sizeof(ConfigRequest::value) + 1] = {};
    int (*read)(char*, size_t) =
        m_links != nullptr && m_links->readHardwareVersion != nullptr ? m_links->readHardwareVersion
                                                                      : ReadHardwareVersionFromConfig;
    // An unreadable version counts as revision 0, so building the answers goes on.
    return read(text, sizeof text) == 0 ? ParseHardwareRevision(text) : 0;
}

void MarkAnswer(int32_t cmdIdx) { SetCmdMarker(kGw, cmdIdx); }

}  // namespace

void SetGatewayRecordLinks(const GatewayRecordLinks* links) { m_links = links; }

uint8_t ParseHardwareRevision(const char* text)
{
    if (text == nullptr) return 0;
    const char* p = text;
    while (*p != '\0' && !std::isdigit(static_cast<unsigned char>(*p))) ++p;
    unsigned value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        value = value * 10 + static_cast<unsigned>(*p - '0');
        // Leaving inside the loop also keeps a long run of digits from overflowing: "V2.13" gives
        // 2, and "999" returns 31 at its second digit.
        if (value > kMaxHardwareRevision) return kMaxHardwareRevision;
    }
    return static_cast<uint8_t>(value);
}

int InitGatewayCmd0Response()
{
    uint8_t hardware = HardwareRevision();
    uint8_t deviceId[3] = {};
    if (m_links == nullptr || m_links->getLanMacAddressBytes == nullptr || m_links->getLanMacAddressBytes(deviceId) != 0) {
        // A failed call may have filled part of the bytes, so they are cleared again.
        std::memset(deviceId, 0, sizeof deviceId);
    }
    int changed = 0;
    uint16_t counter = m_links != nullptr && m_links->readConfigChangeCounter != nullptr
                           ? m_links->readConfigChangeCounter(&changed)
                           : 0;
    // The counter's source can report a change still unread, for instance from before a restart;
    // the status bit is then set again to match.
    if (changed == 1) {
        DeviceStatusRecord status{};
        if (ReadDeviceStatus(kGw, &status) == 0) {
            uint8_t deviceStatus = status.DeviceStatus | kConfigChangedBit;
            WriteDeviceStatusField(kGw, STATUS_DEVICE_STATUS, deviceStatus);
        }
    }
    const GatewayIdentity& id = kGatewayIdentity;
    // All values are gathered before this callback, so no link is called while the stored answer
    // is being modified.
    ModifyDeviceCmdData(kGw, HART_IDX_CMD0000_RSP, [&](uint8_t* a, size_t) {
        a[0] = 254;
        PutU16BE(a + 1, id.expandedDeviceType);
        a[3] = 2;
        a[4] = kUniversalCommandRevision;
        a[5] = id.deviceRevision;
        a[6] = id.softwareRevision;
        // The revision takes the upper five bits and the signalling code the lower three: revision
        // 3 gives 3 * 8 + 4 = 28, and the maximum of 31 gives 252.
        a[7] = static_cast<uint8_t>(hardware << 3 | kPhysicalSignalingCode);
        a[8] = 12;
        std::memcpy(a + 9, deviceId, sizeof deviceId);
        a[12] = 2;
        a[13] = 0;
        PutU16BE(a + 14, counter);
        a[16] = 0;
        PutU16BE(a + 17, id.manufacturerId);
        PutU16BE(a + 19, id.privateLabelDistributor);
        a[21] = id.deviceProfile;
    });
    uint8_t type[2];
    PutU16BE(type, id.expandedDeviceType);
    // The stored address holds type and id with their bytes reversed: type 0x1234 with id 01 02 03
    // becomes 34 12 03 02 01. ParseCmd0000ResponseData builds the same order for devices.
    const uint8_t stored[kUniqueAddressSize] = {type[1], type[0], deviceId[2], deviceId[1], deviceId[0]};
    WriteDeviceDefinitionField(kGw, DEF_DEVICE_ID, GetU24BE(deviceId));
    WriteDeviceDefinitionField(kGw, DEF_EXPANDED_DEVICE_TYPE, id.expandedDeviceType);
    WriteDeviceDefinitionField(kGw, DEF_ADDRESS, stored);
    uint8_t pollAddress = m_links != nullptr && m_links->getPollAddress != nullptr ? m_links->getPollAddress() : 0;
    WriteDeviceDefinitionField(kGw, DEF_POLLING_ADDRESS, pollAddress);
    MarkAnswer(HART_IDX_CMD0000_RSP);
    uint8_t cmd13[kGatewayCmdDataSize];
    if (m_links != nullptr && m_links->readGatewayCmdData != nullptr && m_links->readGatewayCmdData(cmd13) == 0) {
        // Without a readable record, the stored command 13 answer stays as it is.
        WriteDeviceRecordByType(kGw, DB_RECORD_COMMAND_DATA, HART_IDX_CMD0013_RSP, cmd13, sizeof cmd13);
    }
    return 0;
}

int InitGatewayCmd74Response()
{
    ModifyDeviceCmdData(kGw, HART_IDX_CMD0074_RSP, [](uint8_t* a, size_t) {
        // Bytes 3 and 4 hold the device count with the gateway itself included, as
        // ParseCmd0074ResponseData reads it: 1 means no sub-devices.
        const uint8_t answer[8] = {1, 1, 250, 0, 1, 100, 1, 3};
        std::memcpy(a, answer, sizeof answer);
    });
    MarkAnswer(HART_IDX_CMD0074_RSP);
    return 0;
}

int InitGatewayCmd84Response()
{
    uint8_t identity[22] = {};
    // Needs InitGatewayCmd0Response to have run: device type and id are copied from its answer. If
    // the read brings nothing, they stay zero.
    ReadDeviceCmdData(kGw, HART_IDX_CMD0000_RSP, identity, sizeof identity);
    const GatewayIdentity& id = kGatewayIdentity;
    ModifyDeviceCmdData(kGw, HART_IDX_CMD0084_RSP, [&](uint8_t* a, size_t) {
        std::memset(a, 0, 4);
        PutU16BE(a + 4, id.manufacturerId);
        std::memcpy(a + 6, identity + 1, 2);
        std::memcpy(a + 8, identity + 9, 3);
        a[11] = kUniversalCommandRevision;
        // Bytes 12 to 43 are skipped on purpose of layout: that is where StoreLongTagText puts the
        // long tag.
        a[44] = id.deviceRevision;
        a[45] = id.deviceProfile;
        PutU16BE(a + 46, id.privateLabelDistributor);
    });
    MarkAnswer(HART_IDX_CMD0084_RSP);
    return 0;
}

int InitGatewayCmd87Response()
{
    ModifyDeviceCmdData(kGw, HART_IDX_CMD0087_RSP, [](uint8_t* a, size_t) { a[0] = 1; });
    MarkAnswer(HART_IDX_CMD0087_RSP);
    return 0;
}

void InitGatewayCmd48Response()
{
    // Byte 25 of this slot holds the number of data bytes, which ParseCmd0048ResponseData fills in
    // for other devices.
    ModifyDeviceCmdData(kGw, HART_IDX_CMD0048_RSP, [](uint8_t* a, size_t) { a[25] = 25; });
}

int InitGatewayCmd817Response()
{
    // The manager is asked before the database is touched: its client slot
    // comes before the database mutex in the lock order.
    uint8_t bitmap[2] = {};
    uint8_t count = 0;
    if (m_links != nullptr && m_links->getChannelBlackListFrequency != nullptr) {
        // Count and bitmap start at zero, so without this link the answer shows no blacklisted
        // channels.
        m_links->getChannelBlackListFrequency(bitmap, &count);
    }
    ModifyDeviceCmdData(kGw, HART_IDX_CMD0817_RSP, [&](uint8_t* a, size_t) {
        a[0] = count;
        a[1] = bitmap[0];
        a[2] = bitmap[1];
    });
    MarkAnswer(HART_IDX_CMD0817_RSP);
    return 0;
}

void SetGatewayLiveStatus(int up)
{
    DeviceDefinitionRecord def{};
    DeviceStatusRecord status{};
    if (ReadDeviceDefinition(kGw, &def) != 0 || ReadDeviceStatus(kGw, &status) != 0) return;
    // An empty MAC means there is no access point record to bring up or down.
    if (def.MACaddress[0] == '\0') return;
    bool connected = status.DisconnectedStatus == 0;
    // Work is done on a change of state: a repeated down does nothing, and a repeated up does not
    // rebuild the answers.
    if (connected && up == 0) {
        SetMoteAndSubDevicesConnectionStatus(kGw, 1);
        return;
    }
    if (!connected && up == 1) {
        SetMoteAndSubDevicesConnectionStatus(kGw, 0);
        InitGatewayCmd0Response();
        InitGatewayCmd74Response();
        InitGatewayCmd84Response();
        InitGatewayCmd87Response();
        InitGatewayCmd48Response();
        InitGatewayCmd817Response();
        if (m_links != nullptr && m_links->markGatewayCommandsValid != nullptr) m_links->markGatewayCommandsValid();
        // Comes last, so the record turns operational once its answers and markers are in place.
        WriteDeviceDefinitionField(kGw, DEF_PROCESSING_STATE, static_cast<uint32_t>(1));
        return;
    }
    // Already connected but not yet operational: the state is corrected without building the
    // answers again.
    if (up == 1 && def.nProcessingState != 1) {
        WriteDeviceDefinitionField(kGw, DEF_PROCESSING_STATE, static_cast<uint32_t>(1));
    }
}
