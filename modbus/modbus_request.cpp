// The request side of ModbusRx: every request that the stack hands on ends as
// exactly one ModbusTxQueue item (or, later, a HART request that carries it).
#include "core/log.h"
#include "core/queue.h"
#include "modbus/modbus.h"

namespace {

void PostReply(int32_t socket, uint8_t unitId, ModbusRequest* request, QueueStatus status, int32_t hartCmd)
{
    QueueItem item;
    QueueItemInit(&item, QUEUE_CLIENT_MODBUS, socket, unitId, status, request, nullptr, hartCmd, nullptr);
    (void)EnqueueItemToModbusTx(item);  // a refused item's request is freed there
}

void RequestSink(int32_t socket, uint8_t unitId, ModbusRequest* request, MbRequestKind kind)
{
    fnModBusMessageHandler(socket, unitId, request, kind);
}

void InvalidSink(int32_t socket, uint8_t unitId, ModbusRequest* request, MbException code)
{
    fnModBusInvalidRequest(socket, unitId, request, code);
}

constexpr MbRequestSink kRequestSink{.request = RequestSink, .invalid = InvalidSink};

}  // namespace

const MbRequestSink* GetModbusRequestSink() { return &kRequestSink; }

void fnModBusInvalidRequest(int32_t socket, uint8_t unitId, ModbusRequest* request, MbException code)
{
    IncNumBadRequests(GetModbusRxThreadData());
    fnLog(2, "%s", "\nInvalid Modbus request.\n");
    const QueueStatus status =
        code == MB_EX_ILLEGAL_DATA_ADDRESS ? QUEUE_STATUS_ILLEGAL_DATA_ADDRESS : QUEUE_STATUS_ILLEGAL_DATA_VALUE;
    PostReply(socket, unitId, request, status, kHartCmdNone);
}

void fnModBusMessageHandler(int32_t socket, uint8_t unitId, ModbusRequest* request, MbRequestKind kind)
{
    if (request == nullptr) {
        PostReply(socket, unitId, nullptr, QUEUE_STATUS_POOL_FULL, kHartCmdNone);
        return;
    }
    (void)kind;
    // SEAM: the register tables, the device path (fresh, stale and refresh,
    // writes at HIGH) and the condensed map of unit 254 come with the device
    // database. Until they are part of the build no unit has data behind it,
    // and every well-formed request is answered "gateway target device
    // failed to respond", so each client still gets exactly one reply.
    PostReply(socket, unitId, request, QUEUE_STATUS_MOTE_NOT_LIVE, kHartCmdNone);
}
