#include "menu/ui/menu_fonts.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/data_root.h"
#include "diag/log.h"
#include "platform/env_settings.h"

// The pixel font's bytes, put into the program by menu_pixel_font.S.
extern "C" const uint8_t menu_pixel_font_data[];
extern "C" const uint8_t menu_pixel_font_end[];

namespace {

const char kSystemFont[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char kMenuFontShipped[] = "Baloo2-SemiBold.ttf";
constexpr size_t kEnvPathMax = 1023;
constexpr size_t kDirectoryStart = 12;
constexpr size_t kRecordSize = 16;

uint16_t be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

struct Table {
    uint32_t offset, length;  // length 0: missing
};

// The table's record; its bytes are known to lie inside the data.
Table find_table(const uint8_t* data, const char tag[4]) {
    uint16_t n = be16(data + 4);
    for (uint16_t i = 0; i < n; ++i) {
        const uint8_t* r = data + kDirectoryStart + (size_t)i * kRecordSize;
        if (memcmp(r, tag, 4) == 0) return {be32(r + 8), be32(r + 12)};
    }
    return {0, 0};
}

// A Unicode map in cmap (Windows Unicode BMP or full, or any Unicode
// platform record) whose subtable header and declared length lie inside it.
bool cmap_ok(const uint8_t* data, Table cmap) {
    if (cmap.length < 4) return false;
    const uint8_t* c = data + cmap.offset;
    uint16_t n = be16(c + 2);
    if (4 + (uint64_t)n * 8 > cmap.length) return false;
    for (uint16_t i = 0; i < n; ++i) {
        const uint8_t* r = c + 4 + (size_t)i * 8;
        uint16_t platform = be16(r), encoding = be16(r + 2);
        bool unicode = platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10));
        if (!unicode) continue;
        uint64_t at = be32(r + 4);
        if (at + 8 > cmap.length) continue;
        uint16_t format = be16(c + at);
        uint64_t len = format >= 8 && format != 14 ? be32(c + at + 4) : be16(c + at + 2);
        if (len >= 4 && at + len <= cmap.length) return true;
    }
    return false;
}

// glyf with every loca entry inside it, or CFF.
bool outlines_ok(const uint8_t* data, Table head, Table maxp) {
    Table glyf = find_table(data, "glyf"), loca = find_table(data, "loca");
    if (!glyf.length) return find_table(data, "CFF ").length > 0;
    if (!loca.length || maxp.length < 6) return false;
    uint32_t glyphs = be16(data + maxp.offset + 4);
    bool long_loca = be16(data + head.offset + 50) != 0;
    uint64_t need = ((uint64_t)glyphs + 1) * (long_loca ? 4 : 2);
    if (need > loca.length) return false;
    const uint8_t* l = data + loca.offset;
    for (uint32_t g = 0; g <= glyphs; ++g) {
        uint64_t at = long_loca ? be32(l + (size_t)g * 4) : (uint64_t)be16(l + (size_t)g * 2) * 2;
        if (at > glyf.length) return false;
    }
    return true;
}

// A font file's bytes for the atlas, checked; null when it is not one.
void* font_bytes(const char* path, size_t* size) {
    if (!path || !path[0]) return nullptr;
    void* data = menu_font_read(path, size);
    if (!data) rt_log("[menu] not a usable font: %s\n", path);
    return data;
}

// The characters every font takes: Latin-1, and the ellipsis that ends a
// text cut to a width.
const ImWchar kGlyphRanges[] = {0x0020, 0x00FF, 0x2026, 0x2026, 0};

// Adds a font file at the pixel size (horizontal oversampling 2); null when
// it cannot be read.
ImFont* add_file(const char* path, float pixels) {
    size_t size = 0;
    void* data = font_bytes(path, &size);
    if (!data) return nullptr;
    ImFontConfig cfg;
    cfg.OversampleH = 2;
    cfg.GlyphRanges = kGlyphRanges;
    return ImGui::GetIO().Fonts->AddFontFromMemoryTTF(data, (int)size, pixels, &cfg);
}

// Adds the embedded pixel font at the pixel size: no oversampling, snapped
// to pixels, its bytes staying the program's.
ImFont* add_pixel(float pixels) {
    size_t size = 0;
    const uint8_t* data = menu_pixel_font(&size);
    if (!size || !menu_font_data_ok(data, size)) return nullptr;
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = false;
    cfg.OversampleH = 1;
    cfg.OversampleV = 1;
    cfg.PixelSnapH = true;
    cfg.GlyphRanges = kGlyphRanges;
    return ImGui::GetIO().Fonts->AddFontFromMemoryTTF((void*)data, (int)size, pixels, &cfg);
}

