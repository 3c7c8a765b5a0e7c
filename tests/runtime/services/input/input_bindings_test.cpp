// The binding tables: the rebinding capture with each of its results, the
// settings file's binding lines, and the labels of the three button-prompt
// families.
#include "services/input/input_bindings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "config/settings.h"
#include "platform/plat_input.h"
#include "services/input/host_input.h"
#include "support/test_child.h"
#include "support/test_files.h"
#include "support/test_output.h"
#include "support/virtual_pads.h"

namespace {

// Action indices into the binding tables. kLsUp, at 16, lies past the controller table, which
// holds actions 0 to 15, but inside the keyboard table, which holds 0 to 23.
constexpr int kA = 0, kB = 1, kPlus = 10, kLsUp = 16;

// A key-down from the keyboard device with no modifiers; the repeat flag lets a case offer a held
// key's auto-repeat.
PlatEvent key_down(uint32_t scancode, bool repeat = false) {
    PlatEvent e{};
    e.type = PLAT_EVENT_KEY_DOWN;
    e.key = {PLAT_KEYBOARD_ID, scancode, 0, 0, true, repeat};
    return e;
}
// Only the type is set and every other field is zero, for events the capture judges by type alone.
PlatEvent of_type(uint32_t type) {
    PlatEvent e{};
    e.type = type;
    return e;
}
// A gamepad button event from device 1; down picks both the event type and the pressed flag, so
// they can never disagree.
PlatEvent pad_button(uint8_t button, bool down = true) {
    PlatEvent e{};
    e.type = down ? PLAT_EVENT_GAMEPAD_BUTTON_DOWN : PLAT_EVENT_GAMEPAD_BUTTON_UP;
    e.jbutton = {1, button, down};
    return e;
}
// A gamepad axis event from device 1, used to test where the trigger threshold lies.
PlatEvent pad_axis(uint8_t axis, int16_t value) {
    PlatEvent e{};
    e.type = PLAT_EVENT_GAMEPAD_AXIS;
    e.jaxis = {1, axis, value};
    return e;
}

// Each test starts from the real clock, no armed capture and default bindings in both tables.
class Bindings : public testing::Test {
protected:
    void SetUp() override {
        // The clock is restored first, so a fake clock set by one test never times the next test's
        // capture.
        input_capture_clock_set(nullptr);
        input_capture_cancel();
        input_bindings_reset(true);
        input_bindings_reset(false);
    }
    // Reads only the result counter. Each new result adds one to it, so comparing it before and
    // after an event tells a fresh result from an old one with the same status.
    int counter() {
        int c = 0;
        input_capture_last(nullptr, nullptr, nullptr, &c);
        return c;
    }
};

}  // namespace

// By default a holds K (14) and b holds J (13), so capturing J for a has to hand K to b.
TEST_F(Bindings, AKeyAnotherActionHoldsIsSwapped) {
    input_capture_start(true, kA);
    int before = counter();
    std::string log = stderr_of([] { EXPECT_TRUE(input_capture_event(key_down(13))); });  // J, b's key
    EXPECT_EQ(g_input_bindings.key[kA].load(), 13);
    EXPECT_EQ(g_input_bindings.key[kB].load(), 14);  // b gets a's K
    int kind, action, swapped, count;
    // Kind 1 is the keyboard table and kind 0 the controller table.
    EXPECT_EQ(input_capture_last(&kind, &action, &swapped, &count), BIND_SWAPPED);
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(action, kA);
    EXPECT_EQ(swapped, kB);
    EXPECT_EQ(count, before + 1);
    expect_in_order(log, {"[input] keyboard A -> J (swapped with B)\n", "[input]   B -> K\n"}, "swap lines");
    // A finished capture is disarmed, so polling reports nothing armed.
    EXPECT_FALSE(input_capture_poll(nullptr, nullptr, nullptr));
    EXPECT_FALSE(input_bindings_are_default(true));
    // The swap made b non-default too, while plus, untouched, still is.
    EXPECT_FALSE(input_binding_is_default(true, kB));
    EXPECT_TRUE(input_binding_is_default(true, kPlus));

    // A key no action holds: assigned, no swap.
    input_capture_start(true, kLsUp);
    // No action holds F2 (59), so a takes it alone and swapped comes back as -1.
    std::string log2 = stderr_of([] { EXPECT_TRUE(input_capture_event(key_down(59))); });  // F2
    EXPECT_EQ(input_capture_last(nullptr, &action, &swapped, nullptr), BIND_ASSIGNED);
    EXPECT_EQ(action, kLsUp);
    EXPECT_EQ(swapped, -1);
    EXPECT_EQ(log2, "[input] keyboard Left stick Up -> F2\n");

    // A reset is itself a result: it is logged and recorded with the table's kind and action -1.
    std::string log3 = stderr_of([] { input_bindings_reset(true); });
    EXPECT_EQ(log3, "[input] keyboard bindings reset to the defaults\n");
    EXPECT_EQ(input_capture_last(&kind, &action, &swapped, nullptr), BIND_RESET);
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(action, -1);
    EXPECT_TRUE(input_bindings_are_default(true));
}

