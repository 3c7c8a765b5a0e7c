// The player's profile and the GetUsers hook's work on the game's user list.
#include "online/tarvo_profile.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "config/json.h"
#include "config/settings.h"
#include "cpu/guest_read.h"
#include "diag/log.h"
#include "game/game_facts.h"
#include "kernel/kernel.h"
#include "online/tarvo_account.h"
#include "online/tarvo_api.h"
#include "online/tarvo_config.h"
#include "online/tarvo_mii.h"
#include "platform/plat.h"
#include "services/ssl/username.h"

namespace {

// However long the list is, only its first 8 records have their Miis checked and replaced.
constexpr uint32_t kMiiRecordsChecked = 8;

uint32_t clamp_u32(double v) {
    // NaN, zero and negative numbers give 0, because the comparison is false for NaN. Values at or
    // past 4294967295 give that maximum, and the rest are truncated, so 12.9 gives 12.
    if (!(v > 0)) return 0;  // NaN too
    return v >= 4294967295.0 ? 4294967295u : (uint32_t)v;
}

// Only digits and upper-case Latin letters count as symbols; lower case fails.
bool code_symbol(uint16_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

// The record of index i when the list's records lie in guest memory.
uint64_t record_at(uint64_t list, uint32_t i) {
    uint64_t records = guest_read_u64(list + kUserListRecords);
    uint64_t at = records + (uint64_t)i * kUserRecordSize;
    // The address is the records pointer plus i times 0x1F0, so i = 2 gives records + 0x3E0. The
    // at >= records test rejects a sum that wrapped past 64 bits, and the range test keeps all
    // 0x1F0 bytes inside guest memory; either failure gives 0.
    return at >= records && plat_guest_range_contains(at, kUserRecordSize) ? at : 0;
}

uint32_t record_count(uint64_t list) { return guest_read_u32(list + kUserListCount); }

void cut_trailing_blanks(char* s) {
    // Removes the trailing spaces in place; a string of only spaces becomes empty.
    size_t n = strlen(s);
    while (n > 0 && s[n - 1] == ' ') s[--n] = 0;
}

}  // namespace

bool tarvo_profile_stats(const char* code, TarvoPlayedStats* out) {
    if (!tarvo_maker_code_valid(code)) {
        rt_log("[tarvo] profile: not a maker code, nothing asked\n");
        return false;
    }
    char path[64], error[128];
    snprintf(path, sizeof path, "/api/makers/%s", code);
    JsonNode* root = tarvo_api_json(path, JSON_OBJECT, 8000, error, sizeof error);
    if (!root) {
        rt_log("[tarvo] profile of %s: %s\n", code, error);
        return false;
    }
    const JsonNode* stats = json_get(root, "stats");
    bool ok = stats && stats->type == JSON_OBJECT;
    if (ok) {
        out->plays = clamp_u32(json_number(json_get(stats, "plays"), 0));
        out->clears = clamp_u32(json_number(json_get(stats, "clears"), 0));
        out->tries = clamp_u32(json_number(json_get(stats, "tries"), 0));
        out->deaths = clamp_u32(json_number(json_get(stats, "deaths"), 0));
        out->world_records = clamp_u32(json_number(json_get(stats, "world_records"), 0));
        out->first_clears = clamp_u32(json_number(json_get(stats, "first_clears"), 0));
    }
    // The name is copied whether or not the stats were usable, truncated to fit 64 bytes; a
    // missing name gives an empty string.
    snprintf(out->username, sizeof out->username, "%s", json_string(json_get(root, "username"), ""));
    json_free(root);
    size_t n = strlen(out->username);
    if (g_settings.clean_usernames) username_clean((uint8_t*)out->username, n);
    if (g_settings.strip_discord_tags) username_strip_tag((uint8_t*)out->username, n);
    // The trim runs once, after both cleaning passes have worked on the length taken before them.
    if (g_settings.clean_usernames || g_settings.strip_discord_tags) cut_trailing_blanks(out->username);
    return ok;
}

bool qarn_user_maker_code(uint64_t record, char out[12]) {
    // out is emptied first, so every false return leaves an empty string.
    out[0] = 0;
    uint64_t text = 0;
    uint32_t units = 0;
    uint16_t sym[9];
    // A null text pointer, fewer than 10 units or any failed read gives false; only the first 9
    // units are read.
    if (!guest_read(record + kUserCodeText, &text, 8) || !guest_read(record + kUserCodeUnits, &units, 4) ||
        !text || units < 10 || !guest_read(text, sym, sizeof sym))
        return false;
    char s[9];
    for (int i = 0; i < 9; i++) {
        if (!code_symbol(sym[i])) return false;
        s[i] = (char)sym[i];
    }
    // Nine symbols, two dashes and the terminator fill the 12 bytes exactly, so "ABC123DEF"
    // becomes "ABC-123-DEF".
    snprintf(out, 12, "%.3s-%.3s-%.3s", s, s + 3, s + 6);
    return true;
}

void tarvo_fix_user_miis(GuestContext* ctx, uint64_t list) {
    if (!g_settings.replace_bad_mii) return;
    char domain[30], own[12];
    tarvo_account(domain, sizeof domain, own);
    qarn_game_lock(ctx);
    uint32_t count = record_count(list);
    for (uint32_t i = 0; i < count && i < kMiiRecordsChecked; i++) {
        uint64_t record = record_at(list, i);
        char code[12];
        if (!record || !qarn_user_maker_code(record, code) || strcmp(code, own) == 0) continue;
        // The guest address is used directly as a host pointer; record_at has checked that the
        // whole record lies in guest memory.
        uint8_t* mii = (uint8_t*)(uintptr_t)(record + kUserMii);
        static const uint8_t kBlank[kMiiSize] = {};
        // A Mii is kept only when it is not all zeros and passes the validity check. Otherwise the
        // Mii generated from the code replaces it, so the same player gets the same replacement
        // for the life of the process.
        if (memcmp(mii, kBlank, kMiiSize) != 0 && tarvo_mii_valid(mii)) continue;
        MiiCharInfo made;
        tarvo_generate_mii(code, &made);
        memcpy(mii, made.bytes, kMiiSize);
        rt_log("[tarvo] the Mii TARVO has for %s is not usable: a generated one is shown instead\n", code);
    }
    qarn_game_unlock(ctx);
}

void tarvo_play_history(GuestContext* ctx, uint64_t list, uint64_t result) {
    if (!tarvo_is_on() || !plat_guest_range_contains(list, kUserListCount + 4)) return;
    // The hook acts only when the list's busy word is 0, the low byte of result equals the guest
    // flag byte, and there is at least one record.
    if (guest_read_u32(list + kUserListBusy) != 0 || (uint8_t)result != qarn_guest_flag_byte() ||
        record_count(list) < 1)
        return;
    // x[0] is restored at both exits after this point, so whatever the calls in between leave in
    // it does not reach the game.
    uint64_t x0 = ctx->x[0];
    char code[12] = {};
    qarn_game_lock(ctx);
    uint64_t first = record_at(list, 0);
    bool have = first && qarn_user_maker_code(first, code);
    qarn_game_unlock(ctx);
    // Without a readable code in the first record, the Miis are still fixed, but nothing is
    // learned or asked.
    if (!have) {
        tarvo_fix_user_miis(ctx, list);
        rt_log("[tarvo] play history: the record has no maker code\n");
        ctx->x[0] = x0;
        return;
    }
    bool learned = false;
    {
        std::lock_guard<std::mutex> hold(tarvo_account_lock());
        tarvo_maker_read();
        // The first record's code becomes the player's only when the stored maker file names none
        // yet.
        if (!tarvo_config_record()->maker_known) learned = tarvo_maker_learn(code);
    }
    if (learned) {
        // The Mii timer is forgotten, so the next ask fetches the Mii of the newly learned code.
        tarvo_mii_fetch_now();
        rt_log("[tarvo] the player's maker code %s: the first profile the game fetched (kept in tarvo-maker.txt)\n",
               code);
    }
    tarvo_fix_user_miis(ctx, list);

    TarvoPlayedStats stats = {};
    // The emulated core is released for the network request and taken back before guest memory is
    // touched again.
    kernel_core_release();
    bool ok = tarvo_profile_stats(code, &stats);
    kernel_core_acquire();
    if (ok) {
        // The game may have changed the list while the request ran: read it again.
        qarn_game_lock(ctx);
        char now[12];
        uint64_t record = record_count(list) >= 1 ? record_at(list, 0) : 0;
        bool same = record && qarn_user_maker_code(record, now) && strcmp(now, code) == 0;
        if (same) {
            // Each statistic is a u32 at its offset divided by 4; for example, kUserCleared
            // (0x108) is r[66]. World records and first clears are not written.
            uint32_t* r = (uint32_t*)(uintptr_t)record;
            r[kUserPlayed / 4] = stats.plays;
            r[kUserCleared / 4] = stats.clears;
            r[kUserAttempts / 4] = stats.tries;
            r[kUserLivesLost / 4] = stats.deaths;
        }
        qarn_game_unlock(ctx);
        if (same)
            rt_log("[tarvo] play history of %s: %u played, %u cleared, %u attempts, %u lives lost\n", code,
                   stats.plays, stats.clears, stats.tries, stats.deaths);
    }
    ctx->x[0] = x0;
}
