// Texture instructions drawn on lavapipe: fragment programs sample known
// RGBA8, R32F and depth textures at each pixel's texel and write r0-r3 into an
// integer target; and the texture-slot records the translations leave.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "glsl_gate.h"
#include "shader_asm.h"
#include "vk_runner.h"

namespace {
using U = uint32_t;
constexpr U kHandle = 5;

U fu(float f) { U u; memcpy(&u, &f, 4); return u; }
float uf(U u) { float f; memcpy(&f, &u, 4); return f; }

// r0 = (x + 0.5) / 4, r1 = (y + 0.5) / 4 (the pixel's texel centre), r6 = x, r7 = y.
std::vector<AsmIns> texel_coords() {
    return {asm_ipa(8, 0x70, 0), asm_ipa(9, 0x74, 0),
            asm_top(0x3868).rd(0).ra(8).imm20(fu(0.25f) >> 12), asm_top(0x3868).rd(1).ra(9).imm20(fu(0.25f) >> 12),
            asm_top(0x5cb0).rd(6).rb(8).bits(8, 2, 2).bits(10, 2, 2).bits(39, 2, 1),   // F2I floor
            asm_top(0x5cb0).rd(7).rb(9).bits(8, 2, 2).bits(10, 2, 2).bits(39, 2, 1)};
}

const Translated& pass_through() {
    static Translated vs(asm_program(kShaderStageVertex, {asm_ald(0, 0x80, 4), asm_ast(0, 0x70, 4)}), kShaderStageVertex);
    return vs;
}

// Draws the fragment program over the 4x4 target with the textures bound.
std::vector<U> draw(std::vector<AsmIns> code, std::vector<GpuTexture> textures, Translated** keep = nullptr) {
    ShaderTranslateOptions o = default_options();
    o.colour_output_kind[0] = 2;
    AsmHeader h;
    h.colour_mask = 0xf;
    auto* fs = new Translated(asm_program(kShaderStageFragment, code, h), kShaderStageFragment, &o);
    std::vector<U> none;
    if (!fs->ok() || fs->spirv.empty()) {
        ADD_FAILURE() << "translation: " << (*fs)->error;
        delete fs;
        return none;
    }
    GpuDraw d;
    d.vertex = &pass_through().spirv;
    d.fragment = &fs->spirv;
    d.vertex_inputs = 1;
    d.vertices = {-1, -1, 0, 1, 3, -1, 0, 1, -1, 3, 0, 1};
    d.fragment_render_scale = (*fs)->uses_render_scale;
    d.fragment_textures = std::move(textures);
    std::string err;
    bool ok = gpu_draw(&d, &err);
    EXPECT_TRUE(ok) << err << "\n" << fs->text();
    if (keep) *keep = fs;
    else delete fs;
    return ok ? d.pixels : none;
}

GpuTexture rgba8(U slot, U layers = 1) {
    GpuTexture t;
    t.slot = slot;
    t.format = 37;  // R8G8B8A8_UNORM
    t.layers = layers;
    t.array = layers > 1;
    for (U i = 0; i < 16 * layers; i++) {
        uint8_t px[4] = {(uint8_t)(i * 16), (uint8_t)(255 - i * 7), (uint8_t)(i * 3 + 1), (uint8_t)(i & 1 ? 255 : 51)};
        t.texels.insert(t.texels.end(), px, px + 4);
    }
    return t;
}
float rgba8_value(U texel, U c) {
    U i = texel;
    U v = c == 0 ? (i * 16) & 255 : c == 1 ? (255 - i * 7) & 255 : c == 2 ? (i * 3 + 1) & 255 : (i & 1 ? 255 : 51);
    return (float)v / 255.0f;
}
GpuTexture r32f(U slot, U format = 100) {
    GpuTexture t;
    t.slot = slot;
    t.format = format;
    for (U i = 0; i < 16; i++) {
        float v = format == 126 ? (float)i / 16.0f : -3.5f + (float)i * 1.25f;
        t.texels.insert(t.texels.end(), (uint8_t*)&v, (uint8_t*)&v + 4);
    }
    return t;
}
float r32f_value(U texel) { return -3.5f + (float)texel * 1.25f; }

AsmIns tex(U rd, U ra, U rb, U type, U mask) {
    return asm_top(0xc038).rd(rd).ra(ra).rb(rb).bits(29, 2, type).bits(31, 4, mask).bits(36, 13, kHandle);
}
AsmIns texs(U info, U rd, U rd2, U ra, U rb, U sel, bool full) {
    return asm_top(0xd000).rd(rd).ra(ra).rb(rb).bits(28, 8, rd2).bits(36, 13, kHandle).bits(50, 3, sel)
        .bits(53, 4, info).bits(59, 1, full);
}
AsmIns tlds(U info, U rd, U rd2, U ra, U rb, U sel) { return texs(info, rd, rd2, ra, rb, sel, true).bits(57, 1, 1); }

void expect_near(U got, float want, const char* what, U px) {
    EXPECT_NEAR(uf(got), want, 1e-6f) << what << " pixel " << px;
}
}  // namespace

