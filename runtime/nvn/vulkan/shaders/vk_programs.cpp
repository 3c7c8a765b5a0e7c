// Graphics and compute programs, the two worker pools and the translator lock.
#include "nvn/vulkan/shaders/vk_programs.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu/registry.h"
#include "diag/log.h"
#include "nvn/host_program.h"
#include "nvn/nvn_guest.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_frame.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/shaders/vk_ahead.h"
#include "nvn/vulkan/shaders/vk_pipelines.h"
#include "nvn/vulkan/shaders/vk_spirv.h"
#include "platform/env_settings.h"

namespace {

// Keeps the graphics and compute program tables for a boot and drives each program's creation
// through two worker pools. vk_program_get finds a program by key or makes one and queues its
// translation on pool A. translate_task then queues build_task on pool B, which makes SPIR-V,
// modules and layouts. Compute programs are translated on the caller and only built on pool B. In
// compile mode 1 each task runs inline. Every end goes through program_finish, which stores the
// final state under the pipeline lock and hands over the pipeline keys that waited.
// vk_programs_reset drains pending work, clears the tables, raises the generation and destroys
// every pipeline and program of the boot.
constexpr const char* kEntry = "vk_program";
// With linear probing the compute table holds at most kComputeListed - 1 programs, so a probe
// always meets an empty slot.
constexpr uint32_t kComputeListed = 1024;

// A slot with a null program is empty and ends a probe.
struct ProgramSlot {
    uint64_t hash;
    VkProgram* program;
};

struct VkProgramsState {
    pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;  // the tables and the made list
    // Held by program_finish across the state store and hand-over, and taken elsewhere through
    // vk_pipeline_lock.
    pthread_mutex_t pipeline_lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_once_t pools_once = PTHREAD_ONCE_INIT;
    ProgramSlot slots[VK_PROGRAM_SLOTS] = {};
    uint32_t count = 0;
    // Shared by both tables: a full message from one silences the other until the reset clears it.
    uint8_t full_logged = 0;
    ProgramSlot compute[kComputeListed] = {};  // hash = compute code address
    uint32_t compute_count = 0;
    VkProgram* made = nullptr;
    std::atomic<ShaderJobPool*> pool_a{nullptr};
    std::atomic<ShaderJobPool*> pool_b{nullptr};
    std::atomic<uint64_t> programs{0};
    std::atomic<uint64_t> computes{0};
    std::atomic<uint64_t> compiles_finished{0};
    // When nonzero, replaces every program key's hash.
    std::atomic<uint64_t> forced_hash{0};
    pthread_once_t exit_once = PTHREAD_ONCE_INIT;
    // Starts at 1, so a zeroed thread_local memo, whose generation is 0, never matches.
    std::atomic<uint64_t> generation{1};  // counts table resets
    // These hold the totals at the last reset, so totals_log prints only this boot's share.
    uint64_t boot_compiles = 0;  // shaderc compiles before this boot
    uint64_t boot_programs = 0;
    uint64_t boot_pipelines = 0;
};
VkProgramsState g_programs;

// A code size of 0 means NVN_DEFAULT_CODE_SIZE.
uint32_t code_size(uint32_t size) { return size ? size : NVN_DEFAULT_CODE_SIZE; }

// Returns a zeroed program pushed on the made list. Callers hold table_lock, which guards that
// list. Running out of memory ends the process.
VkProgram* program_new(bool compute) {
    VkProgram* p = (VkProgram*)calloc(1, sizeof(VkProgram));
    if (!p) {
        rt_log("FATAL: out of memory for a shader program\n");
        rt_fatal();
    }
    p->compute = compute;
    p->next_made = g_programs.made;
    g_programs.made = p;
    return p;
}

// Ends the program's creation with its final state, first handing each
// waiting pipeline key over (ready) or dropping it (failed).
void program_finish(VkProgram* p, int32_t state) {
    // Held through the hand-over, so anything else that takes this lock sees the new state and the
    // moved keys together.
    vk_pipeline_lock();
    // Visible before the handed-over pipelines' creation reads it; the
    // pending compile ends only after they are counted, so a drain cannot
    // return in between.
    p->state.store(state, std::memory_order_release);
    // The list is detached before the walk. Each key and node is freed here once it has been
    // handed over.
    VkWaitingKey* w = p->waiting;
    p->waiting = nullptr;
    shader_debug_cont_delay();
    while (w) {
        VkWaitingKey* next = w->next;
        vk_pipeline_hand_over(w->key, w->hash, state == VK_SHADER_READY);
        free(w->key);
        free(w);
        w = next;
    }
    // Only programs counted as pending, outside mode 1, end a pending compile.
    if (p->pending) shader_pending_end(&p->state, state);
    vk_pipeline_unlock();
}

// Reflects the module's bindings into the program's list, makes its module.
bool add_stage(VkProgram* p, int slot, const uint32_t* words, size_t count) {
    p->binding_count += vk_spirv_bindings(words, count, p->bindings + p->binding_count,
                                          VK_PROGRAM_BINDINGS - p->binding_count);
    p->module[slot] = vk_shader_module(words, count);
    return p->module[slot] != VK_NULL_HANDLE;
}

// One set layout per stage, in stage order: vertex, fragment, then geometry, or compute alone. A
// failed create goes through VK_CHECK.
void make_layout(VkProgram* p, uint32_t sets) {
    VkPipelineLayoutCreateInfo ci = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    ci.setLayoutCount = sets;
    ci.pSetLayouts = p->set_layout;
    VkPipelineLayout l = VK_NULL_HANDLE;
    VK_CHECK(vkCreatePipelineLayout(g_vk.dev, &ci, NULL, &l));
    p->layout = l;
}

const char* const kStageTags[3] = {"vs", "fs", "gs"};

// With QUINTREL_SAVE_MSL set, writes a stage's text to build/glsl/<code hex>_<tag>.glsl. Failures
// to make the folders or the file are ignored.
void save_text(const VkProgram* p, int slot, const char* tag) {
    if (!env_get("QUINTREL_SAVE_MSL") || !p->tr[slot] || !p->tr[slot]->text) return;
    mkdir("build", 0755);
    mkdir("build/glsl", 0755);
    char path[96];
    snprintf(path, sizeof path, "build/glsl/%llx_%s.glsl", (unsigned long long)p->key.code[slot], tag);
    if (FILE* f = fopen(path, "w")) {
        fputs(p->tr[slot]->text, f);
        fclose(f);
    }
}

// The text with every line that starts with prefix replaced by prefix +
// value (malloc'd; the old text freed).
char* set_lines(char* text, const char* prefix, float value) {
    // Each occurrence of prefix reserves 32 more bytes for a value. For example, two matches in a
    // 100-byte text allocate 101 + 64 = 165 bytes.
    size_t n = strlen(prefix), cap = strlen(text) + 1, len = 0;
    for (const char* at = strstr(text, prefix); at; at = strstr(at + 1, prefix)) cap += 32;
    char* out = (char*)malloc(cap);
    if (!out) {
        rt_log("FATAL: out of memory for a shader text\n");
        rt_fatal();
    }
    // Copies line by line, including a last line with no newline. A matching line keeps only its
    // prefix, followed by the value, an f and a semicolon; the rest of that line is dropped.
    for (const char* line = text; *line;) {
        const char* end = strchr(line, '\n');
        size_t size = end ? (size_t)(end - line) + 1 : strlen(line);
        if (strncmp(line, prefix, n) == 0)
            len += (size_t)snprintf(out + len, cap - len, "%.*s%ff;\n", (int)n, line, value);
        else
            len += (size_t)snprintf(out + len, cap - len, "%.*s", (int)size, line);
        line += size;
    }
    free(text);
    return out;
}

// Debug switches on a fragment text: QUINTREL_DEBUG_FS_OUT ("<fs hex>:<target>:<value>",
// or "*:<target>:<value>") writes a constant to components x and y of a
// colour output (and 1.0 to alpha with QUINTREL_DEBUG_FS_OUT_ALPHA);
// QUINTREL_DEBUG_FS_NODISCARD (<fs hex>) blanks every discard.
void debug_fragment(uint64_t code, ShaderTranslation* t) {
    if (const char* e = env_get("QUINTREL_DEBUG_FS_OUT")) {
        unsigned long long at = 0;
        int target = 0;
        float value = 0;
        // A leading * applies the switch to every fragment program. Otherwise the hex address must
        // equal the fragment code.
        bool any = e[0] == '*';
        bool ok = any ? sscanf(e + 1, ":%d:%f", &target, &value) == 2
                      : sscanf(e, "%llx:%d:%f", &at, &target, &value) == 3;
        if (ok && (any || at == code) && target >= 0 && target < 8) {
            char prefix[16];
            // Components 0 and 1 get the value. For example, "*:2:0.5" rewrites lines starting "
            // c2[0] = " and "  c2[1] = " to end in 0.500000f;.
            for (int c : {0, 1, 3}) {
                if (c == 3 && !env_get("QUINTREL_DEBUG_FS_OUT_ALPHA")) break;
                snprintf(prefix, sizeof prefix, "  c%d[%d] = ", target, c);
                t->text = set_lines(t->text, prefix, c == 3 ? 1.0f : value);
            }
            rt_log("[debug] fs %llx: colour target %d x, y = %g\n", (unsigned long long)code, target, value);
        }
    }
    if (const char* e = env_get("QUINTREL_DEBUG_FS_NODISCARD")) {
        if (strtoull(e, nullptr, 16) == code)
            for (char* d = strstr(t->text, "discard;"); d; d = strstr(d, "discard;")) memset(d, ' ', 8);
    }
}

// Whether the program's bindings stay within the device's per-stage limits
// (the binding convention allows more than some devices have); logged when not.
bool bindings_fit(const VkProgram* p) {
    // The smaller of the sampler and sampled-image limits is the one applied to sampler bindings.
    const VkPhysicalDeviceLimits& l = g_vk.props.limits;
    uint32_t samplers = l.maxPerStageDescriptorSamplers < l.maxPerStageDescriptorSampledImages
                            ? l.maxPerStageDescriptorSamplers
                            : l.maxPerStageDescriptorSampledImages;
    StageLimits limits = {l.maxPerStageDescriptorUniformBuffers, l.maxPerStageDescriptorStorageBuffers, samplers};
    uint32_t set = 0, n = 0;
    int kind = 0;
    // On failure, vk_bindings_fit reports the set, the kind index into kKinds and the count that
    // broke the limit.
    if (vk_bindings_fit(p->bindings, (int)p->binding_count, limits, &set, &kind, &n)) return true;
    static const char* const kKinds[3] = {"uniform buffers", "storage buffers", "samplers"};
    const uint32_t most[3] = {limits.uniform_buffers, limits.storage_buffers, limits.samplers};
    rt_log("[shader] program %llx/%llx: set %u has %u %s, the device allows %u a stage: failed\n",
           (unsigned long long)p->key.code[0], (unsigned long long)p->key.code[1], set, n, kKinds[kind], most[kind]);
    return false;
}

// Pool B: SPIR-V of each stage, modules, set layouts and the pipeline layout.
void build_task(void* arg) {
    VkProgram* p = (VkProgram*)arg;
    const int slots[3] = {0, 1, 2};
    // Slots 0, 1 and 2 are vertex, fragment and geometry; the geometry slot is built only when
    // has_gs is set.
    int stages = p->has_gs ? 3 : 2;
    bool ok = true;
    // Stops at the first stage whose SPIR-V or module fails. Modules already made are left for
    // program_destroy.
    for (int i = 0; i < stages && ok; i++) {
        int s = slots[i];
        size_t count = 0;
        uint32_t* words = vk_glsl_to_spirv(p->tr[s]->text, s, kStageTags[s], &count);
        ok = words && add_stage(p, s, words, count);
        free(words);
    }
    ok = ok && bindings_fit(p);
    if (ok) {
        // Runs before the set layouts, which are built from the same binding list.
        vk_uniforms_dynamic(p->bindings, p->binding_count, g_vk.props.limits.maxDescriptorSetUniformBuffersDynamic);
        const VkShaderStageFlags flags[3] = {VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_FRAGMENT_BIT,
                                             VK_SHADER_STAGE_GEOMETRY_BIT};
        for (int s = 0; s < stages; s++) p->set_layout[s] = vk_set_layout(p->bindings, p->binding_count, (uint32_t)s, flags[s]);
        make_layout(p, (uint32_t)stages);
    }
    // Counted whether the build succeeded or failed, before program_finish ends the pending
    // compile.
    g_programs.compiles_finished.fetch_add(1);
    program_finish(p, ok ? VK_SHADER_READY : VK_SHADER_FAILED);
}

// Pool A: the stages' translations, vertex first.
void translate_task(void* arg) {
    // The fragment stage goes last because it reads the outputs of the stage before it: the vertex
    // stage, or the geometry stage when one is present.
    VkProgram* p = (VkProgram*)arg;
    // feeds_geometry is set on this copy only, so options[0] keeps the vertex options as given.
    ShaderTranslateOptions v = p->options[0];
    v.feeds_geometry = p->has_gs;
    p->tr[0] = vk_translate(p->key.code[0], p->size[0], kShaderStageVertex, &v);
    uint32_t outputs = p->tr[0]->output_mask;
    bool ok = p->tr[0]->text != nullptr;
    if (!ok) {
        rt_log("[shader] VS translate failed: %s (code %llx)\n", p->tr[0]->error, (unsigned long long)p->key.code[0]);
    } else if (p->has_gs) {
        // The geometry options are kept in the program. They start from the vertex copy, feed no
        // further geometry stage and read the vertex outputs.
        p->options[2] = v;
        p->options[2].feeds_geometry = 0;
        p->options[2].previous_stage_outputs = outputs;
        p->tr[2] = vk_translate(p->key.code[2], p->size[2], kShaderStageGeometry, &p->options[2]);
        ok = p->tr[2]->text != nullptr;
        if (!ok) rt_log("[shader] GS translate failed: %s (code %llx)\n", p->tr[2]->error, (unsigned long long)p->key.code[2]);
        outputs = p->tr[2]->output_mask;
    }
    if (ok) {
        ShaderTranslateOptions f = p->options[1];
        f.previous_stage_outputs = outputs;
        p->tr[1] = vk_translate(p->key.code[1], p->size[1], kShaderStageFragment, &f);
        ok = p->tr[1]->text != nullptr;
        if (!ok) rt_log("[shader] FS translate failed: %s\n", p->tr[1]->error);
    }
    // Any failed stage fails the program here with no build queued. Translations already made are
    // left for program_destroy.
    if (!ok) {
        program_finish(p, VK_SHADER_FAILED);
        return;
    }
    debug_fragment(p->key.code[1], p->tr[1]);
    for (int s = 0; s < 3; s++) save_text(p, s, kStageTags[s]);
    // Records whether the final vertex text reads gl_VertexIndex.
    p->uses_vertex_index = strstr(p->tr[0]->text, "gl_VertexIndex") != nullptr;
    // Selector 0 is pool B, so pool A only ever runs translations.
    vk_task_queue(0, &p->build_job, build_task, p);
}

// Pool B (or inline): the compute pipeline with the local size as
// specialisation constants 0, 1, 2.
void compute_build_task(void* arg) {
    VkProgram* p = (VkProgram*)arg;
    size_t count = 0;
    uint32_t* words = vk_glsl_to_spirv(p->tr[0]->text, VK_STAGE_COMPUTE, "cs", &count);
    bool ok = words && add_stage(p, 0, words, count);
    free(words);
    ok = ok && bindings_fit(p);
    if (ok) {
        vk_uniforms_dynamic(p->bindings, p->binding_count, g_vk.props.limits.maxDescriptorSetUniformBuffersDynamic);
        p->set_layout[0] = vk_set_layout(p->bindings, p->binding_count, 0, VK_SHADER_STAGE_COMPUTE_BIT);
        make_layout(p, 1);
        VkSpecializationMapEntry entries[3];
        // Constant i reads 4 bytes at offset 4 * i of local_size, so ids 0, 1 and 2 carry the x, y
        // and z sizes.
        for (uint32_t i = 0; i < 3; i++) entries[i] = {i, 4 * i, 4};
        VkSpecializationInfo spec = {3, entries, sizeof p->local_size, p->local_size};
        VkComputePipelineCreateInfo ci = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
        ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        ci.stage.module = p->module[0];
        ci.stage.pName = "main";
        ci.stage.pSpecializationInfo = &spec;
        ci.layout = p->layout;
        // Created through the device's pipeline cache. A failure leaves a null pipeline and fails
        // the program.
        VkResult r = vkCreateComputePipelines(g_vk.dev, g_vk.pcache, 1, &ci, nullptr, &p->pipeline);
        if (r != VK_SUCCESS) {
            rt_log("[compute] pipeline failed: %d\n", (int)r);
            p->pipeline = VK_NULL_HANDLE;
            ok = false;
        }
    }
    g_programs.compiles_finished.fetch_add(1);
    program_finish(p, ok ? VK_SHADER_READY : VK_SHADER_FAILED);
}

// Pool B gets the online core count, clamped to 8 through 20, minus 4: 4 on a 4-core machine, 16
// on 32 cores. The release stores pair with vk_pool's acquire load.
void pools_create() {
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    if (cores < 8) cores = 8;
    if (cores > 20) cores = 20;
    g_programs.pool_a.store(shader_jobs_create(1), std::memory_order_release);
    g_programs.pool_b.store(shader_jobs_create((int)cores - 4), std::memory_order_release);
}

// Frees everything the program made, skipping null handles, plus any keys still waiting. Only the
// reset calls it, after the device is idle.
void program_destroy(VkProgram* p) {
    for (int s = 0; s < 3; s++) {
        shader_translation_free(p->tr[s]);
        if (p->module[s]) vkDestroyShaderModule(g_vk.dev, p->module[s], nullptr);
        if (p->set_layout[s]) vkDestroyDescriptorSetLayout(g_vk.dev, p->set_layout[s], nullptr);
    }
    if (p->layout) vkDestroyPipelineLayout(g_vk.dev, p->layout, nullptr);
    if (p->pipeline) vkDestroyPipeline(g_vk.dev, p->pipeline, nullptr);
    while (VkWaitingKey* w = p->waiting) {
        p->waiting = w->next;
        free(w->key);
        free(w);
    }
    free(p);
}

// What this boot made; shaderc compiles are the ones a warm cache saves
// (a second boot on the same data folder should log 0).
void totals_log(const char* when) {
    // Each figure is the current total minus its value at the last reset that had something to
    // free.
    VkProgramsState& g = g_programs;
    uint64_t compiles = vk_shaderc_compiles();
    rt_log("[shader] %s: %llu programs, %llu pipelines, %llu shaderc compiles\n", when,
           (unsigned long long)(g.programs.load() - g.boot_programs),
           (unsigned long long)(vk_pipeline_counts().created - g.boot_pipelines), (unsigned long long)(compiles - g.boot_compiles));
}

// The exit's totals count the compiles still running too.
void at_exit() {
    shader_pending_drain();
    totals_log("at exit");
}
// Registered once, from the first vk_program_get.
void exit_log_register() { atexit(at_exit); }

}  // namespace

