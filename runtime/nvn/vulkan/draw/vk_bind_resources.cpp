// Descriptor sets of draws and dispatches.
#include "nvn/vulkan/draw/vk_bind_resources.h"

#include <cstdlib>
#include <cstring>

#include "cpu/guest_context.h"
#include "diag/log.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_frame.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/host_pools.h"
#include "nvn/host_texture.h"
#include "nvn/vulkan/draw/vk_feedback.h"
#include "nvn/vulkan/draw/vk_heap_import.h"
#include "nvn/vulkan/draw/vk_upload_memo.h"
#include "nvn/vulkan/exec/vk_copy_alias.h"
#include "nvn/vulkan/exec/vk_exec.h"
#include "nvn/vulkan/exec/vk_page_tracking.h"
#include "nvn/vulkan/exec/vk_shadow_state.h"
#include "nvn/vulkan/textures/vk_image_view.h"
#include "nvn/vulkan/textures/vk_sampler.h"
#include "nvn/vulkan/textures/vk_texture_patch.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

namespace {

constexpr int kMaxWrites = 96;

// One block memo: the last block of a kind, re-used while the submission and
// the bytes are the same.
struct BlockMemo {
    uint64_t stamp, size;
    uint8_t bytes[DRIVER_CB_BYTES];
    RingSpan span;
};
static_assert(GMAP_BYTES <= DRIVER_CB_BYTES && RSCALE_BYTES <= DRIVER_CB_BYTES && TINT_BYTES <= DRIVER_CB_BYTES,
              "every memoised block fits a memo");
enum {
    MEMO_RSCALE = 0,
    MEMO_RSCALE_FS = 1,
    MEMO_TINT = 2,
    MEMO_CB0 = 3,
    MEMO_CB0_FS = 4,
    MEMO_CB0_CS = 5,
    MEMO_GMAP = 6,
    MEMO_GMAP_FS = 7,
    MEMO_HEAP_WORDS = 8,
    MEMO_COUNT = 9
};

// The texture memo: the view of a binding, valid within one frame while no
// cached view was destroyed and no copy alias changed (the view generation).
struct TextureMemo {
    const HostTexture* texture;
    uint64_t view_hash;
    uint64_t frame;
    uint32_t generation;
    uint8_t wanted, has_view;
    VkImageView view;
};
static_assert(sizeof(TextureMemo) == 40, "TextureMemo is 40 bytes");
constexpr int kTextureMemo = 1024;

// One descriptor of a set as written: a buffer (handle, offset, range; the
// offset 0 for a dynamic uniform buffer, whose offset goes with the bind) or
// an image (sampler, view, layout). Compared whole to find a kept set.
struct SetEntry {
    uint32_t binding, type;
    uint64_t a, b, c;
};
static_assert(sizeof(SetEntry) == 32, "SetEntry has no padding");

// A set written in the current submission (the descriptor epoch), found
// again by its layout and entries: a recurring texture and sampler
// combination costs a look-up, not an allocation and a write. The entries
// sit in a run of the kept entries (KeptSets::entries from `at`), which
// fills from its start in each round; a round ends with the epoch (every
// kept set then goes) or when the run is full (the sets kept so far are no
// longer found, and stay allocated until their slot's pools are reset).
struct KeptSet {
    uint64_t hash;
    VkDescriptorSetLayout layout;
    uint64_t round;  // KeptSets::round when written (0: never)
    VkDescriptorSet set;
    uint32_t count, at;
};
static_assert(sizeof(KeptSet) == 40, "KeptSet has no padding");
constexpr uint32_t kKeptWays = 4;                     // a hash's bucket of ways
constexpr uint32_t kKeptSets = 1024;                  // in buckets of kKeptWays
constexpr uint32_t kKeptEntries = 16384;              // the run of kept entries (512 KiB)
struct KeptSets {
    uint64_t epoch, round;  // the epoch of the current round
    uint32_t used;          // entries of the run taken in this round
    uint32_t next_way;      // the way a full bucket gives up next
    KeptSet sets[kKeptSets];
    SetEntry entries[kKeptEntries];
};

// A guest uniform buffer binding of a stage's last set: the uniform slot it
// reads (and that slot's byte offset among the ranges), the bytes it took
// from the guest range (address, bound size) it was given, its place among
// the set's dynamic offsets (-1 when not dynamic) and the ring span it was
// uploaded to.
struct UboUse {
    uint32_t slot, size;
    uint64_t address, bound_size;
    int32_t dynamic;
    uint32_t range_at;
    VkBuffer buffer;
    uint64_t offset;
};
static_assert(sizeof(UboUse) == 48, "UboUse has no padding");
// A storage binding of the stage's last set, as written.
struct StorageUse {
    uint32_t binding;
    VkDescriptorBufferInfo info;
};

// Which values of the optional inputs a stage's set read (StageMemo::reads):
// the header and the tint whole, the empty-slot texture, and runs of the
// storage ranges, texture slots and scales (their *_bytes).
enum : uint8_t {
    READ_HEADER = 1,
    READ_TINT = 2,
    READ_NO_TEXTURE = 4,
    READ_RUNS = 8,
};

// What a graphics stage's last set was made from. A draw with the same
// program, submission, descriptor epoch and the same values of the inputs
// the set's bindings read gets the same set, its guest uniform buffers
// uploaded again and only their offsets changed: everything else in the
// set is the same ring bytes, still valid in this submission. The *_bytes
// are how much of each run the set read (0: none of it): the storage
// ranges the driver block holds, the texture slots up to the last one a
// binding reads, the scales under a render-scale block; the header (under
// a render-scale block) and the tint (under a tint block) are read whole
// when given. A memo holds while its stamp is the current one (0 when it
// holds nothing: no stamp is 0).
enum : uint8_t {
    QUICK_NO = 0,       // memo_set serves (pages to mark, storage bindings or plain uniform buffers)
    QUICK_NO_UBO = 1,   // nothing to upload or mark: the set and its version stand
    QUICK_UBO = 2,      // memo_set_quick serves: dynamic guest uniform buffers alone
    QUICK_UBO_ONE = 3,  // the same with one uniform buffer
};
// StageMemo::given holds the input's given byte and this bit when the set
// read any of the optional inputs (reads is not 0): one compare of the byte
// then passes a set that read none of them.
constexpr uint8_t GIVEN_READS = 0x80;
static_assert(!((BIND_GIVEN_UNIFORM | BIND_GIVEN_STORAGE | BIND_GIVEN_HEADER | BIND_GIVEN_TINT | BIND_GIVEN_TEXTURES |
                 BIND_GIVEN_SCALES | BIND_GIVEN_MEMO) &
                GIVEN_READS),
              "no input's given byte has the reads bit");
struct StageMemo {
    bool storage_marked;
    uint8_t quick;  // QUICK_*
    uint8_t given, reads;                            // given: the input's, with GIVEN_READS
    alignas(8) uint8_t program[BIND_PROGRAM_BYTES];  // BindStageIn's program block (bindings .. code_size)
    uint64_t program_version;  // the input's, or kNoVersion for 0: they hold the block above
    uint64_t stamp, epoch;
    uint32_t storage_bytes, texture_bytes, scale_bytes;
    NvnBufferRange storage[16];
    float header[4];
    uint8_t tint[TINT_BYTES];
    VkDescriptorImageInfo no_texture;
    VkDescriptorImageInfo textures[64];
    float scales[64][2];
    uint32_t ubo_count, storage_count;
    UboUse ubo[kMaxWrites];
    StorageUse storage_uses[kMaxWrites];
    // The set's entries as written, and which of them are texture slots
    // (the entry at texture_at[i] holds slot texture_slot[i]).
    uint32_t entry_count, texture_count;
    uint8_t texture_at[64], texture_slot[64];
    SetEntry entries[kMaxWrites];
    BoundSet out;
};

// What vk_bind_sets last bound at the graphics bind point: the version of
// each set (its set and dynamic offsets).
struct BoundState {
    VkCommandBuffer cb;
    uint64_t epoch;
    VkPipelineLayout layout;
    uint32_t count;
    uint64_t versions[3];
};

// The memos of a set index: one per program among its last few, so a draw
// going back to a program used earlier in the submission finds its set.
constexpr uint32_t kStageWays = 4;

struct BindState {
    KeptSets kept;
    StageMemo stages[3][kStageWays];  // by set index, graphics only
    StageMemo unmade;                 // the way of the inputs not memoised: never made (stamp 0)
    StageMemo* last_way[4];           // by set index (3: past 2): the way of its last call, looked at first
    uint8_t next_way[3];              // by set index: the way a new program's set takes next
    const BoundSet* last_out[3];      // by set index: what its last miss answered
    BoundSet made[3];     // by set index: the sets made without a memo
    uint64_t version;     // the last BoundSet::version handed out
    uint64_t program_versions;  // the last BindStageIn::program_version handed out
    BoundState bound;
    BlockMemo memo[MEMO_COUNT];
    TextureMemo textures[kTextureMemo];
    int8_t texture_memo_on;  // -1 unread: QUINTREL_VK_NO_TEX_MEMO turns it off
    VkBindStats stats;
};
BindState g_bind = {.last_way = {g_bind.stages[0], g_bind.stages[1], g_bind.stages[2], &g_bind.unmade},
                    .texture_memo_on = -1};

// The sampled view of a bound texture: memoised per frame; a destination of
// a copy alias reads the alias's source.
VkImageView texture_view(HostTexture* t, const HostTextureEntry& e, uint32_t wanted) {
    if (g_bind.texture_memo_on < 0) g_bind.texture_memo_on = env_get("QUINTREL_VK_NO_TEX_MEMO") ? 0 : 1;
    const uint64_t view_hash = e.has_view ? vk_view_hash(&e.view) : 0;
    TextureMemo& m = g_bind.textures[vk_texture_memo_slot(wanted, view_hash, (uint64_t)(uintptr_t)t)];
    const uint64_t frame = vk_frame_stamp();
    const uint8_t has_view = e.has_view ? 1 : 0;
    if (g_bind.texture_memo_on && m.view && m.texture == t && m.view_hash == view_hash && m.frame == frame &&
        m.generation == vk_view_generation() && m.wanted == wanted && m.has_view == has_view) {
        g_bind.stats.texture_memo_hits++;
        return m.view;
    }
    g_bind.stats.texture_memo_misses++;
    const NvnTextureView* view = e.has_view ? &e.view : nullptr;
    VkImageView v;
    if (BackendTexture* from = vk_copy_alias_source(t))
        v = vk_texture_view_from(t, from, view, wanted);
    else
        v = vk_texture_for_type(t, view, false, wanted);
    // Read after the view was made: making it may have destroyed others.
    m = {t, view_hash, frame, vk_view_generation(), (uint8_t)wanted, has_view, v};
    return v;
}

RingSpan block(int slot, const void* bytes, uint64_t size) {
    BlockMemo& m = g_bind.memo[slot];
    uint64_t stamp = vk_submitted() + 1;
    if (m.span.buffer && m.stamp == stamp && m.size == size && memcmp(m.bytes, bytes, size) == 0) {
        g_bind.stats.block_hits++;
        return m.span;
    }
    RingSpan s = vk_ring_upload(bytes, size, 256);
    m.stamp = stamp;
    m.size = size;
    memcpy(m.bytes, bytes, size);
    m.span = s;
    g_bind.stats.block_copies++;
    return s;
}

RingSpan zeros(uint64_t size) {
    RingSpan s = vk_ring_alloc(size, 256);
    if (s.host) memset(s.host, 0, size);
    return s;
}

bool in_window(const NvnBufferRange& r) {
    return r.size && r.address >= GUEST_HEAP_BASE && r.address - GUEST_HEAP_BASE < GUEST_HEAP_MAX;
}

// Texture scales where the caller gave none.
struct UnitScales {
    float v[64][2];
};
constexpr UnitScales unit_scales() {
    UnitScales u{};
    for (auto& s : u.v) s[0] = s[1] = 1.0f;
    return u;
}
constexpr UnitScales kUnitScales = unit_scales();

bool is_uniform(uint32_t type) {
    return type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER || type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
}

// The set's dynamic uniform buffers in binding order, as its layout has them
// (each binding once), with the offsets written; one not written reads 0.
// order receives the binding at each place.
uint32_t dynamic_offsets(const BindStageIn& in, const uint32_t* binding, const uint32_t* offset, uint32_t written,
                         uint32_t* out, uint32_t* order) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < in.binding_count; i++) {
        const SpirvBinding& b = in.bindings[i];
        if (b.set != in.set || b.type != VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC) continue;
        uint32_t at = 0;
        while (at < count && order[at] < b.binding) at++;
        if (at < count && order[at] == b.binding) continue;
        if (count == VK_SET_DYNAMIC_MAX) break;  // vk_uniforms_dynamic keeps sets below this
        memmove(order + at + 1, order + at, (count - at) * sizeof order[0]);
        order[at] = b.binding;
        count++;
    }
    for (uint32_t k = 0; k < count; k++) {
        out[k] = 0;
        for (uint32_t i = 0; i < written; i++)
            if (binding[i] == order[k]) out[k] = offset[i];
    }
    return count;
}

