// The request side of the Modbus server inside the folder: validation of a
// request against the register tables, the freshness test of the rows it
// covers, and the posts that hand it on (to ModbusTx, or to the WiHart
// queues as a refresh or a write).
#pragma once

#include <cstdint>

#include "core/queue.h"
#include "modbus/modbus.h"

inline constexpr int kModbusMaxStaleRows = 20;
inline constexpr uint8_t kModbusGatewayUnitId = 254;

// The row of the kind's table that serves the request, or -1 with *error the
// QueueStatus that answers it (12 address, 13 value, 40 no command 9 request).
int fnValidateModBusMessage(const ModbusRequest& request, MbRequestKind kind, uint32_t* error);
// 1 when one of the rows from firstRow covering end registers is stale by age;
// those rows are listed in staleRows (at most 20, -1 after the last), and a
// bad stored code of a row that is not stale clears *responseOk.
int IsMultiHartReadStaleBySlaveId(uint8_t unitId, int firstRow, uint32_t end, int32_t (&staleRows)[kModbusMaxStaleRows],
                                  uint32_t* responseOk);

// Posts a ModbusTx item answering request; a refused item frees the request.
void PostModbusTxItem(int32_t socket, uint8_t slaveId, QueueStatus status, ModbusRequest* request, int32_t hartCmd,
                      uint32_t gatewayMapItem = 0);
// Refresh of the unit's command at medium priority, unless one is pending:
// QUEUE_STATUS_DATA_STALE, or QUEUE_DUPLICATE_ON_QUEUE when the queue refused it.
QueueStatus fnSendHartRefreshRequest(int32_t socket, uint8_t unitId, int32_t command);

// Whether the XML mapping module is about to change the mappings; none: never.
void SetModbusMappingUpdatePendingSource(int (*pending)());
int IsModbusMappingUpdatePending();

// What ModbusTx reads through: the device rows, the condensed map, the
// direct writes and the check of a stored answer.
const ModbusRegisterSource* GetModbusTableRegisterSource();
