// The menu's event filter and input queue, without a GPU: SDL2 events made
// by SDL's dummy video driver go through the platform adapter into
// menu_handle_sdl_event; what the filter took, what it queued for the GUI and
// how the menu's state changed are checked against one table of cases.
#include "menu/menu_input.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "menu/kbd_overlay.h"
#include "menu/menu.h"
#include "menu/notice.h"
#include "platform/plat_input.h"
#include "support/test_files.h"
#include "support/virtual_pads.h"

namespace {

// Stamped into the id of every key, pad button and axis event and into the window id of text,
// motion, click, wheel and finger events; no case checks it.
constexpr uint32_t kMarker = 0x7E57;

// Scancodes and gamepad buttons the cases use.
enum : uint32_t {
    // SDL2 scancode values: A, F, Return, Escape, Backspace, F1, F2, F11, Down arrow, keypad
    // Enter, right Alt and the Android-style Back key.
    A = 4, F = 9, RET = 40, ESC = 41, BKSP = 42, F1 = 58, F2 = 59, F11 = 68, DOWN = 81, KPENT = 88, RALT = 230,
    BACKKEY = 270
};
// SDL game controller button indices: SDL's A, B and X buttons are named here by their positions
// (south, east, west), followed by Back, Guide, Start, right stick press and d-pad up.
enum : uint8_t { SOUTH = 0, EAST = 1, WEST = 2, BACK = 4, GUIDE = 5, START = 6, RSTICK = 8, DUP = 11 };

// One input event in table form. Aggregate order is kind, code, mod, value, text, so a text case
// is written {Ev::TEXT, 0, 0, 0, "x"} and a stick case {Ev::AXIS, axis, 0, amount}.
struct Ev {
    // KEY_REPEAT becomes a key-down with the repeat flag set. TOUCH_MOTION becomes mouse motion
    // whose mouse id is PLAT_TOUCH_MOUSE_ID.
    enum Kind { KEY_DOWN, KEY_REPEAT, KEY_UP, PAD_DOWN, PAD_UP, TEXT, MOTION, TOUCH_MOTION, CLICK, WHEEL, AXIS, FINGER };
    Kind kind;
    uint32_t code = 0;  // scancode, button, axis or mouse button
    uint16_t mod = 0;
    // The motion x position, the wheel y amount, or the axis value (cast to int16_t, so the cases
    // stay within -32767..32767).
    int value = 0;
    const char* text = "";
};

// Builds the PlatEvent by brace-filling the union member for the kind. For keys, the fifth value
// is true for press and repeat and false only for KEY_UP; the sixth is true only for KEY_REPEAT.
PlatEvent make(const Ev& e) {
    PlatEvent p{};
    switch (e.kind) {
    case Ev::KEY_DOWN:
    case Ev::KEY_REPEAT:
    case Ev::KEY_UP:
        p.type = e.kind == Ev::KEY_UP ? PLAT_EVENT_KEY_UP : PLAT_EVENT_KEY_DOWN;
        p.key = {kMarker, e.code, plat_key_from_scancode(e.code), e.mod, e.kind != Ev::KEY_UP,
                 e.kind == Ev::KEY_REPEAT};
        break;
    case Ev::PAD_DOWN:
    case Ev::PAD_UP:
        p.type = e.kind == Ev::PAD_DOWN ? PLAT_EVENT_GAMEPAD_BUTTON_DOWN : PLAT_EVENT_GAMEPAD_BUTTON_UP;
        p.jbutton = {kMarker, (uint8_t)e.code, e.kind == Ev::PAD_DOWN};
        break;
    case Ev::TEXT:
        p.type = PLAT_EVENT_TEXT_INPUT;
        p.window_id = kMarker;
        snprintf(p.text.text, sizeof p.text.text, "%s", e.text);
        break;
    case Ev::MOTION:
    case Ev::TOUCH_MOTION:
        p.type = PLAT_EVENT_MOUSE_MOTION;
        p.window_id = kMarker;
        // x comes from e.value and y is fixed at 7. drain prints only x, so value 5 reads back as
        // "P5", or as "P5t" when it came from touch.
        p.motion = {e.kind == Ev::TOUCH_MOTION ? PLAT_TOUCH_MOUSE_ID : 1u, 0, (float)e.value, 7.0f, 0, 0};
        break;
    case Ev::CLICK:
        p.type = PLAT_EVENT_MOUSE_BUTTON_DOWN;
        p.window_id = kMarker;
        // e.code carries SDL's mouse button number. The table expects right (3) to queue "B1",
        // middle (2) to queue "B2", and the queue test expects left (1) to queue "B0".
        p.button = {1, (uint8_t)e.code, true, 1, 3, 4};
        break;
    case Ev::WHEEL:
        p.type = PLAT_EVENT_MOUSE_WHEEL;
        p.window_id = kMarker;
        p.wheel = {1, 0.0f, (float)e.value};
        break;
    case Ev::AXIS:
        p.type = PLAT_EVENT_GAMEPAD_AXIS;
        // e.code is the SDL axis index: 0 is left stick x, 1 is left stick y, 2 is right stick x,
        // and 5 is the right trigger.
        p.jaxis = {kMarker, (uint8_t)e.code, (int16_t)e.value};
        break;
    case Ev::FINGER:
        p.type = PLAT_EVENT_FINGER_DOWN;
        p.window_id = kMarker;
        // A single touch in the middle of the window, which the filter leaves to the touch layer.
        p.tfinger = {1, 2, 0.5f, 0.5f, 0, 0, 1};
        break;
    }
    return p;
}

// The event as SDL hands it to the main loop: pushed and polled through the
// platform adapter (which cannot push stick motion: that one goes straight in).
bool feed(const Ev& e) {
    PlatEvent made = make(e);
    // The result is the filter's answer: true when the menu took the event, false when it goes on
    // to the game.
    if (made.type == PLAT_EVENT_GAMEPAD_AXIS) return menu_handle_sdl_event(made);
    EXPECT_TRUE(plat_event_push(made));
    // SDL ends each batch of polled events with one empty answer: a few tries.
    PlatEvent got{};
    bool found = false;
    // Up to 100 waits. Events of any other type polled on the way are discarded, so only the
    // pushed kind reaches the filter.
    for (int i = 0; i < 100 && !found; i++) found = plat_event_wait(&got, 2) && got.type == made.type;
    EXPECT_TRUE(found);
    // The polled copy is filtered rather than `made`, so the test covers what actually came back
    // through SDL.
    return menu_handle_sdl_event(got);
}

// The queued events as short words: "K<key>+" / "K<key>-" keys, "A<key>=<value%>"
// analog amounts, "P<x>t" positions (t: from touch), "B<button>", "W<y>",
// "T<text>"; the modifier events are left out when mods is false.
std::string drain(bool mods = false) {
    MenuInputEvent* ev = nullptr;
    // The array returned by menu_input_take belongs to the caller and is released with free below;
    // an empty queue gives n = 0.
    size_t n = menu_input_take(&ev);
    std::string s;
    for (size_t i = 0; i < n; i++) {
        const MenuInputEvent& e = ev[i];
        char w[64] = "";
        switch (e.type) {
        case MENU_INPUT_KEY:
            // This relies on every modifier key numbering at or above MENU_KEY_MOD_CTRL. Each
            // queued key carries four modifier events ahead of it (see KeysCarryTheModifiersHeld),
            // and those would clutter every expectation.
            if (!mods && e.key >= MENU_KEY_MOD_CTRL) continue;
            snprintf(w, sizeof w, "K%d%c", e.key, e.down ? '+' : '-');
            break;
        // The amount is rounded to a whole percent, so a value of 0.5 prints as "A<key>=50".
        case MENU_INPUT_ANALOG: snprintf(w, sizeof w, "A%d=%d", e.key, (int)(e.value * 100 + 0.5f)); break;
        // %g prints 5 rather than 5.000000, matching the table's "P5".
        case MENU_INPUT_MOUSE_POS: snprintf(w, sizeof w, "P%g%s", e.x, e.from_touch ? "t" : ""); break;
        case MENU_INPUT_MOUSE_BUTTON: snprintf(w, sizeof w, "B%d", e.button); break;
        case MENU_INPUT_WHEEL: snprintf(w, sizeof w, "W%g", e.y); break;
        case MENU_INPUT_TEXT: snprintf(w, sizeof w, "T%s", e.text); break;
        }
        if (!s.empty()) s += " ";
        s += w;
    }
    free(ev);
    return s;
}

// These build the same words drain writes, so the expectations follow the MenuKey enum values
// instead of hard-coding numbers.
std::string key(MenuKey k, bool down) { return "K" + std::to_string((int)k) + (down ? "+" : "-"); }
std::string amount(MenuKey k, int percent) { return "A" + std::to_string((int)k) + "=" + std::to_string(percent); }

// The menu state begin() sets up before a case. OPEN_FIELD also marks a menu field as typing;
// OVERLAY leaves the keyboard overlay running on its own thread.
enum Start { CLOSED, OPEN, OPEN_FIELD, OVERLAY };
enum Binding { DEFAULT_PADS, A_SOUTH };

bool g_a_south = false;
// This is atomic because the overlay thread writes it while the main thread reads it after the
// join.
std::atomic<int> g_overlay_entered{-1};  // the overlay request's answer: -1 none yet, 1 entered, 0 not
// The south_activates hook is read from this flag. That lets a case pick A_SOUTH after begin() and
// still have the next event see it.
bool hook_south() { return g_a_south; }
int g_capture_calls = 0;
bool g_capturing = false;
// Counts every call and takes the event only while g_capturing is set;
// RebindingTakesEventsOnlyWhileOpen checks when the filter asks it.
bool hook_capture(const PlatEvent&) {
    g_capture_calls++;
    return g_capturing;
}

struct Case {
    const char* name;
    Start start;
    Ev event;
    // What feed returned, meaning whether the filter kept the event from the game.
    bool taken;
    std::string queued;    // drain() of the queue afterwards
    int open_after;        // 1 open, 0 closed
    int fullscreen_flips;  // 1 when the fullscreen setting flipped
    // KBD_TYPING means the overlay must still be typing afterwards. KBD_ENTERED or KBD_CANCELLED
    // means its run has returned, the thread is joined, and the run's result is checked.
    int overlay_after = KBD_TYPING;  // the overlay's state afterwards (cases starting with OVERLAY)
    Binding binding = DEFAULT_PADS;
};

class MenuInput : public testing::Test {
protected:
    // Done once for the whole suite, not per test, since SetUp and TearDown are re-run between
    // table cases.
    static void SetUpTestSuite() { sdl_input_start(); }
    TempDir dir;
    std::thread overlay;
    void SetUp() override {
        // Points the settings file into the temporary directory, so fullscreen flips and saves on
        // close never write anywhere else.
        setenv("QUINTREL_SETTINGS", (dir / "qarn.ini").c_str(), 1);
        MenuHooks h = {};
        h.south_activates = hook_south;
        h.capture_event = hook_capture;
        menu_hooks_register(h);
        g_a_south = false;
        g_capturing = false;
        g_capture_calls = 0;
        g_overlay_entered = -1;
        // Empties SDL's queue so a leftover event of the same type cannot be matched by feed's
        // polling loop in place of the one just pushed.
        PlatEvent e;
        while (plat_event_poll(&e)) {
        }
    }
    void TearDown() override {
        // Reset comes first. For overlay cases that leave the overlay typing, the thread is still
        // inside kbd_overlay_run, and the join waits for it.
        menu_reset();
        if (overlay.joinable()) overlay.join();
        menu_hooks_register(MenuHooks{});
        // Leaves the queue empty for the next case.
        drain();
    }
    void begin(Start s) {
        if (s == OPEN || s == OPEN_FIELD) menu_set_open(true);
        if (s == OPEN_FIELD) menu_text_typing_set(true);
        if (s == OVERLAY) {
            // kbd_overlay_run does not return while the overlay types, so it runs here while the
            // main thread feeds events. "Kim" and 32 are passed as they stand.
            overlay = std::thread([] {
                char out[64];
                g_overlay_entered = kbd_overlay_run("Kim", 32, out, sizeof out) ? 1 : 0;
            });
            while (!kbd_overlay_typing()) std::this_thread::yield();
        }
        // Discards whatever opening queued, modifier events included, so a case sees only what its
        // own event added.
        drain(true);
    }
};

// An Escape press taken while the menu is open queues both the press and the release at once.
const std::string kEsc = key(MENU_KEY_ESCAPE, true) + " " + key(MENU_KEY_ESCAPE, false);

}  // namespace

