// The view cache, texture bindings and attachments, null images, depth copies
// and the first layout change of new images.
#include "nvn/vulkan/textures/vk_image_view.h"

#include <atomic>

#include "diag/log.h"
#include "nvn/host_texture.h"
#include "nvn/texture_view.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/textures/vk_format_map.h"
#include "nvn/vulkan/textures/vk_texture.h"
#include "nvn/vulkan/textures/vk_texture_upload.h"
#include "nvn/vulkan/textures/vk_view_rules.h"

namespace {

// kSlots is a power of two so that & (kSlots - 1) wraps indices; kProbe is how many slots from the
// home slot a lookup examines.
constexpr uint32_t kSlots = 16384;
constexpr uint32_t kProbe = 16;
// Caps on log lines for failed view creation and view type mismatches, counted through atomics so
// concurrent callers share them.
constexpr int kViewFailLogs = 20;
constexpr int kMismatchLogs = 30;
// Depth copies form a ring of 16 reused in turn; nulls hold one image per wanted type 0 to 9.
constexpr uint32_t kDepthCopies = 16;
constexpr uint32_t kNullTypes = 10;

// An empty slot has a null owner; tag1 and tag2 pack every view parameter, so a hit needs the same
// record and identical parameters.
struct ViewSlot {
    BackendTexture* owner;
    uint64_t tag1, tag2;
    VkImageView view;
};

// source, source_image and size together identify what the copy follows, so a record whose image
// was re-created or resized misses and gets a new copy.
struct DepthCopy {
    BackendTexture* source;
    VkImage source_image;
    uint32_t width, height;
    BackendTexture depth;
    uint64_t refreshed;  // submission number of the last refresh
};

// The slots, nulls and depth copies are guarded by vk_textures_lock; the atomics may be read
// without it. generation starts at 1.
struct ViewState {
    ViewSlot slots[kSlots];
    std::atomic<uint32_t> generation{1};
    std::atomic<uint64_t> created{0};
    std::atomic<int> fail_logs{0}, mismatch_logs{0};
    BackendTexture nulls[kNullTypes];
    VkImageView null_views[kNullTypes];
    DepthCopy depth_copies[kDepthCopies];
    uint32_t depth_cursor;
};
ViewState g_views;

// Mixes the record address with both tags, folds the high half into the low and masks to the 16384
// slots.
uint32_t home_slot(const BackendTexture* r, uint64_t t1, uint64_t t2) {
    const uint64_t h = (uint64_t(uintptr_t(r)) * 0x9E3779B97F4A7C15ull) ^ (t1 * 0xC2B2AE3D27D4EB4Full) ^
                       (t2 * 0x165667B19E3779F9ull);
    return uint32_t(h ^ (h >> 32)) & (kSlots - 1);
}

// Wanted 2 makes a 3D image, 0 and 6 make 1D, the rest 2D; 3 and 5 get six cube-compatible layers.
// The clear is recorded on the upload command buffer behind a full barrier, so later sampling sees
// zeros.
VkImageView null_view_make(uint32_t index, uint32_t wanted) {
    BackendTexture& r = g_views.nulls[index];
    VkImageCreateInfo ci = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.imageType = wanted == 2 ? VK_IMAGE_TYPE_3D : (wanted == 0 || wanted == 6) ? VK_IMAGE_TYPE_1D : VK_IMAGE_TYPE_2D;
    ci.format = VK_FORMAT_R8G8B8A8_UNORM;
    ci.extent = {1, 1, 1};
    ci.mipLevels = 1;
    const bool cube = wanted == 3 || wanted == 5;
    ci.arrayLayers = cube ? 6 : 1;
    if (cube) ci.flags = VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    VmaAllocationCreateInfo ai;
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VK_CHECK(vmaCreateImage(g_vk.vma, &ci, &ai, &r.image, &r.allocation, nullptr));
    r.format = ci.format;
    r.width = r.height = r.depth = 1;
    r.layers = ci.arrayLayers, r.levels = 1, r.samples = 1;
    r.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    r.view_type = vk_wanted_view_type(wanted);
    VkCommandBuffer cb = vk_cmd_upload();
    vk_image_init_general(cb, r.image, VK_IMAGE_ASPECT_COLOR_BIT);
    const VkClearColorValue zero = {};
    const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, VK_REMAINING_ARRAY_LAYERS};
    vkCmdClearColorImage(cb, r.image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
    vk_cmd_full_barrier(cb);
    // The record lives in g_views.nulls, so the pointer the cache keys on stays valid for the
    // process.
    return vk_image_view(&r, r.view_type, r.format, 0, 1, 0, r.layers, {}, VK_IMAGE_ASPECT_COLOR_BIT);
}

}  // namespace

