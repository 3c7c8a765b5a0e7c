// Facts about the supported game build: its system-tick call that seeds the
// game's random generator, state values at fixed guest addresses, its own
// lock, and the preload class of its file names.
#include "game/game_facts.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "cpu/dispatch.h"
#include "cpu/guest_read.h"
#include "diag/log.h"
#include "cpu/registry.h"
#include "platform/env_settings.h"

namespace {

// Return address of the game's call of nn::os::GetSystemTick that seeds its
// global random generator.
constexpr uint64_t SEED_CALL_RETURN = 0x700029A064ULL;

constexpr uint64_t CHARACTER_ADDR = 0x72455FB00CULL;   // i32, 0-3
constexpr uint64_t GAME_STYLE_ADDR = 0x72541BDA00ULL;  // i32, 0-4
constexpr uint64_t FLAG_BYTE_ADDR = 0x7002A17AD8ULL;
// The game object that holds the lock (a pointer at this address); the lock
// lies 32 bytes into the object found at offset 992 of it.
constexpr uint64_t LOCK_HOLDER_ADDR = 0x7002A37380ULL;
constexpr uint64_t LOCK_HOLDER_INNER = 992;
constexpr uint64_t LOCK_INNER_OFFSET = 32;
constexpr uint64_t GAME_LOCK_FN = 0x7000292410ULL;
constexpr uint64_t GAME_UNLOCK_FN = 0x7000292430ULL;

// The game's row on the mod-hosting service.
constexpr int32_t MODSITE_GAME_ID = 5850;

// The five two-character game-style codes of the game's model file names.
const char* const kStyleCodes[5] = {"M1", "M3", "MW", "WU", "3W"};

struct FactsState {
    std::atomic<bool> seed_answered{false};
    std::atomic<int> seed_all{-1};  // cached presence of QARN_SEED_ALL; -1 not read yet
    std::atomic<int32_t> last_character{-2};
    std::atomic<int32_t> last_style{-2};
    std::atomic<bool> lock_missing_logged{false};
};
FactsState g_facts;

bool seed_all() {
    int all = g_facts.seed_all.load(std::memory_order_relaxed);
    if (all < 0) {
        all = env_get("QARN_SEED_ALL") != nullptr;
        g_facts.seed_all.store(all, std::memory_order_relaxed);
    }
    return all != 0;
}

bool starts_with(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// "Model/<style code>_..." containing "_DV_" or "_Field_".
bool is_style_model(const char* path) {
    if (!starts_with(path, "Model/")) return false;
    const char* code = path + 6;
    bool styled = false;
    for (const char* c : kStyleCodes)
        if (code[0] == c[0] && code[1] == c[1] && code[2] == '_') styled = true;
    return styled && (strstr(path, "_DV_") || strstr(path, "_Field_"));
}

int32_t report_change(std::atomic<int32_t>& last, int32_t value, const char* fmt) {
    if (last.exchange(value, std::memory_order_relaxed) != value) rt_log(fmt, value);
    return value;
}

void game_lock_call(GuestContext* ctx, uint64_t fn) {
    uint64_t holder = guest_read_u64(LOCK_HOLDER_ADDR);
    uint64_t inner = 0;
    bool found = holder <= UINT64_MAX - LOCK_HOLDER_INNER && guest_read(holder + LOCK_HOLDER_INNER, &inner, 8) &&
                 inner <= UINT64_MAX - LOCK_INNER_OFFSET &&
                 plat_guest_range_contains(inner + LOCK_INNER_OFFSET, 8);
    if (!found) {
        if (!g_facts.lock_missing_logged.exchange(true))
            rt_log("[mod] game lock: no lock object (holder %#llx, inner %#llx), not called\n",
                   (unsigned long long)holder, (unsigned long long)inner);
        return;
    }
    uint64_t x0 = ctx->x[0];
    ctx->x[0] = inner + LOCK_INNER_OFFSET;
    guest_call(ctx, fn);
    ctx->x[0] = x0;
}

// The host function of nn::os::GetSystemTick.
void qarn_system_tick(GuestContext* ctx) {
    if (ctx->x[30] == SEED_CALL_RETURN) {
        const char* seed = env_get("QARN_SEED");
        if (seed) {
            uint64_t value = strtoull(seed, nullptr, 0);
            bool all = seed_all();
            if (!g_facts.seed_answered.exchange(true)) {
                rt_log("[qarn] global random seed %llu%s\n", (unsigned long long)value,
                       all ? " (every later random generator of the game gets it too)" : "");
                ctx->x[0] = value;
                return;
            }
            if (all) {
                ctx->x[0] = value;
                return;
            }
        }
    }
    ctx->x[0] = rt_ticks();
}

}  // namespace

HLE_BINDING("_ZN2nn2os13GetSystemTickEv", qarn_system_tick);

int qarn_romfs_class(const char* path) {
    if (!path) return 1;
    if (starts_with(path, "Pack/Static.pack")) return 3;
    if (starts_with(path, "Pack/StaticModel.pack") || starts_with(path, "Layout/") || starts_with(path, "Mii/") ||
        starts_with(path, "Model/SceneModel"))
        return 0;
    bool style_model = is_style_model(path);
    if (style_model) return 0;
    if (!starts_with(path, "Effect/") && !strstr(path, "_Model.pack")) return 2;
    if (starts_with(path, "Pack/QuestModel.pack") || starts_with(path, "Pack/MyWorld_Model.pack")) return 2;
    return 1;
}

int32_t qarn_character() {
    int32_t v = (int32_t)guest_read_u32(CHARACTER_ADDR);
    return report_change(g_facts.last_character, v >= 0 && v <= 3 ? v : -1, "[mod] character: %d\n");
}

int32_t qarn_game_style() {
    int32_t v = (int32_t)guest_read_u32(GAME_STYLE_ADDR);
    return report_change(g_facts.last_style, v >= 0 && v <= 4 ? v : -1, "[mod] game style: %d\n");
}

uint8_t qarn_guest_flag_byte() {
    uint8_t b;
    guest_read(FLAG_BYTE_ADDR, &b, 1);
    return b;
}

void qarn_game_lock(GuestContext* ctx) { game_lock_call(ctx, GAME_LOCK_FN); }
void qarn_game_unlock(GuestContext* ctx) { game_lock_call(ctx, GAME_UNLOCK_FN); }

bool online_pretend_flag() {
    const char* v = env_get("RAVOVE_PRETEND_ONLINE");
    if (!v) return false;
    char* end = nullptr;
    long long n = strtoll(v, &end, 0);
    return end != v && n != 0;
}

int32_t modsite_game_id() { return MODSITE_GAME_ID; }
