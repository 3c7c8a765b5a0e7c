#include "nvn/vulkan/exec/vk_exec_walk.h"

#include <cstring>

namespace {

// The counts of a walk that keeps none: written, never read.
thread_local uint64_t t_uncounted[NVN_OP_LAST + 1];

// A list's bytes: records lie in [p, end) and a header may start at most at
// last; no list, one shorter than a header or one off an 8-byte address
// gives p > last.
struct Span {
    uintptr_t p, last, end;
};
inline Span span_of(const VkWalk* w, uint64_t handle) {
    uint64_t size = 0;
    const uintptr_t p = (uintptr_t)w->find(handle, &size);
    if (!p || (p & 7) != 0 || size < NVN_RECORD_HEADER) return {1, 0, 0};
    return {p, p + size - NVN_RECORD_HEADER, p + size};
}

// The highest address a record may end at and still leave the record after
// it to the short path: that record's header fits, and it is within the
// budget (records are at least a header long, so the k-th record from p
// starts at p + 80 * (k - 1) or later).
inline uintptr_t short_bound(const Span& s, uint64_t budget) {
    const uint64_t fit = (s.last - s.p) / NVN_RECORD_HEADER;
    return budget <= fit ? s.p + budget * NVN_RECORD_HEADER - NVN_RECORD_HEADER : s.last;
}

}  // namespace

void vk_walk(VkWalk* w, uint64_t handle, int depth) {
    // The walk's fields live in registers across the handler calls; the
    // budget goes back to the walk around nested lists and at the end. A
    // record is read only once its header fits, and its size is checked (at
    // least a header, ending on an 8-byte address, within the list) before
    // the next record starts there, whatever the handler does.
    //
    // The short path runs the kinds the table handles (their handlers never
    // walk) while a record ends at or below the bound: the next header then
    // fits and the next record is within the budget, so one compare stands
    // for both. The list's last record, the walk's own kinds and kinds above
    // 61 take the general path, which checks everything again.
    const VkRecordFn* const table = w->table;
    uint64_t* const counts = w->counts ? w->counts : t_uncounted;
    uint64_t budget = w->budget;
    Span s = span_of(w, handle);
    while (budget > 0 && s.p <= s.last) {
        const uintptr_t bound = short_bound(s, budget);
        const HostCommandRecord* r = (const HostCommandRecord*)s.p;
        uint32_t step = r->size;
        uintptr_t next = s.p + step;
        uint64_t op = r->opcode;
        while (next <= bound && step >= NVN_RECORD_HEADER && (next & 7) == 0 &&
               op - (NVN_OP_CALL + 1) <= NVN_OP_LAST - (NVN_OP_CALL + 1)) {
            s.p = next;
            counts[op]++;
            table[op](r);
            budget--;
            r = (const HostCommandRecord*)s.p;
            step = r->size;
            next = s.p + step;
            op = r->opcode;
        }
        const uint64_t size = next - (uintptr_t)r;
        if (next > s.end || size < NVN_RECORD_HEADER || (next & 7) != 0) break;
        s.p = next;
        budget--;
        if (op > NVN_OP_LAST) {
            table[VK_WALK_OTHER](r);
            continue;
        }
        counts[op]++;
        if (op > NVN_OP_CALL) {
            table[op](r);
            continue;
        }
        if (op == NVN_OP_END) break;
        if (op == NVN_OP_CONTINUE) {
            s = span_of(w, r->x[0]);
            continue;
        }
        if (depth < VK_WALK_MAX_DEPTH) {
            uint64_t n = (size - NVN_RECORD_HEADER) / 8;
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