// The source stage is NONE and the old layout UNDEFINED because a new image has no contents to
// keep; every later use here (clears, copies, views) assumes GENERAL.
void vk_image_init_general(VkCommandBuffer cb, VkImage image, uint32_t aspect) {
    VkImageMemoryBarrier2 b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    b.srcStageMask = VK_PIPELINE_STAGE_2_NONE;
    b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    VkDependencyInfo dep = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    g_vkd.vkCmdPipelineBarrier2(cb, &dep);
}

VkImageView vk_image_view(BackendTexture* r, uint32_t view_type, uint32_t format, uint32_t base_level,
                          uint32_t level_count, uint32_t base_layer, uint32_t layer_count,
                          VkComponentMapping swizzle, uint32_t aspect) {
    if (!r || !r->image) return VK_NULL_HANDLE;
    // tag1 holds view_type in bits 0-7, format 8-39, base_level 40-47, level_count 48-55, aspect
    // 56-63; tag2 holds base_layer 0-15, layer_count 16-31 and a byte per swizzle component.
    const uint64_t t1 = uint64_t(view_type) | uint64_t(format) << 8 | uint64_t(base_level) << 40 |
                        uint64_t(level_count) << 48 | uint64_t(aspect) << 56;
    const uint64_t t2 = uint64_t(base_layer) | uint64_t(layer_count) << 16 | uint64_t(swizzle.r) << 32 |
                        uint64_t(swizzle.g) << 40 | uint64_t(swizzle.b) << 48 | uint64_t(swizzle.a) << 56;
    // Held across the probe, the creation and the slot write, so two callers cannot fill the same
    // slot with different views.
    vk_textures_lock();
    const uint32_t home = home_slot(r, t1, t2);
    ViewSlot* slot = nullptr;
    // Linear probe: the first empty slot ends the search and is where a new view goes; a matching
    // entry returns its cached view.
    for (uint32_t i = 0; i < kProbe; ++i) {
        ViewSlot& s = g_views.slots[(home + i) & (kSlots - 1)];
        if (!s.owner) {
            slot = &s;
            break;
        }
        if (s.owner == r && s.tag1 == t1 && s.tag2 == t2) {
            VkImageView v = s.view;
            vk_textures_unlock();
            return v;
        }
    }
    // All 16 probed slots hold other views: the slot just past the window is taken. With home
    // 16380 the probe covers 16380 to 16383 and 0 to 11, and slot 12 is replaced.
    if (!slot) slot = &g_views.slots[(home + kProbe) & (kSlots - 1)];
    VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = r->image;
    vi.viewType = VkImageViewType(view_type);
    vi.format = VkFormat(format);
    vi.components = swizzle;
    vi.subresourceRange = {aspect, base_level, level_count, base_layer, layer_count};
    VkImageView view = VK_NULL_HANDLE;
    VkResult res = vkCreateImageView(g_vk.dev, &vi, nullptr, &view);
    // A failure caches nothing, so the next call with the same parameters tries again; only the
    // first 20 failures are logged.
    if (res != VK_SUCCESS) {
        if (g_views.fail_logs.fetch_add(1) < kViewFailLogs)
            rt_log("[vk] view failed: type %d fmt %d (image fmt %d) levels %u+%u layers %u+%u\n", int(view_type),
                   int(format), int(r->format), base_level, level_count, base_layer, layer_count);
        vk_textures_unlock();
        return VK_NULL_HANDLE;
    }
    g_views.created.fetch_add(1, std::memory_order_relaxed);
    // The replaced occupant's view is freed deferred and the generation raised, so memos holding
    // that view know to look again.
    if (slot->owner) {
        vk_defer_view_free(slot->view);
        g_views.generation.fetch_add(1);
    }
    *slot = {r, t1, t2, view};
    vk_textures_unlock();
    return view;
}

