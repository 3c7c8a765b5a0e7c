// A set of 64-bit hashes (0 is kept as 1) with linear probing; 4096 slots at
// first use, doubled as it fills.
#pragma once

#include <cstdint>

struct ShaderHashSet {
    uint64_t* slots;  // 0 = empty
    uint64_t capacity;
    uint64_t count;
};

// True when the hash was not in the set (it is now), also when the set could
// not grow to take it; false when it was there.
bool shader_hash_set_insert(ShaderHashSet* set, uint64_t hash);
void shader_hash_set_free(ShaderHashSet* set);

// FNV-1a 64 over the bytes, continuing from state h.
inline uint64_t shader_fnv1a(uint64_t h, const uint8_t* p, uint64_t n) {
    for (uint64_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}
