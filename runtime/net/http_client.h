// A small blocking HTTP/1.1 client over TCP, with TLS 1.2 for "https://"
// addresses (trust anchors as in net/tls_shim.h; the host name is always
// checked). Every request opens its own connection ("Connection: close")
// and runs on the calling thread (a download hands its file writes to a
// thread of its own); any thread may make requests at once.
//
// Failure texts (status 0): "bad url %s", "cannot resolve %s", "cannot
// connect to %s:%s", "TLS: handshake failed", "TLS: certificate not
// trusted", "send failed", "read timed out", "no answer", "bad answer",
// "truncated chunked body", "truncated body", "answer too large",
// "request too large", "bad request line"; for downloads also "redirect
// without a location", "too many redirects", "redirect refused", "can't
// write %s", "cancelled", "the download stopped early", "write failed (disk
// full?)".
//
// Time: the time-out bounds the host-name lookup, the connect to each
// address and each single send or receive. Over that, the whole request (for a download every
// redirect and the whole body) ends at a ceiling that a slow but working
// link never reaches: four time-outs for connecting and the answer's head,
// plus the time the largest body the caller takes needs at 8,000 bytes a
// second (http_ceiling_ms). A body that still drips past it is cut and the
// request fails.
#pragma once

#include <atomic>
#include <cstdint>

struct HttpResponse {
    uint32_t status;  // the HTTP status; 0 when the request failed
    char* body;       // the body with one extra zero byte after it; null when empty
    uint64_t body_len;
    char error[96];  // why the request failed; empty otherwise
};

// Sends one request (method, URL, extra header lines each ending in "\r\n"
// or null, body or null) and reads the whole answer. Returns the status (any
// status; the body comes with it) or 0 with the error set. A chunked body is
// decoded. A body longer than max_body is refused ("answer too large"); a
// receive that times out or a cut by the ceiling fails the request ("read
// timed out"), also for a body without a length.
uint32_t http_request(const char* method, const char* url, const char* extra_headers, const void* body,
                      uint64_t body_len, int32_t timeout_ms, uint64_t max_body, HttpResponse* response);

// The ceiling on a whole request with this time-out whose body may be up to
// max_body bytes, in milliseconds.
uint64_t http_ceiling_ms(int32_t timeout_ms, uint64_t max_body);

// (bytes done, bytes announced or 0, user value)
typedef void (*HttpProgressFn)(uint64_t done, uint64_t total, uint64_t user);

// GETs url into path, following at most 6 redirects (never from https to
// http, never from a public peer to a private one: both refused before the
// next connection is made; the extra header lines go to the first host
// only). The body is written to "<path>.part" and renamed to path once
// complete; a body over max_body bytes (announced or not) stops the
// download ("answer too large"). A non-zero *cancel stops the download.
// Returns 200 when the file is complete, the status of a final answer that
// is neither 200 nor a redirect (no file, no error text), or 0 with the
// error set. A body without a length is complete only when the peer closes
// the connection: a receive that times out or the ceiling stops it early.
int http_download(const char* url, const char* path, const char* extra_headers, int32_t timeout_ms, uint64_t max_body,
                  HttpProgressFn progress, uint64_t user, const std::atomic<int>* cancel, HttpResponse* response);

// Releases the body; status and error stay readable.
void http_response_free(HttpResponse* response);