TEST(TranslatorTextureExec, TexAndTexsOnRgba8) {
    std::vector<AsmIns> code = texel_coords();
    code.push_back(tex(0, 0, 255, 1, 0xf));  // TEX 2D, all four components
    std::vector<U> px = draw(code, {rgba8(0)});
    ASSERT_EQ(px.size(), 64u);
    for (U i = 0; i < 16; i++)
        for (U c = 0; c < 4; c++) expect_near(px[4 * i + c], rgba8_value(i, c), "TEX", i);

    // TEXS info 1 (2D, coordinates A and B) with selector 4: r and g to r2 and r3;
    // the half form packs them into r4; TEXS info 2 (level 0) writes b, a.
    code = texel_coords();
    code.push_back(texs(1, 2, 255, 0, 1, 4, true));
    code.push_back(texs(1, 4, 255, 0, 1, 4, false));
    code.push_back(texs(2, 5, 255, 0, 1, 7, true));  // selector 7: mask 0xc
    code.push_back(asm_top(0x5c98).rd(0).rb(2));
    code.push_back(asm_top(0x5c98).rd(1).rb(3));
    code.push_back(asm_top(0x5c98).rd(2).rb(4));
    code.push_back(asm_top(0x5c98).rd(3).rb(6));
    px = draw(code, {rgba8(0)});
    ASSERT_EQ(px.size(), 64u);
    for (U i = 0; i < 16; i++) {
        expect_near(px[4 * i], rgba8_value(i, 0), "TEXS r", i);
        expect_near(px[4 * i + 1], rgba8_value(i, 1), "TEXS g", i);
        U h = px[4 * i + 2];
        auto h2f = [](U x) { return std::ldexp((float)((x & 0x3ff) | 0x400), (int)((x >> 10) & 0x1f) - 25); };
        EXPECT_NEAR((h & 0x7c00) ? h2f(h & 0xffff) : 0.0f, rgba8_value(i, 0), 1e-3f) << "TEXS half r " << i;
        EXPECT_NEAR((h >> 16 & 0x7c00) ? h2f(h >> 16) : 0.0f, rgba8_value(i, 1), 1e-3f) << "TEXS half g " << i;
        expect_near(px[4 * i + 3], rgba8_value(i, 3), "TEXS info 2 a", i);
    }
}

