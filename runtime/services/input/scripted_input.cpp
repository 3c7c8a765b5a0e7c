/*
 * Each presented frame, input_frame_tick rebuilds the scripted keys, gamepad and sticks for that
 * frame number from the environment scripts. It also fires one-shot window, text, mouse, touch and
 * capture events at their start and end frames, and drives the rebinding capture. Finally it
 * publishes everything into g_scripted_input, with player 1's timed overrides merged in. Entries
 * are comma-separated and parsed again on every tick, so the frame number alone decides what is
 * held; only the one-shot events already pushed carry over. The host-input and bind-test texts are
 * cached at the first tick, while the console-input texts are looked up on each tick.
 */
#include "services/input/scripted_input.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "diag/log.h"
#include "diag/watch.h"
#include "menu/kbd_overlay.h"
#include "platform/env_settings.h"
#include "platform/plat_input.h"
#include "services/input/editor_controls.h"
#include "services/input/host_input.h"
#include "services/input/npad_state.h"
#include "services/input/pad_script.h"
#include "services/input/touch_screen.h"

InputOverrides g_input_overrides;
ScriptedInput g_scripted_input;
char host_input_shot_path[256];

namespace {

// Stamped into the which or window-id field of the key, text, gamepad and finger-motion events
// pushed here.
constexpr uint32_t kMarker = 0x7E57;
constexpr uint32_t kScancodeEscape = 41;
// Frames an entry lasts when its text gives no duration.
constexpr uint64_t kDefaultDuration = 10;
constexpr uint64_t kFingerId = 0x544F43;

// Per-tick working copy: host_events rebuilds the keys and pad fields from zero each frame, then
// compares them with the published ScriptedInput.
struct ScriptedState {
    bool env_read = false;            // the first tick read the kept variables
    const char* host_input = nullptr; // $QUINTREL_HOST_INPUT
    const char* bind_test = nullptr;  // $QUINTREL_BIND_TEST
    uint8_t keys[INPUT_SCANCODES];    // this tick's scripted keys
    uint32_t pad_buttons = 0;
    int32_t pad_lx = 0, pad_ly = 0;
    pthread_mutex_t shot_lock = PTHREAD_MUTEX_INITIALIZER;
    // Caches whether $QUINTREL_INPUT2 is set, as 1 or 0 once read.
    std::atomic<int> input2{-1};      // -1 not read yet
};
ScriptedState g_script;

const char* const kButtonNames[16] = {"A", "B", "X", "Y", "LSTICK", "RSTICK", "L", "R",
                                      "ZL", "ZR", "PLUS", "MINUS", "LEFT", "UP", "RIGHT", "DOWN"};

// The entries of a comma-separated text cut at limit bytes, one at a time.
struct EntryReader {
    char text[16384];
    char* save = nullptr;
    bool first = true;
    // Copies at most limit bytes, and never more than 16383, so strtok_r cuts the private copy
    // rather than the environment text; a longer text is cut mid-entry.
    EntryReader(const char* src, size_t limit) {
        size_t n = strnlen(src, limit < sizeof text ? limit : sizeof text - 1);
        memcpy(text, src, n);
        text[n] = 0;
    }
    // Returns null after the last entry; empty entries between repeated commas are skipped by
    // strtok_r.
    char* next() {
        char* e = strtok_r(first ? text : nullptr, ",", &save);
        first = false;
        return e;
    }
};

void push_key(uint32_t scancode, bool down, uint16_t mod) {
    PlatEvent e{};
    e.type = down ? PLAT_EVENT_KEY_DOWN : PLAT_EVENT_KEY_UP;
    e.key.which = kMarker;
    e.key.scancode = scancode;
    e.key.key = plat_key_from_scancode(scancode);
    e.key.mod = mod;
    e.key.down = down;
    plat_event_push(e);
}

// Sends one character, masked to seven bits; the rest of the text buffer stays zero from the
// value-initialised event, which terminates it.
void push_text(char c) {
    PlatEvent e{};
    e.type = PLAT_EVENT_TEXT_INPUT;
    e.window_id = kMarker;
    e.text.text[0] = (char)(c & 0x7F);
    plat_event_push(e);
}

void push_mouse_button(uint32_t which, uint32_t window, uint8_t button, bool down, float x, float y) {
    PlatEvent e{};
    e.type = down ? PLAT_EVENT_MOUSE_BUTTON_DOWN : PLAT_EVENT_MOUSE_BUTTON_UP;
    e.window_id = window;
    e.button = {which, button, down, 1, x, y};
    plat_event_push(e);
}

// "type": each character as a key down, a text input and a key up; "{name}"
// presses the key of that SDL name instead.
void type_text(const char* text) {
    rt_log("[input] test: typing \"%s\"\n", text);
    for (const char* p = text; *p; p++) {
        // A '{' with no closing '}' falls through and is typed as an ordinary character.
        if (*p == '{') {
            const char* close = strchr(p + 1, '}');
            if (close) {
                char name[32];
                size_t n = (size_t)(close - p - 1);
                // Names longer than 31 characters are cut, so the truncated name is looked up.
                if (n > sizeof name - 1) n = sizeof name - 1;
                memcpy(name, p + 1, n);
                name[n] = 0;
                uint32_t sc = plat_scancode_from_name(name);
                push_key(sc, true, 0);
                push_key(sc, false, 0);
                p = close;
                continue;
            }
        }
        unsigned char c = (unsigned char)*p;
        // Upper-case letters use the lower-case key's scancode with the left-Shift modifier, while
        // the text event still carries the upper-case character.
        bool upper = isupper(c);
        uint32_t sc = plat_scancode_from_key(tolower(c));
        uint16_t mod = upper ? 0x0001 : 0;  // left Shift
        push_key(sc, true, mod);
        push_text((char)c);
        push_key(sc, false, mod);
    }
}

void shot_set(const char* name) {
    ScriptedState& s = g_script;
    pthread_mutex_lock(&s.shot_lock);
    // A name that would not fit clears the path, so no capture happens rather than one to a
    // truncated name.
    int n = snprintf(host_input_shot_path, sizeof host_input_shot_path, "build/%s.png", name);
    bool fits = n >= 0 && n < (int)sizeof host_input_shot_path;
    if (!fits) host_input_shot_path[0] = 0;
    pthread_mutex_unlock(&s.shot_lock);
    if (!fits) rt_log("[input] test: shot name too long, no capture\n");
}

// Owns the strdup'd text and frees it after the blocking overlay returns.
void* kbd_verb_thread(void* text) {
    input_kbd_verb_done((const char*)text);
    free(text);
    return nullptr;
}

// The "kbd" verb: the text request runs on a thread of its own, as a game
// thread's would, while the frames go on.
void kbd_verb_start(const char* text) {
    char* copy = strdup(text);
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Detached, so nothing joins it; if the copy or the thread fails, the copy is freed here
    // instead.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (!copy || pthread_create(&thread, &attr, kbd_verb_thread, copy) != 0) {
        rt_log("[input] test keyboard: no thread\n");
        free(copy);
    }
    pthread_attr_destroy(&attr);
}

