/*
 * Passes each window event that survived input_event_blocked through the touchpad, touch and
 * editor handlers, then turns what is left into per-source buttons and sticks in g_host_input. Key
 * events update held and recompute the keyboard values through the key bindings. Gamepad events
 * recompute player 1, merged with scripted pad input, and players 2-4 through the pad bindings.
 * Gamepads are listed on the first event after start or input_reconnect_pads: player 1 takes the
 * first unless pads_from_p2 is set, and the rest fill players 2-4 in order. Player 1's gamepad
 * type sets the prompt family unless QUINTREL_PAD_TYPE forces one.
 */
#include "services/input/host_input.h"

#include <cstdlib>
#include <cstring>

#include "config/settings.h"
#include "diag/log.h"
#include "menu/menu.h"
#include "menu/touch_controls.h"
#include "platform/env_settings.h"
#include "platform/plat_input.h"
#include "services/input/editor_controls.h"
#include "services/input/npad_state.h"
#include "services/input/pad_script.h"
#include "services/input/scripted_input.h"
#include "services/input/touch_screen.h"

HostInputState g_host_input;
std::atomic<int32_t> input_debug_capture_request{0};

namespace {

constexpr uint32_t kMarker = 0x7E57;  // events the scripted input pushed itself
constexpr uint32_t kScancodeReturn = 40, kScancodeF9 = 66, kScancodeF11 = 68;
constexpr int kMaxPads = 8;

struct HostInputControl {
    std::atomic<int> scripted_run{-1};     // -1 not decided yet, 0 off, 1 on
    std::atomic<int> forced_family{-2};    // -2 not read yet, -1 not forced
    std::atomic<bool (*)()> gate{nullptr};
};
HostInputControl g_control;

const char* family_name(int32_t family) {
    return family == PROMPT_XBOX ? "Xbox" : family == PROMPT_PLAYSTATION ? "PlayStation" : "Nintendo / other";
}

// Decided once. When QUINTREL_NO_USER_INPUT is set it decides alone (nonzero is on); otherwise any
// listed automation variable or an active pad script turns it on. The compare-exchange lets only
// the first caller log, and every caller returns the stored value, so racing threads agree.
bool scripted_run() {
    int v = g_control.scripted_run.load();
    if (v >= 0) return v == 1;
    bool on;
    const char* decide = env_get("QUINTREL_NO_USER_INPUT");
    if (decide) {
        on = atoi(decide) != 0;
    } else {
        on = env_get("QUINTREL_INPUT") || env_get("QUINTREL_DOORJUMP_TEST") || env_get("QUINTREL_PLACE") ||
             env_get("QUINTREL_HOST_INPUT") || env_get("QUINTREL_BIND_TEST") || pad_script_active();
    }
    int expected = -1;
    if (g_control.scripted_run.compare_exchange_strong(expected, on ? 1 : 0) && on)
        rt_log("[input] scripted run: keyboard, mouse and controllers ignored\n");
    return g_control.scripted_run.load() == 1;
}

// Dropped while an automation drives the game; releases pass.
bool blocked_by_automation(const PlatEvent& e) {
    switch (e.type) {
    case PLAT_EVENT_KEY_DOWN:
        // F11 and Alt/GUI+Return stay usable under automation; every other key press is dropped.
        if (e.key.scancode == kScancodeF11) return false;
        if (e.key.scancode == kScancodeReturn && (e.key.mod & (PLAT_MOD_ALT | PLAT_MOD_GUI))) return false;
        return true;
    case PLAT_EVENT_TEXT_EDITING:
    case PLAT_EVENT_TEXT_INPUT:
    case PLAT_EVENT_MOUSE_MOTION:
    case PLAT_EVENT_MOUSE_BUTTON_DOWN:
    case PLAT_EVENT_MOUSE_WHEEL:
    case PLAT_EVENT_JOYSTICK_BUTTON_DOWN:
    case PLAT_EVENT_GAMEPAD_BUTTON_DOWN:
    case PLAT_EVENT_FINGER_DOWN:
    case PLAT_EVENT_FINGER_MOTION: return true;
    default: return false;
    }
}

// During a scripted run only the scripted input's own events pass.
bool blocked_in_scripted_run(const PlatEvent& e) {
    switch (e.type) {
    case PLAT_EVENT_KEY_DOWN:
    // Scripted events carry kMarker in a device or window field; events from real devices do not.
    case PLAT_EVENT_KEY_UP: return e.key.which != kMarker;
    case PLAT_EVENT_TEXT_INPUT: return e.window_id != kMarker;
    case PLAT_EVENT_TEXT_EDITING:
    case PLAT_EVENT_MOUSE_WHEEL: return true;
    // Mouse events pass only when they are touch-mouse events marked by the scripted input.
    case PLAT_EVENT_MOUSE_MOTION: return !(e.motion.which == PLAT_TOUCH_MOUSE_ID && e.window_id == kMarker);
    case PLAT_EVENT_MOUSE_BUTTON_DOWN:
    case PLAT_EVENT_MOUSE_BUTTON_UP: return !(e.button.which == PLAT_TOUCH_MOUSE_ID && e.window_id == kMarker);
    case PLAT_EVENT_GAMEPAD_BUTTON_DOWN:
    case PLAT_EVENT_GAMEPAD_BUTTON_UP: return e.jbutton.which != kMarker;
    case PLAT_EVENT_GAMEPAD_AXIS:
    case PLAT_EVENT_GAMEPAD_ADDED:
    case PLAT_EVENT_JOYSTICK_AXIS:
    case PLAT_EVENT_JOYSTICK_BUTTON_DOWN:
    case PLAT_EVENT_JOYSTICK_BUTTON_UP:
    case PLAT_EVENT_JOYSTICK_ADDED: return true;
    default: return false;
    }
}

// Scancode 0 means unbound; a key counts as on when either the window or the scripted input holds
// it.
bool key_on(uint32_t scancode) {
    if (scancode == 0 || scancode >= INPUT_SCANCODES) return false;
    return g_host_input.held[scancode].load() || g_scripted_input.keys[scancode].load();
}

// Gives 32767, -32767 or 0; both keys held cancel to 0.
int32_t key_axis(int plus, int minus) {
    return ((key_on(g_input_bindings.key[plus].load()) ? 1 : 0) - (key_on(g_input_bindings.key[minus].load()) ? 1 : 0)) *
           32767;
}

// Raw host buttons 0-27 of a gamepad (the triggers above the press threshold).
uint32_t pad_raw_buttons(PlatGamepad* pad) {
    uint32_t raw = 0;
    for (int b = 0; b < PLAT_GAMEPAD_BUTTONS; b++)
        if (plat_gamepad_button(pad, b)) raw |= 1u << b;
    // Axes 4 and 5 are read as triggers; past INPUT_TRIGGER_PRESSED each sets one raw bit, so
    // bindings treat triggers as buttons.
    if (plat_gamepad_axis(pad, 4) > INPUT_TRIGGER_PRESSED) raw |= 1u << INPUT_PAD_LTRIGGER;
    if (plat_gamepad_axis(pad, 5) > INPUT_TRIGGER_PRESSED) raw |= 1u << INPUT_PAD_RTRIGGER;
    return raw;
}

// Bit i is set when the pad button bound to action i is set in raw: action 0 bound to button 1
// with raw 0b10 gives bit 0. Bindings at or past INPUT_PAD_BUTTONS never match.
uint64_t console_buttons(uint32_t raw) {
    uint64_t bits = 0;
    for (int i = 0; i < INPUT_PAD_ACTIONS; i++) {
        uint16_t b = g_input_bindings.pad[i].load();
        if (b < INPUT_PAD_BUTTONS && (raw >> b) & 1) bits |= 1ull << i;
    }
    return bits;
}

void store_sticks(HostPadValues& v, PlatGamepad* pad) {
    v.lx.store(pad ? plat_gamepad_axis(pad, 0) : 0);
    // The Y axes are negated so that up is positive; a null pad centres every stick.
    v.ly.store(pad ? -(int32_t)plat_gamepad_axis(pad, 1) : 0);
    v.rx.store(pad ? plat_gamepad_axis(pad, 2) : 0);
    v.ry.store(pad ? -(int32_t)plat_gamepad_axis(pad, 3) : 0);
}

// All four slots are checked, so no gamepad id is opened twice.
bool pad_is_open(uint32_t id) {
    for (auto& slot : g_host_input.pads) {
        PlatGamepad* p = slot.load();
        if (p && plat_gamepad_id(p) == id) return true;
    }
    return false;
}

void open_player1(uint32_t id) {
    PlatGamepad* pad = plat_gamepad_open(id);
    if (!pad) return;
    g_host_input.pads[0].store(pad);
    rt_log("[input] gamepad: %s\n", plat_gamepad_name(pad));
    input_prompt_family_update();
}

void scan_pads() {
    HostInputState& s = g_host_input;
    s.scanned.store(1);
    uint32_t ids[kMaxPads];
    int n = plat_gamepads_list(ids, kMaxPads);
    // Player 1 takes the first listed pad only while slot 0 is empty and pads_from_p2 is off. The
    // loop starts at index 1 whenever slot 0 holds a pad and at 0 otherwise, offering the rest to
    // players 2-4.
    if (n >= 1 && !s.pads[0].load() && !g_settings.pads_from_p2) open_player1(ids[0]);
    for (int i = s.pads[0].load() ? 1 : 0; i < n; i++) input_open_player_pad(ids[i]);
}

// The editor controls' share of the events; true when they took it.
bool offer_to_editor(const PlatEvent& e) {
    HostInputState& s = g_host_input;
    switch (e.type) {
    case PLAT_EVENT_MOUSE_MOTION:
    case PLAT_EVENT_MOUSE_BUTTON_DOWN:
    case PLAT_EVENT_MOUSE_BUTTON_UP: {
        uint32_t which = e.type == PLAT_EVENT_MOUSE_MOTION ? e.motion.which : e.button.which;
        if (which == PLAT_TOUCH_MOUSE_ID) return false;
        int button, action;
        float x, y;
        if (e.type == PLAT_EVENT_MOUSE_MOTION) {
            // Motion goes as right-button motion when bit 2 of the state is set and as
            // middle-button motion otherwise; the editor ignores either when no such drag is under
            // way.
            button = (e.motion.state & (1u << 2)) ? 3 : 2;  // right held, middle otherwise
            action = 1;
            x = e.motion.x;
            y = e.motion.y;
        } else {
            if (e.button.button != 2 && e.button.button != 3) return false;
            button = e.button.button;
            action = e.type == PLAT_EVENT_MOUSE_BUTTON_DOWN ? 0 : 2;
            x = e.button.x;
            y = e.button.y;
        }
        int w, h;
        plat_window_size(e.window_id, &w, &h);
        return editor_mouse(button, action, x / (float)w, y / (float)h);
    }
    case PLAT_EVENT_KEY_DOWN: {
        uint32_t sc = e.key.scancode;
        if (sc < 1 || sc >= INPUT_SCANCODES) return false;
        if (!editor_key(sc, e.key.mod & PLAT_MOD_CTRL, e.key.mod & PLAT_MOD_SHIFT, true, e.key.repeat)) return false;
        // Remembered so the matching release also goes to the editor and never reaches held.
        s.editor_keys[sc].store(1);
        return true;
    }
    case PLAT_EVENT_KEY_UP: {
        uint32_t sc = e.key.scancode;
        // Only releases of presses the editor took are claimed; other releases fall through to
        // held.
        if (sc >= INPUT_SCANCODES || !s.editor_keys[sc].load()) return false;
        s.editor_keys[sc].store(0);
        editor_key(sc, false, false, false, false);
        return true;
    }
    case PLAT_EVENT_MOUSE_WHEEL: return editor_scroll(e.wheel.x, e.wheel.y, plat_key_mods() & PLAT_MOD_SHIFT);
    default: return false;
    }
}

void poll_present_players() {
    for (int slot = 0; slot < 3; slot++)
        if (g_host_input.pads[slot + 1].load()) input_poll_player(slot);
}

}  // namespace

