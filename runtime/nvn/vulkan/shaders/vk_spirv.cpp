/*
 * Turns GLSL text into SPIR-V words through shaderc, with an on-disk cache in front of the
 * compiler. vk_glsl_to_spirv names the cache file from a hash of the text, stage and optimisation
 * switch. It returns a cached file if that file passes vk_spirv_well_formed; otherwise it compiles
 * with the calling thread's own compiler, gives vertex modules the NoContraction pass, and writes
 * the result through a temporary file and a rename. vk_shaderc_init checks once that shaderc
 * starts and launches a detached thread that trims the cache folder. Compile, failure and
 * temp-name counters are process-wide atomics shared by every compiling thread.
 */
#include "nvn/vulkan/shaders/vk_spirv.h"

#include <shaderc/shaderc.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diag/log.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

namespace {

constexpr const char* kCacheDir = "cache/spirv";
constexpr uint32_t kFailureLogs = 20;
// The longest name cache_path makes is "cache/spirv/" plus 16 hex digits plus ".spv", which is 32
// characters, so 64 leaves room; cache_write adds at most 17 more for its suffix.
constexpr size_t kPathMax = 64;

struct SpirvState {
    std::atomic<uint64_t> compiles;
    std::atomic<uint32_t> failures;
    std::atomic<uint32_t> temp_serial;
};
SpirvState g_spirv;

// Switches, each read once.
bool opt_switch() {
    // Read on the first call and kept for the process; setting the variable to any value turns it
    // on.
    static const bool on = env_get("QUINTREL_VK_OPT") != nullptr;
    return on;
}
bool cache_off() {
    static const bool off = env_get("QUINTREL_VK_NO_SPIRV_CACHE") != nullptr;
    return off;
}

// The thread's compiler, made on its first compile and released when the
// thread ends.
struct ThreadCompiler {
    shaderc_compiler_t compiler = nullptr;
    ~ThreadCompiler() {
        if (compiler) shaderc_compiler_release(compiler);
    }
};
// Each worker thread gets its own compiler, so compiles on different threads never share one; the
// destructor releases it when that thread exits.
thread_local ThreadCompiler t_compiler;

void cache_path(char* path, const char* text, int32_t stage) {
    // The same text gets different files per stage and per optimisation switch, since both feed
    // the name's hash; the result looks like cache/spirv/00ab...ef.spv with exactly 16 hex digits.
    snprintf(path, kPathMax, "%s/%016" PRIx64 ".spv", kCacheDir, vk_spirv_cache_name(text, stage, opt_switch()));
}

// The whole cache file when it is a module the walkers accept; refreshes its
// modification time (the trim's "last used").
uint32_t* cache_read(const char* path, size_t* count) {
    int fd = plat_open_regular(AT_FDCWD, path, O_RDONLY);
    if (fd < 0) return nullptr;
    futimens(fd, nullptr);
    struct stat st;
    uint32_t* words = nullptr;
    // A file is accepted only if it is at least 24 bytes, a whole number of words and at most 64
    // MiB (1 << 26); anything else is ignored and the shader is compiled again.
    if (fstat(fd, &st) == 0 && st.st_size >= 24 && st.st_size % 4 == 0 && st.st_size <= (1 << 26)) {
        size_t size = (size_t)st.st_size;
        words = (uint32_t*)malloc(size);
        size_t got = 0;
        while (words && got < size) {
            ssize_t n = read(fd, (char*)words + got, size - got);
            if (n <= 0) break;
            got += (size_t)n;
        }
        // A short read or a module the walkers refuse is freed and null is returned, so
        // vk_glsl_to_spirv recompiles and overwrites the bad file.
        if (words && got == size && vk_spirv_well_formed(words, size / 4)) {
            *count = size / 4;
        } else {
            free(words);
            words = nullptr;
        }
    }
    close(fd);
    return words;
}

void make_folders() {
    // The subfolder is tried only when "cache" exists or was just made; any other failure leaves
    // the write to fail.
    if (mkdir("cache", 0755) != 0 && errno != EEXIST) return;
    mkdir(kCacheDir, 0755);
}

// Writes under a name of its own, then moves the file to its final name, so
// that readers only ever see complete files. The folders are made when they
// are missing (on the first write, or after something removed them).
void cache_write(const char* path, const uint32_t* words, size_t count) {
    char temp[kPathMax + 24];
    // The process id fills the upper half and a per-process counter the lower, so concurrent
    // writers never pick the same temporary name; pid 0x4d2 with counter 5 gives the suffix
    // ".4d200000005".
    uint64_t serial = ((uint64_t)(uint32_t)getpid() << 32) | g_spirv.temp_serial.fetch_add(1);
    snprintf(temp, sizeof temp, "%s.%" PRIx64, path, serial);
    // O_EXCL makes the open fail instead of sharing a file if the name already exists.
    int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // ENOENT means a folder on the path is missing, so the folders are made and the open is tried
    // once more.
    if (fd < 0 && errno == ENOENT) {
        make_folders();
        fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    }
    if (fd < 0) return;
    size_t size = count * 4, put = 0;
    while (put < size) {
        ssize_t n = write(fd, (const char*)words + put, size - put);
        if (n <= 0) break;
        put += (size_t)n;
    }
    bool ok = close(fd) == 0 && put == size;
    // The final name only ever appears through the rename, and a short write, failed close or
    // failed rename removes the temporary file.
    if (!ok || rename(temp, path) != 0) unlink(temp);
}

shaderc_shader_kind kind_of(int32_t stage) {
    switch (stage) {
    case VK_STAGE_VERTEX: return shaderc_vertex_shader;
    case VK_STAGE_FRAGMENT: return shaderc_fragment_shader;
    case VK_STAGE_GEOMETRY: return shaderc_geometry_shader;
    default: return shaderc_compute_shader;
    }
}

// Returns malloc'd words with *count set, or null on failure; a compiler that cannot be made on
// this thread is fatal.
uint32_t* compile(const char* text, int32_t stage, const char* tag, size_t* count) {
    if (!t_compiler.compiler) t_compiler.compiler = shaderc_compiler_initialize();
    if (!t_compiler.compiler) {
        rt_log("FATAL: shaderc_compiler_initialize failed\n");
        rt_fatal();
    }
    shaderc_compile_options_t opts = shaderc_compile_options_initialize();
    shaderc_compile_options_set_target_env(opts, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_3);
    shaderc_compile_options_set_optimization_level(
        opts, opt_switch() ? shaderc_optimization_level_performance : shaderc_optimization_level_zero);
    // Counted before the result is known, so failed compiles count too; cache hits never reach
    // here.
    g_spirv.compiles.fetch_add(1, std::memory_order_relaxed);
    shaderc_compilation_result_t r =
        shaderc_compile_into_spv(t_compiler.compiler, text, strlen(text), kind_of(stage), tag, "main", opts);
    uint32_t* words = nullptr;
    size_t bytes = shaderc_result_get_length(r);
    // A result under 20 bytes, or one that is not a whole number of words, is treated as a
    // failure, the same as a reported error.
    if (shaderc_result_get_compilation_status(r) != shaderc_compilation_status_success || bytes < 20 ||
        bytes % 4 != 0) {
        // Only the first 20 failures of the process, across all threads, are logged with their
        // text.
        if (g_spirv.failures.fetch_add(1, std::memory_order_relaxed) < kFailureLogs)
            rt_log("[shader] %s: GLSL compile failed:\n%s\n%s\n", tag, shaderc_result_get_error_message(r), text);
    } else {
        words = (uint32_t*)malloc(bytes);
        if (words) {
            memcpy(words, shaderc_result_get_bytes(r), bytes);
            *count = bytes / 4;
        }
    }
    shaderc_result_release(r);
    shaderc_compile_options_release(opts);
    return words;
}

void* trim_thread(void*) {
    vk_spirv_trim(kCacheDir);
    return nullptr;
}

}  // namespace

