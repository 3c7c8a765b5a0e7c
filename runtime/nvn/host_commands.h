// Host command lists: what a command buffer records and the renderer reads.
//
// Every recording entry of a command buffer appends one HostCommandRecord to
// the command buffer's host list; nvnCommandBufferEndRecording seals a copy of
// the list, whose host address is the command handle the game keeps. A list is
// records laid end to end, each starting a multiple of 8 bytes from the list's
// start, little-endian; the first is op 51 and the last op 0, both 80 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nvn/texture_view.h"

struct HostTexture;

// One record: the header, then `size - 80` payload bytes.
struct HostCommandRecord {
    uint32_t opcode;  // 0 HostCommandOpcode
    uint32_t size;    // 4 whole record: 80 + payload rounded up to 8
    uint64_t x[7];    // 8 the guest's x1..x7 (x[0] is x1), or the replacement the opcode names
    uint32_t s[4];    // 64 the bit patterns of s0..s3
};
static_assert(sizeof(HostCommandRecord) == 80 && offsetof(HostCommandRecord, size) == 4 &&
                  offsetof(HostCommandRecord, x) == 8 && offsetof(HostCommandRecord, s) == 64,
              "HostCommandRecord layout");
constexpr uint32_t NVN_RECORD_HEADER = sizeof(HostCommandRecord);

// Record size of a payload length; 64-bit so that no length wraps.
inline uint64_t nvn_record_size(uint64_t payload) { return (payload + NVN_RECORD_HEADER + 7) & ~uint64_t(7); }

enum HostCommandOpcode : uint32_t {
    NVN_OP_END = 0,
    NVN_OP_CONTINUE = 1,  // x1 = the list to go on in
    NVN_OP_CALL = 2,      // payload: count handles
    NVN_OP_BIND_PROGRAM = 3,
    NVN_OP_BLEND_STATE = 4,
    NVN_OP_CHANNEL_MASK_STATE = 5,
    NVN_OP_COLOR_STATE = 6,
    NVN_OP_DEPTH_STENCIL_STATE = 7,
    NVN_OP_MULTISAMPLE_STATE = 8,
    NVN_OP_POLYGON_STATE = 9,
    NVN_OP_VERTEX_ATTRIB_STATES = 10,
    NVN_OP_VERTEX_STREAM_STATES = 11,
    NVN_OP_VERTEX_BUFFERS = 12,
    NVN_OP_UNIFORM_BUFFERS = 13,
    NVN_OP_STORAGE_BUFFERS = 14,
    NVN_OP_TEXTURES = 15,
    NVN_OP_IMAGES = 16,
    NVN_OP_TEXTURE_POOL = 17,
    NVN_OP_SAMPLER_POOL = 18,
    NVN_OP_RENDER_TARGETS = 19,
    NVN_OP_VIEWPORTS = 20,
    NVN_OP_SCISSORS = 21,
    NVN_OP_DEPTH_RANGES = 22,
    NVN_OP_BLEND_COLOR = 23,
    NVN_OP_STENCIL_VALUE = 24,
    NVN_OP_PRIMITIVE_RESTART = 25,
    NVN_OP_ALPHA_REF = 26,     // stepped over by the renderer
    NVN_OP_DEPTH_BOUNDS = 27,  // stepped over
    NVN_OP_POLYGON_OFFSET = 28,
    NVN_OP_LINE_WIDTH = 29,   // stepped over
    NVN_OP_POINT_SIZE = 30,   // stepped over
    NVN_OP_SAMPLE_MASK = 31,  // stepped over
    NVN_OP_RENDER_ENABLE = 32,
    NVN_OP_CLEAR_COLOR = 33,
    NVN_OP_CLEAR_DEPTH_STENCIL = 34,
    NVN_OP_CLEAR_TEXTURE = 35,
    NVN_OP_CLEAR_BUFFER = 36,
    NVN_OP_DRAW_ARRAYS = 37,
    NVN_OP_DRAW_ELEMENTS = 38,
    NVN_OP_DRAW_ARRAYS_INDIRECT = 39,    // stepped over
    NVN_OP_DRAW_ELEMENTS_INDIRECT = 40,  // stepped over
    NVN_OP_DISPATCH = 41,
    NVN_OP_DISPATCH_INDIRECT = 42,  // stepped over
    NVN_OP_COPY_BUFFER = 43,
    NVN_OP_COPY_BUFFER_TO_TEXTURE = 44,
    NVN_OP_COPY_TEXTURE_TO_BUFFER = 45,
    NVN_OP_COPY_TEXTURE = 46,
    NVN_OP_DOWNSAMPLE = 47,
    NVN_OP_UPDATE_UNIFORM_BUFFER = 48,
    NVN_OP_FENCE_SYNC = 49,
    NVN_OP_WAIT_SYNC = 50,  // stepped over
    NVN_OP_BARRIER = 51,    // also the start of every recording; stepped over
    NVN_OP_SIGNAL_EVENT = 52,  // stepped over
    NVN_OP_WAIT_EVENT = 53,    // stepped over
    NVN_OP_REPORT_COUNTER = 54,
    NVN_OP_COPY_STRIDES = 57,
    NVN_OP_REPORT_VALUE = 60,
    NVN_OP_DEPTH_CLAMP = 61,  // stepped over
    NVN_OP_LAST = 61,
};

// Whether a record of the opcode counts against the game's command memory
// (all but 0, 2 and 51).
inline bool nvn_op_consumes(uint32_t op) { return op != NVN_OP_BARRIER && (op & 0x3D) != 0; }

struct NvnBufferRange {
    uint64_t address;  // guest address
    uint64_t size;
};
static_assert(sizeof(NvnBufferRange) == 16 && offsetof(NvnBufferRange, size) == 8, "NvnBufferRange layout");

struct NvnCopyRegion {
    int32_t x, y, z, width, height, depth;
};
static_assert(sizeof(NvnCopyRegion) == 24 && offsetof(NvnCopyRegion, depth) == 20, "NvnCopyRegion layout");

// One texture operand.
struct HostTextureRef {
    HostTexture* texture;  // 0 the guest texture's record, null without
    NvnTextureView view;   // 8 zero without a view
    uint8_t has_view;      // 36
    uint8_t zero[3];       // 37
    NvnCopyRegion region;  // 40 zero without a region
};
static_assert(sizeof(HostTextureRef) == 64 && offsetof(HostTextureRef, view) == 8 &&
                  offsetof(HostTextureRef, has_view) == 36 && offsetof(HostTextureRef, region) == 40,
              "HostTextureRef layout");

constexpr int NVN_COLOR_TARGETS = 8;

// Payload of op 19.
struct NvnRenderTargetBlock {
    HostTexture* color[NVN_COLOR_TARGETS];          // 0
    NvnTextureView color_view[NVN_COLOR_TARGETS];  // 64
    uint8_t color_has_view[NVN_COLOR_TARGETS];     // 288
    HostTexture* depth;                            // 296
    NvnTextureView depth_view;                     // 304
    uint8_t depth_has_view;                        // 332
    uint8_t zero[3];                               // 333
};
static_assert(sizeof(NvnRenderTargetBlock) == 336 && offsetof(NvnRenderTargetBlock, color_view) == 64 &&
                  offsetof(NvnRenderTargetBlock, color_has_view) == 288 &&
                  offsetof(NvnRenderTargetBlock, depth) == 296 && offsetof(NvnRenderTargetBlock, depth_view) == 304 &&
                  offsetof(NvnRenderTargetBlock, depth_has_view) == 332,
              "NvnRenderTargetBlock layout");
