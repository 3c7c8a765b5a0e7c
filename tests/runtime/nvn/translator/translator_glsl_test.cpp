// Phase two of the translator: the rewriting of the body into GLSL, the
// resource declarations and bindings, the stage interfaces, the frame and the
// epilogues. Bodies are written here directly in the intermediate dialect;
// every text that comes out is compiled by the gate.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "glsl_gate.h"
#include "nvn/translator/translator_state.h"

namespace {
// Bundles one phase-two run: the generated text copied into a std::string, the error, and the
// translation record.
struct Glsl {
    std::string text;
    std::string error;
    ShaderTranslation t;
};

// Runs phase two over the body; setup fills the state as a walk would have.
Glsl glsl(int32_t stage, const char* body, const std::function<void(TranslatorState&)>& setup = {},
          ShaderTranslateOptions o = default_options()) {
    // calloc zero-fills the state, so every field that neither this function nor setup touches
    // starts at zero.
    TranslatorState* s = (TranslatorState*)calloc(1, sizeof(TranslatorState));
    Glsl out{};
    s->stage = stage;
    // Points at the by-value parameter, which outlives the whole run.
    s->options = &o;
    s->result = &out.t;
    // Set before setup so a test's setup can still override it.
    s->ipa_mode = -1;
    out.t.stage = stage;
    // Setup runs before the body is appended and phase two runs, playing the part of the walk's
    // bookkeeping.
    if (setup) setup(*s);
    text_append(&s->body, "%s", body);
    shader_glsl_output(s);
    // The body buffer and the state are released here; the result lives on in out.t.
    text_free(&s->body);
    free(s);
    out.error = out.t.error;
    // Text is produced only on success; error cases leave out.text empty.
    if (out.t.text) {
        out.text = out.t.text;
        free(out.t.text);
        // The copy is taken before freeing, and nulling the pointer keeps the returned record from
        // holding freed memory.
        out.t.text = nullptr;
        std::string err;
        // Every successful output must compile; a failure is recorded with the compiler message
        // and the text, but the test goes on.
        if (glsl_to_spirv(out.text.c_str(), stage, &err).empty()) ADD_FAILURE() << err << "\n" << out.text;
    }
    return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
// Marks registers as used so phase two declares them; unmarked registers get no declaration.
void regs(TranslatorState& s, std::initializer_list<int> rs) {
    for (int r : rs) s.reg_used[r] = 1;
}
}  // namespace

// Each case gives a dialect body and the exact GLSL line expected after rewriting.
TEST(TranslatorGlsl, RewritesTheBodyDialect) {
    struct Case {
        int32_t stage;
        const char* body;
        const char* glsl;
    } cases[] = {
        {kShaderStageVertex, "    r1 = as_type<uint>(as_type<float>(r0) * 2.0f);\n", "    r1 = as_u(as_f(r0) * 2.0f);\n"},
        {kShaderStageVertex, "    r1 = as_type<uint>(as_type<int>(r0) + 1);\n", "    r1 = as_u(as_i(r0) + 1);\n"},
        {kShaderStageVertex, "    r1 = as_type<uint>(as_type<half2>(r0).y);\n", "    r1 = as_u(unpack_h2(r0).y);\n"},
        {kShaderStageVertex, "    r1 = uint2(3u, 4u).y + uint(int4(1).x) + as_type<uint>(float3(0.5f).z);\n",
         "    r1 = uvec2(3u, 4u).y + uint(ivec4(1).x) + as_u(vec3(0.5f).z);\n"},
        {kShaderStageVertex, "    r1 = uint(char(r0)) + uint(short(r0)) + uint(bool2(true).x);\n",
         "    r1 = uint(sx8(r0)) + uint(sx16(r0)) + uint(bvec2(true).x);\n"},
        {kShaderStageVertex, "    r1 = uint(ulong(r0) >> 32) + as_type<uint>(rsqrt(4.0f) + rint(2.5f));\n",
         "    r1 = uint(uint64_t(r0) >> 32) + as_u(inversesqrt(4.0f) + roundEven(2.5f));\n"},
        {kShaderStageVertex, "    r1 = vid + iid; // in.pos as_type<x>\n    /* out.v0 r999 */\n",
         "    r1 = uint(gl_VertexIndex) + uint(gl_InstanceIndex); // in.pos as_type<x>\n    /* out.v0 r999 */\n"},
        {kShaderStageVertex, "    out.pos[1] = 1.0e2f; out.psize = 2.0f;\n", "    gl_Position[1] = 1.0e2f; gl_PointSize = 2.0f;\n"},
        {kShaderStageFragment, "    r1 = as_type<uint>(in.pos.w) + (front_facing ? 1u : 0u) + as_type<uint>(point_coord.x);\n",
         "    r1 = as_u(gl_FragCoord.w) + (gl_FrontFacing ? 1u : 0u) + as_u(gl_PointCoord.x);\n"},
        {kShaderStageCompute, "    r1 = tid.x + ctaid.y + lane;\n",
         "    r1 = gl_LocalInvocationID.x + gl_WorkGroupID.y + gl_SubgroupInvocationID;\n"},
        {kShaderStageFragment, "    r1 = tid.x + ctaid.y;\n", "    r1 = uvec3(0u).x + uvec3(0u).y;\n"},
    };
    // r0 and r1 are marked used so the rewritten bodies name declared registers and pass the
    // compile gate.
    for (const Case& c : cases) {
        Glsl g = glsl(c.stage, c.body, [](TranslatorState& s) { regs(s, {0, 1}); });
        EXPECT_TRUE(has(g.text, c.glsl)) << c.body << "\n" << g.error << g.text;
    }
    // Members of local structures keep their names; the block names are in.
    // and out. only.
    Glsl geo = glsl(kShaderStageGeometry, "    r1 = as_type<uint>(vso.pos[1]); gout.pos = vso.pos;\n", [](TranslatorState& s) {
        regs(s, {1});
        s.result->gs_emit_count = 1;
    });
    EXPECT_TRUE(has(geo.text, "    r1 = as_u(vso.pos[1]); gout.pos = vso.pos;\n")) << geo.error;
}

// Each bad body must yield exactly this error and no text.
TEST(TranslatorGlsl, RewritingErrors) {
    struct Case {
        const char* body;
        const char* error;
    } cases[] = {
        {"    r1 = as_type<double>(r0);\n", "glsl: as_type<double>"},
        {"    r1 = as_type<uint", "glsl: bad as_type"},
        {"    r300 = 0u;\n", "register r300 out of range"},
        {"    r256 = 0u;\n", "register r256 out of range"},
    };
    // Both r256 and r300 are rejected, so no register above r255 is accepted.
    for (const Case& c : cases) {
        Glsl g = glsl(kShaderStageVertex, c.body);
        EXPECT_EQ(g.error, c.error);
        EXPECT_EQ(g.text, "");
    }
}

// Setup names r7 before r2 and p3 before p0, yet the declarations come out in ascending order.
TEST(TranslatorGlsl, DeclaresWhatTheBodyNames) {
    Glsl g = glsl(kShaderStageCompute, "    lmem[0] = r7; cc = r2; ccz = p3; ccs = p0;\n", [](TranslatorState& s) {
        regs(s, {7, 2});
        s.pred_used[3] = s.pred_used[0] = 1;
        s.uses_cc = s.uses_lmem = 1;
    });
    // The local memory array is 256 words, zeroed in a loop before the body runs.
    EXPECT_TRUE(has(g.text, "  uint r2 = 0u;\n  uint r7 = 0u;\n  bool p0 = false;\n  bool p3 = false;\n"
                            "  uint cc = 0u; bool ccz = false, ccs = false;\n"
                            "  uint lmem[256]; for (int li_ = 0; li_ < 256; li_++) lmem[li_] = 0u;\n"));
    EXPECT_FALSE(has(g.text, "uint r0 "));
    EXPECT_TRUE(has(g.text, "layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z_id = 2) in;\n"));
    EXPECT_TRUE(has(g.text, "#version 460\n"));
    // The shadow-lod extension is named only where a cube or array shadow sampler is used.
    EXPECT_FALSE(has(g.text, "GL_EXT_texture_shadow_lod"));
    // The body is wrapped in a do block; the closing `} while (false);` appears in
    // VertexInterfaceAndEpilogue.
    EXPECT_TRUE(has(g.text, "  do {\n    lmem[0]"));
}

// In a fragment program the banks bind in set 1, with the binding equal to the bank number.
TEST(TranslatorGlsl, ConstantBufferDeclarations) {
    Glsl g = glsl(kShaderStageFragment, "    r0 = cb0[16][1] + cbr(cb3, (r1) + 16u) + cb5[0][0];\n", [](TranslatorState& s) {
        regs(s, {0, 1});
        s.result->cbuf_mask = 1 | 8 | 32;
        s.result->cbuf_bytes[0] = 512;   // a direct read at 0x104
        s.cbuf_direct_vec4[0] = 17;
        s.result->cbuf_indexed_mask = 8;  // bank 3 only through an index
        s.result->cbuf_bytes[3] = 0x10000;
        s.result->cbuf_bytes[5] = 0x100;
        s.cbuf_direct_vec4[5] = 1;
    });
    // 512 bytes give 32 rows, above the 17 direct rows, so 32 is used.
    EXPECT_TRUE(has(g.text, "layout(std140, set = 1, binding = 0) uniform CB0 { uvec4 cb0[32]; };\n")) << g.text;
    // An indexed-only bank of 0x10000 bytes gives 4096 rows of 16 bytes.
    EXPECT_TRUE(has(g.text, "layout(std140, set = 1, binding = 3) uniform CB3 { uvec4 cb3[4096]; };\n"));
    // 0x100 bytes give 16 rows, more than the single direct row.
    EXPECT_TRUE(has(g.text, "layout(std140, set = 1, binding = 5) uniform CB5 { uvec4 cb5[16]; };\n"));
    // An indexed bank without a byte count still gets 4096 rows; a direct
    // row count above the bytes wins.
    Glsl h = glsl(kShaderStageVertex, "    r0 = cbr(cb2, r0) + cb4[40][0];\n", [](TranslatorState& s) {
        regs(s, {0});
        s.result->cbuf_mask = 4 | 16;
        s.result->cbuf_indexed_mask = 4;
        s.cbuf_direct_vec4[4] = 41;
    });
    // Vertex programs bind banks in set 0.
    EXPECT_TRUE(has(h.text, "layout(std140, set = 0, binding = 2) uniform CB2 { uvec4 cb2[4096]; };\n"));
    // With no byte count, the direct row count of 41 sets the size.
    EXPECT_TRUE(has(h.text, "layout(std140, set = 0, binding = 4) uniform CB4 { uvec4 cb4[41]; };\n"));
}

// Geometry programs bind global memory, the map, the fast buffer and the render-scale table in set
// 2.
TEST(TranslatorGlsl, GlobalMemoryRenderScaleTintAndTextureBindings) {
    Glsl g = glsl(kShaderStageGeometry, "    r0 = gmem_.w[0] + gfind(r0) + gfast_.w[0]; gs_emit();\n", [](TranslatorState& s) {
        regs(s, {0});
        s.result->uses_gmem = s.result->uses_gmem_map = 1;
        s.result->gs_emit_count = 1;
        s.uses_render_scale = 1;
    });
    EXPECT_TRUE(has(g.text, "layout(std430, set = 2, binding = 17) readonly buffer GMem { uint w[]; } gmem_;\n")) << g.error;
    EXPECT_TRUE(has(g.text, "layout(std140, set = 2, binding = 20) uniform GMap { uvec4 gmap[17]; };\n"));
    EXPECT_TRUE(has(g.text, "layout(std430, set = 2, binding = 21) readonly buffer GFast { uint w[]; } gfast_;\n"));
    // The lookup reads its entry count from gmap row 16, the last of the 17 declared rows.
    EXPECT_TRUE(has(g.text, "uint gfind(uint g) { uint n = gmap[16].x;"));
    EXPECT_TRUE(has(g.text, "layout(std140, set = 2, binding = 18) uniform RScale { vec4 rscale[65]; };\n"));
    EXPECT_EQ(g.t.uses_render_scale, 1);

    ShaderTranslateOptions flip = default_options();
    flip.flip_x = 1;
    flip.gmem_by_address = 1;
    // In the by-address mode, global memory goes through buffer references, which need both
    // extensions checked below.
    Glsl a = glsl(kShaderStageCompute, "    r0 = GMemW(gmem_a).w[0] + uint(gmem_lim);\n", [](TranslatorState& s) {
        regs(s, {0});
        s.result->uses_gmem = 1;
        s.writes_gmem = 1;
        s.uses_render_scale = 1;
    }, flip);
    EXPECT_TRUE(has(a.text, "#extension GL_EXT_buffer_reference : require\n#extension GL_EXT_buffer_reference_uvec2 : require\n"));
    EXPECT_TRUE(has(a.text, "layout(std430, set = 0, binding = 17) readonly buffer GMemA { uvec2 gmem_a; uvec2 gmem_n; };\n"));
    // This compute setup gets 66 render-scale rows, against 65 in the geometry program above.
    EXPECT_TRUE(has(a.text, "layout(std140, set = 0, binding = 18) uniform RScale { vec4 rscale[66]; };\n"));

    // Vertex programs never declare the render-scale table.
    Glsl v = glsl(kShaderStageVertex, "", [](TranslatorState& s) { s.uses_render_scale = 1; });
    EXPECT_FALSE(has(v.text, "RScale"));
    // The result record also reports the table as unused.
    EXPECT_EQ(v.t.uses_render_scale, 0);

    // Tint: float colour target 0 with r, g and b written.
    ShaderTranslateOptions ints = default_options();
    ints.colour_output_kind[0] = 2;
    // Mask 0x7 marks the r, g and b components of target 0.
    auto rgb = [](TranslatorState& s) { s.colour_mask = 0x7; };
    Glsl tint = glsl(kShaderStageFragment, "", rgb);
    EXPECT_TRUE(has(tint.text, "layout(std140, set = 1, binding = 19) uniform Tint { vec4 ltint[2]; };\n"));
    EXPECT_TRUE(has(tint.text, "  if (ltint[0].w > 0.0f) { vec3 g = c0.rgb;"));
    EXPECT_EQ(tint.t.uses_tint, 1);
    Glsl no_tint = glsl(kShaderStageFragment, "", rgb, ints);
    EXPECT_FALSE(has(no_tint.text, "Tint"));

    // Texture i gets type i and binding 32 + i. Cube types get no tsize helper, and 1D types pad
    // the missing dimensions with 1.
    const char* decls[] = {
        "layout(set = 1, binding = 32) uniform sampler1D t0;\nivec3 tsize0(int l) { return ivec3(textureSize(t0, l), 1, 1); }\n",
        "layout(set = 1, binding = 33) uniform sampler2DShadow t1;\nivec3 tsize1(int l) { return ivec3(textureSize(t1, l), 1); }\n",
        "layout(set = 1, binding = 34) uniform sampler3D t2;\nivec3 tsize2(int l) { return textureSize(t2, l); }\n",
        "layout(set = 1, binding = 35) uniform samplerCube t3;\n",
        "layout(set = 1, binding = 36) uniform sampler2DArray t4;\nivec3 tsize4(int l) { return textureSize(t4, l); }\n",
        "layout(set = 1, binding = 37) uniform samplerCubeArrayShadow t5;\n",
        "layout(set = 1, binding = 38) uniform sampler1DArray t6;\nivec3 tsize6(int l) { ivec2 s = textureSize(t6, l); return ivec3(s.x, 1, s.y); }\n",
        "layout(set = 1, binding = 39) uniform sampler2D t7;\nivec3 tsize7(int l) { return ivec3(textureSize(t7, l), 1); }\n",
    };
    Glsl tex = glsl(kShaderStageFragment, "", [](TranslatorState& s) {
        s.result->texture_count = 8;
        for (int i = 0; i < 8; i++) s.result->textures[i].type = (uint8_t)i;
        // depth_compare turns types 1 and 5 into the 2D-shadow and cube-array-shadow samplers.
        s.result->textures[1].depth_compare = 1;
        s.result->textures[5].depth_compare = 1;
    });
    for (const char* d : decls) EXPECT_TRUE(has(tex.text, d)) << d << tex.text;
    // The extension appears here because t5 is a cube-array shadow sampler.
    EXPECT_TRUE(has(tex.text, "#extension GL_EXT_texture_shadow_lod : enable\n"));
    // Only enabled: this compiler refuses it as required.
    EXPECT_FALSE(has(tex.text, "GL_EXT_texture_shadow_lod : require"));
}

// Checks run after rewriting, so even an empty body reaches them; each case must fail with no
// text.
TEST(TranslatorGlsl, ChecksAfterRewriting) {
    struct Case {
        int32_t stage;
        std::function<void(TranslatorState&)> setup;
        const char* error;
    } cases[] = {
        {kShaderStageCompute, [](TranslatorState& s) { s.result->uses_gmem = 1; s.result->cbuf_mask = 1u << 17; },
         "cbuf 17 clashes with gmem"},
        {kShaderStageCompute, [](TranslatorState& s) { s.result->cbuf_mask = 1u << 20; }, "cbuf index out of range"},
        {kShaderStageFragment, [](TranslatorState& s) {
             s.result->texture_count = 1;
             // Type 2 declares a sampler3D, which cannot take a depth compare.
             s.result->textures[0].type = 2;
             s.result->textures[0].depth_compare = 1;
         }, "3d shadow texture"},
        {kShaderStageGeometry, {}, "geometry stage emits nothing"},
    };
    for (const Case& c : cases) {
        Glsl g = glsl(c.stage, "", c.setup);
        EXPECT_EQ(g.error, c.error);
        EXPECT_EQ(g.text, "");
    }
}

// Input kind 0 gives vec4, kind 1 ivec4 and kind 2 uvec4; input_mask 0x7 declares a0 to a2, and
// output_mask 0x5 declares v0 and v2 only.
TEST(TranslatorGlsl, VertexInterfaceAndEpilogue) {
    ShaderTranslateOptions o = default_options();
    o.vertex_input_kind[1] = 1;
    o.vertex_input_kind[2] = 2;
    o.flip_y = o.flip_x = o.depth_half_range = 1;
    auto setup = [](TranslatorState& s) {
        s.input_mask = 0x7;
        s.output_mask = 0x5;
        s.result->writes_point_size = 1;
    };
    Glsl g = glsl(kShaderStageVertex, "    v0 = vec4(a0.x, a1.x, a2.x, 1.0f);\n", setup, o);
    EXPECT_TRUE(has(g.text, "layout(location = 0) in vec4 a0;\nlayout(location = 1) in ivec4 a1;\nlayout(location = 2) in uvec4 a2;\n"
                            "invariant gl_Position;\nprecise gl_Position;\n"
                            "layout(location = 0) out vec4 v0;\nlayout(location = 2) out vec4 v2;\n")) << g.text;
    // Each declared output starts at (0, 0, 0, 1), and the point size starts at 1.0 when it is
    // written.
    EXPECT_TRUE(has(g.text, "void main() {\n  gl_Position = vec4(0, 0, 0, 1);\n  v0 = vec4(0, 0, 0, 1);\n"
                            "  v2 = vec4(0, 0, 0, 1);\n  gl_PointSize = 1.0f;\n"));
    // The epilogue after the body flips y, then x, then maps depth from [-w, w] to [0, w].
    EXPECT_TRUE(has(g.text, "  } while (false);\n  gl_Position.y = -gl_Position.y;\n  gl_Position.x = -gl_Position.x;\n"
                            "  gl_Position.z = (gl_Position.z + gl_Position.w) * 0.5f;\n}\n"));
    EXPECT_EQ(g.t.input_mask, 0x7u);
    EXPECT_EQ(g.t.output_mask, 0x5u);
    // Followed by a geometry stage: that stage flips.
    o.feeds_geometry = 1;
    Glsl f = glsl(kShaderStageVertex, "", setup, o);
    EXPECT_FALSE(has(f.text, "gl_Position.y = -gl_Position.y"));
}

// Colour masks use four bits per target, and set components take registers in order: 0x9 | 0x20 |
// 0xf00 is seven components, r0 to r6.
TEST(TranslatorGlsl, FragmentInterfaceAndEpilogue) {
    ShaderTranslateOptions o = default_options();
    o.colour_output_kind[1] = 1;
    o.colour_output_kind[2] = 2;
    // Target 0 writes x and w (r0, r1), target 1 writes y (r2), target 2 writes
    // all four (r3-r6); r4 is never named. Depth comes from r8 (k + 1).
    auto setup = [](TranslatorState& s) {
        s.colour_mask = 0x9 | 0x20 | 0xf00;
        s.writes_depth = 1;
        s.input_mask = 0x6;
        s.flat_mask = 0x4;
        regs(s, {0, 1, 2, 3, 5, 6, 8});
    };
    Glsl g = glsl(kShaderStageFragment, "    r0 = as_type<uint>(v1.x + v2.y);\n", setup, o);
    EXPECT_TRUE(has(g.text, "layout(location = 1) in vec4 v1;\nlayout(location = 2) flat in vec4 v2;\n"
                            "layout(location = 0) out vec4 c0;\nlayout(location = 1) out ivec4 c1;\n"
                            "layout(location = 2) out uvec4 c2;\n")) << g.text;
    // Component r4 is not marked used, so c2[1] is written as 0.
    EXPECT_TRUE(has(g.text, "  c0[0] = as_f(r0);\n  c0[3] = as_f(r1);\n  c1[1] = int(r2);\n  c2[0] = uint(r3);\n"
                            "  c2[1] = 0;\n  c2[2] = uint(r5);\n  c2[3] = uint(r6);\n  gl_FragDepth = as_f(r8);\n}\n"));
    // The reported output mask equals the colour mask, 0x9 | 0x20 | 0xf00 = 0xf29.
    EXPECT_EQ(g.t.output_mask, 0xf29u);
    EXPECT_EQ(g.t.writes_depth, 1);
    EXPECT_EQ(g.t.input_mask, 0x6u);
    // Four colour components put depth in r5, which is never marked used, so depth falls back to
    // the fragment's own z.
    Glsl z = glsl(kShaderStageFragment, "", [](TranslatorState& s) {
        s.colour_mask = 0xf;
        s.writes_depth = 1;
    });
    EXPECT_TRUE(has(z.text, "  gl_FragDepth = gl_FragCoord.z;\n"));
}

// Two outputs from the previous stage declare gi0 and gi1; output_mask 0x5 declares v0 and v2.
TEST(TranslatorGlsl, GeometryInterface) {
    ShaderTranslateOptions o = default_options();
    o.previous_stage_outputs = 0x3;
    o.flip_y = 1;
    struct Case {
        uint32_t topology, max_vertices;
        int emits;
        const char* layout;
    } cases[] = {
        {1, 4, 2, "layout(points, max_vertices = 4) out;\n"},
        {6, 0, 3, "layout(line_strip, max_vertices = 3) out;\n"},
        {5, 300, 2, "layout(triangle_strip, max_vertices = 2) out;\n"},
        {5, 2, 5, "layout(triangle_strip, max_vertices = 5) out;\n"},
        {5, 8, 300, "layout(triangle_strip, max_vertices = 8) out;\n"},
    };
    for (const Case& c : cases) {
        Glsl g = glsl(kShaderStageGeometry, "    gout.v2 = vso.v1; gs_emit();\n", [&](TranslatorState& s) {
            s.gs_topology = c.topology;
            s.gs_max_vertices = c.max_vertices;
            s.result->gs_emit_count = c.emits;
            s.input_mask = 0x2;
            s.output_mask = 0x5;
        }, o);
        EXPECT_TRUE(has(g.text, std::string("layout(points) in;\n") + c.layout)) << g.error << g.text;
        // Each emit copies gout to the outputs and applies the y flip, since flip_y is set.
        EXPECT_TRUE(has(g.text, "layout(location = 0) in vec4 gi0[];\nlayout(location = 1) in vec4 gi1[];\n"
                                "layout(location = 0) out vec4 v0;\nlayout(location = 2) out vec4 v2;\n"
                                "struct GV { vec4 pos; vec4 v0; vec4 v1; vec4 v2; };\nGV vso, gout;\n"
                                "void gs_emit() {\n  gl_Position = gout.pos;\n  gl_Position.y = -gl_Position.y;\n"
                                "  v0 = gout.v0;\n  v2 = gout.v2;\n  EmitVertex();\n}\n"));
        // vso.v2 has no matching input, so it starts at (0, 0, 0, 1); gout starts as a copy of
        // vso.
        EXPECT_TRUE(has(g.text, "  vso.pos = gl_in[0].gl_Position;\n  vso.v0 = gi0[0];\n  vso.v1 = gi1[0];\n"
                                "  vso.v2 = vec4(0, 0, 0, 1);\n  gout = vso;\n"));
    }
}

// Only the absence of an error is checked here, while the glsl() helper still runs the compile
// gate.
TEST(TranslatorGlsl, PreludeFunctionsCompile) {
    // Every support function of the prelude with the argument types the
    // decoder passes (their results are checked on the GPU by the tests of
    // the instructions that use them).
    Glsl g = glsl(kShaderStageFragment,
                  "    r0 = clz(r1) + popcount(r1) + mulhi(r1, r2) + uint(mulhi(int(r1), 3)) + bfe_u(r1, r2) + bfe_s(r1, r2)"
                  " + bfi(r1, r2, r0) + prmt(r1, r2, 0x3210u) + hpack(hx(r1, 0u), 0u, r2) + as_type<uint>(fmin(1.0f, 2.0f)"
                  " + fmax(1.0f, 2.0f) + saturate(2.0f) + saturate(float2(2.0f)).y + fswzadd(1.0f, 2.0f, 0u, lane)) + rsc(uint2(r1, r2), float4(1.0f)).x"
                  " + as_type<uint>(h2f(r1));\n",
                  [](TranslatorState& s) { regs(s, {0, 1, 2}); });
    EXPECT_EQ(g.error, "");
    EXPECT_NE(g.text, "");
}
