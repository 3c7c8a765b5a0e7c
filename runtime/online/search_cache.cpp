/*
 * Keeps an in-memory cache of online courses for the current account, loads it from
 * tarvo-courses.bin, and refreshes it with background list reads and played-list reads; the game
 * uses it to count, draw and mark courses that match a filter. All state sits in g_search behind
 * its mutex. The file is read before that lock is taken and written after it is released, from
 * reference-counted snapshots of the course and key blocks. Status calls and the preload thread
 * drive load_cache, which does the first file load and then starts list and played reads once
 * their next-check times pass. Workers report through search_merge_page, search_list_failed and
 * search_list_worker_done, and each report is ignored unless its generation still matches, so a
 * change of account discards reads in flight.
 */
#include "online/search_cache.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "diag/log.h"
#include "online/search_workers.h"
#include "online/tarvo_account.h"
#include "online/tarvo_config.h"
#include "platform/plat.h"

const char* const kSearchThemes[10] = {"Ground", "Underground", "Castle", "Airship", "Underwater",
                                       "Ghost House", "Snow", "Desert", "Sky", "Forest"};

namespace {

constexpr const char* kCacheFile = "tarvo-courses.bin";
constexpr int64_t kStaleSeconds = 259200;  // a cache older than 3 days is read in full
// With the one-second sleep in preload_thread, the preload stops after about two minutes if the
// played read has still not started.
constexpr int kPreloadRounds = 120;

// Every field is guarded by lock except fetch_gen, which is atomic so search_fetch_generation can
// read it without the lock.
struct SearchState {
    std::mutex lock;
    SearchBlock* courses;  // null while empty
    size_t count;
    CourseIndex index;
    SearchBlock* played;  // sorted keys; null while none
    size_t played_count;
    bool file_loaded;  // the first-time load ran for this account
    bool list_started;
    bool played_started;
    bool list_running;
    bool played_running;
    bool played_ready;
    bool read_full;         // the running list read is a full one
    bool played_full_next;  // the next played read must be full
    // Each course merged during a full read is stamped with this value, and the end of that read
    // drops any course with another value.
    uint8_t generation;     // of the last full read
    uint32_t list_alive;    // workers of the running read still at work
    // Raised by every list read and every account change; a worker report with a different value
    // is dropped.
    std::atomic<uint32_t> fetch_gen;
    uint32_t played_gen;
    int64_t next_list_check;  // monotonic seconds
    int64_t next_played_check;
    int64_t last_read;  // Unix seconds of the last completed list read
    char status[96];
    // Numbers the snapshots taken by search_save_cache, so that an older snapshot never overwrites
    // a newer one.
    uint64_t save_seq;
};
SearchState g_search;

// Saves run one at a time; a snapshot older than the last one written is dropped.
std::mutex g_save_lock;
uint64_t g_saved_seq;

// Set by search_clock_set; while it is null, now_s uses plat_now_ns.
std::atomic<uint64_t (*)()> g_clock{nullptr};

int64_t now_s() {
    uint64_t (*fn)() = g_clock.load(std::memory_order_relaxed);
    return (int64_t)((fn ? fn() : plat_now_ns()) / 1000000000ull);
}

struct Account {
    bool known;
    char domain[64];
    char code[12];
};

void search_account_changed();

// Asked before the search mutex is taken (the account has its own). The
// first call registers the account-change hook (not a static initialiser:
// the configuration's own state is set up by one, in no fixed order).
Account account_now() {
    // The static local runs the registration once, on the first call.
    static bool registered = (tarvo_account_reset_hook(search_account_changed), true);
    (void)registered;
    Account a;
    a.known = tarvo_account(a.domain, sizeof a.domain, a.code);
    return a;
}

// The cache's courses ready to be changed in place (a copy while a save still
// reads them), with room for one more when grow is set; false when memory
// runs out.
bool courses_writable(bool grow) {
    SearchState& s = g_search;
    SearchBlock* b = s.courses;
    bool shared = b && b->refs.load(std::memory_order_acquire) > 1;
    bool full = grow && (!b || s.count == b->capacity);
    if (!shared && !full) return b != nullptr;
    uint32_t cap = b ? b->capacity : kSearchFirstCapacity;
    if (full && b) cap *= 2;
    SearchBlock* n = search_block_new(cap, sizeof(SearchCourse));
    if (!n) return false;
    if (b) memcpy(search_block_courses(n), search_block_courses(b), s.count * sizeof(SearchCourse));
    search_block_release(b);
    s.courses = n;
    return true;
}

// When the build fails, the index is freed, which leaves entries null; callers treat that as
// having no usable index.
void index_rebuild() {
    SearchState& s = g_search;
    if (!s.courses || !course_index_build(&s.index, search_block_courses(s.courses), sizeof(SearchCourse), s.count))
        course_index_free(&s.index);
}

// Leaves fetch_gen, played_gen, generation and save_seq untouched, so reports from earlier reads
// still carry generations that no longer match.
void forget_all() {
    SearchState& s = g_search;
    search_block_release(s.courses);
    s.courses = nullptr;
    s.count = 0;
    course_index_free(&s.index);
    search_block_release(s.played);
    s.played = nullptr;
    s.played_count = 0;
    s.file_loaded = s.list_started = s.played_started = false;
    s.list_running = s.played_running = s.played_ready = false;
    s.read_full = s.played_full_next = false;
    s.next_list_check = s.next_played_check = 0;
    s.last_read = 0;
    s.status[0] = 0;
}

// A change of account: running reads become stale and the cache is loaded
// again for the new account at the next status call.
void search_account_changed() {
    std::lock_guard<std::mutex> hold(g_search.lock);
    // Both counters are raised so that any list or played read still running reports a stale
    // generation and is discarded.
    g_search.fetch_gen.fetch_add(1, std::memory_order_relaxed);
    g_search.played_gen++;
    forget_all();
}

// With the lock held.
void fetch_list(const Account& a, bool full) {
    SearchState& s = g_search;
    if (s.list_running || !a.known) return;
    // A top-up happens only when a full read was not asked for and courses already exist. A top-up
    // keeps the current generation, and it never prunes, because read_full stays false. Example: a
    // generation of 255 wraps to 0 and is then set to 1.
    bool topup = !full && s.count > 0;
    if (!topup && ++s.generation == 0) s.generation = 1;  // 0 marks courses from the file
    uint32_t gen = s.fetch_gen.fetch_add(1, std::memory_order_relaxed) + 1;
    s.status[0] = 0;
    s.list_running = s.list_started = true;
    s.read_full = !topup;
    // A top-up uses 1 worker and a full read uses 4. If no worker starts, the read is retried 30
    // seconds later.
    s.list_alive = search_workers_start(gen, topup ? 1 : 4, topup);  // they wait for the lock to report
    if (s.list_alive == 0) {
        s.list_running = false;
        s.next_list_check = now_s() + 30;
    }
}

// With the lock held.
void played_start(const Account& a) {
    SearchState& s = g_search;
    // A played read needs a maker code, and a failed start is retried 30 seconds later.
    if (s.played_running || !a.known || !a.code[0]) return;
    s.played_running = s.played_started = true;
    if (!search_played_read_start(a.code)) {
        s.played_running = false;
        s.next_played_check = now_s() + 30;
    }
}

// The cache file, read without the lock: a slow disk never stalls the game
// threads that ask for the search state. False when nothing was taken.
bool read_file(const Account& a, SearchCacheImage* image) {
    *image = {};
    int fd = plat_open_regular(AT_FDCWD, kCacheFile, O_RDONLY);
    if (fd < 0) return false;
    bool ok = search_cache_read(fd, a.domain, a.code, image);
    close(fd);
    return ok;
}

// With the lock held; takes the image over (null: nothing was read).
void load_file(SearchCacheImage* image) {
    SearchState& s = g_search;
    if (!image) return;
    s.courses = image->courses;
    s.count = image->count;
    s.played = image->keys;
    s.played_count = image->key_count;
    s.played_ready = image->keys != nullptr;
    s.last_read = image->last_read;
    *image = {};
    index_rebuild();
    // When loading yields no index, everything taken is dropped, but file_loaded is restored so
    // the file is not read again.
    if (!s.index.entries) {  // nothing partly taken
        bool started = s.file_loaded;
        forget_all();
        s.file_loaded = started;
        return;
    }
    rt_log("[search] %zu courses and %zu played courses from tarvo-courses.bin\n", s.count, s.played_count);
}

// Whether the next load_cache would read the file (asked before it, with the lock).
bool file_wanted(const Account& a) {
    std::lock_guard<std::mutex> hold(g_search.lock);
    return a.known && !g_search.file_loaded;
}

// The first load and every refresh decision, with the lock held. image is
// the file read beforehand without the lock (null when none was); what is
// not taken is freed.
void load_cache(const Account& a, SearchCacheImage* image) {
    SearchState& s = g_search;
    int64_t now = now_s();
    if (s.file_loaded) {
        // After the first load, a list read starts once next_list_check has passed; it is a full
        // read when the cache is empty and a top-up otherwise.
        if (!s.list_running && now >= s.next_list_check) fetch_list(a, s.count == 0);
    } else if (a.known) {
        s.file_loaded = true;
        load_file(image);
        // Wall-clock time is used because last_read is in Unix seconds, and a last_read of 0
        // always counts as stale. Example: a read 4 days ago is 345600 seconds, which exceeds
        // 259200, so a full read follows.
        bool stale = (int64_t)time(nullptr) - s.last_read > kStaleSeconds;
        fetch_list(a, stale || s.count == 0);
    }
    // load_file zeroes the image it takes over. An image read by a second caller that lost the
    // race for file_loaded is freed here.
    if (image) search_cache_image_free(image);
    if (!a.known) return;
    // The first played read starts at once; later ones wait for next_played_check.
    if (!s.played_running && !(s.played_started && now < s.next_played_check)) played_start(a);
}

// Reads the file when the next load wants it, then loads under the lock;
// true when the played list has been started.
bool load_cache_read_first(const Account& a) {
    SearchCacheImage image;
    // The file is read before the lock is taken. If two callers both read it, load_cache uses only
    // the first image and frees the other.
    bool read = file_wanted(a) && read_file(a, &image);
    std::lock_guard<std::mutex> hold(g_search.lock);
    load_cache(a, read ? &image : nullptr);
    return g_search.played_started;
}

// Tries once a second until the played read has started.
void* preload_thread(void*) {
    for (int round = 0; round < kPreloadRounds; round++) {
        Account a = account_now();
        if (load_cache_read_first(a)) break;
        usleep(1000000);
    }
    return nullptr;
}

bool write_all(int fd, const void* p, uint64_t n, uint64_t off) {
    // A zero-length write succeeds without a call, and a short write counts as a failure.
    return n == 0 || plat_pwrite(fd, p, n, off) == (long long)n;
}

// Writes a snapshot to a temporary file of its own and renames it over the
// cache file; false when any step failed (the temporary is removed then).
bool write_snapshot(const SearchCacheHeader& h, SearchBlock* courses, SearchBlock* keys) {
    char tmp[64];
    // mkostemp replaces the XXXXXX with a unique suffix in tmp.
    snprintf(tmp, sizeof tmp, "%s.XXXXXX", kCacheFile);
    int fd = mkostemp(tmp, O_CLOEXEC);
    if (fd < 0) return false;
    uint64_t courses_bytes = (uint64_t)h.count * sizeof(SearchCourse);
    // The layout is the header at offset 0, then the courses, then the played keys. The fsync
    // comes before the rename, so the renamed file already holds the whole snapshot.
    bool ok = fchmod(fd, 0644) == 0 && write_all(fd, &h, sizeof h, 0) &&
              write_all(fd, search_block_courses(courses), courses_bytes, sizeof h) &&
              (!keys || write_all(fd, search_block_keys(keys), (uint64_t)h.played_count * sizeof(CourseIdKey),
                                  sizeof h + courses_bytes)) &&
              fsync(fd) == 0;
    // The descriptor is closed even when an earlier step failed.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp, kCacheFile) == 0;
    if (!ok) unlink(tmp);
    return ok;
}

}  // namespace


