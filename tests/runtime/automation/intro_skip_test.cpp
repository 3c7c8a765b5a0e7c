// The intro-skip automation: its hooks on a fake presentation object (guest
// functions of fake game tables), and its tick as a step function of injected
// frames, time and scene words, watched through the real input overrides,
// present fast-forward count and sound mute.
#include "automation/intro_skip.h"
#include "automation/busy_label.h"
#include "automation/controls.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "cpu/dispatch.h"
#include "nvn/nvn_window.h"
#include "nvn/vulkan/vk_boot.h"
#include "platform/plat.h"
#include "services/audio/audren_mixer.h"
#include "services/input/host_input.h"
#include "services/input/scripted_input.h"
#include "support/guest_memory.h"
#include "support/test_output.h"

namespace {

constexpr uint64_t kAppear = 0x70017E4340;
constexpr uint64_t kInMain = 0x70017E49F0;
constexpr uint64_t kChangeState = 0x70008B9320;
constexpr uint64_t kSceneMgrPtr = 0x7002A390D8;
constexpr uint64_t kObject = 0x7003000000;  // the fake presentation object

// What the fake game functions saw.
struct GameCalls {
    int orig;                // the presentation's own step
    int change;              // the state change
    uint64_t change_x0, change_x1;
};
GameCalls g_game;

void f_orig(GuestContext* ctx) {
    g_game.orig++;
    ctx->x[0] = 0x5151;
}
void f_change(GuestContext* ctx) {
    g_game.change++;
    g_game.change_x0 = ctx->x[0];
    g_game.change_x1 = ctx->x[1];
}
const uint64_t kAddrs[] = {kChangeState, kAppear, kInMain};
const GameFn kFns[] = {f_change, f_orig, f_orig};
const uint64_t kCount = 3;
const GameTables kTables = {GAMELIB_TABLES_VERSION, 0, GAMELIB_BUILD_ID, kAddrs, kAddrs, kFns, kFns, &kCount, &kCount};

TEST(IntroSkip, HooksEndThePresentationOnlyWhenSkipIntroActsAlone) {
    reserve_guest();
    game_tables_set(&kTables);
    struct Case {
        uint8_t skip_intro, mode_select;
        uint32_t state_word;
        uint64_t object;
        int orig, change;  // calls expected
        uint8_t flag;      // the object's flag byte afterwards
        uint64_t x0;       // x0 after the call
    } cases[] = {
        {1, 0, 0, kObject, 1, 1, 1, 0},        // first step: the game's own, then ended
        {1, 0, 3, kObject, 0, 1, 0, 0},        // later steps: ended at once
        {1, 1, 0, kObject, 1, 0, 0, 0x5151},   // the thread drives instead
        {0, 0, 0, kObject, 1, 0, 0, 0x5151},   // no skipping
        {1, 0, 0, 0x10, 1, 0, 0, 0x5151},      // an object outside guest memory is left alone
    };
    for (uint64_t addr : {kAppear, kInMain}) {
        for (const Case& c : cases) {
            g_game = {};
            g_settings.skip_intro = c.skip_intro;
            g_settings.skip_mode_select = c.mode_select;
            memset(guest(kObject), 0, 0x300);
            memcpy(guest(kObject + 0x240), &c.state_word, 4);
            GuestContext ctx = {};
            ctx.x[0] = c.object;
            ctx.pc = addr;
            rt_dispatch(&ctx);
            SCOPED_TRACE(testing::Message() << std::hex << addr << " intro " << (int)c.skip_intro << " select "
                                            << (int)c.mode_select << " word " << c.state_word);
            EXPECT_EQ(g_game.orig, c.orig);
            EXPECT_EQ(g_game.change, c.change);
            if (c.change) {
                EXPECT_EQ(g_game.change_x0, kObject + 0x238);
                EXPECT_EQ(g_game.change_x1, 4u);
            }
            EXPECT_EQ(guest(kObject)[0x28D], c.flag);
            EXPECT_EQ(ctx.x[0], c.x0);
        }
    }
    game_tables_set(nullptr);
}

// The menu's version badge shows while the game is on its way through intro
// and title: by the automation's state, the settings and the intro hooks.
TEST(IntroSkip, TitlePhaseTable) {
    reserve_guest();
    game_tables_set(&kTables);
    struct Case {
        int32_t state;
        uint8_t skip_intro, mode_select;
        bool hooked;       // an intro hook was called (at frame `last`)
        uint64_t after;    // frames since then
        bool phase;
    } cases[] = {
        {SKIPSEL_RUNNING, 0, 0, false, 0, true},
        {SKIPSEL_UNDECIDED, 0, 1, false, 0, true},
        {SKIPSEL_DONE, 1, 1, false, 0, false},     // the thread drove and is done
        {SKIPSEL_UNDECIDED, 0, 0, false, 0, false},
        {SKIPSEL_DONE, 0, 0, true, 0, false},
        {SKIPSEL_UNDECIDED, 1, 0, false, 5000, true},  // skip intro alone: until the first hook
        {SKIPSEL_DONE, 1, 0, true, 0, true},
        {SKIPSEL_DONE, 1, 0, true, 29, true},
        {SKIPSEL_DONE, 1, 0, true, 30, false},
    };
    for (const Case& c : cases) {
        skipsel_reset();  // no hook calls
        g_settings.skip_intro = c.skip_intro;
        g_settings.skip_mode_select = c.mode_select;
        uint64_t last = vk_frame_number();
        if (c.hooked) {
            memset(guest(kObject), 0, 0x300);
            GuestContext ctx = {};
            ctx.x[0] = kObject;
            ctx.pc = kAppear;
            rt_dispatch(&ctx);
        }
        skipsel_state.store(c.state);
        SCOPED_TRACE(testing::Message() << "state " << c.state << " intro " << (int)c.skip_intro << " select "
                                        << (int)c.mode_select << " hooked " << c.hooked << " +" << c.after);
        EXPECT_EQ(skipsel_title_phase_at(last + c.after), c.phase);
    }
    skipsel_reset();
    g_settings = kSettingsDefaults;
    game_tables_set(nullptr);
}

TEST(IntroSkip, TheSceneManagerIsReadOnlyInsideGuestMemory) {
    reserve_guest();
    struct Case {
        uint64_t pointer;
        bool read;
    } cases[] = {
        {0, false},
        {0x10, false},                          // below the guest range
        {GUEST_RANGE_END - 0x340, false},       // its words run past the end
        {0x7003100002, false},                  // misaligned
        {0x7003100000, true},
    };
    for (const Case& c : cases) {
        memcpy(guest(kSceneMgrPtr), &c.pointer, 8);
        uint32_t id = 0x1234;
        memcpy(guest(0x7003100000 + 0x33C), &id, 4);
        SkipselTickIn in = {};
        skipsel_read_scene(&in);
        EXPECT_EQ(in.scene_mgr, c.read ? c.pointer : 0) << std::hex << c.pointer;
        if (c.read) {
            EXPECT_EQ(in.words[7], 0x1234u);
        }
    }
    uint64_t zero = 0;
    memcpy(guest(kSceneMgrPtr), &zero, 8);
}

// A game presenting at a fixed rate, ticked once per frame.
struct Game {
    uint64_t frame = 1;
    double now = 5000.0;
    uint32_t scene = 0x10;  // the title's scene id
    bool loading = false;
    bool has_manager = true;
    bool mode_select = true;
    bool reboot_pending = false;
    struct Press {
        uint64_t frame, buttons, until;
    };
    std::vector<Press> presses;

