/*
 * Reads a setup tool's log as it grows. feed splits the bytes at LF, keeps a line that spans two
 * feeds in log->line, and hands each complete line to handle_line. handle_line records the line as
 * the last one and turns @step, @found and @progress lines into calls of fn, and @error lines into
 * the stored title and hint. finish takes an unended tail as the last line and replaces its
 * control bytes. init must run before the first feed, as all state lives in SetupToolLog.
 */
#include "setup/setup_tool_log.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Copies at most cap bytes of [p, p + n) into out, control bytes shown as
// '?': a tool's text never breaks a log line or the screen.
void copy_text(char* out, size_t cap, const char* p, size_t n) {
    // cap is the size of out less its zero; the callers pass kToolTextMax or kToolHintMax with
    // buffers one byte larger.
    if (n > cap) n = cap;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)p[i];
        out[i] = c < 0x20 || c == 0x7F ? '?' : (char)c;
    }
    out[n] = 0;
}

bool starts(const char* line, size_t len, const char* word, size_t* rest) {
    size_t w = strlen(word);
    // On a match rest is set to the word's length, where the rest of the line begins; e.g. "@step
    // " gives 6.
    if (len < w || memcmp(line, word, w) != 0) return false;
    *rest = w;
    return true;
}

void handle_line(SetupToolLog* log, const char* line, size_t len, SetupToolEventFn fn, void* ctx) {
    if (len > 0 && line[len - 1] == '\r') len--;
    if (len == 0) return;
    // Kept raw here (most lines are plain ones); finish makes it clean.
    log->last_len = len < kToolTextMax ? len : kToolTextMax;
    memcpy(log->last_line, line, log->last_len);
    // Every non-empty line has become last_line above; only lines that begin with '@' go on to the
    // keyword checks.
    if (line[0] != '@') return;
    size_t at = 0;
    char text[kToolTextMax + 1];
    if (starts(line, len, "@step ", &at) || starts(line, len, "@found ", &at)) {
        copy_text(text, kToolTextMax, line + at, len - at);
        // line[1] tells the two apart ('s' for "@step "). text lives on this stack, so the event's
        // text is valid only during fn.
        SetupToolEvent e = {line[1] == 's' ? kToolEventStep : kToolEventFound, 0.0f, text};
        if (fn) fn(ctx, &e);
    } else if (starts(line, len, "@progress ", &at)) {
        char number[32];
        // The number is copied into its own zero-ended buffer of at most 31 characters, since
        // strtod needs a terminator and the line has none.
        size_t n = len - at < sizeof number - 1 ? len - at : sizeof number - 1;
        memcpy(number, line + at, n);
        number[n] = 0;
        char* end = nullptr;
        double f = strtod(number, &end);
        // No number, nan or inf gives no event; any other value is clamped into 0..1, e.g. -0.2
        // becomes 0 and 1.5 becomes 1.
        if (end == number || !std::isfinite(f)) return;
        if (f < 0) f = 0;
        if (f > 1) f = 1;
        SetupToolEvent e = {kToolEventProgress, (float)f, nullptr};
        if (fn) fn(ctx, &e);
    } else if (starts(line, len, "@error ", &at)) {
        // code TAB title TAB hint; the code is not used.
        log->error_seen = true;
        // The defaults are set first, so an @error line with no tab keeps both, and one with a
        // single tab gets its title with the default hint.
        snprintf(log->error_title, sizeof log->error_title, "%s", kToolErrorTitle);
        snprintf(log->error_hint, sizeof log->error_hint, "%s", kToolErrorHint);
        const char* p = line + at;
        const char* end = line + len;
        const char* tab1 = (const char*)memchr(p, '\t', (size_t)(end - p));
        if (!tab1) return;
        const char* title = tab1 + 1;
        const char* tab2 = (const char*)memchr(title, '\t', (size_t)(end - title));
        copy_text(log->error_title, kToolTextMax, title, (size_t)((tab2 ? tab2 : end) - title));
        if (tab2) copy_text(log->error_hint, kToolHintMax, tab2 + 1, (size_t)(end - tab2 - 1));
    }
}

}  // namespace

void setup_tool_log_init(SetupToolLog* log) { memset(log, 0, sizeof *log); }

void setup_tool_log_feed(SetupToolLog* log, const char* bytes, size_t size, SetupToolEventFn fn, void* ctx) {
    log->consumed += size;
    const char* p = bytes;
    const char* end = bytes + size;
    while (p < end) {
        const char* nl = (const char*)memchr(p, '\n', (size_t)(end - p));
        // A line is handled in place only when nothing is pending; a piece left from an earlier
        // feed must be joined first.
        if (nl && log->line_len == 0) {
            // A whole line inside these bytes: handled where it is.
            size_t n = (size_t)(nl - p);
            // A line longer than kToolLineMax is cut to that length, as on the buffered path.
            handle_line(log, p, n < kToolLineMax ? n : kToolLineMax, fn, ctx);
            p = nl + 1;
            continue;
        }
        const char* piece_end = nl ? nl : end;
        size_t n = (size_t)(piece_end - p);
        size_t room = kToolLineMax - log->line_len;
        size_t keep = n < room ? n : room;  // an overlong line is cut, never split
        memcpy(log->line + log->line_len, p, keep);
        log->line_len += keep;
        // No LF in the rest: the piece stays in log->line for the next feed.
        if (!nl) break;
        handle_line(log, log->line, log->line_len, fn, ctx);
        log->line_len = 0;
        p = nl + 1;
    }
}

void setup_tool_log_finish(SetupToolLog* log) {
    size_t len = log->line_len;
    while (len > 0 && (log->line[len - 1] == '\r' || log->line[len - 1] == '\n')) len--;
    if (len > 0) {
        log->last_len = len < kToolTextMax ? len : kToolTextMax;
        memcpy(log->last_line, log->line, log->last_len);
    }
    log->line_len = 0;
    // The raw last line is copied aside and passed back through copy_text, which turns its control
    // bytes into '?'.
    char raw[kToolTextMax + 1];
    memcpy(raw, log->last_line, log->last_len);
    copy_text(log->last_line, kToolTextMax, raw, log->last_len);
}
