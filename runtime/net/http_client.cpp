#include "net/http_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <mutex>
#include <new>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "diag/log.h"
#include "net/body_writer.h"
#include "net/http_wire.h"
#include "net/netcfg.h"
#include "net/tls_shim.h"
#include "platform/plat.h"

namespace {

constexpr size_t kBodyPiece = 256 * 1024;  // one file write of a download
constexpr size_t kTlsIn = 256 * 1024;      // what one receive below TLS takes in
constexpr size_t kIoMax = 1024 * 1024;  // per socket call
constexpr size_t kRequestHeadMax = 16 * 1024;
constexpr uint64_t kChunkedDownloadMax = 64ull * 1024 * 1024;
constexpr int kMaxRequests = 7;
constexpr uint64_t kNoDeadline = UINT64_MAX;
constexpr uint64_t kHeadTimeouts = 4;    // connect, send, TLS and the head, each one time-out
constexpr uint64_t kAnswerTimeouts = 3;  // a whole answer held in memory
constexpr uint64_t kFloorBytesPerSecond = 1024;
constexpr uint64_t kFloorTimeouts = 2;  // the span over which a body keeps to the floor

// The random generator every TLS connection draws from, seeded once.
struct Random {
    std::mutex lock;
    bool started = false;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
};
Random g_random;

// A download's receiving ahead of TLS: a thread of its own keeps taking what
// the socket has into tls_in, used as a ring, while the request's thread
// decrypts what is already there.
struct ReadAhead {
    pthread_t thread;
    std::mutex lock;
    std::condition_variable changed;
    size_t start = 0, fill = 0;  // the bytes not yet taken: fill bytes from start, wrapping at kTlsIn
    int end = 1;                 // 1 none; 0 the peer closed; -1 a receive failed or timed out
    bool stop = false;
    bool reader_waits = false, taker_waits = false;
};

struct HttpConnection {
    int fd = -1;
    bool tls_state = false;
    bool https = false;
    bool peer_private = false;
    bool public_only = false;  // private peers are refused before connecting
    int timeout_ms = 0;
    uint64_t deadline = kNoDeadline;  // plat_now_ns; the ceiling on the whole request
    // The floor on a body's progress: floor_left more body bytes must come
    // by floor_end (plat_now_ns), or the download ends as too slow. The
    // request's thread counts the body and sets the end; a read-ahead
    // thread's waits read the end and may mark the connection too slow
    // (both through floor_end_of and mark_too_slow).
    uint64_t floor_end = kNoDeadline;
    uint64_t floor_left = 0;
    bool too_slow = false;
    // Received bytes not yet handed to TLS, which asks for each record's
    // head and body apart: one receive serves many records.
    unsigned char* tls_in = nullptr;
    size_t tls_in_len = 0, tls_in_pos = 0;
    int read_end = 1;  // 1 none; else what conn_read returns next (0 end, -1 failure)
    ReadAhead* ahead = nullptr;  // while it runs, the only reader of fd and filler of tls_in
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt chain;
};

void http_set_error(HttpResponse* r, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(r->error, sizeof r->error, format, args);
    va_end(args);
    r->status = 0;
}

uint64_t floor_end_of(HttpConnection* c) {
    return std::atomic_ref<uint64_t>(c->floor_end).load(std::memory_order_relaxed);
}

void mark_too_slow(HttpConnection* c) { std::atomic_ref<bool>(c->too_slow).store(true, std::memory_order_relaxed); }

// The wait for one socket event: the time-out, cut to the deadline and, for
// a receive, to the floor's end (which, once come, marks the connection too
// slow).
int wait_ms(HttpConnection* c, bool receiving) {
    uint64_t floor_end = receiving ? floor_end_of(c) : kNoDeadline;
    uint64_t end = std::min(c->deadline, floor_end);
    if (end == kNoDeadline) return c->timeout_ms;
    uint64_t now = plat_now_ns();
    if (now >= end) {
        if (now >= floor_end) mark_too_slow(c);
        return 0;
    }
    uint64_t left = (end - now) / 1000000 + 1;
    return left < (uint64_t)c->timeout_ms ? (int)left : c->timeout_ms;
}

// False on time-out or error.
bool wait_fd(HttpConnection* c, short events) {
    for (;;) {
        int ms = wait_ms(c, events == POLLIN);
        if (ms <= 0) return false;
        pollfd p = {c->fd, events, 0};
        int n = poll(&p, 1, ms);
        if (n > 0) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 && ms < c->timeout_ms) continue;  // cut short by an end: the next round says which
        return false;
    }
}

