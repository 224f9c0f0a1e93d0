/*
 * Applies an uploaded schedule to the devices and then to the gateway, and keeps the failures for
 * the socket reply. The upload reads, validates and parses the file into one static schedule, then
 * runs a state machine per device and a fixed table of items for the gateway. Device writes are
 * queued and their answers polled through the device database, with a pause between steps and a
 * time limit around them. Results sit behind a mutex because the reply reads them from elsewhere.
 * A LAN address change is only noted during the upload; the caller must ask for it after the reply
 * has gone out.
 */
#include <atomic>
#include <cstring>

#include "config/gateway_config.h"
#include "core/log.h"
#include "core/os.h"
#include "core/pool.h"
#include "core/queue.h"
#include "core/service.h"
#include "devicedb/cmddata.h"
#include "devicedb/lookup.h"
#include "hartcmd/hart_cmd_index.h"
#include "weblink/io_schedule.h"
#include "weblink/io_schedule_items.h"
#include "wihart/manager_requests.h"
#include "wihart/network_setup.h"
#include "wihart/wihart_queues.h"

namespace {

constexpr int kDebugSectionIoSchedule = 8;
constexpr int kDebugSectionIoGateway = 11;
constexpr int kDebugSectionIoDevice = 12;
// The checks use "greater than", so time runs out at 240000 ms, four minutes after the start.
constexpr uint64_t kItemsLimitMs = 239999;        // one device, or the gateway's items
constexpr uint64_t kAllDevicesLimitMs = 27000000;  // 7.5 hours
constexpr uint32_t kPassMs = 1000;
// Counts failed deletes over the whole list of devices, not per device.
constexpr int kAclDeleteFailureBudget = 30;
// With one pass of a second between attempts, each of the two revert steps gives up after about
// five minutes.
constexpr int kRevertAttempts = 300;

// ---- Time ------------------------------------------------------------------------

std::atomic<IoScheduleClockFunc> m_clock{nullptr};
std::atomic<IoScheduleSleepFunc> m_sleep{nullptr};

uint64_t NowMs()
{
    // Loaded once into a local, so the pointer that is tested is the pointer that is called even
    // if another thread swaps it in between.
    IoScheduleClockFunc clock = m_clock.load();
    return clock != nullptr ? clock() : GetMonotonicMs();
}

void Pause(uint32_t ms)
{
    IoScheduleSleepFunc sleep = m_sleep.load();
    if (sleep != nullptr) sleep(ms);
    else SleepMs(ms);
}

// ---- Results of the last upload (the "SocketCmd" thread writes, the reply reads) --

OsMutex m_resultsMutex = PTHREAD_MUTEX_INITIALIZER;
// Both this and the failure flag below are read and written with m_resultsMutex held.
IoScheduleResults m_results;
uint32_t m_gatewayFailed;

// An address change waiting for the reply to be sent. It holds its own copy of the gateway items,
// so it does not depend on the schedule staying as it was.
struct PendingIpChange {
    IoScheduleGatewayItems items;
    int mode;
    uint32_t pending;
};
PendingIpChange m_pendingIp{.items = {}, .mode = IOS_IP_MODE_NONE, .pending = 0};

// The whole schedule: too large for the socket thread's stack.
IoSchedule m_schedule;
// Filled by validation with the MACs of identified devices and read by the parse of the same
// upload.
char m_macs[kIoScheduleMaxDevices][kMacTextSize];

// Appends a copy of the device's errors as the next row. It must run after the last error has been
// reported, since codes added later would not reach the row.
void AddDeviceResult(const IoScheduleDeviceItems& items)
{
    OsMutexGuard guard(m_resultsMutex);
    // The table has 249 rows, one per possible device; a further failure is dropped rather than
    // written past the end.
    if (m_results.numFailedDevices >= kIoScheduleMaxDevices) return;
    IoScheduleResultRow& row = m_results.devices[m_results.numFailedDevices++];
    OsStrlcpy(row.MAC, sizeof row.MAC, items.MAC);
    row.errorCount = items.errorCount;
    // Source and row arrays both have kMaxIoScheduleDeviceErrors entries, so the row's size is
    // right for both.
    memcpy(row.errorCodes, items.errorCodes, sizeof row.errorCodes);
}

// Replaces the gateway's stored errors as a whole, so it belongs after the network reset, the last
// step that can add one.
void SetGatewayResult(const IoScheduleGatewayItems& items)
{
    OsMutexGuard guard(m_resultsMutex);
    m_results.gatewayErrorCount = items.errorCount;
    memcpy(m_results.gatewayErrorCodes, items.errorCodes, sizeof m_results.gatewayErrorCodes);
    m_gatewayFailed = items.errorCount != 0 ? 1 : 0;
}

// ---- Gateway items ---------------------------------------------------------------

// The states of the gateway items in their order, each with the error it reports.
enum class GatewayState {
    LONG_TAG,      // the gateway's own command 22
    IP_ADDRESS,    // only recorded; applied after the reply
    PROFILE,
    ADVERTISING,
    MODBUS_PORT,
    JOIN_KEY,
    NETWORK_ID,
    DONE,
};

struct GatewayStateRow {
    GatewayState state;
    const char* name;
    uint32_t error;
};

// The order of the rows is the order of execution, and the row's error is what a failing item
// reports. DONE has no row because the loop ends with the table.
constexpr GatewayStateRow kGatewayStates[] = {
    {.state = GatewayState::LONG_TAG, .name = "LongTag", .error = IOS_GW_ERR_LONG_TAG},
    {.state = GatewayState::IP_ADDRESS, .name = "IP Address", .error = IOS_GW_ERR_IP_ADDRESS},
    {.state = GatewayState::PROFILE, .name = "Gateway_Profile", .error = IOS_GW_ERR_PROFILE},
    {.state = GatewayState::ADVERTISING, .name = "Advertising", .error = IOS_GW_ERR_ADVERTISING},
    {.state = GatewayState::MODBUS_PORT, .name = "Modbus_TCP", .error = IOS_GW_ERR_MODBUS_PORT},
    {.state = GatewayState::JOIN_KEY, .name = "Join_Key", .error = IOS_GW_ERR_JOIN_KEY},
    {.state = GatewayState::NETWORK_ID, .name = "Network_ID", .error = IOS_GW_ERR_NETWORK_ID},
};

// What the gateway items share during one run; the mode is derived once from the assignment word,
// before the first item.
struct GatewayRun {
    IoScheduleGatewayItems* items;
    const uint32_t* flags;
    char apMac[kApMacSize];
    int mode;
};

bool Present(const uint32_t* flags, int tag) { return flags[tag] == 1; }

// 0 applied or nothing to apply, else the failed action's result.
int RunGatewayItem(GatewayState state, GatewayRun& run)
{
    IoScheduleGatewayItems& g = *run.items;
    const uint32_t* f = run.flags;
    switch (state) {
    case GatewayState::LONG_TAG:
        // The pattern of most items: an absent value, or one that the comparison says needs no
        // update, counts as success without a request being sent.
        if (!Present(f, IOS_GW_LONG_TAG) || ShouldGatewayValueBeProcessed(IOS_GW_LONG_TAG, g.LongTag) == 0) return 0;
        return ProcessLongTagRequest(run.apMac, IOS_TARGET_GATEWAY, g.LongTag);
    case GatewayState::IP_ADDRESS:
        // The assignment word decides whether this item runs at all; an address or mask without it
        // is not recorded.
        if (!Present(f, IOS_GW_IP_ASSIGNMENT)) return 0;
        // One difference is enough to record the change. With the assignment and mask unchanged
        // but a new address, the test fails and all three values are taken over together.
        if (ShouldGatewayValueBeProcessed(IOS_GW_IP_ASSIGNMENT, g.IP_Address_Assignment) == 0 &&
            (!Present(f, IOS_GW_IP_ADDRESS) || ShouldGatewayValueBeProcessed(IOS_GW_IP_ADDRESS, g.IP_Address) == 0) &&
            (!Present(f, IOS_GW_SUBNET_MASK) || ShouldGatewayValueBeProcessed(IOS_GW_SUBNET_MASK, g.Subnet_Mask) == 0)) {
            return 0;
        }
        // Changing the address now could cut the connection that still has to carry the reply, so
        // the values are stored and success is reported.
        m_pendingIp.items = g;
        m_pendingIp.mode = run.mode;
        m_pendingIp.pending = 1;
        return 0;
    case GatewayState::PROFILE:
        if (!Present(f, IOS_GW_PROFILE) || ShouldGatewayValueBeProcessed(IOS_GW_PROFILE, g.Gateway_Profile) == 0) return 0;
        return ProcessBandwidthProfileRequest(g.Gateway_Profile);
    case GatewayState::ADVERTISING:
        if (!Present(f, IOS_GW_ADVERTISING)) return 0;
        // Both settings go out in one request, so a new time alone, with the enable word
        // unchanged, also sends it.
        if (ShouldGatewayValueBeProcessed(IOS_GW_ADVERTISING, g.Active_Advertising) == 0 &&
            ShouldGatewayValueBeProcessed(IOS_GW_ADVERTISING_TIME, g.Advertising_Time) == 0) {
            return 0;
        }
        // An exact comparison is enough because the parser stores word values in lower case; a
        // word other than "enable" switches advertising off.
        return ProcessActivateAdvertisingRequest(g.Advertising_Time, strcmp(g.Active_Advertising, "enable") == 0);
    case GatewayState::MODBUS_PORT:
        if (!Present(f, IOS_GW_MODBUS_TCP) || ShouldGatewayValueBeProcessed(IOS_GW_MODBUS_TCP, g.Modbus_TCP) == 0) return 0;
        return ProcessModbusTcpPortRequest(g.Modbus_TCP);
    case GatewayState::JOIN_KEY:
        if (!Present(f, IOS_GW_JOIN_KEY) || ShouldJoinKeyUpdateBeProcessed(g.Join_Key) == 0) return 0;
        // No callback ID is asked for: the gateway's own key and network ID have no waiting state
        // here, unlike those of a device.
        return ProcessJoinKeyRequest(run.apMac, IOS_TARGET_GATEWAY, g.Join_Key, nullptr);
    case GatewayState::NETWORK_ID: {
        if (!Present(f, IOS_GW_NETWORK_ID) || ShouldNetworkIdUpdateBeProcessed(g.Network_ID, g.Network_ID_Format) == 0) {
            return 0;
        }
        // The longest text is five ID characters, a comma and three format characters, such as
        // "65535,dec": nine characters and the terminator, which fits 16.
        char text[16];
        OsSnprintf(text, sizeof text, "%s,%s", g.Network_ID, g.Network_ID_Format);
        return ProcessNetworkIdRequest(run.apMac, IOS_TARGET_GATEWAY, text, nullptr);
    }
    case GatewayState::DONE: return 0;
    }
    // Reached only by a value outside the enumeration, since the cases above all return.
    return -1;
}

// ---- Device items ------------------------------------------------------------------

enum class DeviceState {
    LONG_TAG,          // write the new long tag (command 22)
    WAIT_LONG_TAG,     // its answer
    READ_LONG_TAG,     // the command 20 read that shows the new tag
    BURST_PERIOD,      // write the burst period (command 103)
    WAIT_BURST_PERIOD, // its answer
    READ_BURST,        // the command 105 read that shows the new period
    ROUTING,
    JOIN_KEY,          // start the mote's join-key exchange
    WAIT_JOIN_KEY,     // until the manager reports it finished
    NETWORK_ID,        // start the mote's network-ID exchange
    WAIT_NETWORK_ID,
    DONE,
};

// The error a state reports when it fails or its time runs out.
constexpr uint32_t DeviceStateError(DeviceState state)
{
    // A timeout in a waiting state gets the timeout code of its item, while a state that starts
    // something gets the failure code. There is no default case, so a compiler can warn when a new
    // state is left out.
    switch (state) {
    case DeviceState::LONG_TAG: return IOS_DEV_ERR_LONG_TAG_FAILED;
    case DeviceState::WAIT_LONG_TAG:
    case DeviceState::READ_LONG_TAG: return IOS_DEV_ERR_LONG_TAG_TIMEOUT;
    case DeviceState::BURST_PERIOD: return IOS_DEV_ERR_BURST_FAILED;
    case DeviceState::WAIT_BURST_PERIOD:
    case DeviceState::READ_BURST: return IOS_DEV_ERR_BURST_TIMEOUT;
    case DeviceState::ROUTING: return IOS_DEV_ERR_ROUTING_FAILED;
    case DeviceState::JOIN_KEY: return IOS_DEV_ERR_JOIN_KEY_FAILED;
    case DeviceState::WAIT_JOIN_KEY: return IOS_DEV_ERR_JOIN_KEY_TIMEOUT;
    case DeviceState::NETWORK_ID: return IOS_DEV_ERR_NETWORK_ID_FAILED;
    case DeviceState::WAIT_NETWORK_ID: return IOS_DEV_ERR_NETWORK_ID_TIMEOUT;
    case DeviceState::DONE: break;
    }
    return IOS_DEV_ERR_FAILURE;
}

// The working state of one device. The definition is a snapshot taken at the start and used for
// the comparisons, and callbackId can serve both exchanges because the second starts after the
// wait for the first is over.
struct DeviceRun {
    IoScheduleDeviceItems* items;
    const uint32_t* flags;
    int fileIdx;
    uint8_t slaveId;
    DeviceDefinitionRecord def;
    uint64_t answerMark;  // the read's answer slot timestamp before the read went out
    uint32_t callbackId;
    bool exchanged;
    bool failed;
};

// Records the error but does not stop the run: the state that calls it chooses where to go on, so
// one device can collect several codes.
void Fail(DeviceRun& run, uint32_t code)
{
    ReportDeviceError(code, run.items);
    run.failed = true;
}

// Posts a read for client 6 at HIGH; data (may be none) is a buffer of the request pool.
bool PostRead(DeviceRun& run, int32_t command, void* data)
{
    QueueItem item;
    QueueItemInit(&item, QUEUE_CLIENT_SOCKET_CMD, 0, run.slaveId, QUEUE_STATUS_UNKNOWN, nullptr, data, command,
                  run.def.MACaddress);
    // Once posted, the buffer travels with the queue item and must not be touched here. If posting
    // fails it is still ours and goes back to the pool, which is why callers need no cleanup.
    if (PostToWiHartHighPriorityQueue(&item) == 1) return true;
    if (data != nullptr) PoolMgrFreeWiHartRequestItem(&data);
    return false;
}

// A write's answer slot keeps its timestamp (it is a constant for the stale-data
// rules), so the write is followed by its response code: "none yet" until the
// answer stores the device's code.
constexpr uint8_t kNoAnswerYet = 255;

// Sends a write whose answer a later state waits for. false when it was not
// sent; the stored code is then the old one again.
template <typename Send>
bool StartWrite(const DeviceRun& run, uint16_t command, Send&& send)
{
    // The old code is saved and the marker set before sending. Set after it, the marker could
    // overwrite an answer that had already arrived, and the wait would then last until the time
    // limit.
    const int oldCode = ReadDeviceCmdResponseCode(run.fileIdx, command);
    WriteDeviceCmdResponseCode(run.fileIdx, command, kNoAnswerYet);
    if (send() == 0) return true;
    WriteDeviceCmdResponseCode(run.fileIdx, command, static_cast<uint8_t>(oldCode));
    return false;
}

bool WriteAnswered(const DeviceRun& run, uint16_t command)
{
    // Both halves are needed: no request in flight, and a code other than 255. If a request ends
    // without an answer the marker stays, and the state keeps waiting until the time limit reports
    // it.
    return IsRequestPendingBySlaveId(run.slaveId, command) == 0 && ReadDeviceCmdResponseCode(run.fileIdx, command) != kNoAnswerYet;
}

// True once a read's new answer sits in the slot and no request of the command is in flight.
bool ReadAnswered(const DeviceRun& run, int32_t rspIdx, uint16_t command)
{
    // The mark was taken before the read was posted, so an unchanged timestamp means the slot
    // still holds the earlier answer.
    return IsRequestPendingBySlaveId(run.slaveId, command) == 0 && ReadDeviceCmdTimestamp(run.fileIdx, rspIdx) != run.answerMark;
}

// Like the other state functions, does one step and returns the state to run next. Nothing to
// write, or a failed send, leads on to the burst period, so a bad tag does not keep the remaining
// items from being tried.
DeviceState LongTagState(DeviceRun& run)
{
    if (!Present(run.flags, IOS_DEV_NEW_LONG_TAG) || ShouldDeviceValueBeProcessed(IOS_DEV_NEW_LONG_TAG, run.def, *run.items) == 0) {
        return DeviceState::BURST_PERIOD;
    }
    if (!StartWrite(run, 22, [&] { return ProcessLongTagRequest(run.def.MACaddress, IOS_TARGET_DEVICE, run.items->New_Long_Tag); })) {
        Fail(run, IOS_DEV_ERR_LONG_TAG_FAILED);
        return DeviceState::BURST_PERIOD;
    }
    return DeviceState::WAIT_LONG_TAG;
}

DeviceState WaitLongTagState(DeviceRun& run)
{
    // Returning the same state is how a wait is expressed; the caller pauses and calls again.
    if (!WriteAnswered(run, 22)) return DeviceState::WAIT_LONG_TAG;
    // The write was sent and the device answered with a refusal, so it gets its own error, apart
    // from the one for a write that could not be sent.
    if (ReadDeviceCmdResponseCode(run.fileIdx, 22) != 0) {
        Fail(run, IOS_DEV_ERR_LONG_TAG_RESPONSE);
        return DeviceState::BURST_PERIOD;
    }
    // The command 22 answer makes the stored tag stale; the read brings the device's own tag back.
    run.answerMark = ReadDeviceCmdTimestamp(run.fileIdx, HART_IDX_CMD0020_RSP);
    // The device has already accepted the tag with code 0, so a read that cannot be queued is not
    // reported as a failure.
    if (!PostRead(run, 20, nullptr)) return DeviceState::BURST_PERIOD;
    return DeviceState::READ_LONG_TAG;
}

DeviceState ReadLongTagState(DeviceRun& run)
{
    // Waits for a fresh answer without comparing the tag in it; an answer that does not come ends
    // as a long tag timeout.
    return ReadAnswered(run, HART_IDX_CMD0020_RSP, 20) ? DeviceState::BURST_PERIOD : DeviceState::READ_LONG_TAG;
}

// Same shape as the long tag: write, wait for the code, then read back, with routing as the next
// item on each way out.
DeviceState BurstPeriodState(DeviceRun& run)
{
    if (!Present(run.flags, IOS_DEV_BURST_PERIOD) || ShouldDeviceValueBeProcessed(IOS_DEV_BURST_PERIOD, run.def, *run.items) == 0) {
        return DeviceState::ROUTING;
    }
    if (!StartWrite(run, 103, [&] { return ProcessBurstPeriodRequest(run.def.MACaddress, run.items->Burst_Period); })) {
        Fail(run, IOS_DEV_ERR_BURST_FAILED);
        return DeviceState::ROUTING;
    }
    return DeviceState::WAIT_BURST_PERIOD;
}

DeviceState WaitBurstPeriodState(DeviceRun& run)
{
    if (!WriteAnswered(run, 103)) return DeviceState::WAIT_BURST_PERIOD;
    const int code = ReadDeviceCmdResponseCode(run.fileIdx, 103);
    // Codes 0 and 8 both go on to the read; any other, 5 for example, is logged and reported as a
    // failed burst update.
    if (code != 0 && code != 8) {
        fnLog(2, "\nIO Schedule Error - Burst rate update for device MAC %s failed with response code = %d\n",
              run.def.MACaddress, code);
        Fail(run, IOS_DEV_ERR_BURST_FAILED);
        return DeviceState::ROUTING;
    }
    // The command 103 answer makes the stored 105 answer stale; read it again with its stored request.
    run.answerMark = ReadDeviceCmdTimestamp(run.fileIdx, HART_IDX_CMD0105_RSP);
    void* request = PackageStoredRequest(105, run.slaveId);
    // The null test comes first because command 105 needs its request data, while PostRead itself
    // accepts a read without any. PostRead also releases the buffer if it cannot queue it.
    if (request == nullptr || !PostRead(run, 105, request)) return DeviceState::ROUTING;
    return DeviceState::READ_BURST;
}

DeviceState ReadBurstState(DeviceRun& run)
{
    return ReadAnswered(run, HART_IDX_CMD0105_RSP, 105) ? DeviceState::ROUTING : DeviceState::READ_BURST;
}

DeviceState RoutingState(DeviceRun& run)
{
    // The manager holds the routing state (the export asks it too); the database's copy may be older.
    uint32_t routing = 0;
    // If the manager cannot be asked, the snapshot keeps the database's value and the comparison
    // below uses that.
    if (Present(run.flags, IOS_DEV_ROUTING) && GetDeviceRoutingStatus(run.def.MACaddress, &routing, kIoScheduleClientId) == 0) {
        run.def.nRoutingStatus = routing;
    }
    // The request is sent only when the comparison returns 1. Its result is final at once, so
    // routing has no waiting state and its failure still leads on to the join key.
    if (Present(run.flags, IOS_DEV_ROUTING) && ShouldDeviceValueBeProcessed(IOS_DEV_ROUTING, run.def, *run.items) == 1 &&
        ProcessRoutingDeviceRequest(run.def.MACaddress, run.items->Routing_Device) != 0) {
        Fail(run, IOS_DEV_ERR_ROUTING_FAILED);
    }
    return DeviceState::JOIN_KEY;
}

DeviceState JoinKeyState(DeviceRun& run)
{
    if (!Present(run.flags, IOS_DEV_JOIN_KEY) || ShouldDeviceValueBeProcessed(IOS_DEV_JOIN_KEY, run.def, *run.items) == 0) {
        return DeviceState::NETWORK_ID;
    }
    // Starts the exchange and receives the callback ID by which the next state asks the manager
    // whether it has finished.
    if (ProcessJoinKeyRequest(run.def.MACaddress, IOS_TARGET_DEVICE, run.items->Join_Key_Slave, &run.callbackId) != 0) {
        Fail(run, IOS_DEV_ERR_JOIN_KEY_FAILED);
        return DeviceState::NETWORK_ID;
    }
    return DeviceState::WAIT_JOIN_KEY;
}

bool ExchangeFinished(DeviceRun& run)
{
    uint32_t finished = 0;
    // A failed status query counts as not finished, so a brief loss of the manager costs another
    // poll and not the item.
    if (GetPendingCommandStatus(run.callbackId, &finished) != 0 || finished != 1) return false;
    // Stays set for the rest of the run and later decides on the reset. If the join key finishes
    // but the network ID then times out, the device is still reset for its new key.
    run.exchanged = true;
    return true;
}

DeviceState WaitJoinKeyState(DeviceRun& run)
{
    return ExchangeFinished(run) ? DeviceState::NETWORK_ID : DeviceState::WAIT_JOIN_KEY;
}

DeviceState NetworkIdState(DeviceRun& run)
{
    if (!Present(run.flags, IOS_DEV_NETWORK_ID) || ShouldDeviceValueBeProcessed(IOS_DEV_NETWORK_ID, run.def, *run.items) == 0) {
        // The network ID is the last item, so skipping it or failing to start it ends the run.
        return DeviceState::DONE;
    }
    char text[16];
    OsSnprintf(text, sizeof text, "%s,%s", run.items->Network_ID_Slave, run.items->Network_ID_Format_Slave);
    if (ProcessNetworkIdRequest(run.def.MACaddress, IOS_TARGET_DEVICE, text, &run.callbackId) != 0) {
        Fail(run, IOS_DEV_ERR_NETWORK_ID_FAILED);
        return DeviceState::DONE;
    }
    return DeviceState::WAIT_NETWORK_ID;
}

DeviceState WaitNetworkIdState(DeviceRun& run)
{
    return ExchangeFinished(run) ? DeviceState::DONE : DeviceState::WAIT_NETWORK_ID;
}

// Performs a single step and keeps no state of its own. Pauses, the time limit and the shutdown
// test belong to the loop that calls it, so a new state must return and not block while it waits.
DeviceState RunDeviceState(DeviceState state, DeviceRun& run)
{
    switch (state) {
    case DeviceState::LONG_TAG: return LongTagState(run);
    case DeviceState::WAIT_LONG_TAG: return WaitLongTagState(run);
    case DeviceState::READ_LONG_TAG: return ReadLongTagState(run);
    case DeviceState::BURST_PERIOD: return BurstPeriodState(run);
    case DeviceState::WAIT_BURST_PERIOD: return WaitBurstPeriodState(run);
    case DeviceState::READ_BURST: return ReadBurstState(run);
    case DeviceState::ROUTING: return RoutingState(run);
    case DeviceState::JOIN_KEY: return JoinKeyState(run);
    case DeviceState::WAIT_JOIN_KEY: return WaitJoinKeyState(run);
    case DeviceState::NETWORK_ID: return NetworkIdState(run);
    case DeviceState::WAIT_NETWORK_ID: return WaitNetworkIdState(run);
    case DeviceState::DONE: break;
    }
    return DeviceState::DONE;
}

// Finds the device of the record; false (with its error reported) when it cannot be applied.
bool IdentifyDevice(DeviceRun& run)
{
    IoScheduleDeviceItems& d = *run.items;
    // Must come first: the MAC used by the calls below is filled from the database only for an
    // identified device.
    if (d.identified != 1) {
        Fail(run, IOS_DEV_ERR_NOT_FOUND);
        return false;
    }
    if (IsMoteOperational(d.MAC, kIoScheduleClientId) != 1) {
        Fail(run, IOS_DEV_ERR_NOT_OPERATIONAL);
        return false;
    }
    // Loads the index and snapshot that the states rely on; if either is unavailable, the device
    // is reported as not found even though validation had identified it.
    if (GetFileIndexByMac(d.MAC, &run.fileIdx) != 0 || ReadDeviceDefinition(run.fileIdx, &run.def) != 0) {
        Fail(run, IOS_DEV_ERR_NOT_FOUND);
        return false;
    }
    run.slaveId = ReadSlaveIdByIndex(run.fileIdx);
    return true;
}

// One differing device key is enough to switch the whole upload to the access list, so the search
// stops at the first.
bool HasDifferentDeviceKey(const IoSchedule& s)
{
    for (int i = 0; i < s.deviceCount; ++i) {
        if (Present(s.deviceFlags[i], IOS_DEV_JOIN_KEY) && ShouldJoinKeyUpdateBeProcessed(s.devices[i].Join_Key_Slave) == 1) {
            return true;
        }
    }
    return false;
}

// The access point and every identified device of the schedule on the ACL
// with the current common key. 0, or the first failed call's result.
int AddIoScheduleDevicesToAcl(const IoSchedule& s)
{
    char key[33];
    char apMac[kApMacSize];
    // The security mode is changed before any entry is added. The caller reverts it even when this
    // function fails, so an early return here needs no cleanup of its own.
    if (SetNetworkSecurityMode(1, kIoScheduleClientId) != 0) return -1;
    CopyApMoteMac(apMac);
    // The entries carry the key from the configuration, not the new ones from the schedule, so the
    // devices are listed with the key they share now.
    if (GetJoinKeyFromXmlConfig(key) != 0) return -1;
    // The access point goes first, and without it no device is added. A failing device, by
    // contrast, does not stop the loop, so the others are still tried.
    int rc = AddSingleDeviceToGatewayACL(apMac, key, kIoScheduleClientId);
    if (rc != 0) {
        DebugLog(kDebugSectionIoSchedule, "Adding Gateway to ACL failed");
        return rc;
    }
    int result = 0;
    for (int i = 0; i < s.deviceCount; ++i) {
        const IoScheduleDeviceItems& d = s.devices[i];
        // An unidentified device is reported later as not found; it has no MAC to add.
        if (d.identified != 1) continue;
        rc = AddSingleDeviceToGatewayACL(d.MAC, key, kIoScheduleClientId);
        if (rc != 0) {
            DebugLog(kDebugSectionIoSchedule, "Adding device to ACL failed for MAC = %s", d.MAC);
            result = rc;
        }
    }
    return result;
}

// Undoes the access list in three steps: delete the devices, return to the common-key mode, then
// set the common key again. A null schedule skips the deletes and leaves the other two.
void RevertIoScheduleAclSecurity(const IoSchedule* s)
{
    int failures = 0;
    for (int i = 0; s != nullptr && i < s->deviceCount; ++i) {
        if (s->devices[i].identified != 1) continue;
        while (DeleteDeviceFromACL(s->devices[i].MAC, kIoScheduleClientId) != 0) {
            // The count carries over between devices. The first 30 failures are each followed by a
            // pause and a retry, and the 31st leaves the loop; after that, a device whose delete
            // fails gets a single attempt.
            if (++failures > kAclDeleteFailureBudget) break;
            Pause(kPassMs);
        }
    }
    for (int attempt = 0; attempt < kRevertAttempts; ++attempt) {
        if (SetNetworkSecurityMode(0, kIoScheduleClientId) == 0) break;
        fnLog(2, "\nIO Schedule Error - Attempt to revert security mode to Common Join Key failed\n");
        Pause(kPassMs);
    }
    char key[33];
    if (GetJoinKeyFromXmlConfig(key) != 0) return;
    for (int attempt = 0; attempt < kRevertAttempts; ++attempt) {
        // The key is still the one from before the upload's gateway items, because those are
        // applied after this revert.
        if (SetCommonJoinKey(key, kIoScheduleClientId) == 0) break;
        fnLog(2, "\nIO Schedule Error - Attempt to set Common Join Key failed\n");
        Pause(kPassMs);
    }
}

// Exact comparison with the lower-cased words from the parser; anything else, an absent assignment
// included, gives no mode.
int ModeOf(const char* assignment)
{
    if (strcmp(assignment, "manual") == 0) return IOS_IP_MODE_MANUAL;
    if (strcmp(assignment, "dhcp") == 0) return IOS_IP_MODE_DHCP;
    return IOS_IP_MODE_NONE;
}

}  // namespace

