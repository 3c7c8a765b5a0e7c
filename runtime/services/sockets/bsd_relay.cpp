/*
 * Serves the socket commands from 64 virtual UDP sockets whose datagrams go through the virtual
 * LAN instead of host sockets. bsd_dispatch installs bsd_relay_receive as the LAN's receiver once,
 * then relay_dispatch routes each command: socket, select and poll take g_relay_lock themselves,
 * while the per-descriptor commands enter fd_command with it held and each path unlocks it.
 * Incoming datagrams are queued in the ring of every socket bound to their port and announced on
 * g_relay_cond, which waits sleep on after giving the emulated core away.
 */
#include "services/sockets/bsd_relay.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>

#include "cpu/registry.h"
#include "diag/log.h"
#include "ipc/ipc.h"
#include "kernel/kernel.h"
#include "net/vlan.h"
#include "platform/plat.h"
#include "services/sockets/bsd_host.h"
#include "services/sockets/bsd_reply.h"

namespace {

// Descriptors are slot indexes, so the relay hands out 0 to 63 and select never looks above 63.
constexpr int kRelaySlots = 64;
// Datagrams one socket can hold; a full ring makes bsd_relay_receive skip that socket.
constexpr int kRingSize = 128;
constexpr uint16_t kFirstEphemeral = 49152;
constexpr uint64_t kReceiveDeadlineNs = 3600ull * 1000000000ull;  // one hour
constexpr uint64_t kSliceNs = 100000000ull;                       // 100 ms
// Largest entry count poll accepts; more answers E_INVAL.
constexpr uint32_t kPollMax = 4096;
// Bytes taken from each select set; a shorter input set leaves the rest zero.
constexpr int kSetBytes = 128;

enum : uint32_t {
    E_BADF = 9,
    E_AGAIN = 11,
    E_INVAL = 22,
    E_MFILE = 24,
    E_DESTADDRREQ = 89,
    E_MSGSIZE = 90,
    E_PROTONOSUPPORT = 93,
    E_AFNOSUPPORT = 97,
    E_NOTSUPPORTED = 100,
    E_NOTCONN = 107,
};
constexpr uint32_t MSG_G_DONTWAIT = 0x80;
constexpr uint32_t FIONBIO_G = 0x8004667E;
constexpr uint32_t FIONREAD_G = 0x4004667F;

struct RelayPacket {
    uint32_t source;  // host order
    uint16_t source_port;
    uint16_t length;
    uint8_t payload[VLAN_PAYLOAD_MAX];
};

// One virtual socket. ring is circular: head indexes the oldest datagram and count how many
// follow, so the next free entry is (head + count) % 128; with head 127 and count 2 the entries
// are 127 and 0.
struct RelaySocket {
    bool used;
    bool nonblocking;
    bool connected;
    // 0 until bind, connect or the first send sets it; bsd_relay_receive matches datagrams by this
    // port alone.
    uint16_t local_port;
    uint32_t peer_address;
    uint16_t peer_port;
    RelayPacket* ring;
    int32_t head;
    int32_t count;
    uint32_t generation;  // moves at every socket and close of the slot: ends a receive's wait
};

struct RelayState {
    RelaySocket slots[kRelaySlots];
    // Each ephemeral_port call takes the next value, with no check against ports already bound.
    uint16_t next_port;
    bool receiver_installed;
};

// constinit: the table is zeroed and next_port set before any code runs.
constinit RelayState g_relay = {{}, kFirstEphemeral, false};
pthread_mutex_t g_relay_lock = PTHREAD_MUTEX_INITIALIZER;
// Initialised once through g_relay_once; bsd_dispatch and bsd_relay_reset both run that once
// before using it.
pthread_cond_t g_relay_cond;
pthread_once_t g_relay_once = PTHREAD_ONCE_INIT;

void relay_cond_init() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // pthread_cond_timedwait then reads wait_step's absolute deadlines on CLOCK_MONOTONIC rather
    // than the realtime clock.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&g_relay_cond, &attr);
    pthread_condattr_destroy(&attr);
}

