/*
 * Serves the TLS service's three IPC objects: the service makes context records, a context makes
 * connections and counts them, and a connection wraps an Mbed TLS client session over a host
 * socket taken from the socket service. The game sets a socket and a host name first; the first
 * handshake command then configures the session in ssl_prepare under the runtime trust policy and
 * drives it through ssl_io_loop. Writes go straight into the session, while reads and peeks go
 * through rewrite_read with rewrite_source as its source. Each connection has two mutexes: lock
 * guards the Mbed TLS session and read_lock guards the rewrite state. The held counter passes the
 * rewriter's backlog to poll and pending without read_lock, and one generator, seeded once, serves
 * every session.
 */
#include "services/ssl/ssl_service.h"

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <poll.h>
#include <pthread.h>

#include "config/settings.h"
#include "cpu/registry.h"
#include "diag/log.h"
#include "ipc/ipc.h"
#include "kernel/kernel.h"
#include "net/netcfg.h"
#include "net/tls_shim.h"
#include "platform/env_settings.h"
#include "platform/plat.h"
#include "services/sockets/bsd_socket.h"
#include "services/ssl/ssl_rewrite.h"

namespace {

// version comes from the game's create command and is only logged; connections goes up when a
// connection is made and down in connection_close, and context command 3 reports it.
struct SslContextRecord {
    uint32_t version;
    std::atomic<int32_t> connections;
};

// Allocated with calloc, so every flag starts false and the rewrite state starts empty. started
// means the Mbed TLS objects exist and the close must free them; handshaken gates reads, writes
// and the peer certificate queries.
struct SslConnection {
    pthread_mutex_t lock;       // the TLS session
    pthread_mutex_t read_lock;  // the rewrite state: one read or peek at a time
    SslContextRecord* context;
    int32_t fd;
    BsdSocket* socket;
    char host[256];
    // The name used for SNI, the certificate check and log labels: a copy of host, or a name
    // rebuilt from the peer address when host is empty or a dotted address.
    char checked[256];
    uint32_t verify_option;
    // Only the value 2 matters in ssl_io_loop: there it turns a wait into a would-block answer. It
    // starts at 1.
    uint32_t io_mode;
    // Set by command 22. options[0] decides whether set_socket echoes the descriptor, and
    // options[3] turns on the ALPN offer.
    bool options[4];
    bool alpn_asked;
    // end_noted keeps the end-of-stream log line to one per connection.
    bool started, handshaken, end_noted;
    uint32_t last_verify_error;
    uint32_t read_result;  // the result code of the rewrite source's last failure
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt roots;
    RewriteState rewrite;
    std::atomic<uint64_t> held;  // bytes the rewrite state holds, for poll and pending
    uint64_t bytes_out, bytes_in;
};

// Atomic, so a registration from another thread is seen by later reads; each read loads it once
// and uses that value for the whole read.
std::atomic<const SslPlayerSource*> g_player_source{nullptr};  // ssl_player_source_register

// The shared random generator.
pthread_mutex_t g_rng_lock = PTHREAD_MUTEX_INITIALIZER;
mbedtls_entropy_context g_entropy;
mbedtls_ctr_drbg_context g_drbg;
// Changed only under g_rng_lock. A failed seed leaves it false, so the next rng_start initializes
// and seeds again.
bool g_rng_ready = false;
// Starts at 1; each certificate import command on any context takes the next id.
std::atomic<uint64_t> g_certificate_ids{1};
pthread_mutex_t g_hex_lock = PTHREAD_MUTEX_INITIALIZER;
// With g_hex_once, hex_open runs at most once per process, so an unset or unopenable path stays
// off for good.
pthread_once_t g_hex_once = PTHREAD_ONCE_INIT;
FILE* g_hex = nullptr;
const char* kAlpn[] = {"http/1.1", nullptr};  // Mbed TLS keeps the pointer

// Answers whether the shared generator can be used, seeding it on the first successful call; the
// mutex makes concurrent first handshakes seed it only once.
bool rng_start() {
    pthread_mutex_lock(&g_rng_lock);
    if (!g_rng_ready) {
        // Personalization bytes mixed into the seed.
        static const unsigned char kPersonal[15] = {'c', 'o', 'r', 'v', 'a', 'l', 'e', ' ', 's', 's', 'l', ' ', 'r', 'n', 'g'};
        mbedtls_entropy_init(&g_entropy);
        mbedtls_ctr_drbg_init(&g_drbg);
        g_rng_ready = mbedtls_ctr_drbg_seed(&g_drbg, mbedtls_entropy_func, &g_entropy, kPersonal, sizeof kPersonal) == 0;
        if (!g_rng_ready) {
            mbedtls_ctr_drbg_free(&g_drbg);
            mbedtls_entropy_free(&g_entropy);
            rt_log("[ssl] random generator failed to start\n");
        }
    }
    bool ok = g_rng_ready;
    pthread_mutex_unlock(&g_rng_lock);
    return ok;
}

// The random callback of every session's configuration. The lock serializes draws from the one
// shared generator across connections and threads.
int rng_draw(void*, unsigned char* out, size_t len) {
    pthread_mutex_lock(&g_rng_lock);
    int rc = mbedtls_ctr_drbg_random(&g_drbg, out, len);
    pthread_mutex_unlock(&g_rng_lock);
    return rc;
}

// Shows "?" until ssl_prepare fills checked.
const char* name_of(const SslConnection* c) { return c->checked[0] ? c->checked : "?"; }

void hex_open() {
    const char* path = env_get("RAVOVE_NET_HEX");
    // Opens in append mode with the glibc close-on-exec flag; an empty variable leaves the hex
    // file off.
    if (path && *path) g_hex = fopen(path, "ae");
}

// The traffic log: every byte to the RAVOVE_NET_HEX file, an excerpt to the
// log with RAVOVE_NET_LOG_DATA; registered secrets are blanked in both.
void ssl_hex_log(const char* direction, const SslConnection* c, const uint8_t* data, size_t size) {
    if (size == 0) return;
    pthread_once(&g_hex_once, hex_open);
    if (!g_hex && !net_log_data_on()) return;
    // Redaction works on a copy, so the game's buffer and the bytes about to be sent stay as they
    // are.
    uint8_t* copy = (uint8_t*)malloc(size);
    if (!copy) return;
    memcpy(copy, data, size);
    net_redact_bytes(copy, size);
    if (g_hex) {
        pthread_mutex_lock(&g_hex_lock);
        // One line per call: seconds with three decimals, connection name, direction, byte count,
        // then every byte as two hex digits.
        fprintf(g_hex, "%.3f %s %s %zu ", (double)plat_now_ns() / 1e9, name_of(c), direction, size);
        for (size_t i = 0; i < size; i++) fprintf(g_hex, "%02x", copy[i]);
        fputc('\n', g_hex);
        fflush(g_hex);
        pthread_mutex_unlock(&g_hex_lock);
    }
    if (net_log_data_on()) {
        char excerpt[196], redacted[216];
        size_t o = 0;
        // The excerpt covers at most the first 160 bytes: CR is dropped, LF shows as '|', and
        // other non-printable bytes show as '.'. The o + 1 bound keeps room for the terminator.
        for (size_t i = 0; i < size && i < 160 && o + 1 < sizeof excerpt; i++) {
            uint8_t b = copy[i];
            if (b == '\r') continue;
            excerpt[o++] = b == '\n' ? '|' : (b >= 0x20 && b <= 0x7E) ? (char)b : '.';
        }
        excerpt[o] = 0;
        net_redact(excerpt, redacted, sizeof redacted);
        // The " ..." suffix marks data longer than the 160 bytes shown.
        rt_log("[ssl] %s %s %zu bytes: %s%s\n", name_of(c), direction, size, redacted, size > 160 ? " ..." : "");
    }
    free(copy);
}

// Maps the socket layer's -1 (would block) to WANT_WRITE, so ssl_io_loop waits and calls again;
// any other negative value becomes an internal error that ends the operation as failed.
int bio_send(void* ctx, const unsigned char* buf, size_t len) {
    int32_t n = bsd_raw_send(((SslConnection*)ctx)->socket, buf, len);
    return n >= 0 ? n : n == -1 ? MBEDTLS_ERR_SSL_WANT_WRITE : MBEDTLS_ERR_SSL_INTERNAL_ERROR;
}

// Same mapping for receives: -1 becomes WANT_READ.
int bio_recv(void* ctx, unsigned char* buf, size_t len) {
    int32_t n = bsd_raw_recv(((SslConnection*)ctx)->socket, buf, len);
    return n >= 0 ? n : n == -1 ? MBEDTLS_ERR_SSL_WANT_READ : MBEDTLS_ERR_SSL_INTERNAL_ERROR;
}

enum SslOp { OP_HANDSHAKE, OP_READ, OP_WRITE };

// Runs one TLS operation to its end: waits on the socket (with the emulated
// core given away) while Mbed TLS wants I/O, unless the I/O mode is
// non-blocking. The byte count (0 at the end of the stream) or -1 with the
// result code.
int32_t ssl_io_loop(SslConnection* c, SslOp op, uint8_t* data, size_t len, uint32_t* result) {
    *result = 0;
    for (;;) {
        // The lock is held for one Mbed TLS call only and not across the wait, so poll, pending
        // and close can take it while a read blocks.
        pthread_mutex_lock(&c->lock);
        // Before ssl_prepare has run there is no session; the operation is then logged and
        // answered as failed.
        int rc = MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
        if (c->started) {
            rc = op == OP_HANDSHAKE ? mbedtls_ssl_handshake(&c->ssl)
                 : op == OP_READ    ? mbedtls_ssl_read(&c->ssl, data, len)
                                    : mbedtls_ssl_write(&c->ssl, data, len);
        }
        pthread_mutex_unlock(&c->lock);
        if (rc >= 0) return rc;
        // A close_notify and a bare end of the socket both count as the end of the stream (0).
        if (rc == MBEDTLS_ERR_SSL_CONN_EOF || rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
            if (!c->end_noted && net_log_on())
                rt_log("[ssl] %s: the server closed the connection (%s; %llu bytes out, %llu in)\n", name_of(c),
                       rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY ? "close_notify" : "the socket ended",
                       (unsigned long long)c->bytes_out, (unsigned long long)c->bytes_in);
            c->end_noted = true;
            return 0;
        }
        if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
            // With io_mode 2, the operation answers would-block at once, and the game calls again
            // later.
            if (c->io_mode == 2) {
                *result = SSL_RESULT_WOULD_BLOCK;
                return -1;
            }
            // Ends when the game closes the socket's descriptor or at a reboot.
            if (bsd_poll_wait(c->socket, rc == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT, -1, true) != 1) {
                *result = SSL_RESULT_FAILED;
                return -1;
            }
            // Repeats the same call; Mbed TLS expects the same arguments after a WANT answer.
            continue;
        }
        if (rc == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
            char info[256];
            // The verification flags become one log line. The result is also stored in
            // last_verify_error, which command 15 reports.
            mbedtls_x509_crt_verify_info(info, sizeof info, "", mbedtls_ssl_get_verify_result(&c->ssl));
            for (char* p = info; *p; p++)
                if (*p == '\n' || *p == '\r') *p = ' ';
            rt_log("[ssl] %s: the server's certificate is not trusted: %s\n", name_of(c), info);
            c->last_verify_error = *result = SSL_RESULT_NOT_TRUSTED;
            return -1;
        }
        static thread_local char text[128];
        mbedtls_strerror(rc, text, sizeof text);
        rt_log("[ssl] %s: %s\n", name_of(c), text);
        *result = SSL_RESULT_FAILED;
        return -1;
    }
}

