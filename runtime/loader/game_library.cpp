/*
 * Finds, checks and loads the recompiled game library once per process, then publishes its
 * function tables for readers that take no lock. gamelib_candidates lists up to three paths, and
 * gamelib_id_matches with gamelib_cpu_has_v3 vets the identity file beside each one. gamelib_load
 * walks the candidates under a mutex and hands each existing one to try_candidate until one is
 * accepted. try_candidate rejects a library whose identity, tables version or function arrays
 * don't fit; on success it builds the guest names before storing the tables pointer. All state
 * lives in one global record, and its error text ends up naming the last candidate's failure.
 */
#include "loader/game_library.h"

#include <cerrno>
#include <cpuid.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <atomic>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/data_root.h"
#include "diag/fatal.h"
#include "diag/log.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

namespace {

// The game code is far below 4 GiB.
constexpr uint64_t kLibraryMax = 4ull << 30;

// Zero-initialised as a namespace-scope global, so tried starts false and tables null before any
// call.
struct GameLibState {
    std::mutex lock;          // one loader at a time
    bool tried;               // gamelib_load has run
    // Stored with release after guest_names_build and loaded with acquire in gamelib_tables, so a
    // reader that sees the pointer also sees everything built before it.
    std::atomic<const GameTables*> tables; // the accepted library's record, or null
    char error[GAMELIB_PATH_MAX + 256];
};
GameLibState g_gamelib;

bool file_exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// A module's arrays are usable when both are there, hold at least one
// element and the guest addresses never go down.
const char* module_fault(const uint64_t* addrs, const GameFn* fns, const uint64_t* count) {
    if (!addrs || !fns || !count) return "has no function tables";
    if (*count == 0) return "has empty function tables";
    // Equal neighbours pass: addresses 0x10, 0x10, 0x20 are accepted, while 0x20, 0x10 fails at i
    // = 1.
    for (uint64_t i = 1; i < *count; i++)
        if (addrs[i] < addrs[i - 1]) return "has function tables that are not sorted";
    return nullptr;
}

// Loads one candidate; true when its tables are accepted. Otherwise the error
// text names this candidate's failure.
bool try_candidate(const char* path, bool trusted) {
    GameLibState& s = g_gamelib;
    // Only the QUINTREL_GAME_LIB path in the first slot skips the identity file; every other
    // candidate must name this build.
    if (!trusted && !gamelib_id_matches(path)) {
        // A FIFO, a folder or a device at the identity file's name says
        // nothing about the version: name it as what it is.
        char id_path[GAMELIB_PATH_MAX + 8];
        snprintf(id_path, sizeof id_path, "%.1100s.id", path);
        // A missing identity file (ENOENT) or a usable one is reported as a version mismatch;
        // anything else that stops the check is named as not a readable file.
        if (!plat_check_file(id_path, UINT64_MAX) && errno != ENOENT)
            snprintf(s.error, sizeof s.error, "%.1100s is not a readable file", id_path);
        else
            snprintf(s.error, sizeof s.error, "%.1100s was built for another version", path);
        return false;
    }
    // A name without a slash would make the dynamic loader search its library
    // paths instead of opening the file that was checked.
    char open_path[GAMELIB_PATH_MAX + 2];
    // Precision 1099 plus the two-byte prefix and terminator fits the buffer, so the checked path
    // is never cut.
    snprintf(open_path, sizeof open_path, "%s%.1099s", strchr(path, '/') ? "" : "./", path);
    // The dynamic loader's own open would wait forever on a FIFO.
    if (!plat_check_file(open_path, kLibraryMax)) {
        snprintf(s.error, sizeof s.error, "can't load %.1100s: %.200s", path,
                 errno == EFBIG ? "larger than any game code" : strerror(errno));
        rt_log("[gamelib] %s\n", s.error);
        return false;
    }
    errno = 0;
    // RTLD_NOW binds every import at open, so an unresolved one fails here instead of at its first
    // call; RTLD_LOCAL keeps its symbols out of later lookups.
    void* lib = dlopen(open_path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = dlerror();
        snprintf(s.error, sizeof s.error, "can't load %.1100s: %.200s", path, why ? why : "dlopen failed");
        rt_log("[gamelib] %s\n", s.error);
        return false;
    }
    // A library that was loaded and then rejected stays loaded.
    auto get = (GameTablesFn)dlsym(lib, GAMELIB_TABLES_SYMBOL);
    if (!get) {
        snprintf(s.error, sizeof s.error, "%.1100s: not game code", path);
        return false;
    }
    // Version and identity are compared before any array is read, so tables from another build are
    // never walked.
    const GameTables* t = get();
    if (!t || t->version != GAMELIB_TABLES_VERSION || !t->identity ||
        strcmp(t->identity, GAMELIB_BUILD_ID) != 0) {
        snprintf(s.error, sizeof s.error, "%.1100s was built for another version", path);
        return false;
    }
    // The sdk module is checked only when the main one passes, so the message names the first
    // failing module.
    const char* fault = module_fault(t->main_addrs, t->main_fns, t->main_count);
    if (!fault) fault = module_fault(t->sdk_addrs, t->sdk_fns, t->sdk_count);
    if (fault) {
        snprintf(s.error, sizeof s.error, "%.1100s %s", path, fault);
        return false;
    }
    // Runs before the pointer is published, so no reader sees tables without names.
    guest_names_build(t);
    s.tables.store(t, std::memory_order_release);
    rt_log("[gamelib] %s (%llu + %llu functions)\n", path, (unsigned long long)*t->main_count,
           (unsigned long long)*t->sdk_count);
    return true;
}

}  // namespace

