// Copies between guest memory and textures (kinds 44 and 45). An upload
// stages the guest rows in the transient ring and copies them on the GPU; a
// read-back copies the image into the readback buffer, waits for the GPU and
// writes the rows into guest memory at once, so the game sees them when the
// record has run. The region and strides are the game's: the guest range is
// checked against guest memory and the region against the image level
// before anything is recorded.
#include <cstring>

#include "diag/log.h"
#include "nvn/host_texture.h"
#include "nvn/nvn_format.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/exec/vk_copy_alias.h"
#include "nvn/vulkan/exec/vk_exec.h"
#include "nvn/vulkan/exec/vk_shadow_state.h"
#include "nvn/vulkan/exec/vk_transfer_layout.h"
#include "nvn/vulkan/textures/vk_format_map.h"
#include "nvn/vulkan/textures/vk_image_view.h"
#include "nvn/vulkan/textures/vk_texture.h"
#include "nvn/vulkan/textures/vk_texture_patch.h"
#include "nvn/vulkan/textures/vk_texture_upload.h"
#include "platform/plat.h"

namespace {

constexpr int kSiteUpload = 3570;
constexpr int kSiteReadback = 3612;
constexpr int kSoftLogs = 5;
constexpr int kSkipLogs = 8;
// A read-back larger than this is not made: no guest texture level of the
// device's largest size needs more.
constexpr uint64_t kReadbackMax = 256ull << 20;

bool operand(const HostCommandRecord* r, HostTextureRef* ref) {
    if (r->size - NVN_RECORD_HEADER < sizeof *ref) return false;
    memcpy(ref, r + 1, sizeof *ref);
    return ref->texture != nullptr;
}

void skip(const char* what, const HostTexture* t, const char* why) {
    g_vk_exec.transfers_skipped++;
    if (g_vk_exec.transfers_skipped <= kSkipLogs)
        rt_log("[vk] %s of texture %p (%ux%u f%#x): %s, skipped\n", what, (const void*)t, t->width, t->height,
               t->format, why);
}

uint32_t level_size(uint32_t size, uint32_t level) { return size >> level ? size >> level : 1; }

// The bytes one texel of the image's copied aspect takes in a buffer.
uint32_t image_texel_bytes(const BackendTexture* b, uint32_t aspect, uint32_t guest_texel) {
    if (aspect == VK_IMAGE_ASPECT_STENCIL_BIT) return 1;
    if (aspect == VK_IMAGE_ASPECT_DEPTH_BIT) return b->format == VK_FORMAT_D16_UNORM ? 2 : 4;
    return guest_texel;
}

// The image region of a copy, checked against the image: the level exists,
// the texels lie inside it (block-aligned for block formats), the layers or
// slices exist, and the image holds the guest format's texels. False (with
// the reason) when not.
bool image_region(const TransferLayout& l, const BackendTexture* b, uint32_t img_w, uint32_t img_h,
                  VkBufferImageCopy* c, const char** why) {
    *why = "multisampled image";
    if (b->samples > 1) return false;
    *why = "region outside the image";
    if (l.level >= b->levels || l.x < 0 || l.y < 0 || l.z < 0) return false;
    const uint64_t w = level_size(img_w, l.level), h = level_size(img_h, l.level);
    const uint64_t d = level_size(b->depth, l.level);
    if (uint64_t(l.x) + l.width > w || uint64_t(l.y) + l.height > h) return false;
    if (l.layered ? uint64_t(l.z) + l.depth_count > b->layers : uint64_t(l.z) + l.depth_count > d) return false;
    if (l.x % l.block_width || l.y % l.block_height || (l.width % l.block_width && uint64_t(l.x) + l.width != w) ||
        (l.height % l.block_height && uint64_t(l.y) + l.height != h))
        return false;
    const uint32_t aspect = b->aspect & VK_IMAGE_ASPECT_DEPTH_BIT ? uint32_t(VK_IMAGE_ASPECT_DEPTH_BIT) : b->aspect;
    *why = "the image holds texels of another size";
    if (image_texel_bytes(b, aspect, l.texel_bytes) != l.texel_bytes) return false;
    *c = {};
    c->imageSubresource.aspectMask = aspect;
    c->imageSubresource.mipLevel = l.level;
    c->imageSubresource.baseArrayLayer = l.layered ? uint32_t(l.z) : 0;
    c->imageSubresource.layerCount = l.layered ? l.depth_count : 1;
    c->imageOffset = {l.x, l.y, l.layered ? 0 : l.z};
    c->imageExtent = {l.width, l.height, l.layered ? 1 : l.depth_count};
    return true;
}

// The image's own format is the guest format's (not a fallback the upload
// converts into).
bool own_format(const HostTexture* t, const BackendTexture* b) {
    return b->format == uint32_t(vk_nvn_vk_format(t->format)) && !b->bc_kind && !b->astc_block_width;
}

// A temporary image of the texture's unscaled size holding the scaled
// image's level 0 and layer 0, blitted down; recorded into cb.
VkImage unscaled_copy(const HostTexture* t, const BackendTexture* b, VkCommandBuffer cb, VmaAllocation* mem) {
    VkImageCreateInfo ci = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = VkFormat(b->format);
    ci.extent = {t->width ? t->width : 1, t->height ? t->height : 1, 1};
    ci.mipLevels = 1;
    ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkImage small = VK_NULL_HANDLE;
    if (vmaCreateImage(g_vk.vma, &ci, &ai, &small, mem, nullptr) != VK_SUCCESS) {
        rt_log("FATAL: vmaCreateImage(g_vk.vma, &ci, &ai, &srcimg, &small_mem, NULL)\n");
        rt_fatal();
    }
    vk_image_init_general(cb, small, b->aspect);
    VkFormatProperties props = {};
    vkGetPhysicalDeviceFormatProperties(g_vk.phys, ci.format, &props);
    const bool linear = props.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
    VkImageBlit blit = {};
    blit.srcSubresource = {b->aspect, 0, 0, 1};
    blit.srcOffsets[1] = {int32_t(b->width), int32_t(b->height), 1};
    blit.dstSubresource = {b->aspect, 0, 0, 1};
    blit.dstOffsets[1] = {int32_t(ci.extent.width), int32_t(ci.extent.height), 1};
    vkCmdBlitImage(cb, b->image, VK_IMAGE_LAYOUT_GENERAL, small, VK_IMAGE_LAYOUT_GENERAL, 1, &blit,
                   linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST);
    vk_cmd_full_barrier(cb);
    return small;
}

}  // namespace