// True only for a non-empty string that parses as an IPv4 dotted address.
bool dotted_literal(const char* s) {
    in_addr a;
    return s[0] && inet_pton(AF_INET, s, &a) == 1;
}

// Configures the session once: the trust policy, then Mbed TLS. 0 or a result code.
uint32_t ssl_prepare(SslConnection* c) {
    // Runs once per connection: after started is set, later handshake attempts reuse the
    // configured session.
    if (c->started) return 0;
    if (!c->socket) return SSL_RESULT_NO_SOCKET;
    if (!rng_start()) return SSL_RESULT_FAILED;
    uint32_t peer = c->socket->peer_address;
    char peer_text[16];
    net_ip4_format(peer, peer_text);
    snprintf(c->checked, sizeof c->checked, "%s", c->host);
    char rebuilt[256];
    if ((!c->checked[0] || dotted_literal(c->checked)) && net_reverse_name(peer, rebuilt, sizeof rebuilt)) {
        rt_log("[ssl] host name %s -> %s (rebuilt from the address)\n", c->checked[0] ? c->checked : "(none)", rebuilt);
        snprintf(c->checked, sizeof c->checked, "%s", rebuilt);
    }
    int32_t trust = net_tls_trust();
    // Trust 1 (any certificate) is allowed only for peers that net_peer_allowed admits; a refusal
    // here comes before any Mbed TLS object is made.
    if (trust == 1 && !net_peer_allowed(peer)) {
        rt_log("[ssl] %s (%s): \"accept any certificate\" is for local addresses and the tarvo host only: refused\n",
               name_of(c), peer_text);
        return SSL_RESULT_NOT_TRUSTED;
    }
    // Recomputed after the rebuild: a name that is still empty or an address gives neither SNI nor
    // a name to check.
    bool literal = !c->checked[0] || dotted_literal(c->checked);
    if (trust != 1 && literal) {
        rt_log("[ssl] %s: no host name to check a certificate against (connected by address): refused. A server of "
               "your own wants tls_trust=any.\n",
               peer_text);
        return SSL_RESULT_NOT_TRUSTED;
    }
    mbedtls_ssl_init(&c->ssl);
    mbedtls_ssl_config_init(&c->conf);
    mbedtls_x509_crt_init(&c->roots);
    // Set before the first fallible step, so every later failure return leaves the objects for
    // connection_close to free.
    c->started = true;  // from here on the close frees the Mbed TLS objects
    if (mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
        // This path frees the objects itself and clears started, so the close does not free them a
        // second time.
        c->started = false;
        mbedtls_ssl_config_free(&c->conf);
        mbedtls_ssl_free(&c->ssl);
        mbedtls_x509_crt_free(&c->roots);
        return SSL_RESULT_NOT_TRUSTED;
    }
    mbedtls_ssl_conf_rng(&c->conf, rng_draw, nullptr);
    tls_conf_tls12(&c->conf);
    if (trust == 1) {
        mbedtls_ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_NONE);
    } else {
        // Refuses only when loading failed and no certificate was parsed (version 0 on an empty
        // chain); a partly loaded chain is still used.
        if (!tls_load_roots(&c->roots, peer, "ssl") && c->roots.version == 0) {
            rt_log("[ssl] %s: no root certificates to check against: refused\n", peer_text);
            return SSL_RESULT_NOT_TRUSTED;
        }
        mbedtls_ssl_conf_ca_chain(&c->conf, &c->roots, nullptr);
        mbedtls_ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    }
    // ALPN is offered when the game asked (command 26) or set option 3, and the offer is always
    // just http/1.1.
    if (c->alpn_asked || c->options[3]) mbedtls_ssl_conf_alpn_protocols(&c->conf, kAlpn);
    if (mbedtls_ssl_setup(&c->ssl, &c->conf) != 0) return SSL_RESULT_NOT_TRUSTED;
    // literal can be true here only under trust 1, because the other policy refused it above; then
    // no SNI is sent.
    mbedtls_ssl_set_hostname(&c->ssl, literal ? nullptr : c->checked);
    mbedtls_ssl_set_bio(&c->ssl, c, bio_send, bio_recv, nullptr);
    rt_log("[ssl] connection to %s (%s): TLS 1.2, trust: %s, verify option %#x from the game (not used)\n", name_of(c),
           peer_text, trust == 1 ? "any certificate (a server of your own)" : "the public roots and the host name",
           c->verify_option);
    return 0;
}

