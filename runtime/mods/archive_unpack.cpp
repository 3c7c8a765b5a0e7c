#include "mods/archive_unpack.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "diag/log.h"
#include "platform/plat.h"

namespace {

constexpr const char* kTool = "/usr/bin/bsdtar";
constexpr const char* kLimitTool = "/usr/bin/prlimit";
constexpr size_t kNameMax = 1023;
constexpr const char* kEnvTool = "/usr/bin/env";
// A mod is a folder of game files: even one that replaces most of the game's
// art and music stays far below 2 GiB (the README says so too).
constexpr ArchiveLimits kDefaultLimits = {ARCHIVE_ENTRIES_MAX, 2ull << 30, 32};
constexpr uint64_t kToolMs = 600000;  // each run of the tool, listing or unpacking

// libarchive's answers and file types.
constexpr int kArchiveEof = 1;
constexpr int kArchiveOk = 0;
constexpr int kArchiveWarn = -20;
constexpr unsigned kTypeMask = 0xF000;
constexpr unsigned kTypeDir = 0x4000;
constexpr unsigned kTypeFile = 0x8000;

struct archive;
struct archive_entry;

struct ArchiveLib {
    archive* (*read_new)();
    int (*read_support_filter_all)(archive*);
    int (*read_support_format_all)(archive*);
    int (*read_open_filename)(archive*, const char*, size_t);
    int (*read_next_header)(archive*, archive_entry**);
    ssize_t (*read_data)(archive*, void*, size_t);
    int (*read_free)(archive*);
    const char* (*error_string)(archive*);  // optional
    const char* (*entry_pathname)(archive_entry*);
    const char* (*entry_pathname_utf8)(archive_entry*);  // optional
    unsigned (*entry_filetype)(archive_entry*);
    const char* (*entry_hardlink)(archive_entry*);  // optional
    int64_t (*entry_size)(archive_entry*);          // optional
    int (*entry_size_is_set)(archive_entry*);       // optional
};

struct BindSlot {
    const char* name;
    size_t offset;
    bool required;
};

const BindSlot kBindings[] = {
    {"archive_read_new", offsetof(ArchiveLib, read_new), true},
    {"archive_read_support_filter_all", offsetof(ArchiveLib, read_support_filter_all), true},
    {"archive_read_support_format_all", offsetof(ArchiveLib, read_support_format_all), true},
    {"archive_read_open_filename", offsetof(ArchiveLib, read_open_filename), true},
    {"archive_read_next_header", offsetof(ArchiveLib, read_next_header), true},
    {"archive_read_data", offsetof(ArchiveLib, read_data), true},
    {"archive_read_free", offsetof(ArchiveLib, read_free), true},
    {"archive_error_string", offsetof(ArchiveLib, error_string), false},
    {"archive_entry_pathname", offsetof(ArchiveLib, entry_pathname), true},
    {"archive_entry_pathname_utf8", offsetof(ArchiveLib, entry_pathname_utf8), false},
    {"archive_entry_filetype", offsetof(ArchiveLib, entry_filetype), true},
    {"archive_entry_hardlink", offsetof(ArchiveLib, entry_hardlink), false},
    {"archive_entry_size", offsetof(ArchiveLib, entry_size), false},
    {"archive_entry_size_is_set", offsetof(ArchiveLib, entry_size_is_set), false},
};

struct UnpackerState {
    ArchiveLib lib;
    bool tried;
    bool usable;
    const char* lib_file;  // null: no library
    ArchiveLimits limits;
    char buffer[0x40000];  // every file's data passes through here
};

UnpackerState g_unpack = {{}, false, false, "libarchive.so.13", kDefaultLimits, {}};

void set_error(char* error, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void set_error(char* error, size_t size, const char* fmt, ...) {
    if (!error || size == 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(error, size, fmt, ap);
    va_end(ap);
}

const char* lib_error(archive* a) {
    const char* text = g_unpack.lib.error_string ? g_unpack.lib.error_string(a) : nullptr;
    return text ? text : "?";
}


void log_skipped(const char* name, const char* why) {
    char shown[160];
    rt_log("[archive] skipped %s%s\n", rt_log_shown(name, shown, sizeof shown), why);
}

// Copies the entry name with "\" turned into "/" and checks it: false (the
// entry is skipped, logged) for a name that is empty, too long, absolute, a
// drive path, climbs with "..", holds a control byte or is too deep.
bool clean_name(const char* raw, char* out) {
    size_t len = strlen(raw);
    if (len == 0) {
        log_skipped(raw, " (no name)");
        return false;
    }
    if (len > kNameMax) {
        log_skipped(raw, " (name too long)");
        return false;
    }
    for (size_t i = 0; i <= len; i++) out[i] = raw[i] == '\\' ? '/' : raw[i];
    if (out[0] == '/' || (len >= 2 && out[1] == ':')) {
        log_skipped(raw, "");
        return false;
    }
    uint32_t depth = 0;
    for (const char* p = out; *p;) {
        const char* end = strchr(p, '/');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.') {
            log_skipped(raw, "");
            return false;
        }
        for (size_t i = 0; i < n; i++)
            if ((unsigned char)p[i] < 0x20 || p[i] == 0x7f) {
                log_skipped(raw, " (control byte in the name)");
                return false;
            }
        if (n > 0 && !(n == 1 && p[0] == '.')) depth++;
        if (!end) break;
        p = end + 1;
    }
    if (depth == 0 || depth > g_unpack.limits.depth) {
        log_skipped(raw, depth ? " (too deep)" : "");
        return false;
    }
    return true;
}

// Walks the folders of name below root (made when missing, never through a
// link). Returns the descriptor of the last folder and sets *leaf to the last
// component, or -1 (errno set). With whole, the last component is a folder too
// and the descriptor is that folder's.
int walk_to(int root, char* name, const char** leaf, bool whole) {
    int dfd = dup(root);
    char* p = name;
    while (dfd >= 0) {
        char* end = strchr(p, '/');
        if (end) *end = 0;
        bool last = !end || !end[1];
        bool skip = !*p || (p[0] == '.' && !p[1]);
        if (last && !whole && !skip) {
            *leaf = p;
            return dfd;
        }
        if (!skip) {
            if (mkdirat(dfd, p, 0755) != 0 && errno != EEXIST) {
                close(dfd);
                return -1;
            }
            int next = openat(dfd, p, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            close(dfd);
            dfd = next;
        }
        if (end) *end = '/';
        if (last) {
            *leaf = nullptr;
            return dfd;
        }
        p = end + 1;
    }
    return -1;
}

// The one test of the entry limit, in both modes, on the entries the archive
// holds (every entry, skipped ones too; not the folders an unpack makes for
// names that have no entry of their own): true, with the reason, past it.
bool too_many_entries(uint32_t entries, char* error, size_t size) {
    if (entries <= g_unpack.limits.entries) return false;
    set_error(error, size, "it holds more than %u entries", g_unpack.limits.entries);
    return true;
}

void log_result(const char* archive_path, uint32_t files, bool ok, const char* error) {
    rt_log("[archive] %s: %u files%s%s\n", archive_path, files, ok ? "" : ", failed: ", ok ? "" : error);
}

bool unpack_entries(const char* archive_path, int root, ArchiveProgressFn progress, uint64_t user, char* error,
                    size_t size);

// The library converts names through the thread's locale, which is "C" in
// this program: names beyond ASCII would not convert and be lost. The unpack
// runs under a UTF-8 character type on its own thread only.
bool unpack_with_lib(const char* archive_path, int root, ArchiveProgressFn progress, uint64_t user, char* error,
                     size_t size) {
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
    locale_t before = utf8 ? uselocale(utf8) : (locale_t)0;
    bool ok = unpack_entries(archive_path, root, progress, user, error, size);
    if (utf8) {
        uselocale(before);
        freelocale(utf8);
    }
    return ok;
}

bool unpack_entries(const char* archive_path, int root, ArchiveProgressFn progress, uint64_t user, char* error,
                    size_t size) {
    const ArchiveLib& L = g_unpack.lib;
    archive* a = L.read_new();
    if (!a) {
        set_error(error, size, "can't open the archive (%s)", "?");
        return false;
    }
    L.read_support_filter_all(a);
    L.read_support_format_all(a);
    if (L.read_open_filename(a, archive_path, 65536) != kArchiveOk) {
        set_error(error, size, "can't open the archive (%s)", lib_error(a));
        L.read_free(a);
        return false;
    }
    uint32_t files = 0, entries = 0;
    uint64_t bytes = 0, declared_bytes = 0;
    bool ok = true;
    static char name[kNameMax + 1];
    for (;;) {
        archive_entry* entry = nullptr;
        int r = L.read_next_header(a, &entry);
        if (r == kArchiveEof) break;
        if (r != kArchiveOk && r != kArchiveWarn) {
            set_error(error, size, "the archive is damaged (%s)", lib_error(a));
            ok = false;
            break;
        }
        if (too_many_entries(++entries, error, size)) {
            ok = false;
            break;
        }
        const char* raw = L.entry_pathname_utf8 ? L.entry_pathname_utf8(entry) : nullptr;
        if (!raw) raw = L.entry_pathname(entry);
        if (!raw) {
            log_skipped("?", "");
            continue;
        }
        unsigned type = L.entry_filetype(entry) & kTypeMask;
        if (type == kTypeFile && L.entry_hardlink && L.entry_hardlink(entry)) continue;  // a hard link
        if (type != kTypeDir && type != kTypeFile) continue;  // links, devices, fifos
        if (!clean_name(raw, name)) continue;
        // The size the entry declares counts before anything is written: a
        // sparse entry of a few bytes may declare gigabytes of zeros.
        if (type == kTypeFile && L.entry_size && (!L.entry_size_is_set || L.entry_size_is_set(entry))) {
            int64_t declared = L.entry_size(entry);
            if (declared > 0) declared_bytes += (uint64_t)declared;
            if (declared_bytes > g_unpack.limits.bytes) {
                set_error(error, size, "it unpacks to more than %llu bytes",
                          (unsigned long long)g_unpack.limits.bytes);
                ok = false;
                break;
            }
        }
        const char* leaf = nullptr;
        int dfd = walk_to(root, name, &leaf, type == kTypeDir);
        if (dfd < 0 || (type == kTypeFile && !leaf)) {
            set_error(error, size, "can't write %s (%s)", name, strerror(dfd < 0 ? errno : EISDIR));
            if (dfd >= 0) close(dfd);
            ok = false;
            break;
        }
        if (type == kTypeDir) {
            close(dfd);
            continue;
        }
        int fd = plat_open_own(dfd, leaf, O_TRUNC, 0644);
        if (fd < 0) {
            set_error(error, size, "can't write %s (%s)", name, strerror(errno));
            close(dfd);
            ok = false;
            break;
        }
        for (;;) {
            ssize_t n = L.read_data(a, g_unpack.buffer, sizeof g_unpack.buffer);
            if (n == 0) break;
            if (n < 0) {
                const char* text = L.error_string ? L.error_string(a) : nullptr;
                set_error(error, size, "%s", text ? text : "write failed (disk full?)");
                ok = false;
                break;
            }
            bytes += (uint64_t)n;
            if (bytes > g_unpack.limits.bytes) {
                set_error(error, size, "it unpacks to more than %llu bytes", (unsigned long long)g_unpack.limits.bytes);
                ok = false;
                break;
            }
            if (!plat_write_all(fd, g_unpack.buffer, (size_t)n)) {
                set_error(error, size, "write failed (disk full?)");
                ok = false;
                break;
            }
        }
        if (close(fd) != 0 && ok) {
            set_error(error, size, "write failed (disk full?)");
            ok = false;
        }
        if (!ok) unlinkat(dfd, leaf, 0);  // no half-written file stays
        close(dfd);
        if (!ok) break;
        files++;
        if (progress) progress(files, user);
    }
    L.read_free(a);
    if (ok && files == 0) {
        set_error(error, size, "the archive is empty");
        ok = false;
    }
    log_result(archive_path, files, ok, error);
    return ok;
}

struct SweepCount {
    uint32_t files;
    uint64_t bytes;
};

// After the tool: keeps folders (to the depth limit) and regular files with
// one link; deletes links, devices, fifos, sockets and multi-link files.
void sweep(int dfd, uint32_t depth, SweepCount* count) {
    int fd = dup(dfd);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0) close(fd);
        return;
    }
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        struct stat st;
        if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode) && depth < g_unpack.limits.depth) {
            int sub = openat(dfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                sweep(sub, depth + 1, count);
                close(sub);
            }
        } else if (S_ISREG(st.st_mode) && st.st_nlink == 1 && depth < g_unpack.limits.depth) {
            count->files++;
            count->bytes += (uint64_t)st.st_size;
        } else {
            char shown[160];
            rt_log("[archive] removed %s (not a plain file)\n", rt_log_shown(e->d_name, shown, sizeof shown));
            plat_remove_tree_at(dfd, e->d_name);
        }
    }
    closedir(d);
}

