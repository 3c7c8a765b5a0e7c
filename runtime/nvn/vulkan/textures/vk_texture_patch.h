// Small mechanisms between texture records and the frame: the replacement of
// one known texture of the game's title screen, the render scale that
// scalable targets follow, the presented-chain flag, and the tests that tell
// a render pass when a scalable or presented target must be cleared first.
#pragma once

#include <cstdint>

struct BackendTexture;
struct HostTexture;

// ---- The texture patch ----
// The patch data is game data, read from a file: the 64-bit FNV-1a digest of
// the patched texture's first 24,576 bytes (little-endian), the 12-character
// name of the scene whose start clears the scalable targets, then the 23,040
// bytes of replacement blocks (15 rows of 1,536 bytes). Loaded from
// "texpatch.bin" in the data folder on first use unless loaded before.
constexpr uint32_t TEXPATCH_WIDTH = 384, TEXPATCH_HEIGHT = 60;
constexpr uint64_t TEXPATCH_DIGEST_BYTES = 24576;
constexpr uint32_t TEXPATCH_ROW_BYTES = 1536, TEXPATCH_ROWS = 15;
constexpr uint32_t TEXPATCH_SCENE_CHARS = 12;
constexpr uint64_t TEXPATCH_FILE_BYTES = 8 + TEXPATCH_SCENE_CHARS + TEXPATCH_ROW_BYTES * TEXPATCH_ROWS;
// False (and no patch) when the file is missing or not of that size.
bool texpatch_load(const char* path);

// 0 for the patched texture (its digest matches), else -1. Logged once each way.
int32_t texpatch_identify(const HostTexture* texture);
// Overwrites level 0 of the patched texture with the replacement blocks
// (row i at i x row_stride); nothing for any other index, level or size.
void texpatch_apply(uint32_t index, uint32_t level, uint8_t* blocks, uint32_t width, uint32_t height,
                    uint32_t row_stride);
// The generation of the patches: always 0.
int32_t texpatch_generation();

// ---- Render scale ----
// The size of the game image relative to 1920 x 1080; (1, 1) at first.
void vk_render_scale_set(float x, float y);
void vk_render_scale_get(float* x, float* y);
// A texture record's scale when scalable, else (1, 1).
void vk_texture_scale(HostTexture* texture, float* x, float* y);

// ---- Presented chain ----
void vk_texture_mark_presented(HostTexture* texture);
bool vk_texture_is_presented(HostTexture* texture);

// ---- Target clears ----
// Once per presented frame: a change of the game's scene name to the
// patch file's scene (or any change with QUINTREL_CLEAR_ALL_LEVELS) raises
// the target generation.
void vk_scene_check();
uint32_t vk_target_generation();
// True once per generation change for each scalable target seen before it.
bool vk_target_generation_check(HostTexture* texture);
// True on the first pass of each frame into a scalable target while the
// render scale stretches x and y differently.
bool vk_target_frame_clear(HostTexture* texture);
// True on the first pass of each frame into a presented target while its
// scale stretches x and y differently.
bool vk_target_presented_clear(HostTexture* texture);
