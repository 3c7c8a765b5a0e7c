/*
 * Holds the emulated network's state in one global, g_net, guarded by three mutexes: the host lock
 * for the course-server host and its kept addresses, the reverse lock for the name table, and the
 * redact lock for the secrets. The log and TLS switches are read once per process through
 * pthread_once, and again by net_reset. net_resolve looks up only the configured host, caches the
 * answer for a time, and records each address seen, so net_peer_allowed and
 * net_server_address_known can admit it. Reachability is probed by a detached thread that posts
 * its answer to atomics read by later calls.
 */
#include "net/netcfg.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include "diag/log.h"
#include "game/game_facts.h"
#include "game/hooks.h"
#include "net/http_client.h"
#include "platform/env_settings.h"

namespace {

// At most this many distinct host addresses are kept; past that, the oldest slot is overwritten in
// turn.
constexpr int kKeptMax = 8;
constexpr int kReverseMax = 16;
// A lookup is reused for 300 s while addresses are kept, but only 15 s while none is, so an empty
// or failed lookup is retried sooner.
constexpr int64_t kLookupKeptSeconds = 300;
constexpr int64_t kLookupNoneSeconds = 15;
// A probe answer stands for 60 s when the server answered and 5 s when it was silent.
constexpr int64_t kProbeUpSeconds = 60;
constexpr int64_t kProbeDownSeconds = 5;
// Shorter secrets are ignored by net_redact_add.
constexpr size_t kSecretMin = 8;
constexpr uint64_t kProbeAnswerMax = 4ull << 20;  // the server's front page; a larger one still answered

// One reverse-table row: an address and the cleaned name last resolved to it, cut to 127
// characters.
struct ReverseEntry {
    uint32_t address;
    char name[128];
};

struct NetConfig {
    bool loaded;
    bool log;
    bool log_data;
    // 1 or 3, as net_tls_trust reports.
    int32_t trust;
    char host[128];
    char fixed_address[64];
    // A ring of host addresses: count fills up to kKeptMax, after which next names the slot
    // overwritten next.
    uint32_t kept[kKeptMax];
    int32_t count;
    int32_t next;
    // The address resolve_host returned last; it is returned again while the cached lookup is
    // fresh or when a new lookup fails.
    uint32_t last_address;
    // When the last lookup ran; 0 makes the next resolution of the host look it up again.
    int64_t lookup_time;
    ReverseEntry reverse[kReverseMax];
    int32_t reverse_count;
    // Every secret registered, whole: a secret that is not kept would be
    // logged in the clear.
    char** secrets;
    int32_t secret_count;
    // -1 unknown, 0 silent, 1 answered; written by the probe thread and read without any lock.
    std::atomic<int32_t> probe_state;
    // True while a probe thread runs, so only one is started at a time.
    std::atomic<bool> probe_busy;
    // When the last probe started, used to judge whether its answer is stale.
    int64_t probe_time;
    // Test replacements; null means the platform lookup and time().
    NetLookupFn lookup;
    NetClockFn clock;
};

// The initializer follows the field order: trust starts at 3 and probe_state at -1. constinit
// makes this static initialization, done before any constructor runs.
constinit NetConfig g_net = {false, false, false, 3, {}, {}, {}, 0, 0, 0, 0, {}, 0, nullptr, 0, -1, false, 0,
                             nullptr, nullptr};
// Guards host, fixed_address and the kept-address fields.
pthread_mutex_t g_host_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_reverse_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_redact_lock = PTHREAD_MUTEX_INITIALIZER;
// settings_read runs once through settings_once; net_reset calls it directly afterwards.
pthread_once_t g_settings_once = PTHREAD_ONCE_INIT;

// Does not return, so callers need not handle a failed allocation after calling it.
[[noreturn]] void out_of_memory() {
    rt_log("FATAL: out of memory in the network configuration\n");
    rt_fatal();
}

// Seconds from the test clock when one is set, else the wall clock.
int64_t now_seconds() { return g_net.clock ? g_net.clock() : (int64_t)time(nullptr); }

// Asks only for IPv4 stream addresses and writes at most max of them in host byte order. A
// getaddrinfo error comes back negative whatever its sign; a list with no IPv4 entry gives 0.
int platform_lookup(const char* host, uint32_t* out, int max) {
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &list);
    if (rc != 0) return rc < 0 ? rc : -rc;
    int n = 0;
    for (addrinfo* a = list; a && n < max; a = a->ai_next)
        if (a->ai_family == AF_INET) out[n++] = ntohl(((sockaddr_in*)a->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(list);
    return n;
}

// The text of a switch: the environment wins, else the setting of that name.
bool switch_text(const char* env, const char* setting, char* out, size_t size) {
    const char* v = env_get(env);
    if (v) {
        snprintf(out, size, "%s", v);
        return true;
    }
    return hook_setting_lookup(setting, out, size);
}

// Each switch comes from the environment or the setting of that name; the log values go through
// atoi, so non-numeric text such as "yes" counts as 0 (off).
void settings_read() {
    char text[1024];
    if (switch_text("RAVOVE_NET_LOG", "net_log", text, sizeof text)) g_net.log = atoi(text) != 0;
    if (switch_text("RAVOVE_NET_LOG_DATA", "net_log_data", text, sizeof text)) g_net.log_data = atoi(text) != 0;
    if (switch_text("RAVOVE_NET_TLS_TRUST", "tls_trust", text, sizeof text))
        g_net.trust = strcmp(text, "any") == 0 ? 1 : 3;
    // loaded marks that a first read happened, which net_reset checks.
    g_net.loaded = true;
    rt_log("[net] the game's own online client: its certificate is %s\n",
           g_net.trust == 1 ? "NOT checked (tls_trust=any: a server of your own)"
                            : "checked against the public roots and the host name");
}

void settings_once() { pthread_once(&g_settings_once, settings_read); }

// A lower-cased copy without trailing dots, cut to size - 1.
void name_clean(const char* name, char* out, size_t size) {
    size_t n = 0;
    // "Host.LAN." becomes "host.lan". Only the copy loop is bounded by size, so an overlong name
    // is cut first and trailing dots are then removed from what is left.
    for (; name[n] && n + 1 < size; n++) out[n] = (char)tolower((unsigned char)name[n]);
    while (n > 0 && out[n - 1] == '.') n--;
    out[n] = 0;
}

// Exactly four decimal numbers below 256 joined by dots, nothing else.
bool parse_ip4(const char* text, uint32_t* out) {
    uint32_t v = 0;
    const char* p = text;
    for (int i = 0; i < 4; i++) {
        if (!isdigit((unsigned char)*p)) return false;
        uint32_t part = 0;
        int digits = 0;
        while (isdigit((unsigned char)*p)) {
            part = part * 10 + (uint32_t)(*p++ - '0');
            if (++digits > 3 || part > 255) return false;
        }
        v = v << 8 | part;
        if (i < 3 && *p++ != '.') return false;
    }
    if (*p) return false;
    *out = v;
    return true;
}

bool kept_has(uint32_t address) {
    for (int i = 0; i < g_net.count; i++)
        if (g_net.kept[i] == address) return true;
    return false;
}

// The host lock is held.
void remember_server_address(uint32_t address) {
    if (kept_has(address)) return;
    char a[16], b[16];
    net_ip4_format(address, a);
    if (g_net.count < kKeptMax) {
        g_net.kept[g_net.count++] = address;
        rt_log("[net] tarvo %s -> %s\n", g_net.host, a);
        return;
    }
    net_ip4_format(g_net.kept[g_net.next], b);
    rt_log("[net] tarvo %s: %s replaces %s (%d kept)\n", g_net.host, a, b, kKeptMax);
    g_net.kept[g_net.next] = address;
    g_net.next = (g_net.next + 1) % kKeptMax;
}

// The host lock is held; answers the host's address (0 = none).
uint32_t resolve_host() {
    int64_t now = now_seconds();
    // A cached answer is reused while fresh, including 0 when nothing was found. lookup_time is
    // set before the lookup, so a failed lookup also waits out its window.
    int64_t keep = g_net.count > 0 ? kLookupKeptSeconds : kLookupNoneSeconds;
    if (g_net.lookup_time != 0 && now - g_net.lookup_time < keep) return g_net.last_address;
    g_net.lookup_time = now;
    uint32_t a = 0;
    // A fixed address replaces the lookup entirely; if it is not dotted IPv4, the previous
    // last_address stands, which is 0 after net_set_server_host.
    if (g_net.fixed_address[0]) {
        if (parse_ip4(g_net.fixed_address, &a)) {
            remember_server_address(a);
            g_net.last_address = a;
        } else {
            rt_log("[net] tarvo ip=\"%s\": not an IPv4 address\n", g_net.fixed_address);
        }
        return g_net.last_address;
    }
    // A host that is itself a dotted address is kept without a lookup.
    if (parse_ip4(g_net.host, &a)) {
        remember_server_address(a);
        g_net.last_address = a;
        return a;
    }
    uint32_t found[32];
    // Up to 32 addresses are asked for and all are kept, so with more than kKeptMax new ones the
    // later ones overwrite the earlier; only the first is returned.
    int n = (g_net.lookup ? g_net.lookup : platform_lookup)(g_net.host, found, 32);
    if (n < 0) {
        rt_log("[net] tarvo: cannot resolve %s (%d)\n", g_net.host, n);
        return g_net.last_address;
    }
    // An error or an empty answer keeps the previous address, so the host still resolves to it
    // until the cache window passes.
    if (n == 0) return g_net.last_address;
    for (int i = 0; i < n; i++) remember_server_address(found[i]);
    if (found[0] != g_net.last_address) {
        // A change is logged only when there was an earlier address.
        if (g_net.last_address != 0) {
            char was[16], now_text[16];
            net_ip4_format(found[0], now_text);
            net_ip4_format(g_net.last_address, was);
            rt_log("[net] tarvo %s now at %s (was %s)\n", g_net.host, now_text, was);
        }
        g_net.last_address = found[0];
    }
    return found[0];
}

void reverse_record(uint32_t address, const char* name) {
    pthread_mutex_lock(&g_reverse_lock);
    int slot = -1;
    for (int i = 0; i < g_net.reverse_count; i++)
        if (g_net.reverse[i].address == address) slot = i;
    // An address already present has its name replaced; a new one takes the next free row, and
    // once all 16 rows are used it overwrites the last row.
    if (slot < 0) slot = g_net.reverse_count < kReverseMax ? g_net.reverse_count++ : kReverseMax - 1;
    g_net.reverse[slot].address = address;
    snprintf(g_net.reverse[slot].name, sizeof g_net.reverse[slot].name, "%.127s", name);
    pthread_mutex_unlock(&g_reverse_lock);
}

// Runs detached and owns target, freeing it here. The server counts as up when it gave any status
// but 502-504, or when the failure was an untrusted certificate or an oversized answer, because
// something answered in both cases. The error text is kept only when no status came back.
void* probe_thread(void* arg) {
    char* target = (char*)arg;
    char url[320];
    snprintf(url, sizeof url, "https://%s/", target);
    HttpResponse r = {};
    uint32_t status = http_request("GET", url, "Accept: */*\r\n", nullptr, 0, 5000, kProbeAnswerMax, &r);
    bool silent = status == 0 || status == 502 || status == 503 || status == 504;
    bool up = !silent || strcmp(r.error, "TLS: certificate not trusted") == 0 || strcmp(r.error, "answer too large") == 0;
    char error[96] = {};
    if (status == 0) snprintf(error, sizeof error, "%.95s", r.error);
    http_response_free(&r);
    // exchange returns the old state, so only a change is logged. probe_busy is cleared last, so
    // no second probe starts while this one is still running.
    int32_t before = g_net.probe_state.exchange(up ? 1 : 0);
    if (before != (up ? 1 : 0))
        rt_log("[net] tarvo: %s %s (%u%s%s)\n", target, up ? "answers" : "does not answer", status,
               error[0] ? ": " : "", error);
    free(target);
    g_net.probe_busy.store(false);
    return nullptr;
}

}  // namespace

// Reads the settings again on every call, unlike the getters, which go through settings_once.
void net_settings_load() { settings_read(); }

bool net_log_on() {
    settings_once();
    return g_net.log;
}

bool net_log_data_on() {
    settings_once();
    return g_net.log_data;
}

int32_t net_tls_trust() {
    settings_once();
    return g_net.trust;
}

const char* net_environment_id() { return "lp1"; }

bool net_account_id(uint64_t* out) {
    *out = 0xCAFE;
    return true;
}

void net_ip4_format(uint32_t a, char out[16]) {
    snprintf(out, 16, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

bool net_is_private_ip4(uint32_t a) {
    // Each test masks the prefix bits: for 172.16/12 the top 12 bits are compared, so 172.31.x.x
    // matches and 172.32.x.x does not.
    return (a >> 24) == 10 || (a >> 24) == 127 || (a & 0xFFF00000u) == 0xAC100000u ||
           (a & 0xFFFF0000u) == 0xA9FE0000u || (a & 0xFFFF0000u) == 0xC0A80000u ||
           (a & 0xFFC00000u) == 0x64400000u;
}

void net_set_server_host(const char* host, const char* fixed_address) {
    pthread_mutex_lock(&g_host_lock);
    if (host)
        name_clean(host, g_net.host, sizeof g_net.host);
    else
        g_net.host[0] = 0;
    snprintf(g_net.fixed_address, sizeof g_net.fixed_address, "%s", fixed_address ? fixed_address : "");
    // With every kept address and the probe's answer forgotten, the next net_resolve and
    // net_probe_server start afresh. probe_time is left as is, but state -1 ignores it.
    g_net.probe_state.exchange(-1);
    g_net.count = 0;
    g_net.next = 0;
    g_net.last_address = 0;
    g_net.lookup_time = 0;
    rt_log("[net] tarvo host \"%s\"%s%s\n", g_net.host, g_net.fixed_address[0] ? " at " : "", g_net.fixed_address);
    pthread_mutex_unlock(&g_host_lock);
}

bool net_server_host(char* out, size_t size) {
    pthread_mutex_lock(&g_host_lock);
    bool set = g_net.host[0] != 0;
    // A size of 0 writes nothing, so a caller can ask only whether a host is set.
    if (size) snprintf(out, size, "%s", g_net.host);
    pthread_mutex_unlock(&g_host_lock);
    return set;
}

bool net_resolve(const char* name, uint32_t* out) {
    settings_once();
    char copy[256];
    name_clean(name, copy, sizeof copy);
    uint32_t a = 0;
    pthread_mutex_lock(&g_host_lock);
    // The name gets the same cleaning the host got, so "HOST.lan." matches a host set as
    // "host.lan".
    bool is_host = g_net.host[0] && strcmp(copy, g_net.host) == 0;
    // A host given as a dotted address goes the host's way, so that its
    // address is kept and the socket service lets the game reach it.
    if (!is_host) {
        // Other names need no shared state, so the lock is released before they are parsed. Their
        // addresses are not added to the kept ones or to the reverse table.
        pthread_mutex_unlock(&g_host_lock);
        if (parse_ip4(copy, &a)) {
            *out = a;
            return true;
        }
        if (strcmp(copy, "localhost") == 0) {
            *out = 0x7F000001;
            return true;
        }
        return false;
    }
    // The lookup runs under the host lock, so concurrent callers wait for it and then reuse its
    // cached answer.
    a = resolve_host();
    pthread_mutex_unlock(&g_host_lock);
    if (a == 0) return false;
    // Only the host's addresses enter the reverse table, under the cleaned name the game asked
    // for.
    reverse_record(a, copy);
    *out = a;
    return true;
}

bool net_reverse_name(uint32_t address, char* out, size_t size) {
    bool found = false;
    pthread_mutex_lock(&g_reverse_lock);
    // The first matching row answers; reverse_record keeps only one row per address.
    for (int i = 0; i < g_net.reverse_count && !found; i++) {
        if (g_net.reverse[i].address != address) continue;
        if (size) snprintf(out, size, "%s", g_net.reverse[i].name);
        found = true;
    }
    pthread_mutex_unlock(&g_reverse_lock);
    return found;
}

bool net_peer_allowed(uint32_t address) {
    // Private addresses pass without taking the lock; others must be among the kept host
    // addresses.
    if (net_is_private_ip4(address)) return true;
    pthread_mutex_lock(&g_host_lock);
    bool kept = kept_has(address);
    pthread_mutex_unlock(&g_host_lock);
    return kept;
}

bool net_server_address_known(uint32_t address) {
    // Only 127/8, narrower than the private ranges net_peer_allowed admits.
    if ((address & 0xFF000000u) == 0x7F000000u) return true;
    pthread_mutex_lock(&g_host_lock);
    bool kept = kept_has(address);
    if (!kept) g_net.lookup_time = 0;
    pthread_mutex_unlock(&g_host_lock);
    return kept;
}

void net_redact_add(const char* secret) {
    // Null and short secrets are ignored, and a secret registered twice is stored once.
    if (!secret || strlen(secret) < kSecretMin) return;
    pthread_mutex_lock(&g_redact_lock);
    bool held = false;
    for (int i = 0; i < g_net.secret_count && !held; i++) held = strcmp(g_net.secrets[i], secret) == 0;
    if (!held) {
        // The array grows by one per secret and each secret is copied, so callers may free theirs;
        // a failed allocation ends the process.
        char** grown = (char**)realloc(g_net.secrets, sizeof(char*) * (size_t)(g_net.secret_count + 1));
        char* copy = strdup(secret);
        if (!grown || !copy) out_of_memory();
        g_net.secrets = grown;
        g_net.secrets[g_net.secret_count++] = copy;
    }
    pthread_mutex_unlock(&g_redact_lock);
}

void net_redact_bytes(uint8_t* data, size_t size) {
    pthread_mutex_lock(&g_redact_lock);
    for (int i = 0; i < g_net.secret_count; i++) {
        const char* s = g_net.secrets[i];
        size_t n = strlen(s);
        // The scan resumes just past each hit. The size >= n test keeps data + size - n in range,
        // so data shorter than a secret is left as is.
        for (uint8_t* at = data; size >= n && at <= data + size - n;) {
            uint8_t* hit = (uint8_t*)memmem(at, (size_t)(data + size - at), s, n);
            if (!hit) break;
            memset(hit, 'x', n);
            at = hit + n;
        }
    }
    pthread_mutex_unlock(&g_redact_lock);
}

void net_redact(const char* src, char* dst, size_t dst_size) {
    if (dst_size == 0) return;
    // The secrets are blanked in a whole copy first, so that cutting the text
    // can never leave the start of a secret in it.
    size_t len = strlen(src);
    char* text = (char*)malloc(len + 1);
    if (!text) out_of_memory();
    memcpy(text, src, len + 1);
    pthread_mutex_lock(&g_redact_lock);
    for (int i = 0; i < g_net.secret_count; i++) {
        const char* s = g_net.secrets[i];
        size_t n = strlen(s);
        // Blanking keeps the length, so the copy is still len bytes for the pass below.
        for (char* at = strstr(text, s); at; at = strstr(at + n, s)) memset(at, 'x', n);
    }
    pthread_mutex_unlock(&g_redact_lock);
    size_t o = 0;
    auto put = [&](char c) {
        if (o + 1 < dst_size) dst[o++] = c;
    };
    // Copying stops when dst is full; put also drops characters past dst_size - 1, so the
    // "<hidden>" marker itself may be cut.
    for (size_t i = 0; i < len && o + 1 < dst_size;) {
        // "pid=" in any case, followed by a digit: its four characters are copied as they were,
        // the digit run is skipped and "<hidden>" is written, so "PID=4312&x" becomes
        // "PID=<hidden>&x". i + 4 <= len lets text[i + 4] be the terminator, which is no digit.
        if (i + 4 < len + 1 && tolower((unsigned char)text[i]) == 'p' && tolower((unsigned char)text[i + 1]) == 'i' &&
            tolower((unsigned char)text[i + 2]) == 'd' && text[i + 3] == '=' && isdigit((unsigned char)text[i + 4])) {
            for (int k = 0; k < 4; k++) put(text[i + k]);
            i += 4;
            while (i < len && isdigit((unsigned char)text[i])) i++;
            for (const char* h = "<hidden>"; *h; h++) put(*h);
            continue;
        }
        put(text[i++]);
    }
    // o never exceeds dst_size - 1, so the terminator always fits.
    dst[o] = 0;
    free(text);
}

int32_t net_probe_server() {
    char host[128], fixed[64];
    // The host and fixed address are copied under the lock, so the probe target comes from one
    // setting.
    pthread_mutex_lock(&g_host_lock);
    memcpy(host, g_net.host, sizeof host);
    memcpy(fixed, g_net.fixed_address, sizeof fixed);
    pthread_mutex_unlock(&g_host_lock);
    if (!host[0]) return -1;
    int32_t state = g_net.probe_state.load();
    // While a probe runs, the last answer is returned as it stands.
    if (g_net.probe_busy.load()) return state;
    int64_t now = now_seconds();
    // A fresh answer is returned without probing: state 0 with the last probe 3 s ago returns 0,
    // while at 5 s a new probe starts.
    if (state != -1 && now - g_net.probe_time < (state == 1 ? kProbeUpSeconds : kProbeDownSeconds)) return state;
    if (g_net.probe_busy.exchange(true)) return state;  // another caller started one just now
    // A fixed address, when set, is probed instead of the host name; the thread owns and frees the
    // copy.
    char* target = strdup(fixed[0] ? fixed : host);
    if (!target) out_of_memory();
    g_net.probe_time = now;
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // If the thread cannot start, the copy is freed and busy is cleared so a later call can retry;
    // probe_time is already set, so unless the state is -1 that retry waits out the window.
    if (pthread_create(&t, &attr, probe_thread, target) != 0) {
        free(target);
        g_net.probe_busy.store(false);
    }
    pthread_attr_destroy(&attr);
    return state;
}

// -1 counts as available, both when no probe has answered yet and when no host is set, so online
// use is offered until a probe finds the server silent.
bool net_online_available() { return online_pretend_flag() || net_probe_server() != 0; }

void net_reset() {
    if (!g_net.loaded) {
        settings_once();  // the process's first boot reads them here
        return;
    }
    // Defaults come first because settings_read changes only the switches that are set.
    g_net.trust = 3;
    g_net.log = false;
    g_net.log_data = false;
    // Each table is cleared under its own lock, and the two locks are never held together.
    pthread_mutex_lock(&g_host_lock);
    g_net.fixed_address[0] = 0;
    g_net.host[0] = 0;
    g_net.next = 0;
    g_net.count = 0;
    g_net.last_address = 0;
    g_net.lookup_time = 0;
    pthread_mutex_unlock(&g_host_lock);
    pthread_mutex_lock(&g_reverse_lock);
    g_net.reverse_count = 0;
    pthread_mutex_unlock(&g_reverse_lock);
    settings_read();
}

void net_lookup_set(NetLookupFn fn) { g_net.lookup = fn; }
void net_clock_set(NetClockFn fn) { g_net.clock = fn; }
