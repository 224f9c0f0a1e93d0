// HART requests to field devices: the Tx command table, the request frame
// handed to the network manager and the request builders that fill it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/pool.h"
#include "core/queue.h"
#include "hartcmd/hart_cmd_index.h"

// Frame handed to the network manager: 0, 0, command (16 bits, big-endian),
// byte count, request data. The largest is a command 77 wrapper around a
// 255-byte embedded request: 5 + 11 + 255 bytes.
inline constexpr size_t kHartTxFrameSize = 271;
inline constexpr size_t kHartTxFrameHeaderSize = 5;
inline constexpr size_t kHartTxCountPosition = 4;
using HartTxFrameBuffer = std::array<uint8_t, kHartTxFrameSize>;

// Request data area of a WiHartRequest buffer, in the layout of the
// command's request slot (raw requests: byte count in byte 0, data from 1).
inline constexpr size_t kHartTxRequestDataSize = kWiHartRequestItemBytes;

// A builder or append operation that ran out of frame or request data
// returns this position; every later operation passes it on unchanged.
inline constexpr size_t kHartFramePositionInvalid = SIZE_MAX;

// Results of fnHartTxMessageWireless besides the manager call's own.
enum HartTxResult : int {
    HART_TX_SENT = 0,
    HART_TX_FAILED = -1,   // no frame buffer, or the manager refused or failed the call
    HART_TX_REFUSED = -3,  // the request cannot make a well-formed frame; nothing was sent
};

enum HartTxDestination : uint32_t {
    HART_DEST_DEVICE = 0,        // the request's MAC
    HART_DEST_ACCESS_POINT = 1,  // the access point's MAC
    HART_DEST_DEVICE_ALT = 2,    // the request's MAC as well
};

// Writes the command's byte count at position and its request data after it;
// returns the position after the last byte written.
using HartRequestBuilder = size_t (*)(HartTxFrameBuffer& frame, size_t position,
                                      std::span<const uint8_t> request, uint16_t command);

struct HartTxCmdEntry {
    uint16_t nCommand;
    HartRequestBuilder pfnBuildRequestData;
    uint32_t nFrameSize;  // 5 plus the request data bytes of the command
    uint32_t eDestination;  // HartTxDestination
    uint32_t nRequestDataIdx;
    uint32_t nResponseDataIdx;
    uint16_t nCommandCopy;  // equals nCommand; the start-up check compares the two
};

// ---- Table lookups ----------------------------------------------------------

const HartTxCmdEntry* GetHartTxCmdTableElement(uint16_t command);  // bisection; nullptr when not listed
const HartTxCmdEntry* GetHartTxCmdTableElementByIndex(int32_t row);  // row 0 to 85, else nullptr
int32_t GetHartTxCmdTableSize();                                     // 86
const HartTxCmdEntry* FindHartTxCmdByDataIndex(int32_t idx);  // row with idx as request or response slot
int32_t fnGetHartCmdIdxByHartCmdResponse(uint16_t command);  // response slot, or HART_CMD_IDX_NONE (-2)
int32_t GetHartCmdRequestDataIndex(uint16_t command);        // request slot, or HART_CMD_IDX_NONE (-2)
uint32_t GetHartCmdRequestDataSize(uint16_t command);        // nFrameSize - 5, or 0 when not listed

// Rows strictly ascending by command and every command copy equal to its
// command: 0, else -1.
int CheckHartTxCmdRows(std::span<const HartTxCmdEntry> rows);
// Start-up check of the table that the lookups bisect: when the rows fail
// CheckHartTxCmdRows the process sleeps 3000 ms and exits with status -1.
void CheckHartTxCmdTable();
void CheckHartTxCmdTable(std::span<const HartTxCmdEntry> rows);

// ---- Frame writing ----------------------------------------------------------