// One host-event entry at this frame.
void host_event_entry(const char* entry, uint64_t frame) {
    ScriptedState& s = g_script;
    unsigned long start = 0, duration = kDefaultDuration;
    char verb[8] = "", arg[400] = "";
    // Entries read start:verb:arg[:duration]; the first three fields are required, the verb takes
    // up to seven lower-case letters and the arg runs to the next colon. Held verbs act on frames
    // start..start+duration-1, while edge verbs fire at start and again at start+duration:
    // '100:sdlkey:<name>:5' presses at frame 100 and releases at 105.
    if (sscanf(entry, "%lu:%7[a-z]:%399[^:]:%lu", &start, verb, arg, &duration) < 3) return;
    uint64_t end = start + duration;
    bool held = frame >= start && frame < end;
    bool at_start = frame == start, at_end = frame == end;
    if (strcmp(verb, "key") == 0) {
        uint32_t sc = plat_scancode_from_name(arg);
        // The key is set again on every held frame and drops out afterwards, because host_events
        // clears the keys first; scancode 0 and out-of-range codes are dropped.
        if (held && sc > 0 && sc < INPUT_SCANCODES) s.keys[sc] = 1;
    } else if (strcmp(verb, "lstick") == 0) {
        int x = 0, y = 0;
        if (held && sscanf(arg, "%d/%d", &x, &y) == 2) {
            s.pad_lx = x;
            s.pad_ly = y;
        }
    } else if (strcmp(verb, "type") == 0) {
        if (at_start) type_text(arg);
    } else if (strcmp(verb, "kbd") == 0) {
        if (at_start) kbd_verb_start(arg);
    } else if (strcmp(verb, "shot") == 0) {
        if (at_start) shot_set(arg);
    } else if (strcmp(verb, "sdlkey") == 0) {
        if (at_start || at_end) push_key(plat_scancode_from_name(arg), at_start, 0);
    } else if (strcmp(verb, "sdlpad") == 0) {
        int b = input_pad_button_index(arg);
        // Only indices below the triggers are sent as gamepad buttons.
        if ((at_start || at_end) && b >= 0 && b < INPUT_PAD_LTRIGGER) {
            PlatEvent e{};
            e.type = at_start ? PLAT_EVENT_GAMEPAD_BUTTON_DOWN : PLAT_EVENT_GAMEPAD_BUTTON_UP;
            e.jbutton = {kMarker, (uint8_t)b, at_start};
            plat_event_push(e);
        }
    } else if (strcmp(verb, "click") == 0 || strcmp(verb, "rclick") == 0 || strcmp(verb, "mclick") == 0) {
        float x = 0, y = 0;
        if ((at_start || at_end) && sscanf(arg, "%f/%f", &x, &y) == 2) {
            // rclick uses mouse button 3, mclick 2, click 1.
            uint8_t button = verb[0] == 'r' ? 3 : verb[0] == 'm' ? 2 : 1;
            push_mouse_button(1, plat_window_focus_id(), button, at_start, x, y);
        }
    } else if (strcmp(verb, "touch") == 0) {
        float x = 0, y = 0;
        if ((at_start || at_end) && sscanf(arg, "%f/%f", &x, &y) == 2) {
            PlatEvent e{};
            e.type = at_start ? PLAT_EVENT_FINGER_DOWN : PLAT_EVENT_FINGER_UP;
            e.window_id = plat_window_first_id();
            // Coordinates are given in a 1280x720 space and divided down to the 0..1 range of
            // finger events; pressure is 1 on the press and 0 on the release.
            e.tfinger = {1, kFingerId, x / 1280.0f, y / 720.0f, 0, 0, at_start ? 1.0f : 0.0f};
            plat_event_push(e);
        }
    } else if (strcmp(verb, "finger") == 0) {
        float x = 0, y = 0, dy = 0;
        // Runs through the end frame inclusive, so the release comes last. y slides by dy over the
        // duration: y 100, dy 50, duration 10 gives 120 at start+4 and 150 at the end. Motion is
        // sent at start or while moving, with the held-state bit cleared on the end frame.
        if (frame >= start && frame <= end && sscanf(arg, "%f/%f/%f", &x, &y, &dy) == 3) {
            float at_y = y + (float)(frame - start) * dy / (float)(duration ? duration : 1);
            if (at_start || dy != 0) {
                PlatEvent e{};
                e.type = PLAT_EVENT_MOUSE_MOTION;
                e.window_id = kMarker;
                e.motion = {PLAT_TOUCH_MOUSE_ID, at_end ? 0u : 1u, x, at_y, 0, 0};
                plat_event_push(e);
            }
            if (at_start || at_end) push_mouse_button(PLAT_TOUCH_MOUSE_ID, kMarker, 1, at_start, x, at_y);
        }
    } else if (strcmp(verb, "tap") == 0) {
        int x = 0, y = 0;
        if ((at_start || at_end) && sscanf(arg, "%d/%d", &x, &y) == 2) touch_test(x, y, at_start);
    } else if (strcmp(verb, "drag") == 0) {
        int x0, y0, x1, y1;
        if (frame >= start && frame <= end && sscanf(arg, "%d/%d/%d/%d", &x0, &y0, &x1, &y1) == 4) {
            // Holds the start point for the first 10 frames and the end point for the last 10,
            // moving linearly between. For start 100, duration 60 and x 0 to 400, d is 40; at
            // frame 130 step is 20, so x is 200. The touch stays down until the end frame, which
            // releases it.
            int64_t d = (int64_t)duration - 20;
            if (d < 1) d = 1;
            int64_t step = (int64_t)(frame - start) - 10;
            if (step < 0) step = 0;
            if (step > d) step = d;
            touch_test((int)(x0 + (x1 - x0) * step / d), (int)(y0 + (y1 - y0) * step / d), frame < end);
        }
    } else {
        // Any other verb presses the pad button named by the arg, as a raw host bit, for the held
        // frames; an unknown name (negative index) presses nothing.
        int b = input_pad_button_index(arg);
        if (held && b >= 0) s.pad_buttons |= 1u << b;
    }
}