// Pages of the stage's storage buffers (and a dispatch's uniform buffers)
// are marked as read by the GPU: a host write into them waits for it.
void mark_reads(const BindStageIn& in, bool compute) {
    for (int j = 0; j < 16; j++)
        if (in_window(in.storage[j])) vk_pages_read_mark(in.storage[j].address, in.storage[j].size);
    for (int j = 0; compute && in.uniform && j < 16; j++)
        if (in_window(in.uniform[j])) vk_pages_read_mark(in.uniform[j].address, in.uniform[j].size);
}

// The buffer of a storage binding: the packed span when there is one, the
// fast storage buffer, the heap's address words, or the imported heap.
VkDescriptorBufferInfo storage_info(uint32_t binding, const RingSpan& gfast, uint64_t gfast_total) {
    VkDescriptorBufferInfo info;
    if (binding == BIND_GFAST) {
        if (gfast.buffer) info = {gfast.buffer, gfast.offset, gfast_total};
        else vk_gfast_buffer(&info);
    } else if (g_vk.heap_by_address) {
        VkDescriptorBufferInfo heap;
        vk_guest_heap_import(&heap);
        uint64_t words[2] = {vk_heap_device_address(), vk_heap_imported_size()};
        if (!vk_heap_buffer()) words[0] = words[1] = 0;
        RingSpan s = block(MEMO_HEAP_WORDS, words, 16);
        info = {s.buffer, s.offset, 16};
    } else {
        vk_guest_heap_import(&info);
    }
    return info;
}

