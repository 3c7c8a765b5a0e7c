/*
 * Turns host keys, mouse buttons and the wheel into the game's own inputs while the course editor
 * is open. Tool keys become short touch taps, Ctrl+Z a timed B press, and the wheel and a middle
 * drag move the right stick; a right drag holds L while a touch follows the mouse. Each handler
 * first calls editor_active, which reads the play info through read_mem. Taps and the drag's
 * delayed touch run on detached helper threads, so the drag state is atomics plus touch_lock.
 * editor_frame_tick must run every frame so that B is released.
 */
#include "services/input/editor_controls.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>

#include "cpu/guest_read.h"
#include "diag/log.h"
#include "game/boot_state.h"
#include "platform/env_settings.h"
#include "services/input/scripted_input.h"
#include "services/input/touch_screen.h"

namespace {

// Guest address of a pointer: play_info follows it, then +48 to the play info, whose kind and
// sub-mode sit at +16 and +20.
constexpr uint64_t kPlayManagerAddr = 0x7002C57D58ull;
constexpr uint64_t kButtonB = 1ull << 1, kButtonL = 1ull << 6;
constexpr uint32_t kScancodeZ = 29;
constexpr uint64_t kHeld = 0x40000000;  // frames: held until released
constexpr float kPanScale = 1365.2916f; // about 32767 / 24

// Tool-bar keys 1-9, 0, minus, equals and their slots.
const uint32_t kToolKeys[12] = {30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 45, 46};

struct EditorState {
    std::atomic<EditorMemoryRead> read{nullptr};
    int64_t logged_kind = -1, logged_sub = -1;  // last logged pair (window thread)
    bool panning = false;
    float pan_x = 0, pan_y = 0;
    // The drag's touch: put down by a helper thread 50 ms after the press,
    // moved and lifted by the window thread; the lock keeps a move from
    // falling between the touch going down and touched being set.
    std::mutex touch_lock;
    std::atomic<bool> dragging{false};
    std::atomic<bool> touched{false};
    std::atomic<int32_t> drag_x{0}, drag_y{0};
    std::atomic<uint64_t> b_until{0};  // frame at which the Ctrl+Z press of B ends; 0: none
};
EditorState g_editor;

// The reader is loaded once per call, so a concurrent editor_memory_reader_set only affects later
// reads.
bool read_mem(uint64_t addr, void* out, uint64_t size) {
    EditorMemoryRead read = g_editor.read.load();
    return read ? read(addr, out, size) : guest_read(addr, out, size);
}

// The game's play info: false when it cannot be read (no play manager or
// play info, a pointer outside the guest range, or a reboot under way).
bool play_info(uint32_t* kind, uint32_t* sub) {
    if (reboot_pending() != 0) return false;
    uint64_t manager = 0, info = 0;
    if (!read_mem(kPlayManagerAddr, &manager, 8) || manager == 0) return false;
    if (!read_mem(manager + 48, &info, 8) || info == 0) return false;
    if (!read_mem(info + 16, kind, 4) || !read_mem(info + 20, sub, 4)) return false;
    EditorState& e = g_editor;
    if (env_get("RAVOVE_PC_EDITOR_LOG") && (e.logged_kind != *kind || e.logged_sub != *sub)) {
        rt_log("[pc-editor] play info: kind %u, sub-mode %u\n", *kind, *sub);
        e.logged_kind = *kind;
        e.logged_sub = *sub;
    }
    return true;
}

bool editor_active() {
    uint32_t kind = 0, sub = 0;
    // Kind 0 with sub-mode 1 or 2 counts as the editor; any step that cannot be read counts as not
    // open.
    return play_info(&kind, &sub) && kind == 0 && (sub == 1 || sub == 2);
}

void sleep_ms(long ms) {
    // Splits ms into seconds and nanoseconds (1500 gives {1, 500000000}); nanosleep writes the
    // time left back into t, so an interrupted sleep resumes for the remainder.
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&t, &t) != 0) {
    }
}

// The x position travels as the thread argument's integer value; the tap holds at y 60 for 70 ms.
void* tap_thread(void* arg) {
    int x = (int)(intptr_t)arg;
    touch_test(x, 60, true);
    sleep_ms(70);
    touch_test(x, 60, false);
    return nullptr;
}

// Runs 50 ms after the right press and touches only if the drag is still on; taking touch_lock
// makes the touch-down and touched=true one step for the window thread.
void* touch_later_thread(void*) {
    EditorState& e = g_editor;
    sleep_ms(50);
    std::lock_guard<std::mutex> hold(e.touch_lock);
    if (e.dragging.load()) {
        touch_test(e.drag_x.load(), e.drag_y.load(), true);
        e.touched.store(true);
    }
    return nullptr;
}

void start_detached(void* (*fn)(void*), void* arg) {
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&t, &attr, fn, arg) != 0) rt_log("[pc-editor] a helper thread could not be started\n");
    pthread_attr_destroy(&attr);
}

// Caps at ±32767 and then truncates toward zero, so -32768 never appears.
int32_t clamp_stick(float v) { return v > 32767.0f ? 32767 : v < -32767.0f ? -32767 : (int32_t)v; }

