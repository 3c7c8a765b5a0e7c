// Dynamic state of a draw: the NVN-to-Vulkan values, the render-scale rule,
// viewport and scissor as tables; the filter on the lavapipe device under
// validation (a repeated draw records no state commands).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/draw/vk_dyn_state.h"
#include "nvn/vulkan/draw/vk_draw_rules.h"
#include "runtime/nvn/vulkan/draw/kept_cases.h"
#include "runtime/nvn/vulkan/exec/state_records.h"
#include "support/gpu_device.h"

namespace {

// Checks how NVN fixed state becomes Vulkan dynamic state, and how the recording filter decides
// which state commands reach the command buffer. The host-only tables feed fixed inputs to
// vk_dyn_values, vk_scale_rule, vk_viewport_of and vk_scissor_of and compare each field. The
// kept-value tests change one input at a time, both through the shadow state's records and
// directly. Each device test brings up the GPU device and records into vk_cmd_main through the
// shared vk_dyn_switches, where a filter change takes effect at the next vk_dyn_filter_reset. Each
// one then restores the saved switch, resets, flushes and expects no logged messages. plain_state
// supplies the NVN state that several tests share.
NvnFixedState plain_state() {
    // The state is value-initialised, so every field not set here is zero; later steps rely on
    // lower_left and restart starting at 0 when they turn them on.
    NvnFixedState s = {};
    s.depth_test = 1;
    s.depth_write = 1;
    s.depth_func = 2;  // less
    s.stencil_test = 1;
    // Front and back funcs are expected back one lower, with front 8 clamped to 7:
    // face[0].compare_op is 7 and face[1].compare_op is 2.
    s.stencil_funcs = 0x38;       // front 8 (always, beyond 7 -> always), back 3
    // The expected Vulkan ops are two below these NVN values (fail 6 to 4, depth-fail 5 to 3, pass
    // 4 to 2, back fail 3 to 1), except NVN 1, which maps to 0.
    s.stencil_ops = 0x123456;     // front fail 6, depth-fail 5, pass 4; back 3, 2, 1
    s.stencil_ref[0] = 5;
    s.stencil_ref[1] = 6;
    // The value masks come back cut to 8 bits: 0x1FF becomes 0xFF. The front write mask 0xF0F is
    // expected to come back as 0x0F.
    s.stencil_value_mask[0] = 0x1FF;
    s.stencil_value_mask[1] = 0x0F;
    s.stencil_write_mask[0] = 0xF0F;
    s.stencil_write_mask[1] = 0xFF;
    s.cull = 2;
    s.front_face = 1;
    // With mode 4 (a triangle list) this enable is expected to give bias_enable 1.
    s.offset_enable = 4;
    s.offset_factor = 2.0f;
    s.offset_units = 3.0f;
    s.offset_clamp = 0.5f;
    s.blend_color[0] = 0.25f;
    return s;
}

TEST(DynState, ValuesFromTheNvnState) {
    DynSwitches sw = {};
    sw.filter = 1;
    NvnFixedState n = plain_state();
    // The arguments are the state, whether the pass has depth, whether it has stencil, the mode,
    // and the switches. Mode 4 is expected to yield a triangle list.
    DynState d = vk_dyn_values(n, true, true, 4, sw);
    EXPECT_EQ(d.depth_test, 1u);
    EXPECT_EQ(d.depth_write, 1u);
    EXPECT_EQ(d.depth_op, (uint32_t)VK_COMPARE_OP_LESS);
    EXPECT_EQ(d.stencil_test, 1u);
    EXPECT_EQ(d.face[0].fail_op, 4u);
    EXPECT_EQ(d.face[0].depth_fail_op, 3u);
    EXPECT_EQ(d.face[0].pass_op, 2u);
    EXPECT_EQ(d.face[0].compare_op, 7u);
    EXPECT_EQ(d.face[0].compare_mask, 0xFFu);
    EXPECT_EQ(d.face[0].write_mask, 0x0Fu);
    EXPECT_EQ(d.face[1].fail_op, 1u);
    EXPECT_EQ(d.face[1].pass_op, 0u);   // NVN 1 is no op: keep
    EXPECT_EQ(d.face[1].compare_op, 2u);
    EXPECT_EQ(d.face[1].reference, 6u);
    EXPECT_EQ(d.cull, (uint32_t)VK_CULL_MODE_BACK_BIT);
    EXPECT_EQ(d.front_face, (uint32_t)VK_FRONT_FACE_COUNTER_CLOCKWISE);
    EXPECT_EQ(d.bias_enable, 1u);
    // The units become the constant bias and the factor becomes the slope; the clamp is not
    // checked here.
    EXPECT_EQ(d.bias_constant, 3.0f);
    EXPECT_EQ(d.bias_slope, 2.0f);
    EXPECT_EQ(d.topology, (uint32_t)VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    // A depth test without a depth attachment: off, write off, compare always.
    d = vk_dyn_values(n, false, false, 4, sw);
    // With neither attachment, stencil_test also drops to 0 even though the state enables it.
    EXPECT_EQ(d.depth_test, 0u);
    EXPECT_EQ(d.depth_write, 0u);
    // 7 is the value of VK_COMPARE_OP_ALWAYS.
    EXPECT_EQ(d.depth_op, 7u);
    EXPECT_EQ(d.stencil_test, 0u);
    // Winding: clockwise when (front face 1) equals (origin lower left).
    n.lower_left = 1;
    // front_face 1 and lower_left 1 are equal, so the winding turns clockwise; flip_winding then
    // turns it back.
    EXPECT_EQ(vk_dyn_values(n, true, true, 4, sw).front_face, (uint32_t)VK_FRONT_FACE_CLOCKWISE);
    sw.flip_winding = 1;
    EXPECT_EQ(vk_dyn_values(n, true, true, 4, sw).front_face, (uint32_t)VK_FRONT_FACE_COUNTER_CLOCKWISE);
    // Restart only for strips; fans draw triangle lists.
    n.restart = 1;
    // Mode 5 (a strip) keeps restart on, but mode 6 drops it to 0.
    EXPECT_EQ(vk_dyn_values(n, true, true, 5, sw).restart, 1u);
    EXPECT_EQ(vk_dyn_values(n, true, true, 6, sw).restart, 0u);
    // Equal with the tolerance switch: less-or-equal with a bias 8 lower.
    n.depth_func = 3;
    n.offset_enable = 0;
    sw.equal_tol = 1;
    // offset_enable is 0, yet bias_enable is expected to be 1, because the tolerance switch itself
    // supplies a constant bias of -8 for the equal test.
    d = vk_dyn_values(n, true, true, 4, sw);
    EXPECT_EQ(d.depth_op, (uint32_t)VK_COMPARE_OP_LESS_OR_EQUAL);
    EXPECT_EQ(d.bias_enable, 1u);
    EXPECT_EQ(d.bias_constant, -8.0f);
    // Depth func 0 is expected to become always, even with the tolerance switch on.
    n.depth_func = 0;
    EXPECT_EQ(vk_dyn_values(n, true, true, 4, sw).depth_op, 7u);
}

TEST(DynState, ScaleRuleTable) {
    const ScaleTexture scaled_same = {1.5f, 1.0f, 1280, 720};
    const ScaleTexture plain = {1.0f, 1.0f, 1280, 720};
    const float black[3] = {0.001f, 0.0f, 0.0f};
    const float white[3] = {1.0f, 1.0f, 0.995f};
    const float grey[3] = {0.5f, 0.5f, 0.5f};
    // Fields: the pass scale, whether the target is presented, the sampled textures, the draw
    // count, the viewport width, the fill colour (null for none), and the remembered frame going
    // in. The last three fields are the expected x scale, x offset and remembered frame after the
    // rule.
    struct Case {
        const char* what;
        float pass_x, pass_y;
        bool presented;
        const ScaleTexture* tex;
        int tex_count;
        uint64_t count;
        float vp_w;
        const float* fill;
        int64_t remembered_in;
        float want_scale_x, want_offset_x;
        int64_t remembered_out;
    } cases[] = {
        {"ordinary draw made uniform", 1.5f, 1.0f, true, nullptr, 0, 300, 1280, nullptr, -1, 1.0f, 320.0f, -1},
        {"full-target copy from a scaled texture", 1.5f, 1.0f, true, &scaled_same, 1, 6, 1280, nullptr, -1, 1.5f, 0, 7},
        {"scaled texture of the target's size", 1.5f, 1.0f, true, &scaled_same, 1, 300, 1280, nullptr, -1, 1.5f, 0, 7},
        {"unscaled texture", 1.5f, 1.0f, true, &plain, 1, 6, 1280, nullptr, 7, 1.0f, 320.0f, -1},
        {"black fill keeps the stretch", 1.5f, 1.0f, true, nullptr, 0, 4, 1280, black, -1, 1.5f, 0, -1},
        {"white fill keeps the stretch", 1.5f, 1.0f, true, nullptr, 0, 4, 1280, white, -1, 1.5f, 0, -1},
        {"grey fill made uniform", 1.5f, 1.0f, true, nullptr, 0, 4, 1280, grey, -1, 1.0f, 320.0f, -1},
        {"grey fill after a stretched draw", 1.5f, 1.0f, true, nullptr, 0, 4, 1280, grey, 7, 1.5f, 0, 7},
        {"fill not covering the target", 1.5f, 1.0f, true, nullptr, 0, 4, 640, black, -1, 1.0f, 320.0f, -1},
        {"not presented", 1.5f, 1.0f, false, nullptr, 0, 300, 1280, nullptr, 3, 1.5f, 0, 3},
        {"uniform pass scale", 1.5f, 1.5f, true, nullptr, 0, 300, 1280, nullptr, 3, 1.5f, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScaleRuleIn in = {};
        in.pass_x = c.pass_x;
        in.pass_y = c.pass_y;
        in.color_bound = true;
        in.presented = c.presented;
        in.target_w = 1280;
        in.target_h = 720;
        // Trace: 1280 * 1.5 rounds to 1920. In the "made uniform" rows the x scale drops to 1, and
        // offset 320 = (1920 - 1280) / 2 leaves equal margins on both sides.
        in.scaled_w = (uint32_t)lroundf(1280 * c.pass_x);
        in.scaled_h = (uint32_t)lroundf(720 * c.pass_y);
        in.textures = c.tex;
        in.texture_count = c.tex_count;
        in.count = c.count;
        in.vp_w = c.vp_w;
        in.vp_h = 720;
        in.fill = c.fill;
        // Frame 7 is what a stretch leaves in remembered, as the rows expecting 7 out show; -1
        // means nothing is remembered.
        in.frame = 7;
        int64_t remembered = c.remembered_in;
        // remembered is read and updated in place. An unscaled texture clears 7 to -1, while "not
        // presented" and a uniform pass scale leave 3 untouched.
        ScaleRuleOut o = vk_scale_rule(in, &remembered);
        EXPECT_FLOAT_EQ(o.scale_x, c.want_scale_x);
        EXPECT_FLOAT_EQ(o.offset_x, c.want_offset_x);
        EXPECT_FLOAT_EQ(o.offset_y, 0.0f);
        EXPECT_EQ(remembered, c.remembered_out);
    }
}

TEST(DynState, ViewportRules) {
    ScaleRuleOut one = {1, 1, 0, 0};
    // The arguments are x, y, w, h, near, far and scale. Height 0 counts as 1 and is flipped, so y
    // = 10 + 1 = 11 and height = -1.
    VkViewport v = vk_viewport_of(0, 10, 100, 0, 0, 1, one);  // height 0: -1 at y + 1
    EXPECT_EQ(v.y, 11.0f);
    EXPECT_EQ(v.height, -1.0f);
    v = vk_viewport_of(0, 0, 0, 50, 0, 1, one);                // width 0: 1
    EXPECT_EQ(v.width, 1.0f);
    EXPECT_EQ(v.y, 50.0f);
    EXPECT_EQ(v.height, -50.0f);
    // NaN x, width, height and near become 0, and a far of 2 is clamped to 1. A width of 0 then
    // becomes 1, and a height of 0 becomes the flipped -1.
    v = vk_viewport_of(NAN, 0, NAN, NAN, NAN, 2.0f, one);      // NaN guest values count as 0
    EXPECT_EQ(v.x, 0.0f);
    EXPECT_EQ(v.width, 1.0f);
    EXPECT_EQ(v.height, -1.0f);
    EXPECT_EQ(v.minDepth, 0.0f);
    EXPECT_EQ(v.maxDepth, 1.0f);
    ScaleRuleOut s = {1.5f, 2.0f, 10.0f, 4.0f};
    // Trace: x = 100 * 1.5 + 10 = 160 and width = 200 * 1.5 = 300. For y, 10 * 2 + 4 = 24, to
    // which the scaled height 30 * 2 = 60 is added for the flip, and the height comes back as -60.
    // The depths pass through unchanged.
    v = vk_viewport_of(100, 10, 200, 30, 0.25f, 0.75f, s);
    EXPECT_EQ(v.x, 160.0f);
    EXPECT_EQ(v.width, 300.0f);
    EXPECT_EQ(v.y, 24.0f + 60.0f);
    EXPECT_EQ(v.height, -60.0f);
    EXPECT_EQ(v.minDepth, 0.25f);
}

TEST(DynState, ScissorRules) {
    ScaleRuleOut one = {1, 1, 0, 0}, two = {2, 2, 0, 0};
    struct Case {
        int32_t x, y, w, h;
        ScaleRuleOut s;
        // W and H give the target size and pw and ph the pass size. The scaled rectangle is
        // clipped to both, and the pass alone is used when the target is 0 by 0.
        uint32_t W, H, pw, ph;
        VkRect2D want;
    } cases[] = {
        {0, 0, 16384, 16384, two, 2560, 1440, 2560, 1440, {{0, 0}, {2560, 1440}}},  // unbounded guest scissor
        {10, 20, 30, 40, one, 100, 100, 100, 100, {{10, 20}, {30, 40}}},
        {10, 20, 30, 40, two, 200, 200, 200, 200, {{20, 40}, {60, 80}}},
        {-10, -5, 30, 40, one, 100, 100, 100, 100, {{0, 0}, {20, 35}}},             // negative start shortens
        {150, 0, 30, 40, one, 100, 100, 100, 100, {{0, 0}, {0, 0}}},                 // outside: empty
        {90, 0, 30, 40, one, 100, 100, 100, 100, {{90, 0}, {10, 40}}},               // ends at the limit
        {0, 0, 50, 50, one, 0, 0, 64, 32, {{0, 0}, {64, 32}}},                       // no target: the pass
        {0, 0, 0, 50, one, 100, 100, 100, 100, {{0, 0}, {0, 50}}},                   // width 0 stays empty
        {5, 5, 500, 500, one, 100, 100, 80, 60, {{5, 5}, {75, 55}}},                 // the pass is smaller
    };
    for (const Case& c : cases) {
        // Traces: 16384 * 2 clips to 2560 by 1440. A start of -10 with width 30 begins at 0 with
        // width 20, and 90 + 30 past 100 leaves 10. With a pass of 80 by 60, 5 + 500 leaves 75 by
        // 55.
        VkRect2D r = vk_scissor_of(c.x, c.y, c.w, c.h, c.s, c.W, c.H, c.pw, c.ph);
        EXPECT_EQ(r.offset.x, c.want.offset.x) << c.x << "," << c.y;
        EXPECT_EQ(r.offset.y, c.want.offset.y) << c.x << "," << c.y;
        EXPECT_EQ(r.extent.width, c.want.extent.width) << c.x << "," << c.y;
        EXPECT_EQ(r.extent.height, c.want.extent.height) << c.x << "," << c.y;
    }
}

// On the device: the second identical draw's state records nothing; a new
// value records only that item; a reset records all again; with the filter
// off everything is recorded every time.
// The kept values follow every input they are made from, each changed
// alone: the shadow state through its records (which give it a new stamp),
// the origin, the pass, the mode and the switches.
struct ValuesIn {
    // The shadow state whose stamp names the values kept for it; the other fields are inputs that
    // the stamp does not cover.
    ShadowRenderState s;
    bool lower_left, depth, stencil;
    uint64_t mode;
    DynSwitches sw;
};

TEST(DynState, KeptValuesFollowEachInput) {
    static ValuesIn base;
    vk_state_defaults(&base.s);
    // Depth test on with equal (the tolerance switch changes it), stencil
    // test on, back faces culled, offsets on, restart on.
    base.s.depth_stencil = {1, 1, 3, 1, 0x38, {0x56, 0x34, 0x12}};
    base.s.polygon = {2, 1, 2, 4};
    base.s.polygon_offset[0] = 2.0f;
    base.s.polygon_offset[1] = 3.0f;
    base.s.polygon_offset[2] = 0.5f;
    base.s.restart_enable = 1;
    // Called after the direct field writes above, which pass through no record.
    vk_state_touch(&base.s);
    base.depth = base.stencil = true;
    // Mode 5 is a strip, so the restart value in base is in effect and the "restart" case changes
    // an output.
    base.mode = 5;
    base.sw = {};
    base.sw.filter = 1;
    struct Case {
        const char* name;
        void (*change)(ValuesIn&);
    };
    // Each case changes one input of a copy of base. The lambdas capture nothing, so they convert
    // to the change function pointer.
    const Case cases[] = {
        {"depth test", [](ValuesIn& i) { apply_depth_stencil(&i.s, [](NvnDepthStencilState& d) { d.depth_test = 0; }); }},
        {"depth write", [](ValuesIn& i) { apply_depth_stencil(&i.s, [](NvnDepthStencilState& d) { d.depth_write = 0; }); }},
        {"depth func", [](ValuesIn& i) { apply_depth_stencil(&i.s, [](NvnDepthStencilState& d) { d.depth_func = 2; }); }},
        {"stencil test", [](ValuesIn& i) { apply_depth_stencil(&i.s, [](NvnDepthStencilState& d) { d.stencil_test = 0; }); }},
        {"stencil funcs", [](ValuesIn& i) { apply_depth_stencil(&i.s, [](NvnDepthStencilState& d) { d.stencil_funcs = 0x37; }); }},
        {"stencil ops", [](ValuesIn& i) { apply_depth_stencil(&i.s, [](NvnDepthStencilState& d) { d.stencil_ops[0] = 0x21; }); }},
        {"front reference", [](ValuesIn& i) { apply_stencil(&i.s, 0, 1, 9); }},
        {"back reference", [](ValuesIn& i) { apply_stencil(&i.s, 0, 2, 9); }},
        {"front value mask", [](ValuesIn& i) { apply_stencil(&i.s, 2, 1, 3); }},
        {"back value mask", [](ValuesIn& i) { apply_stencil(&i.s, 2, 2, 3); }},
        {"front write mask", [](ValuesIn& i) { apply_stencil(&i.s, 1, 1, 3); }},
        {"back write mask", [](ValuesIn& i) { apply_stencil(&i.s, 1, 2, 3); }},
        {"cull", [](ValuesIn& i) { apply_polygon(&i.s, [](NvnPolygonState& p) { p.cull_face = 1; }); }},
        {"front face", [](ValuesIn& i) { apply_polygon(&i.s, [](NvnPolygonState& p) { p.front_face = 0; }); }},
        {"offset enable", [](ValuesIn& i) { apply_polygon(&i.s, [](NvnPolygonState& p) { p.offset_enables = 0; }); }},
        {"restart", [](ValuesIn& i) { apply_record(&i.s, NVN_OP_PRIMITIVE_RESTART, {0, 0}); }},
        {"offset factor", [](ValuesIn& i) { apply_record(&i.s, NVN_OP_POLYGON_OFFSET, {}, nullptr, 0, {4, 3, 0.5f}); }},
        {"offset units", [](ValuesIn& i) { apply_record(&i.s, NVN_OP_POLYGON_OFFSET, {}, nullptr, 0, {2, 4, 0.5f}); }},
        {"offset clamp", [](ValuesIn& i) { apply_record(&i.s, NVN_OP_POLYGON_OFFSET, {}, nullptr, 0, {2, 3, 4}); }},
        {"blend colour",
         [](ValuesIn& i) {
             const float bc[4] = {0, 0, 0, 0.5f};
             apply_record(&i.s, NVN_OP_BLEND_COLOR, {}, bc, sizeof bc);
         }},
        {"origin", [](ValuesIn& i) { i.lower_left = true; }},
        {"pass depth", [](ValuesIn& i) { i.depth = false; }},
        {"pass stencil", [](ValuesIn& i) { i.stencil = false; }},
        {"mode", [](ValuesIn& i) { i.mode = 4; }},
        {"no depth test", [](ValuesIn& i) { i.sw.no_depth_test = 1; }},
        {"equal tolerance", [](ValuesIn& i) { i.sw.equal_tol = 1; }},
        {"no cull", [](ValuesIn& i) { i.sw.no_cull = 1; }},
        {"flip winding", [](ValuesIn& i) { i.sw.flip_winding = 1; }},
        {"no depth bias", [](ValuesIn& i) { i.sw.no_depth_bias = 1; }},
    };
    // The helper is handed base, the cases, a fresh computation, and the kept one. Only the kept
    // computation also takes the shadow state's stamp.
    expect_kept_follows(
        base, cases,
        [](const ValuesIn& i) { return vk_dyn_values(vk_fixed_state(i.s, i.lower_left), i.depth, i.stencil, i.mode, i.sw); },
        [](const ValuesIn& i) -> const DynState& {
            return vk_dyn_values_kept(vk_fixed_state(i.s, i.lower_left), i.s.stamp, i.depth, i.stencil, i.mode, i.sw);
        });
}

// The kept viewport and scissor follow every input likewise: viewport 0,
// depth range 0 and scissor 0 through their records.
struct ViewCaseIn {
    ShadowRenderState s;
    ScaleRuleOut scale;
    float width_scale;
    uint32_t scaled_w, scaled_h, pass_w, pass_h;
};

// The key holds the view stamp plus the non-guest inputs. The guest rectangles are not part of it,
// so only the stamp stands for them.
ViewKey view_key(const ViewCaseIn& i) {
    return {i.s.view_stamp, i.scale, i.scaled_w, i.scaled_h, i.pass_w, i.pass_h, i.width_scale};
}
ViewGuest view_guest(const ViewCaseIn& i) {
    // Only slot 0 of the viewports, depth ranges and scissors feeds the view.
    const ShadowViewport& v = i.s.viewports[0];
    const ShadowDepthRange& d = i.s.depth_ranges[0];
    const ShadowScissor& c = i.s.scissors[0];
    return {v.x, v.y, v.width, v.height, d.near_z, d.far_z, c.x, c.y, c.width, c.height};
}

TEST(DynState, KeptViewFollowsEachInput) {
    static ViewCaseIn base;
    vk_state_defaults(&base.s);
    // Set through records, as the guest changes below are, so the view stamp follows them.
    apply_viewport(&base.s, {0, 0, 64, 64});
    apply_scissor(&base.s, {0, 0, 64, 64});
    base.scale = {1, 1, 0, 0};
    base.width_scale = 1;
    base.scaled_w = base.scaled_h = base.pass_w = base.pass_h = 64;
    struct Case {
        const char* name;
        void (*change)(ViewCaseIn&);
    };
    const Case cases[] = {
        {"scale x", [](ViewCaseIn& v) { v.scale.scale_x = 2; }},
        {"scale y", [](ViewCaseIn& v) { v.scale.scale_y = 2; }},
        {"offset x", [](ViewCaseIn& v) { v.scale.offset_x = 3; }},
        {"offset y", [](ViewCaseIn& v) { v.scale.offset_y = 3; }},
        {"width scale", [](ViewCaseIn& v) { v.width_scale = 0.5f; }},
        {"viewport x", [](ViewCaseIn& v) { apply_viewport(&v.s, {4, 0, 64, 64}); }},
        {"viewport y", [](ViewCaseIn& v) { apply_viewport(&v.s, {0, 4, 64, 64}); }},
        {"viewport width", [](ViewCaseIn& v) { apply_viewport(&v.s, {0, 0, 32, 64}); }},
        {"viewport height", [](ViewCaseIn& v) { apply_viewport(&v.s, {0, 0, 64, 32}); }},
        {"near", [](ViewCaseIn& v) { apply_depth_range(&v.s, {0.25f, 1}); }},
        {"far", [](ViewCaseIn& v) { apply_depth_range(&v.s, {0, 0.75f}); }},
        {"scissor x", [](ViewCaseIn& v) { apply_scissor(&v.s, {4, 0, 64, 64}); }},
        {"scissor y", [](ViewCaseIn& v) { apply_scissor(&v.s, {0, 4, 64, 64}); }},
        {"scissor width", [](ViewCaseIn& v) { apply_scissor(&v.s, {0, 0, 32, 64}); }},
        {"scissor height", [](ViewCaseIn& v) { apply_scissor(&v.s, {0, 0, 64, 32}); }},
        {"scaled width", [](ViewCaseIn& v) { v.scaled_w = 32; }},
        {"scaled height", [](ViewCaseIn& v) { v.scaled_h = 32; }},
        {"pass width", [](ViewCaseIn& v) { v.pass_w = 32; }},
        {"pass height", [](ViewCaseIn& v) { v.pass_h = 32; }},
    };
    expect_kept_follows(
        base, cases,
        [](const ViewCaseIn& i) {
            const ViewKey k = view_key(i);
            const ViewGuest g = view_guest(i);
            // width_scale multiplies only the guest viewport width. The scissor gets the raw guest
            // rectangle together with the scale and the scaled and pass sizes.
            return ViewOut{vk_viewport_of(g.x, g.y, g.w * k.width_scale, g.h, g.near_z, g.far_z, k.scale),
                           vk_scissor_of(g.sx, g.sy, g.sw, g.sh, k.scale, k.scaled_w, k.scaled_h, k.pass_w, k.pass_h)};
        },
        [](const ViewCaseIn& i) -> const ViewOut& {
            const ViewKey k = view_key(i);
            const ViewOut* kept = vk_view_kept(k);
            // This is the kept view if one matches the key; otherwise it is made from the key and
            // the guest values.
            return kept ? *kept : vk_view_make(k, view_guest(i));
        });
}

// The filters of single items (viewport, scissor, index and vertex buffers):
// each records a value once until it moves, records again after a reset, and
// records every call with the filter off. Binding 17 is past the bindings.
TEST(DynStateDevice, SingleItemFiltersRecordOnlyWhatMoved) {
    // Stops this test if the device did not come up.
    ASSERT_NO_FATAL_FAILURE(gpu_device_up());
    DynSwitches& sw = vk_dyn_switches();
    // The switches are shared by every test, so the filter is saved here and restored at the end.
    const uint8_t saved = sw.filter;
    VkCommandBuffer cb = vk_cmd_main();
    // Static storage lets the captureless lambdas, which become plain function pointers, read span
    // without capturing it.
    static RingSpan span;
    span = vk_ring_alloc(256, 16);
    ASSERT_TRUE(span.buffer);
    struct Case {
        const char* name;
        uint32_t (*record)(VkCommandBuffer, bool moved);
    };
    const Case cases[] = {
        {"viewport",
         [](VkCommandBuffer c, bool m) { return vk_dyn_viewport(c, vk_viewport_of(m ? 4 : 0, 0, 64, 64, 0, 1, {1, 1, 0, 0})); }},
        {"scissor", [](VkCommandBuffer c, bool m) { return vk_dyn_scissor(c, {{0, 0}, {64, m ? 32u : 64u}}); }},
        {"index offset",
         [](VkCommandBuffer c, bool m) {
             return vk_dyn_index_buffer(c, span.buffer, span.offset + (m ? 4 : 0), VK_INDEX_TYPE_UINT16);
         }},
        {"index type",
         [](VkCommandBuffer c, bool m) {
             return vk_dyn_index_buffer(c, span.buffer, span.offset, m ? VK_INDEX_TYPE_UINT32 : VK_INDEX_TYPE_UINT16);
         }},
        {"vertex offset, binding 0",
         [](VkCommandBuffer c, bool m) { return vk_dyn_vertex_buffer(c, 0, span.buffer, span.offset + (m ? 16 : 0)); }},
        {"vertex offset, binding 3",
         [](VkCommandBuffer c, bool m) { return vk_dyn_vertex_buffer(c, 3, span.buffer, span.offset + (m ? 16 : 0)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sw.filter = 1;
        vk_dyn_filter_reset();
        // Trace: the first call records, the same value again records nothing, and the moved value
        // records. Moving back to the first value records again because the moved value is the one
        // in effect.
        const uint32_t expect[] = {1, 0, 1, 0, 1};
        const bool moved[] = {false, false, true, true, false};
        for (int k = 0; k < 5; k++) EXPECT_EQ(c.record(cb, moved[k]), expect[k]) << "step " << k;
        vk_dyn_filter_reset();
        EXPECT_EQ(c.record(cb, false), 1u);
        // Each switch change is followed by a reset, since the switch takes effect at the next
        // reset. With the filter off, both identical calls record.
        sw.filter = 0;
        vk_dyn_filter_reset();
        EXPECT_EQ(c.record(cb, false), 1u);
        EXPECT_EQ(c.record(cb, false), 1u);
        sw.filter = 1;
        vk_dyn_filter_reset();
        EXPECT_EQ(c.record(cb, false), 1u);
        EXPECT_EQ(c.record(cb, false), 0u);
    }
    EXPECT_EQ(vk_dyn_vertex_buffer(cb, 17, span.buffer, span.offset), 0u);
    EXPECT_EQ(vk_dyn_vertex_buffer(cb, 17, span.buffer, span.offset), 0u);
    sw.filter = saved;
    vk_dyn_filter_reset();
    // Submits and waits for the recorded work before the message counter is read.
    vk_flush_and_wait();
    EXPECT_EQ(g_vk.message_logs.load(), 0u);
}

// The kept view through the filter: each step after the previous one, with
// what it does first and the commands vk_dyn_view must then record. Only the
// kept view itself, unmade and unmoved since the filter saw it, records
// nothing without a compare; a copy of it is compared as any other view.
TEST(DynStateDevice, KeptViewRecordsOnlyWhatMoved) {
    ASSERT_NO_FATAL_FAILURE(gpu_device_up());
    DynSwitches& sw = vk_dyn_switches();
    const uint8_t saved = sw.filter;
    VkCommandBuffer cb = vk_cmd_main();
    // Views A and B differ in the viewport alone.
    static const ViewKey ka = {0x51, {1, 1, 0, 0}, 64, 64, 64, 64, 1.0f};
    static const ViewKey kb = {0x52, {1, 1, 0, 0}, 64, 64, 64, 64, 1.0f};
    static const ViewGuest ga = {0, 0, 64, 64, 0, 1, 0, 0, 64, 64};
    static const ViewGuest gb = {8, 0, 32, 64, 0, 1, 0, 0, 64, 64};
    // This is the same lookup-or-make used for the kept path in KeptViewFollowsEachInput.
    auto kept = [](const ViewKey& k, const ViewGuest& g) -> const ViewOut& {
        const ViewOut* v = vk_view_kept(k);
        return v ? *v : vk_view_make(k, g);
    };
    struct Step {
        const char* name;
        void (*before)(VkCommandBuffer);
        const ViewKey* key;
        const ViewGuest* guest;
        bool copy;  // a copy of the kept view is passed
        uint32_t commands;
    };
    static const VkViewport other_viewport = vk_viewport_of(0, 0, 16, 16, 0, 1, {1, 1, 0, 0});
    static const VkRect2D other_scissor = {{0, 0}, {16, 16}};
    // A reset follows each switch change so that the change takes effect before the step's view is
    // recorded.
    auto on = [](VkCommandBuffer) {
        vk_dyn_switches().filter = 1;
        vk_dyn_filter_reset();
    };
    auto off = [](VkCommandBuffer) {
        vk_dyn_switches().filter = 0;
        vk_dyn_filter_reset();
    };
    auto none = [](VkCommandBuffer) {};
    // Traces: a reset records both commands, 2. A viewport or scissor set in between displaces
    // only that item, 1. B differs from A in the viewport alone, so switching between them records
    // 1. The same viewport in between changes nothing, 0. With the filter off every call records
    // both.
    const Step steps[] = {
        {"A, after a reset", on, &ka, &ga, false, 2},
        {"A kept", none, &ka, &ga, false, 0},
        {"A kept again", none, &ka, &ga, false, 0},
        {"another viewport between", [](VkCommandBuffer c) { vk_dyn_viewport(c, other_viewport); }, &ka, &ga, false, 1},
        {"another scissor between", [](VkCommandBuffer c) { vk_dyn_scissor(c, other_scissor); }, &ka, &ga, false, 1},
        {"B made", none, &kb, &gb, false, 1},
        {"B kept", none, &kb, &gb, false, 0},
        {"A made again", none, &ka, &ga, false, 1},
        {"a copy of A", none, &ka, &ga, true, 0},
        {"A after the copy", none, &ka, &ga, false, 0},
        {"the same viewport between", [](VkCommandBuffer c) { vk_dyn_viewport(c, vk_view_kept(ka)->viewport); }, &ka,
         &ga, false, 0},
        {"A after a reset", [](VkCommandBuffer) { vk_dyn_filter_reset(); }, &ka, &ga, false, 2},
        {"A with the filter off", off, &ka, &ga, false, 2},
        {"A kept, filter off", none, &ka, &ga, false, 2},
        {"A, filter on again", on, &ka, &ga, false, 2},
        {"A kept, filter on", none, &ka, &ga, false, 0},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        st.before(cb);
        const ViewOut& v = kept(*st.key, *st.guest);
        // The copy is taken at every step but is passed only when st.copy is set. The filter must
        // then compare its values, and since they equal A's, nothing is recorded.
        const ViewOut copy = v;
        const uint64_t before = vk_dyn_commands();
        EXPECT_EQ(vk_dyn_view(cb, st.copy ? copy : v), st.commands);
        // The global command counter must rise by exactly the count that vk_dyn_view returned.
        EXPECT_EQ(vk_dyn_commands() - before, st.commands);
    }
    // A copy of B's values where A is in effect: compared, so recorded.
    const ViewOut b_copy = {vk_viewport_of(8, 0, 32, 64, 0, 1, {1, 1, 0, 0}), {{0, 0}, {64, 64}}};
    EXPECT_EQ(vk_dyn_view(cb, b_copy), 1u);
    EXPECT_EQ(vk_dyn_view(cb, kept(ka, ga)), 1u);
    sw.filter = saved;
    vk_dyn_filter_reset();
    vk_flush_and_wait();
    EXPECT_EQ(g_vk.message_logs.load(), 0u);
}

TEST(DynStateDevice, ARepeatedDrawRecordsNoStateCommands) {
    ASSERT_NO_FATAL_FAILURE(gpu_device_up());
    DynSwitches& sw = vk_dyn_switches();
    uint8_t saved = sw.filter;
    sw.filter = 1;
    vk_dyn_filter_reset();
    VkCommandBuffer cb = vk_cmd_main();
    DynState d = vk_dyn_values(plain_state(), true, true, 4, sw);
    VkViewport v = vk_viewport_of(0, 0, 64, 64, 0, 1, {1, 1, 0, 0});
    VkRect2D r = {{0, 0}, {64, 64}};
    // 11 + 8 + 2 = 21: the single items, four commands per stencil face, then the viewport and the
    // scissor.
    uint32_t first = vk_dyn_record(cb, d) + vk_dyn_viewport(cb, v) + vk_dyn_scissor(cb, r);
    EXPECT_EQ(first, 11u + 8u + 2u);  // 11 single items, 4 per stencil face, viewport and scissor
    EXPECT_EQ(vk_dyn_record(cb, d) + vk_dyn_viewport(cb, v) + vk_dyn_scissor(cb, r), 0u);
    d.cull = VK_CULL_MODE_NONE;
    d.face[1].reference = 9;
    // Cull is one item, and changing the back reference records the back face's four.
    EXPECT_EQ(vk_dyn_record(cb, d), 1u + 4u);
    vk_dyn_filter_reset();
    // After a reset all of vk_dyn_record's items record again: 11 + 8 = 19.
    EXPECT_EQ(vk_dyn_record(cb, d), 19u);
    sw.filter = 0;  // taken at the next reset
    vk_dyn_filter_reset();
    vk_dyn_record(cb, d);
    vk_dyn_viewport(cb, v);
    uint64_t before = vk_dyn_commands();  // the same values again: all recorded
    vk_dyn_record(cb, d);
    vk_dyn_viewport(cb, v);
    // Filter off: 19 state commands plus 1 viewport for the repeated identical values.
    EXPECT_EQ(vk_dyn_commands() - before, 20u);
    sw.filter = saved;
    vk_dyn_filter_reset();
    vk_flush_and_wait();
    EXPECT_EQ(g_vk.message_logs.load(), 0u);
}

// The kept values recorded through the filter: each step's inputs after the
// previous step, and the commands it must record. Unchanged kept values
// record nothing; whatever else moved the items in effect (another
// recorder's values, a reset, the filter switched off) is recorded again.
TEST(DynStateDevice, KeptValuesRecordOnlyWhatMoved) {
    ASSERT_NO_FATAL_FAILURE(gpu_device_up());
    DynSwitches& sw = vk_dyn_switches();
    const uint8_t saved = sw.filter;
    sw.filter = 1;
    vk_dyn_filter_reset();
    VkCommandBuffer cb = vk_cmd_main();
    struct Inputs {
        NvnFixedState n;
        uint64_t stamp, mode;
        bool depth, stencil;
    };
    struct Step {
        const char* name;
        std::function<void(Inputs&)> change;
        uint32_t commands;
    };
    // Steps apply on top of the previous inputs. plain_state has restart off, so the strip moves
    // only the topology (1), and quads give the list's items (0). Restart turned on for a list
    // moves nothing, but on the strip both restart and topology move (2).
    const Step steps[] = {
        {"first", [](Inputs&) {}, 19},
        {"again", [](Inputs&) {}, 0},
        {"strip", [](Inputs& i) { i.mode = 5; }, 1},
        {"list", [](Inputs& i) { i.mode = 4; }, 1},
        // A full recording in another mode than the last draw's, then that mode again.
        {"new stamp, strip", [](Inputs& i) { i.stamp = 4; i.mode = 5; }, 1},
        {"list again", [](Inputs& i) { i.mode = 4; }, 1},
        {"quads: the list's items", [](Inputs& i) { i.mode = 7; }, 0},
        {"list after quads", [](Inputs& i) { i.mode = 4; }, 0},
        {"new stamp, cull", [](Inputs& i) { i.n.cull = 0; i.stamp = 2; }, 1},
        {"restart on, list", [](Inputs& i) { i.n.restart = 1; i.stamp = 3; }, 0},
        {"restart on, strip", [](Inputs& i) { i.mode = 5; }, 2},
        {"pass without depth", [](Inputs& i) { i.depth = false; }, 3},
        // Inputs the stamp does not name: each moves the front face or the stencil test.
        {"origin lower left, same stamp", [](Inputs& i) { i.n.lower_left = 1; }, 1},
        {"winding switch on", [](Inputs&) { vk_dyn_switches().flip_winding = 1; }, 1},
        {"winding switch off", [](Inputs&) { vk_dyn_switches().flip_winding = 0; }, 1},
        {"origin upper left", [](Inputs& i) { i.n.lower_left = 0; }, 1},
        {"pass without stencil", [](Inputs& i) { i.stencil = false; }, 1},
        {"pass with stencil", [](Inputs& i) { i.stencil = true; }, 1},  // the faces in effect are kept
        {"other values recorded",
         [](Inputs&) {
             const DynState o = vk_dyn_values(plain_state(), true, true, 4, vk_dyn_switches());
             ASSERT_GT(vk_dyn_record(vk_cmd_main(), o), 0u);
         },
         6},  // depth test, write, op, cull, restart, topology back
        {"filter reset", [](Inputs&) { vk_dyn_filter_reset(); }, 19},
        {"filter off",
         [](Inputs&) {
             vk_dyn_switches().filter = 0;
             vk_dyn_filter_reset();
         },
         19},
        {"filter off, again", [](Inputs&) {}, 19},
    };
    // The inputs are plain_state, stamp 1, mode 4, and depth and stencil both present.
    Inputs in = {plain_state(), 1, 4, true, true};
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        st.change(in);
        const uint64_t before = vk_dyn_commands();
        // This call takes no switches argument, yet the winding steps that change
        // vk_dyn_switches() each record one command.
        EXPECT_EQ(vk_dyn_record_kept(cb, in.n, in.stamp, in.depth, in.stencil, in.mode), st.commands);
        EXPECT_EQ(vk_dyn_commands() - before, st.commands);  // counted as recorded
    }
    sw.filter = saved;
    vk_dyn_filter_reset();
    vk_flush_and_wait();
    EXPECT_EQ(g_vk.message_logs.load(), 0u);
}

// Each item changed alone after a recorded draw records that one command
// (the stencil faces their four), and the same values again record none:
// the filter's compare covers every item of the state.
TEST(DynStateDevice, EachItemChangedAloneIsRecorded) {
    ASSERT_NO_FATAL_FAILURE(gpu_device_up());
    DynSwitches& sw = vk_dyn_switches();
    uint8_t saved = sw.filter;
    sw.filter = 1;
    VkCommandBuffer cb = vk_cmd_main();
    // Built with the filter on; each case starts again from this value.
    const DynState base = vk_dyn_values(plain_state(), true, true, 4, sw);
    struct Case {
        const char* name;
        std::function<void(DynState&)> change;
        uint32_t commands;
    };
    const Case cases[] = {
        {"depth test", [](DynState& d) { d.depth_test = 0; }, 1},
        {"depth write", [](DynState& d) { d.depth_write = 0; }, 1},
        {"depth op", [](DynState& d) { d.depth_op = VK_COMPARE_OP_GREATER; }, 1},
        {"stencil test", [](DynState& d) { d.stencil_test = 0; }, 1},
        {"blend colour", [](DynState& d) { d.blend[3] = 0.5f; }, 1},
        {"cull", [](DynState& d) { d.cull = VK_CULL_MODE_NONE; }, 1},
        {"front face", [](DynState& d) { d.front_face ^= 1; }, 1},
        {"restart", [](DynState& d) { d.restart ^= 1; }, 1},
        {"bias enable", [](DynState& d) { d.bias_enable ^= 1; }, 1},
        {"bias constant", [](DynState& d) { d.bias_constant += 1.0f; }, 1},
        {"bias slope", [](DynState& d) { d.bias_slope += 1.0f; }, 1},
        {"bias clamp", [](DynState& d) { d.bias_clamp += 1.0f; }, 1},
        {"topology", [](DynState& d) { d.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP; }, 1},
        {"front stencil", [](DynState& d) { d.face[0].reference ^= 1; }, 4},
        {"back stencil", [](DynState& d) { d.face[1].compare_op ^= 1; }, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case first resets, so base records in full before the single change is measured.
        vk_dyn_filter_reset();
        ASSERT_GT(vk_dyn_record(cb, base), 0u);
        EXPECT_EQ(vk_dyn_record(cb, base), 0u);
        DynState d = base;
        c.change(d);
        EXPECT_EQ(vk_dyn_record(cb, d), c.commands);
        EXPECT_EQ(vk_dyn_record(cb, d), 0u);
        // Returning to base records the changed item again, showing the filter compared the
        // changed value and kept it as the one in effect.
        EXPECT_EQ(vk_dyn_record(cb, base), c.commands);
    }
    sw.filter = saved;
    vk_dyn_filter_reset();
    vk_flush_and_wait();
    EXPECT_EQ(g_vk.message_logs.load(), 0u);
}

}  // namespace
