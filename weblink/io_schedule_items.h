// Single IO schedule items: the action that makes one change at the manager,
// the device or the gateway and records it in the configuration, and the
// comparisons that decide whether a scheduled value differs from the stored
// one. Manager calls use client 6; join keys never reach a log line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "devicedb/devicedb.h"
#include "weblink/io_schedule.h"

inline constexpr int kIoScheduleClientId = 6;
inline constexpr const char* kBridgeInterface = "br0";

enum IoScheduleTarget : int {
    IOS_TARGET_GATEWAY = 0,
    IOS_TARGET_DEVICE = 1,
};

enum IoScheduleIpMode : int {
    IOS_IP_MODE_NONE = -1,
    IOS_IP_MODE_MANUAL = 0,
    IOS_IP_MODE_DHCP = 1,
};

inline constexpr size_t kBurstPeriodRequestSize = 9;

// ---- Request data ----------------------------------------------------------------

// Command 22 data: the tag (UTF-8 from the schedule) as Latin-1, space-padded to 32 bytes. 0 or -1.
int BuildLongTagRequestData(const char* tag, uint8_t out[kLongTagSize]);
// Command 103 data: burst message, period and max(period, stored maximum), both big-endian.
void BuildBurstPeriodRequestData(uint8_t burstMessage, uint32_t period, uint32_t storedMaxPeriod,
                                 uint8_t out[kBurstPeriodRequestSize]);

// ---- Actions: 0 done, -1 or the manager's fault code on failure -----------------

int ProcessLongTagRequest(const char* mac, int target, const char* longTag);
int ProcessJoinKeyRequest(const char* mac, int target, const char* key, uint32_t* callbackId);
// idAndFormat: "ID,format" with format "hex" or "dec".
int ProcessNetworkIdRequest(const char* mac, int target, const char* idAndFormat, uint32_t* callbackId);
int ProcessBandwidthProfileRequest(const char* profile);
// enable 1: advertising for the given time (0 turns it off); enable 0: off, the time kept.
int ProcessActivateAdvertisingRequest(const char* timeText, int enable);
int ProcessRoutingDeviceRequest(const char* mac, const char* routing);
// address and mask are checked again as dotted IPv4 and applied in their
// canonical form; "ifconfig" and "udhcpc" run through the command runner.
int ProcessIpAddressRequest(const char* address, const char* mask, int mode);
int ProcessModbusTcpPortRequest(const char* portText);
int ProcessBurstPeriodRequest(const char* mac, const char* periodText);

// ---- Comparisons: 1 differs and is to be applied, else 0 -------------------------

int ShouldGatewayValueBeProcessed(int tag, const char* value);
int ShouldNetworkIdUpdateBeProcessed(const char* networkId, const char* format);
int ShouldJoinKeyUpdateBeProcessed(const char* key);
int ShouldDeviceValueBeProcessed(int tag, const DeviceDefinitionRecord& def, const IoScheduleDeviceItems& items);

// The IPv4 address and netmask of "br0" (16 bytes each, zeroed first). 0 when it has one, else -1.
int GetBridgeIpAddress(char address[16], char mask[16]);
