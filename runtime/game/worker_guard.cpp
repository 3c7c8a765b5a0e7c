// The worker guard: qarn_mod_after (cpu/guest_context.h), called by the game
// code after calls inside one region of the game's worker-queue code, keeps
// the game's main thread and its worker thread from running the listed
// points of that region at the same time. A thread takes the guard at a
// listed point and gives it back at the next other point of the region it
// reaches. At the first point it also drops queued requests whose object has
// already been destroyed (its virtual table has __cxa_pure_virtual where the
// call goes), which the game would otherwise call.
//
// The guard is a flag, not a host lock: the thread that holds it runs guest
// code, and a reboot unwinds guest threads wherever they are. A thread that
// waits for the guard gives its core away and leaves through its unwind point
// when a reboot starts; the reset clears the flag of a thread that was unwound
// holding it.
#include <atomic>
#include <ctime>
#include <pthread.h>

#include "cpu/guest_context.h"
#include "cpu/guest_read.h"
#include "cpu/registry.h"
#include "diag/log.h"
#include "kernel/kernel.h"
#include "loader/module_loader.h"

namespace {

constexpr uint64_t REGION_START = GUEST_MAIN_BASE + 0x4D2D90;
constexpr uint64_t REGION_LAST = REGION_START + 0x1458;
constexpr uint64_t QUEUE_POINT = GUEST_MAIN_BASE + 0x4D2D90;
constexpr uint64_t STATE_POINT = GUEST_MAIN_BASE + 0x4D2DB4;  // x11 == 3: leave the guard as it is

// Queue object fields.
constexpr uint64_t QUEUE_ENTRIES = 0x68;  // u64 pointer to 16-byte requests {u32 kind, u32 state, u64 object}
constexpr uint64_t QUEUE_CURSOR = 0x70;   // i32
constexpr uint64_t QUEUE_HEAD = 0x74;     // i32
constexpr uint64_t QUEUE_PENDING = 0x78;  // i32 (read as u32 by the reload points)

// Points where the guard is taken and one register is reloaded with the
// queue's pending count from the object in another register.
struct ReloadPoint {
    uint64_t ret;
    int reg;
    int object_reg;
};
const ReloadPoint kReloadPoints[] = {
    {GUEST_MAIN_BASE + 0x4D2F0C, 8, 19}, {GUEST_MAIN_BASE + 0x4D2F8C, 8, 19}, {GUEST_MAIN_BASE + 0x4D32F8, 9, 27},
    {GUEST_MAIN_BASE + 0x4D3720, 9, 0},  {GUEST_MAIN_BASE + 0x4D41A0, 9, 0},  {GUEST_MAIN_BASE + 0x4D3FE4, 8, 19},
    {GUEST_MAIN_BASE + 0x4D4134, 9, 19},
};

constexpr int MEETINGS_ALWAYS_LOGGED = 10;
constexpr int DESTROYED_LOGGED = 20;

// A waiter looks at the reboot flag at least this often.
constexpr uint64_t WAIT_SLICE_NS = 50000000;

struct WorkerGuardState {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;  // held only to read or change held
    pthread_cond_t freed = PTHREAD_COND_INITIALIZER;
    bool held = false;
    std::atomic<int> meetings{0};
    std::atomic<int> destroyed{0};
    // Read and written with the guard held.
    bool looked_up = false;
    uint64_t pure_virtual = 0;
};
WorkerGuardState g_worker_guard;
thread_local bool t_holds_guard;

void guard_take(uint64_t ret) {
    WorkerGuardState& g = g_worker_guard;
    if (t_holds_guard) return;
    pthread_mutex_lock(&g.mutex);
    if (g.held) {
        int n = g.meetings.fetch_add(1) + 1;
        if (n <= MEETINGS_ALWAYS_LOGGED || (n & (n - 1)) == 0)
            rt_log("[mod] worker queue: the game thread and the worker met at main+%#llx (%d times)\n",
                   (unsigned long long)(ret - GUEST_MAIN_BASE), n);
        pthread_mutex_unlock(&g.mutex);
        kernel_core_release();
        pthread_mutex_lock(&g.mutex);
        while (g.held) {
            if (kernel_rebooting()) {
                pthread_mutex_unlock(&g.mutex);
                kernel_reboot_unwind();  // returns on host threads only
                pthread_mutex_lock(&g.mutex);
            }
            // The condition uses the realtime clock; a slice is short enough
            // that a clock step only makes one wait longer or shorter.
            timespec ts;
            clock_gettime(CLOCK_REALTIME, &ts);
            ts.tv_nsec += (long)WAIT_SLICE_NS;
            if (ts.tv_nsec >= 1000000000L) {
                ts.tv_sec++;
                ts.tv_nsec -= 1000000000L;
            }
            pthread_cond_timedwait(&g.freed, &g.mutex, &ts);
        }
        g.held = true;
        pthread_mutex_unlock(&g.mutex);
        kernel_core_acquire();
    } else {
        g.held = true;
        pthread_mutex_unlock(&g.mutex);
    }
    t_holds_guard = true;
}

void guard_release() {
    WorkerGuardState& g = g_worker_guard;
    if (!t_holds_guard) return;
    t_holds_guard = false;
    pthread_mutex_lock(&g.mutex);
    g.held = false;
    pthread_cond_signal(&g.freed);
    pthread_mutex_unlock(&g.mutex);
}

bool read_i32(uint64_t addr, int32_t* out) { return guest_read(addr, out, sizeof *out); }

// With the guard held: clears the object pointer of the queue's next request
// when that object has been destroyed.
void drop_destroyed_request(uint64_t queue) {
    WorkerGuardState& g = g_worker_guard;
    int32_t pending, cursor, head;
    uint64_t entries;
    if (queue > UINT64_MAX - 0x80 || !read_i32(queue + QUEUE_PENDING, &pending) || pending == 0 || g.pure_virtual == 0)
        return;
    if (!read_i32(queue + QUEUE_CURSOR, &cursor) || !read_i32(queue + QUEUE_HEAD, &head) ||
        !guest_read(queue + QUEUE_ENTRIES, &entries, 8))
        return;
    int64_t index = cursor <= head ? (int64_t)head - cursor : head;
    if (index < 0 || entries > UINT64_MAX - (uint64_t)index * 16) return;
    uint64_t entry = entries + (uint64_t)index * 16;
    struct {
        uint32_t kind, state;
        uint64_t object;
    } request;
    static_assert(sizeof request == 16);
    uint64_t vtable, third;
    if (!guest_read(entry, &request, sizeof request) || request.object == 0 ||
        !guest_read(request.object, &vtable, 8) || vtable > UINT64_MAX - 0x10 || !guest_read(vtable + 0x10, &third, 8) ||
        third != g.pure_virtual)
        return;
    if (g.destroyed.fetch_add(1) < DESTROYED_LOGGED)
        rt_log("[mod] worker queue %#llx: request (kind %u, state %u) for a destroyed object %#llx: failed, not called\n",
               (unsigned long long)queue, request.kind, request.state, (unsigned long long)request.object);
    *reinterpret_cast<volatile uint64_t*>(static_cast<uintptr_t>(entry + 8)) = 0;
}

}  // namespace

