// Simulated HART field devices: the identity and settings of one device and
// the answer it gives to a request frame. Built from the public HART command
// definitions, independent of the gateway's own codecs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace nmsim {

// The gateway decodes at most this many payload bytes of one data element.
constexpr size_t kMaxPayload = 255;

// HART response codes the devices use.
constexpr uint8_t kRcSuccess = 0;
constexpr uint8_t kRcInvalidSelection = 2;
constexpr uint8_t kRcTooFewDataBytes = 5;
constexpr uint8_t kRcInvalidBurstMessage = 9;
constexpr uint8_t kRcNotImplemented = 64;

enum class DeviceRole {
    AccessPoint,  // mote id 1, answers only its identity
    Wireless,     // a WirelessHART field device
    Adapter,      // a WirelessHART adapter with wired sub-devices behind it
    SubDevice,    // a wired device reached through command 77
};

struct BurstMessage {
    uint8_t control = 0;     // burst mode control code, 0 off, 4 on (WirelessHART)
    uint16_t command = 1;    // command published
    uint8_t variables[8] = {250, 250, 250, 250, 250, 250, 250, 250};
    uint32_t period = 0;     // update period in 1/32 ms
    uint32_t maxPeriod = 0;  // maximum update period in 1/32 ms
};

struct HartDevice {
    DeviceRole role = DeviceRole::Wireless;
    uint8_t hartRevision = 7;  // 5 or 7
    uint16_t manufacturerId = 0;
    uint16_t expandedType = 0;  // byte 0 keeps its top two bits clear
    uint32_t deviceId = 0;      // 24 bits
    uint8_t deviceRevision = 1;
    uint8_t softwareRevision = 1;
    uint8_t hardwareRevision = 1;
    uint8_t profile = 0;
    uint16_t privateLabel = 0;
    char longTag[32] = {};
    char tag[8] = {};
    char descriptor[16] = {};
    char message[32] = {};
    uint8_t date[3] = {1, 1, 124};
    uint8_t finalAssembly[3] = {0, 0, 1};
    uint8_t pollingAddress = 0;
    uint8_t loopCurrentMode = 1;
    uint8_t card = 0;  // sub-devices: where the adapter sees them
    uint8_t channel = 0;
    bool batteryPowered = true;
    uint16_t batteryDays = 1500;
    uint8_t pvUnits = 12;  // kPa
    float pvBase = 100.0f;
    float pvSwing = 5.0f;
    float upperRange = 200.0f;
    float lowerRange = 0.0f;
    uint16_t configChangeCounter = 0;
    BurstMessage burst[3];
    // Data of a write command without a model of its own, answered by the
    // matching read command (keyed by the read command).
    std::map<uint16_t, std::vector<uint8_t>> settings;
    std::vector<HartDevice> subDevices;  // adapter only
};

// A device with deterministic identity and values; index makes each unique.
HartDevice MakeDevice(DeviceRole role, int index, uint8_t hartRevision);

// The 5-byte HART address: expanded device type and device id, wire order.
void DeviceAddress(const HartDevice& device, uint8_t out[5]);

// Answers one request frame (00 00, command big-endian, byte count, data).
// Writes the payload the manager forwards: device status, extended status,
// then one block {command, byte count, response code, data}. forcedCode >= 0
// answers with that response code and no data. Returns the payload length,
// 0 when the frame is too short to name a command.
size_t AnswerRequest(HartDevice& device, const uint8_t* frame, size_t length, double seconds,
                     int forcedCode, uint8_t* out, size_t capacity);

// The payload of one burst message (command 3) at time seconds.
size_t BurstPayload(const HartDevice& device, double seconds, uint8_t* out, size_t capacity);

}  // namespace nmsim
