/* The WebSocket upgrade request of the game's online client: the game code
 * asks the runtime for the request text, which carries the player's token for
 * the course server. The record is a byte-level contract with the game
 * library (compiled as C there, as C++ here); every field is 8 bytes wide. */
#ifndef CORVALE_MODS_TARVO_HEADER_H
#define CORVALE_MODS_TARVO_HEADER_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "cpu/guest_context.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TarvoHeaderRequest {
    uint64_t buffer;       /* 0x00 in: buffer pointer; out: length of the whole request text */
    uint64_t capacity;     /* 0x08 buffer capacity in bytes */
    uint64_t unused_10;    /* 0x10 */
    const char* path;      /* 0x18 request path; null means "/" */
    const char* host;      /* 0x20 host; null means the configured domain */
    const char* key;       /* 0x28 Sec-WebSocket-Key value; null means an empty value */
    const char* token_header; /* 0x30 name of the header with the token; null means "Token" */
} TarvoHeaderRequest;

GUEST_STATIC_ASSERT(sizeof(TarvoHeaderRequest) == 56, "TarvoHeaderRequest is 56 bytes");
GUEST_STATIC_ASSERT(offsetof(TarvoHeaderRequest, buffer) == 0x00, "buffer / written length");
GUEST_STATIC_ASSERT(offsetof(TarvoHeaderRequest, capacity) == 0x08, "capacity");
GUEST_STATIC_ASSERT(offsetof(TarvoHeaderRequest, unused_10) == 0x10, "unused");
GUEST_STATIC_ASSERT(offsetof(TarvoHeaderRequest, path) == 0x18, "path");
GUEST_STATIC_ASSERT(offsetof(TarvoHeaderRequest, host) == 0x20, "host");
GUEST_STATIC_ASSERT(offsetof(TarvoHeaderRequest, key) == 0x28, "key");
GUEST_STATIC_ASSERT(offsetof(TarvoHeaderRequest, token_header) == 0x30, "token header name");

/* Called by the game code when it opens its WebSocket connection. The record,
 * the buffer and the texts must lie in guest memory; texts are at most 255
 * bytes of printable characters. Writes the request text into the buffer,
 * cut to capacity - 1 bytes and always zero-terminated, stores the length of
 * the whole request text (without the zero, also when it was cut: a length
 * of capacity or more tells the caller so) in the first field and answers
 * true.
 * Answers false and leaves the record as it is while the course server is
 * off or when anything it is given is out of bounds. */
bool qarn_tarvo_header(TarvoHeaderRequest* request);

#ifdef __cplusplus
}
#endif

#endif
