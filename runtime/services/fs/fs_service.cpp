// The file system service "fsp-srv": the SD card and save data as host
// folders under the save folder, the game's RomFS storage and the console's
// system data archives as virtual RomFS images.
#include "services/fs/fs_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "diag/fatal.h"
#include "game/hooks.h"
#include "ipc/ipc.h"
#include "diag/log.h"
#include "platform/env_settings.h"
#include "platform/plat.h"
#include "cpu/registry.h"
#include "services/fs/fs_host.h"
#include "services/fs/fs_romfs_storage.h"
#include "services/fs/romfs_image.h"

namespace {

// The data of one IFile object: the open host descriptor and its host path. The path is used in
// save-read logging, picks out save data writes (any path containing "savedata") and is passed to
// the save-written hook; close_file frees the record.
struct HostFileRecord {
    int32_t descriptor;
    char host_path[FS_HOST_PATH_MAX];
};

struct HostDirRecord {
    DIR* dir;
    char host_path[FS_HOST_PATH_MAX];
    // Passed unchanged from the open request to fs_host_read_dir.
    uint32_t filter;  // bit 0 folders, bit 1 files
};

// The host folder that every path of one IFileSystem object is resolved against; close_plain frees
// it.
struct FsMountRecord {
    char folder[FS_MOUNT_MAX];
};

// Holds up to 16 system data images keyed by archive id. The lock guards lookups and inserts, and
// entries are never removed, so each image lives as long as the process.
struct SysdataCache {
    std::mutex lock;
    struct {
        uint64_t id;
        RomfsImage* image;
    } entries[16];
    int32_t count;
};
SysdataCache g_sysdata;

// Only this archive id, when missing, also fills the fatal dialog hint.
constexpr uint64_t kMiiFaceData = 0x0100000000000802ull;

// The guest path of a request: buffer X[n] when there are more than n X
// buffers, else A[n] likewise, else empty; made relative to the mount.
uint32_t request_path(const IpcRequest* req, int n, char* out, size_t size) {
    // Buffer X[n] wins over A[n]: with one X buffer and two A buffers, n=1 takes a[1]. A missing
    // or empty buffer becomes the mount's root path. The guest range is checked before the string
    // is read.
    const IpcBuffer* b = req->x_count > n ? &req->x[n] : req->a_count > n ? &req->a[n] : nullptr;
    if (!b || b->size == 0) return fs_guest_path("", 0, out, size);
    if (!plat_guest_range_contains(b->address, b->size)) return FS_RESULT_INVALID_ARGUMENT;
    return fs_guest_path((const char*)(uintptr_t)b->address, b->size, out, size);
}

bool log_save_reads() {
    // Computed once, on the first call; only the variable's presence counts, not its value.
    static const bool on = env_get("QUINTREL_LOG_SAVE") != nullptr;
    return on;
}

void close_file(ServiceObject* obj) {
    HostFileRecord* f = (HostFileRecord*)obj->data;
    // Null data means the object is already closed. Clearing it below makes later requests on this
    // object answer invalid handle.
    if (!f) return;
    if (f->descriptor >= 0) close(f->descriptor);
    free(f);
    obj->data = nullptr;
}

void close_dir(ServiceObject* obj) {
    HostDirRecord* d = (HostDirRecord*)obj->data;
    if (!d) return;
    if (d->dir) closedir(d->dir);
    free(d);
    obj->data = nullptr;
}

void close_plain(ServiceObject* obj) {
    free(obj->data);
    obj->data = nullptr;
}

void file_read(HostFileRecord* f, IpcRequest* req, IpcReply* reply) {
    uint64_t offset = ipc_request_u64(req, 8), size = ipc_request_u64(req, 16);
    IpcBuffer out;
    ipc_out_buffer(req, 0, &out);
    // Reads at most what the out buffer holds: asked 4096 into a 1024-byte buffer reads 1024. A
    // failed read, an empty buffer or a buffer outside guest memory reports 0 bytes with a success
    // result.
    uint64_t n = size < out.size ? size : out.size;
    long long got = 0;
    if (n > 0 && plat_guest_range_contains(out.address, n))
        got = plat_pread(f->descriptor, (void*)(uintptr_t)out.address, n, offset);
    if (got < 0) got = 0;
    if (log_save_reads())
        rt_log("[save] read %s off %lld size %lld -> guest %llx\n", f->host_path, (long long)offset,
               (long long)n, (unsigned long long)out.address);
    ipc_reply_u64(reply, 0, (uint64_t)got);
}

void file_write(HostFileRecord* f, IpcRequest* req, IpcReply* reply) {
    uint64_t offset = ipc_request_u64(req, 8), size = ipc_request_u64(req, 16);
    IpcBuffer in;
    ipc_in_buffer(req, 0, &in);
    // Never more than the guest's buffer holds.
    uint64_t n = size < in.size ? size : in.size;
    // Every write to a save file is logged, even a zero-length one, before it is checked.
    bool save = strstr(f->host_path, "savedata") != nullptr;
    if (save)
        rt_log("[save] write %s off %lld size %lld <- guest %llx\n", f->host_path, (long long)offset,
               (long long)n, (unsigned long long)in.address);
    // A zero-length write succeeds without touching the file.
    if (n == 0) return;
    if (!plat_guest_range_contains(in.address, n)) {
        reply->result = FS_RESULT_INVALID_ARGUMENT;
        return;
    }
    // Cleared so that a short write that sets no errno still maps to EIO.
    errno = 0;
    long long put = plat_pwrite(f->descriptor, (const void*)(uintptr_t)in.address, n, offset);
    if (put < 0 || (uint64_t)put < n) {
        // A short write is a failure too (a full disk stops it part way).
        reply->result = fs_error_result(errno ? errno : EIO);
        return;
    }
    // The hook runs only after the whole range has been written.
    if (save) hook_save_data_written(f->host_path, in.address, offset, n);
}

}  // namespace

