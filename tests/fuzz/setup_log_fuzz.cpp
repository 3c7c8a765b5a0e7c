// Feeds a setup tool's log to the protocol reader twice, whole and split into
// pieces chosen by the input's first 4 bytes, and checks that both give the
// same events and the same ending (last line, error title and hint), that
// texts stay within their caps and hold no control byte, and that progress
// stays in 0..1.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "setup/setup_tool_log.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

bool clean(const char* text, size_t cap) {
    size_t n = strlen(text);
    if (n > cap) return false;
    for (size_t i = 0; i < n; i++)
        if ((unsigned char)text[i] < 0x20 || text[i] == 0x7F) return false;
    return true;
}

void record(void* ctx, const SetupToolEvent* e) {
    std::string* out = (std::string*)ctx;
    check(e->kind >= kToolEventStep && e->kind <= kToolEventFound);
    if (e->kind == kToolEventProgress) {
        check(e->fraction >= 0.0f && e->fraction <= 1.0f);
        *out += "p" + std::to_string(e->fraction) + "\n";
    } else {
        check(e->text && clean(e->text, kToolTextMax));
        *out += (e->kind == kToolEventStep ? "s" : "f") + std::string(e->text) + "\n";
    }
}

std::string ending(SetupToolLog* log) {
    setup_tool_log_finish(log);
    check(clean(log->last_line, kToolTextMax));
    check(clean(log->error_title, kToolTextMax) && clean(log->error_hint, kToolHintMax));
    return std::string(log->last_line) + "|" + (log->error_seen ? "e" : "-") + log->error_title + "|" +
           log->error_hint;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t seed;
    memcpy(&seed, data, 4);
    const char* text = (const char*)data + 4;
    size_t n = size - 4;
    static SetupToolLog whole, split;

    std::string a, b;
    setup_tool_log_init(&whole);
    setup_tool_log_feed(&whole, text, n, record, &a);
    std::string end_a = ending(&whole);

    setup_tool_log_init(&split);
    size_t at = 0;
    while (at < n) {
        seed = seed * 1103515245u + 12345u;
        size_t piece = 1 + (seed >> 16) % 64;
        if (piece > n - at) piece = n - at;
        // Each piece in a buffer of its own size, so a read past it is caught.
        char* copy = (char*)malloc(piece);
        memcpy(copy, text + at, piece);
        setup_tool_log_feed(&split, copy, piece, record, &b);
        free(copy);
        at += piece;
    }
    std::string end_b = ending(&split);
    check(a == b);
    check(end_a == end_b);
    check(whole.consumed == n && split.consumed == n);
    return 0;
}
