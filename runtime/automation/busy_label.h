// Whether the course search or the title-screen automation shows a busy label.
#pragma once

// True while a busy label is showing, with its progress (0-1) and text (the
// out values are not written otherwise): a course on its way to the game
// first, else the intro-skip automation while it drives the game.
bool search_busy_indicator(float* progress, const char** text);
