/*
 * Runs one Modbus stack, for either TCP or RTU serial, around a single shared state object. An
 * init call binds the mode's callbacks and leaves the stack disabled; enable, disable and close
 * then run those callbacks and accept only certain states. In RTU mode the caller polls
 * repeatedly, and each poll takes at most one frame, has the PDU handler answer it in place and
 * sends the reply. In TCP mode the port passes whole frames to the dispatch, which copies register
 * requests into pool buffers for the request sink and runs other accepted codes through the
 * function table without replying.
 */
#include "modbus/libKtoModBus/mb.h"

#include <array>
#include <atomic>
#include <cstring>

#include "core/bytes.h"
#include "modbus/libKtoModBus/mbrtu.h"
#include "modbus/libKtoModBus/mbrtu_port.h"
#include "modbus/libKtoModBus/mbtcp_port.h"

namespace {

// One table entry. Code 0 marks it empty, which works because eMBSetFunctionHandler refuses to
// register 0.
struct FunctionSlot {
    uint8_t functionCode;  // 0 = empty
    MbFunctionHandler handler;
};

// The entries not listed are zero-initialised and therefore empty. On the TCP path only the first
// two are reached, since the read-holding and write codes go to the sink and are checked by
// MbCheckRequest instead.
constexpr std::array<FunctionSlot, kMbFunctionHandlerSlots> kInitialFunctionTable{{
    {.functionCode = MB_FUNC_REPORT_SLAVEID, .handler = eMBFuncReportSlaveId},
    {.functionCode = MB_FUNC_READ_INPUT_REGISTER, .handler = eMBFuncCheckReadInputRegisters},
    {.functionCode = MB_FUNC_READ_HOLDING_REGISTER, .handler = eMBFuncCheckReadHoldingRegisters},
    {.functionCode = MB_FUNC_WRITE_MULTIPLE_REGISTERS, .handler = eMBFuncCheckWriteMultipleRegisters},
    {.functionCode = MB_FUNC_WRITE_REGISTER, .handler = eMBFuncCheckWriteRegister},
}};

// The operations that differ between modes. Start and stop run on enable and disable, close runs
// in eMBStackClose, and eMBPoll calls receive and send.
struct Callbacks {
    void (*frameStart)();
    void (*frameStop)();
    // The serial modes' frame layer; the TCP path builds whole frames and has none.
    MbErrorCode (*frameReceive)(uint8_t* address, uint8_t** pdu, uint16_t* length);
    MbErrorCode (*frameSend)(uint8_t address, const uint8_t* pdu, uint16_t length);
    void (*close)();
};

constexpr Callbacks kTcpCallbacks{.frameStart = vMBTCPPortStart,
                                  .frameStop = vMBTCPPortStop,
                                  .frameReceive = nullptr,
                                  .frameSend = nullptr,
                                  .close = vMBTCPPortShutdown};
constexpr Callbacks kRtuCallbacks{.frameStart = vMBRTUBegin,
                                  .frameStop = vMBRTUEnd,
                                  .frameReceive = eMBRTUReceive,
                                  .frameSend = eMBRTUTransmit,
                                  .close = vMBPortSerialClose};

// Up to and including this rate the gap is computed from the baud rate; above it the fixed gap
// applies.
constexpr uint32_t kFastBaudLimit = 19200;
constexpr uint16_t kFastT35 = 35;  // 1750 us in units of 50 us

// 3.5 characters of 11 bits at baud, in units of 50 us.
constexpr uint16_t T35Of(uint32_t baud)
{
    // There are 20000 units of 50 us in a second, so 11 bits take 220000 / baud units and 3.5
    // characters take 7/2 of that. At 9600 baud this is 1540000 / 19200 = 80 after truncation, or
    // 4 ms. The baud must not be 0, as it is the divisor.
    return baud > kFastBaudLimit ? kFastT35 : static_cast<uint16_t>((7u * 220000u) / (2u * baud));
}
static_assert(T35Of(9600) == 80 && T35Of(19200) == 40 && T35Of(38400) == kFastT35);

// All state of the stack. The defaults describe a stack that was never initialised: enable,
// disable and close refuse it, and its callbacks are empty.
struct Stack {
    MbStackState state = MB_STATE_NOT_INITIALISED;
    MbMode mode = MB_TCP;
    uint8_t slaveAddress = kMbTcpPseudoSlaveAddress;
    Callbacks callbacks{};
    std::array<FunctionSlot, kMbFunctionHandlerSlots> functions = kInitialFunctionTable;
    // Two fixed bytes, the id and the running flag, followed by the extra bytes; identityLength
    // counts all of them and is 0 until an identity is set.
    uint8_t identity[2 + kMbMaxSlaveIdExtra]{};
    uint16_t identityLength = 0;
    std::atomic<const MbRequestSink*> sink{nullptr};
    MbPduHandler pduHandler = nullptr;
    std::atomic<uint32_t> rtuCounts[kMbRtuCounts]{};  // read by other threads
};

// Used by the receiving thread only (the function table and identity are set
// before the port runs).
Stack m_stack;

// Picks the codes that take a pool buffer and go to the request sink.
constexpr bool IsRequestFunction(uint8_t fc)
{
    return fc == MB_FUNC_READ_HOLDING_REGISTER || fc == MB_FUNC_WRITE_REGISTER ||
           fc == MB_FUNC_WRITE_MULTIPLE_REGISTERS;
}

}  // namespace

