/*
 * Holds the action and pad-button tables (settings names and per-family menu labels), the defaults
 * and the live g_input_bindings. The menu arms a capture with input_capture_start.
 * input_capture_event, fed window events, takes the next key or pad button and assigns it through
 * input_binding_assign, swapping with any action that held the code. Each outcome is recorded for
 * input_capture_last along with a counter. input_capture_poll times a capture out five seconds
 * after arming, on a clock that can be replaced. The settings hooks read bind_ keys and write only
 * bindings that differ from the defaults.
 */
#include "services/input/input_bindings.h"

#include <cstring>

#include "config/settings.h"
#include "diag/log.h"
#include "platform/plat_input.h"
#include "services/input/host_input.h"

namespace {

struct ActionInfo {
    const char* name;
    const char* label;
};
// The index of each entry is its action number and so, for the pad actions, its bit in the console
// buttons.
const ActionInfo kActions[INPUT_ACTIONS] = {
    {"a", "A"}, {"b", "B"}, {"x", "X"}, {"y", "Y"},
    {"lstick", "Left stick press"}, {"rstick", "Right stick press"},
    {"l", "L"}, {"r", "R"}, {"zl", "ZL"}, {"zr", "ZR"}, {"plus", "Plus"}, {"minus", "Minus"},
    {"left", "D-pad Left"}, {"up", "D-pad Up"}, {"right", "D-pad Right"}, {"down", "D-pad Down"},
    {"ls_up", "Left stick Up"}, {"ls_down", "Left stick Down"},
    {"ls_left", "Left stick Left"}, {"ls_right", "Left stick Right"},
    {"rs_up", "Right stick Up"}, {"rs_down", "Right stick Down"},
    {"rs_left", "Right stick Left"}, {"rs_right", "Right stick Right"},
};

struct PadButtonInfo {
    const char* name;
    const char* label[3];  // Nintendo or other, Xbox, PlayStation
};
// Indexed by raw host button; label is indexed by the family value itself, so the enum's values
// must follow the column order.
const PadButtonInfo kPadButtons[INPUT_PAD_BUTTONS] = {
    {"south", {"B", "A", "Cross"}},
    {"east", {"A", "B", "Circle"}},
    {"west", {"Y", "X", "Square"}},
    {"north", {"X", "Y", "Triangle"}},
    {"back", {"Minus", "View", "Create"}},
    {"guide", {"Home", "Xbox", "PS"}},
    {"start", {"Plus", "Menu", "Options"}},
    {"lstick", {"Left stick press", "LS (press)", "L3"}},
    {"rstick", {"Right stick press", "RS (press)", "R3"}},
    {"lshoulder", {"L", "LB", "L1"}},
    {"rshoulder", {"R", "RB", "R1"}},
    {"dpad_up", {"D-pad Up", "D-pad Up", "D-pad Up"}},
    {"dpad_down", {"D-pad Down", "D-pad Down", "D-pad Down"}},
    {"dpad_left", {"D-pad Left", "D-pad Left", "D-pad Left"}},
    {"dpad_right", {"D-pad Right", "D-pad Right", "D-pad Right"}},
    {"misc1", {"Capture", "Share", "Mute"}},
    {"rpaddle1", {"Right paddle 1", "Paddle P1", "Right back button"}},
    {"lpaddle1", {"Left paddle 1", "Paddle P3", "Left back button"}},
    {"rpaddle2", {"Right paddle 2", "Paddle P2", "Right Fn"}},
    {"lpaddle2", {"Left paddle 2", "Paddle P4", "Left Fn"}},
    {"touchpad", {"Touchpad", "Touchpad", "Touchpad"}},
    {"misc2", {"Misc 2", "Misc 2", "Misc 2"}},
    {"misc3", {"Misc 3", "Misc 3", "Misc 3"}},
    {"misc4", {"Misc 4", "Misc 4", "Misc 4"}},
    {"misc5", {"Misc 5", "Misc 5", "Misc 5"}},
    {"misc6", {"Misc 6", "Misc 6", "Misc 6"}},
    {"ltrigger", {"ZL", "LT", "L2"}},
    {"rtrigger", {"ZR", "RT", "R2"}},
};

constexpr uint32_t kScancodeEscape = 41, kScancodeF1 = 58, kScancodeF9 = 66, kScancodeF11 = 68;
constexpr uint64_t kCaptureMs = 5000;

// The capture's request and last result; the kind alone says whether a
// capture is armed (written last when arming, exchanged to -1 when disarming).
struct BindCapture {
    // -1 disarmed, 0 controller capture, 1 keyboard capture.
    std::atomic<int32_t> kind{-1};
    std::atomic<int32_t> action{-1};
    std::atomic<uint64_t> deadline{0};
    std::atomic<int32_t> status{BIND_NONE};
    std::atomic<int32_t> last_kind{-1};
    std::atomic<int32_t> last_action{-1};
    std::atomic<int32_t> last_swapped{-1};
    // Bumped by every record, so a poller can tell a new result from an old one with the same
    // status.
    std::atomic<int32_t> counter{0};
};
BindCapture g_capture;
// Replaceable through input_capture_clock_set; null there restores the platform clock.
std::atomic<uint64_t (*)()> g_capture_clock{plat_input_ticks_ms};

// Each finished capture, reset or assignment ends here; swapped is the action that gave up the
// code, or -1.
void record(int32_t status, int32_t kind, int32_t action, int32_t swapped) {
    BindCapture& c = g_capture;
    c.last_kind.store(kind);
    c.last_action.store(action);
    c.last_swapped.store(swapped);
    c.status.store(status);
    c.counter.fetch_add(1);
}

// The keyboard covers every action, the controller only the first INPUT_PAD_ACTIONS; the count
// comes back through count.
std::atomic<uint16_t>* table(bool keyboard, int* count) {
    *count = keyboard ? INPUT_ACTIONS : INPUT_PAD_ACTIONS;
    return keyboard ? g_input_bindings.key : g_input_bindings.pad;
}

const uint16_t* defaults(bool keyboard) { return keyboard ? kDefaultKeyBindings : kDefaultPadBindings; }

const char* code_name(bool keyboard, int code) {
    return keyboard ? input_key_label((uint32_t)code) : input_pad_button_name(code);
}

// Disarms an armed capture; the kind that was armed, or -1.
int32_t disarm() { return g_capture.kind.exchange(-1); }

// The comma expression runs the registration while this file's globals are initialised.
bool settings_hook_registered = (settings_extra_register(input_settings_read_binding, input_settings_write_bindings), true);

}  // namespace

