// Dynamic state of a draw, its filter and the render-scale rules.
#include "nvn/vulkan/draw/vk_dyn_state.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/draw/vk_draw_input.h"
#include "platform/env_settings.h"

namespace {

enum : uint32_t {
    BIT_PIPELINE = 1u << 0,
    BIT_DEPTH_TEST = 1u << 1,
    BIT_DEPTH_WRITE = 1u << 2,
    BIT_DEPTH_OP = 1u << 3,
    BIT_STENCIL_TEST = 1u << 4,
    BIT_FRONT = 1u << 5,
    BIT_BACK = 1u << 6,
    BIT_BLEND = 1u << 7,
    BIT_CULL = 1u << 8,
    BIT_FRONT_FACE = 1u << 9,
    BIT_TOPOLOGY = 1u << 10,
    BIT_RESTART = 1u << 11,
    BIT_BIAS_ENABLE = 1u << 12,
    BIT_BIAS = 1u << 13,
    BIT_VIEWPORT = 1u << 14,
    BIT_SCISSOR = 1u << 15,
    BIT_INDEX = 1u << 16,
};

struct DynStateFilter {
    uint32_t valid;
    VkPipeline pipeline;
    DynState s;
    VkViewport viewport;
    VkRect2D scissor;
    VkBuffer index_buffer;
    VkDeviceSize index_offset;
    VkIndexType index_type;
    uint32_t vb_valid;
    VkBuffer vb[17];
    VkDeviceSize vb_offset[17];
    uint64_t commands;
    uint64_t epoch;  // vk_cmd_state_epoch when the filter last followed it
    // What the items in effect were last recorded in full from by
    // vk_dyn_record_kept with the filter on: the fixed state's stamp (0:
    // nothing; stamps are never 0), the pass's depth and stencil, the origin
    // and the switches; and the mode their mode items were last made of.
    uint64_t kept_stamp;
    uint64_t kept_switches;
    uint64_t kept_mode;
    uint8_t kept_depth, kept_stencil, kept_lower_left;
    bool on;         // the filter switch, taken at each reset
    // The kept view's number (ViewMemo::made) whose viewport and scissor are
    // in effect, set only with the filter on; 0 when not known to be one.
    uint64_t view_made;
};
DynStateFilter g_filter;

// The last call's dynamic values and what they were made of (all but the
// mode's items): the fixed state by its stamp and origin.
struct ValuesMemo {
    bool made;
    uint8_t pass_depth, pass_stencil, lower_left;
    DynSwitches sw;
    uint64_t stamp;
    DynState out;
};
ValuesMemo g_values;

// The last made viewport and scissor and the key they were made under.
struct ViewMemo {
    uint64_t made;  // 0 nothing made; each make takes the next number
    ViewKey key;
    ViewOut out;
};
ViewMemo g_view;

bool env_set(const char* name) { return env_get(name) != nullptr; }

DynSwitches read_switches() {
    DynSwitches sw = {};
    sw.no_depth_test = env_set("QUINTREL_NO_DEPTH_TEST");
    sw.equal_tol = env_set("QUINTREL_VK_EQUAL_TOL");
    sw.no_cull = env_set("QUINTREL_VK_NO_CULL");
    sw.flip_winding = env_set("QUINTREL_VK_FLIP_WINDING");
    sw.no_depth_bias = env_set("QUINTREL_NO_DEPTH_BIAS");
    const char* f = env_get("QUINTREL_VK_STATE_FILTER");
    sw.filter = !f || atoi(f) != 0;
    return sw;
}

// True when the item must be recorded (always with the filter off); then
// marks it valid. Items are marked only with the filter on, so a valid bit
// alone answers that the filter may skip the item.
inline bool differs_on(bool on, uint32_t bit, bool same) {
    if (!on) return true;
    if ((g_filter.valid & bit) && same) return false;
    g_filter.valid |= bit;
    return true;
}

uint32_t stencil_op(uint32_t n) { return n >= 2 && n <= 8 ? n - 2 : 0; }
uint32_t stencil_func(uint32_t n) { return n >= 1 && n <= 7 ? n - 1 : 7; }

// Read at the first vk_dyn_switches(). The two bytes after them stay 0, so
// the filter compares all six in one word.
struct alignas(8) SwitchBlock {
    DynSwitches sw;
    uint8_t zero[2];
};
static_assert(sizeof(SwitchBlock) == 8, "SwitchBlock layout");
SwitchBlock g_switches;
bool g_switches_read;
inline uint64_t switches_word() {
    uint64_t w;
    memcpy(&w, &g_switches, sizeof w);
    return w;
}

}  // namespace