// Bytes and span of a guest uniform buffer binding (3..16).
uint32_t guest_ubo_bytes(const BindStageIn& in, uint32_t binding) {
    const ShaderTranslation* tr = in.tr;
    uint32_t used = tr && binding < (uint32_t)kShaderCbufBanks ? tr->cbuf_bytes[binding] : 0;
    bool indexed = tr && (tr->cbuf_indexed_mask >> binding) & 1;
    return vk_cb_bytes(used, indexed, in.uniform[binding - BIND_CB_GUEST].size);
}
[[gnu::always_inline]] inline RingSpan guest_ubo(const NvnBufferRange& u, uint32_t size) {
    return u.address ? vk_upload_guest(u.address, size) : zeros(size);
}

// The bits that differ between two records of N bytes, folded into a word:
// unrolled, for the inputs of a known size.
template <size_t N>
[[gnu::always_inline]] inline uint64_t word_diff(const void* a, const void* b) {
    static_assert(N % 8 == 0, "whole words");
    uint64_t d = 0;
#pragma GCC unroll 8
    for (size_t i = 0; i < N; i += 8) {
        uint64_t u, v;
        memcpy(&u, (const uint8_t*)a + i, 8);
        memcpy(&v, (const uint8_t*)b + i, 8);
        d |= u ^ v;
    }
    return d;
}
// Whether two records of N bytes are the same, word by word: the first word
// that differs ends it (another program's block differs in its first).
template <size_t N>
[[gnu::always_inline]] inline bool same_each_word(const void* a, const void* b) {
    static_assert(N % 8 == 0, "whole words");
#pragma GCC unroll 8
    for (size_t i = 0; i < N; i += 8) {
        uint64_t u, v;
        memcpy(&u, (const uint8_t*)a + i, 8);
        memcpy(&v, (const uint8_t*)b + i, 8);
        if (u != v) return false;
    }
    return true;
}
// Whether two runs of 8-byte words hold the same bytes: always inline, since
// the runs are short (often none) and a call costs more than the compare
// here. Four words are folded before each test, so their loads go together.
[[gnu::always_inline]] inline bool same_words(const void* a, const void* b, size_t bytes) {
    const uint8_t* x = (const uint8_t*)a;
    const uint8_t* y = (const uint8_t*)b;
    size_t i = 0;
    for (; i + 32 <= bytes; i += 32)
        if (word_diff<32>(x + i, y + i)) return false;
    for (; i < bytes; i += 8) {
        uint64_t u, v;
        memcpy(&u, x + i, 8);
        memcpy(&v, y + i, 8);
        if (u != v) return false;
    }
    return true;
}
static_assert(sizeof(NvnBufferRange) % 8 == 0 && sizeof(VkDescriptorImageInfo) % 8 == 0 && TINT_BYTES % 8 == 0 &&
                  sizeof(SetEntry) % 8 == 0,
              "the memo compares whole words");

// The values of the optional inputs a set read: the header, the tint and the
// empty-slot texture, then the runs, the texture slots first as they change
// most often (left out with textures false, for a set whose textures are
// swapped).
template <bool textures>
[[gnu::always_inline]] inline bool read_values_match(const StageMemo& m, const BindStageIn& in) {
    const uint8_t reads = m.reads;
    if ((reads & READ_HEADER) && word_diff<sizeof m.header>(m.header, in.header)) return false;
    if ((reads & READ_TINT) && word_diff<TINT_BYTES>(m.tint, in.tint)) return false;
    if ((reads & READ_NO_TEXTURE) && word_diff<sizeof m.no_texture>(&m.no_texture, &in.no_texture)) return false;
    if (!(reads & READ_RUNS)) return true;
    return (!textures || same_words(m.textures, in.textures, m.texture_bytes)) &&
           same_words(m.scales, in.scales, m.scale_bytes) && same_words(m.storage, in.storage, m.storage_bytes);
}

// Whether the stage's last set, made in this submission, was made from the
// same program, epoch and values of what its bindings read. The program,
// its layout, the epoch, which inputs are given and whether the set read
// any of them are folded into one test; then, for a set that did, the
// header, the tint and the empty-slot texture at their sizes, and the runs
// when the set read any. An input the set read was given then, and is
// given now.
// The program part: zero when the memo was made for the same program
// (translation, code, reflected bindings, layout) and epoch. The same
// version holds the same block; another version with the same block is
// the memo's from then on.
constexpr uint64_t kNoVersion = ~0ull;  // a memo's version for inputs of version 0: no input has it
[[gnu::always_inline]] inline uint64_t memo_version(const BindStageIn& in) {
    return in.program_version ? in.program_version : kNoVersion;
}
[[gnu::always_inline]] inline uint64_t program_diff(StageMemo& m, const BindStageIn& in, uint64_t epoch) {
    if (m.program_version != in.program_version) [[unlikely]] {
        if (!same_each_word<BIND_PROGRAM_BYTES>(m.program, &in)) return 1;
        m.program_version = memo_version(in);
    }
    return m.epoch ^ epoch;
}
// A set that read none of the optional inputs passes with one test.
[[gnu::always_inline]] inline bool memo_matches(StageMemo& m, const BindStageIn& in, uint8_t given,
                                                uint64_t epoch) {
    const uint64_t program = program_diff(m, in, epoch);
    const uint8_t given_diff = m.given ^ given;
    if (!(program | given_diff)) return true;
    // Else only a set that read optional inputs (GIVEN_READS alone differs)
    // may match, by the values it read.
    if (program | (uint8_t)(given_diff ^ GIVEN_READS)) return false;
    return read_values_match<true>(m, in);
}

