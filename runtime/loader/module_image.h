// Executable-module images: the console's NSO file format, decoded into an
// image buffer, its dynamic section, its symbols and its relocations.
//
// Everything here works on a host buffer that holds the module's image and
// the guest address that buffer stands for; nothing touches the guest range
// itself (the module loader puts the buffer there). Every offset, size, count
// and index read from a file or an image is checked against the file and the
// image before it is used: a fault is a false answer with its text in a
// ModuleError, and no byte outside the image is ever read or written.
#pragma once

#include <cstddef>
#include <cstdint>

enum { MODULE_SEG_TEXT = 0, MODULE_SEG_RODATA = 1, MODULE_SEG_DATA = 2, MODULE_SEG_COUNT = 3 };

constexpr size_t NSO_HEADER_SIZE = 0x100;
constexpr uint64_t MODULE_IMAGE_ALIGN = 0x4000;

// Dynamic tags and relocation types the loader handles.
constexpr int64_t DT_NULL_TAG = 0, DT_PLTRELSZ_TAG = 2, DT_HASH_TAG = 4, DT_STRTAB_TAG = 5,
                  DT_SYMTAB_TAG = 6, DT_RELA_TAG = 7, DT_RELASZ_TAG = 8, DT_STRSZ_TAG = 10,
                  DT_INIT_TAG = 12, DT_FINI_TAG = 13, DT_JMPREL_TAG = 23,
                  DT_INIT_ARRAY_TAG = 25, DT_FINI_ARRAY_TAG = 26, DT_INIT_ARRAYSZ_TAG = 27,
                  DT_FINI_ARRAYSZ_TAG = 28;
constexpr uint32_t R_AARCH64_ABS64_TYPE = 257, R_AARCH64_GLOB_DAT_TYPE = 1025,
                   R_AARCH64_JUMP_SLOT_TYPE = 1026, R_AARCH64_RELATIVE_TYPE = 1027;

struct NsoSegment {
    uint32_t file_offset;
    uint32_t mem_offset;
    uint32_t size;             // bytes in the image
    uint32_t compressed_size;  // bytes in the file when compressed
    bool compressed;
};

struct NsoHeader {
    NsoSegment seg[MODULE_SEG_COUNT];
    uint32_t bss_size;
    uint64_t image_size;  // data offset + data size + bss size, rounded up to 16 KiB
};

// ELF64 dynamic symbol (24 bytes) and RELA entry (24 bytes), as in the image.
struct ModuleSym {
    uint32_t name;
    uint8_t info;
    uint8_t other;
    uint16_t shndx;
    uint64_t value;
    uint64_t size;
};
static_assert(sizeof(ModuleSym) == 24, "ELF64 symbol");

struct ModuleRela {
    uint64_t offset;
    uint64_t info;
    int64_t addend;
};
static_assert(sizeof(ModuleRela) == 24, "ELF64 RELA entry");

// One loaded module. Guest addresses are base + the image offset; the
// parser keeps the extents it has checked so later reads need no new checks.
struct ModuleImage {
    const char* name;     // "main" or "sdk"
    uint8_t* bytes;       // host address of image offset 0
    uint64_t base;        // guest address of image offset 0
    uint64_t image_size;
    uint64_t text_offset, text_size;
    uint64_t rodata_offset, rodata_size;
    uint64_t data_offset, data_bss_size;
    uint64_t dynamic;     // guest addresses from here on, 0 when absent
    uint64_t init, fini;
    uint64_t init_array, init_array_size;  // size in bytes
    uint64_t fini_array, fini_array_size;
    uint64_t symtab, strtab;
    uint64_t symbol_count;  // the hash table's chain count
    // Checked extents, image offsets.
    uint64_t strtab_size;
    uint64_t hash_offset;  // valid when hash_buckets + symbol_count > 0
    uint32_t hash_buckets;
    uint64_t rela_offset, rela_size;
    uint64_t jmprel_offset, jmprel_size;
};

struct ModuleError {
    char text[256];
};

// How undefined symbols are bound while relocating; the loader passes the
// host function table's stubs, tests and fuzzing pass their own.
struct ModuleBinder {
    void* ctx;
    // The stub address of a host function bound to the name, or 0 when the
    // host has none.
    uint64_t (*host_stub)(void* ctx, const char* name);
    // The stub address whose calls reach the unimplemented fallback.
    uint64_t (*unimplemented_stub)(void* ctx, const char* name);
    // Told when a module's own definition gives way to an earlier module's
    // (may be null).
    void (*interposed)(void* ctx, const char* module, const char* name);
};

// Reads the NSO header of file[0, len): "cannot load <path>: ..." when the
// file is no NSO, a segment's file range runs past the end of the file, a
// segment lies outside the image or the image is larger than max_image.
bool nso_header_parse(const uint8_t* file, size_t len, const char* path, uint64_t max_image,
                      NsoHeader* out, ModuleError* err);

// Copies or decodes the three segments into image[0, h->image_size), which
// the caller has zeroed. A compressed segment must decode to exactly its size.
bool nso_segments_decode(const uint8_t* file, size_t len, const char* path, const NsoHeader* h,
                         uint8_t* image, ModuleError* err);

// Fills m's segment fields from h and reads the dynamic section through the
// MOD0 header. m->name, bytes, base and image_size must be set.
bool module_dynamic_parse(ModuleImage* m, const NsoHeader* h, ModuleError* err);

// Applies module index's RELA and then its JMPREL relocations, binding
// symbols against mods[0, count) (count modules loaded, in load order).
// *host_imports counts the written values that lie in the stub area.
bool module_relocate(ModuleImage* mods, int count, int index, const ModuleBinder* binder,
                     int* host_imports, ModuleError* err);

// Symbol i of m (false when i is not below the symbol count).
bool module_symbol(const ModuleImage* m, uint64_t i, ModuleSym* out);
// The NUL-terminated name at st_name in m's string table, or null when it
// does not lie inside the table.
const char* module_symbol_name(const ModuleImage* m, uint32_t st_name);
// Index of the first defined symbol (index 1 and up) of that name, or 0;
// with nonlocal, only symbols whose binding is not local count.
uint64_t module_symbol_find(const ModuleImage* m, const char* name, bool nonlocal);
// The first defined symbol of that name in mods[0, count), as a guest
// address, or 0.
uint64_t module_symbol_lookup(const ModuleImage* mods, int count, const char* name);
// The nearest function symbol at or below addr inside m and addr's offset
// from it; null and the whole address when there is none.
const char* module_image_symbol_near(const ModuleImage* m, uint64_t addr, uint64_t* out_offset);
