// Textures and texture views: builder defaults, storage sizes and
// alignments, the host record, views with their presence bits and the CPU
// upload of texels into the pool's memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nvn/host_texture.h"
#include "nvn/nvn_memory.h"
#include "nvn/texture_builder.h"
#include "nvn/texture_view.h"
#include "nvn/vulkan/textures/vk_texture.h"
#include "nvn/vulkan/textures/vk_texture_upload.h"
#include "nvn_harness.h"
#include "support/test_output.h"

namespace {

// The pool's storage starts 1 MiB into the guest heap and spans 1 MiB, so the texture offsets used
// below, up to 0x40000 plus a few rows, stay inside it.
constexpr uint64_t kPoolStorage = GUEST_HEAP_BASE + 0x100000;
constexpr uint64_t kPoolSize = 0x100000;

// Holds one harness and one memory pool initialized over kPoolStorage. Each helper allocates fresh
// guest memory from the same harness, so every handle stays valid for the fixture's lifetime.
struct TextureFixture {
    NvnHarness h;
    uint64_t pool = 0;

    TextureFixture() {
        uint64_t b = h.alloc(sizeof(GuestMemoryPoolBuilder));
        pool = h.alloc(64);
        h.call("nvnMemoryPoolBuilderSetDefaults", {b});
        h.call("nvnMemoryPoolBuilderSetStorage", {b, kPoolStorage, kPoolSize});
        // Initialize is expected to return 1, and every texture below is given this pool.
        EXPECT_EQ(h.call("nvnMemoryPoolInitialize", {pool, b}), 1u);
        // Zeroed after initialization, so tests can compare the whole storage against a zero or
        // reference image and catch any stray write.
        memset(guest(kPoolStorage), 0, kPoolSize);
    }

    // A builder after SetDefaults with these fields.
    uint64_t builder(uint32_t target, uint32_t format, uint32_t w, uint32_t height, uint32_t depth,
                     uint32_t flags = 0, uint64_t stride = 0) {
        // Every field is set explicitly after SetDefaults. With flags 0 and stride 0 the size
        // table shows block-linear storage, while flags 0x10 or 0x40 give linear storage.
        uint64_t b = h.alloc(sizeof(GuestTextureBuilder));
        h.call("nvnTextureBuilderSetDefaults", {b});
        h.call("nvnTextureBuilderSetTarget", {b, target});
        h.call("nvnTextureBuilderSetFormat", {b, format});
        h.call("nvnTextureBuilderSetSize3D", {b, w, height, depth});
        h.call("nvnTextureBuilderSetFlags", {b, flags});
        h.call("nvnTextureBuilderSetStride", {b, stride});
        return b;
    }

    uint64_t texture(uint64_t builder, uint64_t offset = 0) {
        // SetStorage writes into the builder, so reusing one builder with another offset gives a
        // second texture at a different address.
        h.call("nvnTextureBuilderSetStorage", {builder, pool, offset});
        uint64_t t = h.alloc(64);
        EXPECT_EQ(h.call("nvnTextureInitialize", {t, builder}), 1u);
        return t;
    }

    // Six int32 fields in the order x, y, z, width, height, depth, forming the 24-byte layout that
    // nvnTextureWriteTexels reads.
    uint64_t region(int32_t x, int32_t y, int32_t z, int32_t w, int32_t height, int32_t depth) {
        uint64_t r = h.alloc(24);
        int32_t* p = h.at<int32_t>(r);
        p[0] = x, p[1] = y, p[2] = z, p[3] = w, p[4] = height, p[5] = depth;
        return r;
    }