// The memoised set with the guest uniform buffers uploaded for this draw,
// its offsets written in place (a new version when one changed: a buffer
// given its memo's guest range again takes the span the memo was made
// with); false when
// a buffer moved to another ring buffer, a plain uniform buffer to another
// offset, or a storage binding to another buffer (the set must be made
// again, and the memo is then made anew). A uniform buffer given the guest
// range it was made from keeps its span: the memo is of this submission and
// write generation, as the upload memo's entries are.
bool memo_set(StageMemo& m, const BindStageIn& in) {
    if (m.storage_marked) mark_reads(in, false);
    BoundSet* out = &m.out;
    uint32_t moved = 0;
    bool same = true;
    for (uint32_t i = 0; i < m.ubo_count && same; i++) {
        const UboUse& u = m.ubo[i];
        const NvnBufferRange& r = in.uniform[u.slot];
        uint64_t offset = u.offset;
        if (r.address != u.address || r.size != u.bound_size) {
            const uint32_t size = r.size == u.bound_size ? u.size : guest_ubo_bytes(in, u.slot + BIND_CB_GUEST);
            RingSpan s = size == u.size ? guest_ubo(r, size) : RingSpan{};
            same = s.buffer == u.buffer && (u.dynamic >= 0 || s.offset == u.offset);
            offset = s.offset;
        }
        if (same && u.dynamic >= 0) {
            moved |= out->offsets[u.dynamic] ^ (uint32_t)offset;
            out->offsets[u.dynamic] = (uint32_t)offset;
        }
    }
    // A version's offsets never change under it, even on the way out.
    if (moved) out->version = ++g_bind.version;
    if (!same) return false;
    for (uint32_t i = 0; i < m.storage_count; i++) {
        const StorageUse& u = m.storage_uses[i];
        VkDescriptorBufferInfo info = storage_info(u.binding, {}, 0);
        if (info.buffer != u.info.buffer || info.offset != u.info.offset || info.range != u.info.range) return false;
    }
    return true;
}

// Writes a uniform buffer's offset into the memo's set; a moved offset
// takes the set a new version at once: a version's offsets never change
// under it, even on the way out (a second move in one call takes another).
[[gnu::always_inline]] inline void put_offset(StageMemo& m, const UboUse& u, uint32_t offset) {
    uint32_t& o = m.out.offsets[(uint32_t)u.dynamic];  // a quick memo's buffers are all dynamic
    const bool moved = o != offset;
    o = offset;
    if (moved) m.out.version = ++g_bind.version;
}

// memo_set where it needs no call (quick: no storage pages to mark or
// storage bindings to look at, and every guest uniform buffer dynamic):
// each at its range of the last call or at one the upload memo holds in
// the same ring buffer. False when it cannot tell (memo_set then goes on
// from the offsets written). One buffer here, all of them below.
// The stamp is the memo's, which is the current one.
[[gnu::always_inline]] inline bool ubo_quick(StageMemo& m, const BindStageIn& in, const UboUse& u, uint64_t stamp) {
    const NvnBufferRange& r = *(const NvnBufferRange*)((const uint8_t*)in.uniform + u.range_at);  // in.uniform[u.slot]
    if (r.size != u.bound_size) return false;
    uint32_t offset;
    if (r.address == u.address) {
        offset = (uint32_t)u.offset;
    } else {
        const RingSpan* s = r.address ? vk_upload_memo_find(r.address, u.size, stamp) : nullptr;
        if (!s || s->buffer != u.buffer) return false;
        offset = (uint32_t)s->offset;
    }
    put_offset(m, u, offset);
    return true;
}
[[gnu::always_inline]] inline bool memo_set_quick(StageMemo& m, const BindStageIn& in, uint64_t stamp) {
    const uint8_t quick = m.quick;
    if (quick == QUICK_NO_UBO) return true;
    if (quick == QUICK_UBO_ONE) return ubo_quick(m, in, m.ubo[0], stamp);
    if (quick != QUICK_UBO) return false;
    const UboUse* u = m.ubo;
    const UboUse* const end = u + m.ubo_count;  // QUICK_UBO: at least two
    do {
        if (!ubo_quick(m, in, *u, stamp)) return false;
    } while (++u != end);
    return true;
}

// The hash of a layout's entries: one lane per field of an entry, so the
// lanes' multiplies go side by side, folded at the end (the table takes its
// bucket from the low bits, which then depend on every bit of the entries).
uint64_t entries_hash(VkDescriptorSetLayout layout, const SetEntry* e, uint32_t n) {
    constexpr uint64_t K = 0x9E3779B97F4A7C15ull;
    uint64_t h0 = (uint64_t)layout, h1 = n, h2 = 0, h3 = 0;
    for (uint32_t i = 0; i < n; i++) {
        h0 = (h0 ^ ((uint64_t)e[i].binding | (uint64_t)e[i].type << 32)) * K;
        h1 = (h1 ^ e[i].a) * K;
        h2 = (h2 ^ e[i].b) * K;
        h3 = (h3 ^ e[i].c) * K;
    }
    uint64_t h = (h0 ^ (h1 << 21 | h1 >> 43) ^ (h2 << 42 | h2 >> 22) ^ (h3 << 63 | h3 >> 1)) * K;
    return h ^ h >> 32;
}

