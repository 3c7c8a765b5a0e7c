// The shader translator: turns one stage of the console GPU's 64-bit machine
// code into GLSL 460 text and reports the resources the program uses. Pure
// code: no Vulkan, no guest range; calls may run on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

enum : int32_t {
    kShaderStageVertex = 0,
    kShaderStageFragment = 1,
    kShaderStageGeometry = 2,
    kShaderStageCompute = 5,
};

// The largest program the translator takes, so that every text it hands out
// compiles in a few seconds. Blocks are branch targets (the cases of the
// switch frame) and conditional constructs ("if", "?", "&&", "||"):
// glslang's time grows with the square of the cases, and its recursion with
// the blocks in a row (a compile thread's stack overflows at some 37,000).
// Its time also grows with the text (the body, before the GLSL rewrite).
constexpr uint32_t kShaderMaxBlocks = 8192;
constexpr uint32_t kShaderMaxTextBytes = 2u << 20;

// Byte size of the header that starts vertex, fragment and geometry code.
constexpr uint32_t kShaderHeaderBytes = 128;
// Constant-buffer banks the records and the binding convention know.
constexpr int kShaderCbufBanks = 18;
// Bytes of one constant-buffer bank.
constexpr uint32_t kShaderCbufBankBytes = 0x10000;

// Filled by the caller for each translation: everything the text depends on
// besides the code and the stage (the translator reads no other setting).
struct ShaderTranslateOptions {
    uint8_t vertex_input_kind[32];   // per attribute location: 0 float, 1 int, 2 uint
    uint8_t colour_output_kind[8];   // per colour target, same codes
    uint8_t depth_half_range;        // rewrite clip z as (z + w) / 2 in the last vertex stage
    uint8_t flip_y;
    uint8_t flip_x;                  // also adds an entry to the render-scale table
    uint8_t pad0;
    uint32_t previous_stage_outputs; // output mask of the stage that feeds this one
    uint8_t glsl;                    // always 1
    uint8_t feeds_geometry;          // vertex stage followed by a geometry stage
    uint8_t gmem_by_address;         // global memory through buffer references
    uint8_t gmem_copies;             // global memory through the range table
    uint32_t reserved;               // not read by the translator
    // Bit n: the device has subgroup shuffles in stage n. A shuffle in
    // another stage (the vertex stage excepted, where it copies its source)
    // fails the translation.
    uint32_t subgroup_stages;
    uint32_t pad1;
    // The guest memory window that global memory instructions address.
    uint64_t gmem_window_base;
    uint64_t gmem_window_size;
};
static_assert(offsetof(ShaderTranslateOptions, colour_output_kind) == 32);
static_assert(offsetof(ShaderTranslateOptions, depth_half_range) == 40);
static_assert(offsetof(ShaderTranslateOptions, previous_stage_outputs) == 44);
static_assert(offsetof(ShaderTranslateOptions, glsl) == 48);
static_assert(offsetof(ShaderTranslateOptions, gmem_by_address) == 50);
static_assert(offsetof(ShaderTranslateOptions, gmem_copies) == 51);
static_assert(offsetof(ShaderTranslateOptions, reserved) == 52);
static_assert(offsetof(ShaderTranslateOptions, subgroup_stages) == 56);
static_assert(offsetof(ShaderTranslateOptions, gmem_window_base) == 64);
static_assert(offsetof(ShaderTranslateOptions, gmem_window_size) == 72);
static_assert(sizeof(ShaderTranslateOptions) == 80);

// The stages with subgroup shuffles on every device the renderer takes.
constexpr uint32_t kShaderSubgroupStagesDefault = (1u << kShaderStageFragment) | (1u << kShaderStageCompute);

struct TextureSlot {
    uint32_t handle_offset;  // byte offset of the handle word in the texture-handle bank
    uint8_t type;            // 0 1D, 1 2D, 2 3D, 3 cube, 4 2D array, 5 cube array, 6 1D array
    uint8_t depth_compare;
    uint8_t is_array;
    uint8_t pad;
};
static_assert(sizeof(TextureSlot) == 8);

// The result of one translation, owned by the caller (shader_translation_free).
struct ShaderTranslation {
    int32_t stage;
    uint32_t pad0;
    char* text;                         // GLSL 460, null when the translation failed
    uint32_t cbuf_mask;                 // bit b: bank b is read
    uint32_t cbuf_bytes[kShaderCbufBanks];  // bytes each bank needs (multiple of 256, at most 64 KiB)
    uint32_t cbuf_indexed_mask;         // banks read with a run-time index
    int32_t texture_count;
    TextureSlot textures[64];
    uint32_t input_mask;
    uint32_t output_mask;
    uint8_t writes_depth;
    uint8_t uses_discard;
    uint8_t writes_point_size;
    uint8_t uses_gmem;
    uint8_t uses_gmem_map;
    uint8_t writes_gmem_map;
    uint8_t uses_tint;
    uint8_t uses_render_scale;
    int32_t gs_emit_count;
    int32_t instruction_count;
    char error[256];                    // the first error, empty on success
};
static_assert(offsetof(ShaderTranslation, text) == 8);
static_assert(offsetof(ShaderTranslation, cbuf_mask) == 16);
static_assert(offsetof(ShaderTranslation, cbuf_bytes) == 20);
static_assert(offsetof(ShaderTranslation, cbuf_indexed_mask) == 92);
static_assert(offsetof(ShaderTranslation, texture_count) == 96);
static_assert(offsetof(ShaderTranslation, textures) == 100);
static_assert(offsetof(ShaderTranslation, input_mask) == 612);
static_assert(offsetof(ShaderTranslation, writes_depth) == 620);
static_assert(offsetof(ShaderTranslation, gs_emit_count) == 628);
static_assert(offsetof(ShaderTranslation, error) == 636);
static_assert(sizeof(ShaderTranslation) == 896);

// Translates size bytes of code (header included for the graphics stages) of
// the given stage. Always returns a record; on failure text is null and error
// holds the message.
ShaderTranslation* shader_translate(const void* code, size_t size, int32_t stage,
                                    const ShaderTranslateOptions* options);
// Frees the text and the record; null is allowed.
void shader_translation_free(ShaderTranslation* t);
