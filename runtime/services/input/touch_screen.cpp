/*
 * Turns host finger events, left-button mouse drags and scripted taps into up to 16 touch slots on
 * a 1280x720 screen, and serves them to the guest's GetTouchScreenState calls. Writers update the
 * slots under one mutex. Each guest read copies the used slots, clears their started flag and
 * frees those that ended, so a touch's start and end each reach one read. Real fingers are also
 * counted to spot a quick two-finger tap, which makes touch_lr_pulse report L and R for its next
 * eight calls.
 */
#include "services/input/touch_screen.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "cpu/registry.h"
#include "diag/log.h"
#include "game/hooks.h"
#include "platform/env_settings.h"
#include "platform/plat.h"
#include "platform/plat_input.h"

namespace {

constexpr int kSlots = 16;
// Nanoseconds, just under 0.4 s: the longest time from the first finger down to the last finger up
// that still counts as a tap.
constexpr uint64_t kTapNs = 399999999;
// Number of touch_lr_pulse calls that report L and R after a tap.
constexpr int kPulseSamples = 8;

// A finger's id is SDL's finger id + 1, which is 0 for the finger id ~0:
// the used flag, not the id, marks a slot in use.
struct TouchSlot {
    uint64_t id;
    int32_t x, y;
    uint8_t started, ended;
    int32_t finger_index;
    uint8_t used;
};

struct TouchState {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // slots, viewport, finger counter
    TouchSlot slots[kSlots];
    int32_t finger_counter = 0;
    // The default maps normalised window coordinates straight onto the full 1280x720 screen.
    double viewport[6] = {0, 0, 1, 1, 1, 1};  // image x, y, w, h, window w, h
    int64_t sampling = 0;
    std::atomic<int32_t> fingers_down{0};
    std::atomic<uint64_t> gesture_start{0};
    // The most fingers down at once during the current gesture.
    std::atomic<int32_t> most_down{0};
    std::atomic<int32_t> pulse{0};
    std::atomic<bool> first_read_logged{false};
    std::atomic<int32_t> samples_logged{0};
    std::atomic<int> no_mouse{-1};  // $RAVOVE_NO_MOUSE_TOUCH, -1 not read yet
};
TouchState g_touch;

// The guest-visible TouchScreenState: a 16-byte head and 40 bytes per touch.
struct TouchHead {
    int64_t sampling;
    int32_t count;
    int32_t reserved;
};
struct TouchEntry {
    int64_t delta_time;
    uint32_t attributes;  // bit 0 started, bit 1 ended
    uint32_t finger_index;
    uint32_t x, y;
    uint32_t diameter_x, diameter_y;
    uint32_t angle;
    uint32_t reserved;
};
static_assert(sizeof(TouchHead) == 16 && sizeof(TouchEntry) == 40, "the SDK's touch-screen layout");

// A free slot made into a new touch, or null when all are in use. Touch lock held.
TouchSlot* slot_new(uint64_t id) {
    TouchState& t = g_touch;
    for (TouchSlot& s : t.slots) {
        if (s.used) continue;
        // A new touch starts with started set and the next finger index, so indices keep rising
        // across touches.
        s = TouchSlot{id, 0, 0, 1, 0, t.finger_counter++, 1};
        return &s;
    }
    return nullptr;
}

TouchSlot* slot_find(uint64_t id) {
    for (TouchSlot& s : g_touch.slots)
        if (s.used && s.id == id && !s.ended) return &s;
    return nullptr;
}

// Action 0 is down and 2 is up; anything else does nothing. Two fingers down at 0 and 0.1 s and
// both up by 0.3 s leave most_down at 2 within kTapNs at the last release, so the pulse is armed;
// a third finger or a slower release arms nothing.
void gesture(int action) {
    TouchState& t = g_touch;
    uint64_t now = plat_input_ticks_ns();
    if (action == 0) {
        int32_t before = t.fingers_down.fetch_add(1);
        if (before == 0) {
            t.gesture_start.store(now);
            t.most_down.store(1);
        } else if (before >= t.most_down.load()) {
            t.most_down.store(before + 1);
        }
    } else if (action == 2) {
        int32_t before = t.fingers_down.load();
        // An up with no finger counted is ignored.
        if (before <= 0) return;
        t.fingers_down.store(before - 1);
        if (before == 1 && t.most_down.load() == 2 && now - t.gesture_start.load() <= kTapNs) {
            t.pulse.store(kPulseSamples);
            rt_log("[touch] two-finger tap: L + R\n");
        }
    }
}

bool no_mouse_touch() {
    int v = g_touch.no_mouse.load();
    if (v < 0) {
        v = env_get("RAVOVE_NO_MOUSE_TOUCH") ? 1 : 0;
        g_touch.no_mouse.store(v);
    }
    return v == 1;
}

double clamp(double v, double hi) { return v < 0 ? 0 : v > hi ? hi : v; }

void touch_screen_init(GuestContext*) { rt_log("[touch] InitializeTouchScreen\n"); }

// The state's whole size must lie in the guest range before it is written.
void fill_n(GuestContext* ctx, int n) {
    uint64_t addr = ctx->x[0];
    // x0 holds the guest's state pointer, and n is the entry count of the bound instance.
    if (!plat_guest_range_contains(addr, sizeof(TouchHead) + sizeof(TouchEntry) * (uint64_t)n)) return;
    touch_fill_state(reinterpret_cast<void*>(static_cast<uintptr_t>(addr)), n);
}
void touch_state_1(GuestContext* ctx) { fill_n(ctx, 1); }
void touch_state_5(GuestContext* ctx) { fill_n(ctx, 5); }
void touch_state_16(GuestContext* ctx) { fill_n(ctx, 16); }

}  // namespace

