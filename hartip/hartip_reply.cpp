/*
 * Turns the status of a queued item into a reply PDU for the client, or into a change of the
 * request's delayed response with nothing to send. HandleHartIpPduReply finds the rule for the
 * status in a table built at compile time; replies with a bare code and replies with data then
 * meet in BuildPduResponse, which parses the request again and copies its nesting. Delayed
 * responses are shared state keyed by unique ID, command and session: one item stores the wireless
 * answer, and a later request collects it. Handlers return 0 when a reply was built and 1 when
 * there is none, while the builders they call return 1 or a length on success. The functions at
 * the end connect all this to the receive thread and to the gateway's own commands.
 */
#include "hartip/hartip_reply.h"

#include <array>
#include <cstring>
#include <string_view>

#include "core/bytes.h"
#include "core/pool.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "gateway/gateway_hartip.h"
#include "hartcmd/hart_tx_cmd.h"
#include "hartip/hartip_delayed.h"
#include "hartip/hartip_pdu.h"

namespace {

// Finds a table row by name during compilation, so the constants below follow the table if its
// rows are reordered. A name that is not there gives -1, which the assertions further down turn
// into a build error for the rows they cover.
constexpr int Row(std::string_view name)
{
    for (size_t i = 0; i < ResponseCodeTable.size(); ++i)
        if (ResponseCodeTable[i].name == name) return static_cast<int>(i);
    return -1;
}

constexpr int kRowSuccess = Row("NoCommandSpecificErrors");
constexpr int kRowUndefined = Row("Undefined");
constexpr int kRowInvalidSelection = Row("InvalidSelection");
constexpr int kRowTooFewDataBytes = Row("TooFewDataBytesReceived");
constexpr int kRowBusy = Row("Busy");
constexpr int kRowDrInitiated = Row("DelayedResponseInitiated");
constexpr int kRowDrRunning = Row("DelayedResponseRunning");
constexpr int kRowDrDead = Row("DelayedResponseDead");
constexpr int kRowDrConflict = Row("DelayedResponseConflict");
constexpr int kRowNotImplemented = Row("CommandNotImplemented");
constexpr int kRowTooLong = Row("SubDeviceResponseToo");
// These checks pin the rows to the code values that go on the wire. A row of -1 would index
// outside the table, which a constant expression does not allow, so a misspelt name stops the
// build here too.
static_assert(ResponseCodeTable[kRowBusy].code == 32 && ResponseCodeTable[kRowNotImplemented].code == 64);
static_assert(ResponseCodeTable[kRowDrConflict].code == 36 && ResponseCodeTable[kRowTooLong].code == 23);
static_assert(ResponseCodeTable[kRowInvalidSelection].code == 2 && ResponseCodeTable[kRowUndefined].code == 1);

enum class ReplyKind : uint8_t {
    None,             // no reply
    WiHartSuccess,    // the answer goes to the delayed response
    WiHartFailed,     // the delayed response is dead
    CodeAtGateway,    // a response code in the outer PDU
    CodeAtLevel,      // a response code at the request's level
    CheckByteFail,    // 0x88 at the request's level
    NotLive,          // code at the request's level; a WirelessHART failure without request: dead
    ProcessExisting,  // by the delayed response's state
    Flush,            // the session's delayed responses freed, then code 0
    Data,             // the answer from the database
    DataEndsPending,  // as Data, and the request's delayed response removed
};

struct PduReplyRule {
    QueueStatus status;
    ReplyKind kind;
    // Row of ResponseCodeTable, not the code itself. Kinds that take their code from elsewhere or
    // send nothing carry kRowSuccess here, and it is not read for them.
    int row;
};

// The order of the entries is free, because each is placed by its status afterwards. If a status
// were listed twice, the later entry would win.
constexpr PduReplyRule kPduReplyRules[] = {
    {QUEUE_WIHART_SUCCESS, ReplyKind::WiHartSuccess, kRowSuccess},
    {QUEUE_WIHART_TIMEOUT, ReplyKind::WiHartFailed, kRowSuccess},
    {QUEUE_WIHART_TX_FAILURE, ReplyKind::WiHartFailed, kRowSuccess},
    {QUEUE_DUPLICATE_ON_QUEUE, ReplyKind::CodeAtGateway, kRowBusy},
    {QUEUE_STATUS_MOTE_NOT_LIVE, ReplyKind::NotLive, kRowInvalidSelection},
    {QUEUE_STATUS_SEND_FAILURE, ReplyKind::WiHartFailed, kRowSuccess},
    {QUEUE_STATUS_POOL_FULL, ReplyKind::CodeAtGateway, kRowBusy},
    {QUEUE_STATUS_GW_CMD_NOT_SUPPORTED, ReplyKind::CodeAtLevel, kRowNotImplemented},
    {QUEUE_STATUS_PDU_CHECK_BYTE_FAIL, ReplyKind::CheckByteFail, kRowSuccess},
    {QUEUE_STATUS_POLLING_WITH_NON_CMD0, ReplyKind::CodeAtLevel, kRowNotImplemented},
    {QUEUE_STATUS_PDU_BYTES_SHORT, ReplyKind::CodeAtLevel, kRowTooFewDataBytes},
    {QUEUE_STATUS_DR_INITIALIZED, ReplyKind::CodeAtGateway, kRowDrInitiated},
    {QUEUE_STATUS_DR_CONFLICT, ReplyKind::CodeAtGateway, kRowDrConflict},
    {QUEUE_STATUS_DR_PROCESS_EXISTING, ReplyKind::ProcessExisting, kRowSuccess},
    {QUEUE_STATUS_DR_BUFFER_FULL, ReplyKind::CodeAtGateway, kRowBusy},
    {QUEUE_STATUS_DR_FLUSH, ReplyKind::Flush, kRowSuccess},
    {QUEUE_STATUS_DATA_FRESH, ReplyKind::Data, kRowSuccess},
    {QUEUE_STATUS_INVALID_IO_CARD, ReplyKind::CodeAtLevel, Row("InvalidIoCardNumber")},
    {QUEUE_STATUS_INVALID_CHANNEL, ReplyKind::CodeAtLevel, Row("InvalidChannelNumber")},
    {QUEUE_STATUS_SUBDEVICE_INDEX_INVALID, ReplyKind::NotLive, kRowInvalidSelection},
    {QUEUE_STATUS_STATS_NOT_AVAILABLE, ReplyKind::CodeAtLevel, Row("DeviceStatsNotAvailable")},
    {QUEUE_STATUS_UNKNOWN_UNIQUE_ID, ReplyKind::CodeAtLevel, kRowInvalidSelection},
    {QUEUE_STATUS_NO_PIPE_ENABLED, ReplyKind::Data, Row("NoFastPipeEnabled")},
    {QUEUE_STATUS_PIPE_ALREADY_ENABLED, ReplyKind::CodeAtLevel, Row("FastPipeAlreadyEnabled")},
    {QUEUE_STATUS_PIPE_VALUE_SAME_NO_CHANGE, ReplyKind::Data, Row("FastPipeStatusSameNoChange")},
    {QUEUE_STATUS_LAST_PATH_IDX_USED, ReplyKind::Data, Row("LastPathIndexUsed")},
    {QUEUE_STATUS_PATH_IDX_TOO_LARGE, ReplyKind::Data, Row("PathIndexTooLarge")},
    {QUEUE_STATUS_NETWORK_ID_CHANGE_PENDING, ReplyKind::DataEndsPending, Row("NetworkIdChangePending")},
    {QUEUE_STATUS_INVALID_NETWORK_ID, ReplyKind::CodeAtLevel, Row("InvalidNetworkId")},
    {QUEUE_STATUS_INVALID_NEIGHBOR_INDEX, ReplyKind::CodeAtLevel, Row("NeighborIndexInvalid")},
    {QUEUE_STATUS_SET_TO_NEAREST_VALUE, ReplyKind::Data, Row("SetToNearestValue")},
    {QUEUE_STATUS_INVALID_SELECTION, ReplyKind::CodeAtLevel, kRowInvalidSelection},
    {QUEUE_STATUS_INVALID_DATE_CODE, ReplyKind::CodeAtLevel, Row("InvalidDateCode")},
    {QUEUE_STATUS_CONFIG_CHANGE_COUNTER_MISMATCH, ReplyKind::CodeAtLevel, Row("ConfigurationChangeCounterMismatch")},
    {QUEUE_STATUS_PARAM_TOO_LARGE, ReplyKind::CodeAtLevel, Row("ParamTooLarge")},
    {QUEUE_STATUS_ILLEGAL_FREQ_CHANNEL_BITS, ReplyKind::CodeAtLevel, Row("IllegalFreqChannelBits")},
};

// Indexed directly by status. Every slot first gets ReplyKind::None, so a status without a rule
// yields no reply instead of an accidental one, and the listed rules then overwrite their own
// slots.
constexpr std::array<PduReplyRule, kNumQueueStatus> kRulesByStatus = [] {
    std::array<PduReplyRule, kNumQueueStatus> table{};
    for (size_t i = 0; i < table.size(); ++i) table[i] = {static_cast<QueueStatus>(i), ReplyKind::None, kRowSuccess};
    for (const PduReplyRule& rule : kPduReplyRules) table[rule.status] = rule;
    return table;
}();
// Covers the names looked up inside the rules themselves, so that no -1 reaches
// GetResponseCodeValue at run time.
static_assert([] {
    for (const PduReplyRule& rule : kPduReplyRules)
        if (rule.row < 0) return false;
    return true;
}(), "every reply names a row of the response code table");

// Writes into the reply body and refuses, rather than passes, its end.
struct PduWriter {
    uint8_t* base;
    size_t capacity;
    size_t pos;
    bool overflow;
    // Returns the position of the byte just written. At the end of the buffer it writes nothing,
    // sets the sticky overflow flag and returns pos, which then equals capacity, so a returned
    // position must be compared with capacity before it is used as an index.
    size_t Put(uint8_t byte)
    {
        if (pos >= capacity) {
            overflow = true;
            return pos;
        }
        base[pos] = byte;
        return pos++;
    }
};

// Remembers where a level's byte count stands, since its value is known only once everything
// inside the level has been written.
struct LevelMarks {
    size_t countPos;
};

// Starts one level of the reply from the matching level of the request. The byte count goes out as
// 0 and is filled in later through marks, so each call needs a FillCount once the level's content
// is complete.
void WriteLevelHeader(PduWriter& w, const TokenPassingPdu& p, uint8_t code, uint8_t status, LevelMarks* marks)
{
    if (p.bEmbedded != 0) {
        w.Put(p.nIoCard);
        w.Put(p.nChannel);
    }
    // Expansion bytes are never written, so their count must not be claimed.
    w.Put(static_cast<uint8_t>((p.nDelimiter & ~(kPduDelimiterExpansionMask | kPduDelimiterFrameTypeMask)) | kPduFrameTypeAck));
    for (size_t i = 0; i < p.nAddressLength; ++i) w.Put(p.abAddress[i]);
    w.Put(p.nCommandByte);
    marks->countPos = w.Put(0);
    w.Put(code);
    w.Put(status);
    // The command byte alone does not identify an extended command, so its 16-bit number follows
    // the status, high byte first: command 773 is 0x0305 and gives 03 05. These two bytes are part
    // of the byte count.
    if (p.nCommandByte == kPduCommandExtended && p.nCommand != kPduCommandExtended) {
        w.Put(static_cast<uint8_t>(p.nCommand >> 8));
        w.Put(static_cast<uint8_t>(p.nCommand & 0xFF));
    }
}

// Counts the bytes after the count byte up to the current end. With the count at position 7 and
// only code and status behind it, pos is 10 and the result is 10 - 7 - 1 = 2.
size_t LevelCount(const PduWriter& w, const LevelMarks& marks) { return w.pos - marks.countPos - 1; }

void FillCount(PduWriter& w, const LevelMarks& marks)
{
    // The position equals capacity when the count byte itself did not fit. An inner count cut to 8
    // bits does not get out: the outer count is larger still, so BuildPduResponse discards the
    // whole nesting.
    if (marks.countPos < w.capacity) w.base[marks.countPos] = static_cast<uint8_t>(LevelCount(w, marks) & 0xFF);
}

// The embedded request under a wrapper, if it names the expected target.
bool ParseMatchingLevel(const TokenPassingPdu& wrapper, const uint8_t* address, TokenPassingPdu* out)
{
    if (wrapper.nCommand != kPduCommandSubDevice) return false;
    if (ParseTokenPassingPdu(wrapper.pData, wrapper.nDataAvailable, out, &wrapper) == 0) return false;
    return IsUniqueAddressMatch(out->abUniqueId, address) == 1;
}

// Continues at the writer's position and moves it by what was copied. Data that does not fit
// leaves pos alone and sets overflow, which later reduces the reply to a bare response code.
void AppendData(PduWriter& w, const WiHartClientResponse& answer, uint16_t command)
{
    const int n = AppendPduResponseData(w.base + w.pos, w.capacity - w.pos, answer.Data, answer.DataLength, command);
    if (n < 0)
        w.overflow = true;
    else
        w.pos += static_cast<size_t>(n);
}

// Status byte for the outer level, read from the access point's record. A failed read gives 0, so
// the reply still goes out.
uint8_t GatewayStatus()
{
    DeviceStatusRecord status{};
    return ReadDeviceStatus(kAccessPointFileIdx, &status) == 0 ? status.DeviceStatus : 0;
}

// These three fix how a queue item is read here: clientItem is the HART-IP request and may be
// null, and clientId is the session number, narrowed to the 16 bits used in the delayed-response
// key.
HartIpMsg* ItemMsg(const QueueItem* item) { return static_cast<HartIpMsg*>(item->clientItem); }
uint16_t ItemCommand(const QueueItem* item) { return static_cast<uint16_t>(item->hartCmd); }
uint16_t ItemSession(const QueueItem* item) { return static_cast<uint16_t>(item->clientId); }

// Prepares the reply header from the request's header with status 0. The message length is not
// final until Finish has the size of the PDU. An item without a message has nobody to answer and
// gives 0.
int StartPduReply(HartIpReply* reply, const QueueItem* item)
{
    if (ItemMsg(item) == nullptr) return 0;
    const HartIpHeader request = DecodeHartIpHeader(ItemMsg(item)->abMessage);
    BuildHartIpResponseHeader(&request, HARTIP_MSG_TYPE_RESPONSE, 0, &reply->header);
    return 1;
}

// A length of 0 means that no PDU was built and leaves the header as it is. Otherwise the total
// includes the 8-byte header, so a 12-byte PDU gives a MessageLength of 20.
int Finish(HartIpReply* reply, size_t length)
{
    if (length == 0) return 0;
    reply->header.MessageLength = static_cast<uint16_t>(kHartIpHeaderSize + length);
    return 1;
}

int CodeReply(HartIpReply* reply, QueueItem* item, int raw, int code, bool atGateway)
{
    HartIpMsg* msg = ItemMsg(item);
    if (msg == nullptr || StartPduReply(reply, item) == 0) return 1;
    // Changes the queued message itself: level 0 makes PlaceResponseCode put the code in the outer
    // PDU, whatever level the request was aimed at.
    if (atGateway) msg->nRcLevel = 0;
    return PlaceResponseCode(raw, code, reply, item) == 1 ? 0 : 1;
}

// Answers from the database, with the row's code at the outer level. If the lookup fails because
// of the sub-device index, the client gets an invalid selection code at the request's level; any
// other failure gives no reply.
int DataReply(HartIpReply* reply, QueueItem* item, int row)
{
    if (StartPduReply(reply, item) == 0) return 1;
    WiHartClientResponse answer;
    QueueStatus status = QUEUE_STATUS_UNKNOWN;
    if (PopulateResponseData(&answer, ItemMsg(item), &status) == 1)
        return AddPduDataResponse(&answer, reply, item, row) == 1 ? 0 : 1;
    if (status == QUEUE_STATUS_SUBDEVICE_INDEX_INVALID)
        return PlaceResponseCode(0, kRowInvalidSelection, reply, item) == 1 ? 0 : 1;
    return 1;
}

// A wireless answer is not sent from here. It is stored with the delayed response and goes out
// when the client repeats its request, hence the return value of 1 on both paths.
int HandleQWiHartSuccess(const HartIpSession* session, QueueItem* item)
{
    const auto* answer = static_cast<const WiHartClientResponse*>(item->wiHartData);
    if (answer != nullptr && answer->ResponseCode == 35 && RetryDelayedResponse(ItemMsg(item), session) == 1) {
        // The retry took the place of this answer, so the answer goes back to its pool and the
        // delayed response is not marked ready. If the retry is refused, the answer with code 35
        // is stored like any other.
        PoolMgrFreeWiHartResponseItem(&item->wiHartData);
        return 1;
    }
    SetDelayedResponseState(item->uniqueId, ItemCommand(item), ItemSession(item), DR_STATE_READY);
    AttachDelayedResponseData(item->uniqueId, ItemCommand(item), ItemSession(item), &item->wiHartData, item->rawForward);
    return 1;
}

// Answers a repeated request from the state of its delayed response: ready gives the stored data,
// running and dead give their codes at the gateway level, and any other state gives the undefined
// code. A ready entry whose data cannot be fetched gives no reply.
int HandleQDrProcessExisting(HartIpReply* reply, QueueItem* item)
{
    if (StartPduReply(reply, item) == 0) return 1;
    const uint16_t command = ItemCommand(item);
    const uint16_t session = ItemSession(item);
    switch (GetDelayedResponseState(item->uniqueId, command, session)) {
    case DR_STATE_READY: {
        WiHartClientResponse answer;
        if (GetDelayedResponseData(item->uniqueId, command, session, &answer, 1) == 0) return 1;
        return AddPduDataResponse(&answer, reply, item, kRowSuccess) == 1 ? 0 : 1;
    }
    case DR_STATE_RUNNING:
        return CodeReply(reply, item, 0, kRowDrRunning, true);
    case DR_STATE_DEAD:
        // The entry goes as its failure is reported, so the next identical request does not meet
        // the same dead entry again.
        RemoveDelayedResponse(item->uniqueId, command, session);
        return CodeReply(reply, item, 0, kRowDrDead, true);
    default:
        return CodeReply(reply, item, 0, kRowUndefined, true);
    }
}

}  // namespace

