// The compile-ahead thread: warm-up scan of the game's files, then the
// programs the game sets, each stage compiled into the SPIR-V cache.
#include "nvn/vulkan/shaders/vk_ahead.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config/file_replace.h"
#include "diag/log.h"
#include "game/boot_state.h"
#include "nvn/shader_jobs.h"
#include "nvn/shader_warmup.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/shaders/vk_programs.h"
#include "nvn/vulkan/shaders/vk_spirv.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

namespace {

// A later run skips the scan only when this file's contents equal the line from
// vk_ahead_marker_line exactly.
constexpr const char* kMarker = "cache/ahead_vk.done";
// Passed to shader_warmup_pop in scan_step's first draining loop; the other pops pass -1.
constexpr double kRecentMs = 10000;
// At most one progress line per 30 s. last_log_ms starts at the thread's start, so the first line
// comes 30 s in.
constexpr double kProgressLogMs = 30000;

// root, line, scan, the options and quiet_ms are written in vk_ahead_start_at before the thread is
// created and only read after that. stop is touched only with atomic builtins. The counters are
// atomics so vk_ahead_counts can read them from any thread.
struct VkAheadState {
    // Set by the first call even when that call then declines to start, so a refused start is
    // never retried.
    std::atomic<bool> claimed{false};
    int32_t stop = 0;  // set by the exit handler; read by the scan
    char root[4096] = {};
    // Also the most bytes read from the old marker.
    char line[256] = {};
    bool scan = false;
    ShaderTranslateOptions vertex = {}, fragment = {};
    double start_ms = 0, last_log_ms = 0;
    double quiet_ms = 0;
    std::atomic<int32_t> shaders_read{0}, game_programs{0}, compiled{0}, cached{0}, failed{0}, untranslatable{0};
    std::atomic<int32_t> started{0}, scan_done{0};
};
VkAheadState g_ahead;

double now_ms() { return (double)plat_now_ns() / 1e6; }

// Acquire pairs with the release store in on_exit.
bool stopping() { return __atomic_load_n(&g_ahead.stop, __ATOMIC_ACQUIRE) != 0; }

// Registered with atexit. The thread sees the flag at its next stopping() check: between programs,
// inside the quiet wait, or between pops.
void on_exit() { __atomic_store_n(&g_ahead.stop, 1, __ATOMIC_RELEASE); }

// States used here: 1 while the scan runs, 2 with no scan or after it finishes, 0 when it stopped
// early.
void progress(int32_t state, int32_t count) { shader_warmup_progress_set(state, count, g_ahead.compiled.load()); }

// mkdir's result is ignored (the folder may already exist); only file_replace's failure is logged.
void write_marker() {
    mkdir("cache", 0755);
    if (!file_replace(kMarker, g_ahead.line, strlen(g_ahead.line), 0644))
        rt_log("[shader] compile-ahead: %s not written (%s)\n", kMarker, strerror(errno));
}

void serve(WarmupProgram* p) {
    g_ahead.game_programs.fetch_add(1);
    vk_ahead_compile_program(p);
    shader_warmup_entry_free(p);
}

// Called once for each program the scan finds. Before compiling it, queued programs the game set
// are served: below priority class 1 just one older entry per step, otherwise all of them.
// Returning false ends the scan.
bool scan_step(const WarmupProgram* program, void*) {
    while (WarmupProgram* p = shader_warmup_pop(0, kRecentMs)) serve(p);
    if (program->priority_class < 1) {
        if (WarmupProgram* p = shader_warmup_pop(0, -1)) serve(p);
    } else {
        while (WarmupProgram* p = shader_warmup_pop(0, -1)) serve(p);
    }
    if (stopping()) return false;
    // The scanned program about to compile is already counted here.
    int32_t read = g_ahead.shaders_read.fetch_add(1) + 1;
    progress(1, read);
    vk_ahead_compile_program(program);
    double now = now_ms();
    if (now - g_ahead.last_log_ms >= kProgressLogMs) {
        g_ahead.last_log_ms = now;
        rt_log("[shader] compile-ahead: %d shaders read, %d programs the game set, %d compiled to SPIR-V, %.0f s in; "
               "now %s\n",
               read, g_ahead.game_programs.load(), g_ahead.compiled.load(), (now - g_ahead.start_ms) / 1000.0,
               program->name ? program->name : "?");
    }
    return !stopping();
}

void* ahead_thread(void*) {
    // On Linux, PRIO_PROCESS with a thread id lowers this thread only, to nice 19.
    setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), 19);
    g_ahead.start_ms = g_ahead.last_log_ms = now_ms();
    g_ahead.started.store(1);
    progress(g_ahead.scan ? 1 : 2, 0);
    if (g_ahead.scan) {
        ShaderWarmupStats stats = {};
        // finished needs both a complete scan and no exit request, because the scan also watches
        // g_ahead.stop through the pointer.
        bool finished = shader_warmup_scan(g_ahead.root, scan_step, nullptr, &g_ahead.stop, &stats) && !stopping();
        rt_log("[shader] compile-ahead %s: %d shaders + %d programs from %d files (%d read early for the game), %d "
               "programs the game set; %d compiled to SPIR-V, %d cached already, %d failed, %d not translatable; "
               "%.1f s\n",
               finished ? "finished" : "stopped", stats.loose_blocks, stats.container_programs, stats.files_read,
               stats.files_served_first, g_ahead.game_programs.load(), g_ahead.compiled.load(),
               g_ahead.cached.load(), g_ahead.failed.load(), g_ahead.untranslatable.load(),
               (now_ms() - g_ahead.start_ms) / 1000.0);
        // The marker is written only after a complete scan, so a stopped scan runs again next
        // time.
        if (finished) write_marker();
        g_ahead.scan_done.store(finished ? 1 : 2);
        progress(finished ? 2 : 0, stats.loose_blocks + stats.container_programs);
    }
    // After the scan, or when none runs, the thread only serves programs the game sets, until
    // exit.
    while (!stopping()) {
        WarmupProgram* p = shader_warmup_pop(1000, -1);
        if (!p) continue;
        serve(p);
        while ((p = shader_warmup_pop(0, -1))) serve(p);
    }
    return nullptr;
}

