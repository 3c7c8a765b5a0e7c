/*
 * Serves the "appletOE" service and the tree of objects a game opens from it: proxy, state getter,
 * self and window controllers, application functions, library-applet creator and accessors, and
 * storages. Each request to the service first makes sure this boot has a message event, with one
 * focus message already queued and signalled. The state getter hands out that event and pops
 * messages from a FIFO kept under the kernel lock. Storages are heap buffers whose reads and
 * writes are clipped to their size. Library applets complete at once. Input pushed to the error
 * applet is turned into text and posted as a notice. The reset hook clears per-boot state.
 */
#include "services/foreground_applet.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "game/hooks.h"
#include "kernel/kernel.h"
#include "diag/log.h"
#include "menu/notice.h"
#include "platform/env_settings.h"
#include "services/account.h"
#include "config/settings.h"
#include "platform/plat.h"

namespace {

// State of one boot. The queue and the event's signalled byte change only
// under kernel_lock; lock serialises the making of the event.
struct AmState {
    // Held before kernel_lock wherever both are taken (event creation and reset), which keeps one
    // lock order.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    KernelEvent* event = nullptr;  // null before the first "appletOE" request of the boot
    KernelHandle writable = 0;
    KernelHandle readable = 0;
    // Number of queued messages; queue[0] is the oldest.
    int count = 0;
    uint32_t queue[AM_QUEUE_MAX] = {};
    // Set after the first launch parameter of the boot is handed out, so later requests get no
    // data.
    bool launch_param_given = false;
};
AmState g_am;

// The record behind an ILibraryAppletAccessor.
struct AmAppletState {
    // Taken from the first word of the create request; only the error applet's id leads to any
    // action.
    uint32_t applet_id;
    // Set by Start but never read here.
    uint32_t started;
};

const char kOnlineHint[] =
    " If this is an online error, check that you are online and that tarvo-config.json holds your "
    "course-server domain and token.";

const char* name_of(const ServiceObject* self) { return self && self->name ? self->name : "?"; }

void unhandled(const ServiceObject* self, const IpcRequest* req) {
    rt_log("[am] %s cmd %u (unhandled, ok)\n", name_of(self), req->command);
}

// Wraps a new service object with optional data into the reply, so the game receives a new session
// for it.
void push(IpcReply* reply, const char* name, IpcHandler handler, void* data = nullptr) {
    ipc_reply_push_object(reply, ipc_service_new(name, handler, data));
}

// Makes the boot's message event at the first request and queues the first
// message. Two threads that come at once make one event.
void message_event_ensure() {
    // The outer mutex serialises creators; the kernel lock around the publication keeps readers of
    // queue and signalled state consistent.
    pthread_mutex_lock(&g_am.lock);
    if (!g_am.event) {
        KernelHandle writable = 0, readable = 0;
        KernelEvent* event = kernel_event_create_hle(&writable, &readable);
        kernel_lock();
        g_am.writable = writable;
        g_am.readable = readable;
        g_am.event = event;
        // A full queue drops the message, but the event is still signalled.
        if (g_am.count < AM_QUEUE_MAX) g_am.queue[g_am.count++] = AM_MESSAGE_FOCUS;
        kernel_event_signal(&event->head);
        kernel_unlock();
    }
    pthread_mutex_unlock(&g_am.lock);
}

// Runs apart from the IPC thread so posting the notice does not block the game's request. It owns
// the text buffer and frees it.
void* error_notice_thread(void* arg) {
    char* text = (char*)arg;
    // Bounded by the buffer size, so the hint is appended at the text's end and snprintf truncates
    // it to fit.
    size_t n = strnlen(text, AM_ERROR_NOTICE_MAX - 1);
    snprintf(text + n, AM_ERROR_NOTICE_MAX - n, "%s", kOnlineHint);
    notice_post(text, 12);
    free(text);
    return nullptr;
}

// memcpy reads a possibly unaligned little field without alignment faults.
uint32_t arg_u32(const uint8_t* arg, uint64_t offset) {
    uint32_t v;
    memcpy(&v, arg + offset, 4);
    return v;
}

}  // namespace

// ---- Storages ----

AmStorage* am_storage_new(uint64_t size) {
    AmStorage* s = (AmStorage*)calloc(1, sizeof(AmStorage));
    if (!s) {
        rt_log("FATAL: out of memory for an applet storage\n");
        rt_fatal();
    }
    // A size of 0 or above AM_STORAGE_MAX yields a storage with no buffer and size 0, so every
    // read and write on it returns 0.
    if (size >= 1 && size <= AM_STORAGE_MAX) {
        s->data = (uint8_t*)calloc(1, size);
        if (!s->data) {
            rt_log("FATAL: out of memory for an applet storage of %llu bytes\n", (unsigned long long)size);
            rt_fatal();
        }
        s->size = size;
    }
    return s;
}