void fs_file(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    HostFileRecord* f = (HostFileRecord*)self->data;
    if (!f) {  // closed: a plain session's handle may still be used
        reply->result = IPC_RESULT_INVALID_HANDLE;
        return;
    }
    // 0 reads, 1 writes, 2 flushes the file's data to disk, 3 sets its size, 4 returns its size;
    // any other command is logged and succeeds.
    switch (req->command) {
    case 0:
        file_read(f, req, reply);
        break;
    case 1:
        file_write(f, req, reply);
        break;
    case 2:
        if (fdatasync(f->descriptor) != 0) reply->result = fs_error_result(errno);
        break;
    case 3: {
        uint64_t size = ipc_request_u64(req, 0);
        // The size must fit off_t; a larger value would turn negative in the cast, so it is
        // refused as EFBIG.
        if (size > (uint64_t)INT64_MAX) reply->result = fs_error_result(EFBIG);
        else if (ftruncate(f->descriptor, (off_t)size) != 0) reply->result = fs_error_result(errno);
        break;
    }
    case 4: {
        struct stat st;
        if (fstat(f->descriptor, &st) != 0) reply->result = fs_error_result(errno);
        else ipc_reply_u64(reply, 0, (uint64_t)st.st_size);
        break;
    }
    default:
        rt_log("[fs] IFile cmd %u (ok)\n", req->command);
        break;
    }
}

void fs_directory(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    HostDirRecord* d = (HostDirRecord*)self->data;
    if (!d) {
        reply->result = IPC_RESULT_INVALID_HANDLE;
        return;
    }
    switch (req->command) {
    case 0: {
        IpcBuffer out;
        uint64_t n = 0;
        // Nothing is read unless the buffer holds at least one whole entry and lies inside guest
        // memory; otherwise the reply is 0 entries.
        if (ipc_out_buffer(req, 0, &out) && out.size >= FS_DIR_ENTRY_SIZE &&
            plat_guest_range_contains(out.address, out.size))
            n = fs_host_read_dir(d->dir, d->filter, (uint8_t*)(uintptr_t)out.address, out.size);
        ipc_reply_u64(reply, 0, n);
        break;
    }
    case 1:
        // Command 1 replies with the count of entries in the stream.
        ipc_reply_u64(reply, 0, fs_host_count_dir(d->dir));
        break;
    default:
        break;
    }
}