// What an armed capture does with each event: taken or not, still armed or
// not, and the button or key the action has afterwards.
TEST_F(Bindings, EventsOfferedToAnArmedCapture) {
    // The keyboard field picks which table is captured; the event is offered even when it comes
    // from the other device.
    struct Case {
        const char* what;
        bool keyboard;
        int action;
        PlatEvent event;
        bool taken;
        bool still_armed;
        int status;     // the last result afterwards (BIND_NONE: unchanged)
        uint16_t code;  // the action's binding afterwards
    };
    // Swallowed keys (repeats, F1, F9, F11, scancode 512), releases and text keep the capture
    // armed. Escape cancels on both tables. A trigger counts only above 16000, so 16001 on axis 4
    // presses zl's button 26. The south button 0 is b's, so a takes it by swap, while misc1 (15)
    // is unheld and is simply assigned.
    const Case cases[] = {
        {"key repeat", true, kA, key_down(13, true), true, true, BIND_NONE, 14},
        {"F1 on the keyboard", true, kA, key_down(58), true, true, BIND_NONE, 14},
        {"F9", true, kA, key_down(66), true, true, BIND_NONE, 14},
        {"F11", true, kA, key_down(68), true, true, BIND_NONE, 14},
        {"scancode 512", true, kA, key_down(512), true, true, BIND_NONE, 14},
        {"Escape on the keyboard", true, kA, key_down(41), true, false, BIND_CANCELLED, 14},
        {"Escape on the controller", false, kA, key_down(41), true, false, BIND_CANCELLED, 1},
        {"a key on the controller", false, kA, key_down(13), true, true, BIND_NONE, 1},
        {"key up", true, kA, of_type(PLAT_EVENT_KEY_UP), true, true, BIND_NONE, 14},
        {"text", true, kA, of_type(PLAT_EVENT_TEXT_INPUT), true, true, BIND_NONE, 14},
        {"mouse motion", true, kA, of_type(PLAT_EVENT_MOUSE_MOTION), false, true, BIND_NONE, 14},
        {"guide", false, kA, pad_button(5), true, true, BIND_NONE, 1},
        {"button up", false, kA, pad_button(0, false), true, true, BIND_NONE, 1},
        {"a button on the keyboard", true, kA, pad_button(0), true, true, BIND_NONE, 14},
        {"trigger at 16000", false, kA, pad_axis(4, 16000), true, true, BIND_NONE, 1},
        {"stick axis", false, kA, pad_axis(0, 32767), true, true, BIND_NONE, 1},
        {"trigger at 16001, zl's", false, kA, pad_axis(4, 16001), true, false, BIND_SWAPPED, 26},
        {"right trigger, zr's", false, kPlus, pad_axis(5, 32767), true, false, BIND_SWAPPED, 27},
        {"south, b's button", false, kA, pad_button(0), true, false, BIND_SWAPPED, 0},
        {"misc1", false, kA, pad_button(15), true, false, BIND_ASSIGNED, 15},
    };
    // Only the captured table is reset, so each case starts from that table's defaults.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        input_bindings_reset(c.keyboard);
        input_capture_start(c.keyboard, c.action);
        // The status and counter from before the event let the BIND_NONE cases prove that nothing
        // was recorded.
        int status_before = input_capture_last(nullptr, nullptr, nullptr, nullptr);
        int count_before = counter();
        bool taken = false;
        // The log lines are collected and thrown away; these cases check only the state.
        stderr_of([&] { taken = input_capture_event(c.event); });
        EXPECT_EQ(taken, c.taken);
        // -2 is neither kind, so an armed poll that leaves kind unwritten fails the check below.
        int kind = -2;
        EXPECT_EQ(input_capture_poll(&kind, nullptr, nullptr), c.still_armed);
        if (c.still_armed) EXPECT_EQ(kind, c.keyboard ? 1 : 0);
        if (c.status == BIND_NONE) {
            EXPECT_EQ(input_capture_last(nullptr, nullptr, nullptr, nullptr), status_before);
            EXPECT_EQ(counter(), count_before);
        } else {
            EXPECT_EQ(input_capture_last(nullptr, nullptr, nullptr, nullptr), c.status);
            EXPECT_EQ(counter(), count_before + 1);
        }
        const std::atomic<uint16_t>* t = c.keyboard ? g_input_bindings.key : g_input_bindings.pad;
        EXPECT_EQ(t[c.action].load(), c.code);
        // Cases that stay armed would otherwise leave their capture for the next case.
        input_capture_cancel();
    }
    // Nothing is taken while no capture is armed.
    EXPECT_FALSE(input_capture_event(key_down(13)));
    // With nothing armed, cancel reports -1.
    EXPECT_EQ(input_capture_cancel(), -1);
}