// Runs the tool (under the UTF-8 character type, so that names beyond ASCII
// come out as they are, with the variable setting env_extra when given, and
// with the file-size limit when one is given) and waits for it at most
// kToolMs. What it prints goes to out_path (its errors are dropped). Its exit
// code; -1 when it could not start, -2 when it ran out of time (and was
// killed).
int run_tool(const char* const* args, const char* env_extra, uint64_t fsize, const char* out_path) {
    char limit[64];
    snprintf(limit, sizeof limit, "--fsize=%llu", (unsigned long long)fsize);
    const char* argv[24];
    int n = 0;
    if (fsize) {
        argv[n++] = kLimitTool;
        argv[n++] = limit;
        argv[n++] = "--";
    }
    argv[n++] = kEnvTool;
    argv[n++] = "LC_ALL=C.UTF-8";
    if (env_extra) argv[n++] = env_extra;
    argv[n++] = kTool;
    for (const char* const* a = args; *a && n < 23; a++) argv[n++] = *a;
    argv[n] = nullptr;
    PlatProcess* child = plat_spawn_split(argv, out_path, nullptr);
    if (!child) return -1;
    int code = plat_child_exit_by(child, plat_now_ns() + kToolMs * 1000000ull);
    if (code >= 0) return code;
    plat_kill_child(child);
    return -2;
}

