// A texture view in guest memory: small value object that selects levels,
// layers, format, swizzle, depth-stencil mode and target of a texture. Texture
// pools and command-list texture operands copy its 28 bytes with a has-view byte.
#pragma once

#include <cstddef>
#include <cstdint>

// Presence bits: a field counts only when its bit is set.
enum : uint32_t {
    NVN_VIEW_LEVELS = 0x1,
    NVN_VIEW_LAYERS = 0x2,
    NVN_VIEW_FORMAT = 0x4,
    NVN_VIEW_SWIZZLE = 0x8,
    NVN_VIEW_DEPTH_STENCIL = 0x10,
    NVN_VIEW_TARGET = 0x20,
};

struct NvnTextureView {
    uint32_t present;            // 0 presence bits
    uint16_t base_level;         // 4
    uint16_t level_count;        // 6 (0: to the last level)
    uint16_t first_layer;        // 8
    uint16_t layer_count;        // 10 (0: to the last layer)
    uint32_t format;             // 12
    uint32_t target;             // 16
    uint32_t depth_stencil_mode; // 20
    uint8_t swizzle[4];          // 24 R, G, B, A
};
static_assert(sizeof(NvnTextureView) == 28, "NvnTextureView is 28 bytes");
static_assert(offsetof(NvnTextureView, base_level) == 4 && offsetof(NvnTextureView, level_count) == 6 &&
                  offsetof(NvnTextureView, first_layer) == 8 && offsetof(NvnTextureView, layer_count) == 10 &&
                  offsetof(NvnTextureView, format) == 12 && offsetof(NvnTextureView, target) == 16 &&
                  offsetof(NvnTextureView, depth_stencil_mode) == 20 && offsetof(NvnTextureView, swizzle) == 24,
              "NvnTextureView layout");

// Bytes of a guest view object that nvnTextureViewSetDefaults clears.
constexpr uint64_t NVN_TEXTURE_VIEW_OBJECT_SIZE = 40;
