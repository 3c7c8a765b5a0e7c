// The rules of passes and clears that need no images: the render area of a
// pass from its targets, what a clear inside the pass does (nothing, an
// attachment clear or a draw with a small clear pipeline), and the cache of
// those clear pipelines, looked up by their whole key.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

#include "nvn/vulkan/shaders/vk_pipelines.h"  // PassLayout

// One attachment of a pass: its backend size and the base level its view
// selects (0 without).
struct PassTarget {
    uint32_t width, height, level;
    uint32_t samples;
    uint8_t present;  // the slot has an attachment view
};
// The render area: the smallest attachment (sizes shifted by their level, at
// least 1); 16 x 16 when no slot has a view. *samples_mixed is set when the
// attachments' sample counts differ (such a pass cannot be begun).
void vk_pass_area(const PassTarget* targets, int count, uint32_t* width, uint32_t* height, bool* samples_mixed);


enum ClearAction : int32_t {
    CLEAR_NOTHING = 0,
    CLEAR_ATTACHMENT = 1,  // vkCmdClearAttachments over the scissor
    CLEAR_DRAW = 2,        // a full-target triangle with a clear pipeline
};
struct ClearRequest {
    int32_t index;           // colour target, -1 depth-stencil
    uint32_t channel_mask;   // colour: 4 bits
    uint8_t clear_depth, clear_stencil;
    uint32_t stencil_mask;   // stencil write mask
};
// What a clear does in the pass; *aspects gets the depth and stencil aspects
// of an attachment clear of depth-stencil (0 for colour).
ClearAction vk_clear_action(const ClearRequest& r, const PassLayout& pass, const VkRect2D& scissor,
                            VkImageAspectFlags* aspects);

struct ClearKey {
    int32_t index;
    uint32_t depth_stencil, kind, channel_mask, clear_depth, clear_stencil;
    uint32_t color_count, depth_format, stencil_format, samples;
    uint32_t color_format[8];
};
ClearKey vk_clear_key(const ClearRequest& r, uint32_t kind, const PassLayout& pass);
uint64_t vk_clear_key_hash(const ClearKey& k);

// 256 slots, probed linearly from the hash's low byte; a hit needs the whole
// key. A full table replaces the last probed slot and destroys its pipeline.
struct ClearPipelineCache {
    struct Slot {
        uint64_t hash;  // 0 free
        ClearKey key;
        VkPipeline pipeline;  // null: creation failed, the key clears nothing
    } slot[256];
    uint64_t replaced;
};
// The slot holding the key (*hit true), or the slot to fill for it (its old
// pipeline, if any, already handed to destroy).
ClearPipelineCache::Slot* vk_clear_cache_slot(ClearPipelineCache* c, const ClearKey& k, bool* hit,
                                              void (*destroy)(VkPipeline));
