// The network interface service ("nifm:u", "nifm:s", "nifm:a"): whether a
// connection exists and which address the player has, answered from the
// network configuration (net_online_available). A network request made while
// online use is not available shows the player the connection notice.
#pragma once

#include <cstdint>

#include "kernel/kernel.h"

struct ServiceObject;
struct IpcRequest;
struct IpcReply;

constexpr uint32_t NIFM_RESULT_NO_CONNECTION = 153710;
constexpr uint32_t NIFM_RESULT_REQUEST_REFUSED = 92270;

// One "nifm:IRequest": its two events, made on the first ask.
struct NifmRequest {
    KernelHandle readable[2];
    KernelEvent* events[2];
};

void ipc_service_nifm_u(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void ipc_service_nifm_s(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void ipc_service_nifm_a(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void nifm_general_service(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void nifm_request(ServiceObject* self, IpcRequest* req, IpcReply* reply);
