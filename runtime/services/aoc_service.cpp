/*
 * Answers the add-on content service's requests: commands 2 and 3 report zero, 5 gives the
 * kernel's title id plus 0x1000, 8 returns a new event, and any other command is logged and
 * answered with 16 zero bytes.
 */
#include "services/aoc_service.h"

#include "ipc/ipc.h"
#include "kernel/kernel.h"
#include "diag/log.h"

void ipc_service_aoc_u(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    switch (req->command) {
    case 2:
    case 3:
        ipc_reply_u32(reply, 0, 0);
        break;
    case 5:
        ipc_reply_u64(reply, 0, kernel_title_id() + 0x1000);
        break;
    case 8:
        ipc_reply_new_event(reply, false);
        break;
    default:
        rt_log("[svc] %s cmd %u (ok)\n", self && self->name ? self->name : "aoc:u", req->command);
        ipc_reply_zeros(reply, 16);
    }
}

SVC_BINDING("aoc:u", ipc_service_aoc_u);