    void tick() {
        SkipselTickIn in = {};
        in.frame = frame;
        in.now = now;
        in.reboot_pending = reboot_pending;
        in.mode_select = mode_select;
        in.scene_mgr = has_manager ? 0x7003100000 : 0;
        in.words[7] = scene;
        in.words[9] = loading ? 1 : 0;
        uint64_t until = g_input_overrides.buttons_until.load();
        skipsel_tick(&in);
        if (g_input_overrides.buttons_until.load() != until && g_input_overrides.buttons.load() != 0)
            presses.push_back({frame, g_input_overrides.buttons.load(), g_input_overrides.buttons_until.load()});
    }
    // Runs frames at fps until done() or the frame limit; true when done() came.
    template <typename Done>
    bool run(double fps, uint64_t limit, Done done) {
        for (uint64_t i = 0; i < limit; i++) {
            frame++;
            now += 1.0 / fps;
            tick();
            if (done()) return true;
        }
        return false;
    }
};

class IntroSkipTick : public testing::Test {
protected:
    void SetUp() override {
        // A fresh run: the reset hook, then a tick that takes it (and lets go of
        // whatever a run before this test left driving).
        skipsel_reset();
        SkipselTickIn in = {};
        skipsel_tick(&in);
        g_input_overrides.buttons.store(0);
        g_input_overrides.buttons_until.store(0);
        present_fast_forward.store(0);
        audio_automation_mute.store(0);
    }
    static bool normal() {
        return present_fast_forward.load() == 0 && audio_automation_mute.load() == 0 && !skipsel_input_gate();
    }
    static bool driving() {
        return present_fast_forward.load() == 300 && audio_automation_mute.load() == 1 && skipsel_input_gate() &&
               g_automation_progress.driving.load() == 1;
    }
};

TEST_F(IntroSkipTick, WithModeSelectOffTheStateIsDoneOnceTheManagerExists) {
    Game g;
    g.mode_select = false;
    g.has_manager = false;
    g.run(60, 100, [] { return false; });
    EXPECT_EQ(skipsel_state.load(), SKIPSEL_UNDECIDED);
    g.has_manager = true;
    g.tick();
    EXPECT_EQ(skipsel_state.load(), SKIPSEL_DONE);
    g.run(60, 4000, [] { return false; });
    EXPECT_TRUE(g.presses.empty());
    EXPECT_TRUE(normal());
}

TEST_F(IntroSkipTick, ASteadyTitleGetsFivePressesAndTheModeOpening) {
    Game g;
    std::string log = stderr_of([&] {
        g.tick();
        EXPECT_EQ(skipsel_state.load(), SKIPSEL_RUNNING);
        EXPECT_TRUE(driving());
        ASSERT_TRUE(g.run(60, 10000, [&] { return g.presses.size() == 5; }));
        EXPECT_TRUE(driving());
        g.run(60, 1, [] { return false; });
        EXPECT_STREQ(g_automation_progress.label.load(), "Opening Online Courses");
        EXPECT_FLOAT_EQ(g_automation_progress.progress.load(), 0.9f);
        float percent = -1;
        const char* label = nullptr;
        ASSERT_TRUE(automation_busy_label(&percent, &label));  // what the presenter and menu show
        EXPECT_FLOAT_EQ(percent, 0.9f);
        EXPECT_STREQ(label, "Opening Online Courses");
        // The mode's scene loads, then shows: done 90 frames after it first shows.
        g.loading = true;
        g.run(60, 30, [] { return false; });
        g.loading = false;
        g.scene = 0x22;
        uint64_t shown = g.frame + 1;
        ASSERT_TRUE(g.run(60, 1000, [] { return skipsel_state.load() == SKIPSEL_DONE; }));
        EXPECT_EQ(g.frame, shown + 90);
        EXPECT_FALSE(automation_busy_label(&percent, &label));
    });
    ASSERT_EQ(g.presses.size(), 5u) << log;
    const uint64_t buttons[] = {0xC0, 0x4000, 0x1, 0x8000, 0x1};
    const uint64_t held[] = {30, 8, 8, 8, 8};
    const uint64_t wait[] = {0, 200, 60, 300, 60};
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(g.presses[i].buttons, buttons[i]) << i;
        EXPECT_EQ(g.presses[i].until - g.presses[i].frame, held[i]) << i;
        if (i) {
            EXPECT_GE(g.presses[i].frame - g.presses[i - 1].frame, held[i - 1] + wait[i]) << i;
        }
    }
    // Without hook calls the title counts as up after 2,400 frames.
    EXPECT_GE(g.presses[0].frame, 2400u);
    EXPECT_TRUE(normal());
    expect_in_order(log,
                    {"skip mode select: L+R on the title screen (frame", "press 1 (L+R on the title screen)",
                     "skip mode select: Play (frame", "skip mode select: open Play (frame",
                     "skip mode select: Online Courses (frame", "skip mode select: open Online Courses (frame",
                     "sequence done: Online Courses open"},
                    "log");
}