struct Listing {
    uint32_t entries;
    uint64_t bytes;     // declared by the entries together
    uint64_t largest;   // the largest one
};

// Reads the tool's verbose table of contents, one line per entry (names
// with a line break in them are escaped), each line starting with the mode,
// the link count, the numeric owner and group, then the size ("major,minor"
// for a device, which counts as none). False for a line that does not read
// so: the listing is not what it should be.
bool read_listing(const char* path, Listing* out) {
    char* text = nullptr;
    size_t len = 0;
    if (!plat_read_file(AT_FDCWD, path, O_NOFOLLOW, 256ull << 20, &text, &len)) return false;
    *out = {};
    bool ok = true;
    for (char* line = text; ok && line < text + len;) {
        char* end = (char*)memchr(line, '\n', (size_t)(text + len - line));
        if (end) *end = 0;
        if (*line) {
            out->entries++;
            const char* field = line;
            for (int i = 0; i < 4 && ok; i++) {
                field += strcspn(field, " ");
                field += strspn(field, " ");
                ok = *field != 0;
            }
            size_t digits = strspn(field, "0123456789");
            uint64_t v = 0;
            if (ok && digits > 0 && digits <= 19 && field[digits] == ' ') {
                v = strtoull(field, nullptr, 10);
            } else if (ok && (line[0] == 'c' || line[0] == 'b') && strchr(field, ',')) {
                v = 0;  // a device: its numbers, no data
            } else {
                ok = false;
            }
            out->bytes = v > UINT64_MAX - out->bytes ? UINT64_MAX : out->bytes + v;
            if (v > out->largest) out->largest = v;
        }
        if (!end) break;
        line = end + 1;
    }
    free(text);
    return ok;
}

