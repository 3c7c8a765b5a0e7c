/*
 * Keeps the host mode's descriptor table: 128 slots of reference-counted BsdSocket records,
 * guarded by g_bsd_lock. bsd_socket_get adds a reference for a request in flight and
 * bsd_socket_put drops it; the last put parks a bound UDP socket for 10 s, so bsd_parked_take can
 * hand its host socket to a later socket on that port, or closes it. Closing a slot marks the
 * record closed so bsd_poll_wait ends early, and the reset hook empties every slot. A small table
 * maps guest UDP ports to host ports standing in for them.
 */
#include "services/sockets/bsd_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cpu/registry.h"
#include "diag/log.h"
#include "kernel/kernel.h"
#include "net/netcfg.h"
#include "platform/plat.h"

namespace {

constexpr int kParkedMax = 16;
constexpr int kSubstitutesMax = 64;
constexpr uint64_t kParkNs = 10ull * 1000000000ull;
constexpr int64_t kSliceMs = 50;

// A host socket kept open after its last reference, for reuse by the same guest port until expiry.
struct Parked {
    uint16_t port;
    int host;
    uint64_t expiry;  // plat_now_ns
};

struct Substitute {
    uint16_t port;
    uint16_t host_port;
};

struct SocketTable {
    BsdSocket* slots[BSD_SLOTS];
    Parked parked[kParkedMax];
    int parked_count;
    Substitute substitutes[kSubstitutesMax];
    int substitute_count;
};

// Zero-initialised as a global: empty slots, no parked ports, no substitutes.
SocketTable g_bsd;
pthread_mutex_t g_bsd_lock = PTHREAD_MUTEX_INITIALIZER;

// The table lock is held.
int lowest_free_slot() {
    for (int i = 0; i < BSD_SLOTS; i++)
        if (!g_bsd.slots[i]) return i;
    return -1;
}

// The table lock is held.
void park(BsdSocket* s) {
    uint64_t now = plat_now_ns();
    // Expired entries are closed first; i is not advanced after a removal because the last entry
    // moved into it.
    for (int i = 0; i < g_bsd.parked_count;) {
        if (g_bsd.parked[i].expiry > now) {
            i++;
            continue;
        }
        close(g_bsd.parked[i].host);
        g_bsd.parked[i] = g_bsd.parked[--g_bsd.parked_count];
    }
    Parked entry = {s->local_port, s->host, now + kParkNs};
    // With all 16 entries live, entry 0's host socket is closed and the last entry takes its
    // place, so the new one goes last.
    if (g_bsd.parked_count == kParkedMax) {
        close(g_bsd.parked[0].host);
        g_bsd.parked[0] = g_bsd.parked[kParkedMax - 1];
        g_bsd.parked[kParkedMax - 1] = entry;
    } else {
        g_bsd.parked[g_bsd.parked_count++] = entry;
    }
    if (net_log_on()) rt_log("[bsd] UDP port %u parked (%d s)\n", s->local_port, (int)(kParkNs / 1000000000ull));
}

}  // namespace

int32_t bsd_socket_add(int host, int32_t type, bool nonblocking) {
    // Built before taking the lock; on a full table the host socket is closed, so no one owns it.
    BsdSocket* s = new (std::nothrow) BsdSocket();
    if (!s) {
        rt_log("FATAL: out of memory for a socket\n");
        rt_fatal();
    }
    s->host = host;
    s->type = type;
    s->nonblocking = nonblocking;
    s->references = 1;
    pthread_mutex_lock(&g_bsd_lock);
    int fd = lowest_free_slot();
    if (fd >= 0) g_bsd.slots[fd] = s;
    pthread_mutex_unlock(&g_bsd_lock);
    if (fd < 0) {
        close(host);
        delete s;
    }
    return fd;
}

BsdSocket* bsd_socket_get(int32_t fd) {
    if (fd < 0 || fd >= BSD_SLOTS) return nullptr;
    pthread_mutex_lock(&g_bsd_lock);
    BsdSocket* s = g_bsd.slots[fd];
    // Taken under the lock, so a concurrent close cannot free the record before the caller's put.
    if (s) s->references++;
    pthread_mutex_unlock(&g_bsd_lock);
    return s;
}

void bsd_socket_put(BsdSocket* s) {
    if (!s) return;
    pthread_mutex_lock(&g_bsd_lock);
    bool last = --s->references == 0;
    if (last) {
        // Only a bound UDP socket with a known port is parked; anything else closes its host
        // socket now.
        if (s->type == BSD_UDP && s->bound && s->local_port != 0)
            park(s);
        else
            close(s->host);
    }
    pthread_mutex_unlock(&g_bsd_lock);
    if (last) delete s;
}

bool bsd_socket_close_slot(int32_t fd, BsdSocket* s) {
    if (fd < 0 || fd >= BSD_SLOTS) return false;
    pthread_mutex_lock(&g_bsd_lock);
    bool ours = g_bsd.slots[fd] == s;
    if (ours) {
        g_bsd.slots[fd] = nullptr;
        // The slot's reference is dropped without the last-reference handling, since the caller's
        // own put follows.
        s->references--;  // the caller still holds one
        // Waits with stop_on_close notice this within one slice.
        s->closed.store(true);
    }
    pthread_mutex_unlock(&g_bsd_lock);
    return ours;
}

