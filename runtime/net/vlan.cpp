/*
 * Joins a virtual LAN through a UDP relay. The first vlan_enabled call runs vlan_init once; it
 * reads the relay, room and slot from the environment or the hook, resolves them through
 * vlan_configure and opens a socket with a one-second receive timeout. It then builds the join
 * datagram and starts two detached threads. The keep-alive thread resends the join every two
 * seconds. The receive thread resends it on each timeout, logs member-count changes and passes
 * accepted data datagrams to the callback set by vlan_set_receiver. vlan_send frames outgoing data
 * and sends it to the relay over the same socket. Apart from the receiver pointer, g_vlan is
 * written only before the threads start.
 */
#include "net/vlan.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "diag/log.h"
#include "game/hooks.h"
#include "platform/byte_order.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

namespace {

// 7 magic bytes + source address 4 + source port 2 + destination address 4 + destination port 2 =
// 19.
constexpr size_t kHeader = 19;
constexpr size_t kReceiveMax = 2048;
constexpr uint32_t kLimitedBroadcast = 0xFFFFFFFF;
constexpr int kSilentLogEvery = 30;
constexpr unsigned kKeepAliveSeconds = 2;

struct VlanState {
    bool enabled;
    VlanConfig config;
    char relay_text[256];
    std::atomic<VlanReceiver> receiver;
    int socket;
    // 6 header bytes plus a room of up to 16 characters.
    uint8_t join[6 + 16];
    size_t join_length;
};

// Constant initialisation makes the state valid before pthread_once runs vlan_init.
constinit VlanState g_vlan = {false, {}, {}, nullptr, -1, {}, 0};
pthread_once_t g_vlan_once = PTHREAD_ONCE_INIT;

void put32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

uint32_t my_address() { return VLAN_NET | (uint32_t)(g_vlan.config.slot + 1); }

void send_join() {
    sendto(g_vlan.socket, g_vlan.join, g_vlan.join_length, MSG_NOSIGNAL, (const sockaddr*)&g_vlan.config.relay,
           g_vlan.config.relay_length);
}

// Only the relay's own address and port may speak to this client.
bool from_relay(const sockaddr_storage& from, socklen_t length) {
    const sockaddr_in& relay = (const sockaddr_in&)g_vlan.config.relay;
    const sockaddr_in& got = (const sockaddr_in&)from;
    // Both sides stay in network byte order, so no conversion is needed. The length check ensures
    // a whole sockaddr_in was received.
    return length >= sizeof(sockaddr_in) && got.sin_family == AF_INET &&
           got.sin_addr.s_addr == relay.sin_addr.s_addr && got.sin_port == relay.sin_port;
}

// A data datagram comes from another player of the room: its source is one
// of the four players' addresses, never this player's own (the relay passes
// a datagram on to the other members only) nor a broadcast address.
bool player_source(uint32_t source) {
    uint32_t host = source & 0xFF;
    // For slot 1 (own address .2), source .3 passes, while .2, .5 and .255 are dropped.
    return (source & ~0xFFu) == VLAN_NET && host >= 1 && host <= 4 && source != my_address();
}

void* receive_thread(void*) {
    uint8_t buf[kReceiveMax];
    uint32_t members = 0;
    uint64_t silences = 0;
    for (;;) {
        sockaddr_storage from = {};
        socklen_t from_length = sizeof from;
        ssize_t n = recvfrom(g_vlan.socket, buf, sizeof buf, 0, (sockaddr*)&from, &from_length);
        if (n < 0) {
            // With the one-second timeout a failed receive is mostly silence. Rejoining at once
            // lets a relay that lost this client relearn it, and with no members the log fires
            // every 30 silences.
            send_join();
            silences++;
            if (members == 0 && silences % kSilentLogEvery == 0) rt_log("[vlan] no answer from the relay yet\n");
            continue;
        }
        if (!from_relay(from, from_length)) continue;
        if (n > 4 && memcmp(buf, "QXJW", 4) == 0) {
            if (buf[4] == 0 || buf[4] > VLAN_SLOTS) continue;  // no room this client is in
            // Logs on the first count and on every change, not on each repeated report.
            if (buf[4] != members || members == 0) rt_log("[vlan] room \"%s\": %u member(s)\n", g_vlan.config.room, buf[4]);
            members = buf[4];
            continue;
        }
        if (n < (ssize_t)kHeader || memcmp(buf, "QXJDVL1", 7) != 0) continue;
        // n is at least kHeader here, so the subtraction cannot wrap.
        uint64_t length = (uint64_t)n - kHeader;
        if (length > VLAN_PAYLOAD_MAX) continue;
        uint32_t dest = be32(buf + 13);
        // Accepted destinations are this player, the subnet broadcast and the limited broadcast.
        if (dest != my_address() && dest != VLAN_BROADCAST && dest != kLimitedBroadcast) continue;
        if (!player_source(be32(buf + 7))) continue;
        // The acquire load pairs with the release store in vlan_set_receiver. Without a receiver
        // the datagram is dropped.
        VlanReceiver fn = g_vlan.receiver.load(std::memory_order_acquire);
        if (fn) fn(be32(buf + 7), be16(buf + 11), be16(buf + 17), buf + kHeader, length);
    }
    return nullptr;
}

void* keep_alive_thread(void*) {
    for (;;) {
        send_join();
        sleep(kKeepAliveSeconds);
    }
    return nullptr;
}

bool start_thread(void* (*fn)(void*)) { return plat_thread_detached(fn, nullptr); }

void vlan_init() {
    char relay[256] = {}, room[32] = {};
    int32_t slot = 0;
    const char* env_relay = env_get("QUINTREL_LAN_RELAY");
    const char* env_room = env_get("QUINTREL_LAN_ROOM");
    if (env_relay && *env_relay && env_room && *env_room) {
        // Overlong values are refused rather than truncated.
        if (strlen(env_relay) >= sizeof relay || strlen(env_room) >= sizeof room) {
            rt_log("[vlan] bad room / slot\n");
            return;
        }
        snprintf(relay, sizeof relay, "%s", env_relay);
        snprintf(room, sizeof room, "%s", env_room);
        const char* s = env_get("QUINTREL_LAN_SLOT");
        // A non-numeric slot reads as 0; vlan_configure checks the range.
        slot = s ? atoi(s) : 0;
    } else {
        uint32_t hook_room = 0, hook_slot = 0;
        if (!hook_lan_relay_config(relay, sizeof relay, &hook_room, &hook_slot)) return;
        // The hook's numeric room becomes its decimal text, which is the room name sent in joins.
        snprintf(room, sizeof room, "%u", hook_room);
        slot = (int32_t)hook_slot;
    }
    VlanConfig config;
    if (!vlan_configure(relay, room, slot, &config)) return;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    timeval tv = {1, 0};
    // The timeout wakes the receive thread each second so it can rejoin while the relay is silent.
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    g_vlan.config = config;
    g_vlan.socket = s;
    snprintf(g_vlan.relay_text, sizeof g_vlan.relay_text, "%s", relay);
    size_t n = strlen(config.room);
    memcpy(g_vlan.join, "QXJJ", 4);
    g_vlan.join[4] = (uint8_t)config.slot;
    g_vlan.join[5] = (uint8_t)n;
    memcpy(g_vlan.join + 6, config.room, n);
    g_vlan.join_length = 6 + n;
    // Set before the threads start. pthread_once makes other callers wait until vlan_init returns.
    g_vlan.enabled = true;
    if (!start_thread(receive_thread) || !start_thread(keep_alive_thread)) {
        rt_log("FATAL: the virtual LAN's threads could not start\n");
        // Running enabled but without threads would send into a LAN that never delivers, so the
        // process stops.
        rt_fatal();
    }
    rt_log("[vlan] virtual LAN: room \"%s\" on relay %s, this player 10.13.37.%d\n", config.room, relay, config.slot + 1);
}

}  // namespace

