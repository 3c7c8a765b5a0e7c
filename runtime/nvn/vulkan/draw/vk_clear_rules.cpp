// Pass areas, clear actions and the clear pipeline cache.
#include "nvn/vulkan/draw/vk_clear_rules.h"

#include <cstring>

// The area is the smallest present attachment at its selected level, so the pass never renders
// past any of them; for example a 1920-wide target at level 1 (960) and an 800-wide one at level 0
// give a width of 800.
void vk_pass_area(const PassTarget* targets, int count, uint32_t* width, uint32_t* height, bool* samples_mixed) {
    uint32_t w = 0, h = 0, samples = 0;
    bool any = false;
    *samples_mixed = false;
    for (int i = 0; i < count; i++) {
        const PassTarget& t = targets[i];
        if (!t.present) continue;
        // A level of 32 or more would be an undefined shift, so it gives 0, which the clamp below
        // raises to 1.
        uint32_t lw = t.level < 32 ? t.width >> t.level : 0, lh = t.level < 32 ? t.height >> t.level : 0;
        if (lw < 1) lw = 1;
        if (lh < 1) lh = 1;
        if (!any || lw < w) w = lw;
        if (!any || lh < h) h = lh;
        // Only present slots are compared, each with the one before it, so any change of sample
        // count among them sets the flag.
        if (any && t.samples != samples) *samples_mixed = true;
        samples = t.samples;
        any = true;
    }
    *width = any ? w : 16;
    *height = any ? h : 16;
}

ClearAction vk_clear_action(const ClearRequest& r, const PassLayout& pass, const VkRect2D& scissor,
                            VkImageAspectFlags* aspects) {
    *aspects = 0;
    // An empty scissor clears nothing, whatever the request asks.
    if (scissor.extent.width == 0 || scissor.extent.height == 0) return CLEAR_NOTHING;
    if (r.index >= 0) {
        // A colour index past the pass's count, past 8, or on a slot with no format (0) has no
        // attachment to clear.
        if ((uint32_t)r.index >= pass.count || r.index >= 8 || pass.colour[r.index] == 0)
            return CLEAR_NOTHING;
        if ((r.channel_mask & 0xF) == 0) return CLEAR_NOTHING;
        // vkCmdClearAttachments cannot mask channels, so only a full mask of 0xF uses it; a
        // partial mask such as 0x7 needs the draw.
        return (r.channel_mask & 0xF) == 0xF ? CLEAR_ATTACHMENT : CLEAR_DRAW;
    }
    // Checked before the aspects are gathered: a stencil clear whose write mask is not 0xFF must
    // be drawn, and the whole request then goes to the draw.
    if (r.clear_stencil && (r.stencil_mask & 0xFF) != 0xFF && pass.stencil) return CLEAR_DRAW;
    if (r.clear_depth && pass.depth) *aspects |= VK_IMAGE_ASPECT_DEPTH_BIT;
    if (r.clear_stencil && pass.stencil) *aspects |= VK_IMAGE_ASPECT_STENCIL_BIT;
    return *aspects ? CLEAR_ATTACHMENT : CLEAR_NOTHING;
}

ClearKey vk_clear_key(const ClearRequest& r, uint32_t kind, const PassLayout& pass) {
    ClearKey k;
    // Zeroing first sets every byte, padding included, so the bytewise hash and the memcmp in the
    // cache compare only what the fields hold.
    memset(&k, 0, sizeof k);
    k.index = r.index;
    k.depth_stencil = r.index < 0;
    k.kind = kind;
    k.channel_mask = r.channel_mask & 0xF;
    k.clear_depth = r.clear_depth;
    k.clear_stencil = r.clear_stencil;
    k.color_count = pass.count;
    k.depth_format = pass.depth;
    k.stencil_format = pass.stencil;
    k.samples = pass.samples;
    memcpy(k.color_format, pass.colour, sizeof k.color_format);
    return k;
}

uint64_t vk_clear_key_hash(const ClearKey& k) {
    const uint8_t* p = (const uint8_t*)&k;
    uint64_t h = 0xCBF29CE484222325ull;
    // Each byte of the key is xored in and then multiplied, so equal keys always give equal
    // hashes.
    for (size_t i = 0; i < sizeof k; i++) h = (h ^ p[i]) * 0x100000001B3ull;
    return h ? h : 1;  // 0 marks a free slot
}

ClearPipelineCache::Slot* vk_clear_cache_slot(ClearPipelineCache* c, const ClearKey& k, bool* hit,
                                              void (*destroy)(VkPipeline)) {
    uint64_t h = vk_clear_key_hash(k);
    uint32_t at = (uint32_t)(h & 0xFF);
    ClearPipelineCache::Slot* s = nullptr;
    for (int i = 0; i < 256; i++) {
        s = &c->slot[(at + i) & 0xFF];
        // A free slot ends the probe: keys are only ever placed in the first free slot on their
        // path, so the key cannot lie further on.
        if (s->hash == 0) break;
        if (s->hash == h && memcmp(&s->key, &k, sizeof k) == 0) {
            *hit = true;
            return s;
        }
    }
    *hit = false;
    // s is the last slot probed: the free one the loop stopped at, or, when all 256 are taken, the
    // slot 255 steps after the start.
    if (s->hash != 0) {
        // The table is full: the last probed slot is taken over; its pipeline
        // would otherwise be lost for good.
        if (s->pipeline && destroy) destroy(s->pipeline);
        c->replaced++;
    }
    s->hash = h;
    s->key = k;
    // A null pipeline with *hit false tells the caller that it must create the pipeline for this
    // slot.
    s->pipeline = VK_NULL_HANDLE;
    return s;
}
