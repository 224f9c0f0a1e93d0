/*
 * Builds a sorted register map for slave ids 1 to 255 plus four gateway counters and serves reads
 * from it in two stages. The request handler checks the range and the state of the covered devices
 * and posts the outcome; ReadCondensedRegisters later turns stored data into register bytes. Both
 * use ValidateCondensedMappingRequest to turn an address range into a run of whole entries of
 * m_map. BuildCondensedModbusMapping has to run first, since lookups in the zeroed map find
 * nothing.
 */
#include "modbus/modbus_condensed.h"

#include <array>
#include <cstring>

#include "core/bytes.h"
#include "core/log.h"
#include "core/pool.h"
#include "devicedb/cmddata.h"
#include "devicedb/lookup.h"
#include "modbus/modbus_handler.h"

namespace {

constexpr int kFirstSlave = 1;
constexpr int kLastSlave = 255;
constexpr uint16_t kCmd3 = 3;

// One value within a slave's block of ten registers. The six widths add up to 2+2+2+2+1+1 = 10, so
// neighbouring slaves' blocks touch and one read may cross from one device to the next.
struct DeviceEntryTemplate {
    uint8_t offset;
    uint8_t registers;
    uint16_t command;
    MbGetValueFunc value;
};

constexpr std::array<DeviceEntryTemplate, 6> kDeviceEntries{{
    {.offset = 0, .registers = 2, .command = kCmd3, .value = GetDevPV},
    {.offset = 2, .registers = 2, .command = kCmd3, .value = GetDevSV},
    {.offset = 4, .registers = 2, .command = kCmd3, .value = GetDevTV},
    {.offset = 6, .registers = 2, .command = kCmd3, .value = GetDevQV},
    // The battery register carries the high half of the big-endian float.
    {.offset = 8, .registers = 1, .command = kMbNoCommand, .value = GetDevBattLife},
    {.offset = 9, .registers = 1, .command = kMbNoCommand, .value = GetDevNumNeighbors},
}};

constexpr std::array<MbGetValueFunc, 4> kGatewayEntries{GetGwStatus, GetGwWiHartDeviceCnt, GetGwTotalDeviceCnt,
                                                        GetGwLiveDeviceCnt};
constexpr uint16_t kGatewayFirstRegister = 9996;

using CondensedTable = std::array<ModbusMappingEntry, kCondensedMappingEntries>;

// Yields 255 x 6 + 4 = 1534 entries in ascending address order. Slave 12's second value, for
// example, starts at 12 x 10 + 2 = 122.
constexpr CondensedTable MakeCondensedMapping()
{
    CondensedTable table{};
    size_t n = 0;
    for (int slave = kFirstSlave; slave <= kLastSlave; ++slave) {
        for (const DeviceEntryTemplate& t : kDeviceEntries) {
            ModbusMappingEntry& e = table[n++];
            e.StartingAddress = static_cast<uint16_t>(slave * 10 + t.offset);
            e.NumberOfRegs = t.registers;
            e.CmdIdName = t.command;
            e.IsGatewayValue = 0;
            e.GetValue = t.value;
            e.SlaveId = static_cast<uint8_t>(slave);
        }
    }
    for (size_t i = 0; i < kGatewayEntries.size(); ++i) {
        ModbusMappingEntry& e = table[n++];
        e.StartingAddress = static_cast<uint16_t>(kGatewayFirstRegister + i);
        e.NumberOfRegs = 1;
        e.CmdIdName = kMbNoCommand;
        e.IsGatewayValue = 1;
        e.GetValue = kGatewayEntries[i];
        e.SlaveId = kModbusGatewayUnitId;
    }
    return table;
}

// Entries may touch but not overlap. Pinning the last entry to 9999 also catches a table whose
// tail was left unfilled, because those entries would start at 0.
constexpr bool SortedAndDisjoint(const CondensedTable& table)
{
    for (size_t i = 1; i < table.size(); ++i)
        if (table[i - 1].StartingAddress + table[i - 1].NumberOfRegs > table[i].StartingAddress) return false;
    return table.back().StartingAddress == kCondensedLastRegister;
}
static_assert(SortedAndDisjoint(MakeCondensedMapping()), "the condensed map is searched by bisection");
// The last device register is 2559, so the gateway entries appended after the devices keep the
// order the bisection needs.
static_assert(kLastSlave * 10 + 9 < kGatewayFirstRegister);

CondensedTable m_map{};  // CondensedModbusMapping: zero until built

// The gateway has no process values of its own: the entries of N = 254 are
// answered "target failed" rather than from the gateway record.
bool IsGatewayDeviceEntry(const ModbusMappingEntry& e) { return e.IsGatewayValue == 0 && e.SlaveId == kModbusGatewayUnitId; }

// The pointer must come from m_map and not be null; callers look the entry up or validate the
// range first.
int IndexOf(const ModbusMappingEntry* entry) { return static_cast<int>(entry - m_map.data()); }

}  // namespace

