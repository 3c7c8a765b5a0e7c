// Dispatch records (kind 41): the compute program of the bound program, its
// descriptor set under the binding convention, vkCmdDispatch; storage
// buffers a shader writes become GPU-written pages, and such a dispatch is
// waited for before the CPU goes on (unless RAVOVE_NO_COMPUTE_FLUSH).
//
// Compute shaders reach global memory through the range table: an address
// inside a listed range reads the fast buffer, any other the heap binding.
// With the guest heap imported that binding is guest memory itself, so no
// range is listed. Without the import (the copies mode) the heap binding
// holds zeros: the storage slots' ranges are copied from guest memory into
// the fast buffer before the dispatch, and a shader that writes global
// memory has them written back into guest memory after it (always waited
// for: the CPU is the only way back).
#include <cstdlib>
#include <cstring>

#include "diag/log.h"
#include "nvn/host_program.h"
#include "nvn/shader_jobs.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_devlost_trace.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/draw/vk_bind_resources.h"
#include "nvn/vulkan/draw/vk_heap_import.h"
#include "nvn/vulkan/exec/vk_copy_alias.h"
#include "nvn/vulkan/exec/vk_gpuprof.h"
#include "nvn/vulkan/exec/vk_exec.h"
#include "nvn/vulkan/exec/vk_shadow_state.h"
#include "nvn/vulkan/shaders/vk_programs.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

namespace {

constexpr int kSiteNotReady = 2820;
constexpr int kSiteSkipped = 2824;
constexpr int kSitePassEnd = 2839;

uint64_t skip_shader() {
    static const uint64_t address = [] {
        const char* v = env_get("QUINTREL_SKIP_CS");
        return v ? strtoull(v, nullptr, 16) : 0;
    }();
    return address;
}

void skipped(int site) {
    g_vk_exec.dispatches_skipped++;
    if (g_vk_exec.debug_frame) rt_log("[draw] skipped (exec:%d)\n", site);
}

// A pending program: in the default mode its translation, then its build,
// are run here or waited for; with asynchronous shaders it is not waited for.
void wait_ready(VkProgram* p) {
    if (vk_program_state(p) != VK_SHADER_PENDING || shader_compile_mode() == 2) return;
    if (ShaderJobPool* a = vk_pool(1); a && p->translate_job.state.load()) shader_jobs_wait(a, &p->translate_job);
    if (vk_program_state(p) != VK_SHADER_PENDING) return;
    if (ShaderJobPool* b = vk_pool(0); b && p->build_job.state.load()) shader_jobs_wait(b, &p->build_job);
}

// The storage ranges packed into the fast buffer from guest memory (bytes
// outside guest memory read as zero); 0 when there is nothing to pack.
uint64_t fast_ranges_fill(VkCommandBuffer cb, const NvnBufferRange* storage, GmapBlock* map) {
    const uint64_t total = vk_gfast_pack(storage, VK_STORAGE_SLOTS, map);
    RingSpan span = total ? vk_ring_alloc(total, 256) : RingSpan{};
    if (!span.buffer) {
        memset(map, 0, sizeof *map);
        return 0;
    }
    for (uint32_t i = 0; i < map->count; i++) {
        const GmapEntry& e = map->entry[i];
        const uint64_t at = VK_HEAP_WINDOW_BASE + e.heap_offset;
        uint8_t* to = span.host + uint64_t(e.fast_words) * 4;
        if (plat_guest_range_contains(at, e.length))
            memcpy(to, (const void*)(uintptr_t)at, e.length);
        else
            memset(to, 0, e.length);
    }
    VkDescriptorBufferInfo fast;
    vk_gfast_buffer(&fast);
    const VkBufferCopy copy = {span.offset, 0, total};
    vkCmdCopyBuffer(cb, span.buffer, fast.buffer, 1, &copy);
    vk_cmd_full_barrier(cb);
    return total;
}

// After the dispatch: the fast buffer's ranges back into guest memory.
void fast_ranges_write_back(VkCommandBuffer cb, const GmapBlock& map, uint64_t total) {
    VkDescriptorBufferInfo fast;
    vk_gfast_buffer(&fast);
    RingSpan rb = vk_readback_buffer(total);
    vk_cmd_full_barrier(cb);
    const VkBufferCopy copy = {0, 0, total};
    vkCmdCopyBuffer(cb, fast.buffer, rb.buffer, 1, &copy);
    vk_cmd_full_barrier(cb);
    vk_wait_reason("compute results");
    vk_flush_and_wait();
    for (uint32_t i = 0; i < map.count; i++) {
        const GmapEntry& e = map.entry[i];
        const uint64_t at = VK_HEAP_WINDOW_BASE + e.heap_offset;
        if (plat_guest_range_contains(at, e.length))
            memcpy((void*)(uintptr_t)at, rb.host + uint64_t(e.fast_words) * 4, e.length);
    }
    g_vk_exec.write_generation++;
    g_vk_exec.gmem_written_back++;
}

}  // namespace