void host_events(uint64_t frame) {
    ScriptedState& s = g_script;
    // Cleared every frame so only the entries active now contribute.
    memset(s.keys, 0, sizeof s.keys);
    s.pad_buttons = 0;
    s.pad_lx = s.pad_ly = 0;
    if (s.host_input) {
        // Only the first 2047 bytes of the script are read.
        EntryReader r(s.host_input, 2047);
        while (char* entry = r.next()) host_event_entry(entry, frame);
    }
    ScriptedInput& out = g_scripted_input;
    bool keys_changed = false;
    // Only changed scancodes are stored, and the keyboard is polled again only when one changed;
    // the pad below follows the same rule.
    for (int i = 0; i < INPUT_SCANCODES; i++) {
        if (out.keys[i].load() == s.keys[i]) continue;
        out.keys[i].store(s.keys[i]);
        keys_changed = true;
    }
    if (keys_changed) input_poll_keyboard();
    if (out.pad_buttons.load() != s.pad_buttons || out.pad_lx.load() != s.pad_lx || out.pad_ly.load() != s.pad_ly) {
        out.pad_buttons.store(s.pad_buttons);
        out.pad_lx.store(s.pad_lx);
        out.pad_ly.store(s.pad_ly);
        input_poll_pad1();
    }
}

