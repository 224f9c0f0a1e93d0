// The request side of ModbusRx: the sink the stack hands every request to.
// Well-formed requests go to the request handler (modbus_handler.cpp).
#include "core/log.h"
#include "core/queue.h"
#include "modbus/modbus.h"
#include "modbus/modbus_handler.h"

namespace {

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
    PostModbusTxItem(socket, unitId, status, request, kHartCmdNone);
}
