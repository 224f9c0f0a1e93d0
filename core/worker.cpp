/*
 * Takes one worker thread through a repeatable cycle: Create fills the slot and raises the run
 * flag, Start launches the thread, and Join releases everything so that Create can be called
 * again.
 */
#include "core/worker.h"

#include "core/log.h"

ThreadData* WorkerThread::Create(ThreadData** slot)
{
    if (slot == nullptr || m_record != nullptr) return nullptr;
    m_record = CreateThreadData(slot);
    if (m_record == nullptr) return nullptr;
    m_slot = slot;
    m_started = false;
    OsThreadAttrInit(&m_record->attr);
    OsThreadAttrSetScope(&m_record->attr, 0);
    m_running.store(true, std::memory_order_release);
    return m_record;
}

bool WorkerThread::Start(OsThreadEntry entry, const char* name, void* arg)
{
    if (m_record == nullptr || m_started) return false;
    if (OsThreadCreate(&m_record->handle, &m_record->attr, entry, arg) != 0) {
        fnLog(2, "\nERROR creating thread %s\n", name);
        return false;
    }
    OsThreadSetName(&m_record->handle, name);
    m_started = true;
    return true;
}

// The run flag is not cleared here, so without an earlier RequestStop the join can wait forever.
// The record is freed only after the thread that uses it has ended.
void WorkerThread::Join()
{
    if (m_record == nullptr) return;
    if (m_started) OsThreadJoin(m_record->handle);
    OsThreadAttrDestroy(&m_record->attr);
    m_started = false;
    FreeThreadData(m_slot);
    m_record = nullptr;
    m_slot = nullptr;
}
