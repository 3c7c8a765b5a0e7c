// Primitive modes, index conversions and vertex-copy sizes as tables, with
// guest index data in the reserved guest range.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "nvn/vulkan/draw/vk_draw_input.h"
#include "support/guest_memory.h"

namespace {

constexpr uint64_t kData = GUEST_HEAP_BASE + 0x100000;

struct ModeCase {
    uint64_t mode;
    uint64_t count;          // vertices of an arrays draw
    uint32_t cull;
    bool geometry;
    int32_t skip;            // expected skip tag, 0 drawn
    uint64_t indices;        // indices drawn (converted modes), else 0
    VkPrimitiveTopology topology;
};

TEST(DrawInput, ModesAsOneTable) {
    const ModeCase cases[] = {
        {0, 4, 0, true, 0, 0, VK_PRIMITIVE_TOPOLOGY_POINT_LIST},         // geometry only with points
        {4, 3, 0, true, DRAW_SKIP_GEOMETRY_MODE, 0, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},
        {1, 4, 3, false, 0, 0, VK_PRIMITIVE_TOPOLOGY_LINE_LIST},         // both faces culled: lines drawn
        {0, 4, 3, false, 0, 0, VK_PRIMITIVE_TOPOLOGY_POINT_LIST},
        {4, 3, 3, false, DRAW_SKIP_BOTH_CULLED, 0, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},
        {5, 4, 3, false, DRAW_SKIP_BOTH_CULLED, 0, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP},
        {2, 4, 0, false, DRAW_SKIP_MODE, 0, VK_PRIMITIVE_TOPOLOGY_LINE_LIST},  // line loop
        {8, 4, 0, false, DRAW_SKIP_MODE, 0, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},  // quad strip
        {10, 4, 0, false, DRAW_SKIP_MODE, 0, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},
        {6, 5, 0, false, 0, 9, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},     // fan of 5: 3 triangles
        {6, 3, 0, false, 0, 3, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},
        {6, 2, 0, false, 0, 0, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},
        {9, 5, 0, false, 0, 9, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},     // polygon like a fan
        {7, 6, 0, false, 0, 6, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},     // 6 vertices as quads: one quad
        {7, 8, 0, false, 0, 12, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},
        {3, 4, 0, false, 0, 0, VK_PRIMITIVE_TOPOLOGY_LINE_STRIP},
        {5, 4, 0, false, 0, 0, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " count " << c.count);
        int32_t skip = vk_draw_cull_check(c.mode, c.cull);
        if (!skip) skip = vk_draw_mode_check(c.mode, c.geometry);
        EXPECT_EQ(skip, c.skip);
        if (skip) continue;
        DrawMode m = vk_draw_mode(c.mode);
        EXPECT_EQ(m.topology, c.topology);
        EXPECT_EQ(vk_index_convert_count(c.mode, c.count), c.indices);
        if (!m.convert) continue;
        DrawIndexIn in = {c.mode, c.count, 0, 0, 100, 0, 0, 0};
        std::vector<uint8_t> out(vk_index_copy_bytes(in) + 4);
        DrawIndexOut r;
        EXPECT_EQ(vk_index_copy(in, out.data(), out.size(), &r), c.indices != 0);
        EXPECT_EQ(r.count, c.indices);
    }
    EXPECT_EQ(vk_instance_count(0), 1u);
    EXPECT_EQ(vk_instance_count(7), 7u);
}

TEST(DrawInput, FansAndQuadsGiveTheirTriangles) {
    uint32_t n = 0;
    uint32_t* fan = vk_index_convert(6, 5, nullptr, 0, 10, 1 << 20, &n);
    ASSERT_NE(fan, nullptr);
    const uint32_t want_fan[] = {10, 11, 12, 10, 12, 13, 10, 13, 14};
    ASSERT_EQ(n, 9u);
    EXPECT_EQ(memcmp(fan, want_fan, sizeof want_fan), 0);
    free(fan);
    const uint16_t idx[] = {7, 8, 9, 10, 20, 21, 22, 23, 99, 98};
    uint32_t* quads = vk_index_convert(7, 10, idx, 1, 0, 1 << 20, &n);
    const uint32_t want_quads[] = {7, 8, 9, 7, 9, 10, 20, 21, 22, 20, 22, 23};
    ASSERT_EQ(n, 12u);
    EXPECT_EQ(memcmp(quads, want_quads, sizeof want_quads), 0);
    free(quads);
    // The result may not pass the caller's cap (the ring's largest block).
    EXPECT_EQ(vk_index_convert(6, 1000, nullptr, 0, 0, 1000, &n), nullptr);
    EXPECT_EQ(n, 0u);
}

TEST(DrawInput, EightBitIndicesAreWidened) {
    reserve_guest();
    const uint8_t idx[] = {1, 0xFF, 7, 3};
    memcpy(guest(kData), idx, sizeof idx);
    for (int restart = 0; restart < 2; restart++) {
        DrawIndexIn in = {4, 4, 0, kData, 0, 1, (uint8_t)restart, 0xFF};
        uint8_t out[64];
        memset(out, 0xAA, sizeof out);
        DrawIndexOut r;
        ASSERT_TRUE(vk_index_copy(in, out, sizeof out, &r));
        uint16_t w[4];
        memcpy(w, out, 8);
        EXPECT_EQ(r.type, VK_INDEX_TYPE_UINT16);
        EXPECT_EQ(w[0], 1);
        EXPECT_EQ(w[1], restart ? 0xFFFF : 0x00FF);
        EXPECT_EQ(w[2], 7);
        EXPECT_EQ(r.max_index, restart ? 7u : 0xFFu);
        EXPECT_EQ(r.bytes, 4u * 2 + 4);
        EXPECT_EQ(memcmp(out + 8, "\0\0\0\0", 4), 0);  // the spare bytes are zero, not guest bytes
    }
}

TEST(DrawInput, SixteenBitIndicesAtAnOddAddressAreCopied) {
    reserve_guest();
    EXPECT_TRUE(vk_index_in_place(4, 1, kData));
    EXPECT_FALSE(vk_index_in_place(4, 1, kData + 1));
    EXPECT_FALSE(vk_index_in_place(4, 2, kData + 2));
    EXPECT_FALSE(vk_index_in_place(4, 0, kData));   // 8-bit: always widened
    EXPECT_FALSE(vk_index_in_place(6, 1, kData));   // fans: converted
    const uint16_t idx[] = {5, 0xFFFF, 9, 2};
    memcpy(guest(kData + 1), idx, sizeof idx);
    guest(kData + 9)[0] = 0x77;  // the byte after the list is not read
    DrawIndexIn in = {5, 4, 1, kData + 1, 0, 1, 1, 0xFFFF};
    uint8_t out[64];
    DrawIndexOut r;
    ASSERT_TRUE(vk_index_copy(in, out, sizeof out, &r));
    EXPECT_EQ(memcmp(out, idx, sizeof idx), 0);
    EXPECT_EQ(out[8], 0);
    EXPECT_EQ(r.max_index, 9u);
    EXPECT_TRUE(r.in_range);
}

// 16- and 32-bit indices are copied as they are, and the largest index is
// taken at their width past the restart value: the restart value of either
// width (a wider restart index counts at the data's width), a largest index
// first, last or beside the restart value, and no index but the restart.
// With restart off, no value is skipped: an all-ones index is a vertex the
// draw reads.
TEST(DrawInput, WideIndicesCopiedWithTheirLargestIndex) {
    reserve_guest();
    struct Case {
        uint64_t type;  // 1: 16-bit, 2: 32-bit
        uint8_t restart;
        uint32_t restart_index;
        std::vector<uint32_t> idx;
        int64_t max;  // -1: no index but the restart value
    };
    const Case cases[] = {
        {1, 0, 0, {3, 0x8000, 2}, 0x8000},             // restart off
        {1, 0, 0xFFFF, {3, 0xFFFF, 2}, 0xFFFF},        // off: all ones is a vertex
        {1, 1, 0xFFFF, {3, 9, 2, 0xFFFF}, 9},
        // Restart off, longer runs: the largest first, inside or last, with the
        // top bit set (compared unsigned at the data's width).
        {1, 0, 0, {9, 3, 2, 1, 0, 0, 0}, 9},
        {1, 0, 0, {1, 2, 3, 4, 5, 0x9000, 7, 8, 9}, 0x9000},
        {1, 0, 0xFFFF, {1, 2, 3, 4, 5, 6, 7, 8, 0xFFFF}, 0xFFFF},
        {2, 0, 0, {5, 6, 7, 0xFFFFFFFFu, 1}, 0xFFFFFFFFll},
        {2, 0, 0, {5, 6, 7, 8, 70000}, 70000},
        {1, 1, 0x1FFFF, {0xFFFF, 40, 7}, 40},          // compared at 16 bits
        {1, 1, 0xFFFF, {0xFFFF, 0xFFFF}, -1},
        {1, 1, 5, {12, 5, 11}, 12},                    // the largest first
        {2, 0, 0, {1, 0x80000000u, 70000}, 0x80000000ll},
        {2, 0, 0xFFFFFFFFu, {1, 0xFFFFFFFFu, 70000}, 0xFFFFFFFFll},
        {2, 1, 0xFFFFFFFFu, {1, 0xFFFFFFFFu, 70000}, 70000},
        {2, 1, 0xFFFF, {0xFFFF, 4, 0x10000}, 0x10000}, // the largest last
        {2, 1, 0, {0, 0, 0}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " restart " << (int)c.restart << " first "
                                        << c.idx[0]);
        const uint32_t size = c.type == 1 ? 2 : 4;
        for (size_t i = 0; i < c.idx.size(); i++) memcpy(guest(kData + i * size), &c.idx[i], size);
        DrawIndexIn in = {4, c.idx.size(), c.type, kData, 0, 1, c.restart, c.restart_index};
        uint8_t out[64];
        memset(out, 0xAA, sizeof out);
        DrawIndexOut r;
        ASSERT_TRUE(vk_index_copy(in, out, sizeof out, &r));
        EXPECT_EQ(r.type, size == 2 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
        EXPECT_EQ(r.count, c.idx.size());
        EXPECT_EQ(memcmp(out, guest(kData), c.idx.size() * size), 0);
        EXPECT_EQ(memcmp(out + c.idx.size() * size, "\0\0\0\0", 4), 0);
        EXPECT_EQ(r.any_index, c.max >= 0);
        EXPECT_EQ(r.max_index, c.max >= 0 ? (uint32_t)c.max : 0u);
        EXPECT_EQ(vk_index_max(guest(kData), c.idx.size(), size, c.restart ? (int64_t)c.restart_index : -1), c.max);
    }
}

TEST(DrawInput, IndexDataOutsideGuestMemoryReadsZeros) {
    reserve_guest();
    const uint64_t addresses[] = {0x1000, GUEST_RANGE_END - 4, UINT64_MAX - 3};
    // The zeros count as index 0 unless 0 is the restart value at the
    // data's width.
    struct Case {
        uint64_t type;
        uint8_t restart;
        uint32_t restart_index;
        bool any;
    };
    const Case cases[] = {
        {1, 0, 0, true}, {1, 1, 0, false}, {1, 1, 0x10000, false}, {1, 1, 0xFFFF, true},
        {2, 0, 0, true}, {2, 1, 0, false}, {2, 1, 0x10000, true},
    };
    for (uint64_t a : addresses) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "address " << a << " type " << c.type << " restart "
                                            << (int)c.restart << " index " << c.restart_index);
            DrawIndexIn in = {4, 6, c.type, a, 0, 1, c.restart, c.restart_index};
            uint8_t out[64];
            memset(out, 0xAA, sizeof out);
            DrawIndexOut r;
            ASSERT_TRUE(vk_index_copy(in, out, sizeof out, &r));
            EXPECT_FALSE(r.in_range);
            EXPECT_EQ(r.bytes, 6u * (c.type == 1 ? 2 : 4) + 4);
            for (uint64_t i = 0; i < r.bytes; i++) EXPECT_EQ(out[i], 0);
            EXPECT_EQ(out[r.bytes], 0xAA);  // nothing written past the copy
            EXPECT_EQ(r.any_index, c.any);
            EXPECT_EQ(r.max_index, 0u);
        }
    }
    // Too large for the ring: refused instead of a wrapped size.
    DrawIndexIn huge = {4, 0xFFFFFFFFull, 2, kData, 0, 1, 0, 0};
    uint8_t small[16];
    DrawIndexOut r;
    EXPECT_FALSE(vk_index_copy(huge, small, sizeof small, &r));
    DrawIndexIn wide = {4, 1ull << 62, 2, kData, 0, 1, 0, 0};
    EXPECT_EQ(vk_index_copy_bytes(wide), 0u);
}

