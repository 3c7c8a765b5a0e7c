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

#include "config/json.h"
#include "online/tarvo_config.h"
#include "platform/plat.h"
#include "setup/setup_text.h"
#include "setup/setup_values.h"

namespace {

constexpr size_t kPathMax = 4096;
constexpr int kListMax = 4096;           // entries read from one folder listing
constexpr int kCandidatesMax = 256;      // subfolders examined for a game
constexpr int kKeyLinesMax = 4000;       // lines with "=" looked at in prod.keys
constexpr double kCacheSeconds = 2.0;
constexpr uint32_t kCacheMax = 64;

bool stat_kind(const char* path, mode_t kind) {
    struct stat st;
    return stat(path, &st) == 0 && (st.st_mode & S_IFMT) == kind;
}
bool is_dir(const char* path) { return stat_kind(path, S_IFDIR); }
bool is_reg(const char* path) { return stat_kind(path, S_IFREG); }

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

bool join(char* out, const char* a, const char* b) {
    int n = snprintf(out, kPathMax, "%s/%s", a, b);
    return n > 0 && (size_t)n < kPathMax;
}

// The first of <dir>/main, <dir>/exefs/main, <dir>/ExeFS/main with a build id.
bool find_main(const char* dir, char* id, char* found_rel) {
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
    DIR* d = opendir(dir);
    if (!d) return nullptr;
    char** names = nullptr;
    int seen = 0;
    while (dirent* e = readdir(d)) {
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

struct CacheEntry {
    char* key;
    double when;
    SetupCheckResult result;
};
struct CacheState {
    CacheEntry* entries = nullptr;
    uint32_t count = 0;
};
CacheState g_cache;

}  // namespace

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
    memset(r, 0, sizeof *r);
}

void setup_result_copy(SetupCheckResult* dst, const SetupCheckResult* src) {
    *dst = *src;
    dst->lines = nullptr;
    dst->line_count = 0;
    for (uint32_t i = 0; i < src->line_count; i++) setup_result_add_line(dst, src->lines[i].kind, "%s", src->lines[i].text);
}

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
    if (!path[0]) {
        summary(r, "needed for the fonts");
        return;
    }
    int fd = plat_open_regular(AT_FDCWD, path, O_RDONLY);
    FILE* f = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (!f) {
        if (fd >= 0) close(fd);
        summary(r, "not found");
        return;
    }
    // Only the names before "=" are looked at; the line buffer is wiped so no
    // key value stays behind in memory.
    char line[512];
    bool master = false, header = false;
    int lines = 0;
    while (lines < kKeyLinesMax && fgets(line, sizeof line, f)) {
        size_t n = strlen(line);
        bool whole = n > 0 && line[n - 1] == '\n';
        if (strchr(line, '=')) {
            lines++;
            const char* name = line + strspn(line, " \t");
            if (strncmp(name, "master_key_", 11) == 0) master = true;
            if (strncmp(name, "header_key", 10) == 0) header = true;
        }
        // The rest of an overlong line is not a line of its own.
        while (!whole && fgets(line, sizeof line, f)) {
            n = strlen(line);
            whole = n > 0 && line[n - 1] == '\n';
        }
    }
    explicit_bzero(line, sizeof line);
    fclose(f);
    r->ok = master && header;
    summary(r, r->ok ? "keys file found (read in place, never copied)"
                     : "doesn't look like a prod.keys (no header_key / master keys)");
}

void setup_check_firmware(const char* path, SetupCheckResult* r) {
    if (!path[0]) {
        summary(r, "needed: the console's fonts come from it");
        return;
    }
    DIR* d = opendir(path);
    if (!d) {
        summary(r, "not found");
        return;
    }
    int count = 0, seen = 0;
    while (dirent* e = readdir(d)) {
        if (++seen > kListMax * 4) break;
        if (ends_with_nocase(e->d_name, ".nca")) count++;
    }
    closedir(d);
    r->ok = count > 0;
    if (r->ok) summary(r, "%d system files", count);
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
    if (!plat_read_file(AT_FDCWD, path, 0, kTarvoConfigMaxBytes, &text, &size) || size == 0) {
        free(text);
        summary(r, "doesn't look like a %s config (export it again from %s)", kTarvoServerName, kCourseServerSite);
        return;
    }
    // The same JSON reader and the same allowed characters as the boot's
    // reading of this file, so a file passes both or neither.
    JsonNode* root = json_parse(text, size);
    const JsonNode* object = root && root->type == JSON_OBJECT ? root : nullptr;
    const char* domain = json_string(json_get(object, "domain"), "");
    const char* token = json_string(json_get(object, "token"), "");
    size_t dlen = strlen(domain), tlen = strlen(token);
    if (!object) {
        summary(r, "doesn't look like a %s config (export it again from %s)", kTarvoServerName, kCourseServerSite);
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
    json_free(root);
    explicit_bzero(text, size);
    free(text);
}

void setup_check_cached(char letter, const char* path, SetupValidator fn, SetupCheckResult* out,
                        double now_seconds) {
    CacheState& c = g_cache;
    char* key = setup_aprintf("%c%s", letter, path);
    CacheEntry* e = nullptr;
    for (uint32_t i = 0; i < c.count && !e; i++)
        if (strcmp(c.entries[i].key, key) == 0) e = &c.entries[i];
    if (!e) {
        if (c.count > kCacheMax) {
            for (uint32_t i = 0; i < c.count; i++) {
                free(c.entries[i].key);
                setup_result_clear(&c.entries[i].result);
            }
            c.count = 0;
        }
        if (!c.entries) {
            c.entries = (CacheEntry*)calloc(kCacheMax + 1, sizeof(CacheEntry));
            if (!c.entries) setup_out_of_memory();
        }
        e = &c.entries[c.count++];
        e->key = key;
        key = nullptr;
        memset(&e->result, 0, sizeof e->result);
        fn(path, &e->result);
        e->when = now_seconds;
    } else if (now_seconds - e->when > kCacheSeconds) {
        setup_result_clear(&e->result);
        fn(path, &e->result);
        e->when = now_seconds;
    }
    free(key);
    setup_result_clear(out);
    setup_result_copy(out, &e->result);
}