// The floor from now on: a body must bring kFloorBytesPerSecond over every
// span of kFloorTimeouts time-outs. What counts is the body the caller gets,
// after TLS and the chunked framing: a peer that wraps each byte in a record
// or a chunk of its own sends many more.
void floor_start(HttpConnection* c) {
    uint64_t span_ms = kFloorTimeouts * (uint64_t)c->timeout_ms;
    c->floor_left = std::max<uint64_t>(1, kFloorBytesPerSecond * span_ms / 1000);
    std::atomic_ref<uint64_t>(c->floor_end).store(plat_now_ns() + span_ms * 1000000ull, std::memory_order_relaxed);
}

// n more body bytes received: once the span's share has come, the next span
// starts. False (the connection marked too slow) when the span ended first.
bool floor_note(HttpConnection* c, uint64_t n) {
    if (n >= c->floor_left) {
        floor_start(c);
        return true;
    }
    c->floor_left -= n;
    if (plat_now_ns() < floor_end_of(c)) return true;
    mark_too_slow(c);
    return false;
}

int http_tls_send(void* ctx, const unsigned char* buf, size_t len) {
    HttpConnection* c = (HttpConnection*)ctx;
    ssize_t n = send(c->fd, buf, len < kIoMax ? len : kIoMax, MSG_NOSIGNAL);
    if (n >= 0) return (int)n;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_WRITE;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

// What the TLS layer reads while a read-ahead runs: the bytes in the ring,
// or what ended it once it is empty.
int read_ahead_take(ReadAhead* a, const unsigned char* ring, unsigned char* buf, size_t len) {
    std::unique_lock<std::mutex> hold(a->lock);
    if (a->fill == 0) return a->end == 1 ? MBEDTLS_ERR_SSL_WANT_READ : a->end == 0 ? 0 : MBEDTLS_ERR_NET_RECV_FAILED;
    size_t at = a->start, n = std::min({len, a->fill, kTlsIn - a->start});
    hold.unlock();
    // The reader only fills the free part of the ring: these bytes stay put.
    memcpy(buf, ring + at, n);
    hold.lock();
    a->start = (a->start + n) % kTlsIn;
    a->fill -= n;
    if (a->reader_waits && a->fill <= kTlsIn / 2) a->changed.notify_all();
    return (int)n;
}

int http_tls_recv(void* ctx, unsigned char* buf, size_t len) {
    HttpConnection* c = (HttpConnection*)ctx;
    if (c->ahead) return read_ahead_take(c->ahead, c->tls_in, buf, len);
    if (c->tls_in && c->tls_in_pos == c->tls_in_len) {
        ssize_t n = recv(c->fd, c->tls_in, kTlsIn, 0);
        if (n > 0) {
            c->tls_in_len = (size_t)n;
            c->tls_in_pos = 0;
        } else if (n == 0) {
            return 0;
        } else {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_READ;
            return MBEDTLS_ERR_NET_RECV_FAILED;
        }
    }
    if (c->tls_in) {
        size_t n = c->tls_in_len - c->tls_in_pos;
        if (n > len) n = len;
        memcpy(buf, c->tls_in + c->tls_in_pos, n);
        c->tls_in_pos += n;
        return (int)n;
    }
    ssize_t n = recv(c->fd, buf, len < kIoMax ? len : kIoMax, 0);
    if (n >= 0) return (int)n;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_READ;
    return MBEDTLS_ERR_NET_RECV_FAILED;
}

int http_random(void*, unsigned char* out, size_t len) {
    std::lock_guard<std::mutex> hold(g_random.lock);
    return mbedtls_ctr_drbg_random(&g_random.drbg, out, len);
}

bool random_start() {
    std::lock_guard<std::mutex> hold(g_random.lock);
    if (g_random.started) return true;
    mbedtls_entropy_init(&g_random.entropy);
    mbedtls_ctr_drbg_init(&g_random.drbg);
    static const unsigned char kLabel[16] = "corvale http 01";
    if (mbedtls_ctr_drbg_seed(&g_random.drbg, mbedtls_entropy_func, &g_random.entropy, kLabel, sizeof kLabel) != 0) {
        mbedtls_ctr_drbg_free(&g_random.drbg);
        mbedtls_entropy_free(&g_random.entropy);
        rt_log("[http] random generator failed to start\n");
        return false;
    }
    g_random.started = true;
    return true;
}

void read_ahead_stop(HttpConnection* c);

void http_tls_close(HttpConnection* c) {
    read_ahead_stop(c);
    free(c->tls_in);
    c->tls_in = nullptr;
    c->tls_in_len = c->tls_in_pos = 0;
    if (c->tls_state) {
        mbedtls_ssl_free(&c->ssl);
        mbedtls_ssl_config_free(&c->conf);
        mbedtls_x509_crt_free(&c->chain);
        c->tls_state = false;
    }
    if (c->fd >= 0) close(c->fd);
    c->fd = -1;
}

// A peer on the local network or this machine (IPv4 as net_is_private_ip4
// judges, IPv6 loopback, link-local and unique local addresses, and IPv4
// written as IPv6).
bool peer_is_private(const sockaddr* a) {
    if (a->sa_family == AF_INET) return net_is_private_ip4(ntohl(((const sockaddr_in*)a)->sin_addr.s_addr));
    const in6_addr& v6 = ((const sockaddr_in6*)a)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        uint32_t v4;
        memcpy(&v4, v6.s6_addr + 12, 4);
        return net_is_private_ip4(ntohl(v4));
    }
    return IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6) || (v6.s6_addr[0] & 0xFE) == 0xFC;
}