DynSwitches& vk_dyn_switches() {
    if (!g_switches_read) {
        g_switches.sw = read_switches();
        g_switches_read = true;
    }
    return g_switches.sw;
}

namespace {

// The items the draw's mode decides: the topology and primitive restart.
inline uint32_t mode_restart(const NvnFixedState& n, uint64_t mode) { return (mode == 3 || mode == 5) && n.restart; }
void mode_values(DynState& d, const NvnFixedState& n, uint64_t mode) {
    d.topology = vk_draw_mode(mode).topology;
    d.restart = mode_restart(n, mode);
}

// Every item but those of the mode, written into d (made whole, so a kept
// record takes them without a copy).
void fixed_values(DynState& d, const NvnFixedState& n, bool pass_depth, bool pass_stencil, const DynSwitches& sw) {
    d = {};
    d.depth_test = !sw.no_depth_test && n.depth_test && pass_depth;
    d.depth_write = d.depth_test && n.depth_write;
    d.depth_op = 7;
    bool equal_tol = false;
    if (d.depth_test) {
        d.depth_op = n.depth_func == 0 ? 7 : n.depth_func - 1 > 7 ? 7 : n.depth_func - 1;
        if (sw.equal_tol && d.depth_op == VK_COMPARE_OP_EQUAL) {
            d.depth_op = VK_COMPARE_OP_LESS_OR_EQUAL;
            equal_tol = true;
        }
    }
    d.stencil_test = n.stencil_test && pass_stencil;
    if (d.stencil_test) {
        for (int f = 0; f < 2; f++) {
            StencilFaceState& s = d.face[f];
            uint32_t ops = n.stencil_ops >> (12 * f);
            s.fail_op = stencil_op(ops & 0xF);
            s.depth_fail_op = stencil_op((ops >> 4) & 0xF);
            s.pass_op = stencil_op((ops >> 8) & 0xF);
            s.compare_op = stencil_func((n.stencil_funcs >> (4 * f)) & 0xF);
            s.compare_mask = n.stencil_value_mask[f] & 0xFF;
            s.write_mask = n.stencil_write_mask[f] & 0xFF;
            s.reference = n.stencil_ref[f];
        }
    }
    memcpy(d.blend, n.blend_color, sizeof d.blend);
    d.cull = sw.no_cull ? VK_CULL_MODE_NONE
             : n.cull == 1 ? VK_CULL_MODE_FRONT_BIT
             : n.cull == 2 ? VK_CULL_MODE_BACK_BIT
                           : VK_CULL_MODE_NONE;
    bool cw = (n.front_face == 1) == (n.lower_left != 0);
    if (sw.flip_winding) cw = !cw;
    d.front_face = cw ? VK_FRONT_FACE_CLOCKWISE : VK_FRONT_FACE_COUNTER_CLOCKWISE;
    if (!sw.no_depth_bias && (n.offset_enable & 4)) {
        d.bias_enable = 1;
        d.bias_constant = n.offset_units;
        d.bias_slope = n.offset_factor;
        d.bias_clamp = n.offset_clamp;
    }
    if (equal_tol) {
        d.bias_enable = 1;
        d.bias_constant -= 8.0f;
    }
}

}  // namespace

DynState vk_dyn_values(const NvnFixedState& n, bool pass_depth, bool pass_stencil, uint64_t mode,
                       const DynSwitches& sw) {
    DynState d;
    fixed_values(d, n, pass_depth, pass_stencil, sw);
    mode_values(d, n, mode);
    return d;
}

