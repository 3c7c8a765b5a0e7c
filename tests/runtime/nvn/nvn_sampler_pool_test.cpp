// Samplers, texture pools and sampler pools: builder defaults and getters,
// sampler records as copies of the builder's state, pool id bounds, entries
// that never keep a freed texture or guest bytes in the renderer's handle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "cpu/registry.h"
#include "nvn/host_pools.h"
#include "nvn/host_sampler.h"
#include "nvn/host_texture.h"
#include "nvn/nvn_memory.h"
#include "nvn/texture_builder.h"
#include "nvn_harness.h"
#include "support/test_output.h"

namespace {

// One memory pool over the first 1 MiB of the guest heap, used as storage by every texture and
// pool the fixture makes.
struct PoolFixture {
    NvnHarness h;
    uint64_t memory = 0;

    PoolFixture() {
        uint64_t b = h.alloc(sizeof(GuestMemoryPoolBuilder));
        memory = h.alloc(64);
        h.call("nvnMemoryPoolBuilderSetDefaults", {b});
        h.call("nvnMemoryPoolBuilderSetStorage", {b, GUEST_HEAP_BASE, 0x100000});
        EXPECT_EQ(h.call("nvnMemoryPoolInitialize", {memory, b}), 1u);
    }

    uint64_t sampler_builder() {
        uint64_t b = h.alloc(sizeof(GuestSamplerBuilder));
        // The 0xEE fill makes any field SetDefaults leaves alone show as nonzero.
        memset(guest(b), 0xEE, sizeof(GuestSamplerBuilder));
        h.call("nvnSamplerBuilderSetDefaults", {b});
        return b;
    }

    uint64_t sampler(uint64_t builder) {
        uint64_t s = h.alloc(64);
        EXPECT_EQ(h.call("nvnSamplerInitialize", {s, builder}), 1u);
        return s;
    }

    uint64_t texture() {
        uint64_t b = h.alloc(sizeof(GuestTextureBuilder));
        h.call("nvnTextureBuilderSetDefaults", {b});
        // Each texture sits at offset 0 of the shared memory pool.
        h.call("nvnTextureBuilderSetStorage", {b, memory, 0});
        uint64_t t = h.alloc(64);
        EXPECT_EQ(h.call("nvnTextureInitialize", {t, b}), 1u);
        return t;
    }

