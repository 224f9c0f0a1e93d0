// hartgwd: the gateway service. Wires every component into the start-up
// order and the worker-group table; the order itself lives in core/service.
#include "board/gpio.h"
#include "core/pool.h"
#include "core/service.h"
#include "core/xml.h"
#include "devicedb/devicedb.h"
#include "gateway/gateway_commands.h"
#include "gateway/gateway_state.h"
#include "gateway/gateway_services.h"
#include "hartcmd/hart_tx_cmd.h"
#include "hartip/hartip.h"
#include "hartip/hartip_reply.h"
#include "devicedb/lookup.h"
#include "modbus/modbus.h"
#include "modbus/modbus_automap_order.h"
#include "modbus/modbus_condensed.h"
#include "modbus/modbus_tables.h"
#include "periodic/periodic.h"
#include "wihart/channel_blacklist.h"
#include "wihart/device_status.h"
#include "wihart/dnm_watchdog.h"
#include "wihart/gateway_config.h"
#include "wihart/lnm_client.h"
#include "wihart/lnm_link.h"
#include "wihart/manager_requests.h"
#include "wihart/tx_stack.h"
#include "wihart/wihart.h"
#include "wihart/wihart_rx.h"
#include "wihart/wihart_tx.h"

namespace {

void DestroyPools()
{
    PoolMgrDestroyWiHartRequestPool();
    PoolMgrDestroyWiHartResponsePool();
    PoolMgrDestroyMbRequestPool();
    PoolMgrDestroyHartIpMsgPool();
}

// What the Periodic thread's actions reach outside the link; a null entry
// is an action whose module is not in this build yet.
PeriodicHooks MakePeriodicHooks()
{
    PeriodicHooks h{};
    h.getMoteLatencyValue = GetMoteLatencyValue;
    h.addNewDeviceToMappingOrderTable = [](int fileIdx) {
        uint32_t added = 0;
        return AddNewDeviceToMappingOrderTable(static_cast<uint32_t>(fileIdx), &added) == 1 && added == 1 ? 1 : 0;
    };
    h.notifyAutoModbusMappingChange = [](const char* caller) { NotifyAutoModbusMappingChange(caller); };
    return h;
}

// Components join this table as they are built; a null entry is skipped.
ServiceComponents MakeComponents()
{
    ServiceComponents c{};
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
    c.groups[GROUP_MODBUS] = WorkerGroup{CreateModbusThreads, StopModbusThreads, DestroyModbusThreads};
    c.groups[GROUP_HARTIP] = WorkerGroup{InitHartIp, StopHartIpThreads, DestroyHartIpThreads};
    c.clearPeriodicFunctions = ClearPeriodicFunctions;
    c.groups[GROUP_WBM] = {.create = CreateWbmThreads,
                           .stop = [] { StopWbmThreads(); },
                           .destroy = [] { DestroyWbmThreads(); }};
    c.groups[GROUP_PERIODIC] = {.create = [](ThreadData** slot, ThreadData**) { return CreatePeriodicThread(slot); },
                                .stop = StopPeriodicThread,
                                .destroy = DestroyPeriodicThread};
    return c;
}

}  // namespace

int main()
{
    // The gateway's own identity and change counter, before anything reads or
    // writes the configuration.
    RegisterGatewayIdentityHandlers();
    RegisterConfigChangeCounter(IncrementConfigChangeCounter);
    // The link's start-up runs inside the WirelessHART group and uses the
    // manager requests of this group.
    LnmLinkHooks link{};
    link.initPendingCommandTable = [] {
        InitPendingCommandTable();
        return 0;
    };
    link.resetNetwork = [](int clientId) { return ResetNetwork(clientId, 0); };
    link.getAndStoreApMoteMacAddr = [](int) { return GetAndStoreApMoteMacAddr(); };
    link.updatePendingCommandStatus = UpdatePendingCommandStatus;
    SetLnmLinkHooks(link);
    WiHartLinkHooks group{};
    group.initLnm = InitLNM;
    group.shutdownLnm = ShutdownLNM;
    group.raiseDnmWatchdogFlag = RaiseDnmWatchdogFlag;
    SetWiHartLinkHooks(group);
    // Requests to slave id 254 are served by the gateway's own command table.
    SetGatewayCommandRunner([](uint16_t command, const uint8_t* data) {
        return RunGatewayCommand(command, data, data != nullptr ? kHartTxRequestDataSize : 0, 1);
    });
    GatewayServices services{};
    FillHartIpDelayedResponseServices(&services);
    RegisterGatewayServices(services);
    // HART-IP serves while the gateway's own record is operational; its session
    // monitor and delayed-response checks run as Periodic jobs.
    SetHartIpHooks(MakeHartIpPduHooks([] { return IsDeviceOperational(0); }, RegisterPeriodicFunction));
    SetPeriodicHooks(MakePeriodicHooks());
    static const ServiceComponents components = MakeComponents();
    RunService(components, ServiceTiming{});
}
