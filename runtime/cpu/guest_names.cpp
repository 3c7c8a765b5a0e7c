// Names of host code addresses: the recompiled game function that holds an
// address ("f_<guest address>"), else the module.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "diag/fatal.h"
#include "cpu.h"
#include "platform/plat.h"

namespace {

constexpr uint64_t kMaxFunctionSpan = 0x100000;

struct GuestName {
    uint64_t host;
    uint64_t guest;
};

struct GuestNameTable {
    const GuestName* names;
    size_t count;
};

struct GuestNames {
    // Published once complete, when the game library loads: a lookup (from a
    // crash handler too) only reads it and never allocates.
    std::atomic<const GuestNameTable*> table{nullptr};
};
GuestNames g_guest_names;

thread_local char t_guest_name[32];

}  // namespace

void guest_names_build(const GameTables* t) {
    if (!t || !t->main_count || !t->sdk_count) return;
    uint64_t nmain = t->main_addrs && t->main_fns ? *t->main_count : 0;
    uint64_t nsdk = t->sdk_addrs && t->sdk_fns ? *t->sdk_count : 0;
    size_t count = (size_t)(nmain + nsdk);
    if (count == 0 || count < nmain) return;
    GuestName* names = (GuestName*)malloc(count * sizeof(GuestName));
    GuestNameTable* table = (GuestNameTable*)malloc(sizeof(GuestNameTable));
    if (!names || !table) {
        free(names);
        free(table);
        return;
    }
    size_t n = 0;
    for (uint64_t i = 0; i < nmain; i++) names[n++] = {(uint64_t)t->main_fns[i], t->main_addrs[i]};
    for (uint64_t i = 0; i < nsdk; i++) names[n++] = {(uint64_t)t->sdk_fns[i], t->sdk_addrs[i]};
    std::sort(names, names + count, [](const GuestName& a, const GuestName& b) { return a.host < b.host; });
    table->names = names;
    table->count = count;
    const GuestNameTable* old = g_guest_names.table.exchange(table, std::memory_order_acq_rel);
    (void)old;  // a table in use by another thread's lookup is never freed
}

const char* host_to_guest_name(uint64_t host_addr, uint64_t* out_offset) {
    const GuestNameTable* table = g_guest_names.table.load(std::memory_order_acquire);
    if (!table) return nullptr;
    // The last function whose host address is at or below the address.
    const GuestName* end = table->names + table->count;
    const GuestName* it = std::upper_bound(table->names, end, host_addr,
                                           [](uint64_t a, const GuestName& g) { return a < g.host; });
    if (it == table->names) return nullptr;
    --it;
    if (host_addr - it->host > kMaxFunctionSpan) return nullptr;
    snprintf(t_guest_name, sizeof t_guest_name, "f_%llx", (unsigned long long)it->guest);
    if (out_offset) *out_offset = host_addr - it->host;
    return t_guest_name;
}

const char* host_addr_name(uint64_t host_addr, uint64_t* out_offset) {
    const char* name = host_to_guest_name(host_addr, out_offset);
    return name ? name : plat_module_of(host_addr, out_offset);
}
