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

[[maybe_unused]] constexpr Rs485Pins kStandInPins{.init = StandInInit,
                                                  .transmitEnableSet = StandInTxSet,
                                                  .transmitEnableClear = StandInTxClear,
                                                  .receiveEnableSet = StandInRxSet,
                                                  .receiveEnableClear = StandInRxClear,
                                                  .close = StandInClose};

std::atomic<const Rs485Pins*> m_pins{nullptr};

const Rs485Pins& Pins()
{
    const Rs485Pins* pins = m_pins.load(std::memory_order_acquire);
    return pins != nullptr ? *pins : *GetBuildRs485Pins();
}

}  // namespace

#ifndef HARTGW_BOARD_RS485
const Rs485Pins* GetBuildRs485Pins() { return &kStandInPins; }
#endif

void vRS485SetPins(const Rs485Pins* pins) { m_pins.store(pins, std::memory_order_release); }

int xRS485PinsInit() { return Pins().init() == 1 ? 1 : -1; }

int vRS485TransmitEnableSet()
{
    Pins().transmitEnableSet();
    DebugLog(kDebugModbusPort, "%s", "\nrs485: Transmit Enable Pin Set");
    return 1;
}

int vRS485TransmitEnableClear()
{
    Pins().transmitEnableClear();
    DebugLog(kDebugModbusPort, "%s", "\nrs485: Transmit Enable Pin Clear");
    return 1;
}

int vRS485ReceiveEnableSet()
{
    Pins().receiveEnableSet();
    DebugLog(kDebugModbusPort, "%s", "\nrs485: Receive Enable Pin Set");
    return 1;
}

int vRS485ReceiveEnableClear()
{
    Pins().receiveEnableClear();
    DebugLog(kDebugModbusPort, "%s", "\nrs485: Receive Enable Pin Clear");
    return 1;
}

int vRS485PinsClose()
{
    Pins().close();
    return 1;
}

int xRS485StandInTransmitEnabled() { return m_standInTx.load(); }
int xRS485StandInReceiveEnabled() { return m_standInRx.load(); }
