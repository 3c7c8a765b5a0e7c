// The 40-byte record the memory query writes into guest memory.
#pragma once

#include <cstddef>
#include <cstdint>

struct MemoryInfo {
    uint64_t base;        // region start, or the start of the free gap
    uint64_t size;
    uint32_t state;       // 0 for a gap
    uint32_t attribute;   // always 0
    uint32_t permission;  // 1 read, 2 write, 4 execute; 0 for a gap
    uint32_t ipc_refcount;
    uint32_t device_refcount;
    uint32_t padding;
};
static_assert(sizeof(MemoryInfo) == 40, "MemoryInfo is 40 bytes");
static_assert(offsetof(MemoryInfo, size) == 0x08, "size");
static_assert(offsetof(MemoryInfo, state) == 0x10, "state");
static_assert(offsetof(MemoryInfo, attribute) == 0x14, "attribute");
static_assert(offsetof(MemoryInfo, permission) == 0x18, "permission");
static_assert(offsetof(MemoryInfo, ipc_refcount) == 0x1C, "ipc refcount");
static_assert(offsetof(MemoryInfo, device_refcount) == 0x20, "device refcount");
static_assert(offsetof(MemoryInfo, padding) == 0x24, "padding");
