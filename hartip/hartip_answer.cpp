// Answers to fresh HART-IP requests, built from the device database or from
// the gateway's own answers.
#include <cstring>

#include "core/log.h"
#include "devicedb/cmddata.h"
#include "devicedb/lookup.h"
#include "devicedb/stores.h"
#include "gateway/gateway_hartip.h"
#include "hartcmd/hart_tx_cmd.h"
#include "hartip/hartip_delayed.h"
#include "hartip/hartip_pdu.h"

namespace {

constexpr uint16_t kCmdConfigChangeCounter = 38;
constexpr uint16_t kCmdIoSystemCapabilities = 74;
constexpr uint16_t kCmdPollSubDevice = 75;
constexpr uint16_t kCmdSubDeviceIdentity = 84;

void Log84(int step, const char* where) { fnLog(1, "HartIp84:%s:%d\n", where, step); }

// Gateway answers: data as the filler wrote it; a command without a response
// slot carries its count in byte 0.
void CopyGatewayAnswer(WiHartClientResponse* answer, const GatewayAnswer& filled, int32_t slot)
{
    // Caps the copy at kGatewayAnswerCapacity, whatever length the filler reported.
    const size_t length = filled.length < kGatewayAnswerCapacity ? filled.length : kGatewayAnswerCapacity;
    if (slot == HART_CMD_IDX_NONE) {
        // The prefix is counted in DataLength but not in itself: a 10-byte answer gives Data[0] =
        // 10, its bytes from Data[1] on, and DataLength 11.
        answer->Data[0] = static_cast<uint8_t>(length);
        std::memcpy(answer->Data + 1, filled.data, length);
        // The sum is limited while still a size_t, since 256 cast to the one-byte DataLength would
        // become 0.
        answer->DataLength = static_cast<uint8_t>(length + 1 > 255 ? 255 : length + 1);
    } else {
        std::memcpy(answer->Data, filled.data, length);
        answer->DataLength = static_cast<uint8_t>(length);
    }
}

}  // namespace

// Resolves the addressed device, picks the record that holds the data, fills the data from the
// gateway or the database, then sets the address fields by device type. A return of 0 may leave
// answer partly filled, so it is usable only after 1.
int PopulateResponseData(WiHartClientResponse* answer, const HartIpMsg* msg, QueueStatus* status)
{
    if (answer == nullptr || msg == nullptr || status == nullptr) return 0;
    *status = QUEUE_STATUS_UNKNOWN;
    // The cleared flags and response codes matter later: an access point's answer keeps
    // IsNetworkDevice and IsSubDevice at 0, which marks it as the gateway's own.
    std::memset(answer, 0, sizeof *answer);

    TokenPassingPdu target;
    if (GetTargetDevicePdu(msg->abMessage + kHartIpHeaderSize, GetHartIpMsgBodyLength(msg), &target) == 0) return 0;
    int addressed = -1;
    if (ReadDeviceIndexByAddressField(target.abUniqueId, &addressed) != 0) return 0;
    DeviceDefinitionRecord definition{};
    if (ReadDeviceDefinition(addressed, &definition) != 0) return 0;

    const uint16_t command = target.nCommand;
    const int32_t slot = fnGetHartCmdIdxByHartCmdResponse(command);
    // Command 38 may pass without a response slot because the gateway can still answer it; for
    // another target it is turned away further down.
    if (slot == HART_CMD_IDX_NONE && command != kCmdConfigChangeCounter) return 0;

    const bool is84 = command == kCmdSubDeviceIdentity;
    // record says where the data is read, addressed who is answering. They differ for commands 75
    // and 84, where the request to an I/O system selects one of its sub-devices, while definition
    // stays that of the addressed device.
    int record = addressed;
    int subDeviceFileIdx = -1;
    if (is84 || command == kCmdPollSubDevice) {
        if (GetIoSystemSubDeviceIndex(&target, &subDeviceFileIdx) != 0) {
            *status = QUEUE_STATUS_SUBDEVICE_INDEX_INVALID;
            return 0;
        }
        record = subDeviceFileIdx;
    }

    if (is84) Log84(1240, "PopulateResponseData");
    const GatewayRequest request{.command = command,
                                 .dataCount = target.nDataAvailable,
                                 .data = target.pData,
                                 .subDeviceFileIdx = subDeviceFileIdx};
    if (target.nSlaveId == kGatewaySlaveId && IsGatewayAnsweredCommand(request) == 1) {
        if (is84) Log84(1248, "PopulateResponseData");
        GatewayAnswer filled{};
        // A failed fill is reported as an invalid sub-device index, replacing whatever status the
        // filler stored.
        if (FillGatewayCommandResponse(request, &filled, status) == 0) {
            *status = QUEUE_STATUS_SUBDEVICE_INDEX_INVALID;
            return 0;
        }
        CopyGatewayAnswer(answer, filled, slot);
    } else {
        if (is84) Log84(1272, "PopulateResponseData");
        // Only command 38 gets here without a slot, and there is no stored response to read for
        // it.
        if (slot == HART_CMD_IDX_NONE) return 0;
        if (ReadDeviceCmdData(record, slot, answer->Data, sizeof answer->Data) != 0) return 0;
        answer->DataLength = static_cast<uint8_t>(ReturnDataSizeByHartCmd(record, slot));
    }
    // Reading the gateway's I/O system capabilities acknowledges a changed sub-device list.
    if (record == kAccessPointFileIdx && command == kCmdIoSystemCapabilities) ClearGatewaySubDeviceListChangedBit();
    if (is84)
        fnLog(1, "HartIp84:%s:%d psResponseData->DataLength: %d, nDeviceIndex: %d\n", "PopulateResponseData", 1300,
              answer->DataLength, record);

    // Chosen by the addressed device, not by record, so a command 84 reply carries the I/O
    // system's address and not that of the sub-device it describes.
    switch (definition.eDeviceType) {
    case DEVICE_TYPE_SUB_DEVICE:
        answer->IsNetworkDevice = 1;
        answer->IsSubDevice = 1;
        std::memcpy(answer->SubDeviceAddress, target.abUniqueId, sizeof answer->SubDeviceAddress);
        // A sub-device is reached through its parent, so the answer needs both addresses; without
        // a known parent the request fails.
        if (ReadParentAddressByAddress(target.abUniqueId, answer->DeviceAddress) != 0) return 0;
        break;
    case DEVICE_TYPE_WIHART:
    case DEVICE_TYPE_WIHART_ALT:
        answer->IsNetworkDevice = 1;
        std::memcpy(answer->DeviceAddress, target.abUniqueId, sizeof answer->DeviceAddress);
        break;
    case DEVICE_TYPE_ACCESS_POINT:
        break;
    default:
        fnLog(2, "%s", "HART IP: Target device is of invalid type\n");
        return 0;
    }
    // Must come after the addresses are set, as they are the lookup keys. With both flags 0
    // nothing is looked up and the result is 1.
    return UpdateResponseDeviceStatuses(answer);
}
