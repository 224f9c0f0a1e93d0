/*
 * Builds simulated HART devices and answers HART commands on their behalf. AnswerRequest unpacks a
 * request, lets AnswerCommand fill a bounded Answer, and puts status, command, length and response
 * code in front of the data. Command 77 sent to an adapter runs the same dispatcher again on one
 * of its sub-devices and wraps the result. Writes change the HartDevice passed in, while measured
 * values are computed from the device and the time given by the caller, so the same inputs give
 * the same readings.
 */
#include "tools/nmsim/hart_device.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/bytes.h"

namespace nmsim {

namespace {

// The text fields are blank-filled and unterminated.
void PackField(const char* field, size_t n, uint8_t* out)
{
    // The bounded copy supplies the terminator that the field itself lacks. Packed ASCII puts four
    // characters into three bytes, so an 8-character tag takes 6 bytes.
    const std::string text(field, n);
    PackAscii(text.c_str(), out, n / 4 * 3);
}

constexpr uint8_t kUnitsDays = 53;
constexpr uint8_t kUnitsMilliamps = 39;
constexpr uint8_t kUnitsCelsius = 32;
constexpr uint8_t kUnitsPercent = 57;
constexpr uint8_t kUnitsNotUsed = 250;
constexpr uint16_t kExpandedCommand = 31;
constexpr uint8_t kLongFrameResponse = 0x86;

// Writes of the command table that have no model of their own: the device
// keeps their data and answers the read command with it.
struct WriteReadPair {
    uint16_t write;
    // 0 means no read command belongs to the write: its data is echoed but not kept.
    uint16_t read;
};
constexpr WriteReadPair kPlainWrites[] = {
    {.write = 19, .read = 16},   {.write = 35, .read = 0},    {.write = 44, .read = 0},
    {.write = 71, .read = 76},   {.write = 87, .read = 0},    {.write = 89, .read = 0},
    {.write = 104, .read = 0},   {.write = 513, .read = 512}, {.write = 773, .read = 774},
    {.write = 795, .read = 796}, {.write = 797, .read = 798}, {.write = 805, .read = 804},
    {.write = 809, .read = 808}, {.write = 811, .read = 810}, {.write = 818, .read = 817},
    {.write = 821, .read = 822}, {.write = 962, .read = 781}, {.write = 1152, .read = 0},
};

// Growing answer data with a hard capacity: a device never answers more
// than fits one data element.
class Answer {
public:
    // size_ goes on counting past the capacity while the extra bytes are dropped, which is how
    // Overflowed can tell. With a capacity of 10, writing 12 bytes leaves size_ at 12, Overflowed
    // true and Size at 10.
    Answer(uint8_t* data, size_t capacity) : data_(data), capacity_(capacity) {}
    void Byte(uint8_t b)
    {
        if (size_ < capacity_) data_[size_] = b;
        ++size_;
    }
    void Bytes(const uint8_t* b, size_t n)
    {
        for (size_t i = 0; i < n; ++i) Byte(b[i]);
    }
    void U16(uint16_t v)
    {
        Byte(static_cast<uint8_t>(v >> 8));
        Byte(static_cast<uint8_t>(v));
    }
    void U24(uint32_t v)
    {
        // Only the low 24 bits are sent; a caller with a 32-bit value writes its top byte first.
        Byte(static_cast<uint8_t>(v >> 16));
        U16(static_cast<uint16_t>(v));
    }
    void Float(float v)
    {
        uint8_t b[4];
        PutFloatBE(b, v);
        Bytes(b, 4);
    }
    bool Overflowed() const { return size_ > capacity_; }
    size_t Size() const { return std::min(size_, capacity_); }

private:
    uint8_t* data_;
    size_t capacity_;
    size_t size_ = 0;
};

// Swings around pvBase by up to pvSwing, one full cycle taking about 754 seconds (120 times 2 pi).
// The phase comes from the device id, so neighbouring devices do not move in step.
float Pv(const HartDevice& d, double seconds)
{
    const double phase = static_cast<double>(d.deviceId % 97);
    return d.pvBase + d.pvSwing * static_cast<float>(std::sin(seconds / 120.0 + phase));
}

float Temperature(const HartDevice& d, double seconds)
{
    const double phase = static_cast<double>(d.deviceId % 31);
    // Stays between 19.5 and 22.5 degrees, with a cycle of a little over an hour.
    return 21.0f + 1.5f * static_cast<float>(std::sin(seconds / 600.0 + phase));
}

float Percent(const HartDevice& d, double seconds)
{
    const float span = d.upperRange - d.lowerRange;
    // A range of zero width would divide by zero, so it reads as 0 percent. The result is not
    // clamped: a value outside the range gives less than 0 or more than 100.
    return span == 0.0f ? 0.0f : (Pv(d, seconds) - d.lowerRange) * 100.0f / span;
}

float LoopCurrent(const HartDevice& d, double seconds)
{
    // Maps percent of range onto the 4 to 20 mA loop: 0 percent gives 4 mA, 50 gives 12 and 100
    // gives 20. Values outside the range pass through here too.
    return 4.0f + 16.0f * Percent(d, seconds) / 100.0f;
}

// Battery days fall by one every simulated hour so refreshes see a change.
uint16_t BatteryDays(const HartDevice& d, double seconds)
{
    // Devices without a battery report the highest 16-bit value instead of a number of days.
    if (!d.batteryPowered) return 0xFFFF;
    const double used = seconds / 3600.0;
    // The fraction is cut off, so 100 days after 90 minutes is 98.5 and reads 98. Stopping at 0
    // matters because converting a negative value to an unsigned type is undefined.
    return used >= d.batteryDays ? 0 : static_cast<uint16_t>(d.batteryDays - used);
}

// Device variable by code: 0..3 and 246..249 the dynamic variables, 243
// battery life, 244 percent of range, 245 loop current.
bool Variable(const HartDevice& d, uint8_t code, double seconds, uint8_t* units, float* value)
{
    // units and value are written only when the result is true; callers must put in their own "not
    // used" values otherwise.
    switch (code) {
    case 0:
    case 246: *units = d.pvUnits; *value = Pv(d, seconds); return true;
    case 1:
    case 247: *units = kUnitsCelsius; *value = Temperature(d, seconds); return true;
    case 2:
    case 248: *units = kUnitsMilliamps; *value = LoopCurrent(d, seconds); return true;
    case 3:
    case 249:
    case 243:
        // Codes 3, 249 and 243 all mean battery life, so a device without a battery has no fourth
        // dynamic variable.
        if (!d.batteryPowered) return false;
        *units = kUnitsDays;
        *value = BatteryDays(d, seconds);
        return true;
    case 244: *units = kUnitsPercent; *value = Percent(d, seconds); return true;
    case 245: *units = kUnitsMilliamps; *value = LoopCurrent(d, seconds); return true;
    default: return false;
    }
}

// Shared by commands 0, 11 and 75. Revisions below 7 get the first 12 bytes, later ones 22, and
// the order is fixed because the reader finds fields by position.
void Identity(const HartDevice& d, Answer& a)
{
    a.Byte(254);
    // Both branches put the same two bytes on the wire; only their meaning differs. 0x2a05 is
    // manufacturer 0x2a with device type 0x05 before revision 7, and one expanded type from then
    // on.
    if (d.hartRevision < 7) {
        a.Byte(static_cast<uint8_t>(d.expandedType >> 8));  // manufacturer id
        a.Byte(static_cast<uint8_t>(d.expandedType));       // device type
    } else {
        a.U16(d.expandedType);
    }
    a.Byte(5);  // preambles master to slave
    a.Byte(d.hartRevision);
    a.Byte(d.deviceRevision);
    a.Byte(d.softwareRevision);
    // The revision sits in the upper five bits, so revision 1 is sent as 0x08 and the low three
    // bits stay 0.
    a.Byte(static_cast<uint8_t>(d.hardwareRevision << 3));
    a.Byte(0);  // flags
    a.U24(d.deviceId);
    if (d.hartRevision < 7) return;
    a.Byte(5);  // preambles slave to master
    a.Byte(4);  // last device variable code
    a.U16(d.configChangeCounter);
    a.Byte(0);  // extended field device status
    a.U16(d.manufacturerId);
    a.U16(d.privateLabel);
    a.Byte(d.profile);
}

void SubDeviceSummary(const HartDevice& d, uint16_t index, Answer& a)
{
    // The index is echoed as asked, so the caller can match the answer to its request; 0 stands
    // for the adapter itself.
    a.U16(index);
    a.Byte(d.card);
    a.Byte(d.channel);
    a.U16(d.manufacturerId);
    a.U16(d.expandedType);
    a.U24(d.deviceId);
    a.Byte(d.hartRevision);
    a.Bytes(reinterpret_cast<const uint8_t*>(d.longTag), sizeof d.longTag);
    a.Byte(d.deviceRevision);
    a.Byte(d.profile);
    a.U16(d.privateLabel);
}

void BurstConfig(const HartDevice& d, uint8_t m, Answer& a)
{
    // The caller must have checked m against the size of d.burst.
    const BurstMessage& b = d.burst[m];
    a.Byte(b.control);
    // One byte cannot hold a command above 255, so 31 stands in for it here and the full number
    // follows in the 16-bit field below. Command 3 appears as 3 in both places.
    a.Byte(b.command > 255 ? kExpandedCommand : static_cast<uint8_t>(b.command));
    a.Bytes(b.variables, sizeof b.variables);
    a.Byte(m);
    a.Byte(static_cast<uint8_t>(std::size(d.burst)));
    a.U16(b.command);
    // The 32-bit periods go out as the top byte and then the lower three: 512000 is 0x0007D000,
    // sent as 00 07 D0 00.
    a.Byte(static_cast<uint8_t>(b.period >> 24));
    a.U24(b.period);
    a.Byte(static_cast<uint8_t>(b.maxPeriod >> 24));
    a.U24(b.maxPeriod);
    a.Byte(0);              // trigger mode: continuous
    a.Byte(0);              // classification
    a.Byte(kUnitsNotUsed);  // trigger units
    a.Float(0.0f);          // trigger level
}

// Declared ahead because AnswerSubDevice and AnswerCommand call each other.
uint8_t AnswerCommand(HartDevice& d, uint16_t cmd, const uint8_t* req, size_t n, double t, Answer& a,
                      bool* echo);

// Command 77 through an adapter: finds the sub-device by its address and
// wraps its answer.
uint8_t AnswerSubDevice(HartDevice& adapter, const uint8_t* req, size_t n, double t, Answer& a)
{
    // The embedded request has card and channel at 0 and 1, the address at 4 to 8, the command at
    // 9, the byte count at 10 and data from 11. The first test must come first, since the second
    // reads req[10]. A count of 4 needs at least 15 bytes.
    if (n < 11 || n < 11u + req[10]) return kRcTooFewDataBytes;
    HartDevice* sub = nullptr;
    for (HartDevice& s : adapter.subDevices) {
        uint8_t address[5];
        DeviceAddress(s, address);
        // The top two bits of the first address byte are flags in a HART long frame, not part of
        // the address, so they are masked off before comparing.
        const bool same = (address[0] & 0x3f) == (req[4] & 0x3f) && std::memcmp(address + 1, req + 5, 4) == 0;
        if (same && s.card == req[0] && s.channel == req[1]) sub = &s;
    }
    if (sub == nullptr) return kRcInvalidSelection;

    uint16_t cmd = req[9];
    const uint8_t* inner = req + 11;
    size_t innerLength = req[10];
    // Command 31 carries the real 16-bit command in its first two data bytes. They are removed
    // before dispatch and put back in front of the answer data below.
    const bool extended = cmd == kExpandedCommand && innerLength >= 2;
    if (extended) {
        cmd = GetU16BE(inner);
        inner += 2;
        innerLength -= 2;
    }
    uint8_t data[kMaxPayload];
    Answer embedded(data, sizeof data);
    bool echo = false;
    const uint8_t rc = AnswerCommand(*sub, cmd, inner, innerLength, t, embedded, &echo);
    // inner no longer includes the extended command number, so the echo does not repeat it.
    if (echo) embedded.Bytes(inner, innerLength);
    const size_t dataLength = rc >= 1 && rc <= 7 ? 0 : embedded.Size();

    uint8_t address[5];
    DeviceAddress(*sub, address);
    a.Byte(sub->card);
    a.Byte(sub->channel);
    a.Byte(kLongFrameResponse);
    a.Bytes(address, sizeof address);
    a.Byte(req[9]);
    // The byte count covers response code and status (2), the data, and the extended command
    // number if there is one: 4 data bytes give 6, or 8 when extended.
    a.Byte(static_cast<uint8_t>(2 + dataLength + (extended ? 2 : 0)));
    a.Byte(rc);
    a.Byte(0);  // sub-device status
    if (extended) a.U16(cmd);
    a.Bytes(data, dataLength);
    // Success here means the adapter delivered the message. The sub-device's own response code
    // travels inside the wrapped frame, even when it is an error.
    return kRcSuccess;
}

uint8_t AnswerCommand(HartDevice& d, uint16_t cmd, const uint8_t* req, size_t n, double t, Answer& a,
                      bool* echo)
{
    // Each case checks its preconditions, appends its data to a and returns the response code.
    // Writes that answer with their own request data set echo instead of copying it, and the
    // caller appends the bytes.
    const bool hart7 = d.hartRevision >= 7;
    const bool adapter = d.role == DeviceRole::Adapter;
    // An access point answers nothing but its identity.
    if (d.role == DeviceRole::AccessPoint && cmd != 0) return kRcNotImplemented;
    if (!hart7 && cmd > 255) return kRcNotImplemented;
    uint8_t units = 0;
    float value = 0.0f;
    switch (cmd) {
    case 0: Identity(d, a); return kRcSuccess;
    case 1: a.Byte(d.pvUnits); a.Float(Pv(d, t)); return kRcSuccess;
    case 2: a.Float(LoopCurrent(d, t)); a.Float(Percent(d, t)); return kRcSuccess;
    case 3:
        a.Float(LoopCurrent(d, t));
        for (uint8_t code = 246; code <= 249; ++code) {
            // A missing variable still takes its five bytes, as unit 250 and NaN, so the answer is
            // 24 bytes for every device and later fields keep their positions.
            if (!Variable(d, code, t, &units, &value)) {
                units = kUnitsNotUsed;
                value = NAN;
            }
            a.Byte(units);
            a.Float(value);
        }
        return kRcSuccess;
    case 6:
        if (n < 1) return kRcTooFewDataBytes;
        d.pollingAddress = req[0];
        // The second byte is optional; without it the loop current mode stays as it was.
        if (n >= 2) d.loopCurrentMode = req[1];
        a.Byte(d.pollingAddress);
        if (hart7) a.Byte(d.loopCurrentMode);
        return kRcSuccess;
    case 7: a.Byte(d.pollingAddress); a.Byte(d.loopCurrentMode); return kRcSuccess;
    case 8: a.Byte(64); a.Byte(64); a.Byte(0); a.Byte(0); return kRcSuccess;
    case 9: {
        if (!hart7) return kRcNotImplemented;
        if (n < 1) return kRcTooFewDataBytes;
        a.Byte(0);  // extended field device status
        // At most eight codes are answered and further ones are ignored. An unknown code keeps its
        // slot, with bad status.
        for (size_t i = 0; i < std::min<size_t>(n, 8); ++i) {
            const bool known = Variable(d, req[i], t, &units, &value);
            a.Byte(req[i]);
            a.Byte(0);  // classification
            a.Byte(known ? units : kUnitsNotUsed);
            a.Float(known ? value : NAN);
            a.Byte(known ? 0xc0 : 0x30);  // good / bad, fixed
        }
        a.Byte(0);  // time stamp in 1/32 ms of the day
        a.U24(static_cast<uint32_t>(std::fmod(t, 86400.0) * 32000.0) & 0xffffff);
        return kRcSuccess;
    }
    case 11: {
        uint8_t packed[6];
        PackField(d.tag, sizeof d.tag, packed);
        if (n < 6) return kRcTooFewDataBytes;
        // The stored tag is packed and compared in that form, so the request never needs
        // unpacking.
        if (std::memcmp(packed, req, 6) != 0) return kRcInvalidSelection;
        Identity(d, a);
        return kRcSuccess;
    }
    case 12: {
        uint8_t packed[24];
        PackField(d.message, sizeof d.message, packed);
        a.Bytes(packed, sizeof packed);
        return kRcSuccess;
    }
    case 13: {
        uint8_t packed[18];
        PackField(d.tag, sizeof d.tag, packed);
        // The descriptor starts right after the 6 bytes of the packed tag and fills the other 12;
        // the date follows.
        PackField(d.descriptor, sizeof d.descriptor, packed + 6);
        a.Bytes(packed, sizeof packed);
        a.Bytes(d.date, sizeof d.date);
        return kRcSuccess;
    }
    case 14:
        a.U24(d.deviceId);
        a.Byte(d.pvUnits);
        a.Float(d.upperRange * 2.0f);
        a.Float(d.lowerRange);
        a.Float(1.0f);
        return kRcSuccess;
    case 15:
        a.Byte(0);  // alarm selection: high
        a.Byte(0);  // transfer function: linear
        a.Byte(d.pvUnits);
        a.Float(d.upperRange);
        a.Float(d.lowerRange);
        a.Float(0.5f);  // damping seconds
        a.Byte(0);      // not write protected
        a.Byte(kUnitsNotUsed);
        a.Byte(0);  // analog channel flags
        return kRcSuccess;
    case 16: a.Bytes(d.finalAssembly, 3); return kRcSuccess;
    case 17:
        if (n < 24) return kRcTooFewDataBytes;
        // Kept packed: the read answers the same bytes.
        d.settings[12] = std::vector<uint8_t>(req, req + 24);
        ++d.configChangeCounter;
        *echo = true;
        return kRcSuccess;
    case 18:
        if (n < 21) return kRcTooFewDataBytes;
        d.settings[13] = std::vector<uint8_t>(req, req + 21);
        ++d.configChangeCounter;
        *echo = true;
        return kRcSuccess;
    case 20:
        if (!hart7) return kRcNotImplemented;
        a.Bytes(reinterpret_cast<const uint8_t*>(d.longTag), sizeof d.longTag);
        return kRcSuccess;
    case 22:
        if (!hart7) return kRcNotImplemented;
        if (n < 32) return kRcTooFewDataBytes;
        // Commands 20 and 84 read this field, so the new tag shows in their next answers. The
        // raised counter tells a reader of the identity that the configuration changed.
        std::memcpy(d.longTag, req, sizeof d.longTag);
        ++d.configChangeCounter;
        *echo = true;
        return kRcSuccess;
    case 33:
        if (n < 1) return kRcTooFewDataBytes;
        for (size_t i = 0; i < std::min<size_t>(n, 4); ++i) {
            const bool known = Variable(d, req[i], t, &units, &value);
            a.Byte(req[i]);
            a.Byte(known ? units : kUnitsNotUsed);
            a.Float(known ? value : NAN);
        }
        return kRcSuccess;
    case 48: {
        // The status block is longer from revision 7 on; all zeros means the device reports
        // nothing.
        const size_t size = hart7 ? 25 : 6;
        for (size_t i = 0; i < size; ++i) a.Byte(0);
        return kRcSuccess;
    }
    case 74:
        if (!adapter) return kRcNotImplemented;
        a.Byte(1);   // I/O cards
        a.Byte(1);   // channels per card
        a.Byte(static_cast<uint8_t>(d.subDevices.size()));  // sub-devices per channel
        a.U16(static_cast<uint16_t>(d.subDevices.size() + 1));  // devices detected, itself included
        a.Byte(4);   // delayed responses
        a.Byte(1);   // primary master
        a.Byte(3);   // retries
        return kRcSuccess;
    case 75:
        if (!adapter) return kRcNotImplemented;
        if (n < 3) return kRcTooFewDataBytes;
        for (const HartDevice& s : d.subDevices) {
            // Here the sub-device is found by polling address, and its identity is returned
            // directly, without the frame that command 77 puts around an answer.
            if (s.card == req[0] && s.channel == req[1] && s.pollingAddress == req[2]) {
                Identity(s, a);
                return kRcSuccess;
            }
        }
        return kRcInvalidSelection;
    case 77:
        if (!adapter) return kRcNotImplemented;
        return AnswerSubDevice(d, req, n, t, a);
    case 84: {
        if (!adapter) return kRcNotImplemented;
        if (n < 2) return kRcTooFewDataBytes;
        const uint16_t index = GetU16BE(req);
        // Index 0 is the adapter and sub-devices count from 1, so an index equal to the size is
        // still valid: with two sub-devices 0, 1 and 2 are accepted and 3 is refused.
        if (index > d.subDevices.size()) return kRcInvalidSelection;
        SubDeviceSummary(index == 0 ? d : d.subDevices[index - 1], index, a);
        return kRcSuccess;
    }
    case 95: a.U16(1000); a.U16(990); a.U16(0); return kRcSuccess;
    case 103:
    case 107:
    case 108:
    case 109: {
        if (!hart7) return kRcNotImplemented;
        // For 107, eight variable codes and the message number make 9 bytes; for 108, a 16-bit
        // command and the message number make 3; for 109, the control byte and the message number
        // make 2.
        const size_t need = cmd == 103 || cmd == 107 ? 9 : cmd == 108 ? 3 : 2;
        if (n < need) return kRcTooFewDataBytes;
        const uint8_t m = req[need - 1];
        // Checked before the reference below is formed, as m comes straight from the request.
        if (m >= std::size(d.burst)) return kRcInvalidBurstMessage;
        BurstMessage& b = d.burst[m];
        if (cmd == 103) {
            b.period = GetU32BE(req + 1);
            b.maxPeriod = GetU32BE(req + 5);
        } else if (cmd == 107) {
            std::memcpy(b.variables, req, 8);
        } else if (cmd == 108) {
            b.command = GetU16BE(req);
        } else {
            b.control = req[0];
        }
        *echo = true;
        return kRcSuccess;
    }
    case 105: {
        if (!hart7) return kRcNotImplemented;
        // An empty request asks for message 0.
        const uint8_t m = n >= 1 ? req[0] : 0;
        if (m >= std::size(d.burst)) return kRcInvalidBurstMessage;
        BurstConfig(d, m, a);
        return kRcSuccess;
    }
    case 768:
        // A join key is never echoed onto the notification stream.
        if (n < 16) return kRcTooFewDataBytes;
        return kRcSuccess;
    case 778: a.U16(BatteryDays(d, t)); return kRcSuccess;
    case 779:
        a.U16(1200); a.U16(800); a.Byte(0); a.Byte(0); a.Byte(0); a.Byte(0); a.Byte(0);
        return kRcSuccess;
    default: break;
    }
    for (const WriteReadPair& pair : kPlainWrites) {
        if (pair.write == cmd) {
            // The data is filed under the read command's number. Writing with 513, for example,
            // stores it under 512, and a later empty 512 request gets those bytes back.
            if (pair.read != 0) d.settings[pair.read] = std::vector<uint8_t>(req, req + n);
            *echo = true;
            return kRcSuccess;
        }
    }
    const auto stored = d.settings.find(cmd);
    // Only a request without data counts as a read. Until the matching write has been received
    // there is no entry, and the command is reported as not implemented.
    if (stored != d.settings.end() && n == 0) {
        a.Bytes(stored->second.data(), stored->second.size());
        return kRcSuccess;
    }
    return kRcNotImplemented;
}

void CopyText(char* field, size_t size, const char* text)
{
    // Blanks go in first, so text shorter than the field ends in spaces. Longer text is cut at the
    // field size, and no terminator is written.
    std::memset(field, ' ', size);
    std::memcpy(field, text, std::min(size, std::strlen(text)));
}

}  // namespace

HartDevice MakeDevice(DeviceRole role, int index, uint8_t hartRevision)
{
    HartDevice d;
    d.role = role;
    d.hartRevision = hartRevision;
    d.manufacturerId = 0x00f9;
    d.privateLabel = 0x00f9;
    // The index alone makes the id, so two devices of the same type need different indexes to have
    // different addresses. Index 5 gives 0x100005.
    d.deviceId = 0x100000u + static_cast<uint32_t>(index);
    char text[40];
    switch (role) {
    case DeviceRole::AccessPoint:
        d.expandedType = 0x3a01;
        d.profile = 0x82;
        d.batteryPowered = false;
        std::snprintf(text, sizeof text, "NMSIM-AP");
        break;
    case DeviceRole::Wireless:
        d.expandedType = 0x3a10;
        d.profile = 0x81;  // WirelessHART process automation device
        std::snprintf(text, sizeof text, "NMSIM-PT-%03d", index);
        // Spreads the base value over ten steps by the last digit of the index: 13 gives 110.
        d.pvBase = 80.0f + static_cast<float>(index % 10) * 10.0f;
        // Burst periods count 32000 ticks per second, so these are 16 and 64 seconds. Code 250
        // fills the unused variable slots.
        d.burst[0] = BurstMessage{.control = 4, .command = 3, .variables = {0, 1, 2, 3, 250, 250, 250, 250},
                                  .period = 16u * 32000u, .maxPeriod = 64u * 32000u};
        break;
    case DeviceRole::Adapter:
        d.expandedType = 0x3a20;
        d.profile = 0x84;  // WirelessHART adapter
        d.batteryPowered = false;
        std::snprintf(text, sizeof text, "NMSIM-ADAPTER-%03d", index);
        break;
    case DeviceRole::SubDevice:
        d.profile = 1;
        d.batteryPowered = false;
        d.pvUnits = 32;
        d.pvBase = 60.0f + static_cast<float>(index);
        if (hartRevision < 7) {
            // Before revision 7 the type holds the manufacturer in the high byte, so it must agree
            // with manufacturerId below. Index 5 gives 0x2a05.
            d.expandedType = 0x2a00u | static_cast<uint16_t>(index & 0xff);  // manufacturer, device type
            d.manufacturerId = 0x2a;
        } else {
            d.expandedType = 0x3a30;
        }
        std::snprintf(text, sizeof text, "NMSIM-SUB-%03d", index);
        break;
    }
    CopyText(d.longTag, sizeof d.longTag, text);
    char shortTag[16];
    // The remainder keeps the number to five digits, so the tag is exactly 8 characters: 123456
    // becomes NMS23456.
    std::snprintf(shortTag, sizeof shortTag, "NMS%05d", index % 100000);
    CopyText(d.tag, sizeof d.tag, shortTag);
    CopyText(d.descriptor, sizeof d.descriptor, "SIMULATED DEVICE");
    CopyText(d.message, sizeof d.message, "STAND-IN NETWORK MANAGER");
    return d;
}

void DeviceAddress(const HartDevice& device, uint8_t out[5])
{
    // The address is the low 14 bits of the expanded type followed by the 24-bit device id. Type
    // 0x3a10 with id 0x100005 gives 3a 10 10 00 05.
    PutU16BE(out, device.expandedType);
    out[0] &= 0x3f;
    PutU24BE(out + 2, device.deviceId);
}

size_t AnswerRequest(HartDevice& device, const uint8_t* frame, size_t length, double seconds, int forcedCode,
                     uint8_t* out, size_t capacity)
{
    // Both headers must fit, 5 bytes in and 6 out. This also keeps the unsigned subtractions below
    // from wrapping; 0 tells the caller there is no answer.
    if (length < 5 || capacity < 6) return 0;
    const uint16_t cmd = GetU16BE(frame + 2);
    const uint8_t* req = frame + 5;
    const size_t n = std::min<size_t>(frame[4], length - 5);

    uint8_t data[kMaxPayload];
    // Six bytes are held back for the reply header. capacity must be at most kMaxPayload + 6,
    // because data holds no more than kMaxPayload.
    Answer a(data, capacity - 6);
    bool echo = false;
    uint8_t rc = 0;
    // A forced code replaces the command entirely: it is not run and the device stays unchanged. A
    // negative value means a normal answer.
    if (forcedCode >= 0) {
        rc = static_cast<uint8_t>(forcedCode);
    } else if (frame[4] > length - 5) {
        // The frame announces more data than it brings, so the command is refused before it can
        // act on a shortened request.
        rc = kRcTooFewDataBytes;
    } else {
        rc = AnswerCommand(device, cmd, req, n, seconds, a, &echo);
        if (echo) a.Bytes(req, n);
    }
    // Error codes carry no data; an answer too long for the element is refused.
    size_t dataLength = forcedCode >= 0 || (rc >= 1 && rc <= 7) || rc >= 64 ? 0 : a.Size();
    if (a.Overflowed()) {
        rc = kRcInvalidSelection;
        dataLength = 0;
    }
    out[0] = 0;  // device status
    out[1] = 0;  // extended device status
    PutU16BE(out + 2, cmd);
    // The length counts the response code as well: 24 data bytes give 25 here and 30 bytes in all.
    out[4] = static_cast<uint8_t>(dataLength + 1);
    out[5] = rc;
    std::memcpy(out + 6, data, dataLength);
    return 6 + dataLength;
}

size_t BurstPayload(const HartDevice& device, double seconds, uint8_t* out, size_t capacity)
{
    // A request for command 3 with no data: two leading bytes, the 16-bit command and a count of
    // 0, the shortest frame AnswerRequest accepts.
    static constexpr uint8_t kCommand3[] = {0, 0, 0, 3, 0};
    HartDevice copy = device;  // reads never change the device, but the answer path is shared
    return AnswerRequest(copy, kCommand3, sizeof kCommand3, seconds, -1, out, capacity);
}


}  // namespace nmsim