// One host-name lookup on a worker thread of its own. getaddrinfo has no
// time-out of its own (a name server that never answers holds it for all
// its retries, minutes), so the request waits for it no longer than one
// time-out; whichever of the two lets go last frees the record, and a late
// answer with it.
struct Lookup {
    std::mutex lock;
    std::condition_variable done_cv;
    int holders = 2;  // the worker and the request
    bool done = false;
    int rc = EAI_FAIL;
    addrinfo* list = nullptr;
    char host[sizeof HttpUrl::host];
    char port[sizeof HttpUrl::port];
};

void lookup_release(Lookup* l) {
    bool last;
    {
        std::lock_guard<std::mutex> hold(l->lock);
        last = --l->holders == 0;
    }
    if (!last) return;
    if (l->list) freeaddrinfo(l->list);
    delete l;
}

void* lookup_thread(void* arg) {
    Lookup* l = (Lookup*)arg;
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(l->host, l->port, &hints, &list);
    {
        std::lock_guard<std::mutex> hold(l->lock);
        l->rc = rc;
        l->list = rc == 0 ? list : nullptr;
        l->done = true;
    }
    l->done_cv.notify_one();
    lookup_release(l);
    return nullptr;
}

// The addresses of host (null with the error set): a numeric address at
// once, a name through a worker within the connection's time-out.
addrinfo* http_resolve(HttpConnection* c, const HttpUrl& u, HttpResponse* r) {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (getaddrinfo(u.host, u.port, &hints, &list) == 0 && list) return list;
    Lookup* l = new (std::nothrow) Lookup;
    if (!l) {
        http_set_error(r, "cannot resolve %s", u.host);
        return nullptr;
    }
    static_assert(sizeof l->host == sizeof u.host && sizeof l->port == sizeof u.port);
    memcpy(l->host, u.host, sizeof l->host);
    memcpy(l->port, u.port, sizeof l->port);
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    bool started = pthread_create(&t, &attr, lookup_thread, l) == 0;
    pthread_attr_destroy(&attr);
    if (!started) {
        delete l;
        http_set_error(r, "cannot resolve %s", u.host);
        return nullptr;
    }
    {
        std::unique_lock<std::mutex> hold(l->lock);
        int ms = wait_ms(c, false);
        if (ms > 0) l->done_cv.wait_for(hold, std::chrono::milliseconds(ms), [l] { return l->done; });
        if (l->done && l->rc == 0) {
            list = l->list;  // the request's now
            l->list = nullptr;
        } else {
            list = nullptr;
        }
        if (!l->done) rt_log("[http] looking up %s: no answer in time, given up\n", u.host);
    }
    lookup_release(l);
    if (!list) http_set_error(r, "cannot resolve %s", u.host);
    return list;
}

// Connects to the first address of host that answers within the time-out;
// with public_only set, private addresses are skipped without a packet
// ("redirect refused" when nothing else was left).
int http_connect(HttpConnection* c, const HttpUrl& u, HttpResponse* r) {
    addrinfo* list = http_resolve(c, u, r);
    if (!list) return -1;
    bool refused = false;
    for (addrinfo* a = list; a && c->fd < 0; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        bool peer_private = peer_is_private(a->ai_addr);
        if (peer_private && c->public_only) {
            refused = true;
            continue;
        }
        c->fd = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c->fd < 0) continue;
        int err = 0;
        socklen_t len = sizeof err;
        if (connect(c->fd, a->ai_addr, a->ai_addrlen) != 0 &&
            (errno != EINPROGRESS || !wait_fd(c, POLLOUT) ||
             getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)) {
            close(c->fd);
            c->fd = -1;
            continue;
        }
        c->peer_private = peer_private;
        int one = 1;
        setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    freeaddrinfo(list);
    if (c->fd < 0 && refused) http_set_error(r, "redirect refused");
    else if (c->fd < 0) http_set_error(r, "cannot connect to %s:%s", u.host, u.port);
    return c->fd;
}