int AppendPduResponseData(uint8_t* out, size_t capacity, const uint8_t* data, size_t length, uint16_t command)
{
    if (out == nullptr || data == nullptr) return -1;
    const uint8_t* from = data;
    size_t n = length;
    // The command decides where the length comes from. For a length-prefixed one, data of 03 AA BB
    // CC copies AA BB CC and returns 3; the prefix is not sent, as the level's byte count already
    // covers the data.
    if (fnGetHartCmdIdxByHartCmdResponse(command) == HART_CMD_IDX_NONE) {
        n = data[0];
        from = data + 1;
    }
    // Checked before the copy, so the output holds either all of the data or none of it.
    if (n > capacity) return -1;
    std::memcpy(out, from, n);
    return static_cast<int>(n);
}

// Writes the levels from the outside in and their counts from the inside out. For example, a
// sub-device level with 3 data bytes has the count 2 + 3 = 5; if it stands directly in the outer
// PDU with a 5-byte address, the outer count is 2 + 2 + 1 + 5 + 1 + 1 + 5 = 17.
size_t BuildPduResponse(HartIpReply* reply, const HartIpMsg* msg, const WiHartClientResponse* answer, uint8_t outerCode)
{
    if (reply == nullptr || msg == nullptr || answer == nullptr) return 0;
    TokenPassingPdu p0;
    if (ParseTokenPassingPdu(msg->abMessage + kHartIpHeaderSize, GetHartIpMsgBodyLength(msg), &p0, nullptr) == 0) return 0;
    const uint8_t gatewayStatus = GatewayStatus();
    PduWriter w{reply->body, sizeof reply->body, 0, false};
    LevelMarks outer{};
    WriteLevelHeader(w, p0, outerCode, gatewayStatus, &outer);
    // Kept because the code may have to be replaced once it is known whether the request names the
    // device.
    const size_t outerCodePos = outer.countPos + 1;

    // An answer that does not come from a network device has no inner level, so its data follows
    // the outer header directly.
    if (answer->IsNetworkDevice != 1) {
        AppendData(w, *answer, p0.nCommand);
    } else {
        TokenPassingPdu p1;
        LevelMarks device{};
        const bool deviceLevel = ParseMatchingLevel(p0, answer->DeviceAddress, &p1);
        if (deviceLevel) {
            WriteLevelHeader(w, p1, answer->ResponseCode, answer->DeviceStatus, &device);
        } else {
            // No request level names the device: its code stands in the outer PDU.
            p1 = p0;
            if (outerCodePos < w.capacity) w.base[outerCodePos] = answer->ResponseCode;
        }
        if (answer->IsSubDevice == 1) {
            TokenPassingPdu p2;
            // If the request has no level for this sub-device, no data is written, because there
            // is no address to send it under.
            if (ParseMatchingLevel(p1, answer->SubDeviceAddress, &p2)) {
                LevelMarks sub{};
                WriteLevelHeader(w, p2, answer->SubDeviceResponseCode, answer->SubDeviceStatus, &sub);
                AppendData(w, *answer, p2.nCommand);
                FillCount(w, sub);
            }
        } else if (deviceLevel) {
            AppendData(w, *answer, p1.nCommand);
        }
        if (deviceLevel) FillCount(w, device);
    }

    // The count is a single byte, so 256 would go out as 0. Both cases start again with an empty
    // body and the outer header alone, whose count is then 2, or 4 with an extended command.
    if (w.overflow || LevelCount(w, outer) > 255) {
        std::memset(reply->body, 0, sizeof reply->body);
        w = PduWriter{reply->body, sizeof reply->body, 0, false};
        WriteLevelHeader(w, p0, ResponseCodeTable[kRowTooLong].code, gatewayStatus, &outer);
    }
    // The outer count must be filled before the check byte is computed, since the check byte
    // covers it, and before it is appended, since the count does not include it.
    FillCount(w, outer);
    const uint8_t check = ComputeCheckByte(w.base, w.base + w.pos);
    w.Put(check);
    // A body filled to its last byte has no room for the check byte and therefore counts as not
    // built.
    return w.overflow ? 0 : w.pos;
}

