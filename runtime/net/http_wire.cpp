/*
 * Parses the text of HTTP/1.1 exchanges from bytes already in memory: addresses into scheme, host,
 * port and path; answer heads into status and headers; chunked bodies either decoded in place or
 * counted while they arrive. A caller typically finds the head's end with http_head_end, drops 1xx
 * answers with http_skip_interim, reads the status and Content-Length, then decodes or scans the
 * body. The helpers in the anonymous namespace fold only ASCII A-Z and read hex digits without
 * depending on the locale.
 */
#include "net/http_wire.h"

#include <cstring>

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

// -1 marks a byte that is not a hex digit; the size readers stop there.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

bool http_parse_url(const char* url, HttpUrl* out) {
    for (const char* p = url; *p; p++)
        if ((unsigned char)*p <= ' ' || *p == 0x7F) return false;
    const char* rest;
    if (strncmp(url, "https://", 8) == 0) {
        out->https = true;
        rest = url + 8;
    } else if (strncmp(url, "http://", 7) == 0) {
        out->https = false;
        rest = url + 7;
    } else {
        return false;
    }
    size_t host_len = strcspn(rest, ":/?");
    if (host_len == 0 || host_len >= sizeof out->host) return false;
    memcpy(out->host, rest, host_len);
    out->host[host_len] = 0;
    rest += host_len;
    // The scheme's default port, replaced below when one is given.
    strcpy(out->port, out->https ? "443" : "80");
    if (*rest == ':') {
        rest++;
        size_t n = strspn(rest, "0123456789");
        if (n == 0 || n >= sizeof out->port || (rest[n] && rest[n] != '/' && rest[n] != '?')) return false;
        memcpy(out->port, rest, n);
        out->port[n] = 0;
        rest += n;
    }
    // path points into url itself, so url must outlive out; out->path is never empty.
    out->path = *rest ? rest : "/";
    return true;
}

size_t http_head_end(const char* data, size_t length) {
    size_t n = length < kHttpHeadMax ? length : kHttpHeadMax;
    // i + 4 <= n keeps all four compared bytes inside the window; for n = 3 the loop never runs.
    for (size_t i = 0; i + 4 <= n; i++)
        if (data[i] == '\r' && data[i + 1] == '\n' && data[i + 2] == '\r' && data[i + 3] == '\n') return i + 4;
    return 0;
}

