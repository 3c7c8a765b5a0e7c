// Per-draw rules: the shadow state's fixed-function values, format classes,
// the fragment shader hash (guest reads checked), skip lists and the
// multi-target split.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "nvn/vulkan/draw/vk_draw_rules.h"
#include "nvn/vulkan/exec/vk_shadow_state.h"
#include "runtime/nvn/vulkan/draw/kept_cases.h"
#include "runtime/nvn/vulkan/exec/state_records.h"
#include "support/guest_memory.h"

namespace {

TEST(DrawRules, FixedStateFromTheShadowState) {
    static ShadowRenderState s;
    vk_state_defaults(&s);
    s.depth_stencil.depth_test = 1;
    s.depth_stencil.depth_func = 4;
    s.depth_stencil.stencil_ops[0] = 0x56;
    s.depth_stencil.stencil_ops[2] = 0x12;
    s.stencil[VK_STENCIL_BACK_REF] = 9;
    s.stencil[VK_STENCIL_FRONT_COMPARE] = 0x3F;
    s.polygon.cull_face = 2;
    s.polygon_offset[1] = 4.0f;
    s.restart_enable = 1;
    NvnFixedState n = vk_fixed_state(s, true);
    EXPECT_EQ(n.depth_test, 1);
    EXPECT_EQ(n.depth_func, 4u);
    EXPECT_EQ(n.stencil_ops, 0x120056u);
    EXPECT_EQ(n.stencil_ref[1], 9u);
    EXPECT_EQ(n.stencil_value_mask[0], 0x3Fu);
    EXPECT_EQ(n.stencil_write_mask[0], 0xFFu);  // the defaults' masks
    EXPECT_EQ(n.cull, 2u);
    EXPECT_EQ(n.offset_units, 4.0f);
    EXPECT_EQ(n.lower_left, 1);
    EXPECT_EQ(n.restart, 1);
}

// The kept record follows every shadow-state value it is made from, and
// the origin, each changed alone; the values change through state records,
// which give the state a new stamp.
struct FixedIn {
    ShadowRenderState s;
    bool lower_left;
};

TEST(DrawRules, KeptFixedStateFollowsEachValue) {
    static FixedIn base;
    vk_state_defaults(&base.s);
    struct Case {
        const char* name;
        void (*change)(FixedIn&);
    };
    const Case cases[] = {
        {"depth test", [](FixedIn& i) { apply_depth_stencil(&i.s, [](NvnDepthStencilState& d) { d.depth_test ^= 1; }); }},
        {"depth write", [](FixedIn& i) { apply_depth_stencil(&i.s, [](NvnDepthStencilState& d) { d.depth_write ^= 1; }); }},
        {"depth func", [](FixedIn& i) { apply_depth_stencil(&i.s, [](NvnDepthStencilState& d) { d.depth_func = 5; }); }},
        {"stencil test", [](FixedIn& i) { apply_depth_stencil(&i.s, [](NvnDepthStencilState& d) { d.stencil_test ^= 1; }); }},
        {"stencil funcs", [](FixedIn& i) { apply_depth_stencil(&i.s, [](NvnDepthStencilState& d) { d.stencil_funcs = 0x21; }); }},
        {"stencil ops", [](FixedIn& i) { apply_depth_stencil(&i.s, [](NvnDepthStencilState& d) { d.stencil_ops[2] = 0x34; }); }},
        {"cull", [](FixedIn& i) { apply_polygon(&i.s, [](NvnPolygonState& p) { p.cull_face = 1; }); }},
        {"front face", [](FixedIn& i) { apply_polygon(&i.s, [](NvnPolygonState& p) { p.front_face ^= 1; }); }},
        {"offset enables", [](FixedIn& i) { apply_polygon(&i.s, [](NvnPolygonState& p) { p.offset_enables = 4; }); }},
        {"offset factor", [](FixedIn& i) { apply_record(&i.s, NVN_OP_POLYGON_OFFSET, {}, nullptr, 0, {2, 0, 0}); }},
        {"offset units", [](FixedIn& i) { apply_record(&i.s, NVN_OP_POLYGON_OFFSET, {}, nullptr, 0, {0, 2, 0}); }},
        {"offset clamp", [](FixedIn& i) { apply_record(&i.s, NVN_OP_POLYGON_OFFSET, {}, nullptr, 0, {0, 0, 2}); }},
        {"blend colour",
         [](FixedIn& i) {
             const float bc[4] = {0, 0, 0, 0.5f};
             apply_record(&i.s, NVN_OP_BLEND_COLOR, {}, bc, sizeof bc);
         }},
        {"front reference", [](FixedIn& i) { apply_stencil(&i.s, 0, 1, 3); }},
        {"back reference", [](FixedIn& i) { apply_stencil(&i.s, 0, 2, 3); }},
        {"front write mask", [](FixedIn& i) { apply_stencil(&i.s, 1, 1, 3); }},
        {"back write mask", [](FixedIn& i) { apply_stencil(&i.s, 1, 2, 3); }},
        {"front compare mask", [](FixedIn& i) { apply_stencil(&i.s, 2, 1, 3); }},
        {"back compare mask", [](FixedIn& i) { apply_stencil(&i.s, 2, 2, 3); }},
        {"restart", [](FixedIn& i) { apply_record(&i.s, NVN_OP_PRIMITIVE_RESTART, {1, 0xFFFF}); }},
        {"origin", [](FixedIn& i) { i.lower_left = true; }},
    };
    expect_kept_follows(
        base, cases, [](const FixedIn& i) { return vk_fixed_state(i.s, i.lower_left); },
        [](const FixedIn& i) -> const NvnFixedState& {
            uint64_t values;
            return vk_fixed_state_kept(i.s, i.lower_left, &values);
        });
}

const NvnFixedState& kept_of(const ShadowRenderState& s) {
    uint64_t values;
    return vk_fixed_state_kept(s, false, &values);
}

// The stamp of the kept values: the same while the values are, whatever
// else moved the state's stamp; new for every value changed alone (the
// cases above) and back again, and never the state's own stamp.
TEST(DrawRules, KeptFixedValuesStampNamesTheValues) {
    static FixedIn in;
    vk_state_defaults(&in.s);
    in.lower_left = false;
    uint64_t first = 0, again = 0;
    vk_fixed_state_kept(in.s, false, &first);
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, in.s.stamp);
    // A part of the state the record is not made of (the attributes) moves
    // the state's stamp alone.
    const uint64_t before = in.s.stamp;
    apply_attributes(&in.s, {46, 46});
    ASSERT_NE(in.s.stamp, before);
    vk_fixed_state_kept(in.s, false, &again);
    EXPECT_EQ(again, first);
    // Each value changed alone: a new stamp, and another one going back.
    struct Case {
        const char* name;
        void (*change)(FixedIn&);
    };
    const Case cases[] = {
        {"depth func",
         [](FixedIn& i) { apply_depth_stencil(&i.s, [](NvnDepthStencilState& d) { d.depth_func = 5; }); }},
        {"front reference", [](FixedIn& i) { apply_stencil(&i.s, 0, 1, 3); }},
        {"blend colour",
         [](FixedIn& i) {
             const float bc[4] = {0, 0, 0, 0.5f};
             apply_record(&i.s, NVN_OP_BLEND_COLOR, {}, bc, sizeof bc);
         }},
        {"offset clamp",
         [](FixedIn& i) {
             apply_record(&i.s, NVN_OP_POLYGON_OFFSET, {}, nullptr, 0, {0, 0, 2});
         }},
        {"origin", [](FixedIn& i) { i.lower_left = true; }},
    };
    static FixedIn base, changed;
    base = in;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        changed = base;
        c.change(changed);
        uint64_t a = 0, b = 0, back = 0;
        vk_fixed_state_kept(base.s, base.lower_left, &a);
        vk_fixed_state_kept(changed.s, changed.lower_left, &b);
        EXPECT_NE(b, a);
        EXPECT_NE(b, changed.s.stamp);
        vk_fixed_state_kept(base.s, base.lower_left, &back);
        EXPECT_NE(back, b);
        EXPECT_NE(back, a);  // made again: a new stamp for the same values
    }
}