// Waits as the TLS layer asks; false on time-out or any other code.
bool tls_wait(HttpConnection* c, int rc) {
    if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) return false;
    if (c->ahead && rc == MBEDTLS_ERR_SSL_WANT_READ) {
        // The reader's own waits carry the time-out and the deadline, and end it.
        ReadAhead* a = c->ahead;
        std::unique_lock<std::mutex> hold(a->lock);
        a->taker_waits = true;
        a->changed.wait(hold, [a] { return a->fill > 0 || a->end != 1; });
        a->taker_waits = false;
        return true;
    }
    return wait_fd(c, rc == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT);
}

void log_tls_detail(const char* host, const char* detail) {
    if (!net_log_on()) return;
    char text[200];
    snprintf(text, sizeof text, "%s", detail);
    for (char* p = text; *p; p++)
        if (*p == '\n' || *p == '\r') *p = ' ';
    rt_log("[http] %s: TLS: %s\n", host, text);
}

bool http_tls_start(HttpConnection* c, const HttpUrl& u, HttpResponse* r) {
    mbedtls_ssl_init(&c->ssl);
    mbedtls_ssl_config_init(&c->conf);
    mbedtls_x509_crt_init(&c->chain);
    c->tls_state = true;
    c->tls_in = (unsigned char*)malloc(kTlsIn);
    bool ok = c->tls_in && random_start();
    // The shim judges the peer by an IPv4 address; IPv6 loopback counts as 127.0.0.1.
    ok = ok && tls_load_roots(&c->chain, c->peer_private ? 0x7F000001u : 0x08080808u, "http");
    ok = ok && mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                           MBEDTLS_SSL_PRESET_DEFAULT) == 0;
    if (ok) {
        mbedtls_ssl_conf_rng(&c->conf, http_random, nullptr);
        tls_conf_tls12(&c->conf);
        mbedtls_ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
        mbedtls_ssl_conf_ca_chain(&c->conf, &c->chain, nullptr);
        ok = mbedtls_ssl_setup(&c->ssl, &c->conf) == 0 && mbedtls_ssl_set_hostname(&c->ssl, u.host) == 0;
    }
    if (!ok) {
        http_tls_close(c);
        http_set_error(r, "TLS: handshake failed");
        return false;
    }
    mbedtls_ssl_set_bio(&c->ssl, c, http_tls_send, http_tls_recv, nullptr);
    int rc;
    while ((rc = mbedtls_ssl_handshake(&c->ssl)) != 0)
        if (!tls_wait(c, rc)) break;
    if (rc == 0) return true;
    uint32_t flags = mbedtls_ssl_get_verify_result(&c->ssl);
    char detail[200];
    if (rc == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED || (flags != 0 && flags != (uint32_t)-1)) {
        mbedtls_x509_crt_verify_info(detail, sizeof detail, "", flags);
        http_set_error(r, "TLS: certificate not trusted");
    } else {
        mbedtls_strerror(rc, detail, sizeof detail);
        http_set_error(r, "TLS: handshake failed");
    }
    log_tls_detail(u.host, detail);
    http_tls_close(c);
    return false;
}

void* read_ahead_thread(void* arg) {
    HttpConnection* c = (HttpConnection*)arg;
    ReadAhead* a = c->ahead;
    std::unique_lock<std::mutex> hold(a->lock);
    for (;;) {
        // Another receive once a good part of the ring is free: large receives, few wake-ups.
        a->reader_waits = true;
        a->changed.wait(hold, [a] { return a->stop || a->fill <= kTlsIn / 2; });
        a->reader_waits = false;
        if (a->stop) return nullptr;
        size_t at = (a->start + a->fill) % kTlsIn;
        size_t room = std::min(kTlsIn - at, kTlsIn - a->fill);
        hold.unlock();
        ssize_t n = -1;
        int end = 1;
        if (!wait_fd(c, POLLIN)) {
            end = -1;
        } else {
            n = recv(c->fd, c->tls_in + at, room, 0);
            if (n == 0) end = 0;
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) end = -1;
        }
        hold.lock();
        if (n > 0) a->fill += (size_t)n;
        if (end != 1) a->end = end;
        if (a->taker_waits) a->changed.notify_all();
        if (end != 1) return nullptr;
    }
}

// Starts receiving ahead on a TLS connection; the bytes already received
// and not yet taken stay first. Without a thread the connection goes on
// receiving on the request's own.
void read_ahead_start(HttpConnection* c) {
    if (!c->tls_in || c->ahead) return;
    ReadAhead* a = new (std::nothrow) ReadAhead;
    if (!a) return;
    a->fill = c->tls_in_len - c->tls_in_pos;
    memmove(c->tls_in, c->tls_in + c->tls_in_pos, a->fill);
    c->tls_in_pos = c->tls_in_len = 0;
    c->ahead = a;
    if (pthread_create(&a->thread, nullptr, read_ahead_thread, c) != 0) {
        c->ahead = nullptr;
        c->tls_in_len = a->fill;
        delete a;
    }
}

