// The copy-alias list: at most 8 entries, settled by copy, dropped, or by a
// rename that swaps the storage of the two records.
#include "nvn/vulkan/exec/vk_copy_alias.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "diag/log.h"
#include "nvn/host_texture.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/exec/vk_exec.h"
#include "nvn/vulkan/exec/vk_gpuprof.h"
#include "nvn/vulkan/exec/vk_shadow_state.h"
#include "nvn/vulkan/textures/vk_image_view.h"
#include "nvn/vulkan/textures/vk_texture.h"
#include "platform/env_settings.h"

namespace {

constexpr int kSiteCopy = 1929;
constexpr int kSiteRename = 1965;

struct AliasEntry {
    BackendTexture* src;
    BackendTexture* dst;
    VkImage src_image, dst_image;  // when the alias was made
};

struct AliasState {
    AliasEntry entries[VK_COPY_ALIASES];
    // Changed under the texture lock; read without it only to skip work.
    std::atomic<int> count;
    bool listening;
    std::atomic<uint64_t> made, renamed, copied, stencil_only;
};
AliasState g_alias;

int live() { return g_alias.count.load(std::memory_order_relaxed); }

bool valid(const AliasEntry& e) { return e.src->image && e.src->image == e.src_image && e.dst->image == e.dst_image; }

void remove_at(int i) {
    const int last = live() - 1;
    g_alias.entries[i] = g_alias.entries[last];
    g_alias.count.store(last, std::memory_order_relaxed);
    vk_view_generation_raise();
}

bool is_source(const BackendTexture* r) {
    for (int i = 0; i < live(); ++i)
        if (g_alias.entries[i].src == r) return true;
    return false;
}

bool is_destination(const BackendTexture* r) {
    for (int i = 0; i < live(); ++i)
        if (g_alias.entries[i].dst == r) return true;
    return false;
}

// The two records exchange their images and everything that describes them.
void storage_swap(BackendTexture* a, BackendTexture* b) {
    vk_image_views_drop(a);
    vk_image_views_drop(b);
    auto swap = [](auto& x, auto& y) {
        auto t = x;
        x = y;
        y = t;
    };
    swap(a->image, b->image);
    swap(a->allocation, b->allocation);
    swap(a->format, b->format);
    swap(a->view_type, b->view_type);
    swap(a->width, b->width);
    swap(a->height, b->height);
    swap(a->depth, b->depth);
    swap(a->layers, b->layers);
    swap(a->levels, b->levels);
    swap(a->samples, b->samples);
    swap(a->aspect, b->aspect);
    swap(a->scale_x, b->scale_x);
    swap(a->scale_y, b->scale_y);
    g_alias.renamed.fetch_add(1, std::memory_order_relaxed);
}

void copy_later(const AliasEntry& e, uint32_t aspects, const char* reason) {
    aspects &= e.dst->aspect;
    if (!aspects) return;
    vk_pass_end(kSiteCopy);
    g_vk_state.targets_changed = 1;
    VkCommandBuffer cb = vk_cmd_main();
    vk_cmd_full_barrier(cb);
    vk_gpuprof_mark(cb, "copy texture (deferred, %s%s) %ux%u", reason, aspects == e.dst->aspect ? "" : ", stencil only",
                    e.dst->width, e.dst->height);
    VkImageCopy region = {};
    region.srcSubresource = {aspects, 0, 0, 1};
    region.dstSubresource = {aspects, 0, 0, 1};
    region.extent = {e.dst->width, e.dst->height, 1};
    vkCmdCopyImage(cb, e.src->image, VK_IMAGE_LAYOUT_GENERAL, e.dst->image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
    vk_cmd_full_barrier(cb);
    if (aspects == e.dst->aspect)
        g_alias.copied.fetch_add(1, std::memory_order_relaxed);
    else
        g_alias.stencil_only.fetch_add(1, std::memory_order_relaxed);
    if (vk_copy_trace_on())
        rt_log("[ct] alias copy %p -> %p aspects %#x (%s)\n", (void*)e.src, (void*)e.dst, aspects, reason);
}

// A record is about to be freed (any thread, texture lock held). Aliases
// into it go; a valid alias out of it hands the source's storage to its
// destination, and further destinations of the source now alias that one.
void on_free(BackendTexture* r) {
    for (int i = live() - 1; i >= 0; --i)
        if (g_alias.entries[i].dst == r || (g_alias.entries[i].src == r && !valid(g_alias.entries[i]))) remove_at(i);
    BackendTexture* heir = nullptr;
    for (int i = 0; i < live() && !heir; ++i)
        if (g_alias.entries[i].src == r) heir = g_alias.entries[i].dst;
    if (!heir) return;
    storage_swap(r, heir);
    for (int i = live() - 1; i >= 0; --i) {
        AliasEntry& e = g_alias.entries[i];
        if (e.src != r) continue;
        if (e.dst == heir) {
            remove_at(i);
        } else {
            e.src = heir;  // the image it recorded is the heir's now
        }
    }
    if (vk_copy_trace_on()) rt_log("[ct] alias rename %p -> %p (freed)\n", (void*)r, (void*)heir);
}

}  // namespace

bool vk_copy_alias_add(HostTexture* src, HostTexture* dst) {
    if (vk_copy_alias_mode() == 0 || !src || !dst) return false;
    BackendTexture* s = src->backend;
    BackendTexture* d = dst->backend;
    if (!s || !d || s == d || !s->image || !d->image) return false;
    vk_textures_lock();
    if (!g_alias.listening) {
        vk_texture_on_free(on_free);
        g_alias.listening = true;
    }
    // No chains: a source that is itself an alias, or a destination that
    // already is one or is read through one, is copied by the caller.
    const int n = live();
    const bool made = n < VK_COPY_ALIASES && !is_destination(s) && !is_destination(d) && !is_source(d);
    if (made) {
        g_alias.entries[n] = {s, d, s->image, d->image};
        g_alias.count.store(n + 1, std::memory_order_relaxed);
        g_alias.made.fetch_add(1, std::memory_order_relaxed);
        vk_view_generation_raise();  // bindings of dst now read src
    }
    vk_textures_unlock();
    return made;
}

void vk_copy_alias_resolve(HostTexture* texture, uint32_t overwrite, const char* reason) {
    if (!texture || !live()) return;
    vk_textures_lock();
    BackendTexture* t = texture->backend;
    if (!t) return vk_textures_unlock();
    // Destination pass: the copy of what the caller will not overwrite.
    for (int i = live() - 1; i >= 0; --i) {
        const AliasEntry e = g_alias.entries[i];
        if (!valid(e)) {
            remove_at(i);
            continue;
        }
        if (e.dst != t) continue;
        copy_later(e, vk_copy_alias_mode() == 2 ? t->aspect : t->aspect & ~overwrite, reason);
        remove_at(i);
    }
    // A source overwritten whole renames into its first destination; every
    // other destination gets its copy first.
    BackendTexture* heir = nullptr;
    if (t->aspect && (t->aspect & ~overwrite) == 0)
        for (int i = 0; i < live() && !heir; ++i)
            if (g_alias.entries[i].src == t) heir = g_alias.entries[i].dst;
    for (int i = live() - 1; i >= 0; --i) {
        const AliasEntry e = g_alias.entries[i];
        if (e.src != t || e.dst == heir) continue;
        copy_later(e, e.dst->aspect, reason);
        remove_at(i);
    }
    for (int i = 0; heir && i < live(); ++i) {
        if (g_alias.entries[i].src != t || g_alias.entries[i].dst != heir) continue;
        vk_pass_end(kSiteRename);
        g_vk_state.targets_changed = 1;
        storage_swap(t, heir);
        if (vk_copy_trace_on()) rt_log("[ct] alias rename %p -> %p (%s)\n", (void*)t, (void*)heir, reason);
        remove_at(i);
        break;
    }
    vk_textures_unlock();
}

BackendTexture* vk_copy_alias_source(const HostTexture* texture) {
    if (!texture || !live()) return nullptr;
    vk_textures_lock();
    BackendTexture* found = nullptr;
    const BackendTexture* t = texture->backend;
    for (int i = live() - 1; t && i >= 0 && !found; --i) {
        if (g_alias.entries[i].dst != t) continue;
        if (valid(g_alias.entries[i]))
            found = g_alias.entries[i].src;
        else
            remove_at(i);
    }
    vk_textures_unlock();
    return found;
}

void vk_copy_alias_clear() {
    vk_textures_lock();
    g_alias.count.store(0, std::memory_order_relaxed);
    vk_textures_unlock();
}

int vk_copy_alias_count() {
    vk_textures_lock();
    const int n = live();
    vk_textures_unlock();
    return n;
}

int vk_copy_alias_mode() {
    static const int mode = [] {
        const char* v = env_get("QUINTREL_VK_COPY_OPT");
        return v && *v ? atoi(v) : 1;
    }();
    return mode;
}

namespace {

const char* trace_frames() {
    static const char* frames = env_get("QUINTREL_COPY_TRACE");
    return frames;
}

}  // namespace

bool vk_copy_trace_set() {
    const char* frames = trace_frames();
    return frames && *frames;
}

bool vk_copy_trace_on() {
    // The frame last checked and its answer in one word (frame << 1 | listed):
    // a thread never pairs one frame with the answer for another.
    static std::atomic<uint64_t> checked{~0ull};
    if (!vk_copy_trace_set()) return false;
    const char* frames = trace_frames();
    const uint64_t frame = g_vk.frame_number.load();
    uint64_t seen = checked.load();
    if (seen != ~0ull && seen >> 1 == frame) return (seen & 1) != 0;
    const bool listed = vk_frame_listed(frames, frame);
    // The thread that records the frame's answer logs its first line.
    if (checked.compare_exchange_strong(seen, frame << 1 | (listed ? 1 : 0)) && listed)
        rt_log("[ct] ===== frame %llu\n", (unsigned long long)frame);
    return listed;
}

VkCopyAliasStats vk_copy_alias_stats() {
    return {g_alias.made.load(), g_alias.renamed.load(), g_alias.copied.load(), g_alias.stencil_only.load()};
}
