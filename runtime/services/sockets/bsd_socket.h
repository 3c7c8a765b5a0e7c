// The socket service's host sockets: one reference-counted record per open
// host socket, the 128-slot descriptor table the game's file descriptors
// index, the parked UDP ports and the port substitutes, and the waits that
// give the emulated core away while they last.
//
// Host sockets are always non-blocking; a guest socket in blocking mode waits
// here in slices of at most 50 ms, so that a close, a reboot or a deadline is
// noticed within 50 ms.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int BSD_SLOTS = 128;
constexpr int32_t BSD_TCP = 1;
constexpr int32_t BSD_UDP = 2;

struct BsdSocket {
    int host;                  // the host socket
    int32_t type;              // BSD_TCP or BSD_UDP
    bool nonblocking;          // the guest's view
    std::atomic<bool> closed;  // the guest closed a descriptor of it; ends waits
    bool listening;
    bool bound;
    std::atomic<bool> send_shut;  // the guest shut its sending side down
    int32_t references;        // table slots and users in flight (under the table lock)
    uint32_t local_address;    // host order, as bound
    uint16_t local_port;       // the guest's port, not its host substitute
    uint32_t peer_address;     // host order
    uint16_t peer_port;
    int64_t receive_timeout_ms;  // 0: none
    int64_t send_timeout_ms;
};

// A new record for a new host socket of the type, one reference, in the
// lowest free slot: its descriptor, or -1 (the table is full; nothing is
// kept, the host socket is closed).
int32_t bsd_socket_add(int host, int32_t type, bool nonblocking);
// The record in slot fd with one more reference, or null.
BsdSocket* bsd_socket_get(int32_t fd);
// Drops one reference (null is ignored); the last parks a bound UDP port for
// 10 s or closes the host socket, and frees the record.
void bsd_socket_put(BsdSocket* s);
// Empties slot fd if it still holds s and marks s closed; false otherwise.
bool bsd_socket_close_slot(int32_t fd, BsdSocket* s);
// Puts s into the lowest free slot as well: the new descriptor, or -1.
int32_t bsd_socket_duplicate(BsdSocket* s);

// The host socket of a parked UDP port whose expiry is still ahead, taken out
// of the list, or -1.
int bsd_parked_take(uint16_t port);
// The host port standing in for a guest UDP port, or the port itself.
uint16_t bsd_substitute_port(uint16_t port);
// Records that host_port stands in for port.
void bsd_substitute_set(uint16_t port, uint16_t host_port);

// Waits for the host events (POLLIN, POLLOUT...) on the record's socket with
// the emulated core released: 1 ready, 0 the time-out passed (-1: none), -1
// the record was closed (with stop_on_close), the kernel is rebooting or the
// poll failed.
int32_t bsd_poll_wait(BsdSocket* s, uint16_t host_events, int64_t timeout_ms, bool stop_on_close);
// bsd_poll_wait for writing or reading without stop-on-close (the TLS layer's).
int32_t bsd_wait_io(BsdSocket* s, bool writable, int64_t timeout_ms);
// One host send or receive without flags: the byte count, -1 when the host
// would block, -2 on any other failure.
int32_t bsd_raw_send(BsdSocket* s, const void* data, uint64_t length);
int32_t bsd_raw_recv(BsdSocket* s, void* buffer, uint64_t size);

// The host's actual port of the socket (0 when unknown).
uint16_t bsd_host_port(int host);

// Reset hook: closes every descriptor the game left open, so no host socket
// outlives its boot (parked UDP ports stay until they expire).
void bsd_reset();