void read_ahead_stop(HttpConnection* c) {
    ReadAhead* a = c->ahead;
    if (!a) return;
    {
        std::lock_guard<std::mutex> hold(a->lock);
        a->stop = true;
    }
    a->changed.notify_all();
    shutdown(c->fd, SHUT_RD);  // ends a wait for the socket at once
    pthread_join(a->thread, nullptr);
    delete a;
    c->ahead = nullptr;
}

bool conn_write(HttpConnection* c, const char* data, size_t len) {
    while (len > 0) {
        size_t piece = len < kIoMax ? len : kIoMax;
        int n = c->https ? mbedtls_ssl_write(&c->ssl, (const unsigned char*)data, piece)
                         : http_tls_send(c, (const unsigned char*)data, piece);
        if (n < 0 || (n == 0 && !c->https)) {
            if (n == 0 || !tls_wait(c, n)) return false;
            continue;
        }
        data += n;
        len -= (size_t)n;
    }
    return true;
}

// Bytes read; 0 at the end of the stream (also a TLS close notification);
// -1 when a read failed or timed out. Over TLS it goes on filling buf with
// the records already here (each read gives at most one), so that the
// caller handles large pieces; an end met on the way is reported next time.
int conn_read(HttpConnection* c, char* buf, size_t size) {
    if (c->read_end != 1) return c->read_end;
    size_t got = 0;
    for (;;) {
        int n = c->https ? mbedtls_ssl_read(&c->ssl, (unsigned char*)buf + got, size - got)
                         : http_tls_recv(c, (unsigned char*)buf, size);
        if (n > 0) {
            got += (size_t)n;
            if (!c->https || got == size) return (int)got;
            continue;
        }
        int end = n == 0 || n == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY ? 0 : -1;
        if (end == -1 && (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE)) {
            if (got > 0) return (int)got;  // nothing more without waiting
            if (tls_wait(c, n)) continue;
        }
        if (got == 0) return end;
        c->read_end = end;
        return (int)got;
    }
}

// Extra header lines: complete lines, each ending in "\r\n", nothing else
// below 0x20.
bool headers_clean(const char* extra) {
    if (!extra) return true;
    for (const char* p = extra; *p; p++) {
        if (*p == '\r') {
            if (p[1] != '\n' || p == extra || p[-1] == '\n') return false;
            p++;
        } else if ((unsigned char)*p < 0x20 || *p == 0x7F) {
            return false;
        }
    }
    size_t n = strlen(extra);
    return n == 0 || (n >= 2 && extra[n - 2] == '\r' && extra[n - 1] == '\n');
}

// "Host" value: the host alone on the scheme's own port.
void host_value(const HttpUrl& u, char* out, size_t size) {
    if (strcmp(u.port, u.https ? "443" : "80") == 0)
        snprintf(out, size, "%s", u.host);
    else
        snprintf(out, size, "%s:%s", u.host, u.port);
}

// Parses, connects and starts TLS; false with the error set. After an https
// address (was_https) an http one is refused before anything is sent.
bool open_connection(HttpConnection* c, const char* url, bool was_https, HttpUrl* u, HttpResponse* r) {
    if (!http_parse_url(url, u)) {
        http_set_error(r, "bad url %s", url);
        return false;
    }
    if (was_https && !u->https) {
        http_set_error(r, "redirect refused");
        return false;
    }
    c->https = u->https;
    if (http_connect(c, *u, r) < 0) return false;
    return !u->https || http_tls_start(c, *u, r);
}

void close_connection(HttpConnection* c) {
    if (c->tls_state && c->fd >= 0) mbedtls_ssl_close_notify(&c->ssl);
    http_tls_close(c);
}

bool grow(char** buf, size_t* cap, size_t need) {
    if (need <= *cap) return true;
    size_t n = *cap;
    while (n < need) n *= 2;
    char* b = (char*)realloc(*buf, n + 1);
    if (!b) return false;
    *buf = b;
    *cap = n;
    return true;
}

}  // namespace