void input_automation_gate_register(bool (*gate)()) { g_control.gate.store(gate); }

bool input_automation_gate() {
    bool (*gate)() = g_control.gate.load();
    return gate && gate();
}

// The automation gate is checked first, then the scripted-run filter; either one alone drops the
// event.
bool input_event_blocked(const PlatEvent& e) {
    if (input_automation_gate() && blocked_by_automation(e)) return true;
    return scripted_run() && blocked_in_scripted_run(e);
}

void input_handle_event(const PlatEvent& e) {
    HostInputState& s = g_host_input;
    // While the menu captures input, mouse and finger events that could act on the game are
    // dropped; releases and keys go on.
    if (menu_captures_input()) {
        switch (e.type) {
        case PLAT_EVENT_MOUSE_MOTION:
        case PLAT_EVENT_MOUSE_BUTTON_DOWN:
        case PLAT_EVENT_MOUSE_WHEEL:
        case PLAT_EVENT_FINGER_DOWN:
        case PLAT_EVENT_FINGER_MOTION: return;
        default: break;
        }
    }
    // Order matters: the touchpad, touch and editor handlers each may consume the event before it
    // reaches the key and pad state.
    if (touchpad_handle_event(e, input_pad_connected())) return;
    if (touch_handle_event(e)) return;
    if (offer_to_editor(e)) return;
    if (!s.scanned.load()) scan_pads();

    switch (e.type) {
    case PLAT_EVENT_KEY_DOWN:
        if (e.key.scancode == kScancodeF9 && !e.key.repeat) input_debug_capture_request.store(1);
        if (e.key.scancode < INPUT_SCANCODES) s.held[e.key.scancode].store(1);
        input_poll_keyboard();
        break;
    case PLAT_EVENT_KEY_UP:
        if (e.key.scancode < INPUT_SCANCODES) s.held[e.key.scancode].store(0);
        input_poll_keyboard();
        break;
    case PLAT_EVENT_GAMEPAD_AXIS:
    case PLAT_EVENT_GAMEPAD_BUTTON_DOWN:
    case PLAT_EVENT_GAMEPAD_BUTTON_UP:
        // Every gamepad event refreshes player 1 and every open player pad, whichever device sent
        // it.
        input_poll_pad1();
        poll_present_players();
        break;
    case PLAT_EVENT_GAMEPAD_ADDED:
        // A new pad goes to players 2-4 when player 1 is taken or pads_from_p2 is set; otherwise
        // it becomes player 1 unless it is already open.
        if (s.pads[0].load() || g_settings.pads_from_p2) input_open_player_pad(e.device.which);
        else if (!pad_is_open(e.device.which)) open_player1(e.device.which);
        break;
    case PLAT_EVENT_GAMEPAD_REMOVED: {
        // Slot 0 is emptied before the close, so later loads of it never return the closed pad;
        // the prompts then fall back.
        PlatGamepad* p1 = s.pads[0].load();
        if (p1 && plat_gamepad_id(p1) == e.device.which) {
            s.pads[0].store(nullptr);
            plat_gamepad_close(p1);
            input_prompt_family_update();
        }
        for (int slot = 0; slot < 3; slot++) {
            PlatGamepad* p = s.pads[slot + 1].load();
            if (!p || plat_gamepad_id(p) != e.device.which) continue;
            rt_log("[input] player %d: controller removed\n", slot + 2);
            s.pads[slot + 1].store(nullptr);
            plat_gamepad_close(p);
            input_poll_player(slot);
            npad_style_events_signal();
        }
        // Runs in every case, so player 1 falls back to the scripted values once its pad is gone.
        input_poll_pad1();
        break;
    }
    default: break;
    }
}