int PlaceResponseCode(int raw, int code, HartIpReply* reply, const QueueItem* item)
{
    if (reply == nullptr || item == nullptr || ItemMsg(item) == nullptr) return 0;
    const uint8_t value = raw != 0 ? static_cast<uint8_t>(code) : GetResponseCodeValue(code);
    // The zeroed answer keeps the reply free of data for both forms of command: DataLength is 0,
    // and so is the length prefix in Data[0].
    WiHartClientResponse answer{};
    uint8_t outerCode = 0;
    // nRcLevel tells whose address item->uniqueId is. The levels not chosen here keep code 0, so
    // the client sees which one refused. At level 1, BuildPduResponse moves the code to the outer
    // PDU if the request does not name the device.
    switch (ItemMsg(item)->nRcLevel) {
    case 1:
        answer.IsNetworkDevice = 1;
        std::memcpy(answer.DeviceAddress, item->uniqueId, sizeof answer.DeviceAddress);
        answer.ResponseCode = value;
        break;
    case 2:
        answer.IsNetworkDevice = 1;
        // At this level uniqueId is the sub-device, so its parent has to be looked up to match the
        // device level of the request.
        ReadParentAddressByAddress(item->uniqueId, answer.DeviceAddress);
        answer.IsSubDevice = 1;
        std::memcpy(answer.SubDeviceAddress, item->uniqueId, sizeof answer.SubDeviceAddress);
        answer.SubDeviceResponseCode = value;
        break;
    default:
        outerCode = value;
        break;
    }
    return Finish(reply, BuildPduResponse(reply, ItemMsg(item), &answer, outerCode));
}

