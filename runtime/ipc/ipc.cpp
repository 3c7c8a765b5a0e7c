// The IPC core: sessions, domains, session control and the call of a service
// object's handler for each request.
//
// A session is a kernel object (KernelSession) that holds one service object
// and, once converted, a domain: a table of IPC_DOMAIN_SLOTS service object
// pointers shared by the session and its clones. Requests are not serialised;
// the domain slots and the refcounts are changed with atomic operations, so
// two threads that use one domain never lose an object.
#include "ipc/ipc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ipc/ipc_message.h"
#include "ipc/ipc_message_body.h"
#include "kernel/kernel.h"
#include "diag/log.h"

namespace {

const char* name_of(const ServiceObject* obj) { return obj && obj->name ? obj->name : "?"; }

void* alloc_or_die(size_t count, size_t size, const char* what) {
    void* p = calloc(count, size);
    if (!p) {
        rt_log("FATAL: out of memory for %s\n", what);
        rt_fatal();
    }
    return p;
}

void object_ref(ServiceObject* obj) { __atomic_add_fetch(&obj->refcount, 1, __ATOMIC_ACQ_REL); }

// Drops one holder; the close function runs when the last one goes. A close
// beyond the last holder is logged and changes nothing.
void object_unref(ServiceObject* obj, bool run_close) {
    int32_t n = __atomic_load_n(&obj->refcount, __ATOMIC_ACQUIRE);
    do {
        if (n <= 0) {
            rt_log("[ipc] %s closed more often than it was opened\n", name_of(obj));
            return;
        }
    } while (!__atomic_compare_exchange_n(&obj->refcount, &n, n - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
    if (n == 1 && run_close && obj->close_fn) obj->close_fn(obj);
}

// Holds the object for the length of a request, so that a close from another
// thread runs its close function only once the request is answered. False
// when the last holder is already gone: the object is closed.
// Adds 1 to a count of holders unless it is already 0 (atomic).
bool count_hold(int32_t* count) {
    int32_t n = __atomic_load_n(count, __ATOMIC_ACQUIRE);
    do {
        if (n <= 0) return false;
    } while (!__atomic_compare_exchange_n(count, &n, n + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
    return true;
}

bool object_hold(ServiceObject* obj) { return count_hold(&obj->refcount); }

ServiceObject** domain_of(KernelSession* s) { return __atomic_load_n(&s->domain, __ATOMIC_ACQUIRE); }

ServiceObject* domain_get(ServiceObject** domain, uint32_t id) {
    if (id == 0 || id >= (uint32_t)IPC_DOMAIN_SLOTS) return nullptr;
    return __atomic_load_n(&domain[id], __ATOMIC_ACQUIRE);
}

// Puts the object into the lowest empty slot from 1 up (refcount + 1) and
// returns its id, or 0 when every slot is taken.
uint32_t domain_place(ServiceObject** domain, ServiceObject* obj) {
    for (uint32_t id = 1; id < (uint32_t)IPC_DOMAIN_SLOTS; id++) {
        ServiceObject* expected = nullptr;
        if (__atomic_compare_exchange_n(&domain[id], &expected, obj, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            object_ref(obj);
            return id;
        }
    }
    return 0;
}

KernelSession* session_new(ServiceObject* obj, ServiceObject** domain) {
    KernelSession* s = (KernelSession*)alloc_or_die(1, sizeof(KernelSession), "an IPC session");
    s->head.kind = KOBJ_SESSION;
    s->service = obj;
    s->domain = domain;
    s->request = ipc_send_sync_request;
    s->holds = 1;
    object_ref(obj);
    return s;
}

// Holds the session for the length of one message; false once it is closed
// and its last message has ended.
bool session_hold(KernelSession* s) { return count_hold(&s->holds); }

// Drops a hold; the last one (after the close) drops the session's hold on
// its service, which runs the service's close function when it was the last.
void session_release(KernelSession* s) {
    if (__atomic_sub_fetch(&s->holds, 1, __ATOMIC_ACQ_REL) == 0) object_unref(s->service, true);
}

bool session_closed(KernelSession* s) { return __atomic_load_n(&s->closed, __ATOMIC_ACQUIRE) != 0; }

[[gnu::cold]] void log_cut_counts(const IpcParsed& p, const ServiceObject* service) {
    const struct {
        uint32_t sent;
        const char* what;
    } counts[] = {
        {p.sent_copies, "copy handles"},    {p.sent_moves, "move handles"}, {p.sent_x, "X descriptors"},
        {p.sent_a, "A descriptors"},        {p.sent_b, "B descriptors"},    {p.sent_c, "C descriptors"},
        {p.sent_in_objects, "input objects"},
    };
    for (const auto& c : counts) {
        if (c.sent > (uint32_t)IPC_MAX)
            rt_log("[ipc] request on %s sends %u %s; the first %d are read\n", name_of(service), c.sent, c.what, IPC_MAX);
    }
}

[[gnu::cold]] void log_bad_magic(const uint8_t* msg, const char* name, bool domain) {
    char line[512];
    int n = snprintf(line, 256, "[ipc] bad SFCI magic on %.100s (domain=%d):", name, domain ? 1 : 0);
    for (int i = 0; i < 24 && n > 0 && n < (int)sizeof line - 10; i++) {
        uint32_t w;
        memcpy(&w, msg + 4 * i, 4);
        n += snprintf(line + n, sizeof line - (size_t)n, " %08x", w);
    }
    rt_log("%s\n", line);
}

[[gnu::cold]] uint32_t refuse_buffer(uint64_t address, const KernelSession* session) {
    rt_log("[ipc] message buffer %llx for %s lies outside guest memory\n", (unsigned long long)address,
           name_of(session->service));
    return IPC_RESULT_BAD_ADDRESS;
}

[[gnu::cold]] uint32_t refuse_message(const KernelSession* session, KernelHandle handle, uint32_t bad) {
    rt_log("[ipc] request on %s (handle %x) refused: %s\n", name_of(session->service), handle,
           bad == IPC_RESULT_BAD_ADDRESS ? "a buffer lies outside guest memory"
                                         : "its parts overrun the message buffer");
    return bad;
}

[[gnu::cold]] uint32_t refuse_closed(const ServiceObject* obj) {
    rt_log("[ipc] request on closed %s refused\n", name_of(obj));
    return IPC_RESULT_INVALID_HANDLE;
}

// A reply with only a result (always fits).
void write_result_only(uint8_t* msg, bool domain, uint32_t result) {
    ipc_write_data_reply(msg, domain, result, nullptr, 0);
}

// A close message on a plain session drops the session's own hold: the
// service goes once the messages in progress on the session have ended. A
// second close of the same session changes nothing (it must not drop a hold
// another session has on the service).
[[gnu::cold]] uint32_t handle_close(KernelSession* s, KernelHandle handle, bool domain) {
    rt_log("[ipc] close session %s (handle %x)\n", name_of(s->service), handle);
    if (domain) return 0;
    if (__atomic_exchange_n(&s->closed, 1, __ATOMIC_ACQ_REL)) {
        rt_log("[ipc] %s closed more often than it was opened\n", name_of(s->service));
        return 0;
    }
    session_release(s);
    return 0;
}

[[gnu::cold]] uint32_t handle_control(uint8_t* msg, KernelSession* s, KernelHandle handle, const IpcRequest* req) {
    const char* name = name_of(s->service);
    rt_log("[ipc] control %u on %s (handle %x)\n", req->command, name, handle);
    IpcReply reply;
    memset(&reply, 0, sizeof reply);
    switch (req->command) {
    case 0:  // convert to a domain; the session's own object becomes id 1
        if (domain_of(s)) {
            rt_log("[ipc] %s is a domain already\n", name);
        } else {
            ServiceObject** table =
                (ServiceObject**)alloc_or_die(IPC_DOMAIN_SLOTS, sizeof(ServiceObject*), "a domain table");
            table[1] = s->service;
            ServiceObject** none = nullptr;
            if (!__atomic_compare_exchange_n(&s->domain, &none, table, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
                free(table);  // another thread converted it first
        }
        ipc_reply_u32(&reply, 0, 1);
        break;
    case 2:
    case 4: {  // clone: one more session on the same object and domain
        KernelSession* clone = session_new(s->service, domain_of(s));
        ipc_reply_move_handle(&reply, kernel_handle_alloc(&clone->head));
        break;
    }
    case 3:
        ipc_reply_u16(&reply, 0, IPC_POINTER_BUFFER_SIZE);
        ipc_reply_zeros(&reply, 4);
        break;
    default:
        rt_log("[ipc] control cmd %u\n", req->command);
        break;
    }
    IpcReplyMessage m{};
    m.data = reply.data;
    m.data_size = reply.data_size;
    m.moves = reply.move_handles;
    m.move_count = reply.move_count;
    ipc_write_reply(msg, &m);
    return 0;
}

[[gnu::cold]] uint32_t refuse_unfit_reply(uint8_t* msg, bool domain, const char* name, const IpcRequest* req,
                                          const IpcReply* reply) {
    rt_log("[ipc] reply of %s cmd %u does not fit the message buffer (%u data bytes, %d handles, %d objects)\n", name,
           req->command, reply->data_size, reply->copy_count + reply->move_count, reply->out_object_count);
    write_result_only(msg, domain, IPC_RESULT_OUT_OF_RANGE);
    return 0;
}

// Checks what the handler left, turns its new objects into domain ids or
// sessions and writes the reply.
uint32_t finish_request(uint8_t* msg, ServiceObject** domain, const ServiceObject* target, const IpcRequest* req,
                        const IpcReply* reply) {
    int nobj = reply->out_object_count;
    if (reply->copy_count < 0 || reply->copy_count > IPC_MAX || reply->move_count < 0 ||
        reply->move_count > IPC_MAX || nobj < 0 || nobj > IPC_MAX) {
        rt_log("FATAL: handler of %s cmd %u left bad counts (copy %d, move %d, objects %d)\n", name_of(target), req->command,
               reply->copy_count, reply->move_count, nobj);
        rt_fatal();
    }
    for (int i = 0; i < nobj; i++) {
        if (!reply->out_objects[i]) {
            rt_log("FATAL: handler of %s cmd %u pushed a null object\n", name_of(target), req->command);
            rt_fatal();
        }
    }
    // New sessions of a plain reply go after the handler's move handles.
    uint32_t moves[2 * IPC_MAX];
    uint32_t ids[IPC_MAX];
    bool new_sessions = !domain && nobj > 0;
    if (new_sessions) memcpy(moves, reply->move_handles, sizeof(uint32_t) * (size_t)reply->move_count);
    IpcReplyMessage m;
    m.domain = domain != nullptr;
    m.result = reply->result;
    m.data = reply->data;
    m.data_size = reply->data_size;
    m.copies = reply->copy_handles;
    m.copy_count = reply->copy_count;
    m.moves = new_sessions ? moves : reply->move_handles;
    m.move_count = reply->move_count + (domain ? 0 : nobj);
    m.object_ids = ids;
    m.object_count = domain ? nobj : 0;
    // A handle descriptor counts at most 15 move handles (new sessions
    // included). With new objects the size is checked before they get ids or
    // sessions; without, the writer's own check serves.
    bool fits = reply->data_size <= IPC_REPLY_DATA_MAX && m.move_count <= 15 &&
                (nobj == 0 || ipc_reply_bytes(msg, &m) <= IPC_MESSAGE_SIZE);
    if (!fits) return refuse_unfit_reply(msg, domain != nullptr, name_of(target), req, reply);
    if (domain) {
        int placed = 0;
        while (placed < nobj && (ids[placed] = domain_place(domain, reply->out_objects[placed])) != 0) placed++;
        if (placed < nobj) {
            rt_log("[ipc] domain of %s is full: %d new objects have no slot\n", name_of(target), nobj - placed);
            for (int i = 0; i < placed; i++) {
                __atomic_store_n(&domain[ids[i]], nullptr, __ATOMIC_RELEASE);
                object_unref(reply->out_objects[i], false);
            }
            write_result_only(msg, true, IPC_RESULT_OUT_OF_RANGE);
            return 0;
        }
    } else {
        for (int i = 0; i < nobj; i++) moves[reply->move_count + i] = ipc_session_open(reply->out_objects[i]);
    }
    if (!ipc_write_reply(msg, &m)) return refuse_unfit_reply(msg, domain != nullptr, name_of(target), req, reply);
    return 0;
}

// A domain message that closes one of the domain's objects.
[[gnu::cold]] uint32_t close_domain_object(uint8_t* msg, KernelSession* s, ServiceObject** domain, uint32_t id) {
    ServiceObject* obj = nullptr;
    if (id != 0 && id < (uint32_t)IPC_DOMAIN_SLOTS) obj = __atomic_exchange_n(&domain[id], nullptr, __ATOMIC_ACQ_REL);
    if (obj) object_unref(obj, true);
    else rt_log("[ipc] domain close of missing object %u on %s\n", id, name_of(s->service));
    write_result_only(msg, true, 0);
    return 0;
}

[[gnu::cold]] uint32_t refuse_missing_object(uint32_t id) {
    rt_log("[ipc] domain object %u missing\n", id);
    return IPC_RESULT_INVALID_HANDLE;
}

// Inline in both copies of the message path (with and without the hold).
[[gnu::always_inline]] inline uint32_t handle_request(uint8_t* msg, KernelSession* s, ServiceObject** domain,
                                                      IpcRequest* req, const IpcParsed& parsed) {
    if (domain && parsed.domain_command == IPC_DOMAIN_CLOSE)
        return close_domain_object(msg, s, domain, req->domain_object);
    if (!parsed.magic_ok) log_bad_magic(msg, name_of(s->service), domain != nullptr);
    ServiceObject* target = s->service;
    if (domain) {
        req->domain = domain;
        target = domain_get(domain, req->domain_object);
        if (!target) return refuse_missing_object(req->domain_object);
    }
    // A plain session's service is held by the session, which the caller
    // holds; a domain object with a close function is held here, for a
    // close of its id from another thread.
    bool hold = domain && target->close_fn;
    if (hold && !object_hold(target)) return refuse_closed(target);
    IpcReply reply;
    ipc_reply_reset(&reply);
    target->handler(target, req, &reply);
    uint32_t result;
    if ((reply.copy_count | reply.move_count | reply.out_object_count) == 0) {  // the usual answer: data only
        result = ipc_body::write_data_reply(msg, domain != nullptr, reply.result, reply.data, reply.data_size)
                     ? 0
                     : refuse_unfit_reply(msg, domain != nullptr, name_of(target), req, &reply);
    } else {
        result = finish_request(msg, domain, target, req, &reply);
    }
    if (hold) object_unref(target, true);
    return result;
}

// Every message but a request: session close, control, unknown types.
[[gnu::cold]] uint32_t answer_other(uint8_t* msg, KernelSession* session, KernelHandle handle, bool held,
                                    bool domain, const IpcRequest* req) {
    switch (req->type) {
    case IPC_TYPE_CLOSE:
        return handle_close(session, handle, domain);
    case IPC_TYPE_CONTROL:
    case IPC_TYPE_CONTROL_WITH_CONTEXT:
        if (!held || session_closed(session)) return refuse_closed(session->service);
        return handle_control(msg, session, handle, req);
    default:
        rt_log("[ipc] message type %u\n", req->type);
        write_result_only(msg, false, 0);
        return 0;
    }
}

// Answers one message on a session the caller holds (inline: it is the
// whole of the supervisor call's work). held is false when the hold came too
// late: the session was closed and its last message has ended.
[[gnu::always_inline]] inline uint32_t answer_message(uint8_t* msg, KernelSession* session, KernelHandle handle,
                                                      bool held) {
    ServiceObject** domain = domain_of(session);
    IpcRequest req;
    IpcParsed parsed;
    uint32_t bad = ipc_body::parse_request(msg, domain != nullptr, &req, &parsed);
    if (ipc_parse_cut(parsed)) log_cut_counts(parsed, session->service);
    if (bad) return refuse_message(session, handle, bad);
    if (req.type != IPC_TYPE_REQUEST && req.type != IPC_TYPE_REQUEST_WITH_CONTEXT)
        return answer_other(msg, session, handle, held, domain != nullptr, &req);
    if (!held || session_closed(session)) return refuse_closed(session->service);
    return handle_request(msg, session, domain, &req, parsed);
}

// A message on a session whose service has a close function: the session
// is held for the whole message, so that a close from another thread
// meanwhile lets go of the service only when this one has ended. Out of
// line: in the plain path the hold's flags would take registers the parse
// and the reply writer need.
[[gnu::noinline]] uint32_t answer_held(uint8_t* msg, KernelSession* session, KernelHandle handle) {
    bool held = session_hold(session);
    uint32_t result = answer_message(msg, session, handle, held);
    if (held) session_release(session);
    return result;
}

}  // namespace

uint32_t ipc_send_sync_request(GuestContext* ctx, KernelSession* session, KernelHandle handle) {
    if (!ipc_guest_range_ok(ctx->tls, IPC_MESSAGE_SIZE)) return refuse_buffer(ctx->tls, session);
    uint8_t* msg = (uint8_t*)(uintptr_t)ctx->tls;
    // A service without a close function has nothing that a close tears
    // down (service objects are never freed), so its messages skip the two
    // atomic operations of the hold; the closed flag still refuses them.
    if (session->service->close_fn) return answer_held(msg, session, handle);
    return answer_message(msg, session, handle, true);
}

ServiceObject* ipc_service_new(const char* name, IpcHandler handler, void* data) {
    if (!handler) {
        rt_log("FATAL: service object %s made without a handler\n", name ? name : "?");
        rt_fatal();
    }
    ServiceObject* obj = (ServiceObject*)alloc_or_die(1, sizeof(ServiceObject), "a service object");
    const char* n = name ? name : "?";
    size_t len = strlen(n);
    obj->name = (char*)alloc_or_die(len + 1, 1, "a service name");
    memcpy(obj->name, n, len);
    obj->handler = handler;
    obj->data = data;
    return obj;
}

KernelHandle ipc_session_open(ServiceObject* obj) {
    KernelSession* s = session_new(obj, nullptr);
    return kernel_handle_alloc(&s->head);
}

void ipc_reply_new_event(IpcReply* reply, bool signalled) {
    KernelHandle writable = 0, readable = 0;
    KernelEvent* event = kernel_event_create_hle(&writable, &readable);
    if (signalled) {
        kernel_lock();
        kernel_event_signal(&event->head);
        kernel_unlock();
    }
    // Nobody signals these events through a handle: keeping the writable one
    // would take a handle slot for good on every call, and a game that asks
    // again and again would run the handle table full.
    kernel_handle_close(writable);
    ipc_reply_copy_handle(reply, readable);
}

ServiceObject* ipc_request_in_object(const IpcRequest* req, int index) {
    if (index < 0) return nullptr;
    if (req->domain) {
        if (index >= req->in_object_count) return nullptr;
        return domain_get(req->domain, req->in_objects[index]);
    }
    if (index >= req->copy_count + req->move_count) return nullptr;
    uint32_t h = index < req->copy_count ? req->copy_handles[index] : req->move_handles[index - req->copy_count];
    if (h == 0) return nullptr;
    kernel_lock();
    KernelObject* obj = kernel_handle_get(h);
    ServiceObject* found = obj && obj->kind == KOBJ_SESSION ? ((KernelSession*)obj)->service : nullptr;
    kernel_unlock();
    return found;
}