// The defaults: A east, B south, X north, Y west, ...; keys K J L I F, keypad
// 0, Q E 1 3, Return, Backspace, the arrows, W S A D and keypad 8 5 4 6.
#define DEFAULT_PAD_BINDINGS {1, 0, 3, 2, 7, 8, 9, 10, 26, 27, 6, 4, 13, 11, 14, 12}
#define DEFAULT_KEY_BINDINGS {14, 13, 15, 12, 9, 98, 20, 8, 30, 32, 40, 42, 80, 82, 79, 81, 26, 22, 4, 7, 96, 93, 92, 94}
const uint16_t kDefaultPadBindings[INPUT_PAD_ACTIONS] = DEFAULT_PAD_BINDINGS;
const uint16_t kDefaultKeyBindings[INPUT_ACTIONS] = DEFAULT_KEY_BINDINGS;
// Starts as a copy of the defaults, so input_bindings_are_default holds until settings or a
// capture change a binding.
InputBindings g_input_bindings = {DEFAULT_PAD_BINDINGS, DEFAULT_KEY_BINDINGS};

int input_action_index(const char* name) {
    for (int i = 0; i < INPUT_ACTIONS; i++)
        if (strcmp(name, kActions[i].name) == 0) return i;
    return -1;
}

int input_pad_button_index(const char* name) {
    for (int i = 0; i < INPUT_PAD_BUTTONS; i++)
        if (strcmp(name, kPadButtons[i].name) == 0) return i;
    return -1;
}

const char* input_action_name(int action) {
    return action >= 0 && action < INPUT_ACTIONS ? kActions[action].name : "";
}

const char* input_pad_button_name(int button) {
    return button >= 0 && button < INPUT_PAD_BUTTONS ? kPadButtons[button].name : "";
}

const char* input_action_label(int action) {
    return action >= 0 && action < INPUT_ACTIONS ? kActions[action].label : "?";
}

const char* input_pad_button_label(int button, int family) {
    if (button < 0 || button >= INPUT_PAD_BUTTONS) return "(none)";
    // Any other family value falls back to the Nintendo column.
    if (family != PROMPT_XBOX && family != PROMPT_PLAYSTATION) family = PROMPT_NINTENDO;
    return kPadButtons[button].label[family];
}

const char* input_key_label(uint32_t scancode) {
    if (scancode == 0 || scancode >= INPUT_SCANCODES) return "(none)";
    const char* name = plat_scancode_name(scancode);
    // Scancodes without a platform name get a placeholder instead of an empty label.
    return *name ? name : "(unnamed key)";
}

InputPromptFamily input_family_of_type(int32_t type) {
    switch (type) {
    case PLAT_GAMEPAD_XBOX360:
    case PLAT_GAMEPAD_XBOXONE: return PROMPT_XBOX;
    case PLAT_GAMEPAD_PS3:
    case PLAT_GAMEPAD_PS4:
    case PLAT_GAMEPAD_PS5: return PROMPT_PLAYSTATION;
    default: return PROMPT_NINTENDO;
    }
}

