/*
 * Turns the command line into requests to the board supervisor and prints what comes back.
 * DispatchCommand picks a handler by the option, the handler checks its arguments, and LED and
 * power values go out through kvbNetlinkCommand, while status blocks are fetched with
 * KvbGetStatus. CmdStatus asks twice a second, whereas CmdPoll registers for events and waits for
 * them; both stop early on a key. Bad LED or power arguments are refused before a request is sent,
 * but a bad duration falls back to the default.
 */
#include "tools/kvbctl/kvbctl.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/bytes.h"

namespace {

constexpr const char* kGroups[] = {kKvbStatusGroup, nullptr};
constexpr int kStatusPeriodMs = 500;
constexpr int kPollWaitMs = 1000;
constexpr int kDefaultSeconds = 30;
constexpr int kMinSeconds = 2;
constexpr int kMaxSeconds = 240;
constexpr int32_t kDefaultPower = 4;
constexpr int32_t kMaxPower = 11;

// Standard input, while it can still deliver a key. At end of file (a
// script's </dev/null) or when closed it is no longer watched, so the
// command runs its whole duration instead of breaking at once.
struct KeyInput {
    bool watched = true;

    // true when a key was read
    bool Take(short revents)
    {
        if ((revents & POLLNVAL) != 0) {
            watched = false;
            return false;
        }
        char key = 0;
        // The caller has just seen poll report the descriptor, so this read finds data or the end.
        // A hangup without data reads as 0 bytes and ends the watching; EINTR and EAGAIN are
        // passing conditions and keep it.
        const ssize_t n = read(STDIN_FILENO, &key, 1);
        if (n == 1) return true;
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) watched = false;
        return false;
    }
};

