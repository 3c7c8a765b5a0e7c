// Buffers: a range of a memory pool; the buffer object in guest memory holds
// its address and nothing on the host.
#include <atomic>

#include "cpu/registry.h"
#include "diag/log.h"
#include "nvn/nvn_guest.h"
#include "nvn/nvn_memory.h"
#include "nvn/vulkan/vk_calls.h"

namespace {

// The counter starts at 1 and fetch_add hands out the old value, so the first buffer or texture
// gets id 1, while a getter on an unresolved object answers 0.
struct NvnBufferState {
    std::atomic<uint64_t> debug_ids{1};  // the next debug id; shared with textures
};
// constinit makes the counter constant-initialised, so a binding that runs before dynamic
// initialisation still finds it at 1.
constinit NvnBufferState g_nvn_buffers;

// Both helpers return null when nvn_guest refuses the address; every entry below tests for that,
// so a setter then changes nothing and a getter returns 0.
GuestBufferBuilder* builder(const char* entry, uint64_t addr) { return nvn_guest<GuestBufferBuilder>(entry, addr); }
GuestBuffer* buffer(const char* entry, uint64_t addr) { return nvn_guest<GuestBuffer>(entry, addr); }

void builder_set_defaults(GuestContext* ctx) {
    // The device stays as it was; only the storage fields go back to zero.
    if (GuestBufferBuilder* b = builder(__func__, ctx->x[0])) b->memory_pool = b->offset = b->size = 0;
}
void builder_set_device(GuestContext* ctx) {
    if (GuestBufferBuilder* b = builder(__func__, ctx->x[0])) b->device = ctx->x[1];
}
// Pool in x1, offset in x2, size in x3, stored unchecked; buffer_initialize is where the pool is
// resolved.
void builder_set_storage(GuestContext* ctx) {
    if (GuestBufferBuilder* b = builder(__func__, ctx->x[0])) {
        b->memory_pool = ctx->x[1];
        b->offset = ctx->x[2];
        b->size = ctx->x[3];
    }
}
void builder_get_device(GuestContext* ctx) {
    GuestBufferBuilder* b = builder(__func__, ctx->x[0]);
    ctx->x[0] = b ? b->device : 0;
}
void builder_get_memory_pool(GuestContext* ctx) {
    GuestBufferBuilder* b = builder(__func__, ctx->x[0]);
    ctx->x[0] = b ? b->memory_pool : 0;
}
void builder_get_memory_offset(GuestContext* ctx) {
    GuestBufferBuilder* b = builder(__func__, ctx->x[0]);
    ctx->x[0] = b ? b->offset : 0;
}
void builder_get_size(GuestContext* ctx) {
    GuestBufferBuilder* b = builder(__func__, ctx->x[0]);
    ctx->x[0] = b ? b->size : 0;
}

// Returns 1 in x0 on success, 0 when the buffer or builder object is not resolved or the builder's
// pool gives no host record.
void buffer_initialize(GuestContext* ctx) {
    GuestBuffer* out = buffer(__func__, ctx->x[0]);
    const GuestBufferBuilder* b = builder(__func__, ctx->x[1]);
    HostMemoryPool* pool = nullptr;
    // With no builder the address stays 0 and pool stays null, so the single test below covers
    // that case too.
    uint64_t address = b ? nvn_pool_address(__func__, b->memory_pool, b->offset, &pool) : 0;
    if (!out || !b || !pool) {
        // Only the missing pool is logged; an unresolved object was already handled by the lookup.
        if (b && !pool) rt_log("[nvn] buffer without a memory pool: not made\n");
        ctx->x[0] = 0;
        return;
    }
    // The size is kept as the builder gave it; it is not measured against the pool.
    out->address = address;
    out->memory_pool = b->memory_pool;
    out->offset = b->offset;
    out->size = b->size;
    out->debug_id = nvn_debug_id_next();
    ctx->x[0] = 1;
}

// nvnBufferMap is bound here as well, so mapping a buffer returns the same stored guest address.
void buffer_get_address(GuestContext* ctx) {
    GuestBuffer* b = buffer(__func__, ctx->x[0]);
    ctx->x[0] = b ? b->address : 0;
}
void buffer_get_memory_pool(GuestContext* ctx) {
    GuestBuffer* b = buffer(__func__, ctx->x[0]);
    ctx->x[0] = b ? b->memory_pool : 0;
}
void buffer_get_memory_offset(GuestContext* ctx) {
    GuestBuffer* b = buffer(__func__, ctx->x[0]);
    ctx->x[0] = b ? b->offset : 0;
}
void buffer_get_size(GuestContext* ctx) {
    GuestBuffer* b = buffer(__func__, ctx->x[0]);
    ctx->x[0] = b ? b->size : 0;
}
void buffer_get_debug_id(GuestContext* ctx) {
    GuestBuffer* b = buffer(__func__, ctx->x[0]);
    ctx->x[0] = b ? b->debug_id : 0;
}

void buffer_flush_mapped_range(GuestContext* ctx) {
    GuestBuffer* b = buffer(__func__, ctx->x[0]);
    // The range starts x1 bytes into the buffer and is x2 bytes long: a buffer at 0x1000 with x1 =
    // 0x40 and x2 = 0x100 hints 0x1040 to 0x1140.
    uint64_t address = b ? b->address + ctx->x[1] : 0;
    // The Vulkan layer gets the hint only when nvn_guest_block accepts the whole range.
    if (b && nvn_guest_block(__func__, address, ctx->x[2])) vk_guest_write_hint(address, ctx->x[2]);
}

// Finalize, SetDebugLabel and InvalidateMappedRange land here; a buffer holds nothing on the host,
// so there is nothing to free.
void buffer_nothing(GuestContext*) {}

}  // namespace

// Relaxed order suffices because only the ids' distinctness matters, not their ordering against
// other memory.
uint64_t nvn_debug_id_next() { return g_nvn_buffers.debug_ids.fetch_add(1, std::memory_order_relaxed); }

HLE_BINDING("nvnBufferBuilderSetDefaults", builder_set_defaults);
HLE_BINDING("nvnBufferBuilderSetDevice", builder_set_device);
HLE_BINDING("nvnBufferBuilderSetStorage", builder_set_storage);
HLE_BINDING("nvnBufferBuilderGetDevice", builder_get_device);
HLE_BINDING("nvnBufferBuilderGetMemoryPool", builder_get_memory_pool);
HLE_BINDING("nvnBufferBuilderGetMemoryOffset", builder_get_memory_offset);
HLE_BINDING("nvnBufferBuilderGetSize", builder_get_size);
HLE_BINDING("nvnBufferInitialize", buffer_initialize);
HLE_BINDING("nvnBufferMap", buffer_get_address);
HLE_BINDING("nvnBufferGetAddress", buffer_get_address);
HLE_BINDING("nvnBufferGetMemoryPool", buffer_get_memory_pool);
HLE_BINDING("nvnBufferGetMemoryOffset", buffer_get_memory_offset);
HLE_BINDING("nvnBufferGetSize", buffer_get_size);
HLE_BINDING("nvnBufferGetDebugID", buffer_get_debug_id);
HLE_BINDING("nvnBufferFlushMappedRange", buffer_flush_mapped_range);
HLE_BINDING("nvnBufferFinalize", buffer_nothing);
HLE_BINDING("nvnBufferSetDebugLabel", buffer_nothing);
HLE_BINDING("nvnBufferInvalidateMappedRange", buffer_nothing);
