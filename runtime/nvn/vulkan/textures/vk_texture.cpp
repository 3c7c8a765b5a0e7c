// Backend texture records: sharing by storage, image creation with format
// fallbacks and device limits, render-scale re-creation, release, and the
// deferred destruction of images and views.
#include "nvn/vulkan/textures/vk_texture.h"

#include <pthread.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "diag/log.h"
#include "nvn/host_texture.h"
#include "nvn/nvn_format.h"
#include "nvn/texture_builder.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/textures/bc_decoder.h"
#include "nvn/vulkan/textures/vk_format_map.h"
#include "nvn/vulkan/textures/vk_image_view.h"
#include "nvn/vulkan/textures/vk_texture_patch.h"
#include "nvn/vulkan/vk_calls.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

namespace {

// bucket_of reduces with %, so any bucket count works here.
constexpr uint32_t kBuckets = 4096;
// Caps on how many alias, unsupported-format and clamp messages are logged; all threads share them
// through the atomic counters below.
constexpr int kAliasLogs = 5;
constexpr int kUnsupportedLogs = 20;
constexpr int kLimitLogs = 20;
// Each listener array holds at most this many; further registrations are ignored.
constexpr int kListeners = 8;

// One entry per aliasable record. It is keyed by guest address and every shape field checked in
// alias_matches, so textures at the same address with a different shape get separate records;
// entries are chained through next within their address's bucket.
struct AliasEntry {
    uint64_t address;
    uint32_t format, width, height, depth, levels, target, samples;
    BackendTexture* record;
    AliasEntry* next;
};

// A pending destruction: a nonzero view means a view, otherwise image and allocation; it runs once
// vk_completed_submission reaches submission.
struct DeferredFree {
    uint64_t image, allocation, view, submission;
};

// The lock is recursive because locked paths nest: vk_texture_record holds it while
// vk_texture_image_drop, vk_deferred_free_run and vk_defer_image_free lock it again.
struct TextureState {
    // One lock for the records' tables: the game's threads finalise textures
    // while the recording thread creates and frees them.
    pthread_mutex_t lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    AliasEntry* buckets[kBuckets];
    // Lists the host texture that created each listed record; a record's live_index is its 1-based
    // position here, and 0 when it is not listed.
    HostTexture** live;
    uint32_t live_count, live_cap;
    DeferredFree* deferred;
    uint32_t deferred_count, deferred_cap;
    void (*listeners[kListeners])(BackendTexture*);
    int listener_count;
    void (*release_listeners[kListeners])(const HostTexture*);
    int release_listener_count;
    const HostTexture** released_list;  // released since the last run
    uint32_t released_count, released_cap;
    int no_alias = -1;  // RAVOVE_NO_TEX_ALIAS, read once
    int bc_soft = -1;   // RAVOVE_BC_SOFT, read once
    // limit_logs counts clamps; released counts every vk_texture_release call with a non-null
    // texture.
    std::atomic<int> alias_logs{0}, unsupported_logs{0}, limit_logs{0};
    std::atomic<uint64_t> released{0};
};
TextureState g_tex;

bool env_set(const char* name) { return env_get(name) != nullptr; }

// The first call reads the environment into the int; later calls return the stored result.
bool no_alias() {
    if (g_tex.no_alias < 0) g_tex.no_alias = env_set("RAVOVE_NO_TEX_ALIAS");
    return g_tex.no_alias != 0;
}

// Enabled only by a value that parses as a nonzero integer; an unset, 0 or non-numeric value
// leaves it off.
bool bc_soft() {
    if (g_tex.bc_soft < 0) {
        const char* v = env_get("RAVOVE_BC_SOFT");
        g_tex.bc_soft = v && strtol(v, nullptr, 10) != 0;
    }
    return g_tex.bc_soft != 0;
}

// Drops the low 9 bits, so addresses in the same 512-byte block share a bucket, then scatters by
// multiplying. Example: 0x1200 >> 9 = 9, 9 * 2481 = 22329, 22329 % 4096 = 1849.
uint32_t bucket_of(uint64_t address) { return uint32_t((uint32_t(address) >> 9) * 2481u) % kBuckets; }

// Only textures backed by nonzero guest memory inside the guest range are shared, and none when
// RAVOVE_NO_TEX_ALIAS is set.
bool aliasable(const HostTexture* t) { return t->address != 0 && plat_guest_range_contains(t->address, 1) && !no_alias(); }

bool alias_matches(const AliasEntry* e, const HostTexture* t) {
    return e->address == t->address && e->format == t->format && e->width == t->width && e->height == t->height &&
           e->depth == t->depth && e->levels == t->levels && e->target == t->target && e->samples == t->samples;
}

// Grows by doubling from 1024 and stores the new count as the record's 1-based index; allocation
// failure ends the process.
void live_append(HostTexture* t, BackendTexture* r) {
    if (g_tex.live_count == g_tex.live_cap) {
        g_tex.live_cap = g_tex.live_cap ? g_tex.live_cap * 2 : 1024;
        g_tex.live = (HostTexture**)realloc(g_tex.live, sizeof(HostTexture*) * g_tex.live_cap);
        if (!g_tex.live) {
            rt_log("FATAL: out of memory (texture list)\n");
            rt_fatal();
        }
    }
    g_tex.live[g_tex.live_count++] = t;
    r->live_index = int32_t(g_tex.live_count);
}

// Swap-remove: the last entry fills the hole and its record's index is updated. Example: with
// three entries, removing live_index 1 moves the third entry to position 1 and sets its live_index
// to 1.
void live_remove(BackendTexture* r) {
    const uint32_t i = uint32_t(r->live_index - 1);
    r->live_index = 0;
    HostTexture* last = g_tex.live[--g_tex.live_count];
    if (i == g_tex.live_count) return;
    g_tex.live[i] = last;
    if (last->backend) last->backend->live_index = int32_t(i + 1);
}

// A shared record stays listed under the texture that created it; this checks that t is that
// texture, so releasing an aliasing texture leaves the listing alone.
bool listed_by(const BackendTexture* r, const HostTexture* t) {
    return r->live_index > 0 && uint32_t(r->live_index) <= g_tex.live_count && g_tex.live[r->live_index - 1] == t;
}

// Grows by doubling from 256; entries are appended, and vk_deferred_free_run compacts them in
// order.
void defer(DeferredFree d) {
    if (g_tex.deferred_count == g_tex.deferred_cap) {
        g_tex.deferred_cap = g_tex.deferred_cap ? g_tex.deferred_cap * 2 : 256;
        g_tex.deferred = (DeferredFree*)realloc(g_tex.deferred, sizeof(DeferredFree) * g_tex.deferred_cap);
        if (!g_tex.deferred) {
            rt_log("FATAL: out of memory (deferred frees)\n");
            rt_fatal();
        }
    }
    g_tex.deferred[g_tex.deferred_count++] = d;
}

// Frees a record whose last texture went (lock held).
void record_free(BackendTexture* r, uint64_t storage) {
    // Free listeners run first, while the record's image and views still exist.
    for (int i = 0; i < g_tex.listener_count; ++i) g_tex.listeners[i](r);
    if (g_vk.frame_target == r) g_vk.frame_target = nullptr;
    // storage must be the address the entry was inserted under so that the right bucket is
    // searched; 0 skips the table.
    if (storage) {
        for (AliasEntry** e = &g_tex.buckets[bucket_of(storage)]; *e; e = &(*e)->next)
            if ((*e)->record == r) {
                AliasEntry* dead = *e;
                *e = dead->next;
                free(dead);
                break;
            }
    }
    // The image goes through the deferred queue before the record memory itself is freed.
    if (r->live_index) live_remove(r);
    vk_texture_image_drop(r);
    free(r);
}

// Where the record is entered in the alias table (0: not entered).
uint64_t storage_of(BackendTexture* r, const HostTexture* t) {
    // Returns t's address only if the record is chained in that address's bucket, so records never
    // entered in the table report 0.
    if (!t || !t->address) return 0;
    for (AliasEntry* e = g_tex.buckets[bucket_of(t->address)]; e; e = e->next)
        if (e->record == r) return t->address;
    return 0;
}

// Codes 49 to 54 are also the depth-stencil range tested in vk_texture_image_create; every other
// code is treated as colour.
VkImageAspectFlags aspect_of(uint32_t nvn_format) {
    if (nvn_format == 49) return VK_IMAGE_ASPECT_STENCIL_BIT;
    if (nvn_format >= 50 && nvn_format <= 52) return VK_IMAGE_ASPECT_DEPTH_BIT;
    if (nvn_format == 53 || nvn_format == 54) return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    return VK_IMAGE_ASPECT_COLOR_BIT;
}

// Relies on the core ASTC enum values being contiguous from 4x4 UNORM to 12x12 SRGB.
bool is_astc(VkFormat f) { return f >= VK_FORMAT_ASTC_4x4_UNORM_BLOCK && f <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK; }

// Counts levels down to 1 along the largest dimension, floor(log2(max)) + 1. Example: 1920x1080x1
// halves ten times from 1920 to 1, giving 11.
uint32_t full_chain(uint32_t w, uint32_t h, uint32_t d) {
    uint32_t m = w > h ? w : h;
    if (d > m) m = d;
    uint32_t n = 1;
    while (m > 1) m >>= 1, ++n;
    return n;
}

// Creates the image, retrying out of device memory first after freeing what
// the GPU finished with, then in host-preferred memory.
VkResult image_make(const VkImageCreateInfo& ci, VkImage* image, VmaAllocation* allocation) {
    VmaAllocationCreateInfo ai;
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkResult r = vmaCreateImage(g_vk.vma, &ci, &ai, image, allocation, nullptr);
    // vk_deferred_free_run takes the recursive texture lock, so this retry works while the caller
    // holds it.
    if (r == VK_ERROR_OUT_OF_DEVICE_MEMORY) {
        vk_deferred_free_run();
        r = vmaCreateImage(g_vk.vma, &ci, &ai, image, allocation, nullptr);
    }
    if (r == VK_ERROR_OUT_OF_DEVICE_MEMORY) {
        ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
        r = vmaCreateImage(g_vk.vma, &ci, &ai, image, allocation, nullptr);
    }
    return r;
}

}  // namespace