    uint64_t data(size_t size, uint8_t seed) {
        uint64_t d = h.alloc(size);
        // Byte i is seed + 7i + i/256, truncated to 8 bits. With seed 3 the bytes run 3, 10, 17,
        // and byte 256 is 4 rather than 3. A row or slice placed wrongly therefore changes the
        // comparison.
        for (size_t i = 0; i < size; i++) guest(d)[i] = (uint8_t)(seed + i * 7 + (i >> 8));
        return d;
    }
};

TEST(NvnTexture, BuilderDefaultsAndSizes) {
    TextureFixture f;
    NvnHarness& h = f.h;
    uint64_t b = h.alloc(sizeof(GuestTextureBuilder));
    // The builder is filled with 0xEE and given a device before SetDefaults. The device getter
    // still returns 0xDE5 afterwards, so SetDefaults keeps the device field.
    memset(guest(b), 0xEE, sizeof(GuestTextureBuilder));
    h.call("nvnTextureBuilderSetDevice", {b, 0xDE5});
    h.call("nvnTextureBuilderSetDefaults", {b});
    EXPECT_EQ(h.call("nvnTextureBuilderGetDevice", {b}), 0xDE5u);
    EXPECT_EQ(h.call("nvnTextureBuilderGetTarget", {b}), 1u);
    EXPECT_EQ(h.call("nvnTextureBuilderGetWidth", {b}), 1u);
    EXPECT_EQ(h.call("nvnTextureBuilderGetHeight", {b}), 1u);
    EXPECT_EQ(h.call("nvnTextureBuilderGetDepth", {b}), 1u);
    EXPECT_EQ(h.call("nvnTextureBuilderGetLevels", {b}), 1u);
    EXPECT_EQ(h.call("nvnTextureBuilderGetFormat", {b}), 0u);
    EXPECT_EQ(h.call("nvnTextureBuilderGetFlags", {b}), 0u);
    EXPECT_EQ(h.call("nvnTextureBuilderGetStride", {b}), 0u);
    uint64_t out = h.alloc(16);
    h.call("nvnTextureBuilderGetSwizzle", {b, out, out + 4, out + 8, out + 12});
    EXPECT_EQ(std::vector<uint32_t>(h.at<uint32_t>(out), h.at<uint32_t>(out) + 4), (std::vector<uint32_t>{2, 3, 4, 5}));

    h.call("nvnTextureBuilderSetSize3D", {b, 5, 6, 7});
    // SetSize1D resets height and depth to 1, and SetSize2D resets depth, even after a 3D size was
    // set.
    h.call("nvnTextureBuilderSetSize1D", {b, 64});
    EXPECT_EQ(h.call("nvnTextureBuilderGetWidth", {b}), 64u);
    EXPECT_EQ(h.call("nvnTextureBuilderGetHeight", {b}), 1u);
    EXPECT_EQ(h.call("nvnTextureBuilderGetDepth", {b}), 1u);
    h.call("nvnTextureBuilderSetSize3D", {b, 5, 6, 7});
    h.call("nvnTextureBuilderSetSize2D", {b, 8, 9});
    EXPECT_EQ(h.call("nvnTextureBuilderGetDepth", {b}), 1u);

    // The packaged layout word: 8 bytes from the pointer, 0 for null; never answered.
    uint64_t word = h.alloc(8);
    *h.at<uint64_t>(word) = 3;
    h.call("nvnTextureBuilderSetPackagedTextureLayout", {b, word});
    EXPECT_EQ(h.at<GuestTextureBuilder>(b)->packaged_layout, 3u);
    EXPECT_EQ(h.call("nvnTextureBuilderGetPackagedTextureLayout", {b}), 0u);
    h.call("nvnTextureBuilderSetPackagedTextureLayout", {b, 0});
    EXPECT_EQ(h.at<GuestTextureBuilder>(b)->packaged_layout, 0u);

    // Format 37 is 4 bytes per texel, so 1000 texels make 4000 bytes. Linear 2D is stride times
    // height, 256 * 10 = 2560, and flag 0x40 counts as linear like 0x10. Block-linear 256x256 is
    // 256*256*4 = 262144, with 512-byte alignment. The linear BC1 row multiplies the 512 stride by
    // all 64 texel rows.
    struct Size {
        const char* what;
        uint32_t target, format, w, height, depth, flags;
        uint64_t stride, size, alignment;
    } sizes[] = {
        {"buffer texture", 10, 37, 1000, 1, 1, 0, 0, 4000, 32},
        {"linear 2D", 1, 37, 64, 10, 1, 0x10, 256, 2560, 32},
        {"linear by flag 0x40", 1, 37, 64, 10, 1, 0x40, 256, 2560, 32},
        {"block-linear RGBA8 256x256", 1, 37, 256, 256, 1, 0, 0, 262144, 512},
        {"linear BC1 of height 64: texels, not rows", 1, 65, 128, 64, 1, 0x10, 512, 32768, 32},
    };
    for (const Size& s : sizes) {
        uint64_t tb = f.builder(s.target, s.format, s.w, s.height, s.depth, s.flags, s.stride);
        EXPECT_EQ(h.call("nvnTextureBuilderGetStorageSize", {tb}), s.size) << s.what;
        EXPECT_EQ(h.call("nvnTextureBuilderGetStorageAlignment", {tb}), s.alignment) << s.what;
    }
    // The texture made from the linear BC1 builder counts rows of blocks.
    uint64_t t = f.texture(f.builder(1, 65, 128, 64, 1, 0x10, 512));
    // The texture divides the height into rows of 4-texel blocks: 512 * 64/4 = 8192, a quarter of
    // the builder's answer.
    EXPECT_EQ(h.call("nvnTextureGetStorageSize", {t}), 8192u);

    for (const char* zero : {"nvnTextureBuilderGetSparseTileLayout", "nvnTextureBuilderGetZCullStorageSize",
                             "nvnTextureBuilderGetStorageClass", "nvnTextureBuilderGetRawStorageClass"})
        EXPECT_EQ(h.call(zero, {b}), 0u) << zero;
}

TEST(NvnTexture, TheRecordAnswersFromTheBuilder) {
    TextureFixture f;
    NvnHarness& h = f.h;
    uint64_t b = f.builder(4, 37, 32, 16, 3);
    // Levels 0 is asked for, yet the texture reports 1 level. Swizzle 0x103 comes back as 3.
    h.call("nvnTextureBuilderSetLevels", {b, 0});
    h.call("nvnTextureBuilderSetSamples", {b, 2});
    h.call("nvnTextureBuilderSetDepthStencilMode", {b, 1});
    h.call("nvnTextureBuilderSetSwizzle", {b, 5, 4, 0x103, 2});
    uint64_t first = f.texture(b, 0x2000);
    // A buffer made between the two textures takes the debug ID in between, so buffers and
    // textures draw on one counter.
    uint64_t buffer_id = [&] {
        uint64_t bb = h.alloc(32), buf = h.alloc(40);
        h.call("nvnBufferBuilderSetStorage", {bb, f.pool, 0, 16});
        h.call("nvnBufferInitialize", {buf, bb});
        return h.call("nvnBufferGetDebugID", {buf});
    }();
    uint64_t second = f.texture(b, 0x3000);
    uint64_t id1 = h.call("nvnTextureGetDebugID", {first});
    EXPECT_EQ(buffer_id, id1 + 1);
    EXPECT_EQ(h.call("nvnTextureGetDebugID", {second}), id1 + 2);

    EXPECT_EQ(h.call("nvnTextureGetTarget", {first}), 4u);
    EXPECT_EQ(h.call("nvnTextureGetWidth", {first}), 32u);
    EXPECT_EQ(h.call("nvnTextureGetHeight", {first}), 16u);
    EXPECT_EQ(h.call("nvnTextureGetDepth", {first}), 3u);
    EXPECT_EQ(h.call("nvnTextureGetLevels", {first}), 1u);
    EXPECT_EQ(h.call("nvnTextureGetFormat", {first}), 37u);
    EXPECT_EQ(h.call("nvnTextureGetSamples", {first}), 2u);
    EXPECT_EQ(h.call("nvnTextureGetDepthStencilMode", {first}), 1u);
    EXPECT_EQ(h.call("nvnTextureGetTextureAddress", {first}), kPoolStorage + 0x2000);
    EXPECT_EQ(h.call("nvnTextureGetMemoryOffset", {first}), 0x2000u);
    // The texture returns 0 for its pool even though it has one; the pool is reached through the
    // host record instead.
    EXPECT_EQ(h.call("nvnTextureGetMemoryPool", {first}), 0u);
    uint64_t out = h.alloc(16);
    h.call("nvnTextureGetSwizzle", {first, out, out + 4, out + 8, out + 12});
    EXPECT_EQ(std::vector<uint32_t>(h.at<uint32_t>(out), h.at<uint32_t>(out) + 4), (std::vector<uint32_t>{5, 4, 3, 2}));
    // The guest texture's first 8 bytes hold the HostTexture pointer, just as the pool's first 8
    // bytes hold its HostMemoryPool. Depth 3 with target 4 shows up as 3 layers.
    HostTexture* rec = *h.at<HostTexture*>(first);
    EXPECT_EQ(rec->layout.layers, 3u);
    EXPECT_EQ(rec->pool, *h.at<HostMemoryPool*>(f.pool));
    // For this block-linear texture, the size query matches blocklinear_size on the record's
    // layout.
    EXPECT_EQ(h.call("nvnTextureGetStorageSize", {first}), blocklinear_size(&rec->layout));

    // A texture compared with itself gives 1. Two textures from the same builder at different
    // offsets give 0.
    EXPECT_EQ(h.call("nvnTextureCompare", {first, first}), 1u);
    EXPECT_EQ(h.call("nvnTextureCompare", {first, second}), 0u);

    // Labels keep at most 63 characters.
    std::string label(100, 'q');
    h.call("nvnTextureSetDebugLabel", {first, h.string(label.c_str())});
    EXPECT_EQ(std::string(rec->label), label.substr(0, 63));

    // A texture without a pool has no address and is made all the same.
    uint64_t nb = f.builder(1, 37, 4, 4, 1);
    uint64_t bare = h.alloc(64);
    EXPECT_EQ(h.call("nvnTextureInitialize", {bare, nb}), 1u);
    EXPECT_EQ(h.call("nvnTextureGetTextureAddress", {bare}), 0u);

    // Video textures are logged.
    uint64_t vb = f.builder(1, 37, 8, 8, 1, 0x2);
    // Flag 0x2 makes initialization write a line to stderr. It gives the size, format 37 as 0x25,
    // the flags, the target, the address in hex with no prefix, and the stride.
    std::string log = stderr_of([&] { f.texture(vb); });
    EXPECT_NE(log.find("[nvn] video texture 0x"), std::string::npos) << log;
    EXPECT_NE(log.find(": 8x8 fmt 0x25 flags 0x2 target 1 addr 7240100000 stride 0\n"), std::string::npos) << log;

    uint64_t released = vk_textures_released();
    // Finalize clears the record pointer and releases one Vulkan texture. Getters then answer 0
    // from the cleared object.
    h.call("nvnTextureFinalize", {first});
    EXPECT_EQ(*h.at<uint64_t>(first), 0u);
    EXPECT_EQ(vk_textures_released(), released + 1);
    EXPECT_EQ(h.call("nvnTextureGetWidth", {first}), 0u);
}

TEST(NvnTexture, WriteTexelsSwizzlesIntoThePool) {
    TextureFixture f;
    NvnHarness& h = f.h;
    // RGBA8 40 x 20: 160-byte rows, block height 2^2.
    uint64_t t = f.texture(f.builder(1, 37, 40, 20, 1), 0x1000);
    // 40 * 20 * 4 = 3200 bytes, one tightly packed slice.
    uint64_t data = f.data(40 * 20 * 4, 3);
    std::vector<uint8_t> expect(kPoolSize, 0);
    // The reference image is built by swizzling the same data into a zeroed copy of the pool at
    // offset 0x1000. Comparing all 1 MiB also proves nothing else changed.
    blocklinear_swizzle(guest(data), expect.data() + 0x1000, 40, 20, 1, 4, 2, 0);
    // A region depth of 0 covers one slice.
    h.call("nvnTextureWriteTexels", {t, 0, f.region(0, 0, 0, 40, 20, 0), data});
    EXPECT_EQ(memcmp(guest(kPoolStorage), expect.data(), kPoolSize), 0);
    // Texel (33, 9) lands where the GOB formula puts it: GOB column 2, GOB row 1.
    uint64_t at = 2 * (512 << 2) + 512 + ((9 >> 1) & 3) * 64 + (9 & 1) * 16 + ((132 - 128) & 15) + 256 * 0;
    EXPECT_EQ(memcmp(guest(kPoolStorage + 0x1000 + at), guest(data + 9 * 160 + 33 * 4), 4), 0);
    // The write hints report the texture's start and its full storage size, not just the bytes the
    // region covered.
    VkWriteHints c = vk_write_hints();
    EXPECT_EQ(c.last_address, kPoolStorage + 0x1000);
    EXPECT_EQ(c.last_size, h.call("nvnTextureGetStorageSize", {t}));

    // A linear texture takes its rows at the stride.
    uint64_t lt = f.texture(f.builder(1, 37, 4, 3, 1, 0x10, 32), 0x40000);
    uint64_t ld = f.data(4 * 3 * 4, 9);
    h.call("nvnTextureWriteTexels", {lt, 0, f.region(0, 0, 0, 4, 3, 1), ld});
    for (int row = 0; row < 3; row++)
        EXPECT_EQ(memcmp(guest(kPoolStorage + 0x40000 + row * 32), guest(ld + row * 16), 16), 0) << row;
    // The padding after row 0 stays zero, so rows are placed at the stride rather than packed.
    EXPECT_EQ(guest(kPoolStorage + 0x40000 + 16)[0], 0);
}

TEST(NvnTexture, WriteTexelsSkipsWhatItCannotDo) {
    TextureFixture f;
    NvnHarness& h = f.h;
    uint64_t t = f.texture(f.builder(1, 37, 16, 8, 1), 0x1000);
    // 2048 bytes, four 16x8 slices, so the four-slice row fails on the texture's storage, not on
    // the data.
    uint64_t data = f.data(16 * 8 * 4 * 4, 1);
    struct Case {
        const char* what;
        uint64_t texture, region, data;
        const char* line;
    } cases[] = {
        {"offset", t, f.region(1, 0, 0, 16, 8, 1), data, "[nvn] partial WriteTexels not implemented\n"},
        {"narrower", t, f.region(0, 0, 0, 15, 8, 1), data, "[nvn] partial WriteTexels not implemented\n"},
        {"no region", t, 0, data, "[nvn] partial WriteTexels not implemented\n"},
        {"four slices of a 2D texture", t, f.region(0, 0, 0, 16, 8, 4), data,
         "[nvn] WriteTexels skipped: region past the texture's storage (texture 16x8 addr 7240101000)\n"},
        {"data outside guest memory", t, f.region(0, 0, 0, 16, 8, 1), GUEST_RANGE_END - 100,
         "[nvn] WriteTexels skipped: texel data outside guest memory"},
        {"no storage", 0, f.region(0, 0, 0, 16, 8, 1), data,
         "[nvn] WriteTexels skipped: no storage (texture 16x8 addr 0)\n"},
    };
    // Built from a builder that never got SetStorage, so it has no address. The no-storage row
    // runs against it.
    uint64_t bare = h.alloc(64);
    EXPECT_EQ(h.call("nvnTextureInitialize", {bare, f.builder(1, 37, 16, 8, 1)}), 1u);
    for (Case& c : cases) {
        if (c.texture == 0) c.texture = bare;
        // Only the first 64 KiB are reset before each case and checked after it.
        memset(guest(kPoolStorage), 0, 0x10000);
        std::string log = stderr_of([&] { h.call("nvnTextureWriteTexels", {c.texture, 0, c.region, c.data}); });
        EXPECT_NE(log.find(c.line), std::string::npos) << c.what << "\n" << log;
        std::vector<uint8_t> zero(0x10000, 0);
        EXPECT_EQ(memcmp(guest(kPoolStorage), zero.data(), zero.size()), 0) << c.what << ": bytes were written";
    }
    // Region depth 0 writes one slice.
    h.call("nvnTextureWriteTexels", {t, 0, f.region(0, 0, 0, 16, 8, 0), data});
    EXPECT_EQ(memcmp(guest(kPoolStorage + 0x1000), guest(data), 16), 0);
    // Each is called with only the texture argument and just logs that it is not implemented.
    for (const char* name : {"nvnTextureWriteTexelsStrided", "nvnTextureReadTexels"}) {
        std::string log = stderr_of([&] { h.call(name, {t}); });
        EXPECT_NE(log.find(" not implemented\n"), std::string::npos) << name;
    }
}

TEST(NvnTexture, ViewsKeepPresenceBits) {
    NvnHarness h;
    uint64_t v = h.alloc(64), w = h.alloc(64), out = h.alloc(32);
    // The 0xEE fill shows that SetDefaults zeroes bytes 0..39 and leaves byte 40.
    memset(guest(v), 0xEE, 64);
    h.call("nvnTextureViewSetDefaults", {v});
    EXPECT_EQ(guest(v)[39], 0);
    EXPECT_EQ(guest(v)[40], 0xEE);
    *h.at<uint32_t>(out) = 77;
    // With the format presence bit clear, GetFormat returns 0 and still writes 0 over the 77 in
    // out.
    EXPECT_EQ(h.call("nvnTextureViewGetFormat", {v, out}), 0u);
    EXPECT_EQ(*h.at<uint32_t>(out), 0u);

    // Each of the six setters adds one presence bit, giving 0x3F. The level count 0x10003 is
    // stored as 3.
    h.call("nvnTextureViewSetLevels", {v, 2, 0x10003});
    h.call("nvnTextureViewSetLayers", {v, 1, 4});
    h.call("nvnTextureViewSetFormat", {v, 37});
    h.call("nvnTextureViewSetSwizzle", {v, 5, 4, 3, 2});
    h.call("nvnTextureViewSetDepthStencilMode", {v, 1});
    h.call("nvnTextureViewSetTarget", {v, 4});
    const NvnTextureView* view = h.at<NvnTextureView>(v);
    EXPECT_EQ(view->present, 0x3Fu);
    EXPECT_EQ(view->level_count, 3u);
    uint32_t* o = h.at<uint32_t>(out);
    // Each getter returns 1 once its presence bit is set, and writes the stored values to its
    // outputs.
    EXPECT_EQ(h.call("nvnTextureViewGetLevels", {v, out, out + 4}), 1u);
    EXPECT_EQ(o[0], 2u);
    EXPECT_EQ(o[1], 3u);
    EXPECT_EQ(h.call("nvnTextureViewGetLayers", {v, out, out + 4}), 1u);
    EXPECT_EQ(o[1], 4u);
    EXPECT_EQ(h.call("nvnTextureViewGetSwizzle", {v, out, out + 4, out + 8, out + 12}), 1u);
    EXPECT_EQ(std::vector<uint32_t>(o, o + 4), (std::vector<uint32_t>{5, 4, 3, 2}));
    EXPECT_EQ(h.call("nvnTextureViewGetTarget", {v, out}), 1u);
    EXPECT_EQ(o[0], 4u);
    EXPECT_EQ(h.call("nvnTextureViewGetDepthStencilMode", {v, out}), 1u);

    // Views equal in their 28 bytes compare equal, whatever lies behind.
    memcpy(guest(w), guest(v), 28);
    memset(guest(w) + 28, 0x11, 12);
    EXPECT_EQ(h.call("nvnTextureViewCompare", {v, w}), 1u);
    // Byte 27 is the last one compared, so one flipped bit there makes the views unequal.
    guest(w)[27] ^= 1;
    EXPECT_EQ(h.call("nvnTextureViewCompare", {v, w}), 0u);
}

}  // namespace
