// What the network's TLS clients (the HTTP client and the game's TLS
// service) share over Mbed TLS 2.28: TLS 1.2 as the only protocol version,
// and the trust anchors for a peer.
//
// Trust anchors: with RAVOVE_HTTPS_CA set and not empty, the PEM file it
// names is the only anchor for a peer on a private address (for any other
// peer it is ignored, with a log line); otherwise the first system bundle
// that parses ("/etc/ssl/cert.pem", "/etc/ssl/certs/ca-certificates.crt",
// "/etc/pki/tls/certs/ca-bundle.crt"), unless RAVOVE_HTTPS_NO_SYSTEM_ROOTS
// starts with "1", and the built-in roots.
#pragma once

#include <cstdint>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

// Minimum and maximum protocol version TLS 1.2.
void tls_conf_tls12(mbedtls_ssl_config* conf);
// Adds the anchors for the peer (IPv4, host order) to chain; false when a
// required set did not parse. tag names the caller in log lines ("http").
bool tls_load_roots(mbedtls_x509_crt* chain, uint32_t peer, const char* tag);
