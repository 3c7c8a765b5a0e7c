/*
 * Serves the guest's BSD socket commands on host IPv4 sockets. bsd_host_dispatch answers the
 * commands without a descriptor itself; for the others it looks up the socket record by the first
 * request word and hands it to fd_command, which routes to one handler per operation. Host sockets
 * are created non-blocking here, and a guest-blocking call tries the host call, waits with
 * bsd_poll_wait on would-block, then retries, so the guest's blocking flag and time-outs live only
 * in the BsdSocket record. select and poll both become entry arrays for bsd_poll. Each
 * bsd_socket_get is paired with a bsd_socket_put.
 */
#include "services/sockets/bsd_host.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "diag/log.h"
#include "ipc/ipc.h"
#include "kernel/kernel.h"
#include "net/netcfg.h"
#include "platform/env_settings.h"
#include "platform/plat.h"
#include "services/sockets/bsd_reply.h"
#include "services/sockets/bsd_socket.h"
#include "services/sockets/bsd_translate.h"

namespace {

// Guest errno values the service gives itself.
enum : uint32_t {
    E_BADF = 9,
    E_AGAIN = 11,
    E_INVAL = 22,
    E_MFILE = 24,
    E_NOPROTOOPT = 92,
    E_PROTONOSUPPORT = 93,
    E_OPNOTSUPP = 95,
    E_AFNOSUPPORT = 97,
    E_ADDRNOTAVAIL = 99,
    E_NETUNREACH = 101,
    E_NOTCONN = 107,
    E_SHUTDOWN = 108,
    E_TIMEDOUT = 110,
    E_INPROGRESS = 115,
};

// Guest poll events and message flags.
enum : uint16_t { G_POLLIN = 0x1, G_POLLPRI = 0x2, G_POLLOUT = 0x4, G_POLLERR = 0x8, G_POLLHUP = 0x10, G_POLLNVAL = 0x20 };
constexpr uint16_t G_READ_EVENTS = 0xC1;   // POLLIN, POLLRDNORM, POLLRDBAND
constexpr uint16_t G_WRITE_EVENTS = 0x104; // POLLOUT, POLLWRNORM
constexpr uint32_t MSG_G_OOB_PEEK = 0x3;
constexpr uint32_t MSG_G_WAITALL = 0x40;
constexpr uint32_t MSG_G_DONTWAIT = 0x80;
constexpr uint32_t TYPE_NONBLOCK = 0x20000000;
constexpr uint32_t FIONBIO_G = 0x8004667E;
constexpr uint32_t FIONREAD_G = 0x4004667F;
constexpr int64_t kConnectWaitMs = 30000;
constexpr uint32_t kPollMax = 4096;
constexpr int kSetBytes = 128;  // 1024 bits per select set
constexpr size_t kTraceLine = 176;

// Reads the environment once, on the first call. Any set value that is not empty and does not
// start with '0' turns the trace on for the rest of the run.
bool trace_on() {
    static const bool on = [] {
        const char* v = env_get("RAVOVE_BSD_TRACE");
        return v && *v && *v != '0';
    }();
    return on;
}

// EINPROGRESS counts as would-block, so a pending connect goes down the same wait path as a read
// or write that would block.
bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS; }

// Takes the address and port in host order, as the records keep them, and converts both to network
// order for the host calls.
sockaddr_in host_addr(uint32_t address, uint16_t port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    return a;
}

// The policy's refusal of a destination or a source.
void log_refusal(const char* what, uint32_t address, uint16_t port) {
    char text[16], host[128];
    net_ip4_format(address, text);
    if (net_server_host(host, sizeof host))
        rt_log("[bsd] %s %s:%u refused: not an address %s resolves to (runtime/net/netcfg). Looking the name up "
               "again\n",
               what, text, port, host);
    else
        rt_log("[bsd] %s %s:%u refused: not a local test address (runtime/net/netcfg)\n", what, text, port);
}

// The buffer's size as a host byte count for one call.
size_t io_size(uint64_t size) { return size > INT32_MAX ? INT32_MAX : (size_t)size; }