namespace {

// Whether the kept values were made of these inputs.
inline bool values_same(const ValuesMemo& m, const NvnFixedState& n, uint64_t stamp, bool pass_depth,
                        bool pass_stencil, const DynSwitches& sw) {
    return m.made && m.stamp == stamp && m.lower_left == n.lower_left && m.pass_depth == pass_depth &&
           m.pass_stencil == pass_stencil && memcmp(&m.sw, &sw, sizeof sw) == 0;
}

}  // namespace

const DynState& vk_dyn_values_kept(const NvnFixedState& n, uint64_t stamp, bool pass_depth, bool pass_stencil,
                                   uint64_t mode, const DynSwitches& sw) {
    ValuesMemo& m = g_values;
    if (!values_same(m, n, stamp, pass_depth, pass_stencil, sw)) {
        m.made = true;
        m.pass_depth = pass_depth;
        m.pass_stencil = pass_stencil;
        m.lower_left = n.lower_left;
        m.sw = sw;
        m.stamp = stamp;
        fixed_values(m.out, n, pass_depth, pass_stencil, sw);
    }
    // Strips and lists alternate: the mode's items are made per call.
    mode_values(m.out, n, mode);
    return m.out;
}

void vk_dyn_filter_reset() {
    g_filter.on = vk_dyn_switches().filter != 0;
    g_filter.valid = 0;
    g_filter.vb_valid = 0;
    g_filter.kept_stamp = 0;
    g_filter.view_made = 0;
}

void vk_dyn_filter_follow() {
    const uint64_t epoch = vk_cmd_state_epoch();
    if (g_filter.epoch == epoch) return;
    g_filter.epoch = epoch;
    vk_dyn_filter_reset();
}

uint64_t vk_dyn_commands() { return g_filter.commands; }

// The single-item filters below answer "in effect" with one valid bit and a
// compare, without a call; the recording is out of line.
namespace {

// Marks an item recorded (valid bits are set only with the filter on).
inline void mark(uint32_t bit) {
    if (g_filter.on) g_filter.valid |= bit;
    g_filter.commands++;
}

[[gnu::noinline]] uint32_t bind_pipeline(VkCommandBuffer cb, VkPipeline pipeline) {
    mark(BIT_PIPELINE);
    g_filter.pipeline = pipeline;
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    return 1;
}

}  // namespace

uint32_t vk_dyn_pipeline(VkCommandBuffer cb, VkPipeline pipeline) {
    if ((g_filter.valid & BIT_PIPELINE) && g_filter.pipeline == pipeline) return 0;
    return bind_pipeline(cb, pipeline);
}

