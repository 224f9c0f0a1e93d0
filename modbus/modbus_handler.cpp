// The request handler on ModbusRx and the register source that ModbusTx
// answers from. Every request ends as exactly one ModbusTxQueue item, or as a
// HART write in flight that carries it; refreshes of stale rows carry no
// request, so a stale read gets one 0x06 however many rows it covers.
#include "modbus/modbus_handler.h"

#include <atomic>
#include <cstring>

#include "core/bytes.h"
#include "core/log.h"
#include "core/pool.h"
#include "devicedb/cmddata.h"
#include "devicedb/lookup.h"
#include "modbus/modbus_condensed.h"
#include "modbus/modbus_mapping.h"
#include "modbus/modbus_tables.h"
#include "wihart/wihart_queues.h"

namespace {

constexpr int kDebugModbusRequests = 23;

// Null until a source is set, which reads as no update pending. Atomic because the setter and the
// readers may run on different threads.
std::atomic<int (*)()> m_mappingPending{nullptr};

// Turns a validated write into a HART request on the high priority queue. While that is in flight
// the item carries both the Modbus request and the HART buffer, so nothing is posted to ModbusTx
// here unless a step fails.
void SendHartWriteRequest(int32_t socket, uint8_t unitId, const ModbusRegisterTableRow& row, ModbusRequest* request)
{
    void* buffer = PoolMgrReserveWiHartRequestItem();
    if (buffer == nullptr) {
        PostModbusTxItem(socket, unitId, QUEUE_STATUS_POOL_FULL, request, row.HartCommand);
        return;
    }
    row.BuildRequest(*request, static_cast<uint8_t*>(buffer));
    QueueItem item;
    QueueItemInit(&item, QUEUE_CLIENT_MODBUS, socket, unitId, QUEUE_STATUS_UNKNOWN, request, buffer, row.HartCommand,
                  nullptr);
    QueueItemSetFlags(&item, kModbusRequestFlags, 1);
    DebugLog(kDebugModbusRequests, "\nModbus write: unit %u command %d\n", unitId, row.HartCommand);
    if (PostToWiHartHighPriorityQueue(&item) == 1) return;  // the link answers through ModbusTx
    // The refused item leaves both with this function: the buffer goes back to the pool, and the
    // request still needs its one answer.
    PoolMgrFreeWiHartRequestItem(&buffer);
    PostModbusTxItem(socket, unitId, QUEUE_DUPLICATE_ON_QUEUE, request, row.HartCommand);
}

// Stale only by age; a row that shows a constant is never stale.
bool IsRowStale(uint8_t unitId, const ModbusRegisterTableRow& row)
{
    if (GetModbusRefreshRule(row.HartCommand) == ModbusRefreshRule::ALWAYS_FRESH) return false;
    return IsDeviceDataStaleBySlaveId(unitId, static_cast<uint16_t>(row.HartCommand), STALE_CHECK_TIME_ONLY) == 1;
}

// Callers test IsRowStale first, so this decides only about rows that are recent enough.
bool IsRowCodeBad(uint8_t unitId, const ModbusRegisterTableRow& row)
{
    if (GetModbusRefreshRule(row.HartCommand) == ModbusRefreshRule::ALWAYS_FRESH) return false;
    return IsDeviceDataStaleBySlaveId(unitId, static_cast<uint16_t>(row.HartCommand), STALE_CHECK_ACCEPT_255) == 1;
}

// A stale row may be refreshed only by a pure read whose default request is stored.
bool IsRefreshable(uint8_t unitId, const ModbusRegisterTableRow& row)
{
    if (GetModbusRefreshRule(row.HartCommand) != ModbusRefreshRule::REFRESH) return false;
    return IsRequestMarkerSetBySlaveId(unitId, static_cast<uint16_t>(row.HartCommand)) == 1;
}

// Sorts the covered rows into fresh, stale or bad, then posts the request exactly once. The row
// index must come from fnValidateModBusMessage, as the row is used without a null check.
void HandleDeviceRead(int32_t socket, uint8_t unitId, int rowIndex, ModbusRequest* request)
{
    const ModbusRegisterTableRow& row = *GetModBusTableRowByIndex(rowIndex, MB_READ);
    uint16_t start = 0;
    uint16_t count = 0;
    GetModBusRequestRegisterRange(*request, MB_READ, &start, &count);
    // Counted from the start of the first row, not from the requested address: a read of 3
    // registers beginning 4 into a row gives 7, which fits a row of 10.
    const uint32_t end = uint32_t{start} - row.StartAddress + count;
    int32_t staleRows[kModbusMaxStaleRows];
    // -1 ends the list for the loops below, so the entries that are not filled must hold it.
    for (int32_t& r : staleRows) r = -1;
    uint32_t responseOk = 1;
    bool stale = false;
    if (end <= row.RegisterCount) {
        if (IsRowStale(unitId, row)) {
            stale = true;
            staleRows[0] = rowIndex;
        } else if (IsRowCodeBad(unitId, row)) {
            responseOk = 0;
        }
    } else {
        stale = IsMultiHartReadStaleBySlaveId(unitId, rowIndex, end, staleRows, &responseOk) == 1;
    }
    // A bad response code outranks age: if one covered row has it, the read fails and no refresh
    // is sent for the others.
    if (responseOk == 0) {
        PostModbusTxItem(socket, unitId, QUEUE_STATUS_UNSUCCESSFUL_RESPONSE, request, row.HartCommand);
        return;
    }
    if (!stale) {
        IncNumTimelyRequests(GetModbusRxThreadData());
        PostModbusTxItem(socket, unitId, QUEUE_STATUS_DATA_FRESH, request, row.HartCommand);
        return;
    }
    // All stale rows are checked before any refresh goes out; otherwise commands would be sent for
    // a read that is then refused.
    for (int32_t r : staleRows) {
        if (r < 0) break;
        const ModbusRegisterTableRow& staleRow = *GetModBusTableRowByIndex(r, MB_READ);
        if (!IsRefreshable(unitId, staleRow)) {
            PostModbusTxItem(socket, unitId, QUEUE_STATUS_UNSUCCESSFUL_RESPONSE, request, staleRow.HartCommand);
            return;
        }
    }
    IncNumStaleRequests(GetModbusRxThreadData());
    QueueStatus status = QUEUE_STATUS_DATA_STALE;
    // One refused refresh changes the status of the whole answer, but the loop goes on so that the
    // remaining rows are still refreshed.
    for (int32_t r : staleRows) {
        if (r < 0) break;
        if (fnSendHartRefreshRequest(socket, unitId, GetModBusTableRowByIndex(r, MB_READ)->HartCommand) !=
            QUEUE_STATUS_DATA_STALE)
            status = QUEUE_DUPLICATE_ON_QUEUE;
    }
    PostModbusTxItem(socket, unitId, status, request, GetModBusTableRowByIndex(staleRows[0], MB_READ)->HartCommand);
}

// ---- What ModbusTx reads through ------------------------------------------------

MbException ReadDeviceRegisters(const QueueItem& item, uint16_t start, uint16_t count, uint8_t* registers)
{
    // gatewayMapItem selects the map: 1 is set by the condensed handler for a fresh read, the XML
    // value stands for the custom mapping, and anything else is answered from the register table
    // below.
    if (item.gatewayMapItem == 1) return ReadCondensedRegisters(start, count, registers);
    if (item.gatewayMapItem == kGatewayMapXmlItem) return ReadCustomMappingRegisters(start, count, registers);
    const auto* request = static_cast<const ModbusRequest*>(item.clientItem);
    const int first = fnGetModBusTableIndex(start, MB_READ);
    if (first < 0) return MB_EX_ILLEGAL_FUNCTION;
    // The requested range may start inside a row, while converters fill whole rows. The rows are
    // therefore converted into area, and this offset later selects the wanted part.
    const uint32_t offset = start - GetModBusTableRowByIndex(first, MB_READ)->StartAddress;
    const int rows = GetNumModBusTableRowsForRange(first, offset + count);
    if (rows < 1) {
        fnLog(2, "\n Invalid Modbus Request : No commands associated with requested registers (%d - %d).\n", start,
              start + count);
        return MB_EX_ILLEGAL_DATA_ADDRESS;
    }
    uint8_t area[kModbusRegisterAreaSize]{};
    uint8_t scratch[kWiHartRequestItemBytes];
    size_t at = 0;
    for (int r = first; r < first + rows; ++r) {
        const ModbusRegisterTableRow& row = *GetModBusTableRowByIndex(r, MB_READ);
        // Tested before converting, because the converter writes straight into area at this
        // position.
        if (at + 2u * row.RegisterCount > sizeof area) return MB_EX_ILLEGAL_DATA_VALUE;
        const auto command = static_cast<uint16_t>(row.HartCommand);
        // Zeroed per row: a converter never sees another row's or another device's bytes.
        std::memset(scratch, 0, sizeof scratch);
        if (GetHartCmdDataBySlaveId(1, item.slaveId, command, scratch, sizeof scratch) != 1) {
            IncNumFailures(GetModbusTxThreadData());
            fnLog(2, "%s", "\n default case Modbus Tx: Could not fetch data from database.\n");
            return MB_EX_GATEWAY_TARGET_FAILED;
        }
        // The converter is told the size of the command's database slot, not that of the larger
        // shared scratch buffer.
        const size_t length = GetHartCmdSlotSize(GetResponseCmdIdx(command));
        const MbException e = row.ConvertResponse(area + at, scratch, length, request);
        if (e != MB_EX_NONE) return e;
        at += 2u * row.RegisterCount;
    }
    // With offset 4 and count 3 the rows must have produced at least 14 bytes, of which 6 are
    // copied from byte 8 on.
    if (2u * (offset + count) > at) return MB_EX_ILLEGAL_DATA_VALUE;
    std::memcpy(registers, area + 2u * offset, 2u * count);
    return MB_EX_NONE;
}

// Carries out a write that needs no HART transfer. The item was posted without a command, so the
// row is looked up again from the request, and a row that does belong to a HART command is
// refused. The converter gets no stored data, only the request.
MbException DirectWrite(const QueueItem& item)
{
    const auto* request = static_cast<const ModbusRequest*>(item.clientItem);
    if (request == nullptr) return MB_EX_ILLEGAL_FUNCTION;
    uint16_t start = 0;
    uint16_t count = 0;
    GetModBusRequestRegisterRange(*request, MB_WRITE, &start, &count);
    const ModbusRegisterTableRow* row = GetModBusTableRowByIndex(fnGetModBusTableIndex(start, MB_WRITE), MB_WRITE);
    if (row == nullptr || row->HartCommand != kModbusDirectRow) return MB_EX_ILLEGAL_DATA_ADDRESS;
    return row->ConvertResponse(nullptr, nullptr, 0, request);
}

MbException CheckStoredResponse(const QueueItem& item)
{
    // Numbers outside 16 bits name no stored command and pass unchecked. The cast below would
    // otherwise fold them onto a real one: 65539 would become 3.
    if (item.hartCmd < 0 || item.hartCmd > UINT16_MAX) return MB_EX_NONE;
    if (GetModbusRefreshRule(item.hartCmd) == ModbusRefreshRule::ALWAYS_FRESH) return MB_EX_NONE;
    return IsDeviceDataStaleBySlaveId(item.slaveId, static_cast<uint16_t>(item.hartCmd), STALE_CHECK_ACCEPT_255) == 1
               ? MB_EX_ILLEGAL_FUNCTION
               : MB_EX_NONE;
}

constexpr ModbusRegisterSource kTableSource{
    .readRegisters = ReadDeviceRegisters, .directWrite = DirectWrite, .checkStoredResponse = CheckStoredResponse};

}  // namespace

