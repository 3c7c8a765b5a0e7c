// The supervisor-call entry, the table of calls answered by number, the
// memory-region table and the information query.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>

#include "kernel/kernel_state.h"
#include "kernel/memory_info.h"
#include "diag/log.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

// Answers the guest's supervisor calls and keeps the table of mapped guest memory regions. rt_svc
// refuses a call made while the kernel lock is held and brackets guest-thread calls with
// kernel_svc_enter/leave. It then sends the call either through svc_hooked, which reads the
// profile and trace settings, or straight to the handler found in a compile-time index built from
// kSvcTable. Each handler reads its arguments from ctx->x, writes a result code to x[0] and any
// outputs to x[1] and above. Heap, map, shared and physical memory calls add and remove entries in
// the address-sorted region table, which QueryMemory reads back, gaps included.
constexpr int REGION_MAX = 1024;
// End of the gap reported when no region lies above the queried address.
constexpr uint64_t QUERY_TOP = 0x8000000000ull;
// Bits of MemoryRegion.permission; PERM_RW is 3.
constexpr uint32_t PERM_R = 1, PERM_W = 2, PERM_X = 4, PERM_RW = PERM_R | PERM_W;

// One table entry: a start address, a size in bytes, and a state and permission that are stored
// and handed back unchanged by queries.
struct MemoryRegion {
    uint64_t address;
    uint64_t size;
    uint32_t state;
    uint32_t permission;
};

struct SvcState {
    // Other threads read the table (queries, the Mii scan): it has its own
    // lock, never held across anything but the table itself.
    pthread_mutex_t regions_lock = PTHREAD_MUTEX_INITIALIZER;
    // Kept sorted by ascending address over the first region_count entries; entries past
    // region_count are stale.
    MemoryRegion regions[REGION_MAX] = {};
    int region_count = 0;
    // Last size SetHeapSize accepted; zeroed by kernel_regions_reset.
    std::atomic<uint64_t> heap_size{0};
    std::atomic<uint64_t> title_id{0};
    // Receives the names given to ConnectToNamedPort; while it is null every connect answers port
    // not found.
    std::atomic<KernelHandle (*)(const char*)> connect_port{nullptr};
    // Profile (QUINTREL_PROF_SVC): per thread slot and call number.
    std::atomic<uint64_t> prof_count[32][128] = {};
    // Summed nanoseconds, indexed like prof_count; prof_dump drains both arrays to zero.
    std::atomic<uint64_t> prof_ns[32][128] = {};
    // Time of the last dump; 0 until the first profiled call stores one.
    std::atomic<uint64_t> prof_last_dump{0};
    // Count of slow-call lines; logging stops after 20,000.
    std::atomic<int> prof_slow_lines{0};
};
// constinit makes every member constant-initialised, so the table and lock are ready before any
// dynamic initialisation runs.
constinit static SvcState g_svc;

// The cache starts at -1 (unread); the first call stores 1 if the variable is set to any value,
// else 0, and later calls only load. Threads that arrive together may each read the setting.
static int env_flag(std::atomic<int>* cache, const char* name) {
    int v = cache->load(std::memory_order_relaxed);
    if (v < 0) {
        v = env_get(name) ? 1 : 0;
        cache->store(v, std::memory_order_relaxed);
    }
    return v;
}

// Returns only when the range lies in guest memory; otherwise logs the caller's name and pc and
// ends the process, so callers may touch the range right after.
void kernel_check_guest(const char* what, uint64_t address, uint64_t size, uint64_t pc) {
    if (kernel_guest_ok(address, size)) return;
    rt_log("FATAL: %s: guest range %llx+%llx lies outside guest memory (at %llx)\n", what,
           (unsigned long long)address, (unsigned long long)size, (unsigned long long)pc);
    rt_fatal();
}

// ---- Memory regions ----

void kernel_region_add(uint64_t address, uint64_t size, uint32_t state, uint32_t permission) {
    // The host range is committed before the lock is taken, so the table lock is never held across
    // plat_commit.
    plat_commit(address, size);
    pthread_mutex_lock(&g_svc.regions_lock);
    // The lock is released before logging, so the fatal path holds no table lock.
    if (g_svc.region_count == REGION_MAX) {
        pthread_mutex_unlock(&g_svc.regions_lock);
        rt_log("FATAL: too many regions\n");
        rt_fatal();
    }
    // Insert after every entry whose address is <= the new one, so equal starts keep insertion
    // order; with entries at 0x1000 and 0x3000, a new 0x2000 gets at = 1. Overlaps are not
    // checked.
    int at = 0;
    while (at < g_svc.region_count && g_svc.regions[at].address <= address) at++;
    // Shifts the tail up one slot; the full check above guarantees room.
    memmove(&g_svc.regions[at + 1], &g_svc.regions[at], sizeof(MemoryRegion) * (size_t)(g_svc.region_count - at));
    g_svc.regions[at] = MemoryRegion{address, size, state, permission};
    g_svc.region_count++;
    pthread_mutex_unlock(&g_svc.regions_lock);
}

