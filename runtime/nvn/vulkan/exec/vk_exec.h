// The command-list executor: vk_exec_list (the device's vk_execute of
// nvn/vulkan/vk_calls.h, through nvn/vulkan/vk_backend.h) walks one
// sealed list, applies its state records to the shadow render state and acts
// on the others (clears, draws, dispatches, copies, host memory operations,
// fences, counters), then submits what it recorded as one submission.
// Everything runs on the game thread inside nvnQueueSubmitCommands.
#pragma once

#include <cstdint>

#include "nvn/host_commands.h"
#include "nvn/vulkan/exec/vk_page_tracking.h"

// Runs one sealed list on the device and submits what it recorded.
void vk_exec_list(uint64_t handle);

// 64 KiB pages of the guest heap window.
constexpr uint64_t VK_READ_PAGE_SHIFT = 16;
constexpr uint64_t VK_READ_PAGES = VK_HEAP_WINDOW_SIZE >> VK_READ_PAGE_SHIFT;  // 53,248
constexpr int VK_PASS_SITES = 4096;

struct VkExecState {
    uint64_t rec_counts[NVN_OP_LAST + 1];  // records run per kind, cumulative
    uint8_t render_off;                    // kinds 33, 34, 37, 38 are skipped while set
    uint8_t debug_frame;                   // set by the presenter on debug frames
    uint8_t pass_open;                     // a dynamic-rendering pass is open in the main command buffer
    uint8_t pages_read_set;                // some bit of pages_read is set
    // Pages that a draw recorded in the open submission reads in place: a
    // host write there must first wait for that submission.
    uint8_t pages_read[VK_READ_PAGES / 8];
    uint64_t write_generation;  // raised by every host write of the executor and at reset
    const char* op_label;       // the record being executed ("clear-color", "compute"...)
    uint32_t pass_ends[VK_PASS_SITES];
    // Records dropped because their guest ranges lie outside guest memory.
    uint64_t dropped;
    uint64_t pending_skips;   // records whose handler is not built yet
    uint64_t groups_skipped;  // dispatches of more groups than the device allows
    uint64_t dispatches;          // recorded
    uint64_t dispatches_skipped;  // no ready compute program, or a shader switched off
    uint64_t gmem_written_back;   // dispatches whose fast ranges went back into guest memory (copies mode)
    uint64_t transfers;           // buffer <-> texture copies made
    uint64_t transfers_skipped;   // refused: outside guest memory or the image, converted texels...
};
extern VkExecState g_vk_exec;

// The first 8 live lists executed are logged with the kinds of their own
// records ("[vk] execute <n>: <kinds>"), so that a run shows what reached
// the renderer.
void vk_exec_log_list(const uint8_t* list, uint64_t size);

// Marks the 64 KiB pages of [address, address + size) inside the heap
// window (capped at its end) as read by a recorded draw. A range inside one
// page, as most vertex and index ranges are, is marked inline; the others
// (and the empty and outside ones, which mark nothing) take the call.
void vk_pages_read_mark_span(uint64_t address, uint64_t size);
inline void vk_pages_read_mark(uint64_t address, uint64_t size) {
    // An address below the window wraps past its size; an empty range wraps
    // size - 1 past any room.
    const uint64_t off = address - VK_HEAP_WINDOW_BASE;
    if (off < VK_HEAP_WINDOW_SIZE && size - 1 <= (~off & ((1ull << VK_READ_PAGE_SHIFT) - 1))) [[likely]] {
        const uint64_t p = off >> VK_READ_PAGE_SHIFT;
        g_vk_exec.pages_read[p >> 3] |= (uint8_t)(1u << (p & 7));
        g_vk_exec.pages_read_set = 1;
        return;
    }
    vk_pages_read_mark_span(address, size);
}
// True when a page of the range is marked (size 0: false).
bool vk_pages_read_any(uint64_t address, uint64_t size);
// Forgets every mark (after the GPU finished everything submitted).
void vk_pages_read_clear();

// Ends the open dynamic-rendering pass (site < 4096 names the caller; the
// count per site is kept); nothing when none is open.
void vk_pass_end(int site);
inline void vk_pass_end_now() { vk_pass_end(0); }

// A dispatch record (kind 41, x1..x3 the group counts); vk_compute.cpp.
void vk_dispatch(const HostCommandRecord* r);
// Copy buffer to texture (kind 44, x1 the guest source) and texture to
// buffer (kind 45, x4 the guest destination; the bytes are in guest memory
// when it returns); vk_transfer.cpp.
void vk_copy_buffer_to_texture(const HostCommandRecord* r);
void vk_copy_texture_to_buffer(const HostCommandRecord* r);

// The executor's part of a reboot (the device is idle): the imported guest
// heap dropped, tracking, counters, copy aliases and the shadow state back
// to their start.
void vk_exec_reset();

// ---- Provided by the draw path (draw/) ----
// One draw record (kinds 37, 38) while rendering is enabled.
void vk_draw(const HostCommandRecord* r, bool indexed);
// A clear by drawing into the bound targets: colour target index (-1 for
// depth-stencil), colour kind (0 float, 1 signed, 2 unsigned), 16-byte
// colour or null, channel mask; depth and stencil flags and values.
void vk_clear_by_draw(int32_t index, uint32_t kind, const void* color, uint32_t mask, bool clear_depth,
                      float depth, bool clear_stencil, uint32_t stencil, uint32_t stencil_mask);
// A texture copy (kind 46, flags from x7) or downsample (kind 47, flags 1).
void vk_copy_texture(const HostTextureRef* src, const HostTextureRef* dst, uint64_t flags);
// Feedback snapshots of the texture (null: every watched one) made stale by
// the current operation label (draw/vk_feedback.cpp).
void feedback_mark_stale(const HostTexture* texture);
