// Texture and sampler pools: the host keeps each pool's entry array beside
// the guest memory. Texture entries point at host texture records, so the
// pools of this boot are listed: a texture being finalized is cleared from
// every entry that still names it.
#include <pthread.h>
#include <cstdlib>
#include <cstring>

#include "cpu/registry.h"
#include "diag/log.h"
#include "nvn/host_pools.h"
#include "nvn/host_texture.h"
#include "nvn/nvn_guest.h"
#include "nvn/nvn_memory.h"

namespace {

// A growable array of pool pointers: count slots are in use and capacity are allocated. Resetting
// zeroes only count, so later adds reuse the buffer that is already there.
struct PoolList {
    void** items;
    uint32_t count;
    uint32_t capacity;
};

// Both lists hold pools as void*. The list accessors cast the texture list back to
// HostTexturePool* and the sampler list back to HostSamplerPool*.
struct NvnPoolsState {
    // Guards both lists, the texture entries and the textures' entry counts.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    PoolList textures = {};
    PoolList samplers = {};
};
// The lock is initialized statically, so it works before any constructor runs.
NvnPoolsState g_nvn_pools;

// Appends a pool, doubling the buffer when it is full. Callers here hold g_nvn_pools.lock. Running
// out of memory is fatal, so on return the pool is always listed.
void list_add(PoolList* list, void* pool) {
    if (list->count == list->capacity) {
        // For example, the first add grows capacity from 0 to 16, and the 17th add grows it from
        // 16 to 32.
        uint32_t capacity = list->capacity ? list->capacity * 2 : 16;
        void** items = (void**)realloc(list->items, capacity * sizeof(void*));
        if (!items) {
            rt_log("FATAL: out of memory for the pool list\n");
            rt_fatal();
        }
        list->items = items;
        list->capacity = capacity;
    }
    list->items[list->count++] = pool;
}

// A count of 0 returns nullptr without calling calloc. A pool of zero entries therefore has
// entries == nullptr, which no loop bounded by its count ever reads. For a nonzero count the
// result is never null, because failure is fatal.
void* alloc_zeroed(uint64_t count, uint64_t size) {
    if (count == 0) return nullptr;
    void* p = calloc(count, size);
    if (!p) {
        rt_log("FATAL: out of memory for %llu pool entries\n", (unsigned long long)count);
        rt_fatal();
    }
    return p;
}

// Fills the guest pool object's fields and *address; null (logged) when the
// object is outside guest memory or asks for more entries than a pool can have.
GuestPoolObject* pool_object(const char* entry, GuestContext* ctx, uint64_t* address) {
    // The guest arguments are x0 the pool object, x1 the memory pool, x2 the offset and x3 the
    // entry count.
    GuestPoolObject* obj = nvn_guest<GuestPoolObject>(entry, ctx->x[0]);
    if (!obj) return nullptr;
    // The count is truncated to 32 bits before the limit check. For example, 0x100000010 becomes
    // 16 and passes.
    uint32_t count = (uint32_t)ctx->x[3];
    if (count > NVN_POOL_MAX_ENTRIES) {
        rt_log("[nvn] %s: pool %llx: %u entries is more than a pool can have (%u)\n", entry,
               (unsigned long long)ctx->x[0], count, NVN_POOL_MAX_ENTRIES);
        return nullptr;
    }
    HostMemoryPool* memory = nullptr;
    *address = nvn_pool_address(entry, ctx->x[1], ctx->x[2], &memory);
    // Without a memory record the object is still filled and returned and the pool is still made.
    // Only this log line marks the case.
    if (!memory) rt_log("[nvn] %s: the memory pool has no record; the pool has no address\n", entry);
    obj->memory_pool = ctx->x[1];
    obj->offset = ctx->x[2];
    obj->count = count;
    return obj;
}

// Answers x0 = 1 on success and 0 when pool_object refuses. The order of steps matters. The
// object's record field must point at the pool, and the pool must be entered in the registry, for
// register_texture's lookup to accept it. The pool must be listed for nvn_texture_pools_forget to
// scan it.
void texture_pool_initialize(GuestContext* ctx) {
    uint64_t address = 0;
    GuestPoolObject* obj = pool_object("nvnTexturePoolInitialize", ctx, &address);
    if (!obj) {
        ctx->x[0] = 0;
        return;
    }
    HostTexturePool* pool = (HostTexturePool*)alloc_zeroed(1, sizeof(HostTexturePool));
    pool->address = address;
    pool->count = obj->count;
    pool->entries = (HostTextureEntry*)alloc_zeroed(obj->count, sizeof(HostTextureEntry));
    obj->record = (uint64_t)(uintptr_t)pool;
    nvn_record_enter(NVN_RECORD_TEXTURE_POOL, pool);
    // The list is changed under the lock because nvn_texture_pools_forget walks it under the same
    // lock.
    pthread_mutex_lock(&g_nvn_pools.lock);
    list_add(&g_nvn_pools.textures, pool);
    pthread_mutex_unlock(&g_nvn_pools.lock);
    ctx->x[0] = 1;
}

// Works like texture_pool_initialize. The entries here are HostSampler states, filled by
// register_sampler_state, and the pool goes on the sampler list that nvn_sampler_pool_list
// returns.
void sampler_pool_initialize(GuestContext* ctx) {
    uint64_t address = 0;
    GuestPoolObject* obj = pool_object("nvnSamplerPoolInitialize", ctx, &address);
    if (!obj) {
        ctx->x[0] = 0;
        return;
    }
    HostSamplerPool* pool = (HostSamplerPool*)alloc_zeroed(1, sizeof(HostSamplerPool));
    pool->address = address;
    pool->count = obj->count;
    pool->entries = (HostSampler*)alloc_zeroed(obj->count, sizeof(HostSampler));
    obj->record = (uint64_t)(uintptr_t)pool;
    nvn_record_enter(NVN_RECORD_SAMPLER_POOL, pool);
    pthread_mutex_lock(&g_nvn_pools.lock);
    list_add(&g_nvn_pools.samplers, pool);
    pthread_mutex_unlock(&g_nvn_pools.lock);
    ctx->x[0] = 1;
}

// Serves both pool kinds, because both initialize through pool_object into a GuestPoolObject. The
// value is read from the guest object, not from the host record. An object outside guest memory
// answers 0.
template <auto Field>
void get_field(GuestContext* ctx) {
    GuestPoolObject* obj = nvn_guest<GuestPoolObject>("nvnPoolGet", ctx->x[0]);
    ctx->x[0] = obj ? obj->*Field : 0;
}

// The entry id names in a pool of count entries, or -1.
int64_t entry_index(uint64_t id, uint32_t count) {
    // The low 32 bits are read as signed. With a count of 8: id 5 gives 5, id 8 gives -1, id
    // 0x80000000 gives -1, and id 0x100000003 gives 3.
    int32_t i = (int32_t)id;
    return i >= 0 && (uint32_t)i < count ? i : -1;
}

// Bound to both RegisterTexture and RegisterImage. The arguments are x0 the pool, x1 the id, x2
// the texture object and x3 an optional view. An unknown pool or an out-of-range id changes
// nothing.
void register_texture(GuestContext* ctx) {
    const char* entry = "nvnTexturePoolRegisterTexture";
    HostTexturePool* pool = nvn_record<HostTexturePool>(entry, ctx->x[0]);
    if (!pool) return;
    int64_t i = entry_index(ctx->x[1], pool->count);
    if (i < 0) return;
    // A texture object that names no live record gives null. The entry is then still written,
    // which clears its texture rather than skipping the call.
    HostTexture* texture = nvn_record<HostTexture>(entry, ctx->x[2]);
    const NvnTextureView* view = ctx->x[3] ? nvn_guest<NvnTextureView>(entry, ctx->x[3]) : nullptr;
    // The lock is needed because pool_entries and the entries are also changed by
    // nvn_texture_pools_forget.
    pthread_mutex_lock(&g_nvn_pools.lock);
    HostTextureEntry& e = pool->entries[i];
    // pool_entries counts the entries, across all pools, that name the texture. Registering the
    // same texture into the same entry again takes one away and adds one back, so the count stays
    // right.
    if (e.texture) e.texture->pool_entries--;
    e.texture = texture;
    if (texture) texture->pool_entries++;
    // Without a view the earlier view bytes stay; has_view tells readers to ignore them.
    if (view) e.view = *view;
    e.has_view = view != nullptr;
    pthread_mutex_unlock(&g_nvn_pools.lock);
}

// Does nothing when the pool is unknown or the state is null. The state is null when the sampler
// has no live record or the builder lies outside guest memory. An out-of-range id is ignored.
void register_sampler_state(GuestContext* ctx, const HostSampler* state) {
    HostSamplerPool* pool = nvn_record<HostSamplerPool>("nvnSamplerPoolRegister", ctx->x[0]);
    if (!pool || !state) return;
    int64_t i = entry_index(ctx->x[1], pool->count);
    if (i >= 0) nvn_sampler_state_copy(&pool->entries[i], state);
}

void register_sampler(GuestContext* ctx) {
    register_sampler_state(ctx, nvn_record<HostSampler>("nvnSamplerPoolRegisterSampler", ctx->x[2]));
}

// The builder's state is read in place from guest memory. It is not taken from a host record.
void register_sampler_builder(GuestContext* ctx) {
    const GuestSamplerBuilder* b = nvn_guest<GuestSamplerBuilder>("nvnSamplerPoolRegisterSamplerBuilder", ctx->x[2]);
    register_sampler_state(ctx, b ? &b->state : nullptr);
}

// Texture pool finalize is bound to this. A finalized pool therefore stays listed and is still
// scanned by nvn_texture_pools_forget.
void nothing(GuestContext*) {}

using P = GuestPoolObject;

}  // namespace