// Removes only the first entry that starts exactly at address; an address inside a region, or one
// not in the table, changes nothing.
void kernel_region_remove(uint64_t address) {
    pthread_mutex_lock(&g_svc.regions_lock);
    for (int i = 0; i < g_svc.region_count; i++) {
        if (g_svc.regions[i].address != address) continue;
        // Shifts the tail down over the removed entry; for the last entry this moves zero bytes.
        memmove(&g_svc.regions[i], &g_svc.regions[i + 1], sizeof(MemoryRegion) * (size_t)(g_svc.region_count - i - 1));
        g_svc.region_count--;
        break;
    }
    pthread_mutex_unlock(&g_svc.regions_lock);
}

// Adds the TLS area first, then three regions per module: text (R|X), read-only (R) and data (RW).
// Each size is the difference of consecutive offsets: text_offset 0 and ro_offset 0x5000 give a
// 0x5000-byte text region. With count 0 only the TLS area is added.
void kernel_regions_init(const KernelModuleLayout* modules, int count) {
    kernel_region_add(GUEST_TLS_BASE, GUEST_TLS_AREA_SIZE * GUEST_TLS_COUNT, 0xC, PERM_RW);
    for (int i = 0; i < count; i++) {
        const KernelModuleLayout& m = modules[i];
        kernel_region_add(m.base + m.text_offset, m.ro_offset - m.text_offset, 3, PERM_R | PERM_X);
        kernel_region_add(m.base + m.ro_offset, m.data_offset - m.ro_offset, 3, PERM_R);
        kernel_region_add(m.base + m.data_offset, m.image_size - m.data_offset, 4, PERM_RW);
    }
}

// Fills at most max address/size pairs, in address order, with writable regions other than state
// 0xB (MapMemory) and 0xC (TLS area), and returns how many it wrote.
int kernel_writable_regions(uint64_t* addresses, uint64_t* sizes, int max) {
    int n = 0;
    pthread_mutex_lock(&g_svc.regions_lock);
    for (int i = 0; i < g_svc.region_count && n < max; i++) {
        const MemoryRegion& r = g_svc.regions[i];
        if (!(r.permission & PERM_W) || r.state == 0xB || r.state == 0xC) continue;
        addresses[n] = r.address;
        sizes[n] = r.size;
        n++;
    }
    pthread_mutex_unlock(&g_svc.regions_lock);
    return n;
}

// Relaxed load; GetInfo ids 7 and 22 add a constant to this value.
uint64_t kernel_heap_size() { return g_svc.heap_size.load(std::memory_order_relaxed); }
void kernel_set_title_id(uint64_t title_id) { g_svc.title_id.store(title_id); }
uint64_t kernel_title_id() { return g_svc.title_id.load(); }
void kernel_set_named_port_connector(KernelHandle (*connect)(const char*)) { g_svc.connect_port.store(connect); }

// Only the count and the heap size change; the stale entries stay in the array.
void kernel_regions_reset() {
    pthread_mutex_lock(&g_svc.regions_lock);
    g_svc.region_count = 0;
    pthread_mutex_unlock(&g_svc.regions_lock);
    g_svc.heap_size.store(0);
}

// Walks the sorted table. An address inside a region gets that region. Otherwise it gets the gap
// from the highest end below it to the next start above it, or QUERY_TOP, with state and
// permission 0. With regions [0x1000,+0x1000) and [0x4000,+0x2000), address 0x2800 sets gap_base
// to 0x2000 and stops at 0x4000, giving base 0x2000 and size 0x2000.
static MemoryInfo region_query(uint64_t address) {
    MemoryInfo info{};
    uint64_t gap_base = 0, gap_end = QUERY_TOP;
    pthread_mutex_lock(&g_svc.regions_lock);
    bool found = false;
    for (int i = 0; i < g_svc.region_count; i++) {
        const MemoryRegion& r = g_svc.regions[i];
        // Written as a subtraction so that r.address + r.size is never computed here and cannot
        // wrap.
        if (address >= r.address && address - r.address < r.size) {
            info.base = r.address;
            info.size = r.size;
            info.state = r.state;
            info.permission = r.permission;
            found = true;
            break;
        }
        if (r.address > address) {
            gap_end = r.address;
            break;
        }
        // Keeps the largest end seen, so a region nested in an earlier one never moves the gap
        // base back.
        if (r.address + r.size > gap_base) gap_base = r.address + r.size;
    }
    pthread_mutex_unlock(&g_svc.regions_lock);
    if (!found) {
        info.base = gap_base;
        // When no room is left between the bounds, the size is 0 rather than a wrapped difference.
        info.size = gap_end > gap_base ? gap_end - gap_base : 0;
    }
    return info;
}

// ---- Calls answered here ----

// The object a handle names when it is of the wanted kind (kernel_lock held
// for a stable answer).
static KernelObject* handle_of_kind(uint32_t handle, uint32_t kind) {
    // An unknown handle and a handle of another kind both give null.
    KernelObject* obj = kernel_handle_get(handle);
    return obj && obj->kind == kind ? obj : nullptr;
}

// number picks the action: 0x11 signals; 0x17 on an unsignaled event fails with invalid state;
// 0x12, or 0x17 on a signaled event, clears the flag. The lookup and the flag change happen under
// one kernel_lock, and x[0] is written after unlocking.
static void svc_event_op(GuestContext* ctx, uint32_t number) {
    kernel_lock();
    KernelObject* ev = handle_of_kind((uint32_t)ctx->x[0], KOBJ_EVENT);
    uint32_t result = KERNEL_OK;
    if (!ev) {
        result = KERNEL_INVALID_HANDLE;
    } else if (number == 0x11) {
        kernel_event_signal(ev);
    } else if (number == 0x17 && !ev->signaled) {
        result = KERNEL_INVALID_STATE;
    } else {
        ev->signaled = 0;
    }
    kernel_unlock();
    ctx->x[0] = result;
}