// x1 = the guest source address.
void vk_copy_buffer_to_texture(const HostCommandRecord* r) {
    g_vk_exec.op_label = "buf2tex";
    feedback_mark_stale(nullptr);
    HostTextureRef ref;
    const uint64_t src = r->x[0];
    if (!operand(r, &ref) || !src) return;
    HostTexture* t = ref.texture;
    vk_copy_alias_resolve(t, 0, "upload");
    vk_pass_end(kSiteUpload);
    TransferLayout l;
    if (!vk_transfer_layout(t, ref, g_vk_state.copy_row_stride, g_vk_state.copy_image_stride, 1, &l)) return;
    vk_texture_get(t, false);
    BackendTexture* b = vk_texture_get_for_write(t);
    if (b->aspect == (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)) return;
    if (b->bc_kind || b->astc_block_width) {
        static int logs = 0;
        if (logs++ < kSoftLogs) rt_log("[vk] buffer -> ASTC texture copy skipped (%ux%u)\n", t->width, t->height);
        return;
    }
    l.layered = b->layers >= 2 && b->depth == 1;  // layers or slices, by the image
    const uint64_t bytes = vk_transfer_source_bytes(l), staging = vk_transfer_staging_bytes(l);
    if (!bytes || !staging) return;
    if (!plat_guest_range_contains(src, bytes)) return skip("buffer -> texture copy", t, "source outside guest memory");
    const char* why = "";
    VkBufferImageCopy c;
    if (!own_format(t, b)) return skip("buffer -> texture copy", t, "the image has a converted format");
    if (!image_region(l, b, b->width, b->height, &c, &why)) return skip("buffer -> texture copy", t, why);
    RingSpan span = vk_ring_alloc(staging, 16);
    if (!span.buffer) return skip("buffer -> texture copy", t, "too large for the transient ring");
    vk_transfer_stage(l, (const uint8_t*)(uintptr_t)src, span.host);
    c.bufferOffset = span.offset;
    c.bufferRowLength = uint32_t(l.blocks_per_row * l.block_width);
    c.bufferImageHeight = uint32_t(l.rows * l.block_height);
    VkCommandBuffer cb = vk_cmd_main();
    vk_cmd_full_barrier(cb);
    vkCmdCopyBufferToImage(cb, span.buffer, b->image, VK_IMAGE_LAYOUT_GENERAL, 1, &c);
    g_vk_exec.transfers++;
}