void FixGatewayCmd84Response(WiHartClientResponse* answer, const QueueItem* item)
{
    if (answer == nullptr || item == nullptr || ItemMsg(item) == nullptr) return;
    TokenPassingPdu target;
    // The two index bytes are copied as they stand in the request. With fewer than two the answer
    // stays unchanged.
    if (GetTargetDevicePdu(ItemMsg(item)->abMessage + kHartIpHeaderSize, GetHartIpMsgBodyLength(ItemMsg(item)), &target) == 0 ||
        target.nDataAvailable < 2)
        return;
    answer->Data[0] = target.pData[0];
    answer->Data[1] = target.pData[1];
    answer->Data[2] = 0;
    answer->Data[3] = 0;
}

// The row's code goes to the outer level, while the device levels carry the codes held in the
// answer. For a network device that the request does not name, the answer's code replaces the
// row's.
int AddPduDataResponse(WiHartClientResponse* answer, HartIpReply* reply, const QueueItem* item, int row)
{
    if (answer == nullptr || reply == nullptr || item == nullptr) return 0;
    uint8_t gateway[kUniqueAddressSize] = {};
    // Applies when command 84 is addressed to the gateway itself; the same command to another
    // device keeps its answer. A failed address read skips the correction.
    if (item->hartCmd == 84 && ReadDeviceAddressByIndex(kAccessPointFileIdx, gateway) == 0 &&
        IsUniqueAddressMatch(item->uniqueId, gateway) == 1)
        FixGatewayCmd84Response(answer, item);
    return Finish(reply, BuildPduResponse(reply, ItemMsg(item), answer, GetResponseCodeValue(row)));
}