// The generation is raised even when the record has no views; all 16384 slots are scanned because
// a record's views can sit anywhere.
void vk_image_views_drop(BackendTexture* r) {
    vk_textures_lock();
    g_views.generation.fetch_add(1);
    for (ViewSlot& s : g_views.slots)
        if (s.owner == r) {
            vk_defer_view_free(s.view);
            s = {};
        }
    vk_textures_unlock();
}

uint32_t vk_view_generation() { return g_views.generation.load(); }
void vk_view_generation_raise() { g_views.generation.fetch_add(1); }
uint64_t vk_views_created() { return g_views.created.load(); }

// Wanted types of 10 or more fall back to index 1, the 2D image; each null image is made once,
// under the lock, on first request.
VkImageView vk_null_view(uint32_t wanted) {
    const uint32_t index = wanted < kNullTypes ? wanted : 1;
    vk_textures_lock();
    if (!g_views.null_views[index]) g_views.null_views[index] = null_view_make(index, index);
    VkImageView v = g_views.null_views[index];
    vk_textures_unlock();
    return v;
}

namespace {

// A record without image gives the null view when sampled but VK_NULL_HANDLE for an attachment.
VkImageView view_of(HostTexture* t, BackendTexture* r, const NvnTextureView* view, bool attachment, uint32_t wanted) {
    if (!r->image) return attachment ? VK_NULL_HANDLE : vk_null_view(wanted);
    uint32_t format = r->format;
    uint32_t base_level = 0, level_count = 0, base_layer = 0, layer_count = 0;
    if (view) {
        // The view's own format is honoured only for colour images still in the texture's mapped
        // format, and only when class-compatible with it.
        if ((view->present & NVN_VIEW_FORMAT) && r->aspect == VK_IMAGE_ASPECT_COLOR_BIT &&
            r->format == uint32_t(vk_nvn_vk_format(t->format))) {
            // A view format the image cannot take keeps the image's own.
            const VkFormat f = vk_nvn_vk_format(view->format);
            if (vk_format_view_compatible(VkFormat(r->format), f)) format = f;
        }
        if (view->present & NVN_VIEW_LEVELS) base_level = view->base_level, level_count = view->level_count;
        if (view->present & NVN_VIEW_LAYERS) base_layer = view->first_layer, layer_count = view->layer_count;
    }
    // Without a view, or without level or layer fields, the requests stay 0 and vk_view_range
    // resolves them against the image's level and layer counts.
    const VkViewRange levels = vk_view_range(base_level, level_count, r->levels);
    const VkViewRange layers = vk_view_range(base_layer, layer_count, r->layers);
    const VkComponentMapping identity = {};
    if (attachment) {
        uint32_t layer = layers.base;
        // A 3D attachment becomes a 2D view of one slice: depth 8 at level 2 has 2 slices, so a
        // requested layer 5 is clamped to 1. The raw first_layer is used here, not layers.base.
        if (r->depth > 1) {
            const uint32_t slices = r->depth >> levels.base;
            const uint32_t last = slices > 1 ? slices - 1 : 0;
            layer = (view && (view->present & NVN_VIEW_LAYERS)) ? view->first_layer : 0;
            if (layer > last) layer = last;
        }
        return vk_image_view(r, VK_IMAGE_VIEW_TYPE_2D, format, levels.base, 1, layer, 1, identity, r->aspect);
    }
    // A depth-stencil image is sampled through its depth aspect alone.
    const uint32_t aspect =
        r->aspect == (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT) ? uint32_t(VK_IMAGE_ASPECT_DEPTH_BIT) : r->aspect;
    // Multisampled images are not sampled through this path; the null view stands in.
    if (r->samples >= 2) return vk_null_view(wanted);
    VkComponentMapping swizzle = identity;
    // Only colour images get a swizzle: the view's when it carries one, else the texture's, with
    // alpha forced to one for formats the table flags.
    if (r->aspect == VK_IMAGE_ASPECT_COLOR_BIT) {
        const uint8_t* nvn = view && (view->present & NVN_VIEW_SWIZZLE) ? view->swizzle : t->swizzle;
        swizzle = vk_view_swizzle(nvn, vk_nvn_format_alpha_one(t->format));
    }
    const VkImageViewType want = vk_wanted_view_type(wanted);
    // A shape the image cannot provide logs (first 30 times) and binds the null view.
    const VkViewShape shape =
        vk_view_reconcile(want, VkImageViewType(r->view_type), r->width, r->height, layers, r->layers);
    if (!shape.ok) {
        if (g_views.mismatch_logs.fetch_add(1) < kMismatchLogs)
            rt_log("[tex] type mismatch: want %d have %d (%ux%ux%u target %u fmt %#x layers %u)\n", int(want),
                   int(r->view_type), t->width, t->height, t->depth, t->target, t->format, r->layers);
        return vk_null_view(wanted);
    }
    VkImageView v = vk_image_view(r, shape.type, format, levels.base, levels.count, shape.base_layer,
                                  shape.layer_count, swizzle, aspect);
    // A failed creation also falls back to the null view, so a sampled binding never gets
    // VK_NULL_HANDLE.
    return v ? v : vk_null_view(wanted);
}

}  // namespace

