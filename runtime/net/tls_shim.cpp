/*
 * Sets the TLS protocol version and gathers trust anchors for the HTTPS and TLS clients, following
 * the rules in the header.
 */
#include "net/tls_shim.h"

#include <cstdlib>
#include <cstring>

#include "diag/log.h"
#include "net/netcfg.h"
#include "platform/env_settings.h"

namespace {

const char* const kSystemBundles[] = {"/etc/ssl/cert.pem", "/etc/ssl/certs/ca-certificates.crt",
                                      "/etc/pki/tls/certs/ca-bundle.crt"};

}  // namespace

void tls_conf_tls12(mbedtls_ssl_config* conf) {
    mbedtls_ssl_conf_min_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_max_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
}

bool tls_load_roots(mbedtls_x509_crt* chain, uint32_t peer, const char* tag) {
    const char* ca = env_get("RAVOVE_HTTPS_CA");
    if (ca && *ca) {
        // A private peer with the variable set gets only that file and returns here, without
        // system or built-in roots.
        if (net_is_private_ip4(peer)) return mbedtls_x509_crt_parse_file(chain, ca) == 0;
        rt_log("[%s] RAVOVE_HTTPS_CA is for local test servers only: ignored for this host\n", tag);
    }
    const char* no_system = env_get("RAVOVE_HTTPS_NO_SYSTEM_ROOTS");
    if (!no_system || no_system[0] != '1') {
        for (const char* path : kSystemBundles) {
            mbedtls_x509_crt one;
            mbedtls_x509_crt_init(&one);
            // Each bundle is first parsed into a scratch chain, so a missing file, or one that
            // yields no certificate, is skipped without touching the caller's chain.
            bool ok = mbedtls_x509_crt_parse_file(&one, path) >= 0 && one.version != 0;
            mbedtls_x509_crt_free(&one);
            // Only the first bundle that parses is added.
            if (ok && mbedtls_x509_crt_parse_file(chain, path) >= 0) break;
        }
    }
    const char* roots = net_builtin_roots();
    // The length includes the terminating NUL because Mbed TLS parses PEM only when it is counted.
    // The result depends on the built-in roots alone.
    return mbedtls_x509_crt_parse(chain, (const unsigned char*)roots, strlen(roots) + 1) == 0;
}