void input_poll_keyboard() {
    HostInputState& s = g_host_input;
    uint64_t bits = 0;
    for (int i = 0; i < INPUT_PAD_ACTIONS; i++)
        if (key_on(g_input_bindings.key[i].load())) bits |= 1ull << i;
    s.keyboard.buttons.store(bits);
    // Plus key minus minus key: the plus key alone gives 32767.
    s.keyboard.lx.store(key_axis(ACTION_LS_RIGHT, ACTION_LS_LEFT));
    s.keyboard.ly.store(key_axis(ACTION_LS_UP, ACTION_LS_DOWN));
    s.keyboard.rx.store(key_axis(ACTION_RS_RIGHT, ACTION_RS_LEFT));
    s.keyboard.ry.store(key_axis(ACTION_RS_UP, ACTION_RS_DOWN));
}

void input_poll_pad1() {
    HostInputState& s = g_host_input;
    ScriptedInput& sc = g_scripted_input;
    PlatGamepad* pad = s.pads[0].load();
    // Scripted buttons always merge in. The real pad's buttons and sticks count only when a pad is
    // open and the script does not replace it; otherwise the left stick comes from the script and
    // the right stick is centred.
    bool real = pad && !sc.pad_replaces_real.load();
    uint32_t raw = sc.pad_buttons.load();
    if (real) raw |= pad_raw_buttons(pad);
    s.pad1.buttons.store(console_buttons(raw));
    if (real) {
        store_sticks(s.pad1, pad);
    } else {
        s.pad1.lx.store(sc.pad_lx.load());
        s.pad1.ly.store(sc.pad_ly.load());
        s.pad1.rx.store(0);
        s.pad1.ry.store(0);
    }
}