double quiet_ms() {
    const char* s = env_get("QUINTREL_AHEAD_QUIET_MS");
    // A value strtod cannot read gives 0, which means no waiting.
    if (s && *s) return strtod(s, nullptr);
    return shader_warmup_ahead_fast() ? 0 : 1500;
}

// Translates one stage; null (and the translation freed) when it failed.
char* translate(const uint8_t* code, uint64_t size, int32_t stage, const ShaderTranslateOptions* o, uint32_t* outputs) {
    // The text is taken out before the translation is freed, so the caller owns it and frees it.
    ShaderTranslation* t = vk_translate_host(code, size, stage, o);
    char* text = t->text;
    t->text = nullptr;
    *outputs = t->output_mask;
    shader_translation_free(t);
    return text;
}

}  // namespace

// Example: a 5000-byte exe with mtime 42, flip_y 1, full depth range and gmem switches 0 and 1
// gives "ahead-vk 1 exe 5000-42 key 10 gmem 01". An exe that cannot be read gives 0-0.
void vk_ahead_marker_line(char* out, size_t capacity, const char* exe, const ShaderTranslateOptions* vertex) {
    struct stat st;
    long long size = 0, mtime = 0;
    if (exe && stat(exe, &st) == 0) {
        size = (long long)st.st_size;
        mtime = (long long)st.st_mtime;
    }
    snprintf(out, capacity, "ahead-vk 1 exe %lld-%lld key %d%d gmem %d%d\n", size, mtime, vertex->flip_y,
             vertex->depth_half_range, g_vk.heap_by_address, g_vk.gmem_copies);
}

void vk_ahead_start(const ShaderTranslateOptions* vertex, const ShaderTranslateOptions* fragment) {
    vk_ahead_start_at(boot_romfs_path(), vertex, fragment);
}

