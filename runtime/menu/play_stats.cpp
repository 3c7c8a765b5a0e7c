#include "menu/play_stats.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>

#include "config/file_replace.h"
#include "diag/log.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

namespace {

constexpr double kFrameMax = 0.25;       // a longer gap between frames counts this much
constexpr double kSaveEvery = 60;        // seconds between saves while play goes on
constexpr double kValueMax = 1e9;        // every value read stays below it
constexpr double kDayMax = 25 * 3600.0;  // a day's seconds (the longest local day)
constexpr size_t kLineMax = 2047;        // a longer line is skipped whole
constexpr uint64_t kFileMax = 1 << 20;
constexpr int kHeatCells = 7 * 24;

const char* const kCharacterNames[kPlayCharacters] = {"Mario", "Luigi", "Toad", "Toadette"};
const char* const kStyleNames[kPlayStyles] = {"Super Mario Bros.", "Super Mario Bros. 3", "Super Mario World",
                                              "New Super Mario Bros. U", "Super Mario 3D World"};

// What every file keeps about its saving: it holds changes while version
// differs from the version last written.
struct FileState {
    bool loaded;
    bool at_exit_added;  // its exit handler is registered (kept by play_stats_forget)
    uint64_t version;
    uint64_t saved_version;
    double last_save;  // frame-clock seconds of the last save (or of the load)
};

struct PlayTime {
    FileState file;
    double total, session, frame;
    double previous;  // frame-clock seconds of the previous update
    bool have_previous;
};

struct DayEntry {
    int32_t day;
    double seconds;
};

struct History {
    FileState file;
    bool session_counted;
    double longest, session_sum;
    int32_t sessions, days, streak, best_streak, last_day;
    DayEntry table[kHistoryDays];  // oldest first
    int count;
    double heat[kHeatCells];  // weekday (0 = Sunday) x 24 + local hour
    double style[kPlayStyles];
};

struct Characters {
    FileState file;
    double seconds[kPlayCharacters];
};

uint64_t system_monotonic() { return plat_now_ns(); }
int64_t system_wall() { return (int64_t)time(nullptr); }

// The local calendar hour of the wall clock last asked for. Reading the
// zone again (tzset) looks at the zone file each time, far too slow for
// every question a frame asks: the zone is read again when TZ changes and
// once a minute (a new /etc/localtime), and the hour is kept while the wall
// clock stays inside it.
struct LocalHour {
    int32_t day;  // days from 1970-01-01 to the local date
    int weekday;  // 0 = Sunday
    int hour;
};

struct LocalCache {
    bool valid;
    bool tz_set;        // TZ was set, to tz
    char tz[256];
    double zone_read;   // frame-clock seconds of the last tzset
    int64_t from, to;   // wall seconds over which at holds
    LocalHour at;
};

struct StatsState {
    std::mutex lock;       // every field below
    std::mutex file_lock;  // one writer of the files at a time; taken before lock
    PlayStatsClock clock{system_monotonic, system_wall};
    PlayTime play{};
    History history{};
    Characters characters{};
    LocalCache local{};
};
StatsState g_stats;

// ---- Clocks and days ----

double now_seconds() { return (double)g_stats.clock.monotonic_ns() / 1e9; }

int32_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return (int32_t)(era * 146097 + doe - 719468);
}

constexpr double kZoneRecheck = 60;  // frame-clock seconds between readings of an unchanged zone

bool same_zone(const LocalCache& c, const char* tz) { return tz ? c.tz_set && strcmp(c.tz, tz) == 0 : !c.tz_set; }

