/*
 * Runs a detached thread that waits for button events and turns a new, long enough press into a
 * factory reset. The thread registers for the status group, takes the current edge count as its
 * starting point, then polls, reads and judges one event at a time. A reset first removes the
 * marked files and then writes a request to a pipe; the request is written even if some removals
 * failed. The last edge count belongs to the thread alone, so it needs no lock.
 */
#include "board/push_button.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board/supervisor/kvb_client.h"
#include "core/os.h"

namespace {

constexpr const char* kButtonGroups[] = {kKvbStatusGroup, nullptr};
// Repeated empty reads (a socket in error) back off up to a second instead of
// spinning on poll.
constexpr uint32_t kFirstBackoffMs = 10;
constexpr uint32_t kLastBackoffMs = 1000;

}  // namespace

// A reset needs both a higher edge count than the last one acted on and a press longer than
// kFactoryResetPressMs. With the last count at 4, a long press at count 5 resets and stores 5, so
// a repeat of that event is ignored. A short press at 5 leaves 4 stored, so a later event still at
// 5 but with a longer time can reset.
ButtonAction DecideButtonEvent(const KvbEvent& event, uint32_t* lastEdgeCount)
{
    if (event.type != kKvbEventStatus) return ButtonAction::UnknownEvent;
    if (event.status.buttonEdgeCount <= *lastEdgeCount || event.status.mSecButtonPush <= kFactoryResetPressMs)
        return ButtonAction::Ignore;
    *lastEdgeCount = event.status.buttonEdgeCount;
    return ButtonAction::FactoryReset;
}

// Starting from the current count keeps presses made before the start from causing a reset. If the
// status can't be read, 0 lets the first long press with a non-zero count through.
uint32_t SeedButtonEdgeCount()
{
    KvbStatusBlock status{};
    return KvbGetStatus(&status) == 0 ? status.buttonEdgeCount : 0;
}

void FactoryResetIn(const char* dir)
{
    DIR* entries = opendir(dir);
    if (entries == nullptr) {
        fprintf(stderr, "FactoryReset Failed to open '%s' directory - %s\n", dir, strerror(errno));
        return;
    }
    char path[PATH_MAX];
    while (const dirent* entry = readdir(entries)) {
        printf("Filename: %s\n", entry->d_name);
        if (strstr(entry->d_name, kFactoryResetMark) == nullptr) continue;
        // Nothing is put between the two parts, so dir must end in a slash.
        if (OsSnprintf(path, sizeof path, "%s%s", dir, entry->d_name) < 0) continue;
        if (remove(path) == 0) printf("Deleting: %s\n", path);
        else fprintf(stderr, "FactoryReset could not remove %s - %s\n", path, strerror(errno));
    }
    closedir(entries);
    fflush(stdout);
}

void FactoryReset() { FactoryResetIn(kFactoryResetDir); }

int WriteFactoryResetRequest(const char* pipe)
{
    // No O_CREAT: a missing pipe must not turn into a regular file that later
    // blocks the daemon's mkfifo. Non-blocking: with no reader the open fails
    // at once instead of hanging the thread.
    const int fd = open(pipe, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    struct stat st{};
    // Checks the opened descriptor, not the path, so the answer holds for the very object written
    // to.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        if (fd >= 0) close(fd);
        printf("PushButtonHandler Pipe Open Error\n");
        fflush(stdout);
        return -1;
    }
    // The terminating null is not sent.
    const size_t length = sizeof kFactoryResetRequest - 1;
    int result = 0;
    if (OsWrite(fd, kFactoryResetRequest, length) != static_cast<ssize_t>(length)) {
        printf("PushButtonHandler Pipe Write Error\n");
        result = -2;
    }
    close(fd);
    fflush(stdout);
    return result;
}

void* PushButtonHandler(void*)
{
    KvbEventSocket sock;
    int fd = -1;
    const int registered = sarvi_genl_register_interrupt_events(&sock, &fd, kButtonGroups);
    if (registered != 0) {
        printf("PushButtonHandler netlink register error = %d\n", registered);
        fflush(stdout);
        return nullptr;
    }
    uint32_t lastEdgeCount = SeedButtonEdgeCount();
    uint32_t backoffMs = 0;
    for (;;) {
        pollfd wait{.fd = fd, .events = POLLIN, .revents = 0};
        if (poll(&wait, 1, -1) < 0) {
            if (errno == EINTR) continue;
            printf("PushButtonHandler poll error = %d\n", errno);
            fflush(stdout);
            break;
        }
        KvbEvent event{};
        const int received = sarvi_genl_read_interrupt_event(&sock, &event);
        if (received <= 0) {
            printf("PushButtonHandler No data received (%d)\n", received);
            fflush(stdout);
            // The waits run 10, 20, 40 and so on to 640 ms, then stay at 1000; one good read
            // starts them over.
            backoffMs = std::min(backoffMs == 0 ? kFirstBackoffMs : backoffMs * 2, kLastBackoffMs);
            SleepMs(backoffMs);
            continue;
        }
        backoffMs = 0;
        switch (DecideButtonEvent(event, &lastEdgeCount)) {
        case ButtonAction::FactoryReset:
            printf("PushButtonHandler Factory Reset\n");
            FactoryReset();
            WriteFactoryResetRequest(kFactoryResetPipe);
            break;
        case ButtonAction::UnknownEvent:
            printf("PushButtonHandler Unknown event(%d)\n", event.type);
            break;
        case ButtonAction::Ignore:
            break;
        }
        fflush(stdout);
    }
    sarvi_genl_deregister_interrupt_events(&sock, kButtonGroups);
    CloseKvbEventSocket(&sock);
    return nullptr;
}

// Returning 0 means only that the thread was created: a failed registration is printed by the
// thread, which then ends.
int StartPushButtonHandler()
{
    OsThread thread;
    if (OsThreadCreate(&thread, nullptr, PushButtonHandler, nullptr) != 0) return -1;
    OsThreadSetName(&thread, "ButtonHandler");
    pthread_detach(thread);
    return 0;
}
