// The fixed-function state objects as they lie in guest memory. The command
// buffer copies their bytes into command lists and the renderer decodes them
// when it builds pipelines: these packed layouts are the contract between the
// setters, the lists and the renderer.
#pragma once

#include <cstddef>
#include <cstdint>

struct NvnBlendState {
    uint8_t target;        // 0 color target index
    uint8_t src_color;     // 1
    uint8_t dst_color;     // 2
    uint8_t src_alpha;     // 3
    uint8_t dst_alpha;     // 4
    uint8_t eq_color;      // 5
    uint8_t eq_alpha;      // 6
    uint8_t advanced_mode; // 7
};
static_assert(sizeof(NvnBlendState) == 8 && offsetof(NvnBlendState, eq_color) == 5 &&
                  offsetof(NvnBlendState, advanced_mode) == 7,
              "NvnBlendState layout");

// One u32: target t in bits 4t..4t+3 (red, green, blue, alpha).
struct NvnChannelMaskState {
    uint32_t mask;
};
static_assert(sizeof(NvnChannelMaskState) == 4, "NvnChannelMaskState layout");

struct NvnColorState {
    uint8_t blend_enable;  // 0 bit per color target 0-7
    uint8_t logic_op;      // 1
    uint8_t alpha_test;    // 2
    uint8_t unused;        // 3 never written
};
static_assert(sizeof(NvnColorState) == 4 && offsetof(NvnColorState, alpha_test) == 2, "NvnColorState layout");

struct NvnDepthStencilState {
    uint8_t depth_test;      // 0
    uint8_t depth_write;     // 1
    uint8_t depth_func;      // 2
    uint8_t stencil_test;    // 3
    uint8_t stencil_funcs;   // 4 front bits 0-3, back 4-7
    uint8_t stencil_ops[3];  // 5 24-bit little-endian: front fail, depth-fail, pass, back fail, depth-fail, pass
};
static_assert(sizeof(NvnDepthStencilState) == 8 && offsetof(NvnDepthStencilState, stencil_funcs) == 4 &&
                  offsetof(NvnDepthStencilState, stencil_ops) == 5,
              "NvnDepthStencilState layout");

struct NvnMultisampleState {
    uint8_t enable;                   // 0
    uint8_t pad1[3];
    uint32_t samples;                 // 4
    uint32_t raster_samples;          // 8
    uint8_t alpha_to_coverage;        // 12
    uint8_t alpha_to_coverage_dither; // 13
    uint8_t coverage_to_color;        // 14
    uint8_t coverage_to_color_output; // 15
    uint8_t coverage_modulation;      // 16
    uint8_t pad17[7];
};
static_assert(sizeof(NvnMultisampleState) == 24 && offsetof(NvnMultisampleState, samples) == 4 &&
                  offsetof(NvnMultisampleState, raster_samples) == 8 &&
                  offsetof(NvnMultisampleState, alpha_to_coverage) == 12 &&
                  offsetof(NvnMultisampleState, coverage_modulation) == 16,
              "NvnMultisampleState layout");

struct NvnPolygonState {
    uint8_t cull_face;       // 0
    uint8_t front_face;      // 1
    uint8_t polygon_mode;    // 2
    uint8_t offset_enables;  // 3 bit set
};
static_assert(sizeof(NvnPolygonState) == 4, "NvnPolygonState layout");

// One u32: bits 0-7 format, 8-12 stream index, 13-31 relative offset.
struct NvnVertexAttribState {
    uint32_t bits;
};
static_assert(sizeof(NvnVertexAttribState) == 4, "NvnVertexAttribState layout");

struct NvnVertexStreamState {
    uint32_t stride;   // 0
    uint32_t divisor;  // 4
};
static_assert(sizeof(NvnVertexStreamState) == 8 && offsetof(NvnVertexStreamState, divisor) == 4,
              "NvnVertexStreamState layout");
