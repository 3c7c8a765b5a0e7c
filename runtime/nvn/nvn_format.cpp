/*
 * Builds at compile time a table that maps each NVN format number to its block size, block
 * footprint and kind, and nvn_format_info answers from it. make_table first fills every row with
 * the default, then writes each run of kRuns over it, then the 28 ASTC rows. The runs and the ASTC
 * range together cover every format from 1 to 155, so only format 0 keeps the default row.
 */
#include "nvn/nvn_format.h"

namespace {

constexpr NvnFormatInfo kDefault = {4, 1, 1, NVN_FORMAT_COLOR};

// Formats first..last share one row.
struct FormatRun {
    uint8_t first, last;
    NvnFormatInfo info;
};

constexpr FormatRun kRuns[] = {
    {1, 4, {1, 1, 1, NVN_FORMAT_COLOR}},      // R8
    {5, 9, {2, 1, 1, NVN_FORMAT_COLOR}},      // R16
    {10, 12, {4, 1, 1, NVN_FORMAT_COLOR}},    // R32
    {13, 16, {2, 1, 1, NVN_FORMAT_COLOR}},    // RG8
    {17, 21, {4, 1, 1, NVN_FORMAT_COLOR}},    // RG16
    {22, 24, {8, 1, 1, NVN_FORMAT_COLOR}},    // RG32
    {25, 28, {3, 1, 1, NVN_FORMAT_COLOR}},    // RGB8
    {29, 33, {6, 1, 1, NVN_FORMAT_COLOR}},    // RGB16
    {34, 36, {12, 1, 1, NVN_FORMAT_COLOR}},   // RGB32
    {37, 40, {4, 1, 1, NVN_FORMAT_COLOR}},    // RGBA8
    {41, 45, {8, 1, 1, NVN_FORMAT_COLOR}},    // RGBA16
    {46, 48, {16, 1, 1, NVN_FORMAT_COLOR}},   // RGBA32
    {49, 49, {1, 1, 1, NVN_FORMAT_STENCIL}},  // S8
    {50, 50, {2, 1, 1, NVN_FORMAT_DEPTH}},    // D16
    {51, 52, {4, 1, 1, NVN_FORMAT_DEPTH}},    // D24X8, D32F
    {53, 53, {4, 1, 1, NVN_FORMAT_DEPTH_STENCIL}},  // D24S8
    {54, 54, {8, 1, 1, NVN_FORMAT_DEPTH_STENCIL}},  // D32F S8
    {55, 56, {4, 1, 1, NVN_FORMAT_COLOR}},    // RGBA8 sRGB
    {57, 60, {2, 1, 1, NVN_FORMAT_COLOR}},    // 16-bit packed
    {61, 64, {4, 1, 1, NVN_FORMAT_COLOR}},    // 32-bit packed
    {65, 66, {8, 4, 4, NVN_FORMAT_COMPRESSED}},   // BC1
    {67, 68, {16, 4, 4, NVN_FORMAT_COMPRESSED}},  // BC2, BC3
    {69, 70, {8, 4, 4, NVN_FORMAT_COMPRESSED}},   // BC1 sRGB
    {71, 72, {16, 4, 4, NVN_FORMAT_COMPRESSED}},  // BC2, BC3 sRGB
    {73, 74, {8, 4, 4, NVN_FORMAT_COMPRESSED}},   // BC4
    {75, 80, {16, 4, 4, NVN_FORMAT_COMPRESSED}},  // BC5, BC7, BC6H
    {81, 82, {1, 1, 1, NVN_FORMAT_COLOR}},
    {83, 84, {2, 1, 1, NVN_FORMAT_COLOR}},
    {85, 86, {4, 1, 1, NVN_FORMAT_COLOR}},
    {87, 88, {2, 1, 1, NVN_FORMAT_COLOR}},
    {89, 90, {4, 1, 1, NVN_FORMAT_COLOR}},
    {91, 92, {8, 1, 1, NVN_FORMAT_COLOR}},
    {93, 94, {3, 1, 1, NVN_FORMAT_COLOR}},
    {95, 96, {6, 1, 1, NVN_FORMAT_COLOR}},
    {97, 98, {12, 1, 1, NVN_FORMAT_COLOR}},
    {99, 100, {4, 1, 1, NVN_FORMAT_COLOR}},
    {101, 102, {8, 1, 1, NVN_FORMAT_COLOR}},
    {103, 104, {16, 1, 1, NVN_FORMAT_COLOR}},
    {105, 112, {4, 1, 1, NVN_FORMAT_COLOR}},
    {113, 117, {8, 1, 1, NVN_FORMAT_COLOR}},
    {118, 120, {16, 1, 1, NVN_FORMAT_COLOR}},
    {149, 151, {2, 1, 1, NVN_FORMAT_COLOR}},
    {152, 155, {4, 1, 1, NVN_FORMAT_COLOR}},  // BGRA8
};

// The ASTC footprints, in the order of both ASTC runs (121-134 unorm, 135-148 sRGB).
constexpr uint8_t kAstcBlocks[14][2] = {
    {4, 4}, {5, 4}, {5, 5}, {6, 5}, {6, 6}, {8, 5}, {8, 6},
    {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12},
};
constexpr uint32_t kAstcFirst = 121;

struct FormatTable {
    NvnFormatInfo rows[NVN_FORMAT_LAST + 1];
};

constexpr FormatTable make_table() {
    FormatTable t = {};
    for (uint32_t f = 0; f <= NVN_FORMAT_LAST; f++) t.rows[f] = kDefault;
    for (const FormatRun& run : kRuns)
        for (uint32_t f = run.first; f <= run.last; f++) t.rows[f] = run.info;
    // These are the 28 rows from 121 to 148. i % 14 gives the unorm and sRGB formats the same
    // footprint, so format 128 (i = 7) and format 142 (i = 21) are both 8 x 8, with 16 bytes per
    // block.
    for (uint32_t i = 0; i < 28; i++)
        t.rows[kAstcFirst + i] = {16, kAstcBlocks[i % 14][0], kAstcBlocks[i % 14][1], NVN_FORMAT_COMPRESSED};
    return t;
}

constexpr FormatTable kFormats = make_table();

}  // namespace

const NvnFormatInfo* nvn_format_info(uint32_t format) {
    // Formats outside the table share the one default row, which keeps the index into rows in
    // bounds.
    if (format < NVN_FORMAT_FIRST || format > NVN_FORMAT_LAST) return &kDefault;
    return &kFormats.rows[format];
}