// The release store pairs with the acquire load in the dispatch, so a receiving thread that sees
// the pointer also sees the filled-in sink. Only the pointer is kept, so the sink must outlive its
// use.
void vMBSetRequestSink(const MbRequestSink* sink) { m_stack.sink.store(sink, std::memory_order_release); }

// ---- The stack -------------------------------------------------------------

MbErrorCode eMBTCPStackInit(uint16_t port)
{
    const MbErrorCode portResult = eMBTCPPortInit(port);
    // The state becomes disabled even when the port failed, so eMBStackEnable is accepted after
    // either result. On failure the callbacks, address and mode keep their earlier values.
    m_stack.state = MB_STATE_DISABLED;
    if (portResult != MB_ENOERR) return MB_EPORTERR;
    xMBPortEventInit();
    m_stack.callbacks = kTcpCallbacks;
    m_stack.slaveAddress = kMbTcpPseudoSlaveAddress;
    m_stack.mode = MB_TCP;
    return MB_ENOERR;
}

MbErrorCode eMBSerialStackInit(MbMode, uint8_t slaveAddress, uint8_t, uint32_t, int)
{
    if (slaveAddress >= 1 && slaveAddress <= 247) m_stack.slaveAddress = slaveAddress;
    return MB_EINVAL;
}

MbErrorCode eMBRTUStackInit(uint8_t slaveAddress, const char* device, uint32_t baud, uint8_t dataBits, uint32_t parity,
                            MbPduHandler handler)
{
    if (slaveAddress < 1 || slaveAddress > 247 || device == nullptr || handler == nullptr) return MB_EINVAL;
    if (m_stack.state == MB_STATE_ENABLED) return MB_EILLSTATE;
    // A repeated init finds the port still open from the previous one, so it is closed before the
    // device is opened again.
    if (xMBPortSerialIsOpen() == 1) vMBPortSerialClose();
    if (xMBPortSerialOpenDevice(device, baud, dataBits, parity) != 1) return MB_EPORTERR;
    (void)eMBRTUSetup();
    xMBPortTimersSetup(T35Of(baud));
    vMBPortSerialSetCallbacks(MbSerialCallbacks{
        .byteReceived = xMBRTUReceiveFSM, .transmitterEmpty = xMBRTUTransmitFSM, .timerExpired = xMBRTUTimerT35Expired});
    xMBPortEventInit();
    // Callbacks, handler and mode are set together and only after the port has opened. eMBPoll
    // relies on this: RTU mode implies that the receive, send and handler pointers are bound.
    m_stack.callbacks = kRtuCallbacks;
    m_stack.pduHandler = handler;
    m_stack.slaveAddress = slaveAddress;
    m_stack.mode = MB_RTU;
    m_stack.state = MB_STATE_DISABLED;
    return MB_ENOERR;
}

