// A country for a player record that has none: the player's own flag for
// the player's own record, one the name's script suggests, or a weighted
// pick that stays the same for the same maker code.
#pragma once

#include <cstdint>

struct RewriteEnv;

// code: the record's 9-character maker code; name: its name field without
// the final 0. Writes two letters.
void rewrite_country(const char code[9], const uint8_t* name, uint64_t name_length, const RewriteEnv* env,
                     char out[2]);
// One of the 110 country codes the game knows.
bool country_known(const char code[2]);