namespace {

// The filter's bits of the items in DynState's leading block.
constexpr uint32_t kBlockBits = BIT_DEPTH_TEST | BIT_DEPTH_WRITE | BIT_DEPTH_OP | BIT_STENCIL_TEST | BIT_BLEND | BIT_CULL |
                                BIT_FRONT_FACE | BIT_RESTART | BIT_BIAS_ENABLE | BIT_BIAS;

// The mode's items: set, and set when they differ from those in effect.
inline uint32_t set_restart(VkCommandBuffer cb, uint32_t restart) {
    g_filter.s.restart = restart;
    g_vkd.vkCmdSetPrimitiveRestartEnable(cb, restart);
    return 1;
}
inline uint32_t set_topology(VkCommandBuffer cb, uint32_t topology) {
    g_filter.s.topology = topology;
    g_vkd.vkCmdSetPrimitiveTopology(cb, (VkPrimitiveTopology)topology);
    return 1;
}
inline uint32_t record_restart(VkCommandBuffer cb, bool on, uint32_t restart) {
    return differs_on(on, BIT_RESTART, g_filter.s.restart == restart) ? set_restart(cb, restart) : 0;
}
inline uint32_t record_topology(VkCommandBuffer cb, bool on, uint32_t topology) {
    return differs_on(on, BIT_TOPOLOGY, g_filter.s.topology == topology) ? set_topology(cb, topology) : 0;
}

// The items of the leading block that differ from those in effect.
uint32_t record_block(VkCommandBuffer cb, bool on, const DynState& s) {
    DynState& r = g_filter.s;
    uint32_t n = 0;
    if (differs_on(on, BIT_DEPTH_TEST, r.depth_test == s.depth_test)) {
        r.depth_test = s.depth_test;
        g_vkd.vkCmdSetDepthTestEnable(cb, s.depth_test);
        n++;
    }
    if (differs_on(on, BIT_DEPTH_WRITE, r.depth_write == s.depth_write)) {
        r.depth_write = s.depth_write;
        g_vkd.vkCmdSetDepthWriteEnable(cb, s.depth_write);
        n++;
    }
    if (differs_on(on, BIT_DEPTH_OP, r.depth_op == s.depth_op)) {
        r.depth_op = s.depth_op;
        g_vkd.vkCmdSetDepthCompareOp(cb, (VkCompareOp)s.depth_op);
        n++;
    }
    if (differs_on(on, BIT_STENCIL_TEST, r.stencil_test == s.stencil_test)) {
        r.stencil_test = s.stencil_test;
        g_vkd.vkCmdSetStencilTestEnable(cb, s.stencil_test);
        n++;
    }
    if (differs_on(on, BIT_BLEND, memcmp(r.blend, s.blend, sizeof s.blend) == 0)) {
        memcpy(r.blend, s.blend, sizeof s.blend);
        vkCmdSetBlendConstants(cb, s.blend);
        n++;
    }
    if (differs_on(on, BIT_CULL, r.cull == s.cull)) {
        r.cull = s.cull;
        g_vkd.vkCmdSetCullMode(cb, s.cull);
        n++;
    }
    if (differs_on(on, BIT_FRONT_FACE, r.front_face == s.front_face)) {
        r.front_face = s.front_face;
        g_vkd.vkCmdSetFrontFace(cb, (VkFrontFace)s.front_face);
        n++;
    }
    n += record_restart(cb, on, s.restart);
    if (differs_on(on, BIT_BIAS_ENABLE, r.bias_enable == s.bias_enable)) {
        r.bias_enable = s.bias_enable;
        g_vkd.vkCmdSetDepthBiasEnable(cb, s.bias_enable);
        n++;
    }
    bool same_bias = r.bias_constant == s.bias_constant && r.bias_slope == s.bias_slope && r.bias_clamp == s.bias_clamp;
    if (differs_on(on, BIT_BIAS, same_bias)) {
        r.bias_constant = s.bias_constant;
        r.bias_slope = s.bias_slope;
        r.bias_clamp = s.bias_clamp;
        vkCmdSetDepthBias(cb, s.bias_constant, s.bias_clamp, s.bias_slope);
        n++;
    }
    return n;
}

}  // namespace

namespace {

uint32_t record_values(VkCommandBuffer cb, const DynState& s) {
    DynState& r = g_filter.s;
    const bool on = g_filter.on;
    uint32_t n = 0;
    // Draws mostly keep the whole block: one compare answers for its items.
    if (!on || (g_filter.valid & kBlockBits) != kBlockBits || memcmp(&r, &s, offsetof(DynState, topology)) != 0)
        n += record_block(cb, on, s);
    n += record_topology(cb, on, s.topology);
    if (s.stencil_test) {
        for (int f = 0; f < 2; f++) {
            const StencilFaceState& x = s.face[f];
            if (!differs_on(on, f ? BIT_BACK : BIT_FRONT, memcmp(&r.face[f], &x, sizeof x) == 0)) continue;
            r.face[f] = x;
            VkStencilFaceFlags face = f ? VK_STENCIL_FACE_BACK_BIT : VK_STENCIL_FACE_FRONT_BIT;
            g_vkd.vkCmdSetStencilOp(cb, face, (VkStencilOp)x.fail_op, (VkStencilOp)x.pass_op,
                                    (VkStencilOp)x.depth_fail_op, (VkCompareOp)x.compare_op);
            vkCmdSetStencilCompareMask(cb, face, x.compare_mask);
            vkCmdSetStencilWriteMask(cb, face, x.write_mask);
            vkCmdSetStencilReference(cb, face, x.reference);
            n += 4;
        }
    }
    g_filter.commands += n;
    return n;
}

}  // namespace

uint32_t vk_dyn_record(VkCommandBuffer cb, const DynState& s) {
    g_filter.kept_stamp = 0;  // values of any origin: the next kept values are compared in full
    return record_values(cb, s);
}

