// Fuzzes the command-list walk and the state apply over record streams: the
// input is up to 4 lists, each a little-endian u16 length and that many
// bytes (copied to 8-byte aligned memory of exactly that length). Handles
// 1..4 name the lists, so link and call records reach each other; any other
// handle is not a list. Every record goes to the state apply; AddressSanitizer
// sees any read past a list, and the state's counts are checked afterwards.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nvn/vulkan/exec/vk_exec_walk.h"
#include "nvn/vulkan/exec/vk_shadow_state.h"

namespace {

struct Lists {
    uint64_t* data[4];
    uint64_t size[4];
    int n;
};
Lists g_lists;
ShadowRenderState g_state;

const uint8_t* find(uint64_t handle, uint64_t* size) {
    if (handle < 1 || handle > (uint64_t)g_lists.n) {
        *size = 0;
        return nullptr;
    }
    *size = g_lists.size[handle - 1];
    return (const uint8_t*)g_lists.data[handle - 1];
}

void apply(const HostCommandRecord* r) { vk_state_apply(&g_state, r); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_lists.n = 0;
    while (g_lists.n < 4 && size >= 2) {
        uint64_t len = (uint64_t)data[0] | (uint64_t)data[1] << 8;
        data += 2, size -= 2;
        if (len > size) len = size;
        // Exactly len bytes, 8-byte aligned: a read past them is caught.
        uint64_t* list = (uint64_t*)aligned_alloc(8, (len + 7) & ~uint64_t(7));
        if (len) memcpy(list, data, len);
        g_lists.data[g_lists.n] = list;
        g_lists.size[g_lists.n++] = len;
        data += len, size -= len;
    }
    VkRecordFn table[VK_WALK_TABLE];
    for (VkRecordFn& f : table) f = apply;
    vk_state_defaults(&g_state);
    VkWalk w = {find, table, 200000, nullptr};
    if (g_lists.n) vk_walk(&w, 1, 0);
    if (g_state.attrib_count > 16 || g_state.stream_count > 16 || g_state.targets.color_count > 8 ||
        g_state.targets.color_count < 0 || g_state.restart_enable > 1)
        abort();
    for (int i = 0; i < g_lists.n; i++) free(g_lists.data[i]);
    return 0;
}
