// Device handshaking: one step per live device and cycle, each step's command
// posted at LOW; the response parsers store the answers and move the step on.
#include <algorithm>

#include "core/bytes.h"
#include "core/log.h"
#include "core/pool.h"
#include "devicedb/cmddata.h"
#include "devicedb/lookup.h"
#include "devicedb/stores.h"
#include "hartcmd/hart_rx_cmd.h"
#include "hartcmd/hart_tx_cmd.h"
#include "hartcmd/subdevice.h"
#include "periodic/periodic.h"
#include "periodic/periodic_detail.h"
#include "wihart/wihart_queues.h"

namespace {

constexpr size_t kSlotBufferSize = 1024;  // holds any command slot
constexpr int kDebugSectionPeriodic = 7;
constexpr int kDebugSectionBurst = 10;
constexpr int kDebugSectionRefresh = 17;
constexpr int kDefProcessingState = 0;
constexpr int kDefBurstingState = 2;
constexpr int kDefBurstMessage = 3;
constexpr uint32_t kLastBurstMessage = 3;
constexpr uint32_t kBurstWalkEnded = 5;
constexpr size_t kCmd0RevisionByte = 4;
constexpr uint8_t kFirstHart6Revision = 6;
constexpr uint8_t kCodeNotImplemented = 64;
// A device cannot have more sub-devices than the database has records.
constexpr uint32_t kMaxSubDevices = kDatabaseCapacity - 1;
constexpr uint16_t kRefreshCommands[] = {3, 778};
constexpr uint16_t kBatteryLifeCommand = 778;

bool IsWiHartDevice(const DeviceDefinitionRecord& def) { return def.eDeviceType == DEVICE_TYPE_WIHART; }

// Used for handshake and refresh requests alike. The item names the command, slave id and MAC
// address but carries no buffers, so parameters such as the command 84 index must be in the
// device's stored request before the item is posted.
QueueItem MakeRequestItem(const DeviceDefinitionRecord& def, uint16_t command)
{
    QueueItem item;
    QueueItemInit(&item, QUEUE_CLIENT_PERIODIC, 0, def.nSlaveID, QUEUE_STATUS_UNKNOWN, nullptr, nullptr, command,
                  def.MACaddress);
    return item;
}

int PostRequest(const DeviceDefinitionRecord& def, uint16_t command)
{
    const QueueItem item = MakeRequestItem(def, command);
    return PostToWiHartLowPriorityQueue(&item);
}

void Advance(int fileIdx, uint32_t step) { AdvanceHandshakingStep(fileIdx, step); }

// Gives 0 for a failed read as well as for a stored 0; AskSubDevices84 takes both as a walk that
// has not begun.
uint16_t ReadCmd84Index(int fileIdx)
{
    uint8_t request[kSlotBufferSize] = {};
    if (ReadDeviceCmdData(fileIdx, HART_IDX_CMD0084_REQ, request, sizeof request) != 0) return 0;
    return GetU16BE(request);
}

// Replaces the first two bytes of the stored command 84 request and keeps the rest, so the old
// request is read first and nothing is written when that read fails. Index 258, for instance,
// becomes the bytes 1 and 2.
void WriteCmd84Index(int fileIdx, uint16_t index)
{
    uint8_t request[kSlotBufferSize] = {};
    const size_t size = GetHartCmdDataLength(HART_IDX_CMD0084_REQ);
    if (size < 2 || size > sizeof request) return;
    if (ReadDeviceCmdData(fileIdx, HART_IDX_CMD0084_REQ, request, sizeof request) != 0) return;
    PutU16BE(request, index);
    WriteDeviceCmdDataRaw(fileIdx, HART_IDX_CMD0084_REQ, request, size);
    SetCmdMarker(fileIdx, HART_IDX_CMD0084_REQ);
}

// Creates missing records for sub-device indexes from 1 up to the count of the last join. Existing
// ones are skipped, so a repeated run adds just what is missing.
void CreateSubDeviceRecords(int fileIdx)
{
    DeviceDefinitionRecord def{};
    if (ReadDeviceDefinition(fileIdx, &def) != 0) return;
    fnLog(1, "\nSlave ID = %d\nFile Index = %d \nNum Sub Devices = %d\nNum Sub Devices Last Join = %d\n",
          def.nSlaveID, fileIdx, static_cast<int>(def.nNumOfSubDevices), static_cast<int>(def.nNumSubDevicesLastJoin));
    const uint32_t count = std::min(def.nNumSubDevicesLastJoin, kMaxSubDevices);
    for (uint32_t k = 1; k <= count; ++k) {
        const uint16_t index = static_cast<uint16_t>(k);
        int existing = -1;
        if (GetFileIndexByMacAndSubDeviceIndex(def.MACaddress, index, &existing) == 0) {
            fnLog(1, "\nSub Device already in database ***** CMD 84 ***** Periodic : # subDevice index = %d\n", k);
            continue;
        }
        // The device's own count says nothing of the room left: stop when full.
        if (WriteNewSubDeviceRecordEntry(def.MACaddress, index, def.nMoteId) < 0) {
            fnLog(2, "\nSub device index %d of %s not created: the device database is full\n", k, def.MACaddress);
            break;
        }
        fnLog(1, "\nSub device new entry created ***** CMD 84 ***** Periodic : %s # subDevice index = %d\n",
              def.MACaddress, k);
    }
}

// Starts the walk at the highest sub-device index. With three sub-devices and a stored 0, index 3
// is written and asked for; later calls find a non-zero index and leave it alone, so this function
// repeats a request but does not move the walk on.
void AskSubDevices84(int fileIdx, const DeviceDefinitionRecord& def)
{
    uint16_t index = ReadCmd84Index(fileIdx);
    if (index == 0) {
        index = static_cast<uint16_t>(std::min(def.nNumOfSubDevices, kMaxSubDevices));
        WriteCmd84Index(fileIdx, index);
    }
    if (IsRequestPending(fileIdx, HART_IDX_CMD0084_RSP) == 0) PostRequest(def, 84);
}

// Decides whether the handshake asks for command 20. The revision is byte 4 of the command 0
// answer, so at least five bytes must be stored; a failed read counts as an older device and skips
// the command.
bool IsHart6OrLater(int fileIdx)
{
    uint8_t response[kSlotBufferSize] = {};
    // A short stored answer has no revision byte: treated as below 6.
    if (ReturnDataSizeByHartCmd(fileIdx, HART_IDX_CMD0000_RSP) <= kCmd0RevisionByte) return false;
    if (ReadDeviceCmdData(fileIdx, HART_IDX_CMD0000_RSP, response, sizeof response) != 0) return false;
    return response[kCmd0RevisionByte] >= kFirstHart6Revision;
}

// Asks for burst messages 0 to 3, at most one request per call, with the number in byte 0 of the
// stored command 105 request. The number is not raised here. Once it is 4, this call stores
// bursting state 1 and sends nothing; def is a copy read earlier, so the next call sees that state
// and moves the step on.
void ReadBurstMessages(int fileIdx)
{
    DeviceDefinitionRecord def{};
    if (ReadDeviceDefinition(fileIdx, &def) != 0) return;
    if (def.nBurstingState == 1) {
        Advance(fileIdx, DEVICE_INIT_COMPLETE);
        return;
    }
    if (IsRequestPending(fileIdx, HART_IDX_CMD0105_RSP) != 0) return;
    uint8_t request[kSlotBufferSize] = {};
    const size_t size = GetHartCmdDataLength(HART_IDX_CMD0105_REQ);
    if (size < 1 || size > sizeof request) return;
    ReadDeviceCmdData(fileIdx, HART_IDX_CMD0105_REQ, request, sizeof request);
    bool finished = false;
    if (def.nBurstMessage <= kLastBurstMessage) {
        request[0] = static_cast<uint8_t>(def.nBurstMessage);
    } else {
        // 4 after the last message; anything above would otherwise ask for ever.
        finished = true;
        WriteDeviceDefinitionField(fileIdx, kDefBurstingState, static_cast<uint32_t>(1));
        WriteDeviceDefinitionField(fileIdx, kDefBurstMessage, kBurstWalkEnded);
        DebugLog(kDebugSectionBurst, "Periodic - Burst message processing complete for Device MAC = %s",
                 def.MACaddress);
    }
    WriteDeviceCmdDataRaw(fileIdx, HART_IDX_CMD0105_REQ, request, size);
    SetCmdMarker(fileIdx, HART_IDX_CMD0105_REQ);
    if (finished) return;
    DebugLog(kDebugSectionBurst, "Periodic - Sending Cmd 105, Burst Message = %d, Device MAC = %s",
             static_cast<int>(def.nBurstMessage), def.MACaddress);
    PostRequest(def, 105);
}

// Processing state 1 makes ProcessLiveDevices hand the device to RefreshOperationalDeviceData from
// the next cycle on, which ends the handshake calls. The mapping change is announced just when the
// add hook returns 1.
void CompleteHandshake(int fileIdx, const DeviceDefinitionRecord& def, const PeriodicHooks& hooks)
{
    WriteDeviceDefinitionField(fileIdx, kDefProcessingState, static_cast<uint32_t>(1));
    fnLog(1, "\n%s (slave id: %d) has completed handshaking\n", def.MACaddress, def.nSlaveID);
    if (hooks.addNewDeviceToMappingOrderTable != nullptr && hooks.addNewDeviceToMappingOrderTable(fileIdx) == 1 &&
        hooks.notifyAutoModbusMappingChange != nullptr) {
        hooks.notifyAutoModbusMappingChange("HandleDeviceInit");
    }
    UpdateGatewayNumberOfDevices();
}

PeriodicHooks g_handshakeHooks{};

}  // namespace