uint64_t vk_spirv_cache_name(const char* text, int32_t stage, bool optimise) {
    // The stage and switch go into the seed (the switch adds 256), then each text byte is xored in
    // and multiplied; stage 0 with the switch off starts from the base plus 3, and with it on from
    // the base plus 259.
    uint64_t h = ((uint64_t)(int64_t)stage ^ 0xcbf29ce484222325ull) + (optimise ? 256 : 0) + 3;
    for (const unsigned char* p = (const unsigned char*)text; *p; ++p) h = (h ^ *p) * 0x100000001b3ull;
    return h;
}

void vk_shaderc_init() {
    shaderc_compiler_t c = shaderc_compiler_initialize();
    if (!c) {
        rt_log("FATAL: shaderc_compiler_initialize failed\n");
        rt_fatal();
    }
    shaderc_compiler_release(c);
    // The trim runs on its own detached thread, so startup does not wait for the folder scan.
    if (env_get("QUINTREL_NO_SPIRV_PRUNE")) return;
    pthread_t t;
    if (pthread_create(&t, nullptr, trim_thread, nullptr) == 0) pthread_detach(t);
}

uint32_t* vk_glsl_to_spirv(const char* text, int32_t stage, const char* tag, size_t* words_out) {
    *words_out = 0;
    char path[kPathMax];
    cache_path(path, text, stage);
    size_t count = 0;
    // A hit returns the stored module as is; vertex modules were stored after the NoContraction
    // pass, so they come back already changed.
    uint32_t* words = cache_off() ? nullptr : cache_read(path, &count);
    if (words) {
        *words_out = count;
        return words;
    }
    words = compile(text, stage, tag, &count);
    if (!words) return nullptr;
    // Only vertex modules get the pass; a null return means nothing needed decorating, and the
    // compiled words are kept.
    if (stage == VK_STAGE_VERTEX) {
        size_t n = count;
        uint32_t* exact = vk_spirv_no_contraction(words, &n);
        if (exact) {
            free(words);
            words = exact;
            count = n;
        }
    }
    if (!cache_off()) cache_write(path, words, count);
    *words_out = count;
    return words;
}

bool vk_spirv_cached(const char* text, int32_t stage) {
    char path[kPathMax];
    cache_path(path, text, stage);
    struct stat st;
    // Unlike cache_read this checks only the size; the call also refreshes the file's time so the
    // trim treats it as recently used.
    if (stat(path, &st) != 0 || st.st_size <= 20) return false;
    utimensat(AT_FDCWD, path, nullptr, 0);
    return true;
}

uint64_t vk_shaderc_compiles() { return g_spirv.compiles.load(std::memory_order_relaxed); }