// id comes from x[1]; the sub-id in x[3] is used only in the unknown-id log. Most ids answer fixed
// constants. Ids 7 and 22 add a constant to the current heap size, 11 gives 64 random bits, and 18
// gives the stored title id.
static void svc_get_info(GuestContext* ctx) {
    uint32_t id = (uint32_t)ctx->x[1];
    uint64_t sub = ctx->x[3];
    uint64_t v = 0;
    bool known = true;
    switch (id) {
    case 0: v = 15; break;
    case 1: v = ~(uint64_t)0; break;
    case 2: v = GUEST_ALIAS_BASE; break;
    case 3: v = GUEST_ALIAS_SIZE; break;
    case 4: v = GUEST_HEAP_BASE; break;
    case 5: v = GUEST_HEAP_MAX; break;
    case 6: case 21: v = 0xCD500000ull; break;
    case 7: case 22: v = kernel_heap_size() + 0x4000000ull; break;
    case 8: case 9: case 16: case 17: case 20: v = 0; break;
    case 11: {
        uint32_t r[2] = {0, 0};
        // Requests 8 bytes with flags 0; a short read or a -1 return both end the process rather
        // than answering with less randomness.
        if (getrandom(r, sizeof r, 0) != (ssize_t)sizeof r) {
            rt_log("FATAL: no random numbers from the system\n");
            rt_fatal();
        }
        // r[0] becomes the high 32 bits and r[1] the low.
        v = ((uint64_t)r[0] << 32) | r[1];
        break;
    }
    case 12: v = GUEST_RANGE_START; break;
    case 13: v = GUEST_RANGE_END - GUEST_RANGE_START; break;
    case 14: v = GUEST_STACK_BASE; break;
    case 15: v = GUEST_STACK_SIZE; break;
    case 18: v = g_svc.title_id.load(); break;
    default: known = false; break;
    }
    if (!known) {
        rt_log("[kernel] GetInfo unknown id %u/%llu\n", id, (unsigned long long)sub);
        ctx->x[0] = KERNEL_UNKNOWN_VALUE;
        ctx->x[1] = 0;
        return;
    }
    ctx->x[0] = KERNEL_OK;
    ctx->x[1] = v;
}

// A reason with bit 31 of its low word set (for example 0x80000000) is only logged and answered
// OK. Any other reason is fatal; first, if info names 4 readable bytes, the code is logged. Code
// 0x1A80 prints as 2128-0013: the low 9 bits (128) plus 2000, then bits 9 and up (13).
static void svc_break(GuestContext* ctx, uint64_t pc) {
    uint64_t reason = ctx->x[0], info = ctx->x[1], size = ctx->x[2];
    if ((int32_t)(uint32_t)reason < 0) {
        rt_log("[kernel] Break notification %llx\n", (unsigned long long)reason);
        ctx->x[0] = KERNEL_OK;
        return;
    }
    if (size == 4 && kernel_guest_ok(info, 4)) {
        uint32_t code;
        memcpy(&code, (const void*)(uintptr_t)info, 4);
        rt_log("[kernel] svcBreak result %#x (%04u-%04u)\n", code, 2000 + (code & 0x1FF), (code >> 9) & 0x1FFF);
    }
    rt_log("FATAL: svcBreak(reason=%llx, info=%llx, size=%llx) at %llx\n", (unsigned long long)reason,
           (unsigned long long)info, (unsigned long long)size, (unsigned long long)pc);
    rt_fatal();
}

// The whole len range is checked even though at most 4,000 bytes are printed; len 0 prints an
// empty line body with no newline.
static void svc_output_debug_string(GuestContext* ctx, uint64_t pc) {
    uint64_t text = ctx->x[0], len = ctx->x[1];
    kernel_check_guest("OutputDebugString", text, len, pc);
    const char* s = (const char*)(uintptr_t)text;
    // At most 4,000 bytes are shown; the closing newline is decided on what
    // is shown, so a cut text never runs into the next log line.
    int shown = len > 4000 ? 4000 : (int)len;
    bool newline = shown != 0 && s[shown - 1] != '\n';
    rt_log("[guest] %.*s%s", shown, s, newline ? "\n" : "");
    ctx->x[0] = KERNEL_OK;
}

// The thread a handle names for the priority, core-mask and id calls.
static GuestThread* thread_of(uint32_t handle) {
    return (GuestThread*)handle_of_kind(handle, KOBJ_THREAD);
}

// The name pointer is in x[1]. Bytes are copied until a NUL, 12 bytes, or the first byte outside
// guest memory. Only a NUL-terminated copy is passed to the connector.
static void svc_connect_to_named_port(GuestContext* ctx, uint64_t pc) {
    uint64_t at = ctx->x[1];
    char name[13] = {};
    kernel_check_guest("ConnectToNamedPort", at, 1, pc);
    // Port names are at most 12 characters; read no byte beyond the range.
    bool terminated = false;
    for (int i = 0; i < 12 && kernel_guest_ok(at + (uint64_t)i, 1); i++) {
        name[i] = ((const char*)(uintptr_t)at)[i];
        if (!name[i]) {
            terminated = true;
            break;
        }
    }
    KernelHandle (*connect)(const char*) = g_svc.connect_port.load();
    // A connector return of 0 is reported as port not found, with x[1] = 0.
    KernelHandle h = terminated && connect ? connect(name) : 0;
    ctx->x[0] = h ? KERNEL_OK : KERNEL_PORT_NOT_FOUND;
    ctx->x[1] = h;
}

