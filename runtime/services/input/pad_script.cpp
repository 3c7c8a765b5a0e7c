/*
 * Plays a button script for player 1 from the file named by RAVOVE_PAD_SCRIPT, loaded lazily by
 * the first pad_script_active call. Each line expands into one 64-bit button mask per frame in an
 * array fixed once loaded. pad_script_step advances one tick and publishes that tick's mask in
 * current. With the game clock, steps come through the player trace, which gets these functions at
 * static initialisation; with RAVOVE_PAD_CLOCK=frame they come from pad_script_frame_tick.
 */
#include "services/input/pad_script.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <strings.h>
#include <unistd.h>

#include "diag/log.h"
#include "game/player_trace.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

namespace {

struct PadScript {
    std::once_flag load_once;        // the first caller loads, racing callers wait for it
    std::atomic<int> state{-1};      // -1 not looked at, 0 none, 1 loaded
    uint64_t* frames = nullptr;      // one bit set per step; fixed once loaded
    int64_t length = 0;
    int64_t capacity = 0;
    bool game_clock = true;
    int64_t start_tick = 0;
    std::atomic<int64_t> ticks{0};
    std::atomic<uint64_t> current{0};
    std::atomic<int64_t> frame_clock{-1};
    std::atomic<bool> origin_marked{false};
    std::atomic<int> origin_player{-1};  // -1 not read yet
};
PadScript g_pad;

struct ButtonName {
    const char* name;
    int bit;
};
// JUMP, RUN and SPIN are aliases of bits 0, 3 and 9; lookups ignore case.
const ButtonName kNames[] = {
    {"A", 0}, {"B", 1}, {"X", 2}, {"Y", 3}, {"LSTICK", 4}, {"RSTICK", 5}, {"L", 6}, {"R", 7},
    {"ZL", 8}, {"ZR", 9}, {"PLUS", 10}, {"MINUS", 11}, {"LEFT", 12}, {"UP", 13}, {"RIGHT", 14}, {"DOWN", 15},
    {"JUMP", 0}, {"RUN", 3}, {"SPIN", 9},
};

[[noreturn]] void script_fatal() { rt_fatal(); }

// Bounds of a script: its file, one line, and the frames it may hold (a day
// of frames at 60 per second; the array takes at most 8 bytes per frame).
constexpr uint64_t kScriptFileMax = 16u << 20;
constexpr size_t kLineMax = 1023;
constexpr int64_t kFramesMax = 60ll * 60 * 60 * 24;

// Grows to twice the needed length plus 64, capped at kFramesMax; load checks each count against
// that cap first, so the loop stays within capacity. A first line of 100 frames allocates 264.
void append(uint64_t bits, int64_t count) {
    PadScript& p = g_pad;
    if (p.length + count > p.capacity) {
        int64_t want = 2 * (p.length + count) + 64;
        if (want > kFramesMax) want = kFramesMax;
        uint64_t* grown = static_cast<uint64_t*>(realloc(p.frames, (size_t)want * sizeof(uint64_t)));
        if (!grown) {
            rt_log("FATAL: [pad] the script does not fit in memory\n");
            script_fatal();
        }
        p.frames = grown;
        p.capacity = want;
    }
    for (int64_t i = 0; i < count; i++) p.frames[p.length++] = bits;
}

// A whole non-negative decimal number, not too large to hold.
bool frame_count(const char* token, int64_t* out) {
    if (!*token) return false;
    int64_t n = 0;
    for (const char* c = token; *c; c++) {
        if (*c < '0' || *c > '9') return false;
        n = n * 10 + (*c - '0');
        // Stopping past 2^32 keeps n far from overflowing before the next digit.
        if (n > (1ll << 32)) return false;
    }
    *out = n;
    return true;
}

// Any error in the file or settings ends the process through script_fatal rather than playing part
// of a script; with no path, state becomes 0 and the file is never looked for again.
void load() {
    PadScript& p = g_pad;
    const char* path = env_get("RAVOVE_PAD_SCRIPT");
    if (!path || !*path) {
        p.state.store(0);
        return;
    }
    char* text = nullptr;
    size_t size = 0;
    if (!plat_read_file(AT_FDCWD, path, 0, kScriptFileMax, &text, &size)) {
        if (errno == EFBIG)
            rt_log("FATAL: [pad] RAVOVE_PAD_SCRIPT %s: larger than %llu bytes\n", path,
                   (unsigned long long)kScriptFileMax);
        else
            rt_log("FATAL: [pad] RAVOVE_PAD_SCRIPT %s: cannot open\n", path);
        script_fatal();
    }
    char line[kLineMax + 1];
    long long number = 0;
    // A last line without a newline runs to the end of the text. Text after # is dropped and blank
    // lines skipped; the first token is the frame count, each further one a button, with - adding
    // nothing. For example 30 A RIGHT appends 30 frames of 0x4001.
    for (size_t at = 0; at < size;) {
        const char* end = (const char*)memchr(text + at, '\n', size - at);
        size_t len = (end ? (size_t)(end - text) : size) - at;
        number++;
        if (len > kLineMax) {
            rt_log("FATAL: [pad] %s:%lld: the line is longer than %zu characters\n", path, number, kLineMax);
            script_fatal();
        }
        memcpy(line, text + at, len);
        line[len] = 0;
        at += len + 1;
        if (char* hash = strchr(line, '#')) *hash = 0;
        char* save = nullptr;
        char* token = strtok_r(line, " \t\r\n", &save);
        if (!token) continue;
        int64_t count = 0;
        if (!frame_count(token, &count)) {
            rt_log("FATAL: [pad] %s:%lld: frame count expected, got \"%s\"\n", path, number, token);
            script_fatal();
        }
        if (count > kFramesMax - p.length) {
            rt_log("FATAL: [pad] %s:%lld: the script would pass %lld frames\n", path, number,
                   (long long)kFramesMax);
            script_fatal();
        }
        uint64_t bits = 0;
        while ((token = strtok_r(nullptr, " \t\r\n", &save))) {
            int bit = pad_script_button_bit(token);
            if (bit == -1) {
                rt_log("FATAL: [pad] %s:%lld: unknown button \"%s\"\n", path, number, token);
                script_fatal();
            }
            if (bit >= 0) bits |= 1ull << bit;
        }
        append(bits, count);
    }
    free(text);
    const char* clock = env_get("RAVOVE_PAD_CLOCK");
    if (clock && strcmp(clock, "game") != 0 && strcmp(clock, "frame") != 0) {
        rt_log("FATAL: [pad] RAVOVE_PAD_CLOCK=%s: game or frame\n", clock);
        script_fatal();
    }
    p.game_clock = !clock || strcmp(clock, "game") == 0;
    const char* start = env_get("RAVOVE_PAD_START");
    // Base 0 takes decimal, 0x hex or leading-0 octal; an unparsable value gives 0.
    p.start_tick = start ? strtoll(start, nullptr, 0) : 0;
    rt_log("[pad] script %s: %lld frames, one per %s from tick %lld; keyboard and controllers left out\n", path,
           (long long)p.length, p.game_clock ? "game update" : "presented frame", (long long)p.start_tick);
    // Stored last, after the frames and clock fields, so readers that see 1 find them complete.
    p.state.store(1);
}

bool loaded() { return pad_script_active(); }

const PlayerTracePadScript kTraceScript = {pad_script_active, pad_script_game_clock, pad_script_buttons,
                                           pad_script_origin_mark, pad_script_step, pad_script_position,
                                           pad_script_done};
bool trace_registered = (player_trace_pad_script_register(&kTraceScript), true);

}  // namespace

