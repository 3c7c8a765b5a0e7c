// The NVN texture formats: how many bytes one format block takes and how many
// texels it covers. Shared with the renderer, which reads the rows through
// TextureLayout (nvn/texture_layout.h).
#pragma once

#include <cstddef>
#include <cstdint>

enum NvnFormatKind : uint8_t {
    NVN_FORMAT_COLOR = 0,
    NVN_FORMAT_DEPTH = 1,
    NVN_FORMAT_STENCIL = 2,
    NVN_FORMAT_DEPTH_STENCIL = 3,
    NVN_FORMAT_COMPRESSED = 4,
};

struct NvnFormatInfo {
    uint8_t bytes;         // bytes of one block (one texel when uncompressed)
    uint8_t block_width;   // texels one block covers
    uint8_t block_height;
    uint8_t kind;          // NvnFormatKind
};
static_assert(sizeof(NvnFormatInfo) == 4, "NvnFormatInfo is 4 bytes");
static_assert(offsetof(NvnFormatInfo, bytes) == 0 && offsetof(NvnFormatInfo, block_width) == 1 &&
                  offsetof(NvnFormatInfo, block_height) == 2 && offsetof(NvnFormatInfo, kind) == 3,
              "NvnFormatInfo layout");

constexpr uint32_t NVN_FORMAT_FIRST = 1;
constexpr uint32_t NVN_FORMAT_LAST = 155;

// The row of an NVN format number; numbers outside 1..155 (0 included) give
// the default row: 4 bytes, 1 x 1, colour. Never null.
const NvnFormatInfo* nvn_format_info(uint32_t format);
