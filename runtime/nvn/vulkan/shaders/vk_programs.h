// Graphics and compute programs: the Vulkan form of an NVN program under one
// set of translation options (translations, SPIR-V modules, set layouts,
// pipeline layout), kept in tables for the boot and made on two worker pools:
// pool A (one thread) translates, pool B compiles GLSL to SPIR-V and creates
// pipelines. Also the translator lock every translation of the renderer takes.
#pragma once

#include <vulkan/vulkan.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "nvn/shader_jobs.h"
#include "nvn/translator/shader_translate.h"
#include "nvn/vulkan/shaders/vk_spirv_reflect.h"

struct HostProgram;
struct PipelineKey;

enum VkShaderState : int32_t { VK_SHADER_PENDING = 0, VK_SHADER_READY = 1, VK_SHADER_FAILED = 2 };

constexpr uint32_t VK_PROGRAM_SLOTS = 4096;
constexpr uint32_t VK_PROGRAM_BINDINGS = 96;
constexpr uint64_t VK_GMEM_WINDOW_BASE = 0x7240000000ull;
constexpr uint64_t VK_GMEM_WINDOW_SIZE = 0xD0000000ull;

// What a graphics program is looked up by; the geometry address is 0 when
// the geometry stage is not used.
struct ProgramKey {
    uint64_t code[3];  // vertex, fragment, geometry
    ShaderTranslateOptions vertex;
    uint8_t colour_kind[8];  // the fragment options' colour output kinds
};
static_assert(sizeof(ProgramKey) == 112);

// A pipeline key waiting for its program to be ready.
struct VkWaitingKey {
    uint64_t hash;
    PipelineKey* key;
    VkWaitingKey* next;
};

struct VkProgram {
    ProgramKey key;
    uint64_t hash;
    ShaderTranslation* tr[3];  // vertex, fragment, geometry
    uint32_t size[3];          // code sizes (0 read as 0x10000)
    ShaderTranslateOptions options[3];  // vertex, fragment, geometry
    uint8_t has_gs;
    uint8_t uses_vertex_index;  // the vertex text reads gl_VertexIndex
    uint8_t pending;            // the creation counts as a pending compile
    uint8_t compute;
    uint8_t fs_hashed;          // fs_hash is made (at the program's first draw)
    uint32_t local_size[3];     // compute only
    uint64_t fs_hash;           // the draw rules' hash of the fragment code
    VkShaderModule module[3];   // compute: module[0]
    VkDescriptorSetLayout set_layout[3];
    VkPipelineLayout layout;
    VkPipeline pipeline;        // compute only
    std::atomic<int32_t> state;  // VkShaderState; written release, read acquire
    ShaderJob translate_job;
    ShaderJob build_job;
    VkWaitingKey* waiting;       // under the pipeline mutex
    uint32_t binding_count;
    SpirvBinding bindings[VK_PROGRAM_BINDINGS];
    VkProgram* next_made;        // every record of the boot, for the reset
};

// The graphics program of the NVN program under these options, made (and
// its creation started) when new; null when the program lacks a vertex or
// fragment stage, or the table is full (logged once per boot). In mode 1
// the record comes back ready or failed.
VkProgram* vk_program_get(const HostProgram* program, const ShaderTranslateOptions* vertex,
                          const ShaderTranslateOptions* fragment);
// The compute program of the NVN program; null without a compute shader.
VkProgram* vk_compute_program(const HostProgram* program);
// The program's state, read with acquire order.
inline int32_t vk_program_state(const VkProgram* p) { return p->state.load(std::memory_order_acquire); }

// Runs fn(arg) at once in mode 1; otherwise queues it as job on pool A
// (selector != 0) or pool B, creating the pools on first need.
void vk_task_queue(int selector, ShaderJob* job, void (*fn)(void*), void* arg);
void vk_worker_pools_init();
// Pool A or pool B (null before vk_worker_pools_init).
ShaderJobPool* vk_pool(int selector);

// The translator's options that come from the device: the global-memory
// window and mode, and the stages with subgroup shuffles.
void vk_translate_device_options(ShaderTranslateOptions* o);
// Translates with the caller's options and the device's (on a copy).
ShaderTranslation* vk_translate(uint64_t code, uint32_t size, int32_t stage, const ShaderTranslateOptions* options);
// The same for code already in host memory (compile-ahead's file copies).
ShaderTranslation* vk_translate_host(const void* code, size_t size, int32_t stage,
                                     const ShaderTranslateOptions* options);

// Lock around programs' waiting lists and the handover of their keys.
void vk_pipeline_lock();
void vk_pipeline_unlock();

// The program table's hash of a key (as vk_key_hash; a forced hash wins).
uint64_t vk_program_hash(const ProgramKey* key);
// The shader tables' hash of a key of `count` 64-bit words (an even count),
// mixed two words a step; never 0.
inline uint64_t vk_key_hash(const void* key, size_t count) {
    constexpr uint64_t kMul = 0x9e3779b97f4a7c15ull;
    const unsigned char* p = (const unsigned char*)key;
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i + 1 < count; i += 2) {
        uint64_t w[2];
        memcpy(w, p + 8 * i, sizeof w);
        uint64_t l = (h ^ w[0]) * kMul;
        h = ((l >> 29) ^ w[1] ^ l) * kMul;
        h ^= h >> 29;
    }
    uint64_t x = (h >> 32) ^ h;
    return x ? x : 1;
}

struct VkProgramCounts {
    uint64_t programs;   // graphics records made
    uint64_t compute;    // compute records made
    uint64_t compiles_finished;
};
VkProgramCounts vk_program_counts();
// Counts the resets of the program table: a program found under one value
// stays valid while it holds.
uint64_t vk_programs_generation();
// Counts one finished compile (a program's modules or a pipeline).
void vk_program_compile_finished();

// Waits until no compile is pending, then (after the device idles) destroys
// every program and pipeline of the boot with their Vulkan objects and
// empties the tables and the job map. Runs at every reboot.
void vk_programs_reset();

// Tests only: every program and pipeline key hashes to this value (0: off).
void vk_shader_tables_force_hash(uint64_t hash);
uint64_t vk_shader_forced_hash();
