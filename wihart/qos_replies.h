// The records of the manager's QoS answers and the parsers that fill them:
// network statistics, the lost-upstream counter, path statistics, a mote's
// path list, mote data, source-route hops, mote statistics and the routing
// flag. Each parser takes one getConfig answer as text and writes only the
// record its caller gives; none takes a lock. The QoS table of the QoS thread
// is made of the same records.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>

#include "core/bytes.h"

inline constexpr int kQoSMaxPaths = 249;  // path rows of a device, and of the gateway's tables

enum QoSPipeStatus : uint32_t {
    QOS_PIPE_OFF = 0,
    QOS_PIPE_PENDING = 1,
    QOS_PIPE_ON_BI = 2,
    QOS_PIPE_ON_UP = 3,
    QOS_PIPE_ON_DOWN = 4,
};

enum QoSPathDirection : uint32_t {
    QOS_PATH_UNUSED = 0,
    QOS_PATH_ALL = 1,
    QOS_PATH_UPSTREAM = 2,
    QOS_PATH_DOWNSTREAM = 3,
};

// The network statistics of the QoS table's header, published whole.
struct QoSNetworkStats {
    float fNetReliability;
    float fNetPathStability;
    uint32_t nNetLatency;           // ms
    uint32_t nLostUpstreamPackets;  // the manager's lifetime count
    uint64_t nNumPacketsArrived;    // data notifications received
    uint64_t nPacketsTx;
    uint64_t nPacketsTxFails;
    uint64_t nPacketsRx;
    uint64_t nNumMICFailures;       // "netMoteInvalidMIC" events
    uint64_t nNumSeqErrors;
    float fGatewayCapacity;         // percent of the packet capacity left
    uint64_t nLastNetStatsTime;     // wall-clock s of the last statistics fetch; 0 none yet
};
static_assert(sizeof(QoSNetworkStats) == 80);

struct QoSMoteStats {
    float fReliability;
    uint32_t nAvgLatency;  // ms
    uint32_t nNumLostPackets;
    uint64_t nStatsTime;   // wall-clock s
};

struct QoSPathStats {
    int16_t nAtoBrssi;
    int16_t nBtoArssi;
    float fStability;
    float fTraffic;
    uint64_t nStatsTime;  // wall-clock s of the last statistics read
};

// One path row; path ID 0 marks a free row.
struct QoSPathData {
    uint32_t nPathId;
    char MoteAMac[kMacTextSize];
    char MoteBMac[kMacTextSize];
    uint16_t nNumLinks;
    uint32_t ePathDirection;  // QoSPathDirection
    float fPathQuality;
    QoSPathStats sPathStats;
    uint32_t nUpdated;        // 1 once written from an answer
};
// The gateway's path table is sorted with SortRecordsByKey, by the path ID first.
static_assert(sizeof(QoSPathData) == kSortRecordSize);
static_assert(offsetof(QoSPathData, nPathId) == 0);

// The last command 779 report of a device: counts in host order, then the
// five single bytes as received.
struct DeviceHealthReport {
    uint16_t nPacketsGenerated;
    uint16_t nPacketsTerminated;
    uint8_t u8Counters[5];
};

// One device of the QoS table, and the record the mote, path and statistics
// queries fill for their callers. An empty MacAddress marks a free entry.
struct QoSDeviceData {
    char MacAddress[kMacTextSize];
    uint32_t nNumJoins;
    uint32_t nNumNeighbors;
    uint32_t nNumActiveNeighbors;
    uint8_t nHopsToGateway;
    float fLinksPerSec;
    uint64_t nAllocatedPkPeriod;
    uint32_t eQoSPipeStatus;  // QoSPipeStatus
    uint32_t nMoteState;      // 0 "Operational", 1 any other state
    uint32_t nEnableRouting;
    QoSMoteStats sMoteStats;
    uint16_t nNumPaths;
    QoSPathData sPaths[kQoSMaxPaths];
    DeviceHealthReport sHealthReport;
    uint64_t nLastNeighborReportTime;
    uint64_t nNumPacketsSent;
    uint64_t nNumPacketsSentFailed;
    uint64_t nNumPacketsReceived;
    int32_t nFileIdx;  // -1 when the database has no record of the MAC
};

// A bounded copy of a MAC text into a kMacTextSize field: at most 24
// characters, always terminated, the rest zero.
void CopyQoSMac(char (&out)[kMacTextSize], const char* mac);

// ---- Parsers: 0, or -1 (also for a none argument or an answer that does not parse) ----

// stat15Min: netReliability and netLatency decide; netPathStability is kept when present.
int GetNetworkStatisticsFromXmlResponse(const char* reply, QoSNetworkStats* stats);
int GetLostUpstreamPacketsFromXmlResponse(const char* reply, uint32_t* value);
// abPwr, baPwr (one alone gives both RSSI values), stability; 0 when any was found.
int GetPathStatisticsFromXmlResponse(const char* reply, QoSPathStats* stats);
// Every Path element into the device's rows, then the rows compacted; -1 when
// there is none or one fails (rows written before it stay, no compaction).
int GetPathInfoFromXmlResponse(const char* reply, QoSDeviceData* device);
// The first Mote element: numJoins, numNeighbors, allocatedPkPeriod,
// linksPerSec, pipeStatus (each only when the one before was found), state,
// enableRouting; the result is that of enableRouting.
int GetMoteDataFromXmlResponse(const char* reply, QoSDeviceData* device);
// Hops of the first primaryPath: its macAddr entries other than the device's
// own MAC, at most 255. -1 and the count unchanged when there is none.
int GetHopsFromSourceRouteXmlResponse(const char* reply, QoSDeviceData* device);
// avgLatency, numLostPackets, reliability, voltage, temperature,
// chargeConsumption, each only when the one before was found; 0 and the
// statistics time only when all six were.
int GetMoteStatisticsFromXmlResponse(const char* mac, const char* reply, QoSMoteStats* stats);
// Mote/enableRouting: "true" 1, "false" 0, another text leaves it; 0 when the element was found.
int GetEnableRoutingFromXmlResponse(const char* reply, uint32_t* enabled);

// ---- Path rows -------------------------------------------------------------

// One Path element (pathId, moteAMac, moteBMac, numLinks, pathDirection,
// pathQuality, all required) stored with AddOrUpdatePathDataForDevice.
int GetPathDataFromPathNode(xmlDocPtr doc, xmlNodePtr node, QoSDeviceData* device);
// The first row whose path ID is 0 or the row's takes it, marked updated and
// keeping the old row's statistics. -1 when all 249 hold other paths.
int AddOrUpdatePathDataForDevice(QoSDeviceData* device, const QoSPathData* row);