// The session's request function produces the result code that x[0] receives; it is given the
// context, the session and the raw handle.
static inline void svc_send_request(GuestContext* ctx, uint32_t handle) {
    // Sessions are never freed and their kind never changes: the slot is
    // read without kernel_lock, so requests on different cores do not meet.
    // A session never has the caller's own-thread handle.
    KernelObject* obj = kernel_handle_slot(handle);
    KernelSession* s = obj && obj->kind == KOBJ_SESSION ? (KernelSession*)obj : nullptr;
    if (!s) {
        rt_log("[ipc] SendSyncRequest on bad handle %x\n", handle);
        ctx->x[0] = KERNEL_INVALID_HANDLE;
        return;
    }
    ctx->x[0] = s->request(ctx, s, handle);
}

// Logs the number, the pc and x0..x2, then ends the process; it never returns to the table lookup.
[[noreturn]] static void svc_unimplemented(GuestContext* ctx, uint32_t number, uint64_t pc) {
    rt_log("FATAL: unimplemented svc 0x%x at %llx (x0=%llx x1=%llx x2=%llx)\n", number, (unsigned long long)pc,
           (unsigned long long)ctx->x[0], (unsigned long long)ctx->x[1], (unsigned long long)ctx->x[2]);
    rt_fatal();
}

// ---- The calls answered here, one handler each ----

static void svc_set_heap_size(GuestContext* ctx, uint64_t) {
    // The new size is in x[1]; a size above GUEST_HEAP_MAX is refused and nothing changes.
    uint64_t size = ctx->x[1];
    if (size > GUEST_HEAP_MAX) {
        ctx->x[0] = KERNEL_SIZE_TOO_LARGE;
        return;
    }
    // The heap region is replaced in two locked steps, so a query between them finds no heap
    // region. Size 0 leaves none at all; x[1] returns the unchanged base.
    g_svc.heap_size.store(size);
    kernel_region_remove(GUEST_HEAP_BASE);
    if (size) kernel_region_add(GUEST_HEAP_BASE, size, 5, PERM_RW);
    ctx->x[0] = KERNEL_OK;
    ctx->x[1] = GUEST_HEAP_BASE;
}

// Permissions and attributes are not modelled: nothing is touched, so any
// range is answered.
static void svc_set_memory_permission(GuestContext* ctx, uint64_t) { ctx->x[0] = KERNEL_OK; }
static void svc_set_memory_attribute(GuestContext* ctx, uint64_t) { ctx->x[0] = KERNEL_OK; }

// Both ranges are checked. The destination is recorded as state 0xB, which kernel_writable_regions
// skips. Adding the region first runs plat_commit on dst before memmove writes to it; memmove also
// allows the ranges to overlap.
static void svc_map_memory(GuestContext* ctx, uint64_t pc) {
    uint64_t dst = ctx->x[0], src = ctx->x[1], size = ctx->x[2];
    kernel_check_guest("MapMemory", dst, size, pc);
    kernel_check_guest("MapMemory", src, size, pc);
    kernel_region_add(dst, size, 0xB, PERM_RW);
    memmove((void*)(uintptr_t)dst, (const void*)(uintptr_t)src, size);
    ctx->x[0] = KERNEL_OK;
}

// Copies the destination contents back to the source before dropping the dst region; only an entry
// starting exactly at dst is removed.
static void svc_unmap_memory(GuestContext* ctx, uint64_t pc) {
    uint64_t dst = ctx->x[0], src = ctx->x[1], size = ctx->x[2];
    kernel_check_guest("UnmapMemory", dst, size, pc);
    kernel_check_guest("UnmapMemory", src, size, pc);
    memmove((void*)(uintptr_t)src, (const void*)(uintptr_t)dst, size);
    kernel_region_remove(dst);
    ctx->x[0] = KERNEL_OK;
}

// x[0] holds the output pointer and x[2] the queried address; the output range is checked before
// region_query runs, and x[1] is set to 0.
static void svc_query_memory(GuestContext* ctx, uint64_t pc) {
    kernel_check_guest("QueryMemory", ctx->x[0], sizeof(MemoryInfo), pc);
    MemoryInfo info = region_query(ctx->x[2]);
    memcpy((void*)(uintptr_t)ctx->x[0], &info, sizeof info);
    ctx->x[0] = KERNEL_OK;
    ctx->x[1] = 0;
}

// Ends the host process with status 0 through plat_exit.
[[noreturn]] static void svc_exit_process(GuestContext*, uint64_t) {
    rt_log("ExitProcess\n");
    plat_exit(0);
}

