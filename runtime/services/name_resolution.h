// The services the game builds and resolves server names with: "nsd:u" and
// "nsd:a" (server names with the network environment in them) and
// "sfdnsres" (host by name and address info). Names resolve only through the
// network configuration's redirect table (net_resolve).
#pragma once

#include <cstdint>

struct ServiceObject;
struct IpcRequest;
struct IpcReply;

void nsd_handler(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void ipc_service_sfdnsres(ServiceObject* self, IpcRequest* req, IpcReply* reply);

// The packed host entry of a resolved name (name with its NUL, no aliases,
// one IPv4 address) cut at size; returns the bytes written.
uint32_t sfdnsres_pack_host(const char* name, uint32_t address, uint8_t* out, uint64_t size);