// A new set of the layout written with these entries.
VkDescriptorSet set_write(VkDescriptorSetLayout layout, const SetEntry* entries, uint32_t n) {
    VkDescriptorSet set = vk_descriptor_set_alloc(layout);
    g_bind.stats.sets_written++;
    VkWriteDescriptorSet writes[kMaxWrites];
    VkDescriptorBufferInfo buffers[kMaxWrites];
    VkDescriptorImageInfo images[kMaxWrites];
    for (uint32_t i = 0; i < n; i++) {
        const SetEntry& e = entries[i];
        VkWriteDescriptorSet& w = writes[i];
        w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w.dstSet = set;
        w.dstBinding = e.binding;
        w.descriptorCount = 1;
        w.descriptorType = (VkDescriptorType)e.type;
        if (e.type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) {
            images[i] = {(VkSampler)e.a, (VkImageView)e.b, (VkImageLayout)e.c};
            w.pImageInfo = &images[i];
        } else {
            buffers[i] = {(VkBuffer)e.a, e.b, e.c};
            w.pBufferInfo = &buffers[i];
        }
    }
    if (n) vkUpdateDescriptorSets(g_vk.dev, n, writes, 0, nullptr);
    return set;
}

// The set of the layout holding these entries: one kept from earlier in
// this submission, or a new one allocated, written and kept.
// The epoch was read after the coming submission's slot was claimed.
VkDescriptorSet kept_set(VkDescriptorSetLayout layout, const SetEntry* entries, uint32_t n, uint64_t epoch) {
    KeptSets& ks = g_bind.kept;
    if (ks.epoch != epoch || !ks.round) {
        ks.epoch = epoch;
        ks.round++;
        ks.used = 0;
    }
    const uint64_t hash = entries_hash(layout, entries, n);
    KeptSet* bucket = ks.sets + (hash % (kKeptSets / kKeptWays)) * kKeptWays;
    KeptSet* free_way = nullptr;
    for (uint32_t w = 0; w < kKeptWays; w++) {
        KeptSet& k = bucket[w];
        if (k.round != ks.round) {
            if (!free_way) free_way = &k;
            continue;
        }
        if (k.hash == hash && k.layout == layout && k.count == n &&
            same_words(ks.entries + k.at, entries, n * sizeof(SetEntry)))
            return k.set;
    }
    const VkDescriptorSet set = set_write(layout, entries, n);
    if (ks.used + n > kKeptEntries) {  // the run is full: a new round
        ks.round++;
        ks.used = 0;
        free_way = nullptr;
    }
    KeptSet& k = free_way ? *free_way : bucket[ks.next_way++ % kKeptWays];
    k = {hash, layout, ks.round, set, n, ks.used};
    memcpy(ks.entries + ks.used, entries, n * sizeof(SetEntry));
    ks.used += n;
    return set;
}