// Keys are hashed as 8-byte words. Lookups still compare whole keys, so distinct keys under a
// forced hash remain distinct programs.
uint64_t vk_program_hash(const ProgramKey* k) {
    if (uint64_t forced = vk_shader_forced_hash()) return forced;
    static_assert(sizeof(ProgramKey) % 16 == 0);
    return vk_key_hash(k, sizeof *k / 8);
}

ShaderTranslation* vk_translate(uint64_t code, uint32_t size, int32_t stage, const ShaderTranslateOptions* options) {
    // Code outside guest memory gives a translation with no text and an error; callers treat a
    // missing text as a failed translate.
    const void* host = nvn_guest_block(kEntry, code, size);
    if (!host) {
        ShaderTranslation* t = (ShaderTranslation*)calloc(1, sizeof(ShaderTranslation));
        if (!t) {
            rt_log("FATAL: out of memory for a translation\n");
            rt_fatal();
        }
        t->stage = stage;
        snprintf(t->error, sizeof t->error, "code [%llx, +%x) is not guest memory", (unsigned long long)code, size);
        return t;
    }
    return vk_translate_host(host, size, stage, options);
}

void vk_translate_device_options(ShaderTranslateOptions* o) {
    // Device values overwrite these fields in every translation's options, whatever the caller
    // set.
    o->gmem_by_address = g_vk.heap_by_address;
    o->gmem_copies = g_vk.gmem_copies;
    o->gmem_window_base = VK_GMEM_WINDOW_BASE;
    o->gmem_window_size = VK_GMEM_WINDOW_SIZE;
    o->subgroup_stages = kShaderSubgroupStagesDefault;
}

