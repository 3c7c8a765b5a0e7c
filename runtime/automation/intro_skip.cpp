/*
 * Ends the game's boot intro presentation through two guest overrides and, on a background thread,
 * drives the title screen into the online course mode with five timed presses. The hooks record in
 * g_marks how often and on which frame they last ran, and the thread reads this to tell that the
 * title is up. skipsel_reset advances the generation, so the next tick throws g_run away and
 * starts a fresh run. Each tick reads the scene manager, decides once per run whether the sequence
 * is active, and then drive() claims the controls, waits for a steady frame rate, presses and
 * confirms that the scene changed. g_run_lock keeps ticks one at a time.
 */
#include "automation/intro_skip.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "automation/controls.h"
#include "config/settings.h"
#include "cpu/dispatch.h"
#include "cpu/registry.h"
#include "diag/log.h"
#include "game/boot_state.h"
#include "nvn/vulkan/vk_boot.h"
#include "platform/env_settings.h"
#include "platform/plat.h"
#include "services/input/host_input.h"
#include "services/input/scripted_input.h"

// Written by ticks, finish() and the reset hook; the input gate and the title-phase test read it
// without g_run_lock.
std::atomic<int32_t> skipsel_state{SKIPSEL_UNDECIDED};
AutomationProgress g_automation_progress{};

