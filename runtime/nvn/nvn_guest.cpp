/*
 * Keeps the process-wide count of refused guest blocks, which limits their logging. It also does
 * the byte-by-byte guest string copy and the out-parameter writes, which go through
 * nvn_guest_block.
 */
#include "nvn/nvn_guest.h"

#include <atomic>

#include "diag/log.h"
#include "platform/plat.h"

namespace {
struct NvnGuestState {
    std::atomic<int32_t> refusals{0};
};
constinit NvnGuestState g_nvn_guest;

}  // namespace

void* nvn_guest_refuse(const char* entry, uint64_t addr, uint64_t size) {
    // Every refusal is counted, but only the first NVN_REFUSALS_LOGGED are printed; the count is
    // never reset.
    if (g_nvn_guest.refusals.fetch_add(1, std::memory_order_relaxed) < NVN_REFUSALS_LOGGED)
        rt_log("[nvn] %s: guest block %llx+%llx is outside guest memory\n", entry, (unsigned long long)addr,
               (unsigned long long)size);
    return nullptr;
}

long nvn_guest_string(const char* entry, uint64_t addr, char* out, size_t size) {
    out[0] = 0;
    // Each byte is range-checked on its own, so a short string near the end of guest memory is
    // accepted even where addr + size would run past it.
    for (size_t i = 0; i < size; i++) {
        if (!plat_guest_range_contains(addr + i, 1)) {
            nvn_guest_refuse(entry, addr + i, 1);
            out[0] = 0;
            return -1;
        }
        char c = *(const char*)(uintptr_t)(addr + i);
        out[i] = c;
        if (c == 0) return (long)i;
    }
    // No terminator within size bytes: out is emptied and, unlike a range failure, nothing is
    // logged.
    out[0] = 0;
    return -1;
}

void nvn_out_bytes(const char* entry, uint64_t addr, const void* bytes, size_t size) {
    void* out = nvn_guest_block(entry, addr, size);
    if (out) memcpy(out, bytes, size);
}

// The value's host bytes are copied as they are.
void nvn_out_u32(const char* entry, uint64_t addr, uint32_t value) { nvn_out_bytes(entry, addr, &value, 4); }
void nvn_out_u64(const char* entry, uint64_t addr, uint64_t value) { nvn_out_bytes(entry, addr, &value, 8); }
void nvn_out_f32(const char* entry, uint64_t addr, float value) { nvn_out_bytes(entry, addr, &value, 4); }