ShaderTranslation* vk_translate_host(const void* code, size_t size, int32_t stage, const ShaderTranslateOptions* options) {
    ShaderTranslateOptions o = *options;
    vk_translate_device_options(&o);
    return shader_translate(code, size, stage, &o);
}

void vk_worker_pools_init() {
    pthread_once(&g_programs.pools_once, pools_create);
}

ShaderJobPool* vk_pool(int selector) {
    // A nonzero selector picks pool A and zero picks pool B. Both are null until
    // vk_worker_pools_init has run.
    return (selector ? g_programs.pool_a : g_programs.pool_b).load(std::memory_order_acquire);
}

void vk_task_queue(int selector, ShaderJob* job, void (*fn)(void*), void* arg) {
    // Mode 1 runs the task on the calling thread before returning and never makes the pools.
    if (shader_compile_mode() == 1) {
        fn(arg);
        return;
    }
    vk_worker_pools_init();
    shader_jobs_submit(vk_pool(selector), job, fn, arg);
}

void vk_pipeline_lock() { pthread_mutex_lock(&g_programs.pipeline_lock); }
void vk_pipeline_unlock() { pthread_mutex_unlock(&g_programs.pipeline_lock); }

// The last key a thread looked up and its program, valid while the table is
// not reset: draws in a row mostly use one program under the same options.
struct ProgramMemo {
    uint64_t generation;
    VkProgram* program;
    ProgramKey key;
};
thread_local ProgramMemo t_program_memo;

