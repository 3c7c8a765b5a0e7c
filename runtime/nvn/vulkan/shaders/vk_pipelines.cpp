// The pipeline table, pipeline creation and the NVN-to-Vulkan tables they use.
#include "nvn/vulkan/shaders/vk_pipelines.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "diag/log.h"
#include "nvn/host_texture.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/exec/vk_shadow_state.h"
#include "nvn/vulkan/shaders/vk_programs.h"

namespace {

// An open-addressing slot: a null record marks it free, and the kept hash lets a probe skip the
// memcmp on most mismatches.
struct PipelineSlot {
    uint64_t hash;
    VkPipelineRecord* record;
};

struct VkPipelinesState {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // table, made list, log-once flags
    PipelineSlot slots[VK_PIPELINE_SLOTS] = {};
    // Entries in slots; inserts stop at VK_PIPELINE_SLOTS - 1, so a probe for an absent key always
    // meets a free slot.
    uint32_t count = 0;
    uint8_t full_logged = 0;
    uint8_t limit_logged = 0;
    // Every record ever allocated, linked through next_made, whether or not it reached the table;
    // vk_pipelines_take_made detaches the whole list.
    VkPipelineRecord* made = nullptr;
    std::atomic<uint64_t> created{0};
    std::atomic<uint64_t> failed{0};
    // Caps pipeline creation failure logs at 10 per process.
    std::atomic<uint32_t> failure_logs{0};
    uint64_t unknown_blend_logged[4] = {};  // bit per NVN factor value below 256
    // Per NVN vertex format: 0 not yet asked, 1 supported, 2 read as four
    // components. Written once under the lock, read without it.
    std::atomic<uint8_t> format_checked[256] = {};
    // Bumped by each reset so thread-local memos can tell their records belong to an emptied
    // table.
    std::atomic<uint64_t> generation{1};  // counts table resets
};
VkPipelinesState g_pipes;

// The last records a thread found, the latest first, valid while the table
// is not reset (records live until then, their keys never change): draws
// mostly go back to a pipeline used a moment ago, and comparing a record's
// key (a key of another program differs in its first word) costs less than
// hashing it and probing the table under its lock.
constexpr uint32_t kRecentPipelines = 4;
struct PipelineMemo {
    uint64_t generation;
    VkPipelineRecord* recent[kRecentPipelines];
};
// Per thread, so reading and reordering it needs no lock.
thread_local PipelineMemo t_pipeline_memo;

// The last draw's key, record and what the key was made of: the state by
// its stamp (blend, channel mask, colour, multisample and polygon states,
// attributes, streams and the colour targets), the formats behind the
// colour targets (a texture record can be initialized again in place while
// bound: integer ones are never blended), the pass layout, the program, the
// topology and the table's generation.
struct DrawKeyMemo {
    uint64_t generation;
    // The shadow state's stamp when the key was last written; equal stamps skip restating.
    uint64_t stamp;
    VkPipelineRecord* record;
    VkProgram* program;
    uint32_t topology;
    PassLayout pass;
    uint32_t format[NVN_COLOR_TARGETS];
    // The key the returned record was found for; callers get a pointer to it through
    // vk_pipeline_for_draw.
    PipelineKey key;
};
thread_local DrawKeyMemo t_draw_memo;

// Folds the high bits onto the low ones before masking, so VK_PIPELINE_SLOTS must be a power of
// two; e.g. hash (1 << 29) | 1 gives low bits 0 because the shifted 1 cancels bit 0.
uint32_t home(uint64_t hash) { return (uint32_t)(((hash >> 29) ^ hash) & (VK_PIPELINE_SLOTS - 1)); }

// The slot holding the key, else the first free slot of its probe; -1 when
// the table is full and does not hold it. *found tells which.
int64_t probe(const PipelineKey* key, uint64_t hash, bool* found) {
    // Linear probing from the home slot. Slots are never emptied one by one, only all at once by
    // the reset, so a chain never has a gap and the first free slot ends the search.
    uint32_t at = home(hash);
    for (uint32_t n = 0; n < VK_PIPELINE_SLOTS; n++, at = (at + 1) & (VK_PIPELINE_SLOTS - 1)) {
        PipelineSlot& s = g_pipes.slots[at];
        if (!s.record) {
            *found = false;
            return at;
        }
        if (s.hash == hash && memcmp(&s.record->key, key, sizeof *key) == 0) {
            *found = true;
            return at;
        }
    }
    *found = false;
    return -1;
}

// Called with the lock held; logs only the first time the table fills after each reset.
void log_full_once() {
    if (g_pipes.full_logged) return;
    g_pipes.full_logged = 1;
    rt_log("[vk] pipeline table full (%u pipelines): new pipelines are not made until the reboot\n", g_pipes.count);
}

// calloc zeroes every field of the record. It joins the made list under the lock before anything
// else, so it is reachable from that list even if it never enters the table.
VkPipelineRecord* record_alloc(const PipelineKey* key, uint64_t hash) {
    VkPipelineRecord* r = (VkPipelineRecord*)calloc(1, sizeof(VkPipelineRecord));
    if (!r) {
        rt_log("FATAL: out of memory for a pipeline record\n");
        rt_fatal();
    }
    r->key = *key;
    r->hash = hash;
    pthread_mutex_lock(&g_pipes.lock);
    r->next_made = g_pipes.made;
    g_pipes.made = r;
    pthread_mutex_unlock(&g_pipes.lock);
    return r;
}

// The release store publishes r->pipeline, written before this call, to any thread that reads the
// state with acquire; pending records end through shader_pending_end, pairing the
// shader_pending_begin made when they were created.
void record_finish(VkPipelineRecord* r, int32_t state) {
    (state == VK_SHADER_READY ? g_pipes.created : g_pipes.failed).fetch_add(1);
    if (r->pending)
        shader_pending_end(&r->state, state);
    else
        r->state.store(state, std::memory_order_release);
}

// Recovers the record from its embedded job member by subtracting the member's offset.
VkPipelineRecord* from_job(ShaderJob* job) {
    return (VkPipelineRecord*)((char*)job - offsetof(VkPipelineRecord, job));
}

// Only values 2-5 name another operation; every other value adds.
VkBlendOp blend_op(uint8_t e) {
    switch (e) {
        case 2: return VK_BLEND_OP_SUBTRACT;
        case 3: return VK_BLEND_OP_REVERSE_SUBTRACT;
        case 4: return VK_BLEND_OP_MIN;
        case 5: return VK_BLEND_OP_MAX;
        default: return VK_BLEND_OP_ADD;
    }
}

// Strides and offsets beyond the device's limits cannot be expressed: the
// key fails (logged once per boot).
bool within_limits(const PipelineKey& k) {
    // Bits above 15 of stream_mask and above 31 of attrib_mask are not checked here.
    const VkPhysicalDeviceLimits& lim = g_vk.props.limits;
    for (uint32_t s = 0; s < 16; s++)
        if ((k.stream_mask >> s & 1) && k.stride[s] > lim.maxVertexInputBindingStride) return false;
    for (uint32_t a = 0; a < 32; a++)
        if ((k.attrib_mask >> a & 1) && k.attrib[a].offset > lim.maxVertexInputAttributeOffset) return false;
    return true;
}

}  // namespace