// One rebinding-test entry at this frame.
void bind_test_entry(const char* entry, uint64_t frame) {
    unsigned long at = 0;
    char kind[8] = "", action[16] = "", value[40] = "";
    // Entries read at:kind:action[:value]. Kind 'reset' resets bindings at frame at, passing true
    // when the action is 'key'. Any other kind starts a capture of the named action at frame at
    // and answers it 90 frames later with the value, unless the value is 'wait'.
    if (sscanf(entry, "%lu:%7[a-z]:%15[a-z_]:%39[^:]", &at, kind, action, value) < 3) return;
    bool keyboard = strcmp(kind, "key") == 0;
    if (strcmp(kind, "reset") == 0) {
        if (frame == at) input_bindings_reset(strcmp(action, "key") == 0);
        return;
    }
    if (frame == at) {
        rt_log("[input] test: capture %s %s\n", kind, action);
        input_capture_start(keyboard, input_action_index(action));
    }
    if (frame != at + 90 || strcmp(value, "wait") == 0) return;
    PlatEvent e{};
    // 'esc' is sent as the Escape scancode for keyboard and pad captures alike; other keyboard
    // answers send the named key.
    if (strcmp(value, "esc") == 0 || keyboard) {
        e.type = PLAT_EVENT_KEY_DOWN;
        e.key.which = kMarker;
        e.key.scancode = strcmp(value, "esc") == 0 ? kScancodeEscape : plat_scancode_from_name(value);
        e.key.down = true;
    } else {
        int b = input_pad_button_index(value);
        // Pad answers below the triggers are a button press, and an unknown name becomes button
        // 0xFF; a trigger answers as axis 4 or 5 at full scale.
        if (b < INPUT_PAD_LTRIGGER) {
            e.type = PLAT_EVENT_GAMEPAD_BUTTON_DOWN;
            e.jbutton = {kMarker, (uint8_t)(b < 0 ? 0xFF : b), true};
        } else {
            e.type = PLAT_EVENT_GAMEPAD_AXIS;
            e.jaxis = {kMarker, (uint8_t)(b == INPUT_PAD_LTRIGGER ? 4 : 5), 32767};
        }
    }
    input_capture_event(e);
}