uint32_t http_request(const char* method, const char* url, const char* extra_headers, const void* body,
                      uint64_t body_len, int32_t timeout_ms, uint64_t max_body, HttpResponse* response) {
    HttpResponse* r = response;
    *r = {};
    if (!http_text_clean(method) || !*method || !headers_clean(extra_headers)) {
        http_set_error(r, "bad request line");
        return 0;
    }
    HttpConnection c;
    c.timeout_ms = timeout_ms > 0 ? timeout_ms : 1;
    c.deadline = plat_now_ns() + kAnswerTimeouts * (uint64_t)c.timeout_ms * 1000000ull;
    HttpUrl u;
    if (!open_connection(&c, url, false, &u, r)) return 0;

    char host[300];
    host_value(u, host, sizeof host);
    const char* extra = extra_headers ? extra_headers : "";
    int head_len = snprintf(nullptr, 0,
                            "%s %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\nUser-Agent: rovuzodure\r\n"
                            "Content-Length: %llu\r\n%s\r\n",
                            method, u.path, host, (unsigned long long)body_len, extra);
    if (head_len < 0 || (size_t)head_len > kRequestHeadMax) {
        close_connection(&c);
        http_set_error(r, "request too large");
        return 0;
    }
    char* head = (char*)malloc((size_t)head_len + 1);
    bool sent = head != nullptr;
    if (sent) {
        snprintf(head, (size_t)head_len + 1,
                 "%s %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\nUser-Agent: rovuzodure\r\n"
                 "Content-Length: %llu\r\n%s\r\n",
                 method, u.path, host, (unsigned long long)body_len, extra);
        sent = conn_write(&c, head, (size_t)head_len) && (!body_len || conn_write(&c, (const char*)body, body_len));
        free(head);
    }
    if (!sent) {
        close_connection(&c);
        http_set_error(r, "send failed");
        return 0;
    }

    const uint64_t cap_body = max_body;
    size_t cap = 8192, len = 0, head_end = 0, interim = 0;
    char* buf = (char*)malloc(cap + 1);
    uint64_t length = 0;
    bool have_length = false, chunked = false, too_large = false, bad = false, read_failed = false;
    while (buf) {
        if (head_end && have_length && len - head_end >= length) break;
        if (!grow(&buf, &cap, len + 16384)) {
            too_large = true;  // out of memory: never a cut body taken for the whole
            break;
        }
        int n = conn_read(&c, buf + len, 16384);
        if (n <= 0) {
            read_failed = n < 0;
            break;
        }
        len += (size_t)n;
        buf[len] = 0;
        if (!head_end) {
            len = http_skip_interim(buf, len, &interim);
            head_end = interim > kHttpHeadMax ? 0 : http_head_end(buf, len);
            if (!head_end && (len >= kHttpHeadMax || interim > kHttpHeadMax)) break;
            if (head_end) {
                char saved = buf[head_end];
                buf[head_end] = 0;
                const char* te = http_header_find(buf, "Transfer-Encoding");
                chunked = te && strncasecmp(te, "chunked", 7) == 0;
                int lengths = chunked ? 0 : http_head_length(buf, &length);
                if (lengths != 0) {
                    have_length = true;
                    bad = lengths < 0;
                    too_large = !bad && length > cap_body;
                }
                buf[head_end] = saved;
                if (bad || too_large) break;
            }
        }
        // A chunked body carries its framing, which is at most a few bytes per chunk over the cap.
        if (head_end && len - head_end > cap_body + (chunked ? cap_body / 8 + 4096 : 0)) {
            too_large = true;
            break;
        }
    }
    close_connection(&c);
    if (!buf) {
        http_set_error(r, "no answer");
        return 0;
    }
    uint32_t status = 0;
    const char* fail = nullptr;
    if (!head_end) {
        fail = len >= kHttpHeadMax || interim > kHttpHeadMax ? "bad answer" : read_failed ? "read timed out" : "no answer";
    } else {
        buf[head_end - 1] = 0;  // the head as its own text
        if (!http_parse_status(buf, &status) || bad) fail = "bad answer";
        else if (too_large) fail = "answer too large";
    }
    uint64_t body_bytes = head_end ? len - head_end : 0;
    // Whatever the framing, a body cut by a time-out or the ceiling is not the answer.
    if (!fail && read_failed) fail = "read timed out";
    if (!fail && chunked) {
        int64_t n = http_dechunk(buf + head_end, body_bytes);
        if (n < 0) fail = "truncated chunked body";
        else if ((uint64_t)n > cap_body) fail = "answer too large";
        else body_bytes = (uint64_t)n;
    } else if (!fail && have_length) {
        if (body_bytes < length) fail = "truncated body";
        body_bytes = length;  // bytes past the announced end are not the body's
    }
    if (!fail && body_bytes > 0) {
        // The body moves to the front of the buffer it arrived in: no second copy.
        memmove(buf, buf + head_end, body_bytes);
        buf[body_bytes] = 0;
        char* fitted = (char*)realloc(buf, body_bytes + 1);
        r->body = fitted ? fitted : buf;
        r->body_len = body_bytes;
        buf = nullptr;
    }
    free(buf);
    if (fail) {
        http_set_error(r, "%s", fail);
        return 0;
    }
    r->status = status;
    return status;
}