TEST_F(MenuInput, FilterTable) {
    const Case cases[] = {
        // Toggles.
        {"F1 opens", CLOSED, {Ev::KEY_DOWN, F1}, true, "", 1, 0},
        {"F1 closes", OPEN, {Ev::KEY_DOWN, F1}, true, "", 0, 0},
        {"F1 repeat does nothing", CLOSED, {Ev::KEY_REPEAT, F1}, false, "", 0, 0},
        {"F1 while a menu field types", OPEN_FIELD, {Ev::KEY_DOWN, F1}, true, "", 1, 0},
        {"F1 while the overlay types", OVERLAY, {Ev::KEY_DOWN, F1}, true, "", 0, 0},
        {"Escape opens", CLOSED, {Ev::KEY_DOWN, ESC}, true, "", 1, 0},
        {"Back key opens", CLOSED, {Ev::KEY_DOWN, BACKKEY}, true, "", 1, 0},
        {"Escape when open: press and release", OPEN, {Ev::KEY_DOWN, ESC}, true, kEsc, 1, 0},
        {"Escape in a menu field reaches it", OPEN_FIELD, {Ev::KEY_DOWN, ESC}, true, kEsc, 1, 0},
        {"Escape repeat when closed", CLOSED, {Ev::KEY_REPEAT, ESC}, false, "", 0, 0},
        {"Guide opens", CLOSED, {Ev::PAD_DOWN, GUIDE}, true, "", 1, 0},
        {"Guide closes", OPEN, {Ev::PAD_DOWN, GUIDE}, true, "", 0, 0},
        {"Guide while a field types", OPEN_FIELD, {Ev::PAD_DOWN, GUIDE}, true, "", 1, 0},
        {"Guide release goes to the game", CLOSED, {Ev::PAD_UP, GUIDE}, false, "", 0, 0},
        // Fullscreen keys work open or closed, not on repeats.
        {"F11 closed", CLOSED, {Ev::KEY_DOWN, F11}, true, "", 0, 1},
        {"F11 open", OPEN, {Ev::KEY_DOWN, F11}, true, "", 1, 1},
        {"F11 while the overlay types", OVERLAY, {Ev::KEY_DOWN, F11}, true, "", 0, 1},
        {"F11 repeat", CLOSED, {Ev::KEY_REPEAT, F11}, false, "", 0, 0},
        {"Alt+Return", CLOSED, {Ev::KEY_DOWN, RET, PLAT_MOD_ALT}, true, "", 0, 1},
        {"GUI+Return", CLOSED, {Ev::KEY_DOWN, RET, PLAT_MOD_GUI}, true, "", 0, 1},
        {"Ctrl+GUI+F", CLOSED, {Ev::KEY_DOWN, F, PLAT_MOD_CTRL | PLAT_MOD_GUI}, true, "", 0, 1},
        {"Ctrl+F alone", CLOSED, {Ev::KEY_DOWN, F, PLAT_MOD_CTRL}, false, "", 0, 0},
        // With Alt or the system key held, Enter is not the GUI's.
        {"Alt+Return repeat open", OPEN, {Ev::KEY_REPEAT, RET, PLAT_MOD_ALT}, true, "", 1, 0},
        {"GUI+Return repeat in a menu field", OPEN_FIELD, {Ev::KEY_REPEAT, RET, PLAT_MOD_GUI}, true, "", 1, 0},
        {"Alt+keypad Enter open", OPEN, {Ev::KEY_DOWN, KPENT, PLAT_MOD_ALT}, true, "", 1, 0},
        {"Alt+keypad Enter repeat open", OPEN, {Ev::KEY_REPEAT, KPENT, PLAT_MOD_ALT}, true, "", 1, 0},
        {"Alt+Return released open", OPEN, {Ev::KEY_UP, RET, PLAT_MOD_ALT}, true, key(MENU_KEY_ENTER, false), 1, 0},
        // Closed: the game gets everything else.
        {"A closed", CLOSED, {Ev::KEY_DOWN, A}, false, "", 0, 0},
        {"Return closed", CLOSED, {Ev::KEY_DOWN, RET}, false, "", 0, 0},
        {"text closed", CLOSED, {Ev::TEXT, 0, 0, 0, "x"}, false, "", 0, 0},
        {"motion closed", CLOSED, {Ev::MOTION, 0, 0, 5}, false, "", 0, 0},
        {"south closed", CLOSED, {Ev::PAD_DOWN, SOUTH}, false, "", 0, 0},
        {"axis closed", CLOSED, {Ev::AXIS, 0, 0, 30000}, false, "", 0, 0},
        // Open: translated keys, untranslated ones consumed.
        {"A open", OPEN, {Ev::KEY_DOWN, A}, true, key(MENU_KEY_A, true), 1, 0},
        {"Down released", OPEN, {Ev::KEY_UP, DOWN}, true, key(MENU_KEY_DOWN_ARROW, false), 1, 0},
        {"keypad Enter", OPEN, {Ev::KEY_DOWN, KPENT}, true, key(MENU_KEY_KEYPAD_ENTER, true), 1, 0},
        {"repeat reaches the GUI", OPEN, {Ev::KEY_REPEAT, BKSP}, true, key(MENU_KEY_BACKSPACE, true), 1, 0},
        {"F2 untranslated", OPEN, {Ev::KEY_DOWN, F2}, true, "", 1, 0},
        {"right Alt untranslated", OPEN, {Ev::KEY_DOWN, RALT}, true, "", 1, 0},
        {"text", OPEN, {Ev::TEXT, 0, 0, 0, "\xC3\xA9t\xC3\xA9"}, true, "T\xC3\xA9t\xC3\xA9", 1, 0},
        {"motion", OPEN, {Ev::MOTION, 0, 0, 5}, true, "P5", 1, 0},
        {"touch motion", OPEN, {Ev::TOUCH_MOTION, 0, 0, 9}, true, "P9t", 1, 0},
        {"right click", OPEN, {Ev::CLICK, 3}, true, "B1", 1, 0},
        {"middle click", OPEN, {Ev::CLICK, 2}, true, "B2", 1, 0},
        {"wheel", OPEN, {Ev::WHEEL, 0, 0, -2}, true, "W-2", 1, 0},
        {"finger goes to the touch layer", OPEN, {Ev::FINGER}, false, "", 1, 0},
        {"stick left", OPEN, {Ev::AXIS, 0, 0, -32767}, true, amount(MENU_KEY_GAMEPAD_LSTICK_LEFT, 100) + " " + amount(MENU_KEY_GAMEPAD_LSTICK_RIGHT, 0), 1, 0},
        {"stick inside the dead zone", OPEN, {Ev::AXIS, 1, 0, 9000}, true, amount(MENU_KEY_GAMEPAD_LSTICK_UP, 0) + " " + amount(MENU_KEY_GAMEPAD_LSTICK_DOWN, 0), 1, 0},
        {"stick left inside the dead zone", OPEN, {Ev::AXIS, 0, 0, -9000}, true, amount(MENU_KEY_GAMEPAD_LSTICK_LEFT, 0) + " " + amount(MENU_KEY_GAMEPAD_LSTICK_RIGHT, 0), 1, 0},
        {"right trigger", OPEN, {Ev::AXIS, 5, 0, 16384}, true, amount(MENU_KEY_GAMEPAD_R2, 50), 1, 0},
        {"right stick consumed", OPEN, {Ev::AXIS, 2, 0, 30000}, true, "", 1, 0},
        // Controller buttons; south and east follow the bindings.
        {"east activates by default", OPEN, {Ev::PAD_DOWN, EAST}, true,
         key(MENU_KEY_GAMEPAD_FACE_DOWN, true), 1, 0},
        {"south cancels by default", OPEN, {Ev::PAD_DOWN, SOUTH}, true,
         key(MENU_KEY_GAMEPAD_FACE_RIGHT, true), 1, 0},
        {"south activates with A on south", OPEN, {Ev::PAD_DOWN, SOUTH}, true,
         key(MENU_KEY_GAMEPAD_FACE_DOWN, true), 1, 0, KBD_TYPING, A_SOUTH},
        {"east cancels with B on east", OPEN, {Ev::PAD_UP, EAST}, true,
         key(MENU_KEY_GAMEPAD_FACE_RIGHT, false), 1, 0, KBD_TYPING, A_SOUTH},
        {"west", OPEN, {Ev::PAD_DOWN, WEST}, true, key(MENU_KEY_GAMEPAD_FACE_LEFT, true), 1, 0},
        {"d-pad up", OPEN, {Ev::PAD_DOWN, DUP}, true, key(MENU_KEY_GAMEPAD_DPAD_UP, true), 1, 0},
        {"stick press untranslated", OPEN, {Ev::PAD_DOWN, RSTICK}, true, "", 1, 0},
        // The keyboard overlay answers.
        {"Return enters", OVERLAY, {Ev::KEY_DOWN, RET}, true, "", 0, 0, KBD_ENTERED},
        {"keypad Enter enters", OVERLAY, {Ev::KEY_DOWN, KPENT}, true, "", 0, 0, KBD_ENTERED},
        {"Return repeat does not", OVERLAY, {Ev::KEY_REPEAT, RET}, true, key(MENU_KEY_ENTER, true), 0, 0},
        {"Escape cancels", OVERLAY, {Ev::KEY_DOWN, ESC}, true, "", 0, 0, KBD_CANCELLED},
        {"Start enters", OVERLAY, {Ev::PAD_DOWN, START}, true, "", 0, 0, KBD_ENTERED},
        {"text to the overlay", OVERLAY, {Ev::TEXT, 0, 0, 0, "k"}, true, "Tk", 0, 0},
        {"Backspace to the overlay", OVERLAY, {Ev::KEY_DOWN, BKSP}, true, key(MENU_KEY_BACKSPACE, true), 0,
         0},
    };
    // Each case reads its start state, event and expected effects from the table above. A case
    // that started with the overlay also checks the overlay's state, or its run's result,
    // afterwards.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        begin(c.start);
        // This is set after begin(), since only the event under test must see the binding.
        g_a_south = c.binding == A_SOUTH;
        // The case records a flip rather than a value, since toggling fullscreen depends on
        // whatever the setting held before.
        uint8_t fullscreen = g_settings.fullscreen;
        EXPECT_EQ(feed(c.event), c.taken);
        EXPECT_EQ(drain(), c.queued);
        EXPECT_EQ(menu_is_open(), c.open_after == 1);
        EXPECT_EQ(g_settings.fullscreen != fullscreen, c.fullscreen_flips == 1);
        if (c.start == OVERLAY && c.overlay_after == KBD_TYPING) EXPECT_TRUE(kbd_overlay_typing());
        if (c.start == OVERLAY && c.overlay_after != KBD_TYPING) {
            // Returning from kbd_overlay_run ends the thread. The join makes g_overlay_entered
            // final before it is compared.
            overlay.join();
            EXPECT_EQ(g_overlay_entered.load(), c.overlay_after == KBD_ENTERED ? 1 : 0);
        }
        // The fixture is rebuilt between cases, so one case's open state, queue, hooks and overlay
        // thread never reach the next; gtest runs SetUp and TearDown once more around the whole
        // test.
        TearDown();
        SetUp();
    }
}