bool unpack_with_tool(const char* archive_path, const char* dest, int root, char* error, size_t size) {
    char archive_abs[PATH_MAX], dest_abs[PATH_MAX], listed[PATH_MAX + 32];
    if (!realpath(archive_path, archive_abs)) {
        set_error(error, size, "can't open the archive (%s)", strerror(errno));
        return false;
    }
    if (!realpath(dest, dest_abs)) {
        set_error(error, size, "can't write %s (%s)", dest, strerror(errno));
        return false;
    }
    if (access(kTool, X_OK) != 0 || access(kEnvTool, X_OK) != 0 || access(kLimitTool, X_OK) != 0) {
        set_error(error, size, "this system has nothing to unpack it with");
        return false;
    }
    // First the entries and the sizes they declare, with nothing written: an
    // archive over the limits is refused before it takes any disk. The table
    // of contents skips the entries' data where the archive lets it (a zip's
    // or a plain tar's), and the owners come as numbers, which hold no space.
    // Its dates go unread: in a fixed time zone the tool formats them without
    // looking at the system's zone file once per entry.
    snprintf(listed, sizeof listed, "%s/.listing", dest_abs);
    const char* list_args[] = {"-t", "-v", "--numeric-owner", "-f", archive_abs, nullptr};
    int code = run_tool(list_args, "TZ=UTC0", 0, listed);
    Listing listing = {};
    bool listed_ok = code == 0 && read_listing(listed, &listing);
    unlink(listed);
    bool ok = false;
    SweepCount count = {};
    if (code == -1) {
        set_error(error, size, "this system has nothing to unpack it with");
    } else if (code == -2) {
        set_error(error, size, "it takes too long to unpack");
    } else if (!listed_ok) {
        set_error(error, size, "couldn't unpack it (bsdtar: %d)", code == 0 ? 1 : code);
    } else if (too_many_entries(listing.entries, error, size)) {
        // the reason is set
    } else if (listing.bytes > g_unpack.limits.bytes) {
        set_error(error, size, "it unpacks to more than %llu bytes", (unsigned long long)g_unpack.limits.bytes);
    } else {
        // No file may grow past the largest size declared: what the listing
        // counted is all the disk the unpack can take.
        const char* args[] = {"-x", "-f", archive_abs, "-C", dest_abs, "--no-same-owner", "--no-same-permissions",
                              nullptr};
        code = run_tool(args, nullptr, listing.largest ? listing.largest : 1, nullptr);
        sweep(root, 0, &count);
        if (code == -2)
            set_error(error, size, "it takes too long to unpack");
        else if (code != 0)
            set_error(error, size, "couldn't unpack it (bsdtar: %d)", code);
        else if (count.bytes > g_unpack.limits.bytes)
            set_error(error, size, "it unpacks to more than %llu bytes", (unsigned long long)g_unpack.limits.bytes);
        else if (count.files == 0)
            set_error(error, size, "the archive is empty");
        else
            ok = true;
    }
    rt_log("[archive] %s: bsdtar %s\n", archive_path, code == 0 ? "unpacked it" : code == -2 ? "took too long" : "failed");
    log_result(archive_path, count.files, ok, error);
    return ok;
}

}  // namespace