namespace {

// The kept values made again where needed and recorded in full. Out of line:
// the draws that only change the mode keep a short call.
[[gnu::noinline]] uint32_t record_kept_in_full(VkCommandBuffer cb, const NvnFixedState& n, uint64_t stamp,
                                               bool pass_depth, bool pass_stencil, uint64_t mode) {
    const DynSwitches& sw = vk_dyn_switches();
    const uint32_t recorded = record_values(cb, vk_dyn_values_kept(n, stamp, pass_depth, pass_stencil, mode, sw));
    DynStateFilter& f = g_filter;
    f.kept_stamp = f.on ? stamp : 0;
    f.kept_switches = switches_word();
    f.kept_mode = mode;
    f.kept_depth = pass_depth;
    f.kept_stencil = pass_stencil;
    f.kept_lower_left = n.lower_left;
    return recorded;
}

// The mode's items of another mode, with the kept values in effect (so
// every item is valid). Strips and lists alternate: a new topology alone
// takes the short way.
[[gnu::noinline]] uint32_t record_restart_and_topology(VkCommandBuffer cb, uint32_t topology, uint32_t restart) {
    uint32_t recorded = set_restart(cb, restart);
    if (g_filter.s.topology != topology) recorded += set_topology(cb, topology);
    g_filter.commands += recorded;
    return recorded;
}
inline uint32_t record_mode_items(VkCommandBuffer cb, const NvnFixedState& n, uint64_t mode) {
    DynStateFilter& f = g_filter;
    f.kept_mode = mode;
    const uint32_t topology = vk_draw_mode(mode).topology;
    const uint32_t restart = mode_restart(n, mode);
    if (f.s.restart != restart) return record_restart_and_topology(cb, topology, restart);
    if (f.s.topology == topology) return 0;
    f.commands++;
    return set_topology(cb, topology);
}

[[gnu::noinline]] uint32_t set_viewport(VkCommandBuffer cb, const VkViewport& v) {
    mark(BIT_VIEWPORT);
    g_filter.view_made = 0;
    g_filter.viewport = v;
    vkCmdSetViewport(cb, 0, 1, &v);
    return 1;
}

[[gnu::noinline]] uint32_t set_scissor(VkCommandBuffer cb, const VkRect2D& r) {
    mark(BIT_SCISSOR);
    g_filter.view_made = 0;
    g_filter.scissor = r;
    vkCmdSetScissor(cb, 0, 1, &r);
    return 1;
}

[[gnu::noinline]] uint32_t bind_index_buffer(VkCommandBuffer cb, VkBuffer b, VkDeviceSize offset, VkIndexType type) {
    mark(BIT_INDEX);
    g_filter.index_buffer = b;
    g_filter.index_offset = offset;
    g_filter.index_type = type;
    vkCmdBindIndexBuffer(cb, b, offset, type);
    return 1;
}

[[gnu::noinline]] uint32_t bind_vertex_buffer(VkCommandBuffer cb, uint32_t binding, VkBuffer b, VkDeviceSize offset) {
    if (binding >= 17) return 0;
    if (g_filter.on) g_filter.vb_valid |= 1u << binding;
    g_filter.vb[binding] = b;
    g_filter.vb_offset[binding] = offset;
    vkCmdBindVertexBuffers(cb, binding, 1, &b, &offset);
    g_filter.commands++;
    return 1;
}

}  // namespace

uint32_t vk_dyn_record_kept(VkCommandBuffer cb, const NvnFixedState& n, uint64_t stamp, bool pass_depth,
                            bool pass_stencil, uint64_t mode) {
    const DynStateFilter& f = g_filter;
    // Recorded in full from the same inputs since the last reset, and nothing
    // else recorded since: only the mode's items can differ from those in
    // effect (all of them valid then), and not when the mode is the one they
    // were made of (the restart item's other input, the fixed state, is
    // named by the stamp). The switches are read when the stamp is kept.
    if (f.kept_stamp != stamp || f.kept_depth != pass_depth || f.kept_stencil != pass_stencil ||
        f.kept_lower_left != n.lower_left || f.kept_switches != switches_word())
        return record_kept_in_full(cb, n, stamp, pass_depth, pass_stencil, mode);
    if (f.kept_mode == mode) return 0;
    return record_mode_items(cb, n, mode);
}

