// The replies of the "ModbusTx" thread, the only sender of Modbus replies.
#include <atomic>
#include <cstring>

#include "core/bytes.h"
#include "core/log.h"
#include "core/pool.h"
#include "modbus/libKtoModBus/mbtcp_port.h"
#include "modbus/modbus.h"
#include "modbus/modbus_handler.h"
#include "modbus/modbus_mapping.h"

namespace {

constexpr int kDebugModbusMapping = 25;

// How a status is answered.
enum class TxAnswer : uint8_t {
    NORMAL,               // registers of a read, or the echo of a finished write
    NO_REPLY,             // the request goes back to its pool
    EXCEPTION,            // the row's exception code
    DIRECT_READ,          // registers without stored data
    DIRECT_WRITE,         // a write the gateway applies itself, then the echo
    POOL_FULL,            // busy, or only a log line without a request
    MAP_UPDATE_PENDING,   // pause normal replies, let the mapping module go on
    MAP_UPDATE_COMPLETE,  // resume normal replies
};

struct TxRule {
    QueueStatus status;
    TxAnswer answer;
    MbException exception;
};

// Sorted by status. A status not listed is a failure of the WirelessHART
// link (stack full, bumped, bad format, never completed ...): it must never
// be echoed as success, so it answers as a link failure.
constexpr TxRule kTxRules[] = {
    {.status = QUEUE_WIHART_SUCCESS, .answer = TxAnswer::NORMAL, .exception = MB_EX_NONE},
    {.status = QUEUE_STATUS_READ_SUCCESS, .answer = TxAnswer::NORMAL, .exception = MB_EX_NONE},
    {.status = QUEUE_STATUS_WRITE_SUCCESS, .answer = TxAnswer::NORMAL, .exception = MB_EX_NONE},
    {.status = QUEUE_WIHART_TIMEOUT, .answer = TxAnswer::NO_REPLY, .exception = MB_EX_NONE},
    {.status = QUEUE_WIHART_TX_FAILURE, .answer = TxAnswer::NO_REPLY, .exception = MB_EX_NONE},
    {.status = QUEUE_DUPLICATE_ON_QUEUE, .answer = TxAnswer::EXCEPTION, .exception = MB_EX_SLAVE_BUSY},
    {.status = QUEUE_DUPLICATE_ON_TX_STACK, .answer = TxAnswer::EXCEPTION, .exception = MB_EX_SLAVE_BUSY},
    {.status = QUEUE_STATUS_DATA_STALE, .answer = TxAnswer::EXCEPTION, .exception = MB_EX_SLAVE_BUSY},
    {.status = QUEUE_STATUS_MOTE_NOT_LIVE, .answer = TxAnswer::EXCEPTION, .exception = MB_EX_GATEWAY_TARGET_FAILED},
    {.status = QUEUE_STATUS_DIRECT_READ, .answer = TxAnswer::DIRECT_READ, .exception = MB_EX_NONE},
    {.status = QUEUE_STATUS_DIRECT_WRITE, .answer = TxAnswer::DIRECT_WRITE, .exception = MB_EX_NONE},
    {.status = QUEUE_STATUS_ILLEGAL_DATA_ADDRESS, .answer = TxAnswer::EXCEPTION, .exception = MB_EX_ILLEGAL_DATA_ADDRESS},
    {.status = QUEUE_STATUS_ILLEGAL_DATA_VALUE, .answer = TxAnswer::EXCEPTION, .exception = MB_EX_ILLEGAL_DATA_VALUE},
    {.status = QUEUE_STATUS_ALREADY_ON_STACK, .answer = TxAnswer::EXCEPTION, .exception = MB_EX_SLAVE_BUSY},
    {.status = QUEUE_STATUS_SEND_FAILURE, .answer = TxAnswer::EXCEPTION, .exception = MB_EX_GATEWAY_TARGET_FAILED},
    {.status = QUEUE_STATUS_POOL_FULL, .answer = TxAnswer::POOL_FULL, .exception = MB_EX_SLAVE_BUSY},
    {.status = QUEUE_STATUS_DATA_FRESH, .answer = TxAnswer::NORMAL, .exception = MB_EX_NONE},
    {.status = QUEUE_STATUS_UNSUCCESSFUL_RESPONSE, .answer = TxAnswer::EXCEPTION, .exception = MB_EX_ILLEGAL_FUNCTION},
    {.status = QUEUE_STATUS_MB_MAP_UPDATE_PENDING, .answer = TxAnswer::MAP_UPDATE_PENDING, .exception = MB_EX_SLAVE_BUSY},
    {.status = QUEUE_STATUS_MB_MAP_UPDATE_COMPLETE, .answer = TxAnswer::MAP_UPDATE_COMPLETE, .exception = MB_EX_NONE},
};
constexpr TxRule kLinkFailureRule{.status = QUEUE_STATUS_UNKNOWN, .answer = TxAnswer::EXCEPTION,
                                  .exception = MB_EX_GATEWAY_TARGET_FAILED};

constexpr bool RulesAscending()
{
    for (size_t i = 1; i < std::size(kTxRules); ++i)
        if (kTxRules[i - 1].status >= kTxRules[i].status) return false;
    return true;
}
static_assert(RulesAscending(), "the reply rules are searched by bisection");

const TxRule& FindRule(QueueStatus status)
{
    size_t low = 0;
    size_t high = std::size(kTxRules);
    while (low < high) {
        const size_t mid = (low + high) / 2;
        if (kTxRules[mid].status == status) return kTxRules[mid];
        if (kTxRules[mid].status < status)
            low = mid + 1;
        else
            high = mid;
    }
    return kLinkFailureRule;
}

std::atomic<const ModbusRegisterSource*> m_registerSource{GetModbusTableRegisterSource()};

size_t Exception(const ModbusRequest* request, MbException code, uint8_t* out)
{
    return MbBuildException(request->frame, code, out);
}

size_t NormalReply(const QueueItem& item, const ModbusRequest* request, bool directRead, uint8_t* out)
{
    const ModbusRegisterSource* source = m_registerSource.load(std::memory_order_acquire);
    const bool deviceItem = item.gatewayMapItem == 0 && !directRead;
    if (request->frame[MB_ADU_FUNCTION] != MB_FUNC_READ_HOLDING_REGISTER) {
        // A finished write is echoed only when the device's answer to it is good.
        if (deviceItem && source != nullptr && source->checkStoredResponse != nullptr) {
            const MbException e = source->checkStoredResponse(item);
            if (e != MB_EX_NONE) return Exception(request, e, out);
        }
        return MbBuildWriteEcho(request->frame, out);
    }
    const uint16_t start = GetU16BE(request->frame + MB_ADU_ADDRESS);
    const uint16_t count = GetU16BE(request->frame + MB_ADU_QUANTITY);
    // Checked at dispatch; checked again because the register area is fixed.
    if (count < 1 || count > kMbMaxReadRegisters) return Exception(request, MB_EX_ILLEGAL_DATA_VALUE, out);
    if (source == nullptr || source->readRegisters == nullptr)
        return Exception(request, MB_EX_GATEWAY_TARGET_FAILED, out);
    uint8_t registers[2 * kMbMaxReadRegisters]{};
    MbException e = source->readRegisters(item, start, count, registers);
    if (e == MB_EX_NONE && deviceItem && source->checkStoredResponse != nullptr) e = source->checkStoredResponse(item);
    if (e != MB_EX_NONE) return Exception(request, e, out);
    return MbBuildReadReply(request->frame, registers, count, out);
}

void FreeItemBuffers(QueueItem& item)
{
    // Attached request data, or a response buffer the link handed back.
    if (item.wiHartData != nullptr) PoolMgrFreeWiHartRequestItem(&item.wiHartData);
    if (item.wiHartData != nullptr) PoolMgrFreeWiHartResponseItem(&item.wiHartData);
    PoolMgrFreeMbRequestItem(&item.clientItem);
}

}  // namespace