void SleepMilliseconds(long ms)
{
    // An interrupted nanosleep stores the time still to go in left, so the loop resumes the rest
    // instead of starting over. 500 ms becomes 0 s and 500000000 ns, as tv_nsec has to stay below
    // one second.
    timespec left{.tv_sec = ms / 1000, .tv_nsec = (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

// The whole argument as a number of the base, else false.
bool ParseWhole(const char* text, int base, long* out)
{
    // strtol would skip a leading blank and accept a plus sign, so both are refused first. The end
    // check then rejects trailing text: "12x" stops at the x and fails. On failure *out keeps its
    // old value.
    if (text == nullptr || *text == '\0' || *text == ' ' || *text == '+') return false;
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, base);
    if (errno != 0 || *end != '\0') return false;
    *out = value;
    return true;
}

bool ParseLedByte(const char* text, uint8_t* out)
{
    long value = 0;
    if (text[0] == '-' || !ParseWhole(text, 16, &value) || value > 0xFF) return false;
    *out = static_cast<uint8_t>(value);
    return true;
}

void PrintLedUsage()
{
    printf("Expecting two values for ledp1 & ledp2: MC MC\n");
    printf("Modes:   0-solid 1-flash 2-blip\n");
    printf("Colours: 0-off   1-red   2-green   3-amber\n");
    printf("NOTE: set MC to ff to ignore changing LED\n");
}

// "%u.%03u" of a value in thousandths, INT_MIN included.
void PrintThousandths(FILE* out, int64_t value)
{
    // Widening to 64 bits makes the negation of INT_MIN fit. The sign is dropped, so callers show
    // it themselves: -1500 prints as 1.500.
    const uint64_t magnitude = static_cast<uint64_t>(value < 0 ? -value : value);
    fprintf(out, "%u.%03u", static_cast<unsigned>(magnitude / 1000), static_cast<unsigned>(magnitude % 1000));
}

}  // namespace

int kvbNetlinkCommand(uint16_t command, uint16_t length, const uint8_t* data)
{
    return KvbExchangeU32("kvbNetlinkCommand", command, length, data);
}

int netlinkCmdKvbPwrCntrl(int32_t value)
{
    uint8_t data[4];
    PutU32Host(data, static_cast<uint32_t>(value));
    return kvbNetlinkCommand(KVB_CMD_POWER, sizeof data, data);
}

int KvbSetLeds(uint8_t led1, uint8_t led2)
{
    uint8_t data[kKvbLedDataSize];
    std::memset(data, kKvbLedUnchanged, sizeof data);
    data[0] = led1;
    data[1] = led2;
    return kvbNetlinkCommand(KVB_CMD_LEDS, sizeof data, data);
}

// The array reference keeps the size in the type, so sizeof gives 32 here and 128 below; with a
// plain pointer it would give the pointer's size.
int kvbNetlinkCmd2(const uint8_t (&data)[32]) { return kvbNetlinkCommand(KVB_CMD_2, sizeof data, data); }
int kvbNetlinkCmd4(const uint8_t (&data)[128]) { return kvbNetlinkCommand(KVB_CMD_4, sizeof data, data); }

int ParseDurationSeconds(int count, char** args)
{
    long seconds = 0;
    // Out of range is not clamped: 1 or 241 gives 30, not 2 or 240.
    if (count < 1 || !ParseWhole(args[0], 10, &seconds) || seconds < kMinSeconds || seconds > kMaxSeconds)
        return kDefaultSeconds;
    return static_cast<int>(seconds);
}

void PrintKvbStatus(FILE* out, const KvbStatusBlock& block)
{
    fprintf(out, "buttonEdgeCount = %u ", block.buttonEdgeCount);
    fprintf(out, "mSecButtonPush  = %d ", block.mSecButtonPush);
    if (block.mSecButtonPush != 0) {
        fputs(block.mSecButtonPush < 0 ? "(pushed for " : "(released...", out);
        PrintThousandths(out, block.mSecButtonPush);
        fputs(" seconds)", out);
    }
    fputs("\n", out);
    fprintf(out, "P1 / P2 Voltage = %02u.%03u / %02u.%03u\n", block.p1Millivolts / 1000, block.p1Millivolts % 1000,
            block.p2Millivolts / 1000, block.p2Millivolts % 1000);
    fprintf(out, "Temperature     = %c", block.temperature < 0 ? '-' : '+');
    PrintThousandths(out, block.temperature);
    fputs("\n\n", out);
}

int HandleKvbEvent(KvbEventSocket* sock)
{
    KvbEvent event{};
    if (sarvi_genl_read_interrupt_event(sock, &event) <= 0) return 0;
    if (event.type != kKvbEventStatus) {
        printf("Unknown event(%d)\n", event.type);
        return -1;
    }
    PrintKvbStatus(stdout, event.status);
    return 0;
}

int CmdLeds(int count, char** args)
{
    uint8_t led1 = 0;
    uint8_t led2 = 0;
    // A typo must not switch an LED off and report success.
    if (count != 2 || !ParseLedByte(args[0], &led1) || !ParseLedByte(args[1], &led2)) {
        PrintLedUsage();
        return -1;
    }
    return KvbSetLeds(led1, led2);
}

int CmdStatus(int count, char** args)
{
    // Time is counted in completed rounds, not by a clock: 30 seconds is 30000 / 500 = 60 status
    // requests. Rounds cut short by a signal or by input that was no key are repeated without
    // being charged, and the time an exchange takes is not counted.
    long leftMs = static_cast<long>(ParseDurationSeconds(count, args)) * 1000;
    KeyInput keys;
    while (leftMs > 0) {
        pollfd wait{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
        int ready = 0;
        if (keys.watched) {
            ready = poll(&wait, 1, kStatusPeriodMs);
            if (ready < 0 && errno != EINTR) {
                printf("poll error = %d\n", errno);
                break;
            }
        } else {
            SleepMilliseconds(kStatusPeriodMs);
        }
        if (ready > 0) {
            if (keys.Take(wait.revents)) {
                printf("key input break\n");
                break;
            }
            continue;
        }
        if (ready < 0) continue;
        KvbStatusBlock block{};
        const int result = KvbGetStatus(&block);
        if (result != 0) printf("netlink error=%d\n", result);
        else PrintKvbStatus(stdout, block);
        fflush(stdout);
        leftMs -= kStatusPeriodMs;
    }
    return 0;
}

int CmdPoll(int count, char** args)
{
    int seconds = ParseDurationSeconds(count, args);
    KvbEventSocket sock;
    int fd = -1;
    const int registered = sarvi_genl_register_interrupt_events(&sock, &fd, kGroups);
    if (registered != 0) {
        printf("netlink register error=%d\n", registered);
        return -1;
    }
    KeyInput keys;
    while (seconds > 0) {
        // poll skips an entry whose descriptor is -1, so an ended standard input drops out while
        // the indices used below stay valid.
        pollfd wait[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                          {.fd = keys.watched ? STDIN_FILENO : -1, .events = POLLIN, .revents = 0}};
        const int ready = poll(wait, 2, kPollWaitMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            printf("poll error = %d\n", errno);
            break;
        }
        // A second is taken off only when a full wait passed in silence, so events arriving more
        // often than that keep the command running.
        if (ready == 0) {
            --seconds;
            continue;
        }
        if (wait[1].revents != 0 && keys.Take(wait[1].revents)) {
            printf("key input break\n");
            break;
        }
        // The result is ignored so that an unknown event type does not end the listening.
        if (wait[0].revents != 0) HandleKvbEvent(&sock);
        fflush(stdout);
    }
    sarvi_genl_deregister_interrupt_events(&sock, kGroups);
    CloseKvbEventSocket(&sock);
    return 0;
}

int CmdPower(int count, char** args)
{
    long value = kDefaultPower;
    // ParseWhole leaves value alone on failure, so without the 0 a typo would send the default
    // power 4.
    if (count >= 1 && !ParseWhole(args[0], 10, &value)) value = 0;
    // Only the supervisor's power values go out: a negative one would reach
    // it as a huge unsigned value.
    if (value < 1 || value > kMaxPower) {
        printf("Expecting valid power enum (%ld)\n", value);
        return -1;
    }
    printf("Sending netlinkCmdKvbPwrCntrl(%ld)\n", value);
    fflush(stdout);
    SleepMilliseconds(500);
    return netlinkCmdKvbPwrCntrl(static_cast<int32_t>(value));
}

// Needs a count of at least 2, since args[1] is read at once; main does not call it without an
// option. Handlers get the list shifted by two, so their args[0] is the first word behind the
// option.
int DispatchCommand(int count, char** args)
{
    static constexpr struct {
        const char* option;
        int (*handler)(int, char**);
    } kCommands[] = {
        {"-leds", CmdLeds},
        {"-status", CmdStatus},
        {"-poll", CmdPoll},
        {"-power", CmdPower},
    };
    for (const auto& command : kCommands)
        if (std::strcmp(args[1], command.option) == 0) return command.handler(count - 2, args + 2);
    return 0;
}