int HandleHartIpPduReply(HartIpReply* reply, const HartIpSession* session, QueueItem* item)
{
    // The range check guards the table index below.
    if (reply == nullptr || session == nullptr || item == nullptr || item->queueStatus >= kNumQueueStatus) return 1;
    const PduReplyRule& rule = kRulesByStatus[item->queueStatus];
    switch (rule.kind) {
    case ReplyKind::WiHartSuccess:
        return HandleQWiHartSuccess(session, item);
    case ReplyKind::WiHartFailed:
        // Nothing is sent at this point. The client learns of the failure when it repeats the
        // request and HandleQDrProcessExisting finds the entry dead.
        SetDelayedResponseState(item->uniqueId, ItemCommand(item), ItemSession(item), DR_STATE_DEAD);
        return 1;
    case ReplyKind::CodeAtGateway:
        return CodeReply(reply, item, 0, rule.row, true);
    case ReplyKind::CodeAtLevel:
        return CodeReply(reply, item, 0, rule.row, false);
    case ReplyKind::CheckByteFail:
        return CodeReply(reply, item, 1, kPduCheckByteError, false);
    case ReplyKind::NotLive:
        // A request of this session that failed on the WirelessHART side
        // must not leave its delayed response running for a day.
        if (GetDelayedResponseState(item->uniqueId, ItemCommand(item), ItemSession(item)) == DR_STATE_RUNNING)
            SetDelayedResponseState(item->uniqueId, ItemCommand(item), ItemSession(item), DR_STATE_DEAD);
        // An item without a request has done its work by ending the delayed response; there is no
        // client message to answer.
        if (ItemMsg(item) == nullptr) return 1;
        return CodeReply(reply, item, 0, rule.row, false);
    case ReplyKind::ProcessExisting:
        return HandleQDrProcessExisting(reply, item);
    case ReplyKind::Flush:
        // The flush runs while the arguments are evaluated, so it happens even if no reply can be
        // built, and its result is used as the row of the response code.
        return CodeReply(reply, item, 0, FlushSessionDelayedResponses(ItemSession(item)), false);
    case ReplyKind::Data:
        return DataReply(reply, item, rule.row);
    case ReplyKind::DataEndsPending: {
        const int result = DataReply(reply, item, rule.row);
        // Removed after the reply is built and whether or not that succeeded, so the entry does
        // not outlive the request.
        RemoveDelayedResponse(item->uniqueId, ItemCommand(item), ItemSession(item));
        return result;
    }
    case ReplyKind::None:
    default:
        return 1;
    }
}

