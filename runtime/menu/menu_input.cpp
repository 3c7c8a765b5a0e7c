/*
 * Filters the platform's window events on the main thread for the menu and the keyboard overlay,
 * and queues what they should see for the drawing thread. menu_handle_sdl_event offers an event
 * first to a binding capture, records whether input came from a gamepad, and lets Enter, Escape or
 * Start answer the overlay. It then routes keys and buttons through key_event and
 * pad_button_event, and pointer, text and axis events straight to the queue; a true return means
 * the game must not see the event. The queue is a growing array under a mutex: menu_event_push
 * appends events or folds newer positions into older ones, and menu_input_take hands the whole
 * array to its caller.
 */
#include "menu/menu_input.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "config/settings.h"
#include "diag/log.h"
#include "menu/kbd_overlay.h"
#include "menu/menu.h"
#include "config/utf8_cut.h"
#include "platform/plat_input.h"

namespace {

// SDL scancodes.
enum : uint32_t {
    SC_A = 4, SC_C = 6, SC_E = 8, SC_F = 9, SC_Q = 20, SC_V = 25, SC_X = 27, SC_Z = 29,
    SC_RETURN = 40, SC_ESCAPE = 41, SC_BACKSPACE = 42, SC_TAB = 43, SC_SPACE = 44,
    SC_F1 = 58, SC_F11 = 68, SC_HOME = 74, SC_PAGE_UP = 75, SC_DELETE = 76, SC_END = 77, SC_PAGE_DOWN = 78,
    SC_RIGHT = 79, SC_LEFT = 80, SC_DOWN = 81, SC_UP = 82, SC_KP_ENTER = 88,
    SC_LCTRL = 224, SC_LSHIFT = 225, SC_LGUI = 227, SC_RCTRL = 228, SC_RSHIFT = 229, SC_RGUI = 231,
    SC_AC_BACK = 270,
};

// SDL gamepad buttons (0-3 by position) and axes.
enum : uint8_t {
    PAD_SOUTH = 0, PAD_EAST = 1, PAD_WEST = 2, PAD_NORTH = 3, PAD_BACK = 4, PAD_GUIDE = 5, PAD_START = 6,
    PAD_L1 = 9, PAD_R1 = 10, PAD_DPAD_UP = 11, PAD_DPAD_DOWN = 12, PAD_DPAD_LEFT = 13, PAD_DPAD_RIGHT = 14,
};
enum : uint8_t { AXIS_LX = 0, AXIS_LY = 1, AXIS_LT = 4, AXIS_RT = 5 };

// Stick deflections within 0.3 of centre report 0, so a resting stick sends no movement.
constexpr float kStickDeadZone = 0.3f;

struct KeyMap {
    uint32_t scancode;
    MenuKey key;
};
// The lookup is a linear search; a scancode that is not listed gives MENU_KEY_NONE, and key_event
// then queues only the modifier states.
const KeyMap kKeys[] = {
    {SC_A, MENU_KEY_A}, {SC_C, MENU_KEY_C}, {SC_E, MENU_KEY_E}, {SC_Q, MENU_KEY_Q}, {SC_V, MENU_KEY_V},
    {SC_X, MENU_KEY_X}, {SC_Z, MENU_KEY_Z}, {SC_RETURN, MENU_KEY_ENTER}, {SC_BACKSPACE, MENU_KEY_BACKSPACE},
    {SC_TAB, MENU_KEY_TAB}, {SC_SPACE, MENU_KEY_SPACE}, {SC_HOME, MENU_KEY_HOME}, {SC_PAGE_UP, MENU_KEY_PAGE_UP},
    {SC_DELETE, MENU_KEY_DELETE}, {SC_END, MENU_KEY_END}, {SC_PAGE_DOWN, MENU_KEY_PAGE_DOWN},
    {SC_RIGHT, MENU_KEY_RIGHT_ARROW}, {SC_LEFT, MENU_KEY_LEFT_ARROW}, {SC_DOWN, MENU_KEY_DOWN_ARROW},
    {SC_UP, MENU_KEY_UP_ARROW}, {SC_KP_ENTER, MENU_KEY_KEYPAD_ENTER}, {SC_LCTRL, MENU_KEY_LEFT_CTRL},
    {SC_LSHIFT, MENU_KEY_LEFT_SHIFT}, {SC_LGUI, MENU_KEY_LEFT_SUPER}, {SC_RCTRL, MENU_KEY_RIGHT_CTRL},
    {SC_RSHIFT, MENU_KEY_RIGHT_SHIFT}, {SC_RGUI, MENU_KEY_RIGHT_SUPER},
};

struct PadMap {
    uint8_t button;
    MenuKey key;
};
// South and east follow the controller bindings (pad_key).
const PadMap kPadButtons[] = {
    {PAD_WEST, MENU_KEY_GAMEPAD_FACE_LEFT},     {PAD_NORTH, MENU_KEY_GAMEPAD_FACE_UP},
    {PAD_BACK, MENU_KEY_GAMEPAD_BACK},          {PAD_START, MENU_KEY_GAMEPAD_START},
    {PAD_L1, MENU_KEY_GAMEPAD_L1},              {PAD_R1, MENU_KEY_GAMEPAD_R1},
    {PAD_DPAD_UP, MENU_KEY_GAMEPAD_DPAD_UP},    {PAD_DPAD_DOWN, MENU_KEY_GAMEPAD_DPAD_DOWN},
    {PAD_DPAD_LEFT, MENU_KEY_GAMEPAD_DPAD_LEFT}, {PAD_DPAD_RIGHT, MENU_KEY_GAMEPAD_DPAD_RIGHT},
};

struct InputQueue {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    MenuInputEvent* events = nullptr;
    size_t count = 0, capacity = 0;
    // menu_input_take clears this flag, so each new run of drops after a drain logs once again.
    bool overflowing = false;  // logged once per run of dropped events
    // This counts events lost to a full queue or to failed growth and is never reset.
    std::atomic<uint64_t> dropped{0};
};
InputQueue g_queue;

// Main thread only, but read by the drawing thread.
struct FilterState {
    std::atomic<bool> last_from_gamepad{false};
    // These hold the current up or down state of Back and Start for the Back+Start chord.
    bool back_held = false, start_held = false;
    // Return and keypad Enter: held since a press with Alt or the system key.
    bool system_enter[2] = {};
};
FilterState g_filter;

MenuKey key_of(uint32_t scancode) {
    for (const KeyMap& k : kKeys)
        if (k.scancode == scancode) return k.key;
    return MENU_KEY_NONE;
}

MenuKey pad_key(uint8_t button) {
    if (button == PAD_SOUTH || button == PAD_EAST) {
        const MenuHooks& h = menu_hooks();
        bool south_activates = h.south_activates && h.south_activates();
        // With south_activates true, South gives FACE_DOWN (activate) and East FACE_RIGHT; with
        // false or no hook the two are swapped.
        bool activate = (button == PAD_SOUTH) == south_activates;
        return activate ? MENU_KEY_GAMEPAD_FACE_DOWN : MENU_KEY_GAMEPAD_FACE_RIGHT;
    }
    for (const PadMap& p : kPadButtons)
        if (p.button == button) return p.key;
    return MENU_KEY_NONE;
}

void push_key(MenuKey key, bool down) {
    MenuInputEvent e = {};
    e.type = MENU_INPUT_KEY;
    e.key = key;
    e.down = down;
    menu_event_push(e);
}

void push_analog(MenuKey key, float value) {
    MenuInputEvent e = {};
    e.type = MENU_INPUT_ANALOG;
    e.key = key;
    e.value = value;
    menu_event_push(e);
}

// Events that replace an earlier one of the same kind: positions and amounts.
bool replaceable(const MenuInputEvent& e) { return e.type == MENU_INPUT_MOUSE_POS || e.type == MENU_INPUT_ANALOG; }

void flip_fullscreen() {
    // The window itself changes at the next menu_window_sync pass; the flipped value is saved at
    // once.
    g_settings.fullscreen = g_settings.fullscreen ? 0 : 1;
    menu_fullscreen_request();
    settings_save();
}

bool is_fullscreen_key(const PlatEvent& e) {
    uint32_t sc = e.key.scancode;
    uint16_t mod = e.key.mod;
    // F11, Ctrl+GUI+F or Return with Alt or GUI counts as a fullscreen key; keypad Enter does not.
    if (sc == SC_F11) return true;
    if (sc == SC_F && (mod & PLAT_MOD_CTRL) && (mod & PLAT_MOD_GUI)) return true;
    return sc == SC_RETURN && (mod & (PLAT_MOD_ALT | PLAT_MOD_GUI));
}

bool key_event(const PlatEvent& e, bool gate) {
    bool down = e.type == PLAT_EVENT_KEY_DOWN;
    uint32_t sc = e.key.scancode;
    bool back = sc == SC_ESCAPE || sc == SC_AC_BACK;
    bool enter = sc == SC_RETURN || sc == SC_KP_ENTER;
    bool with_system = (e.key.mod & (PLAT_MOD_ALT | PLAT_MOD_GUI)) != 0;
    // For keys other than Enter this names slot 0 but is then neither written nor used.
    bool& system_enter = g_filter.system_enter[sc == SC_KP_ENTER ? 1 : 0];
    // A release writes false, so the slot holds only while a press that began with Alt or GUI is
    // down.
    if (enter && !e.key.repeat) system_enter = down && with_system;
    if (down && !e.key.repeat) {
        bool open = menu_is_open();
        // F1 toggles at any time, Escape or Back only opens a closed menu (in an open one they
        // reach the GUI as Escape). Under the gate the key is still consumed but nothing toggles.
        if (sc == SC_F1 || (back && !open)) {
            if (!gate) menu_toggle();
            return true;
        }
        // Fullscreen keys work whether the menu is open or not, and the game never sees them.
        if (is_fullscreen_key(e)) {
            flip_fullscreen();
            return true;
        }
    }
    // With the menu closed and no overlay typing, the game gets the key.
    if (!menu_is_open() && !kbd_overlay_typing()) return false;
    // Enter with Alt or the system key held, and every repeat of a press
    // that began so (Alt may be let go first), selects nothing: the press
    // is the fullscreen key's.
    if (down && enter && (system_enter || with_system)) return true;
    if (down && back) {
        // A press and its release: the GUI sees the press in the next frame
        // however late the release comes.
        push_key(MENU_KEY_ESCAPE, true);
        push_key(MENU_KEY_ESCAPE, false);
        return true;
    }
    uint16_t mod = e.key.mod;
    // The modifier states are queued before every key, mapped or not, so the GUI sees them current
    // when the key arrives.
    push_key(MENU_KEY_MOD_CTRL, (mod & PLAT_MOD_CTRL) != 0);
    push_key(MENU_KEY_MOD_SHIFT, (mod & PLAT_MOD_SHIFT) != 0);
    push_key(MENU_KEY_MOD_ALT, (mod & PLAT_MOD_ALT) != 0);
    push_key(MENU_KEY_MOD_SUPER, (mod & PLAT_MOD_GUI) != 0);
    if (MenuKey k = key_of(sc)) push_key(k, down);
    return true;
}

bool axis_event(const PlatEvent& e) {
    // The axis value is scaled so that 32767 becomes 1.0; -32768 becomes slightly below -1.0.
    float v = (float)e.jaxis.value / 32767.0f;
    switch (e.jaxis.axis) {
    case AXIS_LX:
        // Each axis splits into two non-negative directions, and both are pushed so the opposite
        // one returns to 0: -0.5 gives LEFT 0.5 and RIGHT 0, and 0.2 gives 0 to both.
        push_analog(MENU_KEY_GAMEPAD_LSTICK_LEFT, v < -kStickDeadZone ? -v : 0.0f);
        push_analog(MENU_KEY_GAMEPAD_LSTICK_RIGHT, v > kStickDeadZone ? v : 0.0f);
        break;
    case AXIS_LY:
        push_analog(MENU_KEY_GAMEPAD_LSTICK_UP, v < -kStickDeadZone ? -v : 0.0f);
        push_analog(MENU_KEY_GAMEPAD_LSTICK_DOWN, v > kStickDeadZone ? v : 0.0f);
        break;
    // The triggers pass through unscaled, with no dead zone.
    case AXIS_LT: push_analog(MENU_KEY_GAMEPAD_L2, v); break;
    case AXIS_RT: push_analog(MENU_KEY_GAMEPAD_R2, v); break;
    default: break;
    }
    return true;
}

bool pad_button_event(const PlatEvent& e, bool gate) {
    bool down = e.type == PLAT_EVENT_GAMEPAD_BUTTON_DOWN;
    uint8_t b = e.jbutton.button;
    FilterState& f = g_filter;
    // Held states are updated before the toggle test, so pressing Start while Back is held toggles
    // the menu, and pressing Back while Start is held does the same.
    if (b == PAD_BACK) f.back_held = down;
    if (b == PAD_START) f.start_held = down;
    // Guide toggles on its own, the chord on its second button; the gate stops both from toggling.
    if (down && !gate && (b == PAD_GUIDE || (f.back_held && f.start_held && (b == PAD_BACK || b == PAD_START)))) {
        menu_toggle();
        return true;
    }
    if (!menu_is_open() && !kbd_overlay_typing()) return false;
    // Guide is not in kPadButtons, so a Guide press that does not toggle queues nothing but is
    // still consumed.
    if (MenuKey k = pad_key(b)) push_key(k, down);
    return true;
}

}  // namespace

