/*
 * Keeps the player's maker code in the shared config record and in "tarvo-maker.txt", and checks
 * the codes, base64 text and Mii records taken from the server or the game. tarvo_account
 * snapshots the configuration, takes the account lock and calls tarvo_maker_read, which loads the
 * file at most once per reset by setting maker_loaded and maker_known. A stored line counts only
 * when its hash equals the hash of the current domain and token. tarvo_maker_learn sets the same
 * flags and rewrites the file, so a later read keeps the learned code.
 */
#include "online/tarvo_account.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "config/file_replace.h"
#include "diag/log.h"
#include "online/tarvo_config.h"

namespace {

constexpr const char* kMakerFile = "tarvo-maker.txt";

// Only digits and capital letters count, so "abc-123-xyz" is refused.
bool code_symbol(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

// Bytes 0x26-0x55 must each stay below their bound.
const uint8_t kMiiBounds[] = {4,  12, 2,  128, 128, 2,  4,  12, 10, 12, 12, 132, 100, 2,  60, 100,
                              8,  7,  8,  13,  19,  24, 100, 9, 7,  12, 13, 19,  18,  9,  19, 36,
                              100, 9, 7,  19,  100, 6,  6,  9,  17, 20, 100, 8,   21,  2,  9,  17};
// The table holds 48 bounds, so the loop in tarvo_mii_valid checks bytes 0x26 to 0x55 and never
// reads past the table.
static_assert(sizeof kMiiBounds == 0x56 - 0x26, "one bound per byte from 0x26 to 0x55");

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

uint64_t tarvo_account_hash(const char* domain, const char* token) {
    // Each byte is XORed in and then multiplied by the 64-bit FNV prime. The domain and the token
    // run through one state, with no separator between them.
    uint64_t h = 0xcbf29ce484222325ull;
    for (const char* s : {domain, token})
        for (const unsigned char* p = (const unsigned char*)s; *p; p++) {
            h ^= *p;
            h *= 0x100000001b3ull;
        }
    return h;
}

bool tarvo_maker_code_valid(const char* code) {
    if (strlen(code) != 11) return false;
    for (int i = 0; i < 11; i++) {
        // Example: "ABC-123-XYZ" passes, because its positions 3 and 7 are '-' and the other nine
        // are symbols.
        if (i == 3 || i == 7) {
            if (code[i] != '-') return false;
        } else if (!code_symbol(code[i])) {
            return false;
        }
    }
    return true;
}

void tarvo_maker_read() {
    TarvoConfig* c = tarvo_config_record();
    if (c->maker_loaded) return;
    // The flag is set before the open, so a missing or refused file is not tried again until the
    // account reset clears maker_loaded.
    c->maker_loaded = 1;
    FILE* f = fopen(kMakerFile, "re");
    if (!f) return;
    char line[64];
    bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    unsigned long long hash = 0;
    char code[12] = {};
    // The line needs a hex hash and a code. code[12] leaves room for the 11 symbols and the NUL.
    if (!got || sscanf(line, "%llx %11s", &hash, code) != 2 || !tarvo_maker_code_valid(code)) return;
    TarvoConfig now;
    tarvo_config_copy(&now);
    // A file written for another domain or token is ignored, so one account's code never shows for
    // another.
    if (hash != tarvo_account_hash(now.domain, now.token)) return;
    memcpy(c->maker_code, code, sizeof code);
    c->maker_known = 1;
    rt_log("[tarvo] the player's maker code %s (from tarvo-maker.txt)\n", code);
}

bool tarvo_maker_learn(const char* code) {
    if (!tarvo_maker_code_valid(code)) return false;
    TarvoConfig* c = tarvo_config_record();
    memcpy(c->maker_code, code, 12);
    c->maker_known = 1;
    // maker_loaded is set as well, so a later tarvo_maker_read does not replace the learned code
    // with the file.
    c->maker_loaded = 1;
    TarvoConfig now;
    tarvo_config_copy(&now);
    char line[64];
    // This writes 16 hex digits, a space, 11 symbols and a newline (29 bytes), the form that
    // tarvo_maker_read parses.
    int n = snprintf(line, sizeof line, "%016llx %s\n", (unsigned long long)tarvo_account_hash(now.domain, now.token),
                     code);
    file_replace(kMakerFile, line, (size_t)n, 0600);
    return true;
}

bool tarvo_account(char* domain, size_t capacity, char code[12]) {
    TarvoConfig now;
    tarvo_config_copy(&now);
    // The code is cleared first, so it reads as empty on every false return.
    code[0] = 0;
    if (now.on != 1 || !now.domain[0] || (now.invalid & kTarvoDomainInvalid)) return false;
    snprintf(domain, capacity, "%s", now.domain);
    // The lock is held across the read because tarvo_maker_read and the record's maker fields need
    // it.
    std::lock_guard<std::mutex> hold(tarvo_account_lock());
    tarvo_maker_read();
    TarvoConfig* c = tarvo_config_record();
    if (c->maker_known) memcpy(code, c->maker_code, 12);
    return true;
}

bool tarvo_maker_code_digits(char out[10]) {
    char domain[30], code[12];
    if (!tarvo_account(domain, sizeof domain, code) || !code[0]) return false;
    // This skips the dashes at 3 and 7: "ABC-123-XYZ" becomes "ABC123XYZ", which is 9 symbols and
    // a NUL in out[10].
    snprintf(out, 10, "%.3s%.3s%.3s", code, code + 4, code + 8);
    return true;
}

int64_t tarvo_base64_decode(const char* text, uint8_t* out, size_t capacity) {
    size_t n = 0;
    uint32_t bits = 0;
    int have = 0;
    // Each character adds 6 bits. Once 8 or more are held, the top byte is emitted. Four
    // characters (24 bits) give 3 bytes, and two characters (12 bits) give 1 byte with 4 bits left
    // unused.
    for (const char* p = text; *p && *p != '='; p++) {
        int v = base64_value(*p);
        if (v < 0) return -1;
        bits = (bits << 6) | (uint32_t)v;
        have += 6;
        if (have >= 8) {
            have -= 8;
            // The capacity is checked before each write, so out is never overrun.
            if (n == capacity) return -1;
            out[n++] = (uint8_t)(bits >> have);
        }
    }
    return (int64_t)n;
}

bool tarvo_mii_valid(const uint8_t mii[kMiiSize]) {
    for (size_t i = 0; i < sizeof kMiiBounds; i++)
        if (mii[0x26 + i] >= kMiiBounds[i]) return false;
    // These are further bounds beyond the table: byte 0x56 at most 30, byte 0x41 at least 3, and
    // byte 8 within 0x80 to 0xBF.
    return mii[0x56] <= 30 && mii[0x41] >= 3 && mii[8] >= 0x80 && mii[8] <= 0xBF;
}