bool gamelib_cpu_has_v3() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const unsigned fma = 1u << 12, osxsave = 1u << 27, avx = 1u << 28;
    if ((c & (fma | osxsave | avx)) != (fma | osxsave | avx)) return false;
    unsigned xcr0_lo, xcr0_hi;
    // xgetbv runs only after leaf 1 reported OSXSAVE, since the instruction faults when the
    // operating system hasn't enabled it; XCR0 bits 1 and 2 show that SSE and AVX state are saved.
    __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    if ((xcr0_lo & 6u) != 6u) return false;  // SSE and AVX register state
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const unsigned avx2 = 1u << 5, bmi2 = 1u << 8;
    return (b & (avx2 | bmi2)) == (avx2 | bmi2);
}

int gamelib_candidates(const char* game_dir, char out[3][GAMELIB_PATH_MAX]) {
    int n = 0;
    const char* env = env_get("QUINTREL_GAME_LIB");
    // A value at or past GAMELIB_PATH_MAX is skipped, not cut, so a truncated path is never tried.
    if (env && *env && strlen(env) < GAMELIB_PATH_MAX) snprintf(out[n++], GAMELIB_PATH_MAX, "%s", env);
    // resource_find writes straight into the next slot; on failure n stays put and the game-folder
    // path reuses that slot.
    if (resource_find(GAMELIB_NAME, nullptr, out[n], GAMELIB_PATH_MAX)) n++;
    if (game_dir) {
        int len = snprintf(out[n], GAMELIB_PATH_MAX, "%s/%s", game_dir, GAMELIB_NAME);
        if (len > 0 && (size_t)len < GAMELIB_PATH_MAX) n++;
    }
    return n;
}

bool gamelib_id_matches(const char* path) {
    char id_path[GAMELIB_PATH_MAX + 8];
    if (snprintf(id_path, sizeof id_path, "%s.id", path) >= (int)sizeof id_path) return false;
    int fd = plat_open_regular(AT_FDCWD, id_path, O_RDONLY);
    if (fd < 0) return false;
    char text[160];
    // At most 159 bytes are read, leaving room for the terminator; a failed read counts as zero
    // bytes.
    long long got = plat_pread(fd, text, sizeof text - 1, 0);
    close(fd);
    size_t len = got > 0 ? (size_t)got : 0;
    text[len] = 0;
    // strlen stops at an embedded NUL, and trailing CR and LF are stripped, so "ID\r\n" compares
    // as "ID".
    len = strlen(text);
    while (len > 0 && (text[len - 1] == '\r' || text[len - 1] == '\n')) text[--len] = 0;

    // "ID x86-64-v2" returns true without a CPU test; "ID x86-64-v3" and a bare "ID" both fall
    // through to the CPU test.
    char* space = strchr(text, ' ');
    if (space) {
        *space = 0;
        if (strcmp(text, GAMELIB_BUILD_ID) != 0) return false;
        if (strcmp(space + 1, "x86-64-v3") != 0) return true;
    } else if (strcmp(text, GAMELIB_BUILD_ID) != 0) {
        return false;
    }
    if (gamelib_cpu_has_v3()) return true;
    rt_log("[gamelib] the game code was built for a CPU with AVX2 (x86-64-v3); this one hasn't: "
           "building it again\n");
    return false;
}

bool gamelib_present(const char* game_dir) {
    // Without a loaded library, only identity files are checked; nothing is opened with dlopen.
    if (gamelib_tables()) return true;
    char cands[3][GAMELIB_PATH_MAX];
    int n = gamelib_candidates(game_dir, cands);
    for (int i = 0; i < n; i++)
        if (file_exists(cands[i]) && gamelib_id_matches(cands[i])) return true;
    return false;
}

bool gamelib_load(const char* game_dir, char* err, size_t err_size) {
    GameLibState& s = g_gamelib;
    s.lock.lock();
    // tried is set before the search, so every later call, even after a failure, only reports the
    // stored outcome.
    if (!s.tried) {
        s.tried = true;
        snprintf(s.error, sizeof s.error,
                 "the game code hasn't been built, and this build has no game-code builder: put a game "
                 "library built for this version (%s with its %s.id) in the game folder or the data "
                 "folder, or name it with QUINTREL_GAME_LIB",
                 GAMELIB_NAME, GAMELIB_NAME);
        char cands[3][GAMELIB_PATH_MAX];
        int n = gamelib_candidates(game_dir, cands);
        const char* env = env_get("QUINTREL_GAME_LIB");
        // Trusted only when slot 0 really is the env path; a variable too long to copy leaves
        // another path in slot 0, which then gets the identity check.
        bool env_first = env && *env && n > 0 && strcmp(cands[0], env) == 0;
        // Stops once a candidate's tables are published; a candidate missing on disk leaves the
        // error text as it was.
        for (int i = 0; i < n && !gamelib_tables(); i++) {
            if (!file_exists(cands[i])) continue;
            try_candidate(cands[i], i == 0 && env_first);
        }
    }
    bool ok = gamelib_tables() != nullptr;
    if (!ok && err && err_size) snprintf(err, err_size, "%s", s.error);
    s.lock.unlock();
    return ok;
}

const GameTables* gamelib_tables() { return g_gamelib.tables.load(std::memory_order_acquire); }
