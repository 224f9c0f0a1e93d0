// Value functions of the register mappings (the condensed map of unit 254 and
// the XML mappings): each writes one value, high byte first, at its natural
// width into out, which holds kMbValueMaxBytes; the caller keeps as many
// registers as its entry has.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kMbValueMaxBytes = 16;  // the widest value: 8 registers
inline constexpr uint16_t kMbNoCommand = 65535;       // the value comes from no HART command
inline constexpr uint16_t kMbVariableCodes = 65534;   // device-variable codes (XML mappings)

// data: the stored answer of the entry's command, a pointer to the entry's
// slave id for values without a command, ignored for gateway values.
using MbGetValueFunc = void (*)(const uint8_t* data, uint8_t* out);

// One register range of a mapping, in this field order.
struct ModbusMappingEntry {
    uint16_t StartingAddress;  // PDU address
    uint8_t NumberOfRegs;
    uint32_t reserved;
    char DeviceLongTag[32];
    uint16_t CmdIdName;        // HART command, kMbNoCommand or kMbVariableCodes
    uint32_t IsGatewayValue;   // 1 gateway value, 0 device value
    MbGetValueFunc GetValue;
    uint8_t SlaveId;           // 254 for gateway values
};

// Device values from the command 3 answer (2 registers each).
void GetDevLoopCurrent(const uint8_t* data, uint8_t* out);
void GetDevPV(const uint8_t* data, uint8_t* out);
void GetDevSV(const uint8_t* data, uint8_t* out);
void GetDevTV(const uint8_t* data, uint8_t* out);
void GetDevQV(const uint8_t* data, uint8_t* out);
// From the command 48 answer: low byte = d[6].
void GetDevExtStatus(const uint8_t* data, uint8_t* out);
// Device values by slave id (data points to it).
// 1 register each: 1 when command 3 bursts and device variable 0..3 was
// updated within three burst periods, else 0.
void GetDevPVAge(const uint8_t* data, uint8_t* out);
void GetDevSVAge(const uint8_t* data, uint8_t* out);
void GetDevTVAge(const uint8_t* data, uint8_t* out);
void GetDevQVAge(const uint8_t* data, uint8_t* out);
// 8 registers: the device-variable codes of the stored command 9 answer, or
// of command 33 when that answer is the newer one.
void GetDevVariableCodes(const uint8_t* data, uint8_t* out);
void GetDevStatus(const uint8_t* data, uint8_t* out);        // 1 register: the HART device status byte
void GetDevBattLife(const uint8_t* data, uint8_t* out);      // 2 registers: battery life in days, float
void GetDevCommStatus(const uint8_t* data, uint8_t* out);    // 1 register: 1 connected, else 0
void GetDevNumNeighbors(const uint8_t* data, uint8_t* out);  // 1 register: the number of parents
// Gateway values (data ignored), 1 register each unless noted.
void GetGwStatus(const uint8_t* data, uint8_t* out);  // 2 when a WiHart Tx queue or the Tx stack is full, else 0
void GetGwWiHartDeviceCnt(const uint8_t* data, uint8_t* out);
void GetGwTotalDeviceCnt(const uint8_t* data, uint8_t* out);  // the access point not counted
void GetGwLiveDeviceCnt(const uint8_t* data, uint8_t* out);
void GetGwTime(const uint8_t* data, uint8_t* out);  // 2 registers: wall-clock seconds
void GetGwDataAge(const uint8_t* data, uint8_t* out);  // seconds since the last QoS update, at most 65535
// 2 registers each, big-endian, from the QoS module's published statistics;
// nothing written while none can be read.
void GetGwNetReliability(const uint8_t* data, uint8_t* out);
void GetGwNetPathStability(const uint8_t* data, uint8_t* out);
void GetGwNetLatency(const uint8_t* data, uint8_t* out);  // ms
void GetGwLostUpstreamPackets(const uint8_t* data, uint8_t* out);

// 2 when one of the WiHart Tx queues or the Tx stack is full, else 0.
uint16_t GetGatewayTxStatus();
