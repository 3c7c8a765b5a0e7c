// Host input: the filter of user input during scripted runs and automations,
// the keyboard's buttons and sticks through the bindings, and gamepads of four
// players plugged in and out (SDL2 virtual pads, each scenario in a fresh
// forked process: the state lives for the process).
#include "services/input/host_input.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/settings.h"
#include "menu/touch_controls.h"
#include "platform/plat_input.h"
#include "services/input/editor_controls.h"
#include "services/input/scripted_input.h"
#include "services/input/touch_screen.h"
#include "support/test_child.h"
#include "support/test_output.h"
#include "support/virtual_pads.h"

namespace {

constexpr uint32_t kMarker = 0x7E57;

// No game memory: the editor controls never see an open editor.
bool no_memory(uint64_t, void*, uint64_t) { return false; }

PlatEvent key(uint32_t type, uint32_t which, uint32_t scancode, uint16_t mod = 0, bool repeat = false) {
    PlatEvent e{};
    e.type = type;
    e.key = {which, scancode, 0, mod, type == PLAT_EVENT_KEY_DOWN, repeat};
    return e;
}
PlatEvent with_window(uint32_t type, uint32_t window) {
    PlatEvent e{};
    e.type = type;
    e.window_id = window;
    return e;
}
PlatEvent mouse(uint32_t type, uint32_t which, uint32_t window) {
    PlatEvent e = with_window(type, window);
    if (type == PLAT_EVENT_MOUSE_MOTION) e.motion.which = which;
    else e.button.which = which;
    return e;
}
PlatEvent pad(uint32_t type, uint32_t which) {
    PlatEvent e{};
    e.type = type;
    e.jbutton.which = which;
    return e;
}

struct FilterCase {
    const char* what;
    PlatEvent event;
    char scripted;    // 'B' dropped during a scripted run, 'P' passes
    char automation;  // the same while an automation drives the game
};

std::vector<FilterCase> filter_cases() {
    return {
        {"key down", key(PLAT_EVENT_KEY_DOWN, PLAT_KEYBOARD_ID, 4), 'B', 'B'},
        {"marked key down", key(PLAT_EVENT_KEY_DOWN, kMarker, 4), 'P', 'B'},
        {"key up", key(PLAT_EVENT_KEY_UP, PLAT_KEYBOARD_ID, 4), 'B', 'P'},
        {"marked key up", key(PLAT_EVENT_KEY_UP, kMarker, 4), 'P', 'P'},
        {"text", with_window(PLAT_EVENT_TEXT_INPUT, 1), 'B', 'B'},
        {"marked text", with_window(PLAT_EVENT_TEXT_INPUT, kMarker), 'P', 'B'},
        {"text editing", with_window(PLAT_EVENT_TEXT_EDITING, kMarker), 'B', 'B'},
        {"wheel", with_window(PLAT_EVENT_MOUSE_WHEEL, kMarker), 'B', 'B'},
        {"mouse motion", mouse(PLAT_EVENT_MOUSE_MOTION, 0, kMarker), 'B', 'B'},
        {"touch-mouse motion, marked", mouse(PLAT_EVENT_MOUSE_MOTION, PLAT_TOUCH_MOUSE_ID, kMarker), 'P', 'B'},
        {"touch-mouse button, unmarked", mouse(PLAT_EVENT_MOUSE_BUTTON_DOWN, PLAT_TOUCH_MOUSE_ID, 1), 'B', 'B'},
        {"mouse button up", mouse(PLAT_EVENT_MOUSE_BUTTON_UP, 0, 1), 'B', 'P'},
        {"marked gamepad button", pad(PLAT_EVENT_GAMEPAD_BUTTON_DOWN, kMarker), 'P', 'B'},
        {"gamepad button", pad(PLAT_EVENT_GAMEPAD_BUTTON_DOWN, 0), 'B', 'B'},
        {"gamepad button up", pad(PLAT_EVENT_GAMEPAD_BUTTON_UP, 0), 'B', 'P'},
        {"gamepad axis", pad(PLAT_EVENT_GAMEPAD_AXIS, kMarker), 'B', 'P'},
        {"gamepad added", pad(PLAT_EVENT_GAMEPAD_ADDED, 0), 'B', 'P'},
        {"joystick button", pad(PLAT_EVENT_JOYSTICK_BUTTON_DOWN, kMarker), 'B', 'B'},
        {"joystick axis", pad(PLAT_EVENT_JOYSTICK_AXIS, 0), 'B', 'P'},
        {"finger down", with_window(PLAT_EVENT_FINGER_DOWN, 1), 'P', 'B'},
        {"finger up", with_window(PLAT_EVENT_FINGER_UP, 1), 'P', 'P'},
        {"quit", with_window(PLAT_EVENT_QUIT, 0), 'P', 'P'},
        {"window", with_window(PLAT_EVENT_WINDOW, 1), 'P', 'P'},
        {"F11", key(PLAT_EVENT_KEY_DOWN, PLAT_KEYBOARD_ID, 68), 'B', 'P'},
        {"Alt+Return", key(PLAT_EVENT_KEY_DOWN, PLAT_KEYBOARD_ID, 40, 0x0100), 'B', 'P'},
        {"Return", key(PLAT_EVENT_KEY_DOWN, PLAT_KEYBOARD_ID, 40), 'B', 'B'},
    };
}

// Runs the filter over every case in a fresh process with the environment
// entries; the answers as one text of 'B' and 'P', and what was logged.
ForkedChild filter_run(const std::vector<std::pair<const char*, const char*>>& env, bool gate) {
    return run_forked([&] {
        for (const char* name : {"QUINTREL_INPUT", "QUINTREL_DOORJUMP_TEST", "QUINTREL_PLACE", "QUINTREL_HOST_INPUT",
                                 "QUINTREL_BIND_TEST", "QUINTREL_NO_USER_INPUT", "RAVOVE_PAD_SCRIPT"})
            unsetenv(name);
        for (const auto& [name, value] : env) setenv(name, value, 1);
        if (gate) input_automation_gate_register([] { return true; });
        std::string got;
        for (const FilterCase& c : filter_cases()) got += input_event_blocked(c.event) ? 'B' : 'P';
        fprintf(stderr, "answers %s\n", got.c_str());
        return 0;
    });
}

std::string column(bool automation, bool all_pass = false) {
    std::string s;
    for (const FilterCase& c : filter_cases()) s += all_pass ? 'P' : automation ? c.automation : c.scripted;
    return s;
}

void handle(const PlatEvent& e) { input_handle_event(e); }

}  // namespace

