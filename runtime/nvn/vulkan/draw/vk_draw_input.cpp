// Index conversions and copies of a draw (the small rules are inline in the
// header).
#include "nvn/vulkan/draw/vk_draw_input.h"

#include <cstdlib>
#include <cstring>

#include "platform/plat.h"

namespace {

// Index i of the data (null: every index is 0, the data lay outside guest
// memory), or first + i without index data.
inline uint32_t index_at(const uint8_t* data, bool indexed, uint32_t size, uint64_t i, uint32_t first) {
    if (!indexed) return first + (uint32_t)i;
    if (!data) return 0;
    switch (size) {
    case 1: return data[i];
    case 2: { uint16_t v; memcpy(&v, data + i * 2, 2); return v; }
    default: { uint32_t v; memcpy(&v, data + i * 4, 4); return v; }
    }
}

// The converted triangle list into out (room for vk_index_convert_count
// entries); returns the count.
uint32_t convert_into(uint64_t mode, uint64_t c, const uint8_t* data, bool indexed, uint32_t size, uint32_t first,
                      uint32_t* out) {
    uint32_t n = 0;
    if (mode == 6 || mode == 9) {
        if (c < 3) return 0;
        uint32_t i0 = index_at(data, indexed, size, 0, first);
        for (uint64_t k = 0; k + 3 <= c; k++) {
            out[n++] = i0;
            out[n++] = index_at(data, indexed, size, k + 1, first);
            out[n++] = index_at(data, indexed, size, k + 2, first);
        }
    } else if (mode == 7) {
        for (uint64_t q = 0; q < c / 4; q++) {
            uint32_t a = index_at(data, indexed, size, 4 * q, first), b = index_at(data, indexed, size, 4 * q + 1, first);
            uint32_t cc = index_at(data, indexed, size, 4 * q + 2, first), d = index_at(data, indexed, size, 4 * q + 3, first);
            out[n++] = a; out[n++] = b; out[n++] = cc;
            out[n++] = a; out[n++] = cc; out[n++] = d;
        }
    }
    return n;
}

// Copies (with Copy) count indices of type T (zeros without data) and
// answers the largest that is not the restart value at T's width (restart
// -1: restart off, every index counts); -1 when there is none. One pass: the
// copy and the scan read each index once.
template <typename T, bool Copy>
int64_t scan_indices(const uint8_t* data, uint8_t* out, uint64_t count, int64_t restart) {
    // No index of T's width is -1: with restart off the compare never skips.
    const int64_t r = restart >= 0 ? (int64_t)(T)restart : -1;
    if (!data) {
        if (Copy) memset(out, 0, count * sizeof(T));
        return count && r != 0 ? 0 : -1;
    }
    int64_t best = -1;
    for (uint64_t i = 0; i < count; i++) {
        T v;
        memcpy(&v, data + i * sizeof(T), sizeof(T));
        if (Copy) memcpy(out + i * sizeof(T), &v, sizeof(T));
        const int64_t x = v;
        if (x != r && x > best) best = x;
    }
    return best;
}

// The largest of count indices of type T with restart off (-1 when count is
// 0): no value is skipped, so the loop keeps a plain maximum at T's width
// without the restart compare.
template <typename T>
int64_t max_of_indices(const uint8_t* data, uint64_t count) {
    if (!count) return -1;
    T best = 0;
    for (uint64_t i = 0; i < count; i++) {
        T v;
        memcpy(&v, data + i * sizeof(T), sizeof(T));
        best = v > best ? v : best;
    }
    return best;
}

}  // namespace

uint32_t* vk_index_convert(uint64_t mode, uint64_t count, const void* indices, uint64_t type, uint32_t first,
                           uint64_t max_bytes, uint32_t* out_count) {
    *out_count = 0;
    uint64_t n = vk_index_convert_count(mode, count);
    if (n == 0 || max_bytes < 8 || n > (max_bytes - 4) / 4 || n > UINT32_MAX) return nullptr;
    uint32_t* out = (uint32_t*)malloc(n * 4 + 4);
    if (!out) return nullptr;
    uint32_t size = indices ? vk_index_size(type) : 4;
    *out_count = convert_into(mode, count, (const uint8_t*)indices, indices != nullptr, size, first, out);
    out[*out_count] = 0;
    return out;
}

int64_t vk_index_max(const void* data, uint64_t count, uint32_t size, int64_t restart) {
    const uint8_t* p = (const uint8_t*)data;
    if (restart < 0 && p) {
        if (size == 2) return max_of_indices<uint16_t>(p, count);
        if (size == 4) return max_of_indices<uint32_t>(p, count);
    }
    if (size == 1) return scan_indices<uint8_t, false>(p, nullptr, count, restart);
    if (size == 2) return scan_indices<uint16_t, false>(p, nullptr, count, restart);
    return scan_indices<uint32_t, false>(p, nullptr, count, restart);
}

bool vk_index_copy(const DrawIndexIn& in, uint8_t* out, uint64_t cap, DrawIndexOut* res) {
    memset(res, 0, sizeof *res);
    uint64_t bytes = vk_index_copy_bytes(in);
    if (bytes == 0 || bytes > cap) return false;
    uint32_t size = in.indexed ? vk_index_size(in.type) : 4;
    const uint8_t* data = nullptr;
    res->in_range = 1;
    if (in.indexed) {
        if (size == 0) return false;
        if (plat_guest_range_contains(in.address, in.count * size))
            data = (const uint8_t*)(uintptr_t)in.address;
        else
            res->in_range = 0;
    }
    const int64_t restart = in.restart ? (int64_t)in.restart_index : -1;
    if (in.count > UINT32_MAX) return false;
    int64_t best = -1;
    DrawMode m = vk_draw_mode(in.mode);
    if (m.convert) {
        uint32_t* o = (uint32_t*)out;
        res->count = convert_into(in.mode, in.count, data, in.indexed, size, in.indexed ? 0 : in.first, o);
        res->type = VK_INDEX_TYPE_UINT32;
        res->converted = 1;
        best = vk_index_max(o, res->count, 4, 0xFFFFFFFFu);
    } else if (size == 1) {
        // 8-bit indices widened; 0xFF is the restart value when restart is on.
        uint16_t* o = (uint16_t*)out;
        for (uint64_t i = 0; i < in.count; i++) {
            uint16_t v = data ? data[i] : 0;
            if (v == 0xFF && in.restart) v = 0xFFFF;
            else if ((int64_t)v > best) best = v;
            o[i] = v;
        }
        res->count = (uint32_t)in.count;
        res->type = VK_INDEX_TYPE_UINT16;
    } else {
        best = size == 2 ? scan_indices<uint16_t, true>(data, out, in.count, restart)
                         : scan_indices<uint32_t, true>(data, out, in.count, restart);
        res->count = (uint32_t)in.count;
        res->type = size == 2 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32;
    }
    // Every path wrote exactly the indices vk_index_copy_bytes counted: the
    // 4 spare bytes are the last.
    memset(out + bytes - 4, 0, 4);
    res->bytes = bytes;
    res->any_index = best >= 0;
    res->max_index = best >= 0 ? (uint32_t)best : 0;
    return true;
}
