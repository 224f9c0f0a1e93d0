/*
 * Handles HART commands addressed to the gateway itself in two steps that run at different times.
 * GatewayStaleCheck and HandleGatewayWriteRequest switch on the command number, check the request
 * bytes and report a QueueStatus; several writes are stored right there.
 * FillGatewayCommandResponse later builds the answer bytes and, for commands such as 89, 146, 148
 * and 836, also carries out the action, so several fillers repeat checks already made. Nothing is
 * kept here between the two steps: both work from the request bytes and from shared state in the
 * device database, the configuration and the registered services.
 */
#include "gateway/gateway_hartip.h"

#include <bit>
#include <cstring>

#include "core/bytes.h"
#include "core/log.h"
#include "core/xml.h"
#include "devicedb/cmddata.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "devicedb/stores.h"
#include "gateway/gateway_commands.h"
#include "gateway/gateway_services.h"
#include "gateway/gateway_state.h"
#include "hartcmd/hart_cmd_index.h"
#include "config/gateway_config.h"
#include "wihart/channel_blacklist.h"

namespace {

// FieldDeviceByAddress accepts record indexes above this one, so the gateway's record has to come
// before those of the field devices.
constexpr int kGatewayFileIdx = kAccessPointFileIdx;
constexpr uint16_t kMaxNetworkId = 0xE000;  // and above: not a network ID
// Three characters for each of the 16 channels plus the terminator, 49 bytes in all.
constexpr size_t kChannelListSize = 16 * 3 + 1;

// Every length taken from the request is checked against what came.
bool HasBytes(const GatewayRequest& request, size_t needed, QueueStatus* status)
{
    // A null pointer fails even when the count looks sufficient. The status is written on failure
    // alone, so a caller's earlier status survives a passed check.
    if (request.data != nullptr && request.dataCount >= needed) return true;
    *status = QUEUE_STATUS_PDU_BYTES_SHORT;
    return false;
}

// The record of the unique address in bytes 0-4, -1 when none.
int DeviceByAddress(const GatewayRequest& request)
{
    // The length is not checked here: callers must first make sure that bytes 0-4 were received.
    int fileIdx = -1;
    return ReadDeviceIndexByAddressField(request.data, &fileIdx) == 0 ? fileIdx : -1;
}

// A field device named by bytes 0-4: known and not the gateway itself.
int FieldDeviceByAddress(const GatewayRequest& request)
{
    const int fileIdx = DeviceByAddress(request);
    // A failed lookup gives -1, which this comparison rejects together with the gateway's own
    // index.
    return fileIdx > kGatewayFileIdx ? fileIdx : -1;
}

// Looks the gateway up by slave id instead of using the fixed index; the command 93 check and its
// filler both go through here, so they read the same record. Gives -1 when the lookup fails.
int GatewayRecordBySlaveId()
{
    int fileIdx = -1;
    return GetFileIndexBySlaveId(kGatewaySlaveId, &fileIdx) == 0 ? fileIdx : -1;
}

// Any result other than 1 counts as no active pipe.
bool AnyFastPipeActive() { return IsFastPipeActive() == 1; }

// Many accepted commands answer with their own request bytes. The caller must have checked that n
// bytes came, as there is no check here.
void Echo(const GatewayRequest& request, size_t n, GatewayAnswer* answer)
{
    memcpy(answer->data, request.data, n);
    answer->length = n;
}

// Used by command 818 for its odd-count rule: 0x0007 gives 3 and 0x0003 gives 2.
int CountSetBits(uint16_t map) { return std::popcount(map); }

// ---- fillers: 1 answered, 0 failed ----

int FillMessage(GatewayAnswer* answer)
{
    char message[kConfigStringSize];
    if (ReadGeneralConfigString(kConfigStringMessage, message) != 0) return 0;
    // The field starts as 32 spaces and strnlen stops at the terminator, so a shorter message is
    // padded with spaces and no null reaches the packing. At six bits a character, 32 characters
    // become 24 bytes.
    char field[33];
    memset(field, ' ', 32);
    field[32] = '\0';
    memcpy(field, message, strnlen(message, 32));
    PackAscii(field, answer->data, 24);
    answer->length = 24;
    return 1;
}

// Combines the stored command 13 record with the running clock: the three date bytes from offset
// 18 are replaced by today's date, so the stored date is not what the host sees. Either read
// failing fails the whole answer.
int FillTagDescriptorDate(GatewayAnswer* answer)
{
    uint8_t stored[kGatewayCmdDataSize];
    if (ReadDeviceCmdData(kGatewayFileIdx, HART_IDX_CMD0013_RSP, stored, sizeof stored) != 0) return 0;
    uint8_t clock[8] = {};
    if (ReadGatewayClock(clock) != 0) return 0;
    memcpy(answer->data, stored, sizeof stored);
    // Must follow the copy of the stored record, which would otherwise overwrite the date. Byte 0
    // of the clock is not part of the date, hence clock + 1.
    memcpy(answer->data + 18, clock + 1, 3);
    answer->length = sizeof stored;
    return 1;
}

// Writes to a bare pointer because the tag is the whole answer for command 20 but sits inside the
// identity for command 84. The caller sets the length and provides kLongTagSize bytes of room.
int FillLongTag(uint8_t* out)
{
    char tag[kConfigStringSize];
    if (ReadGeneralConfigString(kConfigStringLongTag, tag) != 0) return 0;
    memcpy(out, tag, kLongTagSize);
    return 1;
}

// Takes the 48 stored bytes and lays the configured long tag over them from offset 12, so the
// configured text takes precedence over the one in the record.
int FillOwnIdentity(GatewayAnswer* answer)
{
    constexpr size_t kCmd84AnswerSize = 48;
    if (ReadDeviceCmdData(kGatewayFileIdx, HART_IDX_CMD0084_RSP, answer->data, kCmd84AnswerSize) != 0) return 0;
    if (FillLongTag(answer->data + 12) == 0) return 0;
    answer->length = kCmd84AnswerSize;
    return 1;
}

// Byte 0 selects the action: 0 reads the clock and needs no further bytes, 1 sets it from a
// request of at least eight bytes, and anything else fails. The configuration change counter goes
// up only after the clock was set.
int FillClock(const GatewayRequest& request, GatewayAnswer* answer)
{
    if (request.dataCount < 1) return 0;
    if (request.data[0] == 0) {
        answer->data[0] = 0;
        if (ReadGatewayClock(answer->data) != 0) return 0;
        answer->length = 8;
        return 1;
    }
    if (request.data[0] != 1 || request.dataCount < 8) return 0;
    if (SetGatewayClock(request.data) != 0) return 0;
    IncrementConfigChangeCounter();
    Echo(request, 8, answer);
    return 1;
}

// Switches the pipe while the reply is being built. Only on and off are compared with the device's
// state, and when these agree the manager is not called and the request is echoed.
int FillFastPipe(const GatewayRequest& request, GatewayAnswer* answer, const GatewayServices& services)
{
    if (request.dataCount < 6) return 0;
    const int fileIdx = FieldDeviceByAddress(request);
    const uint8_t wanted = request.data[5];
    DeviceDefinitionRecord device{};
    if (fileIdx < 0 || wanted > 3 || ReadDeviceDefinition(fileIdx, &device) != 0) return 0;
    const bool on = wanted != 0;
    const bool isOn = device.nPipeStatus != 0;
    if (on != isOn) {
        // Checked again here: another host may have switched a pipe on since
        // the request was accepted.
        if (on && AnyFastPipeActive()) return 0;
        if (services.setFastPipe == nullptr) return 0;
        // The manager's pipe values are one above the host's, except that off stays 0: a wanted
        // value of 2 is sent as 3, and 0 as 0.
        if (services.setFastPipe(device.MACaddress, on ? wanted + 1u : 0u) != 0) return 0;
    }
    Echo(request, 6, answer);
    return 1;
}

// The manager is called only when the requested routing value differs from the stored one;
// otherwise the echo alone answers. The range of byte 5 is checked in HandleGatewayCmd148Write,
// not here.
int FillRouting(const GatewayRequest& request, GatewayAnswer* answer, const GatewayServices& services)
{
    if (request.dataCount < 6) return 0;
    const int fileIdx = FieldDeviceByAddress(request);
    DeviceDefinitionRecord device{};
    if (fileIdx < 0 || ReadDeviceDefinition(fileIdx, &device) != 0) return 0;
    if (device.nRoutingStatus != request.data[5]) {
        if (services.setRouting == nullptr || services.setRouting(device.MACaddress, request.data[5]) != 0) return 0;
    }
    Echo(request, 6, answer);
    return 1;
}

int FillChannelBlacklist(GatewayAnswer* answer, const GatewayServices& services)
{
    uint16_t current = 0;
    if (services.readBlacklistBitmap == nullptr || services.readBlacklistBitmap(&current) != 0) return 0;
    // With no pending list in the configuration, the pending map equals the current one, which
    // tells the host that no change is waiting.
    uint16_t pending = current;
    ConfigRequest request{};
    OsStrlcpy(request.section, sizeof request.section, "NETWORK");
    OsStrlcpy(request.key, sizeof request.key, "BLACKLISTPEND");
    if (ReadConfigValues(&request, 1) == 0 && request.value[0] != '\0') {
        // Cleared before parsing so that channels of the current blacklist do not mix with those
        // of the pending list, which command 818 stores under the same key.
        pending = 0;
        ParseChannelListToBitmap(request.value, &pending);
    }
    // The answer is the number of bits in a map, 16, then the current and the pending map, each
    // high byte first: 1 + 2 + 2 = 5 bytes.
    answer->data[0] = 16;
    PutU16BE(answer->data + 1, current);
    PutU16BE(answer->data + 3, pending);
    answer->length = 5;
    return 1;
}

int FillNeighborHealth(const GatewayRequest& request, GatewayAnswer* answer)
{
    if (request.dataCount < 7) return 0;
    const int fileIdx = DeviceByAddress(request);
    NeighborHealthRecord health{};
    if (fileIdx < 0 ||
        ReadDeviceRecordByType(fileIdx, DB_RECORD_NEIGHBOR_HEALTH, kHartCmdIdxNone, &health) != 0) {
        return 0;
    }
    const uint8_t index = request.data[5];
    // Two limits apply: the number of neighbors the record claims, and a fixed ten whatever that
    // number says.
    if (index >= health.neighborCount || index >= 10) return 0;
    memcpy(answer->data, health.entries[index], sizeof health.entries[index]);
    // The order matters: the whole entry is copied first, then the seven request bytes replace its
    // head, so the answer repeats the address, index and count as received and the health values
    // follow.
    memcpy(answer->data, request.data, 7);
    answer->length = sizeof health.entries[index];
    return 1;
}

// Clears the cached data at reply time, after HandleGatewayCmd836Write has accepted the request.
// The gateway's own record cannot be named here, as FieldDeviceByAddress rejects it.
int FillResetCache(const GatewayRequest& request, GatewayAnswer* answer)
{
    if (request.dataCount < 5) return 0;
    const int fileIdx = FieldDeviceByAddress(request);
    if (fileIdx < 0 || ResetDeviceCachedData(fileIdx) != 0) return 0;
    Echo(request, 5, answer);
    return 1;
}

int FillTrend(const GatewayRequest& request, GatewayAnswer* answer)
{
    // ReadTrendData receives no buffer size, so this keeps the answer buffer from becoming smaller
    // than a trend record.
    static_assert(sizeof answer->data >= kTrendDataSize);
    const int fileIdx = GatewayRecordBySlaveId();
    if (request.dataCount < 1 || fileIdx < 0 || ReadTrendData(fileIdx, request.data[0], answer->data) != 0) return 0;
    answer->length = kTrendDataSize;
    return 1;
}

}  // namespace

