// Texture change detection.
#include "nvn/vulkan/textures/tex_change.h"

#include <cstring>

namespace {

constexpr uint64_t kPrime = 0x100000001B3ull;

// memcpy lets p be at any offset; the bytes are read in host order.
uint64_t word(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// Each step xors in a word, multiplies, then folds the high bits down.
uint64_t lane(uint64_t h, uint64_t w) {
    h = (h ^ w) * kPrime;
    return h ^ (h >> 29);
}

}  // namespace

// Four lanes take 32-byte chunks, and any leftover bytes go into a one at a time. Below 32 bytes,
// n keeps its seed, so lanes b, c and d play no part; 40 bytes gives one chunk and 8 single bytes.
uint64_t tex_content_hash(const uint8_t* bytes, uint64_t size) {
    uint64_t a = size ^ 0x9E3779B97F4A7C15ull, b = 0xC2B2AE3D27D4EB4Full, c = 0x165667B19E3779F9ull,
             d = 0x27D4EB2F165667C5ull, n = 0x0F1487655F67AC31ull;
    uint64_t off = 0;
    for (; off + 32 <= size; off += 32) {
        a = lane(a, word(bytes + off));
        b = lane(b, word(bytes + off + 8));
        c = lane(c, word(bytes + off + 16));
        d = lane(d, word(bytes + off + 24));
    }
    if (off > 0) n = (b * 0x9E3779B97F4A7C15ull) ^ (c * 0xC2B2AE3D27D4EB4Full) ^ (d * 0x165667B19E3779F9ull);
    a ^= n;
    for (; off < size; ++off) a = (a ^ bytes[off]) * kPrime;
    return a ^ (a >> 31);
}

uint64_t tex_sampled_hash(const uint8_t* bytes, uint64_t size) {
    // Hashes every byte up to 4096 bytes, else every (size >> 12)th byte. For example, 1,000,000
    // bytes gives step 244 and 4099 samples.
    const uint64_t step = size <= 4096 ? 1 : size >> 12;
    uint64_t h = 0x14650FB0739D0383ull;
    for (uint64_t off = 0; off < size; off += step) h = (h ^ bytes[off]) * kPrime;
    return h;
}

TexCheckResult tex_change_check(TexChangeState* st, TexRehashBudget* budget, const TexCheckInput& in,
                                TextureUploadStats* stats) {
    const uint64_t f = in.frame;
    // A hashed texture is checked at most once a frame. A steady one is checked only on one frame
    // in eight, set by its address: (address >> 6) = 5 is checked when f % 8 == 3.
    if (st->hash_valid) {
        if (st->checked_frame == f) return TEX_CHECK_SKIPPED;
        if (!st->changing && ((uint32_t(in.record_address) >> 6) + f) % 8 != 0) return TEX_CHECK_SKIPPED;
    }
    if (in.size == 0) return TEX_CHECK_SKIPPED;
    st->checked_frame = f;
    stats->checks++;
    // The changing flag is only ever set here, never cleared.
    if (in.pitch_linear) st->changing = 1;
    if (budget->frame != f) *budget = {f, TEX_REHASH_BUDGET};

    bool must_hash = st->changing || in.full_hash_always || !st->hash_valid;
    const int64_t size = int64_t(in.size);
    // A rehash is due TEX_REHASH_FRAMES after the last full hash. It runs if the frame's budget
    // covers the size, or if the budget is still untouched, so a texture larger than the whole
    // budget can still go first. pay stops at zero.
    const bool rehash_due = f - st->full_hash_frame >= TEX_REHASH_FRAMES &&
                            (budget->bytes >= size || budget->bytes == TEX_REHASH_BUDGET);
    auto pay = [&] { budget->bytes = budget->bytes > size ? budget->bytes - size : 0; };
    if (rehash_due && !must_hash) {
        pay();
        must_hash = true;
    }

    // A written answer forces a full hash. An unchanged answer on a valid hash returns SAME unless
    // a rehash is due.
    if (in.pages && !in.full_hash_always) {
        TexPagesAnswer a = in.pages(in.pages_ctx);
        if (a == TEX_PAGES_WRITTEN) {
            must_hash = true;
        } else if (a == TEX_PAGES_UNCHANGED && st->hash_valid) {
            if (!rehash_due) {
                stats->unwritten++;
                return TEX_CHECK_SAME;
            }
            if (st->changing) pay();
        }
    }

    if (!must_hash) {
        stats->samples++;
        // Matching the stored size-mixed sampled hash skips the full hash.
        if ((in.size ^ tex_sampled_hash(in.bytes, in.size)) == st->sampled_hash) return TEX_CHECK_SAME;
    }

    stats->full++;
    stats->bytes_hashed += in.size;
    if (st->changing) stats->dynamic++;
    // A full hash refreshes both stored hashes. The first one returns UPLOAD; a later different
    // one also marks the texture changing.
    const uint64_t h = tex_content_hash(in.bytes, in.size);
    st->full_hash_frame = f;
    st->sampled_hash = in.size ^ tex_sampled_hash(in.bytes, in.size);
    if (st->hash_valid) {
        if (h == st->content_hash) return TEX_CHECK_SAME;
        st->changing = 1;
    }
    st->content_hash = h;
    st->hash_valid = 1;
    return TEX_CHECK_UPLOAD;
}
