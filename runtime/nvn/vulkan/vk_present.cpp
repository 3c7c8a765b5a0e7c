#include "nvn/vulkan/vk_present.h"

#include <SDL2/SDL_vulkan.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "config/settings.h"
#include "diag/fnprof.h"
#include "diag/log.h"
#include "game/boot_state.h"
#include "game/hooks.h"
#include "nvn/host_texture.h"
#include "nvn/nvn_device.h"
#include "nvn/nvn_window.h"
#include "nvn/render_scale.h"
#include "nvn/shader_jobs.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_frame.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/device/vk_swapchain.h"
#include "kernel/kernel.h"
#include "nvn/vulkan/exec/vk_counters.h"
#include "nvn/vulkan/exec/vk_exec.h"
#include "nvn/vulkan/exec/vk_gpuprof.h"
#include "nvn/vulkan/exec/vk_pass_readback.h"
#include "nvn/vulkan/exec/vk_render_stats.h"
#include "nvn/vulkan/present/framegen.h"
#include "nvn/vulkan/present/framegen_decide.h"
#include "nvn/vulkan/present/vk_post.h"
#include "nvn/vulkan/textures/vk_image_view.h"
#include "nvn/vulkan/textures/vk_texture.h"
#include "nvn/vulkan/textures/vk_texture_patch.h"
#include "nvn/vulkan/textures/vk_texture_upload.h"
#include "nvn/vulkan/present/shot_schedule.h"
#include "platform/env_settings.h"
#include "platform/plat.h"
#include "services/input/host_input.h"
#include "services/input/scripted_input.h"
#include "services/input/touch_screen.h"

