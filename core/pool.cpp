/*
 * Hands out fixed-size buffers from a table of four pools, each cut from one allocation made at
 * creation. The exported functions only pick a pool and pass on to shared helpers, which take that
 * pool's own mutex and move a node between its free and reserved lists. A reserve takes the front
 * of the free list and clears the item; a free maps the caller's pointer back to its node, checks
 * it and puts the node at the end of the free list. Creation must come first, since storage being
 * null is what marks a pool as absent. Log lines are written after the mutex is released.
 */
#include "core/pool.h"

#include <cstring>
#include <iterator>
#include <new>

#include "core/log.h"
#include "core/os.h"
#include "core/queue.h"

#if defined(__SANITIZE_ADDRESS__)
#define HARTGW_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in a nested condition because a preprocessor without __has_feature could
// not parse the call on the same line as the defined() check.
#define HARTGW_POOL_ASAN 1
#endif
#endif
#if defined(HARTGW_POOL_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr int kDebugSectionMemoryPools = 47;
#if !defined(NDEBUG)
// Freed buffers are filled with this so that a use after free reads garbage
// instead of plausible zeros, even in builds without a sanitizer.
constexpr uint8_t kFreedBufferPoison = 0xA5;
#endif

// List links are kept apart from the buffers, so an overrun of an item can reach a neighbouring
// buffer or its back-pointer but does not run straight into the links. A node is on exactly one of
// the pool's two lists, and inUse must agree with which one.
struct PoolNode {
    uint8_t* buffer;
    PoolNode* prev;
    PoolNode* next;
    uint32_t inUse;  // 1 on the reserved list, 0 on the free list
};

// Both ends are null when the list is empty, and with a single node both point to it; the
// operations below keep this in step.
struct PoolList {
    PoolNode* head;
    PoolNode* tail;
};

struct Pool {
    const char* name;
    size_t bufferSize;
    // May be smaller than the space before the back-pointer: a ModbusRequest item has 260 bytes
    // while the pointer starts at 264, and the 4 padding bytes between are not cleared.
    size_t itemBytes;  // cleared on free
    // Lives as long as the program, so that a reserve or free racing with the
    // pool's creation or destruction meets a valid lock and a consistent
    // "no pool" state instead of a freed mutex.
    OsMutex mutex;
    PoolList reserved;
    PoolList free;
    // Counts attempts, including those that found no free buffer, so timesReserved minus
    // timesFreed can exceed the number of buffers really out.
    uint32_t timesReserved;
    uint32_t timesFreed;
    // Refreshed only when statistics are read; reserve and release leave it alone.
    uint32_t currentlyReserved;
    uint32_t buffers;
    // Also the flag for the pool's existence, tested under the mutex by create, reserve, free and
    // statistics.
    uint8_t* storage;  // all buffers, one after the other; none while the pool does not exist
    PoolNode* nodes;   // node i belongs to buffer i
};

// Indexed directly by PoolId, so the order of the entries must match the enum's values. The static
// mutex initialisers make the locks usable before any pool is created, with no init call.
Pool g_pools[] = {
    {.name = "WiHartRequest", .bufferSize = kWiHartRequestBufferSize, .itemBytes = kWiHartRequestItemBytes,
     .mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, .reserved = {}, .free = {}, .timesReserved = 0,
     .timesFreed = 0, .currentlyReserved = 0, .buffers = 0, .storage = nullptr, .nodes = nullptr},
    {.name = "WiHartResponse", .bufferSize = kWiHartResponseBufferSize, .itemBytes = kWiHartResponseItemBytes,
     .mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, .reserved = {}, .free = {}, .timesReserved = 0,
     .timesFreed = 0, .currentlyReserved = 0, .buffers = 0, .storage = nullptr, .nodes = nullptr},
    {.name = "ModbusRequest", .bufferSize = kModbusRequestBufferSize, .itemBytes = kModbusRequestItemBytes,
     .mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, .reserved = {}, .free = {}, .timesReserved = 0,
     .timesFreed = 0, .currentlyReserved = 0, .buffers = 0, .storage = nullptr, .nodes = nullptr},
    {.name = "HartIpMsg", .bufferSize = kHartIpMsgBufferSize, .itemBytes = kHartIpMsgItemBytes,
     .mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, .reserved = {}, .free = {}, .timesReserved = 0,
     .timesFreed = 0, .currentlyReserved = 0, .buffers = 0, .storage = nullptr, .nodes = nullptr},
};
static_assert(std::size(g_pools) == 4);

