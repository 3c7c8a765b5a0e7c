// Debug read-backs after a pass: probes, the non-finite texel scan and the
// pass pictures.
#include "nvn/vulkan/exec/vk_pass_readback.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/log.h"
#include "nvn/host_texture.h"
#include "nvn/nvn_device.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/draw/vk_pass.h"
#include "nvn/vulkan/exec/vk_exec.h"
#include "nvn/vulkan/present/vk_post.h"
#include "nvn/vulkan/textures/vk_image_view.h"
#include "nvn/vulkan/textures/vk_texture.h"
#include "nvn/vulkan/vk_calls.h"
#include "platform/env_settings.h"

namespace {

// At most this many lazy probes are kept between reports; probe_colour drops later ones until
// vk_probe_lazy_report sets the count back to zero.
constexpr int kLazyMax = 2048;
// Lazy probe n owns the 16 bytes at kLazyBase + 16 * n of the readback span. With 2048 slots they
// end at 0x808000, inside kLazyBuffer.
constexpr uint64_t kLazyBase = 0x800000;
constexpr uint64_t kLazyBuffer = 16ull << 20;
// Coordinates listed per level and layer by nan_scan. The list buffer holds 40 characters for each
// one.
constexpr int kNanShown = 6;

struct LazyProbe {
    uint64_t pass;
    int target;
    const void* texture;
    uint32_t format;
};

struct Readbacks {
    // Set on the first read_env call, so the environment is read only once.
    bool read;
    bool probe, lazy, nan_scan, no_passes, frames;
    int x, y;
    int ncolor;  // -1: the first target of every pass
    uint64_t pictures;     // running number of the pass pictures
    uint64_t frame;        // the frame the per-frame numbering belongs to
    uint64_t frame_pictures;
    int nlazy;
    LazyProbe lazy_probes[kLazyMax];
};
Readbacks g_rb;

// Probing needs two non-negative integers: "10,20" turns it on, while "10" or "-1,5" leave it off.
// A PASS_NCOLOR that is not a number gives atoi 0. pass_pictures skips every pass with no colour
// targets, so that value saves no pictures at all.
void read_env() {
    if (g_rb.read) return;
    g_rb.read = true;
    if (const char* p = env_get("QUINTREL_DEBUG_PROBE"))
        g_rb.probe = sscanf(p, "%d,%d", &g_rb.x, &g_rb.y) == 2 && g_rb.x >= 0 && g_rb.y >= 0;
    g_rb.lazy = env_get("QUINTREL_DEBUG_PROBE_LAZY") != nullptr;
    g_rb.nan_scan = env_get("QUINTREL_DEBUG_NAN_SCAN") != nullptr;
    g_rb.no_passes = env_get("QUINTREL_DEBUG_NO_PASSES") != nullptr;
    g_rb.frames = env_get("QUINTREL_DEBUG_FRAMES") != nullptr;
    const char* n = env_get("QUINTREL_DEBUG_PASS_NCOLOR");
    g_rb.ncolor = n ? atoi(n) : -1;
}

bool covers(const BackendTexture* b, int x, int y) {
    // Null backend, no image, or a probe point outside level 0 gives false.
    return b && b->image && (uint32_t)x < b->width && (uint32_t)y < b->height;
}

// One texel (x, y) of level 0, layer 0 into the buffer at offset.
void copy_texel(VkCommandBuffer cb, const BackendTexture* b, uint32_t aspect, VkBuffer buffer, uint64_t offset) {
    // The full barrier makes the pass's writes visible before the copy. The image is read in the
    // GENERAL layout.
    vk_cmd_full_barrier(cb);
    VkBufferImageCopy c = {};
    c.bufferOffset = offset;
    c.imageSubresource = {aspect, 0, 0, 1};
    c.imageOffset = {g_rb.x, g_rb.y, 0};
    c.imageExtent = {1, 1, 1};
    vkCmdCopyImageToBuffer(cb, b->image, VK_IMAGE_LAYOUT_GENERAL, buffer, 1, &c);
}

void flush() {
    // Submits and waits for everything recorded so far, with "flush" as the wait reason.
    vk_wait_reason("flush");
    vk_flush_and_wait();
}

// Immediate mode zeroes a 16-byte span, copies, waits and logs the first 8 bytes. Lazy mode only
// records the copy into slot n, and vk_probe_lazy_report logs it after one shared wait.
void probe_colour(int i, const HostTexture* t, BackendTexture* b) {
    const uint64_t pass = g_vk_pass.passes;
    if (!g_rb.lazy) {
        RingSpan rb = vk_readback_buffer(16);
        memset(rb.host, 0, 16);
        copy_texel(vk_cmd_main(), b, VK_IMAGE_ASPECT_COLOR_BIT, rb.buffer, 0);
        flush();
        const uint8_t* v = rb.host;
        rt_log("[probe] pass %d target %d (%p fmt %d) at %d,%d: %02x%02x%02x%02x %02x%02x%02x%02x\n", (int)pass, i,
               (const void*)t, (int)b->format, g_rb.x, g_rb.y, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
        return;
    }
    if (g_rb.nlazy >= kLazyMax) return;
    const int n = g_rb.nlazy++;
    RingSpan rb = vk_readback_buffer(kLazyBuffer);
    // The slot is zeroed first, so a copy that never ran reads back as zeros.
    memset(rb.host + kLazyBase + 16 * (uint64_t)n, 0, 16);
    copy_texel(vk_cmd_main(), b, VK_IMAGE_ASPECT_COLOR_BIT, rb.buffer, kLazyBase + 16 * (uint64_t)n);
    g_rb.lazy_probes[n] = {pass, i, t, b->format};
    rt_log("[probe] (lazy #%d) target %d (%p)\n", n, i, (const void*)t);
}

void probe_depth(const HostTexture* t, BackendTexture* b) {
    // Only D32 float depth is probed, because the texel is read back as one 4-byte float.
    if (!(b->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) ||
        (b->format != VK_FORMAT_D32_SFLOAT && b->format != VK_FORMAT_D32_SFLOAT_S8_UINT))
        return;
    RingSpan rb = vk_readback_buffer(16);
    copy_texel(vk_cmd_main(), b, VK_IMAGE_ASPECT_DEPTH_BIT, rb.buffer, 0);
    flush();
    float d;
    memcpy(&d, rb.host, 4);
    rt_log("[probe] pass %d depth (%p) at %d,%d: %.9f\n", (int)g_vk_pass.passes, (const void*)t, g_rb.x, g_rb.y, d);
}

// A packed 11-11-10 float texel with an all-ones exponent in a channel.
bool non_finite(uint32_t v) {
    // Each channel's 5-bit exponent sits at bits 6, 17 and 27. For example, 0x000007C0 has bits 6
    // to 10 set, so red is infinite or NaN.
    return ((v >> 6) & 0x1F) == 0x1F || ((v >> 17) & 0x1F) == 0x1F || ((v >> 27) & 0x1F) == 0x1F;
}

void nan_scan(int i, const HostTexture* t, BackendTexture* b) {
    // Multisampled images are skipped. Every level and layer gets its own copy and wait.
    if (b->format != VK_FORMAT_B10G11R11_UFLOAT_PACK32 || b->samples > 1) return;
    for (uint32_t level = 0; level < (b->levels ? b->levels : 1); level++) {
        // Each level halves the size, never below 1. A 1280x720 target at level 3 scans 160x90,
        // and width 1 at level 1 stays 1.
        const uint32_t w = b->width >> level ? b->width >> level : 1, h = b->height >> level ? b->height >> level : 1;
        for (uint32_t layer = 0; layer < (b->layers ? b->layers : 1); layer++) {
            const uint64_t bytes = (uint64_t)w * h * 4;
            RingSpan rb = vk_readback_buffer(bytes);
            VkCommandBuffer cb = vk_cmd_main();
            vk_cmd_full_barrier(cb);
            VkBufferImageCopy c = {};
            c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, layer, 1};
            c.imageExtent = {w, h, 1};
            vkCmdCopyImageToBuffer(cb, b->image, VK_IMAGE_LAYOUT_GENERAL, rb.buffer, 1, &c);
            flush();
            uint64_t count = 0;
            char first[kNanShown * 40] = "";
            size_t n = 0;
            // Texels are tightly packed at 4 bytes each, so texel k is at (k % w, k / w). Every
            // texel is counted, but only the first kNanShown are listed.
            for (uint64_t k = 0; k < (uint64_t)w * h; k++) {
                uint32_t v;
                memcpy(&v, rb.host + k * 4, 4);
                if (!non_finite(v)) continue;
                if (count++ < kNanShown)
                    n += (size_t)snprintf(first + n, sizeof first - n, " (%llu,%llu)=%08x", (unsigned long long)(k % w),
                                          (unsigned long long)(k / w), v);
            }
            if (count)
                rt_log("[nan] target %d (%p %ux%u level %u layer %u): %llu non-finite texels:%s\n", i, (const void*)t, w,
                       h, level, layer, (unsigned long long)count, first);
        }
    }
}

// The target as a picture through the present pipeline.
void picture(BackendTexture* b, const char* path) {
    // Zero-sized targets, and targets for which vk_picture_view gives no view, are skipped.
    if (!b->width || !b->height) return;
    VkImageView view = vk_picture_view(b);
    if (!view) return;
    PresentParams params = {{nvn_window_origin_mode() == 0 ? 1.0f : 0.0f, 0, 0, 0}, {0, 0, 1, 1}};
    vk_post_capture(view, b->width, b->height, params, path);
}

// With QUINTREL_DEBUG_FRAMES the names restart per frame, e.g. build/pass_120_002.png for the
// third picture of frame 120. Otherwise one running count is used, e.g. build/pass_007.png. The
// counter advances even when no picture gets written.
void pass_pictures(const OpenPass& p) {
    if (g_rb.no_passes || p.color_count <= 0) return;
    if (g_rb.ncolor >= 0 && p.color_count != g_rb.ncolor) return;
    const uint64_t frame = g_vk.frame_number.load();
    if (frame != g_rb.frame) g_rb.frame = frame, g_rb.frame_pictures = 0;
    char base[256];
    if (g_rb.frames)
        snprintf(base, sizeof base, "build/pass_%llu_%03llu", (unsigned long long)frame,
                 (unsigned long long)g_rb.frame_pictures++);
    else
        snprintf(base, sizeof base, "build/pass_%03llu", (unsigned long long)g_rb.pictures++);
    char path[300];
    // Without a colour-count filter only target 0 is saved, as <base>.png. With the filter, every
    // target up to 8 is saved as <base>_c<i>.png.
    if (g_rb.ncolor < 0) {
        snprintf(path, sizeof path, "%s.png", base);
        if (p.color[0] && p.color[0]->backend) picture(p.color[0]->backend, path);
        return;
    }
    for (int i = 0; i < p.color_count && i < 8; i++) {
        snprintf(path, sizeof path, "%s_c%d.png", base, i);
        if (p.color[i] && p.color[i]->backend) picture(p.color[i]->backend, path);
    }
}

}  // namespace