// ---- stale checks ------------------------------------------------------------

int CheckGatewayCmd147Request(const GatewayRequest&, int* custom, QueueStatus* status)
{
    // Having no pipe is not an error: the result stays 0 and the filler answers with an address of
    // zeros, while the custom status tells the host why.
    if (!AnyFastPipeActive()) {
        *status = QUEUE_STATUS_NO_PIPE_ENABLED;
        *custom = 1;
    }
    return 0;
}

// Sorts the request by wanted and present pipe state. Turning on is refused while any pipe is
// active, an unchanged state passes with a custom status, and turning off an active pipe passes
// without one. FillFastPipe does the switching later.
int CheckGatewayCmd146Request(const GatewayRequest& request, int* custom, QueueStatus* status)
{
    if (!HasBytes(request, 6, status)) return -1;
    const int fileIdx = FieldDeviceByAddress(request);
    DeviceDefinitionRecord device{};
    if (fileIdx < 0 || request.data[5] > 3 || ReadDeviceDefinition(fileIdx, &device) != 0) {
        *status = QUEUE_STATUS_UNKNOWN_UNIQUE_ID;
        return -1;
    }
    const bool on = request.data[5] != 0;
    const bool isOn = device.nPipeStatus != 0;
    if (on && !isOn) {
        if (AnyFastPipeActive()) {
            *status = QUEUE_STATUS_PIPE_ALREADY_ENABLED;
            return -1;
        }
        return 0;
    }
    // On with on has to be caught here and not by the branch above, which handles only a device
    // whose pipe is still off.
    if (on == isOn) {
        *status = QUEUE_STATUS_PIPE_VALUE_SAME_NO_CHANGE;
        *custom = 1;
    }
    return 0;
}

