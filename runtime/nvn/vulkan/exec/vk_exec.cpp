// vk_exec_list and the record handlers of the executor. Guest addresses and
// sizes in records are the game's: every host access to guest memory is
// checked against it first, and a record whose range is not guest memory is
// dropped and counted.
#include "nvn/vulkan/exec/vk_exec.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/log.h"
#include "nvn/host_texture.h"
#include "nvn/nvn_command_list.h"
#include "nvn/nvn_format.h"
#include "nvn/nvn_sync.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/draw/vk_heap_import.h"
#include "nvn/vulkan/draw/vk_vertex_cache.h"
#include "nvn/vulkan/exec/vk_copy_alias.h"
#include "nvn/vulkan/exec/vk_counters.h"
#include "nvn/vulkan/exec/vk_exec_walk.h"
#include "nvn/vulkan/exec/vk_page_tracking.h"
#include "nvn/vulkan/exec/vk_pass_readback.h"
#include "nvn/vulkan/exec/vk_render_stats.h"
#include "nvn/vulkan/exec/vk_shadow_state.h"
#include "nvn/vulkan/textures/vk_texture.h"
#include "nvn/vulkan/vk_calls.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

VkExecState g_vk_exec;

namespace {

// Pass-end sites of the executor's own records.
constexpr int kSiteClearTextureBegin = 4320;
constexpr int kSiteClearTextureEnd = 4330;

const uint8_t* payload_of(const HostCommandRecord* r) { return (const uint8_t*)(r + 1); }
uint64_t payload_size(const HostCommandRecord* r) { return r->size - NVN_RECORD_HEADER; }

bool env_on(const char* name) { return env_get(name) != nullptr; }

void drop(const HostCommandRecord* r, uint64_t address, uint64_t size) {
    if (g_vk_exec.dropped++ < 8)
        rt_log("[vk] record %u: guest range %llx+%llx is not guest memory, dropped\n", r->opcode,
               (unsigned long long)address, (unsigned long long)size);
}

// A host write into guest memory must first wait for recorded draws that
// read the same pages in place.
void wait_for_readers(uint64_t address, uint64_t size, const char* reason) {
    if (!vk_pages_read_any(address, size)) return;
    vk_wait_reason(reason);
    vk_flush_and_wait();
}

// The 64 KiB pages of the heap window from the range's first byte to its
// last (capped at the window's end); false when it starts outside or is empty.
bool read_pages(uint64_t address, uint64_t size, uint64_t* first, uint64_t* last) {
    uint64_t off = address - VK_HEAP_WINDOW_BASE;
    if (!size || address < VK_HEAP_WINDOW_BASE || off >= VK_HEAP_WINDOW_SIZE) return false;
    uint64_t end = size - 1 > VK_HEAP_WINDOW_SIZE - 1 - off ? VK_HEAP_WINDOW_SIZE - 1 : off + size - 1;
    *first = off >> VK_READ_PAGE_SHIFT;
    *last = end >> VK_READ_PAGE_SHIFT;
    return true;
}

bool has_stencil(uint32_t format) {
    uint8_t kind = nvn_format_info(format)->kind;
    return kind == NVN_FORMAT_STENCIL || kind == NVN_FORMAT_DEPTH_STENCIL;
}

// ---- handlers ----

// Kinds without meaning to the executor (and those past the last kind).
void exec_skip(const HostCommandRecord*) {}

// Plain form (x3 = 0): off when x1 = 0. Conditional form: x2 names a pair of
// counter reports, x1 the mode; off when (equal) XOR (mode 0).
void exec_render_enable(const HostCommandRecord* r) {
    bool conditional = r->x[2] != 0;
    bool off;
    if (!conditional) {
        off = r->x[0] == 0;
    } else {
        bool equal = true;
        uint64_t at = r->x[1];
        if (at && plat_guest_range_contains(at, 24)) {
            uint64_t a, b;
            memcpy(&a, (const void*)(uintptr_t)at, 8);
            memcpy(&b, (const void*)(uintptr_t)(at + 16), 8);
            equal = a == b;
        } else if (at) {
            drop(r, at, 24);
        }
        off = equal != (r->x[0] == 0);
    }
    g_vk_exec.render_off = off;
    if (g_vk_exec.debug_frame)
        rt_log("[cond] render %s (%s mode %llu counters %llx)\n", off ? "off" : "on",
               conditional ? "conditional" : "plain", (unsigned long long)r->x[0], (unsigned long long)r->x[1]);
}

void exec_clear_color(const HostCommandRecord* r) {
    if (payload_size(r) < 16) return;
    int32_t index = (int32_t)r->x[0];
    uint32_t mask = (uint32_t)r->x[2];
    float c[4];
    memcpy(c, payload_of(r), 16);
    const ShadowTargets& t = g_vk_state.targets;
    HostTexture* target = index >= 0 && index < t.color_count ? t.color[index] : nullptr;
    if (g_vk_exec.debug_frame)
        rt_log("[clear] colour %d (%p) mask %#llx %g %g %g %g%s\n", index, (void*)target,
               (unsigned long long)r->x[2], c[0], c[1], c[2], c[3],
               g_vk_exec.render_off ? " (render off: skipped)" : "");
    if (g_vk_exec.render_off) return;
    g_vk_exec.op_label = "clear-color";
    feedback_mark_stale(nullptr);
    if (target && env_on("QUINTREL_LOG_CLEARS"))
        rt_log("[cclear] frame %llu idx %d %ux%u f%#x mask %#x\n", (unsigned long long)g_vk.frame_number.load(),
               index, target->width, target->height, target->format, mask);
    if (vk_copy_trace_on()) {
        const ShadowScissor& sc = g_vk_state.scissors[0];
        rt_log("[ct] clear-color %p mask %#x sc %d %d %d %d\n", (void*)target, mask, sc.x, sc.y, sc.width, sc.height);
    }
    if (!target) return;
    vk_copy_alias_resolve(target, 0, "clear");
    if (t.color[index]) vk_clear_by_draw(index, (uint32_t)r->x[5], payload_of(r), mask, false, 0, false, 0, 0);
}

// The aspects a depth-stencil clear overwrites completely: none unless it
// covers the whole target (the scissor from 0,0 past its size, the view on
// level and layer 0, no smaller colour target bound); then depth when
// cleared, and stencil when cleared with a full write mask or absent.
uint32_t depth_clear_whole(const HostTexture* depth, const HostCommandRecord* r) {
    const ShadowTargets& t = g_vk_state.targets;
    const ShadowScissor& sc = g_vk_state.scissors[0];
    bool whole = sc.x <= 0 && sc.y <= 0 && int64_t(sc.x) + sc.width >= int64_t(depth->width) &&
                 int64_t(sc.y) + sc.height >= int64_t(depth->height);
    const NvnTextureView& v = t.depth_view;
    if (t.depth_has_view &&
        (((v.present & NVN_VIEW_LEVELS) && v.base_level) || ((v.present & NVN_VIEW_LAYERS) && v.first_layer)))
        whole = false;
    for (int i = 0; i < t.color_count && i < NVN_COLOR_TARGETS; i++)
        if (t.color[i] && (t.color[i]->width < depth->width || t.color[i]->height < depth->height)) whole = false;
    uint32_t full = 0;
    if (whole) {
        if (r->x[0]) full |= VK_IMAGE_ASPECT_DEPTH_BIT;
        if (!has_stencil(depth->format) || (r->x[2] & 0xFF) == 0xFF) full |= VK_IMAGE_ASPECT_STENCIL_BIT;
    }
    if (vk_copy_trace_on())
        rt_log("[ct] alias clear %p full %#x (whole %d, x0 %llu x1 %#llx x2 %#llx, dview %d/%#x, ncolor %d)\n",
               (const void*)depth, full, whole, (unsigned long long)r->x[0], (unsigned long long)r->x[1],
               (unsigned long long)r->x[2], t.depth_has_view, v.present, t.color_count);
    return full;
}

void exec_clear_depth_stencil(const HostCommandRecord* r) {
    if (g_vk_exec.render_off) return;
    g_vk_exec.op_label = "clear-depth";
    feedback_mark_stale(nullptr);
    HostTexture* depth = g_vk_state.targets.depth;
    if (vk_copy_trace_on()) {
        const ShadowScissor& sc = g_vk_state.scissors[0];
        rt_log("[ct] clear-depth %p d%d s%d sc %d %d %d %d\n", (void*)depth, r->x[0] != 0, r->x[2] != 0, sc.x, sc.y,
               sc.width, sc.height);
    }
    if (!depth) return;
    if (vk_copy_alias_count()) vk_copy_alias_resolve(depth, depth_clear_whole(depth, r), "clear");
    float value;
    memcpy(&value, &r->s[0], 4);
    bool stencil = r->x[2] != 0 && has_stencil(depth->format);
    vk_clear_by_draw(-1, 0, nullptr, 0, r->x[0] != 0, value, stencil, (uint32_t)r->x[1], (uint32_t)r->x[2]);
}

// Clears one texture (rendering enabled or not): it becomes the only colour
// target for the clear, then the bound targets and scissor come back.
void exec_clear_texture(const HostCommandRecord* r) {
    if (payload_size(r) < sizeof(HostTextureRef) + 16) return;
    HostTextureRef ref;
    memcpy(&ref, payload_of(r), sizeof ref);
    if (!ref.texture) return;
    g_vk_exec.op_label = "clear-texture";
    feedback_mark_stale(nullptr);
    vk_copy_alias_resolve(ref.texture, 0, "clear");
    ShadowTargets saved_targets = g_vk_state.targets;
    ShadowScissor saved_scissor = g_vk_state.scissors[0];
    vk_pass_end(kSiteClearTextureBegin);
    ShadowTargets& t = g_vk_state.targets;
    memset(&t, 0, sizeof t);
    t.color[0] = ref.texture;
    t.color_view[0] = ref.view;
    t.color_has_view[0] = ref.has_view;
    t.color_count = 1;
    g_vk_state.targets_changed = 1;
    const NvnCopyRegion& g = ref.region;
    g_vk_state.scissors[0] = g.width >= 1 && g.height >= 1 ? ShadowScissor{g.x, g.y, g.width, g.height}
                                                           : ShadowScissor{0, 0, 16384, 16384};
    vk_state_touch(&g_vk_state);
    uint32_t mask = (uint32_t)r->x[4] ? (uint32_t)r->x[4] : 15;
    vk_clear_by_draw(0, (uint32_t)r->x[6], payload_of(r) + sizeof ref, mask, false, 0, false, 0, 0);
    vk_pass_end(kSiteClearTextureEnd);
    g_vk_state.targets = saved_targets;
    g_vk_state.scissors[0] = saved_scissor;
    g_vk_state.targets_changed = 1;
    vk_state_touch(&g_vk_state);  // the bytes are back, under a new stamp
}

// x1 = address, x2 = size, x3 = the 32-bit value stored into size / 4 words.
void exec_clear_buffer(const HostCommandRecord* r) {
    uint64_t address = r->x[0], size = r->x[1];
    if (!address) return;
    wait_for_readers(address, size, "clear buffer");
    uint64_t words = size / 4;
    if (words && !plat_guest_range_contains(address, words * 4)) {
        drop(r, address, size);
    } else {
        uint32_t value = (uint32_t)r->x[2];
        uint8_t* p = (uint8_t*)(uintptr_t)address;
        for (uint64_t i = 0; i < words; i++) memcpy(p + i * 4, &value, 4);
    }
    g_vk_exec.write_generation++;
}

// The draws of the untimed table; a profiling run walks the timed one.
template <bool indexed>
void exec_draw(const HostCommandRecord* r) {
    if (g_vk_exec.render_off) return;
    vk_draw(r, indexed);
}
template <bool indexed>
void exec_draw_timed(const HostCommandRecord* r) {
    if (g_vk_exec.render_off) return;
    const uint64_t t0 = plat_now_ns();
    vk_draw(r, indexed);
    vk_prof_draw_add(plat_now_ns() - t0);
}

// x1 = source, x2 = destination, x3 = bytes; always after the GPU finished.
void exec_copy_buffer(const HostCommandRecord* r) {
    uint64_t src = r->x[0], dst = r->x[1], size = r->x[2];
    if (!size) return;
    if (!plat_guest_range_contains(src, size)) return drop(r, src, size);
    if (!plat_guest_range_contains(dst, size)) return drop(r, dst, size);
    vk_wait_reason("buffer -> buffer copy");
    vk_flush_and_wait();
    memmove((void*)(uintptr_t)dst, (const void*)(uintptr_t)src, size);
}

void exec_copy_texture(const HostCommandRecord* r) {
    if (payload_size(r) < 2 * sizeof(HostTextureRef)) return;
    HostTextureRef refs[2];
    memcpy(refs, payload_of(r), sizeof refs);
    vk_copy_texture(&refs[0], &refs[1], r->opcode == NVN_OP_DOWNSAMPLE ? 1 : r->x[6]);
}

// x1 = buffer address, x3 = offset, x4 = bytes (at most the payload's).
void exec_update_uniform(const HostCommandRecord* r) {
    uint64_t dst = r->x[0] + r->x[2], n = r->x[3];
    if (n > payload_size(r)) n = payload_size(r);
    if (dst < r->x[0] || !plat_guest_range_contains(dst, n)) return drop(r, dst, n);
    wait_for_readers(dst, n, "uniform update under recorded draws");
    memcpy((void*)(uintptr_t)dst, payload_of(r), n);
    g_vk_exec.write_generation++;
}

void exec_fence(const HostCommandRecord* r) {
    static const bool flush = env_on("QUINTREL_FENCE_FLUSH");
    if (flush) vk_flush_and_wait();
    if (r->x[0]) nvn_sync_signal(r->x[0], vk_fence_value());
}

void exec_report_counter(const HostCommandRecord* r) { vk_counter_report((uint32_t)r->x[0], r->x[1]); }
void exec_report_value(const HostCommandRecord* r) { vk_report_value(r->x[0], r->x[1]); }

struct Table {
    VkRecordFn fn[VK_WALK_TABLE];
};
// State kinds go straight to their writer on the executor's instance.
Table make_table(bool timed) {
    Table t{};
    for (uint32_t op = 0; op < VK_WALK_TABLE; op++) {
        VkStateRecordFn apply = vk_state_executor_handler(op);
        t.fn[op] = apply ? apply : exec_skip;
    }
    t.fn[NVN_OP_RENDER_ENABLE] = exec_render_enable;
    t.fn[NVN_OP_CLEAR_COLOR] = exec_clear_color;
    t.fn[NVN_OP_CLEAR_DEPTH_STENCIL] = exec_clear_depth_stencil;
    t.fn[NVN_OP_CLEAR_TEXTURE] = exec_clear_texture;
    t.fn[NVN_OP_CLEAR_BUFFER] = exec_clear_buffer;
    t.fn[NVN_OP_DRAW_ARRAYS] = timed ? exec_draw_timed<false> : exec_draw<false>;
    t.fn[NVN_OP_DRAW_ELEMENTS] = timed ? exec_draw_timed<true> : exec_draw<true>;
    t.fn[NVN_OP_DISPATCH] = vk_dispatch;
    t.fn[NVN_OP_COPY_BUFFER] = exec_copy_buffer;
    t.fn[NVN_OP_COPY_BUFFER_TO_TEXTURE] = vk_copy_buffer_to_texture;
    t.fn[NVN_OP_COPY_TEXTURE_TO_BUFFER] = vk_copy_texture_to_buffer;
    t.fn[NVN_OP_COPY_TEXTURE] = exec_copy_texture;
    t.fn[NVN_OP_DOWNSAMPLE] = exec_copy_texture;
    t.fn[NVN_OP_UPDATE_UNIFORM_BUFFER] = exec_update_uniform;
    t.fn[NVN_OP_FENCE_SYNC] = exec_fence;
    t.fn[NVN_OP_REPORT_COUNTER] = exec_report_counter;
    t.fn[NVN_OP_REPORT_VALUE] = exec_report_value;
    return t;
}
const Table kTable = make_table(false);
const Table kTimedTable = make_table(true);

// A released host texture leaves the bound targets before a new texture can
// take its address.
void forget_target(const HostTexture* texture) {
    ShadowTargets& t = g_vk_state.targets;
    bool gone = false;
    for (HostTexture*& c : t.color)
        if (c == texture) c = nullptr, gone = true;
    if (t.depth == texture) t.depth = nullptr, gone = true;
    if (!gone) return;
    g_vk_state.targets_changed = 1;
    vk_state_touch(&g_vk_state);
}

}  // namespace

