// Image views of backend textures (and of any record of their shape, such as
// the renderer's work images), cached by record and shape; the zero-filled
// images that stand in for empty or unusable bindings; depth copies of
// colour textures sampled with depth comparison; the first layout change of
// every new image.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

struct BackendTexture;
struct HostTexture;
struct NvnTextureView;

// The cached view of the record's image (created on first use); null when it
// cannot be made (logged, the first 20 times).
VkImageView vk_image_view(BackendTexture* record, uint32_t view_type, uint32_t format, uint32_t base_level,
                          uint32_t level_count, uint32_t base_layer, uint32_t layer_count,
                          VkComponentMapping swizzle, uint32_t aspect);
// Forgets every cached view of the record (destroyed after the submission
// being recorded); for work images whose image is replaced or freed.
void vk_image_views_drop(BackendTexture* record);
// Raised whenever cached views may have been destroyed: memos of views are
// valid while it stays the same.
uint32_t vk_view_generation();
// Raises it: what a memoised binding read has changed (a copy alias went).
void vk_view_generation_raise();
// Views created so far.
uint64_t vk_views_created();
// A colour texture's level 0 and layer 0 as a picture to show or save: an
// sRGB image is read through its UNORM format, so that the stored values
// pass through. Null for a record without image or colour aspect.
VkImageView vk_picture_view(BackendTexture* record);

// The view of a texture binding (attachment false: sampled, with the shader's
// wanted type 0 1D, 1 2D, 2 3D, 3 cube, 4 2D array, 5 cube array, 6 1D array)
// or of a render-pass attachment (one level and layer, 2D). view: the binding's
// texture view, or null. Fetches the texture (vk_texture_get).
VkImageView vk_texture_for_type(HostTexture* texture, const NvnTextureView* view, bool attachment,
                                uint32_t wanted);
// The sampled view of a texture binding over another record of the same
// shape: the source of a copy alias whose destination the texture is.
VkImageView vk_texture_view_from(HostTexture* texture, BackendTexture* from, const NvnTextureView* view,
                                 uint32_t wanted);
// The zero-filled 1x1 RGBA8 image of a wanted type, made on first use.
VkImageView vk_null_view(uint32_t wanted);
// A depth view for a colour texture (R32_SFLOAT or R16_UNORM) a shader samples
// with depth comparison: a depth copy refreshed once per submission; null
// when the texture cannot have one.
VkImageView vk_depth_compare_view(HostTexture* texture);

// Records the first transition of a new image (UNDEFINED to GENERAL, all
// levels and layers of the aspect).
void vk_image_init_general(VkCommandBuffer cb, VkImage image, uint32_t aspect);
