/*
 * Drains the notification queue on one worker thread and dispatches each item by its kind to a
 * handler, using a single shared work area, m_rx, that is cleared before every item. For an
 * answer, HandleData finds the device by MAC, unwraps command 77 when a sub-device replied, then
 * looks up the originating request by callback id, and that request decides which command the
 * answer counts for. The database is written before CompleteTxStackRequests hands the response to
 * requesters, so they find the record already updated. Live, down, packet-sent and pipe
 * notifications change device records, the Tx stack or the fast-pipe state instead.
 */
#include "wihart/wihart_rx.h"
#include "wihart/wihart_tx.h"

#include <atomic>
#include <cstring>

#include "board/gpio.h"
#include "core/bytes.h"
#include "core/worker.h"
#include "core/log.h"
#include "core/os.h"
#include "core/pool.h"
#include "devicedb/cmddata.h"
#include "devicedb/cmdlayout.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "devicedb/stores.h"
#include "hartcmd/gateway_record.h"
#include "hartcmd/hart_tx_cmd.h"
#include "wihart/lnm_channel.h"
#include "wihart/wihart_queues.h"

namespace {

inline constexpr uint16_t kCmdWrapSubDevice = 77;
// As the embedded command, 31 says that the real command number is 16 bits wide and sits in the
// first two data bytes.
inline constexpr uint16_t kCmdExtended = 31;
inline constexpr uint16_t kCmdReadSubDeviceIdentity = 84;
inline constexpr uint16_t kCmdReadAggregated = 78;
inline constexpr uint8_t kResponseCodeSubDeviceIndexInvalid = 64;
inline constexpr int kDebugSectionMoteDown = 5;
inline constexpr int kDebugSectionFastPipe = 36;
inline constexpr uint32_t kPipeStatusOn = 2;
inline constexpr uint32_t kPipeStatusOff = 0;
// Command 77 answer layout: address 3..7, embedded command 8, count 9, code
// 10, device status 11, data from 12.
inline constexpr size_t kWrapAddress = 3;
inline constexpr size_t kWrapCommand = 8;
inline constexpr size_t kWrapCount = 9;
inline constexpr size_t kWrapCode = 10;
inline constexpr size_t kWrapStatus = 11;
inline constexpr size_t kWrapData = 12;

WorkerThread m_rxThread;
// Atomic because the setter may run on another thread than the wait that loads it.
std::atomic<uint32_t> m_rxWaitTimeoutMs{kWiHartRxWaitTimeoutMs};
std::atomic<FastPipePendingClearFunc> m_fastPipeClear{nullptr};

// Per-notification state, owned by the Rx thread and rebuilt for each item.
struct RxNotification {
    // Mote id 1 is treated as the gateway itself in HandleMoteLive; other ids are field devices.
    uint32_t moteId;
    char mac[kMacTextSize];
    // UnwrapSubDeviceAnswer and HandleData rewrite this in place: after them, cmd may be the
    // embedded or the requested command rather than the one received.
    HartMessage message;
    int32_t kind;
    int32_t burst;
    // 0 means that the notification belongs to no request, so the Tx stack is not searched for it.
    uint32_t callbackId;
    // Filled step by step while the answer is decoded; CompleteTxStackRequests copies it into a
    // pool buffer for a requester that wants data.
    WiHartClientResponse response;
};
RxNotification m_rx;

// Loads the timeout afresh on every call, so a changed value applies from the next wait, not to
// one already in progress. Only result 2 is reported as true.
bool RxWait(void*)
{
    return WaitForNotification(m_rxWaitTimeoutMs.load()) == 2;
}

void RxWork(void*)
{
    ProcessWiHartNotifications();
}

// Codes 33 to 36 are HART's delayed-response range: the device has not delivered its final answer
// yet. HandleData therefore neither counts them as bad responses nor logs them as errors, and may
// ask again.
bool IsDelayedResponseCode(uint8_t code)
{
    return code >= 33 && code <= 36;
}

// Splits one clock reading, so both parts belong to the same instant: 1234567 ms gives 1234 s and
// 567000 us.
void Now(int64_t* seconds, int64_t* microseconds)
{
    const uint64_t ms = GetRealtimeMs();
    *seconds = static_cast<int64_t>(ms / 1000);
    *microseconds = static_cast<int64_t>(ms % 1000) * 1000;
}

// The adapter's command 77 answer: the sub-device's own answer in response
// and message. False when the answer is malformed or the sub-device unknown.
bool UnwrapSubDeviceAnswer(RxNotification& rx, uint8_t* dataLength, int* subIdx, uint8_t* subSlave, int* hasData)
{
    // The wrapped answer is replaced in place: once this returns true, the message reads as if the
    // sub-device had answered directly. On false, the message and the sub-device fields of the
    // response are left as they were.
    HartMessage& m = rx.message;
    const uint8_t* d = m.uHartResponseData;
    const size_t outer = *dataLength;
    // The count is read only if the answer reaches that far; a shorter one gives 0 and fails the
    // length check below.
    const uint8_t count = outer > kWrapCount ? d[kWrapCount] : 0;
    // A count above 3 is needed because an extended answer holds at least code, status and the two
    // command bytes.
    const bool extended = outer > kWrapCommand && d[kWrapCommand] == kCmdExtended && count > 3;
    // Embedded count covers its code and status (and the 16-bit command when extended).
    if (outer < kWrapData || count < (extended ? 4 : 2) || static_cast<size_t>(kWrapCode) + count > outer) {
        fnLog(2, "\n Malformed command 77 answer from MAC %s, byte count %u, embedded byte count %u\n", rx.mac,
              static_cast<unsigned>(outer), static_cast<unsigned>(count));
        return false;
    }
    // The lookup takes the address in the database's byte order, whereas the response further down
    // keeps the bytes as they came off the wire.
    uint8_t stored[kUniqueAddressSize];
    ConvertAddressToWireOrder(d + kWrapAddress, stored);
    if (GetFileIndexByMacAndUniqueId(rx.mac, stored, subIdx) != 0 || *subIdx < 0) {
        fnLog(2, "\n Response For Unrecognized Device Received \n MAC ID AND UNIQUE 5-BYTE ADDRESS COMBINATION NOT "
                 "FOUND\n");
        *subIdx = -1;
        return false;
    }
    WiHartClientResponse& r = rx.response;
    r.IsSubDevice = 1;
    r.SubDeviceStatus = d[kWrapStatus];
    r.SubDeviceResponseCode = d[kWrapCode];
    std::memcpy(r.SubDeviceAddress, d + kWrapAddress, sizeof r.SubDeviceAddress);
    // Embedded count 7 in a plain answer means code, status and 5 data bytes from offset 12. In an
    // extended one it means code, status, the command at 12 and 13, and 3 data bytes from 14. Both
    // end at offset 17, which the check above has held within the outer length.
    const uint16_t command = extended ? GetU16BE(d + kWrapData) : d[kWrapCommand];
    const size_t from = extended ? kWrapData + 2 : kWrapData;
    const uint8_t length = static_cast<uint8_t>(count - (extended ? 4 : 2));
    // d points into the message buffer that is cleared below, so code, status and data are copied
    // out first; reading them after the memset would give zeros.
    const uint8_t code = d[kWrapCode];
    const uint8_t status = d[kWrapStatus];
    uint8_t embedded[sizeof m.uHartResponseData]{};
    std::memcpy(embedded, d + from, length);
    *dataLength = length;
    // Tells the parser that the sub-device sent a code and status but no data.
    if (length == 0) *hasData = 0;
    m.cmd = command;
    m.ResponseCode = code;
    std::memset(m.uHartResponseData, 0, sizeof m.uHartResponseData);
    std::memcpy(m.uHartResponseData, embedded, length);
    SetWiHartClientResponseData(&r, command, embedded, length);
    fnLog(1, "\n EMBEDDED HART COMMAND = %d \n", command);
    if (code != 0) IncNumBadResponses(GetWiHartRxThreadData());
    *subSlave = ReadSlaveIdByIndex(*subIdx);
    WriteDeviceStatusField(*subIdx, 5, status);
    return true;
}

// Store and parse one answer in the target's record.
void StoreAndParse(RxNotification& rx, int target, int32_t cmdIdx, uint8_t dataLength, int storeLength, int hasData)
{
    HartMessage& m = rx.message;
    const uint16_t command = m.cmd;
    // The answer starts with a 16-bit sub-device index that chooses the record: bytes 00 00 mean
    // the target itself, 00 03 the sub-device with index 3 behind the same MAC. An index without a
    // record is not stored, yet the answer is still parsed against the target.
    if (command == kCmdReadSubDeviceIdentity && m.ResponseCode != kResponseCodeSubDeviceIndexInvalid) {
        const uint16_t index = GetU16BE(m.uHartResponseData);
        m.ByteCount = dataLength;
        if (index == 0) {
            WriteDeviceDataRecord(target, cmdIdx, m, storeLength);
        } else {
            int subIdx = -1;
            if (GetFileIndexByMacAndSubDeviceIndex(rx.mac, index, &subIdx) == 0 && subIdx >= 0) {
                WriteDeviceDataRecord(subIdx, cmdIdx, m, storeLength);
            }
        }
        ParseHartRxResponse(m, target, hasData);
        return;
    }
    // With code 64 there is no identity to store, so just the response code is written and the
    // data stored earlier stays.
    if (command == kCmdReadSubDeviceIdentity) {
        WriteDeviceCmdResponseCode(target, kCmdReadSubDeviceIdentity, kResponseCodeSubDeviceIndexInvalid);
        ParseHartRxResponse(m, target, hasData);
        return;
    }
    m.ByteCount = dataLength;
    // An aggregated answer is not stored under its own command; it goes straight to the parser.
    if (command == kCmdReadAggregated) {
        ParseHartRxResponse(m, target, hasData);
        return;
    }
    // Parsing depends on the write: if the record cannot be stored, nothing derived from the
    // answer is updated either.
    if (WriteDeviceDataRecord(target, cmdIdx, m, storeLength) == 0) {
        ParseHartRxResponse(m, target, hasData);
    } else {
        fnLog(2, "WriteDeviceDataRecord Failed\n");
    }
}

// Works in a fixed order: find the device, unwrap, match with the request, store, then complete.
// Later steps rely on m.cmd, target, targetSlave and valid as the earlier ones left them, so
// moving a step changes where the answer lands.
void HandleData(RxNotification& rx)
{
    HartMessage& m = rx.message;
    ThreadData* record = GetWiHartRxThreadData();
    int storeLength = 1;
    // Burst messages are counted apart from other answers and reach the record write with
    // storeLength 0 instead of 1.
    if (rx.burst == 1) {
        IncNumBurstMessages(record);
        storeLength = 0;
    } else {
        IncNumNonBurstMsgs(record);
    }
    // This index must follow m.cmd, so it is looked up again after an unwrap and after the
    // request's command replaces the received one.
    int32_t cmdIdx = fnGetHartCmdIdxByHartCmdResponse(m.cmd);
    int hasData = 1;
    bool valid = false;
    int logLevel = 1;
    int target = -1;
    uint8_t targetSlave = 0;
    uint8_t dataLength = 0;
    int deviceIdx = -1;
    // Success is 1 here, while GetFileIndexByMac and its relatives in this code return 0 for it.
    // For an unknown MAC target stays -1, so nothing is stored unless the request match below
    // supplies another target.
    if (GetMoteFileIndexByMac(rx.mac, &deviceIdx) != 1 || deviceIdx < 0) {
        fnLog(2, "Notification Data Entry Failed : MAC ID NOT FOUND\n");
        deviceIdx = -1;
        logLevel = 2;
    } else {
        targetSlave = ReadSlaveIdByIndex(deviceIdx);
        target = deviceIdx;
        WriteDeviceStatusField(deviceIdx, 4, m.DeviceStatus);
        DeviceDefinitionRecord def{};
        ReadDeviceDefinition(deviceIdx, &def);
        rx.response.IsNetworkDevice = 1;
        rx.response.DeviceStatus = m.DeviceStatus;
        rx.response.ResponseCode = m.ResponseCode;
        ConvertAddressToWireOrder(def.Address, rx.response.DeviceAddress);
        // ByteCount includes one byte that is not data: 9 gives 8 data bytes. The test keeps a
        // count of 0 from wrapping round to 255.
        dataLength = m.ByteCount > 0 ? static_cast<uint8_t>(m.ByteCount - 1) : 0;
        // A command 77 answer is unwrapped only with code 0. With another code it is the adapter's
        // own refusal and holds no embedded answer.
        if (m.cmd != kCmdWrapSubDevice || m.ResponseCode != 0) {
            rx.response.IsSubDevice = 0;
            if (dataLength == 0) hasData = 0;
            SetWiHartClientResponseData(&rx.response, m.cmd, m.uHartResponseData, dataLength);
            valid = true;
        } else {
            int subIdx = -1;
            uint8_t subSlave = 0;
            valid = UnwrapSubDeviceAnswer(rx, &dataLength, &subIdx, &subSlave, &hasData);
            if (valid) {
                cmdIdx = fnGetHartCmdIdxByHartCmdResponse(m.cmd);
                // A sub-device without a slave id leaves the adapter as the target, for storage as
                // well as for completing the request.
                if (subSlave != 0) {
                    target = subIdx;
                    targetSlave = subSlave;
                }
            } else {
                logLevel = 2;
            }
        }
    }
    // Keeps the received command, because m.cmd may be replaced by the requested one just below.
    const uint16_t responseCmd = m.cmd;
    int32_t requestCmd = -1;
    TxStackItem entry{};
    bool haveEntry = rx.callbackId != 0 && TxStackFindByCallbackId(rx.callbackId, &entry) == 1;
    if (rx.callbackId != 0 && !haveEntry && WaitForWiHartSendsAssigned(kWiHartSendAssignWaitMs) == 1) {
        // The answer overtook its own send: look again once the id is assigned.
        haveEntry = TxStackFindByCallbackId(rx.callbackId, &entry) == 1;
    }
    // The range check makes the cast to 16 bits exact; an entry without a valid command leaves the
    // answer under its received command.
    if (haveEntry && entry.hartCmd >= 0 && entry.hartCmd <= 0xFFFF) {
        requestCmd = entry.hartCmd;
        m.cmd = static_cast<uint16_t>(entry.hartCmd);
        cmdIdx = fnGetHartCmdIdxByHartCmdResponse(m.cmd);
        if (responseCmd != m.cmd) {
            // Example: command 3 for a sub-device goes out inside 77, and the adapter refuses it.
            // The answer arrives as 77 while the stack entry holds 3, so m.cmd becomes 3 and the
            // code is recorded for the sub-device with the entry's slave id.
            if (responseCmd == kCmdWrapSubDevice) {
                // The adapter refused the wrapper: the code belongs to the sub-device's command.
                targetSlave = entry.slaveId;
                int idx = -1;
                target = GetFileIndexBySlaveId(entry.slaveId, &idx) == 0 ? idx : -1;
                StoreSubDeviceCommandResponseCode(entry.slaveId, m.cmd, m.ResponseCode);
            } else {
                // Another command's bytes never go into this command's slot.
                fnLog(2, "\n Answer of cmd %d does not match request cmd %d, CallBackId %u: not stored\n",
                      responseCmd, m.cmd, rx.callbackId);
                valid = false;
            }
            if (m.ResponseCode != 0 && !IsDelayedResponseCode(m.ResponseCode)) logLevel = 2;
            // With differing commands, the received bytes are not data of the requested command,
            // so the parser must not read them as such.
            hasData = 0;
        }
    }
    // Comes after the match so that the answer is counted under the command that was requested.
    if (deviceIdx >= 0) UpdateCommandResponseStatistics(rx.mac, m.cmd);
    // Command 78 is let through even if it is not in the supported list, since StoreAndParse only
    // parses it. A target of -1 or a rejected answer stops here but can still complete its request
    // below.
    if ((IsHartCmdSupported(m.cmd) == 1 || m.cmd == kCmdReadAggregated) && target >= 0 && valid) {
        StoreAndParse(rx, target, cmdIdx, dataLength, storeLength, hasData);
    }
    if (m.ResponseCode != 0 && !IsDelayedResponseCode(m.ResponseCode)) {
        IncNumBadResponses(record);
        uint32_t moteId = rx.moteId;
        fnLog(0, "Bad Hart Response received for MAC %s MoteId %d Hart Cmd Number %d\n", rx.mac,
              static_cast<int>(moteId), m.cmd);
        logLevel = 2;
    }
    fnLog(logLevel,
          "\n Request HART COMMAND = %d \n Response HART COMMAND = %d \n Mote Id = %d \n Slave Id = %d \n MAC = %s \n "
          "Burst Mode = %d \n Response Code = %d \n CallBackId = %d \n",
          requestCmd, responseCmd, static_cast<int>(rx.moteId), targetSlave, rx.mac, rx.burst, m.ResponseCode,
          static_cast<int>(rx.callbackId));
    // Asking again needs the original request, so a delayed code without a stack entry is treated
    // as a final answer.
    const uint32_t delayed = IsDelayedResponseCode(m.ResponseCode) && haveEntry ? 1 : 0;
    // Has to stay last: requesters may act as soon as they are completed, and by now both the
    // record and the response are finished.
    CompleteTxStackRequests(rx.mac, targetSlave, m.cmd, &rx.response, rx.callbackId, delayed);
}

// A MAC not in the database gets a new record; a known one has its live time refreshed and, unless
// it is the gateway, its add-device functions called.
void HandleMoteLive(const RxNotification& rx)
{
    int64_t s = 0;
    int64_t us = 0;
    Now(&s, &us);
    fnLog(1, "\n Mote Id = %d \n MAC LIVE = %s \n", static_cast<int>(rx.moteId), rx.mac);
    int fileIdx = -1;
    if (IsMoteInDatabaseByMac(rx.mac) != 1) {
        fileIdx = WriteNewDeviceRecordEntry(rx.moteId, rx.mac);
    } else if (GetFileIndexByMac(rx.mac, &fileIdx) == 0 && fileIdx >= 0) {
        if (rx.moteId != 1) CallAddDeviceFuncs(rx.mac);
        WriteDeviceLiveTime(fileIdx, s, us);
    }
    // Skips both -1, when no record was found or created, and record 0, where the gateway's own
    // command data is read from. Status 0 means connected; HandleMoteDown writes 1.
    if (fileIdx > 0) SetDeviceConnectionStatus(fileIdx, 0);
    if (rx.moteId == 1) {
        SetGatewayLiveStatus(1);
    } else {
        UpdateGatewayNumberOfDevices();
        fnToggleDeviceGpio(0);
    }
}

// Disconnect and down notifications both end here. The status is set by MAC, so that call is made
// even if the index lookup failed.
void HandleMoteDown(const RxNotification& rx)
{
    int64_t s = 0;
    int64_t us = 0;
    Now(&s, &us);
    fnLog(1, "\n Mote Id = %d \n MAC DOWN OR DISCONNECTED = %s \n", static_cast<int>(rx.moteId), rx.mac);
    int fileIdx = -1;
    if (GetFileIndexByMac(rx.mac, &fileIdx) == 0 && fileIdx >= 0) {
        WriteDeviceDownTime(fileIdx, s, us);
        IncrementDeviceDownCount(fileIdx);
    }
    DebugLog(kDebugSectionMoteDown, "Mote Down event received for MAC = %s", rx.mac);
    DebugLog(kDebugSectionMoteDown, "Device MAC = %s is marked as Disconnected", rx.mac);
    SetDeviceConnectionStatusByMac(rx.mac, 1);
    UpdateGatewayNumberOfDevices();
    // Requests still waiting for this device will get no answer, so they leave the stack now. The
    // Tx thread may be in the middle of sending one; SendNow detects that its entry has gone.
    TxStackRemoveByMac(rx.mac, nullptr);
    // The output is set to 1 when no live device remains and back to 0 by the next device that
    // joins. The count is taken after the status change so that this device is no longer included.
    if (GetLiveDeviceCount() == 0) fnToggleDeviceGpio(1);
}

void HandlePacketSent(const RxNotification& rx)
{
    fnLog(0, "\n Net Packet Sent ACK for MAC = %s \n CallBackId = %d \n", rx.mac, static_cast<int>(rx.callbackId));
    // The key carries the MAC but no particular command. The call sets to 0 the mark that Attach
    // sets to 1 for a request sharing another's send.
    const TxStackItem key = TxStackMakeKey(rx.mac, 0, kHartCmdNone, 0);
    TxStackMarkNoReset(&key, 0);
}

void HandlePipe(const RxNotification& rx, bool on)
{
    DebugLog(kDebugSectionFastPipe, on ? "NetPipeOn event received for MAC = %s" : "NetPipeOff event received for MAC = %s",
             rx.mac);
    int fileIdx = -1;
    if (GetFileIndexByMac(rx.mac, &fileIdx) == 0 && fileIdx >= 0) {
        const uint32_t status = on ? kPipeStatusOn : kPipeStatusOff;
        WriteDeviceDefinitionField(fileIdx, 29, status);
        DebugLog(kDebugSectionFastPipe,
                 on ? "Writing pipe status ON in Database for MAC = %s" : "Writing pipe status OFF in Database for MAC = %s",
                 rx.mac);
    }
    // Loaded once, so the pointer tested is the one called even if the setter runs in between. It
    // is called for a change in either direction and even when the MAC has no record.
    FastPipePendingClearFunc clear = m_fastPipeClear.load();
    if (clear != nullptr) clear();
}

}  // namespace