void BuildCondensedModbusMapping() { m_map = MakeCondensedMapping(); }

// Only the exact first register of an entry matches. Address 11, the second half of slave 1's
// first value, gives null, so a read cannot begin inside a float.
const ModbusMappingEntry* FindCondensedMappingEntry(uint16_t address)
{
    size_t low = 0;
    size_t high = m_map.size();
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        const uint16_t at = m_map[mid].StartingAddress;
        // An entry with no registers exists only while the map is unbuilt; without this test
        // address 0 would match a zeroed entry.
        if (at == address) return m_map[mid].NumberOfRegs == 0 ? nullptr : &m_map[mid];
        if (at < address)
            low = mid + 1;
        else
            high = mid;
    }
    return nullptr;
}

// Walks entries until the count is used up exactly. From register 10, a count of 4 takes two
// entries of 2 and succeeds with 2; a count of 3 leaves 1 register for the second entry and fails.
// *entries is written only on success, and as 125 registers hold at most 125 entries it fits one
// byte.
int ValidateCondensedMappingRequest(uint16_t start, uint16_t count, uint8_t* entries)
{
    if (start < kCondensedFirstRegister || start > kCondensedLastRegister) return 0;
    if (count < 1 || count > kMbMaxReadRegisters) return 0;
    const ModbusMappingEntry* entry = FindCondensedMappingEntry(start);
    if (entry == nullptr) return 0;
    uint32_t remaining = count;
    uint8_t covered = 0;
    for (int i = IndexOf(entry); i < kCondensedMappingEntries; ++i) {
        const ModbusMappingEntry& e = m_map[i];
        // Refuses ranges that run over a hole: start 2558 with count 3 passes 2558 and 2559, then
        // meets 9996 instead of 2560.
        if (i > IndexOf(entry) && m_map[i - 1].StartingAddress + m_map[i - 1].NumberOfRegs != e.StartingAddress)
            return 0;
        ++covered;
        if (remaining == e.NumberOfRegs) {
            if (entries != nullptr) *entries = covered;
            return 1;
        }
        if (remaining < e.NumberOfRegs) return 0;
        remaining -= e.NumberOfRegs;
    }
    return 0;
}

int fnCondensedModBusMessageHandler(int32_t socket, ModbusRequest* request)
{
    if (request == nullptr) return -1;
    // The condensed registers are read-only: a write is not echoed as if it had done something.
    if (request->frame[MB_ADU_FUNCTION] != MB_FUNC_READ_HOLDING_REGISTER) {
        PostModbusTxItem(socket, kModbusGatewayUnitId, QUEUE_STATUS_ILLEGAL_DATA_ADDRESS, request, kHartCmdNone);
        return -1;
    }
    const uint16_t start = GetU16BE(request->frame + MB_ADU_ADDRESS);
    const uint16_t count = GetU16BE(request->frame + MB_ADU_QUANTITY);
    uint8_t entries = 0;
    if (ValidateCondensedMappingRequest(start, count, &entries) != 1) {
        fnLog(2, "Request with start address %d and register length %d is invalid\n", start, count);
        PostModbusTxItem(socket, kModbusGatewayUnitId, QUEUE_STATUS_ILLEGAL_DATA_VALUE, request, kHartCmdNone);
        return -1;
    }
    QueueStatus status = QUEUE_STATUS_DATA_FRESH;
    // Stays the gateway's id when only gateway counters are read; those are skipped below and
    // count as fresh.
    uint8_t slave = kModbusGatewayUnitId;
    int32_t lastCommand = 0;
    const int first = IndexOf(FindCondensedMappingEntry(start));
    for (int i = first; i < first + entries && status == QUEUE_STATUS_DATA_FRESH; ++i) {
        const ModbusMappingEntry& e = m_map[i];
        if (e.IsGatewayValue == 1) continue;
        if (IsGatewayDeviceEntry(e)) {
            status = QUEUE_STATUS_MOTE_NOT_LIVE;
            break;
        }
        if (e.SlaveId != slave) {
            slave = e.SlaveId;
            // Forgotten per device, otherwise the next slave's command 3 would pass as already
            // checked.
            lastCommand = 0;
            if (IsDeviceConnectedBySlaveId(slave) != 1) {
                status = QUEUE_STATUS_MOTE_NOT_LIVE;
                break;
            }
        }
        // Battery and neighbour entries have no command whose age could be checked, and the four
        // process values share a single check.
        if (e.CmdIdName == kMbNoCommand || e.CmdIdName == kMbVariableCodes || e.CmdIdName == lastCommand) continue;
        lastCommand = e.CmdIdName;
        // Age is tested first because it can be cured by a refresh; the second check ends in a
        // refusal. Either outcome stops the loop at this device.
        if (IsDeviceDataStaleBySlaveId(slave, e.CmdIdName, STALE_CHECK_TIME_ONLY) == 1)
            status = QUEUE_STATUS_DATA_STALE;
        else if (IsDeviceDataStaleBySlaveId(slave, e.CmdIdName, STALE_CHECK_ACCEPT_255) == 1)
            status = QUEUE_STATUS_UNSUCCESSFUL_RESPONSE;
    }
    if (status == QUEUE_STATUS_DATA_STALE) {
        // The received request carries the 0x06; no second buffer is needed.
        IncNumStaleRequests(GetModbusRxThreadData());
        // Only the first stale device in the range is refreshed, since the loop stopped there; a
        // later read gets as far as the next one.
        const QueueStatus refresh = fnSendHartRefreshRequest(socket, slave, lastCommand);
        PostModbusTxItem(socket, slave, refresh, request, lastCommand);
        return -1;
    }
    const bool fresh = status == QUEUE_STATUS_DATA_FRESH;
    if (fresh) IncNumTimelyRequests(GetModbusRxThreadData());
    // The last argument marks a fresh item for the condensed map, which makes the register source
    // on ModbusTx call ReadCondensedRegisters.
    PostModbusTxItem(socket, slave, status, request, lastCommand, fresh ? 1 : 0);
    return fresh ? 0 : -1;
}