// Each queued key is preceded by the state of all four modifiers: here Ctrl and Shift are down,
// while Alt and Super are sent as up.
TEST_F(MenuInput, KeysCarryTheModifiersHeld) {
    begin(OPEN);
    EXPECT_TRUE(feed({Ev::KEY_DOWN, A, PLAT_MOD_CTRL | PLAT_MOD_SHIFT}));
    EXPECT_EQ(drain(true), key(MENU_KEY_MOD_CTRL, true) + " " + key(MENU_KEY_MOD_SHIFT, true) + " " +
                               key(MENU_KEY_MOD_ALT, false) + " " + key(MENU_KEY_MOD_SUPER, false) + " " +
                               key(MENU_KEY_A, true));
}

TEST_F(MenuInput, BackWithStartToggles) {
    // Pressing Start with Back held toggles, so does Back with Start held;
    // releasing either does not. Both start released.
    feed({Ev::PAD_UP, BACK});
    // Both releases go to the game. They put both buttons in the released state before the chord
    // starts.
    feed({Ev::PAD_UP, START});
    // Back alone while closed is not taken, but it is remembered as held.
    EXPECT_FALSE(feed({Ev::PAD_DOWN, BACK}));
    EXPECT_TRUE(feed({Ev::PAD_DOWN, START}));
    EXPECT_TRUE(menu_is_open());
    // While open, the filter takes the release of Start without toggling.
    EXPECT_TRUE(feed({Ev::PAD_UP, START}));
    EXPECT_TRUE(menu_is_open());
    EXPECT_TRUE(feed({Ev::PAD_DOWN, START}));
    EXPECT_FALSE(menu_is_open());
    // Once closed, both releases go back to the game.
    EXPECT_FALSE(feed({Ev::PAD_UP, BACK}));
    EXPECT_FALSE(feed({Ev::PAD_UP, START}));
    EXPECT_FALSE(menu_is_open());
    // Start alone goes to the game.
    EXPECT_FALSE(feed({Ev::PAD_DOWN, START}));
    EXPECT_FALSE(menu_is_open());
    EXPECT_TRUE(feed({Ev::PAD_DOWN, BACK}));
    EXPECT_TRUE(menu_is_open());
}

