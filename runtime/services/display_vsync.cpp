/*
 * Serves the SDK's display and graphics entry points to the game as host functions. Display, layer
 * and native-window requests each get a zeroed-block placeholder from the HLE heap.
 * Initialisation, teardown and allocator setup do nothing. The first vsync-event request makes a
 * kernel event and starts a detached thread that signals it once per period. After each reboot the
 * reset hook drops the handles and the native window, and the next request issues fresh handles
 * for the same event.
 */
#include "services/display_vsync.h"

#include <atomic>
#include <cstring>
#include <pthread.h>

#include "cpu/dispatch.h"
#include "diag/log.h"
#include "platform/plat.h"
#include "cpu/registry.h"

namespace {

// Size of every placeholder block handed to the game; its contents are never read here.
constexpr uint64_t VI_BLOCK_SIZE = 256;
const char kAttachReadableHandle[] =
    "_ZN2nn2os33AttachReadableHandleToSystemEventEPNS0_15SystemEventTypeEjbNS0_14EventClearModeE";

// Process-wide display state; the atomics let the handle and event getters read without taking
// lock.
struct ViState {
    // Guards the first-call creation, the handles' renewal and the native window.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<KernelEvent*> event{nullptr};  // never freed, survives reboots
    std::atomic<KernelHandle> writable{0};     // made and kept, never used
    std::atomic<KernelHandle> readable{0};     // what the game receives
    uint64_t native_window = 0;                // this boot's block, 0 when none
    ViPacer pacer = {};                        // the vsync thread's alone
    std::atomic<uint64_t> signals{0};
};
ViState g_vi;

uint64_t real_now(void*) { return plat_now_ns(); }
void real_sleep_until(void*, uint64_t deadline) { plat_sleep_until_ns(deadline); }

// Loops forever. Each pass waits for the next tick and then signals the event under the kernel
// lock, so waiters see a consistent event state.
void* vi_vsync_thread(void* arg) {
    // The thread keeps its own pointer: the event outlives every reboot.
    KernelEvent* event = (KernelEvent*)arg;
    // Asks the platform for real-time scheduling so ticks are not delayed by ordinary threads.
    plat_thread_time_critical();
    const ViClock clock = {real_now, real_sleep_until, nullptr};
    // The first deadline is one period after the thread starts.
    g_vi.pacer.base = plat_now_ns();
    for (;;) {
        vi_pacer_wait(&g_vi.pacer, &clock);
        kernel_lock();
        kernel_event_signal(&event->head);
        kernel_unlock();
        // Relaxed ordering is enough because the count only reports progress and orders no other
        // data.
        g_vi.signals.fetch_add(1, std::memory_order_relaxed);
    }
    return nullptr;
}

// Writes a guest pointer the game asked for; a destination outside guest
// memory ends the program, as the console would fault there.
void store_guest_u64(const char* what, uint64_t address, uint64_t value) {
    if (!plat_guest_range_contains(address, 8)) {
        rt_log("FATAL: %s: output address %llx is outside guest memory\n", what, (unsigned long long)address);
        rt_fatal();
    }
    memcpy((void*)address, &value, 8);
}

}  // namespace

// Example: base 0 gives deadline 16,666,667. A wake at 17,000,000 is not past base + 66,666,668,
// so base becomes 16,666,667. A wake at 100,000,000 is late: it logs 83 ms and base becomes
// 100,000,000.
bool vi_pacer_wait(ViPacer* pacer, const ViClock* clock) {
    uint64_t deadline = pacer->base + VI_VSYNC_PERIOD_NS;
    clock->sleep_until(clock->ctx, deadline);
    uint64_t now = clock->now(clock->ctx);
    // Lateness is measured from base, not from the deadline, so a wake-up up to three periods past
    // the deadline still keeps the grid.
    if (now > pacer->base + VI_VSYNC_LATE_NS) {
        int32_t before = pacer->late_count++;
        if (before < VI_VSYNC_LATE_LOGGED)
            rt_log("[vi] vsync timer late by %llums (host throttling?)\n",
                   (unsigned long long)((now - deadline) / 1000000));
        pacer->base = now;  // re-based: no burst of catch-up ticks
        return true;
    }
    pacer->base = deadline;
    return false;
}

