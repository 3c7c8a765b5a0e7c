// The local wireless service ("ldn:u"): it can be initialised and opened,
// but there is no radio, so no network is ever found or made.
#pragma once

#include <cstdint>

#include "kernel/kernel.h"
#include "cpu/registry.h"

// The state of one "ldn:IUserLocalCommunicationService" object.
struct LdnState {
    uint32_t state;  // 0 none, 1 initialised, 2 and 4 the two opened modes
    KernelHandle event_readable;
    KernelEvent* event;
};

constexpr uint32_t LDN_RESULT_NO_WIRELESS = 11467;

void ipc_service_ldn_u(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void ldn_user_local_communication(ServiceObject* self, IpcRequest* req, IpcReply* reply);