void vk_dispatch(const HostCommandRecord* r) {
    g_vk_exec.op_label = "compute";
    feedback_mark_stale(nullptr);
    if (!r->x[0] || !r->x[1] || !r->x[2]) return;
    const uint32_t* most = g_vk.props.limits.maxComputeWorkGroupCount;
    if (r->x[0] > most[0] || r->x[1] > most[1] || r->x[2] > most[2]) {
        if (g_vk_exec.groups_skipped++ < 4)
            rt_log("[vk] dispatch %llux%llux%llu: more groups than the device allows, skipped\n",
                   (unsigned long long)r->x[0], (unsigned long long)r->x[1], (unsigned long long)r->x[2]);
        return;
    }
    const HostProgram* hp = g_vk_state.program;
    VkProgram* p = hp ? vk_compute_program(hp) : nullptr;
    if (p) wait_ready(p);
    if (!p || vk_program_state(p) != VK_SHADER_READY) return skipped(kSiteNotReady);
    const HostProgramStage& cs = hp->stages[NVN_STAGE_OTHER];
    if (skip_shader() && cs.code == skip_shader()) return skipped(kSiteSkipped);
    const ShaderTranslation* tr = p->tr[0];
    // Texture descriptors of compute shaders come with the texture work.
    if (tr->texture_count > 0) return skipped(kSiteNotReady);
    vk_pass_end(kSitePassEnd);
    VkCommandBuffer cb = vk_cmd_main();
    vk_cmd_full_barrier(cb);
    uint32_t groups[3] = {(uint32_t)r->x[0], (uint32_t)r->x[1], (uint32_t)r->x[2]};
    vk_gpuprof_mark(cb, "dispatch %ux%ux%u (local %ux%ux%u) cs %llx gmem %d", groups[0], groups[1], groups[2],
                    p->local_size[0], p->local_size[1], p->local_size[2], (unsigned long long)cs.code,
                    (int)tr->uses_gmem);
    const NvnBufferRange* storage = g_vk_state.storage_buffers[NVN_STAGE_OTHER];
    GmapBlock map;
    memset(&map, 0, sizeof map);
    const uint64_t fast = tr->uses_gmem_map && g_vk.gmem_copies ? fast_ranges_fill(cb, storage, &map) : 0;
    BindStageIn in = {};
    in.bindings = p->bindings;
    in.binding_count = p->binding_count;
    in.layout = p->set_layout[0];
    in.stage = NVN_STAGE_OTHER;
    in.set = 0;
    in.tr = tr;
    in.code = cs.code;
    in.code_size = cs.code_size;
    in.uniform = g_vk_state.uniform_buffers[NVN_STAGE_OTHER];
    in.storage = storage;
    in.groups = groups;
    in.dispatch_gmap = &map;
    const BoundSet& set = *vk_bind_resources(in);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, p->pipeline);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, p->layout, 0, 1, &set.set, set.dynamic_count,
                            set.dynamic_count ? set.offsets : nullptr);
    if (vk_copy_trace_on())
        rt_log("[ct] dispatch cs %llx %ux%ux%u | tex\n", (unsigned long long)cs.code, groups[0], groups[1], groups[2]);
    vk_devlost_trace("dispatch %ux%ux%u cs %llx gmem %d", groups[0], groups[1], groups[2],
                     (unsigned long long)cs.code, (int)tr->uses_gmem);
    vkCmdDispatch(cb, groups[0], groups[1], groups[2]);
    g_vk_exec.dispatches++;
    if (!tr->writes_gmem_map) return;
    vk_storage_gpu_marks(in.storage);
    if (fast) return fast_ranges_write_back(cb, map, fast);
    static const bool no_flush = env_get("RAVOVE_NO_COMPUTE_FLUSH") != nullptr;
    if (no_flush) return;
    vk_wait_reason("compute results");
    vk_flush_and_wait();
}
