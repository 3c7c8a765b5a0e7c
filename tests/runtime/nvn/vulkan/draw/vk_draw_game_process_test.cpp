// The fixture game's draw scene through the runtime program booted headless
// on lavapipe with the validation layer: the game draws a quad over its whole
// RGBA8 target with a program of its own code, vertex data and a colour in
// its heap, and reads the target back into its heap through a copy. Every
// texel of the read-back must be the colour.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures/modules/fixture_draw.h"
#include "runtime/nvn/vulkan/shaders/program_fixture.h"
#include "support/runtime_run.h"
#include "support/test_output.h"
#include "support/xvfb.h"

namespace {

constexpr uint8_t kDrawPriority = 55;  // FIXTURE_DRAW_PRIORITY of main.c

std::string hex(uint64_t v) {
    char s[20];
    snprintf(s, sizeof s, "%llx", (unsigned long long)v);
    return s;
}

std::string words(const uint32_t* w, size_t n) { return std::string((const char*)w, n * 4); }

// The game's code is what the translator's test assembler makes of the two
// stages the scene describes.
TEST(VkDrawGame, ProgramCodeIsTheAssemblersOutput) {
    EXPECT_EQ(words(fx_draw_vertex, std::size(fx_draw_vertex)),
              program_fixture::block(0, {asm_ald(0, 0x80, 4), asm_ast(0, 0x70, 4)}));
    AsmHeader h;
    h.colour_mask = 0xF;
    EXPECT_EQ(words(fx_draw_fragment, std::size(fx_draw_fragment)),
              program_fixture::block(1, {asm_ldc(0, 3, 0), asm_ldc(1, 3, 4), asm_ldc(2, 3, 8), asm_ldc(3, 3, 12)}, h));
}

TEST(VkDrawGame, AFullTargetQuadReadsBackAsTheFlatColourInEveryTexel) {
    std::string root = make_root();
    std::string game = make_game(root, kDrawPriority);
    std::vector<std::string> env;
    for (const char* const* e = gpu_test_env_entries(); *e; e++) env.push_back(*e);
    RuntimeRun r = run_runtime(root, {game}, env);
    std::string log = r.log();
    ASSERT_TRUE(r.exited_with(0)) << "status " << r.status << "\n" << log;

    uint8_t texel[4];
    for (int c = 0; c < 4; c++) texel[c] = (uint8_t)(fx_draw_colour[c] * 255.0f + 0.5f);
    ASSERT_EQ(texel[0] | texel[1] << 8 | texel[2] << 16 | (uint32_t)texel[3] << 24, 0xff9933ffu);
    std::vector<uint8_t> image(FX_DRAW_READBACK_SIZE);
    for (size_t i = 0; i < image.size(); i++) image[i] = texel[i % 4];
    expect_in_order(log,
                    {
                        "main thread: prio 55, stack 0x40000\n",
                        "draw first=ff9933ff hash=" + hex(fx_draw_hash(image.data(), image.size())) + "\n",
                    },
                    "draw scene");
    for (const char* bad : {"VUID", "Validation", "outside guest memory", "FATAL", "refused", "skipped"})
        EXPECT_EQ(log.find(bad), std::string::npos) << bad << "\n" << log;
    remove_root(root);
}

}  // namespace
