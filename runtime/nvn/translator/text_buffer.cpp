// Growing text buffers of the translator.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nvn/translator/translator_state.h"

// Formats into the remaining room first. When the text plus its terminator does not fit, the
// buffer grows to twice the needed size and the text is formatted again from the copy, because the
// first pass consumed ap. A buffer with no data is only measured on the first pass. For example,
// length 10, capacity 16 and 9 characters need 20 bytes, which is more than 16, so the capacity
// becomes 40. After any failure, later appends do nothing.
void text_append(TextBuffer* b, const char* fmt, ...) {
    if (b->failed) return;
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    size_t room = b->capacity - b->length;
    int n = vsnprintf(b->data ? b->data + b->length : nullptr, b->data ? room : 0, fmt, ap);
    va_end(ap);
    if (n < 0) {
        b->failed = 1;
    } else if (b->length + (size_t)n + 1 > b->capacity) {
        size_t cap = (b->length + (size_t)n + 1) * 2;
        char* grown = (char*)realloc(b->data, cap);
        if (!grown) {
            b->failed = 1;
        } else {
            b->data = grown;
            b->capacity = cap;
            vsnprintf(b->data + b->length, cap - b->length, fmt, again);
            b->length += (size_t)n;
        }
    } else {
        b->length += (size_t)n;
    }
    va_end(again);
}

// Appends raw bytes under the same doubling rule and keeps the text terminated; a failed growth
// leaves the contents as they were.
void text_put(TextBuffer* b, const char* bytes, size_t n) {
    if (b->failed) return;
    if (b->length + n + 1 > b->capacity) {
        size_t cap = (b->length + n + 1) * 2;
        char* grown = (char*)realloc(b->data, cap);
        if (!grown) {
            b->failed = 1;
            return;
        }
        b->data = grown;
        b->capacity = cap;
    }
    memcpy(b->data + b->length, bytes, n);
    b->length += n;
    b->data[b->length] = '\0';
}

// Leaves the buffer empty and zeroed, so it can take appends again.
void text_free(TextBuffer* b) {
    free(b->data);
    *b = TextBuffer{};
}
