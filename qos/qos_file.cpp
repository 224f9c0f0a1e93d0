// DeviceQosData.xml, the web interface's view of the QoS table.
#include <cstdio>
#include <cstring>

#include "core/bytes.h"
#include "core/log.h"
#include "core/service.h"
#include "core/xml.h"
#include "qos/qos_detail.h"

namespace {

constexpr int kDebugSectionQoS = 9;
constexpr size_t kNumberTextSize = 50;
constexpr size_t kTimeTextSize = 20;

class Element {
public:
    explicit Element(xmlNodePtr node) : node_(node) {}
    xmlNodePtr node() const { return node_; }
    // A child holding text only, or an empty one for text none.
    Element Add(const char* name, const char* text = nullptr) const
    {
        return Element(xmlNewTextChild(node_, nullptr, BAD_CAST name, text != nullptr ? BAD_CAST text : nullptr));
    }
    template <typename... Args>
    Element AddNumber(const char* name, const char* format, Args... args) const
    {
        char text[kNumberTextSize];
        std::snprintf(text, sizeof text, format, args...);
        return Add(name, text);
    }

private:
    xmlNodePtr node_;
};

void AddNetworkStatistics(const Element& root, const QoSNetworkStats& s)
{
    const Element stats = root.Add("NetworkStatistics");
    stats.AddNumber("NetReliability", "%.3f", static_cast<double>(s.fNetReliability));
    stats.AddNumber("NetPathStability", "%.3f", static_cast<double>(s.fNetPathStability));
    stats.AddNumber("NetLatency", "%.3f", s.nNetLatency / 1000.0);
    stats.AddNumber("LostUpstreamPackets", "%u", s.nLostUpstreamPackets);
    stats.AddNumber("NumPacketsArrived", "%llu", static_cast<unsigned long long>(s.nNumPacketsArrived));
    stats.AddNumber("GatewayCapacity", "%.3f", static_cast<double>(s.fGatewayCapacity));
    stats.AddNumber("PacketsTx", "%llu", static_cast<unsigned long long>(s.nPacketsTx));
    stats.AddNumber("PacketsTxFails", "%llu", static_cast<unsigned long long>(s.nPacketsTxFails));
    stats.AddNumber("NumMICFailures", "%llu", static_cast<unsigned long long>(s.nNumMICFailures));
    stats.AddNumber("NumSeqErrors", "%llu", static_cast<unsigned long long>(s.nNumSeqErrors));
    stats.AddNumber("PacketsRx", "%llu", static_cast<unsigned long long>(s.nPacketsRx));
}

void AddPaths(const Element& device, const QoSDeviceData& entry)
{
    const Element paths = device.Add("Paths");
    for (const QoSPathData& row : entry.sPaths) {
        if (row.nPathId == 0) break;
        if (row.nNumLinks == 0 || row.ePathDirection == QOS_PATH_UNUSED) continue;
        const Element path = paths.Add("Path");
        path.AddNumber("PathId", "%u", row.nPathId);
        const char* neighbor = std::strncmp(row.MoteAMac, entry.MacAddress, kMacTextSize) == 0 ? row.MoteBMac : row.MoteAMac;
        char colons[kMacTextSize];
        fnConvertDashMacToColon(neighbor, colons);
        path.Add("NeighborMac", colons);
        path.AddNumber("NumLinks", "%u", static_cast<unsigned>(row.nNumLinks));
        path.AddNumber("PathQuality", "%.3f", static_cast<double>(row.fPathQuality));
        const Element stats = path.Add("PathStatistics");
        // The mean of both directions, truncated toward zero, as a 16-bit value.
        const int16_t rssi = static_cast<int16_t>((row.sPathStats.nAtoBrssi + row.sPathStats.nBtoArssi) / 2);
        stats.AddNumber("RSSI", "%d", static_cast<int>(rssi));
        stats.AddNumber("Stability", "%.3f", static_cast<double>(row.sPathStats.fStability));
        stats.AddNumber("Traffic", "%.3f", static_cast<double>(row.sPathStats.fTraffic));
    }
}

void AddDevice(const Element& root, const QoSDeviceData& entry)
{
    const Element device = root.Add("Device");
    char colons[kMacTextSize];
    fnConvertDashMacToColon(entry.MacAddress, colons);
    device.Add("MacAddress", colons);
    const Element mote = device.Add("MoteData");
    mote.AddNumber("NumberOfJoins", "%u", entry.nNumJoins);
    mote.AddNumber("NumberOfNeighbors", "%u", entry.nNumNeighbors);
    mote.AddNumber("NumberOfActiveNeighbors", "%u", entry.nNumActiveNeighbors);
    mote.AddNumber("Bandwidth", "%llu", static_cast<unsigned long long>(entry.nAllocatedPkPeriod));
    mote.AddNumber("HopsToGateway", "%u", static_cast<unsigned>(entry.nHopsToGateway));
    mote.Add("MoteStatistics").AddNumber("AverageLatency", "%.3f", entry.sMoteStats.nAvgLatency / 1000.0);
    AddPaths(device, entry);
}

}  // namespace

int CreateDeviceQoSDataXml()
{
    DebugLog(kDebugSectionQoS, "\n********** START of CreateDeviceQoSDataXml **********");
    char now[kTimeTextSize] = {};
    if (fnGetFormattedCurrentTime(now, sizeof now, "%H:%M:%S") != 0) now[0] = '\0';
    QoSDataTable* table = QoSTable();
    if (table == nullptr) return -1;

    LockQoSDataTable("CreateDeviceQoSDataXml");
    int result = -1;
    const int used = QoSUsedDeviceCount(*table);
    if (used > 0) {
        const XmlDocOwner doc(xmlNewDoc(BAD_CAST "1.0"));
        xmlNodePtr rootNode = doc ? xmlNewNode(nullptr, BAD_CAST "QoSDevData") : nullptr;
        if (rootNode != nullptr) {
            xmlDocSetRootElement(doc.get(), rootNode);
            const Element root(rootNode);
            root.Add("LastUpdateTime", now);
            AddNetworkStatistics(root, table->sNetStats);
            for (int i = 0; i < used; ++i) AddDevice(root, table->sDevices[i]);
            // A new file renamed over the old one: the web interface never
            // finds the file missing or half written.
            result = XmlSaveDocument(doc.get(), kDeviceQosFile, 1);
        }
        if (result != 0) fnLog(2, "\n ERROR - %s could not be written\n", kDeviceQosFile);
    }
    DebugLog(kDebugSectionQoS, "\n********** END of CreateDeviceQoSDataXml **********");
    UnlockQoSDataTable("CreateDeviceQoSDataXml");
    return result;
}
