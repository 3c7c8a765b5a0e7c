#include "loopback.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

sockaddr_in loopback_address(uint16_t port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int loopback_socket(int type, int backlog, uint16_t* port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Port 0 lets bind choose a free port; the same address struct receives the chosen one.
    sockaddr_in a = loopback_address(0);
    socklen_t len = sizeof a;
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0 || (backlog > 0 && listen(fd, backlog) != 0) ||
        getsockname(fd, (sockaddr*)&a, &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// Gives 0 when no socket could be made; the port may be taken by another program before the caller
// binds it.
uint16_t loopback_free_port(int type) {
    uint16_t port = 0;
    int fd = loopback_socket(type, 0, &port);
    if (fd >= 0) close(fd);
    return port;
}