// The function given here runs on the thread that processes notifications, not on the caller's.
void SetFastPipePendingClear(FastPipePendingClearFunc clear)
{
    m_fastPipeClear.store(clear);
}

ThreadData* CreateWiHartRxThreadData(ThreadData** slot)
{
    return m_rxThread.Create(slot);
}

int StartWiHartRxThread()
{
    return m_rxThread.Start(WiHartRxThread, "WiHartRx") ? 0 : -1;
}

void FreeWiHartRxThreadData(ThreadData** slot)
{
    // Joins only if the slot holds this thread's own record; an empty slot or another thread's
    // record is left alone.
    if (slot != nullptr && *slot != nullptr && *slot == m_rxThread.record()) m_rxThread.Join();
}

ThreadData* GetWiHartRxThreadData()
{
    return m_rxThread.record();
}

void SetWiHartRxRunning(uint32_t running)
{
    m_rxThread.SetRunning(running != 0);
}

void SetWiHartRxWaitTimeout(uint32_t ms)
{
    m_rxWaitTimeoutMs.store(ms);
}

// Body of the worker: the shared loop alternates RxWait and RxWork under the control of the
// running flag.
void* WiHartRxThread(void*)
{
    const WorkerHooks hooks{.wait = RxWait, .setup = nullptr, .work = RxWork, .context = nullptr,
                            .exitLine = "\n WiHart Rx Exit \n"};
    RunWorkerLoop(m_rxThread.record(), m_rxThread.running(), hooks);
    return nullptr;
}