bool search_thread_start(void* (*fn)(void*), void* arg) { return plat_thread_detached(fn, arg); }

void search_clock_set(uint64_t (*now_ns)()) { g_clock.store(now_ns, std::memory_order_relaxed); }


void search_save_cache() {
    Account a = account_now();
    SearchCacheHeader h = {};
    SearchBlock *courses = nullptr, *keys = nullptr;
    uint64_t seq;
    {
        std::lock_guard<std::mutex> hold(g_search.lock);
        SearchState& s = g_search;
        // Nothing is saved while the cache is empty, while a full read is running (before its
        // pruning is done), or while the account is unknown.
        if (s.count == 0 || (s.list_running && s.read_full) || !a.known) return;
        memcpy(h.magic, "SRC1", 4);
        h.count = (uint32_t)s.count;
        h.last_read = s.last_read;
        snprintf(h.domain, sizeof h.domain, "%s", a.domain);
        snprintf(h.maker, sizeof h.maker, "%s", a.code);
        courses = s.courses;
        // Taking these references under the lock makes courses_writable copy the blocks rather
        // than change them while the snapshot is written.
        courses->refs.fetch_add(1, std::memory_order_relaxed);
        if (s.played_ready && s.played) {
            keys = s.played;
            keys->refs.fetch_add(1, std::memory_order_relaxed);
            h.played_count = (uint32_t)s.played_count;
        }
        seq = ++s.save_seq;
    }
    {
        std::lock_guard<std::mutex> hold(g_save_lock);
        // A snapshot is written only if it is newer than the last one written, so a slower, older
        // save that finishes later is skipped.
        if (seq > g_saved_seq) {
            if (write_snapshot(h, courses, keys))
                g_saved_seq = seq;
            else
                rt_log("[search] tarvo-courses.bin could not be written\n");
        }
    }
    search_block_release(courses);
    search_block_release(keys);
}