// handshaken makes commands 8 and 9 answer success again without I/O. After a failure, a retry
// skips the configuration and runs the handshake again.
uint32_t ssl_handshake(SslConnection* c) {
    if (c->handshaken) return 0;
    uint32_t rc = ssl_prepare(c);
    if (rc) return rc;
    uint32_t result;
    if (ssl_io_loop(c, OP_HANDSHAKE, nullptr, 0, &result) < 0) return result;
    c->handshaken = true;
    const char* alpn = mbedtls_ssl_get_alpn_protocol(&c->ssl);
    rt_log("[ssl] %s: handshake done (%s, %s%s%s)\n", name_of(c), mbedtls_ssl_get_version(&c->ssl),
           mbedtls_ssl_get_ciphersuite(&c->ssl), alpn ? ", ALPN " : "", alpn ? alpn : "");
    return 0;
}

// The rewriter's source: decrypted bytes of the session.
int64_t rewrite_source(void* user, uint8_t* buf, uint64_t size, bool wait) {
    SslConnection* c = (SslConnection*)user;
    // A non-waiting call answers -1 unless Mbed TLS already holds decrypted bytes or the socket is
    // readable at this moment.
    if (!wait) {
        pthread_mutex_lock(&c->lock);
        bool pending = mbedtls_ssl_get_bytes_avail(&c->ssl) > 0;
        pthread_mutex_unlock(&c->lock);
        if (!pending && bsd_poll_wait(c->socket, POLLIN, 0, true) != 1) return -1;
    }
    uint32_t result;
    // Clamped because ssl_io_loop counts in int32_t.
    int32_t n = ssl_io_loop(c, OP_READ, buf, size > INT32_MAX ? INT32_MAX : (size_t)size, &result);
    if (n >= 0) {
        c->bytes_in += (uint64_t)n;
        // The hex log sees the decrypted bytes before the rewriter changes them.
        ssl_hex_log("->game", c, buf, (size_t)n);
        return n;
    }
    // The rewriter passes on only the source's return value, so the real result code is kept here
    // for ssl_read_rewrite.
    c->read_result = result;
    return result == SSL_RESULT_WOULD_BLOCK ? -1 : -2;
}