size_t WriteHartFrameHeader(HartTxFrameBuffer& frame, size_t position, uint16_t command);  // position + 4
size_t GetHartFrameLength(const HartTxFrameBuffer& frame, size_t position);  // the position as the length
size_t AppendFrameByte(HartTxFrameBuffer& frame, size_t position, uint8_t byte);
size_t AppendFrameBytes(HartTxFrameBuffer& frame, const uint8_t* bytes, size_t position, size_t n);
size_t AppendBytesReversed(HartTxFrameBuffer& frame, const uint8_t* bytes, size_t position, size_t n);
// Byte count from request byte 0 and that many bytes from request byte 1.
size_t AppendRawRequestData(HartTxFrameBuffer& frame, size_t position, std::span<const uint8_t> request);
// Embedded byte count from request byte 10 and that many bytes from request byte 11.
size_t AppendRawEmbeddedData(HartTxFrameBuffer& frame, size_t position, std::span<const uint8_t> request);
// Command 77 frame of a raw request: outer count, then the wrapper bytes as given.
size_t BuildRawCmd77RequestData(HartTxFrameBuffer& frame, size_t position, std::span<const uint8_t> request);
constexpr uint64_t MaskUniqueId40(uint64_t id) { return id & 0xFFFFFFFFFFull; }

// ---- Request builders -------------------------------------------------------

// Count = the row's request data size, then that many request bytes in order.
size_t BuildFixedRequestData(HartTxFrameBuffer& frame, size_t position, std::span<const uint8_t> request,
                             uint16_t command);
// Count = request byte 8 (1 to 8), then that many device-variable codes.
size_t BuildCmd0009RequestData(HartTxFrameBuffer& frame, size_t position, std::span<const uint8_t> request,
                               uint16_t command);
// Count = request byte 4 (1 to 4), then that many device-variable codes.
size_t BuildCmd0033RequestData(HartTxFrameBuffer& frame, size_t position, std::span<const uint8_t> request,
                               uint16_t command);
// Count 0 when request byte 25 is 0, else count 25 and request bytes 0 to 24.
size_t BuildCmd0048RequestData(HartTxFrameBuffer& frame, size_t position, std::span<const uint8_t> request,
                               uint16_t command);
// The sub-device wrapper: card, channel, preambles, delimiter, address, then
// the embedded command built by its own row (command 31 for numbers above 255).
size_t BuildCmd0077RequestData(HartTxFrameBuffer& frame, size_t position, std::span<const uint8_t> request,
                               uint16_t command);

// Builds the whole frame of one request into frame (zeroed first). A command
// outside the table, or rawForward 1, is sent as given. 0 with the length in
// *frameLength, or HART_TX_REFUSED (frame zeroed) when the byte count would
// not fit or differs from the frame built.
int BuildHartTxFrame(uint16_t command, uint32_t rawForward, std::span<const uint8_t> request,
                     HartTxFrameBuffer& frame, uint16_t* frameLength);

// 1 when a built frame carries a join key (command 768, also wrapped in
// command 77), whose bytes must never reach a log line.
bool HartTxFrameCarriesJoinKey(const uint8_t* frame, size_t length);

// ---- Sending ----------------------------------------------------------------

// What the frame sender needs from the WirelessHART link, installed by the
// link at its start.
struct HartTxManagerLink {
    // SendHARTRequest: 0 sent (callback id out), -1 failed.
    int (*sendHartRequest)(int priority, const char* mac, const uint8_t* frame, uint16_t frameLength,
                           uint32_t* callbackId, uint32_t sendFlag, int clientId);
    const char* (*getApMoteMac)();                 // the access point's MAC text, "" before it is known
    void (*raiseDnmWatchdogFlag)(const char* caller);
};
void SetHartTxManagerLink(const HartTxManagerLink* link);  // nullptr detaches

// The single frame buffer; exists while the WirelessHART link runs.
void AllocHartTxFrameBuffer();
void FreeHartTxFrameBuffer();

// One request as the WiHart Tx thread hands it over.
struct HartTxRequest {
    int32_t hartCmd;  // 0 to 65535; anything else is not a HART command
    const char* macAddress;
    std::span<const uint8_t> requestData;  // empty when the request has none
    uint32_t rawForward;
    uint32_t reliable;
};

// Builds the request's frame and sends it. HART_TX_SENT, HART_TX_FAILED,
// HART_TX_REFUSED, or for a request without a table row the manager call's
// result unchanged. The priority (1 to 3) is passed on.
int SendHartTxRequest(int priority, uint32_t* callbackId, const HartTxRequest& request);

// The WiHart Tx thread's entry: the item's command, MAC, request data
// (wiHartData, a WiHartRequest buffer, or none), raw-forward word and
// reliable flag through SendHartTxRequest.
int fnHartTxMessageWireless(int priority, uint32_t* callbackId, const QueueItem* item);
