// Heap overrides: the game's heap functions called from host wrappers.
#include "services/heap_overrides.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "cpu/dispatch.h"
#include "cpu/registry.h"
#include "diag/log.h"
#include "loader/module_loader.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

namespace {

// Entries in the table of enlarged unit-heap blocks. create_unit_heap fills the first free entry,
// and destroy_unit_heap empties the entry whose heap matches.
constexpr int kBlockMax = 256;
// Number of distinct failing return addresses that are remembered. Once all are taken, a failure
// from a new site is not kept, so it is logged again each time it happens.
constexpr int kSiteMax = 64;

// Maps the handle of each enlarged unit heap to the host block under it, so the block can be
// unregistered and freed when the heap is destroyed or on reset. Every access holds lock.
struct UnitHeapBlocks {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    uint64_t heap[kBlockMax];
    void* block[kBlockMax];  // null: the entry is free
};
UnitHeapBlocks g_blocks;

// Guest return addresses at which an allocation failed (no lock: a race can
// at worst log a site twice).
struct HeapFailureSites {
    uint64_t site[kSiteMax];
    // Number of filled entries of site; it only grows, up to kSiteMax.
    std::atomic<int> count;
};
HeapFailureSites g_sites;

// One wrapped SDK function: its name, the game's address and whether
// creations are logged, both found on first use.
struct Wrapped {
    const char* symbol;
    // 0 until call_game first resolves the symbol in the loaded module.
    std::atomic<uint64_t> address;
    std::atomic<int> log;  // -1 not read yet
};

// Each symbol is the same name its wrapper is bound to at the end of the file; call_game looks
// that name up to reach the game's own code.
Wrapped g_create_unit = {"_ZN2nn4lmem14CreateUnitHeapEPvmmiiPNS0_6detail8HeapHeadE", {0}, {-1}};
Wrapped g_destroy_unit = {"_ZN2nn4lmem15DestroyUnitHeapEPNS0_6detail8HeapHeadE", {0}, {-1}};
Wrapped g_alloc_unit = {"_ZN2nn4lmem20AllocateFromUnitHeapEPNS0_6detail8HeapHeadE", {0}, {-1}};
Wrapped g_create_frame = {"_ZN2nn4lmem15CreateFrameHeapEPvmi", {0}, {-1}};
Wrapped g_alloc_frame = {"_ZN2nn4lmem21AllocateFromFrameHeapEPNS0_6detail8HeapHeadEmi", {0}, {-1}};
Wrapped g_std_init = {"_ZN2nn3mem17StandardAllocator10InitializeEPvm", {0}, {-1}};
Wrapped g_std_init_b = {"_ZN2nn3mem17StandardAllocator10InitializeEPvmb", {0}, {-1}};
Wrapped g_std_alloc = {"_ZN2nn3mem17StandardAllocator8AllocateEm", {0}, {-1}};
Wrapped g_std_alloc_aligned = {"_ZN2nn3mem17StandardAllocator8AllocateEmm", {0}, {-1}};

// Read once. Unset gives 4, and a value from 2 to 1024 is used as is. Anything else, such as "1",
// "0" or "abc" (end == v), gives 1, which turns enlarging off in create_unit_heap. 0 marks the
// cache as unread, which works because no result is 0.
int unit_heap_scale() {
    static std::atomic<int> cached{0};
    int scale = cached.load(std::memory_order_relaxed);
    if (scale == 0) {
        const char* v = env_get("QUINTREL_UNIT_HEAP_SCALE");
        scale = 4;
        if (v) {
            char* end = nullptr;
            long n = strtol(v, &end, 10);
            scale = end != v && n >= 2 && n <= 1024 ? (int)n : 1;
        }
        cached.store(scale, std::memory_order_relaxed);
    }
    return scale;
}

// Any setting of QUINTREL_LOG_HEAPS turns logging on; it is read once per wrapper.
bool logs(Wrapped* w) {
    int on = w->log.load(std::memory_order_relaxed);
    if (on < 0) {
        on = env_get("QUINTREL_LOG_HEAPS") ? 1 : 0;
        w->log.store(on, std::memory_order_relaxed);
    }
    return on == 1;
}

// Calls the game's own function; the caller's x30 comes back, the results stay.
void call_game(GuestContext* ctx, Wrapped* w) {
    uint64_t address = w->address.load(std::memory_order_relaxed);
    // A failed lookup stops the runtime, since the wrapper cannot do the work itself.
    if (address == 0) {
        address = module_symbol_addr(w->symbol);
        if (address == 0) {
            rt_log("FATAL: heaps: no SDK implementation of %s\n", w->symbol);
            rt_fatal();
        }
        w->address.store(address, std::memory_order_relaxed);
    }
    guest_call(ctx, address);
}

// Only a null result in x0 counts as a failure, and each return address is logged once while the
// list has room. The value logged is whatever the wrapper passes: a size, or the heap handle.
void failure_check(const GuestContext* ctx, const char* what, uint64_t value, uint64_t lr) {
    if (ctx->x[0] != 0) return;
    HeapFailureSites& s = g_sites;
    int n = s.count.load(std::memory_order_relaxed);
    for (int i = 0; i < n; i++)
        if (s.site[i] == lr) return;
    if (n < kSiteMax) {
        s.site[n] = lr;
        s.count.store(n + 1, std::memory_order_relaxed);
    }
    rt_log("[heaps] %s FAILED (size %#llx) from lr %llx\n", what, (unsigned long long)value,
           (unsigned long long)lr);
}

void create_unit_heap(GuestContext* ctx) {
    // Size, unit size and heap head are read before the call, which rewrites the registers.
    uint64_t lr = ctx->x[30];
    uint64_t size = ctx->x[1], unit = ctx->x[2], head = ctx->x[5];
    int scale = unit_heap_scale();
    void* block = nullptr;
    uint64_t enlarged = 0;
    // Enlarges only when scaling is on, the unit size is nonzero and size * scale cannot overflow.
    // For example, size 0x10000 with scale 4 gives a 0x40000-byte block aligned to 4096. A failed
    // allocation leaves the game's arguments as they were.
    if (scale > 1 && unit != 0 && size <= UINT64_MAX / (uint64_t)scale) {
        enlarged = size * (uint64_t)scale;
        if (posix_memalign(&block, 4096, enlarged ? enlarged : 1) != 0) block = nullptr;
    }
    if (block) {
        // The zeroed block and its size replace the memory and size arguments, so the game builds
        // more units of the same size.
        memset(block, 0, enlarged);
        // Guest code addresses host memory directly: the heap lives in the block.
        ctx->x[0] = (uint64_t)(uintptr_t)block;
        ctx->x[1] = enlarged;
        if (!plat_guest_block_add(ctx->x[0], enlarged ? enlarged : 1))
            rt_log("[heaps] enlarged unit heap %p is not registered as guest memory (table full)\n", block);
    }
    call_game(ctx, &g_create_unit);
    if (block) {
        // The handle the game returns keys the entry, falling back to the head argument when it
        // returned null; destroy_unit_heap looks the entry up by the handle it is passed.
        uint64_t key = ctx->x[0] ? ctx->x[0] : head;
        UnitHeapBlocks& t = g_blocks;
        pthread_mutex_lock(&t.lock);
        for (int i = 0; i < kBlockMax; i++) {
            if (t.block[i]) continue;
            t.heap[i] = key;
            t.block[i] = block;
            break;
        }
        pthread_mutex_unlock(&t.lock);
    }
    // The unit count uses the requested size before scaling; the x figure shows the scale only
    // when a block was used.
    if (logs(&g_create_unit))
        rt_log("[heaps] unit heap %#llx bytes, unit %#llx (%llu units, x%d) from lr %llx -> %llx\n",
               (unsigned long long)size, (unsigned long long)unit,
               (unsigned long long)(unit ? size / unit : 0), block ? scale : 1, (unsigned long long)lr,
               (unsigned long long)ctx->x[0]);
}

void destroy_unit_heap(GuestContext* ctx) {
    uint64_t heap = ctx->x[0];
    // The game's destroy runs first, so the block is freed only after the game is done with it.
    // The handle is read before the call changes x0.
    call_game(ctx, &g_destroy_unit);
    void* block = nullptr;
    UnitHeapBlocks& t = g_blocks;
    pthread_mutex_lock(&t.lock);
    for (int i = 0; i < kBlockMax; i++) {
        // Only the first entry for the handle is taken. A heap that was never enlarged finds no
        // entry and leaves nothing to free.
        if (!t.block[i] || t.heap[i] != heap) continue;
        block = t.block[i];
        t.block[i] = nullptr;
        break;
    }
    pthread_mutex_unlock(&t.lock);
    if (block) {
        plat_guest_block_remove((uint64_t)(uintptr_t)block);
        free(block);
    }
}

void alloc_unit(GuestContext* ctx) {
    // The heap handle is saved before the call, because x0 then holds the result; it is the value
    // logged on failure.
    uint64_t lr = ctx->x[30], heap = ctx->x[0];
    call_game(ctx, &g_alloc_unit);
    failure_check(ctx, "unit heap allocation", heap, lr);
}

void create_frame_heap(GuestContext* ctx) {
    uint64_t lr = ctx->x[30], size = ctx->x[1];
    call_game(ctx, &g_create_frame);
    if (logs(&g_create_frame))
        rt_log("[heaps] frame heap %#llx bytes from lr %llx\n", (unsigned long long)size, (unsigned long long)lr);
}

void alloc_frame(GuestContext* ctx) {
    uint64_t lr = ctx->x[30], size = ctx->x[1];
    call_game(ctx, &g_alloc_frame);
    failure_check(ctx, "frame heap allocation", size, lr);
}

void std_init(GuestContext* ctx) {
    uint64_t lr = ctx->x[30], size = ctx->x[2];
    call_game(ctx, &g_std_init);
    if (logs(&g_std_init))
        rt_log("[heaps] standard allocator %#llx bytes from lr %llx\n", (unsigned long long)size,
               (unsigned long long)lr);
}

void std_init_b(GuestContext* ctx) {
    uint64_t lr = ctx->x[30], size = ctx->x[2];
    call_game(ctx, &g_std_init_b);
    if (logs(&g_std_init_b))
        rt_log("[heaps] standard allocator %#llx bytes (b) from lr %llx\n", (unsigned long long)size,
               (unsigned long long)lr);
}

void std_alloc(GuestContext* ctx) {
    uint64_t lr = ctx->x[30], size = ctx->x[1];
    call_game(ctx, &g_std_alloc);
    // A zero-byte request may come back null without being counted as a failure.
    if (size != 0) failure_check(ctx, "standard allocation", size, lr);
}

void std_alloc_aligned(GuestContext* ctx) {
    uint64_t lr = ctx->x[30], size = ctx->x[1];
    call_game(ctx, &g_std_alloc_aligned);
    if (size != 0) failure_check(ctx, "standard allocation (aligned)", size, lr);
}

}  // namespace