// A look-ahead copy of the executor's state is written, and the executor's
// own state gets a different write: both writes started from the same
// stamp, yet the record kept for one is never answered for the other, nor
// for the copy assigned again and written once more.
TEST(DrawRules, KeptFixedStateTellsACopyFromTheOriginal) {
    static ShadowRenderState exec, copy;
    vk_state_defaults(&exec);
    apply_stencil(&exec, 0, 3, 1);
    copy = exec;
    apply_stencil(&copy, 0, 3, 7);
    apply_record(&exec, NVN_OP_PRIMITIVE_RESTART, {1, 0xFFFF});
    const NvnFixedState want_exec = vk_fixed_state(exec, false), want_copy = vk_fixed_state(copy, false);
    ASSERT_NE(memcmp(&want_exec, &want_copy, sizeof want_exec), 0);
    EXPECT_EQ(memcmp(&kept_of(exec), &want_exec, sizeof want_exec), 0);
    EXPECT_EQ(memcmp(&kept_of(copy), &want_copy, sizeof want_copy), 0);
    copy = exec;
    EXPECT_EQ(memcmp(&kept_of(copy), &want_exec, sizeof want_exec), 0);
    apply_stencil(&copy, 0, 3, 9);
    const NvnFixedState want_again = vk_fixed_state(copy, false);
    EXPECT_EQ(memcmp(&kept_of(copy), &want_again, sizeof want_again), 0);
    EXPECT_EQ(memcmp(&kept_of(exec), &want_exec, sizeof want_exec), 0);
}