bool archive_lib_load() {
    if (g_unpack.tried) return g_unpack.usable;
    g_unpack.tried = true;
    void* handle = g_unpack.lib_file ? dlopen(g_unpack.lib_file, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!handle) {
        rt_log("[archive] no libarchive on this system\n");
        return false;
    }
    ArchiveLib lib = {};
    for (const BindSlot& b : kBindings) {
        void* fn = dlsym(handle, b.name);
        if (!fn && b.required) {
            rt_log("[archive] libarchive is missing calls\n");
            return false;
        }
        memcpy((char*)&lib + b.offset, &fn, sizeof fn);
    }
    g_unpack.lib = lib;
    g_unpack.usable = true;
    return true;
}

bool archive_available() { return archive_lib_load(); }

void archive_lib_select(const char* file) {
    g_unpack.lib_file = file;
    g_unpack.tried = false;
    g_unpack.usable = false;
}

void archive_limits_set(const ArchiveLimits* limits) { g_unpack.limits = limits ? *limits : kDefaultLimits; }

bool archive_unpack(const char* archive_path, const char* dest, ArchiveProgressFn progress, uint64_t user,
                    char* error, size_t size) {
    if (error && size) error[0] = 0;
    if (mkdir(dest, 0755) != 0 && errno != EEXIST) {
        set_error(error, size, "can't write %s (%s)", dest, strerror(errno));
        log_result(archive_path, 0, false, error);
        return false;
    }
    int root = open(dest, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root < 0) {
        set_error(error, size, "can't write %s (%s)", dest, strerror(errno));
        log_result(archive_path, 0, false, error);
        return false;
    }
    bool ok = archive_lib_load() ? unpack_with_lib(archive_path, root, progress, user, error, size)
                                 : unpack_with_tool(archive_path, dest, root, error, size);
    close(root);
    return ok;
}
