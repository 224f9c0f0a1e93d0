// The Modbus thread group: "ModbusRx" runs the TCP port and the frame
// dispatch, "ModbusTx" drains the ModbusTxQueue.
#include <atomic>

#include "core/log.h"
#include "core/pool.h"
#include "core/queue.h"
#include "hartcmd/hart_rx_cmd.h"
#include "modbus/libKtoModBus/mbtcp_port.h"
#include "modbus/modbus.h"
#include "wihart/gateway_config.h"

namespace {

struct RxThread {
    ThreadData** slot = nullptr;
    ThreadData* record = nullptr;
    std::atomic<bool> running{true};
    std::atomic<uint32_t> sleepMs{1000};
    bool created = false;
};

struct TxThread {
    ThreadData** slot = nullptr;
    ThreadData* record = nullptr;
    std::atomic<bool> running{true};
    std::atomic<uint32_t> waitMs{1000};
    Queue* queue = nullptr;
    ModbusTxState state;
    bool created = false;
};

RxThread m_rx;
TxThread m_tx;

// ---- ModbusRx ------------------------------------------------------------------

bool RxWait(void*)
{
    const uint32_t state = GetThreadState(m_rx.record);
    // In its working step the thread waits in select; a sleep there would only add latency.
    if (state == THREAD_STATE_RUN && GetThreadStep(m_rx.record) == 2) return false;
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

void RxWork(void*) { (void)xMBPortTCPPool(kMbPollTimeoutUs); }

void* ModbusRxThread(void*)
{
    SleepMs(m_rx.sleepMs.load());
    const WorkerHooks hooks{RxWait, RxSetup, RxWork, nullptr, "\n Modbus Rx Exit \n"};
    RunWorkerLoop(m_rx.record, m_rx.running, hooks);
    return nullptr;
}

// ---- ModbusTx ------------------------------------------------------------------

bool TxWait(void*) { return QueueWait(&m_tx.queue, m_tx.waitMs.load()) == OS_SEM_WAIT_TAKEN; }

void TxWork(void*)
{
    // Only what was queued at entry: items posted meanwhile wait for the next wake-up.
    const int n = QueueGetCount(&m_tx.queue);
    for (int i = 0; i < n; ++i) {
        QueueItem item;
        if (QueueDequeue(&m_tx.queue, &item) != 1) break;
        ProcessModbusTxItem(item, m_tx.state);
    }
}

void* ModbusTxThread(void*)
{
    const WorkerHooks hooks{TxWait, nullptr, TxWork, nullptr, nullptr};
    RunWorkerLoop(m_tx.record, m_tx.running, hooks);
    return nullptr;
}

// Finished writes come back from the WirelessHART link: the client is answered then.
int PostCompletedRequest(const QueueItem* item) { return item != nullptr ? EnqueueItemToModbusTx(*item) : 0; }

uint32_t TxQueueWatermark() { return static_cast<uint32_t>(QueueGetWatermark(&m_tx.queue)); }

bool StartThread(ThreadData* record, OsThreadEntry entry, const char* name)
{
    OsThreadAttrInit(&record->attr);
    OsThreadAttrSetScope(&record->attr, 0);
    if (OsThreadCreate(&record->handle, &record->attr, entry, nullptr) != 0) return false;
    OsThreadSetName(&record->handle, name);
    return true;
}

}  // namespace

int CreateModbusThreads(ThreadData** rxSlot, ThreadData** txSlot)
{
    if (rxSlot == nullptr || txSlot == nullptr || m_rx.record != nullptr || m_tx.record != nullptr) return -1;
    m_rx.slot = rxSlot;
    m_rx.record = CreateThreadData(rxSlot);
    m_tx.slot = txSlot;
    m_tx.record = CreateThreadData(txSlot);
    if (m_rx.record == nullptr || m_tx.record == nullptr) return -1;
    m_tx.queue = QueueCreate();
    m_tx.state = ModbusTxState{};
    RegisterDumpWatermark(DUMP_WATERMARK_MODBUS_TX, TxQueueWatermark);
    RegisterCompletionPost(COMPLETION_QUEUE_MODBUS_TX, PostCompletedRequest);
    // Already there when the group is created a second time in one process.
    (void)PoolMgrCreateMbRequestPool(kPoolBuffersAtStartUp);
    vMBSetRequestSink(GetModbusRequestSink());
    m_rx.running.store(true);
    m_tx.running.store(true);
    m_rx.created = StartThread(m_rx.record, ModbusRxThread, "ModbusRx");
    m_tx.created = StartThread(m_tx.record, ModbusTxThread, "ModbusTx");
    return m_rx.created && m_tx.created ? 0 : -1;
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
    for (auto* record : {m_rx.record, m_tx.record}) {
        if (record == nullptr) continue;
        const bool created = record == m_rx.record ? m_rx.created : m_tx.created;
        if (created) OsThreadJoin(record->handle);
        OsThreadAttrDestroy(&record->attr);
    }
    m_rx.created = false;
    m_tx.created = false;
    vMBTCPPortShutdown();
    vMBSetRequestSink(nullptr);
    RegisterCompletionPost(COMPLETION_QUEUE_MODBUS_TX, nullptr);
    QueueDestroy(&m_tx.queue);
    if (m_rx.slot != nullptr) FreeThreadData(m_rx.slot);
    if (m_tx.slot != nullptr) FreeThreadData(m_tx.slot);
    m_rx.record = nullptr;
    m_tx.record = nullptr;
    m_rx.slot = nullptr;
    m_tx.slot = nullptr;
}

ThreadData* GetModbusRxThreadData() { return m_rx.record; }
ThreadData* GetModbusTxThreadData() { return m_tx.record; }
Queue** GetModbusTxQueue() { return &m_tx.queue; }
void SetModbusRxThreadSleepTime(uint32_t ms) { m_rx.sleepMs.store(ms); }
void SetModbusTxQueueWaitTime(uint32_t ms) { m_tx.waitMs.store(ms); }
void SetModbusRxThreadRunning(bool running) { m_rx.running.store(running, std::memory_order_release); }
void SetModbusTxThreadRunning(bool running) { m_tx.running.store(running, std::memory_order_release); }
