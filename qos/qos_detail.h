// Inside the QoS module: the table as its parts share it.
#pragma once

#include "core/os.h"
#include "core/queue.h"
#include "qos/qos.h"

struct QoSDataTable {
    OsMutex mutex;  // normal, not recursive: no holder calls a function that takes it again
    QoSNetworkStats sNetStats;
    QoSDeviceData sDevices[kQoSMaxDevices];
};

// The table, or none before the allocation and after the free.
QoSDataTable* QoSTable();
// The QoS queue's owner pointer; the "QoSData" thread waits on it.
Queue** QoSQueue();
// The published copies and the path tables back to zero (at allocation).
void ResetQoSPublishedData();
// Under the statistics mutex: the published copy := stats; under the
// update-time mutex: the last update time := seconds.
void PublishQoSNetworkStats(const QoSNetworkStats& stats);
void SetLastQoSUpdateTime(uint64_t seconds);
// Entries from index 0 up to the first free one; callers hold the table mutex.
int QoSUsedDeviceCount(const QoSDataTable& table);
// Data notifications received so far (the notification channel's count).
uint64_t QoSDataNotificationCount();
