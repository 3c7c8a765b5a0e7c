/*
 * Turns guest branch targets into host functions and lets host code call guest code.
 * rt_dispatch_resolve, the slow path behind each thread's cache, tries the stub area, then the
 * overrides, then the main and sdk tables, caches only table hits and stops the process on a miss.
 * Stubs, overrides, tables, the symbol cache and the HLE heap's bump offset all live in
 * g_dispatch, which is constant-initialised so that static initialisers can register overrides
 * before main.
 */
#include "cpu/dispatch.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kernel/kernel.h"
#include "diag/log.h"
#include "loader/module_loader.h"
#include "platform/plat.h"

namespace {

struct HleStub {
    const char* name;  // host-heap copy
    HleFn fn;          // null: hle_unimplemented answers
};

struct GuestOverride {
    uint64_t guest_addr;
    HleFn fn;
    const char* description;
};

struct GameFnTable {
    const uint64_t* addrs;
    const GameFn* fns;
    uint64_t count;
    uint64_t lowest;
    uint64_t highest;
};

struct SymbolSlot {
    const char* name;  // null: empty
    uint64_t guest_addr;
};
constexpr int GUEST_SYMBOL_CACHE_SLOTS = 64;

struct DispatchState {
    HleStub stubs[HLE_STUB_MAX] = {};
    std::atomic<int32_t> stub_count;  // published after the entry is complete
    std::atomic<int32_t> stub_calls[HLE_STUB_MAX];  // calls of stubs without a host function
    std::mutex stub_lock;             // serialises registrations

    GuestOverride overrides[GUEST_OVERRIDE_MAX] = {};
    int32_t override_count = 0;

    GameFnTable games[2] = {};  // main, sdk

    // Symbol cache of guest_symbol_resolve, keyed by the caller's name pointer.
    std::mutex symbol_lock;
    // Filled from the front and never emptied, so the first null slot ends a search; once all 64
    // are taken, new names are looked up again on every call.
    SymbolSlot symbols[GUEST_SYMBOL_CACHE_SLOTS] = {};

    std::mutex heap_lock;
    uint64_t heap_used = 0;  // bytes handed out since the start of the heap
};

constinit DispatchState g_dispatch;

// The stub address a thread last dispatched to hle_unimplemented.
thread_local uint64_t t_unimplemented_pc;

// Range check against the first and last address, then a binary search; with addresses 0x100,
// 0x140 and 0x200, pc 0x140 ends with lo 1 and gives fns[1], while pc 0x180 ends at lo 2, where
// 0x200 differs, so the answer is null.
HleFn game_table_find(const GameFnTable& t, uint64_t pc) {
    if (t.count == 0 || pc < t.lowest || pc > t.highest) return nullptr;
    uint64_t lo = 0, hi = t.count;  // first address not below pc
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        if (t.addrs[mid] < pc) lo = mid + 1;
        else hi = mid;
    }
    return (lo < t.count && t.addrs[lo] == pc) ? t.fns[lo] : nullptr;
}

// Logs the target together with the caller's link register and the symbol module_symbol_near gives
// for it, then stops the process.
[[noreturn]] void no_function_at(GuestContext* ctx, uint64_t pc) {
    uint64_t lr = ctx->x[30];
    uint64_t off = lr;
    const char* near = module_symbol_near(lr, &off);
    rt_log("FATAL: no function at %llx (lr=%llx %s+%llx)\n", (unsigned long long)pc,
           (unsigned long long)lr, near ? near : "?", (unsigned long long)off);
    rt_fatal();
}

}  // namespace

// One slot of the per-thread dispatch cache; rt_dispatch reads it in assembly.
struct DispatchSlot {
    uint64_t pc;
    HleFn fn;
};
static_assert(sizeof(DispatchSlot) == 16);
// Example: pc 0x7000001234 uses slot 0x48D; addresses 16 KiB apart share a slot, and the later one
// overwrites the earlier.
constexpr int DISPATCH_CACHE_SLOTS = 4096;  // slot of pc: (pc >> 2) & 0xFFF

