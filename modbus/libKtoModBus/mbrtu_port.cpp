/*
 * Moves bytes between a serial line and the callbacks of the RTU layer, and times the silence that
 * ends a frame. xMBPortSerialService reads until a wait passes without input, calling byteReceived
 * per byte; if the transmitter is on, it then gathers a frame through transmitterEmpty and writes
 * it in one go. vMBPortTimersCheck has to be called in turn with it, as it is what notices that
 * the gap is over. Both directions share one buffer, and the state sits in m_port and m_timer.
 */
#include "modbus/libKtoModBus/mbrtu_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "modbus/libKtoModBus/mbutils.h"
#include "modbus/libKtoModBus/rs485_pins.h"

namespace {

constexpr uint32_t kWriteWaitMs = 100;  // for a full output queue
constexpr uint64_t kIdleReadWaitUs = 50000;
constexpr uint64_t kGapMarginUs = 100;  // past the gap's end, so the timer has surely expired

// Pairs a plain baud number with its termios constant; a baud without an entry is refused at open.
struct SpeedEntry {
    uint32_t baud;
    speed_t speed;
};
constexpr std::array<SpeedEntry, 5> kSpeeds{{
    {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
}};

// Received bytes and the frame to send use the same buffer, each with its own position, so the
// contents of one direction do not survive the other.
struct SerialPort {
    int fd = -1;
    termios saved{};
    uint8_t buffer[kMbSerialBufferSize]{};
    uint16_t rxPos = 0;
    uint16_t txPos = 0;
    bool rxEnabled = false;
    bool txEnabled = false;
    uint32_t readTimeoutMs = 1;
    // While a frame is collected and written, a direction change waits for its end.
    bool sending = false;
    bool changeWaiting = false;
    int waitingRx = 0;
    int waitingTx = 0;
    MbSerialCallbacks callbacks{};
};

// The read wait and the expiry check both work from startUs and timeoutMs, so they agree on when
// the gap ends.
struct Timer {
    bool on = false;
    uint64_t startUs = 0;
    uint32_t timeoutMs = 1;
    uint64_t (*nowUs)() = nullptr;
};

SerialPort m_port;
Timer m_timer;

uint64_t MonotonicUs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t NowUs() { return m_timer.nowUs != nullptr ? m_timer.nowUs() : MonotonicUs(); }

// While the gap timer runs, the read waits exactly until the gap would be
// complete: a byte before that belongs to the frame, none means the frame
// ended and the caller's timer check sees it. Without a frame in the making
// the wait is long, to keep an idle line cheap.
uint64_t ReadWaitUs()
{
    if (!m_timer.on) return kIdleReadWaitUs;
    // A timer started at 0 with a time-out of 4 ms gives an end of 4100 us; at 1000 us the read
    // may wait 3100 us.
    const uint64_t end = m_timer.startUs + uint64_t{m_timer.timeoutMs} * 1000u + kGapMarginUs;
    const uint64_t now = NowUs();
    return end > now ? end - now : 0;
}

bool SpeedOf(uint32_t baud, speed_t* speed)
{
    for (const SpeedEntry& e : kSpeeds) {
        if (e.baud != baud) continue;
        *speed = e.speed;
        return true;
    }
    return false;
}

// Lines are switched off before others are switched on, so the receiver
// never listens while the driver still drives the line.
void ApplyEnable(int rxOn, int txOn)
{
    if (rxOn == 0) {
        vRS485ReceiveEnableClear();
        m_port.rxEnabled = false;
    }
    if (txOn == 0) {
        vRS485TransmitEnableClear();
        m_port.txEnabled = false;
    }
    if (rxOn != 0) {
        // Input that queued up before the receiver was switched on would otherwise be taken for
        // the start of the next frame.
        if (m_port.fd >= 0) tcflush(m_port.fd, TCIFLUSH);
        m_port.rxPos = 0;
        vRS485ReceiveEnableSet();
        m_port.rxEnabled = true;
    }
    if (txOn != 0) {
        vRS485TransmitEnableSet();
        m_port.txEnabled = true;
        m_port.txPos = 0;
    }
}

// The collected frame goes out whole; the lines turn only once it has left.
bool SendCollected()
{
    // From here on vMBPortSerialEnable only records the wanted change. That record also ends the
    // loop below, which is how the transmit state machine signals that the frame is whole.
    m_port.sending = true;
    // One call per byte of the largest frame, and one more that ends it.
    for (size_t calls = 0; calls <= kMbSerialBufferSize && m_port.txEnabled && !m_port.changeWaiting &&
                           m_port.callbacks.transmitterEmpty != nullptr;
         ++calls)
        m_port.callbacks.transmitterEmpty();
    m_port.sending = false;
    // Taken before ApplyEnable can run, since switching the transmitter on sets txPos back to 0.
    const uint16_t length = m_port.txPos;
    bool ok = xMBPortSerialWriteAll(m_port.buffer, length) == 1;
    if (!ok) vMBLogMessage(MB_LOG_ERROR, "SER-POLL", "write failed on serial device: %s\n", strerror(errno));
    // A finished write only means that the bytes are queued. Turning the lines before the queue
    // has drained would cut off the end of the frame.
    if (ok && tcdrain(m_port.fd) != 0 && errno != EINTR) ok = false;
    m_port.txPos = 0;
    if (m_port.changeWaiting) {
        m_port.changeWaiting = false;
        // This runs after a failed write as well, so an error does not leave a direction change
        // pending.
        ApplyEnable(m_port.waitingRx, m_port.waitingTx);
    } else {
        // A callback that never ended the frame: the driver is not left on.
        ApplyEnable(1, 0);
    }
    return ok;
}

}  // namespace

void vMBPortSerialSetCallbacks(const MbSerialCallbacks& callbacks) { m_port.callbacks = callbacks; }

int xMBPortSerialOpen(uint8_t port, uint32_t baud, uint8_t dataBits, uint32_t parity)
{
    char device[24];
    snprintf(device, sizeof device, "/dev/ttyS%d", port);
    return xMBPortSerialOpenDevice(device, baud, dataBits, parity);
}

int xMBPortSerialOpenDevice(const char* device, uint32_t baud, uint8_t dataBits, uint32_t parity)
{
    speed_t speed = B0;
    // Checked before the device is touched. A port that is already open is refused, not replaced,
    // so it has to be closed first.
    if (device == nullptr || m_port.fd >= 0 || !SpeedOf(baud, &speed) || (dataBits != 7 && dataBits != 8) ||
        parity > MB_PAR_EVEN)
        return 0;
    // O_NOCTTY keeps the line from becoming the controlling terminal. O_NONBLOCK keeps open from
    // waiting for a carrier and makes a full output queue show up as EAGAIN, which
    // xMBPortSerialWriteAll waits out.
    const int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        vMBLogMessage(MB_LOG_ERROR, "SER-INIT", "Can't open serial port %s: %s\n", device, strerror(errno));
        return 0;
    }
    termios saved{};
    if (tcgetattr(fd, &saved) != 0) {
        vMBLogMessage(MB_LOG_ERROR, "SER-INIT", "Can't get settings from port %s: %s\n", device, strerror(errno));
        close(fd);
        return 0;
    }
    // Built from zeros, not from the saved settings, so echo, line editing and character
    // translation are off whatever the device was used for before. CSTOPB is not set, which means
    // one stop bit with every parity.
    termios raw{};
    raw.c_iflag = IGNBRK | INPCK;
    raw.c_cflag = CREAD | CLOCAL | (dataBits == 7 ? CS7 : CS8);
    if (parity == MB_PAR_ODD) raw.c_cflag |= PARENB | PARODD;
    if (parity == MB_PAR_EVEN) raw.c_cflag |= PARENB;
    if (cfsetispeed(&raw, speed) != 0 || cfsetospeed(&raw, speed) != 0) {
        vMBLogMessage(MB_LOG_ERROR, "SER-INIT", "Can't set baud rate %ld for port %s: %s\n", static_cast<long>(baud),
                      device, strerror(errno));
        close(fd);
        return 0;
    }
    if (tcsetattr(fd, TCSANOW, &raw) != 0) {
        vMBLogMessage(MB_LOG_ERROR, "SER-INIT", "Can't set settings for port %s: %s\n", device, strerror(errno));
        close(fd);
        return 0;
    }
    // Stored only after the termios steps have succeeded; the failures above close fd themselves
    // and leave m_port as it was.
    m_port.fd = fd;
    m_port.saved = saved;
    m_port.rxPos = 0;
    m_port.txPos = 0;
    if (xRS485PinsInit() == 1)
        ApplyEnable(0, 0);
    else
        puts("\nModbus : rs485 init fail");
    return 1;
}

