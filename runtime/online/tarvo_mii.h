// The player's Mii from the course server and the Miis put in place of
// unusable ones: the Mii service's provider (one fetch at a time, cached per
// maker code, refreshed at most every 60 s, 120 s after a failure), the
// generated Mii of a maker code, and the fixes of the profile upload and of
// the TLS answer filter.
#pragma once

#include <cstdint>

#include "services/mii_service.h"

// The Mii provider: true when the player's server Mii was copied out (also a
// cached one while a fetch runs elsewhere or is not due). Releases the
// emulated core around the request.
bool tarvo_fetch_player_mii(MiiCharInfo* out);

// A Mii made from the code with a per-process seed: the same code gives the
// same Mii for the life of the process, and the Mii always passes the
// validity check (the default Mii "Mii" otherwise).
void tarvo_generate_mii(const char* code, MiiCharInfo* out);

// The TLS answer filter's fix of a blank Mii for a player: code is the
// player's 9 symbols (or other text), name the display text. With the
// replace_bad_mii setting and the server on, and the player not the
// player himself: the generated Mii in out, true.
bool tarvo_fix_blank_mii(const char* code, const char* name, uint8_t out[88]);

// Before the game's RegisterUser or SyncUserProfile: the upload's 88-byte Mii
// at guest address mii (checked against guest memory) is replaced by the
// player's server Mii when the game's is blank or the default one.
void tarvo_profile_upload_fix(uint64_t mii, const char* label);

// Forgets when the player's Mii may be fetched again (the next ask fetches).
void tarvo_mii_fetch_now();
// Forgets the cached Mii as well (the account caches' reset).
void tarvo_mii_forget();
