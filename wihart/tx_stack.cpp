/*
 * Holds requests that are waiting for their answer in a fixed table of slots under one mutex. A
 * queue item becomes an entry with a time stamp, is pushed into the first free slot, is found
 * again by callback ID or by its request fields, and leaves by removal, clearing or timeout. A
 * non-zero push time marks a slot as used, and the count must change together with it.
 * TxStackMatchLevel compares a new request with the slots to decide whether it may be sent. Bulk
 * removals copy entries out under the mutex and finish them after its release. TxStackCreate has
 * to run first.
 */
#include "wihart/tx_stack.h"

#include <atomic>
#include <cstring>

#include "core/log.h"
#include "core/os.h"
#include "core/pool.h"
#include "core/thread_data.h"
#include "devicedb/cmddata.h"

namespace {

constexpr int kDebugSectionTxStack = 20;

struct TxStack {
    std::atomic<uint32_t> count{0};      // read without the mutex by IsFull/IsEmpty
    uint32_t capacity = kTxStackCapacity;
    // Highest fill level since TxStackCreate, in percent of the capacity.
    std::atomic<uint32_t> watermark{0};
    OsMutex mutex;
    TxStackItem slots[kTxStackCapacity];
};

TxStack g_stack;
// Tells whether the mutex exists, so it is tested before the mutex is locked.
std::atomic<bool> g_created{false};
std::atomic<TxStackClockFunc> g_clock{nullptr};
std::atomic<TxStackMoteResetFunc> g_moteReset{nullptr};

// Time stamps and timeout checks both use this reading. Changing the clock while entries are held
// distorts their age, so it belongs before the first push.
uint64_t Now()
{
    TxStackClockFunc clock = g_clock.load();
    return clock != nullptr ? clock() : GetMonotonicMs();
}

bool Used(const TxStackItem& slot) { return slot.pushTimeMs != 0; }

// MAC texts compare up to their terminator, so bytes after it never matter.
bool SameMac(const TxStackItem& a, const TxStackItem& b)
{
    return std::strncmp(a.macAddress, b.macAddress, kQueueMacAddressSize) == 0;
}

void CopyMac(char* destination, const char* source)
{
    std::memset(destination, 0, kQueueMacAddressSize);
    if (source != nullptr) OsStrlcpy(destination, kQueueMacAddressSize, source);
}

// One slot is kept free: with a capacity of 10, the stack reports full at 9 entries.
bool FullCount(uint32_t count) { return count >= kTxStackCapacity - 1; }

// The caller holds the mutex and has checked that the slot is used. Clearing a free slot would
// count down once too often, and at 0 the unsigned count would wrap to a huge value that reads as
// full. The slot's pool pointers are forgotten here, not freed.
void ClearSlotLocked(int index)
{
    g_stack.slots[index] = TxStackItem{};
    g_stack.count.fetch_sub(1);
}

void FreeAndRelease(TxStackItem* item)
{
    PoolMgrFreeWiHartRequestItem(&item->wiHartData);
    PoolMgrFreeItemBySource(&item->clientItem, item->clientId);
}

// With a completion, the pool items become its responsibility, since nothing is freed afterwards.
// The entry it receives is a local copy of the caller and must not be kept by address.
void Finish(TxStackItem* item, TxStackCompletion completion)
{
    if (completion != nullptr) {
        completion(item);
        return;
    }
    FreeAndRelease(item);
}

// Entries taken out under the mutex and handled after it is released.
struct RemovedEntries {
    // Has room for every slot, so taking entries out needs no bounds check.
    TxStackItem items[kTxStackCapacity];
    int count = 0;
};

// The predicate runs with the mutex held, so it should only look at the slot. Entries come out in
// slot order, which can differ from push order because freed slots are reused.
template <typename Pred>
void TakeOutMatching(RemovedEntries& out, Pred&& matches)
{
    OsMutexGuard hold(g_stack.mutex);
    if (g_stack.count.load() == 0) return;
    for (int i = 0; i < kTxStackCapacity; ++i) {
        TxStackItem& slot = g_stack.slots[i];
        if (!Used(slot) || !matches(slot)) continue;
        // The copy has to come first, because clearing wipes the slot together with its pool
        // pointers.
        out.items[out.count++] = slot;
        ClearSlotLocked(i);
    }
}

// The send decision per slot as a table over the 6-bit relation mask.
constexpr uint8_t kMaskReliableNotLower = 32;
constexpr uint8_t kMaskSameMac = 16;
constexpr uint8_t kMaskReportedSent = 8;
constexpr uint8_t kMaskSameClient = 4;
constexpr uint8_t kMaskSameSlave = 2;
constexpr uint8_t kMaskSameCommand = 1;

// Without the MAC bit (16) the slot never holds a request back. With it, a slot whose noReset is
// still 0 makes the request wait, except for mask 51; once bit 8 is set, only masks 63 and 59
// still hold it back.
constexpr TxStackSendAction LevelOfMask(int mask)
{
    if (mask == 63) return ACTION_NO_SEND_DUPLICATE;
    // 59 is 32+16+8+2+1: same MAC, slave and command, but another client. 51 is the same without
    // bit 8, so a copy is recognized whether or not noReset is set.
    if (mask == 59 || mask == 51) return ACTION_NO_SEND_COPY;
    if ((mask >= 16 && mask <= 23) || (mask >= 48 && mask <= 50) || (mask >= 52 && mask <= 55))
        return ACTION_NO_SEND_WAIT;
    return ACTION_SEND_NOW;
}

struct MaskLevels {
    TxStackSendAction level[64];
};

constexpr MaskLevels MakeMaskLevels()
{
    MaskLevels t{};
    for (int m = 0; m < 64; ++m) t.level[m] = LevelOfMask(m);
    return t;
}

constexpr MaskLevels kMaskLevels = MakeMaskLevels();
// 55 is the same request with noReset still 0, so it waits and is not yet a duplicate. 27 is
// 16+8+2+1: the slot's reliable value is lower than the key's, so it cannot stand in for the new
// request.
static_assert(kMaskLevels.level[55] == ACTION_NO_SEND_WAIT && kMaskLevels.level[27] == ACTION_SEND_NOW);

}  // namespace