// A forced family or player 1's family wins; only when that is Nintendo is the first listed
// gamepad asked, open or not.
InputPromptFamily input_connected_pad_family() {
    InputPromptFamily f = input_prompt_family();
    if (f != PROMPT_NINTENDO) return f;
    uint32_t id = 0;
    if (plat_gamepads_list(&id, 1) < 1) return PROMPT_NINTENDO;
    return input_family_of_type(plat_gamepad_type_of(id));
}

void input_bindings_reset(bool keyboard) {
    int n = 0;
    std::atomic<uint16_t>* t = table(keyboard, &n);
    for (int i = 0; i < n; i++) t[i].store(defaults(keyboard)[i]);
    rt_log("[input] %s bindings reset to the defaults\n", keyboard ? "keyboard" : "controller");
    // Kind 1 keyboard, 0 controller; action and swapped are -1 since the whole table changed.
    record(BIND_RESET, keyboard ? 1 : 0, -1, -1);
}

bool input_bindings_are_default(bool keyboard) {
    int n = 0;
    std::atomic<uint16_t>* t = table(keyboard, &n);
    for (int i = 0; i < n; i++)
        if (t[i].load() != defaults(keyboard)[i]) return false;
    return true;
}

bool input_binding_is_default(bool keyboard, int action) {
    int n = 0;
    std::atomic<uint16_t>* t = table(keyboard, &n);
    return action >= 0 && action < n && t[action].load() == defaults(keyboard)[action];
}

void input_capture_clock_set(uint64_t (*now_ms)()) { g_capture_clock.store(now_ms ? now_ms : plat_input_ticks_ms); }

void input_capture_start(bool keyboard, int action) {
    if (action < 0 || action >= (keyboard ? INPUT_ACTIONS : INPUT_PAD_ACTIONS)) return;
    BindCapture& c = g_capture;
    // For example, armed at 1000 ms, it times out once the clock reads 6000.
    c.deadline.store(g_capture_clock.load()() + kCaptureMs);
    c.action.store(action);
    c.kind.store(keyboard ? 1 : 0);
}

int input_capture_cancel() {
    int32_t action = g_capture.action.load();
    // Cancelling with nothing armed records nothing and returns -1.
    int32_t kind = disarm();
    if (kind >= 0) record(BIND_CANCELLED, kind, action, -1);
    return kind;
}

bool input_capture_poll(int* kind, int* action, int* ms_left) {
    BindCapture& c = g_capture;
    uint64_t now = g_capture_clock.load()();
    // Timeouts happen only when someone polls. disarm's exchange hands the armed kind to one
    // caller alone, so a poll and an event racing for the same capture never both record.
    if (c.kind.load() >= 0 && now >= c.deadline.load()) {
        int32_t a = c.action.load();
        int32_t k = disarm();
        if (k >= 0) record(BIND_TIMED_OUT, k, a, -1);
    }
    int32_t k = c.kind.load();
    uint64_t deadline = c.deadline.load();
    if (kind) *kind = k;
    if (action) *action = k >= 0 ? c.action.load() : -1;
    // Armed with deadline 6000 at now 5200 gives 800; 0 when disarmed or past the deadline.
    if (ms_left) *ms_left = k >= 0 && deadline > now ? (int)(deadline - now) : 0;
    return k >= 0;
}

int input_capture_last(int* kind, int* action, int* swapped, int* counter) {
    BindCapture& c = g_capture;
    if (kind) *kind = c.last_kind.load();
    if (action) *action = c.last_action.load();
    if (swapped) *swapped = c.last_swapped.load();
    if (counter) *counter = c.counter.load();
    return c.status.load();
}

