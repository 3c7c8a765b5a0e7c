// The rules of resource binding that need no device: how many bytes each
// constant buffer binding gets, how scattered storage ranges are packed into
// the fast global-memory span and its map, the driver constant block and the
// render-scale block, the upload memo's slot, and the check that a program's
// reflected bindings fit the device's per-stage limits.
#pragma once

#include <cstdint>

#include "nvn/host_commands.h"
#include "nvn/vulkan/shaders/vk_spirv_reflect.h"

// Descriptor bindings of one stage's set (shared with the translator).
enum : uint32_t {
    BIND_CB0 = 0,        // the driver constant block
    BIND_CB1 = 1,        // the stage's embedded constants
    BIND_CB2 = 2,        // zeros
    BIND_CB_GUEST = 3,   // 3..16: guest uniform buffer binding - 3
    BIND_GMEM = 17,      // the guest heap (storage)
    BIND_RSCALE = 18,
    BIND_TINT = 19,
    BIND_GMAP = 20,
    BIND_GFAST = 21,     // packed global memory (storage)
    BIND_TEXTURE = 32,   // 32 + n: texture slot n
};

constexpr uint32_t RSCALE_BYTES = 1056;
constexpr uint32_t TINT_BYTES = 32;
constexpr uint32_t GMAP_BYTES = 272;
constexpr uint32_t DRIVER_CB_BYTES = 2048;
constexpr uint64_t GFAST_BYTES = 0x2000000;

// Bytes of a guest constant buffer binding (3..16): the translation's used
// bytes (256 when 0); 64 KiB when read with a run-time index and the bound
// size is known; limited to the bound size when known (0 unknown); at least 16.
uint32_t vk_cb_bytes(uint32_t used, bool indexed, uint64_t bound_size);
// Bytes of the embedded constants (CB1): the larger of the used bytes and the
// stage's constant size, 16 when that is 0.
uint32_t vk_cb1_bytes(uint32_t used, uint32_t constant_size);
// Bytes of the driver constant block: used bytes (256 when 0), at most 2048;
// compute at least 1280.
uint32_t vk_driver_cb_bytes(uint32_t used, bool compute);

using StorageRange = NvnBufferRange;
struct GmapEntry {
    uint32_t heap_offset, length, fast_words, zero;
};
struct GmapBlock {
    GmapEntry entry[16];
    uint32_t count;
    uint32_t pad[3];
};
static_assert(sizeof(GmapBlock) == GMAP_BYTES, "GmapBlock layout");
// Packs a stage's storage ranges for the fast span: ranges inside the heap
// window of at most 8 MiB, widened to 256 bytes, sorted, merged when at most
// 4096 bytes apart. Returns the total bytes to copy (each range rounded to
// 256) with the map filled, or 0 (map empty) when there is nothing to pack,
// more than 16 ranges, or more than 16 MiB.
uint64_t vk_gfast_pack(const StorageRange* ranges, int count, GmapBlock* map);

// The driver constant block of a stage (2048 bytes): storage buffer j's
// address and size at 0x110 + 16j (graphics) or 0x510 + 16j (fragment);
// compute: group counts at 0x200, uniform buffers at 0x210 + 16j, storage
// buffers at 0x310 + 16j.
void vk_driver_cb(uint8_t* out, int stage, const StorageRange* storage, const StorageRange* uniform,
                  const uint32_t* groups);
// How many of the stage's storage ranges, from the first, the first `bytes`
// of its driver block hold (the others do not reach the shader through it).
uint32_t vk_driver_cb_storage_slots(int stage, uint32_t bytes);
// The render-scale block: four header floats, then slot n's scale at
// 16 + 16n for n below the texture count (and 64), an f32 0 at 1040.
void vk_rscale_block(uint8_t* out, const float* header, const float (*scales)[2], int texture_count);

// The hash of a binding's 28-byte texture view (0 without one): its three
// 64-bit words mixed, then its last four bytes folded in.
uint64_t vk_view_hash(const void* view28);
// Slot of the 1024-entry texture memo.
inline uint32_t vk_texture_memo_slot(uint32_t wanted, uint64_t view_hash, uint64_t texture_address) {
    return (uint32_t)((wanted * 21ull ^ view_hash ^ texture_address >> 4) & 0x3FF);
}

// Slot of the 4096-entry upload memo for (address, size): inline, as every
// uniform buffer and vertex copy of a draw looks it up. The multipliers fit
// a 32-bit immediate, so a caller's loop holds no constant in a register;
// strided ranges (uniform buffers side by side) spread better than under
// the 64-bit golden-ratio pair this replaced.
inline uint32_t vk_upload_memo_slot(uint64_t address, uint64_t size) {
    uint64_t h = address * 0x7F4A7C15ull ^ size * 0x27D4EB4Full;
    return (uint32_t)(((h >> 32) ^ h) & 0xFFF);
}
// The memo stamp: a new submission or a guest write by the executor
// invalidates every entry.
inline uint64_t vk_upload_stamp(uint64_t submitted, uint64_t write_generation) {
    return submitted + 1 + (write_generation << 40);
}
