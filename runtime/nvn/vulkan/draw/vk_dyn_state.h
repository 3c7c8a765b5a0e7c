// The dynamic state of a draw: the NVN fixed-function values turned into the
// Vulkan values graphics pipelines leave dynamic, recorded through a filter
// that skips every command whose value is already in effect; and the
// render-scale rules that map the guest viewport and scissor onto a scaled
// pass. The filter is reset at the first pass of a main command buffer, at a
// pass after another recorder's graphics state, and after a clear by drawing.
// Recording thread only.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>

// The NVN values the dynamic state is made of (from the shadow state).
struct NvnFixedState {
    uint8_t depth_test, depth_write, stencil_test, restart;
    uint32_t depth_func;      // NVN: 1 never ... 8 always
    uint32_t stencil_funcs;   // two nibbles: front low, back high
    uint32_t stencil_ops;     // six nibbles from the lowest: front fail, depth-fail, pass; back likewise
    uint32_t stencil_ref[2];  // front, back
    uint32_t stencil_value_mask[2];
    uint32_t stencil_write_mask[2];
    uint32_t cull;            // 0 none, 1 front, 2 back, 3 both
    uint32_t front_face;      // 1 clockwise
    uint8_t offset_enable;    // bit 2: offset for filled polygons
    uint8_t lower_left;       // the window origin is lower left
    uint8_t pad[2];
    float offset_factor, offset_units, offset_clamp;
    float blend_color[4];
};

// Switches read once per process, at the first call (and settable by tests).
// The filter takes its switch at each reset.
struct DynSwitches {
    uint8_t no_depth_test;   // QUINTREL_NO_DEPTH_TEST
    uint8_t equal_tol;       // QUINTREL_VK_EQUAL_TOL
    uint8_t no_cull;         // QUINTREL_VK_NO_CULL
    uint8_t flip_winding;    // QUINTREL_VK_FLIP_WINDING
    uint8_t no_depth_bias;   // QUINTREL_NO_DEPTH_BIAS
    uint8_t filter;          // QUINTREL_VK_STATE_FILTER (on unless it reads as 0)
};
DynSwitches& vk_dyn_switches();

struct StencilFaceState {
    uint32_t fail_op, pass_op, depth_fail_op, compare_op, compare_mask, write_mask, reference;
};
static_assert(sizeof(StencilFaceState) == 28, "StencilFaceState layout");

// The items up to the topology are compared as one block by the filter; the
// topology (strips and lists alternate) and the stencil faces (recorded only
// with the stencil test on) follow it.
struct DynState {
    uint32_t depth_test, depth_write, depth_op, stencil_test;
    float blend[4];
    uint32_t cull, front_face, restart;
    uint32_t bias_enable;
    float bias_constant, bias_slope, bias_clamp;
    uint32_t topology;
    StencilFaceState face[2];
};
static_assert(offsetof(DynState, topology) == 60 && sizeof(DynState) == 120, "DynState layout");
// The Vulkan values of a draw: the pass's depth and stencil formats decide
// whether the tests can be on; converted modes draw triangle lists.
DynState vk_dyn_values(const NvnFixedState& s, bool pass_depth, bool pass_stencil, uint64_t mode,
                       const DynSwitches& sw);
// The same values, kept from the last call: draws in a row mostly share
// them, so they are made again only when an input differs. stamp names s's
// values but the origin: the stamp of the shadow state s was made from, or
// the stamp of s's values (vk_fixed_state_kept).
const DynState& vk_dyn_values_kept(const NvnFixedState& s, uint64_t stamp, bool pass_depth, bool pass_stencil,
                                   uint64_t mode, const DynSwitches& sw);

// ---- The filter ----
void vk_dyn_filter_reset();
// At a pass begin: Vulkan keeps dynamic state and bound buffers across the
// passes of a command buffer, so the filter keeps what it recorded unless
// the main command buffer began again or another recorder marked its own
// graphics state since (vk_cmd_state_epoch); then it resets.
void vk_dyn_filter_follow();
// Each records what differs from what is in effect (everything when the
// filter is off) and answers the number of commands recorded.
uint32_t vk_dyn_pipeline(VkCommandBuffer cb, VkPipeline pipeline);
uint32_t vk_dyn_record(VkCommandBuffer cb, const DynState& s);
// vk_dyn_record of vk_dyn_values_kept under vk_dyn_switches(): when the
// last full recording since the reset was made of the same stamp, origin,
// pass bits and switches, and nothing else was recorded since, only the
// mode's items are compared, and nothing when the mode is the last one.
uint32_t vk_dyn_record_kept(VkCommandBuffer cb, const NvnFixedState& s, uint64_t stamp, bool pass_depth,
                            bool pass_stencil, uint64_t mode);