const ModbusRegisterSource* GetModbusTableRegisterSource() { return &kTableSource; }

void SetModbusMappingUpdatePendingSource(int (*pending)()) { m_mappingPending.store(pending); }

int IsModbusMappingUpdatePending()
{
    // Loaded once, so the null test and the call use the same pointer even if the source is
    // replaced in between.
    int (*pending)() = m_mappingPending.load();
    return pending != nullptr && pending() == 1 ? 1 : 0;
}

// The request travels with the item, so a caller must not use it after this call. It may be null
// when no request buffer could be had.
void PostModbusTxItem(int32_t socket, uint8_t slaveId, QueueStatus status, ModbusRequest* request, int32_t hartCmd,
                      uint32_t gatewayMapItem)
{
    QueueItem item;
    QueueItemInit(&item, QUEUE_CLIENT_MODBUS, socket, slaveId, status, request, nullptr, hartCmd, nullptr);
    item.gatewayMapItem = gatewayMapItem;
    (void)EnqueueItemToModbusTx(item);  // a refused item's request is freed there
}

// Answers only one of two states: refresh under way, or refused by the queue. A command already
// pending counts as under way, so repeated reads of a stale value do not pile up duplicates.
QueueStatus fnSendHartRefreshRequest(int32_t socket, uint8_t unitId, int32_t command)
{
    if (command >= 0 && command <= UINT16_MAX && IsRequestPendingBySlaveId(unitId, static_cast<uint16_t>(command)) == 1)
        return QUEUE_STATUS_DATA_STALE;
    // The answer only updates the database: no request buffer, no report flags.
    QueueItem refresh;
    QueueItemInit(&refresh, QUEUE_CLIENT_MODBUS, socket, unitId, QUEUE_STATUS_DATA_STALE, nullptr, nullptr, command,
                  nullptr);
    return PostToWiHartMediumPriorityQueue(&refresh) == 1 ? QUEUE_STATUS_DATA_STALE : QUEUE_DUPLICATE_ON_QUEUE;
}