namespace {

// Guest addresses and offsets of the supported release.
constexpr uint64_t kAppear = 0x70017E4340;      // the intro presentation's appear step
constexpr uint64_t kInMain = 0x70017E49F0;      // its main step
constexpr uint64_t kChangeState = 0x70008B9320; // (object + 0x238, 4) ends the presentation
constexpr uint64_t kStateWord = 0x240;          // u32 in the presentation object
constexpr uint64_t kStateTarget = 0x238;
constexpr uint64_t kDoneFlag = 0x28D;           // byte set after the game's own step ran
constexpr uint64_t kSceneMgrPtr = 0x7002A390D8; // u64, 0 until the game made it
constexpr uint64_t kSceneWords = 0x320;         // 16 u32 from here are dumped
// Index 7 of the 16 dumped words ((0x33C - 0x320) / 4 = 7); the busy word below is index 9.
constexpr int kSceneIdWord = (0x33C - 0x320) / 4;
constexpr int kSceneBusyWord = (0x344 - 0x320) / 4;  // its low byte: a scene is loading

constexpr const char* kModeName = "Online Courses";  // the game's online course mode
constexpr AutomationOwner kOwner = AUTOMATION_INTRO_SKIP;

struct IntroPressRow {
    uint64_t buttons;
    uint64_t wait;  // frames before the press
    const char* label;
    uint64_t held;  // frames
};
// Each row is pressed wait frames after the previous press ended and is held for held frames: the
// second row comes at the earliest 30 + 200 = 230 frames after the first, and never within one
// second of wall time of it.
const IntroPressRow kPresses[5] = {
    {0xC0, 0, "L+R on the title screen", 30},
    {0x4000, 200, "Play", 8},
    {0x1, 60, "open Play", 8},
    {0x8000, 300, kModeName, 8},
    {0x1, 60, "open Online Courses", 8},
};
// Must equal the table's length: step == kSteps means every row was pressed and confirmation runs.
constexpr size_t kSteps = 5;

// Words the hooks (game threads), the reset hook and the thread share.
struct SkipselMarks {
    std::atomic<uint64_t> hook_calls;
    std::atomic<uint64_t> first_frame, last_frame;  // of the hook calls
    std::atomic<uint64_t> last_ns;                  // monotonic time of the last call
    std::atomic<uint32_t> state_word;               // the object's state word at the last call
    // Advanced by each reset; a tick that finds it different from g_run.generation starts a new
    // run.
    std::atomic<int32_t> generation;
};
SkipselMarks g_marks{};

// The thread's own run of the sequence.
struct SkipselRun {
    int32_t generation;
    bool started;           // a generation was taken
    bool saw_manager;       // the scene manager was seen in this run
    bool active;            // the setting was on when it was seen
    bool finished;
    size_t step;
    uint64_t base_frame;
    bool press_made, press_reported;
    uint64_t press_frame, press_hits;
    double press_time;
    uint64_t next_press;    // 0: clear
    bool steady;
    uint64_t steady_frame;
    bool window_open;
    double window_time;
    uint64_t window_frame;
    bool timer_on;
    double timer_start;
    uint32_t first_scene;
    bool scene_known;
    uint32_t scene_logged;
    bool changed;
    uint64_t changed_frame;
    // Extra presses made while the mode's scene has not appeared; the run gives up after 2.
    int retries;
    uint64_t diag_frame;
    bool driving;
};
SkipselRun g_run;
std::mutex g_run_lock;  // one tick at a time owns g_run (the thread's, or one stepped by a caller)

void dump_scene(const char* label, const SkipselTickIn* in) {
    char line[512];
    int n = snprintf(line, sizeof line, "[mod] skip mode select: %s (frame %llu) scene mgr %llx:", label,
                     (unsigned long long)in->frame, (unsigned long long)in->scene_mgr);
    // The test on n stops the loop once snprintf truncates (n reaches the buffer size) or returns
    // a negative value, so no write goes past line.
    for (int i = 0; i < 16 && n > 0 && (size_t)n < sizeof line; i++)
        n += snprintf(line + n, sizeof line - n, " %x", in->words[i]);
    rt_log("%s\n", line);
}

// False while a higher owner (a course being taken to the game) holds the
// controls: the sequence then waits for them.
bool drive_on() {
    // driving is set before the claim, so the input gate already holds back the player while a
    // course take still owns the controls and the claim fails.
    g_automation_progress.driving.store(1);
    g_run.driving = true;
    return automation_claim(kOwner);
}

// Pacing and sound go back to normal only when this automation holds the
// controls, so neither a reset tick nor the end of this run cuts short a
// course take's fast-forward.
void drive_off() {
    automation_release(kOwner);
    g_automation_progress.driving.store(0);
    g_run.driving = false;
}

void publish(const char* label, float progress) {
    g_automation_progress.label.store(label);
    g_automation_progress.progress.store(progress);
}

void finish() {
    skipsel_state.store(SKIPSEL_DONE);
    drive_off();
    g_run.finished = true;
}

void press(const SkipselTickIn* in, uint64_t buttons, uint64_t held) {
    // Snapshot of the poll counter so the report 30 frames later can tell how often the game's pad
    // poll took this press.
    g_run.press_hits = g_input_overrides.poll_hits.load();
    g_run.press_time = in->now;
    g_run.press_frame = in->frame;
    g_run.press_made = true;
    g_run.press_reported = false;
    automation_press(kOwner, buttons, in->frame + held);
}

double seconds_since_hook(double now) {
    // -1 before any hook call; hooks_quiet never looks at it then, because it first requires calls
    // > 0.
    if (g_marks.hook_calls.load() == 0) return -1.0;
    return now - (double)g_marks.last_ns.load() / 1e9;
}

// The hooks' shared body: the step at addr of the presentation object in x0.
void skipsel_hook(GuestContext* ctx, uint64_t addr) {
    uint64_t obj = ctx->x[0];
    // The range must reach kDoneFlag, the highest offset the hook touches, hence kDoneFlag + 1
    // bytes.
    bool in_range = plat_guest_range_contains(obj, kDoneFlag + 1);
    uint32_t word = in_range ? __atomic_load_n((uint32_t*)(uintptr_t)(obj + kStateWord), __ATOMIC_RELAXED) : 0;
    uint64_t frame = vk_frame_number();
    if (g_marks.hook_calls.fetch_add(1) == 0) g_marks.first_frame.store(frame);
    g_marks.last_frame.store(frame);
    g_marks.last_ns.store(plat_now_ns());
    g_marks.state_word.store(word);
    // The marks above are recorded in every case, so the title-phase test also works with
    // skip_mode_select on. The presentation is cut short only with skip_intro on, skip_mode_select
    // off and the object in guest memory; otherwise the game's step runs unchanged.
    if (!(g_settings.skip_intro && !g_settings.skip_mode_select) || !in_range) {
        guest_call_orig(ctx, addr);
        return;
    }
    // With the state word 0 the game's own step runs once before the presentation is ended, and
    // the done flag records that it ran.
    if (word == 0) {
        guest_call_orig(ctx, addr);
        *(volatile uint8_t*)(uintptr_t)(obj + kDoneFlag) = 1;
    }
    // The state change takes the target field's address in x0 and the value 4 in x1, and the
    // hooked step then returns 0 to its caller.
    ctx->x[0] = obj + kStateTarget;
    ctx->x[1] = 4;
    guest_call(ctx, kChangeState);
    ctx->x[0] = 0;
}

void skipsel_hook_appear(GuestContext* ctx) { skipsel_hook(ctx, kAppear); }
void skipsel_hook_inmain(GuestContext* ctx) { skipsel_hook(ctx, kInMain); }

struct SkipselRegister {
    SkipselRegister() {
        override_register(kAppear, skipsel_hook_appear, "mod: skip boot intro presentation (cAppear)");
        override_register(kInMain, skipsel_hook_inmain, "mod: skip boot intro presentation (cInMain)");
    }
};
SkipselRegister skipsel_register;

void* skipsel_thread(void*) {
    // The log switch is read once, when the thread starts.
    const bool log = env_get("RAVOVE_SKIP_MODE_SELECT_LOG") != nullptr;
    for (;;) {
        SkipselTickIn in = {};
        in.frame = vk_frame_number();
        in.now = (double)plat_now_ns() / 1e9;
        in.reboot_pending = reboot_pending() != REBOOT_NONE;
        in.mode_select = g_settings.skip_mode_select != 0;
        in.log = log;
        skipsel_read_scene(&in);
        skipsel_tick(&in);
        // One tick every 20 ms; a tick that is already running blocks the next one on g_run_lock.
        usleep(20000);
    }
    return nullptr;
}

// The sequence's presses and their confirmation (steps 8 to 11 of a tick).
void drive(const SkipselTickIn* in, uint32_t scene, bool loading) {
    SkipselRun& r = g_run;
    const uint64_t f = in->frame;
    if (r.step < kSteps) {
        // drive_on() is called on every tick, and each successful claim restarts the fast-forward
        // count; while a higher owner holds the controls, the tick does nothing further.
        if (!drive_on()) return;
        if (!r.press_made) {
            // Before the first press, progress creeps toward 0.15 over 900 frames: 450 frames
            // after the run began give 0.15 * 0.5 = 0.075.
            double p = (double)(f - r.base_frame) / 900.0;
            publish("Waiting for the title screen", 0.15f * (float)(p < 1.0 ? p : 1.0));
        } else {
            // After a press, progress is 0.2 + 0.7 * step / 5: at step 2 that is 0.48.
            publish(kPresses[r.step].label, 0.2f + 0.7f * (float)r.step / (float)kSteps);
        }
    }
    // Steadiness over windows of at least one second of wall time.
    if (!r.window_open) {
        r.window_open = true;
        r.window_time = in->now;
        r.window_frame = f;
    } else if (in->now - r.window_time >= 1.0) {
        // Frames per wall-clock second over the window: 50 frames in 1.04 s gives a rate of about
        // 48, which counts as steady.
        double rate = (double)(f - r.window_frame) / (in->now - r.window_time);
        // A slow or loading window drops steadiness and clears the scheduled press, which is set
        // again from the row's wait once the rate is steady.
        if (rate < 45.0 || loading) {
            r.steady = false;
            r.next_press = 0;
        } else if (!r.steady) {
            r.steady = true;
            r.steady_frame = f;
        }
        r.window_time = in->now;
        r.window_frame = f;
    }
    if (r.step < kSteps) {
        uint64_t calls = g_marks.hook_calls.load();
        // The title counts as up once the hooks have been silent for 180 frames and 2.5 s, or more
        // than 2399 frames after the run began; the rate must also have been steady for 120
        // frames.
        bool hooks_quiet = calls > 0 && f - g_marks.last_frame.load() >= 180 && seconds_since_hook(in->now) >= 2.5;
        bool title_up = hooks_quiet || f - r.base_frame > 2399;
        if (!(r.steady && title_up && f - r.steady_frame >= 120)) return;
        const IntroPressRow& row = kPresses[r.step];
        if (r.next_press == 0) r.next_press = f + row.wait;
        // Two gates: the scheduled frame, and one second of wall time since the last press.
        if (f < r.next_press || (r.press_made && in->now - r.press_time < 1.0)) return;
        rt_log("[mod] skip mode select: %s (frame %llu, scene 0x%x, steady for %llu frames, buttons 0x%llx, "
               "%.1f s since the logo went quiet)\n",
               row.label, (unsigned long long)f, scene, (unsigned long long)(f - r.steady_frame),
               (unsigned long long)row.buttons, seconds_since_hook(in->now));
        // The scene at the first press is the title's; confirmation waits for a different one.
        if (r.step == 0) r.first_scene = scene;
        press(in, row.buttons, row.held);
        if (r.step == kSteps - 1) {
            r.step = kSteps;
        } else {
            // A press at frame F of the first row schedules the next at F + 30 + 200.
            r.next_press = f + row.held + kPresses[r.step + 1].wait;
            r.step++;
        }
        return;
    }
    // Confirmation: the mode's scene must replace the title's.
    if (!drive_on()) return;
    publish("Opening Online Courses", 0.9f);
    // The title's scene is still there, or a scene is loading. The run waits 6 s after the last
    // press, then repeats the last row's buttons at most twice before it gives up.
    if (scene == r.first_scene || loading) {
        if (loading || in->now - r.press_time < 6.0) return;
        if (r.retries >= 2) {
            rt_log("[mod] skip mode select: %s did not open after 2 more presses (scene 0x%x, frame %llu), giving up\n",
                   kModeName, scene, (unsigned long long)f);
            dump_scene("not confirmed", in);
            finish();
            return;
        }
        r.retries++;
        press(in, 0x1, 8);
        rt_log("[mod] skip mode select: %s did not open, pressing A again (%d of 2, scene 0x%x, frame %llu)\n",
               kModeName, r.retries, scene, (unsigned long long)f);
        return;
    }
    if (!r.changed) {
        r.changed = true;
        r.changed_frame = f;
    }
    // Frames since the scene changed: 45 frames give progress 0.95, and at 90 the run finishes.
    uint64_t n = f - r.changed_frame;
    publish("Opening Online Courses", 0.9f + 0.1f * (n >= 90 ? 1.0f : (float)n / 90.0f));
    if (n > 89) {
        dump_scene("sequence done: Online Courses open", in);
        finish();
    }
}

}  // namespace