void menu_pointer_input(const PlatEvent& e, MenuInputEvent* out) {
    MenuInputEvent& q = *out;
    q = {};
    // Positions are scaled by the pixel density (100 at density 2 becomes 200); wheel amounts are
    // not.
    float density = menu_pixel_density();
    switch (e.type) {
    case PLAT_EVENT_MOUSE_MOTION:
        q.type = MENU_INPUT_MOUSE_POS;
        q.x = e.motion.x * density;
        q.y = e.motion.y * density;
        q.from_touch = e.motion.which == PLAT_TOUCH_MOUSE_ID;
        break;
    case PLAT_EVENT_MOUSE_BUTTON_DOWN:
    case PLAT_EVENT_MOUSE_BUTTON_UP:
        q.type = MENU_INPUT_MOUSE_BUTTON;
        q.down = e.type == PLAT_EVENT_MOUSE_BUTTON_DOWN;
        // Platform button 1 (left) becomes 0, 3 (right) becomes 1, and any other button becomes 2.
        q.button = e.button.button == 1 ? 0 : e.button.button == 3 ? 1 : 2;
        q.from_touch = e.button.which == PLAT_TOUCH_MOUSE_ID;
        break;
    // Any type other than motion or a button is read as a wheel event, so callers pass only the
    // four pointer types.
    default:
        q.type = MENU_INPUT_WHEEL;
        q.x = e.wheel.x;
        q.y = e.wheel.y;
        q.from_touch = e.wheel.which == PLAT_TOUCH_MOUSE_ID;
        break;
    }
}

