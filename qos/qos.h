// The gateway's quality-of-service picture of the WirelessHART network: the
// QoS device table (a database client, one entry per WirelessHART device),
// the file "//var//www//XML//DeviceQosData.xml" written from it for the web
// interface, the network statistics published for the Modbus server, the
// gateway's path tables, the decoding of the motes' health reports, and the
// "QoSData" thread that drives it all.
//
// Lock order: the table mutex before the device database mutex and the
// "QoSData" client slot. The statistics, update-time and gateway-path mutexes
// are taken alone, never with another QoS mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/queue.h"
#include "core/thread_data.h"
#include "wihart/qos_replies.h"

inline constexpr int kQoSMaxDevices = 249;
inline constexpr uint32_t kQoSUpdateCyclePasses = 30;  // the cycle runs on the pass after this many
inline constexpr uint64_t kQoSNetStatsPeriodS = 899;   // statistics refetched once more than this has passed

// ---- The table: database client 0 ----------------------------------------------

// Allocates the table once (entries zeroed), its mutex and the QoS queue;
// the published statistics and times start from zero. 0 or -1.
int AllocQoSDataTable();
int FreeQoSDataTable();   // table, mutex and queue released; 0
int ClearQoSDataTable();  // every entry zeroed (not the header), under the table mutex; 0
// Registers the five callbacks above and below as database client 0 (the
// allocation runs at once).
void RegisterQoSDataTableClient();
// The first free entry takes the MAC and its file index; then the file is
// rewritten. -1 (logged, table and file unchanged) for no MAC, an empty or
// duplicate MAC, or a full table.
int AddNewDeviceToTable(const char* mac);
// The last used entry moves into the freed place; then the file is
// rewritten. -1 (logged) when the MAC is not in the table.
int DeleteDeviceFromTable(const char* mac);
size_t GetQoSDataTableSize();  // bytes of the one allocation

int LockQoSDataTable(const char* function);
int UnlockQoSDataTable(const char* function);
// Callers hold the table mutex. The entry of a non-empty MAC among the used
// entries: 0 and *index, or -1.
int GetDeviceIndexByMac(const char* mac, uint32_t* index);
int GetLastUsedDeviceIndex();  // 0 also for an empty table
void ClearDeviceEntryByIndex(int index);
int GetDeviceQoSDataFromTableByMac(const char* mac, QoSDeviceData* out);  // a copy; 0 or -1

// Per-device updaters: 0, or -1 for no MAC or a MAC not in the table.
int UpdateDeviceHealthReport(const char* mac, const DeviceHealthReport& report);
int GetLastNeighborHealthReportTimestamp(const char* mac, uint64_t* time);
int UpdateLastNeighborHealthReportTimestamp(const char* mac, uint64_t time);
int UpdateNumPacketsSentForDevice(const char* mac, uint64_t sent, uint64_t failed);
int UpdateNumPacketsRecievedForDevice(const char* mac, uint64_t received);
void IncrementMICFailuresTotal();  // one "netMoteInvalidMIC" event

// Replaces DeviceQosData.xml (a new file renamed over the old one) from the
// table: 0 saved; -1 for an empty table (the old file stays) or a failed save.
int CreateDeviceQoSDataXml();

// ---- Published statistics and path tables ----------------------------------------

int GetNetworkStatistics(QoSNetworkStats* out);  // the copy of the last update cycle; 0 or -1
uint64_t GetLastQoSUpdateTime();                 // wall-clock s of the last cycle, 0 before
// fGatewayCapacity from the used entries' packet periods; the caller holds
// the table mutex. Always -1.
int UpdateGatewayCapacity();

struct GatewayPathTable {
    uint16_t nNumPaths;
    QoSPathData sPaths[kQoSMaxPaths];
};
inline constexpr uint16_t kQoSPathRowsPerRead = 11;

// Up to 11 rows from start (out holds 11), *numPaths the count of paths: the
// published gateway table for fileIdx 0, else the device's entry. 0 or -1.
int GetDevicePathDataByIndex(int fileIdx, uint16_t start, uint16_t* numPaths, QoSPathData* out);
int GetDevicePathDataByMac(const char* mac, uint16_t start, uint16_t* numPaths, QoSPathData* out);
int GetNumberOfDevicePaths(int fileIdx, uint16_t* numPaths);
// The device's rows and path count zeroed (records 1..249); the database's
// reset of a device's cached data calls it with the database mutex released.
int ClearDevicePathData(int fileIdx);
int GetPathIndexByDevIndexAndPathId(int deviceIndex, uint32_t pathId, uint32_t* rowIndex);
int AddGatewayPathData(const QoSPathData* row);  // into the working table; 0 or -1
void LoadTestGatewayPathData();                  // five made-up paths into the published table
// The update cycle's last step: the working table sorted by path ID, copied
// into the published table, and zeroed.
void PublishGatewayPathTable();

// ---- Health reports ------------------------------------------------------------

// A command 780 neighbour entry in host order.
struct DecodedNeighborHealth {
    uint16_t nickname;
    uint8_t flags;
    int8_t meanRsl;
    uint16_t transmitted;
    uint16_t failedTransmits;
    uint16_t received;
};

// One <stdMoteReport> element. 0 or -1; a payload that is not whole hex text
// (even length, hex digits only) changes nothing.
int ParseHealthReportXmlResponse(const char* text);
int ParseHealthReportPayloadString(const char* mac, const char* payload, uint64_t time);
int ParseDeviceHealthReportPayload(const char* mac, const char* payload);    // command 779
int ParseNeighborHealthReportPayload(const char* mac, const char* payload);  // command 780
int UpdateDevicePathTraffic(const char* mac, const DecodedNeighborHealth* entry);

// ---- The "QoSData" thread (main's worker group GROUP_QOS_DATA) ----------------------

// What the update cycle asks of the manager, on client "QoSData"; tests put
// their own in. A null entry is the real query.
struct QoSManagerQueries {
    int (*getNetworkStatistics)(QoSNetworkStats* stats, int clientId);
    int (*getLostPacketsUpstream)(uint32_t* value, int clientId);
    int (*getMoteDataForAp)(int clientId);
};
struct QoSDataTiming {
    uint32_t sleepMs = 1000;      // at the head of every pass
    uint32_t queueWaitMs = 1000;  // the longest wait for health reports in a pass
    int64_t (*nowSeconds)() = nullptr;  // the wall clock; null: GetTimeSeconds
};
void SetQoSManagerQueries(const QoSManagerQueries& queries);
void SetQoSDataTiming(const QoSDataTiming& timing);

int CreateQoSDataThread(ThreadData** slot);  // 0 started
void StopQoSDataThread();                    // sleep 1 ms, run flag off
void DestroyQoSDataThread();                 // joins the thread, frees its record
void SetQoSDataThreadRunning(uint32_t value);
uint32_t GetQoSDataThreadRunning();
void SetQoSDataThreadSleepTime(uint32_t ms);
ThreadData* GetQoSDataThreadInfo();

// 1 queued, 0 refused (no queue yet or any more, or full): the caller keeps
// the item's WiHartRequest buffer and frees it.
int EnqueueItemToQoSThread(const QueueItem* item);
int ProcessQoSQueueItems();                // the items queued now; 0 when one was processed, else -1
void ProcessQoSQueueItem(QueueItem* item);  // decodes and always frees the buffer
// The header's update of a cycle: statistics (at most every 15 min), lost
// packets, capacity, counters, the update time and the published copy. 0.
int UpdateDeviceQoSData();
// One pass of run step 2: the pass count, the update cycle on every 31st,
// then the wait for health reports and their processing.
void RunQoSDataPass();