void input_poll_player(int slot) {
    if (slot < 0 || slot > 2) return;
    HostPadValues& v = g_host_input.players[slot];
    PlatGamepad* pad = g_host_input.pads[slot + 1].load();
    v.buttons.store(pad ? console_buttons(pad_raw_buttons(pad)) : 0);
    store_sticks(v, pad);
}

void input_open_player_pad(uint32_t id) {
    HostInputState& s = g_host_input;
    // Takes the first empty slot of players 2-4; a failed open or full slots leave everything
    // unchanged.
    if (pad_is_open(id)) return;
    for (int slot = 0; slot < 3; slot++) {
        if (s.pads[slot + 1].load()) continue;
        PlatGamepad* pad = plat_gamepad_open(id);
        if (!pad) return;
        s.pads[slot + 1].store(pad);
        rt_log("[input] player %d: %s\n", slot + 2, plat_gamepad_name(pad));
        input_poll_player(slot);
        npad_style_events_signal();
        return;
    }
}

void input_reconnect_pads() {
    HostInputState& s = g_host_input;
    // exchange empties each slot before the close, so no later load sees a closed pad.
    if (PlatGamepad* p1 = s.pads[0].exchange(nullptr)) plat_gamepad_close(p1);
    for (int slot = 0; slot < 3; slot++) {
        if (PlatGamepad* p = s.pads[slot + 1].exchange(nullptr)) plat_gamepad_close(p);
        input_poll_player(slot);
    }
    npad_style_events_signal();
    s.p1_connected.store(0);
    if (s.family.exchange(PROMPT_NINTENDO) != PROMPT_NINTENDO)
        rt_log("[input] button prompts: %s controller\n", family_name(PROMPT_NINTENDO));
    input_poll_pad1();
    // Cleared last, so the next handled event lists the gamepads again and reopens them.
    s.scanned.store(0);
}