void vk_textures_lock() { pthread_mutex_lock(&g_tex.lock); }
void vk_textures_unlock() { pthread_mutex_unlock(&g_tex.lock); }

// Only single-sampled 2D textures with flags bit 8 set, at least 32x16 and with an aspect ratio
// near 16:9, follow the render scale. Example: 1280x720 (1.78) qualifies, while 1024x768 (1.33)
// does not.
bool vk_texture_scalable(uint32_t target, uint32_t samples, uint32_t flags, uint32_t width, uint32_t height,
                         bool no_scale) {
    if (no_scale || target != NVN_TARGET_2D || samples > 1 || !(flags & 8) || width < 32 || height < 16)
        return false;
    const float aspect = float(width) / float(height);
    return aspect > 1.74f && aspect < 1.81f;
}

VkTextureShape vk_texture_shape(const HostTexture* t, float scale_x, float scale_y, const VkTextureLimits& limits) {
    VkTextureShape s = {};
    // Zero extents become 1 before scaling; a scaled extent is rounded and never drops below 1.
    // Example: 1280x720 at scale 1.5 becomes 1920x1080.
    s.width = t->width ? t->width : 1;
    s.height = t->height ? t->height : 1;
    if (scale_x != 1.0f || scale_y != 1.0f) {
        const long w = lroundf(scale_x * float(s.width)), h = lroundf(scale_y * float(s.height));
        s.width = w > 1 ? uint32_t(w) : 1;
        s.height = h > 1 ? uint32_t(h) : 1;
    }
    s.depth = 1, s.layers = 1, s.type = VK_IMAGE_TYPE_2D;
    switch (t->target) {
    case NVN_TARGET_1D: s.type = VK_IMAGE_TYPE_1D, s.height = 1; break;
    case NVN_TARGET_3D: s.type = VK_IMAGE_TYPE_3D, s.depth = t->depth ? t->depth : 1; break;
    // A 1D array keeps its layer count in height.
    case NVN_TARGET_1D_ARRAY: s.type = VK_IMAGE_TYPE_1D, s.layers = t->height ? t->height : 1, s.height = 1; break;
    case NVN_TARGET_2D_ARRAY:
    case NVN_TARGET_2D_MULTISAMPLE_ARRAY: s.layers = t->depth ? t->depth : 1; break;
    case NVN_TARGET_CUBEMAP: s.layers = 6; break;
    // A cube array's depth is its layer count; 0 gives one cube.
    case NVN_TARGET_CUBEMAP_ARRAY: s.layers = t->depth ? t->depth : 6; break;
    default: break;
    }
    // The device's limits; a cube array holds whole cubes.
    const bool cube = t->target == NVN_TARGET_CUBEMAP || t->target == NVN_TARGET_CUBEMAP_ARRAY;
    // Cube textures use the cube limit and other 2D images the 2D limit; layers are checked
    // separately against max_layers.
    const uint32_t max_extent = s.type == VK_IMAGE_TYPE_1D ? limits.max_1d
                                : s.type == VK_IMAGE_TYPE_3D ? limits.max_3d
                                : cube                        ? limits.max_cube
                                                              : limits.max_2d;
    VkTextureShape want = s;
    if (s.width > max_extent) s.width = max_extent;
    if (s.height > max_extent) s.height = max_extent;
    if (s.depth > max_extent) s.depth = max_extent;
    if (s.layers > limits.max_layers) s.layers = limits.max_layers;
    // Rounds down to whole cubes, with at least one: 14 layers become 12, and 4 become 6.
    if (t->target == NVN_TARGET_CUBEMAP_ARRAY) s.layers = s.layers < 6 ? 6 : s.layers / 6 * 6;
    if ((s.width != want.width || s.height != want.height || s.depth != want.depth || s.layers != want.layers) &&
        g_tex.limit_logs.fetch_add(1) < kLimitLogs)
        rt_log("[vk] texture %ux%ux%u layers %u target %u clamped to %ux%ux%u layers %u\n", want.width, want.height,
               want.depth, want.layers, t->target, s.width, s.height, s.depth, s.layers);
    // Levels are the full chain of the clamped extent, capped by the guest's count; multisampled
    // images get one level.
    s.levels = full_chain(s.width, s.height, s.depth);
    const uint32_t guest_levels = t->levels ? t->levels : 1;
    if (s.levels > guest_levels) s.levels = guest_levels;
    s.samples = 1;
    if (t->samples >= 2) s.samples = t->samples, s.levels = 1;
    if (s.type == VK_IMAGE_TYPE_1D) s.view_type = s.layers >= 2 ? VK_IMAGE_VIEW_TYPE_1D_ARRAY : VK_IMAGE_VIEW_TYPE_1D;
    else if (s.type == VK_IMAGE_TYPE_3D) s.view_type = VK_IMAGE_VIEW_TYPE_3D;
    else if (t->target == NVN_TARGET_CUBEMAP) s.view_type = VK_IMAGE_VIEW_TYPE_CUBE;
    else if (t->target == NVN_TARGET_CUBEMAP_ARRAY) s.view_type = VK_IMAGE_VIEW_TYPE_CUBE_ARRAY;
    else if (s.layers >= 2 || t->target == NVN_TARGET_2D_ARRAY || t->target == NVN_TARGET_2D_MULTISAMPLE_ARRAY)
        s.view_type = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    else s.view_type = VK_IMAGE_VIEW_TYPE_2D;
    // A cube view needs a square single-sampled image of 6 layers or more
    // (made cube-compatible); otherwise the faces are a 2D array.
    const bool cube_able = s.layers >= 6 && s.samples == 1 && s.width == s.height;
    if ((s.view_type == VK_IMAGE_VIEW_TYPE_CUBE || s.view_type == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY) && !cube_able)
        s.view_type = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    return s;
}

