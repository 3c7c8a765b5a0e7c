// Graphics pipelines: a program plus the fixed-function state of a draw,
// keyed by a 688-byte record, kept in an 8192-slot table for the boot and
// created on pool B (inline in mode 1).
#pragma once

#include <vulkan/vulkan.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "nvn/nvn_device.h"
#include "nvn/shader_jobs.h"

struct ShadowRenderState;
struct VkProgram;

constexpr uint32_t VK_PIPELINE_SLOTS = 8192;
constexpr uint32_t VK_STREAM_NONE = 16;  // the empty stream of attributes without state

// The formats and sample count of the targets a draw renders to.
struct PassLayout {
    uint32_t colour[8];  // VkFormat, 0 for none
    uint32_t depth;
    uint32_t stencil;
    uint32_t count;      // colour targets
    uint32_t samples;
};
static_assert(sizeof(PassLayout) == 48);

struct PipelineAttrib {
    uint32_t format;  // VkFormat
    uint32_t offset;
    uint32_t stream;  // 0-15, or VK_STREAM_NONE
};

// Zero-filled before it is built; hashed and compared as raw bytes.
struct PipelineKey {
    VkProgram* program;
    PassLayout pass;
    PipelineAttrib attrib[32];
    uint32_t attrib_mask;   // the attributes the vertex shader reads
    uint32_t stride[17];    // stream 16 always 0
    uint32_t divisor[17];
    uint32_t stream_mask;   // bit 16: the empty stream
    uint8_t blend[8][8];    // as the blend state objects
    uint8_t blend_enable;   // bit per colour target
    uint8_t alpha_to_coverage;
    uint8_t topology;       // 0 points, 1 lines, 2 triangles
    uint8_t not_lines;      // the polygon mode is not lines
    uint32_t write_mask[8];
    uint32_t zero;
};
static_assert(offsetof(PipelineKey, pass) == 8 && offsetof(PipelineKey, attrib) == 56 &&
              offsetof(PipelineKey, attrib_mask) == 440 && offsetof(PipelineKey, stride) == 444 &&
              offsetof(PipelineKey, divisor) == 512 && offsetof(PipelineKey, stream_mask) == 580 &&
              offsetof(PipelineKey, blend) == 584 && offsetof(PipelineKey, blend_enable) == 648 &&
              offsetof(PipelineKey, write_mask) == 652 && sizeof(PipelineKey) == 688);

struct VkPipelineRecord {
    PipelineKey key;
    uint64_t hash;
    VkPipeline pipeline;
    std::atomic<int32_t> state;  // VkShaderState; written release, read acquire
    uint8_t pending;             // counted as a pending compile
    ShaderJob job;
    VkPipelineRecord* next_made;  // every record of the boot, for the reset
};

// The formats and sample count of the bound targets: each colour target's
// mapped format (its view's format when the view names one), the depth and
// stencil formats of a depth or stencil target, the targets' sample count.
PassLayout vk_pass_layout(const ShadowRenderState* s);
// The key of a draw of the program with the state, into the pass, in the
// topology class (0 points, 1 lines, 2 triangles). The program's translation
// must be done (its vertex inputs and fragment outputs are read).
PipelineKey vk_pipeline_key(const ShadowRenderState* s, const PassLayout* pass, VkProgram* program, uint32_t topology);
// The same key written in place (a kept key is made again without a copy).
void vk_pipeline_key_into(PipelineKey* out, const ShadowRenderState* s, const PassLayout* pass, VkProgram* program,
                          uint32_t topology);
// The parts of a key that the state and the formats behind its colour
// targets feed, written again over a key made for the same program, pass
// and topology: the attributes the program reads, the strides and divisors
// of the streams they read (zero for streams no longer read), each pass
// target's write mask and blend, the blend enables, alpha to coverage and
// the polygon mode. True when any of them differs from what the key held.
bool vk_pipeline_key_restate(PipelineKey* out, const ShadowRenderState* s, const PassLayout* pass,
                             const VkProgram* program);
// The NVN window origin mode is lower left (0).
inline bool vk_origin_lower_left() { return nvn_window_origin_mode() == 0; }

// The table's hash of a key (never 0).
uint64_t vk_pipeline_hash(const PipelineKey* key);
// The table's record for the key, or null.
VkPipelineRecord* vk_pipeline_find(const PipelineKey* key, uint64_t hash);
// vk_pipeline_find with the key's hash, answered without the table when the
// key is one of the last few this thread found.
VkPipelineRecord* vk_pipeline_lookup(const PipelineKey* key);
// The pipeline of a draw of the program with the state, into the pass, in
// the topology class. The key is built and looked up only when something it
// is made of differs from the last draw's on this thread (the state's stamp,
// the formats behind the colour targets, the pass layout, the program, the
// topology class) or the table was reset since; else the last draw's key and
// record answer. A key the table
// lacks is obtained (vk_pipeline_obtain) and *missed set. *key points at this
// thread's copy of the draw's key, valid until its next call. Null only when
// the table is full.
VkPipelineRecord* vk_pipeline_for_draw(const ShadowRenderState* s, const PassLayout* pass, VkProgram* program,
                                       uint32_t topology, const PipelineKey** key, bool* missed);
// The draw's pipeline: the table's record, else one the prefetch queued for
// this key, else a new record whose creation is queued (pool B, inline in
// mode 1). *unforeseen is set when a new record had to be made. Null only when
// the table is full (logged once per boot).
VkPipelineRecord* vk_pipeline_obtain(const PipelineKey* key, bool* unforeseen);
// The prefetch's step for a key the table lacks: a ready program gets the
// record made and queued now (or the record handed over for the key earlier
// moved into the table); a pending one keeps the key until it is done. False
// when nothing was queued (failed program, full table, key present).
bool vk_pipeline_prefetch(const PipelineKey* key);
// Worker task: creates the record's VkPipeline and sets its state.
void vk_pipeline_create(void* record);

// A pipeline record for the key, not yet in any table; counted as pending
// outside mode 1.
VkPipelineRecord* vk_pipeline_record_new(const PipelineKey* key, uint64_t hash);
// Called by a program's finish for each key that waited for it: a record
// whose creation is queued (ready program) or one failed at once, left in
// the shader job map for the draw to take.
void vk_pipeline_hand_over(const PipelineKey* key, uint64_t hash, bool ready);

// NVN blend factor to Vulkan; an unknown value logs once and gives ONE.
VkBlendFactor vk_blend_factor(uint32_t nvn);
// NVN vertex attribute format byte to the VkFormat read, after the device's
// vertex-buffer support (an unsupported three-component format reads four).
VkFormat vk_vertex_format(uint32_t nvn);
// Whether the NVN colour format is an integer format (never blended).
bool vk_nvn_format_integer(uint32_t nvn);

// Pipelines created and failed this process.
struct VkPipelineCounts {
    uint64_t created;
    uint64_t failed;
};
VkPipelineCounts vk_pipeline_counts();

// Empties the table (records are freed by vk_programs_reset).
void vk_pipelines_reset_table();
// Counts the table's resets: a record kept under one generation is gone
// under the next.
uint64_t vk_pipelines_generation();
VkPipelineRecord* vk_pipelines_take_made();
