// A blocking HTTP/1.1 request over TCP, or over TLS for "https://"
// addresses, made on the calling thread.
//
// Trust for TLS: with RAVOVE_HTTPS_CA set and not empty, the PEM file it names
// is the only trust anchor for a peer on a private address (for any other
// peer it is ignored, with a log line); otherwise the first system bundle
// that parses ("/etc/ssl/cert.pem", "/etc/ssl/certs/ca-certificates.crt",
// "/etc/pki/tls/certs/ca-bundle.crt"), unless RAVOVE_HTTPS_NO_SYSTEM_ROOTS
// starts with "1", and the built-in roots. The host name is always checked.
#pragma once

#include <cstdint>

struct HttpResponse {
    uint32_t status;    // the HTTP status; 0 when no answer came
    char error[96];     // why no answer came; empty when one did
    char* body;         // the bytes after the head, as they came (not de-chunked); may be null
    uint64_t body_length;
};

// Sends the request (method, absolute URL, extra header lines each ending in
// "\r\n" or null, body or null) and waits at most timeout_ms for the whole
// answer. Returns the status, or 0 with the error text set; a certificate the
// check did not accept gives exactly "TLS: certificate not trusted".
uint32_t http_request(const char* method, const char* url, const char* extra_headers, const void* body,
                      uint64_t body_length, int32_t timeout_ms, HttpResponse* response);
// Frees the body; the status and the error text stay readable.
void http_response_free(HttpResponse* response);
