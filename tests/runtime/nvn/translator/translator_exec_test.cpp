// Translated programs run on lavapipe and are compared with a small CPU model
// of the instructions they use: control flow, guards, constant-buffer reads and
// attribute interpolation. Fragment programs write their r0-r3 into an
// integer render target; a pass-through vertex program feeds them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "glsl_gate.h"
#include "shader_asm.h"
#include "vk_runner.h"

namespace {
constexpr uint32_t kRZ = 255;

// pc + 8 + the signed 24-bit offset; a target on a scheduling word moves on.
int64_t shader_target(uint64_t w, uint32_t pc) {
    int64_t t = (int64_t)pc + 8 + ((int32_t)((w >> 20) & 0xffffff) << 8 >> 8);
    return t >= 0 && (t / 8) % 4 == 0 ? t + 8 : t;
}

// The CPU model: runs the words from pc 8 as the switch frame would, with the
// predicates all false (nothing here writes them). Returns r0-r3, or nothing
// when the program discards.
struct ModelInput {
    const std::vector<uint32_t>* cb0;
    uint32_t v0[4];  // the flat interpolated input 0
};
std::optional<std::array<uint32_t, 4>> model_run(const std::vector<uint64_t>& words, const ModelInput& in) {
    uint32_t r[256] = {};
    // The code ends before the self-branch that closes the program.
    size_t length = 0;
    for (size_t i = 1; i < words.size(); i++) {
        if (i % 4 == 0) continue;
        if ((words[i] >> 52) == 0xe24 && ((words[i] >> 20) & 0xffffff) == 0xfffff8 && length) break;
        length = i + 1;
    }
    bool any_brx = false;
    std::vector<bool> is_case(length + 1, false);
    is_case[1] = true;
    for (size_t i = 1; i < length; i++) {
        if (i % 4 == 0) continue;
        uint32_t top = (uint32_t)(words[i] >> 52);
        if (top == 0xe25) any_brx = true;
        if (top == 0xe24 || top == 0xe29 || top == 0xe2a || top == 0xe2b) {
            int64_t t = shader_target(words[i], (uint32_t)(8 * i));
            if (t >= 0 && (size_t)t / 8 < length) is_case[t / 8] = true;
        }
    }
    std::vector<uint32_t> ssy, pbk, pcnt;
    auto push = [](std::vector<uint32_t>& s, uint32_t v) { if (s.size() < 16) s.push_back(v); };
    auto reg = [&](uint32_t n) { return n == kRZ ? 0u : r[n]; };
    auto cb = [&](uint32_t off) { // cbr(): the row clamped to the 4096 declared
        uint32_t row = std::min(off >> 4, 4095u);
        size_t word = row * 4 + ((off >> 2) & 3);
        return word < in.cb0->size() ? (*in.cb0)[word] : 0u;
    };
    size_t i = 1;
    uint32_t passes = 1;
    auto jump = [&](uint32_t pc) -> bool {  // false: the frame ends
        if (passes == 100000) return false;
        passes++;
        size_t k = pc / 8;
        if (pc % 8 || k >= length || k % 4 == 0 || !(any_brx || is_case[k])) return false;
        i = k;
        return true;
    };
    while (i < length) {
        if (i % 4 == 0) { i++; continue; }
        uint64_t w = words[i];
        uint32_t pc = (uint32_t)(8 * i);
        uint32_t top = (uint32_t)(w >> 52), op = (uint32_t)(w >> 48);
        bool unguarded = top == 0xe29 || top == 0xe2a || top == 0xe2b;
        uint32_t p = (w >> 16) & 7;
        bool neg = (w >> 19) & 1;
        bool run = unguarded || (p == 7 ? !neg : neg);  // p0-p6 are false
        i++;
        if (!run) continue;
        uint32_t rd = w & 0xff, ra = (w >> 8) & 0xff;
        int64_t target = shader_target(w, pc);
        if (top == 0xe33) return std::nullopt;              // KIL
        if (top == 0xe30) break;                            // EXIT
        if (top == 0xe24) { if (!jump((uint32_t)target)) break; continue; }
        if (top == 0xe29) { push(ssy, (uint32_t)target); continue; }
        if (top == 0xe2a) { push(pbk, (uint32_t)target); continue; }
        if (top == 0xe2b) { push(pcnt, (uint32_t)target); continue; }
        if ((op & 0xfff8) == 0xf0f8 || top == 0xe34) {      // SYNC, BRK
            std::vector<uint32_t>& s = top == 0xe34 ? pbk : ssy;
            if (s.empty()) break;
            uint32_t to = s.back();
            s.pop_back();
            if (!jump(to)) break;
            continue;
        }
        if (top == 0xe35) { if (pcnt.empty() || !jump(pcnt.back())) break; continue; }
        if (top == 0xe25) {
            int32_t off = (int32_t)((w >> 20) & 0xffffff) << 8 >> 8;
            uint32_t t = pc + 8 + reg(ra) + (uint32_t)off;
            if (((t >> 3) & 3) == 0) t += 8;
            if (!jump(t)) break;
            continue;
        }
        if ((op & 0xfff8) == 0xef90) {                      // LDC, 32-bit
            uint32_t off = (w >> 20) & 0xffff;
            if (ra != kRZ && off >= 0x8000) off -= 0x10000;
            uint32_t v = ra != kRZ ? cb(reg(ra) + off) : (*in.cb0)[off / 4];
            if (rd != kRZ) r[rd] = v;
            continue;
        }
        if ((w >> 56) == 0xe0) {                            // IPA of input 0, flat
            uint32_t addr = (w >> 28) & 0x3ff;
            if (rd != kRZ) r[rd] = in.v0[(addr >> 2) & 3];
            continue;
        }
        if ((op & 0xfff8) == 0x50b0) continue;              // NOP
        if ((op & 0xfff8) == 0xefd8 || (op & 0xfff8) == 0xeff0) continue;  // ALD, AST: the position
        ADD_FAILURE() << "the model does not know " << std::hex << w;
        break;
    }
    return std::array<uint32_t, 4>{r[0], r[1], r[2], r[3]};
}

// The vertex program that feeds every fragment test: position from
// attribute 0, output 0 from attribute 1.
const Translated& pass_through() {
    static Translated vs(asm_program(kShaderStageVertex, {asm_ald(0, 0x80, 4), asm_ast(0, 0x70, 4),
                                                          asm_ald(4, 0x90, 4), asm_ast(4, 0x80, 4)}),
                         kShaderStageVertex);
    return vs;
}

std::vector<uint32_t> bank0() {
    std::vector<uint32_t> words(16384);
    for (uint32_t i = 0; i < words.size(); i++) words[i] = 100 + i;
    return words;
}

struct Drawn {
    std::vector<uint32_t> pixels;  // four words per pixel
    bool ok = false;
};

// Draws the fragment program (r0-r3 to an unsigned target) over a 4x4 target,
// behind the pass-through vertex program or the one given (with cb0 as its
// bank 0 too).
Drawn draw(const std::vector<AsmIns>& code, const std::vector<uint32_t>& cb0, const uint32_t v0[4],
           const Translated* vertex = nullptr) {
    ShaderTranslateOptions o = default_options();
    o.previous_stage_outputs = 1;
    o.colour_output_kind[0] = 2;
    AsmHeader h;
    h.colour_mask = 0xf;
    Translated fs(asm_program(kShaderStageFragment, code, h), kShaderStageFragment, &o);
    Drawn out;
    const Translated& vs = vertex ? *vertex : pass_through();
    if (!fs.ok() || fs.spirv.empty() || vs.spirv.empty()) {
        ADD_FAILURE() << "translation: " << fs->error << " " << vs->error;
        return out;
    }
    GpuDraw d;
    d.vertex = &vs.spirv;
    d.fragment = &fs.spirv;
    d.vertex_inputs = 0x3;
    d.attributes_per_vertex = 2;
    const float xy[3][2] = {{-1, -1}, {3, -1}, {-1, 3}};
    for (auto& p : xy) {
        float v[8] = {p[0], p[1], 0.0f, 1.0f};
        memcpy(&v[4], v0, 16);
        d.vertices.insert(d.vertices.end(), v, v + 8);
    }
    if (fs->cbuf_mask & 1) d.fragment_banks.push_back({0, cb0});
    if (vs->cbuf_mask & 1) d.vertex_banks.push_back({0, cb0});
    d.fragment_render_scale = fs->uses_render_scale;
    std::string err;
    out.ok = gpu_draw(&d, &err);
    EXPECT_TRUE(out.ok) << err << "\n" << fs.text();
    out.pixels = d.pixels;
    return out;
}

// Runs the program on the GPU and in the model and compares every pixel.
void expect_like_model(const char* what, const std::vector<AsmIns>& code, const std::vector<uint32_t>& cb0) {
    const uint32_t v0[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    std::optional<std::array<uint32_t, 4>> want = model_run(asm_words(code), {&cb0, {v0[0], v0[1], v0[2], v0[3]}});
    Drawn got = draw(code, cb0, v0);
    if (!got.ok) return;
    ASSERT_EQ(got.pixels.size(), 64u) << what;
    for (size_t px = 0; px < 16; px++) {
        for (int c = 0; c < 4; c++) {
            uint32_t expect = want ? (*want)[c] : 0xdeadbeef;
            EXPECT_EQ(got.pixels[px * 4 + c], expect) << what << ": pixel " << px << " channel " << c;
        }
    }
}
}  // namespace

TEST(TranslatorExec, ControlFlowMatchesTheModel) {
    std::vector<uint32_t> cb = bank0();
    // Word 9 holds a BRX offset (see the BRX case).
    cb[9] = 24;
    struct Case {
        const char* what;
        std::vector<AsmIns> code;
    } cases[] = {
        {"straight", {asm_ldc(0, 0, 0), asm_ldc(1, 0, 4), asm_ldc(2, 0, 8), asm_ldc(3, 0, 12)}},
        {"branch over", {asm_ldc(0, 0, 0), asm_op("BRA").to(3), asm_ldc(0, 0, 4), asm_ldc(1, 0, 8)}},
        {"exit early", {asm_ldc(0, 0, 0), asm_op("EXIT"), asm_ldc(0, 0, 4)}},
        {"guards", {asm_ldc(0, 0, 0).guard(7, true), asm_ldc(1, 0, 4).guard(0), asm_ldc(2, 0, 8).guard(0, true),
                    asm_ldc(3, 0, 12).guard(7)}},
        {"if blocks", {asm_op("PBK").to(7), asm_op("BRA").to(4).guard(0), asm_ldc(0, 0, 4), asm_ldc(1, 0, 8),
                       asm_op("BRA").to(6).guard(0, true), asm_ldc(2, 0, 12), asm_ldc(3, 0, 16), asm_op("BRK")}},
        {"ssy and sync", {asm_op("SSY").to(6), asm_op("BRA").to(4).guard(1, true), asm_ldc(0, 0, 4), asm_op("SYNC"),
                          asm_ldc(0, 0, 20), asm_op("SYNC"), asm_ldc(1, 0, 24)}},
        {"break out of a loop", {asm_op("PBK").to(5), asm_op("PCNT").to(2), asm_ldc(0, 0, 28), asm_op("BRK"),
                                 asm_op("CONT"), asm_ldc(1, 0, 32)}},
        // CONT does not pop: the loop goes round until the frame's pass limit.
        {"loop bounded by the frame", {asm_op("PCNT").to(1), asm_ldc(0, 0, 36), asm_op("CONT"), asm_ldc(1, 0, 40)}},
        // pc 16 + 8 + 24 = 48: instruction 4 (pc 48).
        {"indirect branch", {asm_ldc(2, 0, 36), asm_op("BRX").ra(2), asm_ldc(0, 0, 4), asm_ldc(1, 0, 8),
                             asm_ldc(3, 0, 12)}},
        // Popping an empty stack ends the program; a seventeenth push is dropped.
        {"empty stack", {asm_ldc(0, 0, 0), asm_op("SYNC"), asm_ldc(0, 0, 4)}},
        {"full stack", {asm_op("SSY").to(18), asm_op("SSY").to(18), asm_op("SSY").to(18), asm_op("SSY").to(18),
                        asm_op("SSY").to(18), asm_op("SSY").to(18), asm_op("SSY").to(18), asm_op("SSY").to(18),
                        asm_op("SSY").to(18), asm_op("SSY").to(18), asm_op("SSY").to(18), asm_op("SSY").to(18),
                        asm_op("SSY").to(18), asm_op("SSY").to(18), asm_op("SSY").to(18), asm_op("SSY").to(18),
                        asm_op("SSY").to(19), asm_op("BRA").to(18), asm_ldc(0, 0, 44), asm_op("SYNC")}},
        {"kill", {asm_ldc(0, 0, 0), asm_op("KIL").guard(0, true), asm_ldc(1, 0, 4)}},
        {"kill not taken", {asm_ldc(0, 0, 0), asm_op("KIL").guard(0), asm_ldc(1, 0, 4)}},
    };
    for (const Case& c : cases) expect_like_model(c.what, c.code, cb);
}

TEST(TranslatorExec, ConstantBufferReadsAndInputs) {
    std::vector<uint32_t> cb = bank0();
    cb[0] = 8;          // index: word 3 after +4
    cb[1] = 0x20;       // index with a negative offset
    cb[2] = 0x100000;   // index past the bank: the row is clamped
    std::vector<AsmIns> code = {asm_ldc(5, 0, 0), asm_ldc(0, 0, 4, 5), asm_ldc(6, 0, 4), asm_ldc(1, 0, 0xfff0, 6),
                                asm_ldc(7, 0, 8), asm_ldc(2, 0, 4, 7), asm_ipa(3, 0x88, 2)};
    expect_like_model("indexed reads", code, cb);
    // Direct reads far into the bank, and an interpolated input.
    expect_like_model("direct reads", {asm_ldc(0, 0, 0xfffc), asm_ldc(1, 0, 0x1000), asm_ipa(2, 0x84, 2),
                                       asm_ipa(3, 0x8c, 0)}, cb);
}

TEST(TranslatorExec, VertexProgramControlFlow) {
    // The vertex program takes its position from attribute 0, runs control
    // flow over constant-buffer loads into r0-r3 and stores them to output 0;
    // the fragment program reads that output flat into r0-r3.
    std::vector<uint32_t> cb = bank0();
    cb[9] = 24;
    std::vector<AsmIns> body = {
        asm_ald(8, 0x80, 4), asm_ast(8, 0x70, 4), asm_op("SSY").to(8), asm_op("BRA").to(6).guard(3, true),
        asm_ldc(0, 0, 4), asm_op("SYNC"), asm_ldc(0, 0, 20), asm_op("SYNC"), asm_op("PBK").to(12),
        asm_op("PCNT").to(10), asm_ldc(1, 0, 28), asm_op("BRK"), asm_ldc(2, 0, 36, 255).guard(0),
        asm_ldc(3, 0, 12), asm_ast(0, 0x80, 4)};
    std::optional<std::array<uint32_t, 4>> want = model_run(asm_words(body), {&cb, {}});
    ASSERT_TRUE(want.has_value());
    Translated vs(asm_program(kShaderStageVertex, body), kShaderStageVertex);
    ASSERT_TRUE(vs.ok()) << vs->error;
    const uint32_t v0[4] = {};
    Drawn got = draw({asm_ipa(0, 0x80, 2), asm_ipa(1, 0x84, 2), asm_ipa(2, 0x88, 2), asm_ipa(3, 0x8c, 2)}, cb, v0, &vs);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ((*want)[0], 105u);  // the model took the branch, as the GPU must
    for (size_t px = 0; px < 16; px++)
        for (int c = 0; c < 4; c++) EXPECT_EQ(got.pixels[px * 4 + c], (*want)[c]) << "pixel " << px << " channel " << c;
}

TEST(TranslatorExec, FragmentPosition) {
    const uint32_t v0[4] = {};
    Drawn got = draw({asm_ipa(0, 0x70, 0), asm_ipa(1, 0x74, 0), asm_ipa(2, 0x78, 0), asm_ipa(3, 0x7c, 0)}, {}, v0);
    ASSERT_TRUE(got.ok);
    for (uint32_t y = 0; y < 4; y++) {
        for (uint32_t x = 0; x < 4; x++) {
            const uint32_t* p = &got.pixels[(y * 4 + x) * 4];
            float fx, fy, fz, fw;
            memcpy(&fx, &p[0], 4);
            memcpy(&fy, &p[1], 4);
            memcpy(&fz, &p[2], 4);
            memcpy(&fw, &p[3], 4);
            EXPECT_EQ(fx, x + 0.5f);
            EXPECT_EQ(fy, y + 0.5f);
            EXPECT_EQ(fz, 0.0f);
            EXPECT_EQ(fw, 1.0f);
        }
    }
}

TEST(TranslatorExec, ComputeDispatchHarness) {
    // The harness's compute path with the binding convention (bank 0 at
    // binding 0, global memory at 17, local size from specialisation).
    const char* glsl = "#version 460\nlayout(local_size_x_id = 0, local_size_y_id = 1, local_size_z_id = 2) in;\n"
                       "layout(std140, set = 0, binding = 0) uniform CB0 { uvec4 cb0[4]; };\n"
                       "layout(std430, set = 0, binding = 17) buffer GMem { uint w[]; } gmem_;\n"
                       "void main() { uint i = gl_GlobalInvocationID.x; gmem_.w[i] = cb0[i >> 2][i & 3u] * 2u + gmem_.w[i]; }\n";
    std::string err;
    std::vector<uint32_t> spirv = glsl_to_spirv(glsl, kShaderStageCompute, &err);
    ASSERT_FALSE(spirv.empty()) << err;
    GpuDispatch d;
    d.spirv = &spirv;
    d.banks.push_back({0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}});
    d.gmem.assign(16, 1000);
    d.local_size[0] = 4;
    d.groups[0] = 4;
    ASSERT_TRUE(gpu_dispatch(&d, &err)) << err;
    for (uint32_t i = 0; i < 16; i++) EXPECT_EQ(d.gmem[i], (i + 1) * 2 + 1000);

    // A translated compute program with control flow builds and runs clean.
    Translated cs(asm_program(kShaderStageCompute, {asm_op("SSY").to(3), asm_ldc(1, 0, 4), asm_op("SYNC"),
                                                    asm_ldc(2, 0, 8, 1)}),
                  kShaderStageCompute);
    ASSERT_TRUE(cs.ok()) << cs->error;
    GpuDispatch t;
    t.spirv = &cs.spirv;
    t.banks.push_back({0, {4, 8, 12}});
    EXPECT_TRUE(gpu_dispatch(&t, &err)) << err;
}
