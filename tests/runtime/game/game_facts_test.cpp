// The game facts: the preload class of game file names, the seeded system
// tick (each case in a fresh process, since the seed is answered once per
// process), state values read at the game's fixed addresses, the game's own
// lock called through the dispatcher, and the pretend-online switch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cpu/dispatch.h"
#include "game/game_facts.h"
#include "loader/game_library.h"
#include "diag/log.h"
#include "platform/plat.h"
#include "cpu/registry.h"
#include "support/exit_status.h"
#include "support/test_child.h"

namespace {

constexpr uint64_t SEED_CALL_RETURN = 0x700029A064;

// Child: three calls of the bound system tick (the seed call twice, then
// another caller); each answer is printed as a number, or as "clock" when it
// lies between rt_ticks readings taken around the call.
void scenario_seed() {
    HleFn fn = hle_lookup("_ZN2nn2os13GetSystemTickEv");
    if (!fn) {
        rt_log("[test] no binding\n");
        _exit(1);
    }
    std::string answers;
    for (uint64_t ret : {SEED_CALL_RETURN, SEED_CALL_RETURN, SEED_CALL_RETURN + 4}) {
        GuestContext ctx;
        memset(&ctx, 0, sizeof ctx);
        ctx.x[30] = ret;
        uint64_t before = rt_ticks();
        fn(&ctx);
        uint64_t after = rt_ticks();
        answers += " " + (ctx.x[0] >= before && ctx.x[0] <= after ? std::string("clock") : std::to_string(ctx.x[0]));
    }
    rt_log("[test] answers%s\n", answers.c_str());
    _exit(0);
}

__attribute__((constructor)) void game_facts_child_main() {
    const char* mode = test_child_mode();
    if (mode && !strcmp(mode, "seed")) scenario_seed();
}

TEST(GameFacts, RomfsClassOfGamePaths) {
    struct Case {
        const char* path;
        int cls;
    } cases[] = {
        {"Pack/Static.pack", 3},
        {"Pack/StaticModel.pack", 0},
        {"Layout/Title_00.szs", 0},
        {"Mii/MiiFace.bin", 0},
        {"Model/SceneModel_Castle.szs", 0},
        {"Model/M1_Field_Ground.szs", 0},       // style model
        {"Model/3W_Enemy_DV_Kuribo.szs", 0},    // style model
        {"Model/WU_Enemy_Kuribo.szs", 2},       // style code but neither marker
        {"Model/XX_Field_Ground.szs", 2},       // not a style code
        {"Model/MWField_DV_Ground.szs", 2},     // no "_" after the code
        {"Effect/Fire.ptcl", 1},
        {"Effect/Pack/MyWorld_Model.pack", 1},  // the QuestModel / MyWorld rule wants the path's start
        {"Pack/Course_Model.pack", 1},
        {"Pack/MyWorld_Model.pack", 2},
        {"Pack/QuestModel.pack", 2},
        {"Sound/Resource.bfsar", 2},
        {"", 2},
    };
    for (const Case& c : cases) EXPECT_EQ(qarn_romfs_class(c.path), c.cls) << c.path;
}

TEST(GameFacts, SystemTickSeedRules) {
    struct Case {
        std::vector<std::string> env;
        const char* answers;
        const char* log;  // the seed line, or null for none
    } cases[] = {
        {{}, " clock clock clock", nullptr},
        {{"QARN_SEED_ALL=1"}, " clock clock clock", nullptr},
        {{"QARN_SEED=0x10"}, " 16 clock clock", "[qarn] global random seed 16\n"},
        {{"QARN_SEED=12345", "QARN_SEED_ALL=1"}, " 12345 12345 clock",
         "[qarn] global random seed 12345 (every later random generator of the game gets it too)\n"},
        {{"QARN_SEED=010", "QARN_SEED_ALL="}, " 8 8 clock",
         "[qarn] global random seed 8 (every later random generator of the game gets it too)\n"},
    };
    for (const Case& c : cases) {
        TestChildResult r = run_test_child("seed", c.env);
        ASSERT_TRUE(exited_with(r.status)) << r.err;
        EXPECT_NE(r.err.find(std::string("[test] answers") + c.answers + "\n"), std::string::npos) << r.err;
        size_t at = r.err.find("[qarn] ");
        if (!c.log) {
            EXPECT_EQ(at, std::string::npos) << r.err;
            continue;
        }
        EXPECT_EQ(r.err.substr(at, strlen(c.log)), c.log) << r.err;
        EXPECT_EQ(r.err.find("[qarn] ", at + 1), std::string::npos) << "logged once: " << r.err;
    }
}

template <typename T>
void guest_put(uint64_t addr, T value) {
    memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(addr)), &value, sizeof value);
}