// The count is taken once, so notifications arriving meanwhile wait for the next pass and a steady
// stream cannot keep one pass going. Since m_rx is shared, two calls must not overlap.
void ProcessWiHartNotifications()
{
    const int count = GetNotificationCount();
    for (int i = 0; i < count; ++i) {
        RxNotification& rx = m_rx;
        // Without this, a callback id or response field from the previous notification could leak
        // into this one.
        std::memset(&rx, 0, sizeof rx);
        // Marks a data item too short to hold a HART answer: the reader leaves it untouched.
        rx.message.cmd = 0xFFFF;
        rx.message.ByteCount = 0xFF;
        rx.message.ResponseCode = 0xFF;
        if (GetNextNotification(&rx.moteId, rx.mac, &rx.message, &rx.kind, &rx.burst, &rx.callbackId) != 1) break;
        switch (rx.kind) {
        case NOTIFICATION_DATA:
            // All three markers must be unchanged: a real answer may match one of them by chance.
            if (rx.message.cmd == 0xFFFF && rx.message.ByteCount == 0xFF && rx.message.ResponseCode == 0xFF) {
                fnLog(2, "\n Data notification from MAC %s too short for a HART answer\n", rx.mac);
                break;
            }
            HandleData(rx);
            break;
        case NOTIFICATION_NET_MOTE_LIVE:
            HandleMoteLive(rx);
            break;
        case NOTIFICATION_NET_MOTE_DISCONNECT:
        case NOTIFICATION_MOTE_DOWN:
            HandleMoteDown(rx);
            break;
        case NOTIFICATION_NET_PACKET_SENT:
            HandlePacketSent(rx);
            break;
        case NOTIFICATION_NET_PIPE_ON:
            HandlePipe(rx, true);
            break;
        case NOTIFICATION_NET_PIPE_OFF:
            HandlePipe(rx, false);
            break;
        default:
            break;
        }
    }
}