int32_t bsd_socket_duplicate(BsdSocket* s) {
    pthread_mutex_lock(&g_bsd_lock);
    int fd = lowest_free_slot();
    if (fd >= 0) {
        g_bsd.slots[fd] = s;
        s->references++;
    }
    pthread_mutex_unlock(&g_bsd_lock);
    return fd;
}

int bsd_parked_take(uint16_t port) {
    int host = -1;
    uint64_t now = plat_now_ns();
    pthread_mutex_lock(&g_bsd_lock);
    for (int i = 0; i < g_bsd.parked_count; i++) {
        // Expired entries are skipped here and left for park to close.
        if (g_bsd.parked[i].port != port || g_bsd.parked[i].expiry <= now) continue;
        host = g_bsd.parked[i].host;
        g_bsd.parked[i] = g_bsd.parked[--g_bsd.parked_count];
        break;
    }
    pthread_mutex_unlock(&g_bsd_lock);
    return host;
}

uint16_t bsd_substitute_port(uint16_t port) {
    uint16_t host_port = port;
    pthread_mutex_lock(&g_bsd_lock);
    for (int i = 0; i < g_bsd.substitute_count; i++)
        if (g_bsd.substitutes[i].port == port) host_port = g_bsd.substitutes[i].host_port;
    pthread_mutex_unlock(&g_bsd_lock);
    return host_port;
}

void bsd_substitute_set(uint16_t port, uint16_t host_port) {
    pthread_mutex_lock(&g_bsd_lock);
    int i = 0;
    while (i < g_bsd.substitute_count && g_bsd.substitutes[i].port != port) i++;
    if (i < g_bsd.substitute_count)
        g_bsd.substitutes[i].host_port = host_port;
    else if (g_bsd.substitute_count < kSubstitutesMax)
        g_bsd.substitutes[g_bsd.substitute_count++] = {port, host_port};
    pthread_mutex_unlock(&g_bsd_lock);
}

int32_t bsd_poll_wait(BsdSocket* s, uint16_t host_events, int64_t timeout_ms, bool stop_on_close) {
    uint64_t now = plat_now_ns();
    uint64_t deadline = timeout_ms >= 0 ? now + (uint64_t)timeout_ms * 1000000ull : UINT64_MAX;
    int32_t result;
    // The core stays released for the whole wait, even when it returns at once.
    kernel_core_release();
    for (;;) {
        if ((stop_on_close && s->closed.load()) || kernel_rebooting()) {
            result = -1;
            break;
        }
        now = plat_now_ns();
        if (now >= deadline) {
            result = 0;
            break;
        }
        int64_t slice = kSliceMs;
        // Near the deadline the slice is rounded up by 1 ms: with 120 ms the slices are 50, 50,
        // then 21 for the last 20.
        if (deadline - now < (uint64_t)kSliceMs * 1000000ull) slice = (int64_t)((deadline - now) / 1000000ull) + 1;
        pollfd p = {s->host, (short)host_events, 0};
        int n = poll(&p, 1, (int)slice);
        // poll reports POLLERR and POLLHUP unasked, so those also end the wait as ready; EINTR
        // just loops.
        if (n > 0) {
            result = 1;
            break;
        }
        if (n < 0 && errno != EINTR) {
            result = -1;
            break;
        }
    }
    kernel_core_acquire();
    return result;
}

int32_t bsd_wait_io(BsdSocket* s, bool writable, int64_t timeout_ms) {
    return bsd_poll_wait(s, writable ? POLLWRNORM : (POLLRDNORM | POLLRDBAND), timeout_ms, false);
}

int32_t bsd_raw_send(BsdSocket* s, const void* data, uint64_t length) {
    if (length > INT32_MAX) length = INT32_MAX;
    // MSG_NOSIGNAL keeps a send to a reset peer from raising SIGPIPE; the INT32_MAX cap keeps the
    // count within the result.
    ssize_t n = send(s->host, data, length, MSG_NOSIGNAL);
    if (n >= 0) return (int32_t)n;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS ? -1 : -2;
}

int32_t bsd_raw_recv(BsdSocket* s, void* buffer, uint64_t size) {
    if (size > INT32_MAX) size = INT32_MAX;
    ssize_t n = recv(s->host, buffer, size, 0);
    if (n >= 0) return (int32_t)n;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS ? -1 : -2;
}

uint16_t bsd_host_port(int host) {
    sockaddr_in a = {};
    socklen_t len = sizeof a;
    if (getsockname(host, (sockaddr*)&a, &len) != 0) return 0;
    return ntohs(a.sin_port);
}

void bsd_reset() {
    BsdSocket* open[BSD_SLOTS];
    int n = 0;
    pthread_mutex_lock(&g_bsd_lock);
    for (int fd = 0; fd < BSD_SLOTS; fd++) {
        BsdSocket* s = g_bsd.slots[fd];
        if (!s) continue;
        g_bsd.slots[fd] = nullptr;
        s->closed.store(true);
        open[n++] = s;  // the slot's reference, dropped below
    }
    pthread_mutex_unlock(&g_bsd_lock);
    // Puts run after unlocking because bsd_socket_put takes g_bsd_lock itself; a record still held
    // by a request in flight lives until that request's put.
    for (int i = 0; i < n; i++) bsd_socket_put(open[i]);
    if (n) rt_log("[bsd] %d socket%s the game left open closed at the reboot\n", n, n == 1 ? "" : "s");
}

RESET_HOOK(bsd_reset, 19);