VkImageView vk_texture_for_type(HostTexture* t, const NvnTextureView* view, bool attachment, uint32_t wanted) {
    return view_of(t, vk_texture_get(t, attachment), view, attachment, wanted);
}

VkImageView vk_texture_view_from(HostTexture* t, BackendTexture* from, const NvnTextureView* view, uint32_t wanted) {
    return view_of(t, from, view, false, wanted);
}

// Only single-sample colour images in R32_SFLOAT or R16_UNORM qualify, mapped to D32_SFLOAT or
// D16_UNORM with matching texel sizes.
VkImageView vk_depth_compare_view(HostTexture* t) {
    BackendTexture* r = t ? t->backend : nullptr;
    if (!r || !r->image || r->aspect != VK_IMAGE_ASPECT_COLOR_BIT || r->samples > 1) return VK_NULL_HANDLE;
    VkFormat depth_format;
    uint32_t texel_bytes;
    if (r->format == VK_FORMAT_R32_SFLOAT) depth_format = VK_FORMAT_D32_SFLOAT, texel_bytes = 4;
    else if (r->format == VK_FORMAT_R16_UNORM) depth_format = VK_FORMAT_D16_UNORM, texel_bytes = 2;
    else return VK_NULL_HANDLE;
    vk_textures_lock();
    DepthCopy* copy = nullptr;
    // All 16 entries are checked; a hit needs the same record, VkImage and size.
    for (DepthCopy& c : g_views.depth_copies)
        if (c.source == r && c.source_image == r->image && c.width == r->width && c.height == r->height) copy = &c;
    if (!copy) {
        // On a miss the cursor picks the next ring entry, whose old depth image is dropped before
        // the entry is reset and reused.
        copy = &g_views.depth_copies[g_views.depth_cursor++ % kDepthCopies];
        vk_texture_image_drop(&copy->depth);
        *copy = {};
        VkImageCreateInfo ci = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        ci.imageType = VK_IMAGE_TYPE_2D;
        ci.format = depth_format;
        ci.extent = {r->width, r->height, 1};
        ci.mipLevels = 1, ci.arrayLayers = 1;
        ci.samples = VK_SAMPLE_COUNT_1_BIT;
        ci.tiling = VK_IMAGE_TILING_OPTIMAL;
        ci.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
        VmaAllocationCreateInfo ai;
        ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        // On failure the entry is cleared, so it matches no source and is simply reused later.
        if (vmaCreateImage(g_vk.vma, &ci, &ai, &copy->depth.image, &copy->depth.allocation, nullptr) != VK_SUCCESS) {
            *copy = {};
            vk_textures_unlock();
            return VK_NULL_HANDLE;
        }
        copy->source = r, copy->source_image = r->image, copy->width = r->width, copy->height = r->height;
        copy->depth.format = depth_format;
        copy->depth.width = r->width, copy->depth.height = r->height, copy->depth.depth = 1;
        copy->depth.layers = copy->depth.levels = copy->depth.samples = 1;
        copy->depth.aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
        copy->depth.view_type = VK_IMAGE_VIEW_TYPE_2D;
        vk_image_init_general(vk_cmd_upload(), copy->depth.image, VK_IMAGE_ASPECT_DEPTH_BIT);
        rt_log("[vk] %ux%u colour texture sampled with depth comparison: through a depth copy (format %d -> %d)\n",
               r->width, r->height, int(r->format), int(depth_format));
    }
    // Refreshed at most once per submission: later calls before the next submit reuse the copy
    // already recorded. The stamp is set even when the ring has no room, so the copy then waits
    // for the next submission.
    if (copy->refreshed != vk_next_submission()) {
        copy->refreshed = vk_next_submission();
        // A 1024x1024 R32_SFLOAT texture needs 4 MiB of ring space; the colour level 0 goes to the
        // ring buffer and from there into the depth aspect, with full barriers after each step.
        const uint64_t bytes = uint64_t(r->width) * r->height * texel_bytes;
        RingSpan span = vk_ring_alloc(bytes, 16);
        if (span.buffer) {
            VkCommandBuffer cb = vk_cmd_upload();
            VkBufferImageCopy c = {};
            c.bufferOffset = span.offset;
            c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            c.imageExtent = {r->width, r->height, 1};
            vkCmdCopyImageToBuffer(cb, r->image, VK_IMAGE_LAYOUT_GENERAL, span.buffer, 1, &c);
            vk_cmd_full_barrier(cb);
            c.imageSubresource.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
            vkCmdCopyBufferToImage(cb, span.buffer, copy->depth.image, VK_IMAGE_LAYOUT_GENERAL, 1, &c);
            vk_cmd_full_barrier(cb);
        }
    }
    // The view is cached under the address of copy->depth, which stays fixed because the ring is
    // global.
    VkImageView v = vk_image_view(&copy->depth, VK_IMAGE_VIEW_TYPE_2D, depth_format, 0, 1, 0, 1, {},
                                  VK_IMAGE_ASPECT_DEPTH_BIT);
    vk_textures_unlock();
    return v;
}

// Reading an sRGB image through its UNORM format skips sRGB decoding, so the stored bytes come
// through unchanged.
VkImageView vk_picture_view(BackendTexture* b) {
    if (!b || !b->image || b->aspect != VK_IMAGE_ASPECT_COLOR_BIT) return VK_NULL_HANDLE;
    uint32_t format = b->format;
    if (format == VK_FORMAT_R8G8B8A8_SRGB) format = VK_FORMAT_R8G8B8A8_UNORM;
    if (format == VK_FORMAT_B8G8R8A8_SRGB) format = VK_FORMAT_B8G8R8A8_UNORM;
    const VkComponentMapping identity = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                                         VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
    return vk_image_view(b, VK_IMAGE_VIEW_TYPE_2D, format, 0, 1, 0, 1, identity, VK_IMAGE_ASPECT_COLOR_BIT);
}
