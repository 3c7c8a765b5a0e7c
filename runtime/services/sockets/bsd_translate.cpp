#include "services/sockets/bsd_translate.h"

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

// Every errno the guest knows; the guest numbers them as Linux does.
constexpr int kGuestErrnos[] = {
    EINTR, EIO, EBADF, EAGAIN, EACCES, EFAULT, EINVAL, EMFILE, ENOTSOCK, EDESTADDRREQ, EMSGSIZE, EPROTOTYPE,
    ENOPROTOOPT, EPROTONOSUPPORT, EOPNOTSUPP, EAFNOSUPPORT, EADDRINUSE, EADDRNOTAVAIL, ENETDOWN, ENETUNREACH,
    ENETRESET, ECONNABORTED, ECONNRESET, ENOBUFS, EISCONN, ENOTCONN, ESHUTDOWN, ETIMEDOUT, ECONNREFUSED,
    EHOSTDOWN, EHOSTUNREACH, EALREADY, EINPROGRESS,
};

// Host errors the guest has no number for, given the guest error the
// console's own sockets report in the same case. A send after the peer reset
// the connection fails with EPIPE here once the reset was reported (the
// console keeps reporting ECONNRESET); the kernel's memory and table limits
// are the console's buffer and descriptor limits; a send refused by local
// filtering is a denied access; a connection that failed before accept took
// it was aborted; a socket type or a protocol family the host does not offer
// is what the console's stack reports for a type or an address family it
// does not know.
struct ErrnoRow {
    int host;
    uint32_t guest;
};

constexpr ErrnoRow kHostOnlyErrnos[] = {
    {EPIPE, ECONNRESET},   {ENOMEM, ENOBUFS},      {ENOSR, ENOBUFS},  {ENFILE, EMFILE},
    {EPERM, EACCES},       {EPROTO, ECONNABORTED}, {ENONET, ENETDOWN}, {ESOCKTNOSUPPORT, EPROTOTYPE},
    {EPFNOSUPPORT, EAFNOSUPPORT},
};

struct OptionRow {
    uint32_t level, option;
    int host_level, host_option;
};

constexpr OptionRow kOptions[] = {
    {0xFFFF, 0x4, SOL_SOCKET, SO_REUSEADDR},    {0xFFFF, 0x200, SOL_SOCKET, SO_REUSEADDR},
    {0xFFFF, 0x8, SOL_SOCKET, SO_KEEPALIVE},    {0xFFFF, 0x20, SOL_SOCKET, SO_BROADCAST},
    {0xFFFF, 0x80, SOL_SOCKET, SO_LINGER},      {0xFFFF, 0x100, SOL_SOCKET, SO_OOBINLINE},
    {0xFFFF, 0x1001, SOL_SOCKET, SO_SNDBUF},    {0xFFFF, 0x1002, SOL_SOCKET, SO_RCVBUF},
    {0xFFFF, 0x1007, SOL_SOCKET, SO_ERROR},     {0xFFFF, 0x1008, SOL_SOCKET, SO_TYPE},
    {6, 1, IPPROTO_TCP, TCP_NODELAY},           {0, 3, IPPROTO_IP, IP_TOS},
    {0, 4, IPPROTO_IP, IP_TTL},
};

}  // namespace

uint32_t bsd_errno_from_host(int host_errno) {
    for (int e : kGuestErrnos)
        if (e == host_errno) return (uint32_t)e;
    for (const ErrnoRow& r : kHostOnlyErrnos)
        if (r.host == host_errno) return r.guest;
    return EIO;
}

bool bsd_sockopt_to_host(uint32_t level, uint32_t option, int* host_level, int* host_option) {
    for (const OptionRow& r : kOptions) {
        if (r.level != level || r.option != option) continue;
        *host_level = r.host_level;
        *host_option = r.host_option;
        return true;
    }
    return false;
}
