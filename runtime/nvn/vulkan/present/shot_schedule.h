// Which presented frames are saved as pictures, and under which names: the
// window shots (QUINTREL_WINDOW_SHOT, QUINTREL_SHOT_PATH) and the shots of
// the game texture (QUINTREL_SHOT_AT, QUINTREL_SCREENSHOT_EVERY with
// QUINTREL_SCREENSHOT_FROM). Pure decisions; the presenter reads the
// environment once and asks these.
#pragma once

#include <cstddef>
#include <cstdint>

// QUINTREL_WINDOW_SHOT: "first:last:step" or one frame number; first 0 = none.
struct WindowShotRange {
    long first, last, step;
};
WindowShotRange window_shot_parse(const char* text);
// Whether the frame numbered frame_number (counted from 0) is shot: n =
// frame_number + 1 is at least first, frame_number is below last and
// n - first is a multiple of step.
bool window_shot_due(const WindowShotRange& r, uint64_t frame_number);
// Whether a shot of frame n (counted from 1) is the range's last.
bool window_shot_last(const WindowShotRange& r, uint64_t n);

// The shot path: pattern with n put in its one integer conversion ("%d",
// "%05llu", ...); a pattern with no conversion, or anything other than one
// integer conversion, is used as it is ("%%" is a plain "%"). False when the
// path does not fit.
bool shot_path_format(const char* pattern, uint64_t n, char* out, size_t capacity);

// QUINTREL_SHOT_AT, a comma-separated ascending list: whether frame is listed,
// moving *cursor over the numbers already passed (and over frame's own).
bool shot_at_due(const char** cursor, uint64_t frame);

// QUINTREL_SCREENSHOT_EVERY = every (0 off) from QUINTREL_SCREENSHOT_FROM =
// from: the path of frame's shot ("build/frames/frame_%05llu.png" with a
// from, else "build/frame_%05llu.png"), false when it is not shot.
bool screenshot_every_due(long every, long from, uint64_t frame, char* path, size_t capacity);
