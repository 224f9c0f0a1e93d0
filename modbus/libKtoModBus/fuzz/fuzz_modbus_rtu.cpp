// Bytes of an RS-485 line through the RTU receive state machine, with a gap
// after every chunk, then each frame received through the frame check and,
// when it passes, its PDU sent back through the transmit state machine.
//
// Input: chunks of [length byte][length bytes]; the gap after a chunk is
// longer than T3.5 when the length byte's top bit is clear, else shorter
// (the next chunk continues the frame).
#include <cstddef>
#include <cstdint>

#include "modbus/libKtoModBus/mbrtu.h"
#include "modbus/libKtoModBus/mbrtu_port.h"
#include "modbus/libKtoModBus/mbtcp_port.h"

namespace {

uint64_t g_nowUs = 1000000;
uint64_t Clock() { return g_nowUs; }

void Start()
{
    vMBPortTimersSetClock(Clock);
    vMBPortSerialSetCallbacks(MbSerialCallbacks{
        .byteReceived = xMBRTUReceiveFSM, .transmitterEmpty = xMBRTUTransmitFSM, .timerExpired = xMBRTUTimerT35Expired});
    xMBPortTimersSetup(35);
    xMBPortEventInit();
    vMBRTUBegin();
    g_nowUs += 2000;
    vMBPortTimersCheck();
}

void ServeFrame()
{
    MbEventType event = EV_READY;
    if (xMBPortEventTake(&event) != 1 || event != EV_FRAME_RECEIVED) return;
    uint8_t address = 0;
    uint8_t* pdu = nullptr;
    uint16_t length = 0;
    if (eMBRTUReceive(&address, &pdu, &length) != MB_ENOERR) return;
    if (length > kMbRtuMaxPdu || pdu != pucMBRTUFramePdu()) __builtin_trap();
    if (eMBRTUTransmit(address, pdu, length) != MB_ENOERR) __builtin_trap();  // an echo always fits
    // The port's side of sending: one byte per call until the frame is out.
    for (size_t calls = 0; calls <= kMbSerialBufferSize && xMBRTUTransmitFSM() == 0; ++calls) {
    }
    if (eMBRTUGetSndState() != STATE_TX_IDLE) __builtin_trap();
    vMBPortSerialEnable(1, 0);  // as the port does once the frame has left
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Start();
    size_t at = 0;
    while (at < size) {
        const uint8_t header = data[at++];
        size_t n = header & 0x7F;
        if (n > size - at) n = size - at;
        vMBPortSerialDeliver(data + at, static_cast<uint16_t>(n));
        at += n;
        g_nowUs += (header & 0x80) != 0 ? 500 : 1500;
        vMBPortTimersCheck();
        ServeFrame();
    }
    vMBRTUEnd();
    return 0;
}