// Under the lock: the local hour of a wall-clock time; false when the C
// library cannot convert it.
bool local_hour_locked(int64_t wall, LocalHour* out) {
    LocalCache& c = g_stats.local;
    const char* tz = env_get("TZ");
    double now = now_seconds();
    bool zone_known = c.valid && same_zone(c, tz) && now >= c.zone_read && now - c.zone_read < kZoneRecheck;
    if (zone_known && wall >= c.from && wall < c.to) {
        *out = c.at;
        return true;
    }
    if (!zone_known) {
        tzset();
        c.zone_read = now;
        c.tz_set = tz != nullptr;
        c.valid = !tz || strlen(tz) < sizeof c.tz;  // a longer TZ is read again each time
        if (tz && c.valid) snprintf(c.tz, sizeof c.tz, "%s", tz);
    }
    time_t t = (time_t)wall;
    struct tm tm;
    if (!localtime_r(&t, &tm)) {
        c.valid = false;
        return false;
    }
    out->day = days_from_civil((int64_t)tm.tm_year + 1900, (unsigned)tm.tm_mon + 1, (unsigned)tm.tm_mday);
    out->weekday = tm.tm_wday;
    out->hour = tm.tm_hour;
    // The whole hour holds when the zone's offset is the same at both of its
    // ends (no change of offset inside it), else this second alone.
    int64_t from = wall - tm.tm_min * 60 - tm.tm_sec;
    time_t first = (time_t)from, last = (time_t)(from + 3599);
    struct tm a, b;
    bool whole = tm.tm_sec < 60 && localtime_r(&first, &a) && localtime_r(&last, &b) &&
                 a.tm_gmtoff == tm.tm_gmtoff && b.tm_gmtoff == tm.tm_gmtoff;
    c.from = whole ? from : wall;
    c.to = whole ? from + 3600 : wall + 1;
    c.at = *out;
    return true;
}

int32_t day_of_locked(int64_t wall) {
    LocalHour h;
    return local_hour_locked(wall, &h) ? h.day : (int32_t)(wall / 86400);
}

int weekday_of(int64_t day) { return (int)(((day % 7) + 11) % 7); }  // 1970-01-01 was a Thursday

int32_t today_locked() { return day_of_locked(g_stats.clock.wall_seconds()); }

// ---- Reading ----

bool in_range(double v) { return std::isfinite(v) && v >= 0 && v < kValueMax; }

// " key = " as a scanf pattern matches it (blanks optional): the text after
// it, or null.
const char* after_key(const char* line, const char* key) {
    while (*line == ' ' || *line == '\t') line++;
    size_t n = strlen(key);
    if (strncmp(line, key, n) != 0) return nullptr;
    line += n;
    while (*line == ' ' || *line == '\t') line++;
    if (*line != '=') return nullptr;
    return line + 1;
}

// One number at *p (blanks before it skipped); false at a text that is not
// one.
bool next_number(const char** p, double* out) {
    char* end;
    errno = 0;
    double v = strtod(*p, &end);
    if (end == *p || errno == ERANGE) return false;
    *p = end;
    *out = v;
    return true;
}

// "key = number": true when the line is that key's (whatever its value);
// *ok tells whether the value is a number within 0 <= v < 1e9.
bool key_value(const char* line, const char* key, double* out, bool* ok) {
    const char* p = after_key(line, key);
    if (!p) return false;
    *ok = next_number(&p, out) && in_range(*out);
    return true;
}

// A count: a number in range, taken as a whole number.
bool key_count(const char* line, const char* key, int32_t* out) {
    double v;
    bool ok;
    if (!key_value(line, key, &v, &ok)) return false;
    if (ok) *out = (int32_t)v;
    return true;
}

bool key_seconds(const char* line, const char* key, double* out) {
    double v;
    bool ok;
    if (!key_value(line, key, &v, &ok)) return false;
    if (ok) *out = v;
    return true;
}

// Up to n numbers after "key =", each in range; a row stops at the first
// text that is not such a number.
bool key_row(const char* line, const char* key, double* out, int n) {
    const char* p = after_key(line, key);
    if (!p) return false;
    double v;
    for (int i = 0; i < n && next_number(&p, &v) && in_range(v); i++) out[i] = v;
    return true;
}

