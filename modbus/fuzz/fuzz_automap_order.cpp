// The automatic mapping order file as the service would read it back: any
// bytes through the read into the order table, whose slots must then hold
// only field devices in their own places, terminated tags and the right used
// count; saved and read again, the table must come back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "devicedb/devicedb.h"
#include "modbus/modbus_automap_order.h"

namespace {

struct Snapshot {
    AutoMapOrderEntry slots[kAutoMapOrderSlots];
    int used;
};

void Take(Snapshot* out)
{
    for (int i = 0; i < kAutoMapOrderSlots; ++i) {
        if (ReadAutoMapOrderEntry(i, &out->slots[i]) != 0) __builtin_trap();
    }
    out->used = GetAutoMapOrderUsedCount();
}

void Check(const Snapshot& table)
{
    int used = 0;
    for (int i = 0; i < kAutoMapOrderSlots; ++i) {
        const AutoMapOrderEntry& e = table.slots[i];
        if (std::memchr(e.longTag, 0, sizeof e.longTag) == nullptr) __builtin_trap();
        if (e.fileIndex == kAutoMapOrderFreeFileIndex) {
            if (e.tableIndex != -1) __builtin_trap();
            continue;
        }
        if (e.tableIndex != i || e.fileIndex < 1 || e.fileIndex >= static_cast<uint32_t>(kDatabaseCapacity))
            __builtin_trap();
        ++used;
    }
    if (used != table.used) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4 * kAutoMapOrderFileSize) return 0;
    if (FILE* f = std::fopen(kAutoMapOrderFile, "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    InitAutoMapOrderTable();
    ReadAutoMapOrderFromFile();
    static Snapshot first;
    Take(&first);
    Check(first);
    if (SaveAutoMapOrderToFile() != 0) __builtin_trap();
    InitAutoMapOrderTable();
    if (ReadAutoMapOrderFromFile() != 0) __builtin_trap();
    static Snapshot again;
    Take(&again);
    if (std::memcmp(&first, &again, sizeof first) != 0) __builtin_trap();
    return 0;
}