TEST(TranslatorTextureExec, ArrayLayerFetchGatherQueryAndDepth) {
    // Slot 0 (handle 5): a two-layer RGBA8 array; slot 1 (handle 6): R32F;
    // slot 2 (handle 7): a depth texture with a compare sampler.
    std::vector<AsmIns> code = texel_coords();
    code.push_back(asm_top(0x0100).rd(10).bits(20, 32, 7));  // layer 7: clamped to 1
    code.push_back(asm_top(0x5c98).rd(11).rb(0));
    code.push_back(asm_top(0x5c98).rd(12).rb(1));
    code.push_back(tex(2, 10, 255, 1, 0x1).bits(28, 1, 1));  // r2 = layer 1 red
    code.push_back(tlds(2, 3, 255, 6, 7, 0).bits(36, 13, 6));  // TLDS 2D texelFetch (x, y): r3
    // TLD4 of component 0 at the texel centre: w is texel (x, y).
    code.push_back(asm_top(0xc800).rd(4).ra(0).bits(29, 2, 1).bits(31, 4, 0x8).bits(36, 13, 6));
    // Depth: TEX 2D compare against 0.5: 1 where the texel is at least 0.5.
    code.push_back(asm_top(0x0100).rd(13).bits(20, 32, fu(0.5f)));
    code.push_back(tex(5, 0, 13, 1, 0x1).bits(50, 1, 1).bits(36, 13, 7));
    // TXQ of slot 1: width in r8, height in r9; TMML of slot 1 (level 0 here).
    code.push_back(asm_top(0xdf48).rd(8).ra(255).bits(22, 6, 1).bits(31, 4, 0x3).bits(36, 13, 6));
    code.push_back(asm_top(0xdf58).rd(10).ra(0).bits(29, 2, 1).bits(31, 4, 0x1).bits(36, 13, 6));
    code.push_back(asm_top(0x5c98).rd(0).rb(2));
    code.push_back(asm_top(0x5c98).rd(1).rb(3));
    code.push_back(asm_top(0x5c98).rd(2).rb(4));
    // r3 = depth result (bits of 1.0 or 0) + width * 16 + height * 256 + lod
    code.push_back(asm_top(0x5c18).rd(8).ra(8).rb(5).bits(39, 5, 4));
    code.push_back(asm_top(0x5c18).rd(8).ra(9).rb(8).bits(39, 5, 0));
    code.push_back(asm_top(0x5c10).rd(8).ra(8).rb(10));
    code.push_back(asm_top(0x5c98).rd(3).rb(8));
    std::vector<GpuTexture> textures = {rgba8(0, 2), r32f(1), r32f(2, 126)};
    textures[2].compare = true;
    Translated* fs = nullptr;
    std::vector<U> px = draw(code, textures, &fs);
    ASSERT_EQ(px.size(), 64u);
    ASSERT_NE(fs, nullptr);
    ASSERT_EQ((*fs)->texture_count, 3);
    EXPECT_EQ((*fs)->textures[0].handle_offset, 20u);
    EXPECT_EQ((*fs)->textures[0].type, 4);
    EXPECT_EQ((*fs)->textures[0].is_array, 1);
    EXPECT_EQ((*fs)->textures[1].type, 1);
    EXPECT_EQ((*fs)->textures[2].depth_compare, 1);
    delete fs;
    for (U i = 0; i < 16; i++) {
        expect_near(px[4 * i], rgba8_value(16 + i, 0), "TEX array", i);
        expect_near(px[4 * i + 1], r32f_value(i), "TLDS", i);
        expect_near(px[4 * i + 2], r32f_value(i), "TLD4 w", i);
        float depth = (float)i / 16.0f;
        U want = (0.5f <= depth ? fu(1.0f) : 0u) + 4 * 16 + 4;  // width 4 << 4, height 4, lod 0
        EXPECT_EQ(px[4 * i + 3], want) << "depth, TXQ and TMML, pixel " << i;
    }
}

