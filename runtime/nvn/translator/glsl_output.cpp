// Phase two of the translator: the body is rewritten token by token into GLSL
// and wrapped with the header, the prelude, the resource declarations (fixed
// sets and bindings), the stage interface, the register declarations, the
// control-flow frame and the stage epilogue.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "nvn/translator/translator_state.h"

namespace {
// Rewrites the shader body collected in s->body into GLSL and wraps it into a complete shader.
// shader_glsl_output fixes the order: rewrite_body scans the body and hands each identifier to
// rewrite_ident, which maps as_type<T> to as_* helpers, in./out. members to plain or built-in
// names and listed words through kRenames. Next checks_after_rewrite validates the counts and
// masks in s->result. Then the extensions, prelude, resource declarations, stage interface,
// prologue, control-flow frame and epilogue are appended to a fresh TextBuffer. Once s->failed is
// set the scan stops and no text is produced; on success s->result receives the finished text and
// the interface masks.
struct Rename {
    const char* from;
    const char* to;
};
// Only exact whole identifiers match, after the special cases in rewrite_ident: float4 becomes
// vec4, but float4x4 is a different identifier and stays as it is.
const Rename kRenames[] = {
    {"float2", "vec2"},   {"float3", "vec3"},   {"float4", "vec4"},   {"int2", "ivec2"},
    {"int3", "ivec3"},    {"int4", "ivec4"},    {"uint2", "uvec2"},   {"uint3", "uvec3"},
    {"uint4", "uvec4"},   {"bool2", "bvec2"},   {"ulong", "uint64_t"}, {"rsqrt", "inversesqrt"},
    {"rint", "roundEven"}, {"front_facing", "gl_FrontFacing"}, {"point_coord", "gl_PointCoord"},
    {"lane", "gl_SubgroupInvocationID"}, {"vid", "uint(gl_VertexIndex)"},
    {"iid", "uint(gl_InstanceIndex)"},
};

bool ident_start(char c) { return isalpha((unsigned char)c) || c == '_'; }
bool ident_char(char c) { return isalnum((unsigned char)c) || c == '_'; }
// Comparing lengths first stops a prefix match, so "in" does not match "int".
bool is(const char* p, size_t n, const char* word) { return strlen(word) == n && memcmp(p, word, n) == 0; }

// Writes the GLSL form of one identifier p[0..n) and returns the index after
// what it consumed (the identifier, or more for as_type<> and in./out.).
size_t rewrite_ident(TranslatorState* s, TextBuffer* out, const char* src, size_t at, size_t n) {
    const char* p = src + at;
    size_t end = at + n;
    // Identifiers of 64 or more characters and anything right after a '.' are copied unchanged, so
    // member and swizzle names such as .x are never renamed.
    if (n >= 64 || (at > 0 && src[at - 1] == '.')) {
        text_put(out, p, n);
        return end;
    }
    // as_type<T> is consumed through the closing '>': as_type<float>(x) emits as_f and scanning
    // resumes at '(', so (x) is rewritten normally.
    if (is(p, n, "as_type") && src[end] == '<') {
        const char* type = src + end + 1;
        const char* close = strchr(type, '>');
        if (!close) {
            translator_error(s, "glsl: bad as_type");
            return end;
        }
        size_t tn = (size_t)(close - type);
        const char* fn = is(type, tn, "int") ? "as_i" : is(type, tn, "uint") ? "as_u"
                       : is(type, tn, "float") ? "as_f" : is(type, tn, "half2") ? "unpack_h2" : nullptr;
        if (!fn) {
            // Only int, uint, float and half2 have helpers; any other type fails the translation.
            translator_error(s, "glsl: as_type<%.*s>", (int)tn, type);
            return end;
        }
        text_put(out, fn, strlen(fn));
        return (size_t)(close - src) + 1;
    }
    // The in. and out. prefixes are dropped: pos becomes gl_FragCoord in fragment shaders and
    // gl_Position elsewhere, psize becomes gl_PointSize, and any other member keeps only its name,
    // so out.v3 becomes v3.
    if ((is(p, n, "out") || is(p, n, "in")) && src[end] == '.' && ident_start(src[end + 1])) {
        size_t m = end + 1;
        while (ident_char(src[m])) m++;
        const char* member = src + end + 1;
        size_t mn = m - end - 1;
        if (is(member, mn, "pos"))
            text_append(out, "%s", s->stage == kShaderStageFragment ? "gl_FragCoord" : "gl_Position");
        else if (is(member, mn, "psize"))
            text_append(out, "gl_PointSize");
        else
            text_put(out, member, mn);
        return m;
    }
    // Only when called: char( becomes sx8( and short( becomes sx16(, and n (4 or 5) picks the name
    // and its length.
    if (src[end] == '(' && (is(p, n, "char") || is(p, n, "short"))) {
        text_put(out, n == 4 ? "sx8" : "sx16", n == 4 ? 3 : 4);
        return end;
    }
    // Outside compute shaders both read as uvec3(0u); a length of 3 tells tid from ctaid.
    if (is(p, n, "tid") || is(p, n, "ctaid")) {
        const char* name = s->stage != kShaderStageCompute ? "uvec3(0u)"
                         : n == 3 ? "gl_LocalInvocationID" : "gl_WorkGroupID";
        text_put(out, name, strlen(name));
        return end;
    }
    // r followed by one to four digits is a register name, and 256 or above fails, e.g. r300; a
    // name with letters after the r, such as r1a, skips the check.
    if (p[0] == 'r' && n >= 2 && n <= 5) {
        bool digits = true;
        for (size_t k = 1; k < n; k++) digits = digits && isdigit((unsigned char)p[k]);
        if (digits && atoi(p + 1) >= 256) {
            translator_error(s, "register %.*s out of range", (int)n, p);
            return end;
        }
    }
    for (const Rename& r : kRenames) {
        if (is(p, n, r.from)) {
            text_put(out, r.to, strlen(r.to));
            return end;
        }
    }
    text_put(out, p, n);
    return end;
}

void rewrite_body(TranslatorState* s, TextBuffer* out) {
    // A null body is scanned as an empty string.
    const char* src = s->body.data ? s->body.data : "";
    size_t len = s->body.length;
    size_t i = 0;
    while (i < len && !s->failed) {
        char c = src[i];
        size_t j = i + 1;
        if (c == '/' && src[i + 1] == '/') {
            const char* nl = strchr(src + i, '\n');
            j = nl ? (size_t)(nl - src) : len;
        } else if (c == '/' && src[i + 1] == '*') {
            const char* close = strstr(src + i + 2, "*/");
            j = close ? (size_t)(close - src) + 2 : len;
        } else if (isdigit((unsigned char)c)) {
            while (j < len && (ident_char(src[j]) || src[j] == '.')) j++;
        } else if (ident_start(c)) {
            while (j < len && ident_char(src[j])) j++;
            // rewrite_ident may consume more than the identifier, such as the <T> of as_type, so i
            // takes its return value.
            i = rewrite_ident(s, out, src, i, j - i);
            continue;
        }
        text_put(out, src + i, j - i);
        i = j;
    }
}

// Kind 1 is signed integer, 2 unsigned, anything else float.
const char* kind_vec4(uint8_t kind) { return kind == 1 ? "ivec4" : kind == 2 ? "uvec4" : "vec4"; }

// Fragment shaders use set 1, geometry set 2 and all other stages set 0; every binding the shader
// declares goes into that one set.
uint32_t stage_set(int32_t stage) {
    return stage == kShaderStageFragment ? 1 : stage == kShaderStageGeometry ? 2 : 0;
}

void checks_after_rewrite(TranslatorState* s) {
    const ShaderTranslation* t = s->result;
    // Bank 17 would share binding 17 with the global memory buffer that declare_resources emits.
    if (t->uses_gmem && (t->cbuf_mask >> 17) & 1) translator_error(s, "cbuf %d clashes with gmem", 17);
    // Any bit at or above kShaderCbufBanks in cbuf_mask is a bank with no binding.
    if (t->cbuf_mask >> kShaderCbufBanks) translator_error(s, "cbuf index out of range");
    // Type 2 is declared as sampler3D, which has no Shadow variant.
    for (int i = 0; i < t->texture_count && i < 64; i++)
        if (t->textures[i].type == 2 && t->textures[i].depth_compare) translator_error(s, "3d shadow texture");
    if (s->stage == kShaderStageGeometry && t->gs_emit_count == 0)
        translator_error(s, "geometry stage emits nothing");
}

void declare_resources(TranslatorState* s, TextBuffer* o, uint32_t set) {
    ShaderTranslation* t = s->result;
    const ShaderTranslateOptions* opt = s->options;
    for (uint32_t b = 0; b < kShaderCbufBanks; b++) {
        if (!((t->cbuf_mask >> b) & 1)) continue;
        // Length in vec4 units: the larger of the byte size over 16 and cbuf_direct_vec4, raised
        // to 4096 when the bank's bit in cbuf_indexed_mask is set and to 1 otherwise. 40 bytes
        // with a direct count of 5 gives 5, or 4096 if indexed.
        uint32_t n = t->cbuf_bytes[b] / 16;
        if (s->cbuf_direct_vec4[b] > n) n = s->cbuf_direct_vec4[b];
        uint32_t least = (t->cbuf_indexed_mask >> b) & 1 ? 4096 : 1;
        if (n < least) n = least;
        text_append(o, "layout(std140, set = %u, binding = %u) uniform CB%u { uvec4 cb%u[%u]; };\n", set, b, b, b, n);
    }
    // The global memory buffers are readonly unless the shader writes global memory.
    const char* ro = s->writes_gmem ? "" : "readonly ";
    if (t->uses_gmem) {
        // By-address mode declares only a base address and a length at binding 17 and reaches
        // memory through a buffer_reference; the macros give both modes the names gmem_ and, here,
        // gmem_lim.
        if (s->options->gmem_by_address) {
            text_append(o, "layout(std430, set = %u, binding = %u) readonly buffer GMemA { uvec2 gmem_a; uvec2 gmem_n; };\n", set, 17);
            text_append(o, "layout(buffer_reference, std430, buffer_reference_align = 4) buffer GMemW { uint w[]; };\n");
            text_append(o, "#define gmem_ GMemW(gmem_a)\n#define gmem_lim (uint64_t(gmem_n.y) << 32 | uint64_t(gmem_n.x))\n");
        } else {
            text_append(o, "layout(std430, set = %u, binding = %u) %sbuffer GMem { uint w[]; } gmem_;\n", set, 17, ro);
        }
    }
    if (t->uses_gmem_map) {
        text_append(o, "layout(std140, set = %u, binding = %u) uniform GMap { uvec4 gmap[%d]; };\n", set, 20, 17);
        text_append(o, "layout(std430, set = %u, binding = %u) %sbuffer GFast { uint w[]; } gfast_;\n", set, 21, ro);
        // gfind walks entries 0..n-1, with n in the x of entry 16; each entry holds a start
        // address (x), a byte length (y) and a word base (z) into gfast_, so entry {0x1000, 0x100,
        // 8} maps 0x1010 to word 8 + 4 = 12. The g >= x test is needed because g - x wraps for
        // lower addresses, and no match returns 0xFFFFFFFFu.
        text_append(o, "uint gfind(uint g) { uint n = gmap[%d].x; for (uint i = 0u; i < n; i++) { uint o = g - gmap[i].x; "
                       "if (g >= gmap[i].x && o < gmap[i].y) return gmap[i].z + (o >> 2); } return 0xFFFFFFFFu; }\n", 16);
    }
    if (s->stage != kShaderStageVertex && s->uses_render_scale) {
        // The array holds one more vec4 when flip_x is 1.
        text_append(o, "layout(std140, set = %u, binding = 18) uniform RScale { vec4 rscale[%d]; };\n", set,
                    opt->flip_x == 1 ? 66 : 65);
        t->uses_render_scale = 1;
    }
    // The tint block exists only when colour target 0 writes red, green and blue and is a float
    // target.
    if (s->stage == kShaderStageFragment && (s->colour_mask & 7) == 7 && opt->colour_output_kind[0] == 0) {
        text_append(o, "layout(std140, set = %u, binding = 19) uniform Tint { vec4 ltint[2]; };\n", set);
        t->uses_tint = 1;
    }
    static const char* const kSamplers[7] = {"sampler1D", "sampler2D", "sampler3D", "samplerCube",
                                             "sampler2DArray", "samplerCubeArray", "sampler1DArray"};
    for (int n = 0; n < t->texture_count && n < 64; n++) {
        const TextureSlot& slot = t->textures[n];
        // Unknown types fall back to sampler2D; depth compare adds the Shadow suffix except on the
        // 3D type.
        const char* type = slot.type < 7 ? kSamplers[slot.type] : "sampler2D";
        bool shadow = slot.depth_compare && slot.type != 2;
        // Texture n binds at 32 + n, above the fixed resource bindings.
        text_append(o, "layout(set = %u, binding = %d) uniform %s%s t%d;\n", set, 32 + n, type, shadow ? "Shadow" : "", n);
        // Each tsize helper returns an ivec3: 1D pads y and z with 1, 1D arrays move the layer
        // count into z, 3D and the two array types with three components return it directly, and
        // the rest pad z with 1.
        switch (slot.type) {
        case 0: text_append(o, "ivec3 tsize%d(int l) { return ivec3(textureSize(t%d, l), 1, 1); }\n", n, n); break;
        case 2: case 4: case 5: text_append(o, "ivec3 tsize%d(int l) { return textureSize(t%d, l); }\n", n, n); break;
        case 6: text_append(o, "ivec3 tsize%d(int l) { ivec2 s = textureSize(t%d, l); return ivec3(s.x, 1, s.y); }\n", n, n); break;
        default: text_append(o, "ivec3 tsize%d(int l) { return ivec3(textureSize(t%d, l), 1); }\n", n, n); break;
        }
    }
}

void emit_flips(TextBuffer* o, const ShaderTranslateOptions* opt) {
    if (opt->flip_y) text_append(o, "  gl_Position.y = -gl_Position.y;\n");
    if (opt->flip_x) text_append(o, "  gl_Position.x = -gl_Position.x;\n");
    // Maps z from [-w, w] to [0, w] as (z + w) / 2, so z = -w gives 0.
    if (opt->depth_half_range) text_append(o, "  gl_Position.z = (gl_Position.z + gl_Position.w) * 0.5f;\n");
}

void declare_interface(TranslatorState* s, TextBuffer* o) {
    const ShaderTranslateOptions* opt = s->options;
    ShaderTranslation* t = s->result;
    switch (s->stage) {
    case kShaderStageVertex:
        for (int i = 0; i < 32; i++)
            if ((s->input_mask >> i) & 1)
                text_append(o, "layout(location = %d) in %s a%d;\n", i, kind_vec4(opt->vertex_input_kind[i]), i);
        text_append(o, "invariant gl_Position;\nprecise gl_Position;\n");
        for (int i = 0; i < 32; i++)
            if ((s->output_mask >> i) & 1) text_append(o, "layout(location = %d) out vec4 v%d;\n", i, i);
        break;
    case kShaderStageFragment:
        for (int i = 0; i < 32; i++)
            if ((s->input_mask >> i) & 1)
                text_append(o, "layout(location = %d) %sin vec4 v%d;\n", i, (s->flat_mask >> i) & 1 ? "flat " : "", i);
        // Each target owns four bits of colour_mask, and it is declared when any of its components
        // is written.
        for (int c = 0; c < 8; c++)
            if ((s->colour_mask >> (4 * c)) & 0xf)
                text_append(o, "layout(location = %d) out %s c%d;\n", c, kind_vec4(opt->colour_output_kind[c]), c);
        t->writes_depth = s->writes_depth;
        break;
    case kShaderStageGeometry: {
        // Topology 1 gives points and 6 line_strip; every other value gives triangle_strip.
        const char* topo = s->gs_topology == 1 ? "points" : s->gs_topology == 6 ? "line_strip" : "triangle_strip";
        uint32_t emits = (uint32_t)t->gs_emit_count;
        // max_vertices is gs_max_vertices when that is 1-256, raised to the number of emits unless
        // there are 257 or more, and never below 1. A value of 4 with 6 emits gives 6; no usable
        // value with 300 emits gives 300.
        uint32_t h = s->gs_max_vertices >= 1 && s->gs_max_vertices <= 256 ? s->gs_max_vertices : emits;
        uint32_t count = emits >= 257 ? h : (h > emits ? h : emits);
        if (count < 1) count = 1;
        text_append(o, "layout(points) in;\nlayout(%s, max_vertices = %u) out;\n", topo, count);
        // Inputs are declared only at locations that the previous stage writes.
        uint32_t both = s->output_mask | s->input_mask;
        for (int i = 0; i < 32; i++)
            if ((both & opt->previous_stage_outputs) >> i & 1)
                text_append(o, "layout(location = %d) in vec4 gi%d[];\n", i, i);
        for (int i = 0; i < 32; i++)
            if ((s->output_mask >> i) & 1) text_append(o, "layout(location = %d) out vec4 v%d;\n", i, i);
        // GV holds one vertex: vso is the incoming one and gout the one being built; gs_emit
        // copies gout to the outputs and applies the flips there, because a vertex shader that
        // feeds geometry skips them.
        text_append(o, "struct GV { vec4 pos;");
        for (int i = 0; i < 32; i++)
            if ((both >> i) & 1) text_append(o, " vec4 v%d;", i);
        text_append(o, " };\nGV vso, gout;\nvoid gs_emit() {\n  gl_Position = gout.pos;\n");
        emit_flips(o, opt);
        for (int i = 0; i < 32; i++)
            if ((s->output_mask >> i) & 1) text_append(o, "  v%d = gout.v%d;\n", i, i);
        text_append(o, "  EmitVertex();\n}\n");
        break;
    }
    case kShaderStageCompute:
        text_append(o, "layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z_id = 2) in;\n");
        break;
    default:
        break;
    }
}

void emit_prologue(TranslatorState* s, TextBuffer* o) {
    const ShaderTranslateOptions* opt = s->options;
    if (s->stage == kShaderStageGeometry) {
        // Only vertex 0 of the input point is read; locations the previous stage does not write
        // start as (0, 0, 0, 1).
        text_append(o, "  vso.pos = gl_in[0].gl_Position;\n");
        uint32_t both = s->output_mask | s->input_mask;
        for (int i = 0; i < 32; i++) {
            if (!((both >> i) & 1)) continue;
            if ((opt->previous_stage_outputs >> i) & 1) text_append(o, "  vso.v%d = gi%d[0];\n", i, i);
            else text_append(o, "  vso.v%d = vec4(0, 0, 0, 1);\n", i);
        }
        text_append(o, "  gout = vso;\n");
    } else if (s->stage == kShaderStageVertex) {
        text_append(o, "  gl_Position = vec4(0, 0, 0, 1);\n");
        for (int i = 0; i < 32; i++)
            if ((s->output_mask >> i) & 1) text_append(o, "  v%d = vec4(0, 0, 0, 1);\n", i);
        // Points need a size from the last vertex stage; NVN's default is 1.
        text_append(o, "  gl_PointSize = 1.0f;\n");
    }
    // Only registers 0-254 marked in reg_used are declared, each starting at zero; predicates 0-6
    // likewise start false.
    for (int r = 0; r < 255; r++)
        if (s->reg_used[r]) text_append(o, "  uint r%d = 0u;\n", r);
    for (int p = 0; p < 7; p++)
        if (s->pred_used[p]) text_append(o, "  bool p%d = false;\n", p);
    if (s->uses_cc) text_append(o, "  uint cc = 0u; bool ccz = false, ccs = false;\n");
    // Local memory is a 256-word array, zeroed at entry.
    if (s->uses_lmem) text_append(o, "  uint lmem[%d]; for (int li_ = 0; li_ < %d; li_++) lmem[li_] = 0u;\n", 256, 256);
}

void emit_frame(TranslatorState* s, TextBuffer* o, const TextBuffer* body) {
    const char* text = body->data ? body->data : "";
    // Without branch targets the body runs once inside do { } while (false), so a break in it
    // leaves the loop.
    if (!s->has_targets) {
        text_append(o, "  do {\n");
        text_put(o, text, body->length);
        text_append(o, "  } while (false);\n");
        return;
    }
    // With targets the body text goes inside a switch on pc, which starts at 8 and runs in a loop
    // capped at 100000 iterations; ssy, pbk and pcnt are 16-entry stacks with their counts.
    text_append(o, "  uint pc = 8u; uint ssy[16]; uint ssy_n = 0u; uint pbk[16]; uint pbk_n = 0u; uint pcnt[16]; uint pcnt_n = 0u;\n");
    text_append(o, "  bool exit_now = false;\n");
    text_append(o, "  for (uint guard = 0u; guard < 100000u; guard++) {\n  switch (pc) {\n");
    text_put(o, text, body->length);
    // Falling past the last case or reaching an unknown pc sets exit_now and leaves the loop.
    text_append(o, "    exit_now = true; break;\n  default: exit_now = true; break;\n  }\n  if (exit_now) break;\n  }\n");
}

void emit_epilogue(TranslatorState* s, TextBuffer* o) {
    const ShaderTranslateOptions* opt = s->options;
    if (s->stage == kShaderStageVertex) {
        // Vertex shaders flip here only when they do not feed a geometry stage.
        if (!opt->feeds_geometry) emit_flips(o, opt);
        return;
    }
    if (s->stage != kShaderStageFragment) return;
    // Colour components read consecutive registers: each enabled component of each target takes
    // the next k, so targets 0 and 1 written in full use r0-r3 and r4-r7. An unused register
    // writes 0, float targets reinterpret the bits, and int and uint targets convert.
    uint32_t k = 0;
    for (int t = 0; t < 8; t++) {
        for (int c = 0; c < 4; c++) {
            if (!((s->colour_mask >> (4 * t + c)) & 1)) continue;
            uint8_t kind = opt->colour_output_kind[t];
            if (!s->reg_used[k]) text_append(o, "  c%d[%d] = 0;\n", t, c);
            else if (kind == 0) text_append(o, "  c%d[%d] = as_f(r%u);\n", t, c, k);
            else text_append(o, "  c%d[%d] = %s(r%u);\n", t, c, kind == 1 ? "int" : "uint", k);
            k++;
        }
    }
    // c0 is blended toward a tint by ltint[0].w; luminance uses the 0.299, 0.587 and 0.114
    // weights, and ltint[1].w is the exponent applied to it.
    if (s->result->uses_tint)
        text_append(o, "  if (ltint[0].w > 0.0f) { vec3 g = c0.rgb; float l = dot(g, vec3(0.299f, 0.587f, 0.114f));\n"
                       "    c0.rgb = mix(g, ltint[0].rgb * pow(l, ltint[1].w) + ltint[1].rgb * l, ltint[0].w); }\n");
    if (s->writes_depth) {
        // Depth is read from r(k + 1): with target 0 written in full, k ends at 4 and depth comes
        // from r5; otherwise the fragment keeps gl_FragCoord.z.
        if (k + 1 < 255 && s->reg_used[k + 1]) text_append(o, "  gl_FragDepth = as_f(r%u);\n", k + 1);
        else text_append(o, "  gl_FragDepth = gl_FragCoord.z;\n");
    }
}
}  // namespace

