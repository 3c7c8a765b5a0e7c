// The controller state the game reads: the merge of every source into player
// 1's state as one table, players 2 to 4, the SDK functions around it
// (GetNpadStates, the style set, vibration handles, the controller applet),
// and the style-set update events across a reboot with the fixture game.
#include "services/input/npad_state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "config/settings.h"
#include "cpu/dispatch.h"
#include "cpu/guest_context.h"
#include "cpu/registry.h"
#include "kernel/kernel.h"
#include "loader/game_library.h"
#include "loader/module_loader.h"
#include "menu/menu.h"
#include "menu/touch_controls.h"
#include "nvn/vulkan/vk_boot.h"
#include "services/input/host_input.h"
#include "services/input/scripted_input.h"
#include "support/exit_status.h"
#include "support/guest_memory.h"
#include "support/test_child.h"
#include "support/test_files.h"
#include "support/test_output.h"

namespace {

// Guest scratch space 0x300000 bytes above the stack base, laid out as: the npad id at offset 0,
// the controller-applet argument at 0x80, and the state records the game receives from 0x100.
constexpr uint64_t kScratch = GUEST_STACK_BASE + 0x300000;
constexpr uint64_t kIdAddr = kScratch;          // the npad id the game passes by reference
constexpr uint64_t kOut = kScratch + 0x100;     // the game's state records

// Mangled symbols of the SDK functions. bound() and hle_lookup() resolve them to HLE functions,
// which take their arguments in ctx.x[] and return in ctx.x[0].
const char kGetState[] = "_ZN2nn3hid12GetNpadStateEPNS0_16NpadFullKeyStateERKj";
const char kGetStates[] = "_ZN2nn3hid13GetNpadStatesEPNS0_17NpadHandheldStateEiRKj";
const char kStyleSet[] = "_ZN2nn3hid15GetNpadStyleSetERKj";
const char kBindEvent[] =
    "_ZN2nn3hid27BindNpadStyleSetUpdateEventERKjPNS_2os15SystemEventTypeENS3_14EventClearModeE";
const char kHandles[] =
    "_ZN2nn3hid25GetVibrationDeviceHandlesEPNS0_21VibrationDeviceHandleEiRKjNS_4util10BitFlagSetILi32ENS0_"
    "12NpadStyleTagEEE";
const char kSupport[] =
    "_ZN2nn3hid21ShowControllerSupportEPNS0_27ControllerSupportResultInfoERKNS0_20ControllerSupportArgE";

// Stands in for an open gamepad: the controller state only asks whether a
// player has one.
int g_fake_pad;
PlatGamepad* fake_pad() { return reinterpret_cast<PlatGamepad*>(&g_fake_pad); }

// Fields follow the order of the case initializers. Trailing fields left out are zero, so {A} is A
// with centred sticks and {0, 32767} is the left stick fully right.
struct Values {
    uint64_t buttons;
    int32_t lx, ly, rx, ry;
};
// Each field goes into its own atomic one after another, not as a single snapshot.
void set(HostPadValues& v, const Values& x) {
    v.buttons.store(x.buttons);
    v.lx.store(x.lx);
    v.ly.store(x.ly);
    v.rx.store(x.rx);
    v.ry.store(x.ry);
}

// Resets every source a build reads, so no test or case sees another's input: keyboard, pad 1,
// per-player values, open pads, the scripted player 1 and 2 values, dpad_move and the automation
// gate.
void clear_sources() {
    set(g_host_input.keyboard, {});
    set(g_host_input.pad1, {});
    for (auto& p : g_host_input.players) set(p, {});
    for (auto& p : g_host_input.pads) p.store(nullptr);
    ScriptedInput& s = g_scripted_input;
    s.p1_buttons.store(0);
    s.p1_lx.store(0);
    s.p1_ly.store(0);
    s.p1_rx.store(0);
    s.p1_ry.store(0);
    s.p2_buttons.store(0);
    s.p2_lx.store(0);
    s.p2_ly.store(0);
    g_settings.dpad_move = 0;
    input_automation_gate_register(nullptr);
}

// A missing symbol is recorded as a failure naming it, and the test goes on with the null result.
HleFn bound(const char* symbol) {
    HleFn fn = hle_lookup(symbol);
    EXPECT_NE(fn, nullptr) << symbol;
    return fn;
}

// Each test works in a temporary folder of its own: closing the menu saves
// the settings (qarn.ini) into the current folder.
class NpadState_ : public testing::Test {
protected:
    // The guest range must be reserved before guest() addresses are used. A failed ASSERT here
    // stops the test before its body runs.
    void SetUp() override {
        reserve_guest();
        clear_sources();
        ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
    }
    // Runs before the members are destroyed, so the folder is left before TempDir removes it.
    void TearDown() override {
        clear_sources();
        ASSERT_EQ(chdir(old_cwd), 0);
    }
    TempDir dir;
    char old_cwd[4096] = "";
};

// Button bits as the expected states use them. The cases also use 1 << 20 and 1 << 21 raw: a right
// stick at -32767 in x gives 1 << 20, and a right stick at +20000 in y gives 1 << 21.
constexpr uint64_t A = 1, B = 2, X = 4, L = 1 << 6, R = 1 << 7, LEFT = 1 << 12, UP = 1 << 13, RIGHT = 1 << 14,
                   DOWN = 1 << 15, LS_LEFT = 1 << 16, LS_UP = 1 << 17, LS_RIGHT = 1 << 18, LS_DOWN = 1 << 19,
                   RS_DOWN = 1 << 23;

}  // namespace