TEST(InputFilter, ScriptedRunsLetOnlyMarkedEventsThrough) {
    const std::string kLine = "[input] scripted run: keyboard, mouse and controllers ignored\n";
    ForkedChild scripted = filter_run({{"QUINTREL_INPUT", "0:A:1"}}, false);
    EXPECT_EQ(count_of(scripted.out, "answers " + column(false) + "\n"), 1) << scripted.out;
    EXPECT_EQ(count_of(scripted.out, kLine), 1);
    ForkedChild forced = filter_run({{"QUINTREL_NO_USER_INPUT", "1"}}, false);
    EXPECT_EQ(count_of(forced.out, "answers " + column(false) + "\n"), 1) << forced.out;
    // 0 decides against a scripted run, whatever else is set.
    ForkedChild off = filter_run({{"QUINTREL_INPUT", "0:A:1"}, {"QUINTREL_NO_USER_INPUT", "0"}}, false);
    EXPECT_EQ(count_of(off.out, "answers " + column(false, true) + "\n"), 1) << off.out;
    EXPECT_EQ(count_of(off.out, kLine), 0);
    ForkedChild plain = filter_run({}, false);
    EXPECT_EQ(count_of(plain.out, "answers " + column(false, true) + "\n"), 1) << plain.out;
}

TEST(InputFilter, AnAutomationKeepsPressesButNotReleases) {
    ForkedChild gated = filter_run({}, true);
    EXPECT_EQ(count_of(gated.out, "answers " + column(true) + "\n"), 1) << gated.out;
}