// Entry, argument and stack come from x1..x3. Priority and core come from x4 and x5 as signed
// 32-bit values, so 0xFFFFFFFE reads as core -2. The call always answers OK with the new handle in
// x[1].
static void svc_create_thread(GuestContext* ctx, uint64_t) {
    int32_t prio = (int32_t)(uint32_t)ctx->x[4], core = (int32_t)(uint32_t)ctx->x[5];
    GuestThread* t = kernel_thread_create(ctx->x[1], ctx->x[2], ctx->x[3], prio, core);
    rt_log("[kernel] CreateThread entry=%llx arg=%llx stack=%llx prio=%d core=%d -> %x\n",
           (unsigned long long)ctx->x[1], (unsigned long long)ctx->x[2], (unsigned long long)ctx->x[3], prio, core,
           t->handle);
    ctx->x[0] = KERNEL_OK;
    ctx->x[1] = t->handle;
}

// Starting a thread twice answers invalid state; a start the platform
// refused is logged and the game is not told.
static void svc_start_thread(GuestContext* ctx, uint64_t) {
    kernel_lock();
    GuestThread* t = thread_of((uint32_t)ctx->x[0]);
    bool fresh = t && !t->started;
    kernel_unlock();
    if (fresh) kernel_thread_start(t);
    ctx->x[0] = !t ? KERNEL_INVALID_HANDLE : fresh ? KERNEL_OK : KERNEL_INVALID_STATE;
}

// t_kernel_current is null on host threads, which cannot exit this way; for a guest thread
// kernel_unwind does not return.
[[noreturn]] static void svc_exit_thread(GuestContext*, uint64_t pc) {
    GuestThread* self = t_kernel_current;
    if (!self) {
        rt_log("FATAL: ExitThread on a host thread (at %llx)\n", (unsigned long long)pc);
        rt_fatal();
    }
    kernel_unwind(self);
}

static void svc_sleep_thread(GuestContext* ctx, uint64_t) { svc_sleep(ctx); }

// The handle is in x[1]; the priority goes back zero-extended from 32 bits, so -1 reads as
// 0xFFFFFFFF.
static void svc_get_thread_priority(GuestContext* ctx, uint64_t) {
    kernel_lock();
    GuestThread* t = thread_of((uint32_t)ctx->x[1]);
    ctx->x[0] = t ? KERNEL_OK : KERNEL_INVALID_HANDLE;
    ctx->x[1] = t ? (uint64_t)(uint32_t)kernel_thread_priority(t) : 0;
    kernel_unlock();
}

// The handle is in x[0] and the new priority in x[1], taken as a signed 32-bit value.
static void svc_set_thread_priority(GuestContext* ctx, uint64_t) {
    kernel_lock();
    GuestThread* t = thread_of((uint32_t)ctx->x[0]);
    if (t) kernel_thread_set_priority(t, (int32_t)(uint32_t)ctx->x[1]);
    kernel_unlock();
    ctx->x[0] = t ? KERNEL_OK : KERNEL_INVALID_HANDLE;
}

// The handle is in x[2]. x[1] gets the core when it is positive, else 0. x[2] gets the mask: 7
// (bits 0-2) for a negative core, otherwise the core's bit. Core 2 gives 2 and 4; core 0 gives 0
// and 1; core -2 gives 0 and 7.
static void svc_get_thread_core_mask(GuestContext* ctx, uint64_t) {
    kernel_lock();
    GuestThread* t = thread_of((uint32_t)ctx->x[2]);
    int core = t ? __atomic_load_n(&t->core, __ATOMIC_RELAXED) : 0;
    kernel_unlock();
    ctx->x[0] = t ? KERNEL_OK : KERNEL_INVALID_HANDLE;
    ctx->x[1] = t && core > 0 ? (uint64_t)core : 0;
    ctx->x[2] = !t ? 0 : core < 0 ? 7 : (uint64_t)1 << core;
}

static void svc_set_core_mask(GuestContext* ctx, uint64_t) { svc_set_thread_core_mask(ctx); }

// The core number goes straight into x[0] with no result code; host threads and negative cores
// read as 0.
static void svc_get_current_processor_number(GuestContext* ctx, uint64_t) {
    GuestThread* self = t_kernel_current;
    int core = self ? __atomic_load_n(&self->core, __ATOMIC_RELAXED) : 0;
    ctx->x[0] = core > 0 ? (uint64_t)core : 0;
}

// The three event calls share svc_event_op, each passing its own call number.
static void svc_signal_event(GuestContext* ctx, uint64_t) { svc_event_op(ctx, 0x11); }
static void svc_clear_event(GuestContext* ctx, uint64_t) { svc_event_op(ctx, 0x12); }
static void svc_reset_signal(GuestContext* ctx, uint64_t) { svc_event_op(ctx, 0x17); }

// The handle is checked under the kernel lock but used after it. The range is recorded as state 6
// and zeroed, then mapped is set, so on_map sees a cleared buffer at its final address.
static void svc_map_shared_memory(GuestContext* ctx, uint64_t pc) {
    kernel_lock();
    KernelShmem* shm = (KernelShmem*)handle_of_kind((uint32_t)ctx->x[0], KOBJ_SHMEM);
    kernel_unlock();
    if (!shm) {
        ctx->x[0] = KERNEL_INVALID_HANDLE;
        return;
    }
    uint64_t at = ctx->x[1], size = ctx->x[2];
    kernel_check_guest("MapSharedMemory", at, size, pc);
    kernel_region_add(at, size, 6, PERM_RW);
    memset((void*)(uintptr_t)at, 0, size);
    shm->mapped = at;
    if (shm->on_map) shm->on_map(shm);
    ctx->x[0] = KERNEL_OK;
}