bool input_capture_event(const PlatEvent& e) {
    BindCapture& c = g_capture;
    int32_t kind = c.kind.load();
    if (kind < 0) return false;
    switch (e.type) {
    case PLAT_EVENT_KEY_DOWN: {
        uint32_t sc = e.key.scancode;
        // While armed every key event is swallowed; repeats do nothing, so a held key assigns
        // once.
        if (e.key.repeat) return true;
        if (sc == kScancodeEscape) {
            input_capture_cancel();
            return true;
        }
        if (sc >= INPUT_SCANCODES || sc == kScancodeF9 || sc == kScancodeF11) return true;
        // A keyboard capture takes any remaining key but F1; F1 and every key during a controller
        // capture are swallowed and keep the capture armed.
        if (kind == 1 && sc != kScancodeF1) {
            int32_t action = c.action.load();
            // Assigns only if this call's exchange disarmed a keyboard capture, so a racing
            // timeout cannot also record.
            if (disarm() == 1) input_binding_assign(true, action, (int)sc);
        }
        return true;
    }
    case PLAT_EVENT_KEY_UP:
    case PLAT_EVENT_TEXT_INPUT: return true;
    case PLAT_EVENT_GAMEPAD_AXIS:
        // Triggers arrive as axes: past the threshold, axis 4 binds as INPUT_PAD_LTRIGGER and axis
        // 5 as INPUT_PAD_RTRIGGER.
        if (kind == 0 && (e.jaxis.axis == 4 || e.jaxis.axis == 5) && e.jaxis.value > INPUT_TRIGGER_PRESSED) {
            int32_t action = c.action.load();
            if (disarm() == 0)
                input_binding_assign(false, action, e.jaxis.axis == 4 ? INPUT_PAD_LTRIGGER : INPUT_PAD_RTRIGGER);
        }
        return true;
    case PLAT_EVENT_GAMEPAD_BUTTON_DOWN:
        // Buttons from INPUT_PAD_LTRIGGER up and the guide button are swallowed without being
        // assigned.
        if (kind == 0 && e.jbutton.button < INPUT_PAD_LTRIGGER && e.jbutton.button != INPUT_PAD_GUIDE) {
            int32_t action = c.action.load();
            if (disarm() == 0) input_binding_assign(false, action, e.jbutton.button);
        }
        return true;
    case PLAT_EVENT_GAMEPAD_BUTTON_UP: return true;
    default: return false;
    }
}

void input_binding_assign(bool keyboard, int action, int code) {
    int n = 0;
    std::atomic<uint16_t>* t = table(keyboard, &n);
    if (action < 0 || action >= n) return;
    uint16_t old = t[action].load();
    int swapped = -1;
    // Any other action already holding code takes this action's old code, so no code stays bound
    // twice: assigning east to B while A holds east gives A B's old button.
    for (int i = 0; i < n; i++) {
        if (i == action || t[i].load() != (uint16_t)code) continue;
        t[i].store(old);
        swapped = i;
    }
    t[action].store((uint16_t)code);
    const char* kind = keyboard ? "keyboard" : "controller";
    if (swapped < 0) {
        // The empty strings let both messages share one format.
        rt_log("[input] %s %s -> %s%s%s%s\n", kind, input_action_label(action), code_name(keyboard, code), "", "", "");
    } else {
        rt_log("[input] %s %s -> %s%s%s%s\n", kind, input_action_label(action), code_name(keyboard, code),
               " (swapped with ", input_action_label(swapped), ")");
        rt_log("[input]   %s -> %s\n", input_action_label(swapped), code_name(keyboard, old));
    }
    record(swapped < 0 ? BIND_ASSIGNED : BIND_SWAPPED, keyboard ? 1 : 0, action, swapped);
}

bool input_settings_read_binding(const char* key, const char* value) {
    // Both prefixes are nine characters, so key + 9 is the action name. Prefixed keys are always
    // claimed, even when the action or value is unknown and nothing changes.
    if (strncmp(key, "bind_pad_", 9) == 0) {
        int action = input_action_index(key + 9);
        int button = input_pad_button_index(value);
        // Actions past INPUT_PAD_ACTIONS have no pad binding and are ignored.
        if (action >= 0 && action < INPUT_PAD_ACTIONS && button >= 0) g_input_bindings.pad[action].store((uint16_t)button);
        return true;
    }
    if (strncmp(key, "bind_key_", 9) == 0) {
        int action = input_action_index(key + 9);
        if (action < 0) return true;
        // "none" unbinds the action (scancode 0); a name the platform does not know leaves the
        // binding as it was.
        if (strcmp(value, "none") == 0) {
            g_input_bindings.key[action].store(0);
        } else {
            uint32_t sc = plat_scancode_from_name(value);
            if (sc != 0 && sc < INPUT_SCANCODES) g_input_bindings.key[action].store((uint16_t)sc);
        }
        return true;
    }
    return false;
}

void input_settings_write_bindings(FILE* file) {
    for (int i = 0; i < INPUT_PAD_ACTIONS; i++) {
        uint16_t b = g_input_bindings.pad[i].load();
        // Only in-range bindings that differ from the defaults are written, so absent lines read
        // back as defaults.
        if (b < INPUT_PAD_BUTTONS && b != kDefaultPadBindings[i])
            fprintf(file, "bind_pad_%s = %s\n", kActions[i].name, kPadButtons[b].name);
    }
    for (int i = 0; i < INPUT_ACTIONS; i++) {
        uint16_t k = g_input_bindings.key[i].load();
        if (k == kDefaultKeyBindings[i]) continue;
        const char* name = k == 0 ? "none" : plat_scancode_name(k);
        // Unbound keys and keys without a platform name are written as none, which reads back as
        // unbound.
        fprintf(file, "bind_key_%s = %s\n", kActions[i].name, *name ? name : "none");
    }
}
