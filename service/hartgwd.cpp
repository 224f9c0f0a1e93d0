// hartgwd: the gateway service. Wires every component into the start-up
// order and the worker-group table; the order itself lives in core/service.
#include <cstddef>
#include <cstring>

#include "alarms/alarms.h"
#include "board/gpio.h"
#include "board/push_button.h"
#include "board/status_led.h"
#include "core/restart.h"
#include "core/pool.h"
#include "core/service.h"
#include "core/xml.h"
#include "devicedb/devicedb.h"
#include "devicedb/stores.h"
#include "gateway/gateway_commands.h"
#include "gateway/gateway_state.h"
#include "gateway/gateway_services.h"
#include "hartcmd/hart_rx_cmd.h"
#include "hartcmd/hart_tx_cmd.h"
#include "hartip/hartip.h"
#include "hartip/hartip_reply.h"
#include "devicedb/lookup.h"
#include "modbus/modbus.h"
#include "modbus/modbus_automap_order.h"
#include "modbus/modbus_condensed.h"
#include "modbus/modbus_mapping.h"
#include "modbus/modbus_tables.h"
#include "periodic/periodic.h"
#include "qos/qos.h"
#include "weblink/device_file.h"
#include "weblink/request_files.h"
#include "weblink/socket_cmd.h"
#include "wihart/channel_blacklist.h"
#include "config/device_status.h"
#include "wihart/dnm_watchdog.h"
#include "config/gateway_config.h"
#include "wihart/lnm_client.h"
#include "wihart/lnm_link.h"
#include "wihart/manager_queries.h"
#include "wihart/manager_requests.h"
#include "wihart/network_setup.h"
#include "wihart/tx_stack.h"
#include "wihart/wihart.h"
#include "wihart/wihart_rx.h"
#include "wihart/wihart_tx.h"

