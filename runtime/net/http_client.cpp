#include "net/http_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "diag/log.h"
#include "net/netcfg.h"
#include "net/tls_shim.h"
#include "platform/plat.h"

namespace {

constexpr size_t kHeadMax = 64 * 1024;
constexpr size_t kBodyMax = 16 * 1024 * 1024;
constexpr const char* kNotTrusted = "TLS: certificate not trusted";

struct Url {
    bool tls;
    char host[256];
    char port[8];
    char path[2048];
};

struct Conn {
    int fd;
    uint64_t deadline;  // plat_now_ns
    bool tls;
    mbedtls_ssl_context ssl;
};

void fail(HttpResponse* r, const char* text) { snprintf(r->error, sizeof r->error, "%s", text); }

// "http[s]://host[:port][/path]"; false for anything else, or for control
// bytes and blanks anywhere in it.
bool url_parse(const char* url, Url* u) {
    for (const char* p = url; *p; p++)
        if ((unsigned char)*p <= ' ' || *p == 0x7F) return false;
    const char* rest;
    if (strncmp(url, "https://", 8) == 0) {
        u->tls = true;
        rest = url + 8;
    } else if (strncmp(url, "http://", 7) == 0) {
        u->tls = false;
        rest = url + 7;
    } else {
        return false;
    }
    size_t host_len = strcspn(rest, ":/");
    if (host_len == 0 || host_len >= sizeof u->host) return false;
    memcpy(u->host, rest, host_len);
    u->host[host_len] = 0;
    rest += host_len;
    snprintf(u->port, sizeof u->port, "%s", u->tls ? "443" : "80");
    if (*rest == ':') {
        size_t n = strcspn(++rest, "/");
        if (n == 0 || n >= sizeof u->port) return false;
        memcpy(u->port, rest, n);
        u->port[n] = 0;
        rest += n;
    }
    return snprintf(u->path, sizeof u->path, "%s", *rest ? rest : "/") < (int)sizeof u->path;
}

int remaining_ms(uint64_t deadline) {
    uint64_t now = plat_now_ns();
    return now >= deadline ? 0 : (int)((deadline - now) / 1000000 + 1);
}

bool wait_fd(int fd, short events, uint64_t deadline) {
    for (;;) {
        int ms = remaining_ms(deadline);
        if (ms == 0) return false;
        pollfd p = {fd, events, 0};
        int n = poll(&p, 1, ms);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// A connected non-blocking socket, or -1; *peer is its IPv4 address.
int tcp_connect(const Url& u, uint64_t deadline, uint32_t* peer, HttpResponse* r) {
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(u.host, u.port, &hints, &list) != 0 || !list) {
        fail(r, "cannot resolve the host");
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = list; a && fd < 0; a = a->ai_next) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        int rc = connect(fd, a->ai_addr, a->ai_addrlen);
        int err = 0;
        socklen_t len = sizeof err;
        if (rc != 0 && (errno != EINPROGRESS || !wait_fd(fd, POLLOUT, deadline) ||
                        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)) {
            close(fd);
            fd = -1;
            continue;
        }
        *peer = ntohl(((sockaddr_in*)a->ai_addr)->sin_addr.s_addr);
    }
    freeaddrinfo(list);
    if (fd < 0) fail(r, "cannot connect");
    return fd;
}

int bio_send(void* ctx, const unsigned char* buf, size_t len) {
    Conn* c = (Conn*)ctx;
    ssize_t n = send(c->fd, buf, len, MSG_NOSIGNAL);
    if (n >= 0) return (int)n;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_WRITE;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

int bio_recv(void* ctx, unsigned char* buf, size_t len) {
    Conn* c = (Conn*)ctx;
    ssize_t n = recv(c->fd, buf, len, 0);
    if (n >= 0) return (int)n;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_READ;
    return MBEDTLS_ERR_NET_RECV_FAILED;
}

// Waits as the TLS layer asks; false at the deadline.
bool tls_wait(Conn* c, int rc) {
    if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) return false;
    return wait_fd(c->fd, rc == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT, c->deadline);
}

bool conn_write(Conn* c, const char* data, size_t len) {
    while (len > 0) {
        int n;
        if (c->tls) {
            n = mbedtls_ssl_write(&c->ssl, (const unsigned char*)data, len);
            if (n < 0) {
                if (!tls_wait(c, n)) return false;
                continue;
            }
        } else {
            n = bio_send(c, (const unsigned char*)data, len);
            if (n < 0) {
                if (n != MBEDTLS_ERR_SSL_WANT_WRITE || !wait_fd(c->fd, POLLOUT, c->deadline)) return false;
                continue;
            }
        }
        data += n;
        len -= (size_t)n;
    }
    return true;
}

// Bytes read (0 at the end of the stream), or -1 on failure or time-out.
int conn_read(Conn* c, char* buf, size_t size) {
    for (;;) {
        int n = c->tls ? mbedtls_ssl_read(&c->ssl, (unsigned char*)buf, size) : bio_recv(c, (unsigned char*)buf, size);
        if (n >= 0) return n;
        if (n == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return 0;
        if (c->tls ? !tls_wait(c, n) : (n != MBEDTLS_ERR_SSL_WANT_READ || !wait_fd(c->fd, POLLIN, c->deadline)))
            return -1;
    }
}

// Reads the answer: the status from the head, the body after it.
uint32_t read_answer(Conn* c, HttpResponse* r) {
    size_t cap = 4096, len = 0;
    char* buf = (char*)malloc(cap + 1);
    if (!buf) {
        fail(r, "out of memory");
        return 0;
    }
    size_t head_end = 0;
    long long content_length = -1;
    for (;;) {
        if (head_end && content_length >= 0 && len - head_end >= (size_t)content_length) break;
        if (len == cap) {
            if (cap >= kHeadMax + kBodyMax) break;
            char* grown = (char*)realloc(buf, cap * 2 + 1);
            if (!grown) break;
            buf = grown;
            cap *= 2;
        }
        int n = conn_read(c, buf + len, cap - len);
        if (n <= 0) break;
        len += (size_t)n;
        buf[len] = 0;
        if (!head_end) {
            char* end = strstr(buf, "\r\n\r\n");
            if (!end && len > kHeadMax) break;
            if (end) {
                head_end = (size_t)(end - buf) + 4;
                for (char* line = strstr(buf, "\r\n"); line && line < end; line = strstr(line + 2, "\r\n"))
                    if (strncasecmp(line + 2, "Content-Length:", 15) == 0) content_length = atoll(line + 17);
            }
        }
    }
    unsigned status = 0;
    if (!head_end || sscanf(buf, "HTTP/1.%*1[01] %3u", &status) != 1 || status < 100 || status > 999) {
        free(buf);
        fail(r, "no answer");
        return 0;
    }
    memmove(buf, buf + head_end, len - head_end);
    r->body = buf;
    r->body_length = len - head_end;
    r->body[r->body_length] = 0;
    r->status = status;
    return status;
}

}  // namespace

uint32_t http_request(const char* method, const char* url, const char* extra_headers, const void* body,
                      uint64_t body_length, int32_t timeout_ms, HttpResponse* response) {
    HttpResponse* r = response;
    *r = {};
    Url u;
    if (!url_parse(url, &u)) {
        fail(r, "bad address");
        return 0;
    }
    Conn c = {};
    c.deadline = plat_now_ns() + (uint64_t)(timeout_ms > 0 ? timeout_ms : 0) * 1000000ull;
    c.tls = u.tls;
    uint32_t peer = 0;
    c.fd = tcp_connect(u, c.deadline, &peer, r);
    if (c.fd < 0) return 0;

    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_x509_crt roots;
    mbedtls_ssl_config conf;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_x509_crt_init(&roots);
    mbedtls_ssl_config_init(&conf);
    mbedtls_ssl_init(&c.ssl);
    uint32_t status = 0;
    bool ready = true;
    if (c.tls) {
        ready = false;
        if (!tls_load_roots(&roots, peer, "http")) {
            fail(r, "TLS: cannot load the trusted roots");
        } else if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) != 0 ||
                   mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                               MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
            fail(r, "TLS: set-up failed");
        } else {
            mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_REQUIRED);
            mbedtls_ssl_conf_ca_chain(&conf, &roots, nullptr);
            mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
            tls_conf_tls12(&conf);
            if (mbedtls_ssl_setup(&c.ssl, &conf) != 0 || mbedtls_ssl_set_hostname(&c.ssl, u.host) != 0) {
                fail(r, "TLS: set-up failed");
            } else {
                mbedtls_ssl_set_bio(&c.ssl, &c, bio_send, bio_recv, nullptr);
                int rc;
                while ((rc = mbedtls_ssl_handshake(&c.ssl)) != 0)
                    if (!tls_wait(&c, rc)) break;
                if (rc == 0) {
                    ready = true;
                } else if (rc == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED || mbedtls_ssl_get_verify_result(&c.ssl) != 0) {
                    fail(r, kNotTrusted);
                } else {
                    char text[80];
                    mbedtls_strerror(rc, text, sizeof text);
                    snprintf(r->error, sizeof r->error, "TLS: %s", text);
                }
            }
        }
    }
    if (ready) {
        char head[4096];
        int n = snprintf(head, sizeof head, "%s %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n%sContent-Length: %llu\r\n\r\n",
                         method, u.path, u.host, extra_headers ? extra_headers : "", (unsigned long long)body_length);
        if (n < 0 || (size_t)n >= sizeof head) {
            fail(r, "request head too long");
        } else if (!conn_write(&c, head, (size_t)n) || (body_length && !conn_write(&c, (const char*)body, body_length))) {
            fail(r, "cannot send the request");
        } else {
            status = read_answer(&c, r);
        }
        if (c.tls) mbedtls_ssl_close_notify(&c.ssl);
    }
    mbedtls_ssl_free(&c.ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_x509_crt_free(&roots);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    close(c.fd);
    return status;
}

void http_response_free(HttpResponse* response) {
    free(response->body);
    response->body = nullptr;
    response->body_length = 0;
}
