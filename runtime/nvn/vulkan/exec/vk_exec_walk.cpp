#include "nvn/vulkan/exec/vk_exec_walk.h"

#include <cstring>

namespace {

// The counts of a walk that keeps none: written, never read.
thread_local uint64_t t_uncounted[NVN_OP_LAST + 1];

// A list's bytes: records lie in [p, end) and a header may start at most at
// last; no list, or one shorter than a header, gives p > last.
struct Span {
    uintptr_t p, last, end;
};
inline Span span_of(const VkWalk* w, uint64_t handle) {
    uint64_t size = 0;
    const uintptr_t p = (uintptr_t)w->find(handle, &size);
    if (!p || size < NVN_RECORD_HEADER) return {1, 0, 0};
    return {p, p + size - NVN_RECORD_HEADER, p + size};
}

}  // namespace

void vk_walk(VkWalk* w, uint64_t handle, int depth) {
    // The walk's fields live in registers across the handler calls; the
    // budget goes back to the walk around nested lists and at the end. A
    // record is read only once its header fits, and its size is checked (at
    // least a header, a multiple of 8, within the list) before the next
    // record starts there, whatever the handler does. The kinds the table
    // handles take one range test, and their budget is counted after the
    // call (their handlers never walk).
    const VkRecordFn* const table = w->table;
    uint64_t* const counts = w->counts ? w->counts : t_uncounted;
    uint64_t budget = w->budget;
    Span s = span_of(w, handle);
    while (budget > 0 && s.p <= s.last) {
        const HostCommandRecord* r = (const HostCommandRecord*)s.p;
        const uint32_t step = r->size;
        const uintptr_t next = s.p + step;
        if (next > s.end || step < NVN_RECORD_HEADER || (step & 7) != 0) break;
        s.p = next;
        const uint64_t op = r->opcode;
        if (op - (NVN_OP_CALL + 1) <= NVN_OP_LAST - (NVN_OP_CALL + 1)) [[likely]] {
            counts[op]++;
            table[op](r);
            if (--budget == 0) break;
            continue;
        }
        budget--;
        if (op > NVN_OP_LAST) {
            table[VK_WALK_OTHER](r);
            continue;
        }
        counts[op]++;
        if (op == NVN_OP_END) break;
        if (op == NVN_OP_CONTINUE) {
            s = span_of(w, r->x[0]);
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
