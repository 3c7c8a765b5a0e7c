/*
 * Loads the two module files into fixed guest slots, then relocates them, keeping them in one
 * module table that the symbol queries and init stubs read. Each file is read whole into a host
 * buffer, its header is checked against the slot's room, its segments are decoded straight into
 * the committed guest range, and its dynamic section is parsed. Relocation runs only after every
 * module is loaded, because binding searches the whole table. The table count is the state that
 * loading, reset and the queries share; modules_reset only sets it to zero and leaves guest memory
 * alone.
 */
#include "loader/module_loader.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cpu/dispatch.h"
#include "diag/log.h"
#include "platform/plat.h"
#include "cpu/registry.h"

namespace {

struct LoaderState {
    ModuleImage mods[MODULE_TABLE_SIZE];
    int count;
};
LoaderState g_loader;

struct ModuleSlot {
    const char* name;
    uint64_t base;
    uint64_t room;  // bytes up to the next thing in the guest address map
};
// room is passed to the header parser as its image limit, so main can never grow into sdk's range,
// nor sdk into the stub area.
constexpr ModuleSlot k_slots[2] = {
    {"main", GUEST_MAIN_BASE, GUEST_SDK_BASE - GUEST_MAIN_BASE},
    {"sdk", GUEST_SDK_BASE, GUEST_STUB_BASE - GUEST_SDK_BASE},
};

[[noreturn]] void loader_fatal(const ModuleError& e) {
    rt_log("FATAL: %s\n", e.text);
    rt_fatal();
}

// The whole file in a host buffer, or a fatal stop.
uint8_t* read_whole(const char* path, size_t* out_len) {
    int fd = plat_open_regular(AT_FDCWD, path, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        rt_log("FATAL: cannot load %s: %s\n", path, strerror(errno));
        rt_fatal();
    }
    size_t len = (size_t)st.st_size;
    // A zero-length file still gets a one-byte buffer, so a null buffer can only mean the
    // allocation failed.
    uint8_t* buf = (uint8_t*)malloc(len ? len : 1);
    size_t got = 0;
    while (buf && got < len) {
        ssize_t n = read(fd, buf + got, len - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            rt_log("FATAL: cannot load %s: %s\n", path, strerror(errno));
            rt_fatal();
        }
        // End of file stops the loop, so out_len is the number of bytes actually read, which can
        // be below st_size if the file shrank meanwhile.
        if (n == 0) break;
        got += (size_t)n;
    }
    if (!buf) {
        rt_log("FATAL: cannot load %s: %s\n", path, strerror(ENOMEM));
        rt_fatal();
    }
    close(fd);
    *out_len = got;
    return buf;
}

void load_one(const char* exefs, const ModuleSlot& slot) {
    // The slot is claimed before any check; every failure below stops the program, so a
    // half-filled entry is never read.
    ModuleImage& m = g_loader.mods[g_loader.count++];
    memset(&m, 0, sizeof m);
    m.name = slot.name;
    m.base = slot.base;
    char path[1200];
    int n = snprintf(path, sizeof path, "%s/%s", exefs, slot.name);
    if (n < 0 || (size_t)n >= sizeof path) {
        rt_log("FATAL: cannot load %s/%s: path too long\n", exefs, slot.name);
        rt_fatal();
    }
    size_t len = 0;
    uint8_t* file = read_whole(path, &len);
    ModuleError err;
    NsoHeader h;
    if (!nso_header_parse(file, len, path, slot.room, &h, &err)) loader_fatal(err);
    // The range must be reserved before it is committed and zeroed, because bytes is the guest
    // address itself used as a host pointer.
    if (!plat_guest_range_contains(m.base, h.image_size)) {
        rt_log("FATAL: cannot load %s: the guest range is not reserved\n", path);
        rt_fatal();
    }
    m.image_size = h.image_size;
    m.bytes = (uint8_t*)m.base;
    plat_commit(m.base, m.image_size);
    // A module loaded again without the range being emptied starts from zeros too.
    memset(m.bytes, 0, m.image_size);
    // Decoding comes after the zeroing, since the decoder expects a zeroed image for bss and the
    // gaps between segments.
    if (!nso_segments_decode(file, len, path, &h, m.bytes, &err)) loader_fatal(err);
    // The file buffer can go once the segments are decoded, because dynamic parsing reads only the
    // image.
    free(file);
    if (!module_dynamic_parse(&m, &h, &err)) loader_fatal(err);
    rt_log("[loader] loaded %-5s at %llx size %llx syms %llu\n", m.name,
           (unsigned long long)m.base, (unsigned long long)m.image_size,
           (unsigned long long)m.symbol_count);
}

uint64_t bind_host(void*, const char* name) {
    HleFn fn = hle_lookup(name);
    // A stub is registered only for names the host implements; any other name returns 0, as the
    // binder contract requires.
    return fn ? hle_stub_register(name, fn) : 0;
}

uint64_t bind_unimplemented(void*, const char* name) {
    return hle_stub_register(name, nullptr);
}

void note_interposed(void*, const char* module, const char* name) {
    rt_log("[loader] %s: %s bound to an earlier module's\n", module, name);
}

const ModuleImage* module_named(const char* name) {
    for (int i = 0; i < g_loader.count; i++)
        if (strcmp(g_loader.mods[i].name, name) == 0) return &g_loader.mods[i];
    return nullptr;
}

void run_init(GuestContext* ctx, const char* name) {
    const ModuleImage* m = module_named(name);
    if (!m) {
        rt_log("[loader] init %s: module not loaded\n", name);
        return;
    }
    // A partial trailing entry is ignored: an init_array_size of 20 gives 2 entries.
    uint64_t entries = m->init_array_size / 8;
    rt_log("[loader] init %s (DT_INIT %llx, %llu init_array entries)\n", name,
           (unsigned long long)m->init, (unsigned long long)entries);
    // When a module has DT_INIT, only that function is called, and its init array is not walked
    // from here.
    if (m->init) {
        guest_call(ctx, m->init);
        return;
    }
    // The array lies inside the image (checked when the module was loaded);
    // each entry is read just before its call.
    const uint8_t* array = m->bytes + (m->init_array - m->base);
    for (uint64_t i = 0; i < entries; i++) {
        uint64_t fn;
        // memcpy reads the entry without assuming the host pointer is 8-byte aligned.
        memcpy(&fn, array + 8 * i, sizeof fn);
        if (fn) guest_call(ctx, fn);
    }
}

}  // namespace

