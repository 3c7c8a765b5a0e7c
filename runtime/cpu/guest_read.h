// Reads of guest memory at addresses that come from the game (fixed addresses
// of the supported build or pointers found in its objects): only inside the
// reserved guest range, zeros otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/plat.h"

// Copies size bytes at guest address addr into out and answers true when the
// whole block lies inside the guest range; else fills out with zeros and
// answers false.
inline bool guest_read(uint64_t addr, void* out, size_t size) {
    if (!plat_guest_range_contains(addr, size)) {
        memset(out, 0, size);
        return false;
    }
    memcpy(out, reinterpret_cast<const void*>(static_cast<uintptr_t>(addr)), size);
    return true;
}

inline uint64_t guest_read_u64(uint64_t addr) {
    uint64_t v;
    guest_read(addr, &v, sizeof v);
    return v;
}

inline uint32_t guest_read_u32(uint64_t addr) {
    uint32_t v;
    guest_read(addr, &v, sizeof v);
    return v;
}