void vk_pass_readbacks() {
    read_env();
    // The readbacks work on a copy of the pass. The colour count is clamped to 0..8, e.g. 11
    // becomes 8 and -1 becomes 0.
    const OpenPass p = g_vk_pass;
    const int colours = p.color_count < 0 ? 0 : p.color_count > 8 ? 8 : p.color_count;
    if (g_rb.probe) {
        for (int i = 0; i < colours; i++)
            if (HostTexture* t = p.color[i])
                if (BackendTexture* b = t->backend; covers(b, g_rb.x, g_rb.y)) probe_colour(i, t, b);
        if (HostTexture* d = p.depth)
            if (BackendTexture* b = d->backend; covers(b, g_rb.x, g_rb.y)) probe_depth(d, b);
    }
    // The scan runs after the probes, and the pictures are taken last.
    if (g_rb.nan_scan)
        for (int i = 0; i < colours; i++)
            if (HostTexture* t = p.color[i])
                if (BackendTexture* b = t->backend; b && b->image) nan_scan(i, t, b);
    pass_pictures(p);
}

// A single wait covers all the lazily recorded copies. Only the first 4 bytes of each slot are
// logged.
void vk_probe_lazy_report() {
    if (!g_rb.nlazy) return;
    flush();
    RingSpan rb = vk_readback_buffer(kLazyBuffer);
    for (int n = 0; n < g_rb.nlazy; n++) {
        const LazyProbe& l = g_rb.lazy_probes[n];
        const uint8_t* v = rb.host + kLazyBase + 16 * (uint64_t)n;
        rt_log("[probe] (lazy #%d) pass %d target %d (%p fmt %d): %02x%02x%02x%02x\n", n, (int)l.pass, l.target,
               l.texture, (int)l.format, v[0], v[1], v[2], v[3]);
    }
    // Slot numbering starts again at 0 for the next frame.
    g_rb.nlazy = 0;
}