MbErrorCode eMBPoll()
{
    // The mode test also keeps the TCP callbacks out, whose receive and send pointers are null.
    if (m_stack.mode != MB_RTU || m_stack.state != MB_STATE_ENABLED) return MB_EILLSTATE;
    if (xMBPortSerialService() != 1) return MB_EPORTERR;
    // The gap timer is checked after the port has been serviced and before the mailbox is read, so
    // a frame whose end this check detects can be answered in the same poll.
    vMBPortTimersCheck();
    MbEventType event = EV_READY;
    if (xMBPortEventTake(&event) != 1 || event != EV_FRAME_RECEIVED) return MB_ENOERR;
    uint8_t address = 0;
    uint8_t* pdu = nullptr;
    uint16_t length = 0;
    if (m_stack.callbacks.frameReceive(&address, &pdu, &length) != MB_ENOERR) {
        // A dropped frame is not a poll error: the caller gets MB_ENOERR, and only the counter
        // shows the drop.
        ++m_stack.rtuCounts[MB_RTU_BAD_FRAME];
        return MB_ENOERR;
    }
    if (address != m_stack.slaveAddress && address != 0) {
        ++m_stack.rtuCounts[MB_RTU_OTHER_ADDRESS];
        return MB_ENOERR;
    }
    // Saved first because the handler writes its reply over the request, while an exception reply
    // still needs the requested code.
    const uint8_t function = pdu[0];
    const MbException e = m_stack.pduHandler(pdu, &length);
    // The handler has already run, so a broadcast write takes effect; only the reply is withheld,
    // whatever the handler returned.
    if (address == 0) {
        ++m_stack.rtuCounts[MB_RTU_BROADCAST];
        return MB_ENOERR;
    }
    if (e != MB_EX_NONE) {
        // An exception reply is two bytes: the function code with its error bit set, then the
        // exception code. A refused function 3 with exception 2 goes out as 0x83 0x02.
        pdu[0] = static_cast<uint8_t>(function | MB_FUNC_ERROR);
        pdu[1] = e;
        length = 2;
    }
    const bool sent = m_stack.callbacks.frameSend(m_stack.slaveAddress, pdu, length) == MB_ENOERR;
    ++m_stack.rtuCounts[sent ? MB_RTU_ANSWERED : MB_RTU_SEND_FAILED];
    return MB_ENOERR;
}

// An index outside the counters reads as 0 instead of reaching past the array.
uint32_t xMBRTUCount(MbRtuCount which) { return which >= 0 && which < kMbRtuCounts ? m_stack.rtuCounts[which].load() : 0; }
void vMBRTUResetCounts()
{
    // The counters are cleared one at a time, so a concurrent reader may see some old and some new
    // values.
    for (std::atomic<uint32_t>& c : m_stack.rtuCounts) c = 0;
}

MbErrorCode eMBStackEnable()
{
    if (m_stack.state != MB_STATE_DISABLED) return MB_EILLSTATE;
    // The start callback runs before the state changes, and a second enable is refused, so it runs
    // once per change from disabled to enabled.
    if (m_stack.callbacks.frameStart != nullptr) m_stack.callbacks.frameStart();
    m_stack.state = MB_STATE_ENABLED;
    return MB_ENOERR;
}

MbErrorCode eMBStackDisable()
{
    // Disabling twice succeeds without running the stop callback again.
    if (m_stack.state == MB_STATE_DISABLED) return MB_ENOERR;
    if (m_stack.state != MB_STATE_ENABLED) return MB_EILLSTATE;
    if (m_stack.callbacks.frameStop != nullptr) m_stack.callbacks.frameStop();
    m_stack.state = MB_STATE_DISABLED;
    return MB_ENOERR;
}

MbErrorCode eMBStackClose()
{
    // An enabled stack must be disabled first, so frame processing is stopped before the port is
    // closed. The state stays disabled afterwards.
    if (m_stack.state != MB_STATE_DISABLED) return MB_EILLSTATE;
    if (m_stack.callbacks.close != nullptr) m_stack.callbacks.close();
    return MB_ENOERR;
}

MbStackState eMBGetStackState() { return m_stack.state; }
MbMode eMBGetMode() { return m_stack.mode; }
uint8_t eMBGetSlaveAddress() { return m_stack.slaveAddress; }

// ---- Function codes ----------------------------------------------------------

