#include "modbus/libKtoModBus/rs485_pins.h"

#include <atomic>

#include "core/log.h"

namespace {

constexpr int kDebugModbusPort = 48;

std::atomic<int> m_standInTx{0};
std::atomic<int> m_standInRx{0};

int StandInInit() { return 1; }
void StandInTxSet() { m_standInTx = 1; }
void StandInTxClear() { m_standInTx = 0; }
void StandInRxSet() { m_standInRx = 1; }
void StandInRxClear() { m_standInRx = 0; }
void StandInClose()
{
    m_standInTx = 0;
    m_standInRx = 0;
}

// With HARTGW_BOARD_RS485 defined nothing here refers to this table, hence maybe_unused.
[[maybe_unused]] constexpr Rs485Pins kStandInPins{.init = StandInInit,
                                                  .transmitEnableSet = StandInTxSet,
                                                  .transmitEnableClear = StandInTxClear,
                                                  .receiveEnableSet = StandInRxSet,
                                                  .receiveEnableClear = StandInRxClear,
                                                  .close = StandInClose};

std::atomic<const Rs485Pins*> m_pins{nullptr};

const Rs485Pins& Pins()
{
    // Pairs with the release store in vRS485SetPins: whatever was written to a table before it was
    // installed is visible here. Only the pointer is kept, so the table must outlive its use.
    const Rs485Pins* pins = m_pins.load(std::memory_order_acquire);
    return pins != nullptr ? *pins : *GetBuildRs485Pins();
}

}  // namespace

#ifndef HARTGW_BOARD_RS485
const Rs485Pins* GetBuildRs485Pins() { return &kStandInPins; }
#endif

void vRS485SetPins(const Rs485Pins* pins) { m_pins.store(pins, std::memory_order_release); }

int xRS485PinsInit() { return Pins().init() == 1 ? 1 : -1; }

namespace {

// line selects a member of the table, not a function, so one body serves all four operations. The
// log call comes after the line has switched.
int Switch(void (*Rs485Pins::*line)(), const char* message)
{
    (Pins().*line)();
    DebugLog(kDebugModbusPort, "%s", message);
    return 1;
}

}  // namespace

int vRS485TransmitEnableSet() { return Switch(&Rs485Pins::transmitEnableSet, "\nrs485: Transmit Enable Pin Set"); }
int vRS485TransmitEnableClear() { return Switch(&Rs485Pins::transmitEnableClear, "\nrs485: Transmit Enable Pin Clear"); }
int vRS485ReceiveEnableSet() { return Switch(&Rs485Pins::receiveEnableSet, "\nrs485: Receive Enable Pin Set"); }
int vRS485ReceiveEnableClear() { return Switch(&Rs485Pins::receiveEnableClear, "\nrs485: Receive Enable Pin Clear"); }

int vRS485PinsClose()
{
    Pins().close();
    return 1;
}

int xRS485StandInTransmitEnabled() { return m_standInTx.load(); }
int xRS485StandInReceiveEnabled() { return m_standInRx.load(); }