// Clears every entry that names the texture and takes each one off its pool_entries count. This
// relies on register_texture keeping that count exact under the same lock.
void nvn_texture_pools_forget(HostTexture* texture) {
    pthread_mutex_lock(&g_nvn_pools.lock);
    // The scan stops once the count reaches zero. A texture in no pool scans nothing, and the scan
    // ends after the last entry that names it.
    for (uint32_t p = 0; p < g_nvn_pools.textures.count && texture->pool_entries != 0; p++) {
        HostTexturePool* pool = (HostTexturePool*)g_nvn_pools.textures.items[p];
        for (uint32_t i = 0; i < pool->count; i++) {
            HostTextureEntry& e = pool->entries[i];
            if (e.texture != texture) continue;
            e.texture = nullptr;
            // has_view is cleared so the emptied entry does not keep a view that readers would
            // use.
            e.has_view = 0;
            texture->pool_entries--;
        }
    }
    pthread_mutex_unlock(&g_nvn_pools.lock);
}

// Read without the lock. The returned array can move when a later list_add grows it.
HostTexturePool* const* nvn_texture_pool_list(uint32_t* count) {
    *count = g_nvn_pools.textures.count;
    return (HostTexturePool* const*)g_nvn_pools.textures.items;
}

HostSamplerPool* const* nvn_sampler_pool_list(uint32_t* count) {
    *count = g_nvn_pools.samplers.count;
    return (HostSamplerPool* const*)g_nvn_pools.samplers.items;
}