void vk_exec_list(uint64_t handle) {
    const bool profiling = vk_profiling();
    const uint64_t t0 = profiling ? plat_now_ns() : 0;
    const uint64_t waited = profiling ? vk_thread_wait_ns() : 0;
    static bool listening = false;
    if (!listening) vk_texture_on_release(forget_target), listening = true;
    vk_textures_released_run();
    uint64_t size = 0;
    if (const uint8_t* list = nvn_list_find(handle, &size)) vk_exec_log_list(list, size);
    VkWalk w = {nvn_list_find, profiling ? kTimedTable.fn : kTable.fn, VK_WALK_BUDGET, g_vk_exec.rec_counts};
    vk_walk(&w, handle, 0);
    if (t0) vk_prof_exec_add(plat_now_ns() - t0, vk_thread_wait_ns() - waited);
    vk_submit_plain();
    static const bool sync = env_on("QUINTREL_SYNC_SUBMIT");
    if (sync) {
        vk_wait_reason("flush");
        vk_flush_and_wait();
    }
}

void vk_exec_log_list(const uint8_t* list, uint64_t size) {
    constexpr uint64_t kLogged = 8;
    static std::atomic<uint64_t> lists{0};
    uint64_t n = lists.fetch_add(1) + 1;
    if (n > kLogged) return;
    char kinds[512];
    int len = 0;
    kinds[0] = 0;
    // The line holds the first kinds only: the walk stops once it is full
    // (a list of thousands of records would otherwise be read to its end).
    for (uint64_t at = 0; len < (int)sizeof kinds - 8;) {
        const HostCommandRecord* r = nvn_list_record(list, size, at);
        if (!r) break;
        len += snprintf(kinds + len, sizeof kinds - len, " %u", r->opcode);
        if (r->opcode == NVN_OP_END) break;
        at += r->size;
    }
    rt_log("[vk] execute %llu:%s\n", (unsigned long long)n, kinds);
}

