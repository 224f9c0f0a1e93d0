// Arbitrary answer blocks through the Rx command table into a database of an
// access point, an adapter with three sub-devices and a plain device.
// Input: blocks of command (2 bytes, big-endian), target and has-data (1:
// bits 0-1 the record, bit 7 has-data), byte count, response code, then up to
// byte-count data bytes (fewer at the end of the input). Bytes of the message
// past the received data hold a pattern, never zeros, so a parser that reads
// past its data shows it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/bytes.h"
#include "devicedb/cmddata.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "hartcmd/hart_rx_cmd.h"
#include "hartcmd/hart_tx_cmd.h"
#include "hartcmd/subdevice.h"

namespace {

constexpr char kAdapterMac[] = "00-1B-1E-00-00-00-00-01";
constexpr char kDeviceMac[] = "00-1B-1E-00-00-00-00-02";

int records[4];

int MappingStub(int, const char*) { return 0; }
void NotifyStub(const char*) {}
const HartRxLinks kLinks{.updateLongTagInMappingOrderTable = MappingStub, .notifyAutoModbusMappingChange = NotifyStub};

// The database is made once; each input starts from the same few records.
void BuildDatabase()
{
    static const bool made = InitializeDatabase() == 0;
    if (!made) std::abort();
    for (int i = 0; i < 8; ++i) ClearDeviceFromDatabase(i);
    records[0] = WriteNewDeviceRecordEntry(1, "00-1B-1E-00-00-00-00-00");
    records[1] = WriteNewDeviceRecordEntry(2, kAdapterMac);
    records[2] = WriteNewDeviceRecordEntry(3, kDeviceMac);
    const uint8_t adapter[5] = {0x0B, 0x26, 0x56, 0x34, 0x12};
    WriteDeviceDefinitionField(records[1], 22, adapter);
    WriteDeviceDefinitionField(records[1], 20, uint32_t{3});
    WriteDeviceDefinitionField(records[1], 27, uint32_t{3});
    WriteDeviceDefinitionField(records[1], 1, uint32_t{DEVICE_INIT_CMD_84_SUB_DEVICES});
    for (uint16_t k = 1; k <= 3; ++k) {
        int sub = WriteNewSubDeviceRecordEntry(kAdapterMac, k, 2);
        const uint8_t stored[5] = {0x0B, 0x26, static_cast<uint8_t>(k), 0x00, 0xA0};
        WriteDeviceDefinitionField(sub, 22, stored);
        if (k == 1) records[3] = sub;
    }
    for (int idx : records) SetDeviceConnectionStatus(idx, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Command 78's console dump prints every block to stdout: here it goes nowhere.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SetHartRxLinks(&kLinks);
    BuildDatabase();
    size_t pos = 0;
    while (size - pos >= 5) {
        HartMessage m;
        std::memset(&m, 0xA5, sizeof m);
        m.cmd = GetU16BE(data + pos);
        const int target = records[data[pos + 2] & 3];
        const int hasData = data[pos + 2] >> 7;
        m.ByteCount = data[pos + 3];
        m.ResponseCode = data[pos + 4];
        m.DeviceStatus = 0;
        m.ExtendedStatus = 0;
        pos += 5;
        size_t n = size - pos < m.ByteCount ? size - pos : m.ByteCount;
        std::memcpy(m.uHartResponseData, data + pos, n);
        pos += n;
        int32_t slot = fnGetHartCmdIdxByHartCmdResponse(m.cmd);
        if (slot >= 0) WriteDeviceDataRecord(target, slot, m, 1);
        int parsed = ParseHartRxResponse(m, target, hasData);
        if (parsed != 0 && parsed != -1) std::abort();
        if ((parsed == -1) != (GetHartRxCmdTableElement(m.cmd) == nullptr)) std::abort();
    }
    DeviceDefinitionRecord adapter{};
    ReadDeviceDefinition(records[1], &adapter);
    FinalizeSubDevices(records[1], adapter);
    if (CountSubDeviceHoldingSlotsInUse() > kNumSubDeviceHoldingSlots) std::abort();
    for (int slot = 0; slot < kNumSubDeviceHoldingSlots; ++slot) ClearSubDeviceHoldingSlot(slot);
    return 0;
}
