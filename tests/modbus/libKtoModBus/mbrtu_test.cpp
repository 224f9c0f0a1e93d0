// The RTU layer on a pseudo-terminal: CRC, the receive and transmit state
// machines with a driven clock, the port's settings, and the RS-485 lines
// around a frame sent.
#include "modbus/libKtoModBus/mbrtu.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "modbus/libKtoModBus/mbrtu_port.h"
#include "modbus/libKtoModBus/mbtcp_port.h"
#include "modbus/libKtoModBus/mbutils.h"
#include "modbus/libKtoModBus/rs485_pins.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The CRC bit by bit: polynomial 0xA001, reflected, initial value 0xFFFF.
uint16_t ReferenceCrc(const Bytes& bytes)
{
    // The CRC is an independent bit-by-bit form: each byte goes into the low half, then eight
    // right shifts follow, and 0xA001 is XORed in whenever the bit shifted out was 1.
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

Bytes WithCrc(Bytes frame)
{
    const uint16_t crc = ReferenceCrc(frame);
    // The CRC goes on the wire low byte first. For 01 03 00 00 00 01 it is 0x0A84, so 0x84 is
    // appended and then 0x0A.
    frame.push_back(static_cast<uint8_t>(crc));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

TEST(MbRtuCrc, MatchesTheKnownVectorAndABitwiseReference)
{
    const Bytes request = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
    const uint16_t crc = usMBFrameCrc16(request.data(), static_cast<uint16_t>(request.size()));
    EXPECT_EQ(crc & 0xFF, 0x84);
    EXPECT_EQ(crc >> 8, 0x0A);
    // The fixed seed gives the same 200 frames on every run, so a failure can be repeated. Their
    // lengths run from 1 to 256 bytes.
    std::mt19937 random(7);
    for (int n = 0; n < 200; ++n) {
        Bytes frame(1 + random() % 256);
        for (uint8_t& b : frame) b = static_cast<uint8_t>(random());
        EXPECT_EQ(usMBFrameCrc16(frame.data(), static_cast<uint16_t>(frame.size())), ReferenceCrc(frame));
        // Running the CRC over a frame and its own CRC, low byte first, leaves 0, so a receiver
        // can check a frame in one pass without splitting it.
        const Bytes whole = WithCrc(frame);
        EXPECT_EQ(usMBFrameCrc16(whole.data(), static_cast<uint16_t>(whole.size())), 0) << "a frame with its CRC checks to 0";
    }
}

TEST(MbRtuUtilities, TimerSetupAndBits)
{
    struct Timer {
        uint16_t t35;
        uint32_t ms;
    };
    // The expected values fit a t35 counted in steps of 50 us, cut down to whole milliseconds and
    // never below 1: 35 is 1.75 ms and gives 1, 19 is 0.95 ms and still gives 1, and 80 gives
    // exactly 4.
    for (const Timer& t : {Timer{35, 1}, Timer{200, 10}, Timer{0, 1}, Timer{19, 1}, Timer{80, 4}}) {
        xMBPortTimersSetup(t.t35);
        EXPECT_EQ(xMBPortTimersTimeoutMs(), t.ms) << t.t35;
    }
    uint8_t two[2] = {0x00, 0x00};
    // Four bits from offset 6 straddle the bytes: the low two land in bits 6 and 7 of the first
    // (0xC0), the high two in bits 0 and 1 of the second (0x03).
    xMBUtilSetBits(two, 6, 4, 0xF);
    EXPECT_EQ(two[0], 0xC0);
    EXPECT_EQ(two[1], 0x03);
    EXPECT_EQ(xMBUtilFetchBits(two, 6, 4), 0x0F);
    // Writing 0x5 over 0xF also has to clear bits. Binary 0101 splits into 01 and 01, which leaves
    // 0x40 and 0x01.
    xMBUtilSetBits(two, 6, 4, 0x5);
    EXPECT_EQ(xMBUtilFetchBits(two, 6, 4), 0x05);
    EXPECT_EQ(two[0], 0x40);
    EXPECT_EQ(two[1], 0x01);
    // Bits that lie in the last byte of a buffer never touch the byte after it.
    auto last = std::make_unique<uint8_t[]>(1);
    last[0] = 0;
    // Both calls end exactly at the edge of a one-byte allocation, so a helper that always handled
    // two bytes would run past it.
    xMBUtilSetBits(last.get(), 0, 8, 0xA5);
    EXPECT_EQ(last[0], 0xA5);
    EXPECT_EQ(xMBUtilFetchBits(last.get(), 4, 4), 0x0A);
}

// ---- On a pseudo-terminal ----------------------------------------------------------

std::atomic<uint64_t> g_nowUs{1'000'000};
// Microseconds, moved only when a test adds to g_nowUs. The value carries over from test to test,
// so work with differences, not absolute times.
uint64_t FakeNow() { return g_nowUs.load(); }

// Recording RS-485 lines: the order of changes, and how many bytes of the
// frame had reached the other end when the driver was switched off.
std::vector<std::string> g_lines;
// The master end whose waiting bytes the driver-off callback counts. At -1 the callback does not
// wait and records 0.
int g_peer = -1;
int g_bytesAtDriverOff = -1;
// The callbacks capture nothing, so whatever they record has to live in the globals above.
const Rs485Pins kRecordingPins{
    .init = [] { return 1; },
    .transmitEnableSet = [] { g_lines.push_back("tx on"); },
    .transmitEnableClear =
        [] {
            g_lines.push_back("tx off");
            // Bytes written before this call reach the other end soon; bytes
            // written after it cannot arrive while it waits.
            int n = 0;
            // Seven is the length of the one frame sent with these pins: address, four PDU bytes
            // and two CRC bytes. Change it together with that frame. The cap of 100 rounds turns a
            // missing byte into a wrong count instead of a hang.
            for (int i = 0; i < 100 && g_peer >= 0 && ioctl(g_peer, FIONREAD, &n) == 0 && n < 7; ++i) {
                pollfd p{.fd = g_peer, .events = POLLIN, .revents = 0};
                (void)poll(&p, 1, 10);
            }
            g_bytesAtDriverOff = n;
        },
    .receiveEnableSet = [] { g_lines.push_back("rx on"); },
    .receiveEnableClear = [] { g_lines.push_back("rx off"); },
    .close = [] {},
};

// The test holds the master end of a pseudo-terminal and plays the remote device, while the port
// under test opens the slave end by its name. SetUp hooks the RTU state machines into the serial
// port's callbacks, so servicing the port and checking its timer is what drives them. The fixture
// keeps its own slave descriptor, through which the terminal's settings can be read even when the
// port is closed.
class MbRtuOnPty : public ::testing::Test {
protected:
    void SetUp() override
    {
        int slave = -1;
        char name[128];
        ASSERT_EQ(openpty(&master_, &slave, name, nullptr, nullptr), 0);
        slave_ = slave;
        device_ = name;
        vMBPortTimersSetClock(FakeNow);
        vMBPortSerialSetCallbacks(MbSerialCallbacks{.byteReceived = xMBRTUReceiveFSM,
                                                    .transmitterEmpty = xMBRTUTransmitFSM,
                                                    .timerExpired = xMBRTUTimerT35Expired});
        xMBPortEventInit();
    }
    void TearDown() override
    {
        // The port closes first, while its clock, pins and descriptors are still there. Clock,
        // pins and g_peer outlive the fixture, so they are put back before the next test.
        vMBPortSerialClose();
        vMBPortTimersSetClock(nullptr);
        vRS485SetPins(nullptr);
        g_peer = -1;
        close(master_);
        close(slave_);
    }
    void Open()
    {
        // A failed ASSERT in a helper leaves only the helper, and the calling test carries on.
        ASSERT_EQ(xMBPortSerialOpenDevice(device_.c_str(), 19200, 8, MB_PAR_EVEN), 1);
        xMBPortTimersSetup(35);  // 1 ms
    }
    void Send(const Bytes& bytes) { ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
    // Reads what was sent and lets the gap pass on the driven clock.
    void ServiceThenGap()
    {
        // One service call has to take in the whole frame, because the clock moves only
        // afterwards. The 1500 us then exceed the 1 ms time-out set in Open.
        ASSERT_EQ(xMBPortSerialService(), 1);
        g_nowUs += 1500;
        vMBPortTimersCheck();
    }
    static int TakeEvent()
    {
        // The result is -1 when no event is waiting, so a test can also assert that nothing was
        // posted.
        MbEventType event = EV_READY;
        return xMBPortEventTake(&event) == 1 ? static_cast<int>(event) : -1;
    }
    // From IDLE: one frame in, the gap, and what the layer made of it.
    MbErrorCode ReceiveFrame(const Bytes& frame, uint16_t* length)
    {
        // The event posted for the frame stays in the queue, and the caller has to take it before
        // the next frame.
        Send(frame);
        ServiceThenGap();
        uint8_t address = 0;
        uint8_t* pdu = nullptr;
        return eMBRTUReceive(&address, &pdu, length);
    }
    int master_ = -1;
    int slave_ = -1;
    std::string device_;
};

TEST_F(MbRtuOnPty, StatesFollowTheGaps)
{
    Open();
    vMBRTUBegin();
    EXPECT_EQ(eMBRTUGetRcvState(), STATE_RX_INIT);
    vMBPortTimersCheck();
    EXPECT_EQ(TakeEvent(), -1) << "no gap has passed yet";
    // The receiver starts in INIT and must see one full silent gap before it counts as ready. The
    // time-out has to be exceeded, hence 1001 us and not 1000.
    g_nowUs += 1001;
    vMBPortTimersCheck();
    EXPECT_EQ(TakeEvent(), EV_READY);
    EXPECT_EQ(eMBRTUGetRcvState(), STATE_RX_IDLE);

    Send(WithCrc({0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}));
    ASSERT_EQ(xMBPortSerialService(), 1);
    EXPECT_EQ(eMBRTUGetRcvState(), STATE_RX_RCV);
    g_nowUs += 1000;  // exactly the time-out: not yet a gap
    vMBPortTimersCheck();
    EXPECT_EQ(eMBRTUGetRcvState(), STATE_RX_RCV);
    g_nowUs += 1;
    vMBPortTimersCheck();
    EXPECT_EQ(TakeEvent(), EV_FRAME_RECEIVED);
    EXPECT_EQ(eMBRTUGetRcvState(), STATE_RX_IDLE);
    uint8_t address = 0;
    uint8_t* pdu = nullptr;
    uint16_t length = 0;
    // The frame can still be fetched although the receiver is already back in IDLE. Its PDU
    // excludes the address and the two CRC bytes, so 8 bytes on the wire give a length of 5, and
    // pdu[0] is the function code.
    ASSERT_EQ(eMBRTUReceive(&address, &pdu, &length), MB_ENOERR);
    EXPECT_EQ(address, 0x11);
    EXPECT_EQ(length, 5);
    EXPECT_EQ(pdu[0], 0x03);
    EXPECT_EQ(pdu[2], 0x6B);
}

TEST_F(MbRtuOnPty, FramesAreCheckedByLengthAndCrc)
{
    Open();
    vMBRTUBegin();
    g_nowUs += 1001;
    vMBPortTimersCheck();
    ASSERT_EQ(TakeEvent(), EV_READY);
    // The size counts the whole frame with its CRC, so it must be at least 4 for both header bytes
    // to fit.
    auto frameOf = [](size_t size) {
        Bytes body(size - 2, 0x5A);
        body[0] = 0x01;
        body[1] = 0x10;
        return WithCrc(body);
    };
    Bytes badCrc = WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
    // The bit is flipped after the CRC was computed, so the length is fine and only the check
    // fails.
    badCrc[3] ^= 0x01;
    struct Case {
        const char* what;
        Bytes frame;
        MbErrorCode result;
        uint16_t length;
    };
    // The PDU is three bytes shorter than the frame: 256 bytes carry 253, the largest allowed, and
    // 4 bytes carry 1, the smallest. The 3-byte frame has a correct CRC and is refused for its
    // length alone.
    const std::vector<Case> cases = {
        {"a read of one register from slave 1", WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01}), MB_ENOERR, 5},
        {"3 bytes", WithCrc({0x01}), MB_EIO, 0},
        {"the smallest frame", WithCrc({0x01, 0x07}), MB_ENOERR, 1},
        {"a wrong CRC", badCrc, MB_EIO, 0},
        {"255 bytes", frameOf(255), MB_ENOERR, 252},
        {"256 bytes", frameOf(256), MB_ENOERR, 253},
        {"257 bytes", frameOf(257), MB_EIO, 0},
    };
    for (const Case& c : cases) {
        uint16_t length = 0;
        EXPECT_EQ(ReceiveFrame(c.frame, &length), c.result) << c.what;
        if (c.result == MB_ENOERR) {
            EXPECT_EQ(length, c.length) << c.what;
        }
        // Short and corrupt frames post the event too, since their length and CRC are judged only
        // in eMBRTUReceive. Each case must end in IDLE, because the next one uses the same open
        // port.
        const int event = TakeEvent();
        // The over-long frame ends in ERROR, which the gap leaves without an event.
        EXPECT_EQ(event, c.frame.size() > kMbRtuMaxFrame ? -1 : static_cast<int>(EV_FRAME_RECEIVED)) << c.what;
        EXPECT_EQ(eMBRTUGetRcvState(), STATE_RX_IDLE) << c.what;
    }
}

TEST_F(MbRtuOnPty, AFrameIsSentWholeBeforeTheLinesTurnToReceive)
{
    vRS485SetPins(&kRecordingPins);
    g_lines.clear();
    g_peer = master_;
    Open();
    vMBRTUBegin();
    g_nowUs += 1001;
    vMBPortTimersCheck();
    ASSERT_EQ(TakeEvent(), EV_READY);
    const uint8_t too_long[kMbRtuMaxPdu + 1] = {};
    EXPECT_EQ(eMBRTUTransmit(0x11, too_long, kMbRtuMaxPdu + 1), MB_EIO) << "254 bytes of PDU do not fit";
    const Bytes pdu = {0x03, 0x02, 0x12, 0x34};
    // Cleared again so that only the changes made by this transmission are compared below.
    g_lines.clear();
    ASSERT_EQ(eMBRTUTransmit(0x11, pdu.data(), static_cast<uint16_t>(pdu.size())), MB_ENOERR);
    // Transmitting only starts the frame. The sender stays busy until the service call has written
    // it out and posted EV_FRAME_SENT.
    EXPECT_EQ(eMBRTUGetSndState(), STATE_TX_BUSY);
    ASSERT_EQ(xMBPortSerialService(), 1);
    EXPECT_EQ(TakeEvent(), EV_FRAME_SENT);
    EXPECT_EQ(eMBRTUGetSndState(), STATE_TX_IDLE);
    // The receiver goes off before the driver comes on, and the driver goes off before the
    // receiver returns, so the two are never on together.
    const std::vector<std::string> order = {"rx off", "tx on", "tx off", "rx on"};
    EXPECT_EQ(g_lines, order);
    const Bytes expected = WithCrc({0x11, 0x03, 0x02, 0x12, 0x34});
    EXPECT_EQ(g_bytesAtDriverOff, static_cast<int>(expected.size())) << "the driver went off before the frame was out";
    Bytes got(expected.size());
    ASSERT_EQ(read(master_, got.data(), got.size()), static_cast<ssize_t>(got.size()));
    EXPECT_EQ(got, expected);
    // A frame cannot be sent while one is coming in.
    Send({0x01});
    // No gap follows this byte, so the receiver is still in the middle of a frame when the
    // transmit is tried.
    ASSERT_EQ(xMBPortSerialService(), 1);
    EXPECT_EQ(eMBRTUTransmit(0x11, pdu.data(), static_cast<uint16_t>(pdu.size())), MB_EIO);
}

TEST_F(MbRtuOnPty, OpenRefusesSettingsOutsideItsListsAndAppliesNothing)
{
    termios before{};
    ASSERT_EQ(tcgetattr(slave_, &before), 0);
    struct Case {
        uint32_t baud;
        uint8_t bits;
        uint32_t parity;
    };
    // Each case has exactly one bad value: a baud rate below or above the list, 6 data bits, or
    // parity 3. A refusal can therefore be traced to that value.
    for (const Case& c : {Case{4800, 8, 0}, Case{230400, 8, 0}, Case{9600, 6, 0}, Case{9600, 8, 3}}) {
        EXPECT_EQ(xMBPortSerialOpenDevice(device_.c_str(), c.baud, c.bits, c.parity), 0) << c.baud;
        EXPECT_EQ(xMBPortSerialIsOpen(), 0);
    }
    termios after{};
    ASSERT_EQ(tcgetattr(slave_, &after), 0);
    EXPECT_EQ(before.c_lflag, after.c_lflag);
    EXPECT_EQ(cfgetospeed(&before), cfgetospeed(&after));
    EXPECT_EQ(xMBPortSerialOpenDevice("/nonexistent/ttyS9", 9600, 8, 0), 0);
    EXPECT_EQ(xMBPortSerialOpen(250, 9600, 8, 0), 0) << "no /dev/ttyS250";
    // The accepted settings are raw.
    ASSERT_EQ(xMBPortSerialOpenDevice(device_.c_str(), 9600, 7, MB_PAR_ODD), 1);
    ASSERT_EQ(tcgetattr(slave_, &after), 0);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), 0u);
    // (A pseudo-terminal keeps 8 data bits without parity whatever it is told.)
    EXPECT_EQ(after.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B9600));
    EXPECT_EQ(xRS485StandInTransmitEnabled(), 0);
    EXPECT_EQ(xRS485StandInReceiveEnabled(), 0) << "both directions off after open";
    vMBPortSerialClose();
    // This reads through the fixture's own descriptor, which stays valid after the port has closed
    // its own.
    ASSERT_EQ(tcgetattr(slave_, &after), 0);
    EXPECT_EQ(before.c_lflag, after.c_lflag) << "the settings found at open come back";
}

}  // namespace