KernelHandle vi_vsync_event_acquire() {
    pthread_mutex_lock(&g_vi.lock);
    KernelHandle readable = g_vi.readable.load();
    // The event pointer is published last, after both handles, so a reader that sees the event
    // also sees its handles.
    if (!g_vi.event.load()) {
        KernelHandle w = 0, r = 0;
        KernelEvent* event = kernel_event_create_hle(&w, &r);
        g_vi.writable.store(w);
        g_vi.readable.store(r);
        g_vi.event.store(event);
        readable = r;
        // Lets the kernel ask for the current readable handle through the getter, which returns 0
        // between a reset and the next acquire.
        kernel_vsync_query_register(vi_vsync_handle);
        pthread_t thread;
        int err = pthread_create(&thread, nullptr, vi_vsync_thread, event);
        if (err != 0) {
            // The lock is released before the fatal exit so no other thread is left blocked on it.
            pthread_mutex_unlock(&g_vi.lock);
            rt_log("FATAL: the vsync thread could not be started: %s\n", strerror(err));
            rt_fatal();
        }
        pthread_setname_np(thread, "vsync");
        pthread_detach(thread);
    } else if (readable == 0) {
        // First ask after a reboot: new handles for the same event.
        KernelEvent* event = g_vi.event.load();
        // The writable handle is renewed as well, keeping the pair matched for this boot.
        g_vi.writable.store(kernel_handle_alloc(&event->head));
        readable = kernel_handle_alloc(&event->head);
        g_vi.readable.store(readable);
    }
    pthread_mutex_unlock(&g_vi.lock);
    return readable;
}

KernelHandle vi_vsync_handle() { return g_vi.readable.load(); }

KernelEvent* vi_vsync_event() { return g_vi.event.load(); }

uint64_t vi_vsync_signals() { return g_vi.signals.load(std::memory_order_relaxed); }

// Takes the same lock as acquire, so a reset cannot interleave with a first call that is still
// issuing handles.
void vi_reset() {
    pthread_mutex_lock(&g_vi.lock);
    g_vi.writable.store(0);
    g_vi.readable.store(0);
    g_vi.native_window = 0;
    pthread_mutex_unlock(&g_vi.lock);
}
RESET_HOOK(vi_reset, 5);

// ---- The SDK functions ----

namespace {

void vi_nothing(GuestContext*) {}

void vi_open_default_display(GuestContext* ctx) {
    // x0 holds the game's Display** out-pointer; the zero written back is the success result.
    store_guest_u64("nn::vi::OpenDefaultDisplay", ctx->x[0], hle_heap_alloc(VI_BLOCK_SIZE));
    ctx->x[0] = 0;
}

void vi_create_layer(GuestContext* ctx) {
    store_guest_u64("nn::vi::CreateLayer", ctx->x[0], hle_heap_alloc(VI_BLOCK_SIZE));
    ctx->x[0] = 0;
}

void vi_set_layer_crop(GuestContext* ctx) { ctx->x[0] = 0; }

void vi_get_native_window(GuestContext* ctx) {
    pthread_mutex_lock(&g_vi.lock);
    // One native window per boot, made on first request; later calls return the same block until
    // reset clears it.
    if (g_vi.native_window == 0) g_vi.native_window = hle_heap_alloc(VI_BLOCK_SIZE);
    uint64_t window = g_vi.native_window;
    pthread_mutex_unlock(&g_vi.lock);
    store_guest_u64("nn::vi::GetNativeWindow", ctx->x[0], window);
    ctx->x[0] = 0;
}

void vi_get_display_vsync_event(GuestContext* ctx) {
    KernelHandle readable = vi_vsync_event_acquire();
    // The game's own attach function is resolved by its symbol so it can set up the
    // SystemEventType it owns.
    uint64_t attach = guest_symbol_resolve(kAttachReadableHandle);
    // x0 stays the caller's SystemEventType*.
    ctx->x[1] = readable;
    ctx->x[2] = 0;  // not inter-process
    ctx->x[3] = 1;  // the clear mode
    // Runs the game's function with x0..x3 as set up here; its return value is then replaced by
    // success.
    guest_call(ctx, attach);
    ctx->x[0] = 0;
}

}  // namespace

HLE_BINDING("_ZN2nn2vi10InitializeEv", vi_nothing);
HLE_BINDING("_ZN2nn2vi8FinalizeEv", vi_nothing);
HLE_BINDING("_ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE", vi_open_default_display);
HLE_BINDING("_ZN2nn2vi12CloseDisplayEPNS0_7DisplayE", vi_nothing);
HLE_BINDING("_ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE", vi_create_layer);
HLE_BINDING("_ZN2nn2vi12DestroyLayerEPNS0_5LayerE", vi_nothing);
HLE_BINDING("_ZN2nn2vi12SetLayerCropEPNS0_5LayerEiiii", vi_set_layer_crop);
HLE_BINDING("_ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE", vi_get_native_window);
HLE_BINDING("_ZN2nn2vi20GetDisplayVsyncEventEPNS_2os15SystemEventTypeEPNS0_7DisplayE", vi_get_display_vsync_event);
HLE_BINDING("_ZN2nv18InitializeGraphicsEPvm", vi_nothing);
HLE_BINDING("_ZN2nv16FinalizeGraphicsEv", vi_nothing);
HLE_BINDING("_ZN2nv20SetGraphicsAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_", vi_nothing);
HLE_BINDING("_ZN2nv28SetGraphicsDevtoolsAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_", vi_nothing);
