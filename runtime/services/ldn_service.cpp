/*
 * Serves the local wireless service with no radio behind it. The root object's command 0 makes one
 * state object per request. That object's commands only move its state word, zero the game's
 * output buffers or answer that no wireless is present. All objects share one lock, which covers
 * both the state word and the lazily made event.
 */
#include "services/ldn_service.h"

#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "ipc/ipc.h"
#include "diag/log.h"

namespace {

// Guards the objects' states: the game may use one object from two threads.
pthread_mutex_t g_ldn_lock = PTHREAD_MUTEX_INITIALIZER;

void set_state(LdnState* s, uint32_t state) {
    pthread_mutex_lock(&g_ldn_lock);
    s->state = state;
    pthread_mutex_unlock(&g_ldn_lock);
}

void zero_out_buffer(const IpcRequest* req, int n) {
    IpcBuffer out;
    if (ipc_out_buffer(req, n, &out) && out.size) memset((void*)out.address, 0, out.size);
}

}  // namespace

void ipc_service_ldn_u(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    if (req->command == 0) {
        // calloc leaves the state at 0 (none) and the event unset, which command 100 relies on to
        // make the event only once.
        LdnState* state = (LdnState*)calloc(1, sizeof(LdnState));
        if (!state) {
            rt_log("FATAL: out of memory for a local wireless object\n");
            rt_fatal();
        }
        ipc_reply_push_object(reply,
                              ipc_service_new("ldn:IUserLocalCommunicationService", ldn_user_local_communication, state));
        return;
    }
    rt_log("[ldn] root cmd %u (ok)\n", req->command);
}

void ldn_user_local_communication(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    LdnState* s = (LdnState*)self->data;
    uint32_t cmd = req->command;
    switch (cmd) {
    case 0: {
        pthread_mutex_lock(&g_ldn_lock);
        uint32_t state = s->state;
        pthread_mutex_unlock(&g_ldn_lock);
        ipc_reply_u32(reply, 0, state);
        break;
    }
    // Both output buffers are zeroed before the failure result, so whatever the game reads back
    // from them is zeros.
    case 1:
    case 101:
        zero_out_buffer(req, 0);
        zero_out_buffer(req, 1);
        reply->result = LDN_RESULT_NO_WIRELESS;
        break;
    case 2:
        ipc_reply_u64(reply, 0, 0);
        break;
    case 3:
        ipc_reply_u16(reply, 0, 0);
        break;
    case 100: {
        pthread_mutex_lock(&g_ldn_lock);
        if (!s->event) {
            KernelHandle writable = 0;
            // The event is made on the first request only, and under the lock, so every later call
            // from any thread gets the same readable handle.
            s->event = kernel_event_create_hle(&writable, &s->event_readable);
            kernel_handle_close(writable);  // never used: the slot goes back
        }
        KernelHandle h = s->event_readable;
        pthread_mutex_unlock(&g_ldn_lock);
        ipc_reply_copy_handle(reply, h);
        break;
    }
    case 102:
    case 103:
        zero_out_buffer(req, 0);
        ipc_reply_zeros(reply, 4);
        break;
    case 200:
        // Opening gives state 2 (command 200) or 4 (command 300); the closing commands below put
        // it back to 1, the initialised state.
        set_state(s, 2);
        break;
    case 300:
        set_state(s, 4);
        break;
    case 201:
    case 204:
    case 301:
    case 304:
        set_state(s, 1);
        break;
    case 202:
    case 203:
    case 302:
    case 303:
        rt_log("[ldn] cmd %u: no local wireless here\n", cmd);
        reply->result = LDN_RESULT_NO_WIRELESS;
        break;
    case 400:
    case 402:
        set_state(s, 1);
        rt_log("[ldn] initialized (no radio: networks never found)\n");
        break;
    case 401:
        set_state(s, 0);
        break;
    // Any other command is logged and left as a success with nothing written to the reply.
    default:
        rt_log("[ldn] cmd %u (ok)\n", cmd);
    }
}

SVC_BINDING("ldn:u", ipc_service_ldn_u);