// The menu font's path: QUINTREL_MENU_FONT, else the one shipped beside the
// program; false for none.
bool menu_font_path(char* out, size_t size) {
    const char* env = env_get("QUINTREL_MENU_FONT");
    if (env && env[0]) {
        if (strlen(env) > kEnvPathMax || strlen(env) >= size) {
            rt_log("[menu] QUINTREL_MENU_FONT is longer than %zu bytes: not used\n", kEnvPathMax);
            return false;
        }
        snprintf(out, size, "%s", env);
        return true;
    }
    return resource_find(kMenuFontShipped, nullptr, out, size);
}

}  // namespace

bool menu_font_data_ok(const uint8_t* data, size_t size) {
    if (!data || size < kDirectoryStart || size > MENU_FONT_MAX_BYTES) return false;
    uint32_t magic = be32(data);
    if (magic != 0x00010000u && magic != 0x74727565u /* true */ && magic != 0x4F54544Fu /* OTTO */) return false;
    uint16_t n = be16(data + 4);
    if (n == 0 || kDirectoryStart + (uint64_t)n * kRecordSize > size) return false;
    for (uint16_t i = 0; i < n; ++i) {
        const uint8_t* r = data + kDirectoryStart + (size_t)i * kRecordSize;
        if ((uint64_t)be32(r + 8) + be32(r + 12) > size) return false;
    }
    Table head = find_table(data, "head"), hhea = find_table(data, "hhea"), hmtx = find_table(data, "hmtx");
    Table maxp = find_table(data, "maxp");
    if (head.length < 54 || hhea.length < 36 || hmtx.length < 4) return false;
    if (maxp.length && maxp.length < 6) return false;
    return cmap_ok(data, find_table(data, "cmap")) && outlines_ok(data, head, maxp);
}

void* menu_font_read(const char* path, size_t* size) {
    *size = 0;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < (off_t)kDirectoryStart ||
        (uint64_t)st.st_size > MENU_FONT_MAX_BYTES) {
        close(fd);
        return nullptr;
    }
    size_t want = (size_t)st.st_size;
    uint8_t* data = (uint8_t*)IM_ALLOC(want);
    size_t got = 0;
    while (data && got < want) {
        ssize_t r = read(fd, data + got, want - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += (size_t)r;
    }
    close(fd);
    // A file that changed size while being read is not taken either.
    if (!data || got != want || !menu_font_data_ok(data, want)) {
        if (data) IM_FREE(data);
        return nullptr;
    }
    *size = want;
    return data;
}

const uint8_t* menu_pixel_font(size_t* size) {
    *size = (size_t)(menu_pixel_font_end - menu_pixel_font_data);
    return menu_pixel_font_data;
}

bool menu_system_font_path(char* out, size_t size, int* font_index) {
    struct stat st;
    if (stat(kSystemFont, &st) != 0 || strlen(kSystemFont) >= size) return false;
    snprintf(out, size, "%s", kSystemFont);
    *font_index = 0;
    return true;
}

void menu_fonts_build(float build_scale, MenuFonts* out) {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    float b = build_scale;
    *out = {};
    char path[kEnvPathMax + 1];
    int index = 0;
    if (menu_system_font_path(path, sizeof path, &index)) {
        out->system_normal = add_file(path, 34 * b);
        if (out->system_normal) {
            rt_log("[menu] font %s\n", path);
            out->system_large = add_file(path, 56 * b);
        }
    }
    if (!out->system_normal) {
        rt_log("[menu] no system font: the built-in one\n");
        ImFontConfig cfg;
        cfg.SizePixels = 34 * b;
        out->system_normal = atlas->AddFontDefault(&cfg);
    }
    if (!out->system_large) out->system_large = out->system_normal;
    if (menu_font_path(path, sizeof path)) {
        out->menu_normal = add_file(path, 39 * b);
        if (out->menu_normal) rt_log("[menu] font %s\n", path);
        out->menu_large = out->menu_normal ? add_file(path, 72 * b) : nullptr;
    }
    if (!out->menu_normal || !out->menu_large) {
        out->menu_normal = out->system_normal;
        out->menu_large = out->system_large;
    }
    out->pixel_normal = add_pixel(20 * b);
    out->pixel_large = out->pixel_normal ? add_pixel(32 * b) : nullptr;
    if (!out->pixel_normal || !out->pixel_large) {
        out->pixel_normal = out->system_normal;
        out->pixel_large = out->system_large;
    }
    if (atlas->Build()) return;
    // The checks above let no unreadable file through; should the atlas
    // still not build, the built-in font alone serves every slot.
    rt_log("[menu] the font atlas did not build: the built-in font only\n");
    atlas->Clear();
    ImFontConfig cfg;
    cfg.SizePixels = 34 * b;
    ImFont* f = atlas->AddFontDefault(&cfg);
    *out = {f, f, f, f, f, f};
    atlas->Build();
}