// ---- Wiring ----------------------------------------------------------------

namespace {

// The gateway hands its session back as an untyped pointer; the four services below rely on it
// being a HartIpGatewaySession and build the delayed-response key from it.
const HartIpGatewaySession* GatewayContext(const void* session) { return static_cast<const HartIpGatewaySession*>(session); }

int GatewayHasDelayedResponse(const void* session, const GatewayRequest& request)
{
    const HartIpGatewaySession* c = GatewayContext(session);
    if (c == nullptr || c->session == nullptr) return 0;
    return GetDelayedResponseState(c->uniqueId, request.command, c->session->nSessionId) != DR_STATE_FREE ? 1 : 0;
}

int GatewayCreateDelayedResponse(const void* session, const GatewayRequest& request)
{
    const HartIpGatewaySession* c = GatewayContext(session);
    // Without a session there is no key to store under, so the caller is told the same as when the
    // table has no room.
    if (c == nullptr || c->session == nullptr) return DR_TABLE_FULL;
    return CreateDelayedResponse(c->uniqueId, request.command, c->session->nSessionId);
}

void GatewayRemoveDelayedResponse(const void* session, const GatewayRequest& request)
{
    const HartIpGatewaySession* c = GatewayContext(session);
    if (c != nullptr && c->session != nullptr) RemoveDelayedResponse(c->uniqueId, request.command, c->session->nSessionId);
}

void GatewayKillDelayedResponse(const void* session, const GatewayRequest& request)
{
    const HartIpGatewaySession* c = GatewayContext(session);
    if (c != nullptr && c->session != nullptr)
        SetDelayedResponseState(c->uniqueId, request.command, c->session->nSessionId, DR_STATE_DEAD);
}

}  // namespace