// The stage's set made from its inputs: remembered in the memo when given
// and nothing moved meanwhile, else in the set index's place. prev is an
// earlier answer for the set index, or null: a set made as it was keeps
// its version. Kept out of
// vk_bind_resources, whose common case is a memo hit that needs none of
// this function's frame.
[[gnu::noinline]] const BoundSet* make_set(const BindStageIn& in, StageMemo* memo, uint64_t stamp,
                                           const BoundSet* prev) {
    const ShaderTranslation* tr = in.tr;
    const bool compute = in.stage == 5;
    const int tex_count = !tr || tr->texture_count < 0 ? 0 : tr->texture_count > 64 ? 64 : tr->texture_count;
    const bool packs = tr && tr->uses_gmem_map && in.storage;
    vk_ring_slot();  // the coming submission's slot claimed first: its claim moves the epoch
    const uint64_t epoch = vk_descriptor_epoch();
    if (memo) memo->stamp = 0;

    // Packed global memory for the stages that read it through the map.
    static const GmapBlock kNoMap = {};
    GmapBlock gmap;
    RingSpan gfast = {};
    uint64_t gfast_total = 0;
    bool prepared = false;
    if (!compute && packs) {
        prepared = true;
        memset(&gmap, 0, sizeof gmap);
        gfast_total = vk_gfast_pack(in.storage, 16, &gmap);
        if (gfast_total) gfast = vk_ring_alloc(gfast_total, 256);
        if (gfast.buffer) {
            uint64_t pos = 0;
            for (uint32_t i = 0; i < gmap.count; i++) {
                const GmapEntry& e = gmap.entry[i];
                uint64_t addr = GUEST_HEAP_BASE + e.heap_offset;
                if (plat_guest_range_contains(addr, e.length)) memcpy(gfast.host + pos, (void*)(uintptr_t)addr, e.length);
                else memset(gfast.host + pos, 0, e.length);
                pos += ((uint64_t)e.length + 255) & ~255ull;
            }
            g_bind.stats.gfast_packed++;
        } else {
            memset(&gmap, 0, sizeof gmap);
            g_bind.stats.gfast_fallback++;
        }
    }

    SetEntry entries[kMaxWrites];
    uint32_t n = 0;
    // The ring offsets of dynamic uniform buffers by binding (a binding
    // written twice keeps its last, as an update would).
    uint32_t dyn_binding[kMaxWrites], dyn_offset[kMaxWrites];
    uint32_t ndyn = 0;
    uint64_t max_ubo = g_vk.props.limits.maxUniformBufferRange;
    auto add_buffer = [&](uint32_t binding, uint32_t type, VkBuffer b, uint64_t off, uint64_t range) {
        if (n == kMaxWrites || !b) return;
        if (type != VK_DESCRIPTOR_TYPE_STORAGE_BUFFER && max_ubo && range > max_ubo) range = max_ubo;
        if (type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC) {
            dyn_binding[ndyn] = binding;
            dyn_offset[ndyn++] = (uint32_t)off;
            off = 0;
        }
        entries[n++] = {binding, type, (uint64_t)b, off, range};
    };
    uint32_t ubo_type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    auto add_span = [&](uint32_t binding, const RingSpan& s, uint64_t range) {
        add_buffer(binding, ubo_type, s.buffer, s.offset, range);
    };

    // The guest uniform buffers and storage bindings written, for the memo.
    UboUse ubos[kMaxWrites];
    StorageUse stores[kMaxWrites];
    uint32_t nubo = 0, nstore = 0;
    bool memo_ok = memo != nullptr;
    // What of the optional inputs the set reads, for the memo.
    uint32_t storage_slots = 0, texture_slots = 0;
    bool reads_no_texture = false, reads_rscale = false, reads_tint = false;
    // The entries of the texture slots: their places and slots.
    uint8_t texture_at[64], texture_slot[64];
    uint32_t ntex = 0;

    bool marked = false;
    for (uint32_t i = 0; i < in.binding_count; i++) {
        const SpirvBinding& b = in.bindings[i];
        if (b.set != in.set) continue;
        if (b.type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) {
            if (b.binding < BIND_TEXTURE) continue;
            uint32_t slot = b.binding - BIND_TEXTURE;
            const bool listed = slot < (uint32_t)tex_count && in.textures;
            if (listed && slot >= texture_slots) texture_slots = slot + 1;
            bool have = listed && in.textures[slot].imageView;
            reads_no_texture |= !have;
            if (n == kMaxWrites) continue;
            const VkDescriptorImageInfo& image = have ? in.textures[slot] : in.no_texture;
            if (!image.imageView) continue;
            if (have && ntex < 64) {
                texture_at[ntex] = (uint8_t)n;
                texture_slot[ntex++] = (uint8_t)slot;
            } else if (have) {
                memo_ok = false;
            }
            entries[n++] = {b.binding, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, (uint64_t)image.sampler,
                            (uint64_t)image.imageView, (uint64_t)image.imageLayout};
        } else if (is_uniform(b.type) && b.binding <= 16) {
            ubo_type = b.type;
            uint32_t used = tr && b.binding < (uint32_t)kShaderCbufBanks ? tr->cbuf_bytes[b.binding] : 0;
            if (b.binding == BIND_CB0) {
                uint8_t cb0[DRIVER_CB_BYTES];
                vk_driver_cb(cb0, in.stage, in.storage, in.uniform, in.groups);
                uint32_t size = vk_driver_cb_bytes(used, compute);
                const uint32_t held = vk_driver_cb_storage_slots(in.stage, size);
                if (held > storage_slots) storage_slots = held;
                int slot = compute ? MEMO_CB0_CS : in.stage == 1 ? MEMO_CB0_FS : MEMO_CB0;
                add_span(b.binding, block(slot, cb0, size), size);
            } else if (b.binding == BIND_CB1) {
                uint32_t size = vk_cb1_bytes(used, 0);
                uint64_t addr = in.code + in.code_size;
                add_span(b.binding, vk_upload_guest(addr < in.code ? 0 : addr, size), size);
            } else if (b.binding == BIND_CB2 || !in.uniform) {
                uint32_t size = used ? used : 256;
                add_span(b.binding, zeros(size), size);
            } else {
                const uint32_t slot = b.binding - BIND_CB_GUEST;
                const uint32_t size = guest_ubo_bytes(in, b.binding);
                RingSpan span = guest_ubo(in.uniform[slot], size);
                add_span(b.binding, span, size);
                if (nubo == kMaxWrites || !span.buffer) memo_ok = false;
                else
                    ubos[nubo++] = {slot,
                                    size,
                                    in.uniform[slot].address,
                                    in.uniform[slot].size,
                                    -1,
                                    slot * (uint32_t)sizeof(NvnBufferRange),
                                    span.buffer,
                                    span.offset};
            }
        } else if (b.type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER) {
            if (!marked && in.storage) {
                marked = true;
                mark_reads(in, compute);
            }
            const VkDescriptorBufferInfo info = storage_info(b.binding, gfast, gfast_total);
            if (nstore == kMaxWrites) memo_ok = false;
            else stores[nstore++] = {b.binding, info};
            add_buffer(b.binding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, info.buffer, info.offset, info.range);
        }
    }
    // The blocks that follow the constant buffers.
    for (uint32_t i = 0; i < in.binding_count; i++) {
        const SpirvBinding& b = in.bindings[i];
        if (b.set != in.set || !is_uniform(b.type)) continue;
        ubo_type = b.type;
        if (b.binding == BIND_GMAP) {
            const GmapBlock* m = prepared ? &gmap : in.dispatch_gmap ? in.dispatch_gmap : &kNoMap;
            add_span(b.binding, block(in.stage == 1 ? MEMO_GMAP_FS : MEMO_GMAP, m, GMAP_BYTES), GMAP_BYTES);
        } else if (b.binding == BIND_RSCALE) {
            reads_rscale = true;
            uint8_t rs[RSCALE_BYTES];
            vk_rscale_block(rs, in.header, in.scales ? in.scales : kUnitScales.v, tex_count);
            add_span(b.binding, block(in.stage == 1 ? MEMO_RSCALE_FS : MEMO_RSCALE, rs, RSCALE_BYTES), RSCALE_BYTES);
        } else if (b.binding == BIND_TINT) {
            reads_tint = true;
            uint8_t t[TINT_BYTES] = {};
            if (in.tint) memcpy(t, in.tint, TINT_BYTES);
            add_span(b.binding, block(MEMO_TINT, t, TINT_BYTES), TINT_BYTES);
        }
    }

    BoundSet out;
    uint32_t order[VK_SET_DYNAMIC_MAX];
    out.dynamic_count = dynamic_offsets(in, dyn_binding, dyn_offset, ndyn, out.offsets, order);
    vk_ring_slot();  // as above: nothing since may have claimed another
    const uint64_t set_epoch = vk_descriptor_epoch();
    out.set = kept_set(in.layout, entries, n, set_epoch);
    // Nothing above may have moved to another submission or epoch for the
    // memo to hold.
    const bool keep =
        memo_ok && set_epoch == epoch && vk_upload_stamp_now() == stamp;
    if (keep) {
        StageMemo& m = *memo;
        bool quick = !marked && nstore == 0;
        for (uint32_t i = 0; i < nubo; i++) {
            for (uint32_t k = 0; k < out.dynamic_count; k++)
                if (order[k] == ubos[i].slot + BIND_CB_GUEST) ubos[i].dynamic = (int32_t)k;
            quick &= ubos[i].dynamic >= 0;
        }
        m.quick = !quick ? QUICK_NO : nubo > 1 ? QUICK_UBO : nubo ? QUICK_UBO_ONE : QUICK_NO_UBO;
        m.storage_marked = marked;

        memcpy(m.program, &in, BIND_PROGRAM_BYTES);
        m.program_version = memo_version(in);
        m.stamp = stamp;
        m.epoch = epoch;
        m.storage_bytes = in.storage ? storage_slots * (uint32_t)sizeof m.storage[0] : 0;
        m.texture_bytes = texture_slots * (uint32_t)sizeof m.textures[0];
        m.scale_bytes = reads_rscale && in.scales ? tex_count * (uint32_t)sizeof m.scales[0] : 0;
        const bool header = reads_rscale && in.header, tint = reads_tint && in.tint;
        m.reads = (header ? READ_HEADER : 0) | (tint ? READ_TINT : 0) | (reads_no_texture ? READ_NO_TEXTURE : 0) |
                  (m.storage_bytes | m.texture_bytes | m.scale_bytes ? READ_RUNS : 0);
        m.given = in.given | (m.reads ? GIVEN_READS : 0);
        if (m.storage_bytes) memcpy(m.storage, in.storage, m.storage_bytes);
        if (m.texture_bytes) memcpy(m.textures, in.textures, m.texture_bytes);
        if (m.scale_bytes) memcpy(m.scales, in.scales, m.scale_bytes);
        if (header) memcpy(m.header, in.header, sizeof m.header);
        if (tint) memcpy(m.tint, in.tint, TINT_BYTES);
        m.no_texture = in.no_texture;
        m.ubo_count = nubo;
        memcpy(m.ubo, ubos, nubo * sizeof ubos[0]);
        m.storage_count = nstore;
        memcpy(m.storage_uses, stores, nstore * sizeof stores[0]);
        m.entry_count = n;
        memcpy(m.entries, entries, n * sizeof entries[0]);
        m.texture_count = ntex;
        memcpy(m.texture_at, texture_at, ntex);
        memcpy(m.texture_slot, texture_slot, ntex);
    }
    // The set and offsets its place, or the last call, held already keep
    // their version (the binds filter passes them); others take a new one.
    BoundSet& place = keep ? memo->out : g_bind.made[in.set < 3 ? in.set : 0];
    auto held = [&](const BoundSet* b) {
        return b && b->version && b->set == out.set && b->dynamic_count == out.dynamic_count &&
               memcmp(b->offsets, out.offsets, out.dynamic_count * sizeof out.offsets[0]) == 0;
    };
    out.version = held(&place) ? place.version : held(prev) ? prev->version : ++g_bind.version;
    place = out;
    return &place;
}

