// The shadow render state: one record that mirrors everything the game has
// bound through command-list state records (NVN state persists across
// command buffers). Draws, clears, dispatches and copies read it, pipeline
// keys are derived from it, and the shader look-ahead applies the same
// records to a private copy. NVN state objects are kept as the bytes the game
// built (nvn/state_objects.h). The layout is fixed; the first 344 bytes, the
// render targets, are compared as one block.
//
// Two stamps name the render state: view_stamp the viewports, scissors and
// depth ranges (which games change on their own), stamp every other field
// but the per-draw binding arrays (vertex, uniform and storage buffers,
// textures, images) and the targets_changed flag. Each write of a named
// field gives the instance a new stamp of its group, taken from one source
// for the whole process that never hands out a value twice; a copy by
// assignment carries the stamps with the bytes. So two instances, or one
// instance at two times, with the same stamp hold the same fields of its
// group, and a memo of values made from them needs to compare only the
// stamp (plus whatever it reads outside the state, such as the formats
// behind the target pointers). A copy that is written gets a fresh stamp,
// so it can never come back to a stamp the executor's instance had with
// other contents. Stamp 0 names the all-zero instance's fields, 1 the
// defaults'. The flag and the binding arrays change on nearly every draw
// and are left out: no memo keyed by a stamp may read them. The writers:
// vk_state_apply, vk_state_defaults, and the executor's texture clear and
// released targets (vk_state_touch).
#pragma once

#include <cstddef>
#include <cstdint>

#include "nvn/host_commands.h"
#include "nvn/host_program.h"
#include "nvn/state_objects.h"
#include "nvn/texture_view.h"

struct HostTexture;
struct HostTexturePool;
struct HostSamplerPool;

// Per-stage bindings are indexed by the NVN stage slot (nvn/host_program.h):
// vertex 0, fragment 1, geometry 2, tessellation control 3, tessellation
// evaluation 4, compute 5.
constexpr int VK_VERTEX_ATTRIBS = 16;
constexpr int VK_VERTEX_STREAMS = 16;
constexpr int VK_UNIFORM_SLOTS = 18;
constexpr int VK_STORAGE_SLOTS = 16;
constexpr int VK_TEXTURE_SLOTS = 32;
constexpr int VK_IMAGE_SLOTS = 8;
constexpr int VK_VIEWPORTS = 16;

// The render targets, compared as one block.
struct ShadowTargets {
    HostTexture* color[NVN_COLOR_TARGETS];         // 0
    NvnTextureView color_view[NVN_COLOR_TARGETS];  // 64
    uint8_t color_has_view[NVN_COLOR_TARGETS];     // 288
    int32_t color_count;                           // 296 0..8
    uint32_t zero0;                                // 300
    HostTexture* depth;                            // 304
    NvnTextureView depth_view;                     // 312
    uint8_t depth_has_view;                        // 340
    uint8_t zero[3];                               // 341
};
static_assert(sizeof(ShadowTargets) == 344 && offsetof(ShadowTargets, color_view) == 64 &&
                  offsetof(ShadowTargets, color_has_view) == 288 && offsetof(ShadowTargets, color_count) == 296 &&
                  offsetof(ShadowTargets, depth) == 304 && offsetof(ShadowTargets, depth_view) == 312 &&
                  offsetof(ShadowTargets, depth_has_view) == 340,
              "ShadowTargets layout");

struct ShadowViewport {
    float x, y, width, height;
};
struct ShadowScissor {
    int32_t x, y, width, height;
};
struct ShadowDepthRange {
    float near_z, far_z;
};

// Stencil values in record order.
enum : int32_t {
    VK_STENCIL_FRONT_REF = 0,
    VK_STENCIL_BACK_REF = 1,
    VK_STENCIL_FRONT_WRITE = 2,
    VK_STENCIL_BACK_WRITE = 3,
    VK_STENCIL_FRONT_COMPARE = 4,
    VK_STENCIL_BACK_COMPARE = 5,
};