// Reads g_search without locking, so it relies on its caller holding the lock. A negative style or
// theme, a tag below 1, and a zero tries or time bound each mean no constraint. A clear_condition
// of 1 keeps only courses without a condition, and 2 keeps only courses with one. Flags bit 0
// excludes played courses once the played list is ready.
bool search_match(const SearchCourse* c, const SearchFilter* f) {
    if (c->removed) return false;
    if (f->uncleared_only == 1 && c->clears > 0) return false;
    if (f->style >= 0 && f->style != c->style) return false;
    if (f->theme >= 0 && f->theme != c->theme) return false;
    if (f->tag >= 1 && f->tag != c->tag1 && f->tag != c->tag2) return false;
    if ((f->clear_condition == 2 && !c->has_condition) || (f->clear_condition == 1 && c->has_condition)) return false;
    if ((f->min_tries && f->min_tries > c->tries) || (f->max_tries && f->max_tries < c->tries)) return false;
    if ((f->min_time && f->min_time > c->upload_time) || (f->max_time && f->max_time < c->upload_time)) return false;
    const SearchState& s = g_search;
    if ((f->flags & 1) && s.played_ready && s.played) {
        CourseIdKey key = course_id_key(c->id);
        // A course whose id yields a zero key is never excluded as played.
        if (key && course_keys_contain(search_block_keys(s.played), s.played_count, key)) return false;
    }
    return true;
}