void SetModbusRegisterSource(const ModbusRegisterSource* source)
{
    if (source == nullptr) source = GetModbusTableRegisterSource();
    m_registerSource.store(source, std::memory_order_release);
}

size_t BuildModbusTxReply(const QueueItem& item, ModbusTxState& state, uint8_t* out)
{
    const TxRule& rule = FindRule(item.queueStatus);
    const auto* request = static_cast<const ModbusRequest*>(item.clientItem);
    switch (rule.answer) {
    case TxAnswer::NO_REPLY:
        return 0;
    case TxAnswer::MAP_UPDATE_COMPLETE:
        state.mapUpdateInProgress = 0;
        DebugLog(kDebugModbusMapping, "%s", "\n Modbus Tx: mapping update complete, replies resume\n");
        return 0;
    case TxAnswer::MAP_UPDATE_PENDING: {
        state.mapUpdateInProgress = 1;
        DebugLog(kDebugModbusMapping, "%s", "\n Modbus Tx: mapping update pending, replies paused\n");
        const size_t size = item.clientSocket != kClientSocketNone && request != nullptr
                                ? Exception(request, MB_EX_SLAVE_BUSY, out)
                                : 0;
        SetModbusMappingProceedFlag(1);
        return size;
    }
    case TxAnswer::POOL_FULL:
        if (request == nullptr) {
            fnLog(1, "%s", "\n Modbus Tx QUEUE_STATUS_POOL_FULL with no client item \n");
            return 0;
        }
        return Exception(request, rule.exception, out);
    default:
        break;
    }
    if (request == nullptr) return 0;  // nobody to answer
    switch (rule.answer) {
    case TxAnswer::EXCEPTION:
        return Exception(request, rule.exception, out);
    case TxAnswer::DIRECT_WRITE: {
        const ModbusRegisterSource* source = m_registerSource.load(std::memory_order_acquire);
        const MbException e = source != nullptr && source->directWrite != nullptr ? source->directWrite(item)
                                                                                  : MB_EX_GATEWAY_TARGET_FAILED;
        return e != MB_EX_NONE ? Exception(request, e, out) : MbBuildWriteEcho(request->frame, out);
    }
    case TxAnswer::DIRECT_READ:
        return NormalReply(item, request, true, out);
    default:
        if (state.mapUpdateInProgress != 0) return Exception(request, MB_EX_SLAVE_BUSY, out);
        return NormalReply(item, request, false, out);
    }
}

