// The busy label: a course on its way to the game, else the intro-skip
// automation while it drives the game.
#include "mods/search_busy.h"

#include "mods/intro_skip.h"
#include "net/search_take.h"

bool search_busy_indicator(float* progress, const char** text) {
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