// Calls fn with every line of text (without its line feed) of at most
// kLineMax characters; longer lines are skipped whole.
template <typename Fn>
void each_line(const char* text, size_t n, Fn fn) {
    char line[kLineMax + 1];
    const char* end = text + n;
    for (const char* p = text; p < end;) {
        const char* nl = (const char*)memchr(p, '\n', (size_t)(end - p));
        const char* stop = nl ? nl : end;
        size_t len = (size_t)(stop - p);
        if (len <= kLineMax && !memchr(p, 0, len)) {
            memcpy(line, p, len);
            line[len] = 0;
            fn(line);
        }
        p = nl ? nl + 1 : end;
    }
}

void parse_playtime(const char* text, size_t n) {
    // " total_seconds = %lf" from the start of the file (text ends in a zero).
    (void)n;
    double v = 0;
    const char* p = after_key(text, "total_seconds");
    if (p && next_number(&p, &v) && in_range(v) && v > 0) g_stats.play.total = v;
}

void add_day(DayEntry* days, int* count, int32_t day, double seconds) {
    for (int i = 0; i < *count; i++)
        if (days[i].day == day) return;  // the first line of a day holds
    if (*count == kHistoryDays) return;
    // Kept sorted, oldest first.
    int at = *count;
    while (at > 0 && days[at - 1].day > day) {
        days[at] = days[at - 1];
        at--;
    }
    days[at] = {day, seconds};
    (*count)++;
}

void parse_history(const char* text, size_t n) {
    History& h = g_stats.history;
    int32_t today = today_locked();
    each_line(text, n, [&](const char* line) {
        int32_t last_day = 0;
        if (key_seconds(line, "longest", &h.longest) || key_seconds(line, "session_sum", &h.session_sum) ||
            key_count(line, "sessions", &h.sessions) || key_count(line, "days", &h.days) ||
            key_count(line, "streak", &h.streak) || key_count(line, "best_streak", &h.best_streak))
            return;
        if (key_count(line, "last_day", &last_day)) {
            if (last_day <= today) h.last_day = last_day;
            return;
        }
        if (const char* p = after_key(line, "day")) {
            double day, seconds;
            if (next_number(&p, &day) && in_range(day) && day == std::floor(day) && day <= today &&
                next_number(&p, &seconds) && std::isfinite(seconds) && seconds >= 0 && seconds <= kDayMax)
                add_day(h.table, &h.count, (int32_t)day, seconds);
            return;
        }
        if (key_row(line, "heat", h.heat, kHeatCells)) return;
        key_row(line, "style", h.style, kPlayStyles);
    });
}

int character_index(const char* name) {
    for (int i = 0; i < kPlayCharacters; i++)
        if (strcmp(name, kCharacterNames[i]) == 0) return i;
    return -1;
}

