// The intro-skip automation: steps through the game's start-up screens on its
// own thread by a script of timed presses.
#pragma once

#include <cstdint>

// Reset hook: clears the automation's state and hook times and starts its
// script again from the first step.
void skipsel_reset();