void SetTxStackClock(TxStackClockFunc clock) { g_clock.store(clock); }
void SetTxStackMoteReset(TxStackMoteResetFunc reset) { g_moteReset.store(reset); }

int TxStackCreate()
{
    if (g_created.load()) return -1;
    // The mutex must be recursive: TxStackPush calls TxStackFindFreeSlot, which locks it again on
    // the same thread.
    if (OsMutexInitRecursive(&g_stack.mutex) != 0) {
        fnLog(2, "Stack Mutex init FAILED\n");
        return -1;
    }
    for (TxStackItem& slot : g_stack.slots) slot = TxStackItem{};
    g_stack.count.store(0);
    g_stack.watermark.store(0);
    // Set only after the slots and counters are reset, because the other functions start working
    // as soon as this is true.
    g_created.store(true);
    RegisterDumpWatermark(DUMP_WATERMARK_TX_STACK, TxStackGetWatermark);
    return 0;
}

void TxStackDestroy()
{
    // The exchange lets one caller do the teardown when several arrive together.
    if (!g_created.exchange(false)) return;
    RegisterDumpWatermark(DUMP_WATERMARK_TX_STACK, nullptr);
    OsMutexDestroy(&g_stack.mutex);
    // Wiping the slots does not return their pool items. TxStackClear does that, and it works only
    // while the stack is still created.
    for (TxStackItem& slot : g_stack.slots) slot = TxStackItem{};
    g_stack.count.store(0);
}

