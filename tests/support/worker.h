// Main's side of a worker thread's start-up and run handshake, for tests that
// start a thread group without the service.
#pragma once

#include <chrono>
#include <thread>

#include "core/thread_data.h"

namespace testsupport {

// Takes the worker from its first start-up step to its working step in the
// run state; false when a step does not come within 10 s.
inline bool DriveWorkerToRun(ThreadData* r)
{
    auto waitFor = [](auto condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };
    if (!waitFor([&] { return GetThreadState(r) == THREAD_STATE_INIT && GetThreadStep(r) == 1; })) return false;
    RequestThreadStep(r, 2);
    if (!waitFor([&] { return GetThreadStep(r) == 4; })) return false;
    RequestThreadState(r, THREAD_STATE_RUN);
    if (!waitFor([&] { return GetThreadState(r) == THREAD_STATE_RUN && GetThreadStep(r) == 1; })) return false;
    RequestThreadStep(r, 2);
    return waitFor([&] { return GetThreadStep(r) == 2; });
}

}  // namespace testsupport
