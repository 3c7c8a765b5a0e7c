// Constant-buffer sizes, storage packing and the driver blocks.
#include "nvn/vulkan/draw/vk_binding_rules.h"

#include <vulkan/vulkan.h>

#include <cstring>

#include "cpu/guest_context.h"

// Steps run in this order: used bytes (256 for 0), then the 64 KiB widening, then the bound-size
// cap, then the floor of 16. Used 0 with bound 128 gives 256, capped to 128. Indexed with bound 0
// keeps the used bytes, since the widening needs a known size. Used 4 with bound 8 ends at 16,
// above the bound.
uint32_t vk_cb_bytes(uint32_t used, bool indexed, uint64_t bound_size) {
    uint64_t n = used ? used : 256;
    if (indexed && bound_size) n = 0x10000;
    if (bound_size && n > bound_size) n = bound_size;
    if (n < 16) n = 16;
    return (uint32_t)n;
}

// Used 40 with constant size 64 gives 64; both 0 gives 16.
uint32_t vk_cb1_bytes(uint32_t used, uint32_t constant_size) {
    uint32_t n = used > constant_size ? used : constant_size;
    return n ? n : 16;
}

// The compute floor comes after the 2048 cap, so compute with used 0 gets 1280, not 256.
uint32_t vk_driver_cb_bytes(uint32_t used, bool compute) {
    uint32_t n = used ? used : 256;
    if (n > DRIVER_CB_BYTES) n = DRIVER_CB_BYTES;
    if (compute && n < 1280) n = 1280;
    return n;
}

uint64_t vk_gfast_pack(const StorageRange* ranges, int count, GmapBlock* map) {
    // The map is zeroed first, so every 0 return below leaves it empty.
    memset(map, 0, sizeof *map);
    struct R { uint64_t start, end; } sorted[16], merged[16];
    int n = 0;
    for (int i = 0; i < count; i++) {
        const StorageRange& r = ranges[i];
        // Empty or oversized ranges are skipped; they do not fail the pack.
        if (r.size == 0 || r.size > (8u << 20)) continue;
        if (r.address < GUEST_HEAP_BASE || r.address - GUEST_HEAP_BASE >= GUEST_HEAP_MAX) continue;
        // This is written as a subtraction so that address + size cannot overflow; the range must
        // end inside the window.
        if (r.size > GUEST_HEAP_MAX - (r.address - GUEST_HEAP_BASE)) continue;
        uint64_t start = (r.address - GUEST_HEAP_BASE) & ~255ull;
        // For example, offset 0x1234 and size 0x10 give start 0x1200 and end 0x1300.
        uint64_t end = (r.address - GUEST_HEAP_BASE + r.size + 255) & ~255ull;
        if (end > GUEST_HEAP_MAX) end = GUEST_HEAP_MAX;
        // Only ranges that passed the filters count towards the 16.
        if (n == 16) return 0;  // a 17th range: more than the map holds even before merging
        int at = n++;
        // Insertion sort by start, done while collecting.
        while (at > 0 && sorted[at - 1].start > start) {
            sorted[at] = sorted[at - 1];
            at--;
        }
        sorted[at] = {start, end};
    }
    int m = 0;
    for (int i = 0; i < n; i++) {
        // Gaps of up to 4096 bytes are absorbed, and their bytes are copied too. For example, [0,
        // 0x100) and [0x1100, 0x1200) merge into [0, 0x1200).
        if (m && sorted[i].start <= merged[m - 1].end + 4096) {
            if (sorted[i].end > merged[m - 1].end) merged[m - 1].end = sorted[i].end;
        } else {
            merged[m++] = sorted[i];
        }
    }
    uint64_t total = 0;
    for (int i = 0; i < m; i++) total += (merged[i].end - merged[i].start + 255) & ~255ull;
    if (m == 0 || total > (16u << 20)) return 0;
    uint64_t pos = 0;
    for (int i = 0; i < m; i++) {
        uint64_t len = merged[i].end - merged[i].start;
        // fast_words is the range's word offset in the packed span. Because pos advances by the
        // rounded length, lengths 0x1200 and 0x300 give fast_words 0 and 0x480.
        map->entry[i] = {(uint32_t)merged[i].start, (uint32_t)len, (uint32_t)(pos / 4), 0};
        pos += (len + 255) & ~255ull;
    }
    map->count = (uint32_t)m;
    return total;
}