namespace {

// ---- Web interface link ------------------------------------------------------
// The device file and the request files run on the Periodic cycle and in the
// manager-watchdog group's start, recovery and destroy; the socket commands are
// their own group.

LnmLinkHooks WithWebLinkHooks(LnmLinkHooks h)
{
    h.initWbmBinaryDeviceFile = InitWbmBinaryDeviceFile;
    h.updateWbmBinaryDeviceFile = UpdateWbmBinaryDeviceFile;
    h.freeWbmBinaryDeviceData = [] { (void)FreeWbmBinaryDeviceData(); };
    return h;
}

void AddWebLinkComponents(ServiceComponents& c)
{
    c.setWbmShutdownFlag = SetWbmShutdownFlag;
    c.groups[GROUP_SOCKET_CMD] = {.create = CreateSocketCmdThread,
                                  .stop = StopSocketCmdThread,
                                  .destroy = DestroySocketCmdThread};
}

void InstallWebLink() { SetFastPipePendingClear(ClearFastPipePendingFlag); }

// ---- end of the web interface link ----------------------------------------------

void DestroyPools()
{
    PoolMgrDestroyWiHartRequestPool();
    PoolMgrDestroyWiHartResponsePool();
    PoolMgrDestroyMbRequestPool();
    PoolMgrDestroyHartIpMsgPool();
}

// ---- QoS data: worker slot 5, the link's health reports and MIC count, the
// Periodic thread's mote data and the database's reset of a device's paths.

const WorkerGroup kQoSDataGroup{
    .create = [](ThreadData** slot, ThreadData**) { return CreateQoSDataThread(slot); },
    .stop = StopQoSDataThread,
    .destroy = DestroyQoSDataThread,
};

LnmLinkHooks WithQoSLinkHooks(LnmLinkHooks link)
{
    link.enqueueItemToQoSThread = EnqueueItemToQoSThread;
    link.incrementMicFailuresTotal = IncrementMICFailuresTotal;
    return link;
}

int GetPeriodicMoteData(const char* mac, PeriodicMoteData* out, int clientId)
{
    // The query fills only the fields before the path rows, so only those
    // are cleared for each mote.
    QoSDeviceData device;
    std::memset(&device, 0, offsetof(QoSDeviceData, sPaths));
    CopyQoSMac(device.MacAddress, mac);
    if (out == nullptr || GetAndUpdateMoteData(&device, clientId) != 0) return -1;
    out->numNeighbors = device.nNumNeighbors;
    out->numJoins = device.nNumJoins;
    out->allocatedPkPeriod = device.nAllocatedPkPeriod;
    out->enableRouting = device.nEnableRouting;
    // The record tells "Operational" from the rest only.
    out->state = device.nMoteState == 0 ? kMoteStateOperational : 0;
    return 0;
}

// ---- end of QoS data

// What the Periodic thread's actions reach outside the link: the QoS mote
// data, the Modbus mapping order, the web interface's files and the alarm pass.
PeriodicHooks MakePeriodicHooks()
{
    PeriodicHooks h{};
    h.getAndUpdateMoteData = GetPeriodicMoteData;
    h.getMoteLatencyValue = GetMoteLatencyValue;
    h.addNewDeviceToMappingOrderTable = [](int fileIdx) {
        uint32_t added = 0;
        return AddNewDeviceToMappingOrderTable(static_cast<uint32_t>(fileIdx), &added) == 1 && added == 1 ? 1 : 0;
    };
    h.notifyAutoModbusMappingChange = [](const char* caller) { NotifyAutoModbusMappingChange(caller); };
    h.removeDeletedDevicesFromDatabase = [] { (void)RemoveDeletedDevicesFromDatabase(); };
    h.processModifiedSlaveIds = [] { (void)ProcessModifiedSlaveIds(); };
    h.updateWbmBinaryDeviceFile = UpdateWbmBinaryDeviceFile;
    h.checkAlarmsAndWarnings = CheckAlarmsAndWarnings;
    return h;
}

// The statistics log asks the manager for a device's latency.
const DeviceStoreLinks kDeviceStoreLinks = {
    .getMoteLatency = [](const char* mac, double* seconds) {
        return GetMoteLatency(mac, seconds, XMLRPC_CLIENT_DATABASE);
    },
    .clearDevicePathData = ClearDevicePathData,
};

// A device's new long tag follows into the automatic Modbus mapping.
const HartRxLinks kHartRxLinks = {
    .updateLongTagInMappingOrderTable = [](int fileIdx, const char* longTag) {
        return UpdateLongTagInMappingOrderTable(static_cast<uint32_t>(fileIdx), longTag);
    },
    .notifyAutoModbusMappingChange = [](const char* caller) { NotifyAutoModbusMappingChange(caller); },
};

// What the gateway's HART-IP commands need of the manager link and the
// device database, beside the delayed responses.
GatewayServices MakeGatewayServices()
{
    GatewayServices s{};
    FillHartIpDelayedResponseServices(&s);
    s.readBlacklistBitmap = [](uint16_t* bitmap) {
        int8_t channels[kNumChannels];
        if (GetBlacklistedChannelsFromNetworkManager(XMLRPC_CLIENT_GATEWAY, channels) != 0) return -1;
        *bitmap = 0;
        ChannelListToBitmap(channels, bitmap);
        return 0;
    };
    s.parseChannelList = ParseChannelListToBitmap;
    s.setFastPipe = [](const char* mac, uint32_t status) {
        return RequestUpdateToDeviceFastPipeStatus(mac, static_cast<int>(status), XMLRPC_CLIENT_HARTIP_TX);
    };
    s.setRouting = [](const char* mac, uint8_t routing) {
        return SetDeviceRoutingStatus(mac, routing, XMLRPC_CLIENT_HARTIP_TX) == 0 ? 0 : -1;
    };
    s.isNetworkIdChangePending = IsNetworkIdChangePending;
    s.getNetworkIdExchange = [](GatewayNetworkIdExchange* out) {
        const PendingCommandEntry e = GetPendingCommandEntry(PENDING_NETWORK_ID);
        // An idle row's callback id has every bit set: no exchange started.
        out->callbackId = e.callbackId == kNoPendingCallbackId ? 0 : static_cast<int32_t>(e.callbackId);
        out->updated = static_cast<int32_t>(e.updated);
        out->status = e.status;
        out->currentId = e.currentNetworkId;
        out->pendingId = e.pendingNetworkId;
        out->pendingFlag = static_cast<int32_t>(e.pendingFlag);
        return 0;
    };
    s.exchangeNetworkId = [](uint16_t id) {
        uint32_t callbackId = 0;
        return ExchangeNetworkId(id, &callbackId, XMLRPC_CLIENT_HARTIP_TX) == 0 ? 0 : -1;
    };
    s.isFastPipeActive = IsFastPipeActive;
    s.readFastPipeDeviceAddress = ReadFastPipeDeviceAddress;
    s.isTrendDataStale = [](int fileIdx, uint8_t trend) {
        int stale = 1;
        return IsTrendDataStale(fileIdx, trend, &stale) == 0 ? stale : 1;
    };
    s.readTrendData = [](int fileIdx, uint8_t trend, uint8_t* out, size_t capacity, size_t* length) {
        if (capacity < kTrendDataSize || ReadTrendData(fileIdx, trend, out) != 0) return -1;
        *length = kTrendDataSize;
        return 0;
    };
    s.resetDeviceCachedData = ResetDeviceCachedData;
    return s;
}

// ---- Board supervisor and alarms log ----------------------------------------
// The push button and the status LEDs go through the board supervisor; the
// alarms log follows the database and writes the restart's reason, the
// link's system alarms and the Periodic cycle's device alarms.
void AddBoardAndAlarms(ServiceComponents& c)
{
    c.startPushButtonHandler = StartPushButtonHandler;
    c.toggleStatusLed = [](int mode) { fnToggleStatusLED(mode); };
    c.initAlarmsAndWarnings = InitAlarmsAndWarnings;
    c.closeAlarmsAndWarnings = CloseAlarmsAndWarnings;
}

LnmLinkHooks WithSystemAlarms(LnmLinkHooks hooks)
{
    hooks.logSystemAlarm = WriteSystemAlarmLine;
    return hooks;
}
// ---- end of board supervisor and alarms log ------------------------------------

// ---- Modbus XML register mappings ---------------------------------------------
// Main's "Modbus map variables" step: the tables, then the mapping that
// REGCONFIGMODE records is current again. A bad or missing file only leaves
// unit 254 on the condensed map.
void AddModbusMappings(ServiceComponents& c)
{
    c.allocModbusMappingTables = [] {
        if (AllocModbusMappingTables() != 0) return -1;
        (void)RestoreModbusMappingFromConfig();
        return 0;
    };
    c.freeModbusMappingTables = FreeModbusMappingTables;
}

// ---- end of Modbus XML register mappings ---------------------------------------

// Every component of the start-up order and every worker group.
ServiceComponents MakeComponents()
{
    ServiceComponents c{};
    AddBoardAndAlarms(c);
    AddModbusMappings(c);
    c.buildCondensedModbusMapping = BuildCondensedModbusMapping;
    c.validateModbusTables = fnValidateModBusTables;
    c.writeConfigurationValue = WriteConfigurationValue;
    c.updateDeviceStatus = [](int state, int code) {
        return UpdateDeviceStatus(static_cast<uint8_t>(state), static_cast<uint32_t>(code));
    };
    c.toggleDeviceGpio = [](int mode) { fnToggleDeviceGpio(mode); };
    c.checkHartTxCmdTable = [] { CheckHartTxCmdTable(); };
    c.initXmlParser = [] { InitXmlParser(); };
    c.cleanupXmlParser = CleanupXmlParser;
    c.initLnmClient = InitLNMClient;
    c.initializeDatabase = [] {
        // Stored answers age by the configured stale-data time.
        SetStaleDataTimeoutSource(GetStaleDataTimerMs);
        SetMappingOrderRemoveFunc(RemoveDeviceFromMappingOrderTable);
        return InitializeDatabase();
    };
    c.shutdownDatabase = ShutdownDatabase;
    c.destroyPools = DestroyPools;
    c.txStackCreate = TxStackCreate;
    c.txStackDestroy = TxStackDestroy;
    c.groups[GROUP_WIHART] = {
        .create = InitWiHart,
        .stop = [] { StopWiHartThreads(); },
        .destroy = [] { DestroyWiHartThreads(); },
    };
    c.groups[GROUP_QOS_DATA] = kQoSDataGroup;
    c.groups[GROUP_MODBUS] = WorkerGroup{CreateModbusThreads, StopModbusThreads, DestroyModbusThreads};
    c.groups[GROUP_HARTIP] = WorkerGroup{InitHartIp, StopHartIpThreads, DestroyHartIpThreads};
    c.clearPeriodicFunctions = ClearPeriodicFunctions;
    c.groups[GROUP_WBM] = {.create = CreateWbmThreads,
                           .stop = [] { StopWbmThreads(); },
                           .destroy = [] { DestroyWbmThreads(); }};
    c.groups[GROUP_PERIODIC] = {.create = [](ThreadData** slot, ThreadData**) { return CreatePeriodicThread(slot); },
                                .stop = StopPeriodicThread,
                                .destroy = DestroyPeriodicThread};
    AddWebLinkComponents(c);
    return c;
}

}  // namespace