TEST(GameFacts, CharacterAndStyleAreReadAndChangesLogged) {
    ASSERT_TRUE(plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END));
    ASSERT_TRUE(plat_decommit(GUEST_RANGE_START, GUEST_RANGE_END));
    struct Case {
        int32_t stored, character, style;
        bool logged;  // the answers differ from the previous row's
    } cases[] = {
        {0, 0, 0, true}, {0, 0, 0, false}, {3, 3, 3, true}, {4, -1, 4, true},
        {5, -1, -1, true}, {-1, -1, -1, false}, {2, 2, 2, true},
    };
    for (const Case& c : cases) {
        guest_put<int32_t>(0x72455FB00C, c.stored);
        guest_put<int32_t>(0x72541BDA00, c.stored);
        testing::internal::CaptureStderr();
        EXPECT_EQ(qarn_character(), c.character) << c.stored;
        EXPECT_EQ(qarn_game_style(), c.style) << c.stored;
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(!log.empty(), c.logged) << log;
    }
    // The exact lines of one change of each.
    guest_put<int32_t>(0x72455FB00C, 1);
    guest_put<int32_t>(0x72541BDA00, 1);
    testing::internal::CaptureStderr();
    qarn_character();
    qarn_game_style();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[mod] character: 1\n[mod] game style: 1\n");

    guest_put<uint8_t>(0x7002A17AD8, 0xA5);
    EXPECT_EQ(qarn_guest_flag_byte(), 0xA5);
}

// The game's lock and unlock functions as the game library would provide them.
uint64_t g_lock_x0, g_unlock_x0;
int g_lock_calls, g_unlock_calls;
void f_game_lock(GuestContext* ctx) {
    g_lock_calls++;
    g_lock_x0 = ctx->x[0];
    ctx->x[0] = 0x111;
}
void f_game_unlock(GuestContext* ctx) {
    g_unlock_calls++;
    g_unlock_x0 = ctx->x[0];
    ctx->x[0] = 0x222;
}
const uint64_t lock_addrs[] = {0x7000292410, 0x7000292430};
const GameFn lock_fns[] = {f_game_lock, f_game_unlock};
const uint64_t lock_count = 2, no_count = 0;
const GameTables lock_tables = {GAMELIB_TABLES_VERSION, 0, GAMELIB_BUILD_ID, lock_addrs, nullptr,
                                lock_fns, nullptr, &lock_count, &no_count};

TEST(GameFacts, GameLockCallsTheGameOnItsLockObject) {
    ASSERT_TRUE(plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END));
    ASSERT_TRUE(plat_decommit(GUEST_RANGE_START, GUEST_RANGE_END));
    game_tables_set(&lock_tables);
    GuestContext ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.x[0] = 0xAAAA;
    ctx.x[30] = 0x7000000777;
    g_lock_calls = g_unlock_calls = 0;
    // The line is logged once per process, so only in this test's first run.
    static bool first_run = true;
    const std::string want_log = first_run ? "[mod] game lock: no lock object (holder 0, inner 0), not called\n" : "";
    first_run = false;

    // No game object yet: nothing is called, once logged.
    testing::internal::CaptureStderr();
    qarn_game_lock(&ctx);
    qarn_game_unlock(&ctx);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_lock_calls + g_unlock_calls, 0);
    EXPECT_EQ(log, want_log);

    constexpr uint64_t HOLDER = GUEST_HEAP_BASE + 0x5000, INNER = GUEST_HEAP_BASE + 0x9000;
    guest_put<uint64_t>(0x7002A37380, HOLDER);
    guest_put<uint64_t>(HOLDER + 992, INNER);
    qarn_game_lock(&ctx);
    EXPECT_EQ(g_lock_calls, 1);
    EXPECT_EQ(g_lock_x0, INNER + 32);
    EXPECT_EQ(ctx.x[0], 0xAAAAu);
    EXPECT_EQ(ctx.x[30], 0x7000000777u);
    qarn_game_unlock(&ctx);
    EXPECT_EQ(g_unlock_calls, 1);
    EXPECT_EQ(g_unlock_x0, INNER + 32);
    EXPECT_EQ(ctx.x[0], 0xAAAAu);

    // An inner pointer whose lock would lie outside the guest range.
    guest_put<uint64_t>(HOLDER + 992, UINT64_MAX - 8);
    qarn_game_lock(&ctx);
    EXPECT_EQ(g_lock_calls, 1);
    game_tables_set(nullptr);
}

TEST(GameFacts, PretendOnlineSwitch) {
    struct Case {
        const char* value;  // null: unset
        bool on;
    } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"abc", false},
                 {"1", true},      {"0x10", true}, {"-3", true}};
    for (const Case& c : cases) {
        if (c.value)
            setenv("RAVOVE_PRETEND_ONLINE", c.value, 1);
        else
            unsetenv("RAVOVE_PRETEND_ONLINE");
        EXPECT_EQ(online_pretend_flag(), c.on) << (c.value ? c.value : "(unset)");
    }
    unsetenv("RAVOVE_PRETEND_ONLINE");
    EXPECT_GT(modsite_game_id(), 0);
}

}  // namespace
