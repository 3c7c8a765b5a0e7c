// The BSD socket service ("bsd:u", "bsd:s") on host sockets: the guest sees
// descriptors, blocking and non-blocking sockets, select, poll and errno
// values; every answer is {result, errno}[, n] with IPC success.
//
// The game may connect, send and accept only to and from addresses the
// network configuration allows (net_server_address_known); UDP datagrams
// from other sources are dropped unseen.
#pragma once

#include <cstdint>

struct ServiceObject;
struct IpcRequest;
struct IpcReply;

void bsd_host_dispatch(ServiceObject* self, IpcRequest* req, IpcReply* reply);

// The poll shared by select and poll: fds (negative ones are skipped),
// guest events and the revents it writes, n entries, the time-out in ms (-1:
// none). Returns the number of entries with revents.
int32_t bsd_poll(const int32_t* fds, const uint16_t* events, uint16_t* revents, uint32_t n, int64_t timeout_ms);