uint64_t am_storage_write(AmStorage* storage, uint64_t offset, const void* src, uint64_t size) {
    // Clips the copy to the storage. Example: size 100, offset 90, 20 bytes asked gives 10 copied,
    // and an offset of 100 or more copies nothing.
    if (offset >= storage->size) return 0;
    uint64_t n = storage->size - offset;
    if (size < n) n = size;
    if (n) memcpy(storage->data + offset, src, n);
    return n;
}

uint64_t am_storage_read(const AmStorage* storage, uint64_t offset, void* dst, uint64_t size) {
    if (offset >= storage->size) return 0;
    uint64_t n = storage->size - offset;
    if (size < n) n = size;
    if (n) memcpy(dst, storage->data + offset, n);
    return n;
}

// ---- The error applet ----

void am_error_text(const uint8_t* arg, uint64_t size, char* out, size_t out_size) {
    if (out_size == 0) return;
    uint32_t type = size ? arg[0] : 0;
    // Under 20 bytes only the type byte is trusted; it is 0 when size is 0.
    if (size < 20) {
        snprintf(out, out_size, "The game reports an error (type %u).", type);
    } else if (type == 2 && size > 20) {
        uint64_t len = size - 20;
        if (len > 511) len = 511;
        snprintf(out, out_size, "The game reports error %u: %.*s", arg_u32(arg, 8), (int)len, (const char*)arg + 20);
    } else if (type != 0) {
        snprintf(out, out_size, "The game reports an error (type %u).", type);
    } else if (arg[6]) {
        snprintf(out, out_size, "The game reports error %04u-%04u.", arg_u32(arg, 8), arg_u32(arg, 12));
    } else {
        // Otherwise one packed code is split. Example: code 0x1234 gives 2000 + 0x34 = 2052 and
        // 0x1234 >> 9 = 9, so the text is 2052-0009.
        uint32_t code = arg_u32(arg, 16);
        snprintf(out, out_size, "The game reports error %04u-%04u.", 2000 + (code & 0x1FF), (code >> 9) & 0x3FFF);
    }
}

void am_error_applet_show(const uint8_t* arg, uint64_t size) {
    char text[AM_ERROR_TEXT_MAX + 1];
    am_error_text(arg, size, text, sizeof text);
    rt_log("[am] error applet: %s\n", text);

    char hook_text[AM_ERROR_HOOK_TEXT_SIZE] = {};
    // A game hook that returns true supplies its own text and replaces both the default notice and
    // the online hint.
    if (hook_error_applet_show(hook_text, sizeof hook_text)) {
        // Forces termination in case the hook filled the whole buffer.
        hook_text[sizeof hook_text - 1] = 0;
        notice_post(hook_text, 15);
        return;
    }
    // Without memory or a thread, the error is only logged.
    char* copy = (char*)malloc(AM_ERROR_NOTICE_MAX);
    if (!copy) return;
    snprintf(copy, AM_ERROR_NOTICE_MAX, "%s", text);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, error_notice_thread, copy) != 0) {
        free(copy);
        return;
    }
    pthread_detach(thread);
}

// ---- The objects ----

void ipc_service_appletoe(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    // Runs before the command check, so even an unhandled command makes the boot's event.
    message_event_ensure();
    if (req->command == 0)
        push(reply, "IApplicationProxy", am_application_proxy);
    else
        unhandled(self, req);
}

void am_application_proxy(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    switch (req->command) {
    case 0: push(reply, "ICommonStateGetter", am_common_state_getter); break;
    case 1: push(reply, "ISelfController", am_self_controller); break;
    case 2: push(reply, "IWindowController", am_window_controller); break;
    case 3: push(reply, "IAudioController", am_generic); break;
    case 4: push(reply, "IDisplayController", am_generic); break;
    case 10: push(reply, "IProcessWindingController", am_generic); break;
    case 11: push(reply, "ILibraryAppletCreator", am_library_applet_creator); break;
    case 20: push(reply, "IApplicationFunctions", am_application_functions); break;
    case 1000: push(reply, "IDebugFunctions", am_generic); break;
    default: unhandled(self, req); break;
    }
}

