// The Modbus RTU slave layer: receive and transmit state machines around the
// T3.5 character gap, the frame checks and the CRC-16. Bytes come from and go
// to the serial port layer (mbrtu_port.h); events go to the library's
// mailbox (EV_READY at the first gap, EV_FRAME_RECEIVED, EV_FRAME_SENT).
#pragma once

#include <cstddef>
#include <cstdint>

#include "modbus/libKtoModBus/mb.h"

inline constexpr size_t kMbRtuMaxFrame = 256;  // address, PDU of up to 253 bytes, CRC
inline constexpr size_t kMbRtuMinFrame = 4;    // address, function code, CRC
inline constexpr uint16_t kMbRtuMaxPdu = kMbRtuMaxFrame - 3;

enum MbRcvState : uint32_t {
    STATE_RX_INIT = 0,   // waiting for the first gap after start
    STATE_RX_IDLE = 1,   // between frames; a frame may be sent
    STATE_RX_RCV = 2,    // a frame is coming in
    STATE_RX_ERROR = 3,  // the frame outgrew the buffer; dropped at the next gap
};
enum MbSndState : uint32_t {
    STATE_TX_IDLE = 0,
    STATE_TX_BUSY = 1,  // bytes of a frame are being handed to the port
};

MbErrorCode eMBRTUSetup();  // 0; the port is opened by the stack
void vMBRTUBegin();         // receive state INIT, receiver on, gap timer started
void vMBRTUEnd();           // both directions off, timer stopped
// The frame received: address, the PDU inside the frame buffer and its
// length. 0, or 5 when shorter than 4 bytes or its CRC is wrong.
MbErrorCode eMBRTUReceive(uint8_t* address, uint8_t** pdu, uint16_t* length);
// Starts sending address, the PDU (length bytes, at most 253; copied into
// place unless it already lies right after the address byte) and the CRC.
// 0, or 5 while a frame is coming in or when the PDU does not fit.
MbErrorCode eMBRTUTransmit(uint8_t address, const uint8_t* pdu, uint16_t length);
int xMBRTUReceiveFSM();       // a byte arrived; 0
int xMBRTUTransmitFSM();      // the port wants a byte; 1 when it posted an event
int xMBRTUTimerT35Expired();  // 1 when it posted an event
MbRcvState eMBRTUGetRcvState();
MbSndState eMBRTUGetSndState();
// The PDU area of the frame buffer (kMbRtuMaxPdu bytes), for replies built in place.
uint8_t* pucMBRTUFramePdu();

// Modbus CRC-16 (reflected 0xA001, initial 0xFFFF); the frame carries the low byte first.
uint16_t usMBFrameCrc16(const uint8_t* bytes, uint16_t n);
