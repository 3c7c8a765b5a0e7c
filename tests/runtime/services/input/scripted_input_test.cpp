// Scripted input over synthetic frame numbers: the console-input text, the
// host-event verbs, the rebinding tests, the timed overrides, and pad scripts
// with both clocks (each scenario that reads its variables once runs in a
// fresh process).
#include "services/input/scripted_input.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cpu/guest_context.h"
#include "menu/kbd_overlay.h"
#include "platform/plat_input.h"
#include "services/input/host_input.h"
#include "services/input/pad_script.h"
#include "services/input/touch_screen.h"
#include "support/exit_status.h"
#include "support/test_child.h"
#include "support/test_files.h"
#include "support/test_output.h"
#include "support/virtual_pads.h"

namespace {

// The scripted touch's position, or -1, -1 when none is down (a read of the
// touch screen, which also ends a lifted touch).
std::pair<int, int> scripted_touch() {
    struct {
        int64_t sampling;
        int32_t count, reserved;
        uint32_t touch[10];
    } s;
    touch_fill_state(&s, 1);
    if (s.count == 0 || (s.touch[2] & 2)) return {-1, -1};
    return {(int)s.touch[4], (int)s.touch[5]};
}

// The key, text, pad button and mouse button events in the queue, in order,
// one line each (the scripted ones with their mark).
std::vector<std::string> pushed_events() {
    std::vector<std::string> got;
    PlatEvent e;
    while (plat_event_poll(&e)) {
        char line[96];
        if (e.type == PLAT_EVENT_KEY_DOWN || e.type == PLAT_EVENT_KEY_UP)
            snprintf(line, sizeof line, "key %s %u %x%s", e.type == PLAT_EVENT_KEY_DOWN ? "down" : "up",
                     e.key.scancode, e.key.which, (e.key.mod & PLAT_MOD_SHIFT) ? " shift" : "");
        else if (e.type == PLAT_EVENT_TEXT_INPUT)
            snprintf(line, sizeof line, "text %s %x", e.text.text, e.window_id);
        else if (e.type == PLAT_EVENT_GAMEPAD_BUTTON_DOWN || e.type == PLAT_EVENT_GAMEPAD_BUTTON_UP)
            snprintf(line, sizeof line, "pad %s %u %x", e.jbutton.down ? "down" : "up", e.jbutton.button,
                     e.jbutton.which);
        else if (e.type == PLAT_EVENT_MOUSE_BUTTON_DOWN || e.type == PLAT_EVENT_MOUSE_BUTTON_UP)
            snprintf(line, sizeof line, "mouse %s %.0f,%.0f", e.button.down ? "down" : "up", (double)e.button.x,
                     (double)e.button.y);
        else
            continue;
        got.push_back(line);
    }
    return got;
}

}  // namespace

