// The IPC core: the game's requests to system services, answered on the
// calling guest thread.
//
// The game writes a request into its thread's 0x100-byte message buffer (the
// start of its TLS area, or a buffer of its own with supervisor call 0x22) and
// makes supervisor call 0x21 with a session handle. The kernel hands the
// session to ipc_send_sync_request, which parses the message into an
// IpcRequest, answers session control and domain bookkeeping itself, calls the
// target service object's handler with the request and an empty IpcReply, and
// writes the reply, its handles and its new objects back into the buffer.
//
// Writing a service
// -----------------
// 1. Write the handler of the service's root object. It answers every command
//    of the session the game gets from the service manager "sm:":
//
//        static void hid_service(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
//            switch (req->command) {
//            case 0:  // a sub-interface: becomes a handle or a domain object id
//                ipc_reply_push_object(reply, ipc_service_new("IAppletResource", hid_applet, nullptr));
//                break;
//            case 1: {  // a u32 argument in, a u64 answer out
//                uint32_t id = ipc_request_u32(req, 0);
//                ipc_reply_u64(reply, 0, lookup(id));
//                break;
//            }
//            case 2: {  // an event: the readable handle goes out as a copy handle
//                ipc_reply_copy_handle(reply, g_hid.event_readable);
//                break;
//            }
//            case 3: {  // fill the game's output buffer
//                IpcBuffer out;
//                if (ipc_out_buffer(req, 0, &out)) fill((uint8_t*)out.address, out.size);
//                break;
//            }
//            default:
//                ipc_stub_handler(self, req, reply);  // logs, answers 64 zero bytes
//            }
//        }
//
// 2. Register it, at file scope of the service's own .cpp file:
//
//        SVC_BINDING("hid", hid_service);
//
//    The service manager finds it by name (first exact match); no other list
//    needs to change. A name without a binding gets the logging stub.
//
// The handler contract:
// - It runs on the calling guest thread, which owns its emulated core, with
//   kernel_lock not held. It blocks for a long host wait only between
//   kernel_core_release and kernel_core_acquire.
// - Arguments: req->data holds req->data_size bytes; read them with
//   ipc_request_read / ipc_request_u32 and friends, which answer 0 for bytes
//   the game did not send.
// - Buffers: the descriptors in req->x, a, b, c (see ipc_out_buffer and
//   ipc_in_buffer for which one to use) hold guest addresses that are host
//   addresses of the same bytes. Every descriptor with a size other than 0
//   lies inside guest memory (the core refuses requests where one does not);
//   a descriptor of size 0 may carry any address and must not be touched.
// - Answer: set reply->result (0 = success) and write at most
//   IPC_REPLY_DATA_MAX bytes of reply data with ipc_reply_put / ipc_reply_u32
//   and friends, and ipc_reply_zeros for zero bytes; bytes a handler skips
//   over read as 0. reply->data beyond data_size holds no defined bytes, so
//   write it only through those helpers. A reply that would not fit into the
//   message buffer is answered with IPC_RESULT_OUT_OF_RANGE instead.
// - Handles: up to IPC_MAX copy and IPC_MAX move handles (ipc_reply_copy_handle,
//   ipc_reply_move_handle). Events go out as copy handles of their readable
//   handle.
// - Sub-interfaces: up to IPC_MAX new service objects (ipc_service_new, then
//   ipc_reply_push_object); the core turns them into move handles of new
//   sessions, or into object ids when the request came through a domain.
// - A service object's data pointer is the handler's own; a close_fn set on
//   the object runs when the last session or domain slot that holds it is
//   closed by the game, and not before the requests other threads are making
//   on it are answered (it then runs on the thread that answered the last).
//   A request on a closed object is refused with IPC_RESULT_INVALID_HANDLE.
//   Set close_fn before the object is handed out (ipc_session_open,
//   ipc_reply_push_object): only the requests on objects with a close
//   function hold them, and the core reads it once per request.
// - The core does not serialise requests: state shared between threads is
//   the service's to protect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cpu/registry.h"

struct GuestContext;
struct KernelSession;
typedef uint32_t KernelHandle;

// Handles, buffer descriptors, input and output objects kept per message.
constexpr int IPC_MAX = 8;
// The message area at the start of the buffer; every request and reply fits in it.
constexpr uint32_t IPC_MESSAGE_SIZE = 0x100;
constexpr uint32_t IPC_REPLY_DATA_MAX = 512;
// Object ids of a domain are 1 to IPC_DOMAIN_SLOTS - 1; slot 0 is never used.
constexpr int IPC_DOMAIN_SLOTS = 256;
// The answer of control command 3 (the size of the game's pointer buffer).
constexpr uint16_t IPC_POINTER_BUFFER_SIZE = 0x8000;