// vk_shader_forced_hash, when nonzero, gives every key the same hash; probe still compares whole
// keys, so this lengthens probes but never merges keys. The hash reads the key as 8-byte words.
uint64_t vk_pipeline_hash(const PipelineKey* key) {
    if (uint64_t forced = vk_shader_forced_hash()) return forced;
    static_assert(sizeof(PipelineKey) % 16 == 0);
    return vk_key_hash(key, sizeof *key / 8);
}

// Takes the table lock for the probe only; the record returned stays valid until the next reset.
VkPipelineRecord* vk_pipeline_find(const PipelineKey* key, uint64_t hash) {
    pthread_mutex_lock(&g_pipes.lock);
    bool found = false;
    int64_t at = probe(key, hash, &found);
    VkPipelineRecord* r = found ? g_pipes.slots[at].record : nullptr;
    pthread_mutex_unlock(&g_pipes.lock);
    return r;
}

// Checks the thread's recent records without any lock, then falls back to the locked table. A miss
// in the table is not remembered. A generation change makes the memo ignored and then cleared, so
// a record from before a reset is never returned.
VkPipelineRecord* vk_pipeline_lookup(const PipelineKey* key) {
    PipelineMemo& m = t_pipeline_memo;
    const uint64_t generation = g_pipes.generation.load(std::memory_order_acquire);
    if (m.generation == generation) {
        for (uint32_t i = 0; i < kRecentPipelines && m.recent[i]; i++) {
            VkPipelineRecord* r = m.recent[i];
            if (memcmp(&r->key, key, sizeof *key) != 0) continue;
            // A hit swaps with the front entry: recent [A, B, r, D] with r found at 2 becomes [r,
            // B, A, D].
            m.recent[i] = m.recent[0];
            m.recent[0] = r;
            return r;
        }
    }
    VkPipelineRecord* r = vk_pipeline_find(key, vk_pipeline_hash(key));
    if (!r) return r;
    if (m.generation != generation) m = {generation, {}};
    // A table hit goes to the front and the oldest of the four is dropped.
    memmove(&m.recent[1], &m.recent[0], sizeof m.recent - sizeof m.recent[0]);
    m.recent[0] = r;
    return r;
}

