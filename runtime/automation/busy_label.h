// The busy label the automations show while they drive the game; the
// presenter asks for it through the hook this room registers
// (nvn_busy_label_register).
#pragma once

// True while a busy label is showing, with its progress (0-1) and text (the
// out values are not written otherwise): a course on its way to the game
// first, else the intro-skip automation while it drives the game.
bool automation_busy_label(float* progress, const char** text);
