// The runtime program on the fixture game with a real window (an X server of
// the test's own, lavapipe, the validation layer): closing the window ends
// the process cleanly and leaves the pipeline-cache file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/runtime_run.h"
#include "support/test_files.h"
#include "support/test_output.h"
#include "support/xvfb.h"

namespace {

constexpr uint8_t kStayPriority = 45;  // the fixture's threads stay in the kernel
constexpr uint8_t kQuickPriority = 44; // the fixture game ends its process within milliseconds

// The run's environment: its own display, SDL's X11 driver, the GPU test set.
std::vector<std::string> window_env(const Xvfb& x) {
    std::vector<std::string> env = {"DISPLAY=" + x.display, "SDL_VIDEODRIVER=x11"};
    for (const char* const* e = gpu_test_env_entries(); *e; e++) env.push_back(*e);
    return env;
}

// Closes the window once the device is up, as the player would, noting the
// window's icon first; never stops the run.
std::string g_display;
bool g_closed = false;
uint32_t g_icon_w = 0, g_icon_h = 0;
bool close_when_up(const std::string& log) {
    if (!g_closed && log.find("[vk] shader global memory:") != std::string::npos) {
        x_window_icon(g_display, "corvale", &g_icon_w, &g_icon_h);
        g_closed = x_window_close(g_display, "corvale");
    }
    return false;
}

void expect_no_validation_message(const std::string& log) {
    EXPECT_EQ(log.find("Validation Error"), std::string::npos) << log;
    EXPECT_EQ(log.find("VUID-"), std::string::npos) << log;
}

}  // namespace

TEST(VkWindowProcess, ClosingTheWindowEndsWithZeroAndSavesThePipelineCache) {
    Xvfb x;
    ASSERT_FALSE(x.display.empty());
    g_display = x.display;
    g_closed = false;
    std::string root = make_root();
    std::string game = make_game(root, kStayPriority);
    // The icon the build writes beside the program, beside the run's copy.
    copy_file(std::string(CORVALE_BINARY_DIR) + "/runtime/icon.png", root + "/bin/icon.png");
    RuntimeRun r = run_runtime(root, {game}, window_env(x), close_when_up);
    std::string log = r.log();
    EXPECT_TRUE(r.exited_with(0)) << "status " << r.status << "\n" << log << r.err;
    EXPECT_NE(log.find("[vk] using llvmpipe"), std::string::npos) << log;
    EXPECT_EQ(log.find("[vk] no display"), std::string::npos) << log;
    EXPECT_NE(log.find("window closed\n"), std::string::npos) << log;
    EXPECT_EQ(g_icon_w, 64u);
    EXPECT_EQ(g_icon_h, 64u);
    EXPECT_TRUE(exists(root + "/data/cache/vk_pipelines.bin")) << log;
    EXPECT_FALSE(exists(root + "/data/cache/vk_pipelines.bin.tmp"));
    expect_no_validation_message(log);
    remove_root(root);
}

// Without a display (CI has none) the device is made without a window: with
// SDL's dummy video driver, and with no video device at all.
TEST(VkWindowProcess, WithoutADisplayTheDeviceRunsWithoutAWindow) {
    for (const char* video : {"SDL_VIDEODRIVER=dummy", "SDL_VIDEODRIVER="}) {
        std::string root = make_root();
        std::string game = make_game(root, kStayPriority);
        std::vector<std::string> env = {video, "DISPLAY=", "WAYLAND_DISPLAY="};
        for (const char* const* e = gpu_test_env_entries(); *e; e++) env.push_back(*e);
        RuntimeRun r = run_runtime(root, {game}, env, [](const std::string& log) {
            return log.find("[vk] shader global memory:") != std::string::npos;
        });
        std::string log = r.log();
        expect_in_order(log,
                        {"[vk] no display: the device runs without a window\n", "[vk] using llvmpipe",
                         "[vk] shader global memory: per-draw copies of the storage buffers (no host memory "
                         "import)\n"},
                        video);
        expect_no_validation_message(log);
        remove_root(root);
    }
}

// The fixture game ends its process while the renderer is still starting (or
// before it began): the exit waits for the start or cancels it, so the run
// ends with 0, no crash report and the exit line, every time. Without the
// wait most of these runs crashed inside the window system's set-up.
TEST(VkWindowProcess, AnExitDuringTheRenderersStartEndsCleanly) {
    Xvfb x;
    ASSERT_FALSE(x.display.empty());
    std::string root = make_root();
    std::string game = make_game(root, kQuickPriority);
    for (int run = 0; run < 6; run++) {
        RuntimeRun r = run_runtime(root, {game}, window_env(x));
        std::string log = r.log();
        EXPECT_TRUE(r.exited_with(0)) << "run " << run << " status " << r.status << "\n" << log << r.err;
        EXPECT_EQ(log.find("host backtrace"), std::string::npos) << "run " << run << "\n" << log;
        EXPECT_EQ(log.find("FATAL"), std::string::npos) << "run " << run << "\n" << log;
        EXPECT_NE(log.find("[guest] fixture: done\n"), std::string::npos) << log;
        EXPECT_NE(log.find("\ncorvale: 0 frames presented, exit status 0\n"), std::string::npos) << log;
        // The terminal gets the start line and the exit line, nothing else.
        EXPECT_EQ(r.err, "corvale: running " + game + ", log in " + root + "/corvale_log/corvale.log\n" +
                             "corvale: 0 frames presented, exit status 0\n");
        expect_no_validation_message(log);
    }
    remove_root(root);
}