TEST(HostInput, KeyboardButtonsAndSticksFollowTheBindings) {
    editor_memory_reader_set(no_memory);
    input_bindings_reset(true);
    input_clear_keys();
    HostPadValues& k = g_host_input.keyboard;
    handle(key(PLAT_EVENT_KEY_DOWN, 1, 7));   // D
    handle(key(PLAT_EVENT_KEY_DOWN, 1, 26));  // W
    handle(key(PLAT_EVENT_KEY_DOWN, 1, 14));  // K: a
    EXPECT_EQ(k.lx.load(), 32767);
    EXPECT_EQ(k.ly.load(), 32767);
    EXPECT_EQ(k.buttons.load(), 1u);
    handle(key(PLAT_EVENT_KEY_DOWN, 1, 4));  // A with D: they cancel
    EXPECT_EQ(k.lx.load(), 0);
    handle(key(PLAT_EVENT_KEY_UP, 1, 7));
    EXPECT_EQ(k.lx.load(), -32767);
    // A scripted key counts like a held one.
    g_scripted_input.keys[22].store(1);  // S
    input_poll_keyboard();
    EXPECT_EQ(k.ly.load(), 0);
    g_scripted_input.keys[22].store(0);
    // Rebound: d-pad up on the K key as well takes effect at the next poll.
    input_binding_assign(true, 13, 14);
    input_poll_keyboard();
    EXPECT_EQ(k.buttons.load(), 1u << 13);  // a lost K in the swap
    input_bindings_reset(true);

    input_debug_capture_request.store(0);
    handle(key(PLAT_EVENT_KEY_DOWN, 1, 66, 0, true));  // a repeat of F9
    EXPECT_EQ(input_debug_capture_request.load(), 0);
    handle(key(PLAT_EVENT_KEY_DOWN, 1, 66));
    EXPECT_EQ(input_debug_capture_request.load(), 1);
    input_clear_keys();
    EXPECT_EQ(k.buttons.load(), 0u);
    EXPECT_EQ(k.lx.load(), 0);
    EXPECT_EQ(k.ly.load(), 0);
    editor_memory_reader_set(nullptr);
}

// Four players plugged in, a fifth left out, player 3 unplugged and a new pad
// taking that slot, player 1 unplugged.
TEST(HostInput, GamepadsTakePlayerSlotsAsTheyArrive) {
    ForkedChild child = run_forked([] {
        editor_memory_reader_set(no_memory);
        sdl_input_start();
        HostInputState& s = g_host_input;
        auto id_of = [&](int player) {
            PlatGamepad* p = s.pads[player - 1].load();
            return p ? plat_gamepad_id(p) : 0xFFFFFFFFu;
        };
        VirtualPad one(PadKind::PlayStation);
        CHILD_CHECK(pump_until([&](const PlatEvent&) { return s.pads[0].load() != nullptr; }, handle));
        CHILD_CHECK(id_of(1) == one.id && input_pad_connected() && input_prompt_family() == PROMPT_PLAYSTATION);
        VirtualPad two(PadKind::Xbox), three(PadKind::Xbox), four(PadKind::PlayStation), five(PadKind::Xbox);
        CHILD_CHECK(pump_until(
            [&](const PlatEvent& e) { return e.type == PLAT_EVENT_GAMEPAD_ADDED && e.device.which == five.id; },
            handle));
        CHILD_CHECK(id_of(2) == two.id && id_of(3) == three.id && id_of(4) == four.id);
        CHILD_CHECK(input_prompt_family() == PROMPT_PLAYSTATION);  // player 1's pad decides

        // Player 2's east button is A; players' sticks point up when pushed up.
        two.button(1, true);
        two.axis(1, -20000);
        CHILD_CHECK(pump_until([&](const PlatEvent&) { return s.players[0].buttons.load() == 1; }, handle));
        CHILD_CHECK(pump_until([&](const PlatEvent&) { return s.players[0].ly.load() == 20000; }, handle));
        CHILD_CHECK(s.pad1.buttons.load() == 0);

        three.detach();
        CHILD_CHECK(pump_until([&](const PlatEvent&) { return s.pads[2].load() == nullptr; }, handle));
        CHILD_CHECK(s.players[1].buttons.load() == 0 && s.players[1].ly.load() == 0);
        VirtualPad six(PadKind::PlayStation);
        CHILD_CHECK(pump_until([&](const PlatEvent&) { return s.pads[2].load() != nullptr; }, handle));
        CHILD_CHECK(id_of(3) == six.id && id_of(2) == two.id && id_of(4) == four.id);

        one.detach();
        CHILD_CHECK(pump_until([&](const PlatEvent&) { return s.pads[0].load() == nullptr; }, handle));
        CHILD_CHECK(!input_pad_connected() && input_prompt_family() == PROMPT_NINTENDO);
        return 0;
    });
    EXPECT_EQ(child.code, 0) << child.out;
    expect_in_order(child.out,
                    {"[input] gamepad: Virtual pad 054c:09cc\n",
                     "[input] button prompts: PlayStation controller\n", "[input] player 2: Virtual pad 045e:028e\n",
                     "[input] player 3: Virtual pad 045e:028e\n", "[input] player 4: Virtual pad 054c:09cc\n",
                     "[input] player 3: controller removed\n", "[input] player 3: Virtual pad 054c:09cc\n",
                     "[input] button prompts: Nintendo / other controller\n"},
                    "hot-plug log");
    EXPECT_EQ(count_of(child.out, "[input] player "), 5);  // the fifth pad never got a player
}

