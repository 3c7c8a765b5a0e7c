// Memory pools: the pool's storage is the game's own memory, used in place.
#include <atomic>
#include <cstdlib>

#include "cpu/registry.h"
#include "diag/log.h"
#include "nvn/nvn_guest.h"
#include "nvn/nvn_memory.h"
#include "nvn/vulkan/vk_calls.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

namespace {

// The flags that SetDefaults writes into a fresh builder.
constexpr uint32_t kBuilderDefaultFlags = 9;
constexpr int32_t kPartialMappingsLogged = 5;

struct NvnMemoryPoolState {
    std::atomic<int32_t> log_vmap{-1};  // QUINTREL_LOG_VMAP, read once: -1 not yet
    std::atomic<int32_t> partial_logged{0};
};
constinit NvnMemoryPoolState g_nvn_pools;

// Reads QUINTREL_LOG_VMAP on first use and caches 0 or 1. Two threads racing on the first call may
// both read the variable, and each stores what it read.
bool log_vmap() {
    int32_t v = g_nvn_pools.log_vmap.load(std::memory_order_relaxed);
    if (v < 0) {
        v = env_get("QUINTREL_LOG_VMAP") ? 1 : 0;
        g_nvn_pools.log_vmap.store(v, std::memory_order_relaxed);
    }
    return v == 1;
}

GuestMemoryPoolBuilder* builder(const char* entry, uint64_t addr) {
    return nvn_guest<GuestMemoryPoolBuilder>(entry, addr);
}

// Clears all 32 bytes, so device, storage and size read back as 0 until they are set.
void builder_set_defaults(GuestContext* ctx) {
    if (GuestMemoryPoolBuilder* b = builder(__func__, ctx->x[0])) {
        *b = {};
        b->flags = kBuilderDefaultFlags;
    }
}
void builder_set_device(GuestContext* ctx) {
    if (GuestMemoryPoolBuilder* b = builder(__func__, ctx->x[0])) b->device = ctx->x[1];
}
void builder_set_flags(GuestContext* ctx) {
    if (GuestMemoryPoolBuilder* b = builder(__func__, ctx->x[0])) b->flags = (uint32_t)ctx->x[1];
}
// Storage and size are kept unchecked here; nvnMemoryPoolInitialize only logs a range that lies
// outside guest memory.
void builder_set_storage(GuestContext* ctx) {
    if (GuestMemoryPoolBuilder* b = builder(__func__, ctx->x[0])) {
        b->storage = ctx->x[1];
        b->size = ctx->x[2];
    }
}
void builder_get_device(GuestContext* ctx) {
    GuestMemoryPoolBuilder* b = builder(__func__, ctx->x[0]);
    ctx->x[0] = b ? b->device : 0;
}
void builder_get_flags(GuestContext* ctx) {
    GuestMemoryPoolBuilder* b = builder(__func__, ctx->x[0]);
    ctx->x[0] = b ? b->flags : 0;
}
void builder_get_memory(GuestContext* ctx) {
    GuestMemoryPoolBuilder* b = builder(__func__, ctx->x[0]);
    ctx->x[0] = b ? b->storage : 0;
}
void builder_get_size(GuestContext* ctx) {
    GuestMemoryPoolBuilder* b = builder(__func__, ctx->x[0]);
    ctx->x[0] = b ? b->size : 0;
}

// x0 is the guest pool object and x1 its builder. The object's first 8 bytes must be guest memory
// to hold the record pointer; otherwise x0 answers 0 and no record is made. The record copies
// storage, size and flags, so later builder changes do not reach the pool.
void pool_initialize(GuestContext* ctx) {
    const GuestMemoryPoolBuilder* b = builder(__func__, ctx->x[1]);
    if (!b || !nvn_guest_block(__func__, ctx->x[0], 8)) {
        ctx->x[0] = 0;
        return;
    }
    // The storage is only recorded here; whoever touches it checks the range
    // it touches. A pool outside guest memory is worth a line all the same.
    if (b->size != 0 && !plat_guest_range_contains(b->storage, b->size))
        rt_log("[nvn] memory pool storage %llx size %llx is outside guest memory\n",
               (unsigned long long)b->storage, (unsigned long long)b->size);
    HostMemoryPool* pool = (HostMemoryPool*)calloc(1, sizeof(HostMemoryPool));
    if (!pool) {
        rt_log("FATAL: out of memory for a memory pool record\n");
        rt_fatal();
    }
    pool->storage = b->storage;
    pool->size = b->size;
    pool->flags = b->flags;
    nvn_record_attach(__func__, ctx->x[0], pool);  // the object was checked above
    if (log_vmap())
        rt_log("[pool] %p storage %llx size %llx flags %#x\n", (void*)pool, (unsigned long long)pool->storage,
               (unsigned long long)pool->size, pool->flags);
    ctx->x[0] = 1;
}

// An object that names no live pool record is ignored, so a second Finalize does nothing.
// Detaching forgets the record before free, so a later lookup through this object cannot return
// freed memory.
void pool_finalize(GuestContext* ctx) {
    HostMemoryPool* pool = nvn_record<HostMemoryPool>(__func__, ctx->x[0]);
    if (!pool) return;
    nvn_record_detach(__func__, ctx->x[0], pool);
    free(pool);
}

void pool_get_storage(GuestContext* ctx) {
    HostMemoryPool* pool = nvn_record<HostMemoryPool>(__func__, ctx->x[0]);
    ctx->x[0] = pool ? pool->storage : 0;
}
void pool_get_size(GuestContext* ctx) {
    HostMemoryPool* pool = nvn_record<HostMemoryPool>(__func__, ctx->x[0]);
    ctx->x[0] = pool ? pool->size : 0;
}
void pool_get_flags(GuestContext* ctx) {
    HostMemoryPool* pool = nvn_record<HostMemoryPool>(__func__, ctx->x[0]);
    ctx->x[0] = pool ? pool->flags : 0;
}

// x1 is the offset into the pool and x2 the length. Only a range that lies wholly in guest memory
// is passed to the Vulkan layer as written; an unknown pool does nothing.
void pool_flush_mapped_range(GuestContext* ctx) {
    HostMemoryPool* pool = nvn_record<HostMemoryPool>(__func__, ctx->x[0]);
    uint64_t address = pool ? pool->storage + ctx->x[1] : 0;
    if (pool && nvn_guest_block(__func__, address, ctx->x[2])) vk_guest_write_hint(address, ctx->x[2]);
}

// x0 is the virtual pool, x1 the request count and x2 the request array. Only a request covering
// the whole virtual pool from offset 0 takes effect. It points the virtual pool's storage at the
// physical storage + physical_offset, so storage 0x80000000 with offset 0x2000 gives 0x80002000. A
// later such request replaces an earlier one, and the call answers 1 even when nothing was mapped.
void pool_map_virtual(GuestContext* ctx) {
    HostMemoryPool* v = nvn_record<HostMemoryPool>(__func__, ctx->x[0]);
    int32_t count = (int32_t)ctx->x[1];
    const NvnMapVirtualRequest* requests = nullptr;
    if (count > 0)
        requests = (const NvnMapVirtualRequest*)nvn_guest_block(__func__, ctx->x[2],
                                                                 (uint64_t)count * sizeof(NvnMapVirtualRequest));
    for (int32_t i = 0; requests && i < count; i++) {
        const NvnMapVirtualRequest& r = requests[i];
        HostMemoryPool* p = nvn_record<HostMemoryPool>(__func__, r.physical_pool);
        if (log_vmap())
            rt_log("[vmap] pool %p (flags %#x size %llx) +%llx..%llx -> phys pool %p (storage %llx) +%llx\n",
                   (void*)v, v ? v->flags : 0, (unsigned long long)(v ? v->size : 0),
                   (unsigned long long)r.virtual_offset, (unsigned long long)(r.virtual_offset + r.size), (void*)p,
                   (unsigned long long)(p ? p->storage : 0), (unsigned long long)r.physical_offset);
        // A request with no live pool on either side is logged (when logging is on) and skipped.
        if (!v || !p) continue;
        if (r.virtual_offset == 0 && r.size >= v->size) {
            v->storage = p->storage + r.physical_offset;
        } else if (g_nvn_pools.partial_logged.fetch_add(1, std::memory_order_relaxed) < kPartialMappingsLogged) {
            rt_log("[nvn] partial virtual mapping (+%llx size %llx): not supported\n",
                   (unsigned long long)r.virtual_offset, (unsigned long long)r.size);
        }
    }
    ctx->x[0] = 1;
}

void pool_nothing(GuestContext*) {}

}  // namespace