// Forgets only the lists. The pools, their entries and their registry records are left as they
// are, and the list buffers are kept for reuse.
void nvn_pool_tables_reset() {
    pthread_mutex_lock(&g_nvn_pools.lock);
    g_nvn_pools.textures.count = 0;
    g_nvn_pools.samplers.count = 0;
    pthread_mutex_unlock(&g_nvn_pools.lock);
}
RESET_HOOK(nvn_pool_tables_reset, 14);

// The Get bindings of both pool kinds read the same GuestPoolObject fields. Finalize and the debug
// labels do nothing.
HLE_BINDING("nvnTexturePoolInitialize", texture_pool_initialize);
HLE_BINDING("nvnTexturePoolGetMemoryPool", get_field<&P::memory_pool>);
HLE_BINDING("nvnTexturePoolGetMemoryOffset", get_field<&P::offset>);
HLE_BINDING("nvnTexturePoolGetSize", get_field<&P::count>);
HLE_BINDING("nvnTexturePoolRegisterTexture", register_texture);
HLE_BINDING("nvnTexturePoolRegisterImage", register_texture);
HLE_BINDING("nvnTexturePoolFinalize", nothing);
HLE_BINDING("nvnTexturePoolSetDebugLabel", nothing);
HLE_BINDING("nvnSamplerPoolInitialize", sampler_pool_initialize);
HLE_BINDING("nvnSamplerPoolGetMemoryPool", get_field<&P::memory_pool>);
HLE_BINDING("nvnSamplerPoolGetMemoryOffset", get_field<&P::offset>);
HLE_BINDING("nvnSamplerPoolGetSize", get_field<&P::count>);
HLE_BINDING("nvnSamplerPoolRegisterSampler", register_sampler);
HLE_BINDING("nvnSamplerPoolRegisterSamplerBuilder", register_sampler_builder);
HLE_BINDING("nvnSamplerPoolFinalize", nothing);
HLE_BINDING("nvnSamplerPoolSetDebugLabel", nothing);