// The bindings name face buttons by position (A east, B south, X north, Y
// west), so every layout must report positions, also a Nintendo-style pad
// whose labels sit A right of B.
TEST(HostInput, FaceButtonsAreReadByPositionOnEveryLayout) {
    struct Case {
        const char* what;
        PadKind kind;
        InputPromptFamily family;
    };
    const Case cases[] = {{"Xbox", PadKind::Xbox, PROMPT_XBOX},
                          {"PlayStation", PadKind::PlayStation, PROMPT_PLAYSTATION},
                          {"Nintendo", PadKind::Nintendo, PROMPT_NINTENDO}};
    // Joystick buttons south, east, west, north and the console buttons they press.
    const uint64_t want[4] = {1u << 1, 1u << 0, 1u << 3, 1u << 2};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ForkedChild child = run_forked([&] {
            editor_memory_reader_set(no_memory);
            input_bindings_reset(false);
            sdl_input_start();
            HostInputState& s = g_host_input;
            VirtualPad p(c.kind);
            CHILD_CHECK(pump_until([&](const PlatEvent&) { return s.pads[0].load() != nullptr; }, handle));
            CHILD_CHECK(input_prompt_family() == c.family);
            for (int b = 0; b < 4; b++) {
                p.button(b, true);
                CHILD_CHECK(pump_until([&](const PlatEvent&) { return s.pad1.buttons.load() != 0; }, handle));
                if (s.pad1.buttons.load() != want[b]) {
                    fprintf(stderr, "joystick button %d pressed console buttons %#llx\n", b,
                            (unsigned long long)s.pad1.buttons.load());
                    return 1;
                }
                p.button(b, false);
                CHILD_CHECK(pump_until([&](const PlatEvent&) { return s.pad1.buttons.load() == 0; }, handle));
            }
            return 0;
        });
        EXPECT_EQ(child.code, 0) << child.out;
    }
}

TEST(HostInput, PadsFromPlayerTwoLeavePlayerOneWithout) {
    ForkedChild child = run_forked([] {
        editor_memory_reader_set(no_memory);
        g_settings.pads_from_p2 = 1;
        sdl_input_start();
        HostInputState& s = g_host_input;
        VirtualPad a(PadKind::Xbox);
        CHILD_CHECK(pump_until([&](const PlatEvent&) { return s.pads[1].load() != nullptr; }, handle));
        VirtualPad b(PadKind::Xbox);
        CHILD_CHECK(pump_until([&](const PlatEvent&) { return s.pads[2].load() != nullptr; }, handle));
        CHILD_CHECK(s.pads[0].load() == nullptr && !input_pad_connected());
        return 0;
    });
    EXPECT_EQ(child.code, 0) << child.out;
}