int32_t sign_stick(float v) { return v > 0 ? 32767 : v < 0 ? -32767 : 0; }

bool middle_button(int action, float fx, float fy) {
    EditorState& e = g_editor;
    InputOverrides& o = g_input_overrides;
    // A press starts a pan only inside the editor; motion and release are taken only while a pan
    // is under way.
    if (action == 0) {
        if (!editor_active()) return false;
        e.panning = true;
        e.pan_x = fx;
        e.pan_y = fy;
        return true;
    }
    if (!e.panning) return false;
    if (action == 2) {
        e.panning = false;
        o.right_until.store(0);
        return true;
    }
    float dx = fx - e.pan_x, dy = fy - e.pan_y;
    e.pan_x = fx;
    e.pan_y = fy;
    // Horizontal is inverted. A move of 24/1280 of the width gives 24 × 1365.29 ≈ 32767, full
    // deflection; larger moves are capped.
    o.right_x.store(clamp_stick(dx * -1280.0f * kPanScale));
    o.right_y.store(clamp_stick(dy * 720.0f * kPanScale));
    // Each motion keeps the stick for three more frames, so the view stops soon after the mouse
    // does.
    o.right_until.store(presented_frame_number() + 3);
    return true;
}

bool right_button(int action, float fx, float fy) {
    EditorState& e = g_editor;
    InputOverrides& o = g_input_overrides;
    int32_t sx = (int32_t)(fx * 1280.0f), sy = (int32_t)(fy * 720.0f);
    if (action == 0) {
        if (!editor_active()) return false;
        e.touched.store(false);
        e.drag_x.store(sx);
        e.drag_y.store(sy);
        e.dragging.store(true);
        // L uses the kHeld until-frame, so it stays down until the release; the touch itself
        // arrives 50 ms later from touch_later_thread.
        o.buttons.fetch_or(kButtonL);
        o.buttons_until.store(presented_frame_number() + kHeld);
        start_detached(touch_later_thread, nullptr);
        return true;
    }
    if (!e.dragging.load()) return false;
    std::unique_lock<std::mutex> hold(e.touch_lock);
    e.drag_x.store(sx);
    e.drag_y.store(sy);
    if (action == 1) {
        if (e.touched.load()) touch_test(sx, sy, true);
        return true;
    }
    // Lifts only a touch the helper already put down; dragging=false makes a helper still waiting
    // skip its touch.
    if (e.touched.load()) touch_test(sx, sy, false);
    e.dragging.store(false);
    hold.unlock();
    o.buttons.fetch_and(~kButtonL);
    uint64_t b_until = e.b_until.load();
    if (b_until != 0) o.buttons_until.store(b_until);  // a B press still under way keeps its frames
    return true;
}

}  // namespace

void editor_memory_reader_set(EditorMemoryRead read) { g_editor.read.store(read); }

bool editor_key(uint32_t scancode, bool ctrl, bool shift, bool pressed, bool repeat) {
    (void)shift;
    // Releases are always taken; the caller sends releases only for presses this function took.
    if (!pressed) return true;
    if (repeat || !editor_active()) return false;
    if (ctrl) {
        if (scancode != kScancodeZ) return false;
        // The press lasts four frames; editor_frame_tick then releases B
        // alone, so a drag held with L (the same until-frame) neither keeps B
        // nor is cut short by it.
        InputOverrides& o = g_input_overrides;
        uint64_t until = presented_frame_number() + 4;
        g_editor.b_until.store(until);
        o.buttons.fetch_or(kButtonB);
        if (!g_editor.dragging.load()) o.buttons_until.store(until);
        return true;
    }
    for (int slot = 0; slot < 12; slot++) {
        if (kToolKeys[slot] != scancode) continue;
        // Slots step 87.6 apart from x 160, rounded: slot 0 → 160, slot 11 → 160 + 963.6 + 0.5 →
        // 1124.
        int x = (int)(160.0 + 87.6 * slot + 0.5);
        start_detached(tap_thread, reinterpret_cast<void*>((intptr_t)x));
        return true;
    }
    return false;
}

void editor_frame_tick(uint64_t frame) {
    uint64_t until = g_editor.b_until.load();
    // Nothing happens before the until-frame; from then B alone is released and the marker
    // cleared.
    if (until == 0 || frame < until) return;
    g_input_overrides.buttons.fetch_and(~kButtonB);
    g_editor.b_until.store(0);
}

bool editor_mouse(int button, int action, float fx, float fy) {
    if (button == 2) return middle_button(action, fx, fy);
    if (button == 3) return right_button(action, fx, fy);
    return false;
}

bool editor_scroll(float wheel_x, float wheel_y, bool shift) {
    if (!editor_active()) return false;
    // The horizontal wheel wins. Otherwise the plain vertical wheel scrolls horizontally, inverted
    // (wheel_y 1 → right_x -32767), and with Shift it drives the vertical axis.
    float h = wheel_x != 0 ? wheel_x : shift ? 0 : -wheel_y;
    float v = shift ? wheel_y : 0;
    InputOverrides& o = g_input_overrides;
    o.right_x.store(sign_stick(h));
    o.right_y.store(sign_stick(v));
    o.right_until.store(presented_frame_number() + 6);
    return true;
}