    // init picks a texture or sampler pool; the call takes the object, the memory pool, a byte
    // offset into it and the entry count.
    uint64_t pool(const char* init, uint64_t count, uint64_t offset = 0x1000) {
        uint64_t p = h.alloc(sizeof(GuestPoolObject));
        EXPECT_EQ(h.call(init, {p, memory, offset, count}), 1u);
        return p;
    }
};

TEST(NvnSampler, BuilderDefaultsAndGetters) {
    PoolFixture f;
    NvnHarness& h = f.h;
    uint64_t b = h.alloc(sizeof(GuestSamplerBuilder));
    memset(guest(b), 0xEE, sizeof(GuestSamplerBuilder));
    h.call("nvnSamplerBuilderSetDevice", {b, 0xDE7});
    // SetDefaults runs after SetDevice, yet the device reads back, so the defaults leave it in
    // place.
    h.call("nvnSamplerBuilderSetDefaults", {b});
    const HostSampler* s = &h.at<GuestSamplerBuilder>(b)->state;
    EXPECT_EQ(h.call("nvnSamplerBuilderGetDevice", {b}), 0xDE7u);
    uint64_t out = h.alloc(32);
    uint32_t* o = h.at<uint32_t>(out);
    float* of = h.at<float>(out);
    // Every getter writes into the start of the same buffer, overwriting the one before.
    h.call("nvnSamplerBuilderGetMinMagFilter", {b, out, out + 4});
    EXPECT_EQ(std::vector<uint32_t>(o, o + 2), (std::vector<uint32_t>{0, 0}));
    h.call("nvnSamplerBuilderGetWrapMode", {b, out, out + 4, out + 8});
    EXPECT_EQ(std::vector<uint32_t>(o, o + 3), (std::vector<uint32_t>{1, 1, 1}));
    h.call("nvnSamplerBuilderGetCompare", {b, out, out + 4});
    EXPECT_EQ(std::vector<uint32_t>(o, o + 2), (std::vector<uint32_t>{0, 4}));
    h.call("nvnSamplerBuilderGetLodClamp", {b, out, out + 4});
    EXPECT_EQ(of[0], 0.0f);
    EXPECT_EQ(of[1], 1000.0f);
    // Float getters answer in s0, read back through h.s0().
    h.call("nvnSamplerBuilderGetLodBias", {b});
    EXPECT_EQ(h.s0(), 0.0f);
    h.call("nvnSamplerBuilderGetMaxAnisotropy", {b});
    EXPECT_EQ(h.s0(), 1.0f);
    EXPECT_EQ(h.ctx.v[0].w[1], 0u);  // the rest of v0 cleared
    EXPECT_EQ(h.ctx.v[0].d[1], 0u);
    EXPECT_EQ(h.call("nvnSamplerBuilderGetReductionFilter", {b}), 0u);
    std::vector<uint8_t> zero(24, 0);
    EXPECT_EQ(memcmp(s->border_color, zero.data(), 16), 0);
    EXPECT_EQ(s->renderer_handle, 0u);  // bytes 72-79 cleared with the rest

    // Floats come in s0 and s1.
    h.call("nvnSamplerBuilderSetLodClamp", {b}, {0.5f, 7.25f});
    h.call("nvnSamplerBuilderSetLodBias", {b}, {-1.5f});
    h.call("nvnSamplerBuilderSetMaxAnisotropy", {b}, {16.0f});
    EXPECT_EQ(s->lod_min, 0.5f);
    EXPECT_EQ(s->lod_max, 7.25f);
    h.call("nvnSamplerBuilderGetLodBias", {b});
    EXPECT_EQ(h.s0(), -1.5f);
    // Setting the bias leaves the snap value at 0.
    h.call("nvnSamplerBuilderGetLodSnap", {b});
    EXPECT_EQ(h.s0(), 0.0f);

    // The three border colour forms share the bytes.
    uint64_t color = h.alloc(16);
    int32_t ints[4] = {-1, 2, 0x3F800000, 4};
    memcpy(guest(color), ints, 16);
    // The integer form's bytes come back unchanged from the shared getter.
    h.call("nvnSamplerBuilderSetBorderColori", {b, color});
    h.call("nvnSamplerBuilderGetBorderColor", {b, out});
    EXPECT_EQ(memcmp(guest(out), ints, 16), 0);
}

TEST(NvnSampler, RecordsCopyTheBuilderState) {
    PoolFixture f;
    NvnHarness& h = f.h;
    uint64_t b = f.sampler_builder();
    h.call("nvnSamplerBuilderSetMinMagFilter", {b, 3, 1});
    h.call("nvnSamplerBuilderSetWrapMode", {b, 2, 3, 4});
    h.call("nvnSamplerBuilderSetReductionFilter", {b, 2});
    // Guest bytes in the reserved tail never reach the record.
    memset(guest(b) + 72, 0xAB, 8);
    // Two samplers made from one builder state.
    uint64_t s1 = f.sampler(b), s2 = f.sampler(b);
    HostSampler* r1 = *h.at<HostSampler*>(s1);
    EXPECT_EQ(r1->renderer_handle, 0u);
    // The record equals the builder's first NVN_SAMPLER_STATE_BYTES, while renderer_handle is 0
    // despite the 0xAB bytes placed at 72.
    EXPECT_EQ(memcmp(r1, &h.at<GuestSamplerBuilder>(b)->state, NVN_SAMPLER_STATE_BYTES), 0);
    EXPECT_EQ(h.call("nvnSamplerCompare", {s1, s2}), 1u);
    // The renderer's cached handle takes no part in the comparison.
    r1->renderer_handle = 0x1234;
    EXPECT_EQ(h.call("nvnSamplerCompare", {s1, s2}), 1u);

    // Later builder changes do not reach a made sampler.
    h.call("nvnSamplerBuilderSetMinMagFilter", {b, 5, 0});
    uint64_t out = h.alloc(16);
    // s1 still answers filter 3 after the builder was changed to 5.
    h.call("nvnSamplerGetMinMagFilter", {s1, out, out + 4});
    EXPECT_EQ(h.at<uint32_t>(out)[0], 3u);
    EXPECT_EQ(h.call("nvnSamplerGetReductionFilter", {s1}), 2u);
    h.call("nvnSamplerGetMaxAnisotropy", {s1});
    // The default anisotropy, 1.0, answered in s0.
    EXPECT_EQ(h.s0(), 1.0f);

    // Samplers differing only in the border colour differ.
    uint64_t color = h.alloc(16);
    // Changes a single byte of the border colour.
    guest(color)[3] = 0x3F;
    h.call("nvnSamplerBuilderSetBorderColor", {b, color});
    uint64_t s3 = f.sampler(b);
    h.call("nvnSamplerBuilderSetMinMagFilter", {b, 3, 1});
    EXPECT_EQ(h.call("nvnSamplerCompare", {s1, s3}), 0u);

    h.call("nvnSamplerFinalize", {s3});
    // Finalize clears the sampler object's first word.
    EXPECT_EQ(*h.at<uint64_t>(s3), 0u);
}

TEST(NvnPools, TexturePoolIdsAndViews) {
    PoolFixture f;
    NvnHarness& h = f.h;
    uint64_t p = f.pool("nvnTexturePoolInitialize", 16, 0x2000);
    EXPECT_EQ(h.call("nvnTexturePoolGetMemoryPool", {p}), f.memory);
    EXPECT_EQ(h.call("nvnTexturePoolGetMemoryOffset", {p}), 0x2000u);
    EXPECT_EQ(h.call("nvnTexturePoolGetSize", {p}), 16u);
    HostTexturePool* rec = *h.at<HostTexturePool*>(p);
    // The pool's address is the memory pool's storage base plus its offset, here 0x2000.
    EXPECT_EQ(rec->address, GUEST_HEAP_BASE + 0x2000);
    EXPECT_EQ(rec->count, 16u);

    uint64_t t = f.texture();
    HostTexture* tex = *h.at<HostTexture*>(t);
    uint64_t view = h.alloc(40);
    h.call("nvnTextureViewSetDefaults", {view});
    h.call("nvnTextureViewSetFormat", {view, 37});
    // Ids at or past the count of 16, including ones with the top bit set, leave every entry
    // empty.
    for (uint64_t id : {16ull, 0xFFFFFFFFull, 0x80000000ull})
        h.call("nvnTexturePoolRegisterTexture", {p, id, t, view});
    for (uint32_t i = 0; i < 16; i++) EXPECT_EQ(rec->entries[i].texture, nullptr) << i;
    // 15 is the last valid id.
    h.call("nvnTexturePoolRegisterTexture", {p, 15, t, view});
    EXPECT_EQ(rec->entries[15].texture, tex);
    EXPECT_EQ(rec->entries[15].has_view, 1);
    EXPECT_EQ(rec->entries[15].view.format, 37u);
    // Again without a view: has-view 0, the earlier view bytes stay.
    h.call("nvnTexturePoolRegisterImage", {p, 15, t, 0});
    EXPECT_EQ(rec->entries[15].has_view, 0);
    EXPECT_EQ(rec->entries[15].view.format, 37u);
    EXPECT_EQ(rec->entries[15].view.present, 4u);
}

TEST(NvnPools, AFinalizedTextureLeavesNoEntryBehind) {
    PoolFixture f;
    NvnHarness& h = f.h;
    uint64_t a = f.pool("nvnTexturePoolInitialize", 8), b = f.pool("nvnTexturePoolInitialize", 4);
    uint64_t t = f.texture(), other = f.texture();
    HostTexturePool* ra = *h.at<HostTexturePool*>(a);
    HostTexturePool* rb = *h.at<HostTexturePool*>(b);
    uint64_t view = h.alloc(40);
    // a gets t at 1 (with a view) and 3, other at 2; b gets t at 0, and at 1 t is then replaced by
    // other.
    h.call("nvnTexturePoolRegisterTexture", {a, 1, t, view});
    h.call("nvnTexturePoolRegisterTexture", {a, 2, other, 0});
    h.call("nvnTexturePoolRegisterTexture", {a, 3, t, 0});
    h.call("nvnTexturePoolRegisterTexture", {b, 0, t, 0});
    h.call("nvnTexturePoolRegisterTexture", {b, 1, t, 0});
    h.call("nvnTexturePoolRegisterTexture", {b, 1, other, 0});  // replaced before the finalize
    // t is named by three entries, a1, a3 and b0, so a replaced entry no longer counts.
    EXPECT_EQ((*h.at<HostTexture*>(t))->pool_entries, 3u);
    // Finalizing t empties each entry that names it and clears has_view too.
    h.call("nvnTextureFinalize", {t});
    EXPECT_EQ(ra->entries[1].texture, nullptr);
    EXPECT_EQ(ra->entries[1].has_view, 0);
    EXPECT_EQ(ra->entries[3].texture, nullptr);
    EXPECT_EQ(rb->entries[0].texture, nullptr);
    HostTexture* o = *h.at<HostTexture*>(other);
    EXPECT_EQ(ra->entries[2].texture, o);
    EXPECT_EQ(rb->entries[1].texture, o);
    // other keeps its two entries, a2 and b1.
    EXPECT_EQ(o->pool_entries, 2u);
}

TEST(NvnPools, SamplerEntriesAreCopiesWithoutGuestHandleBytes) {
    PoolFixture f;
    NvnHarness& h = f.h;
    uint64_t p = f.pool("nvnSamplerPoolInitialize", 4);
    EXPECT_EQ(h.call("nvnSamplerPoolGetSize", {p}), 4u);
    HostSamplerPool* rec = *h.at<HostSamplerPool*>(p);
    uint64_t b = f.sampler_builder();
    h.call("nvnSamplerBuilderSetWrapMode", {b, 0, 2, 6});
    memset(guest(b) + 72, 0xAB, 8);  // the game's bytes where the renderer keeps its handle
    uint64_t s = f.sampler(b);
    // One entry from the builder directly and one from a sampler made from that builder: both must
    // match byte for byte.
    h.call("nvnSamplerPoolRegisterSamplerBuilder", {p, 0, b});
    h.call("nvnSamplerPoolRegisterSampler", {p, 1, s});
    EXPECT_EQ(memcmp(&rec->entries[0], &rec->entries[1], sizeof(HostSampler)), 0);
    // The builder's 0xAB bytes are not in the entry's handle.
    EXPECT_EQ(rec->entries[0].renderer_handle, 0u);
    EXPECT_EQ(rec->entries[0].wrap[2], 6u);
    // A cached handle in the record is not carried into a new entry either.
    (*h.at<HostSampler*>(s))->renderer_handle = 0x55;
    h.call("nvnSamplerPoolRegisterSampler", {p, 2, s});
    EXPECT_EQ(rec->entries[2].renderer_handle, 0u);
    // Entries outlive the sampler; ids outside the pool change nothing.
    h.call("nvnSamplerFinalize", {s});
    EXPECT_EQ(rec->entries[1].wrap[1], 2u);
    // Id 4 equals the count and 0xFFFFFFFF is far past it; neither changes an entry.
    h.call("nvnSamplerPoolRegisterSamplerBuilder", {p, 4, b});
    h.call("nvnSamplerPoolRegisterSamplerBuilder", {p, 0xFFFFFFFF, b});
    // Entry 3 was never registered and stays zero.
    EXPECT_EQ(rec->entries[3].wrap[0], 0u);
}

TEST(NvnPools, ThePoolListsEmptyAtAReboot) {
    PoolFixture f;
    NvnHarness& h = f.h;
    uint32_t before = 0;
    // The count before is taken because other tests in the process may already have made pools.
    nvn_texture_pool_list(&before);
    uint64_t p = f.pool("nvnTexturePoolInitialize", 2);
    uint32_t n = 0;
    HostTexturePool* const* list = nvn_texture_pool_list(&n);
    ASSERT_EQ(n, before + 1);
    // A new pool is appended at the end of the list.
    EXPECT_EQ(list[n - 1], *h.at<HostTexturePool*>(p));
    f.pool("nvnSamplerPoolInitialize", 2);
    // Runs the reboot hooks, after which both pool lists are empty.
    reset_hooks_run();
    nvn_texture_pool_list(&n);
    EXPECT_EQ(n, 0u);
    nvn_sampler_pool_list(&n);
    EXPECT_EQ(n, 0u);
    // Pools made after the reboot are listed again, more than 64 of them.
    for (int i = 0; i < 70; i++) f.pool("nvnTexturePoolInitialize", 1);
    nvn_texture_pool_list(&n);
    EXPECT_EQ(n, 70u);

    // Too many entries, or a pool object outside guest memory: no pool. The
    // line names the pool; 2^20 entries is the most a pool can have.
    uint64_t big = h.alloc(32);
    std::string log = stderr_of([&] {
        // 2^20 + 1 entries are refused with 0 and a log line naming the pool object.
        EXPECT_EQ(h.call("nvnTexturePoolInitialize", {big, f.memory, 0, (1u << 20) + 1}), 0u);
        // A pool object at 0x10 lies outside guest memory and is refused.
        EXPECT_EQ(h.call("nvnSamplerPoolInitialize", {0x10, f.memory, 0, 4}), 0u);
    });
    char named[96];
    snprintf(named, sizeof named, "nvnTexturePoolInitialize: pool %llx: 1048577 entries is more than a pool can have",
             (unsigned long long)big);
    EXPECT_NE(log.find(named), std::string::npos) << log;
    // Exactly 2^20 entries are accepted.
    EXPECT_EQ(h.call("nvnTexturePoolInitialize", {big, f.memory, 0, 1u << 20}), 1u);
    EXPECT_EQ((*h.at<HostTexturePool*>(big))->count, 1u << 20);
}

}  // namespace