TEST(ConsoleInput, EntriesActiveAtTheFrame) {
    struct Case {
        const char* text;
        uint64_t frame;
        bool player2;
        ConsoleInput want;
    };
    const Case cases[] = {
        {"0:A:10", 9, false, {1}},
        {"0:A:10", 10, false, {0}},
        {"5:B", 14, false, {2}},  // default duration 10
        {"5:B", 15, false, {0}},
        {"0:ZR:5,0:MINUS:5,3:DOWN:1", 3, false, {(1 << 9) | (1 << 11) | (1 << 15)}},
        {"0:STICK_45:1000", 999, false, {0, 23170, 23170}},
        {"0:STICK_180:1", 0, false, {0, -32767, 0}},
        {"0:STICK_UP:1,0:STICK_LEFT:1", 0, false, {0, -32767, 32767}},
        {"0:RSTICK_DOWN:1,0:RSTICK_RIGHT:1", 0, false, {0, 0, 0, 32767, -32767}},
        {"0:RSTICK_DOWN:1,0:STICK_RIGHT:1,0:X:1", 0, true, {4, 32767, 0}},  // player 2 has no right stick
        {"0:STICK_90:1", 0, true, {0}},                                     // nor angles
        {"junk,0:a:5,,-:B:3,0:Y:2", 1, false, {8}},                        // malformed entries skipped
        {"0:NOPE:5", 0, false, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ConsoleInput got = console_input_parse(c.text, c.frame, c.player2);
        EXPECT_EQ(got.buttons, c.want.buttons);
        EXPECT_EQ(got.lx, c.want.lx);
        EXPECT_EQ(got.ly, c.want.ly);
        EXPECT_EQ(got.rx, c.want.rx);
        EXPECT_EQ(got.ry, c.want.ry);
    }
}

TEST(ScriptedInputTick, OverridesAndConsoleInputArePublished) {
    ForkedChild child = run_forked([] {
        setenv("QUINTREL_INPUT", "2:A:3,0:RSTICK_UP:100", 1);
        InputOverrides& o = g_input_overrides;
        ScriptedInput& s = g_scripted_input;
        o.buttons.store(2);  // B for exactly four frames from frame 0
        o.buttons_until.store(0 + 4);
        o.right_x.store(-1000);
        o.right_y.store(-2000);
        o.right_until.store(3);
        const uint64_t want_buttons[] = {2, 2, 3, 3, 1, 0};
        for (uint64_t f = 0; f <= 5; f++) {
            input_frame_tick(f);
            CHILD_CHECK(s.p1_buttons.load() == want_buttons[f]);
            CHILD_CHECK(s.p1_rx.load() == (f < 3 ? -1000 : 0));
            CHILD_CHECK(s.p1_ry.load() == (f < 3 ? -2000 : 32767));
        }
        CHILD_CHECK(s.pad_replaces_real.load() == 0);
        return 0;
    });
    EXPECT_EQ(child.code, 0) << child.out;
}

TEST(ScriptedInputTick, HostEventVerbs) {
    ForkedChild child = run_forked([] {
        sdl_input_start();
        setenv("QUINTREL_HOST_INPUT",
               "100:key:W:30,0:lstick:100/-200:5,0:hold:east:2,3:tap:10/20:1,5:drag:100/100/300/100:40,"
               "1:sdlkey:Return:2,1:sdlpad:north:1,1:type:aB{Tab},1:shot:first,bad entry",
               1);
        input_bindings_reset(true);
        input_bindings_reset(false);
        HostInputState& h = g_host_input;
        ScriptedInput& s = g_scripted_input;
        for (uint64_t f = 0; f <= 150; f++) {
            input_frame_tick(f);
            // key W: held in the scripted keys from frame 100 to 129 (the keyboard's stick follows)
            bool w = f >= 100 && f < 130;
            CHILD_CHECK(s.keys[26].load() == (w ? 1 : 0));
            CHILD_CHECK(h.keyboard.ly.load() == (w ? 32767 : 0));
            CHILD_CHECK(s.pad_lx.load() == (f < 5 ? 100 : 0) && s.pad_ly.load() == (f < 5 ? -200 : 0));
            CHILD_CHECK(h.pad1.buttons.load() == (f < 2 ? 1u : 0u));  // east: A
            CHILD_CHECK(h.pad1.lx.load() == (f < 5 ? 100 : 0));      // no real pad: the scripted stick
            std::pair<int, int> t = scripted_touch();
            std::pair<int, int> want = {-1, -1};
            if (f == 3) want = {10, 20};
            if (f >= 5 && f < 45) want = {int(f <= 15 ? 100 : f >= 35 ? 300 : 100 + (f - 15) * 10), 100};
            if (t != want) fprintf(stderr, "frame %llu: touch %d,%d\n", (unsigned long long)f, t.first, t.second);
            CHILD_CHECK(t == want);
            if (f == 1) {
                char shot[256];
                host_input_shot_take(shot, sizeof shot);
                CHILD_CHECK(strcmp(shot, "build/first.png") == 0);
            }
        }
        CHILD_CHECK(s.pad_replaces_real.load() == 1);
        // What the verbs pushed, in order: all marked.
        std::vector<std::string> got = pushed_events();
        const std::vector<std::string> want = {
            "key down 40 7e57", "pad down 3 7e57", "key down 4 7e57", "text a 7e57", "key up 4 7e57",
            "key down 5 7e57 shift", "text B 7e57", "key up 5 7e57 shift", "key down 43 7e57", "key up 43 7e57",
            "pad up 3 7e57", "key up 40 7e57",
        };
        for (const std::string& line : got) fprintf(stderr, "pushed %s\n", line.c_str());
        CHILD_CHECK(got == want);
        return 0;
    });
    EXPECT_EQ(child.code, 0) << child.out;
    EXPECT_EQ(count_of(child.out, "[input] test: typing \"aB{Tab}\"\n"), 1);
}

// A screen drawn before the game's frames (the setup screen) takes only the
// script's window events, at its own frame numbers: the game-side verbs
// (held keys, the stick, pad holds, touches, shots) are left out.
TEST(ScriptedInputTick, WindowEventsAloneForAScreenBeforeTheGame) {
    ForkedChild child = run_forked([] {
        sdl_input_start();
        setenv("QUINTREL_HOST_INPUT",
               "0:key:W:30,0:lstick:100/-200:5,0:hold:east:2,0:tap:10/20:1,1:shot:first,"
               "1:sdlkey:Return:2,1:sdlpad:north:1,1:type:aB,4:click:10/20:1,bad entry",
               1);
        for (uint64_t f = 0; f <= 40; f++) {
            input_host_window_events(f);
            CHILD_CHECK(scripted_touch() == std::make_pair(-1, -1));
            char shot[256];
            host_input_shot_take(shot, sizeof shot);
            CHILD_CHECK(shot[0] == 0);
        }
        std::vector<std::string> got = pushed_events();
        const std::vector<std::string> want = {
            "key down 40 7e57", "pad down 3 7e57", "key down 4 7e57", "text a 7e57", "key up 4 7e57",
            "key down 5 7e57 shift", "text B 7e57", "key up 5 7e57 shift", "pad up 3 7e57", "key up 40 7e57",
            "mouse down 10,20", "mouse up 10,20",
        };
        for (const std::string& line : got) fprintf(stderr, "pushed %s\n", line.c_str());
        CHILD_CHECK(got == want);
        return 0;
    });
    EXPECT_EQ(child.code, 0) << child.out;
}

// The "kbd" verb asks the menu's keyboard overlay from a thread of its own
// (the frames go on while it waits); the request logs its answer.
TEST(ScriptedInputTick, KeyboardVerb) {
    ForkedChild child = run_forked([] {
        setenv("QUINTREL_HOST_INPUT", "2:kbd:Kim", 1);
        KbdOverlayView v{};
        for (uint64_t f = 0; f <= 1; f++) {
            input_frame_tick(f);
            CHILD_CHECK(!kbd_overlay_typing());
        }
        input_frame_tick(2);
        while (!kbd_overlay_view(&v)) sched_yield();
        input_frame_tick(3);
        CHILD_CHECK(kbd_overlay_typing());
        CHILD_CHECK(strcmp(v.text, "Kim") == 0 && v.max_length == 32);
        kbd_overlay_answer(false);
        while (kbd_overlay_typing()) sched_yield();
        // The request's own body, here on this thread: its log line is
        // written before it returns.
        std::thread player([] {
            KbdOverlayView w{};
            while (!kbd_overlay_view(&w)) sched_yield();
            kbd_overlay_set_text(w.request, "Kimberly");
            kbd_overlay_answer(true);
        });
        input_kbd_verb_done("Lee");
        player.join();
        return 0;
    });
    EXPECT_EQ(child.code, 0) << child.out;
    EXPECT_EQ(count_of(child.out, "[input] test keyboard: entered \"Kimberly\"\n"), 1) << child.out;
}

// A shot name longer than the path buffer takes no capture (and overruns nothing).
TEST(ScriptedInputTick, ALongShotNameIsRefused) {
    ForkedChild child = run_forked([] {
        std::string entry = "0:shot:" + std::string(300, 'n');
        setenv("QUINTREL_HOST_INPUT", entry.c_str(), 1);
        memset(host_input_shot_path, 0, sizeof host_input_shot_path);
        input_frame_tick(0);
        char shot[256] = "x";
        host_input_shot_take(shot, sizeof shot);
        CHILD_CHECK(shot[0] == 0);
        return 0;
    });
    EXPECT_EQ(child.code, 0) << child.out;
    EXPECT_EQ(count_of(child.out, "[input] test: shot name too long, no capture\n"), 1);
}

TEST(ScriptedInputTick, RebindingTests) {
    ForkedChild child = run_forked([] {
        setenv("QUINTREL_BIND_TEST",
               "10:key:a:J,110:pad:plus:rtrigger,210:key:b:esc,310:pad:x:wait,400:reset:key,400:reset:pad", 1);
        input_bindings_reset(true);
        input_bindings_reset(false);
        for (uint64_t f = 0; f <= 400; f++) {
            input_frame_tick(f);
            if (f == 99) CHILD_CHECK(g_input_bindings.key[0].load() == 14);  // armed, waiting
            if (f == 100) CHILD_CHECK(g_input_bindings.key[0].load() == 13 && g_input_bindings.key[1].load() == 14);
            if (f == 200) CHILD_CHECK(g_input_bindings.pad[10].load() == 27 && g_input_bindings.pad[9].load() == 6);
            if (f == 300) CHILD_CHECK(input_capture_last(nullptr, nullptr, nullptr, nullptr) == BIND_CANCELLED);
            if (f == 399) {
                int kind, action;
                CHILD_CHECK(input_capture_poll(&kind, &action, nullptr) && kind == 0 && action == 2);
            }
        }
        CHILD_CHECK(input_bindings_are_default(true) && input_bindings_are_default(false));
        return 0;
    });
    EXPECT_EQ(child.code, 0) << child.out;
    expect_in_order(child.out,
                    {"[input] test: capture key a\n", "[input] keyboard A -> J (swapped with B)\n",
                     "[input] test: capture pad plus\n", "[input] controller Plus -> rtrigger (swapped with ZR)\n",
                     "[input] test: capture key b\n", "[input] test: capture pad x\n",
                     "[input] keyboard bindings reset to the defaults\n",
                     "[input] controller bindings reset to the defaults\n"},
                    "rebinding tests");
}

namespace {

// Runs the pad-script scenario named by the mode in a fresh process.
void child_pad_script(const char* mode) {
    if (!strcmp(mode, "pad-game")) {
        // Game clock: steps follow the followed player's updates.
        CHILD_CHECK(pad_script_active() && pad_script_game_clock());
        std::vector<uint64_t> seen;
        for (int i = 0; i < 17; i++) {
            qarn_player_hook(0x7100000000ull);
            seen.push_back(pad_script_buttons());
        }
        // Ten steps before the start tick, three with A and B, two with none, then past the end.
        for (int i = 0; i < 17; i++) CHILD_CHECK(seen[i] == (i >= 10 && i < 13 ? 3u : 0u));
        CHILD_CHECK(pad_script_done() && pad_script_position() == 5);
        fprintf(stderr, "pad-game ok\n");
        _exit(0);
    }
    if (!strcmp(mode, "pad-frame")) {
        // Frame clock waiting for the first player update.
        CHILD_CHECK(pad_script_active() && !pad_script_game_clock());
        for (int i = 0; i < 3; i++) pad_script_frame_tick();
        CHILD_CHECK(pad_script_position() == 0);
        pad_script_origin_mark();
        pad_script_frame_tick();
        CHILD_CHECK(pad_script_buttons() == 1u << 9);  // SPIN is ZR
        for (int i = 0; i < 3; i++) pad_script_frame_tick();
        CHILD_CHECK(pad_script_done() && pad_script_buttons() == 1u << 9);
        fprintf(stderr, "last step\n");
        pad_script_frame_tick();  // the step just past the end
        CHILD_CHECK(pad_script_buttons() == 0 && pad_script_position() == 4);
        fprintf(stderr, "pad-frame ok\n");
        _exit(0);
    }
    if (!strcmp(mode, "pad-race")) {
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; i++) threads.emplace_back([] { pad_script_active(); });
        for (auto& t : threads) t.join();
        CHILD_CHECK(pad_script_active());
        _exit(0);
    }
    if (!strcmp(mode, "pad-load")) {
        pad_script_active();
        _exit(0);
    }
}

[[maybe_unused]] const bool g_child_started = [] {
    const char* mode = test_child_mode();
    if (mode) child_pad_script(mode);
    return mode != nullptr;
}();

}  // namespace