int pad_script_button_bit(const char* name) {
    if (strcmp(name, "-") == 0) return -2;
    for (const ButtonName& b : kNames)
        if (strcasecmp(name, b.name) == 0) return b.bit;
    return -1;
}

bool pad_script_active() {
    // Once the state is known the once_flag is skipped; until then racing callers wait on the
    // single load.
    if (g_pad.state.load() < 0) std::call_once(g_pad.load_once, load);
    return g_pad.state.load() == 1;
}

bool pad_script_game_clock() { return loaded() && g_pad.game_clock; }

uint64_t pad_script_buttons() { return loaded() ? g_pad.current.load() : 0; }

// Only the first call resets frame_clock to 0.
void pad_script_origin_mark() {
    PadScript& p = g_pad;
    bool expected = false;
    if (!p.origin_marked.compare_exchange_strong(expected, true)) return;
    p.frame_clock.store(0);
    rt_log("[pad] frame clock origin: first player update\n");
}

// Ticks before the start or past the end publish no buttons. With start 10 and length 3, ticks 10
// to 12 play frames 0 to 2 and tick 13 logs the end, once, since only then does index equal
// length. _exit skips destructors and atexit handlers.
void pad_script_step() {
    PadScript& p = g_pad;
    if (!loaded()) return;
    int64_t index = p.ticks.fetch_add(1) - p.start_tick;
    p.current.store(index >= 0 && index < p.length ? p.frames[index] : 0);
    if (index != p.length) return;
    rt_log("[pad] script done (%lld frames)\n", (long long)p.length);
    if (env_get("RAVOVE_PAD_EXIT")) _exit(0);  // every log line is already written
}

// frame_clock counts presented frames from the origin mark whether or not a script runs. In
// frame-clock mode RAVOVE_PAD_ORIGIN=player, read once, holds the script until the origin is
// marked.
void pad_script_frame_tick() {
    PadScript& p = g_pad;
    if (p.origin_marked.load()) p.frame_clock.fetch_add(1);
    if (!loaded() || p.game_clock) return;
    int player = p.origin_player.load();
    if (player < 0) {
        const char* origin = env_get("RAVOVE_PAD_ORIGIN");
        player = origin && strcmp(origin, "player") == 0;
        p.origin_player.store(player);
    }
    if (player && !p.origin_marked.load()) return;
    pad_script_step();
}

// Ticks played since start_tick, clamped to 0..length.
int64_t pad_script_position() {
    if (!loaded()) return 0;
    int64_t pos = g_pad.ticks.load() - g_pad.start_tick;
    return pos < 0 ? 0 : pos > g_pad.length ? g_pad.length : pos;
}

bool pad_script_done() { return loaded() && g_pad.ticks.load() - g_pad.start_tick >= g_pad.length; }
