// Feeds arbitrary bytes to the module parser and relocator as a pair of
// modules (main, then sdk), on host buffers: no guest range. Each module's
// bytes are taken either as a whole NSO file or, to reach the dynamic section
// and the relocations sooner, as a plain image wrapped in an NSO header made
// here. AddressSanitizer catches any access outside the file or the image;
// the checks below catch answers that point outside them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cpu/guest_context.h"
#include "loader/module_image.h"

namespace {

constexpr uint64_t kRoom = 4 << 20;  // bounds the image buffers of one run
const uint64_t kBase[2] = {GUEST_MAIN_BASE, GUEST_SDK_BASE};
const char* const kNames[2] = {"main", "sdk"};

__attribute__((noinline)) void check(bool ok) {
    if (!ok) abort();
}

uint64_t next_stub = 0;
uint64_t host_stub(void*, const char* name) {
    return name[0] == 'h' ? GUEST_STUB_BASE + 16 * (next_stub++ % GUEST_STUB_COUNT) : 0;
}
uint64_t unimplemented_stub(void*, const char*) {
    return GUEST_STUB_BASE + 16 * (next_stub++ % GUEST_STUB_COUNT);
}
void interposed(void*, const char* module, const char* name) {
    check(strlen(module) > 0);
    check(strlen(name) < (1u << 31));
}

// One module's file: mode bit clear takes the bytes as they are; set wraps
// them as a plain text segment at image offset 0.
std::vector<uint8_t> module_file(const uint8_t* data, size_t size, bool wrap) {
    if (!wrap) return std::vector<uint8_t>(data, data + size);
    std::vector<uint8_t> f(NSO_HEADER_SIZE + size, 0);
    memcpy(f.data(), "NSO0", 4);
    uint32_t file_off = NSO_HEADER_SIZE, zero = 0, len = (uint32_t)size;
    memcpy(&f[0x10], &file_off, 4);
    memcpy(&f[0x14], &zero, 4);
    memcpy(&f[0x18], &len, 4);
    for (int i = 1; i < 3; i++) {
        memcpy(&f[0x10 + 0x10 * i], &file_off, 4);
        memcpy(&f[0x14 + 0x10 * i], &len, 4);  // empty segments after the text
    }
    memcpy(f.data() + NSO_HEADER_SIZE, data, size);
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    uint8_t mode = data[0];
    size_t first = ((size_t)data[1] << 8 | data[2]) % (size - 3 + 1);
    const uint8_t* parts[2] = {data + 3, data + 3 + first};
    size_t lens[2] = {first, size - 3 - first};

    std::vector<uint8_t> files[2], images[2];
    ModuleImage mods[2] = {};
    int loaded = 0;
    for (int i = 0; i < 2; i++) {
        files[i] = module_file(parts[i], lens[i], (mode >> i) & 1);
        ModuleError err = {};
        NsoHeader h;
        if (!nso_header_parse(files[i].data(), files[i].size(), kNames[i], kRoom, &h, &err)) break;
        check(h.image_size <= kRoom && h.image_size % MODULE_IMAGE_ALIGN == 0);
        images[i].assign(h.image_size, 0);
        if (!nso_segments_decode(files[i].data(), files[i].size(), kNames[i], &h,
                                 images[i].data(), &err))
            break;
        mods[i].name = kNames[i];
        mods[i].bytes = images[i].data();
        mods[i].base = kBase[i];
        mods[i].image_size = h.image_size;
        if (!module_dynamic_parse(&mods[i], &h, &err)) break;
        check(mods[i].dynamic - mods[i].base < mods[i].image_size);
        loaded++;
    }
    ModuleBinder binder = {nullptr, host_stub, unimplemented_stub, interposed};
    for (int i = 0; i < loaded; i++) {
        ModuleError err = {};
        int host_imports = 0;
        if (!module_relocate(mods, loaded, i, &binder, &host_imports, &err)) {
            check(err.text[0] != 0);
            break;
        }
        check(host_imports >= 0);
    }
    for (int i = 0; i < loaded; i++) {
        for (uint64_t k = 0; k < mods[i].symbol_count && k < 64; k++) {
            ModuleSym s;
            check(module_symbol(&mods[i], k, &s));
            if (const char* n = module_symbol_name(&mods[i], s.name))
                module_symbol_lookup(mods, loaded, n);
        }
        uint64_t off;
        const char* near = module_image_symbol_near(&mods[i], mods[i].base + mods[i].image_size / 2, &off);
        check(near || off == mods[i].base + mods[i].image_size / 2);
        check(!near || off < mods[i].image_size);
    }
    return 0;
}