struct ShadowRenderState {
    ShadowTargets targets;                                              // 0
    uint8_t targets_changed;                                            // 344 cleared when a pass begins
    uint8_t zero1[7];                                                   // 345
    const HostProgram* program;                                         // 352
    NvnBlendState blend[NVN_COLOR_TARGETS];                             // 360
    NvnChannelMaskState channel_mask;                                   // 424 4 bits per target
    NvnColorState color;                                                // 428 bit i: blending for target i
    NvnDepthStencilState depth_stencil;                                 // 432
    NvnMultisampleState multisample;                                    // 440
    NvnPolygonState polygon;                                            // 464
    float polygon_offset[3];                                            // 468 factor, units, clamp
    NvnVertexAttribState attribs[VK_VERTEX_ATTRIBS];                    // 480
    uint32_t attrib_count;                                              // 544
    NvnVertexStreamState streams[VK_VERTEX_STREAMS];                    // 548
    uint32_t stream_count;                                              // 676
    NvnBufferRange vertex_buffers[VK_VERTEX_STREAMS];                   // 680
    NvnBufferRange uniform_buffers[NVN_STAGE_SLOTS][VK_UNIFORM_SLOTS];        // 936
    NvnBufferRange storage_buffers[NVN_STAGE_SLOTS][VK_STORAGE_SLOTS];        // 2664
    uint64_t textures[NVN_STAGE_SLOTS][VK_TEXTURE_SLOTS];                     // 4200
    uint64_t images[NVN_STAGE_SLOTS][VK_IMAGE_SLOTS];                         // 5736
    const HostTexturePool* texture_pool;                                // 6120
    const HostSamplerPool* sampler_pool;                                // 6128
    ShadowViewport viewports[VK_VIEWPORTS];                             // 6136
    ShadowScissor scissors[VK_VIEWPORTS];                               // 6392
    ShadowDepthRange depth_ranges[VK_VIEWPORTS];                        // 6648
    float blend_color[4];                                               // 6776
    uint32_t stencil[6];                                                // 6792 VK_STENCIL_*
    uint32_t restart_enable;                                            // 6816 0 or 1
    uint32_t restart_index;                                             // 6820
    uint64_t copy_row_stride;                                           // 6824 0 = packed
    uint64_t copy_image_stride;                                         // 6832 0 = packed
    uint64_t stamp;                                                     // 6840 names the render state but the view
    uint64_t view_stamp;                                                // 6848 names viewports, scissors, depth ranges
};
static_assert(sizeof(ShadowRenderState) == 6856, "ShadowRenderState is 6856 bytes");
static_assert(offsetof(ShadowRenderState, targets_changed) == 344 && offsetof(ShadowRenderState, program) == 352 &&
                  offsetof(ShadowRenderState, blend) == 360 && offsetof(ShadowRenderState, channel_mask) == 424 &&
                  offsetof(ShadowRenderState, color) == 428 && offsetof(ShadowRenderState, depth_stencil) == 432 &&
                  offsetof(ShadowRenderState, multisample) == 440 && offsetof(ShadowRenderState, polygon) == 464 &&
                  offsetof(ShadowRenderState, polygon_offset) == 468 && offsetof(ShadowRenderState, attribs) == 480 &&
                  offsetof(ShadowRenderState, attrib_count) == 544 && offsetof(ShadowRenderState, streams) == 548 &&
                  offsetof(ShadowRenderState, stream_count) == 676 &&
                  offsetof(ShadowRenderState, vertex_buffers) == 680 &&
                  offsetof(ShadowRenderState, uniform_buffers) == 936 &&
                  offsetof(ShadowRenderState, storage_buffers) == 2664 &&
                  offsetof(ShadowRenderState, textures) == 4200 && offsetof(ShadowRenderState, images) == 5736 &&
                  offsetof(ShadowRenderState, texture_pool) == 6120 &&
                  offsetof(ShadowRenderState, sampler_pool) == 6128 &&
                  offsetof(ShadowRenderState, viewports) == 6136 && offsetof(ShadowRenderState, scissors) == 6392 &&
                  offsetof(ShadowRenderState, depth_ranges) == 6648 &&
                  offsetof(ShadowRenderState, blend_color) == 6776 && offsetof(ShadowRenderState, stencil) == 6792 &&
                  offsetof(ShadowRenderState, restart_enable) == 6816 &&
                  offsetof(ShadowRenderState, restart_index) == 6820 &&
                  offsetof(ShadowRenderState, copy_row_stride) == 6824 &&
                  offsetof(ShadowRenderState, copy_image_stride) == 6832 &&
                  offsetof(ShadowRenderState, stamp) == 6840 && offsetof(ShadowRenderState, view_stamp) == 6848,
              "ShadowRenderState layout");
constexpr uint64_t VK_STATE_DEFAULTS_STAMP = 1;

// The executor's instance: written only by the thread running the executor.
extern ShadowRenderState g_vk_state;

// Applies one state record to a state instance (the executor's or a
// look-ahead copy). The record's size bounds every payload read: counts
// beyond the payload, past the last slot or wrapping the slot index are cut.
// Kinds without state meaning are ignored. The viewports, scissors and
// depth ranges give the instance a new view_stamp, every other kind but the
// binding arrays' a new stamp.
void vk_state_apply(ShadowRenderState* s, const HostCommandRecord* r);
// The executor's handler of a kind with state meaning: vk_state_apply's work
// for that kind on g_vk_state, without the dispatch on the opcode; null for
// the kinds vk_state_apply ignores.
using VkStateRecordFn = void (*)(const HostCommandRecord* r);
VkStateRecordFn vk_state_executor_handler(uint32_t opcode);
// The defaults into a state instance: all zero, then 1280 x 720 viewports,
// 16384 x 16384 scissors, depth ranges 0..1, all channels written, stencil
// masks 0xFF, opaque replace blending; both stamps VK_STATE_DEFAULTS_STAMP.
void vk_state_defaults(ShadowRenderState* s);
// New stamps (both) for an instance whose named fields were written outside
// vk_state_apply: every such writer calls it with its write, before the
// next draw or dispatch reads the state.
void vk_state_touch(ShadowRenderState* s);
// The next stamp of the process (never 0 or 1, never the same twice).
uint64_t vk_state_new_stamp();
// The executor's instance back to the defaults (start-up and reboot).
void vk_state_reset();