void SetHandshakeHooks(const PeriodicHooks& hooks) { g_handshakeHooks = hooks; }

// The answer marker is tested before the pending state, so an answer already stored is not asked
// for again. A return of 1 does not move the step, and 0 also covers a command without a table
// row, for which nothing is sent.
int SendHandshakingCommand(int fileIdx, uint16_t command, const DeviceDefinitionRecord& definition)
{
    const HartTxCmdEntry* row = GetHartTxCmdTableElement(command);
    if (row == nullptr) return 0;
    const int32_t responseIdx = static_cast<int32_t>(row->nResponseDataIdx);
    if (IsResponseMarkerSet(fileIdx, responseIdx) != 0) return 1;
    if (IsRequestPending(fileIdx, responseIdx) == 0) PostRequest(definition, command);
    return 0;
}

// Works through one step on a copy of the record read at entry. Steps that post a command stay
// until its answer has been handled, and post again when nothing is pending. A record that is not
// DEVICE_TYPE_WIHART sends nothing in the five steps from DEVICE_INIT_CMD_74 to
// DEVICE_INIT_FINALIZE_SUB_DEVICES and spends one call on each.
void HandleDeviceInit(int fileIdx)
{
    DeviceDefinitionRecord def{};
    if (ReadDeviceDefinition(fileIdx, &def) != 0) return;
    DebugLog(kDebugSectionPeriodic, "Device %s Initializing, Index: %d, SlaveId: %d, Substate: %d", def.DeviceLongTag,
             fileIdx, def.nSlaveID, static_cast<int>(def.nHandshakingStep));
    // A sub-device keeps its step, with no command posted, until its command 77 request holds a
    // marker.
    if (def.eDeviceType == DEVICE_TYPE_SUB_DEVICE && IsRequestMarkerSet(fileIdx, HART_IDX_CMD0077_REQ) == 0) return;
    const bool device = IsWiHartDevice(def);
    switch (def.nHandshakingStep) {
    case DEVICE_INIT_CMD_0:
        // A result of 1 means the command 0 answer is already stored, so the start is logged after
        // that answer and not when the request goes out.
        if (SendHandshakingCommand(fileIdx, 0, def) == 1)
            fnLog(1, "\n%s (slave id: %d) has started handshaking process.\n", def.MACaddress, def.nSlaveID);
        break;
    case DEVICE_INIT_CMD_74:
        if (device)
            SendHandshakingCommand(fileIdx, 74, def);
        else
            Advance(fileIdx, DEVICE_INIT_SUB_DEVICES);
        break;
    case DEVICE_INIT_SUB_DEVICES:
        if (device) CreateSubDeviceRecords(fileIdx);
        Advance(fileIdx, DEVICE_INIT_CMD_84_DEVICE);
        break;
    case DEVICE_INIT_CMD_84_DEVICE:
        if (device) {
            // Index 0 stands for the device itself, and it has to be in the stored request before
            // the command is posted.
            WriteCmd84Index(fileIdx, 0);
            SendHandshakingCommand(fileIdx, 84, def);
        } else {
            Advance(fileIdx, DEVICE_INIT_CMD_84_SUB_DEVICES);
        }
        break;
    case DEVICE_INIT_CMD_84_SUB_DEVICES:
        // A device without sub-devices goes straight to command 20 and passes over the finalize
        // step; one with sub-devices stays here while command 84 is being asked.
        if (!device)
            Advance(fileIdx, DEVICE_INIT_FINALIZE_SUB_DEVICES);
        else if (def.nHasSubDevices != 1)
            Advance(fileIdx, DEVICE_INIT_CMD_20);
        else
            AskSubDevices84(fileIdx, def);
        break;
    case DEVICE_INIT_FINALIZE_SUB_DEVICES:
        fnLog(1, "%s", "\nDEVICE_INIT_FINALIZE_SUB_DEVICES \n");
        if (device) FinalizeSubDevices(fileIdx, def);
        Advance(fileIdx, DEVICE_INIT_CMD_20);
        break;
    case DEVICE_INIT_CMD_20:
        if (!IsHart6OrLater(fileIdx))
            Advance(fileIdx, DEVICE_INIT_CMD_7);
        else
            SendHandshakingCommand(fileIdx, 20, def);
        break;
    case DEVICE_INIT_CMD_7:
        SendHandshakingCommand(fileIdx, 7, def);
        break;
    case DEVICE_INIT_CMD_13:
        SendHandshakingCommand(fileIdx, 13, def);
        break;
    case DEVICE_INIT_CMD_105:
        if (device) {
            ReadBurstMessages(fileIdx);
        } else {
            // Command 105 is not sent for these records; the answer marker is set without an
            // answer.
            SetCmdMarker(fileIdx, HART_IDX_CMD0105_RSP);
            Advance(fileIdx, DEVICE_INIT_COMPLETE);
        }
        break;
    case DEVICE_INIT_COMPLETE:
        CompleteHandshake(fileIdx, def, g_handshakeHooks);
        break;
    default:
        break;
    }
}