// The stage's last set for a draw whose inputs differ from its memo's only
// in the texture slots: the memo taken as on a match (its buffers checked
// and their offsets written), then its entries with each texture slot's
// descriptor of this draw, a set kept earlier in the submission or written
// anew. False when it does not serve: the memo read the empty-slot texture,
// a slot it read has no view now, its buffers moved, or the submission
// moved on meanwhile (the set is then made anew). The memo's stamp and
// epoch are the current ones.
bool memo_retexture(StageMemo& m, const BindStageIn& in, uint64_t stamp, uint64_t epoch) {
    if (!m.texture_count || (m.reads & READ_NO_TEXTURE) || (uint8_t)(m.given ^ in.given) != GIVEN_READS)
        return false;
    if (!read_values_match<false>(m, in)) return false;
    for (uint32_t i = 0; i < m.texture_count; i++)
        if (!in.textures[m.texture_slot[i]].imageView) return false;
    if (!memo_set_quick(m, in, stamp) && !memo_set(m, in)) return false;
    // Nothing above may have moved to another submission or epoch.
    if (vk_descriptor_epoch() != epoch || vk_upload_stamp_now() != stamp) return false;
    for (uint32_t i = 0; i < m.texture_count; i++) {
        const VkDescriptorImageInfo& t = in.textures[m.texture_slot[i]];
        SetEntry& e = m.entries[m.texture_at[i]];
        e.a = (uint64_t)t.sampler;
        e.b = (uint64_t)t.imageView;
        e.c = (uint64_t)t.imageLayout;
    }
    memcpy(m.textures, in.textures, m.texture_bytes);
    const VkDescriptorSet set = kept_set(in.layout, m.entries, m.entry_count, epoch);
    if (set != m.out.set) {
        m.out.set = set;
        m.out.version = ++g_bind.version;
    }
    return true;
}

// An input whose given byte does not say "memoised": one filled per call
// (given 0) takes it worked out here, and is memoised when it may be;
// compute and the sets past index 2 are made each time.
[[gnu::noinline]] const BoundSet* bind_unmemoised(const BindStageIn& in) {
    if (!in.given) {
        BindStageIn with = in;
        with.given = vk_bind_given(in);
        if (with.given & BIND_GIVEN_MEMO) return vk_bind_resources(with);
    }
    return make_set(in, nullptr, vk_upload_stamp_now(), nullptr);
}

// A graphics stage's set when the way of its last call did not give it at
// once: matched, that way matched the inputs and takes its uniform buffers
// here, or is made again when they moved; else another way made from the
// same inputs, else made anew into the way that held the same program (or
// the one whose turn it is).
[[gnu::noinline]] const BoundSet* stage_miss(const BindStageIn& in, uint64_t stamp, bool matched) {
    if (!(in.given & BIND_GIVEN_MEMO)) [[unlikely]]
        return bind_unmemoised(in);
    StageMemo* ways = g_bind.stages[in.set];
    uint32_t way = (uint32_t)(g_bind.last_way[in.set] - ways);
    const BoundSet* prev = g_bind.last_out[in.set];
    if (matched && memo_set(ways[way], in)) {
        g_bind.stats.sets_memo++;
        return &ways[way].out;
    }
    if (!matched) {
        const uint64_t epoch = vk_descriptor_epoch();
        uint32_t same_program = kStageWays;
        for (uint32_t w = 0; w < kStageWays; w++) {
            StageMemo& m = ways[w];
            if (m.stamp != stamp || program_diff(m, in, epoch)) continue;
            same_program = w;
            if (w == way || !memo_matches(m, in, in.given, epoch)) continue;
            g_bind.last_way[in.set] = &m;
            if (memo_set_quick(m, in, stamp) || memo_set(m, in)) {
                g_bind.stats.sets_memo++;
                g_bind.last_out[in.set] = &m.out;
                return &m.out;
            }
            break;
        }
        if (same_program < kStageWays) {
            way = same_program;
            StageMemo& m = ways[way];
            if (memo_retexture(m, in, stamp, epoch)) {
                g_bind.stats.sets_retextured++;
                g_bind.last_way[in.set] = &m;
                g_bind.last_out[in.set] = &m.out;
                return &m.out;
            }
        } else {
            way = g_bind.next_way[in.set];
            g_bind.next_way[in.set] = (uint8_t)((way + 1) % kStageWays);
        }
    }
    // A memo is made only of inputs that pack nothing.
    const BoundSet* out;
    if (in.tr && in.tr->uses_gmem_map && in.storage) {
        out = make_set(in, nullptr, stamp, prev);
    } else {
        g_bind.last_way[in.set] = &ways[way];
        out = make_set(in, &ways[way], stamp, prev);
    }
    g_bind.last_out[in.set] = out;
    return out;
}

}  // namespace

uint64_t vk_bind_program_version() { return ++g_bind.program_versions; }

namespace {

}  // namespace

