/*
 * Answers the controller service's IPC commands with fixed replies and hands out one shared-memory
 * block per boot. Command 0 of "hid" opens an IAppletResource object, and that object's own
 * command 0 makes the block on first use under g_hid_svc.lock and copies its handle. The same
 * handle comes back until the reset hook clears the state.
 */
#include "services/hid_service.h"

#include <pthread.h>

#include "ipc/ipc.h"
#include "kernel/kernel.h"

namespace {

constexpr uint64_t HID_SHM_SIZE = 0x40000;

// Shared by hid_applet_resource and the reset hook; a null shm means the next command 0 makes a
// new block.
struct HidSvcState {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // the first ask of a boot
    KernelShmem* shm = nullptr;
    KernelHandle shm_handle = 0;
};
HidSvcState g_hid_svc;

}  // namespace

void ipc_service_hid(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    uint32_t cmd = req->command;
    if (cmd == 0) {
        ipc_reply_push_object(reply, ipc_service_new("IAppletResource", hid_applet_resource, nullptr));
    } else if (cmd == 40 || cmd == 106) {
        ipc_reply_new_event(reply, false);
    } else if (cmd == 101) {
        ipc_reply_u32(reply, 0, 31);
    } else if (cmd == 121 || cmd == 129) {
        ipc_reply_u64(reply, 0, 0);
    } else if (cmd == 200) {
        ipc_reply_u32(reply, 0, 1);
        ipc_reply_zeros(reply, 16);
    }
    // Every other command (102-105, 107-120, 122-128 among them) is empty.
}

void hid_applet_resource(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    if (req->command != 0) return;
    pthread_mutex_lock(&g_hid_svc.lock);
    // Made only on the first command 0 after start or reset, so every IAppletResource of one boot
    // gets the same handle.
    if (!g_hid_svc.shm) g_hid_svc.shm = kernel_shmem_create(HID_SHM_SIZE, nullptr, &g_hid_svc.shm_handle);
    KernelHandle h = g_hid_svc.shm_handle;
    pthread_mutex_unlock(&g_hid_svc.lock);
    ipc_reply_copy_handle(reply, h);
}

void ipc_service_hid_sys(ServiceObject* self, IpcRequest* req, IpcReply* reply) { ipc_reply_zeros(reply, 16); }

void hid_svc_reset() {
    pthread_mutex_lock(&g_hid_svc.lock);
    g_hid_svc.shm = nullptr;
    g_hid_svc.shm_handle = 0;
    pthread_mutex_unlock(&g_hid_svc.lock);
}
RESET_HOOK(hid_svc_reset, 10);

SVC_BINDING("hid", ipc_service_hid);
SVC_BINDING("hid:sys", ipc_service_hid_sys);