// Builds the rewrite environment anew for each read, from the settings, the registered player
// source and the current time. It then runs one rewrite_read under read_lock and logs what the
// passes changed.
void ssl_read_rewrite(SslConnection* c, IpcRequest* req, IpcReply* reply, bool peek) {
    ipc_reply_u32(reply, 0, 0);
    if (!c->handshaken) {
        reply->result = SSL_RESULT_FAILED;
        return;
    }
    IpcBuffer out = {};
    ipc_out_buffer(req, 0, &out);
    RewriteEnv env = {};
    env.maker_flags = g_settings.maker_flags;
    env.clean_usernames = g_settings.clean_usernames;
    env.strip_discord_tags = g_settings.strip_discord_tags;
    memcpy(env.own_flag, g_settings.own_flag, 3);
    const SslPlayerSource* player = g_player_source.load();
    // own_code stays empty when there is no source, no callback, or the callback does not yet know
    // the code.
    if (!player || !player->own_code || !player->own_code(env.own_code)) env.own_code[0] = 0;
    env.fix_blank_mii = player ? player->fix_blank_mii : nullptr;
    env.now = (int64_t)time(nullptr);
    RewriteCounts counts = {};
    // read_lock lets only one read or peek use the rewrite state at a time. The session lock is
    // taken inside, once per Mbed TLS call, so the order is always read_lock, then lock.
    pthread_mutex_lock(&c->read_lock);
    int64_t n = rewrite_read(&c->rewrite, &env, rewrite_source, c, (uint8_t*)out.address, out.size, peek, &counts);
    // Updated under read_lock and read by poll and pending without it; the atomic makes that read
    // safe.
    c->held = rewrite_pending(&c->rewrite);
    pthread_mutex_unlock(&c->read_lock);
    if (counts.countries)
        rt_log("[ssl] maker flags: %d user record(s) in the server's answers were given a country\n", counts.countries);
    if (counts.names)
        rt_log("[ssl] %d username(s) in the server's answer were cleaned (symbols, line breaks, Discord tag)\n",
               counts.names);
    if (counts.miis) rt_log("[ssl] a blank Mii in the server's answer was replaced\n");
    if (counts.clocks) rt_log("[ssl] the server's clock in the login answer was wrong: replaced by this machine's\n");
    if (n >= 0) {
        ipc_reply_u32(reply, 0, (uint32_t)n);
        return;
    }
    // -1 is would-block. Any other failure answers the code rewrite_source saved, or FAILED when
    // none was saved.
    reply->result = n == -1 ? SSL_RESULT_WOULD_BLOCK : c->read_result ? c->read_result : SSL_RESULT_FAILED;
}