// Only the region starting exactly at x[1] is removed; the handle in x[0] is not looked at and
// shm->mapped keeps its value.
static void svc_unmap_shared_memory(GuestContext* ctx, uint64_t) {
    kernel_region_remove(ctx->x[1]);
    ctx->x[0] = KERNEL_OK;
}

// calloc zeroes the object; the address and size from x1 and x2 are stored as given, neither
// checked nor added to the region table.
static void svc_create_transfer_memory(GuestContext* ctx, uint64_t) {
    KernelTransferMemory* tm = (KernelTransferMemory*)calloc(1, sizeof(KernelTransferMemory));
    tm->head.kind = KOBJ_TRANSFER_MEMORY;
    tm->address = ctx->x[1];
    tm->size = ctx->x[2];
    ctx->x[1] = kernel_handle_alloc(&tm->head);
    ctx->x[0] = KERNEL_OK;
}

// Answers OK whatever the handle.
static void svc_close_handle(GuestContext* ctx, uint64_t) {
    kernel_handle_close((uint32_t)ctx->x[0]);
    ctx->x[0] = KERNEL_OK;
}

static void svc_wait_sync(GuestContext* ctx, uint64_t pc) { svc_wait_synchronization(ctx, pc); }
static void svc_cancel_sync(GuestContext* ctx, uint64_t) { svc_cancel_synchronization(ctx); }
// The raw tick count goes into x[0] with no result code.
static void svc_get_system_tick(GuestContext* ctx, uint64_t) { ctx->x[0] = rt_ticks(); }

static void svc_send_sync_request(GuestContext* ctx, uint64_t) { svc_send_request(ctx, (uint32_t)ctx->x[0]); }

// The message lies in the 0x100-byte guest buffer at x[0] instead of the thread's TLS. ctx->tls
// points at the buffer for the request and is then restored, so later calls read the real TLS
// again. The session handle is in x[2].
static void svc_send_sync_request_with_user_buffer(GuestContext* ctx, uint64_t pc) {
    uint64_t buffer = ctx->x[0];
    kernel_check_guest("SendSyncRequestWithUserBuffer", buffer, 0x100, pc);
    uint64_t tls = ctx->tls;
    ctx->tls = buffer;
    svc_send_request(ctx, (uint32_t)ctx->x[2]);
    ctx->tls = tls;
}

// A fixed process id.
static void svc_get_process_id(GuestContext* ctx, uint64_t) {
    ctx->x[0] = KERNEL_OK;
    ctx->x[1] = 0x81;
}

// The handle is in x[1]; the thread's id goes back in x[1].
static void svc_get_thread_id(GuestContext* ctx, uint64_t) {
    kernel_lock();
    GuestThread* t = thread_of((uint32_t)ctx->x[1]);
    ctx->x[0] = t ? KERNEL_OK : KERNEL_INVALID_HANDLE;
    ctx->x[1] = t ? t->id : 0;
    kernel_unlock();
}

static void svc_get_info_call(GuestContext* ctx, uint64_t) { svc_get_info(ctx); }

// Recorded as state 7 and zeroed after plat_commit has run through kernel_region_add.
static void svc_map_physical_memory(GuestContext* ctx, uint64_t pc) {
    uint64_t at = ctx->x[0], size = ctx->x[1];
    kernel_check_guest("MapPhysicalMemory", at, size, pc);
    kernel_region_add(at, size, 7, PERM_RW);
    memset((void*)(uintptr_t)at, 0, size);
    ctx->x[0] = KERNEL_OK;
}

// Removes only a region starting exactly at x[0].
static void svc_unmap_physical_memory(GuestContext* ctx, uint64_t) {
    kernel_region_remove(ctx->x[0]);
    ctx->x[0] = KERNEL_OK;
}

// Returns the writable and readable handles in x[1] and x[2]; the caller's link register x[30] is
// passed to the creator.
static void svc_create_event(GuestContext* ctx, uint64_t) {
    KernelHandle w, r;
    kernel_event_create_guest(&w, &r, ctx->x[30]);
    ctx->x[0] = KERNEL_OK;
    ctx->x[1] = w;
    ctx->x[2] = r;
}

// ---- The table ----

typedef void (*SvcFn)(GuestContext* ctx, uint64_t pc);

// A call number, its name for the table check, and its handler.
struct SvcEntry {
    uint32_t number;
    const char* name;
    SvcFn fn;
};