// Copies the pointers wiHartData and clientItem, not what they point to. Queue item and entry then
// share both, and only one side may free them.
TxStackItem TxStackItemFromQueueItem(const QueueItem* item)
{
    TxStackItem entry{};
    if (item == nullptr) return entry;
    entry.clientId = item->clientId;
    entry.clientSocket = item->clientSocket;
    entry.slaveAddress = item->slaveAddress;
    entry.slaveId = item->slaveId;
    entry.callBackId = item->callBackId;
    CopyMac(entry.macAddress, item->macAddress);
    std::memcpy(entry.uniqueId, item->uniqueId, sizeof(entry.uniqueId));
    entry.reliable = item->reliable;
    entry.flags = item->flags;
    entry.hartCmd = item->hartCmd;
    entry.wiHartData = item->wiHartData;
    entry.clientItem = item->clientItem;
    entry.rawForward = item->rawForward;
    entry.noReset = 0;
    // The timeout runs from this moment, when the entry is built, and not from the later push.
    entry.pushTimeMs = Now();
    return entry;
}

QueueItem QueueItemFromTxStackItem(const TxStackItem* entry)
{
    QueueItem item{};
    if (entry == nullptr) return item;
    item.clientId = entry->clientId;
    item.clientSocket = entry->clientSocket;
    item.slaveAddress = entry->slaveAddress;
    item.slaveId = entry->slaveId;
    CopyMac(item.macAddress, entry->macAddress);
    std::memcpy(item.uniqueId, entry->uniqueId, sizeof(item.uniqueId));
    item.reliable = entry->reliable;
    item.flags = entry->flags;
    item.hartCmd = entry->hartCmd;
    item.clientItem = entry->clientItem;
    item.rawForward = entry->rawForward;
    item.callBackId = 0;
    item.queueStatus = QUEUE_WIHART_SUCCESS;
    // The request data gets its own pool item, so the queue item and the entry can be released
    // separately; clientItem stays shared. If no pool item can be reserved, wiHartData is null
    // while queueStatus still says success, so users of the item must test the pointer.
    if (entry->wiHartData != nullptr) {
        item.wiHartData = PoolMgrReserveWiHartRequestItem();
        if (item.wiHartData != nullptr) std::memcpy(item.wiHartData, entry->wiHartData, kWiHartRequestItemBytes);
    }
    item.timeStampMs = Now();
    return item;
}

// Builds an entry for comparison only. clientId and reliable keep their defaults, so a caller must
// set them before a search that compares them, such as TxStackContains.
TxStackItem TxStackMakeKey(const char* mac, uint8_t slaveId, int32_t hartCmd, uint32_t callBackId)
{
    TxStackItem key{};
    CopyMac(key.macAddress, mac);
    key.slaveId = slaveId;
    key.hartCmd = hartCmd;
    key.callBackId = callBackId;
    return key;
}

int TxStackPush(const TxStackItem* entry)
{
    if (!g_created.load() || entry == nullptr) return 0;
    OsMutexGuard hold(g_stack.mutex);
    int index = -1;
    // Search and fill happen under one hold of the mutex; otherwise two threads could be given the
    // same free slot. On 0 nothing was stored, and the pool items stay with the caller.
    if (TxStackFindFreeSlot(&index) == 0) return 0;
    TxStackItem& slot = g_stack.slots[index];
    slot = *entry;
    // A free slot is pushTimeMs 0; an entry built at a clock reading of 0
    // would vanish, so it counts as 1 ms.
    if (slot.pushTimeMs == 0) slot.pushTimeMs = 1;
    // Copies the text a second time to bound it and to zero the bytes after its terminator.
    CopyMac(slot.macAddress, entry->macAddress);
    const uint32_t count = g_stack.count.fetch_add(1) + 1;
    // Whole percent, rounded down: 3 entries in a capacity of 200 give 300 / 200 = 1. The separate
    // load and store below are enough because pushes run under the mutex.
    const uint32_t level = count * 100 / g_stack.capacity;
    if (level > g_stack.watermark.load()) g_stack.watermark.store(level);
    return 1;
}