TEST(PadScript, GameClockFromAStartTick) {
    TempDir dir;
    write_file(dir / "script.txt", "# three frames of A and B, two of nothing\n3 A b  \r\n\n2 -   # rest\n");
    TestChildResult r = run_test_child(
        "pad-game", {"RAVOVE_PAD_SCRIPT=" + dir / "script.txt", "RAVOVE_PAD_START=0xA", "RAVOVE_PAD_CLOCK=game"});
    EXPECT_TRUE(exited_with(r.status)) << r.status << "\n" << r.err;
    expect_in_order(r.err,
                    {"[pad] script " + dir / "script.txt" +
                         ": 5 frames, one per game update from tick 10; keyboard and controllers left out\n",
                     "[trace] first update of player 7100000000\n",
                     "[pad] frame clock origin: first player update\n", "[trace] end after 15 records (done)\n",
                     "pad-game ok\n"},
                    "game clock");
}

TEST(PadScript, FrameClockWaitsForThePlayerOrigin) {
    TempDir dir;
    write_file(dir / "script.txt", "4 SPIN\n");
    TestChildResult r = run_test_child("pad-frame", {"RAVOVE_PAD_SCRIPT=" + dir / "script.txt",
                                                     "RAVOVE_PAD_CLOCK=frame", "RAVOVE_PAD_ORIGIN=player"});
    EXPECT_TRUE(exited_with(r.status)) << r.status << "\n" << r.err;
    expect_in_order(r.err, {"last step\n", "[pad] script done (4 frames)\n", "pad-frame ok\n"}, "frame clock");
}