TEST_F(Bindings, StartIgnoresActionsOutsideTheTable) {
    input_capture_start(false, kLsUp);  // the controller table has 16 actions
    // 24 is one past the keyboard table's end, and -1 is below it; both starts are ignored.
    input_capture_start(true, 24);
    input_capture_start(true, -1);
    EXPECT_FALSE(input_capture_poll(nullptr, nullptr, nullptr));
    input_capture_start(true, 23);
    int kind, action, left;
    EXPECT_TRUE(input_capture_poll(&kind, &action, &left));
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(action, 23);
    // Left is the milliseconds remaining of the five-second window. On the real clock a little
    // time has already passed, so it lies just under 5000.
    EXPECT_GT(left, 4000);
    EXPECT_LE(left, 5000);
}

namespace {
// The value lives in an atomic global because the clock hook is a plain function pointer that
// cannot capture state; it counts milliseconds.
std::atomic<uint64_t> g_capture_now{1000};
uint64_t capture_now() { return g_capture_now.load(); }
}  // namespace

TEST_F(Bindings, ACaptureEndsAfterFiveSeconds) {
    input_capture_clock_set(capture_now);
    input_capture_start(false, kB);
    int count = counter();
    int kind, action, left;
    // Start at 1000 plus 4999 gives a deadline one millisecond away.
    g_capture_now += 4999;
    EXPECT_TRUE(input_capture_poll(&kind, &action, &left));  // one millisecond left
    EXPECT_EQ(left, 1);
    // Now 5100 ms after the start, past the deadline, but the timeout is only noticed by a poll.
    g_capture_now += 101;
    // Until the poll sees the deadline, the capture still takes events.
    EXPECT_TRUE(input_capture_event(of_type(PLAT_EVENT_KEY_UP)));
    // This poll finds the deadline passed, disarms the capture and reports kind -1, action -1 and
    // 0 left.
    EXPECT_FALSE(input_capture_poll(&kind, &action, &left));
    input_capture_clock_set(nullptr);
    EXPECT_EQ(kind, -1);
    EXPECT_EQ(action, -1);
    EXPECT_EQ(left, 0);
    // The timeout becomes a result of its own, naming the controller table and b, and adds one to
    // the counter.
    EXPECT_EQ(input_capture_last(&kind, &action, nullptr, nullptr), BIND_TIMED_OUT);
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(action, kB);
    EXPECT_EQ(counter(), count + 1);
}

