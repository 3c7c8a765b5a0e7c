// The menu's fonts, built once into the current GUI context's atlas: the
// system font (DejaVu Sans), the menu font (Baloo 2 SemiBold, shipped beside
// the program, or QUINTREL_MENU_FONT) and the pixel font (Press Start 2P,
// embedded in the program), each at a normal and a large size, with
// fallbacks down to the GUI library's built-in font. A font file is checked
// before the GUI library sees it: a file it cannot read would stop the
// program in the library's asserts.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <cstdint>

struct MenuFonts {
    ImFont* system_normal;
    ImFont* system_large;
    ImFont* menu_normal;
    ImFont* menu_large;
    ImFont* pixel_normal;
    ImFont* pixel_large;
};

// Adds the fonts at build_scale (pixel sizes 34/56 system, 39/72 menu, 20/32
// pixel, times the scale) and builds the atlas; every slot of out is set. The
// first font added is the default one.
void menu_fonts_build(float build_scale, MenuFonts* out);

// The system font's path and face index: true when the file exists.
bool menu_system_font_path(char* out, size_t size, int* font_index);

// Font files larger than this are refused.
constexpr uint64_t MENU_FONT_MAX_BYTES = 32ull << 20;

// The whole font file read into memory from IM_ALLOC (the caller hands it to
// the atlas or frees it with IM_FREE), or null, logged, when it is not a
// font the GUI library can read: not a regular file (opened without waiting
// on a FIFO or device), shorter than a table directory or larger than
// MENU_FONT_MAX_BYTES, no TrueType/OpenType magic, or tables outside the
// file or missing (see menu_font_data_ok).
void* menu_font_read(const char* path, size_t* size);
// Whether the bytes are a single TrueType/OpenType font whose table directory
// and tables lie inside them, with the tables the rasteriser needs (cmap
// with a Unicode map, head, hhea, hmtx, and glyf with loca or CFF) at least
// as long as it reads.
bool menu_font_data_ok(const uint8_t* data, size_t size);

// The pixel font embedded in the program (size 0 when the build had none).
const uint8_t* menu_pixel_font(size_t* size);
