// The Modbus TCP server: the "ModbusRx" thread (TCP port, frame dispatch and
// the request handler on its own stack) and the "ModbusTx" thread, which
// answers every request from the items of the ModbusTxQueue.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/queue.h"
#include "core/thread_data.h"
#include "modbus/libKtoModBus/mb.h"

// ---- The thread group (main's worker group GROUP_MODBUS) --------------------

// ThreadData of both threads into their slots, the ModbusTxQueue, the
// ModbusRequest pool (750 buffers) and the two threads. 0, or -1 when a
// thread was not created.
int CreateModbusThreads(ThreadData** rxSlot, ThreadData** txSlot);
// Both loops end soon: short waits, run flags cleared.
void StopModbusThreads();
// Joins both threads (after they reported state 7), closes the port and
// frees the records and the queue.
void DestroyModbusThreads();

ThreadData* GetModbusRxThreadData();  // the request handler counts requests in it
ThreadData* GetModbusTxThreadData();
Queue** GetModbusTxQueue();
void SetModbusRxThreadSleepTime(uint32_t ms);  // start-up passes; 1000 by default
void SetModbusTxQueueWaitTime(uint32_t ms);    // 1000 by default
void SetModbusRxThreadRunning(bool running);
void SetModbusTxThreadRunning(bool running);

// ---- Requests (ModbusRx) ------------------------------------------------------

// The request handler: turns one received request into exactly one outcome,
// an item on the ModbusTxQueue or a HART request that carries it. request
// none: the ModbusRequest pool was empty. socket is the connection token.
void fnModBusMessageHandler(int32_t socket, uint8_t unitId, ModbusRequest* request, MbRequestKind kind);
// A request whose frame breaks the rules of its function code: exception code.
void fnModBusInvalidRequest(int32_t socket, uint8_t unitId, ModbusRequest* request, MbException code);
// The sink the ModbusRx thread installs in the stack: the two functions above.
const MbRequestSink* GetModbusRequestSink();

// ---- Replies (ModbusTx) ----------------------------------------------------

// Posts an item for ModbusTx; 1 taken, 0 refused (queue full or missing: the
// item's ModbusRequest goes back to its pool and nobody answers). There is no
// duplicate rule: two clients, or two pipelined requests, for the same unit
// and command each get their own reply.
int EnqueueItemToModbusTx(QueueItem item);

// What the register tables supply to the replies. A null entry is a table
// the source does not have; its requests are answered 0x0B.
struct ModbusRegisterSource {
    // 2 x count bytes of registers start.. for the item's unit (device rows,
    // or the condensed map when gatewayMapItem is 1) into registers (room for
    // 125 registers). MB_EX_NONE, or the exception that answers the request.
    MbException (*readRegisters)(const QueueItem& item, uint16_t start, uint16_t count, uint8_t* registers);
    // Applies a direct write (no HART command behind the row). MB_EX_NONE or the exception.
    MbException (*directWrite)(const QueueItem& item);
    // The device's stored answer to the item's command: MB_EX_NONE when good.
    MbException (*checkStoredResponse)(const QueueItem& item);
};
// none: the register tables and the condensed map (the default).
void SetModbusRegisterSource(const ModbusRegisterSource* source);

// ModbusTx's own state between items.
struct ModbusTxState {
    uint32_t mapUpdateInProgress = 0;  // ModbusTxMapUpdateInProgress
};

// The answer to one ModbusTx item, built into out (kMbMaxAdu bytes): its
// size, or 0 when the item gets no reply. Runs the item's side effects
// (direct write, mapping-update pause) but sends nothing.
size_t BuildModbusTxReply(const QueueItem& item, ModbusTxState& state, uint8_t* out);
// Answers one item: builds, sends through the port, counts on "ModbusTx",
// returns the item's buffers to their pools.
void ProcessModbusTxItem(QueueItem& item, ModbusTxState& state);
// The same for a batch, in order: the replies to one connection go out
// together, in one send of up to kMbTxChunkBytes, in the order of their items;
// the bytes on each connection are those of one send per reply.
inline constexpr size_t kMbTxChunkBytes = 8 * kMbMaxAdu;
inline constexpr int kMbTxBatchItems = 64;  // items ModbusTx takes from its queue at once
void ProcessModbusTxBatch(QueueItem* items, int count, ModbusTxState& state);