// With lock 1 the mutex is taken here; another value means that the caller already holds it. The
// entry's pool pointers pass to out, and without out they are dropped unfreed.
int TxStackRemoveAt(int index, TxStackItem* out, int lock)
{
    if (!g_created.load() || index < 0 || index >= kTxStackCapacity) return 0;
    if (lock == 1) OsMutexLock(&g_stack.mutex);
    int removed = 0;
    if (Used(g_stack.slots[index])) {
        if (out != nullptr) *out = g_stack.slots[index];
        ClearSlotLocked(index);
        removed = 1;
    }
    if (lock == 1) OsMutexUnlock(&g_stack.mutex);
    return removed;
}

// The index stays meaningful only while the caller holds the mutex itself, as TxStackPush does;
// after a plain call another thread may fill the slot.
int TxStackFindFreeSlot(int* index)
{
    if (!g_created.load()) return 0;
    OsMutexGuard hold(g_stack.mutex);
    if (FullCount(g_stack.count.load())) return 0;
    for (int i = 0; i < kTxStackCapacity; ++i) {
        if (Used(g_stack.slots[i])) continue;
        if (index != nullptr) *index = i;
        return 1;
    }
    return 0;
}

// These three read the count without the mutex, so the answer can be outdated at once. TxStackPush
// therefore checks again under the mutex.
int TxStackIsFull() { return FullCount(g_stack.count.load()) ? 1 : 0; }
int TxStackIsEmpty() { return g_stack.count.load() == 0 ? 1 : 0; }
int TxStackGetCount() { return static_cast<int>(g_stack.count.load()); }

int TxStackSlotUsed(int index, int lock)
{
    if (!g_created.load() || index < 0 || index >= kTxStackCapacity || TxStackIsEmpty()) return 0;
    if (lock == 1) OsMutexLock(&g_stack.mutex);
    const int used = Used(g_stack.slots[index]) ? 1 : 0;
    if (lock == 1) OsMutexUnlock(&g_stack.mutex);
    return used;
}

uint32_t TxStackGetWatermark() { return g_stack.watermark.load(); }

int TxStackItemHasFlags(const TxStackItem* entry, uint16_t mask)
{
    if (entry == nullptr) return 0;
    // All bits of the mask must be set: flags 6 passes mask 2 but fails mask 3, and mask 0 passes
    // for every entry.
    return (entry->flags & mask) == mask ? 1 : 0;
}

uint64_t TxStackItemTimeoutMs(const TxStackItem* entry)
{
    if (entry == nullptr) return kTxStackTimeoutMs;
    return entry->reliable != 0 ? kTxStackReliableTimeoutMs : kTxStackTimeoutMs;
}

TxStackSendAction TxStackSlotMatchLevel(const TxStackItem* slot, const TxStackItem* key)
{
    // A free slot or one without a MAC cannot hold a request back.
    if (slot == nullptr || key == nullptr || !Used(*slot) || slot->macAddress[0] == '\0') return ACTION_SEND_NOW;
    // Each relation that holds adds its bit. A slot equal to the key in all fields with noReset 0
    // gives 32+16+4+2+1 = 55, wait; after TxStackMarkNoReset, bit 8 makes it 63, a duplicate.
    int mask = 0;
    // The manager's flag is a word; the comparison is signed, as the class
    // values have always been compared.
    if (static_cast<int32_t>(slot->reliable) >= static_cast<int32_t>(key->reliable)) mask |= kMaskReliableNotLower;
    if (SameMac(*slot, *key)) mask |= kMaskSameMac;
    if (slot->noReset == 1) mask |= kMaskReportedSent;
    if (slot->clientId == key->clientId) mask |= kMaskSameClient;
    if (slot->slaveId == key->slaveId) mask |= kMaskSameSlave;
    if (slot->hartCmd == key->hartCmd) mask |= kMaskSameCommand;
    return kMaskLevels.level[mask];
}