// Results of the supervisor call, or of the reply, for messages the core
// cannot carry out (in the console's result format, kernel module).
enum : uint32_t {
    IPC_RESULT_INVALID_HANDLE = 0xE401,  // a domain object id that names nothing
    IPC_RESULT_BAD_ADDRESS = 0xCC01,     // a buffer descriptor outside guest memory
    IPC_RESULT_OUT_OF_RANGE = 0xF401,    // a message or reply that overruns the buffer, a full domain
};

struct ServiceObject;
typedef void (*ServiceCloseFn)(ServiceObject* obj);

// One instance of a service interface (host heap, never freed by the core).
struct ServiceObject {
    char* name;          // own copy, for logs
    IpcHandler handler;  // answers the object's commands
    void* data;          // the handler's own state; the core never touches it
    int32_t refcount;    // sessions, domain slots and requests in progress that hold it (atomic)
    ServiceCloseFn close_fn;  // null, or called when a close message drops refcount to 0
};

// One buffer descriptor.
struct IpcBuffer {
    uint64_t address;  // guest address
    uint64_t size;
};

// A parsed request. Every field that is not an array is set for every
// message; each array is valid up to its count.
struct IpcRequest {
    uint32_t type;         // message type: 4 or 6 for the requests a handler sees
    uint32_t command;      // command id
    const uint8_t* data;   // the command's arguments, in the message buffer
    uint32_t data_size;    // raw-data words x 4 - 32 (0 below 9 words), cut at the buffer's end
    uint64_t pid;          // process id, when the message sends one
    uint32_t copy_handles[IPC_MAX];
    uint32_t move_handles[IPC_MAX];
    int32_t copy_count;
    int32_t move_count;
    IpcBuffer x[IPC_MAX];  // pointer buffers (in)
    IpcBuffer a[IPC_MAX];  // send buffers (in)
    IpcBuffer b[IPC_MAX];  // receive buffers (out)
    IpcBuffer c[IPC_MAX];  // receive-list buffers (out)
    int32_t x_count;
    int32_t a_count;
    int32_t b_count;
    int32_t c_count;
    uint32_t domain_object;             // the domain header's object id
    uint32_t in_objects[IPC_MAX];       // input object ids of a domain message
    int32_t in_object_count;
    ServiceObject** domain;  // the session's domain table, for domain requests only
};

// The reply a handler fills: result, data_size and the counts start at 0 for
// every message; data reads as 0 up to data_size where it was not written;
// each array is valid up to its count.
// The scalars come first, side by side: the core empties them with two
// stores before every request.
struct IpcReply {
    uint32_t result;
    uint32_t data_size;  // bytes of data to send
    int32_t copy_count;
    int32_t move_count;
    int32_t out_object_count;
    uint8_t data[IPC_REPLY_DATA_MAX];
    uint32_t copy_handles[IPC_MAX];
    uint32_t move_handles[IPC_MAX];
    ServiceObject* out_objects[IPC_MAX];
};

// ---- The core ----

// Answers the request in the message buffer the context's tls field points
// at, on a session the kernel looked up; returns the supervisor-call result
// (0 for every message that was handled; the service's own result travels in
// the reply). The kernel calls it through every session the core makes.
uint32_t ipc_send_sync_request(GuestContext* ctx, KernelSession* session, KernelHandle handle);

// A new service object: a copy of the name, refcount 0, no close function.
ServiceObject* ipc_service_new(const char* name, IpcHandler handler, void* data);
// A new session holding the object (refcount + 1) and the handle that names it.
KernelHandle ipc_session_open(ServiceObject* obj);

// The service object the request passes as its index-th input object, or
// null: in a domain request the object of the index-th input object id; in a
// plain request the session behind the index-th handle, copy handles first,
// then move handles.
ServiceObject* ipc_request_in_object(const IpcRequest* req, int index);

// ---- Reading a request ----

