/*
 * Runs at most one course pick at a time on a detached thread. search_pick copies the filter and
 * starts pick_thread under g_pick.lock. The thread draws a matching course with search_draw and
 * asks the server about it with check_course. When the course is gone, or cleared under an
 * uncleared-only filter, it marks the course through search_mark and draws again, up to 12 times.
 * finish publishes the outcome and clears running, and the menu reads it with search_pick_result.
 */
#include "online/search_pick.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "config/json.h"
#include "config/utf8_cut.h"
#include "config/settings.h"
#include "net/http_client.h"
#include "online/tarvo_account.h"
#include "platform/plat.h"
#include "services/ssl/username.h"

namespace {

constexpr int kAttempts = 12;
constexpr int32_t kTimeoutMs = 15000;
constexpr uint64_t kDetailsMax = 4ull << 20;  // one course's JSON record

// The lock guards state, running, text and result; rng is advanced only by the running pick
// thread, and running keeps a second pick from starting.
struct PickState {
    std::mutex lock;
    int state;
    bool running;
    char text[96];
    SearchPickResult result;
    uint64_t rng;  // xorshift64, made once; used by one pick at a time
};
PickState g_pick;

void finish(int state, const char* text, const SearchPickResult* result = nullptr) {
    std::lock_guard<std::mutex> hold(g_pick.lock);
    g_pick.state = state;
    g_pick.running = false;
    snprintf(g_pick.text, sizeof g_pick.text, "%s", text);
    if (result) g_pick.result = *result;
}

// Example: -3 and NaN give 0, 12.7 gives 12, and 5e9 gives 4294967295.
uint32_t clamp_u32(double v) {
    if (!(v > 0)) return 0;  // NaN too
    return v >= 4294967295.0 ? 4294967295u : (uint32_t)v;
}

// Example: a title "Tower  " is stored as "Tower" after the optional username cleaning.
void copy_name(char* dst, size_t size, const char* src) {
    utf8_copy(dst, size, src);  // never a character split at the cut
    size_t n = strlen(dst);
    if (g_settings.clean_usernames) username_clean((uint8_t*)dst, n);
    while (n > 0 && dst[n - 1] == ' ') dst[--n] = 0;
}

enum Checked { CHECK_DETAILS, CHECK_REMOVED, CHECK_NO_ANSWER };

// Asks the server for the course's details; fills them into r.
Checked check_course(const char* id, SearchPickResult* r) {
    char domain[64], code[12], url[256];
    if (!tarvo_maker_code_valid(id)) return CHECK_REMOVED;  // a damaged id cannot be asked for
    if (!tarvo_account(domain, sizeof domain, code)) return CHECK_NO_ANSWER;
    snprintf(url, sizeof url, "https://%s/api/courses/%s", domain, id);
    HttpResponse resp;
    uint32_t status = http_request("GET", url, "Accept: application/json\r\n", nullptr, 0, kTimeoutMs, kDetailsMax, &resp);
    // Only a 404 or a deleted flag counts as removed. Any other status, an unreadable body or a
    // non-object answer gives no answer and leaves r untouched.
    Checked out = CHECK_NO_ANSWER;
    if (status == 404) out = CHECK_REMOVED;  // a server error (500) says nothing about the course
    JsonNode* root = status == 200 && resp.body ? json_parse_answer(resp.body, resp.body_len) : nullptr;
    http_response_free(&resp);
    if (root && root->type == JSON_OBJECT) {
        if (json_bool(json_get(root, "deleted"), false)) {
            out = CHECK_REMOVED;
        } else {
            out = CHECK_DETAILS;
            r->details_valid = 1;
            r->created = search_created_time(json_string(json_get(root, "created"), ""));
            r->clears = clamp_u32(json_number(json_get(root, "clears"), 0));
            r->plays = clamp_u32(json_number(json_get(root, "plays"), 0));
            r->tries = clamp_u32(json_number(json_get(root, "tries"), 0));
            copy_name(r->title, sizeof r->title, json_string(json_get(root, "title"), ""));
            copy_name(r->maker, sizeof r->maker, json_string(json_get(json_get(root, "owner"), "username"), ""));
        }
    }
    json_free(root);
    return out;
}

void* pick_thread(void* arg) {
    // The thread owns the filter copy made by search_pick and frees it at once.
    SearchFilter filter = *(SearchFilter*)arg;
    free(arg);
    char domain[64], code[12];
    if (!tarvo_account(domain, sizeof domain, code)) {
        finish(PICK_FAILED, "No online service is set up");
        return nullptr;
    }
    // Only a filter whose flags are exactly 1 needs the played keys, and such a pick is refused
    // until they are ready.
    if (filter.flags == 1 && !search_played_ready()) {
        finish(PICK_FAILED, "Your played list is not loaded yet, so \"unplayed\" cannot be told");
        return nullptr;
    }
    for (int attempt = 0; attempt < kAttempts; attempt++) {
        size_t position = 0;
        SearchCourse c;
        uint32_t gen;
        if (!search_draw(&filter, &g_pick.rng, &position, &c, &gen)) {
            finish(PICK_NO_MATCH, "");
            return nullptr;
        }
        SearchPickResult r = {};
        memcpy(r.id, c.id, sizeof r.id);
        r.style = c.style;
        r.theme = c.theme;
        r.tag1 = c.tag1;
        r.tag2 = c.tag2;
        r.clears = c.clears;
        r.tries = c.tries;
        r.upload_time = c.upload_time;
        // With no answer, the course is still returned with its cached numbers and details_valid
        // 0.
        Checked checked = check_course(c.id, &r);
        bool removed = checked == CHECK_REMOVED;
        // The cleared test uses the server's fresh clears, which search_mark then stores in the
        // cache.
        if (removed || (checked == CHECK_DETAILS && filter.uncleared_only && r.clears > 0)) {
            search_mark(gen, position, c.id, removed, r.clears);
            continue;
        }
        finish(PICK_FOUND, "", &r);
        return nullptr;
    }
    finish(PICK_FAILED, "Every pick had been cleared or removed since the list was read: refresh the list");
    return nullptr;
}

}  // namespace

