// The gateway's own HART command table: the commands the gateway (slave id
// 254, device record 0) executes itself instead of sending them over the
// radio, with the handlers that apply the configuring ones to its stored
// answers, its configuration file and its command data file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr uint8_t kGatewaySlaveId = 254;

// A handler takes the request data (at least GatewayCommandRequestSize bytes)
// and the bump flag: 1 counts the change, 0 is start-up's replay of the
// configuration. Handlers report no failure: always 0.
using GatewayCommandHandler = int (*)(const uint8_t* data, int bump);

struct GatewayCommandEntry {
    uint32_t nCommand;  // compared as 16 bits
    uint32_t nReserved;
    GatewayCommandHandler pfnHandler;
    uint32_t bConfiguring;  // 1 runs the handler; 0 succeeds without running it
    uint32_t nCommandCopy;  // equals nCommand
};

inline constexpr size_t kGatewayCommandTableSize = 20;

int GatewayCmdNoAction(const uint8_t* data, int bump);
int GatewayWriteMessage(const uint8_t* data, int bump);              // 17: 24 packed bytes
int GatewayWriteTagDescriptorDate(const uint8_t* data, int bump);    // 18: 21 bytes
int GatewayWriteFinalAssemblyNumber(const uint8_t* data, int bump);  // 19: 3 bytes, never counted
int GatewayWriteLongTag(const uint8_t* data, int bump);              // 22: 32 Latin-1 bytes
int GatewayWriteIoSystemMasterMode(const uint8_t* data, int bump);   // 87: 1 byte
int GatewayReadChannelBlacklist(const uint8_t* data, int bump);      // 817: its row never runs it
int GatewayWriteChannelBlacklist(const uint8_t* data, int bump);     // 818: 3 bytes

inline constexpr std::array<GatewayCommandEntry, kGatewayCommandTableSize> GatewayCommandTable{{
    {.nCommand = 0, .nReserved = 0, .pfnHandler = GatewayCmdNoAction, .bConfiguring = 0, .nCommandCopy = 0},
    {.nCommand = 12, .nReserved = 0, .pfnHandler = GatewayCmdNoAction, .bConfiguring = 0, .nCommandCopy = 12},
    {.nCommand = 13, .nReserved = 0, .pfnHandler = GatewayCmdNoAction, .bConfiguring = 0, .nCommandCopy = 13},
    {.nCommand = 16, .nReserved = 0, .pfnHandler = GatewayCmdNoAction, .bConfiguring = 0, .nCommandCopy = 16},
    {.nCommand = 17, .nReserved = 0, .pfnHandler = GatewayWriteMessage, .bConfiguring = 1, .nCommandCopy = 17},
    {.nCommand = 18, .nReserved = 0, .pfnHandler = GatewayWriteTagDescriptorDate, .bConfiguring = 1, .nCommandCopy = 18},
    {.nCommand = 19, .nReserved = 0, .pfnHandler = GatewayWriteFinalAssemblyNumber, .bConfiguring = 1, .nCommandCopy = 19},
    {.nCommand = 20, .nReserved = 0, .pfnHandler = GatewayCmdNoAction, .bConfiguring = 0, .nCommandCopy = 20},
    {.nCommand = 22, .nReserved = 0, .pfnHandler = GatewayWriteLongTag, .bConfiguring = 1, .nCommandCopy = 22},
    {.nCommand = 42, .nReserved = 0, .pfnHandler = GatewayCmdNoAction, .bConfiguring = 0, .nCommandCopy = 42},
    {.nCommand = 48, .nReserved = 0, .pfnHandler = GatewayCmdNoAction, .bConfiguring = 0, .nCommandCopy = 48},
    {.nCommand = 74, .nReserved = 0, .pfnHandler = GatewayCmdNoAction, .bConfiguring = 0, .nCommandCopy = 74},
    {.nCommand = 77, .nReserved = 0, .pfnHandler = GatewayCmdNoAction, .bConfiguring = 1, .nCommandCopy = 77},
    {.nCommand = 84, .nReserved = 0, .pfnHandler = GatewayCmdNoAction, .bConfiguring = 0, .nCommandCopy = 84},
    {.nCommand = 87, .nReserved = 0, .pfnHandler = GatewayWriteIoSystemMasterMode, .bConfiguring = 1, .nCommandCopy = 87},
    {.nCommand = 106, .nReserved = 0, .pfnHandler = GatewayCmdNoAction, .bConfiguring = 1, .nCommandCopy = 106},
    {.nCommand = 773, .nReserved = 0, .pfnHandler = GatewayCmdNoAction, .bConfiguring = 1, .nCommandCopy = 773},
    {.nCommand = 774, .nReserved = 0, .pfnHandler = GatewayCmdNoAction, .bConfiguring = 0, .nCommandCopy = 774},
    {.nCommand = 817, .nReserved = 0, .pfnHandler = GatewayReadChannelBlacklist, .bConfiguring = 0, .nCommandCopy = 817},
    {.nCommand = 818, .nReserved = 0, .pfnHandler = GatewayWriteChannelBlacklist, .bConfiguring = 1, .nCommandCopy = 818},
}};

// The row of the command (linear search from the first row), or nullptr.
const GatewayCommandEntry* FindGatewayCommand(uint16_t command);
// Request bytes a running handler reads: its request slot size, 0 for rows
// that run nothing.
size_t GatewayCommandRequestSize(const GatewayCommandEntry& row);
// The never-stale marker on the gateway's stored answers of the table's commands.
void MarkGatewayCommandsValid();

enum GatewayRunResult : int {
    GATEWAY_RUN_DONE = 0,
    GATEWAY_RUN_NOT_LISTED = -1,  // not a command the gateway executes
    GATEWAY_RUN_TOO_FEW_BYTES = -2,  // shorter than the handler reads; nothing changed
};
// Runs a request to slave id 254 through the table (the WiHart Tx thread's
// gateway path passes bump 1).
int RunGatewayCommand(uint16_t command, const uint8_t* data, size_t length, int bump);

// The gateway path as bytes in, bytes out: runs the request and answers with
// the gateway's stored response of the command. *responseCode 0 with the
// stored data; 64 (not implemented) or 5 (too few data bytes) with none.
// Returns the data length, or -1 when out cannot hold the stored answer.
int AnswerGatewayCommand(uint16_t command, const uint8_t* data, size_t length, uint8_t* out, size_t capacity,
                         uint8_t* responseCode);

// Start-up hands the configured message and long tag to the handlers.
void RegisterGatewayIdentityHandlers();
// The gateway record's answers read the LAN MAC, the poll address, the change
// counter file, the command data file and the manager's channel blacklist,
// and mark the table's answers, through these links; start-up installs them
// before the record can go live.
void RegisterGatewayRecordLinks();