void shader_glsl_output(TranslatorState* s) {
    TextBuffer body{};
    rewrite_body(s, &body);
    if (!s->failed) checks_after_rewrite(s);
    // The body can fail to grow without s->failed being set, so body.failed is checked separately.
    if (!s->failed && body.failed) translator_error(s, "out of memory building the shader text");
    if (s->failed) {
        text_free(&body);
        return;
    }
    TextBuffer o{};
    uint32_t set = stage_set(s->stage);
    text_append(&o, "#version 460\n#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require\n"
                    "#extension GL_KHR_shader_subgroup_basic : require\n#extension GL_KHR_shader_subgroup_shuffle : require\n"
                    "#extension GL_KHR_shader_subgroup_shuffle_relative : require\n");
    // Named where a cube or array shadow sampler is used. Debian 12's glslang
    // does not have it and refuses it as required, so it is only enabled and
    // those lookups use what GLSL 460 has (texture_ops.cpp).
    for (int n = 0; n < s->result->texture_count; n++) {
        const TextureSlot& ts = s->result->textures[n];
        // Only depth-compare cube, 2D array and cube array samplers (types 3-5) add the extension
        // line, and only once.
        if (ts.depth_compare && (ts.type == 3 || ts.type == 4 || ts.type == 5)) {
            text_append(&o, "#extension GL_EXT_texture_shadow_lod : enable\n");
            break;
        }
    }
    if (s->options->gmem_by_address)
        text_append(&o, "#extension GL_EXT_buffer_reference : require\n#extension GL_EXT_buffer_reference_uvec2 : require\n");
    // The prelude follows every #extension line, since GLSL requires extension directives before
    // other code.
    text_put(&o, kShaderGlslPrelude, strlen(kShaderGlslPrelude));
    declare_resources(s, &o, set);
    declare_interface(s, &o);
    text_append(&o, "void main() {\n");
    emit_prologue(s, &o);
    emit_frame(s, &o, &body);
    emit_epilogue(s, &o);
    text_append(&o, "}\n");
    text_free(&body);
    if (o.failed) {
        text_free(&o);
        translator_error(s, "out of memory building the shader text");
        return;
    }
    ShaderTranslation* t = s->result;
    // t->text now points at o's buffer, so o is not freed on success.
    t->text = o.data;
    t->input_mask = s->input_mask;
    // Fragment shaders report the colour mask as their output mask.
    t->output_mask = s->stage == kShaderStageFragment ? s->colour_mask : s->output_mask;
}
