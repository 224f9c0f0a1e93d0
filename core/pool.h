// The four fixed pools of equal buffers that travel with queue items:
// WiHartRequest, WiHartResponse, ModbusRequest and HartIpMsg. Each pool is
// allocated once at creation; reserve and free are constant time under the
// pool's mutex and may be called from any thread. Before a pool is created,
// and after it is destroyed, a reserve answers none and a free does nothing.
#pragma once

#include <cstddef>
#include <cstdint>

// A buffer is its item, rounded up to 8 bytes, followed by a pointer back to
// the buffer's node. The buffer sizes are fixed: the item types that live in
// them are laid out to fit.
constexpr size_t PoolBufferSizeFor(size_t itemBytes) { return (itemBytes + 7) / 8 * 8 + 8; }

inline constexpr size_t kWiHartRequestBufferSize = 760;
inline constexpr size_t kWiHartRequestItemBytes = 751;   // cleared on free
inline constexpr size_t kWiHartResponseBufferSize = 784;
inline constexpr size_t kWiHartResponseItemBytes = 774;
inline constexpr size_t kModbusRequestBufferSize = 272;
inline constexpr size_t kModbusRequestItemBytes = 260;
inline constexpr size_t kHartIpMsgBufferSize = 296;
inline constexpr size_t kHartIpMsgItemBytes = 281;

static_assert(sizeof(void*) == 8, "the buffer layout assumes 8-byte node pointers");
static_assert(PoolBufferSizeFor(kWiHartRequestItemBytes) == kWiHartRequestBufferSize);
static_assert(PoolBufferSizeFor(kWiHartResponseItemBytes) == kWiHartResponseBufferSize);
static_assert(PoolBufferSizeFor(kModbusRequestItemBytes) == kModbusRequestBufferSize);
static_assert(PoolBufferSizeFor(kHartIpMsgItemBytes) == kHartIpMsgBufferSize);

inline constexpr uint32_t kPoolBuffersAtStartUp = 750;

// Counters of one pool, read under its mutex.
struct PoolStatistics {
    uint32_t buffers;            // buffers the pool was created with, 0 when it does not exist
    uint32_t timesReserved;      // reserve attempts, successful or not
    uint32_t timesFreed;         // buffers returned
    uint32_t currentlyReserved;  // buffers on the reserved list now
};

enum PoolId : int {
    POOL_WIHART_REQUEST = 0,
    POOL_WIHART_RESPONSE = 1,
    POOL_MODBUS_REQUEST = 2,
    POOL_HARTIP_MSG = 3,
};

// Creation with n buffers: 0, or -1 when n is 0, the pool already exists or
// memory is short.
int PoolMgrCreateWiHartRequestPool(uint32_t n);
int PoolMgrCreateWiHartResponsePool(uint32_t n);
int PoolMgrCreateMbRequestPool(uint32_t n);
int PoolMgrCreateHartIpMsgPool(uint32_t n);

// Frees the pool with every buffer, reserved or not. Only after its users stop.
void PoolMgrDestroyWiHartRequestPool();
void PoolMgrDestroyWiHartResponsePool();
void PoolMgrDestroyMbRequestPool();
void PoolMgrDestroyHartIpMsgPool();

// A buffer whose item area is all zero, or none (and the pool's capacity line
// in the log) when the pool is exhausted or does not exist.
void* PoolMgrReserveWiHartRequestItem();
void* PoolMgrReserveWiHartResponseItem();
void* PoolMgrReserveMbRequestItem();
void* PoolMgrReserveHartIpMsgItem();

// Returns the caller's buffer and sets the caller's pointer to none. A none
// pointer does nothing. A pointer that is not the start of one of this pool's
// buffers is logged and left as it is; a buffer that is already free is
// logged and not touched again.
void PoolMgrFreeWiHartRequestItem(void** item);
void PoolMgrFreeWiHartResponseItem(void** item);
void PoolMgrFreeMbRequestItem(void** item);
void PoolMgrFreeHartIpMsgItem(void** item);

// Frees a requester's own buffer into its pool by the requester's client id:
// QUEUE_CLIENT_MODBUS into ModbusRequest, a HART-IP session id into HartIpMsg;
// any other id does nothing.
void PoolMgrFreeItemBySource(void** item, uint32_t clientId);

// Statistics dumps of the ModbusRequest and the WiHartRequest pool (level 1).
void PoolMgrLogMbPoolStats();
void PoolMgrLogWiHartPoolStats();

// One line of every pool's buffers in use and its size (level 1), for a
// statistics request at run time: "Pool counts: WiHartRequest 3/750, ...".
void PoolMgrLogPoolCounts();

// The pool's counters; 0 and zeroed counters when the pool does not exist.
int PoolMgrGetStatistics(PoolId pool, PoolStatistics* out);

// Typed forms of the frees, for callers that hold an item pointer.
template <typename T>
void PoolMgrFreeWiHartRequestItem(T** item)
{
    if (item == nullptr) return;
    void* buffer = *item;
    PoolMgrFreeWiHartRequestItem(&buffer);
    *item = static_cast<T*>(buffer);
}
template <typename T>
void PoolMgrFreeWiHartResponseItem(T** item)
{
    if (item == nullptr) return;
    void* buffer = *item;
    PoolMgrFreeWiHartResponseItem(&buffer);
    *item = static_cast<T*>(buffer);
}
template <typename T>
void PoolMgrFreeMbRequestItem(T** item)
{
    if (item == nullptr) return;
    void* buffer = *item;
    PoolMgrFreeMbRequestItem(&buffer);
    *item = static_cast<T*>(buffer);
}
template <typename T>
void PoolMgrFreeHartIpMsgItem(T** item)
{
    if (item == nullptr) return;
    void* buffer = *item;
    PoolMgrFreeHartIpMsgItem(&buffer);
    *item = static_cast<T*>(buffer);
}