// *record is written even when the lookup fails, so the caller then sees null.
uint64_t nvn_pool_address(const char* entry, uint64_t pool_object, uint64_t offset, HostMemoryPool** record) {
    HostMemoryPool* pool = nvn_record<HostMemoryPool>(entry, pool_object);
    if (record) *record = pool;
    return pool ? pool->storage + offset : 0;
}

HLE_BINDING("nvnMemoryPoolBuilderSetDefaults", builder_set_defaults);
HLE_BINDING("nvnMemoryPoolBuilderSetDevice", builder_set_device);
HLE_BINDING("nvnMemoryPoolBuilderSetFlags", builder_set_flags);
HLE_BINDING("nvnMemoryPoolBuilderSetStorage", builder_set_storage);
HLE_BINDING("nvnMemoryPoolBuilderGetDevice", builder_get_device);
HLE_BINDING("nvnMemoryPoolBuilderGetFlags", builder_get_flags);
HLE_BINDING("nvnMemoryPoolBuilderGetMemory", builder_get_memory);
HLE_BINDING("nvnMemoryPoolBuilderGetSize", builder_get_size);
HLE_BINDING("nvnMemoryPoolInitialize", pool_initialize);
HLE_BINDING("nvnMemoryPoolFinalize", pool_finalize);
// Pool memory is the game's own and is used in place, so mapping it and asking for its GPU address
// both answer the storage guest address.
HLE_BINDING("nvnMemoryPoolMap", pool_get_storage);
HLE_BINDING("nvnMemoryPoolGetBufferAddress", pool_get_storage);
HLE_BINDING("nvnMemoryPoolGetSize", pool_get_size);
HLE_BINDING("nvnMemoryPoolGetFlags", pool_get_flags);
HLE_BINDING("nvnMemoryPoolFlushMappedRange", pool_flush_mapped_range);
HLE_BINDING("nvnMemoryPoolMapVirtual", pool_map_virtual);
// Debug labels and invalidation have no effect on the host.
HLE_BINDING("nvnMemoryPoolSetDebugLabel", pool_nothing);
HLE_BINDING("nvnMemoryPoolInvalidateMappedRange", pool_nothing);