int main()
{
    // The gateway's own identity and change counter, before anything reads or
    // writes the configuration.
    RegisterGatewayIdentityHandlers();
    RegisterGatewayRecordLinks();
    RegisterConfigChangeCounter(IncrementConfigChangeCounter);
    // A restart's reason reaches the user's alarms file before the reboot.
    RegisterRestartAlarmWriter(WriteSystemAlarmLine);
    // The link's start-up runs inside the WirelessHART group and uses the
    // manager requests of this group.
    SetLnmLinkHooks(WithQoSLinkHooks(WithWebLinkHooks(WithSystemAlarms(ManagerRequestLinkHooks()))));
    InstallWebLink();
    WiHartLinkHooks group{};
    group.initLnm = InitLNM;
    group.shutdownLnm = ShutdownLNM;
    group.raiseDnmWatchdogFlag = RaiseDnmWatchdogFlag;
    SetWiHartLinkHooks(group);
    // Requests to slave id 254 are served by the gateway's own command table.
    SetGatewayCommandRunner([](uint16_t command, const uint8_t* data) {
        return RunGatewayCommand(command, data, data != nullptr ? kHartTxRequestDataSize : 0, 1);
    });
    SetDeviceStoreLinks(&kDeviceStoreLinks);
    SetHartRxLinks(&kHartRxLinks);
    RegisterGatewayServices(MakeGatewayServices());
    // HART-IP serves while the gateway's own record is operational; its session
    // monitor and delayed-response checks run as Periodic jobs.
    SetHartIpHooks(MakeHartIpPduHooks([] { return IsDeviceOperational(0); }, RegisterPeriodicFunction));
    SetPeriodicHooks(MakePeriodicHooks());
    static const ServiceComponents components = MakeComponents();
    RunService(components, ServiceTiming{});
}
