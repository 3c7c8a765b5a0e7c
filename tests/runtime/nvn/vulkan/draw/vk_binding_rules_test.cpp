// Binding rules as tables: constant-buffer sizes, the fast global-memory
// packing, the driver and render-scale blocks, the binding limits.
#include <gtest/gtest.h>

#include <vulkan/vulkan.h>

#include <cstring>

#include "cpu/guest_context.h"
#include "nvn/vulkan/draw/vk_binding_rules.h"

namespace {

// Each case passes used bytes, the indexed flag and the bound size to vk_cb_bytes. The table
// expects 256 when nothing is used. Indexed buffers take the bound size up to 64 KiB, for example
// 100 KiB giving 64 KiB and 1 KiB giving 1 KiB, or the used bytes when the bound size is 0. A
// small nonzero bound still gives at least 16: 1024 used bytes with 8 bound gives 16.
TEST(BindingRules, ConstantBufferSizes) {
    struct Case {
        uint32_t used;
        bool indexed;
        uint64_t bound;
        uint32_t want;
    } cases[] = {
        {0, false, 0, 256},              // 0 used bytes: 256
        {0, false, 4096, 256},
        {512, false, 0, 512},
        {256, true, 100 << 10, 64 << 10},  // indirect, 100 KiB bound: 64 KiB
        {256, true, 1 << 10, 1 << 10},     // indirect, 1 KiB bound: 1 KiB
        {256, true, 0, 256},               // indirect, size unknown: the used bytes
        {1024, false, 8, 16},              // at least 16
    };
    // Case has no name, so the failure message prints the used and bound values to identify the
    // row.
    for (const Case& c : cases) EXPECT_EQ(vk_cb_bytes(c.used, c.indexed, c.bound), c.want) << c.used << " " << c.bound;
    // vk_cb1_bytes gives 16 for (0, 0), and for (256, 1000) the second argument's 1000.
    EXPECT_EQ(vk_cb1_bytes(0, 0), 16u);
    EXPECT_EQ(vk_cb1_bytes(256, 1000), 1000u);
    // vk_driver_cb_bytes expects 256 for nothing used, 2048 for 4096 requested and 1280 when the
    // flag is set.
    EXPECT_EQ(vk_driver_cb_bytes(0, false), 256u);
    EXPECT_EQ(vk_driver_cb_bytes(4096, false), 2048u);
    EXPECT_EQ(vk_driver_cb_bytes(256, true), 1280u);
}

// Ranges are given as absolute guest addresses while map entries hold offsets from this base: H +
// 0x1010 of 0x20 bytes becomes offset 0x1000, length 256.
constexpr uint64_t H = GUEST_HEAP_BASE;

// vk_gfast_pack returns the packed total and fills a GmapBlock. In "4096 apart merge", a 4096-byte
// gap merges both ranges into one entry: 0x100 + 4096 + 0x100 = 0x1200. A 4352-byte gap keeps two
// entries. A 9 MiB range is dropped while a small one stays. Addresses outside the heap window
// give nothing, and a set over 16 MiB in all is refused whole.
TEST(BindingRules, GFastPackingTable) {
    struct Case {
        const char* what;
        // Up to four ranges; n says how many are read.
        StorageRange r[4];
        int n;
        uint64_t total;
        uint32_t entries;
        // The expected entry 0; fast_words is checked separately.
        GmapEntry first;
    } cases[] = {
        {"one range widened to 256", {{H + 0x1010, 0x20}}, 1, 256, 1, {0x1000, 256, 0, 0}},
        {"4096 apart merge", {{H + 0x10000, 0x100}, {H + 0x10000 + 0x100 + 4096, 0x100}}, 2, 0x1200, 1,
         {0x10000, 0x1200, 0, 0}},
        {"4352 apart stay two", {{H + 0x10000, 0x100}, {H + 0x10000 + 0x100 + 4352, 0x100}}, 2, 0x200, 2,
         {0x10000, 0x100, 0, 0}},
        {"sorted by start", {{H + 0x90000, 0x100}, {H + 0x10000, 0x100}}, 2, 0x200, 2, {0x10000, 0x100, 0, 0}},
        {"9 MiB left out", {{H + 0x100000, 9 << 20}, {H + 0x4000, 0x40}}, 2, 256, 1, {0x4000, 256, 0, 0}},
        {"outside the window", {{0x7000000000, 0x100}, {H + GUEST_HEAP_MAX - 0x80, 0x100}}, 2, 0, 0, {0, 0, 0, 0}},
        {"over 16 MiB", {{H, 8 << 20}, {H + (9 << 20), 8 << 20}, {H + (18 << 20), 4096}}, 3, 0, 0, {0, 0, 0, 0}},
        {"empty sizes", {{H, 0}}, 1, 0, 0, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GmapBlock map;
        // Prefilling with 0xEE means the zero entries expected in the empty cases pass only if
        // vk_gfast_pack writes them itself.
        memset(&map, 0xEE, sizeof map);
        EXPECT_EQ(vk_gfast_pack(c.r, c.n, &map), c.total);
        EXPECT_EQ(map.count, c.entries);
        EXPECT_EQ(map.entry[0].heap_offset, c.first.heap_offset);
        EXPECT_EQ(map.entry[0].length, c.first.length);
        // Where two entries of 0x100 bytes come out, the second's fast_words is 0x100 / 4 = 64,
        // the first entry's length in 4-byte words, while the first's is 0.
        EXPECT_EQ(map.entry[0].fast_words, 0u);
        if (c.entries == 2) EXPECT_EQ(map.entry[1].fast_words, 0x100u / 4);
    }
}

// Stage 0 puts range j's 8-byte address at 0x110 + 16*j with its 4-byte size 8 bytes later, so
// range 15's size sits at 0x118 + 240. Stage 1 moves the table to 0x510. Stage 5 with group counts
// writes the third count at 0x208 and tables at 0x210 and 0x310.
TEST(BindingRules, DriverAndScaleBlocks) {
    StorageRange st[16] = {};
    st[0] = {0x7240001000, 0x40};
    st[15] = {0x7240002000, 0x1'0000'0000ull};  // sizes beyond 32 bits saturate
    uint8_t cb[DRIVER_CB_BYTES];
    vk_driver_cb(cb, 0, st, nullptr, nullptr);
    uint64_t a;
    uint32_t s;
    memcpy(&a, cb + 0x110, 8);
    memcpy(&s, cb + 0x118, 4);
    EXPECT_EQ(a, 0x7240001000u);
    EXPECT_EQ(s, 0x40u);
    memcpy(&s, cb + 0x118 + 15 * 16, 4);
    EXPECT_EQ(s, 0xFFFFFFFFu);
    // Rewriting the same buffer for stage 1 leaves 0 at stage 0's slot, so vk_driver_cb writes the
    // whole block and not just its table.
    vk_driver_cb(cb, 1, st, nullptr, nullptr);
    memcpy(&a, cb + 0x510, 8);
    EXPECT_EQ(a, 0x7240001000u);
    memcpy(&a, cb + 0x110, 8);
    EXPECT_EQ(a, 0u);
    uint32_t groups[3] = {4, 5, 6};
    vk_driver_cb(cb, 5, st, st, groups);
    memcpy(&s, cb + 0x208, 4);
    EXPECT_EQ(s, 6u);
    memcpy(&a, cb + 0x210, 8);
    EXPECT_EQ(a, 0x7240001000u);
    memcpy(&a, cb + 0x310, 8);
    EXPECT_EQ(a, 0x7240001000u);

    uint8_t rs[RSCALE_BYTES];
    float scales[2][2] = {{1.5f, 1.0f}, {2.0f, 2.0f}};
    // With scales {1.5, 1.0}, {2.0, 2.0} and a count of 1, the block starts 1.0, 0 in its first 16
    // bytes. Texture 0's scale follows at byte 16, and texture 1's slot at byte 32 stays 0.
    vk_rscale_block(rs, nullptr, scales, 1);
    float f[4];
    memcpy(f, rs, 16);
    EXPECT_EQ(f[0], 1.0f);
    EXPECT_EQ(f[2], 0.0f);
    memcpy(f, rs + 16, 8);
    EXPECT_EQ(f[0], 1.5f);
    memcpy(f, rs + 32, 8);
    EXPECT_EQ(f[0], 0.0f);  // beyond the texture count
}

// The storage ranges a driver block's first bytes hold are exactly those
// whose words change those bytes: a range past them may change freely.
TEST(BindingRules, DriverBlockStorageSlotsAreTheOnesItsBytesHold) {
    // bytes is a prefix length of the driver block; slots is how many storage ranges lie wholly
    // inside it. For stage 0 the table starts at 0x110, so 0x111 bytes gives 1. For stage 1, 0x600
    // = 0x510 + 15*16 gives 15. For stage 2, 0x1F0 gives 14, and for stage 5 the table starts at
    // 0x310.
    struct Case {
        int stage;
        uint32_t bytes, slots;
    } cases[] = {
        {0, 256, 0},    {0, 0x110, 0},  {0, 0x111, 1}, {0, 0x120, 1},  {0, 0x121, 2}, {0, 2048, 16}, {1, 0x510, 0},
        {1, 0x600, 15}, {1, 0x601, 16}, {1, 1280, 0},  {2, 0x1F0, 14}, {5, 1280, 16}, {5, 0x310, 0},
    };
    StorageRange st[16];
    // Sixteen distinct ranges 0x1000 apart, so changing any one is visible.
    for (int j = 0; j < 16; j++) st[j] = {GUEST_HEAP_BASE + 0x1000 * (uint64_t)j, 0x100};
    uint8_t base[DRIVER_CB_BYTES], moved[DRIVER_CB_BYTES];
    for (const Case& c : cases) {
        const uint32_t slots = vk_driver_cb_storage_slots(c.stage, c.bytes);
        EXPECT_EQ(slots, c.slots) << "stage " << c.stage << ", " << c.bytes << " bytes";
        // The base block is rebuilt per case because the stage changes between cases.
        vk_driver_cb(base, c.stage, st, nullptr, nullptr);
        for (uint32_t j = 0; j < 16; j++) {
            StorageRange other[16];
            memcpy(other, st, sizeof st);
            other[j] = {~st[j].address, st[j].size ^ 0xFFFFFFFFu};  // every byte differs
            vk_driver_cb(moved, c.stage, other, nullptr, nullptr);
            // Range j must change the prefix exactly when j is below the reported count: counted
            // ranges must show up, and later ones must leave the prefix alone.
            EXPECT_EQ(memcmp(base, moved, c.bytes) != 0, j < slots)
                << "stage " << c.stage << ", " << c.bytes << " bytes, range " << j;
        }
    }
}

TEST(BindingRules, UploadMemoSlotAndStamp) {
    // Python: h = a*0x7F4A7C15 ^ s*0x27D4EB4F (mod 2^64); ((h>>32)^h)&0xFFF
    auto ref = [](uint64_t a, uint64_t s) {
        // uint64_t multiplication wraps, giving the mod 2^64 of the Python line.
        uint64_t h = a * 0x7F4A7C15ull ^ s * 0x27D4EB4Full;
        return (uint32_t)(((h >> 32) ^ h) & 0xFFF);
    };
    EXPECT_EQ(vk_upload_memo_slot(0x7240001000, 64), ref(0x7240001000, 64));
    EXPECT_EQ(vk_upload_memo_slot(0x7240001000, 64), 0xB9Au);  // the Python line's value
    // The 0xFFF mask keeps every slot below 4096, even for all-ones inputs.
    EXPECT_LT(vk_upload_memo_slot(UINT64_MAX, UINT64_MAX), 4096u);
    // The stamp must change when either argument changes.
    EXPECT_NE(vk_upload_stamp(5, 0), vk_upload_stamp(6, 0));
    EXPECT_NE(vk_upload_stamp(5, 0), vk_upload_stamp(5, 1));
}

// b holds 17 uniform buffers in set 1 at bindings 0 to 16, one storage buffer at 17, and 10
// combined image samplers in set 0 from binding 32. lim's first and last values are 15 and 32.
TEST(BindingRules, ProgramsOverTheStageLimitsFail) {
    // The convention allows 20 uniform buffers and 64 samplers a stage; the
    // device here 15 and 32.
    SpirvBinding b[96];
    int n = 0;
    for (uint32_t i = 0; i <= 16; i++) b[n++] = {1, i, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER};
    b[n++] = {1, 17, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER};
    for (uint32_t i = 0; i < 10; i++) b[n++] = {0, 32 + i, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER};
    StageLimits lim = {15, 8, 32};
    // set and kind start at values the call must overwrite, so the checks prove they were written.
    uint32_t set = 9, count = 0;
    int kind = -1;
    // 17 uniform buffers exceed 15; the failure names set 1, kind 0 and the count 17.
    EXPECT_FALSE(vk_bindings_fit(b, n, lim, &set, &kind, &count));
    EXPECT_EQ(set, 1u);
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(count, 17u);
    // The first 15 entries are exactly 15 uniform buffers, which fit.
    EXPECT_TRUE(vk_bindings_fit(b, 1 + 14, lim, &set, &kind, &count));
    // Adds 23 samplers at bindings 42 to 64, for 33 in all.
    for (uint32_t i = 10; i < 33; i++) b[n++] = {0, 32 + i, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER};
    // Skipping the first 18 entries drops the uniform and storage buffers, so only the 33 samplers
    // are checked: over 32, kind 2.
    EXPECT_FALSE(vk_bindings_fit(b + 18, n - 18, lim, &set, &kind, &count));
    EXPECT_EQ(kind, 2);
    EXPECT_EQ(count, 33u);
}

}  // namespace
