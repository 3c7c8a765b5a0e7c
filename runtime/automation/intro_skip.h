// The intro-skip automation. With the setting skip_intro the two steps of the
// game's boot intro presentation end it at once (guest overrides). With
// skip_mode_select a thread watches the game's scene manager, waits for a
// steady title screen and plays five timed presses that lead into the game's
// online course mode, then checks that the mode opened. While it drives the
// game, presents are fast-forwarded and dropped, sound is muted and the
// player's own input is held back.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// 0 undecided, 1 running, 2 done (written by the automation thread and the reset hook).
enum : int32_t { SKIPSEL_UNDECIDED = 0, SKIPSEL_RUNNING = 1, SKIPSEL_DONE = 2 };
extern std::atomic<int32_t> skipsel_state;

// What the busy indicator shows while the automation drives the game.
struct AutomationProgress {
    std::atomic<const char*> label;  // a text that lives for the process
    std::atomic<float> progress;     // 0..1
    std::atomic<uint8_t> driving;
};
extern AutomationProgress g_automation_progress;

// Starts the automation thread (detached, once per process; nothing happens
// when it cannot be made) and puts skipsel_input_gate in front of the
// player's input. Called by start-up once the log is open and the guest range
// is in place, before the first boot.
void skipsel_start();

// Reset hook: clears the hook marks, sets the state to undecided and makes the
// thread start its sequence over at its next tick.
void skipsel_reset();

// True while the automation runs or drives the game, or a course is being
// taken to the game: the player's input is then held back and the game sees
// only the automations' presses.
bool skipsel_input_gate();

// True while the game is still on its way through intro and title as far as
// the menu cares (it shows its version badge then): while the automation runs,
// or is undecided with skip_mode_select on; never with skip_intro off or
// skip_mode_select on; otherwise until the first call of an intro hook and
// then while the last one is fewer than 30 presented frames old.
bool skipsel_title_phase();
// The same at the given presented-frame number.
bool skipsel_title_phase_at(uint64_t frame);

// One tick of the automation (the thread runs it every 20 ms) on what it read
// this time: the presented-frame number, the monotonic time in seconds and the
// scene manager's words. Ticks from several threads run one at a time.
struct SkipselTickIn {
    uint64_t frame;
    double now;
    bool reboot_pending;
    bool mode_select;       // the setting skip_mode_select
    bool log;               // $RAVOVE_SKIP_MODE_SELECT_LOG is set
    uint64_t scene_mgr;     // guest address; 0 while the game has none
    uint32_t words[16];     // the manager's words at +0x320..+0x35C (valid with scene_mgr)
};
void skipsel_tick(const SkipselTickIn* in);

// Reads the scene manager into in (scene_mgr 0 when its pointer is 0, or the
// pointer or its words lie outside guest memory).
void skipsel_read_scene(SkipselTickIn* in);
