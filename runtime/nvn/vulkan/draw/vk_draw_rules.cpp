// Per-draw rules over the shadow state.
#include "nvn/vulkan/draw/vk_draw_rules.h"

#include <cstdlib>
#include <cstring>

#include "cpu/guest_read.h"
#include "diag/log.h"
#include "nvn/vulkan/exec/vk_shadow_state.h"
#include "platform/env_settings.h"

// Copies the depth, stencil, polygon, restart and blend values of the shadow state into a record
// that starts zeroed, so any padding is 0 and two records built from equal values compare equal
// under memcmp. The three stencil op bytes are packed 8 bits apart: op 0 goes in bits 0-7, op 1 in
// bits 8-15 and op 2 in bits 16-23.
NvnFixedState vk_fixed_state(const ShadowRenderState& s, bool lower_left) {
    NvnFixedState n = {};
    const NvnDepthStencilState& ds = s.depth_stencil;
    n.depth_test = ds.depth_test != 0;
    n.depth_write = ds.depth_write != 0;
    n.depth_func = ds.depth_func;
    n.stencil_test = ds.stencil_test != 0;
    n.stencil_funcs = ds.stencil_funcs;
    n.stencil_ops = (uint32_t)ds.stencil_ops[0] | (uint32_t)ds.stencil_ops[1] << 8 | (uint32_t)ds.stencil_ops[2] << 16;
    n.stencil_ref[0] = s.stencil[VK_STENCIL_FRONT_REF];
    n.stencil_ref[1] = s.stencil[VK_STENCIL_BACK_REF];
    n.stencil_write_mask[0] = s.stencil[VK_STENCIL_FRONT_WRITE];
    n.stencil_write_mask[1] = s.stencil[VK_STENCIL_BACK_WRITE];
    n.stencil_value_mask[0] = s.stencil[VK_STENCIL_FRONT_COMPARE];
    n.stencil_value_mask[1] = s.stencil[VK_STENCIL_BACK_COMPARE];
    n.cull = s.polygon.cull_face;
    n.front_face = s.polygon.front_face;
    n.offset_enable = s.polygon.offset_enables;
    n.lower_left = lower_left;
    n.restart = s.restart_enable != 0;
    n.offset_factor = s.polygon_offset[0];
    n.offset_units = s.polygon_offset[1];
    n.offset_clamp = s.polygon_offset[2];
    memcpy(n.blend_color, s.blend_color, sizeof n.blend_color);
    return n;
}

namespace {

// The record is compared by its bytes: it has no padding of its own, and
// vk_fixed_state zeroes pad.
static_assert(sizeof(NvnFixedState) == 80, "NvnFixedState layout");

// The last call's record, the stamp of the state it was made from and the
// stamp of its values.
struct FixedMemo {
    // made stays false until the first call, which forces the first record to be built.
    bool made, lower_left;
    uint64_t stamp;
    // The stamp handed to callers, which moves only when the record's bytes change.
    uint64_t values;
    NvnFixedState out;
};
FixedMemo g_fixed;

}  // namespace

// The returned reference points into g_fixed, so the next call that builds a new record overwrites
// it.
const NvnFixedState& vk_fixed_state_kept(const ShadowRenderState& s, bool lower_left, uint64_t* values) {
    FixedMemo& m = g_fixed;
    if (!m.made || m.stamp != s.stamp || m.lower_left != lower_left) {
        const NvnFixedState n = vk_fixed_state(s, lower_left);
        // Example: the stamp moves from 5 to 6 through a field vk_fixed_state does not read. The
        // new record equals the old one byte for byte, so values keeps its number and only stamp
        // becomes 6.
        if (!m.made || memcmp(&n, &m.out, sizeof n) != 0) {
            m.out = n;
            m.values = vk_state_new_stamp();
        }
        m.made = true;
        m.lower_left = lower_left;
        m.stamp = s.stamp;
    }
    *values = m.values;
    return m.out;
}

