// Two ways into a service for its tests: a handler called directly with a
// parsed request, and a real request written into a guest thread's message
// buffer and sent with supervisor call 0x21 through rt_svc, on a session the
// game would get from the service manager.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cpu/guest_context.h"
#include "ipc.h"
#include "kernel/kernel.h"
#include "platform/plat.h"
#include "support/ipc_builder.h"

// A handler call: the request's arguments and the reply it gave.
struct DirectCall {
    uint8_t args[256] = {};
    IpcRequest req = {};
    IpcReply reply = {};
};

// Calls the handler with command and argument bytes; buffers may be set on
// call->req before (the call keeps them).
inline void direct_call(DirectCall* call, IpcHandler handler, uint32_t command, const void* args = nullptr,
                        uint32_t size = 0, ServiceObject* self = nullptr) {
    IpcRequest keep = call->req;
    call->req = {};
    memcpy(call->req.b, keep.b, sizeof keep.b);
    memcpy(call->req.c, keep.c, sizeof keep.c);
    memcpy(call->req.a, keep.a, sizeof keep.a);
    memcpy(call->req.x, keep.x, sizeof keep.x);
    call->req.a_count = keep.a_count;
    call->req.b_count = keep.b_count;
    call->req.c_count = keep.c_count;
    call->req.x_count = keep.x_count;
    call->req.type = 4;
    call->req.command = command;
    if (size > sizeof call->args) size = sizeof call->args;
    if (size) memcpy(call->args, args, size);
    call->req.data = call->args;
    call->req.data_size = size;
    call->reply = {};
    handler(self, &call->req, &call->reply);
}

inline uint64_t reply_u64(const IpcReply& r, uint32_t off) {
    uint64_t v;
    memcpy(&v, r.data + off, 8);
    return v;
}
inline uint32_t reply_u32(const IpcReply& r, uint32_t off) {
    uint32_t v;
    memcpy(&v, r.data + off, 4);
    return v;
}

// The game's side: a guest context whose TLS area is a real message buffer
// in the reserved guest range.
struct GuestIpc {
    GuestContext ctx = {};
    uint8_t* msg = nullptr;
};

inline bool guest_ipc_init(GuestIpc* g) {
    if (!plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END)) return false;
    g->ctx.tls = GUEST_TLS_BASE + GUEST_TLS_AREA_SIZE * 7;  // a slot no thread of the test uses
    g->msg = (uint8_t*)g->ctx.tls;
    return true;
}

// Sends the request on the session handle; x0 of the call in *svc_result.
inline TestIpcReply guest_ipc_send(GuestIpc* g, KernelHandle session, const TestIpcRequest& req,
                                   uint64_t* svc_result = nullptr) {
    test_ipc_write_request(g->msg, req);
    g->ctx.x[0] = session;
    rt_svc(&g->ctx, 0x21, 0);
    if (svc_result) *svc_result = g->ctx.x[0];
    return test_ipc_read_reply(g->msg, false);
}

// Connects to "sm:" with supervisor call 0x1F and asks it for the service;
// the session handle of the service, or 0.
inline KernelHandle guest_ipc_open(GuestIpc* g, const char* service) {
    char* port = (char*)(g->ctx.tls + 0x100);  // the rest of the TLS slot
    memcpy(port, "sm:", 4);
    g->ctx.x[1] = (uint64_t)port;
    rt_svc(&g->ctx, 0x1F, 0);
    if (g->ctx.x[0] != 0) return 0;
    KernelHandle sm = (KernelHandle)g->ctx.x[1];
    TestIpcRequest get;
    get.command = 1;
    char name[8] = {};
    memcpy(name, service, strnlen(service, sizeof name));
    get.arg_bytes(name, 8);
    TestIpcReply r = guest_ipc_send(g, sm, get);
    return r.moves.size() == 1 ? r.moves[0] : 0;
}

// The sub-interface a command answers with (one move handle), or 0.
inline KernelHandle guest_ipc_object(GuestIpc* g, KernelHandle session, uint32_t command) {
    TestIpcRequest req;
    req.command = command;
    TestIpcReply r = guest_ipc_send(g, session, req);
    return r.moves.size() == 1 ? r.moves[0] : 0;
}
