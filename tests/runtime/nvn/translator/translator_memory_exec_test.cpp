// Global and local memory, system values, subgroup shuffles and barriers on
// lavapipe: every lane's loads and stores compared with a CPU model of the
// window.
#include "alu_harness.h"

namespace {
using U = uint32_t;
constexpr U kLanes = 64;
constexpr U kOut = 0x400;  // byte offset of the result words in the window

AsmIns s2r(U rd, U sr) { return asm_top(0xf0c8).rd(rd).bits(20, 8, sr); }
AsmIns iadd32i(U rd, U ra, U imm) { return asm_top(0x1c00).rd(rd).ra(ra).bits(20, 32, imm); }
AsmIns iscadd(U rd, U ra, U rb, U shift) { return asm_top(0x5c18).rd(rd).ra(ra).rb(rb).bits(39, 5, shift); }
AsmIns mov32i(U rd, U imm) { return asm_top(0x0100).rd(rd).bits(20, 32, imm); }
}  // namespace

TEST(TranslatorMemoryExec, GlobalLoadsAndStores) {
    // r0 lane, r1 = base + lane (byte address), r7 = base + 4 * lane (word
    // address), r9 = base + 8 * lane. Load k of a lane goes to word
    // kOut / 4 + 64 k + lane. The window ends right after region 13.
    const U size_bytes = kOut + 4 * kLanes * 14, words = size_bytes / 4, end = size_bytes - 4 * kLanes;
    std::vector<AsmIns> code = {s2r(0, 0x21), iadd32i(1, 0, (U)kAluWindowBase), mov32i(8, (U)kAluWindowBase),
                                iscadd(7, 0, 8, 2), iscadd(9, 0, 8, 3)};
    int outs = 0;
    auto store = [&](U reg) { code.push_back(alu_stg(reg, 7, (int32_t)(kOut + 4 * kLanes * outs++))); };
    for (U size = 0; size < 4; size++) {  // U8, S8, U16, S16 at the lane's byte address
        code.push_back(alu_ldg(5, 1, 0, size));
        store(5);
    }
    code.push_back(alu_ldg(10, 7, 4, 5));  // 64-bit: r10, r11
    store(11);
    code.push_back(alu_ldg(12, 7, 0, 6));  // 128-bit: r12-r15
    store(15);
    // Wide loads at the window's end: one that runs past it loads nothing.
    code.push_back(alu_ldg(16, 7, (int32_t)(end + 4), 5));
    store(16);
    code.push_back(alu_ldg(12, 7, (int32_t)end, 6));
    store(12);
    code.push_back(alu_ldg(5, 255, 16));  // below the window: a huge offset, 0
    store(5);
    code.push_back(alu_ldg(254, 7, 0, 5));  // only r254 of the pair exists
    store(254);
    code.push_back(asm_top(0xf0a8));  // BAR: every load is done before the stores
    code.push_back(alu_stg(0, 1, (int32_t)(kOut + 4 * kLanes * 10), 0));      // a byte per lane
    code.push_back(alu_stg(0, 7, (int32_t)(kOut + 4 * kLanes * 11 + 2), 2));  // the high half of a word
    code.push_back(mov32i(20, 0x11111111));
    code.push_back(mov32i(21, 0x22222222));
    // 64-bit stores 8 bytes apart, lane 63's first word the window's last: dropped whole.
    code.push_back(alu_stg(20, 9, (int32_t)(size_bytes - 4 - 8 * 63), 5));
    std::vector<uint32_t> gmem(words);
    for (U i = 0; i < words; i++) gmem[i] = 0x9e3779b9u * (i + 1);
    const std::vector<uint32_t> before = gmem;
    ShaderTranslateOptions o = gmem_options(kAluWindowBase, size_bytes);
    Translated cs(asm_program(kShaderStageCompute, code), kShaderStageCompute, &o);
    ASSERT_TRUE(cs.ok()) << cs->error;
    EXPECT_TRUE(cs->uses_gmem && cs->uses_gmem_map && cs->writes_gmem_map);
    GpuDispatch d;
    d.spirv = &cs.spirv;
    d.gmem = gmem;
    d.local_size[0] = kLanes;
    std::string err;
    ASSERT_TRUE(gpu_dispatch(&d, &err)) << err;
    auto out = [&](int k, U lane) { return d.gmem[kOut / 4 + k * kLanes + lane]; };
    for (U l = 0; l < kLanes; l++) {
        U byte = (before[l / 4] >> (8 * (l & 3))) & 0xff, half = (before[l / 4] >> (8 * (l & 2))) & 0xffff;
        EXPECT_EQ(out(0, l), byte) << l;
        EXPECT_EQ(out(1, l), (U)(int32_t)(int8_t)byte) << l;
        EXPECT_EQ(out(2, l), half) << l;
        EXPECT_EQ(out(3, l), (U)(int32_t)(int16_t)half) << l;
        EXPECT_EQ(out(4, l), before[l + 2]) << l;
        EXPECT_EQ(out(5, l), before[l + 3]) << l;
        U w64 = end / 4 + 1 + l, w128 = end / 4 + l;
        EXPECT_EQ(out(6, l), w64 + 1 < words ? before[w64] : 0u) << l;
        EXPECT_EQ(out(7, l), w128 + 3 < words ? before[w128] : 0u) << l;
        EXPECT_EQ(out(8, l), 0u) << l;
        EXPECT_EQ(out(9, l), before[l]) << l;
        U b = (d.gmem[kOut / 4 + 10 * kLanes + l / 4] >> (8 * (l & 3))) & 0xff;
        EXPECT_EQ(b, l) << "byte " << l;
        EXPECT_EQ(d.gmem[kOut / 4 + 11 * kLanes + l], (before[kOut / 4 + 11 * kLanes + l] & 0xffffu) | l << 16) << l;
    }
    EXPECT_EQ(d.gmem[words - 1], before[words - 1]);  // lane 63's store would end past the window
    EXPECT_EQ(d.gmem[words - 2], 0x22222222u);        // lane 62's ends inside
    EXPECT_EQ(d.gmem[words - 3], 0x11111111u);
}

