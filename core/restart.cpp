/*
 * Guards the reboot with one atomic flag: the thread that flips it logs the reason, passes it to
 * the alarm writer if there is one, and runs the command.
 */
#include "core/restart.h"

#include <atomic>

#include "core/log.h"
#include "core/os.h"

namespace {

std::atomic<bool> gRestartIssued{false};
std::atomic<RestartAlarmWriter> gAlarmWriter{nullptr};

}  // namespace

void RegisterRestartAlarmWriter(RestartAlarmWriter writer)
{
    gAlarmWriter.store(writer);
}

int RestartSystem(const char* reason)
{
    // Sets and tests in one step, so two simultaneous callers cannot both go on.
    if (gRestartIssued.exchange(true)) return 1;
    const char* text = reason != nullptr ? reason : "System restart being issued";
    fnLog(2, "\n%s\n", text);
    if (RestartAlarmWriter writer = gAlarmWriter.load()) writer(text);
    static constexpr const char* kReboot[] = {"reboot", nullptr};
    return OsRunCommand(kReboot) == 0 ? 0 : -1;
}

int IsSystemRestartIssued()
{
    return gRestartIssued.load() ? 1 : 0;
}
