// The TLS service "ssl": the game's TLS connections as TLS 1.2 clients of
// Mbed TLS over the socket service's host sockets. The game's own
// certificates and verification options are not used: the runtime's trust
// policy (net/netcfg.h) either checks the server against the public roots and
// the host name, or accepts any certificate, but only from local addresses
// and the course-server host. Reads go through the course-server stream
// rewriting (ssl_rewrite.h).
#pragma once

#include <cstdint>

#include "services/ssl/ssl_rewrite.h"

struct ServiceObject;
struct IpcRequest;
struct IpcReply;

// Result codes (module 123).
constexpr unsigned SSL_RESULT_NO_SOCKET = 0xCE7B;
constexpr unsigned SSL_RESULT_NOT_HOST_SOCKET = 0xD47B;
constexpr unsigned SSL_RESULT_WOULD_BLOCK = 0x1987B;
constexpr unsigned SSL_RESULT_POLL_NOTHING = 0x19A7B;
constexpr unsigned SSL_RESULT_NOT_TRUSTED = 0x25A7B;
constexpr unsigned SSL_RESULT_FAILED = 0x7CE7B;

// What the stream rewriting knows of the player, from the course-server client,
// which registers it (null, or a null member: the player's code is unknown and
// blank Miis stay).
struct SslPlayerSource {
    bool (*own_code)(char out[10]);  // the player's code as its 9 symbols; false while unknown
    // A replacement for a blank Mii in the answers (RewriteEnv::fix_blank_mii).
    bool (*fix_blank_mii)(const char* code, const char* name, uint8_t out[REWRITE_MII_SIZE]);
};
void ssl_player_source_register(const SslPlayerSource* source);

void ipc_service_ssl(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void ssl_context(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void ssl_connection(ServiceObject* self, IpcRequest* req, IpcReply* reply);
