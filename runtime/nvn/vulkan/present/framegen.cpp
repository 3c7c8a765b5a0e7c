/*
 * Builds the GLSL text of the frame-generation passes and records those passes for one pair of
 * game frames. The passes run in order: a luma pyramid per frame, a coarse-to-fine block motion
 * search, a median filter over the finest motion, a reduction to one mean match cost, and the warp
 * that draws the in-between frame. State in g_fg keeps two pyramid sets and two filtered motion
 * images that alternate by parity, so one call's current-frame pyramid and motion become the next
 * call's previous-frame ones. A size change or reset drops that reuse.
 */
#include "nvn/vulkan/present/framegen.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "diag/log.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"

namespace {

// Every pass shares these bindings: push constants a and b, and samplers t0 to t3. FG_LOAD clamps
// the texel coordinate into the texture, so block reads near a border repeat the edge texel.
const char kPrelude[] =
    "#version 450\n"
    "#define float2 vec2\n#define float3 vec3\n#define float4 vec4\n#define int2 ivec2\n"
    "#define FG_LOAD(t, p) texelFetch(t, clamp(ivec2(p), ivec2(0), textureSize(t, 0) - 1), 0)\n"
    "#define FG_SAMPLE(t, uv) textureLod(t, uv, 0.0)\n"
    "#define FG_SIZE(t) textureSize(t, 0)\n"
    "layout(push_constant) uniform P { vec4 a; vec4 b; } pc;\n"
    "layout(set = 0, binding = 0) uniform sampler2D t0;\n"
    "layout(set = 0, binding = 1) uniform sampler2D t1;\n"
    "layout(set = 0, binding = 2) uniform sampler2D t2;\n"
    "layout(set = 0, binding = 3) uniform sampler2D t3;\n"
    "layout(location = 0) out vec4 o;\n";

// fg_motion tries vectors in game pixels: a grid of radius r in steps of L, the same grid around
// the seed rounded to that step, and on level 0 (L = 4) a ±4 pixel refinement in 1-pixel steps. A
// non-zero vector must beat the zero vector's cost by FG_ZERO_BIAS. fg_warp picks, among its
// block's vector and its four neighbours', the one whose prev and cur samples differ least. If any
// mean cost exceeds FG_CUT_COST, it returns prev unchanged.
const char kBody[] =
    "#define FG_ZERO_BIAS 0.003\n#define FG_MATCH 0.08\n#define FG_CUT_COST 0.03\n"
    "float luma(float3 c) { return dot(c, float3(0.299, 0.587, 0.114)); }\n"
    "float maxabs(float3 d) { d = abs(d); return max(d.x, max(d.y, d.z)); }\n"
    // A quarter-resolution luma image: four bilinear samples per texel.
    "float4 fg_luma(int2 p) {\n"
    "  float2 s = pc.a.xy, q = float2(p * 4);\n"
    "  float l = luma(FG_SAMPLE(t0, (q + float2(1, 1)) / s).rgb) + luma(FG_SAMPLE(t0, (q + float2(3, 1)) / s).rgb)\n"
    "          + luma(FG_SAMPLE(t0, (q + float2(1, 3)) / s).rgb) + luma(FG_SAMPLE(t0, (q + float2(3, 3)) / s).rgb);\n"
    "  return float4(l * 0.25, 0.0, 0.0, 1.0);\n"
    "}\n"
    "float4 fg_down(int2 p) { return float4(FG_SAMPLE(t0, (float2(p * 2) + 1.0) / pc.a.xy).r, 0.0, 0.0, 1.0); }\n"
    // Mean absolute difference of the 4 x 4 block at o of cur (c) against
    // prev (v) moved by m game pixels, on a level of scale L.
    "float cost(sampler2D c, sampler2D v, int2 o, float2 m, float L, float2 size) {\n"
    "  float s = 0.0;\n"
    "  for (int y = 0; y < 4; ++y)\n"
    "    for (int x = 0; x < 4; ++x) {\n"
    "      int2 q = o + int2(x, y);\n"
    "      s += abs(FG_LOAD(c, q).r - FG_SAMPLE(v, (float2(q) + 0.5 - m / L) / size).r);\n"
    "    }\n"
    "  return s / 16.0;\n"
    "}\n"
    "void try_motion(int2 o, float2 m, float L, inout float2 best, inout float bestc, inout float bestk) {\n"
    "  if (m == float2(0.0)) return;\n"
    "  float c = cost(t0, t1, o, m, L, pc.b.xy);\n"
    "  if (c < bestk) { best = m; bestc = c; bestk = c; }\n"
    "}\n"
    "float4 fg_motion(int2 p) {\n"
    "  float L = pc.a.x;\n"
    "  int r = int(pc.a.y);\n"
    "  int2 o = p * 4, c = o + 2;\n"
    "  float2 seed = float2(0.0);\n"
    "  if (pc.a.z > 0.5) seed = FG_LOAD(t2, c / 8).xy;\n"
    "  else if (pc.a.w > 0.5) seed = FG_LOAD(t3, int2(float2(c) * L / 16.0)).xy;\n"
    "  float2 best = float2(0.0);\n"
    "  float bestc = cost(t0, t1, o, best, L, pc.b.xy), bestk = bestc - FG_ZERO_BIAS;\n"
    "  for (int dy = -r; dy <= r; ++dy)\n"
    "    for (int dx = -r; dx <= r; ++dx) try_motion(o, float2(dx, dy) * L, L, best, bestc, bestk);\n"
    "  float2 base = round(seed / L) * L;\n"
    "  if (base != float2(0.0))\n"
    "    for (int dy = -r; dy <= r; ++dy)\n"
    "      for (int dx = -r; dx <= r; ++dx) try_motion(o, base + float2(dx, dy) * L, L, best, bestc, bestk);\n"
    "  if (L < 5.0) {\n"
    "    float2 centre = best;\n"
    "    for (int dy = -4; dy <= 4; ++dy)\n"
    "      for (int dx = -4; dx <= 4; ++dx)\n"
    "        if (dx != 0 || dy != 0) try_motion(o, centre + float2(dx, dy) * L / 4.0, L, best, bestc, bestk);\n"
    "  }\n"
    "  return float4(best, bestc, 1.0);\n"
    "}\n"
    "float median9(float v[9]) {\n"
    "  for (int i = 1; i < 9; ++i) {\n"
    "    float x = v[i];\n"
    "    int j = i - 1;\n"
    "    while (j >= 0 && v[j] > x) { v[j + 1] = v[j]; --j; }\n"
    "    v[j + 1] = x;\n"
    "  }\n"
    "  return v[4];\n"
    "}\n"
    "float4 fg_median(int2 p) {\n"
    "  float vx[9], vy[9];\n"
    "  for (int k = 0; k < 9; ++k) {\n"
    "    float4 m = FG_LOAD(t0, p + int2(k % 3 - 1, k / 3 - 1));\n"
    "    vx[k] = m.x;\n"
    "    vy[k] = m.y;\n"
    "  }\n"
    "  float4 centre = FG_LOAD(t0, p);\n"
    "  float2 med = float2(median9(vx), median9(vy));\n"
    "  if (med == centre.xy) return centre;\n"
    "  float c = cost(t1, t2, p * 4, med, 4.0, pc.a.xy);\n"
    "  return c <= centre.z ? float4(med, c, 1.0) : centre;\n"
    "}\n"
    "float4 fg_cost_rows(int2 p) {\n"
    "  int w = int(pc.a.x);\n"
    "  float s = 0.0;\n"
    "  for (int x = 0; x < w; ++x) s += FG_LOAD(t0, int2(x, p.y)).b;\n"
    "  float m = s / float(max(w, 1));\n"
    "  return float4(m, m, m, 1.0);\n"
    "}\n"
    "float4 fg_cost_total(int2 p) {\n"
    "  int h = int(pc.a.x);\n"
    "  float s = 0.0;\n"
    "  for (int y = 0; y < h; ++y) s += FG_LOAD(t0, int2(0, y)).r;\n"
    "  float m = s / float(max(h, 1));\n"
    "  return float4(m, m, m, 1.0);\n"
    "}\n"
    "float4 fg_warp(float2 pixel, float t, float2 size) {\n"
    "  float3 z0 = FG_SAMPLE(t0, pixel / size).rgb;\n"
    "  if (FG_LOAD(t3, int2(0)).r > FG_CUT_COST) return float4(z0, 1.0);\n"
    "  float3 z1 = FG_SAMPLE(t1, pixel / size).rgb;\n"
    "  int2 q = int2(pixel / 16.0);\n"
    "  const int2 around[5] = int2[5](int2(0, 0), int2(-1, 0), int2(1, 0), int2(0, -1), int2(0, 1));\n"
    "  float3 a = z0, b = z1;\n"
    "  float dm = 1e30;\n"
    "  for (int k = 0; k < 5; ++k) {\n"
    "    float2 m = FG_LOAD(t2, q + around[k]).xy;\n"
    "    float3 ca = FG_SAMPLE(t0, (pixel - t * m) / size).rgb, cb = FG_SAMPLE(t1, (pixel + (1.0 - t) * m) / size).rgb;\n"
    "    float d = maxabs(ca - cb);\n"
    "    if (d < dm) { dm = d; a = ca; b = cb; }\n"
    "  }\n"
    "  float dz = maxabs(z0 - z1);\n"
    "  if (dz <= dm && dz < FG_MATCH) return float4(mix(z0, z1, t), 1.0);\n"
    "  if (dm < FG_MATCH) return float4(mix(a, b, t), 1.0);\n"
    "  return float4(t < 0.5 ? a : b, 1.0);\n"
    "}\n";

// Pairs the name that framegen_glsl_source looks up with the main() appended after the shared
// prelude and body.
struct Pass {
    const char* name;
    const char* main;
};
const Pass kPasses[] = {
    {"fg_luma.frag", "void main() { o = fg_luma(int2(gl_FragCoord.xy)); }\n"},
    {"fg_down.frag", "void main() { o = fg_down(int2(gl_FragCoord.xy)); }\n"},
    {"fg_motion.frag", "void main() { o = fg_motion(int2(gl_FragCoord.xy)); }\n"},
    {"fg_median.frag", "void main() { o = fg_median(int2(gl_FragCoord.xy)); }\n"},
    {"fg_cost_rows.frag", "void main() { o = fg_cost_rows(int2(gl_FragCoord.xy)); }\n"},
    {"fg_cost_total.frag", "void main() { o = fg_cost_total(int2(gl_FragCoord.xy)); }\n"},
    {"fg_warp.frag", "void main() { o = fg_warp(gl_FragCoord.xy, pc.a.x, pc.a.yz); }\n"},
};
constexpr int kPassCount = sizeof kPasses / sizeof kPasses[0];

// parity picks which pyramid set and which filtered motion image belong to the current frame. The
// valid flags say whether the other set still holds the previous frame's data, made at width x
// height.
struct FramegenGpu {
    std::once_flag texts_once;
    // One malloc'd full source per kPasses entry, in the same order. An entry stays null if its
    // allocation failed.
    char* texts[kPassCount];
    uint32_t parity;
    uint8_t pyramid_valid, motion_valid;
    uint32_t width, height;
};
FramegenGpu g_fg;

// Rounds up, e.g. up_div(1280, 4) = 320 and up_div(45, 2) = 23.
uint32_t up_div(uint32_t v, uint32_t d) { return (v + d - 1) / d; }

}  // namespace