int http_download(const char* url, const char* path, const char* extra_headers, int32_t timeout_ms, uint64_t max_body,
                  HttpProgressFn progress, uint64_t user, const std::atomic<int>* cancel, HttpResponse* response) {
    HttpResponse* r = response;
    *r = {};
    if (!headers_clean(extra_headers)) {
        http_set_error(r, "bad request line");
        return 0;
    }
    char current[2048];
    if (snprintf(current, sizeof current, "%s", url) >= (int)sizeof current) {
        http_set_error(r, "bad url %.80s", url);
        return 0;
    }
    char part[4096];
    if (snprintf(part, sizeof part, "%s.part", path) >= (int)sizeof part) {
        http_set_error(r, "can't write %s", path);
        return 0;
    }
    HttpUrl first;
    bool first_ok = http_parse_url(current, &first);
    bool was_https = false, was_public = false;
    char* buf = (char*)malloc(kBodyPiece + 1);
    if (!buf) {
        http_set_error(r, "no answer");
        return 0;
    }
    HttpConnection c;
    HttpUrl u;
    size_t len = 0, head_end = 0;
    uint32_t status = 0;
    for (int requests = 0;; requests++) {
        c = HttpConnection();
        c.timeout_ms = timeout_ms > 0 ? timeout_ms : 1;
        // Each request has its ceiling up to its answer's head; the body then keeps to the floor.
        c.deadline = plat_now_ns() + kHeadTimeouts * (uint64_t)c.timeout_ms * 1000000ull;
        c.public_only = was_public;
        if (!open_connection(&c, current, was_https, &u, r)) {
            free(buf);
            return 0;
        }
        was_https = u.https;
        was_public = !c.peer_private;
        bool same_host = first_ok && strcasecmp(u.host, first.host) == 0 && strcmp(u.port, first.port) == 0 &&
                         u.https == first.https;
        char host[300], head[3072];
        host_value(u, host, sizeof host);
        int n = snprintf(head, sizeof head, "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\nUser-Agent: rovuzodure\r\n%s\r\n",
                         u.path, host, same_host && extra_headers ? extra_headers : "");
        if (n < 0 || (size_t)n >= sizeof head || !conn_write(&c, head, (size_t)n)) {
            close_connection(&c);
            free(buf);
            http_set_error(r, n < 0 || (size_t)n >= sizeof head ? "request too large" : "send failed");
            return 0;
        }
        len = 0;
        head_end = 0;
        size_t interim = 0;
        bool read_failed = false;
        while (!head_end && len < kHttpHeadMax && interim <= kHttpHeadMax) {
            int got = conn_read(&c, buf + len, kBodyPiece - len);
            if (got <= 0) {
                read_failed = got < 0;
                break;
            }
            len = http_skip_interim(buf, len + (size_t)got, &interim);
            head_end = interim > kHttpHeadMax ? 0 : http_head_end(buf, len);
        }
        buf[len] = 0;
        if (!head_end) {
            close_connection(&c);
            free(buf);
            http_set_error(r, interim > kHttpHeadMax ? "bad answer" : read_failed ? "read timed out" : "no answer");
            return 0;
        }
        char saved = buf[head_end - 1];
        buf[head_end - 1] = 0;
        if (!http_parse_status(buf, &status)) {
            close_connection(&c);
            free(buf);
            http_set_error(r, "bad answer");
            return 0;
        }
        if (status >= 300 && status <= 399) {
            const char* loc = http_header_find(buf, "Location");
            close_connection(&c);
            if (!loc) {
                free(buf);
                http_set_error(r, "redirect without a location");
                return 0;
            }
            if (requests + 1 >= kMaxRequests) {
                free(buf);
                http_set_error(r, "too many redirects");
                return 0;
            }
            size_t loc_len = strcspn(loc, "\r");
            char next[2048];
            int m = loc[0] == '/' ? snprintf(next, sizeof next, "%s://%s%.*s", u.https ? "https" : "http", host,
                                             (int)loc_len, loc)
                                  : snprintf(next, sizeof next, "%.*s", (int)loc_len, loc);
            if (loc_len == 0 || m < 0 || (size_t)m >= sizeof next || !http_text_clean(next) || strchr(next, ' ')) {
                free(buf);
                http_set_error(r, "redirect refused");
                return 0;
            }
            memcpy(current, next, (size_t)m + 1);
            continue;
        }
        if (status != 200) {
            close_connection(&c);
            free(buf);
            return (int)status;
        }
        buf[head_end - 1] = saved;
        break;
    }

    // The answer is 200: its head is in buf[0, head_end), the first body bytes follow.
    char saved = buf[head_end];
    buf[head_end] = 0;
    const char* te = http_header_find(buf, "Transfer-Encoding");
    bool chunked = te && strncasecmp(te, "chunked", 7) == 0;
    uint64_t total = 0;
    bool bad = !chunked && http_head_length(buf, &total) < 0;
    if (chunked) total = 0;
    buf[head_end] = saved;
    if (bad || total > max_body) {
        close_connection(&c);
        free(buf);
        http_set_error(r, bad ? "bad answer" : "answer too large");
        return 0;
    }
    unlink(part);  // a stale piece of an earlier run (the link itself, never its target)
    int fd = open(part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        close_connection(&c);
        free(buf);
        http_set_error(r, "can't write %s", path);
        return 0;
    }
    bool writes_ok = true, complete = false, too_large = false, read_failed = false;
    uint64_t done = 0;
    c.deadline = kNoDeadline;
    floor_start(&c);
    if (!chunked) {
        // The file takes each piece on the writer's thread while the next one
        // arrives; over TLS another thread receives while this one decrypts.
        read_ahead_start(&c);
        BodyWriter* writer = body_writer_start(fd, kBodyPiece);
        if (!writer) rt_log("[http] no thread to write %s\n", part);
        char* piece = writer ? body_writer_piece(writer) : nullptr;
        // The first n bytes of the piece are the body's next ones.
        auto take = [&](uint64_t n) {
            if (total && n > total - done) n = total - done;  // nothing past the announced end
            if (n > max_body - done) {
                too_large = true;
                return;
            }
            body_writer_submit(writer, n);
            done += n;
            if (progress) progress(done, total, user);
            if (!floor_note(&c, n)) read_failed = true;
        };
        if (piece) {
            memcpy(piece, buf + head_end, len - head_end);
            take(len - head_end);
        }
        while (piece && !too_large && !read_failed && (!total || done < total)) {
            if (cancel && cancel->load()) break;
            piece = body_writer_piece(writer);
            if (!piece) break;  // a write failed
            int got = conn_read(&c, piece, kBodyPiece);
            if (got <= 0) {
                read_failed = got < 0;
                break;
            }
            take((uint64_t)got);
        }
        writes_ok = writer && body_writer_finish(writer);
        // Without a length only the peer's close ends the body.
        complete = writes_ok && !too_large && !read_failed && done >= total;
    } else {
        // The gathered body with its framing: a few bytes per chunk over the cap.
        uint64_t gather_max = max_body + max_body / 8 + 4096;
        if (gather_max > kChunkedDownloadMax) gather_max = kChunkedDownloadMax;
        size_t cap = 8192, have = len - head_end;
        char* body = (char*)malloc(cap + 1);
        HttpChunkScan scan;
        if (body && grow(&body, &cap, have)) {
            memcpy(body, buf + head_end, have);
            read_failed = !floor_note(&c, http_chunk_scan(&scan, body, have));
            while (!read_failed) {
                if (have > gather_max) {
                    too_large = true;
                    break;
                }
                if (!grow(&body, &cap, have + kBodyPiece)) break;
                int got = conn_read(&c, body + have, kBodyPiece);
                if (got <= 0) {
                    read_failed = got < 0;
                    break;
                }
                have += (size_t)got;
                if (cancel && cancel->load()) break;
                read_failed = !floor_note(&c, http_chunk_scan(&scan, body, have));
            }
            int64_t n = too_large ? -1 : http_dechunk(body, have);
            if (n > 0 && (uint64_t)n > max_body) too_large = true;
            else if (n >= 0) {
                writes_ok = plat_write_all(fd, body, (size_t)n);
                complete = writes_ok;
            }
        }
        free(body);
    }
    close_connection(&c);
    free(buf);
    bool closed = close(fd) == 0;
    if (cancel && cancel->load()) {
        unlink(part);
        http_set_error(r, "cancelled");
        return 0;
    }
    if (complete && closed && rename(part, path) == 0) {
        r->status = 200;
        return 200;
    }
    unlink(part);
    if (too_large) http_set_error(r, "answer too large");
    else if (!complete && writes_ok && read_failed)
        http_set_error(r, std::atomic_ref<bool>(c.too_slow).load() ? "too slow" : "read timed out");
    else if (!complete && writes_ok) http_set_error(r, "the download stopped early");
    else http_set_error(r, "write failed (disk full?)");
    return 0;
}

void http_response_free(HttpResponse* response) {
    free(response->body);
    response->body = nullptr;
    response->body_len = 0;
}
