// The player's profile on the course server and the game's maker page: the
// profile request (name and play statistics), the maker code of a game user
// record, and the GetUsers hook's work on the game's user list (the player's
// code learned from the first profile, unusable Miis of other players
// replaced, the server's statistics written into the player's record).
#pragma once

#include <cstdint>

#include "cpu/guest_context.h"

// The player's statistics as the menu shows them; the played list keeps one
// such record (guarded by its mutex) and hands out copies.
struct TarvoPlayedStats {
    uint8_t wanted;        // the menu asked while the account was known
    uint8_t busy;          // the refresh thread runs
    uint8_t have_profile;  // the name and the six statistics are valid
    char maker_code[12];   // the code the record belongs to
    char username[64];
    uint32_t plays, clears, tries, deaths, world_records, first_clears;
    uint8_t have_played;  // the per-style counts are valid
    uint32_t cleared_by_style[5];
};

// Layout of the game's user list (the object GetUsers fills) and its records.
constexpr uint64_t kUserListBusy = 0x60;     // u32: the hook acts only when 0
constexpr uint64_t kUserListRecords = 0x68;  // pointer to the records
constexpr uint64_t kUserListCount = 0x78;    // u32
constexpr uint64_t kUserRecordSize = 0x1F0;
constexpr uint64_t kUserCodeText = 0x08;   // pointer to the maker code as UTF-16 units
constexpr uint64_t kUserCodeUnits = 0x10;  // u32
constexpr uint64_t kUserMii = 0x9C;        // 88 bytes
constexpr uint64_t kUserPlayed = 0x100, kUserAttempts = 0x104, kUserCleared = 0x108, kUserLivesLost = 0x10C;

// GET /api/makers/<code>: the name (cleaned as the settings ask) in any case,
// and true with the six statistics when the answer has a "stats" object.
// Logs why not. A code without the XXX-XXX-XXX shape asks nothing.
bool tarvo_profile_stats(const char* code, TarvoPlayedStats* out);

// The maker code of the user record at guest address record as "XXX-XXX-XXX";
// false when the record, its text or the symbols do not read.
bool qarn_user_maker_code(uint64_t record, char out[12]);

// With the replace_bad_mii setting, under the game's lock: the blank or
// invalid Miis of the first 8 records that are not the player's own are
// replaced by generated ones.
void tarvo_fix_user_miis(GuestContext* ctx, uint64_t list);

// The GetUsers hook's body, after the game's own function returned result.
void tarvo_play_history(GuestContext* ctx, uint64_t list, uint64_t result);