TxStackSendAction TxStackMatchLevel(const TxStackItem* key)
{
    // A stack that was not created is reported as full, which keeps the caller from sending.
    if (!g_created.load() || TxStackIsFull()) return ACTION_NO_SEND_STACK_FULL;
    if (key == nullptr) return ACTION_SEND_NOW;
    OsMutexGuard hold(g_stack.mutex);
    TxStackSendAction best = ACTION_SEND_NOW;
    for (const TxStackItem& slot : g_stack.slots) {
        const TxStackSendAction level = TxStackSlotMatchLevel(&slot, key);
        // The smallest action over all slots wins, so this depends on ACTION_SEND_NOW being the
        // largest value of the enum and the stronger refusals being smaller.
        if (level < best) best = level;
    }
    return best;
}

int TxStackFindIndexByCallbackId(const TxStackItem* key, int* index)
{
    if (!g_created.load() || key == nullptr || TxStackIsEmpty()) return 0;
    OsMutexGuard hold(g_stack.mutex);
    for (int i = 0; i < kTxStackCapacity; ++i) {
        const TxStackItem& slot = g_stack.slots[i];
        // Callback ID 0 in the key finds the first entry that has no ID assigned yet.
        if (!Used(slot) || slot.callBackId != key->callBackId) continue;
        if (index != nullptr) *index = i;
        return 1;
    }
    return 0;
}

// Gives out a copy while the entry stays in the stack. The pool pointers in the copy still belong
// to that entry and must not be freed through it.
int TxStackFindByCallbackId(uint32_t callBackId, TxStackItem* out)
{
    if (!g_created.load() || TxStackIsEmpty()) return 0;
    OsMutexGuard hold(g_stack.mutex);
    for (const TxStackItem& slot : g_stack.slots) {
        if (!Used(slot) || slot.callBackId != callBackId) continue;
        if (out != nullptr) *out = slot;
        return 1;
    }
    return 0;
}

// Removes the first match only. TxStackAssignCallbackId can give one ID to several entries, so a
// caller that wants them all repeats the call until it returns 0.
int TxStackRemoveByCallbackId(uint32_t callBackId, TxStackItem* out)
{
    if (!g_created.load() || TxStackIsEmpty()) return 0;
    OsMutexGuard hold(g_stack.mutex);
    for (int i = 0; i < kTxStackCapacity; ++i) {
        const TxStackItem& slot = g_stack.slots[i];
        if (!Used(slot) || slot.callBackId != callBackId) continue;
        // Lock 0, because the mutex is already held; search and removal stay one step.
        return TxStackRemoveAt(i, out, 0);
    }
    return 0;
}

// The MAC is not compared: client, slave, command and an equal reliable value decide.
int TxStackContains(const TxStackItem* key)
{
    if (!g_created.load() || key == nullptr || TxStackIsEmpty()) return 0;
    OsMutexGuard hold(g_stack.mutex);
    for (const TxStackItem& slot : g_stack.slots) {
        if (Used(slot) && slot.clientId == key->clientId && slot.slaveId == key->slaveId &&
            slot.hartCmd == key->hartCmd && slot.reliable == key->reliable)
            return 1;
    }
    return 0;
}

// A marked entry no longer causes a mote reset when it times out, and it sets bit 8 in the match
// mask. With exact other than 1, all entries of the MAC are marked. The result is 0 in every case
// and does not tell whether an entry matched.
int TxStackMarkNoReset(const TxStackItem* key, int exact)
{
    if (!g_created.load() || key == nullptr || TxStackIsEmpty()) return 0;
    OsMutexGuard hold(g_stack.mutex);
    for (TxStackItem& slot : g_stack.slots) {
        if (!Used(slot) || !SameMac(slot, *key)) continue;
        if (exact == 1 && (slot.clientId != key->clientId || slot.slaveId != key->slaveId ||
                           slot.hartCmd != key->hartCmd || slot.callBackId != key->callBackId ||
                           slot.reliable != key->reliable))
            continue;
        slot.noReset = 1;
    }
    return 0;
}