// Gives the table row of the first register, or -1 with the reason in *error. On success *error is
// left alone, and it may be null.
int fnValidateModBusMessage(const ModbusRequest& request, MbRequestKind kind, uint32_t* error)
{
    uint32_t status = QUEUE_STATUS_ILLEGAL_DATA_VALUE;
    int result = -1;
    uint16_t start = 0;
    uint16_t count = 0;
    // No range could be taken from the request, so there is no start address to look up.
    if (GetModBusRequestRegisterRange(request, kind, &start, &count) != 0) {
        if (error != nullptr) *error = QUEUE_STATUS_ILLEGAL_DATA_ADDRESS;
        return -1;
    }
    const int row = fnGetModBusTableIndex(start, kind);
    const ModbusRegisterTableRow* r = GetModBusTableRowByIndex(row, kind);
    if (r == nullptr) {
        status = QUEUE_STATUS_ILLEGAL_DATA_ADDRESS;
    } else if (kind == MB_READ) {
        // 32-bit: a quantity from the client must never wrap a register range.
        const uint32_t end = uint32_t{start} - r->StartAddress + count;
        if (count < 1 || count > kMbMaxReadRegisters) {
            status = QUEUE_STATUS_ILLEGAL_DATA_VALUE;
        } else if (r->HartCommand == 9) {
            // For command 9 the readable length depends on the slots stored for this device, at 6
            // registers each plus 3. With n = 2 a read may reach register 15 of the row but not
            // 16. Such a read also has to stay within its row, unlike the other reads.
            const int n = GetStoredCmd9SlotCount(request.frame[MB_ADU_UNIT_ID]);
            if (end > r->RegisterCount)
                status = QUEUE_STATUS_ILLEGAL_DATA_VALUE;
            else if (n < 1 || n > kModbusMaxCmd9Slots)
                status = QUEUE_STATUS_UNSUCCESSFUL_RESPONSE;
            else if (end > 6u * static_cast<uint32_t>(n) + 3u)
                status = QUEUE_STATUS_ILLEGAL_DATA_VALUE;
            else
                result = row;
        } else if (end <= r->RegisterCount || GetNumModBusTableRowsForRange(row, end) >= 1) {
            // A read that passes the end of its row is accepted if the following rows cover it up
            // to end.
            result = row;
        }
    } else {
        const bool codesRow = r->StartAddress == kModbusCmd9CodesRegister && r->HartCommand == kModbusDirectRow;
        // A write has to cover its row exactly, neither part of it nor more than one row. Only the
        // codes row takes a variable count, from 1 to kModbusMaxCmd9Slots.
        if (codesRow ? (count >= 1 && count <= kModbusMaxCmd9Slots) : count == r->RegisterCount) result = row;
    }
    if (result < 0 && error != nullptr) *error = status;
    return result;
}