void skipsel_read_scene(SkipselTickIn* in) {
    in->scene_mgr = 0;
    if (!plat_guest_range_contains(kSceneMgrPtr, 8)) return;
    uint64_t mgr = __atomic_load_n((uint64_t*)(uintptr_t)kSceneMgrPtr, __ATOMIC_RELAXED);
    // The address must be 4-aligned, and the guard against values near UINT64_MAX keeps mgr +
    // 0x320 + 64 from wrapping before the range check.
    if (mgr == 0 || mgr % 4 != 0 || mgr > UINT64_MAX - 0x400 || !plat_guest_range_contains(mgr + kSceneWords, 64))
        return;
    for (int i = 0; i < 16; i++)
        in->words[i] = __atomic_load_n((uint32_t*)(uintptr_t)(mgr + kSceneWords + 4 * i), __ATOMIC_RELAXED);
    // Set only after all 16 words were read, so scene_mgr != 0 means the words are valid.
    in->scene_mgr = mgr;
}

void skipsel_tick(const SkipselTickIn* in) {
    std::lock_guard<std::mutex> hold(g_run_lock);
    SkipselRun& r = g_run;
    // While a reboot is pending, g_run is left untouched, including its generation check.
    if (in->reboot_pending) return;
    const uint64_t f = in->frame;
    int32_t gen = g_marks.generation.load();
    if (!r.started || gen != r.generation) {
        // Clears this automation's press and gives the controls back before the old run is thrown
        // away; both do nothing when a course take holds the controls.
        automation_press(kOwner, 0, 0);  // the last run's press, when this automation still drives
        drive_off();
        r = SkipselRun{};
        r.started = true;
        r.generation = gen;
        r.base_frame = f;
    }
    // At most one diagnostic line per frame number that is a multiple of 60, even across several
    // ticks on that frame.
    if (in->log && f % 60 == 0 && f != r.diag_frame) {
        r.diag_frame = f;
        rt_log("[mod] skip mode select: (diag) frame %llu hooks first %llu last %llu state %llu\n",
               (unsigned long long)f, (unsigned long long)g_marks.first_frame.load(),
               (unsigned long long)g_marks.last_frame.load(), (unsigned long long)g_marks.state_word.load());
    }
    if (in->scene_mgr == 0) return;
    if (!r.saw_manager) {
        r.saw_manager = true;
        // The setting is read once per run: a later change takes effect only after a reset.
        r.active = in->mode_select;
        skipsel_state.store(in->mode_select ? SKIPSEL_RUNNING : SKIPSEL_DONE);
    }
    if (!r.active || r.finished) return;
    uint32_t scene = in->words[kSceneIdWord];
    bool loading = (in->words[kSceneBusyWord] & 0xFF) != 0;
    // The report comes once, when more than 29 frames have passed since the press.
    if (r.press_made && !r.press_reported && f - r.press_frame > 29) {
        r.press_reported = true;
        // After the press of row i, step is i + 1 (or kSteps after the last row), so number - 1
        // indexes the row just pressed.
        size_t number = r.step < kSteps ? r.step : kSteps;  // the press just made
        rt_log("[mod] skip mode select: press %zu (%s): the game's pad poll took it %llu times (held %llu frames, "
               "frame %llu)\n",
               number, kPresses[number - 1].label,
               (unsigned long long)(g_input_overrides.poll_hits.load() - r.press_hits),
               (unsigned long long)(g_input_overrides.buttons_until.load() - r.press_frame), (unsigned long long)f);
        dump_scene("after press", in);
    }
    if (in->log && (!r.scene_known || scene != r.scene_logged)) {
        r.scene_known = true;
        r.scene_logged = scene;
        rt_log("[mod] skip mode select: scene 0x%x at frame %llu\n", scene, (unsigned long long)f);
    }
    if (!r.timer_on) {
        r.timer_on = true;
        r.timer_start = in->now;
    }
    // The 120 s are counted from the first tick that found the manager with the run active.
    if (in->now - r.timer_start > 120.0) {
        uint64_t calls = g_marks.hook_calls.load();
        bool title_up = (calls > 0 && f - g_marks.last_frame.load() >= 180) || f - r.base_frame > 2399;
        rt_log("[mod] skip mode select: TIMED OUT after 120 s at step %zu of %zu (title up: %d, steady frames: %llu, "
               "hooks first %llu last %llu, frame %llu)\n",
               r.step, kSteps, title_up ? 1 : 0, (unsigned long long)(r.steady ? r.steady_frame : 0),
               (unsigned long long)g_marks.first_frame.load(), (unsigned long long)g_marks.last_frame.load(),
               (unsigned long long)f);
        dump_scene("at timeout", in);
        finish();
        return;
    }
    drive(in, scene, loading);
}