// Pass the result to SetHartIpHooks before InitHartIp, which reads the registrar, the reply
// handler and the init hook while it runs. A null isGatewayUp makes the receive thread take the
// gateway as up.
HartIpHooks MakeHartIpPduHooks(int (*isGatewayUp)(), HartIpPeriodicRegistrar registrar)
{
    // The delayed responses keep the registrar separately from the hooks, so building the hooks
    // already has this side effect.
    SetDelayedResponseRegistrar(registrar);
    HartIpHooks hooks{};
    hooks.isGatewayUp = isGatewayUp;
    hooks.registerPeriodic = registrar;
    hooks.receiveTokenPassingPdu = ReceiveTokenPassingPdu;
    hooks.dropClosedSessionDelayedResponses = DropClosedSessionDelayedResponses;
    hooks.pduReplyHandler = HandleHartIpPduReply;
    hooks.initDelayedResponses = InitDelayedResponses;
    hooks.freeDelayedResponses = FreeDelayedResponses;
    return hooks;
}

// Sets these four members and leaves the rest of services as the caller filled them.
void FillHartIpDelayedResponseServices(GatewayServices* services)
{
    if (services == nullptr) return;
    services->hasDelayedResponse = GatewayHasDelayedResponse;
    services->createDelayedResponse = GatewayCreateDelayedResponse;
    services->removeDelayedResponse = GatewayRemoveDelayedResponse;
    services->killDelayedResponse = GatewayKillDelayedResponse;
}