// Player 1: keyboard, gamepad and scripted input merged, sticks clamped, the
// d-pad moving the stick, the stick-direction bits, and a captured input.
TEST_F(NpadState_, PlayerOneMergesEverySource) {
    struct Case {
        const char* what;
        Values keyboard, pad, scripted;
        bool dpad_move, captured;
        Values want;
    };
    // Worked values. The stick sum 32767 + 20000 clamps to 32767, and 32767 - 100 gives 32667. A
    // direction bit needs more than 16000, so 16001 sets LS_RIGHT but -16000 sets no LS_DOWN. The
    // diagonal gives 23170 on both axes. A real stick of length 9000 stays as it is, while one of
    // length about 7810 (5000, 6000) is replaced by the d-pad. In the captured case only the
    // scripted values count, each clamped to ±32767.
    const Case cases[] = {
        {"buttons of all three", {A}, {B}, {X}, false, false, {A | B | X}},
        {"stick sum clamped", {0, 32767}, {0, 20000}, {}, false, false, {LS_RIGHT, 32767}},
        {"scripted stick added", {0, 32767, 0, 0, -32767}, {}, {0, -100}, false, false, {LS_RIGHT | RS_DOWN, 32667, 0, 0, -32767}},
        {"negative clamp", {0, -32767, -32767}, {0, -5000, -5000}, {}, false, false, {LS_LEFT | LS_DOWN, -32767, -32767}},
        {"stick just past the direction line", {}, {0, 16001, -16000}, {}, false, false, {LS_RIGHT, 16001, -16000}},
        {"d-pad right moves the stick", {}, {RIGHT}, {}, true, false, {RIGHT | LS_RIGHT, 32767, 0}},
        {"d-pad diagonal", {UP}, {RIGHT}, {}, true, false, {UP | RIGHT | LS_UP | LS_RIGHT, 23170, 23170}},
        {"scripted d-pad down", {}, {}, {DOWN}, true, false, {DOWN | LS_DOWN, 0, -32767}},
        {"opposite d-pad buttons cancel", {LEFT}, {RIGHT}, {}, true, false, {LEFT | RIGHT}},
        {"stick past the radius keeps it", {}, {LEFT, 9000}, {}, true, false, {LEFT, 9000}},
        {"inside the radius", {}, {LEFT, 5000, 6000}, {}, true, false, {LEFT | LS_LEFT, -32767, 0}},
        {"without dpad_move", {}, {RIGHT}, {}, false, false, {RIGHT}},
        {"captured: scripted only", {A, 32767}, {B, 0, 32767}, {X, 40000, 0, -40000, 5}, true, true,
         {X | LS_RIGHT | 1 << 20, 32767, 0, -32767, 5}},
    };
    // Each case rewrites every player-1 source, so nothing carries over from the case before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set(g_host_input.keyboard, c.keyboard);
        set(g_host_input.pad1, c.pad);
        ScriptedInput& s = g_scripted_input;
        s.p1_buttons.store(c.scripted.buttons);
        s.p1_lx.store(c.scripted.lx);
        s.p1_ly.store(c.scripted.ly);
        s.p1_rx.store(c.scripted.rx);
        s.p1_ry.store(c.scripted.ry);
        g_settings.dpad_move = c.dpad_move;
        // The unary plus turns the capture-less lambda into a plain function pointer. A gate that
        // returns true marks the input as captured.
        input_automation_gate_register(c.captured ? +[] { return true; } : nullptr);
        NpadState st;
        GuestContext ctx = {};
        npad_state_build(&ctx, &st, 0, kIdAddr, false);
        EXPECT_EQ(st.buttons, c.want.buttons);
        EXPECT_EQ(st.lx, c.want.lx);
        EXPECT_EQ(st.ly, c.want.ly);
        EXPECT_EQ(st.rx, c.want.rx);
        EXPECT_EQ(st.ry, c.want.ry);
        // Player 1 is reported connected in every case, even with no gamepad open.
        EXPECT_EQ(st.attributes, 1u);
        EXPECT_EQ(st.reserved, 0u);
    }
}

