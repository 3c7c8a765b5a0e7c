// One stage's descriptor set under the translated shaders' binding
// convention (set 0 vertex and compute, 1 fragment, 2 geometry): constant
// buffers copied into the transient ring (memoised), global memory as the
// imported guest heap (or its device address, or a packed copy), the
// render-scale, tint and global-memory-map blocks, and texture slots from
// descriptors the caller made. Recording thread only.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>

#include "nvn/host_commands.h"
#include "nvn/translator/shader_translate.h"
#include "nvn/vulkan/draw/vk_binding_rules.h"
#include "nvn/vulkan/shaders/vk_spirv_reflect.h"

struct HostTexture;

struct BindStageIn {
    // The program's fields first: the stage memo compares them as one block.
    const SpirvBinding* bindings;  // the program's reflected bindings
    VkDescriptorSetLayout layout;
    const ShaderTranslation* tr;
    uint64_t code;                 // the stage's code address and size (CB1 follows the code)
    uint32_t binding_count;
    uint32_t code_size;
    int32_t stage;                 // 0 vertex, 1 fragment, 2 geometry, 5 compute
    uint32_t set;                  // the set index to fill
    // 0, or a number from vk_bind_program_version taken whenever any of the
    // program's fields above is written: inputs of the same non-zero
    // version hold the same program's fields, and the stage memo compares
    // this word alone for them. A caller that fills the input per call
    // leaves it 0 (the memo then compares the fields).
    uint64_t program_version;
    const NvnBufferRange* uniform;  // the stage's 18 uniform-buffer slots
    const NvnBufferRange* storage;  // the stage's 16 storage-buffer slots
    const float* header;           // RScale's four floats, or null (1, 1, 0, 0)
    const uint8_t* tint;           // 32 bytes or null (zeros)
    const uint32_t* groups;        // compute group counts, or null
    const VkDescriptorImageInfo* textures;  // slots below the texture count (64)
    const float (*scales)[2];      // their render scales (64), or null
    VkDescriptorImageInfo no_texture;       // for slots past the count or without a descriptor
    const GmapBlock* dispatch_gmap;         // the dispatch's map (compute), or null
    uint8_t given;  // vk_bind_given of the pointers above, or 0: worked out per call
};

// Which of a stage's optional inputs are given (non-null), and whether its
// sets are memoised (a graphics stage at set index 0..2). A caller whose
// record keeps the same pointers, stage and set index across calls fills
// BindStageIn::given once.
enum : uint8_t {
    BIND_GIVEN_UNIFORM = 1,
    BIND_GIVEN_STORAGE = 2,
    BIND_GIVEN_HEADER = 4,
    BIND_GIVEN_TINT = 8,
    BIND_GIVEN_TEXTURES = 16,
    BIND_GIVEN_SCALES = 32,
    BIND_GIVEN_MEMO = 64,
};
constexpr size_t BIND_PROGRAM_BYTES = offsetof(BindStageIn, stage);
static_assert(offsetof(BindStageIn, bindings) == 0 && BIND_PROGRAM_BYTES == 40, "the program's block");
inline uint8_t vk_bind_given(const BindStageIn& in) {
    return (in.uniform ? BIND_GIVEN_UNIFORM : 0) | (in.storage ? BIND_GIVEN_STORAGE : 0) |
           (in.header ? BIND_GIVEN_HEADER : 0) | (in.tint ? BIND_GIVEN_TINT : 0) |
           (in.textures ? BIND_GIVEN_TEXTURES : 0) | (in.scales ? BIND_GIVEN_SCALES : 0) |
           (in.stage != 5 && in.set < 3 ? BIND_GIVEN_MEMO : 0);
}

// A program version never handed out before (never 0).
uint64_t vk_bind_program_version();

// A filled set and the offsets of its dynamic uniform buffers, in binding
// order (what vkCmdBindDescriptorSets takes with it). The version is taken
// from one counter whenever the set or an offset is written: two of the
// same version hold the same set and offsets.
struct BoundSet {
    VkDescriptorSet set;
    uint32_t dynamic_count;
    uint32_t offsets[VK_SET_DYNAMIC_MAX];
    uint64_t version;
};

// Fills every binding of the set index the program declares. Uniform blocks
// of dynamic bindings pass their ring offsets beside the set, so a set with
// the same layout, buffers, ring buffers and images as one written earlier
// in this submission is that set again; otherwise a new one is allocated
// from the current slot's pools and written in one update. The answer is
// kept per set index (0..2): it holds until the next call for that index.
const BoundSet* vk_bind_resources(const BindStageIn& in);

// Binds a draw's sets 0..count-1 under the layout at the graphics bind
// point, from the first that differs from what this command buffer has
// bound there (by version); answers the number of sets bound.
// The filter forgets what is bound at vk_bind_sets_reset (a render pass
// begins: other binders may have used the bind point in between) and when
// the command buffer changes.
uint32_t vk_bind_sets(VkCommandBuffer cb, VkPipelineLayout layout, const BoundSet* const* sets, uint32_t count);
void vk_bind_sets_reset();

struct ShadowRenderState;
// One texture slot of a stage's translation: the handle at the slot's offset
// in the stage's bound handles (offsets 25..287), its texture pool entry, the
// view of the wanted type (the draw's feedback snapshot for a 2D binding of a
// snapshotted texture, the depth copy for a 2D depth comparison) and the
// sampler pool's sampler. Anything unresolved reads the null image of the
// wanted type with the linear basic sampler, scale (1, 1) and size 0.
void vk_texture_binding(const ShadowRenderState& s, int32_t stage, const ShaderTranslation* tr, int slot,
                        VkDescriptorImageInfo* out, float scale[2], uint32_t size[2]);
// The texture of a slot (null when unresolved).
HostTexture* vk_texture_of_slot(const ShadowRenderState& s, int32_t stage, const TextureSlot& slot);

// The stage's storage buffers inside the heap window become GPU-written pages.
void vk_storage_gpu_marks(const NvnBufferRange* storage);

struct VkBindStats {
    uint64_t block_hits, block_copies, gfast_packed, gfast_fallback;
    uint64_t texture_memo_hits, texture_memo_misses;
    uint64_t sets_written;   // sets allocated and written (the rest were kept sets)
    uint64_t sets_memo;      // sets taken again from a stage's last inputs without being looked up
    uint64_t sets_retextured;  // a stage's last set with other textures (kept or written)
    uint64_t binds;          // vk_bind_sets calls that recorded a bind
};
VkBindStats vk_bind_stats();