namespace {

bool pointer_event(const PlatEvent& e) {
    MenuInputEvent q;
    menu_pointer_input(e, &q);
    menu_event_push(q);
    return true;
}

}  // namespace

bool menu_handle_sdl_event(const PlatEvent& e) {
    const MenuHooks& h = menu_hooks();
    // Capture applies only while the menu is open; a captured event goes nowhere else, not even to
    // the gamepad note below.
    if (menu_is_open() && h.capture_event && h.capture_event(e)) return true;
    // The note comes before any filtering, so it also tracks input that the game receives.
    menu_input_note(e);

    bool typing = kbd_overlay_typing();
    if (typing) {
        bool key_down = e.type == PLAT_EVENT_KEY_DOWN && !e.key.repeat;
        // Repeats and non-key events give 0 here, so only a fresh key press answers the overlay,
        // Alt+Return included, and never a fullscreen toggle.
        uint32_t sc = key_down ? e.key.scancode : 0;
        if (sc == SC_RETURN || sc == SC_KP_ENTER) {
            kbd_overlay_answer(true);
            return true;
        }
        if (sc == SC_ESCAPE) {
            kbd_overlay_answer(false);
            return true;
        }
        if (e.type == PLAT_EVENT_GAMEPAD_BUTTON_DOWN && e.jbutton.button == PAD_START) {
            kbd_overlay_answer(true);
            return true;
        }
    }
    // The gate stops the toggle keys while the overlay types or while a menu text entry holds the
    // keyboard.
    bool gate = typing || (menu_is_open() && menu_text_typing());

    switch (e.type) {
    case PLAT_EVENT_KEY_DOWN:
    case PLAT_EVENT_KEY_UP: return key_event(e, gate);
    case PLAT_EVENT_GAMEPAD_BUTTON_DOWN:
    case PLAT_EVENT_GAMEPAD_BUTTON_UP: return pad_button_event(e, gate);
    default: break;
    }
    // Everything below reaches the GUI only while the menu is open or the overlay types; otherwise
    // it goes to the game.
    bool taking = menu_is_open() || typing;
    switch (e.type) {
    case PLAT_EVENT_TEXT_INPUT: {
        if (!taking) return false;
        MenuInputEvent q = {};
        q.type = MENU_INPUT_TEXT;
        utf8_copy(q.text, sizeof q.text, e.text.text);
        menu_event_push(q);
        return true;
    }
    case PLAT_EVENT_MOUSE_MOTION:
    case PLAT_EVENT_MOUSE_BUTTON_DOWN:
    case PLAT_EVENT_MOUSE_BUTTON_UP:
    case PLAT_EVENT_MOUSE_WHEEL: return taking && pointer_event(e);
    case PLAT_EVENT_GAMEPAD_AXIS: return taking && axis_event(e);
    case PLAT_EVENT_TEXT_EDITING:
    case PLAT_EVENT_JOYSTICK_AXIS:
    case PLAT_EVENT_JOYSTICK_BUTTON_DOWN:
    // These are swallowed without being queued, so the game does not see them while the menu has
    // the input.
    case PLAT_EVENT_JOYSTICK_BUTTON_UP: return taking;
    default: return false;
    }
}

