// The TLS service "ssl": the game's TLS connections as TLS 1.2 clients of
// Mbed TLS over the socket service's host sockets. The game's own
// certificates and verification options are not used: the runtime's trust
// policy (net/netcfg.h) either checks the server against the public roots and
// the host name, or accepts any certificate, but only from local addresses
// and the course-server host. Reads go through the course-server stream
// rewriting (ssl_rewrite.h).
#pragma once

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

void ipc_service_ssl(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void ssl_context(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void ssl_connection(ServiceObject* self, IpcRequest* req, IpcReply* reply);