TEST(TranslatorTextureExec, SlotRecordsAndFailures) {
    auto run = [](std::vector<AsmIns> code) {
        return new Translated(asm_program(kShaderStageFragment, code, AsmHeader{0xf}), kShaderStageFragment);
    };
    // Same handle, same type: one slot; another type: the error names the handle.
    Translated* t = run({tex(0, 0, 255, 1, 1).bits(36, 13, 12), tex(0, 0, 255, 1, 1).bits(36, 13, 12)});
    EXPECT_TRUE(t->ok());
    EXPECT_EQ((*t)->texture_count, 1);
    delete t;
    t = run({tex(0, 0, 255, 1, 1).bits(36, 13, 12), tex(0, 0, 255, 3, 1).bits(36, 13, 12)});
    EXPECT_STREQ((*t)->error, "texture 12 used as two types");
    delete t;
    // A query first leaves the type open: a later cube lookup settles it.
    t = run({asm_top(0xdf48).rd(0).ra(255).bits(22, 6, 1).bits(31, 4, 1).bits(36, 13, 9), tex(0, 0, 255, 3, 1).bits(36, 13, 9)});
    EXPECT_TRUE(t->ok()) << (*t)->error;
    EXPECT_EQ((*t)->textures[0].type, 3);
    delete t;
    // The 32nd handle is one too many.
    std::vector<AsmIns> many;
    for (U h = 0; h < 32; h++) many.push_back(tex(0, 0, 255, 1, 1).bits(36, 13, h));
    t = run(many);
    EXPECT_STREQ((*t)->error, "too many textures");
    delete t;
    // Destinations past r254 are dropped, never named.
    t = run({tex(253, 0, 255, 1, 0xf)});
    ASSERT_TRUE(t->ok()) << (*t)->error;
    EXPECT_NE(t->text().find("r254 = as_u(t[1])"), std::string::npos);
    EXPECT_EQ(t->text().find("as_u(t[2])"), std::string::npos);
    EXPECT_EQ(t->text().find("r255"), std::string::npos);
    delete t;
    struct Fail {
        AsmIns ins;
        const char* error;
    } fails[] = {
        {asm_top(0xdeb8).rd(0), "bindless tex"},
        {texs(14, 0, 255, 0, 1, 0, true), "texs info 14"},
        {tlds(3, 0, 255, 0, 1, 0), "tlds info 3"},
        {asm_top(0xc800).rd(0).bits(29, 2, 2), "tld4 on a 1d / 3d texture"},
        {asm_top(0xc800).rd(0).bits(29, 2, 1).bits(54, 2, 2), "tld4 ptp offsets"},
        {asm_top(0xc800).rd(0).bits(29, 2, 3).bits(54, 2, 1), "tld4 offset on a cube"},
        {asm_top(0xdf58).rd(0).bits(29, 2, 2).bits(28, 1, 1).bits(31, 4, 1), "tmml on a 3d array"},
        {tex(0, 0, 255, 2, 1).bits(50, 1, 1), "3d shadow texture"},
        {asm_top(0xdf48).rd(0).bits(22, 6, 2), "txq type 2"},
    };
    for (const Fail& f : fails) {
        t = run({f.ins});
        EXPECT_STREQ((*t)->error, f.error);
        delete t;
    }
}

