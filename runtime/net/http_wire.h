// The text side of HTTP/1.1 the client needs, free of sockets: addresses,
// answer heads and chunked bodies. Everything here takes outside input and
// checks it; nothing reads past the lengths it is given.
#pragma once

#include <cstddef>
#include <cstdint>

// A head longer than this is refused instead of being read on.
constexpr size_t kHttpHeadMax = 64 * 1024;

struct HttpUrl {
    bool https;
    char host[256];
    char port[8];
    const char* path;  // points into the address; "/" when it has none
};

// "http://" or "https://", a host of 1-255 characters up to ":", "/" or "?",
// an optional port of 1-7 digits, then the path. Control bytes, blanks and
// DEL anywhere in the address make it no address.
bool http_parse_url(const char* url, HttpUrl* out);

// Where the head ends: the offset just past "\r\n\r\n" within the first
// kHttpHeadMax bytes of data, or 0 when it has not (yet) ended there.
size_t http_head_end(const char* data, size_t length);

// The numbers of the status line "HTTP/%d.%d %d"; false for anything else.
bool http_parse_status(const char* head, uint32_t* status);

// The value of the header named name (ASCII case ignored) in a
// zero-terminated head, blanks after the colon skipped; it runs to the
// line's "\r\n". Null when the head has no such line before its empty line.
const char* http_header_find(const char* head, const char* name);

// A decimal Content-Length value up to its line end; false when it is not
// all digits or exceeds the 63-bit range.
bool http_parse_length(const char* value, uint64_t* out);

// The Content-Length of a zero-terminated head: 0 when it has none, 1 with
// *out set, -1 when a value is not a length or two of its lines differ.
int http_head_length(const char* head, uint64_t* out);

// Drops the interim (1xx) answers at the start of data (length bytes with
// room for one more): what follows moves to the front and is
// zero-terminated. Returns the length left; *dropped grows by the bytes
// dropped, and dropping stops once it is over kHttpHeadMax.
size_t http_skip_interim(char* data, size_t length, size_t* dropped);

// Decodes a chunked body in place; the decoded length, or -1 when the data
// ends before the size-0 line, a size line is malformed or a size overflows.
int64_t http_dechunk(char* data, size_t length);

// How far a chunked body that is still arriving has come: the body bytes in
// it so far, without its framing, for a floor on a download's progress. The
// framing is not judged here (http_dechunk does that once it is whole): the
// count stops at the size-0 line or at a size line that is not one.
struct HttpChunkScan {
    size_t at = 0;           // the next byte not yet looked at
    uint64_t data_left = 0;  // bytes of the current chunk still to come
    size_t crlf_left = 0;    // bytes of the line end after the chunk still to come
    bool ended = false;
};
// Looks at data (length bytes: all that has arrived, the part already looked
// at unchanged) from where the last call stopped; returns the body bytes in
// the part new to it.
uint64_t http_chunk_scan(HttpChunkScan* scan, const char* data, size_t length);

// True when text has no byte below 0x20 and no DEL (header lines and
// similar values must not smuggle in a line break).
bool http_text_clean(const char* text);