bool vk_draw_writes_depth(const ShadowRenderState& s) {
    const NvnDepthStencilState& ds = s.depth_stencil;
    // Depth writes need both the test and the write flag. A stencil write mask counts only while
    // the stencil test is on.
    if (ds.depth_test && ds.depth_write) return true;
    return ds.stencil_test && (s.stencil[VK_STENCIL_FRONT_WRITE] || s.stencil[VK_STENCIL_BACK_WRITE]);
}

uint8_t vk_color_format_class(uint32_t f) {
    static const uint8_t kUnsigned[] = {3, 8, 11, 15, 20, 23, 39, 44, 47, 62};
    static const uint8_t kSigned[] = {4, 9, 12, 16, 21, 24, 40, 45, 48};
    // Example: f = 8 gives 2, f = 9 gives 1, and f = 5 or anything from 63 up gives 0.
    if (f >= 63) return 0;
    for (uint8_t u : kUnsigned)
        if (f == u) return 2;
    for (uint8_t i : kSigned)
        if (f == i) return 1;
    return 0;
}

uint8_t vk_vertex_format_class(uint32_t f) {
    static const uint8_t kUnsigned[] = {3, 8, 11, 15, 20, 23, 27, 32, 35, 39, 44, 47, 62};
    static const uint8_t kSigned[] = {4, 9, 12, 16, 21, 24, 28, 33, 36, 40, 45, 48};
    // Formats below 3 or above 62 give 0 without a table search.
    if (f < 3 || f > 62) return 0;
    for (uint8_t u : kUnsigned)
        if (f == u) return 2;
    for (uint8_t i : kSigned)
        if (f == i) return 1;
    return 0;
}

uint64_t vk_fs_hash(uint64_t code) {
    if (!code) return 0;
    uint8_t bytes[512];
    // The guest's shader: read only where it is guest memory.
    if (code > UINT64_MAX - 48 - sizeof bytes) memset(bytes, 0, sizeof bytes);
    else guest_read(code + 48, bytes, sizeof bytes);
    uint64_t h = 0x14650FB0739D0383ull;
    // Each byte is XORed in and then multiplied, so the order of the bytes changes the hash.
    for (uint8_t b : bytes) h = (h ^ b) * 0x100000001B3ull;
    return h;
}

int vk_hex_list(const char* text, bool spaces, uint64_t* out, int max) {
    int n = 0;
    const char* p = text;
    // Example: "10,ff" yields 0x10 and 0xff and returns 2. "10;ff" stops after 0x10 and returns 1.
    while (p && *p && n < max) {
        while (*p == ',' || (spaces && *p == ' ')) p++;
        if (!*p) break;
        char* end = nullptr;
        uint64_t v = strtoull(p, &end, 16);
        // No digits were found: the values read so far are kept.
        if (end == p) break;
        out[n++] = v;
        p = end;
        if (*p && *p != ',' && !(spaces && *p == ' ')) break;  // not a separator: the list ends
    }
    return n;
}

bool vk_mrt_split_needed(const MrtSplitIn& in) {
    if (!in.on || !in.pass_open || in.restart_pending || in.color_count < 2) return false;
    if (!in.last_program || in.last_program == in.program) return false;
    int written = 0, blended = 0;
    // The i < 8 bound keeps the loop within the 8 entries of targets.
    for (int i = 0; i < in.color_count && i < 8; i++) {
        // Target i owns mask bits 4i to 4i+3, so target 1 uses bits 4-7.
        if (!in.targets[i] || ((in.channel_mask >> (4 * i)) & 0xF) == 0) continue;
        written++;
        if (in.blend_enable & (1u << i)) blended++;
    }
    // Example: 3 targets written with 1 blended gives true. 0 or 3 blended gives false.
    return blended > 0 && blended < written;
}

bool vk_mrt_split_on(const char* device_name) {
    const char* v = env_get("QUINTREL_VK_MRT_SPLIT");
    // A set variable decides alone, so "0" turns the split off even on llvmpipe.
    if (v) return atoi(v) != 0;
    if (!device_name || !strstr(device_name, "llvmpipe")) return false;
    // Function-static, so the message is logged once per process.
    static bool logged;
    if (!logged) {
        logged = true;
        rt_log("[vk] draws into mixed-blend multi-target passes start a new submission (lavapipe)\n");
    }
    return true;
}