// Here end counts from the start of firstRow, as in HandleDeviceRead. *responseOk is only ever
// cleared, so the caller sets it to 1 first. A range that no rows cover answers 0, the same as
// fresh.
int IsMultiHartReadStaleBySlaveId(uint8_t unitId, int firstRow, uint32_t end, int32_t (&staleRows)[kModbusMaxStaleRows],
                                  uint32_t* responseOk)
{
    const int rows = GetNumModBusTableRowsForRange(firstRow, end);
    int stale = 0;
    int listed = 0;
    for (int r = firstRow; rows > 0 && r < firstRow + rows; ++r) {
        const ModbusRegisterTableRow& row = *GetModBusTableRowByIndex(r, MB_READ);
        if (IsRowStale(unitId, row)) {
            stale = 1;
            // Stale rows beyond the list's size still make the result stale but are not listed, so
            // the caller sends no refresh for them.
            if (listed < kModbusMaxStaleRows) staleRows[listed++] = r;
        } else if (IsRowCodeBad(unitId, row) && responseOk != nullptr) {
            *responseOk = 0;
        }
    }
    // A full list has no end mark, so readers must also stop at kModbusMaxStaleRows.
    if (listed < kModbusMaxStaleRows) staleRows[listed] = -1;
    return stale;
}