// The used slot of a descriptor, or null.
RelaySocket* slot_of(int32_t fd) {
    if (fd < 0 || fd >= kRelaySlots || !g_relay.slots[fd].used) return nullptr;
    return &g_relay.slots[fd];
}

uint16_t ephemeral_port() { return g_relay.next_port++; }

void clear_slot(RelaySocket* s) {
    free(s->ring);
    // Only the bumped generation survives the reset, so a receive holding the old value answers
    // E_BADF; a never-used slot has a null ring, which free accepts.
    uint32_t generation = s->generation + 1;
    *s = {};
    s->generation = generation;
}

// One step of a wait under the lock: the first gives the emulated core away
// (the lock is dropped meanwhile, so the caller checks again); the others
// sleep on the condition for at most 100 ms. False when the wait is over: the
// deadline passed or a reboot is under way.
bool wait_step(uint64_t deadline, bool* released) {
    if (!*released) {
        pthread_mutex_unlock(&g_relay_lock);
        kernel_core_release();
        *released = true;
        pthread_mutex_lock(&g_relay_lock);
        return true;
    }
    uint64_t now = plat_now_ns();
    if (now >= deadline || kernel_rebooting()) return false;
    // With 250 ms left after the first call, the sleeps last 100, 100 and about 50 ms, then the
    // deadline check returns false.
    uint64_t until = deadline - now < kSliceNs ? deadline : now + kSliceNs;
    timespec ts = {(time_t)(until / 1000000000ull), (long)(until % 1000000000ull)};
    // A broadcast and a time-out both return true, so the caller rescans either way.
    pthread_cond_timedwait(&g_relay_cond, &g_relay_lock, &ts);
    return true;
}

// Unlocks, then takes the core back when a wait gave it away.
void wait_end(bool released) {
    // Follows the last wait_step with the lock held; the core is taken back only after unlocking,
    // so no thread holds the lock while waiting for the core.
    pthread_mutex_unlock(&g_relay_lock);
    if (released) kernel_core_acquire();
}

uint64_t deadline_after_ms(int64_t ms) {
    // Negative means no deadline; 1500 ms gives now plus 1,500,000,000 ns.
    return ms < 0 ? UINT64_MAX : plat_now_ns() + (uint64_t)ms * 1000000ull;
}

void log_address(const char* what, int32_t fd, uint32_t address, uint16_t port) {
    rt_log("[bsd] %s %d: %u.%u.%u.%u:%u\n", what, fd, address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
           address & 0xFF, port);
}

void cmd_socket(const IpcRequest* req, IpcReply* reply) {
    if (ipc_request_u32(req, 0) != 2) return bsd_answer(reply, -1, E_AFNOSUPPORT);
    // Only the low 16 bits of the type word are compared, so flag bits above them are ignored.
    int32_t type = (int32_t)(ipc_request_u32(req, 4) & 0xFFFF);
    if (type != 2) {
        rt_log("[bsd] socket type %d refused (UDP only)\n", type);
        return bsd_answer(reply, -1, E_PROTONOSUPPORT);
    }
    // Allocated before taking the lock and freed again when no slot is free.
    RelayPacket* ring = (RelayPacket*)calloc(kRingSize, sizeof(RelayPacket));
    if (!ring) {
        rt_log("FATAL: out of memory for a relay socket\n");
        rt_fatal();
    }
    pthread_mutex_lock(&g_relay_lock);
    for (int32_t fd = 0; fd < kRelaySlots; fd++) {
        RelaySocket* s = &g_relay.slots[fd];
        if (s->used) continue;
        // Bumps the slot's generation and zeroes its fields before the new owner uses it.
        clear_slot(s);
        s->used = true;
        s->ring = ring;
        pthread_mutex_unlock(&g_relay_lock);
        return bsd_answer(reply, fd, 0);
    }
    pthread_mutex_unlock(&g_relay_lock);
    free(ring);
    bsd_answer(reply, -1, E_MFILE);
}

