// The player's Mii from the course server, generated Miis and the Mii fixes.
#include "online/tarvo_mii.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "config/json.h"
#include "config/settings.h"
#include "diag/log.h"
#include "kernel/kernel.h"
#include "online/tarvo_account.h"
#include "online/tarvo_api.h"
#include "online/tarvo_config.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

namespace {

// Wait times for tarvo_fetch_player_mii's next request, in nanoseconds of plat_now_ns: 60 s after
// a good answer, 120 s after a failed one. A failure keeps the last good Mii in use.
constexpr uint64_t kRefreshNs = 60ull * 1000000000ull;
constexpr uint64_t kRetryNs = 120ull * 1000000000ull;

// The cached Mii of the player (guarded by the account lock).
struct MiiCache {
    // The maker code the cached Mii belongs to. A different code makes the cache invalid and the
    // next fetch due at once.
    char code[12];
    bool valid;
    // Set while one caller is fetching, so that the other callers serve the cache meanwhile and no
    // two requests run at once.
    bool fetching;
    uint64_t next_fetch;  // monotonic; 0: due now
    MiiCharInfo mii;
};
MiiCache g_cache;

// A seed made once per process, so generated Miis stay the same for a code within a run.
struct SeedOnce {
    std::once_flag once;
    uint64_t seed = 0;
};
SeedOnce g_seed;

// Upper limits of bytes 0x26-0x57 of a generated Mii.
const uint8_t kGeneratedLimits[50] = {3,  11, 1,  127, 127, 1,  3,  11, 9,  11, 11, 131, 99, 1,  59, 99, 7,
                                      6,  7,  12, 18,  23,  99, 8,  6,  11, 12, 18, 17,  8,  18, 35, 99, 8,
                                      6,  18, 99, 5,   5,   8,  16, 19, 99, 7,  20, 1,   8,  16, 30, 255};

// Mixes the wall-clock seconds times 1000003, the nanoseconds shifted left by 20 and a stack
// address. A result of 0 becomes 1, because an xorshift state of 0 stays 0 forever.
uint64_t process_seed() {
    std::call_once(g_seed.once, [] {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        int local = 0;
        uint64_t s = ((uint64_t)ts.tv_sec * 1000003ull) ^ ((uint64_t)ts.tv_nsec << 20);
        s ^= (uint64_t)(uintptr_t)&local;
        g_seed.seed = s ? s : 1;
    });
    return g_seed.seed;
}

// Xorshift64* generator. next(n) takes the top 32 bits of the multiplied state modulo n, so n must
// be nonzero and range needs hi >= lo. For example, range(30, 100) draws next(71), giving 30-100.
// sometimes(7, 11) passes only on draws of 8 or 9 (2 in 10), and then gives 1-11.
struct Draws {
    uint64_t x;
    uint32_t next(uint32_t n) {
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        return (uint32_t)((x * 0x2545F4914F6CDD1Dull) >> 32) % n;
    }
    // lo + a draw of hi - lo + 1 values.
    uint8_t range(uint32_t lo, uint32_t hi) { return (uint8_t)(lo + next(hi - lo + 1)); }
    // 1 + a draw of n values when a draw of 0-9 is above above, else 0.
    uint8_t sometimes(uint32_t above, uint32_t n) { return next(10) > above ? (uint8_t)(1 + next(n)) : 0; }
};

// The player's Mii out of a profile answer; false with the log line.
bool mii_of_answer(const char* code, MiiCharInfo* out) {
    // An error other than "not the expected JSON" is logged and fails here. With that one error,
    // the Mii check below decides.
    char path[64], error[128];
    snprintf(path, sizeof path, "/api/makers/%s", code);
    JsonNode* root = tarvo_api_json(path, JSON_OBJECT, 5000, error, sizeof error);
    if (!root && strcmp(error, "not the expected JSON") != 0) {
        rt_log("[tarvo] Mii of %s: %s\n", code, error);
        return false;
    }
    const char* text = json_string(json_get(json_get(root, "mii"), "mii_data"), "");
    uint8_t bytes[kMiiSize + 1];
    bool ok = tarvo_base64_decode(text, bytes, sizeof bytes) == (int64_t)kMiiSize && tarvo_mii_valid(bytes);
    json_free(root);
    if (!ok) {
        rt_log("[tarvo] Mii of %s: the answer has no usable 88-byte Mii\n", code);
        return false;
    }
    memcpy(out->bytes, bytes, kMiiSize);
    return true;
}

}  // namespace