// Shadow lookups on a two-layer depth array: the bias form (no GLSL overload:
// scaled derivatives), the explicit-level and level-zero forms (zero
// gradients) and the plain form all compare layer 1 against 0.5.
TEST(TranslatorTextureExec, ArrayShadowLookupsWithBiasAndLevel) {
    std::vector<AsmIns> code = texel_coords();
    code.push_back(asm_top(0x0100).rd(10).bits(20, 32, 1));           // layer 1
    code.push_back(asm_top(0x5c98).rd(11).rb(0));
    code.push_back(asm_top(0x5c98).rd(12).rb(1));
    code.push_back(asm_top(0x0100).rd(13).bits(20, 32, fu(0.0f)));   // bias / level 0
    code.push_back(asm_top(0x0100).rd(14).bits(20, 32, fu(0.5f)));   // reference
    code.push_back(asm_top(0x0100).rd(15).bits(20, 32, fu(0.5f)));   // reference after no level register
    auto shadow = [](U rd, U rb) { return tex(rd, 10, rb, 1, 0x1).bits(28, 1, 1).bits(50, 1, 1); };
    code.push_back(shadow(0, 13).bits(56, 1, 1));     // bias
    code.push_back(shadow(1, 13).bits(55, 2, 3));     // explicit level
    code.push_back(shadow(2, 15).bits(55, 1, 1));     // level zero
    code.push_back(shadow(3, 15));                    // implicit
    GpuTexture depth;
    depth.slot = 0;
    depth.format = 126;  // D32_SFLOAT
    depth.layers = 2;
    depth.array = true;
    depth.compare = true;
    for (U layer = 0; layer < 2; layer++)
        for (U i = 0; i < 16; i++) {
            float v = layer == 0 ? 1.0f - (float)i / 16.0f : (float)i / 16.0f;
            depth.texels.insert(depth.texels.end(), (uint8_t*)&v, (uint8_t*)&v + 4);
        }
    Translated* fs = nullptr;
    std::vector<U> px = draw(code, {depth}, &fs);
    ASSERT_EQ(px.size(), 64u);
    ASSERT_NE(fs, nullptr);
    EXPECT_NE(fs->text().find("textureGrad(t0"), std::string::npos);
    EXPECT_NE(fs->text().find("#extension GL_EXT_texture_shadow_lod : enable"), std::string::npos);
    delete fs;
    static const char* const kForms[4] = {"bias", "explicit level", "level zero", "implicit"};
    for (U i = 0; i < 16; i++) {
        float want = 0.5f <= (float)i / 16.0f ? 1.0f : 0.0f;
        for (U k = 0; k < 4; k++) expect_near(px[4 * i + k], want, kForms[k], i);
    }
}

// Every shadow form of TEX (each type, plain and array, each level mode) in
// the fragment and the vertex stage: a form is either refused with an error
// that names it, or compiles (all accepted forms of a stage in one program,
// through the gate of Translated).
TEST(TranslatorTextureExec, EveryShadowFormCompilesOrIsRefusedByName) {
    struct Lod {
        const char* name;
        U value;  // bits 55-57
    };
    static const Lod kLods[4] = {{"implicit", 0}, {"LZ", 1}, {"LB", 2}, {"LL", 3}};
    const int32_t stages[2] = {kShaderStageFragment, kShaderStageVertex};
    for (int32_t stage : stages) {
        AsmHeader header{stage == kShaderStageFragment ? 0xfu : 0u};
        std::vector<AsmIns> accepted;
        for (U type = 0; type < 4; type++)
            for (U array = 0; array < 2; array++)
                for (const Lod& lod : kLods) {
                    // One handle per sampler type; registers r0-r7 hold the operands.
                    AsmIns ins = tex(0, 0, 4, type, 0x1).bits(28, 1, array).bits(50, 1, 1).bits(55, 3, lod.value)
                                     .bits(36, 13, 2 * type + array);
                    std::string where = std::string(stage == kShaderStageFragment ? "fragment" : "vertex") + " type " +
                                        std::to_string(type) + (array ? " array " : " ") + lod.name;
                    const char* want = nullptr;
                    if (type == 2) want = "3d shadow texture";
                    else if (type == 3 && array && stage == kShaderStageFragment && lod.value == 2)
                        want = "cube array shadow lookup with bias";
                    else if (type == 3 && array && (lod.value >= 2 || (lod.value == 1 && stage == kShaderStageFragment)))
                        want = "cube array shadow lookup with explicit level";
                    if (!want) {
                        accepted.push_back(ins);
                        continue;
                    }
                    Translated t(asm_program(stage, {ins}, header), stage);
                    EXPECT_STREQ(t->error, want) << where;
                }
        Translated all(asm_program(stage, accepted, header), stage);
        EXPECT_TRUE(all.ok()) << all->error;
        EXPECT_FALSE(all.spirv.empty());
        EXPECT_EQ(all->texture_count, 6);  // 1D, 2D and cube, plain and array
    }
}
