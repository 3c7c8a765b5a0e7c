// The host record behind a guest texture. The renderer reads it through
// texture pools and command-list texture operands, and keeps its own state in
// the backend slot, which only the renderer sets and clears.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nvn/nvn_memory.h"
#include "nvn/texture_layout.h"

struct BackendTexture;

constexpr size_t NVN_TEXTURE_LABEL_SIZE = 64;

struct HostTexture {
    TextureLayout layout;         // 0 built from the builder
    uint32_t target;              // 40
    uint32_t format;              // 44
    uint32_t flags;               // 48
    uint32_t width;               // 52
    uint32_t height;              // 56
    uint32_t depth;               // 60
    uint32_t levels;              // 64 (1 when the builder said 0)
    uint32_t samples;             // 68
    uint32_t depth_stencil_mode;  // 72
    uint8_t swizzle[4];           // 76 NVN values: 0 zero, 1 one, 2 R, 3 G, 4 B, 5 A
    uint64_t stride;              // 80 row pitch of a linear texture
    uint64_t address;             // 88 guest address of the storage, 0 without
    HostMemoryPool* pool;         // 96 the pool's record, null without
    uint64_t offset;              // 104 in the pool
    BackendTexture* backend;      // 112 the renderer's, null until it touches the texture
    uint64_t debug_id;            // 120
    char label[NVN_TEXTURE_LABEL_SIZE];  // 128 at most 63 characters
    // Texture pool entries that refer to this record (kept by the pools, so
    // that a finalized texture leaves none behind).
    uint32_t pool_entries;        // 192
    uint32_t reserved;
};
static_assert(sizeof(HostTexture) == 200, "HostTexture is 200 bytes");
static_assert(offsetof(HostTexture, target) == 40 && offsetof(HostTexture, format) == 44 &&
                  offsetof(HostTexture, flags) == 48 && offsetof(HostTexture, width) == 52 &&
                  offsetof(HostTexture, levels) == 64 && offsetof(HostTexture, samples) == 68 &&
                  offsetof(HostTexture, depth_stencil_mode) == 72 && offsetof(HostTexture, swizzle) == 76 &&
                  offsetof(HostTexture, stride) == 80 && offsetof(HostTexture, address) == 88 &&
                  offsetof(HostTexture, pool) == 96 && offsetof(HostTexture, offset) == 104 &&
                  offsetof(HostTexture, backend) == 112 && offsetof(HostTexture, debug_id) == 120 &&
                  offsetof(HostTexture, label) == 128 && offsetof(HostTexture, pool_entries) == 192,
              "HostTexture layout");
