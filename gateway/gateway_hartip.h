// The gateway's side of HART-IP requests addressed to it (slave id 254): the
// stale check of its reads and the write handlers, which run on "HartIpRx"
// while the request is classified, and the fillers that compute its answers
// when "HartIpTx" builds the reply. Each is a function of the request bytes;
// outcomes are QueueStatus values, which the HART-IP reply handlers turn into
// response codes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/queue.h"

// One parsed request to the gateway.
struct GatewayRequest {
    uint16_t command;
    uint8_t dataCount;
    const uint8_t* data;  // dataCount bytes as received
    // For commands 75 and 84: the record the sub-device index resolves to
    // (0 the gateway itself), -1 otherwise.
    int subDeviceFileIdx;
};

// Largest answer a filler writes (command 93's trend record).
inline constexpr size_t kGatewayAnswerCapacity = 255;

struct GatewayAnswer {
    uint8_t data[kGatewayAnswerCapacity];
    size_t length;
};

// ---- "HartIpRx": classification --------------------------------------------

// Reads to the gateway: *stale 0 answers at once (QUEUE_STATUS_DATA_FRESH
// unless *custom says a check set its own status); 1 routes the request
// through the gateway command table under a delayed response. *result -1
// stops the request with *status. Returns 1, or 0 for a null pointer.
int GatewayStaleCheck(const GatewayRequest& request, int* stale, int* custom, QueueStatus* status, int* result);
int CheckGatewayCmd146Request(const GatewayRequest& request, int* custom, QueueStatus* status);
int CheckGatewayCmd147Request(const GatewayRequest& request, int* custom, QueueStatus* status);
int CheckGatewayCmd93Request(const GatewayRequest& request, int* stale, QueueStatus* status);
int CheckGatewayCmd833Request(const GatewayRequest& request, int* custom, QueueStatus* status);
int CheckGatewayCmd89Request(const GatewayRequest& request, int* custom, QueueStatus* status);

// Writes to the gateway. Commands 17, 18, 19, 22, 38, 148, 773, 818 and 836
// are checked and applied here (*routed 0, status 35 when accepted); any
// other write gets *routed 1 and goes to the WirelessHART high-priority
// queue and the gateway command table. session is the HART-IP side's own,
// passed to its delayed-response services. Returns the handler's result.
int HandleGatewayWriteRequest(const GatewayRequest& request, const void* session, int* custom, QueueStatus* status,
                              int* routed);
int HandleGatewayCmd17Write(const GatewayRequest& request, QueueStatus* status);
int HandleGatewayCmd18Write(const GatewayRequest& request, QueueStatus* status);
int HandleGatewayCmd19Write(const GatewayRequest& request, QueueStatus* status);
int HandleGatewayCmd22Write(const GatewayRequest& request, QueueStatus* status);
int HandleGatewayCmd38Write(const GatewayRequest& request, QueueStatus* status);
int HandleGatewayCmd148Write(const GatewayRequest& request, QueueStatus* status);
int HandleGatewayCmd818Write(const GatewayRequest& request, QueueStatus* status);
int HandleGatewayCmd836Write(const GatewayRequest& request, QueueStatus* status);
int HandleGatewayCmd773Write(const GatewayRequest& request, const void* session, int* custom, QueueStatus* status);

// The configuring writes of the HART-IP path: as the table's handlers, but
// the message and long tag count a change only when they differ from the
// configured text, and command 18 always counts.
void GatewayUpdateMessage(const uint8_t* data);            // 24 packed bytes
void GatewayUpdateLongTag(const uint8_t* data);            // 32 bytes
void GatewayUpdateTagDescriptorDate(const uint8_t* data);  // 21 bytes

// ---- "HartIpTx": the answer -------------------------------------------------

// 1 for the commands the fillers answer (12, 13, 20, 38, 89, 93, 146, 147,
// 148, 817, 818, 833, 836, and 84 or 75 of the gateway's own record).
int IsGatewayAnsweredCommand(const GatewayRequest& request);
// Fills the answer (command 38: the two counter bytes) and performs the
// command's action. 1, or 0 with *status QUEUE_STATUS_SUBDEVICE_INDEX_INVALID
// (answered with response code 2) when the filler failed.
int FillGatewayCommandResponse(const GatewayRequest& request, GatewayAnswer* answer, QueueStatus* status);
