#include "wihart/wihart.h"

#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/os.h"
#include "core/pool.h"
#include "devicedb/lookup.h"
#include "hartcmd/gateway_record.h"
#include "hartcmd/hart_rx_cmd.h"
#include "hartcmd/hart_tx_cmd.h"
#include "config/device_status.h"
#include "wihart/lnm_channel.h"
#include "wihart/lnm_link.h"
#include "wihart/manager_requests.h"
#include "wihart/tx_stack.h"
#include "wihart/wihart_queues.h"
#include "wihart/wihart_rx.h"
#include "wihart/wihart_tx.h"

namespace {

WiHartTiming m_timing{};
ThreadData** m_rxSlot = nullptr;
ThreadData** m_txSlot = nullptr;

void RouteToRequester(const QueueItem* item)
{
    QueueItem copy = *item;
    RouteCompletedRequest(&copy);
}

const HartTxManagerLink kManagerLink{
    .sendHartRequest = SendHARTRequest,
    .getApMoteMac = GetApMoteMac,
    .raiseDnmWatchdogFlag = RaiseDnmWatchdogFlag,
};

// The channel's hooks are installed by InitLNM, which opens it.
void InstallLinks()
{
    SetHartTxManagerLink(&kManagerLink);
    SetWiHartRequestRouter(RouteToRequester);
    SetTxStackMoteReset(ResetMote);
}

}  // namespace

void SetWiHartTiming(const WiHartTiming& timing)
{
    m_timing = timing;
}

int InitWiHart(ThreadData** rxSlot, ThreadData** txSlot)
{
    if (rxSlot == nullptr || txSlot == nullptr) return -1;
    if (CreateWiHartRxThreadData(rxSlot) == nullptr) return -1;
    if (InitWiHartTxQueues(txSlot) != 0) {
        FreeWiHartRxThreadData(rxSlot);
        return -1;
    }
    m_rxSlot = rxSlot;
    m_txSlot = txSlot;
    AllocHartTxFrameBuffer();
    PoolMgrCreateWiHartRequestPool(kPoolBuffersAtStartUp);
    PoolMgrCreateWiHartResponsePool(kPoolBuffersAtStartUp);
    InstallLinks();
    SetWiHartRxRunning(1);
    SetWiHartRxWaitTimeout(kWiHartRxWaitTimeoutMs);
    SetWiHartTxRunning(1);
    SetWiHartTxWaitTimeout(kWiHartTxWaitTimeoutMs);

    const int lnm = InitLNM();
    if (lnm != 0) {
        fnLog(2, "\nERROR WIHART INIT, LNM INITIALIZATION FAILED\n");
        UpdateDeviceStatus(0, 3);
    } else {
        char mac[kApMacSize];
        CopyApMoteMac(mac);
        fnLog(1, "\nLNM init successful, AP Mote MAC is %s \n", mac);
        if (mac[0] != '\0' && IsMoteInDatabaseByMac(mac) != 1) WriteNewDeviceRecordEntry(1, mac);
        // The link start has just seen the access point operational, but before
        // its record existed: without this the gateway's record (Modbus unit 254,
        // the gateway's own HART answers) stayed down until the watchdog's first
        // check minutes later.
        SetGatewayLiveStatus(1);
    }
    const bool rxStarted = StartWiHartRxThread() == 0;
    const bool txStarted = StartWiHartTxThread() == 0;
    if (!rxStarted || !txStarted) return -1;
    return lnm;
}

int StopWiHartThreads()
{
    SetDnmReceiveThreadRunning(0);
    ManagerUnsubscribeAndLogout();
    SleepMs(m_timing.stopPauseMs);
    std::fputs("\nLNM Notification Shut Down", stdout);
    std::fflush(stdout);
    fnLog(1, "\nLNM Notification Shut Down\n");
    SetWiHartRxWaitTimeout(1);
    SetWiHartTxWaitTimeout(1);
    SetWiHartRxRunning(0);
    SetWiHartTxRunning(0);
    return 0;
}

int DestroyWiHartThreads()
{
    // Every thread that touches the channel, the queues or the pools ends first.
    DestroyDnmReceiveThread();
    SetWiHartRxRunning(0);
    SetWiHartTxRunning(0);
    // Joined, their records freed; the Tx queues stay until the link is released.
    FreeWiHartRxThreadData(m_rxSlot);
    FreeWiHartTxThreadData(m_txSlot);
    SetHartTxManagerLink(nullptr);
    SetWiHartRequestRouter(nullptr);
    SetTxStackMoteReset(nullptr);
    ShutdownLNM();
    fnLog(1, "\nLNM Shut Down\n");
    FreeHartTxFrameBuffer();
    fnLog(1, "\nSend frame\n");
    if (m_txSlot != nullptr) DestroyWiHartTxQueues(m_txSlot);
    fnLog(1, "\nFree Thread Data\n");
    m_rxSlot = nullptr;
    m_txSlot = nullptr;
    return 0;
}