TEST_F(IntroSkipTick, AQuietLogoLetsTheFirstPressComeEarly) {
    reserve_guest();
    game_tables_set(&kTables);
    g_settings.skip_intro = 1;
    g_settings.skip_mode_select = 1;
    GuestContext ctx = {};
    ctx.x[0] = kObject;
    ctx.pc = kAppear;
    rt_dispatch(&ctx);  // one hook call, now, at frame 0
    game_tables_set(nullptr);
    Game g;
    g.now = (double)plat_now_ns() / 1e9;
    stderr_of([&] { g.run(60, 3000, [&] { return !g.presses.empty(); }); });
    ASSERT_FALSE(g.presses.empty());
    // Steady from the first full second, then 120 frames: long before 2,400.
    EXPECT_LT(g.presses[0].frame, 400u);
    EXPECT_GE(g.presses[0].frame, 180u);
}

TEST_F(IntroSkipTick, ASlowOrLoadingGameIsNeverPressedAndTimesOut) {
    struct Case {
        const char* what;
        double fps;
        bool loading;
    } cases[] = {{"30 frames a second", 30, false}, {"a scene always loading", 60, true}};
    for (const Case& c : cases) {
        skipsel_reset();
        Game g;
        g.loading = c.loading;
        std::string log = stderr_of([&] {
            g.tick();
            g.run(c.fps, (uint64_t)(c.fps * 130), [] { return skipsel_state.load() == SKIPSEL_DONE; });
        });
        EXPECT_EQ(skipsel_state.load(), SKIPSEL_DONE) << c.what;
        EXPECT_TRUE(g.presses.empty()) << c.what;
        EXPECT_NE(log.find("TIMED OUT after 120 s at step 0 of 5"), std::string::npos) << c.what << log;
        EXPECT_NE(log.find("at timeout"), std::string::npos) << c.what;
        EXPECT_TRUE(normal()) << c.what;
        EXPECT_NEAR(g.now - 5000.0, 120.0, 0.1) << c.what;
    }
}

