// HART answers from field devices: the Rx command table with the response
// parsers that draw identity, tags, counts, burst settings and process values
// out of a stored answer and move the handshake on, the answer handed to
// requesters, and the routing of finished requests to their requesters.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/pool.h"
#include "core/queue.h"
#include "devicedb/devicedb.h"
#include "hartcmd/hart_cmd_index.h"

inline constexpr size_t kHartMessageDataSize = sizeof(HartMessage::uHartResponseData);
static_assert(kHartMessageDataSize == 751);

// The answer handed to a requester in a WiHartResponse pool buffer.
struct __attribute__((packed)) WiHartClientResponse {
    uint32_t IsNetworkDevice;      // 0 the gateway answered, 1 a field device or sub-device
    uint8_t DeviceStatus;          // of the answering device (the adapter for a sub-device)
    uint8_t ResponseCode;
    uint8_t DeviceAddress[5];      // wire order
    uint32_t IsSubDevice;          // 1 when a sub-device answered through command 77
    uint8_t SubDeviceStatus;
    uint8_t SubDeviceResponseCode;
    uint8_t SubDeviceAddress[5];   // wire order
    uint8_t DataLength;
    uint8_t Data[751];             // outside the Tx table: the byte count first, then the data
};
static_assert(sizeof(WiHartClientResponse) == 774, "requesters and pool buffers rely on the packed size");
static_assert(sizeof(WiHartClientResponse) == kWiHartResponseItemBytes);

// Fills DataLength and Data from an answer's data: a command of the Tx table
// as it is, any other command with the byte count in Data byte 0.
void SetWiHartClientResponseData(WiHartClientResponse* response, uint16_t command, const uint8_t* data,
                                 size_t length);

// ---- The Rx command table ----------------------------------------------------

// (answer, device's FileIdx, has-data flag) -> 0. The flag is 1 when the answer
// carries data for the command that was asked.
using HartRxParser = int (*)(const HartMessage* pHartMessage, int nFileIdx, int hasData);

inline constexpr int32_t kHartRxNoSlot = -2;  // command 78 has no slot of its own

struct HartRxCmdEntry {
    uint16_t nCommand;
    HartRxParser pfnParseResponseData;
    int32_t nResponseDataIdx;
    uint16_t nCommandCopy;
};

inline constexpr int32_t kHartRxCmdTableSize = 81;

const HartRxCmdEntry* GetHartRxCmdTableElement(uint16_t command);  // bisection; nullptr when not listed
const HartRxCmdEntry* GetHartRxCmdTableElementByIndex(int32_t row);  // rows 0..80, else nullptr
// Runs the command's parser; -1 when the table has no row for it.
int ParseHartRxResponse(const HartMessage& message, int fileIdx, int hasData);

// ---- Parsers -----------------------------------------------------------------
// Each reads only the data bytes the answer holds; an answer too short for a
// parser's data effects counts as one without data.

int ParseNoActionResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseUnlistedResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0000ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0001ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0003ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0007ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0009ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0011ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0012ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0013ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0017ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0018ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0019ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0020ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0022ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0033ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0035ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0048ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0074ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0075ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0093ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0101ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0103ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0105ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0108ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0109ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0513ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0773ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0778ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0795ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0797ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0805ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0809ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0811ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0818ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0821ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0962ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd1152ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);

// ---- Device variables and long tags ------------------------------------------

inline constexpr int kNumDeviceVariableEntries = 9;
inline constexpr uint8_t kUnitsAbsent = 250;

enum DeviceVariableEntry : int {
    DEV_VAR_BATTERY_LIFE = 0,   // code 243
    DEV_VAR_PERCENT_RANGE = 1,  // 244
    DEV_VAR_LOOP_CURRENT = 2,   // 245
    DEV_VAR_PV = 3,             // 246
    DEV_VAR_SV = 4,             // 247
    DEV_VAR_TV = 5,             // 248
    DEV_VAR_QV = 6,             // 249
    DEV_VAR_UNUSED = 7,         // 250
    DEV_VAR_UNKNOWN = 8,        // any other code
};

