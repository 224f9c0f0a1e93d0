// hartgwd: the gateway service. Wires every component into the start-up
// order and the worker-group table (the order itself lives in core/service),
// and installs the hook tables through which a module reaches one above it.
// Calls down the layers are direct; only those upward joins are made here.
#include <cstdio>
#include <cstdlib>

#include "alarms/alarms.h"
#include "board/gpio.h"
#include "board/push_button.h"
#include "board/status_led.h"
#include "config/device_status.h"
#include "config/gateway_config.h"
#include "core/hooks.h"
#include "core/restart.h"
#include "core/service.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "devicedb/stores.h"
#include "gateway/gateway_commands.h"
#include "gateway/gateway_services.h"
#include "gateway/gateway_state.h"
#include "hartcmd/hart_rx_cmd.h"
#include "hartcmd/hart_tx_cmd.h"
#include "hartip/hartip.h"
#include "hartip/hartip_reply.h"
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
#include "wihart/dnm_watchdog.h"
#include "wihart/lnm_client.h"
#include "wihart/lnm_link.h"
#include "wihart/manager_requests.h"
#include "wihart/network_setup.h"
#include "wihart/tx_stack.h"
#include "wihart/wihart.h"
#include "wihart/wihart_rx.h"
#include "wihart/wihart_tx.h"

namespace {

// Every hook table main installs has each member set: a null one would drop
// its effect without a word, so it ends the start-up like the table checks.
template <typename Table>
const Table& AllSet(const char* name, const Table& table)
{
    const int unset = FirstUnsetHook(table);
    if (unset >= 0) {
        fprintf(stderr, "hartgwd: hook %d of %s is not set\n", unset, name);
        exit(-1);
    }
    return table;
}

// ---- Web interface link ------------------------------------------------------
// The device file and the request files run on the Periodic cycle and in the
// manager-watchdog group's start, recovery and destroy; the socket commands are
// their own group.

void AddWebLinkComponents(ServiceComponents& c)
{
    c.setWbmShutdownFlag = SetWbmShutdownFlag;
    c.groups[GROUP_SOCKET_CMD] = {.create = CreateSocketCmdThread,
                                  .stop = StopSocketCmdThread,
                                  .destroy = DestroySocketCmdThread};
}

// ---- end of the web interface link ----------------------------------------------

// ---- QoS data: worker slot 5 ------------------------------------------------------

const WorkerGroup kQoSDataGroup{
    .create = [](ThreadData** slot, ThreadData**) { return CreateQoSDataThread(slot); },
    .stop = StopQoSDataThread,
    .destroy = DestroyQoSDataThread,
};

// ---- end of QoS data

// ---- Board supervisor and alarms log ----------------------------------------
// The push button and the status LEDs go through the board supervisor; the
// alarms log follows the database.
void AddBoardAndAlarms(ServiceComponents& c)
{
    c.startPushButtonHandler = StartPushButtonHandler;
    c.toggleStatusLed = [](int mode) { fnToggleStatusLED(mode); };
    c.toggleDeviceGpio = [](int mode) { fnToggleDeviceGpio(mode); };
    c.initAlarmsAndWarnings = InitAlarmsAndWarnings;
    c.closeAlarmsAndWarnings = CloseAlarmsAndWarnings;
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
    c.checkHartTxCmdTable = [] { CheckHartTxCmdTable(); };
    c.writeConfigurationValue = WriteConfigurationValue;
    c.updateDeviceStatus = [](int state, int code) {
        return UpdateDeviceStatus(static_cast<uint8_t>(state), static_cast<uint32_t>(code));
    };
    c.initLnmClient = InitLNMClient;
    c.txStackCreate = TxStackCreate;
    c.txStackDestroy = TxStackDestroy;
    c.initializeDatabase = InitializeDatabase;
    c.shutdownDatabase = ShutdownDatabase;
    c.clearPeriodicFunctions = ClearPeriodicFunctions;
    c.groups[GROUP_WIHART] = {.create = InitWiHart,
                              .stop = [] { StopWiHartThreads(); },
                              .destroy = [] { DestroyWiHartThreads(); }};
    c.groups[GROUP_QOS_DATA] = kQoSDataGroup;
    c.groups[GROUP_MODBUS] = {CreateModbusThreads, StopModbusThreads, DestroyModbusThreads};
    c.groups[GROUP_HARTIP] = {InitHartIp, StopHartIpThreads, DestroyHartIpThreads};
    c.groups[GROUP_WBM] = {.create = CreateWbmThreads,
                           .stop = [] { StopWbmThreads(); },
                           .destroy = [] { DestroyWbmThreads(); }};
    c.groups[GROUP_PERIODIC] = {.create = [](ThreadData** slot, ThreadData**) { return CreatePeriodicThread(slot); },
                                .stop = StopPeriodicThread,
                                .destroy = DestroyPeriodicThread};
    AddWebLinkComponents(c);
    return c;
}

// The link (wihart) reaches the device file (weblink), the alarms log and
// the QoS thread.
constexpr LnmLinkHooks kLnmLinkHooks{
    .initWbmBinaryDeviceFile = InitWbmBinaryDeviceFile,
    .updateWbmBinaryDeviceFile = UpdateWbmBinaryDeviceFile,
    .freeWbmBinaryDeviceData = [] { (void)FreeWbmBinaryDeviceData(); },
    .logSystemAlarm = WriteSystemAlarmLine,
    .enqueueItemToQoSThread = EnqueueItemToQoSThread,
    .incrementMicFailuresTotal = IncrementMICFailuresTotal,
};

// The Periodic cycle reaches the web interface's request files and device
// file and the automatic Modbus mapping.
constexpr PeriodicHooks kPeriodicHooks{
    .removeDeletedDevicesFromDatabase = [] { (void)RemoveDeletedDevicesFromDatabase(); },
    .processModifiedSlaveIds = [] { (void)ProcessModifiedSlaveIds(); },
    .updateWbmBinaryDeviceFile = UpdateWbmBinaryDeviceFile,
    .addNewDeviceToMappingOrderTable = [](int fileIdx) {
        uint32_t added = 0;
        return AddNewDeviceToMappingOrderTable(static_cast<uint32_t>(fileIdx), &added) == 1 && added == 1 ? 1 : 0;
    },
    .notifyAutoModbusMappingChange = [](const char* caller) { NotifyAutoModbusMappingChange(caller); },
};

// The database's statistics log asks the manager link for a device's
// latency; a device's reset clears its QoS path rows.
constexpr DeviceStoreLinks kDeviceStoreLinks{
    .getMoteLatency = [](const char* mac, double* seconds) {
        return GetMoteLatency(mac, seconds, XMLRPC_CLIENT_DATABASE);
    },
    .clearDevicePathData = ClearDevicePathData,
};

// A device's new long tag follows into the automatic Modbus mapping.
constexpr HartRxLinks kHartRxLinks{
    .updateLongTagInMappingOrderTable = [](int fileIdx, const char* longTag) {
        return UpdateLongTagInMappingOrderTable(static_cast<uint32_t>(fileIdx), longTag);
    },
    .notifyAutoModbusMappingChange = [](const char* caller) { NotifyAutoModbusMappingChange(caller); },
};

// What the gateway's HART-IP commands need: the HART-IP delayed responses
// above them, and the manager requests, which the gateway's tests replace
// with fakes.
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
    return s;
}

}  // namespace