// Does no range check; an id from outside has to be checked first, as PoolMgrGetStatistics does.
Pool& ThePool(PoolId id) { return g_pools[id]; }

// The item area ends where the node pointer starts; both are 8-aligned.
size_t BackPointerOffset(const Pool& pool) { return pool.bufferSize - sizeof(PoolNode*); }

// Call only on a buffer that is still writable, before it is poisoned: filling an already poisoned
// one would itself trip the sanitizer. The poisoned range stops short of the back-pointer, which
// NodeOfBuffer must be able to read even for a free buffer.
void MarkFreed(const Pool& pool, uint8_t* buffer)
{
#if !defined(NDEBUG)
    std::memset(buffer, kFreedBufferPoison, pool.itemBytes);
#else
    std::memset(buffer, 0, pool.itemBytes);
#endif
#if defined(HARTGW_POOL_ASAN)
    ASAN_POISON_MEMORY_REGION(buffer, BackPointerOffset(pool));
#endif
}

// Unpoisoning has to precede the clearing, which would otherwise be reported as an access to
// poisoned memory. The item is cleared here again because debug builds leave the fill pattern in
// it.
void MarkReserved(const Pool& pool, uint8_t* buffer)
{
#if defined(HARTGW_POOL_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(buffer, BackPointerOffset(pool));
#endif
    std::memset(buffer, 0, pool.itemBytes);
}

// ---- List operations, all with the pool's mutex held -------------------------

void PoolListAppend(PoolList& list, PoolNode* node)
{
    node->next = nullptr;
    node->prev = list.tail;
    if (list.tail != nullptr) list.tail->next = node;
    else list.head = node;
    list.tail = node;
}

PoolNode* PoolListPopFront(PoolList& list)
{
    PoolNode* node = list.head;
    if (node == nullptr) return nullptr;
    list.head = node->next;
    // Taking the last node empties the list, so the other end must be reset too; a stale tail
    // would make the next append link behind a node that has left.
    if (list.head != nullptr) list.head->prev = nullptr;
    else list.tail = nullptr;
    node->prev = node->next = nullptr;
    return node;
}

PoolNode* PoolListPopBack(PoolList& list)
{
    PoolNode* node = list.tail;
    if (node == nullptr) return nullptr;
    list.tail = node->prev;
    if (list.tail != nullptr) list.tail->next = nullptr;
    else list.head = nullptr;
    node->prev = node->next = nullptr;
    return node;
}

// Frees every node and buffer: both live in the pool's two arrays.
void PoolFreeList(Pool& pool)
{
#if defined(HARTGW_POOL_ASAN)
    // The manual poisoning is lifted before the memory goes back to the allocator. This needs the
    // buffer count, so it must run before the fields are reset below.
    if (pool.storage != nullptr) ASAN_UNPOISON_MEMORY_REGION(pool.storage, pool.buffers * pool.bufferSize);
#endif
    // Cast back to the element type it was allocated with, as delete[] requires.
    delete[] reinterpret_cast<uint64_t*>(pool.storage);
    delete[] pool.nodes;
    pool.storage = nullptr;
    pool.nodes = nullptr;
    pool.buffers = 0;
    pool.reserved = {};
    pool.free = {};
}

// Builds a pool whose buffers are all free, with the mutex held and no storage present. Nothing in
// the pool changes until both allocations have succeeded, so a failure leaves it absent and
// creation can be tried again.
int PoolInit(Pool& pool, uint32_t n)
{
    // Sizes that are multiples of 8 make the word count below exact and keep every buffer, and the
    // back-pointer at its end, 8-aligned.
    static_assert(kWiHartRequestBufferSize % sizeof(uint64_t) == 0 && kWiHartResponseBufferSize % 8 == 0 &&
                  kModbusRequestBufferSize % 8 == 0 && kHartIpMsgBufferSize % 8 == 0);
    // For 750 ModbusRequest buffers of 272 bytes this is 204000 / 8 = 25500 words.
    const size_t words = static_cast<size_t>(n) * pool.bufferSize / sizeof(uint64_t);
    uint64_t* storage = new (std::nothrow) uint64_t[words]();
    PoolNode* nodes = new (std::nothrow) PoolNode[n]();
    if (storage == nullptr || nodes == nullptr) {
        delete[] storage;
        delete[] nodes;
        return -1;
    }
    pool.storage = reinterpret_cast<uint8_t*>(storage);
    pool.nodes = nodes;
    pool.buffers = n;
    pool.reserved = {};
    pool.free = {};
    pool.timesReserved = pool.timesFreed = pool.currentlyReserved = 0;
    for (uint32_t i = 0; i < n; ++i) {
        PoolNode* node = &nodes[i];
        node->buffer = pool.storage + static_cast<size_t>(i) * pool.bufferSize;
        node->inUse = 0;
        // Written once per creation: clearing and filling cover only the item bytes, so the
        // pointer stays valid through every reserve and free.
        std::memcpy(node->buffer + BackPointerOffset(pool), &node, sizeof node);
        MarkFreed(pool, node->buffer);
        PoolListAppend(pool.free, node);
    }
    return 0;
}

