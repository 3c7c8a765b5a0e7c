/*
 * Turns window finger events into a virtual controller. Each finger that goes down is matched
 * against the table's enlarged circles and kept in a slot with the row it holds, then followed on
 * motion until it lifts. After every taken event all slots are folded again into a button mask and
 * a stick position, which are stored in atomics. Taps on the menu and hide rows act at once and
 * hold no slot.
 */
#include "menu/touch_controls.h"

#include <cmath>
#include <cstdlib>

#include "menu/menu.h"
#include "platform/env_settings.h"
#include "platform/plat_input.h"

// Row order matters: the stick is row 0, rows 1-10 carry console bits, and the last two rows are
// the ones TOUCHPAD_MENU and TOUCHPAD_HIDE name.
const TouchpadControl touchpad_controls[TOUCHPAD_ROWS] = {
    {nullptr, -1, false, 0.20f, 0.74f, 0.13f},  // the stick
    {"A", 0, true, -0.10f, 0.72f, 0.055f},
    {"B", 1, true, -0.20f, 0.84f, 0.055f},
    {"X", 2, true, -0.20f, 0.60f, 0.055f},
    {"Y", 3, true, -0.30f, 0.72f, 0.055f},
    {"L", 6, false, 0.08f, 0.40f, 0.05f},
    {"ZL", 8, false, 0.08f, 0.26f, 0.05f},
    {"R", 7, true, -0.08f, 0.40f, 0.05f},
    {"ZR", 9, true, -0.08f, 0.26f, 0.05f},
    {"-", 11, false, 0.30f, 0.06f, 0.035f},
    {"+", 10, true, -0.30f, 0.06f, 0.035f},
    {nullptr, -1, true, -0.06f, 0.06f, 0.035f},  // the menu
    {nullptr, -1, false, 0.06f, 0.06f, 0.035f},  // hide / show
};

TouchpadState g_touchpad;

namespace {

constexpr int kNone = -1;
constexpr int kLastButton = 10;  // rows 1-10 are the console's buttons
constexpr float kStickReach = 1.3f;
constexpr float kButtonReach = 1.25f;

// Reads the environment setting on the first call and caches 1 or 0 over the -1 mark; only whether
// it is set counts.
bool forced(TouchpadState& s) {
    int32_t v = s.forced.load();
    if (v < 0) {
        v = env_get("QUINTREL_TOUCHPAD_SHOW") ? 1 : 0;
        s.forced.store(v);
    }
    return v == 1;
}

// Compares squared distances, so no square root is needed: in a 1080-pixel-high window button A
// has r 59.4, and reach 1.25 accepts points up to 74.25 pixels from its centre.
bool within(int row, float reach, float x, float y, float w, float h) {
    float cx, cy, r;
    touchpad_control_place(row, w, h, &cx, &cy, &r);
    float dx = x - cx, dy = y - cy, limit = reach * r;
    return dx * dx + dy * dy <= limit * limit;
}

bool in_stick_area(float x, float y, float w, float h) { return within(TOUCHPAD_STICK, kStickReach, x, y, w, h); }

// The row a finger going down hits: the stick first, then rows 1-12; while
// the controls are hidden only the show button.
int hit_on_down(const TouchpadState& s, float x, float y, float w, float h) {
    if (s.hidden.load()) return within(TOUCHPAD_HIDE, kButtonReach, x, y, w, h) ? TOUCHPAD_HIDE : kNone;
    if (in_stick_area(x, y, w, h)) return TOUCHPAD_STICK;
    // Rows are tried in table order, so where two enlarged areas overlap the lower row wins.
    for (int row = 1; row < TOUCHPAD_ROWS; row++)
        if (within(row, kButtonReach, x, y, w, h)) return row;
    return kNone;
}

// The button under a finger that moves: none over the stick, the menu or the
// hide button, so a finger slides from button to button or off them all.
int hit_on_motion(float x, float y, float w, float h) {
    if (in_stick_area(x, y, w, h)) return kNone;
    for (int row = 1; row <= kLastButton; row++)
        if (within(row, kButtonReach, x, y, w, h)) return row;
    return kNone;
}

TouchpadSlot* slot_of(TouchpadState& s, uint64_t finger_id) {
    for (TouchpadSlot& slot : s.slots)
        if (slot.used && slot.finger_id == finger_id) return &slot;
    return nullptr;
}

TouchpadSlot* free_slot(TouchpadState& s) {
    for (TouchpadSlot& slot : s.slots)
        if (!slot.used) return &slot;
    return nullptr;
}

// For example 0.5 gives 16383.
int32_t stick_axis(float v) { return (int32_t)(v * 32767.0f); }  // cut towards zero

void publish(TouchpadState& s, float w, float h) {
    uint64_t mask = 0;
    int32_t sx = 0, sy = 0;
    for (const TouchpadSlot& slot : s.slots) {
        if (!slot.used) continue;
        // Fingers on buttons OR their bits together; if two slots held the stick, the later slot's
        // position would be the one stored.
        if (slot.control >= 1 && slot.control <= kLastButton) {
            mask |= 1ull << touchpad_controls[slot.control].bit;
        } else if (slot.control == TOUCHPAD_STICK) {
            float cx, cy, r;
            touchpad_control_place(TOUCHPAD_STICK, w, h, &cx, &cy, &r);
            // The offset is measured in stick radii and clamped to the unit circle: with r 140.4,
            // a finger 280.8 pixels right of the centre gives dx 2, which is cut to 1 and so to
            // stick_x 32767.
            float dx = (slot.x - cx) / r, dy = (slot.y - cy) / r;
            float len = std::sqrt(dx * dx + dy * dy);
            if (len > 1.0f) {
                dx /= len;
                dy /= len;
            }
            sx = stick_axis(dx);
            // Screen y grows downwards, so the sign flips to make up positive.
            sy = stick_axis(-dy);
        }
    }
    s.buttons.store(mask);
    s.stick_x.store(sx);
    s.stick_y.store(sy);
}

}  // namespace