void am_common_state_getter(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    switch (req->command) {
    case 0: {  // GetEventHandle
        pthread_mutex_lock(&g_am.lock);
        KernelHandle readable = g_am.readable;
        pthread_mutex_unlock(&g_am.lock);
        // The readable handle is copied to the game; it is never 0 here because the service call
        // has already made the event.
        ipc_reply_copy_handle(reply, readable);
        break;
    }
    case 1: {  // ReceiveMessage
        kernel_lock();
        bool any = g_am.count > 0;
        uint32_t message = 0;
        if (any) {
            message = g_am.queue[0];
            // Shifts the remaining messages down so the FIFO order is kept.
            memmove(g_am.queue, g_am.queue + 1, sizeof(uint32_t) * (size_t)(g_am.count - 1));
            g_am.count--;
            // Clearing the signal when the queue empties makes the game's next wait block until a
            // new message is queued.
            if (g_am.count == 0 && g_am.event) g_am.event->head.signaled = 0;
        }
        kernel_unlock();
        if (any)
            ipc_reply_u32(reply, 0, message);
        else
            reply->result = AM_RESULT_NO_MESSAGE;
        break;
    }
    case 5:
    case 9:
        ipc_reply_u8(reply, 0, 1);
        break;
    case 6:
        ipc_reply_u32(reply, 0, 1);
        break;
    case 8:
        ipc_reply_u8(reply, 0, 0);
        break;
    case 13:
    case 61:
        ipc_reply_new_event(reply, false);
        break;
    case 60: {  // GetDefaultDisplayResolution
        int width = 1920;
        // The width can come from the environment, parsed as base 10, while the height is fixed at
        // 1080.
        const char* env = env_get("QUINTREL_DISPLAY_W");
        if (env) width = (int)strtol(env, nullptr, 10);
        rt_log("[am] GetDefaultDisplayResolution -> %dx1080\n", width);
        ipc_reply_u32(reply, 0, (uint32_t)width);
        ipc_reply_u32(reply, 4, 1080);
        break;
    }
    default:
        unhandled(self, req);
        break;
    }
}

void am_self_controller(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    switch (req->command) {
    case 0:  // Exit
        rt_log("[am] application requested exit\n");
        // The process ends here, so the game gets no reply.
        plat_exit(0);
    case 9:
        ipc_reply_new_event(reply, true);
        break;
    case 40:
        ipc_reply_u64(reply, 0, 1);
        break;
    case 69:
        ipc_reply_u8(reply, 0, 0);
        break;
    default:
        unhandled(self, req);
        break;
    }
}

void am_window_controller(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    if (req->command == 1)
        ipc_reply_u64(reply, 0, 0x1234);
    else
        unhandled(self, req);
}

void am_application_functions(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    switch (req->command) {
    case 1: {  // PopLaunchParameter
        bool give = false;
        // Only kind 2 is served, once per boot, whichever thread asks first.
        if (ipc_request_u32(req, 0) == 2) {
            pthread_mutex_lock(&g_am.lock);
            give = !g_am.launch_param_given;
            g_am.launch_param_given = true;
            pthread_mutex_unlock(&g_am.lock);
        }
        if (!give) {
            reply->result = AM_RESULT_NO_DATA;
            break;
        }
        // The parameter is the magic value followed by the account user id, and the rest of the
        // zeroed buffer stays 0.
        AmStorage* s = am_storage_new(AM_LAUNCH_PARAM_SIZE);
        uint64_t magic = AM_LAUNCH_PARAM_MAGIC;
        memcpy(s->data, &magic, 8);
        memcpy(s->data + 8, ACC_USER_ID, 16);
        push(reply, "IStorage", am_storage, s);
        break;
    }
    case 20:
        ipc_reply_u64(reply, 0, 0);
        break;
    case 21: {  // GetDesiredLanguage
        char code[8] = {};
        const char* lang = settings_language_code();
        // Seven characters at most, so the eighth byte of the zeroed field stays a terminator.
        strncpy(code, lang ? lang : "", 7);
        ipc_reply_put(reply, 0, code, 8);
        break;
    }
    case 23: {  // GetDisplayVersion
        char version[16] = {};
        // The reported version depends on a user setting.
        strncpy(version, g_settings.show_ravove_version ? "0.6.1" : "3.0.3", 15);
        ipc_reply_put(reply, 0, version, 16);
        break;
    }
    case 40:
        ipc_reply_u8(reply, 0, 0);
        break;
    case 130:
    case 140:
        ipc_reply_new_event(reply, false);
        break;
    default:
        unhandled(self, req);
        break;
    }
}