// Works in three steps under the account lock: pick the code and claim the fetch, store the
// answer, read the cache. The request runs outside the lock, with the core released. Fails when
// the maker code is unknown, or when no good Mii has been read yet for the current code.
bool tarvo_fetch_player_mii(MiiCharInfo* out) {
    if (!tarvo_is_on()) return false;
    char code[12];
    bool fetch = false;
    tarvo_maker_read();
    {
        std::lock_guard<std::mutex> hold(tarvo_account_lock());
        const TarvoConfig* c = tarvo_config_record();
        if (!c->maker_known) return false;
        memcpy(code, c->maker_code, sizeof code);
        // A new maker code drops the old Mii and makes a fetch due now.
        if (strcmp(g_cache.code, code) != 0) {
            memcpy(g_cache.code, code, sizeof code);
            g_cache.valid = false;
            g_cache.next_fetch = 0;
        }
        if (!g_cache.fetching && plat_now_ns() >= g_cache.next_fetch) {
            g_cache.fetching = true;
            fetch = true;
        }
    }
    if (fetch) {
        MiiCharInfo got;
        // The core is released only around the request, which may wait up to 5000 ms. It is taken
        // back before the account lock, keeping the same order as callers that enter holding the
        // core.
        kernel_core_release();
        bool ok = mii_of_answer(code, &got);
        kernel_core_acquire();
        std::lock_guard<std::mutex> hold(tarvo_account_lock());
        g_cache.fetching = false;
        // If the maker code changed during the request, the answer is dropped. The new code's due
        // time of 0 is also left as it is.
        if (strcmp(g_cache.code, code) == 0) {
            g_cache.next_fetch = plat_now_ns() + (ok ? kRefreshNs : kRetryNs);
            if (ok) {
                bool changed = !g_cache.valid || memcmp(g_cache.mii.bytes, got.bytes, kMiiSize) != 0;
                g_cache.mii = got;
                g_cache.valid = true;
                if (changed) rt_log("[tarvo] the Mii of %s read from TARVO\n", code);
            }
        }
    }
    std::lock_guard<std::mutex> hold(tarvo_account_lock());
    if (!g_cache.valid || strcmp(g_cache.code, code) != 0) return false;
    *out = g_cache.mii;
    return true;
}

// Makes the next call fetch, unless a fetch is already running.
void tarvo_mii_fetch_now() {
    std::lock_guard<std::mutex> hold(tarvo_account_lock());
    g_cache.next_fetch = 0;
}

// The code is kept, so the next fetch is for the same maker, and no Mii is served until it
// succeeds.
void tarvo_mii_forget() {
    std::lock_guard<std::mutex> hold(tarvo_account_lock());
    g_cache.valid = false;
    g_cache.next_fetch = 0;
}

// Seeds the draws with the 64-bit FNV-1a hash of the code, started from the basis XORed with the
// process seed. The same code gives the same Mii within a run, but a different one in another run.
void tarvo_generate_mii(const char* code, MiiCharInfo* out) {
    uint64_t state = process_seed() ^ 0xcbf29ce484222325ull;
    for (const unsigned char* p = (const unsigned char*)code; *p; p++) state = (state ^ *p) * 0x100000001b3ull;
    Draws d = {state ? state : 1};
    mii_build_default(out, "Mii");
    uint8_t* b = out->bytes;
    // Bytes 0-15 are random, except byte 8, which gets the top bit and 6 random bits (0x80-0xBF).
    for (int i = 0; i < 16; i++)
        if (i != 8) b[i] = (uint8_t)d.next(256);
    b[8] = (uint8_t)(0x80 | d.next(64));
    b[0x27] = d.range(0, 11);   // favourite colour
    b[0x28] = d.range(0, 1);    // gender
    b[0x29] = d.range(30, 100); // height
    b[0x2A] = d.range(30, 100); // build
    b[0x2D] = d.range(0, 11);   // face line type
    b[0x2E] = d.range(0, 9);    // face line colour
    b[0x2F] = d.sometimes(7, 11);  // wrinkle
    b[0x30] = d.sometimes(6, 11);  // make-up
    b[0x31] = d.range(0, 131);  // hair type
    // One draw is shared, so hair, eyebrow and beard have the same colour.
    b[0x32] = b[0x3C] = b[0x4A] = d.range(0, 7);  // hair, eyebrow and beard colour
    b[0x33] = d.range(0, 1);    // hair flip
    b[0x34] = d.range(0, 59);   // eye type
    b[0x35] = d.range(0, 5);    // eye colour
    b[0x36] = d.range(3, 5);    // eye scale
    b[0x37] = 3;                // eye aspect
    b[0x38] = d.range(3, 5);    // eye rotation
    b[0x39] = d.range(1, 3);    // eye x
    b[0x3A] = d.range(11, 13);  // eye y
    b[0x3B] = d.range(0, 23);   // eyebrow type
    b[0x3D] = d.range(3, 5);    // eyebrow scale
    b[0x3E] = 3;                // eyebrow aspect
    b[0x3F] = d.range(5, 7);    // eyebrow rotation
    b[0x40] = d.range(1, 3);    // eyebrow x
    b[0x41] = d.range(9, 11);   // eyebrow y
    b[0x42] = d.range(0, 17);   // nose type
    b[0x43] = d.range(3, 5);    // nose scale
    b[0x44] = d.range(8, 10);   // nose y
    b[0x45] = d.range(0, 35);   // mouth type
    b[0x46] = d.range(0, 4);    // mouth colour
    b[0x47] = d.range(3, 5);    // mouth scale
    b[0x48] = 3;                // mouth aspect
    b[0x49] = d.range(12, 14);  // mouth y
    b[0x4B] = d.sometimes(7, 5);  // beard type
    b[0x4C] = d.sometimes(7, 5);  // moustache type
    b[0x4D] = 4;                // moustache scale
    b[0x4E] = 10;               // moustache y
    b[0x4F] = d.sometimes(7, 8);  // glasses type
    b[0x50] = d.range(0, 5);    // glasses colour
    b[0x51] = 4;                // glasses scale
    b[0x52] = 10;               // glasses y
    b[0x53] = d.next(10) > 8 ? 1 : 0;  // mole type
    b[0x54] = 4;
    b[0x55] = 2;
    b[0x56] = 20;
    b[0x57] = 0;
    // Entry i bounds byte 0x26 + i. For example, hair type at 0x31 is i = 11 with limit 131,
    // matching range(0, 131). Any byte above its limit falls back to the default Mii.
    for (int i = 0; i < 50; i++)
        if (b[0x26 + i] > kGeneratedLimits[i]) {
            mii_build_default(out, "Mii");
            return;
        }
}