// Receive (8, 9, 25), under the lock; unlocks.
void cmd_recv(int32_t fd, const IpcRequest* req, IpcReply* reply) {
    RelaySocket* s = slot_of(fd);
    if (!s) {
        pthread_mutex_unlock(&g_relay_lock);
        return bsd_answer3(reply, -1, E_BADF, 0);
    }
    // Waits unless the socket is non-blocking or, for commands other than 25, the flags word
    // carries MSG_G_DONTWAIT.
    bool wait = !s->nonblocking && !(req->command != 25 && (ipc_request_u32(req, 4) & MSG_G_DONTWAIT));
    uint32_t generation = s->generation;
    // Even a blocking receive gives up after an hour with E_AGAIN.
    uint64_t deadline = plat_now_ns() + kReceiveDeadlineNs;
    bool released = false;
    for (;;) {
        if (s->generation != generation) {  // closed while this receive waited
            wait_end(released);
            return bsd_answer3(reply, -1, E_BADF, 0);
        }
        if (s->count) break;
        // An empty ring without waiting, a passed deadline or a reboot all answer E_AGAIN.
        if (!wait || !wait_step(deadline, &released)) {
            wait_end(released);
            return bsd_answer3(reply, -1, E_AGAIN, 0);
        }
    }
    // Copies at most the output buffer's size, then drops the whole datagram: 300 bytes read into
    // a 256-byte buffer answer 256 and the last 44 are lost.
    const RelayPacket* p = &s->ring[s->head];
    IpcBuffer out;
    uint64_t n = p->length;
    if (ipc_out_buffer(req, 0, &out)) {
        if (out.size < n) n = out.size;
        if (n) memcpy((void*)out.address, p->payload, n);
    }
    // Command 9 also writes the sender's address into the second output buffer.
    if (req->command == 9) bsd_addr_out(req, 1, p->source, p->source_port);
    s->head = (s->head + 1) % kRingSize;
    s->count--;
    wait_end(released);
    bsd_answer3(reply, (int32_t)n, 0, 16);
}

// Send (10, 11, 24), under the lock; unlocks.
void cmd_send(int32_t fd, const IpcRequest* req, IpcReply* reply) {
    RelaySocket* s = slot_of(fd);
    if (!s) {
        pthread_mutex_unlock(&g_relay_lock);
        return bsd_answer(reply, -1, E_BADF);
    }
    // A send from an unbound socket picks its port now, so replies to it can be filed.
    if (s->local_port == 0) s->local_port = ephemeral_port();
    uint16_t source_port = s->local_port;
    BsdAddr dest = {s->peer_address, s->peer_port};
    // Command 11 reads the destination from the second input buffer, starting from the connected
    // peer's values; the other send commands need a prior connect.
    bool has_dest = req->command == 11 ? bsd_addr_in(req, 1, &dest) : s->connected;
    // The lock is dropped before the LAN send; everything the send needs was copied first.
    pthread_mutex_unlock(&g_relay_lock);
    if (!has_dest) return bsd_answer(reply, -1, E_DESTADDRREQ);
    IpcBuffer data = {};
    ipc_in_buffer(req, 0, &data);
    if (data.size > VLAN_PAYLOAD_MAX) return bsd_answer(reply, -1, E_MSGSIZE);
    int32_t n = vlan_send(source_port, dest.address, dest.port, data.size ? (const void*)data.address : nullptr,
                          data.size);
    // Any failure of vlan_send answers E_NOTSUPPORTED.
    if (n < 0) return bsd_answer(reply, -1, E_NOTSUPPORTED);
    bsd_answer(reply, n, 0);
}