void SetIoScheduleTime(IoScheduleClockFunc clock, IoScheduleSleepFunc sleep)
{
    m_clock.store(clock);
    m_sleep.store(sleep);
}

// Runs the item table from top to bottom. A failed item is reported and the next one still runs,
// so the result is -1 if at least one failed and the codes tell which.
int ProcessGatewayIoScheduleItems(IoScheduleGatewayItems* items, const uint32_t* flags)
{
    if (items == nullptr || flags == nullptr) return -1;
    GatewayRun run{.items = items, .flags = flags, .apMac = {}, .mode = IOS_IP_MODE_NONE};
    CopyApMoteMac(run.apMac);
    // Without the access point's MAC the tag, key and network ID have no address to go to, so
    // nothing is attempted.
    if (run.apMac[0] == '\0') {
        ReportGatewayError(IOS_GW_ERR_NO_MAC, items);
        return -1;
    }
    // Drops a change left from an earlier run, which would otherwise be applied after this reply
    // even if this schedule has no address.
    m_pendingIp.pending = 0;
    run.mode = ModeOf(items->IP_Address_Assignment);
    const uint64_t start = NowMs();
    int result = 0;
    for (const GatewayStateRow& row : kGatewayStates) {
        // Tested between items, so a slow request is not interrupted; the rows after it are
        // skipped.
        if (NowMs() - start > kItemsLimitMs) {
            ReportGatewayError(IOS_GW_ERR_TIMEOUT, items);
            result = -1;
            break;
        }
        DebugLog(kDebugSectionIoGateway, "Processing IO Schedule item %s", row.name);
        const int rc = RunGatewayItem(row.state, run);
        DebugLog(kDebugSectionIoGateway, "Completed IO Schedule item %s, result = %d", row.name, rc);
        if (rc != 0) {
            ReportGatewayError(row.error, items);
            result = -1;
        }
    }
    DebugLog(kDebugSectionIoGateway, "Number of seconds spent processing gateway IO Schedule data = %llu",
             static_cast<unsigned long long>((NowMs() - start) / 1000));
    return result;
}

