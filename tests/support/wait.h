// Waiting for a condition with a deadline, for the tests and the helpers
// that start the stand-in programs.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Polls ready every 20 ms until it holds or the limit passes.
inline bool WaitFor(const std::function<bool()>& ready,
                    std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ready();
}

}  // namespace testsupport
