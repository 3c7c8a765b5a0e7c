/*
 * Answers the network interface services from net_online_available and, when the virtual LAN is
 * on, from its address. Each static service hands out a general service object; its command 4
 * makes a request object that owns a zeroed NifmRequest, which request_close frees. Request
 * command 2 lazily makes that request's two events and gives the game their readable handles.
 * Request command 4 signals them when online, so it has nothing to signal before command 2.
 * g_nifm_lock keeps those events consistent when two threads use one request.
 */
#include "services/nifm_service.h"

#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "diag/log.h"
#include "ipc/ipc.h"
#include "menu/online_notice.h"
#include "net/netcfg.h"
#include "net/vlan.h"

namespace {

// Guards the request objects' events: the game may use one object from two threads.
pthread_mutex_t g_nifm_lock = PTHREAD_MUTEX_INITIALIZER;

// Commands 4 and 5 each hand out a fresh general service object with no data; any other command is
// logged and answered with 16 zero bytes.
void static_service(IpcRequest* req, IpcReply* reply) {
    if (req->command == 4 || req->command == 5) {
        ipc_reply_push_object(reply, ipc_service_new("nifm:IGeneralService", nifm_general_service, nullptr));
        return;
    }
    rt_log("[nifm] IStaticService cmd %u (ok)\n", req->command);
    ipc_reply_zeros(reply, 16);
}

// Set as close_fn by general command 4, so the NifmRequest is freed when the game closes that
// request object.
void request_close(ServiceObject* obj) {
    free(obj->data);
    obj->data = nullptr;
}

}  // namespace

void ipc_service_nifm_u(ServiceObject* self, IpcRequest* req, IpcReply* reply) { static_service(req, reply); }
void ipc_service_nifm_s(ServiceObject* self, IpcRequest* req, IpcReply* reply) { static_service(req, reply); }
void ipc_service_nifm_a(ServiceObject* self, IpcRequest* req, IpcReply* reply) { static_service(req, reply); }

void nifm_general_service(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    uint32_t cmd = req->command;
    // On the virtual LAN the console's own address is its virtual one.
    if ((cmd == 12 || cmd == 15) && vlan_enabled()) {
        uint32_t a = vlan_my_address();
        // For example, a = 0x0A000002 gives be = {0x0A, 0x00, 0x00, 0x02}, most significant byte
        // first. This check runs before the online test, so on the virtual LAN commands 12 and 15
        // answer even offline.
        const uint8_t be[4] = {(uint8_t)(a >> 24), (uint8_t)(a >> 16), (uint8_t)(a >> 8), (uint8_t)a};
        if (cmd == 12) {
            ipc_reply_put(reply, 0, be, 4);
            return;
        }
        // Byte 0 is 1, bytes 1-4 the address, 5-8 four fixed bytes and 9-12 VLAN_GATEWAY most
        // significant first; bytes 13-21 have no initializer and are zero.
        uint8_t info[22] = {1, be[0], be[1], be[2], be[3], 0xFF, 0xFF, 0xFF, 0x00,
                            (uint8_t)(VLAN_GATEWAY >> 24), (uint8_t)(VLAN_GATEWAY >> 16), (uint8_t)(VLAN_GATEWAY >> 8),
                            (uint8_t)VLAN_GATEWAY};
        ipc_reply_put(reply, 0, info, sizeof info);
        return;
    }
    bool online = net_online_available();
    switch (cmd) {
    case 1: {
        IpcBuffer out;
        if (ipc_out_buffer(req, 0, &out) && out.size > 3) memset((void*)out.address, 0, 4);
        return;
    }
    case 4: {
        NifmRequest* r = (NifmRequest*)calloc(1, sizeof(NifmRequest));
        if (!r) {
            rt_log("FATAL: out of memory for a network request object\n");
            rt_fatal();
        }
        ServiceObject* obj = ipc_service_new("nifm:IRequest", nifm_request, r);
        obj->close_fn = request_close;
        ipc_reply_push_object(reply, obj);
        return;
    }
    case 21:
        ipc_reply_u8(reply, 0, 1);
        return;
    // Offline, these four fail with NIFM_RESULT_NO_CONNECTION and no data; online they go on to
    // the second switch.
    case 5:
    case 12:
    case 15:
    case 18:
        if (!online) {
            reply->result = NIFM_RESULT_NO_CONNECTION;
            return;
        }
        break;
    case 22:
        // Offline, 22 falls to the second switch's default, which logs and answers 16 zero bytes,
        // so its first byte reads 0.
        if (online) {
            ipc_reply_u8(reply, 0, 1);
            return;
        }
        break;
    }
    switch (cmd) {
    case 5: {
        IpcBuffer out;
        if (ipc_out_buffer(req, 0, &out) && out.size) memset((void*)out.address, 0, out.size);
        break;
    }
    case 12:
        ipc_reply_u32(reply, 0, 0x0100007F);
        break;
    case 15:
        ipc_reply_zeros(reply, 22);
        break;
    case 18: {
        const uint8_t bytes[3] = {2, 3, 4};
        ipc_reply_put(reply, 0, bytes, 3);
        break;
    }
    default:
        rt_log("[nifm] IGeneralService cmd %u (ok)\n", cmd);
        ipc_reply_zeros(reply, 16);
    }
}

