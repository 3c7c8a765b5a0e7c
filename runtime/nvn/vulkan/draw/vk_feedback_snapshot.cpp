// Feedback snapshots on the GPU: slot textures resolved through the bound
// texture handles and pool, snapshot images made in the backend's shape and
// copied level by level in GENERAL layout.
#include "nvn/vulkan/draw/vk_feedback_snapshot.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/log.h"
#include "nvn/host_pools.h"
#include "nvn/host_texture.h"
#include "nvn/translator/shader_translate.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/draw/vk_feedback.h"
#include "nvn/vulkan/draw/vk_pass.h"
#include "nvn/vulkan/exec/vk_copy_alias.h"
#include "nvn/vulkan/exec/vk_exec.h"
#include "nvn/vulkan/exec/vk_gpuprof.h"
#include "nvn/vulkan/exec/vk_shadow_state.h"
#include "nvn/vulkan/textures/vk_image_view.h"
#include "nvn/vulkan/textures/vk_texture.h"
#include "nvn/vulkan/textures/vk_texture_upload.h"
#include "platform/env_settings.h"

namespace {

constexpr int kSiteSnapshot = 2069;
constexpr uint32_t kMaxLevels = 16;

struct SnapshotState {
    int no_feedback, no_reuse;  // -1 unread
    bool listening;             // the release listener is registered
};
SnapshotState g_snap = {-1, -1, false};

bool env_once(int* v, const char* name) {
    if (*v < 0) *v = env_get(name) ? 1 : 0;
    return *v != 0;
}

void on_release(const HostTexture* texture) { vk_feedback_forget(texture); }

// The texture of a shader's texture slot: the handle word at its offset in
// the stage's bank, the texture id in its low 20 bits, the bound pool's entry.
HostTexture* slot_texture(int stage, uint32_t offset) {
    if (offset < 25 || offset > 287) return nullptr;
    const int index = ((int)offset - 32) / 8;  // towards zero: 25..31 give 0
    const uint32_t id = (uint32_t)(g_vk_state.textures[stage][index] & 0xFFFFF);
    const HostTexturePool* pool = g_vk_state.texture_pool;
    if (!pool || !pool->entries || id >= pool->count) return nullptr;
    return pool->entries[id].texture;
}

bool bound_target(const HostTexture* t) {
    const ShadowTargets& tg = g_vk_state.targets;
    if (t == tg.depth) return true;
    for (int i = 0; i < tg.color_count && i < NVN_COLOR_TARGETS; i++)
        if (tg.color[i] == t) return true;
    return false;
}

bool depth_writes() { return g_vk_state.depth_stencil.depth_test && g_vk_state.depth_stencil.depth_write; }

// The snapshot image of the entry in the backend's shape (kept when it has
// it already), in GENERAL layout.
void snapshot_image(BackendTexture& img, const BackendTexture* b, uint32_t levels, VkCommandBuffer cb) {
    if (img.image && img.width == b->width && img.height == b->height && img.format == b->format &&
        img.levels == levels && img.samples == b->samples && img.aspect == b->aspect)
        return;
    if (img.image) {
        vk_image_views_drop(&img);
        vk_defer_image_free(img.image, img.allocation);
    }
    VkImageCreateInfo ci = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = (VkFormat)b->format;
    ci.extent = {b->width, b->height, 1};
    ci.mipLevels = levels;
    ci.arrayLayers = 1;
    ci.samples = (VkSampleCountFlagBits)b->samples;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    BackendTexture* d = &img;
    VK_CHECK(vmaCreateImage(g_vk.vma, &ci, &ai, &d->image, &d->allocation, NULL));
    img.format = b->format;
    img.view_type = VK_IMAGE_VIEW_TYPE_2D;
    img.width = b->width;
    img.height = b->height;
    img.depth = img.layers = 1;
    img.levels = levels;
    img.samples = b->samples;
    img.aspect = b->aspect;
    vk_image_init_general(cb, img.image, img.aspect);
}

// Debug frames: a 32-bit float depth texture just copied is saved as a
// greyscale picture stretched from its smallest to its largest depth
// ("build/fbdepth_<n>_src.pgm"). Read from the texture itself, which holds
// what the snapshot got.
void depth_dump(const BackendTexture* b) {
    static uint32_t dumps = 0;
    if (!(b->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) ||
        (b->format != VK_FORMAT_D32_SFLOAT && b->format != VK_FORMAT_D32_SFLOAT_S8_UINT))
        return;
    const uint64_t texels = (uint64_t)b->width * b->height;
    RingSpan rb = vk_readback_buffer(texels * 4);
    VkCommandBuffer cb = vk_cmd_main();
    vk_cmd_full_barrier(cb);
    VkBufferImageCopy c = {};
    c.imageSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
    c.imageExtent = {b->width, b->height, 1};
    vkCmdCopyImageToBuffer(cb, b->image, VK_IMAGE_LAYOUT_GENERAL, rb.buffer, 1, &c);
    vk_wait_reason("flush");
    vk_flush_and_wait();
    const float* d = (const float*)rb.host;
    float lo = d[0], hi = d[0];
    for (uint64_t i = 1; i < texels; i++) {
        if (d[i] < lo) lo = d[i];
        if (d[i] > hi) hi = d[i];
    }
    char path[64];
    snprintf(path, sizeof path, "build/fbdepth_%03u_src.pgm", dumps++);
    FILE* f = fopen(path, "wb");
    if (!f) {
        rt_log("[vk] saving %s failed: %s\n", path, strerror(errno));
        return;
    }
    fprintf(f, "P5 %u %u 255\n", b->width, b->height);
    for (uint64_t i = 0; i < texels; i++) fputc(hi > lo ? (int)((d[i] - lo) / (hi - lo) * 255.0f) : 0, f);
    const bool ok = fclose(f) == 0;
    if (ok) rt_log("[vk] saved %s (%ux%u depth %.6f..%.6f)\n", path, b->width, b->height, lo, hi);
    else rt_log("[vk] saving %s failed\n", path);
}

// Copies the texture's levels (layer 0) into the entry's snapshot and makes
// its view; the pass ends here and the draw begins a new one.
void snapshot(BackendTexture* b, FeedbackEntry* e) {
    vk_pass_end(kSiteSnapshot);
    uint32_t levels = b->samples > 1 || !b->levels ? 1 : b->levels;
    if (levels > kMaxLevels) levels = kMaxLevels;
    VkCommandBuffer cb = vk_cmd_main();
    snapshot_image(e->img, b, levels, cb);
    vk_cmd_full_barrier(cb);
    vk_gpuprof_mark(cb, "feedback snapshot %ux%u fmt %d", b->width, b->height, (int)b->format);
    VkImageCopy regions[kMaxLevels];
    for (uint32_t i = 0; i < levels; i++) {
        uint32_t w = b->width >> i, h = b->height >> i;
        regions[i] = {{b->aspect, i, 0, 1}, {0, 0, 0}, {b->aspect, i, 0, 1}, {0, 0, 0}, {w ? w : 1, h ? h : 1, 1}};
    }
    vkCmdCopyImage(cb, b->image, VK_IMAGE_LAYOUT_GENERAL, e->img.image, VK_IMAGE_LAYOUT_GENERAL, levels, regions);
    if (g_vk_exec.debug_frame) depth_dump(b);
    const uint32_t aspect = (b->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) ? (uint32_t)VK_IMAGE_ASPECT_DEPTH_BIT : b->aspect;
    e->view = vk_image_view(&e->img, VK_IMAGE_VIEW_TYPE_2D, e->img.format, 0, levels, 0, 1, {}, aspect);
    g_vk_pass.restart = 1;
}

// The snapshots of a draw that samples textures: every sampled texture that
// is also a bound target is copied (or its copy reused) before the draw.
[[gnu::noinline]] void snapshot_sampled(const ShaderTranslation* vs, const ShaderTranslation* fs) {
    if (env_once(&g_snap.no_feedback, "QUINTREL_NO_FEEDBACK")) return;
    if (!g_snap.listening) {
        vk_texture_on_release(on_release);
        g_snap.listening = true;
    }
    const bool no_reuse = env_once(&g_snap.no_reuse, "QUINTREL_NO_SNAPSHOT_REUSE");
    const ShaderTranslation* stages[2] = {vs, fs};
    for (int stage = 0; stage < 2; stage++) {
        const ShaderTranslation* tr = stages[stage];
        if (!tr) continue;
        const int count = tr->texture_count < 0 ? 0 : tr->texture_count > 64 ? 64 : tr->texture_count;
        for (int i = 0; i < count; i++) {
            HostTexture* t = slot_texture(stage, tr->textures[i].handle_offset);
            if (!t || !bound_target(t)) continue;
            const bool depth_written = t == g_vk_state.targets.depth && depth_writes();
            FeedbackStep s = vk_feedback_step(t, depth_written, no_reuse);
            if (s.action != FEEDBACK_COPY) continue;
            BackendTexture* b = vk_texture_get_for_write(t);
            if (vk_copy_trace_on()) {
                const char* was = s.watched < 0 ? "new" : vk_feedback_stale_label(s.watched);
                rt_log("[ct] snapshot %p %ux%u (was %s, si %d)\n", (void*)t, b->width, b->height, was ? was : "current",
                       s.watched);
            }
            snapshot(b, s.entry);
            vk_feedback_copied(t, s.entry);
        }
    }
}

}  // namespace

void vk_feedback_draw_step(const ShaderTranslation* vs, const ShaderTranslation* fs) {
    vk_feedback_begin();
    // Most draws sample nothing: no texture of theirs can be a target, and
    // the step stays this check.
    if ((!vs || vs->texture_count <= 0) && (!fs || fs->texture_count <= 0)) return;
    snapshot_sampled(vs, fs);
}

void vk_feedback_draw_marks() {
    // Mostly no snapshot is current, and then the draw has nothing to mark.
    if (!vk_feedback_any_current()) return;
    const ShadowTargets& tg = g_vk_state.targets;
    if (tg.depth && depth_writes()) {
        g_vk_exec.op_label = "draw-depthwrite";
        feedback_mark_stale(tg.depth);
    }
    g_vk_exec.op_label = "draw-colorwrite";
    const uint32_t mask = g_vk_state.channel_mask.mask;
    for (int i = 0; i < tg.color_count && i < NVN_COLOR_TARGETS; i++)
        if (tg.color[i] && ((mask >> (4 * i)) & 0xF)) feedback_mark_stale(tg.color[i]);
}