void cmd_select(const IpcRequest* req, IpcReply* reply) {
    int32_t nfds = (int32_t)ipc_request_u32(req, 0);
    int64_t timeout = bsd_select_timeout_ms(req);
    uint8_t sets[2][kSetBytes] = {};
    for (int k = 0; k < 2; k++) {
        IpcBuffer in;
        if (ipc_in_buffer(req, k, &in) && in.size)
            memcpy(sets[k], (const void*)in.address, in.size < kSetBytes ? in.size : kSetBytes);
    }
    // A negative nfds scans nothing; above 64 it is cut to 64.
    int32_t limit = nfds < 0 ? 0 : nfds > kRelaySlots ? kRelaySlots : nfds;
    uint8_t result[2][kSetBytes];
    int32_t count = 0;
    uint64_t deadline = deadline_after_ms(timeout);
    bool released = false;
    pthread_mutex_lock(&g_relay_lock);
    for (;;) {
        memset(result, 0, sizeof result);
        count = 0;
        // Rebuilt on every pass, since a wait may have queued datagrams or closed sockets.
        for (int32_t fd = 0; fd < limit; fd++) {
            RelaySocket* s = slot_of(fd);
            if (!s) continue;
            uint8_t bit = (uint8_t)(1 << (fd % 8));
            if ((sets[0][fd / 8] & bit) && s->count > 0) {
                result[0][fd / 8] |= bit;
                count++;
            }
            // A used socket asked for writing is always ready, so it ends the wait at once; a
            // socket in both sets counts twice.
            if (sets[1][fd / 8] & bit) {
                result[1][fd / 8] |= bit;
                count++;
            }
        }
        // A time-out of 0 scans once; otherwise the loop ends on readiness, the deadline or a
        // reboot.
        if (count || timeout == 0 || !wait_step(deadline, &released)) break;
    }
    wait_end(released);
    // The third set always goes back empty; each output is cut to 128 bytes.
    for (int k = 0; k < 3; k++) {
        IpcBuffer out;
        if (!ipc_out_buffer(req, k, &out) || !out.size) continue;
        uint64_t n = out.size < kSetBytes ? out.size : kSetBytes;
        if (k < 2)
            memcpy((void*)out.address, result[k], n);
        else
            memset((void*)out.address, 0, n);
    }
    bsd_answer(reply, count, 0);
}

void cmd_poll(const IpcRequest* req, IpcReply* reply) {
    uint32_t nfds = ipc_request_u32(req, 0);
    int32_t timeout = (int32_t)ipc_request_u32(req, 4);
    IpcBuffer in;
    // Each entry needs 8 bytes of input: a 10-entry poll needs 80.
    if (nfds > kPollMax || !ipc_in_buffer(req, 0, &in) || in.size < (uint64_t)nfds * 8)
        return bsd_answer(reply, -1, E_INVAL);
    struct Entry {
        int32_t fd;
        uint16_t events, revents;
    };
    static_assert(sizeof(Entry) == 8, "the guest's pollfd");
    // One spare entry keeps the allocation non-zero when nfds is 0.
    Entry* e = (Entry*)calloc(nfds + 1, sizeof(Entry));
    if (!e) {
        rt_log("FATAL: out of memory for a poll\n");
        rt_fatal();
    }
    if (nfds) memcpy(e, (const void*)in.address, (size_t)nfds * 8);
    uint64_t deadline = deadline_after_ms(timeout < 0 ? -1 : timeout);
    bool released = false;
    int32_t count = 0;
    pthread_mutex_lock(&g_relay_lock);
    for (;;) {
        count = 0;
        for (uint32_t i = 0; i < nfds; i++) {
            RelaySocket* s = slot_of(e[i].fd);
            // A descriptor with no used slot reports 0x20; others report the asked bits of 0x41
            // only when their ring holds a datagram, and those of 0x104 always.
            if (!s)
                e[i].revents = 0x20;
            else
                e[i].revents = (uint16_t)((s->count > 0 ? e[i].events & 0x41 : 0) | (e[i].events & 0x104));
            if (e[i].revents) count++;
        }
        if (count || timeout == 0 || !wait_step(deadline, &released)) break;
    }
    wait_end(released);
    IpcBuffer out;
    // The entries go back only when the output buffer holds all of them; count is answered either
    // way.
    if (ipc_out_buffer(req, 0, &out) && out.size >= (uint64_t)nfds * 8 && nfds)
        memcpy((void*)out.address, e, (size_t)nfds * 8);
    free(e);
    bsd_answer(reply, count, 0);
}