// Decides between answering from the stored trend and routing the request through the gateway
// command table. Byte 0 selects the trend, as it does in FillTrend.
int CheckGatewayCmd93Request(const GatewayRequest& request, int* stale, QueueStatus* status)
{
    if (!HasBytes(request, 1, status)) return -1;
    const int fileIdx = GatewayRecordBySlaveId();
    if (fileIdx < 0) {
        *status = QUEUE_STATUS_UNKNOWN_UNIQUE_ID;
        return -1;
    }
    // A trend that cannot be read counts as stale: it is asked of the device.
    int trendStale = 1;
    *stale = IsTrendDataStale(fileIdx, request.data[0], &trendStale) == 0 ? trendStale : 1;
    return 0;
}

int CheckGatewayCmd833Request(const GatewayRequest& request, int* custom, QueueStatus* status)
{
    if (!HasBytes(request, 7, status)) return -1;
    const int fileIdx = DeviceByAddress(request);
    NeighborHealthRecord health{};
    if (fileIdx < 0 ||
        ReadDeviceRecordByType(fileIdx, DB_RECORD_NEIGHBOR_HEALTH, kHartCmdIdxNone, &health) != 0) {
        *status = QUEUE_STATUS_UNKNOWN_UNIQUE_ID;
        return -1;
    }
    if (request.data[5] >= health.neighborCount) {
        *status = QUEUE_STATUS_INVALID_NEIGHBOR_INDEX;
        return -1;
    }
    // A count other than 1 is not refused: one neighbor is answered per request, and the status
    // reports the adjustment.
    if (request.data[6] != 1) {
        *status = QUEUE_STATUS_SET_TO_NEAREST_VALUE;
        *custom = 1;
    }
    return 0;
}