void fs_file_system(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    if (!self->data) {
        reply->result = IPC_RESULT_INVALID_HANDLE;
        return;
    }
    const char* mount = ((FsMountRecord*)self->data)->folder;
    const uint32_t cmd = req->command;
    char path[FS_HOST_PATH_MAX], to[FS_HOST_PATH_MAX];
    // Commands 0 to 9 and 13 take a path in buffer 0, and the renames 5 and 6 also take a
    // destination in buffer 1. A path that cannot be resolved ends the request with its result
    // before any host call.
    if (cmd <= 9 || cmd == 13) {
        uint32_t r = request_path(req, 0, path, sizeof path);
        if (r == 0 && (cmd == 5 || cmd == 6)) r = request_path(req, 1, to, sizeof to);
        if (r) {
            reply->result = r;
            return;
        }
    }
    switch (cmd) {
    case 0:
        reply->result = fs_host_create_file(mount, path, ipc_request_u64(req, 8));
        break;
    case 1:
        reply->result = fs_host_delete_file(mount, path);
        break;
    case 2:
        reply->result = fs_host_create_dir(mount, path);
        break;
    case 3:
        reply->result = fs_host_delete_dir(mount, path);
        break;
    case 4:
        reply->result = fs_host_delete_tree(mount, path, false);
        break;
    case 5:
    case 6:
        reply->result = fs_host_rename(mount, path, to);
        break;
    case 7: {
        uint32_t type = 0;
        reply->result = fs_host_entry_type(mount, path, &type);
        if (reply->result == 0) ipc_reply_u32(reply, 0, type);
        break;
    }
    case 8: {
        HostFileRecord* f = (HostFileRecord*)calloc(1, sizeof(HostFileRecord));
        // Bit 1 of the open mode asks for write access; the other bits are ignored.
        bool write = (ipc_request_u32(req, 0) & 2) != 0;
        reply->result = fs_host_open_file(mount, path, write, &f->descriptor, f->host_path, sizeof f->host_path);
        if (reply->result) {
            free(f);
            break;
        }
        // The object owns the record from here on; close_file closes the descriptor and frees it.
        ServiceObject* obj = ipc_service_new("IFile", fs_file, f);
        obj->close_fn = close_file;
        ipc_reply_push_object(reply, obj);
        break;
    }
    case 9: {
        HostDirRecord* d = (HostDirRecord*)calloc(1, sizeof(HostDirRecord));
        d->filter = ipc_request_u32(req, 0);
        reply->result = fs_host_open_dir(mount, path, &d->dir, d->host_path, sizeof d->host_path);
        if (reply->result) {
            free(d);
            break;
        }
        ServiceObject* obj = ipc_service_new("IDirectory", fs_directory, d);
        obj->close_fn = close_dir;
        ipc_reply_push_object(reply, obj);
        break;
    }
    case 10:
        break;
    case 11:
    // Both commands reply with the same fixed value.
    case 12:
        ipc_reply_u64(reply, 0, 0x40000000);
        break;
    case 13:
        fs_host_delete_tree(mount, path, true);  // reports no failure
        break;
    case 14:
        // Command 14 replies with 32 zero bytes.
        ipc_reply_zeros(reply, 32);
        break;
    default:
        rt_log("[fs] IFileSystem cmd %u (ok)\n", cmd);
        break;
    }
}

// Takes the offset from request word 0 and the size from word 8, clamped to the out buffer: asked
// 0x8000 into a 0x2000 buffer gives 0x2000. It returns false, with an invalid argument result,
// only when there is no out buffer. A true return with size 0 (nothing asked, or the buffer
// outside guest memory) tells the caller to skip the read and still succeed.
bool fs_storage_read_target(const IpcRequest* req, IpcReply* reply, uint8_t** destination, uint64_t* size,
                            uint64_t* offset) {
    *destination = nullptr;
    *size = 0;
    *offset = ipc_request_u64(req, 0);
    IpcBuffer out;
    if (!ipc_out_buffer(req, 0, &out)) {
        reply->result = FS_RESULT_INVALID_ARGUMENT;
        return false;
    }
    uint64_t asked = ipc_request_u64(req, 8);
    uint64_t n = asked < out.size ? asked : out.size;
    if (n > 0 && plat_guest_range_contains(out.address, n)) {
        *destination = (uint8_t*)(uintptr_t)out.address;
        *size = n;
    }
    return true;
}

// Returns null and sets *result when the name gives no folder or the folder is refused; the caller
// sends that result back.
ServiceObject* fs_mount_host_dir(const char* name, uint32_t* result) {
    FsMountRecord* m = (FsMountRecord*)calloc(1, sizeof(FsMountRecord));
    if (!fs_mount_folder(name, m->folder, sizeof m->folder)) {
        free(m);
        *result = FS_RESULT_PATH_TOO_LONG;
        return nullptr;
    }
    // The mount folder itself is never a link: the game's files would land
    // wherever it points.
    struct stat st;
    // An lstat failure, such as a folder that does not exist yet, does not block the mount.
    if (lstat(m->folder, &st) == 0 && S_ISLNK(st.st_mode)) {
        rt_log("[fs] save mount %s is a symbolic link: refused\n", m->folder);
        free(m);
        *result = FS_RESULT_INVALID_PATH;
        return nullptr;
    }
    rt_log("[fs] mounted host directory %s\n", m->folder);
    ServiceObject* obj = ipc_service_new("IFileSystem", fs_file_system, m);
    obj->close_fn = close_plain;
    return obj;
}

