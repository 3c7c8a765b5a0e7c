// The statistics record, its refresh thread and the walk of the played list.
#include "online/tarvo_played.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "config/json.h"
#include "diag/log.h"
#include "online/tarvo_account.h"
#include "online/tarvo_api.h"
#include "platform/plat.h"

namespace {

constexpr uint64_t kSecond = 1000000000ull;
constexpr uint64_t kProfileOk = 60 * kSecond, kProfileFailed = 30 * kSecond;
constexpr uint64_t kPlayedOk = 600 * kSecond, kPlayedFailed = 60 * kSecond;
constexpr uint32_t kPageItems = 10;

struct PlayedState {
    std::mutex lock;
    TarvoPlayedStats record;
    uint64_t profile_due_ns;  // monotonic: no profile refresh starts before it
    uint64_t played_due_ns;   // no walk of the played list starts before it
};
PlayedState g_played;

bool belongs_to(const char* code) { return strcmp(g_played.record.maker_code, code) == 0; }

// Empties the record but for the busy mark of a thread that still runs.
void clear_record() {
    uint8_t busy = g_played.record.busy;
    g_played.record = {};
    g_played.record.busy = busy;
}

// Walks the played list; true with the counts when it was read (up to a short
// page, an unusable answer or the page cap), false when a page failed.
bool walk_played(const char* code, uint32_t counts[5]) {
    for (int page = 0; page < kTarvoPlayedPages; page++) {
        char error[128];
        JsonNode* list = tarvo_played_page(code, (uint32_t)page * kPageItems, 0, 8000, error, sizeof error);
        if (!list) {
            // A failed request ends the walk without counts; an answer that is
            // not a JSON array ends it with what was counted so far.
            if (strcmp(error, "not the expected JSON") == 0) return true;
            rt_log("[tarvo] played list of %s: %s\n", code, error);
            return false;
        }
        size_t items = 0;
        for (const JsonNode* item = list->first_child; item; item = item->next, items++) {
            const JsonNode* cleared = json_get(item, "cleared");
            if (!cleared || cleared->type != JSON_BOOL || !json_bool(cleared, false)) continue;
            int style = tarvo_style_index(json_string(json_get(json_get(item, "course"), "style"), nullptr));
            if (style >= 0) counts[style]++;
        }
        json_free(list);
        if (items < kPageItems) return true;
    }
    return true;
}

void* tarvo_played_thread(void* arg) {
    char code[12];
    memcpy(code, arg, sizeof code);
    free(arg);
    TarvoPlayedStats got = {};
    bool ok = tarvo_profile_stats(code, &got);
    bool walk = false;
    {
        std::lock_guard<std::mutex> hold(g_played.lock);
        TarvoPlayedStats& r = g_played.record;
        r.busy = 0;
        // After a change of account the new code's refresh is due at once:
        // the answer for the old one changes neither record nor times.
        if (belongs_to(code)) {
            g_played.profile_due_ns = plat_now_ns() + (ok ? kProfileOk : kProfileFailed);
            if (ok) {
                r.have_profile = 1;
                r.plays = got.plays;
                r.clears = got.clears;
                r.tries = got.tries;
                r.deaths = got.deaths;
                r.world_records = got.world_records;
                r.first_clears = got.first_clears;
            }
            if (got.username[0]) memcpy(r.username, got.username, sizeof r.username);
            walk = ok && plat_now_ns() >= g_played.played_due_ns;
        }
    }
    if (!walk) return nullptr;
    uint32_t counts[5] = {};
    bool read = walk_played(code, counts);
    std::lock_guard<std::mutex> hold(g_played.lock);
    if (!belongs_to(code)) return nullptr;
    g_played.played_due_ns = plat_now_ns() + (read ? kPlayedOk : kPlayedFailed);
    if (read) {
        g_played.record.have_played = 1;
        memcpy(g_played.record.cleared_by_style, counts, sizeof counts);
    }
    return nullptr;
}

}  // namespace

void tarvo_played_stats(TarvoPlayedStats* out) {
    char domain[30], code[12];
    bool known = tarvo_account(domain, sizeof domain, code) && code[0];
    std::lock_guard<std::mutex> hold(g_played.lock);
    TarvoPlayedStats& r = g_played.record;
    if (!known) {
        clear_record();
    } else {
        if (!belongs_to(code)) {
            clear_record();
            memcpy(r.maker_code, code, sizeof r.maker_code);
            g_played.profile_due_ns = 0;
            g_played.played_due_ns = 0;
        }
        r.wanted = 1;
        if (!r.busy && plat_now_ns() >= g_played.profile_due_ns) {
            r.busy = 1;
            char* copy = (char*)malloc(sizeof code);
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
            pthread_t t;
            bool started =
                copy && (memcpy(copy, code, sizeof code), pthread_create(&t, &attr, tarvo_played_thread, copy) == 0);
            pthread_attr_destroy(&attr);
            if (!started) {
                free(copy);
                r.busy = 0;
                g_played.profile_due_ns = plat_now_ns() + kProfileFailed;
            }
        }
    }
    *out = r;
}

void tarvo_played_copy(TarvoPlayedStats* out) {
    std::lock_guard<std::mutex> hold(g_played.lock);
    *out = g_played.record;
}