// x4 = the guest destination address.
void vk_copy_texture_to_buffer(const HostCommandRecord* r) {
    HostTextureRef ref;
    const uint64_t dst = r->x[3];
    if (!operand(r, &ref) || dst < VK_HEAP_WINDOW_BASE) return;
    HostTexture* t = ref.texture;
    // A destination that has not received its deferred copy reads its source.
    BackendTexture* from = vk_copy_alias_source(t);
    vk_pass_end(kSiteReadback);
    TransferLayout l;
    if (!vk_transfer_layout(t, ref, g_vk_state.copy_row_stride, g_vk_state.copy_image_stride, 1, &l) ||
        !vk_transfer_readable(l))
        return;
    BackendTexture* b = from ? from : vk_texture_get(t, false);
    l.layered = b->layers >= 2 && b->depth == 1;
    float sx = 1.0f, sy = 1.0f;
    vk_texture_scale(t, &sx, &sy);
    const bool unscale = (sx != 1.0f || sy != 1.0f) && !(ref.has_view && (ref.view.present & NVN_VIEW_LEVELS)) &&
                         !(t->format >= 49 && t->format <= 54);
    const uint64_t bytes = vk_transfer_source_bytes(l);
    const uint64_t row_bytes = l.blocks_per_row * l.bytes_per_block;
    if (!bytes) return;
    const char* what = "texture -> buffer copy";
    if (!plat_guest_range_contains(dst, bytes)) return skip(what, t, "destination outside guest memory");
    if (bytes > kReadbackMax) return skip(what, t, "larger than the readback buffer may grow");
    if (l.row_stride < row_bytes) return skip(what, t, "row stride below a row's bytes");
    // Slices in the buffer are image-stride apart: whole rows of texels.
    if (l.depth_count > 1 && (l.image_stride % l.row_stride || l.image_stride / l.row_stride < l.rows))
        return skip(what, t, "image stride not a whole number of rows");
    if (b->bc_kind || b->astc_block_width || !own_format(t, b))
        return skip(what, t, "the image holds converted texels");
    const char* why = "";
    VkBufferImageCopy c;
    if (!image_region(l, b, unscale ? t->width : b->width, unscale ? t->height : b->height, &c, &why))
        return skip(what, t, why);
    VkCommandBuffer cb = vk_cmd_main();
    vk_cmd_full_barrier(cb);
    VkImage image = b->image;
    VkImage small = VK_NULL_HANDLE;
    VmaAllocation small_mem = nullptr;
    if (unscale) image = small = unscaled_copy(t, b, cb, &small_mem);
    RingSpan rb = vk_readback_buffer(bytes);
    c.bufferOffset = 0;
    c.bufferRowLength = uint32_t(l.row_stride / l.bytes_per_block * l.block_width);
    c.bufferImageHeight = uint32_t((l.depth_count > 1 ? l.image_stride / l.row_stride : l.rows) * l.block_height);
    vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_GENERAL, rb.buffer, 1, &c);
    vk_cmd_full_barrier(cb);
    vk_wait_reason("texture -> buffer readback");
    vk_flush_and_wait();
    // Only the texel bytes: the padding between rows keeps the game's bytes.
    uint8_t* out = (uint8_t*)(uintptr_t)dst;
    for (uint64_t s = 0; s < l.depth_count; s++)
        for (uint64_t row = 0; row < l.rows; row++) {
            const uint64_t at = s * l.image_stride + row * l.row_stride;
            memcpy(out + at, rb.host + at, row_bytes);
        }
    g_vk_exec.write_generation++;
    g_vk_exec.transfers++;
    if (small) vmaDestroyImage(g_vk.vma, small, small_mem);
}
