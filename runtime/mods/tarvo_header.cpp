// The WebSocket upgrade request export: the game's online client gets the
// request text, which carries the player's course-server token.
#include "mods/tarvo_header.h"

#include <cstdio>
#include <cstring>

#include "online/tarvo_config.h"
#include "platform/plat.h"

namespace {

constexpr size_t kTextMax = 255;

// A guest text of at most kTextMax printable bytes, or dflt for a null
// pointer; null when it is out of the guest range, too long or not printable.
const char* guest_text(const char* p, const char* dflt) {
    if (!p) return dflt;
    uint64_t a = (uint64_t)(uintptr_t)p;
    for (size_t i = 0; i <= kTextMax; i++) {
        if (!plat_guest_range_contains(a + i, 1)) return nullptr;
        unsigned char c = (unsigned char)p[i];
        if (c == 0) return p;
        if (c < 0x20 || c > 0x7E) return nullptr;
    }
    return nullptr;
}

}  // namespace

extern "C" bool qarn_tarvo_header(TarvoHeaderRequest* request) {
    if (!request || !plat_guest_range_contains((uint64_t)(uintptr_t)request, sizeof *request)) return false;
    TarvoConfig config;
    tarvo_config_copy(&config);
    if (config.on != 1 || !request->buffer || !request->capacity ||
        !plat_guest_range_contains(request->buffer, request->capacity))
        return false;
    const char* path = guest_text(request->path, "/");
    // What the server was switched on with: a token or domain edited since
    // takes effect at the next boot (and is not yet hidden in traffic logs).
    const char* host = guest_text(request->host, config.boot_domain);
    const char* key = guest_text(request->key, "");
    const char* name = guest_text(request->token_header, "Token");
    if (!path || !host || !key || !name || !*name || strchr(name, ':')) return false;
    char* out = (char*)(uintptr_t)request->buffer;
    int n = snprintf(out, request->capacity,
                     "GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
                     "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n%s: %s\r\nMod-Version: %s\r\n"
                     "Game-Version: %s\r\n\r\n",
                     path, host, key, name, config.boot_token, "0.2", "3.0.3");
    if (n < 0) return false;
    // The whole text's length, also when the buffer held only part of it:
    // the caller compares it with its capacity to see that it was cut.
    request->buffer = (uint64_t)n;
    return true;
}