TEST_F(MenuInput, RebindingTakesEventsOnlyWhileOpen) {
    g_capturing = true;
    // The capture hook is skipped while closed, so F1 opens the menu as usual.
    EXPECT_TRUE(feed({Ev::KEY_DOWN, F1}));  // closed: the capture is not asked
    EXPECT_EQ(g_capture_calls, 0);
    EXPECT_TRUE(menu_is_open());
    // While open, the capture takes F1 before the toggle can close the menu, and nothing is queued
    // for the GUI.
    EXPECT_TRUE(feed({Ev::KEY_DOWN, F1}));  // open: the capture takes it
    EXPECT_EQ(g_capture_calls, 1);
    EXPECT_TRUE(menu_is_open());
    EXPECT_EQ(drain(true), "");
}

TEST_F(MenuInput, LastInputSource) {
    // The source is tracked while the menu is closed too. A pad press marks the last input as
    // coming from the gamepad.
    feed({Ev::PAD_DOWN, WEST});
    EXPECT_TRUE(menu_last_input_from_gamepad());
    feed({Ev::KEY_UP, A});  // a release says nothing
    EXPECT_TRUE(menu_last_input_from_gamepad());
    feed({Ev::KEY_DOWN, A});
    EXPECT_FALSE(menu_last_input_from_gamepad());
}

