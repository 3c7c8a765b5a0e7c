/*
 * Grants parental control with no restrictions: all four names share ipc_service_pctl, whose
 * commands 0 and 1 open a service object and whose other commands get no reply data. That object
 * answers zero for the queries it knows and 16 zero bytes otherwise.
 */
#include "services/pctl_service.h"

#include "ipc/ipc.h"
#include "diag/log.h"

void ipc_service_pctl(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    if (req->command == 0 || req->command == 1)
        ipc_reply_push_object(reply, ipc_service_new("IParentalControlService", pctl_service, nullptr));
}

void pctl_service(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    switch (req->command) {
    case 1018:
    case 1031:
    case 1035:
        ipc_reply_u8(reply, 0, 0);
        break;
    case 1032:
        ipc_reply_u32(reply, 0, 0);
        break;
    default:
        rt_log("[pctl] IParentalControlService cmd %u (ok)\n", req->command);
        ipc_reply_zeros(reply, 16);
    }
}

SVC_BINDING("pctl", ipc_service_pctl);
SVC_BINDING("pctl:s", ipc_service_pctl);
SVC_BINDING("pctl:a", ipc_service_pctl);
SVC_BINDING("pctl:r", ipc_service_pctl);