const char* framegen_glsl_source(const char* name) {
    // On the first request, whatever name it asks for, the texts of all passes are built, once
    // across all threads.
    std::call_once(g_fg.texts_once, [] {
        for (int i = 0; i < kPassCount; ++i) {
            size_t n = strlen(kPrelude) + strlen(kBody) + strlen(kPasses[i].main) + 1;
            char* t = (char*)malloc(n);
            // A failed allocation leaves the slot null, so that pass's name later returns null
            // like an unknown name.
            if (!t) continue;
            snprintf(t, n, "%s%s%s", kPrelude, kBody, kPasses[i].main);
            g_fg.texts[i] = t;
        }
    });
    for (int i = 0; i < kPassCount; ++i)
        if (strcmp(kPasses[i].name, name) == 0) return g_fg.texts[i];
    return nullptr;
}

PostImage* vk_history_image(int index, uint32_t width, uint32_t height) {
    // Only the low bit of index is used, so 2 selects history 0 and 3 selects history 1.
    return vk_post_image(VK_POST_HISTORY0 + (index & 1), width, height, VK_FORMAT_R8G8B8A8_UNORM);
}

void vk_fg_pass(VkCommandBuffer cmd, const char* name, PostImage* const in[4], PostImage* out, const float a[4],
                const float b[4]) {
    VkImageView views[4];
    // Every input is dereferenced, so an unused input must be a real placeholder image, not null.
    for (int i = 0; i < 4; ++i) views[i] = in[i]->view;
    PostParams pc;
    memcpy(pc.a, a, sizeof pc.a);
    memcpy(pc.b, b, sizeof pc.b);
    vk_post_pass(cmd, name, views, 4, out, pc, false);
}

