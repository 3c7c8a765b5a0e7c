// The controls the game automations drive: presents fast-forwarded (and
// dropped), sound muted, and presses and touches made for the player. They
// belong to one automation at a time: it claims them before it writes any and
// gives them back when done. The renderer, the audio and the input read the
// values through their own headers (present_fast_forward in nvn/nvn_window.h,
// audio_automation_mute in services/audio/audren_mixer.h, g_input_overrides in
// services/input/scripted_input.h); nothing else writes them for an automation.
//
//   if (automation_claim(AUTOMATION_COURSE_TAKE)) {      // fast-forward and mute on
//       automation_press(AUTOMATION_COURSE_TAKE, kButtonB, frame + 6);
//       ...                                             // claim again to keep the fast-forward going
//       automation_release(AUTOMATION_COURSE_TAKE);     // paced and audible again
//   }
#pragma once

#include <cstdint>

// Who holds the controls. A higher owner takes them over from a lower one
// (the course take, which the player asked for, from the intro skip); a lower
// one waits until they are free again.
enum AutomationOwner : uint8_t {
    AUTOMATION_NONE = 0,
    AUTOMATION_INTRO_SKIP = 1,
    AUTOMATION_COURSE_TAKE = 2,
};

// Presents fast-forwarded from each claim on.
constexpr int32_t kAutomationFastForward = 300;

// Claims the controls for who when they are free, already who's or held by a
// lower owner, and then (again) fast-forwards kAutomationFastForward presents
// and mutes the sound. False, with nothing written, while a higher owner holds
// them.
bool automation_claim(AutomationOwner who);
// When who holds the controls: presents paced and sound on again, and the
// controls free. Nothing otherwise (a higher owner took them over, or who
// never claimed them).
void automation_release(AutomationOwner who);
AutomationOwner automation_owner();

// Console buttons pressed for player 1 until the presented frame until, and a
// touch at (x, y) of the 1280 x 720 touch screen going down or up: written only
// while who holds the controls (false otherwise).
bool automation_press(AutomationOwner who, uint64_t buttons, uint64_t until);
bool automation_touch(AutomationOwner who, int x, int y, bool down);
