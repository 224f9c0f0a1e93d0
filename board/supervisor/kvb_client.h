// The board supervisor client shared by hartgwd and kvbctl: one
// request/reply exchange and the status-event subscription over generic
// netlink (libnl-3, libnl-genl-3). The supervisor is a kernel service; where
// its family is not registered (a development machine, the test sandbox) and
// the stand-in supervisor (tools/kvbsim) listens in "/tmp/kvbsim", the same
// records go to the stand-in over Unix sockets instead.
#pragma once

#include <cstddef>
#include <cstdint>

#include "board/supervisor/kvb_codec.h"

struct nl_sock;

inline constexpr const char* kKvbStandInDir = "/tmp/kvbsim";
inline constexpr const char* kKvbStandInRequestSocket = "/tmp/kvbsim/request.sock";
inline constexpr const char* kKvbStandInEventSocket = "/tmp/kvbsim/events.sock";
inline constexpr uint16_t kKvbStandInFamilyId = 0x20;
inline constexpr int kKvbEventBufferSize = 163840;

// One exchange: command with length bytes of data; on a valid reply the
// status and, with status 0, the data (at most 264 bytes) and its length.
// A KvbResult or a negative libnl error; replyLength and status are 0 unless
// a valid reply came. Texts go to syslog at debug priority.
int sarvi_genl_function(uint16_t command, uint16_t length, const uint8_t* data, uint16_t* replyLength,
                        uint8_t (&reply)[kKvbMaxReplyData], uint16_t* status);

// An event subscription: the libnl socket, or the stand-in's connection.
struct KvbEventSocket {
    nl_sock* netlink = nullptr;
    int standInFd = -1;
};

// Joins each named group (the list ends with nullptr) of "QDN_GENL_MC" on a
// non-blocking socket with 163840-byte buffers; fd is for polling. 0, 1280,
// 1281 or 1282; a group that cannot be joined is logged and skipped.
int sarvi_genl_register_interrupt_events(KvbEventSocket* sock, int* fd, const char* const* groups);
// Receives one message: its byte count with event filled, or 0 or negative
// when nothing (or nothing whole from the kernel) was received.
int sarvi_genl_read_interrupt_event(KvbEventSocket* sock, KvbEvent* event);
// Leaves each named group; 0. Nothing for a null list.
int sarvi_genl_deregister_interrupt_events(KvbEventSocket* sock, const char* const* groups);
// Closes the descriptor and frees the socket.
void CloseKvbEventSocket(KvbEventSocket* sock);

// One exchange that expects a 4-byte reply: the reply value, or -1 after
// printing why on standard output with caller as the "%s" ("%s(): failed
// return code: %x\n", "...failed function code: %x\n", "...incorrect
// response length outlen=%x\n").
int KvbExchangeU32(const char* caller, uint16_t command, uint16_t length, const uint8_t* data);
// The supervisor's status block (command 3): 0, or -1 with out cleared.
int KvbGetStatus(KvbStatusBlock* out);