namespace {

void fs_data_storage(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    // The image belongs to the sysdata cache: open_system_data sets no close function, so closing
    // this object leaves the image in place.
    RomfsImage* image = (RomfsImage*)self->data;
    switch (req->command) {
    case 0: {
        uint8_t* destination;
        uint64_t n, offset;
        if (fs_storage_read_target(req, reply, &destination, &n, &offset) && n > 0)
            fs_vimage_read(image, destination, n, offset);
        break;
    }
    case 4:
        ipc_reply_u64(reply, 0, image->image_size);
        break;
    default:
        rt_log("[fs] IStorage(data) cmd %u (ok)\n", req->command);
        break;
    }
}

// The image of a system data archive, built on first use and kept for the process.
RomfsImage* sysdata_image(uint64_t id) {
    SysdataCache& c = g_sysdata;
    std::lock_guard<std::mutex> hold(c.lock);
    // Lookup and insert happen under the lock, so two first opens of one id cannot both build an
    // image.
    for (int32_t i = 0; i < c.count; i++)
        if (c.entries[i].id == id) return c.entries[i].image;
    char folder[64];
    // The folder is relative to the working directory, named by the id as 16 hex digits.
    snprintf(folder, sizeof folder, "sysdata/%016llx", (unsigned long long)id);
    struct stat st;
    // A missing folder or a full cache returns null without caching, so every later open of that
    // id tries again.
    if (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode) || c.count == 16) return nullptr;
    RomfsImage* image = (RomfsImage*)calloc(1, sizeof(RomfsImage));
    char error[256];
    // A failed build is logged and freed, not cached.
    if (!romfs_image_build_memory(folder, nullptr, image, error, sizeof error)) {
        rt_log("[fs] %s: %s\n", folder, error);
        free(image);
        return nullptr;
    }
    c.entries[c.count++] = {id, image};
    rt_log("[fs] system data %016llx: %s (%d files)\n", (unsigned long long)id, folder, image->extent_count);
    return image;
}

void open_system_data(IpcRequest* req, IpcReply* reply) {
    // The archive id is request word 8. When no image can be had, the request fails with
    // FS_RESULT_NO_SYSTEM_DATA.
    uint64_t id = ipc_request_u64(req, 8);
    if (RomfsImage* image = sysdata_image(id)) {
        ipc_reply_push_object(reply, ipc_service_new("IStorage(data)", fs_data_storage, image));
        return;
    }
    rt_log("[fs] OpenDataStorageByDataId %llx (not available: run games/<game>/sysdata.py)\n",
           (unsigned long long)id);
    if (id == kMiiFaceData)
        snprintf(fatal_dialog_hint, sizeof fatal_dialog_hint, "%s",
                 "The Mii face data (system title 0100000000000802) is missing from the data folder's "
                 "sysdata: set the game up again (Settings > Game files); setup writes it.");
    reply->result = FS_RESULT_NO_SYSTEM_DATA;
}

// Pushes the mounted IFileSystem object, or sends the mount's failure result when there is none.
void push_mount(IpcReply* reply, const char* name) {
    uint32_t result = 0;
    ServiceObject* obj = fs_mount_host_dir(name, &result);
    if (obj) ipc_reply_push_object(reply, obj);
    else reply->result = result;
}

}  // namespace

void ipc_service_fsp_srv(ServiceObject*, IpcRequest* req, IpcReply* reply) {
    // 18 mounts the SD card folder, 51 and 53 a save folder, 200 opens the game's RomFS storage
    // and 202 a system data archive. Commands 1, 22, 1003, 1004 and 1006 succeed with no reply
    // data; unknown commands are logged and succeed.
    switch (req->command) {
    case 1:
    case 22:
    case 1003:
    case 1004:
    case 1006:
        break;
    case 18:
        push_mount(reply, "sdcard");
        break;
    case 51:
    case 53: {
        char name[16];
        // The save folder is chosen by the byte at request offset 32: 1 gives "save_1". At most
        // three digits follow "save_", so the name fits its 16 bytes.
        snprintf(name, sizeof name, "save_%u", (unsigned)ipc_request_u8(req, 32));
        push_mount(reply, name);
        break;
    }
    case 200:
        // Every open of the game's storage is served by the RomFS storage's object, built on the
        // boot's first open.
        ipc_reply_push_object(reply, fs_romfs_open());
        break;
    case 202:
        open_system_data(req, reply);
        break;
    case 1005:
        ipc_reply_u32(reply, 0, 0);
        break;
    case 1011:
        ipc_reply_zeros(reply, 16);
        break;
    default:
        rt_log("[fs] fsp-srv cmd %u (ok)\n", req->command);
        break;
    }
}
// Binds this handler to the service name "fsp-srv".
SVC_BINDING("fsp-srv", ipc_service_fsp_srv);