// Drives one device through its states until DONE, the time limit or a shutdown, then resets it if
// an exchange finished. On failure its collected errors become one row of the results.
int ProcessDeviceIoScheduleItems(IoScheduleDeviceItems* items, const uint32_t* flags)
{
    if (items == nullptr || flags == nullptr) return -1;
    DeviceRun run{};
    run.items = items;
    run.flags = flags;
    run.fileIdx = -1;
    if (IdentifyDevice(run)) {
        const uint64_t start = NowMs();
        DeviceState state = DeviceState::LONG_TAG;
        while (state != DeviceState::DONE) {
            if (NowMs() - start > kItemsLimitMs) {
                // Two codes are stored, the item's and the general one: a device stuck in
                // WAIT_LONG_TAG gets 3 and then 11.
                Fail(run, DeviceStateError(state));
                Fail(run, IOS_DEV_ERR_TIMEOUT);
                break;
            }
            // The service waits for this thread before it ends: a device
            // whose answers are late must not hold up a SIGHUP for minutes.
            if (IsShutdownRequested()) {
                Fail(run, IOS_DEV_ERR_FAILURE);
                break;
            }
            DebugLog(kDebugSectionIoDevice, "Device %s state %d", items->MAC, static_cast<int>(state));
            const DeviceState next = RunDeviceState(state, run);
            // Follows each step, not just the waits: a device with nothing to change passes
            // through five states and so takes five pauses of a second.
            Pause(kPassMs);
            // The exchanges are polled at half the rate, one query about every two seconds.
            if (next == DeviceState::WAIT_JOIN_KEY || next == DeviceState::WAIT_NETWORK_ID) Pause(kPassMs);
            state = next;
        }
        const bool exchangeItem = Present(flags, IOS_DEV_JOIN_KEY) || Present(flags, IOS_DEV_NETWORK_ID);
        // One reset after the loop covers both the key and the network ID. It also follows a
        // timeout or shutdown, provided an exchange had finished before.
        if (exchangeItem && run.exchanged && ResetMote(items->MAC, kIoScheduleClientId) != 0) {
            Fail(run, IOS_DEV_ERR_RESET_FAILED);
        }
    }
    if (!run.failed) return 0;
    // Placed after the reset so that a reset failure is part of the copied row.
    AddDeviceResult(*items);
    return -1;
}

