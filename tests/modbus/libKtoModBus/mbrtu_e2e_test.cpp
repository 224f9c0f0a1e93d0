// The RTU slave end to end against libmodbus's RTU master: two
// pseudo-terminals joined by a relay thread that plays the RS-485 line and
// can corrupt a byte or pause in the middle of a frame. The slave runs the
// library's RTU stack on a thread of its own with a small register bank.
#include <fcntl.h>
#include <modbus.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modbus/libKtoModBus/mb.h"
#include "modbus/libKtoModBus/mbrtu.h"
#include "modbus/libKtoModBus/rs485_pins.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint8_t kSlave = 17;
constexpr uint32_t kBaud = 9600;  // T3.5 = 4 ms
constexpr int kResponseTimeoutMs = 300;
constexpr uint16_t kBankSize = 130;

// ---- The slave's application: holding registers 0..63 -----------------------------

uint16_t g_bank[kBankSize];  // touched by the slave thread only while it runs

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void Put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

MbException BankHandler(uint8_t* pdu, uint16_t* length)
{
    if (*length < 5) return MB_EX_ILLEGAL_DATA_VALUE;
    const uint16_t address = Get16(pdu + 1);
    const uint16_t quantity = Get16(pdu + 3);
    switch (pdu[0]) {
    case 3:
        if (quantity < 1 || quantity > 125) return MB_EX_ILLEGAL_DATA_VALUE;
        if (address + quantity > kBankSize) return MB_EX_ILLEGAL_DATA_ADDRESS;
        pdu[1] = static_cast<uint8_t>(2 * quantity);
        for (uint16_t i = 0; i < quantity; ++i) Put16(pdu + 2 + 2 * i, g_bank[address + i]);
        *length = static_cast<uint16_t>(2 + 2 * quantity);
        return MB_EX_NONE;
    case 6:
        if (address >= kBankSize) return MB_EX_ILLEGAL_DATA_ADDRESS;
        g_bank[address] = quantity;
        return MB_EX_NONE;  // the echo is the request
    case 16:
        if (quantity < 1 || quantity > 123 || *length != 6 + 2 * quantity || pdu[5] != 2 * quantity)
            return MB_EX_ILLEGAL_DATA_VALUE;
        if (address + quantity > kBankSize) return MB_EX_ILLEGAL_DATA_ADDRESS;
        for (uint16_t i = 0; i < quantity; ++i) g_bank[address + i] = Get16(pdu + 6 + 2 * i);
        *length = 5;
        return MB_EX_NONE;
    default:
        return MB_EX_ILLEGAL_FUNCTION;
    }
}

// ---- The line ------------------------------------------------------------------------

struct Pty {
    int master = -1;
    int slave = -1;
    std::string name;
};

Pty OpenPty()
{
    Pty p;
    char name[128];
    if (openpty(&p.master, &p.slave, name, nullptr, nullptr) != 0) return p;
    p.name = name;
    fcntl(p.master, F_SETFL, fcntl(p.master, F_GETFL) | O_NONBLOCK);
    return p;
}

// Copies master to slave side and back. The next request can be damaged:
// one bit flipped, or a pause after its first bytes.
class Relay {
public:
    Relay(int toMaster, int toSlave) : masterSide_(toMaster), slaveSide_(toSlave), thread_([this] { Run(); }) {}
    ~Relay()
    {
        stop_ = true;
        thread_.join();
    }
    void FlipABitOfTheNextRequest() { flip_ = true; }
    void PauseInTheNextRequest(milliseconds pause) { pauseMs_ = static_cast<int>(pause.count()); }
    // Time from the last byte of the last request to the first byte of its reply.
    milliseconds LastTurnaround()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::chrono::duration_cast<milliseconds>(firstReplyByte_ - lastRequestByte_);
    }