uint32_t vk_dyn_viewport(VkCommandBuffer cb, const VkViewport& v);
uint32_t vk_dyn_scissor(VkCommandBuffer cb, const VkRect2D& r);
uint32_t vk_dyn_index_buffer(VkCommandBuffer cb, VkBuffer b, VkDeviceSize offset, VkIndexType type);
uint32_t vk_dyn_vertex_buffer(VkCommandBuffer cb, uint32_t binding, VkBuffer b, VkDeviceSize offset);
// State commands recorded since start (all kinds above).
uint64_t vk_dyn_commands();

// ---- Render scale, viewport and scissor ----
struct ScaleTexture {
    float scale_x, scale_y;
    uint32_t width, height;
};
struct ScaleRuleIn {
    float pass_x, pass_y;            // the pass's render scale
    bool color_bound;                // at least one colour target
    bool presented;                  // colour target 0 is in the presented chain
    uint32_t target_w, target_h;     // colour target 0's size (unscaled)
    uint32_t scaled_w, scaled_h;     // the first target's size times the pass scale, rounded
    const ScaleTexture* textures;    // fragment texture slots (first 64)
    int texture_count;
    uint64_t count;                  // vertices or indices of the draw
    float vp_x, vp_y, vp_w, vp_h;    // viewport 0
    const float* fill;               // the first three floats of fragment uniform buffer 0, or null (< 12 bytes)
    int64_t frame;                   // the current frame number
};
struct ScaleRuleOut {
    float scale_x, scale_y, offset_x, offset_y;
};
// Whether the rule can look at the draw at all: the pass's scales differ
// by more than 1%. Otherwise (and without a presented colour target 0) a
// draw gets the pass's scale without an offset.
bool vk_scale_uneven(float pass_x, float pass_y);
// The viewport scale and offset of a draw. remembered_frame is the frame in
// which a draw last sampled a scaled texture of the target's size (-1 none);
// the rule updates it.
ScaleRuleOut vk_scale_rule(const ScaleRuleIn& in, int64_t* remembered_frame);
// Viewport 0 with scale and offset: height flipped (y + h, -h), a height of 0
// recorded as 1, a width of 0 as 1; depths clamped to 0..1, NaN as 0.
VkViewport vk_viewport_of(float x, float y, float w, float h, float near_z, float far_z, const ScaleRuleOut& s);
// Scissor 0 on the pass: W, H the scaled target size (0: the whole pass
// extent), guest extents above 16383 count as unbounded.
VkRect2D vk_scissor_of(int32_t x, int32_t y, int32_t w, int32_t h, const ScaleRuleOut& s, uint32_t W, uint32_t H,
                       uint32_t pass_w, uint32_t pass_h);

// Viewport 0 and scissor 0 of a draw, kept from the last made: the rules
// above run again only when an item of the key differs. The key's stamp
// stands for the guest values, so they are read only when the rules run.
struct ViewKey {
    uint64_t stamp;                    // the view stamp of the shadow state the guest values are from
    ScaleRuleOut scale;
    uint32_t scaled_w, scaled_h;       // W, H of vk_scissor_of
    uint32_t pass_w, pass_h;
    float width_scale;                 // the draw's, times the viewport's width
};
static_assert(offsetof(ViewKey, scale) == 8 && offsetof(ViewKey, width_scale) == 40, "ViewKey layout");
// The key's bytes (the padding after width_scale is not compared).
constexpr size_t kViewKeyBytes = offsetof(ViewKey, width_scale) + sizeof(float);
struct ViewGuest {
    float x, y, w, h, near_z, far_z;  // viewport 0
    int32_t sx, sy, sw, sh;            // scissor 0
};
struct ViewOut {
    VkViewport viewport;
    VkRect2D scissor;
};
// The kept viewport and scissor when they were made under the same key;
// null otherwise, and then vk_view_make makes them.
const ViewOut* vk_view_kept(const ViewKey& key);
// The viewport and scissor of the key and the guest values its stamp names;
// kept for the next draws.
const ViewOut& vk_view_make(const ViewKey& key, const ViewGuest& guest);
// Viewport 0 and scissor 0 of a view through the filter, as vk_dyn_viewport
// and vk_dyn_scissor record them. The kept view (from vk_view_kept or
// vk_view_make) that the filter recorded or found in effect since its last
// reset, unmade since and with no other viewport or scissor recorded in
// between, is still in effect: nothing is compared.
uint32_t vk_dyn_view(VkCommandBuffer cb, const ViewOut& v);