// Applies the devices first and the gateway second, so the devices are updated while the gateway
// still has its old key and network ID. The access list is set up before the devices and taken
// down again before the gateway items.
int ProcessIoScheduleData(IoSchedule* s)
{
    if (s == nullptr) return -1;
    IoScheduleGatewayItems* gateway = s->gatewayFound == 1 ? &s->gateway : nullptr;
    bool keyChange = false;
    if (gateway != nullptr) {
        // Decided before anything is applied, because a comparison made after the update would no
        // longer see a difference and the network reset would be missed.
        keyChange = (Present(s->gatewayFlags, IOS_GW_JOIN_KEY) && ShouldJoinKeyUpdateBeProcessed(gateway->Join_Key) == 1) ||
                    (Present(s->gatewayFlags, IOS_GW_NETWORK_ID) &&
                     ShouldNetworkIdUpdateBeProcessed(gateway->Network_ID, gateway->Network_ID_Format) == 1);
    }
    int result = 0;
    int aclResult = 0;
    // A schedule with the gateway alone skips this block, and its zero access list result lets the
    // gateway items run.
    if (s->deviceCount >= 1 && s->deviceCount <= kIoScheduleMaxDevices) {
        // The ACL lets devices that get a new key rejoin while the exchange runs; without one it is not needed.
        const bool acl = HasDifferentDeviceKey(*s);
        if (acl) aclResult = AddIoScheduleDevicesToAcl(*s);
        if (aclResult != 0) {
            ReportGatewayError(IOS_GW_ERR_ACL, gateway);
            // Without a gateway element there is no record to carry the error, and
            // SetGatewayResult is not called at the end, so the results are filled in directly.
            if (gateway == nullptr) {
                OsMutexGuard guard(m_resultsMutex);
                m_results.gatewayErrorCodes[0] = IOS_GW_ERR_ACL;
                m_results.gatewayErrorCount = 1;
                m_gatewayFailed = 1;
            }
            result = -1;
        } else {
            const uint64_t start = NowMs();
            for (int i = 0; i < s->deviceCount; ++i) {
                if (IsShutdownRequested()) {
                    // Those never reached are failures the reply names too.
                    ReportDeviceError(IOS_DEV_ERR_FAILURE, &s->devices[i]);
                    AddDeviceResult(s->devices[i]);
                    result = -1;
                    // Goes on through the list instead of leaving it, so each remaining device
                    // gets its own row.
                    continue;
                }
                if (ProcessDeviceIoScheduleItems(&s->devices[i], s->deviceFlags[i]) != 0) result = -1;
                // Measured after a device is done, so the one in progress is completed. If each
                // took its full four minutes, 112 would use 26880 seconds and the 113th would pass
                // the limit of 27000.
                if (NowMs() - start >= kAllDevicesLimitMs) {
                    result = -1;
                    break;
                }
            }
        }
        if (acl) RevertIoScheduleAclSecurity(aclResult == 0 ? s : nullptr);
    }
    if (aclResult == 0 && gateway != nullptr) {
        if (ProcessGatewayIoScheduleItems(gateway, s->gatewayFlags) != 0) {
            // Comes after the specific codes: a failed long tag alone leaves 7 followed by 10.
            ReportGatewayError(IOS_GW_ERR_FAILURE, gateway);
            result = -1;
        }
        if (keyChange) {
            DebugLog(kDebugSectionIoGateway, "Network ID or Join Key was updated. Network being reset");
            if (ResetNetwork(kIoScheduleClientId, 1) != 0) ReportGatewayError(IOS_GW_ERR_RESET_NETWORK, gateway);
        }
    }
    // Last, so the stored copy includes errors from the access list, the items and the reset.
    if (gateway != nullptr) SetGatewayResult(*gateway);
    return result;
}