namespace {

constexpr size_t kPathMax = 512;
constexpr uint64_t kAcquireBlockedNs = 30000001;
constexpr uint32_t kAcquireBlockedLogs = 20;
constexpr uint64_t kRealFrameAfterNs = 8333333;  // the real frame, after the in-between one

struct VkPresentState {
    // The main loop's paced frames and the game's presents never count at once.
    pthread_mutex_t steps_lock = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<uint8_t> game_presents{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> repeats{0};
    uint8_t repeating;  // set while vk_present_repeat_last presents the last texture again
    // Environment switches, read once.
    std::once_flag env_once;
    WindowShotRange window_shot;
    const char* shot_path;  // QUINTREL_SHOT_PATH, null when unset
    bool exit_after_shot;
    double fps_interval;
    long slow_frame_ms, slow_frame_until;  // QUINTREL_SLOW_FRAME_MS / _UNTIL (a test's slow frames)
    float force_hz;  // QUINTREL_FORCE_DISPLAY_HZ (0: the display's own)
    const char* shot_at;  // QUINTREL_SHOT_AT's read position, null when unset
    long framegen_shot;   // QUINTREL_FRAMEGEN_SHOT: the first frame of the one frame-generation shot
    long screenshot_every, screenshot_from;  // QUINTREL_SCREENSHOT_EVERY / _FROM
    bool any_pace;   // QUINTREL_FRAMEGEN_ANY_PACE
    uint64_t debug_first;   // QUINTREL_DEBUG_FRAME (or the frame after an F9 press); 0: none
    uint64_t debug_count;   // QUINTREL_DEBUG_FRAMES, at least 1
    // Presenting thread only.
    uint32_t acquire_blocked_logs;
    uint64_t fps_frames;
    double fps_last_frame, fps_max_gap, fps_last_log;
    uint64_t fg_checked_seen, fg_generated_seen;
    // Frame generation.
    uint32_t history_index;  // the history image that receives this frame
    uint8_t gen_shown;       // an in-between frame preceded the previous real frame
    uint8_t fg_logged;
    FramegenState fg_state;
    // The view transform of the last frame (offset x, y, scale x, y).
    float view_transform[4] = {0, 0, 1, 1};
    // The overlay drawn over every window frame (registered by the menu).
    std::atomic<void (*)(const VkOverlayTarget&)> overlay_frame{nullptr};
    std::atomic<void (*)(const VkOverlayTarget&)> overlay_last{nullptr};
};
VkPresentState g_present;

constexpr float kBlack[4] = {0.0f, 0.0f, 0.0f, 1.0f};

void read_env() {
    std::call_once(g_present.env_once, [] {
        g_present.window_shot = window_shot_parse(env_get("QUINTREL_WINDOW_SHOT"));
        const char* p = env_get("QUINTREL_SHOT_PATH");
        g_present.shot_path = p && *p ? p : nullptr;
        g_present.exit_after_shot = env_get("QUINTREL_EXIT_AFTER_SHOT") != nullptr;
        const char* fi = env_get("QUINTREL_FPS_INTERVAL");
        double v = fi ? strtod(fi, nullptr) : 0;
        g_present.fps_interval = v > 0 ? v : 2.0;
        const char* slow = env_get("QUINTREL_SLOW_FRAME_MS");
        g_present.slow_frame_ms = slow ? strtol(slow, nullptr, 10) : 0;
        const char* until = env_get("QUINTREL_SLOW_FRAME_UNTIL");
        g_present.slow_frame_until = until ? strtol(until, nullptr, 10) : 0;
        g_present.shot_at = env_get("QUINTREL_SHOT_AT");
        const char* fg_shot = env_get("QUINTREL_FRAMEGEN_SHOT");
        g_present.framegen_shot = fg_shot ? strtol(fg_shot, nullptr, 10) : 0;
        const char* every = env_get("QUINTREL_SCREENSHOT_EVERY");
        g_present.screenshot_every = every ? strtol(every, nullptr, 10) : 0;
        const char* from = env_get("QUINTREL_SCREENSHOT_FROM");
        g_present.screenshot_from = from ? strtol(from, nullptr, 10) : 0;
        if ((g_present.shot_at && *g_present.shot_at) || (g_present.screenshot_every > 0 && g_present.screenshot_from)) {
            mkdir("build", 0755);
            mkdir("build/frames", 0755);
        }
        const char* hz = env_get("QUINTREL_FORCE_DISPLAY_HZ");
        g_present.force_hz = hz ? strtof(hz, nullptr) : 0.0f;
        g_present.any_pace = env_get("QUINTREL_FRAMEGEN_ANY_PACE") != nullptr;
        const char* df = env_get("QUINTREL_DEBUG_FRAME");
        long first = df ? strtol(df, nullptr, 10) : 0;
        g_present.debug_first = first > 0 ? (uint64_t)first : 0;
        const char* dn = env_get("QUINTREL_DEBUG_FRAMES");
        long count = dn ? strtol(dn, nullptr, 10) : 1;
        g_present.debug_count = count > 1 ? (uint64_t)count : 1;
    });
}

// The window shot of the frame numbered frame (counted from 0) into out:
// the scheduled shot, else the input verb's pending one; false for none.
bool window_shot_path(uint64_t frame, char* out, size_t capacity, bool* scheduled) {
    *scheduled = window_shot_due(g_present.window_shot, frame);
    if (*scheduled) {
        const char* pattern = g_present.shot_path ? g_present.shot_path : "build/window.png";
        if (shot_path_format(pattern, frame + 1, out, capacity)) return true;
        rt_log("[vk] shot path too long: %s\n", pattern);
        *scheduled = false;
        return false;
    }
    host_input_shot_take(out, (unsigned)capacity);
    return out[0] != 0;
}

// The frame-rate line every interval: frames per second, the largest gap
// between two frames, and with frame generation on its counts.
void fps_log(uint64_t frame) {
    double now = plat_now_ns() / 1e9;
    if (g_present.fps_last_frame > 0 && now - g_present.fps_last_frame > g_present.fps_max_gap)
        g_present.fps_max_gap = now - g_present.fps_last_frame;
    g_present.fps_last_frame = now;
    if (g_present.fps_last_log == 0) g_present.fps_last_log = now;  // the first interval starts here
    if (now - g_present.fps_last_log < g_present.fps_interval) return;
    char gen[64] = "";
    uint64_t checked = framegen_checked(), generated = framegen_generated();
    if (g_settings.frame_gen != 0)
        snprintf(gen, sizeof gen, " gen %llu/%llu", (unsigned long long)(generated - g_present.fg_generated_seen),
                 (unsigned long long)(checked - g_present.fg_checked_seen));
    char counts[2048];
    rt_log("[vk] t=%.1f frame %llu %.1f fps%s max %.0fms level %s (%s)\n", now, (unsigned long long)frame,
           g_present.fps_frames / (now - g_present.fps_last_log), gen, g_present.fps_max_gap * 1000.0,
           hook_level_name(), vk_command_counts(counts, sizeof counts));
    g_present.fps_max_gap = 0;
    g_present.fps_frames = 0;
    g_present.fps_last_log = now;
    g_present.fg_checked_seen = checked;
    g_present.fg_generated_seen = generated;
}

// The game's texture as a picture to present (uploaded when needed, marked
// presented): level 0 and layer 0, an sRGB texture read through its UNORM
// format so that the stored values pass through; none for a missing, empty
// or depth/stencil texture.
PostInput game_picture(HostTexture* tex) {
    if (!tex || tex->width == 0 || tex->height == 0) return {};
    BackendTexture* bt = vk_texture_get(tex, false);
    if (!bt || !bt->image || bt->aspect != VK_IMAGE_ASPECT_COLOR_BIT) return {};
    vk_texture_mark_presented(tex);
    VkImageView view = vk_picture_view(bt);
    if (!view) return {};
    return {view, bt->width, bt->height};
}

// The game picture's place in a target of w x h (the open frame, or a
// history image), once per opened frame: the render scale (and its
// letterbox, handed to the scalable textures), the hooks' view transform,
// the touch mapping; then the picture through the post passes.
void draw_game_frame(VkCommandBuffer cmd, const PostInput& picture, uint64_t frame, uint32_t w, uint32_t h,
                     PostImage* target) {
    hook_frame_begin();
    RenderScale rs = {};
    render_scale_update(w, h, hook_wide_aspect(), plat_now_ns() / 1e9, -1.0, &rs);
    float* t = g_present.view_transform;
    t[0] = t[1] = 0.0f;
    t[2] = t[3] = 1.0f;
    hook_view_transform((float)frame, (float)rs.aspect, t);
    touch_set_viewport(rs.offset_x, rs.offset_y, rs.target_width, rs.target_height, w, h);
    hook_frame_scaled();
    vk_render_scale_set((float)rs.scale_x, (float)rs.scale_y);
    PresentParams params = {{nvn_window_origin_mode() == 0 ? 1.0f : 0.0f, 0, 0, 0}, {t[0], t[1], t[2], t[3]}};
    vk_post_present(cmd, picture, (float)rs.offset_x, (float)rs.offset_y, (float)rs.target_width,
                    (float)rs.target_height, params, target);
}

// Saves the game's picture as it is presented, at its own size (times the
// view transform's scale for "frame_" names, at most 16384; a size that is
// not a number or zero saves nothing).
void capture_picture(const PostInput& picture, const char* path) {
    if (!picture.view) return;
    bool frame_name = strstr(path, "frame_") != nullptr;
    const float* t = g_present.view_transform;
    double w = picture.width, h = picture.height;
    if (frame_name) w *= t[2], h *= t[3];
    if (!(w >= 1.0 && h >= 1.0)) return;
    w = std::min(std::nearbyint(w), (double)VK_POST_MAX_SIZE);
    h = std::min(std::nearbyint(h), (double)VK_POST_MAX_SIZE);
    float flip = nvn_window_origin_mode() == 0 && !strstr(path, "window") ? 1.0f : 0.0f;
    PresentParams params = {{flip, 0, 0, 0}, {0, 0, 1, 1}};
    if (frame_name) memcpy(params.crop, t, sizeof params.crop);
    vk_post_capture(picture.view, (uint32_t)w, (uint32_t)h, params, path);
}

// QUINTREL_SHOT_AT and QUINTREL_SCREENSHOT_EVERY: the game's picture of the
// frame numbered n.
void screenshots(const PostInput& picture, uint64_t n) {
    char path[kPathMax];
    if (g_present.shot_at && shot_at_due(&g_present.shot_at, n)) {
        snprintf(path, sizeof path, "build/frames/frame_%05llu.png", (unsigned long long)n);
        capture_picture(picture, path);
    }
    if (screenshot_every_due(g_present.screenshot_every, g_present.screenshot_from, n, path, sizeof path)) {
        capture_picture(picture, path);
        if (g_present.screenshot_from == 0 && g_present.exit_after_shot) {
            fflush(stderr);
            _exit(0);
        }
    }
}

// Ends a window frame with its shot (scheduled or pending), presenting at
// target (0: now); after the range's last shot QUINTREL_EXIT_AFTER_SHOT ends
// the process.
void frame_end_with_shot(uint64_t frame, uint64_t target) {
    char path[kPathMax];
    bool scheduled = false;
    bool shot = window_shot_path(frame, path, sizeof path, &scheduled);
    vk_frame_end(shot ? path : nullptr, target);
    if (scheduled && g_present.exit_after_shot && window_shot_last(g_present.window_shot, frame + 1)) {
        fflush(stderr);
        _exit(0);
    }
}

}  // namespace

bool vk_frame_overlay_target(VkOverlayTarget* out) {
    if (!g_vk.frame_open || g_vk.frame_target) return false;
    uint32_t i = g_vk.image_index;
    *out = {vk_cmd_main(), g_vk.sc_images[i], g_vk.sc_views[i], (VkFormat)g_vk.sc_format, g_vk.sc_width,
            g_vk.sc_height};
    return true;
}

namespace {

// The overlay over the open window frame, after its picture: a new one, or
// (again) the last one recorded once more. The frame's pass is ended around
// the hook, which renders on its own.
void draw_overlay(bool again) {
    void (*hook)(const VkOverlayTarget&) = again ? g_present.overlay_last.load() : g_present.overlay_frame.load();
    if (!hook || !g_vk.frame_open || g_vk.frame_target) return;
    vk_frame_pass_end();
    VkOverlayTarget t;
    vk_frame_overlay_target(&t);
    hook(t);
    vk_frame_pass_resume();
}

// With frame generation on: the frame goes into a history image; when it
// may, an in-between frame of the previous and this one is shown at once and
// this one 8.33 ms later. False when no frame could be opened.
bool present_with_history(const PostInput& picture, uint64_t frame) {
    VkPresentState& st = g_present;
    uint32_t w = g_vk.sc_width, h = g_vk.sc_height;
    // Each submission has its own command buffer: asked for again after every frame end.
    VkCommandBuffer cmd = vk_cmd_main();
    PostImage* cur = vk_history_image((int)st.history_index, w, h);
    // The game's picture is drawn here once backend textures exist; until
    // then the history image holds the frame's clear colour.
    vk_post_fill(cmd, cur, kBlack);
    draw_game_frame(cmd, picture, frame, w, h, cur);
    FramegenInfo info = {};
    info.width = w;
    info.height = h;
    info.format = g_vk.sc_format;
    memcpy(info.transform, st.view_transform, sizeof info.transform);
    info.now = plat_now_ns();
    info.display_hz = st.force_hz > 0 ? st.force_hz : g_vk.display_hz.load();
    info.history = 1;
    info.repeating = st.repeating;
    info.any_pace = st.any_pace;
    bool eligible = framegen_frame_ok(&st.fg_state, info);
    // One shot of an in-between frame with its two real frames, under a base name.
    char base[kPathMax] = "";
    if (st.framegen_shot > 0 && eligible && frame + 1 >= (uint64_t)st.framegen_shot) {
        st.framegen_shot = 0;
        snprintf(base, sizeof base, "%s", st.shot_path ? st.shot_path : "build/framegen");
    }
    bool generated = false;
    uint64_t t_gen = 0;
    if (eligible && vk_frame_begin(kBlack)) {
        cmd = vk_cmd_main();
        if (g_vk.sc_width != w || g_vk.sc_height != h) {
            rt_log("[framegen] the window changed size under the in-between frame: this frame's own goes there\n");
            st.history_index ^= 1;
            st.gen_shown = 0;
            vk_present_plain(cmd, cur);
            draw_overlay(false);
            frame_end_with_shot(frame, 0);
            return true;
        }
        PostImage* prev = vk_history_image((int)(st.history_index ^ 1), w, h);
        vk_frame_pass_end();
        PostImage* gen = vk_post_image(VK_POST_GENERATED, w, h, VK_FORMAT_R8G8B8A8_UNORM);
        vk_framegen_into(cmd, prev, cur, 0.5f, st.gen_shown == 0, gen);
        vk_cmd_full_barrier(cmd);
        vk_frame_pass_resume();
        vk_present_plain(cmd, gen);
        draw_overlay(false);
        char path[kPathMax + 16];
        snprintf(path, sizeof path, "%s_gen.png", base);
        vk_frame_end(base[0] ? path : nullptr, 0);
        if (base[0]) {
            snprintf(path, sizeof path, "%s_prev.png", base);
            vk_post_save_png(prev, path);
            snprintf(path, sizeof path, "%s_cur.png", base);
            vk_post_save_png(cur, path);
            rt_log("[framegen] shot %s_prev / _gen / _cur.png\n", base);
        }
        t_gen = plat_now_ns();
        if (!st.fg_logged) {
            st.fg_logged = 1;
            rt_log("[framegen] on %ux%u display %.0f Hz\n", w, h, info.display_hz);
        }
        generated = true;
    }
    st.gen_shown = generated;
    st.history_index ^= 1;
    if (!vk_frame_begin(kBlack)) return false;
    vk_present_plain(vk_cmd_main(), cur);
    // After an in-between frame the real one shows the same overlay again.
    draw_overlay(generated);
    frame_end_with_shot(frame, generated ? t_gen + kRealFrameAfterNs : 0);
    return true;
}

// Debug frames: the executor logs its records on frames from the first debug
// frame (QUINTREL_DEBUG_FRAME, or the frame after an F9 press) for
// QUINTREL_DEBUG_FRAMES frames; next is the number of the frame to come.
// The GPU profile of a frame listed in QUINTREL_GPUPROF_AT is reported at
// the end of that frame.
void debug_frames(uint64_t next) {
    if (input_debug_capture_request.exchange(0)) g_present.debug_first = next;
    uint64_t first = g_present.debug_first;
    bool on = first != 0 && next >= first && next - first < g_present.debug_count;
    g_vk_exec.debug_frame = on;
    if (vk_gpuprof_marks_on()) {
        vk_gpuprof_marks_set(false);
        vk_gpuprof_report();
    }
    if (vk_frame_listed(env_get("QUINTREL_GPUPROF_AT"), next)) vk_gpuprof_marks_set(true);
    if (on) rt_log("===== debug frame %llu =====\n", (unsigned long long)next);
}

}  // namespace

void vk_frame_steps() {
    pthread_mutex_lock(&g_present.steps_lock);
    shader_prefetch_stats_tick(g_vk.frame_number.load());
    uint64_t frame = g_vk.frame_number.fetch_add(1) + 1;
    g_vk.frame_stamp.fetch_add(1);
    input_frame_tick(frame);
    fnprof_frame(frame);
    hook_frame_done(frame);
    reboot_at_check(frame);
    hook_frame_end();
    pthread_mutex_unlock(&g_present.steps_lock);
}

void vk_set_overlay_hooks(void (*frame)(const VkOverlayTarget&), void (*record_last)(const VkOverlayTarget&)) {
    g_present.overlay_frame.store(frame);
    g_present.overlay_last.store(record_last);
}

uint64_t vk_present_dropped() { return g_present.dropped.load(); }

uint64_t vk_present_repeats() { return g_present.repeats.load(); }

void vk_present_repeat_last() {
    g_present.repeats.fetch_add(1);
    if (!g_vk.last_texture) {
        plat_sleep_until_ns(plat_now_ns() + 16000000);
        return;
    }
    g_present.repeating = 1;
    vk_present_texture(g_vk.last_texture);
    g_present.repeating = 0;
}

bool vk_game_presents() { return g_present.game_presents.load() != 0; }

void vk_present_texture(HostTexture* tex) {
    read_env();
    vk_probe_lazy_report();
    g_present.game_presents.store(1);
    g_vk.last_texture = tex;
    PostInput picture = game_picture(tex);
    vk_pass_end_now();  // the game's open render pass
    const uint64_t t0 = plat_now_ns();
    uint64_t frame = g_vk.frame_number.load();
    bool opened = false;
    bool dropped = present_drop_frame.load() != 0;
    if (dropped) g_present.dropped.fetch_add(1);
    bool framegen = g_settings.frame_gen != 0 && g_vk.window && !dropped;
    if (framegen) {
        int w = 0, h = 0;
        SDL_Vulkan_GetDrawableSize(g_vk.window, &w, &h);
        if (w > 0 && h > 0 &&
            (g_vk.rebuild_requested.exchange(0) || (uint32_t)w != g_vk.sc_width || (uint32_t)h != g_vk.sc_height))
            vk_swapchain_rebuild();
        framegen = g_vk.swapchain && g_vk.sc_width && g_vk.sc_height;
    }
    if (framegen) {
        opened = present_with_history(picture, frame);
    } else if (!dropped && g_vk.window) {
        // A fast-forwarded (dropped) present opens no window frame but still counts.
        uint64_t t = plat_now_ns();
        opened = vk_frame_begin(kBlack);
        uint64_t took = plat_now_ns() - t;
        if (took >= kAcquireBlockedNs && g_present.acquire_blocked_logs++ < kAcquireBlockedLogs)
            rt_log("[vk] acquire blocked %llums\n", (unsigned long long)(took / 1000000));
        if (opened) {
            draw_game_frame(vk_cmd_main(), picture, frame, g_vk.sc_width, g_vk.sc_height, nullptr);
            draw_overlay(false);
            // Never eligible without a history image; the state starts again.
            FramegenInfo none = {};
            framegen_frame_ok(&g_present.fg_state, none);
            frame_end_with_shot(frame, 0);
        }
    }
    if (!opened) vk_submit_plain();
    vk_hitch_report(frame, plat_now_ns() - t0);
    ++g_present.fps_frames;
    vk_frame_steps();
    vk_pace_update(kernel_blocked_ns());
    vk_scene_check();
    screenshots(picture, frame + 1);
    // From frame 2601 on (until QUINTREL_SLOW_FRAME_UNTIL), each frame takes that much longer.
    uint64_t n = frame + 1;
    long slow = std::min(g_present.slow_frame_ms, 60000L);
    bool until = g_present.slow_frame_until <= 0 || (uint64_t)g_present.slow_frame_until > n;
    if (slow > 0 && n >= 2601 && until) plat_sleep_until_ns(plat_now_ns() + (uint64_t)slow * 1000000);
    debug_frames(frame + 1);
    fps_log(frame + 1);
}