TEST_F(MenuInput, QueueCoalescesMotionAndIsCapped) {
    begin(OPEN);
    // A stalled presenter: motion and stick amounts keep only their newest
    // value, in the place of the first one.
    for (int i = 0; i < 5000; i++) {
        feed({Ev::MOTION, 0, 0, i});
        feed({Ev::AXIS, 0, 0, i % 2 ? 32767 : -32767});
    }
    EXPECT_EQ(drain(), "P4999 " + amount(MENU_KEY_GAMEPAD_LSTICK_LEFT, 0) + " " + amount(MENU_KEY_GAMEPAD_LSTICK_RIGHT, 100));
    // A key between positions keeps the order around it.
    feed({Ev::MOTION, 0, 0, 1});
    // A click between positions stops the merge. Position 1 stays ahead of B0, and positions 2 and
    // 3 merge into P3 after it.
    feed({Ev::CLICK, 1});
    feed({Ev::MOTION, 0, 0, 2});
    feed({Ev::MOTION, 0, 0, 3});
    EXPECT_EQ(drain(), "P1 B0 P3");
    // Keys are not merged: beyond the cap they are dropped and counted.
    uint64_t dropped = menu_input_dropped();
    // Each key event queues five entries (four modifiers and the key), so 1100 events offer 5500.
    // Everything past MENU_INPUT_QUEUE_MAX is dropped and added to the dropped count.
    for (int i = 0; i < 1100; i++) feed({i % 2 ? Ev::KEY_UP : Ev::KEY_DOWN, A});
    MenuInputEvent* ev = nullptr;
    size_t n = menu_input_take(&ev);
    free(ev);
    EXPECT_EQ(n, MENU_INPUT_QUEUE_MAX);
    EXPECT_EQ(menu_input_dropped() - dropped, 1100 * 5 - MENU_INPUT_QUEUE_MAX);
    // Taken whole: the queue is empty and takes events again.
    EXPECT_EQ(drain(), "");
    feed({Ev::KEY_DOWN, A});
    EXPECT_EQ(drain(), key(MENU_KEY_A, true));
}

TEST_F(MenuInput, ResetEmptiesTheQueueAndCloses) {
    begin(OPEN);
    feed({Ev::KEY_DOWN, A});
    // Reset closes the menu and also discards the A press that is still queued.
    menu_reset();
    EXPECT_FALSE(menu_is_open());
    EXPECT_EQ(drain(), "");
}
