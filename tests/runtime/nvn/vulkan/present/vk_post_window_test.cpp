// The present pass into a real window under Xvfb (lavapipe, validation on):
// where a four-quadrant picture lands in both origin modes, values passing
// unconverted, and the "[post]" line once per change of configuration.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/settings.h"
#include "nvn/host_texture.h"
#include "nvn/nvn_window.h"
#include "nvn/vulkan/vk_present.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_frame.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/exec/vk_exec.h"
#include "nvn/vulkan/present/framegen_decide.h"
#include "nvn/vulkan/present/vk_post.h"
#include "nvn/vulkan/vk_calls.h"
#include "platform/image_decode.h"
#include "platform/plat.h"
#include "runtime/nvn/vulkan/textures/texture_fixture.h"
#include "services/input/host_input.h"
#include "services/input/scripted_input.h"
#include "support/guest_memory.h"
#include "support/test_files.h"
#include "support/test_output.h"
#include "support/xvfb.h"

#define STB_IMAGE_STATIC
namespace {

constexpr float kBlack[4] = {0, 0, 0, 1};
Xvfb* g_x = nullptr;
std::string g_start_log;
TempDir* g_shots = nullptr;  // the window shots' folder, for the process

class PostWindow : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (g_x) return;  // one window for the process, also across repeats
        g_x = new Xvfb();
        ASSERT_FALSE(g_x->display.empty());
        gpu_test_env_apply(g_x->display);
        setenv("QUINTREL_WINDOW", "64x48", 1);
        // Read once, at the first present: frames 2, 4 and 6 (counted from 1).
        static TempDir shots;  // removed at exit; also the working folder (the shader cache)
        g_shots = &shots;
        ASSERT_EQ(chdir(shots.path.c_str()), 0);
        setenv("QUINTREL_WINDOW_SHOT", "2:6:2", 1);
        setenv("QUINTREL_SHOT_PATH", (g_shots->path + "/w_%03d.png").c_str(), 1);
        // Xvfb reports no useful refresh rate; the frames come at any pace.
        setenv("QUINTREL_FORCE_DISPLAY_HZ", "144", 1);
        setenv("QUINTREL_FRAMEGEN_ANY_PACE", "1", 1);
        // Shots of the game's picture in build/frames under the folder.
        setenv("QUINTREL_SHOT_AT", "3,5,100000", 1);
        setenv("QUINTREL_FPS_INTERVAL", "0.3", 1);
        // One frame-generation shot, at the first in-between frame from frame 2 on.
        setenv("QUINTREL_FRAMEGEN_SHOT", "2", 1);
        // An F9 press makes the next two frames debug frames.
        setenv("QUINTREL_DEBUG_FRAMES", "2", 1);
        reserve_guest();
        g_start_log = stderr_of([] { vk_init(); });
        remove_at_exit(shots.path);  // the renderer's exit handler ends with _exit
    }
    void SetUp() override {
        ASSERT_NE(g_vk.window, nullptr) << g_start_log;
        saved = g_settings;
    }
    void TearDown() override {
        g_settings = saved;
        EXPECT_EQ(g_vk.message_logs.load(), 0u) << "validation messages (see above)";
    }
    Settings saved;
    TempDir dir;
};