void RefreshOperationalDeviceData(int fileIdx)
{
    DeviceDefinitionRecord def{};
    if (ReadDeviceDefinition(fileIdx, &def) != 0) return;
    for (const uint16_t command : kRefreshCommands) {
        const HartTxCmdEntry* row = GetHartTxCmdTableElement(command);
        if (row == nullptr) continue;
        // Once the stored response code is 64, the command is not polled for as long as that code
        // stays stored.
        if (ReadDeviceCmdResponseCode(fileIdx, command) == kCodeNotImplemented) continue;
        if (command == kBatteryLifeCommand &&
            (def.nNoBatteryLifePoll == 1 || def.eDeviceType == DEVICE_TYPE_SUB_DEVICE)) {
            continue;
        }
        const int32_t responseIdx = static_cast<int32_t>(row->nResponseDataIdx);
        if (IsRequestPending(fileIdx, responseIdx) != 0 || IsDeviceDataStale(fileIdx, responseIdx) == 0) continue;
        DebugLog(kDebugSectionRefresh, "MAC = %s, Hart Cmd Idx = %d", def.MACaddress, static_cast<int>(responseIdx));
        const QueueItem item = MakeRequestItem(def, command);
        PostToWiHartLowPriorityQueueNoWake(&item);
    }
}

// Ends a request whose answer did not come. The WirelessHART buffer is released in both cases; the
// client's buffer is either handed on with the completed request or returned to the pool that the
// client id selects.
int OnTxStackTimeout(TxStackItem* item)
{
    if (item == nullptr) return 0;
    PoolMgrFreeWiHartRequestItem(&item->wiHartData);
    if (TxStackItemHasFlags(item, QUEUE_FLAG_REPORT_TIMEOUT) != 0) {
        CompletedRequest request{};
        request.clientId = item->clientId;
        request.clientSocket = item->clientSocket;
        request.slaveAddress = item->slaveAddress;
        request.clientItem = item->clientItem;
        request.wiHartData = nullptr;
        request.hartCmd = item->hartCmd;
        std::copy(std::begin(item->uniqueId), std::end(item->uniqueId), std::begin(request.uniqueId));
        request.rawForward = item->rawForward;
        // The request now holds the client's buffer. Clearing the pointer keeps the stack item
        // from naming it too, where a later release through the item would free it a second time.
        item->clientItem = nullptr;
        CompleteRequest(request, QUEUE_WIHART_TIMEOUT);
        return 0;
    }
    PoolMgrFreeItemBySource(&item->clientItem, item->clientId);
    return 0;
}