// Takes the buffer that has been free the longest, since releases append at the other end. A freed
// buffer is therefore reused only after those already waiting, which keeps its fill pattern
// visible longer.
PoolNode* PoolReserve(Pool& pool)
{
    PoolNode* node = PoolListPopFront(pool.free);
    if (node != nullptr) {
        PoolListAppend(pool.reserved, node);
        node->inUse = 1;
    }
    ++pool.timesReserved;
    return node;
}

// Unlinks from any position in constant time, because the node carries both links. With a single
// reserved node head and tail are the same, and the head branch resets both.
void PoolRelease(Pool& pool, PoolNode* node)
{
    if (node->inUse != 1) return;
    if (node == pool.reserved.head) {
        PoolListPopFront(pool.reserved);
    } else if (node == pool.reserved.tail) {
        PoolListPopBack(pool.reserved);
    } else {
        // Neither head nor tail, so both neighbours exist and need no null check.
        node->prev->next = node->next;
        node->next->prev = node->prev;
        node->prev = node->next = nullptr;
    }
    PoolListAppend(pool.free, node);
    node->inUse = 0;
    ++pool.timesFreed;
}

// Leaves the mutex alive. A free that arrives later finds no storage and returns without touching
// the caller's pointer.
void PoolDestroy(Pool& pool)
{
    OsMutexGuard hold(pool.mutex);
    PoolFreeList(pool);
}

// The node of a pointer that is exactly the start of one of the pool's
// buffers, or none. Compared as integers: the pointer may come from anywhere.
PoolNode* NodeOfBuffer(const Pool& pool, const void* item)
{
    const uintptr_t address = reinterpret_cast<uintptr_t>(item);
    const uintptr_t first = reinterpret_cast<uintptr_t>(pool.storage);
    // One past the last buffer; with no buffers it equals first, so every address is turned down.
    const uintptr_t end = first + static_cast<uintptr_t>(pool.buffers) * pool.bufferSize;
    if (address < first || address >= end) return nullptr;
    // With 272-byte buffers, an address 544 bytes in is the start of buffer 2, while 550 leaves a
    // remainder of 6 and is refused.
    if ((address - first) % pool.bufferSize != 0) return nullptr;
    PoolNode* node = &pool.nodes[(address - first) / pool.bufferSize];
    PoolNode* backPointer = nullptr;
    std::memcpy(&backPointer, node->buffer + BackPointerOffset(pool), sizeof backPointer);
    // A back-pointer that no longer names the node means someone wrote past
    // the item; releasing through it would damage the lists.
    return backPointer == node ? node : nullptr;
}

// The existence check and the set-up share one hold of the mutex, so of two concurrent creations
// only one can succeed; the other gets -1 and the pool keeps its size.
int CreatePool(PoolId id, uint32_t n)
{
    Pool& pool = ThePool(id);
    if (n == 0) return -1;
    OsMutexGuard hold(pool.mutex);
    if (pool.storage != nullptr) return -1;
    return PoolInit(pool, n);
}

void* ReservePoolItem(PoolId id)
{
    Pool& pool = ThePool(id);
    void* buffer = nullptr;
    bool exists = false;
    {
        OsMutexGuard hold(pool.mutex);
        // Remembered so that the capacity message is logged only for a pool that exists but has
        // run out, not for one that is absent.
        exists = pool.storage != nullptr;
        if (exists) {
            PoolNode* node = PoolReserve(pool);
            if (node != nullptr) {
                MarkReserved(pool, node->buffer);
                buffer = node->buffer;
            }
        }
    }
    // Logged outside the pool's mutex: the logger must never wait inside it.
    if (exists && buffer == nullptr) fnLog(2, "Capacity of %s Pool exceeded\n", pool.name);
    return buffer;
}

