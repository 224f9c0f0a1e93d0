// Byte streams through the MBAP reassembly, the dispatch and the request
// handler into a device database, and every outcome through the replies of
// ModbusTx, as the two Modbus threads would run them.
//
// The database holds the access point (unit 254) and four field devices:
// slave 1 with fresh answers to every read row's command and a command 9
// request of three slots, slave 2 with the same answers gone stale, slave 3
// fresh with a bad response code on every other row, slave 4 not connected.
//
// Input: byte 0 splits the stream into two reads, as TCP may; byte 1 picks the
// status a HART write completes with; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/bytes.h"
#include "core/pool.h"
#include "core/queue.h"
#include "devicedb/cmddata.h"
#include "devicedb/cmdlayout.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "modbus/libKtoModBus/mb.h"
#include "modbus/libKtoModBus/mbframe.h"
#include "modbus/modbus.h"
#include "modbus/modbus_condensed.h"
#include "modbus/modbus_tables.h"
#include "wihart/wihart_queues.h"

namespace {

constexpr int32_t kToken = 0x00000101;
constexpr uint64_t kStoredAtMs = 1000000;
constexpr uint64_t kNowMs = kStoredAtMs + 200000;  // past the 120-s stale time of the old answers
constexpr int kDevices = 4;

uint64_t g_nowMs = kStoredAtMs;
uint64_t Clock() { return g_nowMs; }

// The statuses a write comes back with from the WirelessHART link.
constexpr QueueStatus kCompletions[] = {QUEUE_WIHART_SUCCESS, QUEUE_WIHART_TIMEOUT, QUEUE_WIHART_TX_FAILURE,
                                        QUEUE_DUPLICATE_ON_TX_STACK, QUEUE_STATUS_SEND_FAILURE,
                                        QUEUE_STATUS_UNKNOWN};

int g_records[kDevices + 1];
ThreadData* g_wiHartTx = nullptr;
ModbusTxState g_txState;
QueueStatus g_completion = QUEUE_WIHART_SUCCESS;

void Store(int fileIdx, uint16_t command, uint8_t code)
{
    const int32_t slot = GetResponseCmdIdx(command);
    const size_t size = GetHartCmdSlotSize(slot);
    if (slot < 0 || size == 0) return;
    HartMessage m{};
    m.cmd = command;
    m.ResponseCode = code;
    m.ByteCount = static_cast<uint8_t>(size);
    for (size_t i = 0; i < size && i < sizeof m.uHartResponseData; ++i)
        m.uHartResponseData[i] = static_cast<uint8_t>(i * 7 + command);
    if (WriteDeviceDataRecord(fileIdx, slot, m, 1) != 0) std::abort();
}

void StoreAnswers(int fileIdx, bool badEveryOther)
{
    for (int row = 0; row < kModbusReadTableRows; ++row) {
        const ModbusRegisterTableRow* r = GetModBusTableRowByIndex(row, MB_READ);
        if (r == nullptr || r->HartCommand < 0) continue;
        Store(fileIdx, static_cast<uint16_t>(r->HartCommand), badEveryOther && row % 2 == 1 ? 5 : 0);
    }
}

void SetUpOnce()
{
    BuildCondensedModbusMapping();
    SetDatabaseClock(Clock);
    if (InitializeDatabase() != 0) std::abort();
    if (PoolMgrCreateMbRequestPool(kPoolBuffersAtStartUp) != 0) std::abort();
    if (PoolMgrCreateWiHartRequestPool(kPoolBuffersAtStartUp) != 0) std::abort();
    if (InitWiHartTxQueues(&g_wiHartTx) != 0) std::abort();
    *GetModbusTxQueue() = QueueCreate();
    if (*GetModbusTxQueue() == nullptr) std::abort();
    vMBSetRequestSink(GetModbusRequestSink());
}

// Each input starts from the same records and stored answers.
void BuildDatabase()
{
    for (int i = 0; i <= kDevices; ++i) ClearDeviceFromDatabase(i);
    g_nowMs = kStoredAtMs;
    g_records[0] = WriteNewDeviceRecordEntry(1, "00-1B-1E-00-00-00-00-01");
    for (int n = 1; n <= kDevices; ++n) {
        char mac[24];
        std::memcpy(mac, "00-1B-1E-00-00-00-10-00", sizeof mac);
        mac[22] = static_cast<char>('0' + n);
        g_records[n] = WriteNewDeviceRecordEntry(static_cast<uint32_t>(n + 1), mac);
        if (g_records[n] <= 0 || ReadSlaveIdByIndex(g_records[n]) != n) std::abort();
    }
    for (int n = 0; n < kDevices; ++n) SetDeviceConnectionStatus(g_records[n], 0);
    // The command 9 request first: storing it marks the answer as never received.
    const uint8_t cmd9[kNumCmd9RequestBytes] = {0, 1, 2, 0, 0, 0, 0, 0, 3};
    SetStoredCmd9Request(cmd9, 1);
    StoreAnswers(g_records[2], false);
    g_nowMs = kNowMs;
    StoreAnswers(g_records[1], false);
    StoreAnswers(g_records[3], true);
}

// The reply must answer its request, in its own frame and size.
void CheckReply(const uint8_t* request, const uint8_t* reply, size_t size)
{
    if (size == 0) return;
    if (size < kMbExceptionFrameSize || size > kMbMaxAdu) __builtin_trap();
    if (GetU16BE(reply + MB_ADU_LENGTH) != size - (kMbapHeaderSize - 1)) __builtin_trap();
    if (std::memcmp(reply, request, 4) != 0 || reply[MB_ADU_UNIT_ID] != request[MB_ADU_UNIT_ID]) __builtin_trap();
    const uint8_t fc = request[MB_ADU_FUNCTION];
    if (reply[MB_ADU_FUNCTION] == (fc | MB_FUNC_ERROR)) {
        if (size != kMbExceptionFrameSize || reply[8] == MB_EX_NONE) __builtin_trap();
        return;
    }
    if (reply[MB_ADU_FUNCTION] != fc) __builtin_trap();
    if (fc == MB_FUNC_READ_HOLDING_REGISTER) {
        const uint16_t quantity = GetU16BE(request + MB_ADU_QUANTITY);
        if (quantity < 1 || quantity > kMbMaxReadRegisters) __builtin_trap();
        if (reply[8] != 2 * quantity || size != kMbReadReplyHeaderSize + 2u * quantity) __builtin_trap();
    } else if (size != kMbWriteEchoSize || std::memcmp(reply + 8, request + 8, 4) != 0) {
        __builtin_trap();
    }
}

// ModbusTx's turn: every queued item answered and its buffers returned.
void DrainModbusTx()
{
    QueueItem item;
    while (QueueDequeue(GetModbusTxQueue(), &item) == 1) {
        uint8_t request[kMbMaxAdu]{};
        if (item.clientItem != nullptr) std::memcpy(request, item.clientItem, sizeof request);
        uint8_t reply[kMbMaxAdu];
        const size_t size = BuildModbusTxReply(item, g_txState, reply);
        if (size > 0 && item.clientItem == nullptr) __builtin_trap();  // nobody to answer
        CheckReply(request, reply, size);
        PoolMgrFreeMbRequestItem(&item.clientItem);
        if (item.wiHartData != nullptr) PoolMgrFreeWiHartRequestItem(&item.wiHartData);
    }
}

// The link's turn: refreshes answer only the database; writes come back with
// the chosen status, their request data released by the link.
void CompleteHartRequests()
{
    QueueItem item;
    while (QueueDequeue(GetWiHartTxMedQueue(), &item) == 1) {
        if (item.clientItem != nullptr || item.wiHartData != nullptr) __builtin_trap();  // refreshes carry nothing
    }
    while (QueueDequeue(GetWiHartTxHighQueue(), &item) == 1) {
        if (item.clientItem == nullptr || item.wiHartData == nullptr) __builtin_trap();
        PoolMgrFreeWiHartRequestItem(&item.wiHartData);
        item.queueStatus = g_completion;
        (void)EnqueueItemToModbusTx(item);
    }
}

void OnFrame(void*, const uint8_t* frame, size_t length)
{
    if (length < kMbapHeaderSize + 1 || length > kMbMaxAdu) __builtin_trap();
    const MbDispatchResult result = eMBTCPDispatchFrame(kToken, frame, length);
    const int outcomes = QueueGetCount(GetModbusTxQueue()) + QueueGetCount(GetWiHartTxHighQueue());
    // Exactly one outcome per request: one reply item, or one write in flight.
    if (outcomes != (result == MbDispatchResult::HANDED_ON ? 1 : 0)) __builtin_trap();
    CompleteHartRequests();
    DrainModbusTx();
}

void CheckPoolsEmpty()
{
    for (PoolId pool : {POOL_MODBUS_REQUEST, POOL_WIHART_REQUEST}) {
        PoolStatistics stats{};
        PoolMgrGetStatistics(pool, &stats);
        if (stats.currentlyReserved != 0) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        SetUpOnce();
        return true;
    }();
    (void)ready;
    if (size < 2) return 0;
    BuildDatabase();
    g_txState = ModbusTxState{};
    g_completion = kCompletions[data[1] % std::size(kCompletions)];
    const uint8_t* stream = data + 2;
    const size_t n = size - 2;
    const size_t split = n > 0 ? data[0] % (n + 1) : 0;
    MbapReassembler reassembler;
    MbapFeedResult r = MbapFeed(reassembler, stream, split, OnFrame, nullptr);
    if (!r.badLength) r = MbapFeed(reassembler, stream + split, n - split, OnFrame, nullptr);
    CheckPoolsEmpty();
    return 0;
}