// Null unless both vertex and fragment stages are present, and null when the table is full.
// Otherwise the returned program may still be pending or may have failed.
VkProgram* vk_program_get(const HostProgram* program, const ShaderTranslateOptions* vertex,
                          const ShaderTranslateOptions* fragment) {
    const uint32_t both = 1u << NVN_STAGE_VERTEX | 1u << NVN_STAGE_FRAGMENT;
    if (!program || (program->stage_mask & both) != both) return nullptr;
    pthread_once(&g_programs.exit_once, exit_log_register);
    const HostProgramStage* st = program->stages;
    // The geometry stage counts only when it has code and the device supports geometry shaders;
    // otherwise code[2] stays 0.
    bool gs = (program->stage_mask & (1u << NVN_STAGE_GEOMETRY)) && st[NVN_STAGE_GEOMETRY].code &&
              g_vk.has_geometry_shader;
    // Zero-filled first because the key is hashed and compared as raw bytes, padding included.
    ProgramKey key = {};
    key.code[0] = st[NVN_STAGE_VERTEX].code;
    key.code[1] = st[NVN_STAGE_FRAGMENT].code;
    key.code[2] = gs ? st[NVN_STAGE_GEOMETRY].code : 0;
    key.vertex = *vertex;
    memcpy(key.colour_kind, fragment->colour_output_kind, sizeof key.colour_kind);
    VkProgramsState& g = g_programs;
    ProgramMemo& memo = t_program_memo;
    const uint64_t generation = g.generation.load(std::memory_order_acquire);
    // A hit on this thread's memo skips both the hash and the lock.
    if (memo.program && memo.generation == generation && memcmp(&memo.key, &key, sizeof key) == 0)
        return memo.program;
    uint64_t hash = vk_program_hash(&key);

    pthread_mutex_lock(&g.table_lock);
    // The start slot mixes the hash's high bits into its low bits, and probing is linear. The
    // empty slot that ends a miss is where the new program goes.
    uint32_t at = (uint32_t)((hash >> 31) ^ hash) % VK_PROGRAM_SLOTS;
    for (uint32_t probes = 0; probes < VK_PROGRAM_SLOTS; probes++, at = (at + 1) % VK_PROGRAM_SLOTS) {
        ProgramSlot& s = g.slots[at];
        if (!s.program) break;
        if (s.hash == hash && memcmp(&s.program->key, &key, sizeof key) == 0) {
            VkProgram* hit = s.program;
            pthread_mutex_unlock(&g.table_lock);
            memo = {generation, hit, key};
            return hit;
        }
    }
    // At most VK_PROGRAM_SLOTS - 1 programs, so one slot always stays empty and every probe stops.
    if (g.count >= VK_PROGRAM_SLOTS - 1) {
        bool log = !g.full_logged;
        g.full_logged = 1;
        pthread_mutex_unlock(&g.table_lock);
        if (log) rt_log("[shader] program table full (%u programs): new programs are not made until the reboot\n", g.count);
        return nullptr;
    }
    // The program enters the table before its translation is queued, so other threads find it
    // pending rather than making a second one.
    VkProgram* p = program_new(false);
    g.slots[at] = {hash, p};
    g.count++;
    p->key = key;
    p->hash = hash;
    p->has_gs = gs;
    p->size[0] = code_size(st[NVN_STAGE_VERTEX].code_size);
    p->size[1] = code_size(st[NVN_STAGE_FRAGMENT].code_size);
    p->size[2] = gs ? code_size(st[NVN_STAGE_GEOMETRY].code_size) : 0;
    p->options[0] = *vertex;
    p->options[1] = *fragment;
    pthread_mutex_unlock(&g.table_lock);
    memo = {generation, p, key};
    g.programs.fetch_add(1);

    // vk_ahead_start runs only for programs with no geometry stage, no x flip and all vertex input
    // and colour output kinds 0.
    bool ordinary = !(program->stage_mask & (1u << NVN_STAGE_GEOMETRY)) && !vertex->flip_x;
    for (int i = 0; i < 32 && ordinary; i++) ordinary = vertex->vertex_input_kind[i] == 0;
    for (int i = 0; i < 8 && ordinary; i++) ordinary = fragment->colour_output_kind[i] == 0;
    if (ordinary) vk_ahead_start(vertex, fragment);

    // Outside mode 1 the program counts as a pending compile until program_finish ends it.
    if (shader_compile_mode() != 1) {
        p->pending = 1;
        shader_pending_begin();
    }
    vk_task_queue(1, &p->translate_job, translate_task, p);
    return p;
}