// Carries the result out of the locked block, so that logging and the update of the caller's
// pointer happen after the unlock.
enum class FreeOutcome { kNoPool, kFreed, kAlreadyFree, kForeign };

void FreePoolItem(PoolId id, void** item, const char* functionName)
{
    Pool& pool = ThePool(id);
    // Only the ModbusRequest pool writes debug traces on a free.
    const bool traced = id == POOL_MODBUS_REQUEST;
    if (item == nullptr || *item == nullptr) {
        if (traced) DebugLog(kDebugSectionMemoryPools, "NULL deref ppItem in %s", functionName);
        return;
    }
    FreeOutcome outcome = FreeOutcome::kNoPool;
    uint32_t timesReserved = 0;
    uint32_t timesFreed = 0;
    {
        OsMutexGuard hold(pool.mutex);
        if (pool.storage != nullptr) {
            PoolNode* node = NodeOfBuffer(pool, *item);
            if (node == nullptr) {
                outcome = FreeOutcome::kForeign;
            } else if (node->inUse != 1) {
                outcome = FreeOutcome::kAlreadyFree;
            } else {
                // The buffer is marked before its node joins the free list; the mutex covers both
                // steps, so no other thread can reserve it half-filled.
                MarkFreed(pool, node->buffer);
                PoolRelease(pool, node);
                outcome = FreeOutcome::kFreed;
            }
        }
        // Copied under the mutex so that the trace below shows one consistent pair, including this
        // free.
        timesReserved = pool.timesReserved;
        timesFreed = pool.timesFreed;
    }
    switch (outcome) {
    case FreeOutcome::kNoPool:
        return;
    case FreeOutcome::kForeign:
        // Not ours: the caller still holds whatever it is.
        fnLog(2, "%s: pointer is not a buffer of the %s Pool, ignored\n", functionName, pool.name);
        return;
    case FreeOutcome::kAlreadyFree:
        fnLog(2, "%s: buffer of the %s Pool is already free, ignored\n", functionName, pool.name);
        *item = nullptr;
        return;
    case FreeOutcome::kFreed:
        *item = nullptr;
        if (traced) {
            DebugLog(kDebugSectionMemoryPools, "\nSTART of PoolMgrFreeMbRequestItem");
            DebugLog(kDebugSectionMemoryPools, "        Reserved pool items: %d", static_cast<int>(timesReserved));
            DebugLog(kDebugSectionMemoryPools, "           Freed pool items: %d", static_cast<int>(timesFreed));
            DebugLog(kDebugSectionMemoryPools, "END of PoolMgrFreeMbRequestItem\n");
        }
        return;
    }
}

// An absent pool gives all zeros, even if counters from before its destruction are still stored.
// The walk over the reserved list holds the mutex for a time that grows with the buffers in use,
// so frequent calls delay reserves and frees.
PoolStatistics ReadStatistics(PoolId id)
{
    Pool& pool = ThePool(id);
    PoolStatistics stats{};
    OsMutexGuard hold(pool.mutex);
    if (pool.storage == nullptr) return stats;
    stats.buffers = pool.buffers;
    stats.timesReserved = pool.timesReserved;
    stats.timesFreed = pool.timesFreed;
    // Counted from the list itself, not derived from the counters.
    pool.currentlyReserved = 0;
    for (const PoolNode* node = pool.reserved.head; node != nullptr; node = node->next) ++pool.currentlyReserved;
    stats.currentlyReserved = pool.currentlyReserved;
    return stats;
}

void LogPoolStatistics(PoolId id, const char* title)
{
    // The snapshot is complete and the mutex released before the first line is logged.
    const PoolStatistics stats = ReadStatistics(id);
    fnLog(1, "\n=======================================================\n\n");
    fnLog(1, "Statistics for the %s Pool...\n", title);
    fnLog(1, "Number of times an item was reserved:  %d\n", static_cast<int>(stats.timesReserved));
    fnLog(1, "Number of times an item was freed:  %d\n", static_cast<int>(stats.timesFreed));
    fnLog(1, "Number of currently reserved items:  %d\n\n", static_cast<int>(stats.currentlyReserved));
    fnLog(1, "=======================================================\n\n");
}

}  // namespace

