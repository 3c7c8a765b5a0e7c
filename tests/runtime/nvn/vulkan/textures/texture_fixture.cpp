/*
 * Builds host texture records for the backend texture tests, reads one level back from a backend
 * texture's image, and deswizzles block-linear storage byte by byte as a reference. make_texture
 * copies the description into a guest builder and lets texture_layout_from_builder compute the
 * layout. read_level records an image-to-buffer copy between full barriers on the main command
 * buffer and waits for it. naive_deswizzle maps each output byte to its GOB address on its own,
 * with no shortcuts.
 */
#include "runtime/nvn/vulkan/textures/texture_fixture.h"

#include <cstring>

#include "nvn/texture_builder.h"
#include "nvn/texture_layout.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/textures/vk_texture.h"

HostTexture make_texture(const TextureDesc& d, uint64_t address) {
    GuestTextureBuilder b = {};
    b.target = d.target, b.format = d.format, b.width = d.width, b.height = d.height, b.depth = d.depth;
    b.levels = d.levels, b.samples = d.samples, b.flags = d.flags, b.stride = d.stride;
    HostTexture t = {};
    texture_layout_from_builder(&b, &t.layout);
    t.target = d.target, t.format = d.format, t.flags = d.flags;
    t.width = d.width, t.height = d.height, t.depth = d.depth;
    // A description with 0 levels is stored as 1 level.
    t.levels = d.levels ? d.levels : 1;
    t.samples = d.samples;
    t.stride = d.stride;
    t.address = address;
    return t;
}

std::vector<uint8_t> read_level(const BackendTexture* r, uint32_t aspect, uint32_t level, uint32_t layer,
                                uint32_t texel_bytes, bool block4) {
    // Mip extents halve at each level but are clamped to 1: a width of 16 at level 5 shifts to 0
    // and becomes 1.
    const uint32_t w = r->width >> level ? r->width >> level : 1;
    const uint32_t h = r->height >> level ? r->height >> level : 1;
    const uint32_t d = r->depth >> level ? r->depth >> level : 1;
    // Block formats count 4x4 blocks, rounding up: a 6x6 level is 2x2 blocks of texel_bytes each.
    const uint64_t size = block4 ? uint64_t((w + 3) / 4) * ((h + 3) / 4) * d * texel_bytes
                                 : uint64_t(w) * h * d * texel_bytes;
    RingSpan rb = vk_readback_buffer(size);
    VkCommandBuffer cb = vk_cmd_main();
    vk_cmd_full_barrier(cb);
    VkBufferImageCopy c = {};
    // An image with depth above 1 is addressed at array layer 0, so layer takes effect only for
    // images of depth 1.
    c.imageSubresource = {aspect, level, r->depth > 1 ? 0 : layer, 1};
    c.imageExtent = {w, h, d};
    vkCmdCopyImageToBuffer(cb, r->image, VK_IMAGE_LAYOUT_GENERAL, rb.buffer, 1, &c);
    vk_cmd_full_barrier(cb);
    vk_flush_and_wait();
    rb = vk_readback_buffer(size);
    return std::vector<uint8_t>(rb.host, rb.host + size);
}

// A GOB is 64 bytes by 8 rows, 512 bytes. A block is 2^h GOBs high and 2^d deep, and blocks lie
// gobs_wide to a row. Inside a GOB, byte (x, y) lands at ((x%64)/32)*256 + ((y%8)/2)*64 +
// ((x%32)/16)*32 + (y%2)*16 + x%16. For example, x=40, y=3 gives 256+64+0+16+8 = 344.
std::vector<uint8_t> naive_deswizzle(const uint8_t* level, uint32_t row_bytes, uint32_t rows, uint32_t slices,
                                     uint32_t h, uint32_t d) {
    std::vector<uint8_t> out(size_t(row_bytes) * rows * slices);
    const uint32_t gobs_wide = (row_bytes + 63) / 64;
    const uint32_t blocks_high = (rows + (8u << h) - 1) / (8u << h);
    const uint64_t block_bytes = 512ull << (h + d);
    for (uint32_t z = 0; z < slices; ++z)
        for (uint32_t y = 0; y < rows; ++y)
            for (uint32_t x = 0; x < row_bytes; ++x) {
                // The block index counts block slabs in z, then block rows, then columns. Inside a
                // block, the GOBs of each z slice stack in y, and the slices follow one another.
                const uint64_t block = (uint64_t(z >> d) * blocks_high + y / (8u << h)) * gobs_wide + x / 64;
                const uint64_t gob = (uint64_t(z & ((1u << d) - 1)) << h) + ((y / 8) & ((1u << h) - 1));
                const uint32_t in_gob = ((x % 64) / 32) * 256 + ((y % 8) / 2) * 64 + ((x % 32) / 16) * 32 +
                                        (y % 2) * 16 + x % 16;
                out[(size_t(z) * rows + y) * row_bytes + x] = level[block * block_bytes + gob * 512 + in_gob];
            }
    return out;
}
