// Texture upload: before a texture is sampled, the renderer decides whether
// its guest bytes may have changed (tex_change.h) and copies them into the
// image again if so, de-swizzled, decoded in software where the device cannot
// sample the format, widened from 3-byte texels, patched. Textures the GPU
// wrote are not uploaded again: their GPU content counts.
#pragma once

#include <cstdint>

#include "nvn/vulkan/textures/tex_change.h"

struct BackendTexture;
struct HostTexture;

// The record of a texture for sampling (uploaded when its guest bytes
// changed) or for writing (a render target, copy destination or presented
// image: its guest content is uploaded once when it has any, then the record
// is GPU-written). Never null.
BackendTexture* vk_texture_get(HostTexture* texture, bool for_write);
inline BackendTexture* vk_texture_get_for_write(HostTexture* texture) { return vk_texture_get(texture, true); }
// Decides and uploads.
void vk_texture_upload(HostTexture* texture, BackendTexture* record);

// The counters of the profiling report; reset_unwritten clears `unwritten`.
TextureUploadStats vk_texture_upload_stats(bool reset_unwritten);

// The CPU wrote guest memory (nvnMemoryPoolFlushMappedRange,
// nvnBufferFlushMappedRange, nvnTextureWriteTexels): the renderer finds
// changed texture bytes by itself, so the hint is only counted.
// void vk_guest_write_hint(uint64_t address, uint64_t size);  -- vk_calls.h
struct VkWriteHints {
    uint64_t count, last_address, last_size;
};
VkWriteHints vk_write_hints();

// ---- Parts kept apart so they can be checked alone ----

// Widens 3-byte texels to 4 with an alpha of 255.
void vk_widen_rgb8(const uint8_t* in, uint8_t* out, uint64_t texels);
// R4G4B4A4 (red in the top 4 bits of each 16-bit texel) to RGBA8.
void vk_widen_rgba4(const uint8_t* in, uint8_t* out, uint64_t texels);
