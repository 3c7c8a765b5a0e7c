// Differential run: a compute program with predicated forward branches gives
// the same results with branches turned into if blocks (the default) and with
// that conversion switched off (QUINTREL_NO_BRA_IF, read once per process, so
// that run happens in a child process), and both agree with the model.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alu_harness.h"
#include "support/test_child.h"

namespace {
using U = uint32_t;

// The start of each program: r1 = the lane's word address, r2 = a, r3 = b.
std::vector<AsmIns> lane_operands() {
    return {asm_top(0xf0c8).rd(0).bits(20, 8, 0x21), asm_top(0x3848).rd(1).ra(0).imm20(2),
            asm_top(0x1c00).rd(1).ra(1).bits(20, 32, (U)kAluWindowBase), alu_ldg(2, 1, 0), alu_ldg(3, 1, 4 * kAluLanes)};
}

// Runs the program over 64 lanes (a, b from gmem) and answers what each lane
// stored at word 2 * 64 + lane; empty with the reason in err.
std::vector<uint32_t> run_lanes(const std::vector<AsmIns>& code, const std::vector<uint32_t>& a,
                                const std::vector<uint32_t>& b, std::string* err, std::string* text = nullptr) {
    std::vector<uint32_t> gmem(3 * kAluLanes);
    for (U l = 0; l < kAluLanes; l++) {
        gmem[l] = a[l];
        gmem[kAluLanes + l] = b[l];
    }
    std::string bytes = asm_program(kShaderStageCompute, code);
    ShaderTranslateOptions o = gmem_options(kAluWindowBase, gmem.size() * 4);
    ShaderTranslation* t = shader_translate(bytes.data(), bytes.size(), kShaderStageCompute, &o);
    std::vector<uint32_t> spirv;
    if (t->text && text) *text = t->text;
    if (t->text) spirv = glsl_to_spirv(t->text, kShaderStageCompute, err);
    else *err = t->error;
    shader_translation_free(t);
    if (spirv.empty()) return {};
    GpuDispatch d;
    d.spirv = &spirv;
    d.gmem = gmem;
    d.local_size[0] = kAluLanes;
    if (!gpu_dispatch(&d, err)) return {};
    return std::vector<uint32_t>(d.gmem.begin() + 2 * kAluLanes, d.gmem.end());
}

// r5 = a; unless a < b: r5 = (a + b) << 1; when a < b: r5 ^= b.
std::vector<uint32_t> run_branches(std::string* err) {
    std::vector<AsmIns> code = lane_operands();
    std::vector<AsmIns> rest = {
        asm_top(0x5b60).ra(2).rb(3).bits(49, 3, 1).bits(48, 1, 1).bits(3, 3, 0).bits(0, 3, 7).bits(39, 3, 7),
        asm_top(0x5c98).rd(5).rb(2),
        asm_op("BRA").to(10).guard(0),
        asm_top(0x5c10).rd(5).ra(5).rb(3),
        asm_top(0x3848).rd(5).ra(5).imm20(1),
        asm_op("BRA").to(12).guard(0, true),
        asm_top(0x5c40).rd(5).ra(5).rb(3).bits(41, 2, 2),
        alu_stg(5, 1, 8 * kAluLanes)};
    code.insert(code.end(), rest.begin(), rest.end());
    std::vector<uint32_t> a(kAluLanes), b(kAluLanes);
    for (U l = 0; l < kAluLanes; l++) {
        a[l] = l * 0x01000193u;
        b[l] = (63 - l) * 0x01000193u;
    }
    return run_lanes(code, a, b, err);
}

U model(U l) {
    U a = l * 0x01000193u, b = (63 - l) * 0x01000193u;
    if ((int32_t)a < (int32_t)b) return a ^ b;
    return (a + b) << 1;
}

// The child: prints its results as hex words on standard error.
const bool g_child = [] {
    const char* mode = test_child_mode();
    if (!mode || strcmp(mode, "branches") != 0) return false;
    std::string err;
    std::vector<uint32_t> r = run_branches(&err);
    if (r.empty()) {
        fprintf(stderr, "failed: %s\n", err.c_str());
        _exit(1);
    }
    for (uint32_t v : r) fprintf(stderr, "%08x\n", v);
    _exit(0);
}();
}  // namespace

TEST(TranslatorBranchExec, IfBlocksOnAndOffAgree) {
    std::string err;
    std::vector<uint32_t> on = run_branches(&err);
    ASSERT_EQ(on.size(), kAluLanes) << err;
    TestChildResult child = run_test_child("branches", {"QUINTREL_NO_BRA_IF=1"});
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.err;
    std::vector<uint32_t> off;
    for (size_t at = 0; at + 9 <= child.err.size(); at += 9) off.push_back((uint32_t)strtoul(child.err.c_str() + at, nullptr, 16));
    ASSERT_EQ(off.size(), kAluLanes) << child.err;
    for (U l = 0; l < kAluLanes; l++) {
        EXPECT_EQ(on[l], model(l)) << "lane " << l;
        EXPECT_EQ(off[l], on[l]) << "lane " << l;
    }
}

// The deepest nesting of braces in a text.
int brace_depth(const std::string& text) {
    int depth = 0, most = 0;
    for (char c : text) {
        if (c == '{') most = std::max(most, ++depth);
        else if (c == '}') depth--;
    }
    return most;
}

// A chain of predicated branches to one target (each: p0 = r5 >= a;
// @p0 BRA end; r5 += 1) counts each lane up to min(a, chain length): past a
// bounded depth the branches stay branches of the switch frame, so the text
// does not nest one block per branch (about 2,000 nested blocks overflow
// glslang's parser).
TEST(TranslatorBranchExec, LongChainOfPredicatedBranchesToOneTarget) {
    constexpr U kChain = 300;
    std::vector<AsmIns> code = lane_operands();
    code.push_back(asm_top(0x5c98).rd(5).rb(255));  // r5 = 0
    int end = (int)(code.size() + 3 * kChain);
    for (U k = 0; k < kChain; k++) {
        code.push_back(asm_top(0x5b60).ra(5).rb(2).bits(49, 3, 6).bits(3, 3, 0).bits(0, 3, 7).bits(39, 3, 7));
        code.push_back(asm_op("BRA").to(end).guard(0));
        code.push_back(asm_top(0x1c00).rd(5).ra(5).bits(20, 32, 1));
    }
    code.push_back(alu_stg(5, 1, 8 * kAluLanes));
    std::vector<uint32_t> a(kAluLanes), b(kAluLanes, 0);
    for (U l = 0; l < kAluLanes; l++) a[l] = l * 6;  // 0 .. 378: the last lanes run the whole chain
    std::string err, text;
    std::vector<uint32_t> got = run_lanes(code, a, b, &err, &text);
    ASSERT_EQ(got.size(), kAluLanes) << err;
    EXPECT_LT(brace_depth(text), 40);
    for (U l = 0; l < kAluLanes; l++) EXPECT_EQ(got[l], std::min(a[l], kChain)) << "lane " << l;
}
