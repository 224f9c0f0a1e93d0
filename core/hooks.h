// Hook tables: structs of function pointers through which a module reaches a
// module above it. Main installs them; a member left null would silently drop
// an effect, so main checks every table it installs before the start-up.
#pragma once

#include <cstring>
#include <type_traits>

// The index of the first null member of a table made only of function
// pointers (nested structs of them included), or -1 when every one is set.
template <typename Table>
int FirstUnsetHook(const Table& table)
{
    using Hook = void (*)();
    static_assert(std::is_trivially_copyable_v<Table> && sizeof(Table) % sizeof(Hook) == 0,
                  "a hook table holds function pointers only");
    constexpr int kCount = static_cast<int>(sizeof(Table) / sizeof(Hook));
    Hook hooks[kCount];
    std::memcpy(hooks, &table, sizeof table);
    for (int i = 0; i < kCount; ++i)
        if (hooks[i] == nullptr) return i;
    return -1;
}