// A 2 x 2 picture: red, green / blue, grey 0x80 (rows from the top).
PostImage* quadrants() {
    const uint8_t px[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 128, 128, 128, 255};
    PostImage* img = vk_post_image(VK_POST_HISTORY0, 2, 2, VK_FORMAT_R8G8B8A8_UNORM);
    RingSpan span = vk_ring_upload(px, sizeof px, 16);
    VkCommandBuffer cmd = vk_cmd_main();
    vk_cmd_full_barrier(cmd);
    VkBufferImageCopy region = {};
    region.bufferOffset = span.offset;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {2, 2, 1};
    vkCmdCopyBufferToImage(cmd, span.buffer, img->image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
    vk_cmd_full_barrier(cmd);
    return img;
}

// Presents the picture over the whole window and returns the window shot.
std::vector<uint8_t> present(PostImage* img, float flip, const std::string& png) {
    EXPECT_TRUE(vk_frame_begin(kBlack));
    PresentParams params = {{flip, 0, 0, 0}, {0, 0, 1, 1}};
    PostInput in = {img->view, img->width, img->height};
    vk_post_present(vk_frame_cmd(), in, 0, 0, (float)g_vk.sc_width, (float)g_vk.sc_height, params);
    vk_frame_end(png.c_str(), 0);
    int w = 0, h = 0;
    uint8_t* px = image_load(png.c_str(), &w, &h);
    std::vector<uint8_t> out;
    if (px) out.assign(px, px + (size_t)w * h * 4);
    image_free(px);
    return out;
}

TEST_F(PostWindow, QuadrantsLandRightInBothOriginModes) {
    g_settings.antialias = 0;
    g_settings.upscaler = 0;
    PostImage* img = quadrants();
    const uint32_t w = g_vk.sc_width, h = g_vk.sc_height;
    struct Quad {
        uint32_t x, y;
        uint8_t top[3], flipped[3];
    } quads[] = {
        // Near the corners, where the linear filter reads one texel only.
        {4, 4, {255, 0, 0}, {0, 0, 255}},
        {w - 5, 4, {0, 255, 0}, {128, 128, 128}},
        {4, h - 5, {0, 0, 255}, {255, 0, 0}},
        {w - 5, h - 5, {128, 128, 128}, {0, 255, 0}},
    };
    for (float flip : {0.0f, 1.0f}) {
        std::vector<uint8_t> shot = present(img, flip, dir.path + "/q.png");
        ASSERT_EQ(shot.size(), (size_t)w * h * 4);
        for (const Quad& q : quads) {
            const uint8_t* p = &shot[((size_t)q.y * w + q.x) * 4];
            const uint8_t* want = flip > 0.5f ? q.flipped : q.top;
            EXPECT_EQ(p[0], want[0]) << "flip " << flip << " at " << q.x << "," << q.y;
            EXPECT_EQ(p[1], want[1]);
            EXPECT_EQ(p[2], want[2]);  // grey 0x80 stays 0x80 (no conversion on the way)
        }
    }
}

TEST_F(PostWindow, OnePostLinePerChange) {
    PostImage* img = vk_post_image(VK_POST_HISTORY0 + 1, 1280, 720, VK_FORMAT_R8G8B8A8_UNORM);
    PostInput in = {img->view, img->width, img->height};
    PresentParams params = {{0, 0, 0, 0}, {0, 0, 1, 1}};
    auto frame = [&](float vw, float vh) {
        std::string log = stderr_of([&] {
            ASSERT_TRUE(vk_frame_begin(kBlack));
            vk_post_present(vk_frame_cmd(), in, 0, 0, vw, vh, params);
            vk_frame_end(nullptr, 0);
        });
        EXPECT_EQ(log.find("Validation"), std::string::npos) << log;
        return log;
    };
    g_settings.antialias = 0;
    g_settings.upscaler = 2;  // fsr1
    std::string first = frame(1920, 1080);
    EXPECT_NE(first.find("[post] 1280x720 fsr1 -> 1920x1080\n"), std::string::npos) << first;
    EXPECT_EQ(frame(1920, 1080).find("[post]"), std::string::npos);  // nothing while the sizes stay
    std::string near = frame(1281, 721);
    EXPECT_NE(near.find("[post] 1280x720 -> 1281x721\n"), std::string::npos) << near;
    g_settings.antialias = 1;
    std::string smaa = frame(1281, 721);
    EXPECT_NE(smaa.find("[post] 1280x720 smaa -> 1281x721\n"), std::string::npos) << smaa;
    EXPECT_EQ(frame(1281, 721).find("[post]"), std::string::npos);
    PostConfig c = vk_post_last_config();
    EXPECT_EQ(c.smaa, 1);
    EXPECT_EQ(c.fsr, 0);
    // A viewport wider than 16384 upscales to at most 16384.
    g_settings.antialias = 0;
    std::string wide = frame(20000, 100);
    EXPECT_NE(wide.find("fsr1 -> 16384x100"), std::string::npos) << wide;
}

// Game presents: each counts one frame, a dropped (fast-forwarded) one too,
// without a window frame; the scheduled window shots are taken.
TEST_F(PostWindow, PresentsCountAndTakeTheScheduledShots) {
    HostTexture tex = {};
    uint64_t start = g_vk.frame_number.load();
    present_drop_frame.store(1);
    uint64_t submission = g_vk.last_frame_submission;
    vk_present_texture(&tex);
    present_drop_frame.store(0);
    EXPECT_EQ(g_vk.frame_number.load(), start + 1);
    EXPECT_EQ(g_vk.last_frame_submission, submission);  // no window frame
    for (int i = 0; i < 7; ++i) vk_present_texture(&tex);
    EXPECT_EQ(g_vk.frame_number.load(), start + 8);
    if (start != 0) return;  // the shots belong to the process's first frames (a repeat has none)
    for (int n = 1; n <= 8; ++n) {
        char name[32];
        snprintf(name, sizeof name, "/w_%03d.png", n);
        bool want = n == 2 || n == 4 || n == 6;
        EXPECT_EQ(access((g_shots->path + name).c_str(), F_OK) == 0, want) << name;
    }
}

// With frame generation on, every frame after the first gets an in-between
// frame, shown at once; the real frame waits in the hand-off for 8.33 ms.
TEST_F(PostWindow, FrameGenerationShowsTheRealFrameAfterTheInBetweenOne) {
    static bool first_run = true;
    g_settings.frame_gen = 1;
    HostTexture tex = {};
    uint64_t generated = framegen_generated();
    std::string log = stderr_of([&] {
        for (int i = 0; i < 4; ++i) {
            uint64_t before = plat_now_ns();
            vk_present_texture(&tex);
            if (i == 0) continue;  // the first frame has no previous one
            uint64_t target = g_vk.present.target_ns;
            EXPECT_GE(target, before + 8333333) << i;
            EXPECT_LE(target, plat_now_ns() + 8333333) << i;
        }
        vk_present_wait_idle();
    });
    EXPECT_EQ(log.find("Validation"), std::string::npos) << log;
    EXPECT_EQ(framegen_generated(), generated + 3) << log;
    size_t on = log.find("[framegen] on 64x48 display 144 Hz\n");
    EXPECT_EQ(on != std::string::npos, first_run) << log;
    // The one shot: the in-between frame and both real frames, under the shot base.
    std::string base = g_shots->path + "/w_%03d.png";
    if (first_run) EXPECT_NE(log.find("[framegen] shot " + base + "_prev / _gen / _cur.png\n"), std::string::npos) << log;
    for (const char* suffix : {"_prev.png", "_gen.png", "_cur.png"})
        EXPECT_EQ(access((base + suffix).c_str(), F_OK), 0) << suffix;
    first_run = false;
    g_settings.frame_gen = 0;
    vk_present_texture(&tex);  // back to plain presents
    EXPECT_EQ(framegen_generated(), generated + 3);
}

// A repeat (the keep-alive presenting the last texture again) counts a frame
// like any present and never gets an in-between frame: frame generation
// starts again after it, the next frame only setting the state.
TEST_F(PostWindow, RepeatsCountAndNeverGetAnInBetweenFrame) {
    g_settings.frame_gen = 1;
    HostTexture tex = {};
    vk_present_texture(&tex);
    vk_present_texture(&tex);  // any pace at 144 Hz: this one has an in-between frame
    uint64_t generated = framegen_generated(), frame = g_vk.frame_number.load(), repeats = vk_present_repeats();
    EXPECT_GT(generated, 0u);
    vk_present_repeat_last();
    EXPECT_EQ(g_vk.frame_number.load(), frame + 1);
    EXPECT_EQ(vk_present_repeats(), repeats + 1);
    EXPECT_EQ(framegen_generated(), generated);
    vk_present_texture(&tex);  // the first frame after the repeat
    EXPECT_EQ(framegen_generated(), generated);
    vk_present_texture(&tex);
    EXPECT_EQ(framegen_generated(), generated + 1);
    EXPECT_EQ(g_vk.frame_number.load(), frame + 3);
    vk_present_wait_idle();
    g_settings.frame_gen = 0;
    // Without a texture presented there is nothing to repeat: no frame.
    g_vk.last_texture = nullptr;
    vk_present_repeat_last();
    EXPECT_EQ(g_vk.frame_number.load(), frame + 3);
    EXPECT_EQ(vk_present_repeats(), repeats + 2);
}

// An F9 press makes the frames from the next one on debug frames (two, by
// QUINTREL_DEBUG_FRAMES): the executor's flag is set and each is announced.
TEST_F(PostWindow, F9MakesTheNextFramesDebugFrames) {
    HostTexture tex = {};
    input_debug_capture_request.store(1);
    for (int i = 0; i < 3; ++i) {
        std::string log = stderr_of([&] { vk_present_texture(&tex); });
        uint64_t next = g_vk.frame_number.load();
        std::string line = "===== debug frame " + std::to_string(next) + " =====\n";
        bool debug = i < 2;
        EXPECT_EQ(log.find(line) != std::string::npos, debug) << i << log;
        EXPECT_EQ(g_vk_exec.debug_frame, debug ? 1 : 0) << i;
    }
    EXPECT_EQ(input_debug_capture_request.load(), 0);
    g_vk.last_texture = nullptr;
}

// The game's own texture in the window: a 2 x 2 block-linear texture over
// guest memory, in the default origin mode (lower left: its first row at the
// bottom), plain and sRGB (values pass through unconverted).
TEST_F(PostWindow, TheGameTextureLandsInTheWindow) {
    g_settings.antialias = 0;
    g_settings.upscaler = 0;
    g_settings.frame_gen = 0;
    const uint8_t texels[4][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {128, 128, 128, 255}};
    struct Case {
        uint32_t format;  // NVN: 37 RGBA8, 55 RGBA8 sRGB
        uint64_t storage;
    } cases[] = {{37, 0x7100000000ull}, {55, 0x7100010000ull}};
    for (const Case& c : cases) {
        // Inside one GOB a row is 16 bytes further: texel (x, y) at y * 16 + x * 4.
        memset(guest(c.storage), 0, 512);
        for (int i = 0; i < 4; ++i) memcpy(guest(c.storage) + (i / 2) * 16 + (i % 2) * 4, texels[i], 4);
        TextureDesc d;
        d.format = c.format;
        d.width = d.height = 2;
        HostTexture tex = make_texture(d, c.storage);
        std::string png = dir.path + "/game.png";
        uint64_t frame = g_vk.frame_number.load();
        snprintf(host_input_shot_path, sizeof host_input_shot_path, "%s", png.c_str());  // the input's "shot" verb
        std::string log = stderr_of([&] { vk_present_texture(&tex); });
        EXPECT_EQ(g_vk.frame_number.load(), frame + 1);
        EXPECT_EQ(log.find("Validation"), std::string::npos) << log;
        int w = 0, h = 0;
        uint8_t* px = image_load(png.c_str(), &w, &h);
        ASSERT_NE(px, nullptr) << log;
        // The 16:9 letterbox of the window; lower-left origin: the texture's
        // first row (red, green) at the bottom.
        int lh = w * 9 / 16, top = (h - lh) / 2;
        const struct {
            int x, y, texel;
        } spots[] = {{4, top + lh - 5, 0}, {w - 5, top + lh - 5, 1}, {4, top + 4, 2}, {w - 5, top + 4, 3}};
        for (const auto& sp : spots)
            for (int ch = 0; ch < 3; ++ch)
                EXPECT_EQ(px[(sp.y * w + sp.x) * 4 + ch], texels[sp.texel][ch])
                    << "format " << c.format << " texel " << sp.texel << " channel " << ch;
        image_free(px);
    }
}

// QUINTREL_SHOT_AT saves the game's picture of the listed frames (numbers
// counted from 1) at the texture's size, in build/frames.
TEST_F(PostWindow, ShotAtSavesTheListedFrames) {
    uint64_t start = g_vk.frame_number.load();
    TextureDesc d;
    d.width = d.height = 4;
    memset(guest(0x7100020000ull), 0x40, 4096);
    HostTexture tex = make_texture(d, 0x7100020000ull);
    while (g_vk.frame_number.load() < 6) vk_present_texture(&tex);
    if (start > 2) return;  // frames 3 and 5 passed before this test (a repeat, another test first)
    for (int n : {3, 5}) {
        char name[64];
        snprintf(name, sizeof name, "build/frames/frame_%05d.png", n);
        int w = 0, h = 0;
        uint8_t* px = image_load(name, &w, &h);
        ASSERT_NE(px, nullptr) << name;
        EXPECT_EQ(w, 4);
        EXPECT_EQ(h, 4);
        EXPECT_EQ(px[0], 0x40);
        image_free(px);
    }
    EXPECT_NE(access("build/frames/frame_00004.png", F_OK), 0);
}

// The frame-rate line: none during the first interval after the process's
// first frame; a frame that took 250 ms shows in the next line's maximum.
TEST_F(PostWindow, FrameRateLineShowsTheLongestGap) {
    HostTexture tex = {};
    bool first = g_vk.frame_number.load() == 0;
    uint64_t t0 = plat_now_ns();
    std::string early = stderr_of([&] {
        for (int i = 0; i < 3; ++i) vk_present_texture(&tex);
    });
    // Within the first interval (0.3 s) after the process's first frame: no line.
    if (first && plat_now_ns() - t0 < 250000000) EXPECT_EQ(early.find("[vk] t="), std::string::npos) << early;
    std::string log = stderr_of([&] {
        vk_present_texture(&tex);
        usleep(250000);
        vk_present_texture(&tex);
        // Past the next interval.
        for (int i = 0; i < 40; ++i) {
            usleep(10000);
            vk_present_texture(&tex);
        }
    });
    int longest = 0, lines = 0;
    for (size_t at = log.find("[vk] t="); at != std::string::npos; at = log.find("[vk] t=", at + 1)) {
        size_t max_at = log.find(" max ", at);
        ASSERT_NE(max_at, std::string::npos) << log;
        longest = std::max(longest, atoi(log.c_str() + max_at + 5));
        ++lines;
    }
    EXPECT_GT(lines, 0) << log;
    EXPECT_GE(longest, 250) << log;
}

}  // namespace
