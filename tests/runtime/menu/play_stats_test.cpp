#include "menu/play_stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/test_child.h"
#include "support/test_files.h"
#include "support/test_output.h"

namespace {

// The clocks the statistics read in these tests.
std::atomic<uint64_t> g_mono{1000000000ull};
std::atomic<int64_t> g_wall{0};
uint64_t test_mono() { return g_mono.load(); }
int64_t test_wall() { return g_wall.load(); }

int64_t utc(int y, int mon, int d, int h, int min) {
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = min;
    return (int64_t)timegm(&tm);
}

// 2026-06-10 12:00 UTC: day D of the tests that run in UTC.
const int64_t kNoonD = utc(2026, 6, 10, 12, 0);
const int32_t kDayD = (int32_t)(kNoonD / 86400);

// One frame drawn over the game.
void frame(bool counting, int style = 0, int character = 0) {
    playtime_update(counting);
    history_update(style);
    character_time_update(character);
}

// seconds of play in frames of 0.25 s, after a frame that does not count (a
// pause before it).
void play(double seconds, int style = 0, int character = 0) {
    frame(false, style, character);
    for (int i = 0; i < (int)std::lround(seconds * 4); i++) {
        g_mono += 250000000ull;
        frame(true, style, character);
    }
}

// Waits (at most 10 s) until the file exists.
bool wait_for_file(const std::string& path) {
    for (int i = 0; i < 1000; i++) {
        if (exists(path)) return true;
        usleep(10000);
    }
    return false;
}

// fn in a fresh process (the statistics are read once per process) whose
// data folder is dir, with TZ set and the test clocks at wall; the process
// ends through exit(), so the exit handlers run, with fn's answer.
template <typename Fn>
void in_process(const TempDir& dir, const char* tz, int64_t wall, Fn fn) {
    ForkedChild child = run_forked([&]() -> int {
        CHILD_CHECK(chdir(dir.path.c_str()) == 0);
        setenv("TZ", tz, 1);
        tzset();
        g_wall = wall;
        play_stats_set_clock({test_mono, test_wall});
        exit(fn() ? 0 : 1);
    });
    ASSERT_EQ(child.code, 0) << child.out;
}

TEST(PlayStats, PlayTimeFileValues) {
    struct Case {
        const char* file;
        double total;
    } cases[] = {
        {"total_seconds = 90\n", 90},
        {"total_seconds = 120", 120},  // no final line feed
        {"total_seconds = -5\n", 0},
        {"total_seconds = 2e9\n", 0},
        {"total_seconds = nan\n", 0},
        {"total_seconds = inf\n", 0},
        {"total_seconds = 1e999\n", 0},
        {"total_seconds = 0\n", 0},
        {"seconds = 40\n", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir / "playtime.txt", c.file);
        in_process(dir, "UTC", kNoonD, [&] { return playtime_total() == c.total; });
    }
}

TEST(PlayStats, AFirstRunOf90SecondsIsWrittenAtExit) {
    TempDir dir;
    in_process(dir, "UTC", kNoonD, [] {
        play(90);
        return true;
    });
    EXPECT_EQ(read_file(dir / "playtime.txt"), "total_seconds = 90\n");
    EXPECT_EQ(read_file(dir / "character.txt"), "Mario = 90\nLuigi = 0\nToad = 0\nToadette = 0\n");
    std::string history = read_file(dir / "history.txt");
    EXPECT_NE(history.find("longest = 90\nsession_sum = 90\nsessions = 1\ndays = 1\nstreak = 1\nbest_streak = 1\n"
                           "last_day = " +
                           std::to_string(kDayD) + "\nday = " + std::to_string(kDayD) + " 90\nheat ="),
              std::string::npos)
        << history;
    EXPECT_NE(history.find("\nstyle = 90 0 0 0 0\n"), std::string::npos) << history;
}

TEST(PlayStats, SavedOnceAMinuteWhilePlaying) {
    TempDir dir;
    in_process(dir, "UTC", kNoonD, [&] {
        play(59);
        CHILD_CHECK(!exists(dir / "playtime.txt"));
        // The frame past 60 s has the files written by the saver, with what
        // was counted when it wrote them.
        play(2);
        CHILD_CHECK(wait_for_file(dir / "playtime.txt") && wait_for_file(dir / "history.txt") &&
                    wait_for_file(dir / "character.txt"));
        std::string first = read_file(dir / "playtime.txt");
        double saved = -1;
        CHILD_CHECK(sscanf(first.c_str(), "total_seconds = %lf", &saved) == 1);
        CHILD_CHECK(saved >= 60 && saved <= 61);
        play(30);  // not a minute since that save: nothing more is written
        CHILD_CHECK(read_file(dir / "playtime.txt") == first);
        return true;
    });
    EXPECT_EQ(read_file(dir / "playtime.txt"), "total_seconds = 91\n");
}

TEST(PlayStats, AFailedWriteKeepsTheFileAndTheChanges) {
    TempDir dir;
    write_file(dir / "playtime.txt", "total_seconds = 500\n");
    in_process(dir, "UTC", kNoonD, [&] {
        play(10);
        // A folder with something in it where the temporary goes: the write
        // cannot happen.
        CHILD_CHECK(mkdir((dir / "playtime.txt.tmp").c_str(), 0700) == 0);
        CHILD_CHECK(mkdir((dir / "playtime.txt.tmp/kept").c_str(), 0700) == 0);
        CHILD_CHECK(!playtime_save());
        CHILD_CHECK(read_file(dir / "playtime.txt") == "total_seconds = 500\n");
        CHILD_CHECK(rmdir((dir / "playtime.txt.tmp/kept").c_str()) == 0);
        CHILD_CHECK(rmdir((dir / "playtime.txt.tmp").c_str()) == 0);
        CHILD_CHECK(playtime_save());
        CHILD_CHECK(read_file(dir / "playtime.txt") == "total_seconds = 510\n");
        return true;
    });
}

std::string day_line(int offset, const char* seconds) {
    return "day = " + std::to_string(kDayD + offset) + " " + seconds + "\n";
}

TEST(PlayStats, HistoryFileValues) {
    struct Case {
        const char* name;
        std::string file;
        int sessions, days, best;
        double longest;
        double day_seconds[4];  // 0 to 3 days ago
        double heat[4];         // Sunday, hours 0 to 3
        double style[3];
    } cases[] = {
        {"valid", "longest = 3600\nsessions = 12\ndays = 4\nbest_streak = 3\n" + day_line(-2, "70") +
                      "heat = 1 2 3 4\nstyle = 5 6 7\n",
         12, 4, 3, 3600, {0, 0, 70, 0}, {1, 2, 3, 4}, {5, 6, 7}},
        {"below zero", "longest = -5\nsessions = -5\ndays = -1\nbest_streak = -3\n" + day_line(-1, "-4"), 0, 0, 0, 0,
         {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0}},
        {"too large", "longest = 2e9\nsessions = 2e9\ndays = 2000000000\n" + day_line(-1, "200000"), 0, 0, 0, 0,
         {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0}},
        {"2^40 sessions", "sessions = 1099511627776\n", 0, 0, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0}},
        {"not numbers", "longest = nan\nsession_sum = inf\nbest_streak = nan\nsessions = -inf\n" + day_line(0, "nan"),
         0, 0, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0}},
        {"rows stop at a value out of range", "heat = 1 2 nan 4\nstyle = 5 -1 7\n", 0, 0, 0, 0, {0, 0, 0, 0},
         {1, 2, 0, 0}, {5, 0, 0}},
        {"unsorted, duplicate and future days",
         day_line(-1, "100") + day_line(0, "50") + day_line(-3, "30") + day_line(-1, "999") + day_line(2, "70"), 0, 0,
         0, 0, {50, 100, 0, 30}, {0, 0, 0, 0}, {0, 0, 0}},
        // The part of an overlong line past 2047 characters is not a line
        // of its own, and a long heat row is not half read.
        {"5,000-character lines",
         std::string(2047, '#') + "days = 5\nsessions = 3\nheat =" + [] {
             std::string row;
             for (int i = 0; i < 2500; i++) row += " 1";
             return row;
         }() + "\n",
         3, 0, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0}},
        {"no final line feed", "sessions = 4\nlongest = 20", 4, 0, 0, 20, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "history.txt", c.file);
        in_process(dir, "UTC", kNoonD, [&] {
            CHILD_CHECK(history_sessions() == c.sessions);
            CHILD_CHECK(history_days() == c.days);
            CHILD_CHECK(history_best_streak() == c.best);
            CHILD_CHECK(history_longest() == c.longest);
            for (int ago = 0; ago < 4; ago++) CHILD_CHECK(history_day_seconds(ago) == c.day_seconds[ago]);
            CHILD_CHECK(history_day_seconds(-2) == 0);
            for (int h = 0; h < 4; h++) CHILD_CHECK(history_heat(0, h) == c.heat[h]);
            for (int s = 0; s < 3; s++) CHILD_CHECK(history_style_seconds(s) == c.style[s]);
            return true;
        });
    }
}