void ssl_write(SslConnection* c, IpcRequest* req, IpcReply* reply) {
    ipc_reply_u32(reply, 0, 0);
    if (!c->handshaken) {
        reply->result = SSL_RESULT_FAILED;
        return;
    }
    IpcBuffer in = {};
    // A missing or empty buffer answers 0 with success and does no I/O.
    if (!ipc_in_buffer(req, 0, &in) || in.size == 0) return;
    size_t len = in.size > INT32_MAX ? INT32_MAX : (size_t)in.size;
    ssl_hex_log("game->", c, (const uint8_t*)in.address, len);
    if (debug_switch_on("RAVOVE_TRACE_UPLOAD")) {
        char line[64];
        snprintf(line, sizeof line, "ssl write %llu bytes", (unsigned long long)len);
        kernel_trace_frames(line);
    }
    uint32_t result;
    int32_t n = ssl_io_loop(c, OP_WRITE, (uint8_t*)in.address, len, &result);
    if (n < 0) {
        reply->result = result;
        return;
    }
    // n can be smaller than len; the reply tells the game how much was taken.
    c->bytes_out += (uint64_t)n;
    ipc_reply_u32(reply, 0, (uint32_t)n);
}

// Bit 1 asks for reading and bit 2 for writing, and writing is always reported ready. Example:
// events 3 gives ready 2 at once, with no wait; events 1 with nothing held waits on the socket up
// to the timeout (negative means forever).
void ssl_poll(SslConnection* c, IpcRequest* req, IpcReply* reply) {
    uint32_t events = ipc_request_u32(req, 0);
    int32_t timeout = (int32_t)ipc_request_u32(req, 4);
    pthread_mutex_lock(&c->lock);
    // Data counts as pending when the rewriter holds bytes or Mbed TLS holds decrypted ones; a
    // readable socket is checked only after that.
    bool pending = c->held > 0 || (c->handshaken && mbedtls_ssl_get_bytes_avail(&c->ssl) > 0);
    pthread_mutex_unlock(&c->lock);
    uint32_t ready = (events & 2) | (pending ? events & 1 : 0);
    if ((events & 1) && !ready && c->socket && bsd_wait_io(c->socket, false, timeout < 0 ? -1 : timeout) == 1)
        ready = 1;
    ipc_reply_u32(reply, 0, ready);
    if (!ready) reply->result = SSL_RESULT_POLL_NOTHING;
}