// Depth writes: depth test and write together, or a stencil test whose
// write mask is not 0 on either face.
TEST(DrawRules, DrawWritesDepth) {
    struct Case {
        uint8_t test, write, stencil;
        uint32_t front_mask, back_mask;
        bool writes;
    } cases[] = {
        {0, 0, 0, 0xFF, 0xFF, false}, {1, 0, 0, 0xFF, 0xFF, false}, {0, 1, 0, 0xFF, 0xFF, false},
        {1, 1, 0, 0, 0, true},        {0, 0, 1, 0, 0, false},       {0, 0, 1, 0x01, 0, true},
        {0, 0, 1, 0, 0x80, true},     {1, 0, 1, 0, 0, false},
    };
    static ShadowRenderState s;
    for (const Case& c : cases) {
        vk_state_defaults(&s);
        s.depth_stencil.depth_test = c.test;
        s.depth_stencil.depth_write = c.write;
        s.depth_stencil.stencil_test = c.stencil;
        s.stencil[VK_STENCIL_FRONT_WRITE] = c.front_mask;
        s.stencil[VK_STENCIL_BACK_WRITE] = c.back_mask;
        EXPECT_EQ(vk_draw_writes_depth(s), c.writes)
            << int(c.test) << int(c.write) << int(c.stencil) << " " << c.front_mask << " " << c.back_mask;
    }
}

TEST(DrawRules, FormatClasses) {
    const struct {
        uint32_t f;
        uint8_t color, vertex;
    } cases[] = {{3, 2, 2}, {4, 1, 1}, {27, 0, 2}, {28, 0, 1}, {37, 0, 0}, {62, 2, 2}, {48, 1, 1}, {63, 0, 0},
                 {2, 0, 0}, {1000, 0, 0}};
    for (auto& c : cases) {
        EXPECT_EQ(vk_color_format_class(c.f), c.color) << c.f;
        EXPECT_EQ(vk_vertex_format_class(c.f), c.vertex) << c.f;
    }
}

uint64_t fnv(const uint8_t* b, int n) {
    uint64_t h = 0x14650FB0739D0383ull;
    for (int i = 0; i < n; i++) h = (h ^ b[i]) * 0x100000001B3ull;
    return h;
}

TEST(DrawRules, FragmentShaderHashReadsOnlyGuestMemory) {
    reserve_guest();
    const uint64_t code = GUEST_HEAP_BASE + 0x40000;
    for (int i = 0; i < 600; i++) guest(code)[i] = (uint8_t)(i * 5);
    EXPECT_EQ(vk_fs_hash(code), fnv(guest(code + 48), 512));
    EXPECT_EQ(vk_fs_hash(0), 0u);
    uint8_t zeros[512] = {};
    // Outside guest memory, and where code + 48 + 512 would wrap: zeros are hashed.
    EXPECT_EQ(vk_fs_hash(0x1000), fnv(zeros, 512));
    EXPECT_EQ(vk_fs_hash(GUEST_RANGE_END - 100), fnv(zeros, 512));
    EXPECT_EQ(vk_fs_hash(UINT64_MAX - 10), fnv(zeros, 512));
}

TEST(DrawRules, SkipLists) {
    uint64_t v[16];
    EXPECT_EQ(vk_hex_list("7000001000,0x7000002000", false, v, 16), 2);
    EXPECT_EQ(v[1], 0x7000002000u);
    EXPECT_EQ(vk_hex_list("a b,c", true, v, 16), 3);
    EXPECT_EQ(v[2], 0xCu);
    EXPECT_EQ(vk_hex_list("a b", false, v, 16), 1);
    EXPECT_EQ(vk_hex_list("1,2,3,4,5,6,7,8,9,a,b,c,d,e,f,10,11,12", false, v, 16), 16);
    EXPECT_EQ(vk_hex_list("", false, v, 16), 0);
    EXPECT_EQ(vk_hex_list(nullptr, false, v, 16), 0);
}

TEST(DrawRules, MultiTargetSplit) {
    int a, b;
    const void* targets[8] = {&a, &b};
    MrtSplitIn in = {true, true, false, 2, targets, 0xFF, 0x1, &a, &b};
    EXPECT_TRUE(vk_mrt_split_needed(in));
    MrtSplitIn same = in;
    same.last_program = same.program;
    EXPECT_FALSE(vk_mrt_split_needed(same));
    MrtSplitIn all = in;
    all.blend_enable = 0x3;
    EXPECT_FALSE(vk_mrt_split_needed(all));
    MrtSplitIn masked = in;
    masked.channel_mask = 0x0F;  // the second target is not written
    EXPECT_FALSE(vk_mrt_split_needed(masked));
    MrtSplitIn one = in;
    one.color_count = 1;
    EXPECT_FALSE(vk_mrt_split_needed(one));
    MrtSplitIn restart = in;
    restart.restart_pending = true;
    EXPECT_FALSE(vk_mrt_split_needed(restart));
    unsetenv("QUINTREL_VK_MRT_SPLIT");
    EXPECT_TRUE(vk_mrt_split_on("llvmpipe (LLVM 15.0.6, 256 bits)"));
    EXPECT_FALSE(vk_mrt_split_on("Some GPU"));
    setenv("QUINTREL_VK_MRT_SPLIT", "0", 1);
    EXPECT_FALSE(vk_mrt_split_on("llvmpipe"));
    unsetenv("QUINTREL_VK_MRT_SPLIT");
}

}  // namespace
