/*
 * Picks a two-letter country for a player record. When the record's maker code matches the
 * player's own, the player's own flag is used. Otherwise the country comes from the letters of the
 * name, and failing that from a weighted pick keyed on an FNV-1a hash of the maker code. by_script
 * decodes the name as UTF-8, counts characters per script, and takes the first script in a fixed
 * priority order that appears. The own flag and the script guess must both pass country_known
 * against the 110 codes; the weighted pick is not checked.
 */
#include "services/ssl/country_guess.h"

#include <cstring>

#include "services/ssl/ssl_rewrite.h"
#include "services/ssl/username.h"

namespace {

const char kCountries[] =
    "AEALAOARATAUAWAZBABBBEBGBNBOBRBSBWBYBZCACHCLCOCYCZDEDKDOECEEEGESFIFRGBGHGRGTHNHRHUIDIEILINISITJMJOJPKRKWKZLBLTLU"
    "LVMAMDMGMKMLMNMRMTMUMXMYMZNANGNINLNONZOMPAPEPGPHPKPLPTPYQARORSRURWSCSESGSISKSRSVSZTDTHTNTRTTTZUAUGUSVEVNZMZW";
// sizeof counts the string's terminating 0.
static_assert(sizeof kCountries == 110 * 2 + 1, "110 country codes");

// The weighted pick: cumulative percent bounds and their countries.
struct Weight {
    // below is the exclusive upper bound on the hash percent. So h 0-34 gives US, 35-64 gives JP
    // and 65-68 gives GB. The last bound is 100, so every h from 0 to 99 finds an entry.
    uint32_t below;
    char code[3];
};
const Weight kWeights[] = {{35, "US"}, {65, "JP"}, {69, "GB"}, {73, "CA"}, {76, "MX"}, {79, "BR"},
                           {82, "DE"}, {85, "FR"}, {88, "ES"}, {90, "KR"}, {92, "AU"}, {94, "IT"},
                           {96, "NL"}, {97, "PL"}, {98, "SE"}, {99, "PH"}, {100, "NZ"}};
// There are exactly eight entries, so the hash & 7 always selects one.
const char kArabic[8][3] = {"EG", "AE", "MA", "JO", "LB", "KW", "QA", "OM"};

// Hashes exactly the 9 maker-code bytes, so no terminator is needed.
uint32_t fnv1a(const char* code) {
    uint32_t h = 0x811C9DC5u;
    for (int i = 0; i < 9; i++) h = (h ^ (uint8_t)code[i]) * 0x01000193u;
    return h;
}

bool in(uint32_t cp, uint32_t lo, uint32_t hi) { return cp >= lo && cp <= hi; }
bool one_of(uint32_t cp, const uint16_t* list, int n) {
    for (int i = 0; i < n; i++)
        if (cp == list[i]) return true;
    return false;
}

// SCRIPTS is the count of scripts and sizes the counter array.
enum Script { KANA, HANGUL, HAN, THAI, VIET, CYRILLIC, UKRAINIAN, GREEK, HEBREW, DEVANAGARI, ARABIC, TURKISH,
              POLISH, PORTUGUESE, SPANISH, GERMAN, SCRIPTS };

// The country the name's letters suggest, or null.
const char* by_script(const char* code, const uint8_t* name, uint64_t length) {
    static const uint16_t ukrainian[] = {0x404, 0x406, 0x407, 0x454, 0x456, 0x457, 0x490, 0x491};
    static const uint16_t turkish[] = {0x11E, 0x11F, 0x130, 0x131, 0x15E, 0x15F};
    static const uint16_t polish[] = {0x105, 0x107, 0x119, 0x142, 0x144, 0x15B, 0x17A, 0x17C};
    static const uint16_t portuguese[] = {0xC3, 0xD5, 0xE3, 0xF5};
    static const uint16_t spanish[] = {0xA1, 0xBF, 0xD1, 0xF1};
    if (length == 0) return nullptr;
    int count[SCRIPTS] = {};
    for (uint64_t i = 0; i < length;) {
        uint32_t cp;
        int n = utf8_decode(name + i, length - i, &cp);
        // One invalid UTF-8 sequence abandons the script guess entirely.
        if (n == 0) return nullptr;
        i += (uint64_t)n;
        // A character may count for several scripts. For example, a Ukrainian letter is also
        // Cyrillic, and the checks below rely on this.
        if (in(cp, 0x3040, 0x30FF) || in(cp, 0x31F0, 0x31FF) || in(cp, 0xFF66, 0xFF9F)) count[KANA]++;
        if (in(cp, 0x1100, 0x11FF) || in(cp, 0x3130, 0x318F) || in(cp, 0xAC00, 0xD7AF)) count[HANGUL]++;
        if (in(cp, 0x3400, 0x4DBF) || in(cp, 0x4E00, 0x9FFF)) count[HAN]++;
        if (in(cp, 0x0E00, 0x0E7F)) count[THAI]++;
        if (in(cp, 0x1EA0, 0x1EF9)) count[VIET]++;
        if (in(cp, 0x0400, 0x04FF)) count[CYRILLIC]++;
        if (one_of(cp, ukrainian, 8)) count[UKRAINIAN]++;
        if (in(cp, 0x0370, 0x03FF)) count[GREEK]++;
        if (in(cp, 0x0590, 0x05FF)) count[HEBREW]++;
        if (in(cp, 0x0900, 0x097F)) count[DEVANAGARI]++;
        if (in(cp, 0x0600, 0x06FF) || in(cp, 0x0750, 0x077F)) count[ARABIC]++;
        if (one_of(cp, turkish, 6)) count[TURKISH]++;
        if (one_of(cp, polish, 8)) count[POLISH]++;
        if (one_of(cp, portuguese, 4)) count[PORTUGUESE]++;
        if (one_of(cp, spanish, 4)) count[SPANISH]++;
        if (cp == 0xDF) count[GERMAN]++;
    }
    // The order of these checks sets priority. Kana is checked before Han, so a name mixing both
    // gives JP. Cyrillic gives UA when any Ukrainian-only letter appears.
    if (count[KANA]) return "JP";
    if (count[HANGUL]) return "KR";
    if (count[HAN]) return "JP";
    if (count[THAI]) return "TH";
    if (count[VIET]) return "VN";
    if (count[CYRILLIC]) return count[UKRAINIAN] ? "UA" : "RU";
    if (count[GREEK]) return "GR";
    if (count[HEBREW]) return "IL";
    if (count[DEVANAGARI]) return "IN";
    // Arabic script gives one of eight countries, chosen by the maker code's hash.
    if (count[ARABIC]) return kArabic[fnv1a(code) & 7];
    if (count[TURKISH]) return "TR";
    if (count[POLISH]) return "PL";
    if (count[PORTUGUESE]) return "BR";
    if (count[SPANISH]) return "ES";
    if (count[GERMAN]) return "DE";
    return nullptr;
}

}  // namespace

bool country_known(const char code[2]) {
    for (int i = 0; i < 110; i++)
        if (kCountries[2 * i] == code[0] && kCountries[2 * i + 1] == code[1]) return true;
    return false;
}

void rewrite_country(const char code[9], const uint8_t* name, uint64_t name_length, const RewriteEnv* env,
                     char out[2]) {
    const char* own = env->own_flag;
    // The own flag must be exactly two characters and a known code. own_code must be non-empty and
    // equal the record's code in all 9 bytes.
    if (env->own_code[0] && own[0] && own[1] && !own[2] && country_known(own) && memcmp(code, env->own_code, 9) == 0) {
        memcpy(out, own, 2);
        return;
    }
    const char* guess = by_script(code, name, name_length);
    if (guess && country_known(guess)) {
        memcpy(out, guess, 2);
        return;
    }
    // For example, h = 70 passes the bounds 35, 65 and 69 and stops at {73, "CA"}.
    uint32_t h = fnv1a(code) % 100;
    for (const Weight& w : kWeights) {
        if (h < w.below) {
            memcpy(out, w.code, 2);
            return;
        }
    }
}