void connection_close(ServiceObject* obj) {
    SslConnection* c = (SslConnection*)obj->data;
    if (!c) return;
    if (c->started) {
        pthread_mutex_lock(&c->lock);
        // close_notify is sent only after a completed handshake; the session objects are freed
        // under lock.
        if (c->handshaken) mbedtls_ssl_close_notify(&c->ssl);
        mbedtls_ssl_free(&c->ssl);
        mbedtls_ssl_config_free(&c->conf);
        mbedtls_x509_crt_free(&c->roots);
        pthread_mutex_unlock(&c->lock);
    }
    bsd_socket_put(c->socket);
    // The context record must still exist here, because the count is decremented through
    // c->context.
    c->context->connections--;
    rewrite_free(&c->rewrite);
    pthread_mutex_destroy(&c->lock);
    pthread_mutex_destroy(&c->read_lock);
    if (net_log_on())
        rt_log("[ssl] connection to %s closed (%llu bytes out, %llu in)\n", name_of(c), (unsigned long long)c->bytes_out,
               (unsigned long long)c->bytes_in);
    free(c);
    obj->data = nullptr;
}

void context_close(ServiceObject* obj) {
    delete (SslContextRecord*)obj->data;
    obj->data = nullptr;
}

[[noreturn]] void out_of_memory() {
    rt_log("FATAL: out of memory for a TLS connection\n");
    rt_fatal();
}

// bsd_socket_get takes a reference. It is kept only while the session is not yet configured, and
// then the old socket's reference is released instead. Otherwise the new reference is released at
// once.
void set_socket(SslConnection* c, IpcRequest* req, IpcReply* reply) {
    int32_t fd = (int32_t)ipc_request_u32(req, 0);
    BsdSocket* s = bsd_socket_get(fd);
    if (!s) {
        rt_log("[ssl] SetSocketDescriptor %d: not a host socket\n", fd);
        reply->result = SSL_RESULT_NOT_HOST_SOCKET;
        ipc_reply_u32(reply, 0, (uint32_t)-1);
        return;
    }
    // The socket stays once the session is configured.
    pthread_mutex_lock(&c->lock);
    BsdSocket* drop = s;
    if (!c->started) {
        drop = c->socket;
        c->socket = s;
        c->fd = fd;
    }
    pthread_mutex_unlock(&c->lock);
    bsd_socket_put(drop);
    // Echoes the descriptor only when options[0] is set; otherwise it answers -1.
    ipc_reply_u32(reply, 0, c->options[0] ? (uint32_t)fd : (uint32_t)-1);
    if (net_log_on()) rt_log("[ssl] socket %d\n", fd);
}

// Copies only when all size bytes fit; with clear, the whole buffer is zeroed first.
void copy_out(IpcRequest* req, int n, const void* data, uint64_t size, bool clear) {
    IpcBuffer out;
    if (!ipc_out_buffer(req, n, &out) || !out.size) return;
    if (clear) memset((void*)out.address, 0, out.size);
    if (size <= out.size) memcpy((void*)out.address, data, size);
}

}  // namespace

// Stores the pointer and not a copy, so the registered struct must stay alive while reads can run.
void ssl_player_source_register(const SslPlayerSource* source) { g_player_source.store(source); }

