// The service manager "sm:": the one named port the game connects to, and
// the lookup of services by name in the service bindings (registry.h). A name
// without a binding gets the logging stub, so the game can start even where a
// service is missing.
#include <cstring>

#include "ipc/ipc.h"
#include "kernel/kernel.h"
#include "diag/log.h"

ServiceObject* ipc_service_open(const char* name) {
    IpcHandler handler = svc_lookup(name);
    if (!handler) {
        rt_log("[ipc] no HLE implementation for service '%s', using logging stub\n", name);
        handler = ipc_stub_handler;
    }
    return ipc_service_new(name, handler, nullptr);
}

KernelHandle ipc_connect_named_port(const char* name) {
    if (strcmp(name, "sm:") != 0) {
        rt_log("[ipc] ConnectToNamedPort('%s') unsupported\n", name);
        return 0;
    }
    return ipc_session_open(ipc_service_open("sm:"));
}

void ipc_service_sm(ServiceObject*, IpcRequest* req, IpcReply* reply) {
    switch (req->command) {
    case 0:  // initialise
        break;
    case 1: {  // GetService: up to 8 characters, NUL-padded, no terminator at 8
        char name[9] = {};
        ipc_request_read(req, 0, name, 8);
        rt_log("[sm] GetService %s\n", name);
        ipc_reply_push_object(reply, ipc_service_open(name));
        break;
    }
    default:
        rt_log("[sm] unknown cmd %u\n", req->command);
        break;
    }
}

void ipc_stub_handler(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    rt_log("[ipc] STUB %s cmd %u (in %u bytes, x%d a%d b%d c%d) -> ok\n", self->name, req->command, req->data_size,
           req->x_count, req->a_count, req->b_count, req->c_count);
    reply->result = 0;
    ipc_reply_zeros(reply, 64);
}

SVC_BINDING("sm:", ipc_service_sm);

namespace {
// ConnectToNamedPort reaches the manager through the kernel.
const bool g_sm_port_connected = (kernel_set_named_port_connector(ipc_connect_named_port), true);
}  // namespace
