// Neither the course search nor the title-screen automation exists yet, so no
// busy label ever shows.
#include "mods/search_busy.h"

bool search_busy_indicator(int32_t*, const char**) { return false; }