void ipc_service_ssl(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    switch (req->command) {
    case 0: {
        // The record starts with no connections; version is request word 0.
        SslContextRecord* r = new SslContextRecord{ipc_request_u32(req, 0), {0}};
        ServiceObject* obj = ipc_service_new("ssl:ISslContext", ssl_context, r);
        obj->close_fn = context_close;
        ipc_reply_push_object(reply, obj);
        if (net_log_on()) rt_log("[ssl] context (version %#x)\n", r->version);
        return;
    }
    case 1:
    case 2:
    case 3:
        // Commands 1 to 3 answer zero; command 5 and unknown commands succeed with no data.
        ipc_reply_u32(reply, 0, 0);
        return;
    case 5:
        return;
    default:
        rt_log("[ssl] ISslService cmd %u (ok)\n", req->command);
    }
}

void ssl_context(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    SslContextRecord* r = (SslContextRecord*)self->data;
    switch (req->command) {
    case 1:
        ipc_reply_u32(reply, 0, 0);
        return;
    case 2: {
        // calloc zeroes the connection; fd -1 and io_mode 1 are the only other starting values.
        // Running out of memory ends the runtime.
        SslConnection* c = (SslConnection*)calloc(1, sizeof(SslConnection));
        if (!c) out_of_memory();
        pthread_mutex_init(&c->lock, nullptr);
        pthread_mutex_init(&c->read_lock, nullptr);
        c->context = r;
        c->fd = -1;
        c->io_mode = 1;
        r->connections++;
        ServiceObject* obj = ipc_service_new("ssl:ISslConnection", ssl_connection, c);
        obj->close_fn = connection_close;
        ipc_reply_push_object(reply, obj);
        return;
    }
    case 3:
        ipc_reply_u32(reply, 0, (uint32_t)r->connections.load());
        return;
    case 4:
    case 5:
    case 8:
    case 10:
    case 12:
        if (net_log_on())
            rt_log("[ssl] context cmd %u: the game's own certificates are not used (runtime trust policy)\n",
                   req->command);
        // The certificate commands store nothing; each one just answers a fresh id.
        ipc_reply_u64(reply, 0, g_certificate_ids++);
        return;
    default:
        return;
    }
}