uint32_t search_count_matches(const SearchFilter* filter) {
    std::lock_guard<std::mutex> hold(g_search.lock);
    if (!g_search.courses) return 0;
    const SearchCourse* c = search_block_courses(g_search.courses);
    uint32_t n = 0;
    for (size_t i = 0; i < g_search.count; i++) n += search_match(&c[i], filter);
    return n;
}

void search_preload() {
    if (!search_thread_start(preload_thread, nullptr)) rt_log("[search] the preload thread could not start\n");
}

bool search_status(SearchStatus* out) {
    *out = {};
    Account a = account_now();
    if (!a.known) return false;
    SearchCacheImage image;
    bool read = file_wanted(a) && read_file(a, &image);
    std::lock_guard<std::mutex> hold(g_search.lock);
    SearchState& s = g_search;
    load_cache(a, read ? &image : nullptr);
    out->online = 1;
    // Only full reads are reported as loading; a top-up runs unseen.
    out->list_loading = s.list_running && s.read_full;
    out->played_loading = s.played_running;
    out->played_ready = s.played_ready;
    out->count = (int32_t)s.count;
    snprintf(out->message, sizeof out->message, "%s", s.status);
    return true;
}

void search_refresh() {
    Account a = account_now();
    std::lock_guard<std::mutex> hold(g_search.lock);
    // Forces a full list read unless one is already running, and marks the next played read as
    // full.
    fetch_list(a, true);
    if (!g_search.played_running) {
        g_search.played_full_next = true;
        played_start(a);
    }
}

