// The player's own play statistics, kept apart from the game's save data in
// three text files of the data folder (the current folder):
//   "playtime.txt"  total seconds played;
//   "history.txt"   sessions, days played, day streaks, the last 30 days, an
//                   hour-of-week heat map and seconds per game style;
//   "character.txt" seconds played with each of the four characters.
//
// The menu's frame function calls the three updates once for every game
// frame it draws over (also while the menu is closed), in the order play
// time, history, characters. Each file is read once on first use, written
// at most once a minute while play goes on (by a worker thread: a synced
// write takes milliseconds) and once more at exit (an exit handler
// registered by its loader, after the renderer's, so it runs before the
// renderer ends the process). Files are replaced whole (temporary, fsync,
// rename); a failed write keeps the data dirty for the next try.
//
// The updates and readers run on the presenting thread, the saves on the
// worker and on whichever thread ends the process: every field is guarded
// by one mutex, and a save writes a snapshot taken under it (the file
// itself is written without it).
//
// Values read from the files are checked before use: finite, in range (a
// value outside 0 <= v < 1e9 is dropped; play time and characters need
// v > 0), lines longer than 2047 characters are skipped whole, days are
// sorted, unique and never after today.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kPlayCharacters = 4;
constexpr int kPlayStyles = 5;
constexpr int kHistoryDays = 30;

// The clocks the statistics read: a monotonic frame clock and the wall clock
// (seconds since 1970, UTC) whose local date and hour (TZ) give days,
// weekdays and the heat map. A day number counts days from 1970-01-01 to the
// local calendar date, so a day of 23 or 25 hours is still one day.
struct PlayStatsClock {
    uint64_t (*monotonic_ns)();
    int64_t (*wall_seconds)();
};
// Replaces the clocks (plat_now_ns and time() until then).
void play_stats_set_clock(const PlayStatsClock& clock);

// Drops what was read and counted without saving it, so that the next use
// reads the files again from the current folder (a test that writes its own
// files after earlier frames read others).
void play_stats_forget();

// The local day number of a wall-clock time.
int32_t play_stats_day_number(int64_t wall_seconds);

// ---- Play time ----
// Per frame: the time since the previous update (at most 0.25 s) is credited
// when counting (the window has focus, is not minimised, and no menu,
// keyboard overlay or busy screen is shown).
void playtime_update(bool counting);
double playtime_frame_seconds();    // credited in the current frame, 0 when it did not count
double playtime_session_seconds();  // since this process started
double playtime_total();            // all time (loads the file on first use)

// ---- History ----
// Per frame, after playtime_update: style is the game's current style 0-4
// (another value counts for no style).
void history_update(int style);
double history_longest();
double history_average_session();  // 0 without sessions
int32_t history_sessions();
int32_t history_days();
int32_t history_best_streak();
// The streak while its last day is today or yesterday, else 0.
int32_t history_streak();
// Seconds played on the day that many days before today; 0 when not kept.
double history_day_seconds(int days_ago);
// The weekday (0 = Sunday) of the day that many days before today.
int history_weekday(int days_ago);
double history_heat(int weekday, int hour);  // 0 out of range
double history_style_seconds(int style);      // 0 out of range
const char* game_style_name(int style);       // "" out of range

// Everything the Stats page shows, copied at once (one lock and one look at
// the local date, where the readers above take them per value).
constexpr int kViewDays = 14;
struct PlayStatsView {
    double session, total;  // playtime_session_seconds, playtime_total
    double longest, average_session;
    int32_t sessions, days, streak, best_streak;
    double day_seconds[kViewDays];  // oldest first: the last one is today
    int day_weekday[kViewDays];     // 0 = Sunday
    double heat[7][24];             // weekday (0 = Sunday) x local hour
    double characters[kPlayCharacters];
};
void play_stats_view(PlayStatsView* out);

// ---- Characters ----
// Per frame, after playtime_update: character is the game's current
// character 0-3 (another value counts for none).
void character_time_update(int character);
const char* character_name(int index);  // "" out of range
double character_time_get(int index);   // 0 out of range
// The character with the most time of at least 1 s (the earlier one on a
// tie), its name and its time as a duration text; false when none has 1 s.
bool character_time_top(char* name, size_t name_size, char* duration, size_t duration_size);

// "Under 1 min", "%ld min" or "%ld h %ld min" of whole minutes.
void format_duration(double seconds, char* out, size_t size);

// Write the file when it holds changes; false when that failed.
bool playtime_save();
bool history_save();
bool character_time_save();