void vMBPortSerialClose()
{
    if (m_port.fd < 0) return;
    // The lines go off while the pins are still open, and the old settings go back while the
    // descriptor is still valid.
    ApplyEnable(0, 0);
    tcsetattr(m_port.fd, TCSANOW, &m_port.saved);
    close(m_port.fd);
    m_port.fd = -1;
    vRS485PinsClose();
}

int xMBPortSerialIsOpen() { return m_port.fd >= 0 ? 1 : 0; }

void vMBPortSerialEnable(int rxOn, int txOn)
{
    // A callback running inside SendCollected ends up here. If it asks more than once, the last
    // request counts.
    if (m_port.sending) {
        m_port.changeWaiting = true;
        m_port.waitingRx = rxOn;
        m_port.waitingTx = txOn;
        return;
    }
    ApplyEnable(rxOn, txOn);
}

int xMBPortSerialSetReadTimeout(uint32_t ms)
{
    m_port.readTimeoutMs = ms < 1 ? 1 : ms;
    return 1;
}

int xMBPortSerialReadWithTimeout(uint8_t* buffer, uint16_t size, uint16_t* read)
{
    *read = 0;
    if (m_port.fd < 0) return 0;
    for (;;) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(m_port.fd, &set);
        const uint64_t waitUs = ReadWaitUs();
        // select may alter both the set and the time-out, so both are made anew each round.
        // Working the wait out from the clock again also keeps a signal from lengthening the gap.
        timeval wait{.tv_sec = static_cast<time_t>(waitUs / 1000000u),
                     .tv_usec = static_cast<suseconds_t>(waitUs % 1000000u)};
        const int ready = select(m_port.fd + 1, &set, nullptr, nullptr, &wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return 0;
        if (ready == 0) return 1;
        const ssize_t n = ::read(m_port.fd, buffer, size);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 1;
        if (n < 0) return 0;
        *read = static_cast<uint16_t>(n);
        return 1;
    }
}

