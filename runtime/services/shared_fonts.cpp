// Shared fonts: the nn::pl overrides and the font loader.
#include "services/shared_fonts.h"

#include <fcntl.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/data_root.h"
#include "cpu/dispatch.h"
#include "cpu/registry.h"
#include "diag/log.h"
#include "platform/byte_order.h"
#include "platform/env_settings.h"
#include "platform/plat.h"
#include "platform/plat_names.h"

namespace {

// The first word of a TrueType font and of an OpenType font with CFF
// outlines, as they lie in the file (read as little-endian words).
constexpr uint32_t kSignatureTrueType = 0x00000100;  // 00 01 00 00
constexpr uint32_t kSignatureCff = 0x4F54544F;       // "OTTO"

const char* const kBaseNames[PL_FONT_TYPES] = {
    "nintendo_udsg-r_std_003",   "nintendo_udsg-r_org_zh-cn_003", "nintendo_udsg-r_ext_zh-cn_003",
    "nintendo_udjxh-db_zh-tw_003", "nintendo_udsg-r_ko_003",       "nintendo_ext_003",
};
// The system stand-ins come after the game's own files: the CJK collections
// first, whose first face covers what the console's standard font does
// (Latin, kana, kanji and Hangul), and the Latin-only sans-serif font last,
// for a machine without them.
const char* const kStandardCandidates[] = {
    "fonts/nintendo_udsg-r_std_003.bfttf", "fonts/nintendo_udsg-r_std_003.ttf",
    "fonts/nintendo_udsgr_std_003.ttf",    "fonts/nintendo_udsgr_std_003.bfttf",
    "fonts/BIZUDPGothic-Regular.ttf",      PLAT_FONT_CJK_REGULAR,
    PLAT_FONT_CJK_MEDIUM,                  PLAT_FONT_SANS,
};

struct SharedFonts {
    SharedFontSlot slots[PL_FONT_TYPES];
    uint8_t tried[PL_FONT_TYPES];
    bool started;  // the first request of this boot was served
};
SharedFonts g_pl;

uint32_t be32(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
uint16_t be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }

// The whole file (a regular one of at most 256 MiB; the largest font
// collections are a tenth of that), or null (the length in *size).
uint8_t* read_whole(const char* path, size_t* size) {
    char* data = nullptr;
    if (!plat_read_file(AT_FDCWD, path, 0, 256u << 20, &data, size)) return nullptr;
    return (uint8_t*)data;
}

bool signature_ok(uint32_t word, uint32_t key) {
    return word == (key ^ kSignatureTrueType) || word == (key ^ kSignatureCff);
}

// Descrambles a .bfttf in place: the font's offset (8) and size, or false.
bool bfttf_open(uint8_t* data, size_t length, uint64_t* font_size) {
    if (length < 12) return false;
    uint32_t w1 = le32(data + 4), w2 = le32(data + 8);
    uint32_t key = PL_BFTTF_KEY;
    uint64_t size = w1 ^ key;
    if (!(size != 0 && size <= length - 8 && signature_ok(w2, key))) {
        key = __builtin_bswap32(PL_BFTTF_KEY);
        if (w1 == key) return false;
        size = __builtin_bswap32(w1 ^ key);
        if (!(size != 0 && size <= length - 8 && signature_ok(w2, key))) return false;
    }
    // Whole words only: a last partial word stays as it is.
    for (uint64_t at = 8; at + 4 <= 8 + size; at += 4) {
        uint32_t w = le32(data + at) ^ key;
        memcpy(data + at, &w, 4);  // little-endian host
    }
    *font_size = size;
    return true;
}

// The first face of a collection as a standalone font in a new buffer, or
// null. The face's table directory must lie inside the file before any table
// is read, and every table's data too.
uint8_t* collection_first_face(const uint8_t* data, size_t length, size_t* out_size) {
    if (length < 16) return nullptr;
    uint64_t face = be32(data + 12);
    if (face + 12 > length) return nullptr;
    uint64_t n = be16(data + face + 4);
    uint64_t directory = face + 12;
    if (directory + 16 * n > length) return nullptr;
    uint64_t total = 12 + 16 * n;
    for (uint64_t i = 0; i < n; i++) {
        const uint8_t* e = data + directory + 16 * i;
        uint64_t offset = be32(e + 8), size = be32(e + 12);
        if (offset > length || size > length - offset) return nullptr;
        total += (size + 3) & ~3ull;
    }
    uint8_t* out = (uint8_t*)calloc(total, 1);
    if (!out) return nullptr;
    memcpy(out, data + face, 12);
    uint64_t at = 12 + 16 * n;
    for (uint64_t i = 0; i < n; i++) {
        const uint8_t* e = data + directory + 16 * i;
        uint8_t* d = out + 12 + 16 * i;
        uint64_t offset = be32(e + 8), size = be32(e + 12);
        memcpy(d, e, 8);  // tag and checksum
        put_be32(d + 8, (uint32_t)at);
        memcpy(d + 12, e + 12, 4);
        memcpy(out + at, data + offset, size);
        at += (size + 3) & ~3ull;
    }
    *out_size = total;
    return out;
}

bool ends_with_bfttf(const char* path) {
    size_t n = strlen(path);
    return n >= 6 && strcasecmp(path + n - 6, ".bfttf") == 0;
}

// A relative font path is found in the data folder.
void resolve(const char* path, char* out, size_t size) {
    const char* root = data_root_path();
    if (path[0] != '/' && root && *root) snprintf(out, size, "%s/%s", root, path);
    else snprintf(out, size, "%s", path);
}

bool load_named(int type, const char* ext) {
    char rel[256], path[4096];
    snprintf(rel, sizeof rel, "fonts/%s.%s", kBaseNames[type], ext);
    resolve(rel, path, sizeof path);
    return pl_font_load(path, &g_pl.slots[type]);
}

void load_type(int type) {
    g_pl.tried[type] = 1;
    if (!load_named(type, "bfttf")) load_named(type, "ttf");
}

}  // namespace