TEST(PadScript, LoadsOnceWhenThreadsRace) {
    TempDir dir;
    write_file(dir / "script.txt", "1 A\n");
    TestChildResult r = run_test_child("pad-race", {"RAVOVE_PAD_SCRIPT=" + dir / "script.txt"});
    EXPECT_TRUE(exited_with(r.status)) << r.status << "\n" << r.err;
    EXPECT_EQ(count_of(r.err, "[pad] script "), 1) << r.err;
}

TEST(PadScript, BadScriptsAreFatal) {
    TempDir dir;
    struct Case {
        std::string text;
        std::vector<std::string> env;
        std::string line;
    };
    const Case cases[] = {
        {"2 A\nx B\n", {}, ":2: frame count expected, got \"x\"\n"},
        {"1 A Q\n", {}, ":1: unknown button \"Q\"\n"},
        {"-1 A\n", {}, ":1: frame count expected, got \"-1\"\n"},
        {"1 A\n", {"RAVOVE_PAD_CLOCK=vsync"}, "FATAL: [pad] RAVOVE_PAD_CLOCK=vsync: game or frame\n"},
        // A long line is refused as a whole, never read in pieces as lines of their own.
        {"1 A\n2 B #" + std::string(1020, 'x') + "\n", {}, ":2: the line is longer than 1023 characters\n"},
        // Counts that would take gigabytes are refused before anything is allocated.
        {"4294967296 A\n", {}, ":1: the script would pass 5184000 frames\n"},
        {"5000000 A\n184001 B\n", {}, ":2: the script would pass 5184000 frames\n"},
        {"4294967297 A\n", {}, ":1: frame count expected, got \"4294967297\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        write_file(dir / "bad.txt", c.text);
        std::vector<std::string> env = c.env;
        env.push_back("RAVOVE_PAD_SCRIPT=" + dir / "bad.txt");
        TestChildResult r = run_test_child("pad-load", env);
        EXPECT_FALSE(exited_with(r.status)) << r.err;
        EXPECT_EQ(count_of(r.err, c.line), 1) << r.err;
    }
    TestChildResult missing = run_test_child("pad-load", {"RAVOVE_PAD_SCRIPT=" + dir / "none.txt"});
    EXPECT_EQ(count_of(missing.err, "FATAL: [pad] RAVOVE_PAD_SCRIPT " + dir / "none.txt" + ": cannot open\n"), 1)
        << missing.err;
    // A FIFO is refused at once instead of waiting for a writer.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    TestChildResult fifo = run_test_child("pad-load", {"RAVOVE_PAD_SCRIPT=" + dir / "fifo"});
    EXPECT_EQ(count_of(fifo.err, "FATAL: [pad] RAVOVE_PAD_SCRIPT " + dir / "fifo" + ": cannot open\n"), 1)
        << fifo.err;
}

// A line of 1023 characters is still a line, and the last line needs no line end.
TEST(PadScript, LinesUpToTheLimitLoad) {
    TempDir dir;
    write_file(dir / "script.txt", "3 A #" + std::string(1018, 'x') + "\n2 -");
    TestChildResult r = run_test_child("pad-load", {"RAVOVE_PAD_SCRIPT=" + dir / "script.txt"});
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
    EXPECT_EQ(count_of(r.err, ": 5 frames, one per game update"), 1) << r.err;
}