// Keeps stick values in the symmetric range -32767..32767.
int32_t clamp_stick(long v) { return v > 32767 ? 32767 : v < -32767 ? -32767 : (int32_t)v; }

}  // namespace

ConsoleInput console_input_parse(const char* text, uint64_t frame, bool player2) {
    ConsoleInput in{};
    // Player 2's text is read up to 4095 bytes, player 1's up to 16383.
    EntryReader r(text, player2 ? 4095 : 16383);
    while (char* entry = r.next()) {
        unsigned long start = 0, duration = kDefaultDuration;
        char name[32] = "";
        // Entries read start:NAME[:duration], with NAME in upper case, digits and underscores;
        // '60:A:5' holds A on frames 60 to 64.
        if (sscanf(entry, "%lu:%31[A-Z_0-9]:%lu", &start, name, &duration) < 2) continue;
        if (frame < start || frame >= start + duration) continue;
        bool known = false;
        // Bit i is the index in kButtonNames; the buttons of all active entries OR together.
        for (int i = 0; i < 16; i++) {
            if (strcmp(name, kButtonNames[i]) != 0) continue;
            in.buttons |= 1ull << i;
            known = true;
        }
        if (known) continue;
        // Digital directions set full deflection, and a later active entry overwrites an axis set
        // by an earlier one. Player 2 stops at these four; the right-stick and angle names below
        // apply to player 1 only.
        if (strcmp(name, "STICK_UP") == 0) in.ly = 32767;
        else if (strcmp(name, "STICK_DOWN") == 0) in.ly = -32767;
        else if (strcmp(name, "STICK_LEFT") == 0) in.lx = -32767;
        else if (strcmp(name, "STICK_RIGHT") == 0) in.lx = 32767;
        else if (player2) continue;
        else if (strcmp(name, "RSTICK_UP") == 0) in.ry = 32767;
        else if (strcmp(name, "RSTICK_DOWN") == 0) in.ry = -32767;
        else if (strcmp(name, "RSTICK_LEFT") == 0) in.rx = -32767;
        else if (strcmp(name, "RSTICK_RIGHT") == 0) in.rx = 32767;
        else if (strncmp(name, "STICK_", 6) == 0 && isdigit((unsigned char)name[6])) {
            // STICK_<degrees> points the left stick counterclockwise from right: STICK_90 gives lx
            // 0 and ly 32767, and STICK_45 gives about 23170 on both axes.
            double a = atof(name + 6) * M_PI / 180.0;
            in.lx = clamp_stick(lround(cos(a) * 32767.0));
            in.ly = clamp_stick(lround(sin(a) * 32767.0));
        }
    }
    return in;
}

bool input2_enabled() {
    int v = g_script.input2.load();
    // A caller seeing -1 reads the environment and caches 1 or 0 for later calls.
    if (v < 0) {
        v = env_get("QUINTREL_INPUT2") ? 1 : 0;
        g_script.input2.store(v);
    }
    return v == 1;
}