void vk_ahead_start_at(const char* root, const ShaderTranslateOptions* vertex, const ShaderTranslateOptions* fragment) {
    if (g_ahead.claimed.exchange(true)) return;
    const char* env = env_get("QUINTREL_AHEAD");
    if (env && strcmp(env, "0") == 0) return;
    if (!root || !*root || strlen(root) >= sizeof g_ahead.root) return;
    snprintf(g_ahead.root, sizeof g_ahead.root, "%s", root);
    // Only depth_half_range and flip_y come from the game's options; every other field is reset,
    // and glsl is set so translations yield GLSL text.
    ShaderTranslateOptions* t[2] = {&g_ahead.vertex, &g_ahead.fragment};
    const ShaderTranslateOptions* from[2] = {vertex, fragment};
    for (int i = 0; i < 2; i++) {
        *t[i] = {};
        t[i]->depth_half_range = from[i]->depth_half_range;
        t[i]->flip_y = from[i]->flip_y;
        t[i]->glsl = 1;
    }
    g_ahead.quiet_ms = quiet_ms();
    vk_ahead_marker_line(g_ahead.line, sizeof g_ahead.line, "/proc/self/exe", &g_ahead.vertex);
    // The marker from an earlier run; anything but a regular file of a line's
    // size (a FIFO too, refused without waiting) means the scan runs again.
    char* old = nullptr;
    size_t old_len = 0;
    plat_read_file(AT_FDCWD, kMarker, 0, sizeof g_ahead.line, &old, &old_len);
    bool forced = env && strcmp(env, "force") == 0;
    // The scan runs when forced, when there is no marker, or when the marker differs from this
    // run's line.
    g_ahead.scan = forced || !old || strcmp(old, g_ahead.line) != 0;
    free(old);
    if (!g_ahead.scan)
        rt_log("[shader] compile-ahead: the game's files were done before (cache/ahead_vk.done); programs the game "
               "sets still are\n");
    // The exit handler is registered before the thread exists, so any exit after this point sets
    // stop.
    atexit(on_exit);
    shader_warmup_capture_enable(true);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, ahead_thread, nullptr) != 0) {
        rt_log("[shader] compile-ahead: no thread\n");
        return;
    }
    pthread_setname_np(thread, "shader-ahead");
    // The thread is never joined; at exit only stop is set.
    pthread_detach(thread);
}

void vk_ahead_compile_program(const WarmupProgram* p) {
    // Copies, so the per-program settings below leave the templates unchanged.
    ShaderTranslateOptions v = g_ahead.vertex, f = g_ahead.fragment;
    char* text[3] = {};  // vertex, fragment, geometry
    bool ok = true;
    uint32_t outputs = 0;
    // Type 1 translates only the fragment stage and assumes every previous-stage output is
    // present. Type 2 chains vertex, then geometry (only when the device has it), then fragment,
    // each fed the outputs of the stage before. Any other type translates the vertex stage alone.
    if (p->type == 1) {
        f.previous_stage_outputs = 0xFFFFFFFFu;
        ok = p->code[1] && (text[1] = translate(p->code[1], p->size[1], kShaderStageFragment, &f, &outputs));
    } else {
        bool gs = p->type == 2 && p->code[2] && g_vk.has_geometry_shader;
        v.feeds_geometry = gs;
        ok = p->code[0] && (text[0] = translate(p->code[0], p->size[0], kShaderStageVertex, &v, &outputs));
        if (ok && gs) {
            ShaderTranslateOptions g = v;
            g.feeds_geometry = 0;
            g.previous_stage_outputs = outputs;
            ok = (text[2] = translate(p->code[2], p->size[2], kShaderStageGeometry, &g, &outputs)) != nullptr;
        }
        if (ok && p->type == 2) {
            f.previous_stage_outputs = outputs;
            ok = p->code[1] && (text[1] = translate(p->code[1], p->size[1], kShaderStageFragment, &f, &outputs));
        }
    }
    // One failed stage means none of the program's stages are compiled; it is counted once.
    if (!ok) g_ahead.untranslatable.fetch_add(1);
    const int32_t stages[3] = {VK_STAGE_VERTEX, VK_STAGE_FRAGMENT, VK_STAGE_GEOMETRY};
    for (int i = 0; i < 3; i++) {
        if (ok && text[i]) vk_ahead_compile_stage(text[i], stages[i]);
        free(text[i]);
    }
}

void vk_ahead_compile_stage(const char* text, int32_t stage) {
    if (stopping()) return;
    // The cache check comes before the quiet wait, so stages already cached return at once.
    if (vk_spirv_cached(text, stage)) {
        g_ahead.cached.fetch_add(1);
        return;
    }
    // Polls every 20 ms until the game's shader work has been idle for quiet_ms; a stop request
    // ends the wait.
    while (!stopping() && shader_idle_ms() < g_ahead.quiet_ms) {
        struct timespec ts = {0, 20 * 1000000};
        nanosleep(&ts, nullptr);
    }
    if (stopping()) return;
    size_t n = 0;
    uint32_t* words = vk_glsl_to_spirv(text, stage, "ahead", &n);
    (words ? g_ahead.compiled : g_ahead.failed).fetch_add(1);
    free(words);
}

// Each counter is read separately, so the snapshot may mix moments.
VkAheadCounts vk_ahead_counts() {
    VkAheadState& a = g_ahead;
    return {a.shaders_read.load(), a.game_programs.load(), a.compiled.load(), a.cached.load(), a.failed.load(),
            a.untranslatable.load(), a.started.load(), a.scan ? 1 : 0, a.scan_done.load()};
}
