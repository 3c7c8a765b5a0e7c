// Windows and present pacing: the game's presents are held to its present
// interval, shown by the renderer with the guest thread's core given away,
// dropped while a fast-forward runs, and the last frame is shown again while
// the game does not present (nvn_present_idle).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr int NVN_WINDOW_TEXTURES = 8;

struct GuestWindowBuilder {
    uint64_t device;         // 0
    uint64_t native_window;  // 8
    int32_t texture_count;   // 16
    int32_t reserved;
    uint64_t textures;       // 24 guest array of texture object pointers
    int32_t present_interval;  // 32
    int32_t active_count;      // 36
};
static_assert(sizeof(GuestWindowBuilder) == 40 && offsetof(GuestWindowBuilder, texture_count) == 16 &&
                  offsetof(GuestWindowBuilder, textures) == 24 && offsetof(GuestWindowBuilder, present_interval) == 32 &&
                  offsetof(GuestWindowBuilder, active_count) == 36,
              "window builder layout");

// Host record of a guest window (GuestNvnObject); never freed.
struct HostWindow {
    uint64_t textures[NVN_WINDOW_TEXTURES];  // guest texture objects
    int32_t texture_count;                    // at most 8
    int32_t active_count;
    int32_t present_interval;
    int32_t next;                             // the next texture index handed out
    int32_t crop[4];                          // x, y, width, height
};

// Presents still to fast-forward (set by the game automations, counted down by
// one per present), and whether the current present is dropped (the
// renderer begins no frame then).
extern std::atomic<int32_t> present_fast_forward;
extern std::atomic<uint8_t> present_drop_frame;

// What pacing reads time from, sleeps with and asks whether a busy label is
// showing; tests put a clock of their own in (null: the platform's).
struct NvnPresentClock {
    uint64_t (*now_ns)();
    void (*sleep_ns)(uint64_t ns);
    bool (*busy_showing)();
};
void nvn_present_clock_set(const NvnPresentClock* clock);
// Whether a busy label is showing, for the platform's clock above: the game
// automations register it (null: none shows).
void nvn_busy_label_register(bool (*showing)());

// Called repeatedly by a host loop that blocks the game's thread: shows the
// last frame again when the game has not presented for 100 ms, else sleeps 16 ms.
void nvn_present_idle();