VkProgram* vk_compute_program(const HostProgram* program) {
    // Null without a compute stage or its code, and null when the compute table is full.
    if (!program || !(program->stage_mask & (1u << NVN_STAGE_OTHER))) return nullptr;
    const HostProgramStage& cs = program->stages[NVN_STAGE_OTHER];
    if (!cs.code) return nullptr;
    VkProgramsState& g = g_programs;
    // Listed by code address, like the graphics table but keyed by the address alone.
    uint64_t key = cs.code;
    pthread_mutex_lock(&g.table_lock);
    uint32_t at = (uint32_t)((key >> 31) ^ (key >> 8)) % kComputeListed;
    for (uint32_t probes = 0; probes < kComputeListed; probes++, at = (at + 1) % kComputeListed) {
        if (!g.compute[at].program) break;
        // Only the address is compared, so later lookups of that code get the first program made,
        // with its local size.
        if (g.compute[at].hash == key) {
            VkProgram* hit = g.compute[at].program;
            pthread_mutex_unlock(&g.table_lock);
            return hit;
        }
    }
    if (g.compute_count >= kComputeListed - 1) {
        bool log = !g.full_logged;
        g.full_logged = 1;
        pthread_mutex_unlock(&g.table_lock);
        if (log) rt_log("[compute] program table full (%u programs): new programs are not made until the reboot\n",
                        g.compute_count);
        return nullptr;
    }
    VkProgram* p = program_new(true);
    g.compute[at] = {key, p};
    g.compute_count++;
    pthread_mutex_unlock(&g.table_lock);
    g.computes.fetch_add(1);
    p->key.code[0] = key;
    p->size[0] = code_size(cs.code_size);
    // A zero local size dimension becomes 1.
    for (int i = 0; i < 3; i++) p->local_size[i] = program->local_size[i] ? program->local_size[i] : 1;
    ShaderTranslateOptions o = {};
    o.glsl = 1;
    // Translation runs on the calling thread; only the build is queued.
    p->tr[0] = vk_translate(key, p->size[0], kShaderStageCompute, &o);
    if (!p->tr[0]->text) {
        rt_log("[compute] translate failed: %s (code %llx)\n", p->tr[0]->error, (unsigned long long)key);
        // A failed translate returns the program already failed. It is never counted as pending
        // and never passes through program_finish.
        p->state.store(VK_SHADER_FAILED, std::memory_order_release);
        return p;
    }
    save_text(p, 0, "cs");
    if (shader_compile_mode() != 1) {
        p->pending = 1;
        shader_pending_begin();
    }
    vk_task_queue(0, &p->build_job, compute_build_task, p);
    return p;
}