// The commands on one descriptor, under the lock; each unlocks.
void fd_command(int32_t fd, const IpcRequest* req, IpcReply* reply) {
    uint32_t cmd = req->command;
    if (cmd == 8 || cmd == 9 || cmd == 25) return cmd_recv(fd, req, reply);
    if (cmd == 10 || cmd == 11 || cmd == 24) return cmd_send(fd, req, reply);
    RelaySocket* s = slot_of(fd);
    if (!s) {
        pthread_mutex_unlock(&g_relay_lock);
        // Commands 15, 16 and 17 answer with a third word, 0 here.
        bool three = cmd == 15 || cmd == 16 || cmd == 17;
        return three ? bsd_answer3(reply, -1, E_BADF, 0) : bsd_answer(reply, -1, E_BADF);
    }
    BsdAddr a;
    IpcBuffer b;
    switch (cmd) {
    case 13:
    case 14:
        if (!bsd_addr_in(req, 0, &a)) {
            bsd_answer(reply, -1, E_INVAL);
            break;
        }
        if (cmd == 13) {
            // Port 0 picks an ephemeral port; only the port is kept, the address is only logged.
            s->local_port = a.port ? a.port : ephemeral_port();
            log_address("bind", fd, a.address, s->local_port);
        } else {
            s->peer_address = a.address;
            s->peer_port = a.port;
            s->connected = true;
            if (s->local_port == 0) s->local_port = ephemeral_port();
            log_address("connect", fd, a.address, a.port);
        }
        bsd_answer(reply, 0, 0);
        break;
    case 15:
        if (!s->connected) {
            bsd_answer3(reply, -1, E_NOTCONN, 0);
            break;
        }
        bsd_addr_out(req, 0, s->peer_address, s->peer_port);
        bsd_answer3(reply, 0, 0, 16);
        break;
    case 16:
        bsd_addr_out(req, 0, vlan_my_address(), s->local_port);
        bsd_answer3(reply, 0, 0, 16);
        break;
    case 17: {
        bool has = ipc_out_buffer(req, 0, &b);
        if (has && b.size) memset((void*)b.address, 0, b.size);
        // Zeroes the whole output buffer and reports its size, capped at UINT32_MAX.
        bsd_answer3(reply, 0, 0, has ? (b.size > UINT32_MAX ? UINT32_MAX : (uint32_t)b.size) : 0);
        break;
    }
    case 19: {
        uint32_t request = ipc_request_u32(req, 4);
        // Other requests, and these with a buffer under 4 bytes, still succeed doing nothing.
        if (request == FIONBIO_G && ipc_in_buffer(req, 0, &b) && b.size >= 4) {
            uint32_t v;
            memcpy(&v, (const void*)b.address, 4);
            s->nonblocking = v != 0;
        } else if (request == FIONREAD_G && ipc_out_buffer(req, 0, &b) && b.size >= 4) {
            // The size of the next datagram only, not the total queued; 0 on an empty ring.
            uint32_t v = s->count ? s->ring[s->head].length : 0;
            memcpy((void*)b.address, &v, 4);
        }
        bsd_answer(reply, 0, 0);
        break;
    }
    case 20: {
        uint32_t command = ipc_request_u32(req, 4);
        if (command == 3) {
            // Command 3 reports the non-blocking flag as bit 0x4; command 4 replaces it from that
            // bit of the third word; others succeed unchanged.
            bsd_answer(reply, s->nonblocking ? 4 : 0, 0);
            break;
        }
        if (command == 4) s->nonblocking = (ipc_request_u32(req, 8) & 0x4) != 0;
        bsd_answer(reply, 0, 0);
        break;
    }
    case 26:
        clear_slot(s);
        // Wakes any receive waiting on this descriptor so it sees the new generation and answers
        // E_BADF.
        pthread_cond_broadcast(&g_relay_cond);
        bsd_answer(reply, 0, 0);
        break;
    default:  // 21 setsockopt, 22 shutdown
        bsd_answer(reply, 0, 0);
    }
    // Every case above leaves the lock held; it is released here once.
    pthread_mutex_unlock(&g_relay_lock);
}