// Copies size bytes of arguments from offset; bytes beyond data_size read as
// 0. False when any byte was beyond it.
bool ipc_request_read(const IpcRequest* req, uint32_t offset, void* out, uint32_t size);
// The fixed-size readers: inline for the usual case, all bytes sent. The
// value goes by register both ways; a read past data_size is finished out
// of line (at most 8 bytes).
uint64_t ipc_request_short(const IpcRequest* req, uint32_t offset, uint32_t size);
[[gnu::always_inline]] inline uint64_t ipc_request_fixed(const IpcRequest* req, uint32_t offset, uint32_t size) {
    if (offset <= req->data_size && size <= req->data_size - offset) {
        static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the value's first bytes are its low ones");
        uint64_t v = 0;
        memcpy(&v, req->data + offset, size);
        return v;
    }
    return ipc_request_short(req, offset, size);
}
inline uint8_t ipc_request_u8(const IpcRequest* req, uint32_t offset) {
    return (uint8_t)ipc_request_fixed(req, offset, 1);
}
inline uint16_t ipc_request_u16(const IpcRequest* req, uint32_t offset) {
    return (uint16_t)ipc_request_fixed(req, offset, 2);
}
inline uint32_t ipc_request_u32(const IpcRequest* req, uint32_t offset) {
    return (uint32_t)ipc_request_fixed(req, offset, 4);
}
inline uint64_t ipc_request_u64(const IpcRequest* req, uint32_t offset) { return ipc_request_fixed(req, offset, 8); }

// The n-th output buffer: the n-th B buffer when it exists and its size is
// not 0; else the n-th C buffer when it exists and its size is not 0; else the
// n-th B buffer, else the n-th C buffer when it exists. False (and a zeroed
// out) when there is none.
bool ipc_out_buffer(const IpcRequest* req, int n, IpcBuffer* out);
// The n-th input buffer: the same rule with A in place of B and X in place of C.
bool ipc_in_buffer(const IpcRequest* req, int n, IpcBuffer* out);

// ---- Writing a reply ----

// Writes size bytes of reply data at offset and raises data_size to cover
// them. False, and nothing written, when they would pass IPC_REPLY_DATA_MAX.
bool ipc_reply_put(IpcReply* reply, uint32_t offset, const void* src, uint32_t size);
// The fixed-size writers: inline for the usual case, a value appended;
// any other place goes through ipc_reply_put (the value's first size bytes).
bool ipc_reply_put_value(IpcReply* reply, uint32_t offset, uint64_t value, uint32_t size);
[[gnu::always_inline]] inline bool ipc_reply_fixed(IpcReply* reply, uint32_t offset, uint64_t value, uint32_t size) {
    if (offset != reply->data_size || size > IPC_REPLY_DATA_MAX - offset)
        return ipc_reply_put_value(reply, offset, value, size);
    memcpy(reply->data + offset, &value, size);
    reply->data_size = offset + size;
    return true;
}
inline bool ipc_reply_u8(IpcReply* reply, uint32_t offset, uint8_t value) {
    return ipc_reply_fixed(reply, offset, value, sizeof value);
}
inline bool ipc_reply_u16(IpcReply* reply, uint32_t offset, uint16_t value) {
    return ipc_reply_fixed(reply, offset, value, sizeof value);
}
inline bool ipc_reply_u32(IpcReply* reply, uint32_t offset, uint32_t value) {
    return ipc_reply_fixed(reply, offset, value, sizeof value);
}
inline bool ipc_reply_u64(IpcReply* reply, uint32_t offset, uint64_t value) {
    return ipc_reply_fixed(reply, offset, value, sizeof value);
}
// Raises data_size to at least size (the bytes are zero unless written).
void ipc_reply_zeros(IpcReply* reply, uint32_t size);
// Empties a reply for the next message (result, data size and counts to 0).
inline void ipc_reply_reset(IpcReply* reply) { memset(reply, 0, offsetof(IpcReply, data)); }
// Adds a handle; false (with a log line) when IPC_MAX are there already.
bool ipc_reply_copy_handle(IpcReply* reply, KernelHandle handle);
bool ipc_reply_move_handle(IpcReply* reply, KernelHandle handle);
// Makes a new event (signalled first when asked) and adds its readable
// handle as a copy handle; the event keeps no other handle.
void ipc_reply_new_event(IpcReply* reply, bool signalled);
// Appends a new object (a sub-interface) and returns its index, or -1 (with a
// log line) when IPC_MAX are there already.
int ipc_reply_push_object(IpcReply* reply, ServiceObject* obj);

// ---- The service manager ----

// A new service object for a service name: the handler of the first service
// binding of that name, or, with a log line, ipc_stub_handler.
ServiceObject* ipc_service_open(const char* name);
// A session on "sm:" for ConnectToNamedPort; 0 for any other name.
KernelHandle ipc_connect_named_port(const char* name);
// The handler of "sm:": 0 initialise, 1 GetService (8-byte name).
void ipc_service_sm(ServiceObject* self, IpcRequest* req, IpcReply* reply);
// Answers every command with success and 64 zero bytes, with a log line.
void ipc_stub_handler(ServiceObject* self, IpcRequest* req, IpcReply* reply);
