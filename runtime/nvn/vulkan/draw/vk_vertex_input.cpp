// Index and vertex buffers of a draw.
#include "nvn/vulkan/draw/vk_vertex_input.h"

#include <cstdlib>
#include <cstring>

#include "cpu/guest_context.h"
#include "diag/log.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/draw/vk_dyn_state.h"
#include "nvn/vulkan/draw/vk_heap_import.h"
#include "nvn/vulkan/draw/vk_upload_memo.h"
#include "nvn/vulkan/draw/vk_vertex_cache.h"
#include "nvn/vulkan/exec/vk_exec.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

namespace {

// The last shared copy of 16- or 32-bit indices. The guest range and the
// upload stamp name its bytes, as for the upload memo (a copy is fixed once
// made, and no ring span is handed out twice under one stamp); with the
// index size they name its largest index (restart off), scanned when a
// vertex copy first needs it.
struct IndexCopyMemo {
    uint64_t address, bytes;
    uint64_t stamp;    // 0: nothing kept (no stamp is 0)
    VkBuffer buffer;
    VkDeviceSize offset;
    int64_t max;       // kUnscanned until scanned
    uint32_t size;     // bytes per index
};
constexpr int64_t kUnscanned = -2;  // below any result of vk_index_max
struct InputState {
    int copy_vertices;  // -1 unread
    uint64_t limit;     // 0 unread
    VkInputStats stats;
    RingSpan constant;              // the constant attribute's copy
    uint64_t constant_submission;   // the submission it was made for
    IndexCopyMemo index_copy;
};
InputState g_in = {-1, 0, {}, {}, 0, {}};

// A copy of n bytes (1 to VK_RING_MAX) from address capped at the end of
// guest memory, so that a range running past it copies the guest bytes it
// has. Outside guest memory n stays (the upload then reads zeros): below it
// the room to the end exceeds any copy, above it the room wraps. No room at
// all wraps room - 1 past n - 1 and keeps n too.
static_assert(GUEST_RANGE_END - GUEST_RANGE_START >= VK_RING_MAX, "a copy below guest memory never reaches its end");
inline uint64_t guest_capped(uint64_t address, uint64_t n) {
    const uint64_t room = GUEST_RANGE_END - address;
    return room - 1 < n - 1 ? room : n;
}

// A stream read once per vertex: the vertex index picks its element.
inline bool per_vertex(const DrawStream& s) { return s.stride && !s.divisor; }

// The constant attribute (0, 0, 0, 1) of inputs no stream feeds: copied once
// per submission.
RingSpan constant_span() {
    static const float kConstant[4] = {0, 0, 0, 1};
    const uint64_t submission = vk_next_submission();
    if (!g_in.constant.buffer || g_in.constant_submission != submission) {
        g_in.constant = vk_ring_upload(kConstant, 16, 16);
        g_in.constant_submission = submission;
    }
    return g_in.constant;
}

[[gnu::noinline]] bool copy_vertices_read() {
    g_in.copy_vertices = env_get("QUINTREL_VK_COPY_VERTICES") ? 1 : 0;
    return g_in.copy_vertices != 0;
}

// Whether a draw may read anything in place: not with
// QUINTREL_VK_COPY_VERTICES, nor while nothing is imported and the import is
// off for good (the import would refuse every range). Asked once per draw,
// so that a draw in copy mode pays nothing per range.
inline bool may_place() {
    if (g_in.copy_vertices < 0 ? copy_vertices_read() : g_in.copy_vertices != 0) return false;
    return g_vk_heap_reach.imported || !g_vk_heap_reach.closed;
}

// Whether [a, a + n) can be read in place (for a draw that may_place
// allowed): the buffer and offset are set. Never outside the heap, past the
// import or past the in-place limit. Inline in the draw's loops, so that a
// refusal costs a few compares and the import's own check.
static_assert(GUEST_HEAP_MAX >= 1ull << 20, "the in-place limit lies inside the heap window");
[[gnu::always_inline]] inline bool in_place(uint64_t a, uint64_t n, VkBuffer* buffer, VkDeviceSize* offset) {
    // The limit is at most the heap window, so one test keeps the range
    // inside both (an address below the heap wraps to a larger offset).
    const uint64_t limit = g_in.limit ? g_in.limit : vk_in_place_limit();
    const uint64_t off = a - GUEST_HEAP_BASE;
    if (off >= limit || n > limit - off) return false;
    if (!vk_heap_import_reach(off + n)) return false;
    // A host write into these pages must wait for the draw (cache entries are
    // refreshed from them at the submission too).
    vk_pages_read_mark(a, n);
    if (vk_vcache_get(off, n, buffer, offset)) return true;
    *buffer = vk_heap_buffer();
    *offset = off;
    return true;
}

// The shared copy of size-byte indices in [address, address + bytes) (inside
// guest memory) under stamp: the kept one when it names the same bytes, else
// the upload's, kept. Null when the ring refused the copy.
inline IndexCopyMemo* shared_index_copy(uint64_t address, uint64_t bytes, uint32_t size, uint64_t stamp) {
    IndexCopyMemo& m = g_in.index_copy;
    if (m.stamp == stamp && m.address == address && m.bytes == bytes && m.size == size) [[likely]]
        return &m;
    const RingSpan s = vk_upload_guest_at(address, bytes, stamp);
    if (!s.buffer) return nullptr;
    m = {address, bytes, stamp, s.buffer, s.offset, kUnscanned, size};
    return &m;
}

}  // namespace

