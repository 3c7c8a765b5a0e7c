// The fixture game's texture scene through the runtime program in a window
// of an X server of the test's own, on lavapipe with the validation layer:
// the game writes the storage of a block-linear RGBA8 texture byte by byte
// and reads the texture back through a copy once a presented frame, changing
// 16 bytes of the storage before each later read-back. Every byte it reads
// back went through the renderer's upload (change detection, de-swizzle, the
// upload command buffer), so each read-back must equal this test's own naive
// GOB de-swizzle of the storage as the game had written it by then. Each
// frame the game also copies the texture's top left corner into its window's
// texture and presents it: the last frame's window must show that corner.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures/modules/fixture_tex.h"
#include "support/runtime_run.h"
#include "support/test_files.h"
#include "support/test_output.h"
#include "support/window_shot.h"
#include "support/xvfb.h"

namespace {

constexpr uint8_t kTexturesPriority = 56;  // FIXTURE_TEXTURES_PRIORITY of main.c
// 17 GOB rows take the largest block, 16 GOBs high.
constexpr uint32_t kBlockHeightLog2 = 4;
// An unchanging texture is examined on one frame in eight.
constexpr uint32_t kStaggerFrames = 8;
// The window: nine pixels a texel of the shown corner (16:9, as the game's
// picture is shown), so that a pixel in the middle of each block samples its
// texel's centre.
constexpr int kScale = 9;
constexpr int kW = FX_TEX_SHOWN_WIDTH * kScale, kH = FX_TEX_SHOWN_HEIGHT * kScale;

// Where byte xb of row y lies in block-linear storage: GOBs of 64 bytes x 8
// rows (32-byte halves, then row pairs, then 16-byte quarters, then the odd
// row), blocks one GOB wide and 2^h GOBs high, blocks in rows.
uint64_t gob_offset(uint32_t xb, uint32_t y, uint32_t gobs_across, uint32_t h) {
    const uint32_t gob_x = xb / 64, gob_y = y / 8;
    const uint64_t block = uint64_t(gob_y >> h) * gobs_across + gob_x;
    const uint64_t gob = (block << h) + (gob_y & ((1u << h) - 1));
    const uint32_t in_x = xb % 64, in_y = y % 8;
    return gob * 512 + (in_x / 32) * 256 + (in_y / 2) * 64 + (in_x % 32 / 16) * 32 + (in_y % 2) * 16 + in_x % 16;
}

// The texture's texels in rows, from the storage.
std::vector<uint8_t> deswizzle(const std::vector<uint8_t>& storage) {
    const uint32_t row_bytes = FX_TEX_WIDTH * 4, gobs_across = (row_bytes + 63) / 64;
    std::vector<uint8_t> out(FX_TEX_READBACK_SIZE);
    for (uint32_t y = 0; y < FX_TEX_HEIGHT; y++)
        for (uint32_t xb = 0; xb < row_bytes; xb++)
            out[y * row_bytes + xb] = storage.at(gob_offset(xb, y, gobs_across, kBlockHeightLog2));
    return out;
}

std::string hex(uint64_t v) {
    char s[20];
    snprintf(s, sizeof s, "%llx", (unsigned long long)v);
    return s;
}

// What the game prints after "tex frame <f> a=" in its line of frame f.
std::string printed_hash(const std::string& log, uint32_t f) {
    const std::string head = "tex frame " + std::to_string(f) + " a=";
    const size_t at = log.find(head);
    if (at == std::string::npos) return "(no line)";
    const size_t from = at + head.size();
    return log.substr(from, log.find_first_of(" \n", from) - from);
}

TEST(VkTextureGame, ReadBacksEqualANaiveDeswizzleAndShowTheGamesWrites) {
    Xvfb x;
    ASSERT_FALSE(x.display.empty());
    std::string root = make_root();
    std::string game = make_game(root, kTexturesPriority);
    write_file(root + "/data/qarn.ini", "upscaler = bilinear\n");  // texel centres sampled as they are
    const std::string shot_path = root + "/tex.png";
    std::vector<std::string> env = {"DISPLAY=" + x.display, "SDL_VIDEODRIVER=x11",
                                    "QUINTREL_WINDOW=" + std::to_string(kW) + "x" + std::to_string(kH),
                                    "QUINTREL_WINDOW_SHOT=" + std::to_string(FX_TEX_FRAMES + 1),
                                    "QUINTREL_SHOT_PATH=" + shot_path};
    for (const char* const* e = gpu_test_env_entries(); *e; e++) env.push_back(*e);
    RuntimeRun r = run_runtime(root, {game}, env);
    std::string log = r.log();
    ASSERT_TRUE(r.exited_with(0)) << "status " << r.status << "\n" << log;

    // The storage after each frame's change, and the hash of its texels.
    std::vector<uint8_t> storage(FX_TEX_STORAGE_SIZE);
    for (uint32_t i = 0; i < FX_TEX_STORAGE_SIZE; i++) storage[i] = fx_tex_byte(i);
    std::vector<std::string> expected;
    std::vector<uint8_t> texels;
    for (uint32_t f = 0; f <= FX_TEX_FRAMES; f++) {
        for (uint32_t j = 0; f > 0 && j < 16; j++) storage[fx_tex_change_offset(f) + j] = fx_tex_change_byte(f, j);
        texels = deswizzle(storage);
        expected.push_back(hex(fx_tex_hash(texels.data(), texels.size())));
    }

    // Frame 0: a's first upload; b shares a's image (one aliasing line, for
    // b); ms has an image of its own, multisampled, whose read-back is refused.
    expect_in_order(log,
                    {
                        "main thread: prio 56, stack 0x40000\n",
                        "[vk] texture ",
                        " (40x130 f0x25 tex b) aliases storage ",
                        "tex frame 0 a=" + expected[0] + " b=" + expected[0] +
                            " ms kept=" + std::to_string(FX_TEX_READBACK_SIZE) + "\n",
                        "tex frame " + std::to_string(FX_TEX_FRAMES) + " a=",
                        "[guest] tex done\n",
                    },
                    "texture scene");
    EXPECT_EQ(count_of(log, "aliases storage"), 1) << log;
    EXPECT_NE(log.find("(40x130 f0x25): multisampled image, skipped\n"), std::string::npos) << log;

    // The unchanging texture is examined again within eight frames and then
    // shows the storage of that very frame; from then on it counts as
    // changing and every frame's read-back shows that frame's write.
    uint32_t first_seen = 0;
    for (uint32_t f = 1; f <= FX_TEX_FRAMES; f++) {
        const std::string got = printed_hash(log, f);
        if (!first_seen && got == expected[f]) first_seen = f;
        if (first_seen)
            EXPECT_EQ(got, expected[f]) << "frame " << f << " (first change seen in frame " << first_seen << ")";
        else
            EXPECT_EQ(got, expected[0]) << "frame " << f << ": neither the first upload's texels nor this frame's";
    }
    EXPECT_GE(first_seen, 1u) << log;
    EXPECT_LE(first_seen, kStaggerFrames) << log;

    for (const char* bad : {"VUID", "Validation", "outside guest memory", "FATAL"})
        EXPECT_EQ(log.find(bad), std::string::npos) << bad << "\n" << log;

    // The last frame's window: the corner as the last read-back has it
    // (checked above), nine pixels a texel, the first rows at the bottom
    // (the window's origin is its lower left). Alpha is not shown.
    Shot shot;
    ASSERT_TRUE(shot_load(shot_path, &shot)) << log;
    ASSERT_EQ(shot.w, kW);
    ASSERT_EQ(shot.h, kH);
    int wrong = 0;
    for (uint32_t ty = 0; ty < FX_TEX_SHOWN_HEIGHT; ty++)
        for (uint32_t tx = 0; tx < FX_TEX_SHOWN_WIDTH; tx++) {
            const uint8_t* want = &texels[(ty * FX_TEX_WIDTH + tx) * 4];
            const int sx = (int)tx * kScale + kScale / 2, sy = kH - 1 - ((int)ty * kScale + kScale / 2);
            const uint8_t* got = shot.at(sx, sy);
            bool same = true;
            for (int c = 0; c < 3; c++) same = same && abs(got[c] - want[c]) <= 1;
            if (same) continue;
            if (wrong++ < 5)
                ADD_FAILURE() << "texel " << tx << "," << ty << " at window " << sx << "," << sy << ": "
                              << (int)got[0] << "," << (int)got[1] << "," << (int)got[2] << " for "
                              << (int)want[0] << "," << (int)want[1] << "," << (int)want[2];
        }
    EXPECT_EQ(wrong, 0);
    remove_root(root);
}

}  // namespace
