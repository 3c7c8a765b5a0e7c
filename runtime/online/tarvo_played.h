// The player's course-server statistics for the menu: the profile (name and
// six numbers, refreshed at most every 60 s, 30 s after a failure) and the
// cleared courses per game style from a walk of the played list (at most
// every 600 s, 60 s after a failure). Both run on one detached thread while
// the menu keeps asking; an answer that comes back after the account changed
// is dropped.
#pragma once

#include "online/tarvo_profile.h"

// The walk reads pages of 10 items; a shorter page ends it, and so does this
// many pages.
constexpr int kTarvoPlayedPages = 150;

// A copy of the record; starts a refresh when one is due and the player's
// code is known, and clears the record while it is not (or the server is off).
void tarvo_played_stats(TarvoPlayedStats* out);
// A copy of the record as it is, starting nothing.
void tarvo_played_copy(TarvoPlayedStats* out);