// Every call the kernel answers, by number; any other number is fatal.
constexpr SvcEntry kSvcTable[] = {
    {0x01, "SetHeapSize", svc_set_heap_size},
    {0x02, "SetMemoryPermission", svc_set_memory_permission},
    {0x03, "SetMemoryAttribute", svc_set_memory_attribute},
    {0x04, "MapMemory", svc_map_memory},
    {0x05, "UnmapMemory", svc_unmap_memory},
    {0x06, "QueryMemory", svc_query_memory},
    {0x07, "ExitProcess", svc_exit_process},
    {0x08, "CreateThread", svc_create_thread},
    {0x09, "StartThread", svc_start_thread},
    {0x0A, "ExitThread", svc_exit_thread},
    {0x0B, "SleepThread", svc_sleep_thread},
    {0x0C, "GetThreadPriority", svc_get_thread_priority},
    {0x0D, "SetThreadPriority", svc_set_thread_priority},
    {0x0E, "GetThreadCoreMask", svc_get_thread_core_mask},
    {0x0F, "SetThreadCoreMask", svc_set_core_mask},
    {0x10, "GetCurrentProcessorNumber", svc_get_current_processor_number},
    {0x11, "SignalEvent", svc_signal_event},
    {0x12, "ClearEvent", svc_clear_event},
    {0x13, "MapSharedMemory", svc_map_shared_memory},
    {0x14, "UnmapSharedMemory", svc_unmap_shared_memory},
    {0x15, "CreateTransferMemory", svc_create_transfer_memory},
    {0x16, "CloseHandle", svc_close_handle},
    {0x17, "ResetSignal", svc_reset_signal},
    {0x18, "WaitSynchronization", svc_wait_sync},
    {0x19, "CancelSynchronization", svc_cancel_sync},
    {0x1A, "ArbitrateLock", svc_arbitrate_lock},
    {0x1B, "ArbitrateUnlock", svc_arbitrate_unlock},
    {0x1C, "WaitProcessWideKeyAtomic", svc_wait_process_wide_key},
    {0x1D, "SignalProcessWideKey", svc_signal_process_wide_key},
    {0x1E, "GetSystemTick", svc_get_system_tick},
    {0x1F, "ConnectToNamedPort", svc_connect_to_named_port},
    {0x21, "SendSyncRequest", svc_send_sync_request},
    {0x22, "SendSyncRequestWithUserBuffer", svc_send_sync_request_with_user_buffer},
    {0x24, "GetProcessId", svc_get_process_id},
    {0x25, "GetThreadId", svc_get_thread_id},
    {0x26, "Break", svc_break},
    {0x27, "OutputDebugString", svc_output_debug_string},
    {0x29, "GetInfo", svc_get_info_call},
    {0x2C, "MapPhysicalMemory", svc_map_physical_memory},
    {0x2D, "UnmapPhysicalMemory", svc_unmap_physical_memory},
    {0x34, "WaitForAddress", svc_wait_for_address},
    {0x35, "SignalToAddress", svc_signal_to_address},
    {0x45, "CreateEvent", svc_create_event},
};
// Size of the index; the highest number in the table, 0x45, must stay below it, which the
// static_assert enforces.
constexpr uint32_t SVC_NUMBERS = 0x46;

// The table indexed by number, built at compile time: a call finds its
// handler in one step.
struct SvcIndex {
    // Null for every number with no table entry, including the gaps such as 0x20.
    const SvcEntry* by_number[SVC_NUMBERS] = {};
    constexpr SvcIndex() {
        // Runs at compile time; each slot points into kSvcTable itself.
        for (const SvcEntry& e : kSvcTable) by_number[e.number] = &e;
    }
};
constexpr SvcIndex kSvcIndex;

// Strictly ascending numbers rule out duplicates, which would otherwise let a later entry replace
// an earlier one in the index.
static constexpr bool svc_table_well_formed() {
    for (size_t i = 0; i < sizeof kSvcTable / sizeof kSvcTable[0]; i++) {
        if (kSvcTable[i].number >= SVC_NUMBERS || !kSvcTable[i].name) return false;
        if (i > 0 && kSvcTable[i - 1].number >= kSvcTable[i].number) return false;
    }
    return true;
}
static_assert(svc_table_well_formed(), "supervisor calls: numbers ascending, each below SVC_NUMBERS, with a name");

// The handler of a call; inline so that the entry below reaches it in one
// indirect call.
static inline void svc_call(GuestContext* ctx, uint32_t number, uint64_t pc) {
    // Numbers of 0x46 and above, and numbers missing from the table, find no entry;
    // svc_unimplemented does not return, so e->fn is never reached with null.
    const SvcEntry* e = number < SVC_NUMBERS ? kSvcIndex.by_number[number] : nullptr;
    if (!e) svc_unimplemented(ctx, number, pc);
    e->fn(ctx, pc);
}

// Non-static entry to the table; the profile and trace paths dispatch through it.
void svc_dispatch(GuestContext* ctx, uint32_t number, uint64_t pc) { svc_call(ctx, number, pc); }

// ---- The entry the game's code calls ----

static std::atomic<int> s_prof_on{-1};
static std::atomic<int> s_trace_on{-1};
// Whether a call goes through svc_hooked: until a call has read the two
// settings, and from then on while either is on.
static std::atomic<int> s_hooked{-1};

// The first call only records the time. After that, once more than 2 seconds (2,000,000,000 ns)
// have passed, the one thread whose compare-exchange wins drains every slot and logs a line for
// each slot that had calls. Ten 0x18 calls taking 25,000,000 ns print " 18:10/25ms".
static void prof_dump(uint64_t now) {
    uint64_t last = g_svc.prof_last_dump.load();
    if (last == 0) {
        // Whether this exchange wins or another thread stored first, no dump happens on this call.
        g_svc.prof_last_dump.compare_exchange_strong(last, now);
        return;
    }
    if (now - last <= 2000000000ull || !g_svc.prof_last_dump.compare_exchange_strong(last, now)) return;
    for (int slot = 0; slot < 32; slot++) {
        char line[4000];
        int len = snprintf(line, sizeof line, "[svcprof] t%d", slot);
        bool any = false;
        for (int n = 0; n < 128; n++) {
            uint64_t c = g_svc.prof_count[slot][n].exchange(0);
            uint64_t ns = g_svc.prof_ns[slot][n].exchange(0);
            if (!c) continue;
            any = true;
            int w = snprintf(line + len, sizeof line - (size_t)len, " %02x:%llu/%llums", n, (unsigned long long)c,
                             (unsigned long long)(ns / 1000000));
            // len advances only when the whole entry fit, so the next entry is written over one
            // that did not; drained counts are lost either way.
            if (w > 0 && len + w < (int)sizeof line) len += w;
        }
        if (any) rt_log("%s\n", line);
    }
}