// Index n reads pads[n] and players[n - 1], merged with the scripted player-2 values. The
// keyboard's X and its stick are not merged in. The stick sum 30000 + 10000 clamps to 32767.
TEST_F(NpadState_, OtherPlayersGetOnlyTheirOwnPads) {
    GuestContext ctx = {};
    NpadState st;
    npad_state_build(&ctx, &st, 1, kIdAddr, true);
    EXPECT_EQ(st.attributes, 0u);  // no pad
    g_host_input.pads[1].store(fake_pad());
    g_host_input.pads[3].store(fake_pad());
    set(g_host_input.players[0], {B, 30000, 0, 0, 20000});
    set(g_host_input.players[2], {A, 0, -17000});
    set(g_host_input.keyboard, {X, 32767});
    g_scripted_input.p2_buttons.store(L);
    g_scripted_input.p2_lx.store(10000);
    npad_state_build(&ctx, &st, 1, kIdAddr, true);
    EXPECT_EQ(st.attributes, 1u);
    EXPECT_EQ(st.buttons, B | L | LS_RIGHT | 1 << 21);
    EXPECT_EQ(st.lx, 32767);
    EXPECT_EQ(st.ry, 20000);
    npad_state_build(&ctx, &st, 2, kIdAddr, true);  // player 3: none
    EXPECT_EQ(st.attributes, 0u);
    npad_state_build(&ctx, &st, 3, kIdAddr, true);
    EXPECT_EQ(st.buttons, A | LS_DOWN);
    EXPECT_EQ(st.ly, -17000);
    // The sampling number comes from a counter shared by all players. Index 7 is past the four
    // players: it returns a blank, disconnected state but still takes a number.
    int64_t before = st.sampling;
    npad_state_build(&ctx, &st, 7, kIdAddr, true);
    EXPECT_EQ(st.attributes, 0u);
    EXPECT_EQ(st.buttons, 0u);
    EXPECT_EQ(st.sampling, before + 1);  // every build takes a number
}

