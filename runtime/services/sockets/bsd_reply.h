// The socket service's request and answer conventions, shared by its host and
// relay modes: {result, errno}[, n] answers and the guest's socket address
// (16 bytes: length, family 2, big-endian port, big-endian IPv4 address).
#pragma once

#include <cstdint>

struct IpcRequest;
struct IpcReply;

struct BsdAddr {
    uint32_t address;  // host order
    uint16_t port;
};

void bsd_answer(IpcReply* reply, int32_t r, uint32_t e);
void bsd_answer3(IpcReply* reply, int32_t r, uint32_t e, uint32_t n);
// A guest socket address from the n-th input buffer (at least 8 bytes).
bool bsd_addr_in(const IpcRequest* req, int n, BsdAddr* out);
// Writes a guest socket address into the n-th output buffer (at most 16 bytes).
void bsd_addr_out(const IpcRequest* req, int n, uint32_t address, uint16_t port);
// A time-out from the game (seconds and microseconds) in ms, kept within what
// a 64-bit count of nanoseconds can hold.
int64_t bsd_clamp_ms(int64_t seconds, int64_t micros);
// The time-out of a select request in ms: -1 when it has none.
int64_t bsd_select_timeout_ms(const IpcRequest* req);
