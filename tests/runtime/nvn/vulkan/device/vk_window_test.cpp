// The game window under an X server of the test's own (Xvfb) on lavapipe with
// the validation layer: start-up, the wait for the device from the game's
// thread, frames presented at once and through the present thread, a resize,
// the read-back of a red frame, a reboot while the present thread holds a
// frame, and the present thread's waits kept out of the game's. Any
// validation message fails the test.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_frame.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/vk_boot.h"
#include "nvn/vulkan/vk_calls.h"
#include "nvn/vulkan/vk_present.h"
#include "nvn/host_texture.h"
#include "platform/image_decode.h"
#include "platform/plat.h"
#include "support/test_files.h"
#include "support/test_output.h"
#include "support/xvfb.h"

#define STB_IMAGE_STATIC
namespace {

constexpr float kBlack[4] = {0, 0, 0, 1};
constexpr float kRed[4] = {1, 0, 0, 1};
constexpr uint64_t kMinGapNs = 8333333;

Xvfb* g_x = nullptr;
std::string g_start_log;

class VkWindow : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (g_x) return;  // the window lives for the process, also across repeats
        g_x = new Xvfb();
        ASSERT_FALSE(g_x->display.empty());
        gpu_test_env_apply(g_x->display);
        setenv("QUINTREL_WINDOW", "320x240", 1);
        g_start_log = stderr_of([] { vk_init(); });
    }
    void SetUp() override { ASSERT_NE(g_vk.window, nullptr) << g_start_log; }
    void TearDown() override { EXPECT_EQ(g_vk.message_logs.load(), 0u) << "validation messages (see above)"; }
};

void frame_now(const float color[4], const char* png = nullptr) {
    ASSERT_TRUE(vk_frame_begin(color));
    vk_frame_end(png, 0);
}

}  // namespace

TEST_F(VkWindow, StartsOnceWithASwapchainOfTheWindowSize) {
    EXPECT_NE(g_start_log.find("[vk] using llvmpipe"), std::string::npos) << g_start_log;
    SDL_Window* w = g_vk.window;
    VkDevice d = g_vk.dev;
    VkSwapchainKHR sc = g_vk.swapchain;
    vk_init();
    EXPECT_EQ(g_vk.window, w);
    EXPECT_EQ(g_vk.dev, d);
    EXPECT_EQ(g_vk.swapchain, sc);
    EXPECT_EQ(g_vk.headless, 0);
    EXPECT_NE(g_vk.swapchain, VK_NULL_HANDLE);
    EXPECT_EQ(g_vk.sc_format, (uint32_t)VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_GE(g_vk.sc_count, 3u);
    int ww = 0, wh = 0;
    SDL_GetWindowSize(g_vk.window, &ww, &wh);
    EXPECT_EQ(g_vk.sc_width, (uint32_t)ww);
    EXPECT_EQ(g_vk.sc_height, (uint32_t)wh);
}

TEST_F(VkWindow, TheGameThreadWaitsUntilTheDeviceIsReady) {
    g_vk.device_ready.store(0);
    std::atomic<int> done{0};
    std::string line;
    pthread_t t;
    struct Arg {
        std::atomic<int>* done;
    } arg = {&done};
    std::string err = stderr_of([&] {
        ASSERT_EQ(pthread_create(
                      &t, nullptr,
                      [](void* p) -> void* {
                          vk_wait_device_ready();
                          static_cast<Arg*>(p)->done->store(1);
                          return nullptr;
                      },
                      &arg),
                  0);
        struct timespec pause = {0, 50000000};
        nanosleep(&pause, nullptr);
        EXPECT_EQ(done.load(), 0) << "returned before the device was ready";
        g_vk.device_ready.exchange(1);
        pthread_join(t, nullptr);
    });
    EXPECT_EQ(done.load(), 1);
    std::string want = std::string("[vk] ") + g_vk.props.deviceName + ", swapchain " +
                       std::to_string(g_vk.sc_width) + "x" + std::to_string(g_vk.sc_height) + "\n";
    EXPECT_EQ(err, want);
}

TEST_F(VkWindow, PresentsFramesAtOnceAndThroughThePresentThread) {
    for (int i = 0; i < 4; i++) ASSERT_NO_FATAL_FAILURE(frame_now(kBlack));
    // A handed-over frame is presented no earlier than 8.33 ms after the
    // previous frame's GPU work finished, and not before its own target.
    struct Case {
        uint64_t target_after_ns;
        uint64_t at_least_ns;
    } cases[] = {{1, kMinGapNs}, {40000000, 40000000}, {1, kMinGapNs}};
    for (const Case& c : cases) {
        ASSERT_TRUE(vk_wait_submission(g_vk.last_frame_submission));
        uint64_t t0 = plat_now_ns();
        ASSERT_TRUE(vk_frame_begin(kBlack));
        vk_frame_end(nullptr, t0 + c.target_after_ns);
        vk_present_wait_idle();
        uint64_t took = plat_now_ns() - t0;
        EXPECT_GE(took, c.at_least_ns);
        EXPECT_EQ(g_vk.present.pending, 0);
    }
    ASSERT_NO_FATAL_FAILURE(frame_now(kBlack));  // and at once again afterwards
}

// The present thread's waits (for the frame before and, on this software
// driver, for the frame's own work) are booked under "present" and are not
// the game's: the game's wait time grows by the game thread's own waits alone.
TEST_F(VkWindow, ThePresentThreadsWaitsAreNotTheGames) {
    auto presents = [] {
        VkWaitRow rows[VK_WAIT_ROWS];
        vk_wait_rows(rows, false);
        for (const VkWaitRow& r : rows)
            if (r.reason && strcmp(r.reason, "present") == 0) return r.count;
        return (uint64_t)0;
    };
    vk_present_wait_idle();
    const uint64_t game = vk_submit_stats().gpu_wait_ns, own = vk_thread_wait_ns(), before = presents();
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(vk_frame_begin(kBlack));
        vk_frame_end(nullptr, plat_now_ns());
        vk_present_wait_idle();
    }
    EXPECT_GE(presents(), before + 3);
    EXPECT_EQ(vk_submit_stats().gpu_wait_ns - game, vk_thread_wait_ns() - own);
}

