// Batched execution of arithmetic instructions on lavapipe for the
// translator tests: one compute program runs every case of a table over 64
// operand triples (one per invocation) and stores each case's r5 to global
// memory, so a whole family costs one dispatch. Each case is compared with its
// CPU model.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "glsl_gate.h"
#include "shader_asm.h"
#include "vk_runner.h"

constexpr uint32_t kAluLanes = 64;
constexpr uint64_t kAluWindowBase = 0x80000000ull;

inline uint32_t f2u(float f) { uint32_t u; memcpy(&u, &f, 4); return u; }
inline float u2f(uint32_t u) { float f; memcpy(&f, &u, 4); return f; }

// How a case's result is compared with its model.
enum AluCompare { kExact, kFloatExact, kHalfPairExact, kTolerance };

struct AluCase {
    const char* name;
    std::vector<AsmIns> code;  // reads r2 (a), r3 (b), r4 (c), starts with r5 = c and p0-p6 clear; leaves r5
    std::function<uint32_t(uint32_t a, uint32_t b, uint32_t c)> model;
    AluCompare compare = kExact;
    // Another result the driver may give (an fma rounded in two steps).
    std::function<uint32_t(uint32_t a, uint32_t b, uint32_t c)> alt = nullptr;
};

// Register-form instruction with Rd = r5, Ra = r2, Rb = r3 (Rc is set by the
// caller where the encoding has one).
inline AsmIns alu(uint32_t top16) { return asm_top(top16).rd(5).ra(2).rb(3); }
// Immediate form: operand B is the 20-bit immediate (bit 56 its top bit).
inline AsmIns alu_imm(uint32_t top16, uint32_t imm20) { return asm_top(top16).rd(5).ra(2).imm20(imm20); }
// P2R r5 of all seven predicates.
inline AsmIns alu_p2r() { return asm_top(0x38e8).rd(5).ra(255).imm20(0x7f); }

// A word of global memory at byte offset off of the window.
inline AsmIns alu_ldg(uint32_t rd, uint32_t ra, int32_t off, uint32_t size = 4) {
    return asm_top(0xeed0 | size).rd(rd).ra(ra).bits(20, 24, (uint32_t)off);
}
inline AsmIns alu_stg(uint32_t rs, uint32_t ra, int32_t off, uint32_t size = 4) {
    return asm_top(0xeed8 | size).rd(rs).ra(ra).bits(20, 24, (uint32_t)off);
}

// Operands: edge values first, then random ones from a fixed generator.
struct AluOperands {
    std::vector<uint32_t> a, b, c;
};

inline bool alu_is_nan(uint32_t u) { return (u & 0x7f800000u) == 0x7f800000u && (u & 0x7fffffu); }

// Runs the cases in one compute dispatch and compares every lane with the
// models. tolerance: error allowed for kTolerance cases, relative to the
// result's magnitude (at least 1). banks: constant buffers the cases read.
inline void alu_run(const std::vector<AluCase>& cases, const AluOperands& ops, float tolerance = 0.0f,
                    const std::vector<GpuBank>& banks = {}) {
    ASSERT_EQ(ops.a.size(), kAluLanes);
    std::vector<AsmIns> code;
    code.push_back(asm_top(0xf0c8).rd(0).bits(20, 8, 0x21));                     // S2R r0 = tid.x
    code.push_back(asm_top(0x3848).rd(1).ra(0).imm20(2));                        // SHL r1 = r0 << 2
    code.push_back(asm_top(0x1c00).rd(1).ra(1).bits(20, 32, (uint32_t)kAluWindowBase));  // IADD32I
    code.push_back(alu_ldg(2, 1, 0));
    code.push_back(alu_ldg(3, 1, 4 * kAluLanes));
    code.push_back(alu_ldg(4, 1, 8 * kAluLanes));
    for (size_t i = 0; i < cases.size(); i++) {
        code.push_back(asm_top(0x5c98).rd(5).rb(4));                  // MOV r5 = c
        code.push_back(asm_top(0x38f0).rd(0xff).ra(255).imm20(0x7f)); // R2P: p0-p6 = 0
        code.insert(code.end(), cases[i].code.begin(), cases[i].code.end());
        code.push_back(alu_stg(5, 1, (int32_t)(4 * kAluLanes * (3 + i))));
    }
    std::vector<uint32_t> gmem(kAluLanes * (3 + cases.size()), 0x55555555u);
    for (uint32_t l = 0; l < kAluLanes; l++) {
        gmem[l] = ops.a[l];
        gmem[kAluLanes + l] = ops.b[l];
        gmem[2 * kAluLanes + l] = ops.c[l];
    }
    ShaderTranslateOptions o = gmem_options(kAluWindowBase, gmem.size() * 4);
    Translated cs(asm_program(kShaderStageCompute, code), kShaderStageCompute, &o);
    ASSERT_TRUE(cs.ok()) << cs->error;
    ASSERT_FALSE(cs.spirv.empty());
    GpuDispatch d;
    d.spirv = &cs.spirv;
    d.banks = banks;
    d.gmem = gmem;
    d.local_size[0] = kAluLanes;
    std::string err;
    ASSERT_TRUE(gpu_dispatch(&d, &err)) << err;
    for (size_t i = 0; i < cases.size(); i++) {
        const AluCase& k = cases[i];
        int failures = 0;
        for (uint32_t l = 0; l < kAluLanes && failures < 4; l++) {
            uint32_t a = ops.a[l], b = ops.b[l], c = ops.c[l];
            uint32_t want = k.model(a, b, c), got = d.gmem[kAluLanes * (3 + i) + l];
            bool same = want == got || (k.alt && k.alt(a, b, c) == got);
            if (!same && k.compare == kFloatExact) same = alu_is_nan(want) && alu_is_nan(got);
            if (!same && k.compare == kHalfPairExact) {
                auto half_nan = [](uint32_t h) { return (h & 0x7c00u) == 0x7c00u && (h & 0x3ffu); };
                same = ((want & 0xffff) == (got & 0xffff) || (half_nan(want & 0xffff) && half_nan(got & 0xffff))) &&
                       ((want >> 16) == (got >> 16) || (half_nan(want >> 16) && half_nan(got >> 16)));
            }
            if (!same && k.compare == kTolerance) {
                float fw = u2f(want), fg = u2f(got);
                same = (std::isnan(fw) && std::isnan(fg)) || fw == fg ||
                       std::fabs(fw - fg) <= tolerance * std::fmax(std::fabs(fw), 1.0f);
            }
            if (!same) {
                failures++;
                ADD_FAILURE() << k.name << " lane " << l << std::hex << ": a=0x" << a << " b=0x" << b << " c=0x" << c
                              << " want 0x" << want << " got 0x" << got;
            }
        }
    }
}

// 64 operand triples: the given edge values paired in turn, then random
// words from a fixed generator, shaped by gen.
inline AluOperands alu_operands(const std::vector<uint32_t>& edges, std::function<uint32_t(uint32_t)> gen) {
    AluOperands o;
    uint32_t x = 0x12345678u;
    auto next = [&] { x ^= x << 13; x ^= x >> 17; x ^= x << 5; return x; };
    size_t n = edges.size();
    for (uint32_t l = 0; l < kAluLanes; l++) {
        if (l < 40 && n) {
            o.a.push_back(edges[l % n]);
            o.b.push_back(edges[(l / n + l) % n]);
            o.c.push_back(edges[(l * 7 + 3) % n]);
        } else {
            o.a.push_back(gen(next()));
            o.b.push_back(gen(next()));
            o.c.push_back(gen(next()));
        }
    }
    return o;
}
