// hartgwd: the gateway service. Wires every component into the start-up
// order and the worker-group table; the order itself lives in core/service.
#include "board/gpio.h"
#include "core/pool.h"
#include "core/service.h"
#include "core/xml.h"
#include "devicedb/devicedb.h"
#include "gateway/gateway_commands.h"
#include "gateway/gateway_state.h"
#include "hartcmd/hart_tx_cmd.h"
#include "modbus/modbus.h"
#include "modbus/modbus_automap_order.h"
#include "modbus/modbus_condensed.h"
#include "modbus/modbus_tables.h"
#include "wihart/channel_blacklist.h"
#include "wihart/device_status.h"
#include "wihart/gateway_config.h"
#include "wihart/lnm_client.h"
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
    return c;
}

}  // namespace

int main()
{
    // The gateway's own identity and change counter, before anything reads or
    // writes the configuration.
    RegisterGatewayIdentityHandlers();
    RegisterConfigChangeCounter(IncrementConfigChangeCounter);
    // Requests to slave id 254 are served by the gateway's own command table.
    SetGatewayCommandRunner([](uint16_t command, const uint8_t* data) {
        return RunGatewayCommand(command, data, data != nullptr ? kHartTxRequestDataSize : 0, 1);
    });
    static const ServiceComponents components = MakeComponents();
    RunService(components, ServiceTiming{});
}
