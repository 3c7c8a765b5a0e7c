// The socket service's two translation tables between the guest's BSD
// numbering and the host's: error numbers, and socket options.
#pragma once

#include <cstdint>

// The guest errno for a host errno: the same number for every error the
// guest knows (4 EINTR ... 115 EINPROGRESS, Linux numbering); the guest's
// error for the same case for host-only ones (EPIPE 104 ECONNRESET, ENOMEM
// and ENOSR 105 ENOBUFS, ENFILE 24 EMFILE, EPERM 13 EACCES, EPROTO 103
// ECONNABORTED, ENONET 100 ENETDOWN); 5 (EIO) for any other. A send after
// the guest shut its own sending side fails with ESHUTDOWN, which the send
// path decides (the host says EPIPE for both).
uint32_t bsd_errno_from_host(int host_errno);

// The host level and option for a guest socket option that is passed on to
// the host socket; false for options the service keeps or ignores. Guest
// levels: 0xFFFF socket, 6 TCP, 0 IP.
bool bsd_sockopt_to_host(uint32_t level, uint32_t option, int* host_level, int* host_option);