uint32_t search_fetch_generation() { return g_search.fetch_gen.load(std::memory_order_relaxed); }

bool search_merge_page(uint32_t gen, const SearchCourse* page, size_t n, size_t* merged, size_t* news) {
    *merged = *news = 0;
    std::lock_guard<std::mutex> hold(g_search.lock);
    SearchState& s = g_search;
    // Returns false for a stale page, which tells the worker that its read has been superseded.
    if (gen != s.fetch_gen.load(std::memory_order_relaxed)) return false;
    for (size_t i = 0; i < n; i++) {
        CourseIdKey key = course_id_key(page[i].id);
        if (!key) continue;
        int64_t at = course_index_find(&s.index, key);
        if (at >= 0) {
            // A known course is overwritten in place and stamped with the current generation, so
            // the prune at the end of a full read keeps it.
            if (!courses_writable(false)) continue;
            SearchCourse& c = search_block_courses(s.courses)[at];
            c = page[i];
            c.generation = s.generation;
            ++*merged;
            continue;
        }
        // A new course is appended only below kSearchCoursesMax. When the index has no room, it is
        // rebuilt, and a failed rebuild skips the course.
        if (s.count >= kSearchCoursesMax || !courses_writable(true)) continue;
        if (!course_index_room(&s.index, s.count)) {
            index_rebuild();
            if (!s.index.entries) continue;
        }
        SearchCourse& c = search_block_courses(s.courses)[s.count];
        c = page[i];
        c.generation = s.generation;
        course_index_insert(&s.index, key, (uint32_t)s.count);
        s.count++;
        ++*merged;
        ++*news;
    }
    return true;
}

void search_list_failed(uint32_t gen, const char* text) {
    std::lock_guard<std::mutex> hold(g_search.lock);
    if (gen == g_search.fetch_gen.load(std::memory_order_relaxed))
        snprintf(g_search.status, sizeof g_search.status, "%s", text);
}

void search_list_worker_done(uint32_t gen) {
    bool save;
    {
        std::lock_guard<std::mutex> hold(g_search.lock);
        SearchState& s = g_search;
        // Only the last worker of the current read gets past this point.
        if (gen != s.fetch_gen.load(std::memory_order_relaxed) || --s.list_alive > 0) return;
        // Any worker's failure text marks the whole read as failed, which skips the prune and the
        // save.
        bool error = s.status[0] != 0;
        // Example: 100 cached courses, of which the full read returned 90, plus 5 new ones, give
        // 105 courses; the 10 not returned are dropped, leaving 95.
        if (!error && s.read_full && s.courses && courses_writable(false)) {
            SearchCourse* c = search_block_courses(s.courses);
            size_t kept = 0;
            for (size_t i = 0; i < s.count; i++)
                if (c[i].generation == s.generation) c[kept++] = c[i];
            if (kept != s.count) {
                s.count = kept;
                index_rebuild();
            }
        }
        s.list_running = false;
        int64_t now = now_s();
        if (!error) s.last_read = (int64_t)time(nullptr);
        // The next check comes 10 minutes after a success and 30 seconds after an error.
        s.next_list_check = now + (error ? 30 : 600);
        rt_log("[search] %zu courses (%s)%s%s\n", s.count, s.read_full ? "read in full" : "topped up",
               error ? ": " : "", s.status);
        save = !error;
    }
    if (save) search_save_cache();
}