namespace {

// Counts and logs one chunk's replies as single sends would have been.
void CountSends(bool sent, int normal, int exceptions)
{
    for (int i = 0; i < exceptions && !sent; ++i) fnLog(2, "%s", "\n Modbus Tx fnSendExceptionCodeToModbus FAILURE\n");
    for (int i = 0; i < normal; ++i) {
        if (sent) {
            IncNumSends(GetModbusTxThreadData());
        } else {
            IncNumFailures(GetModbusTxThreadData());
            fnLog(2, "%s", "\n default case Modbus Tx xMBTCPPortSendResponse FAILURE\n");
        }
    }
}

// The replies of one batch waiting for their connection's one send, in the
// order they were built.
struct PendingSend {
    int32_t token;
    size_t length;
    int normal;
    int exceptions;
    uint8_t bytes[kMbTxChunkBytes];
};

void Flush(PendingSend& p)
{
    if (p.length == 0) return;
    const bool sent = xMBTCPPortSendResponse(p.bytes, static_cast<uint16_t>(p.length), p.token) == 1;
    CountSends(sent, p.normal, p.exceptions);
    p.length = 0;
    p.normal = 0;
    p.exceptions = 0;
}

}  // namespace

void ProcessModbusTxItem(QueueItem& item, ModbusTxState& state) { ProcessModbusTxBatch(&item, 1, state); }

void ProcessModbusTxBatch(QueueItem* items, int count, ModbusTxState& state)
{
    // A token that is none of these (a fifth, or a connection gone and
    // replaced) sends what is pending first, so no connection's order changes.
    PendingSend pending[kMbMaxClients];
    int used = 0;
    for (int i = 0; i < count; ++i) {
        QueueItem& item = items[i];
        uint8_t reply[kMbMaxAdu];
        const size_t size = BuildModbusTxReply(item, state, reply);
        FreeItemBuffers(item);
        if (size == 0) continue;
        int slot = 0;
        while (slot < used && pending[slot].token != item.clientSocket) ++slot;
        if (slot == used) {
            if (used == kMbMaxClients) {
                for (int k = 0; k < used; ++k) Flush(pending[k]);
                used = 0;
                slot = 0;
            }
            pending[slot].token = item.clientSocket;
            pending[slot].length = 0;
            pending[slot].normal = 0;
            pending[slot].exceptions = 0;
            ++used;
        }
        PendingSend& p = pending[slot];
        if (p.length + size > sizeof p.bytes) Flush(p);
        std::memcpy(p.bytes + p.length, reply, size);
        p.length += size;
        if ((reply[MB_ADU_FUNCTION] & MB_FUNC_ERROR) != 0)
            ++p.exceptions;
        else
            ++p.normal;
    }
    for (int k = 0; k < used; ++k) Flush(pending[k]);
}

int EnqueueItemToModbusTx(QueueItem item)
{
    if (QueueEnqueueItem(GetModbusTxQueue(), &item, nullptr) == 1) return 1;
    PoolMgrFreeMbRequestItem(&item.clientItem);
    return 0;
}