// Validates again because the queued item does not carry the entry count. After an exception,
// registers may already be partly filled and must not be sent.
MbException ReadCondensedRegisters(uint16_t start, uint16_t count, uint8_t* registers)
{
    uint8_t entries = 0;
    if (registers == nullptr || ValidateCondensedMappingRequest(start, count, &entries) != 1)
        return MB_EX_ILLEGAL_DATA_VALUE;
    const int first = IndexOf(FindCondensedMappingEntry(start));
    // One fetch of a device's command 3 answer serves its four values.
    uint8_t scratch[kWiHartRequestItemBytes];
    // -1 equals no slave id, so the first entry that needs stored data always fetches it.
    int fetchedSlave = -1;
    uint16_t fetchedCommand = 0;
    size_t at = 0;
    for (int i = first; i < first + entries; ++i) {
        const ModbusMappingEntry& e = m_map[i];
        uint8_t value[kMbValueMaxBytes]{};
        const uint8_t* data = nullptr;
        if (IsGatewayDeviceEntry(e)) return MB_EX_GATEWAY_TARGET_FAILED;
        // The converter's input depends on the entry: stored response bytes for a real command,
        // the slave id for other device entries, and null for gateway counters.
        if (e.IsGatewayValue == 0 && e.CmdIdName < kMbVariableCodes) {
            if (fetchedSlave != e.SlaveId || fetchedCommand != e.CmdIdName) {
                std::memset(scratch, 0, sizeof scratch);
                fetchedSlave = -1;
                if (GetHartCmdDataBySlaveId(1, e.SlaveId, e.CmdIdName, scratch, sizeof scratch) != 1) {
                    // Never another device's values under this slave id.
                    IncNumFailures(GetModbusTxThreadData());
                    fnLog(2, "%s", "\n Unable to retrieve HART response data from Database \n");
                    return MB_EX_GATEWAY_TARGET_FAILED;
                }
                fetchedSlave = e.SlaveId;
                fetchedCommand = e.CmdIdName;
            }
            data = scratch;
        } else if (e.IsGatewayValue == 0) {
            data = &e.SlaveId;
        }
        e.GetValue(data, value);
        // Values are packed without gaps. A read of 16 to 19 puts the float in bytes 0 to 3,
        // battery life in 4 and 5, and the neighbour count in 6 and 7.
        const size_t bytes = 2u * e.NumberOfRegs;
        if (at + bytes > 2u * count) return MB_EX_ILLEGAL_DATA_VALUE;
        std::memcpy(registers + at, value, bytes);
        at += bytes;
    }
    return MB_EX_NONE;
}
