// The texture builder as the game fills it in its own memory (the runtime's
// layout, not the console's). Textures and the layout code read it.
#pragma once

#include <cstddef>
#include <cstdint>

struct GuestTextureBuilder {
    uint64_t device;            // 0
    uint32_t flags;             // 8
    uint32_t target;            // 12
    uint32_t width;             // 16
    uint32_t height;            // 20
    uint32_t depth;             // 24
    uint32_t levels;            // 28
    uint32_t format;            // 32 NVN format number
    uint32_t samples;           // 36
    uint8_t swizzle[4];         // 40 R, G, B, A
    uint32_t depth_stencil_mode;  // 44
    uint64_t stride;            // 48 bytes per row of a linear texture
    uint64_t memory_pool;       // 56 guest address of the pool object
    uint64_t offset;            // 64 in the pool
    uint64_t packaged_data;     // 72
    uint64_t packaged_layout;   // 80 the packaged texture layout word
    uint32_t gl_name;           // 88
    uint32_t reserved;          // 92
};
static_assert(sizeof(GuestTextureBuilder) == 96, "texture builder is 96 bytes");
static_assert(offsetof(GuestTextureBuilder, flags) == 8 && offsetof(GuestTextureBuilder, target) == 12 &&
                  offsetof(GuestTextureBuilder, width) == 16 && offsetof(GuestTextureBuilder, levels) == 28 &&
                  offsetof(GuestTextureBuilder, format) == 32 && offsetof(GuestTextureBuilder, swizzle) == 40 &&
                  offsetof(GuestTextureBuilder, depth_stencil_mode) == 44 &&
                  offsetof(GuestTextureBuilder, stride) == 48 && offsetof(GuestTextureBuilder, memory_pool) == 56 &&
                  offsetof(GuestTextureBuilder, offset) == 64 && offsetof(GuestTextureBuilder, packaged_data) == 72 &&
                  offsetof(GuestTextureBuilder, packaged_layout) == 80 && offsetof(GuestTextureBuilder, gl_name) == 88,
              "texture builder layout");

// Texture targets with a meaning for the layout and the storage.
enum : uint32_t {
    NVN_TARGET_1D = 0,
    NVN_TARGET_2D = 1,
    NVN_TARGET_3D = 2,
    NVN_TARGET_1D_ARRAY = 3,
    NVN_TARGET_2D_ARRAY = 4,
    NVN_TARGET_2D_MULTISAMPLE_ARRAY = 6,
    NVN_TARGET_CUBEMAP = 8,
    NVN_TARGET_CUBEMAP_ARRAY = 9,
    NVN_TARGET_BUFFER = 10,
};

// Texture flag bits with a meaning here.
constexpr uint32_t NVN_TEXTURE_FLAG_VIDEO = 0x2;
constexpr uint32_t NVN_TEXTURE_FLAG_LINEAR_MASK = 0x10 | 0x40;