extern "C" void qarn_mod_after(GuestContext* ctx, uint64_t guest_ret) {
    if (guest_ret < REGION_START || guest_ret > REGION_LAST) return;
    WorkerGuardState& g = g_worker_guard;
    if (guest_ret == QUEUE_POINT) {
        guard_take(guest_ret);
        if (!g.looked_up) {
            g.looked_up = true;
            g.pure_virtual = module_symbol_addr("__cxa_pure_virtual");
            rt_log("[mod] worker guard: __cxa_pure_virtual at %#llx\n", (unsigned long long)g.pure_virtual);
        }
        drop_destroyed_request(ctx->x[0]);
        return;
    }
    for (const ReloadPoint& p : kReloadPoints) {
        if (guest_ret != p.ret) continue;
        guard_take(guest_ret);
        uint64_t object = ctx->x[p.object_reg];
        uint32_t pending;
        if (object <= UINT64_MAX - QUEUE_PENDING && guest_read(object + QUEUE_PENDING, &pending, 4))
            ctx->x[p.reg] = pending;
        return;
    }
    if (guest_ret == STATE_POINT && (int32_t)ctx->x[11] == 3) return;
    guard_release();
}

// A thread unwound by a reboot while it held the guard never gives it back.
static void worker_guard_reset() {
    WorkerGuardState& g = g_worker_guard;
    pthread_mutex_lock(&g.mutex);
    g.held = false;
    pthread_cond_broadcast(&g.freed);
    pthread_mutex_unlock(&g.mutex);
    t_holds_guard = false;
}
RESET_HOOK(worker_guard_reset, 18);