// Each instance of GetTouchScreenState (1, 5 or 16 touches) has its own handler, so fill_n knows
// how many entries to write.
HLE_BINDING("_ZN2nn3hid21InitializeTouchScreenEv", touch_screen_init);
HLE_BINDING("_ZN2nn3hid19GetTouchScreenStateILm1EEEvPNS0_16TouchScreenStateIXT_EEE", touch_state_1);
HLE_BINDING("_ZN2nn3hid19GetTouchScreenStateILm5EEEvPNS0_16TouchScreenStateIXT_EEE", touch_state_5);
HLE_BINDING("_ZN2nn3hid19GetTouchScreenStateILm16EEEvPNS0_16TouchScreenStateIXT_EEE", touch_state_16);

void touch_set_viewport(double x, double y, double w, double h, double window_w, double window_h) {
    TouchState& t = g_touch;
    pthread_mutex_lock(&t.lock);
    double v[6] = {x, y, w, h, window_w, window_h};
    memcpy(t.viewport, v, sizeof v);
    pthread_mutex_unlock(&t.lock);
}

bool touch_handle_event(const PlatEvent& e) {
    switch (e.type) {
    case PLAT_EVENT_FINGER_DOWN:
        if (env_get("QUINTREL_HOST_INPUT"))
            rt_log("[touch] finger down at %.3f,%.3f to the game\n", (double)e.tfinger.x, (double)e.tfinger.y);
        // Ids are offset by one, as TouchSlot describes; up and cancel both end the touch.
        touch_update(e.tfinger.finger_id + 1, e.tfinger.x, e.tfinger.y, 0);
        return true;
    case PLAT_EVENT_FINGER_UP:
    case PLAT_EVENT_FINGER_CANCELED:
        touch_update(e.tfinger.finger_id + 1, e.tfinger.x, e.tfinger.y, 2);
        return true;
    case PLAT_EVENT_FINGER_MOTION:
        touch_update(e.tfinger.finger_id + 1, e.tfinger.x, e.tfinger.y, 1);
        return true;
    case PLAT_EVENT_MOUSE_MOTION:
    case PLAT_EVENT_MOUSE_BUTTON_DOWN:
    case PLAT_EVENT_MOUSE_BUTTON_UP: {
        // Mouse events become the single TOUCH_ID_MOUSE touch only while the left button is held
        // or pressed, unless $RAVOVE_NO_MOUSE_TOUCH is set. Events carrying PLAT_TOUCH_MOUSE_ID
        // are left unhandled; false means the event was not used here.
        if (no_mouse_touch()) return false;
        bool motion = e.type == PLAT_EVENT_MOUSE_MOTION;
        uint32_t which = motion ? e.motion.which : e.button.which;
        if (which == PLAT_TOUCH_MOUSE_ID) return false;
        if (motion ? !(e.motion.state & 1u) : e.button.button != 1) return false;
        int w, h;
        plat_window_size(e.window_id, &w, &h);
        float x = motion ? e.motion.x : e.button.x, y = motion ? e.motion.y : e.button.y;
        int action = motion ? 1 : e.type == PLAT_EVENT_MOUSE_BUTTON_DOWN ? 0 : 2;
        // Pixels are divided by the window size so the position is normalised like a finger's.
        touch_update(TOUCH_ID_MOUSE, x / w, y / h, action);
        return true;
    }
    default: return false;
    }
}