private:
    void Run()
    {
        uint8_t buffer[512];
        while (!stop_) {
            pollfd fds[2] = {{masterSide_, POLLIN, 0}, {slaveSide_, POLLIN, 0}};
            if (poll(fds, 2, 20) <= 0) continue;
            if ((fds[0].revents & POLLIN) != 0) {
                const ssize_t n = read(masterSide_, buffer, sizeof buffer);
                if (n > 0) Forward(buffer, static_cast<size_t>(n));
            }
            if ((fds[1].revents & POLLIN) != 0) {
                const ssize_t n = read(slaveSide_, buffer, sizeof buffer);
                if (n > 0) {
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        if (awaitingReply_) firstReplyByte_ = Clock::now();
                        awaitingReply_ = false;
                    }
                    WriteAll(masterSide_, buffer, static_cast<size_t>(n));
                }
            }
        }
    }
    void Forward(uint8_t* bytes, size_t n)
    {
        // On a real line the slave listens again microseconds after its reply
        // has left, well within the gap a master leaves before its next
        // request; here the slave thread may be slower than libmodbus (an
        // emulator on a loaded machine), and what it is sent before it
        // listens is flushed. The line waits for it, up to a limit.
        WaitForSlaveToListen();
        if (flip_.exchange(false)) bytes[n / 2] ^= 0x10;
        const int pause = pauseMs_.exchange(0);
        size_t sent = 0;
        if (pause > 0 && n > 2) {
            WriteAll(slaveSide_, bytes, 2);
            std::this_thread::sleep_for(milliseconds(pause));
            sent = 2;
        }
        // Taken before the last bytes go out: the slave cannot have them any
        // earlier, so the turnaround measured is never shorter than its gap.
        const Clock::time_point lastBytes = Clock::now();
        WriteAll(slaveSide_, bytes + sent, n - sent);
        std::lock_guard<std::mutex> lock(mutex_);
        lastRequestByte_ = lastBytes;
        awaitingReply_ = true;
    }
    static void WaitForSlaveToListen()
    {
        const auto deadline = Clock::now() + milliseconds(2000);
        while (xRS485StandInReceiveEnabled() != 1 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    static void WriteAll(int fd, const uint8_t* bytes, size_t n)
    {
        size_t done = 0;
        while (done < n) {
            const ssize_t w = write(fd, bytes + done, n - done);
            if (w > 0) {
                done += static_cast<size_t>(w);
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                return;
            } else {
                pollfd p{fd, POLLOUT, 0};
                poll(&p, 1, 10);
            }
        }
    }

    int masterSide_;
    int slaveSide_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> flip_{false};
    std::atomic<int> pauseMs_{0};
    std::mutex mutex_;
    Clock::time_point lastRequestByte_{};
    Clock::time_point firstReplyByte_{};
    bool awaitingReply_ = false;
    std::thread thread_;
};

class MbRtuEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        master_ = OpenPty();
        slave_ = OpenPty();
        ASSERT_FALSE(master_.name.empty());
        ASSERT_FALSE(slave_.name.empty());
        for (uint16_t i = 0; i < kBankSize; ++i) g_bank[i] = static_cast<uint16_t>(0x1000 + i);
        vMBRTUResetCounts();
        ASSERT_EQ(eMBRTUStackInit(kSlave, slave_.name.c_str(), kBaud, 8, 0, BankHandler), MB_ENOERR);
        ASSERT_EQ(eMBStackEnable(), MB_ENOERR);
        // A slave drops what it hears until the line has been quiet for a gap.
        const auto deadline = Clock::now() + milliseconds(2000);
        while (eMBRTUGetRcvState() != STATE_RX_IDLE && Clock::now() < deadline) ASSERT_EQ(eMBPoll(), MB_ENOERR);
        ASSERT_EQ(eMBRTUGetRcvState(), STATE_RX_IDLE);
        running_ = true;
        slaveThread_ = std::thread([this] {
            while (running_)
                if (eMBPoll() != MB_ENOERR) return;
        });
        relay_ = std::make_unique<Relay>(master_.master, slave_.master);
        ctx_ = modbus_new_rtu(master_.name.c_str(), static_cast<int>(kBaud), 'N', 8, 1);
        ASSERT_NE(ctx_, nullptr);
        ASSERT_EQ(modbus_set_slave(ctx_, kSlave), 0);
        ASSERT_EQ(modbus_set_response_timeout(ctx_, 0, kResponseTimeoutMs * 1000), 0);  // libmodbus takes s and us
        ASSERT_EQ(modbus_connect(ctx_), 0) << modbus_strerror(errno);
    }
    void TearDown() override
    {
        if (ctx_ != nullptr) {
            modbus_close(ctx_);
            modbus_free(ctx_);
        }
        relay_.reset();
        running_ = false;
        if (slaveThread_.joinable()) slaveThread_.join();
        eMBStackDisable();
        eMBStackClose();
        for (Pty* p : {&master_, &slave_}) {
            close(p->master);
            close(p->slave);
        }
    }
    // A request that gets no answer: how long libmodbus waited for one.
    milliseconds TimedOutRead()
    {
        uint16_t regs[2];
        const auto t0 = Clock::now();
        EXPECT_EQ(modbus_read_registers(ctx_, 0, 2, regs), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        return std::chrono::duration_cast<milliseconds>(Clock::now() - t0);
    }

    Pty master_;
    Pty slave_;
    std::atomic<bool> running_{false};
    std::thread slaveThread_;
    std::unique_ptr<Relay> relay_;
    modbus_t* ctx_ = nullptr;
};