// One answer can complete several requests, because Attach gives an identical request the callback
// id of the one already sent. The loop runs until no entry with that id is left.
void CompleteTxStackRequests(const char*, uint8_t slaveId, uint16_t, const WiHartClientResponse* response,
                             uint32_t callbackId, uint32_t delayed)
{
    if (slaveId == 0 || callbackId == 0) return;
    TxStackItem entry{};
    // One removal per hold of the stack: a sweep or a push in between cannot
    // make this answer complete another request.
    while (TxStackRemoveByCallbackId(callbackId, &entry) == 1) {
        fnLog(0, "\n DEBUG: Item off stack, SlaveId = %d HartCmd = %d callBackId = %d \n", entry.slaveId,
              entry.hartCmd, static_cast<int>(callbackId));
        const bool passDelayed = TxStackItemHasFlags(&entry, QUEUE_FLAG_PASS_DELAYED_RESPONSE) == 1;
        // After a delayed answer the request stays marked as pending, because the final answer is
        // still to come.
        if (delayed == 0) ClearRequestPendingBySlaveId(entry.slaveId, static_cast<uint16_t>(entry.hartCmd));
        // A requester that set QUEUE_FLAG_PASS_DELAYED_RESPONSE gets the delayed answer itself;
        // for others the request is posted again.
        if (delayed == 1 && !passDelayed) {
            // The device is busy: ask again; the requester waits for that answer.
            QueueItem again = QueueItemFromTxStackItem(&entry);
            if (PostToWiHartHighPriorityQueue(&again) != 1) {
                fnLog(2, " Failed to requeue request for DR response for device MAC = %s, CMD = %d\n",
                      entry.macAddress, entry.hartCmd);
                PoolMgrFreeWiHartRequestItem(&again.wiHartData);
                PoolMgrFreeItemBySource(&again.clientItem, again.clientId);
            }
            // This stack entry is finished whether or not the post succeeded, so its request
            // buffer is released on both paths.
            PoolMgrFreeWiHartRequestItem(&entry.wiHartData);
            continue;
        }
        // The request bytes are released first because the same pointer then carries the response
        // to the requester.
        PoolMgrFreeWiHartRequestItem(&entry.wiHartData);
        if (TxStackItemHasFlags(&entry, QUEUE_FLAG_COMPLETE_NO_DATA) == 1) {
            CompleteTxStackItem(&entry, QUEUE_WIHART_SUCCESS);
        } else if (TxStackItemHasFlags(&entry, QUEUE_FLAG_COMPLETE_WITH_RESPONSE) == 1) {
            // Each requester gets its own copy, since the response passed in is part of m_rx and
            // is cleared for the next notification. If the pool is empty, the request still
            // completes, with a null buffer.
            void* buffer = PoolMgrReserveWiHartResponseItem();
            if (buffer == nullptr) {
                fnLog(2, "Failure to reserve WiHartResponse, memory not available\n");
            } else if (response != nullptr) {
                std::memcpy(buffer, response, sizeof *response);
            }
            entry.wiHartData = buffer;
            CompleteTxStackItem(&entry, QUEUE_WIHART_SUCCESS);
        } else {
            // With neither completion flag set, nobody is waiting for a result and the client's
            // item is simply released.
            PoolMgrFreeItemBySource(&entry.clientItem, entry.clientId);
        }
    }
}

void CompleteTxStackItem(TxStackItem* entry, QueueStatus status)
{
    if (entry == nullptr) return;
    CompletedRequest request{};
    request.clientId = entry->clientId;
    request.clientSocket = entry->clientSocket;
    request.slaveAddress = entry->slaveAddress;
    request.clientItem = entry->clientItem;
    request.wiHartData = entry->wiHartData;
    request.hartCmd = entry->hartCmd;
    std::memcpy(request.uniqueId, entry->uniqueId, sizeof request.uniqueId);
    request.rawForward = entry->rawForward;
    // Ownership of both buffers passes to the completed request. Clearing the pointers keeps the
    // caller from releasing them a second time through the entry.
    entry->clientItem = nullptr;
    entry->wiHartData = nullptr;
    QueueItem item = MakeCompletedRequestItem(request, status);
    RouteWiHartRequest(&item);
}