void relay_dispatch(IpcRequest* req, IpcReply* reply) {
    uint32_t cmd = req->command;
    // Read as a descriptor for every command, though only fd_command uses it.
    int32_t fd = (int32_t)ipc_request_u32(req, 0);
    switch (cmd) {
    case 0:
    case 7:
        return bsd_answer(reply, 0, 0);
    case 1:
        // Command 1 writes no answer at all.
        return;
    case 2:
    case 3:
        return cmd_socket(req, reply);
    case 5:
        return cmd_select(req, reply);
    case 6:
        return cmd_poll(req, reply);
    case 4:
    case 12:
    case 18:
    case 23:
        break;
    default:
        // Commands 27 and up are refused; the rest reach fd_command with the lock held.
        if (cmd >= 27) break;
        pthread_mutex_lock(&g_relay_lock);
        return fd_command(fd, req, reply);
    }
    rt_log("[bsd] cmd %u (fd %d): not supported\n", cmd, fd);
    bsd_answer(reply, -1, E_NOTSUPPORTED);
}

}  // namespace

void bsd_relay_receive(uint32_t source, uint16_t source_port, uint16_t dest_port, const uint8_t* payload,
                       uint64_t length) {
    if (length > VLAN_PAYLOAD_MAX) return;
    pthread_mutex_lock(&g_relay_lock);
    for (RelaySocket& s : g_relay.slots) {
        // Each used socket bound to the port gets its own copy; a socket whose ring holds 128
        // misses this datagram.
        if (!s.used || s.local_port != dest_port || s.count >= kRingSize) continue;
        RelayPacket* p = &s.ring[(s.head + s.count) % kRingSize];
        p->source = source;
        p->source_port = source_port;
        p->length = (uint16_t)length;
        if (length) memcpy(p->payload, payload, length);
        s.count++;
    }
    // Broadcasts even when no socket took the datagram; waiters just rescan.
    pthread_cond_broadcast(&g_relay_cond);
    pthread_mutex_unlock(&g_relay_lock);
}

void bsd_relay_reset() {
    // The condition must exist before the broadcast below, even if no request came since start.
    pthread_once(&g_relay_once, relay_cond_init);
    pthread_mutex_lock(&g_relay_lock);
    int n = 0;
    for (RelaySocket& s : g_relay.slots) {
        if (!s.used) continue;
        clear_slot(&s);
        n++;
    }
    // Waiting receives see the new generation and answer E_BADF; select and poll waits end through
    // kernel_rebooting in wait_step.
    pthread_cond_broadcast(&g_relay_cond);
    pthread_mutex_unlock(&g_relay_lock);
    if (n) rt_log("[bsd] %d relay socket%s the game left open closed at the reboot\n", n, n == 1 ? "" : "s");
}

void bsd_dispatch(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    // With the LAN off, requests go to the host mode and the relay's state stays untouched.
    if (!vlan_enabled()) return bsd_host_dispatch(self, req, reply);
    pthread_once(&g_relay_once, relay_cond_init);
    pthread_mutex_lock(&g_relay_lock);
    // The flag flips under the lock so only the first caller installs the receiver; the install
    // runs after unlocking.
    bool first = !g_relay.receiver_installed;
    g_relay.receiver_installed = true;
    pthread_mutex_unlock(&g_relay_lock);
    if (first) vlan_set_receiver(bsd_relay_receive);
    relay_dispatch(req, reply);
}

SVC_BINDING("bsd:u", bsd_dispatch);
SVC_BINDING("bsd:s", bsd_dispatch);
RESET_HOOK(bsd_relay_reset, 20);