int CheckGatewayCmd89Request(const GatewayRequest& request, int*, QueueStatus* status)
{
    if (!HasBytes(request, 1, status)) return -1;
    const uint8_t code = request.data[0];
    if (code == 0) return 0;
    if (code >= 2) {
        *status = QUEUE_STATUS_INVALID_SELECTION;
        return -1;
    }
    // The length is checked a second time because a read, code 0, may carry just the code byte,
    // while a set needs all eight bytes.
    if (!HasBytes(request, 8, status)) return -1;
    if (IsValidHartDate(request.data + 1) == 0) {
        *status = QUEUE_STATUS_INVALID_DATE_CODE;
        return -1;
    }
    return 0;
}

// *stale and *result are reset here, but *custom and *status are not, so the caller must
// initialise both. A command without a case counts as fresh, and the return value 1 says only that
// the pointers were usable, not that the check passed.
int GatewayStaleCheck(const GatewayRequest& request, int* stale, int* custom, QueueStatus* status, int* result)
{
    if (stale == nullptr || custom == nullptr || status == nullptr || result == nullptr) return 0;
    *stale = 0;
    *result = 0;
    switch (request.command) {
    case 147:
        *result = CheckGatewayCmd147Request(request, custom, status);
        break;
    case 146:
        *result = CheckGatewayCmd146Request(request, custom, status);
        break;
    case 93:
        *result = CheckGatewayCmd93Request(request, stale, status);
        break;
    case 774: {
        const GatewayServices services = GetGatewayServices();
        // An unregistered service is treated as no change pending, so the read is still answered,
        // without the custom status.
        if (services.isNetworkIdChangePending != nullptr && services.isNetworkIdChangePending() == 1) {
            *status = QUEUE_STATUS_NETWORK_ID_CHANGE_PENDING;
            *custom = 1;
        }
        break;
    }
    case 833:
        *result = CheckGatewayCmd833Request(request, custom, status);
        break;
    case 89:
        *result = CheckGatewayCmd89Request(request, custom, status);
        break;
    case 48:
        // With request data the answer must come from the table path.
        *stale = request.dataCount > 0 ? 1 : 0;
        break;
    default:
        break;
    }
    return 1;
}