// Names the Mii by its maker code, shown as XXX-XXX-XXX when it has 9 characters, else by the
// first 11 characters of the name. Returns false when that id is the player's own, so the player's
// Mii is never swapped for a generated one.
bool tarvo_fix_blank_mii(const char* code, const char* name, uint8_t out[88]) {
    if (!g_settings.replace_bad_mii || !tarvo_is_on()) return false;
    char id[16];
    if (strlen(code) == 9) snprintf(id, sizeof id, "%.3s-%.3s-%.3s", code, code + 3, code + 6);
    else snprintf(id, sizeof id, "%.11s", name);
    char domain[30], own[12];
    if (tarvo_account(domain, sizeof domain, own) && strcmp(own, id) == 0) return false;
    MiiCharInfo mii;
    tarvo_generate_mii(id, &mii);
    memcpy(out, mii.bytes, kMiiSize);
    rt_log("[tarvo] the Mii TARVO sent for %s (%s) is blank: a generated one goes to the game instead\n", id, name);
    return true;
}

// Replaces the game's Mii in the upload record only when it is blank (bytes 0-15 all zero) or
// equals the default Mii in bytes 0-15 and 0x26-0x57. Any other Mii goes up unchanged.
void tarvo_profile_upload_fix(uint64_t mii, const char* label) {
    if (!mii || !tarvo_is_on()) return;
    if (!plat_guest_range_contains(mii, kMiiSize)) {
        rt_log("[tarvo] profile upload (%s): the Mii at %#llx is outside guest memory\n", label,
               (unsigned long long)mii);
        return;
    }
    MiiCharInfo server;
    if (!tarvo_fetch_player_mii(&server)) {
        rt_log("[tarvo] profile upload (%s): no Mii from TARVO to put in\n", label);
        return;
    }
    MiiCharInfo dflt;
    mii_build_default(&dflt, env_get("RAVOVE_USER_NAME"));
    // A server Mii equal to the default for the player's name would change nothing, so the upload
    // is left as it is.
    if (memcmp(server.bytes, dflt.bytes, kMiiSize) == 0) return;
    uint8_t* upload = (uint8_t*)(uintptr_t)mii;
    static const uint8_t kZeroId[16] = {};
    const char* why = nullptr;
    if (memcmp(upload, kZeroId, 16) == 0) why = "blank";
    else if (memcmp(upload, dflt.bytes, 16) == 0 && memcmp(upload + 0x26, dflt.bytes + 0x26, 0x58 - 0x26) == 0)
        why = "the default one";
    if (!why) {
        rt_log("[tarvo] profile upload (%s): the game's own Mii goes up as it is\n", label);
        return;
    }
    // Writes all kMiiSize bytes into guest memory. The range was checked above before any write.
    memcpy(upload, server.bytes, kMiiSize);
    rt_log("[tarvo] profile upload (%s): the game's Mii was %s: the player's Mii from TARVO goes up instead\n", label,
           why);
}
