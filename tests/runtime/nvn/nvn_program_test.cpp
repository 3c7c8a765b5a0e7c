// Programs: stage slots and mask from the shader headers, and the programs
// with vertex and fragment code offered to the shader warm-up's capture.
#include <gtest/gtest.h>

#include <vector>

#include "nvn/host_program.h"
#include "nvn/shader_warmup.h"
#include "nvn_harness.h"

namespace {

struct ProgramFixture {
    NvnHarness h;
    uint64_t program = 0;

    ProgramFixture() {
        program = h.alloc(64);
        EXPECT_EQ(h.call("nvnProgramInitialize", {program}), 1u);
        shader_warmup_capture_enable(true);
        while (WarmupProgram* w = shader_warmup_pop(0, -1)) shader_warmup_entry_free(w);
    }
    ~ProgramFixture() { shader_warmup_capture_enable(false); }

    // Shader code of a type (0: without the magic), with distinct bytes.
    uint64_t code(uint32_t type, uint8_t tag) {
        uint64_t c = h.alloc(0x200);
        memset(guest(c), tag, 0x200);
        uint32_t magic = type ? NVN_SHADER_MAGIC : 0x0BADC0DE;
        memcpy(guest(c), &magic, 4);
        uint32_t header = type << 10 | 0x3;
        memcpy(guest(c) + 0x30, &header, 4);
        // The capture takes a program once per process: code differs from run to run.
        static uint64_t serial = 0;
        serial++;
        memcpy(guest(c) + 0x80, &serial, 8);
        return c;
    }

    uint64_t control(uint32_t size) {
        uint64_t c = h.alloc(0x800);
        memcpy(guest(c) + 0x700, &size, 4);
        return c;
    }

    // Binds (code, control) pairs; ext: 24-byte records.
    uint64_t bind(std::vector<std::pair<uint64_t, uint64_t>> shaders, bool ext = false) {
        uint64_t stride = ext ? 24 : 16;
        uint64_t records = h.alloc(stride * shaders.size() + 1);
        for (size_t i = 0; i < shaders.size(); i++) {
            memcpy(guest(records + i * stride), &shaders[i].first, 8);
            memcpy(guest(records + i * stride + 8), &shaders[i].second, 8);
        }
        return h.call(ext ? "nvnProgramSetShadersExt" : "nvnProgramSetShaders",
                      {program, shaders.size(), records});
    }

    HostProgram* record() { return *h.at<HostProgram*>(program); }
};

TEST(NvnProgram, StagesFillTheirSlots) {
    ProgramFixture f;
    uint64_t vs = f.code(1, 0x11), fs = f.code(5, 0x55), gs = f.code(4, 0x44), tcs = f.code(2, 0x22),
             tes = f.code(3, 0x33), cs = f.code(0, 0x66), odd = f.code(9, 0x99);
    uint64_t c100 = f.control(0x100), c0 = f.control(0);
    struct Case {
        const char* what;
        std::vector<std::pair<uint64_t, uint64_t>> shaders;
        uint32_t mask;
    } cases[] = {
        {"vertex and fragment", {{vs, c100}, {fs, c100}}, 0x3},
        {"with geometry", {{vs, c100}, {fs, c100}, {gs, c100}}, 0x7},
        {"with tessellation", {{vs, c100}, {tcs, c100}, {tes, c100}, {fs, c100}}, 0x1B},
        {"compute", {{cs, c100}}, 0x20},
        {"an unknown type goes to the last slot", {{odd, c100}}, 0x20},
        {"nothing", {}, 0},
    };
    for (const Case& c : cases) {
        f.bind({{vs, c100}, {fs, c100}, {gs, c100}});  // a binding replaces everything before it
        EXPECT_EQ(f.bind(c.shaders), 1u) << c.what;
        EXPECT_EQ(f.record()->stage_mask, c.mask) << c.what;
        for (uint32_t slot = 0; slot < NVN_STAGE_SLOTS; slot++) {
            if (c.mask & (1u << slot)) continue;
            EXPECT_EQ(f.record()->stages[slot].code, 0u) << c.what << " " << slot;
        }
    }
    // Two vertex shaders in one binding: the second wins. The code size is
    // the control section's word at 0x700.
    f.bind({{vs, c100}, {f.code(1, 0x12), c0}});
    EXPECT_NE(f.record()->stages[NVN_STAGE_VERTEX].code, vs);
    EXPECT_EQ(f.record()->stages[NVN_STAGE_VERTEX].code_size, 0u);
    EXPECT_EQ(f.record()->stages[NVN_STAGE_VERTEX].control, c0);
    // The 24-byte records give the same program.
    f.bind({{vs, c100}, {fs, c0}}, true);
    HostProgram ext = *f.record();
    f.bind({{vs, c100}, {fs, c0}});
    EXPECT_EQ(memcmp(&ext, f.record(), sizeof ext), 0);
    EXPECT_EQ(ext.stages[NVN_STAGE_FRAGMENT].code_size, 0u);
    EXPECT_EQ(ext.stages[NVN_STAGE_VERTEX].code_size, 0x100u);

    // Code outside guest memory fills no slot.
    f.bind({{GUEST_RANGE_END - 8, c100}, {fs, c100}});
    EXPECT_EQ(f.record()->stage_mask, 0x2u);
    EXPECT_EQ(f.h.call("nvnProgramSetSubroutineLinkage", {f.program}), 1u);
    f.h.call("nvnProgramFinalize", {f.program});
    EXPECT_EQ(*f.h.at<uint64_t>(f.program), 0u);
}

TEST(NvnProgram, ProgramsWithVertexAndFragmentAreCaptured) {
    ProgramFixture f;
    uint64_t vs = f.code(1, 0x71), fs = f.code(5, 0x75), gs = f.code(4, 0x74), cs = f.code(0, 0x70);
    uint64_t c100 = f.control(0x100), c0 = f.control(0);
    f.bind({{cs, c100}});
    f.bind({{vs, c100}});
    EXPECT_EQ(shader_warmup_pop(0, -1), nullptr);  // neither is offered

    f.bind({{vs, c100}, {fs, c100}, {gs, c100}});
    WarmupProgram* w = shader_warmup_pop(0, -1);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->size[0], 0x100u);
    EXPECT_EQ(w->size[2], 0x100u);
    EXPECT_EQ(memcmp(w->code[0], guest(vs), 0x100), 0);
    EXPECT_EQ(memcmp(w->code[1], guest(fs), 0x100), 0);
    EXPECT_EQ(memcmp(w->code[2], guest(gs), 0x100), 0);
    shader_warmup_entry_free(w);

    // A code size of 0 is offered as 0x10000 bytes.
    uint64_t big_vs = f.h.alloc(0x10000), big_fs = f.h.alloc(0x10000);
    memcpy(guest(big_vs), guest(f.code(1, 0x81)), 0x200);
    memcpy(guest(big_fs), guest(f.code(5, 0x85)), 0x200);
    f.bind({{big_vs, c0}, {big_fs, c0}});
    w = shader_warmup_pop(0, -1);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->size[0], 0x10000u);
    EXPECT_EQ(w->size[1], 0x10000u);
    EXPECT_EQ(w->code[2], nullptr);
    shader_warmup_entry_free(w);
}

}  // namespace