namespace {
// The formats of the pass's colour targets are still those the key was made
// with: a texture record can be initialized again in place while bound.
bool same_formats(const DrawKeyMemo& m, const ShadowRenderState* s, uint32_t count) {
    for (uint32_t i = 0; i < count && i < NVN_COLOR_TARGETS; i++)
        if (const HostTexture* c = s->targets.color[i]; c && c->format != m.format[i]) return false;
    return true;
}
}  // namespace

// Returns the record for a draw, or null when the table is full. *key points into the thread's
// memo and stays valid until this thread's next call; *missed is set when neither memo nor table
// held the key and obtain was asked to make it.
VkPipelineRecord* vk_pipeline_for_draw(const ShadowRenderState* s, const PassLayout* pass, VkProgram* program,
                                       uint32_t topology, const PipelineKey** key, bool* missed) {
    DrawKeyMemo& m = t_draw_memo;
    const uint64_t generation = g_pipes.generation.load(std::memory_order_acquire);
    *key = &m.key;
    *missed = false;
    const bool same_rest = m.record && m.generation == generation && m.program == program && m.topology == topology &&
                           memcmp(&m.pass, pass, sizeof *pass) == 0;
    // Fastest path: same program, topology, pass, generation and state stamp, and unchanged target
    // formats return the last record without touching the key.
    if (same_rest && m.stamp == s->stamp && same_formats(m, s, pass->count)) return m.record;
    // Only the state or the formats behind the targets moved: the parts of
    // the kept key they feed are written again, and the record holds while
    // none of them differs (mostly a state the key does not read moved).
    VkPipelineRecord* r = nullptr;
    // Only the state or the formats behind the targets moved, so restate rewrites the key and
    // reports whether it changed; a different program, topology, pass or generation needs the key
    // built again.
    if (same_rest) {
        if (!vk_pipeline_key_restate(&m.key, s, pass, program)) r = m.record;
    } else {
        vk_pipeline_key_into(&m.key, s, pass, program, topology);
    }
    // A changed key may still match another record already made.
    if (!r) r = vk_pipeline_lookup(&m.key);
    if (!r) {
        *missed = true;
        bool unforeseen = false;
        // The unforeseen flag is not needed by draws.
        r = vk_pipeline_obtain(&m.key, &unforeseen);
    }
    // The memo is refreshed even when r is null; a null record fails same_rest next time, forcing
    // a full rebuild and a new lookup.
    m.record = r;
    m.generation = generation;
    m.program = program;
    m.topology = topology;
    m.stamp = s->stamp;
    m.pass = *pass;
    // Only the pass's targets are compared (a hit has the same pass count).
    for (uint32_t i = 0; i < pass->count && i < NVN_COLOR_TARGETS; i++)
        m.format[i] = s->targets.color[i] ? s->targets.color[i]->format : 0;
    return r;
}

// Outside compile mode 1 the record counts as pending until record_finish ends it.
VkPipelineRecord* vk_pipeline_record_new(const PipelineKey* key, uint64_t hash) {
    VkPipelineRecord* r = record_alloc(key, hash);
    if (shader_compile_mode() != 1) {
        r->pending = 1;
        shader_pending_begin();
    }
    return r;
}

namespace {
// Enters the record unless the table is full or already holds the key.
bool table_insert(VkPipelineRecord* r) {
    pthread_mutex_lock(&g_pipes.lock);
    bool found = false;
    int64_t at = probe(&r->key, r->hash, &found);
    bool ok = !found && at >= 0 && g_pipes.count < VK_PIPELINE_SLOTS - 1;
    if (ok) {
        g_pipes.slots[at] = {r->hash, r};
        g_pipes.count++;
    } else if (!found) {
        log_full_once();
    }
    pthread_mutex_unlock(&g_pipes.lock);
    return ok;
}

// The record a program's finish handed over for this key, taken out of the
// shader job map; null when there is none (another key's record of the same
// hash stays there).
VkPipelineRecord* take_handed_over(const PipelineKey* key, uint64_t hash) {
    ShaderJob* job = shader_job_map_take(hash);
    if (!job) return nullptr;
    VkPipelineRecord* r = from_job(job);
    if (memcmp(&r->key, key, sizeof *key) == 0) return r;
    shader_job_map_put(hash, job);
    return nullptr;
}

// Checks the count under the lock, logging once when the table is full.
bool table_has_room() {
    pthread_mutex_lock(&g_pipes.lock);
    bool room = g_pipes.count < VK_PIPELINE_SLOTS - 1;
    if (!room) log_full_once();
    pthread_mutex_unlock(&g_pipes.lock);
    return room;
}
}  // namespace