uint32_t vk_dyn_viewport(VkCommandBuffer cb, const VkViewport& v) {
    if ((g_filter.valid & BIT_VIEWPORT) && memcmp(&g_filter.viewport, &v, sizeof v) == 0) return 0;
    return set_viewport(cb, v);
}

uint32_t vk_dyn_scissor(VkCommandBuffer cb, const VkRect2D& r) {
    if ((g_filter.valid & BIT_SCISSOR) && memcmp(&g_filter.scissor, &r, sizeof r) == 0) return 0;
    return set_scissor(cb, r);
}

uint32_t vk_dyn_index_buffer(VkCommandBuffer cb, VkBuffer b, VkDeviceSize offset, VkIndexType type) {
    if ((g_filter.valid & BIT_INDEX) && g_filter.index_buffer == b && g_filter.index_offset == offset &&
        g_filter.index_type == type)
        return 0;
    return bind_index_buffer(cb, b, offset, type);
}

uint32_t vk_dyn_vertex_buffer(VkCommandBuffer cb, uint32_t binding, VkBuffer b, VkDeviceSize offset) {
    // Bits above 16 are never set: the binding check is the slow path's.
    if (binding < 17 && (g_filter.vb_valid >> binding & 1) && g_filter.vb[binding] == b &&
        g_filter.vb_offset[binding] == offset)
        return 0;
    return bind_vertex_buffer(cb, binding, b, offset);
}

// ---- Render scale ----

bool vk_scale_uneven(float pass_x, float pass_y) { return fabsf(pass_x - pass_y) > 0.01f * pass_y; }

ScaleRuleOut vk_scale_rule(const ScaleRuleIn& in, int64_t* remembered_frame) {
    ScaleRuleOut o = {in.pass_x, in.pass_y, 0.0f, 0.0f};
    if (!vk_scale_uneven(in.pass_x, in.pass_y) || !in.color_bound || !in.presented) return o;
    bool full_target = in.count <= 6 && in.vp_x == 0.0f && in.vp_y == 0.0f && in.vp_w >= (float)in.target_w &&
                       in.vp_h >= (float)in.target_h;
    int scaled_textures = 0;
    bool sampled = false;
    int n = in.texture_count < 64 ? in.texture_count : 64;
    for (int i = 0; i < n; i++) {
        const ScaleTexture& t = in.textures[i];
        if (t.scale_x == 1.0f && t.scale_y == 1.0f) continue;
        scaled_textures++;
        if (t.width == in.target_w && t.height == in.target_h) sampled = true;
    }
    if (full_target && n == 1 && scaled_textures == 1) sampled = true;
    bool fill = false;
    if (full_target && n == 0 && in.fill) {
        bool dark = in.fill[0] < 0.01f && in.fill[1] < 0.01f && in.fill[2] < 0.01f;
        bool light = in.fill[0] > 0.99f && in.fill[1] > 0.99f && in.fill[2] > 0.99f;
        fill = dark || light;
    }
    if (sampled) *remembered_frame = in.frame;
    if (sampled || fill || (full_target && n == 0 && *remembered_frame == in.frame)) return o;
    *remembered_frame = -1;
    float s = std::isnan(in.pass_x) ? in.pass_y : fminf(in.pass_x, in.pass_y);
    o.scale_x = o.scale_y = s;
    o.offset_x = ((float)in.scaled_w - (float)in.target_w * s) * 0.5f;
    o.offset_y = ((float)in.scaled_h - (float)in.target_h * s) * 0.5f;
    return o;
}