void vk_pages_read_mark_span(uint64_t address, uint64_t size) {
    uint64_t first, last;
    if (!read_pages(address, size, &first, &last)) return;
    for (uint64_t p = first; p <= last; p++) g_vk_exec.pages_read[p >> 3] |= (uint8_t)(1u << (p & 7));
    g_vk_exec.pages_read_set = 1;
}

bool vk_pages_read_any(uint64_t address, uint64_t size) {
    uint64_t first, last;
    if (!g_vk_exec.pages_read_set || !read_pages(address, size, &first, &last)) return false;
    for (uint64_t p = first; p <= last; p++)
        if (g_vk_exec.pages_read[p >> 3] & (1u << (p & 7))) return true;
    return false;
}

void vk_pages_read_clear() {
    if (!g_vk_exec.pages_read_set) return;
    memset(g_vk_exec.pages_read, 0, sizeof g_vk_exec.pages_read);
    g_vk_exec.pages_read_set = 0;
}

void vk_pass_end(int site) {
    if (!g_vk_exec.pass_open) return;
    g_vk_exec.pass_ends[(uint32_t)site % VK_PASS_SITES]++;
    g_vkd.vkCmdEndRendering(vk_cmd_main());
    g_vk_exec.pass_open = 0;
    if (g_vk_exec.debug_frame) vk_pass_readbacks();
}

void vk_exec_reset() {
    g_vk_exec.write_generation++;
    vk_guest_heap_reset();
    g_vk_exec.render_off = 0;
    g_vk_exec.pass_open = 0;
    vk_pages_read_clear();
    vk_page_tracking_reset();
    vk_vcache_reset();
    vk_counters_reset();
    vk_copy_alias_clear();
    vk_textures_released_run();
    vk_state_reset();
}
