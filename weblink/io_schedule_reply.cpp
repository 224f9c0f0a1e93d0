/*
 * Turns the stored results of the last IO schedule upload into the list of failures that the
 * socket reply prints. Error codes are looked up as texts, and the list handed out only points
 * into the static arrays here, so the next call overwrites it.
 */
#include "weblink/io_schedule.h"
#include "weblink/socket_cmd.h"

namespace {

// The last upload's failures as the reply lists them; filled on the "SocketCmd"
// thread right before the reply is written.
IoScheduleResults m_results;
IoScheduleFailedDevice m_devices[kIoScheduleMaxDevices];
const char* m_deviceTexts[kIoScheduleMaxDevices][kMaxIoScheduleDeviceErrors];
const char* m_gatewayTexts[kMaxIoScheduleGatewayErrors];

}  // namespace

int GetIoScheduleFailureList(IoScheduleFailureList* out)
{
    uint32_t gatewayFailed = 0;
    if (out == nullptr || GetIoScheduleResults(&m_results, &gatewayFailed) != 0) return -1;
    const uint32_t numDevices = m_results.numFailedDevices;
    for (uint32_t d = 0; d < numDevices; ++d) {
        // A reference rather than a copy: the .mac stored below comes from the row and is still
        // read after the loop ends.
        const IoScheduleResultRow& row = m_results.devices[d];
        for (uint8_t k = 0; k < row.errorCount; ++k) m_deviceTexts[d][k] = GetDeviceErrorText(row.errorCodes[k])->text;
        m_devices[d] = {.mac = row.MAC, .texts = m_deviceTexts[d], .numTexts = row.errorCount};
    }
    for (uint32_t k = 0; k < m_results.gatewayErrorCount; ++k) {
        m_gatewayTexts[k] = GetGatewayErrorText(m_results.gatewayErrorCodes[k])->text;
    }
    *out = {.devices = m_devices,
            .numDevices = numDevices,
            .gatewayFailed = gatewayFailed == 1,
            .gatewayTexts = m_gatewayTexts,
            .numGatewayTexts = m_results.gatewayErrorCount};
    return 0;
}
