// Replies that carry a token-passing PDU: the handlers of every QueueStatus
// but the session ones, and the reply PDU builder, which mirrors the
// request's nesting level by level.
//
// A reply PDU, after the 8-byte header, per level: [embedded levels: I/O card,
// channel], delimiter (the request's, frame type 6, no expansion bytes), the
// request's address bytes, command byte, byte count, response code, device
// status, [extended command for command byte 31], the data or the next level,
// and at the outer level a check byte (XOR of every byte before it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/queue.h"
#include "gateway/gateway_services.h"
#include "hartcmd/hart_rx_cmd.h"
#include "hartip/hartip.h"
#include "hartip/hartip_message.h"
#include "hartip/hartip_session.h"
#include "hartip/hartip_tx.h"

// The handler of the PDU statuses (HartIpHooks::pduReplyHandler).
int HandleHartIpPduReply(HartIpReply* reply, const HartIpSession* session, QueueItem* item);

// Writes the reply PDU to the request of msg after the header of reply; each
// level of the answer goes to the request level whose target has the
// answer's address for it. The PDU's length (added to nothing), 0 when the
// request does not parse. An outer byte count above 255 gives the outer level
// alone with response code 23.
size_t BuildPduResponse(HartIpReply* reply, const HartIpMsg* msg, const WiHartClientResponse* answer, uint8_t outerCode);
// A reply with a response code and no data at the HartIpMsg's nRcLevel: the
// code is the byte itself when raw is 1, else the ResponseCodeTable value of
// that row. 1 when a PDU was built (and added to MessageLength).
int PlaceResponseCode(int raw, int code, HartIpReply* reply, const QueueItem* item);
// An answer with data, the row's code at the outer level. 1 when built.
int AddPduDataResponse(WiHartClientResponse* answer, HartIpReply* reply, const QueueItem* item, int row);
// Command 84 to the gateway: the answer echoes the request's sub-device index
// with I/O card and channel 0.
void FixGatewayCmd84Response(WiHartClientResponse* answer, const QueueItem* item);
// Appends data: a command without a response slot has length-prefixed data
// (data[0] bytes from data[1]); others length bytes. Bytes written, or -1
// when capacity would be passed (nothing written then).
int AppendPduResponseData(uint8_t* out, size_t capacity, const uint8_t* data, size_t length, uint16_t command);

// The hooks of the whole PDU path for SetHartIpHooks.
HartIpHooks MakeHartIpPduHooks(int (*isGatewayUp)(), HartIpPeriodicRegistrar registrar);
// The delayed-response services the gateway's own commands use (command 773).
void FillHartIpDelayedResponseServices(GatewayServices* services);