// Player 1's pad through the controller bindings: triggers count above 16000,
// and with $QUINTREL_HOST_INPUT only the scripted pad is read.
TEST(HostInput, PlayerOnePadButtonsTriggersAndScriptedPad) {
    ForkedChild child = run_forked([] {
        editor_memory_reader_set(no_memory);
        sdl_input_start();
        HostInputState& s = g_host_input;
        VirtualPad p(PadKind::Xbox);
        CHILD_CHECK(pump_until([&](const PlatEvent&) { return s.pads[0].load() != nullptr; }, handle));
        SDL_GameController* c = SDL_GameControllerFromInstanceID((SDL_JoystickID)p.id);
        CHILD_CHECK(c != nullptr);
        // The virtual axis value that SDL reports as exactly the wanted trigger value.
        auto trigger = [&](int axis, int want) {
            for (int v = 2 * want - 32768 - 4; v <= 2 * want - 32768 + 4; v++) {
                p.axis(axis, (int16_t)v);
                if (SDL_GameControllerGetAxis(c, (SDL_GameControllerAxis)axis) == want) return true;
            }
            return false;
        };
        const uint64_t kZr = 1u << 9;
        CHILD_CHECK(trigger(5, 16000));
        input_poll_pad1();
        CHILD_CHECK(s.pad1.buttons.load() == 0);
        CHILD_CHECK(trigger(5, 16001));
        input_poll_pad1();
        CHILD_CHECK(s.pad1.buttons.load() == kZr);
        p.button(13, true);  // d-pad left
        p.axis(2, 1234);
        input_poll_pad1();
        CHILD_CHECK(s.pad1.buttons.load() == (kZr | 1u << 12));
        CHILD_CHECK(s.pad1.rx.load() == 1234);

        g_scripted_input.pad_replaces_real.store(1);
        g_scripted_input.pad_buttons.store(1u << 3);  // north: x
        g_scripted_input.pad_lx.store(-500);
        input_poll_pad1();
        CHILD_CHECK(s.pad1.buttons.load() == 1u << 2);
        CHILD_CHECK(s.pad1.lx.load() == -500 && s.pad1.rx.load() == 0);
        return 0;
    });
    EXPECT_EQ(child.code, 0) << child.out;
}

// A finger on the on-screen A: with player 1's gamepad connected the touch
// controls let it go to the game's touch screen, unless they are forced on;
// without a gamepad they take it.
TEST(HostInput, AGamepadSendsFingersPastTheTouchControls) {
    struct Case {
        const char* what;
        bool pad, show;
        uint64_t touch_buttons;
        int32_t screen_touches;
    };
    const Case cases[] = {
        {"no gamepad", false, false, 1, 0},
        {"a gamepad", true, false, 0, 1},
        {"a gamepad, shown by the switch", true, true, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ForkedChild child = run_forked([&c] {
            editor_memory_reader_set(no_memory);
            if (c.show) setenv("QUINTREL_TOUCHPAD_SHOW", "1", 1);
            sdl_input_start();
            VirtualPad* pad = nullptr;
            if (c.pad) {
                pad = new VirtualPad(PadKind::Xbox);
                CHILD_CHECK(pump_until([&](const PlatEvent&) { return input_pad_connected(); }, handle));
            }
            PlatEvent e{};
            e.type = PLAT_EVENT_FINGER_DOWN;
            e.tfinger = {1, 3, 0.9f, 0.72f, 0, 0, 1};  // A of a window-less (1 x 1) run
            handle(e);
            uint64_t b;
            int32_t x, y;
            touchpad_read_state(input_pad_connected(), &b, &x, &y);
            CHILD_CHECK(b == c.touch_buttons);
            alignas(8) uint8_t state[16 + 40] = {};
            touch_fill_state(state, 1);
            int32_t count;
            memcpy(&count, state + 8, 4);
            CHILD_CHECK(count == c.screen_touches);
            delete pad;
            return 0;
        });
        EXPECT_EQ(child.code, 0) << child.out;
    }
}