int TxStackGetCallbackId(const TxStackItem* key, uint32_t* callBackId)
{
    // Cleared first, so each return of 0 also leaves the caller with ID 0.
    if (callBackId != nullptr) *callBackId = 0;
    if (!g_created.load() || key == nullptr || TxStackIsEmpty()) return 0;
    OsMutexGuard hold(g_stack.mutex);
    for (const TxStackItem& slot : g_stack.slots) {
        if (!Used(slot) || slot.callBackId == 0) continue;
        // The slot must be at least as reliable as the key: a slot with 2 serves a key with 1, but
        // not the reverse. The client is not compared, so a request can find the ID of another
        // client's equal request.
        if (SameMac(slot, *key) && slot.slaveId == key->slaveId && slot.hartCmd == key->hartCmd &&
            static_cast<int32_t>(slot.reliable) >= static_cast<int32_t>(key->reliable)) {
            if (callBackId != nullptr) *callBackId = slot.callBackId;
            return 1;
        }
    }
    return 0;
}

int TxStackAssignCallbackId(const TxStackItem* key, uint32_t callBackId)
{
    // ID 0 is refused because it stands for "not assigned" in a slot.
    if (!g_created.load() || key == nullptr || callBackId == 0 || TxStackIsEmpty()) return 0;
    OsMutexGuard hold(g_stack.mutex);
    int any = 0;
    for (TxStackItem& slot : g_stack.slots) {
        if (!Used(slot) || slot.callBackId != 0) continue;
        // The reverse of the test in TxStackGetCallbackId: slots at or below the key's reliable
        // value take the ID. As the client is not compared, equal requests of several clients
        // share one ID.
        if (SameMac(slot, *key) && slot.slaveId == key->slaveId && slot.hartCmd == key->hartCmd &&
            static_cast<int32_t>(slot.reliable) <= static_cast<int32_t>(key->reliable)) {
            slot.callBackId = callBackId;
            any = 1;
        }
    }
    return any;
}

// Removes the entries that match the key and have no callback ID yet. No out pointer is passed on,
// so their pool items are not freed here.
int TxStackRemoveUnassigned(const TxStackItem* key)
{
    if (!g_created.load() || key == nullptr || TxStackIsEmpty()) return 0;
    OsMutexGuard hold(g_stack.mutex);
    int any = 0;
    for (int i = 0; i < kTxStackCapacity; ++i) {
        const TxStackItem& slot = g_stack.slots[i];
        if (!Used(slot) || slot.callBackId != 0) continue;
        if (SameMac(slot, *key) && slot.clientId == key->clientId && slot.slaveId == key->slaveId &&
            slot.hartCmd == key->hartCmd && slot.reliable == key->reliable)
            any |= TxStackRemoveAt(i, nullptr, 0);
    }
    return any;
}

int TxStackUpdateFlags(const TxStackItem* key, uint8_t set, uint16_t mask)
{
    if (!g_created.load() || key == nullptr || TxStackIsEmpty()) return 0;
    OsMutexGuard hold(g_stack.mutex);
    int any = 0;
    for (TxStackItem& slot : g_stack.slots) {
        if (!Used(slot) || slot.slaveId != key->slaveId || slot.clientId != key->clientId ||
            slot.hartCmd != key->hartCmd)
            continue;
        // Only set 1 adds the bits; another value clears them. Flags 5 with mask 2 become 7 when
        // set, and flags 7 with mask 2 become 5 when cleared.
        slot.flags = set == 1 ? static_cast<uint16_t>(slot.flags | mask) : static_cast<uint16_t>(slot.flags & ~mask);
        any = 1;
    }
    return any;
}