struct DeviceVariableSlot {
    uint8_t code;
    uint8_t units;
    uint8_t value[4];  // IEEE 754, wire order
};

const char* GetDeviceVariableName(int entry);  // "Battery Life" ... "Error - Unknown"
int DeviceVariableCodeToIndex(uint8_t code);   // 0..7 for codes 243..250, else 8
// Command 9: 0 below 13 bytes, else (count - 13) / 8 + 1; command 33: count / 6; other: 0.
int GetDeviceVariableSlotCount(uint16_t command, uint8_t byteCount);
DeviceVariableSlot ExtractCmd9Slot(const uint8_t* data, int slot);
DeviceVariableSlot ExtractCmd33Slot(const uint8_t* data, int slot);
// At most 8 slots of command 9 or 4 of command 33 into slots; answers the count.
int ExtractDeviceVariableSlots(uint16_t command, const HartMessage& message, DeviceVariableSlot* slots,
                               int capacity);
// The process values of a command 9 or 33 answer into the stored command 3,
// 1 and 778 answers, battery life and the variable times.
void UpdateDeviceVariablesFromSlots(int fileIdx, uint16_t command, const HartMessage& message);
// Whole days of a battery life in days: NaN and negatives give 0, at most 65535.
uint16_t BatteryLifeDays(float days);

// Long tag of a command 12/17 (HART 5 packed ASCII), 20/22 or 84 answer into
// the definition, the stored command 21 request and the command 84 answer.
void StoreDeviceLongTag(const HartMessage& message, int fileIdx);

// ---- Seams filled by the layers above ----------------------------------------

struct HartRxLinks {
    // The Modbus automatic mapping order table: the device's new long tag; 0 stored.
    int (*updateLongTagInMappingOrderTable)(int fileIdx, const char* longTag);
    // Asks for the automatic Modbus mapping to be rebuilt.
    void (*notifyAutoModbusMappingChange)(const char* caller);
};
void SetHartRxLinks(const HartRxLinks* links);  // nullptr detaches

// ---- Completion routing ------------------------------------------------------

// The requesters that get finished requests back in a queue of their own.
enum CompletionQueueKind : int {
    COMPLETION_QUEUE_MODBUS_TX = 0,  // QUEUE_CLIENT_MODBUS
    COMPLETION_QUEUE_HARTIP_TX = 1,  // HART-IP sessions
};
inline constexpr int kNumCompletionQueues = 2;

// A consumer's own post: 1 taken, 0 refused; on refusal it releases what it
// owns of the item (the Modbus Tx queue frees its ModbusRequest).
using CompletionPostFunc = int (*)(const QueueItem* item);

// The owner registers the address of its queue pointer when the queue exists
// and nullptr before destroying it. 0, or -1 for an unknown kind.
int RegisterCompletionQueue(CompletionQueueKind kind, Queue** queue);
// Or its post function, which is used instead of a registered queue.
int RegisterCompletionPost(CompletionQueueKind kind, CompletionPostFunc post);

// Delivers a copy of the item by its requester: Modbus to the Modbus Tx
// queue, HART-IP sessions to the HART-IP Tx queue. Any other requester reads
// the database. When the item is not delivered its WiHartResponse buffer goes
// back to the pool; when a plain queue refuses it, so does the requester's
// buffer, which nothing else would release. 1 delivered, 0 not.
int RouteCompletedRequest(QueueItem* item);

// What the Tx stack knows of a finished request.
struct CompletedRequest {
    uint32_t clientId;
    int32_t clientSocket;
    uint32_t slaveAddress;
    void* clientItem;   // the requester's own buffer
    void* wiHartData;   // the WiHartResponse buffer with the answer, or none
    int32_t hartCmd;
    uint8_t uniqueId[5];
    uint32_t rawForward;
};
// The queue item of a finished request, with status and without MAC.
QueueItem MakeCompletedRequestItem(const CompletedRequest& request, QueueStatus status);
// MakeCompletedRequestItem, then RouteCompletedRequest.
int CompleteRequest(const CompletedRequest& request, QueueStatus status);
