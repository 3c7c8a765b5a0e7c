// The fixture game's draw scene through the runtime program in a window of
// an X server of the test's own, on lavapipe with the validation layer: the
// game draws a quad over its whole RGBA8 target with a program of its own
// code, vertex data and a colour in its heap, reads the target back into its
// heap through a copy and presents the target. Every texel of the read-back
// must be the colour, and so must every pixel of the window's last frame.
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
#include "support/window_shot.h"
#include "support/xvfb.h"

namespace {

constexpr uint8_t kDrawPriority = 55;  // FIXTURE_DRAW_PRIORITY of main.c
constexpr int kW = 288, kH = 162;      // 16:9, as the game's picture is shown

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

TEST(VkDrawGame, AFullTargetQuadReadsBackAndShowsAsTheFlatColourInEveryTexel) {
    Xvfb x;
    ASSERT_FALSE(x.display.empty());
    std::string root = make_root();
    std::string game = make_game(root, kDrawPriority);
    const std::string shot_path = root + "/draw.png";
    std::vector<std::string> env = {"DISPLAY=" + x.display, "SDL_VIDEODRIVER=x11",
                                    "QUINTREL_WINDOW=" + std::to_string(kW) + "x" + std::to_string(kH),
                                    "QUINTREL_WINDOW_SHOT=" + std::to_string(FX_DRAW_FRAMES),
                                    "QUINTREL_SHOT_PATH=" + shot_path};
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
    EXPECT_NE((r.err + log).find("corvale: " + std::to_string(FX_DRAW_FRAMES) + " frames presented"), std::string::npos)
        << r.err << log;

    // The last frame's window: the picture fills it (16:9 in 16:9), and a
    // flat picture stays flat through any upscale.
    Shot shot;
    ASSERT_TRUE(shot_load(shot_path, &shot)) << log;
    ASSERT_EQ(shot.w, kW);
    ASSERT_EQ(shot.h, kH);
    int wrong = 0;
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++) {
            const uint8_t* p = shot.at(x, y);
            if (p[0] == texel[0] && p[1] == texel[1] && p[2] == texel[2]) continue;
            if (wrong++ == 0)
                ADD_FAILURE() << "window pixel " << x << "," << y << " is " << (int)p[0] << "," << (int)p[1] << ","
                              << (int)p[2];
        }
    EXPECT_EQ(wrong, 0);
    remove_root(root);
}

}  // namespace