// ---- write handlers ----------------------------------------------------------

int HandleGatewayCmd17Write(const GatewayRequest& request, QueueStatus* status)
{
    if (!HasBytes(request, 24, status)) return -1;
    GatewayUpdateMessage(request.data);
    *status = QUEUE_STATUS_DATA_FRESH;
    return 0;
}

int HandleGatewayCmd18Write(const GatewayRequest& request, QueueStatus* status)
{
    if (!HasBytes(request, kGatewayCmdDataSize, status)) return -1;
    // Tested before anything is stored, so a bad date leaves the tag and descriptor unchanged too.
    if (IsValidHartDate(request.data + 18) == 0) {
        *status = QUEUE_STATUS_INVALID_DATE_CODE;
        return -1;
    }
    GatewayUpdateTagDescriptorDate(request.data);
    *status = QUEUE_STATUS_DATA_FRESH;
    return 0;
}

int HandleGatewayCmd19Write(const GatewayRequest& request, QueueStatus* status)
{
    if (!HasBytes(request, 3, status)) return -1;
    uint8_t before[3] = {};
    // Read before the write below, which would otherwise leave nothing to compare with. When the
    // old number cannot be read, the write counts as a change; sending the stored number again
    // does not.
    const bool known = ReadDeviceCmdData(kGatewayFileIdx, HART_IDX_CMD0019_RSP, before, sizeof before) == 0;
    GatewayWriteFinalAssemblyNumber(request.data, 0);
    if (!known || memcmp(before, request.data, sizeof before) != 0) IncrementConfigChangeCounter();
    *status = QUEUE_STATUS_DATA_FRESH;
    return 0;
}

int HandleGatewayCmd22Write(const GatewayRequest& request, QueueStatus* status)
{
    if (!HasBytes(request, kLongTagSize, status)) return -1;
    GatewayUpdateLongTag(request.data);
    *status = QUEUE_STATUS_DATA_FRESH;
    return 0;
}

