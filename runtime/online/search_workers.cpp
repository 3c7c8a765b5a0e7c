/*
 * Reads the server's course list and the player's played list on detached threads.
 * search_workers_start shares one ListRead among its list_worker threads. Each worker takes the
 * next page number atomically, converts the page and hands it to search_merge_page, and stops at
 * the page limit or when the fetch generation moves on. The last worker out frees the ListRead,
 * and every worker reports to search_list_worker_done. The played read runs on one thread between
 * search_played_begin and search_played_finished.
 */
#include "online/search_workers.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "config/json.h"
#include "diag/log.h"
#include "online/search_cache.h"
#include "online/tarvo_account.h"
#include "online/tarvo_api.h"
#include "online/tarvo_config.h"

namespace {

constexpr uint32_t kPageSize = 100;
constexpr uint32_t kListPages = 1000;
constexpr uint32_t kPlayedPages = 200;
constexpr uint32_t kFailedPagesMax = 6;
constexpr int kTries = 3;
constexpr int32_t kTimeoutMs = 15000;

// One list read's counters, shared by its workers; the last one out frees
// them, so an older read's workers never touch a newer read's counters.
struct ListRead {
    uint32_t gen;
    bool topup;
    std::atomic<uint32_t> next_page{0};
    // Lowered by a short page, by a top-up page with nothing new, or to 0 by the sixth failed
    // page; never raised.
    std::atomic<uint32_t> page_limit{kListPages};
    std::atomic<uint32_t> failed{0};
    // Set to the number of workers before any worker starts.
    std::atomic<uint32_t> refs{0};
};

// Example: 300 gives 255, and 7.9 gives 7.
uint8_t clamp_u8(double v) {
    if (!(v > 0)) return 0;  // NaN too
    return v >= 255.0 ? 255 : (uint8_t)v;
}

uint32_t clamp_u32(double v) {
    if (!(v > 0)) return 0;
    return v >= 4294967295.0 ? 4294967295u : (uint32_t)v;
}

int theme_index(const char* name) {
    for (int i = 0; name && i < 10; i++)
        if (strcmp(name, kSearchThemes[i]) == 0) return i;
    return -1;
}

// The item as a cached course; false for a deleted one or an id that is not
// of the shape "XXX-XXX-XXX".
bool course_from_json(const JsonNode* item, SearchCourse* c) {
    const char* id = json_string(json_get(item, "id"), "");
    if (json_bool(json_get(item, "deleted"), false) || !tarvo_maker_code_valid(id)) return false;
    *c = {};
    memcpy(c->id, id, 11);
    int style = tarvo_style_index(json_string(json_get(item, "style"), nullptr));
    int theme = theme_index(json_string(json_get(item, "theme"), nullptr));
    c->style = style < 0 ? 255 : (uint8_t)style;
    c->theme = theme < 0 ? 255 : (uint8_t)theme;
    c->tag1 = clamp_u8(json_number(json_get(item, "tag1"), 0));
    c->tag2 = clamp_u8(json_number(json_get(item, "tag2"), 0));
    double cond = json_number(json_get(item, "clear_condition"), 0);
    c->has_condition = cond != 0 && !std::isnan(cond);
    c->clears = clamp_u32(json_number(json_get(item, "clears"), 0));
    c->tries = clamp_u32(json_number(json_get(item, "tries"), 0));
    c->upload_time = clamp_u32(json_number(json_get(item, "upload_time"), 0));
    return true;
}

// Lowers the read's page limit to at most limit.
void limit_pages(ListRead* r, uint32_t limit) {
    // Only ever lowers the limit: starting at 1000, workers lowering it to 30 and to 12, in either
    // order, leave 12.
    uint32_t now = r->page_limit.load();
    while (limit < now && !r->page_limit.compare_exchange_weak(now, limit)) {
    }
}

// One page of the list: the answer array after up to 3 tries, or null.
JsonNode* list_page(uint32_t page) {
    char path[96], error[128];
    // Example: page 3 asks for offset 300. The error text is not used.
    snprintf(path, sizeof path, "/api/latest/courses?offset=%u&size=%u", page * kPageSize, kPageSize);
    for (int t = 0; t < kTries; t++) {
        JsonNode* root = tarvo_api_json(path, JSON_ARRAY, kTimeoutMs, error, sizeof error);
        if (root) return root;
    }
    return nullptr;
}

void read_page(ListRead* r, uint32_t page, SearchCourse* built) {
    JsonNode* root = list_page(page);
    if (!root) {
        // Exactly the sixth failure reports, once per read; a limit of 0 stops every worker before
        // its next page.
        if (r->failed.fetch_add(1) + 1 == kFailedPagesMax) {
            r->page_limit.store(0);
            char text[96];
            snprintf(text, sizeof text, "%s did not answer the course list", kTarvoServerName);
            search_list_failed(r->gen, text);
        }
        return;
    }
    size_t items = json_count(root), n = 0;
    // Non-objects, deleted courses and bad ids are skipped, so n may be below the page's item
    // count.
    for (const JsonNode* item = root->first_child; item && n < kPageSize; item = item->next)
        if (item->type == JSON_OBJECT && course_from_json(item, &built[n])) n++;
    json_free(root);
    size_t merged = 0, news = 0;
    search_merge_page(r->gen, built, n, &merged, &news);
    // The end of the list is judged by the raw item count: a page of fewer than 100 items ends the
    // read after it. In a top-up, so does a page with no new course. Pages already taken past the
    // new limit still merge.
    if (items < kPageSize || (r->topup && news == 0)) limit_pages(r, page + 1);
}

void* list_worker(void* arg) {
    ListRead* r = (ListRead*)arg;
    char domain[64], code[12];
    SearchCourse* built = (SearchCourse*)malloc(kPageSize * sizeof(SearchCourse));
    if (built && tarvo_account(domain, sizeof domain, code)) {
        for (uint32_t page = r->next_page.fetch_add(1);
             page < r->page_limit.load() && search_fetch_generation() == r->gen; page = r->next_page.fetch_add(1))
            read_page(r, page, built);
    }
    free(built);
    // gen is copied first because, once this reference is dropped, another worker may delete r.
    uint32_t gen = r->gen;
    if (r->refs.fetch_sub(1) == 1) delete r;
    search_list_worker_done(gen);
    return nullptr;
}

// Appends key to a growing buffer; false when memory runs out.
bool keys_append(CourseIdKey** keys, size_t* count, size_t* cap, CourseIdKey key) {
    if (*count == *cap) {
        // Grows to 1024 keys first, then doubles; if memory runs out, the old buffer stays with
        // the caller.
        size_t grown = *cap ? *cap * 2 : 1024;
        CourseIdKey* p = (CourseIdKey*)realloc(*keys, grown * sizeof(CourseIdKey));
        if (!p) return false;
        *keys = p;
        *cap = grown;
    }
    (*keys)[(*count)++] = key;
    return true;
}

// Reads the played pages into keys after the base keys; false on failure.
bool read_played(const char* code, bool topup, size_t base, CourseIdKey** keys, size_t* count, size_t* cap) {
    char domain[64], own[12];
    if (!tarvo_account(domain, sizeof domain, own) || !code[0]) return false;
    for (uint32_t page = 0; page < kPlayedPages; page++) {
        char error[128];
        JsonNode* root = nullptr;
        for (int t = 0; t < kTries && !root; t++)
            root = tarvo_played_page(code, page * kPageSize, kPageSize, kTimeoutMs, error, sizeof error);
        if (!root) return false;
        size_t added = 0;
        bool ok = true;
        for (const JsonNode* item = root->first_child; item && ok; item = item->next) {
            CourseIdKey key = course_id_key(json_string(json_get(item, "course_id"), ""));
            if (!key || course_keys_contain(*keys, base, key)) continue;
            ok = keys_append(keys, count, cap, key);
            added++;
        }
        size_t items = json_count(root);
        json_free(root);
        if (!ok) return false;
        // A short page ends the list; a top-up also stops at the first page that added nothing.
        if (items < kPageSize || (topup && added == 0)) break;
    }
    return true;
}

void* played_thread(void* arg) {
    char* code = (char*)arg;
    uint32_t gen;
    CourseIdKey* keys;
    size_t count;
    bool topup;
    search_played_begin(&gen, &keys, &count, &topup);
    // cap starts equal to count, so the first new key reallocates the copy from
    // search_played_begin.
    size_t cap = count;
    bool ok = read_played(code, topup, count, &keys, &count, &cap);
    free(code);
    search_played_finished(gen, keys, count, topup, ok);
    return nullptr;
}

}  // namespace

uint32_t search_workers_start(uint32_t gen, uint32_t workers, bool topup) {
    ListRead* r = new (std::nothrow) ListRead;
    if (!r) return 0;
    r->gen = gen;
    r->topup = topup;
    // All references are counted before the first start, so a worker that ends early cannot free r
    // while others are still starting; each failed start gives its reference back.
    r->refs.store(workers);
    uint32_t started = 0;
    for (uint32_t i = 0; i < workers; i++) {
        if (search_thread_start(list_worker, r))
            started++;
        else if (r->refs.fetch_sub(1) == 1)
            delete r;
    }
    // Also 0 when the ListRead could not be allocated.
    return started;
}

bool search_played_read_start(const char* code) {
    // The thread frees the copy; it is freed here only when no thread took it.
    char* copy = strdup(code);
    if (copy && search_thread_start(played_thread, copy)) return true;
    free(copy);
    return false;
}