void ssl_connection(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    SslConnection* c = (SslConnection*)self->data;
    uint32_t cmd = req->command;
    IpcBuffer b = {};
    switch (cmd) {
    case 0:
        return set_socket(c, req, reply);
    case 1:
        if (ipc_in_buffer(req, 0, &b) && b.size) {
            // The host name stops at the buffer's first NUL or at 255 bytes. Example: a 300-byte
            // name with no NUL keeps its first 255.
            size_t n = strnlen((const char*)b.address, b.size < 255 ? b.size : 255);
            memcpy(c->host, (const void*)b.address, n);
            c->host[n] = 0;
        }
        if (net_log_on()) rt_log("[ssl] host name \"%s\"\n", c->host);
        return;
    case 2:
        c->verify_option = ipc_request_u32(req, 0);
        return;
    case 3:
        c->io_mode = ipc_request_u32(req, 0);
        return;
    case 4:
        ipc_reply_u32(reply, 0, c->socket ? (uint32_t)c->fd : (uint32_t)-1);
        return;
    case 5: {
        size_t len = strlen(c->host);
        if (ipc_out_buffer(req, 0, &b) && b.size) {
            memset((void*)b.address, 0, b.size);
            // Truncates to b.size - 1 bytes so a terminator remains; the reply still carries the
            // full length.
            memcpy((void*)b.address, c->host, len < b.size ? len : b.size - 1);
        }
        ipc_reply_u32(reply, 0, (uint32_t)len);
        return;
    }
    case 6:
        ipc_reply_u32(reply, 0, c->verify_option);
        return;
    case 7:
        ipc_reply_u32(reply, 0, c->io_mode);
        return;
    case 8:
        reply->result = ssl_handshake(c);
        return;
    case 9: {
        reply->result = ssl_handshake(c);
        // The peer certificate is copied only when it fits; reply word 4 tells whether it was
        // copied.
        const mbedtls_x509_crt* peer = reply->result ? nullptr : mbedtls_ssl_get_peer_cert(&c->ssl);
        if (peer && ipc_out_buffer(req, 0, &b) && peer->raw.len <= b.size) {
            memcpy((void*)b.address, peer->raw.p, peer->raw.len);
            ipc_reply_u32(reply, 0, (uint32_t)peer->raw.len);
            ipc_reply_u32(reply, 4, 1);
        } else {
            ipc_reply_u32(reply, 0, 0);
            ipc_reply_u32(reply, 4, 0);
        }
        return;
    }
    case 10:
    case 13:
        return ssl_read_rewrite(c, req, reply, cmd == 13);
    case 11:
        return ssl_write(c, req, reply);
    case 12: {
        pthread_mutex_lock(&c->lock);
        // Adds the rewriter's held bytes to Mbed TLS's decrypted ones, then truncates the total to
        // 32 bits.
        uint64_t pending = c->held + (c->handshaken ? mbedtls_ssl_get_bytes_avail(&c->ssl) : 0);
        pthread_mutex_unlock(&c->lock);
        ipc_reply_u32(reply, 0, (uint32_t)pending);
        return;
    }
    case 14:
        return ssl_poll(c, req, reply);
    case 15:
        reply->result = c->last_verify_error;
        return;
    case 16: {
        const mbedtls_x509_crt* peer = c->handshaken ? mbedtls_ssl_get_peer_cert(&c->ssl) : nullptr;
        ipc_reply_u32(reply, 0, peer ? (uint32_t)peer->raw.len : 0);
        return;
    }
    case 18:
    case 21:
        ipc_reply_u32(reply, 0, 0);
        return;
    case 22: {
        uint32_t option = ipc_request_u32(req, 4);
        bool value = ipc_request_u8(req, 0) != 0;
        // An option index of 4 or more is ignored but still logged.
        if (option < 4) c->options[option] = value;
        if (net_log_on()) rt_log("[ssl] option %u = %u\n", option, value ? 1u : 0u);
        return;
    }
    case 23: {
        uint32_t option = ipc_request_u32(req, 0);
        ipc_reply_u8(reply, 0, option < 4 && c->options[option] ? 1 : 0);
        return;
    }
    case 24:
        ipc_reply_u32(reply, 0, 0);
        ipc_reply_u32(reply, 4, 0);
        return;
    case 25:
        // Needs at least 72 bytes: the cipher suite name goes in the first 64, and the version
        // text starts at offset 64.
        if (ipc_out_buffer(req, 0, &b) && b.size >= 72) {
            memset((void*)b.address, 0, b.size);
            if (c->handshaken) {
                snprintf((char*)b.address, 64, "%s", mbedtls_ssl_get_ciphersuite(&c->ssl));
                memcpy((char*)b.address + 64, "TLSv1.2", 8);
            }
        }
        return;
    case 26: {
        char list[128] = {};
        size_t o = 0;
        if (ipc_in_buffer(req, 0, &b)) {
            const uint8_t* p = (const uint8_t*)b.address;
            // The game's ALPN list is length-prefixed entries. The walk stops at a zero length or
            // at an entry that runs past the buffer. Example: 02 'h' '2' 08 "http/1.1" logs as
            // "h2,http/1.1".
            for (uint64_t i = 0; i < b.size;) {
                uint8_t n = p[i];
                if (n == 0 || i + 1 + n > b.size) break;
                for (uint8_t k = 0; k <= n && o + 1 < sizeof list; k++) {
                    char ch = k == 0 ? ',' : (char)p[i + k];
                    // No comma before the first entry.
                    if (k == 0 && o == 0) continue;
                    list[o++] = isprint((unsigned char)ch) ? ch : '?';
                }
                i += 1u + n;
            }
        }
        c->alpn_asked = true;
        rt_log("[ssl] the game asks ALPN {%s}: offering http/1.1 only\n", list);
        return;
    }
    case 27: {
        const char* alpn = c->handshaken ? mbedtls_ssl_get_alpn_protocol(&c->ssl) : nullptr;
        size_t len = alpn ? strlen(alpn) : 0;
        // The protocol name is copied only when it fits. Word 0 tells whether one was negotiated,
        // and word 4 gives its length.
        if (alpn) copy_out(req, 0, alpn, len, false);
        ipc_reply_u32(reply, 0, alpn ? 1 : 0);
        ipc_reply_u32(reply, 4, (uint32_t)len);
        return;
    }
    case 17:
    case 19:
    case 20:
        return;
    default:
        rt_log("[ssl] ISslConnection cmd %u (ok)\n", cmd);
    }
}

// Binds the service handler to the name "ssl".
SVC_BINDING("ssl", ipc_service_ssl);