// Finds or starts the pipeline for a key; an existing record is returned whatever its state, and a
// full table gives null. In compile mode 0 a record a program's finish handed over is taken first;
// otherwise a new record is made, counted as unforeseen in mode 0, entered and queued for
// creation. The lock is dropped between find and insert, so two threads may each make a record for
// one key; the second is not entered but still builds and goes back to its caller.
VkPipelineRecord* vk_pipeline_obtain(const PipelineKey* key, bool* unforeseen) {
    *unforeseen = false;
    uint64_t hash = vk_pipeline_hash(key);
    if (VkPipelineRecord* r = vk_pipeline_find(key, hash)) return r;
    if (!table_has_room()) return nullptr;
    VkPipelineRecord* r = nullptr;
    int mode = shader_compile_mode();
    if (mode == 0) r = take_handed_over(key, hash);
    if (!r) {
        r = vk_pipeline_record_new(key, hash);
        if (mode == 0) {
            *unforeseen = true;
            g_shader_prefetch_stats.unforeseen++;
        }
        table_insert(r);
        vk_task_queue(0, &r->job, vk_pipeline_create, r);
        return r;
    }
    // A handed-over record was already queued, or marked failed, when it was handed over, so it
    // only needs entering.
    table_insert(r);
    return r;
}

// Prepares a key ahead of any draw. Returns false when the key is already in the table or nothing
// new is made, and otherwise true unless the program has failed. The program's state is read and
// acted on under vk_pipeline_lock.
bool vk_pipeline_prefetch(const PipelineKey* key) {
    uint64_t hash = vk_pipeline_hash(key);
    if (vk_pipeline_find(key, hash)) return false;
    VkProgram* program = key->program;
    vk_pipeline_lock();
    int32_t state = vk_program_state(program);
    if (state == VK_SHADER_READY) {
        // A record handed over earlier that no draw took yet: into the table,
        // nothing new to make.
        VkPipelineRecord* handed = take_handed_over(key, hash);
        if (handed) table_insert(handed);
        if (handed || !table_has_room()) {
            vk_pipeline_unlock();
            return false;
        }
        VkPipelineRecord* r = vk_pipeline_record_new(key, hash);
        table_insert(r);
        vk_task_queue(0, &r->job, vk_pipeline_create, r);
    } else if (state == VK_SHADER_PENDING) {
        // A pending program gets a heap copy of the key and its hash pushed at the head of its
        // waiting list.
        VkWaitingKey* w = (VkWaitingKey*)malloc(sizeof(VkWaitingKey));
        PipelineKey* copy = (PipelineKey*)malloc(sizeof(PipelineKey));
        if (!w || !copy) {
            rt_log("FATAL: out of memory for a waiting pipeline key\n");
            rt_fatal();
        }
        *copy = *key;
        *w = {hash, copy, program->waiting};
        program->waiting = w;
    }
    vk_pipeline_unlock();
    return state != VK_SHADER_FAILED;
}

// Makes a record for a key on a program's behalf and parks it in the shader job map under its
// hash, where obtain or prefetch can take it. If the program is not ready the record is marked
// done and failed at once. If the map already holds a job for the hash, this record stays only on
// the made list.
void vk_pipeline_hand_over(const PipelineKey* key, uint64_t hash, bool ready) {
    VkPipelineRecord* r = record_alloc(key, hash);
    if (!ready) {
        // The draw that takes it sees a failed pipeline instead of waiting.
        r->job.state.store(kShaderJobDone);
        r->state.store(VK_SHADER_FAILED, std::memory_order_release);
    }
    if (shader_job_map_put(hash, &r->job) != &r->job) return;  // one is there already (freed at the reset)
    if (!ready) return;
    if (shader_compile_mode() != 1) {
        r->pending = 1;
        shader_pending_begin();
    }
    vk_task_queue(0, &r->job, vk_pipeline_create, r);
}