void host_input_shot_take(char* out, unsigned out_size) {
    pthread_mutex_lock(&g_script.shot_lock);
    // Copies and clears under the lock, so each shot name is handed out once; the copy is empty
    // when no shot is pending.
    snprintf(out, out_size, "%s", host_input_shot_path);
    host_input_shot_path[0] = 0;
    pthread_mutex_unlock(&g_script.shot_lock);
}

void input_frame_tick(uint64_t frame) {
    ScriptedState& s = g_script;
    uint64_t watched = npad_watched_object();
    // Every 600th frame, with $QUINTREL_DUMP_PAD set and a watched object known, the controllers
    // are dumped.
    if (env_get("QUINTREL_DUMP_PAD") && frame % 600 == 0 && watched) npad_dump_controllers(watched - 0x98);
    watch_page_arm();
    // Setting a host-input script also makes the scripted gamepad replace player 1's real one.
    if (!s.env_read) {
        s.env_read = true;
        s.host_input = env_get("QUINTREL_HOST_INPUT");
        s.bind_test = env_get("QUINTREL_BIND_TEST");
        g_scripted_input.pad_replaces_real.store(s.host_input ? 1 : 0);
    }
    host_events(frame);
    if (s.bind_test) {
        EntryReader r(s.bind_test, sizeof r.text - 1);
        while (char* entry = r.next()) bind_test_entry(entry, frame);
    }
    pad_script_frame_tick();

    const char* text = env_get("QUINTREL_INPUT");
    ConsoleInput p1 = text ? console_input_parse(text, frame, false) : ConsoleInput{};
    // Player 2's values are published only when $QUINTREL_INPUT2 was set at the first check.
    if (input2_enabled()) {
        const char* text2 = env_get("QUINTREL_INPUT2");
        ConsoleInput p2 = text2 ? console_input_parse(text2, frame, true) : ConsoleInput{};
        g_scripted_input.p2_buttons.store(p2.buttons);
        g_scripted_input.p2_lx.store(p2.lx);
        g_scripted_input.p2_ly.store(p2.ly);
    }
    editor_frame_tick(frame);
    InputOverrides& o = g_input_overrides;
    ScriptedInput& out = g_scripted_input;
    // Override buttons are OR'd onto the scripted ones while the frame is below buttons_until, and
    // the right stick is replaced outright while below right_until. With buttons_until 500, frames
    // up to 499 get them.
    uint64_t buttons = p1.buttons;
    if (frame < o.buttons_until.load()) buttons |= o.buttons.load();
    bool right_override = frame < o.right_until.load();
    out.p1_lx.store(p1.lx);
    out.p1_ly.store(p1.ly);
    out.p1_rx.store(right_override ? o.right_x.load() : p1.rx);
    out.p1_ry.store(right_override ? o.right_y.load() : p1.ry);
    out.p1_buttons.store(buttons);
}

bool input_host_window_events(uint64_t frame) {
    static const char* const kWindowVerbs[] = {"sdlkey", "sdlpad", "type", "click", "rclick", "mclick"};
    // Looked up directly here rather than through the pointer the frame tick caches.
    const char* script = env_get("QUINTREL_HOST_INPUT");
    if (!script) return false;
    EntryReader r(script, 2047);
    while (char* entry = r.next()) {
        char verb[8] = "";
        // %*u skips the start frame. Only the window verbs are passed on, through the same handler
        // the frame tick uses, so their timing rules match.
        if (sscanf(entry, "%*u:%7[a-z]:", verb) != 1) continue;
        for (const char* v : kWindowVerbs)
            if (strcmp(v, verb) == 0) host_event_entry(entry, frame);
    }
    return true;
}

void input_kbd_verb_done(const char* text) {
    char result[256] = "";
    // Allows at most 32 characters; the text left in result is logged whether the overlay was
    // entered or cancelled.
    bool entered = kbd_overlay_run(text, 32, result, (int32_t)sizeof result);
    rt_log("[input] test keyboard: %s \"%s\"\n", entered ? "entered" : "cancelled", result);
}