MenuKey menu_key_of_scancode(uint32_t scancode) { return key_of(scancode); }
MenuKey menu_key_of_pad_button(uint8_t button) { return pad_key(button); }

void menu_event_push(const MenuInputEvent& event) {
    InputQueue& q = g_queue;
    pthread_mutex_lock(&q.lock);
    if (replaceable(event)) {
        // The search walks back only over the trailing run of positions and amounts and stops at
        // the first key or text event. With [pos, key, pos] a new position replaces only the last
        // one, so a position never moves past a click.
        for (size_t i = q.count; i > 0 && replaceable(q.events[i - 1]); i--) {
            MenuInputEvent& old = q.events[i - 1];
            // Analog directions keep separate entries (LSTICK_LEFT and LSTICK_RIGHT), while mouse
            // positions carry no key and so always match one another.
            if (old.type == event.type && old.key == event.key) {
                // Only other positions and amounts follow it: the order among
                // them does not matter, the newest value does.
                old = event;
                pthread_mutex_unlock(&q.lock);
                return;
            }
        }
    }
    // When the queue is full the event is dropped and only counted; the message is logged after
    // unlocking, so writing to stderr never holds the queue.
    if (q.count >= MENU_INPUT_QUEUE_MAX) {
        q.dropped.fetch_add(1);
        bool first = !q.overflowing;
        q.overflowing = true;
        pthread_mutex_unlock(&q.lock);
        if (first) rt_log("[menu] input queue full (%zu events): later events dropped\n", MENU_INPUT_QUEUE_MAX);
        return;
    }
    if (q.count == q.capacity) {
        // Capacity doubles from 64: 64, 128, 256, and so on up to the queue cap.
        size_t cap = q.capacity ? q.capacity * 2 : 64;
        auto* grown = (MenuInputEvent*)realloc(q.events, cap * sizeof(MenuInputEvent));
        // When growth fails, the event is lost but the queued ones are kept.
        if (!grown) {
            q.dropped.fetch_add(1);
            pthread_mutex_unlock(&q.lock);
            return;
        }
        q.events = grown;
        q.capacity = cap;
    }
    q.events[q.count++] = event;
    pthread_mutex_unlock(&q.lock);
}

size_t menu_input_take(MenuInputEvent** out) {
    InputQueue& q = g_queue;
    pthread_mutex_lock(&q.lock);
    *out = q.events;
    size_t n = q.count;
    q.events = nullptr;
    q.count = q.capacity = 0;
    q.overflowing = false;
    pthread_mutex_unlock(&q.lock);
    // With nothing taken, the buffer is freed here and out is null, so the caller has nothing to
    // free.
    if (n == 0) {
        free(*out);
        *out = nullptr;
    }
    return n;
}

void menu_input_drop() {
    MenuInputEvent* events = nullptr;
    // Taking and freeing the whole array discards every queued event and resets the overflow flag.
    menu_input_take(&events);
    free(events);
}

uint64_t menu_input_dropped() { return g_queue.dropped.load(); }

bool menu_input_last_from_gamepad() { return g_filter.last_from_gamepad.load(); }

void menu_input_note(const PlatEvent& e) {
    // Only presses change the flag; releases, axes and pointer events leave it as it is.
    if (e.type == PLAT_EVENT_KEY_DOWN) g_filter.last_from_gamepad.store(false);
    if (e.type == PLAT_EVENT_GAMEPAD_BUTTON_DOWN) g_filter.last_from_gamepad.store(true);
}
