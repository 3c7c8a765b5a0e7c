// Sockets on 127.0.0.1 at ports the system picks, for tests that talk to
// themselves (never a fixed port: other test programs run at the same time).
#pragma once

#include <cstdint>
#include <netinet/in.h>

// 127.0.0.1 at port.
sockaddr_in loopback_address(uint16_t port);

// A socket of the type (SOCK_STREAM, SOCK_DGRAM) bound to 127.0.0.1, listening
// with the backlog when it is above 0; its port goes to *port. -1 on failure.
int loopback_socket(int type, int backlog, uint16_t* port);

// A port that was free on 127.0.0.1 for the type a moment ago.
uint16_t loopback_free_port(int type);
