// Texture change detection with injected frame stamps and write-tracking
// answers: once a frame, unchanging textures every 8th frame, changed ones
// every frame, tracked "unchanged" ones re-hashed after 120 frames within the
// frame's budget.
#include "nvn/vulkan/textures/tex_change.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Tex {
    std::vector<uint8_t> bytes;
    TexChangeState st = {};
    TexPagesAnswer answer = TEX_PAGES_UNKNOWN;
    int asked = 0;
    bool tracked = false;
    uint64_t address = 0;  // (address >> 6) + frame a multiple of 8: frames 0, 8, 16 ...
};

TexPagesAnswer ask(void* ctx) {
    Tex* t = static_cast<Tex*>(ctx);
    t->asked++;
    return t->answer;
}

struct World {
    TexRehashBudget budget = {};
    TextureUploadStats stats = {};
    TexCheckResult check(Tex& t, uint64_t frame) {
        TexCheckInput in = {t.bytes.data(), t.bytes.size(), frame, t.address, false, false,
                            t.tracked ? ask : nullptr, &t};
        return tex_change_check(&t.st, &budget, in, &stats);
    }
};

TEST(TexChange, OnceAFrameAndUnchangingOnEveryEighth) {
    World w;
    Tex t;
    t.bytes.assign(10000, 0);  // all zero: the first look still uploads
    EXPECT_EQ(TEX_CHECK_UPLOAD, w.check(t, 1));
    EXPECT_EQ(TEX_CHECK_SKIPPED, w.check(t, 1));  // sampled twice in one frame
    std::vector<uint64_t> examined;
    for (uint64_t f = 2; f <= 40; ++f)
        if (w.check(t, f) != TEX_CHECK_SKIPPED) examined.push_back(f);
    EXPECT_EQ((std::vector<uint64_t>{8, 16, 24, 32, 40}), examined);
    EXPECT_EQ(6u, w.stats.checks);
    EXPECT_EQ(1u, w.stats.full);
    EXPECT_EQ(5u, w.stats.samples);
    // Another address is looked at on other frames of the eight.
    Tex u;
    u.bytes.assign(100, 1);
    u.address = 3 << 6;
    w.check(u, 1);
    examined.clear();
    for (uint64_t f = 2; f <= 20; ++f)
        if (w.check(u, f) != TEX_CHECK_SKIPPED) examined.push_back(f);
    EXPECT_EQ((std::vector<uint64_t>{5, 13}), examined);
}

TEST(TexChange, AChangedTextureIsExaminedEveryFrame) {
    World w;
    Tex t;
    t.bytes.assign(64 << 10, 7);
    w.check(t, 1);
    t.bytes[0] = 9;  // a sampled byte
    EXPECT_EQ(TEX_CHECK_SKIPPED, w.check(t, 5));
    EXPECT_EQ(TEX_CHECK_UPLOAD, w.check(t, 8));
    EXPECT_TRUE(t.st.changing);
    uint64_t full = w.stats.full;
    for (uint64_t f = 9; f < 13; ++f) EXPECT_EQ(TEX_CHECK_SAME, w.check(t, f)) << f;
    EXPECT_EQ(full + 4, w.stats.full);  // always the full hash
    EXPECT_EQ(4u, w.stats.dynamic);
    t.bytes[12345] = 1;  // not a sampled byte: the full hash finds it
    EXPECT_EQ(TEX_CHECK_UPLOAD, w.check(t, 13));
}

TEST(TexChange, TrackedUnchangedTexturesAreRehashedAfter120FramesWithinBudget) {
    World w;
    Tex t;
    t.tracked = true;
    t.bytes.assign(1 << 20, 3);
    t.answer = TEX_PAGES_UNKNOWN;
    EXPECT_EQ(TEX_CHECK_UPLOAD, w.check(t, 0));
    // A change that no sampled byte shows, on pages the tracking cannot see.
    t.bytes[1] = 4;
    t.answer = TEX_PAGES_UNCHANGED;
    for (uint64_t f = 8; f < 120; f += 8) EXPECT_EQ(TEX_CHECK_SAME, w.check(t, f)) << f;
    EXPECT_EQ(14u, w.stats.unwritten);
    EXPECT_EQ(1u, w.stats.full);
    EXPECT_EQ(TEX_CHECK_UPLOAD, w.check(t, 120));  // the periodic full re-hash finds it
    EXPECT_EQ(2u, w.stats.full);
    // "Written" forces the full hash at once.
    t.answer = TEX_PAGES_WRITTEN;
    t.bytes[2] = 5;
    EXPECT_EQ(TEX_CHECK_UPLOAD, w.check(t, 121));
}

TEST(TexChange, TheFrameBudgetLimitsRehashes) {
    World w;
    Tex small, big;
    small.bytes.assign(3 << 20, 1);
    big.bytes.assign(6 << 20, 1);
    big.address = small.address = 0;
    w.check(small, 0), w.check(big, 0);
    // Frame 120: the 3 MiB texture re-hashes first and leaves 1 MiB, too
    // little for the 6 MiB one, which waits.
    uint64_t full = w.stats.full;
    EXPECT_EQ(TEX_CHECK_SAME, w.check(small, 120));
    EXPECT_EQ(TEX_CHECK_SAME, w.check(big, 120));
    EXPECT_EQ(full + 1, w.stats.full);
    // Frame 128: as the frame's first re-hash the 6 MiB texture goes through.
    EXPECT_EQ(TEX_CHECK_SAME, w.check(big, 128));
    EXPECT_EQ(full + 2, w.stats.full);
    EXPECT_EQ(0, w.budget.bytes);
}

TEST(TexChange, HashesSeeEveryByteAndTheTail) {
    std::vector<uint8_t> a(1000, 0);
    uint64_t h0 = tex_content_hash(a.data(), a.size());
    for (size_t at : {0, 31, 32, 500, 991, 999}) {
        std::vector<uint8_t> b = a;
        b[at] = 1;
        EXPECT_NE(h0, tex_content_hash(b.data(), b.size())) << at;
    }
    EXPECT_NE(tex_content_hash(a.data(), 999), h0);  // the size takes part
    // The sampled hash reads every byte of a small texture, every (size >> 12)th of a big one.
    std::vector<uint8_t> big(1 << 20, 0);
    uint64_t s0 = tex_sampled_hash(big.data(), big.size());
    big[256] = 1;
    EXPECT_NE(s0, tex_sampled_hash(big.data(), big.size()));
    big[256] = 0, big[257] = 1;
    EXPECT_EQ(s0, tex_sampled_hash(big.data(), big.size()));
}

}  // namespace