const BoundSet* vk_bind_resources(const BindStageIn& in) {
    // A caller's given byte holds for its pointers, stage and set index.
    const uint8_t g = in.given;
    const uint64_t stamp = vk_upload_stamp_now();
    // A graphics stage whose set was made from the same inputs earlier in
    // this submission takes it again (global memory packed per draw aside).
    // The memo was made after this submission's slot was claimed, so the
    // slot needs no claim here. Inputs a memo matches (the same
    // translation, storage given) pack nothing, as its own did. An input
    // not memoised matches no memo (every memo's given byte says
    // memoised): it goes on to stage_miss, as one of a set index past 2
    // does through the index's fourth way (never made).
    StageMemo& memo = *g_bind.last_way[in.set & 3];
    if (memo.stamp == stamp && memo_matches(memo, in, g, vk_descriptor_epoch())) {
        if (memo_set_quick(memo, in, stamp)) [[likely]] {
            g_bind.stats.sets_memo++;
            return &memo.out;
        }
        return stage_miss(in, memo.stamp, true);
    }
    return stage_miss(in, stamp, false);
}

HostTexture* vk_texture_of_slot(const ShadowRenderState& s, int32_t stage, const TextureSlot& slot) {
    if (slot.handle_offset < 25 || slot.handle_offset > 287 || stage < 0 || stage >= (int32_t)NVN_STAGE_SLOTS) return nullptr;
    int index = ((int)slot.handle_offset - 32) / 8;  // towards zero: 25..31 read handle 0
    uint64_t handle = s.textures[stage][index];
    uint32_t id = (uint32_t)(handle & 0xFFFFF);
    const HostTexturePool* pool = s.texture_pool;
    if (!pool || !pool->entries || id >= pool->count) return nullptr;
    return pool->entries[id].texture;
}

void vk_texture_binding(const ShadowRenderState& s, int32_t stage, const ShaderTranslation* tr, int n,
                        VkDescriptorImageInfo* out, float scale[2], uint32_t size[2]) {
    scale[0] = scale[1] = 1.0f;
    size[0] = size[1] = 0;
    const TextureSlot& slot = tr->textures[n];
    VkImageView view = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;
    if (HostTexture* t = vk_texture_of_slot(s, stage, slot)) {
        uint64_t handle = s.textures[stage][slot.handle_offset < 32 ? 0 : (slot.handle_offset - 32) / 8];
        const HostTextureEntry& e = s.texture_pool->entries[handle & 0xFFFFF];
        view = texture_view(t, e, slot.type);
        if (slot.type == 1 && slot.depth_compare)
            if (VkImageView d = vk_depth_compare_view(t)) view = d;
        vk_texture_scale(t, &scale[0], &scale[1]);
        size[0] = t->width;
        size[1] = t->height;
        if (VkImageView snap = vk_feedback_view(t)) {
            if (slot.type == 1) view = snap;
            else if (slot.type == 4) view = vk_null_view(4);
        }
        uint32_t sid = (uint32_t)(handle >> 20) & 0xFFF;
        const HostSamplerPool* sp = s.sampler_pool;
        if (sp && sp->entries && sid < sp->count) sampler = vk_sampler(&sp->entries[sid]);
    }
    if (!view) view = vk_null_view(slot.type);
    if (!sampler) sampler = vk_sampler_basic(1);
    *out = {sampler, view, VK_IMAGE_LAYOUT_GENERAL};
}

void vk_storage_gpu_marks(const NvnBufferRange* storage) {
    if (!vk_page_tracking_init()) return;
    for (int j = 0; j < 16; j++)
        if (in_window(storage[j])) vk_pages_gpu_written(storage[j].address, storage[j].size);
}

void vk_bind_sets_reset() { g_bind.bound.cb = VK_NULL_HANDLE; }

namespace {

// Binds sets first..count-1 together, their offsets in one row.
[[gnu::noinline]] uint32_t bind_sets_from(VkCommandBuffer cb, VkPipelineLayout layout, const BoundSet* const* sets,
                                          uint32_t first, uint32_t count) {
    VkDescriptorSet handles[3];
    uint32_t offsets[3 * VK_SET_DYNAMIC_MAX];
    uint32_t noff = 0;
    for (uint32_t i = first; i < count; i++) {
        handles[i - first] = sets[i]->set;
        g_bind.bound.versions[i] = sets[i]->version;
        for (uint32_t k = 0; k < sets[i]->dynamic_count; k++) offsets[noff++] = sets[i]->offsets[k];
    }
    g_bind.stats.binds++;
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, first, count - first, handles, noff,
                            noff ? offsets : nullptr);
    return count - first;
}

// Binds the last set alone (the usual case: the fragment set changes per
// draw), with its own offsets (a pointer the driver reads nothing through
// when there are none). One function per index, out of line: vk_bind_sets
// jumps here and needs no frame of its own.
template <uint32_t index>
[[gnu::noinline]] uint32_t bind_last(VkCommandBuffer cb, VkPipelineLayout layout, const BoundSet* one) {
    g_bind.bound.versions[index] = one->version;
    g_bind.stats.binds++;
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, index, 1, &one->set, one->dynamic_count,
                            one->offsets);
    return 1;
}

}  // namespace

uint32_t vk_bind_sets(VkCommandBuffer cb, VkPipelineLayout layout, const BoundSet* const* sets, uint32_t count) {
    BoundState& b = g_bind.bound;
    const uint64_t epoch = vk_descriptor_epoch();
    // The sets from the first that differs are bound.
    if (b.cb == cb && b.epoch == epoch && b.layout == layout && b.count == count) {
        // The count was checked when it was remembered: 1..3 (a reset
        // forgets the command buffer).
        if (sets[0]->version != b.versions[0])
            return count == 1 ? bind_last<0>(cb, layout, sets[0]) : bind_sets_from(cb, layout, sets, 0, count);
        if (count == 1) return 0;
        if (sets[1]->version != b.versions[1])
            return count == 2 ? bind_last<1>(cb, layout, sets[1]) : bind_sets_from(cb, layout, sets, 1, count);
        if (count == 2 || sets[2]->version == b.versions[2]) return 0;
        return bind_last<2>(cb, layout, sets[2]);
    }
    if (count > 3) {
        rt_log("FATAL: vk_bind_sets: %u sets\n", count);
        rt_fatal();
    }
    if (count == 0) return 0;
    // Remembered before the bind, so nothing is kept across the call.
    b.cb = cb;
    b.epoch = epoch;
    b.layout = layout;
    b.count = count;
    return bind_sets_from(cb, layout, sets, 0, count);
}

VkBindStats vk_bind_stats() { return g_bind.stats; }
