// Feeds arbitrary bytes to the HTTP client's answer parsing: the head's end,
// the status line, header lookup, Content-Length, and the chunked decoder.
// The first byte picks the part; the rest is the input, copied into a buffer
// of exactly its size (plus the terminator where the parser expects text).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "net/http_wire.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t mode = data[0];
    data++;
    size--;
    if (mode & 1) {
        // A chunked body: decoded in place, never longer than what came in.
        char* copy = (char*)malloc(size ? size : 1);
        memcpy(copy, data, size);
        int64_t n = http_dechunk(copy, size);
        check(n >= -1 && (n < 0 || (uint64_t)n <= size));
        free(copy);
        return 0;
    }
    // An answer head as the client sees it: the text up to its end.
    size_t end = http_head_end((const char*)data, size);
    check(end == 0 || (end >= 4 && end <= size && end <= kHttpHeadMax));
    size_t len = end ? end : size;
    char* head = (char*)malloc(len + 1);
    memcpy(head, data, len);
    head[len] = 0;
    uint32_t status = 0;
    if (http_parse_status(head, &status)) check(status <= 999);
    for (const char* name : {"Content-Length", "Transfer-Encoding", "Location"}) {
        const char* v = http_header_find(head, name);
        if (!v) continue;
        check(v > head && v <= head + len);
        uint64_t n = 0;
        if (http_parse_length(v, &n)) check(n <= UINT64_C(0x7FFFFFFFFFFFFFFF));
    }
    HttpUrl url;
    if (http_parse_url(head, &url)) check(url.host[0] && strlen(url.host) < 256 && url.path[0]);
    free(head);
    return 0;
}
