// The emulated network's configuration: the one place that decides, for every
// network service, which log switches are on, whether the game's own TLS
// connections check certificates, which names the game may resolve (dotted
// IPv4 literals, "localhost" and the course-server host: the redirect table),
// which addresses it may reach, whether online use is available, and which
// secrets are blanked out of logged traffic.
//
// Addresses passed to and from here are IPv4 in host byte order (the first
// octet in the most significant byte).
#pragma once

#include <cstddef>
#include <cstdint>

// Reads RAVOVE_NET_LOG, RAVOVE_NET_LOG_DATA and RAVOVE_NET_TLS_TRUST (or the
// settings of the same names) and logs the TLS policy. The getters run it
// once per process; net_reset runs it again.
void net_settings_load();
bool net_log_on();
bool net_log_data_on();
// 1: the game's TLS connections accept any certificate; 3: they are checked
// against the public roots and the host name.
int32_t net_tls_trust();

// "lp1".
const char* net_environment_id();
// Stores the network service account id and returns true.
bool net_account_id(uint64_t* out);

// "%u.%u.%u.%u" of the four octets.
void net_ip4_format(uint32_t address, char out[16]);
// 10/8, 127/8, 172.16/12, 169.254/16, 192.168/16 and 100.64/10.
bool net_is_private_ip4(uint32_t address);

// Sets the course-server host (lower-cased, trailing dots removed; null
// empties it) and an optional fixed dotted address that replaces its lookup
// (null for none). Forgets the kept addresses and the probe's answer.
void net_set_server_host(const char* host, const char* fixed_address);
// Copies the host (cut to size - 1); false when none is set.
bool net_server_host(char* out, size_t size);

// Resolves a name the game asks for: a dotted literal, "localhost", or the
// course-server host (looked up at most every 300 s while addresses are
// kept, every 15 s while none is). False when the name is unknown to the
// game.
bool net_resolve(const char* name, uint32_t* out);
// The name the game last resolved to this address (cut to size - 1).
bool net_reverse_name(uint32_t address, char* out, size_t size);
// A private address, or one the course-server host was seen to resolve to.
bool net_peer_allowed(uint32_t address);
// The socket service's destination test: any 127.x.x.x, or an address the
// host was seen to resolve to. A refusal makes the next resolution of the
// host look it up again.
bool net_server_address_known(uint32_t address);

// Remembers a secret (at least 8 characters; at most 4 are kept) that the
// redaction blanks out of logged traffic.
void net_redact_add(const char* secret);
// A copy of src for the log (cut to dst_size - 1): the digits after "pid="
// (any case) become "<hidden>", and every registered secret becomes as many
// 'x' characters. The secrets are blanked in src before the copy is cut, so a
// secret that straddles the cut leaks none of its characters.
void net_redact(const char* src, char* dst, size_t dst_size);

// Blanks every registered secret in binary data (each byte becomes 'x').
void net_redact_bytes(uint8_t* data, size_t size);

// The course server's reachability: -1 when no host is set or nothing is
// known yet, 0 when it did not answer, 1 when it did. Starts a probe in the
// background when the answer is stale (60 s after an answer, 5 s after a
// silence); the probe's answer comes with a later call.
int32_t net_probe_server();
// Online use as the emulated services report it: RAVOVE_PRETEND_ONLINE, or a
// probe that has not found the server silent.
bool net_online_available();

// The per-boot reset: settings back to their defaults and read again, the
// host and its addresses and the reverse table forgotten. The probe's answer
// and the secrets stay.
void net_reset();

// The seven built-in public root certificates, as one PEM text.
const char* net_builtin_roots();

// The host-name lookup and the clock (seconds since the epoch) the
// configuration uses; tests put their own in place, null restores the
// platform's. A lookup writes at most max IPv4 addresses in result order and
// returns their count, or a negative error code.
typedef int (*NetLookupFn)(const char* host, uint32_t* out, int max);
typedef int64_t (*NetClockFn)();
void net_lookup_set(NetLookupFn fn);
void net_clock_set(NetClockFn fn);