int xMBPortSerialWriteAll(const uint8_t* buffer, uint16_t length)
{
    if (m_port.fd < 0) return 0;
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write(m_port.fd, buffer + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The descriptor does not block, so a full queue is waited for here. Each wait is limited,
        // so a stuck line ends in 0 and does not hold the polling thread for good.
        if (n < 0 && errno == EAGAIN) {
            pollfd p{.fd = m_port.fd, .events = POLLOUT, .revents = 0};
            if (poll(&p, 1, kWriteWaitMs) > 0) continue;
        }
        return 0;
    }
    return 1;
}

int xMBPortSerialService()
{
    if (m_port.fd < 0) return 0;
    // With the RTU layer attached each byte restarts the gap timer, so the loop gathers a frame
    // across several reads and stops once the line has been silent for the whole wait. A callback
    // that switches the receiver off ends it as well.
    while (m_port.rxEnabled) {
        uint16_t n = 0;
        if (xMBPortSerialReadWithTimeout(m_port.buffer, kMbSerialBufferSize, &n) != 1) {
            vMBLogMessage(MB_LOG_ERROR, "SER-POLL", "read failed on serial device: %s\n", strerror(errno));
            return 0;
        }
        if (n == 0) break;
        vMBPortSerialDeliver(m_port.buffer, n);
    }
    // Checked after the reads, so a frame whose transmission was started by a callback during them
    // goes out in the same poll.
    if (m_port.txEnabled) return SendCollected() ? 1 : 0;
    return 1;
}

void vMBPortSerialDeliver(const uint8_t* bytes, uint16_t n)
{
    if (bytes == nullptr) return;
    if (n > kMbSerialBufferSize) n = kMbSerialBufferSize;
    if (bytes != m_port.buffer) std::memcpy(m_port.buffer, bytes, n);
    // Puts xMBPortSerialGetByte at the first byte. Each callback is expected to take exactly one,
    // which moves the position on for the next.
    m_port.rxPos = 0;
    // Each byte is handed over as it came; the state machine restarts the gap timer per byte.
    for (uint16_t i = 0; i < n && m_port.rxEnabled; ++i)
        if (m_port.callbacks.byteReceived != nullptr) m_port.callbacks.byteReceived();
    m_port.rxPos = 0;
}

int xMBPortSerialPutByte(uint8_t byte)
{
    if (m_port.txPos >= kMbSerialBufferSize) return 0;
    m_port.buffer[m_port.txPos++] = byte;
    return 1;
}

int xMBPortSerialGetByte(uint8_t* byte)
{
    if (byte == nullptr || m_port.rxPos >= kMbSerialBufferSize) return 0;
    *byte = m_port.buffer[m_port.rxPos++];
    return 1;
}

// ---- Timer -------------------------------------------------------------------

int xMBPortTimersSetup(uint16_t t35)
{
    // Rounds down to whole milliseconds: 80 units give 4 ms, 35 give 1 ms. Anything below 20 is
    // raised to 1 ms, because a time-out of 0 would end a frame almost at once.
    const uint32_t ms = t35 / 20u;
    m_timer.timeoutMs = ms < 1 ? 1 : ms;
    m_timer.on = false;
    xMBPortSerialSetReadTimeout(m_timer.timeoutMs);
    return 1;
}

uint32_t xMBPortTimersTimeoutMs() { return m_timer.timeoutMs; }

void vMBPortTimersEnable()
{
    m_timer.startUs = NowUs();
    m_timer.on = true;
}

void vMBPortTimersStop() { m_timer.on = false; }

void vMBPortTimersCheck()
{
    if (!m_timer.on) return;
    // Exactly the time-out is not yet expired: with 4 ms the timer fires from 4001 us on, which
    // the margin in ReadWaitUs allows for.
    if (NowUs() - m_timer.startUs <= uint64_t{m_timer.timeoutMs} * 1000u) return;
    // Switched off before the callback, so one gap is reported once and the callback is free to
    // start the timer again.
    m_timer.on = false;
    if (m_port.callbacks.timerExpired != nullptr) m_port.callbacks.timerExpired();
}

void vMBPortTimersSetClock(uint64_t (*nowUs)()) { m_timer.nowUs = nowUs; }