TEST(DrawInput, VertexCopySizes) {
    struct Case {
        uint32_t stride, divisor, base_instance, instances;
        uint64_t vertices, bound, cap, want;
    } cases[] = {
        {0, 0, 0, 1, 100, 0, 1 << 28, 256},            // stride 0: 256 bytes
        {16, 2, 0, 5, 100, 0, 1 << 28, 16 * 3 + 256},  // divisor 2, 5 instances
        {16, 2, 0, 5, 100, 200, 1 << 28, 200},         // limited to the bound size
        {12, 0, 0, 1, 10, 0, 1 << 28, 12 * 10 + 256},
        {64, 0, 0, 1, 0xFFFFFFFFull + 1, 0, 4096, 4096},  // largest index 0xFFFFFFFF: the ring's cap
        {64, 0, 0, 1, 1ull << 60, 0, 1 << 28, 1 << 28},
        {8, 0, 0, 1, 0, 0, 1 << 28, 256},
        // Saturated, not wrapped, where the product or the 256 spare bytes
        // pass 2^64 (with nothing else to cap them).
        {16, 0, 0, 1, (1ull << 60) + 1, 0, UINT64_MAX, UINT64_MAX},
        {1, 0, 0, 1, UINT64_MAX - 100, 0, UINT64_MAX, UINT64_MAX},
        {1, 0, 0, 1, UINT64_MAX - 256, 0, UINT64_MAX, UINT64_MAX},
        {1, 0, 0, 1, UINT64_MAX - 257, 0, UINT64_MAX, UINT64_MAX - 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vk_vertex_copy_bytes(c.stride, c.divisor, c.base_instance, c.instances, c.vertices, c.bound, c.cap),
                  c.want)
            << "stride " << c.stride << " vertices " << c.vertices;
    EXPECT_EQ(vk_vertices_needed(true, 9, 3, 0, 0), 13u);
    EXPECT_EQ(vk_vertices_needed(true, 9, -3, 0, 0), 10u);
    EXPECT_EQ(vk_vertices_needed(true, -1, 0, 0, 0), 0u);
    EXPECT_EQ(vk_vertices_needed(false, 0, 0, 4, 6), 10u);
    const uint32_t in32[] = {3, 0xFFFFFFFF, 8, 1};
    EXPECT_EQ(vk_index_max(in32, 4, 4, 0xFFFFFFFF), 8);
    EXPECT_EQ(vk_index_max(in32, 4, 4, 8), 0xFFFFFFFFll);
}

}  // namespace
