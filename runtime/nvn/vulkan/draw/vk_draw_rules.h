// Per-draw rules that read the shadow render state: the fixed-function
// values of the dynamic state, the format classes of the program key, the
// fragment shader's identity hash and the skip lists, and the multi-target
// split for software rasterisers.
#pragma once

#include <cstdint>

#include "nvn/vulkan/draw/vk_dyn_state.h"

struct ShadowRenderState;

// The dynamic-state inputs of the shadow state (the window origin from the
// NVN device).
NvnFixedState vk_fixed_state(const ShadowRenderState& s, bool lower_left);
// The same record, kept from the last call with the stamp of the state it
// was made from: made again only when the stamp or the origin differs.
// *values names the record's values: the same as the last call's while
// they are equal byte for byte (mostly a part of the state they are not
// made of moved the stamp), else a new stamp of the process
// (vk_state_new_stamp), so it never names other values.
const NvnFixedState& vk_fixed_state_kept(const ShadowRenderState& s, bool lower_left, uint64_t* values);

// Whether a draw may write its depth target's image: depth test and depth
// write both on, or the stencil test on with a non-zero write mask on either
// face.
bool vk_draw_writes_depth(const ShadowRenderState& s);

// Program key classes: 2 unsigned integer, 1 signed integer, 0 otherwise.
uint8_t vk_color_format_class(uint32_t nvn_format);
uint8_t vk_vertex_format_class(uint32_t nvn_format);

// The fragment shader's hash: FNV over the 512 bytes at code + 48 (zeros
// where they lie outside guest memory); 0 for a null address.
uint64_t vk_fs_hash(uint64_t code);
// Up to max hexadecimal 64-bit values separated by commas (and spaces when
// spaces is set); returns how many were read.
int vk_hex_list(const char* text, bool spaces, uint64_t* out, int max);

// The multi-target split: on (QUINTREL_VK_MRT_SPLIT as a number, else on for
// llvmpipe, logged once), a pass open without a pending restart, at least 2
// colour targets, and a program other than the last one of this pass: true
// when blending is on for some but not all of the targets that exist and are
// written (channel mask not 0).
struct MrtSplitIn {
    bool on, pass_open, restart_pending;
    int color_count;
    const void* const* targets;  // 8 entries, null empty
    uint32_t channel_mask;       // 4 bits per target
    uint32_t blend_enable;       // bit per target
    const void* program;
    const void* last_program;    // of this pass
};
bool vk_mrt_split_needed(const MrtSplitIn& in);
// The switch: the environment's number, or on for a device named llvmpipe.
bool vk_mrt_split_on(const char* device_name);
