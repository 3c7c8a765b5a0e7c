// Memory pools and buffers: pool storage used in place, buffer addresses,
// debug ids, virtual mappings and the checks of guest pointers.
#include <gtest/gtest.h>

#include "nvn/nvn_memory.h"
#include "nvn/vulkan/textures/vk_texture_upload.h"
#include "nvn_harness.h"
#include "support/test_output.h"

namespace {

// A pool over [storage, storage + size): the pool object's address.
uint64_t make_pool(NvnHarness& h, uint64_t storage, uint64_t size, uint32_t flags = 9) {
    // The builder is reset with SetDefaults before the storage and flags go in, and Initialize
    // must answer 1; the default flags argument 9 is the value SetDefaults itself stores.
    uint64_t builder = h.alloc(sizeof(GuestMemoryPoolBuilder));
    uint64_t pool = h.alloc(256);
    h.call("nvnMemoryPoolBuilderSetDefaults", {builder});
    h.call("nvnMemoryPoolBuilderSetStorage", {builder, storage, size});
    h.call("nvnMemoryPoolBuilderSetFlags", {builder, flags});
    EXPECT_EQ(h.call("nvnMemoryPoolInitialize", {pool, builder}), 1u);
    return pool;
}

// SetDevice comes before SetDefaults, which keeps the device but clears the pool and size, so the
// storage must be set after the reset.
uint64_t make_buffer(NvnHarness& h, uint64_t pool, uint64_t offset, uint64_t size) {
    uint64_t builder = h.alloc(sizeof(GuestBufferBuilder));
    uint64_t buffer = h.alloc(sizeof(GuestBuffer));
    h.call("nvnBufferBuilderSetDevice", {builder, 0xD00});
    h.call("nvnBufferBuilderSetDefaults", {builder});
    h.call("nvnBufferBuilderSetStorage", {builder, pool, offset, size});
    EXPECT_EQ(h.call("nvnBufferInitialize", {buffer, builder}), 1u);
    return buffer;
}

TEST(NvnMemory, PoolBuilderDefaultsAndFields) {
    NvnHarness h;
    uint64_t b = h.alloc(sizeof(GuestMemoryPoolBuilder));
    // Filling the builder with 0xEE first makes each getter's default prove SetDefaults overwrote
    // that field; 0x100000006 then reads back as flags 6, only the low 32 bits kept.
    memset(guest(b), 0xEE, sizeof(GuestMemoryPoolBuilder));
    h.call("nvnMemoryPoolBuilderSetDefaults", {b});
    EXPECT_EQ(h.call("nvnMemoryPoolBuilderGetFlags", {b}), 9u);
    EXPECT_EQ(h.call("nvnMemoryPoolBuilderGetDevice", {b}), 0u);
    EXPECT_EQ(h.call("nvnMemoryPoolBuilderGetMemory", {b}), 0u);
    EXPECT_EQ(h.call("nvnMemoryPoolBuilderGetSize", {b}), 0u);
    h.call("nvnMemoryPoolBuilderSetDevice", {b, 0xDE1});
    h.call("nvnMemoryPoolBuilderSetStorage", {b, 0x7240010000, 0x8000});
    h.call("nvnMemoryPoolBuilderSetFlags", {b, 0x100000006ull});
    EXPECT_EQ(h.call("nvnMemoryPoolBuilderGetDevice", {b}), 0xDE1u);
    EXPECT_EQ(h.call("nvnMemoryPoolBuilderGetMemory", {b}), 0x7240010000u);
    EXPECT_EQ(h.call("nvnMemoryPoolBuilderGetSize", {b}), 0x8000u);
    EXPECT_EQ(h.call("nvnMemoryPoolBuilderGetFlags", {b}), 6u);
}

TEST(NvnMemory, BuffersLiveInThePoolsStorage) {
    NvnHarness h;
    uint64_t pool = make_pool(h, 0x7240010000, 0x10000, 0x29);
    // The pool is used in place: Map and GetBufferAddress both answer the storage address
    // 0x7240010000 given to the builder.
    EXPECT_EQ(h.call("nvnMemoryPoolMap", {pool}), 0x7240010000u);
    EXPECT_EQ(h.call("nvnMemoryPoolGetBufferAddress", {pool}), 0x7240010000u);
    EXPECT_EQ(h.call("nvnMemoryPoolGetSize", {pool}), 0x10000u);
    EXPECT_EQ(h.call("nvnMemoryPoolGetFlags", {pool}), 0x29u);

    uint64_t buffer = make_buffer(h, pool, 0x100, 0x40);
    uint64_t address = h.call("nvnBufferMap", {buffer});
    // A buffer at pool offset 0x100 maps to storage plus offset, 0x7240010000 + 0x100 =
    // 0x7240010100.
    EXPECT_EQ(address, 0x7240010100u);
    EXPECT_EQ(h.call("nvnBufferGetAddress", {buffer}), 0x7240010100u);
    EXPECT_EQ(h.call("nvnBufferGetMemoryPool", {buffer}), pool);
    EXPECT_EQ(h.call("nvnBufferGetMemoryOffset", {buffer}), 0x100u);
    EXPECT_EQ(h.call("nvnBufferGetSize", {buffer}), 0x40u);
    // Writing through the mapping is writing the pool's memory.
    *h.at<uint32_t>(address) = 0xC0FFEE;
    EXPECT_EQ(*h.at<uint32_t>(0x7240010100), 0xC0FFEEu);

    // The flushes tell the renderer which range the CPU wrote.
    h.call("nvnBufferFlushMappedRange", {buffer, 0x10, 0x20});
    // Flush offsets are relative to the object: buffer offset 0x10 gives 0x7240010100 + 0x10 =
    // 0x7240010110, and the pool flush at 0x800 gives 0x7240010800.
    VkWriteHints c = vk_write_hints();
    EXPECT_EQ(c.last_address, 0x7240010110u);
    EXPECT_EQ(c.last_size, 0x20u);
    h.call("nvnMemoryPoolFlushMappedRange", {pool, 0x800, 0x100});
    c = vk_write_hints();
    EXPECT_EQ(c.last_address, 0x7240010800u);
    EXPECT_EQ(c.last_size, 0x100u);
    // A range that leaves guest memory is not passed on.
    std::string log = stderr_of([&] {
        // A size of ~0 runs the buffer range past the end of guest memory, and pool offset
        // GUEST_RANGE_END puts the start past it; each logs once.
        h.call("nvnBufferFlushMappedRange", {buffer, 0, ~0ull});
        h.call("nvnMemoryPoolFlushMappedRange", {pool, GUEST_RANGE_END, 0x10});
    });
    EXPECT_EQ(count_of(log, "outside guest memory"), 2) << log;
    // The hint count is still the one read after the last accepted flush, so neither refused range
    // reached the renderer.
    EXPECT_EQ(vk_write_hints().count, c.count);

    // Builder getters; SetDefaults keeps the device.
    uint64_t b = h.alloc(sizeof(GuestBufferBuilder));
    h.call("nvnBufferBuilderSetDevice", {b, 0xD00});
    h.call("nvnBufferBuilderSetStorage", {b, pool, 8, 16});
    EXPECT_EQ(h.call("nvnBufferBuilderGetMemoryPool", {b}), pool);
    EXPECT_EQ(h.call("nvnBufferBuilderGetMemoryOffset", {b}), 8u);
    EXPECT_EQ(h.call("nvnBufferBuilderGetSize", {b}), 16u);
    h.call("nvnBufferBuilderSetDefaults", {b});
    EXPECT_EQ(h.call("nvnBufferBuilderGetDevice", {b}), 0xD00u);
    EXPECT_EQ(h.call("nvnBufferBuilderGetMemoryPool", {b}), 0u);
    EXPECT_EQ(h.call("nvnBufferBuilderGetSize", {b}), 0u);

    h.call("nvnMemoryPoolFinalize", {pool});
    // Finalize zeroes the object's first 8 bytes, where the record pointer sits, and Map on the
    // finalized pool then answers 0.
    EXPECT_EQ(*h.at<uint64_t>(pool), 0u);
    EXPECT_EQ(h.call("nvnMemoryPoolMap", {pool}), 0u);
}

TEST(NvnMemory, DebugIdsCountUpAcrossBuffers) {
    NvnHarness h;
    uint64_t pool = make_pool(h, 0x7240010000, 0x1000);
    uint64_t first = h.call("nvnBufferGetDebugID", {make_buffer(h, pool, 0, 16)});
    uint64_t second = h.call("nvnBufferGetDebugID", {make_buffer(h, pool, 16, 16)});
    // The first id is only bounded below, since the counter is process-wide and earlier buffers
    // may have taken ids; the second must follow it by one and nvn_debug_id_next must sit one past
    // that.
    EXPECT_GE(first, 1u);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(nvn_debug_id_next(), second + 1);
}

TEST(NvnMemory, WholePoolVirtualMappingsAliasPhysicalMemory) {
    NvnHarness h;
    uint64_t physical = make_pool(h, 0x7240020000, 0x10000);
    uint64_t virt = make_pool(h, 0x7240040000, 0x4000);
    uint64_t requests = h.alloc(3 * sizeof(NvnMapVirtualRequest));
    NvnMapVirtualRequest* r = h.at<NvnMapVirtualRequest>(requests);
    // Only r[2] covers the 0x4000-byte virtual pool from its start, so Map on it answers the
    // physical storage plus 0x2000, 0x7240020000 + 0x2000 = 0x7240022000; r[0] covers only +0x1000
    // for 0x1000 bytes.
    r[0] = {physical, 0x2000, 0x1000, 0x1000, 0};  // partial: dropped
    r[1] = {0, 0x2000, 0, 0x4000, 0};              // no physical pool: nothing
    r[2] = {physical, 0x2000, 0, 0x4000, 0};       // the whole pool
    std::string log = stderr_of([&] { EXPECT_EQ(h.call("nvnMemoryPoolMapVirtual", {virt, 3, requests}), 1u); });
    EXPECT_EQ(h.call("nvnMemoryPoolMap", {virt}), 0x7240022000u);
    // At most one line, since only five partial mappings per process are logged and earlier tests
    // may have used them.
    EXPECT_LE(count_of(log, "[nvn] partial virtual mapping (+1000 size 1000): not supported\n"), 1) << log;

    // Only the first five partial mappings of the process are logged.
    for (int i = 0; i < 3; i++) r[i] = {physical, 0, 0x100, 0x100, 0};
    log = stderr_of([&] {
        for (int i = 0; i < 3; i++) h.call("nvnMemoryPoolMapVirtual", {virt, 3, requests});
    });
    // Three calls of three partial requests make nine, of which at most four more can be logged to
    // reach the limit of five; the earlier whole mapping is left as it was.
    EXPECT_LE(count_of(log, "[nvn] partial virtual mapping"), 4) << log;
    EXPECT_EQ(h.call("nvnMemoryPoolMap", {virt}), 0x7240022000u);

    // With QUINTREL_LOG_VMAP unset nothing else is logged; a count that
    // runs the array out of guest memory maps nothing.
    log = stderr_of([&] { EXPECT_EQ(h.call("nvnMemoryPoolMapVirtual", {virt, 0x7FFFFFFF, requests}), 1u); });
    EXPECT_NE(log.find("outside guest memory"), std::string::npos) << log;
    EXPECT_EQ(h.call("nvnMemoryPoolMapVirtual", {virt, 0xFFFFFFFF, requests}), 1u);  // -1: nothing
}

TEST(NvnMemory, GuestPointersOutsideGuestMemoryAreRefused) {
    NvnHarness h;
    uint64_t pool = make_pool(h, 0x7240010000, 0x1000);
    uint64_t builder = h.alloc(sizeof(GuestBufferBuilder));
    std::string log = stderr_of([&] {
        // Builders and objects outside guest memory: nothing is written, 0 answered.
        EXPECT_EQ(h.call("nvnMemoryPoolInitialize", {h.alloc(64), 0x1000}), 0u);
        EXPECT_EQ(h.call("nvnMemoryPoolInitialize", {0x10, h.alloc(32)}), 0u);
        EXPECT_EQ(h.call("nvnMemoryPoolBuilderGetSize", {GUEST_RANGE_END - 8}), 0u);
        h.call("nvnBufferBuilderSetStorage", {builder, pool, 0, 16});
        EXPECT_EQ(h.call("nvnBufferInitialize", {GUEST_RANGE_END - 16, builder}), 0u);
        EXPECT_EQ(h.call("nvnBufferGetAddress", {0}), 0u);
    });
    // At least four of the six calls above must log a refusal.
    EXPECT_GE(count_of(log, "outside guest memory"), 4) << log;
    // A buffer needs a pool with a record.
    h.call("nvnBufferBuilderSetStorage", {builder, 0, 0, 16});
    log = stderr_of([&] { EXPECT_EQ(h.call("nvnBufferInitialize", {h.alloc(40), builder}), 0u); });
    EXPECT_NE(log.find("[nvn] buffer without a memory pool: not made\n"), std::string::npos) << log;
}

}  // namespace
