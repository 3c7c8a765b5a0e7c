// Texture and sampler pools: the tables in which the game registers textures
// and samplers under small ids. The host keeps its own entry arrays; the
// renderer resolves texture handles (texture id in bits 0-19, sampler id from
// bit 20) through the bound pools' entries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nvn/host_sampler.h"
#include "nvn/texture_view.h"

struct HostTexture;

struct HostTextureEntry {
    HostTexture* texture;  // 0 null when none
    NvnTextureView view;   // 8 valid when has_view is 1
    uint8_t has_view;      // 36
    uint8_t reserved[3];
};
static_assert(sizeof(HostTextureEntry) == 40 && offsetof(HostTextureEntry, view) == 8 &&
                  offsetof(HostTextureEntry, has_view) == 36,
              "texture pool entry layout");

struct HostTexturePool {
    uint64_t address;           // 0 memory pool storage + offset
    uint32_t count;             // 8
    uint32_t reserved;
    HostTextureEntry* entries;  // 16 count entries
};
static_assert(sizeof(HostTexturePool) == 24 && offsetof(HostTexturePool, count) == 8 &&
                  offsetof(HostTexturePool, entries) == 16,
              "HostTexturePool layout");

struct HostSamplerPool {
    uint64_t address;      // 0
    uint32_t count;        // 8
    uint32_t reserved;
    HostSampler* entries;  // 16 count entries of 72 bytes
};
static_assert(sizeof(HostSamplerPool) == 24 && offsetof(HostSamplerPool, count) == 8 &&
                  offsetof(HostSamplerPool, entries) == 16,
              "HostSamplerPool layout");

// The guest texture pool and sampler pool objects.
struct GuestPoolObject {
    uint64_t record;       // 0 host pool record
    uint64_t memory_pool;  // 8 guest pool object given at initialisation
    uint64_t offset;       // 16
    uint32_t count;        // 24
    uint32_t reserved;
};
static_assert(sizeof(GuestPoolObject) == 32 && offsetof(GuestPoolObject, memory_pool) == 8 &&
                  offsetof(GuestPoolObject, offset) == 16 && offsetof(GuestPoolObject, count) == 24,
              "pool object layout");

// Largest entry count of a pool: a texture id has 20 bits.
constexpr uint32_t NVN_POOL_MAX_ENTRIES = 1u << 20;

// Clears every texture pool entry that refers to the texture; called before
// its record is freed.
void nvn_texture_pools_forget(HostTexture* texture);

// The live pools of this boot, in order of initialisation (for tests and
// diagnostics); *count gets their number.
HostTexturePool* const* nvn_texture_pool_list(uint32_t* count);
HostSamplerPool* const* nvn_sampler_pool_list(uint32_t* count);

// Reset hook: empties both lists; the records stay allocated.
void nvn_pool_tables_reset();
