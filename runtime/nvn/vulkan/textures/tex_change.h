// Whether a texture's guest bytes may have changed since they were last
// copied into its image: once a frame at most, unchanging textures one frame
// in eight, guest page write tracking, a sparse sampled hash, a full content
// hash and a per-frame byte budget for periodic full re-hashes. Pure code:
// the caller passes the bytes (already checked against the guest range) and
// the frame stamp.
#pragma once

#include <cstdint>

// The change-detection fields of a backend texture.
struct TexChangeState {
    uint8_t hash_valid;
    uint8_t changing;           // its content changed once: examined every frame, always fully hashed
    uint64_t content_hash;
    uint64_t sampled_hash;      // size XOR the sampled hash
    uint64_t checked_frame;     // frame of the last examination
    uint64_t full_hash_frame;   // frame of the last full hash
};

// The process-wide re-hash budget: 4 MiB of full re-hashes a frame.
constexpr int64_t TEX_REHASH_BUDGET = 4 << 20;
constexpr uint64_t TEX_REHASH_FRAMES = 120;
struct TexRehashBudget {
    uint64_t frame;
    int64_t bytes;
};

struct TextureUploadStats {
    uint64_t checks, samples, full, bytes_hashed, dynamic, unwritten;
};

enum TexPagesAnswer : uint32_t {
    TEX_PAGES_UNKNOWN = 0,
    TEX_PAGES_UNCHANGED = 1,
    TEX_PAGES_WRITTEN = 2,
};

struct TexCheckInput {
    const uint8_t* bytes;     // the texture's guest storage
    uint64_t size;            // its guest size
    uint64_t frame;           // the current frame stamp
    uint64_t record_address;  // spreads unchanging textures over the eight frames
    bool pitch_linear;        // marked changing at once
    bool full_hash_always;    // QUINTREL_TEX_FULLHASH
    // The write tracking's answer for the storage since the last look, asked
    // only when needed; null when tracking is off.
    TexPagesAnswer (*pages)(void* ctx);
    void* pages_ctx;
};

enum TexCheckResult : uint32_t {
    TEX_CHECK_SKIPPED = 0,  // not examined this time
    TEX_CHECK_SAME = 1,     // examined: the image holds the guest's content
    TEX_CHECK_UPLOAD = 2,   // new or changed content: upload it
};

TexCheckResult tex_change_check(TexChangeState* st, TexRehashBudget* budget, const TexCheckInput& in,
                                TextureUploadStats* stats);

// The 64-bit content hash of size bytes, and the FNV-1a hash of about 4096
// bytes spread evenly over them.
uint64_t tex_content_hash(const uint8_t* bytes, uint64_t size);
uint64_t tex_sampled_hash(const uint8_t* bytes, uint64_t size);