TEST_F(MbRtuEndToEnd, ReadsAndWritesReachTheRegisters)
{
    uint16_t regs[125];
    ASSERT_EQ(modbus_read_registers(ctx_, 10, 3, regs), 3) << modbus_strerror(errno);
    EXPECT_EQ(regs[0], 0x100A);
    EXPECT_EQ(regs[2], 0x100C);
    // After the request the slave waits for the gap before it answers, and then answers soon.
    const milliseconds turnaround = relay_->LastTurnaround();
    EXPECT_GE(turnaround.count(), 4) << "answered before a T3.5 gap had passed";
    EXPECT_LT(turnaround.count(), 200);

    ASSERT_EQ(modbus_write_register(ctx_, 5, 0xBEEF), 1) << modbus_strerror(errno);
    const uint16_t values[] = {1, 2, 3, 4};
    ASSERT_EQ(modbus_write_registers(ctx_, 60, 4, values), 4) << modbus_strerror(errno);
    ASSERT_EQ(modbus_read_registers(ctx_, 0, 64, regs), 64) << modbus_strerror(errno);
    EXPECT_EQ(regs[5], 0xBEEF);
    EXPECT_EQ(regs[60], 1);
    EXPECT_EQ(regs[63], 4);
    // The largest read there is: 125 registers in a 255-byte reply.
    ASSERT_EQ(modbus_read_registers(ctx_, 5, 125, regs), 125) << modbus_strerror(errno);
    EXPECT_EQ(regs[0], 0xBEEF);
    EXPECT_EQ(regs[124], 0x1000 + 129);

    // Exceptions travel as RTU frames too.
    EXPECT_EQ(modbus_read_registers(ctx_, kBankSize - 1, 2, regs), -1);
    EXPECT_EQ(errno, EMBXILADD);
    EXPECT_EQ(modbus_read_input_registers(ctx_, 0, 1, regs), -1);
    EXPECT_EQ(errno, EMBXILFUN);
    EXPECT_EQ(xMBRTUCount(MB_RTU_ANSWERED), 7u);
    EXPECT_EQ(xMBRTUCount(MB_RTU_BAD_FRAME), 0u);
}

TEST_F(MbRtuEndToEnd, ADamagedRequestIsDroppedAndTheNextOneAnswered)
{
    relay_->FlipABitOfTheNextRequest();
    const milliseconds waited = TimedOutRead();
    EXPECT_GE(waited.count(), kResponseTimeoutMs - 10);
    EXPECT_EQ(xMBRTUCount(MB_RTU_BAD_FRAME), 1u);
    EXPECT_EQ(xMBRTUCount(MB_RTU_ANSWERED), 0u);
    uint16_t regs[2];
    ASSERT_EQ(modbus_read_registers(ctx_, 0, 2, regs), 2) << modbus_strerror(errno);
    EXPECT_EQ(regs[1], 0x1001);
}

TEST_F(MbRtuEndToEnd, APauseLongerThanTheGapSplitsAFrame)
{
    // 30 ms is far beyond T3.5 (4 ms at 9600 baud): the slave sees two
    // fragments, neither with a valid CRC.
    relay_->PauseInTheNextRequest(milliseconds(30));
    TimedOutRead();
    EXPECT_EQ(xMBRTUCount(MB_RTU_BAD_FRAME), 2u);
    EXPECT_EQ(xMBRTUCount(MB_RTU_ANSWERED), 0u);
    uint16_t regs[2];
    ASSERT_EQ(modbus_read_registers(ctx_, 0, 2, regs), 2) << modbus_strerror(errno);
}

TEST_F(MbRtuEndToEnd, OtherSlavesAndBroadcastsGetNoReply)
{
    ASSERT_EQ(modbus_set_slave(ctx_, kSlave + 1), 0);
    TimedOutRead();
    EXPECT_EQ(xMBRTUCount(MB_RTU_OTHER_ADDRESS), 1u);
    // A broadcast write is applied without an answer (this libmodbus waits for
    // one all the same and reports a time-out, which changes nothing here).
    ASSERT_EQ(modbus_set_slave(ctx_, MODBUS_BROADCAST_ADDRESS), 0);
    (void)modbus_write_register(ctx_, 7, 0x7777);
    ASSERT_EQ(modbus_set_slave(ctx_, kSlave), 0);
    // A master leaves the line quiet after a broadcast until the slaves have served it.
    const auto deadline = Clock::now() + milliseconds(2000);
    while (xMBRTUCount(MB_RTU_BROADCAST) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
    uint16_t value = 0;
    ASSERT_EQ(modbus_read_registers(ctx_, 7, 1, &value), 1) << modbus_strerror(errno);
    EXPECT_EQ(value, 0x7777);
    EXPECT_EQ(xMBRTUCount(MB_RTU_BROADCAST), 1u);
    // The slave turns the line round once its reply has left, which the
    // master does not wait for.
    const auto turned = Clock::now() + milliseconds(2000);
    while (xRS485StandInReceiveEnabled() != 1 && Clock::now() < turned) std::this_thread::sleep_for(milliseconds(1));
    EXPECT_EQ(xRS485StandInReceiveEnabled(), 1) << "the line listens between frames";
    EXPECT_EQ(xRS485StandInTransmitEnabled(), 0);
}

}  // namespace
