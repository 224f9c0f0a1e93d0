// The manager's read-only QoS queries: network statistics, the lost-upstream
// counter, path statistics, a mote's paths, its mote data, source route and
// statistics. Each holds the caller's client slot for one getConfig call and
// hands the answer to its parser (qos_replies.h). 0, or the fault / -1 with
// the record as it was (a parser may have written part of it).
#pragma once

#include <cstdint>

#include "wihart/qos_replies.h"

// The 15-minute network statistics; on success also nLastNetStatsTime := now (wall-clock s).
int GetNetworkStatisticsData(QoSNetworkStats* stats, int clientId);
int GetLostPacketsUpstreamValue(uint32_t* value, int clientId);
// The row's path statistics by its path ID; on success their time := now.
int GetPathStatisticsDataByPathId(QoSPathData* path, int clientId);
// The paths of the device's MacAddress into its rows.
int GetAndUpdateAvailableDevicePaths(QoSDeviceData* device, int clientId);
// The mote data of the device's MacAddress.
int GetAndUpdateMoteData(QoSDeviceData* device, int clientId);
// Hops of mac's primary source route into device (whose MacAddress becomes mac).
int GetDeviceSourceRoutes(const char* mac, QoSDeviceData* device, int clientId);
int GetMoteStatisticsData(const char* mac, QoSMoteStats* stats, int clientId);