// Arguments and lr are saved before dispatch because the handler overwrites x0..x3. For
// WaitSynchronization with a nonzero count and a readable list, the first handle is read too. A
// call counts as slow when thread 80 makes call 0x18 or 0x34, or when any call other than 0x0B and
// 0x1C takes over 10 ms.
static void svc_profiled(GuestContext* ctx, uint32_t number, uint64_t pc, GuestThread* self) {
    uint64_t a0 = ctx->x[0], a1 = ctx->x[1], a2 = ctx->x[2], a3 = ctx->x[3], lr = ctx->x[30];
    uint32_t h0 = 0;
    if (number == 0x18 && (uint32_t)a2 != 0 && kernel_guest_ok(a1, 4)) memcpy(&h0, (const void*)(uintptr_t)a1, 4);
    uint64_t start = plat_now_ns();
    svc_dispatch(ctx, number, pc);
    uint64_t now = plat_now_ns();
    uint64_t ns = now - start;
    uint64_t id = self ? self->id : 0;
    bool slow = (id == 80 && (number == 0x18 || number == 0x34)) ||
                (ns > 10000000 && number != 0x0B && number != 0x1C);
    if (slow && g_svc.prof_slow_lines.fetch_add(1) < 20000)
        rt_log("[slow] t%llu svc%02x %llums a=%llx,%llx,%llx,%llx h0=%x lr=%llx\n", (unsigned long long)id, number,
               (unsigned long long)(ns / 1000000), (unsigned long long)a0, (unsigned long long)a1,
               (unsigned long long)a2, (unsigned long long)a3, h0, (unsigned long long)lr);
    // Thread ids share slots modulo 32 (id 80 uses slot 16); host threads use slot 31, alongside
    // ids 31, 63 and so on.
    int slot = self ? (int)(self->id % 32) : 31;
    // svc_hooked profiles only numbers up to 0x7F, so this index stays within the 128 columns.
    g_svc.prof_count[slot][number].fetch_add(1);
    g_svc.prof_ns[slot][number].fetch_add(ns);
    prof_dump(now);
}

// A call while the profile or the trace may be on (also every call until
// one has read the two settings).
[[gnu::noinline]] static void svc_hooked(GuestContext* ctx, uint32_t number, uint64_t pc, GuestThread* self) {
    int prof = env_flag(&s_prof_on, "QUINTREL_PROF_SVC");
    int trace = env_flag(&s_trace_on, "QUINTREL_TRACE_SVC");
    s_hooked.store(prof | trace, std::memory_order_relaxed);
    if (prof && number <= 0x7F) {
        svc_profiled(ctx, number, pc, self);
    } else if (trace) {
        // Saved before dispatch, since the handler writes its results over these registers.
        uint64_t a0 = ctx->x[0], a1 = ctx->x[1], a2 = ctx->x[2], a3 = ctx->x[3];
        svc_dispatch(ctx, number, pc);
        rt_log("[svc] %02x(%llx, %llx, %llx, %llx) -> %llx %llx %llx  @%llx\n", number, (unsigned long long)a0,
               (unsigned long long)a1, (unsigned long long)a2, (unsigned long long)a3, (unsigned long long)ctx->x[0],
               (unsigned long long)ctx->x[1], (unsigned long long)ctx->x[2], (unsigned long long)pc);
    } else {
        svc_dispatch(ctx, number, pc);
    }
}

// Runs for each call the guest makes. Calls that do not return, such as ExitThread and
// ExitProcess, never reach kernel_svc_leave.
void rt_svc(GuestContext* ctx, uint32_t number, uint64_t pc) {
    GuestThread* self = t_kernel_current;
    // Checked before kernel_svc_enter, so a call made with the kernel lock held is refused before
    // any bookkeeping.
    if (t_kernel_lock_depth != 0) {
        // The call would deadlock on the (non-recursive) kernel lock.
        rt_log("FATAL: svc 0x%x at %llx with the kernel lock held\n", number, (unsigned long long)pc);
        rt_fatal();
    }
    if (self) kernel_svc_enter(self, number);
    // The profile and the trace are off in a normal run: the call goes
    // straight to its handler, and a request to a service, the most
    // frequent call, straight to its session without the table.
    if (__builtin_expect(s_hooked.load(std::memory_order_relaxed), 0))
        svc_hooked(ctx, number, pc, self);
    else if (number == 0x21)
        svc_send_request(ctx, (uint32_t)ctx->x[0]);
    else
        svc_call(ctx, number, pc);
    // Paired with kernel_svc_enter above, and reached only when the handler returns.
    if (self) kernel_svc_leave(self, number);
}