void vk_framegen_into(VkCommandBuffer cmd, PostImage* prev, PostImage* cur, float t, bool reset, PostImage* target) {
    const uint32_t W = cur->width, H = cur->height;
    // A size change or reset invalidates the previous frame's pyramid and motion, since their
    // dimensions or content no longer match this frame.
    if (W != g_fg.width || H != g_fg.height) {
        g_fg.width = W;
        g_fg.height = H;
        g_fg.pyramid_valid = g_fg.motion_valid = 0;
    } else if (reset) {
        g_fg.pyramid_valid = g_fg.motion_valid = 0;
    }
    const VkFormat rgba = VK_FORMAT_R8G8B8A8_UNORM, half = VK_FORMAT_R16G16B16A16_SFLOAT;
    uint32_t lw[3], lh[3];
    // Level 0 is a quarter of the game size and each later level halves it, so one texel covers 4,
    // 8 or 16 game pixels. For 1280 x 720 the levels are 320 x 180, 160 x 90 and 80 x 45.
    lw[0] = up_div(W, 4), lh[0] = up_div(H, 4);
    lw[1] = up_div(lw[0], 2), lh[1] = up_div(lh[0], 2);
    lw[2] = up_div(lw[1], 2), lh[2] = up_div(lh[1], 2);
    PostImage* pyr[2][3];
    for (int s = 0; s < 2; ++s)
        for (int l = 0; l < 3; ++l) pyr[s][l] = vk_post_image(7 + s * 3 + l, lw[l], lh[l], rgba);
    PostImage* motion[3];
    // Each motion texel holds the vector of one 4 x 4 block of its level. Level 0 of a 1280 x 720
    // frame gives 80 x 45.
    for (int l = 0; l < 3; ++l) motion[l] = vk_post_image(13 + l, up_div(lw[l], 4), up_div(lh[l], 4), half);
    PostImage* filtered[2] = {vk_post_image(16, motion[0]->width, motion[0]->height, half),
                              vk_post_image(17, motion[0]->width, motion[0]->height, half)};
    PostImage* rows = vk_post_image(18, 1, motion[0]->height, half);
    PostImage* total = vk_post_image(19, 1, 1, half);
    // A 1 x 1 placeholder, bound wherever a pass has no input in that slot.
    PostImage* none = vk_post_image(20, 1, 1, half);
    uint32_t par = g_fg.parity & 1;
    const float zero[4] = {0, 0, 0, 0};
    // fg_luma averages each 4 x 4 block of the game image into level 0, using four bilinear
    // samples. fg_down then averages 2 x 2 blocks into each next level.
    auto pyramid = [&](PostImage* src, int set) {
        float a0[4] = {(float)src->width, (float)src->height, 0, 0};
        PostImage* in0[4] = {src, none, none, none};
        vk_fg_pass(cmd, "fg_luma.frag", in0, pyr[set][0], a0, zero);
        for (int l = 1; l < 3; ++l) {
            float a[4] = {(float)lw[l - 1], (float)lh[l - 1], 0, 0};
            PostImage* in[4] = {pyr[set][l - 1], none, none, none};
            vk_fg_pass(cmd, "fg_down.frag", in, pyr[set][l], a, zero);
        }
    };
    // Set par ^ 1 still holds the previous frame's pyramid from the last call, where it was
    // current. It is rebuilt from prev only when that chain is broken.
    if (!g_fg.pyramid_valid) pyramid(prev, (int)(par ^ 1));
    pyramid(cur, (int)par);
    // The previous call's filtered motion; it is used only when motion_valid says it matches this
    // size and chain.
    PostImage* last = g_fg.motion_valid ? filtered[par ^ 1] : none;
    // Per level, a.x is game pixels per level texel and a.y is the search radius in texels. a.z
    // seeds from the next coarser level, and a.w seeds level 2 from last. Level 2 with radius 4
    // covers ±64 game pixels.
    const float levels[3][4] = {{4, 2, 1, 0}, {8, 2, 1, 0}, {16, 4, 0, g_fg.motion_valid ? 1.0f : 0.0f}};
    // Coarse to fine, so motion[l + 1] is written before level l reads it as its seed.
    for (int l = 2; l >= 0; --l) {
        float b[4] = {(float)lw[l], (float)lh[l], (float)W, (float)H};
        // t0 is the current pyramid and t1 the previous one, since the cost samples t1 displaced
        // backwards by the vector.
        PostImage* in[4] = {pyr[par][l], pyr[par ^ 1][l], l < 2 ? motion[l + 1] : none, last};
        vk_fg_pass(cmd, "fg_motion.frag", in, motion[l], levels[l], b);
    }
    float am[4] = {(float)lw[0], (float)lh[0], 0, 0};
    PostImage* in_m[4] = {motion[0], pyr[par][0], pyr[par ^ 1][0], none};
    // Takes the 3 x 3 median of x and of y separately. It is kept only if its level-0 cost (t1
    // current, t2 previous) is no worse than the block's own.
    vk_fg_pass(cmd, "fg_median.frag", in_m, filtered[par], am, zero);
    float ar[4] = {(float)filtered[par]->width, 0, 0, 0};
    PostImage* in_r[4] = {filtered[par], none, none, none};
    // Averages the blue channel, the match cost, along each row. fg_cost_total then averages the
    // rows into the single value the warp tests.
    vk_fg_pass(cmd, "fg_cost_rows.frag", in_r, rows, ar, zero);
    float at[4] = {(float)rows->height, 0, 0, 0};
    PostImage* in_t[4] = {rows, none, none, none};
    vk_fg_pass(cmd, "fg_cost_total.frag", in_t, total, at, zero);
    float aw[4] = {t, (float)W, (float)H, 0};
    PostImage* in_w[4] = {prev, cur, filtered[par], total};
    vk_fg_pass(cmd, "fg_warp.frag", in_w, target, aw, zero);
    // Flips parity, so the next call writes its current pyramid and motion into the other set and
    // reads this call's as the previous frame's.
    g_fg.pyramid_valid = g_fg.motion_valid = 1;
    g_fg.parity = par ^ 1;
}