int main()
{
    // What joins what, before any thread runs. The gateway's own identity and
    // change counter come first: they are read as the configuration is.
    RegisterGatewayIdentityHandlers();                                 // hartcmd, config -> gateway
    RegisterGatewayRecordLinks();                                      // hartcmd -> gateway
    RegisterConfigChangeCounter(IncrementConfigChangeCounter);         // wihart -> gateway
    RegisterRestartAlarmWriter(WriteSystemAlarmLine);                  // core -> alarms
    SetStaleDataTimeoutSource(GetStaleDataTimerMs);                    // devicedb -> config
    SetMappingOrderRemoveFunc(RemoveDeviceFromMappingOrderTable);      // devicedb -> modbus
    SetDeviceStoreLinks(&AllSet("DeviceStoreLinks", kDeviceStoreLinks));  // devicedb -> wihart, qos
    SetHartRxLinks(&AllSet("HartRxLinks", kHartRxLinks));              // hartcmd -> modbus
    SetLnmLinkHooks(AllSet("LnmLinkHooks", kLnmLinkHooks));            // wihart -> weblink, alarms, qos
    SetFastPipePendingClear(ClearFastPipePendingFlag);                 // wihart -> weblink
    // Requests to slave id 254 are served by the gateway's own command table.
    SetGatewayCommandRunner([](uint16_t command, const uint8_t* data) {  // wihart -> gateway
        return RunGatewayCommand(command, data, data != nullptr ? kHartTxRequestDataSize : 0, 1);
    });
    SetPeriodicHooks(AllSet("PeriodicHooks", kPeriodicHooks));          // periodic -> weblink, modbus
    RegisterGatewayServices(AllSet("GatewayServices", MakeGatewayServices()));  // gateway -> hartip, wihart
    // HART-IP serves while the gateway's own record is operational; its session
    // monitor and delayed-response checks run as Periodic jobs.
    SetHartIpHooks(AllSet("HartIpHooks", MakeHartIpPduHooks([] { return IsDeviceOperational(0); },
                                                           RegisterPeriodicFunction)));
    static const ServiceComponents components = MakeComponents();
    RunService(AllSet("ServiceComponents", components), ServiceTiming{});  // core -> every folder
}