VkViewport vk_viewport_of(float x, float y, float w, float h, float near_z, float far_z, const ScaleRuleOut& s) {
    float vx = x * s.scale_x + s.offset_x, vw = w * s.scale_x;
    float vy = y * s.scale_y + s.offset_y, vh = h * s.scale_y;
    // NaN guest values would make the viewport invalid: they count as 0.
    if (std::isnan(vx)) vx = 0;
    if (std::isnan(vy)) vy = 0;
    if (std::isnan(vw)) vw = 0;
    if (std::isnan(vh)) vh = 0;
    if (vh == 0.0f) vh = 1.0f;
    VkViewport v;
    v.x = vx;
    v.y = vy + vh;
    v.width = vw > 0.0f ? vw : 1.0f;
    v.height = -vh;
    auto clamp01 = [](float f) { return std::isnan(f) ? 0.0f : f < 0.0f ? 0.0f : f > 1.0f ? 1.0f : f; };
    v.minDepth = clamp01(near_z);
    v.maxDepth = clamp01(far_z);
    return v;
}

VkRect2D vk_scissor_of(int32_t x, int32_t y, int32_t w, int32_t h, const ScaleRuleOut& s, uint32_t W, uint32_t H,
                       uint32_t pass_w, uint32_t pass_h) {
    VkRect2D r = {{0, 0}, {pass_w, pass_h}};
    if (W == 0) return r;
    int64_t x0 = x, y0 = y, ew = w, eh = h;
    if (ew > 16383) ew = 1000000000;
    if (eh > 16383) eh = 1000000000;
    if (s.scale_x != 1.0f || s.scale_y != 1.0f || s.offset_x != 0.0f || s.offset_y != 0.0f) {
        double fx0 = floor((double)x0 * s.scale_x + s.offset_x), fx1 = ceil((double)(x0 + ew) * s.scale_x + s.offset_x);
        double fy0 = floor((double)y0 * s.scale_y + s.offset_y), fy1 = ceil((double)(y0 + eh) * s.scale_y + s.offset_y);
        auto clampd = [](double d) { return d > 4e9 ? (int64_t)4e9 : d < -4e9 ? (int64_t)-4e9 : (int64_t)d; };
        x0 = clampd(fx0);
        y0 = clampd(fy0);
        ew = clampd(fx1) - x0;
        eh = clampd(fy1) - y0;
    }
    int64_t lw = W < pass_w ? W : pass_w, lh = H < pass_h ? H : pass_h;
    int64_t ox = x0 < 0 ? 0 : x0, oy = y0 < 0 ? 0 : y0;
    if (ox < lw && oy < lh) {
        if (x0 < 0) ew += x0;
        if (y0 < 0) eh += y0;
    } else {
        ox = oy = 0;
        ew = eh = 0;
    }
    if (ox + ew > lw) ew = lw - ox;
    if (oy + eh > lh) eh = lh - oy;
    if (ew < 0) ew = 0;
    if (eh < 0) eh = 0;
    r.offset = {(int32_t)ox, (int32_t)oy};
    r.extent = {(uint32_t)ew, (uint32_t)eh};
    return r;
}

const ViewOut* vk_view_kept(const ViewKey& key) {
    const ViewMemo& m = g_view;
    return m.made && memcmp(&m.key, &key, kViewKeyBytes) == 0 ? &m.out : nullptr;
}

const ViewOut& vk_view_make(const ViewKey& key, const ViewGuest& g) {
    ViewMemo& m = g_view;
    m.made++;
    m.key = key;
    m.out.viewport = vk_viewport_of(g.x, g.y, g.w * key.width_scale, g.h, g.near_z, g.far_z, key.scale);
    m.out.scissor = vk_scissor_of(g.sx, g.sy, g.sw, g.sh, key.scale, key.scaled_w, key.scaled_h, key.pass_w, key.pass_h);
    return m.out;
}

namespace {

// The view's items through their filters; the kept view's number noted
// once both are in effect (after the recordings, which clear it).
[[gnu::noinline]] uint32_t record_view(VkCommandBuffer cb, const ViewOut& v) {
    const uint32_t recorded = vk_dyn_viewport(cb, v.viewport) + vk_dyn_scissor(cb, v.scissor);
    if (&v == &g_view.out && g_filter.on) g_filter.view_made = g_view.made;
    return recorded;
}

}  // namespace

uint32_t vk_dyn_view(VkCommandBuffer cb, const ViewOut& v) {
    if (&v == &g_view.out && g_filter.view_made == g_view.made) return 0;
    return record_view(cb, v);
}