TEST(PlayStats, DaysAreWrittenBackSortedAndUnique) {
    TempDir dir;
    write_file(dir / "history.txt",
               day_line(-1, "100") + day_line(0, "50") + day_line(-3, "30") + day_line(-1, "999") + day_line(2, "70"));
    in_process(dir, "UTC", kNoonD, [] {
        play(10);
        return true;
    });
    std::string text = read_file(dir / "history.txt");
    EXPECT_NE(text.find("\n" + day_line(-3, "30") + day_line(-1, "100") + day_line(0, "60") + "heat ="),
              std::string::npos)
        << text;
}

TEST(PlayStats, CharacterFileValues) {
    struct Case {
        const char* file;
        double seconds[4];
    } cases[] = {
        // An unknown name is passed over; the first line of another form
        // ends the reading.
        {"Mario = 30\nBowser = 10\nLuigi = 20\nnot a line\nToad = 5\n", {30, 20, 0, 0}},
        {"Mario = -5\nLuigi = nan\nToad = 2e9\nToadette = 7", {0, 0, 0, 7}},
        {"Marioooooooooooooooooooooooooooooooooo = 5\nLuigi = 3\n", {0, 0, 0, 0}},
        {"mario = 5\nToadette = inf\nToad = 9\n", {0, 0, 9, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        write_file(dir / "character.txt", c.file);
        in_process(dir, "UTC", kNoonD, [&] {
            for (int i = 0; i < 4; i++) CHILD_CHECK(character_time_get(i) == c.seconds[i]);
            return true;
        });
    }
}

// Sessions (one process each) at the given times; then, at query, the
// accessors.
struct StreakCase {
    const char* name;
    const char* tz;
    std::vector<int64_t> sessions;
    int64_t query;
    int days, streak, best;
};

TEST(PlayStats, DaysAndStreaks) {
    const int64_t day = 86400;
    StreakCase cases[] = {
        {"D, D+1, D+3", "UTC", {kNoonD, kNoonD + day, kNoonD + 3 * day}, kNoonD + 3 * day, 3, 1, 2},
        {"the day after the last", "UTC", {kNoonD, kNoonD + day, kNoonD + 3 * day}, kNoonD + 4 * day, 3, 1, 2},
        {"two days after the last", "UTC", {kNoonD, kNoonD + day, kNoonD + 3 * day}, kNoonD + 5 * day, 3, 0, 2},
        {"three days in a row", "UTC", {kNoonD, kNoonD + day, kNoonD + 2 * day}, kNoonD + 2 * day, 3, 3, 3},
        {"two sessions in a day", "UTC", {kNoonD, kNoonD + 3600}, kNoonD + 7200, 1, 1, 1},
        // 2026-11-01 has 25 hours in New York: 00:10 EDT and 23:50 EST are one
        // local day, though they are more than 24 hours apart (and two UTC
        // days).
        {"a day of 25 hours", "EST5EDT,M3.2.0,M11.1.0", {utc(2026, 11, 1, 4, 10), utc(2026, 11, 2, 4, 50)},
         utc(2026, 11, 2, 4, 55), 1, 1, 1},
        // 2026-03-08 has 23 hours: 23:30 EST on the 7th and 23:30 EDT on the 8th.
        {"a day of 23 hours", "EST5EDT,M3.2.0,M11.1.0", {utc(2026, 3, 8, 4, 30), utc(2026, 3, 9, 3, 30)},
         utc(2026, 3, 9, 3, 40), 2, 2, 2},
        // 08:00 and 10:00 in Tokyo are one day, on both sides of UTC midnight.
        {"TZ ahead of UTC", "JST-9", {utc(2026, 6, 9, 23, 0), utc(2026, 6, 10, 1, 0)}, utc(2026, 6, 10, 2, 0), 1, 1, 1},
        // 23:00 and 01:00 in Los Angeles are two days within one UTC day.
        {"TZ behind UTC", "PST8PDT,M3.2.0,M11.1.0", {utc(2026, 6, 10, 6, 0), utc(2026, 6, 10, 8, 0)},
         utc(2026, 6, 10, 9, 0), 2, 2, 2},
    };
    for (const StreakCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (int64_t at : c.sessions)
            in_process(dir, c.tz, at, [] {
                play(5);
                return true;
            });
        in_process(dir, c.tz, c.query, [&] {
            CHILD_CHECK(history_sessions() == (int)c.sessions.size());
            CHILD_CHECK(history_days() == c.days);
            CHILD_CHECK(history_streak() == c.streak);
            CHILD_CHECK(history_best_streak() == c.best);
            return true;
        });
    }
}

// The local date and hour of a wall-clock time as the C library gives them
// with the zone read afresh.
struct LocalRef {
    int32_t day;
    int weekday, hour;
};
LocalRef local_ref(int64_t wall) {
    tzset();
    time_t t = (time_t)wall;
    struct tm tm;
    localtime_r(&t, &tm);
    struct tm date = {};
    date.tm_year = tm.tm_year;
    date.tm_mon = tm.tm_mon;
    date.tm_mday = tm.tm_mday;
    return {(int32_t)(timegm(&date) / 86400), tm.tm_wday, tm.tm_hour};
}

// One process whose clock and TZ move from step to step (TZ changed without
// telling anyone, as a player's environment would): every step's day number
// and heat-map cell are those of the local time at that moment, across hour
// and day ends, changes of offset (by an hour and by half an hour) and
// changes of TZ.
TEST(PlayStats, TheLocalDateFollowsTheClockAndTz) {
    const char* ny = "EST5EDT,M3.2.0,M11.1.0";
    const char* lord_howe = "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0";  // half an hour of daylight saving
    const int64_t spring = utc(2026, 3, 8, 7, 0);                     // 02:00 EST becomes 03:00 EDT
    const int64_t autumn = utc(2026, 11, 1, 6, 0);                    // 02:00 EDT becomes 01:00 EST
    const int64_t half = utc(2026, 10, 3, 15, 30);                    // 02:00 becomes 02:30 on Lord Howe
    struct Step {
        const char* tz;
        int64_t wall;
    } steps[] = {
        {"UTC", kNoonD},
        {"UTC", kNoonD + 3599},
        {"UTC", kNoonD + 3600},
        {"UTC", utc(2026, 6, 10, 23, 59) + 59},
        {"UTC", utc(2026, 6, 11, 0, 0)},
        {"JST-9", utc(2026, 6, 11, 0, 0)},  // the same moment, another zone
        {"JST-9", utc(2026, 6, 11, 14, 59) + 59},
        {"JST-9", utc(2026, 6, 11, 15, 0)},
        {ny, spring - 1},
        {ny, spring},
        {ny, spring + 1},
        {ny, autumn - 1},
        {ny, autumn},
        {ny, autumn + 3599},
        {ny, autumn + 3600},
        {ny, utc(2026, 11, 2, 4, 59) + 59},  // 23:59:59 EST, the end of the 25-hour day
        {ny, utc(2026, 11, 2, 5, 0)},
        {lord_howe, half - 1},
        {lord_howe, half},
        {lord_howe, half - 600},  // back to 01:50, before the change
        {lord_howe, half + 1799},
        {lord_howe, half + 1800},
        {"UTC", half},
        {ny, kNoonD - 3 * 86400},  // the clock set back
    };
    TempDir dir;
    in_process(dir, "UTC", kNoonD, [&] {
        const char* before = "UTC";
        for (const Step& s : steps) {
            setenv("TZ", s.tz, 1);
            g_wall = s.wall;
            LocalRef want = local_ref(s.wall);
            // The library keeps the previous zone until someone reads TZ again.
            setenv("TZ", before, 1);
            tzset();
            setenv("TZ", s.tz, 1);
            before = s.tz;
            if (play_stats_day_number(s.wall) != want.day) {
                fprintf(stderr, "%s at %lld: day %d, want %d\n", s.tz, (long long)s.wall,
                        play_stats_day_number(s.wall), want.day);
                return false;
            }
            double heat = history_heat(want.weekday, want.hour);
            play(1);
            if (history_heat(want.weekday, want.hour) != heat + 1) {
                fprintf(stderr, "%s at %lld: cell %d/%d not credited\n", s.tz, (long long)s.wall, want.weekday,
                        want.hour);
                return false;
            }
        }
        return true;
    });
}

TEST(PlayStats, TheLastThirtyDaysAreKept) {
    TempDir dir;
    in_process(dir, "UTC", kNoonD, [] {
        // 31 days from D to D+31 without D+17; each day d gets d + 1 seconds.
        for (int d = 0; d <= 31; d++) {
            if (d == 17) continue;
            g_wall = kNoonD + (int64_t)d * 86400;
            play(d + 1);
        }
        CHILD_CHECK(history_day_seconds(0) == 32);
        CHILD_CHECK(history_day_seconds(14) == 0);  // D+17
        CHILD_CHECK(history_day_seconds(13) == 19);
        CHILD_CHECK(history_day_seconds(30) == 2);  // D+1
        CHILD_CHECK(history_day_seconds(31) == 0);  // D, the oldest, dropped
        CHILD_CHECK(history_sessions() == 1 && history_days() == 1);
        for (int ago : {0, 1, 6, 30}) {
            time_t t = (time_t)(g_wall.load() - (int64_t)ago * 86400);
            struct tm tm;
            gmtime_r(&t, &tm);
            CHILD_CHECK(history_weekday(ago) == tm.tm_wday);
        }
        return true;
    });
    std::string text = read_file(dir / "history.txt");
    EXPECT_EQ(count_of(text, "\nday = "), 30) << text;
    EXPECT_EQ(text.find("day = " + std::to_string(kDayD) + " "), std::string::npos);
}

TEST(PlayStats, HeatMapStylesAndCharacters) {
    TempDir dir;
    // Tuesday 2026-06-09 21:30 in New York (EDT) is Wednesday 01:30 UTC.
    in_process(dir, "EST5EDT,M3.2.0,M11.1.0", utc(2026, 6, 10, 1, 30), [] {
        play(8, 2, 1);
        play(4, 7, 3);   // a style the game does not have
        play(2, 4, -1);  // no character
        CHILD_CHECK(history_heat(2, 21) == 14);
        CHILD_CHECK(history_heat(3, 1) == 0);
        CHILD_CHECK(history_style_seconds(2) == 8 && history_style_seconds(4) == 2);
        CHILD_CHECK(history_style_seconds(0) == 0 && history_style_seconds(5) == 0 && history_style_seconds(-1) == 0);
        CHILD_CHECK(history_heat(7, 0) == 0 && history_heat(0, 24) == 0 && history_heat(-1, 3) == 0);
        CHILD_CHECK(character_time_get(1) == 8 && character_time_get(3) == 4 && character_time_get(0) == 0);
        CHILD_CHECK(character_time_get(4) == 0 && character_time_get(-1) == 0);
        CHILD_CHECK(playtime_total() == 14 && playtime_session_seconds() == 14);
        CHILD_CHECK(history_longest() == 14 && history_average_session() == 14);
        return true;
    });
}

TEST(PlayStats, OnlyCountedFramesAreCreditedAndGapsAreCapped) {
    TempDir dir;
    in_process(dir, "UTC", kNoonD, [] {
        frame(true);
        g_mono += 5000000000ull;  // a hitch of 5 s counts 0.25 s
        frame(true);
        CHILD_CHECK(playtime_frame_seconds() == 0.25);
        g_mono += 100000000ull;
        frame(false);  // the menu is open
        CHILD_CHECK(playtime_frame_seconds() == 0);
        g_mono -= 50000000ull;  // a clock that goes back credits nothing
        frame(true);
        CHILD_CHECK(playtime_frame_seconds() == 0);
        CHILD_CHECK(playtime_total() == 0.25 && history_day_seconds(0) == 0.25 && character_time_get(0) == 0.25);
        return true;
    });
}

TEST(PlayStats, TopCharacter) {
    struct Case {
        const char* file;
        bool found;
        const char* name;
        const char* duration;
    } cases[] = {
        {"Mario = 30\nLuigi = 7200\nToad = 7200\n", true, "Luigi", "2 h 0 min"},
        {"Toadette = 1\n", true, "Toadette", "Under 1 min"},
        {"Mario = 0.5\n", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        write_file(dir / "character.txt", c.file);
        in_process(dir, "UTC", kNoonD, [&] {
            char name[16] = "", duration[32] = "";
            CHILD_CHECK(character_time_top(name, sizeof name, duration, sizeof duration) == c.found);
            CHILD_CHECK(strcmp(name, c.name) == 0 && strcmp(duration, c.duration) == 0);
            return true;
        });
    }
}

TEST(PlayStats, FormatDuration) {
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {
        {59, "Under 1 min"},      {60, "1 min"},       {3599, "59 min"},      {3600, "1 h 0 min"},
        {90061, "25 h 1 min"},    {-5, "Under 1 min"}, {NAN, "Under 1 min"}, {INFINITY, "Under 1 min"},
        {1e300, "16666666666 h 40 min"},
    };
    for (const Case& c : cases) {
        char out[32];
        format_duration(c.seconds, out, sizeof out);
        EXPECT_STREQ(out, c.text) << c.seconds;
    }
    char small[6];
    format_duration(3600, small, sizeof small);
    EXPECT_STREQ(small, "1 h 0");
}

// The exit handlers save from another thread while the presenting thread
// goes on counting: every file written is whole, and the last save holds
// everything counted.
TEST(PlayStats, SavesWhileFramesAreCounted) {
    TempDir dir;
    in_process(dir, "UTC", kNoonD, [&] {
        frame(false);
        std::atomic<bool> done{false};
        std::thread saver([&] {
            while (!done.load()) {
                playtime_save();
                history_save();
                character_time_save();
            }
        });
        for (int i = 0; i < 4000; i++) {
            g_mono += 250000000ull;
            frame(true);
        }
        done = true;
        saver.join();
        CHILD_CHECK(playtime_save() && history_save() && character_time_save());
        CHILD_CHECK(read_file(dir / "playtime.txt") == "total_seconds = 1000\n");
        CHILD_CHECK(read_file(dir / "character.txt").rfind("Mario = 1000\n", 0) == 0);
        CHILD_CHECK(read_file(dir / "history.txt").find("\nday = " + std::to_string(kDayD) + " 1000\n") !=
                    std::string::npos);
        return true;
    });
}

}  // namespace