int PoolMgrCreateWiHartRequestPool(uint32_t n) { return CreatePool(POOL_WIHART_REQUEST, n); }
int PoolMgrCreateWiHartResponsePool(uint32_t n) { return CreatePool(POOL_WIHART_RESPONSE, n); }
int PoolMgrCreateMbRequestPool(uint32_t n) { return CreatePool(POOL_MODBUS_REQUEST, n); }
int PoolMgrCreateHartIpMsgPool(uint32_t n) { return CreatePool(POOL_HARTIP_MSG, n); }

void PoolMgrDestroyWiHartRequestPool() { PoolDestroy(ThePool(POOL_WIHART_REQUEST)); }
void PoolMgrDestroyWiHartResponsePool() { PoolDestroy(ThePool(POOL_WIHART_RESPONSE)); }
void PoolMgrDestroyMbRequestPool() { PoolDestroy(ThePool(POOL_MODBUS_REQUEST)); }
void PoolMgrDestroyHartIpMsgPool() { PoolDestroy(ThePool(POOL_HARTIP_MSG)); }

void* PoolMgrReserveWiHartRequestItem() { return ReservePoolItem(POOL_WIHART_REQUEST); }
void* PoolMgrReserveWiHartResponseItem() { return ReservePoolItem(POOL_WIHART_RESPONSE); }
void* PoolMgrReserveMbRequestItem() { return ReservePoolItem(POOL_MODBUS_REQUEST); }
void* PoolMgrReserveHartIpMsgItem() { return ReservePoolItem(POOL_HARTIP_MSG); }

void PoolMgrFreeWiHartRequestItem(void** item)
{
    FreePoolItem(POOL_WIHART_REQUEST, item, "PoolMgrFreeWiHartRequestItem");
}
void PoolMgrFreeWiHartResponseItem(void** item)
{
    FreePoolItem(POOL_WIHART_RESPONSE, item, "PoolMgrFreeWiHartResponseItem");
}
void PoolMgrFreeMbRequestItem(void** item) { FreePoolItem(POOL_MODBUS_REQUEST, item, "PoolMgrFreeMbRequestItem"); }
void PoolMgrFreeHartIpMsgItem(void** item) { FreePoolItem(POOL_HARTIP_MSG, item, "PoolMgrFreeHartIpMsgItem"); }

// The id must be that of the requester whose pool the buffer came from: a wrong pool refuses the
// pointer as foreign, and the buffer stays reserved. For an id that matches neither case the
// caller's pointer is left as it is.
void PoolMgrFreeItemBySource(void** item, uint32_t clientId)
{
    if (clientId == QUEUE_CLIENT_MODBUS) {
        PoolMgrFreeMbRequestItem(item);
    } else if (IsHartIpClient(clientId)) {
        PoolMgrFreeHartIpMsgItem(item);
    }
}

void PoolMgrLogMbPoolStats() { LogPoolStatistics(POOL_MODBUS_REQUEST, "Modbus"); }
void PoolMgrLogWiHartPoolStats() { LogPoolStatistics(POOL_WIHART_REQUEST, "WiHart"); }

void PoolMgrLogPoolCounts()
{
    PoolStatistics s[4];
    // The enum values double as indexes into s. Each pool is read under its own mutex in turn, so
    // the four pairs are not from one common instant.
    for (int id = POOL_WIHART_REQUEST; id <= POOL_HARTIP_MSG; ++id) s[id] = ReadStatistics(static_cast<PoolId>(id));
    fnLog(1, "\nPool counts: WiHartRequest %u/%u, WiHartResponse %u/%u, ModbusRequest %u/%u, HartIpMsg %u/%u\n",
          s[0].currentlyReserved, s[0].buffers, s[1].currentlyReserved, s[1].buffers, s[2].currentlyReserved,
          s[2].buffers, s[3].currentlyReserved, s[3].buffers);
}

int PoolMgrGetStatistics(PoolId pool, PoolStatistics* out)
{
    // An id outside the enum leaves the output untouched, whereas an absent pool overwrites it
    // with zeros; both answer 0.
    if (out == nullptr || pool < POOL_WIHART_REQUEST || pool > POOL_HARTIP_MSG) return 0;
    *out = ReadStatistics(pool);
    // A non-zero buffer count proves that the pool exists, because creation refuses a size of 0.
    return out->buffers != 0 ? 1 : 0;
}
