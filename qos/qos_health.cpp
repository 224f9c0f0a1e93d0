// The motes' health reports as the manager forwards them: one
// <stdMoteReport> element with macAddr, time and the hex payload of one
// WirelessHART command (779 device health, 780 neighbour health, 787).
#include <cctype>
#include <cstring>

#include "core/bytes.h"
#include "core/log.h"
#include "core/xml.h"
#include "devicedb/lookup.h"
#include "devicedb/stores.h"
#include "qos/qos_detail.h"

namespace {

constexpr int kDebugSectionHealth = 32;
constexpr uint16_t kCmdDeviceHealth = 779;
constexpr uint16_t kCmdNeighborHealth = 780;
constexpr uint16_t kCmdNeighborSignalLevels = 787;
constexpr size_t kDeviceHealthPayloadChars = 26;
constexpr uint8_t kDeviceHealthByteCount = 10;
constexpr size_t kNeighborHeaderChars = 14;   // command, count, code, index, entries, total
constexpr size_t kNeighborEntryChars = 20;
constexpr size_t kNeighborEntryBytes = 10;
constexpr size_t kMinPayloadChars = 7;
// A payload as long as the longest text the report's element can carry.
constexpr size_t kMaxPayloadBytes = kXmlMaxStringLength / 2;

// The whole payload as bytes, once it is known to be hex text of even length.
struct Payload {
    uint8_t bytes[kMaxPayloadBytes];
    size_t chars;
};

bool DecodePayload(const char* text, Payload* out)
{
    const size_t n = strnlen(text, kXmlMaxStringLength + 1);
    if (n % 2 != 0 || n > 2 * kMaxPayloadBytes) return false;
    for (size_t i = 0; i < n; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    out->chars = n;
    return fnStringtoHex(out->bytes, text, sizeof out->bytes) == 0;
}

DecodedNeighborHealth DecodeNeighbor(const uint8_t* p)
{
    const NeighborHealthEntry* wire = reinterpret_cast<const NeighborHealthEntry*>(p);
    return DecodedNeighborHealth{
        .nickname = GetU16BE(wire->nickname),
        .flags = wire->flags,
        .meanRsl = wire->meanRsl,
        .transmitted = GetU16BE(wire->transmitted),
        .failedTransmits = GetU16BE(wire->failedTransmits),
        .received = GetU16BE(wire->received),
    };
}
static_assert(sizeof(NeighborHealthEntry) == kNeighborEntryBytes);

int ParseDevicePayload(const char* mac, const Payload& p)
{
    if (p.chars != kDeviceHealthPayloadChars) return -1;
    DeviceHealthReport report{};
    report.nPacketsGenerated = GetU16BE(p.bytes + 4);
    report.nPacketsTerminated = GetU16BE(p.bytes + 6);
    std::memcpy(report.u8Counters, p.bytes + 8, sizeof report.u8Counters);
    return UpdateDeviceHealthReport(mac, report);
}

int ParseNeighborPayload(const char* mac, const Payload& p)
{
    if (p.chars < kNeighborHeaderChars) return -1;
    const size_t k = p.bytes[5];
    if (p.chars < kNeighborHeaderChars + kNeighborEntryChars * k) return -1;
    int fileIdx = -1;
    GetFileIndexByMac(mac, &fileIdx);
    uint64_t transmitted = 0;
    uint64_t failed = 0;
    uint64_t received = 0;
    NeighborHealthEntry kept[kMaxNeighborEntries] = {};
    for (size_t i = 0; i < k; ++i) {
        const uint8_t* raw = p.bytes + kNeighborHeaderChars / 2 + i * kNeighborEntryBytes;
        const DecodedNeighborHealth entry = DecodeNeighbor(raw);
        transmitted += entry.transmitted;
        failed += entry.failedTransmits;
        received += entry.received;
        UpdateDevicePathTraffic(mac, &entry);
        if (i < kMaxNeighborEntries) std::memcpy(&kept[i], raw, sizeof kept[i]);
    }
    WriteNeighborHealthRecord(fileIdx, kept, k);
    UpdateNumPacketsRecievedForDevice(mac, received);
    UpdateNumPacketsSentForDevice(mac, transmitted, failed);
    return k > 0 ? 0 : -1;
}

int ParsePayload(const char* mac, const char* text, uint64_t time)
{
    DebugLog(kDebugSectionHealth, "START of ParseHealthReportPayloadString");
    if (strnlen(text, kMinPayloadChars) < kMinPayloadChars) {
        DebugLog(kDebugSectionHealth, "ERROR - Command payload is less than 6 bytes");
        return -1;
    }
    // Every character is checked before anything is stored, so a bad entry
    // after good ones cannot leave a report half applied.
    Payload p;
    if (!DecodePayload(text, &p)) {
        DebugLog(kDebugSectionHealth, "ERROR - Payload is not hex text");
        fnLog(2, "\n Error parsing health report payload = %s\n", text);
        return -1;
    }
    const uint16_t command = GetU16BE(p.bytes);
    const uint8_t byteCount = p.bytes[2];
    DebugLog(kDebugSectionHealth, "HART cmd = %d", command);
    DebugLog(kDebugSectionHealth, "  Length = %d", byteCount);
    int result = -1;
    if (command == kCmdDeviceHealth) {
        if (byteCount == kDeviceHealthByteCount) {
            if (p.chars != kDeviceHealthPayloadChars) {
                DebugLog(kDebugSectionHealth, "ERROR - Payload length != 26");
            } else {
                result = ParseDevicePayload(mac, p);
                if (result != 0) {
                    fnLog(2, "\n Error parsing Device Health Report payload = %s\n", text);
                    DebugLog(kDebugSectionHealth, "ERROR - ParseDeviceHealthReportPayload FAILED");
                }
            }
        }
    } else if (command == kCmdNeighborHealth) {
        uint64_t last = 0;
        if (byteCount < kNeighborHeaderChars || (byteCount - 4) % kNeighborEntryBytes != 0) {
            DebugLog(kDebugSectionHealth, "ERROR - Payload length is incorrect");
        } else if (GetLastNeighborHealthReportTimestamp(mac, &last) != 0) {
            DebugLog(kDebugSectionHealth, "ERROR - GetLastNeighborHealthReportTimestamp FAILED");
        } else if (last == time) {
            DebugLog(kDebugSectionHealth, "!!! ALERT - Last report time matches, no need to process");
            result = 0;
        } else {
            result = ParseNeighborPayload(mac, p);
            if (result == 0) {
                UpdateLastNeighborHealthReportTimestamp(mac, time);
            } else {
                DebugLog(kDebugSectionHealth, "ERROR - ParseNeighborHealthReportPayload FAILED");
                fnLog(2, "\n Error parsing Neighbor Health Report payload = %s\n", text);
            }
        }
    } else if (command == kCmdNeighborSignalLevels) {
        result = 0;
    }
    DebugLog(kDebugSectionHealth, "END of ParseHealthReportPayloadString");
    return result;
}

}  // namespace

int ParseHealthReportXmlResponse(const char* text)
{
    if (text == nullptr) {
        DebugLog(kDebugSectionHealth, "ERROR - In ParseHealthReportXmlResponse pXmlResponse is NULL");
        return -1;
    }
    const XmlDocOwner doc(XmlParseMemory(text, static_cast<int>(strlen(text))));
    xmlNodePtr root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (root == nullptr) {
        DebugLog(kDebugSectionHealth, "ERROR - In ParseHealthReportXmlResponse pXmlDocument is NULL");
        return -1;
    }
    char value[kXmlValueBufferSize];
    if (XmlGetChildValue(doc.get(), root, "macAddr", XML_VALUE_STRING, value, sizeof value) != 0) {
        DebugLog(kDebugSectionHealth, "ERROR - Getting macAddr tag failed");
        return -1;
    }
    char mac[kMacTextSize];
    CopyQoSMac(mac, value);
    uint64_t time = 0;
    if (XmlGetChildValue(doc.get(), root, "time", XML_VALUE_UINT64, &time, sizeof time) != 0) {
        DebugLog(kDebugSectionHealth, "ERROR - Getting time tag failed");
        time = 0;
    }
    if (XmlGetChildValue(doc.get(), root, "payload", XML_VALUE_STRING, value, sizeof value) != 0) {
        DebugLog(kDebugSectionHealth, "ERROR - Getting payload tag failed");
        return -1;
    }
    const int result = ParseHealthReportPayloadString(mac, value, time);
    if (result != 0) DebugLog(kDebugSectionHealth, "ERROR - ParseHealthReportPayloadString FAILED for dev MAC = %s", mac);
    return result;
}

int ParseHealthReportPayloadString(const char* mac, const char* payload, uint64_t time)
{
    if (mac == nullptr || payload == nullptr) return -1;
    return ParsePayload(mac, payload, time);
}

int ParseDeviceHealthReportPayload(const char* mac, const char* payload)
{
    Payload p;
    if (mac == nullptr || payload == nullptr || !DecodePayload(payload, &p)) return -1;
    return ParseDevicePayload(mac, p);
}

int ParseNeighborHealthReportPayload(const char* mac, const char* payload)
{
    Payload p;
    if (mac == nullptr || payload == nullptr || !DecodePayload(payload, &p)) return -1;
    return ParseNeighborPayload(mac, p);
}

int UpdateDevicePathTraffic(const char* mac, const DecodedNeighborHealth* entry)
{
    QoSDataTable* table = QoSTable();
    if (mac == nullptr || entry == nullptr || table == nullptr) return -1;
    LockQoSDataTable("UpdateDevicePathTraffic");
    int result = -1;
    uint32_t index = 0;
    char neighbor[kMacTextSize] = {};
    if (GetDeviceIndexByMac(mac, &index) == 0 && ReadMacByMoteId(entry->nickname, neighbor, sizeof neighbor) == 0) {
        const QoSDeviceData& device = table->sDevices[index];
        for (QoSPathData& row : table->sDevices[index].sPaths) {
            if (row.ePathDirection == QOS_PATH_UNUSED) continue;
            const char* other = std::strncmp(row.MoteAMac, device.MacAddress, kMacTextSize) == 0 ? row.MoteBMac : row.MoteAMac;
            if (std::strncmp(other, neighbor, kMacTextSize) != 0) continue;
            const float value = static_cast<float>(entry->transmitted + entry->failedTransmits) / 900.0f;
            if (device.fLinksPerSec != 0.0f) {
                row.sPathStats.fTraffic = value / device.fLinksPerSec;
                result = 0;
                break;
            }
        }
    }
    UnlockQoSDataTable("UpdateDevicePathTraffic");
    return result;
}