void input_clear_keys() {
    // Only keys held by the window are cleared; scripted keys stay on.
    for (auto& k : g_host_input.held) k.store(0);
    input_poll_keyboard();
}

InputPromptFamily input_prompt_family() {
    int forced = g_control.forced_family.load();
    // Read once from QUINTREL_PAD_TYPE. Unset gives -1 (not forced); "xbox", "playstation" or "ps"
    // pick their family, and any other value forces Nintendo. A forced family overrides player
    // 1's.
    if (forced == -2) {
        const char* v = env_get("QUINTREL_PAD_TYPE");
        forced = !v ? -1
                 : strcmp(v, "xbox") == 0 ? PROMPT_XBOX
                 : strcmp(v, "playstation") == 0 || strcmp(v, "ps") == 0 ? PROMPT_PLAYSTATION
                                                                          : PROMPT_NINTENDO;
        g_control.forced_family.store(forced);
    }
    return (InputPromptFamily)(forced >= 0 ? forced : g_host_input.family.load());
}

void input_prompt_family_update() {
    HostInputState& s = g_host_input;
    PlatGamepad* pad = s.pads[0].load();
    s.p1_connected.store(pad ? 1 : 0);
    int32_t family = pad ? input_family_of_type(plat_gamepad_type(pad)) : PROMPT_NINTENDO;
    if (s.family.exchange(family) != family) rt_log("[input] button prompts: %s controller\n", family_name(family));
}

bool input_pad_connected() { return g_host_input.pads[0].load() != nullptr; }