// With B held by an override still in force (buttons_until is after the current frame) and present
// in the scripted buttons, one build counts one hit. Once buttons_until is 0, builds count
// nothing.
TEST_F(NpadState_, OverridePressesThatTheGameReadsAreCounted) {
    InputOverrides& o = g_input_overrides;
    o.buttons.store(B);
    o.buttons_until.store(vk_frame_number() + 4);
    g_scripted_input.p1_buttons.store(B);
    uint64_t hits = o.poll_hits.load();
    GuestContext ctx = {};
    NpadState st;
    npad_state_build(&ctx, &st, 0, kIdAddr, false);
    EXPECT_EQ(o.poll_hits.load(), hits + 1);
    o.buttons_until.store(0);  // expired
    npad_state_build(&ctx, &st, 0, kIdAddr, false);
    EXPECT_EQ(o.poll_hits.load(), hits + 1);
}

// The on-screen touch controls join player 1 whenever the input is not
// captured (also in scripted runs, whose scripted touches press them): their
// buttons with the others', their stick added to the left stick.
TEST_F(NpadState_, TouchControlsJoinPlayerOneUnlessCaptured) {
    // On the 1280x720 screen one finger presses A and another holds the stick, moved half its
    // radius right and down. That gives +16383 in x and -16383 in y. Added to the keyboard's
    // 30000, x clamps to 32767, and -16383 is past the direction line, so LS_DOWN is set.
    g_touchpad.forced.store(0);
    const float w = 1280, h = 720;
    ASSERT_TRUE(touchpad_finger(g_touchpad, TOUCHPAD_DOWN, 1, 1208, 518.4f, w, h, false));  // A
    ASSERT_TRUE(touchpad_finger(g_touchpad, TOUCHPAD_DOWN, 2, 144, 532.8f, w, h, false));   // the stick
    ASSERT_TRUE(touchpad_finger(g_touchpad, TOUCHPAD_MOTION, 2, 144 + 46.8f, 532.8f + 46.8f, w, h, false));  // r/2 right and down
    struct Case {
        const char* what;
        bool pad, gate, menu;
        uint64_t buttons;
        int32_t lx, ly;
    };
    // A gamepad drops only the touch controls, leaving the keyboard's 30000. A gate or an open
    // menu also drops the keyboard, leaving only the scripted X.
    const Case cases[] = {
        {"nothing captures", false, false, false, A | B | X | LS_RIGHT | LS_DOWN, 32767, -16383},
        {"a gamepad hides them", true, false, false, B | X | LS_RIGHT, 30000, 0},
        {"an automation drives the game", false, true, false, X, 0, 0},
        {"the menu is open", false, false, true, X, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set(g_host_input.keyboard, {B, 30000});
        g_host_input.pads[0].store(c.pad ? fake_pad() : nullptr);
        g_scripted_input.p1_buttons.store(X);
        input_automation_gate_register(c.gate ? +[] { return true; } : nullptr);
        // The menu is toggled back right after the build, so the next case starts with it closed.
        if (c.menu) menu_toggle();
        NpadState st;
        GuestContext ctx = {};
        npad_state_build(&ctx, &st, 0, kIdAddr, false);
        if (c.menu) menu_toggle();
        EXPECT_EQ(st.buttons, c.buttons);
        EXPECT_EQ(st.lx, c.lx);
        EXPECT_EQ(st.ly, c.ly);
    }
    // Lifting both fingers keeps the touches from reaching later tests.
    touchpad_finger(g_touchpad, TOUCHPAD_UP, 1, 1208, 518.4f, w, h, false);
    touchpad_finger(g_touchpad, TOUCHPAD_UP, 2, 144, 532.8f, w, h, false);
}

// Registers: x0 holds the output records, x1 the count asked for, and x2 the id address. x0
// returns the count written, at most 16 here even when 20 are asked. Records run newest first,
// each sampling number one below the one before. The 0xEE fill shows which bytes were written.
TEST_F(NpadState_, GetNpadStatesWritesARingOfSamplingNumbers) {
    uint32_t id = 0;
    memcpy(guest(kIdAddr), &id, 4);
    set(g_host_input.keyboard, {A});
    HleFn fn = bound(kGetStates);
    GuestContext ctx = {};
    NpadState earlier;
    for (int i = 0; i < 20; i++) npad_state_build(&ctx, &earlier, 0, kIdAddr, false);  // numbers above 16
    memset(guest(kOut), 0xEE, sizeof(NpadState) * 20);
    ctx.x[0] = kOut;
    ctx.x[1] = 20;
    ctx.x[2] = kIdAddr;
    fn(&ctx);
    ASSERT_EQ(ctx.x[0], 16u);
    auto* states = reinterpret_cast<const NpadState*>(guest(kOut));
    for (int k = 0; k < 16; k++) {
        EXPECT_EQ(states[k].sampling, states[0].sampling - k) << k;
        EXPECT_EQ(states[k].buttons, A);
        EXPECT_EQ(states[k].attributes, 1u);
    }
    EXPECT_EQ(guest(kOut + sizeof(NpadState) * 16)[0], 0xEE);  // nothing past 16

    // None asked for: nothing written.
    memset(guest(kOut), 0xEE, sizeof(NpadState));
    ctx.x[0] = kOut;
    ctx.x[1] = 0;
    ctx.x[2] = kIdAddr;
    fn(&ctx);
    EXPECT_EQ(ctx.x[0], 0u);
    EXPECT_EQ(guest(kOut)[0], 0xEE);
    // Records that would run out of the guest range: none written.
    ctx.x[0] = GUEST_RANGE_END - sizeof(NpadState);
    ctx.x[1] = 2;
    ctx.x[2] = kIdAddr;
    fn(&ctx);
    EXPECT_EQ(ctx.x[0], 0u);

    // The single read: the same record.
    HleFn single = bound(kGetState);
    ctx.x[0] = kOut;
    ctx.x[1] = kIdAddr;
    fn = nullptr;
    single(&ctx);
    EXPECT_EQ(states[0].buttons, A);
    EXPECT_GT(states[0].sampling, states[1].sampling);
}

TEST_F(NpadState_, StyleSetVibrationAndControllerSupport) {
    // Returns x0 of GetNpadStyleSet for the given id. Player 1 is 1 without a pad, id 3 is 1 only
    // while pads[3] is set, and id 4 is 0.
    auto style = [](uint32_t id) {
        memcpy(guest(kIdAddr), &id, 4);
        GuestContext ctx = {};
        ctx.x[0] = kIdAddr;
        hle_lookup(kStyleSet)(&ctx);
        return ctx.x[0];
    };
    EXPECT_EQ(style(0), 1u);
    EXPECT_EQ(style(3), 0u);
    g_host_input.pads[3].store(fake_pad());
    EXPECT_EQ(style(3), 1u);
    EXPECT_EQ(style(4), 0u);

    uint32_t id = 2;
    memcpy(guest(kIdAddr), &id, 4);
    GuestContext ctx = {};
    // Five handles are asked for player id 2 and two are returned. They differ only in the lowest
    // byte, 0 and 1.
    ctx.x[0] = kOut;
    ctx.x[1] = 5;
    ctx.x[2] = kIdAddr;
    bound(kHandles)(&ctx);
    EXPECT_EQ(ctx.x[0], 2u);
    uint32_t handles[2];
    memcpy(handles, guest(kOut), 8);
    EXPECT_EQ(handles[0], 0x03000200u);
    EXPECT_EQ(handles[1], 0x03000201u);

    // The applet: minimum 2, no maximum; players 1 and 4 have pads.
    uint8_t arg[2] = {2, 0};
    memcpy(guest(kScratch + 0x80), arg, 2);
    memset(guest(kOut), 0xEE, 8);
    ctx = {};
    ctx.x[0] = kOut;
    ctx.x[1] = kScratch + 0x80;
    // pads[3] is still set from the style-set checks, so two players have pads and the minimum of
    // 2 is met. The result info holds 2 and then 0.
    std::string log = stderr_of([&] { bound(kSupport)(&ctx); });
    EXPECT_EQ(ctx.x[0], 0u);
    int32_t info[2];
    memcpy(info, guest(kOut), 8);
    EXPECT_EQ(info[0], 2);
    EXPECT_EQ(info[1], 0);
    EXPECT_EQ(log, "[hid] controller support (players 2..0): 2 player(s)\n");
    g_host_input.pads[3].store(nullptr);
    ctx = {};
    // With x[0] zero, no result info is written. The log still reports that one player is fewer
    // than asked for.
    ctx.x[1] = kScratch + 0x80;  // no result info
    log = stderr_of([&] { bound(kSupport)(&ctx); });
    EXPECT_EQ(log, "[hid] controller support (players 2..0): 1 player(s) - fewer than the game asks for\n");
}

namespace {

// The game binds the style-set update event; a pad plugged in signals it; at
// a reboot the list is emptied, so the next boot's events (on the same handle
// numbers) are never signalled for the old one.
void child_style_events() {
    // Runs only in the child process, which loads the fixture game so the bind goes through the
    // game's own code.
    CHILD_CHECK(plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END));
    CHILD_CHECK(modules_load(CORVALE_FIXTURE_MODULES "/exefs") == 2);
    setenv("QUINTREL_GAME_LIB", CORVALE_FIXTURE_GAMELIB, 1);
    char err[256] = "";
    CHILD_CHECK(gamelib_load(nullptr, err, sizeof err));
    game_tables_install();
    // The registered stub lets guest_call enter the HLE function as a guest call would. The heap
    // address is used directly as a host pointer to read back what the game's attach function
    // stored.
    uint64_t stub = hle_stub_register(kBindEvent, hle_lookup(kBindEvent));
    uint64_t record_addr = hle_heap_alloc(64);
    uint32_t* record = (uint32_t*)record_addr;
    static GuestContext ctx;
    ctx.x[0] = kIdAddr;
    ctx.x[1] = record_addr;
    // Clear mode 1 is the value the check below expects back in record[2]. x30 is the return
    // address for guest_call.
    ctx.x[2] = 1;
    ctx.x[30] = 0x7000000777;
    guest_call(&ctx, stub);
    // The game's attach function got the readable handle, false and the clear mode.
    KernelHandle readable = record[0];
    CHILD_CHECK(readable == 0x102 && record[1] == 0 && record[2] == 1);
    KernelObject* event = kernel_handle_get(readable);
    // The event is already signalled right after the bind. It is cleared under the kernel lock so
    // the following signal can be seen.
    CHILD_CHECK(event && event->kind == KOBJ_EVENT && event->signaled == 1);
    kernel_lock();
    event->signaled = 0;
    kernel_unlock();
    npad_style_events_signal();
    CHILD_CHECK(event->signaled == 1);

    // A reboot: the reset hooks (ours among them), then the kernel's reset.
    reset_hooks_run();
    kernel_reset();
    KernelHandle w = 0, r = 0;
    KernelEvent* next = kernel_event_create_hle(&w, &r);
    CHILD_CHECK(w == 0x101 && next->head.signaled == 0);
    npad_style_events_signal();
    CHILD_CHECK(next->head.signaled == 0);
    fprintf(stderr, "style events ok\n");
    // _exit ends the child with status 0 without running the test binary's static destructors.
    _exit(0);
}

// Runs at static initialization in every process. Only a child started with mode "style-events"
// runs the scenario, and it exits before gtest starts.
[[maybe_unused]] const bool g_child_started = [] {
    const char* mode = test_child_mode();
    if (mode && !strcmp(mode, "style-events")) child_style_events();
    return mode != nullptr;
}();

}  // namespace

// Passes only if the child exited cleanly and wrote the bind log line before its own "ok" line.
TEST(NpadStyleEvents, SignalledWhilePlayersChangeAndForgottenAtAReboot) {
    TestChildResult r = run_test_child("style-events", {});
    EXPECT_TRUE(exited_with(r.status)) << r.status << "\n" << r.err;
    expect_in_order(r.err, {"[input] style set update event bound\n", "style events ok\n"}, "style events");
}