uint64_t vk_in_place_limit() {
    if (g_in.limit) return g_in.limit;
    VkPhysicalDeviceMaintenance4Properties m4 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_PROPERTIES};
    VkPhysicalDeviceMaintenance3Properties m3 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES};
    m3.pNext = &m4;
    VkPhysicalDeviceProperties2 p = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    p.pNext = &m3;
    vkGetPhysicalDeviceProperties2(g_vk.phys, &p);
    uint64_t alloc = m3.maxMemoryAllocationSize < GUEST_HEAP_MAX ? m3.maxMemoryAllocationSize : GUEST_HEAP_MAX;
    uint64_t limit = alloc;
    if (m4.maxBufferSize && m4.maxBufferSize < limit) limit = m4.maxBufferSize;
    limit &= ~((1ull << 20) - 1);
    g_in.limit = limit ? limit : 1ull << 20;
    rt_log("[vk] vertex / index data read in place up to %llu MB into the heap (allocation %llu MB, buffer %llu MB)\n",
           (unsigned long long)(g_in.limit >> 20), (unsigned long long)(m3.maxMemoryAllocationSize >> 20),
           (unsigned long long)(m4.maxBufferSize >> 20));
    return g_in.limit;
}

namespace {

// The draw's input, with Placing from may_place(): a draw that may read
// nothing in place copies every stream, and sizes the copies first.
template <bool Placing>
bool bind_input(VkCommandBuffer cb, const DrawInput& in, DrawInputResult* out) {
    const DrawIndexIn& ix = in.index;
    // Every upload of the draw is made under one stamp (nothing here submits
    // or writes guest memory): read at once when every stream is copied,
    // else on the first copy.
    uint64_t stamp = Placing ? 0 : vk_upload_stamp_now();
    out->in_place = 0;
    const bool convert = vk_draw_mode(ix.mode).convert != 0;  // drawn as a converted triangle list
    int64_t max_index = -1;
    bool index_scanned = false;
    uint64_t direct_bytes = 0;  // index bytes read as the guest holds them (in place or a shared copy)
    IndexCopyMemo* shared = nullptr;  // the shared copy of those bytes (found inside guest memory)
    uint32_t index_size = vk_index_size(ix.type);
    if (ix.indexed || convert) {
        VkBuffer buf = VK_NULL_HANDLE;
        VkDeviceSize off = 0;
        VkIndexType type = VK_INDEX_TYPE_UINT32;
        uint32_t count = 0;
        bool placed = false;
        if (Placing && ix.indexed && vk_index_in_place(ix.mode, ix.type, ix.address) && ix.count <= UINT32_MAX &&
            in_place(ix.address, ix.count * index_size, &buf, &off)) {
            placed = true;
            type = index_size == 2 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32;
            count = (uint32_t)ix.count;
            direct_bytes = ix.count * index_size;
            out->in_place |= 1u << 31;
        }
        if (!placed && ix.indexed && !convert && index_size >= 2 && ix.count - 1 < VK_RING_MAX / 4 &&
            plat_guest_range_contains(ix.address, ix.count * index_size)) {
            // 16- and 32-bit indices of a direct topology are used as they are:
            // a copy of the guest bytes, shared by the draws of the submission
            // that read the same range. The largest index is looked up below
            // when a vertex copy needs it, as for data read in place.
            if (Placing) stamp = vk_upload_stamp_now();
            shared = shared_index_copy(ix.address, ix.count * index_size, index_size, stamp);
            if (shared) {
                placed = true;
                buf = shared->buffer;
                off = shared->offset;
                type = index_size == 2 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32;
                count = (uint32_t)ix.count;
                direct_bytes = ix.count * index_size;
                g_in.stats.copies++;
            }
        }
        if (!placed) {
            uint64_t bytes = vk_index_copy_bytes(ix);
            RingSpan s = bytes && bytes <= VK_RING_MAX ? vk_ring_alloc(bytes, 4) : RingSpan{};
            DrawIndexOut r;
            if (!s.buffer || !vk_index_copy(ix, s.host, bytes, &r)) {
                g_in.stats.dropped++;
                return false;
            }
            buf = s.buffer;
            off = s.offset;
            type = r.type;
            count = r.count;
            max_index = r.any_index ? (int64_t)r.max_index : -1;
            index_scanned = true;
            g_in.stats.copies++;
        } else if (out->in_place) {
            g_in.stats.in_place++;
        }
        // The draw's place in the index buffer goes into firstIndex.
        const uint32_t size_log2 = type == VK_INDEX_TYPE_UINT16 ? 1 : 2;
        uint64_t first = off >> size_log2;
        if (first > UINT32_MAX - count) first = 0;
        vk_dyn_index_buffer(cb, buf, off - (first << size_log2), type);
        out->indexed = 1;
        out->count = count;
        out->first_index = (uint32_t)first;
        out->vertex_offset = convert && !ix.indexed ? 0 : (int32_t)in.base_vertex;
    } else {
        out->indexed = 0;
        out->count = ix.count > UINT32_MAX ? UINT32_MAX : (uint32_t)ix.count;
        out->first_vertex = ix.first;
    }

    // Set for the moved streams before they are read (not cleared: clearing
    // them costs more than the rest of the binding here).
    VkBuffer bufs[16];
    VkDeviceSize offs[16];
    uint32_t strides[16];
    const uint32_t used = in.used & 0x1FFFFu;
    // The per-vertex streams move by one shared shift when the vertex shader
    // ignores the vertex index: the smallest offset / stride among them, as
    // long as the draw command can carry it (checked below). They are bound
    // after the loop; every other binding at once.
    uint32_t moved = 0;
    uint64_t shift = UINT64_MAX;
    // The vertices the draw can reach decide a copy's size: found before the
    // loop when every stream is copied, else at the first copy.
    bool sized = !Placing;
    uint64_t vertices = 0;
    const auto size_copies = [&] {
        if (ix.indexed && !index_scanned) {
            if (shared && !ix.restart) {
                if (shared->max == kUnscanned)
                    shared->max = vk_index_max((const void*)(uintptr_t)ix.address, ix.count, index_size, -1);
                max_index = shared->max;
            } else if (shared || plat_guest_range_contains(ix.address, direct_bytes))
                max_index = vk_index_max((const void*)(uintptr_t)ix.address, ix.count, index_size,
                                         ix.restart ? (int64_t)ix.restart_index : -1);
        }
        if (convert && !ix.indexed)
            vertices = vk_vertices_needed(true, max_index, 0, 0, 0);
        else if (ix.indexed || convert)
            vertices = vk_vertices_needed(true, max_index, in.base_vertex, 0, 0);
        else
            vertices = vk_vertices_needed(false, 0, 0, ix.first, ix.count);
    };
    if (!Placing && (used & 0xFFFFu)) size_copies();
    for (uint32_t m = used; m; m &= m - 1) {
        const uint32_t i = (uint32_t)__builtin_ctz(m);
        if (i == 16) {
            RingSpan s = constant_span();
            g_in.stats.vertex_binds += vk_dyn_vertex_buffer(cb, i, s.buffer, s.offset);
            continue;
        }
        const DrawStream& st = in.streams[i];
        // Read before the binding's calls, which would make it read again.
        const bool move = in.vertex_shift && per_vertex(st);
        VkBuffer buf;
        VkDeviceSize off;
        if (Placing && st.address && st.size && in_place(st.address, st.size, &buf, &off)) {
            out->in_place |= 1u << i;
            g_in.stats.in_place++;
        } else {
            if (Placing && !sized) {
                sized = true;
                size_copies();
            }
            const uint64_t bytes =
                guest_capped(st.address, vk_vertex_copy_bytes(st.stride, st.divisor, in.base_instance, in.instances,
                                                              vertices, st.size, VK_RING_MAX));
            RingSpan s;
            if (!st.address) {
                s = vk_ring_alloc(256, 16);
                if (s.host) memset(s.host, 0, 256);
            } else {
                if (Placing && !stamp) stamp = vk_upload_stamp_now();
                s = vk_upload_guest_at(st.address, bytes, stamp);
            }
            if (!s.buffer) {
                g_in.stats.dropped++;
                return false;
            }
            buf = s.buffer;
            off = s.offset;
            g_in.stats.copies++;
        }
        if (move) {
            moved |= 1u << i;
            bufs[i] = buf;
            offs[i] = off;
            strides[i] = st.stride;
            if (off / st.stride < shift) shift = off / st.stride;
        } else {
            g_in.stats.vertex_binds += vk_dyn_vertex_buffer(cb, i, buf, off);
        }
    }
    if (!moved) shift = 0;
    // The largest vertex index the draw can make must stay within the
    // command's range: indexed, the largest index (the type's largest when
    // the data was not scanned) plus the vertex offset within int32; arrays,
    // the last vertex within uint32.
    int64_t last;
    if (out->indexed) {
        const int64_t top = max_index >= 0 ? max_index : index_size == 2 ? 0xFFFF : (int64_t)UINT32_MAX;
        last = top + (out->vertex_offset > 0 ? out->vertex_offset : 0);
        if (shift > (uint64_t)(INT32_MAX - (out->vertex_offset > 0 ? out->vertex_offset : 0)) ||
            (int64_t)shift > (int64_t)UINT32_MAX - last)
            shift = 0;
    } else {
        last = (int64_t)out->first_vertex + out->count;
        if ((int64_t)shift > (int64_t)UINT32_MAX - last) shift = 0;
    }
    for (uint32_t m = moved; m; m &= m - 1) {
        const uint32_t i = (uint32_t)__builtin_ctz(m);
        g_in.stats.vertex_binds += vk_dyn_vertex_buffer(cb, i, bufs[i], offs[i] - shift * strides[i]);
    }
    out->shift = (uint32_t)shift;
    if (out->indexed)
        out->vertex_offset += (int32_t)shift;
    else
        out->first_vertex += (uint32_t)shift;
    return true;
}

}  // namespace

bool vk_draw_bind_input(VkCommandBuffer cb, const DrawInput& in, DrawInputResult* out) {
    return may_place() ? bind_input<true>(cb, in, out) : bind_input<false>(cb, in, out);
}

VkInputStats vk_input_stats() { return g_in.stats; }
