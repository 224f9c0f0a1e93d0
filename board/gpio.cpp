/*
 * Sets one output line to 0 or 1, through libgpiod or, where the chip's device node can't be
 * reached, as a one-character file. GpioSetLine checks the value, takes the mutex and chooses
 * between the two on each call, so nothing stays open between calls. The device-live call takes
 * the same path with its mode inverted.
 */
#include "board/gpio.h"

#include <fcntl.h>
#include <gpiod.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/os.h"

namespace {

OsMutex m_gpioMutex = PTHREAD_MUTEX_INITIALIZER;

constexpr const char* kGpioConsumer = "gpio";

// The error output and the device-live line report their failures in the
// wording each has always had: both are read by people watching the console.
struct GpioMessages {
    FILE* openStream;
    const char* openFailed;
    // When true, a failed set prints -errno: errno 22 appears as -22.
    bool negateSetError;
};

GpioMessages MessagesFor(unsigned line)
{
    if (line == kGpioLineDeviceLive) return {stdout, "\nError in gpiod_chip_open", true};
    return {stderr, "\nError in gpiod_chip_open\n", false};
}

int SetRealLine(unsigned line, int value)
{
    GpioMessages messages = MessagesFor(line);
    gpiod_chip* chip = gpiod_chip_open(kGpioChipPath);
    if (chip == nullptr) {
        fputs(messages.openFailed, messages.openStream);
        fflush(messages.openStream);
        return -1;
    }
    int result = 0;
    gpiod_line* handle = gpiod_chip_get_line(chip, line);
    if (handle == nullptr) {
        fprintf(stderr, "Error in gpiod_chip_get_line (%d)\n", errno);
        result = -1;
    } else if (gpiod_line_request_output(handle, kGpioConsumer, value) < 0) {
        fprintf(stderr, "Error in gpiod_line_request_output (%d)\n", errno);
        result = -1;
    } else {
        if (gpiod_line_set_value(handle, value) < 0) {
            fprintf(stderr, "Error in gpiod_line_set_value (%d)\n", messages.negateSetError ? -errno : errno);
            result = -1;
        }
        // Only a successful request is released, whether or not the set worked; the chip is closed
        // on every path past the open.
        gpiod_line_release(handle);
    }
    gpiod_chip_close(chip);
    return result;
}

// The stand-in directory must be a real directory of ours: /tmp is shared.
bool StandInDirReady()
{
    // A directory left by an earlier run is accepted, but lstat does not follow links, so a
    // symbolic link of this name is refused.
    if (mkdir(kGpioStandInDir, 0755) != 0 && errno != EEXIST) return false;
    struct stat st{};
    return lstat(kGpioStandInDir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

int SetStandInLine(unsigned line, int value)
{
    if (!StandInDirReady()) return -1;
    char path[64];
    char temp[64];
    OsSnprintf(path, sizeof path, "%s/line%u", kGpioStandInDir, line);
    // In the same directory because rename can't cross file systems. The name is fixed per line,
    // so threads rely on the caller's mutex to keep apart.
    OsSnprintf(temp, sizeof temp, "%s/.line%u", kGpioStandInDir, line);
    // Renamed into place, so a reader in another process never sees it empty.
    int fd = OsOpenOwnFile(temp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    const char text = value != 0 ? '1' : '0';
    int result = OsWrite(fd, &text, 1) == 1 ? 0 : -1;
    if (OsClose(fd) != 0) result = -1;
    if (result == 0 && rename(temp, path) != 0) result = -1;
    return result;
}

}  // namespace

int GpioSetLine(unsigned line, int value)
{
    if (value != 0 && value != 1) return -1;
    OsMutexGuard guard(m_gpioMutex);
    if (OsAccess(kGpioChipPath, F_OK) != 0) return SetStandInLine(line, value);
    return SetRealLine(line, value);
}

int fnToggleDeviceGpio(int mode)
{
    // Without this check mode 2 would drive the line to 0, as mode 1 does.
    if (mode != 0 && mode != 1) return -1;
    return GpioSetLine(kGpioLineDeviceLive, mode == 0 ? 1 : 0);
}
