// The automations' controls and the claim that gives them one owner at a time.
#include "automation/controls.h"

#include <atomic>
#include <mutex>

#include "nvn/nvn_window.h"
#include "services/audio/audren_mixer.h"
#include "services/input/scripted_input.h"
#include "services/input/touch_screen.h"

namespace {

// One owner at a time; automation_owner() reads owner without taking the lock.
struct ControlsState {
    std::mutex lock;  // a claim, a release and a write of the controls happen one at a time
    std::atomic<uint8_t> owner{AUTOMATION_NONE};
};
ControlsState g_controls;

}  // namespace

bool automation_claim(AutomationOwner who) {
    std::lock_guard<std::mutex> hold(g_controls.lock);
    // A claim by an equal or higher owner succeeds: with the course take (2) holding, the intro
    // skip (1) gets false, while a repeat claim by the holder restarts the fast-forward count.
    if (g_controls.owner.load() > who) return false;
    g_controls.owner.store(who);
    present_fast_forward.store(kAutomationFastForward);
    audio_automation_mute.store(1);
    return true;
}

void automation_release(AutomationOwner who) {
    std::lock_guard<std::mutex> hold(g_controls.lock);
    // AUTOMATION_NONE never matches, so a caller that never claimed cannot unmute the holder.
    if (who == AUTOMATION_NONE || g_controls.owner.load() != who) return;
    present_fast_forward.store(0);
    audio_automation_mute.store(0);
    g_controls.owner.store(AUTOMATION_NONE);
}

// Lock-free, so the answer may be stale by the time it is used.
AutomationOwner automation_owner() { return (AutomationOwner)g_controls.owner.load(); }

// Same ownership test as release, under the same lock, so no press lands after a release or
// takeover.
bool automation_press(AutomationOwner who, uint64_t buttons, uint64_t until) {
    std::lock_guard<std::mutex> hold(g_controls.lock);
    if (who == AUTOMATION_NONE || g_controls.owner.load() != who) return false;
    g_input_overrides.buttons.store(buttons);
    g_input_overrides.buttons_until.store(until);
    return true;
}

bool automation_touch(AutomationOwner who, int x, int y, bool down) {
    std::lock_guard<std::mutex> hold(g_controls.lock);
    if (who == AUTOMATION_NONE || g_controls.owner.load() != who) return false;
    touch_test(x, y, down);
    return true;
}