VkProgramCounts vk_program_counts() {
    return {g_programs.programs.load(), g_programs.computes.load(), g_programs.compiles_finished.load()};
}

uint64_t vk_programs_generation() { return g_programs.generation.load(std::memory_order_acquire); }

void vk_program_compile_finished() { g_programs.compiles_finished.fetch_add(1); }

void vk_shader_tables_force_hash(uint64_t hash) { g_programs.forced_hash.store(hash); }
uint64_t vk_shader_forced_hash() { return g_programs.forced_hash.load(std::memory_order_relaxed); }

namespace {
void destroy_job(ShaderJob* job) {
    // Jobs in the map belong to pipeline records made by program finishes;
    // the record is freed with the others below.
    (void)job;
}
}  // namespace

// Order matters here. Pending compiles are drained first so no task touches a freed program. The
// generation rises under the lock with the tables cleared, so older memos stop matching. The
// device goes idle before any object is destroyed.
void vk_programs_reset() {
    shader_pending_drain();
    shader_job_map_clear(destroy_job);
    VkProgramsState& g = g_programs;
    pthread_mutex_lock(&g.table_lock);
    VkProgram* made = g.made;
    g.made = nullptr;
    memset(g.slots, 0, sizeof g.slots);
    g.generation.fetch_add(1, std::memory_order_release);
    memset(g.compute, 0, sizeof g.compute);
    g.count = 0;
    g.compute_count = 0;
    g.full_logged = 0;
    pthread_mutex_unlock(&g.table_lock);
    vk_pipelines_reset_table();
    VkPipelineRecord* pipelines = vk_pipelines_take_made();
    // A boot that made nothing logs no totals and keeps the previous baselines.
    if (!made && !pipelines) return;
    totals_log("boot ends");
    g.boot_programs = g.programs.load();
    g.boot_compiles = vk_shaderc_compiles();
    g.boot_pipelines = vk_pipeline_counts().created;
    // Nothing recorded before the reboot may still use the objects, and no
    // kept descriptor set of their layouts is bound again.
    vk_descriptor_sets_forget();
    if (g_vk.dev) {
        // The idle wait runs under the queue lock, so no submit runs while the device drains.
        vk_queue_lock();
        VkResult r = vk_device_wait_idle();
        vk_queue_unlock();
        VK_CHECK(r);
    }
    // Pipelines are destroyed before the programs whose modules and layouts they were made from.
    while (pipelines) {
        VkPipelineRecord* next = pipelines->next_made;
        if (pipelines->pipeline) vkDestroyPipeline(g_vk.dev, pipelines->pipeline, nullptr);
        free(pipelines);
        pipelines = next;
    }
    while (made) {
        VkProgram* next = made->next_made;
        program_destroy(made);
        made = next;
    }
}

RESET_HOOK(vk_programs_reset, 35);
