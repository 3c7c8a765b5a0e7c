// Whether the course search or the title-screen automation shows a busy label.
#pragma once

#include <cstdint>

// True while a busy label is showing, with its progress and text (the out
// values are not written otherwise).
bool search_busy_indicator(int32_t* progress, const char** text);
