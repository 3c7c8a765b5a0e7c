// The busy label: a course on its way to the game. The title-screen
// automation does not exist yet, so it never shows a label here.
#include "mods/search_busy.h"

#include "net/search_take.h"

bool search_busy_indicator(float* progress, const char** text) {
    float p = 0.0f;
    if (!search_take_progress(&p)) return false;
    *progress = p;
    *text = "Opening the course";
    return true;
}