TEST(TranslatorMemoryExec, LocalMemorySystemValuesAndShuffles) {
    // Each lane: STL its lane at 8, a byte 0xab at 13; LDL 1024 + 8 (wraps to
    // 8), the word at 12, S8 at 13; ctaid.x; a shuffle with lane ^ 1 and one
    // down by 2 (within the subgroup of 8); an unknown system value reads 0.
    std::vector<AsmIns> code = {s2r(0, 0x21), mov32i(8, (U)kAluWindowBase), iscadd(7, 0, 8, 2),
                                mov32i(3, 0xab), asm_top(0xef50 | 4).rd(0).ra(255).bits(20, 24, 8),
                                asm_top(0xef50 | 0).rd(3).ra(255).bits(20, 24, 13)};
    int outs = 0;
    auto store = [&](U reg) { code.push_back(alu_stg(reg, 7, (int32_t)(4 * kLanes * outs++))); };
    code.push_back(asm_top(0xef40 | 4).rd(5).ra(255).bits(20, 24, 1024 + 8));
    store(5);
    code.push_back(asm_top(0xef40 | 4).rd(5).ra(255).bits(20, 24, 12));
    store(5);
    code.push_back(asm_top(0xef40 | 1).rd(5).ra(255).bits(20, 24, 13));
    store(5);
    code.push_back(s2r(5, 0x25));
    store(5);
    code.push_back(asm_top(0xef10).rd(5).ra(0).bits(28, 1, 1).bits(20, 5, 1).bits(30, 2, 3).bits(48, 3, 2));
    code.push_back(asm_top(0x5088).rd(6).bits(12, 3, 2).bits(29, 3, 7).bits(39, 3, 7).bits(44, 1, 1));  // PSET r6 = p2 ? 1.0
    store(5);
    store(6);
    code.push_back(mov32i(4, 2));
    code.push_back(asm_top(0xef10).rd(5).ra(0).rb(4).bits(30, 2, 2).bits(48, 3, 7));
    store(5);
    code.push_back(s2r(5, 0x50));
    store(5);
    ShaderTranslateOptions o = gmem_options(kAluWindowBase, 4 * kLanes * 8);
    Translated cs(asm_program(kShaderStageCompute, code), kShaderStageCompute, &o);
    ASSERT_TRUE(cs.ok()) << cs->error;
    GpuDispatch d;
    d.spirv = &cs.spirv;
    d.gmem.assign(kLanes * 8, 0x55555555u);
    d.local_size[0] = kLanes;
    std::string err;
    ASSERT_TRUE(gpu_dispatch(&d, &err)) << err;
    for (U l = 0; l < kLanes; l++) {
        EXPECT_EQ(d.gmem[0 * kLanes + l], l);
        EXPECT_EQ(d.gmem[1 * kLanes + l], 0xab00u);
        EXPECT_EQ(d.gmem[2 * kLanes + l], 0xffffffabu);
        EXPECT_EQ(d.gmem[3 * kLanes + l], 0u);
        EXPECT_EQ(d.gmem[4 * kLanes + l], l ^ 1);
        EXPECT_EQ(d.gmem[5 * kLanes + l], 0x3f800000u);
        if (l % 8 < 6) EXPECT_EQ(d.gmem[6 * kLanes + l], l + 2);
        EXPECT_EQ(d.gmem[7 * kLanes + l], 0u);
    }
}
