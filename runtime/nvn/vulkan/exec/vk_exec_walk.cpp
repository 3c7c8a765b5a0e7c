#include "nvn/vulkan/exec/vk_exec_walk.h"

#include <cstring>

namespace {

const HostCommandRecord* record_at(const uint8_t* list, uint64_t size, uint64_t at) {
    if (at > size || size - at < NVN_RECORD_HEADER) return nullptr;
    const HostCommandRecord* r = (const HostCommandRecord*)(list + at);
    if (r->size < NVN_RECORD_HEADER || (r->size & 7) != 0 || r->size > size - at) return nullptr;
    return r;
}

}  // namespace

void vk_walk(VkWalk* w, uint64_t handle, int depth) {
    uint64_t size = 0;
    const uint8_t* list = w->find(handle, &size);
    for (uint64_t at = 0; list && w->budget > 0;) {
        const HostCommandRecord* r = record_at(list, size, at);
        if (!r) return;
        w->budget--;
        if (w->counts && r->opcode <= NVN_OP_LAST) w->counts[r->opcode]++;
        switch (r->opcode) {
        case NVN_OP_END: return;
        case NVN_OP_CONTINUE:
            list = w->find(r->x[0], &size);
            at = 0;
            continue;
        case NVN_OP_CALL:
            if (depth < VK_WALK_MAX_DEPTH) {
                uint64_t n = (r->size - NVN_RECORD_HEADER) / 8;
                if (r->x[0] < n) n = r->x[0];
                for (uint64_t i = 0; i < n && w->budget > 0; i++) {
                    uint64_t nested;
                    memcpy(&nested, (const uint8_t*)(r + 1) + i * 8, 8);
                    vk_walk(w, nested, depth + 1);
                }
            }
            break;
        default: w->table[r->opcode <= NVN_OP_LAST ? r->opcode : VK_WALK_OTHER](r); break;
        }
        at += r->size;
    }
}
