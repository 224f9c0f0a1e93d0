/*
 * Brings the link group up step by step, ending with its two worker threads, which are walked to
 * their run state from here. The thread records and the started flag are shared between start and
 * stop, so one group can be up at a time. Stopping ends the threads first and counts the buffers
 * still reserved before it destroys the pools. Once the group is up, the remaining helpers wait
 * for a device to connect and post requests to the high-priority queue.
 */
#include "tests/wihart/wihart_group_support.h"

#include <cstring>

#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "tests/wihart/lnm_test_support.h"
#include "wihart/lnm_client.h"
#include "wihart/lnm_link.h"
#include "wihart/manager_requests.h"
#include "wihart/tx_stack.h"
#include "wihart/wihart.h"
#include "wihart/wihart_queues.h"
#include "wihart/wihart_rx.h"
#include "wihart/wihart_tx.h"

namespace wihartgroup {

namespace {

ThreadData* g_rx = nullptr;
ThreadData* g_tx = nullptr;
bool g_started = false;

// Main's side of the start-up handshake for one worker.
bool BringToRun(ThreadData* record)
{
    // The worker shows step 1 and is sent to 2, then reaches 4 by itself and is asked to run. In
    // the run state it starts again at step 1 and is sent to 2 once more. Each wait has its own 20
    // s limit.
    if (!WaitFor([&] { return GetThreadStep(record) == 1; })) return false;
    RequestThreadStep(record, 2);
    if (!WaitFor([&] { return GetThreadStep(record) == 4; })) return false;
    RequestThreadState(record, THREAD_STATE_RUN);
    // State and step are tested together, because step 1 was already seen once before the run
    // state.
    if (!WaitFor([&] { return GetThreadState(record) == THREAD_STATE_RUN && GetThreadStep(record) == 1; })) {
        return false;
    }
    RequestThreadStep(record, 2);
    return WaitFor([&] { return GetThreadStep(record) == 2; });
}

}  // namespace

uint32_t Reserved(PoolId pool)
{
    PoolStatistics stats{};
    PoolMgrGetStatistics(pool, &stats);
    return stats.currentlyReserved;
}

std::string StartLinkGroup(nmsimtest::NmsimProcess& nmsim, const std::vector<std::string>& nmsimArgs,
                           CompletionPostFunc post)
{
    if (!lnmtest::StartManager(nmsim, nmsimArgs)) return "the stand-in manager did not start";
    if (InitLNMClient() != 0) return "InitLNMClient";
    if (InitializeDatabase() != 0) return "InitializeDatabase";
    if (PoolMgrCreateHartIpMsgPool(50) != 0) return "the HART-IP pool";
    if (TxStackCreate() != 0) return "TxStackCreate";
    if (RegisterCompletionPost(COMPLETION_QUEUE_HARTIP_TX, post) != 0) return "RegisterCompletionPost";
    SetWiHartTiming(WiHartTiming{.stopPauseMs = 10});
    // The link's own start-up with its real manager requests: it resets the
    // network, so every mote joins again where the link can see it.
    LnmLinkTiming timing;
    timing.settleMs = 10;
    timing.apPollMs = 50;
    SetLnmLinkTiming(timing);
    if (InitWiHart(&g_rx, &g_tx) != 0) return "InitWiHart";
    // Set once InitWiHart has succeeded, so a stop after an earlier failure does not touch threads
    // that were not created.
    g_started = true;
    // Short passes so that the handshake does not take seconds.
    SetWiHartTxWaitTimeout(20);
    SetWiHartRxWaitTimeout(20);
    if (!BringToRun(g_rx)) return "WiHartRx did not reach run";
    if (!BringToRun(g_tx)) return "WiHartTx did not reach run";
    return "";
}

PoolCounts StopLinkGroup(nmsimtest::NmsimProcess& nmsim)
{
    if (g_started) {
        StopWiHartThreads();
        DestroyWiHartThreads();
        g_started = false;
    }
    TxStackDestroy();
    // Filled by position, in the order of the PoolCounts fields: HART-IP, response, request.
    const PoolCounts counts{Reserved(POOL_HARTIP_MSG), Reserved(POOL_WIHART_RESPONSE), Reserved(POOL_WIHART_REQUEST)};
    RegisterCompletionPost(COMPLETION_QUEUE_HARTIP_TX, nullptr);
    ShutdownDatabase();
    PoolMgrDestroyWiHartRequestPool();
    PoolMgrDestroyWiHartResponsePool();
    PoolMgrDestroyHartIpMsgPool();
    nmsim.Stop();
    // Puts default hooks and timing back, so that the next group does not inherit this one's.
    SetLnmLinkHooks(LnmLinkHooks{});
    SetLnmLinkTiming(LnmLinkTiming{});
    return counts;
}

bool WaitForDevice(const char* mac, int* fileIdx, uint8_t* slave, std::chrono::milliseconds timeout)
{
    int idx = -1;
    // The connection is asked for only after the MAC lookup has set idx. The outputs are written
    // on success alone.
    if (!WaitFor([&] { return GetMoteFileIndexByMac(mac, &idx) == 1 && IsDeviceConnected(idx) == 1; }, timeout)) {
        return false;
    }
    *fileIdx = idx;
    *slave = ReadSlaveIdByIndex(idx);
    return true;
}

bool PostHartIpRequest(uint32_t clientId, uint8_t slave, const char* mac, int32_t command, const uint8_t* data,
                       size_t size)
{
    QueueItem item;
    void* request = PoolMgrReserveWiHartRequestItem();
    // The caller must keep size within a request slot.
    if (request != nullptr && size > 0) std::memcpy(request, data, size);
    QueueItemInit(&item, clientId, 0, slave, QUEUE_STATUS_UNKNOWN, PoolMgrReserveHartIpMsgItem(), request, command,
                  mac);
    item.flags = kHartIpRequestFlags;
    // Once the queue accepts the item, the link owns both buffers. On a refusal they are released
    // here, so the caller has nothing to free either way.
    if (PostToWiHartHighPriorityQueue(&item) == 1) return true;
    PoolMgrFreeWiHartRequestItem(&item.wiHartData);
    PoolMgrFreeItemBySource(&item.clientItem, item.clientId);
    return false;
}

}  // namespace wihartgroup