MbErrorCode eMBSetFunctionHandler(uint8_t functionCode, MbFunctionHandler handler)
{
    if (functionCode < 1 || functionCode > 127) return MB_EINVAL;
    if (handler == nullptr) {
        // Removing a code that is not registered also succeeds.
        for (FunctionSlot& slot : m_stack.functions) {
            if (slot.functionCode == functionCode) {
                slot = FunctionSlot{0, nullptr};
                break;
            }
        }
        return MB_ENOERR;
    }
    for (FunctionSlot& slot : m_stack.functions) {
        // Takes the first slot that is empty or already holds this handler. Registering a known
        // handler under another code therefore rewrites its slot, unless an empty one comes
        // earlier.
        if (slot.handler == nullptr || slot.handler == handler) {
            slot = FunctionSlot{functionCode, handler};
            return MB_ENOERR;
        }
    }
    return MB_ENORES;
}

MbFunctionHandler eMBGetFunctionHandler(uint8_t functionCode)
{
    for (const FunctionSlot& slot : m_stack.functions) {
        if (slot.functionCode == 0) break;
        if (slot.functionCode == functionCode) return slot.handler;
    }
    return nullptr;
}

MbErrorCode eMBSetSlaveIdentity(uint8_t id, int running, const uint8_t* extra, uint16_t extraLength)
{
    // Checked before anything is written, so a refused call leaves the old identity in place. A
    // null extra is accepted when its length is 0.
    if (extraLength > kMbMaxSlaveIdExtra || (extraLength != 0 && extra == nullptr)) return MB_ENORES;
    m_stack.identity[0] = id;
    m_stack.identity[1] = running != 0 ? 0xFF : 0x00;
    if (extraLength != 0) std::memcpy(m_stack.identity + 2, extra, extraLength);
    // Counts the id and running bytes too: 3 extra bytes give a length of 5.
    m_stack.identityLength = static_cast<uint16_t>(extraLength + 2);
    return MB_ENOERR;
}

int xMBIsAcceptedFunctionCode(uint8_t fc)
{
    // Code 128 is accepted here but cannot be registered, as the table takes 1..127, so a frame
    // with it ends as checked without a reply.
    return (fc >= 1 && fc <= 8) || fc == 11 || fc == 12 || fc == 15 || fc == 16 || fc == 17 || fc == 23 ||
                   fc == 128
               ? 1
               : 0;
}

MbException eMBErrorToException(uint32_t errorCode)
{
    switch (errorCode) {
    case MB_ENOERR:
        return MB_EX_NONE;
    case MB_ENOREG:
        return MB_EX_ILLEGAL_DATA_ADDRESS;
    case MB_ETIMEDOUT:
        return MB_EX_SLAVE_BUSY;
    // 8, 9 and 12 lie outside MbErrorCode, which ends at 7; the plain integer parameter lets them
    // in.
    case 8:
        return MB_EX_GATEWAY_TARGET_FAILED;
    case 9:
    case 12:
        return MB_EX_ILLEGAL_DATA_VALUE;
    default:
        return MB_EX_SLAVE_DEVICE_FAILURE;
    }
}

// Frame layout from here on: 0 unit id, 1 function code, 2-3 address, 4-5 quantity, 6 byte count.

MbException eMBFuncReportSlaveId(uint8_t* frame, uint16_t* length)
{
    std::memcpy(frame + 2, m_stack.identity, m_stack.identityLength);
    *length = static_cast<uint16_t>(m_stack.identityLength + 1);
    return MB_EX_NONE;
}

MbException eMBFuncCheckReadInputRegisters(uint8_t* frame, uint16_t* length)
{
    // Unit id, function code, address and quantity make exactly 6 bytes.
    if (*length != 6) return MB_EX_ILLEGAL_DATA_VALUE;
    const uint16_t quantity = GetU16BE(frame + 4);
    if (quantity < 1 || quantity > 124) return MB_EX_ILLEGAL_DATA_VALUE;
    frame[0] = MB_FUNC_READ_INPUT_REGISTER;
    // The reply header overwrites the request from its first byte, so the quantity is read
    // beforehand. For 10 registers the byte count is 20 and the length becomes 22. The limit of
    // 124 keeps the count within one byte.
    frame[1] = static_cast<uint8_t>(2 * quantity);
    *length = static_cast<uint16_t>(2 + 2 * quantity);
    return MB_EX_NONE;
}

