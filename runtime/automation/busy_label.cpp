// The busy label: a course on its way to the game, else the intro-skip
// automation while it drives the game.
#include "automation/busy_label.h"

#include "automation/intro_skip.h"
#include "automation/search_take.h"
#include "nvn/nvn_window.h"

namespace {

bool busy_label_showing() {
    float progress = 0.0f;
    const char* text = nullptr;
    return automation_busy_label(&progress, &text);
}

struct BusyLabelRegister {
    BusyLabelRegister() { nvn_busy_label_register(busy_label_showing); }
};
BusyLabelRegister g_busy_label_register;

}  // namespace

bool automation_busy_label(float* progress, const char** text) {
    float p = 0.0f;
    if (search_take_progress(&p)) {
        *progress = p;
        *text = "Opening the course";
        return true;
    }
    AutomationProgress& a = g_automation_progress;
    const char* label = a.label.load();
    if (!a.driving.load() || !label) return false;
    *progress = a.progress.load();
    *text = label;
    return true;
}
