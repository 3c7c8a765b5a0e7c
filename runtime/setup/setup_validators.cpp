/*
 * Checks the paths the setup screen offers: a game source, prod.keys, a firmware folder and a
 * course-server config. Each check fills a SetupCheckResult with ok, warning, a summary and heap
 * lines tagged 0, 1 or 2. setup_check_cached runs the checks on one detached worker thread, keyed
 * by a letter and the path, and at once returns the last result or "checking...";
 * setup_checks_wait blocks until the worker is idle. Results own their lines, which
 * setup_result_clear frees.
 */
#include "setup/setup_validators.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "config/json.h"
#include "online/tarvo_config.h"
#include "platform/plat.h"
#include "setup/setup_text.h"
#include "setup/setup_values.h"

namespace {

// The size of every path buffer here; join fails rather than cut a path past it.
constexpr size_t kPathMax = 4096;
constexpr int kListMax = 4096;           // entries read from one folder listing
constexpr int kCandidatesMax = 256;      // subfolders examined for a game
constexpr int kKeyLinesMax = 4000;       // lines with "=" looked at in prod.keys
constexpr size_t kKeyLineMax = 511;      // characters of one of them
// The part of prod.keys read: a real one holds a few hundred lines (about
// 20 KB), and 4000 lines of at most 511 characters fit in 2 MiB.
constexpr size_t kKeysReadMax = 2u << 20;
// A result whose last run was asked for longer ago than this is asked for again on the next call.
constexpr double kCacheSeconds = 2.0;
// When a new key comes and more entries than this are held, all are dropped; the array has
// kCacheMax + 1 slots, so 65 entries fit before that.
constexpr uint32_t kCacheMax = 64;

// stat follows symlinks, so a link to a folder counts as a folder.
bool stat_kind(const char* path, mode_t kind) {
    struct stat st;
    return stat(path, &st) == 0 && (st.st_mode & S_IFMT) == kind;
}
bool is_dir(const char* path) { return stat_kind(path, S_IFDIR); }
bool is_reg(const char* path) { return stat_kind(path, S_IFREG); }

// Compared without case, so "GAME.NSP" matches ".nsp".
bool ends_with_nocase(const char* name, const char* suffix) {
    size_t n = strlen(name), s = strlen(suffix);
    return n >= s && strcasecmp(name + n - s, suffix) == 0;
}

void summary(SetupCheckResult* r, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void summary(SetupCheckResult* r, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(r->summary, sizeof r->summary, fmt, ap);
    va_end(ap);
}

// False on an encoding error or when "a/b" would not fit kPathMax, so a cut path is never used.
bool join(char* out, const char* a, const char* b) {
    int n = snprintf(out, kPathMax, "%s/%s", a, b);
    return n > 0 && (size_t)n < kPathMax;
}

// The first of <dir>/main, <dir>/exefs/main, <dir>/ExeFS/main with a build id.
bool find_main(const char* dir, char* id, char* found_rel) {
    // Tried in this order, so a main at the top of the folder wins over exefs/main.
    static const char* const kTries[] = {"main", "exefs/main", "ExeFS/main"};
    for (const char* t : kTries) {
        char path[kPathMax];
        if (!join(path, dir, t)) continue;
        if (nso_build_id_hex(path, id, 96)) {
            snprintf(found_rel, kPathMax, "%s", t);
            return true;
        }
    }
    return false;
}

// Subfolder names of dir that do not begin with ".", in listing order, at most
// kCandidatesMax of them out of at most kListMax entries. Heap array of heap strings.
char** list_subfolders(const char* dir, int* count) {
    *count = 0;
    // Returns null with count 0 when the folder can't be opened, and also when no entry qualifies.
    DIR* d = opendir(dir);
    if (!d) return nullptr;
    char** names = nullptr;
    int seen = 0;
    while (dirent* e = readdir(d)) {
        // seen counts every entry read, dot names included, so a huge folder stops after kListMax
        // reads.
        if (++seen > kListMax || *count >= kCandidatesMax) break;
        if (e->d_name[0] == '.') continue;
        char path[kPathMax];
        if (!join(path, dir, e->d_name) || !is_dir(path)) continue;
        char** grown = (char**)realloc(names, (size_t)(*count + 1) * sizeof(char*));
        if (!grown) setup_out_of_memory();
        names = grown;
        names[(*count)++] = setup_strdup(e->d_name);
    }
    closedir(d);
    return names;
}

// The validator cache. Validators run on a worker thread of their own, one
// at a time, so that a slow disk, a large folder or a large file never holds
// up the screen's frames; the screen shows the last result meanwhile.
struct CacheEntry {
    char* key;  // the validator's letter and the path
    double when;  // when the last run was asked for
    SetupValidator fn;
    bool queued;      // a run is asked for and not taken yet
    bool has_result;  // a run has ended
    SetupCheckResult result;
};
struct CacheState {
    std::mutex lock;
    std::condition_variable wake;     // the worker: a run was asked for
    std::condition_variable settled;  // a run ended
    CacheEntry* entries = nullptr;
    uint32_t count = 0;
    bool worker = false;   // the worker thread was started
    bool running = false;  // it runs a validator now
};
// Never destroyed: the worker may still wait on it while the process exits.
CacheState& g_cache = *new CacheState;

// Linear search by key; the caller must hold g_cache.lock.
CacheEntry* cache_find(const char* key) {
    CacheState& c = g_cache;
    for (uint32_t i = 0; i < c.count; i++)
        if (strcmp(c.entries[i].key, key) == 0) return &c.entries[i];
    return nullptr;
}

// The caller must hold g_cache.lock.
bool cache_queued() {
    CacheState& c = g_cache;
    for (uint32_t i = 0; i < c.count; i++)
        if (c.entries[i].queued) return true;
    return false;
}

void cache_worker() {
    CacheState& c = g_cache;
    std::unique_lock<std::mutex> hold(c.lock);
    for (;;) {
        // Sleeps until an entry is queued; the predicate also covers spurious wakeups.
        c.wake.wait(hold, [] { return cache_queued(); });
        CacheEntry* e = nullptr;
        for (uint32_t i = 0; i < c.count && !e; i++)
            if (c.entries[i].queued) e = &c.entries[i];
        e->queued = false;
        // The key is copied and fn saved because the entry may be dropped or reused while the lock
        // is released.
        char* key = setup_strdup(e->key);
        SetupValidator fn = e->fn;
        c.running = true;
        hold.unlock();
        SetupCheckResult fresh = {};
        // key + 1 skips the validator's letter and leaves the path.
        fn(key + 1, &fresh);
        hold.lock();
        c.running = false;
        // The cache may have been emptied meanwhile: the result then goes.
        e = cache_find(key);
        if (e) {
            setup_result_clear(&e->result);
            e->result = fresh;
            e->has_result = true;
        } else {
            setup_result_clear(&fresh);
        }
        free(key);
        c.settled.notify_all();
    }
}

}  // namespace

// Reads the 96-byte header, needs "NSO0" at its start, and takes the 32 bytes at offset 64,
// dropping trailing zero bytes, as two lowercase hex digits each; a size below 65 fails, as 64
// digits and a zero must fit. E.g. 8 non-zero bytes then 24 zero ones give 16 digits; all zero
// gives false.
bool nso_build_id_hex(const char* path, char* out, size_t size) {
    if (size) out[0] = 0;
    if (size < 65) return false;
    unsigned char head[96];
    int fd = plat_open_regular(AT_FDCWD, path, O_RDONLY);
    if (fd < 0) return false;
    size_t got = 0;
    while (got < sizeof head) {
        ssize_t n = read(fd, head + got, sizeof head - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    close(fd);
    if (got != sizeof head || memcmp(head, "NSO0", 4) != 0) return false;
    int len = 32;
    while (len > 0 && head[64 + len - 1] == 0) len--;
    for (int i = 0; i < len; i++) snprintf(out + 2 * i, 3, "%02x", head[64 + i]);
    out[2 * len] = 0;
    return len > 0;
}

void setup_result_add_line(SetupCheckResult* r, int32_t kind, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    // Sized in two passes like setup_aprintf; a negative length gives an empty text.
    char* text = (char*)malloc((size_t)(n < 0 ? 0 : n) + 1);
    if (!text) setup_out_of_memory();
    va_start(ap, fmt);
    vsnprintf(text, (size_t)(n < 0 ? 0 : n) + 1, fmt, ap);
    va_end(ap);
    SetupCheckLine* grown = (SetupCheckLine*)realloc(r->lines, (r->line_count + 1) * sizeof(SetupCheckLine));
    if (!grown) setup_out_of_memory();
    r->lines = grown;
    r->lines[r->line_count++] = {kind, text};
}

void setup_result_clear(SetupCheckResult* r) {
    for (uint32_t i = 0; i < r->line_count; i++) free(r->lines[i].text);
    free(r->lines);
    // Zeroed after freeing, so the result can be filled or cleared again.
    memset(r, 0, sizeof *r);
}

void setup_result_copy(SetupCheckResult* dst, const SetupCheckResult* src) {
    *dst = *src;
    dst->lines = nullptr;
    dst->line_count = 0;
    for (uint32_t i = 0; i < src->line_count; i++) setup_result_add_line(dst, src->lines[i].kind, "%s", src->lines[i].text);
}

// A regular file is judged by its extension alone. A folder is ok even when no main is found;
// warning is set for another build id or a missing romfs.
void setup_check_game_source(const char* path, SetupCheckResult* r) {
    if (is_reg(path)) {
        if (ends_with_nocase(path, ".nsp") || ends_with_nocase(path, ".xci")) {
            r->ok = 1;
            summary(r, "NSP / XCI - decrypted with prod.keys when set up");
        } else {
            summary(r, "not an NSP / XCI file: add that, or the folder with the decrypted game (exefs and romfs)");
        }
        return;
    }
    if (!is_dir(path)) {
        summary(r, "not found");
        return;
    }
    r->ok = 1;
    char id[96], rel[kPathMax], candidate[kPathMax];
    const char* sub = nullptr;
    bool found = find_main(path, id, rel);
    int count = 0;
    // Subfolders are listed only when the folder has no main of its own; the first one in listing
    // order with a main that has a build id is taken.
    char** subs = found ? nullptr : list_subfolders(path, &count);
    for (int i = 0; i < count && !found; i++) {
        if (join(candidate, path, subs[i]) && find_main(candidate, id, rel)) {
            found = true;
            sub = subs[i];
        }
    }
    if (!found) {
        summary(r, "searched for exefs and romfs when set up");
        setup_result_add_line(r, 2, "no exefs/main found here or one folder down; setup will search deeper");
    } else {
        // Without a subfolder candidate becomes the path itself, so romfs is looked for beside its
        // main.
        if (!sub) snprintf(candidate, sizeof candidate, "%s", path);
        char romfs[kPathMax], romfs_alt[kPathMax];
        bool have_romfs = (join(romfs, candidate, "romfs") && is_dir(romfs)) ||
                          (join(romfs_alt, candidate, "RomFS") && is_dir(romfs_alt));
        setup_result_add_line(r, 2, "folder:  %s", candidate);
        setup_result_add_line(r, 2, "game code:  %s%s%s  (build id %s)", sub ? sub : "", sub ? "/" : "", rel, id);
        if (strcmp(id, kGameBuildIdSupported) == 0) {
            summary(r, "%s 3.0.3 - matched", kGameTitle);
            setup_result_add_line(r, 0, "OK  build id matches the 3.0.3 release (%s)", kGameBuildIdSupported);
        } else if (strcmp(id, kGameBuildIdBase) == 0) {
            r->warning = 1;
            summary(r, "version 1.0.0 - also add the 3.0.3 update");
            setup_result_add_line(r, 1, "!  this is the 1.0.0 base game; 3.0.3 expects build id %s",
                                  kGameBuildIdSupported);
        } else {
            r->warning = 1;
            summary(r, "another version - 3.0.3 is needed");
            setup_result_add_line(r, 1, "!  build id doesn't match the 3.0.3 release (%s)", kGameBuildIdSupported);
        }
        if (have_romfs) {
            setup_result_add_line(r, 0, "OK  romfs folder found next to it");
        } else {
            r->warning = 1;
            setup_result_add_line(r, 1, "!  no romfs folder next to it");
        }
    }
    for (int i = 0; i < count; i++) free(subs[i]);
    free(subs);
}

void setup_check_prod_keys(const char* path, SetupCheckResult* r) {
    // An empty path leaves ok unset and says why the file is needed.
    if (!path[0]) {
        summary(r, "needed for the fonts");
        return;
    }
    int fd = plat_open_regular(AT_FDCWD, path, O_RDONLY);
    if (fd < 0) {
        summary(r, "not found");
        return;
    }
    // Only the first kKeysReadMax bytes are looked at, and only the names
    // before "=" in them; the buffer is wiped so no key value stays behind in
    // memory.
    char* text = (char*)malloc(kKeysReadMax);
    if (!text) setup_out_of_memory();
    // One pread from offset 0: a larger file is judged by its first 2 MiB, and a failed read gives
    // size 0 and a result that is not ok.
    long long got = plat_pread(fd, text, kKeysReadMax, 0);
    close(fd);
    size_t size = got > 0 ? (size_t)got : 0;
    bool master = false, header = false;
    int lines = 0;
    for (const char* p = text; p < text + size && lines < kKeyLinesMax;) {
        const char* nl = (const char*)memchr(p, '\n', (size_t)(text + size - p));
        const char* end = nl ? nl : text + size;
        // A line is read up to kKeyLineMax characters; the rest of a longer
        // one is not a line of its own.
        if ((size_t)(end - p) > kKeyLineMax) end = p + kKeyLineMax;
        // Only lines holding '=' count toward kKeyLinesMax; the name is matched after leading
        // blanks, e.g. "  master_key_00 = ..." sets master.
        if (memchr(p, '=', (size_t)(end - p))) {
            lines++;
            const char* name = p;
            while (name < end && (*name == ' ' || *name == '\t')) name++;
            size_t left = (size_t)(end - name);
            if (left >= 11 && memcmp(name, "master_key_", 11) == 0) master = true;
            if (left >= 10 && memcmp(name, "header_key", 10) == 0) header = true;
        }
        p = nl ? nl + 1 : text + size;
    }
    explicit_bzero(text, size);
    free(text);
    // Both a header_key line and at least one master_key_ line are needed.
    r->ok = master && header;
    summary(r, r->ok ? "keys file found (read in place, never copied)"
                     : "doesn't look like a prod.keys (no header_key / master keys)");
}

void setup_check_firmware(const char* path, SetupCheckResult* r) {
    if (!path[0]) {
        summary(r, "needed: the console's fonts come from it");
        return;
    }
    // Names ending in .nca, in any case, are counted; the kind of each entry is not checked and
    // subfolders are not entered.
    DIR* d = opendir(path);
    if (!d) {
        summary(r, "not found");
        return;
    }
    int count = 0, seen = 0;
    while (dirent* e = readdir(d)) {
        // At most kListMax * 4, 16384, entries are read.
        if (++seen > kListMax * 4) break;
        if (ends_with_nocase(e->d_name, ".nca")) count++;
    }
    closedir(d);
    r->ok = count > 0;
    // E.g. 1 gives "1 system file" and 3 gives "3 system files".
    if (r->ok) summary(r, "%d system file%s", count, count == 1 ? "" : "s");
    else summary(r, "no NCA files in this folder (choose the folder with the firmware's .nca files)");
}

void setup_check_tarvo_config(const char* path, SetupCheckResult* r) {
    if (!path[0]) {
        summary(r, "needed: the config exported from %s", kCourseServerSite);
        return;
    }
    if (!is_reg(path)) {
        summary(r, is_dir(path) ? "a folder: choose the tarvo-config.json file" : "not found");
        return;
    }
    char* text = nullptr;
    size_t size = 0;
    // Reads at most kTarvoConfigMaxBytes; an empty file fails like one that can't be read.
    if (!plat_read_file(AT_FDCWD, path, 0, kTarvoConfigMaxBytes, &text, &size) || size == 0) {
        free(text);
        summary(r, "doesn't look like a %s config (export it again from %s)", kTarvoServerName, kCourseServerSite);
        return;
    }
    // The same JSON reader and the same allowed characters as the boot's
    // reading of this file, so a file passes both or neither.
    JsonNode* root = json_parse(text, size);
    const JsonNode* object = root && root->type == JSON_OBJECT ? root : nullptr;
    const JsonNode* domain_node = json_get(object, "domain");
    const JsonNode* token_node = json_get(object, "token");
    const char* domain = json_string(domain_node, "");
    const char* token = json_string(token_node, "");
    size_t dlen = strlen(domain), tlen = strlen(token);
    // The rules are tried in order and the first that fails gives the summary: not an object, a
    // NUL in a string, an empty domain or token, the domain's length, its characters, then the
    // token's length and characters.
    if (!object) {
        summary(r, "doesn't look like a %s config (export it again from %s)", kTarvoServerName, kCourseServerSite);
    } else if (json_string_has_nul(domain_node) || json_string_has_nul(token_node)) {
        summary(r, "the domain or the token holds a NUL character: export the config again from %s",
                kCourseServerSite);
    } else if (dlen == 0 || tlen == 0) {
        summary(r, "no domain or no token in it: export the config again from %s", kCourseServerSite);
    } else if (dlen > kTarvoDomainMax) {
        summary(r, "the domain is longer than the game's own slot allows (29 characters)");
    } else if (!tarvo_domain_chars_ok(domain)) {
        summary(r, "the domain may hold only letters, digits, '-' and '.'");
    } else if (tlen != kTarvoTokenLength || !tarvo_token_chars_ok(token)) {
        summary(r, "the token isn't 22 characters: export the config again from %s", kCourseServerSite);
    } else {
        r->ok = 1;
        summary(r, "config found: %s, token set", domain);
    }
    // The tree is freed and the text wiped whichever summary was chosen.
    json_free(root);
    explicit_bzero(text, size);
    free(text);
}

void setup_check_cached(char letter, const char* path, SetupValidator fn, SetupCheckResult* out,
                        double now_seconds) {
    CacheState& c = g_cache;
    // The key is the letter then the path, e.g. 'g' and "/a/b" give "g/a/b", so two validators on
    // one path keep separate entries.
    char* key = setup_aprintf("%c%s", letter, path);
    std::lock_guard<std::mutex> hold(c.lock);
    CacheEntry* e = cache_find(key);
    bool ask = false;
    if (!e) {
        // The whole cache goes at once; a worker that is running finds its key gone and drops its
        // result.
        if (c.count > kCacheMax) {
            for (uint32_t i = 0; i < c.count; i++) {
                free(c.entries[i].key);
                setup_result_clear(&c.entries[i].result);
            }
            c.count = 0;
        }
        if (!c.entries) {
            // Allocated once with kCacheMax + 1 slots and kept for the life of the process.
            c.entries = (CacheEntry*)calloc(kCacheMax + 1, sizeof(CacheEntry));
            if (!c.entries) setup_out_of_memory();
        }
        e = &c.entries[c.count++];
        memset(e, 0, sizeof *e);
        e->key = key;
        key = nullptr;
        ask = true;
    } else if (now_seconds - e->when > kCacheSeconds && !e->queued) {
        ask = true;
    }
    if (ask) {
        e->fn = fn;
        e->when = now_seconds;
        e->queued = true;
        if (!c.worker) {
            // The worker starts on the first ask, detached, and runs for the life of the process.
            std::thread(cache_worker).detach();
            c.worker = true;
        }
        c.wake.notify_one();
    }
    free(key);
    // out is cleared first, so it must already hold a valid result, zeroed or from an earlier
    // call.
    setup_result_clear(out);
    if (e->has_result) {
        setup_result_copy(out, &e->result);
    } else {
        out->checking = 1;
        summary(out, "checking...");
    }
}

// True when the worker is idle with nothing queued before max_seconds passes, false on timeout.
bool setup_checks_wait(double max_seconds) {
    CacheState& c = g_cache;
    std::unique_lock<std::mutex> hold(c.lock);
    return c.settled.wait_for(hold, std::chrono::duration<double>(max_seconds),
                              [] { return !g_cache.running && !cache_queued(); });
}