void vk_texture_image_create(HostTexture* t, BackendTexture* r) {
    float sx = 1.0f, sy = 1.0f;
    // The scale used is recorded so that vk_texture_record can tell when the render scale has
    // changed.
    if (r->scalable) vk_render_scale_get(&sx, &sy);
    r->scale_x = sx, r->scale_y = sy;
    const VkPhysicalDeviceLimits& dl = g_vk.props.limits;
    const VkTextureLimits limits = {dl.maxImageDimension1D, dl.maxImageDimension2D, dl.maxImageDimension3D,
                                    dl.maxImageDimensionCube, dl.maxImageArrayLayers};
    const VkTextureShape s = vk_texture_shape(t, sx, sy, limits);

    VkFormat format = vk_nvn_vk_format(t->format);
    r->astc_block_width = r->astc_block_height = r->astc_srgb = 0;
    r->bc_kind = 0;
    VkFormatProperties props = {};
    vkGetPhysicalDeviceFormatProperties(g_vk.phys, format, &props);
    const uint32_t bc_kind = bc_soft_kind(t->format);
    const VkFormatFeatureFlags needed = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
    // Falls back when the format cannot be both sampled and written by transfers, or when
    // RAVOVE_BC_SOFT forces software BC decoding.
    if ((props.optimalTilingFeatures & needed) != needed || (bc_kind && bc_soft())) {
        const NvnFormatInfo* info = nvn_format_info(t->format);
        // BC formats get an uncompressed target, and bc_kind tells the upload which decoder to
        // run.
        if (bc_kind && (info->bytes == 8 || info->bytes == 16)) {
            r->bc_kind = uint8_t(bc_kind);
            if (bc_kind == BC_SOFT_BC6HU || bc_kind == BC_SOFT_BC6HS) format = VK_FORMAT_R16G16B16A16_SFLOAT;
            else if (bc_kind == BC_SOFT_BC4S || bc_kind == BC_SOFT_BC5S) format = VK_FORMAT_R8G8B8A8_SNORM;
            else if ((t->format >= 69 && t->format <= 72) || t->format == 78) format = VK_FORMAT_R8G8B8A8_SRGB;
            else format = VK_FORMAT_R8G8B8A8_UNORM;
        } else if (is_astc(format) && info->bytes == 16) {
            // ASTC keeps its block size and sRGB flag so that the upload can decode into RGBA8.
            r->astc_block_width = info->block_width;
            r->astc_block_height = info->block_height;
            r->astc_srgb = t->format >= 135;
            format = r->astc_srgb ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM;
        } else if (format == VK_FORMAT_R4G4B4A4_UNORM_PACK16) {
            format = VK_FORMAT_R8G8B8A8_UNORM;  // the upload widens each texel
        } else {
            if (g_tex.unsupported_logs.fetch_add(1) < kUnsupportedLogs)
                rt_log("[vk] format %d (nvn %#x) not supported: RGBA8 instead\n", int(format), t->format);
            format = VK_FORMAT_R8G8B8A8_UNORM;
        }
        // Re-queried so that the colour-attachment check below sees the replacement format.
        vkGetPhysicalDeviceFormatProperties(g_vk.phys, format, &props);
    }

    const bool depth_stencil = t->format >= 49 && t->format <= 54;
    VkImageCreateInfo ci = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.imageType = s.type;
    ci.format = format;
    ci.extent = {s.width, s.height, s.depth};
    ci.mipLevels = s.levels;
    ci.arrayLayers = s.layers;
    ci.samples = VkSampleCountFlagBits(s.samples);
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    // Depth-stencil images get depth-stencil attachment usage; colour images get colour attachment
    // only when the format supports it, plus MUTABLE_FORMAT so views may use another compatible
    // format.
    if (depth_stencil) {
        ci.usage |= VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    } else {
        if (props.optimalTilingFeatures & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT)
            ci.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        ci.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    }
    // The same condition as cube_able in vk_texture_shape, so a cube view type is kept only when
    // the image is cube-compatible.
    if (s.type == VK_IMAGE_TYPE_2D && s.layers >= 6 && s.samples == 1 && s.width == s.height)
        ci.flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    // Lets slices of a renderable 3D image be viewed as 2D array layers.
    if (s.type == VK_IMAGE_TYPE_3D && (ci.usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT))
        ci.flags |= VK_IMAGE_CREATE_2D_ARRAY_COMPATIBLE_BIT;

    VkImageAspectFlags aspect = aspect_of(t->format);
    VkResult res = image_make(ci, &r->image, &r->allocation);
    // Retried once as a plain RGBA8 colour image. Decode state is cleared so the upload no longer
    // converts into a decoded format, and a second failure goes to VK_CHECK.
    if (res != VK_SUCCESS) {
        rt_log("[vk] image creation failed (%d): nvn fmt %#x %ux%ux%u target %u\n", int(res), t->format, t->width,
               t->height, t->depth, t->target);
        ci.format = VK_FORMAT_R8G8B8A8_UNORM;
        ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                   VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        ci.flags &= ~VkImageCreateFlags(VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT);
        ci.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
        VK_CHECK(image_make(ci, &r->image, &r->allocation));
        aspect = VK_IMAGE_ASPECT_COLOR_BIT;
        r->astc_block_width = r->astc_block_height = r->astc_srgb = 0;
        r->bc_kind = 0;
    }
    r->format = ci.format;
    r->width = s.width, r->height = s.height, r->depth = s.depth;
    r->layers = s.layers, r->levels = s.levels, r->samples = s.samples;
    r->aspect = aspect;
    r->view_type = s.view_type;
    // If the retry dropped cube compatibility, cube view types become 2D arrays.
    if (!(ci.flags & VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT) &&
        (r->view_type == VK_IMAGE_VIEW_TYPE_CUBE || r->view_type == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY))
        r->view_type = VK_IMAGE_VIEW_TYPE_2D_ARRAY;

    // A new image starts as zeros: a render target whose guest storage holds
    // only zeros (or that has none) gets no upload, and a first draw that
    // loads it must read zeros. Compressed blocks cannot be cleared; a
    // sampled texture's upload writes every block.
    VkCommandBuffer cb = vk_cmd_upload();
    // Runs before the clears, which name VK_IMAGE_LAYOUT_GENERAL.
    vk_image_init_general(cb, r->image, aspect);
    const VkImageSubresourceRange range = {aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    if (aspect & (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)) {
        const VkClearDepthStencilValue zero = {0.0f, 0};
        vkCmdClearDepthStencilImage(cb, r->image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
        // Orders the clear before any upload or draw recorded after it.
        vk_cmd_full_barrier(cb);
    } else if (r->format < VK_FORMAT_BC1_RGB_UNORM_BLOCK || r->format > VK_FORMAT_ASTC_12x12_SRGB_BLOCK) {
        // Reached only for formats outside BC1 through ASTC 12x12 SRGB, the core block-compressed
        // range.
        const VkClearColorValue zero = {};
        vkCmdClearColorImage(cb, r->image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
        vk_cmd_full_barrier(cb);
    }
}

// The handles are reset below, so a second drop queues nothing more for this image.
void vk_texture_image_drop(BackendTexture* r) {
    vk_textures_lock();
    vk_image_views_drop(r);
    if (r->image) vk_defer_image_free(r->image, r->allocation);
    r->image = VK_NULL_HANDLE;
    r->allocation = nullptr;
    vk_textures_unlock();
}

BackendTexture* vk_texture_record(HostTexture* t) {
    // Takes the lock-free path when the texture already has a record; the rescale check below
    // still runs.
    BackendTexture* r = t->backend;
    if (!r) {
        vk_textures_lock();
        // An existing record with the same address and shape is shared and gains a reference.
        if (aliasable(t)) {
            for (AliasEntry* e = g_tex.buckets[bucket_of(t->address)]; e; e = e->next)
                if (alias_matches(e, t)) {
                    r = e->record;
                    break;
                }
        }
        if (r) {
            if (g_tex.alias_logs.fetch_add(1) < kAliasLogs)
                rt_log("[vk] texture %p (%ux%u f%#x %s) aliases storage %llx\n", (void*)t, t->width, t->height,
                       t->format, t->label, (unsigned long long)t->address);
            r->refs++;
            t->backend = r;
        } else {
            // Reclaims finished deferred frees before allocating a new record and image.
            vk_deferred_free_run();
            r = (BackendTexture*)calloc(1, sizeof(BackendTexture));
            if (!r) {
                rt_log("FATAL: out of memory (texture record)\n");
                rt_fatal();
            }
            r->refs = 1;
            // The new entry is pushed at the head of its bucket.
            if (aliasable(t)) {
                AliasEntry* e = (AliasEntry*)malloc(sizeof(AliasEntry));
                if (!e) {
                    rt_log("FATAL: out of memory (alias entry)\n");
                    rt_fatal();
                }
                *e = {t->address, t->format, t->width, t->height, t->depth, t->levels, t->target, t->samples, r,
                      g_tex.buckets[bucket_of(t->address)]};
                g_tex.buckets[bucket_of(t->address)] = e;
            }
            // QUINTREL_NO_SCALE is read on each record creation.
            r->scalable = vk_texture_scalable(t->target, t->samples, t->flags, t->width, t->height,
                                              env_set("QUINTREL_NO_SCALE"));
            vk_texture_image_create(t, r);
            t->backend = r;
            // Only the creating texture is listed; textures that alias the record later are not.
            live_append(t, r);
            vk_textures_unlock();
            return r;
        }
        vk_textures_unlock();
    }
    // When the render scale has changed, the image is re-created at the new size; the new image
    // starts cleared, and the old contents are not copied.
    if (r->scalable) {
        float sx, sy;
        vk_render_scale_get(&sx, &sy);
        if (sx != r->scale_x || sy != r->scale_y) {
            vk_textures_lock();
            vk_texture_image_drop(r);
            vk_deferred_free_run();
            vk_texture_image_create(t, r);
            vk_textures_unlock();
        }
    }
    return r;
}

void vk_texture_release(HostTexture* t) {
    if (!t) return;
    // Counts every non-null release, even of a texture that has no record.
    g_tex.released.fetch_add(1, std::memory_order_relaxed);
    vk_textures_lock();
    BackendTexture* r = t->backend;
    t->backend = nullptr;
    // The last presented texture is shown again by repeats: not this one.
    if (g_vk.last_texture == t) g_vk.last_texture = nullptr;
    // Release listeners are not called here: the texture is queued for vk_textures_released_run,
    // and only while listeners are registered.
    if (g_tex.release_listener_count) {
        if (g_tex.released_count == g_tex.released_cap) {
            g_tex.released_cap = g_tex.released_cap ? g_tex.released_cap * 2 : 256;
            g_tex.released_list =
                (const HostTexture**)realloc(g_tex.released_list, sizeof(HostTexture*) * g_tex.released_cap);
            if (!g_tex.released_list) {
                rt_log("FATAL: out of memory (released textures)\n");
                rt_fatal();
            }
        }
        g_tex.released_list[g_tex.released_count++] = t;
    }
    if (r) {
        // The storage address is looked up before the record can be freed.
        const uint64_t storage = storage_of(r, t);
        if (listed_by(r, t)) live_remove(r);
        // The record is freed when its last texture is released.
        if (--r->refs <= 0) record_free(r, storage);
    }
    vk_textures_unlock();
}

// Frees records whatever their reference count: first those reached through live textures, then
// any left in the alias table.
void vk_textures_release_all() {
    vk_textures_lock();
    const uint32_t live = g_tex.live_count;
    while (g_tex.live_count) {
        // Popped from the end, so each live_remove takes the tail and moves no other entry.
        HostTexture* t = g_tex.live[g_tex.live_count - 1];
        BackendTexture* r = t->backend;
        t->backend = nullptr;
        const uint64_t storage = storage_of(r, t);
        // Forced to one so that the free below happens even if other textures share the record.
        r->refs = 1;
        record_free(r, storage);  // removes t from the live list
    }
    // Records whose creating texture was finalised while others shared them.
    for (uint32_t b = 0; b < kBuckets; ++b)
        while (AliasEntry* e = g_tex.buckets[b]) record_free(e->record, e->address);
    // Runs only the frees whose submission has completed; the rest stay queued.
    vk_deferred_free_run();
    vk_textures_unlock();
    // The count covers listed textures only, not records freed from the alias table.
    rt_log("[vk] reboot: %d textures released\n", int(live));
}

uint64_t vk_textures_released() { return g_tex.released.load(); }

uint32_t vk_textures_live() {
    vk_textures_lock();
    const uint32_t n = g_tex.live_count;
    vk_textures_unlock();
    return n;
}

// Free listeners are called with the lock held and the record still intact.
void vk_texture_on_free(void (*listener)(BackendTexture*)) {
    vk_textures_lock();
    if (g_tex.listener_count < kListeners) g_tex.listeners[g_tex.listener_count++] = listener;
    vk_textures_unlock();
}

void vk_texture_on_release(void (*listener)(const HostTexture*)) {
    vk_textures_lock();
    if (g_tex.release_listener_count < kListeners) g_tex.release_listeners[g_tex.release_listener_count++] = listener;
    vk_textures_unlock();
}

void vk_textures_released_run() {
    vk_textures_lock();
    // Each queued texture goes to every release listener in registration order with the lock held;
    // the list is then emptied but its memory kept.
    for (uint32_t i = 0; i < g_tex.released_count; ++i)
        for (int l = 0; l < g_tex.release_listener_count; ++l) g_tex.release_listeners[l](g_tex.released_list[i]);
    g_tex.released_count = 0;
    vk_textures_unlock();
}

uint64_t vk_defer_image_free(VkImage image, VmaAllocation allocation) {
    // Takes the next submission number before locking; the image is destroyed once that submission
    // completes, and the number is returned.
    const uint64_t n = vk_next_submission();
    vk_textures_lock();
    defer({uint64_t(image), uint64_t(allocation), 0, n});
    vk_textures_unlock();
    return n;
}

uint64_t vk_defer_view_free(VkImageView view) {
    const uint64_t n = vk_next_submission();
    vk_textures_lock();
    defer({0, 0, uint64_t(view), n});
    vk_textures_unlock();
    return n;
}

void vk_deferred_free_run() {
    // Does nothing without a device.
    if (!g_vk.dev) return;
    vk_textures_lock();
    if (g_tex.deferred_count) {
        const uint64_t done = vk_completed_submission();
        uint32_t kept = 0;
        // Compacts in place, keeping pending entries in order. Example: with done at 10 and
        // entries for submissions 9, 11 and 10, 9 and 10 are destroyed and 11 moves to index 0.
        for (uint32_t i = 0; i < g_tex.deferred_count; ++i) {
            const DeferredFree& d = g_tex.deferred[i];
            if (d.submission > done) {
                g_tex.deferred[kept++] = d;
            } else if (d.view) {
                vkDestroyImageView(g_vk.dev, VkImageView(d.view), nullptr);
            } else {
                vmaDestroyImage(g_vk.vma, VkImage(d.image), VmaAllocation(d.allocation));
            }
        }
        g_tex.deferred_count = kept;
    }
    vk_textures_unlock();
}

uint32_t vk_deferred_count() {
    vk_textures_lock();
    const uint32_t n = g_tex.deferred_count;
    vk_textures_unlock();
    return n;
}