bool http_parse_status(const char* head, uint32_t* status) {
    if (strncmp(head, "HTTP/", 5) != 0) return false;
    const char* p = head + 5;
    size_t n = strspn(p, "0123456789");
    // Major and minor versions are 1-3 digits each and their values are not checked, so "HTTP/1.1
    // 204" yields 204.
    if (n == 0 || n > 3 || p[n] != '.') return false;
    p += n + 1;
    n = strspn(p, "0123456789");
    if (n == 0 || n > 3) return false;
    p += n;
    // Any number of spaces, including none, may separate the version from the code.
    p += strspn(p, " ");
    n = strspn(p, "0123456789");
    // Exactly three digits; "1234" fails because strspn counts four, and the reason phrase after
    // the code is never looked at.
    if (n != 3) return false;
    *status = (uint32_t)((p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0'));
    return true;
}

const char* http_header_find(const char* head, const char* name) {
    size_t name_len = strlen(name);
    // The status line is skipped; each pass starts just after a CRLF.
    const char* line = strstr(head, "\r\n");
    while (line) {
        line += 2;
        // An empty line ends the head, so header-like lines in a body after it are never found.
        if (line[0] == '\r' && line[1] == '\n') return nullptr;
        size_t i = 0;
        while (i < name_len && line[i] && lower(line[i]) == lower(name[i])) i++;
        // The name must be followed by ':' at once, so "Content-Length-X:" or a blank before the
        // colon does not match.
        if (i == name_len && line[i] == ':') {
            const char* v = line + i + 1;
            while (*v == ' ' || *v == '\t') v++;
            return v;
        }
        line = strstr(line, "\r\n");
    }
    return nullptr;
}

bool http_parse_length(const char* value, uint64_t* out) {
    uint64_t v = 0;
    const char* p = value;
    for (; *p >= '0' && *p <= '9'; p++) {
        uint64_t d = (uint64_t)(*p - '0');
        // Checked before multiplying, so v * 10 + d stays within 2^63 - 1 and an overlong value
        // fails instead of wrapping.
        if (v > (UINT64_C(0x7FFFFFFFFFFFFFFF) - d) / 10) return false;
        v = v * 10 + d;
    }
    while (*p == ' ' || *p == '\t') p++;
    // At least one digit is required, and only blanks may follow it before the CR or the string
    // end; "12a" and "" both fail.
    if (p == value || (*p && *p != '\r')) return false;
    *out = v;
    return true;
}

int http_head_length(const char* head, uint64_t* out) {
    int found = 0;
    // Each search goes on from the line after the value found before.
    for (const char* v = http_header_find(head, "Content-Length"); v; v = http_header_find(v, "Content-Length")) {
        uint64_t n;
        // Repeated lines are accepted only when equal; "5" then "6" gives -1.
        if (!http_parse_length(v, &n) || (found && n != *out)) return -1;
        *out = n;
        found = 1;
    }
    return found;
}

size_t http_skip_interim(char* data, size_t length, size_t* dropped) {
    for (;;) {
        size_t end = http_head_end(data, length);
        uint32_t status;
        // Each pass drops one whole 1xx head. It stops at a head not yet ended, a status outside
        // 100-199, or once more than kHttpHeadMax bytes have been dropped.
        if (*dropped > kHttpHeadMax || !end || !http_parse_status(data, &status) || status < 100 || status > 199)
            return length;
        // The rest moves to the front and is terminated at data[length], which needs the spare
        // byte the caller provides; a "100 Continue" head before a 200 answer leaves the 200 at
        // offset 0.
        memmove(data, data + end, length - end);
        length -= end;
        data[length] = 0;
        *dropped += end;
    }
}

int64_t http_dechunk(char* data, size_t length) {
    // in reads and out writes in the same buffer; out stays behind in because each chunk's size
    // line and CRLF are dropped.
    size_t in = 0, out = 0;
    for (;;) {
        uint64_t size = 0;
        size_t digits = 0;
        while (in < length) {
            int d = hex_digit(data[in]);
            if (d < 0) break;
            // Checked before the shift, so size * 16 stays within 63 bits; a 17-digit size fails.
            if (size > (UINT64_C(0x7FFFFFFFFFFFFFFF) >> 4)) return -1;
            size = size * 16 + (uint64_t)d;
            in++;
            digits++;
        }
        if (digits == 0) return -1;
        // Chunk extensions run to the line end.
        while (in < length && data[in] != '\r' && data[in] != '\n') in++;
        // Extensions are skipped, but the size line must end in CRLF; a bare LF fails.
        if (in + 2 > length || data[in] != '\r' || data[in + 1] != '\n') return -1;
        in += 2;
        // The size-0 chunk ends the body; trailers after it are not read.
        if (size == 0) return (int64_t)out;
        // The chunk's data and its CRLF must both lie within length, written so the subtraction
        // cannot wrap; size 5 with 6 bytes left fails since 1 < 2.
        if (size > length - in || length - in - size < 2) return -1;
        if (data[in + size] != '\r' || data[in + size + 1] != '\n') return -1;
        memmove(data + out, data + in, size);
        out += size;
        in += size + 2;
    }
}

uint64_t http_chunk_scan(HttpChunkScan* s, const char* data, size_t length) {
    uint64_t body = 0;
    // The state lives in s, so each call resumes mid-chunk, mid-CRLF or before a size line; body
    // counts only data bytes.
    while (!s->ended && s->at < length) {
        size_t here = length - s->at;
        if (s->data_left > 0) {
            size_t n = s->data_left < here ? (size_t)s->data_left : here;
            s->at += n;
            s->data_left -= n;
            body += n;
            // The 2 bytes after a chunk's data are its CRLF, skipped without being checked.
            if (s->data_left == 0) s->crlf_left = 2;
        } else if (s->crlf_left > 0) {
            size_t n = s->crlf_left < here ? s->crlf_left : here;
            s->at += n;
            s->crlf_left -= n;
        } else {
            // A size line, looked at once it has ended.
            const char* end = (const char*)memchr(data + s->at, '\n', here);
            // A size line whose newline has not arrived is left for a later call, with s->at still
            // at its start.
            if (!end) break;
            uint64_t size = 0;
            size_t digits = 0;
            for (const char* p = data + s->at; p < end && hex_digit(*p) >= 0; p++, digits++) {
                // An overflowing size stops the digit loop and keeps the value read so far.
                if (size > (UINT64_C(0x7FFFFFFFFFFFFFFF) >> 4)) break;
                size = size * 16 + (uint64_t)hex_digit(*p);
            }
            s->at = (size_t)(end - data) + 1;
            // No digits, or size 0, ends the scan for good: later calls return 0.
            s->ended = digits == 0 || size == 0;
            s->data_left = size;
        }
    }
    return body;
}

bool http_text_clean(const char* text) {
    for (const char* p = text; *p; p++)
        if ((unsigned char)*p < 0x20 || *p == 0x7F) return false;
    return true;
}
