// The board's RS-485 lines: GPIO registers of the block at physical
// 0x40E00000, reached through a 4096-byte mapping of "/dev/mem". Built only
// for the board (HARTGW_BOARD_RS485); never on a development machine.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "modbus/libKtoModBus/rs485_pins.h"

namespace {

constexpr off_t kGpioBlock = 0x40E00000;
constexpr size_t kGpioBlockSize = 4096;
constexpr uint32_t kTransmitBit = 0x80000000;
constexpr uint32_t kReceiveBit = 0x04000000;
constexpr uint32_t kTransmitFunctionBits = 0x18000;
constexpr uint32_t kReceiveFunctionBits = 0xC00;
// Word offsets: direction, pin function, set and clear.
constexpr size_t kDirection = 3;
constexpr size_t kFunction = 22;
constexpr size_t kSet = 6;
constexpr size_t kClear = 9;

int m_fd = -1;
volatile uint32_t* m_words = nullptr;

int Init()
{
    m_fd = open("/dev/mem", O_RDWR | O_SYNC | O_CLOEXEC);
    if (m_fd < 0) {
        puts("\nrs485: File opening error");
        return -1;
    }
    void* map = mmap(nullptr, kGpioBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, kGpioBlock);
    if (map == MAP_FAILED) {
        puts("\nrs485: Mapping error");
        close(m_fd);
        m_fd = -1;
        return -1;
    }
    m_words = static_cast<volatile uint32_t*>(map);
    puts("\nInit SUCCESS");
    return 1;
}

// The set and clear registers act on the bits written as 1: a plain store,
// since reading them back and writing the result would also hit every other
// pin that reads as 1.
void Drive(uint32_t bit, uint32_t functionBits, size_t setOrClear)
{
    if (m_words == nullptr) return;
    m_words[kDirection] = m_words[kDirection] | bit;
    m_words[kFunction] = m_words[kFunction] & ~functionBits;
    m_words[setOrClear] = bit;
}

void TxSet() { Drive(kTransmitBit, kTransmitFunctionBits, kSet); }
void TxClear() { Drive(kTransmitBit, kTransmitFunctionBits, kClear); }
void RxSet() { Drive(kReceiveBit, kReceiveFunctionBits, kSet); }
void RxClear() { Drive(kReceiveBit, kReceiveFunctionBits, kClear); }

void Close()
{
    if (m_words != nullptr) munmap(const_cast<uint32_t*>(m_words), kGpioBlockSize);
    m_words = nullptr;
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
}

constexpr Rs485Pins kBoardPins{.init = Init,
                               .transmitEnableSet = TxSet,
                               .transmitEnableClear = TxClear,
                               .receiveEnableSet = RxSet,
                               .receiveEnableClear = RxClear,
                               .close = Close};

}  // namespace

const Rs485Pins* GetBuildRs485Pins() { return &kBoardPins; }