int HandleGatewayCmd38Write(const GatewayRequest& request, QueueStatus* status)
{
    // A request without data is accepted unconditionally. With data, the host must name the
    // present counter: if it sends 5 while the counter stands at 6, the request is refused, so a
    // change the host has not seen is not acknowledged by mistake.
    if (request.dataCount > 0) {
        if (!HasBytes(request, 2, status)) return -1;
        if (GetU16BE(request.data) != GetConfigChangeCounter()) {
            *status = QUEUE_STATUS_CONFIG_CHANGE_COUNTER_MISMATCH;
            return -1;
        }
    }
    // The flag itself is reset when the reply is built.
    *status = QUEUE_STATUS_DATA_FRESH;
    return 0;
}

// Validates only: byte 5 must be 0 or 1 and the device operational. The routing change itself is
// made by FillRouting when the reply is built.
int HandleGatewayCmd148Write(const GatewayRequest& request, QueueStatus* status)
{
    if (!HasBytes(request, 6, status)) return -1;
    const int fileIdx = FieldDeviceByAddress(request);
    if (fileIdx < 0 || request.data[5] > 1 || IsDeviceOperational(fileIdx) != 1) {
        *status = QUEUE_STATUS_INVALID_SELECTION;
        return -1;
    }
    *status = QUEUE_STATUS_DATA_FRESH;
    return 0;
}

int HandleGatewayCmd836Write(const GatewayRequest& request, QueueStatus* status)
{
    if (!HasBytes(request, 5, status)) return -1;
    if (FieldDeviceByAddress(request) < 0) {
        *status = QUEUE_STATUS_INVALID_SELECTION;
        return -1;
    }
    *status = QUEUE_STATUS_DATA_FRESH;
    return 0;
}

// Stores a new pending blacklist in the configuration. The bit count in byte 0 must be exactly 16,
// with separate statuses for larger and smaller values, and the two map bytes are checked for only
// after that.
int HandleGatewayCmd818Write(const GatewayRequest& request, QueueStatus* status)
{
    if (!HasBytes(request, 1, status)) return -1;
    const uint8_t bits = request.data[0];
    if (bits > 16) {
        *status = QUEUE_STATUS_PARAM_TOO_LARGE;
        return -1;
    }
    if (bits < 16) {
        *status = QUEUE_STATUS_HARTIP_DATA_BYTES_SHORT;
        return -1;
    }
    if (!HasBytes(request, 3, status)) return -1;
    // The parity test below accepts 0x0007, three channels, and refuses 0x0003. An empty map has
    // an even count as well, so it is refused and cannot be used to clear the blacklist.
    const uint16_t map = GetU16BE(request.data + 1);
    // An odd number of blacklisted channels keeps the manager's hopping pattern whole.
    if (CountSetBits(map) % 2 == 0) {
        *status = QUEUE_STATUS_ILLEGAL_FREQ_CHANNEL_BITS;
        return -1;
    }
    int channels[16];
    int count = 0;
    for (int i = 0; i < 16; ++i) {
        // Bit i stands for channel i + 1, so the map 0x8003 gives channels 1, 2 and 16. At most 16
        // entries are written, which the array just holds.
        if ((map >> i & 1u) != 0) channels[count++] = i + 1;
    }
    char list[kChannelListSize] = {};
    FormatChannelList(channels, count, list, sizeof list);
    WriteConfigurationValue(kCurrentConfigFile, "BLACKLISTPEND", list, 1);
    *status = QUEUE_STATUS_DATA_FRESH;
    return 0;
}