extern "C" {
__attribute__((visibility("hidden"))) __thread DispatchSlot rt_dispatch_cache[DISPATCH_CACHE_SLOTS];

// The slow path of rt_dispatch: returns the host function it tail-jumps to.
__attribute__((visibility("hidden"))) HleFn rt_dispatch_resolve(GuestContext* ctx) {
    uint64_t pc = ctx->pc;
    // The unsigned subtraction wraps for a pc below the base, so one comparison checks both ends;
    // each stub is 16 bytes, so pc 0x7080000020 is stub 2.
    if (pc - GUEST_STUB_BASE < GUEST_STUB_AREA_SIZE) {
        kernel_reboot_unwind();  // a reboot stops guest threads at their next SDK call
        uint64_t i = (pc - GUEST_STUB_BASE) >> 4;
        if (i < (uint64_t)g_dispatch.stub_count.load(std::memory_order_acquire)) {
            HleFn fn = g_dispatch.stubs[i].fn;
            if (fn) return fn;
            // Kept per thread because hle_unimplemented gets only the context and must still learn
            // which stub was called.
            t_unimplemented_pc = pc;
            return hle_unimplemented;
        }
    }
    // Scanned in registration order, so the first override of an address wins; stub and override
    // answers return before the cache store below, so they are never cached.
    for (int32_t i = 0; i < g_dispatch.override_count; i++) {
        if (g_dispatch.overrides[i].guest_addr == pc) return g_dispatch.overrides[i].fn;
    }
    HleFn fn = game_table_find(g_dispatch.games[0], pc);
    if (!fn) fn = game_table_find(g_dispatch.games[1], pc);
    if (!fn) no_function_at(ctx, pc);
    DispatchSlot& slot = rt_dispatch_cache[(pc >> 2) & (DISPATCH_CACHE_SLOTS - 1)];
    slot.pc = pc;
    slot.fn = fn;
    return fn;
}

void guest_call_orig(GuestContext* ctx, uint64_t guest_fn) {
    HleFn fn = game_fn_lookup(guest_fn);
    if (!fn) {
        rt_log("FATAL: [mod] no recompiled function at %llx\n", (unsigned long long)guest_fn);
        rt_fatal();
    }
    // x30 is saved and restored around the direct call because the callee may change it.
    uint64_t lr = ctx->x[30];
    fn(ctx);
    ctx->x[30] = lr;
}
}

uint64_t hle_stub_register(const char* name, HleFn fn) {
    std::lock_guard<std::mutex> lock(g_dispatch.stub_lock);
    int32_t n = g_dispatch.stub_count.load(std::memory_order_relaxed);
    // Names compare by content: a repeated registration returns the first stub's address and
    // ignores the new fn.
    for (int32_t i = 0; i < n; i++) {
        if (strcmp(g_dispatch.stubs[i].name, name) == 0) return GUEST_STUB_BASE + GUEST_STUB_SIZE * (uint64_t)i;
    }
    if (n == HLE_STUB_MAX) {
        rt_log("FATAL: too many HLE stubs\n");
        rt_fatal();
    }
    char* copy = strdup(name);
    if (!copy) {
        rt_log("FATAL: out of memory for HLE stub %s\n", name);
        rt_fatal();
    }
    g_dispatch.stubs[n] = {copy, fn};
    // The release store comes after the entry is written, so a reader that loads the count with
    // acquire sees the name and fn of every index below it.
    g_dispatch.stub_count.store(n + 1, std::memory_order_release);
    return GUEST_STUB_BASE + GUEST_STUB_SIZE * (uint64_t)n;
}

int override_register(uint64_t guest_addr, HleFn fn, const char* description) {
    // Takes no lock; rt_dispatch_resolve also reads override_count and the entries without one.
    int32_t n = g_dispatch.override_count;
    if (n == GUEST_OVERRIDE_MAX) {
        rt_log("FATAL: too many overrides\n");
        rt_fatal();
    }
    g_dispatch.overrides[n] = {guest_addr, fn, description};
    g_dispatch.override_count = n + 1;
    return n + 1;
}