// Entry point for one request: the gateway unit goes to the custom or condensed map, other units
// to the register table. Each branch hands the request on exactly once and then returns.
void fnModBusMessageHandler(int32_t socket, uint8_t unitId, ModbusRequest* request, MbRequestKind kind)
{
    // Without a request buffer there is nothing to parse, but the client still gets its answer
    // through ModbusTx.
    if (request == nullptr) {
        PostModbusTxItem(socket, unitId, QUEUE_STATUS_POOL_FULL, nullptr, kHartCmdNone);
        return;
    }
    if (unitId == kModbusGatewayUnitId) {
        // Tested before a map is chosen, so a request that arrives while an update is pending is
        // served from neither map.
        if (IsModbusMappingUpdatePending() == 1) {
            PostModbusTxItem(socket, unitId, QUEUE_STATUS_MB_MAP_UPDATE_PENDING, request, kHartCmdNone);
        } else if (IsDeviceConnectedBySlaveId(kModbusGatewayUnitId) == 1) {
            // A mapping made current by the web interface replaces the condensed map.
            if (IsModbusMappingLoaded() == 1) {
                if (fnCustomModBusMessageHandler(socket, request, kind) != 0)
                    fnLog(2, "%s", "\nRequest for custom Modbus mapping failed\n");
            } else if (fnCondensedModBusMessageHandler(socket, request) != 0) {
                fnLog(2, "%s", "\nRequest for condensed Modbus mapping failed\n");
            }
        } else {
            PostModbusTxItem(socket, unitId, QUEUE_STATUS_MOTE_NOT_LIVE, request, kHartCmdNone);
        }
        return;
    }
    uint32_t error = QUEUE_STATUS_ILLEGAL_DATA_VALUE;
    // Validation comes before the connection check, so a malformed request is reported as such
    // even when the device is not connected.
    const int rowIndex = fnValidateModBusMessage(*request, kind, &error);
    if (rowIndex < 0) {
        IncNumBadRequests(GetModbusRxThreadData());
        fnLog(2, "%s", "\nInvalid Modbus request.\n");
        PostModbusTxItem(socket, unitId, static_cast<QueueStatus>(error), request, kHartCmdNone);
        return;
    }
    const ModbusRegisterTableRow& row = *GetModBusTableRowByIndex(rowIndex, kind);
    if (IsDeviceConnectedBySlaveId(unitId) != 1) {
        PostModbusTxItem(socket, unitId, QUEUE_STATUS_MOTE_NOT_LIVE, request, row.HartCommand);
        return;
    }
    if (kind == MB_WRITE) {
        IncNumWriteRequests(GetModbusRxThreadData());
        // Direct rows are completed on ModbusTx by DirectWrite without involving the device; the
        // others are answered only after the HART exchange.
        if (row.HartCommand == kModbusDirectRow)
            PostModbusTxItem(socket, unitId, QUEUE_STATUS_DIRECT_WRITE, request, kHartCmdNone);
        else
            SendHartWriteRequest(socket, unitId, row, request);
        return;
    }
    HandleDeviceRead(socket, unitId, rowIndex, request);
}