namespace {
// Where storage range 0 sits in a stage's driver block; the others follow
// 16 bytes apart.
uint32_t driver_cb_storage_base(int stage) { return stage == 5 ? 0x310 : stage == 1 ? 0x510 : 0x110; }
}  // namespace

void vk_driver_cb(uint8_t* out, int stage, const StorageRange* storage, const StorageRange* uniform,
                  const uint32_t* groups) {
    // Slots that are not written read address 0 and size 0.
    memset(out, 0, DRIVER_CB_BYTES);
    auto put = [&](uint32_t at, const StorageRange& r) {
        // Each slot takes an 8-byte address and a 4-byte size clamped to UINT32_MAX; its last 4
        // bytes stay 0.
        uint32_t size = r.size > UINT32_MAX ? UINT32_MAX : (uint32_t)r.size;
        memcpy(out + at, &r.address, 8);
        memcpy(out + at + 8, &size, 4);
    };
    // Uniform ranges reach the block only for compute, and only slots 0..15.
    if (stage == 5) {
        if (groups) memcpy(out + 0x200, groups, 12);
        for (int j = 0; j < 16; j++) {
            if (uniform) put(0x210 + 16 * j, uniform[j]);
            if (storage) put(driver_cb_storage_base(stage) + 16 * j, storage[j]);
        }
        return;
    }
    for (int j = 0; j < 16 && storage; j++) put(driver_cb_storage_base(stage) + 16 * j, storage[j]);
}

uint32_t vk_driver_cb_storage_slots(int stage, uint32_t bytes) {
    const uint32_t base = driver_cb_storage_base(stage);
    if (bytes <= base) return 0;
    // For fragment (base 0x510 = 1296), 1312 bytes hold 1 slot and 2048 bytes give 47, capped to
    // 16. For graphics, 256 bytes hold none.
    const uint32_t n = (bytes - base + 15) / 16;
    return n < 16 ? n : 16;
}

void vk_rscale_block(uint8_t* out, const float* header, const float (*scales)[2], int texture_count) {
    memset(out, 0, RSCALE_BYTES);
    static const float kDefault[4] = {1.0f, 1.0f, 0.0f, 0.0f};
    memcpy(out, header ? header : kDefault, 16);
    int n = texture_count < 64 ? texture_count : 64;
    // Each scale's two floats fill the first 8 bytes of a 16-byte stride; the rest, and bytes
    // 1040..1055, stay zero from the memset.
    for (int i = 0; i < n && scales; i++) memcpy(out + 16 + 16 * i, scales[i], 8);
}

uint64_t vk_view_hash(const void* view28) {
    if (!view28) return 0;
    constexpr uint64_t K = 0x9E3779B97F4A7C15ull;
    uint64_t w[3];
    uint8_t b[4];
    memcpy(w, view28, sizeof w);
    memcpy(b, (const uint8_t*)view28 + 24, sizeof b);
    uint64_t h = w[0] * K;
    h = (h ^ h >> 29 ^ w[1]) * K;
    h = (h ^ h >> 29 ^ w[2]) * K;
    h ^= h >> 29;
    // The last four bytes are folded in with the 64-bit FNV prime, and the final xor brings the
    // high half into the low bits that vk_texture_memo_slot keeps.
    for (uint8_t byte : b) h = (h ^ byte) * 0x100000001B3ull;
    return h ^ h >> 32;
}