MbException eMBFuncCheckReadHoldingRegisters(uint8_t* frame, uint16_t* length)
{
    if (*length != 6) return MB_EX_ILLEGAL_DATA_VALUE;
    const uint16_t quantity = GetU16BE(frame + 4);
    if (quantity < 1 || quantity > kMbMaxReadRegisters) return MB_EX_ILLEGAL_DATA_VALUE;
    frame[0] = MB_FUNC_READ_HOLDING_REGISTER;
    frame[1] = static_cast<uint8_t>(2 * quantity);
    *length = static_cast<uint16_t>(2 + 2 * quantity);
    return MB_EX_NONE;
}

MbException eMBFuncCheckWriteMultipleRegisters(uint8_t* frame, uint16_t* length)
{
    if (*length < 7) return MB_EX_ILLEGAL_DATA_VALUE;
    const uint16_t quantity = GetU16BE(frame + 4);
    if (quantity < 1 || quantity > 120) return MB_EX_ILLEGAL_DATA_VALUE;
    // The byte count must match the quantity: 3 registers need a count of 6. With at most 120
    // registers the product is 240, so the cast loses nothing.
    if (frame[6] != static_cast<uint8_t>(2 * quantity)) return MB_EX_ILLEGAL_DATA_VALUE;
    return MB_EX_NONE;
}

MbException eMBFuncCheckWriteRegister(uint8_t*, uint16_t* length)
{
    return *length == 6 ? MB_EX_NONE : MB_EX_ILLEGAL_DATA_VALUE;
}

// ---- Dispatch ----------------------------------------------------------------

MbDispatchResult eMBTCPDispatchFrame(int32_t socket, const uint8_t* frame, size_t length)
{
    // The port hands over whole frames only: header and at least a function code.
    if (length < kMbapHeaderSize + 1 || length > kMbMaxAdu) return MbDispatchResult::NOT_ACCEPTED;
    const MbapHeader header = MbParseHeader(frame);
    // Tested before the function code, so a frame wrong in both respects is reported as a bad
    // protocol.
    if (header.protocolId != 0) return MbDispatchResult::BAD_PROTOCOL;
    const uint8_t fc = frame[MB_ADU_FUNCTION];
    if (xMBIsAcceptedFunctionCode(fc) == 0) return MbDispatchResult::NOT_ACCEPTED;

    if (!IsRequestFunction(fc)) {
        // The checks write their answer into the frame; the frame stays the port's.
        MbFunctionHandler handler = eMBGetFunctionHandler(fc);
        if (handler != nullptr) {
            // The received frame is const and the handlers write into theirs, so they work on a
            // copy. The copy starts at the unit id, which is where their offsets and length count
            // from: a 12-byte read request arrives as 6 bytes. It is full-sized because a reply
            // can be longer than its request.
            uint8_t scratch[kMbMaxAdu]{};
            std::memcpy(scratch, frame + MB_ADU_UNIT_ID, length - MB_ADU_UNIT_ID);
            uint16_t pduLength = static_cast<uint16_t>(length - MB_ADU_UNIT_ID);
            (void)handler(scratch, &pduLength);
        }
        return MbDispatchResult::CHECKED_NO_REPLY;
    }

    const MbRequestKind kind = fc == MB_FUNC_READ_HOLDING_REGISTER ? MB_READ : MB_WRITE;
    // Loaded once, so the null test and the later call use the same sink even if another is
    // installed meanwhile.
    const MbRequestSink* sink = m_stack.sink.load(std::memory_order_acquire);
    auto* request = static_cast<ModbusRequest*>(PoolMgrReserveMbRequestItem());
    // Without a sink the reserved buffer goes straight back to the pool, and the frame still
    // counts as handed on.
    if (sink == nullptr) {
        PoolMgrFreeMbRequestItem(&request);
        return MbDispatchResult::HANDED_ON;
    }
    if (request == nullptr) {
        // The frame is consumed all the same, so the connection stays in step.
        sink->request(socket, header.unitId, nullptr, kind);
        return MbDispatchResult::HANDED_ON;
    }
    // Only the received bytes: the reserved buffer is zero behind them.
    std::memcpy(request->frame, frame, length);
    // Whatever the check finds, the buffer now passes to the sink, so it must not be used or freed
    // here after either call.
    const MbException shape = MbCheckRequest(frame, length);
    if (shape != MB_EX_NONE)
        sink->invalid(socket, header.unitId, request, shape);
    else
        sink->request(socket, header.unitId, request, kind);
    return MbDispatchResult::HANDED_ON;
}
