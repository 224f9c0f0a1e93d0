// The Modbus protocol stack: stack state, the function-code table with its
// checking handlers, the slave identity, error-to-exception mapping and the
// dispatch of every complete Modbus TCP frame. Function codes 3, 6 and 16 are
// copied into a pooled ModbusRequest and handed to the server's request sink;
// every other frame gets no reply and takes no buffer for good.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/pool.h"
#include "modbus/libKtoModBus/mbframe.h"

// The ModbusRequest pool item: one received frame as sent, zero behind it.
struct ModbusRequest {
    uint8_t frame[kMbMaxAdu];
};
static_assert(sizeof(ModbusRequest) == kModbusRequestItemBytes, "a frame fills the pool item");

enum MbStackState : uint32_t {
    MB_STATE_ENABLED = 0,
    MB_STATE_DISABLED = 1,
    MB_STATE_NOT_INITIALISED = 2,
};

enum MbMode : uint32_t {
    MB_RTU = 0,
    MB_ASCII = 1,
    MB_TCP = 2,
};

// The library's result codes.
enum MbErrorCode : uint32_t {
    MB_ENOERR = 0,
    MB_ENOREG = 1,      // no such register
    MB_EINVAL = 2,      // invalid argument
    MB_EPORTERR = 3,    // port error
    MB_ENORES = 4,      // table or identity buffer full
    MB_EIO = 5,         // frame or I/O error
    MB_EILLSTATE = 6,   // illegal stack state
    MB_ETIMEDOUT = 7,
};

// Which register table a request is served from.
enum MbRequestKind : int32_t {
    MB_READ = 0,   // function code 3
    MB_WRITE = 1,  // function codes 6 and 16
};

inline constexpr uint8_t kMbTcpPseudoSlaveAddress = 255;
inline constexpr int kMbFunctionHandlerSlots = 16;
inline constexpr size_t kMbMaxSlaveIdExtra = 29;

using MbFunctionHandler = MbException (*)(uint8_t* frame, uint16_t* length);

// Where well-formed requests go. Each call hands over the request buffer;
// the callee passes it on exactly once (to a reply item or back to the pool).
struct MbRequestSink {
    // A request of function code 3, 6 or 16; request none: the pool was empty.
    void (*request)(int32_t socket, uint8_t unitId, ModbusRequest* request, MbRequestKind kind);
    // A request whose shape is wrong; code is the exception it earns.
    void (*invalid)(int32_t socket, uint8_t unitId, ModbusRequest* request, MbException code);
};
// The server installs its sink before the port runs; none drops requests
// (buffers returned).
void vMBSetRequestSink(const MbRequestSink* sink);

// ---- The stack -------------------------------------------------------------

// Port init, callbacks bound, state disabled. 0, or 3 when the port fails (it
// keeps trying to listen on its own).
MbErrorCode eMBTCPStackInit(uint16_t port);
// No serial mode is built into this stack: keeps a slave address of 1..247, answers 2.
MbErrorCode eMBSerialStackInit(MbMode mode, uint8_t slaveAddress, uint8_t port, uint32_t baud, int parity);
// ---- The RTU serial stack ------------------------------------------------------

// Answers the PDU of one serial request in place: pdu holds 253 bytes,
// *length is the request's and becomes the reply's. MB_EX_NONE, or the
// exception that answers the request.
using MbPduHandler = MbException (*)(uint8_t* pdu, uint16_t* length);
// RTU on a serial device: the port opened, the serial callbacks bound to the
// RTU state machines and the frame callbacks (start, stop, receive, send,
// close) to the RTU layer; slave address 1..247; the T3.5 gap of baud (fixed
// at 1.75 ms above 19200 baud). State disabled. 0, 2 for a bad argument,
// 3 when the port cannot be opened.
MbErrorCode eMBRTUStackInit(uint8_t slaveAddress, const char* device, uint32_t baud, uint8_t dataBits, uint32_t parity,
                            MbPduHandler handler);
// One poll of the enabled RTU stack: the port, the gap timer and the event
// mailbox. A frame for the slave address is answered; a broadcast (address
// 0) is served without a reply. 0, 6 when no RTU stack is enabled, 3 on a port error.
MbErrorCode eMBPoll();
enum MbRtuCount : int {
    MB_RTU_ANSWERED,       // replies sent (exceptions included)
    MB_RTU_BAD_FRAME,      // too short, or a wrong CRC: dropped
    MB_RTU_OTHER_ADDRESS,  // for another slave: dropped
    MB_RTU_BROADCAST,      // served without a reply
    MB_RTU_SEND_FAILED,    // the reply did not fit or the line was busy
    kMbRtuCounts,
};
uint32_t xMBRTUCount(MbRtuCount which);
void vMBRTUResetCounts();

MbErrorCode eMBStackEnable();   // 0 from disabled (frame start run), else 6
MbErrorCode eMBStackDisable();  // 0 from enabled (frame stop run) or disabled, else 6
MbErrorCode eMBStackClose();    // 0 when disabled (close callback run), else 6
MbStackState eMBGetStackState();
MbMode eMBGetMode();
uint8_t eMBGetSlaveAddress();

// ---- Function codes ----------------------------------------------------------

// fc 1..127 else 2; handler none empties fc's slot; 4 when no slot is free.
MbErrorCode eMBSetFunctionHandler(uint8_t functionCode, MbFunctionHandler handler);
// The handler registered for fc, or none (slots in order, up to the first empty one).
MbFunctionHandler eMBGetFunctionHandler(uint8_t functionCode);
// Identity answer of function code 17: id, running 0xFF/0x00, up to 29 more bytes; 4 when extra is longer.
MbErrorCode eMBSetSlaveIdentity(uint8_t id, int running, const uint8_t* extra, uint16_t extraLength);
// 1 for the codes the library knows: 1..8, 11, 12, 15, 16, 17, 23 and 128.
int xMBIsAcceptedFunctionCode(uint8_t functionCode);
MbException eMBErrorToException(uint32_t errorCode);

// The checking handlers of the table; frame starts at the unit id and length
// counts from there. They never touch registers.
MbException eMBFuncReportSlaveId(uint8_t* frame, uint16_t* length);
MbException eMBFuncCheckReadInputRegisters(uint8_t* frame, uint16_t* length);
MbException eMBFuncCheckReadHoldingRegisters(uint8_t* frame, uint16_t* length);
MbException eMBFuncCheckWriteMultipleRegisters(uint8_t* frame, uint16_t* length);
MbException eMBFuncCheckWriteRegister(uint8_t* frame, uint16_t* length);

// ---- Dispatch ----------------------------------------------------------------

// What became of a dispatched frame; the port layer counts them.
enum class MbDispatchResult {
    HANDED_ON,          // function code 3, 6 or 16 went to the request sink
    BAD_PROTOCOL,       // protocol id other than 0: dropped
    NOT_ACCEPTED,       // a function code the library does not know: dropped
    CHECKED_NO_REPLY,   // another accepted code: table handler run, no reply
};

// One complete frame (length bytes from the transaction id on) of the client
// connection socket. Runs on the receiving thread.
MbDispatchResult eMBTCPDispatchFrame(int32_t socket, const uint8_t* frame, size_t length);