void touch_update(uint64_t id, double fx, double fy, int action) {
    TouchState& t = g_touch;
    // The mouse takes no part in tap detection.
    if (id != TOUCH_ID_MOUSE) gesture(action);
    pthread_mutex_lock(&t.lock);
    TouchSlot* s = slot_find(id);
    // Only a down creates a touch; motion or up for an unknown id changes nothing.
    if (!s && action == 0) s = slot_new(id);
    if (s) {
        const double* v = t.viewport;
        // Normalised coordinates become window pixels, shifted by the image origin and scaled to
        // 1280x720. With image x 160 and width 960 in a 1280-wide window, fx 0.5 gives
        // (640-160)/960*1280 = 640. A zero-size image gives 0.
        double x = v[2] > 0 ? (fx * v[4] - v[0]) / v[2] * 1280.0 : 0;
        double y = v[3] > 0 ? (fy * v[5] - v[1]) / v[3] * 720.0 : 0;
        s->x = (int32_t)clamp(x, 1279);
        s->y = (int32_t)clamp(y, 719);
        if (action == 2) s->ended = 1;
    }
    pthread_mutex_unlock(&t.lock);
}

void touch_test(int x, int y, bool down) {
    TouchState& t = g_touch;
    pthread_mutex_lock(&t.lock);
    TouchSlot* s = slot_find(TOUCH_ID_SCRIPTED);
    if (!s && down) s = slot_new(TOUCH_ID_SCRIPTED);
    if (s) {
        // Scripted taps are already in 1280x720 coordinates and skip the viewport mapping, the
        // clamping and tap detection.
        s->x = x;
        s->y = y;
        if (!down) s->ended = 1;
    }
    pthread_mutex_unlock(&t.lock);
    rt_log("[touch] test %s at %d,%d\n", down ? "down" : "up", x, y);
}

uint64_t touch_lr_pulse() {
    int32_t v = g_touch.pulse.load();
    // Decrements only while positive. Each call that finds it positive returns 0xC0, bits 6 and 7,
    // which are L and R in the console button order.
    while (v > 0 && !g_touch.pulse.compare_exchange_weak(v, v - 1)) {
    }
    return v > 0 ? 0xC0 : 0;
}

void touch_fill_state(void* state, int n) {
    TouchState& t = g_touch;
    if (!t.first_read_logged.exchange(true))
        rt_log("[touch] the game reads the touch screen (%d touches per sample)\n", n);
    auto* head = static_cast<TouchHead*>(state);
    auto* entries = reinterpret_cast<TouchEntry*>(head + 1);
    // The whole state is zeroed first, so unused entries read as zero.
    memset(state, 0, sizeof(TouchHead) + sizeof(TouchEntry) * (size_t)n);
    bool blocked = hook_input_blocked();
    int count = 0;
    pthread_mutex_lock(&t.lock);
    // The sampling number rises by one on every read.
    head->sampling = ++t.sampling;
    // At most n touches are taken per read; slots after the n-th keep their flags for a later
    // read.
    for (int i = 0; i < kSlots && count < n; i++) {
        TouchSlot& s = t.slots[i];
        if (!s.used) continue;
        // While input is blocked, touches are still consumed (started cleared and ended slots
        // freed) but none are reported.
        if (!blocked) {
            entries[count] = TouchEntry{0, (uint32_t)(s.started | (s.ended << 1)), (uint32_t)s.finger_index,
                                        (uint32_t)s.x, (uint32_t)s.y, 15, 15, 0, 0};
            count++;
        }
        s.started = 0;
        if (s.ended) s.used = 0;
    }
    head->count = count;
    pthread_mutex_unlock(&t.lock);
    if (count > 0 && t.samples_logged.fetch_add(1) < 8)
        rt_log("[touch] %d touch(es), first at %u,%u\n", count, entries[0].x, entries[0].y);
}
