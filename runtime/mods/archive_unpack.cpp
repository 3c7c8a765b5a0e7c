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

#include "diag/log.h"
#include "platform/plat.h"

namespace {

constexpr const char* kTool = "/usr/bin/bsdtar";
constexpr const char* kLimitTool = "/usr/bin/prlimit";
constexpr size_t kNameMax = 1023;
constexpr ArchiveLimits kDefaultLimits = {100000, 16ull << 30, 32};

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

// The name for a log line: control bytes shown as "?", long names cut.
const char* printable(const char* name, char* out, size_t size) {
    size_t n = 0;
    for (const char* p = name; *p && n + 1 < size; p++)
        out[n++] = ((unsigned char)*p < 0x20 || *p == 0x7f) ? '?' : *p;
    out[n] = 0;
    return out;
}

void log_skipped(const char* name, const char* why) {
    char shown[160];
    rt_log("[archive] skipped %s%s\n", printable(name, shown, sizeof shown), why);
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

bool write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n <= 0) return false;
        data += n;
        len -= (size_t)n;
    }
    return true;
}

void log_result(const char* archive_path, uint32_t files, bool ok, const char* error) {
    rt_log("[archive] %s: %u files%s%s\n", archive_path, files, ok ? "" : ", failed: ", ok ? "" : error);
}

bool unpack_with_lib(const char* archive_path, int root, ArchiveProgressFn progress, uint64_t user, char* error,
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
    uint64_t bytes = 0;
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
        if (++entries > g_unpack.limits.entries) {
            set_error(error, size, "it holds more than %u entries", g_unpack.limits.entries);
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
        int fd = openat(dfd, leaf, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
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
            if (!write_all(fd, g_unpack.buffer, (size_t)n)) {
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

// Deletes name below dfd, a whole folder tree when it is one; never follows links.
bool remove_at(int dfd, const char* name) {
    if (unlinkat(dfd, name, 0) == 0) return true;
    if (errno != EISDIR && errno != EPERM) return false;
    int fd = openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return false;
    }
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) remove_at(fd, e->d_name);
    closedir(d);
    return unlinkat(dfd, name, AT_REMOVEDIR) == 0;
}

struct SweepCount {
    uint32_t files;
    uint32_t entries;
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
        count->entries++;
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
            rt_log("[archive] removed %s (not a plain file)\n", printable(e->d_name, shown, sizeof shown));
            remove_at(dfd, e->d_name);
        }
    }
    closedir(d);
}

bool unpack_with_tool(const char* archive_path, const char* dest, int root, char* error, size_t size) {
    char archive_abs[PATH_MAX], dest_abs[PATH_MAX], fsize[64];
    if (!realpath(archive_path, archive_abs)) {
        set_error(error, size, "can't open the archive (%s)", strerror(errno));
        return false;
    }
    if (!realpath(dest, dest_abs)) {
        set_error(error, size, "can't write %s (%s)", dest, strerror(errno));
        return false;
    }
    snprintf(fsize, sizeof fsize, "--fsize=%llu", (unsigned long long)g_unpack.limits.bytes);
    const char* with_limit[] = {kLimitTool, fsize, "--", kTool, "-x", "-f", archive_abs, "-C", dest_abs,
                                "--no-same-owner", "--no-same-permissions", nullptr};
    const char* const* argv = access(kLimitTool, X_OK) == 0 ? with_limit : with_limit + 3;
    PlatProcess* child = access(kTool, X_OK) == 0 ? plat_spawn(argv, nullptr, false) : nullptr;
    if (!child) {
        set_error(error, size, "this system has nothing to unpack it with");
        return false;
    }
    int code = plat_child_exit(child, true);
    SweepCount count = {};
    sweep(root, 0, &count);
    bool ok = false;
    if (code != 0)
        set_error(error, size, "couldn't unpack it (bsdtar: %d)", code);
    else if (count.entries > g_unpack.limits.entries)
        set_error(error, size, "it holds more than %u entries", g_unpack.limits.entries);
    else if (count.bytes > g_unpack.limits.bytes)
        set_error(error, size, "it unpacks to more than %llu bytes", (unsigned long long)g_unpack.limits.bytes);
    else if (count.files == 0)
        set_error(error, size, "the archive is empty");
    else
        ok = true;
    rt_log("[archive] %s: bsdtar %s\n", archive_path, code == 0 ? "unpacked it" : "failed");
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
