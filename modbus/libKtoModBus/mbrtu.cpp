/*
 * Runs the two directions of Modbus RTU as state machines over one shared frame buffer. The port
 * reports each received byte to xMBRTUReceiveFSM and the silent gap to xMBRTUTimerT35Expired,
 * which posts an event; eMBRTUReceive then checks what was collected. eMBRTUTransmit lays an
 * answer into the same buffer, and xMBRTUTransmitFSM hands it out byte by byte. A received PDU is
 * therefore gone once the next frame comes in or an answer is built over it.
 */
#include "modbus/libKtoModBus/mbrtu.h"

#include <array>
#include <cstring>

#include "modbus/libKtoModBus/mbrtu_port.h"
#include "modbus/libKtoModBus/mbtcp_port.h"

namespace {

struct CrcTables {
    std::array<uint8_t, 256> high;
    std::array<uint8_t, 256> low;
};

// The byte-wise tables of the reflected polynomial 0xA001.
constexpr CrcTables MakeCrcTables()
{
    CrcTables t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001u) : static_cast<uint16_t>(crc >> 1);
        t.low[i] = static_cast<uint8_t>(crc);
        t.high[i] = static_cast<uint8_t>(crc >> 8);
    }
    return t;
}
constexpr CrcTables kCrc = MakeCrcTables();

// Keeps the CRC as two halves, so the shift by eight bits becomes a move from high to low. Run
// over a frame together with its own CRC, low byte first, the result is 0, which is what
// eMBRTUReceive tests.
constexpr uint16_t Crc16(const uint8_t* bytes, size_t n)
{
    uint8_t low = 0xFF;
    uint8_t high = 0xFF;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t index = low ^ bytes[i];
        low = static_cast<uint8_t>(high ^ kCrc.low[index]);
        high = kCrc.high[index];
    }
    return static_cast<uint16_t>(high << 8 | low);
}
constexpr uint8_t kCrcVector[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
static_assert(Crc16(kCrcVector, sizeof kCrcVector) == 0x0A84, "01 03 00 00 00 01 is sent with 84 0A");

struct RtuState {
    MbRcvState rcv = STATE_RX_INIT;
    MbSndState snd = STATE_TX_IDLE;
    uint8_t frame[kMbRtuMaxFrame]{};
    uint16_t rcvPos = 0;
    uint16_t sndPos = 0;
    uint16_t sndLeft = 0;
};

// Driven by the one thread that polls the port.
RtuState m_rtu;

}  // namespace

uint16_t usMBFrameCrc16(const uint8_t* bytes, uint16_t n) { return bytes == nullptr ? 0xFFFF : Crc16(bytes, n); }

MbErrorCode eMBRTUSetup() { return MB_ENOERR; }

// Reception starts in INIT so that the tail of a frame already on the line is dropped until the
// first gap.
void vMBRTUBegin()
{
    m_rtu.rcv = STATE_RX_INIT;
    m_rtu.snd = STATE_TX_IDLE;
    vMBPortSerialEnable(1, 0);
    vMBPortTimersEnable();
}

void vMBRTUEnd()
{
    vMBPortSerialEnable(0, 0);
    vMBPortTimersStop();
}

int xMBRTUReceiveFSM()
{
    // The byte is fetched before the state is looked at, so the port's read position moves on even
    // when the byte is dropped.
    uint8_t byte = 0;
    (void)xMBPortSerialGetByte(&byte);
    switch (m_rtu.rcv) {
    case STATE_RX_INIT:
    case STATE_RX_ERROR:
        break;
    case STATE_RX_IDLE:
        m_rtu.rcvPos = 0;
        m_rtu.frame[m_rtu.rcvPos++] = byte;
        m_rtu.rcv = STATE_RX_RCV;
        break;
    case STATE_RX_RCV:
        // Byte 256 still fits; byte 257 turns the whole frame into an error.
        if (m_rtu.rcvPos < kMbRtuMaxFrame)
            m_rtu.frame[m_rtu.rcvPos++] = byte;
        else
            m_rtu.rcv = STATE_RX_ERROR;
        break;
    }
    // Dropped bytes restart the timer too, so INIT and ERROR end only after real silence.
    vMBPortTimersEnable();
    return 0;
}

// An overlong frame leaves ERROR here without an event. rcvPos is kept, so eMBRTUReceive can still
// read the frame until the next byte starts a new one.
int xMBRTUTimerT35Expired()
{
    int posted = 0;
    if (m_rtu.rcv == STATE_RX_INIT) posted = xMBPortEventPost(EV_READY);
    if (m_rtu.rcv == STATE_RX_RCV) posted = xMBPortEventPost(EV_FRAME_RECEIVED);
    vMBPortTimersStop();
    m_rtu.rcv = STATE_RX_IDLE;
    return posted;
}

MbErrorCode eMBRTUReceive(uint8_t* address, uint8_t** pdu, uint16_t* length)
{
    // A frame of all 256 bytes is the longest RTU frame there is, and accepted.
    if (m_rtu.rcvPos < kMbRtuMinFrame || m_rtu.rcvPos > kMbRtuMaxFrame || Crc16(m_rtu.frame, m_rtu.rcvPos) != 0)
        return MB_EIO;
    if (address != nullptr) *address = m_rtu.frame[0];
    if (pdu != nullptr) *pdu = m_rtu.frame + 1;
    if (length != nullptr) *length = static_cast<uint16_t>(m_rtu.rcvPos - 3);
    return MB_ENOERR;
}

MbErrorCode eMBRTUTransmit(uint8_t address, const uint8_t* pdu, uint16_t length)
{
    if (m_rtu.rcv != STATE_RX_IDLE || pdu == nullptr || length > kMbRtuMaxPdu) return MB_EIO;
    uint8_t* at = m_rtu.frame + 1;
    // The PDU is moved before the address is written, because it may overlap the start of this
    // buffer.
    if (pdu != at) std::memmove(at, pdu, length);
    m_rtu.frame[0] = address;
    // The CRC covers address and PDU. With a 5-byte PDU it lands at offsets 6 and 7, and 8 bytes
    // are left to send.
    const uint16_t crc = Crc16(m_rtu.frame, length + 1u);
    m_rtu.frame[length + 1] = static_cast<uint8_t>(crc);
    m_rtu.frame[length + 2] = static_cast<uint8_t>(crc >> 8);
    m_rtu.sndPos = 0;
    m_rtu.sndLeft = static_cast<uint16_t>(length + 3);
    m_rtu.snd = STATE_TX_BUSY;
    vMBPortSerialEnable(0, 1);
    return MB_ENOERR;
}

// Hands over one byte per call; the call after the last byte posts EV_FRAME_SENT and asks for the
// receiver. An 8-byte frame thus takes nine calls.
int xMBRTUTransmitFSM()
{
    if (m_rtu.rcv != STATE_RX_IDLE) return 0;
    if (m_rtu.snd == STATE_TX_IDLE) {
        vMBPortSerialEnable(1, 0);
        return 0;
    }
    if (m_rtu.sndLeft > 0) {
        (void)xMBPortSerialPutByte(m_rtu.frame[m_rtu.sndPos++]);
        --m_rtu.sndLeft;
        return 0;
    }
    const int posted = xMBPortEventPost(EV_FRAME_SENT);
    vMBPortSerialEnable(1, 0);
    m_rtu.snd = STATE_TX_IDLE;
    return posted;
}

MbRcvState eMBRTUGetRcvState() { return m_rtu.rcv; }
MbSndState eMBRTUGetSndState() { return m_rtu.snd; }
uint8_t* pucMBRTUFramePdu() { return m_rtu.frame + 1; }