void TxStackRemoveByMac(const char* mac, TxStackCompletion completion)
{
    if (!g_created.load() || mac == nullptr) return;
    // The key serves only to bring the MAC into the bounded form that SameMac compares; its other
    // fields play no part.
    TxStackItem key = TxStackMakeKey(mac, 0, kHartCmdNone, 0);
    RemovedEntries removed;
    TakeOutMatching(removed, [&](const TxStackItem& slot) { return SameMac(slot, key); });
    for (int i = 0; i < removed.count; ++i) {
        TxStackItem& entry = removed.items[i];
        fnLog(2, "\nTX Stack Removed matching MAC Item for Slaveid %d Hart Cmd Number %d\n", entry.slaveId,
              static_cast<int>(entry.hartCmd));
        Finish(&entry, completion);
    }
}

// Frees the pool items directly and runs no completion, so the clients are not told about the
// dropped requests from here.
void TxStackClear()
{
    if (!g_created.load()) return;
    RemovedEntries removed;
    TakeOutMatching(removed, [](const TxStackItem&) { return true; });
    for (int i = 0; i < removed.count; ++i) {
        TxStackItem& entry = removed.items[i];
        DebugLog(kDebugSectionTxStack, "TX Stack Removed matching MAC Item for Slaveid %d Hart Cmd Number %d\n",
                 entry.slaveId, static_cast<int>(entry.hartCmd));
        FreeAndRelease(&entry);
    }
}

void TxStackCheckTimeouts(TxStackCompletion completion)
{
    if (!g_created.load() || TxStackIsEmpty()) return;
    // Read once, before the mutex is taken, so all slots are judged against the same moment.
    const uint64_t now = Now();
    RemovedEntries removed;
    int countAfter[kTxStackCapacity] = {};
    {
        OsMutexGuard hold(g_stack.mutex);
        for (int i = 0; i < kTxStackCapacity; ++i) {
            const TxStackItem& slot = g_stack.slots[i];
            // Adding the timeout to the push time copes with an entry pushed after the clock was
            // read. With now 1000 and a push at 1005, the unsigned difference would wrap to a huge
            // age and expire the entry at once.
            if (!Used(slot) || now < slot.pushTimeMs + TxStackItemTimeoutMs(&slot)) continue;
            removed.items[removed.count] = slot;
            ClearSlotLocked(i);
            // The count after this removal is saved for the log below. It shares its index with
            // the copied entry, so removed.count grows only here.
            countAfter[removed.count++] = static_cast<int>(g_stack.count.load());
        }
    }
    // The mote reset is a manager call on the "Stack" client slot; the
    // manager recovery holds every slot and then clears this stack, so the
    // call must not run under the stack mutex.
    TxStackMoteResetFunc reset = g_moteReset.load();
    for (int i = 0; i < removed.count; ++i) {
        TxStackItem& entry = removed.items[i];
        fnLog(2, "\nTX Stack TIMEOUT = item removed for SlaveId %d HartCmd %d CallBackId %d NumItemsInStack %d\n",
              entry.slaveId, static_cast<int>(entry.hartCmd), static_cast<int>(entry.callBackId), countAfter[i]);
        // hartCmd is wider than the 16-bit command number. Without the range check, 65536 would be
        // cut to 0 and clear the pending mark of command 0.
        if (entry.hartCmd >= 0 && entry.hartCmd <= 0xFFFF)
            ClearRequestPendingBySlaveId(entry.slaveId, static_cast<uint16_t>(entry.hartCmd));
        // Entries marked by TxStackMarkNoReset are skipped, so their timeout does not reset the
        // mote.
        if (entry.noReset == 0 && reset != nullptr) {
            reset(entry.macAddress, kTxStackManagerClientId);
            fnLog(2, "\nRESET MOTE issued to MAC %s for SlaveId %d HartCmd %d CallBackId %d\n", entry.macAddress,
                  entry.slaveId, static_cast<int>(entry.hartCmd), static_cast<int>(entry.callBackId));
        }
        // Comes last because the completion may release what the entry points to, and the steps
        // above still use the entry.
        Finish(&entry, completion);
    }
}