int modules_load(const char* exefs) {
    g_loader.count = 0;
    for (const ModuleSlot& slot : k_slots) load_one(exefs, slot);
    ModuleBinder binder = {nullptr, bind_host, bind_unimplemented, note_interposed};
    // Each module is relocated against the full table in load order, so sdk's definitions are
    // visible while main is bound.
    for (int i = 0; i < g_loader.count; i++) {
        int host_imports = 0;
        ModuleError err;
        if (!module_relocate(g_loader.mods, g_loader.count, i, &binder, &host_imports, &err))
            loader_fatal(err);
        rt_log("[loader] relocated %-5s (%d imports bound to host stubs)\n", g_loader.mods[i].name,
               host_imports);
    }
    return g_loader.count;
}

void modules_reset() {
    g_loader.count = 0;
}

int modules_count() {
    return g_loader.count;
}

const ModuleImage* module_entry(int i) {
    return i >= 0 && i < g_loader.count ? &g_loader.mods[i] : nullptr;
}

uint64_t module_symbol_addr(const char* name) {
    return module_symbol_lookup(g_loader.mods, g_loader.count, name);
}

const char* module_symbol_near(uint64_t addr, uint64_t* out_offset) {
    for (int i = 0; i < g_loader.count; i++) {
        const ModuleImage& m = g_loader.mods[i];
        // Subtracting before comparing keeps the test from overflowing for modules near the top of
        // the address space.
        if (addr >= m.base && addr - m.base < m.image_size)
            return module_image_symbol_near(&m, addr, out_offset);
    }
    *out_offset = addr;
    return nullptr;
}

void rtld_init_sdk(GuestContext* ctx) {
    run_init(ctx, "sdk");
}

void rtld_init_main(GuestContext* ctx) {
    run_init(ctx, "main");
}