int64_t search_created_time(const char* text) {
    int y, mo, d, h, mi, s;
    // Text after the seconds, such as a zone letter or a fraction, is ignored; timegm reads the
    // fields as UTC.
    if (sscanf(text, "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6) return 0;
    if (y < 1970 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
        s < 0 || s > 60)
        return 0;
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    time_t at = timegm(&t);
    return at < 0 ? 0 : (int64_t)at;
}

void search_pick(const SearchFilter* filter) {
    std::lock_guard<std::mutex> hold(g_pick.lock);
    if (g_pick.running) return;
    // Seeded once from the clock and this field's address; a zero seed is replaced by 1.
    if (!g_pick.rng) {
        g_pick.rng = (plat_now_ns() * 0x9e3779b97f4a7c15ull) ^ (uint64_t)(uintptr_t)&g_pick.rng;
        if (!g_pick.rng) g_pick.rng = 1;  // xorshift never leaves 0
    }
    SearchFilter* copy = (SearchFilter*)malloc(sizeof *copy);
    g_pick.running = true;
    // Running is set before the thread starts, so a poll right after sees PICK_RUNNING and a
    // second call returns early.
    g_pick.state = PICK_RUNNING;
    g_pick.text[0] = 0;
    if (copy) *copy = *filter;
    // If the start fails, the copy is freed here and the pick ends as failed without a thread.
    if (!copy || !search_thread_start(pick_thread, copy)) {
        free(copy);
        g_pick.running = false;
        g_pick.state = PICK_FAILED;
        snprintf(g_pick.text, sizeof g_pick.text, "Could not start");
    }
}

int search_pick_result(SearchPickResult* out, char text[96]) {
    std::lock_guard<std::mutex> hold(g_pick.lock);
    if (g_pick.state == PICK_FOUND) *out = g_pick.result;
    snprintf(text, 96, "%s", g_pick.text);
    return g_pick.state;
}