bool vlan_configure(const char* relay, const char* room, int32_t slot, VlanConfig* out) {
    size_t room_length = strlen(room);
    // A room of at most 16 characters fits room[17] with its NUL.
    if (slot < 0 || slot >= (int32_t)VLAN_SLOTS || room_length == 0 || room_length > 16) {
        rt_log("[vlan] bad room / slot\n");
        return false;
    }
    const char* colon = strrchr(relay, ':');
    // The last colon splits host from port. The host must be non-empty and under 200 characters
    // for host[200], and the port must be non-empty.
    if (!colon || colon - relay > 199 || colon == relay || !colon[1]) {
        rt_log("[vlan] relay %s: host:port wanted\n", relay);
        return false;
    }
    char host[200];
    memcpy(host, relay, (size_t)(colon - relay));
    host[colon - relay] = 0;
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, colon + 1, &hints, &list) != 0 || !list) {
        rt_log("[vlan] relay %s: not found\n", relay);
        return false;
    }
    *out = {};
    // Only the first IPv4 result is used. Its address fits sockaddr_storage.
    memcpy(&out->relay, list->ai_addr, list->ai_addrlen);
    out->relay_length = list->ai_addrlen;
    freeaddrinfo(list);
    memcpy(out->room, room, room_length + 1);
    out->slot = slot;
    return true;
}

bool vlan_enabled() {
    pthread_once(&g_vlan_once, vlan_init);
    return g_vlan.enabled;
}

uint32_t vlan_my_address() { return vlan_enabled() ? my_address() : 0; }

void vlan_set_receiver(VlanReceiver fn) { g_vlan.receiver.store(fn, std::memory_order_release); }

int32_t vlan_send(uint16_t source_port, uint32_t dest, uint16_t dest_port, const void* payload, uint64_t length) {
    // vlan_enabled also starts the LAN on a first send.
    if (length > VLAN_PAYLOAD_MAX || !vlan_enabled()) return -1;
    // Room for the header and the largest payload, 1419 bytes, on the stack.
    uint8_t buf[kHeader + VLAN_PAYLOAD_MAX];
    memcpy(buf, "QXJDVL1", 7);
    put32(buf + 7, my_address());
    buf[11] = (uint8_t)(source_port >> 8);
    buf[12] = (uint8_t)source_port;
    put32(buf + 13, dest);
    buf[17] = (uint8_t)(dest_port >> 8);
    buf[18] = (uint8_t)dest_port;
    if (length) memcpy(buf + kHeader, payload, length);
    ssize_t n = sendto(g_vlan.socket, buf, kHeader + length, MSG_NOSIGNAL, (const sockaddr*)&g_vlan.config.relay,
                       g_vlan.config.relay_length);
    // A short send counts as failure, as does an error.
    return n == (ssize_t)(kHeader + length) ? (int32_t)length : -1;
}
