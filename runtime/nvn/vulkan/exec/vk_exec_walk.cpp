#include "nvn/vulkan/exec/vk_exec_walk.h"

#include <cstring>

namespace {

// The counts of a walk that keeps none: written, never read.
thread_local uint64_t t_uncounted[NVN_OP_LAST + 1];

}  // namespace

void vk_walk(VkWalk* w, uint64_t handle, int depth) {
    // The walk's fields live in registers across the handler calls; the
    // budget goes back to the walk around nested lists and at the end. The
    // list is walked as [p, end): a record is read only once its header fits
    // and its size is checked (at least a header, a multiple of 8, within the
    // bytes left), and the next record starts at the size as checked,
    // whatever the handler does.
    const VkRecordFn* const table = w->table;
    uint64_t* const counts = w->counts ? w->counts : t_uncounted;
    uint64_t budget = w->budget;
    uint64_t size = 0;
    const uint8_t* p = w->find(handle, &size);
    const uint8_t* end = p ? p + size : p;
    while (budget > 0) {
        const uint64_t left = (uint64_t)(end - p);
        if (left < NVN_RECORD_HEADER) break;
        const HostCommandRecord* r = (const HostCommandRecord*)p;
        const uint64_t step = r->size;
        // A size below the header wraps around and fails like one past the end.
        if (step - NVN_RECORD_HEADER > left - NVN_RECORD_HEADER || (step & 7) != 0) break;
        p += step;
        budget--;
        const uint32_t op = r->opcode;
        if (op > NVN_OP_LAST) [[unlikely]] {
            table[VK_WALK_OTHER](r);
            continue;
        }
        counts[op]++;
        if (op > NVN_OP_CALL) [[likely]] {
            table[op](r);
            continue;
        }
        if (op == NVN_OP_END) break;
        if (op == NVN_OP_CONTINUE) {
            p = w->find(r->x[0], &size);
            end = p ? p + size : p;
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
    }
    w->budget = budget;
}