// Only domain 2 is served, and it always becomes AF_INET. The top four bits of the type word hold
// flags, TYPE_NONBLOCK among them, and are masked off before the type check. Protocol numbers
// other than 6 and 17 become 0, so the host picks its default for the type. The host socket is
// non-blocking and close-on-exec whatever the guest asked.
void cmd_socket(const IpcRequest* req, IpcReply* reply) {
    uint32_t domain = ipc_request_u32(req, 0), type_word = ipc_request_u32(req, 4), protocol = ipc_request_u32(req, 8);
    int32_t type = (int32_t)(type_word & 0x0FFFFFFF);
    if (domain != 2) return bsd_answer(reply, -1, E_AFNOSUPPORT);
    if (type != BSD_TCP && type != BSD_UDP) {
        rt_log("[bsd] socket type %d refused\n", type);
        return bsd_answer(reply, -1, E_PROTONOSUPPORT);
    }
    int proto = protocol == 6 || protocol == 17 ? (int)protocol : 0;
    int host = socket(AF_INET, (type == BSD_TCP ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
    if (host < 0) return bsd_answer(reply, -1, bsd_errno_from_host(errno));
    bool nonblocking = (type_word & TYPE_NONBLOCK) != 0;
    int32_t fd = bsd_socket_add(host, type, nonblocking);
    // A negative descriptor from bsd_socket_add is answered as E_MFILE.
    if (fd < 0) return bsd_answer(reply, -1, E_MFILE);
    if (net_log_on()) rt_log("[bsd] socket %d: %s%s\n", fd, type == BSD_TCP ? "TCP" : "UDP", nonblocking ? " (non-blocking)" : "");
    bsd_answer(reply, fd, 0);
}

// ---- select and poll ----

void trace_entries(char* line, size_t size, const int32_t* fds, const uint16_t* events, const uint16_t* revents,
                   uint32_t n) {
    // Appends " fd N events->revents" for each entry after the text the line already holds. It
    // stops at the first entry that would pass kTraceLine or the buffer, so a long poll is cut off
    // rather than wrapped.
    size_t len = strlen(line);
    for (uint32_t i = 0; i < n; i++) {
        char one[48];
        int k = snprintf(one, sizeof one, " fd %d %#x->%#x", fds[i], events[i], revents[i]);
        if (len + (size_t)k >= kTraceLine || len + (size_t)k >= size) break;
        memcpy(line + len, one, (size_t)k + 1);
        len += (size_t)k;
    }
}

void cmd_poll(const IpcRequest* req, IpcReply* reply) {
    uint32_t nfds = ipc_request_u32(req, 0);
    int32_t timeout = (int32_t)ipc_request_u32(req, 4);
    IpcBuffer in;
    // A count above kPollMax, or an input buffer shorter than 8 bytes per entry, is refused before
    // anything is allocated. For example, nfds 3 needs at least 24 bytes.
    if (nfds > kPollMax || !ipc_in_buffer(req, 0, &in) || in.size < (uint64_t)nfds * 8)
        return bsd_answer(reply, -1, E_INVAL);
    struct Entry {
        int32_t fd;
        uint16_t events, revents;
    };
    static_assert(sizeof(Entry) == 8, "the guest's pollfd");
    // One extra element keeps each allocation non-empty when nfds is 0.
    int32_t* fds = (int32_t*)calloc(nfds + 1, sizeof(int32_t));
    uint16_t* ev = (uint16_t*)calloc(nfds + 1, sizeof(uint16_t));
    uint16_t* rev = (uint16_t*)calloc(nfds + 1, sizeof(uint16_t));
    if (!fds || !ev || !rev) {
        rt_log("FATAL: out of memory for a poll\n");
        rt_fatal();
    }
    for (uint32_t i = 0; i < nfds; i++) {
        Entry e;
        // Read through memcpy rather than a cast, so the guest buffer needs no alignment.
        memcpy(&e, (const uint8_t*)in.address + i * 8, 8);
        fds[i] = e.fd;
        ev[i] = e.events;
    }
    // Any negative time-out means wait without limit.
    int32_t ready = bsd_poll(fds, ev, rev, nfds, timeout < 0 ? -1 : timeout);
    IpcBuffer out;
    // Results are written back only if the output buffer holds every entry; otherwise the guest
    // gets only the ready count.
    if (ipc_out_buffer(req, 0, &out) && out.size >= (uint64_t)nfds * 8) {
        for (uint32_t i = 0; i < nfds; i++) {
            Entry e = {fds[i], ev[i], rev[i]};
            memcpy((uint8_t*)out.address + i * 8, &e, 8);
        }
    }
    if (trace_on()) {
        char line[kTraceLine + 64];
        snprintf(line, sizeof line, "[bsd] poll %u fds, timeout %d ms -> %d ready:", nfds, timeout, ready);
        trace_entries(line, sizeof line, fds, ev, rev, nfds);
        rt_log("%s\n", line);
    }
    free(fds);
    free(ev);
    free(rev);
    bsd_answer(reply, ready, 0);
}

void cmd_select(const IpcRequest* req, IpcReply* reply) {
    int32_t nfds = (int32_t)ipc_request_u32(req, 0);
    int64_t timeout = bsd_select_timeout_ms(req);
    // The three sets, read only within the buffers the game passed.
    uint8_t sets[3][kSetBytes] = {};
    for (int k = 0; k < 3; k++) {
        IpcBuffer in;
        if (ipc_in_buffer(req, k, &in) && in.size) memcpy(sets[k], (const void*)in.address, in.size < kSetBytes ? in.size : kSetBytes);
    }
    // Descriptors are scanned below nfds, capped at the 1024 bits a 128-byte set holds and then at
    // BSD_SLOTS, so the fixed arrays below cannot overflow. For example, nfds 2000 is cut to 1024,
    // then to BSD_SLOTS if that is smaller.
    int32_t limit = nfds < 0 ? 0 : nfds > kSetBytes * 8 ? kSetBytes * 8 : nfds;
    if (limit > BSD_SLOTS) limit = BSD_SLOTS;
    int32_t fds[BSD_SLOTS];
    uint16_t ev[BSD_SLOTS], rev[BSD_SLOTS];
    uint32_t n = 0;
    // Tests bit fd%8 of byte fd/8, the usual fd_set layout. For example, fd 10 is bit 2 of byte 1.
    auto bit = [&](int k, int fd) { return (sets[k][fd / 8] >> (fd % 8)) & 1; };
    for (int32_t fd = 0; fd < limit; fd++) {
        // Each descriptor found in any set becomes one poll entry. The read set maps to G_POLLIN,
        // the write set to G_POLLOUT and the third set to G_POLLPRI.
        uint16_t e = (bit(0, fd) ? G_POLLIN : 0) | (bit(1, fd) ? G_POLLOUT : 0) | (bit(2, fd) ? G_POLLPRI : 0);
        if (!e) continue;
        fds[n] = fd;
        ev[n++] = e;
    }
    // The ready count bsd_poll returns is ignored; select counts result bits instead.
    bsd_poll(fds, ev, rev, n, timeout);
    uint8_t result[3][kSetBytes] = {};
    int32_t count = 0;
    for (uint32_t i = 0; i < n; i++) {
        // An error or a hang-up marks the descriptor in the read set as well.
        const uint16_t masks[3] = {G_POLLIN | G_POLLERR | G_POLLHUP, G_POLLOUT, G_POLLPRI};
        for (int k = 0; k < 3; k++) {
            if (!(rev[i] & masks[k]) || !bit(k, fds[i])) continue;  // only bits the game asked for
            result[k][fds[i] / 8] |= (uint8_t)(1 << (fds[i] % 8));
            // The count is per bit set, so a descriptor ready in two sets counts twice.
            count++;
        }
    }
    for (int k = 0; k < 3; k++) {
        IpcBuffer out;
        // Copies at most 128 bytes per set; a shorter buffer receives only its own length.
        if (ipc_out_buffer(req, k, &out) && out.size) memcpy((void*)out.address, result[k], out.size < kSetBytes ? out.size : kSetBytes);
    }
    if (trace_on()) {
        char line[kTraceLine + 64];
        snprintf(line, sizeof line, "[bsd] select %d fds, %lld ms:", nfds, (long long)timeout);
        trace_entries(line, sizeof line, fds, ev, rev, n);
        rt_log("%s\n", line);
    }
    bsd_answer(reply, count, 0);
}

// ---- receiving and accepting ----

void cmd_recv(BsdSocket* s, const IpcRequest* req, IpcReply* reply, int32_t fd) {
    // Command 9 also returns the source address. Command 25 has no flags word and receives with
    // flags 0.
    bool from = req->command == 9;
    uint32_t flags = req->command == 25 ? 0 : ipc_request_u32(req, 4);
    IpcBuffer out = {};
    ipc_out_buffer(req, 0, &out);
    size_t size = io_size(out.size);
    size_t total = 0;
    sockaddr_in src = {};
    for (;;) {
        socklen_t len = sizeof src;
        // Only guest flag bits 0x1 and 0x2 are passed to the host as they are; WAITALL and
        // DONTWAIT are handled by this loop. An empty buffer passes a null pointer and length 0.
        ssize_t n = recvfrom(s->host, size ? (uint8_t*)out.address + total : nullptr, size - total,
                             (int)(flags & MSG_G_OOB_PEEK), (sockaddr*)&src, &len);
        if (n >= 0) {
            // A UDP datagram from an address the configuration does not know is consumed and
            // dropped, and the loop reads again, so the guest never receives it.
            if (s->type == BSD_UDP && !net_server_address_known(ntohl(src.sin_addr.s_addr))) continue;
            total += (size_t)n;
            // For TCP with WAITALL, the loop keeps reading until the buffer is full or a read
            // returns 0. For example, a 100-byte buffer filled by 60 and then 40 bytes returns
            // 100.
            if ((flags & MSG_G_WAITALL) && s->type == BSD_TCP && n > 0 && total < size) continue;
            break;
        }
        int e = errno;
        if (e == EINTR) continue;
        // A real error, a non-blocking socket or DONTWAIT ends the call here. Bytes already
        // gathered under WAITALL are returned instead of the error.
        if (!would_block(e) || s->nonblocking || (flags & MSG_G_DONTWAIT)) {
            if (total) return bsd_answer3(reply, (int32_t)total, 0, 0);
            return bsd_answer3(reply, -1, bsd_errno_from_host(e), 0);
        }
        // A blocking socket waits for input for its receive time-out, or without limit when the
        // time-out is 0. A result of 1 retries the read, a negative one answers E_BADF, and
        // anything else answers E_AGAIN.
        int32_t w = bsd_poll_wait(s, POLLIN, s->receive_timeout_ms ? s->receive_timeout_ms : -1, true);
        if (w == 1) continue;
        if (total) return bsd_answer3(reply, (int32_t)total, 0, 0);
        return bsd_answer3(reply, -1, w < 0 ? E_BADF : E_AGAIN, 0);
    }
    if (from) {
        // UDP reports the datagram's sender; TCP reports the peer recorded at connect or accept.
        // The third answer word, 16, is the size of the address written.
        if (s->type == BSD_UDP)
            bsd_addr_out(req, 1, ntohl(src.sin_addr.s_addr), ntohs(src.sin_port));
        else
            bsd_addr_out(req, 1, s->peer_address, s->peer_port);
    }
    if (net_log_on()) rt_log("[bsd] recv %d: %zu bytes\n", fd, total);
    bsd_answer3(reply, (int32_t)total, 0, from ? 16 : 0);
}

void cmd_accept(BsdSocket* s, const IpcRequest* req, IpcReply* reply) {
    for (;;) {
        sockaddr_in peer = {};
        socklen_t len = sizeof peer;
        // The accepted host socket is made non-blocking as well, like the ones cmd_socket creates.
        int host = accept4(s->host, (sockaddr*)&peer, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (host < 0) {
            int e = errno;
            if (e == EINTR) continue;
            if (!would_block(e) || s->nonblocking) return bsd_answer3(reply, -1, bsd_errno_from_host(e), 0);
            // A blocking listener waits with no time-out, and any wait result other than 1 becomes
            // E_BADF.
            if (bsd_poll_wait(s, POLLIN, -1, true) == 1) continue;
            return bsd_answer3(reply, -1, E_BADF, 0);
        }
        uint32_t address = ntohl(peer.sin_addr.s_addr);
        uint16_t port = ntohs(peer.sin_port);
        // A connection from an unknown address is closed at once and the loop accepts the next
        // one.
        if (!net_server_address_known(address)) {
            log_refusal("connection from", address, port);
            close(host);
            continue;
        }
        // The new descriptor is blocking whatever the listener's mode, and it takes the listener's
        // local port.
        int32_t fd = bsd_socket_add(host, BSD_TCP, false);
        if (fd < 0) return bsd_answer3(reply, -1, E_MFILE, 0);
        BsdSocket* c = bsd_socket_get(fd);
        if (c) {
            c->peer_address = address;
            c->peer_port = port;
            c->local_port = s->local_port;
            bsd_socket_put(c);
        }
        bsd_addr_out(req, 0, address, port);
        return bsd_answer3(reply, fd, 0, 16);
    }
}

// ---- sending and connecting ----

void cmd_send(BsdSocket* s, const IpcRequest* req, IpcReply* reply, int32_t fd) {
    // Command 24 has no flags word and sends with flags 0.
    uint32_t flags = req->command == 24 ? 0 : ipc_request_u32(req, 4);
    IpcBuffer data = {};
    ipc_in_buffer(req, 0, &data);
    // The destination defaults to the connected peer. Command 11 replaces it with the address from
    // its buffer when bsd_addr_in reads one.
    BsdAddr dest = {s->peer_address, s->peer_port};
    bool to = req->command == 11 && bsd_addr_in(req, 1, &dest);
    // Address 0, meaning no peer and no destination, skips the policy check.
    if (dest.address != 0 && !net_server_address_known(dest.address)) {
        log_refusal("send to", dest.address, dest.port);
        return bsd_answer(reply, -1, E_NETUNREACH);
    }
    sockaddr_in a = host_addr(dest.address, dest.port);
    // send is used when there is no explicit destination; sendto is used only for command 11 with
    // a non-zero address.
    bool plain = !to || dest.address == 0;
    size_t len = io_size(data.size);
    for (;;) {
        // Only guest flag 0x1 is passed on. MSG_NOSIGNAL keeps a write to a closed connection from
        // raising SIGPIPE in the runtime; the host reports EPIPE instead.
        int host_flags = (int)(flags & 0x1) | MSG_NOSIGNAL;
        ssize_t n = plain ? send(s->host, len ? (const void*)data.address : nullptr, len, host_flags)
                          : sendto(s->host, len ? (const void*)data.address : nullptr, len, host_flags,
                                   (const sockaddr*)&a, sizeof a);
        if (n >= 0) {
            if (net_log_on()) rt_log("[bsd] send %d: %ld bytes\n", fd, (long)n);
            return bsd_answer(reply, (int32_t)n, 0);
        }
        int e = errno;
        if (e == EINTR) continue;
        if (!would_block(e) || s->nonblocking || (flags & MSG_G_DONTWAIT))
            return bsd_answer(reply, -1, e == EPIPE && s->send_shut ? E_SHUTDOWN : bsd_errno_from_host(e));
        // Waits the same way cmd_recv does, but for output and with the send time-out.
        int32_t w = bsd_poll_wait(s, POLLOUT, s->send_timeout_ms ? s->send_timeout_ms : -1, true);
        if (w == 1) continue;
        return bsd_answer(reply, -1, w < 0 ? E_BADF : E_AGAIN);
    }
}

void cmd_connect(BsdSocket* s, const IpcRequest* req, IpcReply* reply, int32_t fd) {
    BsdAddr to;
    if (!bsd_addr_in(req, 0, &to)) return bsd_answer(reply, -1, E_INVAL);
    if (!net_server_address_known(to.address)) {
        log_refusal("connect to", to.address, to.port);
        return bsd_answer(reply, -1, E_NETUNREACH);
    }
    // The peer is recorded before the attempt, so it stays set even when the connect fails.
    s->peer_address = to.address;
    s->peer_port = to.port;
    sockaddr_in a = host_addr(to.address, to.port);
    uint32_t err = 0;
    if (connect(s->host, (const sockaddr*)&a, sizeof a) != 0) {
        int e = errno;
        if (!would_block(e)) {
            err = bsd_errno_from_host(e);
        } else if (s->nonblocking) {
            err = E_INPROGRESS;
        } else {
            // A blocking connect waits for writability for the send time-out, or 30 s when none is
            // set. Once the socket is writable, SO_ERROR tells success from failure.
            int32_t w = bsd_poll_wait(s, POLLOUT, s->send_timeout_ms ? s->send_timeout_ms : kConnectWaitMs, true);
            if (w < 0) {
                err = E_BADF;
            } else if (w == 0) {
                err = E_TIMEDOUT;
            } else {
                int pending = 0;
                socklen_t len = sizeof pending;
                getsockopt(s->host, SOL_SOCKET, SO_ERROR, &pending, &len);
                err = pending ? bsd_errno_from_host(pending) : 0;
            }
        }
    }
    // If the guest never bound, the port the host assigned during the connect becomes the local
    // port.
    if (s->local_port == 0) s->local_port = bsd_host_port(s->host);
    char text[16];
    net_ip4_format(to.address, text);
    rt_log("[bsd] connect %d (%s) to %s:%u%s: %s%s\n", fd, s->type == BSD_TCP ? "TCP" : "UDP", text, to.port, "",
           err == 0 ? "connected" : err == E_INPROGRESS ? "in progress" : err == 106 ? "already connected" : "failed",
           s->nonblocking ? " (non-blocking)" : "");
    if (trace_on() && err) rt_log("[bsd]   connect error %u\n", err);
    if (err) return bsd_answer(reply, -1, err);
    bsd_answer(reply, 0, 0);
}

// ---- binding ----

void cmd_bind(BsdSocket* s, const IpcRequest* req, IpcReply* reply, int32_t fd) {
    BsdAddr at;
    if (!bsd_addr_in(req, 0, &at)) return bsd_answer(reply, -1, E_INVAL);
    // Only the any-address (0) or a private IPv4 address may be bound.
    if (at.address != 0 && !net_is_private_ip4(at.address)) return bsd_answer(reply, -1, E_ADDRNOTAVAIL);
    if (s->type == BSD_UDP && at.port != 0) {
        // If bsd_parked_take returns a host socket for this UDP port, it replaces the one the
        // record holds, which is closed, and the record becomes bound without a host bind.
        int parked = bsd_parked_take(at.port);
        if (parked >= 0) {
            close(s->host);
            s->host = parked;
            s->bound = true;
            s->local_address = at.address;
            s->local_port = at.port;
            if (net_log_on())
                rt_log("[bsd] bind %d: UDP port %u again: the parked host socket (port %u) is reused\n", fd, at.port,
                       bsd_host_port(parked));
            return bsd_answer(reply, 0, 0);
        }
    }
    // A guest port may map to a different host port through bsd_substitute_port; port 0 lets the
    // host choose.
    uint16_t host_port = at.port ? bsd_substitute_port(at.port) : 0;
    sockaddr_in a = host_addr(at.address, host_port);
    if (bind(s->host, (const sockaddr*)&a, sizeof a) != 0) {
        int e = errno;
        // Only a UDP bind to a specific port that is taken on the host gets the fallback; every
        // other failure is returned.
        if (!(s->type == BSD_UDP && at.port != 0 && e == EADDRINUSE)) return bsd_answer(reply, -1, bsd_errno_from_host(e));
        // Retries with port 0 and records the port the host chose as the substitute for the
        // guest's port.
        a.sin_port = 0;
        if (bind(s->host, (const sockaddr*)&a, sizeof a) != 0) return bsd_answer(reply, -1, bsd_errno_from_host(errno));
        host_port = bsd_host_port(s->host);
        bsd_substitute_set(at.port, host_port);
        rt_log("[bsd] UDP port %u is taken here: host port %u stands in for it\n", at.port, host_port);
    }
    s->bound = true;
    s->local_address = at.address;
    // local_port keeps the guest's port rather than the host substitute, so the local-address
    // command reports what the guest bound.
    s->local_port = at.port ? at.port : bsd_host_port(s->host);
    if (net_log_on()) {
        char text[16];
        net_ip4_format(at.address, text);
        rt_log("[bsd] bind %d: %s:%u (host port %u)\n", fd, text, s->local_port, bsd_host_port(s->host));
    }
    bsd_answer(reply, 0, 0);
}

// ---- options ----

void cmd_setsockopt(BsdSocket* s, const IpcRequest* req, IpcReply* reply) {
    uint32_t level = ipc_request_u32(req, 4), option = ipc_request_u32(req, 8);
    // Levels other than 0, 6 and 0xFFFF are refused with E_NOPROTOOPT.
    if (level != 0 && level != 6 && level != 0xFFFF) return bsd_answer(reply, -1, E_NOPROTOOPT);
    IpcBuffer in = {};
    bool has = ipc_in_buffer(req, 0, &in) && in.size > 0;
    if (net_log_on())
        rt_log("[bsd] setsockopt level %#x opt %#x (%llu bytes)\n", level, option, (unsigned long long)in.size);
    // An option without a value is accepted and ignored.
    if (!has) return bsd_answer(reply, 0, 0);
    const uint8_t* v = (const uint8_t*)in.address;
    uint32_t first = 0, second = 0;
    // A value shorter than 4 bytes supplies only its first byte; the rest of first stays 0.
    memcpy(&first, v, in.size < 4 ? 1 : 4);
    if (in.size >= 8) memcpy(&second, v + 4, 4);
    // Options 0x1005 and 0x1006 at level 0xFFFF set the record's send and receive time-outs, which
    // the waits in cmd_send, cmd_recv and cmd_connect read. The host socket is not changed. A
    // value shorter than 16 bytes is passed as 0 s and 0 µs.
    if (level == 0xFFFF && (option == 0x1005 || option == 0x1006)) {
        int64_t sec = 0, usec = 0;
        if (in.size >= 16) {
            memcpy(&sec, v, 8);
            memcpy(&usec, v + 8, 8);
        }
        (option == 0x1005 ? s->send_timeout_ms : s->receive_timeout_ms) = bsd_clamp_ms(sec, usec);
        return bsd_answer(reply, 0, 0);
    }
    int host_level, host_option;
    // An option with no host equivalent succeeds without effect.
    if (!bsd_sockopt_to_host(level, option, &host_level, &host_option)) return bsd_answer(reply, 0, 0);
    int rc;
    if (host_option == SO_LINGER && host_level == SOL_SOCKET) {
        // The linger value is two guest words, on/off and seconds, each cut to 16 bits.
        linger l = {(int)(first & 0xFFFF), in.size >= 8 ? (int)(second & 0xFFFF) : 0};
        rc = setsockopt(s->host, host_level, host_option, &l, sizeof l);
    } else {
        int value = (int)first;
        rc = setsockopt(s->host, host_level, host_option, &value, sizeof value);
    }
    if (rc != 0) return bsd_answer(reply, -1, bsd_errno_from_host(errno));
    bsd_answer(reply, 0, 0);
}

void cmd_getsockopt(BsdSocket* s, const IpcRequest* req, IpcReply* reply) {
    uint32_t level = ipc_request_u32(req, 4), option = ipc_request_u32(req, 8);
    if (level != 0 && level != 6 && level != 0xFFFF) return bsd_answer3(reply, -1, E_NOPROTOOPT, 0);
    IpcBuffer out;
    // Without an output buffer the call succeeds and nothing is written.
    if (!ipc_out_buffer(req, 0, &out) || !out.size) return bsd_answer3(reply, 0, 0, 0);
    // The buffer is zeroed first, so any bytes the option does not fill read as 0.
    memset((void*)out.address, 0, out.size);
    if (level == 0xFFFF && (option == 0x1005 || option == 0x1006)) {
        int64_t ms = option == 0x1005 ? s->send_timeout_ms : s->receive_timeout_ms;
        // Milliseconds become seconds and microseconds, so 2500 ms gives {2, 500000}. The answer
        // size is 16 even when the buffer was too small to receive them.
        int64_t tv[2] = {ms / 1000, (ms % 1000) * 1000};
        if (out.size >= 16) memcpy((void*)out.address, tv, 16);
        return bsd_answer3(reply, 0, 0, 16);
    }
    int host_level, host_option;
    if (!bsd_sockopt_to_host(level, option, &host_level, &host_option))
        return bsd_answer3(reply, 0, 0, out.size > UINT32_MAX ? UINT32_MAX : (uint32_t)out.size);
    uint32_t value = 0;
    int rc;
    if (host_option == SO_LINGER && host_level == SOL_SOCKET) {
        linger l = {};
        socklen_t len = sizeof l;
        rc = getsockopt(s->host, host_level, host_option, &l, &len);
        // Packs both values into one word: on/off in the low 16 bits and seconds in the high 16.
        value = (uint32_t)(l.l_onoff & 0xFFFF) | (uint32_t)(l.l_linger & 0xFFFF) << 16;
    } else {
        int v = 0;
        socklen_t len = sizeof v;
        rc = getsockopt(s->host, host_level, host_option, &v, &len);
        value = (uint32_t)v;
        // Option 0x1007 converts a host errno value into the guest's numbering. Option 0x1008
        // answers the record's type instead of the host's value.
        if (option == 0x1007 && level == 0xFFFF && v) value = bsd_errno_from_host(v);
        if (option == 0x1008 && level == 0xFFFF) value = (uint32_t)s->type;
    }
    if (rc != 0) return bsd_answer3(reply, -1, bsd_errno_from_host(errno), 4);
    if (out.size >= 4) memcpy((void*)out.address, &value, 4);
    bsd_answer3(reply, 0, 0, 4);
}

// ---- the commands on one descriptor ----

void fd_command(BsdSocket* s, int32_t fd, IpcRequest* req, IpcReply* reply) {
    uint32_t cmd = req->command;
    switch (cmd) {
    case 8:
    case 9:
    case 25:
        return cmd_recv(s, req, reply, fd);
    case 10:
    case 11:
    case 24:
        return cmd_send(s, req, reply, fd);
    case 12:
        return cmd_accept(s, req, reply);
    case 13:
        return cmd_bind(s, req, reply, fd);
    case 14:
        return cmd_connect(s, req, reply, fd);
    case 15: {
        sockaddr_in a = {};
        socklen_t len = sizeof a;
        // The socket is not connected when no peer was recorded, or, for TCP, when the host socket
        // has no peer, as during a pending or failed connect.
        if (s->peer_address == 0 || (s->type == BSD_TCP && getpeername(s->host, (sockaddr*)&a, &len) != 0))
            return bsd_answer3(reply, -1, E_NOTCONN, 0);
        bsd_addr_out(req, 0, s->peer_address, s->peer_port);
        return bsd_answer3(reply, 0, 0, 16);
    }
    case 16:
        // Falls back to the host's port when the record has no local port.
        bsd_addr_out(req, 0, s->local_address, s->local_port ? s->local_port : bsd_host_port(s->host));
        return bsd_answer3(reply, 0, 0, 16);
    case 17:
        return cmd_getsockopt(s, req, reply);
    case 18: {
        // The backlog comes from the second request word.
        if (listen(s->host, (int)ipc_request_u32(req, 4)) != 0) return bsd_answer(reply, -1, bsd_errno_from_host(errno));
        s->listening = true;
        return bsd_answer(reply, 0, 0);
    }
    case 19: {
        uint32_t request = ipc_request_u32(req, 4);
        IpcBuffer b;
        // The non-blocking request changes only the record's flag; the host socket stays
        // non-blocking. Other requests and short buffers succeed without effect.
        if (request == FIONBIO_G && ipc_in_buffer(req, 0, &b) && b.size >= 4) {
            uint32_t v;
            memcpy(&v, (const void*)b.address, 4);
            s->nonblocking = v != 0;
        } else if (request == FIONREAD_G && ipc_out_buffer(req, 0, &b) && b.size >= 4) {
            int count = 0;
            // Answers the host's count of bytes waiting to be read.
            ioctl(s->host, FIONREAD, &count);
            uint32_t v = (uint32_t)count;
            memcpy((void*)b.address, &v, 4);
        }
        return bsd_answer(reply, 0, 0);
    }
    case 20: {
        uint32_t command = ipc_request_u32(req, 4), flags = ipc_request_u32(req, 8);
        int32_t value = 0;
        // Command 4 makes the socket non-blocking when flag bit 0x800 or 0x4 is set. Command 3
        // answers 0x802 when the socket is non-blocking and 2 otherwise. Other commands answer 0.
        if (command == 4) s->nonblocking = (flags & 0x804) != 0;
        if (command == 3) value = (s->nonblocking ? 0x800 : 0) + 2;
        if (trace_on())
            rt_log("[bsd] fcntl %d cmd %d flags %#x -> %#x (non-blocking %d)\n", fd, (int)command, flags,
                   (unsigned)value, s->nonblocking ? 1 : 0);
        return bsd_answer(reply, value, 0);
    }
    case 21:
        return cmd_setsockopt(s, req, reply);
    case 22:
    {
        uint32_t how = ipc_request_u32(req, 4);
        if (shutdown(s->host, (int)how) != 0) return bsd_answer(reply, -1, bsd_errno_from_host(errno));
        // Records that sending was shut down, so cmd_send can answer a later EPIPE with
        // E_SHUTDOWN.
        if (how == SHUT_WR || how == SHUT_RDWR) s->send_shut = true;
        return bsd_answer(reply, 0, 0);
    }
    case 23:
        // Command 23 succeeds without doing anything.
        return bsd_answer(reply, 0, 0);
    case 26:
        // The reference taken in bsd_host_dispatch is still put after this returns.
        bsd_socket_close_slot(fd, s);
        if (net_log_on()) rt_log("[bsd] close %d\n", fd);
        return bsd_answer(reply, 0, 0);
    case 27: {
        // A negative result from bsd_socket_duplicate is answered as E_MFILE.
        int32_t copy = bsd_socket_duplicate(s);
        return copy < 0 ? bsd_answer(reply, -1, E_MFILE) : bsd_answer(reply, copy, 0);
    }
    default:
        rt_log("[bsd] cmd %u (fd %d): not supported\n", cmd, fd);
        bsd_answer(reply, -1, E_OPNOTSUPP);
    }
}

}  // namespace

// Maps each guest entry to a host pollfd and keeps index[] to find the guest entry again. Each
// record found stays referenced until the end. A negative fd is skipped with revents 0; an unknown
// one reports G_POLLNVAL and counts as ready.
int32_t bsd_poll(const int32_t* fds, const uint16_t* events, uint16_t* revents, uint32_t n, int64_t timeout_ms) {
    // n + 1 elements keep the allocations non-empty when n is 0.
    BsdSocket** recs = (BsdSocket**)calloc(n + 1, sizeof(BsdSocket*));
    pollfd* pfds = (pollfd*)calloc(n + 1, sizeof(pollfd));
    uint32_t* index = (uint32_t*)calloc(n + 1, sizeof(uint32_t));
    if (!recs || !pfds || !index) {
        rt_log("FATAL: out of memory for a poll\n");
        rt_fatal();
    }
    int32_t ready = 0;
    uint32_t k = 0;
    for (uint32_t i = 0; i < n; i++) {
        revents[i] = 0;
        if (fds[i] < 0) continue;
        BsdSocket* s = bsd_socket_get(fds[i]);
        if (!s) {
            revents[i] = G_POLLNVAL;
            ready++;
            continue;
        }
        recs[k] = s;
        index[k] = i;
        short want = 0;
        // Any guest write bit asks the host for POLLOUT, and any read bit for POLLIN.
        if (events[i] & G_WRITE_EVENTS) want |= POLLOUT;
        if (events[i] & G_READ_EVENTS) want |= POLLIN;
        if (events[i] & G_POLLPRI) want |= POLLPRI;
        pfds[k++] = {s->host, want, 0};
    }
    // If any entry already reports G_POLLNVAL there is no wait at all, and the other entries stay
    // 0.
    if (ready == 0) {
        uint64_t now = plat_now_ns();
        // A negative time-out gives a deadline that is never reached.
        uint64_t deadline = timeout_ms >= 0 ? now + (uint64_t)timeout_ms * 1000000ull : UINT64_MAX;
        bool released = false;
        for (;;) {
            // Waits in slices of at most 50 ms, so a reboot is noticed between them. The last
            // slice is trimmed to the time left plus 1 ms; for example, a 120 ms time-out polls
            // for 50, 50 and then 21 ms.
            int64_t slice = timeout_ms == 0 ? 0 : 50;
            now = plat_now_ns();
            if (slice && deadline != UINT64_MAX) {
                uint64_t left = now < deadline ? deadline - now : 0;
                if (left < 50000000ull) slice = (int64_t)(left / 1000000ull) + 1;
            }
            // The kernel core is released once, and only when the call will actually wait; it is
            // taken back after the loop. A 0 time-out polls once while still holding it.
            if (slice && !released) {
                kernel_core_release();
                released = true;
            }
            int rc = 0;
            if (k > 0) {
                rc = poll(pfds, k, (int)slice);
            } else {
                plat_sleep_until_ns(now + (uint64_t)slice * 1000000ull);
            }
            if (rc > 0) {
                for (uint32_t j = 0; j < k; j++) {
                    short got = pfds[j].revents;
                    uint16_t asked = events[index[j]];
                    uint16_t r = 0;
                    // Input reports back the read bits the guest asked for, or G_POLLIN if it
                    // asked for none. For example, if it asked for 0x41, input reports 0x41.
                    if (got & POLLIN) r |= (asked & G_READ_EVENTS) ? (asked & G_READ_EVENTS) : G_POLLIN;
                    if (got & POLLPRI) r |= G_POLLPRI;
                    if (got & POLLERR) r |= G_POLLERR;
                    if (got & POLLHUP) r |= G_POLLHUP;
                    if (got & POLLNVAL) r |= G_POLLNVAL;
                    if (got & POLLOUT) r |= (asked & G_WRITE_EVENTS) ? (asked & G_WRITE_EVENTS) : G_POLLOUT;
                    revents[index[j]] = r;
                    if (r) ready++;
                }
                break;
            }
            // A poll error other than EINTR ends the wait with a ready count of 0.
            if (rc < 0 && errno != EINTR) break;
            if (timeout_ms == 0 || kernel_rebooting() || plat_now_ns() >= deadline) break;
        }
        if (released) kernel_core_acquire();
    }
    // Each record taken with bsd_socket_get is put back here.
    for (uint32_t j = 0; j < k; j++) bsd_socket_put(recs[j]);
    free(recs);
    free(pfds);
    free(index);
    return ready;
}

void bsd_host_dispatch(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    uint32_t cmd = req->command;
    // The descriptor is the first request word when the request has one, and -1 otherwise.
    int32_t fd = req->data_size >= 4 ? (int32_t)ipc_request_u32(req, 0) : -1;
    switch (cmd) {
    // Commands 0 and 7 succeed without effect; command 1 leaves the reply as it came in.
    case 0:
    case 7:
        bsd_answer(reply, 0, 0);
        break;
    case 1:
        break;
    case 2:
    case 3:
        cmd_socket(req, reply);
        break;
    // select and poll return here, so they skip the trace below and log through their own trace
    // instead.
    case 5:
        return cmd_select(req, reply);
    case 6:
        return cmd_poll(req, reply);
    default: {
        BsdSocket* s = bsd_socket_get(fd);
        if (!s) {
            bsd_answer3(reply, -1, E_BADF, 0);
            break;
        }
        // A command outside 8 to 27 on a valid descriptor is refused with E_OPNOTSUPP.
        if (cmd < 8 || cmd > 27) {
            rt_log("[bsd] cmd %u (fd %d): not supported\n", cmd, fd);
            bsd_answer(reply, -1, E_OPNOTSUPP);
        } else {
            fd_command(s, fd, req, reply);
        }
        bsd_socket_put(s);
    }
    }
    // Traces the result and errno words of each answer. Connect is left out because cmd_connect
    // already logs it.
    if (trace_on() && cmd != 14) {
        bool words = reply->data_size >= 8;
        int32_t r = 0;
        uint32_t e = 0;
        if (words) {
            memcpy(&r, reply->data, 4);
            memcpy(&e, reply->data + 4, 4);
        }
        rt_log("[bsd] cmd %u fd %d -> %d (errno %u)\n", cmd, fd, r, e);
    }
}

