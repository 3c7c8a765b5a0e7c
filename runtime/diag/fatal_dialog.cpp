// The crash dialog: after a fatal report written to a log file, a message box
// with the fatal line, a hint and the log's path.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diag/fatal.h"
#include "platform/plat.h"
#include "platform/plat_dialog.h"

char fatal_dialog_hint[512];

namespace {

constexpr size_t kTailBytes = 16383;
constexpr size_t kDialogText = 1600;
// A crash always ends: a box nobody closes goes after this long.
constexpr uint64_t kDialogWaitNs = 300ull * 1000000000ull;

struct DialogState {
    char tail[kTailBytes];
    char text[kDialogText];
};
DialogState g_dialog;  // static: the report may run on a small signal stack

void append(char* out, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void append(char* out, size_t size, const char* fmt, ...) {
    size_t len = strnlen(out, size);
    if (len + 1 >= size) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(out + len, size - len, fmt, ap);
    va_end(ap);
}

bool contains(const char* s, size_t len, const char* what) {
    return memmem(s, len, what, strlen(what)) != nullptr;
}

// The last line of the text that contains the marker: from the marker's
// first place in that line to the end of the line.
bool last_line_with(const char* text, size_t len, const char* marker, const char** out, size_t* out_len) {
    size_t mlen = strlen(marker);
    const char* last = nullptr;
    for (const char* p = text; (p = (const char*)memmem(p, len - (size_t)(p - text), marker, mlen)); p += mlen)
        last = p;
    if (!last) return false;
    const char* line = last;
    while (line > text && line[-1] != '\n') line--;
    const char* start = (const char*)memmem(line, len - (size_t)(line - text), marker, mlen);
    const char* end = (const char*)memchr(start, '\n', len - (size_t)(start - text));
    *out = start;
    *out_len = end ? (size_t)(end - start) : len - (size_t)(start - text);
    return true;
}

}  // namespace

void fatal_dialog_text(const char* tail, size_t tail_len, const char* hint, const char* log_path, char* out,
                       size_t out_size) {
    if (!out_size) return;
    out[0] = 0;
    const char* line = nullptr;
    size_t line_len = 0;
    if (tail && (last_line_with(tail, tail_len, "FATAL: ", &line, &line_len) ||
                 last_line_with(tail, tail_len, "*** ", &line, &line_len))) {
        if (line_len > 600) line_len = 600;
        append(out, out_size, "corvale stopped because of an error:\n\n%.*s", (int)line_len, line);
        if (contains(line, line_len, "device lost"))
            append(out, out_size,
                   "\n\nThe graphics driver stopped the game. Please report it on GitHub with the log below and "
                   "what you were doing.");
        else if (contains(line, line_len, "Vulkan") || contains(line, line_len, "VK_") ||
                 contains(line, line_len, "vk"))
            append(out, out_size,
                   "\n\ncorvale needs a graphics driver with Vulkan 1.3: install the latest driver for your GPU "
                   "(NVIDIA, AMD or Intel).");
    } else {
        append(out, out_size, "corvale stopped because of an error.");
    }
    if (hint && hint[0]) append(out, out_size, "\n\n%s", hint);
    append(out, out_size, "\n\nDetails: %s", log_path ? log_path : "");
}

// Only when the log goes to a file. The box is shown by a process of its own:
// the failing thread may have stopped inside the window system holding its
// locks (waiting for window events, presenting a frame), and a box shown from
// this process would wait for them for ever. The caller waits until the
// player has closed it, at most five minutes.
void fatal_dialog_show(const char* log_path) {
    if (!log_path || !log_path[0]) return;
    // (No flush of stderr, which is unbuffered: its lock may be held by the
    // thread that failed.)
    size_t n = 0;
    int fd = plat_open_regular(AT_FDCWD, log_path, O_RDONLY);
    if (fd >= 0) {
        struct stat st;
        off_t start = 0;
        if (fstat(fd, &st) == 0 && st.st_size > (off_t)kTailBytes) start = st.st_size - (off_t)kTailBytes;
        while (n < kTailBytes) {
            ssize_t got = pread(fd, g_dialog.tail + n, kTailBytes - n, start + (off_t)n);
            if (got <= 0) break;
            n += (size_t)got;
        }
        close(fd);
    }
    fatal_dialog_text(g_dialog.tail, n, fatal_dialog_hint, log_path, g_dialog.text, sizeof g_dialog.text);
    plat_message_box_apart("corvale", g_dialog.text, kDialogWaitNs);
}
