// The Modbus thread group: "ModbusRx" runs the TCP port and the frame
// dispatch, "ModbusTx" drains the ModbusTxQueue.
#include <atomic>

#include "core/log.h"
#include "core/pool.h"
#include "core/queue.h"
#include "core/worker.h"
#include "hartcmd/hart_rx_cmd.h"
#include "modbus/libKtoModBus/mbtcp_port.h"
#include "modbus/modbus.h"
#include "config/gateway_config.h"

namespace {

struct RxThread {
    WorkerThread thread;
    std::atomic<uint32_t> sleepMs{1000};
};

struct TxThread {
    WorkerThread thread;
    std::atomic<uint32_t> waitMs{1000};
    Queue* queue = nullptr;
    ModbusTxState state;
};

RxThread m_rx;
TxThread m_tx;

// ---- ModbusRx ------------------------------------------------------------------

bool RxWait(void*)
{
    const ThreadData* record = m_rx.thread.record();
    const uint32_t state = GetThreadState(record);
    // In its working step the thread waits in select; a sleep there would only add latency.
    if (state == THREAD_STATE_RUN && GetThreadStep(record) == 2) return false;
    SleepMs(state == THREAD_STATE_RUN ? 1 : m_rx.sleepMs.load());
    return false;
}

void RxSetup(void*)
{
    if (eMBTCPStackInit(MbResolvePort(GetModbusPort())) == MB_ENOERR)
        fnLog(1, "%s", "\nMODBUS RX tcp initialization successful\n");
    else
        fnLog(2, "%s", "\nMODBUS RX tcp initialization failure\n");
}

void RxWork(void*)
{
    // The requests of every ready connection, then one wake-up of ModbusTx for their replies.
    const QueueWakeHold hold(GetModbusTxQueue());
    (void)xMBPortTCPPool(kMbPollTimeoutUs);
}

void* ModbusRxThread(void*)
{
    SleepMs(m_rx.sleepMs.load());
    const WorkerHooks hooks{RxWait, RxSetup, RxWork, nullptr, "\n Modbus Rx Exit \n"};
    RunWorkerLoop(m_rx.thread.record(), m_rx.thread.running(), hooks);
    return nullptr;
}

// ---- ModbusTx ------------------------------------------------------------------

bool TxWait(void*) { return QueueWait(&m_tx.queue, m_tx.waitMs.load()) == OS_SEM_WAIT_TAKEN; }

void TxWork(void*)
{
    // What is queued, a batch per hold of the queue's mutex; a full queue's
    // worth at most, so the loop still sees a stop between passes.
    QueueItem items[kMbTxBatchItems];
    for (int taken = 0; taken < kQueueMaxItems;) {
        const int n = QueueDequeueBatch(&m_tx.queue, items, kMbTxBatchItems);
        if (n == 0) break;
        ProcessModbusTxBatch(items, n, m_tx.state);
        taken += n;
    }
}

void* ModbusTxThread(void*)
{
    const WorkerHooks hooks{TxWait, nullptr, TxWork, nullptr, nullptr};
    RunWorkerLoop(m_tx.thread.record(), m_tx.thread.running(), hooks);
    return nullptr;
}

// Finished writes come back from the WirelessHART link: the client is answered then.
int PostCompletedRequest(const QueueItem* item) { return item != nullptr ? EnqueueItemToModbusTx(*item) : 0; }

uint32_t TxQueueWatermark() { return static_cast<uint32_t>(QueueGetWatermark(&m_tx.queue)); }

}  // namespace

int CreateModbusThreads(ThreadData** rxSlot, ThreadData** txSlot)
{
    if (rxSlot == nullptr || txSlot == nullptr || m_rx.thread.record() != nullptr || m_tx.thread.record() != nullptr)
        return -1;
    if (m_rx.thread.Create(rxSlot) == nullptr || m_tx.thread.Create(txSlot) == nullptr) return -1;
    m_tx.queue = QueueCreate();
    m_tx.state = ModbusTxState{};
    RegisterDumpWatermark(DUMP_WATERMARK_MODBUS_TX, TxQueueWatermark);
    RegisterCompletionPost(COMPLETION_QUEUE_MODBUS_TX, PostCompletedRequest);
    // Already there when the group is created a second time in one process.
    (void)PoolMgrCreateMbRequestPool(kPoolBuffersAtStartUp);
    vMBSetRequestSink(GetModbusRequestSink());
    const bool rxStarted = m_rx.thread.Start(ModbusRxThread, "ModbusRx");
    const bool txStarted = m_tx.thread.Start(ModbusTxThread, "ModbusTx");
    return rxStarted && txStarted ? 0 : -1;
}

void StopModbusThreads()
{
    SetModbusRxThreadSleepTime(1);
    SetModbusTxQueueWaitTime(1);
    SetModbusRxThreadRunning(false);
    SetModbusTxThreadRunning(false);
}

void DestroyModbusThreads()
{
    // The loops have ended (state 7); joining makes their stacks and the port ours.
    m_rx.thread.Join();
    m_tx.thread.Join();
    vMBTCPPortShutdown();
    vMBSetRequestSink(nullptr);
    RegisterCompletionPost(COMPLETION_QUEUE_MODBUS_TX, nullptr);
    QueueDestroy(&m_tx.queue);
}

ThreadData* GetModbusRxThreadData() { return m_rx.thread.record(); }
ThreadData* GetModbusTxThreadData() { return m_tx.thread.record(); }
Queue** GetModbusTxQueue() { return &m_tx.queue; }
void SetModbusRxThreadSleepTime(uint32_t ms) { m_rx.sleepMs.store(ms); }
void SetModbusTxQueueWaitTime(uint32_t ms) { m_tx.waitMs.store(ms); }
void SetModbusRxThreadRunning(bool running) { m_rx.thread.SetRunning(running); }
void SetModbusTxThreadRunning(bool running) { m_tx.thread.SetRunning(running); }