bool pl_font_load(const char* path, SharedFontSlot* slot) {
    size_t length = 0;
    uint8_t* data = read_whole(path, &length);
    if (!data) return false;
    const uint8_t* font = data;
    size_t size = length;
    uint8_t* rebuilt = nullptr;
    if (ends_with_bfttf(path)) {
        uint64_t n = 0;
        if (!bfttf_open(data, length, &n)) {
            rt_log("[pl] %s: not a valid .bfttf\n", path);
            free(data);
            return false;
        }
        font = data + 8;
        size = (size_t)n;
    } else if (length > 3 && memcmp(data, "ttcf", 4) == 0) {
        rebuilt = collection_first_face(data, length, &size);
        if (!rebuilt) {
            rt_log("[pl] %s: bad font collection\n", path);
            free(data);
            return false;
        }
        font = rebuilt;
    }
    uint64_t address = hle_heap_alloc(size + 16);  // zeroed; the extra bytes stay zero
    memcpy((void*)(uintptr_t)address, font, size);
    slot->address = address;
    slot->size = size;
    rt_log("[pl] system font %s (%zu bytes)\n", path, size);
    free(rebuilt);
    free(data);
    return true;
}

SharedFontSlot pl_font_get(int32_t type) {
    SharedFonts& g = g_pl;
    if (!g.started) {
        g.started = true;
        if (g.slots[0].address == 0) {
            char path[4096];
            const char* env = env_get("QUINTREL_FONT");
            bool loaded = false;
            if (env && *env) {
                resolve(env, path, sizeof path);
                loaded = pl_font_load(path, &g.slots[0]);
            }
            for (size_t i = 0; !loaded && i < sizeof kStandardCandidates / sizeof kStandardCandidates[0]; i++) {
                resolve(kStandardCandidates[i], path, sizeof path);
                loaded = pl_font_load(path, &g.slots[0]);
            }
            if (!loaded) {
                rt_log("FATAL: no usable system font substitute\n");
                rt_fatal();
            }
        }
        g.tried[0] = 1;
        load_type(5);
    }
    if (type < 1 || type > 5) return g.slots[0];
    if (!g.tried[type]) load_type(type);
    return g.slots[type].address ? g.slots[type] : g.slots[0];
}

void pl_reset() { memset(&g_pl, 0, sizeof g_pl); }

namespace {

void pl_request_load(GuestContext* ctx) {}
void pl_load_state(GuestContext* ctx) { ctx->x[0] = 1; }
void pl_address(GuestContext* ctx) { ctx->x[0] = pl_font_get((int32_t)ctx->x[0]).address; }
void pl_size(GuestContext* ctx) { ctx->x[0] = pl_font_get((int32_t)ctx->x[0]).size; }

}  // namespace

HLE_BINDING("_ZN2nn2pl21RequestSharedFontLoadENS0_14SharedFontTypeE", pl_request_load);
HLE_BINDING("_ZN2nn2pl22GetSharedFontLoadStateENS0_14SharedFontTypeE", pl_load_state);
HLE_BINDING("_ZN2nn2pl20GetSharedFontAddressENS0_14SharedFontTypeE", pl_address);
HLE_BINDING("_ZN2nn2pl17GetSharedFontSizeENS0_14SharedFontTypeE", pl_size);
RESET_HOOK(pl_reset, 4);