// Lines "name = seconds" until one does not have that form; names are
// letters only (at most 31).
void parse_characters(const char* text, size_t n) {
    bool going = true;
    each_line(text, n, [&](const char* line) {
        if (!going) return;
        const char* p = line;
        while (*p == ' ' || *p == '\t') p++;
        char name[32];
        size_t len = 0;
        while (((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z')) && len < sizeof name - 1) name[len++] = *p++;
        name[len] = 0;
        double v;
        const char* value = len ? after_key(p, "") : nullptr;
        if (!value || !next_number(&value, &v)) {
            going = false;
            return;
        }
        int i = character_index(name);
        if (i >= 0 && in_range(v) && v > 0) g_stats.characters.seconds[i] = v;
    });
}

// ---- Writing ----

struct Text {
    char* out;
    size_t size, n;
    bool ok;
};

void put(Text* t, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void put(Text* t, const char* fmt, ...) {
    if (!t->ok) return;
    va_list ap;
    va_start(ap, fmt);
    int w = vsnprintf(t->out + t->n, t->size - t->n, fmt, ap);
    va_end(ap);
    if (w < 0 || (size_t)w >= t->size - t->n) {
        t->ok = false;
        return;
    }
    t->n += (size_t)w;
}

void format_playtime(Text* t) { put(t, "total_seconds = %.0f\n", g_stats.play.total); }

void format_history(Text* t) {
    const History& h = g_stats.history;
    double sum = h.session_sum + (h.session_counted ? g_stats.play.session : 0);
    put(t, "longest = %.0f\nsession_sum = %.0f\nsessions = %d\ndays = %d\nstreak = %d\nbest_streak = %d\n",
        h.longest, sum, h.sessions, h.days, h.streak, h.best_streak);
    put(t, "last_day = %ld\n", (long)h.last_day);
    for (int i = 0; i < h.count; i++) put(t, "day = %ld %.0f\n", (long)h.table[i].day, h.table[i].seconds);
    put(t, "heat =");
    for (double v : h.heat) put(t, " %.0f", v);
    put(t, "\nstyle =");
    for (double v : h.style) put(t, " %.0f", v);
    put(t, "\n");
}

void format_characters(Text* t) {
    for (int i = 0; i < kPlayCharacters; i++)
        put(t, "%s = %.0f\n", kCharacterNames[i], g_stats.characters.seconds[i]);
}

// One file's table row: where it lives, its state, how it is read and
// written (both under the state lock) and its exit handler.
struct StatsFile {
    const char* path;
    FileState* (*state)();
    void (*parse)(const char* text, size_t n);
    void (*format)(Text* t);
    void (*at_exit)(int status, void* arg);
};

void playtime_at_exit(int, void*) { playtime_save(); }
void history_at_exit(int, void*) { history_save(); }
void characters_at_exit(int, void*) { character_time_save(); }

const StatsFile kPlaytimeFile = {"playtime.txt", [] { return &g_stats.play.file; }, parse_playtime,
                                 format_playtime, playtime_at_exit};
const StatsFile kHistoryFile = {"history.txt", [] { return &g_stats.history.file; }, parse_history,
                                format_history, history_at_exit};
const StatsFile kCharactersFile = {"character.txt", [] { return &g_stats.characters.file; }, parse_characters,
                                   format_characters, characters_at_exit};

// Reads the file the first time it is needed (without the lock: the
// presenting thread may wait on it) and registers its exit handler. The
// renderer registers its own handler, which ends the process, before the
// menu is first drawn: this one, registered later, runs before it.
void ensure_loaded(const StatsFile& f) {
    {
        std::lock_guard<std::mutex> hold(g_stats.lock);
        if (f.state()->loaded) return;
    }
    char* text = nullptr;
    size_t n = 0;
    bool got = plat_read_file(AT_FDCWD, f.path, O_NOFOLLOW, kFileMax, &text, &n);
    if (!got && errno != ENOENT) rt_log("[stats] %s cannot be read (error %d): starting from zero\n", f.path, errno);
    bool add_handler = false;
    {
        std::lock_guard<std::mutex> hold(g_stats.lock);
        FileState* s = f.state();
        if (!s->loaded) {
            if (got) f.parse(text, n);
            s->loaded = true;
            s->last_save = now_seconds();
            add_handler = !s->at_exit_added;
            s->at_exit_added = true;
        }
    }
    free(text);
    if (add_handler) plat_exit_handler_add(f.at_exit);
}

bool save(const StatsFile& f) {
    std::lock_guard<std::mutex> writer(g_stats.file_lock);
    char bytes[8192];
    Text t{bytes, sizeof bytes, 0, true};
    uint64_t version;
    {
        std::lock_guard<std::mutex> hold(g_stats.lock);
        FileState* s = f.state();
        if (!s->loaded || s->version == s->saved_version) return true;
        f.format(&t);
        version = s->version;
    }
    bool ok = t.ok && file_replace(f.path, bytes, t.n, 0644);
    if (!ok) {
        rt_log("[stats] %s could not be written (error %d): kept for the next save\n", f.path, errno);
        return false;
    }
    std::lock_guard<std::mutex> hold(g_stats.lock);
    f.state()->saved_version = version;
    return true;
}

// The once-a-minute saves run on a worker of their own: a save syncs the
// file to disk, which takes milliseconds, and the presenting thread must
// not wait for it. The worker is started on the first save asked for and
// lives as long as the process; the exit handlers save on their own thread
// (file_lock makes them wait for a write the worker has begun).
struct Saver {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // the two fields below
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
    const StatsFile* wanted[3] = {};  // files asked for, not yet taken
    bool started = false;
};
Saver g_saver;

void* saver_main(void*) {
    for (;;) {
        const StatsFile* files[3];
        pthread_mutex_lock(&g_saver.lock);
        while (!g_saver.wanted[0] && !g_saver.wanted[1] && !g_saver.wanted[2])
            pthread_cond_wait(&g_saver.wake, &g_saver.lock);
        memcpy(files, g_saver.wanted, sizeof files);
        memset(g_saver.wanted, 0, sizeof g_saver.wanted);
        pthread_mutex_unlock(&g_saver.lock);
        for (const StatsFile* f : files)
            if (f) save(*f);
    }
    return nullptr;
}

// Hands the file to the worker (slot 0-2: play time, history, characters);
// saves it here when no worker can start.
void save_later(const StatsFile& f, int slot) {
    pthread_mutex_lock(&g_saver.lock);
    if (!g_saver.started) g_saver.started = plat_thread_detached(saver_main, nullptr);
    bool started = g_saver.started;
    if (started) {
        g_saver.wanted[slot] = &f;
        pthread_cond_signal(&g_saver.wake);
    }
    pthread_mutex_unlock(&g_saver.lock);
    if (!started) save(f);
}

// Under the lock after a change: whether the file is due for its
// once-a-minute save (which the caller asks for after letting go of the
// lock).
bool changed_locked(FileState* s) {
    s->version++;
    double now = now_seconds();
    if (now - s->last_save <= kSaveEvery) return false;
    s->last_save = now;
    return true;
}

}  // namespace

void play_stats_set_clock(const PlayStatsClock& clock) {
    std::lock_guard<std::mutex> hold(g_stats.lock);
    g_stats.clock = clock;
    g_stats.local = LocalCache{};
}

int32_t play_stats_day_number(int64_t wall_seconds) {
    std::lock_guard<std::mutex> hold(g_stats.lock);
    return day_of_locked(wall_seconds);
}

void play_stats_forget() {
    std::lock_guard<std::mutex> files(g_stats.file_lock);
    std::lock_guard<std::mutex> hold(g_stats.lock);
    bool added[3] = {g_stats.play.file.at_exit_added, g_stats.history.file.at_exit_added,
                     g_stats.characters.file.at_exit_added};
    g_stats.play = PlayTime{};
    g_stats.history = History{};
    g_stats.characters = Characters{};
    g_stats.local = LocalCache{};
    g_stats.play.file.at_exit_added = added[0];
    g_stats.history.file.at_exit_added = added[1];
    g_stats.characters.file.at_exit_added = added[2];
}

// ---- Play time ----

void playtime_update(bool counting) {
    ensure_loaded(kPlaytimeFile);
    bool due = false;
    {
        std::lock_guard<std::mutex> hold(g_stats.lock);
        PlayTime& p = g_stats.play;
        double now = now_seconds();
        double dt = p.have_previous ? now - p.previous : 0;
        if (!(dt > 0)) dt = 0;
        if (dt > kFrameMax) dt = kFrameMax;
        p.previous = now;
        p.have_previous = true;
        p.frame = 0;
        if (counting && dt > 0) {
            p.total += dt;
            p.session += dt;
            p.frame = dt;
            due = changed_locked(&p.file);
        }
    }
    if (due) save_later(kPlaytimeFile, 0);
}

double playtime_frame_seconds() {
    std::lock_guard<std::mutex> hold(g_stats.lock);
    return g_stats.play.frame;
}

double playtime_session_seconds() {
    std::lock_guard<std::mutex> hold(g_stats.lock);
    return g_stats.play.session;
}

double playtime_total() {
    ensure_loaded(kPlaytimeFile);
    std::lock_guard<std::mutex> hold(g_stats.lock);
    return g_stats.play.total;
}

bool playtime_save() { return save(kPlaytimeFile); }

// ---- History ----

void history_update(int style) {
    ensure_loaded(kHistoryFile);
    bool due = false;
    {
        std::lock_guard<std::mutex> hold(g_stats.lock);
        History& h = g_stats.history;
        double s = g_stats.play.frame;
        if (s == 0) return;
        LocalHour local;
        if (!local_hour_locked(g_stats.clock.wall_seconds(), &local)) return;
        int32_t today = local.day;
        if (!h.session_counted) {
            h.session_counted = true;
            h.sessions++;
            if (today != h.last_day) {
                h.days++;
                h.streak = today == h.last_day + 1 ? h.streak + 1 : 1;
                if (h.streak > h.best_streak) h.best_streak = h.streak;
                h.last_day = today;
            }
        }
        if (g_stats.play.session > h.longest) h.longest = g_stats.play.session;
        // The table stays sorted: a clock set back to a day no longer at its
        // end adds to that day's entry when it is there, else to nothing.
        DayEntry* hit = nullptr;
        for (int i = 0; i < h.count; i++)
            if (h.table[i].day == today) hit = &h.table[i];
        if (!hit && (h.count == 0 || today > h.table[h.count - 1].day)) {
            if (h.count == kHistoryDays) {
                memmove(h.table, h.table + 1, sizeof h.table[0] * (kHistoryDays - 1));
                h.count--;
            }
            h.table[h.count] = {today, 0};
            hit = &h.table[h.count++];
        }
        if (hit) hit->seconds += s;
        h.heat[local.weekday * 24 + local.hour] += s;
        if (style >= 0 && style < kPlayStyles) h.style[style] += s;
        due = changed_locked(&h.file);
    }
    if (due) save_later(kHistoryFile, 1);
}

namespace {

double average_locked() {
    const History& h = g_stats.history;
    if (h.sessions <= 0) return 0;
    return (h.session_sum + (h.session_counted ? g_stats.play.session : 0)) / h.sessions;
}

// The streak while its last day is today or yesterday, else 0.
int32_t streak_locked(int32_t today) {
    const History& h = g_stats.history;
    return h.last_day == today || h.last_day == today - 1 ? h.streak : 0;
}

// One field of the history, loaded on first use.
template <typename T>
T history_field(T History::*field) {
    ensure_loaded(kHistoryFile);
    std::lock_guard<std::mutex> hold(g_stats.lock);
    return g_stats.history.*field;
}

}  // namespace

double history_longest() { return history_field(&History::longest); }

double history_average_session() {
    ensure_loaded(kHistoryFile);
    std::lock_guard<std::mutex> hold(g_stats.lock);
    return average_locked();
}

int32_t history_sessions() { return history_field(&History::sessions); }

int32_t history_days() { return history_field(&History::days); }

int32_t history_best_streak() { return history_field(&History::best_streak); }

int32_t history_streak() {
    ensure_loaded(kHistoryFile);
    std::lock_guard<std::mutex> hold(g_stats.lock);
    return streak_locked(today_locked());
}

double history_day_seconds(int days_ago) {
    ensure_loaded(kHistoryFile);
    std::lock_guard<std::mutex> hold(g_stats.lock);
    const History& h = g_stats.history;
    int64_t day = (int64_t)today_locked() - days_ago;
    for (int i = 0; i < h.count; i++)
        if (h.table[i].day == day) return h.table[i].seconds;
    return 0;
}

int history_weekday(int days_ago) {
    int64_t day;
    {
        std::lock_guard<std::mutex> hold(g_stats.lock);
        day = (int64_t)today_locked() - days_ago;
    }
    return weekday_of(day);
}

double history_heat(int weekday, int hour) {
    if (weekday < 0 || weekday > 6 || hour < 0 || hour > 23) return 0;
    ensure_loaded(kHistoryFile);
    std::lock_guard<std::mutex> hold(g_stats.lock);
    return g_stats.history.heat[weekday * 24 + hour];
}

double history_style_seconds(int style) {
    if (style < 0 || style >= kPlayStyles) return 0;
    ensure_loaded(kHistoryFile);
    std::lock_guard<std::mutex> hold(g_stats.lock);
    return g_stats.history.style[style];
}

void play_stats_view(PlayStatsView* out) {
    ensure_loaded(kPlaytimeFile);
    ensure_loaded(kHistoryFile);
    ensure_loaded(kCharactersFile);
    std::lock_guard<std::mutex> hold(g_stats.lock);
    const History& h = g_stats.history;
    out->session = g_stats.play.session;
    out->total = g_stats.play.total;
    out->longest = h.longest;
    out->average_session = average_locked();
    out->sessions = h.sessions;
    out->days = h.days;
    out->best_streak = h.best_streak;
    int32_t today = today_locked();
    out->streak = streak_locked(today);
    for (int i = 0; i < kViewDays; i++) {
        int64_t day = (int64_t)today - (kViewDays - 1 - i);
        out->day_seconds[i] = 0;
        for (int k = 0; k < h.count; k++)
            if (h.table[k].day == day) out->day_seconds[i] = h.table[k].seconds;
        out->day_weekday[i] = weekday_of(day);
    }
    memcpy(out->heat, h.heat, sizeof out->heat);
    memcpy(out->characters, g_stats.characters.seconds, sizeof out->characters);
}

const char* game_style_name(int style) { return style >= 0 && style < kPlayStyles ? kStyleNames[style] : ""; }

bool history_save() { return save(kHistoryFile); }

// ---- Characters ----

void character_time_update(int character) {
    ensure_loaded(kCharactersFile);
    bool due = false;
    {
        std::lock_guard<std::mutex> hold(g_stats.lock);
        double s = g_stats.play.frame;
        if (s == 0 || character < 0 || character >= kPlayCharacters) return;
        g_stats.characters.seconds[character] += s;
        due = changed_locked(&g_stats.characters.file);
    }
    if (due) save_later(kCharactersFile, 2);
}

const char* character_name(int index) {
    return index >= 0 && index < kPlayCharacters ? kCharacterNames[index] : "";
}

double character_time_get(int index) {
    if (index < 0 || index >= kPlayCharacters) return 0;
    ensure_loaded(kCharactersFile);
    std::lock_guard<std::mutex> hold(g_stats.lock);
    return g_stats.characters.seconds[index];
}

bool character_time_top(char* name, size_t name_size, char* duration, size_t duration_size) {
    int best = -1;
    double best_seconds = 0;
    for (int i = 0; i < kPlayCharacters; i++) {
        double s = character_time_get(i);
        if (s >= 1 && s > best_seconds) {
            best = i;
            best_seconds = s;
        }
    }
    if (best < 0) return false;
    snprintf(name, name_size, "%s", kCharacterNames[best]);
    format_duration(best_seconds, duration, duration_size);
    return true;
}

bool character_time_save() { return save(kCharactersFile); }

void format_duration(double seconds, char* out, size_t size) {
    if (size == 0) return;
    // Whole minutes; a value that is not a number, below zero or beyond any
    // play time counts as none or is held at the bound before the cast.
    double m = std::isfinite(seconds) && seconds > 0 ? std::floor(seconds / 60) : 0;
    if (m > 1e12) m = 1e12;
    long minutes = (long)m;
    if (minutes < 1)
        snprintf(out, size, "Under 1 min");
    else if (minutes < 60)
        snprintf(out, size, "%ld min", minutes);
    else
        snprintf(out, size, "%ld h %ld min", minutes / 60, minutes % 60);
}