TEST_F(Bindings, SettingsKeysChangeTheTables) {
    struct Case {
        const char* key;
        const char* value;
        bool taken;
        bool keyboard;
        int action;
        uint16_t code;
    };
    // Every bind_ key is taken, even with an unknown action or value. A key without that prefix,
    // such as volume, is left for other settings. Cases with action -1 check that the controller
    // table is unchanged.
    const Case cases[] = {
        {"bind_pad_a", "north", true, false, kA, 3},
        {"bind_pad_b", "no_such_button", true, false, kB, 0},
        {"bind_pad_ls_up", "south", true, false, -1, 0},  // taken, changes nothing
        {"bind_pad_nothing", "south", true, false, -1, 0},
        {"bind_key_a", "none", true, true, kA, 0},
        {"bind_key_b", "Keypad 8", true, true, kB, 96},
        {"bind_key_x", "No Such Key", true, true, 2, 15},
        {"bind_key_rs_right", "Left Shift", true, true, 23, 225},
        {"volume", "1.0", false, true, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // A snapshot of the controller table, compared against the table in the action -1 cases.
        uint16_t pad_before[INPUT_PAD_ACTIONS];
        for (int i = 0; i < INPUT_PAD_ACTIONS; i++) pad_before[i] = g_input_bindings.pad[i].load();
        EXPECT_EQ(input_settings_read_binding(c.key, c.value), c.taken);
        if (c.action >= 0) {
            const std::atomic<uint16_t>* t = c.keyboard ? g_input_bindings.key : g_input_bindings.pad;
            EXPECT_EQ(t[c.action].load(), c.code);
        } else {
            for (int i = 0; i < INPUT_PAD_ACTIONS; i++) EXPECT_EQ(g_input_bindings.pad[i].load(), pad_before[i]);
        }
    }
}

TEST_F(Bindings, OnlyChangedBindingsAreWritten) {
    // The writer's output is collected in memory. After fclose the buffer belongs to the caller
    // and is freed with free.
    auto lines = [] {
        char* text = nullptr;
        size_t len = 0;
        FILE* m = open_memstream(&text, &len);
        input_settings_write_bindings(m);
        fclose(m);
        std::string s(text, len);
        free(text);
        return s;
    };
    // With default tables, no line is written at all.
    EXPECT_EQ(lines(), "");
    g_input_bindings.pad[kPlus].store(5);
    g_input_bindings.key[kA].store(0);
    g_input_bindings.key[22].store(225);
    // Controller lines come before keyboard lines, and each names its action and the value's
    // label: pad 5 is guide, key 0 is none, key 225 is Left Shift.
    EXPECT_EQ(lines(), "bind_pad_plus = guide\nbind_key_a = none\nbind_key_rs_left = Left Shift\n");
}

// The settings file carries the bindings across processes.
TEST_F(Bindings, SettingsFileRoundTrip) {
    TempDir dir;
    std::string path = dir / "qarn.ini";
    // The child writes the file, so the parent process's tables stay at their defaults.
    ForkedChild saved = run_forked([&] {
        setenv("QUINTREL_SETTINGS", path.c_str(), 1);
        g_input_bindings.pad[kA].store(27);
        g_input_bindings.key[kLsUp].store(82);  // the up arrow, swapped by hand
        // Action 13 is d-pad up; W (26) moves onto it.
        g_input_bindings.key[13].store(26);
        settings_save();
        return 0;
    });
    ASSERT_EQ(saved.code, 0) << saved.out;
    std::string text = read_file(path);
    // The leading newline makes each match start at the beginning of a line, and the three lines
    // must appear in this order.
    EXPECT_NE(text.find("\nbind_pad_a = rtrigger\nbind_key_up = W\nbind_key_ls_up = Up\n"), std::string::npos)
        << text;
    // A second fresh process starts from defaults, so every value checked here came from the file.
    // a's key is checked to still be K (14) because the file never names it.
    ForkedChild loaded = run_forked([&] {
        setenv("QUINTREL_SETTINGS", path.c_str(), 1);
        settings_load();
        bool ok = g_input_bindings.pad[kA].load() == 27 && g_input_bindings.key[kLsUp].load() == 82 &&
                  g_input_bindings.key[13].load() == 26 && g_input_bindings.key[kA].load() == 14;
        return ok ? 0 : 1;
    });
    EXPECT_EQ(loaded.code, 0) << loaded.out;
}

TEST(BindingLabels, NamesAndFamilies) {
    // Action names are lower case, so "A" is not found.
    EXPECT_EQ(input_action_index("rs_left"), 22);
    EXPECT_EQ(input_action_index("A"), -1);
    EXPECT_EQ(input_pad_button_index("rtrigger"), 27);
    EXPECT_EQ(input_pad_button_index(""), -1);
    EXPECT_STREQ(input_action_label(5), "Right stick press");
    // 24 is past the keyboard table's 24 actions and gets "?".
    EXPECT_STREQ(input_action_label(24), "?");
    struct Case {
        int button, family;
        const char* label;
    };
    // South (button 0) is "B" in family 0, "A" in family 1 and "Cross" in family 2. Family 7 falls
    // back to family 0's labels, and buttons 28 and -1 are out of range.
    const Case cases[] = {
        {0, 0, "B"}, {0, 1, "A"}, {0, 2, "Cross"}, {0, 7, "B"}, {5, 1, "Xbox"}, {15, 2, "Mute"},
        {17, 1, "Paddle P3"}, {26, 2, "L2"}, {27, 0, "ZR"}, {28, 0, "(none)"}, {-1, 1, "(none)"},
    };
    for (const Case& c : cases) EXPECT_STREQ(input_pad_button_label(c.button, c.family), c.label);
    // Scancodes 0 and 512 (out of range) read "(none)", while 300 is in range but has no name.
    EXPECT_STREQ(input_key_label(0), "(none)");
    EXPECT_STREQ(input_key_label(512), "(none)");
    EXPECT_STREQ(input_key_label(98), "Keypad 0");
    EXPECT_STREQ(input_key_label(300), "(unnamed key)");
}

// The Controls page's family: forced by $QUINTREL_PAD_TYPE, else the first
// listed gamepad's.
TEST(BindingLabels, PromptFamilyOfTheConnectedPad) {
    // Family is 1 for Xbox and 2 for PlayStation, as the forced values below show.
    struct Case {
        const char* pad_type;  // null: not set
        PadKind first;
        int family;
    };
    const Case cases[] = {
        {nullptr, PadKind::PlayStation, PROMPT_PLAYSTATION},
        {nullptr, PadKind::Xbox, PROMPT_XBOX},
        {"xbox", PadKind::PlayStation, PROMPT_XBOX},
        {"ps", PadKind::Xbox, PROMPT_PLAYSTATION},
        {"playstation", PadKind::Xbox, PROMPT_PLAYSTATION},
        {"ps5", PadKind::Xbox, PROMPT_XBOX},  // another text forces family 0, so the pad decides
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pad_type ? c.pad_type : "(unset)");
        ForkedChild child = run_forked([&] {
            if (c.pad_type) setenv("QUINTREL_PAD_TYPE", c.pad_type, 1);
            else unsetenv("QUINTREL_PAD_TYPE");
            // Each case runs in its own forked child, so the environment it sets reaches only this
            // start.
            sdl_input_start();
            // With no pad plugged in yet, the connected family is the forced one, or 0 when
            // nothing is set.
            int before = input_connected_pad_family();
            VirtualPad pad(c.first);
            int after = input_connected_pad_family();
            int forced = input_prompt_family();
            // The three results are packed into the exit code: after times 100, plus forced, plus
            // 10 if before was wrong. For example, "ps" with an Xbox pad gives 2*100+2 = 202, and
            // the largest code, 212, still fits in an exit status.
            return (before == (c.pad_type ? forced : 0) ? 0 : 10) + after * 100 + forced;
        });
        // The forced family the child should report: 1 for "xbox", 0 when unset or "ps5", and 2
        // for the other names.
        int forced = !c.pad_type ? 0 : std::string(c.pad_type) == "xbox" ? 1
                                   : std::string(c.pad_type) == "ps5"  ? 0
                                                                       : 2;
        EXPECT_EQ(child.code, c.family * 100 + forced) << child.out;
    }
}
