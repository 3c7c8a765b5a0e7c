// The controller state the game reads through the SDK's nn::hid functions:
// every read builds a fresh state from the host input, the scripted input,
// the timed overrides and the touch screen's L+R pulse.
#pragma once

#include <cstdint>

struct GuestContext;

// The SDK's NpadFullKeyState (and the other styles' states, same layout).
struct NpadState {
    int64_t sampling;
    uint64_t buttons;
    int32_t lx, ly, rx, ry;
    uint32_t attributes;  // bit 0 connected
    uint32_t reserved;
};
static_assert(sizeof(NpadState) == 40, "NpadState is the SDK's 40-byte record");

// Fills one state for the npad id; single is true for the GetNpadState forms.
void npad_state_build(GuestContext* ctx, NpadState* state, uint32_t id, uint64_t id_addr, bool single);
// Signals every style-set update event the game bound (takes kernel_lock).
void npad_style_events_signal();
// The guest address of the controller object the first single read of player
// 1 saw (0 none); read by the controller dump of the scripted input.
uint64_t npad_watched_object();
// Logs the game's controller manager at mgr and its nine controller slots
// (a diagnostic of the scripted input, $QUINTREL_DUMP_PAD).
void npad_dump_controllers(uint64_t mgr);
// Reset hook: forgets the watched object and the events of the ending boot.
void hid_reset();
