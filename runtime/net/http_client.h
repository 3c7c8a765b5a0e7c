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
// write %s", "cancelled", "too slow", "the download stopped early", "write
// failed (disk full?)".
//
// Time: the time-out bounds the host-name lookup, the connect to each
// address and each single send or receive. Over that, an answer held in
// memory ends at a ceiling a working server never reaches, three time-outs
// for the whole request (a minute for 20 s), whatever the largest body the
// caller takes. A download has four time-outs for each request up to its
// answer's head; its body then keeps to a floor: it must bring 1,024 bytes a
// second over every span of two time-outs, counted as the caller gets them
// (after TLS and the chunked framing), else it ends ("too slow"), as a body
// that drips on would otherwise hold the download for days.
//
// Interim answers (1xx) before the answer are skipped; a head whose
// Content-Length lines differ is "bad answer".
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
// the connection: a receive that times out ("read timed out") or the floor
// ("too slow") stops it early.
int http_download(const char* url, const char* path, const char* extra_headers, int32_t timeout_ms, uint64_t max_body,
                  HttpProgressFn progress, uint64_t user, const std::atomic<int>* cancel, HttpResponse* response);

// Releases the body; status and error stay readable.
void http_response_free(HttpResponse* response);
