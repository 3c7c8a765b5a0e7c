// Backend textures: the Vulkan image behind each distinct texture storage.
// Textures over the same guest storage with the same shape share one record;
// scalable records (the game's full-screen targets) follow the render scale;
// images, allocations and views are destroyed only after the GPU finished the
// submission that was being recorded when they were dropped.
//
// Entry points for draws, copies and presentation: vk_texture_get (upload
// when sampled) and vk_texture_get_for_write (vk_texture_upload.h), then
// vk_texture_for_type / vk_image_view (vk_image_view.h) for views.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

#include "nvn/vulkan/device/vk_alloc.h"
#include "nvn/vulkan/textures/tex_change.h"

struct HostTexture;

struct BackendTexture {
    VkImage image;
    VmaAllocation allocation;
    uint32_t format;     // VkFormat of the image
    uint32_t view_type;  // VkImageViewType of the image's own full view
    uint32_t width, height;  // render-scaled when scalable
    uint32_t depth;      // 3D depth, else 1
    uint32_t layers;
    uint32_t levels;
    uint32_t samples;    // 1, or the sample count
    uint32_t aspect;     // VkImageAspectFlags
    uint8_t gpu_written;  // the GPU's content counts: sampling no longer uploads
    TexChangeState change;  // change detection (vk_texture_upload.h)
    uint32_t write_stamp;    // the page tracking's epoch of the last look
    uint8_t scalable;
    uint8_t presented;  // the presented-chain flag (vk_texture_patch.h)
    uint64_t presented_clear_frame;
    uint64_t frame_clear_frame;
    uint32_t target_generation;
    float scale_x, scale_y;  // the render scale the image was made for (1, 1 when not scalable)
    // Software decoding: ASTC block size and sRGB, or the BC kind (1..10).
    uint8_t astc_block_width, astc_block_height, astc_srgb;
    uint8_t bc_kind;
    int32_t patch;  // 1: the patched texture; 0 not (yet) recognised
    int32_t patch_generation;
    int32_t live_index;  // one-based position of the creating texture in the live list, 0 none
    int32_t refs;        // the creating texture plus each texture that shares the record
};

// Get or create the record of a texture (never null): sharing by storage,
// and re-creation of a scalable image when the render scale changed.
BackendTexture* vk_texture_record(HostTexture* texture);
// Creates the record's image for the texture and fills its format, extent,
// levels, layers, samples, aspect and view type; the image's first layout
// change (and a depth clear) go to the upload command buffer.
void vk_texture_image_create(HostTexture* texture, BackendTexture* record);
// Forgets the record's views and puts its image on the deferred list.
void vk_texture_image_drop(BackendTexture* record);
// The back end of nvnTextureFinalize (vk_calls.h): detaches the record, drops
// one reference and frees the record when none is left.
// void vk_texture_release(HostTexture* texture);  -- declared in vk_calls.h
// At a reboot, with the device idle: frees every record.
void vk_textures_release_all();
// Live textures (creating textures of records), and vk_texture_release calls so far.
uint32_t vk_textures_live();
uint64_t vk_textures_released();

// Called with each record about to be freed (under the texture lock, on the
// thread that frees it), so that memos holding the record forget it; at most
// 8 listeners, registered once.
void vk_texture_on_free(void (*listener)(BackendTexture* record));
// Host texture records released since the last run (nvnTextureFinalize frees
// them right after the release, on any game thread): the recording thread
// hands each to the listeners before it reads textures it holds (the
// executor does so before every list), so that shadow targets, feedback
// slots and other memos keyed by host record forget it before a new texture
// can reuse the address. The pointer is only compared, never read. At most 8
// listeners, registered once.
void vk_texture_on_release(void (*listener)(const HostTexture* texture));
void vk_textures_released_run();

// Deferred destruction: each returns the submission number it waits for.
uint64_t vk_defer_image_free(VkImage image, VmaAllocation allocation);
uint64_t vk_defer_view_free(VkImageView view);
// Destroys what the GPU has finished with (vk_submit runs it for every submission).
void vk_deferred_free_run();
// Images and views waiting on the deferred list.
uint32_t vk_deferred_count();

// The lock of the texture tables (records, alias table, live and deferred
// lists, view cache): taken inside the calls above; exposed for the view cache.
void vk_textures_lock();
void vk_textures_unlock();

// ---- Rules kept apart so they can be checked alone ----

// Whether a texture is one of the game's full-screen targets that follow the
// render scale (no_scale: QUINTREL_NO_SCALE).
bool vk_texture_scalable(uint32_t target, uint32_t samples, uint32_t flags, uint32_t width, uint32_t height,
                         bool no_scale);
// The image shape of a texture: type, extent, layers, levels and samples,
// clamped to the device's limits.
struct VkTextureShape {
    VkImageType type;
    uint32_t width, height, depth, layers, levels, samples;
    VkImageViewType view_type;
};
struct VkTextureLimits {
    uint32_t max_1d, max_2d, max_3d, max_cube, max_layers;
};
VkTextureShape vk_texture_shape(const HostTexture* texture, float scale_x, float scale_y,
                                const VkTextureLimits& limits);
