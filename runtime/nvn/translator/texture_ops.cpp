// Texture instructions: TEX, TEXS, TLDS, TLD4 and TMML become GLSL sampling
// calls on the samplers t0, t1, ...; each texture handle word gets a slot the
// first time an instruction names it.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "nvn/translator/translator_state.h"

namespace {
// Register index 255; texture results aimed at it or past it are not written.
constexpr uint32_t kRZ = 255;
// The number of slots a program can use; slot n is sampled as t<n>.
constexpr int kMaxSlots = 31;
// The size of every sampling expression buffer; tex_sample writes at most this many bytes into
// out.
constexpr size_t kExpr = 2048;

// The text of register r as a float, or of RZ (and past it) as 0.
const char* asf_reg(TranslatorState* s, uint32_t r, char* out) {
    // The caller's out must hold 64 bytes; a longer text is cut there.
    char b[8];
    snprintf(out, 64, "as_type<float>(%s)", shader_reg(s, r, b));
    return out;
}
const char* asf_text(const char* t, char* out) {
    snprintf(out, 64, "as_type<float>(%s)", t);
    return out;
}

// Slot type and coordinate count of the two-bit texture type of TEX, TLD4 and TMML.
int slot_type(uint32_t type, bool array) {
    // Plain types 0..3 keep their value, while arrays map to 6, 4, 2 and 5, so a 3D array stays
    // type 2. For example, type 1 with the array bit gives 4.
    static const int kPlain[4] = {0, 1, 2, 3}, kArray[4] = {6, 4, 2, 5};
    return array ? kArray[type] : kPlain[type];
}

// The sampling expression of one lookup (mode 0 implicit level, 1 explicit
// level, 2 bias).
void tex_sample(TranslatorState* s, char* out, int slot, const char* const* coord, const char* layer, const char* ref,
                int mode, const char* level, const char* offset) {
    // The placeholder leaves out holding usable text when translation has already failed or a
    // check below refuses the lookup.
    snprintf(out, kExpr, "vec4(0.0f)");
    if (s->failed) return;
    const TextureSlot& ts = s->result->textures[slot];
    int type = ts.type;
    bool depth = ts.depth_compare;
    // The coordinate count comes from the slot type: types 0 and 6 have one, 1 and 4 have two, and
    // 2, 3 and 5 have three.
    int dims = type == 0 || type == 6 ? 1 : type == 1 || type == 4 ? 2 : 3;
    if (s->stage != kShaderStageFragment) {  // no derivatives
        // An implicit level becomes explicit level 0, and a bias becomes an explicit level equal
        // to the bias value.
        if (mode == 0) level = "0.0f";
        mode = 1;
    }
    if (type == 2 && depth) {
        translator_error(s, "3d shadow texture");
        return;
    }
    // A layer is only accepted for slot types 4, 5 and 6.
    if (layer && type != 4 && type != 5 && type != 6) {
        translator_error(s, "array lookup on a 3d texture");
        return;
    }
    char lvl[400], c[900], full[1400], extra[400] = "";
    // lvl only feeds the size used to scale offsets; it is 0 unless the level is explicit.
    if (mode == 1) snprintf(lvl, sizeof lvl, "int(%s)", level);
    else snprintf(lvl, sizeof lvl, "0");
    bool cube = type == 3 || type == 5;
    if (dims == 1) {
        // The texel offset is added in normalized units by dividing by the size at that level: an
        // offset of 1 on a 256-wide level adds 1/256.
        if (offset) snprintf(c, sizeof c, "(%s + float((%s).x) / float(tsize%d(%s).x))", coord[0], offset, slot, lvl);
        else snprintf(c, sizeof c, "%s", coord[0]);
    } else if (dims == 2) {
        if (offset) snprintf(c, sizeof c, "(vec2(%s, %s) + vec2(%s) / vec2(tsize%d(%s).xy))", coord[0], coord[1], offset, slot, lvl);
        else snprintf(c, sizeof c, "vec2(%s, %s)", coord[0], coord[1]);
    } else if (cube || !offset) {
        snprintf(c, sizeof c, "vec3(%s, %s, %s)", coord[0], coord[1], coord[2]);
    } else {
        snprintf(c, sizeof c, "vec3(vec2(%s, %s) + vec2(%s) / vec2(tsize%d(%s).xy), %s)", coord[0], coord[1], offset, slot,
                 lvl, coord[2]);
    }
    // With depth compare the reference becomes the last component of the coordinate. Type 5
    // already fills four components, so its reference goes as a separate argument through extra.
    // Type 0 is padded with a zero: vec3(c, 0.0f, ref).
    if (!depth) {
        if (layer) snprintf(full, sizeof full, "vec%d(%s, float(%s))", dims + 1, c, layer);
        else snprintf(full, sizeof full, "%s", c);
    } else if (type == 5) {
        snprintf(full, sizeof full, "vec4(%s, float(%s))", c, layer ? layer : "0u");
        snprintf(extra, sizeof extra, ", %s", ref);
    } else if (type == 0) {
        snprintf(full, sizeof full, "vec3(%s, 0.0f, %s)", c, ref);
    } else if (layer) {
        snprintf(full, sizeof full, "vec%d(%s, float(%s), %s)", dims + 2, c, layer, ref);
    } else {
        snprintf(full, sizeof full, "vec%d(%s, %s)", dims + 1, c, ref);
    }
    // GLSL 460 has no bias and no explicit level for the 2D-array and
    // cube-array shadow samplers, and no explicit level for the cube shadow
    // sampler (the shadow-lod extension that adds them is not available to
    // the compiler): each such lookup has an equivalent or is refused.
    char call[kExpr - 8];
    if (depth && type == 5 && mode == 2) {
        translator_error(s, "cube array shadow lookup with bias");
        return;
    } else if (depth && type == 5 && mode == 1 && (s->stage == kShaderStageFragment || strcmp(level, "0.0f") != 0)) {
        // Outside the fragment stage the implicit level is the base level,
        // so only level 0 there has an equivalent.
        translator_error(s, "cube array shadow lookup with explicit level");
        return;
    } else if (mode == 0 || (depth && type == 5)) {
        snprintf(call, sizeof call, "texture(t%d, %s%s)", slot, full, extra);
    } else if (mode == 2 && depth && type == 4) {
        // The coordinate's derivatives scaled by 2^bias select the biased level.
        snprintf(call, sizeof call, "textureGrad(t%d, %s, dFdx(%s) * exp2(%s), dFdy(%s) * exp2(%s))", slot, full, c,
                 level, c, level);
    } else if (mode == 2) {
        // The bias goes as the third argument of texture().
        snprintf(call, sizeof call, "texture(t%d, %s%s, %s)", slot, full, extra, level);
    } else if (depth && (type == 3 || type == 4)) {
        // Zero gradients give the base level.
        const char* zero = type == 3 ? "vec3(0.0f)" : "vec2(0.0f)";
        snprintf(call, sizeof call, "textureGrad(t%d, %s, %s, %s)", slot, full, zero, zero);
    } else {
        snprintf(call, sizeof call, "textureLod(t%d, %s%s, %s)", slot, full, extra, level);
    }
    // A shadow lookup returns one float, which is widened to vec4 so that tex_result can index
    // four components.
    if (depth) snprintf(out, kExpr, "vec4(%s)", call);
    else snprintf(out, kExpr, "%s", call);
}

// Writes the selected components of the expression to the result registers.
void tex_result(TranslatorState* s, const char* expr, uint32_t mask, uint32_t rd, uint32_t rd2, bool two_reg,
                bool half) {
    // The expression is evaluated once into t, and the registers then take its raw bits.
    text_append(&s->body, "    { float4 t = %s;\n", expr);
    char r[8];
    if (!half) {
        uint32_t dest[4];
        for (uint32_t k = 0; k < 4; k++) {
            // With two_reg, slots 0 and 1 go to rd and rd+1, and slots 2 and 3 to rd2 and rd2+1;
            // otherwise slot k goes to rd+k. A base of 255 sends its slots to 255.
            uint32_t base = two_reg && k >= 2 ? rd2 : rd;
            uint32_t d = base == kRZ ? kRZ : base + (two_reg ? k % 2 : k);
            dest[k] = d;
        }
        // k counts only the selected components, so they fill consecutive destinations: mask
        // 0b0101 with rd 8 writes t[0] to r8 and t[2] to r9.
        uint32_t k = 0;
        for (uint32_t c = 0; c < 4; c++) {
            if (!((mask >> c) & 1)) continue;
            // Registers past 254 do not exist: those components are dropped.
            if (dest[k] < kRZ) text_append(&s->body, "      %s = as_type<uint>(t[%u]);\n", shader_reg(s, dest[k], r), c);
            k++;
        }
    } else {
        char comp[4][8];
        uint32_t k = 0;
        // Selected components are packed in order, two per register, and missing ones are filled
        // with zero: mask 0b0110 puts t[1] and t[2] into rd and two zeros into rd2.
        for (uint32_t c = 0; c < 4; c++)
            if ((mask >> c) & 1) snprintf(comp[k++], 8, "t[%u]", c);
        for (; k < 4; k++) snprintf(comp[k], 8, "0.0f");
        if (rd != kRZ)
            text_append(&s->body, "      %s = packHalf2x16(vec2(%s, %s));\n", shader_reg(s, rd, r), comp[0], comp[1]);
        if (rd2 != kRZ)
            text_append(&s->body, "      %s = packHalf2x16(vec2(%s, %s));\n", shader_reg(s, rd2, r), comp[2], comp[3]);
    }
    text_append(&s->body, "    }\n");
}

// Integer texel coordinates, scaled outside vertex programs by the slot's
// render scale.
const char* rscale_coord(TranslatorState* s, int slot, char* out, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// out must hold 1024 bytes, and the formatted text is cut at 699 characters. The render scale
// entry is slot+1, the same indexing the size query uses.
const char* rscale_coord(TranslatorState* s, int slot, char* out, const char* fmt, ...) {
    char text[700];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (s->stage == kShaderStageVertex) {
        snprintf(out, 1024, "%s", text);
    } else {
        s->uses_render_scale = 1;
        snprintf(out, 1024, "rsc(%s, rscale[%d])", text, slot + 1);
    }
    return out;
}

// The texts of a register and of its successor ("0u" past the registers).
void pair(TranslatorState* s, uint32_t r, char* first, char* second) {
    char b[8];
    snprintf(first, 8, "%s", shader_reg(s, r, b));
    // The successor of 254 would be 255, so it is given as "0u". Both outputs hold 8 bytes.
    snprintf(second, 8, "%s", r >= 254 ? "0u" : shader_reg(s, r + 1, b));
}

bool texs_fetch(TranslatorState* s, uint64_t w, bool tlds, int* slot_out, char* out, const char* a, const char* a1,
                const char* b, const char* b1) {
    // Bits 53..56 choose the operand layout, and bits 36..48 give the texture handle.
    uint32_t info = shader_bits(w, 53, 4), handle = shader_bits(w, 36, 13);
    char fa[64], fa1[64], fb[64], fb1[64], layer[200];
    asf_text(a, fa);
    asf_text(a1, fa1);
    asf_text(b, fb);
    asf_text(b1, fb1);
    if (tlds) {
        // Maps the TLDS info value to a slot type; entries of -1 and values past 12 are refused.
        // Info 8 is the only array form.
        static const int kType[13] = {0, 0, 1, -1, 1, 1, -1, 2, 4, -1, -1, -1, 1};
        if (info > 12 || kType[info] < 0) {
            translator_error(s, "tlds info %d", (int)info);
            return false;
        }
        int slot = shader_texture_slot(s, handle, kType[info], false, info == 8);
        *slot_out = slot;
        char c[1024];
        switch (info) {
        case 0: snprintf(out, kExpr, "texelFetch(t%d, int(%s), 0)", slot, a); break;
        case 1: snprintf(out, kExpr, "texelFetch(t%d, int(%s), int(%s))", slot, a, b); break;
        case 2:
            rscale_coord(s, slot, c, "uint2(%s, %s)", a, b);
            snprintf(out, kExpr, "texelFetch(t%d, ivec2(%s), 0)", slot, c);
            break;
        case 4:
            // The offsets are sign-extended from b: int(b << 28) >> 28 takes bits 0..3 and int(b
            // << 24) >> 28 takes bits 4..7, so b = 0xf1 gives offsets (1, -1).
            rscale_coord(s, slot, c, "uint2(int2(%s, %s) + int2(int(%s << 28) >> 28, int(%s << 24) >> 28))", a, a1, b, b);
            snprintf(out, kExpr, "texelFetch(t%d, ivec2(%s), 0)", slot, c);
            break;
        case 5:
            rscale_coord(s, slot, c, "uint2(%s, %s)", a, a1);
            snprintf(out, kExpr, "texelFetch(t%d, ivec2(%s), int(%s))", slot, c, b);
            break;
        case 7: snprintf(out, kExpr, "texelFetch(t%d, ivec3(%s, %s, %s), 0)", slot, a, a1, b); break;
        case 8:
            rscale_coord(s, slot, c, "uint2(%s, %s)", a1, b);
            snprintf(out, kExpr, "texelFetch(t%d, ivec3(ivec2(%s), int(%s)), 0)", slot, c, a);
            break;
        // Only 12 reaches this branch, since the other accepted values have their own cases.
        default:  // 12
            rscale_coord(s, slot, c, "uint2(int2(%s, %s) + int2(int(%s << 28) >> 28, int(%s << 24) >> 28))", a, a1, b1, b1);
            snprintf(out, kExpr, "texelFetch(t%d, ivec2(%s), int(%s))", slot, c, b);
            break;
        }
        return true;
    }
    struct Row {
        int type;
        bool compare;
    };
    // Each row gives the slot type and depth compare for one TEXS info value; values 7..9 are
    // array forms.
    static const Row kRows[14] = {{0, false}, {1, false}, {1, false}, {1, false}, {1, true}, {1, true}, {1, true},
                                  {4, false}, {4, false}, {4, true},  {2, false}, {2, false}, {3, false}, {3, false}};
    if (info > 13) {
        translator_error(s, "texs info %d", (int)info);
        return false;
    }
    int slot = shader_texture_slot(s, handle, kRows[info].type, kRows[info].compare, info >= 7 && info <= 9);
    *slot_out = slot;
    // The coordinates default to a, a1 and b; the cases below swap in b as the second coordinate
    // and take the level or reference from b or b1.
    const char* coord[3] = {fa, fa1, fb};
    const char* layer_text = nullptr;
    const char* ref = nullptr;
    const char* level = nullptr;
    int mode = 0;
    switch (info) {
    case 0: break;
    case 1: coord[1] = fb; break;
    case 2: coord[1] = fb; mode = 1; level = "0.0f"; break;
    case 3: mode = 1; level = fb; break;
    case 4: ref = fb; break;
    case 5: mode = 1; level = fb; ref = fb1; break;
    case 6: mode = 1; level = "0.0f"; ref = fb; break;
    case 7: case 8: case 9:
        coord[0] = fa1;
        coord[1] = fb;
        if (info == 9) {
            layer_text = a;
            mode = 1;
            level = "0.0f";
            ref = fb1;
        } else {
            // The layer is clamped to one below the level-0 z size: with a z size of 6, an a of 9
            // gives 5.
            snprintf(layer, sizeof layer, "min(%s, uint(tsize%d(0).z) - 1u)", a, slot);
            layer_text = layer;
            if (info == 8) mode = 1, level = "0.0f";
        }
        break;
    case 10: break;
    case 11: mode = 1; level = "0.0f"; break;
    case 12: break;
    default: mode = 1; level = fb1; break;  // 13
    }
    // No TEXS form carries an offset.
    tex_sample(s, out, slot, coord, layer_text, ref, mode, level, nullptr);
    return true;
}
}  // namespace

// Handles at or past 8192 get slot 0 without being recorded. The map stores slot+1, so zero means
// the handle has not been seen.
int shader_texture_slot(TranslatorState* s, uint32_t handle, int type, bool depth_compare, bool array) {
    if (handle >= 8192) return 0;
    ShaderTranslation* t = s->result;
    uint16_t mapped = s->texture_slot_of_handle[handle];
    if (mapped) {
        int slot = mapped - 1;
        // A query (type < 0) takes an existing slot as it stands.
        if (type < 0) return slot;
        TextureSlot& ts = t->textures[slot];
        // A slot whose type is still open gets its type from the first typed use. After that, each
        // use must agree in type and depth compare; the array flag is not compared.
        if (s->texture_type_open[slot]) {
            ts.type = (uint8_t)type;
            ts.depth_compare = depth_compare;
            ts.is_array = array;
            s->texture_type_open[slot] = 0;
        } else if (ts.type != type || ts.depth_compare != depth_compare) {
            translator_error(s, "texture %u used as two types", handle);
        }
        return slot;
    }
    // The count is raised before the limit check.
    int n = t->texture_count++;
    if (n >= kMaxSlots) {
        translator_error(s, "too many textures");
        return 0;
    }
    s->texture_slot_of_handle[handle] = (uint16_t)(n + 1);
    TextureSlot& ts = t->textures[n];
    // handle_offset is the handle times 4.
    ts.handle_offset = handle * 4;
    // A slot opened by a query starts as type 1 until a typed use sets it.
    ts.type = type < 0 ? 1 : (uint8_t)type;
    s->texture_type_open[n] = type < 0;
    ts.depth_compare = depth_compare;
    ts.is_array = array;
    return n;
}

void shader_emit_tex(TranslatorState* s, uint64_t w, bool bindless) {
    if (bindless) {
        translator_error(s, "bindless tex");
        return;
    }
    // Bit 28 is the array flag, bit 50 is depth compare, and bits 29..30 give the two-bit type.
    bool array = shader_bits(w, 28, 1), depth = shader_bits(w, 50, 1);
    uint32_t type = shader_bits(w, 29, 2);
    static const int kCoords[4] = {1, 2, 3, 3};
    int slot = shader_texture_slot(s, shader_bits(w, 36, 13), slot_type(type, array), depth, array);
    uint32_t ra = shader_bits(w, 8, 8), rb = shader_bits(w, 20, 8);
    char layer[200], coord_text[3][64], level[64], offset[200], ref[64], b[8];
    const char* layer_text = nullptr;
    // For arrays the first register holds the layer, clamped to the last one, and the coordinates
    // start at the next register.
    if (array) {
        snprintf(layer, sizeof layer, "min(uint(%s), uint(tsize%d(0).z) - 1u)", shader_reg(s, ra, b), slot);
        layer_text = layer;
        ra++;
    }
    const char* coord[3] = {coord_text[0], coord_text[1], coord_text[2]};
    for (int k = 0; k < kCoords[type]; k++) asf_reg(s, ra + k, coord_text[k]);
    int mode = 0;
    const char* level_text = nullptr;
    // Operands are taken from rb in order: the level or bias, then the packed offset, then the
    // depth reference, and each one used advances rb. With bit 56 set, bits 55..56 equal to 2
    // select a bias and other values an explicit level. Without bit 56, bits 55..57 equal to 1
    // select level 0.
    if (shader_bits(w, 56, 1)) {
        mode = shader_bits(w, 55, 2) == 2 ? 2 : 1;
        level_text = asf_reg(s, rb++, level);
    } else if (shader_bits(w, 55, 3) == 1) {
        mode = 1;
        level_text = "0.0f";
    }
    const char* offset_text = nullptr;
    if (shader_bits(w, 54, 1)) {
        const char* r = shader_reg(s, rb++, b);
        // Packed offsets as in TLDS: bits 0..3 and 4..7, each sign-extended.
        snprintf(offset, sizeof offset, "int2(int(%s << 28) >> 28, int(%s << 24) >> 28)", r, r);
        offset_text = offset;
    }
    const char* ref_text = depth ? asf_reg(s, rb, ref) : nullptr;
    char expr[kExpr];
    tex_sample(s, expr, slot, coord, layer_text, ref_text, mode, level_text, offset_text);
    // Single-register result, with no second destination.
    tex_result(s, expr, shader_bits(w, 31, 4), shader_bits(w, 0, 8), kRZ, false, false);
}

void shader_emit_texs(TranslatorState* s, uint64_t w, bool tlds) {
    // sel (bits 50..52) indexes kOne when rd2 is 255 and kTwo otherwise: sel 4 with rd2 of 255
    // gives mask 3 (x and y), and sel 0 with a real rd2 gives 7.
    static const uint32_t kOne[8] = {1, 2, 4, 8, 3, 9, 0xa, 0xc}, kTwo[8] = {7, 0xb, 0xd, 0xe, 0xf, 0xf, 0xf, 0xf};
    uint32_t rd = shader_bits(w, 0, 8), rd2 = shader_bits(w, 28, 8), sel = shader_bits(w, 50, 3);
    uint32_t mask = rd2 == kRZ ? kOne[sel] : kTwo[sel];
    char a[8], a1[8], b[8], b1[8], expr[kExpr];
    pair(s, shader_bits(w, 8, 8), a, a1);
    pair(s, shader_bits(w, 20, 8), b, b1);
    int slot = 0;
    // A refused info value writes nothing. Results are packed as halves when bit 59 is clear.
    if (!texs_fetch(s, w, tlds, &slot, expr, a, a1, b, b1)) return;
    tex_result(s, expr, mask, rd, rd2, true, !shader_bits(w, 59, 1));
}

void shader_emit_tld4(TranslatorState* s, uint64_t w) {
    uint32_t rd = shader_bits(w, 0, 8);
    // With destination 255 no code is written at all.
    if (rd == kRZ) return;
    uint32_t type = shader_bits(w, 29, 2), offset_mode = shader_bits(w, 54, 2);
    if (type == 0 || type == 2) {
        translator_error(s, "tld4 on a 1d / 3d texture");
        return;
    }
    if (offset_mode == 2) {
        translator_error(s, "tld4 ptp offsets");
        return;
    }
    bool array = shader_bits(w, 28, 1), depth = shader_bits(w, 50, 1), cube = type == 3;
    int slot = shader_texture_slot(s, shader_bits(w, 36, 13), slot_type(type, array), depth, array);
    uint32_t ra = shader_bits(w, 8, 8), rb = shader_bits(w, 20, 8);
    char layer[240], b[8], c[3][64], coords[900], full[1200];
    bool has_layer = array;
    if (array) {
        snprintf(layer, sizeof layer, "float(min(%s, uint(tsize%d(0).z) - 1u))", shader_reg(s, ra, b), slot);
        ra++;
    }
    int n = cube ? 3 : 2;
    for (int k = 0; k < n; k++) asf_reg(s, ra + k, c[k]);
    // The offsets are 6-bit signed fields from bits 0..5 and 8..13 of the register: 0x3f01 gives
    // (1, -1).
    if (offset_mode == 1) {
        if (cube) {
            translator_error(s, "tld4 offset on a cube");
            return;
        }
        const char* r = shader_reg(s, rb++, b);
        snprintf(coords, sizeof coords, "(vec2(%s, %s) + vec2(ivec2(int(%s << 26) >> 26, int(%s << 18) >> 26)) / vec2(tsize%d(0).xy))",
                 c[0], c[1], r, r, slot);
    } else if (cube) {
        snprintf(coords, sizeof coords, "vec3(%s, %s, %s)", c[0], c[1], c[2]);
    } else {
        snprintf(coords, sizeof coords, "vec2(%s, %s)", c[0], c[1]);
    }
    if (has_layer) snprintf(full, sizeof full, "vec%d(%s, %s)", n + 1, coords, layer);
    else snprintf(full, sizeof full, "%s", coords);
    char expr[kExpr];
    // Depth gathers compare against register rb; otherwise bits 56..57 pick the gathered
    // component.
    if (depth) {
        char ref[64];
        snprintf(expr, sizeof expr, "textureGather(t%d, %s, %s)", slot, full, asf_reg(s, rb, ref));
    } else {
        snprintf(expr, sizeof expr, "textureGather(t%d, %s, %u)", slot, full, shader_bits(w, 56, 2));
    }
    tex_result(s, expr, shader_bits(w, 31, 4), rd, kRZ, false, false);
}

void shader_emit_tmml(TranslatorState* s, uint64_t w) {
    uint32_t rd = shader_bits(w, 0, 8);
    if (rd == kRZ) return;
    uint32_t type = shader_bits(w, 29, 2);
    bool array = shader_bits(w, 28, 1);
    if (type == 2 && array) {
        translator_error(s, "tmml on a 3d array");
        return;
    }
    // The array form skips the layer register.
    uint32_t ra = shader_bits(w, 8, 8) + (array ? 1 : 0);
    int n = type == 0 ? 1 : type == 1 ? 2 : 3;
    static const char* const kVec[4] = {"", "float", "float2", "float3"};
    char coords[300] = "", c[64];
    for (int k = 0; k < n; k++) {
        if (k) strcat(coords, ", ");
        strcat(coords, asf_reg(s, ra + k, c));
    }
    int slot = -1;
    // The level query is only made in the fragment stage for non-1D types; otherwise every
    // selected register gets zero.
    if (s->stage == kShaderStageFragment && type != 0)
        slot = shader_texture_slot(s, shader_bits(w, 36, 13), slot_type(type, array), false, array);
    uint32_t mask = shader_bits(w, 31, 4), k = 0;
    char r[8];
    for (uint32_t bit = 0; bit < 4; bit++) {
        if (!((mask >> bit) & 1)) continue;
        // k advances for each selected component, as in tex_result, so destinations stay
        // consecutive.
        uint32_t d = rd + k++;
        if (d >= kRZ) continue;
        // Components 0 and 1 take y and x of textureQueryLod times 256, which keeps 8 fractional
        // bits: 1.5 becomes 384. Components 2 and 3 get zero.
        if (bit < 2 && slot >= 0)
            text_append(&s->body, "    %s = uint(int(textureQueryLod(t%d, %s(%s)).%s * 256.0f));\n", shader_reg(s, d, r), slot,
                        kVec[n], coords, bit == 0 ? "y" : "x");
        else
            text_append(&s->body, "    %s = 0u;\n", shader_reg(s, d, r));
    }
}
