// One table thread of a worker module: its slot in the thread table, its
// control record, its run flag and whether its thread was started. Every
// threaded module keeps one of these per thread and runs the same steps:
// Create in the group's create call, Start, RequestStop from the group's stop,
// Join from its destroy (after which the record is freed and the slot empty).
#pragma once

#include <atomic>

#include "core/os.h"
#include "core/thread_data.h"

class WorkerThread {
public:
    // A fresh record in the slot; nullptr for a null slot or a thread that
    // already has one (a group created twice without a destroy).
    ThreadData* Create(ThreadData** slot);
    // Starts the thread (scope 0, named); false when there is no record or
    // the thread could not be created, and the create failure is logged.
    bool Start(OsThreadEntry entry, const char* name, void* arg = nullptr);
    // Clears the run flag; the loop sees it at its next pass.
    void RequestStop() { m_running.store(false, std::memory_order_release); }
    // Joins a started thread, releases its attributes and frees the record.
    void Join();

    ThreadData* record() const { return m_record; }
    const std::atomic<bool>& running() const { return m_running; }
    void SetRunning(bool running) { m_running.store(running, std::memory_order_release); }
    bool started() const { return m_started; }

private:
    ThreadData** m_slot = nullptr;
    ThreadData* m_record = nullptr;
    std::atomic<bool> m_running{true};
    bool m_started = false;
};