void am_library_applet_creator(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    switch (req->command) {
    case 0: {  // CreateLibraryApplet
        // The record is owned by the accessor object made below, and no command here frees it.
        AmAppletState* applet = (AmAppletState*)calloc(1, sizeof(AmAppletState));
        if (!applet) {
            rt_log("FATAL: out of memory for a library applet\n");
            rt_fatal();
        }
        applet->applet_id = ipc_request_u32(req, 0);
        uint32_t mode = ipc_request_u32(req, 4);
        rt_log("[am] library applet %#x (mode %u): ends at once\n", applet->applet_id, mode);
        push(reply, "ILibraryAppletAccessor", am_library_applet_accessor, applet);
        break;
    }
    case 10:  // CreateStorage
        push(reply, "IStorage", am_storage, am_storage_new(ipc_request_u64(req, 0)));
        break;
    // The size is read from offset 8, and the new storage is zeroed, not filled from the game's
    // memory.
    case 11:  // CreateTransferMemoryStorage: the game's memory is not read
        push(reply, "IStorage", am_storage, am_storage_new(ipc_request_u64(req, 8)));
        break;
    default:
        unhandled(self, req);
        break;
    }
}

void am_library_applet_accessor(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    // A missing object or record counts as applet id 0, which never matches the error applet.
    AmAppletState* applet = (AmAppletState*)(self ? self->data : nullptr);
    uint32_t applet_id = applet ? applet->applet_id : 0;
    switch (req->command) {
    case 0:
        ipc_reply_new_event(reply, true);
        break;
    case 1:  // IsCompleted
        ipc_reply_u8(reply, 0, 1);
        break;
    case 10:  // Start
        if (applet) applet->started = 1;
        break;
    case 20:
    case 25:
    case 30:
        break;
    case 100:  // PushInData
    case 103: {
        ServiceObject* in = ipc_request_in_object(req, 0);
        // Only storages this file made, given to the error applet, are inspected.
        if (in && in->handler == am_storage && in->data && applet_id == AM_APPLET_ERROR) {
            const AmStorage* s = (const AmStorage*)in->data;
            // Sizes of 7 or less, a size of exactly 32, and type bytes above 8 are ignored without
            // a notice.
            if (s->size > 7 && s->size != 32 && s->data[0] <= 8) am_error_applet_show(s->data, s->size);
        }
        break;
    }
    case 101:  // PopOutData: the applet gives nothing back
    case 104:
        reply->result = AM_RESULT_NO_DATA;
        break;
    case 105:
    case 106:
        ipc_reply_new_event(reply, false);
        break;
    default:
        rt_log("[am] ILibraryAppletAccessor (applet %#x) cmd %u (ok)\n", applet_id, req->command);
        break;
    }
}

void am_storage(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    // The accessor shares the storage's buffer instead of copying it, so writes through it show in
    // later reads.
    if (req->command == 0 && self && self->data)
        push(reply, "IStorageAccessor", am_storage_accessor, self->data);
    else
        rt_log("[am] IStorage cmd %u (ok)\n", req->command);
}

void am_storage_accessor(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    AmStorage* s = (AmStorage*)(self ? self->data : nullptr);
    IpcBuffer buf;
    switch (req->command) {
    case 0:  // GetSize
        ipc_reply_u64(reply, 0, s ? s->size : 0);
        break;
    case 10:  // Write
        // Offset and length are clipped by am_storage_write, and empty buffers are skipped.
        if (s && ipc_in_buffer(req, 0, &buf) && buf.size)
            am_storage_write(s, ipc_request_u64(req, 0), (const void*)buf.address, buf.size);
        break;
    case 11:  // Read
        if (s && ipc_out_buffer(req, 0, &buf) && buf.size)
            am_storage_read(s, ipc_request_u64(req, 0), (void*)buf.address, buf.size);
        break;
    default:
        rt_log("[am] IStorageAccessor cmd %u (ok)\n", req->command);
        break;
    }
}

void am_generic(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    rt_log("[am] %s cmd %u (ok)\n", name_of(self), req->command);
    // Answers any command with 16 zero bytes so the game reads zero values, not garbage.
    ipc_reply_zeros(reply, 16);
}

KernelEvent* am_message_event() {
    pthread_mutex_lock(&g_am.lock);
    KernelEvent* event = g_am.event;
    pthread_mutex_unlock(&g_am.lock);
    return event;
}

int am_message_count() {
    kernel_lock();
    int n = g_am.count;
    kernel_unlock();
    return n;
}

// Takes both locks in the same order as message_event_ensure. The old event is dropped without
// freeing, and the next service request makes a new one.
void am_reset() {
    pthread_mutex_lock(&g_am.lock);
    kernel_lock();
    g_am.event = nullptr;
    g_am.writable = 0;
    g_am.readable = 0;
    g_am.count = 0;
    g_am.launch_param_given = false;
    kernel_unlock();
    pthread_mutex_unlock(&g_am.lock);
}
RESET_HOOK(am_reset, 6);

SVC_BINDING("appletOE", ipc_service_appletoe);
