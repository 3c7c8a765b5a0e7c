// Memory pools and buffers: the host record of a memory pool and the guest
// layouts of the pool and buffer builders and of the buffer object. A pool's
// storage is the game's own memory, used in place; the GPU address of
// anything placed in a pool is its guest address.
#pragma once

#include <cstddef>
#include <cstdint>

// Host record of a guest memory pool (GuestNvnObject).
struct HostMemoryPool {
    uint64_t storage;  // guest address of the pool's memory
    uint64_t size;
    uint32_t flags;
    uint32_t reserved;
};
static_assert(sizeof(HostMemoryPool) == 24, "HostMemoryPool is 24 bytes");
static_assert(offsetof(HostMemoryPool, size) == 8 && offsetof(HostMemoryPool, flags) == 16,
              "HostMemoryPool layout");

struct GuestMemoryPoolBuilder {
    uint64_t device;   // 0
    uint32_t flags;    // 8
    uint32_t reserved;
    uint64_t storage;  // 16 guest address
    uint64_t size;     // 24
};
static_assert(sizeof(GuestMemoryPoolBuilder) == 32 && offsetof(GuestMemoryPoolBuilder, storage) == 16 &&
                  offsetof(GuestMemoryPoolBuilder, size) == 24,
              "memory pool builder layout");

struct GuestBufferBuilder {
    uint64_t device;       // 0
    uint64_t memory_pool;  // 8 guest pool object
    uint64_t offset;       // 16
    uint64_t size;         // 24
};
static_assert(sizeof(GuestBufferBuilder) == 32 && offsetof(GuestBufferBuilder, memory_pool) == 8 &&
                  offsetof(GuestBufferBuilder, offset) == 16 && offsetof(GuestBufferBuilder, size) == 24,
              "buffer builder layout");

// The guest buffer object's storage.
struct GuestBuffer {
    uint64_t address;      // 0 pool storage + offset
    uint64_t memory_pool;  // 8
    uint64_t offset;       // 16
    uint64_t size;         // 24
    uint64_t debug_id;     // 32
};
static_assert(sizeof(GuestBuffer) == 40 && offsetof(GuestBuffer, memory_pool) == 8 &&
                  offsetof(GuestBuffer, offset) == 16 && offsetof(GuestBuffer, size) == 24 &&
                  offsetof(GuestBuffer, debug_id) == 32,
              "buffer layout");

// One element of the request array of nvnMemoryPoolMapVirtual.
struct NvnMapVirtualRequest {
    uint64_t physical_pool;    // 0 guest pool object
    uint64_t physical_offset;  // 8
    uint64_t virtual_offset;   // 16
    uint64_t size;             // 24
    uint64_t unused;           // 32
};
static_assert(sizeof(NvnMapVirtualRequest) == 40 && offsetof(NvnMapVirtualRequest, virtual_offset) == 16 &&
                  offsetof(NvnMapVirtualRequest, size) == 24,
              "map virtual request layout");

// The next debug id of the process (1 first), shared by buffers and textures;
// safe on any thread, never reused.
uint64_t nvn_debug_id_next();

// The guest address of a pool object's storage + offset, 0 when the object
// holds no pool record; *record (may be null) gets the record.
uint64_t nvn_pool_address(const char* entry, uint64_t pool_object, uint64_t offset, HostMemoryPool** record);
