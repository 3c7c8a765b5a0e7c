// The virtual LAN: local-network play carried through a UDP relay server.
// Every player's runtime sends its datagrams to the relay, tagged with a room
// and a player slot; the relay passes them on to the room's other members. To
// the game each player is a host 10.13.37.(slot + 1) of 10.13.37.0/24.
//
// Configured by QUINTREL_LAN_RELAY (host:port), QUINTREL_LAN_ROOM (1-16
// characters) and QUINTREL_LAN_SLOT (0-3), or by hook_lan_relay_config.
// Datagrams between this client and the relay (big-endian fields):
//   join (also the keep-alive): "QXJJ", slot, room length n, n room bytes
//   member count (from the relay): "QXJW", count (1-4: a room has a player
//   per slot at most; any other count is dropped)
//   data (both ways): "QXJDVL1", source address, source port, destination
//   address, destination port, payload of at most 1400 bytes
// Datagrams that do not come from the relay's own address are dropped.
//
// Addresses are IPv4 in host byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

constexpr uint32_t VLAN_NET = 0x0A0D2500;        // 10.13.37.0
constexpr uint32_t VLAN_BROADCAST = 0x0A0D25FF;  // 10.13.37.255
constexpr uint32_t VLAN_GATEWAY = 0x0A0D25FE;    // 10.13.37.254
constexpr uint64_t VLAN_PAYLOAD_MAX = 1400;
constexpr uint32_t VLAN_SLOTS = 4;  // players 0-3, the most a room holds

// The receive callback: source address and port, destination port, payload.
// Called on the relay's receive thread.
typedef void (*VlanReceiver)(uint32_t source, uint16_t source_port, uint16_t dest_port, const uint8_t* payload,
                             uint64_t length);

// A checked configuration: the room, the slot and the relay's resolved address.
struct VlanConfig {
    char room[17];
    int32_t slot;
    sockaddr_storage relay;
    socklen_t relay_length;
};

// Starts the virtual LAN on the first call of the process (when it is
// configured) and answers whether it runs.
bool vlan_enabled();
// This player's virtual address, or 0 when the virtual LAN is off.
uint32_t vlan_my_address();
// Installs the receive callback.
void vlan_set_receiver(VlanReceiver fn);
// Sends one data datagram through the relay: the length, or -1 when the
// payload is over 1400 bytes, the virtual LAN is off or the send failed.
int32_t vlan_send(uint16_t source_port, uint32_t dest, uint16_t dest_port, const void* payload, uint64_t length);

// Checks a configuration and resolves the relay (logging why when it is
// refused): relay "host:port" (the host is the text before the last ':'),
// room and slot.
bool vlan_configure(const char* relay, const char* room, int32_t slot, VlanConfig* out);
