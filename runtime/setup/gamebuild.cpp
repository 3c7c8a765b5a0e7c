// The game-code builder. One build at a time, on its caller's thread; the
// parallel work is child processes: two generator runs, up to 64 compilers
// and the link. Every child is listed under one mutex, so that any way the
// process ends (exit, the renderer's exit step, a fatal stop) kills the
// process groups of a build that another thread runs.
#include "setup/gamebuild.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/data_root.h"
#include "config/file_replace.h"
#include "diag/log.h"
#include "loader/game_library.h"
#include "platform/env_settings.h"
#include "platform/plat.h"
#include "platform/plat_names.h"

namespace {

constexpr int kMaxChildren = 80;
constexpr int kMaxCompilers = 64;
// A generator that reports more units than this is not believed.
constexpr int kMaxUnitsPerGenerator = 100000;
// Room every path below the game folder needs beyond the folder's own name
// (".objcache/<32 hex>.o.tmp", ".gamebuild/sdk/sdk_table.c", ...).
constexpr size_t kPathRoom = 96;
constexpr uint64_t kPassNs = 50000000;
constexpr uint64_t kLinkPollNs = 20000000;
constexpr uint64_t kVersionWaitNs = 30000000000ull;  // the compiler's version answer
constexpr uint64_t kManifestMax = 64u << 20;
// Generous time limits of one child: a generator on a large module on a slow
// machine takes well under an hour, a compile or the link minutes. A child
// past its limit hangs and is stopped (RAVOVE_GAMEBUILD_CHILD_LIMIT, in
// seconds, sets all three).
constexpr int kGeneratorLimitS = 3 * 3600;
constexpr int kCompilerLimitS = 3600;
constexpr int kLinkLimitS = 3600;
constexpr long long kChildLimitMaxS = 7 * 24 * 3600;
// The most a child's log may grow to; only its tail is ever read.
constexpr long long kChildLogMax = 64ll << 20;

constexpr const char* kTextMissing = "the game code builder is missing from this copy of corvale";
constexpr const char* kTextNoStart = "the game code builder didn't start";
constexpr const char* kTextMemory =
    "the computer ran out of memory preparing the game code (it needs about 4 GB of free memory: close "
    "other programs and try again)";
constexpr const char* kTextCcNoStart = "the compiler didn't start";
constexpr const char* kTextCompile = "the game code didn't compile";
constexpr const char* kTextSave = "the game code couldn't be saved";
constexpr const char* kTextLink = "the game code didn't link";
constexpr const char* kTextLongPath = "the game folder's path is too long for the game code builder";

struct ChildList {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // guards everything below
    PlatProcess* list[kMaxChildren] = {};
    int count = 0;
    bool refuse = false;  // set once the process ends: no child starts after
    bool hooked = false;
};
ChildList g_children;

struct Generator {
    const char* name;
    const char* base;
    char log[GAMEBUILD_PATH_MAX];
    char out[GAMEBUILD_PATH_MAX];
    PlatProcess* proc;
    int status;  // -1 while running, else the exit code
    int files;
    unsigned long long done, total;
    int added;
    bool table_added;
    uint64_t started_ns;
};

struct Unit {
    char name[32];
    char* source;  // heap
    char key[33];  // empty when not cached
    long long size;
    bool started;
    bool cached;  // its object came from the cache in this build
    bool fixed;  // the entry unit: never cached, its source never deleted
};

struct Running {
    PlatProcess* proc;
    int unit;
    uint64_t started_ns;
};

struct Build {
    const char* game;
    char in[GAMEBUILD_INPUTS][GAMEBUILD_PATH_MAX];
    Generator gens[2];
    Unit* units;
    int count, cap;
    Running running[kMaxCompilers];
    int nrunning;
    bool cache;
    GamebuildKey base;
    const char* cflags[64];
    int ncflags;
    char include_arg[GAMEBUILD_PATH_MAX + 4];
    long long known_bytes, compiled_bytes;
    int hits;
    bool failed;
    char* err;
    size_t err_size;
};

// ---- Children ----

void kill_at_exit_step(int) { gamebuild_kill_children(); }
void kill_at_exit(int, void*) { gamebuild_kill_children(); }

// Starts a child and lists it; null when the start failed or is refused.
PlatProcess* child_start(const char* const* argv, const char* out_path) {
    ChildList& c = g_children;
    pthread_mutex_lock(&c.lock);
    PlatProcess* p = nullptr;
    if (!c.refuse && c.count < kMaxChildren) {
        p = plat_spawn(argv, out_path, false);
        if (p) c.list[c.count++] = p;
    }
    pthread_mutex_unlock(&c.lock);
    return p;
}

bool delist(PlatProcess* p) {
    ChildList& c = g_children;
    for (int i = 0; i < c.count; i++)
        if (c.list[i] == p) {
            c.list[i] = c.list[--c.count];
            return true;
        }
    return false;
}

// The child's exit code, or -1 while it runs; a child the exit path has
// already killed answers 255.
int child_poll(PlatProcess* p) {
    ChildList& c = g_children;
    pthread_mutex_lock(&c.lock);
    int code = 255;
    bool listed = false;
    for (int i = 0; i < c.count; i++) listed = listed || c.list[i] == p;
    if (listed) {
        code = plat_child_exit(p, false);
        if (code >= 0) delist(p);
    }
    pthread_mutex_unlock(&c.lock);
    return code;
}

void child_kill(PlatProcess* p) {
    ChildList& c = g_children;
    pthread_mutex_lock(&c.lock);
    if (delist(p)) plat_kill_child(p);
    pthread_mutex_unlock(&c.lock);
}

// ---- Text and file helpers ----

void fail(Build* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void fail(Build* b, const char* fmt, ...) {
    b->failed = true;
    if (!b->err || !b->err_size) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(b->err, b->err_size, fmt, ap);
    va_end(ap);
}

// snprintf into a path buffer; false when the path does not fit.
bool path_of(char* out, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
bool path_of(char* out, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(out, size, fmt, ap);
    va_end(ap);
    return n >= 0 && (size_t)n < size;
}

bool env_on(const char* name) {
    const char* v = env_get(name);
    return v && *v && *v != '0';
}

bool past_limit(uint64_t started_ns, int limit_s) {
    return plat_now_ns() - started_ns > (uint64_t)limit_s * 1000000000ull;
}

long long file_size(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) ? (long long)st.st_size : -1;
}

bool log_too_big(const char* path) { return file_size(path) > kChildLogMax; }

// Up to max bytes from the end of a file (the whole when shorter); *full_size
// gets the file's size. Empty when the file is missing.
size_t read_tail(const char* path, char* out, size_t max, long long* full_size) {
    if (full_size) *full_size = 0;
    int fd = plat_open_regular(AT_FDCWD, path, O_RDONLY);
    if (fd < 0) return 0;
    struct stat st;
    size_t got = 0;
    if (fstat(fd, &st) == 0) {
        uint64_t size = (uint64_t)st.st_size;
        if (full_size) *full_size = (long long)size;
        uint64_t off = size > max ? size - max : 0;
        long long n = plat_pread(fd, out, size - off, off);
        got = n > 0 ? (size_t)n : 0;
    }
    close(fd);
    return got;
}

// The last line of a log: trailing line ends dropped, at most 299 characters.
void log_last_line(const char* path, char* out, size_t size) {
    static char tail[4096];
    size_t n = read_tail(path, tail, sizeof tail - 1, nullptr);
    while (n > 0 && (tail[n - 1] == '\n' || tail[n - 1] == '\r')) n--;
    tail[n] = 0;
    char* start = strrchr(tail, '\n');
    start = start ? start + 1 : tail;
    size_t len = strlen(start);
    if (len > 299) len = 299;
    if (len >= size) len = size - 1;
    memcpy(out, start, len);
    out[len] = 0;
    // Outside text: no control byte reaches a log line or the error text.
    char shown[300];
    rt_log_shown(out, shown, sizeof shown);
    snprintf(out, size, "%s", shown);
}

// Reads a generator's last complete progress line; its files count only rises.
void gen_progress(Generator* g) {
    static char tail[65536];
    size_t n = read_tail(g->log, tail, sizeof tail - 1, nullptr);
    tail[n] = 0;
    // Only a whole line counts: the generator may be writing the last one.
    char* end = strrchr(tail, '\n');
    if (!end) return;
    *end = 0;
    const char* at = nullptr;
    for (const char* p = strstr(tail, ": progress "); p; p = strstr(p + 1, ": progress ")) at = p;
    if (!at) return;
    unsigned long long done, total;
    int files;
    char extra;
    if (sscanf(at, ": progress %llu/%llu files %d%c", &done, &total, &files, &extra) < 3) return;
    g->done = done;
    g->total = total;
    if (files > g->files) g->files = files;
}

// ---- Units ----

bool add_unit(Build* b, const char* source, const char* name, bool fixed) {
    if (b->count == b->cap) {
        int cap = b->cap ? b->cap * 2 : 64;
        Unit* grown = (Unit*)realloc(b->units, (size_t)cap * sizeof *grown);
        if (!grown) {
            rt_log("launcher: out of memory\n");
            rt_fatal();
        }
        b->units = grown;
        b->cap = cap;
    }
    Unit& u = b->units[b->count];
    memset(&u, 0, sizeof u);
    snprintf(u.name, sizeof u.name, "%s", name);
    u.source = strdup(source);
    if (!u.source) {
        rt_log("launcher: out of memory\n");
        rt_fatal();
    }
    u.fixed = fixed;
    u.size = file_size(source);
    if (u.size < 0) {
        free(u.source);
        return false;
    }
    b->known_bytes += u.size;
    b->count++;
    return true;
}

void object_path(const Build* b, const Unit& u, char* out, size_t size) {
    if (u.key[0])
        path_of(out, size, "%s/.objcache/%s.o", b->game, u.key);
    else
        path_of(out, size, "%s/.gamebuild/%s.o", b->game, u.name);
}

void temp_object_path(const Build* b, const Unit& u, char* out, size_t size) {
    if (u.key[0])
        path_of(out, size, "%s/.objcache/%s.o.tmp", b->game, u.key);
    else
        object_path(b, u, out, size);
}

void unit_log_path(const Build* b, const Unit& u, char* out, size_t size) {
    path_of(out, size, "%s/.gamebuild/%s.log", b->game, u.name);
}

// True when the file starts like an x86-64 relocatable object.
bool elf_object(const char* path) {
    int fd = plat_open_regular(AT_FDCWD, path, O_RDONLY);
    if (fd < 0) return false;
    unsigned char h[20];
    bool ok = plat_pread(fd, h, sizeof h, 0) == (long long)sizeof h;
    close(fd);
    return ok && memcmp(h, "\x7f" "ELF", 4) == 0 && h[4] == 2 /* 64-bit */ && h[5] == 1 /* little-endian */ &&
           h[16] == 1 && h[17] == 0 /* ET_REL */ && h[18] == 62 && h[19] == 0 /* EM_X86_64 */;
}

// Adds a generator's newly reported units; false (with the failure) when a
// reported unit is not on disk or the count is beyond belief.
bool add_gen_units(Build* b, Generator* g) {
    if (g->files > kMaxUnitsPerGenerator) {
        rt_log("[gamebuild] generator (%s) failed: it reported %d files\n", g->name, g->files);
        fail(b, "the game code couldn't be prepared (%s: %d files reported)", g->name, g->files);
        return false;
    }
    for (; g->added < g->files; g->added++) {
        char name[32], source[GAMEBUILD_PATH_MAX];
        snprintf(name, sizeof name, "%s_%03d", g->name, g->added);
        path_of(source, sizeof source, "%s/%s.c", g->out, name);
        if (!add_unit(b, source, name, false)) {
            rt_log("[gamebuild] generator (%s) failed: %s.c is missing\n", g->name, name);
            fail(b, "the game code couldn't be prepared (%s: %s.c is missing)", g->name, name);
            return false;
        }
    }
    if (g->status == 0 && !g->table_added) {
        char name[32], source[GAMEBUILD_PATH_MAX];
        snprintf(name, sizeof name, "%s_table", g->name);
        path_of(source, sizeof source, "%s/%s.c", g->out, name);
        if (!add_unit(b, source, name, false)) {
            rt_log("[gamebuild] generator (%s) failed: %s.c is missing\n", g->name, name);
            fail(b, "the game code couldn't be prepared (%s: %s.c is missing)", g->name, name);
            return false;
        }
        g->table_added = true;
    }
    return true;
}

void gen_failed(Build* b, const Generator* g) {
    char last[300];
    log_last_line(g->log, last, sizeof last);
    rt_log("[gamebuild] generator (%s) failed: %s\n", g->name, last[0] ? last : "no output");
    if (strstr(last, "MemoryError"))
        fail(b, "%s", kTextMemory);
    else
        fail(b, "the game code couldn't be prepared (%s: %s)", g->name, last[0] ? last : "no output");
}

// Stops a generator that runs past its time limit or writes a log beyond
// the bound.
void gen_stop_past_bounds(Build* b, Generator* g) {
    int limit = gamebuild_child_limit_s(kGeneratorLimitS);
    bool slow = past_limit(g->started_ns, limit), big = !slow && log_too_big(g->log);
    if (!slow && !big) return;
    child_kill(g->proc);
    g->proc = nullptr;
    g->status = 255;
    if (slow) {
        rt_log("[gamebuild] generator (%s) took longer than %d s: stopped\n", g->name, limit);
        fail(b, "the game code couldn't be prepared (%s: no end after %d s)", g->name, limit);
    } else {
        rt_log("[gamebuild] generator (%s) wrote more than %lld MiB of log: stopped\n", g->name,
               kChildLogMax >> 20);
        fail(b, "the game code couldn't be prepared (%s: more than %lld MiB of log)", g->name,
             kChildLogMax >> 20);
    }
}

// ---- Compile flags and the cache key ----

struct FlagState {
    char cpu[256];
    char extra[1024];
    const char* list[64];
};
FlagState g_flags;

const char* compiler_path() {
    const char* over = env_get("QUINTREL_GAMEBUILD_CC");
    return over && *over ? over : PLAT_CC;
}

void key_u64(GamebuildKey* k, uint64_t v) {
    unsigned char bytes[8];
    for (int i = 0; i < 8; i++) bytes[i] = (unsigned char)(v >> (8 * i));
    gamebuild_key_add(k, bytes, sizeof bytes);
}

// Every header below the include folder: a unit may include any of them.
constexpr int kMaxHeaders = 8192;
constexpr int kMaxHeaderDepth = 16;

struct HeaderList {
    char** paths;  // below the include folder, heap
    int count;
};

bool header_name(const char* name) {
    size_t n = strlen(name);
    return n > 2 && strcmp(name + n - 2, ".h") == 0;
}

// Adds the headers below dir/rel (rel empty for the folder itself).
void list_headers(const char* dir, const char* rel, int depth, HeaderList* out) {
    char path[GAMEBUILD_PATH_MAX * 2];
    if (!path_of(path, sizeof path, "%s%s%s", dir, rel[0] ? "/" : "", rel)) return;
    DIR* d = opendir(path);
    if (!d) return;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char sub[GAMEBUILD_PATH_MAX * 2], full[GAMEBUILD_PATH_MAX * 2];
        if (!path_of(sub, sizeof sub, "%s%s%s", rel, rel[0] ? "/" : "", e->d_name) ||
            !path_of(full, sizeof full, "%s/%s", dir, sub))
            continue;
        struct stat st;
        if (lstat(full, &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (depth < kMaxHeaderDepth) list_headers(dir, sub, depth + 1, out);
        } else if (header_name(e->d_name) && out->count < kMaxHeaders) {
            char* copy = strdup(sub);
            if (!copy) {
                rt_log("launcher: out of memory\n");
                rt_fatal();
            }
            out->paths[out->count++] = copy;
        }
    }
    closedir(d);
}

int compare_paths(const void* a, const void* b) { return strcmp(*(char* const*)a, *(char* const*)b); }

// Flags, every header of the include folder and the compiler: what every
// unit's object depends on besides its own source.
void base_key(Build* b) {
    GamebuildKey* k = &b->base;
    gamebuild_key_init(k);
    for (int i = 0; i < b->ncflags; i++) gamebuild_key_add(k, b->cflags[i], strlen(b->cflags[i]) + 1);
    HeaderList headers = {(char**)calloc(kMaxHeaders, sizeof(char*)), 0};
    if (!headers.paths) {
        rt_log("launcher: out of memory\n");
        rt_fatal();
    }
    list_headers(b->in[GAMEBUILD_INCLUDE], "", 0, &headers);
    if (headers.count == kMaxHeaders)
        rt_log("[gamebuild] %d or more headers in %s: the object cache is off\n", kMaxHeaders,
               b->in[GAMEBUILD_INCLUDE]);
    qsort(headers.paths, (size_t)headers.count, sizeof(char*), compare_paths);
    for (int i = 0; i < headers.count; i++) {
        char path[GAMEBUILD_PATH_MAX * 2];
        gamebuild_key_add(k, headers.paths[i], strlen(headers.paths[i]));
        if (path_of(path, sizeof path, "%s/%s", b->in[GAMEBUILD_INCLUDE], headers.paths[i]))
            gamebuild_hash_file(k, path);
        free(headers.paths[i]);
    }
    // A folder with more headers than are counted could change unseen.
    if (headers.count == kMaxHeaders) b->cache = false;
    free(headers.paths);
    // The compiler is often a link (alternatives): the file it resolves to,
    // and the version it reports.
    char real[4096];
    struct stat st;
    if (realpath(b->in[GAMEBUILD_COMPILER], real) && stat(real, &st) == 0) {
        gamebuild_key_add(k, real, strlen(real) + 1);
        key_u64(k, (uint64_t)st.st_size);
        key_u64(k, (uint64_t)st.st_mtim.tv_sec * 1000000000ull + (uint64_t)st.st_mtim.tv_nsec);
    }
    char out[GAMEBUILD_PATH_MAX];
    if (!path_of(out, sizeof out, "%s/.gamebuild/cc-version.txt", b->game)) return;
    const char* argv[] = {b->in[GAMEBUILD_COMPILER], "-dumpfullversion", nullptr};
    PlatProcess* p = child_start(argv, out);
    if (!p) return;
    uint64_t until = plat_now_ns() + kVersionWaitNs;
    int code;
    while ((code = child_poll(p)) < 0 && plat_now_ns() < until) plat_sleep_until_ns(plat_now_ns() + kLinkPollNs);
    if (code < 0) child_kill(p);
    char version[256];
    size_t n = read_tail(out, version, sizeof version, nullptr);
    gamebuild_key_add(k, version, n);
}

// ---- Starting children of the build ----

bool start_compile(Build* b, int index) {
    Unit& u = b->units[index];
    char tmp[GAMEBUILD_PATH_MAX], log[GAMEBUILD_PATH_MAX];
    temp_object_path(b, u, tmp, sizeof tmp);
    unit_log_path(b, u, log, sizeof log);
    const char* argv[96];
    int n = 0;
    argv[n++] = b->in[GAMEBUILD_COMPILER];
    for (int i = 0; i < b->ncflags; i++) argv[n++] = b->cflags[i];
    argv[n++] = b->include_arg;
    argv[n++] = "-DGAMELIB_ID=\"" GAMELIB_BUILD_ID "\"";
    // Through pipes, not temporary files: a compile killed when the build
    // stops would leave its assembly file in the temporary folder.
    argv[n++] = "-pipe";
    argv[n++] = "-c";
    argv[n++] = u.source;
    argv[n++] = "-o";
    argv[n++] = tmp;
    argv[n] = nullptr;
    plat_clear_own(AT_FDCWD, tmp);  // the compiler makes its own file there
    PlatProcess* p = child_start(argv, log);
    if (!p) return false;
    b->running[b->nrunning++] = {p, index, plat_now_ns()};
    return true;
}

// The cache's answer for a unit: true on a hit (the unit is done).
bool cache_lookup(Build* b, Unit& u) {
    GamebuildKey k = b->base;
    if (!gamebuild_hash_file(&k, u.source)) return false;  // compiled without the cache
    gamebuild_key_text(&k, u.key);
    char obj[GAMEBUILD_PATH_MAX];
    object_path(b, u, obj, sizeof obj);
    return file_size(obj) > 0 && elf_object(obj);
}

// A unit whose object exists: its source goes, except the entry unit's and
// a cache hit's, which stays until the link has taken the cached object
// (a damaged one is compiled again).
void unit_done(Build* b, Unit& u) {
    b->compiled_bytes += u.size;
    if (!u.fixed && !u.cached) unlink(u.source);
}

// The unit not yet started with the largest source; ties go to the one added first.
int pick_unit(const Build* b) {
    int best = -1;
    for (int i = 0; i < b->count; i++) {
        const Unit& u = b->units[i];
        if (!u.started && (best < 0 || u.size > b->units[best].size)) best = i;
    }
    return best;
}

void poll_compilers(Build* b) {
    int limit = gamebuild_child_limit_s(kCompilerLimitS);
    for (int i = 0; i < b->nrunning;) {
        Unit& u = b->units[b->running[i].unit];
        char obj[GAMEBUILD_PATH_MAX], tmp[GAMEBUILD_PATH_MAX], log[GAMEBUILD_PATH_MAX];
        object_path(b, u, obj, sizeof obj);
        temp_object_path(b, u, tmp, sizeof tmp);
        unit_log_path(b, u, log, sizeof log);
        int code = child_poll(b->running[i].proc);
        if (code < 0) {
            bool slow = past_limit(b->running[i].started_ns, limit), big = !slow && log_too_big(log);
            if (!slow && !big) {
                i++;
                continue;
            }
            child_kill(b->running[i].proc);
            if (slow)
                rt_log("[gamebuild] compiling %s took longer than %d s: stopped\n", u.source, limit);
            else
                rt_log("[gamebuild] compiling %s wrote more than %lld MiB of output: stopped\n", u.source,
                       kChildLogMax >> 20);
            fail(b, "%s", kTextCompile);
            if (strcmp(tmp, obj) != 0) unlink(tmp);
        } else if (code != 0) {
            char last[300];
            log_last_line(log, last, sizeof last);
            rt_log("[gamebuild] compiling %s failed: %s\n", u.source, last);
            fail(b, "%s", kTextCompile);
            if (strcmp(tmp, obj) != 0) unlink(tmp);
        } else if (strcmp(tmp, obj) != 0 && rename(tmp, obj) != 0) {
            rt_log("[gamebuild] cannot save %s: %s\n", obj, strerror(errno));
            fail(b, "%s", kTextSave);
            unlink(tmp);
        }
        unit_done(b, u);
        b->running[i] = b->running[--b->nrunning];
    }
}

void kill_compilers(Build* b) {
    for (int i = 0; i < b->nrunning; i++) {
        child_kill(b->running[i].proc);
        const Unit& u = b->units[b->running[i].unit];
        char obj[GAMEBUILD_PATH_MAX], tmp[GAMEBUILD_PATH_MAX];
        object_path(b, u, obj, sizeof obj);
        temp_object_path(b, u, tmp, sizeof tmp);
        if (strcmp(tmp, obj) != 0) unlink(tmp);
    }
    b->nrunning = 0;
}

bool start_generators(Build* b) {
    for (Generator& g : b->gens) {
        char module[GAMEBUILD_PATH_MAX];
        path_of(module, sizeof module, "%s/exefs/%s", b->game, g.name);
        const char* argv[10];
        int n = 0;
        argv[n++] = b->in[GAMEBUILD_PYTHON];
        argv[n++] = b->in[GAMEBUILD_GENERATOR];
        argv[n++] = g.name;
        argv[n++] = module;
        argv[n++] = g.base;
        argv[n++] = g.out;
        if (strcmp(g.name, "sdk") == 0) {
            argv[n++] = "--hle";
            argv[n++] = b->in[GAMEBUILD_HLE_LIST];
        } else if (b->in[GAMEBUILD_PATCHES][0]) {
            argv[n++] = "--patches";
            argv[n++] = b->in[GAMEBUILD_PATCHES];
        }
        argv[n] = nullptr;
        g.proc = child_start(argv, g.log);
        g.started_ns = plat_now_ns();
        if (!g.proc) {
            fail(b, "%s", kTextNoStart);
            return false;
        }
        g.status = -1;
    }
    return true;
}

// Step of the loop for the generators; answers their share of the work.
double poll_generators(Build* b, bool* all_done, bool* running) {
    double share = 0;
    *all_done = true;
    *running = false;
    for (Generator& g : b->gens) {
        if (g.status == -1 && g.proc) {
            gen_progress(&g);
            int code = child_poll(g.proc);
            if (code >= 0) {
                g.proc = nullptr;
                g.status = code;
                gen_progress(&g);
                if (code != 0) gen_failed(b, &g);
            } else {
                gen_stop_past_bounds(b, &g);
            }
        }
        if (!b->failed) add_gen_units(b, &g);
        if (g.status == 0)
            share += 0.5;
        else if (g.total > 0)
            share += 0.5 * (double)(g.done > g.total ? g.total : g.done) / (double)g.total;
        if (g.status != 0) *all_done = false;
        if (g.status == -1) *running = true;
    }
    return share;
}

// "@file" arguments of the compiler driver: blanks separate, and a backslash
// takes the next character as it is, so every path is quoted and its '"'
// and '\' escaped.
bool write_link_rsp(const Build* b, const char* path) {
    size_t cap = 1 << 16, len = 0;
    char* text = (char*)malloc(cap);
    if (!text) return false;
    for (int i = 0; i < b->count; i++) {
        char obj[GAMEBUILD_PATH_MAX];
        object_path(b, b->units[i], obj, sizeof obj);
        if (len + 2 * strlen(obj) + 4 > cap) {
            cap = cap * 2 + 2 * strlen(obj) + 4;
            char* grown = (char*)realloc(text, cap);
            if (!grown) {
                free(text);
                return false;
            }
            text = grown;
        }
        text[len++] = '"';
        for (const char* c = obj; *c; c++) {
            if (*c == '"' || *c == '\\') text[len++] = '\\';
            text[len++] = *c;
        }
        text[len++] = '"';
        text[len++] = '\n';
    }
    int fd = plat_open_own(AT_FDCWD, path, O_TRUNC, 0644);
    bool ok = fd >= 0 && plat_write_all(fd, text, len);
    if (fd >= 0) ok = close(fd) == 0 && ok;
    free(text);
    return ok;
}

bool link_library(Build* b, char* lib_tmp, size_t size) {
    char rsp[GAMEBUILD_PATH_MAX], log[GAMEBUILD_PATH_MAX], at_rsp[GAMEBUILD_PATH_MAX + 1];
    path_of(rsp, sizeof rsp, "%s/.gamebuild/link.rsp", b->game);
    path_of(log, sizeof log, "%s/.gamebuild/link.log", b->game);
    path_of(lib_tmp, size, "%s/.gamebuild/%s.tmp", b->game, GAMELIB_NAME);
    path_of(at_rsp, sizeof at_rsp, "@%s", rsp);
    int code = 255;
    if (write_link_rsp(b, rsp)) {
        plat_clear_own(AT_FDCWD, lib_tmp);  // the linker makes its own file there
        const char* argv[] = {b->in[GAMEBUILD_COMPILER], "-shared", "-o", lib_tmp, at_rsp, nullptr};
        PlatProcess* p = child_start(argv, log);
        uint64_t started = plat_now_ns();
        int limit = gamebuild_child_limit_s(kLinkLimitS);
        while (p && (code = child_poll(p)) < 0) {
            if (past_limit(started, limit)) {
                rt_log("[gamebuild] linking took longer than %d s: stopped\n", limit);
            } else if (log_too_big(log)) {
                rt_log("[gamebuild] linking wrote more than %lld MiB of output: stopped\n", kChildLogMax >> 20);
            } else {
                plat_sleep_until_ns(plat_now_ns() + kLinkPollNs);
                continue;
            }
            child_kill(p);
            code = 255;
            break;
        }
    } else {
        rt_log("[gamebuild] cannot write %s\n", rsp);
    }
    if (code == 0) return true;
    char last[300];
    log_last_line(log, last, sizeof last);
    rt_log("[gamebuild] linking failed: %s\n", last);
    fail(b, "%s", kTextLink);
    return false;
}

// After a failed link: the objects this build took from the cache that the
// linker's log names, or all of them when it names none, are dropped from the
// cache and their units made ready to compile again. False when no object
// came from the cache (the failure stands).
bool drop_cached_objects(Build* b) {
    static char tail[65536];
    char log[GAMEBUILD_PATH_MAX];
    path_of(log, sizeof log, "%s/.gamebuild/link.log", b->game);
    size_t n = read_tail(log, tail, sizeof tail - 1, nullptr);
    tail[n] = 0;
    int named = 0;
    for (int pass = 0; pass < 2 && named == 0; pass++)
        for (int i = 0; i < b->count; i++) {
            Unit& u = b->units[i];
            char obj[GAMEBUILD_PATH_MAX];
            object_path(b, u, obj, sizeof obj);
            if (!u.cached || (pass == 0 && !strstr(tail, obj))) continue;
            unlink(obj);
            u.cached = false;
            u.started = false;
            b->compiled_bytes -= u.size;
            b->hits--;
            named++;
        }
    if (named == 0) return false;
    rt_log("[gamebuild] %d object%s from the cache did not link: dropped and compiled again\n", named,
           named == 1 ? "" : "s");
    b->failed = false;
    if (b->err && b->err_size) b->err[0] = 0;
    return true;
}

// The library renamed over the old one in one step; then its identity file.
bool install(Build* b, const char* lib_tmp) {
    char lib[GAMEBUILD_PATH_MAX], id[GAMEBUILD_PATH_MAX];
    path_of(lib, sizeof lib, "%s/%s", b->game, GAMELIB_NAME);
    path_of(id, sizeof id, "%s/%s", b->game, GAMELIB_ID_NAME);
    const char* arch = env_get("QUINTREL_GENARCH");
    const char* level = arch && *arch ? " forced" : gamelib_cpu_has_v3() ? " x86-64-v3" : " x86-64-v2";
    char line[64];
    int n = snprintf(line, sizeof line, "%s%s\n", GAMELIB_BUILD_ID, level);
    if (rename(lib_tmp, lib) != 0) {
        rt_log("[gamebuild] cannot rename %s to %s: %s\n", lib_tmp, lib, strerror(errno));
        fail(b, "%s", kTextSave);
        return false;
    }
    if (!file_replace(id, line, (size_t)n, 0644)) {
        rt_log("[gamebuild] cannot write %s: %s\n", id, strerror(errno));
        unlink(lib);
        fail(b, "%s", kTextSave);
        return false;
    }
    return true;
}

bool hex_key(const char* s) {
    if (strlen(s) != 32) return false;
    for (const char* c = s; *c; c++)
        if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'))) return false;
    return true;
}

bool key_in_build(const Build* b, const char* key) {
    for (int i = 0; i < b->count; i++)
        if (strcmp(b->units[i].key, key) == 0) return true;
    return false;
}

// A kept cache holds this build's objects only: the objects the old manifest
// names and this build did not use are deleted, and the manifest rewritten.
void trim_cache(Build* b) {
    char manifest[GAMEBUILD_PATH_MAX];
    path_of(manifest, sizeof manifest, "%s/.objcache/manifest.txt", b->game);
    char* data = nullptr;
    size_t len = 0;
    if (plat_read_file(AT_FDCWD, manifest, O_NOFOLLOW, kManifestMax, &data, &len)) {
        for (char* line = data; line && *line;) {
            char* next = strchr(line, '\n');
            if (next) *next++ = 0;
            size_t l = strlen(line);
            while (l > 0 && line[l - 1] == '\r') line[--l] = 0;
            // Only a key names a file here: anything else is left alone.
            if (hex_key(line) && !key_in_build(b, line)) {
                char obj[GAMEBUILD_PATH_MAX];
                path_of(obj, sizeof obj, "%s/.objcache/%s.o", b->game, line);
                unlink(obj);
            }
            line = next;
        }
        free(data);
    }
    size_t cap = (size_t)b->count * 33 + 1;
    char* text = (char*)malloc(cap);
    if (!text) {
        rt_log("launcher: out of memory\n");
        rt_fatal();
    }
    size_t n = 0;
    for (int i = 0; i < b->count; i++) {
        if (!b->units[i].key[0]) continue;
        memcpy(text + n, b->units[i].key, 32);
        n += 32;
        text[n++] = '\n';
    }
    if (!file_replace(manifest, text, n, 0644)) rt_log("[gamebuild] cannot write %s\n", manifest);
    free(text);
}

// Appends a log's tail under a heading; nothing when the log is missing or empty.
void log_append(int fd, const char* heading, const char* path, size_t tail_size) {
    char* tail = (char*)malloc(tail_size);
    if (!tail) return;
    long long full = 0;
    size_t n = read_tail(path, tail, tail_size, &full);
    if (n > 0) {
        char head[GAMEBUILD_PATH_MAX + 64];
        int h = snprintf(head, sizeof head, "==== %s%s\n", heading,
                         (unsigned long long)full > tail_size ? " (the end of it)" : "");
        plat_write_all(fd, head, h > 0 && (size_t)h < sizeof head ? (size_t)h : strlen(head));
        plat_write_all(fd, tail, n);
        plat_write_all(fd, "\n", 1);
    }
    free(tail);
}

void write_build_log(const Build* b) {
    char dir[GAMEBUILD_PATH_MAX], path[GAMEBUILD_PATH_MAX + 16];
    if (!plat_log_dir(dir, sizeof dir)) return;
    size_t len = strlen(dir);
    if (!path_of(path, sizeof path, "%s%sgamebuild.log", dir, len && dir[len - 1] == '/' ? "" : "/")) return;
    int fd = plat_open_own(AT_FDCWD, path, O_TRUNC, 0644);
    if (fd < 0) return;
    for (const Generator& g : b->gens) {
        char heading[64];
        snprintf(heading, sizeof heading, "generator %s", g.name);
        log_append(fd, heading, g.log, 65536);
    }
    if (b->failed)
        for (int i = 0; i < b->count; i++) {
            char log[GAMEBUILD_PATH_MAX];
            unit_log_path(b, b->units[i], log, sizeof log);
            log_append(fd, b->units[i].source, log, 16384);
        }
    char link_log[GAMEBUILD_PATH_MAX];
    path_of(link_log, sizeof link_log, "%s/.gamebuild/link.log", b->game);
    log_append(fd, "link", link_log, 65536);
    close(fd);
}

void report(const GamebuildOptions* o, double* last, double value, const char* text) {
    if (value > *last) *last = value;
    if (o->progress) o->progress((float)*last, text);
}

// The generate-and-compile loop; false after a failure.
bool build_loop(Build* b, const GamebuildOptions* o, uint64_t start, double* last) {
    int jobs = o->jobs < 1 ? 1 : o->jobs;
    int after = o->jobs_after_generation > jobs ? o->jobs_after_generation : jobs;
    for (;;) {
        uint64_t pass = plat_now_ns();
        bool done, gen_running;
        double share = poll_generators(b, &done, &gen_running);
        if (b->failed) return false;
        int limit = done ? after : jobs;
        if (limit > kMaxCompilers) limit = kMaxCompilers;
        while (b->nrunning < limit) {
            int i = pick_unit(b);
            if (i < 0) break;
            Unit& u = b->units[i];
            u.started = true;
            if (b->cache && !u.fixed && cache_lookup(b, u)) {
                b->hits++;
                u.cached = true;
                unit_done(b, u);
                continue;
            }
            if (!start_compile(b, i)) {
                fail(b, "%s", kTextCcNoStart);
                return false;
            }
        }
        poll_compilers(b);
        if (b->failed) return false;
        if (done && b->nrunning == 0 && pick_unit(b) < 0) return true;

        double total = done ? (double)b->known_bytes : share > 0.02 ? (double)b->known_bytes / share : 0;
        double f;
        if (share > 0) {
            double part = total > 0 ? (double)b->compiled_bytes / total : 0;
            f = share * 0.2 + (part < 1 ? part : 1) * 0.75;
        } else {
            double t = (double)(plat_now_ns() - start) / 1e9;
            f = 0.05 * t / (t + 20);
        }
        report(o, last, f, gen_running ? "Reading the game code..." : "Recompiling...");
        plat_sleep_until_ns(pass + kPassNs);
    }
}

void register_exit_hooks() {
    ChildList& c = g_children;
    pthread_mutex_lock(&c.lock);
    bool first = !c.hooked;
    c.hooked = true;
    pthread_mutex_unlock(&c.lock);
    if (!first) return;
    // plat_exit's steps run before the renderer's exit handler ends the
    // process; the handler covers a plain exit. A fatal stop kills every
    // child's group itself.
    plat_exit_step_add(kill_at_exit_step);
    plat_exit_handler_add(kill_at_exit);
}

}  // namespace

// ---- Public ----

bool gamebuild_find_python(char* out, size_t size) {
    if (access(PLAT_PYTHON, X_OK) != 0) return false;
    if (!path_of(out, size, "%s", PLAT_PYTHON)) return false;
    setenv("PYTHONHOME", "", 1);
    setenv("PYTHONPATH", "", 1);
    setenv("PYTHONNOUSERSITE", "1", 1);
    setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
    setenv("PYTHONUTF8", "1", 1);
    setenv("PYTHONUNBUFFERED", "1", 1);
    return true;
}

// Each input file's shipped and developer names (null for the system's programs).
constexpr const char* kInputFiles[GAMEBUILD_INPUTS][2] = {
    {nullptr, nullptr},
    {"tools/gen.py", "tools/gen.py"},
    {nullptr, nullptr},
    {"gamelib-src/cpu.h", "runtime/cpu.h"},
    {"gamelib-src/gamelib_entry.c", "tools/gamelib_entry.c"},
    {"gamelib-src/hle_symbols.txt", "games/qarn/hle_symbols.txt"},
    {"gamelib-src/patches.py", "games/qarn/patches.py"},
};

const char* gamebuild_input_shipped(GamebuildInput input) {
    return input >= 0 && input < GAMEBUILD_INPUTS ? kInputFiles[input][0] : nullptr;
}

bool gamebuild_find_inputs(char slots[GAMEBUILD_INPUTS][GAMEBUILD_PATH_MAX], unsigned* missing) {
    unsigned lacking = 0;
    for (int i = 0; i < GAMEBUILD_INPUTS; i++) {
        char* slot = slots[i];
        slot[0] = 0;
        bool found;
        if (i == GAMEBUILD_PYTHON) {
            found = gamebuild_find_python(slot, GAMEBUILD_PATH_MAX);
        } else if (i == GAMEBUILD_COMPILER) {
            const char* cc = compiler_path();
            found = access(cc, X_OK) == 0 && path_of(slot, GAMEBUILD_PATH_MAX, "%s", cc);
        } else {
            found = resource_find(kInputFiles[i][0], kInputFiles[i][1], slot, GAMEBUILD_PATH_MAX);
            if (found && i == GAMEBUILD_INCLUDE) slot[strlen(slot) - strlen("/cpu.h")] = 0;
        }
        if (!found) slot[0] = 0;
        if (!found && i != GAMEBUILD_PATCHES) lacking |= 1u << i;
    }
    if (missing) *missing = lacking;
    return lacking == 0;
}

bool gamebuild_tools_present() {
    char slots[GAMEBUILD_INPUTS][GAMEBUILD_PATH_MAX];
    return gamebuild_find_inputs(slots);
}

int gamebuild_child_limit_s(int fallback) {
    // The value last refused: logged once, not at every pass of the build.
    static char refused[48];
    static bool logged = false;
    const char* v = env_get("RAVOVE_GAMEBUILD_CHILD_LIMIT");
    if (!v) {
        logged = false;
        return fallback;
    }
    char* end = nullptr;
    errno = 0;
    long long n = *v >= '0' && *v <= '9' ? strtoll(v, &end, 10) : 0;
    if (end && *end == 0 && errno == 0 && n >= 1 && n <= kChildLimitMaxS) {
        logged = false;
        return (int)n;
    }
    char text[sizeof refused];
    snprintf(text, sizeof text, "%s", v);
    if (!logged || strcmp(text, refused) != 0) {
        memcpy(refused, text, sizeof text);
        logged = true;
        rt_log("[gamebuild] RAVOVE_GAMEBUILD_CHILD_LIMIT=\"%s\" is not a number of seconds from 1 to %lld: ignored "
               "(%d s)\n",
               text, kChildLimitMaxS, fallback);
    }
    return fallback;
}

void gamebuild_kill_children() {
    ChildList& c = g_children;
    pthread_mutex_lock(&c.lock);
    c.refuse = true;
    for (int i = 0; i < c.count; i++) plat_kill_child(c.list[i]);
    c.count = 0;
    pthread_mutex_unlock(&c.lock);
}

void gamebuild_key_init(GamebuildKey* k) {
    k->a = 0xcbf29ce484222325ull;
    k->b = 0x9e3779b97f4a7c15ull;
}

void gamebuild_key_add(GamebuildKey* k, const void* bytes, size_t size) {
    const unsigned char* p = (const unsigned char*)bytes;
    uint64_t a = k->a, b = k->b;
    for (size_t i = 0; i < size; i++) {
        a = (a ^ p[i]) * 0x100000001b3ull;
        b = (b + p[i] + 1) * 0xff51afd7ed558ccdull;
        b ^= b >> 29;
    }
    k->a = a;
    k->b = b;
}

bool gamebuild_hash_file(GamebuildKey* k, const char* path) {
    int fd = plat_open_regular(AT_FDCWD, path, O_RDONLY);
    if (fd < 0) return false;
    static thread_local unsigned char buf[65536];
    uint64_t total = 0;
    bool ok = true;
    for (;;) {
        long long n = plat_pread(fd, buf, sizeof buf, total);
        if (n < 0) ok = false;
        if (n <= 0) break;
        gamebuild_key_add(k, buf, (size_t)n);
        total += (uint64_t)n;
    }
    close(fd);
    if (ok) key_u64(k, total);
    return ok;
}

void gamebuild_key_text(const GamebuildKey* k, char* out) {
    snprintf(out, 33, "%016llx%016llx", (unsigned long long)k->a, (unsigned long long)k->b);
}

int gamebuild_cflags(const char** out, int max) {
    FlagState& f = g_flags;
    int n = 0;
    const char* fixed[] = {"-O1", "-fno-strict-aliasing", "-Wno-return-type", "-Wno-unused-label",
                           "-fvisibility=hidden", "-D_FILE_OFFSET_BITS=64", "-fPIC"};
    for (const char* s : fixed)
        if (n < max) out[n++] = s;
    const char* arch = env_get("QUINTREL_GENARCH");
    snprintf(f.cpu, sizeof f.cpu, "%s",
             arch && *arch ? arch : gamelib_cpu_has_v3() ? "-march=x86-64-v3" : "-march=x86-64-v2");
    if (n < max) out[n++] = f.cpu;
    const char* extra = env_get("RAVOVE_GAMEBUILD_CFLAGS");
    snprintf(f.extra, sizeof f.extra, "%s", extra ? extra : "");
    for (char* w = strtok(f.extra, " \t"); w && n < max; w = strtok(nullptr, " \t")) out[n++] = w;
    return n;
}

bool gamebuild_run(const char* game_dir, const GamebuildOptions* options, char* err, size_t err_size) {
    uint64_t start = plat_now_ns();
    register_exit_hooks();
    if (err && err_size) err[0] = 0;
    Build* b = (Build*)calloc(1, sizeof(Build));
    if (!b) {
        rt_log("launcher: out of memory\n");
        rt_fatal();
    }
    b->game = game_dir;
    b->err = err;
    b->err_size = err_size;
    if (!gamebuild_find_inputs(b->in)) {
        fail(b, "%s", kTextMissing);
        free(b);
        return false;
    }
    // A path cut to fit would compile, link or delete the wrong file.
    if (strlen(game_dir) + kPathRoom >= GAMEBUILD_PATH_MAX) {
        rt_log("[gamebuild] the game folder's path is longer than %zu bytes: %s\n",
               GAMEBUILD_PATH_MAX - kPathRoom - 1, game_dir);
        fail(b, "%s", kTextLongPath);
        free(b);
        return false;
    }
    game_file_delete(game_dir, ".gamebuild");
    game_file_delete(game_dir, GAMELIB_NAME);
    game_file_delete(game_dir, GAMELIB_ID_NAME);
    char work[GAMEBUILD_PATH_MAX], cache_dir[GAMEBUILD_PATH_MAX];
    path_of(work, sizeof work, "%s/.gamebuild", game_dir);
    path_of(cache_dir, sizeof cache_dir, "%s/.objcache", game_dir);
    mkdir(work, 0755);

    b->ncflags = gamebuild_cflags(b->cflags, 64);
    path_of(b->include_arg, sizeof b->include_arg, "-I%s", b->in[GAMEBUILD_INCLUDE]);
    b->cache = !env_on("RAVOVE_NO_OBJCACHE");
    if (b->cache) {
        base_key(b);
        if (b->cache) mkdir(cache_dir, 0755);
    }
    int jobs = options->jobs < 1 ? 1 : options->jobs;
    const char* arch = env_get("QUINTREL_GENARCH");
    rt_log("[gamebuild] generator %s %s, compiler %s, %d jobs (%d once the generators are done), object cache %s\n",
           b->in[GAMEBUILD_PYTHON], b->in[GAMEBUILD_GENERATOR], b->in[GAMEBUILD_COMPILER], jobs,
           options->jobs_after_generation > jobs ? options->jobs_after_generation : jobs, b->cache ? "on" : "off");
    rt_log("[gamebuild] x86-64 game code: %s (%s)\n",
           gamelib_cpu_has_v3() ? "x86-64-v3 (AVX2/FMA/BMI2)" : "x86-64-v2 baseline",
           arch && *arch ? "QUINTREL_GENARCH override" : "detected");

    const char* names[2] = {"main", "sdk"};
    const char* bases[2] = {"0x7000000000", "0x7004000000"};
    for (int i = 0; i < 2; i++) {
        Generator& g = b->gens[i];
        g.name = names[i];
        g.base = bases[i];
        g.status = -1;
        path_of(g.log, sizeof g.log, "%s/gen_%s.log", work, g.name);
        path_of(g.out, sizeof g.out, "%s/%s", work, g.name);
    }
    double last = 0;
    bool ok = start_generators(b);
    if (ok && !add_unit(b, b->in[GAMEBUILD_ENTRY], "gamelib_entry", true)) {
        rt_log("[gamebuild] cannot read %s\n", b->in[GAMEBUILD_ENTRY]);
        fail(b, "%s", kTextMissing);
        ok = false;
    }
    if (ok) ok = build_loop(b, options, start, &last);
    kill_compilers(b);
    for (Generator& g : b->gens)
        if (g.proc) {
            child_kill(g.proc);
            g.proc = nullptr;
        }
    if (ok) {
        report(options, &last, last > 0.95 ? last : 0.95, "Finishing...");
        char lib_tmp[GAMEBUILD_PATH_MAX];
        ok = link_library(b, lib_tmp, sizeof lib_tmp);
        // A damaged object in the cache fails the link: compiled again, once.
        if (!ok && drop_cached_objects(b)) {
            ok = build_loop(b, options, start, &last);
            kill_compilers(b);
            ok = ok && link_library(b, lib_tmp, sizeof lib_tmp);
        }
        ok = ok && install(b, lib_tmp);
    }
    if (ok && b->cache) {
        if (options->keep_object_cache || env_on("RAVOVE_KEEP_OBJCACHE"))
            trim_cache(b);
        else
            game_file_delete(game_dir, ".objcache");
    }
    write_build_log(b);
    game_file_delete(game_dir, ".gamebuild");
    double seconds = (double)(plat_now_ns() - start) / 1e9;
    rt_log("[gamebuild] %s in %.0fs (%d of %d objects from the cache)\n", ok ? "done" : "failed", seconds, b->hits,
           b->count);
    for (int i = 0; i < b->count; i++) free(b->units[i].source);
    free(b->units);
    free(b);
    if (ok) report(options, &last, 1.0, "Finishing...");
    return ok;
}