TEST_F(VkWindow, AFramesPassEndsAndResumesKeepingItsPicture) {
    TempDir dir;
    std::string path = dir / "kept.png";
    ASSERT_TRUE(vk_frame_begin(kRed));
    EXPECT_EQ(vk_target_format(), VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(vk_frame_cmd(), vk_cmd_main());
    vk_frame_pass_end();  // another pass could run here
    vk_frame_pass_resume();
    stderr_of([&] { vk_frame_end_now(path.c_str()); });
    int w = 0, h = 0;
    uint8_t* px = image_load(path.c_str(), &w, &h);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(px[0], 255);  // the resumed pass loaded the cleared red
    EXPECT_EQ(px[1], 0);
    image_free(px);
}

TEST_F(VkWindow, AResizeRebuildsTheSwapchain) {
    struct Size {
        int w, h;
    } sizes[] = {{400, 300}, {200, 150}, {320, 240}};
    for (const Size& s : sizes) {
        SDL_SetWindowSize(g_vk.window, s.w, s.h);
        SDL_PumpEvents();
        ASSERT_NO_FATAL_FAILURE(frame_now(kBlack));
        EXPECT_EQ(g_vk.sc_width, (uint32_t)s.w);
        EXPECT_EQ(g_vk.sc_height, (uint32_t)s.h);
    }
}

TEST_F(VkWindow, ARedFrameReadsBackRedAndOpaque) {
    TempDir dir;
    std::string path = dir / "red.png";
    std::string err = stderr_of([&] { frame_now(kRed, path.c_str()); });
    EXPECT_NE(err.find("[vk] saved " + path + " (" + std::to_string(g_vk.sc_width) + "x"), std::string::npos) << err;
    int w = 0, h = 0;
    uint8_t* px = image_load(path.c_str(), &w, &h);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ((uint32_t)w, g_vk.sc_width);
    EXPECT_EQ((uint32_t)h, g_vk.sc_height);
    int wrong = 0;
    for (int i = 0; i < w * h; i++)
        if (px[i * 4] != 255 || px[i * 4 + 1] != 0 || px[i * 4 + 2] != 0 || px[i * 4 + 3] != 255) wrong++;
    EXPECT_EQ(wrong, 0) << "first pixel " << (int)px[0] << "," << (int)px[1] << "," << (int)px[2] << ","
                        << (int)px[3];
    image_free(px);
}

TEST_F(VkWindow, ARebootWaitsForTheFrameThePresentThreadHolds) {
    ASSERT_TRUE(vk_frame_begin(kBlack));
    uint64_t target = plat_now_ns() + 100000000;
    vk_frame_end(nullptr, target);
    vk_reboot_release();
    EXPECT_EQ(g_vk.present.pending, 0);
    EXPECT_GE(plat_now_ns(), target);
    EXPECT_EQ(g_vk.last_texture, nullptr);
    vk_present_blank();  // the reboot's black frame
    EXPECT_GE(vk_completed_submission(), g_vk.last_frame_submission - 1);
}

TEST_F(VkWindow, AGamePresentIsOneFrameShownAndCounted) {
    HostTexture tex = {};
    uint64_t frame = vk_frame_number();
    uint64_t submission = g_vk.last_frame_submission;
    vk_present_texture(&tex);
    EXPECT_EQ(vk_frame_number(), frame + 1);
    EXPECT_GT(g_vk.last_frame_submission, submission);  // a window frame went out
    EXPECT_EQ(g_vk.last_texture, &tex);
    EXPECT_TRUE(vk_game_presents());
    vk_reboot_release();
    EXPECT_EQ(g_vk.last_texture, nullptr);
}