void skipsel_reset() {
    g_marks.hook_calls.store(0);
    g_marks.first_frame.store(0);
    g_marks.last_frame.store(0);
    g_marks.last_ns.store(0);
    g_marks.state_word.store(0);
    // The generation is advanced after the marks are cleared, so the thread's next tick starts its
    // new run with empty marks.
    g_marks.generation.fetch_add(1);
    skipsel_state.store(SKIPSEL_UNDECIDED);
}
RESET_HOOK(skipsel_reset, 15);

bool skipsel_title_phase() { return skipsel_title_phase_at(vk_frame_number()); }

bool skipsel_title_phase_at(uint64_t frame) {
    int32_t state = skipsel_state.load();
    bool mode_select = g_settings.skip_mode_select != 0;
    // Example with skip_intro on and skip_mode_select off: with the last hook at frame 1000, frame
    // 1020 is still in the title phase and frame 1030 is not.
    if (state == SKIPSEL_RUNNING || (state == SKIPSEL_UNDECIDED && mode_select)) return true;
    if (!g_settings.skip_intro || mode_select) return false;
    if (g_marks.hook_calls.load() == 0) return true;
    uint64_t last = g_marks.last_frame.load();
    // frame < last covers a hook that ran after the frame number was read.
    return frame < last || frame - last < 30;
}

bool skipsel_input_gate() {
    // The owner test keeps the player's input held back during a course take even after this
    // automation is done.
    return skipsel_state.load() == SKIPSEL_RUNNING || g_automation_progress.driving.load() != 0 ||
           automation_owner() != AUTOMATION_NONE;
}

void skipsel_start() {
    static std::atomic<bool> started{false};
    // exchange makes every call after the first return at once.
    if (started.exchange(true)) return;
    // The gate is registered even when the thread fails to start.
    input_automation_gate_register(skipsel_input_gate);
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&t, &attr, skipsel_thread, nullptr) != 0)
        rt_log("[mod] skip mode select: the automation thread could not start\n");
    pthread_attr_destroy(&attr);
}