// For a top-up, the caller receives a malloc'd copy of the current keys and hands it back to
// search_played_finished, which frees it. If the allocation fails, the read falls back to a full
// one.
void search_played_begin(uint32_t* gen, CourseIdKey** keys, size_t* count, bool* topup) {
    std::lock_guard<std::mutex> hold(g_search.lock);
    SearchState& s = g_search;
    *gen = s.played_gen;
    bool full = s.played_full_next;
    // A request for a full read is used up by exactly one begin.
    s.played_full_next = false;
    *topup = s.played_ready && !full;
    *keys = nullptr;
    *count = 0;
    if (*topup && s.played && s.played_count) {
        *keys = (CourseIdKey*)malloc(s.played_count * sizeof(CourseIdKey));
        if (*keys) {
            memcpy(*keys, search_block_keys(s.played), s.played_count * sizeof(CourseIdKey));
            *count = s.played_count;
        } else {
            *topup = false;
        }
    }
}

void search_played_finished(uint32_t gen, CourseIdKey* keys, size_t count, bool topup, bool ok) {
    SearchBlock* block = nullptr;
    if (ok) {
        count = course_keys_normalize(keys, count);
        block = search_block_new((uint32_t)count, sizeof(CourseIdKey));
        // A block is created even for zero keys, so an empty played list still becomes ready.
        if (block && count) memcpy(search_block_keys(block), keys, count * sizeof(CourseIdKey));
        ok = block != nullptr;
    }
    // The key array is freed whatever the outcome.
    free(keys);
    bool save = false;
    {
        std::lock_guard<std::mutex> hold(g_search.lock);
        SearchState& s = g_search;
        // After an account change, the result belongs to the old account and is discarded.
        if (gen != s.played_gen) {
            search_block_release(block);
            return;
        }
        s.played_running = false;
        int64_t now = now_s();
        if (ok) {
            search_block_release(s.played);
            s.played = block;
            s.played_count = count;
            s.played_ready = true;
            // After a success, the played list is read again 30 minutes later.
            s.next_played_check = now + 1800;
            rt_log("[search] %zu played courses (%s)\n", count, topup ? "topped up" : "read in full");
            save = true;
        } else {
            s.next_played_check = now + 30;
            rt_log("[search] the played list could not be read\n");
        }
    }
    if (save) search_save_cache();
}

bool search_played_ready() {
    std::lock_guard<std::mutex> hold(g_search.lock);
    return g_search.played_ready;
}

// Reservoir sampling with a xorshift64 step: the k-th match replaces *position when x % k is 0,
// roughly a 1-in-k chance. Example: the first match is always taken, the second with about 1/2,
// the third with about 1/3. The generation and position returned let search_mark find the course
// again.
bool search_draw(const SearchFilter* filter, uint64_t* rng, size_t* position, SearchCourse* out, uint32_t* gen) {
    std::lock_guard<std::mutex> hold(g_search.lock);
    SearchState& s = g_search;
    *gen = s.fetch_gen.load(std::memory_order_relaxed);
    if (!s.courses) return false;
    const SearchCourse* c = search_block_courses(s.courses);
    uint64_t k = 0;
    for (size_t i = 0; i < s.count; i++) {
        if (!search_match(&c[i], filter)) continue;
        uint64_t x = *rng;
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        *rng = x;
        if (x % ++k == 0) *position = i;
    }
    if (k == 0) return false;
    *out = c[*position];
    return true;
}

void search_mark(uint32_t gen, size_t position, const char* id, bool removed, uint32_t clears) {
    std::lock_guard<std::mutex> hold(g_search.lock);
    SearchState& s = g_search;
    // A mark applies only while the same list generation is current and the id at that position
    // still matches, and it copies the block first if a save holds it.
    if (gen != s.fetch_gen.load(std::memory_order_relaxed) || position >= s.count) return;
    if (strcmp(search_block_courses(s.courses)[position].id, id) != 0 || !courses_writable(false)) return;
    SearchCourse& c = search_block_courses(s.courses)[position];
    if (removed)
        c.removed = 1;
    else
        c.clears = clears;
}
