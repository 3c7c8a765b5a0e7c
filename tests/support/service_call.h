// Two ways into a service for its tests: a handler called directly with a
// parsed request, and a real request written into a message buffer in guest
// memory and sent with supervisor call 0x21 through rt_svc, on a session from
// the service manager.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cpu/guest_context.h"
#include "ipc/ipc.h"
#include "kernel/kernel.h"
#include "platform/plat.h"
#include "support/guest_memory.h"
#include "support/ipc_builder.h"
#include "support/test_output.h"

namespace svctest {

// Guest memory for the tests' buffers (inside the stack range, away from
// every thread the tests make).
constexpr uint64_t SCRATCH = GUEST_STACK_BASE + 0x200000;
// The message buffer: a TLS slot no thread of the tests uses.
constexpr uint64_t MESSAGE = GUEST_TLS_BASE + GUEST_TLS_AREA_SIZE * 7;

// One direct call of a handler: the object it is called on, its request (with
// the buffers the test put there) and its reply.
struct Call {
    ServiceObject* self = nullptr;
    uint8_t args[256] = {};
    IpcRequest req = {};
    IpcReply reply = {};

    void out_buffer(uint64_t address, uint64_t size) { req.b[req.b_count++] = {address, size}; }
    void in_buffer(uint64_t address, uint64_t size) { req.a[req.a_count++] = {address, size}; }

    // Calls the handler with the command and argument bytes; the buffers stay.
    void run(IpcHandler handler, uint32_t command, const void* data = nullptr, uint32_t size = 0) {
        req.type = 4;
        req.command = command;
        memset(args, 0, sizeof args);
        if (size > sizeof args) size = sizeof args;
        if (size) memcpy(args, data, size);
        req.data = args;
        req.data_size = size;
        reply = {};
        handler(self, &req, &reply);
    }
    void run_u32(IpcHandler handler, uint32_t command, uint32_t a) { run(handler, command, &a, 4); }
    void run_u64(IpcHandler handler, uint32_t command, uint64_t a) { run(handler, command, &a, 8); }

    uint8_t u8(uint32_t off) const { return reply.data[off]; }
    uint32_t u32(uint32_t off) const {
        uint32_t v;
        memcpy(&v, reply.data + off, 4);
        return v;
    }
    uint64_t u64(uint32_t off) const {
        uint64_t v;
        memcpy(&v, reply.data + off, 8);
        return v;
    }
    // The only sub-interface the reply pushed, or null.
    ServiceObject* object() const { return reply.out_object_count == 1 ? reply.out_objects[0] : nullptr; }
};

// The game's side: a context whose TLS area is the message buffer.
struct Guest {
    GuestContext ctx = {};
    uint8_t* msg = guest(MESSAGE);
    Guest() { ctx.tls = MESSAGE; }

    TestIpcReply send(KernelHandle session, const TestIpcRequest& req, uint64_t* svc_result = nullptr) {
        test_ipc_write_request(msg, req);
        ctx.x[0] = session;
        rt_svc(&ctx, 0x21, 0);
        if (svc_result) *svc_result = ctx.x[0];
        return test_ipc_read_reply(msg, false);
    }
    // A session on the named service, through "sm:" (0 on failure).
    KernelHandle open(const char* service) {
        char* port = (char*)(ctx.tls + 0x100);  // the rest of the TLS slot
        memcpy(port, "sm:", 4);
        ctx.x[1] = (uint64_t)(uintptr_t)port;
        rt_svc(&ctx, 0x1F, 0);
        if (ctx.x[0] != 0) return 0;
        KernelHandle sm = (KernelHandle)ctx.x[1];
        TestIpcRequest get;
        get.command = 1;
        char name[8] = {};
        memcpy(name, service, strnlen(service, sizeof name));
        get.arg_bytes(name, 8);
        TestIpcReply r = send(sm, get);
        return r.moves.size() == 1 ? r.moves[0] : 0;
    }
    // The sub-interface a command answers with (one move handle), or 0.
    KernelHandle object(KernelHandle session, uint32_t command) {
        TestIpcRequest req;
        req.command = command;
        TestIpcReply r = send(session, req);
        return r.moves.size() == 1 ? r.moves[0] : 0;
    }
    // Waits for one handle with time-out 0: 0 when it is signalled now.
    uint64_t poll(KernelHandle handle) {
        uint32_t* list = (uint32_t*)(ctx.tls + 0x180);
        list[0] = handle;
        ctx.x[0] = 0;
        ctx.x[1] = ctx.tls + 0x180;
        ctx.x[2] = 1;
        ctx.x[3] = 0;
        rt_svc(&ctx, 0x18, 0);
        return ctx.x[0];
    }
};

}  // namespace svctest
