// Stand-ins until the course search and the leaderboards exist: nothing is
// started yet.
#include "net/tarvo_startup.h"

void tarvo_startup_search_preload() {}

void tarvo_startup_boards() {}
