// The socket service's entry, and its LAN-relay mode: while the virtual LAN
// runs (net/vlan.h), "bsd:u" and "bsd:s" answer from 64 virtual UDP sockets
// whose datagrams travel through the relay (TCP is refused); otherwise every
// request goes to the host mode (bsd_host.h).
//
// Each relay socket files the datagrams for its local port into a ring of 128
// (more are dropped); receive, select and poll read from the rings. Their
// waits give the emulated core away and end at a delivery, their time-out, a
// reboot, or (a receive) when the socket is closed.
#pragma once

#include <cstdint>

struct ServiceObject;
struct IpcRequest;
struct IpcReply;

void bsd_dispatch(ServiceObject* self, IpcRequest* req, IpcReply* reply);

// The relay's receive callback: files one datagram for every relay socket
// bound to the destination port.
void bsd_relay_receive(uint32_t source, uint16_t source_port, uint16_t dest_port, const uint8_t* payload,
                       uint64_t length);

// Closes every relay socket the game left open (at a reboot).
void bsd_relay_reset();