void nifm_request(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    NifmRequest* r = (NifmRequest*)self->data;
    uint32_t cmd = req->command;
    bool online = net_online_available();
    switch (cmd) {
    case 0:
        ipc_reply_u32(reply, 0, online ? 3 : 1);
        return;
    case 1:
    case 3:
    case 11:
        return;
    case 2: {
        // The lock makes the first-use check and the creation one step, so two threads asking at
        // once still get one pair of events; later calls reuse them and return the same handles.
        pthread_mutex_lock(&g_nifm_lock);
        for (int i = 0; i < 2; i++) {
            if (r->events[i]) continue;
            KernelHandle writable = 0;
            r->events[i] = kernel_event_create_hle(&writable, &r->readable[i]);
            kernel_handle_close(writable);  // never used: the slot goes back
        }
        KernelHandle a = r->readable[0], b = r->readable[1];
        pthread_mutex_unlock(&g_nifm_lock);
        ipc_reply_copy_handle(reply, a);
        ipc_reply_copy_handle(reply, b);
        return;
    }
    case 4:
        if (!online) {
            // Offline, the player sees the notice, nothing is signaled and no result is set here.
            online_notice_unreachable();
            return;
        }
        pthread_mutex_lock(&g_nifm_lock);
        // Through the handles: an event the game has closed is not touched.
        kernel_lock();
        // A slot is signaled only if its readable handle still looks up to this request's own
        // event; a slot never made, or whose handle now names another object, is skipped.
        // g_nifm_lock is taken before kernel_lock and released after it.
        for (int i = 0; i < 2; i++) {
            KernelObject* obj = r->events[i] ? kernel_handle_get(r->readable[i]) : nullptr;
            if (obj && obj == &r->events[i]->head) kernel_event_signal(obj);
        }
        kernel_unlock();
        pthread_mutex_unlock(&g_nifm_lock);
        return;
    case 21:
        if (!online) reply->result = NIFM_RESULT_REQUEST_REFUSED;
        return;
    // Online, other commands return with no data; offline they are logged and answered with 16
    // zero bytes.
    default:
        if (online) return;
        rt_log("[nifm] IRequest cmd %u (ok)\n", cmd);
        ipc_reply_zeros(reply, 16);
    }
}

SVC_BINDING("nifm:u", ipc_service_nifm_u);
SVC_BINDING("nifm:s", ipc_service_nifm_s);
SVC_BINDING("nifm:a", ipc_service_nifm_a);
