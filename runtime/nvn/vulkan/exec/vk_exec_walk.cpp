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
    // The walk's fields live in registers across the handler calls; the
    // budget goes back to the walk around nested lists and at the end.
    const VkRecordFn* const table = w->table;
    uint64_t* const counts = w->counts;
    uint64_t budget = w->budget;
    uint64_t size = 0;
    const uint8_t* list = w->find(handle, &size);
    for (uint64_t at = 0; list && budget > 0;) {
        const HostCommandRecord* r = record_at(list, size, at);
        if (!r) break;
        budget--;
        const uint32_t op = r->opcode <= NVN_OP_LAST ? r->opcode : VK_WALK_OTHER;
        const uint64_t step = r->size;  // as checked, whatever the handler does
        if (counts && op != VK_WALK_OTHER) counts[op]++;
        if (op > NVN_OP_CALL) [[likely]] {
            table[op](r);
            at += step;
            continue;
        }
        if (op == NVN_OP_END) break;
        if (op == NVN_OP_CONTINUE) {
            list = w->find(r->x[0], &size);
            at = 0;
            continue;
        }
        if (depth < VK_WALK_MAX_DEPTH) {
            uint64_t n = (step - NVN_RECORD_HEADER) / 8;
            if (r->x[0] < n) n = r->x[0];
            for (uint64_t i = 0; i < n && budget > 0; i++) {
                uint64_t nested;
                memcpy(&nested, (const uint8_t*)(r + 1) + i * 8, 8);
                w->budget = budget;
                vk_walk(w, nested, depth + 1);
                budget = w->budget;
            }
        }
        at += step;
    }
    w->budget = budget;
}