// Right-anchored rows count back from the width with their negative factor: row A in a 1920 x 1080
// window sits at cx 1920 - 108 = 1812, cy 777.6.
void touchpad_control_place(int row, float w, float h, float* cx, float* cy, float* r) {
    const TouchpadControl& c = touchpad_controls[row];
    // SDL2 reports no safe area: the controls reach the window's edges.
    *cx = c.right ? w + c.x * h : c.x * h;
    *cy = c.y * h;
    *r = c.radius * h;
}

bool touchpad_finger(TouchpadState& s, int action, uint64_t finger_id, float x, float y, float w, float h,
                     bool pad_connected) {
    s.touch_mode.store(1);
    TouchpadSlot* slot = slot_of(s, finger_id);
    if (action == TOUCHPAD_DOWN) {
        // A down is refused for a finger already tracked, while a gamepad is connected and the
        // controls are not forced, or while the menu captures input; touch mode is still switched
        // on first.
        if (slot || (pad_connected && !forced(s)) || menu_captures_input()) return false;
        int row = hit_on_down(s, x, y, w, h);
        if (row == kNone) return false;
        // Hide and menu taps take no slot, so that finger's later motion and up events find no
        // slot and are passed on.
        if (row == TOUCHPAD_HIDE) {
            s.hidden.store(!s.hidden.load());
            return true;
        }
        if (row == TOUCHPAD_MENU) {
            menu_toggle();
            return true;
        }
        slot = free_slot(s);
        if (!slot) return true;  // an eleventh finger: taken, and nothing changes
        *slot = TouchpadSlot{1, finger_id, row, x, y};
    } else {
        if (!slot) return false;
        if (action == TOUCHPAD_UP) {
            // The slot is freed before publish runs, so its button or stick drops out of the
            // published state.
            slot->used = 0;
            slot->control = kNone;
        } else if (slot->control != TOUCHPAD_STICK) {
            // A sliding finger changes button or holds none; a stick finger stays on the stick
            // even outside its area.
            slot->control = hit_on_motion(x, y, w, h);
        }
    }
    slot->x = x;
    slot->y = y;
    publish(s, w, h);
    return true;
}

bool touchpad_handle_event(const PlatEvent& e, bool pad_connected) {
    int action;
    switch (e.type) {
    case PLAT_EVENT_FINGER_DOWN: action = TOUCHPAD_DOWN; break;
    case PLAT_EVENT_FINGER_MOTION: action = TOUCHPAD_MOTION; break;
    case PLAT_EVENT_FINGER_UP:
    case PLAT_EVENT_FINGER_CANCELED: action = TOUCHPAD_UP; break;
    default: return false;
    }
    int w, h;
    // Finger coordinates arrive as window fractions and are scaled to pixels here.
    plat_window_size(e.window_id, &w, &h);
    return touchpad_finger(g_touchpad, action, e.tfinger.finger_id, e.tfinger.x * (float)w, e.tfinger.y * (float)h,
                           (float)w, (float)h, pad_connected);
}

void touchpad_read(TouchpadState& s, bool pad_connected, uint64_t* buttons, int32_t* x, int32_t* y) {
    // Visibility ignores the menu capture, so the controls may be drawn while this reads zeros.
    bool off = !s.touch_mode.load() || (pad_connected && !forced(s)) || menu_captures_input();
    *buttons = off ? 0 : s.buttons.load();
    *x = off ? 0 : s.stick_x.load();
    *y = off ? 0 : s.stick_y.load();
}

void touchpad_read_state(bool pad_connected, uint64_t* buttons, int32_t* x, int32_t* y) {
    touchpad_read(g_touchpad, pad_connected, buttons, x, y);
}

bool touchpad_visible(TouchpadState& s, bool pad_connected) {
    return s.touch_mode.load() && (forced(s) || !pad_connected);
}

bool touchpad_visible(bool pad_connected) { return touchpad_visible(g_touchpad, pad_connected); }
