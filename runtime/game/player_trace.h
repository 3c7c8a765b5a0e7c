// The player trace: qarn_player_hook (cpu/guest_context.h), called by the game
// code at every update of a player object, records the followed player's
// object and the blocks it points to into a file ($RAVOVE_TRACE_OUT), one
// record per update. What it shares with the input tick and the renderer:
#pragma once

#include <atomic>
#include <cstdint>

// Where the next presented frame should be saved ("" when no capture is
// asked for); set by a trace shot, taken and cleared by the per-frame input tick.
extern char trace_shot_path[256];
// Raised by a trace shot with $RAVOVE_TRACE_SHOT_DEBUG; the renderer makes the
// next frame a debug frame and lowers it.
extern std::atomic<bool> trace_debug_frame;

// The pad-script player the trace follows (the scripted input registers it;
// without one no pad script is ever active).
struct PlayerTracePadScript {
    bool (*active)();        // a script is loaded (loads it on first use)
    bool (*game_clock)();    // it advances with the player updates
    uint64_t (*buttons)();   // the current step's buttons
    void (*origin_mark)();   // the first followed player update
    void (*step)();
    int64_t (*position)();   // steps consumed
    bool (*done)();
};
void player_trace_pad_script_register(const PlayerTracePadScript* script);