// Starts a network ID exchange or reports on one already known. The tests run in a fixed order:
// finished, running, same as pending, same as current, blocked by a delayed response, and last a
// new exchange. With current ID 100 and nothing pending, a request for 200 reaches the end and
// starts one; repeated while it runs, it gets QUEUE_STATUS_DR_PROCESS_EXISTING.
int HandleGatewayCmd773Write(const GatewayRequest& request, const void* session, int* custom, QueueStatus* status)
{
    if (!HasBytes(request, 2, status)) return -1;
    const uint16_t id = GetU16BE(request.data);
    if (id >= kMaxNetworkId) {
        *status = QUEUE_STATUS_INVALID_NETWORK_ID;
        return -1;
    }
    const GatewayServices services = GetGatewayServices();
    GatewayNetworkIdExchange exchange{};
    // All services are tested before any is used, so a partly registered table cannot leave an
    // exchange half started.
    if (services.getNetworkIdExchange == nullptr || services.getNetworkIdExchange(&exchange) != 0 ||
        services.hasDelayedResponse == nullptr || services.createDelayedResponse == nullptr ||
        services.removeDelayedResponse == nullptr || services.killDelayedResponse == nullptr ||
        services.exchangeNetworkId == nullptr) {
        *status = QUEUE_STATUS_GW_CMD_NOT_SUPPORTED;
        return -1;
    }
    bool delayed = services.hasDelayedResponse(session, request) == 1;

    // A finished exchange is reported once to the session that started it.
    if (exchange.pendingFlag == 0 && exchange.callbackId > 0 && exchange.status == 1 && delayed) {
        *status = QUEUE_STATUS_NETWORK_ID_CHANGE_PENDING;
        *custom = 1;
        IncrementConfigChangeCounter();
        // Removing the entry is what limits the report to one time. Clearing the local flag as
        // well lets a request for yet another ID go on to start a new exchange, whose status then
        // replaces this one.
        services.removeDelayedResponse(session, request);
        delayed = false;
    }
    if (exchange.pendingFlag == 1) {
        *status = QUEUE_STATUS_DR_PROCESS_EXISTING;
        return 0;
    }
    if (id == exchange.pendingId) {
        *status = QUEUE_STATUS_NETWORK_ID_CHANGE_PENDING;
        *custom = 1;
        return 0;
    }
    if (id == exchange.currentId) {
        // The current ID needs no exchange. If an earlier exchange set it, the host gets the
        // custom status instead of the plain fresh one.
        if (exchange.updated != 1) {
            *status = QUEUE_STATUS_DATA_FRESH;
        } else {
            *status = QUEUE_STATUS_NETWORK_ID_CHANGE_PENDING;
            *custom = 1;
        }
        return 0;
    }
    if (delayed) {
        // Yet another ID while this session's delayed response exists: report
        // that delayed response rather than leave the host without a reply.
        *status = QUEUE_STATUS_DR_PROCESS_EXISTING;
        return 0;
    }
    // The delayed response is created before the exchange starts, so a full table or a conflict
    // ends the request while the manager is still untouched.
    switch (services.createDelayedResponse(session, request)) {
    case 0:
        break;
    case 1:
        *status = QUEUE_STATUS_DR_BUFFER_FULL;
        return 0;
    default:
        *status = QUEUE_STATUS_DR_CONFLICT;
        return 0;
    }
    *status = QUEUE_STATUS_DR_INITIALIZED;
    if (services.exchangeNetworkId(id) != 0) {
        // The entry created above would otherwise wait for an exchange that never started.
        services.killDelayedResponse(session, request);
        *status = QUEUE_STATUS_DR_PROCESS_EXISTING;
        return -1;
    }
    return 0;
}

// Applies the writes that have a handler here and returns that handler's result. Any other command
// sets *routed to 1 and returns 0, so the caller must look at *routed before taking 0 as applied.
int HandleGatewayWriteRequest(const GatewayRequest& request, const void* session, int* custom, QueueStatus* status,
                              int* routed)
{
    if (custom == nullptr || status == nullptr || routed == nullptr) return -1;
    *routed = 0;
    switch (request.command) {
    case 17: return HandleGatewayCmd17Write(request, status);
    case 18: return HandleGatewayCmd18Write(request, status);
    case 19: return HandleGatewayCmd19Write(request, status);
    case 22: return HandleGatewayCmd22Write(request, status);
    case 38: return HandleGatewayCmd38Write(request, status);
    case 148: return HandleGatewayCmd148Write(request, status);
    case 773: return HandleGatewayCmd773Write(request, session, custom, status);
    case 818: return HandleGatewayCmd818Write(request, status);
    case 836: return HandleGatewayCmd836Write(request, status);
    default:
        *routed = 1;
        return 0;
    }
}

