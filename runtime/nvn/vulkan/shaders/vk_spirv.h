// GLSL to SPIR-V: shaderc with one compiler per thread, and the disk cache of
// compiled modules under "cache/spirv" (relative to the data folder), kept
// below its size limit by a trim thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Stage numbers: 0 vertex, 1 fragment, 2 geometry, anything above compute.
constexpr int32_t VK_STAGE_VERTEX = 0;
constexpr int32_t VK_STAGE_FRAGMENT = 1;
constexpr int32_t VK_STAGE_GEOMETRY = 2;
constexpr int32_t VK_STAGE_COMPUTE = 5;

constexpr uint32_t SPIRV_MAGIC = 0x07230203;
// The largest id bound the walkers accept; a module declaring more is refused.
constexpr uint32_t SPIRV_ID_BOUND_MAX = 1u << 20;

// Proves shaderc works (fatal "FATAL: shaderc_compiler_initialize failed"
// otherwise) and, unless QUINTREL_NO_SPIRV_PRUNE is set, starts the trim
// thread. Called once by vk_init.
void vk_shaderc_init();

// SPIR-V words of the text (malloc'd, the caller frees) or null when it does
// not compile; *words_out gets the word count. tag names the shader in error
// lines ("vs", "fs", "gs", "cs", "ahead" or a built-in's name).
uint32_t* vk_glsl_to_spirv(const char* text, int32_t stage, const char* tag, size_t* words_out);

// Whether the cache holds a file for the text (larger than 20 bytes); a hit
// counts as a use for the trim.
bool vk_spirv_cached(const char* text, int32_t stage);

// shaderc compiles this process made (cache hits are not counted).
uint64_t vk_shaderc_compiles();

// ---- Parts kept apart so they can be checked alone ----

// The cache file's 64-bit name for the text, stage and optimisation switch.
uint64_t vk_spirv_cache_name(const char* text, int32_t stage, bool optimise);

// Whether the words are a module the walkers can step through: at least five
// words, the magic, an id bound of at most SPIRV_ID_BOUND_MAX, and every
// instruction's word count non-zero and inside the module.
bool vk_spirv_well_formed(const uint32_t* words, size_t count);

// Decorates every floating-point arithmetic result (and GLSL.std.450 Fma)
// that is not yet NoContraction with NoContraction, so that no
// multiply-add is fused. Returns the new module (malloc'd; *count updated) or
// null when nothing changes (no type declaration, or no such result).
uint32_t* vk_spirv_no_contraction(const uint32_t* words, size_t* count);

// One pass of the trim over a cache folder: removes abandoned temporary files
// older than a day and, when the ".spv" files exceed 640 MiB, the least
// recently used ones until at most 480 MiB remain (one log line). Returns the
// number of ".spv" files removed.
size_t vk_spirv_trim(const char* dir);