TEST_F(IntroSkipTick, AModeThatDoesNotOpenGetsTwoMoreAsAndIsGivenUp) {
    Game g;
    std::string log = stderr_of([&] {
        g.tick();
        ASSERT_TRUE(g.run(60, 10000, [&] { return g.presses.size() == 5; }));
        ASSERT_TRUE(g.run(60, 2000, [] { return skipsel_state.load() == SKIPSEL_DONE; }));
    });
    ASSERT_EQ(g.presses.size(), 7u);
    for (size_t i = 5; i < 7; i++) {
        EXPECT_EQ(g.presses[i].buttons, 0x1u);
        EXPECT_NEAR((double)(g.presses[i].frame - g.presses[i - 1].frame) / 60.0, 6.0, 0.05);
    }
    EXPECT_NE(log.find("pressing A again (1 of 2"), std::string::npos) << log;
    EXPECT_NE(log.find("pressing A again (2 of 2"), std::string::npos) << log;
    EXPECT_NE(log.find("giving up"), std::string::npos) << log;
    EXPECT_NE(log.find("not confirmed"), std::string::npos) << log;
    EXPECT_TRUE(normal());
}

TEST_F(IntroSkipTick, ARebootMidRunStartsOverFromThePressOfLAndR) {
    Game g;
    stderr_of([&] {
        g.tick();
        ASSERT_TRUE(g.run(60, 10000, [&] { return g.presses.size() == 2; }));
    });
    ASSERT_EQ(g.presses.size(), 2u);
    // While a reboot is pending nothing acts; the reset hook then restarts the run.
    g.reboot_pending = true;
    g.run(60, 50, [] { return false; });
    EXPECT_EQ(g.presses.size(), 2u);
    skipsel_reset();
    EXPECT_EQ(skipsel_state.load(), SKIPSEL_UNDECIDED);
    g.reboot_pending = false;
    g.has_manager = false;  // the new boot has no scene manager yet
    g.tick();
    EXPECT_EQ(g_input_overrides.buttons.load(), 0u);
    EXPECT_EQ(g_input_overrides.buttons_until.load(), 0u);
    EXPECT_TRUE(normal());
    g.has_manager = true;
    uint64_t restart = g.frame;
    stderr_of([&] { ASSERT_TRUE(g.run(60, 10000, [&] { return g.presses.size() == 3; })); });
    ASSERT_EQ(g.presses.size(), 3u);
    EXPECT_EQ(g.presses[2].buttons, 0xC0u);
    EXPECT_GE(g.presses[2].frame - restart, 2400u);  // the 2,400 frames count from the new start
}

TEST_F(IntroSkipTick, ACourseTakeHoldingTheControlsPausesTheSequence) {
    Game g;
    stderr_of([&] {
        g.tick();
        ASSERT_TRUE(g.run(60, 10000, [&] { return g.presses.size() == 1; }));
    });
    ASSERT_EQ(g.presses.size(), 1u);
    ASSERT_TRUE(automation_claim(AUTOMATION_COURSE_TAKE));
    stderr_of([&] { g.run(60, 3000, [] { return false; }); });
    EXPECT_EQ(g.presses.size(), 1u) << "no press while the course take drives";
    EXPECT_EQ(automation_owner(), AUTOMATION_COURSE_TAKE) << "the intro skip never takes the controls back";
    EXPECT_TRUE(skipsel_input_gate());
    automation_release(AUTOMATION_COURSE_TAKE);
    EXPECT_FALSE(driving());
    g.tick();
    EXPECT_TRUE(driving()) << "the intro skip claims the controls again once they are free";
    stderr_of([&] { ASSERT_TRUE(g.run(60, 10000, [&] { return g.presses.size() == 2; })); });
    ASSERT_EQ(g.presses.size(), 2u);
    EXPECT_EQ(g.presses[1].buttons, 0x4000u);
}

TEST_F(IntroSkipTick, TheGateHoldsBackThePlayersInputWhileRunning) {
    skipsel_start();  // registers the gate (and the thread, which finds no scene manager here)
    EXPECT_FALSE(input_automation_gate());
    Game g;
    g.tick();
    EXPECT_TRUE(input_automation_gate());
    // A reboot: the new boot's first tick lets the player's input through again.
    skipsel_reset();
    g.has_manager = false;
    g.tick();
    EXPECT_FALSE(input_automation_gate());
}

}  // namespace