void game_tables_set(const GameTables* tables) {
    const uint64_t* addrs[2] = {nullptr, nullptr};
    const GameFn* fns[2] = {nullptr, nullptr};
    const uint64_t* counts[2] = {nullptr, nullptr};
    if (tables) {
        addrs[0] = tables->main_addrs, addrs[1] = tables->sdk_addrs;
        fns[0] = tables->main_fns, fns[1] = tables->sdk_fns;
        counts[0] = tables->main_count, counts[1] = tables->sdk_count;
    }
    for (int m = 0; m < 2; m++) {
        GameFnTable& t = g_dispatch.games[m];
        t = {};
        // A missing pointer or a zero count leaves the module's table empty, so game_table_find
        // answers null at once.
        if (!addrs[m] || !fns[m] || !counts[m] || *counts[m] == 0) continue;
        t = {addrs[m], fns[m], *counts[m], addrs[m][0], addrs[m][*counts[m] - 1]};
    }
}

HleFn game_fn_lookup(uint64_t guest_addr) {
    HleFn fn = game_table_find(g_dispatch.games[0], guest_addr);
    return fn ? fn : game_table_find(g_dispatch.games[1], guest_addr);
}

void game_tables_install() {
    game_tables_set(gamelib_tables());
}

uint64_t guest_symbol_resolve(const char* name) {
    g_dispatch.symbol_lock.lock();
    for (const SymbolSlot& s : g_dispatch.symbols) {
        if (!s.name) break;
        if (s.name == name) {
            uint64_t addr = s.guest_addr;
            g_dispatch.symbol_lock.unlock();
            return addr;
        }
    }
    // The lock is dropped around module_symbol_addr, so two threads may look up the same name; the
    // second to store finds the pointer already there and adds nothing.
    g_dispatch.symbol_lock.unlock();
    uint64_t addr = module_symbol_addr(name);
    if (addr == 0) {
        rt_log("FATAL: guest symbol %s not found\n", name);
        rt_fatal();
    }
    g_dispatch.symbol_lock.lock();
    for (SymbolSlot& s : g_dispatch.symbols) {
        if (s.name == name) break;  // another thread stored it meanwhile
        if (!s.name) {
            s = {name, addr};
            break;
        }
    }
    g_dispatch.symbol_lock.unlock();
    return addr;
}

void guest_call(GuestContext* ctx, uint64_t guest_addr) {
    uint64_t lr = ctx->x[30];
    ctx->x[30] = 0;
    ctx->pc = guest_addr;
    rt_dispatch(ctx);
    ctx->x[30] = lr;
}

void hle_unimplemented(GuestContext* ctx) {
    uint64_t pc = t_unimplemented_pc;
    uint64_t i = (pc - GUEST_STUB_BASE) >> 4;
    const char* name = "?";
    if (pc - GUEST_STUB_BASE < GUEST_STUB_AREA_SIZE &&
        i < (uint64_t)g_dispatch.stub_count.load(std::memory_order_acquire)) {
        name = g_dispatch.stubs[i].name;
        // fetch_add returns the earlier count, so the first three calls of a stub are logged and
        // later ones are silent.
        if (g_dispatch.stub_calls[i].fetch_add(1, std::memory_order_relaxed) > 2) name = nullptr;
    }
    if (name) {
        rt_log("[hle] UNIMPLEMENTED %s (x0=%llx x1=%llx lr=%llx) -> returning 0\n", name,
               (unsigned long long)ctx->x[0], (unsigned long long)ctx->x[1], (unsigned long long)ctx->x[30]);
    }
    ctx->x[0] = 0;
}

uint64_t hle_heap_alloc(uint64_t size) {
    g_dispatch.heap_lock.lock();
    uint64_t at = GUEST_HLE_HEAP_BASE + g_dispatch.heap_used;
    uint64_t room = GUEST_HLE_HEAP_END - at;
    // size is checked first, so adding 63 cannot overflow once size fits in room; size 100
    // reserves 128 bytes, which keeps every later allocation 64-byte aligned.
    if (size > room || ((size + 63) & ~63ull) > room) {
        g_dispatch.heap_lock.unlock();
        rt_log("FATAL: HLE heap exhausted\n");
        rt_fatal();
    }
    g_dispatch.heap_used += (size + 63) & ~63ull;
    g_dispatch.heap_lock.unlock();
    plat_commit(at, size);
    memset((void*)at, 0, size);
    return at;
}

void hle_heap_reset() {
    g_dispatch.heap_lock.lock();
    g_dispatch.heap_used = 0;
    g_dispatch.heap_lock.unlock();
}
RESET_HOOK(hle_heap_reset, 1);
