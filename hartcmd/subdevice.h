// Sub-devices behind an adapter: the command 84 parser that places each
// reported identity in its sub-device record (or holds it until the handshake
// finalises the adapter), the identity store that makes a sub-device
// reachable through command 77, and the command 78 parser that stores each
// aggregated answer in the right record and slot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "devicedb/devicedb.h"

inline constexpr int kNumSubDeviceHoldingSlots = 5;
inline constexpr size_t kCmd84AnswerSize = 48;

// One identity waiting for its record. Free while the definition's MAC is empty.
struct SubDeviceHoldingSlot {
    DeviceDefinitionRecord definition;  // the asking adapter's
    uint16_t subDeviceIndex;
    HartMessage message;                // the command 84 answer
};

// The command 84 answer's identity into the sub-device's record: slot,
// card, channel, device id, address, type, long tag, the command 75 and 21
// requests, and the command 77 request header with its marker. 0 or -1.
int StoreSubDeviceIdentity(const HartMessage* pHartMessage, int nFileIdx);

// Holding table, guarded by a mutex of its own (a leaf in the lock order).
// 0 held, -1 dropped because all five slots are in use.
int HoldSubDeviceIdentity(const HartMessage* pHartMessage, const DeviceDefinitionRecord& definition,
                          uint16_t subDeviceIndex);
int CopySubDeviceHoldingSlot(SubDeviceHoldingSlot* out, int slot);  // 1 in use, 0 free or out of range
int ClearSubDeviceHoldingSlot(int slot);                             // 1
int ClearSubDeviceHoldingSlotsByMac(const char* mac);                // slots cleared
// Frees the slots of adapters whose records were cleared (no record, or
// disconnected, or no longer between command 84 and finalize); the number
// freed. Holding an identity and counting run it first.
int ReleaseHoldingSlotsOfClearedAdapters();
int CountSubDeviceHoldingSlotsInUse();

int ParseCmd0084ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
int ParseCmd0078ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData);
// One command 78 block: command, byte count c (code and data), code and the
// c - 1 data bytes. 0 stored, -1 when its record or slot is not found.
int ParseAggregatedCommand(int nFileIdx, uint16_t command, uint8_t byteCount, uint8_t responseCode,
                           const uint8_t* data);

// The adapter's finalize step: held identities of its MAC applied to their
// records (and every held slot of its MAC released), then its sub-devices
// 1..nNumOfSubDevices connected unless operational, with the markers of
// their command 77 and 21 requests. 0.
int FinalizeSubDevices(int nFileIdx, const DeviceDefinitionRecord& definition);