int ProcessNewIoScheduleFile(void* /*context*/)
{
    {
        // The inner scope releases the lock before the work starts; the result functions called
        // further down take this same non-recursive mutex and would otherwise block.
        OsMutexGuard guard(m_resultsMutex);
        m_results = {};
        m_gatewayFailed = 0;
    }
    m_pendingIp.pending = 0;
    ClearGeneralErrorCodes();
    int result = -1;
    // One read: what is applied is exactly what was validated, even if the file is replaced meanwhile.
    xmlDocPtr doc = ReadIoScheduleDocument(kIoScheduleFile);
    if (doc != nullptr) {
        // Cleared because the storage is static and would otherwise carry values and flags over
        // from the previous upload.
        m_schedule = {};
        if (ValidateIoScheduleDocument(doc, &m_schedule.gatewayFound, &m_schedule.deviceCount, m_macs) != 0) {
            DebugLog(kDebugSectionIoSchedule, "IO Schedule failed validation");
        } else if (ParseIoScheduleDocument(doc, m_macs, &m_schedule) == 0) {
            result = ProcessIoScheduleData(&m_schedule);
        }
        // Freed after processing on each path; the records hold their text in arrays of their own.
        xmlFreeDoc(doc);
    }
    // Written after success and failure alike, a missing file included. If the write itself fails,
    // that is logged and the upload's result stays as it was.
    if (WriteConfigurationValue(kCurrentConfigFile, "DEVICESTATUS", "Normal", 1) != 0) {
        fnLog(2, "\nIO Schedule Error - DEVICESTATUS could not be written\n");
    }
    return result;
}

int GetIoScheduleResults(IoScheduleResults* out, uint32_t* gatewayFailed)
{
    if (out == nullptr || gatewayFailed == nullptr) return -1;
    // One lock covers both copies, so the flag and the lists describe the same moment.
    OsMutexGuard guard(m_resultsMutex);
    *out = m_results;
    *gatewayFailed = m_gatewayFailed;
    return 0;
}

int ApplyPendingGatewayIpChange()
{
    if (m_pendingIp.pending != 1) return 0;
    const IoScheduleGatewayItems& g = m_pendingIp.items;
    // The reference points into m_pendingIp, so the request has to be made before the structure is
    // cleared below.
    const int rc = ProcessIpAddressRequest(g.IP_Address, g.Subnet_Mask, m_pendingIp.mode);
    // Cleared whatever the request returned: a failed change is reported once through rc and is
    // not tried again by the next call.
    m_pendingIp = {.items = {}, .mode = IOS_IP_MODE_NONE, .pending = 0};
    return rc;
}