// Runs as a queued task. A program that is not ready or a key beyond the device's vertex limits
// marks the record failed without calling the driver. Otherwise the create info is built from the
// key alone, plus the program's modules and layout.
void vk_pipeline_create(void* arg) {
    VkPipelineRecord* r = (VkPipelineRecord*)arg;
    const PipelineKey& k = r->key;
    const VkProgram* p = k.program;
    if (vk_program_state(p) != VK_SHADER_READY) {
        record_finish(r, VK_SHADER_FAILED);
        return;
    }
    if (!within_limits(k)) {
        // The once-only flag is read and set under the lock; the log itself is written after
        // unlocking.
        pthread_mutex_lock(&g_pipes.lock);
        bool log = !g_pipes.limit_logged;
        g_pipes.limit_logged = 1;
        pthread_mutex_unlock(&g_pipes.lock);
        if (log)
            rt_log("[vk] pipeline not made: a vertex stride or attribute offset exceeds the device's limits (%u, %u)\n",
                   g_vk.props.limits.maxVertexInputBindingStride, g_vk.props.limits.maxVertexInputAttributeOffset);
        record_finish(r, VK_SHADER_FAILED);
        return;
    }

    VkPipelineShaderStageCreateInfo stages[3] = {};
    const VkShaderStageFlagBits stage_bits[3] = {VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_FRAGMENT_BIT,
                                                 VK_SHADER_STAGE_GEOMETRY_BIT};
    uint32_t stage_count = 0;
    // Stages keep the order vertex, fragment, geometry, and a program without a module for a stage
    // simply has fewer.
    for (int s = 0; s < 3; s++) {
        if (!p->module[s]) continue;
        stages[stage_count] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
        stages[stage_count].stage = stage_bits[s];
        stages[stage_count].module = p->module[s];
        stages[stage_count].pName = "main";
        stage_count++;
    }

    VkVertexInputBindingDescription bindings[17];
    VkVertexInputBindingDivisorDescriptionEXT divisors[17];
    VkVertexInputAttributeDescription attribs[32];
    uint32_t nb = 0, nd = 0, na = 0;
    // One binding per set stream bit; a nonzero divisor makes the stream per-instance.
    for (uint32_t s = 0; s < 17; s++) {
        if (!(k.stream_mask >> s & 1)) continue;
        bindings[nb++] = {s, k.stride[s], k.divisor[s] ? VK_VERTEX_INPUT_RATE_INSTANCE : VK_VERTEX_INPUT_RATE_VERTEX};
        // Divisor 1 is plain per-instance stepping and needs no divisor description; larger
        // divisors are described only when the extension is present.
        if (k.divisor[s] > 1 && g_vk.has_vertex_divisor) divisors[nd++] = {s, k.divisor[s]};
    }
    for (uint32_t a = 0; a < 32; a++)
        if (k.attrib_mask >> a & 1) attribs[na++] = {a, k.attrib[a].stream, (VkFormat)k.attrib[a].format, k.attrib[a].offset};
    VkPipelineVertexInputDivisorStateCreateInfoEXT div = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_DIVISOR_STATE_CREATE_INFO_EXT};
    div.vertexBindingDivisorCount = nd;
    div.pVertexBindingDivisors = divisors;
    VkPipelineVertexInputStateCreateInfo vi = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vi.pNext = nd ? &div : nullptr;
    vi.vertexBindingDescriptionCount = nb;
    vi.pVertexBindingDescriptions = bindings;
    vi.vertexAttributeDescriptionCount = na;
    vi.pVertexAttributeDescriptions = attribs;

    const VkPrimitiveTopology topologies[3] = {VK_PRIMITIVE_TOPOLOGY_POINT_LIST, VK_PRIMITIVE_TOPOLOGY_LINE_LIST,
                                               VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST};
    VkPipelineInputAssemblyStateCreateInfo ia = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    // Topology is dynamic state below, so the key keeps only the class: 0 points, 1 lines,
    // anything else triangles.
    ia.topology = topologies[k.topology < 3 ? k.topology : 2];
    VkPipelineViewportStateCreateInfo vp = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    vp.viewportCount = 1;
    vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rs.polygonMode = k.not_lines ? VK_POLYGON_MODE_FILL : VK_POLYGON_MODE_LINE;
    rs.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    // The pass's sample count, 0 meaning one.
    ms.rasterizationSamples = (VkSampleCountFlagBits)(k.pass.samples ? k.pass.samples : 1);
    ms.alphaToCoverageEnable = k.alpha_to_coverage ? VK_TRUE : VK_FALSE;
    VkPipelineDepthStencilStateCreateInfo ds = {VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    VkPipelineColorBlendAttachmentState att[8] = {};
    uint32_t targets = k.pass.count < 8 ? k.pass.count : 8;
    for (uint32_t i = 0; i < targets; i++) {
        const uint8_t* b = k.blend[i];
        att[i].colorWriteMask = k.write_mask[i];
        // Byte 0 of a target's blend record is not read here; bytes 1-4 are the source and
        // destination colour and alpha factors, bytes 5-6 the colour and alpha operations.
        if (!(k.blend_enable >> i & 1)) continue;  // the key holds no blend state for it
        att[i].blendEnable = VK_TRUE;
        att[i].srcColorBlendFactor = vk_blend_factor(b[1]);
        att[i].dstColorBlendFactor = vk_blend_factor(b[2]);
        att[i].srcAlphaBlendFactor = vk_blend_factor(b[3]);
        att[i].dstAlphaBlendFactor = vk_blend_factor(b[4]);
        att[i].colorBlendOp = blend_op(b[5]);
        att[i].alphaBlendOp = blend_op(b[6]);
    }
    VkPipelineColorBlendStateCreateInfo cb = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cb.attachmentCount = targets;
    cb.pAttachments = att;
    // Everything listed here is set while recording commands, so none of it is part of the key.
    const VkDynamicState dynamic[] = {
        VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR, VK_DYNAMIC_STATE_DEPTH_BIAS,
        VK_DYNAMIC_STATE_BLEND_CONSTANTS, VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK, VK_DYNAMIC_STATE_STENCIL_WRITE_MASK,
        VK_DYNAMIC_STATE_STENCIL_REFERENCE, VK_DYNAMIC_STATE_CULL_MODE, VK_DYNAMIC_STATE_FRONT_FACE,
        VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY, VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE, VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE,
        VK_DYNAMIC_STATE_DEPTH_COMPARE_OP, VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE, VK_DYNAMIC_STATE_STENCIL_OP,
        VK_DYNAMIC_STATE_DEPTH_BIAS_ENABLE, VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE,
    };
    VkPipelineDynamicStateCreateInfo dy = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dy.dynamicStateCount = sizeof dynamic / sizeof dynamic[0];
    dy.pDynamicStates = dynamic;
    VkFormat colour[8];
    // All 8 formats are copied, but only the first targets entries are read.
    for (uint32_t i = 0; i < 8; i++) colour[i] = (VkFormat)k.pass.colour[i];
    VkPipelineRenderingCreateInfo rendering = {VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    rendering.colorAttachmentCount = targets;
    rendering.pColorAttachmentFormats = colour;
    rendering.depthAttachmentFormat = (VkFormat)k.pass.depth;
    rendering.stencilAttachmentFormat = (VkFormat)k.pass.stencil;

    VkGraphicsPipelineCreateInfo ci = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    ci.pNext = &rendering;
    ci.stageCount = stage_count;
    ci.pStages = stages;
    ci.pVertexInputState = &vi;
    ci.pInputAssemblyState = &ia;
    ci.pViewportState = &vp;
    ci.pRasterizationState = &rs;
    ci.pMultisampleState = &ms;
    ci.pDepthStencilState = &ds;
    ci.pColorBlendState = &cb;
    ci.pDynamicState = &dy;
    ci.layout = p->layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkResult res = vkCreateGraphicsPipelines(g_vk.dev, g_vk.pcache, 1, &ci, nullptr, &pipeline);
    // Called after every driver call, whether it succeeded or not.
    vk_program_compile_finished();
    if (res != VK_SUCCESS) {
        if (g_pipes.failure_logs.fetch_add(1) < 10) rt_log("[vk] pipeline creation failed: %d\n", (int)res);
        record_finish(r, VK_SHADER_FAILED);
        return;
    }
    // The handle is stored before record_finish publishes the ready state with release.
    r->pipeline = pipeline;
    record_finish(r, VK_SHADER_READY);
}

// Maps an NVN blend factor to Vulkan; any unknown value becomes ONE, logged once per value below
// 256 and every time for larger ones.
VkBlendFactor vk_blend_factor(uint32_t nvn) {
    switch (nvn) {
        case 1: return VK_BLEND_FACTOR_ZERO;
        case 2: return VK_BLEND_FACTOR_ONE;
        case 3: return VK_BLEND_FACTOR_SRC_COLOR;
        case 4: return VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR;
        case 5: return VK_BLEND_FACTOR_SRC_ALPHA;
        case 6: return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        case 7: return VK_BLEND_FACTOR_DST_ALPHA;
        case 8: return VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA;
        case 9: return VK_BLEND_FACTOR_DST_COLOR;
        case 10: return VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR;
        case 11: return VK_BLEND_FACTOR_SRC_ALPHA_SATURATE;
        case 16: return VK_BLEND_FACTOR_SRC1_COLOR;
        case 17: return VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR;
        case 18: return VK_BLEND_FACTOR_SRC1_ALPHA;
        case 19: return VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA;
        case 97: return VK_BLEND_FACTOR_CONSTANT_COLOR;
        case 98: return VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR;
        case 99: return VK_BLEND_FACTOR_CONSTANT_ALPHA;
        case 100: return VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA;
        default: break;
    }
    pthread_mutex_lock(&g_pipes.lock);
    bool log = true;
    if (nvn < 256) {
        // Four 64-bit words cover values 0-255, e.g. nvn 70 is bit 6 of word 1.
        uint64_t bit = 1ull << (nvn & 63);
        log = !(g_pipes.unknown_blend_logged[nvn >> 6] & bit);
        g_pipes.unknown_blend_logged[nvn >> 6] |= bit;
    }
    pthread_mutex_unlock(&g_pipes.lock);
    if (log) rt_log("[vk] unknown blend factor %#x\n", nvn);
    return VK_BLEND_FACTOR_ONE;
}

namespace {
// Values 0-48 come from the table and a few larger values are mapped one by one; every other value
// reads four 32-bit floats.
VkFormat vertex_format_of(uint32_t nvn) {
    static const VkFormat kTable[49] = {
        VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_R8_UNORM, VK_FORMAT_R8_SNORM, VK_FORMAT_R8_UINT, VK_FORMAT_R8_SINT,
        VK_FORMAT_R16_SFLOAT, VK_FORMAT_R16_UNORM, VK_FORMAT_R16_SNORM, VK_FORMAT_R16_UINT, VK_FORMAT_R16_SINT,
        VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32_UINT, VK_FORMAT_R32_SINT, VK_FORMAT_R8G8_UNORM, VK_FORMAT_R8G8_SNORM,
        VK_FORMAT_R8G8_UINT, VK_FORMAT_R8G8_SINT, VK_FORMAT_R16G16_SFLOAT, VK_FORMAT_R16G16_UNORM,
        VK_FORMAT_R16G16_SNORM, VK_FORMAT_R16G16_UINT, VK_FORMAT_R16G16_SINT, VK_FORMAT_R32G32_SFLOAT,
        VK_FORMAT_R32G32_UINT, VK_FORMAT_R32G32_SINT, VK_FORMAT_R8G8B8_UNORM, VK_FORMAT_R8G8B8_SNORM,
        VK_FORMAT_R8G8B8_UINT, VK_FORMAT_R8G8B8_SINT, VK_FORMAT_R16G16B16_SFLOAT, VK_FORMAT_R16G16B16_UNORM,
        VK_FORMAT_R16G16B16_SNORM, VK_FORMAT_R16G16B16_UINT, VK_FORMAT_R16G16B16_SINT, VK_FORMAT_R32G32B32_SFLOAT,
        VK_FORMAT_R32G32B32_UINT, VK_FORMAT_R32G32B32_SINT, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SNORM,
        VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8G8B8A8_SINT, VK_FORMAT_R16G16B16A16_SFLOAT,
        VK_FORMAT_R16G16B16A16_UNORM, VK_FORMAT_R16G16B16A16_SNORM, VK_FORMAT_R16G16B16A16_UINT,
        VK_FORMAT_R16G16B16A16_SINT, VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_R32G32B32A32_UINT,
        VK_FORMAT_R32G32B32A32_SINT,
    };
    if (nvn < 49) return kTable[nvn];
    switch (nvn) {
        case 61: return VK_FORMAT_A2B10G10R10_UNORM_PACK32;
        case 63: return VK_FORMAT_B10G11R11_UFLOAT_PACK32;
        case 64: return VK_FORMAT_E5B9G9R9_UFLOAT_PACK32;
        case 81: return VK_FORMAT_R8_UINT;
        case 105: return VK_FORMAT_A2B10G10R10_SNORM_PACK32;
        default: return VK_FORMAT_R32G32B32A32_SFLOAT;
    }
}

// Widens 8- and 16-bit three-component formats to four components; any other format falls back to
// four 32-bit floats.
VkFormat four_components(VkFormat f) {
    switch (f) {
        case VK_FORMAT_R8G8B8_UNORM: return VK_FORMAT_R8G8B8A8_UNORM;
        case VK_FORMAT_R8G8B8_SNORM: return VK_FORMAT_R8G8B8A8_SNORM;
        case VK_FORMAT_R8G8B8_UINT: return VK_FORMAT_R8G8B8A8_UINT;
        case VK_FORMAT_R8G8B8_SINT: return VK_FORMAT_R8G8B8A8_SINT;
        case VK_FORMAT_R16G16B16_UNORM: return VK_FORMAT_R16G16B16A16_UNORM;
        case VK_FORMAT_R16G16B16_SNORM: return VK_FORMAT_R16G16B16A16_SNORM;
        case VK_FORMAT_R16G16B16_UINT: return VK_FORMAT_R16G16B16A16_UINT;
        case VK_FORMAT_R16G16B16_SINT: return VK_FORMAT_R16G16B16A16_SINT;
        case VK_FORMAT_R16G16B16_SFLOAT: return VK_FORMAT_R16G16B16A16_SFLOAT;
        default: return VK_FORMAT_R32G32B32A32_SFLOAT;
    }
}

// The first ask of a format: the device's answer is kept, and an
// unsupported format is logged once. Out of line: the later asks read the
// kept answer alone.
[[gnu::noinline]] uint8_t format_check(uint32_t nvn, VkFormat f) {
    pthread_mutex_lock(&g_pipes.lock);
    uint8_t checked = g_pipes.format_checked[nvn].load(std::memory_order_relaxed);
    bool log = false;
    if (!checked) {
        VkFormatProperties props = {};
        vkGetPhysicalDeviceFormatProperties(g_vk.phys, f, &props);
        checked = (props.bufferFeatures & VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT) ? 1 : 2;
        g_pipes.format_checked[nvn].store(checked, std::memory_order_release);
        log = checked == 2;
    }
    pthread_mutex_unlock(&g_pipes.lock);
    if (log) rt_log("[vk] vertex format %d unsupported: read as 4 components\n", (int)nvn);
    return checked;
}

}  // namespace

// Values above 105 read as format 0. While g_vk.phys is null nothing is checked or cached, so the
// mapped format is returned as it is and the check happens on a later call.
VkFormat vk_vertex_format(uint32_t nvn) {
    if (nvn > 105) nvn = 0;  // read as R32G32B32A32_SFLOAT
    VkFormat f = vertex_format_of(nvn);
    uint8_t checked = g_pipes.format_checked[nvn].load(std::memory_order_acquire);
    if (!checked && g_vk.phys) [[unlikely]]
        checked = format_check(nvn, f);
    return checked == 2 ? four_components(f) : f;
}

// NVN formats listed here are integer ones, which are never blended.
bool vk_nvn_format_integer(uint32_t nvn) {
    switch (nvn) {
        case 3: case 4: case 8: case 9: case 11: case 12: case 15: case 16: case 20: case 21: case 23: case 24:
        case 39: case 40: case 44: case 45: case 47: case 48: case 62:
            return true;
        default:
            return false;
    }
}

// Both counters are read separately, not as one snapshot.
VkPipelineCounts vk_pipeline_counts() { return {g_pipes.created.load(), g_pipes.failed.load()}; }

uint64_t vk_pipelines_generation() { return g_pipes.generation.load(std::memory_order_acquire); }

// Empties the table and bumps the generation so every thread's memos are dropped on their next
// use. Records are not freed here: they stay on the made list. The full and limit log flags start
// over, while the blend-factor and vertex-format flags do not.
void vk_pipelines_reset_table() {
    pthread_mutex_lock(&g_pipes.lock);
    memset(g_pipes.slots, 0, sizeof g_pipes.slots);
    g_pipes.generation.fetch_add(1, std::memory_order_release);
    g_pipes.count = 0;
    g_pipes.full_logged = 0;
    g_pipes.limit_logged = 0;
    pthread_mutex_unlock(&g_pipes.lock);
}

// Detaches the whole made list under the lock and hands it, with its records, to the caller.
VkPipelineRecord* vk_pipelines_take_made() {
    pthread_mutex_lock(&g_pipes.lock);
    VkPipelineRecord* made = g_pipes.made;
    g_pipes.made = nullptr;
    pthread_mutex_unlock(&g_pipes.lock);
    return made;
}