// ---- fillers -----------------------------------------------------------------

int IsGatewayAnsweredCommand(const GatewayRequest& request)
{
    // This list must match the switch in FillGatewayCommandResponse: a command listed here without
    // a filler there would get a failure answer.
    switch (request.command) {
    case 12: case 13: case 20: case 38: case 89: case 93: case 146:
    case 147: case 148: case 817: case 818: case 833: case 836:
        return 1;
    case 75:
    case 84:
        return request.subDeviceFileIdx == kGatewayFileIdx ? 1 : 0;
    default:
        return 0;
    }
}

// Clears the answer, runs the filler for the command and turns a failure into one common status.
// Some fillers change state, so calling this twice for one request can repeat an action.
int FillGatewayCommandResponse(const GatewayRequest& request, GatewayAnswer* answer, QueueStatus* status)
{
    if (answer == nullptr || status == nullptr) return 0;
    memset(answer, 0, sizeof *answer);
    if (request.dataCount > 0 && request.data == nullptr) return 0;
    // One copy serves the whole call, so a filler tests and calls the same pointer even if the
    // table is registered again meanwhile.
    const GatewayServices services = GetGatewayServices();
    int filled = 0;
    switch (request.command) {
    case 12: filled = FillMessage(answer); break;
    case 13: filled = FillTagDescriptorDate(answer); break;
    case 20:
        filled = FillLongTag(answer->data);
        answer->length = filled != 0 ? kLongTagSize : 0;
        break;
    case 38:
        // Reset here and not in HandleGatewayCmd38Write, so a request refused over its counter
        // leaves the flag set.
        ResetConfigChangedFlag();
        PutU16BE(answer->data, GetConfigChangeCounter());
        answer->length = 2;
        filled = 1;
        break;
    case 75:
        // Command 75 answers with the identity of command 0.
        filled = request.subDeviceFileIdx == kGatewayFileIdx &&
                 ReadDeviceCmdData(kGatewayFileIdx, HART_IDX_CMD0000_RSP, answer->data, 22) == 0;
        answer->length = filled != 0 ? 22 : 0;
        break;
    case 84: filled = request.subDeviceFileIdx == kGatewayFileIdx ? FillOwnIdentity(answer) : 0; break;
    case 89: filled = FillClock(request, answer); break;
    case 93: filled = FillTrend(request, answer); break;
    case 146: filled = FillFastPipe(request, answer, services); break;
    case 147: {
        uint8_t address[kUniqueAddressSize] = {};
        // A failed read gives an address of zeros instead of a failed command, and the second
        // clearing removes anything a failed read may have left.
        if (ReadFastPipeDeviceAddress(address) != 0) memset(address, 0, sizeof address);
        memcpy(answer->data, address, sizeof address);
        answer->length = sizeof address;
        filled = 1;
        break;
    }
    case 148: filled = FillRouting(request, answer, services); break;
    case 817: filled = FillChannelBlacklist(answer, services); break;
    case 818:
        // The blacklist was already stored by HandleGatewayCmd818Write, so the bit count and map
        // are simply repeated.
        if (request.dataCount >= 3) {
            Echo(request, 3, answer);
            filled = 1;
        }
        break;
    case 833: filled = FillNeighborHealth(request, answer); break;
    case 836: filled = FillResetCache(request, answer); break;
    default: break;
    }
    if (filled == 0) {
        // A filler may have written some bytes before it failed; with length 0 they are not taken
        // for an answer.
        answer->length = 0;
        *status = QUEUE_STATUS_SUBDEVICE_INDEX_INVALID;
    }
    return filled;
}
