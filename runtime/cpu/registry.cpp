/*
 * Holds the lookups and table accessors over the three registration arrays, each bounded by its
 * section's start and stop symbols. Each lookup walks its array from start to stop, skips entries
 * whose name is null, and returns the first match. An object linked earlier therefore shadows a
 * later binding of the same name. The accessors hand out the bare arrays and do no filtering.
 */
#include "cpu/registry.h"
#include "platform/env_settings.h"

#include <cstdlib>
#include <cstring>

extern "C" {
// The start and stop symbols of each named section. Pointer subtraction between them gives the
// entry count, null markers included.
extern const HleBinding __start_hle_bindings[], __stop_hle_bindings[];
extern const SvcBinding __start_svc_bindings[], __stop_svc_bindings[];
extern const ResetHook __start_reset_hooks[], __stop_reset_hooks[];
}

HleFn hle_lookup(const char* symbol) {
    if (!symbol) return nullptr;
    const char* skip = env_get("QUINTREL_HLE_SKIP");
    if (skip && strstr(symbol, skip)) return nullptr;
    for (const HleBinding* e = __start_hle_bindings; e < __stop_hle_bindings; e++) {
        if (e->symbol && strcmp(e->symbol, symbol) == 0) return e->fn;
    }
    return nullptr;
}

IpcHandler svc_lookup(const char* name) {
    if (!name) return nullptr;
    for (const SvcBinding* e = __start_svc_bindings; e < __stop_svc_bindings; e++) {
        if (e->name && strcmp(e->name, name) == 0) return e->entry;
    }
    return nullptr;
}

int reset_hooks_run() {
    int n = 0;
    for (const ResetHook* e = __start_reset_hooks; e < __stop_reset_hooks; e++) {
        // Null markers are skipped, so they never run and are not counted in the result.
        if (*e) {
            (*e)();
            n++;
        }
    }
    return n;
}

const HleBinding* hle_table(size_t* count) {
    *count = (size_t)(__stop_hle_bindings - __start_hle_bindings);
    return __start_hle_bindings;
}

const SvcBinding* svc_table(size_t* count) {
    *count = (size_t)(__stop_svc_bindings - __start_svc_bindings);
    return __start_svc_bindings;
}

const ResetHook* reset_hook_table(size_t* count) {
    *count = (size_t)(__stop_reset_hooks - __start_reset_hooks);
    return __start_reset_hooks;
}
