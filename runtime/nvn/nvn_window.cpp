// The nvnWindow entries, nvnQueueAcquireTexture and nvnQueuePresentTexture.
#include "nvn/nvn_window.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "cpu/registry.h"
#include "diag/log.h"
#include "game/boot_state.h"
#include "game/hooks.h"
#include "kernel/kernel.h"
#include "nvn/nvn_guest.h"
#include "nvn/nvn_queue.h"
#include "nvn/nvn_sync.h"
#include "nvn/vulkan/vk_boot.h"
#include "nvn/vulkan/vk_calls.h"
#include "nvn/vulkan/vk_present.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

std::atomic<int32_t> present_fast_forward{0};
std::atomic<uint8_t> present_drop_frame{0};

namespace {

// With interval 1 the pace target moves 16,666,666 ns per present, and with interval 2 it moves
// 33,333,332 ns; the other constants bound the pacing sleep, the spacing of busy frames and the
// idle check and sleep.
constexpr uint64_t kFrameNs = 16666666;
constexpr uint64_t kMaxPaceSleepNs = 66666663;
constexpr uint64_t kBusyFrameNs = 100000000;
constexpr uint64_t kIdleNs = 99999999;
constexpr uint64_t kIdleSleepNs = 16000000;

// nanosleep writes the unslept remainder back into ts, so an interrupted sleep goes on for what is
// left instead of starting over.
void plain_sleep(uint64_t ns) {
    struct timespec ts = {(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
    while (nanosleep(&ts, &ts) != 0) {
    }
}
// Stays null until nvn_busy_label_register stores a callback; busy_label_showing answers false
// while it is null.
std::atomic<bool (*)()> g_busy_label{nullptr};  // nvn_busy_label_register
bool busy_label_showing() {
    bool (*showing)() = g_busy_label.load();
    return showing && showing();
}
constexpr NvnPresentClock kPlatformClock = {plat_now_ns, plain_sleep, busy_label_showing};

// Shared by queue_present and nvn_present_idle. pace_target_ns starts at 0, so the first paced
// present never sleeps.
struct PresentState {
    std::atomic<const NvnPresentClock*> clock{&kPlatformClock};
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // nvn_present_lock
    std::atomic<uint64_t> busy_present_ns{0};          // nvn_busy_present_ns
    std::atomic<uint64_t> pace_target_ns{0};           // nvn_pace_target_ns
    std::atomic<uint64_t> last_present_ns{0};          // nvn_last_present_ns
};
PresentState g_present;

// The rooms below read the presented-frame count through game/boot_state.h.
struct FrameSourceRegister {
    FrameSourceRegister() { presented_frame_source_register(vk_frame_number); }
};
FrameSourceRegister g_frame_source_register;

HostWindow* window_of(const char* entry, uint64_t object) { return nvn_record<HostWindow>(entry, object); }
GuestWindowBuilder* builder_of(const char* entry, GuestContext* ctx) {
    return nvn_guest<GuestWindowBuilder>(entry, ctx->x[0]);
}

// ---- builder ----

void wb_set_defaults(GuestContext* ctx) {
    GuestWindowBuilder* b = builder_of(__func__, ctx);
    if (!b) return;
    // Skips the first 8 bytes, which hold device, so a device set earlier survives; every other
    // field becomes 0 and then present_interval becomes 1.
    memset((uint8_t*)b + 8, 0, sizeof *b - 8);
    b->present_interval = 1;
}
template <class T, T GuestWindowBuilder::*field>
void wb_set(GuestContext* ctx) {
    if (GuestWindowBuilder* b = builder_of(__func__, ctx)) b->*field = (T)ctx->x[1];
}
void wb_set_textures(GuestContext* ctx) {
    GuestWindowBuilder* b = builder_of(__func__, ctx);
    if (!b) return;
    b->texture_count = (int32_t)ctx->x[1];
    b->textures = ctx->x[2];
}
template <class T, T GuestWindowBuilder::*field>
void wb_get(GuestContext* ctx) {
    GuestWindowBuilder* b = builder_of(__func__, ctx);
    // int32 fields are sign-extended through int64, so a stored -1 reads back as all ones in x[0].
    ctx->x[0] = b ? (uint64_t)(int64_t)(b->*field) : 0;
}
// The index is checked against the builder's own texture_count before the 8-byte entry at textures
// + index * 8 is read; an index out of range or an address that does not resolve answers 0.
void wb_get_texture(GuestContext* ctx) {
    GuestWindowBuilder* b = builder_of(__func__, ctx);
    int64_t index = (int64_t)ctx->x[1];
    uint64_t* entry = nullptr;
    if (b && index >= 0 && index < b->texture_count)
        entry = nvn_guest<uint64_t>(__func__, b->textures + (uint64_t)index * 8);
    ctx->x[0] = entry ? *entry : 0;
}

// ---- window ----

void window_initialize(GuestContext* ctx) {
    // x[0] is the guest window object and x[1] its builder; x[0] answers 1 once the host record is
    // attached, and 0 otherwise, with the record freed.
    GuestWindowBuilder* b = nvn_guest<GuestWindowBuilder>(__func__, ctx->x[1]);
    HostWindow* w = (HostWindow*)calloc(1, sizeof(HostWindow));
    if (!b || !w) {
        free(w);
        ctx->x[0] = 0;
        return;
    }
    // Clamped to 0..NVN_WINDOW_TEXTURES: a builder count of 12 keeps 8, and -3 keeps 0.
    int32_t count = b->texture_count < 0 ? 0 : b->texture_count > NVN_WINDOW_TEXTURES ? NVN_WINDOW_TEXTURES
                                                                                       : b->texture_count;
    // The texture pointers are copied here, so later changes to the builder's array do not reach
    // the window; an unreadable array leaves the window with no textures.
    const void* array = count ? nvn_guest_block(__func__, b->textures, (uint64_t)count * 8) : nullptr;
    if (!array) count = 0;
    else memcpy(w->textures, array, (size_t)count * 8);
    w->texture_count = count;
    w->present_interval = b->present_interval;
    // An active count of 0 lets all copied textures take turns.
    w->active_count = b->active_count ? b->active_count : count;
    if (!nvn_record_attach(__func__, ctx->x[0], w)) {
        free(w);
        ctx->x[0] = 0;
        return;
    }
    rt_log("[nvn] window with %d textures\n", count);
    ctx->x[0] = 1;
}

template <int32_t HostWindow::*field>
void window_get(GuestContext* ctx) {
    HostWindow* w = window_of(__func__, ctx->x[0]);
    ctx->x[0] = w ? (uint64_t)(int64_t)(w->*field) : 0;
}
template <int32_t HostWindow::*field>
void window_set(GuestContext* ctx) {
    if (HostWindow* w = window_of(__func__, ctx->x[0])) w->*field = (int32_t)ctx->x[1];
}
void window_set_crop(GuestContext* ctx) {
    if (HostWindow* w = window_of(__func__, ctx->x[0]))
        for (int i = 0; i < 4; i++) w->crop[i] = (int32_t)ctx->x[i + 1];
}
void window_get_crop(GuestContext* ctx) {
    if (HostWindow* w = window_of(__func__, ctx->x[0])) nvn_out_bytes(__func__, ctx->x[1], w->crop, sizeof w->crop);
}

// Hands out the window's textures in turn.
void acquire(const char* entry, uint64_t window, uint64_t index_out) {
    // Round-robin over active_count: with 3 active, successive calls hand out 0, 1, 2, 0. A count
    // of 0 or less hands out 0 every time.
    HostWindow* w = window_of(entry, window);
    if (!w) return;
    int32_t index = w->next;
    int32_t turn = w->active_count > 0 ? w->active_count : 1;
    w->next = (int32_t)(((int64_t)index + 1) % turn);
    nvn_out_u32(entry, index_out, (uint32_t)index);
}

void window_acquire(GuestContext* ctx) {
    // A sync object given in x[1] is marked set before the index is handed out; the call always
    // answers 0.
    if (ctx->x[1])
        if (HostSync* s = nvn_sync_record(__func__, ctx->x[1])) s->set.store(1);
    acquire(__func__, ctx->x[0], ctx->x[2]);
    ctx->x[0] = 0;
}
void queue_acquire(GuestContext* ctx) {
    acquire(__func__, ctx->x[1], ctx->x[2]);
    ctx->x[0] = 0;
}

// Holds the game to one present per interval x 16,666,666 ns; a late present
// restarts the cadence from its own time.
void pace(const NvnPresentClock* clock, int32_t interval) {
    // Example with interval 1: at now 100 ms with target 110 ms it sleeps 10 ms and the next
    // target is 126.67 ms; at now 120 ms the present is late, nothing sleeps and the next target
    // is 136.67 ms. A target more than 66,666,663 ns ahead is not slept for, yet the next target
    // still counts from it.
    uint64_t now = clock->now_ns();
    uint64_t target = g_present.pace_target_ns.load();
    uint64_t base = now;
    if (target > now) {
        if (target - now <= kMaxPaceSleepNs) clock->sleep_ns(target - now);
        base = target;
    }
    g_present.pace_target_ns.store(base + (uint64_t)interval * kFrameNs);
}

void queue_present(GuestContext* ctx) {
    const NvnPresentClock* clock = g_present.clock.load();
    HostWindow* w = window_of(__func__, ctx->x[1]);
    int32_t index = (int32_t)ctx->x[2];
    int32_t f = present_fast_forward.load();
    present_drop_frame.store(f > 0);
    bool busy_frame = false;
    if (f > 0) {
        // The decrement happens only if no other thread changed the count since the load;
        // otherwise this present does not use one up.
        present_fast_forward.compare_exchange_strong(f, f - 1);
        int busy = 0;
        const char* text = nullptr;
        hook_busy_status(&busy, &text);
        uint64_t now = clock->now_ns();
        // At most once per 100,000,000 ns, a fast-forward present made while a busy label is
        // showing is kept rather than dropped.
        if (now - g_present.busy_present_ns.load() > kBusyFrameNs && clock->busy_showing()) {
            g_present.busy_present_ns.store(now);
            present_drop_frame.store(0);
            busy_frame = true;
        }
    }
    // The guest thread's core is given away across pacing and presenting, and kernel_core_acquire
    // takes it back on every path, including a present that shows nothing.
    kernel_core_release();
    // Read once, on the first present; any value, even an empty one, turns pacing off.
    static const bool no_pace = env_get("RAVOVE_NO_DISPLAY_PACE") != nullptr;
    // Dropped and busy frames are not paced, so fast-forward runs without sleeping; an interval of
    // 0 or less skips pacing as well.
    if (!busy_frame && !present_drop_frame.load() && !no_pace && w && w->present_interval > 0)
        pace(clock, w->present_interval);
    if (w && index >= 0 && index < w->texture_count) {
        // Both present paths take the present lock before the recording lock; keeping that order
        // in both avoids a lock-order deadlock.
        pthread_mutex_lock(&g_present.lock);
        nvn_recording_lock();
        vk_present_texture(nvn_record<HostTexture>(__func__, w->textures[index]));
        nvn_recording_unlock();
        // Stamped after the present finishes, so nvn_present_idle measures its gap from the end of
        // the latest present.
        g_present.last_present_ns.exchange(clock->now_ns());
        pthread_mutex_unlock(&g_present.lock);
    }
    kernel_core_acquire();
}

void window_get_native(GuestContext* ctx) { ctx->x[0] = 0; }
void window_nothing(GuestContext*) {}

}  // namespace

void nvn_busy_label_register(bool (*showing)()) { g_busy_label.store(showing); }

void nvn_present_clock_set(const NvnPresentClock* clock) { g_present.clock.store(clock ? clock : &kPlatformClock); }

void nvn_present_idle() {
    const NvnPresentClock* clock = g_present.clock.load();
    // Unsigned difference: while last_present_ns is still 0, the gap is the whole clock value, so
    // idle calls made before any present repeat a frame at once.
    if (clock->now_ns() - g_present.last_present_ns.load() > kIdleNs) {
        pthread_mutex_lock(&g_present.lock);
        nvn_recording_lock();
        vk_present_repeat_last();
        nvn_recording_unlock();
        pthread_mutex_unlock(&g_present.lock);
    } else {
        clock->sleep_ns(kIdleSleepNs);
    }
}

HLE_BINDING("nvnWindowBuilderSetDefaults", wb_set_defaults);
HLE_BINDING("nvnWindowBuilderSetDevice", (wb_set<uint64_t, &GuestWindowBuilder::device>));
HLE_BINDING("nvnWindowBuilderSetNativeWindow", (wb_set<uint64_t, &GuestWindowBuilder::native_window>));
HLE_BINDING("nvnWindowBuilderSetTextures", wb_set_textures);
HLE_BINDING("nvnWindowBuilderSetPresentInterval", (wb_set<int32_t, &GuestWindowBuilder::present_interval>));
HLE_BINDING("nvnWindowBuilderSetNumActiveTextures", (wb_set<int32_t, &GuestWindowBuilder::active_count>));
HLE_BINDING("nvnWindowBuilderGetDevice", (wb_get<uint64_t, &GuestWindowBuilder::device>));
HLE_BINDING("nvnWindowBuilderGetNativeWindow", (wb_get<uint64_t, &GuestWindowBuilder::native_window>));
HLE_BINDING("nvnWindowBuilderGetNumTextures", (wb_get<int32_t, &GuestWindowBuilder::texture_count>));
HLE_BINDING("nvnWindowBuilderGetPresentInterval", (wb_get<int32_t, &GuestWindowBuilder::present_interval>));
HLE_BINDING("nvnWindowBuilderGetNumActiveTextures", (wb_get<int32_t, &GuestWindowBuilder::active_count>));
HLE_BINDING("nvnWindowBuilderGetTexture", wb_get_texture);

HLE_BINDING("nvnWindowInitialize", window_initialize);
HLE_BINDING("nvnWindowGetNumTextures", window_get<&HostWindow::texture_count>);
HLE_BINDING("nvnWindowGetNumActiveTextures", window_get<&HostWindow::active_count>);
HLE_BINDING("nvnWindowGetPresentInterval", window_get<&HostWindow::present_interval>);
HLE_BINDING("nvnWindowSetNumActiveTextures", window_set<&HostWindow::active_count>);
HLE_BINDING("nvnWindowSetPresentInterval", window_set<&HostWindow::present_interval>);
HLE_BINDING("nvnWindowSetCrop", window_set_crop);
HLE_BINDING("nvnWindowGetCrop", window_get_crop);
HLE_BINDING("nvnWindowAcquireTexture", window_acquire);
HLE_BINDING("nvnWindowGetNativeWindow", window_get_native);
HLE_BINDING("nvnWindowFinalize", window_nothing);
HLE_BINDING("nvnWindowSetDebugLabel", window_nothing);
HLE_BINDING("nvnQueueAcquireTexture", queue_acquire);
HLE_BINDING("nvnQueuePresentTexture", queue_present);