// Frees every enlarged block still recorded, whatever heap it served, after removing it from guest
// memory.
void heap_reset() {
    UnitHeapBlocks& t = g_blocks;
    pthread_mutex_lock(&t.lock);
    for (int i = 0; i < kBlockMax; i++) {
        if (!t.block[i]) continue;
        plat_guest_block_remove((uint64_t)(uintptr_t)t.block[i]);
        free(t.block[i]);
        t.block[i] = nullptr;
    }
    pthread_mutex_unlock(&t.lock);
}

// Each binding replaces the game's function of that name with its wrapper, which reaches the
// original through call_game.
HLE_BINDING("_ZN2nn4lmem14CreateUnitHeapEPvmmiiPNS0_6detail8HeapHeadE", create_unit_heap);
HLE_BINDING("_ZN2nn4lmem15DestroyUnitHeapEPNS0_6detail8HeapHeadE", destroy_unit_heap);
HLE_BINDING("_ZN2nn4lmem20AllocateFromUnitHeapEPNS0_6detail8HeapHeadE", alloc_unit);
HLE_BINDING("_ZN2nn4lmem15CreateFrameHeapEPvmi", create_frame_heap);
HLE_BINDING("_ZN2nn4lmem21AllocateFromFrameHeapEPNS0_6detail8HeapHeadEmi", alloc_frame);
HLE_BINDING("_ZN2nn3mem17StandardAllocator10InitializeEPvm", std_init);
HLE_BINDING("_ZN2nn3mem17StandardAllocator10InitializeEPvmb", std_init_b);
HLE_BINDING("_ZN2nn3mem17StandardAllocator8AllocateEm", std_alloc);
HLE_BINDING("_ZN2nn3mem17StandardAllocator8AllocateEmm", std_alloc_aligned);
RESET_HOOK(heap_reset, 2);
